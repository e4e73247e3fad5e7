/*
 * Opens, reads, counts, deletes, copies and appends to named text files through the runtime's unit
 * numbers. Every open goes through open_named, which turns the status word into a
 * runtime::file_status, checks existence for "old" and "new", takes a free unit and then either
 * hands back a refusal (when the caller passed ok) or writes a message and stops. Line reading and
 * counting share detail::next_line, so readbuffer and count_lines pass over the same comment and
 * blank lines. The by-name readers look for a unit already open on the file, so repeated
 * open_then_readbuffer calls walk one file line by line until its end closes it. Whole-file
 * operations close any unit holding a file before deleting or copying it.
 */
#include "core/file_functions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/binary_io.hpp"
#include "core/string_functions.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace file_functions {
namespace {

// Block size handed to binary_io::open_for_read_or_write for both files of a copy.
constexpr std::int32_t copy_block_size = 1024;
// Bytes read per step of copy_file (64 KiB); a read shorter than this ends the copy.
constexpr std::size_t copy_chunk = 1 << 16;
// Line width count_lines reads with, so counting passes over the same lines as readbuffer with a
// 1000-character buffer.
constexpr std::size_t count_width = 1000;
constexpr std::string_view message_prefix = "FILE_FUNCTIONS :: ";

// Matches the lower-cased word padded to 7 characters, so "OLD" becomes "old    " and matches the
// first case; any other word gives nullopt, which open_named reports as an unknown status.
std::optional<runtime::file_status> status_of(std::string_view word) {
  if (word == "old    ") return runtime::file_status::old_file;
  if (word == "new    ") return runtime::file_status::new_file;
  if (word == "unknown") return runtime::file_status::unknown;
  if (word == "replace") return runtime::file_status::replace;
  return std::nullopt;
}

// file_open, also handing back why an open was refused when ok is given;
// with whole, a file written from its start is written whole (see
// runtime::open_options).
std::int32_t open_named(std::string_view name, bool* ok, std::string_view status, bool append,
                        runtime::io_result& refusal, bool whole = false) {
  std::string word = runtime::padded(string_functions::lower_case(status), 7);
  std::string_view trimmed = runtime::trim_right(name);
  // ok is cleared first so every early return and every refused open leaves it false; only a
  // successful open sets it.
  if (ok) *ok = false;
  if (trimmed.empty()) {
    if (ok) {
      refusal = {EINVAL, "cannot open a file without a name"};
      return -1;
    }
    // Without ok the message is written and the open goes on under the status word.
    runtime::write_list(runtime::stderr_unit, message_prefix, "No filename specified!");
  }
  // missing and existing share the two outcomes of a refusal: with ok, the errno code and text are
  // set and -1 is returned; without ok, a message and a stop with exit_error, so in that case they
  // never return.
  auto missing = [&]() -> std::int32_t {
    if (ok) {
      refusal = {ENOENT, "cannot open " + runtime::quoted(trimmed) + ": it does not exist"};
      return -1;
    }
    runtime::write_list(runtime::stderr_unit, message_prefix, "Cannot open \"", trimmed, "\". It does not exist!");
    runtime::stop(runtime::exit_error);
  };
  auto existing = [&]() -> std::int32_t {
    if (ok) {
      refusal = {EEXIST, "cannot open " + runtime::quoted(trimmed) + ": it already exists"};
      return -1;
    }
    runtime::write_list(runtime::stderr_unit, message_prefix, trimmed, " already exists!");
    runtime::stop(runtime::exit_error);
  };
  std::optional<runtime::file_status> file_status = status_of(word);
  // Only "old" and "new" are checked here; "unknown" and "replace" leave existence to open_unit.
  if (file_status == runtime::file_status::old_file && !runtime::file_exists(trimmed)) return missing();
  if (file_status == runtime::file_status::new_file && runtime::file_exists(trimmed)) return existing();

  // The unit is taken before the status word is checked, so an unknown word still returns a free
  // unit, with nothing open on it, and the refusal set.
  std::int32_t unit = freeunit();
  if (!file_status) {
    refusal = {EINVAL,
               "cannot open " + runtime::quoted(trimmed) + ": unknown status " + runtime::quoted(runtime::trim_right(status))};
    return unit;
  }
  runtime::open_options options;
  options.status = *file_status;
  options.form = runtime::file_form::formatted;
  options.append = append;
  options.whole = whole;
  runtime::io_result opened = runtime::open_unit(unit, trimmed, options);
  if (opened.ok()) {
    if (ok) *ok = true;
    return unit;
  }
  // "new" is one exclusive create: a file that appeared since the check
  // above is an existing file.
  if (*file_status == runtime::file_status::new_file && opened.code == EEXIST) return existing();
  // Any other refusal from open_unit goes to the caller, and the unit is returned with nothing
  // open on it.
  refusal = std::move(opened);
  return unit;
}

// Counts with next_line directly, so no buffer is filled; the rewind puts the unit at its first
// line even when counting started further in, so the next read starts over.
std::int32_t count_lines(std::int32_t unit, std::string_view comments, bool skip_blank) {
  std::string line;  // one storage for every line counted
  std::int32_t n = 0;
  while (detail::next_line(unit, line, count_width, comments, skip_blank)) ++n;
  runtime::rewind_unit(unit);
  return n;
}

// Opens the file for reading ("old"), or stops with the message of a file
// that cannot be found.
std::int32_t open_for_reading(std::string_view name) {
  return detail::open_or_stop(name, "old", "FILE_FUNCTIONS :: Unable to find file: ");
}

void readbuffer_from_name(std::string_view name, std::span<char> buffer, bool& eof, std::string_view comments,
                          bool skip_blank, bool strip) {
  // A file already open, for instance from an earlier call, is read on from where it stopped;
  // otherwise it is opened "old", which stops the program when it cannot be found.
  std::optional<int> open = runtime::unit_of_file(name);
  std::int32_t unit = open ? *open : open_for_reading(name);
  readbuffer(unit, buffer, eof, comments, skip_blank, strip);
  // Closing at the end lets a later call open the file again from its first line.
  if (eof) runtime::close_unit(unit);
}

std::int32_t count_from_name(std::string_view name, std::string_view comments, bool skip_blank) {
  std::int32_t unit = open_for_reading(name);
  std::int32_t n = count_lines(unit, comments, skip_blank);
  runtime::close_unit(unit);
  return n;
}

}  // namespace

// Reads lines until one that is neither a comment line nor (with
// skip_blank) a blank line.
bool detail::next_line(std::int32_t unit, std::string& line, std::size_t width, std::string_view comments,
                       bool skip_blank) {
  // Example with comments "#": "   # note" has its first non-blank at 3, so c is '#' and the line
  // is passed over; an all-blank line gives c a blank, so it is passed over when comments holds a
  // blank or skip_blank is set.
  for (;;) {
    // read_record fills line with at most width characters of the record; false at the end of the
    // file ends the search.
    if (!runtime::read_record(unit, line, width)) return false;
    std::size_t first = line.find_first_not_of(runtime::blank);
    char c = first == std::string::npos ? runtime::blank : line[first];
    if (comments.find(c) != std::string_view::npos) continue;
    if (skip_blank && first == std::string::npos) continue;
    return true;
  }
}

std::int32_t detail::open_or_stop(std::string_view name, std::string_view status, std::string_view message,
                                  bool whole) {
  bool ok = false;
  runtime::io_result refusal;
  // append is false: open_or_stop never positions after the last line.
  std::int32_t unit = open_named(name, &ok, status, false, refusal, whole);
  if (!ok) {
    // The name is written as given, trailing blanks included.
    runtime::write_list(runtime::stderr_unit, message, name);
    runtime::stop(runtime::exit_error);
  }
  return unit;
}

std::int32_t detail::open_whole(std::string_view name, bool* ok) {
  runtime::io_result refusal;
  // The refusal is dropped; ok alone tells the caller whether the open succeeded.
  return open_named(name, ok, "replace", false, refusal, true);
}

std::int32_t freeunit(std::int32_t start) {
  std::int32_t unit = binary_io::detail::first_free_unit(start);
  // When the search lands on plot_unit it starts again just above it, so the next free unit past
  // the plot's is returned instead.
  if (unit == plot_unit) unit = binary_io::detail::first_free_unit(plot_unit + 1);
  return unit;
}

bool file_exists(std::string_view name) { return runtime::file_exists(name); }

std::int32_t file_open(std::string_view name, bool* ok, std::string_view status, bool append) {
  runtime::io_result refusal;
  return open_named(name, ok, status, append, refusal);
}

void readbuffer(std::int32_t unit, std::span<char> buffer, bool& eof, std::string_view comments, bool skip_blank,
                bool strip) {
  eof = false;
  std::string line;  // the caller's own, whatever thread calls
  if (!detail::next_line(unit, line, buffer.size(), comments, skip_blank)) {
    // At the end the whole buffer is blanked, so no text of an earlier line is left in it.
    std::fill(buffer.begin(), buffer.end(), runtime::blank);
    eof = true;
    return;
  }
  // Copies the line into the buffer, blank-padded on the right when it is shorter.
  runtime::assign_padded(buffer.data(), buffer.size(), line);
  if (strip) {
    // The padding holds only blanks, so the comment is looked for in the
    // line's own characters.
    std::size_t p = std::string_view(buffer.data(), std::min(line.size(), buffer.size())).find_first_of(comments);
    // Example: a 10-character buffer holding "a = 1 # c" with comments "#" finds p at 6 and blanks
    // positions 6 to 9.
    if (p != std::string_view::npos) std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(p), buffer.end(), runtime::blank);
  }
}

void readbuffer_nocomment(std::int32_t unit, std::span<char> buffer, bool& eof, bool skip_blank) {
  // An empty comment set matches no first character, so only skip_blank can pass over a line, and
  // there is nothing to strip.
  readbuffer(unit, buffer, eof, std::string_view(), skip_blank, false);
}

void open_then_readbuffer(std::string_view name, std::span<char> buffer, bool& eof, std::string_view comments,
                          bool skip_blank, bool strip) {
  readbuffer_from_name(name, buffer, eof, comments, skip_blank, strip);
}

void open_then_readbuffer_nocomment(std::string_view name, std::span<char> buffer, bool& eof, bool skip_blank) {
  readbuffer_from_name(name, buffer, eof, std::string_view(), skip_blank, false);
}

std::int32_t count_lines_in_file(std::int32_t unit, std::string_view comments, bool skip_blank) {
  return count_lines(unit, comments, skip_blank);
}

std::int32_t count_lines_in_file_nocomment(std::int32_t unit, bool skip_blank) {
  return count_lines(unit, std::string_view(), skip_blank);
}

std::int32_t open_then_count(std::string_view name, std::string_view comments, bool skip_blank) {
  return count_from_name(name, comments, skip_blank);
}

std::int32_t open_then_count_nocomment(std::string_view name, bool skip_blank) {
  return count_from_name(name, std::string_view(), skip_blank);
}

void delete_file(std::string_view name, std::int32_t* status) {
  // A failure goes to the caller's status when given, otherwise to a message on standard error;
  // the program goes on either way.
  auto failed = [&](std::int32_t code) {
    if (status) {
      *status = code;
    } else {
      runtime::write_list(runtime::stderr_unit, message_prefix, "Could not delete file: ", name);
    }
  };
  if (!file_exists(name)) return failed(1);
  const std::string trimmed(runtime::trim_right(name));
  // A unit that holds the file (under this name, another or a link) is
  // closed first; the file is deleted under the name given here.  The file
  // is never opened for this: a named pipe would wait for a writer.
  if (std::optional<int> open = runtime::unit_of_file(trimmed)) runtime::close_unit(*open);
  std::error_code ec;
  // symlink_status looks at a link itself, so a link to a folder is removed as a link; only a
  // folder itself gives EISDIR.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(trimmed, ec))) return failed(EISDIR);
  // remove returns false when nothing was there, as when the file went between the check and the
  // removal; that and an error code both end in io_failure.
  if (!std::filesystem::remove(trimmed, ec) || ec) {
    runtime::io_failure("deleting file " + runtime::quoted(trimmed) + ": " +
                        (ec ? ec.message() : std::string("it is gone")));
  }
  if (status) *status = 0;
}

void delete_files(std::span<const std::string_view> names, std::int32_t* status) {
  std::int64_t total = 0;
  for (std::string_view name : names) {
    std::int32_t one = 0;
    // Each name loses its trailing blanks before delete_file sees it; passing a status keeps each
    // single failure from writing a message of its own.
    delete_file(runtime::trim_right(name), &one);
    // Example: one missing file (1) and one folder (EISDIR) give 1 plus EISDIR; the 64-bit total
    // is capped at INT32_MAX before it is stored.
    total += std::llabs(static_cast<long long>(one));
  }
  if (status) {
    *status = static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
  } else if (total != 0) {
    // The message lists every name given, not only the ones that failed.
    std::vector<std::string> trimmed;
    trimmed.reserve(names.size());
    for (std::string_view name : names) trimmed.emplace_back(runtime::trim_right(name));
    runtime::write_list(runtime::stderr_unit, message_prefix, "Errors occurred when deleting files: ",
                        string_functions::join_string(trimmed, " "));
  }
}

void delete_files(std::span<const std::string> names, std::int32_t* status) {
  // Views into the caller's strings, which outlive the call.
  std::vector<std::string_view> views(names.begin(), names.end());
  delete_files(std::span<const std::string_view>(views), status);
}

void copy_file(std::string_view source, std::string_view destination, bool overwrite, std::int32_t* status) {
  auto refuse = [&](std::string_view why, std::string_view name) {
    runtime::write_list(runtime::stderr_unit, message_prefix, why, runtime::trim_right(name));
    if (status) *status = 1;
  };
  // All checks run before anything is opened, so a refused copy touches neither file.
  if (!file_exists(source)) return refuse("Cannot copy file, it does not exist: ", source);
  // Writing the destination would empty the source before it is read.
  if (runtime::same_file(source, destination)) return refuse("Cannot copy file onto itself: ", destination);
  // Units open on the source, or on an existing destination, are closed before binary_io opens the
  // files itself.
  if (std::optional<int> unit = runtime::unit_of_file(source)) runtime::close_unit(*unit);
  if (file_exists(destination)) {
    if (!overwrite) return refuse("Cannot copy file, destination file already exists: ", destination);
    if (std::optional<int> unit = runtime::unit_of_file(destination)) runtime::close_unit(*unit);
  }

  binary_io::binary_file_handle in = binary_io::open_for_read_or_write(source, "read", copy_block_size);
  binary_io::binary_file_handle out = binary_io::open_for_read_or_write(destination, "write", copy_block_size);
  std::vector<char> chunk(copy_chunk);
  for (;;) {
    // Example: a 150000-byte file is copied in reads of 65536, 65536 and 18928 bytes, and the
    // short third read ends the loop; a file of exactly 131072 bytes ends with a read of 0 bytes,
    // whose write is empty.
    std::size_t n = binary_io::detail::read_some(in, chunk);
    if (debug) {
      for (std::size_t i = 0; i < n; ++i) runtime::write_list(runtime::stdout_unit, std::string_view(&chunk[i], 1));
    }
    binary_io::char_block_write(out, std::string_view(chunk.data(), n), static_cast<std::int32_t>(n));
    if (n < chunk.size()) break;
  }
  binary_io::close_block_io(in);
  binary_io::close_block_io(out);
  if (status) *status = 0;
}

void move_file(std::string_view source, std::string_view destination, bool overwrite, std::int32_t* status) {
  // The source is checked here too, so a missing source gets move_file's own message rather than
  // copy_file's.
  if (!file_exists(source)) {
    runtime::write_list(runtime::stderr_unit, message_prefix, "Cannot move file, it does not exist: ",
                        runtime::trim_right(source));
    if (status) *status = 1;
    return;
  }
  std::int32_t copied = 0;
  std::int32_t deleted = 0;
  copy_file(source, destination, overwrite, &copied);
  // The source is deleted only after a copy that set status 0; a refused copy leaves copied at 1
  // and both files alone.
  if (copied == 0) delete_file(source, &deleted);
  if (status) *status = copied + deleted;
}

bool semaphore_file(std::string_view name, bool delete_it) {
  // Existence is read before the delete, so the result tells whether the file was there when
  // called.
  bool exists = file_exists(name);
  if (exists && delete_it) delete_file(name);
  return exists;
}

void touch_file(std::string_view name) {
  // A blank name gets file_open's own message, and nothing is opened.
  if (runtime::trim_right(name).empty()) {
    file_open(name);
    return;
  }
  bool ok = false;
  // "unknown" keeps an existing file's contents and creates a missing one; the unit is closed at
  // once and nothing is written.
  std::int32_t unit = file_open(name, &ok);
  if (!ok) {
    runtime::write_list(runtime::stderr_unit, message_prefix, "Could not touch file: ", runtime::trim_right(name));
    return;
  }
  runtime::close_unit(unit);
}

void log_to_file(std::string_view name, std::string_view text) {
  bool ok = false;
  runtime::io_result refusal;
  // Opened "unknown" with append, so a missing file is created and an existing one gets the text
  // after its last line.
  std::int32_t unit = open_named(runtime::trim_right(name), &ok, "unknown", true, refusal);
  // The refusal's own text becomes the failure message.
  if (!ok) runtime::io_failure(refusal.message);
  runtime::write_record(unit, text);
  runtime::close_unit(unit);
}

}  // namespace file_functions
