#include "runtime/descriptors.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/output_stage.hpp"

namespace runtime::descriptors {
namespace {

// A cancellable_wait lives in the thread: its reads and opens act on the
// thread's cancellation.
constinit thread_local bool in_wait = false;

// Holds the thread's cancellation off while it lives (held false: leaves
// it as it is).  Each system call here that the C library makes a
// cancellation point is made in one: a read or an open, which may wait,
// only outside a wait; a close or a write always.
class cancellation_off {
 public:
  explicit cancellation_off(bool held = true) : held_(held) {
    if (held_) ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_);
  }
  ~cancellation_off() {
    if (held_) ::pthread_setcancelstate(before_, &before_);
  }
  cancellation_off(const cancellation_off&) = delete;
  cancellation_off& operator=(const cancellation_off&) = delete;

 private:
  bool held_;
  int before_ = PTHREAD_CANCEL_DISABLE;
};

int close_now(int fd) {
  cancellation_off off;
  return ::close(fd);
}

}  // namespace

void act_on_cancellation() { ::pthread_testcancel(); }

cancellable_wait::cancellable_wait() : before_(std::exchange(in_wait, true)) {}

cancellable_wait::~cancellable_wait() { in_wait = before_; }

int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close_now(fd);
  errno = err;
  return moved;
}

int open_descriptor(const char* path, int flags, mode_t mode, int dir) {
  int fd;
  {
    cancellation_off off(!in_wait);
    do {
      fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
  }
  return above_standard(fd);
}

int close_descriptor(int fd) {
  if (fd < 0) return 0;
  // The descriptor is gone after close, also when it reports an
  // interruption: it is never closed twice.
  if (close_now(fd) != 0 && errno != EINTR) return errno ? errno : EIO;
  return 0;
}

int write_all(int fd, const char* bytes, std::size_t count, std::int64_t offset, std::size_t* written) {
  cancellation_off off;
  std::size_t done = 0;
  int err = 0;
  while (done < count) {
    ssize_t n = offset < 0 ? ::write(fd, bytes + done, count - done)
                           : ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno ? errno : EIO;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = done;
  return err;
}

std::int64_t read_some(int fd, char* bytes, std::size_t count, std::int64_t offset, bool once) {
  cancellation_off off(!in_wait);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = offset < 0 ? ::read(fd, bytes + done, count - done)
                           : ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;  // the failure shows again at the next read
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (once) break;
  }
  return static_cast<std::int64_t>(done);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string descriptor_name(int fd, std::string_view below) {
  std::string name = std::string(descriptor_folder) + "/" + std::to_string(fd);
  if (!below.empty()) name.append("/").append(below);
  return name;
}

std::string error_text(int err) {
  if (err == beyond_memory) {
    return "the content does not fit in the " + std::to_string(output_stage::memory_to_give()) +
           " bytes that memory can give";
  }
  return std::strerror(err);
}

}  // namespace runtime::descriptors
