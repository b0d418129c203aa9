// Opening and closing through the public interface: flags, URI names and their errors, limits,
// the error retrieval functions, the deferred close of a connection with live statements.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <string>

#include "api/api_test_util.h"
#include "api/tavrin3.h"
#include "test/support/log_capture.h"

namespace {

using api_test::Db;
using api_test::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct OpenCase {
  const char* name;   // "%s" is replaced by the scratch directory
  int flags;
  int wantRc;
  const char* wantMessage;  // null: not checked
  int wantReadOnly;         // -2: not checked
};

const int kRwc = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE;
const int kUri = TAVRIN_OPEN_URI;

const OpenCase kOpenCases[] = {
    {"%s/plain.db", kRwc, TAVRIN_OK, "not an error", 0},
    {"file:%s/ro.db?mode=ro", kRwc | kUri, TAVRIN_CANNOT_OPEN, nullptr, -2},  // does not exist yet
    {"file:%s/a.db?mode=rwc", TAVRIN_OPEN_READ_ONLY | kUri, TAVRIN_PERMISSION_DENIED, "access mode not allowed: rwc", -2},
    {"file:%s/a.db?mode=rw", TAVRIN_OPEN_READ_ONLY | kUri, TAVRIN_PERMISSION_DENIED, "access mode not allowed: rw", -2},
    {"file:%s/a.db?mode=bogus", kRwc | kUri, TAVRIN_ERROR, "no such access mode: bogus", -2},
    {"file:%s/a.db?cache=bogus", kRwc | kUri, TAVRIN_ERROR, "no such cache mode: bogus", -2},
    {"file:%s/a.db?vfs=nowhere", kRwc | kUri, TAVRIN_ERROR, "no such vfs: nowhere", -2},
    {"file://elsewhere%s/a.db", kRwc | kUri, TAVRIN_ERROR, "invalid uri authority: elsewhere", -2},
    {"file://localhost%s/local.db", kRwc | kUri, TAVRIN_OK, "not an error", 0},
    {"file:%s/mem?mode=memory", kRwc | kUri, TAVRIN_OK, "not an error", 0},
    {"file:%s/cache.db?cache=private&x=1", kRwc | kUri, TAVRIN_OK, "not an error", 0},
    {"%s/bad-flags.db", 0, TAVRIN_MISUSE, nullptr, -2},
    {"%s/bad-flags.db", TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_CREATE, TAVRIN_MISUSE, nullptr, -2},
    {"%s/bad-flags.db", TAVRIN_OPEN_CREATE, TAVRIN_MISUSE, nullptr, -2},
};

TEST(Open, FlagAndUriCombinations) {
  TempDir dir;
  for (const OpenCase& c : kOpenCases) {
    std::string name = c.name;
    size_t at = name.find("%s");
    if (at != std::string::npos) name.replace(at, 2, dir.file("").substr(0, dir.file("").size() - 1));
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open_v2(name.c_str(), &db, c.flags, nullptr);
    EXPECT_EQ(rc, c.wantRc) << name;
    ASSERT_NE(db, nullptr) << name;  // every failure but out of memory hands the handle back
    EXPECT_EQ(tavrin3_errcode(db), c.wantRc) << name;
    if (c.wantMessage) {
      EXPECT_STREQ(tavrin3_errmsg(db), c.wantMessage) << name;
    }
    if (c.wantReadOnly != -2) {
      EXPECT_EQ(tavrin3_db_readonly(db, "main"), c.wantReadOnly) << name;
    }
    EXPECT_EQ(tavrin3_close(db), TAVRIN_OK) << name;
  }
}

TEST(Open, InternalFileKindsAreRemovedFromTheFlags) {
  // Delete-on-close, exclusive and the journal kinds are file-layer bits an application cannot
  // ask for: they are masked off, so the database survives its close.
  TempDir dir;
  std::string path = dir.file("kinds.db");
  const int extra = TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_EXCLUSIVE | TAVRIN_OPEN_MAIN_JOURNAL |
                    TAVRIN_OPEN_TEMP_DB | TAVRIN_OPEN_WAL;
  {
    Db db(path, kRwc | extra);
    ASSERT_EQ(db.rc(), TAVRIN_OK) << tavrin3_errmsg(db);
    EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
    Db second(path, kRwc | extra);  // not exclusive either
    EXPECT_EQ(second.rc(), TAVRIN_OK);
  }
  EXPECT_TRUE(exists(path));
}

TEST(Open, UriModesAndEscapes) {
  TempDir dir;
  {
    // A %2e escape is a full stop by the time the file is opened.
    Db db("file:" + dir.file("dot%2edb"), kRwc | kUri);
    ASSERT_EQ(db.rc(), TAVRIN_OK);
    EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
    EXPECT_TRUE(exists(dir.file("dot.db")));
    EXPECT_EQ(std::string(tavrin3_db_filename(db, "main")), dir.file("dot.db"));
  }
  {
    // mode=ro asked with read-write-create flags opens read-only.
    Db db("file:" + dir.file("dot.db") + "?mode=ro", kRwc | kUri);
    ASSERT_EQ(db.rc(), TAVRIN_OK);
    EXPECT_EQ(tavrin3_db_readonly(db, "main"), 1);
    EXPECT_EQ(tavrin3_db_readonly(db, "nosuch"), -1);
  }
  {
    // Without the URI flag (and URIs off globally) the name is an ordinary file name.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("").c_str()), 0);
    {
      Db db("file:x.db?mode=ro", kRwc);
      EXPECT_EQ(db.rc(), TAVRIN_OK) << tavrin3_errmsg(db);
      EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
      EXPECT_EQ(tavrin3_db_readonly(db, "main"), 0);
    }
    EXPECT_TRUE(exists(dir.file("file:x.db?mode=ro")));
    EXPECT_FALSE(exists(dir.file("x.db")));
    ASSERT_EQ(chdir(cwd), 0);
  }
  {
    // A decoded zero byte ends the path; the rest up to "?" is dropped.
    Db db("file:" + dir.file("zero.db") + "%00ignored?mode=rwc", kRwc | kUri);
    ASSERT_EQ(db.rc(), TAVRIN_OK);
    EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
    EXPECT_TRUE(exists(dir.file("zero.db")));
  }
}

TEST(Open, UriParametersReachTheFileLayer) {
  // The filename helpers read the layout the open call built.
  const char* params[] = {"a", "1", "flag", "yes", "hex", "0x10"};
  const char* name = tavrin3_create_filename("/d/x.db", "/d/x.db-journal", "/d/x.db-wal", 3, params);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(tavrin3_filename_database(name), "/d/x.db");
  EXPECT_STREQ(tavrin3_filename_journal(name), "/d/x.db-journal");
  EXPECT_STREQ(tavrin3_filename_wal(name), "/d/x.db-wal");
  EXPECT_STREQ(tavrin3_uri_parameter(name, "a"), "1");
  EXPECT_EQ(tavrin3_uri_parameter(name, "A"), nullptr);  // exact, case-sensitive
  EXPECT_STREQ(tavrin3_uri_key(name, 1), "flag");
  EXPECT_EQ(tavrin3_uri_key(name, 3), nullptr);
  EXPECT_EQ(tavrin3_uri_boolean(name, "flag", 0), 1);
  EXPECT_EQ(tavrin3_uri_boolean(name, "a", 0), 1);
  EXPECT_EQ(tavrin3_uri_boolean(name, "missing", 1), 1);
  EXPECT_EQ(tavrin3_uri_int64(name, "hex", -1), 16);
  EXPECT_EQ(tavrin3_uri_int64(name, "flag", -1), -1);
  tavrin3_free_filename(name);
}

TEST(Open, LimitsFollowTheRule) {
  TempDir dir;
  Db db(dir.file("l.db"));
  struct Case {
    int id, value, wantOld, wantAfter;
  };
  const Case cases[] = {
      {TAVRIN_LIMIT_LENGTH, 0, 1000000000, 1},   // 0 becomes 1
      {TAVRIN_LIMIT_COLUMN, 5000, 2000, 2000},   // capped at the hard maximum
      {TAVRIN_LIMIT_COLUMN, 10, 2000, 10},
      {TAVRIN_LIMIT_WORKER_THREADS, -1, 0, 0},   // negative only reads
      {TAVRIN_LIMIT_WORKER_THREADS, 100, 0, 8},
      {12, 1, -1, -1},
      {-1, 1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin3_limit(db, c.id, c.value), c.wantOld) << c.id;
    EXPECT_EQ(tavrin3_limit(db, c.id, -1), c.wantAfter) << c.id;
  }
}

TEST(Open, ErrorStateAndOffsets) {
  TempDir dir;
  Db db(dir.file("e.db"));
  EXPECT_STREQ(tavrin3_errmsg(db), "not an error");
  EXPECT_EQ(tavrin3_error_offset(db), -1);
  EXPECT_EQ(db.exec("SELECT 1 FORM t"), TAVRIN_ERROR);
  EXPECT_EQ(db.lastError(), "near \"t\": syntax error");  // FORM is taken as an alias
  EXPECT_EQ(tavrin3_error_offset(db), 14);
  tavrin3_stmt* stmt = nullptr;
  EXPECT_EQ(tavrin3_prepare_v2(db, "  BEGN", 6, &stmt, nullptr), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_error_offset(db), 2);
  EXPECT_EQ(db.exec("COMMIT"), TAVRIN_ERROR);
  EXPECT_EQ(db.lastError(), "cannot commit - no transaction is active");
  EXPECT_EQ(tavrin3_error_offset(db), -1);  // a run-time error has no place in the text
  EXPECT_STREQ(tavrin3_errmsg(db), "cannot commit - no transaction is active");
  const char16_t* m16 = static_cast<const char16_t*>(tavrin3_errmsg16(db));
  ASSERT_NE(m16, nullptr);
  EXPECT_EQ(std::u16string(m16), u"cannot commit - no transaction is active");
  EXPECT_EQ(tavrin3_system_errno(nullptr), 0);
  EXPECT_EQ(tavrin3_txn_state(db, "nosuch"), -1);
  EXPECT_EQ(tavrin3_txn_state(db, nullptr), TAVRIN_TXN_NONE);
  EXPECT_STREQ(tavrin3_db_name(db, 0), "main");
  EXPECT_STREQ(tavrin3_db_name(db, 1), "temp");
  EXPECT_EQ(tavrin3_db_name(db, 2), nullptr);
  EXPECT_STREQ(tavrin3_db_filename(db, "temp"), "");
  EXPECT_EQ(tavrin3_db_filename(db, "nosuch"), nullptr);
}

TEST(Open, BadHandlesAreMisuseNotCrashes) {
  log_capture::Capture log;
  tavrin3_stmt* stmt = nullptr;
  EXPECT_EQ(tavrin3_prepare_v2(nullptr, "BEGIN", -1, &stmt, nullptr), TAVRIN_MISUSE);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_EQ(tavrin3_exec(nullptr, "BEGIN", nullptr, nullptr, nullptr), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_step(nullptr), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_bind_int(nullptr, 1, 1), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_reset(nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_finalize(nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_open_v2("x", nullptr, kRwc, nullptr), TAVRIN_MISUSE);
  EXPECT_EQ(log.count("API called with NULL prepared statement", TAVRIN_MISUSE), 2);
  EXPECT_EQ(log.count("API call with NULL database connection pointer", TAVRIN_MISUSE), 2);

  TempDir dir;
  Db db(dir.file("m.db"));
  EXPECT_EQ(tavrin3_prepare_v2(db, nullptr, -1, &stmt, nullptr), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_column_count(nullptr), 0);
  EXPECT_EQ(tavrin3_column_text(nullptr, 0), nullptr);
  EXPECT_EQ(tavrin3_column_type(nullptr, 0), TAVRIN_NULL);
  EXPECT_EQ(tavrin3_stmt_readonly(nullptr), 1);
  EXPECT_EQ(tavrin3_stmt_busy(nullptr), 0);
  EXPECT_EQ(tavrin3_sql(nullptr), nullptr);
  EXPECT_EQ(tavrin3_expanded_sql(nullptr), nullptr);
  EXPECT_EQ(tavrin3_bind_parameter_count(nullptr), 0);
}

TEST(Open, CloseWaitsForStatementsOrBecomesAZombie) {
  TempDir dir;
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(dir.file("z.db").c_str(), &db), TAVRIN_OK);
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "BEGIN", -1, &stmt, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(db), TAVRIN_DB_LOCKED);
  EXPECT_STREQ(tavrin3_errmsg(db), "unable to close due to unfinalized statements or unfinished backups");
  EXPECT_EQ(tavrin3_next_stmt(db, nullptr), stmt);
  EXPECT_EQ(tavrin3_next_stmt(db, stmt), nullptr);
  // close_v2 succeeds; the connection lives on until its last statement goes (the leak check
  // of the test main sees it freed).
  EXPECT_EQ(tavrin3_close_v2(db), TAVRIN_OK);
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

}  // namespace

namespace {

TEST(Open, Utf16NamesAndTheDefaultBusyTimeout) {
  TempDir dir;
  std::string path = dir.file("w.db");
  std::u16string name16(path.begin(), path.end());
  tavrin3_db* a = nullptr;
  ASSERT_EQ(tavrin3_open16(name16.c_str(), &a), TAVRIN_OK);
  EXPECT_STREQ(tavrin3_db_filename(a, "main"), path.c_str());
  tavrin3_db* b = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &b), TAVRIN_OK);
  ASSERT_EQ(tavrin3_exec(a, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), TAVRIN_OK);
  // 1500 ms: one retry after a one-second sleep, then the second call gives up (1500 < 2000).
  ASSERT_EQ(tavrin3_busy_timeout(b, 1500), TAVRIN_OK);
  time_t start = time(nullptr);
  EXPECT_EQ(tavrin3_exec(b, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), TAVRIN_DB_LOCKED);
  time_t took = time(nullptr) - start;
  EXPECT_GE(took, 1);
  EXPECT_LE(took, 3);
  EXPECT_EQ(tavrin3_exec(a, "ROLLBACK", nullptr, nullptr, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_exec(b, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(b), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(a), TAVRIN_OK);
}

}  // namespace

namespace {

TEST(Open, ImmutableAndNolockParametersReachTheFile) {
  TempDir dir;
  std::string path = dir.file("p.db");
  {
    Db db(path);
    ASSERT_EQ(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1)"), TAVRIN_OK) << db.lastError();
  }
  {
    Db db("file:" + path + "?immutable=1", TAVRIN_OPEN_READ_WRITE | kUri);
    ASSERT_EQ(db.rc(), TAVRIN_OK);
    EXPECT_EQ(tavrin3_db_readonly(db, "main"), 1);
    EXPECT_EQ(db.exec("SELECT a FROM t"), TAVRIN_OK);
    EXPECT_EQ(db.exec("INSERT INTO t VALUES(2)"), TAVRIN_READ_ONLY);
    EXPECT_EQ(db.lastError(), "attempt to write a readonly database");
  }
  {
    // Without locks a reader is not kept out by another connection's exclusive lock.
    Db writer(path);
    Db reader("file:" + path + "?nolock=1", TAVRIN_OPEN_READ_WRITE | kUri);
    Db locked(path);
    ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), TAVRIN_OK);
    EXPECT_EQ(locked.exec("SELECT a FROM t"), TAVRIN_DB_LOCKED);
    EXPECT_EQ(reader.exec("SELECT a FROM t"), TAVRIN_OK) << reader.lastError();
    EXPECT_EQ(writer.exec("ROLLBACK"), TAVRIN_OK);
  }
}

}  // namespace
