#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/bitvec.h"
#include "test/support/fault_malloc.h"

// Sizes on both sides of the bitmap limit (3968), one that splits into sub-vectors of 162, and
// ones deep enough for nested splits; random sets and clears against a model.
TEST(Bitvec, MatchesAModel) {
  for (u32 size : {100u, 3968u, 3969u, 10000u, 1000000u, 4000000000u, 0xffffffffu}) {
    Bitvec* v = tavrin3BitvecCreate(size);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tavrin3BitvecSize(v), size);
    std::set<u32> model;
    std::mt19937 rng(size);
    for (int step = 0; step < 4000; step++) {
      // Cluster half of the indexes so that sub-vectors fill and split in turn.
      u32 i = (step & 1) ? 1 + rng() % size : 1 + (rng() % 500) * (size / 500 ? size / 500 : 1) % size;
      if (rng() % 4 == 0) {
        tavrin3BitvecClear(v, i);
        model.erase(i);
      } else {
        ASSERT_EQ(tavrin3BitvecSet(v, i), TAVRIN_OK);
        model.insert(i);
      }
      if (step % 500 == 0) {
        for (u32 k : model) {
          ASSERT_TRUE(tavrin3BitvecTest(v, k)) << size << " " << k;
        }
      }
    }
    for (u32 k : model) {
      EXPECT_TRUE(tavrin3BitvecTest(v, k)) << size << " " << k;
    }
    u32 absent = 0;
    for (int probe = 0; probe < 2000; probe++) {
      u32 i = 1 + rng() % size;
      EXPECT_EQ(tavrin3BitvecTest(v, i), model.count(i) == 1) << size << " " << i;
      absent += model.count(i) == 0;
    }
    EXPECT_GT(absent, 0u);
    // Out-of-range indexes are never members and are ignored by set and clear.
    EXPECT_FALSE(tavrin3BitvecTest(v, 0));
    if (size < 0xffffffffu) {
      EXPECT_FALSE(tavrin3BitvecTest(v, size + 1));
    }
    EXPECT_EQ(tavrin3BitvecSet(v, 0), TAVRIN_OK);
    tavrin3BitvecClear(v, 0);
    tavrin3BitvecDestroy(v);
  }
  EXPECT_FALSE(tavrin3BitvecTest(nullptr, 1));
  tavrin3BitvecDestroy(nullptr);
}

// Clearing inside a crowded hash node keeps every other value reachable past the removed one.
TEST(Bitvec, ClearKeepsProbeChains) {
  Bitvec* v = tavrin3BitvecCreate(100000);
  ASSERT_NE(v, nullptr);
  // Same hash slot (index - 1 modulo 124): a chain of collisions.
  for (u32 k = 0; k < 40; k++) {
    ASSERT_EQ(tavrin3BitvecSet(v, 1 + 124 * k), TAVRIN_OK);
  }
  tavrin3BitvecClear(v, 1 + 124 * 3);
  for (u32 k = 0; k < 40; k++) {
    EXPECT_EQ(tavrin3BitvecTest(v, 1 + 124 * k), k != 3) << k;
  }
  tavrin3BitvecDestroy(v);
}

// A failing split or sub-vector allocation reports TAVRIN_NO_MEMORY and loses nothing stored.
TEST(Bitvec, OutOfMemoryKeepsStoredValues) {
  int runs = fault_malloc::runUntilSuccess([] {
    Bitvec* v = tavrin3BitvecCreate(1000000);
    if (v == nullptr) return TAVRIN_NO_MEMORY;
    int rc = TAVRIN_OK;
    u32 stored = 0;
    for (u32 i = 1; i <= 400 && rc == TAVRIN_OK; i++) {
      rc = tavrin3BitvecSet(v, i * 2477);
      if (rc == TAVRIN_OK) stored = i;
    }
    for (u32 i = 1; i <= stored; i++) {
      if (!tavrin3BitvecTest(v, i * 2477)) rc = TAVRIN_ERROR;
    }
    tavrin3BitvecDestroy(v);
    return rc;
  });
  EXPECT_GT(runs, 10);  // the root, then sub-vectors created by the splits
}

// The largest size: the sub-vector width must be computed without 32-bit overflow.
TEST(Bitvec, FullThirtyTwoBitRange) {
  Bitvec* v = tavrin3BitvecCreate(0xffffffffu);
  ASSERT_NE(v, nullptr);
  for (u32 i = 1; i <= 1000; i++) {
    ASSERT_EQ(tavrin3BitvecSet(v, i * 4000000u), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3BitvecSet(v, 0xffffffffu), TAVRIN_OK);
  for (u32 i = 1; i <= 1000; i++) {
    EXPECT_TRUE(tavrin3BitvecTest(v, i * 4000000u)) << i;
  }
  EXPECT_TRUE(tavrin3BitvecTest(v, 0xffffffffu));
  EXPECT_FALSE(tavrin3BitvecTest(v, 4000001u));
  tavrin3BitvecDestroy(v);
}

// Size 10000: a hash of up to 123 values, then 62 sub-vectors of 162 indexes each, created on
// first use (each one 512-byte node).
TEST(Bitvec, SplitsIntoSubVectorsOf162) {
  Bitvec* v = tavrin3BitvecCreate(10000);
  ASSERT_NE(v, nullptr);
  i64 base = tavrin3_memory_used();
  for (u32 i = 1; i <= 123; i++) {
    ASSERT_EQ(tavrin3BitvecSet(v, i), TAVRIN_OK);
  }
  EXPECT_EQ(tavrin3_memory_used(), base);  // still one node
  ASSERT_EQ(tavrin3BitvecSet(v, 124), TAVRIN_OK);
  EXPECT_EQ(tavrin3_memory_used(), base + 512);  // split: indexes 1..162 share the first sub-vector
  ASSERT_EQ(tavrin3BitvecSet(v, 162), TAVRIN_OK);
  EXPECT_EQ(tavrin3_memory_used(), base + 512);
  ASSERT_EQ(tavrin3BitvecSet(v, 163), TAVRIN_OK);
  EXPECT_EQ(tavrin3_memory_used(), base + 1024);
  ASSERT_EQ(tavrin3BitvecSet(v, 10000), TAVRIN_OK);  // the 62nd sub-vector
  EXPECT_EQ(tavrin3_memory_used(), base + 1536);
  for (u32 i = 1; i <= 124; i++) {
    EXPECT_TRUE(tavrin3BitvecTest(v, i)) << i;
  }
  EXPECT_FALSE(tavrin3BitvecTest(v, 125));
  EXPECT_FALSE(tavrin3BitvecTest(v, 9999));
  tavrin3BitvecDestroy(v);
}
