#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "api/connection.h"
#include "core/malloc.h"
#include "test/support/fault_malloc.h"

namespace {

// A minimal open connection with the default lookaside (1200-byte slots, 40 of them).
class LookasideSlots : public testing::Test {
 protected:
  void SetUp() override {
    db_.openState = kDbStateOpen;
    db_.errMask = 0xff;
    ASSERT_EQ(tavrin3LookasideSetup(&db_, nullptr, 1200, 40), TAVRIN_OK);
  }
  // Blocks are freed before the slot memory is released: afterwards the address range is empty,
  // and a slot pointer would be passed to the global allocator.
  void TearDown() override {
    for (void* p : held_) tavrin3DbFree(&db_, p);
    tavrin3LookasideRelease(&db_);
  }
  void* take(u64 n) {
    void* p = tavrin3DbMallocRawNN(&db_, n);
    if (p != nullptr) held_.push_back(p);
    return p;
  }
  void give(void* p) {
    // Forgets the pointer before freeing it, so TearDown does not free it a second time.
    std::erase(held_, p);
    tavrin3DbFree(&db_, p);
  }
  int status(int op, int* highwater = nullptr, int reset = 0) {
    // Both start at -1 so that an output the call leaves unwritten stands out from a real count of
    // 0.
    int cur = -1, hw = -1;
    EXPECT_EQ(tavrin3_db_status(&db_, op, &cur, &hw, reset), TAVRIN_OK);
    if (highwater != nullptr) *highwater = hw;
    return cur;
  }
  bool isSmallSlot(const void* p) const {
    return p >= db_.lookaside.middle && p < db_.lookaside.trueEnd;
  }
  bool isBigSlot(const void* p) const { return p >= db_.lookaside.start && p < db_.lookaside.middle; }

  // Zero-initialised because tavrin3LookasideSetup walks the existing slot lists before it builds
  // new ones.
  tavrin3_db db_{};
  std::vector<void*> held_;
};

TEST_F(LookasideSlots, DefaultsGive30BigAnd93SmallSlots) {
  EXPECT_EQ(db_.lookaside.slotCount, 123u);
  EXPECT_EQ(db_.lookaside.trueSlotSize, 1200);
  EXPECT_TRUE(db_.lookaside.ownsBuffer);
  int small = 0, big = 0;
  for (int i = 0; i < 123; i++) {
    // 100 bytes fit either kind of slot, so 123 requests drain the whole pool.
    void* p = take(100);
    ASSERT_NE(p, nullptr);
    small += isSmallSlot(p);
    big += isBigSlot(p);
    memset(p, i, 100);
  }
  EXPECT_EQ(small, 93);  // small requests use small slots first, then big ones
  EXPECT_EQ(big, 30);
  // A slot handed out twice would make the set smaller than the number of requests.
  std::set<void*> distinct(held_.begin(), held_.end());
  EXPECT_EQ(distinct.size(), 123u);

  // The pool is empty now, so this counts as a full miss. The next request, one byte over the slot
  // size, counts as a size miss.
  void* heap = take(100);
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(tavrin3IsLookaside(&db_, heap));
  void* tooBig = take(1201);
  EXPECT_FALSE(tavrin3IsLookaside(&db_, tooBig));

  int hw = 0;
  EXPECT_EQ(status(TAVRIN_DB_STATUS_LOOKASIDE_USED, &hw), 123);
  EXPECT_EQ(hw, 123);
  // The hit and miss counters are reported through the high-water output, while the current value
  // stays 0.
  EXPECT_EQ(status(TAVRIN_DB_STATUS_LOOKASIDE_HIT, &hw), 0);
  EXPECT_EQ(hw, 123);
  status(TAVRIN_DB_STATUS_LOOKASIDE_MISS_FULL, &hw);
  EXPECT_EQ(hw, 1);
  // The resetting call still reports the old count; the call after it sees 0.
  status(TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE, &hw, /*reset=*/1);
  EXPECT_EQ(hw, 1);
  status(TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE, &hw);
  EXPECT_EQ(hw, 0);

  while (!held_.empty()) give(held_.back());
  EXPECT_EQ(status(TAVRIN_DB_STATUS_LOOKASIDE_USED, &hw), 0);
  EXPECT_EQ(hw, 123);  // the peak stays until a reset
  status(TAVRIN_DB_STATUS_LOOKASIDE_USED, &hw, /*reset=*/1);
  EXPECT_EQ(status(TAVRIN_DB_STATUS_LOOKASIDE_USED, &hw), 0);
  EXPECT_EQ(hw, 0);
}

TEST_F(LookasideSlots, RequestSizesPickTheirSlots) {
  // 128 is the last size served from a small slot and 129 the first that needs a big one. 1200 is
  // the largest request a slot can serve.
  void* s = take(128);
  void* b = take(129);
  void* b2 = take(1200);
  EXPECT_TRUE(isSmallSlot(s));
  EXPECT_TRUE(isBigSlot(b));
  EXPECT_TRUE(isBigSlot(b2));
  EXPECT_EQ(tavrin3DbMallocSize(&db_, s), 128);
  EXPECT_EQ(tavrin3DbMallocSize(&db_, b), 1200);
  // A returned slot is the next one handed out for its size class.
  give(s);
  // The size within a class does not matter: 1 byte gets the slot that held 128, and below 500
  // bytes get the one that held 129.
  EXPECT_EQ(take(1), s);
  give(b);
  EXPECT_EQ(take(500), b);
}

TEST_F(LookasideSlots, ReconfigureOnlyWhileNoSlotIsInUse) {
  void* p = take(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tavrin3LookasideSetup(&db_, nullptr, 512, 10), TAVRIN_DB_LOCKED);
  EXPECT_EQ(db_.lookaside.trueSlotSize, 1200);  // nothing changed
  EXPECT_EQ(db_.lookaside.slotCount, 123u);
  give(p);
  // The same request succeeds once the slot is back. 5120 bytes at 512 per slot give 5 big slots
  // and 20 small ones.
  EXPECT_EQ(tavrin3LookasideSetup(&db_, nullptr, 512, 10), TAVRIN_OK);
  EXPECT_EQ(db_.lookaside.trueSlotSize, 512);
}

TEST_F(LookasideSlots, SplitIntoBigAndSmallSlots) {
  struct Case {
    int slotSize, count, big, small;
  };
  const Case cases[] = {
      {1200, 40, 30, 93},  // 48000 / (1200 + 384) big; the rest in 128-byte slots
      {384, 2, 1, 3},      // 768 / 768
      {304, 10, 7, 7},     // 3040 / (304 + 128)
      {300, 10, 6, 9},     // rounded down to 296: 2960 / 424 big, 1184 bytes left
      {256, 4, 2, 4},
      {255, 4, 4, 0},      // rounded down to 248: big slots only
      {200, 10, 10, 0},
      {16, 3, 3, 0},
  };
  // Large enough for the biggest case, 48000 bytes. Passing a buffer fixes the total at slot size
  // times count, whatever size the allocator would report for a block of its own.
  static char buffer[64 * 1024];
  for (const Case& c : cases) {
    ASSERT_EQ(tavrin3LookasideSetup(&db_, buffer, c.slotSize, c.count), TAVRIN_OK);
    const Lookaside& la = db_.lookaside;
    // Counted from the address ranges, so the layout is checked independently of slotCount.
    int big = static_cast<int>((static_cast<char*>(la.middle) - static_cast<char*>(la.start)) / la.trueSlotSize);
    int small = static_cast<int>((static_cast<char*>(la.end) - static_cast<char*>(la.middle)) / kLookasideSmallSlot);
    EXPECT_EQ(big, c.big) << c.slotSize << "x" << c.count;
    EXPECT_EQ(small, c.small) << c.slotSize << "x" << c.count;
    EXPECT_EQ(la.slotCount, static_cast<u32>(c.big + c.small));
    EXPECT_FALSE(la.ownsBuffer);
    EXPECT_EQ(la.start, static_cast<void*>(buffer));
  }
}

TEST_F(LookasideSlots, MisalignedBufferIsUsedFromItsFirstWordBoundary) {
  alignas(8) static char buffer[8 + 10 * 128];
  // Offset 1 skips 7 bytes and leaves 1273; offset 7 skips 1 and leaves 1279. Both hold 9 slots of
  // 128 bytes.
  for (int offset = 1; offset < 8; offset++) {
    char* given = buffer + offset;
    ASSERT_EQ(tavrin3LookasideSetup(&db_, given, 128, 10), TAVRIN_OK);
    const Lookaside& la = db_.lookaside;
    EXPECT_EQ(la.start, static_cast<void*>(buffer + 8)) << offset;
    EXPECT_EQ(la.slotCount, 9u) << offset;  // the skipped bytes cost one slot
    // The slots must end inside the caller's 1280 bytes even though they start later.
    EXPECT_LE(static_cast<char*>(la.trueEnd), given + 10 * 128) << offset;
    void* p = take(128);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << offset;
    // Returned before the next round, because setup refuses to run while a slot is in use.
    give(p);
  }
}

TEST_F(LookasideSlots, TinySlotsOrNoCountDisable) {
  struct Case {
    int slotSize, count;
  };
  // 15 rounds down to 8, which is too small for a slot. Negative sizes and counts are treated like
  // 0.
  for (Case c : {Case{8, 40}, Case{15, 40}, Case{0, 40}, Case{-64, 40}, Case{1200, 0}, Case{1200, -1}}) {
    ASSERT_EQ(tavrin3LookasideSetup(&db_, nullptr, c.slotSize, c.count), TAVRIN_OK);
    EXPECT_EQ(db_.lookaside.slotCount, 0u) << c.slotSize << "x" << c.count;
    EXPECT_EQ(db_.lookaside.slotSize, 0);
    EXPECT_NE(db_.lookaside.disableCount, 0u);
    // Allocation still works without slots; the request goes to the heap.
    void* p = take(8);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(tavrin3IsLookaside(&db_, p));
    give(p);
  }
}

TEST_F(LookasideSlots, SlotSizesBeyondSixteenBitsAreCapped) {
  // Stored in 16 bits, 70000 would become 4464. With the cap, 131056 bytes yield one big slot,
  // which the 65528-byte request below takes.
  ASSERT_EQ(tavrin3LookasideSetup(&db_, nullptr, 70000, 2), TAVRIN_OK);
  EXPECT_EQ(db_.lookaside.trueSlotSize, 65528);
  void* p = take(65528);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(tavrin3IsLookaside(&db_, p));
  memset(p, 1, 65528);
  void* q = take(65529);
  EXPECT_FALSE(tavrin3IsLookaside(&db_, q));
}

TEST_F(LookasideSlots, FailedSlotMemoryDisablesQuietly) {
  // The slot memory is the allocation that fails. Setup still succeeds and the connection is not
  // marked as out of memory.
  fault_malloc::Armed armed(1);
  EXPECT_EQ(tavrin3LookasideSetup(&db_, nullptr, 1200, 40), TAVRIN_OK);
  EXPECT_EQ(fault_malloc::benignFailures(), 1);
  EXPECT_EQ(db_.lookaside.slotCount, 0u);
  EXPECT_EQ(db_.mallocFailed, 0);
}

TEST_F(LookasideSlots, FreesWhileMeasuringOnlyCount) {
  void* slot = take(100);
  void* heap = take(5000);
  ASSERT_TRUE(isSmallSlot(slot));
  int used = status(TAVRIN_DB_STATUS_LOOKASIDE_USED);
  i64 memoryBefore = tavrin3_memory_used();

  int measured = 0;
  db_.bytesFreedCounter = &measured;
  // The slot counts with its full 128 bytes, not the 100 requested. The heap block counts as 5000,
  // already a multiple of 8.
  tavrin3DbFree(&db_, slot);
  tavrin3DbFree(&db_, heap);
  // Must be reset before TearDown, whose frees would otherwise only be counted and leave both
  // blocks allocated.
  db_.bytesFreedCounter = nullptr;
  EXPECT_EQ(measured, 128 + 5000);
  EXPECT_EQ(tavrin3_memory_used(), memoryBefore);  // nothing was freed

  // The measured slot is still in use: it must not be handed out again.
  EXPECT_EQ(status(TAVRIN_DB_STATUS_LOOKASIDE_USED), used);
  // 150 requests exceed the 122 slots still available, so a wrongly returned slot would have to
  // turn up.
  for (int i = 0; i < 150; i++) {
    void* p = take(100);
    ASSERT_NE(p, slot) << "a slot freed while measuring was handed out again";
  }
}

TEST_F(LookasideSlots, ReallocMovesOutOfSlotsThatAreTooSmall) {
  char* s = static_cast<char*>(take(50));
  ASSERT_TRUE(isSmallSlot(s));
  strcpy(s, "lookaside text");
  // The request was for 50 bytes, but the slot holds 128, so the block stays where it is.
  EXPECT_EQ(tavrin3DbRealloc(&db_, s, 128), s);

  char* b = static_cast<char*>(tavrin3DbRealloc(&db_, s, 600));
  ASSERT_NE(b, nullptr);
  // The move released s, so the record has to switch to the new block.
  std::erase(held_, static_cast<void*>(s));
  held_.push_back(b);
  EXPECT_TRUE(isBigSlot(b));
  EXPECT_STREQ(b, "lookaside text");
  EXPECT_EQ(take(1), s);  // the small slot went back to its free list
  EXPECT_EQ(tavrin3DbRealloc(&db_, b, 1200), b);

  // Past the slot size the content moves to the heap. From there the next resize is left to the
  // global reallocation.
  char* h = static_cast<char*>(tavrin3DbRealloc(&db_, b, 5000));
  ASSERT_NE(h, nullptr);
  std::erase(held_, static_cast<void*>(b));
  held_.push_back(h);
  EXPECT_FALSE(tavrin3IsLookaside(&db_, h));
  EXPECT_STREQ(h, "lookaside text");

  char* h2 = static_cast<char*>(tavrin3DbRealloc(&db_, h, 9000));
  ASSERT_NE(h2, nullptr);
  std::erase(held_, static_cast<void*>(h));
  held_.push_back(h2);
  EXPECT_STREQ(h2, "lookaside text");
}

TEST_F(LookasideSlots, OutOfMemoryStateDisablesAndClears) {
  void* p = nullptr;
  {
    fault_malloc::Armed armed(1);
    p = take(5000);  // past the slot size: goes to the allocator, which fails
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(db_.mallocFailed, 1);
  EXPECT_EQ(db_.lookaside.slotSize, 0);
  EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_NO_MEMORY);
  {
    // While failed, requests the lookaside cannot serve fail without reaching the allocator.
    fault_malloc::Armed counting(1000000);
    // 50 bytes would fit a slot, but the disabled lookaside sends the request down the miss path,
    // which stops at mallocFailed.
    EXPECT_EQ(tavrin3DbMallocRawNN(&db_, 50), nullptr);
    EXPECT_EQ(fault_malloc::calls(), 0);
  }
  db_.vdbeExecCount = 1;
  tavrin3OomClear(&db_);  // a running statement keeps the state
  EXPECT_EQ(db_.mallocFailed, 1);
  db_.vdbeExecCount = 0;
  tavrin3OomClear(&db_);
  EXPECT_EQ(db_.mallocFailed, 0);
  EXPECT_EQ(db_.lookaside.slotSize, 1200);
  EXPECT_TRUE(tavrin3IsLookaside(&db_, take(50)));
}

TEST_F(LookasideSlots, OomFaultRules) {
  // With statements executing, the fault must also raise the interrupt flag.
  db_.vdbeExecCount = 2;
  tavrin3OomFault(&db_);
  EXPECT_EQ(db_.mallocFailed, 1);
  EXPECT_EQ(__atomic_load_n(&db_.isInterrupted, __ATOMIC_RELAXED), 1);
  EXPECT_EQ(db_.lookaside.disableCount, 1u);
  tavrin3OomFault(&db_);  // already failed: nothing more
  EXPECT_EQ(db_.lookaside.disableCount, 1u);
  // tavrin3OomClear does nothing while this count is non-zero.
  db_.vdbeExecCount = 0;
  tavrin3OomClear(&db_);
  EXPECT_EQ(__atomic_load_n(&db_.isInterrupted, __ATOMIC_RELAXED), 0);

  db_.benignMalloc = 1;
  tavrin3OomFault(&db_);
  EXPECT_EQ(db_.mallocFailed, 0);
}

TEST_F(LookasideSlots, ReallocFailureKeepsOrFrees) {
  // 2000 bytes exceed the slot size, so this is a heap block and its resize reaches the allocator.
  char* p = static_cast<char*>(take(2000));
  ASSERT_NE(p, nullptr);
  strcpy(p, "kept");
  {
    fault_malloc::Armed armed(1);
    EXPECT_EQ(tavrin3DbRealloc(&db_, p, 100000), nullptr);
  }
  EXPECT_STREQ(p, "kept");
  EXPECT_EQ(db_.mallocFailed, 1);
  // Without clearing, the second resize would return early on mallocFailed and not reach the armed
  // allocator.
  tavrin3OomClear(&db_);
  i64 before = tavrin3_memory_used();
  {
    fault_malloc::Armed armed(1);
    // Removed from the record first, because the call below frees p even though it fails.
    std::erase(held_, static_cast<void*>(p));
    EXPECT_EQ(tavrin3DbReallocOrFree(&db_, p, 100000), nullptr);
  }
  EXPECT_LT(tavrin3_memory_used(), before);  // p was freed
  tavrin3OomClear(&db_);
}

TEST_F(LookasideSlots, ResizesThatCannotSucceedKeepTheBlock) {
  // 0 bytes and 0x7fffff00 bytes are requests that fail; a failed resize leaves the block with its
  // owner, so tavrin3DbReallocOrFree frees it exactly once.
  struct Case {
    bool withConnection;
    u64 n;
  };
  const Case cases[] = {{true, 0}, {false, 0}, {true, 0x7fffff00}, {false, 0x7fffff00}};
  for (const Case& c : cases) {
    tavrin3_db* db = c.withConnection ? &db_ : nullptr;
    i64 before = tavrin3_memory_used();
    char* p = static_cast<char*>(tavrin3DbMallocRaw(db, 3000));  // past the slot size: a heap block
    ASSERT_NE(p, nullptr);
    strcpy(p, "kept");
    EXPECT_EQ(tavrin3DbRealloc(db, p, c.n), nullptr) << c.withConnection << " " << c.n;
    EXPECT_STREQ(p, "kept");
    EXPECT_EQ(tavrin3DbMallocSize(db, p), 3000);
    // A failure without a connection has no state to set, so db_ stays clean in those cases.
    EXPECT_EQ(db_.mallocFailed, c.withConnection ? 1 : 0);
    tavrin3OomClear(&db_);
    EXPECT_EQ(tavrin3DbReallocOrFree(db, p, c.n), nullptr);
    // Usage back at its starting value shows that the block was freed, and freed once.
    EXPECT_EQ(tavrin3_memory_used(), before) << c.withConnection << " " << c.n;
    tavrin3OomClear(&db_);
  }
}

TEST_F(LookasideSlots, StringCopies) {
  char* a = tavrin3DbStrDup(&db_, "hello");
  char* b = tavrin3DbStrNDup(&db_, "hello world", 5);
  char* c = tavrin3DbStrDup(nullptr, "global");
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(b, "hello");
  EXPECT_STREQ(c, "global");
  EXPECT_TRUE(tavrin3IsLookaside(&db_, a));
  EXPECT_EQ(tavrin3DbStrDup(&db_, nullptr), nullptr);
  EXPECT_EQ(tavrin3DbStrNDup(&db_, nullptr, 3), nullptr);
  tavrin3DbFree(&db_, a);
  tavrin3DbNNFreeNN(&db_, b);
  tavrin3DbFreeNN(nullptr, c);
  tavrin3DbFree(&db_, nullptr);

  auto* z = static_cast<unsigned char*>(tavrin3DbMallocZero(&db_, 64));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(z[i], 0);
  }
  tavrin3DbFree(&db_, z);
}

TEST_F(LookasideSlots, DisableNests) {
  tavrin3LookasideDisable(&db_);
  tavrin3LookasideDisable(&db_);
  // Two disables and one enable leave the count at 1, so the next request still goes to the heap.
  tavrin3LookasideEnable(&db_);
  void* p = take(10);
  EXPECT_FALSE(tavrin3IsLookaside(&db_, p));
  tavrin3LookasideEnable(&db_);
  EXPECT_TRUE(tavrin3IsLookaside(&db_, take(10)));
}

TEST_F(LookasideSlots, ConnectionAllocationOutOfMemoryLoop) {
  // Fill the slots so that every allocation reaches the allocator.
  while (tavrin3IsLookaside(&db_, take(100))) {
  }
  // The body runs repeatedly with injected failures, so each pass must free its blocks and clear
  // the connection's state before returning.
  fault_malloc::runUntilSuccess([this] {
    char* a = static_cast<char*>(tavrin3DbMallocRawNN(&db_, 3000));
    char* b = tavrin3DbStrDup(&db_, "a longer string that lives past the slots");
    // If a is null this is a plain allocation, which also fails because the connection is already
    // marked. If b failed, a is kept and c is null.
    char* c = static_cast<char*>(tavrin3DbRealloc(&db_, a, 9000));
    int rc = (a && b && c) ? TAVRIN_OK : TAVRIN_NO_MEMORY;
    EXPECT_EQ(db_.mallocFailed, rc == TAVRIN_OK ? 0 : 1);
    // A successful resize has consumed a; after a failed one a is still owned here.
    tavrin3DbFree(&db_, c != nullptr ? c : a);
    tavrin3DbFree(&db_, b);
    tavrin3OomClear(&db_);
    return rc;
  });
}

}  // namespace
