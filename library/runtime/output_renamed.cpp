#include "runtime/output_renamed.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/ending_signals.hpp"

namespace runtime::output_renamed {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
using d::owned_fd;
using files::final_file;
using files::outcome;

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
// never finds it held by a thread it does not have.  It is never waited
// for: a fork may hold it while it waits for a call of another thread to
// end (see unit_table.cpp), and that call then asks its folder itself.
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
  if (std::unique_lock<std::mutex> held(lock, std::try_to_lock); held.owns_lock()) {
    for (const known_folder& k : known) {
      if (k.ino != 0 && k.dev == folder_st.st_dev && k.ino == folder_st.st_ino) return k.acl;
    }
  }
  const std::string path = d::descriptor_name(folder);
  const bool acl =
      ::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
  if (std::unique_lock<std::mutex> held(lock, std::try_to_lock); held.owns_lock()) {
    known[next] = {folder_st.st_dev, folder_st.st_ino, acl};
    next = (next + 1) % std::size(known);
  }
  return acl;
}

// A new file of the folder: unnamed where the file system has them, with
// the mode given (the process's umask and the folder's default ACL apply),
// else named.  A named file is private while it is written, and final
// receives the mode it is to take then; where that cannot be known (the
// umask cannot be read, the folder has a default ACL), a new output's named
// file is made with the mode a new file of the process gets, as it would be
// by the shell, and final is 0.
int create_new_file(int folder, const std::string& base, mode_t mode, files::new_file& made, mode_t& final) {
  final = 0;
  int fd = files::unnamed_file(folder, mode);
  if (fd >= 0) {
    made.fd = owned_fd(fd);
    return 0;
  }
  if (!files::no_unnamed_files(errno)) return errno;
  if (mode == 0600) return files::create_named(folder, base, made);
  mode_t mask = 0;
  struct stat folder_st {};
  if (::fstat(folder, &folder_st) != 0) return errno;
  if (has_default_acl(folder, folder_st) || !read_umask(mask)) return files::create_named(folder, base, made, mode);
  final = mode & ~mask;
  return files::create_named(folder, base, made);
}

// Whether the new file has the security labels of the final file.
bool same_labels(const final_file& final, const std::vector<std::string>& labels, int fd) {
  if (labels.empty()) return true;
  const std::string path = d::descriptor_name(final.folder.get(), final.base);
  for (const std::string& label : labels) {
    char old_value[256];
    char new_value[256];
    const ssize_t o = ::lgetxattr(path.c_str(), label.c_str(), old_value, sizeof old_value);
    const ssize_t n = ::fgetxattr(fd, label.c_str(), new_value, sizeof new_value);
    if (o < 0 || n != o || std::memcmp(old_value, new_value, static_cast<std::size_t>(n)) != 0) return false;
  }
  return true;
}

// Gives the unnamed new file a name in the folder: linked in where the
// system allows, else copied into a named file that takes its place.
int name_unnamed(const final_file& final, state& s) {
  const int folder = final.folder.get();
  const int unnamed = s.file.fd.get();
  int err = files::link_hidden(unnamed, folder, final.base, s.file);
  if (err != ENOENT) return err;
  // Neither /proc nor the kernel lets this process link it.
  files::new_file named;
  if (int made = files::create_named(folder, final.base, named); made != 0) return made;
  struct stat st {};
  err = ::fstat(unnamed, &st) != 0 ? errno
                                    : files::copy_range(unnamed, named.fd.get(), static_cast<std::uint64_t>(st.st_size),
                                                        files::piece_for(files::room_for(folder)), true);
  if (err == 0 && ::fchown(named.fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && final.exists) err = errno;
  if (err == 0 && ::fchmod(named.fd.get(), st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    files::drop(folder, named);
    return err;
  }
  s.file.fd.close();
  s.file = std::move(named);
  return 0;
}

// The named new file, open again after its descriptor was closed for its
// naming.
bool reopen_named(int folder, state& s) {
  s.file.fd = owned_fd(d::open_descriptor(s.file.name.c_str(), O_RDWR, 0, folder));
  return static_cast<bool>(s.file.fd);
}

// The new file, named, takes the final file's place by a rename.  A rename
// refused onto an existing file (a mount point) sends its content in
// place.
outcome rename_onto(const final_file& final, state& s) {
  const int folder = final.folder.get();
  int refused = 0;
  {
    ending_signals::held_back held;
    if (::renameat(folder, s.file.name.c_str(), folder, final.base.c_str()) != 0) {
      refused = errno;
    } else {
      files::forget_name(folder, s.file, false);
    }
  }
  if (refused == 0) return {};
  if (final.exists && refused != ENOENT && reopen_named(folder, s)) {
    files::forget_name(folder, s.file, true);
    return outcome::in_place(refused);
  }
  files::drop(folder, s.file);
  return outcome::of(refused);
}

// The file system has no hard links (vfat, exFAT, some FUSE file systems).
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// The file system has no rename that refuses a file under the new name
// (NFS, some FUSE file systems).
bool no_exclusive_rename(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Where the file system has neither hard links nor an exclusive rename:
// the name is taken by the exclusive create of an empty file of the
// process's own, which the named new file then replaces by a rename.
int rename_onto_own_placeholder(int folder, const std::string& base, state& s) {
  files::new_file placeholder;
  if (int err = files::create_entered(folder, base, placeholder); err != 0) return err;
  placeholder.fd.close();
  if (::renameat(folder, s.file.name.c_str(), folder, base.c_str()) != 0) {
    const int err = errno;
    files::drop(folder, placeholder);
    return err;
  }
  files::forget_name(folder, s.file, false);
  files::forget_name(folder, placeholder, false);
  return 0;
}

// A new output's named file takes the final name only where that is
// still free: it is linked to the name and its hidden name removed (where
// the file system has no hard links, it is renamed onto the name by a
// rename that refuses a file there; without that either, onto its own
// empty file), never renamed over a file that took the name meanwhile.
// look_again where one did (the new file open again, for what the name
// leads to now).
outcome name_new_output(const final_file& final, state& s) {
  const int folder = final.folder.get();
  const char* name = s.file.name.c_str();
  const char* base = final.base.c_str();
  int err = 0;
  {
    ending_signals::held_back held;
    if (::linkat(folder, name, folder, base, 0) == 0) {
      files::forget_name(folder, s.file, true);
    } else if (err = errno; no_hard_links(err)) {
      err = ::renameat2(folder, name, folder, base, RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (err == 0) files::forget_name(folder, s.file, false);
      if (no_exclusive_rename(err)) err = rename_onto_own_placeholder(folder, final.base, s);
    }
  }
  if (err == 0) return {};
  if (err == EEXIST && reopen_named(folder, s)) return outcome::look_again();
  files::drop(folder, s.file);
  return outcome::of(err);
}

}  // namespace

outcome open(const final_file& final, const struct stat& folder_st, const std::vector<std::string>& labels,
             state& s) {
  const int folder = final.folder.get();
  mode_t named_mode = 0;
  int err = create_new_file(folder, final.base, final.exists ? 0600 : 0666, s.file, named_mode);
  if (err != 0) {
    const bool only_in_place = final.exists && (files::no_new_files(err) || files::room_ran_out(err));
    return only_in_place ? outcome::in_place() : outcome::of(err);
  }
  if (!final.exists) {
    s.mode = named_mode;
    s.set_mode = named_mode != 0;
    return {};
  }
  // The new file takes the final file's group (where it does not have it
  // already: a folder's set-group-ID bit gives its own), its security
  // label, and no ACL of the folder's.
  const int fd = s.file.fd.get();
  const bool folder_group = (folder_st.st_mode & S_ISGID) != 0;
  const gid_t group = folder_group ? folder_st.st_gid : files::group_id();
  if ((final.found.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), final.found.st_gid) != 0) ||
      !same_labels(final, labels, fd)) {
    files::drop(folder, s.file);
    return outcome::in_place();
  }
  if (has_default_acl(folder, folder_st) && ::fremovexattr(fd, "system.posix_acl_access") != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    err = errno;
    files::drop(folder, s.file);
    return outcome::of(err);
  }
  s.mode = final.found.st_mode & 01777;
  s.set_mode = true;
  return {};
}

outcome commit(const final_file& final, state& s) {
  const int folder = final.folder.get();
  int err = 0;
  if (s.set_mode && ::fchmod(s.file.fd.get(), s.mode) != 0) err = errno;
  if (err == 0 && s.file.name.empty()) {
    if (!final.exists) {
      // A new output: linked in as the final file, unless that name has
      // come to exist meanwhile.
      err = files::link_unnamed(s.file.fd.get(), folder, final.base);
      if (err == 0) return outcome::of(s.file.fd.close());
      if (err == EEXIST) return outcome::look_again();
      if (err == ENOENT) err = 0;  // no descriptor can be linked here: named below
    }
    // Named beside the final file only now, and renamed at once.
    if (err == 0) err = name_unnamed(final, s);
  }
  if (int closed = s.file.fd.close(); err == 0) err = closed;
  if (err != 0) {
    files::drop(folder, s.file);
    return outcome::of(err);
  }
  return final.exists ? rename_onto(final, s) : name_new_output(final, s);
}

owned_fd take_content(const final_file& final, state& s) {
  files::forget_name(final.folder.get(), s.file, true);
  return std::move(s.file.fd);
}

}  // namespace runtime::output_renamed
