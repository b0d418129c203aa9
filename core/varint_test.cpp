/*
 * Checks the varint writer against exact byte sequences and then feeds its output to all three
 * readers and the length function, so they must agree on each value. A second test round-trips
 * values of every bit length without fixed bytes, and a third pins the byte order of the 2- and
 * 4-byte integers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/util.h"

TEST(Varint, LengthsAndEncodings) {
  struct Case {
    u64 v;
    std::vector<u8> bytes;
  };
  // The values sit on both sides of points where the length changes: 127 and 128, 16383 and 16384,
  // and 2^56 - 1 and 2^56, where the nine-byte form begins.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2c}},
      {16383, {0xff, 0x7f}},
      {16384, {0x81, 0x80, 0x00}},
      {(1ull << 56) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {1ull << 56, {0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {~0ull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    u8 buf[12];
    // The filler shows whether the writer touches the byte after the varint.
    memset(buf, 0xee, sizeof buf);
    int n = tavrin3PutVarint(buf, c.v);
    ASSERT_EQ(n, (int)c.bytes.size()) << c.v;
    EXPECT_EQ(std::vector<u8>(buf, buf + n), c.bytes) << c.v;
    EXPECT_EQ(buf[n], 0xee) << "wrote past the varint for " << c.v;
    EXPECT_EQ(tavrin3VarintLen(c.v), n) << c.v;
    u64 back = 1;
    EXPECT_EQ(tavrin3GetVarint(buf, &back), n);
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(tavrin3GetVarintBounded(buf, (u32)n, &back), n);
    EXPECT_EQ(back, c.v);
    // One byte short must be refused; for one-byte values this passes a length of 0.
    EXPECT_EQ(tavrin3GetVarintBounded(buf, (u32)n - 1, &back), 0) << "truncated varint accepted: " << c.v;
    u32 v32 = 0;
    EXPECT_EQ(tavrin3GetVarint32(buf, &v32), n);
    EXPECT_EQ(v32, c.v > 0xffffffff ? 0xffffffffu : (u32)c.v) << c.v;
  }
}

TEST(Varint, RoundTripsEveryBitLength) {
  for (int bits = 0; bits <= 64; bits++) {
    for (u64 base : {0ull, 1ull}) {
      // Sets the top bit of the given width and optionally the lowest: 3 bits give 4 and 5. Width
      // 64 uses the two largest values instead.
      u64 v = bits == 64 ? ~0ull - base : ((bits == 0 ? 0 : (1ull << (bits - 1))) | base);
      u8 buf[9];
      int n = tavrin3PutVarint(buf, v);
      u64 back;
      EXPECT_EQ(tavrin3GetVarint(buf, &back), n);
      EXPECT_EQ(back, v);
    }
  }
}

TEST(BigEndian, TwoAndFourBytes) {
  u8 buf[4];
  tavrin3Put2byte(buf, 0xabcd);
  EXPECT_EQ(buf[0], 0xab);
  EXPECT_EQ(buf[1], 0xcd);
  EXPECT_EQ(tavrin3Get2byte(buf), 0xabcdu);
  tavrin3Put4byte(buf, 0xfedcba98);
  EXPECT_EQ(buf[0], 0xfe);
  EXPECT_EQ(buf[3], 0x98);
  EXPECT_EQ(tavrin3Get4byte(buf), 0xfedcba98u);
}
