// A failing allocator for out-of-memory tests. It wraps the allocator that was configured before
// it (the default one) and, once armed, makes the Nth allocation or resize fail, optionally every
// one after it too. The shared test main installs it before start-up, disarmed.
#pragma once

#include <functional>

#include "api/tavrin3.h"

namespace fault_malloc {

// Wraps the configured allocator (installing the default one first). Only before start-up.
[[nodiscard]] int install();
// Puts the wrapped allocator back. Only before start-up.
[[nodiscard]] int uninstall();
bool installed();

// From now on, the nth allocation or resize (1-based) fails; with `persist`, every later one too.
void failAt(int n, bool persist = false);
// Stops injecting failures; the counters keep their values until the next failAt.
void disarm();
// Allocation and resize calls seen since the last failAt (counted whether armed or not).
int calls();
// Failures injected since the last failAt; and those of them inside a benign-failure section.
int failures();
int benignFailures();

// Disarms on scope exit, so a failing assertion cannot leave the allocator armed.
class Armed {
 public:
  explicit Armed(int n, bool persist = false) { failAt(n, persist); }
  ~Armed() { disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// The out-of-memory proof: runs `op` with failure at N = 1, 2, 3, ... until a run sees no
// injected failure. `op` must be self-contained (frees what it allocates) and return a result
// code. Each run with an injected failure must return TAVRIN_NO_MEMORY (or TAVRIN_OK when every
// injected failure was benign); every run must leave the memory-used counter where it started;
// the final run must return TAVRIN_OK. Violations are reported as GoogleTest failures naming N.
// Returns the number of runs (0 if it gave up after maxRuns).
int runUntilSuccess(const std::function<int()>& op, bool persist = false, int maxRuns = 100000);

}  // namespace fault_malloc
