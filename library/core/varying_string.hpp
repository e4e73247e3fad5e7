// varying_string: text of any length with value semantics.
//
// A string without storage and an empty string are the same value.  Every
// comparison, with fixed-length text or between two strings, takes bytes as
// unsigned values 0 to 255 and treats the shorter operand as padded with
// blanks.  Lengths are 32-bit: a string holds at most 2147483647 characters;
// a longer result is the out-of-memory end.
#pragma once

#include <cstdint>
#include <optional>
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

// Searching -------------------------------------------------------------------
// Positions count from 1; 0 means none.  Characters compare as bytes, and no
// argument is extended with blanks: a trailing blank of a text counts.

// The first occurrence of the substring, or the last one with back.  An empty
// substring is found at 1, or at len + 1 with back.
std::int32_t index_vs_vs(const varying_string& s, const varying_string& substring, bool back = false);
std::int32_t index_vs_ch(const varying_string& s, std::string_view substring, bool back = false);
std::int32_t index_ch_vs(std::string_view s, const varying_string& substring, bool back = false);
// The first character of the string that is in the set, or the last one with
// back; 0 when the string or the set is empty.
std::int32_t scan_vs_vs(const varying_string& s, const varying_string& set, bool back = false);
std::int32_t scan_vs_ch(const varying_string& s, std::string_view set, bool back = false);
std::int32_t scan_ch_vs(std::string_view s, const varying_string& set, bool back = false);
// The first character of the string that is not in the set, or the last one
// with back; 0 when every character is in the set or the string is empty.
std::int32_t verify_vs_vs(const varying_string& s, const varying_string& set, bool back = false);
std::int32_t verify_vs_ch(const varying_string& s, std::string_view set, bool back = false);
std::int32_t verify_ch_vs(std::string_view s, const varying_string& set, bool back = false);

// Editing by position -----------------------------------------------------------
// Each returns a new string; positions outside the string are clamped, never
// an error.

// Characters start to finish; start defaults to 1, finish to the length.
varying_string extract_vs(const varying_string& s, std::optional<std::int32_t> start = std::nullopt,
                          std::optional<std::int32_t> finish = std::nullopt);
varying_string extract_ch(std::string_view s, std::optional<std::int32_t> start = std::nullopt,
                          std::optional<std::int32_t> finish = std::nullopt);
// The string without the characters start to finish (unchanged when finish < start).
varying_string remove_vs(const varying_string& s, std::optional<std::int32_t> start = std::nullopt,
                         std::optional<std::int32_t> finish = std::nullopt);
varying_string remove_ch(std::string_view s, std::optional<std::int32_t> start = std::nullopt,
                         std::optional<std::int32_t> finish = std::nullopt);
// The substring inserted before character start: a start beyond the end
// appends, a start of 0 or below prepends.
varying_string insert_vs_vs(const varying_string& s, std::int32_t start, const varying_string& substring);
varying_string insert_vs_ch(const varying_string& s, std::int32_t start, std::string_view substring);
varying_string insert_ch_vs(std::string_view s, std::int32_t start, const varying_string& substring);
varying_string insert_ch_ch(std::string_view s, std::int32_t start, std::string_view substring);
// The characters start to finish replaced by the substring; when finish <
// start nothing is removed and the substring is inserted at start.
varying_string replace_vs_vs_fixed(const varying_string& s, std::int32_t start, std::int32_t finish,
                                   const varying_string& substring);
varying_string replace_vs_ch_fixed(const varying_string& s, std::int32_t start, std::int32_t finish,
                                   std::string_view substring);
varying_string replace_ch_vs_fixed(std::string_view s, std::int32_t start, std::int32_t finish,
                                   const varying_string& substring);
varying_string replace_ch_ch_fixed(std::string_view s, std::int32_t start, std::int32_t finish,
                                   std::string_view substring);
// The substring written over the string from character start on, extending
// the string where it runs past the end.
varying_string replace_vs_vs_auto(const varying_string& s, std::int32_t start, const varying_string& substring);
varying_string replace_vs_ch_auto(const varying_string& s, std::int32_t start, std::string_view substring);
varying_string replace_ch_vs_auto(std::string_view s, std::int32_t start, const varying_string& substring);
varying_string replace_ch_ch_auto(std::string_view s, std::int32_t start, std::string_view substring);

// Replacing a target text ---------------------------------------------------------
// The first occurrence of the target (the last with back), or with every all
// of them, from the left (from the right with back), replaced by the
// substring.  Occurrences never overlap and text put in is never searched
// again.  An empty target leaves the string as it is (an empty string gives
// the substring).
varying_string replace_vs_vs_vs_target(const varying_string& s, const varying_string& target,
                                       const varying_string& substring, bool every = false, bool back = false);
varying_string replace_vs_vs_ch_target(const varying_string& s, const varying_string& target,
                                       std::string_view substring, bool every = false, bool back = false);
varying_string replace_vs_ch_vs_target(const varying_string& s, std::string_view target,
                                       const varying_string& substring, bool every = false, bool back = false);
varying_string replace_vs_ch_ch_target(const varying_string& s, std::string_view target, std::string_view substring,
                                       bool every = false, bool back = false);
varying_string replace_ch_vs_vs_target(std::string_view s, const varying_string& target,
                                       const varying_string& substring, bool every = false, bool back = false);
varying_string replace_ch_vs_ch_target(std::string_view s, const varying_string& target, std::string_view substring,
                                       bool every = false, bool back = false);
varying_string replace_ch_ch_vs_target(std::string_view s, std::string_view target, const varying_string& substring,
                                       bool every = false, bool back = false);
varying_string replace_ch_ch_ch_target(std::string_view s, std::string_view target, std::string_view substring,
                                       bool every = false, bool back = false);

// count copies of the string one after the other.  A negative count, or a
// result longer than 2147483647 characters, ends the program with a message
// on standard error and exit status 2.
varying_string repeat_(const varying_string& s, std::int32_t count);

// Generic names over the named operations.
inline std::int32_t index(const varying_string& s, const varying_string& sub, bool back = false) {
  return index_vs_vs(s, sub, back);
}
inline std::int32_t index(const varying_string& s, std::string_view sub, bool back = false) {
  return index_vs_ch(s, sub, back);
}
inline std::int32_t index(std::string_view s, const varying_string& sub, bool back = false) {
  return index_ch_vs(s, sub, back);
}
inline std::int32_t scan(const varying_string& s, const varying_string& set, bool back = false) {
  return scan_vs_vs(s, set, back);
}
inline std::int32_t scan(const varying_string& s, std::string_view set, bool back = false) {
  return scan_vs_ch(s, set, back);
}
inline std::int32_t scan(std::string_view s, const varying_string& set, bool back = false) {
  return scan_ch_vs(s, set, back);
}
inline std::int32_t verify(const varying_string& s, const varying_string& set, bool back = false) {
  return verify_vs_vs(s, set, back);
}
inline std::int32_t verify(const varying_string& s, std::string_view set, bool back = false) {
  return verify_vs_ch(s, set, back);
}
inline std::int32_t verify(std::string_view s, const varying_string& set, bool back = false) {
  return verify_ch_vs(s, set, back);
}
inline varying_string extract(const varying_string& s, std::optional<std::int32_t> start = std::nullopt,
                              std::optional<std::int32_t> finish = std::nullopt) {
  return extract_vs(s, start, finish);
}
inline varying_string extract(std::string_view s, std::optional<std::int32_t> start = std::nullopt,
                              std::optional<std::int32_t> finish = std::nullopt) {
  return extract_ch(s, start, finish);
}
inline varying_string remove(const varying_string& s, std::optional<std::int32_t> start = std::nullopt,
                             std::optional<std::int32_t> finish = std::nullopt) {
  return remove_vs(s, start, finish);
}
inline varying_string remove(std::string_view s, std::optional<std::int32_t> start = std::nullopt,
                             std::optional<std::int32_t> finish = std::nullopt) {
  return remove_ch(s, start, finish);
}
inline varying_string insert(const varying_string& s, std::int32_t start, const varying_string& sub) {
  return insert_vs_vs(s, start, sub);
}
inline varying_string insert(const varying_string& s, std::int32_t start, std::string_view sub) {
  return insert_vs_ch(s, start, sub);
}
inline varying_string insert(std::string_view s, std::int32_t start, const varying_string& sub) {
  return insert_ch_vs(s, start, sub);
}
inline varying_string insert(std::string_view s, std::int32_t start, std::string_view sub) {
  return insert_ch_ch(s, start, sub);
}
inline varying_string replace(const varying_string& s, std::int32_t start, std::int32_t finish,
                              const varying_string& sub) {
  return replace_vs_vs_fixed(s, start, finish, sub);
}
inline varying_string replace(const varying_string& s, std::int32_t start, std::int32_t finish, std::string_view sub) {
  return replace_vs_ch_fixed(s, start, finish, sub);
}
inline varying_string replace(std::string_view s, std::int32_t start, std::int32_t finish, const varying_string& sub) {
  return replace_ch_vs_fixed(s, start, finish, sub);
}
inline varying_string replace(std::string_view s, std::int32_t start, std::int32_t finish, std::string_view sub) {
  return replace_ch_ch_fixed(s, start, finish, sub);
}
inline varying_string replace(const varying_string& s, std::int32_t start, const varying_string& sub) {
  return replace_vs_vs_auto(s, start, sub);
}
inline varying_string replace(const varying_string& s, std::int32_t start, std::string_view sub) {
  return replace_vs_ch_auto(s, start, sub);
}
inline varying_string replace(std::string_view s, std::int32_t start, const varying_string& sub) {
  return replace_ch_vs_auto(s, start, sub);
}
inline varying_string replace(std::string_view s, std::int32_t start, std::string_view sub) {
  return replace_ch_ch_auto(s, start, sub);
}
inline varying_string replace(const varying_string& s, const varying_string& target, const varying_string& sub,
                              bool every = false, bool back = false) {
  return replace_vs_vs_vs_target(s, target, sub, every, back);
}
inline varying_string replace(const varying_string& s, const varying_string& target, std::string_view sub,
                              bool every = false, bool back = false) {
  return replace_vs_vs_ch_target(s, target, sub, every, back);
}
inline varying_string replace(const varying_string& s, std::string_view target, const varying_string& sub,
                              bool every = false, bool back = false) {
  return replace_vs_ch_vs_target(s, target, sub, every, back);
}
inline varying_string replace(const varying_string& s, std::string_view target, std::string_view sub,
                              bool every = false, bool back = false) {
  return replace_vs_ch_ch_target(s, target, sub, every, back);
}
inline varying_string replace(std::string_view s, const varying_string& target, const varying_string& sub,
                              bool every = false, bool back = false) {
  return replace_ch_vs_vs_target(s, target, sub, every, back);
}
inline varying_string replace(std::string_view s, const varying_string& target, std::string_view sub,
                              bool every = false, bool back = false) {
  return replace_ch_vs_ch_target(s, target, sub, every, back);
}
inline varying_string replace(std::string_view s, std::string_view target, const varying_string& sub,
                              bool every = false, bool back = false) {
  return replace_ch_ch_vs_target(s, target, sub, every, back);
}
inline varying_string replace(std::string_view s, std::string_view target, std::string_view sub, bool every = false,
                              bool back = false) {
  return replace_ch_ch_ch_target(s, target, sub, every, back);
}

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
