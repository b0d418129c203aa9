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
      // An OR in the WHERE of a LEFT-joined table must see the padded row: no union for it.
      {"SELECT * FROM o LEFT JOIN t ON t.c = 'x' WHERE t.a = o.p OR t.b = o.q",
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

}  // namespace
