// Named text files on unit numbers: free units, opening by status word,
// reading lines while passing over comment lines (and, on request, blank
// lines), counting such lines, and deleting, copying, moving, creating and
// appending to files.
//
// File names are text of the caller's length; trailing blanks are not part
// of a name.  Messages are free-format lines on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.hpp"

namespace file_functions {

// When true, copy_file echoes every byte it copies on standard output, one
// free-format line per byte.  Nothing in the system sets it.
inline bool debug = false;

// Units and opening ----------------------------------------------------------

// The unit of the PostScript plot.  It is never handed out for other files,
// so that starting a plot cannot close one of them.
inline constexpr std::int32_t plot_unit = 13;

// The first unit number from start upwards, never 5, 6 or the plot's unit,
// on which no file is open (whatever opened it); a start below 1 counts as
// 1.  Past 99 the program stops with a message.
std::int32_t freeunit(std::int32_t start = 1);

// False for a blank name; otherwise whether a file of that name exists.
bool file_exists(std::string_view name);

// Opens the named file as a text file on a free unit and returns the unit.
// The status word (lower-cased, first 7 characters) is "old" (must exist),
// "new" (must not exist: one exclusive create), "unknown" (the existing
// file, or a new one) or "replace" (a new empty file); with append the file
// is positioned after its last line.  With ok given, a blank name, a missing
// "old" file and an existing "new" one return -1 silently; without it the
// last two are reported and stop the program.  An open that the file system
// or the status word refuses returns a unit on which nothing is open, and
// ok (when given) stays false.
std::int32_t file_open(std::string_view name, bool* ok = nullptr, std::string_view status = "unknown",
                       bool append = false);

// Line reading ---------------------------------------------------------------
// The buffer is fixed-length text of the caller's length.  A line longer
// than the buffer keeps its first characters and the rest of it is passed
// over; a shorter line is blank-filled.  Only byte 32 is a blank.

// Reads the next line whose first non-blank character (a blank for a blank
// line) is not one of the comment characters, and that (with skip_blank) is
// not all blanks.  With strip, everything from the first comment character
// on is blanked.  At the end of the file: eof true and an all-blank buffer.
void readbuffer(std::int32_t unit, std::span<char> buffer, bool& eof, std::string_view comments,
                bool skip_blank = false, bool strip = false);
template <std::size_t N>
void readbuffer(std::int32_t unit, runtime::fixed_text<N>& buffer, bool& eof, std::string_view comments,
                bool skip_blank = false, bool strip = false) {
  readbuffer(unit, std::span<char>(buffer.data(), N), eof, comments, skip_blank, strip);
}

void readbuffer_nocomment(std::int32_t unit, std::span<char> buffer, bool& eof, bool skip_blank = false);
template <std::size_t N>
void readbuffer_nocomment(std::int32_t unit, runtime::fixed_text<N>& buffer, bool& eof, bool skip_blank = false) {
  readbuffer_nocomment(unit, std::span<char>(buffer.data(), N), eof, skip_blank);
}

// One readbuffer step on the named file: the file is opened ("old") on the
// first call, or the unit it is already open on is used, and it is closed
// when its end is reached.
void open_then_readbuffer(std::string_view name, std::span<char> buffer, bool& eof, std::string_view comments,
                          bool skip_blank = false, bool strip = false);
template <std::size_t N>
void open_then_readbuffer(std::string_view name, runtime::fixed_text<N>& buffer, bool& eof,
                          std::string_view comments, bool skip_blank = false, bool strip = false) {
  open_then_readbuffer(name, std::span<char>(buffer.data(), N), eof, comments, skip_blank, strip);
}

void open_then_readbuffer_nocomment(std::string_view name, std::span<char> buffer, bool& eof,
                                    bool skip_blank = false);
template <std::size_t N>
void open_then_readbuffer_nocomment(std::string_view name, runtime::fixed_text<N>& buffer, bool& eof,
                                    bool skip_blank = false) {
  open_then_readbuffer_nocomment(name, std::span<char>(buffer.data(), N), eof, skip_blank);
}

// The number of lines readbuffer would still deliver from the current
// position with a 1000-character buffer; the unit is then rewound to its
// first line.
std::int32_t count_lines_in_file(std::int32_t unit, std::string_view comments, bool skip_blank = false);
std::int32_t count_lines_in_file_nocomment(std::int32_t unit, bool skip_blank = false);
// The same on a named file, opened ("old") and closed again.
std::int32_t open_then_count(std::string_view name, std::string_view comments, bool skip_blank = false);
std::int32_t open_then_count_nocomment(std::string_view name, bool skip_blank = false);

// Whole files ----------------------------------------------------------------
// status, when given, is 0 after success and nonzero after a failure.

// Deletes the file (closing the unit it is open on first), without opening
// it: a named pipe is removed as it stands.  A missing file sets status 1,
// a folder EISDIR, or is reported without a stop; a deletion that the
// system refuses is the input/output failure.
void delete_file(std::string_view name, std::int32_t* status = nullptr);

// Deletes each file in order; status is the sum of the absolute values of
// the single statuses.  Without status, any failure is reported in one
// message listing all the names.
void delete_files(std::span<const std::string> names, std::int32_t* status = nullptr);
void delete_files(std::span<const std::string_view> names, std::int32_t* status = nullptr);
template <std::size_t N>
void delete_files(std::span<const runtime::fixed_text<N>> names, std::int32_t* status = nullptr) {
  std::vector<std::string_view> views(names.begin(), names.end());
  delete_files(std::span<const std::string_view>(views), status);
}
template <std::size_t N>
void delete_files(const std::vector<runtime::fixed_text<N>>& names, std::int32_t* status = nullptr) {
  delete_files(std::span<const runtime::fixed_text<N>>(names), status);
}

// Copies the source byte for byte.  A missing source, an existing
// destination without overwrite, and a destination that is the source
// itself (also under another name or through a link) are reported, leave
// both files alone and set status 1.
void copy_file(std::string_view source, std::string_view destination, bool overwrite = false,
               std::int32_t* status = nullptr);

// Copies, then deletes the source; status is the sum of both statuses.  A
// failed copy leaves the source in place.
void move_file(std::string_view source, std::string_view destination, bool overwrite = false,
               std::int32_t* status = nullptr);

// Whether the file exists; an existing file is deleted unless delete_it is
// false.
bool semaphore_file(std::string_view name, bool delete_it = true);

// Creates a missing file empty and leaves an existing one as it was; a file
// that cannot be opened, or a blank name (as file_open reports it), is
// reported in one line and the program goes on.
void touch_file(std::string_view name);

// Appends the text, trailing blanks included, as one line to the file
// (created when missing), then closes it.  A refused open is the
// input/output failure.
void log_to_file(std::string_view name, std::string_view text);

namespace detail {
// The next line readbuffer would deliver, whole up to width characters and
// without blank padding, into line (one storage for every line); false at
// the end of the file.  For readers that take the lines at their own length.
bool next_line(std::int32_t unit, std::string& line, std::size_t width, std::string_view comments,
               bool skip_blank);
// file_open with ok under the status word; when the open fails, the
// free-format line of the message and the name at its full length on
// standard error, and a stop with exit status 1.  With whole, the file is
// written whole (runtime::open_options::whole): for writers that write a
// file from its start and close it with runtime::write_whole.
std::int32_t open_or_stop(std::string_view name, std::string_view status, std::string_view message,
                          bool whole = false);
// file_open of a file to be written whole from its start ("replace").
std::int32_t open_whole(std::string_view name, bool* ok);
}  // namespace detail

}  // namespace file_functions
