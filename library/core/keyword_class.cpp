#include "core/keyword_class.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "core/file_functions.hpp"
#include "core/string_functions.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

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
bool ended(keyword_object& object, std::string_view key) {
  return hash_table::find_item_string_key(object.value_ends, key);
}

// Value ends are kept as 64-bit offsets in memory order.
void append_end(hash_table::byte_array& bytes, std::int64_t end) {
  std::uint8_t raw[sizeof end];
  std::memcpy(raw, &end, sizeof end);
  bytes.insert(bytes.end(), raw, raw + sizeof end);
}

std::vector<std::int64_t> ends_of(hash_table::rawbytes bytes) {
  std::vector<std::int64_t> ends(bytes.size() / sizeof(std::int64_t));
  if (!ends.empty()) std::memcpy(ends.data(), bytes.data(), ends.size() * sizeof(std::int64_t));
  return ends;
}

// The value ends of a lookup describe its text: one per value, rising, a
// delimiter after each value but the last, the last at the text's end.
bool ends_fit(const keyvalue& kv) {
  const std::vector<std::int64_t>& ends = kv.value_ends;
  auto size = static_cast<std::int64_t>(kv.value.chars.size());
  if (kv.nvalues < 1 || ends.size() != static_cast<std::size_t>(kv.nvalues) || ends.back() != size) return false;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] < start || ends[i] > size) return false;
    if (i + 1 < ends.size() && (ends[i] >= size || kv.value.chars[static_cast<std::size_t>(ends[i])] != delimiter[0])) {
      return false;
    }
    start = ends[i] + 1;
  }
  return true;
}

// Takes the values of a lookup apart, one after the other: at its value
// ends when it has them, otherwise at each delimiter, the last value taking
// the rest of the text and values beyond the text's end being empty.
class value_parts {
 public:
  explicit value_parts(const keyvalue& kv) : kv_(kv), text_(kv.value.chars), fit_(ends_fit(kv)) {}

  std::string_view next() {
    std::size_t i = taken_++;
    if (start_ > text_.size()) return {};
    std::size_t end = text_.size();
    if (fit_) {
      end = static_cast<std::size_t>(kv_.value_ends[i]);
    } else if (taken_ < static_cast<std::size_t>(kv_.nvalues)) {
      end = std::min(text_.find(delimiter[0], start_), text_.size());
    }
    std::string_view part = text_.substr(start_, end - start_);
    start_ = end + 1;
    return part;
  }

 private:
  const keyvalue& kv_;
  std::string_view text_;
  bool fit_;
  std::size_t taken_ = 0;
  std::size_t start_ = 0;
};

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
  if (!ended(object, key)) table_failure("KEYWORD_PARSER :: Error! Could not add option to keyword/value hash");
  // All three cursors stand on the keyword's items.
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
  append_end(object.value_ends.current->value, static_cast<std::int64_t>(joined.size()));
  // After a successful add the cursor stands on the new item.
  object.keyword_values.current->value = std::move(joined);
}

// Where the query finds nothing to look at, the not-initialised message.
bool usable(const keyword_object& object) {
  if (!object.initialised) runtime::write_list(runtime::stderr_unit, not_initialised);
  return object.initialised;
}

// The n-th value (from 1 to its count) of a lookup.
std::string_view nth_value(const keyvalue& kv, std::int32_t n) {
  value_parts parts(kv);
  std::string_view part;
  for (std::int32_t i = 0; i < n; ++i) part = parts.next();
  return part;
}

keyvalue single_value(std::string_view value) {
  return keyvalue{varying_string(value), 1, {static_cast<std::int64_t>(value.size())}};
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
  return single_value(nth_value(kv, n));
}

// The first value of a lookup.
std::string_view first_value(const keyvalue& kv) { return nth_value(kv, 1); }

// The lookup of a keyword given with values; the cursors of keyword_values
// and value_counts stand on its items.
keyvalue stored_value(keyword_object& object, std::string_view key) {
  keyvalue kv{varying_string(hash_table::hash_value_as_string(object.keyword_values)),
              hash_table::hash_value_as_int(object.value_counts), {}};
  if (ended(object, key)) kv.value_ends = ends_of(hash_table::hash_value(object.value_ends));
  return kv;
}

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
  // Only keywords given with values come here: the table starts small and
  // grows with them.
  hash_table::hash_create(object.value_ends);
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
  hash_table::byte_array ends;
  append_end(ends, static_cast<std::int64_t>(value.size()));
  if (!hash_table::hash_add_string_key(object.value_ends, key, ends)) {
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
  return stored_value(object, key);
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
  std::vector<varying_string> values;
  if (kv.nvalues <= 0) return values;
  values.reserve(static_cast<std::size_t>(kv.nvalues));
  value_parts parts(kv);
  for (std::int32_t i = 0; i < kv.nvalues; ++i) values.emplace_back(parts.next());
  return values;
}

bool delete_keyword(keyword_object& object, std::string_view keyword) {
  if (!usable(object)) return false;
  std::string key = key_of(keyword);
  if (!given(object, key)) return false;
  // The count's table is a table of its own: the cursor on the keyword's
  // value stays where given() put it.
  if (counted(object, key)) hash_table::delete_item(object.value_counts);
  if (ended(object, key)) hash_table::delete_item(object.value_ends);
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
    keyvalue kv = stored_value(object, key);
    value_parts parts(kv);
    for (std::int32_t i = 0; i < kv.nvalues; ++i) {
      line.resize(key.size());
      line += runtime::blank;
      line.append(parts.next());
      runtime::write_record(unit, line);
    }
  } while (hash_table::next_item(values));
}

void open_then_print(keyword_object& object, std::string_view name) {
  bool ok = false;
  // A new file, so that the file holds the object's lines and nothing that
  // an earlier file of the name held (also when the object is empty).
  std::int32_t unit = file_functions::detail::open_whole(name, &ok);
  if (!ok) {
    runtime::write_list(runtime::stderr_unit, "KEYWORD_CLASS :: Unable to open file: ", name);
    return;
  }
  runtime::write_whole(unit, [&] { print_keyword_object(object, unit); });
}

void open_then_print_varstr(keyword_object& object, const varying_string& name) {
  open_then_print(object, name.chars);
}

}  // namespace keyword_class
