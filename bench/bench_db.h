// The in-memory database the query benchmarks load once per process: exec that keeps the first
// error, a prepared bulk load inside one transaction, and row counts taken from the environment.
#pragma once

#include <cstdlib>
#include <string>

#include "api/tavrin3.h"

namespace bench_db {

// Row count: the integer in environment variable `name`, else `fallback`.
inline long rowsFromEnv(const char* name, long fallback) {
  const char* env = std::getenv(name);
  return env ? std::atol(env) : fallback;
}

struct Db {
  tavrin3_db* db = nullptr;
  std::string error;  // the first failure, for SkipWithError

  bool open() {
    if (tavrin3_open(":memory:", &db) == TAVRIN_OK) return true;
    error = "cannot open an in-memory database";
    return false;
  }

  bool exec(const char* sql) {
    char* err = nullptr;
    if (tavrin3_exec(db, sql, nullptr, nullptr, &err) == TAVRIN_OK) return true;
    if (error.empty()) error = std::string(sql) + ": " + (err ? err : "error");
    tavrin3_free(err);
    return false;
  }

  // Runs `insert` n times in one transaction, bindRow(stmt, k) binding row k first.
  template <typename BindRow>
  bool load(const char* insert, long n, BindRow bindRow) {
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db, insert, -1, &stmt, nullptr) != TAVRIN_OK) {
      error = tavrin3_errmsg(db);
      return false;
    }
    if (!exec("BEGIN")) {
      tavrin3_finalize(stmt);
      return false;
    }
    for (long k = 0; k < n; k++) {
      bindRow(stmt, k);
      if (tavrin3_step(stmt) != TAVRIN_DONE) {
        error = tavrin3_errmsg(db);
        tavrin3_finalize(stmt);
        return false;
      }
      tavrin3_reset(stmt);
    }
    tavrin3_finalize(stmt);
    return exec("COMMIT");
  }
};

}  // namespace bench_db
