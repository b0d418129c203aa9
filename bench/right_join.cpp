// RIGHT and FULL joins against the inner join and the LEFT JOIN of the same tables: 100,000 rows
// of `big` whose `ref` is one of 0..1999, joined to the 2,000 rows of `small` (even keys 0..3998)
// by its INTEGER PRIMARY KEY. Half of big's rows find a row of small; half of small's rows are
// found, about 100 times each. The RIGHT JOIN adds a match-table check per joined row and a pass
// over small for the 1,000 rows nobody found; the figures show what that costs.
#include <benchmark/benchmark.h>

#include <string>

#include "api/tavrin3.h"
#include "sql/where_test_util.h"

namespace {

where_test::Conn* gConn = nullptr;
bool gLoaded = false;

bool exec(const char* sql) { return gConn->exec(sql) == TAVRIN_OK; }

bool setUp() {
  if (gConn) return gLoaded;
  gConn = new where_test::Conn;
  gLoaded = gConn->create("CREATE TABLE big(id INTEGER PRIMARY KEY, ref INTEGER)") &&
            gConn->create("CREATE TABLE small(key INTEGER PRIMARY KEY, label TEXT)") && exec("BEGIN");
  tavrin3_stmt* stmt = nullptr;
  if (gLoaded && tavrin3_prepare_v2(gConn->db(), "INSERT INTO big VALUES(?1, ?2)", -1, &stmt, nullptr) == TAVRIN_OK) {
    for (long i = 0; i < 100000 && gLoaded; i++) {
      tavrin3_bind_int64(stmt, 1, i);
      tavrin3_bind_int64(stmt, 2, (i * 7919) % 2000);
      gLoaded = tavrin3_step(stmt) == TAVRIN_DONE;
      tavrin3_reset(stmt);
    }
  }
  tavrin3_finalize(stmt);
  stmt = nullptr;
  if (gLoaded && tavrin3_prepare_v2(gConn->db(), "INSERT INTO small VALUES(?1, 'x')", -1, &stmt, nullptr) == TAVRIN_OK) {
    for (long i = 0; i < 4000 && gLoaded; i += 2) {
      tavrin3_bind_int64(stmt, 1, i);
      gLoaded = tavrin3_step(stmt) == TAVRIN_DONE;
      tavrin3_reset(stmt);
    }
  }
  tavrin3_finalize(stmt);
  gLoaded = gLoaded && exec("COMMIT");
  return gLoaded;
}

void runCount(benchmark::State& state, const char* sql) {
  if (!setUp()) {
    state.SkipWithError("load failed");
    return;
  }
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(gConn->db(), sql, -1, &stmt, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(gConn->db()));
    return;
  }
  long rows = 0;
  for (auto _ : state) {
    if (tavrin3_step(stmt) != TAVRIN_ROW) {
      state.SkipWithError("no row");
      break;
    }
    rows = tavrin3_column_int64(stmt, 0);
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_InnerJoin(benchmark::State& s) { runCount(s, "SELECT count(*) FROM big JOIN small ON small.key = big.ref"); }
void BM_LeftJoin(benchmark::State& s) {
  runCount(s, "SELECT count(*) FROM big LEFT JOIN small ON small.key = big.ref");
}
void BM_RightJoin(benchmark::State& s) {
  runCount(s, "SELECT count(*) FROM big RIGHT JOIN small ON small.key = big.ref");
}
void BM_FullJoin(benchmark::State& s) { runCount(s, "SELECT count(*) FROM big FULL JOIN small ON small.key = big.ref"); }

BENCHMARK(BM_InnerJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeftJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RightJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullJoin)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
