// Random SQL text through the whole front end: tokenizer, parser, tree builders and the code
// generators, both with the trees printed and handed on. Nothing may crash, and every byte
// allocated for a statement must be freed again whatever the text was.
//
// Printed trees never reach a code generator, so that mode runs on a bare connection record.
// Handed-on trees are compiled for real: code generators read the catalog, open B-trees and build
// programs, so that mode runs on a connection opened through the public interface on an in-memory
// database (opened and closed per input, which makes the memory check cover the catalog too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tavrin3.h"
#include "sql/parse_test_support.h"
#include "vm/vdbe.h"

namespace {

struct Context {
  bool nested;
  bool readingSchema;
  int registers;
  int depthLimit;     // -1: the default
  int variableLimit;  // -1: the default
};

// A few tables, an index and a view give the code generators names to resolve.
constexpr const char* kSchema =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL);"
    "CREATE TABLE t2(x TEXT PRIMARY KEY, y, z) WITHOUT ROWID;"
    "CREATE INDEX t1b ON t1(b, c);"
    "CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE c > 0;";

// Compiles text on a real connection in the given context; the program is built and freed,
// never run. Returns false when the outcome breaks the rules (a failure without a message).
bool compileOnConnection(const std::string& text, const Context& ctx) {
  tavrin3_db* db = nullptr;
  if (tavrin3_open(":memory:", &db) != TAVRIN_OK) {
    tavrin3_close(db);
    return true;  // nothing to check without a connection
  }
  bool sound = true;
  if (tavrin3_exec(db, kSchema, nullptr, nullptr, nullptr) == TAVRIN_OK) {
    if (ctx.depthLimit >= 0) tavrin3_limit(db, TAVRIN_LIMIT_EXPR_DEPTH, ctx.depthLimit);
    if (ctx.variableLimit >= 0) tavrin3_limit(db, TAVRIN_LIMIT_VARIABLE_NUMBER, ctx.variableLimit);
    tavrin3_mutex_enter(tavrin3_db_mutex(db));
    Parse parse;
    tavrin3ParseInit(&parse, db);
    parse.outer = db->parse;
    db->parse = &parse;
    parse.nested = ctx.nested ? 1 : 0;
    parse.readingSchema = ctx.readingSchema ? 1 : 0;
    parse.nMem = ctx.registers;
    int errors = tavrin3RunParser(&parse, text.c_str());
    int rc = db->mallocFailed ? TAVRIN_NO_MEMORY : parse.rc;
    if (errors != 0 && parse.errMsg == nullptr && rc != TAVRIN_NO_MEMORY && rc != TAVRIN_TOO_BIG) sound = false;
    tavrin3VdbeParseCleanup(&parse);
    tavrin3ParseCleanup(&parse);
    db->parse = parse.outer;
    tavrin3OomClear(db);
    tavrin3_mutex_leave(tavrin3_db_mutex(db));
  }
  tavrin3_close(db);
  return sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || tavrin3_initialize() != TAVRIN_OK) return 0;
  // The first byte picks the context, the rest is the text (up to its first zero byte).
  const uint8_t control = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(strlen(text.c_str()));
  Context ctx;
  ctx.nested = (control & 2) != 0;
  ctx.readingSchema = (control & 4) != 0;
  ctx.registers = (control >> 3) & 7;
  ctx.depthLimit = (control & 0x40) ? 20 : -1;
  ctx.variableLimit = (control & 0x80) ? 3 : -1;

  const i64 before = tavrin3_memory_used();
  if ((control & 1) != 0) {
    parse_test::Options options;
    options.printTree = true;
    options.nested = ctx.nested;
    options.readingSchema = ctx.readingSchema;
    options.registers = ctx.registers;
    options.depthLimit = ctx.depthLimit;
    options.variableLimit = ctx.variableLimit;
    parse_test::Outcome o = parse_test::parse(text, options);
    // A statement either compiles or says why not.
    if (o.errors != 0 && o.error.empty() && o.rc != TAVRIN_NO_MEMORY && o.rc != TAVRIN_TOO_BIG) abort();
  } else if (!compileOnConnection(text, ctx)) {
    abort();
  }
  if (tavrin3_memory_used() != before) abort();
  return 0;
}
