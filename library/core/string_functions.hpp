// Free-standing operations on text: case maps, character tests, tokenizers,
// counting, splitting and joining, integer ranges, and text to number
// conversions by the free-format numeric read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable_array.hpp"
#include "core/varying_string.hpp"
#include "runtime/text.hpp"

namespace string_functions {

// Case maps ------------------------------------------------------------------
// Only the ASCII letters change; every byte of value 128 to 255 becomes the
// NUL byte; the length never changes.
std::string upper_case(std::string_view text);
std::string lower_case(std::string_view text);
std::string toggle_case(std::string_view text);
void upper_case_sub(std::span<char> text);
void lower_case_sub(std::span<char> text);
void toggle_case_sub(std::span<char> text);
void upper_case_sub(std::string& text);
void lower_case_sub(std::string& text);
void toggle_case_sub(std::string& text);
void upper_case_array_sub(std::span<std::string> texts);
void lower_case_array_sub(std::span<std::string> texts);
void toggle_case_array_sub(std::span<std::string> texts);

// The 256-entry tables behind the case maps.
const std::array<char, 256>& upper_case_table();
const std::array<char, 256>& lower_case_table();
const std::array<char, 256>& toggle_case_table();

// Character tests ---------------------------------------------------------------
// The first three look at the text without its leading and trailing blanks;
// a blank or empty text passes every class test.
bool is_numeric(std::string_view text);     // only the digits 0 to 9
bool is_alpha(std::string_view text);       // only the ASCII letters
bool is_lower_case(std::string_view text);  // no upper-case ASCII letter
bool is_upper_case(std::string_view text);  // no lower-case ASCII letter
// Mapping every byte b of the text to map[b] leaves the text unchanged.
bool is_in_map(std::string_view text, std::span<const char, 256> map);

// Tokenizers ---------------------------------------------------------------------
// Both walk the line from the 1-based position pos (a position below 1
// counts as 1) and leave pos after the token.

// The next word: it starts at an ASCII letter and runs to the next byte of
// value 32 or less or comma.  The result has max(0, len(line) - pos + 1)
// characters (pos as it comes in): the word, blank-padded.  pos becomes the
// place of the delimiter, or len + 1 at the end of the line, and passes over
// a comma there.  Without a word the result is blank and pos stays, but still
// passes over a comma under it.
std::string getword(std::string_view line, std::int32_t& pos);
// The next token of bytes above 32, blank-padded (or cut) to 2000
// characters; pos becomes the place of the byte that ends it, or len + 1.
// Without a token the result is blank and pos stays.
runtime::fixed_text<2000> gettext(std::string_view line, std::int32_t& pos);

// Counting, splitting and joining --------------------------------------------
// Bytes of the whole text (trailing blanks included) equal to the first
// character of c; 0 for an empty text or an empty c.
std::int32_t count_character(std::string_view text, std::string_view c);
std::int32_t count_character_vstr(const iso_varying_string::varying_string& text, std::string_view c);
// The fields between the delimiter's first character: count_character + 1 of
// them, blanks and empty fields kept.  An empty delimiter gives one field,
// the whole text.
std::vector<iso_varying_string::varying_string> split_string(std::string_view text, std::string_view d);
// The elements one after the other with the delimiter between them, each at
// its full length.
std::string join_varstring(std::span<const iso_varying_string::varying_string> list, std::string_view delimiter);
std::string join_varstring_nodelim(std::span<const iso_varying_string::varying_string> list);
std::string join_string(std::span<const std::string> list, std::string_view delimiter);
std::string join_string_nodelim(std::span<const std::string> list);

// The integers of a range written "first-last" (ascending or descending,
// both ends included) or of a single number, replacing the list's content.
// The list keeps its lower bound (1 for a list that held nothing).  Text with
// two or more "-", and ends that are no integers, end the program with the
// input/output failure (exit status 2).
void expand_range(std::string_view text, variable_array::allocatable<std::int32_t>& list);

// Text to number -------------------------------------------------------------
// The whole text is read by the free-format rules; only its first item
// counts.  Text without a valid number ends the program with the
// input/output failure (exit status 2).
std::int32_t str_to_int(std::string_view text);
float str_to_real(std::string_view text);
double str_to_double(std::string_view text);
std::int32_t varstr_to_int(const iso_varying_string::varying_string& text);
float varstr_to_real(const iso_varying_string::varying_string& text);
double varstr_to_double(const iso_varying_string::varying_string& text);

void assign_str_to_int(std::int32_t& target, std::string_view source);
void assign_str_to_real(float& target, std::string_view source);
void assign_str_to_double(double& target, std::string_view source);
void assign_varstr_to_int(std::int32_t& target, const iso_varying_string::varying_string& source);
void assign_varstr_to_real(float& target, const iso_varying_string::varying_string& source);
void assign_varstr_to_double(double& target, const iso_varying_string::varying_string& source);

// Element i of the source sets element i of the target; the target grows to
// the source's size when it is smaller, and elements beyond stay as they were.
void assign_str_to_int_array(std::vector<std::int32_t>& target, std::span<const std::string> source);
void assign_str_to_real_array(std::vector<float>& target, std::span<const std::string> source);
void assign_str_to_double_array(std::vector<double>& target, std::span<const std::string> source);
void assign_varstr_to_int_array(std::vector<std::int32_t>& target,
                                std::span<const iso_varying_string::varying_string> source);
void assign_varstr_to_real_array(std::vector<float>& target,
                                 std::span<const iso_varying_string::varying_string> source);
void assign_varstr_to_double_array(std::vector<double>& target,
                                   std::span<const iso_varying_string::varying_string> source);

}  // namespace string_functions
