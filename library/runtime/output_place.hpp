// Where the bytes of an output written from its start go, and how they
// take the place of its final file.
//
// The name is walked by the kernel to the final file's folder
// (output_walk.hpp), the route is chosen from the final file's facts
// (output_route.hpp), and each route then acts on that folder's
// descriptor:
//
//  - renamed: the new content is written into a new file that has no name
//    while it is written (an unnamed file of the folder), created private;
//    complete, it takes the final mode and group, and is linked in as the
//    final file (a new output) or under a hidden name that is renamed onto
//    the final file at once.  Nothing is left of it, whatever ends the
//    process.  Where the file system has no unnamed files, the new file is
//    named beside the final one (".NAME.XXXXXXXXXXXX.part") from the start
//    and removed on an ending signal.  A rename refused at the end (the
//    final file is a mount point) copies the content into the final file in
//    place, when that is still the file found at the open; a new file that
//    fills its file system while it replaces a file goes on in place, as
//    its staged content.
//  - in_place: the final file is opened for writing at the open (which
//    creates and changes nothing), and the new content is staged in an
//    unnamed file of its folder, or else of the temporary folder ($TMPDIR
//    or /tmp; named there and removed at once where it must be).  Where
//    the staged content fills its file system, it moves on to the temporary
//    folder, and only where neither holds it is the final file written
//    directly.  Complete, the staged content is copied in under an
//    exclusive lock on the final file (two runs leave one whole output),
//    giving its room back as it goes, with the ending signals held until
//    the copy ends; only the set-ID bits that the write itself cleared are
//    given back.  A failure before the copy leaves the final file as it
//    was; a failure while it is written cuts it to length 0, and so does an
//    ending signal while it is written directly.
//  - direct: devices, pipes, terminals, sockets and names into /proc,
//    written as they stand.  A name for one of the process's own open
//    descriptors writes through a duplicate of it, so that the output lands
//    where that descriptor stands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/output_walk.hpp"

namespace runtime::output_place {

enum class route { renamed, in_place, direct };

class target {
 public:
  target();
  ~target();
  target(target&&) noexcept;
  target& operator=(target&&) noexcept;
  target(const target&) = delete;
  target& operator=(const target&) = delete;

  route how() const;
  // Where the bytes go now; -1 for a pipe or device to be opened by its
  // first use, with open_late and the open's flags (0, or the system's
  // error number).
  int fd() const;
  int open_late(int flags);
  // A regular file written from its start, which can be positioned and cut.
  bool positionable() const;
  // Whether this output is a new file to be made as base in the folder
  // of that identity.
  bool makes(dev_t folder_dev, ino_t folder_ino, const std::string& base) const;
  // Writes the bytes at the offset (-1: at the descriptor's position).  0,
  // or the system's error number.
  int write(const char* bytes, std::size_t count, std::int64_t offset);

  struct state;

 private:
  friend int open(const std::string&, output_walk::place&&, bool, bool, target&);
  friend int commit(target&);
  friend void discard(target&);
  friend void release(target&);
  state* state_;
};

// Opens the output that the walked name leads to (where, from
// output_walk::walk of the name).  With exclusive, an existing file is
// refused (EEXIST); with defer, an existing device, pipe or socket is left
// for its first use to open.  0, or the system's error number.
int open(const std::string& name, output_walk::place&& where, bool exclusive, bool defer, target& t);

// The output is complete: it takes its final place and the target is
// closed.  0, or the system's error number (the final file is then as it
// was, or cut to length 0 where the failure came while it was written).
int commit(target& t);

// The output is given up: its new file is dropped and the final file stays
// as it was (a direct one keeps what reached it; one written directly in
// place is cut to length 0).
void discard(target& t);

// The output belongs to the process this one was forked from: this
// process's descriptors of it are closed and nothing else is done.
void release(target& t);

}  // namespace runtime::output_place
