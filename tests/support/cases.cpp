/*
 * Runs end-to-end case folders. case_names lists the subfolders of a cases folder in sorted order.
 * run_case copies a case's in/ into a fresh temporary folder, runs the program there with the
 * arguments from args, and checks the signal, exit status, standard output and standard error
 * through GoogleTest. It then compares the files left in the working folder against in/ minus the
 * deleted list plus out/, and compares the bytes of each out/ file that is present.
 */
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/support.hpp"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// A missing file reads as empty, so an absent args, stdout or stderr means no arguments or empty
// expected output.
std::string read_if_there(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

// A trailing newline adds no empty last line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the
// empty middle line as an argument.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Names are relative paths such as "sub/x", so nested files compare across in/, out/ and the
    // working folder; symlinks count alongside regular files.
    if (e.is_regular_file() || e.is_symlink()) names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

}  // namespace

std::vector<std::string> case_names(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void run_case(const std::string& program, const std::string& case_dir) {
  fs::path dir(case_dir);
  temp_dir work;
  if (fs::exists(dir / "in")) fs::copy(dir / "in", work.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::string> args = lines_of(read_if_there(dir / "args"));
  program_result r = run_program(program, args, work.path());
  std::string status_text = read_if_there(dir / "status");
  // std::stoi stops at the first non-digit, so "3\n" gives 3; an empty or missing status means 0.
  int expected_status = status_text.empty() ? 0 : std::stoi(status_text);
  EXPECT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.status, expected_status) << "exit status; stderr was:\n" << r.err;
  EXPECT_EQ(r.out, read_if_there(dir / "stdout")) << "standard output";
  EXPECT_EQ(r.err, read_if_there(dir / "stderr")) << "standard error";

  std::set<std::string> expected = files_below(dir / "in");
  for (const auto& name : lines_of(read_if_there(dir / "deleted"))) expected.erase(name);
  std::set<std::string> outputs = files_below(dir / "out");
  expected.insert(outputs.begin(), outputs.end());
  std::set<std::string> present = files_below(work.path());
  EXPECT_EQ(present, expected) << "files in the working folder after the run";
  for (const auto& name : outputs) {
    // A missing output file is already reported by the set comparison, so it is skipped here
    // instead of being reported twice.
    if (!fs::exists(work.path() / name)) continue;
    EXPECT_EQ(read_file(work.path() / name), read_file(dir / "out" / name)) << "output file " << name;
  }
}

}  // namespace test_support
