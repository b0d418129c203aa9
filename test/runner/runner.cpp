// Runs SQL script files (script.h) through the public C interface and reports each difference.
//
//   sql_script_runner [options] FILE...
//     --db PATH        run against this database file (kept) instead of a fresh one per file
//     --oom            also repeat a sample of each file's records under the failing allocator
//     --oom-every K    sample every K-th record under --oom (default 4)
//     --oom-limit N    at most N allocation failures per sampled record (default 400)
//     --verbose        print every record as it runs
//
// Each file runs against a fresh database file in the temporary directory. The summary line is
// "N passed, M failed"; the exit status is non-zero when anything failed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "md5.h"
#include "script.h"
#include "tavrin3.h"

namespace {

struct Options {
  std::string dbPath;
  bool oom = false;
  int oomEvery = 4;
  int oomLimit = 400;
  bool verbose = false;
};

// ---- the failing allocator, installed through the public configuration interface

tavrin3_mem_methods gRealAllocator;
long gAllocCountdown = -1;  // < 0: never fail; 0: fail every allocation from now on
bool gAllocFailed = false;

bool shouldFail() {
  if (gAllocCountdown < 0) return false;
  if (gAllocCountdown > 0 && --gAllocCountdown > 0) return false;
  gAllocCountdown = 0;
  gAllocFailed = true;
  return true;
}
void* failingMalloc(int n) { return shouldFail() ? nullptr : gRealAllocator.xMalloc(n); }
void* failingRealloc(void* p, int n) {
  return shouldFail() ? nullptr : gRealAllocator.xRealloc(p, n);
}
void failingFree(void* p) { gRealAllocator.xFree(p); }
int failingSize(void* p) { return gRealAllocator.xSize(p); }
int failingRoundup(int n) { return gRealAllocator.xRoundup(n); }
int failingInit(void* app) { return gRealAllocator.xInit(app); }
void failingShutdown(void* app) { gRealAllocator.xShutdown(app); }

bool installFailingAllocator() {
  if (tavrin3_config(TAVRIN_CONFIG_GET_ALLOCATOR, &gRealAllocator) != TAVRIN_OK) return false;
  tavrin3_mem_methods m = gRealAllocator;
  m.xMalloc = failingMalloc;
  m.xRealloc = failingRealloc;
  m.xFree = failingFree;
  m.xSize = failingSize;
  m.xRoundup = failingRoundup;
  m.xInit = failingInit;
  m.xShutdown = failingShutdown;
  return tavrin3_config(TAVRIN_CONFIG_ALLOCATOR, &m) == TAVRIN_OK;
}

// ---- databases

std::string tempDir() {
  for (const char* name : {"TAVRIN_TMPDIR", "TMPDIR"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

std::string freshDatabasePath() {
  static int counter = 0;
  std::string path = tempDir() + "/tavrin-script-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++) + ".db";
  removeDatabase(path);
  return path;
}

// ---- running one record

struct Outcome {
  bool ok = true;           // every statement succeeded
  int errCode = TAVRIN_OK;  // first failing statement's extended code
  std::string errMsg;
  int columns = -1;         // columns of the statements that returned rows
  std::vector<std::string> values;
};

std::string formatValue(tavrin3_stmt* stmt, int i, char type) {
  if (tavrin3_column_type(stmt, i) == TAVRIN_NULL) return "NULL";
  char buf[64];
  switch (type) {
    case 'I':
      snprintf(buf, sizeof buf, "%lld", (long long)tavrin3_column_int64(stmt, i));
      return buf;
    case 'R':
      snprintf(buf, sizeof buf, "%.3f", tavrin3_column_double(stmt, i));
      return buf;
    default: {
      const unsigned char* text = tavrin3_column_text(stmt, i);
      int n = tavrin3_column_bytes(stmt, i);
      if (text == nullptr || n == 0) return "(empty)";
      std::string s((const char*)text, (size_t)n);
      for (char& c : s) {
        if ((unsigned char)c < 0x20) c = '@';
      }
      return s;
    }
  }
}

Outcome runSql(tavrin3_db* db, const std::string& sql, const std::string& types) {
  Outcome out;
  const char* rest = sql.c_str();
  while (rest && *rest) {
    tavrin3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = tavrin3_prepare_v2(db, rest, -1, &stmt, &tail);
    if (rc != TAVRIN_OK) {
      out.ok = false;
      out.errCode = tavrin3_extended_errcode(db);
      out.errMsg = tavrin3_errmsg(db);
      return out;
    }
    rest = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    int n = tavrin3_column_count(stmt);
    while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
      if (out.columns < 0) out.columns = n;
      for (int i = 0; i < n; i++) {
        out.values.push_back(formatValue(stmt, i, i < (int)types.size() ? types[i] : 'T'));
      }
    }
    if (n > 0 && out.columns < 0) out.columns = n;
    if (rc != TAVRIN_DONE) {
      out.ok = false;
      out.errCode = tavrin3_extended_errcode(db);
      out.errMsg = tavrin3_errmsg(db);
      tavrin3_finalize(stmt);
      return out;
    }
    rc = tavrin3_finalize(stmt);
    if (rc != TAVRIN_OK) {
      out.ok = false;
      out.errCode = tavrin3_extended_errcode(db);
      out.errMsg = tavrin3_errmsg(db);
      return out;
    }
  }
  return out;
}

// Values in the order the record asks for: rows sorted as text, or every value sorted.
std::vector<std::vector<std::string>> rowsOf(const std::vector<std::string>& values, int columns) {
  std::vector<std::vector<std::string>> rows;
  if (columns <= 0) return rows;
  for (size_t i = 0; i + columns <= values.size(); i += columns) {
    rows.emplace_back(values.begin() + i, values.begin() + i + columns);
  }
  return rows;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

struct Comparison {
  bool equal = false;
  std::vector<std::string> actualLines;  // what to show when different
};

// Compares a query's values with its expected lines. The lines may list one value per line or
// one row per line (values separated by single spaces); results longer than the hash threshold
// are compared as "N values hashing to H".
Comparison compareResult(const script::Record& rec, const Outcome& got, int hashThreshold) {
  Comparison cmp;
  int columns = (int)rec.types.size();
  std::vector<std::vector<std::string>> rows = rowsOf(got.values, columns);
  if (rec.sort == script::SortMode::Row) std::sort(rows.begin(), rows.end());
  std::vector<std::string> flat;
  for (auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  if (rec.sort == script::SortMode::Value) std::sort(flat.begin(), flat.end());
  if (hashThreshold > 0 && (int)flat.size() > hashThreshold) {
    std::string all;
    for (auto& v : flat) all += v + "\n";
    std::string line = std::to_string(flat.size()) + " values hashing to " + script::md5Hex(all);
    cmp.actualLines = {line};
    cmp.equal = rec.expected.size() == 1 && rec.expected[0] == line;
    return cmp;
  }
  cmp.actualLines = flat;
  if (rec.expected == flat) {
    cmp.equal = true;
    return cmp;
  }
  if (rec.sort != script::SortMode::Value && columns > 1) {
    std::vector<std::string> rowLines;
    for (auto& r : rows) rowLines.push_back(join(r, " "));
    if (rec.expected == rowLines) {
      cmp.equal = true;
      return cmp;
    }
    // Show the difference in the layout the file uses.
    if (!rec.expected.empty() && rec.expected.size() != flat.size()) cmp.actualLines = rowLines;
  }
  return cmp;
}

// ---- running files

struct FileRun {
  std::string path;
  int passed = 0;
  int failed = 0;
};

void printLines(const char* heading, const std::vector<std::string>& lines) {
  printf("  %s:\n", heading);
  if (lines.empty()) printf("    (nothing)\n");
  for (auto& l : lines) printf("    %s\n", l.c_str());
}

void reportFailure(const std::string& file, const script::Record& rec, const std::string& what,
                   const std::vector<std::string>* expected, const std::vector<std::string>* actual) {
  printf("%s:%d: %s\n", file.c_str(), rec.line, what.c_str());
  std::string sql = rec.sql;
  for (size_t p = 0; (p = sql.find('\n', p)) != std::string::npos; p += 6) sql.replace(p, 1, "\n     ");
  printf("  SQL: %s\n", sql.c_str());
  if (expected) printLines("expected", *expected);
  if (actual) printLines("actual", *actual);
}

// Checks one record's outcome. Returns an empty string when it passed, else what differed.
std::string judge(const script::Record& rec, const Outcome& got, int hashThreshold,
                  Comparison* cmp) {
  switch (rec.kind) {
    case script::Kind::StatementOk:
      return got.ok ? "" : "statement failed: " + got.errMsg;
    case script::Kind::StatementError:
      if (got.ok) return "statement succeeded but an error was expected";
      if (!rec.errorText.empty() && got.errMsg.find(rec.errorText) == std::string::npos) {
        return "wrong error message: \"" + got.errMsg + "\", expected \"" + rec.errorText + "\"";
      }
      return "";
    case script::Kind::Query:
      if (!got.ok) return "query failed: " + got.errMsg;
      if (got.columns >= 0 && got.columns != (int)rec.types.size()) {
        return "query returned " + std::to_string(got.columns) + " columns, expected " +
               std::to_string(rec.types.size());
      }
      if (!rec.hasExpected) return "";
      *cmp = compareResult(rec, got, hashThreshold);
      if (cmp->equal) return "";
      if (rec.sort == script::SortMode::None) {
        // The same values in another order: worth saying, since sorting rules differ.
        std::vector<std::string> a = rec.expected, b = cmp->actualLines;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a == b) return "wrong result (the same values in another order)";
      } else {
        std::vector<std::string> a = rec.expected, b = cmp->actualLines;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a == b) return "wrong result (rowsort and valuesort order values as text: \"10\" < \"2\")";
      }
      return "wrong result";
    default:
      return "";
  }
}

bool openDatabase(const std::string& path, tavrin3_db** db) {
  int rc = tavrin3_open_v2(path.c_str(), db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr);
  if (rc != TAVRIN_OK) {
    printf("cannot open %s: %s\n", path.c_str(), *db ? tavrin3_errmsg(*db) : tavrin3_errstr(rc));
    tavrin3_close_v2(*db);
    *db = nullptr;
    return false;
  }
  return true;
}

bool isExecutable(const script::Record& r) {
  return r.kind == script::Kind::StatementOk || r.kind == script::Kind::StatementError ||
         r.kind == script::Kind::Query;
}

// Runs records [0, end) against db, keeping the hash threshold up to date.
void runPrefix(tavrin3_db* db, const std::vector<script::Record>& recs, size_t end, int* hash) {
  for (size_t i = 0; i < end; i++) {
    const script::Record& r = recs[i];
    if (r.kind == script::Kind::HashThreshold) *hash = r.hashThreshold;
    if (isExecutable(r)) runSql(db, r.sql, r.types);
  }
}

// Repeats record `at` under the failing allocator: for N = 1, 2, ... a fresh database gets the
// records before it, then every allocation from the Nth on fails while the record runs. Each
// run must end in success with the same result, or in an out-of-memory error; nothing may leak.
int oomCheckRecord(const Options& opt, const std::string& file,
                   const std::vector<script::Record>& recs, size_t at, int* failures) {
  const script::Record& rec = recs[at];
  int problems = 0;
  for (int n = 1; n <= opt.oomLimit; n++) {
    std::string path = freshDatabasePath();
    long long before = tavrin3_memory_used();
    tavrin3_db* db = nullptr;
    if (!openDatabase(path, &db)) return problems + 1;
    int hash = 0;
    runPrefix(db, recs, at, &hash);
    gAllocFailed = false;
    gAllocCountdown = n;
    Outcome got = runSql(db, rec.sql, rec.types);
    gAllocCountdown = -1;
    bool triggered = gAllocFailed;
    std::string problem;
    if (!triggered || got.ok) {
      Comparison cmp;
      std::string why = judge(rec, got, hash, &cmp);
      if (!why.empty()) problem = "with allocation " + std::to_string(n) + " failing: " + why;
    } else if ((got.errCode & 0xff) != TAVRIN_NO_MEMORY && rec.kind != script::Kind::StatementError) {
      problem = "with allocation " + std::to_string(n) + " failing: error " +
                std::to_string(got.errCode) + " (" + got.errMsg + ") instead of out of memory";
    }
    tavrin3_close_v2(db);
    removeDatabase(path);
    long long after = tavrin3_memory_used();
    if (problem.empty() && after != before) {
      problem = "with allocation " + std::to_string(n) + " failing: " +
                std::to_string(after - before) + " bytes leaked";
    }
    if (!problem.empty()) {
      reportFailure(file, rec, problem, nullptr, nullptr);
      problems++;
      (*failures)++;
      return problems;
    }
    if (!triggered) break;  // the record needs fewer than n allocations: every one was tried
  }
  return problems;
}

FileRun runFile(const Options& opt, const std::string& file) {
  FileRun run;
  run.path = file;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    printf("%s: cannot read the file\n", file.c_str());
    run.failed++;
    return run;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::vector<script::Record> recs;
  std::string error;
  if (!script::parse(buf.str(), "tavrin", &recs, &error)) {
    printf("%s: %s\n", file.c_str(), error.c_str());
    run.failed++;
    return run;
  }
  std::string path = opt.dbPath.empty() ? freshDatabasePath() : opt.dbPath;
  tavrin3_db* db = nullptr;
  if (!openDatabase(path, &db)) {
    run.failed++;
    return run;
  }
  int hash = 0;
  std::map<std::string, std::vector<std::string>> labels;
  std::vector<bool> passedRecord(recs.size(), false);
  for (size_t i = 0; i < recs.size(); i++) {
    const script::Record& rec = recs[i];
    if (rec.kind == script::Kind::Halt) break;
    if (rec.kind == script::Kind::HashThreshold) {
      hash = rec.hashThreshold;
      continue;
    }
    if (opt.verbose) printf("%s:%d\n", file.c_str(), rec.line);
    Outcome got = runSql(db, rec.sql, rec.types);
    Comparison cmp;
    std::string why = judge(rec, got, hash, &cmp);
    if (why.empty() && rec.kind == script::Kind::Query && !rec.label.empty()) {
      auto it = labels.find(rec.label);
      std::vector<std::string> mine = compareResult(rec, got, hash).actualLines;
      if (it == labels.end()) {
        labels[rec.label] = mine;
      } else if (it->second != mine) {
        why = "result differs from the earlier query labelled " + rec.label;
        cmp.actualLines = mine;
      }
    }
    if (why.empty()) {
      run.passed++;
      passedRecord[i] = true;
      continue;
    }
    run.failed++;
    bool showValues = rec.kind == script::Kind::Query && got.ok && why.rfind("wrong result", 0) == 0;
    reportFailure(file, rec, why, showValues ? &rec.expected : nullptr,
                  showValues ? &cmp.actualLines : nullptr);
  }
  tavrin3_close_v2(db);
  if (opt.dbPath.empty()) removeDatabase(path);

  if (opt.oom) {
    int executable = 0;
    for (size_t i = 0; i < recs.size(); i++) {
      if (recs[i].kind == script::Kind::Halt) break;
      if (!isExecutable(recs[i]) || !passedRecord[i]) continue;
      if (executable++ % opt.oomEvery != 0) continue;
      oomCheckRecord(opt, file, recs, i, &run.failed);
    }
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", name);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--db") {
      opt.dbPath = value("--db");
    } else if (a == "--oom") {
      opt.oom = true;
    } else if (a == "--oom-every") {
      opt.oomEvery = std::max(1, atoi(value("--oom-every")));
    } else if (a == "--oom-limit") {
      opt.oomLimit = std::max(1, atoi(value("--oom-limit")));
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fprintf(stderr,
            "usage: %s [--db PATH] [--oom] [--oom-every K] [--oom-limit N] [--verbose] FILE...\n",
            argv[0]);
    return 2;
  }
  if (opt.oom && !installFailingAllocator()) {
    fprintf(stderr, "cannot install the failing allocator\n");
    return 2;
  }
  if (tavrin3_initialize() != TAVRIN_OK) {
    fprintf(stderr, "the library did not start\n");
    return 2;
  }
  int passed = 0, failed = 0;
  for (auto& f : files) {
    FileRun r = runFile(opt, f);
    passed += r.passed;
    failed += r.failed;
  }
  printf("%d passed, %d failed\n", passed, failed);
  tavrin3_shutdown();
  return failed ? 1 : 0;
}
