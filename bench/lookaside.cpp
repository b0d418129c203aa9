// Lookaside slots against the system allocator for the small, short-lived allocations of
// parsing and code generation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "api/connection.h"
#include "core/malloc.h"

namespace {

// Fewer than the 30 big slots of the default lookaside, so every request is served by a slot.
constexpr int kBatch = 24;

struct Connection {
  tavrin3_db db{};
  Connection() {
    // The object is only zeroed and marked open, not opened through the API; the benchmark needs
    // nothing of it beyond the lookaside memory.
    db.openState = kDbStateOpen;
    (void)tavrin3LookasideSetup(&db, nullptr, 1200, 40);
  }
  ~Connection() { tavrin3LookasideRelease(&db); }
};

void lookasideAllocFree(benchmark::State& state) {
  (void)tavrin3_initialize();
  Connection c;
  auto size = static_cast<u64>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    // The whole batch is taken before anything is freed, so 24 blocks are live at once instead of
    // one block being reused over and over.
    for (void*& b : blocks) b = tavrin3DbMallocRawNN(&c.db, size);
    benchmark::DoNotOptimize(blocks);
    // Blocks go back in the reverse order of allocation, and all are returned before the
    // Connection releases its slots.
    for (int i = kBatch - 1; i >= 0; i--) tavrin3DbFreeNN(&c.db, blocks[i]);
  }
  // Counting 24 items per iteration makes the rate one of allocate-and-free pairs.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void globalAllocFree(benchmark::State& state) {
  (void)tavrin3_initialize();
  auto size = static_cast<u64>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) b = tavrin3Malloc(size);
    benchmark::DoNotOptimize(blocks);
    for (int i = kBatch - 1; i >= 0; i--) tavrin3_free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void systemAllocFree(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) b = malloc(size);
    benchmark::DoNotOptimize(blocks);
    for (int i = kBatch - 1; i >= 0; i--) free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

// The three benchmarks take the same sizes so that their rows compare directly. All are below the
// 1200 bytes given to the lookaside setup.
BENCHMARK(lookasideAllocFree)->Arg(40)->Arg(120)->Arg(800);
BENCHMARK(globalAllocFree)->Arg(40)->Arg(120)->Arg(800);
BENCHMARK(systemAllocFree)->Arg(40)->Arg(120)->Arg(800);
BENCHMARK_MAIN();
