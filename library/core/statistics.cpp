#include "core/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sort_functions.hpp"
#include "core/variable_array.hpp"

namespace statistics {
namespace {

template <class T>
std::int64_t count_of(std::span<const T> data) {
  return static_cast<std::int64_t>(data.size());
}

template <class T>
bool holds_nan(std::span<const T> data) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::any_of(data.begin(), data.end(), [](T x) { return std::isnan(x); });
  } else {
    return false;
  }
}

template <class T>
double mean_of(std::span<const T> data) {
  const double n = static_cast<double>(count_of(data));
  double sum = 0.0;
  for (const T x : data) sum += static_cast<double>(x) / n;
  const float rounded = static_cast<float>(sum);
  // Double-precision data can have a mean beyond the single-precision range;
  // rounding would turn it into an infinity.
  if (std::isinf(rounded) && std::isfinite(sum)) return sum;
  return static_cast<double>(rounded);
}

template <class T>
double variance_of(std::span<const T> data, std::optional<double> mean) {
  const double m = mean ? *mean : mean_of(data);
  double sum = 0.0;
  for (const T x : data) {
    const double d = static_cast<double>(x) - m;
    sum += d * d;
  }
  return sum / static_cast<double>(count_of(data) - 1);
}

// Half the sum of two values in their own precision.  Two finite values
// whose sum overflows are halved first, so the result stays finite.
template <class C>
C half_sum(C a, C b) {
  const C sum = a + b;
  if (std::isinf(sum) && std::isfinite(a) && std::isfinite(b)) return a * C(0.5) + b * C(0.5);
  return sum * C(0.5);
}

// Half the sum of the two middle elements: integers are added exactly (in 64
// bits, so no sum overflows) and the sum is converted to single precision.
template <class T, class C>
C middle_half_sum(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<C>(std::int64_t{a} + std::int64_t{b}) * C(0.5);
  } else {
    return half_sum<C>(a, b);
  }
}

// Partial quicksort selection of the middle element(s).  T is the element
// kind and C the precision of the pivot, of every comparison and of the
// result.  Positions count from 1.
template <class T, class C>
C median_of(std::span<const T> data) {
  const std::int64_t n = count_of(data);
  if (n == 0) return C(0);
  if (holds_nan(data)) return std::numeric_limits<C>::quiet_NaN();
  if (n == 1) return static_cast<C>(data[0]);
  if (n == 2) return half_sum(static_cast<C>(data[0]), static_cast<C>(data[1]));

  std::vector<T> copy(data.begin(), data.end());
  auto w = [&](std::int64_t p) -> T& { return copy[static_cast<std::size_t>(p - 1)]; };
  auto key = [&](std::int64_t p) { return static_cast<C>(w(p)); };

  const bool even = n % 2 == 0;
  const std::int64_t h = n / 2;
  std::int64_t lo = 1;
  std::int64_t hi = n;
  do {
    // Pivot: the median of the first, central and last values of the part.
    const std::int64_t mid = (lo + hi) / 2;
    C a = key(lo);
    C b = key(hi);
    if (b < a) std::swap(a, b);
    const C m = key(mid);
    const C v = m > b ? b : std::max(a, m);

    // Partition: the pivot value lies in the part, so both scans stop inside it.
    std::int64_t i = lo;
    std::int64_t j = hi;
    for (;;) {
      while (key(i) < v) ++i;
      while (key(j) > v) --j;
      if (i >= j) break;
      std::swap(w(i), w(j));
      ++i;
      --j;
      if (i > j) break;
    }

    // Keep the part that holds the middle position(s).
    if (even) {
      if (j == h && i == h + 1) {
        // The halves meet between the two middle positions: the largest of
        // the lower half and the smallest of the upper half.
        T left = w(1);
        for (std::int64_t p = lo; p <= j; ++p)
          if (key(p) > static_cast<C>(left)) left = w(p);
        T right = w(n);
        for (std::int64_t p = i; p <= hi; ++p)
          if (key(p) < static_cast<C>(right)) right = w(p);
        return middle_half_sum<T, C>(left, right);
      }
      if (j < h) lo = i;
      if (i > h + 1) hi = j;
      if (i == j) {
        if (i == h) lo = h;
        if (i == h + 1) hi = h + 1;
      }
    } else {
      if (i == j && i == h + 1) return v;
      if (j < h + 1) lo = i;
      if (i > h + 1) hi = j;
    }
  } while (lo < hi - 1);

  if (even) return middle_half_sum<T, C>(w(h), w(h + 1));
  if (key(lo) > key(hi)) std::swap(w(lo), w(hi));
  return static_cast<C>(w(h + 1));
}

// The place of the first of the highest counters.
std::size_t first_highest(const std::vector<std::int32_t>& counts) {
  return static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// The most frequent value of sorted data whose runs of equal neighbours
// begin with the values `runs`: one counter per run counts its elements, and
// the first run with the highest count wins.
template <class T>
T mode_of_sorted(std::span<const T> sorted, std::span<const T> runs) {
  std::vector<std::int32_t> counts(runs.size(), 0);
  std::size_t run = 0;
  ++counts[0];
  for (std::size_t p = 1; p < sorted.size(); ++p) {
    if (!(sorted[p] == sorted[p - 1])) ++run;
    ++counts[run];
  }
  return runs[first_highest(counts)];
}

}  // namespace

double mean_integer(std::span<const std::int32_t> data) { return mean_of(data); }
double mean_real(std::span<const float> data) { return mean_of(data); }
double mean_double(std::span<const double> data) { return mean_of(data); }

double variance_integer(std::span<const std::int32_t> data, std::optional<double> mean) {
  return variance_of(data, mean);
}
double variance_real(std::span<const float> data, std::optional<double> mean) { return variance_of(data, mean); }
double variance_double(std::span<const double> data, std::optional<double> mean) {
  return variance_of(data, mean);
}

double stddev_integer(std::span<const std::int32_t> data) { return std::sqrt(variance_integer(data)); }
double stddev_real(std::span<const float> data) { return std::sqrt(variance_real(data)); }
double stddev_double(std::span<const double> data) { return std::sqrt(variance_double(data)); }

float median_qsort_integer(std::span<const std::int32_t> data) { return median_of<std::int32_t, float>(data); }
float median_qsort_real(std::span<const float> data) { return median_of<float, float>(data); }
double median_qsort_double(std::span<const double> data) { return median_of<double, double>(data); }

// One counter per value of the range when the range is not much wider than
// the data; a wider range (up to 2^32 values, beyond what 32-bit counters
// can index) would cost far more memory than the data, so those data are
// sorted and their runs counted instead, with the same result.
std::int32_t mode_integer(std::span<const std::int32_t> data) {
  if (data.empty()) return std::numeric_limits<std::int32_t>::max();
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  const std::int64_t smallest = *low;
  const std::int64_t range = std::int64_t{*high} - smallest + 1;
  if (range > 4 * count_of(data) + 1024) {
    std::vector<std::int32_t> sorted(data.begin(), data.end());
    std::sort(sorted.begin(), sorted.end());
    return mode_of_sorted<std::int32_t>(sorted, sort_functions::unique_integers(sorted));
  }
  std::vector<std::int32_t> counts(static_cast<std::size_t>(range), 0);
  for (const std::int32_t x : data) ++counts[static_cast<std::size_t>(x - smallest)];
  return static_cast<std::int32_t>(smallest + static_cast<std::int64_t>(first_highest(counts)));
}

// The sorted copy puts equal values side by side; each run of them is
// counted, and the first run with the highest count gives the value.
float mode_real(std::span<const float> data) {
  if (data.empty() || holds_nan(data)) return std::numeric_limits<float>::quiet_NaN();
  std::vector<float> sorted(data.begin(), data.end());
  sort_functions::sort_real(sorted);

  variable_array::allocatable<float> runs;
  variable_array::push_real_array(runs, sort_functions::unique_reals(sorted));
  const float result = mode_of_sorted<float>(sorted, runs);
  variable_array::splice_real(runs, 0);
  return result;
}

bool is_even(std::int32_t value) { return (static_cast<std::uint32_t>(value) & 1u) == 0; }
bool is_odd(std::int32_t value) { return (static_cast<std::uint32_t>(value) & 1u) == 1; }

}  // namespace statistics
