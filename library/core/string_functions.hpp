// Free-standing operations on text: case maps, and text to number
// conversions by the free-format numeric read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/varying_string.hpp"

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
