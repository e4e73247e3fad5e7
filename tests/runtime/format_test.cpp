#include "runtime/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace runtime::fmt;

TEST(FormattedFields, Integers) {
  EXPECT_EQ(i(42, 5), "   42");
  EXPECT_EQ(i(-42, 5), "  -42");
  EXPECT_EQ(i(123456, 5), "*****");
  EXPECT_EQ(i(-1234, 4), "****");
  EXPECT_EQ(i(-1234, 0), "-1234");
  EXPECT_EQ(i(0, 0), "0");
}

TEST(FormattedFields, FixedPoint) {
  struct row {
    double v;
    int w, d;
    const char* text;
  };
  const row rows[] = {
      {1.0, 12, 6, "    1.000000"},
      {-2.5, 10, 5, "  -2.50000"},
      {0.5, 3, 1, "0.5"},
      {0.5, 2, 1, ".5"},           // no room for the leading zero
      {-0.5, 3, 1, "-.5"},
      {123456.0, 5, 1, "*****"},
      {0.125, 5, 2, " 0.12"},       // exact tie: to even
      {0.375, 5, 2, " 0.38"},
      {2.675, 5, 2, " 2.67"},       // 2.675 is stored below the tie
      {-0.0, 6, 3, "-0.000"},
      {-0.0001, 6, 3, "-0.000"},
      {104.49604, 12, 5, "   104.49604"},
      {7.0, 4, 0, "  7."},
      {static_cast<double>(0.1f), 12, 6, "    0.100000"},
      {1e300, 10, 2, "**********"},
  };
  for (const auto& r : rows) EXPECT_EQ(f(r.v, r.w, r.d), r.text) << r.v;
  EXPECT_EQ(f(std::nan(""), 10, 4), "       NaN");
  EXPECT_EQ(f(std::numeric_limits<double>::infinity(), 10, 4), "  Infinity");
  EXPECT_EQ(f(-std::numeric_limits<double>::infinity(), 6, 4), "  -Inf");
}

TEST(FormattedFields, TextLogicalHexBlanks) {
  std::string s;
  put_a(s, "abc", 5);
  put_a(s, "abcdef", 2);
  put_a(s, "xy");
  put_l(s, true, 3);
  put_l(s, false, 1);
  put_x(s, 2);
  put_z(s, 0x6f, 8);
  put_z(s, 0xffffffffu, 4);
  EXPECT_EQ(s, "  abcabxy  TF        6F****");
}

}  // namespace
