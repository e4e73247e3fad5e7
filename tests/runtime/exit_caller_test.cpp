// The end of a process that calls the library from a main of its own
// (tests/runtime/exit_caller.cpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sanitized.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_command;
using test_support::temp_dir;

const std::string exit_caller = SUITE_EXIT_CALLER;

// The names in a folder, in order.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file holds what exit_caller writes on unit 10 across a fork, once:
// records 0 to 599.
void expect_parent_records(const fs::path& file, const std::string& what) {
  std::string records;
  for (int i = 0; i < 600; ++i) records += "record " + std::to_string(i) + "\n";
  const std::string written = read_file(file);
  EXPECT_TRUE(written == records) << what << ": " << std::count(written.begin(), written.end(), '\n')
                                  << " lines, not 600";
}

// An old out.txt in the folder with a second link, link.txt, so that an
// output over it is written in place.
fs::path hard_linked_output(const fs::path& folder) {
  const fs::path out = folder / "out.txt";
  test_support::write_file(out, "old\n");
  fs::create_hard_link(out, folder / "link.txt");
  return out;
}

// The file holds exactly the records exit_caller writes for a copy (and a
// task of its pool): record i is 65535 times the letter 'a' + i % 26 and a
// line end.  Read a record at a time, as the file may be large.
bool holds_copy_records(const fs::path& file, int records) {
  std::ifstream in(file, std::ios::binary);
  std::string record(65536, '\0');
  for (int i = 0; i < records; ++i) {
    if (!in.read(record.data(), static_cast<std::streamsize>(record.size()))) return false;
    if (record != std::string(65535, static_cast<char>('a' + i % 26)) + "\n") return false;
  }
  return in.peek() == std::ifstream::traits_type::eof();
}

// Runs the check for an output out.txt that is new and for one over an old
// file, each in a folder of its own under dir.
void for_new_and_existing(const temp_dir& dir, const std::string& name,
                          const std::function<void(const fs::path& folder, const std::string& what)>& check) {
  for (bool existing : {false, true}) {
    const std::string what = name + (existing ? ", over an existing file" : ", a new file");
    const fs::path folder = dir.path() / (name + (existing ? "-existing" : "-new"));
    fs::create_directory(folder);
    if (existing) test_support::write_file(folder / "out.txt", "old\n");
    check(folder, what);
  }
}

TEST(ExitCaller, ForkedChildLeavesTheOutputsToTheParent) {
  temp_dir dir;
  for_new_and_existing(dir, "fork", [](const fs::path& folder, const std::string& what) {
    const auto r = run_command(exit_caller, {"fork", (folder / "out.txt").string()});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "before the fork\n") << what;
    EXPECT_EQ(r.err, "") << what;
    expect_parent_records(folder / "out.txt", what);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"}) << what;
  });
}

// A child forked inside the parent's write_whole, whatever it does with the
// unit it has from its parent, leaves that unit to the parent: the output
// is whole and written once (records 0 to 599, not 300 of them twice), and
// a unit of the same number that the child opens is the child's own file.
TEST(ExitCaller, ChildForkedInsideWriteWholeLeavesTheUnitToTheParent) {
  struct child_case {
    std::string action;
    std::optional<std::string> own_file;  // what the child writes to out.txt.child
  };
  const std::vector<child_case> cases = {
      {"stop", std::nullopt},
      {"close", std::nullopt},
      {"discard", std::nullopt},
      {"reopen", "the child's own file\n"},
  };
  temp_dir dir;
  for (const child_case& c : cases) {
    for_new_and_existing(dir, c.action, [&c](const fs::path& folder, const std::string& what) {
      const auto r = run_command(exit_caller, {"fork-in-write", c.action, (folder / "out.txt").string()});
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      expect_parent_records(folder / "out.txt", what);
      std::vector<std::string> names = {"out.txt"};
      if (c.own_file) {
        names.push_back("out.txt.child");
        EXPECT_EQ(read_file(folder / "out.txt.child"), *c.own_file) << what;
      }
      EXPECT_EQ(entries(folder), names) << what;
    });
  }
}

// Runs exit_caller with the mode and FILE, its copy into FILE held half
// way (see hold_write.cpp) until its second thread has said `during` on
// standard error and the hold has begun: what it said, and how it ended.
test_support::program_result run_held_half_way(const std::vector<std::string>& args, const fs::path& file,
                                               std::uint64_t size, const std::string& during) {
  temp_dir marks;
  const fs::path mark = marks.path() / "held";
  test_support::run_limits limits;
  limits.seconds = 300;
  test_support::hold_write(limits, mark, file, size / 2);
  test_support::started_program run(exit_caller, args, {}, limits);
  const std::string said = test_support::read_error_until(run, during, 300);
  const bool held = test_support::wait_for_file(mark, run.pid());
  std::error_code ec;
  fs::remove(mark, ec);
  test_support::program_result r = run.finish();
  r.err = said + r.err;
  if (!held) r.err += "(the copy was not held)\n";
  return r;
}

// An ending signal that a second thread takes while the copying thread
// writes a file in place waits for the copy: the file holds the whole new
// content (the signal came after the copy had begun, so never the old one)
// and the process then ends by the signal.  The signal goes to the process
// (the kernel gives it to the thread that does not hold it back) or to the
// second thread itself; the copy is held half way until it has been sent.
TEST(ExitCaller, SignalToAnotherThreadWaitsForTheCopyInPlace) {
  std::string content;
  for (int i = 0; i < 512; ++i) content += std::string(65535, static_cast<char>('a' + i % 26)) + "\n";
  const std::string during = "exit_caller: SIGTERM sent during the copy\n";
  for (const std::string way : {"process", "thread"}) {
    temp_dir dir;
    const fs::path out = hard_linked_output(dir.path());
    const auto r = run_held_half_way({"signal-in-copy", way, out.string()}, out, content.size(), during);
    EXPECT_EQ(r.err, during) << way;
    EXPECT_EQ(r.signal, SIGTERM) << way << ": status " << r.status << ", " << r.err;
    const std::string written = read_file(out);
    EXPECT_TRUE(written == content) << way << ": " << written.size() << " bytes of " << content.size();
    struct stat st {};
    EXPECT_EQ(::stat(out.c_str(), &st), 0) << way;
    EXPECT_EQ(st.st_nlink, 2u) << way;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.txt", "out.txt"})) << way;
  }
}

// exit() called by a second thread while the first copies a large output
// into a file with a second link (written in place) waits for the copy:
// the file holds the whole new content, never a part, with both links; and
// the process ends with the status given, whichever it is.  The copy is
// held half way until exit has been called.
TEST(ExitCaller, ExitFromAnotherThreadWaitsForTheCopyInPlace) {
  constexpr int records = 3200;
  const std::string during = "exit_caller: exit called during the copy\n";
  for (int status : {0, 1}) {
    const std::string what = "exit(" + std::to_string(status) + ")";
    temp_dir dir;
    const fs::path out = hard_linked_output(dir.path());
    const auto r = run_held_half_way({"exit-in-copy", std::to_string(status), out.string()}, out,
                                     std::uint64_t{records} * 65536, during);
    EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
    EXPECT_EQ(r.status, status) << what << ": " << r.err;
    EXPECT_EQ(r.err, during) << what;
    struct stat st {};
    EXPECT_EQ(::stat(out.c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_nlink, 2u) << what;
    EXPECT_TRUE(holds_copy_records(out, records)) << what << ": " << st.st_size << " bytes of " << records * 65536;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.txt", "out.txt"})) << what;
  }
}

// An exception other than a stop or a failed allocation, thrown out of
// write_whole's callback and caught by the caller, discards the unit: the
// output is left as it was (a new one not made at all), no hidden file
// stays beside it, the unit and the file are free again, and the unit,
// opened again, writes its file whole.  For a new output, one over an old
// file, and one over a file with a second link (written in place); also
// where the file system has no unnamed files, so that each new or staged
// file has a hidden name of its own for a while.
TEST(ExitCaller, ExceptionOutOfWriteWholeLeavesTheOutputAsItWas) {
  enum class old_file { none, single, linked };
  for (bool unnamed_files : {true, false}) {
    for (old_file old : {old_file::none, old_file::single, old_file::linked}) {
      const std::string what = std::string(old == old_file::none ? "a new output" : old == old_file::single
                                                                                        ? "over an old file"
                                                                                        : "over a linked file") +
                               (unnamed_files ? "" : ", without unnamed files");
      temp_dir dir;
      const fs::path out = dir.path() / "out.txt";
      std::vector<std::string> names = {"out.txt.next"};
      if (old == old_file::single) test_support::write_file(out, "old\n");
      if (old == old_file::linked) hard_linked_output(dir.path());
      if (old != old_file::none) names.push_back("out.txt");
      if (old == old_file::linked) names.push_back("link.txt");
      std::sort(names.begin(), names.end());
      test_support::run_limits limits;
      limits.seconds = 60;
      if (!unnamed_files) test_support::without_unnamed_files(limits);
      const auto r = run_command(exit_caller, {"throw-in-write", out.string()}, {}, limits);
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      if (old != old_file::none) {
        EXPECT_EQ(read_file(out), "old\n") << what;
      }
      EXPECT_EQ(read_file(dir.path() / "out.txt.next"), "the unit again\n") << what;
      EXPECT_EQ(entries(dir.path()), names) << what;
    }
  }
}

// Four threads, each opening, writing and closing its own unit whole a
// thousand times, share the table of units: none of them crashes or waits
// for ever, every file read back after each close is that pass's whole
// content, each file ends with the last pass, and no hidden file is left.
// With units above the table's fixed part and with units within it; where
// the file system has no unnamed files, so that the four threads enter and
// leave hidden names all the time; and over files with a second link, so
// that each is written in place, its copy a step held in each thread.
TEST(ExitCaller, ThreadsWithUnitsOfTheirOwnWriteEveryFileWhole) {
  struct threads_case {
    int first;
    bool unnamed_files;
    bool linked;  // each file has a second link, N.link
  };
  for (const threads_case& c : {threads_case{1000, true, false}, threads_case{20, true, false},
                                threads_case{1000, false, false}, threads_case{1000, true, true}}) {
    const std::string what = "units from " + std::to_string(c.first) + (c.unnamed_files ? "" : ", without unnamed files") +
                             (c.linked ? ", written in place" : "");
    temp_dir dir;
    std::vector<std::string> names;
    for (int t = 0; t < 4; ++t) {
      names.push_back(std::to_string(t) + ".txt");
      if (!c.linked) continue;
      test_support::write_file(dir.path() / names.back(), "old\n");
      fs::create_hard_link(dir.path() / names.back(), dir.path() / (std::to_string(t) + ".link"));
      names.push_back(std::to_string(t) + ".link");
    }
    std::sort(names.begin(), names.end());
    test_support::run_limits limits;
    limits.seconds = 300;
    if (!c.unnamed_files) test_support::without_unnamed_files(limits);
    const auto r = run_command(exit_caller, {"threads", std::to_string(c.first), dir.path().string()}, {}, limits);
    EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(entries(dir.path()), names) << what;
    for (int t = 0; t < 4; ++t) {
      std::string last;
      for (int line = 0; line < 20; ++line) {
        last += "thread " + std::to_string(t) + " pass 999 line " + std::to_string(line) + "\n";
      }
      EXPECT_EQ(read_file(dir.path() / (std::to_string(t) + ".txt")), last) << what << ", thread " << t;
      if (c.linked) {
        EXPECT_EQ(read_file(dir.path() / (std::to_string(t) + ".link")), last) << what << ", thread " << t;
      }
    }
  }
}

// Run limits for a caller that must end: a hang is stopped, and fails.
test_support::run_limits ending_in(int seconds, bool unnamed_files = true) {
  test_support::run_limits limits;
  limits.seconds = seconds;
  if (!unnamed_files) test_support::without_unnamed_files(limits);
  return limits;
}

// A worker thread of the caller's that writes whole outputs is stopped and
// joined at the end of the process, by a global pool's destructor, a
// function-local static pool's, or a global std::jthread's: between its
// tasks, in the middle of a task's writes, or in the middle of its close
// of an output written in place.  The library's closing comes after those
// destructors, so the worker finishes its task as usual: the run ends with
// status 0, every output is whole, and nothing hidden is left.
TEST(ExitCaller, WorkerJoinedAtTheEndPlacesItsOutputs) {
  struct phase_case {
    std::string phase;
    std::vector<std::string> files;  // the outputs, each of `records` records
    int records;
  };
  const std::vector<phase_case> phases = {
      {"between", {"0.txt", "1.txt", "2.txt"}, 16},
      {"writing", {"0.txt"}, 512},
      {"closing", {"0.txt", "0.link"}, 512},
  };
  for (const std::string kind : {"global", "local", "jthread"}) {
    for (const phase_case& c : phases) {
      const std::string what = kind + ", " + c.phase;
      temp_dir dir;
      if (c.phase == "closing") hard_linked_output(dir.path());
      if (c.phase == "closing") fs::rename(dir.path() / "out.txt", dir.path() / "0.txt");
      if (c.phase == "closing") fs::rename(dir.path() / "link.txt", dir.path() / "0.link");
      const auto r = run_command(exit_caller, {"pool", kind, c.phase, dir.path().string()}, {}, ending_in(120));
      EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      for (const std::string& file : c.files) {
        EXPECT_TRUE(holds_copy_records(dir.path() / file, c.records)) << what << ": " << file;
      }
      std::vector<std::string> names = c.files;
      std::sort(names.begin(), names.end());
      EXPECT_EQ(entries(dir.path()), names) << what;
    }
  }
}

// A shared library of the caller's own holds a pool whose global object
// the C library destroys after the executable's end handlers; its
// destructor lets the worker finish the 20 tasks that main queued before
// it returned, each an output written whole.  The library's closing comes
// after that destructor: every run ends with status 0 and every output
// whole, as a new file, over an old one, or over one with a second link
// (written in place); and a child that the worker forks then (after the
// executable's own finalization) writes its own output and ends.  The
// runs are repeated, as the worker's progress at the end differs.
TEST(ExitCaller, PoolOfASharedLibraryFinishesItsTasks) {
  constexpr int tasks = 20;
  constexpr int runs = 5;
  auto task_content = [](int n) {
    std::string content;
    for (int i = 0; i < 2000; ++i) content += "task " + std::to_string(n) + " record " + std::to_string(i) + "\n";
    return content;
  };
  for (const std::string kind : {"new", "existing", "linked", "fork"}) {
    for (int run = 0; run < runs; ++run) {
      const std::string what = kind + ", run " + std::to_string(run);
      temp_dir dir;
      std::vector<std::string> names;
      for (int n = 0; n < tasks; ++n) {
        names.push_back(std::to_string(n) + ".txt");
        if (kind == "existing" || kind == "linked") test_support::write_file(dir.path() / names.back(), "old\n");
        if (kind != "linked") continue;
        names.push_back(std::to_string(n) + ".link");
        fs::create_hard_link(dir.path() / (std::to_string(n) + ".txt"), dir.path() / names.back());
      }
      if (kind == "fork") names.push_back("child.txt");
      std::sort(names.begin(), names.end());
      test_support::run_limits limits = ending_in(60);
      // The leak check at the end of a child forked from a threaded parent
      // finds the parent's other threads listed, which the child has not.
      if (kind == "fork") test_support::add_sanitizer_option(limits, "detect_leaks=0");
      const auto r = run_command(exit_caller, {"shared-pool", kind, dir.path().string()}, {}, limits);
      EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(entries(dir.path()), names) << what;
      for (int n = 0; n < tasks; ++n) {
        const std::string written = read_file(dir.path() / (std::to_string(n) + ".txt"));
        EXPECT_TRUE(written == task_content(n)) << what << ", task " << n << ": "
                                                << std::count(written.begin(), written.end(), '\n') << " lines";
      }
      if (kind == "fork") {
        EXPECT_EQ(read_file(dir.path() / "child.txt"), "the child's own file\n") << what;
      }
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// Whether the file holds one whole pass of the cycling thread: records
// "pass P line L" and 1000 times the letter 'a' + L % 26, 4 of them, or 200
// where P % 4 is 3.
bool holds_one_pass(const std::string& written) {
  std::istringstream in(written);
  std::optional<int> pass;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int p = -1;
    int l = -1;
    char rest = 0;
    if (std::sscanf(line.c_str(), "pass %d line %d %c", &p, &l, &rest) != 3 || l != lines) return false;
    if (!pass) pass = p;
    const std::string expected = "pass " + std::to_string(*pass) + " line " + std::to_string(l) + " " +
                                 std::string(1000, static_cast<char>('a' + l % 26));
    if (line != expected) return false;
  }
  return pass && lines == (*pass % 4 == 3 ? 200 : 4) && written.back() == '\n';
}

// pthread_cancel of a thread that writes three outputs whole one after the
// other, at many moments (after a delay stepped through a few passes),
// while main writes an output of its own or waits: the cancellation ends
// the thread (its join ends), never the process; each of its outputs is
// old (or not made) or one whole pass, with no hidden file left; and main
// then writes its own output, which the end of the process puts in place.
// Also where the file system has no unnamed files.
TEST(ExitCaller, CancelledThreadLeavesItsOutputsOldOrWhole) {
  constexpr int delays = 10;
  for (bool unnamed_files : {true, false}) {
    for (const std::string main_writes : {"busy", "idle"}) {
      for (int step = 0; step < delays; ++step) {
        const int microseconds = step * 500;
        const std::string what = main_writes + ", after " + std::to_string(microseconds) + " us" +
                                 (unnamed_files ? "" : ", without unnamed files");
        temp_dir dir;
        test_support::write_file(dir.path() / "old.txt", "old\n");
        test_support::write_file(dir.path() / "linked.txt", "old\n");
        fs::create_hard_link(dir.path() / "linked.txt", dir.path() / "linked.link");
        const auto r = run_command(exit_caller, {"cancel-cycling", main_writes, std::to_string(microseconds),
                                                 dir.path().string()},
                                   {}, ending_in(60, unnamed_files));
        EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        std::vector<std::string> names = {"linked.link", "linked.txt", "main.txt", "old.txt"};
        if (fs::exists(dir.path() / "new.txt")) names.push_back("new.txt");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(entries(dir.path()), names) << what;
        for (const std::string name : {"new.txt", "old.txt", "linked.txt"}) {
          if (!fs::exists(dir.path() / name)) continue;
          const std::string written = read_file(dir.path() / name);
          EXPECT_TRUE(written == "old\n" || holds_one_pass(written)) << what << ": " << name << ", "
                                                                      << written.size() << " bytes";
        }
        EXPECT_EQ(read_file(dir.path() / "linked.link"), read_file(dir.path() / "linked.txt")) << what;
        const std::string main_output = read_file(dir.path() / "main.txt");
        std::string expected;
        for (int i = 0; main_writes == "busy" && expected.size() < main_output.size(); ++i) {
          const std::string record = "record " + std::to_string(i) + "\n";
          if (main_output.compare(expected.size(), record.size(), record) != 0) break;
          expected += record;
        }
        EXPECT_EQ(main_output, expected + "after the cancel\n") << what;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// pthread_cancel of a thread that waits in a read on which nothing comes
// (a record or a stream's bytes from a pipe that nobody writes, the open
// of a named pipe that nobody else opens) ends the wait and the thread:
// its join ends, and main then writes its output whole.
TEST(ExitCaller, CancelledThreadEndsItsWaitInARead) {
  std::string records;
  for (int i = 0; i < 300; ++i) records += "record " + std::to_string(i) + "\n";
  for (const std::string from : {"record", "stream", "fifo", "fifo-stream"}) {
    temp_dir dir;
    const auto r = run_command(exit_caller, {"cancel-reading", from, dir.path().string()}, {}, ending_in(60));
    EXPECT_EQ(r.signal, 0) << from << ": " << r.err;
    EXPECT_EQ(r.status, 0) << from << ": " << r.err;
    EXPECT_EQ(r.err, "") << from;
    EXPECT_EQ(read_file(dir.path() / "out.txt"), records) << from;
    const std::vector<std::string> names = from.starts_with("fifo") ? std::vector<std::string>{"fifo", "out.txt"}
                                                          : std::vector<std::string>{"out.txt"};
    EXPECT_EQ(entries(dir.path()), names) << from;
  }
}

// A threaded caller forks while its other thread writes a whole output
// again and again: each of 100 children writes a whole output of its own
// and ends by exit(0), and every one of them ends (none waits for a lock
// that the writing thread held at the fork); the parent's output is its
// own, whole records from the first on.
TEST(ExitCaller, ForkedChildrenOfAThreadedCallerEnd) {
  temp_dir dir;
  test_support::run_limits limits = ending_in(600);
  // A child has what the parent's other thread held in its own hands at
  // the fork (a unit being opened), which nothing frees there.
  test_support::add_sanitizer_option(limits, "detect_leaks=0");
  const auto r = run_command(exit_caller, {"fork-many", dir.path().string()}, {}, limits);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = {"log.txt"};
  for (int n = 0; n < 100; ++n) {
    names.push_back("child-" + std::to_string(n) + ".txt");
    EXPECT_EQ(read_file(dir.path() / names.back()), "child " + std::to_string(n) + "\n");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(dir.path()), names);
  std::istringstream log(read_file(dir.path() / "log.txt"));
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    ASSERT_EQ(line, "record " + std::to_string(lines));
  }
}

// A handler of the caller's own that calls exit(1), for a SIGTERM sent to
// the thread that copies an output into a file written in place or to the
// process, runs only after the copy: the run ends with status 1, and the
// file is whole (the signal came during the copy) with both its links;
// also where the handler is set only after a first output.
TEST(ExitCaller, CallersHandlerThatExitsRunsAfterTheCopy) {
  for (const std::string way : {"process", "thread", "late"}) {
    temp_dir dir;
    const fs::path out = hard_linked_output(dir.path());
    test_support::run_limits limits = ending_in(300);
    // A handler that calls exit is no safe handler, and where it runs in
    // the copying thread it ends the process before that thread joins the
    // one that sent the signal: the caller's pattern here, which
    // ThreadSanitizer is not to report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    limits.environment.push_back(std::string("TSAN_OPTIONS=") + (tsan && *tsan ? std::string(tsan) + ":" : "") +
                                 "report_signal_unsafe=0:report_thread_leaks=0");
    const auto r = run_command(exit_caller, {"handler-exit", way, out.string()}, {}, limits);
    const bool during = r.err == "exit_caller: SIGTERM sent during the copy\n";
    EXPECT_TRUE(during || r.err.empty()) << way << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << way << ": " << r.err;
    EXPECT_EQ(r.status, during ? 1 : 0) << way << ": " << r.err;
    EXPECT_TRUE(holds_copy_records(out, 512) || (!during && read_file(out) == "old\n")) << way;
    struct stat st {};
    EXPECT_EQ(::stat(out.c_str(), &st), 0) << way;
    EXPECT_EQ(st.st_nlink, 2u) << way;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.txt", "out.txt"})) << way;
  }
}

// The lines of the file, each "record N" from 0 on, or "thread 0 pass P
// line L" (pass records) for P the number given: how many whole records
// it holds, -1 where a line is not the next one.
int whole_records(const fs::path& file, std::optional<int> pass) {
  std::istringstream in(read_file(file));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::string expected = pass ? "thread 0 pass " + std::to_string(*pass) + " line " + std::to_string(lines)
                                      : "record " + std::to_string(lines);
    if (line != expected || in.eof()) return -1;
  }
  return lines;
}

// exit(0) while another thread writes records to a whole output, and while
// another opens, writes and closes whole outputs one after the other: no
// crash, and no call of that thread after the closing ends it by a stop
// (which, caught nowhere, would end the process); each output holds what
// whole calls wrote (records from the first on, none cut), and nothing
// hidden is left; also where the file system has no unnamed files, so
// that every new file has a hidden name for a while.
TEST(ExitCaller, ExitWhileAnotherThreadUsesUnits) {
  for (bool unnamed_files : {true, false}) {
    const std::string how = unnamed_files ? "" : ", without unnamed files";
    {
      temp_dir dir;
      const fs::path out = dir.path() / "out.txt";
      const auto r = run_command(exit_caller, {"exit-while-writing", out.string()}, {}, ending_in(60, unnamed_files));
      EXPECT_EQ(r.signal, 0) << "writing" << how << ": " << r.err;
      EXPECT_EQ(r.status, 0) << "writing" << how << ": " << r.err;
      EXPECT_EQ(r.err, "") << "writing" << how;
      EXPECT_GE(whole_records(out, std::nullopt), 1000) << "writing" << how;
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.txt"}) << "writing" << how;
    }
    temp_dir dir;
    const auto r = run_command(exit_caller, {"exit-while-cycling", dir.path().string()}, {}, ending_in(60, unnamed_files));
    EXPECT_EQ(r.signal, 0) << "cycling" << how << ": " << r.err;
    EXPECT_EQ(r.status, 0) << "cycling" << how << ": " << r.err;
    EXPECT_EQ(r.err, "") << "cycling" << how;
    const std::vector<std::string> names = entries(dir.path());
    EXPECT_GE(names.size(), 50u) << "cycling" << how;
    for (std::size_t n = 0; n < names.size(); ++n) {
      const std::string name = std::to_string(n) + ".txt";
      ASSERT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << "cycling" << how << ": " << name;
      const int records = whole_records(dir.path() / name, static_cast<int>(n));
      // Only the last output may be cut short, between two records.
      EXPECT_TRUE(records == 20 || (n + 1 == names.size() && records >= 0)) << "cycling" << how << ": " << name;
    }
  }
}

// exit(0) while another thread waits in a read from a pipe that nobody
// writes, whether that thread was the first to use the units or came
// later, a read of records or of a byte stream, or the open of a named pipe
// as a stream to read: the end does not wait for the read or the open, and
// the output is whole.
TEST(ExitCaller, ExitWhileAnotherThreadWaitsInARead) {
  std::string records;
  for (int i = 0; i < 300; ++i) records += "record " + std::to_string(i) + "\n";
  for (const std::string reader : {"main", "thread", "stream", "fifo-stream"}) {
    temp_dir dir;
    const fs::path out = dir.path() / "out.txt";
    const auto r = run_command(exit_caller, {"exit-while-reading", reader, out.string()}, {}, ending_in(60));
    EXPECT_EQ(r.signal, 0) << reader << ": " << r.err;
    EXPECT_EQ(r.status, 0) << reader << ": " << r.err;
    EXPECT_EQ(read_file(out), records) << reader;
    const std::vector<std::string> names = reader == "fifo-stream" ? std::vector<std::string>{"out.txt", "out.txt.fifo"}
                                                                   : std::vector<std::string>{"out.txt"};
    EXPECT_EQ(entries(dir.path()), names) << reader;
  }
}

// exit(0) inside write_whole's callback is a way out other than a normal
// return: the output is left as it was (a new one not made at all).
TEST(ExitCaller, ExitInsideWriteWholeLeavesTheOutputAsItWas) {
  temp_dir dir;
  for_new_and_existing(dir, "exit-in-write", [](const fs::path& folder, const std::string& what) {
    const bool existing = fs::exists(folder / "out.txt");
    const auto r = run_command(exit_caller, {"exit-in-write", (folder / "out.txt").string()}, {}, ending_in(60));
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(entries(folder), existing ? std::vector<std::string>{"out.txt"} : std::vector<std::string>{}) << what;
    if (existing) {
      EXPECT_EQ(read_file(folder / "out.txt"), "old\n") << what;
    }
  });
}

// exit() with a status the shell sees by its low byte: 256 is seen as 0,
// and the whole unit takes its place; 257 is seen as 1, and the file is
// left as it was.
TEST(ExitCaller, ExitStatusCountsAsTheShellSeesIt) {
  struct exit_case {
    int status;
    int seen;
  };
  std::string records;
  for (int i = 0; i < 300; ++i) records += "record " + std::to_string(i) + "\n";
  temp_dir dir;
  for (const exit_case& c : {exit_case{256, 0}, exit_case{257, 1}, exit_case{1, 1}}) {
    for_new_and_existing(dir, "exit-" + std::to_string(c.status), [&](const fs::path& folder, const std::string& what) {
      const bool existing = fs::exists(folder / "out.txt");
      const auto r = run_command(exit_caller, {"exit", std::to_string(c.status), (folder / "out.txt").string()});
      EXPECT_EQ(r.status, c.seen) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      if (c.seen == 0) {
        EXPECT_EQ(read_file(folder / "out.txt"), records) << what;
        EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"}) << what;
      } else {
        EXPECT_EQ(entries(folder), existing ? std::vector<std::string>{"out.txt"} : std::vector<std::string>{})
            << what;
        if (existing) {
          EXPECT_EQ(read_file(folder / "out.txt"), "old\n") << what;
        }
      }
    });
  }
}

// A child made by a raw clone (not fork: no fork handler tells the library)
// that calls exit(0) while the parent has a whole unit open with pending
// text lets the parent's unit go: the parent's output is its own, with its
// text once ("first half|second half"), and the pending line on standard
// output comes out once.
TEST(ExitCaller, ChildOfARawCloneLeavesTheOutputsToTheParent) {
  temp_dir dir;
  for_new_and_existing(dir, "clone", [](const fs::path& folder, const std::string& what) {
    test_support::run_limits limits;
    limits.seconds = 60;
    const auto r = run_command(exit_caller, {"clone", (folder / "out.txt").string()}, {}, limits);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "before the clone\n") << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(read_file(folder / "out.txt"), "first half|second half\n") << what;
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"}) << what;
  });
}

// More whole outputs open at once than one block of hidden names holds
// (1100), where the file system has no unnamed files, so that each new file
// has a hidden name in the folder from its start: SIGTERM removes every
// one of them, and the run ends by the signal.  Each output holds two
// descriptors, so the caller needs a hard limit of open files above 2200.
TEST(ExitCaller, TermRemovesTheHiddenFilesOfManyOutputs) {
  constexpr int count = 1100;
  rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * count + 64) {
    GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
  }
  temp_dir dir;
  test_support::run_limits limits;
  limits.seconds = 120;
  test_support::without_unnamed_files(limits);
  test_support::started_program run(exit_caller, {"many-units", std::to_string(count), dir.path().string()}, {},
                                    limits);
  // "open" once every output is open; nothing (the end) where the run failed.
  std::string said;
  char c = 0;
  while (said != "open\n" && ::read(run.output(), &c, 1) == 1) said.push_back(c);
  ASSERT_EQ(said, "open\n");
  const std::vector<std::string> hidden = entries(dir.path());
  static const std::regex hidden_name(R"(\.[0-9]{4}\.txt\.[0-9a-f]{12}\.part)");
  EXPECT_EQ(hidden.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(std::all_of(hidden.begin(), hidden.end(),
                          [](const std::string& name) { return std::regex_match(name, hidden_name); }))
      << hidden.front();
  ::kill(run.pid(), SIGTERM);
  const auto r = run.finish();
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ", " << r.err;
  const std::vector<std::string> left = entries(dir.path());
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.front();
}

// The lock of a copy in place goes with the copy: a forked child that
// still holds the parent's descriptors does not keep another run waiting.
TEST(ExitCaller, ForkedChildDoesNotKeepTheLockOfACopyInPlace) {
  temp_dir dir;
  const fs::path out = hard_linked_output(dir.path());
  test_support::run_limits limits;
  limits.seconds = 60;
  const auto r = run_command(exit_caller, {"fork-then-lock", out.string()}, {}, limits);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_parent_records(out, "in place");
}

// A unit opened whole at the end of the process, by a destructor function
// of the executable (which runs before the library's closing) or by an end
// handler that runs after the closing, is put in place: its content whole,
// no hidden file beside it, and nothing for the sanitizers to report in
// the sanitized build.
TEST(ExitCaller, UnitOpenedAtTheEndOfTheProcessIsPutInPlace) {
  temp_dir dir;
  for (const std::string where : {"destructor", "handler"}) {
    for_new_and_existing(dir, where, [&where](const fs::path& folder, const std::string& what) {
      const auto r = run_command(exit_caller, {"late-file", where, (folder / "out.txt").string()});
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.signal, 0) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(read_file(folder / "out.txt"), "late record 0\nlate record 1\nlate record 2\n") << what;
      EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"}) << what;
    });
  }
}

// The forked child's end under valgrind, in the build as users build it
// (optimized): the child lets its parent's units go without losing any
// memory, and so does the parent at its own end.
TEST(ExitCaller, ForkedChildEndsWithoutLeaksUnderValgrind) {
  if (test_support::sanitized_build) GTEST_SKIP() << "valgrind does not run a sanitized build";
  SUITE_PEER_TOOL(valgrind, "valgrind");
  temp_dir dir;
  const fs::path out = dir.path() / "out.txt";
  test_support::run_limits limits;
  limits.seconds = 300;
  // Without its debugger link, which would make pipes in /tmp.
  const auto r = run_command(valgrind,
                             {"-q", "--vgdb=no", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                              "--error-exitcode=9", "--trace-children=yes", exit_caller, "fork", out.string()},
                             {}, limits);
  // A leak is an error, and makes the exit status valgrind's; what it
  // writes besides (a system call it does not know) is no failure.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "before the fork\n");
  expect_parent_records(out, "under valgrind");
}

// What a static object's destructor writes on standard output comes out
// (the library's closing comes after it), and a failure there is the run's.
TEST(ExitCaller, StaticObjectWritesAtTheEndOfTheProcess) {
  struct late_case {
    std::string mode;
    std::string out;
  };
  const std::string no_space = "Error: writing standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
  // The full device through a link of the test's own folder.
  temp_dir dir;
  const fs::path full = dir.path() / "full";
  fs::create_symlink("/dev/full", full);
  for (const late_case& c : {late_case{"static", "from main\nfrom a static object\n"},
                             late_case{"late", "from a static object\n"}}) {
    SCOPED_TRACE(c.mode);
    auto r = run_command(exit_caller, {c.mode});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Standard output that takes nothing: the failure is the run's.
    r = run_command("sh", {"-c", "exec \"$0\" \"$1\" > \"$2\"", exit_caller, c.mode, full.string()});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, no_space);
  }
}

}  // namespace
