// Transactions: commit ends the shared state's transaction exactly once, rollback and
// savepoints restore content and treat cursors as documented, meta values persist, and
// shared-cache handles keep their own read-only flag and table locks.
#include <fstream>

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
    for (int i = 1; i <= rows; i++) EXPECT_EQ(insertRow(cur.get(), i, payload(static_cast<u32>(i), size)), TAVRIN_OK);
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
  for (int i = 51; i <= 300; i++) ASSERT_EQ(insertRow(cur.get(), i, payload(1, 100)), TAVRIN_OK);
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
  for (int i = 1000; i < 1400; i++) ASSERT_EQ(insertRow(writer.get(), i, payload(2, 300)), TAVRIN_OK);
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

}  // namespace
