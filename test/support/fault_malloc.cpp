/*
 * Puts counting wrappers round the configured allocator and makes chosen allocations or resizes
 * return null. Both kinds of call pass through shouldFail, which numbers them and compares the
 * number with the armed one; the other hooks only forward. runUntilSuccess arms a later call on
 * each run and judges the result code and memory use after it.
 */
#include "test/support/fault_malloc.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/malloc.h"

namespace fault_malloc {
namespace {

tavrin3_mem_methods wrapped{};
bool isInstalled = false;

std::atomic<int> callCount{0};
std::atomic<int> failCount{0};
std::atomic<int> benignCount{0};
std::atomic<int> failFrom{0};  // 0: disarmed
std::atomic<bool> failPersist{false};

// Counts the call and decides whether it fails.
bool shouldFail() {
  int n = ++callCount;
  int from = failFrom.load();
  if (from == 0) return false;
  // With from = 2, call 2 fails and call 3 succeeds, unless failPersist makes every later call
  // fail too.
  if (n == from || (failPersist.load() && n > from)) {
    ++failCount;
    if (tavrin3InBenignMalloc()) ++benignCount;
    return true;
  }
  return false;
}

void* faultMalloc(int n) { return shouldFail() ? nullptr : wrapped.xMalloc(n); }
void faultFree(void* p) { wrapped.xFree(p); }
// An injected failure never reaches the wrapped allocator, so the old block stays valid and still
// belongs to the caller.
void* faultRealloc(void* p, int n) { return shouldFail() ? nullptr : wrapped.xRealloc(p, n); }
int faultSize(void* p) { return wrapped.xSize(p); }
int faultRoundup(int n) { return wrapped.xRoundup(n); }
int faultInit(void* arg) { return wrapped.xInit != nullptr ? wrapped.xInit(arg) : TAVRIN_OK; }
void faultShutdown(void* arg) {
  if (wrapped.xShutdown != nullptr) wrapped.xShutdown(arg);
}

}  // namespace

int install() {
  if (isInstalled) return TAVRIN_OK;
  int rc = tavrin3_config(TAVRIN_CONFIG_GET_ALLOCATOR, &wrapped);
  if (rc != TAVRIN_OK) return rc;
  // The wrapped appData is passed on because faultInit and faultShutdown hand their argument to
  // the wrapped hooks.
  tavrin3_mem_methods methods{faultMalloc, faultFree,     faultRealloc,     faultSize,
                              faultRoundup, faultInit, faultShutdown, wrapped.appData};
  rc = tavrin3_config(TAVRIN_CONFIG_ALLOCATOR, &methods);
  if (rc == TAVRIN_OK) isInstalled = true;
  return rc;
}

int uninstall() {
  if (!isInstalled) return TAVRIN_OK;
  int rc = tavrin3_config(TAVRIN_CONFIG_ALLOCATOR, &wrapped);
  if (rc == TAVRIN_OK) isInstalled = false;
  return rc;
}

bool installed() { return isInstalled; }

void failAt(int n, bool persist) {
  // Disarming comes first and arming last, so no call is judged against half-reset counters.
  failFrom = 0;
  callCount = 0;
  failCount = 0;
  benignCount = 0;
  failPersist = persist;
  failFrom = n;
}

void disarm() { failFrom = 0; }
int calls() { return callCount.load(); }
int failures() { return failCount.load(); }
int benignFailures() { return benignCount.load(); }

int runUntilSuccess(const std::function<int()>& op, bool persist, int maxRuns) {
  for (int n = 1; n <= maxRuns; n++) {
    tavrin3_int64 before = tavrin3_memory_used();
    int rc;
    int injected, benign;
    {
      // The scope disarms before the checks below; the counts are read right after op.
      Armed armed(n, persist);
      rc = op();
      injected = failures();
      benign = benignFailures();
    }
    bool ok = true;
    if (tavrin3_memory_used() != before) {
      ADD_FAILURE() << "memory-used changed by " << (tavrin3_memory_used() - before) << " in the run failing at N=" << n;
      ok = false;
    }
    // Nothing failed, so op made fewer than n calls. With three allocations this first happens at
    // n = 4.
    if (injected == 0) {
      EXPECT_EQ(rc, TAVRIN_OK) << "run without injected failure, N=" << n;
      return n;
    }
    // Success is acceptable only if every injected failure was benign: two injected with one
    // benign means a real failure was hidden.
    if (rc == TAVRIN_OK && injected != benign) {
      ADD_FAILURE() << "a failed allocation was reported as success, N=" << n;
      ok = false;
    } else if (rc != TAVRIN_OK && rc != TAVRIN_NO_MEMORY) {
      ADD_FAILURE() << "failing at N=" << n << " returned " << rc << ", not TAVRIN_NO_MEMORY";
      ok = false;
    }
    // Stopping at the first bad run keeps the same fault from being reported again for each later
    // N.
    if (!ok) return n;
  }
  ADD_FAILURE() << "still failing after " << maxRuns << " runs";
  return 0;
}

}  // namespace fault_malloc
