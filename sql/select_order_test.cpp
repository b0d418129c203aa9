// EXPLAIN QUERY PLAN of ordered compounds (a merge of two sorted sides) and of sorts that only
// finish an order the loops begin.
#include <gtest/gtest.h>

#include <string>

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
      // NULLS LAST is not the index's order: the whole ORDER BY is sorted.
      {"SELECT * FROM t ORDER BY a NULLS LAST, b", "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

}  // namespace
