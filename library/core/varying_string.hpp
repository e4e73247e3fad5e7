// varying_string: text of any length with value semantics.
//
// A string without storage and an empty string are the same value.  Every
// comparison, with fixed-length text or between two strings, takes bytes as
// unsigned values 0 to 255 and treats the shorter operand as padded with
// blanks.  Lengths are 32-bit: a string holds at most 2147483647 characters;
// a longer result is the out-of-memory end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.hpp"

namespace iso_varying_string {

inline constexpr std::int64_t max_length = 2147483647;

struct varying_string {
  std::string chars;

  varying_string() = default;
  explicit varying_string(std::string_view text) : chars(text) {}
  varying_string& operator=(std::string_view text);

  std::string_view view() const { return chars; }
  operator std::string_view() const { return chars; }  // NOLINT: its text of its own length
};

// Construction, length and conversion
varying_string var_str_(std::string_view text);
std::int32_t len_(const varying_string& s);
std::int32_t len_trim_(const varying_string& s);
std::string char_auto(const varying_string& s);
std::string char_fixed(const varying_string& s, std::int32_t length);
std::vector<std::string> sarray_to_c(std::span<const varying_string> strings);
// Code 0 to 255 of the first character; 0 for an empty string.
std::int32_t ichar_(const varying_string& s);
std::int32_t iachar_(const varying_string& s);

// Assignment (target first)
void op_assign_vs_vs(varying_string& target, const varying_string& source);
void op_assign_vs_ch(varying_string& target, std::string_view source);
// Fixed-length target of the caller's length: cut or blank-filled.
void op_assign_ch_vs(std::span<char> target, const varying_string& source);
template <std::size_t N>
void op_assign_ch_vs(runtime::fixed_text<N>& target, const varying_string& source) {
  target = source.view();
}

// Concatenation
varying_string op_concat_vs_vs(const varying_string& a, const varying_string& b);
varying_string op_concat_vs_ch(const varying_string& a, std::string_view b);
varying_string op_concat_ch_vs(std::string_view a, const varying_string& b);

// Comparisons: the shorter operand counts as padded with blanks.
bool op_eq_vs_vs(const varying_string& a, const varying_string& b);
bool op_eq_vs_ch(const varying_string& a, std::string_view b);
bool op_eq_ch_vs(std::string_view a, const varying_string& b);
bool op_ne_vs_vs(const varying_string& a, const varying_string& b);
bool op_ne_vs_ch(const varying_string& a, std::string_view b);
bool op_ne_ch_vs(std::string_view a, const varying_string& b);
bool op_lt_vs_vs(const varying_string& a, const varying_string& b);
bool op_lt_vs_ch(const varying_string& a, std::string_view b);
bool op_lt_ch_vs(std::string_view a, const varying_string& b);
bool op_le_vs_vs(const varying_string& a, const varying_string& b);
bool op_le_vs_ch(const varying_string& a, std::string_view b);
bool op_le_ch_vs(std::string_view a, const varying_string& b);
bool op_gt_vs_vs(const varying_string& a, const varying_string& b);
bool op_gt_vs_ch(const varying_string& a, std::string_view b);
bool op_gt_ch_vs(std::string_view a, const varying_string& b);
bool op_ge_vs_vs(const varying_string& a, const varying_string& b);
bool op_ge_vs_ch(const varying_string& a, std::string_view b);
bool op_ge_ch_vs(std::string_view a, const varying_string& b);
bool llt_vs_vs(const varying_string& a, const varying_string& b);
bool llt_vs_ch(const varying_string& a, std::string_view b);
bool llt_ch_vs(std::string_view a, const varying_string& b);
bool lle_vs_vs(const varying_string& a, const varying_string& b);
bool lle_vs_ch(const varying_string& a, std::string_view b);
bool lle_ch_vs(std::string_view a, const varying_string& b);
bool lgt_vs_vs(const varying_string& a, const varying_string& b);
bool lgt_vs_ch(const varying_string& a, std::string_view b);
bool lgt_ch_vs(std::string_view a, const varying_string& b);
bool lge_vs_vs(const varying_string& a, const varying_string& b);
bool lge_vs_ch(const varying_string& a, std::string_view b);
bool lge_ch_vs(std::string_view a, const varying_string& b);

// Trimming and adjusting
varying_string trim_(const varying_string& s);
varying_string adjustl_(const varying_string& s);
varying_string adjustr_(const varying_string& s);

// Operators over the named operations.
inline varying_string operator+(const varying_string& a, const varying_string& b) { return op_concat_vs_vs(a, b); }
inline varying_string operator+(const varying_string& a, std::string_view b) { return op_concat_vs_ch(a, b); }
inline varying_string operator+(std::string_view a, const varying_string& b) { return op_concat_ch_vs(a, b); }
inline bool operator==(const varying_string& a, const varying_string& b) { return op_eq_vs_vs(a, b); }
inline bool operator==(const varying_string& a, std::string_view b) { return op_eq_vs_ch(a, b); }
inline bool operator<(const varying_string& a, const varying_string& b) { return op_lt_vs_vs(a, b); }
inline bool operator<(const varying_string& a, std::string_view b) { return op_lt_vs_ch(a, b); }
inline bool operator<(std::string_view a, const varying_string& b) { return op_lt_ch_vs(a, b); }
inline bool operator<=(const varying_string& a, const varying_string& b) { return op_le_vs_vs(a, b); }
inline bool operator<=(const varying_string& a, std::string_view b) { return op_le_vs_ch(a, b); }
inline bool operator<=(std::string_view a, const varying_string& b) { return op_le_ch_vs(a, b); }
inline bool operator>(const varying_string& a, const varying_string& b) { return op_gt_vs_vs(a, b); }
inline bool operator>(const varying_string& a, std::string_view b) { return op_gt_vs_ch(a, b); }
inline bool operator>(std::string_view a, const varying_string& b) { return op_gt_ch_vs(a, b); }
inline bool operator>=(const varying_string& a, const varying_string& b) { return op_ge_vs_vs(a, b); }
inline bool operator>=(const varying_string& a, std::string_view b) { return op_ge_vs_ch(a, b); }
inline bool operator>=(std::string_view a, const varying_string& b) { return op_ge_ch_vs(a, b); }

}  // namespace iso_varying_string
