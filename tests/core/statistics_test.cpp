/*
 * Checks the statistics routines against hand-worked values and against reference helpers built on
 * sorting or counting. Means are expected rounded to single precision. Variances divide by the
 * count less one and can take the mean as an argument. Medians must leave their input unchanged
 * and avoid overflow in the middle sum, and modes must return the smallest of tied values. Two
 * randomized checks, each with a fixed seed, compare the median with sorted_median and the mode
 * with counted_mode over many sizes and value ranges.
 */
#include "core/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace statistics;

using ints = std::vector<std::int32_t>;
using reals = std::vector<float>;
using doubles = std::vector<double>;

constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

TEST(Statistics, MeanRoundsTheSumToSinglePrecision) {
  // 7 / 3 is 2.333…, and the expected value is that quotient rounded to the nearest float and
  // widened back to double.
  EXPECT_EQ(mean_integer(ints{1, 2, 4}), 2.3333332538604736);
  EXPECT_EQ(mean_double(doubles{0.1}), 0.10000000149011612);
  // The expected value halves each widened element before adding, then rounds the sum to float.
  EXPECT_EQ(mean_real(reals{0.1f, 0.2f}),
            static_cast<double>(static_cast<float>(double{0.1f} / 2.0 + double{0.2f} / 2.0)));
  // Empty input gives 0 rather than a division by a zero count.
  EXPECT_EQ(mean_integer(ints{}), 0.0);
  EXPECT_EQ(mean_real(reals{}), 0.0);
  EXPECT_EQ(mean_double(doubles{}), 0.0);
  // 16777217 is 2^24 + 1, which has no float form, so it rounds to 2^24.
  EXPECT_EQ(mean_integer(ints{16777217}), 16777216.0);
  // A mean beyond the single-precision range stays finite.
  EXPECT_EQ(mean_double(doubles{1e300, 1e300}), 1e300);
  EXPECT_EQ(mean_double(doubles{-1e300}), -1e300);
}

TEST(Statistics, VarianceAndStandardDeviation) {
  const ints data{1, 2, 3, 4};
  // The mean is 2.5, the squared deviations add to 2.25 + 0.25 + 0.25 + 2.25 = 5, and 5 / (4 − 1)
  // gives 1.6667.
  EXPECT_EQ(variance_integer(data), 1.6666666666666667);
  EXPECT_EQ(stddev_integer(data), 1.2909944487358056);
  // The second argument stands in for the mean: with 0 the squares add to 1 + 4 + 9 + 16 = 30, and
  // 30 / 3 = 10.
  EXPECT_EQ(variance_integer(data, 0.0), 10.0);
  EXPECT_EQ(variance_real(reals{1.0f, 2.0f, 3.0f, 4.0f}), 1.6666666666666667);
  EXPECT_EQ(stddev_real(reals{1.0f, 2.0f, 3.0f, 4.0f}), 1.2909944487358056);
  // With the mean given as 2 the squares add to 1 + 0 + 1 + 4 = 6, and 6 / 3 = 2.
  EXPECT_EQ(variance_double(doubles{1.0, 2.0, 3.0, 4.0}, 2.0), 2.0);
  EXPECT_EQ(stddev_double(doubles{1.0, 3.0}), std::sqrt(2.0));
  // The mean used is the single-precision one, 0.20000000298023224.
  const double m = double{0.2f};
  EXPECT_EQ(variance_double(doubles{0.1, 0.3}), ((0.1 - m) * (0.1 - m) + (0.3 - m) * (0.3 - m)) / 1.0);
}

TEST(Statistics, VarianceOfOneOrNoElement) {
  // With one element the mean equals it, so the sum of squares is 0, and dividing by 1 − 1 = 0
  // gives NaN.
  EXPECT_TRUE(std::isnan(variance_integer(ints{5})));
  EXPECT_TRUE(std::isnan(variance_real(reals{2.5f})));
  EXPECT_TRUE(std::isnan(stddev_real(reals{2.5f})));
  // A squared difference divided by 0.
  EXPECT_EQ(variance_integer(ints{5}, 4.0), std::numeric_limits<double>::infinity());
  // The single-precision mean of 0.1 differs from 0.1 itself, so the squared difference is
  // positive and divided by 0 gives infinity rather than NaN.
  EXPECT_EQ(variance_double(doubles{0.1}), std::numeric_limits<double>::infinity());
  // With no elements the count less one is −1, a zero sum divided by −1 is negative zero, and the
  // square root keeps that sign.
  for (double v : {variance_integer(ints{}), variance_real(reals{}), variance_double(doubles{}), stddev_double({})}) {
    EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(std::signbit(v));
  }
}

TEST(Statistics, MedianExamples) {
  struct example {
    ints data;
    float median;
  };
  // An even count averages the middle pair: {5, 5, 1, 9, 5, 2} sorts to 1, 2, 5, 5, 5, 9, whose
  // middle pair 5 and 5 gives 5.
  const std::vector<example> examples{
      {{3, 1, 2}, 2.0f},
      {{4, 1, 3, 2}, 2.5f},
      {{7}, 7.0f},
      {{7, 8}, 7.5f},
      {{5, 5, 1, 9, 5, 2}, 5.0f},
      {{}, 0.0f},
      {{-3, -1, -2, -4}, -2.5f},
      {{9, 9, 9, 9, 9, 9, 9}, 9.0f},
  };
  for (const example& e : examples) {
    const ints copy = e.data;
    EXPECT_EQ(median_qsort_integer(e.data), e.median) << ::testing::PrintToString(e.data);
    // The median must not reorder its input.
    EXPECT_EQ(e.data, copy);
  }
  EXPECT_EQ(median_qsort_real(reals{2.5f, -1.0f, 0.5f}), 0.5f);
  EXPECT_EQ(median_qsort_real(reals{0.1f, 0.2f}), (0.1f + 0.2f) * 0.5f);
  EXPECT_EQ(median_qsort_double(doubles{0.1, 0.2, 0.3, 0.4}), (0.2 + 0.3) * 0.5);
  EXPECT_EQ(median_qsort_double(doubles{}), 0.0);
}

TEST(Statistics, IntegerMedianComparesInSinglePrecision) {
  // 16777217 and 16777216 are equal in single precision, as are 16777219 and
  // 16777221, so the selection keeps 16777217 and 16777221 as the middle
  // pair; their sum 33554438 rounds to 33554440 in single precision.
  EXPECT_EQ(median_qsort_integer(ints{16777217, 16777216, 16777219, 16777221}), 16777220.0f);
  // Two elements are converted before they are added.
  EXPECT_EQ(median_qsort_integer(ints{16777217, 16777219}), 16777218.0f);
}

TEST(Statistics, MedianSumsDoNotOverflow) {
  // Each int_max widens to the float 2^31, so the expected 2^31 needs no int32 sum, which would
  // overflow.
  EXPECT_EQ(median_qsort_integer(ints{int_max, int_max, int_max, int_max}), 2147483648.0f);
  // Sorted, the data are four int_min, then 5 and 7; the middle pair is the second and third
  // int_min, giving −2^31.
  EXPECT_EQ(median_qsort_integer(ints{int_min, int_min, 5, int_min, int_min, 7}), -2147483648.0f);
  EXPECT_EQ(median_qsort_integer(ints{int_max, int_max}), 2147483648.0f);
  const float big = std::numeric_limits<float>::max();
  // Adding two float maxima overflows to infinity, so expecting the maximum itself means the
  // half-sum avoids that overflow.
  EXPECT_EQ(median_qsort_real(reals{big, big}), big);
  // Sorted, −max comes first and the middle pair is max and max.
  EXPECT_EQ(median_qsort_real(reals{big, -big, big, big}), big);
  const double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(median_qsort_double(doubles{huge, huge, 1.0, huge}), huge);
  // Infinite data keep their sums.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(median_qsort_real(reals{inf, 1.0f}), inf);
  // Infinity plus negative infinity is NaN.
  EXPECT_TRUE(std::isnan(median_qsort_real(reals{inf, -inf})));
}

TEST(Statistics, NanDataGiveNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN anywhere makes the median NaN, whatever its position.
  EXPECT_TRUE(std::isnan(median_qsort_real(reals{1.0f, nan, 2.0f})));
  EXPECT_TRUE(std::isnan(median_qsort_real(reals{nan})));
  EXPECT_TRUE(std::isnan(median_qsort_double(doubles{1.0, 2.0, 3.0, std::nan("")})));
  // A NaN also makes the float mode NaN, and empty float data give NaN as well, while empty
  // integer data give int_max.
  EXPECT_TRUE(std::isnan(mode_real(reals{1.0f, nan, 1.0f})));
  EXPECT_TRUE(std::isnan(mode_real(reals{})));
}

// The median of the data sorted: the middle element or half the sum of the
// two middle ones, formed as the median itself forms them.
template <class T, class C>
C sorted_median(std::vector<T> data) {
  // The parameter is taken by value, so sorting changes only this copy and the caller's data stay
  // as drawn.
  std::sort(data.begin(), data.end());
  // h is the middle index for odd sizes and the upper of the middle pair for even ones; for size 4
  // it is 2, pairing data[1] and data[2].
  const std::size_t h = data.size() / 2;
  if (data.size() % 2 == 1) return static_cast<C>(data[h]);
  if constexpr (std::is_integral_v<T>) {
    // Two elements are converted one by one before adding, matching the two-element integer rule
    // checked above.
    if (data.size() == 2) return (static_cast<C>(data[0]) + static_cast<C>(data[1])) * C(0.5);
    // Larger integer sizes add the pair in 64 bits, so int32 extremes cannot overflow, and only
    // the sum is rounded to C.
    return static_cast<C>(std::int64_t{data[h - 1]} + data[h]) * C(0.5);
  } else {
    return (data[h - 1] + data[h]) * C(0.5);
  }
}

// Sizes 1 to 80 and a few large ones, each with many equal values (a range
// of a few values) and with mostly distinct ones.
template <class T, class C, class Median, class Draw>
void check_against_sort(Median median, Draw draw) {
  // A fixed seed draws the same data on every run, so a failure reproduces.
  std::mt19937 random(12345);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 80; ++n) sizes.push_back(n);
  for (std::size_t n : {999, 1000, 4096, 4097}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    // A spread of 1 draws only −1, 0 and 1, giving many ties; 1000000 gives mostly distinct
    // values.
    for (std::int32_t spread : {1, 2, 3, 10, 1000000}) {
      for (int trial = 0; trial < 8; ++trial) {
        std::vector<T> data(n);
        for (T& x : data) x = draw(random, spread);
        const std::vector<T> copy = data;
        // The extra parentheses stop the comma in the template arguments from splitting the macro
        // arguments.
        ASSERT_EQ(median(data), (sorted_median<T, C>(data))) << "n " << n << " spread " << spread;
        ASSERT_EQ(data, copy);
      }
    }
  }
}

TEST(Statistics, MedianAgreesWithSortedData) {
  check_against_sort<std::int32_t, float>(median_qsort_integer, [](std::mt19937& r, std::int32_t spread) {
    return std::uniform_int_distribution<std::int32_t>(-spread, spread)(r);
  });
  check_against_sort<float, float>(median_qsort_real, [](std::mt19937& r, std::int32_t spread) {
    // Scaling by 0.37 gives floats that are not whole numbers yet still repeat when the spread is
    // small.
    return static_cast<float>(std::uniform_int_distribution<std::int32_t>(-spread, spread)(r)) * 0.37f;
  });
  check_against_sort<double, double>(median_qsort_double, [](std::mt19937& r, std::int32_t spread) {
    return static_cast<double>(std::uniform_int_distribution<std::int32_t>(-spread, spread)(r)) * 0.1;
  });
}

TEST(Statistics, MedianOfOrderedData) {
  for (std::int32_t n : {3, 4, 10, 11, 1000, 1001}) {
    ints up(static_cast<std::size_t>(n));
    for (std::int32_t p = 0; p < n; ++p) up[static_cast<std::size_t>(p)] = p;
    ints down(up.rbegin(), up.rend());
    // The data are 0 to n − 1, so an odd n has middle n / 2 (11 gives 5), and an even n averages
    // n/2 − 1 and n/2, which is (n − 1) / 2 (4 gives 1.5).
    const float expected = n % 2 ? static_cast<float>(n / 2) : static_cast<float>(n - 1) * 0.5f;
    EXPECT_EQ(median_qsort_integer(up), expected);
    EXPECT_EQ(median_qsort_integer(down), expected);
  }
}

TEST(Statistics, ModeExamples) {
  // 2 and 3 each appear twice, and the expected 2 is the smaller of the tie, as −7 is below.
  EXPECT_EQ(mode_integer(ints{1, 2, 2, 3, 3}), 2);
  EXPECT_EQ(mode_integer(ints{5}), 5);
  EXPECT_EQ(mode_integer(ints{}), int_max);
  EXPECT_EQ(mode_integer(ints{3, -7, 3, -7, 0}), -7);
  EXPECT_EQ(mode_real(reals{2.5f, 1.5f, 2.5f, 1.5f}), 1.5f);
  EXPECT_EQ(mode_real(reals{0.5f}), 0.5f);
  // 0.0 and −0.0 compare equal, so the zeros count three times and beat the two copies of 3.0.
  EXPECT_EQ(mode_real(reals{3.0f, 0.0f, -0.0f, 3.0f, -0.0f}), 0.0f);
  const reals data{4.0f, 1.0f, 4.0f};
  EXPECT_EQ(mode_real(data), 4.0f);
  EXPECT_EQ(data, (reals{4.0f, 1.0f, 4.0f}));
}

TEST(Statistics, ModeOfIntegersOverAWideRange) {
  EXPECT_EQ(mode_integer(ints{int_min, int_max, int_max}), int_max);
  // A tie between the two extremes goes to the smaller, int_min.
  EXPECT_EQ(mode_integer(ints{int_max, int_min}), int_min);
  EXPECT_EQ(mode_integer(ints{2000000000, -5, 2000000000, -5, 7}), -5);
}

// The first of the most frequent values, counted in a map.
template <class T>
T counted_mode(const std::vector<T>& data) {
  // std::map keeps its keys ascending, so the scan meets tied values smallest first.
  std::map<T, int> counts;
  for (T x : data) ++counts[x];
  // Needs at least one element; each caller passes n of 1 or more.
  T best = counts.begin()->first;
  // The strict comparison keeps the earlier, smaller value on a tie.
  for (const auto& [value, count] : counts)
    if (count > counts[best]) best = value;
  return best;
}

TEST(Statistics, ModeAgreesWithCounting) {
  std::mt19937 random(777);
  for (std::size_t n : {1, 2, 5, 17, 100, 1000}) {
    for (std::int32_t spread : {1, 4, 50, 100000, int_max}) {
      for (int trial = 0; trial < 10; ++trial) {
        ints data(n);
        // For spread int_max the range starts at int_min, so the whole int32 range is drawn.
        std::uniform_int_distribution<std::int32_t> draw(spread == int_max ? int_min : -spread, spread);
        for (std::int32_t& x : data) x = draw(random);
        ASSERT_EQ(mode_integer(data), counted_mode(data)) << "n " << n << " spread " << spread;
        reals values(n);
        // data % 20 lies in −19 to 19, and multiples of 0.25 are exact in float, so the float copy
        // has many exact repeats.
        for (std::size_t p = 0; p < n; ++p) values[p] = static_cast<float>(data[p] % 20) * 0.25f;
        ASSERT_EQ(mode_real(values), counted_mode(values)) << "n " << n << " spread " << spread;
      }
    }
  }
}

TEST(Statistics, Parity) {
  struct example {
    std::int32_t value;
    bool even;
  };
  // The cases include the extremes: int_min is even and int_max is odd; −3 and −2 check negative
  // values.
  for (const example& e : std::vector<example>{{0, true}, {-3, false}, {-2, true}, {7, false}, {int_min, true},
                                               {int_max, false}}) {
    EXPECT_EQ(is_even(e.value), e.even) << e.value;
    EXPECT_EQ(is_odd(e.value), !e.even) << e.value;
  }
}

}  // namespace
