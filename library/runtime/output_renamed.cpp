#include "runtime/output_renamed.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/ending_signals.hpp"
#include "runtime/output_route.hpp"

namespace runtime::output_renamed {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
using d::owned_fd;

namespace {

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

// The lock of the folders known below, taken around fork, so that a child
// never finds it held by a thread it does not have.
std::mutex known_folders_lock;

__attribute__((constructor(101))) void lock_known_folders_around_fork() {
  ::pthread_atfork([] { known_folders_lock.lock(); }, [] { known_folders_lock.unlock(); },
                   [] { known_folders_lock.unlock(); });
}

// Whether the folder gives new files an ACL of their own; where that cannot
// be told, it is taken to.  Asked once for each folder a run writes in.
bool has_default_acl(int folder, const struct stat& folder_st) {
  struct known_folder {
    dev_t dev = 0;
    ino_t ino = 0;
    bool acl = false;
  };
  std::mutex& lock = known_folders_lock;
  static known_folder known[16];
  static std::size_t next = 0;
  {
    std::lock_guard<std::mutex> held(lock);
    for (const known_folder& k : known) {
      if (k.ino != 0 && k.dev == folder_st.st_dev && k.ino == folder_st.st_ino) return k.acl;
    }
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
  const bool acl = ::getxattr(path, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
  std::lock_guard<std::mutex> held(lock);
  known[next] = {folder_st.st_dev, folder_st.st_ino, acl};
  next = (next + 1) % std::size(known);
  return acl;
}

// A new file of the folder: unnamed where the file system has them, with
// the mode given (the process's umask and the folder's default ACL apply),
// else named.  A named file is private while it is written, and final
// receives the mode it is to take then; where that cannot be known (the
// umask cannot be read, the folder has a default ACL), a new output's named
// file is made with the mode a new file of the process gets, as it would be
// by the shell, and final is 0.
int create_new_file(int folder, const struct stat& folder_st, const std::string& base, mode_t mode,
                    files::new_file& made, mode_t& final) {
  final = 0;
  int fd = files::unnamed_file(folder, mode);
  if (fd >= 0) {
    made.fd = owned_fd(fd);
    return 0;
  }
  if (!files::no_unnamed_files(errno)) return errno;
  if (mode == 0600) return files::create_named(folder, base, made);
  mode_t mask = 0;
  if (has_default_acl(folder, folder_st) || !read_umask(mask)) return files::create_named(folder, base, made, mode);
  final = mode & ~mask;
  return files::create_named(folder, base, made);
}

// Whether the new file has the security labels of the final file.
bool same_labels(int folder, const std::string& base, const std::vector<std::string>& labels, int fd) {
  if (labels.empty()) return true;
  char path[PATH_MAX];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", folder, base.c_str());
  for (const std::string& label : labels) {
    char old_value[256];
    char new_value[256];
    const ssize_t o = ::lgetxattr(path, label.c_str(), old_value, sizeof old_value);
    const ssize_t n = ::fgetxattr(fd, label.c_str(), new_value, sizeof new_value);
    if (o < 0 || n != o || std::memcmp(old_value, new_value, static_cast<std::size_t>(n)) != 0) return false;
  }
  return true;
}

// Gives the unnamed new file a name in the folder: linked in where the
// system allows, else copied into a named file that takes its place.
int name_unnamed(state& s) {
  const int folder = s.folder.get();
  const int unnamed = s.file.fd.get();
  int err = files::link_hidden(unnamed, folder, s.base, s.file);
  if (err != ENOENT) return err;
  // Neither /proc nor the kernel lets this process link it.
  files::new_file named;
  if (int made = files::create_named(folder, s.base, named); made != 0) return made;
  struct stat st {};
  err = ::fstat(unnamed, &st) != 0 ? errno
                                    : files::copy_range(unnamed, named.fd.get(), static_cast<std::uint64_t>(st.st_size),
                                                        files::piece_for(files::room_for(folder)), true);
  if (err == 0 && ::fchown(named.fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && s.replaces) err = errno;
  if (err == 0 && ::fchmod(named.fd.get(), st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    files::drop(folder, named);
    return err;
  }
  s.file.fd.close();
  s.file = std::move(named);
  return 0;
}

// A new output's name was taken meanwhile: the name is looked at again.  0
// where the new file is to be renamed onto what is there now (a file that
// a rename changes nothing of), go_in_place where that is written in
// place, or the error.
int look_again(state& s) {
  owned_fd folder(::fcntl(s.folder.get(), F_DUPFD_CLOEXEC, 3));
  if (!folder) return errno;
  output_walk::place now;
  if (int err = output_walk::look_at(std::move(folder), s.base, std::string(), now); err != 0) return err;
  if (now.what == output_walk::found::direct) return EEXIST;
  std::vector<std::string> labels;
  const output_route::facts f = output_route::read_facts(now, labels);
  if (output_route::choose(f) != output_route::route::in_place) return 0;
  s.replaces = now.exists;
  s.through_link = f.through_link;
  s.found = now.st;
  return go_in_place;
}

}  // namespace

int open(output_walk::place& where, const std::vector<std::string>& labels, state& s) {
  s.folder = std::move(where.folder);
  s.base = where.base;
  s.replaces = where.exists;
  s.found = where.st;
  const int folder = s.folder.get();
  mode_t named_mode = 0;
  int err = create_new_file(folder, where.folder_st, s.base, s.replaces ? 0600 : 0666, s.file, named_mode);
  if (err != 0) return s.replaces && (files::no_new_files(err) || files::room_ran_out(err)) ? go_in_place : err;
  if (!s.replaces) {
    s.mode = named_mode;
    s.set_mode = named_mode != 0;
    return 0;
  }
  // The new file takes the final file's group (where it does not have it
  // already: a folder's set-group-ID bit gives its own), its security
  // label, and no ACL of the folder's.
  const int fd = s.file.fd.get();
  const bool folder_group = (where.folder_st.st_mode & S_ISGID) != 0;
  const gid_t group = folder_group ? where.folder_st.st_gid : files::group_id();
  if ((where.st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), where.st.st_gid) != 0) ||
      !same_labels(folder, s.base, labels, fd)) {
    files::drop(folder, s.file);
    return go_in_place;
  }
  if (has_default_acl(folder, where.folder_st) && ::fremovexattr(fd, "system.posix_acl_access") != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    err = errno;
    files::drop(folder, s.file);
    return err;
  }
  s.mode = where.st.st_mode & 01777;
  s.set_mode = true;
  return 0;
}

int commit(state& s) {
  const int folder = s.folder.get();
  int err = 0;
  if (s.set_mode && ::fchmod(s.file.fd.get(), s.mode) != 0) err = errno;
  if (err == 0 && s.file.name.empty()) {
    if (!s.replaces) {
      // A new output: linked in as the final file, unless that name has
      // come to exist meanwhile.
      err = files::link_unnamed(s.file.fd.get(), folder, s.base);
      if (err == 0) return s.file.fd.close();
      if (err == EEXIST) {
        err = look_again(s);
        if (err == go_in_place) return err;
      } else if (err == ENOENT) {
        err = 0;  // no descriptor can be linked here: named below
      }
    }
    // Named beside the final file only now, and renamed at once.
    if (err == 0) err = name_unnamed(s);
  }
  if (int closed = s.file.fd.close(); err == 0) err = closed;
  if (err != 0) {
    files::drop(folder, s.file);
    return err;
  }
  int refused = 0;
  {
    ending_signals::held_back held;
    if (::renameat(folder, s.file.name.c_str(), folder, s.base.c_str()) != 0) {
      refused = errno;
    } else {
      files::forget_name(folder, s.file, false);
    }
  }
  if (refused == 0) return 0;
  // A rename refused onto an existing file (a mount point): its content
  // goes in place.
  if (s.replaces && refused != ENOENT) {
    s.why = refused;
    s.file.fd = owned_fd(d::open_descriptor(s.file.name.c_str(), O_RDWR, 0, folder));
    if (s.file.fd) {
      files::forget_name(folder, s.file, true);
      return go_in_place;
    }
  }
  files::drop(folder, s.file);
  return refused;
}

owned_fd take_content(state& s) {
  files::forget_name(s.folder.get(), s.file, true);
  return std::move(s.file.fd);
}

}  // namespace runtime::output_renamed
