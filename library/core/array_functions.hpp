// Whole-array comparison and reversed copies of one-dimensional arrays.
//
// A comparison runs over the first array's elements; the second array must
// hold at least as many (a shorter one compares unequal).  Floating-point
// elements compare as the processor does: NaN equals nothing, -0 equals +0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace array_functions {

bool logical_eq_logical(std::span<const bool> a, std::span<const bool> b);
bool logical_neq_logical(std::span<const bool> a, std::span<const bool> b);
bool char_eq_char(std::span<const char> a, std::span<const char> b);
bool char_neq_char(std::span<const char> a, std::span<const char> b);
bool double_eq_double(std::span<const double> a, std::span<const double> b);
bool double_neq_double(std::span<const double> a, std::span<const double> b);
bool real_eq_real(std::span<const float> a, std::span<const float> b);
bool real_neq_real(std::span<const float> a, std::span<const float> b);
bool int_eq_int(std::span<const std::int32_t> a, std::span<const std::int32_t> b);
bool int_neq_int(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

std::vector<bool> reverse_logical(std::span<const bool> a);
std::vector<char> reverse_char(std::span<const char> a);
std::vector<double> reverse_double(std::span<const double> a);
std::vector<float> reverse_real(std::span<const float> a);
std::vector<std::int32_t> reverse_int(std::span<const std::int32_t> a);

}  // namespace array_functions
