/*
 * Checks the text-to-number conversions and the overflow-checked 64-bit arithmetic against tables
 * of inputs, expected result codes and expected values. Each table test runs its rows through one
 * loop that compares both the code and the stored output, because a call may report a failure and
 * still store a defined value. Reals are compared through one bitwise helper. A further test feeds
 * generated doubles through text and back, to reach exponents that the table does not list.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "core/util.h"

namespace {

// Compares bits because == calls 0.0 and -0.0 equal, which would hide a lost sign in the "-0" row.
// Two NaNs count as the same whatever their payload bits.
bool sameDouble(double a, double b) {
  return memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

// The code is 1 for integer syntax, plus 1 for a point and plus 1 for an exponent, so "1.5e5"
// gives 3. When the text is not wholly a number, the result is -1 if a usable real with a point
// precedes the rest, and otherwise 0.
TEST(TextToReal, ClassifiesAndConverts) {
  struct Case {
    const char* text;
    int rc;
    double want;
  };
  // In "9223372036854775807e-342" the first 18 digits already reach the mantissa limit, so the
  // last 7 is dropped and the exponent becomes -341. Removing the trailing zero leaves
  // 92233720368547758 with -340. The divisor 10^340 is beyond a double's range, so only the
  // quadruple scaling reaches the subnormal 1e-323.
  const Case cases[] = {
      {"1e5", 2, 100000.0},
      {"1.5e5", 3, 150000.0},
      {"12abc", 0, 12.0},
      {"1.5abc", -1, 1.5},
      {" 7 ", 1, 7.0},
      {"-0", 1, -0.0},
      {"1e400", 2, HUGE_VAL},
      {"-1e400", 2, -HUGE_VAL},
      {"1e-400", 2, 0.0},
      {"1e10000000000", 2, HUGE_VAL},  // the exponent saturates instead of overflowing
      {"", 0, 0.0},
      {"   ", 0, 0.0},
      {".", 0, 0.0},
      {"-", 0, -0.0},
      {"1e", 0, 1.0},  // an exponent letter without digits spoils the text
      {"1e+", 0, 1.0},
      {"1e 5", 0, 1.0},
      {"1.5e", -1, 1.5},  // ... unless it has a point too
      {".5", 2, 0.5},
      {"5.", 2, 5.0},
      {"+3.25", 2, 3.25},
      {"0x10", 0, 0.0},
      {"inf", 0, 0.0},
      {"0.1", 2, 0.1},
      {"0.30000000000000004", 2, 0.30000000000000004},
      {"123456789012345678901234567890", 1, 123456789012345678901234567890.0},
      {"1.7976931348623157e308", 3, DBL_MAX},
      {"1.7976931348623159e308", 3, HUGE_VAL},
      {"2.2250738585072014e-308", 3, DBL_MIN},
      {"4.9406564584124654e-324", 3, 4.9406564584124654e-324},
      {"1e-320", 2, 1e-320},
      {"9007199254740993", 1, 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"  -12.5E-1  ", 3, -1.25},
      // Once the leading 18 digits reach 922337203685477579 a 19th digit is dropped ...
      {"9.525306776007838066e175", 3, 9.52530677600783806e175},
      // ... while smaller 19-digit mantissas are kept whole; exponents past 307 still round once.
      {"5.859347106127747645e-300", 3, 5.859347106127747645e-300},
      {"9223372036854775807e-342", 2, 1e-323},
  };
  for (const Case& c : cases) {
    // The function stores 0.0 before it reads the text, so even the empty row must replace this
    // 42.
    double got = 42.0;
    EXPECT_EQ(tavrin3AtoF(c.text, &got, (int)strlen(c.text), kEncUtf8), c.rc) << c.text;
    EXPECT_TRUE(sameDouble(got, c.want)) << c.text << ": got " << got << " want " << c.want;
  }
}

TEST(TextToReal, Utf16Input) {
  struct Case {
    std::string bytes;
    u8 enc;
    int rc;
    double want;
  };
  // The byte counts are explicit because the texts contain zero bytes, which would end a C string.
  // The literals are split so that a digit after \0 or \x01 is not read as part of the escape.
  const Case cases[] = {
      {std::string("1\0.\0"
                   "5\0",
                   6),
       kEncUtf16le, 2, 1.5},
      {std::string("\0"
                   "1\0"
                   "2",
                   4),
       kEncUtf16be, 1, 12.0},
      {std::string("1\0"
                   "2\0"
                   "3",
                   5),
       kEncUtf16le, 1, 12.0},  // odd length drops the last byte
      {std::string("1\0"
                   "2\x01"
                   "3\0",
                   6),
       kEncUtf16le, 0, 1.0},  // a non-ASCII character ends the number
  };
  for (const Case& c : cases) {
    double got = 42.0;
    // The length is in bytes, not characters: "1.5" in UTF-16 is passed as 6.
    EXPECT_EQ(tavrin3AtoF(c.bytes.data(), &got, (int)c.bytes.size(), c.enc), c.rc);
    EXPECT_TRUE(sameDouble(got, c.want)) << got;
  }
}

// A double written with 19 significant digits reads back as the same double, over the whole range
// from subnormals to the largest: far exponents must be scaled with a single rounding.
TEST(TextToReal, NineteenDigitTextOfADoubleReadsBack) {
  // A fixed seed repeats the same sequence on each run, so a failing value can be reproduced.
  std::mt19937_64 rng(20261222);
  for (int i = 0; i < 20000; i++) {
    // Random bits cover both signs and the whole exponent field. The mask below keeps sign and
    // fraction and puts 0 to 63 in the exponent field, where 0 yields subnormals.
    u64 bits = rng();
    // Every fourth value near the bottom of the range, where the scaling exponents pass 307.
    if (i % 4 == 0) bits = (bits & 0x800fffffffffffffull) | ((rng() % 64) << 52);
    double d;
    memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs print as words, which the conversion does not accept.
    if (!std::isfinite(d)) continue;
    char text[64];
    // One digit before the point and 18 after it make 19. The format writes both a point and an
    // exponent, hence the expected code 3 below.
    snprintf(text, sizeof text, "%.18e", d);
    double got;
    ASSERT_EQ(tavrin3AtoF(text, &got, (int)strlen(text), kEncUtf8), 3) << text;
    ASSERT_TRUE(sameDouble(got, d)) << text;
  }
}

// Code 0 means the whole text fits, 1 that other text follows, -1 that there is no digit, 2 that
// the value is out of range, and 3 that it is exactly +2^63. "0" has no digits left once leading
// zeros are skipped, yet gives 0 because the skipped zero counts as a number.
TEST(TextToInteger, ClassifiesAndClamps) {
  struct Case {
    const char* text;
    int rc;
    i64 want;
  };
  const Case cases[] = {
      {"9223372036854775807", 0, TAVRIN_LARGEST_INT64},
      {"9223372036854775808", 3, TAVRIN_LARGEST_INT64},
      {"-9223372036854775808", 0, TAVRIN_SMALLEST_INT64},
      {"-9223372036854775809", 2, TAVRIN_SMALLEST_INT64},
      {"9999999999999999999", 2, TAVRIN_LARGEST_INT64},
      {"18446744073709551617", 2, TAVRIN_LARGEST_INT64},  // wraps a u64: must still clamp
      {"-99999999999999999999", 2, TAVRIN_SMALLEST_INT64},
      {"0000000000000000000000009223372036854775807", 0, TAVRIN_LARGEST_INT64},
      {"12 ", 0, 12},
      {"  -0012", 0, -12},
      {"+5", 0, 5},
      {"0", 0, 0},
      {"12x", 1, 12},
      {"12 x", 1, 12},
      {"1.5", 1, 1},
      {"", -1, 0},
      {"-", -1, 0},
      {" x", -1, 0},
  };
  for (const Case& c : cases) {
    i64 got = 42;
    EXPECT_EQ(tavrin3Atoi64(c.text, &got, (int)strlen(c.text), kEncUtf8), c.rc) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  i64 got = 0;
  EXPECT_EQ(tavrin3Atoi64("4\0"
                          "2\0",
                          &got, 4, kEncUtf16le),
            0);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(tavrin3Atoi64("\0"
                          "4\0"
                          "2",
                          &got, 4, kEncUtf16be),
            0);
  EXPECT_EQ(got, 42);
  // The second character has the high byte 0x30, so the scan stops after "4" and reports following
  // text, although its low byte is the digit 2.
  EXPECT_EQ(tavrin3Atoi64("4\0"
                          "2\x30",
                          &got, 4, kEncUtf16le),
            1);
  EXPECT_EQ(got, 4);
}

// Hex digits are stored as a bit pattern, so sixteen Fs read as -1. Leading zeros do not count
// towards the limit of 16 digits. Text without the 0x prefix goes to the decimal conversion, which
// is where code 3 comes from.
TEST(TextToInteger, DecimalOrHex) {
  struct Case {
    const char* text;
    int rc;
    i64 want;
  };
  const Case cases[] = {
      {"0xFFFFFFFFFFFFFFFF", 0, -1},
      {"0X7fffffffffffffff", 0, TAVRIN_LARGEST_INT64},
      {"0x00000000000000000000ff", 0, 255},
      {"0x", 0, 0},
      {"0x1FFFFFFFFFFFFFFFF", 2, -1},  // bits beyond 64 are lost
      {"0x12g", 2, 0x12},
      {"-123", 0, -123},
      {"9223372036854775808", 3, TAVRIN_LARGEST_INT64},
  };
  for (const Case& c : cases) {
    i64 got = 42;
    EXPECT_EQ(tavrin3DecOrHexToI64(c.text, &got), c.rc) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Here 1 means success and trailing text is accepted. The negative limit is one larger: for
// "-2147483648" the check subtracts 1 from 2147483648 and gets 2147483647, which passes.
TEST(TextToInteger, Int32Prefix) {
  struct Case {
    const char* text;
    int rc;
    int want;
  };
  const Case cases[] = {
      {"2147483647", 1, 2147483647},
      {"2147483648", 0, -7},
      {"-2147483648", 1, INT32_MIN},
      {"-2147483649", 0, -7},
      {"0x7fffffff", 1, 0x7fffffff},
      {"0x80000000", 0, -7},
      {"0x000000001", 1, 1},
      {"0x123456789", 0, -7},
      {"12abc", 1, 12},
      {"000000000000012", 1, 12},
      {"12345678901", 0, -7},
      {"+7", 1, 7},
      {"-", 0, -7},
      {"abc", 0, -7},
      {"0x", 1, 0},  // no hex digit: the decimal 0 followed by other text
  };
  for (const Case& c : cases) {
    // A failed conversion must leave the output alone, so the rows with code 0 expect this -7
    // back.
    int got = -7;
    EXPECT_EQ(tavrin3GetInt32(c.text, &got), c.rc) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(CheckedArithmetic, ReportsOverflowAndLeavesOperand) {
  constexpr i64 kMax = TAVRIN_LARGEST_INT64, kMin = TAVRIN_SMALLEST_INT64;
  struct Case {
    char op;
    i64 a, b;
    int overflow;
    i64 want;
  };
  // The 3037000500 rows sit on either side of the limit: its square, 9223372037000250000, exceeds
  // 2^63 - 1, while 3037000499 squared still fits.
  const Case cases[] = {
      {'+', kMax, 1, 1, kMax},
      {'+', kMax, -1, 0, kMax - 1},
      {'+', kMin, -1, 1, kMin},
      {'+', kMin, kMax, 0, -1},
      {'-', kMin, 1, 1, kMin},
      {'-', 0, kMin, 1, 0},
      {'-', -1, kMin, 0, kMax},
      {'-', kMax, -1, 1, kMax},
      {'*', kMin, -1, 1, kMin},
      {'*', -1, kMin, 1, -1},
      {'*', 1ll << 32, 1ll << 31, 1, 1ll << 32},
      {'*', 1ll << 31, 1ll << 31, 0, 1ll << 62},
      {'*', kMin, 1, 0, kMin},
      {'*', 3037000500, 3037000500, 1, 3037000500},
      {'*', -3037000499, 3037000499, 0, -9223372030926249001},
  };
  for (const Case& c : cases) {
    // The helpers write the result into their first operand, so each row works on a copy.
    i64 a = c.a;
    int r = c.op == '+'   ? tavrin3AddInt64(&a, c.b)
            : c.op == '-' ? tavrin3SubInt64(&a, c.b)
                          : tavrin3MulInt64(&a, c.b);
    EXPECT_EQ(r, c.overflow) << c.a << c.op << c.b;
    EXPECT_EQ(a, c.want) << c.a << c.op << c.b;
  }
}
