#include "runtime/unit_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/descriptors.hpp"
#include "runtime/output_place.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"

namespace runtime::unit_io {
namespace {

namespace d = runtime::descriptors;
namespace place = runtime::output_place;

// After the end-of-process closing nothing can stop the program any more:
// a failure is told on standard error and ends the process.
[[noreturn]] void fail_after_end(const std::string& message) {
  // No output written whole takes its place after a failure (one that
  // another thread waits on is left alone, as the closing leaves it).
  unit_table::for_each([](int, unit_state& u) {
    if (u.whole && !u.waiting.load()) place::discard(u.out);
  });
  std::string line = "Error: " + message + "\n";
  if (d::write_all(2, line.data(), line.size()) != 0) {
    // Standard error is gone as well; the exit status still tells.
  }
  std::_Exit(exit_io_failure);
}

}  // namespace

std::string unit_label(int unit, const unit_state* u) {
  if (u && !u->name.empty()) return "file " + runtime::quoted(u->name);
  switch (unit) {
    case stderr_unit: return "standard error";
    case stdout_unit: return "standard output";
    case stdin_unit: return "standard input";
    default: return "unit " + std::to_string(unit);
  }
}

std::string not_connected(std::string_view action, int unit) {
  return std::string(action) + " unit " + std::to_string(unit) + ": no file is connected to it";
}

unit_state& connected(int unit, std::string_view action) {
  unit_state* u = unit_table::find(unit);
  if (!u) io_failure(not_connected(action, unit));
  return *u;
}

// A failure of the system call just made, as an outcome: its error number
// (EIO when it left none) and the message naming the unit.
io_result system_failure(std::string_view action, int unit, const unit_state& u, int err) {
  if (err == 0) err = EIO;
  return io_result{err, std::string(action) + " " + unit_label(unit, &u) + ": " + d::error_text(err)};
}

// Writes the pending bytes to the unit's file and drops them: a stream's at
// their offset where the file can be positioned, everything else in order.
// 0, or the system's error number.
int write_pending(unit_state& u) {
  if (u.wbuf.empty() || descriptor(u) < 0) return 0;
  const bool at_offset = u.form == file_form::stream && u.positionable();
  const std::int64_t offset = at_offset ? static_cast<std::int64_t>(u.wstart) : -1;
  int err = u.whole ? u.out.write(u.wbuf.data(), u.wbuf.size(), offset)
                    : d::write_all(u.fd, u.wbuf.data(), u.wbuf.size(), offset);
  if (u.form == file_form::stream) u.wstart += u.wbuf.size();
  u.wbuf.clear();
  return err;
}

io_result try_flush(int unit, unit_state& u) {
  if (u.capture) {
    u.capture->append(u.wbuf);
    u.wbuf.clear();
    return {};
  }
  int err = write_pending(u);
  if (err == 0 || unit == stderr_unit) return {};
  return system_failure("writing", unit, u, err);
}

void flush_unit(int unit, unit_state& u) {
  // Nothing of the unit has changed yet: a thread's cancellation unwinds
  // from here as a stop would.
  d::act_on_cancellation();
  io_result flushed = try_flush(unit, u);
  if (flushed.ok()) return;
  if (unit_table::process_ended()) fail_after_end(flushed.message);
  io_failure(flushed.message);
}

// Before anything goes to standard error, standard output is brought up to
// date, so that the two streams keep their order when they share a terminal.
void bring_stdout_up_to_date() {
  if (unit_state* out = unit_table::find(stdout_unit); out && !out->wbuf.empty()) flush_unit(stdout_unit, *out);
}


// The status of what a name leads to, remembered as the unit's file.
void remember_file(unit_state& u, const struct stat& st) {
  u.known = true;
  u.dev = st.st_dev;
  u.ino = st.st_ino;
}

void remember_open_file(unit_state& u) {
  struct stat st {};
  if (u.fd >= 0 && ::fstat(u.fd, &st) == 0) remember_file(u, st);
}

// Opens a pipe or device whose opening waited for its first use: for reading
// or for writing.
io_result open_deferred(int unit, unit_state& u, bool for_writing) {
  int flags = for_writing ? (O_WRONLY | O_CREAT | (u.append ? O_APPEND : O_TRUNC)) : O_RDONLY;
  const char* action = for_writing ? "writing" : "reading";
  // A named pipe's open waits for its other end, maybe for ever: the
  // thread's cancellation ends the wait.
  unit_table::outside_call waits(u);
  d::cancellable_wait cancellable;
  if (u.whole) {
    // Where the walk of its name found it.
    if (int err = u.out.open_late(flags); err != 0) return system_failure(action, unit, u, err);
  } else {
    u.fd = d::open_descriptor(u.name.c_str(), flags, 0666);
    if (u.fd < 0) return system_failure(action, unit, u, errno);
    u.deferred = false;
  }
  u.can_write = for_writing;
  return {};
}

}  // namespace runtime::unit_io
