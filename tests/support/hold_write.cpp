// A library preloaded into a run (LD_PRELOAD) that holds one write of the
// run still until the test lets it go, so that the test acts while the run
// is at that point, however busy the machine:
//
//  - SUITE_HOLD_MARK: the file that the hold makes when it begins; the
//    write waits until the test removes it, then goes on.
//  - SUITE_HOLD_FILE (optional): only writes into this file (the file of
//    that name when the run starts) are held; without it, writes into any
//    regular file.
//  - SUITE_HOLD_AT (optional, 0 without it): the write held is the first
//    that reaches beyond this offset.
//  - SUITE_HOLD_RESERVATION (optional): instead of a write, what is held is
//    the run just after the first reservation of room (an fallocate that
//    keeps the size and punches nothing) that the kernel granted.
//
// One write is held in each process.  Every write goes to the kernel as it
// came.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct hold_settings {
  const char* mark = nullptr;
  bool one_file = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t at = 0;
  bool reservation = false;
};

const hold_settings& settings() {
  static const hold_settings s = [] {
    hold_settings made;
    made.mark = std::getenv("SUITE_HOLD_MARK");
    if (const char* file = std::getenv("SUITE_HOLD_FILE")) {
      struct stat st {};
      made.one_file = true;
      if (::stat(file, &st) == 0) {
        made.dev = st.st_dev;
        made.ino = st.st_ino;
      }
    }
    if (const char* at = std::getenv("SUITE_HOLD_AT")) made.at = std::strtoull(at, nullptr, 10);
    made.reservation = std::getenv("SUITE_HOLD_RESERVATION") != nullptr;
    return made;
  }();
  return s;
}

std::atomic<bool> held{false};

// Holds the write (or, with reservation, the reservation) of count bytes
// at offset (-1: at the position) into fd where it is the one to hold:
// makes the mark and waits until it is gone.
void maybe_hold(int fd, std::uint64_t count, std::int64_t offset, bool reservation = false) {
  const hold_settings& s = settings();
  if (!s.mark || s.reservation != reservation || held.load()) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (s.one_file && (st.st_dev != s.dev || st.st_ino != s.ino)) return;
  if (offset < 0) offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || static_cast<std::uint64_t>(offset) + count <= s.at) return;
  if (held.exchange(true)) return;
  const int saved = errno;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int mark = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, s.mark, flags, 0644));
  if (mark >= 0) {
    ::syscall(SYS_close, mark);
    struct stat gone {};
    while (::stat(s.mark, &gone) == 0) {
      struct timespec pause {0, 1000000};
      ::syscall(SYS_nanosleep, &pause, nullptr);
    }
  }
  errno = saved;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  maybe_hold(fd, count, -1);
  return static_cast<ssize_t>(::syscall(SYS_write, fd, bytes, count));
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  maybe_hold(fd, count, offset);
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, bytes, count, offset));
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  maybe_hold(fd, count, offset);
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, bytes, count, offset));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  const int done = static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
  if (done == 0 && mode == FALLOC_FL_KEEP_SIZE) maybe_hold(fd, static_cast<std::uint64_t>(length), offset, true);
  return done;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) { return fallocate(fd, mode, offset, length); }

}  // extern "C"
