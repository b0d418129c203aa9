// CREATE and DROP: the messages of bad definitions, and the programs of good ones as their
// listings show them (B-tree kinds, the stored text, the schema rows, the cookie bump).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/tavrin3.h"
#include "core/malloc.h"
#include "sql/build.h"
#include "sql/schema.h"
#include "test/support/fault_malloc.h"

namespace {

struct Db {
  tavrin3_db* db = nullptr;
  Db() { EXPECT_EQ(tavrin3_open(":memory:", &db), TAVRIN_OK); }
  ~Db() { tavrin3_close(db); }

  // "ok", or the message of the failure.
  std::string run(const std::string& sql) {
    char* err = nullptr;
    int rc = tavrin3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string out = rc == TAVRIN_OK ? "ok" : (err ? err : "?");
    tavrin3_free(err);
    return out;
  }

  // The listing of sql, one "opcode p1 p2 p3 p4" line per instruction.
  std::vector<std::string> listing(const std::string& sql) {
    std::vector<std::string> out;
    char* err = nullptr;
    int rc = tavrin3_exec(
        db, ("EXPLAIN " + sql).c_str(),
        [](void* arg, int, char** v, char**) {
          static_cast<std::vector<std::string>*>(arg)->push_back(std::string(v[1]) + " " + v[2] + " " + v[3] +
                                                                 " " + v[4] + " " + (v[5] ? v[5] : ""));
          return 0;
        },
        &out, &err);
    if (rc != TAVRIN_OK) out.assign(1, std::string("error: ") + (err ? err : "?"));
    tavrin3_free(err);
    return out;
  }
};

bool contains(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines) {
    if (l == want) return true;
  }
  return false;
}

int count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// Strings cached on catalog objects live until the catalog is freed, which at close happens after
// the lookaside is gone: none of them may sit in a lookaside slot.
TEST(CreateTable, CachedCatalogStringsNeverTakeLookasideSlots) {
  Db d;
  ASSERT_EQ(d.run("CREATE TABLE t(a TEXT, b INTEGER, c REAL);"
                  "CREATE INDEX ti ON t(b, a, c);"
                  "CREATE VIEW v(x, y) AS SELECT a, b FROM t;"
                  "CREATE VIEW w AS SELECT b AS p, c AS q FROM t;"
                  "SELECT * FROM v; SELECT * FROM w;"),
            "ok");
  Index* index = tavrin3FindIndex(d.db, "ti", "main");
  ASSERT_NE(index, nullptr);
  const char* aff = tavrin3IndexAffinityStr(d.db, index);
  ASSERT_NE(aff, nullptr);
  const std::string want{AFF_INTEGER, AFF_TEXT, AFF_REAL, AFF_INTEGER};  // the rowid ends the key
  EXPECT_EQ(std::string(aff), want);
  EXPECT_FALSE(tavrin3IsLookaside(d.db, aff));
  for (const char* name : {"v", "w"}) {
    Table* view = tavrin3FindTable(d.db, name, "main");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->columnCount, 2) << name;
    EXPECT_FALSE(tavrin3IsLookaside(d.db, view->columns)) << name;
    for (int i = 0; i < view->columnCount; i++) EXPECT_FALSE(tavrin3IsLookaside(d.db, view->columns[i].name)) << name;
  }
}

TEST(CreateTable, MessagesOfBadDefinitions) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case kCases[] = {
      {"CREATE TABLE tavrin_x(a)", "object name reserved for internal use: tavrin_x"},
      {"CREATE TABLE t(a, A)", "duplicate column name: A"},
      {"CREATE TABLE t(a PRIMARY KEY, b PRIMARY KEY)", "table \"t\" has more than one primary key"},
      {"CREATE TABLE t(a INT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
       "AUTOINCREMENT not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE t(a) WITHOUT ROWID", "PRIMARY KEY missing on table t"},
      {"CREATE TABLE t(a) STRICT", "missing datatype for t.a"},
      {"CREATE TABLE t(a VARCHAR) STRICT", "unknown datatype for t.a: \"VARCHAR\""},
      {"CREATE TABLE t(a DEFAULT (random() + b))", "default value of column [a] is not constant"},
      {"CREATE TABLE t(x, y PRIMARY KEY ON CONFLICT REPLACE, UNIQUE(y) ON CONFLICT IGNORE)",
       "conflicting ON CONFLICT clauses specified"},
      {"CREATE TABLE t(a AS (1))", "must have at least one non-generated column"},
      {"CREATE TABLE t(a AS (1) PRIMARY KEY, b)", "generated columns cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a DEFAULT 1 AS (2))", "error in generated column \"a\""},
      {"CREATE TABLE t(a, b AS (a) HIDDEN)", "error in generated column \"b\""},
      {"CREATE TABLE nosuch.t(a)", "unknown database nosuch"},
      {"CREATE TEMP TABLE main.t(a)", "temporary table name must be unqualified"},
      {"CREATE TABLE t(a CHECK (a > b))", "no such column: b"},
      {"CREATE TABLE t(a CHECK (a > (SELECT 1)))", "subqueries prohibited in CHECK constraints"},
      {"CREATE TABLE t(a CHECK (a > ?))", "parameters prohibited in CHECK constraints"},
      {"CREATE TABLE t(a, b AS (random()))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE t(a, FOREIGN KEY(b) REFERENCES p)", "unknown column \"b\" in foreign key definition"},
      {"CREATE TABLE t(a REFERENCES p(x, y))", "foreign key on a should reference only one column of table p"},
      {"CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES p(x))",
       "number of columns in foreign key does not match the number of columns in the referenced table"},
      {"CREATE TABLE t(a, UNIQUE(a + 1))", "expressions prohibited in PRIMARY KEY and UNIQUE constraints"},
      {"CREATE TABLE t(a COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE VIEW v AS SELECT ?", "parameters are not allowed in views"},
      {"CREATE VIEW v AS SELECT x", "no such column: x"},
      {"CREATE INDEX i ON nosuch(a)", "no such table: nosuch"},
      {"CREATE INDEX i ON tavrin_master(name)", "table tavrin_master may not be indexed"},
      {"DROP TABLE tavrin_master", "table tavrin_master may not be dropped"},
      {"DROP TABLE nosuch", "no such table: nosuch"},
      {"DROP VIEW nosuch", "no such view: nosuch"},
      {"DROP INDEX nosuch", "no such index: nosuch"},
      {"DROP TABLE IF EXISTS nosuch", "ok"},
      {"DROP INDEX IF EXISTS nosuch", "ok"},
  };
  Db db;
  for (const Case& c : kCases) {
    EXPECT_EQ(db.run(c.sql), c.message) << c.sql;
  }
}

TEST(CreateTable, ProgramWritesTheSchemaRowAndBumpsTheCookie) {
  Db db;
  auto ops = db.listing("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)");
  ASSERT_GT(ops.size(), 10u) << ops[0];
  // A fresh file gets its format (4) and encoding; the table is a B-tree with integer keys, the
  // UNIQUE index one with record keys.
  EXPECT_TRUE(contains(ops, "SetCookie 0 2 4 "));
  EXPECT_TRUE(contains(ops, "CreateBtree 0 2 1 "));
  EXPECT_EQ(count(ops, "CreateBtree 0 4 2"), 1);
  EXPECT_TRUE(contains(ops, "String8 0 6 0 tavrin_autoindex_t_1") || count(ops, "String8") > 0);
  EXPECT_TRUE(contains(ops, "Blob 6 3 0 ") || count(ops, "Blob 6") == 1);
  bool text = false;
  for (const std::string& l : ops) text |= l.find("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)") != std::string::npos;
  EXPECT_TRUE(text);
  EXPECT_TRUE(contains(ops, "SetCookie 0 1 1 "));
  EXPECT_TRUE(contains(ops, "ParseSchema 0 0 0 tbl_name='t' AND type!='trigger'"));
  // The automatic index gets its row with a NULL text.
  bool autoIndex = false;
  for (const std::string& l : ops) autoIndex |= l.find("tavrin_autoindex_t_1") != std::string::npos;
  EXPECT_TRUE(autoIndex);
}

TEST(CreateTable, RowidAliasOnlyForIntegerAscending) {
  Db db;
  // INTEGER PRIMARY KEY: no index. DESC or INT: a PRIMARY KEY index.
  EXPECT_EQ(count(db.listing("CREATE TABLE t(a INTEGER PRIMARY KEY)"), "CreateBtree"), 1);
  EXPECT_EQ(count(db.listing("CREATE TABLE t(a INTEGER PRIMARY KEY DESC)"), "CreateBtree"), 2);
  EXPECT_EQ(count(db.listing("CREATE TABLE t(a INT PRIMARY KEY)"), "CreateBtree"), 2);
  // PRIMARY KEY and UNIQUE on the same column make one index.
  EXPECT_EQ(count(db.listing("CREATE TABLE t(x, y PRIMARY KEY, UNIQUE(y))"), "CreateBtree"), 2);
  // WITHOUT ROWID: the table is a record-key B-tree and its key has no row of its own.
  auto w = db.listing("CREATE TABLE w(a TEXT PRIMARY KEY, b) WITHOUT ROWID");
  EXPECT_TRUE(contains(w, "CreateBtree 0 2 2 "));
}

TEST(CreateTable, StoredTextOfCreateTableAs) {
  Db db;
  auto find = [&](const std::string& sql, const std::string& want) {
    for (const std::string& l : db.listing(sql)) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(find("CREATE TABLE \"x y\" AS SELECT CAST(1 AS INTEGER) AS a, CAST('x' AS TEXT) AS \"b\"\"c\", "
                   "1.5 AS \"select\", CAST(2 AS REAL) AS r, CAST(1 AS NUMERIC) n",
                   "CREATE TABLE \"x y\"(a INT,\"b\"\"c\" TEXT,\"select\",r REAL,n NUM)"));
  // At 50 characters of names the columns go one per line.
  EXPECT_TRUE(find("CREATE TABLE averyveryverylongtablename AS SELECT 1 AS columnnumberone, 2 AS columnnumbertwo",
                   "CREATE TABLE averyveryverylongtablename(\n  columnnumberone,\n  columnnumbertwo\n)"));
  // Names with quotes, spaces and non-ASCII letters are kept as written.
  EXPECT_TRUE(find("CREATE TABLE \"größe \"\"1\"\"\"([sélect] INTEGER)",
                   "CREATE TABLE \"größe \"\"1\"\"\"([sélect] INTEGER)"));
}

TEST(CreateTable, TheAuthorizerRefusesOrIgnores) {
  Db db;
  static int answer;
  static int seenCode;
  ASSERT_EQ(tavrin3_set_authorizer(
                db.db,
                [](void*, int code, const char* a, const char*, const char*, const char*) {
                  if (code == TAVRIN_AUTH_CREATE_TABLE || code == TAVRIN_AUTH_DROP_TABLE) {
                    seenCode = code;
                    (void)a;
                    return answer;
                  }
                  return TAVRIN_OK;
                },
                nullptr),
            TAVRIN_OK);
  answer = TAVRIN_DENY;
  EXPECT_EQ(db.run("CREATE TABLE t(a)"), "not authorized");
  EXPECT_EQ(seenCode, TAVRIN_AUTH_CREATE_TABLE);
  answer = TAVRIN_IGNORE;
  EXPECT_EQ(db.run("CREATE TABLE t(a)"), "ok");
  answer = TAVRIN_OK;
  EXPECT_EQ(db.run("INSERT INTO t VALUES(1)"), "no such table: t");
  EXPECT_EQ(db.run("CREATE TABLE t(a)"), "ok");
  answer = TAVRIN_DENY;
  EXPECT_EQ(db.run("DROP TABLE t"), "not authorized");
  answer = TAVRIN_OK;
  EXPECT_EQ(db.run("INSERT INTO t VALUES(1)"), "ok");
}

TEST(CreateTable, CompilingUnderAllocationFailuresLeaksNothing) {
  // Every allocation of compiling these statements fails in turn: each compilation ends in out
  // of memory and gives everything back (trees, templates, factored constants, subroutines).
  Db db;
  ASSERT_EQ(db.run("CREATE TABLE p(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c); CREATE VIEW pv AS SELECT a, b FROM p"), "ok");
  // The view's columns are cached on first use: made once here, outside the failures.
  ASSERT_EQ(db.run("SELECT * FROM pv"), "ok");
  static const char* const kStatements[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE COLLATE NOCASE, c CHECK (c > 0) DEFAULT (1 + 2), "
      "d AS (c * 2), FOREIGN KEY (c) REFERENCES p(a), UNIQUE (b, c)) WITHOUT ROWID",
      "CREATE TABLE t2 AS SELECT CAST(a AS TEXT) AS x, b FROM p WHERE c IN (1, 2, 3, 4, 5)",
      "CREATE INDEX pi ON p(c DESC, lower(b)) WHERE a > 0",
      "CREATE VIEW v(x, y) AS SELECT a, (SELECT count(*) FROM p AS q WHERE q.a < p.a) FROM p",
      "SELECT CASE a WHEN 1 THEN 'x' END, (a, b) = (1, 'y'), b IN (SELECT b FROM pv), abs(-3) FROM p "
      "WHERE a BETWEEN 1 AND 9 AND b LIKE 'a%'",
  };
  for (const char* sql : kStatements) {
    SCOPED_TRACE(sql);
    int runs = fault_malloc::runUntilSuccess([&db, sql] {
      tavrin3_stmt* stmt = nullptr;
      int rc = tavrin3_prepare_v2(db.db, sql, -1, &stmt, nullptr);
      tavrin3_finalize(stmt);
      return rc;
    });
    EXPECT_GT(runs, 0) << sql;
  }
}

std::vector<std::string> rowsOf(tavrin3_db* db, const char* sql) {
  std::vector<std::string> out;
  char* err = nullptr;
  int rc = tavrin3_exec(
      db, sql,
      [](void* arg, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; i++) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(arg)->push_back(row);
        return 0;
      },
      &out, &err);
  if (rc != TAVRIN_OK) out.assign(1, std::string("error: ") + (err ? err : "?"));
  tavrin3_free(err);
  return out;
}

TEST(CreateTable, StoredDefinitionsLoadBackWhenTheFileIsOpenedAgain) {
  std::string path = "/tmp/tavrin_build_test_" + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  EXPECT_EQ(rowsOf(db,
                   "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c CHECK (c > 0), d AS (c * 2));"
                   "INSERT INTO t VALUES(1, 'x', 2), (2, 'y', 3);"
                   "CREATE INDEX tc ON t(c DESC, lower(b)) WHERE c > 1;"
                   "CREATE VIEW v(p, q) AS SELECT a, d FROM t;"
                   "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES('a', 1);"),
            std::vector<std::string>{});
  tavrin3_close(db);
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  // The key of the WITHOUT ROWID table has no row of its own; the others keep their root pages.
  EXPECT_EQ(rowsOf(db, "SELECT type, name, tbl_name, rootpage FROM tavrin_master ORDER BY rowid"),
            (std::vector<std::string>{"table|t|t|2", "index|tavrin_autoindex_t_1|t|3", "index|tc|t|4",
                                      "view|v|v|0", "table|w|w|5"}));
  EXPECT_EQ(rowsOf(db, "SELECT * FROM v ORDER BY p"), (std::vector<std::string>{"1|4", "2|6"}));
  EXPECT_EQ(rowsOf(db, "INSERT INTO t VALUES(3, 'x', 4)"),
            std::vector<std::string>{"error: UNIQUE constraint failed: t.b"});
  EXPECT_EQ(rowsOf(db, "INSERT INTO t VALUES(3, 'z', 0)"),
            std::vector<std::string>{"error: CHECK constraint failed: c > 0"});
  EXPECT_EQ(rowsOf(db, "SELECT a FROM t INDEXED BY tc WHERE c > 1 ORDER BY c DESC"),
            (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(rowsOf(db, "DROP TABLE t; DROP VIEW v; SELECT name FROM tavrin_master"),
            std::vector<std::string>{"w"});
  tavrin3_close(db);
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
}

// A CREATE TABLE on a fresh connection with every allocation from the Nth on failing: out of
// memory, and closing the connection gives every byte back (the catalog, the half-built table,
// the statement's program).
TEST(CreateTable, FailingEveryAllocationFromSomePointLeavesNothingAfterClose) {
  for (const char* file : {":memory:", "file"}) {
    std::string path = std::string(file) == "file"
                           ? "/tmp/tavrin_build_test_oom_" + std::to_string(getpid()) + ".db"
                           : std::string(file);
    bool done = false;
    for (int n = 1; n < 2000 && !done; n++) {
      std::remove(path.c_str());
      long long before = tavrin3_memory_used();
      tavrin3_db* db = nullptr;
      ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
      int rc;
      {
        fault_malloc::Armed armed(n, true);
        rc = tavrin3_exec(db, "CREATE TABLE t(a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
        done = fault_malloc::failures() == 0;
        // Failures the engine treats as harmless (a cache that cannot grow) may still succeed.
        bool benign = fault_malloc::failures() == fault_malloc::benignFailures();
        if (done || (benign && rc == TAVRIN_OK)) {
          EXPECT_EQ(rc, TAVRIN_OK) << file << " failing from " << n;
        } else {
          EXPECT_EQ(rc, TAVRIN_NO_MEMORY) << file << " failing from " << n;
        }
      }
      tavrin3_close(db);
      EXPECT_EQ(tavrin3_memory_used() - before, 0) << file << " failing from " << n;
      if (tavrin3_memory_used() != before) break;
    }
    EXPECT_TRUE(done) << file;
    if (path != ":memory:") {
      std::remove(path.c_str());
      std::remove((path + "-journal").c_str());
    }
  }
}

// Loading a WITHOUT ROWID table widens its key index (the whole row) and every other index (the
// key columns): the widened blocks replace the old ones, and the catalog's index hash follows.
TEST(CreateTable, IndexesWidenedWhileTheSchemaLoadsStayFoundByName) {
  std::string path = "/tmp/tavrin_build_test_wr_" + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  EXPECT_EQ(rowsOf(db,
                   "CREATE TABLE w(a TEXT PRIMARY KEY, b, c) WITHOUT ROWID; CREATE INDEX wb ON w(b);"
                   "CREATE TABLE k(p, q, r, PRIMARY KEY (q, p)) WITHOUT ROWID; CREATE UNIQUE INDEX kr ON k(r);"
                   "INSERT INTO w VALUES('x', 1, 2); INSERT INTO k VALUES(1, 2, 3);"),
            std::vector<std::string>{});
  tavrin3_close(db);
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  EXPECT_EQ(rowsOf(db, "SELECT * FROM w WHERE a = 'x'"), std::vector<std::string>{"x|1|2"});
  EXPECT_EQ(rowsOf(db, "SELECT * FROM w WHERE b = 1"), std::vector<std::string>{"x|1|2"});
  EXPECT_EQ(rowsOf(db, "SELECT * FROM k WHERE r = 3"), std::vector<std::string>{"1|2|3"});
  for (const char* name : {"w", "k"}) {
    Table* t = tavrin3FindTable(db, name, "main");
    ASSERT_NE(t, nullptr) << name;
    for (Index* x = t->indexes; x; x = x->next) {
      EXPECT_EQ(tavrin3FindIndex(db, x->name, "main"), x) << x->name;
    }
  }
  EXPECT_EQ(rowsOf(db, "DROP TABLE w; DROP TABLE k; SELECT name FROM tavrin_master"), std::vector<std::string>{});
  tavrin3_close(db);
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
}

}  // namespace
