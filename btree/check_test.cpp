// The integrity checker on damaged files: each problem kind with its exact message, the error
// budget, and partial checks.
#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

// A database with two small tables (roots 2 and 3) and, on request, free pages; the fixture
// stays inside a write transaction so tests can damage pages.
class Check : public ::testing::Test {
 protected:
  void build(int autoVacuum, int freePages) {
    ASSERT_EQ(openBtree(dir_.file("c.db"), &h_.p, Options{1024, 0, autoVacuum}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h_.p, 1, nullptr), TAVRIN_OK);
    for (Pgno* root : {&a_, &b_}) {
      ASSERT_EQ(tavrin3BtreeCreateTable(h_.p, root, BTREE_INTKEY), TAVRIN_OK);
      Cursor cur;
      ASSERT_EQ(cur.open(h_.p, *root, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 1; i <= 5; i++) {
        ASSERT_EQ(insertRow(cur.get(), i, payload(static_cast<u32>(i), 30)), TAVRIN_OK);
      }
    }
    for (int i = 0; i < freePages; i++) {
      BtreePage* page;
      Pgno pgno;
      ASSERT_EQ(allocateBtreePage(h_.p->bt, &page, &pgno, 0, ALLOC_ANY), TAVRIN_OK);
      releasePage(page);
      freed_.push_back(pgno);
    }
    for (Pgno pg : freed_) {
      ASSERT_EQ(freePage2(h_.p->bt, nullptr, pg), TAVRIN_OK);
    }
    ASSERT_EQ(integrity(h_.p, roots()), "");
  }
  std::vector<Pgno> roots() { return {1, a_, b_}; }
  void TearDown() override {
    if (h_.p) (void)tavrin3BtreeRollback(h_.p, TAVRIN_OK, 0);
  }
  TempDir dir_;
  BtreeHandle h_;
  Pgno a_ = 0, b_ = 0;
  std::vector<Pgno> freed_;
};

TEST_F(Check, FreelistShorterThanItsCount) {
  build(0, 3);
  patchPage(h_.p, 1, 36, be32(4));
  EXPECT_EQ(integrity(h_.p, roots()), "Main freelist: size is 3 but should be 4");
}

TEST_F(Check, PageReferencedTwice) {
  build(0, 0);
  EXPECT_EQ(integrity(h_.p, {1, a_, b_, a_}), "2nd reference to page 2");
}

TEST_F(Check, FragmentCountThatDoesNotAddUp) {
  build(0, 0);
  patchPage(h_.p, a_, 7, {2});
  EXPECT_EQ(integrity(h_.p, roots()), "Fragmentation of 0 bytes reported as 2 on page 2");
}

TEST_F(Check, RowidsOutOfOrderAndCellsOffThePage) {
  build(0, 0);
  // Cells are 32 bytes (size, rowid, 30 bytes), cell k at 1024 - 32 * (k + 1).
  patchPage(h_.p, a_, 1024 - 32 + 1, {9});   // page 2: rowid 1 becomes 9
  patchPage(h_.p, b_, 1024 - 32, {60});      // page 3: cell 0 claims 60 payload bytes
  EXPECT_EQ(integrity(h_.p, roots()),
            "On tree page 2 cell 0: Rowid 9 out of order\n"
            "On tree page 3 cell 0: Extends off end of page");
}

TEST_F(Check, PageNeverUsedAndErrorBudget) {
  build(0, 0);
  BtreePage* page;
  Pgno lost;
  ASSERT_EQ(allocateBtreePage(h_.p->bt, &page, &lost, 0, ALLOC_ANY), TAVRIN_OK);
  releasePage(page);
  patchPage(h_.p, 1, 36, be32(1));  // and a freelist count that is off
  EXPECT_EQ(integrity(h_.p, roots()),
            "Main freelist: size is 0 but should be 1\nPage " + std::to_string(lost) + " is never used");
  EXPECT_EQ(integrity(h_.p, roots(), 1), "Main freelist: size is 0 but should be 1");
  // A partial check (first root 0) reports no unused pages and skips the freelist.
  EXPECT_EQ(integrity(h_.p, {0, a_, b_}), "");
}

TEST_F(Check, AutoVacuumPointerMapAndLargestRoot) {
  build(BTREE_AUTOVACUUM_FULL, 2);
  ASSERT_EQ(a_, 3u);
  ASSERT_EQ(b_, 4u);
  // The entry of root 3 (offset 0 of map page 2) claims a tree page under page 9.
  patchPage(h_.p, 2, 0, {5, 0, 0, 0, 9});
  EXPECT_EQ(integrity(h_.p, roots()), "Bad ptr map entry key=3 expected=(1,0) got=(5,9)");
  patchPage(h_.p, 2, 0, {1, 0, 0, 0, 0});
  EXPECT_EQ(integrity(h_.p, {1, a_}), "max rootpage (3) disagrees with header (4)\nPage 4 is never used");
}

TEST_F(Check, IncrementalVacuumFlagWithoutAutoVacuum) {
  build(0, 0);
  patchPage(h_.p, 1, 64, be32(1));
  EXPECT_EQ(integrity(h_.p, roots()), "incremental_vacuum enabled with a max rootpage of zero");
}

}  // namespace

namespace {

TEST_F(Check, ChainOfInteriorPagesDeeperThanACursorDescendsIsReportedAndNotCleared) {
  // Table a_ becomes a chain of 30 interior pages without cells, each one's right child the
  // next, ending in an empty leaf: 31 levels. The walk stops at the 21st page instead of
  // following the chain as deep as the file is long.
  build(0, 0);
  std::vector<Pgno> chain{a_};
  for (int i = 0; i < 30; i++) {
    BtreePage* page = nullptr;
    Pgno pgno = 0;
    ASSERT_EQ(allocateBtreePage(h_.p->bt, &page, &pgno, 0, ALLOC_ANY), TAVRIN_OK);
    zeroPage(page, i == 29 ? (PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF) : (PTF_INTKEY | PTF_LEAFDATA));
    page->initialised = 0;
    releasePage(page);
    chain.push_back(pgno);
  }
  {
    BtreePage* root = nullptr;
    ASSERT_EQ(btreeGetPage(h_.p->bt, a_, &root, 0), TAVRIN_OK);
    ASSERT_EQ(tavrin3PagerWrite(root->dbPage), TAVRIN_OK);
    zeroPage(root, PTF_INTKEY | PTF_LEAFDATA);
    root->initialised = 0;
    releasePage(root);
  }
  for (size_t i = 0; i + 1 < chain.size(); i++) {
    patchPage(h_.p, chain[i], 8, be32(chain[i + 1]));
  }
  std::string report = integrity(h_.p, roots(), 1);
  EXPECT_EQ(report, "Page " + std::to_string(chain[20]) + ": tree is deeper than 20 pages");
  i64 changes = 0;
  EXPECT_EQ(tavrin3BtreeClearTable(h_.p, a_, &changes), TAVRIN_MALFORMED);
  Cursor cur;
  ASSERT_EQ(cur.open(h_.p, a_, 0), TAVRIN_OK);
  int empty = 0;
  EXPECT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_MALFORMED);
}

}  // namespace
