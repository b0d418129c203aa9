// Expression code generation and name resolution, observed through whole statements: values of
// every operator kind with their NULL, affinity and collation rules, the row-value and IN rules,
// constant factoring in the program listing, and the messages of resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "sql/affinity.h"
#include "sql/expr_code.h"
#include "sql/parse_ctx.h"

namespace {

struct Db {
  tavrin3_db* db = nullptr;
  Db() { EXPECT_EQ(tavrin3_open(":memory:", &db), TAVRIN_OK); }
  ~Db() { tavrin3_close(db); }

  // Rows as "v1|v2|..." (NULL for NULL), or "error: <message>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    char* err = nullptr;
    int rc = tavrin3_exec(
        db, sql.c_str(),
        [](void* arg, int n, char** values, char**) {
          auto* o = static_cast<std::vector<std::string>*>(arg);
          std::string row;
          for (int i = 0; i < n; i++) {
            if (i) row += "|";
            row += values[i] ? values[i] : "NULL";
          }
          o->push_back(row);
          return 0;
        },
        &out, &err);
    if (rc != TAVRIN_OK) {
      out.assign(1, std::string("error: ") + (err ? err : "?"));
    }
    tavrin3_free(err);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
  }
};

struct Case {
  const char* sql;
  const char* want;
};

void runTable(const std::vector<Case>& cases) {
  Db db;
  for (const Case& c : cases) {
    EXPECT_EQ(db.one(c.sql), c.want) << c.sql;
  }
}

TEST(ExprValues, LiteralsArithmeticAndNulls) {
  runTable({
      {"SELECT 1 = NULL, 1 IS NULL, NULL IS NULL, NULL IS NOT NULL, 1 IS NOT NULL", "NULL|0|1|0|1"},
      {"SELECT 9223372036854775807, -9223372036854775808, 9223372036854775808",
       "9223372036854775807|-9223372036854775808|9.22337203685478e+18"},
      {"SELECT 0x10, -0x10, 1.5e1, - 2.5, +3", "16|-16|15.0|-2.5|3"},
      {"SELECT 7 / 2, 7 % 3, 7.0 / 2, 5 / 0, 2 * 3 - 1, 1 - -1", "3|1|3.5|NULL|5|2"},
      {"SELECT 6 & 3, 6 | 3, 1 << 4, -16 >> 2, ~5", "2|7|16|-4|-6"},
      {"SELECT 'a' || 'b', 'a' || NULL, 1 || 2, x'4142'", "ab|NULL|12|AB"},
      {"SELECT NOT 0, NOT 5, NOT NULL, 1 AND NULL, 0 AND NULL, 1 OR NULL, 0 OR NULL",
       "1|0|NULL|NULL|0|1|NULL"},
      {"SELECT CAST('12abc' AS INTEGER), CAST(3.9 AS INTEGER), CAST(12 AS TEXT) || 'x', CAST('1e2' AS REAL)",
       "12|3|12x|100.0"},
  });
}

TEST(ExprValues, ComparisonsTakeTheAffinityOfTheOperands) {
  runTable({
      // No affinity on either side: an integer never equals a text.
      {"SELECT 1 = '1', 1 < '1', '10' < '9'", "0|1|1"},
      // A numeric affinity on one side turns the text into a number.
      {"SELECT CAST(1 AS INTEGER) = '1', '1' = CAST(1 AS NUMERIC), CAST(10 AS REAL) > '9'", "1|1|1"},
      // TEXT affinity turns the number into text: '10' < '9' as text.
      {"SELECT CAST(10 AS TEXT) < 9, CAST(1 AS TEXT) = 1", "1|1"},
      // The affinity of a subquery is that of its result column.
      {"SELECT (SELECT CAST(1 AS TEXT)) = 1, (SELECT 1) = '1'", "1|0"},
      {"SELECT 1 IS 1.0, NULL IS 1, 1 IS NOT NULL, 'a' IS NOT 'a'", "1|0|1|0"},
  });
}

TEST(ExprValues, CollationsOfComparisons) {
  runTable({
      {"SELECT 'a' = 'A', 'a' = 'A' COLLATE NOCASE, 'a' COLLATE NOCASE = 'A'", "0|1|1"},
      // An explicit COLLATE on the left wins over one on the right.
      {"SELECT 'a' COLLATE BINARY = 'A' COLLATE NOCASE", "0"},
      {"SELECT 'b' BETWEEN 'A' AND 'C' COLLATE NOCASE, 'b' BETWEEN 'A' AND 'C'", "1|0"},
      {"SELECT 'x ' = 'x' COLLATE RTRIM, 'X' COLLATE NOCASE IN ('x', 'y'), 'X' IN ('x', 'y') COLLATE NOCASE",
       "1|1|0"},
      {"SELECT CASE 'A' COLLATE NOCASE WHEN 'a' THEN 'hit' ELSE 'miss' END", "hit"},
  });
}

TEST(ExprValues, CaseBetweenTruthAndFunctions) {
  runTable({
      {"SELECT CASE 1 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END, CASE NULL WHEN NULL THEN 'n' END",
       "a|NULL"},
      {"SELECT CASE WHEN 0 THEN 1 WHEN NULL THEN 2 ELSE 3 END, CASE WHEN 1 THEN 'x' END", "3|x"},
      {"SELECT 5 BETWEEN 1 AND 10, 5 NOT BETWEEN 1 AND 4, NULL BETWEEN 1 AND 2, 1 BETWEEN NULL AND 0",
       "1|1|NULL|0"},
      {"SELECT 1 IS TRUE, 0 IS TRUE, NULL IS TRUE, NULL IS NOT TRUE, 0 IS FALSE, NULL IS NOT FALSE",
       "1|0|0|1|1|1"},
      {"SELECT coalesce(NULL, NULL, 3), ifnull(NULL, 'd'), iif(0, 'y', 'n'), nullif(1, 1)",
       "3|d|n|NULL"},
      {"SELECT likely(1), unlikely(0), likelihood(5, 0.25), typeof(1.5), length('abc')", "1|0|5|real|3"},
      // Each call's constant arguments keep registers of their own.
      {"SELECT length(randomblob(16)), length(randomblob(4)), substr('abcdef', 2, 3), substr('xyz', 1, 1)",
       "16|4|bcd|x"},
      {"SELECT 'abc' LIKE 'A%', 'abc' NOT LIKE 'b%', 'abc' GLOB 'a*', 'abc' GLOB 'A*'", "1|1|1|0"},
      {"SELECT (SELECT 5), (SELECT 1 WHERE 0), EXISTS (SELECT 1), NOT EXISTS (SELECT 1 WHERE 0)",
       "5|NULL|1|1"},
      // A scalar subquery gives its first row.
      {"SELECT (SELECT 1 UNION ALL SELECT 2)", "1"},
  });
}

TEST(ExprValues, RowValueEqualityLetAnUnequalPairDecideOverANull) {
  runTable({
      {"SELECT (NULL, 1) = (1, 2), (1, NULL) = (1, 2), (NULL, 1) <> (1, 2)", "0|NULL|1"},
      {"SELECT (1, 2) = (1, 2), (1, 2) <> (1, 2), (1, NULL) = (1, NULL), (2, NULL) <> (1, NULL)",
       "1|0|NULL|1"},
      {"SELECT (NULL, 1) IS (NULL, 1), (NULL, 1) IS NOT (1, 1)", "1|1"},
      {"SELECT (1, 2) < (1, 3), (1, 2) < (1, 2), (1, 2) <= (1, 2), (2, 0) > (1, 9), (1, 2) >= (1, 3)",
       "1|0|1|1|0"},
      {"SELECT (1, NULL) < (2, 0), (1, NULL) < (1, 0), (NULL, 1) < (1, 2)", "1|NULL|NULL"},
      {"SELECT (1, 2) = (SELECT 1, 2), (1, 3) = (SELECT 1, 2)", "1|0"},
      {"SELECT 1 WHERE (NULL, 1) = (1, 2)", "<0 rows>"},
  });
}

TEST(ExprValues, InAnswersInThreeValuesOnEveryPath) {
  runTable({
      // Two constants: tested by comparisons.
      {"SELECT 1 IN (1, NULL), 2 IN (1, NULL), NULL IN (1, 2), 2 NOT IN (1, NULL)", "1|NULL|NULL|NULL"},
      // Ten constants: an ephemeral index.
      {"SELECT 3 IN (1,2,3,4,5,6,7,8,9,10), 11 IN (1,2,3,4,5,6,7,8,9,10), "
       "NULL IN (1,2,3,4,5,6,7,8,9,10), 11 IN (1,2,3,4,5,6,7,8,9,NULL)",
       "1|0|NULL|NULL"},
      // A subquery: NULL against an empty set is false, against a non-empty one unknown.
      {"SELECT NULL IN (SELECT 1 WHERE 0), NULL IN (SELECT 1), NULL NOT IN (SELECT 1 WHERE 0)", "0|NULL|1"},
      {"SELECT 2 IN (SELECT 1 UNION SELECT NULL), 1 IN (SELECT 1 UNION SELECT NULL)", "NULL|1"},
      {"SELECT (1, 2) IN (SELECT 1, 2), (1, 3) IN (SELECT 1, 2), (NULL, 2) IN (SELECT 1, 2), (NULL, 3) IN (SELECT 1, 2)",
       "1|0|NULL|0"},
      {"SELECT 'A' IN ('a', 'b'), CAST(1 AS INTEGER) IN ('1', '2', '3', '4')", "0|1"},
      {"SELECT 1 WHERE NULL IN (SELECT 1 WHERE 0) IS FALSE", "1"},
  });
}

TEST(NameResolution, MessagesOfResolution) {
  runTable({
      {"SELECT x", "error: no such column: x"},
      {"SELECT abs()", "error: wrong number of arguments to function abs()"},
      {"SELECT min()", "error: wrong number of arguments to function min()"},
      {"SELECT nosuch(1)", "error: no such function: nosuch"},
      {"SELECT count(*) WHERE count(*) > 0", "error: misuse of aggregate function count()"},
      {"SELECT count(*) AS c WHERE c > 0", "error: misuse of aliased aggregate c"},
      {"SELECT max(1) GROUP BY max(1)", "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT count(*) GROUP BY 1", "error: aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT 1 HAVING 1", "error: HAVING clause on a non-aggregate query"},
      {"SELECT 1 ORDER BY 2", "error: 1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT 1, 2 ORDER BY 1, 0", "error: 2nd ORDER BY term out of range - should be between 1 and 2"},
      {"SELECT 1 GROUP BY 3", "error: 1st GROUP BY term out of range - should be between 1 and 1"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1 + 1",
       "error: 1st ORDER BY term does not match any column in the result set"},
      {"SELECT 1 UNION SELECT 1, 2",
       "error: SELECTs to the left and right of UNION do not have the same number of result columns"},
      {"SELECT (1, 2)", "error: row value misused"},
      {"SELECT (1, 2) = 1", "error: row value misused"},
      {"SELECT 1 IN (SELECT 1, 2)", "error: sub-select returns 2 columns - expected 1"},
      {"SELECT likelihood(1, 2.0)", "error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT 0x1234567890abcdef12", "error: hex literal too big: 0x1234567890abcdef12"},
      {"SELECT -0x1234567890abcdef12", "error: hex literal too big: -0x1234567890abcdef12"},
      {"SELECT * ", "error: no tables specified"},
      {"SELECT a FROM (SELECT 1 AS a) WHERE b = 1", "error: no such column: b"},
  });
}

TEST(NameResolution, AliasesOuterScopesAndStrings) {
  runTable({
      {"SELECT 1 AS b WHERE b > 0", "1"},
      // An alias that is the whole WHERE or HAVING takes the place of the node the SELECT holds.
      {"SELECT a AS x FROM (SELECT 0 AS a UNION ALL SELECT 2) WHERE x", "2"},
      {"SELECT coalesce(a, 'a rather long text that does not fit') AS z FROM (SELECT 3 AS a) WHERE z", "3"},
      {"SELECT a AS y FROM (SELECT 1 AS a UNION ALL SELECT 0) GROUP BY y HAVING y", "1"},
      {"SELECT a + 1 AS b FROM (SELECT 1 AS a) ORDER BY b", "2"},
      {"SELECT \"no such name\"", "no such name"},
      {"SELECT true, false, TRUE = 1", "1|0|1"},
      {"SELECT (SELECT a) FROM (SELECT 7 AS a)", "7"},
      // Subqueries in expressions see the WITH clauses of the SELECT that holds them.
      {"WITH x AS (SELECT 1 AS a) SELECT 5 WHERE 1 IN (SELECT a FROM x)", "5"},
      {"WITH x AS (SELECT 2 AS a) SELECT (SELECT a FROM x) + 1", "3"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x FROM (SELECT 2 AS x) WHERE x IN (SELECT x FROM c)) "
       "SELECT * FROM c",
       "error: recursive reference in a subquery: c"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x IN (SELECT x FROM c)) SELECT * FROM c",
       "error: multiple recursive references: c"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c, c AS d) SELECT * FROM c",
       "error: multiple references to recursive table: c"},
      {"WITH c(x) AS (SELECT x FROM c) SELECT * FROM c", "error: circular reference: c"},
      {"SELECT x.a FROM (SELECT 3 AS a) AS x", "3"},
      {"SELECT y.a FROM (SELECT 3 AS a) AS x", "error: no such column: y.a"},
      {"SELECT a FROM (SELECT 1 AS a), (SELECT 2 AS a)", "error: ambiguous column name: a"},
      {"SELECT count(*), max(a) FROM (SELECT 1 AS a UNION ALL SELECT 4)", "2|4"},
      {"SELECT a FROM (SELECT 2 AS a UNION ALL SELECT 1) ORDER BY 1", "<2 rows>"},
  });
}

TEST(NameResolution, DeepExpressionsStopAtTheDepthLimit) {
  Db db;
  tavrin3_limit(db.db, TAVRIN_LIMIT_EXPR_DEPTH, 20);
  std::string sql = "SELECT ";
  for (int i = 0; i < 30; i++) sql += "(1 + ";
  sql += "1";
  for (int i = 0; i < 30; i++) sql += ")";
  EXPECT_EQ(db.one(sql), "error: Expression tree is too large (maximum depth 20)");
  EXPECT_EQ(db.one("SELECT (1 + (1 + 1))"), "3");
}

// The listing of a statement: opcode names in address order, and the address of the Halt that ends
// the body (what follows is the prologue).
std::vector<std::vector<std::string>> listing(Db& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& row : db.rows("EXPLAIN " + sql)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t bar = row.find('|', start);
      fields.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    out.push_back(fields);
  }
  return out;
}

TEST(ConstantFactoring, ConstantsAreCodedOnceOutsideTheLoop) {
  Db db;
  auto ops = listing(db, "SELECT x + 40 FROM (SELECT 1 AS x UNION ALL SELECT 2) WHERE x <> 'k'");
  ASSERT_FALSE(ops.empty());
  size_t halt = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i][1] == "Halt") halt = i;
  }
  ASSERT_GT(halt, 0u);
  // The literals live in the prologue, after the Halt that ends the body.
  int before = 0, after = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    bool literal = (ops[i][1] == "Integer" && ops[i][2] == "40") || (ops[i][1] == "String8" && ops[i][5] == "k");
    if (literal) (i > halt ? after : before)++;
  }
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 2);
}

TEST(ConstantFactoring, AConstantFunctionCallRunsOnceBehindOnce) {
  Db db;
  auto ops = listing(db, "SELECT abs(-5) + x FROM (SELECT 1 AS x UNION ALL SELECT 2)");
  int calls = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i][1] != "Function") continue;
    calls++;
    // The call sits behind a Once that jumps past it on later rows.
    bool guarded = false;
    for (size_t j = 0; j < i; j++) {
      if (ops[j][1] == "Once" && std::stoul(ops[j][3]) > i) guarded = true;
    }
    EXPECT_TRUE(guarded);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(db.rows("SELECT abs(-5) + x FROM (SELECT 1 AS x UNION ALL SELECT 2)"),
            (std::vector<std::string>{"6", "7"}));
}

TEST(InLists, TwoConstantsAreComparedAndTenBuildAnIndexOnce) {
  Db db;
  auto count = [](const std::vector<std::vector<std::string>>& ops, const char* name) {
    int n = 0;
    for (const auto& op : ops) n += op[1] == name;
    return n;
  };
  auto two = listing(db, "SELECT x IN (1, 2) FROM (SELECT 1 AS x UNION ALL SELECT 3)");
  EXPECT_EQ(count(two, "OpenEphemeral"), 0);  // the UNION ALL runs as a co-routine; no index
  EXPECT_GE(count(two, "Eq"), 1);
  auto ten = listing(db, "SELECT x IN (1,2,3,4,5,6,7,8,9,10) FROM (SELECT 1 AS x UNION ALL SELECT 3)");
  EXPECT_EQ(count(ten, "IdxInsert"), 10);
  // The index is filled behind a Once: the inserts come after a Once that jumps past them.
  size_t firstInsert = 0;
  for (size_t i = 0; i < ten.size() && !firstInsert; i++) {
    if (ten[i][1] == "IdxInsert") firstInsert = i;
  }
  bool guarded = false;
  for (size_t j = 0; j < firstInsert; j++) {
    if (ten[j][1] == "Once" && std::stoul(ten[j][3]) > firstInsert) guarded = true;
  }
  EXPECT_TRUE(guarded);
  EXPECT_EQ(db.rows("SELECT x IN (1,2,3,4,5,6,7,8,9,10) FROM (SELECT 1 AS x UNION ALL SELECT 11)"),
            (std::vector<std::string>{"1", "0"}));
}

TEST(TempRegisters, ReleasedRegistersAreReusedAndRangesComeBack) {
  Parse parse{};
  parse.nMem = 10;
  int a = tavrin3GetTempReg(&parse);
  int b = tavrin3GetTempReg(&parse);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 12);
  tavrin3ReleaseTempReg(&parse, a);
  EXPECT_EQ(tavrin3GetTempReg(&parse), a);
  // At most eight single registers are kept.
  for (int i = 0; i < 10; i++) tavrin3ReleaseTempReg(&parse, 100 + i);
  EXPECT_EQ(parse.nTempReg, 8);
  int r = tavrin3GetTempRange(&parse, 3);
  EXPECT_EQ(r, parse.nMem - 2);
  tavrin3ReleaseTempRange(&parse, r, 3);
  EXPECT_EQ(tavrin3GetTempRange(&parse, 2), r);
  EXPECT_EQ(tavrin3GetTempRange(&parse, 1), 107);  // from the single-register cache
}

TEST(AffinityRule, DeclaredTypes) {
  struct TypeCase {
    const char* type;
    char affinity;
    int size;
  };
  const TypeCase kCases[] = {
      {"VARCHAR(10)", AFF_TEXT, 3}, {"FLOATING POINT", AFF_INTEGER, 1}, {"BLOBINT", AFF_INTEGER, 1},
      {"CHARINT", AFF_INTEGER, 1},  {"DOUBLE", AFF_REAL, 1},            {"STRING", AFF_NUMERIC, 1},
      {"", AFF_BLOB, 1},            {"TEXT", AFF_TEXT, 5},              {"BLOB(400)", AFF_BLOB, 101},
      {"CHAR(2000)", AFF_TEXT, 255}, {"CLOB", AFF_TEXT, 5},             {"REAL BLOB", AFF_BLOB, 5},
  };
  for (const TypeCase& c : kCases) {
    u8 size = 0;
    EXPECT_EQ(tavrin3AffinityOfType(c.type, &size), c.affinity) << c.type;
    EXPECT_EQ(size, c.size) << c.type;
  }
  EXPECT_EQ(tavrin3CompareAffinityOf(AFF_TEXT, AFF_INTEGER), AFF_NUMERIC);
  EXPECT_EQ(tavrin3CompareAffinityOf(AFF_TEXT, AFF_BLOB), AFF_BLOB);
  EXPECT_EQ(tavrin3CompareAffinityOf(AFF_NONE, AFF_TEXT), AFF_TEXT);
  EXPECT_EQ(tavrin3CompareAffinityOf(AFF_NONE, AFF_NONE), AFF_NONE);
}

}  // namespace
