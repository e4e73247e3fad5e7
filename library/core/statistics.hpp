// Summary values of one-dimensional arrays of 32-bit integers, single- and
// double-precision values: mean, sample variance and standard deviation,
// median and mode; and the parity of an integer.  Nothing here keeps state
// or prints, and no argument is changed (the median and the mode work on
// copies).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace statistics {

// The mean: every element, in double precision, divided by the count and
// the quotients added in index order in double precision; the sum is then
// rounded to single precision and returned as a double (0 for no element).
// A sum beyond the single-precision range is returned unrounded.
double mean_integer(std::span<const std::int32_t> data);
double mean_real(std::span<const float> data);
double mean_double(std::span<const double> data);

// The sample variance: the squares (x - m)^2 added in index order in double
// precision and divided by n - 1, where m is the given mean or else the mean
// above.  One element divides by 0 (NaN when the sum is 0, else infinity);
// no element gives -0.
double variance_integer(std::span<const std::int32_t> data, std::optional<double> mean = std::nullopt);
double variance_real(std::span<const float> data, std::optional<double> mean = std::nullopt);
double variance_double(std::span<const double> data, std::optional<double> mean = std::nullopt);

// The square root of the variance about the data's own mean.
double stddev_integer(std::span<const std::int32_t> data);
double stddev_real(std::span<const float> data);
double stddev_double(std::span<const double> data);

// The median by partial quicksort selection on a copy: the middle value of
// the sorted data for an odd count, half the sum of the two middle values
// for an even count, 0 for no element.  Integer data are compared and
// halved in single precision (their two middle values added exactly first).
// A NaN in the data gives NaN.
float median_qsort_integer(std::span<const std::int32_t> data);
float median_qsort_real(std::span<const float> data);
double median_qsort_double(std::span<const double> data);

// The most frequent value; among equally frequent values the smallest.  No
// element gives 2147483647 for integers and NaN for single-precision data,
// as does a NaN in those data.
std::int32_t mode_integer(std::span<const std::int32_t> data);
float mode_real(std::span<const float> data);

// Parity by the lowest bit, for negative values too.
bool is_even(std::int32_t value);
bool is_odd(std::int32_t value);

}  // namespace statistics
