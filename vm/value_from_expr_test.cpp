/*
 * Checks that expression trees are turned into the right values without a parser or an open
 * database. Small builder functions assemble a tree for a given connection record,
 * tavrin3ValueFromExpr evaluates it, and the test compares type, number or bytes. Builders are
 * stored as functions so that a tree can be built at the moment of the test, and built again after
 * a failed allocation. The tests free both the tree and the value, which are independent of one
 * another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/connection.h"
#include "sql/parse_tree.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"
#include "test/support/fault_malloc.h"
#include "vm/mem_testing.h"

namespace {

// A connection record with nothing but its allocator state and limits in use.
struct Db {
  tavrin3_db db{};
  Db() {
    db.encoding = TAVRIN_UTF8;
    // Limits left at zero would make nonempty text too big.
    for (int i = 0; i < kLimitCount; i++) db.limits[i] = 1000000000;
  }
};

using Build = std::function<Expr*(tavrin3_db*)>;

Build leaf(int op, const char* text) {
  // Captures the pointer, not the characters, so text must outlive the builder; the callers pass
  // string literals or null.
  return [op, text](tavrin3_db* db) { return tavrin3Expr(db, op, text); };
}
Build unary(int op, Build operand, const char* text = nullptr) {
  // Builds the operand first. If the node above it cannot be allocated, the operand is deleted
  // here, so a failed build leaves nothing behind and returns null.
  return [op, operand, text](tavrin3_db* db) -> Expr* {
    Expr* inner = operand(db);
    if (!inner) return nullptr;
    Expr* e = tavrin3Expr(db, op, text);
    if (!e) {
      tavrin3ExprDelete(db, inner);
      return nullptr;
    }
    e->left = inner;
    // The node was made without children and has one now.
    e->flags &= ~EP_Leaf;
    return e;
  };
}
Build boolean(bool value) {
  return [value](tavrin3_db* db) -> Expr* {
    // Starts as an identifier and is then converted, in place, to a truth value. The two spellings
    // differ in case on purpose of covering both.
    Expr* e = tavrin3Expr(db, TK_ID, value ? "TRUE" : "false");
    if (e) (void)tavrin3ExprIdToTrueFalse(e);
    return e;
  };
}

// The field i is compared for integers and r for floats; bytes is compared when it is not null.
struct Case {
  const char* what;
  Build expr;
  char affinity;
  int type;  // 0: no value
  i64 i;
  double r;
  const char* bytes;
};

// The rows around 2^63 belong together. Alone the literal is too large for an integer and becomes
// a float; with a minus folded in it is the smallest integer; a second minus overflows and gives
// the float 2^63 again.
const Case kCases[] = {
    {"12", leaf(TK_INTEGER, "12"), TAVRIN_AFF_BLOB, TAVRIN_INTEGER, 12, 0, nullptr},
    {"-5", unary(TK_UMINUS, leaf(TK_INTEGER, "5")), TAVRIN_AFF_BLOB, TAVRIN_INTEGER, -5, 0, nullptr},
    {"-9223372036854775808", unary(TK_UMINUS, leaf(TK_INTEGER, "9223372036854775808")), TAVRIN_AFF_BLOB,
     TAVRIN_INTEGER, TAVRIN_SMALLEST_INT64, 0, nullptr},
    {"9223372036854775808", leaf(TK_INTEGER, "9223372036854775808"), TAVRIN_AFF_NUMERIC, TAVRIN_FLOAT, 0,
     9223372036854775808.0, nullptr},
    {"- -9223372036854775808", unary(TK_UMINUS, unary(TK_UMINUS, leaf(TK_INTEGER, "9223372036854775808"))),
     TAVRIN_AFF_BLOB, TAVRIN_FLOAT, 0, 9223372036854775808.0, nullptr},
    {"-1.5", unary(TK_UMINUS, leaf(TK_FLOAT, "1.5")), TAVRIN_AFF_BLOB, TAVRIN_FLOAT, 0, -1.5, nullptr},
    {"1.5 as text", leaf(TK_FLOAT, "1.5"), TAVRIN_AFF_TEXT, TAVRIN_TEXT, 0, 0, "1.5"},
    {"'abc' numeric", leaf(TK_STRING, "abc"), TAVRIN_AFF_NUMERIC, TAVRIN_TEXT, 0, 0, "abc"},
    {"'12' integer", leaf(TK_STRING, "12"), TAVRIN_AFF_INTEGER, TAVRIN_INTEGER, 12, 0, nullptr},
    {"'12' blob", leaf(TK_STRING, "12"), TAVRIN_AFF_BLOB, TAVRIN_TEXT, 0, 0, "12"},
    {"-'7'", unary(TK_UMINUS, leaf(TK_STRING, "7")), TAVRIN_AFF_BLOB, TAVRIN_INTEGER, -7, 0, nullptr},
    {"+3", unary(TK_UPLUS, leaf(TK_INTEGER, "3")), TAVRIN_AFF_BLOB, TAVRIN_INTEGER, 3, 0, nullptr},
    {"NULL", leaf(TK_NULL, nullptr), TAVRIN_AFF_INTEGER, TAVRIN_NULL, 0, 0, nullptr},
    {"x'3132'", leaf(TK_BLOB, "x'3132'"), TAVRIN_AFF_BLOB, TAVRIN_BLOB, 0, 0, "12"},
    {"x''", leaf(TK_BLOB, "X''"), TAVRIN_AFF_BLOB, TAVRIN_BLOB, 0, 0, ""},
    {"TRUE", boolean(true), TAVRIN_AFF_BLOB, TAVRIN_INTEGER, 1, 0, nullptr},
    {"FALSE as text", boolean(false), TAVRIN_AFF_TEXT, TAVRIN_TEXT, 0, 0, "0"},
    {"CAST('12abc' AS INTEGER)", unary(TK_CAST, leaf(TK_STRING, "12abc"), "INTEGER"), TAVRIN_AFF_BLOB,
     TAVRIN_INTEGER, 12, 0, nullptr},
    {"CAST(x'3132' AS INTEGER)", unary(TK_CAST, leaf(TK_BLOB, "x'3132'"), "INT"), TAVRIN_AFF_BLOB, TAVRIN_INTEGER,
     12, 0, nullptr},
    {"CAST(12 AS TEXT)", unary(TK_CAST, leaf(TK_INTEGER, "12"), "VARCHAR(5)"), TAVRIN_AFF_BLOB, TAVRIN_TEXT, 0, 0,
     "12"},
    {"a column", leaf(TK_COLUMN, nullptr), TAVRIN_AFF_BLOB, 0, 0, 0, nullptr},
    {"-column", unary(TK_UMINUS, leaf(TK_COLUMN, nullptr)), TAVRIN_AFF_BLOB, 0, 0, 0, nullptr},
};

TEST(ValueFromExpr, ConstantForms) {
  Db conn;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Expr* e = c.expr(&conn.db);
    ASSERT_NE(e, nullptr);
    // A recognizable wrong address: the rows without a value pass just if the call really writes
    // null.
    Mem* v = reinterpret_cast<Mem*>(0x1);
    ASSERT_EQ(tavrin3ValueFromExpr(&conn.db, e, TAVRIN_UTF8, c.affinity, &v), TAVRIN_OK);
    // Deleted before the value is inspected, so a value that still pointed into the tree would be
    // caught.
    tavrin3ExprDelete(&conn.db, e);
    if (c.type == 0) {
      EXPECT_EQ(v, nullptr);
      // No value was made, so there is nothing to free.
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tavrin3_value_type(v), c.type);
    if (c.type == TAVRIN_INTEGER) {
      EXPECT_EQ(v->numeric.i, c.i);
    }
    if (c.type == TAVRIN_FLOAT) {
      EXPECT_EQ(v->numeric.r, c.r);
    }
    if (c.bytes) {
      EXPECT_EQ(bytesOf(v), c.bytes);
    }
    if (c.type == TAVRIN_INTEGER || c.type == TAVRIN_FLOAT) {
      EXPECT_FALSE(v->flags & MEM_Text);  // a value that became a number loses its text
    }
    tavrin3ValueFree(v);
  }
}

TEST(ValueFromExpr, Utf16Database) {
  Db conn;
  Expr* text = tavrin3Expr(&conn.db, TK_STRING, "ab");
  Expr* number = tavrin3Expr(&conn.db, TK_INTEGER, "4");
  ASSERT_TRUE(text && number);
  Mem* v = nullptr;
  ASSERT_EQ(tavrin3ValueFromExpr(&conn.db, text, TAVRIN_UTF16BE, TAVRIN_AFF_TEXT, &v), TAVRIN_OK);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->encoding, TAVRIN_UTF16BE);
  // The length is given because the expected bytes contain zeros, the first at the very start.
  EXPECT_EQ(bytesOf(v), std::string("\0a\0b", 4));
  tavrin3ValueFree(v);
  ASSERT_EQ(tavrin3ValueFromExpr(&conn.db, number, TAVRIN_UTF16LE, TAVRIN_AFF_BLOB, &v), TAVRIN_OK);
  ASSERT_NE(v, nullptr);
  // A number has no text to translate, yet the cell must record the encoding asked for.
  EXPECT_EQ(v->encoding, TAVRIN_UTF16LE);
  EXPECT_EQ(v->numeric.i, 4);
  tavrin3ValueFree(v);
  tavrin3ExprDelete(&conn.db, text);
  tavrin3ExprDelete(&conn.db, number);
}

TEST(ValueFromExpr, OutOfMemory) {
  Db conn;
  // Chosen to pass through many allocations: the literal's cell and text, the cast, the negation,
  // and the text made again in UTF-16.
  const Build build = unary(TK_UMINUS, unary(TK_CAST, leaf(TK_STRING, "12.5"), "REAL"));
  EXPECT_GT(fault_malloc::runUntilSuccess([&] {
              // Clears the failure mark of the previous attempt, so that the check of mallocFailed
              // below speaks for this one.
              tavrin3OomClear(&conn.db);
              Expr* e = build(&conn.db);
              if (!e) return TAVRIN_NO_MEMORY;
              Mem* v = nullptr;
              const int rc = tavrin3ValueFromExpr(&conn.db, e, TAVRIN_UTF16LE, TAVRIN_AFF_TEXT, &v);
              tavrin3ExprDelete(&conn.db, e);
              // An expected failure leaves v null and the connection marked, and is passed on as
              // it is. Anything else is turned into TAVRIN_ERROR, so it cannot pass for a plain
              // lack of memory.
              if (rc != TAVRIN_OK) return v == nullptr && conn.db.mallocFailed ? rc : TAVRIN_ERROR;
              // "-12.5" is five characters, so 10 bytes. The literal is split because a digit
              // straight after \0 would be read as part of the octal escape.
              const bool ok = v && bytesOf(v) == std::string("-\0" "1\0" "2\0.\0" "5\0", 10);
              tavrin3ValueFree(v);
              return ok ? TAVRIN_OK : TAVRIN_ERROR;
            }),
            3);
  tavrin3OomClear(&conn.db);
}

}  // namespace
