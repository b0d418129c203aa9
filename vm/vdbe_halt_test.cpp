#include <gtest/gtest.h>

#include <string>

#include "test/support/fault_malloc.h"
#include "test/support/fault_vfs.h"
#include "vm/vdbe_test_util.h"

namespace {

using namespace vdbe_test;

int createTable(Connection& c, int iDb) {
  Program p(c.db(), 4, 0);
  p.op(OP_Transaction, iDb, 1);
  p.op(OP_CreateBtree, iDb, 1, BTREE_INTKEY);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  return rows.empty() ? 0 : std::stoi(rows[0][0]);
}

// Appends `count` rows holding their rowid to each listed (database, root) table in one statement
// (one transaction when the connection is in autocommit mode). Returns the final code.
int appendRows(Connection& c, std::vector<std::pair<int, int>> tables, int first, int count, Program** keep = nullptr) {
  auto* p = new Program(c.db(), 6, static_cast<int>(tables.size()));
  for (auto [iDb, root] : tables) p->op(OP_Transaction, iDb, 1);
  int slot = 0;
  for (auto [iDb, root] : tables) p->opInt(OP_OpenWrite, slot++, root, iDb, 1);
  for (int s = 0; s < slot; s++) {
    for (int i = first; i < first + count; i++) {
      p->op(OP_Integer, i, 1);
      p->op(OP_MakeRecord, 1, 1, 2);
      p->op(OP_Insert, s, 2, 1);
    }
  }
  p->op(OP_Halt);
  int rc = p->run();
  if (keep) {
    *keep = p;
  } else {
    delete p;
  }
  return rc;
}

i64 countRows(Connection& c, int iDb, int root) {
  Program q(c.db(), 4, 1);
  q.op(OP_Transaction, iDb, 0);
  q.opInt(OP_OpenRead, 0, root, iDb, 1);
  q.op(OP_Count, 0, 1);
  q.op(OP_ResultRow, 1, 1);
  q.op(OP_Halt);
  Rows rows;
  EXPECT_EQ(q.run(&rows), TAVRIN_DONE) << q.error();
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

TEST(VdbeHalt, OneWrittenDatabaseCommitsWithoutASuperJournal) {
  tavrin_test::FaultVfs fault("halt_one");
  Connection c(1024, "main.db", fault.vfs());
  c.attach("aux.db");
  int mainRoot = createTable(c, 0);
  int auxRoot = createTable(c, 2);
  fault.clearTrace();
  ASSERT_EQ(appendRows(c, {{0, mainRoot}}, 1, 3), TAVRIN_DONE);
  for (const auto& e : fault.trace()) {
    EXPECT_EQ(e.file.find("-mj"), std::string::npos) << e.file;
  }
  // Two written databases: a super-journal is created and deleted again.
  fault.clearTrace();
  ASSERT_EQ(appendRows(c, {{0, mainRoot}, {2, auxRoot}}, 10, 3), TAVRIN_DONE);
  bool sawSuper = false;
  for (const auto& e : fault.trace()) sawSuper = sawSuper || e.file.find("main.db-mj") != std::string::npos;
  EXPECT_TRUE(sawSuper);
  EXPECT_EQ(c.countFiles("-mj"), 0);
  EXPECT_EQ(countRows(c, 0, mainRoot), 6);
  EXPECT_EQ(countRows(c, 2, auxRoot), 3);
}

TEST(VdbeHalt, FailingEachSyncOfAMultiDatabaseCommit) {
  tavrin_test::FaultVfs fault("halt_multi");
  Connection c(1024, "main.db", fault.vfs());
  c.attach("aux.db");
  int mainRoot = createTable(c, 0);
  int auxRoot = createTable(c, 2);
  ASSERT_EQ(appendRows(c, {{0, mainRoot}, {2, auxRoot}}, 1, 2), TAVRIN_DONE);
  int failures = 0;
  int keptSuper = 0;
  for (int n = 1; n < 50; n++) {
    SCOPED_TRACE(n);
    int leftBefore = c.countFiles("-mj");
    fault.clearTrace();
    fault.failNth(tavrin_test::kOpSync, n, TAVRIN_IO_ERROR);
    Program* p = nullptr;
    int rc = appendRows(c, {{0, mainRoot}, {2, auxRoot}}, 100 * n, 2, &p);
    int fired = fault.clearFaults();
    if (fired == 0) {
      EXPECT_EQ(rc, TAVRIN_DONE) << p->error();
      delete p;
      EXPECT_EQ(c.countFiles("-mj"), leftBefore);
      break;
    }
    failures++;
    EXPECT_EQ(rc, TAVRIN_ERROR);
    EXPECT_EQ(p->resultCode() & 0xff, TAVRIN_IO_ERROR);
    delete p;
    // Which file's sync failed: the super-journal's own (it may go), or a database's or a
    // journal's after phase one began (it must stay, naming the transaction).
    std::string failedFile;
    for (const auto& e : fault.trace()) {
      if (e.op == tavrin_test::kOpSync && e.rc != TAVRIN_OK) failedFile = e.file;
    }
    bool superSync = failedFile.find("-mj") != std::string::npos;
    bool superCreated = false;
    for (const auto& e : fault.trace()) {
      superCreated = superCreated || (e.op == tavrin_test::kOpOpen && e.file.find("-mj") != std::string::npos);
    }
    if (superSync || !superCreated) {
      EXPECT_EQ(c.countFiles("-mj"), leftBefore) << failedFile;
    } else {
      EXPECT_EQ(c.countFiles("-mj"), leftBefore + 1) << failedFile;
      keptSuper++;
    }
    // Whatever happened, each database holds its committed rows only.
    EXPECT_EQ(countRows(c, 0, mainRoot), 2);
    EXPECT_EQ(countRows(c, 2, auxRoot), 2);
  }
  EXPECT_GT(failures, 2);
  EXPECT_GT(keptSuper, 0);  // some failures came after phase one began
  EXPECT_EQ(countRows(c, 0, mainRoot), 4);
  EXPECT_EQ(countRows(c, 2, auxRoot), 4);
}

TEST(VdbeHalt, OutOfMemoryAnywhereLeavesTheDatabaseIntact) {
  btree_test::TempDir dir;
  const std::string path = dir.file("oom.db");
  int root = 0;
  {
    Connection c(1024, path);
    root = createTable(c, 0);
    ASSERT_EQ(appendRows(c, {{0, root}}, 1, 20), TAVRIN_DONE);
  }
  int runs = fault_malloc::runUntilSuccess([&]() {
    Connection c(1024, path, nullptr, false);
    if (c.openRc) return c.openRc;
    Program p(c.db(), 6, 1);
    if (!p.v()) return TAVRIN_NO_MEMORY;
    p.op(OP_Transaction, 0, 1);
    p.opInt(OP_OpenWrite, 0, root, 0, 1);
    for (int i = 100; i < 140; i++) {
      p.op4(OP_String8, 0, 1, 0, "a longer text value to fill pages", P4_STATIC);
      p.op(OP_Integer, i, 3);
      p.op(OP_MakeRecord, 1, 1, 2);
      p.op(OP_Insert, 0, 2, 3);
    }
    p.op(OP_Halt);
    p.ready();
    if (c.db()->mallocFailed) return TAVRIN_NO_MEMORY;
    int rc = p.run();
    if (rc == TAVRIN_DONE) return TAVRIN_OK;
    return p.resultCode();
  });
  EXPECT_GT(runs, 10);
  Connection c(1024, path);
  EXPECT_EQ(countRows(c, 0, root), 60);  // the failed runs committed nothing
}

TEST(VdbeHalt, WriteErrorsRollBack) {
  tavrin_test::FaultVfs fault("halt_io");
  btree_test::TempDir dir;
  const std::string path = dir.file("io.db");
  int root = 0;
  {
    Connection c(1024, path, fault.vfs());
    root = createTable(c, 0);
    ASSERT_EQ(appendRows(c, {{0, root}}, 1, 5), TAVRIN_DONE);
  }
  for (int n = 1; n < 40; n++) {
    SCOPED_TRACE(n);
    Connection c(1024, path, fault.vfs());
    fault.failNth(tavrin_test::kOpWrite, n, TAVRIN_IO_ERROR);
    int rc = appendRows(c, {{0, root}}, 1000, 300);
    int fired = fault.clearFaults();
    if (!fired) {
      EXPECT_EQ(rc, TAVRIN_DONE);
      EXPECT_EQ(countRows(c, 0, root), 305);
      break;
    }
    EXPECT_EQ(rc, TAVRIN_ERROR);
    EXPECT_EQ(countRows(c, 0, root), 5);
  }
}

TEST(VdbeHalt, CommitThatMeetsAReaderReturnsBusyAndCanBeRetried) {
  Connection c;
  int root = createTable(c, 0);
  Program begin(c.db());
  begin.op(OP_AutoCommit, 0, 0);
  begin.op(OP_Halt);
  ASSERT_EQ(begin.run(), TAVRIN_DONE);
  ASSERT_EQ(appendRows(c, {{0, root}}, 1, 3), TAVRIN_DONE);
  // Another connection reads the file.
  Btree* reader = nullptr;
  ASSERT_EQ(btree_test::openBtree(c.path("main.db"), &reader), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(reader, 0, nullptr), TAVRIN_OK);
  Program commit(c.db());
  commit.op(OP_AutoCommit, 1, 0);
  commit.op(OP_Halt);
  EXPECT_EQ(commit.run(), TAVRIN_DB_LOCKED);
  EXPECT_EQ(c.db()->autoCommit, 0);
  EXPECT_EQ(commit.v()->state, VDBE_RUN_STATE);
  (void)tavrin3BtreeCommit(reader);
  (void)tavrin3BtreeClose(reader);
  EXPECT_EQ(commit.run(), TAVRIN_DONE) << commit.error();
  EXPECT_EQ(c.db()->autoCommit, 1);
  EXPECT_EQ(btreeTxnState(c.btree()), TRANS_NONE);
  EXPECT_EQ(countRows(c, 0, root), 3);
}

TEST(VdbeHalt, ForeignKeyCounterFailsTheStatement) {
  Connection c;
  int root = createTable(c, 0);
  Program p(c.db(), 4, 1);
  p.op(OP_Transaction, 0, 1);
  p.opInt(OP_OpenWrite, 0, root, 0, 1);
  p.op(OP_Integer, 1, 1);
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_Insert, 0, 2, 1);
  p.op(OP_FkCounter, 0, 1);
  p.op(OP_Halt);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(p.resultCode(), TAVRIN_CONSTRAINT_FAILED | (3 << 8));
  EXPECT_EQ(countRows(c, 0, root), 0);
}

}  // namespace

namespace {

using namespace vdbe_test;

void lengthOf(tavrin3_context* ctx, int, tavrin3_value** argv) {
  tavrin3_result_int64(ctx, tavrin3_value_bytes(argv[0]));
}
FunctionDef lengthDef{1, FUNC_UTF8, nullptr, nullptr, lengthOf, nullptr, nullptr, nullptr, "len", {}};

// Every allocation of a program that uses an ephemeral index, the sorter, a row set, string
// building and a function call fails in turn; each run must end in "out of memory" and free
// everything.
TEST(VdbeHalt, OutOfMemoryInEveryOpcodeFamily) {
  int runs = fault_malloc::runUntilSuccess([&]() {
    // The default page size: the helper that opens the file ignores a failed page-size change.
    Connection c(4096, "m.db", nullptr, false);
    if (c.openRc) return c.openRc;
    KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 1);
    if (!info) return TAVRIN_NO_MEMORY;
    KeyInfo* sortInfo = tavrin3KeyInfoAlloc(c.db(), 1, 0);
    if (!sortInfo) {
      tavrin3KeyInfoUnref(info);
      return TAVRIN_NO_MEMORY;
    }
    Program p(c.db(), 12, 3);
    if (!p.v()) {
      tavrin3KeyInfoUnref(info);
      tavrin3KeyInfoUnref(sortInfo);
      return TAVRIN_NO_MEMORY;
    }
    p.op4(OP_OpenEphemeral, 0, 2, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
    p.op4(OP_SorterOpen, 1, 1, 0, reinterpret_cast<char*>(sortInfo), P4_KEYINFO);
    int loop = p.label();
    p.op(OP_Integer, 30, 1);
    p.resolve(loop);
    p.op4(OP_String8, 0, 2, 0, "abc", P4_STATIC);
    p.op(OP_Concat, 1, 2, 3);
    tavrin3VdbeAddFunctionCall(p.parse(), 0, 3, 4, 1, &lengthDef, 0);
    p.op(OP_MakeRecord, 3, 2, 5);
    p.op(OP_IdxInsert, 0, 5);
    p.op(OP_SorterInsert, 1, 5);
    p.op(OP_RowSetAdd, 6, 1);
    p.op(OP_DecrJumpZero, 1, 0);
    tavrin3VdbeChangeP2(p.v(), -1, tavrin3VdbeCurrentAddr(p.v()) + 1);
    p.op(OP_Goto, 0, loop);
    int done = p.label();
    p.op(OP_SorterSort, 1, done);
    int top = p.op(OP_SorterData, 1, 7, 0);
    p.op(OP_SorterNext, 1, top);
    p.resolve(done);
    int read = p.label();
    int top2 = p.op(OP_RowSetRead, 6, read, 8);
    p.op(OP_Goto, 0, top2);
    p.resolve(read);
    p.op(OP_Halt);
    p.ready();
    if (c.db()->mallocFailed) return TAVRIN_NO_MEMORY;
    int rc = p.run();
    if (rc == TAVRIN_DONE) return TAVRIN_OK;
    return p.resultCode();
  });
  EXPECT_GT(runs, 20);
}

}  // namespace
