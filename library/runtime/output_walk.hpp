// The walk of an output's name to the folder that holds its last
// component.
//
// The kernel walks the name: every folder on the way is opened by it, so
// that its protections apply and a name it refuses is refused with its
// reason.  The last component is looked at without following it: a
// missing name, a regular file, or a symbolic link, which the kernel
// alone follows (here only to learn what it leads to, opening nothing for
// writing; the output's open then has the kernel open it).  The program
// never reads a link's text to learn where a file is, with one exception:
// on a kernel without openat2, the text of the last link tells whether it
// leads into /proc.  The result is the folder, held open, and the name in
// there: whatever the output does next is done relative to that folder,
// so that a folder renamed or a working folder changed meanwhile changes
// nothing.
//
// A name is direct when it passes through one of /proc's links to open
// files (/dev/stdout, /dev/fd/1, /proc/self/fd/1, /proc/self/cwd/x, a link
// to any of them, also one that leads to no file yet), or leads to a file
// of /proc, a device, pipe, socket or terminal.  A name through /proc's
// links is opened as it stands, as the shell's ">" opens it: in the folder
// the kernel found, where that folder was reached through such a link
// (/proc/self/cwd/x), else by the name itself.  The others are opened in
// their folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "runtime/descriptors.hpp"

namespace runtime::output_walk {

enum class found {
  missing,  // no file of that name: a new output
  file,     // a regular file
  link,     // a symbolic link to a regular file, or one that leads nowhere yet
  direct,   // a name through /proc, a file of /proc, a device, pipe, socket or terminal
};

struct place {
  descriptors::owned_fd folder;  // the last component's folder (for a name through /proc's links, only
                                 // where the kernel reached its folder through one)
  std::string base;              // the last component
  found what = found::missing;
  bool as_it_stands = false;     // a direct name through one of /proc's links
  bool link = false;             // the last component is a symbolic link, which the kernel follows
  bool exists = false;           // the name leads to a file (st is its status)
  struct stat st {};
  std::uint64_t attributes = 0;  // a file's inode flags that a new file would not have (statx's)
  struct stat folder_st {};      // the folder's status, where the name is a regular file of it
  int own_fd = -1;               // a direct name for one of this process's own descriptors: that one
};

// 0, or the system's error number where the kernel refuses the name for an
// output (a missing folder on the way, a name too long, a loop of links, a
// folder, a link it may not follow).  Creates and changes nothing; of what
// it opens, only the folder it gives back stays open.
int walk(const std::string& name, place& where);

// The last part of the walk: the last component base of the name, in the
// folder (already walked to).
int look_at(descriptors::owned_fd folder, const std::string& base, const std::string& name, place& where);

// Whether the open file is one of /proc's.
bool on_proc_file(int fd);

// openat(2) with O_CLOEXEC added and the kernel's walk refusing /proc's
// links to open files (/proc/PID/fd/N, /proc/PID/cwd, ...): -1 with ELOOP
// where one is met, and ENOSYS (or EPERM, from a filter of system calls)
// where the kernel cannot walk so.
int open_without_proc_links(int at, const char* path, int flags, mode_t mode = 0);

}  // namespace runtime::output_walk
