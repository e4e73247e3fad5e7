// A library preloaded into a run (LD_PRELOAD) so that the run meets a file
// system without unnamed files: every open that asks for O_TMPFILE fails
// with EOPNOTSUPP, as it does on such a file system, and every other open
// goes to the kernel unchanged.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "support/preload_opens.hpp"

namespace {

int open_in(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

SUITE_PRELOAD_OPENS(open_in)
