// The generic page cache over the built-in one: page limits, the dirty list, spilling, moving
// and truncating pages, and the built-in cache's own rules (90 % mark, recycling, page buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "core/global.h"
#include "pager/pcache.h"

namespace {


struct StressLog {
  std::vector<Pgno> spilled;
  int rc = TAVRIN_OK;
};

int recordStress(void* arg, CachedPage* page) {
  auto* log = static_cast<StressLog*>(arg);
  log->spilled.push_back(page->pgno);
  if (log->rc == TAVRIN_OK) pcacheMakeClean(page);
  return log->rc;
}

// A purgeable cache of 1024-byte pages with a small caller extra area.
struct Cache {
  PageCache pc{};
  StressLog log;
  explicit Cache(int pages = 100, int szPage = 1024, int extra = 16) {
    EXPECT_EQ(pcacheOpen(szPage, extra, 1, recordStress, &log, &pc), TAVRIN_OK);
    pcacheSetCacheSize(&pc, pages);
  }
  ~Cache() { pcacheClose(&pc); }
  CachedPage* get(Pgno pgno) {
    tavrin3_pcache_page* base = pcacheGet(&pc, pgno, 3);
    if (base == nullptr && pcacheGetStress(&pc, pgno, &base) != TAVRIN_OK) return nullptr;
    CachedPage* p = pcacheGetFinish(&pc, pgno, base);
    return p;
  }
  CachedPage* find(Pgno pgno) {
    tavrin3_pcache_page* base = pcacheGet(&pc, pgno, 0);
    return base ? pcacheGetFinish(&pc, pgno, base) : nullptr;
  }
};

TEST(PageCache, CachePagesFollowTheConfiguredSizeInPagesOrKiB) {
  struct Case {
    int size, szPage, extra, want;
  };
  // Negative sizes are KiB divided by page size plus extra area (the generic header counts
  // with the caller's part only as the pluggable layer sees it).
  const Case cases[] = {
      {100, 4096, 0, 100},
      {0, 4096, 0, 0},
      {-2000, 4096, 0, 500},
      {-2000, 4096, 120, 2048000 / 4216},
      {-1, 512, 0, 2},
      {-2000000000, 512, 0, 1000000000},
  };
  for (const Case& c : cases) {
    PageCache pc{};
    ASSERT_EQ(pcacheOpen(c.szPage, c.extra, 1, nullptr, nullptr, &pc), TAVRIN_OK);
    pcacheSetCacheSize(&pc, c.size);
    EXPECT_EQ(pcacheCachePages(&pc), c.want) << c.size << " " << c.szPage;
    // The spill limit is at least the cache size.
    EXPECT_EQ(pcacheSetSpillSize(&pc, 0), std::max(c.want, 1));
    EXPECT_EQ(pcacheSetSpillSize(&pc, -1), std::max(c.want, 1024 / (c.szPage + c.extra)));
    pcacheClose(&pc);
  }
}

TEST(PageCache, NewPagesAreCleanWithZeroedExtraAndCountReferences) {
  Cache c;
  CachedPage* p = c.get(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pgno, 7u);
  EXPECT_EQ(p->flags, PAGE_CLEAN);
  EXPECT_EQ(p->nRef, 1);
  const u8 zero[8] = {};
  EXPECT_EQ(std::memcmp(p->extra, zero, 8), 0);
  std::memset(p->extra, 0xab, 16);
  pcacheRef(p);
  EXPECT_EQ(pcacheRefCount(&c.pc), 2);
  tavrin3PcacheRelease(p);
  tavrin3PcacheRelease(p);
  EXPECT_EQ(pcacheRefCount(&c.pc), 0);
  // Unpinned but still cached: the same header (and caller's extra area) comes back.
  CachedPage* again = c.find(7);
  ASSERT_EQ(again, p);
  EXPECT_EQ(static_cast<u8*>(again->extra)[0], 0xab);
  tavrin3PcacheRelease(again);
}

TEST(PageCache, DirtyListSortsInPageOrderWhateverTheDirtyingOrder) {
  Cache c(2000);
  std::vector<Pgno> order(700);
  std::iota(order.begin(), order.end(), 1);
  std::mt19937 rng(5);
  std::shuffle(order.begin(), order.end(), rng);
  for (Pgno n : order) {
    CachedPage* p = c.get(n * 3);
    ASSERT_NE(p, nullptr);
    pcacheMakeDirty(p);
    tavrin3PcacheRelease(p);
  }
  std::vector<Pgno> got;
  for (CachedPage* p = tavrin3PcacheDirtyList(&c.pc); p; p = p->dirty) got.push_back(p->pgno);
  ASSERT_EQ(got.size(), order.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.front(), 3u);
  EXPECT_EQ(got.back(), 2100u);
  // The dirty list itself is untouched: every page is still dirty and cleaning empties it.
  EXPECT_EQ(pcacheDirtyCount(&c.pc), 700);
  pcacheCleanAll(&c.pc);
  EXPECT_EQ(pcacheDirtyCount(&c.pc), 0);
}

TEST(PageCache, SpillPrefersUnreferencedPagesThatNeedNoSync) {
  Cache c(20);
  pcacheSetSpillSize(&c.pc, 1);
  // Pages 1..18 dirty: odd ones need a journal sync; page 2 stays referenced.
  std::vector<CachedPage*> held;
  for (Pgno n = 1; n <= 18; n++) {
    CachedPage* p = c.get(n);
    ASSERT_NE(p, nullptr);
    pcacheMakeDirty(p);
    if (n % 2) p->flags |= PAGE_NEED_SYNC;
    if (n == 2) {
      held.push_back(p);
    } else {
      tavrin3PcacheRelease(p);
    }
  }
  // 18 pinned of 20 is past the 90 % mark: the next new page needs a spill. The oldest page that
  // is unreferenced and needs no sync is 4 (2 is referenced, odd pages need a sync).
  CachedPage* p = c.get(19);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(c.log.spilled.size(), 1u);
  EXPECT_EQ(c.log.spilled[0], 4u);
  tavrin3PcacheRelease(p);
  // Once no page without the sync flag is left, the oldest unreferenced one goes.
  for (Pgno n = 6; n <= 18; n += 2) {
    CachedPage* q = c.find(n);
    pcacheMakeClean(q);
    tavrin3PcacheRelease(q);
  }
  c.log.spilled.clear();
  for (Pgno n = 20; n <= 40; n++) {
    CachedPage* q = c.get(n);
    ASSERT_NE(q, nullptr);
    pcacheMakeDirty(q);
    q->flags |= PAGE_NEED_SYNC;
    tavrin3PcacheRelease(q);
  }
  ASSERT_FALSE(c.log.spilled.empty());
  EXPECT_EQ(c.log.spilled[0], 1u);
  for (CachedPage* h : held) tavrin3PcacheRelease(h);
}

TEST(PageCache, StressFailureIsReturnedButBusyIsIgnored) {
  for (int stressRc : {TAVRIN_IO_ERROR_WRITE, TAVRIN_DB_LOCKED}) {
    Cache c(10);
    c.log.rc = stressRc;
    for (Pgno n = 1; n <= 9; n++) {
      CachedPage* p = c.get(n);
      ASSERT_NE(p, nullptr);
      pcacheMakeDirty(p);
      tavrin3PcacheRelease(p);
    }
    tavrin3_pcache_page* base = pcacheGet(&c.pc, 10, 3);
    ASSERT_EQ(base, nullptr);  // past the 90 % mark with dirty pages: the cache asks for a spill
    int rc = pcacheGetStress(&c.pc, 10, &base);
    if (stressRc == TAVRIN_DB_LOCKED) {
      EXPECT_EQ(rc, TAVRIN_OK);
      ASSERT_NE(base, nullptr);
      tavrin3PcacheRelease(pcacheGetFinish(&c.pc, 10, base));
    } else {
      EXPECT_EQ(rc, stressRc);
      EXPECT_EQ(base, nullptr);
    }
    pcacheCleanAll(&c.pc);
  }
}

TEST(PageCache, TruncateDropsHigherPagesAndKeepsAReferencedPageOneZeroed) {
  Cache c;
  for (Pgno n = 1; n <= 10; n++) {
    CachedPage* p = c.get(n);
    std::memset(p->data, 0x5a, 1024);
    pcacheMakeDirty(p);
    tavrin3PcacheRelease(p);
  }
  tavrin3PcacheTruncate(&c.pc, 6);
  EXPECT_EQ(pcacheDirtyCount(&c.pc), 6);
  EXPECT_EQ(c.find(7), nullptr);
  CachedPage* p3 = c.find(3);
  ASSERT_NE(p3, nullptr);
  pcacheCleanAll(&c.pc);
  tavrin3PcacheTruncate(&c.pc, 0);  // page 3 is referenced: page 1 survives, zeroed
  CachedPage* p1 = c.find(1);
  ASSERT_NE(p1, nullptr);
  const std::vector<u8> zero(1024, 0);
  EXPECT_EQ(std::memcmp(p1->data, zero.data(), 1024), 0);
  EXPECT_EQ(c.find(2), nullptr);
  tavrin3PcacheRelease(p1);
  tavrin3PcacheRelease(p3);
}

TEST(PageCache, MoveDiscardsThePageAlreadyHoldingTheNumberEvenIfDirty) {
  Cache c;
  CachedPage* a = c.get(5);
  std::memset(a->data, 'a', 1024);
  CachedPage* b = c.get(9);
  std::memset(b->data, 'b', 1024);
  pcacheMakeDirty(b);
  tavrin3PcacheRelease(b);
  pcacheMakeDirty(a);
  a->flags |= PAGE_NEED_SYNC;
  tavrin3PcacheMove(a, 9);
  EXPECT_EQ(a->pgno, 9u);
  EXPECT_EQ(pcacheDirtyCount(&c.pc), 1);
  EXPECT_EQ(c.pc.dirtyHead, a);  // a moved page that needs a sync goes to the head
  EXPECT_EQ(c.find(5), nullptr);
  CachedPage* nine = c.find(9);
  ASSERT_EQ(nine, a);
  EXPECT_EQ(static_cast<u8*>(nine->data)[0], 'a');
  tavrin3PcacheRelease(nine);
  pcacheCleanAll(&c.pc);
  tavrin3PcacheRelease(a);
}

TEST(PageCache, ShrinkAndSmallerSizesFreeOnlyUnpinnedCleanPages) {
  Cache c(50);
  for (Pgno n = 1; n <= 40; n++) {
    CachedPage* p = c.get(n);
    if (n <= 10) pcacheMakeDirty(p);
    tavrin3PcacheRelease(p);
  }
  EXPECT_EQ(pcachePageCount(&c.pc), 40);
  pcacheSetCacheSize(&c.pc, 20);
  EXPECT_EQ(pcachePageCount(&c.pc), 20);
  pcacheShrink(&c.pc);
  EXPECT_EQ(pcachePageCount(&c.pc), 10);  // the dirty ones
  EXPECT_EQ(pcacheDirtyCount(&c.pc), 10);
  pcacheCleanAll(&c.pc);
  pcacheShrink(&c.pc);
  EXPECT_EQ(pcachePageCount(&c.pc), 0);
}

// ---------------------------------------------------------------- the built-in cache directly

struct Raw {
  const tavrin3_pcache_methods* m = tavrin3Pcache1Methods();
  tavrin3_pcache* c;
  Raw(int max, int szPage = 1024, int extra = 64, int purgeable = 1) {
    c = m->xCreate(szPage, extra, purgeable);
    m->xCachesize(c, max);
  }
  ~Raw() { m->xDestroy(c); }
};

TEST(Pcache1, CreateFlagOneStopsAtNinetyPercentPinnedWhileTwoGoesOn) {
  Raw r(100);
  for (unsigned k = 1; k <= 90; k++) {
    ASSERT_NE(r.m->xFetch(r.c, k, 1), nullptr) << k;
  }
  EXPECT_EQ(r.m->xFetch(r.c, 91, 1), nullptr);
  EXPECT_EQ(r.m->xFetch(r.c, 91, 0), nullptr);
  EXPECT_NE(r.m->xFetch(r.c, 91, 2), nullptr);
  EXPECT_EQ(r.m->xPagecount(r.c), 91);
  // Found pages come back whatever the flag.
  EXPECT_NE(r.m->xFetch(r.c, 5, 0), nullptr);
}

TEST(Pcache1, RecyclesTheLeastRecentlyUnpinnedSlotAtTheLimit) {
  Raw r(10);
  std::vector<tavrin3_pcache_page*> pages;
  for (unsigned k = 1; k <= 10; k++) pages.push_back(r.m->xFetch(r.c, k, 2));
  for (unsigned k = 1; k <= 10; k++) r.m->xUnpin(r.c, pages[k - 1], 0);
  const auto used = tavrin3_memory_used();
  tavrin3_pcache_page* fresh = r.m->xFetch(r.c, 11, 2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh, pages[0]);  // page 1 was unpinned first: its slot is reused as it is
  EXPECT_EQ(tavrin3_memory_used(), used);
  EXPECT_EQ(r.m->xPagecount(r.c), 10);
  EXPECT_EQ(r.m->xFetch(r.c, 1, 0), nullptr);
  const u8 zero[8] = {};
  EXPECT_EQ(std::memcmp(fresh->extra, zero, 8), 0);
}

TEST(Pcache1, RekeyAndTruncateFollowTheKeys) {
  Raw r(100);
  for (unsigned k = 1; k <= 30; k++) r.m->xUnpin(r.c, r.m->xFetch(r.c, k * 100, 2), 0);
  tavrin3_pcache_page* p = r.m->xFetch(r.c, 500, 0);
  r.m->xRekey(r.c, p, 500, 7000);
  EXPECT_EQ(r.m->xFetch(r.c, 500, 0), nullptr);
  EXPECT_EQ(r.m->xFetch(r.c, 7000, 0), p);
  r.m->xUnpin(r.c, p, 0);
  r.m->xTruncate(r.c, 1001);
  EXPECT_EQ(r.m->xPagecount(r.c), 9);  // 100..1000 without 500, which moved away
  EXPECT_NE(r.m->xFetch(r.c, 1000, 0), nullptr);
  EXPECT_EQ(r.m->xFetch(r.c, 1100, 0), nullptr);
  EXPECT_EQ(r.m->xFetch(r.c, 7000, 0), nullptr);
}

TEST(Pcache1, NonPurgeableCachesNeverRecycle) {
  Raw r(5, 1024, 64, 0);
  for (unsigned k = 1; k <= 50; k++) {
    tavrin3_pcache_page* p = r.m->xFetch(r.c, k, 2);
    ASSERT_NE(p, nullptr);
    r.m->xUnpin(r.c, p, 0);
  }
  EXPECT_EQ(r.m->xPagecount(r.c), 50);
}

TEST(Pcache1, PageBufferReserveAndPressure) {
  struct Case {
    int slots, reserve;
  };
  const Case cases[] = {{100, 10}, {91, 10}, {90, 10}, {50, 6}, {5, 1}};
  for (const Case& c : cases) {
    std::vector<u8> buf(static_cast<size_t>(c.slots) * 1032);
    tavrin3PCacheBufferSetup(buf.data(), 1032, c.slots);
    Pcache1BufferState s = pcache1BufferState();
    EXPECT_EQ(s.slotSize, 1032);
    EXPECT_EQ(s.reserve, c.reserve) << c.slots;
    std::vector<void*> taken;
    for (int i = 0; i < c.slots; i++) {
      void* p = pcache1Alloc(1024);
      ASSERT_GE(p, static_cast<void*>(buf.data()));
      ASSERT_LT(p, static_cast<void*>(buf.data() + buf.size()));
      taken.push_back(p);
      EXPECT_EQ(pcache1BufferState().underPressure, c.slots - i - 1 < c.reserve) << c.slots << " " << i;
    }
    void* heap = pcache1Alloc(1024);  // buffer exhausted: from the heap
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap < static_cast<void*>(buf.data()) || heap >= static_cast<void*>(buf.data() + buf.size()));
    pcache1Free(heap);
    void* big = pcache1Alloc(4096);  // too large for a slot
    ASSERT_NE(big, nullptr);
    pcache1Free(big);
    for (void* p : taken) pcache1Free(p);
    EXPECT_EQ(pcache1BufferState().freeCount, c.slots);
    EXPECT_EQ(pcache1BufferState().underPressure, 0);
  }
  tavrin3PCacheBufferSetup(nullptr, 0, 0);
}

}  // namespace
