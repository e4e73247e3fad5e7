// Fixed-length text: the blank-padded character fields that records and
// buffers use.  Bytes are compared as unsigned values 0 to 255 and a shorter
// operand counts as padded with blanks.  No C string function ever touches
// these texts: they may hold NUL bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr char blank = ' ';

// -1, 0 or 1 as a is less than, equal to or greater than b, the shorter
// operand extended with blanks.
inline int compare_padded(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  std::string_view rest = a.size() > b.size() ? a.substr(common) : b.substr(common);
  int sign = a.size() > b.size() ? 1 : -1;
  for (char c : rest) {
    auto x = static_cast<unsigned char>(c);
    if (x != static_cast<unsigned char>(blank)) return x > static_cast<unsigned char>(blank) ? sign : -sign;
  }
  return 0;
}

// The text without its trailing blanks.
inline std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == blank) --n;
  return s.substr(0, n);
}

// The text without its leading blanks.
inline std::string_view trim_left(std::string_view s) {
  std::size_t first = s.find_first_not_of(blank);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// The text without its leading and trailing blanks.
inline std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// Position (1-based) of the last character that is not a blank; 0 if none.
inline std::size_t len_trim(std::string_view s) { return trim_right(s).size(); }

// The text as a field of exactly width characters: cut, or padded on the
// right with blanks.
inline std::string padded(std::string_view s, std::size_t width) {
  std::string out(s.substr(0, std::min(s.size(), width)));
  out.resize(width, blank);
  return out;
}

// The text between double quotes, as messages show names and items.
inline std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

// Assigns s to the field [out, out + width): cut or blank-padded.
inline void assign_padded(char* out, std::size_t width, std::string_view s) {
  std::size_t n = std::min(s.size(), width);
  std::copy_n(s.data(), n, out);
  std::fill(out + n, out + width, blank);
}

// A text field of N characters.
template <std::size_t N>
class fixed_text {
 public:
  fixed_text() { chars_.fill(blank); }
  fixed_text(std::string_view s) { assign(s); }  // NOLINT: assignment from text pads or cuts
  fixed_text(const char* s) : fixed_text(std::string_view(s)) {}

  fixed_text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  fixed_text& operator=(const char* s) { return *this = std::string_view(s); }

  void assign(std::string_view s) { assign_padded(chars_.data(), N, s); }

  static constexpr std::size_t size() { return N; }
  std::string_view view() const { return std::string_view(chars_.data(), N); }
  operator std::string_view() const { return view(); }  // NOLINT: text of its full length
  std::string str() const { return std::string(view()); }
  std::string_view trimmed() const { return trim_right(view()); }
  bool is_blank() const { return trimmed().empty(); }

  char& operator[](std::size_t i) { return chars_[i]; }
  char operator[](std::size_t i) const { return chars_[i]; }
  char* data() { return chars_.data(); }
  const char* data() const { return chars_.data(); }

  friend bool operator==(const fixed_text& a, const fixed_text& b) { return compare_padded(a.view(), b.view()) == 0; }
  friend bool operator==(const fixed_text& a, std::string_view b) { return compare_padded(a.view(), b) == 0; }
  friend bool operator==(const fixed_text& a, const char* b) { return compare_padded(a.view(), b) == 0; }
  friend int compare(const fixed_text& a, std::string_view b) { return compare_padded(a.view(), b); }

 private:
  std::array<char, N> chars_;
};

}  // namespace runtime
