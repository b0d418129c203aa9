// SELECT compilation and the loops through the public interface, on queries whose rows come from
// VALUES lists and FROM subqueries (materialized tables): compounds, joins with NULLs, grouping,
// aggregates with DISTINCT and FILTER, ordering with collations and NULLS FIRST/LAST, LIMIT and
// OFFSET, and the join-size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "test/support/fault_malloc.h"

namespace {

class Db {
 public:
  Db() { EXPECT_EQ(tavrin3_open(":memory:", &db_), TAVRIN_OK); }
  ~Db() { tavrin3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Rows as "v1|v2|..." (NULL for null), or "error: <message>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    tavrin3_stmt* stmt = nullptr;
    int rc = tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (rc != TAVRIN_OK) {
      out.push_back(std::string("error: ") + tavrin3_errmsg(db_));
      return out;
    }
    while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
      std::string row;
      for (int i = 0; i < tavrin3_column_count(stmt); i++) {
        if (i) row += "|";
        const unsigned char* text = tavrin3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    if (rc != TAVRIN_DONE) out.push_back(std::string("error: ") + tavrin3_errmsg(db_));
    tavrin3_finalize(stmt);
    return out;
  }

  tavrin3_db* handle() { return db_; }

  std::string names(const std::string& sql) {
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return "error";
    std::string out;
    for (int i = 0; i < tavrin3_column_count(stmt); i++) {
      if (i) out += ",";
      out += tavrin3_column_name(stmt, i);
    }
    tavrin3_finalize(stmt);
    return out;
  }

 private:
  tavrin3_db* db_ = nullptr;
};

using Rows = std::vector<std::string>;

struct Case {
  const char* sql;
  Rows want;
};

// Three small tables as subqueries.
#define T1 "(SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y' UNION ALL SELECT NULL, 'z')"
#define T2 "(SELECT 2 AS c, 20 AS d UNION ALL SELECT 3, 30 UNION ALL SELECT 2, 21)"

void runCases(const std::vector<Case>& cases) {
  Db db;
  for (const Case& c : cases) {
    EXPECT_EQ(db.rows(c.sql), c.want) << c.sql;
  }
}

TEST(SelectCompile, CompoundsWithDuplicatesAndNulls) {
  runCases({
      {"SELECT 1 UNION SELECT 2 UNION SELECT 1", {"1", "2"}},
      {"SELECT NULL UNION SELECT NULL UNION SELECT 1", {"NULL", "1"}},
      {"SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT NULL", {"1", "1", "NULL"}},
      {"SELECT 3 EXCEPT SELECT 2", {"3"}},
      {"SELECT NULL EXCEPT SELECT NULL", {}},
      {"SELECT 1 UNION ALL SELECT 1 EXCEPT SELECT 2", {"1"}},
      {"SELECT 1 INTERSECT SELECT 1 INTERSECT SELECT 2", {}},
      {"SELECT NULL INTERSECT SELECT NULL", {"NULL"}},
      {"SELECT 2 UNION ALL SELECT 1 UNION ALL SELECT 3 ORDER BY 1 DESC", {"3", "2", "1"}},
      {"SELECT 2 UNION SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1", {"1"}},
      {"SELECT 2 UNION ALL SELECT 1 UNION ALL SELECT 3 LIMIT 2", {"2", "1"}},
      {"SELECT 2 UNION ALL SELECT 1 UNION ALL SELECT 3 LIMIT 1 OFFSET 1", {"1"}},
      {"VALUES (1, 'a'), (2, 'b'), (NULL, NULL)", {"1|a", "2|b", "NULL|NULL"}},
      {"SELECT 'b' UNION SELECT 'A' UNION SELECT 'a' ORDER BY 1 COLLATE NOCASE, 1", {"A", "a", "b"}},
  });
}

TEST(SelectCompile, JoinsWithNulls) {
  runCases({
      {"SELECT a, c, d FROM " T1 ", " T2 " WHERE a = c ORDER BY d", {"2|2|20", "2|2|21"}},
      {"SELECT a, c FROM " T1 " LEFT JOIN " T2 " ON a = c AND d > 20 ORDER BY a NULLS LAST",
       {"1|NULL", "2|2", "NULL|NULL"}},
      // The anti-join: rows of the left side without a partner.
      {"SELECT b FROM " T1 " LEFT JOIN " T2 " ON a = c WHERE c IS NULL ORDER BY b", {"x", "z"}},
      // A WHERE term on the right table is tested after the outer join, on the null row too.
      {"SELECT b, d FROM " T1 " LEFT JOIN " T2 " ON a = c WHERE d IS NULL OR d > 20 ORDER BY b, d",
       {"x|NULL", "y|21", "z|NULL"}},
      {"SELECT count(*) FROM " T1 " CROSS JOIN " T2, {"9"}},
      {"SELECT 1 FROM (SELECT 1) x, (SELECT 2) y LEFT JOIN (SELECT 3) z ON 0", {"1"}},
      {"SELECT a FROM " T1 " WHERE a IN (SELECT c FROM " T2 ")", {"2"}},
      {"SELECT a FROM " T1 " WHERE a NOT IN (SELECT c FROM " T2 ") ORDER BY a", {"1"}},
      // Correlated subqueries.
      {"SELECT a, (SELECT count(*) FROM " T2 " WHERE c = a) FROM " T1 " ORDER BY a NULLS FIRST",
       {"NULL|0", "1|0", "2|2"}},
      {"SELECT b FROM " T1 " WHERE EXISTS (SELECT 1 FROM " T2 " WHERE c = a + 1) ORDER BY b", {"x", "y"}},
  });
}

TEST(SelectCompile, GroupingAndAggregates) {
  runCases({
      {"SELECT c, count(*), sum(d) FROM " T2 " GROUP BY c ORDER BY c", {"2|2|41", "3|1|30"}},
      {"SELECT c, sum(d) FROM " T2 " GROUP BY c HAVING sum(d) > 35", {"2|41"}},
      {"SELECT count(DISTINCT c), count(c) FILTER (WHERE d > 20), sum(DISTINCT c) FROM " T2, {"2|2|5"}},
      {"SELECT count(*), count(a), max(b) FROM " T1, {"3|2|z"}},
      // HAVING without GROUP BY filters the one aggregate row instead of the input rows.
      {"SELECT count(*) FROM " T1 " HAVING 0", {}},
      {"SELECT count(*) FROM " T1 " HAVING count(*) > 2", {"3"}},
      {"SELECT count(*), sum(a) FROM " T1 " WHERE 0", {"0|NULL"}},
      // min() and max() skip NULLs.
      {"SELECT min(a), max(a) FROM " T1, {"1|2"}},
      {"SELECT min(x) FROM (SELECT NULL AS x UNION ALL SELECT 3)", {"3"}},
      {"SELECT DISTINCT c FROM " T2 " ORDER BY c", {"2", "3"}},
      {"SELECT c FROM " T2 " GROUP BY c LIMIT 1", {"2"}},
      {"SELECT group_concat(DISTINCT c, '-') FROM " T2, {"error: DISTINCT aggregates must have exactly one argument"}},
  });
}

TEST(SelectCompile, OrderingAndLimits) {
  runCases({
      {"SELECT a FROM " T1 " ORDER BY a", {"NULL", "1", "2"}},
      {"SELECT a FROM " T1 " ORDER BY a NULLS LAST", {"1", "2", "NULL"}},
      {"SELECT a FROM " T1 " ORDER BY a DESC", {"2", "1", "NULL"}},
      {"SELECT a FROM " T1 " ORDER BY a DESC NULLS FIRST", {"NULL", "2", "1"}},
      {"SELECT x FROM (SELECT 'b' AS x UNION ALL SELECT 'A' UNION ALL SELECT 'a') ORDER BY x COLLATE NOCASE, x",
       {"A", "a", "b"}},
      {"SELECT d FROM " T2 " ORDER BY d DESC LIMIT 2", {"30", "21"}},
      {"SELECT d FROM " T2 " ORDER BY d LIMIT 1 OFFSET 1", {"21"}},
      {"SELECT d FROM " T2 " ORDER BY d LIMIT 0", {}},
      {"SELECT d FROM " T2 " ORDER BY d LIMIT -1 OFFSET 2", {"30"}},
      // The inner ORDER BY matters only with the inner LIMIT.
      {"SELECT c FROM (SELECT c, d FROM " T2 " ORDER BY d DESC LIMIT 1) ORDER BY c", {"3"}},
      {"SELECT c FROM (SELECT c, d FROM " T2 " ORDER BY d) ORDER BY c, d", {"2", "2", "3"}},
  });
}

TEST(SelectCompile, ResultColumnNames) {
  Db db;
  EXPECT_EQ(db.names("SELECT 1, 1+2 AS x, 'a'"), "1,x,'a'");
  EXPECT_EQ(db.names("SELECT a, a+1, b AS y FROM " T1), "a,a+1,y");
  EXPECT_EQ(db.names("VALUES (1, 2)"), "column1,column2");
  EXPECT_EQ(db.names("SELECT 1 AS p UNION SELECT 2 AS q"), "p");
}

// A prepared query run again with other parameters: subqueries filled once per run are filled
// again, LIMIT registers start over.
TEST(SelectCompile, RerunWithNewParameters) {
  Db db;
  ASSERT_EQ(db.rows("CREATE TABLE t(a INTEGER PRIMARY KEY, b)"), Rows{});
  ASSERT_EQ(db.rows("CREATE INDEX tb ON t(b)"), Rows{});
  ASSERT_EQ(db.rows("INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, 'z')"), Rows{});
  struct RerunCase {
    const char* sql;
    const char* want[3];
  };
  const RerunCase kCases[] = {
      {"SELECT count(*) FROM (SELECT a FROM t WHERE a >= ?1)", {"3", "2", "1"}},
      {"SELECT group_concat(a) FROM (SELECT a FROM t WHERE b IN (SELECT b FROM t WHERE a >= ?1) ORDER BY a LIMIT ?2)",
       {"1,2", "2,3", "3"}},
      {"SELECT group_concat(a) FROM (SELECT a FROM t WHERE a > ?1 ORDER BY b DESC LIMIT 1)", {"3", "3", "NULL"}},
  };
  for (const RerunCase& c : kCases) {
    tavrin3_stmt* stmt = nullptr;
    ASSERT_EQ(tavrin3_prepare_v2(db.handle(), c.sql, -1, &stmt, nullptr), TAVRIN_OK) << c.sql;
    for (int v = 1; v <= 3; v++) {
      tavrin3_bind_int(stmt, 1, v);
      tavrin3_bind_int(stmt, 2, 2);
      ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW) << c.sql;
      const unsigned char* text = tavrin3_column_text(stmt, 0);
      EXPECT_STREQ(text ? reinterpret_cast<const char*>(text) : "NULL", c.want[v - 1]) << c.sql << " with " << v;
      tavrin3_reset(stmt);
    }
    tavrin3_finalize(stmt);
  }
}

std::string joinOf(int n) {
  std::string sql = "SELECT count(*) FROM ";
  for (int i = 0; i < n; i++) sql += (i ? ", (SELECT 1) t" : "(SELECT 1) t") + std::to_string(i);
  return sql;
}

TEST(SelectCompile, JoinSizeLimit) {
  Db db;
  EXPECT_EQ(db.rows(joinOf(64)), Rows{"1"});
  EXPECT_EQ(db.rows(joinOf(65)), Rows{"error: at most 64 tables in a join"});
}

}  // namespace

namespace {

// Out of memory anywhere while a query is compiled or run: the statement fails with the
// out-of-memory code and nothing leaks.
TEST(SelectCompile, OutOfMemoryWhileCompilingAndRunning) {
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(":memory:", &db), TAVRIN_OK);
  ASSERT_EQ(tavrin3_exec(db,
                         "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX tb ON t(b);"
                         "INSERT INTO t VALUES(1, 'x', 1), (2, 'y', NULL), (3, 'x', 3)",
                         nullptr, nullptr, nullptr),
            TAVRIN_OK);
  const char* const kQueries[] = {
      "SELECT b, count(*), sum(c) FROM t WHERE a > 1 GROUP BY b ORDER BY 2 DESC",
      "SELECT DISTINCT b FROM t AS x, (SELECT a FROM t UNION SELECT 5) AS y WHERE x.a = y.a",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
      "SELECT n, (SELECT b FROM t WHERE a = n) FROM r LEFT JOIN t ON t.c = n ORDER BY n LIMIT 2",
  };
  for (const char* sql : kQueries) {
    int runs = fault_malloc::runUntilSuccess([&]() {
      tavrin3_stmt* stmt = nullptr;
      int rc = tavrin3_prepare_v2(db, sql, -1, &stmt, nullptr);
      if (rc == TAVRIN_OK) {
        while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
        }
        if (rc == TAVRIN_DONE) rc = TAVRIN_OK;
        tavrin3_finalize(stmt);
      }
      return rc & 0xff;
    });
    EXPECT_GT(runs, 1) << sql;
  }
  tavrin3_close(db);
}

}  // namespace
