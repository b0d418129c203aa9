// Tokenizer throughput over a mixed workload of a few thousand statements: DDL, queries with
// joins, windows and subqueries, changes, trigger bodies, literals of every kind and comments.
// Reports bytes per second (MB/s) and statements per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "bench/statement_workload.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"

namespace {

// Expands the templates below into one long text and times two scans over it: a walk that takes
// one token at a time, and a single tavrin3_complete call on the whole text. Both benchmarks read
// the same workload, which is built on first use and not changed afterwards. The templates follow
// printf rules, so %d marks the place of a number and a literal percent sign has to be written %%.
const char* const kTemplates[] = {
    "CREATE TABLE IF NOT EXISTS t%d(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', "
    "score REAL CHECK(score >= 0), data BLOB, UNIQUE(name, score)) WITHOUT ROWID;",
    "SELECT a.id, b.name, count(*) AS n FROM t%d AS a LEFT JOIN u AS b ON a.id = b.ref "
    "WHERE a.score BETWEEN 1.5 AND 2e3 AND b.name LIKE 'ab%%' GROUP BY 1, 2 HAVING n > 3 "
    "ORDER BY n DESC NULLS LAST LIMIT 10 OFFSET 20;",
    "INSERT INTO t%d(id, name, data) VALUES(?1, :name, x'00ff10ab'), (?, @n, NULL) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name WHERE name <> 'keep';",
    "UPDATE t%d SET score = score * 1.05 + 0x10, name = name || '-' || id WHERE id IN (1, 2, 3) "
    "RETURNING id, score;",
    "DELETE FROM t%d WHERE rowid IN (SELECT rowid FROM t%d WHERE score IS NOT NULL "
    "AND name NOT GLOB '[a-z]*');  -- trim old rows",
    "SELECT sum(x) FILTER (WHERE x > 0) OVER win, rank() OVER (PARTITION BY y ORDER BY z "
    "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM \"quoted table %d\" "
    "WINDOW win AS (ORDER BY x);",
    "/* maintenance */ CREATE TRIGGER IF NOT EXISTS tr%d AFTER UPDATE OF score ON t%d "
    "FOR EACH ROW WHEN new.score < 0 BEGIN SELECT RAISE(ABORT, 'negative score'); "
    "INSERT INTO log VALUES(new.id, CURRENT_TIMESTAMP); END;",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) "
    "SELECT n, n << 2, n >> 1, ~n, n %% 7, CAST(n AS TEXT) FROM c;",
    "SELECT CASE WHEN [col %d] = 1 THEN 'one' WHEN `col` == 2 THEN 'two' ELSE 'many' END, "
    "json_col -> '$.a' ->> 'b' FROM t ORDER BY 1 COLLATE NOCASE;",
    "PRAGMA main.cache_size = -%d;",
    "SAVEPOINT \"s%d\";",
};

struct Workload {
  std::string text;
  long statements = 0;
};

const Workload& workload() {
  // A function-local static is built once, on the first call; the benchmarks make that call before
  // their timing loops, so building the text is not measured.
  static const Workload w = [] {
    Workload out;
    expandStatements(kTemplates, 4000, [&out](const char* statement) {
      out.text += statement;
      out.text += '\n';
      out.statements++;
    });
    return out;
  }();
  return w;
}

void BM_Tokenize(benchmark::State& state) {
  const Workload& w = workload();
  long tokens = 0;
  for (auto _ : state) {
    // The walk restarts at the first byte in each iteration; c_str() ends the text with a zero
    // byte, where a token length of 0 stops the inner loop.
    const unsigned char* z = reinterpret_cast<const unsigned char*>(w.text.c_str());
    int code;
    for (;;) {
      int n = tavrin3GetToken(z, &code);
      if (n == 0) break;
      tokens++;
      z += n;
    }
    // Keeps the compiler from discarding a loop whose only result is this running count.
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.text.size());
  // The rate multiplies this value by the iterations before dividing by time: 4000 statements over
  // 10 iterations in 0.5 s read as 80000 per second.
  state.counters["statements/s"] =
      benchmark::Counter((double)w.statements, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Tokenize);

void BM_Complete(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) benchmark::DoNotOptimize(tavrin3_complete(w.text.c_str()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.text.size());
}
BENCHMARK(BM_Complete);

}  // namespace

BENCHMARK_MAIN();
