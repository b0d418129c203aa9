// Bloom filters of equality loops: chosen only for tables with statistics whose lookups outnumber
// their rows; the plan line, the same rows with the filter switched off, and the hit/miss counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "core/connection.h"
#include "sql/schema.h"
#include "sql/where_test_util.h"

namespace {

using where_test::Conn;

// Marks a table as analysed with the given row estimate (a LogScale value), as loading statistics
// does.
void giveStats(Conn& c, const char* name, LogScale rows) {
  Table* t = tavrin3FindTable(c.db(), name, "main");
  ASSERT_NE(t, nullptr) << name;
  t->flags |= TF_HASSTAT1;
  t->rowEstimate = rows;
}

struct Counters {
  int hits = 0;
  int misses = 0;
};

std::vector<std::string> runCounting(Conn& c, const std::string& sql, Counters* n) {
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
  n->hits = tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_FILTER_HIT, 0);
  n->misses = tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_FILTER_MISS, 0);
  tavrin3_finalize(stmt);
  return out;
}

class WhereBloom : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sql :
         {"CREATE TABLE big(k INTEGER, s TEXT)", "CREATE TABLE small(id INTEGER PRIMARY KEY, v)",
          "CREATE TABLE sx(a INTEGER, b TEXT, c)", "CREATE INDEX sxab ON sx(a, b)", "CREATE TABLE none(a INTEGER, b)",
          "CREATE INDEX nonea ON none(a)"}) {
      ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
    }
    std::string ins = "INSERT INTO big VALUES (NULL, NULL)";
    for (int i = 1; i <= 200; i++) ins += ",(" + std::to_string(i) + ",'k" + std::to_string(i % 7) + "')";
    ASSERT_EQ(c.exec(ins), TAVRIN_OK);
    ASSERT_EQ(c.exec("INSERT INTO small VALUES (3,'x'),(50,NULL),(77,'y'),(1000,'z')"), TAVRIN_OK);
    ASSERT_EQ(c.exec("INSERT INTO sx VALUES (3,'k3',1),(4,'k0',2),(5,'zz',3),(NULL,'k1',4),(150,'k3',5)"),
              TAVRIN_OK);
    giveStats(c, "big", 100);   // ~1000 rows
    giveStats(c, "small", 20);  // ~4 rows
    giveStats(c, "sx", 23);
    giveStats(c, "none", 10);
  }
  Conn c;
};

TEST_F(WhereBloom, PlanLineAndSameRowsWithoutTheFilter) {
  struct Case {
    const char* sql;
    const char* plan;
    int misses;  // lookups the filter let through: the keys present
  };
  const Case kCases[] = {
      {"SELECT k, v FROM big CROSS JOIN small ON small.id = big.k AND small.v IS NOT 'q'",
       "SCAN big\nBLOOM FILTER ON small (rowid=?)\nSEARCH small USING INTEGER PRIMARY KEY (rowid=?)\n", 3},
      {"SELECT k, c FROM big CROSS JOIN sx ON sx.a = big.k AND sx.b = big.s AND sx.c > 0",
       "SCAN big\nBLOOM FILTER ON sx (a=?)\nSEARCH sx USING INDEX sxab (a=?)\n", 4},
      // An empty inner table: every key is absent, every lookup stops at the filter.
      {"SELECT k, b FROM big CROSS JOIN none ON none.a = big.k AND none.b IS NOT 'q'",
       "SCAN big\nBLOOM FILTER ON none (a=?)\nSEARCH none USING INDEX nonea (a=?)\n", 0},
  };
  for (const Case& tc : kCases) {
    EXPECT_EQ(c.plan(tc.sql), tc.plan) << tc.sql;
    Counters on, off;
    std::vector<std::string> withFilter = runCounting(c, tc.sql, &on);
    c.db()->optimizationFlags |= 0x80000;
    std::vector<std::string> without = runCounting(c, tc.sql, &off);
    EXPECT_EQ(c.plan(tc.sql).find("BLOOM"), std::string::npos) << tc.sql;
    c.db()->optimizationFlags &= ~0x80000u;
    std::sort(withFilter.begin(), withFilter.end());
    std::sort(without.begin(), without.end());
    EXPECT_EQ(withFilter, without) << tc.sql;
    EXPECT_EQ(off.hits + off.misses, 0) << tc.sql;
    // Each outer row with a non-NULL key is checked once (a NULL rowid key never gets there).
    EXPECT_EQ(on.misses, tc.misses) << tc.sql;
    EXPECT_GE(on.hits + on.misses, 200) << tc.sql;
    EXPECT_LE(on.hits + on.misses, 201) << tc.sql;
  }
}

// The filter of an inner level whose key is known further out is checked there too: an outer
// row whose key is absent from it skips the levels in between.
TEST_F(WhereBloom, FilterOfAnInnerLevelCheckedEarly) {
  ASSERT_TRUE(c.create("CREATE TABLE mid(id INTEGER PRIMARY KEY, v)")) << c.lastError;
  ASSERT_EQ(c.exec("INSERT INTO mid SELECT k, 'm' || k FROM big WHERE k <= 100"), TAVRIN_OK);
  giveStats(c, "mid", 66);  // ~100 rows
  const char* sql =
      "SELECT k, v, c FROM big CROSS JOIN mid ON mid.id = big.k AND mid.v IS NOT 'q' "
      "CROSS JOIN sx ON sx.a = big.k AND sx.c > 0";
  EXPECT_EQ(c.plan(sql),
            "SCAN big\nBLOOM FILTER ON mid (rowid=?)\nBLOOM FILTER ON sx (a=?)\n"
            "SEARCH mid USING INTEGER PRIMARY KEY (rowid=?)\nSEARCH sx USING INDEX sxab (a=?)\n");
  auto steps = [&](std::vector<std::string>* rows) {
    tavrin3_stmt* stmt = nullptr;
    EXPECT_EQ(tavrin3_prepare_v2(c.db(), sql, -1, &stmt, nullptr), TAVRIN_OK);
    while (tavrin3_step(stmt) == TAVRIN_ROW) {
      std::string row;
      for (int i = 0; i < 3; i++) {
        const unsigned char* t = tavrin3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows->push_back(row);
    }
    int n = tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_VM_STEP, 0);
    tavrin3_finalize(stmt);
    return n;
  };
  std::vector<std::string> early, late, none;
  int stepsEarly = steps(&early);
  c.db()->optimizationFlags |= 0x100000;
  int stepsLate = steps(&late);
  c.db()->optimizationFlags |= 0x80000;
  steps(&none);
  c.db()->optimizationFlags &= ~0x180000u;
  EXPECT_EQ(early, (std::vector<std::string>{"3|m3|1", "4|m4|2", "5|m5|3"}));
  EXPECT_EQ(late, early);
  EXPECT_EQ(none, early);
  // 97 keys are in mid but not in sx: their lookups in mid are skipped.
  EXPECT_LT(stepsEarly, stepsLate);
  // A text key checked early against the integer column converts as the seek would.
  const char* text =
      "SELECT k, c FROM big CROSS JOIN mid ON mid.id = big.k AND mid.v IS NOT 'q' "
      "CROSS JOIN sx ON sx.a = CAST(big.k AS TEXT) AND sx.c > 0";
  EXPECT_NE(c.plan(text).find("BLOOM FILTER ON sx"), std::string::npos) << c.plan(text);
  EXPECT_EQ(c.rows(text), (std::vector<std::string>{"3|1", "4|2", "5|3"}));
}

TEST_F(WhereBloom, RowsWithNullKeysAndNoFilterWithoutStatistics) {
  const char* sql = "SELECT k, v FROM big CROSS JOIN small ON small.id = big.k AND small.v IS NOT 'q'";
  EXPECT_EQ(c.rows(sql), (std::vector<std::string>{"3|x", "50|NULL", "77|y"}));
  const char* sql2 = "SELECT k, c FROM big CROSS JOIN sx ON sx.a = big.k AND sx.b = big.s AND sx.c > 0";
  EXPECT_EQ(c.rows(sql2), (std::vector<std::string>{"3|1", "150|5"}));
  // LEFT JOIN: absent keys, the NULL key among them, still give their NULL rows.
  EXPECT_EQ(c.rows("SELECT count(*), count(v) FROM big LEFT JOIN small ON small.id = big.k AND small.v IS NOT 'q'"),
            (std::vector<std::string>{"201|2"}));
  Table* t = tavrin3FindTable(c.db(), "small", "main");
  t->flags &= ~TF_HASSTAT1;
  EXPECT_EQ(c.plan(sql), "SCAN big\nSEARCH small USING INTEGER PRIMARY KEY (rowid=?)\n");
}

}  // namespace
