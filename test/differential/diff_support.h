// Small helpers shared by the differential and model-based tests: a connection wrapper that runs
// SQL through the public C interface and renders result rows as comparable strings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/tavrin3.h"

namespace tavrin_diff {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Deterministic generator (splitmix64) so that a seed reproduces a whole run on any platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // Uniform in [lo, hi].
  int range(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// Reads a positive integer from the environment, or returns fallback.
inline long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

// One value as text with its storage class, so that 1, 1.0 and '1' stay distinct.
inline std::string renderValue(tavrin3_stmt* stmt, int i) {
  switch (tavrin3_column_type(stmt, i)) {
    case TAVRIN_NULL:
      return "NULL";
    case TAVRIN_INTEGER:
      return "i:" + std::to_string(tavrin3_column_int64(stmt, i));
    case TAVRIN_FLOAT: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "r:%.17g", tavrin3_column_double(stmt, i));
      return buf;
    }
    case TAVRIN_TEXT: {
      const unsigned char* t = tavrin3_column_text(stmt, i);
      return "t:" + std::string(t ? reinterpret_cast<const char*>(t) : "",
                                static_cast<size_t>(tavrin3_column_bytes(stmt, i)));
    }
    default: {
      const unsigned char* b = static_cast<const unsigned char*>(tavrin3_column_blob(stmt, i));
      std::string s = "b:";
      char hex[3];
      for (int k = 0; k < tavrin3_column_bytes(stmt, i); k++) {
        std::snprintf(hex, sizeof hex, "%02x", b[k]);
        s += hex;
      }
      return s;
    }
  }
}

// Outcome of one statement: its result code, message and rows.
struct Result {
  int rc = TAVRIN_OK;
  int extended = TAVRIN_OK;  // tavrin3_extended_errcode after a failure
  std::string error;
  Rows rows;
  bool ok() const { return rc == TAVRIN_OK; }
};

inline std::string describe(const Rows& rows) {
  std::string s;
  for (const Row& r : rows) {
    s += "  (";
    for (size_t i = 0; i < r.size(); i++) s += (i ? ", " : "") + r[i];
    s += ")\n";
  }
  return s.empty() ? "  (no rows)\n" : s;
}

// A connection to a fresh in-memory database; closes it on destruction.
class Db {
 public:
  Db() { openRc_ = tavrin3_open(":memory:", &db_); }
  explicit Db(const std::string& path) { openRc_ = tavrin3_open(path.c_str(), &db_); }
  ~Db() {
    if (db_ != nullptr) (void)tavrin3_close(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool opened() const { return openRc_ == TAVRIN_OK && db_ != nullptr; }
  tavrin3_db* handle() const { return db_; }

  // Runs every statement of sql in turn, collecting the rows of all of them; stops at the
  // first failure (prepare or step), whose code and message it reports.
  Result run(const std::string& sql) {
    Result res;
    const char* tail = sql.c_str();
    while (tail != nullptr && *tail != 0) {
      tavrin3_stmt* stmt = nullptr;
      const char* next = nullptr;
      int rc = tavrin3_prepare_v2(db_, tail, -1, &stmt, &next);
      if (rc != TAVRIN_OK) {
        res.rc = rc;
        res.error = tavrin3_errmsg(db_);
        return res;
      }
      if (stmt == nullptr) {  // white space or a comment
        tail = next;
        continue;
      }
      int n = tavrin3_column_count(stmt);
      while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
        Row row;
        for (int i = 0; i < n; i++) row.push_back(renderValue(stmt, i));
        res.rows.push_back(std::move(row));
      }
      if (rc != TAVRIN_DONE) {
        res.rc = rc;
        res.extended = tavrin3_extended_errcode(db_);
        res.error = tavrin3_errmsg(db_);
        (void)tavrin3_finalize(stmt);
        return res;
      }
      rc = tavrin3_finalize(stmt);
      if (rc != TAVRIN_OK) {
        res.rc = rc;
        res.error = tavrin3_errmsg(db_);
        return res;
      }
      tail = next;
    }
    return res;
  }

  int changes() const { return tavrin3_changes(db_); }
  bool autocommit() const { return tavrin3_get_autocommit(db_) != 0; }

 private:
  tavrin3_db* db_ = nullptr;
  int openRc_ = TAVRIN_ERROR;
};

}  // namespace tavrin_diff
