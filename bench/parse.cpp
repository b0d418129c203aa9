// Parser throughput: a mixed workload of a few thousand statements (DDL, queries with joins,
// windows and subqueries, changes with upserts, trigger bodies) tokenized and parsed into trees,
// one statement at a time as the compiler sees them. Reports MB/s and statements per second.
// The trees are handed to the code-generator stand-ins, which free them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/statement_workload.h"
#include "sql/parse_test_support.h"

namespace {

// These strings are printf formats, so a percent sign meant for SQL is doubled: 'ab%%' becomes
// 'ab%' and n %% 7 becomes n % 7. A template may hold at most two %d, as two arguments are passed,
// both the statement number. Number 6 gives trigger tr6 on table t6.
const char* const kTemplates[] = {
    "CREATE TABLE IF NOT EXISTS t%d(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', "
    "score REAL CHECK(score >= 0), data BLOB, UNIQUE(name, score)) WITHOUT ROWID",
    "SELECT a.id, b.name, count(*) AS n FROM t%d AS a LEFT JOIN u AS b ON a.id = b.ref "
    "WHERE a.score BETWEEN 1.5 AND 2e3 AND b.name LIKE 'ab%%' GROUP BY 1, 2 HAVING n > 3 "
    "ORDER BY n DESC NULLS LAST LIMIT 10 OFFSET 20",
    "INSERT INTO t%d(id, name, data) VALUES(?1, :name, x'00ff10ab'), (?, @n, NULL) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name WHERE name <> 'keep'",
    "UPDATE t%d SET score = score * 1.05 + 0x10, name = name || '-' || id WHERE id IN (1, 2, 3) "
    "RETURNING id, score",
    "DELETE FROM t%d WHERE rowid IN (SELECT rowid FROM t%d WHERE score IS NOT NULL "
    "AND name NOT GLOB '[a-z]*')",
    "SELECT sum(x) FILTER (WHERE x > 0) OVER win, rank() OVER (PARTITION BY y ORDER BY z "
    "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM \"quoted table %d\" "
    "WINDOW win AS (ORDER BY x)",
    "CREATE TRIGGER IF NOT EXISTS tr%d AFTER UPDATE OF score ON t%d "
    "FOR EACH ROW WHEN new.score < 0 BEGIN SELECT RAISE(ABORT, 'negative score'); "
    "INSERT INTO log VALUES(new.id, CURRENT_TIMESTAMP); END",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) "
    "SELECT n, n << 2, n >> 1, ~n, n %% 7, CAST(n AS TEXT) FROM c",
    "SELECT CASE WHEN [col %d] = 1 THEN 'one' WHEN `col` == 2 THEN 'two' ELSE 'many' END, "
    "json_col -> '$.a' ->> 'b' FROM t ORDER BY 1 COLLATE NOCASE",
    "PRAGMA main.cache_size = -%d",
};

struct Workload {
  std::vector<std::string> statements;
  // Total length of the expanded statements, the basis of the MB/s figure.
  size_t bytes = 0;
};

const Workload& workload() {
  // Built once, on the first call, and then shared: the library may call the benchmark function
  // several times while it settles on an iteration count.
  static const Workload w = [] {
    Workload out;
    // 4000 statements over 10 templates give 400 of each kind.
    expandStatements(kTemplates, 4000, [&out](const char* statement) {
      // The pointer leads into a buffer that the next statement overwrites, so the text has to be
      // copied here.
      out.statements.emplace_back(statement);
      out.bytes += out.statements.back().size();
    });
    return out;
  }();
  return w;
}

void BM_Parse(benchmark::State& state) {
  if (tavrin3_initialize() != TAVRIN_OK) {
    state.SkipWithError("initialize failed");
    return;
  }
  // Fetched before the timed loop, which keeps the expansion out of the measurement.
  const Workload& w = workload();
  parse_test::Options options;
  options.printTree = false;
  for (auto _ : state) {
    // One iteration parses the complete workload, so the time printed per iteration is for all
    // 4000 statements.
    for (const std::string& sql : w.statements) {
      parse_test::Outcome o = parse_test::parse(sql, options);
      benchmark::DoNotOptimize(o.rc);
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.bytes);
  // This counter kind multiplies by the iteration count itself, so it is given the statements of a
  // single iteration, unlike the byte total above.
  state.counters["statements/s"] = benchmark::Counter((double)w.statements.size(),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
