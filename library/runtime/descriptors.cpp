#include "runtime/descriptors.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/output_stage.hpp"

namespace runtime::descriptors {

int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

int open_descriptor(const char* path, int flags, mode_t mode, int dir) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return above_standard(fd);
}

int close_descriptor(int fd) {
  if (fd < 0) return 0;
  // The descriptor is gone after close, also when it reports an
  // interruption: it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return errno ? errno : EIO;
  return 0;
}

int write_all(int fd, const char* bytes, std::size_t count, std::int64_t offset, std::size_t* written) {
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
