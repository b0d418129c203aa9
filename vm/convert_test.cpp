/*
 * Checks conversions mainly through tables: a row gives an input, the conversion to apply and the
 * expected outcome, and a loop builds a fresh cell, converts it and compares. Inputs of mixed
 * kinds are described by Value and built by make, and the outcome is described by Want and judged
 * by holds, which looks at the public type before the value. The tables for text, CAST and
 * affinity share some inputs on purpose, because the same text can end differently under each.
 * Rendering of numbers and clamping of doubles are tested at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/mem_testing.h"

namespace {

constexpr i64 kMax = TAVRIN_LARGEST_INT64;
constexpr i64 kMin = TAVRIN_SMALLEST_INT64;

// Result of a conversion: the public type and, for numbers, the value.
struct Want {
  // This is the public type code and selects which of the other fields is compared, so a row fills
  // in only what its type needs.
  int type;
  i64 i = 0;
  double r = 0.0;
  // Null means that only the type is checked, which suits results whose bytes contain zeros and
  // cannot be written as a C string.
  const char* text = nullptr;
};

::testing::AssertionResult holds(Mem* m, const Want& w) {
  const int type = tavrin3MemTypeOfFlags(m->flags);
  // A wrong type ends the check at once, so the numeric members are read only when the type says
  // which one is valid.
  if (type != w.type) return ::testing::AssertionFailure() << "type " << type << ", want " << w.type;
  if (type == TAVRIN_INTEGER && m->numeric.i != w.i) {
    return ::testing::AssertionFailure() << "integer " << m->numeric.i << ", want " << w.i;
  }
  // Reals are compared exactly, with no tolerance. Infinity equals itself, but a NaN could never
  // match a row.
  if (type == TAVRIN_FLOAT && m->numeric.r != w.r) {
    return ::testing::AssertionFailure() << "real " << m->numeric.r << ", want " << w.r;
  }
  if ((type == TAVRIN_TEXT || type == TAVRIN_BLOB) && w.text && bytesOf(m) != w.text) {
    return ::testing::AssertionFailure() << "bytes '" << bytesOf(m) << "', want '" << w.text << "'";
  }
  return ::testing::AssertionSuccess();
}

// Text input read four ways: as an integer, as a real, with numeric affinity, and numerified.
struct TextCase {
  const char* text;
  // The direct integer reader stops at the first character that is not part of an integer, so
  // "1e5" is 1 here although asReal is 100000.0.
  i64 asInt;
  double asReal;
  // Affinity converts only when the whole text is a number, while numerify accepts a leading one:
  // "12abc" stays text in the first and becomes 12 in the second.
  Want affinity;
  Want numerified;
};

// The long rows sit at the edges of the integer range. One past the largest integer clamps when
// read as an integer, but becomes a real under affinity and numerify. 9007199254740993 shows that
// digits survive which a double would round away.
const TextCase kTextCases[] = {
    {"12abc", 12, 12.0, {TAVRIN_TEXT, 0, 0, "12abc"}, {TAVRIN_INTEGER, 12}},
    {" 12 ", 12, 12.0, {TAVRIN_INTEGER, 12}, {TAVRIN_INTEGER, 12}},
    {"1e5", 1, 100000.0, {TAVRIN_INTEGER, 100000}, {TAVRIN_INTEGER, 100000}},
    {"0x10", 0, 0.0, {TAVRIN_TEXT, 0, 0, "0x10"}, {TAVRIN_INTEGER, 0}},
    {"1.0", 1, 1.0, {TAVRIN_INTEGER, 1}, {TAVRIN_INTEGER, 1}},
    {"2.5", 2, 2.5, {TAVRIN_FLOAT, 0, 2.5}, {TAVRIN_FLOAT, 0, 2.5}},
    {"1.5abc", 1, 1.5, {TAVRIN_TEXT, 0, 0, "1.5abc"}, {TAVRIN_FLOAT, 0, 1.5}},
    {"abc", 0, 0.0, {TAVRIN_TEXT, 0, 0, "abc"}, {TAVRIN_INTEGER, 0}},
    {"", 0, 0.0, {TAVRIN_TEXT, 0, 0, ""}, {TAVRIN_INTEGER, 0}},
    {"9223372036854775807", kMax, 9223372036854775807.0, {TAVRIN_INTEGER, kMax}, {TAVRIN_INTEGER, kMax}},
    {"9223372036854775808", kMax, 9223372036854775808.0, {TAVRIN_FLOAT, 0, 9223372036854775808.0},
     {TAVRIN_FLOAT, 0, 9223372036854775808.0}},
    {"-9223372036854775808", kMin, -9223372036854775808.0, {TAVRIN_INTEGER, kMin}, {TAVRIN_INTEGER, kMin}},
    {"-9223372036854775809", kMin, -9223372036854775808.0, {TAVRIN_FLOAT, 0, -9223372036854775808.0},
     {TAVRIN_FLOAT, 0, -9223372036854775808.0}},
    {"9007199254740993", 9007199254740993LL, 9007199254740992.0, {TAVRIN_INTEGER, 9007199254740993LL},
     {TAVRIN_INTEGER, 9007199254740993LL}},
};

TEST(TextToNumber, ReadersAffinityAndNumerify) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.text);
    // Three cells are needed because the conversions modify their operand. Reading a as an integer
    // leaves it unchanged, so it can go on to the affinity check.
    Cell a, b, n;
    setText(a.get(), c.text);
    setText(b.get(), c.text);
    setText(n.get(), c.text);
    EXPECT_EQ(tavrin3VdbeIntValue(a.get()), c.asInt);
    EXPECT_EQ(tavrin3VdbeRealValue(b.get()), c.asReal);
    ASSERT_EQ(tavrin3VdbeApplyAffinity(a.get(), TAVRIN_AFF_NUMERIC, TAVRIN_UTF8), TAVRIN_OK);
    EXPECT_TRUE(holds(a.get(), c.affinity));
    ASSERT_EQ(tavrin3VdbeMemNumerify(n.get()), TAVRIN_OK);
    EXPECT_TRUE(holds(n.get(), c.numerified));
  }
}

TEST(TextToNumber, UtfSixteenTextParsesLikeUtfEight) {
  // Three little-endian units spell "42 ", six bytes with no terminator, so the parser has to
  // respect the length and accept the trailing space.
  const char le[] = {'4', 0, '2', 0, ' ', 0};
  Cell m;
  ASSERT_EQ(tavrin3VdbeMemSetStr(m.get(), le, sizeof(le), TAVRIN_UTF16LE, TAVRIN_STATIC), TAVRIN_OK);
  EXPECT_EQ(tavrin3VdbeIntValue(m.get()), 42);
  ASSERT_EQ(tavrin3VdbeApplyAffinity(m.get(), TAVRIN_AFF_NUMERIC, TAVRIN_UTF16LE), TAVRIN_OK);
  EXPECT_TRUE(holds(m.get(), {TAVRIN_INTEGER, 42}));
}

// Operand types for arithmetic: text that starts like an integer is an integer.
TEST(TextToNumber, NumericTypeOfOperands) {
  struct Case {
    const char* text;
    // Holds a cell flag such as MEM_Int and not a public type code, to match what
    // tavrin3VdbeMemNumericType returns.
    u16 type;
    i64 i;
    double r;
  };
  // "1e2" is expected as a real here, although numerify turns the similar "1e5" into an integer:
  // this function does not fold whole reals back.
  const Case cases[] = {
      {"12", MEM_Int, 12, 0},       {"12abc", MEM_Int, 12, 0},       {"abc", MEM_Int, 0, 0},
      {"1e2", MEM_Real, 0, 100.0},  {"1.5x", MEM_Real, 0, 1.5},      {"9223372036854775808", MEM_Real, 0, 9223372036854775808.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cell m;
    setText(m.get(), c.text);
    ASSERT_EQ(tavrin3VdbeMemNumericType(m.get()), c.type);
    // Only the member named by the returned type has a defined meaning, so the other one is not
    // examined.
    if (c.type == MEM_Int) {
      EXPECT_EQ(m->numeric.i, c.i);
    }
    if (c.type == MEM_Real) {
      EXPECT_EQ(m->numeric.r, c.r);
    }
    EXPECT_EQ(m->flags & MEM_TypeMask, MEM_Text);  // the cell itself is unchanged
  }
}

// IntReal and ZeroBlob are kinds of their own because they are stored differently from Real and
// Blob, even where the public type is the same.
enum Kind { Null, Int, Real, IntReal, Text, Blob, ZeroBlob };
struct Value {
  Kind kind;
  // Int and IntReal read i, Real reads r, Text and Blob read bytes, and ZeroBlob reads zeros.
  // Fields a kind does not use are ignored by make, and the defaults let rows leave them out.
  i64 i = 0;
  double r = 0.0;
  const char* bytes = "";
  int zeros = 0;
};

void make(Mem* m, const Value& v) {
  switch (v.kind) {
    case Null: tavrin3VdbeMemSetNull(m); break;
    case Int: setInt(m, v.i); break;
    case Real: setReal(m, v.r); break;
    case IntReal: setIntReal(m, v.i); break;
    case Text: setText(m, v.bytes); break;
    case Blob: setBlob(m, v.bytes); break;
    case ZeroBlob: tavrin3VdbeMemSetZeroBlob(m, v.zeros); break;
  }
}

struct CastCase {
  Value in;
  // The target type is given as an affinity code, the form in which tavrin3VdbeMemCast takes it.
  char to;
  Want want;
};

// Some neighbouring rows differ for a reason. The text "1e3" cast to integer gives 1, because the
// integer parser stops at the e, but cast to numeric it gives 1000. A real 3.0 cast to numeric
// stays real, since numerify reinterprets only text and blobs. Casting -1.9 to integer truncates
// to -1 and does not round to -2.
const CastCase kCastCases[] = {
    {{Null}, TAVRIN_AFF_INTEGER, {TAVRIN_NULL}},
    {{Null}, TAVRIN_AFF_TEXT, {TAVRIN_NULL}},
    {{Int, 12}, TAVRIN_AFF_BLOB, {TAVRIN_BLOB, 0, 0, "12"}},
    {{Int, 12}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "12"}},
    {{Int, 12}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 12}},
    {{Int, 12}, TAVRIN_AFF_REAL, {TAVRIN_FLOAT, 0, 12.0}},
    {{Int, kMin}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "-9223372036854775808"}},
    {{Real, 0, 1.5}, TAVRIN_AFF_BLOB, {TAVRIN_BLOB, 0, 0, "1.5"}},
    {{Real, 0, 1.5}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "1.5"}},
    {{Real, 0, -1.9}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, -1}},
    {{Real, 0, 3.0}, TAVRIN_AFF_NUMERIC, {TAVRIN_FLOAT, 0, 3.0}},
    {{Real, 0, 1e300}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, kMax}},
    {{Real, 0, -1e300}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, kMin}},
    {{IntReal, 2}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "2.0"}},
    {{Text, 0, 0, "12abc"}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, 12}},
    {{Text, 0, 0, "12abc"}, TAVRIN_AFF_REAL, {TAVRIN_FLOAT, 0, 12.0}},
    {{Text, 0, 0, "12abc"}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 12}},
    {{Text, 0, 0, "12abc"}, TAVRIN_AFF_BLOB, {TAVRIN_BLOB, 0, 0, "12abc"}},
    {{Text, 0, 0, "abc"}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 0}},
    {{Text, 0, 0, "1e3"}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 1000}},
    {{Text, 0, 0, "1e3"}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, 1}},
    {{Text, 0, 0, "1e3"}, TAVRIN_AFF_REAL, {TAVRIN_FLOAT, 0, 1000.0}},
    {{Blob, 0, 0, "12"}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, 12}},
    {{Blob, 0, 0, "12"}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "12"}},
    {{Blob, 0, 0, "3.5"}, TAVRIN_AFF_NUMERIC, {TAVRIN_FLOAT, 0, 3.5}},
    {{ZeroBlob, 0, 0, "", 3}, TAVRIN_AFF_BLOB, {TAVRIN_BLOB, 0, 0, nullptr}},
    {{ZeroBlob, 0, 0, "", 2}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, nullptr}},
};

TEST(Cast, EveryKindToEveryType) {
  for (const CastCase& c : kCastCases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.in.kind << " '" << c.in.bytes << "' " << c.in.i << "/"
                                    << c.in.r << " to " << c.to);
    Cell m;
    make(m.get(), c.in);
    ASSERT_EQ(tavrin3VdbeMemCast(m.get(), c.to, TAVRIN_UTF8), TAVRIN_OK);
    EXPECT_TRUE(holds(m.get(), c.want));
    // These rows leave the expected text null, so holds has checked only the type. The count and
    // content of the zeros are verified here instead.
    if (c.in.kind == ZeroBlob) {  // the zeros became real bytes
      EXPECT_EQ(bytesOf(m.get()), std::string(static_cast<size_t>(c.in.zeros), '\0'));
    }
  }
}

TEST(Cast, TextTargetInUtf16) {
  Cell m;
  setInt(m.get(), -7);
  ASSERT_EQ(tavrin3VdbeMemCast(m.get(), TAVRIN_AFF_TEXT, TAVRIN_UTF16BE), TAVRIN_OK);
  EXPECT_EQ(m->encoding, TAVRIN_UTF16BE);
  // The literal is split because "\07" would be read as one octal escape. The four bytes are 00 2D
  // 00 37, the characters - and 7 in big-endian order.
  EXPECT_EQ(bytesOf(m.get()), std::string("\0-\0" "7", 4));
}

struct AffinityCase {
  Value in;
  char affinity;
  Want want;
};

// Unlike CAST, affinity never fails to fit a value: what does not convert cleanly stays as it was,
// so blobs remain blobs and 2.5 remains real. The real 9.3e18 lies above the integer range, and
// the literal 9223372036854775807.0 rounds to 2^63, so both stay real as well. The text "2" under
// real affinity becomes an integer.
const AffinityCase kAffinityCases[] = {
    {{Real, 0, 1.5}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "1.5"}},
    {{Int, 7}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "7"}},
    {{Text, 0, 0, "12"}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "12"}},
    {{Blob, 0, 0, "12"}, TAVRIN_AFF_TEXT, {TAVRIN_BLOB, 0, 0, "12"}},
    {{Text, 0, 0, " 12 "}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 12}},
    {{Text, 0, 0, "1.0"}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 1}},
    {{Text, 0, 0, "9223372036854775808"}, TAVRIN_AFF_NUMERIC, {TAVRIN_FLOAT, 0, 9223372036854775808.0}},
    {{Blob, 0, 0, "12"}, TAVRIN_AFF_NUMERIC, {TAVRIN_BLOB, 0, 0, "12"}},
    {{Int, 5}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 5}},
    {{Real, 0, 2.0}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, 2}},
    {{Real, 0, 2.5}, TAVRIN_AFF_INTEGER, {TAVRIN_FLOAT, 0, 2.5}},
    {{Real, 0, 9.3e18}, TAVRIN_AFF_INTEGER, {TAVRIN_FLOAT, 0, 9.3e18}},
    {{Real, 0, -9223372036854775808.0}, TAVRIN_AFF_NUMERIC, {TAVRIN_FLOAT, 0, -9223372036854775808.0}},
    {{IntReal, 5}, TAVRIN_AFF_INTEGER, {TAVRIN_INTEGER, 5}},
    {{Text, 0, 0, "2"}, TAVRIN_AFF_REAL, {TAVRIN_INTEGER, 2}},
    {{Text, 0, 0, "2.5"}, TAVRIN_AFF_REAL, {TAVRIN_FLOAT, 0, 2.5}},
    {{Text, 0, 0, "12"}, TAVRIN_AFF_BLOB, {TAVRIN_TEXT, 0, 0, "12"}},
    {{Real, 0, 1.5}, TAVRIN_AFF_BLOB, {TAVRIN_FLOAT, 0, 1.5}},
    {{Text, 0, 0, "7"}, TAVRIN_AFF_NONE, {TAVRIN_TEXT, 0, 0, "7"}},
    {{Null}, TAVRIN_AFF_TEXT, {TAVRIN_NULL}},
    {{Null}, TAVRIN_AFF_NUMERIC, {TAVRIN_NULL}},
    {{Null}, TAVRIN_AFF_REAL, {TAVRIN_NULL}},
    {{IntReal, 2}, TAVRIN_AFF_TEXT, {TAVRIN_TEXT, 0, 0, "2.0"}},
    {{Int, 5}, TAVRIN_AFF_REAL, {TAVRIN_INTEGER, 5}},          // the record builder tags it IntReal
    {{Real, 0, 2.0}, TAVRIN_AFF_REAL, {TAVRIN_INTEGER, 2}},    // likewise
    {{Real, 0, 9223372036854775807.0}, TAVRIN_AFF_REAL, {TAVRIN_FLOAT, 0, 9223372036854775807.0}},
    {{ZeroBlob, 0, 0, "", 2}, TAVRIN_AFF_NUMERIC, {TAVRIN_BLOB}},
    {{ZeroBlob, 0, 0, "", 2}, TAVRIN_AFF_TEXT, {TAVRIN_BLOB}},
    {{Text, 0, 0, "-0"}, TAVRIN_AFF_NUMERIC, {TAVRIN_INTEGER, 0}},
    {{Text, 0, 0, "1e400"}, TAVRIN_AFF_NUMERIC, {TAVRIN_FLOAT, 0, std::numeric_limits<double>::infinity()}},
    {{Text, 0, 0, "0x10"}, TAVRIN_AFF_INTEGER, {TAVRIN_TEXT, 0, 0, "0x10"}},
};

TEST(Affinity, EachAffinityOnEachKind) {
  for (const AffinityCase& c : kAffinityCases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.in.kind << " '" << c.in.bytes << "' " << c.in.i << "/"
                                    << c.in.r << " affinity " << c.affinity);
    Cell m;
    make(m.get(), c.in);
    // The status is asserted before the result is examined, because a cell after a failed
    // conversion says nothing about the affinity rules.
    ASSERT_EQ(tavrin3VdbeApplyAffinity(m.get(), c.affinity, TAVRIN_UTF8), TAVRIN_OK);
    EXPECT_TRUE(holds(m.get(), c.want));
  }
}

struct RenderCase {
  Value in;
  const char* text;
};

// Reals are printed with 15 significant digits, which hides the rounding error of 0.1 + 0.2. It
// also decides when an exponent appears: 1e14 fits in 15 digits and is written out, 1e15 needs 16
// and is not. Whole reals keep a ".0", which tells them apart from integers.
const RenderCase kRenderCases[] = {
    {{Real, 0, 1e15}, "1.0e+15"},
    {{Real, 0, 1e14}, "100000000000000.0"},
    {{Real, 0, 0.1 + 0.2}, "0.3"},
    {{Real, 0, 1.5}, "1.5"},
    {{Real, 0, -0.5}, "-0.5"},
    {{Real, 0, 3.0}, "3.0"},
    {{Real, 0, 1e-5}, "1.0e-05"},
    {{Real, 0, 0.0001}, "0.0001"},
    {{Real, 0, 123456789012345678.0}, "1.23456789012346e+17"},
    {{Real, 0, std::numeric_limits<double>::infinity()}, "Inf"},
    {{Real, 0, -std::numeric_limits<double>::infinity()}, "-Inf"},
    {{IntReal, 2}, "2.0"},
    {{Int, 0}, "0"},
    {{Int, -1}, "-1"},
    {{Int, kMax}, "9223372036854775807"},
    {{Int, kMin}, "-9223372036854775808"},
};

TEST(Stringify, RendersNumbers) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.text);
    Cell m;
    make(m.get(), c.in);
    ASSERT_EQ(tavrin3VdbeMemStringify(m.get(), TAVRIN_UTF8, false), TAVRIN_OK);
    EXPECT_EQ(bytesOf(m.get()), c.text);
    // The terminator lies just past the counted length, so length must not include it.
    EXPECT_EQ(m->data[m->length], 0);
    EXPECT_TRUE(m->flags & MEM_Numeric);  // without force the number stays
  }
}

TEST(Stringify, ForceDropsTheNumber) {
  Cell m;
  setReal(m.get(), 2.25);
  ASSERT_EQ(tavrin3VdbeMemStringify(m.get(), TAVRIN_UTF8, true), TAVRIN_OK);
  // Comparing the whole type mask shows both that the text flag was set and that no number flag
  // was left behind.
  EXPECT_EQ(m->flags & MEM_TypeMask, MEM_Text);
  EXPECT_EQ(bytesOf(m.get()), "2.25");
}

TEST(DoubleToInteger, ClampsAndTruncates) {
  struct Case {
    double r;
    i64 want;
    // Tells whether r matches the integer it converts to, as judged by tavrin3RealSameAsInt. This
    // can be false even for an exact conversion outside the narrower range of that function.
    bool sameAsInt;
  };
  // NaN converts to 0 but is not the same as 0, because it equals nothing. The last two rows show
  // the half-open range: 2^51 is rejected while -2^51 is accepted, although both convert exactly.
  const Case cases[] = {
      {std::nan(""), 0, false},
      {1e300, kMax, false},
      {-1e300, kMin, false},
      {9223372036854775808.0, kMax, false},
      {-9223372036854775808.0, kMin, false},
      {2.9, 2, false},
      {-2.9, -2, false},
      {-0.0, 0, true},
      {4.0, 4, true},
      {2251799813685247.0, 2251799813685247LL, true},   // 2^51 - 1
      {2251799813685248.0, 2251799813685248LL, false},  // 2^51
      {-2251799813685248.0, -2251799813685248LL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(tavrin3DoubleToInt64(c.r), c.want);
    // The second argument is the converted value and not the expected one, which is how the
    // conversion code pairs these two functions.
    EXPECT_EQ(tavrin3RealSameAsInt(c.r, tavrin3DoubleToInt64(c.r)), c.sameAsInt);
  }
}

}  // namespace
