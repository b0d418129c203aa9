// Test harness for the built-in functions: calls a definition of the built-in table through a
// context built in the test, with argument cells made from a small value description, and
// renders results as text so that tables of cases stay short.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "api/connection.h"
#include "core/malloc.h"
#include "func/core_funcs.h"
#include "vm/func_context.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"

namespace functest {

// A zeroed connection record with what the functions read: limits, encoding, collations.
struct TestDb {
  tavrin3_db db{};
  TestDb() {
    db.limits[TAVRIN_LIMIT_LENGTH] = 1000000000;
    db.limits[TAVRIN_LIMIT_LIKE_PATTERN_LENGTH] = 50000;
    db.openState = kDbStateOpen;
    db.encoding = TAVRIN_UTF8;
    db.lookaside.disableCount = 1;
    tavrin3HashInit(&db.collSeqs);
  }
  ~TestDb() { tavrin3ClearCollSeqs(&db); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;
};

// An argument value.
struct V {
  enum Kind { kNull, kInt, kReal, kText, kBlob, kZero } kind = kNull;
  long long i = 0;
  double r = 0;
  std::string s;
};
inline V null() { return {}; }
inline V integer(long long i) { return {V::kInt, i, 0, {}}; }
inline V real(double r) { return {V::kReal, 0, r, {}}; }
inline V text(std::string s) { return {V::kText, 0, 0, std::move(s)}; }
inline V blob(std::string s) { return {V::kBlob, 0, 0, std::move(s)}; }
inline V zeroblob(long long n) { return {V::kZero, n, 0, {}}; }

// Returns the code of storing the value (text and blobs are copied).
inline int setValue(Mem* m, const V& v) {
  switch (v.kind) {
    case V::kNull:
      tavrin3VdbeMemSetNull(m);
      break;
    case V::kInt:
      tavrin3VdbeMemSetInt64(m, v.i);
      break;
    case V::kReal:
      tavrin3VdbeMemSetDouble(m, v.r);
      break;
    case V::kText:
      return tavrin3VdbeMemSetStr(m, v.s.data(), static_cast<i64>(v.s.size()), TAVRIN_UTF8, TAVRIN_TRANSIENT);
    case V::kBlob:
      return tavrin3VdbeMemSetStr(m, v.s.data(), static_cast<i64>(v.s.size()), 0, TAVRIN_TRANSIENT);
    case V::kZero:
      tavrin3VdbeMemSetZeroBlob(m, static_cast<int>(v.i));
      break;
  }
  return TAVRIN_OK;
}

// "int 5", "real 2.5" (17 significant digits), "text 'abc'", "blob X'4142'", "null", or
// "error <code> <message>".
inline std::string render(const Mem* m, int errorState) {
  char buf[64];
  if (errorState > 0) {
    std::string msg = (m->flags & MEM_Text) ? std::string(m->data, static_cast<size_t>(m->length)) : "";
    return "error " + std::to_string(errorState) + " " + msg;
  }
  Mem* v = const_cast<Mem*>(m);
  switch (tavrin3_value_type(v)) {
    case TAVRIN_INTEGER:
      return "int " + std::to_string(tavrin3_value_int64(v));
    case TAVRIN_FLOAT:
      std::snprintf(buf, sizeof buf, "real %.17g", tavrin3_value_double(v));
      return buf;
    case TAVRIN_TEXT: {
      const char* z = reinterpret_cast<const char*>(tavrin3_value_text(v));
      return "text '" + std::string(z ? z : "", static_cast<size_t>(tavrin3_value_bytes(v))) + "'";
    }
    case TAVRIN_BLOB: {
      const auto* p = static_cast<const unsigned char*>(tavrin3_value_blob(v));
      std::string out = "blob X'";
      for (int i = 0; i < tavrin3_value_bytes(v); i++) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        out += buf;
      }
      return out + "'";
    }
    default:
      return "null";
  }
}

// The built-in definition of `name` for argc arguments: the fixed count, else the variadic one.
inline FunctionDef* findBuiltin(const char* name, int argc) {
  FunctionDef* any = nullptr;
  for (FunctionDef* d = tavrin3BuiltinFunctionFind(name, static_cast<int>(std::char_traits<char>::length(name)));
       d != nullptr; d = d->next) {
    if (d->argCount == argc) return d;
    if (d->argCount == -1 && any == nullptr) any = d;
  }
  return any;
}

// One call site: the context, its result cell, an accumulator and argument cells.
class Call {
 public:
  Call(tavrin3_db* db, FunctionDef* def) : db_(db), def_(def) {
    tavrin3VdbeMemInit(&result_, db, MEM_Null);
    tavrin3VdbeMemInit(&accumulator_, db, MEM_Null);
    vdbe_.connection = db;
    ctx_ = reinterpret_cast<tavrin3_context*>(storage_);
    *ctx_ = tavrin3_context{};
    ctx_->result = &result_;
    ctx_->accumulator = &accumulator_;
    ctx_->func = def;
    ctx_->vdbe = &vdbe_;
    ctx_->encoding = TAVRIN_UTF8;
  }
  ~Call() {
    tavrin3VdbeMemRelease(&accumulator_);
    tavrin3VdbeMemRelease(&result_);
    for (Mem* m : args_) {
      tavrin3VdbeMemRelease(m);
      delete m;
    }
    tavrin3VdbeDeleteAuxData(db_, &vdbe_.auxData, -1, 0);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Runs the scalar (or step) callback over args and renders the result.
  std::string scalar(const std::vector<V>& args) {
    std::vector<Mem*> cells = cellsFor(args);
    if (cells.size() != args.size()) return "error 7 (argument)";
    prepare();
    def_->scalarOrStep(ctx_, static_cast<int>(cells.size()), reinterpret_cast<tavrin3_value**>(cells.data()));
    return finish();
  }
  // Runs the step (or, with inverse, the inverse step) over one row; returns "" or an error.
  std::string step(const std::vector<V>& args, bool inverse = false) {
    std::vector<Mem*> cells = cellsFor(args);
    if (cells.size() != args.size()) return "error 7 (argument)";
    prepare();
    (inverse ? def_->inverse : def_->scalarOrStep)(ctx_, static_cast<int>(cells.size()),
                                                   reinterpret_cast<tavrin3_value**>(cells.data()));
    std::string out = ctx_->errorState > 0 ? finish() : "";
    lastSkip_ = ctx_->skipFlag;
    return out;
  }
  // The current value of a window aggregate.
  std::string value() {
    prepare();
    def_->value(ctx_);
    return finish();
  }
  // Finalizes the accumulator: the result replaces it, as the interpreter does.
  std::string final() {
    int rc = tavrin3VdbeMemFinalize(&accumulator_, def_);
    std::string out = render(&accumulator_, rc);
    tavrin3VdbeMemRelease(&accumulator_);
    return out;
  }
  bool lastSkip() const { return lastSkip_; }
  tavrin3_context* ctx() { return ctx_; }
  Mem* result() { return &result_; }

 private:
  std::vector<Mem*> cellsFor(const std::vector<V>& args) {
    std::vector<Mem*> cells;
    for (const V& v : args) {
      Mem* m = new Mem;
      tavrin3VdbeMemInit(m, db_, MEM_Null);
      args_.push_back(m);
      if (setValue(m, v) != TAVRIN_OK) return {};
      cells.push_back(m);
    }
    return cells;
  }
  void prepare() {
    tavrin3VdbeMemSetNull(&result_);
    ctx_->errorState = 0;
    ctx_->skipFlag = 0;
  }
  std::string finish() {
    std::string out = render(&result_, ctx_->errorState);
    tavrin3VdbeMemSetNull(&result_);
    return out;
  }

  tavrin3_db* db_;
  FunctionDef* def_;
  Mem result_;
  Mem accumulator_;
  Vdbe vdbe_{};
  alignas(tavrin3_context) unsigned char storage_[sizeof(tavrin3_context) + 8 * sizeof(Mem*)];
  tavrin3_context* ctx_;
  std::vector<Mem*> args_;
  bool lastSkip_ = false;
};

// Calls built-in `name` once with args on db.
inline const std::string kTooBig = "error " + std::to_string(TAVRIN_TOO_BIG) + " string or blob too big";
inline std::string error(const char* message) { return "error " + std::to_string(TAVRIN_ERROR) + " " + message; }

inline std::string call(tavrin3_db* db, const char* name, const std::vector<V>& args) {
  FunctionDef* def = findBuiltin(name, static_cast<int>(args.size()));
  if (def == nullptr || def->scalarOrStep == nullptr) return "no such function";
  Call c(db, def);
  return c.scalar(args);
}

// Runs aggregate `name` over rows (each row its argument list) and finalizes it.
inline std::string aggregate(tavrin3_db* db, const char* name, const std::vector<std::vector<V>>& rows, int argc = 1) {
  FunctionDef* def = findBuiltin(name, argc);
  if (def == nullptr || def->final == nullptr) return "no such aggregate";
  Call c(db, def);
  for (const auto& row : rows) {
    std::string err = c.step(row);
    if (!err.empty()) return err;
  }
  return c.final();
}

}  // namespace functest
