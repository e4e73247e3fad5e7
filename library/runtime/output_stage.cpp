#include "runtime/output_stage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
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

// The text of a file of the system (/proc, /sys) into text; false where it
// cannot be read.  A file that the kernel makes in one piece (a number,
// memory.stat, /proc/meminfo, /proc/self/cgroup) comes whole in a single
// read with room for it; a file of many records (mountinfo) may come in
// parts and is read to its end.
bool read_system_file(const std::string& path, std::string& text, bool one_piece) {
  owned_fd fd(d::open_descriptor(path.c_str(), O_RDONLY));
  if (!fd) return false;
  text.resize(8192);
  std::size_t done = 0;
  for (;;) {
    const std::int64_t n = d::read_some(fd.get(), text.data() + done, text.size() - done, -1, one_piece);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
    if (done < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(done);
  return true;
}

// The next piece of the text up to the separator, taken from it.
std::string_view next_piece(std::string_view& text, char separator) {
  const std::string_view piece = text.substr(0, text.find(separator));
  text.remove_prefix(std::min(text.size(), piece.size() + 1));
  return piece;
}

// Whether the list separated by commas holds the item.
bool lists(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    if (next_piece(list, ',') == item) return true;
  }
  return false;
}

// The number at the start of the text: none where it holds none ("max").
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number after the key that starts a line of the text ("KEY VALUE",
// "KEY:   VALUE kB"): none where no line has it.
std::optional<std::uint64_t> value_of(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = next_piece(text, '\n');
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const std::size_t digits = line.find_first_not_of(" \t");
    if (digits == 0 || digits == std::string_view::npos) continue;
    return leading_number(line.substr(digits));
  }
  return std::nullopt;
}

// A path of mountinfo with its escapes (\040 for a space, \011, \012,
// \134) turned back into their bytes.
std::string unescaped(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string_view code = field.substr(i + 1, 3);
    if (field[i] == '\\' && code.size() == 3 && code.find_first_not_of("01234567") == std::string_view::npos) {
      path += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// A memory cgroup hierarchy: how mountinfo shows its mounts, and what its
// files are called.  Of cgroup v2, and of cgroup v1's memory controller;
// both count in their use and in their file cache the cgroups below.
struct hierarchy {
  std::string_view type;    // the file system type of its mounts
  std::string_view option;  // the super option its mounts have (empty: none asked)
  const char* limit;
  const char* use;
  std::string_view cache;  // the key of memory.stat for the file cache it can give back
};
constexpr hierarchy v2{"cgroup2", "", "/memory.max", "/memory.current", "inactive_file"};
constexpr hierarchy v1{"cgroup", "memory", "/memory.limit_in_bytes", "/memory.usage_in_bytes", "total_inactive_file"};

// cgroup v1 tells no limit as the largest count of pages in bytes, near
// 2^63: a limit this high is none, and the cgroup's use is not read.
constexpr std::uint64_t no_limit = std::uint64_t{1} << 62;

// The process's memory cgroup: its hierarchy and its path there.
struct own_cgroup {
  const hierarchy* in = nullptr;
  std::string_view path;
};

// The process's memory cgroup as /proc/self/cgroup tells it (lines
// "ID:CONTROLLERS:PATH", v2's "0::PATH"): of v1's memory controller where
// it has one (the controller is then not v2's), else of v2; none where
// neither is there.
own_cgroup own_memory_cgroup(std::string_view text) {
  own_cgroup own;
  while (!text.empty()) {
    std::string_view line = next_piece(text, '\n');
    const std::string_view id = next_piece(line, ':');
    const std::string_view controllers = next_piece(line, ':');
    if (lists(controllers, "memory")) return {&v1, line};
    if (id == "0" && controllers.empty()) own = {&v2, line};
  }
  return own;
}

// The part of the cgroup's path below a mount's root ("" for the root
// itself): none where the mount does not show it, as for a path that
// leaves the process's cgroup namespace ("/../x").
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  for (std::string_view steps = path; !steps.empty();) {
    if (next_piece(steps, '/') == "..") return std::nullopt;
  }
  if (!path.starts_with('/')) return std::nullopt;
  if (root == "/") return path == "/" ? std::string_view() : path;
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path[0] != '/') return std::nullopt;
  return path;
}

// Where a cgroup keeps its files, and those above it that the mount shows:
// the folders from folder up to its first top bytes (the mount point).
struct cgroup_folders {
  std::string folder;
  std::size_t top = 0;
};

// The folders of the cgroup at the path of the hierarchy, as its mounts in
// mountinfo show them (lines "ID PARENT DEVICE ROOT POINT OPTIONS [TAGS]
// - TYPE SOURCE SUPER-OPTIONS", ROOT the part of the hierarchy the mount
// shows): of the mount that shows the most cgroups above it; none where no
// mount shows it.
std::optional<cgroup_folders> folders_of(std::string_view mountinfo, const hierarchy& h, std::string_view path) {
  std::optional<cgroup_folders> best;
  std::size_t best_root = 0;
  while (!mountinfo.empty()) {
    std::string_view fields = next_piece(mountinfo, '\n');
    for (int skipped = 0; skipped < 3; ++skipped) next_piece(fields, ' ');
    const std::string root = unescaped(next_piece(fields, ' '));
    const std::string_view point = next_piece(fields, ' ');
    const std::size_t tags_end = fields.find(" - ");
    if (tags_end == std::string_view::npos) continue;
    fields.remove_prefix(tags_end + 3);
    const std::string_view type = next_piece(fields, ' ');
    next_piece(fields, ' ');
    const std::string_view options = next_piece(fields, ' ');
    if (type != h.type || (!h.option.empty() && !lists(options, h.option))) continue;
    const auto part = below(path, root);
    if (!part || (best && best_root <= root.size())) continue;
    std::string folder = point == "/" ? std::string() : unescaped(point);
    const std::size_t top = folder.size();
    best = cgroup_folders{folder.append(*part), top};
    best_root = root.size();
  }
  return best;
}

// The room that the cgroup whose files are in the folder leaves under its
// limit: the limit less what the cgroup uses beyond the file cache that
// the kernel gives back on demand; none where no limit holds.
std::optional<std::uint64_t> room_in(const hierarchy& h, const std::string& folder, std::string& text) {
  if (!read_system_file(folder + h.limit, text, true)) return std::nullopt;
  const auto limit = leading_number(text);
  if (!limit || *limit >= no_limit || !read_system_file(folder + h.use, text, true)) return std::nullopt;
  const auto use = leading_number(text);
  if (!use) return std::nullopt;
  std::uint64_t cache = 0;
  if (read_system_file(folder + "/memory.stat", text, true)) cache = value_of(text, h.cache).value_or(0);
  const std::uint64_t held = *use - std::min(*use, cache);
  return *limit > held ? *limit - held : 0;
}

// The room that the cgroup in the folders and those above it leave under
// their limits: none where no limit holds.
std::optional<std::uint64_t> room_under(const hierarchy& h, cgroup_folders at, std::string& text) {
  std::optional<std::uint64_t> room;
  for (;;) {
    if (const auto left = room_in(h, at.folder, text)) room = room ? std::min(*room, *left) : *left;
    if (at.folder.size() <= at.top) return room;
    at.folder.resize(at.folder.rfind('/'));
  }
}

// The room that the process's memory cgroups leave under their limits,
// wherever their hierarchy is mounted: none where no limit holds.  text is
// room to read the files in.
std::optional<std::uint64_t> cgroup_room(std::string& text) {
  if (!read_system_file("/proc/self/cgroup", text, true)) return std::nullopt;
  const own_cgroup own = own_memory_cgroup(text);
  if (!own.in) return std::nullopt;
  const std::string path(own.path);
  if (!read_system_file("/proc/self/mountinfo", text, false)) return std::nullopt;
  auto folders = folders_of(text, *own.in, path);
  if (!folders) return std::nullopt;
  return room_under(*own.in, std::move(*folders), text);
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
  std::string text;
  if (read_system_file("/proc/meminfo", text, true)) {
    if (const auto available = value_of(text, "MemAvailable:")) bound = std::min(bound / 1024, *available) * 1024;
  }
  if (const auto room = cgroup_room(text)) bound = std::min(bound, *room);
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
