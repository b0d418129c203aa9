/*
 * Checks the value comparison from four sides: a ranked table compared pairwise, integers against
 * reals where double precision runs out, blobs whose zero tail follows stored bytes, and text sent
 * through a collation callback. Operands are built in fresh cells with the helpers of
 * mem_testing.h, so no case inherits state from the one before. Expectations look at the sign of a
 * result and not its size, because a byte comparison may return any positive or negative number.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "vm/coll_seq.h"
#include "vm/mem_testing.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// A value with its rank in the total order; equal ranks compare equal.
struct Ranked {
  // Entries that share a rank must compare equal, such as the integer 3, the real 3.0 and the 3
  // stored for a real, all at rank 7.
  int rank;
  std::function<void(Mem*)> make;
  const char* name;
};

// Ranks 8 to 10 would collapse if integers were rounded to double: 2^53+1 has no double of its own
// and would tie with 2^53. Ranks 18 to 21 separate blobs of zeros by total length alone, whether
// the zeros are stored or only counted.
std::vector<Ranked> orderedValues() {
  return {
      {0, [](Mem* m) { tavrin3VdbeMemSetNull(m); }, "NULL"},
      {1, [](Mem* m) { setReal(m, -std::numeric_limits<double>::infinity()); }, "-Inf"},
      {2, [](Mem* m) { setInt(m, TAVRIN_SMALLEST_INT64); }, "min int"},
      {2, [](Mem* m) { setReal(m, -9223372036854775808.0); }, "-2^63 real"},
      {3, [](Mem* m) { setInt(m, -5); }, "-5"},
      {4, [](Mem* m) { setReal(m, -4.5); }, "-4.5"},
      {5, [](Mem* m) { setInt(m, 0); }, "0"},
      {5, [](Mem* m) { setReal(m, -0.0); }, "-0.0"},
      {6, [](Mem* m) { setReal(m, 0.5); }, "0.5"},
      {7, [](Mem* m) { setInt(m, 3); }, "3"},
      {7, [](Mem* m) { setReal(m, 3.0); }, "3.0"},
      {7, [](Mem* m) { setIntReal(m, 3); }, "3 stored for a real"},
      {8, [](Mem* m) { setReal(m, 9007199254740992.0); }, "2^53 real"},
      {9, [](Mem* m) { setInt(m, 9007199254740993LL); }, "2^53+1"},
      {10, [](Mem* m) { setReal(m, 9007199254740994.0); }, "2^53+2 real"},
      {11, [](Mem* m) { setInt(m, TAVRIN_LARGEST_INT64); }, "max int"},
      {12, [](Mem* m) { setReal(m, 9223372036854775808.0); }, "2^63 real"},
      {13, [](Mem* m) { setReal(m, std::numeric_limits<double>::infinity()); }, "Inf"},
      {14, [](Mem* m) { setText(m, ""); }, "''"},
      {15, [](Mem* m) { setText(m, "A"); }, "'A'"},
      {16, [](Mem* m) { setText(m, "a"); }, "'a'"},
      {17, [](Mem* m) { setText(m, "ab"); }, "'ab'"},
      {18, [](Mem* m) { setBlob(m, ""); }, "x''"},
      {18, [](Mem* m) { tavrin3VdbeMemSetZeroBlob(m, 0); }, "zeroblob(0)"},
      {19, [](Mem* m) { setBlob(m, std::string("\0", 1)); }, "x'00'"},
      {20, [](Mem* m) { setBlob(m, std::string("\0\0", 2)); }, "x'0000'"},
      {21, [](Mem* m) { tavrin3VdbeMemSetZeroBlob(m, 3); }, "zeroblob(3)"},
      {21, [](Mem* m) { setBlob(m, std::string("\0\0\0", 3)); }, "x'000000'"},
      {22, [](Mem* m) { setBlob(m, std::string("\0\1", 2)); }, "x'0001'"},
      {23, [](Mem* m) { setBlob(m, "a"); }, "x'61'"},
  };
}

TEST(MemCompare, TotalOrderAcrossTypes) {
  const auto values = orderedValues();
  for (const Ranked& x : values) {
    for (const Ranked& y : values) {
      Cell a, b;
      x.make(a.get());
      y.make(b.get());
      // Visiting each pair in both orders also proves that swapping the operands flips the sign.
      // With no collation, text is ordered by bytes, which puts 'A' (0x41) below 'a' (0x61).
      EXPECT_EQ(sign(tavrin3MemCompare(a.get(), b.get(), nullptr)), sign(x.rank - y.rank))
          << x.name << " vs " << y.name;
    }
  }
}

TEST(MemCompare, IntegerAgainstRealIsExact) {
  struct Case {
    i64 i;
    double r;
    int want;
  };
  // In the row -3 against -3.5, the real truncates to -3 and ties, so the fraction decides and the
  // integer is greater. In the last row the integer is 2^63 - 512 and the real 2^63 - 1024.
  const Case cases[] = {
      {3, 3.0, 0},
      {3, 3.5, -1},
      {-3, -3.5, 1},
      {0, -0.0, 0},
      {9007199254740993LL, 9007199254740992.0, 1},
      {9007199254740993LL, 9007199254740994.0, -1},
      {TAVRIN_LARGEST_INT64, 9223372036854775808.0, -1},
      {TAVRIN_SMALLEST_INT64, -9223372036854775808.0, 0},
      {TAVRIN_SMALLEST_INT64 + 1, -9223372036854775808.0, 1},
      {1, 1e300, -1},
      {-1, -1e300, 1},
      {TAVRIN_LARGEST_INT64 - 511, 9223372036854774784.0, 1},  // the largest double below 2^63
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.i << " vs " << c.r);
    EXPECT_EQ(sign(tavrin3IntRealCompare(c.i, c.r)), c.want);
    Cell a, b;
    setInt(a.get(), c.i);
    setReal(b.get(), c.r);
    EXPECT_EQ(sign(tavrin3MemCompare(a.get(), b.get(), nullptr)), c.want);
    // The swapped call has the real on the left and takes the branch that negates the
    // integer-first result.
    EXPECT_EQ(sign(tavrin3MemCompare(b.get(), a.get(), nullptr)), -c.want);
  }
}

// A blob with a zero tail after stored bytes (what a record with trailing zero blobs is).
TEST(MemCompare, ZeroTailAfterStoredBytes) {
  Cell tail;
  setBlob(tail.get(), "ab");
  // The flag and count are set by hand on a plain blob, so the cell stores two bytes but stands
  // for 61 62 00 00.
  tail->flags |= MEM_ZeroTail;
  tail->numeric.zeroCount = 2;
  struct Case {
    std::string other;
    int want;
  };
  // Against "ab" and one zero, the common three bytes tie and the longer total of 4 wins.
  const Case cases[] = {
      {std::string("ab\0\0", 4), 0},  {std::string("ab\0\1", 4), -1}, {std::string("ab\0", 3), 1},
      {std::string("ab\0\0\0", 5), -1}, {"b", -1},                      {"aa", 1},
  };
  for (const Case& c : cases) {
    Cell other;
    setBlob(other.get(), c.other);
    EXPECT_EQ(sign(tavrin3BlobCompare(tail.get(), other.get())), c.want) << c.other.size();
    EXPECT_EQ(sign(tavrin3BlobCompare(other.get(), tail.get())), -c.want) << c.other.size();
  }
  Cell zeros;
  tavrin3VdbeMemSetZeroBlob(zeros.get(), 4);
  EXPECT_GT(tavrin3BlobCompare(tail.get(), zeros.get()), 0);
}

TEST(MemCompare, TextThroughCollation) {
  struct Case {
    u8 collEncoding;
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {TAVRIN_UTF8, "ABC", "abc", 0},
      {TAVRIN_UTF8, "abc", "ABD", -1},
      {TAVRIN_UTF16LE, "ABC", "abc", 0},  // translated copies are compared
      {TAVRIN_UTF16LE, "abd", "ABC", 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The counter travels as userData, which lets the test see that each comparison reaches the
    // callback exactly once.
    CollSeq coll{const_cast<char*>("NOCASE"), c.collEncoding, &calls, asciiNoCase, nullptr};
    Cell a, b;
    setText(a.get(), c.a);
    setText(b.get(), c.b);
    EXPECT_EQ(sign(tavrin3MemCompare(a.get(), b.get(), &coll)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a->encoding, TAVRIN_UTF8);  // the operands themselves are left alone
    EXPECT_EQ(bytesOf(a.get()), c.a);
  }
  Cell a, b;
  setText(a.get(), "ABC");
  setText(b.get(), "abc");
  EXPECT_LT(tavrin3MemCompare(a.get(), b.get(), nullptr), 0);  // without one: byte order
}

}  // namespace
