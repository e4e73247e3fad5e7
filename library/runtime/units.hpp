// Files addressed by unit numbers.
//
// Unit 0 is standard error, 5 standard input and 6 standard output; any
// other number is connected to a named file by open_unit.  A unit holds one
// file in one of three forms:
//  - formatted: sequential text records (lines);
//  - unformatted: sequential binary records, each framed by its length as a
//    4-byte little-endian count before and after the payload;
//  - stream: plain bytes read and written at byte offsets.
// Text records are read through a large block buffer and split in memory;
// from standard input, a pipe, a terminal or a device a read gives what has
// arrived, so that a line is had as soon as it is there.  A byte stream is
// read from a regular file through a block at the offset asked; from a
// pipe, named pipe or device only as far as its reader asks, each read
// giving what has arrived: the bytes read so far are kept in pieces of a
// fixed size (never copied again), so that an offset already passed is read
// again as in a file, and neither a stream that never ends nor a writer that
// keeps its pipe open holds up a reader that has what it needs.  Writes
// collect in a buffer that reaches the file in large pieces.  Every failure
// of a read, write, flush or close is the runtime input/output failure (exit
// status 2), never a silent success; only the calls that say so give it back
// instead.
//
// A pipe, named pipe or device that is opened without being created or
// emptied (status old or unknown) is opened only by the first read or write
// on the unit, for that use: a named pipe then waits for its other end as
// any program's would, and opening one never waits for a reader that a
// writer does not need.  Files are opened close-on-exec and never on
// descriptors 0, 1 or 2.
//
// The end of a process (a return from main, or exit in any thread) closes
// the units last of all.  The library's end handler is registered at the
// start of the process, from the executable's .preinit_array (which runs
// before every constructor, a shared library's included), so that it runs
// after the caller's static destructors, destructor functions and atexit
// handlers, its shared libraries' included (the C library's loader runs
// theirs from an end handler registered after it): a destructor that joins
// a worker thread lets the worker finish, close and place its outputs as
// usual.  Code of the library made position-independent (-fPIC, as for a
// shared object), which may have no .preinit_array, registers it from the
// library's constructor instead.  In a shared library loaded with the
// program that still comes before the loader's end handler, so that the
// closing follows the executable's end handlers and every library's
// destructors (GNU C library 2.34 on), though not an end handler that a
// library made before it registers by on_exit; linked into an executable,
// or loaded by dlopen, the closing comes before the shared libraries'
// destructors and destructor functions.
// The closing first waits for the calls on units that other threads have
// in progress and for their steps that must not be cut short (never for
// those of its own thread, nor for a read from a pipe, terminal or device
// or the open of a named pipe, which may wait for ever: that unit is left
// as it is), then closes every unit still open as
// close_all_units does: with an exit status that the parent sees as 0
// (status & 0377) each unit opened whole takes the place of its final
// file; with any other each one is discarded, its final file left as it
// was; every other unit gets its pending text written either way.  A unit
// inside write_whole, in any thread, is discarded.  Meanwhile a new call
// of another thread waits.  Once the closing is done, where it came after
// the library's own finalization (the destructor functions of the program
// or shared object that holds it, run by the loader as above), nothing of
// the caller's is left that could wait for another thread: a new call of
// another thread (a write, an open, the end of a wait in a read) waits
// until the process has ended, so that a thread nobody joined neither
// changes what the closing left nor ends by a stop.  Where the closing
// came before that finalization (position-independent code of the library
// linked into an executable, or loaded by dlopen), a call of another
// thread on a unit the closing took answers as a closed unit does instead
// (a write is the input/output failure, a stop in that thread).
// Either way a step of another thread that must not be cut short (the
// naming or placing of a new file, a copy in place) waits until the
// process has ended, so that nothing half named is left.
// A unit that the ending thread opens whole after the closing (from an end
// handler that runs later) is put in place when it is closed, or else
// right after that handler; one that another thread opens then never
// takes the place of its file.  A process ended by _exit, quick_exit, abort or a signal is not
// seen: it writes nothing more; an ending signal that the program does not
// handle itself takes the new files of whole units with it (see
// hidden_names.hpp and ending_signals.hpp).  Two calls of exit at once, in
// two threads, are the caller's fault, as they are for the C library.
//
// A thread's cancellation (pthread_cancel) is acted on only where its
// unwinding leaves nothing half done, as a stop there would: at the start
// of open_unit and of close_unit, in close_unit until the copy into a file
// written in place begins (its wait for another process's lock among it),
// where a write sends a unit's pending bytes to its file, before a read
// from a file, and in a wait that may never end (a read from a pipe,
// terminal or device, the open of a named pipe), which it ends.  Nowhere
// else: not in discard_unit, in write_whole's discarding, in a step that
// must not be cut short, in the library's destructors, nor at the end of
// the process; the system calls in between are made with the thread's
// cancellation held off.  A cancelled thread's units go as after an
// exception: one inside write_whole is discarded, its final file left as
// it was; another stays open as it is, for the end of the process to
// close.  The rest of the process goes on.
//
// A unit belongs to the process that opened it.  A child, made by fork or
// otherwise, has none of the units its parent had open, nor the parent's
// pending text on standard output and error: whatever the child does
// (closes, discards, stops, ends, or opens a unit of the same number), the
// parent's files stay the parent's to write and put in place.  (A child
// made without fork is known as one only at its end.)
//
// The table of units may be used from several threads at once; each unit
// is used by one thread at a time (standard output and error included).  A
// call keeps the units it uses for its length: no other thread, the end of
// the process included, frees or closes a unit while a call is in it.
// While only one thread has ever used the table, a call takes no lock;
// another thread's first call waits for that thread's call in progress,
// but not for its read from a pipe, terminal or device.  Any thread may
// fork: the table's lock is taken around the fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr int stderr_unit = 0;
inline constexpr int stdin_unit = 5;
inline constexpr int stdout_unit = 6;

enum class file_status { old_file, new_file, replace, unknown };
enum class file_form { formatted, unformatted, stream };
enum class stream_action { read, write };

struct open_options {
  file_status status = file_status::unknown;
  file_form form = file_form::formatted;
  bool append = false;                           // formatted and unformatted files
  stream_action action = stream_action::read;    // stream files: read an existing file, or create/empty one
  // An output written from its start (not appended) whose bytes take the
  // place of its final file only when close_unit completes it (or the end
  // of the process, see above): written to a new file renamed onto the
  // final one, or staged and copied in place where a rename would change
  // what a user sees (and into the file a link leads to), or directly for a
  // device, pipe or name into /proc (see output_place.hpp).  Until then the
  // final file and every link stay as they were.  With status "new" the
  // file is made at the open by one exclusive create (which refuses a
  // link), written as it stands, and removed again where the unit is
  // discarded or an ending signal ends the process before its close.  As
  // for every unit, status "old" refuses a missing file (a written byte
  // stream excepted).
  bool whole = false;
};

// Outcome of an operation that may be refused: code 0 is success.
struct io_result {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// Connects the named file to the unit.  Refused (nonzero code, nothing
// connected) when the unit is already connected, the name is empty or holds
// a NUL byte, the file is already connected to another unit, the status does
// not allow it ("old" of a missing file, "new" of an existing one: "new" is
// one exclusive create) or the system refuses the open.
io_result open_unit(int unit, std::string_view name, const open_options& options);

// Disconnects the unit; with remove_file the file is deleted.  A unit opened
// whole is put in place of its final file here (with remove_file its new
// file is dropped instead).  A failure of the final write, of putting the
// file in place or of the deletion is the input/output failure; a whole
// unit's new file is then gone and its final file as it was (an output
// that does not fit in its file's place among them), or cut to length 0
// where the failure came while the file itself was written in place.
void close_unit(int unit, bool remove_file = false);

// Disconnects the unit after a failure: what is pending is dropped, a unit
// opened whole leaves its final file as it was (its new file is removed),
// and no file is ever removed otherwise.  Failures here are not reported.
void discard_unit(int unit);

bool unit_is_open(int unit);

// Runs write, which writes the file open on the unit, then closes the unit
// if write has not.  Any way out of write other than a normal return (a
// stop, a failed allocation, any other exception, the thread's
// cancellation, exit) discards the unit (discard_unit), so that no
// half-written file takes the place of a result, and the exception goes
// on.
void write_whole(int unit, const std::function<void()>& write);

// The unit is connected to a text file that can be read (or written, with
// for_writing): a call that would fail on it can be avoided beforehand.
bool unit_takes_text(int unit, bool for_writing);

// The unit to which the named file (also under another name or a link) is
// connected, if any.
std::optional<int> unit_of_file(std::string_view name);

// The name a unit was opened with (empty for the standard units).
std::string unit_file_name(int unit);

// The unit as messages name it: file "name", standard input (output,
// error), or unit n.
std::string unit_description(int unit);

bool file_exists(std::string_view name);

// The file is the same file as the other (same identity on disk).
bool same_file(std::string_view a, std::string_view b);

// The whole table --------------------------------------------------------------

// Closes every unit but the standard ones and writes out what the standard
// ones hold (used at the end of a program and between tests).  Without
// commit, units opened whole are discarded instead of put in place: the end
// of a run that failed.  Every unit is closed even when one fails; the
// first failure is then the input/output failure.
void close_all_units(bool commit = true);

// Sends what the library writes on unit 0 or 6 into a string, and feeds unit
// 5 from a string, for as long as the object lives.  Used by tests that check
// messages in process.
class capture_unit {
 public:
  explicit capture_unit(int unit);
  ~capture_unit();
  capture_unit(const capture_unit&) = delete;
  capture_unit& operator=(const capture_unit&) = delete;
  // Everything written so far (an open record included).
  std::string text() const;

 private:
  int unit_;
  std::string* buffer_;
};

class feed_stdin {
 public:
  explicit feed_stdin(std::string input);
  ~feed_stdin();
  feed_stdin(const feed_stdin&) = delete;
  feed_stdin& operator=(const feed_stdin&) = delete;
};

}  // namespace runtime

// Text and binary records, and byte streams, on units.
#include "runtime/unit_records.hpp"
#include "runtime/unit_streams.hpp"
