#include "runtime/output_walk.hpp"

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
#include <string_view>

namespace runtime::output_walk {
namespace {

namespace d = runtime::descriptors;
using d::owned_fd;

constexpr long proc_magic = 0x9fa0;  // the file-system type of /proc
constexpr int most_links = 40;       // the kernel's limit on links followed for one name
constexpr int most_walks = 8;        // walks of a name that keeps changing before it is given up

// The kernel's walk with its links to open files (/proc/PID/fd/N,
// /proc/PID/cwd, ...) refused: -1 with ELOOP where one is met, ENOSYS on a
// kernel without it.
int open_without_proc_links(int at, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, at, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return d::above_standard(static_cast<int>(fd));
}

// What the kernel opens for a path: the descriptor (O_PATH), and whether
// it passed through a link to an open file on the way.
struct kernel_open {
  owned_fd fd;
  bool through_proc_link = false;
  int error = 0;
};

kernel_open open_as_kernel(int at, const std::string& path, int flags) {
  kernel_open k;
  int fd = open_without_proc_links(at, path.c_str(), O_PATH | flags);
  if (fd < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM)) {
    // A loop of links, or a link to an open file: the plain walk tells
    // them apart.  Without openat2 (or where a filter of system calls
    // refuses it) a name through /proc is only told by where its last link
    // lives.
    const bool loop_or_proc = errno == ELOOP;
    fd = d::open_descriptor(path.c_str(), O_PATH | flags, 0, at);
    k.through_proc_link = fd >= 0 && loop_or_proc;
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

// The text of the link base in the folder; empty with errno on a failure.
std::string link_text(int folder, const std::string& base, std::size_t size_hint) {
  std::string text(size_hint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, base.c_str(), text.data(), text.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      if (text.empty()) errno = ENOENT;
      return text;
    }
    text.resize(text.size() * 2);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the folder is this process's own folder of descriptors under
// /proc (by any spelling: /proc/self/fd, /proc/PID/fd, /proc/thread-self/fd).
bool own_descriptor_folder(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat o {};
    if (::stat(own, &o) == 0 && same_file(o, st)) return true;
  }
  return false;
}

// A direct name through one of /proc's links: what it leads to, as the
// kernel follows it, and the process's own descriptor it names (where the
// name's last link is base in the folder).
int through_proc(const std::string& name, int folder, const std::string& base, place& where) {
  where = place{};
  where.direct = true;
  where.exists = ::stat(name.c_str(), &where.st) == 0;
  if (where.exists && S_ISDIR(where.st.st_mode)) return EISDIR;
  if (where.exists && folder >= 0 && all_digits(base) && own_descriptor_folder(folder)) {
    const int fd = std::stoi(base);
    struct stat own {};
    if (::fstat(fd, &own) == 0 && same_file(own, where.st)) where.own_fd = fd;
  }
  return 0;
}

bool on_proc(dev_t dev, int folder, const char* name);

// A name whose folder is reached through one of /proc's links (such as
// /proc/self/cwd/x): direct, opened in the folder the kernel found.
int in_proc_linked_folder(const std::string& name, owned_fd folder, const std::string& base, place& where) {
  if (int err = through_proc(name, -1, base, where); err != 0) return err;
  where.folder = std::move(folder);
  where.base = base;
  return 0;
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

constexpr int walk_again = -1;

int walk_once(const std::string& name, place& where) {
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

  // The kernel's own answer for a last component that is a link.
  bool asked = false;
  bool kernel_found = false;
  struct stat kernel_st {};
  for (int links = 0;;) {
    if (base.size() > NAME_MAX) return ENAMETOOLONG;
    struct stat st {};
    if (entry_status(folder.fd.get(), base, st, where.attributes) != 0) {
      if (errno != ENOENT) return errno;
      if (kernel_found) return walk_again;
      where.folder = std::move(folder.fd);
      where.base = std::move(base);
      return 0;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link of /proc leads where the kernel says, not where its text
      // does.
      if (on_proc(st.st_dev, folder.fd.get(), base.c_str())) return through_proc(name, folder.fd.get(), base, where);
      if (!asked) {
        asked = true;
        kernel_open k = open_as_kernel(folder.fd.get(), base, 0);
        if (k.error == 0) {
          kernel_found = ::fstat(k.fd.get(), &kernel_st) == 0;
          if (kernel_found && S_ISDIR(kernel_st.st_mode)) return EISDIR;
        } else if (k.error != ENOENT) {
          return k.error;
        }
      }
      if (++links > most_links) return ELOOP;
      const std::string text = link_text(folder.fd.get(), base, static_cast<std::size_t>(st.st_size));
      if (text.empty()) return errno ? errno : ENOENT;
      if (names_a_folder(text)) return EISDIR;
      std::string text_folder;
      split(text, text_folder, base);
      if (text.front() == '/' || text_folder != ".") {
        kernel_open next = open_as_kernel(text.front() == '/' ? AT_FDCWD : folder.fd.get(), text_folder, O_DIRECTORY);
        if (next.error != 0) return next.error;
        if (next.through_proc_link) return in_proc_linked_folder(name, std::move(next.fd), base, where);
        folder = std::move(next);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (asked && (!kernel_found || !same_file(kernel_st, st))) return walk_again;
    // A device, pipe, socket or file of /proc in its folder is written
    // directly, and opened there.
    where.direct = !S_ISREG(st.st_mode) || on_proc(st.st_dev, folder.fd.get(), base.c_str());
    where.folder = std::move(folder.fd);
    where.base = std::move(base);
    where.exists = true;
    where.st = st;
    return 0;
  }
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
    struct statfs fs {};
    proc = ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic;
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

int walk(const std::string& name, place& where) {
  for (int attempt = 0; attempt < most_walks; ++attempt) {
    int err = walk_once(name, where);
    if (err != walk_again) return err;
  }
  where = place{};
  return EAGAIN;
}

}  // namespace runtime::output_walk
