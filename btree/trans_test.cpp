// Transactions: commit ends the shared state's transaction exactly once, rollback and
// savepoints restore content and treat cursors as documented, meta values persist, and
// shared-cache handles keep their own read-only flag and table locks.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sys/wait.h>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

Pgno createTableWithRows(Btree* p, int rows, int size) {
  Pgno root = 0;
  EXPECT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
  EXPECT_EQ(tavrin3BtreeCreateTable(p, &root, BTREE_INTKEY), TAVRIN_OK);
  {
    Cursor cur;
    EXPECT_EQ(cur.open(p, root, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 1; i <= rows; i++) {
      EXPECT_EQ(insertRow(cur.get(), i, payload(static_cast<u32>(i), size)), TAVRIN_OK);
    }
  }
  EXPECT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
  return root;
}

TEST(Transactions, CommitEndsTheSharedTransactionOnce) {
  TempDir dir;
  std::string path = dir.file("a.db");
  BtreeHandle a, b;
  ASSERT_EQ(openBtree(path, &a.p), TAVRIN_OK);
  ASSERT_EQ(openBtree(path, &b.p), TAVRIN_OK);
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(tavrin3BtreeBeginTrans(a.p, 1, nullptr), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(a.p, BTREE_USER_VERSION, static_cast<u32>(round + 1)), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCommit(a.p), TAVRIN_OK);
    // Nothing of the transaction is left: no count, no page 1, no lock on the file.
    EXPECT_EQ(a.p->bt->transactionCount, 0);
    EXPECT_EQ(a.p->bt->inTransaction, TRANS_NONE);
    EXPECT_EQ(a.p->bt->page1, nullptr);
    EXPECT_EQ(tavrin3PagerState(a.p->bt->pager), PAGER_STATE_OPEN);
    // So another handle on the file (its own pager) can write at once.
    ASSERT_EQ(tavrin3BtreeBeginTrans(b.p, 1, nullptr), TAVRIN_OK);
    u32 v = 0;
    btreeGetMeta(b.p, BTREE_USER_VERSION, &v);
    EXPECT_EQ(v, static_cast<u32>(round + 1));
    ASSERT_EQ(tavrin3BtreeCommit(b.p), TAVRIN_OK);
  }
}

TEST(Transactions, RollbackRestoresContentAndTripsCursors) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("b.db"), &h.p), TAVRIN_OK);
  Pgno root = createTableWithRows(h.p, 50, 100);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  for (int i = 51; i <= 300; i++) {
    ASSERT_EQ(insertRow(cur.get(), i, payload(1, 100)), TAVRIN_OK);
  }
  int empty = 0;
  ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_ABORT_ROLLBACK, 0), TAVRIN_OK);
  // A tripped cursor answers with the trip code until it is closed.
  int res = 0;
  EXPECT_EQ(tavrin3BtreeTableMoveto(cur.get(), 5, 0, &res), TAVRIN_ABORT_ROLLBACK);
  EXPECT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_ABORT_ROLLBACK);
  EXPECT_EQ(btreeStepNext(cur.get()), TAVRIN_ABORT_ROLLBACK);
  cur.close();
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
  int rc = 0;
  EXPECT_EQ(readTable(h.p, root, &rc).size(), 50u);
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(Transactions, StatementRollbackKeepsReadersGoing) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("c.db"), &h.p), TAVRIN_OK);
  Pgno root = createTableWithRows(h.p, 200, 50);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Cursor reader, writer;
  ASSERT_EQ(reader.open(h.p, root, 0), TAVRIN_OK);
  ASSERT_EQ(writer.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  int res = 0;
  ASSERT_EQ(tavrin3BtreeTableMoveto(reader.get(), 100, 0, &res), TAVRIN_OK);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(btreeBeginStmt(h.p, 1), TAVRIN_OK);
  for (int i = 1000; i < 1400; i++) {
    ASSERT_EQ(insertRow(writer.get(), i, payload(2, 300)), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3BtreeSavepoint(h.p, SAVEPOINT_ROLLBACK, 0), TAVRIN_OK);
  // The reader was saved before the rollback and continues from its row.
  ASSERT_EQ(btreeStepNext(reader.get()), TAVRIN_OK);
  EXPECT_EQ(btreeIntegerKey(reader.get()), 101);
  EXPECT_EQ(currentPayload(reader.get()), payload(101, 50));
  reader.close();
  writer.close();
  int rc = 0;
  EXPECT_EQ(readTable(h.p, root, &rc).size(), 200u);
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(Transactions, MetaValuesPersistAndIncrementalVacuumFollowsMeta7) {
  TempDir dir;
  std::string path = dir.file("d.db");
  {
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_SCHEMA_VERSION, 77), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_APPLICATION_ID, 0xfeedbeef), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_INCR_VACUUM, 1), TAVRIN_OK);
    EXPECT_EQ(btreeGetAutoVacuum(h.p), BTREE_AUTOVACUUM_INCR);
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  int cookie = 0;
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, &cookie), TAVRIN_OK);
  EXPECT_EQ(cookie, 77);
  u32 v = 0;
  btreeGetMeta(h.p, BTREE_APPLICATION_ID, &v);
  EXPECT_EQ(v, 0xfeedbeefu);
  EXPECT_EQ(btreeGetAutoVacuum(h.p), BTREE_AUTOVACUUM_INCR);
  // Once the file exists its page size and vacuum mode are fixed.
  EXPECT_EQ(tavrin3BtreeSetPageSize(h.p, 4096, 0, 0), TAVRIN_READ_ONLY);
  EXPECT_EQ(btreeSetAutoVacuum(h.p, BTREE_AUTOVACUUM_NONE), TAVRIN_READ_ONLY);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(Transactions, StaleSizeFieldIsRewrittenByTheNextWriteTransaction) {
  TempDir dir;
  std::string path = dir.file("e.db");
  Pgno root;
  {
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p), TAVRIN_OK);
    root = createTableWithRows(h.p, 30, 200);
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char counter[4];
  f.seekg(24);
  f.read(counter, 4);
  counter[3] = static_cast<char>(counter[3] ^ 0x55);  // version-valid-for no longer matches
  f.seekp(92);
  f.write(counter, 4);
  f.seekp(28);
  const char zero[4] = {0, 0, 0, 0};
  f.write(zero, 4);
  f.close();
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno pages = btreeLastPage(h.p);
  EXPECT_GT(pages, 1u);
  EXPECT_EQ(tavrin3Get4byte(&h.p->bt->page1->data[28]), pages);
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(SharedCache, ReadOnlyHandleCannotWriteThroughAWritableCache) {
  TempDir dir;
  std::string path = dir.file("f.db");
  tavrin3_db db1{}, db2{};
  const int shared = TAVRIN_OPEN_SHARED_CACHE | TAVRIN_OPEN_MAIN_DB;
  Btree* writer = nullptr;
  Btree* reader = nullptr;
  ASSERT_EQ(tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), &db1, &writer, 0,
                             shared | TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE),
            TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), &db2, &reader, 0, shared | TAVRIN_OPEN_READ_ONLY),
            TAVRIN_OK);
  EXPECT_EQ(writer->bt, reader->bt);  // one shared state
  // A second handle of the same connection on the same cache is refused.
  Btree* again = nullptr;
  EXPECT_EQ(tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), &db1, &again, 0,
                             shared | TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE),
            TAVRIN_CONSTRAINT_FAILED);
  EXPECT_EQ(again, nullptr);

  EXPECT_EQ(tavrin3BtreeBeginTrans(reader, 1, nullptr), TAVRIN_READ_ONLY);
  EXPECT_TRUE(btreeIsReadonly(reader));
  EXPECT_FALSE(btreeIsReadonly(writer));
  ASSERT_EQ(tavrin3BtreeBeginTrans(writer, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(writer, &root, BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(writer), TAVRIN_OK);

  // A reader's table lock blocks the writer's write lock on that table.
  ASSERT_EQ(tavrin3BtreeBeginTrans(reader, 0, nullptr), TAVRIN_OK);
  ASSERT_EQ(btreeLockTable(reader, root, 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(writer, 1, nullptr), TAVRIN_OK);
  EXPECT_EQ(btreeLockTable(writer, root, 1), TAVRIN_TABLE_LOCKED_SHARED_CACHE);
  EXPECT_TRUE(writer->bt->btsFlags & BTS_PENDING);
  ASSERT_EQ(tavrin3BtreeCommit(reader), TAVRIN_OK);
  EXPECT_EQ(btreeLockTable(writer, root, 1), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(writer), TAVRIN_OK);
  EXPECT_EQ(writer->bt->transactionCount, 0);
  ASSERT_EQ(tavrin3BtreeClose(reader), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeClose(writer), TAVRIN_OK);
}


// Opens path for connection db (which supplies the busy and auto-vacuum callbacks).
int openForConnection(const std::string& path, tavrin3_db* db, Btree** out, int autoVacuum = BTREE_AUTOVACUUM_NONE,
                      int extraFlags = 0) {
  int rc = tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), db, out, 0,
                            TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB | extraFlags);
  if (rc != TAVRIN_OK) return rc;
  tavrin3BtreeSetPagerFlags(*out, PAGER_SYNCHRONOUS_OFF);
  (void)tavrin3BtreeSetPageSize(*out, 1024, 0, 0);
  return btreeSetAutoVacuum(*out, autoVacuum);
}

// A busy callback that gives up after `giveUpAt` calls, or ends the blocking writer's
// transaction on call `releaseAt` (so the next attempt finds the file free).
struct BusyProbe {
  std::vector<int> retries;  // the count each call received
  int giveUpAt = 1 << 30;
  int releaseAt = 1 << 30;
  Btree* blocker = nullptr;
  static int call(void* arg, int n) {
    BusyProbe* b = static_cast<BusyProbe*>(arg);
    b->retries.push_back(n);
    int calls = static_cast<int>(b->retries.size());
    if (calls == b->releaseAt && b->blocker) {
      EXPECT_EQ(tavrin3BtreeCommit(b->blocker), TAVRIN_OK);
    }

    return calls >= b->giveUpAt ? 0 : 1;
  }
};

TEST(BusyHandler, WriterRetriesThroughTheCallbackUntilTheLockIsFree) {
  TempDir dir;
  std::string path = dir.file("busy.db");
  tavrin3_db db1{}, db2{};
  BtreeHandle a, b;
  ASSERT_EQ(openForConnection(path, &db1, &a.p), TAVRIN_OK);
  ASSERT_EQ(openForConnection(path, &db2, &b.p), TAVRIN_OK);
  Pgno root = createTableWithRows(a.p, 10, 50);

  struct Case {
    const char* what;
    int giveUpAt, releaseAt;
    int rc;
    std::vector<int> retries;
  };
  const Case cases[] = {
      {"no callback: busy at once", 0, 0, TAVRIN_DB_LOCKED, {}},
      {"callback gives up on its third call", 3, 1 << 30, TAVRIN_DB_LOCKED, {0, 1, 2}},
      {"the writer commits during the second call", 1 << 30, 2, TAVRIN_OK, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusyProbe probe;
    probe.giveUpAt = c.giveUpAt;
    probe.releaseAt = c.releaseAt;
    probe.blocker = a.p;
    db2.busyHandler = {c.giveUpAt ? BusyProbe::call : nullptr, &probe, 0};
    ASSERT_EQ(tavrin3BtreeBeginTrans(a.p, 1, nullptr), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(a.p, BTREE_USER_VERSION, 7), TAVRIN_OK);
    EXPECT_EQ(tavrin3BtreeBeginTrans(b.p, 1, nullptr), c.rc);
    EXPECT_EQ(probe.retries, c.retries);
    if (c.rc == TAVRIN_OK) {
      // The retry saw the committed change and now holds the write transaction.
      u32 v = 0;
      btreeGetMeta(b.p, BTREE_USER_VERSION, &v);
      EXPECT_EQ(v, 7u);
      {
        Cursor cur;
        ASSERT_EQ(cur.open(b.p, root, BTREE_WRCSR), TAVRIN_OK);
        ASSERT_EQ(insertRow(cur.get(), 11, payload(11, 50)), TAVRIN_OK);
      }
      ASSERT_EQ(tavrin3BtreeCommit(b.p), TAVRIN_OK);
    } else {
      EXPECT_EQ(b.p->inTrans, TRANS_NONE);
      if (c.giveUpAt) {
        // A refusal holds for the rest of the statement: no further calls.
        EXPECT_EQ(db2.busyHandler.count, -1);
        EXPECT_EQ(tavrin3BtreeBeginTrans(b.p, 1, nullptr), TAVRIN_DB_LOCKED);
        EXPECT_EQ(probe.retries.size(), c.retries.size());
      }
      ASSERT_EQ(tavrin3BtreeCommit(a.p), TAVRIN_OK);
    }
  }
  ASSERT_EQ(tavrin3BtreeBeginTrans(a.p, 0, nullptr), TAVRIN_OK);
  int rc = TAVRIN_OK;
  EXPECT_EQ(readTable(a.p, root, &rc).size(), 11u);
  EXPECT_EQ(rc, TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(a.p), TAVRIN_OK);
}

TEST(BusyHandler, SecondProcessWaitsForTheFirstWriter) {
  TempDir dir;
  std::string path = dir.file("fork.db");
  // The child is forked before this process opens the file, so that it starts with no lock
  // state of its own for it. It writes a row as soon as its busy callback finds the lock free
  // and exits 0 on success, 1 if it was never made to wait, 2 on any other outcome.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    u8 root = 0;
    if (read(toChild[0], &root, 1) != 1) _exit(2);
    tavrin3_db cdb{};
    Btree* c = nullptr;
    int calls = 0;
    cdb.busyHandler = {[](void* arg, int) {
                         ++*static_cast<int*>(arg);
                         usleep(1000);
                         return 1;
                       },
                       &calls, 0};
    if (openForConnection(path, &cdb, &c) != TAVRIN_OK) _exit(2);
    int rc = tavrin3BtreeBeginTrans(c, 1, nullptr);
    if (write(toParent[1], "x", 1) != 1) _exit(2);
    BtreeCursor* cur = static_cast<BtreeCursor*>(std::calloc(1, static_cast<size_t>(btreeCursorSize())));
    if (rc == TAVRIN_OK) rc = btreeCursor(c, root, BTREE_WRCSR, nullptr, cur);
    if (rc == TAVRIN_OK) rc = insertRow(cur, 100, "from the child");
    btreeCloseCursor(cur);
    std::free(cur);
    if (rc == TAVRIN_OK) rc = tavrin3BtreeCommit(c);
    _exit(rc != TAVRIN_OK ? 2 : calls == 0 ? 1 : 0);
  }
  close(toChild[0]);
  close(toParent[1]);
  tavrin3_db db{};
  // This process's commit waits in turn for the child's brief shared locks.
  db.busyHandler = {[](void*, int) {
                      usleep(500);
                      return 1;
                    },
                    nullptr, 0};
  BtreeHandle a;
  ASSERT_EQ(openForConnection(path, &db, &a.p), TAVRIN_OK);
  Pgno root = createTableWithRows(a.p, 5, 50);
  ASSERT_EQ(tavrin3BtreeBeginTrans(a.p, 1, nullptr), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(a.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 6, payload(6, 50)), TAVRIN_OK);
  }
  u8 rootByte = static_cast<u8>(root);
  ASSERT_EQ(write(toChild[1], &rootByte, 1), 1);
  close(toChild[1]);
  // Hold the write lock a while so that the child's attempts meet it.
  usleep(50000);
  ASSERT_EQ(tavrin3BtreeCommit(a.p), TAVRIN_OK);
  char ch;
  EXPECT_EQ(read(toParent[0], &ch, 1), 1);
  close(toParent[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(tavrin3BtreeBeginTrans(a.p, 0, nullptr), TAVRIN_OK);
  int rc = TAVRIN_OK;
  auto rows = readTable(a.p, root, &rc);
  EXPECT_EQ(rc, TAVRIN_OK);
  EXPECT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[100], "from the child");
  ASSERT_EQ(tavrin3BtreeCommit(a.p), TAVRIN_OK);
}

// Records the callback's arguments and answers with a fixed count.
struct AutovacProbe {
  unsigned answer = 0;
  std::vector<std::vector<unsigned>> calls;  // dbPages, freePages, pageSize
  std::string schema;
  static unsigned call(void* arg, const char* schema, unsigned dbPages, unsigned freePages, unsigned pageSize) {
    AutovacProbe* a = static_cast<AutovacProbe*>(arg);
    a->schema = schema;
    a->calls.push_back({dbPages, freePages, pageSize});
    return a->answer;
  }
};

TEST(AutoVacuum, PagesCallbackDecidesHowManyFreePagesACommitRemoves) {
  TempDir dir;
  tavrin3_db db{};
  BtreeHandle h;
  ASSERT_EQ(openForConnection(dir.file("av.db"), &db, &h.p, BTREE_AUTOVACUUM_FULL), TAVRIN_OK);
  Pgno root = createTableWithRows(h.p, 60, 200);
  AutovacProbe probe;
  db.autovacPages = AutovacProbe::call;
  db.autovacPagesArg = &probe;

  // Emptying the table frees its pages; the callback declines, so they stay on the freelist.
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  const Pgno before = btreeLastPage(h.p);
  ASSERT_EQ(tavrin3BtreeClearTable(h.p, root, nullptr), TAVRIN_OK);
  u32 freeCount = 0;
  btreeGetMeta(h.p, BTREE_FREE_PAGE_COUNT, &freeCount);
  ASSERT_GT(freeCount, 5u);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0], (std::vector<unsigned>{before, freeCount, 1024}));
  EXPECT_EQ(probe.schema, "main");

  struct Step {
    unsigned answer;
    u32 freeAfter;  // expected freelist count after the commit
  };
  // 3 pages; then more than there are (capped: all); the table's root remains.
  const Step steps[] = {{3, freeCount - 3}, {1000, 0}};
  u32 expectFree = freeCount;
  Pgno expectSize = before;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.answer);
    probe.answer = st.answer;
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    u32 v = 0;
    btreeGetMeta(h.p, BTREE_FREE_PAGE_COUNT, &v);
    EXPECT_EQ(v, expectFree);
    EXPECT_EQ(btreeLastPage(h.p), expectSize);
    ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_USER_VERSION, st.answer), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
    expectSize -= expectFree - st.freeAfter;
    expectFree = st.freeAfter;
  }
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
  u32 v = 1;
  btreeGetMeta(h.p, BTREE_FREE_PAGE_COUNT, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(btreeLastPage(h.p), expectSize);
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(SharedCache, MutexesOfSeveralCachesAreTakenWithoutDeadlock) {
  // Two connections share two caches. One always enters both in the connection's order, the
  // other enters them in the opposite order: without the careful lock each could hold one
  // mutex while waiting for the other.
  TempDir dir;
  tavrin3_db db1{}, db2{};
  Btree* h1[2] = {};
  Btree* h2[2] = {};
  for (int i = 0; i < 2; i++) {
    std::string path = dir.file("m" + std::to_string(i) + ".db");
    ASSERT_EQ(openForConnection(path, &db1, &h1[i], 0, TAVRIN_OPEN_SHARED_CACHE), TAVRIN_OK);
    ASSERT_EQ(openForConnection(path, &db2, &h2[i], 0, TAVRIN_OPEN_SHARED_CACHE), TAVRIN_OK);
    ASSERT_EQ(h1[i]->bt, h2[i]->bt);
  }
  // The connection's list is in ascending shared-state order.
  ASSERT_TRUE(db2.sharableBtrees && db2.sharableBtrees->next);
  EXPECT_LT(db2.sharableBtrees->bt, db2.sharableBtrees->next->bt);
  Btree* low = db2.sharableBtrees;
  Btree* high = low->next;

  std::atomic<long> inside{0};
  auto work = std::async(std::launch::async, [&] {
    std::thread t([&] {
      for (int n = 0; n < 20000; n++) {
        btreeEnterAll(&db1);
        inside++;
        btreeLeaveAll(&db1);
      }
    });
    for (int n = 0; n < 20000; n++) {
      btreeEnter(high);
      btreeEnter(low);  // out of order: may have to give up `high` and take it again
      EXPECT_TRUE(high->locked && low->locked);
      EXPECT_EQ(high->bt->db, &db2);
      btreeLeave(low);
      btreeLeave(high);
    }
    t.join();
  });
  if (work.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock between the two connections";
    std::_Exit(1);
  }
  EXPECT_EQ(inside.load(), 20000);
  EXPECT_FALSE(low->locked || high->locked);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(tavrin3BtreeClose(h1[i]), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeClose(h2[i]), TAVRIN_OK);
  }
}

// Runs a read-transaction begin in a forked child bounded by an alarm; returns its result code,
// or -1 when it did not finish in time.
int beginInBoundedChild(Btree* p) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    int rc = tavrin3BtreeBeginTrans(p, 0, nullptr);
    _exit(rc & 0xff);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Transactions, HeaderPageSizeThePagerCannotTakeIsCorruptionNotAnEndlessReread) {
  // Page 1 claims 2048-byte pages while the pager holds 1024-byte pages it cannot drop: an
  // in-memory database with content, or a file whose page 2 is still referenced.
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in-memory" : "referenced page");
    TempDir dir;
    BtreeHandle h;
    ASSERT_EQ(openBtree(inMemory ? ":memory:" : dir.file("size.db"), &h.p), TAVRIN_OK);
    createTableWithRows(h.p, 20, 30);
    CachedPage* held = nullptr;
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    if (!inMemory) {
      ASSERT_EQ(tavrin3PagerGet(h.p->bt->pager, 2, &held, 0), TAVRIN_OK);
    }
    patchPage(h.p, 1, 16, {0x08, 0x00});
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);

    ASSERT_EQ(beginInBoundedChild(h.p), TAVRIN_MALFORMED);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_MALFORMED);
    // Nothing is left half-changed: no transaction, sizes still those of the pages held.
    EXPECT_EQ(h.p->bt->page1, nullptr);
    EXPECT_EQ(h.p->inTrans, TRANS_NONE);
    EXPECT_EQ(h.p->bt->pageSize, 1024u);
    EXPECT_EQ(h.p->bt->usableSize, 1024u);
    EXPECT_EQ(btreeGetReserve(h.p), 0);
    if (held) {
      tavrin3PagerUnref(held);
      // Free to change size now, the pager takes the header's; the file still disagrees with it.
      EXPECT_EQ(beginInBoundedChild(h.p), TAVRIN_MALFORMED);
    }
  }
}


}  // namespace

// A write transaction begun while the connection has savepoints open opens the pager's levels
// for them, so rolling one back restores the state the transaction began with.
TEST(Transactions, BeginningAWriteTransactionOpensTheConnectionsSavepoints) {
  TempDir dir;
  tavrin3_db db{};
  BtreeHandle h;
  ASSERT_EQ(openForConnection(dir.file("sp.db"), &db, &h.p), TAVRIN_OK);
  Pgno root = createTableWithRows(h.p, 20, 100);
  db.savepointCount = 2;
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 21; i <= 200; i++) {
      ASSERT_EQ(insertRow(cur.get(), i, payload(2, 100)), TAVRIN_OK);
    }
  }
  // A third savepoint opened later within the same transaction: beginning again opens it.
  db.savepointCount = 3;
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 500, payload(3, 100)), TAVRIN_OK);
  }
  int rc = TAVRIN_OK;
  ASSERT_EQ(tavrin3BtreeSavepoint(h.p, SAVEPOINT_ROLLBACK, 2), TAVRIN_OK);
  auto rows = readTable(h.p, root, &rc);
  EXPECT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.count(500), 0u);
  ASSERT_EQ(tavrin3BtreeSavepoint(h.p, SAVEPOINT_ROLLBACK, 0), TAVRIN_OK);
  rows = readTable(h.p, root, &rc);
  EXPECT_EQ(rc, TAVRIN_OK);
  EXPECT_EQ(rows.size(), 20u);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  // A read transaction opens none.
  db.savepointCount = 1;
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

// Connections opening one file in a shared cache at the same moment all end up on one shared
// state: looking for an existing one and publishing a new one happen under one lock.
TEST(SharedCache, ThreadsOpeningOneFileAtOnceShareOneState) {
  TempDir dir;
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; round++) {
    std::string path = dir.file("race" + std::to_string(round) + ".db");
    std::vector<tavrin3_db> dbs(kThreads);
    std::vector<Btree*> handles(kThreads, nullptr);
    std::vector<int> rcs(kThreads, -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < kThreads) {
        }
        rcs[i] = openForConnection(path, &dbs[i], &handles[i], 0, TAVRIN_OPEN_SHARED_CACHE);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; i++) {
      ASSERT_EQ(rcs[i], TAVRIN_OK);
    }
    for (int i = 1; i < kThreads; i++) {
      EXPECT_EQ(handles[i]->bt, handles[0]->bt) << "round " << round;
    }
    EXPECT_EQ(handles[0]->bt->refCount, kThreads);
    for (Btree* h : handles) {
      ASSERT_EQ(tavrin3BtreeClose(h), TAVRIN_OK);
    }
  }
}
