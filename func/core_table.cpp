// The table of core built-in functions, in the order start-up registers them.
#include <cstdint>

#include "func/core_funcs.h"
#include "func/func_internal.h"

namespace {

constexpr u32 kAlways = FUNC_UTF8 | FUNC_BUILTIN;
constexpr u32 kTestInline = FUNC_CONSTANT | FUNC_TEST | FUNC_INTERNAL | FUNC_INLINE;
constexpr u32 kLikelihood = FUNC_UNLIKELY | FUNC_CONSTANT | FUNC_INLINE;
constexpr u32 kMinMaxScalar = FUNC_NEEDS_COLLATION | FUNC_CONSTANT;
constexpr u32 kMinMaxAggregate = FUNC_NEEDS_COLLATION | FUNC_MIN_MAX | FUNC_ANY_ORDER;

void* intData(intptr_t v) { return reinterpret_cast<void*>(v); }

FunctionDef scalar(const char* name, int argCount, u32 flags, void* userData, FunctionCallback fn) {
  FunctionDef d{};
  d.argCount = static_cast<i8>(argCount);
  d.flags = kAlways | flags;
  d.userData = userData;
  d.scalarOrStep = fn;
  d.name = name;
  return d;
}

FunctionDef aggregate(const char* name, int argCount, u32 flags, void* userData, FunctionCallback step,
                      FunctionFinal final, FunctionFinal value, FunctionCallback inverse) {
  FunctionDef d = scalar(name, argCount, flags, userData, step);
  d.final = final;
  d.value = value;
  d.inverse = inverse;
  return d;
}

void* patternData(const PatternInfo& info) { return const_cast<PatternInfo*>(&info); }

}  // namespace

std::span<FunctionDef> tavrin3CoreFunctions() {
  using namespace func;
  // Built on first use (start-up); the registration then links the records into the table.
  static FunctionDef defs[] = {
      scalar("implies_nonnull_row", 2, kTestInline, intData(1), inlineOnlyFunc),
      scalar("expr_compare", 2, kTestInline, intData(3), inlineOnlyFunc),
      scalar("expr_implies_expr", 2, kTestInline, intData(2), inlineOnlyFunc),
      scalar("affinity", 1, kTestInline, intData(4), inlineOnlyFunc),
      scalar("load_extension", 1, FUNC_DIRECT_ONLY | FUNC_UNSAFE, nullptr, loadExt),
      scalar("load_extension", 2, FUNC_DIRECT_ONLY | FUNC_UNSAFE, nullptr, loadExt),
      scalar("tavrin_compileoption_used", 1, FUNC_SLOW_CHANGE, nullptr, compileoptionusedFunc),
      scalar("tavrin_compileoption_get", 1, FUNC_SLOW_CHANGE, nullptr, compileoptiongetFunc),
      scalar("unlikely", 1, kLikelihood, intData(99), firstArgFunc),
      scalar("likelihood", 2, kLikelihood, intData(99), firstArgFunc),
      scalar("likely", 1, kLikelihood, intData(99), firstArgFunc),
      scalar("ltrim", 1, FUNC_CONSTANT, intData(1), trimFunc),
      scalar("ltrim", 2, FUNC_CONSTANT, intData(1), trimFunc),
      scalar("rtrim", 1, FUNC_CONSTANT, intData(2), trimFunc),
      scalar("rtrim", 2, FUNC_CONSTANT, intData(2), trimFunc),
      scalar("trim", 1, FUNC_CONSTANT, intData(3), trimFunc),
      scalar("trim", 2, FUNC_CONSTANT, intData(3), trimFunc),
      scalar("min", -1, kMinMaxScalar, intData(0), minmaxFunc),
      scalar("min", 0, kMinMaxScalar, intData(0), nullptr),
      aggregate("min", 1, kMinMaxAggregate, intData(0), minmaxStep, minMaxFinalize, minMaxValue, nullptr),
      scalar("max", -1, kMinMaxScalar, intData(1), minmaxFunc),
      scalar("max", 0, kMinMaxScalar, intData(1), nullptr),
      aggregate("max", 1, kMinMaxAggregate, intData(1), minmaxStep, minMaxFinalize, minMaxValue, nullptr),
      scalar("typeof", 1, FUNC_TYPEOF | FUNC_CONSTANT, nullptr, typeofFunc),
      scalar("subtype", 1, FUNC_TYPEOF | FUNC_CONSTANT, nullptr, subtypeFunc),
      scalar("length", 1, FUNC_LENGTH | FUNC_CONSTANT, nullptr, lengthFunc),
      scalar("instr", 2, FUNC_CONSTANT, nullptr, instrFunc),
      scalar("printf", -1, FUNC_CONSTANT, nullptr, printfFunc),
      scalar("format", -1, FUNC_CONSTANT, nullptr, printfFunc),
      scalar("unicode", 1, FUNC_CONSTANT, nullptr, unicodeFunc),
      scalar("char", -1, FUNC_CONSTANT, nullptr, charFunc),
      scalar("abs", 1, FUNC_CONSTANT, nullptr, absFunc),
      scalar("round", 1, FUNC_CONSTANT, nullptr, roundFunc),
      scalar("round", 2, FUNC_CONSTANT, nullptr, roundFunc),
      scalar("upper", 1, FUNC_CONSTANT, nullptr, upperFunc),
      scalar("lower", 1, FUNC_CONSTANT, nullptr, lowerFunc),
      scalar("hex", 1, FUNC_CONSTANT, nullptr, hexFunc),
      scalar("ifnull", 2, FUNC_CONSTANT | FUNC_INLINE, intData(0), coalesceFunc),
      scalar("random", 0, 0, nullptr, randomFunc),
      scalar("randomblob", 1, 0, nullptr, randomBlob),
      scalar("nullif", 2, FUNC_NEEDS_COLLATION | FUNC_CONSTANT, nullptr, nullifFunc),
      scalar("tavrin_version", 0, FUNC_SLOW_CHANGE, nullptr, versionFunc),
      scalar("tavrin_source_id", 0, FUNC_SLOW_CHANGE, nullptr, sourceidFunc),
      scalar("tavrin_log", 2, FUNC_CONSTANT, nullptr, errlogFunc),
      scalar("quote", 1, FUNC_CONSTANT, nullptr, quoteFunc),
      scalar("last_insert_rowid", 0, 0, nullptr, lastInsertRowidFunc),
      scalar("changes", 0, 0, nullptr, changesFunc),
      scalar("total_changes", 0, 0, nullptr, totalChangesFunc),
      scalar("replace", 3, FUNC_CONSTANT, nullptr, replaceFunc),
      scalar("zeroblob", 1, FUNC_CONSTANT, nullptr, zeroblobFunc),
      scalar("substr", 2, FUNC_CONSTANT, nullptr, substrFunc),
      scalar("substr", 3, FUNC_CONSTANT, nullptr, substrFunc),
      scalar("substring", 2, FUNC_CONSTANT, nullptr, substrFunc),
      scalar("substring", 3, FUNC_CONSTANT, nullptr, substrFunc),
      aggregate("sum", 1, 0, nullptr, sumStep, sumFinalize, sumFinalize, sumInverse),
      aggregate("total", 1, 0, nullptr, sumStep, totalFinalize, totalFinalize, sumInverse),
      aggregate("avg", 1, 0, nullptr, sumStep, avgFinalize, avgFinalize, sumInverse),
      aggregate("count", 0, FUNC_COUNT | FUNC_ANY_ORDER, nullptr, countStep, countFinalize, countFinalize,
                countInverse),
      aggregate("count", 1, FUNC_ANY_ORDER, nullptr, countStep, countFinalize, countFinalize, countInverse),
      aggregate("group_concat", 1, 0, nullptr, groupConcatStep, groupConcatFinalize, groupConcatValue,
                groupConcatInverse),
      aggregate("group_concat", 2, 0, nullptr, groupConcatStep, groupConcatFinalize, groupConcatValue,
                groupConcatInverse),
      scalar("glob", 2, FUNC_LIKE | FUNC_CASE_SENSITIVE | FUNC_CONSTANT, patternData(tavrin3GlobPatternInfo),
             tavrin3LikeFunc),
      scalar("like", 2, FUNC_LIKE | FUNC_CONSTANT, patternData(tavrin3LikePatternInfo), tavrin3LikeFunc),
      scalar("like", 3, FUNC_LIKE | FUNC_CONSTANT, patternData(tavrin3LikePatternInfo), tavrin3LikeFunc),
      scalar("coalesce", 1, FUNC_CONSTANT, nullptr, nullptr),
      scalar("coalesce", 0, FUNC_CONSTANT, nullptr, nullptr),
      scalar("sign", 1, FUNC_CONSTANT, nullptr, signFunc),
      scalar("coalesce", -1, FUNC_CONSTANT | FUNC_INLINE, intData(0), coalesceFunc),
      scalar("iif", 3, FUNC_CONSTANT | FUNC_INLINE, intData(5), iifFunc),
  };
  static_assert(sizeof defs / sizeof defs[0] == 69);
  return defs;
}
