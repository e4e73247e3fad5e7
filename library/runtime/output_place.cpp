#include "runtime/output_place.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/descriptors.hpp"

namespace runtime::output_place {
namespace {

namespace d = runtime::descriptors;

constexpr long proc_magic = 0x9fa0;  // the file-system type of /proc
constexpr int most_links = 40;       // the kernel's limit on links followed for one name

// Whether files of the device belong to a /proc file system; one statfs
// per device met.
bool on_proc(dev_t dev, const std::string& path) {
  static std::vector<std::pair<dev_t, bool>> known;
  for (const auto& [d, proc] : known) {
    if (d == dev) return proc;
  }
  struct statfs fs {};
  bool proc = ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic;
  known.emplace_back(dev, proc);
  return proc;
}

// The components of a path, empty ones and "." dropped.
void push_components(std::deque<std::string>& rest, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// The folder above a resolved folder: its last component dropped, or ".."
// added where the path climbs above the working folder.
void climb(std::string& folder) {
  if (folder == "/") return;
  if (folder.empty()) {
    folder = "..";
    return;
  }
  std::size_t slash = folder.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(folder) : std::string_view(folder).substr(slash + 1);
  if (last == "..") {
    folder += "/..";
  } else if (slash == std::string::npos) {
    folder.clear();
  } else {
    folder.resize(slash == 0 ? 1 : slash);
  }
}

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// New files ------------------------------------------------------------------

// The new files of outputs being written, for the signal handler: each
// entry is the name of one, or null.  The handler only reads the entries;
// they change only outside it, each by one atomic store.
constexpr std::size_t registry_size = 1024;
std::array<std::atomic<char*>, registry_size> new_files{};

constexpr std::array<int, 5> ending_signals = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};

void remove_new_files(int sig) {
  for (auto& entry : new_files) {
    if (char* name = entry.load()) ::unlink(name);
  }
  // The handler was reset to the default on entry and the signal is not
  // blocked in it: raising it again ends the process as the signal would.
  ::raise(sig);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction ours {};
  ours.sa_handler = remove_new_files;
  ours.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  for (int sig : ending_signals) {
    struct sigaction old {};
    if (::sigaction(sig, &ours, &old) != 0) continue;
    // A signal ignored when the program started (nohup, a background job),
    // or handled by a caller of the library, stays as it was.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) ::sigaction(sig, &old, nullptr);
  }
}

int remember(const std::string& name) {
  install_handlers();
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    if (new_files[i].load() != nullptr) continue;
    char* copy = new char[name.size() + 1];
    std::memcpy(copy, name.c_str(), name.size() + 1);
    new_files[i].store(copy);
    return static_cast<int>(i);
  }
  return -1;  // not removed on a signal: more outputs open at once than entries
}

void forget(int& slot) {
  if (slot < 0) return;
  delete[] new_files[static_cast<std::size_t>(slot)].exchange(nullptr);
  slot = -1;
}

// The signals that end the process are held back while a final file is
// written in place, so that it is never left half written.
class signals_held {
 public:
  signals_held() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~signals_held() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t old_;
};

mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(077);
    ::umask(m);
    return m;
  }();
  return mask;
}

std::uint64_t next_tag() {
  static std::mt19937_64 tags{std::random_device{}()};
  return tags();
}

// A name for the new file beside the final one that no file has yet: it
// starts with a point, so that listings and patterns pass over it, and
// keeps the final name short enough for any folder.
std::string beside_name(const std::string& final, std::uint64_t tag) {
  std::string base = base_of(final);
  if (base.size() > 200) base.resize(200);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "." + base + ".";
  for (int i = 0; i < 12; ++i) name.push_back(digits[(tag >> (4 * i)) & 0xfu]);
  name += ".part";
  return final.find('/') == std::string::npos ? name : joined(folder_of(final), name);
}

// Creates the private new file beside the final one.  0 or the error.
int create_beside(target& t) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = beside_name(t.final, next_tag());
    // Remembered before it exists, so that no signal can come between its
    // creation and its entry.
    int slot = remember(name);
    int fd = d::open_descriptor(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      t.fd = fd;
      t.stage = std::move(name);
      t.slot = slot;
      return 0;
    }
    int err = errno;
    forget(slot);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

void drop_beside(target& t) {
  d::close_descriptor(t.fd);
  t.fd = -1;
  if (!t.stage.empty()) ::unlink(t.stage.c_str());
  forget(t.slot);
  t.stage.clear();
}

// The folder refuses new files: the output is written in place instead.
bool no_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// An unnamed private file, in the final file's folder or else in the
// temporary folder; -1 when neither takes one.
int unnamed_file(const std::string& final) {
  int fd = d::open_descriptor(folder_of(final).c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0) return fd;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
  return d::open_descriptor(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
}

// Writes the new content, read from its start, into the final file in
// place; a failure cuts the final file to length 0.
int copy_in(int from, int final_fd) {
  signals_held held;
  int err = ::ftruncate(final_fd, 0) == 0 ? d::copy_contents(from, final_fd) : errno;
  // After a failure nothing of the output may stay as if it were whole;
  // the first failure is the one told.
  if (err != 0 && ::ftruncate(final_fd, 0) != 0) {
    // Nothing more can be done for the file.
  }
  return err;
}

// Writing a file clears its set-user-ID and set-group-ID bits unless the
// writer is privileged; the owner gets them back as they were.  Where that
// is not allowed (a file of another owner) they stay cleared, as the
// system wants.
void keep_set_id_bits(int fd, mode_t mode) {
  if ((mode & (S_ISUID | S_ISGID)) == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    // Left as the system made it.
  }
}

// The output through one of the process's own descriptors that the name
// leads to (/dev/stdout, /proc/self/fd/N, a link to one): -1 when the name
// is no such one.
int own_descriptor(const resolved& where) {
  if (where.proc_fd < 0 || !where.exists) return -1;
  struct stat own {};
  if (::fstat(where.proc_fd, &own) != 0) return -1;
  if (own.st_dev != where.st.st_dev || own.st_ino != where.st.st_ino) return -1;
  int flags = ::fcntl(where.proc_fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  return ::fcntl(where.proc_fd, F_DUPFD_CLOEXEC, 3);
}

int open_direct(const std::string& name, const resolved& where, bool defer, target& t) {
  t.how = route::direct;
  if (int fd = own_descriptor(where); fd >= 0) {
    t.fd = fd;
    return 0;
  }
  if (defer && where.exists && !S_ISREG(where.st.st_mode)) return 0;
  int fd = d::open_descriptor(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errno;
  t.fd = fd;
  return 0;
}

int open_in_place(const resolved& where, target& t) {
  // Opening the final file for writing is the check that it may be
  // written: it creates nothing and changes nothing.
  int final_fd = d::open_descriptor(where.final.c_str(), O_WRONLY);
  if (final_fd < 0) return errno;
  t.how = route::in_place;
  t.positionable = true;
  t.mode = where.st.st_mode & 07777;
  int staged = unnamed_file(where.final);
  if (staged >= 0) {
    t.fd = staged;
    t.final_fd = final_fd;
    return 0;
  }
  // Nothing can hold the new content meanwhile: the file is written as any
  // program writes it.
  if (::ftruncate(final_fd, 0) != 0) {
    int err = errno;
    d::close_descriptor(final_fd);
    return err;
  }
  t.fd = final_fd;
  return 0;
}

}  // namespace

int resolve(const std::string& name, resolved& where) {
  where = resolved{};
  if (name.empty()) return ENOENT;
  if (name.back() == '/' || name == "." || name.ends_with("/.") || name == ".." || name.ends_with("/..")) {
    // A name that can only be a folder.
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return errno == ENOENT ? EISDIR : errno;
    return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
  }
  std::deque<std::string> rest;
  push_components(rest, name);
  std::string folder = name.starts_with('/') ? "/" : "";
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      climb(folder);
      continue;
    }
    std::string path = joined(folder, part);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT && rest.empty()) {
        where.final = std::move(path);
        return 0;
      }
      return err;
    }
    const bool link = S_ISLNK(st.st_mode);
    // A link lives on the file system of its folder.
    if (on_proc(st.st_dev, link ? folder_of(path) : path)) {
      // Links under /proc lead where the kernel says, not where their text
      // does: the name is written as it stands.
      where.direct = true;
      rest.push_front(part);
      if (rest.size() >= 2 && rest[rest.size() - 2] == "fd" && all_digits(rest.back())) {
        where.proc_fd = std::atoi(rest.back().c_str());
      }
      where.exists = ::stat(name.c_str(), &where.st) == 0;
      if (where.exists && S_ISDIR(where.st.st_mode)) return EISDIR;
      return 0;
    }
    if (link) {
      if (++links > most_links) return ELOOP;
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      if (target.empty()) return ENOENT;
      push_components(rest, target);
      if (target.starts_with('/')) folder = "/";
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      folder = std::move(path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    where.final = std::move(path);
    where.exists = true;
    where.st = st;
    where.direct = !S_ISREG(st.st_mode);
    return 0;
  }
  return EISDIR;
}

int open(const std::string& name, const resolved& where, bool exclusive, bool defer, target& t) {
  t = target{};
  if (exclusive && where.exists) return EEXIST;
  if (where.direct) return open_direct(name, where, defer, t);
  t.final = where.final;
  t.exclusive = exclusive;
  if (!where.exists) {
    // A new output: made whole beside its place and renamed there.
    if (int err = create_beside(t); err != 0) return err;
    t.how = route::renamed;
    t.positionable = true;
    t.mode = 0666 & ~process_umask();
    return 0;
  }
  const struct stat& st = where.st;
  const bool renamable =
      st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & (S_ISUID | S_ISGID)) == 0;
  if (renamable) {
    // A file that may not be written is not replaced either.
    if (::faccessat(AT_FDCWD, where.final.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    int err = create_beside(t);
    if (err == 0) {
      // The new file takes the old one's group, or the old file is written
      // in place.
      if (::fchown(t.fd, static_cast<uid_t>(-1), st.st_gid) == 0) {
        t.how = route::renamed;
        t.positionable = true;
        t.mode = st.st_mode & 0777;
        return 0;
      }
      drop_beside(t);
    } else if (!no_new_files(err)) {
      return err;
    }
  }
  return open_in_place(where, t);
}

int commit(target& t) {
  int err = 0;
  switch (t.how) {
    case route::direct:
      err = d::close_descriptor(t.fd);
      t.fd = -1;
      return err;
    case route::in_place:
      if (t.final_fd >= 0) {
        err = copy_in(t.fd, t.final_fd);
        if (err == 0) keep_set_id_bits(t.final_fd, t.mode);
        int closed = d::close_descriptor(t.final_fd);
        if (err == 0) err = closed;
        t.final_fd = -1;
      } else {
        keep_set_id_bits(t.fd, t.mode);
      }
      {
        int closed = d::close_descriptor(t.fd);
        if (err == 0) err = closed;
        t.fd = -1;
      }
      return err;
    case route::renamed:
      break;
  }
  if (::fchmod(t.fd, t.mode) != 0) err = errno;
  if (int closed = d::close_descriptor(t.fd); err == 0) err = closed;
  t.fd = -1;
  if (err != 0) {
    drop_beside(t);
    return err;
  }
  int renamed = t.exclusive ? ::renameat2(AT_FDCWD, t.stage.c_str(), AT_FDCWD, t.final.c_str(), RENAME_NOREPLACE)
                            : ::rename(t.stage.c_str(), t.final.c_str());
  if (renamed != 0 && t.exclusive && errno == EINVAL) {
    // A file system without an exclusive rename: a new link fails just as
    // well when the final name has come to exist meanwhile.
    renamed = ::link(t.stage.c_str(), t.final.c_str());
    if (renamed == 0) ::unlink(t.stage.c_str());
  }
  if (renamed == 0) {
    forget(t.slot);
    t.stage.clear();
    return 0;
  }
  err = errno;
  // A rename refused all the same (the final file is a mount point, or its
  // folder changed meanwhile): the complete new file is copied into the
  // final file in place.
  struct stat st {};
  if (!t.exclusive && err != ENOENT && ::stat(t.final.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int from = d::open_descriptor(t.stage.c_str(), O_RDONLY);
    int to = from >= 0 ? d::open_descriptor(t.final.c_str(), O_WRONLY) : -1;
    if (to >= 0) {
      err = copy_in(from, to);
      if (int closed = d::close_descriptor(to); err == 0) err = closed;
    } else {
      err = errno;
    }
    d::close_descriptor(from);
  }
  drop_beside(t);
  return err;
}

void discard(target& t) {
  switch (t.how) {
    case route::direct:
      d::close_descriptor(t.fd);
      break;
    case route::renamed:
      drop_beside(t);
      break;
    case route::in_place:
      if (t.final_fd >= 0) {
        d::close_descriptor(t.final_fd);
      } else if (t.fd >= 0 && ::ftruncate(t.fd, 0) != 0) {
        // Written directly: nothing of the output may stay as if it were
        // whole, and nothing more can be done when even that fails.
      }
      d::close_descriptor(t.fd);
      break;
  }
  t.fd = -1;
  t.final_fd = -1;
}

void release(target& t) {
  d::close_descriptor(t.fd);
  d::close_descriptor(t.final_fd);
  t.fd = -1;
  t.final_fd = -1;
  t.slot = -1;
  t.stage.clear();
}

void forget_new_files() {
  // The names are kept aside, not freed: a forked child of a process with
  // threads must not touch the allocator here.
  static std::array<char*, registry_size> parents{};
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    if (char* name = new_files[i].exchange(nullptr)) parents[i] = name;
  }
}

}  // namespace runtime::output_place
