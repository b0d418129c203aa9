// Freeing overflow chains from a damaged file: a chain that loops back onto one of its own
// pages, whatever the length of the loop, is corruption before any page is freed twice.
#include <algorithm>

#include "btree/btree_test_util.h"
#include "test/support/fault_malloc.h"

using namespace btree_test;

namespace {

// Every page on the freelist, trunks and leaves, in list order.
std::vector<Pgno> freelistPages(Btree* p) {
  std::vector<Pgno> pages;
  const u8* hdr = p->bt->page1->data;
  Pgno trunk = tavrin3Get4byte(&hdr[32]);
  while (trunk != 0 && pages.size() <= btreePagecount(p->bt)) {
    CachedPage* page = nullptr;
    if (tavrin3PagerGet(p->bt->pager, trunk, &page, 0) != TAVRIN_OK) break;
    const u8* d = static_cast<const u8*>(tavrin3PagerGetData(page));
    pages.push_back(trunk);
    u32 k = tavrin3Get4byte(&d[4]);
    for (u32 i = 0; i < k && i < p->bt->usableSize / 4 - 2; i++) pages.push_back(tavrin3Get4byte(&d[8 + 4 * i]));
    trunk = tavrin3Get4byte(d);
    tavrin3PagerUnref(page);
  }
  return pages;
}

// The overflow pages of row `rowid`, first to last, read from the page images.
std::vector<Pgno> chainOf(Btree* p, Pgno root, i64 rowid) {
  Cursor cur;
  EXPECT_EQ(cur.open(p, root, 0), TAVRIN_OK);
  int res = 1;
  EXPECT_EQ(tavrin3BtreeTableMoveto(cur.get(), rowid, 0, &res), TAVRIN_OK);
  getCellInfo(cur.get());
  const ParsedCell& info = cur.get()->info;
  u32 ovflSize = p->bt->usableSize - 4;
  u32 count = (info.payloadSize - info.localSize + ovflSize - 1) / ovflSize;
  std::vector<Pgno> chain{tavrin3Get4byte(info.payload + info.localSize)};
  while (chain.size() < count) {
    CachedPage* page = nullptr;
    EXPECT_EQ(tavrin3PagerGet(p->bt->pager, chain.back(), &page, 0), TAVRIN_OK);
    chain.push_back(tavrin3Get4byte(static_cast<const u8*>(tavrin3PagerGetData(page))));
    tavrin3PagerUnref(page);
  }
  return chain;
}

enum class Free { DeleteRow, ClearTable, DropTable };

struct LoopCase {
  const char* name;
  int overflowPages;  // chain length the row's size claims
  int from, to;       // page `from` of the chain (0-based) is made to continue into page `to`
  int autoVacuum;
  Free how;
};

// Rows 1 and 3 are intact and keep their chains; row 2's chain is damaged. The loops cover the
// short chains checked against a local list and long ones that need a bit vector, a loop back to
// the first page and one into the middle, and the three ways a chain gets freed.
TEST(OverflowChain, ALoopBackIntoTheChainIsCorruptionAndFreesNoPageTwice) {
  const LoopCase cases[] = {
      {"two-page loop, deleting the row", 3, 1, 0, 0, Free::DeleteRow},
      {"two-page loop at the end of a long chain", 40, 38, 37, 0, Free::DeleteRow},
      {"long loop back to the first page", 40, 30, 0, 0, Free::DeleteRow},
      {"loop into the middle, clearing the table", 12, 10, 4, 0, Free::ClearTable},
      {"long loop, dropping the table", 40, 35, 3, 0, Free::DropTable},
      {"loop in an auto-vacuum database", 40, 20, 2, BTREE_AUTOVACUUM_FULL, Free::DeleteRow},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BtreeHandle h;
    Pgno root = 0;
    ASSERT_EQ(openWithTable(dir.file("o.db"), &h.p, &root, Options{1024, 0, c.autoVacuum}), TAVRIN_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      // A table-leaf row keeps 104 bytes on the page here, each overflow page holds 1020.
      for (i64 row = 1; row <= 3; row++) {
        int pages = row == 2 ? c.overflowPages : 2;
        ASSERT_EQ(insertRow(cur.get(), row, payload(static_cast<u32>(row), 104 + 1020 * pages)), TAVRIN_OK);
      }
    }
    std::vector<Pgno> chain = chainOf(h.p, root, 2);
    ASSERT_EQ(chain.size(), static_cast<size_t>(c.overflowPages));
    ASSERT_EQ(integrity(h.p, {1, root}), "");
    Pgno from = chain[static_cast<size_t>(c.from)];
    patchPage(h.p, from, 0, be32(chain[static_cast<size_t>(c.to)]));
    if (c.autoVacuum) {
      // The pointer map would otherwise name the true successor and the walk would never read the
      // damaged next pointer: damage its entry as well.
      int rc = TAVRIN_OK;
      ptrmapPut(h.p->bt, from + 1, PTRMAP_OVERFLOW2, 0, &rc);
      ASSERT_EQ(rc, TAVRIN_OK);
    }
    std::vector<Pgno> freeBefore = freelistPages(h.p);

    int rc = TAVRIN_OK;
    if (c.how == Free::DeleteRow) {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      int res = 1;
      ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 2, 0, &res), TAVRIN_OK);
      ASSERT_EQ(res, 0);
      rc = tavrin3BtreeDelete(cur.get(), 0);
    } else if (c.how == Free::ClearTable) {
      rc = tavrin3BtreeClearTable(h.p, root, nullptr);
    } else {
      Pgno moved = 0;
      rc = btreeDropTable(h.p, root, &moved);
    }
    EXPECT_EQ(rc, TAVRIN_MALFORMED);

    // The freelist holds every page at most once, and as many pages as its count says; it gained
    // the chain's pages before the one that loops back (and, clearing or dropping, row 1's two).
    std::vector<Pgno> free = freelistPages(h.p);
    std::vector<Pgno> sorted = free;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a page is free twice";
    EXPECT_EQ(tavrin3Get4byte(&h.p->bt->page1->data[36]), free.size());
    size_t freedBefore = c.how == Free::DeleteRow ? 0 : 2;
    EXPECT_EQ(free.size(), freeBefore.size() + freedBefore + static_cast<size_t>(c.from));

    // The damage stays visible to the checker: row 2 still claims pages that are now free.
    EXPECT_NE(integrity(h.p, {1, root}), "");
    EXPECT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
  }
}

// A long chain needs memory for its page set: without it the delete fails before anything is
// freed, and once it succeeds every page of the chain is on the freelist exactly once.
TEST(OverflowChain, DeletingALongChainUnderAllocationFailures) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("o.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 1, payload(1, 104 + 1020 * 40)), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  int failures = 0;
  for (int n = 1; n < 1000; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    i64 before = tavrin3_memory_used();
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    int rc, fired;
    {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      int res = 1;
      ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
      {
        fault_malloc::Armed armed(n);
        rc = tavrin3BtreeDelete(cur.get(), 0);
        fired = fault_malloc::failures();
      }
    }
    if (fired == 0) {
      ASSERT_EQ(rc, TAVRIN_OK);
      std::vector<Pgno> free = freelistPages(h.p);
      std::sort(free.begin(), free.end());
      EXPECT_EQ(free.size(), 40u);
      EXPECT_TRUE(std::adjacent_find(free.begin(), free.end()) == free.end());
      EXPECT_EQ(integrity(h.p, {1, root}), "");
    } else {
      failures++;
      EXPECT_EQ(rc, TAVRIN_NO_MEMORY);
    }
    EXPECT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
    EXPECT_EQ(tavrin3_memory_used(), before);
    if (fired == 0 || HasFailure()) break;
  }
  EXPECT_GT(failures, 0);
}

// Two rows whose cells name the same overflow chain: in an auto-vacuum database the pointer map
// shows the chain already free when the second row's turn comes, so clearing the table stops
// there instead of listing the pages a second time.
TEST(OverflowChain, AChainSharedByTwoRowsIsFreedOnceInAnAutoVacuumDatabase) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("o.db"), &h.p, &root, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    for (i64 row = 1; row <= 2; row++) {
      ASSERT_EQ(insertRow(cur.get(), row, payload(1, 104 + 1020 * 3)), TAVRIN_OK);
    }
  }
  Pgno first1 = chainOf(h.p, root, 1)[0], first2 = chainOf(h.p, root, 2)[0];
  // Row 2's cell ends with its first overflow page number.
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, 0), TAVRIN_OK);
    int res = 1;
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 2, 0, &res), TAVRIN_OK);
    getCellInfo(cur.get());
    const u8* at = cur.get()->info.payload + cur.get()->info.localSize;
    ASSERT_EQ(tavrin3Get4byte(at), first2);
    int offset = static_cast<int>(at - cur.get()->page->data);
    cur.close();
    patchPage(h.p, root, offset, be32(first1));
  }
  EXPECT_EQ(tavrin3BtreeClearTable(h.p, root, nullptr), TAVRIN_MALFORMED);
  std::vector<Pgno> free = freelistPages(h.p);
  std::sort(free.begin(), free.end());
  EXPECT_EQ(free.size(), 3u);  // row 1's chain
  EXPECT_TRUE(std::adjacent_find(free.begin(), free.end()) == free.end()) << "a page is free twice";
  EXPECT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
}

}  // namespace
