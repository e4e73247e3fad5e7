/*
 * Lays out and takes apart free-format lines. list_line appends each item to one buffer, with
 * numbers right-aligned in fixed columns by right_align and append_real_field, and write_list_line
 * hands the finished line to write_record. list_reader walks a text with a position and takes one
 * item per call to next, which handles null items, repeat counts, the slash and quotes; the typed
 * read functions then convert that item with parse_integer or parse_real. input_source keeps a
 * chain of live units through innermost_source, so that a failure message names the innermost unit
 * and its current record.
 */
#include "runtime/list_io.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace runtime {
namespace {

// A text as long as the width or longer is appended whole and widens the field: "-2147483648"
// exactly fills 11 columns.
void right_align(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out.append(s);
}

// The real item of a free-format line with `digits` significant digits:
// fixed-point in digits + 3 columns followed by four blanks for zero and for
// magnitudes from 0.1 to below 10^digits, otherwise the exponent form
// right-aligned in digits + 7 columns.
template <class T>
void append_real_field(std::string& out, T v, int digits, int exponent_digits) {
  // For float, digits 9 gives 12 fixed columns and 16 in all, and the blank from number_start
  // makes 17; for double, 17 gives 20 and 24, and the blank makes 25.
  const std::size_t fixed_width = static_cast<std::size_t>(digits) + 3;
  const std::size_t width = fixed_width + 4;
  if (std::isnan(v)) {
    right_align(out, "NaN", width);
    return;
  }
  if (std::isinf(v)) {
    right_align(out, v < 0 ? "-Infinity" : "Infinity", width);
    return;
  }
  char buf[64];
  // Zero takes the fixed form with digits - 1 decimals: for float "0.00000000", 10 characters
  // right-aligned in 12, then four blanks.
  if (v == 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits - 1);
    right_align(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), fixed_width);
    out.append(4, ' ');
    return;
  }
  // Round to the significant digits first: the form depends on the rounded
  // value's magnitude.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e_at = sci.find('e');
  int exponent = 0;
  // from_chars accepts no leading '+', so that sign is stepped over; a '-' stays and is parsed.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // Exponent -1 covers 0.1 up to below 1 (0.5f gives "0.500000000"). At exponent digits - 1 no
  // decimals remain: 123456789.f prints as "123456789", and the point is added. The buffer keeps
  // its last byte free for that point.
  if (exponent >= -1 && exponent < digits) {
    char fbuf[64];
    auto fr = std::to_chars(fbuf, fbuf + sizeof fbuf - 1, v, std::chars_format::fixed, digits - 1 - exponent);
    std::size_t n = static_cast<std::size_t>(fr.ptr - fbuf);
    if (digits - 1 - exponent == 0) fbuf[n++] = '.';
    right_align(out, std::string_view(fbuf, n), fixed_width);
    out.append(4, ' ');
    return;
  }
  // The exponent form is the scientific mantissa, then 'E', a sign and the magnitude padded with
  // zeros to exponent_digits: 1.5e20f gives "1.50000000E+20", 14 characters in 16 columns.
  std::string field(sci.substr(0, e_at));
  field.push_back('E');
  field.push_back(exponent < 0 ? '-' : '+');
  std::string mag = std::to_string(exponent < 0 ? -exponent : exponent);
  if (mag.size() < static_cast<std::size_t>(exponent_digits)) field.append(static_cast<std::size_t>(exponent_digits) - mag.size(), '0');
  field.append(mag);
  right_align(out, field, width);
}

// Head of the chain of live input_source objects, linked through outer_. They must end in the
// reverse order of their creation.
input_source* innermost_source = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A semicolon and the line ends act like a comma; is_separator adds the blanks and the slash.
bool is_comma(char c) { return c == ',' || c == ';' || c == '\n' || c == '\r'; }
bool is_separator(char c) { return is_blank(c) || is_comma(c) || c == '/'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only. equals_word compares against a word written in lower case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// The text in quotes for a message: control bytes written as escapes so
// that the message stays one line, a long text cut.
std::string shown_text(std::string_view text) {
  constexpr std::size_t limit = 160;
  std::string s = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c < 32 || c == 127) {
      const char* hex = "0123456789abcdef";
      s += "\\x";
      s.push_back(hex[c >> 4]);
      s.push_back(hex[c & 15]);
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > limit) s.append("...");
  s.push_back('"');
  return s;
}

// Infinity and NaN words: [sign] inf | infinity | nan[(...)]
template <class T>
bool parse_special(std::string_view token, T& v) {
  bool neg = false;
  std::string_view s = token;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_word(s, "inf") || equals_word(s, "infinity")) {
    v = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return true;
  }
  if (s.size() >= 3 && equals_word(s.substr(0, 3), "nan")) {
    std::string_view rest = s.substr(3);
    if (rest.empty() || (rest.front() == '(' && rest.back() == ')' && rest.size() >= 2 &&
                         rest.substr(1, rest.size() - 2).find_first_of("()") == std::string_view::npos)) {
      v = std::numeric_limits<T>::quiet_NaN();
      if (neg) v = -v;
      return true;
    }
  }
  return false;
}

template <class T>
bool parse_real_impl(std::string_view token, T& v, std::string& scratch) {
  if (token.empty()) return false;
  std::size_t i = 0;
  const std::size_t n = token.size();
  bool neg = false;
  if (token[0] == '+' || token[0] == '-') {
    neg = token[0] == '-';
    ++i;
  }
  // A first character after the sign that is neither a digit nor a point sends the token to the
  // infinity and NaN words. A sign alone reaches the digit count of zero and fails.
  if (i < n && !is_digit(token[i]) && token[i] != '.') return parse_special(token, v);
  scratch.clear();
  if (neg) scratch.push_back('-');
  std::size_t digits = 0;
  bool point = false;
  bool seen_nonzero = false;
  // int_digits counts the integer digits from the first nonzero one; zeros_after_point counts the
  // zeros between the point and the first nonzero digit. Both only estimate the magnitude when the
  // value is out of range.
  std::int64_t int_digits = 0, zeros_after_point = 0;
  for (; i < n; ++i) {
    char c = token[i];
    if (is_digit(c)) {
      ++digits;
      if (c != '0') seen_nonzero = true;
      if (!point && seen_nonzero) ++int_digits;
      if (point && !seen_nonzero) ++zeros_after_point;
      scratch.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
      scratch.push_back('.');
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  std::int64_t exponent = 0;
  if (i < n) {
    char c = token[i];
    char lc = lower(c);
    if (lc == 'e' || lc == 'd' || lc == 'q') ++i;
    else if (c != '+' && c != '-') return false;
    bool eneg = false;
    if (i < n && (token[i] == '+' || token[i] == '-')) {
      eneg = token[i] == '-';
      ++i;
    }
    if (i >= n) return false;
    for (; i < n; ++i) {
      if (!is_digit(token[i])) return false;
      // Digits stop being added once the exponent reaches 10^9, so the int64 never overflows and a
      // huge exponent still gives a range error.
      if (exponent < 1000000000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (eneg) exponent = -exponent;
    scratch.push_back('e');
    scratch.append(std::to_string(exponent));
  }
  T value{};
  auto r = std::from_chars(scratch.data(), scratch.data() + scratch.size(), value);
  // On a range error the value is set here. "1e400" as double has magnitude 400 + 1 > 0 and gives
  // infinity; "0.001e-400" has -400 - 2 and gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of the type: too large gives infinity, too small zero.
    std::int64_t magnitude = exponent + (int_digits > 0 ? int_digits : -zeros_after_point);
    if (magnitude > 0) {
      value = std::numeric_limits<T>::infinity();
    } else {
      value = 0;
    }
    if (neg) value = -value;
  } else if (r.ec != std::errc() || r.ptr != scratch.data() + scratch.size()) {
    return false;
  }
  v = value;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- writer

void list_line::clear() {
  line_.clear();
  any_ = false;
  last_was_text_ = false;
}

void list_line::number_start() {
  line_.push_back(' ');
  any_ = true;
  last_was_text_ = false;
}

list_line& list_line::text(std::string_view s) {
  // A blank comes before the first item and after a number, but not between two texts:
  // text("a").text("b") gives " ab".
  if (!any_ || !last_was_text_) line_.push_back(' ');
  line_.append(s);
  any_ = true;
  last_was_text_ = true;
  return *this;
}

list_line& list_line::integer(std::int32_t v) {
  number_start();
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Eleven columns fit INT32_MIN, so together with the blank every 32-bit integer takes 12.
  right_align(line_, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 11);
  return *this;
}

list_line& list_line::integer64(std::int64_t v) {
  number_start();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Twenty columns fit INT64_MIN, "-9223372036854775808".
  right_align(line_, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 20);
  return *this;
}

list_line& list_line::real(float v) {
  number_start();
  append_real_field(line_, v, 9, 2);
  return *this;
}

list_line& list_line::real(double v) {
  number_start();
  append_real_field(line_, v, 17, 3);
  return *this;
}

list_line& list_line::logical(bool v) {
  number_start();
  line_.push_back(v ? 'T' : 'F');
  return *this;
}

void write_list_line(int unit, const list_line& line) { write_record(unit, line.str()); }

// An empty text is written as an empty record, because write_list would give it the one leading
// blank.
void write_list_lines(int unit, std::span<const std::string_view> texts) {
  for (std::string_view text : texts) {
    if (text.empty()) {
      write_record(unit, "");
    } else {
      write_list(unit, text);
    }
  }
}

// ---------------------------------------------------------------- reader

bool parse_integer(std::string_view token, std::int32_t& v, bool& overflow) {
  overflow = false;
  std::size_t i = 0;
  bool neg = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    neg = token[0] == '-';
    i = 1;
  }
  if (i >= token.size()) return false;
  std::int64_t value = 0;
  for (; i < token.size(); ++i) {
    if (!is_digit(token[i])) return false;
    // Digits stop being added once the value passes 2^32. Long digit strings then stay within
    // int64 and still report overflow, while "-2147483648" fits because the sign is applied
    // afterwards.
    if (value <= std::int64_t{1} << 32) value = value * 10 + (token[i] - '0');
  }
  if (neg) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    overflow = true;
    return false;
  }
  v = static_cast<std::int32_t>(value);
  return true;
}

bool parse_real(std::string_view token, float& v, std::string& scratch) { return parse_real_impl(token, v, scratch); }
bool parse_real(std::string_view token, double& v, std::string& scratch) { return parse_real_impl(token, v, scratch); }

// A start past the end is clamped to the end, so the first read fails with "the text ends".
list_reader::list_reader(std::string_view text, std::size_t start)
    : text_(text), pos_(start < text.size() ? start : text.size()) {}

// Takes at most one comma-like mark or slash after any blanks: "1 , 2" holds one separator, and in
// "1,,2" the second comma is left to give a null item.
void list_reader::consume_separator() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  if (pos_ < text_.size()) {
    if (is_comma(text_[pos_])) {
      ++pos_;
    } else if (text_[pos_] == '/') {
      ++pos_;
      slash_ = true;
    }
  }
}

list_reader::kind list_reader::next(std::string_view& token, bool& quoted) {
  // The count goes up first, so a failure message gives the 1-based number of the item that
  // failed.
  ++items_;
  quoted = false;
  last_item_ = {};
  // Repeats are served before the slash check: in "2*5/" the slash is taken after the first 5, yet
  // the second 5 still comes back as a value.
  if (repeat_left_ > 0) {
    --repeat_left_;
    token = repeat_token_;
    quoted = repeat_quoted_;
    if (repeat_null_) return kind::null;
    last_item_ = token;
    return kind::value;
  }
  // After a slash every item is null and the position stays where it is.
  if (slash_) return kind::null;
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) fail("an item", {}, "the text ends before it");
  char c = text_[pos_];
  if (is_comma(c)) {
    ++pos_;
    return kind::null;
  }
  if (c == '/') {
    ++pos_;
    slash_ = true;
    return kind::null;
  }
  // A repeat count: digits followed by an asterisk.
  std::size_t start = pos_;
  std::size_t j = pos_;
  while (j < text_.size() && is_digit(text_[j])) ++j;
  std::int64_t repeat = 1;
  // Only digits followed directly by '*' count as a repeat; "3 *5" does not. The count stops
  // growing once it passes the int32 limit, so the check below sees it.
  if (j > start && j < text_.size() && text_[j] == '*') {
    repeat = 0;
    for (std::size_t k = start; k < j; ++k) {
      if (repeat <= std::numeric_limits<std::int32_t>::max()) repeat = repeat * 10 + (text_[k] - '0');
    }
    if (repeat == 0) fail("an item", text_.substr(start, j + 1 - start), "a repeat count must be positive");
    if (repeat > std::numeric_limits<std::int32_t>::max()) {
      fail("an item", text_.substr(start, j + 1 - start), "a repeat count must not exceed 2147483647");
    }
    pos_ = j + 1;
    // "3*,5" gives three nulls, this one plus two left, with the comma taken; then it gives 5.
    if (pos_ >= text_.size() || is_separator(text_[pos_])) {
      // r* stands for r null items.
      repeat_null_ = true;
      repeat_left_ = repeat - 1;
      consume_separator();
      return kind::null;
    }
  }
  if (text_[pos_] == '\'' || text_[pos_] == '"') {
    char q = text_[pos_];
    std::size_t k = pos_ + 1;
    scratch_.clear();
    for (;;) {
      // A doubled quote becomes one: 'it''s' gives it's. The token is a view of scratch_, which
      // the next quoted item overwrites.
      if (k >= text_.size()) fail("a text item", text_.substr(pos_), "the closing quote is missing");
      if (text_[k] == q) {
        if (k + 1 < text_.size() && text_[k + 1] == q) {
          scratch_.push_back(q);
          k += 2;
          continue;
        }
        break;
      }
      scratch_.push_back(text_[k]);
      ++k;
    }
    pos_ = k + 1;
    token = scratch_;
    quoted = true;
  } else {
    std::size_t k = pos_;
    while (k < text_.size() && !is_separator(text_[k])) ++k;
    token = text_.substr(pos_, k - pos_);
    pos_ = k;
  }
  consume_separator();
  // repeat_token_ views text_ or scratch_. Both stay unchanged while the repeats last, because no
  // new item is parsed until they run out.
  if (repeat > 1) {
    repeat_null_ = false;
    repeat_left_ = repeat - 1;
    repeat_token_ = token;
    repeat_quoted_ = quoted;
  }
  last_item_ = token;
  return kind::value;
}

void list_reader::fail(std::string_view expected, std::string_view token, std::string_view reason) const {
  std::string msg = input_source::describe();
  msg += "cannot read item " + std::to_string(items_) + " (" + std::string(expected) + ")";
  if (!token.empty()) msg += " " + shown_text(token);
  msg += " from " + shown_text(text_) + ": ";
  msg.append(reason);
  io_failure(msg);
}

bool list_reader::read(std::int32_t& v) {
  std::string_view token;
  bool quoted = false;
  if (next(token, quoted) == kind::null) return false;
  bool overflow = false;
  // A quoted item is never a number, even when it reads '5'.
  if (quoted || !parse_integer(token, v, overflow)) {
    fail("an integer", token, overflow ? "the integer lies outside -2147483648 to 2147483647" : "it is not an integer");
  }
  return true;
}

bool list_reader::read(float& v) {
  std::string_view token;
  bool quoted = false;
  if (next(token, quoted) == kind::null) return false;
  if (quoted || !parse_real(token, v, scratch_numeric_)) fail("a number", token, "it is not a number");
  return true;
}

bool list_reader::read(double& v) {
  std::string_view token;
  bool quoted = false;
  if (next(token, quoted) == kind::null) return false;
  if (quoted || !parse_real(token, v, scratch_numeric_)) fail("a number", token, "it is not a number");
  return true;
}

bool list_reader::read_text(std::string& out) {
  std::string_view token;
  bool quoted = false;
  if (next(token, quoted) == kind::null) return false;
  out.assign(token);
  return true;
}

// Pushes this source onto the chain; the destructor restores the outer source.
input_source::input_source(int unit) : unit_(unit), outer_(innermost_source) { innermost_source = this; }

input_source::~input_source() { innermost_source = outer_; }

std::string input_source::describe() {
  if (!innermost_source) return {};
  int unit = innermost_source->unit_;
  return unit_description(unit) + ", line " + std::to_string(unit_record_number(unit)) + ": ";
}

}  // namespace runtime

namespace runtime {
namespace {
template <class T>
T read_single(std::string_view text, std::string_view what) {
  list_reader reader(text);
  T value{};
  // An empty text or a first item without value has no number to give.
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    io_failure(input_source::describe() + "cannot read " + std::string(what) + " from " + shown_text(text) +
               ": there is no value");
  }
  if (!reader.read(value)) {
    io_failure(input_source::describe() + "cannot read " + std::string(what) + " from " + shown_text(text) +
               ": the first item is empty");
  }
  return value;
}
}  // namespace

std::int32_t read_integer_value(std::string_view text) { return read_single<std::int32_t>(text, "an integer"); }
float read_real_value(std::string_view text) { return read_single<float>(text, "a number"); }
double read_double_value(std::string_view text) { return read_single<double>(text, "a number"); }

}  // namespace runtime
