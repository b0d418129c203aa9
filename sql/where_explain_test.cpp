// EXPLAIN QUERY PLAN text of each access path and join shape, and the rows the same queries
// return.
#include <gtest/gtest.h>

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

TEST(WhereExplain, AccessPathsAndJoins) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(a INTEGER, b TEXT, c)", "CREATE INDEX ta ON t(a)",
                          "CREATE INDEX tbc ON t(b, c)", "CREATE TABLE u(x INTEGER PRIMARY KEY, y)",
                          "CREATE UNIQUE INDEX uy ON u(y)"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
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
      // The rowid alias x is in every index entry: uy covers all of u.
      {"SELECT * FROM u WHERE y = ?", "SEARCH u USING COVERING INDEX uy (y=?)\n"},
      {"SELECT count(*) FROM t", "SCAN t USING COVERING INDEX ta\n"},
      {"SELECT * FROM t, u WHERE u.x = t.a", "SCAN t\nSEARCH u USING INTEGER PRIMARY KEY (rowid=?)\n"},
      {"SELECT * FROM t LEFT JOIN u ON u.y = t.b", "SCAN t\nSEARCH u USING COVERING INDEX uy (y=?) LEFT-JOIN\n"},
      // A narrower covering index is scanned instead of the table.
      {"SELECT DISTINCT c FROM t", "SCAN t USING COVERING INDEX tbc\nUSE TEMP B-TREE FOR DISTINCT\n"},
      {"SELECT b, count(*) FROM t GROUP BY b", "SCAN t USING COVERING INDEX tbc\n"},
      {"SELECT c, count(*) FROM t GROUP BY c", "SCAN t USING COVERING INDEX tbc\nUSE TEMP B-TREE FOR GROUP BY\n"},
      {"SELECT a, count(*) FROM t GROUP BY a", "SCAN t USING COVERING INDEX ta\n"},
      {"SELECT * FROM t WHERE a = 1 ORDER BY b", "SEARCH t USING INDEX ta (a=?)\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"SELECT * FROM t ORDER BY a DESC", "SCAN t USING INDEX ta\n"},
      {"VALUES (1), (2), (3)", "SCAN 3 CONSTANT ROWS\n"},
      // DISTINCT with the same ORDER BY is one grouping.
      {"SELECT DISTINCT c FROM t ORDER BY c", "SCAN t USING COVERING INDEX tbc\nUSE TEMP B-TREE FOR DISTINCT\n"},
      {"SELECT DISTINCT a FROM t ORDER BY a", "SCAN t USING COVERING INDEX ta\n"},
      {"SELECT c, count(*) FROM t GROUP BY c ORDER BY 2",
       "SCAN t USING COVERING INDEX tbc\nUSE TEMP B-TREE FOR GROUP BY\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"SELECT 1 UNION SELECT 2",
       "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN CONSTANT ROW\n  UNION USING TEMP B-TREE\n    SCAN CONSTANT ROW\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

// A LEFT JOIN that cannot change the output (its table gives nothing to the result and finds at
// most one row, or the output is DISTINCT) has no loop; a use of its table anywhere keeps it.
TEST(WhereExplain, NoopLeftJoinsAreDropped) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b)", "CREATE TABLE t2(x INTEGER PRIMARY KEY, y)",
                          "CREATE TABLE t3(p, q)", "INSERT INTO t1 VALUES(1, 'a'), (2, 'b')",
                          "INSERT INTO t2 VALUES(1, 'y1')", "INSERT INTO t3 VALUES(1, 1), (1, 2)"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
  }
  struct Case {
    const char* sql;
    const char* plan;
    std::vector<std::string> rows;
  };
  const Case kCases[] = {
      {"SELECT t1.b FROM t1 LEFT JOIN t2 ON t2.x = t1.a", "SCAN t1\n", {"a", "b"}},
      {"SELECT DISTINCT t1.b FROM t1 LEFT JOIN t3 ON t3.p = t1.a", "SCAN t1\nUSE TEMP B-TREE FOR DISTINCT\n", {"a", "b"}},
      {"SELECT t1.b FROM t1 LEFT JOIN t3 ON t3.p = t1.a", "SCAN t1\nSCAN t3 LEFT-JOIN\n", {"a", "a", "b"}},
      {"SELECT t1.b, t2.y FROM t1 LEFT JOIN t2 ON t2.x = t1.a",
       "SCAN t1\nSEARCH t2 USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\n", {"a|y1", "b|NULL"}},
      {"SELECT t1.b FROM t1 LEFT JOIN t2 ON t2.x = t1.a WHERE t2.y IS NULL",
       "SCAN t1\nSEARCH t2 USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\n", {"b"}},
      {"SELECT t1.b FROM t1 LEFT JOIN t2 ON t2.x = t1.a ORDER BY t2.y, t1.b",
       "SCAN t1\nSEARCH t2 USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\nUSE TEMP B-TREE FOR ORDER BY\n", {"b", "a"}},
      // A later join reads t2: its loop stays (where the planner puts it).
      {"SELECT t1.b FROM t1 LEFT JOIN t2 ON t2.x = t1.a JOIN t3 ON t3.q = coalesce(t2.x, 1) ORDER BY t1.b", nullptr,
       {"a", "b"}},
  };
  for (const Case& k : kCases) {
    std::string plan = c.plan(k.sql);
    if (k.plan) {
      EXPECT_EQ(plan, k.plan) << k.sql;
    } else {
      EXPECT_NE(plan.find("t2"), std::string::npos) << k.sql << "\n" << plan;
    }
    EXPECT_EQ(c.rows(k.sql), k.rows) << k.sql;
  }
}

}  // namespace
