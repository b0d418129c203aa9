// The parser engine's limits and the node builders' bookkeeping, where a script case cannot see
// them.
#include <gtest/gtest.h>

#include <string>

#include "sql/parse_test_support.h"
#include "sql/tree_build.h"
#include "test/support/fault_malloc.h"

namespace {

std::string nestedParens(int depth) {
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

// The stack holds 100 entries; each open parenthesis takes one. "SELECT (...(1)...)" needs seven
// more at its deepest (the bottom state, SELECT, the empty DISTINCT, result prefix and text mark,
// the 1 and the first ")"), so 93 parentheses fill the stack exactly and 94 overflow it.
TEST(ParserStack, HoldsExactlyOneHundredEntries) {
  EXPECT_EQ(parse_test::parse(nestedParens(93)).error, "");
  EXPECT_EQ(parse_test::parse(nestedParens(94)).error, "parser stack overflow");
}

TEST(ParserStack, OverflowsAtDepth100AndNotAt50) {
  parse_test::Outcome shallow = parse_test::parse(nestedParens(50));
  EXPECT_EQ(shallow.error, "");
  EXPECT_EQ(shallow.tree, "(SELECT#1 (result 1))\n");

  std::string minuses;
  for (int i = 0; i < 100; i++) minuses += "- ";
  for (const std::string& sql : {nestedParens(100), "SELECT " + minuses + "1",
                                 "SELECT " + std::string(100, '(')}) {
    parse_test::Outcome deep = parse_test::parse(sql);
    EXPECT_EQ(deep.error, "parser stack overflow") << sql;
    EXPECT_NE(deep.errors, 0);
  }
}

// Out of memory while the stack is deep and full of values: everything on it is freed.
TEST(ParserStack, NoLeakWhenAllocationFailsDeepInTheStack) {
  std::string sql = "SELECT " + std::string(40, '(') + "f(a, b) + 'x' || ?" + std::string(40, ')') +
                    " FROM t WHERE " + std::string(40, '(') + "x" + std::string(40, ')');
  fault_malloc::runUntilSuccess([&]() {
    parse_test::Outcome o = parse_test::parse(sql);
    if (o.rc == TAVRIN_NO_MEMORY) return TAVRIN_NO_MEMORY;
    return o.error.empty() ? TAVRIN_OK : TAVRIN_ERROR;
  });
}

class NodeBuilders : public testing::Test {
 protected:
  void SetUp() override { tavrin3ParseInit(&parse_, &bare_.db); }
  void TearDown() override { tavrin3ParseCleanup(&parse_); }
  Expr* literal(int op, const char* text, int dequote = 0) {
    Token t{text, (unsigned)strlen(text)};
    return tavrin3ExprAlloc(&bare_.db, op, &t, dequote);
  }
  parse_test::BareDb bare_;
  Parse parse_;
};

TEST_F(NodeBuilders, LiteralsCarryTheirFlagsAndValues) {
  struct Case {
    int op;
    const char* text;
    int dequote;
    u32 wantFlags;
    const char* wantText;  // null: an integer value
    int wantValue;
  };
  const Case cases[] = {
      {TK_INTEGER, "7", 0, 0x10800800, nullptr, 7},
      {TK_INTEGER, "0", 0, 0x20800800, nullptr, 0},
      {TK_INTEGER, "2147483647", 0, 0x10800800, nullptr, 2147483647},
      {TK_INTEGER, "2147483648", 0, EP_Leaf, "2147483648", 0},
      {TK_FLOAT, "1.5", 0, EP_Leaf, "1.5", 0},
      {TK_ID, "\"a\"\"b\"", 1, EP_Leaf | EP_Quoted | EP_DblQuoted, "a\"b", 0},
      {TK_ID, "[a b]", 1, EP_Leaf | EP_Quoted, "a b", 0},
      {TK_STRING, "'it''s'", 1, EP_Leaf | EP_Quoted, "it's", 0},
      {TK_ID, "\"kept\"", 0, EP_Leaf, "\"kept\"", 0},
  };
  for (const Case& c : cases) {
    Expr* e = literal(c.op, c.text, c.dequote);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, c.wantFlags) << c.text;
    EXPECT_EQ(e->height, 1);
    EXPECT_EQ(e->aggIndex, -1);
    if (c.wantText) {
      EXPECT_STREQ(e->value.token, c.wantText) << c.text;
    } else {
      EXPECT_EQ(e->value.intValue, c.wantValue) << c.text;
    }
    tavrin3ExprDelete(&bare_.db, e);
  }
}

TEST_F(NodeBuilders, OperatorsTakeHeightAndPropagatedFlagsFromOperands) {
  Token nocase{"nocase", 6};
  Expr* collated = tavrin3ExprAddCollateToken(&parse_, literal(TK_ID, "a"), &nocase, 0);
  Expr* call = tavrin3ExprFunction(&parse_, nullptr, &nocase, 0);
  Expr* sum = tavrin3PExpr(&parse_, TK_PLUS, collated, literal(TK_INTEGER, "1"));
  Expr* top = tavrin3PExpr(&parse_, TK_EQ, sum, call);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(sum->height, 3);
  EXPECT_EQ(top->height, 4);
  EXPECT_EQ(top->flags & EP_Propagate, EP_Collate | EP_HasFunc);
  EXPECT_EQ(top->flags & (EP_Leaf | EP_IntValue | EP_IsTrue), 0u);  // only the masked bits pass
  tavrin3ExprDelete(&bare_.db, top);
}

// EP_Leaf marks exactly the nodes without children, whichever builder made them: a walk that
// trusts it must never skip a child.
TEST_F(NodeBuilders, LeafFlagMeansNoChildren) {
  Expr* raise = tavrin3PExpr(&parse_, TK_RAISE, nullptr, nullptr);
  Expr* negated = tavrin3PExpr(&parse_, TK_UMINUS, literal(TK_INTEGER, "1"), nullptr);
  ASSERT_NE(raise, nullptr);
  ASSERT_NE(negated, nullptr);
  EXPECT_NE(raise->flags & EP_Leaf, 0u);
  EXPECT_EQ(negated->flags & EP_Leaf, 0u);
  tavrin3ExprDelete(&bare_.db, raise);
  tavrin3ExprDelete(&bare_.db, negated);

  // SET (a, b) = (SELECT ...): the subquery hangs off the first part, which is then no leaf and
  // is as high as the subquery needs.
  Token a{"a", 1}, b{"b", 1};
  IdList* columns = tavrin3IdListAppend(&parse_, tavrin3IdListAppend(&parse_, nullptr, &a), &b);
  ExprList* result = tavrin3ExprListAppend(&parse_, nullptr, literal(TK_INTEGER, "1"));
  result = tavrin3ExprListAppend(
      &parse_, result, tavrin3PExpr(&parse_, TK_PLUS, literal(TK_ID, "x"), literal(TK_ID, "y")));
  Select* select = tavrin3SelectNew(&parse_, result, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr);
  ExprList* set = tavrin3ExprListAppendVector(&parse_, nullptr, columns,
                                              tavrin3ExprSubquery(&parse_, TK_SELECT, select));
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->count, 2);
  const Expr* first = set->items[0].expr;
  const Expr* second = set->items[1].expr;
  ASSERT_NE(first->right, nullptr);
  EXPECT_EQ(first->flags & EP_Leaf, 0u);
  EXPECT_NE(first->flags & EP_Subquery, 0u);
  EXPECT_EQ(first->height, 4);  // the part, the subquery node, x + y, x
  EXPECT_NE(second->flags & EP_Leaf, 0u);
  tavrin3ExprListDelete(&bare_.db, set);
}

TEST_F(NodeBuilders, ExprListsStartAtFourAndDouble) {
  ExprList* list = nullptr;
  const int wantCapacity[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; i++) {
    list = tavrin3ExprListAppend(&parse_, list, literal(TK_INTEGER, "1"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, i + 1);
    EXPECT_EQ(list->capacity, wantCapacity[i]);
  }
  tavrin3ExprListDelete(&bare_.db, list);
}

}  // namespace

namespace {

// %S names a FROM term by its alias, its [schema.]name or the number of its subquery; %#T gives
// an expression's text. Both are installed by the SQL layer.
TEST(PrintfHooks, FromTermsAndExpressionsFormatAsInMessages) {
  parse_test::BareDb bare;
  Parse parse;
  tavrin3ParseInit(&parse, &bare.db);
  Token t{"t", 1}, s{"s", 1}, a{"a", 1};
  OnOrUsing none{nullptr, nullptr};
  SrcList* from = tavrin3SrcListAppend(&parse, nullptr, &s, &t);
  tavrin3SrcListSetAlias(&parse, from, &a);
  Select* sub = tavrin3SelectNew(&parse, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                 nullptr);
  from = tavrin3SrcListAppendFromTerm(&parse, SrcPrefix{from, JT_INNER}, nullptr, nullptr, nullptr,
                                      sub, &none);
  SrcList* inner = tavrin3SrcListAppend(&parse, nullptr, &t, nullptr);
  from = tavrin3SrcListAppendNested(&parse, SrcPrefix{from, JT_INNER}, inner, nullptr, &none);
  ASSERT_NE(from, nullptr);
  ASSERT_EQ(from->count, 3);
  Token name{"abc", 3};
  Expr* id = tavrin3ExprAlloc(&bare.db, TK_ID, &name, 0);
  Token seven{"7", 1};
  Expr* number = tavrin3ExprAlloc(&bare.db, TK_INTEGER, &seven, 0);

  char* text = tavrin3MPrintf(&bare.db, "%S|%!S|%S|%S|%#T|%#T.", &from->items[0], &from->items[0],
                              &from->items[1], &from->items[2], id, number);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a|s.t|(subquery-1)|(join-2)|abc|.");
  tavrin3DbFree(&bare.db, text);
  tavrin3ExprDelete(&bare.db, id);
  tavrin3ExprDelete(&bare.db, number);
  tavrin3SrcListDelete(&bare.db, from);
  tavrin3ParseCleanup(&parse);
}

}  // namespace

namespace {

// What a statement leaves on the Parse besides its tree: the explain mode, and whether a
// compound operator other than UNION ALL was seen (a multi-row VALUES is a UNION ALL chain).
TEST(ParseState, ExplainModeAndCompoundMark) {
  struct Case {
    const char* sql;
    int explain;
    int hasCompound;
  };
  const Case cases[] = {
      {"SELECT 1 UNION ALL SELECT 2", 0, 0},
      {"VALUES (1), (2)", 0, 0},
      {"SELECT 1 UNION ALL VALUES (2), (3)", 0, 0},
      {"SELECT 1 UNION SELECT 2", 0, 1},
      {"SELECT 1 EXCEPT SELECT 2", 0, 1},
      {"SELECT 1 INTERSECT SELECT 2", 0, 1},
      {"SELECT (SELECT 1 UNION SELECT 2)", 0, 1},
      {"EXPLAIN SELECT 1", 1, 0},
      {"EXPLAIN QUERY PLAN SELECT 1 UNION SELECT 2", 2, 1},
  };
  for (const Case& c : cases) {
    parse_test::BareDb bare;
    Parse parse;
    tavrin3ParseInit(&parse, &bare.db);
    char buffer[512];
    tavrin3_str out{};
    tavrin3StrAccumInit(&out, nullptr, buffer, sizeof(buffer), 0);
    parse.treeOut = &out;
    EXPECT_EQ(tavrin3RunParser(&parse, c.sql), 0) << c.sql;
    EXPECT_EQ(parse.explain, c.explain) << c.sql;
    EXPECT_EQ(parse.hasCompound, c.hasCompound) << c.sql;
    tavrin3ParseCleanup(&parse);
  }
}

}  // namespace
