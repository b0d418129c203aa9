// CREATE INDEX over 1 million rows of integers and of short texts (rows per second), and a WHERE
// clause of five comparisons evaluated over a 1-million-row scan (rows per second). The rows are
// loaded once per process into an in-memory database; TAVRIN_BENCH_DDL_ROWS overrides the count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "bench/bench_db.h"

namespace {

bench_db::Db g;

long rowCount() { return bench_db::rowsFromEnv("TAVRIN_BENCH_DDL_ROWS", 1000000L); }
bool gLoaded = false;

bool setUp() {
  if (g.db) return gLoaded;
  if (!g.open() || !g.exec("CREATE TABLE t(i INTEGER, s TEXT, a, b, c)")) return false;
  long n = rowCount();
  gLoaded = g.load("INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5)", n, [n](tavrin3_stmt* stmt, long k) {
    // Keys in a scrambled order, so that the sorter has work to do.
    long key = (k * 2654435761L) % n;
    char text[24];
    std::snprintf(text, sizeof(text), "k%08ld", key);
    tavrin3_bind_int64(stmt, 1, key);
    tavrin3_bind_text(stmt, 2, text, -1, TAVRIN_TRANSIENT);
    tavrin3_bind_int64(stmt, 3, k % 100);
    tavrin3_bind_int64(stmt, 4, k % 7);
    tavrin3_bind_double(stmt, 5, (double)(k % 1000) / 10.0);
  });
  return gLoaded;
}

void createIndex(benchmark::State& state, const char* create, const char* drop) {
  if (!setUp()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!g.exec(create)) {
      state.SkipWithError(g.error.c_str());
      return;
    }
    state.PauseTiming();
    g.exec(drop);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rowCount());
}

void BM_CreateIndexIntegers(benchmark::State& state) {
  createIndex(state, "CREATE INDEX ti ON t(i)", "DROP INDEX ti");
}
BENCHMARK(BM_CreateIndexIntegers)->Unit(benchmark::kMillisecond);

void BM_CreateIndexTexts(benchmark::State& state) {
  createIndex(state, "CREATE INDEX ts ON t(s)", "DROP INDEX ts");
}
BENCHMARK(BM_CreateIndexTexts)->Unit(benchmark::kMillisecond);

// Five comparisons per row, none of which an index can serve.
void BM_WhereFiveComparisons(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  tavrin3_stmt* stmt = nullptr;
  const char* sql = "SELECT count(*) FROM t WHERE a >= 10 AND b <> 3 AND c < 90.5 AND s > 'k0' AND i + 1 > 0";
  if (tavrin3_prepare_v2(g.db, sql, -1, &stmt, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(g.db));
    return;
  }
  for (auto _ : state) {
    if (tavrin3_step(stmt) != TAVRIN_ROW) {
      state.SkipWithError(tavrin3_errmsg(g.db));
      break;
    }
    benchmark::DoNotOptimize(tavrin3_column_int64(stmt, 0));
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * rowCount());
}
BENCHMARK(BM_WhereFiveComparisons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
