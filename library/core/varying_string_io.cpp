/*
 * Writes text to a unit, or reads characters from the current line of a unit into a
 * varying_string. Every write goes through one helper: with a status it takes a checked,
 * write-through path, and without one a plain record or text write. Line reads take characters in
 * chunks of up to 256. They stop at maxlen (or max_length) or when the read reports the end of the
 * line or file. Set reads take one character at a time and stop at the first member of the set.
 * Each read empties its string before anything else.
 */
#include "core/varying_string_io.hpp"

#include <algorithm>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace iso_varying_string {
namespace {

// The status given for a unit that does not take text in the requested direction.
constexpr std::int32_t other_failure = 1;
constexpr std::int32_t chunk = 256;

// With a status the text reaches the file before the call returns, so that
// a failure is seen by the call that failed.
void put(int unit, std::string_view text, bool end_line, std::int32_t* status) {
  if (status) {
    // The true argument asks about writing; the reads ask with false.
    if (!runtime::unit_takes_text(unit, true)) {
      *status = other_failure;
      return;
    }
    runtime::io_result written = runtime::write_through(unit, text, end_line);
    *status = written.ok() ? 0 : written.code;
    return;
  }
  if (end_line) {
    runtime::write_record(unit, text);
  } else {
    runtime::write_text(unit, text);
  }
}

}  // namespace

void put_unit_ch(int unit, std::string_view text, std::int32_t* status) { put(unit, text, false, status); }
void put_unit_vs(int unit, const varying_string& text, std::int32_t* status) { put(unit, text.chars, false, status); }
void put_ch(std::string_view text, std::int32_t* status) { put(runtime::stdout_unit, text, false, status); }
void put_vs(const varying_string& text, std::int32_t* status) { put(runtime::stdout_unit, text.chars, false, status); }
void put_line_unit_ch(int unit, std::string_view text, std::int32_t* status) { put(unit, text, true, status); }
void put_line_unit_vs(int unit, const varying_string& text, std::int32_t* status) {
  put(unit, text.chars, true, status);
}
void put_line_ch(std::string_view text, std::int32_t* status) { put(runtime::stdout_unit, text, true, status); }
void put_line_vs(const varying_string& text, std::int32_t* status) {
  put(runtime::stdout_unit, text.chars, true, status);
}

void get_unit(int unit, varying_string& string, std::optional<std::int32_t> maxlen, std::int32_t* status) {
  string.chars.clear();
  // A maxlen below 1 leaves the string empty and returns before the unit is checked or read.
  if (maxlen && *maxlen < 1) return;
  if (!runtime::unit_takes_text(unit, false)) {
    if (status) *status = other_failure;
    return;
  }
  // Without maxlen, the read is bounded by max_length.
  std::int64_t remaining = maxlen ? *maxlen : max_length;
  // Chunks of 256 characters: the line's characters arrive in order, however long it is.
  for (;;) {
    // Example: maxlen 600 reads chunks of 256, 256 and 88. After the third, remaining is 0 and the
    // status is 0.
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunk));
    std::size_t before = string.chars.size();
    // The read appends to string.chars. The last argument tells the runtime whether the caller
    // gave a status.
    int code = runtime::read_partial(unit, string.chars, n, status != nullptr);
    if (code > 0) {
      // A failed chunk is not kept; the earlier ones are.
      string.chars.resize(before);
      *status = code;
      return;
    }
    // A negative code (end of line or end of file) keeps every character read so far, the last
    // chunk included.
    if (code != 0) {
      if (status) *status = code;
      return;
    }
    // Only the characters this chunk actually appended count against the limit, so a short chunk
    // leaves room for more.
    remaining -= static_cast<std::int64_t>(string.chars.size() - before);
    if (remaining < 1) {
      if (status) *status = 0;
      return;
    }
  }
}

void get_(varying_string& string, std::optional<std::int32_t> maxlen, std::int32_t* status) {
  get_unit(runtime::stdin_unit, string, maxlen, status);
}

void get_unit_set_ch(int unit, varying_string& string, std::string_view set, varying_string* separator,
                     std::optional<std::int32_t> maxlen, std::int32_t* status) {
  string.chars.clear();
  if (separator) separator->chars.clear();
  if (!runtime::unit_takes_text(unit, false)) {
    if (status) *status = other_failure;
    return;
  }
  std::int64_t limit = maxlen ? *maxlen : max_length;
  std::string one;
  // Reading one character at a time lets the read stop right at the separator. A maxlen of 0 or
  // less reads nothing and gives status 0.
  for (std::int64_t taken = 0; taken < limit; ++taken) {
    one.clear();
    int code = runtime::read_partial(unit, one, 1, status != nullptr);
    // The string keeps what came before the end of the line or file, and the separator stays
    // empty.
    if (code != 0) {
      if (status) *status = code;
      return;
    }
    // Example: with set ",;" and the line "ab;c", string becomes "ab" and separator ";". An empty
    // set matches no character.
    if (set.find(one[0]) != std::string_view::npos) {
      if (separator) separator->chars = one;
      if (status) *status = 0;
      return;
    }
    string.chars.push_back(one[0]);
  }
  // Reaching the limit without a separator is a normal end, and the separator stays empty.
  if (status) *status = 0;
}

void get_unit_set_vs(int unit, varying_string& string, const varying_string& set, varying_string* separator,
                     std::optional<std::int32_t> maxlen, std::int32_t* status) {
  get_unit_set_ch(unit, string, set.chars, separator, maxlen, status);
}

void get_set_ch(varying_string& string, std::string_view set, varying_string* separator,
                std::optional<std::int32_t> maxlen, std::int32_t* status) {
  get_unit_set_ch(runtime::stdin_unit, string, set, separator, maxlen, status);
}

void get_set_vs(varying_string& string, const varying_string& set, varying_string* separator,
                std::optional<std::int32_t> maxlen, std::int32_t* status) {
  get_unit_set_ch(runtime::stdin_unit, string, set.chars, separator, maxlen, status);
}

}  // namespace iso_varying_string
