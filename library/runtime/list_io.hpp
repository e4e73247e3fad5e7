// Free-format (list-directed) lines: the writer that lays out items in the
// system's fixed columns, and the reader that takes items one after the
// other from a text.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace runtime {

// One free-format output line.  The first item is preceded by one blank; a
// text item directly follows a text item; a number (and a text after a
// number) is preceded by one separating blank, which counts in its width:
// integers take 12 characters (20 for 64-bit ones), single-precision values
// 17, double-precision values 25, logicals 2.  A line without items is empty.
class list_line {
 public:
  list_line& text(std::string_view s);
  list_line& integer(std::int32_t v);
  list_line& integer64(std::int64_t v);
  list_line& real(float v);
  list_line& real(double v);
  list_line& logical(bool v);

  const std::string& str() const { return line_; }
  void clear();

 private:
  void number_start();
  std::string line_;
  bool any_ = false;
  bool last_was_text_ = false;
};

namespace detail {
template <class T>
void add_item(list_line& line, const T& item) {
  if constexpr (std::is_same_v<T, bool>) {
    line.logical(item);
  } else if constexpr (std::is_same_v<T, float>) {
    line.real(item);
  } else if constexpr (std::is_same_v<T, double>) {
    line.real(item);
  } else if constexpr (std::is_same_v<T, char>) {
    line.text(std::string_view(&item, 1));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) <= 4 && (std::is_signed_v<T> || sizeof(T) < 4)) {
      line.integer(static_cast<std::int32_t>(item));
    } else {
      line.integer64(static_cast<std::int64_t>(item));
    }
  } else {
    line.text(std::string_view(item));
  }
}
}  // namespace detail

// Builds the free-format line of the items and writes it as one record on
// the unit: write_list(0, "FILE_FUNCTIONS :: Cannot open ", name).
template <class... Items>
void write_list(int unit, const Items&... items);

void write_list_line(int unit, const list_line& line);

// One free-format line per text, as write_list(unit, text) writes it; an
// empty text is a line without items (an empty line).  For usage texts.
void write_list_lines(int unit, std::span<const std::string_view> texts);

template <class... Items>
std::string list_text(const Items&... items) {
  list_line line;
  (detail::add_item(line, items), ...);
  return line.str();
}

template <class... Items>
void write_list(int unit, const Items&... items) {
  // One line buffer serves every call: writing millions of lines allocates
  // nothing per line.
  static thread_local list_line line;
  line.clear();
  (detail::add_item(line, items), ...);
  write_list_line(unit, line);
}

// Reads free-format items one after the other from a text, from a start
// position (0-based).  Items are separated by blanks or tabs, or by one
// comma, semicolon, line feed or carriage return with blanks around it.
// Two such separators in a row, or one at the start, give a null item,
// which leaves its target unchanged; r*value repeats a value r times and r*
// gives r null items; a slash ends the read, so every later item is null.
// A text item is the item's characters, or the characters between matching
// quotes (a doubled quote stands for one).  An item that does not have the
// form of its target, and the end of the text where an item is needed, are
// the input/output failure (exit status 2), with a message that names the
// item and the text.
class list_reader {
 public:
  explicit list_reader(std::string_view text, std::size_t start = 0);

  // Each returns true when a value was stored and false for a null item.
  bool read(std::int32_t& v);
  bool read(float& v);
  bool read(double& v);
  bool read_text(std::string& out);

  // The 0-based position of the first character not yet taken.
  std::size_t position() const { return pos_; }
  // The number of items taken so far.
  int items_read() const { return items_; }
  // The last item taken as it is written (a text item without its quotes);
  // empty for a null item.  Valid until the next read.
  std::string_view last_item() const { return last_item_; }

 private:
  enum class kind { value, null };
  kind next(std::string_view& token, bool& quoted);
  void consume_separator();
  [[noreturn]] void fail(std::string_view expected, std::string_view token, std::string_view reason) const;

  std::string_view text_;
  std::size_t pos_;
  int items_ = 0;
  bool slash_ = false;
  std::int64_t repeat_left_ = 0;
  bool repeat_null_ = false;
  std::string_view repeat_token_;
  std::string_view last_item_;
  bool repeat_quoted_ = false;
  std::string scratch_;          // a quoted text item without its quotes
  std::string scratch_numeric_;  // a real item rewritten for conversion
};

// Names where the text that the free-format reader fails on came from, so
// that its message can say "file "x.mol2", line 7".  Lives for the scope of
// one reading loop; nests.
class input_source {
 public:
  explicit input_source(int unit);
  ~input_source();
  input_source(const input_source&) = delete;
  input_source& operator=(const input_source&) = delete;

  // "file "x", line n: " for the innermost source, or empty.
  static std::string describe();

 private:
  int unit_;
  input_source* outer_;
};

// Parses one integer item: optional sign and decimal digits.  False when the
// token has another form or lies outside the 32-bit range (overflow is set).
bool parse_integer(std::string_view token, std::int32_t& v, bool& overflow);
// Parses one real item (see list_reader); false when the token has another form.
bool parse_real(std::string_view token, float& v, std::string& scratch);
bool parse_real(std::string_view token, double& v, std::string& scratch);

}  // namespace runtime

namespace runtime {

// One value read from a text by the free-format rules: only the first item
// counts.  Empty text, a first item that is null ("", ",5", "/", "3*") and an
// item of the wrong form are the input/output failure (exit status 2).
std::int32_t read_integer_value(std::string_view text);
float read_real_value(std::string_view text);
double read_double_value(std::string_view text);

}  // namespace runtime
