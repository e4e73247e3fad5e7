// Fixed-width fields of formatted output.  Each function appends one field
// to a line under construction; a value too wide for its field fills the
// field with asterisks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::fmt {

// Iw: the integer right-aligned in w columns.  w = 0 (I0) takes just the
// digits and sign.
void put_i(std::string& out, std::int64_t value, int w);

// Fw.d: fixed-point with d decimals, correctly rounded from the exact binary
// value (ties to even), right-aligned in w columns.  The leading zero of a
// value below one is dropped when the field has no room for it.  NaN and
// infinities are written as words.
void put_f(std::string& out, double value, int w, int d);

// Aw: the text in w columns: its first w characters, or right-aligned
// after blanks when it is shorter.  put_a without a width takes the text at
// its full length.
void put_a(std::string& out, std::string_view text, int w);
void put_a(std::string& out, std::string_view text);

// Lw: w - 1 blanks followed by T or F.
void put_l(std::string& out, bool value, int w);

// Zw: upper-case hexadecimal of the bit pattern, right-aligned in w columns.
void put_z(std::string& out, std::uint64_t bits, int w);

// nX: n blanks.
void put_x(std::string& out, int n);

// The field as a string, for callers that build a line of a single field.
std::string i(std::int64_t value, int w);
std::string f(double value, int w, int d);

}  // namespace runtime::fmt
