// An application's road through the public interface: create a table in a file, insert and
// query rows through prepared statements and tavrin3_exec, transactions and savepoints that keep
// or undo rows, the catalog read back from the file by a new connection, and the silent
// re-preparation when another connection changes the schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/tavrin3.h"

namespace {

using api_test::Db;
using api_test::TempDir;

std::vector<std::string> rows(tavrin3_db* db, const char* sql) {
  std::vector<std::string> out;
  char** table = nullptr;
  int nRow = 0, nCol = 0;
  char* err = nullptr;
  int rc = tavrin3_get_table(db, sql, &table, &nRow, &nCol, &err);
  if (rc != TAVRIN_OK) {
    out.push_back(std::string("error: ") + (err ? err : "?"));
    tavrin3_free(err);
    return out;
  }
  for (int r = 1; r <= nRow; r++) {
    std::string line;
    for (int c = 0; c < nCol; c++) {
      const char* v = table[r * nCol + c];
      line += std::string(c ? "|" : "") + (v ? v : "NULL");
    }
    out.push_back(line);
  }
  tavrin3_free_table(table);
  return out;
}

TEST(EndToEnd, CreateInsertQueryThroughPreparedStatements) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Db db(path);
    ASSERT_EQ(db.exec("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)"), TAVRIN_OK)
        << db.lastError();
    tavrin3_stmt* insert = nullptr;
    ASSERT_EQ(tavrin3_prepare_v2(db, "INSERT INTO item(name, price) VALUES(:name, :price)", -1, &insert, nullptr),
              TAVRIN_OK)
        << tavrin3_errmsg(db);
    EXPECT_EQ(tavrin3_stmt_readonly(insert), 0);
    const int name = tavrin3_bind_parameter_index(insert, ":name");
    const int price = tavrin3_bind_parameter_index(insert, ":price");
    ASSERT_EQ(name, 1);
    ASSERT_EQ(price, 2);
    const char* names[] = {"apple", "pear", "plum"};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(tavrin3_bind_text(insert, name, names[i], -1, TAVRIN_STATIC), TAVRIN_OK);
      EXPECT_EQ(tavrin3_bind_double(insert, price, 1.5 * (i + 1)), TAVRIN_OK);
      EXPECT_EQ(tavrin3_step(insert), TAVRIN_DONE) << tavrin3_errmsg(db);
      EXPECT_EQ(tavrin3_last_insert_rowid(db), i + 1);
      EXPECT_EQ(tavrin3_changes(db), 1);
      EXPECT_EQ(tavrin3_reset(insert), TAVRIN_OK);
    }
    EXPECT_EQ(tavrin3_total_changes(db), 3);
    // A constraint failure: step gives the specific code with prepare_v2, the row is not there.
    EXPECT_EQ(tavrin3_bind_null(insert, name), TAVRIN_OK);
    EXPECT_EQ(tavrin3_step(insert), TAVRIN_CONSTRAINT_FAILED);
    EXPECT_EQ(tavrin3_reset(insert), TAVRIN_CONSTRAINT_FAILED);
    EXPECT_EQ(tavrin3_finalize(insert), TAVRIN_OK);

    tavrin3_stmt* query = nullptr;
    ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT id, name, price FROM item WHERE price > ?1 ORDER BY id", -1, &query,
                                 nullptr),
              TAVRIN_OK);
    EXPECT_EQ(tavrin3_stmt_readonly(query), 1);
    EXPECT_STREQ(tavrin3_column_name(query, 1), "name");
    ASSERT_EQ(tavrin3_bind_double(query, 1, 2.0), TAVRIN_OK);
    ASSERT_EQ(tavrin3_step(query), TAVRIN_ROW);
    EXPECT_EQ(tavrin3_column_int64(query, 0), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(query, 1)), "pear");
    EXPECT_EQ(tavrin3_column_double(query, 2), 3.0);
    EXPECT_EQ(tavrin3_column_type(query, 2), TAVRIN_FLOAT);
    ASSERT_EQ(tavrin3_step(query), TAVRIN_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(query, 1)), "plum");
    EXPECT_EQ(tavrin3_step(query), TAVRIN_DONE);
    EXPECT_EQ(tavrin3_finalize(query), TAVRIN_OK);
  }
  // A new connection reads the catalog from the file.
  Db again(path);
  EXPECT_EQ(rows(again, "SELECT name FROM item ORDER BY name"), (std::vector<std::string>{"apple", "pear", "plum"}));
  EXPECT_EQ(rows(again, "SELECT type, name, tbl_name, rootpage FROM tavrin_schema"),
            (std::vector<std::string>{"table|item|item|2"}));
  EXPECT_EQ(rows(again, "SELECT * FROM nosuch"), (std::vector<std::string>{"error: no such table: nosuch"}));
}

TEST(EndToEnd, TransactionsAndSavepointsKeepOrUndoRows) {
  TempDir dir;
  Db db(dir.file("tx.db"));
  ASSERT_EQ(db.exec("CREATE TABLE t(x)"), TAVRIN_OK) << db.lastError();
  struct Step {
    const char* sql;
    std::vector<std::string> want;  // SELECT x FROM t ORDER BY x afterwards
  };
  const Step steps[] = {
      {"BEGIN; INSERT INTO t VALUES(1); ROLLBACK", {}},
      {"BEGIN; INSERT INTO t VALUES(1); COMMIT", {"1"}},
      {"SAVEPOINT a; INSERT INTO t VALUES(2); SAVEPOINT b; INSERT INTO t VALUES(3); ROLLBACK TO b", {"1", "2"}},
      {"RELEASE a", {"1", "2"}},
      {"BEGIN; DELETE FROM t; SAVEPOINT c; INSERT INTO t VALUES(9); RELEASE c; ROLLBACK", {"1", "2"}},
      {"BEGIN IMMEDIATE; UPDATE t SET x = x * 10; END", {"10", "20"}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(db.exec(s.sql), TAVRIN_OK) << s.sql << ": " << db.lastError();
    EXPECT_EQ(rows(db, "SELECT x FROM t ORDER BY x"), s.want) << s.sql;
  }
  EXPECT_EQ(tavrin3_get_autocommit(db), 1);
}

TEST(EndToEnd, StatementsArePreparedAgainWhenAnotherConnectionChangesTheSchema) {
  TempDir dir;
  std::string path = dir.file("two.db");
  Db a(path);
  Db b(path);
  ASSERT_EQ(a.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"), TAVRIN_OK) << a.lastError();
  tavrin3_stmt* current = nullptr;
  tavrin3_stmt* legacy = nullptr;
  // b learns about t from the file.
  ASSERT_EQ(tavrin3_prepare_v2(b, "SELECT x FROM t", -1, &current, nullptr), TAVRIN_OK) << tavrin3_errmsg(b);
  ASSERT_EQ(tavrin3_prepare(b, "SELECT x FROM t", -1, &legacy, nullptr), TAVRIN_OK);
  ASSERT_EQ(a.exec("CREATE TABLE u(y)"), TAVRIN_OK) << a.lastError();
  ASSERT_EQ(tavrin3_step(current), TAVRIN_ROW) << tavrin3_errmsg(b);
  EXPECT_EQ(tavrin3_column_int(current, 0), 1);
  EXPECT_EQ(tavrin3_stmt_status(current, TAVRIN_STMTSTATUS_REPREPARE, 0), 1);
  EXPECT_EQ(tavrin3_finalize(current), TAVRIN_OK);
  ASSERT_EQ(a.exec("CREATE TABLE v(z)"), TAVRIN_OK);
  EXPECT_EQ(tavrin3_step(legacy), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_reset(legacy), TAVRIN_SCHEMA_CHANGED);
  EXPECT_EQ(tavrin3_finalize(legacy), TAVRIN_OK);
  EXPECT_EQ(rows(b, "SELECT count(*) FROM u, v"), (std::vector<std::string>{"0"}));
}

}  // namespace
