// Sorting one-dimensional arrays and finding runs of equal neighbours.
//
// The index quicksorts leave the data in place and write the permutation
// that orders them ascending: element k of the index array is the position
// (from 1) of the k-th smallest datum.  The order they give to equal data is
// fixed by the algorithm and is part of the result (callers rely on it), so
// the algorithm must not be changed.  Texts are ordered by an index heapsort,
// bytes compared as unsigned values.  Neither sort keeps equal data in their
// original order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sort_functions {

// The ascending permutation of the positions 1 to n of the data, written to
// ind[0] to ind[n - 1] (nothing is written when n is 0).  An index array of
// fewer than n elements is refused: a message and a stop with exit status 1.
// NaN data give some permutation and nothing worse.
void qsortd_integer(std::span<std::int32_t> ind, std::span<const std::int32_t> data);
void qsortd_real(std::span<std::int32_t> ind, std::span<const float> data);
void qsortd_double(std::span<std::int32_t> ind, std::span<const double> data);

// The data rearranged in place by the permutation of their qsortd twin.
void sort_integer(std::span<std::int32_t> data);
void sort_real(std::span<float> data);
void sort_double(std::span<double> data);

// The ascending key permutation (positions 1 to n) of the heapsort, and the
// texts rearranged in place by it.
std::vector<std::int32_t> sort_strings_return_keys(std::span<const std::string> texts);
void sort_string(std::span<std::string> texts);

// Copies in reverse order.
std::vector<std::int32_t> reverse_integer(std::span<const std::int32_t> data);
std::vector<float> reverse_real(std::span<const float> data);
std::vector<double> reverse_double(std::span<const double> data);
std::vector<std::string> reverse_string(std::span<const std::string> texts);

// Runs of equal neighbours: the mask marks the first element of every run
// (a NaN always starts one; -0 and +0 are equal), the count is the number of
// runs and the unique arrays hold the marked elements in order.  They do not
// sort: on unsorted data they find runs, not distinct values.
std::vector<bool> unique_integer_mask(std::span<const std::int32_t> data);
std::vector<bool> unique_real_mask(std::span<const float> data);
std::vector<bool> unique_double_mask(std::span<const double> data);
std::vector<bool> unique_string_mask(std::span<const std::string> texts);
std::int32_t num_unique_integers(std::span<const std::int32_t> data);
std::int32_t num_unique_reals(std::span<const float> data);
std::int32_t num_unique_doubles(std::span<const double> data);
std::int32_t num_unique_strings(std::span<const std::string> texts);
std::vector<std::int32_t> unique_integers(std::span<const std::int32_t> data);
std::vector<float> unique_reals(std::span<const float> data);
std::vector<double> unique_doubles(std::span<const double> data);
std::vector<std::string> unique_strings(std::span<const std::string> texts);

namespace detail {
// The quicksort's central position in the part i to j: (j - i) * r + i in
// single precision (product and sum each rounded), truncated, and kept
// inside the part, which rounding can leave when positions pass 2^24.
std::int64_t central_position(std::int64_t i, std::int64_t j, float r);
}  // namespace detail

}  // namespace sort_functions
