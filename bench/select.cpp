// Queries through SQL: GROUP BY over many rows into 1,000 groups, ORDER BY of 1 million rows with
// and without LIMIT 10, point lookups by rowid and by a unique index, a range scan through an
// index, a join of 100,000 x 1,000 rows on an indexed key, and the planning time of joins of 5,
// 20 and 64 tables. Rows are loaded once per process into an in-memory database.
// TAVRIN_BENCH_GROUP_ROWS overrides the 10 million rows of the GROUP BY table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "sql/where_test_util.h"

namespace {

where_test::Conn* gConn = nullptr;
tavrin3_db* gDb = nullptr;
bool gLoaded = false;
std::string gLoadError;

bool exec(const char* sql) {
  char* err = nullptr;
  int rc = tavrin3_exec(gDb, sql, nullptr, nullptr, &err);
  if (rc != TAVRIN_OK) {
    gLoadError = std::string(sql) + ": " + (err ? err : "error");
    tavrin3_free(err);
    return false;
  }
  return true;
}

// Inserts n rows (i, f(i)...) with one prepared statement inside a transaction.
bool load(const char* insertSql, long n, void (*bind)(tavrin3_stmt*, long)) {
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(gDb, insertSql, -1, &stmt, nullptr) != TAVRIN_OK) {
    gLoadError = std::string(insertSql) + ": " + tavrin3_errmsg(gDb);
    return false;
  }
  if (!exec("BEGIN")) return false;
  for (long i = 0; i < n; i++) {
    bind(stmt, i);
    if (tavrin3_step(stmt) != TAVRIN_DONE) {
      gLoadError = tavrin3_errmsg(gDb);
      tavrin3_finalize(stmt);
      return false;
    }
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  return exec("COMMIT");
}

long groupRows() {
  const char* env = std::getenv("TAVRIN_BENCH_GROUP_ROWS");
  return env ? std::atol(env) : 10000000L;
}

// Tables are made through the test helper (B-tree and catalog entry directly), so that the
// figures do not wait for the CREATE statements' completion step.
bool create(const char* sql) {
  if (gConn->create(sql)) return true;
  gLoadError = std::string(sql) + ": " + gConn->lastError;
  return false;
}

bool setUp() {
  if (gConn) return gLoaded;
  gConn = new where_test::Conn;
  gDb = gConn->db();
  gLoaded = create("CREATE TABLE g(k INTEGER, v INTEGER)") &&
            create("CREATE TABLE s(id INTEGER PRIMARY KEY, x INTEGER, name TEXT)") &&
            create("CREATE UNIQUE INDEX s_name ON s(name)") && create("CREATE INDEX s_x ON s(x)") &&
            create("CREATE TABLE big(id INTEGER PRIMARY KEY, ref INTEGER)") &&
            create("CREATE TABLE small(key INTEGER PRIMARY KEY, label TEXT)") &&
            load("INSERT INTO g VALUES(?1, ?2)", groupRows(),
                 [](tavrin3_stmt* st, long i) {
                   tavrin3_bind_int64(st, 1, (i * 7919) % 1000);
                   tavrin3_bind_int64(st, 2, i);
                 }) &&
            load("INSERT INTO s VALUES(?1, ?2, ?3)", 1000000,
                 [](tavrin3_stmt* st, long i) {
                   tavrin3_bind_int64(st, 1, i + 1);
                   tavrin3_bind_int64(st, 2, (i * 104729) % 1000003);
                   std::string name = "n" + std::to_string(i);
                   tavrin3_bind_text(st, 3, name.c_str(), -1, TAVRIN_TRANSIENT);
                 }) &&
            load("INSERT INTO big VALUES(?1, ?2)", 100000,
                 [](tavrin3_stmt* st, long i) {
                   tavrin3_bind_int64(st, 1, i + 1);
                   tavrin3_bind_int64(st, 2, i % 1000);
                 }) &&
            load("INSERT INTO small VALUES(?1, ?2)", 1000, [](tavrin3_stmt* st, long i) {
              tavrin3_bind_int64(st, 1, i);
              tavrin3_bind_text(st, 2, "label", -1, TAVRIN_STATIC);
            });
  return gLoaded;
}

// Runs a prepared statement to the end each iteration; counts the rows.
void runQuery(benchmark::State& state, const char* sql, void (*bind)(tavrin3_stmt*, long) = nullptr) {
  if (!setUp()) {
    state.SkipWithError(("tables could not be loaded: " + gLoadError).c_str());
    return;
  }
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(gDb, sql, -1, &stmt, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(gDb));
    return;
  }
  long i = 0, rows = 0;
  for (auto _ : state) {
    if (bind) bind(stmt, i++);
    while (tavrin3_step(stmt) == TAVRIN_ROW) rows++;
    tavrin3_reset(stmt);
  }
  tavrin3_finalize(stmt);
  state.counters["rows/iter"] = benchmark::Counter(static_cast<double>(rows) / state.iterations());
}

void BM_GroupByThousandGroups(benchmark::State& state) {
  runQuery(state, "SELECT k, count(*), sum(v) FROM g GROUP BY k");
}
BENCHMARK(BM_GroupByThousandGroups)->Unit(benchmark::kSecond)->Iterations(1);

void BM_OrderByMillionLimit10(benchmark::State& state) {
  runQuery(state, "SELECT id, x FROM s ORDER BY x DESC LIMIT 10");
}
BENCHMARK(BM_OrderByMillionLimit10)->Unit(benchmark::kMillisecond);

void BM_OrderByMillion(benchmark::State& state) { runQuery(state, "SELECT id, name FROM s ORDER BY name || ''"); }
BENCHMARK(BM_OrderByMillion)->Unit(benchmark::kMillisecond);

void BM_PointLookupRowid(benchmark::State& state) {
  runQuery(state, "SELECT x FROM s WHERE id = ?1",
           [](tavrin3_stmt* st, long i) { tavrin3_bind_int64(st, 1, (i * 7919) % 1000000 + 1); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookupRowid);

void BM_PointLookupUniqueIndex(benchmark::State& state) {
  runQuery(state, "SELECT id FROM s WHERE name = ?1", [](tavrin3_stmt* st, long i) {
    std::string name = "n" + std::to_string((i * 7919) % 1000000);
    tavrin3_bind_text(st, 1, name.c_str(), -1, TAVRIN_TRANSIENT);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookupUniqueIndex);

void BM_RangeScanIndex(benchmark::State& state) {
  runQuery(state, "SELECT id FROM s WHERE x BETWEEN ?1 AND ?1 + 10000", [](tavrin3_stmt* st, long i) {
    tavrin3_bind_int64(st, 1, (i * 7919) % 990000);
  });
}
BENCHMARK(BM_RangeScanIndex)->Unit(benchmark::kMicrosecond);

void BM_JoinIndexedKey(benchmark::State& state) {
  runQuery(state, "SELECT count(*) FROM big JOIN small ON small.key = big.ref");
}
BENCHMARK(BM_JoinIndexedKey)->Unit(benchmark::kMillisecond);

// Planning: prepare (and discard) a join of n tables linked in a chain.
void BM_PlanJoin(benchmark::State& state) {
  where_test::Conn conn;
  tavrin3_db* db = conn.db();
  int n = static_cast<int>(state.range(0));
  bool tables = true;
  for (int i = 0; i < n && tables; i++) {
    std::string sql = "CREATE TABLE j" + std::to_string(i) + "(a INTEGER PRIMARY KEY, b, c)";
    tables = conn.create(sql);
    if (tables && i % 2 == 0) {
      sql = "CREATE INDEX j" + std::to_string(i) + "b ON j" + std::to_string(i) + "(b)";
      tables = conn.create(sql);
    }
  }
  std::string sql = "SELECT count(*) FROM ";
  for (int i = 0; i < n; i++) {
    std::string name = "j" + std::to_string(i);
    if (i) sql += ", ";
    sql += tables ? name : "(SELECT 1 AS a, 2 AS b, 3 AS c) " + name;
  }
  sql += " WHERE 1";
  for (int i = 1; i < n; i++) sql += " AND j" + std::to_string(i) + ".b = j" + std::to_string(i - 1) + ".a";
  for (auto _ : state) {
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      state.SkipWithError(tavrin3_errmsg(db));
      break;
    }
    tavrin3_finalize(stmt);
  }
  state.SetLabel(tables ? "tables" : "subqueries");
}
BENCHMARK(BM_PlanJoin)->Arg(5)->Arg(20)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
