// RIGHT and FULL joins against their definitions in terms of LEFT JOIN: generated joins over
// small tables with NULLs and duplicate keys, run with indexes, must return the rows of the same
// join spelt with LEFT JOINs (operands swapped; a FULL JOIN as the LEFT JOIN plus the unmatched
// rows of its right side) run without indexes. Also the EXPLAIN QUERY PLAN lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "sql/where_test_util.h"

namespace {

using where_test::Conn;

struct TableShape {
  const char* name;
  const char* columns[3];
  const char* marker;  // never NULL in a real row: NULL exactly on a padded row
};

// t4 is WITHOUT ROWID: its rows are told apart by their primary key.
constexpr TableShape kTables[] = {
    {"t1", {"a", "b", "c"}, "t1.rowid"},
    {"t2", {"a", "b", "c"}, "t2.a"},
    {"t3", {"a", "b", "c"}, "t3.c"},
    {"t4", {"k", "v", "w"}, "t4.k"},
};

std::string value(std::mt19937& rng) {
  switch (rng() % 7) {
    case 0: return "NULL";
    case 1: return "'" + std::string(1, static_cast<char>('a' + rng() % 3)) + (rng() % 2 ? "b" : "B") + "'";
    default: return std::to_string(static_cast<int>(rng() % 6));
  }
}

std::string column(std::mt19937& rng, const TableShape& t) {
  return std::string(t.name) + "." + t.columns[rng() % 3];
}

// A term over the given tables: a comparison of a column with a value, a NULL test, or a
// comparison of columns of two of them.
std::string term(std::mt19937& rng, const std::vector<const TableShape*>& tables) {
  const TableShape& t = *tables[rng() % tables.size()];
  std::string x = column(rng, t);
  switch (rng() % 7) {
    case 0: return x + " = " + value(rng);
    case 1: return x + " > " + value(rng);
    case 2: return x + (rng() % 2 ? " IS NULL" : " IS NOT NULL");
    case 3: return x + " IN (" + value(rng) + ", " + value(rng) + ")";
    case 4: return "(" + x + " = " + value(rng) + " OR " + x + " IS NULL)";
    default: return x + " = " + column(rng, *tables[rng() % tables.size()]);
  }
}

// An ON clause joining `right` to `left` (a column of each compared), sometimes with one more
// term over them.
std::string onClause(std::mt19937& rng, const std::vector<const TableShape*>& left, const TableShape& right) {
  std::string on = column(rng, right) + " = " + column(rng, *left[rng() % left.size()]);
  std::vector<const TableShape*> all = left;
  all.push_back(&right);
  if (rng() % 2) on += " AND " + term(rng, all);
  return on;
}

std::string whereClause(std::mt19937& rng, const std::vector<const TableShape*>& tables) {
  std::string where;
  int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; i++) where += (i ? " AND " : " WHERE ") + term(rng, tables);
  return where;
}

std::string selectList(const std::vector<const TableShape*>& tables) {
  std::string list = "SELECT ";
  for (size_t i = 0; i < tables.size(); i++) {
    for (int j = 0; j < 3; j++) {
      list += (i || j ? ", " : "") + std::string(tables[i]->name) + "." + tables[i]->columns[j];
    }
  }
  return list;
}

void makeTables(Conn& indexed, Conn& plain, std::mt19937& rng) {
  for (Conn* c : {&indexed, &plain}) {
    ASSERT_TRUE(c->create("CREATE TABLE t1(a, b, c)")) << c->lastError;
    ASSERT_TRUE(c->create("CREATE TABLE t2(a INTEGER PRIMARY KEY, b TEXT COLLATE NOCASE, c)")) << c->lastError;
    ASSERT_TRUE(c->create("CREATE TABLE t3(a, b, c NOT NULL)")) << c->lastError;
    ASSERT_TRUE(c->create("CREATE TABLE t4(k, v, w, PRIMARY KEY(k)) WITHOUT ROWID")) << c->lastError;
  }
  for (const char* sql : {"CREATE INDEX i1a ON t1(a)", "CREATE INDEX i1bc ON t1(b, c)", "CREATE INDEX i2b ON t2(b)",
                          "CREATE INDEX i2c ON t2(c)", "CREATE INDEX i3ab ON t3(a, b)", "CREATE INDEX i3c ON t3(c)",
                          "CREATE INDEX i4v ON t4(v)"}) {
    ASSERT_TRUE(indexed.create(sql)) << sql << indexed.lastError;
  }
  std::vector<std::string> inserts;
  for (int i = 0; i < 14; i++) {
    inserts.push_back("INSERT INTO t1 VALUES(" + value(rng) + ", " + value(rng) + ", " + value(rng) + ")");
    inserts.push_back("INSERT INTO t2 VALUES(" + std::to_string(i) + ", " + value(rng) + ", " + value(rng) + ")");
    inserts.push_back("INSERT INTO t3 VALUES(" + value(rng) + ", " + value(rng) + ", " + std::to_string(rng() % 6) +
                      ")");
    inserts.push_back("INSERT INTO t4 VALUES(" + std::to_string(i % 7) + (i >= 7 ? ".5" : "") + ", " + value(rng) +
                      ", " + value(rng) + ")");
  }
  for (const std::string& sql : inserts) {
    if (std::getenv("TAVRIN_RJ_TRACE")) fprintf(stderr, "%s\n", sql.c_str());
    ASSERT_EQ(indexed.exec(sql), TAVRIN_OK) << sql;
    ASSERT_EQ(plain.exec(sql), TAVRIN_OK) << sql;
  }
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(WhereRightJoin, MatchesTheSameJoinSpeltWithLeftJoins) {
  Conn indexed, plain;
  const char* seedText = std::getenv("TAVRIN_DIFF_SEED");
  std::mt19937 rng(seedText ? static_cast<unsigned>(std::atoi(seedText)) : 20261231u);
  makeTables(indexed, plain, rng);
  if (HasFatalFailure()) return;
  int nonEmpty = 0;
  for (int q = 0; q < 660; q++) {
    // Three distinct tables X, Y, Z.
    std::vector<int> order = {0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng);
    const TableShape& x = kTables[order[0]];
    const TableShape& y = kTables[order[1]];
    const TableShape& z = kTables[order[2]];
    std::string sql, reference;
    // The USING shapes join two of t1..t3, which share their column names.
    const TableShape& ux = kTables[order[0] == 3 ? order[3] : order[0]];
    const TableShape& uy = kTables[order[1] == 3 ? order[3] : order[1]];
    switch (q % 11) {
      case 0: {  // X RIGHT JOIN Y = Y LEFT JOIN X
        std::string on = onClause(rng, {&x}, y), where = whereClause(rng, {&x, &y});
        std::string cols = selectList({&x, &y});
        sql = cols + " FROM " + x.name + " RIGHT JOIN " + y.name + " ON " + on + where;
        reference = cols + " FROM " + y.name + " LEFT JOIN " + x.name + " ON " + on + where;
        break;
      }
      case 1: {  // X FULL JOIN Y = X LEFT JOIN Y, plus the rows of Y that no row of X matched
        std::string on = onClause(rng, {&x}, y), where = whereClause(rng, {&x, &y});
        std::string cols = selectList({&x, &y});
        std::string w = where.empty() ? "" : " AND (" + where.substr(7) + ")";
        sql = cols + " FROM " + x.name + " FULL JOIN " + y.name + " ON " + on + where;
        reference = cols + " FROM " + x.name + " LEFT JOIN " + y.name + " ON " + on + where + " UNION ALL " + cols +
                    " FROM " + y.name + " LEFT JOIN " + x.name + " ON " + on + " WHERE " + x.marker + " IS NULL" + w;
        break;
      }
      case 2: {  // (X RIGHT JOIN Y) LEFT JOIN Z
        std::string on1 = onClause(rng, {&x}, y), on2 = onClause(rng, {&x, &y}, z);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        sql = cols + " FROM " + x.name + " RIGHT JOIN " + y.name + " ON " + on1 + " LEFT JOIN " + z.name + " ON " +
              on2 + where;
        reference = cols + " FROM " + y.name + " LEFT JOIN " + x.name + " ON " + on1 + " LEFT JOIN " + z.name +
                    " ON " + on2 + where;
        break;
      }
      case 3: {  // (X JOIN Z) RIGHT JOIN Y
        std::string on2 = onClause(rng, {&x}, z), on1 = onClause(rng, {&x, &z}, y);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        sql = cols + " FROM " + x.name + " JOIN " + z.name + " ON " + on2 + " RIGHT JOIN " + y.name + " ON " + on1 +
              where;
        reference = cols + " FROM " + y.name + " LEFT JOIN (" + x.name + " JOIN " + z.name + " ON " + on2 +
                    ") ON " + on1 + where;
        break;
      }
      case 4: {  // (X RIGHT JOIN Y) RIGHT JOIN Z
        std::string on1 = onClause(rng, {&x}, y), on2 = onClause(rng, {&x, &y}, z);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        sql = cols + " FROM " + x.name + " RIGHT JOIN " + y.name + " ON " + on1 + " RIGHT JOIN " + z.name + " ON " +
              on2 + where;
        reference = cols + " FROM " + z.name + " LEFT JOIN (" + y.name + " LEFT JOIN " + x.name + " ON " + on1 +
                    ") ON " + on2 + where;
        break;
      }
      case 6: {  // (X LEFT JOIN Z) RIGHT JOIN Y
        std::string on2 = onClause(rng, {&x}, z), on1 = onClause(rng, {&x, &z}, y);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        sql = cols + " FROM " + x.name + " LEFT JOIN " + z.name + " ON " + on2 + " RIGHT JOIN " + y.name + " ON " +
              on1 + where;
        reference = cols + " FROM " + y.name + " LEFT JOIN (" + x.name + " LEFT JOIN " + z.name + " ON " + on2 +
                    ") ON " + on1 + where;
        break;
      }
      case 7: {  // (X FULL JOIN Y) LEFT JOIN Z
        std::string on1 = onClause(rng, {&x}, y), on2 = onClause(rng, {&x, &y}, z);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        std::string w = where.empty() ? "" : " AND (" + where.substr(7) + ")";
        sql = cols + " FROM " + x.name + " FULL JOIN " + y.name + " ON " + on1 + " LEFT JOIN " + z.name + " ON " +
              on2 + where;
        reference = cols + " FROM " + x.name + " LEFT JOIN " + y.name + " ON " + on1 + " LEFT JOIN " + z.name +
                    " ON " + on2 + where + " UNION ALL " + cols + " FROM " + y.name + " LEFT JOIN " + x.name +
                    " ON " + on1 + " LEFT JOIN " + z.name + " ON " + on2 + " WHERE " + x.marker + " IS NULL" + w;
        break;
      }
      case 8: {  // (X JOIN Z) FULL JOIN Y
        std::string on2 = onClause(rng, {&x}, z), on1 = onClause(rng, {&x, &z}, y);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        std::string w = where.empty() ? "" : " AND (" + where.substr(7) + ")";
        std::string inner = std::string(x.name) + " JOIN " + z.name + " ON " + on2;
        // Inside the parentheses only columns can be named: not t1's rowid.
        const char* marker = &x == &kTables[0] ? z.marker : x.marker;
        sql = cols + " FROM " + inner + " FULL JOIN " + y.name + " ON " + on1 + where;
        reference = cols + " FROM " + inner + " LEFT JOIN " + y.name + " ON " + on1 + where + " UNION ALL " + cols +
                    " FROM " + y.name + " LEFT JOIN (" + inner + ") ON " + on1 + " WHERE " + marker + " IS NULL" + w;
        break;
      }
      case 9: {  // X RIGHT JOIN Y USING (a): the merged a is Y's
        std::string where = whereClause(rng, {&ux, &uy});
        std::string cols = std::string("SELECT a, ") + ux.name + ".b, " + uy.name + ".b, " + ux.name + ".a";
        sql = cols + " FROM " + ux.name + " RIGHT JOIN " + uy.name + " USING (a)" + where;
        reference = cols + " FROM " + uy.name + " LEFT JOIN " + ux.name + " USING (a)" + where;
        break;
      }
      case 10: {  // X FULL JOIN Y USING (a): the merged a is the first non-NULL of both
        std::string where = whereClause(rng, {&ux, &uy});
        std::string w = where.empty() ? "" : " AND (" + where.substr(7) + ")";
        std::string tail = std::string(", ") + ux.name + ".b, " + uy.name + ".b";
        sql = std::string("SELECT a") + tail + " FROM " + ux.name + " FULL JOIN " + uy.name + " USING (a)" + where;
        reference = std::string("SELECT ") + ux.name + ".a" + tail + " FROM " + ux.name + " LEFT JOIN " + uy.name +
                    " ON " + uy.name + ".a = " + ux.name + ".a" + where + " UNION ALL SELECT " + uy.name + ".a" +
                    tail + " FROM " + uy.name + " LEFT JOIN " + ux.name + " ON " + uy.name + ".a = " + ux.name +
                    ".a WHERE " + ux.marker + " IS NULL" + w;
        break;
      }
      default: {  // (X RIGHT JOIN Y) JOIN Z
        std::string on1 = onClause(rng, {&x}, y), on2 = onClause(rng, {&x, &y}, z);
        std::string where = whereClause(rng, {&x, &y, &z}), cols = selectList({&x, &y, &z});
        sql = cols + " FROM " + x.name + " RIGHT JOIN " + y.name + " ON " + on1 + " JOIN " + z.name + " ON " + on2 +
              where;
        reference = cols + " FROM " + y.name + " LEFT JOIN " + x.name + " ON " + on1 + " JOIN " + z.name + " ON " +
                    on2 + where;
        break;
      }
    }
    // Now and then an aggregate over the join instead of its rows (not over the UNION ALL).
    if (reference.find(" UNION ALL ") == std::string::npos && q % 11 < 9 && rng() % 3 == 0) {
      std::string list = rng() % 2 ? "SELECT count(*), count(" + column(rng, x) + "), count(DISTINCT " +
                                         column(rng, y) + "), total(" + std::string(y.name) + "." + y.columns[0] + ")"
                                   : "SELECT " + std::string(y.name) + "." + y.columns[0] + ", count(*), count(" +
                                         column(rng, x) + ")";
      std::string group = list.find("total(") == std::string::npos
                              ? std::string(" GROUP BY ") + y.name + "." + y.columns[0]
                              : "";
      sql = list + sql.substr(sql.find(" FROM ")) + group;
      reference = list + reference.substr(reference.find(" FROM ")) + group;
    }
    // TAVRIN_RJ_TRACE=1 prints every statement first: a crash then shows which one it was.
    if (std::getenv("TAVRIN_RJ_TRACE")) fprintf(stderr, "%s\n%s\n", sql.c_str(), reference.c_str());
    std::vector<std::string> want = sorted(plain.rows(reference));
    std::vector<std::string> got = sorted(indexed.rows(sql));
    std::vector<std::string> gotPlain = sorted(plain.rows(sql));
    if (!want.empty()) nonEmpty++;
    // Both spellings must compile and run (rows of the form "error: ..." would compare equal).
    bool failed = false;
    for (const std::string& row : want) failed |= row.rfind("error: ", 0) == 0;
    for (const std::string& row : got) failed |= row.rfind("error: ", 0) == 0;
    if (failed) {
      ADD_FAILURE() << sql << "\nreference: " << reference << "\n" << (got.empty() ? "" : got.back()) << "\n"
                    << (want.empty() ? "" : want.back());
      return;
    }
    if (got != want || gotPlain != want) {
      ADD_FAILURE() << sql << "\nreference: " << reference << "\n" << indexed.plan(sql);
      ASSERT_EQ(got, want);
      ASSERT_EQ(gotPlain, want);
    }
  }
  // The generated joins are not all empty.
  EXPECT_GT(nonEmpty, 250);
}

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(WhereRightJoin, PlanShowsTheUnmatchedRowPass) {
  Conn c;
  for (const char* sql : {"CREATE TABLE t(a INTEGER, b TEXT)", "CREATE INDEX ta ON t(a)",
                          "CREATE TABLE u(x INTEGER PRIMARY KEY, y)", "CREATE TABLE w(k, v, PRIMARY KEY(k)) WITHOUT ROWID"}) {
    ASSERT_TRUE(c.create(sql)) << sql << c.lastError;
  }
  const PlanCase kCases[] = {
      // The right operand is searched by the ON term in the join, scanned alone afterwards.
      {"SELECT * FROM t RIGHT JOIN u ON u.x = t.a",
       "SCAN t\nSEARCH u USING INTEGER PRIMARY KEY (rowid=?)\nRIGHT-JOIN u\n  SCAN u\n"},
      {"SELECT * FROM u RIGHT JOIN t ON t.a = u.y", "SCAN u\nSEARCH t USING INDEX ta (a=?)\nRIGHT-JOIN t\n  SCAN t\n"},
      // A covering index of the join is not covering any more: the pass reads the table.
      {"SELECT t.a FROM u RIGHT JOIN t ON t.a = u.y",
       "SCAN u\nSEARCH t USING INDEX ta (a=?)\nRIGHT-JOIN t\n  SCAN t USING COVERING INDEX ta\n"},
      // A WHERE term on the right operand alone restricts the pass; in the join only ON terms
      // drive it.
      {"SELECT * FROM u FULL JOIN t ON t.a = u.y WHERE t.a > 5",
       "SCAN u\nSEARCH t USING INDEX ta (a=?) LEFT-JOIN\nRIGHT-JOIN t\n  SEARCH t USING INDEX ta (a>?)\n"},
      {"SELECT * FROM t RIGHT JOIN u ON u.x = t.a WHERE u.x = 3",
       "SCAN t\nSEARCH u USING INTEGER PRIMARY KEY (rowid=?)\nRIGHT-JOIN u\n  SEARCH u USING INTEGER PRIMARY KEY "
       "(rowid=?)\n"},
      // Nothing from the WHERE clause for a RIGHT JOIN that another one follows.
      {"SELECT * FROM t RIGHT JOIN u ON u.x = t.a RIGHT JOIN w ON w.k = u.y WHERE u.x = 3",
       "SCAN t\nSEARCH u USING INTEGER PRIMARY KEY (rowid=?)\nSEARCH w USING PRIMARY KEY (k=?)\nRIGHT-JOIN u\n  SCAN "
       "u\nRIGHT-JOIN w\n  SCAN w\n"},
      // The loops deliver no order: the ORDER BY is sorted.
      {"SELECT * FROM u RIGHT JOIN t ON t.a = u.x ORDER BY t.a",
       "SCAN u\nSEARCH t USING INDEX ta (a=?)\nUSE TEMP B-TREE FOR ORDER BY\nRIGHT-JOIN t\n  SCAN t\n"},
      // Items to the left of a RIGHT JOIN keep their FROM order and their place before it.
      {"SELECT * FROM u JOIN t ON t.a = u.x RIGHT JOIN w ON w.k = t.b",
       "SCAN u\nSEARCH t USING INDEX ta (a=?)\nSEARCH w USING PRIMARY KEY (k=?)\nRIGHT-JOIN w\n  SCAN w\n"},
  };
  for (const PlanCase& pc : kCases) {
    EXPECT_EQ(c.plan(pc.sql), pc.plan) << pc.sql;
  }
}

}  // namespace
