#include "runtime/new_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace runtime::new_files {
namespace {

// A named file is pending until its name is known to be this process's
// own (its exclusive create or link succeeded): a handler never removes a
// file of that name that another made.
enum kind : int { none = 0, named_file = 1, cut_file = 2, pending_name = 3 };

// One entry.  Its fields change only while version is odd, by the thread
// that took the entry; a handler reads them between two equal even
// versions or not at all.
struct entry {
  std::atomic<bool> taken{false};
  std::atomic<unsigned> version{0};
  std::atomic<int> what{none};
  std::atomic<pid_t> owner{0};
  std::atomic<int> fd{-1};
  std::array<std::atomic<char>, NAME_MAX + 1> name{};
};

constexpr std::size_t entry_count = 1024;
entry entries[entry_count];

// The process the entries made now belong to; 0 until first asked.
std::atomic<pid_t> this_process{0};

pid_t current_process() {
  pid_t pid = this_process.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    this_process.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Steps held back (low 32 bits), the ending signal that waits for them
// (the next 31 bits, 0 for none), and whether a handler is ending the
// process (the top bit): no step starts then.
std::atomic<std::uint64_t> copy_state{0};
constexpr std::uint64_t copies_mask = 0xffffffffu;
constexpr std::uint64_t ending_bit = std::uint64_t{1} << 63;

int waiting_signal(std::uint64_t state) { return static_cast<int>((state & ~ending_bit) >> 32); }

constexpr int ending[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};

const sigset_t& ending_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : ending) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

// Undoes what the entries of this process ask for, then lets the signal
// end the process as it would have without the handler.
[[noreturn]] void end_by(int sig) {
  const pid_t me = ::getpid();
  for (entry& e : entries) {
    const unsigned before = e.version.load(std::memory_order_acquire);
    if (before & 1u) continue;
    const int what = e.what.load(std::memory_order_relaxed);
    if (what == none) continue;
    const pid_t owner = e.owner.load(std::memory_order_relaxed);
    const int fd = e.fd.load(std::memory_order_relaxed);
    char name[NAME_MAX + 1];
    for (std::size_t i = 0; i < sizeof name; ++i) name[i] = e.name[i].load(std::memory_order_relaxed);
    name[NAME_MAX] = '\0';
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.version.load(std::memory_order_relaxed) != before || owner != me) continue;
    if (what == named_file) {
      ::unlinkat(fd, name, 0);
    } else if (what == cut_file && ::ftruncate(fd, 0) != 0) {
      // Nothing more can be done for the file.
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
  std::uint64_t state = copy_state.load();
  for (;;) {
    if (state & ending_bit) return;  // another thread is ending the process
    if ((state & copies_mask) != 0) {
      // A step that must not be cut short is under way: the signal waits
      // for it, and its end ends the process.
      if (waiting_signal(state) != 0) return;
      if (copy_state.compare_exchange_weak(state, state | (static_cast<std::uint64_t>(sig) << 32))) return;
    } else if (copy_state.compare_exchange_weak(state, state | ending_bit)) {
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

int take_entry(int what, int fd, const char* name) {
  install_handlers();
  const pid_t me = current_process();
  for (std::size_t i = 0; i < entry_count; ++i) {
    entry& e = entries[i];
    if (e.taken.load(std::memory_order_relaxed) || e.taken.exchange(true, std::memory_order_acquire)) continue;
    e.version.fetch_add(1, std::memory_order_acq_rel);
    e.owner.store(me, std::memory_order_relaxed);
    e.fd.store(fd, std::memory_order_relaxed);
    std::size_t k = 0;
    for (; name && name[k] != '\0'; ++k) e.name[k].store(name[k], std::memory_order_relaxed);
    e.name[k].store('\0', std::memory_order_relaxed);
    e.what.store(what, std::memory_order_relaxed);
    e.version.fetch_add(1, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int enter_name(int folder, const char* name) {
  if (std::strlen(name) > NAME_MAX) return -1;
  return take_entry(pending_name, folder, name);
}

void confirm(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= entry_count) return;
  entry& e = entries[static_cast<std::size_t>(index)];
  e.version.fetch_add(1, std::memory_order_acq_rel);
  e.what.store(named_file, std::memory_order_relaxed);
  e.version.fetch_add(1, std::memory_order_release);
}

int enter_cut(int fd) { return take_entry(cut_file, fd, nullptr); }

void leave(int& index) {
  if (index < 0 || static_cast<std::size_t>(index) >= entry_count) {
    index = -1;
    return;
  }
  entry& e = entries[static_cast<std::size_t>(index)];
  e.version.fetch_add(1, std::memory_order_acq_rel);
  e.what.store(none, std::memory_order_relaxed);
  e.version.fetch_add(1, std::memory_order_release);
  e.taken.store(false, std::memory_order_release);
  index = -1;
}

held_back::held_back() {
  // A step may have no entry before it (content staged in an unnamed
  // file): without the handlers, a signal would end the process by its
  // default action in the middle of it.
  install_handlers();
  std::uint64_t state = copy_state.load();
  do {
    // A handler is ending the process: the step is not begun.
    while (state & ending_bit) {
      ::pause();
      state = copy_state.load();
    }
  } while (!copy_state.compare_exchange_weak(state, state + 1));
}

held_back::~held_back() {
  std::uint64_t state = copy_state.load();
  std::uint64_t next = 0;
  do {
    const bool last = (state & copies_mask) == 1;
    next = !last ? state - 1 : waiting_signal(state) != 0 ? ending_bit : 0;
  } while (!copy_state.compare_exchange_weak(state, next));
  if (next == ending_bit) end_by(waiting_signal(state));
}

void after_fork_in_child() {
  this_process.store(::getpid(), std::memory_order_relaxed);
  // A step of another thread of the parent does not go on here.
  copy_state.store(0);
}

}  // namespace runtime::new_files
