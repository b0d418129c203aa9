// 64-bit signed arithmetic that reports overflow instead of wrapping (signed overflow is never
// performed).
#include "core/util.h"

int tavrin3AddInt64(i64* a, i64 b) {
  i64 r;
  if (__builtin_add_overflow(*a, b, &r)) return 1;
  *a = r;
  return 0;
}

int tavrin3SubInt64(i64* a, i64 b) {
  i64 r;
  if (__builtin_sub_overflow(*a, b, &r)) return 1;
  *a = r;
  return 0;
}

int tavrin3MulInt64(i64* a, i64 b) {
  i64 r;
  if (__builtin_mul_overflow(*a, b, &r)) return 1;
  *a = r;
  return 0;
}
