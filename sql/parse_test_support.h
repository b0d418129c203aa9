// Test helper: parse one statement on a bare connection record and return the tree the
// statement entry points printed (parse->treeOut), or the error. Used by the parser's tests,
// the fuzz target and the benchmark.
#pragma once

#include <cstring>
#include <string>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"
#include "sql/run_parser.h"

namespace parse_test {

struct Options {
  bool nested = false;        // text the engine formatted for itself
  bool readingSchema = false; // text read from a database's schema
  int registers = 0;          // registers the program has (bounds "#N")
  int variableLimit = -1;     // TAVRIN_LIMIT_VARIABLE_NUMBER, -1 default
  int depthLimit = -1;        // TAVRIN_LIMIT_EXPR_DEPTH
  int argLimit = -1;          // TAVRIN_LIMIT_FUNCTION_ARG
  bool windowOptOff = false;  // kOptWindowFunc set in optimizationFlags
  bool printTree = true;      // false: the statement reaches the code-generator stand-ins
};

struct Outcome {
  int rc = 0;           // parse->rc
  int errors = 0;       // result of tavrin3RunParser
  std::string tree;     // what the entry points printed
  std::string error;    // parse->errMsg, or empty
  std::string tail;     // text after the statement
};

// A connection record good enough for the compiler: limits at their defaults, no lookaside.
struct BareDb {
  tavrin3_db db{};
  BareDb() {
    for (int i = 0; i < kLimitCount; i++) db.limits[i] = tavrin3LimitHardMax(i);
    db.limits[TAVRIN_LIMIT_WORKER_THREADS] = 0;
    db.openState = kDbStateOpen;
    db.errMask = 0xff;
  }
};

inline Outcome parse(const std::string& sql, const Options& options = {}) {
  BareDb bare;
  tavrin3_db* db = &bare.db;
  if (options.variableLimit >= 0) db->limits[TAVRIN_LIMIT_VARIABLE_NUMBER] = options.variableLimit;
  if (options.depthLimit >= 0) db->limits[TAVRIN_LIMIT_EXPR_DEPTH] = options.depthLimit;
  if (options.argLimit >= 0) db->limits[TAVRIN_LIMIT_FUNCTION_ARG] = options.argLimit;
  if (options.windowOptOff) db->optimizationFlags |= kOptWindowFunc;

  Parse parse;
  tavrin3ParseInit(&parse, db);
  parse.nested = options.nested ? 1 : 0;
  parse.readingSchema = options.readingSchema ? 1 : 0;
  parse.nMem = options.registers;
  // The printed tree goes into a fixed buffer of the test's own memory, so that printing
  // allocates nothing from the library and cannot change how a statement fares under the
  // failing allocator.
  std::string buffer(options.printTree ? 1 << 16 : 0, '\0');
  tavrin3_str out{};
  tavrin3StrAccumInit(&out, nullptr, buffer.data(), (int)buffer.size(), 0);
  parse.treeOut = options.printTree ? &out : nullptr;

  Outcome o;
  o.errors = tavrin3RunParser(&parse, sql.c_str());
  o.rc = parse.rc;
  if (parse.errMsg) o.error = parse.errMsg;
  if (parse.tail) o.tail = parse.tail;
  if (db->mallocFailed) o.rc = TAVRIN_NO_MEMORY;
  tavrin3ParseCleanup(&parse);
  if (options.printTree) o.tree.assign(out.buffer, out.length);
  tavrin3OomClear(db);
  return o;
}

}  // namespace parse_test
