// Plans never change results: generated queries over two or three small tables (random WHERE
// terms, joins, ORDER BY) run on a database with indexes and on unindexed copies of the same
// tables, and must return the same rows (in the same order when ORDER BY covers every column).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "sql/where_test_util.h"

namespace {

using where_test::Conn;

std::string value(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return "NULL";
    case 1: return "'" + std::string(1, static_cast<char>('a' + rng() % 4)) + (rng() % 2 ? "b" : "B") + "'";
    case 2: return std::to_string(static_cast<int>(rng() % 7)) + ".5";
    default: return std::to_string(static_cast<int>(rng() % 10));
  }
}

std::string column(std::mt19937& rng, int nTables) {
  static const char* const kCols[] = {"a", "b", "c"};
  return "t" + std::to_string(1 + rng() % nTables) + "." + kCols[rng() % 3];
}

// An OR of comparisons on two columns of one table, each with an index of its own (t1.a and
// t1.b, t2.b and t2.c, t3.a and t3.c), or of AND branches over them.
std::string orTerm(std::mt19937& rng, int nTables) {
  static const char* const kPairs[3][2] = {{"a", "b"}, {"b", "c"}, {"a", "c"}};
  int t = static_cast<int>(rng() % nTables);
  std::string p = "t" + std::to_string(t + 1) + ".";
  std::string x = p + kPairs[t][0], y = p + kPairs[t][1];
  static const char* const kOps[] = {" = ", " > ", " <= ", " IS "};
  auto cmp = [&](const std::string& col) {
    if (rng() % 5 == 0) return col + " = " + column(rng, nTables);
    return col + kOps[rng() % 4] + value(rng);
  };
  std::string left = cmp(x), right = cmp(y);
  if (rng() % 3 == 0) left = "(" + left + " AND " + cmp(y) + ")";
  std::string out = "(" + left + " OR " + right;
  if (rng() % 3 == 0) out += " OR " + cmp(rng() % 2 ? x : y);
  return out + ")";
}

std::string term(std::mt19937& rng, int nTables, bool withOr = false) {
  if (withOr && rng() % 3 == 0) return orTerm(rng, nTables);
  std::string x = column(rng, nTables);
  switch (rng() % 9) {
    case 0: return x + " = " + value(rng);
    case 1: return x + " > " + value(rng);
    case 2: return x + " <= " + value(rng);
    case 3: return x + " IN (" + value(rng) + ", " + value(rng) + ")";
    case 4: return x + " BETWEEN " + value(rng) + " AND " + value(rng);
    case 5: return x + (rng() % 2 ? " IS NULL" : " IS NOT NULL");
    case 6: return x + " LIKE '" + std::string(1, static_cast<char>('a' + rng() % 4)) + "%'";
    case 7: return "(" + x + " = " + value(rng) + " OR " + x + " = " + value(rng) + ")";
    default: return x + " = " + column(rng, nTables);
  }
}

void runDifferential(unsigned defaultSeed, bool withOr) {
  Conn indexed, plain;
  const char* seedText = std::getenv("TAVRIN_DIFF_SEED");
  std::mt19937 rng(seedText ? static_cast<unsigned>(std::atoi(seedText)) : defaultSeed);
  for (Conn* c : {&indexed, &plain}) {
    ASSERT_TRUE(c->create("CREATE TABLE t1(a, b, c)")) << c->lastError;
    ASSERT_TRUE(c->create("CREATE TABLE t2(a INTEGER PRIMARY KEY, b TEXT COLLATE NOCASE, c)")) << c->lastError;
    ASSERT_TRUE(c->create("CREATE TABLE t3(a, b, c NOT NULL)")) << c->lastError;
  }
  // Indexes first: the rows then go into them as they are inserted.
  for (const char* sql : {"CREATE INDEX i1a ON t1(a)", "CREATE INDEX i1bc ON t1(b, c)",
                          "CREATE INDEX i2b ON t2(b)", "CREATE INDEX i2cb ON t2(c DESC, b)",
                          "CREATE INDEX i3ab ON t3(a, b)", "CREATE INDEX i3c ON t3(c)"}) {
    ASSERT_TRUE(indexed.create(sql)) << sql << indexed.lastError;
  }
  std::vector<std::string> inserts;
  for (int t = 1; t <= 3; t++) {
    for (int i = 0; i < 40; i++) {
      std::string a = t == 2 ? std::to_string(i + 1) : value(rng);
      std::string c = t == 3 ? std::to_string(static_cast<int>(rng() % 10)) : value(rng);
      inserts.push_back("INSERT INTO t" + std::to_string(t) + " VALUES(" + a + ", " + value(rng) + ", " + c + ")");
    }
  }
  for (const std::string& sql : inserts) {
    ASSERT_EQ(indexed.exec(sql), TAVRIN_OK) << sql;
    ASSERT_EQ(plain.exec(sql), TAVRIN_OK) << sql;
  }
  for (int q = 0; q < 600; q++) {
    int nTables = 2 + static_cast<int>(rng() % 2);
    std::string select = "SELECT t1.a, t1.b, t2.a, t2.c";
    if (nTables == 3) select += ", t3.c";
    std::string from = " FROM t1";
    bool left = rng() % 3 == 0;
    from += left ? " LEFT JOIN t2 ON t1.a = t2.c" : ", t2";
    if (nTables == 3) from += rng() % 2 ? " LEFT JOIN t3 ON t3.a = t2.a" : " JOIN t3 ON t3.c = t1.b";
    std::string where;
    int nTerms = static_cast<int>(rng() % 4);
    for (int i = 0; i < nTerms; i++) where += (i ? " AND " : " WHERE ") + term(rng, nTables, withOr);
    bool ordered = rng() % 2 == 0;
    std::string order;
    if (ordered) {
      order = " ORDER BY 1 DESC, 2, 3 NULLS LAST, 4";
      if (nTables == 3) order += ", 5";
    }
    // Now and then a grouping, a DISTINCT or a subquery instead of the plain row list.
    switch (rng() % 6) {
      case 0:
        select = "SELECT t1.b, count(*), max(t2.c)";
        order = " GROUP BY t1.b" + std::string(ordered ? " ORDER BY 1" : "");
        break;
      case 1:
        select = "SELECT DISTINCT t1.a, t2.c";
        if (ordered) order = " ORDER BY 1, 2";
        break;
      case 2:
        where += std::string(where.empty() ? " WHERE " : " AND ") + "t1.a IN (SELECT c FROM t3 WHERE t3.a > " +
                 value(rng) + ")";
        break;
      default:
        break;
    }
    std::string sql = select + from + where + order;
    std::vector<std::string> want = plain.rows(sql);
    std::vector<std::string> got = indexed.rows(sql);
    if (!ordered) {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    if (got != want) {
      // The plan and the tables, to reproduce the failure by hand.
      std::string tables;
      for (const char* t : {"t1", "t2", "t3"}) {
        tables += std::string(t) + ":";
        for (const std::string& r : plain.rows(std::string("SELECT * FROM ") + t)) tables += " (" + r + ")";
        tables += "\n";
      }
      ADD_FAILURE() << sql << "\n" << indexed.plan(sql) << tables;
      ASSERT_EQ(got, want);
    }
  }
}

TEST(WhereDifferential, IndexesNeverChangeRows) { runDifferential(20261231u, false); }

// OR terms over two indexed columns: unions of index lookups must deliver each row once.
TEST(WhereDifferential, OrOfIndexedColumnsNeverChangesRows) { runDifferential(20270101u, true); }

}  // namespace
