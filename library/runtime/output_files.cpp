#include "runtime/output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include "runtime/ending_signals.hpp"
#include "runtime/hidden_names.hpp"

namespace runtime::output_files {

namespace d = runtime::descriptors;
using d::owned_fd;

bool room_ran_out(int err) { return err == ENOSPC || err == EDQUOT; }

bool no_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == ENOENT || err == EINVAL; }

namespace {

// Tags for hidden names: a name already taken is simply tried again with
// the next tag, so they need only differ well, not be secret.
std::uint64_t next_tag() {
  thread_local std::mt19937_64 tags{static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      (static_cast<std::int64_t>(hidden_names::this_process()) << 20) ^ reinterpret_cast<std::intptr_t>(&tags))};
  return tags();
}

// A hidden name beside the final one that no file has yet: it starts with
// a point, so that listings and patterns pass over it, and stays within
// one component's length.
std::string hidden_name(const std::string& base) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "." + base.substr(0, 200) + ".";
  const std::uint64_t tag = next_tag();
  for (int i = 0; i < 12; ++i) name.push_back(digits[(tag >> (4 * i)) & 0xfu]);
  name += ".part";
  return name;
}

// Gives a file the name in the folder: make(name) is an exclusive create
// or link (0, or the error).  The name is entered before it is taken and
// counts as this process's only once make succeeded, so that an ending
// signal removes it from then on and never removes a file of that name
// that another made.  An output that cannot be entered is refused.
template <typename Make>
int take_name(int folder, std::string name, new_file& f, Make make) {
  ending_signals::held_back held;
  int entry = hidden_names::enter(folder, name.c_str());
  if (entry < 0) return ENOMEM;
  if (int err = make(name); err != 0) {
    hidden_names::leave(entry);
    return err;
  }
  hidden_names::confirm(entry);
  f.name = std::move(name);
  f.entry = entry;
  return 0;
}

// Gives a file a hidden name in the folder, as take_name gives a name.
template <typename Make>
int take_hidden_name(int folder, const std::string& base, new_file& f, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (int err = take_name(folder, hidden_name(base), f, make); err != EEXIST) return err;
  }
  return EEXIST;
}

// The exclusive create of a new file of the name, open for reading and
// writing.
auto exclusive_create(int folder, new_file& made, mode_t mode) {
  return [folder, &made, mode](const std::string& name) {
    int fd = d::open_descriptor(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode, folder);
    if (fd < 0) return errno;
    made.fd = owned_fd(fd);
    return 0;
  };
}

}  // namespace

int unnamed_file(int folder, mode_t mode) { return d::open_descriptor(".", O_TMPFILE | O_RDWR, mode, folder); }

int create_named(int folder, const std::string& base, new_file& made, mode_t mode) {
  return take_hidden_name(folder, base, made, exclusive_create(folder, made, mode));
}

int create_entered(int folder, const std::string& name, new_file& made) {
  return take_name(folder, name, made, exclusive_create(folder, made, 0666));
}

int link_unnamed(int fd, int folder, const std::string& name) {
  const std::string path = d::descriptor_name(fd);
  if (::linkat(AT_FDCWD, path.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return err;
  // Without /proc, only some kernels let a process link a descriptor.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == ENOENT ? err : errno;
}

int link_hidden(int fd, int folder, const std::string& base, new_file& named) {
  return take_hidden_name(folder, base, named, [&](const std::string& name) { return link_unnamed(fd, folder, name); });
}

void forget_name(int folder, new_file& f, bool remove) {
  if (f.name.empty()) return;
  ending_signals::held_back held;
  if (remove) ::unlinkat(folder, f.name.c_str(), 0);
  hidden_names::leave(f.entry);
  f.name.clear();
}

void drop(int folder, new_file& f) {
  f.fd.close();
  forget_name(folder, f, true);
}

// The process's user and group, asked once and kept without a lock or a
// guard of first use, so that a child forked while another thread asks
// never finds one held.
template <typename Id, Id (*ask)()>
Id asked_once() {
  static std::atomic<std::int64_t> kept{-1};
  std::int64_t known = kept.load(std::memory_order_relaxed);
  if (known < 0) {
    known = static_cast<std::int64_t>(ask());
    kept.store(known, std::memory_order_relaxed);
  }
  return static_cast<Id>(known);
}

uid_t user_id() { return asked_once<uid_t, ::geteuid>(); }

gid_t group_id() { return asked_once<gid_t, ::getegid>(); }

std::uint64_t room_in(const struct statfs& fs, bool for_every_user) {
  // A file system that tells no size (ramfs) holds what memory holds.
  if (fs.f_blocks == 0) return UINT64_MAX / 2;
  const auto blocks = user_id() == 0 && !for_every_user ? fs.f_bfree : fs.f_bavail;
  return static_cast<std::uint64_t>(blocks) * static_cast<std::uint64_t>(fs.f_bsize);
}

std::uint64_t room_for(int fd, bool for_every_user) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return UINT64_MAX / 2;
  return room_in(fs, for_every_user);
}

std::uint64_t piece_for(std::uint64_t room) {
  constexpr std::uint64_t page = 4096;
  return std::clamp<std::uint64_t>(room / 4 / page * page, page, largest_piece);
}

int copy_range(int from, int to, std::uint64_t size, std::uint64_t piece, bool give_back, std::uint64_t begin) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min(piece, std::max<std::uint64_t>(size - std::min(begin, size), 1))));
  for (std::uint64_t offset = begin; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    std::int64_t n = d::read_some(from, buffer.data(), want, static_cast<std::int64_t>(offset));
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return EIO;  // the content is shorter than it was
    const std::int64_t at = static_cast<std::int64_t>(offset);
    if (int err = d::write_all(to, buffer.data(), static_cast<std::size_t>(n), at); err != 0) return err;
    if (give_back && ::fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) != 0) give_back = false;
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace runtime::output_files
