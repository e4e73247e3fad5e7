#include "runtime/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace runtime::fmt;

TEST(FormattedFields, Integers) {
  EXPECT_EQ(i(42, 5), "   42");
  EXPECT_EQ(i(-42, 5), "  -42");
  EXPECT_EQ(i(-1234, 0), "-1234");
  EXPECT_EQ(i(0, 0), "0");
  EXPECT_EQ(i(0, 1), "0");
  EXPECT_EQ(i(-9223372036854775807 - 1, 20), "-9223372036854775808");
  EXPECT_EQ(i(4294967295, 11), " 4294967295");
  EXPECT_EQ(i(-4294967295, 11), "-4294967295");
}

// A number that fits its field with a column to spare is right-aligned; one
// that fills or overflows it is written whole, after one blank where it
// would touch what stands before it.  First on its line, after a blank and
// after an opening bracket nothing is put before it.
TEST(FormattedFields, NumbersThatFitFillAndOverflowTheirField) {
  struct row {
    const char* before;
    void (*put)(std::string&);
    const char* line;
  };
  const row rows[] = {
      // fit
      {"", [](std::string& s) { put_i(s, 1234, 5); }, " 1234"},
      {"x", [](std::string& s) { put_i(s, -123, 5); }, "x -123"},
      {"x", [](std::string& s) { put_f(s, -100.5, 12, 6); }, "x -100.500000"},
      {"x", [](std::string& s) { put_z(s, 0xabc, 4); }, "x ABC"},
      // fill
      {"", [](std::string& s) { put_i(s, 12345, 5); }, "12345"},
      {"12345", [](std::string& s) { put_i(s, 12345, 5); }, "12345 12345"},
      {"CA1234", [](std::string& s) { put_f(s, -1500.25, 12, 6); }, "CA1234 -1500.250000"},
      {"CA    ", [](std::string& s) { put_f(s, -1500.25, 12, 6); }, "CA    -1500.250000"},
      {"RES1  ", [](std::string& s) { put_i(s, 10000, 5); }, "RES1  10000"},
      {" [", [](std::string& s) { put_z(s, 0x9e3779b9, 8); }, " [9E3779B9"},
      {"1.51727", [](std::string& s) { put_i(s, -1234, 5); }, "1.51727 -1234"},
      {"T", [](std::string& s) { put_f(s, -0.5, 4, 1); }, "T -0.5"},
      {"T", [](std::string& s) { put_f(s, 0.5, 2, 1); }, "T .5"},
      // A field without decimals keeps the zero before the point: a number
      // always holds a digit.
      {"", [](std::string& s) { put_f(s, 0.4, 1, 0); }, "0."},
      {" ", [](std::string& s) { put_f(s, 0.4, 1, 0); }, " 0."},
      {"x", [](std::string& s) { put_f(s, 0.4, 1, 0); }, "x 0."},
      {"x", [](std::string& s) { put_f(s, 0.4, 2, 0); }, "x 0."},
      {"", [](std::string& s) { put_f(s, -0.4, 2, 0); }, "-0."},
      {" ", [](std::string& s) { put_f(s, -0.4, 1, 0); }, " -0."},
      {"x", [](std::string& s) { put_f(s, -0.4, 2, 0); }, "x -0."},
      {"x", [](std::string& s) { put_f(s, 0.6, 1, 0); }, "x 1."},
      {"", [](std::string& s) { put_f(s, 0.6, 2, 0); }, "1."},
      // With a decimal the zero goes only when the field is then filled.
      {"x", [](std::string& s) { put_f(s, 0.4, 2, 1); }, "x .4"},
      {" ", [](std::string& s) { put_f(s, -0.4, 2, 1); }, " -0.4"},
      {"x", [](std::string& s) { put_f(s, 0.6, 1, 1); }, "x 0.6"},
      {"", [](std::string& s) { put_f(s, -0.6, 1, 1); }, "-0.6"},
      // overflow
      {"", [](std::string& s) { put_i(s, 1000000, 5); }, "1000000"},
      {"    1", [](std::string& s) { put_i(s, -100000, 5); }, "    1 -100000"},
      {"C.3   ", [](std::string& s) { put_i(s, 1000000, 4); }, "C.3   1000000"},
      {"x", [](std::string& s) { put_f(s, 999999.0, 10, 4); }, "x 999999.0000"},
      {"x", [](std::string& s) { put_f(s, 1e20, 10, 2); }, "x 100000000000000000000.00"},
      {"x", [](std::string& s) { put_f(s, std::nan(""), 2, 1); }, "x NaN"},
      {"x", [](std::string& s) { put_f(s, -std::numeric_limits<double>::infinity(), 3, 1); }, "x -Inf"},
      {"x", [](std::string& s) { put_z(s, 0xffffffffu, 4); }, "x FFFFFFFF"},
      {"x", [](std::string& s) { put_i(s, -9223372036854775807 - 1, 5); }, "x -9223372036854775808"},
  };
  for (const auto& r : rows) {
    std::string line = r.before;
    r.put(line);
    EXPECT_EQ(line, r.line) << r.before;
  }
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
      {123456.0, 5, 1, "123456.0"},
      {0.125, 5, 2, " 0.12"},       // exact tie: to even
      {0.375, 5, 2, " 0.38"},
      {2.675, 5, 2, " 2.67"},       // 2.675 is stored below the tie
      {-0.0, 6, 3, "-0.000"},
      {-0.0001, 6, 3, "-0.000"},
      {104.49604, 12, 5, "   104.49604"},
      {7.0, 4, 0, "  7."},
      {static_cast<double>(0.1f), 12, 6, "    0.100000"},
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
  EXPECT_EQ(s, "  abcabxy  TF        6F");
}

}  // namespace
