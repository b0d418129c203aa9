// ANALYZE and loading its statistics: the stat-text decoder and the averages, what loading puts
// into the catalog (at schema load and after ANALYZE, defaults for indexes without a row), the
// authorizer's say, the analysis limit, and out-of-memory runs of both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "btree/btree_test_util.h"
#include "core/connection.h"
#include "sql/analyze.h"
#include "sql/build.h"
#include "sql/schema.h"
#include "sql/where_test_util.h"
#include "test/support/fault_malloc.h"

namespace {

using where_test::Conn;

Index* findIndex(tavrin3_db* db, const char* name) { return tavrin3FindIndex(db, name, "main"); }
Table* findTable(tavrin3_db* db, const char* name) { return tavrin3FindTable(db, name, "main"); }

std::vector<LogScale> estimates(const Index* x) {
  return std::vector<LogScale>(x->rowEstimates, x->rowEstimates + x->keyCount + 1);
}

// ---------------------------------------------------------------- decoding the stat text

TEST(AnalyzeDecode, NumbersAndOptions) {
  constexpr LogScale kUntouched = 777;
  struct Case {
    const char* text;
    std::vector<LogScale> want;  // three slots
    int unordered, noSkipScan;
    LogScale width;              // kUntouched: no "sz="
  };
  const Case kCases[] = {
      {"10 5", {33, 23, kUntouched}, 0, 0, kUntouched},
      {"1000 10 1", {99, 33, 0}, 0, 0, kUntouched},
      // More numbers than slots: the rest are not read as options either.
      {"4 2 1 8", {20, 10, 0}, 0, 0, kUntouched},
      {"1000 10 unordered", {99, 33, kUntouched}, 1, 0, kUntouched},
      {"1000 10 noskipscan sz=40", {99, 33, kUntouched}, 0, 1, 53},
      {"8 sz=1 unordered", {30, kUntouched, kUntouched}, 1, 0, 10},  // the width is at least 2
      {"8 sz=x", {30, kUntouched, kUntouched}, 0, 0, kUntouched},    // "sz=" needs a digit
      {"8  unordered", {30, kUntouched, kUntouched}, 1, 0, kUntouched},
      // Numbers stop at the first word that is not one; words that mean nothing are passed over.
      {"10 x 5 noskipscan", {33, kUntouched, kUntouched}, 0, 1, kUntouched},
      {"", {kUntouched, kUntouched, kUntouched}, 0, 0, kUntouched},
      {"unordered", {kUntouched, kUntouched, kUntouched}, 1, 0, kUntouched},
      // The text may end anywhere: after a blank, inside a word, right after "sz=".
      {"10 ", {33, kUntouched, kUntouched}, 0, 0, kUntouched},
      {"10 sz=", {33, kUntouched, kUntouched}, 0, 0, kUntouched},
      {"10 unorder", {33, kUntouched, kUntouched}, 0, 0, kUntouched},
      {"10 sz=7", {33, kUntouched, kUntouched}, 0, 0, 28},
      // Numbers saturate: 2^64 - 1 is 639.
      {"123456789012345678901234567890 0", {639, 0, kUntouched}, 0, 0, kUntouched},
  };
  for (const Case& c : kCases) {
    std::vector<LogScale> got(3, kUntouched);
    Index index{};
    index.unordered = 1;  // both flags start set: the decoder clears them first
    index.noSkipScan = 1;
    LogScale width = kUntouched;
    decodeIntArray(c.text, 3, got.data(), &index, &width);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(index.unordered, c.unordered) << c.text;
    EXPECT_EQ(index.noSkipScan, c.noSkipScan) << c.text;
    EXPECT_EQ(width, c.width) << c.text;
  }
  // Without an index the words only reach the width.
  LogScale rows = 0, width = 0;
  decodeIntArray("1000 unordered sz=100", 1, &rows, nullptr, &width);
  EXPECT_EQ(rows, 99);
  EXPECT_EQ(width, 66);
}

TEST(AnalyzeDecode, AverageRowsPerValue) {
  struct Case {
    u64 rows, distinct, want;
  };
  const Case kCases[] = {
      {10, 2, 5},  {10, 3, 4},  {7, 3, 3},  {1, 1, 1},   {0, 1, 0},     {5, 0, 0},
      {10, 5, 2},                                        // 5 × 11 < 100: stays 2
      {10, 9, 2},  {21, 19, 2},                          // 99 < 100, 209 < 210
      {20, 19, 1}, {11, 10, 1}, {10, 10, 1},             // 209 >= 200, 110 >= 110
      {~u64(0), 1, ~u64(0)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(analyzeAverageRows(c.rows, c.distinct), c.want) << c.rows << "/" << c.distinct;
  }
}

// ---------------------------------------------------------------- loading into the catalog

class AnalyzeLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sql : {"CREATE TABLE t(a, b, c, d, e, f, g)", "CREATE INDEX t7 ON t(a, b, c, d, e, f, g)",
                            "CREATE UNIQUE INDEX tu ON t(a, b)", "CREATE INDEX tp ON t(c) WHERE c > 0",
                            "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID"}) {
      ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
    }
    std::string rows = "INSERT INTO t VALUES (0, 0, 1, 0, 0, 0, 0)";
    for (int i = 1; i < 10; i++) rows += ",(" + std::to_string(i) + ", 0, 1, 0, 0, 0, 0)";
    ASSERT_EQ(c.exec(rows), TAVRIN_OK);
    ASSERT_EQ(c.exec("INSERT INTO w VALUES (1, 1), (2, 2)"), TAVRIN_OK);
  }
  Conn c;
};

TEST_F(AnalyzeLoad, DefaultsBeforeAndAfterStatistics) {
  tavrin3_db* db = c.db();
  // A new table is estimated at 200 (about a million rows).
  EXPECT_EQ(estimates(findIndex(db, "t7")), (std::vector<LogScale>{200, 33, 32, 30, 28, 26, 23, 23}));
  EXPECT_EQ(estimates(findIndex(db, "tu")), (std::vector<LogScale>{200, 33, 0}));
  EXPECT_EQ(estimates(findIndex(db, "tp")), (std::vector<LogScale>{190, 33}));

  ASSERT_EQ(c.exec("ANALYZE"), TAVRIN_OK);
  Table* t = findTable(db, "t");
  EXPECT_TRUE(t->flags & TF_HASSTAT1);
  EXPECT_EQ(t->rowEstimate, 33);  // 10 rows
  // t7 compares all 8 columns: a is distinct, the rest add nothing.
  EXPECT_EQ(estimates(findIndex(db, "t7")), (std::vector<LogScale>{33, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(estimates(findIndex(db, "tu")), (std::vector<LogScale>{33, 0, 0}));
  EXPECT_EQ(estimates(findIndex(db, "tp")), (std::vector<LogScale>{33, 33}));  // 10 rows, one value of c
  for (const char* name : {"t7", "tu", "tp"}) EXPECT_TRUE(findIndex(db, name)->hasStat1) << name;
  Table* w = findTable(db, "w");
  EXPECT_TRUE(w->flags & TF_HASSTAT1);
  EXPECT_EQ(estimates(tavrin3PrimaryKeyIndex(w)), (std::vector<LogScale>{10, 0}));

  // An index whose row goes away gets the defaults again, from the analysed table estimate
  // raised to 99; the table keeps its own estimate.
  ASSERT_EQ(c.exec("DELETE FROM tavrin_stat1 WHERE idx IN ('t7', 'tp'); ANALYZE tavrin_master"), TAVRIN_OK);
  EXPECT_FALSE(findIndex(db, "t7")->hasStat1);
  EXPECT_EQ(estimates(findIndex(db, "t7")), (std::vector<LogScale>{99, 33, 32, 30, 28, 26, 23, 23}));
  EXPECT_EQ(estimates(findIndex(db, "tp")), (std::vector<LogScale>{89, 33}));
  EXPECT_TRUE(findIndex(db, "tu")->hasStat1);
  EXPECT_EQ(t->rowEstimate, 33);

  // No statistics at all: every mark is cleared.
  ASSERT_EQ(c.exec("DELETE FROM tavrin_stat1; ANALYZE tavrin_master"), TAVRIN_OK);
  EXPECT_FALSE(t->flags & TF_HASSTAT1);
  EXPECT_FALSE(w->flags & TF_HASSTAT1);
  EXPECT_FALSE(findIndex(db, "tu")->hasStat1);
  EXPECT_EQ(estimates(findIndex(db, "tu")), (std::vector<LogScale>{99, 33, 0}));
}

TEST_F(AnalyzeLoad, HandWrittenRows) {
  tavrin3_db* db = c.db();
  ASSERT_EQ(c.exec("ANALYZE"), TAVRIN_OK);
  ASSERT_EQ(c.exec("DELETE FROM tavrin_stat1;"
                   "INSERT INTO tavrin_stat1 VALUES"
                   " ('t', 'tu', '1000 10 1 unordered noskipscan sz=12'),"
                   " ('T', 'TP', '64 8'),"   // names in any case
                   " ('w', 'W', '16 1'),"    // the key of w, named by its table
                   " ('w', NULL, '3 sz=30'),"  // the table itself: rows and row width
                   " ('w', 'tu', '5 5 5'),"  // an index of another table
                   " ('t', 'tp', '1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1'),"  // too many numbers
                   " ('t', 'tp', '64 8');"
                   "ANALYZE tavrin_master"),
            TAVRIN_OK);
  Index* tu = findIndex(db, "tu");
  EXPECT_EQ(estimates(tu), (std::vector<LogScale>{99, 33, 0}));
  EXPECT_TRUE(tu->unordered);
  EXPECT_TRUE(tu->noSkipScan);
  EXPECT_EQ(tu->widthEstimate, 36);
  Index* tp = findIndex(db, "tp");
  EXPECT_EQ(estimates(tp), (std::vector<LogScale>{60, 30}));
  EXPECT_FALSE(tp->unordered);
  // The partial index does not speak for the table; tu does.
  EXPECT_EQ(findTable(db, "t")->rowEstimate, 99);
  Table* w = findTable(db, "w");
  EXPECT_EQ(estimates(tavrin3PrimaryKeyIndex(w)), (std::vector<LogScale>{40, 0}));
  EXPECT_EQ(w->rowEstimate, 16);
  EXPECT_EQ(w->widthEstimate, 49);
  // A later load without the words clears them again.
  ASSERT_EQ(c.exec("UPDATE tavrin_stat1 SET stat = '1000 10 1' WHERE idx = 'tu'; ANALYZE tavrin_master"),
            TAVRIN_OK);
  EXPECT_FALSE(tu->unordered);
  EXPECT_FALSE(tu->noSkipScan);
}

TEST(AnalyzeLoadFile, StatisticsComeBackWithTheSchema) {
  btree_test::TempDir dir;
  std::string path = dir.file("stat.db");
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  ASSERT_EQ(tavrin3_exec(db,
                         "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE TABLE n(x);"
                         "INSERT INTO t VALUES (1, 1), (1, 2), (2, 3), (2, 4); INSERT INTO n VALUES (1), (2);"
                         "ANALYZE",
                         nullptr, nullptr, nullptr),
            TAVRIN_OK);
  ASSERT_EQ(tavrin3_close(db), TAVRIN_OK);

  db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  ASSERT_EQ(tavrin3_exec(db, "SELECT 1 FROM t", nullptr, nullptr, nullptr), TAVRIN_OK);
  Index* ta = findIndex(db, "ta");
  ASSERT_NE(ta, nullptr);
  EXPECT_TRUE(ta->hasStat1);
  EXPECT_EQ(estimates(ta), (std::vector<LogScale>{20, 10}));  // "4 2"
  EXPECT_TRUE(findTable(db, "t")->flags & TF_HASSTAT1);
  Table* n = findTable(db, "n");
  EXPECT_EQ(n->rowEstimate, 10);  // "2", the row of a table without index
  EXPECT_TRUE(n->flags & TF_HASSTAT1);
  ASSERT_EQ(tavrin3_close(db), TAVRIN_OK);
}

TEST(AnalyzeOtherStatTables, AreClearedButNeverMade) {
  Conn c;
  ASSERT_EQ(c.exec("CREATE TABLE t(a); CREATE INDEX ta ON t(a); CREATE TABLE u(b); CREATE INDEX ub ON u(b);"
                   "INSERT INTO t VALUES (1); INSERT INTO u VALUES (2); ANALYZE"),
            TAVRIN_OK);
  // Neither is created by ANALYZE.
  EXPECT_EQ(c.rows("SELECT count(*) FROM tavrin_master WHERE name IN ('tavrin_stat3', 'tavrin_stat4')"),
            (std::vector<std::string>{"0"}));
  // Made by hand (the reserved names need the writable schema), with rows about both tables.
  c.db()->flags |= DBOPT_WRITABLE_SCHEMA;
  ASSERT_EQ(c.exec("CREATE TABLE tavrin_stat4(tbl, idx, neq, nlt, ndlt, sample);"
                   "CREATE TABLE tavrin_stat3(tbl, idx, neq, nlt, ndlt, sample)"),
            TAVRIN_OK);
  c.db()->flags &= ~DBOPT_WRITABLE_SCHEMA;
  const char* fill =
      "DELETE FROM tavrin_stat4; DELETE FROM tavrin_stat3;"
      "INSERT INTO tavrin_stat4 VALUES ('t', 'ta', 1, 1, 1, x''), ('u', 'ub', 1, 1, 1, x'');"
      "INSERT INTO tavrin_stat3 VALUES ('t', 'ta', 1, 1, 1, x''), ('u', 'ub', 1, 1, 1, x'')";
  struct Case {
    const char* analyze;
    std::vector<std::string> left;  // tbl of the rows left in each table
  };
  const Case kCases[] = {
      {"ANALYZE t", {"u"}},
      {"ANALYZE ub", {"t"}},  // one index: the rows of that index
      {"ANALYZE main", {}},
  };
  for (const Case& k : kCases) {
    ASSERT_EQ(c.exec(fill), TAVRIN_OK);
    ASSERT_EQ(c.exec(k.analyze), TAVRIN_OK) << k.analyze;
    EXPECT_EQ(c.rows("SELECT tbl FROM tavrin_stat4 ORDER BY tbl"), k.left) << k.analyze;
    EXPECT_EQ(c.rows("SELECT tbl FROM tavrin_stat3 ORDER BY tbl"), k.left) << k.analyze;
    EXPECT_EQ(c.rows("SELECT tbl, stat FROM tavrin_stat1 ORDER BY tbl"),
              (std::vector<std::string>{"t|1 1", "u|1 1"}))
        << k.analyze;
  }
}

// ---------------------------------------------------------------- the authorizer

struct AuthLog {
  int answer = TAVRIN_OK;
  std::vector<std::string> calls;
};

int analyzeAuthorizer(void* arg, int action, const char* a, const char* b, const char* c, const char*) {
  auto* log = static_cast<AuthLog*>(arg);
  if (action != TAVRIN_AUTH_ANALYZE) return TAVRIN_OK;
  log->calls.push_back(std::string(a ? a : "NULL") + "," + (b ? b : "NULL") + "," + (c ? c : "NULL"));
  return std::string(a ? a : "") == "t" ? log->answer : TAVRIN_OK;
}

TEST(AnalyzeAuthorizer, DenyIgnoreAndMalfunction) {
  struct Case {
    int answer;
    int wantRc;
    const char* wantMessage;
    int wantRowsOfT;
  };
  const Case kCases[] = {
      {TAVRIN_OK, TAVRIN_OK, "", 1},
      {TAVRIN_IGNORE, TAVRIN_OK, "", 0},
      {TAVRIN_DENY, TAVRIN_AUTH_DENIED, "not authorized", -1},
      {99, TAVRIN_ERROR, "authorizer malfunction", -1},
  };
  for (const Case& k : kCases) {
    Conn c;
    ASSERT_EQ(c.exec("CREATE TABLE t(a); CREATE INDEX ta ON t(a); CREATE TABLE u(b); CREATE INDEX ub ON u(b);"
                     "INSERT INTO t VALUES (1); INSERT INTO u VALUES (2)"),
              TAVRIN_OK);
    AuthLog log;
    log.answer = k.answer;
    ASSERT_EQ(tavrin3_set_authorizer(c.db(), analyzeAuthorizer, &log), TAVRIN_OK);
    std::string err;
    EXPECT_EQ(c.exec("ANALYZE", &err), k.wantRc) << k.answer;
    EXPECT_EQ(err, k.wantMessage) << k.answer;
    ASSERT_EQ(tavrin3_set_authorizer(c.db(), nullptr, nullptr), TAVRIN_OK);
    EXPECT_NE(std::find(log.calls.begin(), log.calls.end(), "t,NULL,main"), log.calls.end()) << k.answer;
    if (k.wantRowsOfT < 0) {
      // The statement failed to compile: no statistics table was made.
      EXPECT_EQ(c.rows("SELECT count(*) FROM tavrin_master WHERE name = 'tavrin_stat1'"),
                (std::vector<std::string>{"0"}));
    } else {
      EXPECT_EQ(c.rows("SELECT count(*) FROM tavrin_stat1 WHERE tbl = 't'"),
                (std::vector<std::string>{std::to_string(k.wantRowsOfT)}));
      EXPECT_EQ(c.rows("SELECT stat FROM tavrin_stat1 WHERE tbl = 'u'"), (std::vector<std::string>{"1 1"}));
    }
  }
}

// ---------------------------------------------------------------- the analysis limit

TEST(AnalyzeLimit, SkipsAheadPastTheFirstColumnOnceTheLimitIsReached) {
  // 100 rows: a = 0..9 ten rows each, b distinct. With a limit of 25 the scan visits rows 1-26,
  // skips the rest of a = 2, visits 25 more up to the 6th row of a = 5, skips, and so on: 86
  // rows. Every value of a is still met, but only 86 distinct (a, b): ceil(100 / 86) = 2.
  struct Case {
    int limit;
    const char* want;
  };
  const Case kCases[] = {{0, "100 10 1"}, {25, "100 10 2"}, {1000, "100 10 1"}};
  for (const Case& k : kCases) {
    Conn c;
    std::string rows = "CREATE TABLE t(a, b); INSERT INTO t VALUES (0, 0)";
    for (int i = 1; i < 100; i++) rows += ",(" + std::to_string(i / 10) + "," + std::to_string(i) + ")";
    ASSERT_EQ(c.exec(rows + "; CREATE INDEX tab ON t(a, b)"), TAVRIN_OK);
    c.db()->analysisLimit = k.limit;
    ASSERT_EQ(c.exec("ANALYZE"), TAVRIN_OK);
    EXPECT_EQ(c.rows("SELECT stat FROM tavrin_stat1"), (std::vector<std::string>{k.want})) << k.limit;
  }
  // One value only: there is nothing to skip to, every row is counted.
  Conn c;
  ASSERT_EQ(c.exec("CREATE TABLE s(a); CREATE INDEX sa ON s(a); INSERT INTO s VALUES (7),(7),(7),(7),(7)"),
            TAVRIN_OK);
  c.db()->analysisLimit = 2;
  ASSERT_EQ(c.exec("ANALYZE"), TAVRIN_OK);
  EXPECT_EQ(c.rows("SELECT stat FROM tavrin_stat1"), (std::vector<std::string>{"5 5"}));
}

// ---------------------------------------------------------------- out of memory

TEST(AnalyzeOom, FailingAllocationsOverAnalyzeAndLoad) {
  btree_test::TempDir dir;
  std::string path = dir.file("oom.db");
  {
    tavrin3_db* db = nullptr;
    ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
    ASSERT_EQ(tavrin3_exec(db,
                           "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b) WHERE b > 1;"
                           "INSERT INTO t VALUES (1, 1), (1, 2), (2, 3); CREATE TABLE n(x); INSERT INTO n VALUES (1)",
                           nullptr, nullptr, nullptr),
              TAVRIN_OK);
    ASSERT_EQ(tavrin3_close(db), TAVRIN_OK);
  }
  // ANALYZE itself: the statistics table is made on the first successful run.
  int runs = fault_malloc::runUntilSuccess([&] {
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open(path.c_str(), &db);
    if (rc == TAVRIN_OK) rc = tavrin3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    if (db) {
      EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    }
    return rc & 0xff;
  });
  EXPECT_GT(runs, 1);
  // Loading the statistics with the schema, and the statistics it ends with.
  runs = fault_malloc::runUntilSuccess([&] {
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open(path.c_str(), &db);
    if (rc == TAVRIN_OK) rc = tavrin3_exec(db, "SELECT 1 FROM t", nullptr, nullptr, nullptr);
    if (rc == TAVRIN_OK) {
      Index* ta = findIndex(db, "ta");
      EXPECT_TRUE(ta && ta->hasStat1);
      if (ta) {
        EXPECT_EQ(estimates(ta), (std::vector<LogScale>{16, 10}));  // "3 2"
      }
    }
    if (db) {
      EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    }
    return rc & 0xff;
  });
  EXPECT_GT(runs, 1);
}

}  // namespace
