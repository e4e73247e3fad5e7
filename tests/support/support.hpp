// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace test_support {

// A fresh folder under the system's temporary folder, removed with the object.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// What a folder holds, entry by entry (links not followed): a regular
// file's permission bits and bytes, a link's target, or the entry's kind.
// Two snapshots are equal when nothing in the folder changed.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& dir);

// The names in a folder (none where it is gone).
std::set<std::string> names_in(const std::filesystem::path& dir);

// A fixture file beside the test that asks for it.
std::string fixture_path(const std::string& dir, const std::string& name);

// What a library call did when run in process: what it wrote on standard
// output and standard error, and the exit status of a stop (none when it
// returned normally).
struct outcome {
  std::string out;
  std::string err;
  std::optional<int> stop_status;
};
outcome run_in_process(const std::function<void()>& call);

// What a run of a built program did.
struct program_result {
  std::string out;
  std::string err;
  int status = -1;     // exit status; -1 when it died by a signal
  int signal = 0;
  // Its peak resident memory in KiB, as wait4 reports it: never less than
  // the test process's own at the fork, which the child started from.
  long peak_kib = 0;
};

// Limits a run is held to, and the state it starts in.
struct run_limits {
  // The size in bytes that a file written by the run may grow to; writing
  // beyond it fails (with SIGXFSZ ignored, so that the write reports it,
  // unless file_size_signal leaves the signal at its default).
  std::optional<std::uint64_t> file_size;
  bool file_size_signal = false;
  // A run still going after this many seconds is ended by SIGALRM (0: no
  // limit), so that a run that hangs fails its test instead of the test
  // waiting for ever.
  unsigned seconds = 0;
  // Signals ignored when the run starts (as nohup leaves SIGHUP).
  std::vector<int> ignored_signals;
  // The run starts with its standard output closed.
  bool stdout_closed = false;
  // The user and group the run takes before it starts (the test must run
  // as root for that); it runs a copy of the program open to that user
  // (open_to_others), and so of the libraries preloaded into it.
  std::optional<unsigned> user;
  std::optional<unsigned> group;
  // Settings added to the run's environment, "NAME=value".
  std::vector<std::string> environment;
  // The size in bytes that a core dump of the run may take (0: none is
  // written), so that a signal whose default action dumps core leaves
  // nothing behind.
  std::optional<std::uint64_t> core_size;
};

// Adds options for a program built with the sanitizers to those of the
// test's own environment (a program built without them takes no notice).
void add_sanitizer_option(run_limits& limits, const std::string& options);

// The run is on file systems without unnamed files: a library preloaded
// into it takes them away (see no_tmpfile.cpp).
void without_unnamed_files(run_limits& limits);

// The run is on file systems without hard links, and with
// no_exclusive_rename without a rename that refuses a file under the new
// name either (see no_links.cpp).
void without_hard_links(run_limits& limits, bool no_exclusive_rename = false);

// The run is on file systems without fallocate: a library preloaded into
// it makes every call fail (see no_fallocate.cpp).  Both may be given.
void without_fallocate(run_limits& limits);

// The run holds one write still until the test removes the file mark,
// which the run makes when the hold begins (see hold_write.cpp): the first
// write into the file (any regular file where file is empty) that reaches
// beyond the offset at; with reservation, the run just after the first
// reservation of room in it that is granted.
void hold_write(run_limits& limits, const std::filesystem::path& mark, const std::filesystem::path& file = {},
                std::uint64_t at = 0, bool reservation = false);

// Waits until the file is there, for at most the seconds, or until the
// process (a child of the test, left for it to collect) has ended: whether
// it is there.
bool wait_for_file(const std::filesystem::path& p, int pid, unsigned seconds = 300);

// The run's file systems show much more free room than they give, as under
// a user's quota (see much_room.cpp).
void with_much_room(run_limits& limits);

// A memory cgroup told to a run: its limit (0: none), its use and the file
// cache in that use which the kernel gives back on demand, in KiB.
struct told_cgroup {
  std::uint64_t limit_kib = 0;
  std::uint64_t use_kib = 0;
  std::uint64_t cache_kib = 0;
};

// The memory cgroups told to a run: its own, /suite/run, and /suite above
// it, as a machine's layout of cgroups shows them (see small_memory.cpp).
struct told_cgroups {
  const char* layout;  // "v2", "hybrid", "v1", "v1-part"
  told_cgroup run;
  told_cgroup above;
};

// The run's machine tells that it has only the KiB of memory available,
// and, with cgroups, that the run is in those memory cgroups (see
// small_memory.cpp).
void with_memory_available(run_limits& limits, std::uint64_t kib, const std::optional<told_cgroups>& cgroups = {});

// Runs the program from the build's bin folder with the arguments, in the
// given working folder (the current one when empty), with empty input.
program_result run_program(const std::string& name, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir = {}, const run_limits& limits = {});

std::string program_path(const std::string& name);

// A copy of the file (a program, a library to preload), made once in a
// folder of the test process's own that every user may enter, so that a
// run switched to another user can start it wherever the checkout lies
// (a clone in a home folder that others cannot enter).
std::string open_to_others(const std::string& path);

// Runs the executable at the path as run_program does; a name without "/"
// is looked for on PATH.
program_result run_command(const std::string& path, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir = {}, const run_limits& limits = {});

// A child process of the test whose standard output and error come back
// through pipes.
class child_process {
 public:
  child_process() = default;
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  int pid() const { return pid_; }
  // The read end of the child's standard output, for reading it while the
  // child runs.
  int output() const { return out_; }
  // The read end of the child's standard error, for reading it while the
  // child runs; what is read from it there is not in finish()'s result.
  int error_output() const { return err_; }
  // Reads standard output and error to their ends and waits for the child.
  program_result finish();

 protected:
  // Forks; in the child, standard output and error go to the pipes and the
  // call returns true.
  bool fork_child();

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// A run started as run_command starts it, going on while the test does
// other things: the test may signal it, then finish it.
class started_program : public child_process {
 public:
  started_program(const std::string& path, const std::vector<std::string>& args,
                  const std::filesystem::path& workdir = {}, const run_limits& limits = {});
};

// Reads the child's standard error until it holds the text or ends, for at
// most the seconds: what was read.
std::string read_error_until(const child_process& run, const std::string& text, unsigned seconds);

// A regular file that a process holds open for writing, as the kernel's
// table of the process's descriptors shows it: an output's new file, the
// staged content of a file written in place, or the final file of an
// output written in place (open for writing from the output's open on).
struct held_file {
  std::string name;      // the path; " (deleted)" follows it where the file has no name (left)
  std::uint64_t size = 0;
  unsigned mode = 0;     // permission bits
  bool unnamed = false;  // made without a name ("FOLDER/#INODE (deleted)")
};
std::vector<held_file> files_written(int pid);

// The largest of them, once it holds at least the size: that file; none
// when the process ends first or the seconds pass.  The process is a child
// of the test, which collects it afterwards.
std::optional<held_file> wait_for_written_file(int pid, std::uint64_t size, unsigned seconds = 300);

// The user id and group id of an unprivileged user for runs switched to
// another user ("nobody"), when the tests run as root; none otherwise.
std::optional<std::pair<unsigned, unsigned>> other_user();

// The path of a peer tool found on PATH, or empty when it is not installed.
std::string find_tool(const std::string& name);

// Whether a peer tool that is not installed fails a test instead of
// skipping it: under continuous integration (CI set), which installs them.
bool tools_required();

// A child process of the test that runs the body as a program's body: a
// stop becomes its exit status and every unit is written out at its end.
// Its standard output and error come back through pipes; set_up runs in the
// child first, to change its standard files (a closed input, /dev/full as
// output, a pipe held by the test).
class child_program : public child_process {
 public:
  child_program(const std::function<void()>& set_up, const std::function<void()>& body);
};

}  // namespace test_support

// Declares `var` as the path of the peer tool `name`; when the tool is not
// installed the test is skipped, or fails under continuous integration.
#define SUITE_PEER_TOOL(var, name)                                                       \
  const std::string var = test_support::find_tool(name);                                 \
  if (var.empty()) {                                                                     \
    if (test_support::tools_required()) FAIL() << (name) << " is not installed";         \
    GTEST_SKIP() << (name) << " is not installed";                                       \
  }
