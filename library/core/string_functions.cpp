/*
 * Case maps go through three 256-entry tables built at compile time, and the in-place and copying
 * variants share one table lookup. The character tests run a predicate over each byte, some of
 * them after trimming blanks. The tokenizers walk a line from a 1-based position and move the
 * caller's position past the token. Splitting and joining work on the delimiter's first character
 * or the whole delimiter. expand_range and every text-to-number conversion use the runtime
 * free-format reads, and the array conversions go through one helper that only grows the target.
 */
#include "core/string_functions.hpp"

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"

namespace string_functions {
namespace {

enum class case_map { upper, lower, toggle };

// Bytes 128 to 255 become 0 and every other non-letter stays as it is. Upper-case letters shift by
// +32 for the lower and toggle maps, and lower-case ones by -32 for the upper and toggle maps. For
// example, 'a' (97) becomes 65 under upper and toggle, while 'A' stays 65 under upper.
constexpr std::array<char, 256> make_table(case_map map) {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int v = b;
    if (b >= 128) {
      v = 0;
    } else if (b >= 'A' && b <= 'Z') {
      if (map != case_map::upper) v = b + 32;
    } else if (b >= 'a' && b <= 'z') {
      if (map != case_map::lower) v = b - 32;
    }
    t[static_cast<std::size_t>(b)] = static_cast<char>(v);
  }
  return t;
}

// These are evaluated once at compile time and handed out by reference through the table accessors
// below, so callers see the very arrays the maps use.
constexpr std::array<char, 256> upper_table = make_table(case_map::upper);
constexpr std::array<char, 256> lower_table = make_table(case_map::lower);
constexpr std::array<char, 256> toggle_table = make_table(case_map::toggle);

void map_in_place(std::span<char> text, const std::array<char, 256>& table) {
  // The cast to unsigned char makes a byte above 127 index entries 128 to 255. A plain char could
  // be negative and index outside the table.
  for (char& c : text) c = table[static_cast<unsigned char>(c)];
}

std::string mapped(std::string_view text, const std::array<char, 256>& table) {
  // The map works on a copy, so the input is untouched and the length is kept.
  std::string out(text);
  map_in_place(out, table);
  return out;
}

template <class T, class Read>
void assign_array(std::vector<T>& target, std::size_t n, Read read) {
  // The target only grows. It is never shrunk, and elements at n or beyond keep their old values.
  if (target.size() < n) target.resize(n);
  for (std::size_t i = 0; i < n; ++i) target[i] = read(i);
}

}  // namespace

const std::array<char, 256>& upper_case_table() { return upper_table; }
const std::array<char, 256>& lower_case_table() { return lower_table; }
const std::array<char, 256>& toggle_case_table() { return toggle_table; }

std::string upper_case(std::string_view text) { return mapped(text, upper_table); }
std::string lower_case(std::string_view text) { return mapped(text, lower_table); }
std::string toggle_case(std::string_view text) { return mapped(text, toggle_table); }
void upper_case_sub(std::span<char> text) { map_in_place(text, upper_table); }
void lower_case_sub(std::span<char> text) { map_in_place(text, lower_table); }
void toggle_case_sub(std::span<char> text) { map_in_place(text, toggle_table); }
void upper_case_sub(std::string& text) { map_in_place(text, upper_table); }
void lower_case_sub(std::string& text) { map_in_place(text, lower_table); }
void toggle_case_sub(std::string& text) { map_in_place(text, toggle_table); }
void upper_case_array_sub(std::span<std::string> texts) {
  for (auto& t : texts) upper_case_sub(t);
}
void lower_case_array_sub(std::span<std::string> texts) {
  for (auto& t : texts) lower_case_sub(t);
}
void toggle_case_array_sub(std::span<std::string> texts) {
  for (auto& t : texts) toggle_case_sub(t);
}

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of value 32 or less end a token.
bool is_control_or_blank(char c) { return static_cast<unsigned char>(c) <= 32; }

template <class Pred>
bool every_byte(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

}  // namespace

// An empty text, or one that trims to nothing, passes, because every_byte is true when there are
// no bytes.
bool is_numeric(std::string_view text) { return every_byte(runtime::trim(text), is_digit); }
bool is_alpha(std::string_view text) { return every_byte(runtime::trim(text), is_letter); }
bool is_lower_case(std::string_view text) {
  // There is no trim here, so blanks, digits and bytes above 127 all pass.
  return every_byte(text, [](char c) { return !(c >= 'A' && c <= 'Z'); });
}
bool is_upper_case(std::string_view text) {
  return every_byte(text, [](char c) { return !(c >= 'a' && c <= 'z'); });
}
bool is_in_map(std::string_view text, std::span<const char, 256> map) {
  // A byte above 127 fails against the case tables, because they map it to 0. With the upper
  // table, "AB1" passes and "ab" does not.
  return every_byte(text, [&](char c) { return map[static_cast<unsigned char>(c)] == c; });
}

// Positions below are 1-based and 64-bit, so that len + 1 never overflows.
std::string getword(std::string_view line, std::int32_t& pos) {
  if (pos < 1) pos = 1;
  const std::int64_t n = static_cast<std::int64_t>(line.size());
  std::int64_t p = pos;
  // The result's length is fixed from pos before the scan. For line "  ab,c" and pos 1 it has 6
  // characters: "ab" followed by four blanks.
  std::string word(static_cast<std::size_t>(std::max<std::int64_t>(0, n - p + 1)), runtime::blank);
  std::int64_t i = p;
  while (i <= n && !is_letter(line[i - 1])) ++i;
  if (i <= n) {
    // The scan starts after the first letter, since that letter was already tested. In the example
    // it stops at the comma, position 5.
    std::int64_t j = i + 1;
    while (j <= n && !is_control_or_blank(line[j - 1]) && line[j - 1] != ',') ++j;
    // The word line(i : j - 1) starts at pos or later, so it fits.
    line.substr(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(j - i)).copy(word.data(), word.size());
    // pos is left on the delimiter, not past it, except for a comma, which the next step passes
    // over.
    p = j;
  }
  // This runs even when no word was found, so a comma at pos is passed over. In the example pos
  // ends at 6.
  if (p <= n && line[p - 1] == ',') ++p;
  pos = static_cast<std::int32_t>(p);
  return word;
}

runtime::fixed_text<2000> gettext(std::string_view line, std::int32_t& pos) {
  if (pos < 1) pos = 1;
  const std::int64_t n = static_cast<std::int64_t>(line.size());
  std::int64_t i = pos;
  while (i <= n && is_control_or_blank(line[i - 1])) ++i;
  if (i > n) return {};
  std::int64_t j = i + 1;
  while (j <= n && !is_control_or_blank(line[j - 1])) ++j;
  // pos is left on the ending byte. That byte is 32 or less, so the next call skips it as it skips
  // leading blanks. For "ab cd" from 1, the token is "ab" and pos becomes 3; the next call yields
  // "cd".
  pos = static_cast<std::int32_t>(j);
  return runtime::fixed_text<2000>(line.substr(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(j - i)));
}

std::int32_t count_character(std::string_view text, std::string_view c) {
  // Only c[0] is compared, so a longer c counts the same as its first character. The count is kept
  // in 64 bits and then narrowed.
  if (c.empty()) return 0;
  std::int64_t n = 0;
  for (char b : text) n += (b == c[0]);
  return static_cast<std::int32_t>(n);
}

std::int32_t count_character_vstr(const iso_varying_string::varying_string& text, std::string_view c) {
  return count_character(text.chars, c);
}

std::vector<iso_varying_string::varying_string> split_string(std::string_view text, std::string_view d) {
  std::vector<iso_varying_string::varying_string> fields;
  if (d.empty()) {
    fields.emplace_back(text);
    return fields;
  }
  // The reserve is exactly the number of fields the loop below produces.
  fields.reserve(static_cast<std::size_t>(count_character(text, d)) + 1);
  std::size_t start = 0;
  for (;;) {
    // Only the delimiter's first character splits. For example, "a,,b" split on "," yields "a", ""
    // and "b".
    std::size_t at = text.find(d[0], start);
    if (at == std::string_view::npos) break;
    fields.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest after the last delimiter is always a field. A trailing delimiter therefore yields a
  // final empty field.
  fields.emplace_back(text.substr(start));
  return fields;
}

namespace {
template <class List>
std::string join(const List& list, std::string_view delimiter) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The delimiter goes between elements only. An empty list gives an empty text.
    if (i > 0) out.append(delimiter);
    out.append(std::string_view(list[i]));
  }
  return out;
}
}  // namespace

std::string join_varstring(std::span<const iso_varying_string::varying_string> list, std::string_view delimiter) {
  return join(list, delimiter);
}
std::string join_varstring_nodelim(std::span<const iso_varying_string::varying_string> list) { return join(list, ""); }
std::string join_string(std::span<const std::string> list, std::string_view delimiter) { return join(list, delimiter); }
std::string join_string_nodelim(std::span<const std::string> list) { return join(list, ""); }

void expand_range(std::string_view text, variable_array::allocatable<std::int32_t>& list) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  // A leading minus sign counts as a "-". "-3" therefore takes the range path and is split into an
  // empty first field and "3".
  switch (count_character(text, "-")) {
    case 0:
      first = last = str_to_int(text);
      break;
    case 1: {
      auto fields = split_string(text, "-");
      first = varstr_to_int(fields[0]);
      last = varstr_to_int(fields[1]);
      break;
    }
    default:
      runtime::io_failure(runtime::input_source::describe() + "cannot read a range from \"" + std::string(text) +
                          "\": it holds more than one \"-\"");
  }
  // For "5-2", step is -1 and count is (2 - 5) * -1 + 1 = 4, giving 5, 4, 3, 2. For "7", step is 1
  // and count is 1.
  const std::int64_t step = first <= last ? 1 : -1;
  const std::int64_t count = (last - first) * step + 1;
  // The whole old content gives way to the values; the lower bound stays.
  variable_array::allocatable<std::int32_t> values;
  // A fresh array is built and then moved over list, so the old elements and size are dropped
  // while list's lower bound carries over.
  values.allocate(count, list.lbound());
  std::int64_t v = first;
  for (std::int32_t& element : values) {
    element = static_cast<std::int32_t>(v);
    v += step;
  }
  list = std::move(values);
}

// Each conversion delegates to the runtime free-format read, which ends the program on text that
// is not a number.
std::int32_t str_to_int(std::string_view text) { return runtime::read_integer_value(text); }
float str_to_real(std::string_view text) { return runtime::read_real_value(text); }
double str_to_double(std::string_view text) { return runtime::read_double_value(text); }
std::int32_t varstr_to_int(const iso_varying_string::varying_string& text) { return str_to_int(text.chars); }
float varstr_to_real(const iso_varying_string::varying_string& text) { return str_to_real(text.chars); }
double varstr_to_double(const iso_varying_string::varying_string& text) { return str_to_double(text.chars); }

void assign_str_to_int(std::int32_t& target, std::string_view source) { target = str_to_int(source); }
void assign_str_to_real(float& target, std::string_view source) { target = str_to_real(source); }
void assign_str_to_double(double& target, std::string_view source) { target = str_to_double(source); }
void assign_varstr_to_int(std::int32_t& target, const iso_varying_string::varying_string& source) {
  target = str_to_int(source.chars);
}
void assign_varstr_to_real(float& target, const iso_varying_string::varying_string& source) {
  target = str_to_real(source.chars);
}
void assign_varstr_to_double(double& target, const iso_varying_string::varying_string& source) {
  target = str_to_double(source.chars);
}

void assign_str_to_int_array(std::vector<std::int32_t>& target, std::span<const std::string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_int(source[i]); });
}
void assign_str_to_real_array(std::vector<float>& target, std::span<const std::string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_real(source[i]); });
}
void assign_str_to_double_array(std::vector<double>& target, std::span<const std::string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_double(source[i]); });
}
// Padding the elements to the longest one's length changes nothing: trailing
// blanks end an item.
void assign_varstr_to_int_array(std::vector<std::int32_t>& target,
                                std::span<const iso_varying_string::varying_string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_int(source[i].chars); });
}
void assign_varstr_to_real_array(std::vector<float>& target,
                                 std::span<const iso_varying_string::varying_string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_real(source[i].chars); });
}
void assign_varstr_to_double_array(std::vector<double>& target,
                                   std::span<const iso_varying_string::varying_string> source) {
  assign_array(target, source.size(), [&](std::size_t i) { return str_to_double(source[i].chars); });
}

}  // namespace string_functions
