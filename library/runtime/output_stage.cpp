#include "runtime/output_stage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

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

// A number read from the start of a small file of the system (/proc,
// /sys): none where it cannot be read or holds none ("max").
std::optional<std::uint64_t> number_in(const std::string& path, const char* after = nullptr) {
  owned_fd fd(d::open_descriptor(path.c_str(), O_RDONLY));
  if (!fd) return std::nullopt;
  char text[8192];
  const std::int64_t n = d::read_some(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* at = text;
  if (after) {
    at = std::strstr(text, after);
    if (!at) return std::nullopt;
    at += std::strlen(after);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(at, &end, 10);
  if (end == at || errno != 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Where a memory cgroup hierarchy keeps its cgroups and what its files
// are called: cgroup v2's, and cgroup v1's memory controller's (a machine
// may have both, the v2 one then without the memory controller).
struct hierarchy {
  const char* root;
  const char* limit;
  const char* use;
};
constexpr hierarchy v2{"/sys/fs/cgroup", "/memory.max", "/memory.current"};
constexpr hierarchy v1{"/sys/fs/cgroup/memory", "/memory.limit_in_bytes", "/memory.usage_in_bytes"};

// The room that the process's cgroup of the hierarchy (its path there),
// and those above it, leave under their limits: none where no limit holds.
std::optional<std::uint64_t> room_under(const hierarchy& h, std::string_view path) {
  std::optional<std::uint64_t> room;
  for (std::string group(path);;) {
    const std::string folder = h.root + (group == "/" ? std::string() : group);
    const auto limit = number_in(folder + h.limit);
    const auto use = number_in(folder + h.use);
    if (limit && use) {
      const std::uint64_t left = *limit > *use ? *limit - *use : 0;
      room = room ? std::min(*room, left) : left;
    }
    const std::size_t slash = group.rfind('/');
    if (group == "/" || slash == std::string::npos) break;
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return room;
}

// The room that the memory cgroups of the process leave under their
// limits, of cgroup v2 and of cgroup v1's memory controller (each line of
// /proc/self/cgroup is "ID:CONTROLLERS:PATH", v2's "0::PATH"): none where
// no limit holds.
std::optional<std::uint64_t> cgroup_room() {
  owned_fd fd(d::open_descriptor("/proc/self/cgroup", O_RDONLY));
  if (!fd) return std::nullopt;
  char text[4096];
  const std::int64_t n = d::read_some(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  std::optional<std::uint64_t> room;
  std::string_view lines(text, static_cast<std::size_t>(n));
  while (!lines.empty()) {
    const std::string_view line = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    bool memory = false;
    for (std::string_view rest = controllers; !memory && !rest.empty();) {
      const std::size_t comma = rest.find(',');
      memory = rest.substr(0, comma) == "memory";
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    const hierarchy* h = line.starts_with("0::") ? &v2 : memory ? &v1 : nullptr;
    if (!h) continue;
    if (const auto left = room_under(*h, path)) room = room ? std::min(*room, *left) : *left;
  }
  return room;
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

std::uint64_t memory_to_give() {
  // Read once: the first reader's answer stands (two at once read alike).
  static std::atomic<std::uint64_t> known{0};
  if (std::uint64_t bound = known.load(std::memory_order_relaxed); bound != 0) return bound;
  std::uint64_t bound = UINT64_MAX / 2;
  if (auto available = number_in("/proc/meminfo", "MemAvailable:")) bound = std::min(bound, *available * 1024);
  if (auto room = cgroup_room()) bound = std::min(bound, *room);
  bound = std::max<std::uint64_t>(bound, 1);
  known.store(bound, std::memory_order_relaxed);
  return bound;
}

namespace {

// Whether content of the size fits where it is staged.
bool fits(level at, std::uint64_t size) { return at != level::memory || size <= memory_to_give(); }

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
    if (!fits(at, size)) return beyond_memory;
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
    if (at_ == level::memory) {
      const std::int64_t from = offset >= 0 ? offset : ::lseek(fd_.get(), 0, SEEK_CUR);
      if (from < 0) return errno;
      if (!fits(at_, static_cast<std::uint64_t>(from) + count)) return beyond_memory;
    }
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
