/*
 * Element-wise equality and reversed copies for spans of bool, char, double, float and 32-bit
 * integers, all sent through two templates: one compares the first span against the start of the
 * second, the other copies in reverse order. Each "neq" function is the exact negation of its "eq"
 * partner.
 */
#include "core/array_functions.hpp"

namespace array_functions {
namespace {

template <class T>
bool all_equal(std::span<const T> a, std::span<const T> b) {
  // A longer b is allowed because its extra elements are never looked at, so {1,2} equals {1,2,3}
  // while {1,2,3} does not equal {1,2}; an empty a equals any b.
  if (b.size() < a.size()) return false;
  for (std::size_t p = 0; p < a.size(); ++p) {
    if (!(a[p] == b[p])) return false;
  }
  return true;
}

template <class T>
std::vector<T> reversed(std::span<const T> a) {
  // Reverse iterators fill a new vector, so an empty span gives an empty vector.
  return std::vector<T>(a.rbegin(), a.rend());
}

}  // namespace

bool logical_eq_logical(std::span<const bool> a, std::span<const bool> b) { return all_equal(a, b); }
bool logical_neq_logical(std::span<const bool> a, std::span<const bool> b) { return !all_equal(a, b); }
bool char_eq_char(std::span<const char> a, std::span<const char> b) { return all_equal(a, b); }
bool char_neq_char(std::span<const char> a, std::span<const char> b) { return !all_equal(a, b); }
bool double_eq_double(std::span<const double> a, std::span<const double> b) { return all_equal(a, b); }
bool double_neq_double(std::span<const double> a, std::span<const double> b) { return !all_equal(a, b); }
bool real_eq_real(std::span<const float> a, std::span<const float> b) { return all_equal(a, b); }
bool real_neq_real(std::span<const float> a, std::span<const float> b) { return !all_equal(a, b); }
bool int_eq_int(std::span<const std::int32_t> a, std::span<const std::int32_t> b) { return all_equal(a, b); }
bool int_neq_int(std::span<const std::int32_t> a, std::span<const std::int32_t> b) { return !all_equal(a, b); }

std::vector<bool> reverse_logical(std::span<const bool> a) { return reversed(a); }
std::vector<char> reverse_char(std::span<const char> a) { return reversed(a); }
std::vector<double> reverse_double(std::span<const double> a) { return reversed(a); }
std::vector<float> reverse_real(std::span<const float> a) { return reversed(a); }
std::vector<std::int32_t> reverse_int(std::span<const std::int32_t> a) { return reversed(a); }

}  // namespace array_functions
