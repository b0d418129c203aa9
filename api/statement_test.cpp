// Prepared statements and the transaction statements through the public interface: tails and
// several statements in one text, length rules, the misuse rules, savepoint nesting, busy
// handling between two connections and between two processes, out-of-memory loops.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

#include "api/api_test_util.h"
#include "api/tavrin3.h"
#include "test/support/fault_malloc.h"
#include "test/support/fault_vfs.h"
#include "test/support/log_capture.h"

namespace {

using api_test::Db;
using api_test::TempDir;

struct TailCase {
  const char* sql;
  int nBytes;
  int wantRc;
  bool wantStatement;
  const char* wantSql;   // tavrin3_sql of the statement
  const char* wantTail;  // what remains
};

const TailCase kTailCases[] = {
    {"BEGIN; COMMIT;", -1, TAVRIN_OK, true, "BEGIN;", " COMMIT;"},
    {"BEGIN", -1, TAVRIN_OK, true, "BEGIN", ""},
    {"  -- only a comment\n", -1, TAVRIN_OK, false, nullptr, ""},
    {"/* c */ ;; BEGIN", -1, TAVRIN_OK, true, "/* c */ ;; BEGIN", ""},
    {"SAVEPOINT x; RELEASE x", 12, TAVRIN_OK, true, "SAVEPOINT x;", " RELEASE x"},
    {"SAVEPOINT x; RELEASE x", 5, TAVRIN_ERROR, false, nullptr, "OINT x; RELEASE x"},  // "SAVEP" is not SQL
    {"BEGIN\0COMMIT", 12, TAVRIN_OK, true, "BEGIN", ""},  // the text ends at the zero byte
    {"BEGN", -1, TAVRIN_ERROR, false, nullptr, nullptr},
    {"", -1, TAVRIN_OK, false, nullptr, ""},
};

TEST(Prepare, TailsAndSeveralStatements) {
  TempDir dir;
  Db db(dir.file("p.db"));
  for (const TailCase& c : kTailCases) {
    tavrin3_stmt* stmt = reinterpret_cast<tavrin3_stmt*>(1);
    const char* tail = nullptr;
    int rc = tavrin3_prepare_v2(db, c.sql, c.nBytes, &stmt, &tail);
    EXPECT_EQ(rc, c.wantRc) << c.sql << ": " << tavrin3_errmsg(db);
    EXPECT_EQ(stmt != nullptr, c.wantStatement) << c.sql << " " << c.nBytes << ": " << tavrin3_errmsg(db);
    if (stmt && c.wantSql) {
      EXPECT_STREQ(tavrin3_sql(stmt), c.wantSql) << c.sql;
    }
    if (c.wantTail) {
      ASSERT_NE(tail, nullptr) << c.sql;
      EXPECT_EQ(std::string(tail), c.wantTail) << c.sql;
    }
    if (stmt) {
      EXPECT_EQ(tavrin3_step(stmt), TAVRIN_DONE) << c.sql;
      EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK) << c.sql;
    }
    (void)db.exec("ROLLBACK");
  }
}

TEST(Prepare, ErrorsCarryTheirMessages) {
  TempDir dir;
  Db db(dir.file("e.db"));
  struct Case {
    const char* sql;
    int wantRc;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"BEGN", TAVRIN_ERROR, "near \"BEGN\": syntax error"},
      {"BEGIN; BEGIN", TAVRIN_ERROR, "cannot start a transaction within a transaction"},
      {"RELEASE nosuch", TAVRIN_ERROR, "no such savepoint: nosuch"},
      {"ROLLBACK TO nosuch", TAVRIN_ERROR, "no such savepoint: nosuch"},
      {"ROLLBACK", TAVRIN_ERROR, "cannot rollback - no transaction is active"},
      {"COMMIT", TAVRIN_ERROR, "cannot commit - no transaction is active"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db.exec(c.sql), c.wantRc) << c.sql;
    EXPECT_EQ(db.lastError(), c.wantMessage) << c.sql;
    (void)db.exec("ROLLBACK");
  }
}

TEST(Prepare, LengthLimitAndUtf16) {
  TempDir dir;
  Db db(dir.file("u.db"));
  tavrin3_stmt* stmt = nullptr;
  tavrin3_limit(db, TAVRIN_LIMIT_SQL_LENGTH, 4);
  EXPECT_EQ(tavrin3_prepare_v2(db, "BEGIN", 5, &stmt, nullptr), TAVRIN_TOO_BIG);
  EXPECT_STREQ(tavrin3_errmsg(db), "statement too long");
  tavrin3_limit(db, TAVRIN_LIMIT_SQL_LENGTH, 1000);

  const char16_t text[] = u"BEGIN; COMMIT";
  const void* tail = nullptr;
  ASSERT_EQ(tavrin3_prepare16_v2(db, text, -1, &stmt, &tail), TAVRIN_OK);
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(static_cast<const char16_t*>(tail), text + 6);
  EXPECT_STREQ(tavrin3_sql(stmt), "BEGIN;");
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  // A byte count stops the text as well.
  ASSERT_EQ(tavrin3_prepare16(db, text, 10, &stmt, &tail), TAVRIN_OK);
  EXPECT_STREQ(tavrin3_sql(stmt), "BEGIN");
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

TEST(Step, RunsAgainAfterDoneAndFollowsTheStateRules) {
  TempDir dir;
  Db db(dir.file("s.db"));
  tavrin3_stmt* begin = nullptr;
  tavrin3_stmt* commit = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_stmt_busy(begin), 0);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(tavrin3_step(begin), TAVRIN_DONE);
    EXPECT_EQ(tavrin3_get_autocommit(db), 0);
    EXPECT_EQ(tavrin3_step(commit), TAVRIN_DONE);
    EXPECT_EQ(tavrin3_get_autocommit(db), 1);
  }
  // With the legacy prepare a run-time failure shows as TAVRIN_ERROR from step and the specific
  // code from reset; the statement stays usable.
  tavrin3_stmt* legacy = nullptr;
  ASSERT_EQ(tavrin3_prepare(db, "COMMIT", -1, &legacy, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3_step(legacy), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_reset(legacy), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_step(begin), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_step(legacy), TAVRIN_DONE);
  EXPECT_EQ(tavrin3_finalize(legacy), TAVRIN_OK);
  // Binding needs a statement that is ready: this one has finished its run.
  EXPECT_EQ(tavrin3_bind_int(begin, 1, 1), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_reset(begin), TAVRIN_OK);
  // Parameters: none here, so every index is out of range.
  EXPECT_EQ(tavrin3_bind_parameter_count(begin), 0);
  EXPECT_EQ(tavrin3_bind_int(begin, 0, 1), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_bind_int(begin, 1, 1), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_errcode(db), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_bind_parameter_index(begin, ":a"), 0);
  EXPECT_EQ(tavrin3_bind_parameter_name(begin, 1), nullptr);
  // No result row: columns read as NULL and set TAVRIN_RANGE; names are null without an error.
  EXPECT_EQ(tavrin3_column_count(begin), 0);
  EXPECT_EQ(tavrin3_data_count(begin), 0);
  EXPECT_EQ(tavrin3_column_name(begin, 0), nullptr);
  EXPECT_EQ(tavrin3_column_text(begin, 0), nullptr);
  EXPECT_EQ(tavrin3_errcode(db), TAVRIN_RANGE);
  EXPECT_EQ(tavrin3_stmt_status(begin, TAVRIN_STMTSTATUS_RUN, 0), 4);
  EXPECT_EQ(tavrin3_stmt_status(begin, TAVRIN_STMTSTATUS_RUN, 1), 4);
  EXPECT_EQ(tavrin3_stmt_status(begin, TAVRIN_STMTSTATUS_RUN, 0), 0);
  char* expanded = tavrin3_expanded_sql(begin);
  EXPECT_STREQ(expanded, "BEGIN");
  tavrin3_free(expanded);
  EXPECT_EQ(tavrin3_finalize(begin), TAVRIN_OK);
  EXPECT_EQ(tavrin3_finalize(commit), TAVRIN_OK);
}

TEST(Transactions, SavepointNesting) {
  TempDir dir;
  Db db(dir.file("sp.db"));
  struct Step {
    const char* sql;
    int wantRc;
    int wantAutocommit;
  };
  const Step steps[] = {
      {"SAVEPOINT a", TAVRIN_OK, 0},       // outside a transaction, a savepoint starts one
      {"SAVEPOINT b", TAVRIN_OK, 0},
      {"SAVEPOINT \"c\"", TAVRIN_OK, 0},
      {"ROLLBACK TO b", TAVRIN_OK, 0},     // b stays, c is gone
      {"RELEASE c", TAVRIN_ERROR, 0},
      {"RELEASE b", TAVRIN_OK, 0},
      {"RELEASE b", TAVRIN_ERROR, 0},
      {"RELEASE a", TAVRIN_OK, 1},         // releasing the outermost one commits
      {"BEGIN", TAVRIN_OK, 0},
      {"SAVEPOINT a", TAVRIN_OK, 0},
      {"RELEASE a", TAVRIN_OK, 0},         // inside BEGIN the transaction stays open
      {"SAVEPOINT a; SAVEPOINT a", TAVRIN_OK, 0},
      {"RELEASE SAVEPOINT a", TAVRIN_OK, 0},  // the newer of the two names
      {"ROLLBACK TO SAVEPOINT a", TAVRIN_OK, 0},
      {"END TRANSACTION", TAVRIN_OK, 1},
      {"BEGIN EXCLUSIVE", TAVRIN_OK, 0},
      {"ROLLBACK TRANSACTION", TAVRIN_OK, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(db.exec(s.sql), s.wantRc) << s.sql << ": " << db.lastError();
    EXPECT_EQ(tavrin3_get_autocommit(db), s.wantAutocommit) << s.sql;
  }
}

int countingBusy(void* arg, int retries) {
  int* calls = static_cast<int*>(arg);
  ++*calls;
  return retries < 2;  // two retries, then give up
}

TEST(Transactions, BusyBetweenTwoConnections) {
  TempDir dir;
  Db a(dir.file("b.db"));
  Db b(dir.file("b.db"));
  ASSERT_EQ(a.exec("BEGIN IMMEDIATE"), TAVRIN_OK);
  EXPECT_EQ(tavrin3_txn_state(a, "main"), TAVRIN_TXN_WRITE);
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE"), TAVRIN_DB_LOCKED);
  EXPECT_EQ(b.lastError(), "database is locked");
  int calls = 0;
  ASSERT_EQ(tavrin3_busy_handler(b, countingBusy, &calls), TAVRIN_OK);
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE"), TAVRIN_DB_LOCKED);
  EXPECT_EQ(calls, 3);
  // A deferred transaction takes no lock until it needs one.
  EXPECT_EQ(b.exec("BEGIN; COMMIT"), TAVRIN_OK);
  ASSERT_EQ(a.exec("COMMIT"), TAVRIN_OK);
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
  // A zero timeout removes the handler.
  ASSERT_EQ(tavrin3_busy_timeout(b, 0), TAVRIN_OK);
  ASSERT_EQ(a.exec("BEGIN EXCLUSIVE"), TAVRIN_OK);
  calls = 0;
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE"), TAVRIN_DB_LOCKED);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a.exec("ROLLBACK"), TAVRIN_OK);
}

TEST(Transactions, BusyBetweenTwoProcesses) {
  TempDir dir;
  std::string path = dir.file("proc.db");
  { Db init(path); ASSERT_EQ(init.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK); }
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child holds a write lock until told to commit.
    tavrin3_db* db = nullptr;
    int ok = tavrin3_open(path.c_str(), &db) == TAVRIN_OK &&
             tavrin3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == TAVRIN_OK;
    char c = ok ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(3);
    ok = tavrin3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == TAVRIN_OK;
    c = ok ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1) _exit(4);
    _exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    Db db(path);
    EXPECT_EQ(db.exec("BEGIN IMMEDIATE"), TAVRIN_DB_LOCKED);
    c = 'g';
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(db.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(Exec, StopsAtTheFirstFailureAndReportsIt) {
  TempDir dir;
  Db db(dir.file("x.db"));
  EXPECT_EQ(db.exec("BEGIN; COMMIT; COMMIT; BEGIN"), TAVRIN_ERROR);
  EXPECT_EQ(db.lastError(), "cannot commit - no transaction is active");
  EXPECT_EQ(tavrin3_get_autocommit(db), 1);  // the last BEGIN did not run
  EXPECT_EQ(tavrin3_exec(db, nullptr, nullptr, nullptr, nullptr), TAVRIN_OK);
  char* err = reinterpret_cast<char*>(1);
  EXPECT_EQ(tavrin3_exec(db, "  ", nullptr, nullptr, &err), TAVRIN_OK);
  EXPECT_EQ(err, nullptr);
  char** table = nullptr;
  int rows = -1, columns = -1;
  EXPECT_EQ(tavrin3_get_table(db, "BEGIN; ROLLBACK", &table, &rows, &columns, nullptr), TAVRIN_OK);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(columns, 0);
  tavrin3_free_table(table);
}

TEST(OutOfMemory, OpenPrepareStepClose) {
  TempDir dir;
  std::string path = dir.file("oom.db");
  { Db init(path); }
  fault_malloc::runUntilSuccess([&] {
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open(path.c_str(), &db);
    if (rc != TAVRIN_OK) {
      if (db) (void)tavrin3_close(db);
      return rc;
    }
    rc = tavrin3_exec(db, "BEGIN IMMEDIATE; SAVEPOINT a; RELEASE a; COMMIT", nullptr, nullptr, nullptr);
    if (rc != TAVRIN_OK) (void)tavrin3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    return rc;
  });
}

}  // namespace

namespace {

// Every failing read, write, sync, lock or open of a transaction's life comes back as an error
// code (never a crash) and leaves the connection usable.
TEST(IoErrors, OpenAndTransactionStatementsUnderFailingCalls) {
  TempDir dir;
  std::string path = dir.file("io.db");
  { Db init(path); ASSERT_EQ(init.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK); }
  tavrin_test::FaultVfs vfs("fault-api");
  const tavrin_test::FaultOp kinds[] = {tavrin_test::kOpOpen, tavrin_test::kOpRead, tavrin_test::kOpWrite,
                                        tavrin_test::kOpSync, tavrin_test::kOpLock, tavrin_test::kOpFileSize};
  for (tavrin_test::FaultOp kind : kinds) {
    for (int n = 1; n < 40; n++) {
      vfs.clearFaults();
      vfs.failNth(kind, n, TAVRIN_IO_ERROR);
      tavrin3_db* db = nullptr;
      int rc = tavrin3_open_v2(path.c_str(), &db, TAVRIN_OPEN_READ_WRITE, "fault-api");
      if (rc == TAVRIN_OK) {
        rc = tavrin3_exec(db, "BEGIN IMMEDIATE; SAVEPOINT a; RELEASE a; COMMIT", nullptr, nullptr, nullptr);
        if (rc != TAVRIN_OK) (void)tavrin3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      int fired = vfs.clearFaults();
      EXPECT_EQ(tavrin3_close(db), TAVRIN_OK) << faultOpName(kind) << " " << n;
      if (fired == 0) {
        EXPECT_EQ(rc, TAVRIN_OK) << faultOpName(kind) << " " << n;
        break;
      }
    }
  }
  // The file is still a good database.
  Db after(path);
  EXPECT_EQ(after.exec("BEGIN IMMEDIATE; COMMIT"), TAVRIN_OK);
}

}  // namespace

namespace {

TEST(Prepare, BadTextIsAnErrorNeverACrash) {
  TempDir dir;
  Db db(dir.file("t.db"));
  tavrin3_stmt* stmt = nullptr;
  // Invalid UTF-8 inside a string literal is kept byte for byte.
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT 'a\xff\xfe'", -1, &stmt, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3_step(stmt), TAVRIN_ROW);
  EXPECT_EQ(tavrin3_column_bytes(stmt, 0), 3);
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  // As a name it is a name that does not exist.
  EXPECT_EQ(tavrin3_prepare_v2(db, "SELECT \xff", -1, &stmt, nullptr), TAVRIN_ERROR);
  EXPECT_EQ(stmt, nullptr);
  // A lone surrogate in UTF-16 text.
  const char16_t broken[] = {u'S', u'E', u'L', u'E', u'C', u'T', u' ', u'\'', 0xD800, u'\'', 0};
  const void* tail = nullptr;
  int rc = tavrin3_prepare16_v2(db, broken, -1, &stmt, &tail);
  if (rc == TAVRIN_OK) {
    EXPECT_EQ(tavrin3_step(stmt), TAVRIN_ROW);
    EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
  } else {
    EXPECT_EQ(rc, TAVRIN_ERROR);
    EXPECT_EQ(stmt, nullptr);
  }
  // An embedded zero byte ends the text.
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT 1\0 garbage", 17, &stmt, nullptr), TAVRIN_OK);
  EXPECT_STREQ(tavrin3_sql(stmt), "SELECT 1");
  EXPECT_EQ(tavrin3_finalize(stmt), TAVRIN_OK);
}

TEST(OutOfMemory, PrepareBindStepColumns) {
  TempDir dir;
  Db db(dir.file("ob.db"));
  fault_malloc::runUntilSuccess([&] {
    tavrin3_stmt* stmt = nullptr;
    int rc = tavrin3_prepare_v2(db, "SELECT ?1 || 'x', :b + 1", -1, &stmt, nullptr);
    if (rc != TAVRIN_OK) return rc;
    rc = tavrin3_bind_text(stmt, 1, "text", -1, TAVRIN_TRANSIENT);
    if (rc == TAVRIN_OK) rc = tavrin3_bind_int(stmt, 2, 41);
    if (rc == TAVRIN_OK) {
      rc = tavrin3_step(stmt);
      if (rc == TAVRIN_ROW) {
        const unsigned char* z = tavrin3_column_text(stmt, 0);
        const void* z16 = tavrin3_column_text16(stmt, 1);
        rc = (z && z16) ? TAVRIN_OK : tavrin3_errcode(db);
        if (rc == TAVRIN_OK) {
          EXPECT_STREQ(reinterpret_cast<const char*>(z), "textx");
          EXPECT_EQ(tavrin3_column_int(stmt, 1), 42);
        }
      }
    }
    int frc = tavrin3_finalize(stmt);
    return rc != TAVRIN_OK ? rc : frc;
  });
}

}  // namespace

namespace {

// With a serialized connection two threads may share it: every call takes the connection mutex.
TEST(Threads, TwoThreadsShareASerializedConnection) {
  TempDir dir;
  Db db(dir.file("th.db"), TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_FULL_MUTEX);
  ASSERT_EQ(db.rc(), TAVRIN_OK);
  ASSERT_NE(tavrin3_db_mutex(db), nullptr);
  std::atomic<int> wrong{0};
  auto work = [&](int base) {
    for (int i = 0; i < 300; i++) {
      tavrin3_stmt* stmt = nullptr;
      if (tavrin3_prepare_v2(db, "SELECT ?1 * 2", -1, &stmt, nullptr) != TAVRIN_OK) {
        wrong++;
        continue;
      }
      (void)tavrin3_bind_int(stmt, 1, base + i);
      if (tavrin3_step(stmt) != TAVRIN_ROW || tavrin3_column_int(stmt, 0) != 2 * (base + i)) wrong++;
      (void)tavrin3_finalize(stmt);
    }
  };
  std::thread a(work, 0), b(work, 100000);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
