// The end of a process that calls the library from a main of its own
// (tests/runtime/exit_caller.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_command;
using test_support::temp_dir;

const std::string exit_caller = SUITE_EXIT_CALLER;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, what] : test_support::folder_snapshot(folder)) names.push_back(name);
  return names;
}

TEST(ExitCaller, ForkedChildLeavesTheOutputsToTheParent) {
  temp_dir dir;
  std::string records;
  for (int i = 0; i < 600; ++i) records += "record " + std::to_string(i) + "\n";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    const fs::path folder = dir.path() / (existing ? "existing" : "new");
    fs::create_directory(folder);
    const fs::path out = folder / "out.txt";
    if (existing) test_support::write_file(out, "old\n");
    const auto r = run_command(exit_caller, {"fork", out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "before the fork\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), records);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.txt"});
  }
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
