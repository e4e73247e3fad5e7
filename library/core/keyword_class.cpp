#include "core/keyword_class.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "core/file_functions.hpp"
#include "core/string_functions.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"

namespace keyword_class {
namespace {

constexpr std::size_t line_length = 1000;
constexpr std::string_view comment_characters = "!#";
constexpr std::int32_t largest_table_bits = 30;

constexpr std::string_view not_initialised = "KEYWORD_PARSER :: ERROR! Key object not initialised!";

// The form in which a keyword is looked up and stored.
std::string key_of(std::string_view keyword) { return string_functions::upper_case(runtime::trim_right(keyword)); }

[[noreturn]] void table_failure(std::string_view message) { runtime::stop_with_text(message, runtime::exit_error); }

// The lookups below leave the table's cursor on the keyword's item when
// they find it.
bool given(keyword_object& object, std::string_view key) {
  return hash_table::find_item_string_key(object.keyword_values, key);
}
bool counted(keyword_object& object, std::string_view key) {
  return hash_table::find_item_string_key(object.value_counts, key);
}

// Steps shared by both ways of adding: false (with the key recorded as bad
// where undeclared) when the key cannot be taken at all.
bool may_add(keyword_object& object, const std::string& key) {
  if (!object.initialised) {
    runtime::write_list(runtime::stderr_unit, not_initialised);
    return false;
  }
  if (!hash_table::find_item_string_key(object.valid_keywords, key)) {
    object.bad_keywords.emplace_back(key);
    return false;
  }
  return true;
}

// The value after the earlier ones: both entries of the keyword are deleted
// and added again, so that it stands after the other keywords of its bucket.
// The joined text is moved, not copied, so that collecting many values of
// one keyword costs time in proportion to their length.
void add_further_value(keyword_object& object, const std::string& key, std::string_view value) {
  // Both cursors stand on the keyword's items.
  std::int32_t count = hash_table::hash_value_as_int(object.value_counts);
  if (!hash_table::delete_item(object.value_counts)) {
    table_failure("KEYWORD_PARSER :: Error! Could not clear option in value present hash");
  }
  hash_table::byte_array joined = std::move(object.keyword_values.current->value);
  if (!hash_table::delete_item(object.keyword_values)) {
    table_failure("KEYWORD_PARSER :: Error! Could not clear option in keyword/value hash");
  }
  if (!hash_table::hash_add_string_key_int_value(object.value_counts, key, count + 1)) {
    table_failure("KEYWORD_PARSER :: Error! Could not add option to value present hash");
  }
  if (!hash_table::hash_add_string_key_value(object.keyword_values, key, {})) {
    table_failure("KEYWORD_PARSER :: Error! Could not add option to keyword/value hash");
  }
  joined.push_back(static_cast<std::uint8_t>(delimiter[0]));
  hash_table::rawbytes more = hash_table::text_bytes(value);
  joined.insert(joined.end(), more.begin(), more.end());
  // After a successful add the cursor stands on the new item.
  object.keyword_values.current->value = std::move(joined);
}

// Where the query finds nothing to look at, the not-initialised message.
bool usable(const keyword_object& object) {
  if (!object.initialised) runtime::write_list(runtime::stderr_unit, not_initialised);
  return object.initialised;
}

// The n-th field (from 1) of the joined text, which must have one.
std::string_view nth_value(std::string_view joined, std::int32_t n) {
  std::size_t start = 0;
  for (std::int32_t i = 1; i < n; ++i) start = joined.find(delimiter[0], start) + 1;
  std::size_t end = joined.find(delimiter[0], start);
  return joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// One value of a lookup: the lookup itself when it holds at most one value
// (whatever n is), all of it after a message when n is out of range.
keyvalue extract_keyvalue(const keyvalue& kv, std::int32_t n) {
  if (kv.nvalues <= 1) return kv;
  if (n < 1 || kv.nvalues < n) {
    runtime::write_record(runtime::stderr_unit,
                          "KEYWORD_PARSER :: ERROR! Key value does not have " + std::to_string(n) + " values!");
    return kv;
  }
  return keyvalue{varying_string(nth_value(kv.value.chars, n)), 1};
}

// The first value of a lookup.
std::string_view first_value(const keyvalue& kv) { return nth_value(kv.value.chars, 1); }

template <class T, class Convert>
void assign_numbers(std::vector<T>& target, const keyvalue& kv, Convert convert) {
  std::vector<varying_string> values = split_keyvalue(kv);
  target.assign(values.size(), T{});
  convert(target, std::span<const varying_string>(values));
}

}  // namespace

// Set-up and parsing ----------------------------------------------------------

void initialise_keyword_object(keyword_object& object, std::span<const varying_string> valid) {
  object.initialised = false;
  object.bad_keywords.clear();
  // Each table starts with the least power of two of buckets that is at
  // least the number of valid keywords (two for lists shorter than two).
  std::uint64_t largest = valid.size() > 1 ? valid.size() - 1 : 1;
  std::int32_t bits = std::min(static_cast<std::int32_t>(std::bit_width(largest)), largest_table_bits);
  hash_table::hash_create(object.keyword_values, bits);
  hash_table::hash_create(object.value_counts, bits);
  hash_table::hash_create(object.valid_keywords, bits);
  for (const varying_string& keyword : valid) {
    if (!hash_table::hash_add_string_key_int_value(object.valid_keywords, key_of(keyword.chars), 1)) {
      table_failure("KEYWORD_PARSER :: Error! Could not add keyword to table of valid keywords");
    }
  }
  object.initialised = true;
}

bool parse_line(keyword_object& object, std::string_view line) {
  std::string_view text = runtime::trim_left(line);
  // A line without any blank is all keyword.
  std::size_t blank = text.find(runtime::blank);
  std::string_view keyword = text.substr(0, blank);
  std::string_view value = blank == std::string_view::npos ? std::string_view() : text.substr(blank);
  value = runtime::trim(value);
  if (value.empty()) return add_keyword_novalue(object, keyword);
  return add_keyword(object, keyword, value);
}

bool parse_varstr_line(keyword_object& object, const varying_string& line) { return parse_line(object, line.chars); }

bool parse_file(keyword_object& object, std::int32_t unit, bool silent) {
  runtime::fixed_text<line_length> buffer;
  bool eof = false;
  for (;;) {
    file_functions::readbuffer(unit, buffer, eof, comment_characters, true, true);
    if (eof) return true;
    if (!parse_line(object, buffer.view())) {
      if (!silent) runtime::write_list(runtime::stderr_unit, "KEYWORD_CLASS :: error at this line: ", buffer.view());
      return false;
    }
  }
}

bool open_then_parse(keyword_object& object, std::string_view name, bool silent) {
  bool ok = false;
  std::int32_t unit = file_functions::file_open(name, &ok, "old");
  if (!ok) {
    runtime::write_list(runtime::stderr_unit, "KEYWORD_CLASS :: Unable to find file: ", name);
    return false;
  }
  bool parsed = parse_file(object, unit, silent);
  runtime::close_unit(unit);
  return parsed;
}

bool open_then_parse_varstr(keyword_object& object, const varying_string& name) {
  return open_then_parse(object, name.chars);
}

// Adding directly -------------------------------------------------------------

bool add_keyword(keyword_object& object, std::string_view keyword, std::string_view value) {
  std::string key = key_of(keyword);
  if (!may_add(object, key)) return false;
  value = runtime::trim_right(value);
  bool earlier = given(object, key);
  if (earlier && !counted(object, key)) {
    runtime::write_list(runtime::stderr_unit,
                        "KEYWORD_VALUE :: Error! Trying to add another value for keyword that had no value.");
    return false;
  }
  // The delimiter inside a value would split it into two on the way out.
  if (value.find(delimiter[0]) != std::string_view::npos) {
    runtime::write_list(runtime::stderr_unit, "KEYWORD_VALUE :: Error! A value must not contain \"", delimiter,
                        "\": ", value);
    return false;
  }
  if (earlier) {
    add_further_value(object, key, value);
    return true;
  }
  if (!hash_table::hash_add_string_key_int_value(object.value_counts, key, 1)) {
    table_failure("KEYWORD_PARSER :: Error! Could not add option to value present hash");
  }
  if (!hash_table::hash_add_string_key_value(object.keyword_values, key, value)) {
    table_failure("KEYWORD_PARSER :: Error! Could not add keyword to keyword/value hash ");
  }
  return true;
}

bool add_varstr_keyword(keyword_object& object, const varying_string& keyword, std::string_view value) {
  return add_keyword(object, keyword.chars, value);
}
bool add_key_varstr_word(keyword_object& object, std::string_view keyword, const varying_string& value) {
  return add_keyword(object, keyword, value.chars);
}
bool add_varstr_key_varstr_word(keyword_object& object, const varying_string& keyword, const varying_string& value) {
  return add_keyword(object, keyword.chars, value.chars);
}

bool add_keyword_novalue(keyword_object& object, std::string_view keyword) {
  std::string key = key_of(keyword);
  if (!may_add(object, key)) return false;
  if (given(object, key)) {
    runtime::write_list(runtime::stderr_unit, "KEYWORD_CLASS ::: Error!");
    runtime::write_list(runtime::stderr_unit,
                        "Encountered keyword with no value but this keyword has already been specified!");
    runtime::write_list(runtime::stderr_unit, "Multiple instances of keywords must all have a value.");
    return false;
  }
  if (!hash_table::hash_add_string_key_value(object.keyword_values, key, {})) {
    table_failure("KEYWORD_PARSER :: Error! Could not add keyword to keyword/value hash ");
  }
  return true;
}

bool add_varstr_keyword_novalue(keyword_object& object, const varying_string& keyword) {
  return add_keyword_novalue(object, keyword.chars);
}

// Queries ---------------------------------------------------------------------

bool keyword_exists(keyword_object& object, std::string_view keyword) {
  return usable(object) && given(object, key_of(keyword));
}
bool varstr_keyword_exists(keyword_object& object, const varying_string& keyword) {
  return keyword_exists(object, keyword.chars);
}

bool keyword_has_value(keyword_object& object, std::string_view keyword) {
  return usable(object) && counted(object, key_of(keyword));
}
bool varstr_keyword_has_value(keyword_object& object, const varying_string& keyword) {
  return keyword_has_value(object, keyword.chars);
}

std::int32_t get_num_value(keyword_object& object, std::string_view keyword) {
  if (!usable(object) || !counted(object, key_of(keyword))) return 0;
  return hash_table::hash_value_as_int(object.value_counts);
}
std::int32_t get_num_value_varstr(keyword_object& object, const varying_string& keyword) {
  return get_num_value(object, keyword.chars);
}

keyvalue get_keyword_value(keyword_object& object, std::string_view keyword) {
  if (!object.initialised) {
    runtime::write_list(runtime::stderr_unit, not_initialised, keyword);
    return {};
  }
  std::string key = key_of(keyword);
  if (!given(object, key)) {
    runtime::write_list(runtime::stdout_unit, "kwd not found: ", keyword);
    return {};
  }
  if (!counted(object, key)) {
    runtime::write_list(runtime::stdout_unit, "value not found for keyword: ", keyword);
    runtime::stop(runtime::exit_error);
  }
  return keyvalue{varying_string(hash_table::hash_value_as_string(object.keyword_values)),
                  hash_table::hash_value_as_int(object.value_counts)};
}
keyvalue get_keyword_value_varstr(keyword_object& object, const varying_string& keyword) {
  return get_keyword_value(object, keyword.chars);
}

keyvalue get_one_keyword_value(keyword_object& object, std::string_view keyword, std::int32_t n) {
  return extract_keyvalue(get_keyword_value(object, keyword), n);
}
keyvalue get_one_keyword_value_varstr(keyword_object& object, const varying_string& keyword, std::int32_t n) {
  return get_one_keyword_value(object, keyword.chars, n);
}

std::vector<varying_string> split_keyvalue(const keyvalue& kv) {
  if (kv.nvalues <= 0) return {};
  std::vector<varying_string> values = string_functions::split_string(kv.value.chars, delimiter);
  values.resize(static_cast<std::size_t>(kv.nvalues));
  return values;
}

bool delete_keyword(keyword_object& object, std::string_view keyword) {
  if (!usable(object)) return false;
  std::string key = key_of(keyword);
  if (!given(object, key)) return false;
  // The count's table is a table of its own: the cursor on the keyword's
  // value stays where given() put it.
  if (counted(object, key)) hash_table::delete_item(object.value_counts);
  return hash_table::delete_item(object.keyword_values);
}
bool delete_varstr_keyword(keyword_object& object, const varying_string& keyword) {
  return delete_keyword(object, keyword.chars);
}

// Assignments -----------------------------------------------------------------

void assign_keyword_to_varstring(varying_string& target, const keyvalue& kv) { target = first_value(kv); }
void assign_keyword_to_string(std::span<char> target, const keyvalue& kv) {
  runtime::assign_padded(target.data(), target.size(), first_value(kv));
}
void assign_keyword_to_int(std::int32_t& target, const keyvalue& kv) {
  string_functions::assign_str_to_int(target, first_value(kv));
}
void assign_keyword_to_real(float& target, const keyvalue& kv) {
  string_functions::assign_str_to_real(target, first_value(kv));
}
void assign_keyword_to_double(double& target, const keyvalue& kv) {
  string_functions::assign_str_to_double(target, first_value(kv));
}

void assign_keyword_to_vstring_array(std::vector<varying_string>& target, const keyvalue& kv) {
  target = split_keyvalue(kv);
}
void assign_keyword_to_intarray(std::vector<std::int32_t>& target, const keyvalue& kv) {
  assign_numbers(target, kv, string_functions::assign_varstr_to_int_array);
}
void assign_keyword_to_realarray(std::vector<float>& target, const keyvalue& kv) {
  assign_numbers(target, kv, string_functions::assign_varstr_to_real_array);
}
void assign_keyword_to_doublearray(std::vector<double>& target, const keyvalue& kv) {
  assign_numbers(target, kv, string_functions::assign_varstr_to_double_array);
}

// Printing --------------------------------------------------------------------

void print_keyword_object(keyword_object& object, std::int32_t unit) {
  hash_table::hash_table_object& values = object.keyword_values;
  if (!hash_table::first_bucket(values)) return;
  std::string line;
  do {
    std::string_view key(reinterpret_cast<const char*>(values.current->key->data()), values.current->key->size());
    line.assign(key);
    if (!counted(object, key)) {
      runtime::write_record(unit, line);
      continue;
    }
    std::string_view joined(reinterpret_cast<const char*>(values.current->value.data()), values.current->value.size());
    for (std::size_t start = 0;;) {
      std::size_t end = joined.find(delimiter[0], start);
      line.resize(key.size());
      line += runtime::blank;
      line.append(joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      runtime::write_record(unit, line);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } while (hash_table::next_item(values));
}

void open_then_print(keyword_object& object, std::string_view name) {
  bool ok = false;
  // A new file, so that the file holds the object's lines and nothing that
  // an earlier file of the name held (also when the object is empty).
  std::int32_t unit = file_functions::file_open(name, &ok, "replace");
  if (!ok) {
    runtime::write_list(runtime::stderr_unit, "KEYWORD_CLASS :: Unable to open file: ", name);
    return;
  }
  print_keyword_object(object, unit);
  runtime::close_unit(unit);
}

void open_then_print_varstr(keyword_object& object, const varying_string& name) {
  open_then_print(object, name.chars);
}

}  // namespace keyword_class
