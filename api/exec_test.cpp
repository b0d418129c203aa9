// Result rows through the public interface, using the EXPLAIN listing (integers, texts and NULLs
// in every row): the column family and its conversions, tavrin3_exec callbacks and their abort,
// tavrin3_get_table with its layout and the incompatible-queries error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/tavrin3.h"
#include "core/connection.h"
#include "test/support/fault_malloc.h"

namespace {

using api_test::Db;
using api_test::TempDir;

TEST(Columns, ValuesAndConversionsOfEachStorageClass) {
  TempDir dir;
  Db db(dir.file("c.db"));
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "EXPLAIN SAVEPOINT sp", -1, &stmt, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_stmt_isexplain(stmt), 1);
  ASSERT_EQ(tavrin3_column_count(stmt), 8);
  const char* names[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  for (int i = 0; i < 8; i++) {
    EXPECT_STREQ(tavrin3_column_name(stmt, i), names[i]);
  }
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(tavrin3_column_name16(stmt, 1))), u"opcode");
  EXPECT_EQ(tavrin3_column_name(stmt, 8), nullptr);
  EXPECT_EQ(tavrin3_column_decltype(stmt, 0), nullptr);
  EXPECT_EQ(tavrin3_data_count(stmt), 0);

  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);  // addr 0: Init
  EXPECT_EQ(tavrin3_data_count(stmt), 8);
  EXPECT_EQ(tavrin3_stmt_busy(stmt), 1);
  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);  // addr 1: Savepoint 0 0 0 "sp"

  // Integer cell: every form reads it; the text form is then kept in the cell.
  EXPECT_EQ(tavrin3_column_type(stmt, 0), TAVRIN_INTEGER);
  EXPECT_EQ(tavrin3_column_int(stmt, 0), 1);
  EXPECT_EQ(tavrin3_column_int64(stmt, 0), 1);
  EXPECT_EQ(tavrin3_column_double(stmt, 0), 1.0);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(stmt, 0)), "1");
  EXPECT_EQ(tavrin3_column_bytes(stmt, 0), 1);
  EXPECT_EQ(tavrin3_column_bytes16(stmt, 0), 2);
  // Text cells: a number read from text that is not one is 0.
  EXPECT_EQ(tavrin3_column_type(stmt, 1), TAVRIN_TEXT);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(stmt, 1)), "Savepoint");
  EXPECT_EQ(tavrin3_column_int(stmt, 1), 0);
  EXPECT_EQ(tavrin3_column_double(stmt, 1), 0.0);
  EXPECT_EQ(tavrin3_column_bytes(stmt, 5), 2);
  EXPECT_EQ(memcmp(tavrin3_column_blob(stmt, 5), "sp", 2), 0);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(tavrin3_column_text16(stmt, 5))), u"sp");
  // NULL cell.
  EXPECT_EQ(tavrin3_column_type(stmt, 7), TAVRIN_NULL);
  EXPECT_EQ(tavrin3_column_text(stmt, 7), nullptr);
  EXPECT_EQ(tavrin3_column_blob(stmt, 7), nullptr);
  EXPECT_EQ(tavrin3_column_bytes(stmt, 7), 0);
  EXPECT_EQ(tavrin3_column_int64(stmt, 7), 0);
  // The cell itself, copied by the caller.
  tavrin3_value* copy = tavrin3_value_dup(tavrin3_column_value(stmt, 1));
  ASSERT_NE(copy, nullptr);
  // Out of range: NULL and TAVRIN_RANGE in the connection.
  EXPECT_EQ(tavrin3_column_text(stmt, 8), nullptr);
  EXPECT_EQ(tavrin3_errcode(db), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_column_int(stmt, -1), 0);

  // Binding while the statement runs is misuse.
  EXPECT_EQ(tavrin3_bind_null(stmt, 1), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_reset(stmt), TAVRIN_OK);
  EXPECT_EQ(tavrin3_stmt_busy(stmt), 0);
  EXPECT_EQ(tavrin3_data_count(stmt), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(copy)), "Savepoint");
  tavrin3_value_free(copy);

  int rows = 0;
  while (tavrin3_step(stmt) == TAVRIN_ROW) rows++;
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);

  ASSERT_EQ(tavrin3_prepare_v2(db, "EXPLAIN QUERY PLAN SAVEPOINT sp", -1, &stmt, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_stmt_isexplain(stmt), 2);
  EXPECT_EQ(tavrin3_column_count(stmt), 4);
  EXPECT_STREQ(tavrin3_column_name(stmt, 3), "detail");
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

struct Collected {
  std::vector<std::string> rows;
  int stopAfter = -1;
};

int collect(void* arg, int n, char** values, char** names) {
  auto* c = static_cast<Collected*>(arg);
  std::string row;
  for (int i = 0; i < n; i++) row += std::string(i ? "|" : "") + names[i] + "=" + (values[i] ? values[i] : "NULL");
  c->rows.push_back(row);
  return c->stopAfter >= 0 && static_cast<int>(c->rows.size()) >= c->stopAfter;
}

TEST(Exec, CallbackPerRowAndAbort) {
  TempDir dir;
  Db db(dir.file("e.db"));
  Collected c;
  char* err = nullptr;
  ASSERT_EQ(tavrin3_exec(db, "EXPLAIN SAVEPOINT a", collect, &c, &err), TAVRIN_OK);
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(c.rows.size(), 4u);
  EXPECT_EQ(c.rows[1], "addr=1|opcode=Savepoint|p1=0|p2=0|p3=0|p4=a|p5=0|comment=NULL");

  // A callback that stops on the first row aborts the run; the next statement does not run.
  c = Collected{};
  c.stopAfter = 1;
  EXPECT_EQ(tavrin3_exec(db, "EXPLAIN SAVEPOINT a; BEGIN", collect, &c, &err), TAVRIN_ABORTED);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "query aborted");
  tavrin3_free(err);
  EXPECT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(tavrin3_get_autocommit(db), 1);
  EXPECT_STREQ(tavrin3_errmsg(db), "query aborted");
}

TEST(GetTable, LayoutAndIncompatibleQueries) {
  TempDir dir;
  Db db(dir.file("g.db"));
  char** table = nullptr;
  int rows = 0, columns = 0;
  char* err = nullptr;
  ASSERT_EQ(tavrin3_get_table(db, "EXPLAIN RELEASE x", &table, &rows, &columns, &err), TAVRIN_OK);
  EXPECT_EQ(columns, 8);
  EXPECT_EQ(rows, 4);
  EXPECT_STREQ(table[0], "addr");
  EXPECT_STREQ(table[8 + 8 * 1 + 1], "Savepoint");  // row 1, column opcode
  EXPECT_STREQ(table[8 + 8 * 1 + 5], "x");
  EXPECT_EQ(table[8 + 8 * 1 + 7], nullptr);           // a NULL stays null
  tavrin3_free_table(table);

  // Two statements of 8 and 4 columns (the second has no rows: it is seen through the
  // empty-result callback, PRAGMA empty_result_callbacks).
  db.get()->flags |= DBOPT_NULL_CALLBACK;
  table = reinterpret_cast<char**>(1);
  EXPECT_EQ(tavrin3_get_table(db, "EXPLAIN BEGIN; EXPLAIN QUERY PLAN BEGIN", &table, &rows, &columns, &err),
            TAVRIN_ERROR);
  EXPECT_EQ(table, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "tavrin3_get_table() called with two or more incompatible queries");
  tavrin3_free(err);
  tavrin3_free_table(nullptr);
}

TEST(GetTable, NamesAreRecordedOnceWithEmptyResultCallbacks) {
  TempDir dir;
  Db db(dir.file("n.db"));
  // The empty-result-callbacks option (PRAGMA empty_result_callbacks).
  db.get()->flags |= DBOPT_NULL_CALLBACK;
  char** table = nullptr;
  int rows = -1, columns = -1;
  ASSERT_EQ(tavrin3_get_table(db, "EXPLAIN QUERY PLAN BEGIN; EXPLAIN QUERY PLAN COMMIT", &table, &rows, &columns,
                              nullptr),
            TAVRIN_OK);
  EXPECT_EQ(columns, 4);
  EXPECT_EQ(rows, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table[0], "id");
  EXPECT_STREQ(table[3], "detail");
  // Entry -1 counts the entries: the reserved one and the four names, no second set of names.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table[-1]), 5u);
  tavrin3_free_table(table);
}

TEST(OutOfMemory, ExecAndGetTableRows) {
  TempDir dir;
  Db db(dir.file("o.db"));
  fault_malloc::runUntilSuccess([&] {
    char** table = nullptr;
    int rows = 0, columns = 0;
    int rc = tavrin3_get_table(db, "EXPLAIN SAVEPOINT a", &table, &rows, &columns, nullptr);
    if (rc == TAVRIN_OK) {
      EXPECT_EQ(rows, 4);
      tavrin3_free_table(table);
    }
    return rc;
  });
}

// The schema is read by the first statement of a new connection; a failed allocation during
// that load is out of memory, not a plain error.
TEST(OutOfMemory, ExecThatLoadsTheSchema) {
  TempDir dir;
  std::string path = dir.file("s.db");
  {
    Db db(path);
    ASSERT_EQ(tavrin3_exec(db, "CREATE TABLE t(a, b); CREATE INDEX tb ON t(b); INSERT INTO t VALUES(1, 2)",
                           nullptr, nullptr, nullptr),
              TAVRIN_OK);
  }
  fault_malloc::runUntilSuccess([&] {
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open(path.c_str(), &db);
    if (rc == TAVRIN_OK) rc = tavrin3_exec(db, "SELECT b FROM t WHERE b = 2", nullptr, nullptr, nullptr);
    tavrin3_close(db);
    return rc;
  });
}

}  // namespace
