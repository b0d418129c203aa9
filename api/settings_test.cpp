// Connection settings through the public interface: configuration options, hooks, progress and
// interrupt, tracing of close, file controls answered through the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/tavrin3.h"

namespace {

using api_test::Db;
using api_test::TempDir;

TEST(DbConfig, BitOptionsSetClearAndReport) {
  TempDir dir;
  Db db(dir.file("c.db"));
  struct Case {
    int op;
    int initial;  // from the initial option flags 0xe00480e0
  };
  const Case cases[] = {
      {TAVRIN_DBCONFIG_ENABLE_FKEY, 0},     {TAVRIN_DBCONFIG_ENABLE_TRIGGER, 1},
      {TAVRIN_DBCONFIG_DEFENSIVE, 0},       {TAVRIN_DBCONFIG_WRITABLE_SCHEMA, 0},
      {TAVRIN_DBCONFIG_DQS_DML, 1},         {TAVRIN_DBCONFIG_DQS_DDL, 1},
      {TAVRIN_DBCONFIG_ENABLE_VIEW, 1},     {TAVRIN_DBCONFIG_TRUSTED_SCHEMA, 1},
      {TAVRIN_DBCONFIG_LEGACY_FILE_FORMAT, 0}, {TAVRIN_DBCONFIG_RESET_DATABASE, 0},
  };
  for (const Case& c : cases) {
    int value = -1;
    EXPECT_EQ(tavrin3_db_config(db, c.op, -1, &value), TAVRIN_OK) << c.op;
    EXPECT_EQ(value, c.initial) << c.op;
    EXPECT_EQ(tavrin3_db_config(db, c.op, 1, &value), TAVRIN_OK) << c.op;
    EXPECT_EQ(value, 1) << c.op;
    EXPECT_EQ(tavrin3_db_config(db, c.op, 0, &value), TAVRIN_OK) << c.op;
    EXPECT_EQ(value, 0) << c.op;
    EXPECT_EQ(tavrin3_db_config(db, c.op, c.initial, nullptr), TAVRIN_OK) << c.op;
  }
  EXPECT_EQ(tavrin3_db_config(db, 999, 1, nullptr), TAVRIN_ERROR);
}

TEST(DbConfig, ChangingAnOptionExpiresStatements) {
  TempDir dir;
  Db db(dir.file("x.db"));
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SAVEPOINT a", -1, &stmt, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_expired(stmt), 0);
  EXPECT_EQ(tavrin3_db_config(db, TAVRIN_DBCONFIG_ENABLE_FKEY, 0, nullptr), TAVRIN_OK);  // no change
  EXPECT_EQ(tavrin3_expired(stmt), 0);
  EXPECT_EQ(tavrin3_db_config(db, TAVRIN_DBCONFIG_ENABLE_FKEY, 1, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_expired(stmt), 1);
  // An expired statement with kept text compiles again at its next step, invisibly.
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_expired(stmt), 0);
  EXPECT_EQ(tavrin3_stmt_status(stmt, TAVRIN_STMTSTATUS_REPREPARE, 0), 1);
  EXPECT_EQ(tavrin3_get_autocommit(db), 0);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  EXPECT_EQ(db.exec("ROLLBACK"), TAVRIN_OK);
}

struct HookLog {
  std::vector<std::string> events;
  int commitAnswer = 0;
};

int onCommit(void* arg) {
  auto* log = static_cast<HookLog*>(arg);
  log->events.push_back("commit");
  return log->commitAnswer;
}

void onRollback(void* arg) { static_cast<HookLog*>(arg)->events.push_back("rollback"); }

int onTrace(unsigned event, void* arg, void* p, void*) {
  auto* log = static_cast<HookLog*>(arg);
  if (event == TAVRIN_TRACE_CLOSE) log->events.push_back(p ? "close" : "close-null");
  return 0;
}

TEST(Hooks, CommitAndRollbackHooksSeeWriteTransactions) {
  TempDir dir;
  Db db(dir.file("h.db"));
  HookLog log;
  EXPECT_EQ(tavrin3_commit_hook(db, onCommit, &log), nullptr);
  EXPECT_EQ(tavrin3_rollback_hook(db, onRollback, &log), nullptr);
  EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
  EXPECT_EQ(db.exec("BEGIN IMMEDIATE; ROLLBACK"), TAVRIN_OK);
  // A commit hook that answers non-zero turns the commit into a rollback.
  log.commitAnswer = 1;
  EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_CONSTRAINT_FAILED);
  EXPECT_EQ(tavrin3_extended_errcode(db), TAVRIN_CONSTRAINT_FAILED_COMMITHOOK);
  EXPECT_EQ(tavrin3_get_autocommit(db), 1);
  const std::vector<std::string> want = {"commit", "rollback", "commit", "rollback"};
  EXPECT_EQ(log.events, want);
  EXPECT_EQ(tavrin3_commit_hook(db, nullptr, nullptr), &log);  // returns the previous argument
  EXPECT_EQ(tavrin3_rollback_hook(db, nullptr, nullptr), &log);
}

TEST(Hooks, TraceSeesTheClose) {
  TempDir dir;
  HookLog log;
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(dir.file("t.db").c_str(), &db), TAVRIN_OK);
  ASSERT_EQ(tavrin3_trace_v2(db, TAVRIN_TRACE_CLOSE, onTrace, &log), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
  EXPECT_EQ(log.events, std::vector<std::string>{"close"});
}

int stopAtOnce(void* arg) {
  ++*static_cast<int*>(arg);
  return 1;
}

TEST(Hooks, ProgressAndInterrupt) {
  TempDir dir;
  Db db(dir.file("p.db"));
  int calls = 0;
  tavrin3_progress_handler(db, 1, stopAtOnce, &calls);
  EXPECT_EQ(db.exec("BEGIN"), TAVRIN_INTERRUPTED);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(tavrin3_get_autocommit(db), 1);
  tavrin3_progress_handler(db, 0, stopAtOnce, &calls);  // removed
  calls = 0;
  EXPECT_EQ(db.exec("BEGIN; ROLLBACK"), TAVRIN_OK);
  EXPECT_EQ(calls, 0);
  // An interrupt while nothing runs does not cancel the next statement.
  tavrin3_interrupt(db);
  EXPECT_EQ(tavrin3_is_interrupted(db), 1);
  EXPECT_EQ(db.exec("BEGIN; ROLLBACK"), TAVRIN_OK);
  EXPECT_EQ(tavrin3_is_interrupted(db), 0);
}

TEST(FileControl, AnsweredThroughTheConnection) {
  TempDir dir;
  Db db(dir.file("f.db"));
  ASSERT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
  tavrin3_file* file = nullptr;
  EXPECT_EQ(tavrin3_file_control(db, nullptr, TAVRIN_FILECTL_FILE_HANDLE, &file), TAVRIN_OK);
  EXPECT_NE(file, nullptr);
  tavrin3_vfs* vfs = nullptr;
  EXPECT_EQ(tavrin3_file_control(db, "main", TAVRIN_FILECTL_VFS, &vfs), TAVRIN_OK);
  EXPECT_EQ(vfs, tavrin3_vfs_find(nullptr));
  unsigned version = 0;
  EXPECT_EQ(tavrin3_file_control(db, "main", TAVRIN_FILECTL_DATA_VERSION, &version), TAVRIN_OK);
  EXPECT_EQ(tavrin3_file_control(db, "nosuch", TAVRIN_FILECTL_FILE_HANDLE, &file), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_file_control(db, "temp", TAVRIN_FILECTL_FILE_HANDLE, &file), TAVRIN_ERROR);
}

}  // namespace

namespace {

struct AuthLog {
  std::vector<std::string> calls;
  int answer = TAVRIN_OK;
};

int authorize(void* arg, int action, const char* a, const char* b, const char*, const char*) {
  auto* log = static_cast<AuthLog*>(arg);
  log->calls.push_back(std::to_string(action) + ":" + (a ? a : "") + ":" + (b ? b : ""));
  return log->answer;
}

TEST(Authorizer, TransactionStatements) {
  api_test::TempDir dir;
  api_test::Db db(dir.file("a.db"));
  AuthLog log;
  tavrin3_stmt* early = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SAVEPOINT early", -1, &early, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_set_authorizer(db, authorize, &log), TAVRIN_OK);
  // Installing an authorizer expires every statement: it is checked again when compiled again.
  EXPECT_EQ(tavrin3_expired(early), 1);
  EXPECT_EQ(tavrin3_finalize(early), TAVRIN_OK);
  EXPECT_EQ(db.exec("BEGIN; SAVEPOINT s; RELEASE s; ROLLBACK"), TAVRIN_OK);
  const std::vector<std::string> want = {"22:BEGIN:", "32:BEGIN:s", "32:RELEASE:s", "22:ROLLBACK:"};
  EXPECT_EQ(log.calls, want);
  struct Case {
    int answer;
    int wantRc;
    const char* wantMessage;
  };
  const Case cases[] = {
      {TAVRIN_DENY, TAVRIN_AUTH_DENIED, "not authorized"},
      {77, TAVRIN_ERROR, "authorizer malfunction"},
      {TAVRIN_IGNORE, TAVRIN_OK, ""},  // compiles nothing
  };
  for (const Case& c : cases) {
    log.answer = c.answer;
    EXPECT_EQ(db.exec("BEGIN"), c.wantRc) << c.answer;
    EXPECT_EQ(db.lastError(), c.wantMessage) << c.answer;
    EXPECT_EQ(tavrin3_get_autocommit(db), 1) << c.answer;
  }
  ASSERT_EQ(tavrin3_set_authorizer(db, nullptr, nullptr), TAVRIN_OK);
  EXPECT_EQ(db.exec("BEGIN; COMMIT"), TAVRIN_OK);
}

// Every column a statement reads is the authorizer's to allow (action 20: table, column,
// database); a table read for none of its columns is asked with the column "". A denial fails
// the statement, an ignore answer makes the column read NULL.
int authorizeReads(void* arg, int action, const char* a, const char* b, const char* c, const char*) {
  auto* log = static_cast<AuthLog*>(arg);
  if (action != TAVRIN_AUTH_READ) return TAVRIN_OK;
  log->calls.push_back(std::string(a ? a : "") + "." + (b ? b : "") + "@" + (c ? c : ""));
  if (b && std::string(b) == "secret") return log->answer;
  return TAVRIN_OK;
}

std::string firstValue(tavrin3_db* db, const char* sql) {
  tavrin3_stmt* stmt = nullptr;
  std::string out = "error";
  if (tavrin3_prepare_v2(db, sql, -1, &stmt, nullptr) != TAVRIN_OK) return out;
  if (tavrin3_step(stmt) == TAVRIN_ROW) {
    const unsigned char* t = tavrin3_column_text(stmt, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  tavrin3_finalize(stmt);
  return out;
}

TEST(Authorizer, ColumnReads) {
  api_test::TempDir dir;
  api_test::Db db(dir.file("r.db"));
  ASSERT_EQ(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, secret TEXT);"
                    "INSERT INTO t VALUES(1, 'a', 's1'); CREATE TABLE u(x)"),
            TAVRIN_OK);
  AuthLog log;
  ASSERT_EQ(tavrin3_set_authorizer(db, authorizeReads, &log), TAVRIN_OK);
  EXPECT_EQ(firstValue(db, "SELECT name FROM t WHERE id = 1"), "a");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"t.name@main", "t.id@main"}));
  log.calls.clear();
  EXPECT_EQ(firstValue(db, "SELECT count(*) FROM t, u"), "0");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"t.@main", "u.@main"}));

  log.answer = TAVRIN_IGNORE;
  EXPECT_EQ(firstValue(db, "SELECT secret FROM t"), "NULL");
  EXPECT_EQ(firstValue(db, "SELECT count(*) FROM t WHERE secret = 's1'"), "0");
  log.answer = TAVRIN_DENY;
  EXPECT_EQ(db.exec("SELECT name, secret FROM t"), TAVRIN_AUTH_DENIED);
  EXPECT_EQ(db.lastError(), "access to t.secret is prohibited");
  EXPECT_EQ(db.exec("UPDATE t SET name = 'b' WHERE secret = 's1'"), TAVRIN_AUTH_DENIED);
  log.answer = 99;
  EXPECT_EQ(db.exec("SELECT secret FROM t"), TAVRIN_ERROR);
  EXPECT_EQ(db.lastError(), "authorizer malfunction");
  ASSERT_EQ(tavrin3_set_authorizer(db, nullptr, nullptr), TAVRIN_OK);
  EXPECT_EQ(firstValue(db, "SELECT secret FROM t"), "s1");
}

}  // namespace

namespace {

TEST(DbStatus, ReadsPagersCatalogsAndStatements) {
  api_test::TempDir dir;
  api_test::Db db(dir.file("s.db"));
  int current = -1, highwater = -1;
  ASSERT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
  // (An empty file has no page to cache yet, so the cache counters start at 0.)
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_CACHE_USED, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_GE(current, 0);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_CACHE_MISS, &current, &highwater, 1), TAVRIN_OK);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_CACHE_MISS, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_EQ(current, 0);  // reset by the call before
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_STMT_USED, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_EQ(current, 0);
  tavrin3_stmt* stmt = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT 1, 'text', ?1", -1, &stmt, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_STMT_USED, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_GT(current, 0);
  EXPECT_EQ(tavrin3_step(stmt), TAVRIN_ROW);  // measuring left the statement whole
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_SCHEMA_USED, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_GT(current, 0);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_DEFERRED_FKS, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(tavrin3_db_status(db, 99, &current, &highwater, 0), TAVRIN_ERROR);
  int before = 0;
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_CACHE_USED, &before, &highwater, 0), TAVRIN_OK);
  EXPECT_EQ(tavrin3_db_release_memory(db), TAVRIN_OK);
  ASSERT_EQ(tavrin3_db_status(db, TAVRIN_DB_STATUS_CACHE_USED, &current, &highwater, 0), TAVRIN_OK);
  EXPECT_LE(current, before);
}

}  // namespace
