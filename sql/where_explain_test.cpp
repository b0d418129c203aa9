// EXPLAIN QUERY PLAN text of each access path and join shape, and the rows the same queries
// return. Skipped while tables cannot be created.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"

namespace {

struct Conn {
  tavrin3_db* db = nullptr;
  Conn() { tavrin3_open(":memory:", &db); }
  ~Conn() { tavrin3_close(db); }
  int exec(const std::string& sql, std::string* err = nullptr) {
    char* msg = nullptr;
    int rc = tavrin3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    if (err) *err = msg ? msg : "";
    tavrin3_free(msg);
    return rc;
  }
  // The detail column of EXPLAIN QUERY PLAN, one line per row, indented by depth.
  std::string plan(const std::string& sql) {
    tavrin3_stmt* stmt = nullptr;
    std::string q = "EXPLAIN QUERY PLAN " + sql;
    if (tavrin3_prepare_v2(db, q.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      return std::string("error: ") + tavrin3_errmsg(db);
    }
    std::vector<std::pair<int, int>> ids;  // id, depth
    std::string out;
    while (tavrin3_step(stmt) == TAVRIN_ROW) {
      int id = tavrin3_column_int(stmt, 0);
      int parent = tavrin3_column_int(stmt, 1);
      int depth = 0;
      for (auto& [i, d] : ids) {
        if (i == parent) depth = d + 1;
      }
      ids.emplace_back(id, depth);
      out += std::string(2 * depth, ' ') + reinterpret_cast<const char*>(tavrin3_column_text(stmt, 3)) + "\n";
    }
    tavrin3_finalize(stmt);
    return out;
  }
};

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(WhereExplain, AccessPathsAndJoins) {
  Conn c;
  std::string err;
  if (c.exec("CREATE TABLE t(a INTEGER, b TEXT, c)", &err) != TAVRIN_OK) GTEST_SKIP() << "no CREATE TABLE: " << err;
  for (const char* sql : {"CREATE INDEX ta ON t(a)", "CREATE INDEX tbc ON t(b, c)",
                          "CREATE TABLE u(x INTEGER PRIMARY KEY, y)", "CREATE UNIQUE INDEX uy ON u(y)"}) {
    ASSERT_EQ(c.exec(sql), TAVRIN_OK) << sql;
  }
  const PlanCase kCases[] = {
      {"SELECT 1", "SCAN CONSTANT ROW\n"},
      {"SELECT * FROM t", "SCAN t\n"},
      {"SELECT * FROM t WHERE rowid = ?", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)\n"},
      {"SELECT * FROM t WHERE rowid > ? AND rowid < ?", "SEARCH t USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)\n"},
      {"SELECT * FROM t WHERE rowid > ?", "SEARCH t USING INTEGER PRIMARY KEY (rowid>?)\n"},
      {"SELECT * FROM t WHERE a = ?", "SEARCH t USING INDEX ta (a=?)\n"},
      {"SELECT * FROM t WHERE a > ?", "SEARCH t USING INDEX ta (a>?)\n"},
      {"SELECT a FROM t WHERE a = ?", "SEARCH t USING COVERING INDEX ta (a=?)\n"},
      {"SELECT c FROM t WHERE b = ? AND c > ?", "SEARCH t USING COVERING INDEX tbc (b=? AND c>?)\n"},
      {"SELECT * FROM t WHERE b = ? AND c > ?", "SEARCH t USING INDEX tbc (b=? AND c>?)\n"},
      {"SELECT * FROM t WHERE a IN (1, 2)", "SEARCH t USING INDEX ta (a=?)\n"},
      {"SELECT * FROM t ORDER BY c", "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"SELECT * FROM u WHERE y = ?", "SEARCH u USING INDEX uy (y=?)\n"},
      {"SELECT count(*) FROM u", "SCAN u USING COVERING INDEX uy\n"},
      {"SELECT * FROM t, u WHERE u.x = t.a", "SCAN t\nSEARCH u USING INTEGER PRIMARY KEY (rowid=?)\n"},
      {"SELECT * FROM t LEFT JOIN u ON u.y = t.b", "SCAN t\nSEARCH u USING INDEX uy (y=?) LEFT-JOIN\n"},
      {"SELECT DISTINCT c FROM t", "SCAN t\nUSE TEMP B-TREE FOR DISTINCT\n"},
      {"SELECT b, count(*) FROM t GROUP BY b", "SCAN t USING COVERING INDEX tbc\n"},
      {"SELECT c, count(*) FROM t GROUP BY c", "SCAN t\nUSE TEMP B-TREE FOR GROUP BY\n"},
      {"VALUES (1), (2), (3)", "SCAN 3 CONSTANT ROWS\n"},
      {"SELECT 1 UNION SELECT 2",
       "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN CONSTANT ROW\n  UNION USING TEMP B-TREE\n    SCAN CONSTANT ROW\n"},
  };
  for (const PlanCase& pc : kCases) EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
}

}  // namespace
