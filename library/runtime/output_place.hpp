// Where the bytes of an output written from its start go, and how they
// take the place of its final file.
//
// The name is walked by the kernel to its folder (output_walk.hpp), and
// the route is chosen from the final file's facts (output_route.hpp).  The
// final file, as the look found it, is one record (its folder, held open,
// its name there, its identity, whether a link leads to it) on which the
// route acts:
//
//  - renamed (output_renamed.hpp): a new file, renamed onto the final file
//    when complete; where trying shows that it cannot be (a folder that
//    takes no new file, a group or label the new file cannot have, a new
//    file that fills its file system, a rename refused), the output goes
//    on in place with what was written so far;
//  - in_place (output_in_place.hpp): any other existing file and the file
//    a link leads to: the content is staged (output_stage.hpp) and copied
//    in when complete and when its room is in hand, so that an output that
//    does not fit leaves the file as it was;
//  - made (status "new"): a new file made under the final name by one
//    exclusive create at the open and written as it stands, entered in
//    the hidden names until the output's end;
//  - direct: devices, pipes, terminals, sockets and names into /proc,
//    written as they stand.  A name for one of the process's own open
//    descriptors writes through a duplicate of it, so that the output lands
//    where that descriptor stands.  A device, pipe or socket in a folder is
//    opened without being made or cut, and looked at: a regular file there
//    instead is never written directly.
//
// Each step ends in one of a few outcomes (output_files::outcome): done,
// in place, look again (the name leads elsewhere than its look found:
// switched meanwhile), or failed.  Only this dispatcher acts on them: it
// looks at the name again in the folder it holds and decides the route
// anew, a few times at most.  A file that another user planted under the
// name meanwhile, in a sticky folder open to all, refuses the output then
// (EACCES), as the kernel refuses an open that may create it there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/output_walk.hpp"

namespace runtime::output_place {

// A file yet to be made: the identity of its folder and its name there.
struct new_file_key {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string base;
};

// The key of the file that an output of the walked name would make (none
// where the name leads to a file, or to a link, whose file is known by
// what it is once the open has made it).
std::optional<new_file_key> key_of(const output_walk::place& where);

class target {
 public:
  target();
  ~target();
  target(target&&) noexcept;
  target& operator=(target&&) noexcept;
  target(const target&) = delete;
  target& operator=(const target&) = delete;

  // Where the bytes go now; -1 for a pipe or device to be opened by its
  // first use, with open_late and the open's flags (0, or the system's
  // error number).  Where the name leads to a regular file by then, the
  // output is placed anew, as at an open; its identity stays the one the
  // open settled.
  int fd() const;
  int open_late(int flags);
  // A regular file written from its start, which can be positioned and cut.
  bool positionable() const;
  // The output's file, as it was when the output was opened: whether it is
  // the file of that identity (the final file, the file a link or a name
  // through /proc led to), or is to be the new file of that key.  These
  // read only what the open settled, so any thread may ask while the
  // output is written.
  bool holds(dev_t dev, ino_t ino) const;
  bool makes(const new_file_key& key) const;
  bool makes_new_file() const;
  // Writes the bytes at the offset (-1: at the descriptor's position).  0,
  // or the system's error number.
  int write(const char* bytes, std::size_t count, std::int64_t offset);

  struct state;

 private:
  friend int open(const std::string&, output_walk::place&&, bool, bool, target&);
  friend int commit(target&, const std::function<void(pid_t)>&);
  friend void discard(target&);
  friend void release(target&);
  state* state_;
};

// Opens the output that the walked name leads to (where, from
// output_walk::walk of the name).  With defer, an existing device, pipe or
// socket is left for its first use to open.  With exclusive, the output
// is a new file made under its final name by one exclusive create (EEXIST
// where any file has the name, a link included) and written as it stands:
// an ending signal removes it until the output's end, and so does its
// discarding.  0, or the system's error number.
int open(const std::string& name, output_walk::place&& where, bool defer, bool exclusive, target& t);

// The output is complete: it takes its final place and the target is
// closed.  waiting is told once where the output waits for another
// process's lock on its file, with that process where the kernel tells it
// (else 0).  0, or the system's error number (the final file is
// then as it was, or cut to length 0 where the failure came while it was
// written in place).
int commit(target& t, const std::function<void(pid_t)>& waiting = {});

// The output is given up: its new file is dropped and the final file stays
// as it was (a direct one keeps what reached it).
void discard(target& t);

// The output belongs to the process this one was made from: this
// process's descriptors of it are closed and nothing else is done.
void release(target& t);

}  // namespace runtime::output_place
