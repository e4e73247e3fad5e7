// Text records on formatted units, and framed binary records on
// unformatted ones (see units.hpp for how a unit reads and writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/units.hpp"

namespace runtime {

// Reads the next record into line, without its line end; one carriage return
// directly before the line feed is dropped; a last line without a line end is
// delivered.  At most max_length characters are kept, the rest of the record
// is passed over.  Returns false at the end of the file (line is then empty).
bool read_record(int unit, std::string& line, std::size_t max_length = SIZE_MAX);

// Writes text and ends the record.  The first write after an open that is
// not an append cuts the file at the current position.
void write_record(int unit, std::string_view text);

// Writes text and leaves the record open for the next write on the unit.
void write_text(int unit, std::string_view text);

// write_record (with end_record) or write_text, with the text, and whatever
// was pending on the unit, handed to the file before the call returns.  A
// failure is given back (its code the system's error number) instead of
// stopping the program; the text is then lost.
io_result write_through(int unit, std::string_view text, bool end_record);

// Reads characters of the current record without passing to the next one:
// up to max_count characters are appended to out.  Returns 0 when max_count
// characters were taken, -2 at the end of the record (the unit then stands at
// the start of the next record) and -1 at the end of the file.  A read
// failure is the input/output failure, or with report_failure its positive
// code (the system's error number) is returned; the characters of this call
// are then in out as far as they came.
int read_partial(int unit, std::string& out, std::size_t max_count, bool report_failure = false);

// Positions the unit at its first record.
void rewind_unit(int unit);

// Number of the last record read or written on the unit (for messages).
std::int64_t unit_record_number(int unit);

// Unformatted units: records framed by their length.
void write_unformatted_record(int unit, std::span<const unsigned char> payload);

}  // namespace runtime
