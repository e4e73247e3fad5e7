// The table of units, and what it takes for several threads, fork and the
// end of the process (see units.hpp for what a caller gets).
//
// Every call of the library on units is a call (the class below) for its
// length.  The end of the process by exit waits for the calls that other
// threads have in progress (but for a wait in one that may never end, see
// outside_call) and holds their new ones back while it closes the units,
// and after a closing that nothing of the caller's follows, until the
// process has ended; a call in progress keeps every unit it uses.  While
// only one thread has ever used the table, a call takes no lock.  The
// table is made before main and never destroyed, its closing is the first
// end handler registered (see units.hpp), and its lock is taken around
// fork.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/hidden_names.hpp"
#include "runtime/output_place.hpp"
#include "runtime/units.hpp"

namespace runtime::unit_table {

struct unit_state {
  std::string name;  // the name the unit was opened with, trailing blanks removed
  int fd = -1;       // the file, for every unit but one written whole (which has it in out)
  bool standard = false;
  pid_t process = hidden_names::this_process();  // the process the unit (its pending text) belongs to
  file_form form = file_form::formatted;
  bool deferred = false;      // not written whole: a pipe or device, opened by the first read or write
  bool whole = false;         // written from its start to its final place (see output_place)
  output_place::target out;          // a whole unit's output, which knows its file
  bool can_write = false;     // the descriptor allows writing now
  bool cut_on_write = false;  // the first write cuts the file at the current position
  bool append = false;
  bool regular = true;        // not written whole: a regular file, which can be cut and positioned
  std::int64_t records = 0;
  int in_write_whole = 0;     // write_whole is under way on the unit: the end of the process discards it
  std::atomic<bool> waiting{false};  // a wait that may never end is under way on it (see outside_call)
  bool opened_after_end = false;  // opened whole after the end-of-process closing, by the thread that closed

  // The file on disk, for finding the unit that holds a name (a unit
  // written whole asks its output).
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;

  // Reading: bytes [rpos, rlen) of rbuf are unread; rbuf starts at file
  // offset rbase.
  std::vector<char> rbuf;
  std::size_t rpos = 0;
  std::size_t rlen = 0;
  std::uint64_t rbase = 0;
  bool at_eof = false;
  bool reading = false;
  bool in_record = false;  // a partial read stopped inside a record

  // Writing: bytes not yet handed to the file.  On a stream unit they
  // belong at offset wstart.
  std::string wbuf;
  bool line_open = false;
  std::uint64_t wstart = 0;

  // A stream read from a pipe, named pipe or device: the bytes read so far,
  // kept in chunks of a fixed size (the last one filling up), so that every
  // offset already passed is read again from memory.
  std::vector<std::unique_ptr<unsigned char[]>> chunks;
  std::uint64_t stream_read = 0;  // bytes of the stream read so far
  bool stream_ended = false;      // a read found the stream's end

  // Test aids on the standard units.
  std::string* capture = nullptr;
  const std::string* feed = nullptr;
  std::size_t feed_pos = 0;

  // What the file is; a unit written whole asks its output.
  bool opened_by_first_use() const { return whole ? out.fd() < 0 : deferred; }
  bool positionable() const { return whole ? out.positionable() : regular; }
};

namespace detail {
// The state of the calls (see unit_table.cpp), here for the calls of a
// thread that alone uses the table, which take no lock and call nothing.
extern constinit thread_local int depth;
extern constinit thread_local bool first_thread;
extern constinit thread_local bool unlocked_call;
extern std::atomic<int> users;
extern std::atomic<bool> first_call;
extern std::unique_ptr<unit_state>* low_units;
// The end-of-process closing: not begun, under way, done.
extern std::atomic<int> closing_state;
inline constexpr int closed = 2;
inline constexpr int low_count = 100;
inline constexpr int one_thread = 1;
void begin_call();
void end_call();
unit_state* find_locked(int unit);

// Whether the kernel gives a barrier of the whole process (membarrier):
// a thread that comes to share the table then makes the first thread's
// mark seen, and sees that thread's calls see it share the table, by that
// barrier, so that the first thread's calls need keep only the compiler
// from reordering them (set before main).
extern bool process_barrier;

// The first thread's call begins without the lock: its mark is set before
// it looks whether another thread has come to share the table (which
// looks at the mark after it has said so).  Without the barrier the mark
// is a fully ordered store, as the other side's are.
inline void mark_first_call() {
  if (process_barrier) {
    first_call.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    first_call.store(true);
  }
}
}  // namespace detail

// A call of the library on units, from its start to its end (nested
// calls count as the outermost one).
class call {
 public:
  call() {
    if (detail::depth++ > 0) return;
    if (detail::first_thread) {
      detail::mark_first_call();
      if (detail::users.load() == detail::one_thread) {
        detail::unlocked_call = true;
        return;
      }
      detail::first_call.store(false, std::memory_order_release);
    }
    detail::begin_call();
  }
  ~call() {
    if (--detail::depth > 0) return;
    if (detail::unlocked_call) {
      detail::first_call.store(false, std::memory_order_release);
    } else {
      detail::end_call();
    }
  }
  call(const call&) = delete;
  call& operator=(const call&) = delete;
};

// A wait inside a call that may never end: a read from a pipe, terminal
// or device, or the open of a named pipe, on the unit.  For its length
// the call does not count as under way: the end of the process does not
// wait for it, and leaves the unit alone (neither closes nor frees it),
// and another thread's first call does not wait for it either.  Nothing
// of the table is used meanwhile; once it is over, the call goes on as
// any new call does (after the closing, where one is under way).
class outside_call {
 public:
  explicit outside_call(unit_state& u);
  ~outside_call();
  outside_call(const outside_call&) = delete;
  outside_call& operator=(const outside_call&) = delete;

 private:
  unit_state& u_;
  bool left_ = false;
};

// The unit open on the number, or null; a unit of the process this one was
// made from is let go first.  Inside a call.
inline unit_state* find(int unit) {
  if (detail::unlocked_call && unit >= 0 && unit < detail::low_count) {
    unit_state* u = detail::low_units[unit].get();
    if (!u || u->process == hidden_names::this_process()) return u;
  }
  return detail::find_locked(unit);
}

// Puts the unit in the table, unless its number is in use: false then.
bool enter(int unit, std::unique_ptr<unit_state>& u);

// The unit, taken out of the table (null where there is none).
std::unique_ptr<unit_state> take(int unit);

// The numbers of the units open, standard ones included.
std::vector<int> open_units();

// Visits every unit open (the table's lock held where threads share it):
// visit(unit, state, data).
void for_each(void (*visit)(int, unit_state&, void*), void* data);
template <typename F>
void for_each(F&& f) {
  for_each([](int unit, unit_state& u, void* data) { (*static_cast<F*>(data))(unit, u); }, &f);
}

// The end-of-process closing has run: what is written goes out at once.
inline bool process_ended() { return detail::closing_state.load(std::memory_order_relaxed) == detail::closed; }

// A unit is opened whole: after the end-of-process closing, in the thread
// that closed the table (from an end handler that runs after it), the unit
// is put in place when the process's end handlers come to one registered
// here, right after the one that opened it.  One that another thread opens
// then is never put in place: its steps wait for the end.
void opened_whole(unit_state& u);

}  // namespace runtime::unit_table
