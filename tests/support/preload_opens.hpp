// The C library's four open calls, for a library preloaded into a run
// (LD_PRELOAD) that looks at every open: each reads the mode where the
// flags ask for one and passes the open to open_in(dir, path, flags, mode)
// of the library that uses it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>

namespace preload_opens {

// The mode argument is there only where the flags ask for one.
inline bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace preload_opens

// The mode of a variadic open: read in the function itself, where its
// arguments are.
#define SUITE_PRELOAD_OPEN_MODE(flags, mode)       \
  mode_t mode = 0;                                 \
  if (preload_opens::takes_mode(flags)) {          \
    va_list args;                                  \
    va_start(args, flags);                         \
    mode = static_cast<mode_t>(va_arg(args, int)); \
    va_end(args);                                  \
  }

#define SUITE_PRELOAD_OPENS(open_in)                         \
  extern "C" {                                               \
  int open(const char* path, int flags, ...) {               \
    SUITE_PRELOAD_OPEN_MODE(flags, mode)                     \
    return open_in(AT_FDCWD, path, flags, mode);             \
  }                                                          \
  int open64(const char* path, int flags, ...) {             \
    SUITE_PRELOAD_OPEN_MODE(flags, mode)                     \
    return open_in(AT_FDCWD, path, flags, mode);             \
  }                                                          \
  int openat(int dir, const char* path, int flags, ...) {    \
    SUITE_PRELOAD_OPEN_MODE(flags, mode)                     \
    return open_in(dir, path, flags, mode);                  \
  }                                                          \
  int openat64(int dir, const char* path, int flags, ...) {  \
    SUITE_PRELOAD_OPEN_MODE(flags, mode)                     \
    return open_in(dir, path, flags, mode);                  \
  }                                                          \
  }
