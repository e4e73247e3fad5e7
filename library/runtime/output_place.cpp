#include "runtime/output_place.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/descriptors.hpp"
#include "runtime/new_files.hpp"
#include "runtime/output_route.hpp"

namespace runtime::output_place {

namespace d = runtime::descriptors;
using d::owned_fd;

namespace {

// A new output's content, until it is linked into place.  Unnamed (name
// empty) where the file system allows, else named in the folder and
// entered for removal on an ending signal.
struct new_file {
  owned_fd fd;
  std::string name;
  int entry = -1;
};

struct renamed_state {
  owned_fd folder;
  std::string base;
  new_file file;
  bool replaces = false;  // the final file existed at the open (dev, ino)
  dev_t dev = 0;
  ino_t ino = 0;
  bool exclusive = false;
  mode_t mode = 0;        // the final mode, given before the new file takes its place
  bool set_mode = false;
};

struct in_place_state {
  owned_fd final;
  owned_fd stage;          // the staged content; none once the final file is written directly
  bool stage_in_tmp = false;
  int cut_entry = -1;      // written directly: cut to length 0 on an ending signal
  mode_t mode_before = 0;  // written directly: the mode before the first write
  std::string base;        // for naming a staging file where it must have a name
  owned_fd folder;
};

struct direct_state {
  owned_fd file;
  bool regular = false;  // a regular file opened here from its start, which can be positioned
  // Where a pipe or device left for its first use is opened: the folder
  // that holds it and its name there, or else the name as it stands.
  owned_fd folder;
  std::string base;
  std::string name;
};

}  // namespace

struct target::state {
  std::variant<direct_state, renamed_state, in_place_state> route;
};

namespace {

bool room_ran_out(int err) { return err == ENOSPC || err == EDQUOT; }

// The folder refuses a new file: the output goes in place instead.
bool no_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The file system has no unnamed files (the kernel's answers differ).
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == ENOENT || err == EINVAL; }

// Tags for hidden names: a name already taken is simply tried again with
// the next tag, so they need only differ well, not be secret.
std::uint64_t next_tag() {
  thread_local std::mt19937_64 tags{static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      (static_cast<std::int64_t>(::getpid()) << 20) ^ reinterpret_cast<std::intptr_t>(&tags))};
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

// Gives a file a hidden name in the folder: make(name) is an exclusive
// create or link (0, or the error).  The name is entered before it is
// taken and counts as this process's only once make succeeded, so that an
// ending signal removes it from then on and never removes a file of that
// name that another made.  0 or the error.
template <typename Make>
int take_hidden_name(int folder, const std::string& base, new_file& f, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = hidden_name(base);
    new_files::held_back held;
    int entry = new_files::enter_name(folder, name.c_str());
    int err = make(name);
    if (err == 0) {
      new_files::confirm(entry);
      f.name = std::move(name);
      f.entry = entry;
      return 0;
    }
    new_files::leave(entry);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

// Creates a named file in the folder, private unless told otherwise.
int create_named(int folder, const std::string& base, new_file& made, mode_t mode = 0600) {
  return take_hidden_name(folder, base, made, [&](const std::string& name) {
    int fd = d::open_descriptor(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode, folder);
    if (fd < 0) return errno;
    made.fd = owned_fd(fd);
    return 0;
  });
}

void drop(int folder, new_file& f) {
  f.fd.close();
  if (!f.name.empty()) ::unlinkat(folder, f.name.c_str(), 0);
  new_files::leave(f.entry);
  f.name.clear();
}

// The process's umask, read without changing it; none where /proc does
// not tell.
bool read_umask(mode_t& mask) {
  int fd = d::open_descriptor("/proc/self/status", O_RDONLY);
  if (fd < 0) return false;
  char text[4096];
  std::int64_t n = d::read_some(fd, text, sizeof text - 1);
  d::close_descriptor(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nUmask:");
  if (!at) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(at + 7, &end, 8);
  if (end == at + 7) return false;
  mask = static_cast<mode_t>(value & 0777);
  return true;
}

// Whether the folder gives new files an ACL of its own; where that cannot
// be told, it is taken to.
bool has_default_acl(int folder) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
  return ::getxattr(path, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

// A new file of the folder: unnamed where the file system has them, with
// the mode given (the process's umask and the folder's default ACL apply),
// else named.  A named file is private while it is written, and final
// receives the mode it is to take then; where that cannot be known (the
// umask cannot be read, the folder has a default ACL), a new output's named
// file is made with the mode a new file of the process gets, as it would be
// by the shell, and final is 0.
int create_new_file(int folder, const std::string& base, mode_t mode, new_file& made, mode_t& final) {
  final = 0;
  int fd = d::open_descriptor(".", O_TMPFILE | O_RDWR, mode, folder);
  if (fd >= 0) {
    made.fd = owned_fd(fd);
    return 0;
  }
  if (!no_unnamed_files(errno)) return errno;
  if (mode == 0600) return create_named(folder, base, made);
  mode_t mask = 0;
  if (has_default_acl(folder) || !read_umask(mask)) return create_named(folder, base, made, mode);
  final = mode & ~mask;
  return create_named(folder, base, made);
}

// Links the unnamed file under the name in the folder.  0 or the error.
int link_unnamed(int fd, int folder, const std::string& name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, path, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return err;
  // Without /proc, only some kernels let a process link a descriptor.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == ENOENT ? err : errno;
}

// The final file's name through the folder's descriptor, for the calls
// that take only a name.
struct name_in_folder {
  char path[PATH_MAX];
  explicit name_in_folder(const output_walk::place& where) {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", where.folder.get(), where.base.c_str());
  }
};

// The facts of the final file that decide its route, and the security
// labels it has (to be compared with a new file's).
output_route::facts facts_of(const output_walk::place& where, std::vector<std::string>& labels) {
  output_route::facts f;
  f.exists = where.exists;
  if (!where.exists) return f;
  const struct stat& st = where.st;
  const uid_t me = ::geteuid();
  f.links = st.st_nlink;
  f.owned = st.st_uid == me;
  f.owner_may_write = me == 0 || (st.st_mode & S_IWUSR) != 0;
  f.set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
  f.inode_flags = where.attributes != 0;
  if (f.links != 1 || !f.owned || f.set_id || f.inode_flags) return f;
  // Extended attributes, read through the folder's descriptor.
  const name_in_folder named(where);
  const char* path = named.path;
  std::vector<char> names(1024);
  ssize_t n = ::llistxattr(path, names.data(), names.size());
  if (n < 0 && errno == ERANGE) {
    n = ::llistxattr(path, nullptr, 0);
    if (n > 0) {
      names.resize(static_cast<std::size_t>(n) + 256);
      n = ::llistxattr(path, names.data(), names.size());
    }
  }
  if (n < 0) {
    // Unknown (no /proc): only what a rename cannot lose is renamed over.
    f.other_attributes = errno != ENOTSUP;
    return f;
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    std::string_view attribute(names.data() + at);
    if (attribute == "system.posix_acl_access") {
      f.access_acl = true;
    } else if (output_route::is_security_label(attribute)) {
      labels.emplace_back(attribute);
    } else {
      f.other_attributes = true;
    }
    at += attribute.size() + 1;
  }
  return f;
}

// Whether the new file has the security labels of the final file.
bool same_labels(const output_walk::place& where, const std::vector<std::string>& labels, int fd) {
  if (labels.empty()) return true;
  const name_in_folder named(where);
  for (const std::string& label : labels) {
    char old_value[256];
    char new_value[256];
    const ssize_t o = ::lgetxattr(named.path, label.c_str(), old_value, sizeof old_value);
    const ssize_t n = ::fgetxattr(fd, label.c_str(), new_value, sizeof new_value);
    if (o < 0 || n != o || std::memcmp(old_value, new_value, static_cast<std::size_t>(n)) != 0) return false;
  }
  return true;
}

// Writing clears a file's set-user-ID and set-group-ID bits unless the
// writer is privileged; the bits that the write cleared are given back to
// the owner.  A mode changed otherwise meanwhile stays; where giving them
// back is not allowed (a file of another owner), they stay cleared.
void give_back_set_id_bits(int fd, mode_t before) {
  const mode_t set_id = before & (S_ISUID | S_ISGID);
  if (set_id == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const mode_t now = st.st_mode & 07777;
  const mode_t cleared = set_id & ~now;
  if (cleared != 0 && (now | cleared) == (before & 07777) && ::fchmod(fd, before & 07777) != 0) {
    // Left as the system made it.
  }
}

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t largest_piece = 1 << 20;

// The room left on the file system of the file, for the user running the
// program (root may use the blocks kept back for it); as good as unlimited
// where it cannot be told.
std::uint64_t room_for(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return UINT64_MAX / 2;
  const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return static_cast<std::uint64_t>(blocks) * static_cast<std::uint64_t>(fs.f_bsize);
}

// The piece that a copy writes at a time, from the room there is: on a
// nearly full file system a piece takes only part of the room left, so
// that the staged content's room, given back piece by piece, is enough.
std::uint64_t piece_for(std::uint64_t room) {
  return std::clamp<std::uint64_t>(room / 4 / page * page, page, largest_piece);
}

// Copies size bytes of from (from its start) into to, at the same offsets,
// piece by piece; with give_back, each piece's room in from is given back
// once it is copied.
int copy_range(int from, int to, std::uint64_t size, std::uint64_t piece, bool give_back) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min(piece, std::max<std::uint64_t>(size, 1))));
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    std::int64_t n = d::read_some(from, buffer.data(), want, static_cast<std::int64_t>(offset));
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return EIO;  // the staged content is shorter than it was
    const std::int64_t at = static_cast<std::int64_t>(offset);
    if (int err = d::write_all(to, buffer.data(), static_cast<std::size_t>(n), at); err != 0) return err;
    if (give_back && ::fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) != 0) give_back = false;
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Copies the complete content of from into the final file, which is cut
// first, under an exclusive lock and with the ending signals held: two
// copies never mix, and none is left half done.  The room of from is
// given back as the copy goes.  Where the final file's file system has not
// even a page for it, or no room for content staged on another one,
// nothing is touched.  A failure after the cut leaves the final file empty.
int copy_in(int from, int final) {
  struct stat staged {};
  struct stat before {};
  if (::fstat(from, &staged) != 0 || ::fstat(final, &before) != 0) return errno;
  const std::uint64_t size = static_cast<std::uint64_t>(staged.st_size);
  // The cut gives the final file's room back; a staging file on the same
  // file system gives its own as it goes, one on another one does not.
  const std::uint64_t room = room_for(final) + static_cast<std::uint64_t>(before.st_blocks) * 512;
  if (size > 0 && (room < page || (staged.st_dev != before.st_dev && size > room))) return ENOSPC;
  if (int err = lock_exclusive(final); err != 0) return err;
  int err = 0;
  {
    new_files::held_back held;
    if (::fstat(final, &before) != 0) {
      err = errno;
    } else {
      err = ::ftruncate(final, 0) == 0 ? copy_range(from, final, size, piece_for(room), true) : errno;
      // After a failure nothing of the output may stay as if it were whole.
      if (err != 0 && ::ftruncate(final, 0) != 0) {
        // Nothing more can be done for the file.
      }
      if (err == 0) give_back_set_id_bits(final, before.st_mode);
    }
  }
  // The lock goes with the copy: a forked child that shares the descriptor
  // does not keep it.
  ::flock(final, LOCK_UN);
  return err;
}

// A staging file in the folder: unnamed, or named and removed at once.
owned_fd staging_file(int folder, const std::string& base) {
  int fd = d::open_descriptor(".", O_TMPFILE | O_RDWR, 0600, folder);
  if (fd >= 0) return owned_fd(fd);
  if (!no_unnamed_files(errno)) return {};
  new_files::held_back held;
  new_file named;
  if (create_named(folder, base, named) != 0) return {};
  ::unlinkat(folder, named.name.c_str(), 0);
  new_files::leave(named.entry);
  return std::move(named.fd);
}

owned_fd staging_in_temporary_folder(const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  const char* folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
  owned_fd dir(d::open_descriptor(folder, O_PATH | O_DIRECTORY));
  if (!dir) return {};
  return staging_file(dir.get(), base);
}

// From here on the final file is written directly: locked, cut, and cut
// again by an ending signal.
int start_direct_writing(in_place_state& s) {
  if (int err = lock_exclusive(s.final.get()); err != 0) return err;
  struct stat st {};
  if (::fstat(s.final.get(), &st) != 0) return errno;
  s.mode_before = st.st_mode & 07777;
  if (::ftruncate(s.final.get(), 0) != 0) return errno;
  s.cut_entry = new_files::enter_cut(s.final.get());
  return 0;
}

// The staged content has filled its file system: it goes on in the
// temporary folder, or else in the final file itself, giving its room back
// as it is copied there.
int move_stage(in_place_state& s) {
  const off_t position = ::lseek(s.stage.get(), 0, SEEK_CUR);
  struct stat st {};
  if (position < 0 || ::fstat(s.stage.get(), &st) != 0) return errno;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!s.stage_in_tmp) {
    s.stage_in_tmp = true;
    owned_fd tmp = staging_in_temporary_folder(s.base);
    if (tmp) {
      int err = copy_range(s.stage.get(), tmp.get(), size, largest_piece, false);
      if (err == 0 && ::lseek(tmp.get(), position, SEEK_SET) < 0) err = errno;
      if (err == 0) {
        s.stage = std::move(tmp);
        return 0;
      }
      if (!room_ran_out(err)) return err;
    }
  }
  if (int err = start_direct_writing(s); err != 0) return err;
  new_files::held_back held;
  int err = copy_range(s.stage.get(), s.final.get(), size, piece_for(room_for(s.final.get())), true);
  if (err == 0 && ::lseek(s.final.get(), position, SEEK_SET) < 0) err = errno;
  s.stage.close();
  return err;
}

int open_direct(const std::string& name, output_walk::place& where, bool exclusive, bool defer, direct_state& s) {
  if (where.own_fd >= 0) {
    int flags = ::fcntl(where.own_fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      int fd = ::fcntl(where.own_fd, F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) {
        // Written on from where that descriptor stands, never positioned.
        s.file = owned_fd(fd);
        return 0;
      }
    }
  }
  s.folder = std::move(where.folder);
  s.base = where.base;
  s.name = name;
  if (defer && where.exists && !S_ISREG(where.st.st_mode)) return 0;
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  int fd = s.folder ? d::open_descriptor(s.base.c_str(), flags, 0666, s.folder.get())
                    : d::open_descriptor(name.c_str(), flags, 0666);
  if (fd < 0) return errno;
  s.file = owned_fd(fd);
  struct stat st {};
  s.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return 0;
}

constexpr int walk_again = -1;

int open_in_place(output_walk::place& where, in_place_state& s) {
  // Opened for writing without being cut: the kernel's check that it may
  // be written, with its protections of files in shared folders.  A name
  // that has become a link meanwhile is walked again.
  int fd = d::open_descriptor(where.base.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0666, where.folder.get());
  if (fd < 0) return errno == ELOOP ? walk_again : errno;
  s.final = owned_fd(fd);
  s.base = where.base;
  s.folder = std::move(where.folder);
  s.stage = staging_file(s.folder.get(), s.base);
  if (!s.stage) {
    s.stage_in_tmp = true;
    s.stage = staging_in_temporary_folder(s.base);
  }
  // Nothing can hold the new content meanwhile: the file is written as
  // any program writes it.
  if (!s.stage) return start_direct_writing(s);
  return 0;
}

// Tries the rename route: 0 with the new file made, the error, or 0 without
// a new file and facts that now send the output in place (the folder or
// the group refused the new file, or its file system has no room for it).
int open_renamed(const output_walk::place& where, bool exclusive, const std::vector<std::string>& labels,
                 output_route::facts& f, renamed_state& s) {
  const bool replaces = where.exists;
  mode_t named_mode = 0;
  int err = create_new_file(where.folder.get(), where.base, replaces ? 0600 : 0666, s.file, named_mode);
  if (err != 0) {
    if (!replaces || !(no_new_files(err) || room_ran_out(err))) return err;
    f.folder_takes_new_files = false;
    return 0;
  }
  if (replaces) {
    if (::fchown(s.file.fd.get(), static_cast<uid_t>(-1), where.st.st_gid) != 0) {
      drop(where.folder.get(), s.file);
      f.group_settable = false;
      return 0;
    }
    if (!same_labels(where, labels, s.file.fd.get())) {
      drop(where.folder.get(), s.file);
      f.same_label = false;
      return 0;
    }
    // A folder's default ACL gives every new file one; the file replaced
    // had none.
    if (::fremovexattr(s.file.fd.get(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
      err = errno;
      drop(where.folder.get(), s.file);
      return err;
    }
    s.mode = where.st.st_mode & 01777;
    s.set_mode = true;
    s.dev = where.st.st_dev;
    s.ino = where.st.st_ino;
  } else if (named_mode != 0) {
    s.mode = named_mode;
    s.set_mode = true;
  }
  s.replaces = replaces;
  s.exclusive = exclusive;
  s.base = where.base;
  return 0;
}

// The final file, open for writing, when it is still the file found at
// the open; none otherwise.
owned_fd same_final_file(const renamed_state& s) {
  owned_fd to(d::open_descriptor(s.base.c_str(), O_WRONLY | O_NOFOLLOW, 0, s.folder.get()));
  struct stat st {};
  if (!to || ::fstat(to.get(), &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) return {};
  return to;
}

// The new file that replaces a file has filled its file system while it
// was written: the output goes on in place, the new file becoming its
// staged content, when the final file is still the one found at the open.
bool go_on_in_place(target::state& t) {
  renamed_state& r = std::get<renamed_state>(t.route);
  if (!r.replaces) return false;
  owned_fd final = same_final_file(r);
  if (!final) return false;
  if (!r.file.name.empty()) {
    // Its name goes: staged content needs none.
    new_files::held_back held;
    ::unlinkat(r.folder.get(), r.file.name.c_str(), 0);
    new_files::leave(r.file.entry);
    r.file.name.clear();
  }
  in_place_state p;
  p.final = std::move(final);
  p.stage = std::move(r.file.fd);
  p.base = r.base;
  p.folder = std::move(r.folder);
  t.route = std::move(p);
  return true;
}

// The rename onto the final file was refused (a mount point, or the name
// has become another file): the content is copied into the final file in
// place, when it is still the file found at the open.
int copy_after_refused_rename(renamed_state& s, int refused) {
  if (s.exclusive || !s.replaces || refused == ENOENT) return refused;
  owned_fd to = same_final_file(s);
  if (!to) return refused;
  owned_fd from(d::open_descriptor(s.file.name.c_str(), O_RDWR, 0, s.folder.get()));
  if (!from) return errno;
  return copy_in(from.get(), to.get());
}

// Gives the unnamed new file a name in the folder: linked in where the
// system allows, else copied into a named file that takes its place.
int name_unnamed(renamed_state& s) {
  const int folder = s.folder.get();
  const int unnamed = s.file.fd.get();
  int err = take_hidden_name(folder, s.base, s.file,
                             [&](const std::string& name) { return link_unnamed(unnamed, folder, name); });
  if (err != ENOENT) return err;
  // Neither /proc nor the kernel lets this process link it.
  new_file named;
  if (int made = create_named(folder, s.base, named); made != 0) return made;
  struct stat st {};
  err = ::fstat(unnamed, &st) != 0 ? errno
                                    : copy_range(unnamed, named.fd.get(), static_cast<std::uint64_t>(st.st_size),
                                                 piece_for(room_for(folder)), true);
  if (err == 0 && ::fchown(named.fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && s.replaces) err = errno;
  if (err == 0 && ::fchmod(named.fd.get(), st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    drop(folder, named);
    return err;
  }
  if (int closed = s.file.fd.close(); closed != 0) {
    drop(folder, named);
    return closed;
  }
  s.file = std::move(named);
  return 0;
}

int commit_renamed(renamed_state& s) {
  const int folder = s.folder.get();
  int err = 0;
  if (s.set_mode && ::fchmod(s.file.fd.get(), s.mode) != 0) err = errno;
  if (err == 0 && s.file.name.empty()) {
    if (!s.replaces) {
      // A new output: linked in as the final file, unless that name has
      // come to exist meanwhile.
      err = link_unnamed(s.file.fd.get(), folder, s.base);
      if (err == 0) return s.file.fd.close();
      if (err == ENOENT || (err == EEXIST && !s.exclusive)) err = 0;
    }
    // Named beside the final file only now, and renamed at once.
    if (err == 0) err = name_unnamed(s);
  }
  if (int closed = s.file.fd.close(); err == 0) err = closed;
  if (err != 0) {
    drop(folder, s.file);
    return err;
  }
  // The name given up once the new file is in place, or after the copy
  // that a refused rename leads to.
  auto name_gone = [&](bool remove) {
    new_files::held_back held;
    if (remove) ::unlinkat(folder, s.file.name.c_str(), 0);
    new_files::leave(s.file.entry);
    s.file.name.clear();
  };
  int refused = 0;
  {
    new_files::held_back held;
    const char* name = s.file.name.c_str();
    if (::renameat2(folder, name, folder, s.base.c_str(), s.exclusive ? RENAME_NOREPLACE : 0) != 0) refused = errno;
    if (refused == EINVAL && s.exclusive) {
      // A file system without an exclusive rename: a new link fails just
      // as well where the final name has come to exist meanwhile.
      refused = ::linkat(folder, name, folder, s.base.c_str(), 0) == 0 ? 0 : errno;
      if (refused == 0) name_gone(true);
    } else if (refused == 0) {
      name_gone(false);
    }
  }
  if (refused == 0) return 0;
  err = copy_after_refused_rename(s, refused);
  name_gone(true);
  return err;
}

int commit_in_place(in_place_state& s) {
  int err = 0;
  if (s.stage) {
    err = copy_in(s.stage.get(), s.final.get());
  } else {
    give_back_set_id_bits(s.final.get(), s.mode_before);
    ::flock(s.final.get(), LOCK_UN);
  }
  s.stage.close();
  new_files::leave(s.cut_entry);
  if (int closed = s.final.close(); err == 0) err = closed;
  return err;
}

}  // namespace

target::target() : state_(new state) {}
target::~target() {
  if (state_) discard(*this);
  delete state_;
}
target::target(target&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
target& target::operator=(target&& other) noexcept {
  if (this != &other) {
    if (state_) discard(*this);
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

route target::how() const {
  switch (state_->route.index()) {
    case 1: return route::renamed;
    case 2: return route::in_place;
    default: return route::direct;
  }
}

int target::fd() const {
  if (const auto* r = std::get_if<renamed_state>(&state_->route)) return r->file.fd.get();
  if (const auto* p = std::get_if<in_place_state>(&state_->route)) return p->stage ? p->stage.get() : p->final.get();
  return std::get<direct_state>(state_->route).file.get();
}

int target::open_late(int flags) {
  auto& s = std::get<direct_state>(state_->route);
  int fd = s.folder ? d::open_descriptor(s.base.c_str(), flags, 0666, s.folder.get())
                    : d::open_descriptor(s.name.c_str(), flags, 0666);
  if (fd < 0) return errno ? errno : EIO;
  s.file = owned_fd(fd);
  return 0;
}

bool target::positionable() const {
  if (const auto* s = std::get_if<direct_state>(&state_->route)) return s->regular;
  return true;
}

bool target::makes(dev_t folder_dev, ino_t folder_ino, const std::string& base) const {
  const auto* r = std::get_if<renamed_state>(&state_->route);
  struct stat folder {};
  return r && !r->replaces && r->base == base && ::fstat(r->folder.get(), &folder) == 0 &&
         folder.st_dev == folder_dev && folder.st_ino == folder_ino;
}

int target::write(const char* bytes, std::size_t count, std::int64_t offset) {
  for (;;) {
    std::size_t done = 0;
    int err = 0;
    if (auto* s = std::get_if<in_place_state>(&state_->route); s && !s->stage) {
      // The final file written directly: an ending signal cuts it, and
      // comes between two writes only.
      new_files::held_back held;
      err = d::write_all(fd(), bytes, count, offset, &done);
    } else {
      err = d::write_all(fd(), bytes, count, offset, &done);
    }
    if (err == 0 || !room_ran_out(err)) return err;
    if (std::holds_alternative<renamed_state>(state_->route) && !go_on_in_place(*state_)) return err;
    auto* s = std::get_if<in_place_state>(&state_->route);
    if (!s || !s->stage) return err;
    bytes += done;
    count -= done;
    if (offset >= 0) offset += static_cast<std::int64_t>(done);
    if (int moved = move_stage(*s); moved != 0) return moved;
  }
}

int open(const std::string& name, output_walk::place&& where, bool exclusive, bool defer, target& t) {
  t.state_->route = direct_state{};
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (attempt == 8) return EAGAIN;
      if (int err = output_walk::walk(name, where); err != 0) return err;
    }
    if (exclusive && where.exists) return EEXIST;
    if (where.direct) {
      int err = open_direct(name, where, exclusive, defer, t.state_->route.emplace<direct_state>());
      if (err != 0) t.state_->route = direct_state{};
      return err;
    }
    std::vector<std::string> labels;
    output_route::facts f = facts_of(where, labels);
    output_route::route r = output_route::choose(f);
    if (r == output_route::route::resolve_again) continue;
    if (r == output_route::route::renamed) {
      renamed_state& s = t.state_->route.emplace<renamed_state>();
      int err = open_renamed(where, exclusive, labels, f, s);
      if (err == 0 && s.file.fd) {
        s.folder = std::move(where.folder);
        return 0;
      }
      if (output_route::choose(f) == output_route::route::renamed) {
        t.state_->route = direct_state{};
        return err;
      }
    }
    in_place_state& s = t.state_->route.emplace<in_place_state>();
    int err = open_in_place(where, s);
    if (err == walk_again) continue;
    if (err != 0) {
      new_files::leave(s.cut_entry);
      t.state_->route = direct_state{};
    }
    return err;
  }
}

int commit(target& t) {
  int err = 0;
  if (auto* r = std::get_if<renamed_state>(&t.state_->route)) {
    err = commit_renamed(*r);
  } else if (auto* p = std::get_if<in_place_state>(&t.state_->route)) {
    err = commit_in_place(*p);
  } else {
    err = std::get<direct_state>(t.state_->route).file.close();
  }
  t.state_->route = direct_state{};
  return err;
}

void discard(target& t) {
  if (auto* r = std::get_if<renamed_state>(&t.state_->route)) {
    drop(r->folder.get(), r->file);
  } else if (auto* p = std::get_if<in_place_state>(&t.state_->route)) {
    if (!p->stage && p->final) {
      if (::ftruncate(p->final.get(), 0) != 0) {
        // Written directly: nothing of the output may stay as if it were
        // whole, and nothing more can be done when even that fails.
      }
      ::flock(p->final.get(), LOCK_UN);
    }
    new_files::leave(p->cut_entry);
  }
  t.state_->route = direct_state{};
}

void release(target& t) {
  // The entries left are this process's copies; the parent keeps its own.
  if (auto* r = std::get_if<renamed_state>(&t.state_->route)) {
    r->file.name.clear();
    new_files::leave(r->file.entry);
  } else if (auto* p = std::get_if<in_place_state>(&t.state_->route)) {
    new_files::leave(p->cut_entry);
  }
  t.state_->route = direct_state{};
}

}  // namespace runtime::output_place
