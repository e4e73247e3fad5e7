/*
 * Test helpers for starting programs under controlled conditions and watching them.
 * started_program builds argv and an environment: the test's own environment, with entries
 * replaced by those of run_limits. It forks through child_process::fork_child, which puts the
 * child's output and error on pipes, and in the child sets the working folder, limits, signals,
 * group and user before exec. finish drains both pipes and reaps the child. The preload helpers
 * add LD_PRELOAD libraries and the SUITE_ variables those libraries read. Other helpers make
 * temporary folders, snapshot folders, capture in-process runs and poll for files a child writes.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/program.hpp"

namespace test_support {

// Tries up to 100 random names under the system temporary folder. create_directory returns false
// when the name already exists, so a collision just draws again. After 100 collisions the
// constructor throws.
temp_dir::temp_dir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("suite_test_" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// Errors go into the error_code, so the destructor never throws; the whole tree is removed,
// including whatever the run left.
temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Bytes are read unchanged. A file that cannot be opened gives an empty string, since nothing is
// copied from the unopened buffer.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Maps each direct entry's name to a description. Symlinks are not followed and are described by
// their target. Regular files carry their permission bits in decimal plus their contents, so a
// change of content or mode shows up; mode 0644 appears as "file 420: ...".
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const fs::file_status st = e.symlink_status();
    std::string what;
    if (fs::is_symlink(st)) {
      what = "link to " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(st)) {
      what = "file " + std::to_string(static_cast<unsigned>(st.permissions())) + ": " + read_file(e.path());
    } else if (fs::is_directory(st)) {
      what = "folder";
    } else {
      what = "other";
    }
    entries[e.path().filename().string()] = what;
  }
  return entries;
}

// Unlike folder_snapshot, any error ends the listing quietly: a missing folder gives an empty set.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

std::string fixture_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The texts are taken while both captures are still alive; a stop_exception becomes the recorded
// stop status instead of leaving the call.
outcome run_in_process(const std::function<void()>& call) {
  outcome o;
  {
    runtime::capture_unit out(runtime::stdout_unit);
    runtime::capture_unit err(runtime::stderr_unit);
    try {
      call();
    } catch (const runtime::stop_exception& s) {
      o.stop_status = s.status;
    }
    o.out = out.text();
    o.err = err.text();
  }
  runtime::close_all_units();
  return o;
}

// Keeps any ASAN_OPTIONS inherited from the test, joined with a colon: an inherited
// "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
void add_sanitizer_option(run_limits& limits, const std::string& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  limits.environment.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + options);
}

namespace {

// Adds the library to those preloaded into the run: several of them go
// together in one LD_PRELOAD.
void preload(run_limits& limits, const std::string& library) {
  // When an LD_PRELOAD entry exists, the library is appended and the function returns before
  // adding the sanitizer option again, since the first preload added it.
  for (std::string& entry : limits.environment) {
    if (entry.starts_with("LD_PRELOAD=")) {
      entry += ":" + library;
      return;
    }
  }
  limits.environment.push_back("LD_PRELOAD=" + library);
  // A sanitized program lets a library be loaded before its runtime only
  // when told so.
  add_sanitizer_option(limits, "verify_asan_link_order=0");
}

}  // namespace

void without_unnamed_files(run_limits& limits) { preload(limits, SUITE_NO_TMPFILE); }

void without_fallocate(run_limits& limits) { preload(limits, SUITE_NO_FALLOCATE); }

// The rename switch is read by the no_links library, so it acts only together with that preload.
void without_hard_links(run_limits& limits, bool no_exclusive_rename) {
  preload(limits, SUITE_NO_LINKS);
  if (no_exclusive_rename) limits.environment.push_back("SUITE_NO_EXCLUSIVE_RENAME=1");
}

namespace {

// Whether the child has ended; it is left for the test to collect.
bool has_ended(int pid) {
  // WNOWAIT leaves the child waitable, so collect_and_wait can still reap it and read its status.
  // WNOHANG keeps this from blocking, and si_pid stays 0 while the child runs.
  siginfo_t info {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

// An empty file means writes into any regular file are held, and SUITE_HOLD_AT is always set, with
// 0 meaning the first write. The test then waits for the mark with wait_for_file and removes it to
// let the write go on.
void hold_write(run_limits& limits, const std::filesystem::path& mark, const std::filesystem::path& file,
                std::uint64_t at, bool reservation) {
  preload(limits, SUITE_HOLD_WRITE);
  limits.environment.push_back("SUITE_HOLD_MARK=" + mark.string());
  if (!file.empty()) limits.environment.push_back("SUITE_HOLD_FILE=" + file.string());
  limits.environment.push_back("SUITE_HOLD_AT=" + std::to_string(at));
  if (reservation) limits.environment.push_back("SUITE_HOLD_RESERVATION=1");
}

// Polls every millisecond and does not reap the child. If the child has ended, the file is checked
// once more, since the child may have made it just before ending.
bool wait_for_file(const std::filesystem::path& p, int pid, unsigned seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return true;
    if (has_ended(pid)) return std::filesystem::exists(p, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void with_much_room(run_limits& limits) { preload(limits, SUITE_MUCH_ROOM); }

// Each cgroup travels as "LIMIT,USE,CACHE" in KiB: limit 1024, use 512, cache 0 gives
// SUITE_CGROUP_RUN=1024,512,0.
void with_memory_available(run_limits& limits, std::uint64_t kib, const std::optional<told_cgroups>& cgroups) {
  preload(limits, SUITE_SMALL_MEMORY);
  limits.environment.push_back("SUITE_MEMORY_KIB=" + std::to_string(kib));
  if (!cgroups) return;
  limits.environment.push_back(std::string("SUITE_CGROUP_LAYOUT=") + cgroups->layout);
  for (const auto& [name, c] : {std::pair{"RUN", cgroups->run}, std::pair{"ABOVE", cgroups->above}}) {
    limits.environment.push_back(std::string("SUITE_CGROUP_") + name + "=" + std::to_string(c.limit_kib) + "," +
                                 std::to_string(c.use_kib) + "," + std::to_string(c.cache_kib));
  }
}

std::string program_path(const std::string& name) { return std::string(SUITE_BIN_DIR) + "/" + name; }

// Copies a file once into a shared temporary folder with mode 0755 so that another user can read
// and run it; later calls return the cached copy. The folder and map live for the whole test
// process, and the mutex serializes callers.
std::string open_to_others(const std::string& path) {
  namespace fs = std::filesystem;
  static std::mutex lock;
  static std::unique_ptr<temp_dir> folder;
  static std::map<std::string, std::string> copies;
  std::lock_guard<std::mutex> held(lock);
  if (auto known = copies.find(path); known != copies.end()) return known->second;
  if (!folder) {
    folder = std::make_unique<temp_dir>();
    fs::permissions(folder->path(), fs::perms(0755));
  }
  // Each copy in a folder of its own, under the name it has.
  const fs::path own = folder->path() / std::to_string(copies.size());
  fs::create_directory(own);
  fs::permissions(own, fs::perms(0755));
  const fs::path copy = own / fs::path(path).filename();
  fs::copy_file(path, copy);
  fs::permissions(copy, fs::perms(0755));
  return copies[path] = copy.string();
}

namespace {

// The environment's LD_PRELOAD with each library replaced by its copy
// open to others.
void preload_open_to_others(std::vector<std::string>& environment) {
  // Splits on ':' and skips empty pieces. Looping while from <= size also takes the piece after
  // the last colon, so "LD_PRELOAD=a.so::b.so" becomes the two copies joined by one colon.
  for (std::string& entry : environment) {
    if (!entry.starts_with("LD_PRELOAD=")) continue;
    std::string libraries = entry.substr(std::strlen("LD_PRELOAD="));
    entry = "LD_PRELOAD=";
    for (std::size_t from = 0; from <= libraries.size();) {
      const std::size_t end = std::min(libraries.find(':', from), libraries.size());
      if (end > from) entry += (entry.back() == '=' ? "" : ":") + open_to_others(libraries.substr(from, end - from));
      from = end + 1;
    }
  }
}

}  // namespace

namespace {

// Reads the child's standard output and error to their ends, closes both
// and waits for it.
program_result collect_and_wait(pid_t pid, int out_fd, int err_fd) {
  program_result r;
  // Both pipes are read together so the child never blocks on one full pipe while the other is
  // being read. A read of 0 or an error closes that pipe; a poll error other than EINTR stops
  // reading.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // The child is reaped only after both pipes have closed; ru_maxrss is counted in kilobytes on
  // Linux.
  wait4(pid, &status, 0, &usage);
  r.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

program_result run_program(const std::string& name, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir, const run_limits& limits) {
  return run_command(program_path(name), args, workdir, limits);
}

// Searches PATH from left to right for an executable file of that name. Empty entries are skipped,
// and an empty string is returned when nothing matches or PATH is unset.
std::string find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    std::size_t end = std::min(dirs.find(':'), dirs.size());
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, end)) / name;
    if (!dirs.substr(0, end).empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return {};
}

// True only when CI is set to something other than empty, "0" or "false".
bool tools_required() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

program_result run_command(const std::string& path, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir, const run_limits& limits) {
  return started_program(path, args, workdir, limits).finish();
}

started_program::started_program(const std::string& path, const std::vector<std::string>& args,
                                 const std::filesystem::path& workdir, const run_limits& limits) {
  std::string program = path;
  // execve does not search PATH, so a bare name is resolved here. A name that is not found stays
  // as given, and exec then fails in the child with status 127.
  if (program.find('/') == std::string::npos) {
    std::string found = find_tool(program);
    if (!found.empty()) program = found;
  }
  std::vector<std::string> environment = limits.environment;
  // With a user set, the program and each preloaded library are swapped for copies that user can
  // reach.
  if (limits.user) {
    program = open_to_others(program);
    preload_open_to_others(environment);
  }
  // argv[0] is the path as the caller gave it, not the resolved program.
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made here: the child of a process with threads
  // may only make calls that are safe after fork.
  std::vector<std::string> env_store;
  // An inherited variable is dropped when a run_limits entry has the same name before '='; the
  // run_limits entries are then appended after the inherited ones.
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& added : environment) {
      std::size_t eq = added.find('=');
      if (entry.substr(0, eq + 1) == std::string_view(added).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env_store.emplace_back(entry);
  }
  env_store.insert(env_store.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = workdir.empty() ? std::string() : workdir.string();
  const std::string cannot_start = "cannot start " + path + "\n";
  // In the child the order is: stdin from /dev/null, the optional closed stdout, chdir, the size
  // limits, ignored signals, then group before user, because setgid needs the privilege that
  // setuid gives up. Any failure exits with 126; a failed exec writes a line to stderr and exits
  // with 127.
  if (fork_child()) {
    // Only calls that are safe in the child of a process with threads; the
    // limits, the ignored signals and a pending alarm hold on across exec.
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    close(in);
    if (limits.stdout_closed) close(1);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    if (limits.file_size) {
      rlimit limit{static_cast<rlim_t>(*limits.file_size), static_cast<rlim_t>(*limits.file_size)};
      // Without the signal, a write past the limit fails with EFBIG instead of killing the run.
      if (!limits.file_size_signal) signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (limits.core_size) {
      rlimit limit{static_cast<rlim_t>(*limits.core_size), static_cast<rlim_t>(*limits.core_size)};
      if (setrlimit(RLIMIT_CORE, &limit) != 0) _exit(126);
    }
    for (int sig : limits.ignored_signals) signal(sig, SIG_IGN);
    if (limits.group && (setgroups(0, nullptr) != 0 || setgid(*limits.group) != 0)) _exit(126);
    if (limits.user && setuid(*limits.user) != 0) _exit(126);
    if (limits.seconds > 0) alarm(limits.seconds);
    execve(program.c_str(), argv.data(), envp.data());
    ssize_t ignored = write(2, cannot_start.data(), cannot_start.size());
    (void)ignored;
    _exit(127);
  }
}

// A child the test never finished is drained and reaped here.
child_process::~child_process() {
  if (pid_ > 0) finish();
}

// Returns true in the child, with stdout and stderr on the pipes' write ends. Returns false in the
// parent, which keeps only the read ends, so it sees end of file once every writer has closed.
bool child_process::fork_child() {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  // Nothing the test process has buffered may reach the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return true;
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  return false;
}

program_result child_process::finish() {
  program_result r = collect_and_wait(pid_, out_, err_);
  // A pid of -1 marks the child as reaped, so the destructor does not wait again.
  pid_ = -1;
  return r;
}

std::optional<std::pair<unsigned, unsigned>> other_user() {
  // Only root can switch user. Falls back to 65534 for both ids when there is no "nobody" entry.
  if (geteuid() != 0) return std::nullopt;
  if (const passwd* p = getpwnam("nobody")) return std::make_pair(static_cast<unsigned>(p->pw_uid), static_cast<unsigned>(p->pw_gid));
  return std::make_pair(65534u, 65534u);
}

// The parent returns at once. In the child, set_up runs, then body runs inside the runtime's
// run_program, whose result becomes the exit status. The callback passed there captures nothing,
// so body reaches it through a static.
child_program::child_program(const std::function<void()>& set_up, const std::function<void()>& body) {
  if (!fork_child()) return;
  set_up();
  static std::function<void()> child_body;
  child_body = body;
  char name[] = "child";
  char* argv[] = {name, nullptr};
  _exit(runtime::run_program(1, argv, [] { child_body(); }));
}

// Returns what was read once the text appears, the time runs out, or the pipe ends. Those bytes
// are consumed, so a later finish does not include them in err.
std::string read_error_until(const child_process& run, const std::string& text, unsigned seconds) {
  std::string seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fd{run.error_output(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(run.error_output(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// Lists the regular files the process holds open other than read-only, using /proc/<pid>/fd and
// the octal "flags:" line of fdinfo; a line like "flags: 0100001" gives O_WRONLY.
std::vector<held_file> files_written(int pid) {
  namespace fs = std::filesystem;
  std::vector<held_file> found;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The flags of the open, in octal, on the "flags:" line.
    std::istringstream info(read_file(proc / "fdinfo" / it->path().filename()));
    int flags = O_RDONLY;
    for (std::string word; info >> word;) {
      if (word == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if ((flags & O_ACCMODE) == O_RDONLY) continue;
    std::error_code link_ec;
    held_file f;
    f.name = fs::read_symlink(it->path(), link_ec).string();
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mode = static_cast<unsigned>(st.st_mode & 07777);
    // A link name containing "/#" and ending in " (deleted)" is taken as an unnamed file.
    f.unnamed = f.name.find("/#") != std::string::npos && f.name.ends_with(" (deleted)");
    found.push_back(std::move(f));
  }
  return found;
}

// Polls every 2 ms until the largest file being written reaches the size. Gives up when the
// process has ended or the time runs out.
std::optional<held_file> wait_for_written_file(int pid, std::uint64_t size, unsigned seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < give_up) {
    std::optional<held_file> largest;
    for (held_file& f : files_written(pid)) {
      if (!largest || f.size > largest->size) largest = std::move(f);
    }
    if (largest && largest->size >= size) return largest;
    if (has_ended(pid)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace test_support
