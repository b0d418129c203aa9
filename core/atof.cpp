// Text to numbers: the lenient real conversion (rounded in quadruple precision), the strict i64
// conversion and its hexadecimal and 32-bit variants.
#include <cstring>

#include "core/quad.h"
#include "core/util.h"

namespace {

// Once the mantissa reaches this, further digits only move the decimal exponent, so the mantissa
// always stays within an i64. Up to 18 significant digits are always kept (19 when the leading
// ones are small enough), which is more than a double's 17: a double's decimal text reads back
// to the same double.
constexpr u64 kMantissaLimit = 922337203685477579;
// Powers of ten move into the mantissa only while it stays below this (times 10 fits an i64).
constexpr u64 kMantissaScaleLimit = 922337203685477580;

// The characters of a text in one of the three encodings, stepping over the high bytes of UTF-16.
// A UTF-16 text is cut at its first character with a non-zero high byte, and `nonAscii` says so.
struct CharScan {
  const char* z;
  const char* end;
  int incr;
  bool nonAscii;

  CharScan(const char* text, int length, u8 encoding) : z(text), end(nullptr), incr(1), nonAscii(false) {
    if (length < 0) length = 0;
    if (encoding == kEncUtf8) {
      end = text + length;
      return;
    }
    incr = 2;
    length &= ~1;
    int i = 3 - encoding;  // offset of the first high byte: 1 little-endian, 0 big-endian
    while (i < length && text[i] == 0) i += 2;
    if (i < length) nonAscii = true;
    int chars = (i - (3 - encoding)) / 2;
    z = text + (encoding == kEncUtf16be ? 1 : 0);
    end = z + 2 * chars;
  }
  bool more() const { return z < end; }
  char peek() const { return *z; }
  void step() { z += incr; }
  void skipSpaces() {
    while (more() && tavrin3Isspace(*z)) step();
  }
};

// 10^n in quadruple precision by repeated squaring.
Quad quadPow10(int n) {
  Quad result = 1;
  Quad base = 10;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

}  // namespace

int tavrin3AtoF(const char* text, double* out, int length, u8 encoding) {
  *out = 0.0;
  CharScan in(text, length, encoding);
  int eType = in.nonAscii ? -100 : 1;  // 1 integer syntax, +1 with ".", +1 with an exponent
  bool eValid = true;                  // false after an "e" without digits
  bool negative = false;
  u64 s = 0;  // significant digits
  int nDigit = 0;
  int d = 0;  // decimal adjustment from ignored or fractional digits
  int e = 0;  // explicit exponent
  int esign = 1;

  in.skipSpaces();
  if (!in.more()) return 0;
  if (in.peek() == '-') {
    negative = true;
    in.step();
  } else if (in.peek() == '+') {
    in.step();
  }
  while (in.more() && tavrin3Isdigit(in.peek())) {
    s = s * 10 + (u64)(in.peek() - '0');
    in.step();
    nDigit++;
    if (s >= kMantissaLimit) {
      while (in.more() && tavrin3Isdigit(in.peek())) {
        in.step();
        d++;
      }
    }
  }
  if (in.more() && in.peek() == '.') {
    in.step();
    eType++;
    while (in.more() && tavrin3Isdigit(in.peek())) {
      if (s < kMantissaLimit) {
        s = s * 10 + (u64)(in.peek() - '0');
        d--;
      }
      nDigit++;
      in.step();
    }
  }
  if (in.more() && (in.peek() == 'e' || in.peek() == 'E')) {
    in.step();
    eValid = false;
    eType++;
    if (in.more()) {
      if (in.peek() == '-') {
        esign = -1;
        in.step();
      } else if (in.peek() == '+') {
        in.step();
      }
      while (in.more() && tavrin3Isdigit(in.peek())) {
        e = e < 10000 ? e * 10 + (in.peek() - '0') : 10000;
        in.step();
        eValid = true;
      }
    }
  }
  in.skipSpaces();

  // d counts ignored digits and can approach the text length: combine in 64 bits.
  i64 exp10 = (i64)e * esign + d;
  if (s == 0) {
    *out = negative ? -0.0 : 0.0;
  } else {
    while (exp10 > 0 && s < kMantissaScaleLimit) {
      s *= 10;
      exp10--;
    }
    while (exp10 < 0 && s % 10 == 0) {
      s /= 10;
      exp10++;
    }
    Quad q = (Quad)s;  // exact: a quad holds 113 bits
    if (negative) q = -q;
    // The whole scaling is done in quadruple precision, whose range (about 1e+-4932) covers
    // every exponent that can still give a finite non-zero double; the single rounding to double
    // at the end is what makes printed reals read back to the same value.
    i64 ae = exp10 < 0 ? -exp10 : exp10;
    if (exp10 == 0) {
      *out = (double)q;
    } else if (ae <= 4000) {
      Quad p = quadPow10((int)ae);
      *out = (double)(exp10 < 0 ? q / p : q * p);
    } else {
      double r = (double)q;
      *out = exp10 < 0 ? r * 0.0 : r * __builtin_inf();
    }
  }

  if (!in.more() && nDigit > 0 && eValid && eType > 0) return eType;
  if (eType >= 2 && (eType == 3 || eValid) && nDigit > 0) return -1;
  return 0;
}

namespace {

// Compares the 19 decimal digits at z (step incr) with 9223372036854775808 (2^63): <0, 0, >0.
int compare2pow63(const char* z, int incr) {
  static const char kPow63[] = "922337203685477580";
  int c = 0;
  for (int i = 0; c == 0 && i < 18; i++) c = (z[i * incr] - kPow63[i]) * 10;
  if (c == 0) c = z[18 * incr] - '8';
  return c;
}

}  // namespace

int tavrin3Atoi64(const char* text, i64* out, int length, u8 encoding) {
  CharScan in(text, length, encoding);
  bool negative = false;
  u64 u = 0;
  in.skipSpaces();
  if (in.more()) {
    if (in.peek() == '-') {
      negative = true;
      in.step();
    } else if (in.peek() == '+') {
      in.step();
    }
  }
  const char* afterSign = in.z;
  while (in.more() && in.peek() == '0') in.step();
  const char* digits = in.z;
  int nDigit = 0;
  while (in.more() && tavrin3Isdigit(in.peek())) {
    u = u * 10 + (u64)(in.peek() - '0');  // unsigned: wraps harmlessly, range is checked below
    in.step();
    nDigit++;
  }
  if (u > (u64)TAVRIN_LARGEST_INT64) {
    *out = negative ? TAVRIN_SMALLEST_INT64 : TAVRIN_LARGEST_INT64;
  } else {
    *out = negative ? -(i64)u : (i64)u;
  }

  int rc = 0;
  if (nDigit == 0 && digits == afterSign) {
    rc = -1;
  } else if (in.nonAscii) {
    rc = 1;
  } else {
    in.skipSpaces();
    if (in.more()) rc = 1;
  }
  if (nDigit < 19) return rc;
  if (nDigit > 19) {
    *out = negative ? TAVRIN_SMALLEST_INT64 : TAVRIN_LARGEST_INT64;
    return 2;
  }
  int c = compare2pow63(digits, in.incr);
  if (c < 0) return rc;
  if (c > 0) {
    *out = negative ? TAVRIN_SMALLEST_INT64 : TAVRIN_LARGEST_INT64;
    return 2;
  }
  if (negative) return rc;
  *out = TAVRIN_LARGEST_INT64;
  return 3;
}

int tavrin3DecOrHexToI64(const char* z, i64* out) {
  if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X')) {
    u64 u = 0;
    int i = 2;
    while (z[i] == '0') i++;
    int k = i;
    for (; tavrin3Isxdigit(z[k]); k++) u = u * 16 + tavrin3HexToInt(z[k]);
    memcpy(out, &u, sizeof(u));
    return (z[k] == 0 && k - i <= 16) ? 0 : 2;
  }
  int n = (int)(0x3fffffff & strlen(z));
  return tavrin3Atoi64(z, out, n, kEncUtf8);
}

int tavrin3GetInt32(const char* z, int* out) {
  bool negative = false;
  if (z[0] == '-') {
    negative = true;
    z++;
  } else if (z[0] == '+') {
    z++;
  } else if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && tavrin3Isxdigit(z[2])) {
    z += 2;
    while (*z == '0') z++;
    u32 u = 0;
    int i = 0;
    for (; i < 8 && tavrin3Isxdigit(z[i]); i++) u = u * 16 + tavrin3HexToInt(z[i]);
    if ((u & 0x80000000) != 0 || tavrin3Isxdigit(z[i])) return 0;
    *out = (int)u;
    return 1;
  }
  if (!tavrin3Isdigit(z[0])) return 0;
  while (*z == '0') z++;
  i64 v = 0;
  int i = 0;
  for (; i < 11 && tavrin3Isdigit(z[i]); i++) v = v * 10 + (z[i] - '0');
  if (i > 10) return 0;
  if (v - (negative ? 1 : 0) > 2147483647) return 0;
  *out = (int)(negative ? -v : v);
  return 1;
}
