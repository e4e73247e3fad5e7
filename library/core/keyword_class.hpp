// Keyword files: settings written as keyword/value lines.
//
// The caller declares the valid keywords; each line of a file names one of
// them, alone (a switch) or followed by a value.  A keyword given on several
// lines collects one value per line, in the order given.  Keywords are not
// case-sensitive (they are upper-cased before they are looked up or stored);
// values keep their case.
//
// Line format: leading blanks are ignored; the keyword runs to the first
// blank; the rest of the line without its leading and trailing blanks is the
// value.  Files are read 1000 characters per line with "!" and "#" as
// comment characters: lines whose first non-blank character is one of them
// and blank lines are passed over, and a comment after text is dropped.
// Written lines are the keyword alone, or the keyword, one blank and one
// value.
//
// Messages are free-format lines on standard error, except the lookup
// messages "kwd not found: " and "value not found for keyword: ", which go to
// standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/hash_table.hpp"
#include "core/varying_string.hpp"
#include "runtime/text.hpp"
#include "runtime/units.hpp"

namespace keyword_class {

using iso_varying_string::varying_string;

// Joins the values of one keyword in a lookup.  A value may hold it too: the
// object keeps where each value ends, so a value comes back as it was given.
inline constexpr std::string_view delimiter = "&";

struct keyword_object {
  // The undeclared keywords met, upper-cased, in the order met.
  std::vector<varying_string> bad_keywords;
  // Declared keywords (upper case) -> the 32-bit value 1.
  hash_table::hash_table_object valid_keywords;
  // Every keyword given -> its values joined by the delimiter in the order
  // given; the empty text for a keyword given without value.
  hash_table::hash_table_object keyword_values;
  // Every keyword given with values -> their number (32-bit); a keyword
  // given without value has no entry.
  hash_table::hash_table_object value_counts;
  // Every keyword given with values -> where each of its values ends in the
  // joined text: one 64-bit offset (memory order) per value, the offset
  // just after its last character.
  hash_table::hash_table_object value_ends;
  bool initialised = false;
};

// The result of a lookup: one value, or several joined by the delimiter.
// A lookup also gives the offset just after each value in `value`, so that
// values holding the delimiter are taken apart as they were given.  A
// keyvalue without them (one the caller builds) is taken apart at each
// delimiter; one value is always the whole text.
struct keyvalue {
  varying_string value;
  std::int32_t nvalues = 0;
  std::vector<std::int64_t> value_ends{};
};

// Set-up and parsing ----------------------------------------------------------

// Sets the object up empty for the list of valid keywords (compared without
// trailing blanks, in upper case); whatever it held is dropped.  A keyword
// listed twice stops the program.
void initialise_keyword_object(keyword_object& object, std::span<const varying_string> valid);

// Adds the keyword and value of one line; false when the line was refused.
// A line without any blank is all keyword.
bool parse_line(keyword_object& object, std::string_view line);
bool parse_varstr_line(keyword_object& object, const varying_string& line);
inline bool parse_line(keyword_object& object, const varying_string& line) { return parse_varstr_line(object, line); }

// Parses the lines of the text file open on the unit.  True when the file
// was read to its end; at the first line refused, the line is reported
// (unless silent) and the result is false: the rest is not read, and what
// the earlier lines added stays.
bool parse_file(keyword_object& object, std::int32_t unit, bool silent = false);

// Opens the existing file, parses it and closes it.  A file that cannot be
// opened is reported and gives false.
bool open_then_parse(keyword_object& object, std::string_view name, bool silent = false);
bool open_then_parse_varstr(keyword_object& object, const varying_string& name);
inline bool open_then_parse(keyword_object& object, const varying_string& name) {
  return open_then_parse_varstr(object, name);
}

// Adding directly (true when added) -------------------------------------------
// Refused: an object not initialised, an undeclared keyword (it is added to
// bad_keywords), a value for a keyword given without value, and a keyword
// without value that was given before.

bool add_keyword(keyword_object& object, std::string_view keyword, std::string_view value);
bool add_varstr_keyword(keyword_object& object, const varying_string& keyword, std::string_view value);
bool add_key_varstr_word(keyword_object& object, std::string_view keyword, const varying_string& value);
bool add_varstr_key_varstr_word(keyword_object& object, const varying_string& keyword, const varying_string& value);
bool add_keyword_novalue(keyword_object& object, std::string_view keyword);
bool add_varstr_keyword_novalue(keyword_object& object, const varying_string& keyword);

inline bool add_keyword(keyword_object& object, const varying_string& keyword, std::string_view value) {
  return add_varstr_keyword(object, keyword, value);
}
inline bool add_keyword(keyword_object& object, std::string_view keyword, const varying_string& value) {
  return add_key_varstr_word(object, keyword, value);
}
inline bool add_keyword(keyword_object& object, const varying_string& keyword, const varying_string& value) {
  return add_varstr_key_varstr_word(object, keyword, value);
}
inline bool add_keyword_novalue(keyword_object& object, const varying_string& keyword) {
  return add_varstr_keyword_novalue(object, keyword);
}

// Queries -------------------------------------------------------------------
// The keyword is upper-cased and trimmed first.  On an object that is not
// initialised each writes a message and gives false, 0 or an empty value.

// The keyword was given, with or without value.
bool keyword_exists(keyword_object& object, std::string_view keyword);
bool varstr_keyword_exists(keyword_object& object, const varying_string& keyword);
// The keyword was given with at least one value.
bool keyword_has_value(keyword_object& object, std::string_view keyword);
bool varstr_keyword_has_value(keyword_object& object, const varying_string& keyword);
// Its number of values; 0 when it has none or was not given.
std::int32_t get_num_value(keyword_object& object, std::string_view keyword);
std::int32_t get_num_value_varstr(keyword_object& object, const varying_string& keyword);

// All values joined, with their count.  A keyword not given is reported on
// standard output and gives the empty value with count 0; a keyword given
// without value is reported on standard output and stops the program.
keyvalue get_keyword_value(keyword_object& object, std::string_view keyword);
keyvalue get_keyword_value_varstr(keyword_object& object, const varying_string& keyword);

// The n-th value (counted from 1) with count 1.  A keyword of at most one
// value gives its lookup whatever n is; an n outside 1 to the count is
// reported and gives all values.
keyvalue get_one_keyword_value(keyword_object& object, std::string_view keyword, std::int32_t n);
keyvalue get_one_keyword_value_varstr(keyword_object& object, const varying_string& keyword, std::int32_t n);

// The values of a lookup as nvalues separate strings.  Split at the
// delimiter (a keyvalue without value ends), surplus fields stay in the last
// string and missing ones are empty: no text is dropped.
std::vector<varying_string> split_keyvalue(const keyvalue& kv);

// Removes the keyword and its values; it stays valid and may be given again.
// False when it was not given.
bool delete_keyword(keyword_object& object, std::string_view keyword);
bool delete_varstr_keyword(keyword_object& object, const varying_string& keyword);

inline bool keyword_exists(keyword_object& object, const varying_string& keyword) {
  return varstr_keyword_exists(object, keyword);
}
inline bool keyword_has_value(keyword_object& object, const varying_string& keyword) {
  return varstr_keyword_has_value(object, keyword);
}
inline std::int32_t get_num_value(keyword_object& object, const varying_string& keyword) {
  return get_num_value_varstr(object, keyword);
}
inline keyvalue get_keyword_value(keyword_object& object, const varying_string& keyword) {
  return get_keyword_value_varstr(object, keyword);
}
inline keyvalue get_one_keyword_value(keyword_object& object, const varying_string& keyword, std::int32_t n) {
  return get_one_keyword_value_varstr(object, keyword, n);
}
inline bool delete_keyword(keyword_object& object, const varying_string& keyword) {
  return delete_varstr_keyword(object, keyword);
}

// Assignments from a lookup (target first) ----------------------------------
// The scalar forms take the first value; the array forms make the target
// exactly nvalues elements long.  Numbers are read by the free-format read:
// text that holds no number is the input/output failure (exit status 2).

void assign_keyword_to_varstring(varying_string& target, const keyvalue& kv);
// Fixed-length text of the caller's length: blank-filled or cut.
void assign_keyword_to_string(std::span<char> target, const keyvalue& kv);
template <std::size_t N>
void assign_keyword_to_string(runtime::fixed_text<N>& target, const keyvalue& kv) {
  assign_keyword_to_string(std::span<char>(target.data(), N), kv);
}
void assign_keyword_to_int(std::int32_t& target, const keyvalue& kv);
void assign_keyword_to_real(float& target, const keyvalue& kv);
void assign_keyword_to_double(double& target, const keyvalue& kv);
void assign_keyword_to_vstring_array(std::vector<varying_string>& target, const keyvalue& kv);
void assign_keyword_to_intarray(std::vector<std::int32_t>& target, const keyvalue& kv);
void assign_keyword_to_realarray(std::vector<float>& target, const keyvalue& kv);
void assign_keyword_to_doublearray(std::vector<double>& target, const keyvalue& kv);

inline void assign(varying_string& target, const keyvalue& kv) { assign_keyword_to_varstring(target, kv); }
inline void assign(std::span<char> target, const keyvalue& kv) { assign_keyword_to_string(target, kv); }
template <std::size_t N>
void assign(runtime::fixed_text<N>& target, const keyvalue& kv) {
  assign_keyword_to_string(target, kv);
}
inline void assign(std::int32_t& target, const keyvalue& kv) { assign_keyword_to_int(target, kv); }
inline void assign(float& target, const keyvalue& kv) { assign_keyword_to_real(target, kv); }
inline void assign(double& target, const keyvalue& kv) { assign_keyword_to_double(target, kv); }
inline void assign(std::vector<varying_string>& target, const keyvalue& kv) {
  assign_keyword_to_vstring_array(target, kv);
}
inline void assign(std::vector<std::int32_t>& target, const keyvalue& kv) { assign_keyword_to_intarray(target, kv); }
inline void assign(std::vector<float>& target, const keyvalue& kv) { assign_keyword_to_realarray(target, kv); }
inline void assign(std::vector<double>& target, const keyvalue& kv) { assign_keyword_to_doublearray(target, kv); }

// Printing ------------------------------------------------------------------

// Writes the object in the line format on the unit, the keywords in the
// walk order of keyword_values and the values of each in the order given.
// An object that holds no keyword writes nothing.
void print_keyword_object(keyword_object& object, std::int32_t unit = runtime::stdout_unit);

// Prints the object into the named file, which then holds exactly those
// lines.  A file that cannot be opened is reported and nothing is written.
void open_then_print(keyword_object& object, std::string_view name);
void open_then_print_varstr(keyword_object& object, const varying_string& name);
inline void open_then_print(keyword_object& object, const varying_string& name) {
  open_then_print_varstr(object, name);
}

}  // namespace keyword_class
