// The hidden names of new files that an ending signal removes, and the
// steps that no ending of the process may cut short.
//
// An output's new file that has a name before it takes its place (a file
// system without unnamed files, staged content named for a moment, the
// moment between naming a complete new file and renaming it into place)
// is entered here by its folder and its name.  When one of the ending
// signals (HUP, INT, QUIT, TERM, PIPE, ALRM, USR1, USR2, XCPU, XFSZ,
// VTALRM, PROF) ends the process, each name entered is removed; then the
// signal ends the process as it would have.  A handler is installed only
// over a signal's default action, so a signal that the caller ignores
// (nohup) or handles stays so.
//
// Entries change only while the signals are held back (below), so that a
// handler never meets one half made; there are as many as are asked for
// (they are kept in blocks, never freed).  Each entry belongs to the
// process that made it: a child never acts on its parent's entries.
//
// While a step that must not be cut short is under way (held_back: a copy
// into a final file, the naming and renaming of a new file, a change of
// the entries), the ending signals wait: the handler of whichever thread
// takes one lets it stand until the last such step ends, and no such step
// starts while a signal ends the process.  The end of the process by exit,
// in any thread, waits in the same way (end_of_process).
#pragma once

#include <sys/types.h>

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

// Holds the ending signals back while it lives, in every thread, at the
// cost of no system call: a signal taken meanwhile ends the process when
// the last of these ends (the handlers are installed for that, where the
// actions are the default ones).  While a signal ends the process, or
// another thread ends it by exit, a new one waits for that end.
class held_back {
 public:
  held_back();
  ~held_back();
  held_back(const held_back&) = delete;
  held_back& operator=(const held_back&) = delete;
};

// The process is ending by exit in this thread: waits until the steps
// held back in other threads have ended; from then on a step that another
// thread begins waits for the end, and this thread's go on.
void end_of_process();

// The process this one is, as last seen: the process's own number,
// updated in a child made by fork, and by refresh_process.
pid_t this_process();

// Asks the system which process this is (a child made without fork is
// seen only so); true when it differs from what this_process said, and
// the process is then taken as a new child.
bool refresh_process();

// In a forked child: the process this one now is (the entries made from
// here on are its own).
void after_fork_in_child();

}  // namespace runtime::hidden_names
