// The public interface's fixed costs: opening and closing a connection on an existing database,
// compiling a short statement, and the step/column/reset cycle of a prepared point query.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "api/tavrin3.h"

namespace {

std::string scratchFile() {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/tavrin-bench-api-" + std::to_string(getpid());
  return path;
}

struct ExistingDatabase {
  std::string path = scratchFile();
  ExistingDatabase() {
    tavrin3_db* db = nullptr;
    (void)tavrin3_open(path.c_str(), &db);
    (void)tavrin3_exec(db, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr);
    // A table for the point query, where the statements for it can be compiled.
    (void)tavrin3_exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", nullptr, nullptr, nullptr);
    (void)tavrin3_exec(db, "INSERT INTO t VALUES(1, 'one'), (2, 'two'), (3, 'three')", nullptr, nullptr, nullptr);
    (void)tavrin3_close(db);
  }
  ~ExistingDatabase() {
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
  }
};

void openClose(benchmark::State& state) {
  ExistingDatabase file;
  for (auto _ : state) {
    tavrin3_db* db = nullptr;
    if (tavrin3_open(file.path.c_str(), &db) != TAVRIN_OK) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
    (void)tavrin3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(openClose);

void prepareShortStatement(benchmark::State& state) {
  ExistingDatabase file;
  tavrin3_db* db = nullptr;
  (void)tavrin3_open(file.path.c_str(), &db);
  for (auto _ : state) {
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db, "SAVEPOINT one", -1, &stmt, nullptr) != TAVRIN_OK) {
      state.SkipWithError(tavrin3_errmsg(db));
      break;
    }
    (void)tavrin3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  (void)tavrin3_close(db);
}
BENCHMARK(prepareShortStatement);

void pointQueryByRowid(benchmark::State& state) {
  ExistingDatabase file;
  tavrin3_db* db = nullptr;
  (void)tavrin3_open(file.path.c_str(), &db);
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(db, "SELECT b FROM t WHERE a = ?1", -1, &stmt, nullptr) != TAVRIN_OK) {
    state.SkipWithError(tavrin3_errmsg(db));
    (void)tavrin3_close(db);
    return;
  }
  long long key = 0;
  for (auto _ : state) {
    (void)tavrin3_bind_int64(stmt, 1, 1 + (key++ % 3));
    if (tavrin3_step(stmt) == TAVRIN_ROW) benchmark::DoNotOptimize(tavrin3_column_text(stmt, 0));
    (void)tavrin3_reset(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  (void)tavrin3_finalize(stmt);
  (void)tavrin3_close(db);
}
BENCHMARK(pointQueryByRowid);

}  // namespace

BENCHMARK_MAIN();
