#include "runtime/output_stage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/ending_signals.hpp"
#include "runtime/output_files.hpp"

namespace runtime::output_stage {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
using d::owned_fd;

namespace {

// A staging file in the folder: unnamed, or named and removed at once.
// -1 with the error.
int staging_file(int folder, const std::string& base, int& err) {
  int fd = files::unnamed_file(folder, 0600);
  if (fd >= 0) return fd;
  err = errno;
  if (!files::no_unnamed_files(err)) return -1;
  ending_signals::held_back held;
  files::new_file named;
  err = files::create_named(folder, base, named);
  if (err != 0) return -1;
  files::forget_name(folder, named, true);
  return named.fd.release();
}

// The temporary folder, opened; none where it cannot be.
owned_fd temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  const char* folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
  return owned_fd(d::open_descriptor(folder, O_PATH | O_DIRECTORY));
}

// An unnamed file in memory.
int memory_file(int& err) {
  int fd = ::memfd_create("staged output", MFD_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  return d::above_standard(fd);
}

dev_t device_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// A staging file at the level, on a file system other than avoid (0: any):
// -1 with the error where it cannot be had there.
int staging_at(level at, int folder, const std::string& base, dev_t avoid, int& err) {
  switch (at) {
    case level::folder:
      return staging_file(folder, base, err);
    case level::temporary: {
      owned_fd tmp = temporary_folder();
      if (!tmp) {
        err = errno;
        return -1;
      }
      if (avoid != 0 && device_of(tmp.get()) == avoid) {
        err = ENOSPC;
        return -1;
      }
      return staging_file(tmp.get(), base, err);
    }
    case level::memory:
      return memory_file(err);
  }
  err = EINVAL;
  return -1;
}

level after(level at) { return at == level::folder ? level::temporary : level::memory; }

}  // namespace

int stage::make(int folder, const std::string& base) {
  base_ = base;
  int err = 0;
  for (level at : {level::folder, level::temporary, level::memory}) {
    int fd = staging_at(at, folder, base, 0, err);
    if (fd >= 0) {
      fd_ = owned_fd(fd);
      at_ = at;
      return 0;
    }
  }
  return err;
}

void stage::adopt(owned_fd content, const std::string& base) {
  fd_ = std::move(content);
  at_ = level::folder;
  base_ = base;
}

int stage::move_on() {
  const off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
  struct stat st {};
  if (position < 0 || ::fstat(fd_.get(), &st) != 0) return errno;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  int err = ENOSPC;
  for (level at = at_; at != level::memory;) {
    at = after(at);
    int fd = staging_at(at, -1, base_, st.st_dev, err);
    if (fd < 0) continue;
    owned_fd next(fd);
    err = files::copy_range(fd_.get(), next.get(), size, files::largest_piece, false);
    if (err == 0 && ::lseek(next.get(), position, SEEK_SET) < 0) err = errno;
    if (err == 0) {
      fd_ = std::move(next);
      at_ = at;
      return 0;
    }
    if (!files::room_ran_out(err)) return err;
  }
  return err;
}

int stage::write(const char* bytes, std::size_t count, std::int64_t offset) {
  for (;;) {
    std::size_t done = 0;
    int err = d::write_all(fd_.get(), bytes, count, offset, &done);
    if (err == 0 || !files::room_ran_out(err)) return err;
    bytes += done;
    count -= done;
    if (offset >= 0) offset += static_cast<std::int64_t>(done);
    if (int moved = move_on(); moved != 0) return moved;
  }
}

}  // namespace runtime::output_stage
