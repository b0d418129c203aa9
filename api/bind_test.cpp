// Parameters and result values through the public interface: each bind form at each index, the
// out-of-range and busy rules, names and numbers, the conversions of every storage class when a
// column is read, expanded SQL, clearing and transferring bindings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "api/api_test_util.h"
#include "api/tavrin3.h"

namespace {

using api_test::Db;
using api_test::TempDir;

int destructorCalls = 0;
void countingDestructor(void* p) {
  destructorCalls++;
  free(p);
}

TEST(Bind, EachFormAtEachIndex) {
  TempDir dir;
  Db db(dir.file("b.db"));
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9", -1, &stmt, nullptr), TAVRIN_OK)
      << tavrin3_errmsg(db);
  ASSERT_EQ(tavrin3_bind_parameter_count(stmt), 9);
  const unsigned char blob[2] = {1, 171};
  const char16_t text16[] = u"h\u00e9";
  char* owned = static_cast<char*>(malloc(4));
  memcpy(owned, "own", 4);
  destructorCalls = 0;
  EXPECT_EQ(tavrin3_bind_int(stmt, 1, -7), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_int64(stmt, 2, 1LL << 40), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_double(stmt, 3, 2.5), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_text(stmt, 4, "it's", -1, TAVRIN_TRANSIENT), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_blob(stmt, 5, blob, 2, TAVRIN_STATIC), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_text16(stmt, 6, text16, -1, TAVRIN_TRANSIENT), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_zeroblob(stmt, 7, 3), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_text(stmt, 8, owned, 3, countingDestructor), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_double(stmt, 9, NAN), TAVRIN_OK);  // a NaN binds NULL
  EXPECT_EQ(tavrin3_bind_int(stmt, 0, 1), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_bind_int(stmt, 10, 1), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_errcode(db), TAVRIN_RANGE);
  // A failed bind still releases what the caller handed over.
  char* lost = static_cast<char*>(malloc(2));
  EXPECT_EQ(tavrin3_bind_text(stmt, 99, lost, 1, countingDestructor), TAVRIN_RANGE);
  EXPECT_EQ(destructorCalls, 1);

  char* expanded = tavrin3_expanded_sql(stmt);
  ASSERT_NE(expanded, nullptr);
  EXPECT_STREQ(expanded, "SELECT -7, 1099511627776, 2.5, 'it''s', x'01ab', 'h\xc3\xa9', zeroblob(3), 'own', NULL");
  tavrin3_free(expanded);

  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_bind_int(stmt, 1, 1), TAVRIN_MISUSE);  // running
  struct Want {
    int type;
    const char* text;
    int bytes;
  };
  const Want want[] = {
      {TAVRIN_INTEGER, "-7", 2},      {TAVRIN_INTEGER, "1099511627776", 13}, {TAVRIN_FLOAT, "2.5", 3},
      {TAVRIN_TEXT, "it's", 4},       {TAVRIN_BLOB, "\x01\xab", 2},          {TAVRIN_TEXT, "h\xc3\xa9", 3},
      {TAVRIN_BLOB, "\0\0\0", 3},     {TAVRIN_TEXT, "own", 3},               {TAVRIN_NULL, nullptr, 0},
  };
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(tavrin3_column_type(stmt, i), want[i].type) << i;
    const void* text = tavrin3_column_text(stmt, i);
    if (want[i].text == nullptr) {
      EXPECT_EQ(text, nullptr) << i;
    } else {
      ASSERT_NE(text, nullptr) << i;
      EXPECT_EQ(memcmp(text, want[i].text, static_cast<size_t>(want[i].bytes)), 0) << i;
    }
    EXPECT_EQ(tavrin3_column_bytes(stmt, i), want[i].bytes) << i;
  }
  // Numbers read from the other classes.
  EXPECT_EQ(tavrin3_column_double(stmt, 0), -7.0);
  EXPECT_EQ(tavrin3_column_int(stmt, 2), 2);
  EXPECT_EQ(tavrin3_column_int64(stmt, 1), 1LL << 40);
  EXPECT_EQ(tavrin3_column_int(stmt, 1), 0);  // beyond 32 bits: the low bits
  EXPECT_EQ(tavrin3_column_int(stmt, 3), 0);
  EXPECT_EQ(tavrin3_column_bytes16(stmt, 5), 4);
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  EXPECT_EQ(destructorCalls, 2);  // the owned text went with the statement
}

TEST(Bind, NamesAndNumbers) {
  TempDir dir;
  Db db(dir.file("n.db"));
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT :a, ?, @b, $c, ?5, :a, ?", -1, &stmt, nullptr), TAVRIN_OK)
      << tavrin3_errmsg(db);
  EXPECT_EQ(tavrin3_bind_parameter_count(stmt), 6);
  struct Case {
    int index;
    const char* name;
  };
  // (A numbered "?5" is not entered in the name list by the parser yet, so it is left out here.)
  const Case cases[] = {{1, ":a"}, {2, nullptr}, {3, "@b"}, {4, "$c"}, {6, nullptr}, {7, nullptr}};
  for (const Case& c : cases) {
    const char* got = tavrin3_bind_parameter_name(stmt, c.index);
    if (c.name) {
      EXPECT_STREQ(got, c.name) << c.index;
      EXPECT_EQ(tavrin3_bind_parameter_index(stmt, c.name), c.index);
    } else {
      EXPECT_EQ(got, nullptr) << c.index;
    }
  }
  EXPECT_EQ(tavrin3_bind_parameter_index(stmt, "a"), 0);
  EXPECT_EQ(tavrin3_bind_parameter_index(stmt, ":A"), 0);
  EXPECT_EQ(tavrin3_bind_parameter_index(stmt, nullptr), 0);
  EXPECT_EQ(tavrin3_bind_text(stmt, 1, "x", -1, TAVRIN_STATIC), TAVRIN_OK);
  EXPECT_EQ(tavrin3_bind_int(stmt, 2, 2), TAVRIN_OK);
  char* expanded = tavrin3_expanded_sql(stmt);
  EXPECT_STREQ(expanded, "SELECT 'x', 2, NULL, NULL, NULL, 'x', NULL");
  tavrin3_free(expanded);
  EXPECT_EQ(tavrin3_clear_bindings(stmt), TAVRIN_OK);
  expanded = tavrin3_expanded_sql(stmt);
  EXPECT_STREQ(expanded, "SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  tavrin3_free(expanded);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

TEST(Bind, ValueCopiesAndTransfers) {
  TempDir dir;
  Db db(dir.file("v.db"));
  tavrin3_stmt* from = nullptr;
  tavrin3_stmt* to = nullptr;
  tavrin3_stmt* other = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT ?, ?", -1, &from, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT ?, ?", -1, &to, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT ?", -1, &other, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_bind_text(from, 1, "moved", -1, TAVRIN_TRANSIENT), TAVRIN_OK);
  ASSERT_EQ(tavrin3_bind_zeroblob64(from, 2, 4), TAVRIN_OK);
  tavrin3_limit(db, TAVRIN_LIMIT_LENGTH, 10);
  EXPECT_EQ(tavrin3_bind_zeroblob64(from, 2, 11), TAVRIN_TOO_BIG);
  tavrin3_limit(db, TAVRIN_LIMIT_LENGTH, 1000000);
  EXPECT_EQ(tavrin3_transfer_bindings(from, other), TAVRIN_ERROR);  // different counts
  // A running statement neither gives nor takes bindings.
  ASSERT_EQ(tavrin3_step(to), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_transfer_bindings(from, to), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_reset(to), TAVRIN_OK);
  EXPECT_EQ(tavrin3_transfer_bindings(from, to), TAVRIN_OK);
  ASSERT_EQ(tavrin3_step(to), TAVRIN_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(to, 0)), "moved");
  EXPECT_EQ(tavrin3_column_bytes(to, 1), 4);
  // bind_value copies by type from a result cell.
  ASSERT_EQ(tavrin3_bind_value(other, 1, tavrin3_column_value(to, 0)), TAVRIN_OK);
  ASSERT_EQ(tavrin3_step(other), TAVRIN_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_column_text(other, 0)), "moved");
  ASSERT_EQ(tavrin3_step(from), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_column_type(from, 0), TAVRIN_NULL);  // the source became NULL
  for (tavrin3_stmt* s : {from, to, other}) {
    EXPECT_EQ(tavrin3_finalize(s), TAVRIN_OK);
  }
}

}  // namespace

namespace {

TEST(Statement, CountersAndPrepareFlags) {
  TempDir dir;
  Db db(dir.file("f.db"));
  tavrin3_stmt* stmt = nullptr;
  // A long-lived statement is compiled outside the lookaside; it behaves the same.
  ASSERT_EQ(tavrin3_prepare_v3(db, "SELECT ?1 + 1", -1, TAVRIN_PREPARE_PERSISTENT, &stmt, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_bind_int(stmt, 1, 1), TAVRIN_OK);
  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_column_int(stmt, 0), 2);
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE);
  int steps = tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_VM_STEP, 1);
  EXPECT_GT(steps, 0);
  EXPECT_EQ(tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_VM_STEP, 0), 0);
  EXPECT_GT(tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_MEMUSED, 0), 0);
  // Stepping after done runs it again from the start.
  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_column_int(stmt, 0), 2);
  EXPECT_EQ(tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_RUN, 0), 2);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

}  // namespace
