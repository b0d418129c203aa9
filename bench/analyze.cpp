// ANALYZE over 1 million rows (index entries per second): an index on a column with 100 values,
// a unique index on an integer, and a two-column index on a text and an integer; once without a
// limit and once with an analysis limit of 10,000 entries, which skips ahead past the rest of each
// first-column value. TAVRIN_BENCH_ANALYZE_ROWS overrides the row count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "bench/bench_db.h"
#include "core/connection.h"

namespace {

bench_db::Db g;

long rowCount() { return bench_db::rowsFromEnv("TAVRIN_BENCH_ANALYZE_ROWS", 1000000L); }
bool gLoaded = false;

bool setUp() {
  if (g.db) return gLoaded;
  if (!g.open() || !g.exec("CREATE TABLE t(i INTEGER, s TEXT, a INTEGER)")) return false;
  long n = rowCount();
  gLoaded = g.load("INSERT INTO t VALUES(?1, ?2, ?3)", n, [n](tavrin3_stmt* stmt, long k) {
    char text[24];
    std::snprintf(text, sizeof(text), "k%04ld", (k * 7919) % 1000);
    tavrin3_bind_int64(stmt, 1, (k * 2654435761L) % n);
    tavrin3_bind_text(stmt, 2, text, -1, TAVRIN_TRANSIENT);
    tavrin3_bind_int64(stmt, 3, k % 100);
  });
  gLoaded = gLoaded && g.exec("CREATE INDEX ta ON t(a)") && g.exec("CREATE UNIQUE INDEX ti ON t(i)") &&
            g.exec("CREATE INDEX tsa ON t(s, a)");
  return gLoaded;
}

void analyze(benchmark::State& state, int limit) {
  if (!setUp()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  g.db->analysisLimit = limit;
  for (auto _ : state) {
    if (!g.exec("ANALYZE")) {
      state.SkipWithError(g.error.c_str());
      return;
    }
  }
  g.db->analysisLimit = 0;
  // Three indexes of rowCount() entries each.
  state.SetItemsProcessed(state.iterations() * 3 * rowCount());
}

void BM_AnalyzeThreeIndexes(benchmark::State& state) { analyze(state, 0); }
void BM_AnalyzeThreeIndexesLimit10000(benchmark::State& state) { analyze(state, 10000); }

BENCHMARK(BM_AnalyzeThreeIndexes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeThreeIndexesLimit10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
