#include "core/malloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/global.h"
#include "test/support/fault_malloc.h"
#include "test/support/library_restart.h"
#include "test/support/log_capture.h"

namespace {

// A snapshot of bytes in use and live blocks; a single one means little, because other blocks may
// be live when a test starts.
struct Counters {
  i64 used, count;
};
// Both reads pass 0 as the reset flag, so taking a snapshot leaves the recorded peaks alone; the
// peaks themselves are discarded.
Counters counters() {
  tavrin3_int64 cur = 0, hw = 0, n = 0;
  EXPECT_EQ(tavrin3_status64(TAVRIN_STATUS_MEMORY_USED, &cur, &hw, 0), TAVRIN_OK);
  EXPECT_EQ(tavrin3_status64(TAVRIN_STATUS_MALLOC_COUNT, &n, &hw, 0), TAVRIN_OK);
  return {cur, n};
}

// Restores both heap limits to "none" when a test ends.
struct HeapLimitReset {
  // The hard limit is lifted first because a soft limit of 0 means "same as the hard limit" while
  // one is set.
  ~HeapLimitReset() {
    (void)tavrin3_hard_heap_limit64(0);
    (void)tavrin3_soft_heap_limit64(0);
  }
};

TEST(Malloc, RejectedSizes) {
  fault_malloc::Armed count(1000000);  // only counts calls
  EXPECT_EQ(tavrin3_malloc(0), nullptr);
  EXPECT_EQ(tavrin3_malloc(-5), nullptr);
  EXPECT_EQ(tavrin3_malloc64(0), nullptr);
  // The bound is exclusive: kMaxAllocation itself is already refused. The next line passes all 64
  // bits set, which would turn into -1 if it were narrowed to int before the check.
  EXPECT_EQ(tavrin3_malloc64(0x7fffff00), nullptr);
  EXPECT_EQ(tavrin3_malloc64(~0ull), nullptr);
  EXPECT_EQ(tavrin3Malloc(0x7fffff00), nullptr);
  // The count covers both the public calls and the internal tavrin3Malloc above.
  EXPECT_EQ(fault_malloc::calls(), 0) << "rejected sizes must not reach the allocator";
}

TEST(Malloc, AccountingOfOneByte) {
  Counters before = counters();
  void* p = tavrin3_malloc(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3_msize(p), 8);
  Counters during = counters();
  // Accounting uses the rounded block size, so a request for 1 byte adds 8; the default
  // allocator's own size header is not included.
  EXPECT_EQ(during.used - before.used, 8);
  EXPECT_EQ(during.count - before.count, 1);
  tavrin3_int64 cur = 0, largest = 0;
  EXPECT_EQ(tavrin3_status64(TAVRIN_STATUS_MALLOC_SIZE, &cur, &largest, 0), TAVRIN_OK);
  // Only a lower bound can be checked, since an earlier allocation may already have set a higher
  // peak.
  EXPECT_GE(largest, 1);
  tavrin3_free(p);
  Counters after = counters();
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(tavrin3_msize(nullptr), 0);
  // decltype does not evaluate the call, so this checks the return type at compile time.
  static_assert(std::is_same_v<decltype(tavrin3_msize(nullptr)), tavrin3_int64>, "sizes are signed 64-bit");
  tavrin3_free(nullptr);
}

TEST(Malloc, SizesRoundUpToEight) {
  struct Case {
    int request, size;
  };
  // Sizes go up to the next multiple of 8: 9 becomes 16, 100 becomes 104 (13 * 8), while 8 and
  // 4096 stay as they are.
  const Case cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}, {4096, 4096}};
  for (const Case& c : cases) {
    void* p = tavrin3_malloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tavrin3_msize(p), c.size) << c.request;
    memset(p, 0xab, c.size);  // the whole rounded size is usable
    tavrin3_free(p);
  }
}

TEST(Malloc, Realloc) {
  void* p = tavrin3_realloc(nullptr, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3_msize(p), 16);
  // Ten bytes are the nine letters and the terminating zero, which the string comparison after the
  // move relies on.
  memcpy(p, "abcdefghi", 10);
  Counters before = counters();
  // Requests of 10 and 12 both round to 16, so there is nothing to resize and p remains the live
  // block.
  void* same = tavrin3_realloc(p, 12);  // same rounded size: unchanged
  EXPECT_EQ(same, p);
  void* q = tavrin3_realloc(p, 1000);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(static_cast<char*>(q), "abcdefghi");
  Counters grown = counters();
  // 1000 is already a multiple of 8, so use grows by exactly 984; the block count stays, because a
  // resize replaces a block.
  EXPECT_EQ(grown.used - before.used, 1000 - 16);
  EXPECT_EQ(grown.count, before.count);
  EXPECT_EQ(tavrin3_realloc64(q, 0x7fffff00), nullptr);  // too big: q stays valid
  EXPECT_EQ(tavrin3_msize(q), 1000);
  // The int form treats a negative size like 0, which frees the block and returns null. Here null
  // is not a failure, and q must not be touched again.
  EXPECT_EQ(tavrin3_realloc(q, -3), nullptr);  // frees
  Counters after = counters();
  EXPECT_EQ(after.count, before.count - 1);
}

TEST(Malloc, ReallocFailureKeepsTheBlock) {
  void* p = tavrin3_malloc(24);
  ASSERT_NE(p, nullptr);
  memcpy(p, "still here", 11);
  {
    // Arming lasts only for this inner scope, so the checks and the free below run with the
    // allocator working again. Growing from 24 to 5000 changes the rounded size, so the request
    // does reach the allocator.
    fault_malloc::Armed armed(1);
    EXPECT_EQ(tavrin3_realloc(p, 5000), nullptr);
  }
  EXPECT_STREQ(static_cast<char*>(p), "still here");
  EXPECT_EQ(tavrin3_msize(p), 24);
  tavrin3_free(p);
}

TEST(Malloc, DefaultMethodsRefuseBadSizesAndLogFailures) {
  // The default methods are handed out by TAVRIN_CONFIG_GET_ALLOCATOR; sizes the library never
  // passes must fail (and be logged like any failure of the default allocator), not overflow.
  log_capture::Capture log;
  EXPECT_EQ(tavrin3MemMalloc(-1), nullptr);
  void* p = tavrin3MemRealloc(nullptr, 16);  // resizing null allocates
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3MemSize(p), 16);
  memcpy(p, "kept", 5);
  EXPECT_EQ(tavrin3MemRealloc(p, -8), nullptr);
  EXPECT_STREQ(static_cast<char*>(p), "kept");
  EXPECT_EQ(tavrin3MemSize(p), 16);
  tavrin3MemFree(p);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u) << log.text();
  EXPECT_EQ(entries[0].code, TAVRIN_NO_MEMORY);
  EXPECT_EQ(entries[0].message, "failed to allocate 4294967295 bytes of memory");
  EXPECT_EQ(entries[1].code, TAVRIN_NO_MEMORY);
  EXPECT_EQ(entries[1].message, "failed memory resize 16 to 4294967288 bytes");

  struct Case {
    int n, want;
  };
  const Case rounding[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {0x7ffffef9, 0x7fffff00}};
  for (const Case& c : rounding) {
    EXPECT_EQ(tavrin3MemRoundup(c.n), c.want) << c.n;
  }
  (void)tavrin3MemRoundup(0x7fffffff);  // no signed overflow
}

TEST(Status, OpsAndReset) {
  tavrin3_int64 cur = -1, hw = -1;
  log_capture::Capture log;
  for (int op : {10, -1, 1000}) {
    EXPECT_EQ(tavrin3_status64(op, &cur, &hw, 0), TAVRIN_MISUSE) << op;
  }
  EXPECT_EQ(log.count("misuse"), 3);
  EXPECT_EQ(tavrin3_status64(0, nullptr, &hw, 0), TAVRIN_MISUSE);
  for (int op : {3, 4, 6, 8}) {
    cur = hw = -1;
    EXPECT_EQ(tavrin3_status64(op, &cur, &hw, 1), TAVRIN_OK) << op;
    EXPECT_EQ(cur, 0) << op;
    EXPECT_EQ(hw, 0) << op;
  }

  void* big = tavrin3_malloc(100000);
  ASSERT_NE(big, nullptr);
  tavrin3_free(big);
  EXPECT_GE(tavrin3_memory_highwater(0), tavrin3_memory_used() + 100000);
  EXPECT_GE(tavrin3_memory_highwater(1), tavrin3_memory_used() + 100000);  // reset returns the old peak
  EXPECT_EQ(tavrin3_memory_highwater(0), tavrin3_memory_used());

  void* held = tavrin3_malloc(10);
  int c32 = -1, h32 = -1;
  EXPECT_EQ(tavrin3_status(TAVRIN_STATUS_MALLOC_COUNT, &c32, &h32, 0), TAVRIN_OK);
  EXPECT_GT(c32, 0);
  EXPECT_GE(h32, c32);
  tavrin3_free(held);
  EXPECT_EQ(tavrin3_status(12, &c32, &h32, 0), TAVRIN_MISUSE);
}

TEST(HeapLimit, HardLimitCapsTheSoftOne) {
  HeapLimitReset reset;
  // Each setter returns the limit in force before the call, so the effect of a change shows only
  // in the next call; -1 reads without changing.
  EXPECT_EQ(tavrin3_hard_heap_limit64(100000), 0);
  EXPECT_EQ(tavrin3_soft_heap_limit64(-1), 100000);
  EXPECT_EQ(tavrin3_soft_heap_limit64(0), 100000);   // 0 becomes the hard limit
  EXPECT_EQ(tavrin3_soft_heap_limit64(-1), 100000);
  EXPECT_EQ(tavrin3_soft_heap_limit64(500000), 100000);  // above the hard limit: capped
  EXPECT_EQ(tavrin3_soft_heap_limit64(-1), 100000);
  EXPECT_EQ(tavrin3_soft_heap_limit64(5000), 100000);
  EXPECT_EQ(tavrin3_hard_heap_limit64(-7), 100000);  // negative only reads
  // The soft limit was 5000 at this point; a hard limit of 4000 pulls it down to 4000.
  EXPECT_EQ(tavrin3_hard_heap_limit64(4000), 100000);  // lowers the soft limit with it
  EXPECT_EQ(tavrin3_soft_heap_limit64(-1), 4000);
  tavrin3_soft_heap_limit(-5);  // the int form treats negative as 0: soft = hard
  EXPECT_EQ(tavrin3_soft_heap_limit64(-1), 4000);
}

TEST(HeapLimit, AllocationAndGrowthStopAtTheHardLimit) {
  HeapLimitReset reset;
  // The limit is set relative to current use, leaving room for about 10000 more bytes whatever is
  // already allocated.
  i64 used = tavrin3_memory_used();
  (void)tavrin3_hard_heap_limit64(used + 10000);
  EXPECT_EQ(tavrin3_malloc(20000), nullptr);
  void* p = tavrin3_malloc(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3_realloc(p, 20000), nullptr);  // p stays valid
  EXPECT_EQ(tavrin3_msize(p), 1000);
  // Growing to 2000 still fits below the limit, so the earlier refusal did not harm the block.
  // From here only q may be freed.
  void* q = tavrin3_realloc(p, 2000);
  ASSERT_NE(q, nullptr);
  tavrin3_free(q);
}

TEST(HeapLimit, SoftLimitOnlySetsNearlyFull) {
  HeapLimitReset reset;
  i64 used = tavrin3_memory_used();
  (void)tavrin3_soft_heap_limit64(used + 1000);
  EXPECT_FALSE(tavrin3HeapNearlyFull());
  void* p = tavrin3_malloc(5000);  // past the soft limit, no hard limit: allowed
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(tavrin3HeapNearlyFull());
  tavrin3_free(p);
  void* small = tavrin3_malloc(8);  // back below: cleared by the next allocation
  EXPECT_FALSE(tavrin3HeapNearlyFull());
  (void)tavrin3_soft_heap_limit64(1);  // already above: nearly full at once
  EXPECT_TRUE(tavrin3HeapNearlyFull());
  tavrin3_free(small);
}

TEST(Malloc, WithoutMemoryStatusNothingIsCounted) {
  LibraryRestart restart;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_MEMORY_STATUS, 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  // Taken after the restart, so both snapshots are read with statistics off.
  Counters before = counters();
  void* p = tavrin3_malloc(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3_msize(p), 5);  // no rounding either
  void* q = tavrin3_realloc(p, 50);
  ASSERT_NE(q, nullptr);
  Counters during = counters();
  EXPECT_EQ(during.used, before.used);
  EXPECT_EQ(during.count, before.count);
  tavrin3_free(q);
}

TEST(Malloc, CountersStayExactUnderThreads) {
  Counters before = counters();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([t] {
      void* held[16] = {};
      for (int i = 0; i < 5000; i++) {
        int slot = i % 16;
        tavrin3_free(held[slot]);
        // Each thread cycles through 16 slots, freeing the old block first (null in the first
        // round). Every third step allocates 8 to 11 bytes and resizes to 100 to 149, so growth is
        // counted under contention too.
        held[slot] = (i % 3 == 0) ? tavrin3_realloc(tavrin3_malloc(8 + t), 100 + i % 50) : tavrin3_malloc(1 + i % 300);
      }
      for (void* p : held) tavrin3_free(p);
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when every thread has freed its blocks; a single lost update would leave
  // a difference.
  Counters after = counters();
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.count, before.count);
}

TEST(Malloc, BenignSectionsNest) {
  EXPECT_FALSE(tavrin3InBenignMalloc());
  tavrin3BeginBenignMalloc();
  tavrin3BeginBenignMalloc();
  tavrin3EndBenignMalloc();
  // Two begins and one end leave one section open, so the state is a depth and not a flag.
  EXPECT_TRUE(tavrin3InBenignMalloc());
  tavrin3EndBenignMalloc();
  EXPECT_FALSE(tavrin3InBenignMalloc());
}

TEST(Malloc, NoOpMemoryInterfaces) {
  EXPECT_EQ(tavrin3_release_memory(1000), 0);
  EXPECT_EQ(tavrin3_memory_alarm(nullptr, nullptr, 10), 0);
  EXPECT_EQ(tavrin3_global_recover(), 0);
}

}  // namespace
