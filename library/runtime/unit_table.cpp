#include "runtime/unit_table.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/descriptors.hpp"
#include "runtime/ending_signals.hpp"
#include "runtime/stop.hpp"

namespace runtime::unit_table {
namespace {

namespace d = runtime::descriptors;
namespace place = runtime::output_place;

// The table of units.  It is made before main and never destroyed, so
// that it outlives every object of the caller.  Where threads share it,
// its lock is held while a unit is looked up, added or taken out, and
// while every unit is visited; what a unit holds is the thread's alone
// that uses it, but for what is settled before it enters the table (its
// process, name and file).
struct table {
  std::mutex lock;
  std::array<std::unique_ptr<unit_state>, detail::low_count> low;
  std::map<int, std::unique_ptr<unit_state>> high;
};

table* units = nullptr;

// Who uses the table: nobody yet, one thread only (the first), or several.
enum : int { unused, one_thread = detail::one_thread, threads };
using detail::first_call;
using detail::users;
// The calls under way, outermost ones, of threads that take the lock.
std::atomic<int> calls{0};
// The end-of-process closing: not begun, under way (new calls of other
// threads wait for its end), done.
enum : int { open_table, closing, closed = detail::closed };
using detail::closing_state;
// The closing came after the library's own finalization: nothing of the
// caller's runs after it (see make_table), and a new call of another
// thread waits until the process has ended.
std::atomic<bool> closed_for_good{false};

using detail::depth;
using detail::first_thread;
using detail::unlocked_call;
thread_local bool closes_the_table = false;
// The thread's call is outside, in a wait (see outside_call).
thread_local bool outside = false;

bool locks() { return !unlocked_call; }

// A millisecond's sleep that is no cancellation point: the calls that wait
// here may be made from a destructor.
void nap() {
  struct timespec millisecond {0, 1000000};
  ::syscall(SYS_nanosleep, &millisecond, nullptr);
}

// Waits until the first thread has no call under way without the lock
// (from here on its calls take it).  Met once, where a second thread
// begins to use the table (or forks): the wait polls.
void wait_for_first_call() {
  for (int polls = 0; first_call.load(); ++polls) {
    if (polls < 100) {
      std::this_thread::yield();
    } else {
      nap();
    }
  }
}

// Makes the store of this thread before it seen by every thread of the
// process, and their stores before it seen here, by the kernel's barrier
// of the whole process (registered before main, it does not fail); without
// it both sides' stores and loads are fully ordered, which is enough.
void barrier_with_first_thread() {
  if (detail::process_barrier) ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// The thread has passed the barrier since it saw the table shared.
thread_local bool barrier_passed = false;

// The table is shared from now on: the first thread's later calls take
// the lock too.  A thread other than the first passes the barrier once,
// so that a call the first thread began without the lock is seen here
// (and waited for), or the first thread sees the table shared.
void share_the_table() {
  if (users.load() != threads) users.store(threads);
  if (first_thread || barrier_passed) return;
  barrier_with_first_thread();
  barrier_passed = true;
}

// Nothing ever changes it: a thread that waits on it waits until the
// process has ended.
constinit std::atomic<bool> never{false};

[[noreturn]] void wait_for_the_end() {
  for (;;) never.wait(false);
}

// A call of a thread that takes the lock; while the end of the process
// closes the table, it waits for the closing to end, and after a closing
// that nothing of the caller's follows, until the process has ended.
void begin_locked_call() {
  share_the_table();
  if (first_call.load()) wait_for_first_call();
  for (;;) {
    calls.fetch_add(1);
    const int state = closing_state.load();
    if (state == open_table || (state == closed && !closed_for_good.load())) return;
    calls.fetch_sub(1);
    calls.notify_all();
    if (state == closed) wait_for_the_end();
    closing_state.wait(closing);
  }
}

void end_locked_call() {
  calls.fetch_sub(1);
  if (closing_state.load() == closing) calls.notify_all();
}

// A standard unit as the process starts with it.
std::unique_ptr<unit_state> standard_unit(int fd, bool writable) {
  auto u = std::make_unique<unit_state>();
  u->fd = fd;
  u->standard = true;
  u->can_write = writable;
  u->regular = false;
  return u;
}

// The units of the process this one was made from, kept as they were and
// never freed: another thread of that process may have been changing one
// at the fork, so that what it holds cannot be trusted here.
std::vector<std::unique_ptr<unit_state>>* parents_units = nullptr;

// A unit of the process this one was made from: this process's copies of
// its descriptors are closed, and nothing of it is written, put in place
// or removed.  A standard unit is made again, without the parent's pending
// text.
void let_go(std::unique_ptr<unit_state>& slot) {
  unit_state& u = *slot;
  std::unique_ptr<unit_state> fresh;
  if (u.standard) {
    fresh = standard_unit(u.fd, u.can_write);
    fresh->capture = u.capture;
    fresh->feed = u.feed;
  } else if (u.whole) {
    place::release(u.out);
  } else {
    d::close_descriptor(u.fd);
  }
  if (!parents_units) parents_units = new std::vector<std::unique_ptr<unit_state>>;
  parents_units->push_back(std::move(slot));
  slot = std::move(fresh);
}

bool inherited(const unit_state& u) { return u.process != hidden_names::this_process(); }

// The table's lock, where the call takes it.
struct table_lock {
  std::unique_lock<std::mutex> held;
  table_lock() {
    if (locks()) held = std::unique_lock<std::mutex>(units->lock);
  }
};

// The unit's place in the table, whose lock is held; a unit found there
// that belongs to the process this one was made from is let go first.
std::unique_ptr<unit_state>* slot(int unit, bool create) {
  table& t = *units;
  std::unique_ptr<unit_state>* s = nullptr;
  if (unit >= 0 && unit < static_cast<int>(t.low.size())) {
    s = &t.low[static_cast<std::size_t>(unit)];
  } else if (auto it = t.high.find(unit); it != t.high.end()) {
    s = &it->second;
  } else if (create) {
    s = &t.high[unit];
  }
  if (s && *s && inherited(**s)) let_go(*s);
  return s;
}

// Around fork: the lock is taken, and no call of the first thread is under
// way without it, so that the child finds the table whole.
void before_fork() {
  if (!first_thread && users.load() != unused) {
    share_the_table();
    wait_for_first_call();
  }
  units->lock.lock();
}

void after_fork_in_parent() { units->lock.unlock(); }

// The one thread of a new child is the first and only user of the table:
// no call of another thread goes on here.
void alone_in_child() {
  const bool in_call = depth > 0;
  calls.store(in_call && !unlocked_call ? 1 : 0);
  first_call.store(in_call && unlocked_call);
  closed_for_good.store(false);
  closing_state.store(open_table);
  first_thread = true;
  users.store(one_thread);
}

// In a forked child every unit open so far is the parent's, and so is what
// the parent had not yet written to its standard output and error: each
// unit is let go when the child next meets it.
void after_fork_in_child() {
  units->lock.unlock();
  hidden_names::after_fork_in_child();
  alone_in_child();
}

// The fork handlers may be registered more than once (see
// library_finalized): each fork runs them once.
thread_local bool forking = false;

void prepare_fork() {
  if (std::exchange(forking, true)) return;
  before_fork();
}

void parent_after_fork() {
  if (std::exchange(forking, false)) after_fork_in_parent();
}

void child_after_fork() {
  if (std::exchange(forking, false)) after_fork_in_child();
}

void register_fork_handlers() { ::pthread_atfork(prepare_fork, parent_after_fork, child_after_fork); }

// The library's own finalization has run (see library_finalized).
std::atomic<bool> finalized{false};

// The end of the process: every unit is put in place or discarded by the
// status as the parent sees it (see units.hpp).  A failure there is the
// run's failure.
void close_at_end(int status) {
  // An end before the table was made (exit in a shared library's
  // constructor) has no unit to close.
  if (!units) return;
  // The thread ends the process, inside exit, which no unwinding may
  // leave: its cancellation is not acted on any more.
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  // A child made without fork is told only here: every unit then is its
  // parent's, and is let go.
  if (hidden_names::refresh_process()) alone_in_child();
  // Every call of another thread ends first, and a new one waits; so do
  // the steps of other threads that must not be cut short.  This thread's
  // own call, where exit came inside one, is not waited for.
  const bool own_unlocked = depth > 0 && unlocked_call;
  share_the_table();
  if (own_unlocked) {
    first_call.store(false);
  } else {
    wait_for_first_call();
  }
  closing_state.store(closing);
  const int own = depth > 0 && !unlocked_call && !outside ? 1 : 0;
  for (int n = calls.load(); n > own; n = calls.load()) calls.wait(n);
  closes_the_table = true;
  unlocked_call = false;
  ending_signals::end_of_process();
  std::optional<int> failed;
  try {
    close_all_units((status & 0377) == exit_success);
  } catch (const stop_exception& s) {
    failed = s.status;
  }
  // A new file whose output was cut short by the end has no unit left.
  hidden_names::remove_left();
  closed_for_good.store(finalized.load());
  closing_state.store(closed);
  closing_state.notify_all();
  if (failed) std::_Exit(*failed);
}

void close_units_at_exit(int status, void*) { close_at_end(status); }

std::atomic<bool> late_closing_registered{false};

// The units that the closing thread opened whole after the closing are put
// in place (or discarded) by the same status; the other threads' calls
// are not waited for: their new steps wait until the process has ended.
void close_late_units(int status, void*) {
  late_closing_registered.store(false);
  std::vector<int> late;
  for_each([&late](int unit, unit_state& u) {
    if (u.opened_after_end) late.push_back(unit);
  });
  try {
    for (int unit : late) {
      if ((status & 0377) == exit_success) {
        close_unit(unit);
      } else {
        discard_unit(unit);
      }
    }
  } catch (const stop_exception& s) {
    std::_Exit(s.status);
  }
}

// The closing is the first end handler registered, so that it runs after
// every other: after the caller's static destructors and atexit handlers,
// and after the C library's loader has run every shared library's
// destructors and destructor functions (the loader's own end handler,
// registered just before main's constructors, comes before it).
std::atomic<bool> closing_registered{false};

void register_closing() {
  if (!closing_registered.exchange(true)) ::on_exit(close_units_at_exit, nullptr);
}

#if defined(__PIE__) || !defined(__PIC__)
// Code of an executable: the closing is registered from its
// .preinit_array, which runs before any shared library's constructor.  A
// shared object has no .preinit_array (code made for one, -fPIC, leaves
// the registration to make_table).
[[gnu::used, gnu::section(".preinit_array")]] void (*const register_first)(int, char**, char**) =
    [](int, char**, char**) { register_closing(); };
#endif

// Made before anything of the caller's; where the closing was not
// registered before (position-independent code), it is now.
__attribute__((constructor(101))) void make_table() {
  auto* t = new table;
  t->low[stderr_unit] = standard_unit(2, true);
  t->low[stdin_unit] = standard_unit(0, false);
  t->low[stdout_unit] = standard_unit(1, true);
  units = t;
  detail::low_units = t->low.data();
  detail::process_barrier = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  register_fork_handlers();
  register_closing();
}

// The finalization of the binary that holds the library (its destructor
// functions, run before the closing where the closing comes last): the C
// library takes that binary's fork handlers away with it, and they are
// registered again, so that a fork until the end of the process still
// finds the table whole.  This runs after the other destructor functions
// of the binary, that taking among them.
__attribute__((destructor(101))) void library_finalized() {
  register_fork_handlers();
  finalized.store(true);
}

}  // namespace

namespace detail {

constinit thread_local int depth = 0;
constinit thread_local bool first_thread = false;
constinit thread_local bool unlocked_call = false;  // this thread's outermost call takes no lock
std::atomic<int> users{unused};
std::atomic<bool> first_call{false};  // a call of the first thread under way without the lock
std::unique_ptr<unit_state>* low_units = nullptr;
std::atomic<int> closing_state{open_table};
bool process_barrier = false;

void begin_call() {
  unlocked_call = false;
  if (closes_the_table) return;
  if (!first_thread && users.load(std::memory_order_relaxed) == unused) {
    int expected = unused;
    first_thread = users.compare_exchange_strong(expected, one_thread);
    if (first_thread) {
      mark_first_call();
      if (users.load() == one_thread) {
        unlocked_call = true;
        return;
      }
      first_call.store(false, std::memory_order_release);
    }
  }
  begin_locked_call();
}

void end_call() {
  if (!closes_the_table) end_locked_call();
}

unit_state* find_locked(int unit) {
  table_lock held;
  auto* s = slot(unit, false);
  return (s && *s) ? s->get() : nullptr;
}

}  // namespace detail

bool enter(int unit, std::unique_ptr<unit_state>& u) {
  table_lock held;
  auto* s = slot(unit, true);
  if (*s) return false;
  *s = std::move(u);
  return true;
}

std::unique_ptr<unit_state> take(int unit) {
  table_lock held;
  auto* s = slot(unit, false);
  if (!s) return nullptr;
  std::unique_ptr<unit_state> owned = std::move(*s);
  if (unit >= static_cast<int>(units->low.size())) units->high.erase(unit);
  return owned;
}

void for_each(void (*visit)(int, unit_state&, void*), void* data) {
  table_lock held;
  auto one = [&](int unit, std::unique_ptr<unit_state>& u) {
    if (u && inherited(*u)) let_go(u);
    if (u) visit(unit, *u, data);
  };
  for (std::size_t i = 0; i < units->low.size(); ++i) one(static_cast<int>(i), units->low[i]);
  for (auto& [unit, u] : units->high) one(unit, u);
}

std::vector<int> open_units() {
  std::vector<int> open;
  for_each([&open](int unit, unit_state&) { open.push_back(unit); });
  return open;
}

outside_call::outside_call(unit_state& u) : u_(u) {
  if (detail::depth == 0 || closes_the_table) return;
  u_.waiting.store(true);
  left_ = true;
  outside = true;
  if (unlocked_call) {
    first_call.store(false, std::memory_order_release);
  } else {
    end_locked_call();
  }
}

outside_call::~outside_call() {
  if (!left_) return;
  // The wait's failure, if any, is told after this.
  const int err = errno;
  outside = false;
  if (unlocked_call) {
    detail::mark_first_call();
    if (users.load() != one_thread) {
      // Another thread came meanwhile: from here on this call takes the lock.
      first_call.store(false, std::memory_order_release);
      unlocked_call = false;
      begin_locked_call();
    }
  } else {
    begin_locked_call();
  }
  u_.waiting.store(false);
  errno = err;
}

void opened_whole(unit_state& u) {
  if (!process_ended() || !closes_the_table) return;
  u.opened_after_end = true;
  if (!late_closing_registered.exchange(true)) ::on_exit(close_late_units, nullptr);
}


}  // namespace runtime::unit_table
