// Fixed-width fields of formatted output.  Each function appends one field
// to a line under construction.
//
// Numbers (I, F and Z fields) are never cut and never shown as asterisks.
// A number that fits its field with at least one column to spare is
// right-aligned in it.  A number that fills its field, or needs more columns
// than it has, is written whole (digits and decimals as the field asks); one
// blank goes first unless it stands first on its line or after a blank or an
// opening bracket, so that it never runs into what stands before it.  A line
// whose numbers all fit is laid out in its plain fixed columns, and a widened
// line still reads item by item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::fmt {

// Iw: the integer right-aligned in w columns.  w = 0 (I0) takes just the
// digits and sign, as do the widened numbers of every field.
void put_i(std::string& out, std::int64_t value, int w);

// Fw.d: fixed-point with d decimals, correctly rounded from the exact binary
// value (ties to even), right-aligned in w columns.  The leading zero of a
// value below one is dropped when that makes the value fill the field
// exactly and a decimal digit remains ("0.5" in 2 columns is ".5"); a field
// without decimals keeps it ("0." in 1 column is written whole), so that
// every number holds a digit.  NaN and infinities are written as words.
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
