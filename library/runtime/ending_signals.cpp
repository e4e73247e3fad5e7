#include "runtime/ending_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace runtime::ending_signals {
namespace {

constexpr int ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                          SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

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
// What the outermost step of the thread changed, given back at its end.
thread_local sigset_t mask_before;
thread_local bool mask_changed = false;
thread_local int cancel_before = PTHREAD_CANCEL_ENABLE;

std::atomic<void (*)()> removal{nullptr};

// Whether the handlers are in place: none, being installed, installed.
// No lock: a child forked in the middle of an installation installs again.
enum : int { not_installed, installing, installed };
std::atomic<int> handlers{not_installed};
// The ending signals whose action is a caller's own handler (bit i for
// ending[i]), as last read.
std::atomic<std::uint32_t> caller_handled{0};

int waiting_signal(std::uint64_t state) { return static_cast<int>((state & signal_mask) >> signal_shift); }

sigset_t ending_set() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : ending) sigaddset(&s, sig);
  return s;
}

// Lets the signal end the process as it would have without the handler,
// once the registry has removed its files.
[[noreturn]] void end_by(int sig) {
  if (void (*remove)() = removal.load()) remove();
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
// as it is.  The action is asked before anything is changed; one installed
// already (before a fork) stays.
void install_once() {
  std::uint32_t handled = 0;
  for (std::size_t i = 0; i < std::size(ending); ++i) {
    const int sig = ending[i];
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool siginfo = (now.sa_flags & SA_SIGINFO) != 0;
    if (!siginfo && now.sa_handler == on_ending_signal) continue;  // installed before a fork
    if (siginfo || now.sa_handler != SIG_DFL) {
      if (siginfo || now.sa_handler != SIG_IGN) handled |= std::uint32_t{1} << i;
      continue;
    }
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    ours.sa_flags = SA_RESTART;
    ours.sa_mask = ending_set();
    ::sigaction(sig, &ours, nullptr);
  }
  caller_handled.store(handled);
}

// The handlers go in at the first step of any thread; a step of another
// thread meanwhile waits until they are in.
void install_handlers() {
  int state = handlers.load(std::memory_order_acquire);
  if (state == installed) return;
  if (state == not_installed && handlers.compare_exchange_strong(state, installing)) {
    install_once();
    handlers.store(installed, std::memory_order_release);
    return;
  }
  while (handlers.load(std::memory_order_acquire) != installed) std::this_thread::yield();
}

// The thread holds back its cancellation for its outermost step, and the
// caller's own handlers as they were read at the first step (where the
// caller handles none of the ending signals this makes no system call).  A
// copy into a final file blocks all twelve in the thread instead: a handler
// that the caller installed since runs after it too, and a signal sent to
// this thread alone waits there for its end.
void hold_in_thread(bool copy) {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_before);
  const std::uint32_t held = copy ? ~std::uint32_t{0} : caller_handled.load(std::memory_order_relaxed);
  mask_changed = held != 0;
  if (!mask_changed) return;
  sigset_t block;
  sigemptyset(&block);
  for (std::size_t i = 0; i < std::size(ending); ++i) {
    if (held & (std::uint32_t{1} << i)) sigaddset(&block, ending[i]);
  }
  ::pthread_sigmask(SIG_BLOCK, &block, &mask_before);
}

void let_go_in_thread() {
  int ignored = 0;
  ::pthread_setcancelstate(cancel_before, &ignored);
  // A caller's handler held back meanwhile runs here.
  if (mask_changed) ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

// Begins a step that holds the ending signals back.  A step is not begun
// while a handler ends the process, nor, unless also_while_exiting, while
// another thread ends it by exit (it would be cut short there).
void begin_step(bool also_while_exiting, bool copy) {
  if (steps_held_here++ > 0) {
    step_state.fetch_add(1);
    return;
  }
  // A step may have no entry before it (content staged in an unnamed
  // file): without the handlers, a signal would end the process by its
  // default action in the middle of it.
  install_handlers();
  hold_in_thread(copy);
  const std::uint64_t exit_bits = !also_while_exiting && !ends_the_process ? exiting_bit : 0;
  std::uint64_t state = step_state.load();
  do {
    while ((state & ending_bit) || (state & exit_bits)) {
      ::pause();
      state = step_state.load();
    }
  } while (!step_state.compare_exchange_weak(state, state + 1));
}

void end_step() {
  const bool outermost = --steps_held_here == 0;
  std::uint64_t state = step_state.load();
  std::uint64_t next = 0;
  do {
    const bool last = (state & steps_mask) == 1;
    if (!last) {
      next = state - 1;
    } else if (waiting_signal(state) != 0) {
      next = ending_bit;
    } else {
      next = state - 1;
    }
  } while (!step_state.compare_exchange_weak(state, next));
  if (next == ending_bit) end_by(waiting_signal(state));
  if (state & exit_waits_bit) step_state.notify_all();
  if (outermost) let_go_in_thread();
}

}  // namespace

held_back::held_back(bool also_while_exiting) { begin_step(also_while_exiting, false); }

held_back::held_back(copy_t) { begin_step(false, true); }

held_back::~held_back() { end_step(); }

void at_signal_end(void (*remove)()) { removal.store(remove); }

void end_of_process() {
  const std::uint64_t own = static_cast<std::uint64_t>(steps_held_here);
  std::uint64_t state = step_state.load();
  for (;;) {
    if (state & exiting_bit) return;  // two exits at once: the first one ends the process
    if ((state & steps_mask) == own) {
      if (step_state.compare_exchange_weak(state, (state | exiting_bit) & ~exit_waits_bit)) break;
      continue;
    }
    const std::uint64_t waiting = state | exit_waits_bit;
    if (state != waiting && !step_state.compare_exchange_weak(state, waiting)) continue;
    step_state.wait(waiting);
    state = step_state.load();
  }
  ends_the_process = true;
}

void after_fork_in_child() {
  // A step of another thread of the parent does not go on here; this
  // thread's own steps do.
  step_state.store(static_cast<std::uint64_t>(steps_held_here));
  ends_the_process = false;
  int expected = installing;
  handlers.compare_exchange_strong(expected, not_installed);
}

}  // namespace runtime::ending_signals
