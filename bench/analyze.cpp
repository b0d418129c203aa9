// ANALYZE over 1 million rows (index entries per second): an index on a column with 100 values,
// a unique index on an integer, and a two-column index on a text and an integer; once without a
// limit and once with an analysis limit of 10,000 entries, which skips ahead past the rest of each
// first-column value. TAVRIN_BENCH_ANALYZE_ROWS overrides the row count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "core/connection.h"

namespace {

tavrin3_db* gDb = nullptr;
bool gLoaded = false;
std::string gError;

long rowCount() {
  const char* env = std::getenv("TAVRIN_BENCH_ANALYZE_ROWS");
  return env ? std::atol(env) : 1000000L;
}

bool exec(const char* sql) {
  char* err = nullptr;
  int rc = tavrin3_exec(gDb, sql, nullptr, nullptr, &err);
  if (rc != TAVRIN_OK) {
    gError = std::string(sql) + ": " + (err ? err : "error");
    tavrin3_free(err);
    return false;
  }
  return true;
}

bool setUp() {
  if (gDb) return gLoaded;
  if (tavrin3_open(":memory:", &gDb) != TAVRIN_OK) return false;
  if (!exec("CREATE TABLE t(i INTEGER, s TEXT, a INTEGER)")) return false;
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(gDb, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &stmt, nullptr) != TAVRIN_OK) {
    gError = tavrin3_errmsg(gDb);
    return false;
  }
  if (!exec("BEGIN")) return false;
  long n = rowCount();
  for (long k = 0; k < n; k++) {
    char text[24];
    std::snprintf(text, sizeof(text), "k%04ld", (k * 7919) % 1000);
    tavrin3_bind_int64(stmt, 1, (k * 2654435761L) % n);
    tavrin3_bind_text(stmt, 2, text, -1, TAVRIN_TRANSIENT);
    tavrin3_bind_int64(stmt, 3, k % 100);
    if (tavrin3_step(stmt) != TAVRIN_DONE) {
      gError = tavrin3_errmsg(gDb);
      tavrin3_finalize(stmt);
      return false;
    }
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  gLoaded = exec("COMMIT") && exec("CREATE INDEX ta ON t(a)") && exec("CREATE UNIQUE INDEX ti ON t(i)") &&
            exec("CREATE INDEX tsa ON t(s, a)");
  return gLoaded;
}

void analyze(benchmark::State& state, int limit) {
  if (!setUp()) {
    state.SkipWithError(gError.c_str());
    return;
  }
  gDb->analysisLimit = limit;
  for (auto _ : state) {
    if (!exec("ANALYZE")) {
      state.SkipWithError(gError.c_str());
      return;
    }
  }
  gDb->analysisLimit = 0;
  // Three indexes of rowCount() entries each.
  state.SetItemsProcessed(state.iterations() * 3 * rowCount());
}

void BM_AnalyzeThreeIndexes(benchmark::State& state) { analyze(state, 0); }
void BM_AnalyzeThreeIndexesLimit10000(benchmark::State& state) { analyze(state, 10000); }

BENCHMARK(BM_AnalyzeThreeIndexes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeThreeIndexesLimit10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
