// EXPLAIN QUERY PLAN of ordered compounds (a merge of two sorted sides) and of sorts that only
// finish an order the loops begin.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "sql/where_test_util.h"

namespace {

using where_test::Conn;

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(SelectOrderPlan, CompoundWithOrderByIsAMerge) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t1(a, b)", "CREATE TABLE t2(a, b)", "CREATE INDEX t2a ON t2(a)"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
  }
  const PlanCase kCases[] = {
      {"SELECT a FROM t1 UNION SELECT b FROM t2 ORDER BY 1",
       "MERGE (UNION)\n  LEFT\n    SCAN t1\n    USE TEMP B-TREE FOR ORDER BY\n"
       "  RIGHT\n    SCAN t2\n    USE TEMP B-TREE FOR ORDER BY\n"},
      // The index delivers the right side in order: no sort there.
      {"SELECT a FROM t1 EXCEPT SELECT a FROM t2 ORDER BY 1 DESC",
       "MERGE (EXCEPT)\n  LEFT\n    SCAN t1\n    USE TEMP B-TREE FOR ORDER BY\n"
       "  RIGHT\n    SCAN t2 USING COVERING INDEX t2a\n"},
      // A side whose index delivers the first term sorts the rest only.
      {"SELECT a, b FROM t2 UNION SELECT a, b FROM t1 ORDER BY 1, 2",
       "MERGE (UNION)\n  LEFT\n    SCAN t2 USING INDEX t2a\n    USE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"
       "  RIGHT\n    SCAN t1\n    USE TEMP B-TREE FOR ORDER BY\n"},
      // A chain merges its left part first.
      {"SELECT a FROM t1 UNION ALL SELECT a FROM t2 INTERSECT SELECT 1 ORDER BY 1",
       "MERGE (INTERSECT)\n  LEFT\n    MERGE (UNION ALL)\n      LEFT\n        SCAN t1\n"
       "        USE TEMP B-TREE FOR ORDER BY\n      RIGHT\n        SCAN t2 USING COVERING INDEX t2a\n"
       "  RIGHT\n    SCAN CONSTANT ROW\n"},
      // A set operator sorted under another collation than its column's is collected first.
      {"SELECT a FROM t1 UNION SELECT a FROM t2 ORDER BY 1 COLLATE NOCASE",
       "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN t1\n  UNION USING TEMP B-TREE\n"
       "    SCAN t2 USING COVERING INDEX t2a\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"SELECT a FROM t1 UNION ALL SELECT a FROM t2 ORDER BY 1 COLLATE NOCASE",
       "MERGE (UNION ALL)\n  LEFT\n    SCAN t1\n    USE TEMP B-TREE FOR ORDER BY\n"
       "  RIGHT\n    SCAN t2 USING COVERING INDEX t2a\n    USE TEMP B-TREE FOR ORDER BY\n"},
      // Without ORDER BY the key sets remain.
      {"SELECT a FROM t1 UNION SELECT a FROM t2",
       "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN t1\n  UNION USING TEMP B-TREE\n"
       "    SCAN t2 USING COVERING INDEX t2a\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

TEST(SelectOrderPlan, LoopsDeliveringAPrefixLeaveTheRestToTheSort) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(a, b, c)", "CREATE INDEX ta ON t(a)", "CREATE INDEX tbc ON t(b, c)"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
  }
  const PlanCase kCases[] = {
      {"SELECT * FROM t ORDER BY a, b", "SCAN t USING INDEX ta\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"},
      {"SELECT * FROM t INDEXED BY ta ORDER BY a DESC, b, c LIMIT 3",
       "SCAN t USING INDEX ta\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"},
      {"SELECT * FROM t WHERE a > 1 ORDER BY a, c",
       "SEARCH t USING INDEX ta (a>?)\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"},
      {"SELECT * FROM t ORDER BY b, c", "SCAN t USING INDEX tbc\n"},
      {"SELECT * FROM t WHERE b = 1 ORDER BY c, a", "SEARCH t USING INDEX tbc (b=?)\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"},
      // NULLS LAST from an ascending index: its NULL entries are read in a second pass, so the
      // index still delivers a; NULLS FIRST descending is not read that way.
      {"SELECT * FROM t ORDER BY a NULLS LAST, b", "SCAN t USING INDEX ta\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n"},
      {"SELECT * FROM t ORDER BY a DESC NULLS FIRST", "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

// ---- random compounds and partial sorts against a model

using Value = std::optional<int>;  // NULL or a small integer
using Row = std::vector<Value>;

std::string text(const Value& v) { return v ? std::to_string(*v) : "NULL"; }

std::string joined(const Row& r) {
  std::string s;
  for (size_t i = 0; i < r.size(); i++) s += (i ? "|" : "") + text(r[i]);
  return s;
}

struct KeyTerm {
  int column;
  bool desc;
  bool nullsLast;
};

// NULL is the smallest value unless the term puts NULLs last; DESC reverses the values only.
bool before(const Row& a, const Row& b, const std::vector<KeyTerm>& key) {
  for (const KeyTerm& k : key) {
    const Value& x = a[k.column];
    const Value& y = b[k.column];
    if (x == y) continue;
    if (!x || !y) return !x != k.nullsLast;
    return k.desc ? *x > *y : *x < *y;
  }
  return false;
}

std::vector<Row> distinct(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

bool contains(const std::vector<Row>& rows, const Row& r) {
  return std::find(rows.begin(), rows.end(), r) != rows.end();
}

std::string termSql(const KeyTerm& k, const char* name) {
  return std::string(name) + (k.desc ? " DESC" : "") + (k.nullsLast != k.desc ? (k.nullsLast ? " NULLS LAST" : " NULLS FIRST") : "");
}

std::string limitSql(int limit, int offset, size_t n, std::vector<std::string>* rows) {
  std::string sql;
  if (limit >= -1) {
    sql = " LIMIT " + std::to_string(limit);
    if (offset >= 0) sql += " OFFSET " + std::to_string(offset);
    size_t from = offset > 0 ? static_cast<size_t>(offset) : 0;
    size_t count = limit < 0 ? n : static_cast<size_t>(limit);
    std::vector<std::string> kept;
    for (size_t i = from; i < n && kept.size() < count; i++) kept.push_back((*rows)[i]);
    *rows = kept;
  }
  return sql;
}

TEST(SelectOrderModel, RandomCompoundsWithOrderByMatchTheSetAlgebra) {
  Conn c;
  std::mt19937 rng(20261231);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto value = [&]() -> Value { return pick(5) == 0 ? std::nullopt : Value(pick(4)); };
  std::vector<std::vector<Row>> tables(3);
  for (int t = 0; t < 3; t++) {
    ASSERT_TRUE(c.create("CREATE TABLE r" + std::to_string(t) + "(x, y)")) << c.lastError;
    if (t == 2) {
      ASSERT_TRUE(c.create("CREATE INDEX r2x ON r2(x)")) << c.lastError;
    }
    int n = pick(7);
    for (int i = 0; i < n; i++) {
      Row r{value(), value()};
      tables[t].push_back(r);
      ASSERT_EQ(c.exec("INSERT INTO r" + std::to_string(t) + " VALUES(" + text(r[0]) + ", " + text(r[1]) + ")"),
                TAVRIN_OK);
    }
  }
  const char* ops[] = {"UNION ALL", "UNION", "EXCEPT", "INTERSECT"};
  for (int iter = 0; iter < 400; iter++) {
    int arms = 2 + pick(3);
    int t0 = pick(3);
    std::string sql = "SELECT x, y FROM r" + std::to_string(t0);
    std::vector<Row> rows = tables[t0];
    for (int a = 1; a < arms; a++) {
      int op = pick(4);
      int t = pick(3);
      const std::vector<Row>& right = tables[t];
      sql += std::string(" ") + ops[op] + " SELECT x, y FROM r" + std::to_string(t);
      if (op == 0) {
        rows.insert(rows.end(), right.begin(), right.end());
      } else if (op == 1) {
        rows.insert(rows.end(), right.begin(), right.end());
        rows = distinct(rows);
      } else {
        std::vector<Row> kept;
        for (const Row& r : distinct(rows)) {
          if (contains(right, r) == (op == 3)) kept.push_back(r);
        }
        rows = kept;
      }
    }
    // Both columns in the key, in either order: the order of the rows is then fixed.
    std::vector<KeyTerm> key{{0, pick(2) == 1, pick(2) == 1}, {1, pick(2) == 1, pick(2) == 1}};
    if (pick(2)) std::swap(key[0], key[1]);
    const char* names[] = {"1", "2"};
    sql += " ORDER BY " + termSql(key[0], pick(2) ? names[key[0].column] : (key[0].column ? "y" : "x")) + ", " +
           termSql(key[1], names[key[1].column]);
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return before(a, b, key); });
    std::vector<std::string> expected;
    for (const Row& r : rows) expected.push_back(joined(r));
    sql += limitSql(pick(3) ? -2 : pick(6) - 1, pick(2) ? pick(4) : -1, expected.size(), &expected);
    ASSERT_EQ(c.rows(sql), expected) << sql;
  }
}

TEST(SelectOrderModel, RandomPartialSortsMatchAFullSort) {
  Conn c;
  std::mt19937 rng(1231);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto value = [&](int range) -> Value { return pick(6) == 0 ? std::nullopt : Value(pick(range)); };
  ASSERT_TRUE(c.create("CREATE TABLE p(a, b, c)")) << c.lastError;
  ASSERT_TRUE(c.create("CREATE INDEX pa ON p(a)")) << c.lastError;
  std::vector<Row> rows;
  for (int i = 0; i < 60; i++) {
    Row r{value(5), value(4), Value(i)};  // c is unique: the order is fixed
    rows.push_back(r);
    ASSERT_EQ(c.exec("INSERT INTO p VALUES(" + text(r[0]) + ", " + text(r[1]) + ", " + text(r[2]) + ")"), TAVRIN_OK);
  }
  for (int iter = 0; iter < 300; iter++) {
    bool descA = pick(2) == 1;
    std::vector<KeyTerm> key{{0, descA, descA}, {1, pick(2) == 1, pick(3) == 0}, {2, pick(2) == 1, false}};
    std::string sql = "SELECT a, b, c FROM p INDEXED BY pa";
    std::vector<Row> kept;
    int low = pick(3) - 1;
    for (const Row& r : rows) {
      if (low < 0 || (r[0] && *r[0] >= low)) kept.push_back(r);
    }
    if (low >= 0) sql += " WHERE a >= " + std::to_string(low);
    sql += " ORDER BY " + termSql(key[0], "a") + ", " + termSql(key[1], "b") + ", " + termSql(key[2], "c");
    std::sort(kept.begin(), kept.end(), [&](const Row& x, const Row& y) { return before(x, y, key); });
    std::vector<std::string> expected;
    for (const Row& r : kept) expected.push_back(joined(r));
    sql += limitSql(pick(3) ? pick(12) - 1 : -2, pick(2) ? pick(20) : -1, expected.size(), &expected);
    ASSERT_EQ(c.rows(sql), expected) << sql;
  }
  EXPECT_EQ(c.plan("SELECT a, b, c FROM p INDEXED BY pa ORDER BY a, b, c LIMIT 3"),
            "SCAN p USING INDEX pa\nUSE TEMP B-TREE FOR RIGHT PART OF ORDER BY\n");
}

}  // namespace
