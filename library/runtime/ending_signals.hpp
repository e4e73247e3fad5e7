// The ending signals, the steps that no ending of the process may cut
// short, and the end of the process by exit.
//
// The ending signals are HUP, INT, QUIT, TERM, PIPE, ALRM, USR1, USR2,
// XCPU, XFSZ, VTALRM and PROF.  Where one of them has its default action
// when the first step begins, a handler of this module takes its place:
// when the signal ends the process, the function given to at_signal_end
// runs (the registry of hidden names removes its files there), and then
// the signal ends the process as it would have.  A signal that the caller
// ignores (nohup) or handles stays so.
//
// While a step that must not be cut short is under way (held_back: a copy
// into a final file, the naming and renaming of a new file, a change of
// the hidden names), the ending signals wait: the handler of whichever
// thread takes one lets it stand until the last such step ends, and no
// such step starts while a signal ends the process.  A signal whose action
// is the caller's own handler is blocked in the thread for the step's
// length (the others cost no system call), and so is the thread's
// cancellation: such a handler runs after the step, in that thread, or at
// once in another thread that does not hold one.  The actions are read
// when the first step begins; a copy into a final file blocks all twelve
// signals in its thread (two system calls), so that a handler the caller
// installs later is held back there too, and a signal sent to that thread
// waits there until the copy ends.
//
// The end of the process by exit, in any thread, waits in the same way
// for the steps of the other threads (end_of_process), never for the
// steps of its own.
#pragma once

namespace runtime::ending_signals {

// Holds the ending signals back while it lives, in every thread: a signal
// taken meanwhile ends the process when the last of these ends.  While a
// signal ends the process a new one waits for that end; so does a new one
// of another thread once a thread ends the process by exit, unless
// also_while_exiting (a change of the hidden names, which may be made with
// a lock held that the exit needs).
class held_back {
 public:
  explicit held_back(bool also_while_exiting = false);
  // A copy into a final file: every ending signal is blocked in the thread.
  struct copy_t {};
  static constexpr copy_t copy{};
  explicit held_back(copy_t);
  ~held_back();
  held_back(const held_back&) = delete;
  held_back& operator=(const held_back&) = delete;
};

// What runs when an ending signal ends the process (set once, before the
// first step it matters to).  It runs in a signal handler while no step is
// under way.
void at_signal_end(void (*remove)());

// The process is ending by exit in this thread: waits until the steps that
// other threads hold have ended; from then on a step that another thread
// begins waits for the end, and this thread's go on.
void end_of_process();

// In a forked child: no step of another thread of the parent goes on here.
void after_fork_in_child();

}  // namespace runtime::ending_signals
