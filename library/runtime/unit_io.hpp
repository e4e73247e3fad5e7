// What every unit's reads and writes share: the messages that name a unit,
// its pending bytes and their way to the file, and the first use of a pipe
// or device whose opening waited for it.  Inside a call on units (see
// unit_table.hpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/unit_table.hpp"
#include "runtime/units.hpp"

namespace runtime::unit_io {

using unit_table::unit_state;

inline constexpr std::size_t read_block_size = 1 << 16;
inline constexpr std::size_t write_flush_size = 1 << 16;

// The unit as messages name it (see unit_description).
std::string unit_label(int unit, const unit_state* u);

std::string not_connected(std::string_view action, int unit);

// The unit open on the number; the input/output failure where there is none.
unit_state& connected(int unit, std::string_view action);

// A failure of the system call just made, as an outcome: its error number
// (EIO when it left none) and the message naming the unit.
io_result system_failure(std::string_view action, int unit, const unit_state& u, int err);

// The descriptor the unit's bytes go to and come from (-1: none yet).
inline int descriptor(const unit_state& u) { return u.whole ? u.out.fd() : u.fd; }

// Writes the pending bytes to the unit's file and drops them: a stream's at
// their offset where the file can be positioned, everything else in order.
// 0, or the system's error number.
int write_pending(unit_state& u);

// The pending bytes to the file (or the capture); a failure is given back,
// but on standard error, where it is not told.
io_result try_flush(int unit, unit_state& u);

// try_flush, a failure the input/output failure (after the end-of-process
// closing it ends the process, as nothing can stop the program then).  A
// pending cancellation of the thread is acted on first.
void flush_unit(int unit, unit_state& u);

// Before anything goes to standard error, standard output is brought up to
// date, so that the two streams keep their order when they share a terminal.
void bring_stdout_up_to_date();
inline void before_write(int unit) {
  if (unit == stderr_unit) bring_stdout_up_to_date();
}

// After a write into the unit's buffer: standard error, a full buffer and
// everything after the end-of-process closing go to the file at once.
inline void after_write(int unit, unit_state& u) {
  if (unit == stderr_unit || u.wbuf.size() >= write_flush_size || unit_table::process_ended()) flush_unit(unit, u);
}

// The status of what a name leads to, remembered as the unit's file.
void remember_file(unit_state& u, const struct stat& st);
void remember_open_file(unit_state& u);

// Opens a pipe or device whose opening waited for its first use: for
// reading or for writing.
io_result open_deferred(int unit, unit_state& u, bool for_writing);

}  // namespace runtime::unit_io
