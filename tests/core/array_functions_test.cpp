/*
 * Checks the equality, inequality and reversal helpers: equality runs element by element over the
 * first array's length, floating values compare as numbers, and each reversal returns a new
 * vector.
 */
#include "core/array_functions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using namespace array_functions;

TEST(ArrayFunctions, EqualityOverTheFirstArray) {
  std::vector<std::int32_t> a{1, 2, 3}, longer{1, 2, 3, 4}, other{1, 5, 3}, empty;
  // Only the first three elements of longer are compared, so its extra 4 does not matter.
  EXPECT_TRUE(int_eq_int(a, longer));
  EXPECT_FALSE(int_eq_int(a, other));
  EXPECT_TRUE(int_neq_int(a, other));
  // An empty first array compares nothing and so equals any second array.
  EXPECT_TRUE(int_eq_int(empty, a));
  EXPECT_FALSE(int_neq_int(empty, a));
  EXPECT_TRUE(int_eq_int(empty, empty));
  // A second array shorter than the first is not equal to it.
  EXPECT_FALSE(int_eq_int(longer, a));
}

TEST(ArrayFunctions, FloatingPointEquality) {
  std::vector<double> with_nan{1.0, std::nan("")};
  // NaN is unequal to itself, so an array holding one is unequal even to itself.
  EXPECT_FALSE(double_eq_double(with_nan, with_nan));
  std::vector<double> neg{-0.0}, pos{0.0};
  // -0.0 and 0.0 compare equal as numbers.
  EXPECT_TRUE(double_eq_double(neg, pos));
  std::vector<float> f{1.5f, 2.5f};
  EXPECT_TRUE(real_eq_real(f, f));
  std::array<bool, 2> t{true, false}, u{true, true};
  EXPECT_TRUE(logical_neq_logical(t, u));
  std::array<char, 2> c{'a', 'b'};
  EXPECT_TRUE(char_eq_char(c, c));
}

TEST(ArrayFunctions, Reversal) {
  std::vector<std::int32_t> a{1, 2, 3};
  EXPECT_EQ(reverse_int(a), (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_EQ(reverse_real(std::vector<float>{7.0f}), std::vector<float>{7.0f});
  // An empty input gives an empty result.
  EXPECT_TRUE(reverse_double({}).empty());
  std::array<char, 3> c{'x', 'y', 'z'};
  EXPECT_EQ(reverse_char(c), (std::vector<char>{'z', 'y', 'x'}));
  std::array<bool, 2> b{true, false};
  EXPECT_EQ(reverse_logical(b), (std::vector<bool>{false, true}));
}

}  // namespace
