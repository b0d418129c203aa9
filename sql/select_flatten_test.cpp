// FROM-clause rewrites: the plan each rewrite gives (a merged subquery shows its own tables, a
// co-routine or a filled table its own entry), the refusals, the program shapes behind them,
// and the rows of each query against the rows with every rewrite switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "sql/select_int.h"
#include "sql/where_test_util.h"

namespace {

using where_test::Conn;

constexpr u32 kAllRewrites = kOptQueryFlattener | kOptPushDown | kOptSimplifyJoin | kOptPropagateConst |
                             kOptFlattenUnionAll | kOptCoroutines;

void makeTables(Conn& c) {
  for (const char* sql : {"CREATE TABLE t1(a INTEGER, b TEXT)", "CREATE TABLE t2(x INTEGER, y TEXT)",
                          "CREATE INDEX t2x ON t2(x)", "CREATE TABLE tn(n TEXT COLLATE NOCASE, d)",
                          "INSERT INTO t1 VALUES(1, 'p'), (2, 'q'), (3, 'r'), (4, NULL)",
                          "INSERT INTO t2 VALUES(1, 'one'), (3, 'three'), (3, 'drei'), (NULL, 'none')",
                          "INSERT INTO tn VALUES('a', 5), ('A', 5.0), ('b', '5'), (NULL, NULL)",
                          "CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a > 1",
                          "CREATE VIEW v2 AS SELECT a * 2 AS d, b FROM v1 WHERE b IS NOT NULL",
                          "CREATE VIEW vg AS SELECT x, count(*) AS c FROM t2 GROUP BY x"}) {
    ASSERT_EQ(c.exec(sql), TAVRIN_OK) << sql;
  }
}

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(SelectFlatten, PlansOfEachRewriteAndRefusal) {
  Conn c;
  makeTables(c);
  const PlanCase kCases[] = {
      // Merged: the subquery's table is scanned directly, its WHERE drives the index.
      {"SELECT * FROM (SELECT a, b FROM t1 WHERE a > 1) WHERE b <> 'r'", "SCAN t1\n"},
      {"SELECT y FROM (SELECT x, y FROM t2) WHERE x = 3", "SEARCH t2 USING INDEX t2x (x=?)\n"},
      {"SELECT d FROM v2", "SCAN t1\n"},
      {"SELECT t1.a, s.k FROM t1 LEFT JOIN (SELECT x, 1 AS k FROM t2) s ON s.x = t1.a",
       "SCAN t1\nSEARCH t2 USING COVERING INDEX t2x (x=?) LEFT-JOIN\n"},
      {"SELECT a * 2 FROM (SELECT a FROM t1 ORDER BY a DESC LIMIT 2)", "SCAN t1\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"SELECT v FROM (SELECT a AS v FROM t1 UNION ALL SELECT x FROM t2) WHERE v > 2",
       "COMPOUND QUERY\n  LEFT-MOST SUBQUERY\n    SCAN t1\n  UNION ALL\n    SEARCH t2 USING COVERING INDEX t2x (x>?)\n"},
      // Refused: aggregate, DISTINCT, LIMIT under a filter. The first item is a co-routine.
      {"SELECT * FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x) WHERE c > 1",
       "CO-ROUTINE (subquery-1)\n  SCAN t2 USING COVERING INDEX t2x\nSCAN (subquery-1)\n"},
      {"SELECT count(*) FROM (SELECT DISTINCT y FROM t2)",
       "CO-ROUTINE (subquery-1)\n  SCAN t2\n  USE TEMP B-TREE FOR DISTINCT\nSCAN (subquery-1)\n"},
      {"SELECT a FROM (SELECT a FROM t1 ORDER BY a DESC LIMIT 2) WHERE a < 4",
       "CO-ROUTINE (subquery-1)\n  SCAN t1\n  USE TEMP B-TREE FOR ORDER BY\nSCAN (subquery-1)\n"},
      // Not first: materialized before the loop that reads it.
      {"SELECT t1.a, g.c FROM t1, (SELECT x, count(*) AS c FROM t2 GROUP BY x) g WHERE g.x = t1.a",
       "MATERIALIZE (subquery-1)\n  SCAN t2 USING COVERING INDEX t2x\nSCAN g\nSEARCH t1 USING AUTOMATIC COVERING INDEX (a=?)\n"},
      // The join decides the order only when the co-routine stays first.
      {"SELECT * FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x) g LEFT JOIN t1 ON t1.a = g.c",
       "CO-ROUTINE (subquery-1)\n  SCAN t2 USING COVERING INDEX t2x\nSCAN g\nSEARCH t1 USING AUTOMATIC COVERING INDEX (a=?) LEFT-JOIN\n"},
      // Inside a correlated subquery the outer rows make an automatic index worth building: it
      // is filled by running the co-routine once.
      {"SELECT t1.a, (SELECT g.c FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x) g WHERE g.x = t1.a) FROM t1",
       "SCAN t1\nCORRELATED SCALAR SUBQUERY 2\n  CO-ROUTINE (subquery-1)\n    SCAN t2 USING COVERING INDEX t2x\n"
       "  SEARCH g USING AUTOMATIC COVERING INDEX (x=?)\n"},
      // Named twice: one fill.
      {"WITH c AS (SELECT x, count(*) AS n FROM t2 GROUP BY x) SELECT a.x, b.x FROM c a, c b WHERE a.n < b.n",
       "MATERIALIZE c\n  SCAN t2 USING COVERING INDEX t2x\nSCAN a\nSCAN b\n"},
      {"SELECT a.x, b.c FROM vg a, vg b WHERE a.c < b.c", "MATERIALIZE vg\n  SCAN t2 USING COVERING INDEX t2x\nSCAN a\nSCAN b\n"},
      {"WITH c AS MATERIALIZED (SELECT a FROM t1 WHERE a > 2) SELECT * FROM c",
       "MATERIALIZE c\n  SCAN t1\nSCAN c\n"},
      {"WITH c AS NOT MATERIALIZED (SELECT x FROM t2) SELECT count(*) FROM c a, c b",
       "SCAN t2 USING COVERING INDEX t2x\nSCAN t2 USING COVERING INDEX t2x\n"},
      // LEFT JOIN made inner: the planner may then put t2 first, and its ON term, now a join
      // term, takes the constant.
      {"SELECT * FROM t1 LEFT JOIN t2 ON t2.x = t1.a WHERE t2.x = 3",
       "SEARCH t2 USING INDEX t2x (x=?)\nSEARCH t1 USING AUTOMATIC COVERING INDEX (a=?)\n"},
      {"SELECT * FROM t1 LEFT JOIN t2 ON t2.x = t1.a WHERE t2.x IS NULL",
       "SCAN t1\nSEARCH t2 USING INDEX t2x (x=?) LEFT-JOIN\n"},
      // A propagated constant drives the index.
      {"SELECT * FROM t1, t2 WHERE t1.a = 3 AND t2.x = t1.a", "SCAN t1\nSEARCH t2 USING INDEX t2x (x=?)\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

// The opcodes of a statement's program, one name per instruction.
std::vector<std::string> opcodes(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  for (const std::string& row : c.rows("EXPLAIN " + sql)) {
    size_t a = row.find('|');
    size_t b = row.find('|', a + 1);
    out.push_back(row.substr(a + 1, b - a - 1));
  }
  return out;
}

int count(const std::vector<std::string>& ops, const char* name) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), name));
}

TEST(SelectFlatten, ProgramShapes) {
  Conn c;
  makeTables(c);
  // A co-routine: its rows never pass through a table; the reads are copies of its registers.
  auto co = opcodes(c, "SELECT x, c FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x)");
  EXPECT_EQ(count(co, "InitCoroutine"), 2);  // set up, then restarted at the loop head
  EXPECT_GE(count(co, "Yield"), 2);
  EXPECT_EQ(count(co, "EndCoroutine"), 1);
  EXPECT_EQ(count(co, "OpenEphemeral"), 0);
  // A filled table: a subroutine, called once, with its Return.
  auto mat = opcodes(c, "SELECT * FROM t1, (SELECT x, count(*) AS c FROM t2 GROUP BY x) g WHERE g.c = t1.a");
  EXPECT_EQ(count(mat, "Gosub") - count(co, "Gosub"), 1);
  EXPECT_GE(count(mat, "Return"), 1);
  // Named twice: one fill, a second cursor on the same table.
  auto twice = opcodes(c, "WITH c AS (SELECT x, count(*) AS n FROM t2 GROUP BY x) SELECT * FROM c a, c b");
  EXPECT_EQ(count(twice, "OpenDup"), 1);
  EXPECT_EQ(count(twice, "OpenEphemeral"), 1);
  // Merged: no subquery program at all.
  auto flat = opcodes(c, "SELECT * FROM (SELECT a, b FROM t1 WHERE a > 1)");
  EXPECT_EQ(count(flat, "InitCoroutine") + count(flat, "OpenEphemeral") + count(flat, "Gosub"), 0);
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(SelectFlatten, RowsAreThoseOfTheQueryAsWritten) {
  Conn c;
  makeTables(c);
  const char* kQueries[] = {
      "SELECT * FROM (SELECT a, b FROM t1 WHERE a > 1) WHERE b <> 'r'",
      "SELECT t1.a, s.k, s.w FROM t1 LEFT JOIN (SELECT x, 1 AS k, coalesce(y, 'z') AS w FROM t2 WHERE y <> 'one') s "
      "ON s.x = t1.a",
      "SELECT s.k, count(*) FROM t1 LEFT JOIN (SELECT x, 1 AS k FROM t2) s ON s.x = t1.a GROUP BY s.k",
      "SELECT t1.a FROM t1 LEFT JOIN (SELECT x, y || '!' AS e FROM t2) s ON s.x = t1.a WHERE s.e IS NULL",
      "SELECT a FROM (SELECT a FROM t1 ORDER BY a DESC LIMIT 2) WHERE a < 4",
      "SELECT a * 2 FROM (SELECT a FROM t1 ORDER BY a DESC LIMIT 2)",
      "SELECT count(*) FROM (SELECT DISTINCT x FROM t2)",
      "SELECT t1.b, g.c FROM t1, (SELECT x, count(*) AS c FROM t2 GROUP BY x) g WHERE g.x = t1.a",
      "SELECT v FROM (SELECT a AS v FROM t1 UNION ALL SELECT x FROM t2) WHERE v > 2",
      "SELECT t1.b, u.v FROM t1, (SELECT x AS v FROM t2 UNION ALL SELECT 2) u WHERE u.v = t1.a",
      "SELECT d, b FROM v2",
      "SELECT t2.x, v2.d FROM t2 LEFT JOIN v2 ON v2.d = t2.x * 2",
      "SELECT * FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x) WHERE c > 1 AND x > 0",
      "SELECT t1.a, g.c FROM t1 LEFT JOIN vg g ON g.x = t1.a AND g.c > 1",
      "SELECT t1.a FROM t1 LEFT JOIN vg g ON g.x = t1.a WHERE g.c IS NULL",
      "SELECT n FROM (SELECT DISTINCT n FROM tn) WHERE n = 'A' COLLATE BINARY",
      "SELECT typeof(d) FROM tn WHERE d = 5 AND typeof(d) = 'real'",
      "SELECT n FROM tn WHERE n = 'a' AND substr(n, 1, 1) = 'A'",
      "SELECT t1.a FROM t1 LEFT JOIN t2 ON t2.x = t1.a AND t2.x = 3 WHERE t2.x IS NULL",
      "SELECT t1.a, t2.y FROM t1 LEFT JOIN t2 ON t2.x = t1.a WHERE t2.y <> 'drei' OR t2.y IS NULL",
      "SELECT t1.a, t2.y FROM t1 LEFT JOIN t2 ON t2.x = t1.a WHERE t2.x + 1 > 3",
      "SELECT t1.a, (SELECT g.c FROM (SELECT x, count(*) AS c FROM t2 GROUP BY x) g WHERE g.x = t1.a) FROM t1",
      "SELECT t1.a, (SELECT sum(c) FROM (SELECT x, count(*) AS c FROM t2 WHERE t2.x <= t1.a GROUP BY x)) FROM t1",
      "WITH c AS (SELECT x, count(*) AS n FROM t2 GROUP BY x) SELECT a.x, b.n FROM c a LEFT JOIN c b ON b.x = a.x + 2",
      "WITH c AS (SELECT a FROM t1) SELECT a FROM c WHERE a IN (SELECT a + 1 FROM c)",
      "SELECT t1.a, (WITH c AS (SELECT x FROM t2 WHERE x <= t1.a) SELECT count(*) FROM c AS m, c AS n) FROM t1",
      "SELECT typeof(v), v FROM (SELECT a AS v FROM t1 UNION ALL SELECT y FROM t2) WHERE v = 3",
  };
  for (const char* sql : kQueries) {
    c.db()->optimizationFlags |= kAllRewrites;
    std::vector<std::string> reference = sorted(c.rows(sql));
    c.db()->optimizationFlags &= ~kAllRewrites;
    EXPECT_EQ(sorted(c.rows(sql)), reference) << sql;
    // Each rewrite on its own, too.
    for (u32 off : {kOptQueryFlattener, kOptPushDown, kOptSimplifyJoin, kOptPropagateConst, kOptCoroutines}) {
      c.db()->optimizationFlags |= kAllRewrites & ~off;
      EXPECT_EQ(sorted(c.rows(sql)), reference) << sql << " with only 0x" << std::hex << off;
      c.db()->optimizationFlags &= ~kAllRewrites;
    }
  }
}

// Every query shape over every subquery shape (and over each subquery wrapped in another):
// the rows never depend on which rewrites ran.
TEST(SelectFlatten, EveryShapeAgreesWithTheRewritesOff) {
  Conn c;
  makeTables(c);
  const std::string kSubqueries[] = {
      "SELECT a AS c1, b AS c2 FROM t1 WHERE a > 1",
      "SELECT x AS c1, y AS c2 FROM t2",
      "SELECT x AS c1, count(*) AS c2 FROM t2 GROUP BY x",
      "SELECT DISTINCT x AS c1, y AS c2 FROM t2",
      "SELECT a AS c1, b AS c2 FROM t1 ORDER BY a DESC LIMIT 2",
      "SELECT a AS c1, 7 AS c2 FROM t1",
      "SELECT a AS c1, b AS c2 FROM t1 UNION ALL SELECT x, y FROM t2",
      "SELECT x + 1 AS c1, coalesce(y, 'n') AS c2 FROM t2 WHERE x <> 1",
      "SELECT t1.a AS c1, t2.y AS c2 FROM t1 LEFT JOIN t2 ON t2.x = t1.a",
      "SELECT a AS c1, b AS c2 FROM t1 ORDER BY b",
      "SELECT x AS c1, y AS c2 FROM t2 WHERE y IN (SELECT b FROM t1) OR x IS NULL",
      "SELECT a AS c1, b AS c2 FROM t1 LIMIT 2 OFFSET 1",
      "SELECT column1 AS c1, column2 AS c2 FROM (VALUES (1, 'p'), (3, NULL))",
  };
  const std::string kQueries[] = {
      "SELECT s.c1, s.c2 FROM (S) s WHERE s.c1 > 1",
      "SELECT t1.a, s.c2 FROM t1 LEFT JOIN (S) s ON s.c1 = t1.a",
      "SELECT t1.a, s.c2 FROM t1 JOIN (S) s ON s.c1 = t1.a WHERE s.c2 IS NOT NULL",
      "SELECT count(*), sum(s.c1), count(s.c2) FROM (S) s",
      "SELECT s.c1, count(*) FROM (S) s GROUP BY s.c1",
      "SELECT t1.a, s.c1 FROM t1 LEFT JOIN (S) s ON s.c1 = t1.a WHERE s.c2 IS NULL",
      "SELECT s.c1 FROM (S) s, t2 WHERE t2.x = s.c1 AND t2.x = 3",
      "SELECT s.c1, s.c2, t1.b FROM (S) s LEFT JOIN t1 ON t1.a = s.c1",
      "SELECT DISTINCT s.c2 FROM (S) s",
      "SELECT t1.a FROM t1 WHERE t1.a IN (SELECT s.c1 FROM (S) s)",
      "SELECT t1.a, (SELECT count(*) FROM (S) s WHERE s.c1 = t1.a) FROM t1",
      "SELECT s.c1 FROM (S) s ORDER BY 1 LIMIT 3",
      "SELECT t1.a, s.c2 FROM t1 LEFT JOIN (S) s ON s.c1 = t1.a AND s.c2 <> 'q' WHERE t1.a < 4",
      "WITH w AS (S) SELECT p.c1, q.c2 FROM w p, w q WHERE p.c1 = q.c1",
      "SELECT s.c1, t1.b FROM (S) s CROSS JOIN t1 WHERE t1.a = s.c1",
      "SELECT s.c1, t2.y, t1.b FROM (S) s LEFT JOIN t2 ON t2.x = s.c1 LEFT JOIN t1 ON t1.a = t2.x",
      "SELECT s.c1 FROM (S) s WHERE s.c1 = 3 AND s.c2 IS NOT NULL",
      "SELECT * FROM (S) s UNION ALL SELECT * FROM (S) s2 WHERE s2.c1 > 2",
      "SELECT max(s.c1), min(s.c2) FROM (S) s",
      "SELECT * FROM t1 WHERE a IN (SELECT c1 FROM (S))",
      "SELECT EXISTS (SELECT 1 FROM (S) WHERE c1 > 2), (SELECT max(c1) FROM (S))",
      "SELECT 0, 'z' UNION SELECT * FROM (S)",
      "SELECT * FROM (S) UNION SELECT 0, 'z' ORDER BY 1, 2",
      "SELECT * FROM (S) EXCEPT SELECT 1, 'p'",
      "SELECT * FROM (S) INTERSECT SELECT * FROM (S)",
      "SELECT DISTINCT c1 FROM (S) ORDER BY c1 DESC LIMIT 2 OFFSET 1",
  };
  int n = 0;
  for (const std::string& sub : kSubqueries) {
    for (const std::string& wrapped : {sub, "SELECT c1, c2 FROM (" + sub + ") WHERE c1 IS NOT NULL"}) {
      for (const std::string& q : kQueries) {
        std::string sql = q;
        for (size_t at = sql.find("(S)"); at != std::string::npos; at = sql.find("(S)")) {
          sql.replace(at, 3, "(" + wrapped + ")");
        }
        c.db()->optimizationFlags |= kAllRewrites;
        std::vector<std::string> reference = sorted(c.rows(sql));
        c.db()->optimizationFlags &= ~kAllRewrites;
        EXPECT_EQ(sorted(c.rows(sql)), reference) << sql;
        bool failed = !reference.empty() && reference[0].rfind("error", 0) == 0;
        EXPECT_FALSE(failed) << sql << ": " << reference[0];
        n++;
      }
    }
  }
  EXPECT_EQ(n, 13 * 2 * 26);
}

// Random nestings of the shapes above (a fixed seed): subqueries of subqueries, on either side
// of LEFT JOINs, grouped, DISTINCT, limited, compound, correlated. Rows never depend on the
// rewrites.
class ShapeGen {
 public:
  explicit ShapeGen(u32 seed) : state_(seed) {}
  std::string query() {
    switch (next(4)) {
      case 0: return "SELECT * FROM (" + sub(3) + ") z";
      case 1: return "SELECT z.c1, z.c2, t1.b FROM (" + sub(3) + ") z LEFT JOIN t1 ON t1.a = z.c1 WHERE " + cond("z");
      case 2: return "SELECT count(*), max(z.c1), count(DISTINCT z.c2) FROM (" + sub(3) + ") z WHERE " + cond("z");
      default: return "WITH w AS (" + sub(2) + ") SELECT a.c1, b.c2 FROM w a LEFT JOIN w b ON b.c1 = a.c1 WHERE " + cond("a");
    }
  }

 private:
  u32 state_;
  int next(int n) {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int>((state_ >> 16) % static_cast<u32>(n));
  }
  std::string src(int depth) {
    if (depth <= 0 || next(3) == 0) {
      return next(2) ? "(SELECT a AS c1, b AS c2 FROM t1)" : "(SELECT x AS c1, y AS c2 FROM t2)";
    }
    return "(" + sub(depth - 1) + ")";
  }
  std::string cond(const std::string& q) {
    static const char* kConds[] = {".c1 > 1", ".c1 = 3", ".c2 IS NULL", ".c2 IS NOT NULL", ".c1 + 1 < 5",
                                   ".c2 <> 'q'", ".c1 IN (1, 3)"};
    int k = next(8);
    return k == 7 ? std::string("1") : q + kConds[k];
  }
  std::string sub(int depth) {
    std::string a = src(depth), b = src(depth);
    switch (next(10)) {
      case 0: return "SELECT p.c1 AS c1, p.c2 AS c2 FROM " + a + " p WHERE " + cond("p");
      case 1:
        return "SELECT p.c1 AS c1, q.c2 AS c2 FROM " + a + " p LEFT JOIN " + b + " q ON q.c1 = p.c1 AND " + cond("q") +
               " WHERE " + cond("p");
      case 2: return "SELECT p.c1 AS c1, count(*) AS c2 FROM " + a + " p GROUP BY p.c1";
      case 3: return "SELECT DISTINCT p.c1 AS c1, p.c2 AS c2 FROM " + a + " p";
      case 4: return "SELECT p.c1 AS c1, p.c2 AS c2 FROM " + a + " p ORDER BY p.c1 DESC, p.c2 LIMIT " + std::to_string(next(4));
      case 5:
        return "SELECT p.c1 AS c1, 'k' AS c2 FROM " + a + " p UNION ALL SELECT q.c1, q.c2 FROM " + b + " q WHERE " + cond("q");
      case 6: return "SELECT p.c1 AS c1, q.c2 AS c2 FROM " + a + " p, " + b + " q WHERE p.c1 = q.c1 AND " + cond("q");
      case 7:
        return "SELECT p.c1 + 0 AS c1, coalesce(p.c2, 'z') AS c2 FROM " + a + " p LEFT JOIN t1 ON t1.a = p.c1 WHERE t1.b IS NOT NULL OR " +
               cond("p");
      case 8: return "SELECT p.c1 AS c1, q.c2 AS c2 FROM " + a + " p CROSS JOIN " + b + " q WHERE q.c1 = p.c1 - 2";
      default: return "SELECT p.c1 AS c1, (SELECT count(*) FROM " + b + " q WHERE q.c1 = p.c1) AS c2 FROM " + a + " p";
    }
  }
};

TEST(SelectFlatten, RandomNestingsAgreeWithTheRewritesOff) {
  Conn c;
  makeTables(c);
  ASSERT_EQ(c.exec("INSERT INTO t1 VALUES(3, 's')"), TAVRIN_OK);
  ASSERT_EQ(c.exec("INSERT INTO t2 VALUES(5, NULL)"), TAVRIN_OK);
  ShapeGen gen(2027);
  for (int i = 0; i < 400; i++) {
    std::string sql = gen.query();
    c.db()->optimizationFlags |= kAllRewrites;
    std::vector<std::string> reference = sorted(c.rows(sql));
    c.db()->optimizationFlags &= ~kAllRewrites;
    ASSERT_FALSE(!reference.empty() && reference[0].rfind("error", 0) == 0) << sql << ": " << reference[0];
    EXPECT_EQ(sorted(c.rows(sql)), reference) << sql;
  }
}

}  // namespace
