// LogScale arithmetic: estimates as 10 * log2(x) so that products of row counts are sums.
#include <cstring>

#include "sql/where.h"

LogScale tavrin3LogScale(u64 x) {
  static constexpr LogScale kFraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  LogScale y = 40;
  if (x < 8) {
    if (x < 2) return 0;
    while (x < 8) {
      y -= 10;
      x <<= 1;
    }
  } else {
    while (x > 255) {
      y += 40;
      x >>= 4;
    }
    while (x > 15) {
      y += 10;
      x >>= 1;
    }
  }
  return static_cast<LogScale>(kFraction[x & 7] + y - 10);
}

LogScale tavrin3LogScaleFromDouble(double x) {
  if (!(x > 1)) return 0;  // also NaN
  if (x <= 2000000000) return tavrin3LogScale(static_cast<u64>(x));
  u64 bits;
  std::memcpy(&bits, &x, sizeof bits);
  int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  return static_cast<LogScale>((exponent - 1022) * 10);
}

LogScale tavrin3LogScaleAdd(LogScale a, LogScale b) {
  static constexpr u8 kStep[32] = {10, 10, 9, 9, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4,
                                   4,  4,  4, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  if (a < b) {
    LogScale t = a;
    a = b;
    b = t;
  }
  if (a > b + 49) return a;
  if (a > b + 31) return static_cast<LogScale>(a + 1);
  return static_cast<LogScale>(a + kStep[a - b]);
}

u64 tavrin3LogScaleToInt(LogScale x) {
  if (x < 0) return 0;
  int n = x % 10;
  int q = x / 10;
  if (n >= 5) {
    n -= 2;
  } else if (n >= 1) {
    n -= 1;
  }
  if (q >= 3) {
    if (q - 3 >= 60) return ~static_cast<u64>(0) >> 1;  // beyond 2^63: saturate
    return static_cast<u64>(n + 8) << (q - 3);
  }
  return static_cast<u64>(n + 8) >> (3 - q);
}
