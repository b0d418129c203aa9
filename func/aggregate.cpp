// The aggregate functions sum, total, avg, count, min, max and group_concat, with the inverse
// steps and current-value callbacks that window frames use.
#include <cstring>

#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "func/func_internal.h"

namespace func {

namespace {

// The accumulator of the call, allocated zero-filled on first use. Out of memory is reported on
// the context; a call without an accumulator cell (never from the interpreter) gives null.
template <typename T>
T* accumulator(tavrin3_context* ctx) {
  void* p = tavrin3_aggregate_context(ctx, sizeof(T));
  if (p == nullptr && ctx->accumulator != nullptr) tavrin3_result_error_nomem(ctx);
  return static_cast<T*>(p);
}
// The accumulator if one was created, without creating it.
template <typename T>
T* existingAccumulator(tavrin3_context* ctx) {
  return static_cast<T*>(tavrin3_aggregate_context(ctx, 0));
}

struct SumAccumulator {
  double realSum;
  i64 intSum;
  i64 count;        // non-NULL inputs
  u8 overflow;      // the integer sum overflowed
  u8 approximate;   // a non-integer was added or the integer sum overflowed
};

// Tells the interpreter not to load the other columns of this row: min()/max() kept its value.
void skipAccumulatorLoad(tavrin3_context* ctx) {
  ctx->errorState = -1;
  ctx->skipFlag = 1;
}

struct GroupConcatAccumulator {
  tavrin3_str text;
  int valueCount;            // values currently in the text
  int firstSeparatorLength;
  int* separatorLengths;     // entry i: separator written before value i + 1; null while all equal
  int separatorCapacity;     // entries allocated at separatorLengths
};

void freeSeparatorLengths(GroupConcatAccumulator* acc) {
  tavrin3DbFree(acc->text.db, acc->separatorLengths);
  acc->separatorLengths = nullptr;
  acc->separatorCapacity = 0;
}

// Records the length of the separator just written before value acc->valueCount. Allocation
// failure puts the text into its out-of-memory state.
void recordSeparatorLength(GroupConcatAccumulator* acc, int length) {
  const int index = acc->valueCount - 1;
  if (acc->separatorLengths == nullptr || index >= acc->separatorCapacity) {
    const int wanted = acc->separatorLengths == nullptr ? acc->valueCount + 1 : acc->separatorCapacity * 2;
    auto* grown = static_cast<int*>(
        tavrin3DbRealloc(acc->text.db, acc->separatorLengths, static_cast<u64>(wanted) * sizeof(int)));
    if (grown == nullptr) {
      tavrin3StrAccumSetError(&acc->text, TAVRIN_NO_MEMORY);
      return;
    }
    if (acc->separatorLengths == nullptr) {
      for (int i = 0; i < index; i++) grown[i] = acc->firstSeparatorLength;
    }
    acc->separatorLengths = grown;
    acc->separatorCapacity = wanted;
  }
  acc->separatorLengths[index] = length;
}

void reportTextError(tavrin3_context* ctx, u8 error) {
  if (error == TAVRIN_TOO_BIG) {
    tavrin3_result_error_toobig(ctx);
  } else {
    tavrin3_result_error_nomem(ctx);
  }
}

}  // namespace

void sumStep(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* p = accumulator<SumAccumulator>(ctx);
  const int type = tavrin3_value_numeric_type(argv[0]);
  if (p == nullptr || type == TAVRIN_NULL) return;
  p->count++;
  if (type == TAVRIN_INTEGER) {
    const i64 v = tavrin3_value_int64(argv[0]);
    p->realSum += static_cast<double>(v);
    if (!(p->approximate | p->overflow) && tavrin3AddInt64(&p->intSum, v)) {
      p->overflow = 1;
      p->approximate = 1;
    }
  } else {
    p->realSum += tavrin3_value_double(argv[0]);
    p->approximate = 1;
  }
}

void sumInverse(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* p = accumulator<SumAccumulator>(ctx);
  const int type = tavrin3_value_numeric_type(argv[0]);
  if (p == nullptr || type == TAVRIN_NULL) return;
  p->count--;
  if (type == TAVRIN_INTEGER && !p->approximate) {
    const i64 v = tavrin3_value_int64(argv[0]);
    p->realSum -= static_cast<double>(v);
    // The remaining values may not have an integer sum either: then the frame overflowed, as the
    // step would have found adding them.
    if (tavrin3SubInt64(&p->intSum, v)) {
      p->overflow = 1;
      p->approximate = 1;
    }
  } else {
    p->realSum -= tavrin3_value_double(argv[0]);
  }
}

void sumFinalize(tavrin3_context* ctx) {
  auto* p = existingAccumulator<SumAccumulator>(ctx);
  if (p == nullptr || p->count <= 0) return;
  if (p->overflow) {
    tavrin3_result_error(ctx, "integer overflow", -1);
  } else if (p->approximate) {
    tavrin3_result_double(ctx, p->realSum);
  } else {
    tavrin3_result_int64(ctx, p->intSum);
  }
}

void totalFinalize(tavrin3_context* ctx) {
  auto* p = existingAccumulator<SumAccumulator>(ctx);
  tavrin3_result_double(ctx, p ? p->realSum : 0.0);
}

void avgFinalize(tavrin3_context* ctx) {
  auto* p = existingAccumulator<SumAccumulator>(ctx);
  if (p != nullptr && p->count > 0) tavrin3_result_double(ctx, p->realSum / static_cast<double>(p->count));
}

void countStep(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  auto* n = accumulator<i64>(ctx);
  if (n != nullptr && (argc == 0 || tavrin3_value_type(argv[0]) != TAVRIN_NULL)) (*n)++;
}

void countInverse(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  auto* n = accumulator<i64>(ctx);
  if (n != nullptr && (argc == 0 || tavrin3_value_type(argv[0]) != TAVRIN_NULL)) (*n)--;
}

void countFinalize(tavrin3_context* ctx) {
  auto* n = existingAccumulator<i64>(ctx);
  tavrin3_result_int64(ctx, n ? *n : 0);
}

void minmaxStep(tavrin3_context* ctx, int, tavrin3_value** argv) {
  Mem* best = accumulator<Mem>(ctx);
  if (best == nullptr) return;
  tavrin3_value* arg = argv[0];
  if (tavrin3_value_type(arg) == TAVRIN_NULL) {
    if (best->flags != 0) skipAccumulatorLoad(ctx);
    return;
  }
  if (best->flags != 0) {
    const bool isMax = tavrin3_user_data(ctx) != nullptr;
    const int cmp = tavrin3MemCompare(best, arg, tavrin3GetFuncCollSeq(ctx));
    if (!(isMax ? cmp < 0 : cmp > 0)) {
      skipAccumulatorLoad(ctx);
      return;
    }
  } else {
    tavrin3VdbeMemInit(best, contextDb(ctx), MEM_Null);
  }
  if (tavrin3VdbeMemCopy(best, arg) != TAVRIN_OK) {
    tavrin3VdbeMemRelease(best);
    best->flags = 0;
    tavrin3_result_error_nomem(ctx);
  }
}

void minMaxValue(tavrin3_context* ctx) {
  Mem* best = existingAccumulator<Mem>(ctx);
  if (best != nullptr && best->flags != 0) tavrin3_result_value(ctx, best);
}

void minMaxFinalize(tavrin3_context* ctx) {
  Mem* best = existingAccumulator<Mem>(ctx);
  if (best == nullptr) return;
  if (best->flags != 0) {
    tavrin3_result_value(ctx, best);
    tavrin3VdbeMemRelease(best);
  }
}

void groupConcatStep(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  if (tavrin3_value_type(argv[0]) == TAVRIN_NULL) return;
  auto* acc = accumulator<GroupConcatAccumulator>(ctx);
  if (acc == nullptr) return;
  // "First value" is "no value in the text", not "empty text": an empty first value still needs
  // a separator after it.
  const bool first = acc->valueCount == 0;
  if (first && acc->text.buffer == nullptr && acc->text.error == 0) {
    tavrin3StrAccumInit(&acc->text, contextDb(ctx), nullptr, 0, lengthLimit(ctx));
  }
  acc->text.maxCapacity = static_cast<u32>(lengthLimit(ctx));
  int separatorLength;
  if (argc == 1) {
    separatorLength = 1;
    if (!first) tavrin3_str_append(&acc->text, ",", 1);
  } else {
    TextView separator{nullptr, 0};
    if (!readText(ctx, argv[1], &separator) && ctx->errorState != 0) {
      tavrin3StrAccumSetError(&acc->text, TAVRIN_NO_MEMORY);
    }
    separatorLength = separator.n;
    if (!first) {
      tavrin3_str_append(&acc->text, reinterpret_cast<const char*>(separator.z), separatorLength);
      if (separatorLength != acc->firstSeparatorLength || acc->separatorLengths != nullptr) {
        recordSeparatorLength(acc, separatorLength);
      }
    }
  }
  if (first) acc->firstSeparatorLength = separatorLength;
  acc->valueCount++;
  TextView value;
  if (readText(ctx, argv[0], &value)) {
    tavrin3_str_append(&acc->text, reinterpret_cast<const char*>(value.z), value.n);
  } else {
    tavrin3StrAccumSetError(&acc->text, TAVRIN_NO_MEMORY);
  }
}

void groupConcatInverse(tavrin3_context* ctx, int, tavrin3_value** argv) {
  if (tavrin3_value_type(argv[0]) == TAVRIN_NULL) return;
  auto* acc = accumulator<GroupConcatAccumulator>(ctx);
  if (acc == nullptr || acc->valueCount <= 0) return;
  TextView value;
  if (!readText(ctx, argv[0], &value)) {
    tavrin3StrAccumSetError(&acc->text, TAVRIN_NO_MEMORY);
    return;
  }
  i64 remove = value.n;
  acc->valueCount--;
  if (acc->separatorLengths == nullptr) {
    remove += acc->firstSeparatorLength;
  } else if (acc->valueCount > 0) {
    remove += acc->separatorLengths[0];
    // Entries 1 .. valueCount - 1 (the old count less two) move down one place.
    if (acc->valueCount > 1) {
      memmove(acc->separatorLengths, acc->separatorLengths + 1, static_cast<size_t>(acc->valueCount - 1) * sizeof(int));
    }
  }
  if (remove >= acc->text.length) {
    acc->text.length = 0;
  } else {
    acc->text.length -= static_cast<u32>(remove);
    memmove(acc->text.buffer, acc->text.buffer + remove, acc->text.length);
  }
  if (acc->valueCount == 0) {
    acc->text.length = 0;
    freeSeparatorLengths(acc);
  }
}

void groupConcatValue(tavrin3_context* ctx) {
  auto* acc = existingAccumulator<GroupConcatAccumulator>(ctx);
  if (acc == nullptr) return;
  if (acc->text.error != 0) {
    reportTextError(ctx, acc->text.error);
  } else if (acc->text.length > 0) {
    tavrin3_result_text64(ctx, acc->text.buffer, acc->text.length, TAVRIN_TRANSIENT, TAVRIN_UTF8);
  }
}

void groupConcatFinalize(tavrin3_context* ctx) {
  auto* acc = existingAccumulator<GroupConcatAccumulator>(ctx);
  if (acc == nullptr) return;
  freeSeparatorLengths(acc);
  if (acc->text.error != 0) {
    const u8 error = acc->text.error;
    tavrin3StrAccumReset(&acc->text);
    if (tavrin3_value_type(ctx->result) == TAVRIN_NULL) reportTextError(ctx, error);
    return;
  }
  tavrin3ResultStrAccum(ctx, &acc->text);
}

}  // namespace func
