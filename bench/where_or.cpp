// Access paths that avoid a full scan: an OR of two indexed columns read as a union of index
// lookups, and a skip-scan over an index whose leading column has four values (after ANALYZE),
// each beside the same query over the whole table (NOT INDEXED). 200,000 rows in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "api/tavrin3.h"
#include "bench/bench_db.h"

namespace {

constexpr long kRows = 200000;

bench_db::Db g;
bool gLoaded = false;

bool setUp() {
  if (g.db) return gLoaded;
  if (!g.open() ||
      !g.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, g INTEGER, x INTEGER)")) {
    return false;
  }
  gLoaded = g.load("INSERT INTO t VALUES(?, ?, ?, ?, ?)", kRows, [](tavrin3_stmt* stmt, long i) {
    tavrin3_bind_int64(stmt, 1, i);
    tavrin3_bind_int64(stmt, 2, (i * 7919) % 20000);  // 10 rows per value
    tavrin3_bind_int64(stmt, 3, i / 10);              // 10 rows per value
    tavrin3_bind_int64(stmt, 4, i % 4);
    tavrin3_bind_int64(stmt, 5, i / 4);
  });
  gLoaded = gLoaded && g.exec("CREATE INDEX ta ON t(a)") && g.exec("CREATE INDEX tb ON t(b)") &&
            g.exec("CREATE INDEX tgx ON t(g, x)") && g.exec("ANALYZE");
  return gLoaded;
}

void runCount(benchmark::State& state, const char* sql) {
  if (!setUp()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(g.db, sql, -1, &stmt, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(g.db));
    return;
  }
  long k = 0;
  for (auto _ : state) {
    tavrin3_bind_int64(stmt, 1, k % 20000);
    tavrin3_bind_int64(stmt, 2, (k * 31) % 20000);
    k++;
    if (tavrin3_step(stmt) != TAVRIN_ROW) {
      state.SkipWithError(tavrin3_errmsg(g.db));
      break;
    }
    benchmark::DoNotOptimize(tavrin3_column_int64(stmt, 0));
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

void BM_OrOfTwoIndexes(benchmark::State& state) { runCount(state, "SELECT count(*) FROM t WHERE a = ?1 OR b = ?2"); }
void BM_OrFullScan(benchmark::State& state) {
  runCount(state, "SELECT count(*) FROM t NOT INDEXED WHERE a = ?1 OR b = ?2");
}
void BM_SkipScan(benchmark::State& state) { runCount(state, "SELECT count(*) FROM t WHERE x = ?1"); }
void BM_SkipScanFullScan(benchmark::State& state) {
  runCount(state, "SELECT count(*) FROM t NOT INDEXED WHERE x = ?1");
}

BENCHMARK(BM_OrOfTwoIndexes);
BENCHMARK(BM_OrFullScan);
BENCHMARK(BM_SkipScan);
BENCHMARK(BM_SkipScanFullScan);

}  // namespace

BENCHMARK_MAIN();
