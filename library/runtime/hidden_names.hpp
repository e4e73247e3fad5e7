// The hidden names of new files that an ending signal removes.
//
// An output's new file that has a name before it takes its place (a file
// system without unnamed files, staged content named for a moment, the
// moment between naming a complete new file and renaming it into place),
// and the file of an output of status "new", made under its final name
// and written there until its close, is entered here by its folder and
// its name.  When one of the ending
// signals ends the process (see ending_signals.hpp), each name entered is
// removed; then the signal ends the process as it would have.
//
// Entries change only while the ending signals are held back, so that a
// handler never meets one half made; there are as many as are asked for
// (they are kept in blocks, never freed).  Each entry belongs to the
// process that made it: a child never acts on its parent's entries.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace runtime::hidden_names {

// Enters a name in the folder (a descriptor that stays open while the
// entry lives) that a new file is about to take; once confirm says that
// this process made the file, an ending signal removes it.  The entry's
// number, or -1 where none can be made (the name is longer than one
// component may be, or there is no memory for more entries).  Installs the
// handlers on first use.
int enter(int folder, const char* name);
void confirm(int entry);

// Takes the entry out (nothing happens for -1) and sets it to -1.
void leave(int& entry);

// Removes the files of every entry of this process that still has one: at
// the end of the process, once no step is under way, those belong to no
// output any more.
void remove_left();

namespace detail {
extern std::atomic<pid_t> known_process;
pid_t ask_process();
}  // namespace detail

// The process this one is, as last seen: the process's own number,
// updated in a child made by fork, and by refresh_process.
inline pid_t this_process() {
  const pid_t known = detail::known_process.load(std::memory_order_relaxed);
  return known != 0 ? known : detail::ask_process();
}

// Asks the system which process this is (a child made without fork is
// seen only so); true when it differs from what this_process said, and
// the process is then taken as a new child.
bool refresh_process();

// In a forked child: the process this one now is (the entries made from
// here on are its own).
void after_fork_in_child();

}  // namespace runtime::hidden_names
