// A library preloaded into a run (LD_PRELOAD) that switches a name under
// the run at the moment the run opens it for writing: the first such open
// of a name whose last component is $SWITCH_LINK first renames the entry
// $SWITCH_LINK_TO of the same folder onto it, as another process could at
// that moment.  Every open then goes to the kernel unchanged.  So a test
// meets, without depending on the scheduler, a name that leads elsewhere
// at its open than at its look.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void switch_before(int dir, const char* path, int flags) {
  static bool switched = false;
  const char* name = std::getenv("SWITCH_LINK");
  const char* to = std::getenv("SWITCH_LINK_TO");
  if (switched || !name || !to || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) return;
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (std::strcmp(last, name) != 0) return;
  switched = true;
  const std::string folder(path, static_cast<std::size_t>(last - path));
  ::renameat(dir, (folder + to).c_str(), dir, path);
}

// The open, its mode read from the arguments where the flags ask for one.
int open_with(int dir, const char* path, int flags, va_list args) {
  switch_before(dir, path, flags);
  const bool takes_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = takes_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

// The system's files are opened relative to a folder (openat) only.
extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with(dir, path, flags, args);
  va_end(args);
  return fd;
}

// The same call under its other name.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

}  // extern "C"
