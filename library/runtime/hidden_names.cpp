#include "runtime/hidden_names.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace runtime::hidden_names {
namespace {

// A name is pending until this process made the file (its exclusive create
// or link succeeded): a handler never removes a file of that name that
// another made.
enum kind : int { none = 0, named = 1, pending = 2 };

// One entry.  Its fields change only while the ending signals are held
// back, by the thread that took it, so a handler (which runs only when no
// step is held) reads them whole.
struct entry {
  std::atomic<bool> taken{false};
  int what = none;
  pid_t owner = 0;
  int folder = -1;
  char name[NAME_MAX + 1] = {};
};

constexpr std::size_t block_size = 1024;
constexpr std::size_t most_blocks = 4096;
std::atomic<entry*> blocks[most_blocks];

std::atomic<pid_t> known_process{0};

// Steps held back (the low 32 bits), the ending signal that waits for
// them (the next 8 bits, 0 for none), a thread that waits in
// end_of_process for them to end, the process ending by exit, and a
// handler ending the process: no step starts then.
std::atomic<std::uint64_t> step_state{0};
constexpr std::uint64_t steps_mask = 0xffffffffu;
constexpr int signal_shift = 32;
constexpr std::uint64_t signal_mask = std::uint64_t{0xff} << signal_shift;
constexpr std::uint64_t exit_waits_bit = std::uint64_t{1} << 61;
constexpr std::uint64_t exiting_bit = std::uint64_t{1} << 62;
constexpr std::uint64_t ending_bit = std::uint64_t{1} << 63;

// The thread that ends the process by exit goes on with its steps, and
// so does a thread that begins a step inside one of its own.
thread_local bool ends_the_process = false;
thread_local int steps_held_here = 0;

int waiting_signal(std::uint64_t state) { return static_cast<int>((state & signal_mask) >> signal_shift); }

constexpr int ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                          SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

const sigset_t& ending_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : ending) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

// Removes the names this process made, then lets the signal end the
// process as it would have without the handler.
[[noreturn]] void end_by(int sig) {
  const pid_t me = ::getpid();
  for (auto& block : blocks) {
    entry* b = block.load(std::memory_order_acquire);
    if (!b) break;
    for (std::size_t i = 0; i < block_size; ++i) {
      const entry& e = b[i];
      if (e.taken.load(std::memory_order_acquire) && e.what == named && e.owner == me) {
        ::unlinkat(e.folder, e.name, 0);
      }
    }
  }
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  ::sigaction(sig, &original, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void on_ending_signal(int sig) {
  std::uint64_t state = step_state.load();
  for (;;) {
    if (state & ending_bit) return;  // another thread is ending the process
    if ((state & steps_mask) != 0) {
      // A step that must not be cut short is under way: the signal waits
      // for it, and its end ends the process.
      if (waiting_signal(state) != 0) return;
      if (step_state.compare_exchange_weak(state, state | (static_cast<std::uint64_t>(sig) << signal_shift))) return;
    } else if (step_state.compare_exchange_weak(state, state | ending_bit)) {
      break;
    }
  }
  end_by(sig);
}

// Over the default action only: a signal ignored when the program started
// (nohup, a background job) or handled by a caller of the library is left
// as it is.  The action is asked before anything is changed.
void install_once() {
  for (int sig : ending) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) continue;
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    ours.sa_flags = SA_RESTART;
    ours.sa_mask = ending_set();
    ::sigaction(sig, &ours, nullptr);
  }
}

std::once_flag handlers_installed;

void install_handlers() { std::call_once(handlers_installed, install_once); }

// A free entry, taken; a new block where every one is taken.  Called while
// the signals are held back.
entry* take_entry(int& number) {
  for (std::size_t k = 0; k < most_blocks; ++k) {
    entry* b = blocks[k].load(std::memory_order_acquire);
    if (!b) {
      entry* fresh = new (std::nothrow) entry[block_size];
      if (!fresh) return nullptr;
      if (!blocks[k].compare_exchange_strong(b, fresh, std::memory_order_acq_rel)) {
        delete[] fresh;  // another thread added this block meanwhile
      } else {
        b = fresh;
      }
    }
    for (std::size_t i = 0; i < block_size; ++i) {
      entry& e = b[i];
      if (e.taken.load(std::memory_order_relaxed) || e.taken.exchange(true, std::memory_order_acquire)) continue;
      number = static_cast<int>(k * block_size + i);
      return &e;
    }
  }
  return nullptr;
}

entry* entry_of(int number) {
  if (number < 0) return nullptr;
  const auto n = static_cast<std::size_t>(number);
  if (n / block_size >= most_blocks) return nullptr;
  entry* b = blocks[n / block_size].load(std::memory_order_acquire);
  return b ? &b[n % block_size] : nullptr;
}

// Begins a step that holds the ending signals back.  A step is not begun
// while a handler ends the process, nor, with before_exit, while another
// thread ends it by exit (it would be cut short there).
void begin_step(bool before_exit) {
  if (steps_held_here++ > 0) {
    step_state.fetch_add(1);
    return;
  }
  // A step may have no entry before it (content staged in an unnamed
  // file): without the handlers, a signal would end the process by its
  // default action in the middle of it.
  install_handlers();
  const std::uint64_t exit_bits = before_exit && !ends_the_process ? exiting_bit | exit_waits_bit : 0;
  std::uint64_t state = step_state.load();
  do {
    while ((state & ending_bit) || (state & exit_bits)) {
      ::pause();
      state = step_state.load();
    }
  } while (!step_state.compare_exchange_weak(state, state + 1));
}

void end_step() {
  --steps_held_here;
  std::uint64_t state = step_state.load();
  std::uint64_t next = 0;
  do {
    const bool last = (state & steps_mask) == 1;
    if (!last) {
      next = state - 1;
    } else if (waiting_signal(state) != 0) {
      next = ending_bit;
    } else {
      next = (state - 1) & ~exit_waits_bit;
    }
  } while (!step_state.compare_exchange_weak(state, next));
  if (next == ending_bit) end_by(waiting_signal(state));
  if ((state & exit_waits_bit) && (next & steps_mask) == 0) step_state.notify_all();
}


// A change of the entries: the signals are held back meanwhile, but the
// change is made also while another thread ends the process by exit (it
// may be made with the unit table's lock held, which that end needs).
struct entry_change {
  entry_change() { begin_step(false); }
  ~entry_change() { end_step(); }
  entry_change(const entry_change&) = delete;
  entry_change& operator=(const entry_change&) = delete;
};

}  // namespace

int enter(int folder, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length > NAME_MAX) return -1;
  entry_change held;
  int number = -1;
  entry* e = take_entry(number);
  if (!e) return -1;
  e->what = pending;
  e->owner = this_process();
  e->folder = folder;
  std::memcpy(e->name, name, length + 1);
  return number;
}

void confirm(int number) {
  entry_change held;
  if (entry* e = entry_of(number)) e->what = named;
}

void leave(int& number) {
  if (entry* e = entry_of(number)) {
    entry_change held;
    e->what = none;
    e->taken.store(false, std::memory_order_release);
  }
  number = -1;
}

held_back::held_back() { begin_step(true); }

held_back::~held_back() { end_step(); }

void end_of_process() {
  std::uint64_t state = step_state.load();
  for (;;) {
    if (state & exiting_bit) return;
    if ((state & steps_mask) == 0) {
      if (step_state.compare_exchange_weak(state, state | exiting_bit)) break;
      continue;
    }
    const std::uint64_t waiting = state | exit_waits_bit;
    if (state != waiting && !step_state.compare_exchange_weak(state, waiting)) continue;
    step_state.wait(waiting);
    state = step_state.load();
  }
  ends_the_process = true;
}

pid_t this_process() {
  pid_t pid = known_process.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    known_process.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

bool refresh_process() {
  const pid_t now = ::getpid();
  const pid_t known = known_process.load(std::memory_order_relaxed);
  if (known == 0 || known == now) {
    known_process.store(now, std::memory_order_relaxed);
    return false;
  }
  after_fork_in_child();
  return true;
}

void after_fork_in_child() {
  known_process.store(::getpid(), std::memory_order_relaxed);
  // A step of another thread of the parent does not go on here.
  step_state.store(0);
  ends_the_process = false;
  steps_held_here = 0;
}

}  // namespace runtime::hidden_names
