// The core functions' callbacks called directly over arrays of values, as the interpreter calls
// them once per row: sum, count and avg over 10 million rows, LIKE with a leading wildcard over
// 1 million short texts, lower and upper over 1 million texts. Items are rows; the label says the
// figures come from direct calls, not from SQL statements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "func/function.h"
#include "vm/func_context.h"
#include "vm/vdbe_mem.h"

namespace {

constexpr char kLabel[] = "callbacks called directly (no SQL)";

struct Db {
  tavrin3_db db{};
  Db() {
    (void)tavrin3_initialize();
    db.limits[TAVRIN_LIMIT_LENGTH] = 1000000000;
    db.limits[TAVRIN_LIMIT_LIKE_PATTERN_LENGTH] = 50000;
    db.openState = kDbStateOpen;
    db.encoding = TAVRIN_UTF8;
    db.lookaside.disableCount = 1;
    // The lookaside an opened connection has, so small results come from it as they would.
    (void)tavrin3LookasideSetup(&db, nullptr, tavrin3Config.lookasideSlotSize, tavrin3Config.lookasideSlotCount);
  }
  ~Db() { tavrin3LookasideRelease(&db); }
};

FunctionDef* builtin(const char* name, int argc) {
  for (FunctionDef* d = tavrin3BuiltinFunctionFind(name, static_cast<int>(strlen(name))); d; d = d->next) {
    if (d->argCount == argc) return d;
  }
  return nullptr;
}

// A context with its result and accumulator cells, as one call site of a program.
struct Site {
  Mem result;
  Mem accumulator;
  alignas(tavrin3_context) unsigned char storage[sizeof(tavrin3_context) + 4 * sizeof(Mem*)];
  tavrin3_context* ctx;
  Site(tavrin3_db* db, FunctionDef* def) {
    tavrin3VdbeMemInit(&result, db, MEM_Null);
    tavrin3VdbeMemInit(&accumulator, db, MEM_Null);
    ctx = reinterpret_cast<tavrin3_context*>(storage);
    *ctx = tavrin3_context{};
    ctx->result = &result;
    ctx->accumulator = &accumulator;
    ctx->func = def;
    ctx->encoding = TAVRIN_UTF8;
  }
  ~Site() {
    tavrin3VdbeMemRelease(&accumulator);
    tavrin3VdbeMemRelease(&result);
  }
};

// 1 million cells reused ten times make the 10 million rows of the aggregate runs.
constexpr int kCells = 1000000;
constexpr int kAggregateRows = 10 * kCells;

std::vector<Mem> integerCells() {
  std::vector<Mem> cells(kCells);
  for (int i = 0; i < kCells; i++) {
    tavrin3VdbeMemInit(&cells[i], nullptr, MEM_Null);
    tavrin3VdbeMemSetInt64(&cells[i], (i * 7919LL) % 100000);
  }
  return cells;
}

void runAggregate(benchmark::State& state, const char* name) {
  Db db;
  FunctionDef* def = builtin(name, 1);
  std::vector<Mem> cells = integerCells();
  for (auto _ : state) {
    Site site(&db.db, def);
    for (int pass = 0; pass < kAggregateRows / kCells; pass++) {
      for (Mem& cell : cells) {
        tavrin3_value* argv[1] = {&cell};
        def->scalarOrStep(site.ctx, 1, argv);
      }
    }
    if (tavrin3VdbeMemFinalize(&site.accumulator, def) != 0) state.SkipWithError("finalize failed");
    benchmark::DoNotOptimize(site.accumulator.numeric.i);
  }
  state.SetItemsProcessed(state.iterations() * kAggregateRows);
  state.SetLabel(kLabel);
}

void BM_Sum(benchmark::State& state) { runAggregate(state, "sum"); }
void BM_Count(benchmark::State& state) { runAggregate(state, "count"); }
void BM_Avg(benchmark::State& state) { runAggregate(state, "avg"); }
BENCHMARK(BM_Sum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avg)->Unit(benchmark::kMillisecond);

// Short texts such as "item-0012345-abc", zero-terminated as column values are once read.
std::vector<Mem> textCells() {
  std::vector<Mem> cells(kCells);
  char buf[32];
  for (int i = 0; i < kCells; i++) {
    std::snprintf(buf, sizeof buf, "Item-%07lld-Abc", (i * 7919LL) % 10000000);
    tavrin3VdbeMemInit(&cells[i], nullptr, MEM_Null);
    (void)tavrin3VdbeMemSetStr(&cells[i], buf, -1, TAVRIN_UTF8, TAVRIN_TRANSIENT);
  }
  return cells;
}

void releaseCells(std::vector<Mem>& cells) {
  for (Mem& m : cells) tavrin3VdbeMemRelease(&m);
}

void BM_LikeLeadingWildcard(benchmark::State& state) {
  Db db;
  FunctionDef* def = builtin("like", 2);
  std::vector<Mem> cells = textCells();
  Mem pattern;
  tavrin3VdbeMemInit(&pattern, nullptr, MEM_Null);
  (void)tavrin3VdbeMemSetStr(&pattern, "%123%abc", -1, TAVRIN_UTF8, TAVRIN_STATIC);
  Site site(&db.db, def);
  i64 matches = 0;
  for (auto _ : state) {
    for (Mem& cell : cells) {
      tavrin3_value* argv[2] = {&pattern, &cell};
      def->scalarOrStep(site.ctx, 2, argv);
      matches += site.result.numeric.i;
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kCells);
  state.SetLabel(kLabel);
  releaseCells(cells);
}
BENCHMARK(BM_LikeLeadingWildcard)->Unit(benchmark::kMillisecond);

void runCase(benchmark::State& state, const char* name) {
  Db db;
  FunctionDef* def = builtin(name, 1);
  std::vector<Mem> cells = textCells();
  Site site(&db.db, def);
  for (auto _ : state) {
    for (Mem& cell : cells) {
      tavrin3_value* argv[1] = {&cell};
      def->scalarOrStep(site.ctx, 1, argv);
      benchmark::DoNotOptimize(site.result.data);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  state.SetLabel(kLabel);
  releaseCells(cells);
}

void BM_Lower(benchmark::State& state) { runCase(state, "lower"); }
void BM_Upper(benchmark::State& state) { runCase(state, "upper"); }
BENCHMARK(BM_Lower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
