/*
 * Tests the failing allocator through the public allocation calls: which calls fail, how they are
 * counted, and what the retry loop accepts or reports. It relies on the wrapper being installed
 * before the tests start. Arming is scoped, so blocks can be freed and retries made with failures
 * switched off.
 */
#include "test/support/fault_malloc.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/malloc.h"

namespace {

TEST(FaultMalloc, FailsTheNthCallAndOptionallyTheRest) {
  struct Case {
    int n;
    bool persist;
    const char* want;  // per call: '+' succeeds, '-' fails
  };
  // With {2, true} the second call and all after it fail, giving "+---"; {9, false} lies beyond
  // the four calls, so none fails.
  const Case cases[] = {{1, false, "-+++"}, {3, false, "++-+"}, {2, true, "+---"}, {9, false, "++++"}};
  for (const Case& c : cases) {
    std::string got;
    void* blocks[4];
    {
      fault_malloc::Armed armed(c.n, c.persist);
      for (void*& b : blocks) {
        b = tavrin3_malloc(32);
        got += b != nullptr ? '+' : '-';
      }
      EXPECT_EQ(fault_malloc::calls(), 4);
      EXPECT_EQ(fault_malloc::failures(), static_cast<int>(std::count(got.begin(), got.end(), '-')));
    }
    for (void* b : blocks) tavrin3_free(b);
    EXPECT_EQ(got, c.want) << c.n << (c.persist ? " persist" : "");
  }
}

TEST(FaultMalloc, ResizesCountAndKeepTheBlock) {
  void* p = tavrin3_malloc(16);
  {
    fault_malloc::Armed armed(1);
    // The failed resize must leave p intact, since the second attempt below resizes the same
    // block.
    EXPECT_EQ(tavrin3_realloc(p, 4000), nullptr);
    EXPECT_EQ(fault_malloc::calls(), 1);
  }
  void* q = tavrin3_realloc(p, 4000);
  EXPECT_NE(q, nullptr);
  tavrin3_free(q);
}

TEST(FaultMalloc, BenignFailuresAreCountedApart) {
  // Persistence makes both allocations fail: one inside the benign section, one after it. Hence
  // two failures, of which one is benign.
  fault_malloc::Armed armed(1, true);
  tavrin3BeginBenignMalloc();
  EXPECT_EQ(tavrin3_malloc(8), nullptr);
  tavrin3EndBenignMalloc();
  EXPECT_EQ(tavrin3_malloc(8), nullptr);
  EXPECT_EQ(fault_malloc::failures(), 2);
  EXPECT_EQ(fault_malloc::benignFailures(), 1);
}

// Three allocations that all must succeed, cleaned up on every path.
int threeBlocks() {
  void* a = tavrin3_malloc(10);
  void* b = tavrin3_malloc(20);
  void* c = tavrin3_malloc(30);
  int rc = (a && b && c) ? TAVRIN_OK : TAVRIN_NO_MEMORY;
  tavrin3_free(a);
  tavrin3_free(b);
  tavrin3_free(c);
  return rc;
}

TEST(FaultMalloc, LoopRunsUntilNothingFails) {
  // Runs 1 to 3 each hit one of the three allocations and run 4 meets no failure. Persisting
  // changes nothing, as no run reaches a fourth call.
  EXPECT_EQ(fault_malloc::runUntilSuccess(threeBlocks), 4);
  EXPECT_EQ(fault_malloc::runUntilSuccess(threeBlocks, /*persist=*/true), 4);
}

// Lives outside the test so that the lambda, which captures nothing, can store the forgotten block
// for freeing later.
void* leaked = nullptr;

TEST(FaultMalloc, LoopCatchesLeaksAndFailuresReportedAsSuccess) {
  // Run 1 fails cleanly with nothing held. Run 2 fails the second allocation while a is still
  // held, so memory use has grown and the loop stops with the single failure this macro expects.
  EXPECT_NONFATAL_FAILURE(fault_malloc::runUntilSuccess([] {
                            void* a = tavrin3_malloc(10);
                            if (a == nullptr) return TAVRIN_NO_MEMORY;
                            void* b = tavrin3_malloc(20);
                            if (b == nullptr) {
                              leaked = a;  // forgets a
                              return TAVRIN_NO_MEMORY;
                            }
                            tavrin3_free(a);
                            tavrin3_free(b);
                            return TAVRIN_OK;
                          }),
                          "memory-used changed");
  tavrin3_free(leaked);
  // Run 1 injects one failure, none of it benign, and still gets TAVRIN_OK.
  EXPECT_NONFATAL_FAILURE(fault_malloc::runUntilSuccess([] {
                            void* a = tavrin3_malloc(10);
                            tavrin3_free(a);
                            return TAVRIN_OK;  // even when a was null
                          }),
                          "reported as success");
  // Here the failure is noticed but returned as TAVRIN_ERROR, and the loop accepts only
  // TAVRIN_NO_MEMORY for it.
  EXPECT_NONFATAL_FAILURE(fault_malloc::runUntilSuccess([] {
                            void* a = tavrin3_malloc(10);
                            tavrin3_free(a);
                            return a ? TAVRIN_OK : TAVRIN_ERROR;
                          }),
                          "failing at N=1");
}

}  // namespace
