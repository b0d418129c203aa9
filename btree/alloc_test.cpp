// Page allocation and auto-vacuum: pointer-map and lock-byte pages skipped when the file grows,
// roots kept at the front of an auto-vacuum file (pages moved with every pointer retargeted),
// and the file shrinking at commit or step by step.
#include <sys/stat.h>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

i64 fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<i64>(st.st_size) : -1;
}

Pgno allocate(Btree* p, Pgno nearby = 0, u8 mode = ALLOC_ANY) {
  BtreePage* page = nullptr;
  Pgno pgno = 0;
  EXPECT_EQ(allocateBtreePage(p->bt, &page, &pgno, nearby, mode), TAVRIN_OK);
  releasePage(page);
  return pgno;
}

TEST(Allocation, GrowingSkipsPointerMapAndLockBytePages) {
  TempDir dir;
  {
    // Auto-vacuum, 1024-byte pages: 206 pages, then the next page is 208 (207 maps 208..411).
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("a.db"), &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    while (btreeLastPage(h.p) < 206) (void)allocate(h.p);
    EXPECT_EQ(btreeLastPage(h.p), 206u);
    EXPECT_EQ(allocate(h.p), 208u);
    ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
  }
  {
    // Without auto-vacuum on 4096-byte pages the lock-byte page is 262145: after 262144 pages
    // comes 262146. The size is set directly so that no gigabyte is written; nothing commits.
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("b.db"), &h.p, Options{4096, 0, 0}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    EXPECT_EQ(lockBytePage(h.p->bt), 262145u);
    h.p->bt->pageCount = 262144;
    EXPECT_EQ(allocate(h.p), 262146u);
    ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
  }
}

TEST(Allocation, FreedPagesAreReusedNearTheWantedPage) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("c.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  for (int i = 0; i < 20; i++) (void)allocate(h.p);  // pages 2..21
  for (Pgno pg : {5u, 9u, 14u, 20u}) {
    ASSERT_EQ(freePage2(h.p->bt, nullptr, pg), TAVRIN_OK);
  }
  // 5 became the trunk; 9, 14, 20 are its leaves.
  EXPECT_EQ(allocate(h.p, 13), 14u);  // the closest leaf; 20 fills its slot
  // At or below 19: the trunk 5 itself qualifies first; its first leaf 9 becomes the trunk.
  EXPECT_EQ(allocate(h.p, 19, ALLOC_AT_OR_BELOW), 5u);
  EXPECT_EQ(tavrin3Get4byte(&h.p->bt->page1->data[32]), 9u);
  EXPECT_EQ(allocate(h.p, 0), 20u);   // the first leaf
  EXPECT_EQ(allocate(h.p, 0), 9u);    // the trunk without leaves itself
  EXPECT_EQ(allocate(h.p, 0), 22u);   // freelist empty: the file grows
  ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
}

TEST(Allocation, DamagedFreelistIsCorruptionNotAHang) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("d.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  for (int i = 0; i < 4; i++) (void)allocate(h.p);  // 2..5
  for (Pgno pg : {2u, 3u}) {
    ASSERT_EQ(freePage2(h.p->bt, nullptr, pg), TAVRIN_OK);
  }
  // Make trunk 2 (leaf 3) point at itself as the next trunk and search the whole list.
  BtreePage* trunk;
  ASSERT_EQ(btreeGetPage(h.p->bt, 2, &trunk, 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerWrite(trunk->dbPage), TAVRIN_OK);
  tavrin3Put4byte(trunk->data, 2);
  tavrin3Put4byte(&trunk->data[8], 4);  // leaf 3 -> 4 (in use, not wanted exactly)
  releasePage(trunk);
  BtreePage* page = nullptr;
  Pgno pgno = 0;
  EXPECT_EQ(allocateBtreePage(h.p->bt, &page, &pgno, 1, ALLOC_AT_OR_BELOW), TAVRIN_MALFORMED);
  EXPECT_EQ(page, nullptr);
  ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
}

TEST(AutoVacuum, NewRootMovesTheDataPageInItsWay) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("e.db"), &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno t1 = 0, t2 = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &t1, BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(t1, 3u);
  std::string row = payload(9, 2500);  // overflow pages 4 and 5
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, t1, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 1, row), TAVRIN_OK);
  }
  u8 type;
  Pgno parent;
  ASSERT_EQ(ptrmapGet(h.p->bt, 4, &type, &parent), TAVRIN_OK);
  ASSERT_EQ(type, PTRMAP_OVERFLOW1);
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &t2, BTREE_BLOBKEY), TAVRIN_OK);
  EXPECT_EQ(t2, 4u);
  u32 largest = 0;
  btreeGetMeta(h.p, BTREE_LARGEST_ROOT_PAGE, &largest);
  EXPECT_EQ(largest, 4u);
  int rc = 0;
  auto rows = readTable(h.p, t1, &rc);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[1], row);
  EXPECT_EQ(integrity(h.p, {1, t1, t2}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(AutoVacuum, DroppingARootMovesTheLastRootIntoItsPlace) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("f.db"), &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno roots[3];
  for (Pgno& r : roots) {
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &r, BTREE_INTKEY), TAVRIN_OK);
  }
  ASSERT_EQ(roots[2], 5u);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, 5, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 1; i <= 40; i++) {
      ASSERT_EQ(insertRow(cur.get(), i, payload(static_cast<u32>(i), 90)), TAVRIN_OK);
    }
  }
  Pgno moved = 0;
  ASSERT_EQ(btreeDropTable(h.p, 3, &moved), TAVRIN_OK);
  EXPECT_EQ(moved, 5u);
  u32 largest = 0;
  btreeGetMeta(h.p, BTREE_LARGEST_ROOT_PAGE, &largest);
  EXPECT_EQ(largest, 4u);
  int rc = 0;
  auto rows = readTable(h.p, 3, &rc);  // the table that was rooted at 5
  ASSERT_EQ(rc, TAVRIN_OK);
  EXPECT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[7], payload(7, 90));
  EXPECT_EQ(integrity(h.p, {1, 3, 4}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
  EXPECT_EQ(integrity(h.p, {1, 3, 4}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(AutoVacuum, CommitShrinksTheFileAndIncrementalStepsShrinkItOnRequest) {
  for (int mode : {BTREE_AUTOVACUUM_FULL, BTREE_AUTOVACUUM_INCR}) {
    TempDir dir;
    std::string path = dir.file("g.db");
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p, Options{1024, 0, mode}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    Pgno keep = 0, drop = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &keep, BTREE_INTKEY), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &drop, BTREE_INTKEY), TAVRIN_OK);
    for (Pgno root : {keep, drop}) {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 1; i <= 150; i++) {
        ASSERT_EQ(insertRow(cur.get(), i, payload(static_cast<u32>(i), 300)), TAVRIN_OK);
      }
    }
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
    i64 before = fileSize(path);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    EXPECT_EQ(btreeIncrVacuum(h.p), TAVRIN_DONE);  // nothing free yet
    ASSERT_EQ(tavrin3BtreeClearTable(h.p, drop, nullptr), TAVRIN_OK);
    if (mode == BTREE_AUTOVACUUM_INCR) {
      int steps = 0;
      int rc;
      while ((rc = btreeIncrVacuum(h.p)) == TAVRIN_OK) steps++;
      EXPECT_EQ(rc, TAVRIN_DONE);
      EXPECT_GT(steps, 10);
      EXPECT_EQ(tavrin3Get4byte(&h.p->bt->page1->data[36]), 0u);
    }
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
    EXPECT_EQ(integrity(h.p, {1, keep, drop}), "") << mode;
    EXPECT_EQ(tavrin3Get4byte(&h.p->bt->page1->data[36]), 0u);
    EXPECT_EQ(fileSize(path), static_cast<i64>(btreeLastPage(h.p)) * 1024);
    EXPECT_LT(fileSize(path), before * 2 / 3);
    int rc = 0;
    EXPECT_EQ(readTable(h.p, keep, &rc).size(), 150u);
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
}

TEST(AutoVacuum, FinalSizeAccountsForPointerMapPages) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("h.db"), &h.p, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  SharedBtree* bt = h.p->bt;
  struct Case {
    Pgno size, freePages, want;
  };
  // 204 entries per map page: map pages 2, 207, 412.
  const Case cases[] = {{10, 3, 7}, {210, 3, 206}, {210, 1, 209}, {415, 5, 409}, {208, 1, 206}};
  for (const Case& c : cases) {
    EXPECT_EQ(btreeFinalSize(bt, c.size, c.freePages), c.want) << c.size << "-" << c.freePages;
  }
  ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
}

}  // namespace
