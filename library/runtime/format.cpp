#include "runtime/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace runtime::fmt {
namespace {

// After a blank or an opening bracket a number starts a token of its own.
bool separates(char c) { return c == ' ' || c == '['; }

// The text of a number in its field of w columns at the end of the line.
void place_number(std::string& out, std::string_view digits, int w) {
  if (w <= 0) {
    out.append(digits);
    return;
  }
  auto width = static_cast<std::size_t>(w);
  if (digits.size() < width) {
    out.append(width - digits.size(), ' ');
  } else if (!out.empty() && !separates(out.back())) {
    out.push_back(' ');
  }
  out.append(digits);
}

}  // namespace

void put_i(std::string& out, std::int64_t value, int w) {
  // The common case, a value that fits with a column to spare, is built in
  // one buffer from the right: long runs of numbers (grids, atom lists) are
  // written at the speed of a hand-made loop.
  constexpr int widest_quick = 16;
  if (w > 1 && w <= widest_quick && value > -0x100000000LL && value < 0x100000000LL) {
    char field[widest_quick];
    auto magnitude = static_cast<std::uint32_t>(value < 0 ? -value : value);
    int at = w;
    do {
      field[--at] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && at > 0);
    if (value < 0 && at > 0) field[--at] = '-';
    if (magnitude == 0 && at > 0) {
      std::fill(field, field + at, ' ');
      out.append(field, static_cast<std::size_t>(w));
      return;
    }
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  place_number(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), w);
}

void put_f(std::string& out, double value, int w, int d) {
  if (std::isnan(value)) {
    place_number(out, "NaN", w);
    return;
  }
  if (std::isinf(value)) {
    bool neg = value < 0;
    std::string_view word = neg ? "-Infinity" : "Infinity";
    if (w > 0 && static_cast<std::size_t>(w) < word.size()) word = neg ? "-Inf" : "Inf";
    place_number(out, word, w);
    return;
  }
  // Enough room for every double with any sensible number of decimals.
  char buf[400];
  int decimals = d < 0 ? 0 : (d > 60 ? 60 : d);
  auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, decimals);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (decimals == 0) buf[n++] = '.';
  std::string_view text(buf, n);
  if (w > 0 && n > static_cast<std::size_t>(w)) {
    // Without the optional leading zero: "0.5" as ".5", "-0.5" as "-.5".
    // Without decimals no digit would be left ("0." as "."), so the number
    // is written whole.
    std::size_t zero = (text[0] == '-') ? 1 : 0;
    if (decimals > 0 && n - 1 == static_cast<std::size_t>(w) && text[zero] == '0' && text[zero + 1] == '.') {
      std::string shorter(text.substr(0, zero));
      shorter.append(text.substr(zero + 1));
      place_number(out, shorter, w);
      return;
    }
  }
  place_number(out, text, w);
}

void put_a(std::string& out, std::string_view text, int w) {
  auto width = static_cast<std::size_t>(w < 0 ? 0 : w);
  if (text.size() >= width) {
    out.append(text.substr(0, width));
  } else {
    out.append(width - text.size(), ' ');
    out.append(text);
  }
}

void put_a(std::string& out, std::string_view text) { out.append(text); }

void put_l(std::string& out, bool value, int w) {
  if (w <= 0) return;
  out.append(static_cast<std::size_t>(w - 1), ' ');
  out.push_back(value ? 'T' : 'F');
}

void put_z(std::string& out, std::uint64_t bits, int w) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, bits, 16);
  for (char* p = buf; p < r.ptr; ++p) {
    if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  }
  place_number(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), w);
}

void put_x(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

std::string i(std::int64_t value, int w) {
  std::string s;
  put_i(s, value, w);
  return s;
}

std::string f(double value, int w, int d) {
  std::string s;
  put_f(s, value, w, d);
  return s;
}

}  // namespace runtime::fmt
