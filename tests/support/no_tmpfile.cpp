// A library preloaded into a run (LD_PRELOAD) so that the run meets a file
// system without unnamed files: every open that asks for O_TMPFILE fails
// with EOPNOTSUPP, as it does on such a file system, and every other open
// goes to the kernel unchanged.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace {

// The mode argument is there only where the flags ask for one.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_in(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

// The mode of a variadic open: read in the function itself, where its
// arguments are.
#define NO_TMPFILE_MODE(flags, mode)               \
  mode_t mode = 0;                                 \
  if (takes_mode(flags)) {                         \
    va_list args;                                  \
    va_start(args, flags);                         \
    mode = static_cast<mode_t>(va_arg(args, int)); \
    va_end(args);                                  \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  NO_TMPFILE_MODE(flags, mode)
  return open_in(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NO_TMPFILE_MODE(flags, mode)
  return open_in(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  NO_TMPFILE_MODE(flags, mode)
  return open_in(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  NO_TMPFILE_MODE(flags, mode)
  return open_in(dir, path, flags, mode);
}

}  // extern "C"
