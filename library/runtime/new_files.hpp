// What an ending signal must undo for the outputs being written.
//
// An output whose new content has a name before it is complete (a file
// system without unnamed files, or the moment between naming a complete
// new file and renaming it into place), and a final file written directly,
// are entered here.  When SIGHUP, SIGINT, SIGPIPE, SIGTERM or SIGXFSZ ends
// the process, each named new file is removed and each file written
// directly is cut to length 0; then the signal ends the process as it
// would have.  A handler is installed only over a signal's default action,
// so a signal that the caller ignores (nohup) or handles stays so.
//
// Each entry belongs to the process that made it: a forked child never
// acts on its parent's entries.  Entries are fixed records, never freed,
// and a handler running in any thread skips an entry that another thread
// is changing at that moment.
//
// While a step that must not be cut short is under way (held_back: a copy
// into a final file, a write of a final file written directly, the naming
// and renaming of a new file), the ending signals wait: the handler of
// whichever thread takes one lets it stand until the last such step ends,
// and no such step starts while a signal ends the process.
#pragma once

namespace runtime::new_files {

// Enters a name in the folder (a descriptor that stays open while the
// entry lives) that a new file is about to take; once confirm says it is
// this process's file, an ending signal removes it.  The entry's number, or
// -1 when none could be made (the name is longer than one component may
// be, or more outputs are open at once than there are entries); installs
// the handlers on the first entry.
int enter_name(int folder, const char* name);
void confirm(int entry);

// Enters a final file written directly, cut to length 0 on an ending
// signal.
int enter_cut(int fd);

// Takes the entry out (nothing happens for -1) and sets it to -1.
void leave(int& entry);

// Holds the ending signals back while it lives, in every thread, at the
// cost of no system call: a signal taken meanwhile ends the process when
// the last of these ends (the handlers are installed for that, where the
// actions are the default ones).  While a signal ends the process, a new
// one waits for that end.
class held_back {
 public:
  held_back();
  ~held_back();
  held_back(const held_back&) = delete;
  held_back& operator=(const held_back&) = delete;
};

// In a forked child: the process this one now is (the entries made from
// here on are its own).
void after_fork_in_child();

}  // namespace runtime::new_files
