// Numeric, comparison and connection functions, and callbacks for the names the code generator
// normally compiles in line.
#include <cstdint>
#include <cstring>

#include "core/printf.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "func/func_internal.h"

namespace func {

namespace {
inline bool isNull(tavrin3_value* v) { return tavrin3_value_type(v) == TAVRIN_NULL; }
constexpr double kLargestExact = 4503599627370496.0;  // 2^52: every double this large is integral
}  // namespace

void absFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  switch (tavrin3_value_type(argv[0])) {
    case TAVRIN_INTEGER: {
      i64 v = tavrin3_value_int64(argv[0]);
      if (v < 0) {
        if (v == INT64_MIN) {
          tavrin3_result_error(ctx, "integer overflow", -1);
          return;
        }
        v = -v;
      }
      tavrin3_result_int64(ctx, v);
      return;
    }
    case TAVRIN_NULL:
      return;
    default: {
      double r = tavrin3_value_double(argv[0]);
      tavrin3_result_double(ctx, r < 0 ? -r : r);
    }
  }
}

void roundFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  int digits = 0;
  if (argc == 2) {
    if (isNull(argv[1])) return;
    digits = tavrin3_value_int(argv[1]);
    if (digits > 30) digits = 30;
    if (digits < 0) digits = 0;
  }
  if (isNull(argv[0])) return;
  double r = tavrin3_value_double(argv[0]);
  if (r < -kLargestExact || r > kLargestExact) {
    // Already integral; nothing to round.
  } else if (digits == 0) {
    r = static_cast<double>(static_cast<i64>(r + (r < 0 ? -0.5 : 0.5)));
  } else {
    // At most a sign, 16 integer digits, the point and 30 decimals: the buffer never overflows.
    char buf[64];
    tavrin3_str str;
    tavrin3StrAccumInit(&str, nullptr, buf, sizeof buf, 0);
    tavrin3_str_appendf(&str, "%.*f", digits, r);
    if (str.error != 0) {
      tavrin3_result_error_nomem(ctx);
      return;
    }
    (void)tavrin3AtoF(buf, &r, static_cast<int>(str.length), kEncUtf8);
  }
  tavrin3_result_double(ctx, r);
}

void signFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  switch (tavrin3_value_numeric_type(argv[0])) {
    case TAVRIN_INTEGER: {
      const i64 v = tavrin3_value_int64(argv[0]);
      tavrin3_result_int(ctx, v < 0 ? -1 : v > 0 ? 1 : 0);
      return;
    }
    case TAVRIN_FLOAT: {
      const double r = tavrin3_value_double(argv[0]);
      tavrin3_result_int(ctx, r < 0 ? -1 : r > 0 ? 1 : 0);
      return;
    }
    default:
      return;
  }
}

void randomFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  i64 r;
  tavrin3_randomness(sizeof r, &r);
  // Clearing the top bit before negating keeps the smallest integer out of the range.
  if (r < 0) r = -(r & INT64_MAX);
  tavrin3_result_int64(ctx, r);
}

void minmaxFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  const int mask = tavrin3_user_data(ctx) == nullptr ? 0 : -1;
  const CollSeq* coll = tavrin3GetFuncCollSeq(ctx);
  int best = 0;
  if (isNull(argv[0])) return;
  for (int i = 1; i < argc; i++) {
    if (isNull(argv[i])) return;
    // min: a later argument wins ties; max: the earlier one keeps them.
    if ((tavrin3MemCompare(argv[best], argv[i], coll) ^ mask) >= 0) best = i;
  }
  tavrin3_result_value(ctx, argv[best]);
}

void nullifFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  if (tavrin3MemCompare(argv[0], argv[1], tavrin3GetFuncCollSeq(ctx)) != 0) tavrin3_result_value(ctx, argv[0]);
}

void compileoptionusedFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  TextView name;
  if (!readText(ctx, argv[0], &name)) return;
  tavrin3_result_int(ctx, tavrin3_compileoption_used(reinterpret_cast<const char*>(name.z)));
}

void compileoptiongetFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  const char* option = tavrin3_compileoption_get(tavrin3_value_int(argv[0]));
  if (option != nullptr) tavrin3_result_text(ctx, option, -1, TAVRIN_STATIC);
}

void versionFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  tavrin3_result_text(ctx, tavrin3_libversion(), -1, TAVRIN_STATIC);
}

void sourceidFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  tavrin3_result_text(ctx, tavrin3_sourceid(), -1, TAVRIN_STATIC);
}

void errlogFunc(tavrin3_context*, int, tavrin3_value** argv) {
  tavrin3_log(tavrin3_value_int(argv[0]), "%s", reinterpret_cast<const char*>(tavrin3_value_text(argv[1])));
}

void lastInsertRowidFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  tavrin3_db* db = tavrin3_context_db_handle(ctx);
  tavrin3_result_int64(ctx, db ? db->lastInsertRowid : 0);
}

void changesFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  tavrin3_db* db = tavrin3_context_db_handle(ctx);
  tavrin3_result_int64(ctx, db ? db->changes : 0);
}

void totalChangesFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  tavrin3_db* db = tavrin3_context_db_handle(ctx);
  tavrin3_result_int64(ctx, db ? db->totalChanges : 0);
}

// Bit of the connection flags that allows load_extension() from SQL.
constexpr u64 kFlagLoadExtensionFunc = 0x20000;

void loadExt(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  tavrin3_db* db = tavrin3_context_db_handle(ctx);
  if (db == nullptr || (db->flags & kFlagLoadExtensionFunc) == 0) {
    tavrin3_result_error(ctx, "not authorized", -1);
    return;
  }
  TextView file, entryText{nullptr, 0};
  if (!readText(ctx, argv[0], &file)) return;
  if (argc == 2 && !readText(ctx, argv[1], &entryText) && ctx->errorState != 0) return;
  const char* entry = reinterpret_cast<const char*>(entryText.z);
  char* message = nullptr;
  if (tavrin3LoadExtensionForSql(db, reinterpret_cast<const char*>(file.z), entry, &message) != TAVRIN_OK) {
    tavrin3_result_error(ctx, message ? message : "unable to load extension", -1);
  }
  tavrin3_free(message);
}

void coalesceFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  for (int i = 0; i < argc; i++) {
    if (!isNull(argv[i])) {
      tavrin3_result_value(ctx, argv[i]);
      return;
    }
  }
}

void iifFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  // The condition is true as in WHEN: a non-zero integer, or any other non-NULL value whose
  // real value is not zero.
  bool condition;
  switch (tavrin3_value_type(argv[0])) {
    case TAVRIN_NULL:
      condition = false;
      break;
    case TAVRIN_INTEGER:
      condition = tavrin3_value_int64(argv[0]) != 0;
      break;
    default:
      condition = tavrin3_value_double(argv[0]) != 0.0;
      break;
  }
  tavrin3_result_value(ctx, argv[condition ? 1 : 2]);
}

void firstArgFunc(tavrin3_context* ctx, int, tavrin3_value** argv) { tavrin3_result_value(ctx, argv[0]); }

void inlineOnlyFunc(tavrin3_context* ctx, int, tavrin3_value**) {
  char message[320];
  tavrin3_snprintf(sizeof message, message, "unable to use function %s in the requested context",
                   ctx->func ? ctx->func->name : "");
  tavrin3_result_error(ctx, message, -1);
}

}  // namespace func
