// The walk of an output's name to the folder that holds its final file.
//
// The kernel walks the name: every folder on the way is opened by it, so
// that its protections apply (fs.protected_symlinks among them) and a name
// it refuses is refused with its reason.  Where the last component is a
// symbolic link, the kernel follows it first, and may refuse; its text is
// then followed one link at a time, each folder in it opened by the kernel
// relative to the link's own folder, and the file found must be the one the
// kernel found (else the name changed meanwhile and is walked again).  The
// result is the final file's folder, held open, and its name in there:
// whatever the output does next is done relative to that folder, so that a
// folder renamed or a working folder changed meanwhile changes nothing.
//
// A name is direct, written as it stands, when it passes through one of
// /proc's links to open files (/dev/stdout, /dev/fd/1, /proc/self/fd/1,
// /proc/self/cwd/x, a link to any of them), or leads to a file of /proc, a
// device, pipe, socket or terminal.  A name through /proc's links has no
// folder: it is opened as it stands; the others are opened in their folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "runtime/descriptors.hpp"

namespace runtime::output_walk {

struct place {
  descriptors::owned_fd folder;  // the final file's folder (none for a name through /proc's links)
  std::string base;              // the final file's name in that folder
  bool exists = false;           // the final file exists (direct: the name leads to something)
  struct stat st {};             // the status of what the name leads to, when it exists
  std::uint64_t attributes = 0;  // the final file's inode flags that a new file would not have (statx's)
  bool direct = false;
  int own_fd = -1;               // a direct name for one of this process's own descriptors: that one
};

// 0, or the system's error number where the kernel refuses the name for an
// output (a missing folder on the way, a name too long, a loop of links, a
// folder, a link it may not follow); EAGAIN when the name kept changing
// while it was walked.  Creates and changes nothing; of what it opens, only
// the folder it gives back stays open.
int walk(const std::string& name, place& where);

}  // namespace runtime::output_walk
