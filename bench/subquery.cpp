// FROM-clause subqueries with their rewrites on and off: a lookup through a merged subquery
// (the outer WHERE reaches the table's index instead of filtering a filled copy of the table)
// and a grouped subquery read once as a co-routine or from a filled table. 100,000 rows in an
// in-memory database; Arg(1) runs with the rewrites switched off.
#include <benchmark/benchmark.h>

#include <string>

#include "api/tavrin3.h"
#include "sql/select_int.h"
#include "sql/where_test_util.h"

namespace {

constexpr u32 kRewrites = kOptQueryFlattener | kOptPushDown | kOptSimplifyJoin | kOptPropagateConst |
                          kOptFlattenUnionAll | kOptCoroutines;

where_test::Conn* gConn = nullptr;
bool gLoaded = false;

bool setUp() {
  if (gConn) return gLoaded;
  gConn = new where_test::Conn;
  tavrin3_db* db = gConn->db();
  gLoaded = gConn->exec("CREATE TABLE s(id INTEGER PRIMARY KEY, x INTEGER, name TEXT)") == TAVRIN_OK &&
            gConn->exec("CREATE INDEX s_x ON s(x)") == TAVRIN_OK && gConn->exec("BEGIN") == TAVRIN_OK;
  tavrin3_stmt* st = nullptr;
  if (gLoaded) gLoaded = tavrin3_prepare_v2(db, "INSERT INTO s VALUES(?1, ?2, ?3)", -1, &st, nullptr) == TAVRIN_OK;
  for (long i = 0; gLoaded && i < 100000; i++) {
    tavrin3_bind_int64(st, 1, i);
    tavrin3_bind_int64(st, 2, (i * 7919) % 10007);
    std::string name = "n" + std::to_string(i);
    tavrin3_bind_text(st, 3, name.c_str(), -1, TAVRIN_TRANSIENT);
    gLoaded = tavrin3_step(st) == TAVRIN_DONE;
    tavrin3_reset(st);
  }
  tavrin3_finalize(st);
  if (gLoaded) gLoaded = gConn->exec("COMMIT") == TAVRIN_OK;
  return gLoaded;
}

void run(benchmark::State& state, const char* sql, bool bindKey) {
  if (!setUp()) {
    state.SkipWithError("loading failed");
    return;
  }
  tavrin3_db* db = gConn->db();
  if (state.range(0)) {
    db->optimizationFlags |= kRewrites;
  } else {
    db->optimizationFlags &= ~kRewrites;
  }
  tavrin3_stmt* st = nullptr;
  if (tavrin3_prepare_v2(db, sql, -1, &st, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(db));
    return;
  }
  long key = 0;
  long rows = 0;
  for (auto _ : state) {
    if (bindKey) tavrin3_bind_int64(st, 1, key++ % 10007);
    while (tavrin3_step(st) == TAVRIN_ROW) rows++;
    tavrin3_reset(st);
  }
  tavrin3_finalize(st);
  db->optimizationFlags &= ~kRewrites;
  benchmark::DoNotOptimize(rows);
}

void BM_LookupThroughSubquery(benchmark::State& state) {
  run(state, "SELECT name FROM (SELECT x, name FROM s WHERE id >= 0) WHERE x = ?1", true);
}
BENCHMARK(BM_LookupThroughSubquery)->Arg(0)->Arg(1);

void BM_GroupedSubqueryScan(benchmark::State& state) {
  run(state, "SELECT count(*), sum(c) FROM (SELECT x, count(*) AS c FROM s GROUP BY x)", false);
}
BENCHMARK(BM_GroupedSubqueryScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
