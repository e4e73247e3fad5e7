// A library preloaded into a run (LD_PRELOAD) so that the run meets a
// machine with little memory available: /proc/meminfo, opened for
// reading, tells SUITE_MEMORY_KIB KiB as the memory available, and every
// other open goes to the kernel unchanged.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/preload_opens.hpp"

namespace {

// A memory file that holds what /proc/meminfo tells here, at its start.
int small_meminfo() {
  const char* kib = std::getenv("SUITE_MEMORY_KIB");
  const std::string text = std::string("MemTotal:        1048576 kB\nMemAvailable:    ") + (kib ? kib : "0") + " kB\n";
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "meminfo", MFD_CLOEXEC));
  if (fd < 0) return -1;
  if (::syscall(SYS_pwrite64, fd, text.data(), text.size(), 0) != static_cast<long>(text.size())) {
    ::syscall(SYS_close, fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

int open_in(int dir, const char* path, int flags, mode_t mode) {
  if (path && std::strcmp(path, "/proc/meminfo") == 0 && (flags & O_ACCMODE) == O_RDONLY) return small_meminfo();
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

SUITE_PRELOAD_OPENS(open_in)
