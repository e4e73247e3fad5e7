#include "runtime/output_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace runtime::output_walk {
namespace {

namespace d = runtime::descriptors;
using d::owned_fd;

constexpr long proc_magic = 0x9fa0;  // the file-system type of /proc

// What the kernel opens for a path (O_PATH): the descriptor, whether the
// path passes through a link to an open file (to a file, or to none yet),
// and whether that could be told at all (a kernel without openat2, or a filter of system
// calls that refuses it, walks plainly).
struct kernel_open {
  owned_fd fd;
  bool through_proc_link = false;
  bool plain_walk = false;
  int error = 0;
};

kernel_open open_as_kernel(int at, const std::string& path, int flags) {
  kernel_open k;
  int fd = open_without_proc_links(at, path.c_str(), O_PATH | flags);
  if (fd < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM)) {
    // A loop of links, or a link to an open file: the plain walk tells
    // them apart (a loop stays one; a name through such a link leads to a
    // file, or to none yet).
    const bool loop_or_proc = errno == ELOOP;
    k.plain_walk = !loop_or_proc;
    fd = d::open_descriptor(path.c_str(), O_PATH | flags, 0, at);
    k.through_proc_link = loop_or_proc && (fd >= 0 || errno == ENOENT);
  }
  if (fd < 0) k.error = errno ? errno : EIO;
  k.fd = owned_fd(fd);
  return k;
}

// A name that only a folder can have.
bool names_a_folder(std::string_view name) {
  return name.empty() || name.back() == '/' || name == "." || name.ends_with("/.") || name == ".." ||
         name.ends_with("/..");
}

// The folder part and the last component of a name ("." for none).
void split(std::string_view name, std::string& folder, std::string& base) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    folder = ".";
    base = name;
    return;
  }
  folder = slash == 0 ? "/" : std::string(name.substr(0, slash));
  base = name.substr(slash + 1);
}

// The lowest of this process's descriptors that is open for writing on the
// file; -1 where none is.
int own_descriptor_of(const struct stat& file) {
  owned_fd list(d::open_descriptor(d::descriptor_folder, O_RDONLY | O_DIRECTORY));
  if (!list) return -1;
  DIR* entries = ::fdopendir(list.get());
  if (!entries) return -1;
  const int listing = list.get();
  (void)list.release();
  int found = -1;
  while (const struct dirent* e = ::readdir(entries)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n < 0 || n > INT_MAX || n == listing) continue;
    const int fd = static_cast<int>(n);
    if (found >= 0 && fd > found) continue;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0 && d::same_file(st, file)) found = fd;
  }
  ::closedir(entries);
  return found;
}

// A direct name through one of /proc's links: what it leads to, as the
// kernel follows it, and the process's own descriptor on that file.
int through_proc(const std::string& name, place& where) {
  where = place{};
  where.what = found::direct;
  where.as_it_stands = true;
  where.exists = ::stat(name.c_str(), &where.st) == 0;
  if (where.exists && S_ISDIR(where.st.st_mode)) return EISDIR;
  if (where.exists) where.own_fd = own_descriptor_of(where.st);
  return 0;
}

bool on_proc(dev_t dev, int folder, const char* name);

// A name whose folder is reached through one of /proc's links (such as
// /proc/self/cwd/x): direct, opened in the folder the kernel found.
int in_proc_linked_folder(const std::string& name, owned_fd folder, const std::string& base, place& where) {
  if (int err = through_proc(name, where); err != 0) return err;
  where.own_fd = -1;
  where.folder = std::move(folder);
  where.base = base;
  return 0;
}

// Without openat2, a link to an open file cannot be told by the walk: the
// last link's text tells whether it leads into /proc.
bool text_leads_into_proc(int folder, const std::string& base) {
  char text[64];
  const ssize_t n = ::readlinkat(folder, base.c_str(), text, sizeof text - 1);
  if (n <= 0) return false;
  const std::string_view t(text, static_cast<std::size_t>(n));
  return t.starts_with("/proc/") || t.starts_with("//proc/") || t.starts_with("/dev/fd/") ||
         t == "/dev/stdout" || t == "/dev/stderr" || t == "/dev/stdin";
}

// The status of the entry base in the folder, its link not followed, and
// the flags of its inode that a new file would not have (compressed, no
// dump, immutable, append only, verity): 0 or the error.
int entry_status(int folder, const std::string& base, struct stat& st, std::uint64_t& flags) {
  struct statx sx {};
  if (::statx(folder, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
    if (errno != ENOSYS) return errno;
    flags = 0;
    return ::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  constexpr std::uint64_t kept_by_inode =
      STATX_ATTR_COMPRESSED | STATX_ATTR_NODUMP | STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY;
  flags = sx.stx_attributes & sx.stx_attributes_mask & kept_by_inode;
  return 0;
}

// A link in the folder: what the kernel finds through it.
int look_through_link(const std::string& name, const struct stat& link, place& where) {
  const int folder = where.folder.get();
  // A link of /proc leads where the kernel says.
  if (on_proc(link.st_dev, folder, where.base.c_str())) return through_proc(name, where);
  kernel_open k = open_as_kernel(folder, where.base, 0);
  if (k.through_proc_link || (k.plain_walk && text_leads_into_proc(folder, where.base))) {
    return through_proc(name, where);
  }
  where.what = found::link;
  where.link = true;
  if (k.error == ENOENT) return 0;  // leads nowhere yet: the open makes its file
  if (k.error != 0) return k.error;
  if (::fstat(k.fd.get(), &where.st) != 0) return errno;
  if (S_ISDIR(where.st.st_mode)) return EISDIR;
  where.exists = true;
  // A device, pipe, socket or file of /proc is written directly, opened
  // through the link by the kernel.
  if (!S_ISREG(where.st.st_mode) || on_proc_file(k.fd.get())) where.what = found::direct;
  return 0;
}

// Devices met so far and whether each is a /proc file system: the device
// number plus one, with the answer in the top bit.  Fixed storage, so that
// any thread, and the end of the process, may use it.
constexpr std::size_t known_devices = 32;
std::atomic<std::uint64_t> devices[known_devices];
constexpr std::uint64_t proc_bit = std::uint64_t{1} << 63;

// Whether files of the device that the entry name in the folder lives on
// belong to a /proc file system (one check per device met).
bool on_proc(dev_t dev, int folder, const char* name) {
  const std::uint64_t key = (static_cast<std::uint64_t>(dev) + 1) & ~proc_bit;
  for (auto& known : devices) {
    const std::uint64_t v = known.load(std::memory_order_relaxed);
    if (v == 0) break;
    if ((v & ~proc_bit) == key) return (v & proc_bit) != 0;
  }
  bool proc = false;
  if (int fd = d::open_descriptor(name, O_PATH | O_NOFOLLOW, 0, folder); fd >= 0) {
    proc = on_proc_file(fd);
    d::close_descriptor(fd);
  }
  const std::uint64_t entry = key | (proc ? proc_bit : 0);
  for (auto& known : devices) {
    std::uint64_t empty = 0;
    if (known.compare_exchange_strong(empty, entry, std::memory_order_relaxed)) break;
    if ((empty & ~proc_bit) == key) break;
  }
  return proc;
}

}  // namespace

int open_without_proc_links(int at, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, at, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return d::above_standard(static_cast<int>(fd));
}

bool on_proc_file(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic;
}

int walk(const std::string& name, place& where) {
  where = place{};
  if (name.empty()) return ENOENT;
  if (names_a_folder(name)) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return errno == ENOENT ? EISDIR : errno;
    return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
  }
  std::string folder_part;
  std::string base;
  split(name, folder_part, base);
  kernel_open folder = open_as_kernel(AT_FDCWD, folder_part, O_DIRECTORY);
  if (folder.error != 0) return folder.error;
  if (folder.through_proc_link) return in_proc_linked_folder(name, std::move(folder.fd), base, where);
  return look_at(std::move(folder.fd), base, name, where);
}

int look_at(owned_fd folder, const std::string& base, const std::string& name, place& where) {
  where = place{};
  where.folder = std::move(folder);
  if (base.size() > NAME_MAX) return ENAMETOOLONG;
  where.base = base;
  struct stat st {};
  if (entry_status(where.folder.get(), where.base, st, where.attributes) != 0) {
    if (errno != ENOENT) return errno;
    where.what = found::missing;
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return look_through_link(name, st, where);
  if (S_ISDIR(st.st_mode)) return EISDIR;
  where.exists = true;
  where.st = st;
  // A device, pipe, socket or file of /proc in its folder is written
  // directly, and opened there.
  const bool regular = S_ISREG(st.st_mode) && !on_proc(st.st_dev, where.folder.get(), where.base.c_str());
  where.what = regular ? found::file : found::direct;
  if (!regular) return 0;
  // The folder's group and set-group-ID bit: what a new file that replaces
  // the file gets.
  return ::fstat(where.folder.get(), &where.folder_st) == 0 ? 0 : errno;
}

}  // namespace runtime::output_walk
