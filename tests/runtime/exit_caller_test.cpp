// The end of a process that calls the library from a main of its own
// (tests/runtime/exit_caller.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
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

// An ending signal that a second thread takes while the copying thread
// writes a file in place waits for the copy: the file holds the whole new
// content (the signal came after the copy had begun, so never the old one)
// and the process then ends by the signal.  The signal goes to the process
// (the kernel gives it to the thread that does not hold it back) or to the
// second thread itself; each a few times.
TEST(ExitCaller, SignalToAnotherThreadWaitsForTheCopyInPlace) {
  std::string content;
  for (int i = 0; i < 512; ++i) content += std::string(65535, static_cast<char>('a' + i % 26)) + "\n";
  for (const std::string way : {"process", "thread"}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string what = way + ", attempt " + std::to_string(attempt + 1);
      temp_dir dir;
      const fs::path out = hard_linked_output(dir.path());
      test_support::run_limits limits;
      limits.seconds = 300;
      const auto r = run_command(exit_caller, {"signal-in-copy", way, out.string()}, {}, limits);
      EXPECT_EQ(r.signal, SIGTERM) << what << ": status " << r.status << ", " << r.err;
      EXPECT_EQ(r.err, "exit_caller: SIGTERM sent during the copy\n") << what;
      const std::string written = read_file(out);
      EXPECT_TRUE(written == content) << what << ": " << written.size() << " bytes of " << content.size();
      struct stat st {};
      EXPECT_EQ(::stat(out.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_nlink, 2u) << what;
      EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.txt", "out.txt"})) << what;
    }
  }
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

// A unit opened whole in a static object's destructor, after the library
// has closed every unit at the end of the process, is put in place right
// after that destructor: its content whole, no hidden file beside it, and
// nothing for the sanitizers to report in the sanitized build.
TEST(ExitCaller, UnitOpenedInAStaticDestructorIsPutInPlace) {
  temp_dir dir;
  for_new_and_existing(dir, "late-file", [](const fs::path& folder, const std::string& what) {
    const auto r = run_command(exit_caller, {"late-file", (folder / "out.txt").string()});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(read_file(folder / "out.txt"), "late record 0\nlate record 1\nlate record 2\n") << what;
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"}) << what;
  });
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

TEST(ExitCaller, StaticObjectWritesAfterTheEndOfProcessClosing) {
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
