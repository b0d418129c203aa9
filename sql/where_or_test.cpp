// Multi-index OR loops, skip-scans and covering loops: the plan lines they produce and the rows,
// which must equal the rows of the same queries without indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "core/connection.h"
#include "sql/schema.h"
#include "sql/where_test_util.h"
#include "test/support/fault_malloc.h"

namespace {

using where_test::Conn;

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(WhereOr, PlanLines) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
                          "CREATE INDEX ta ON t(a)", "CREATE INDEX tb ON t(b)", "CREATE INDEX tbc ON t(b, c)",
                          "CREATE TABLE w(k TEXT PRIMARY KEY, x INTEGER, y INTEGER) WITHOUT ROWID",
                          "CREATE INDEX wx ON w(x)", "CREATE INDEX wy ON w(y)",
                          "CREATE TABLE o(p INTEGER, q INTEGER)"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
  }
  const PlanCase kCases[] = {
      {"SELECT * FROM t WHERE a = 1 OR b = 2",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tb (b=?)\n"},
      // A branch no index serves: one full scan instead.
      {"SELECT * FROM t WHERE a = 1 OR c = 'x'", "SCAN t\n"},
      {"SELECT * FROM t WHERE (a = 1 AND c = 'x') OR (b = 2 AND c > 'y')",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tbc (b=? AND c>?)\n"},
      // Both branches through one index: it covers the query.
      {"SELECT a FROM t WHERE a = 1 OR a > 5",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING COVERING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING COVERING INDEX ta (a>?)\n"},
      {"SELECT id FROM t WHERE id = 3 OR a = 2",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INTEGER PRIMARY KEY (rowid=?)\n  INDEX 2\n    SEARCH t USING COVERING INDEX ta (a=?)\n"},
      // One column: an IN list, no union.
      {"SELECT * FROM t WHERE a = 1 OR a = 5", "SEARCH t USING INDEX ta (a=?)\n"},
      {"SELECT * FROM w WHERE x = 1 OR y = 2",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH w USING INDEX wx (x=?)\n  INDEX 2\n    SEARCH w USING INDEX wy (y=?)\n"},
      {"SELECT * FROM o, t WHERE t.a = o.p OR t.b = o.q",
       "SCAN o\nMULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tb (b=?)\n"},
      {"SELECT * FROM o LEFT JOIN t ON t.a = o.p OR t.b = o.q",
       "SCAN o\nMULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tb (b=?)\n"},
      {"SELECT o.p, t.a FROM o LEFT JOIN t ON t.a = o.p OR t.a > o.q + 1",
       "SCAN o\nMULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING COVERING INDEX ta (a=?)\n  INDEX 2\n"
       "    SEARCH t USING COVERING INDEX ta (a>?)\n"},
      // An OR in the WHERE of a LEFT-joined table must see the padded row: no union for it (IS NULL
      // keeps the padded row, so the join stays a LEFT JOIN).
      {"SELECT * FROM o LEFT JOIN t ON t.c = 'x' WHERE t.a = o.p OR t.b IS NULL",
       "SCAN o\nSEARCH t USING AUTOMATIC COVERING INDEX (c=?) LEFT-JOIN\n"},
      {"DELETE FROM t WHERE a = 1 OR b = 2",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tb (b=?)\n"},
      {"UPDATE t SET c = 'u' WHERE a = 1 OR b = 2",
       "MULTI-INDEX OR\n  INDEX 1\n    SEARCH t USING INDEX ta (a=?)\n  INDEX 2\n    SEARCH t USING INDEX tb (b=?)\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

// A branch whose best plan is a union of its own (the other OR term it receives): the inner
// union sees the items still to come as not ready, so the ON term of a later LEFT JOIN, which
// needs them, is tested only once they are there.
TEST(WhereOr, UnionInsideABranch) {
  Conn indexed, plain;
  for (Conn* c : {&indexed, &plain}) {
    for (const char* sql : {"CREATE TABLE t1(a, b, c)", "CREATE TABLE t2(a INTEGER PRIMARY KEY, b)",
                            "CREATE TABLE t3(a, b, c NOT NULL)",
                            "INSERT INTO t1 VALUES (4, 0, 5), (NULL, 0, 'aB'), (7, 9, 9), (9, NULL, 7), (7, 1, 8), "
                            "(9, 9, 7), (1, 6, NULL), (7, 0, 1), (2, 'x', 3)",
                            "INSERT INTO t2 VALUES (1, 'p'), (2, 'q'), (3, 'r')",
                            "INSERT INTO t3 VALUES (1, 0, 1), (3, 0, 2), (3, 1, 3), (8, 0, 4)"}) {
      ASSERT_EQ(c->exec(sql), TAVRIN_OK) << sql;
    }
  }
  ASSERT_EQ(indexed.exec("CREATE INDEX i1a ON t1(a)"), TAVRIN_OK);
  ASSERT_EQ(indexed.exec("CREATE INDEX i1bc ON t1(b, c)"), TAVRIN_OK);
  const char* sql =
      "SELECT t1.a, t1.b, t2.a, t3.c FROM t1, t2 LEFT JOIN t3 ON t3.a = t2.a "
      "WHERE (t1.a IS 7 OR t1.b <= 6.5) AND (t1.a IS 9 OR t1.b > 0 OR t1.b > 0)";
  std::string plan = indexed.plan(sql);
  EXPECT_NE(plan.find("    MULTI-INDEX OR"), std::string::npos) << plan;
  std::vector<std::string> got = indexed.rows(sql), want = plain.rows(sql);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 12u);
}

// Many branches: every one is read, each row once.
TEST(WhereOr, EightyBranches) {
  Conn c;
  ASSERT_EQ(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"), TAVRIN_OK);
  ASSERT_EQ(c.exec("CREATE INDEX ta ON t(a)"), TAVRIN_OK);
  ASSERT_EQ(c.exec("CREATE INDEX tb ON t(b)"), TAVRIN_OK);
  std::string values;
  for (int i = 1; i <= 2000; i++) {
    values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(2001 - i) + ")";
  }
  ASSERT_EQ(c.exec("INSERT INTO t VALUES " + values), TAVRIN_OK);
  std::string where;
  for (int k = 1; k <= 40; k++) {
    where += (k > 1 ? " OR a = " : "a = ") + std::to_string(k) + " OR b = " + std::to_string(k * 2);
  }
  std::string sql = "SELECT count(*), sum(id) FROM t WHERE " + where;
  std::string plan = c.plan(sql);
  EXPECT_NE(plan.find("INDEX 80\n"), std::string::npos) << plan;
  // a = 1..40 gives ids 1..40; b = 2, 4, ..., 80 gives ids 1999, 1997, ..., 1921.
  long sum = 0;
  for (int k = 1; k <= 40; k++) sum += k + (2001 - 2 * k);
  EXPECT_EQ(c.rows(sql), (std::vector<std::string>{"80|" + std::to_string(sum)}));
  // Rows matching many branches: a = k and b = 2001 - k name the same row.
  std::string both = "SELECT count(*) FROM t WHERE a = 5 OR b = 1996 OR a = 6 OR b = 1995 OR a = 7";
  EXPECT_EQ(c.rows(both), (std::vector<std::string>{"3"}));
}

// Out of memory anywhere in planning or running a union, a skip-scan or a pulled-down plan:
// the statement fails cleanly and leaks nothing.
TEST(WhereOr, OutOfMemory) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
                          "CREATE INDEX ta ON t(a)", "CREATE INDEX tb ON t(b)",
                          "CREATE TABLE w(k TEXT PRIMARY KEY, x INTEGER, y INTEGER) WITHOUT ROWID",
                          "CREATE INDEX wx ON w(x)", "CREATE INDEX wy ON w(y)", "CREATE TABLE o(p INTEGER, q INTEGER)",
                          "INSERT INTO t VALUES(1, 1, 1, 'x'), (2, 1, 2, 'y'), (3, 2, 2, 'z')",
                          "INSERT INTO w VALUES('a', 1, 1), ('b', 1, 2)", "INSERT INTO o VALUES(1, 2), (2, 9)"}) {
    ASSERT_EQ(c.exec(sql), TAVRIN_OK) << sql;
  }
  static const char* const kStatements[] = {
      "SELECT * FROM t WHERE a = 1 OR b = 2",
      "SELECT o.p, t.c FROM o LEFT JOIN t ON (t.a = o.p OR t.b = o.q) AND t.c > 'a' WHERE o.q > 0",
      "SELECT * FROM t WHERE (a = 1 AND (c = 'x' OR c = 'y')) OR b = 2 OR id = 3",
      "UPDATE t SET c = 'u' WHERE a = 1 OR b = 2",
  };
  for (const char* sql : kStatements) {
    SCOPED_TRACE(sql);
    // Once without failures first: what compiling caches on the catalog stays there.
    c.rows(sql);
    int runs = fault_malloc::runUntilSuccess([&c, sql] {
      tavrin3_stmt* stmt = nullptr;
      int rc = tavrin3_prepare_v2(c.db(), sql, -1, &stmt, nullptr);
      while (rc == TAVRIN_OK) {
        int step = tavrin3_step(stmt);
        if (step == TAVRIN_DONE) break;
        if (step != TAVRIN_ROW) rc = step;
      }
      int fin = tavrin3_finalize(stmt);
      return rc != TAVRIN_OK ? rc : fin;
    });
    EXPECT_GT(runs, 0);
  }
}

// Runs sql, returning its rows and the value of one statement counter.
std::vector<std::string> runCounting(Conn& c, const std::string& sql, int counter, int* value) {
  std::vector<std::string> out;
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(c.db(), sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
    out.push_back(std::string("error: ") + tavrin3_errmsg(c.db()));
    return out;
  }
  while (tavrin3_step(stmt) == TAVRIN_ROW) {
    std::string row;
    for (int i = 0; i < tavrin3_column_count(stmt); i++) {
      const unsigned char* t = tavrin3_column_text(stmt, i);
      row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(row);
  }
  *value = tavrin3_stmt_status(stmt, counter, 0);
  tavrin3_finalize(stmt);
  return out;
}

// Opcode names of the program of sql.
std::vector<std::string> opcodes(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  tavrin3_stmt* stmt = nullptr;
  std::string q = "EXPLAIN " + sql;
  if (tavrin3_prepare_v2(c.db(), q.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return out;
  while (tavrin3_step(stmt) == TAVRIN_ROW) {
    out.push_back(reinterpret_cast<const char*>(tavrin3_column_text(stmt, 1)));
  }
  tavrin3_finalize(stmt);
  return out;
}

// P4 of the OpenRead instructions of sql's program (column counts, or key descriptions).
std::vector<std::string> openReadP4(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  tavrin3_stmt* stmt = nullptr;
  std::string q = "EXPLAIN " + sql;
  if (tavrin3_prepare_v2(c.db(), q.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return out;
  while (tavrin3_step(stmt) == TAVRIN_ROW) {
    if (std::string(reinterpret_cast<const char*>(tavrin3_column_text(stmt, 1))) != "OpenRead") continue;
    const unsigned char* p4 = tavrin3_column_text(stmt, 5);
    out.push_back(p4 ? reinterpret_cast<const char*>(p4) : "");
  }
  tavrin3_finalize(stmt);
  return out;
}

// s(a, b, c) with an index on (a, b): three distinct values of a (and NULL), thirty b each. The
// statistics are given by hand: 91 rows, 30 per value of a, one per (a, b).
class WhereSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.create("CREATE TABLE s(a INTEGER, b INTEGER, c)")) << c.lastError;
    ASSERT_TRUE(c.create("CREATE INDEX sab ON s(a, b)")) << c.lastError;
    ASSERT_TRUE(c.create("CREATE TABLE plain(a INTEGER, b INTEGER, c)")) << c.lastError;
    std::string values;
    for (int a = 1; a <= 3; a++) {
      for (int b = 1; b <= 30; b++) {
        values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(a) + ", " + std::to_string(b) +
                  ", " + std::to_string(a * 100 + b) + ")";
      }
    }
    values += ", (NULL, 5, 0)";
    ASSERT_EQ(c.exec("INSERT INTO s VALUES " + values), TAVRIN_OK);
    ASSERT_EQ(c.exec("INSERT INTO plain SELECT * FROM s"), TAVRIN_OK);
    giveStats();
  }
  void giveStats() {
    Table* t = tavrin3FindTable(c.db(), "s", "main");
    ASSERT_NE(t, nullptr);
    t->flags |= TF_HASSTAT1;
    t->rowEstimate = 65;
    Index* index = tavrin3FindIndex(c.db(), "sab", "main");
    ASSERT_NE(index, nullptr);
    index->hasStat1 = 1;
    index->rowEstimates[0] = 65;
    index->rowEstimates[1] = 49;
    index->rowEstimates[2] = 0;
  }
  Conn c;
};

TEST_F(WhereSkip, SkipScanSeeksEachPrefix) {
  const PlanCase kCases[] = {
      {"SELECT a, b FROM s WHERE b = 5", "SEARCH s USING COVERING INDEX sab (ANY(a) AND b=?)\n"},
      {"SELECT a, b FROM s WHERE b > 28", "SEARCH s USING COVERING INDEX sab (ANY(a) AND b>?)\n"},
      {"SELECT c FROM s WHERE b = 7 ORDER BY a DESC", "SEARCH s USING INDEX sab (ANY(a) AND b=?)\n"},
  };
  for (const PlanCase& pc : kCases) {
    giveStats();
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
  // The rows equal those of the unindexed copy, in index order for the plain queries.
  const char* const kQueries[] = {
      "SELECT a, b FROM %s WHERE b = 5",
      "SELECT a, b FROM %s WHERE b > 28",
      "SELECT a, b, c FROM %s WHERE b BETWEEN 3 AND 4",
      "SELECT c FROM %s WHERE b = 7 ORDER BY a DESC",
      "SELECT a, c FROM %s WHERE b IN (2, 30, 31) ORDER BY a, b",
      "SELECT count(*) FROM %s WHERE b = NULL",
  };
  for (const char* q : kQueries) {
    std::string sql(q);
    std::string onS = sql.replace(sql.find("%s"), 2, "s");
    sql = q;
    std::string onPlain = sql.replace(sql.find("%s"), 2, "plain");
    giveStats();
    std::vector<std::string> got = c.rows(onS);
    std::vector<std::string> want = c.rows(onPlain);
    if (onS.find("ORDER BY") == std::string::npos) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << onS;
  }
}

// The same statistics from ANALYZE; a hand-written "noskipscan" forbids the skip.
TEST_F(WhereSkip, AnalyzeEnablesSkipScan) {
  ASSERT_EQ(c.exec("ANALYZE"), TAVRIN_OK);
  EXPECT_EQ(c.plan("SELECT a, b FROM s WHERE b = 5"), "SEARCH s USING COVERING INDEX sab (ANY(a) AND b=?)\n");
  EXPECT_EQ(c.rows("SELECT a, b FROM s WHERE b = 5"), (std::vector<std::string>{"NULL|5", "1|5", "2|5", "3|5"}));
  ASSERT_EQ(c.exec("UPDATE tavrin_stat1 SET stat = stat || ' noskipscan' WHERE idx = 'sab'"), TAVRIN_OK);
  ASSERT_EQ(c.exec("ANALYZE tavrin_master"), TAVRIN_OK);
  std::string plan = c.plan("SELECT a, b FROM s WHERE b = 5");
  EXPECT_EQ(plan.find("ANY("), std::string::npos) << plan;
}

TEST_F(WhereSkip, DistinctSkipsRunsOfEqualPrefixes) {
  giveStats();
  int steps = 0;
  std::vector<std::string> rows = runCounting(c, "SELECT DISTINCT a FROM s", TAVRIN_STMTSTATUS_FULLSCAN_STEP, &steps);
  EXPECT_EQ(rows, (std::vector<std::string>{"NULL", "1", "2", "3"}));
  // One seek past each prefix instead of a step over each of the 91 entries.
  EXPECT_LT(steps, 10);
  rows = runCounting(c, "SELECT DISTINCT a FROM s ORDER BY a DESC", TAVRIN_STMTSTATUS_FULLSCAN_STEP, &steps);
  EXPECT_EQ(rows, (std::vector<std::string>{"3", "2", "1", "NULL"}));
  EXPECT_LT(steps, 10);
  // Without statistics every entry is stepped over.
  rows = runCounting(c, "SELECT DISTINCT a FROM plain", TAVRIN_STMTSTATUS_FULLSCAN_STEP, &steps);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_GE(steps, 90);
}

// An IN on the column after an equality, when the statistics say that each prefix has few
// entries in a large index: the seek of each IN value is announced as a short step forward.
TEST_F(WhereSkip, SeekScanForShortPrefixes) {
  const char* q = "SELECT a, b, c FROM %s WHERE a = 2 AND b IN (30, 4, 3, 99) ORDER BY b";
  std::string onS = std::string(q).replace(std::string(q).find("%s"), 2, "s");
  std::string onPlain = std::string(q).replace(std::string(q).find("%s"), 2, "plain");
  auto seekScans = [&](LogScale perPrefix) {
    giveStats();
    Table* t = tavrin3FindTable(c.db(), "s", "main");
    Index* index = tavrin3FindIndex(c.db(), "sab", "main");
    t->rowEstimate = index->rowEstimates[0] = 199;  // a million rows
    index->rowEstimates[1] = perPrefix;
    std::vector<std::string> ops = opcodes(c, onS);
    return std::count(ops.begin(), ops.end(), "SeekScan");
  };
  EXPECT_EQ(seekScans(40), 1);   // 16 entries per value of a
  EXPECT_EQ(seekScans(60), 0);   // 64: one seek per IN value
  seekScans(40);
  EXPECT_EQ(c.rows(onS), (std::vector<std::string>{"2|3|203", "2|4|204", "2|30|230"}));
  EXPECT_EQ(c.rows(onS), c.rows(onPlain));
}

TEST(WhereCovering, TableOpenedOnlyWhenRead) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
                          "CREATE INDEX tab ON t(a, b)", "INSERT INTO t VALUES(1, 1, 10, 'x'), (2, 2, 20, 'y'), (3, 2, 30, NULL)"}) {
    ASSERT_EQ(c.exec(sql), TAVRIN_OK) << sql;
  }
  struct Case {
    const char* sql;
    int opens;  // OpenRead instructions: the index, and the table when it is read
    std::vector<std::string> rows;
  };
  const Case kCases[] = {
      {"SELECT b FROM t WHERE a = 2", 1, {"20", "30"}},
      {"SELECT id, b FROM t WHERE a = 2 ORDER BY b DESC", 1, {"3|30", "2|20"}},
      {"SELECT c FROM t WHERE a = 2", 2, {"y", "NULL"}},
      {"SELECT count(*) FROM t WHERE a > 1", 1, {"2"}},
      {"SELECT t.b, u.b FROM t, t AS u WHERE u.a = t.id", 2, {"10|10", "20|20", "20|30"}},
      {"SELECT x.id, t.b FROM t AS x LEFT JOIN t ON t.a = x.id + 1", 2, {"1|20", "1|30", "2|NULL", "3|NULL"}},
  };
  for (const Case& k : kCases) {
    std::vector<std::string> ops = opcodes(c, k.sql);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "OpenRead"), k.opens) << k.sql;
    std::vector<std::string> got = c.rows(k.sql);
    std::vector<std::string> want = k.rows;
    if (std::string(k.sql).find("ORDER BY") == std::string::npos) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << k.sql;
  }
  // Only the columns up to the last one used are decoded from a table row.
  EXPECT_EQ(openReadP4(c, "SELECT a FROM t NOT INDEXED"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(openReadP4(c, "SELECT id FROM t NOT INDEXED WHERE b > 10"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(openReadP4(c, "SELECT * FROM t NOT INDEXED"), (std::vector<std::string>{"4"}));
}

// p5 of the OpenRead instructions of sql's program, in order.
std::vector<int> openReadP5(Conn& c, const std::string& sql) {
  std::vector<int> out;
  tavrin3_stmt* stmt = nullptr;
  std::string q = "EXPLAIN " + sql;
  if (tavrin3_prepare_v2(c.db(), q.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return out;
  while (tavrin3_step(stmt) == TAVRIN_ROW) {
    if (std::string(reinterpret_cast<const char*>(tavrin3_column_text(stmt, 1))) != "OpenRead") continue;
    out.push_back(tavrin3_column_int(stmt, 6));
  }
  tavrin3_finalize(stmt);
  return out;
}

// An index opened for equality lookups only carries the seek-equal hint (2); a range, a skip of
// leading columns, a min() or an ordered DISTINCT needs neighbouring entries and gets none.
TEST(WhereCovering, SeekEqualHintOnEqualityOnlyOpens) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
                          "CREATE INDEX tab ON t(a, b)"}) {
    ASSERT_EQ(c.exec(sql), TAVRIN_OK) << sql;
  }
  struct Case {
    const char* sql;
    std::vector<int> p5;  // the table's open (when read), then the index's
  };
  const Case kCases[] = {
      {"SELECT c FROM t WHERE a = 1", {0, 2}},
      {"SELECT b FROM t WHERE a = 1 AND b = 2", {2}},
      {"SELECT b FROM t WHERE a IN (1, 2)", {2}},
      {"SELECT b FROM t WHERE a = 1 AND b > 2", {0}},
      {"SELECT b FROM t WHERE a > 1", {0}},
      {"SELECT min(b) FROM t WHERE a = 1", {0}},
      {"SELECT DISTINCT a FROM t", {0}},
  };
  for (const Case& k : kCases) EXPECT_EQ(openReadP5(c, k.sql), k.p5) << k.sql;
}

}  // namespace
