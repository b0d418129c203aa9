#include <gtest/gtest.h>

#include "sql/where.h"

namespace {

TEST(LogScale, FromIntegerMatchesTable) {
  struct Case { u64 x; LogScale want; };
  constexpr Case kCases[] = {{0, 0},   {1, 0},    {2, 10},    {3, 16},      {4, 20},
                             {5, 23},  {8, 30},   {10, 33},   {15, 39},     {18, 42},
                             {20, 43}, {25, 46},  {28, 48},   {100, 66},    {1000, 99},
                             {1000000, 199},      {134217728, 270}};
  for (const Case& c : kCases) {
    EXPECT_EQ(tavrin3LogScale(c.x), c.want) << c.x;
  }
}

TEST(LogScale, FromDouble) {
  EXPECT_EQ(tavrin3LogScaleFromDouble(0.5), 0);
  EXPECT_EQ(tavrin3LogScaleFromDouble(1000.7), 99);
  // 2^40 through the exponent field: (1023 + 40 - 1022) * 10.
  EXPECT_EQ(tavrin3LogScaleFromDouble(1099511627776.0), 410);
}

TEST(LogScale, SumOfEstimates) {
  EXPECT_EQ(tavrin3LogScaleAdd(33, 33), 43);    // 10 + 10 = 20
  EXPECT_EQ(tavrin3LogScaleAdd(0, 0), 10);      // 1 + 1 = 2
  EXPECT_EQ(tavrin3LogScaleAdd(66, 33), 66 + 1);  // a > b + 31
  EXPECT_EQ(tavrin3LogScaleAdd(199, 33), 199);  // far apart: the larger
  EXPECT_EQ(tavrin3LogScaleAdd(40, 66), tavrin3LogScaleAdd(66, 40));
}

TEST(LogScale, BackToInteger) {
  EXPECT_EQ(tavrin3LogScaleToInt(0), 1u);
  EXPECT_EQ(tavrin3LogScaleToInt(10), 2u);
  EXPECT_EQ(tavrin3LogScaleToInt(30), 8u);
  EXPECT_EQ(tavrin3LogScaleToInt(33), 10u);
  EXPECT_EQ(tavrin3LogScaleToInt(66), 96u);  // 100 -> 66 -> 96: the scale is coarse
  EXPECT_EQ(tavrin3LogScaleToInt(199), 983040u);
}

}  // namespace
