// coordlist and echomodel over the shared folder of real-world MOL2 files
// (written by other programs): none may crash, the valid ones are read
// right, the malformed ones are refused with a message and a nonzero
// status.  Skipped when the folder is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path mol2_dir = fs::path(SUITE_TESTDATA_DIR) / "mol2";

// The atom count and the coordinates by atom id, taken from the file by a
// plain reading of its MOLECULE and ATOM records.
struct file_atoms {
  int count = -1;
  std::map<int, std::array<double, 3>> coords;
};

file_atoms atoms_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos || line[line.find_first_not_of(' ')] == '#') continue;
    lines.push_back(line);
  }
  file_atoms result;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].rfind("@<TRIPOS>MOLECULE", 0) == 0) std::istringstream(lines[i + 2]) >> result.count;
    if (lines[i].rfind("@<TRIPOS>ATOM", 0) == 0) {
      for (int k = 1; k <= result.count && i + k < lines.size(); ++k) {
        std::istringstream fields(lines[i + k]);
        int id = 0;
        std::string name;
        std::array<double, 3> xyz{};
        if (fields >> id >> name >> xyz[0] >> xyz[1] >> xyz[2]) result.coords[id] = xyz;
      }
    }
  }
  return result;
}

// coordlist's listing: the count, then per atom its name and coordinates.
struct listing {
  int count = -1;
  std::vector<std::array<double, 3>> coords;
};

listing parse_listing(const std::string& out) {
  std::istringstream in(out);
  listing result;
  std::string line;
  if (std::getline(in, line)) result.count = std::stoi(line);
  while (std::getline(in, line)) {
    std::array<double, 3> xyz{};
    for (std::size_t c = 0; c < 3; ++c) xyz[c] = std::stod(line.substr(6 + 10 * c, 10));
    result.coords.push_back(xyz);
  }
  return result;
}

std::vector<fs::path> mol2_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(mol2_dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(RealMolecules, NoneCrashesAndEachIsReadOrRefused) {
  if (!fs::is_directory(mol2_dir)) GTEST_SKIP() << "no folder " << mol2_dir;
  test_support::temp_dir work;
  int valid = 0;
  for (const fs::path& file : mol2_files()) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    const test_support::program_result list = test_support::run_program("coordlist", {file.string()}, work.path());
    const test_support::program_result echo = test_support::run_program("echomodel", {file.string()}, work.path());
    for (const auto* r : {&list, &echo}) {
      EXPECT_EQ(r->signal, 0);
      EXPECT_TRUE(r->status >= 0 && r->status <= 2) << r->status;
      if (r->status != 0) {
        // One clear line, naming the file or the fault.
        EXPECT_FALSE(r->err.empty());
        EXPECT_EQ(r->err.find('\n'), r->err.size() - 1) << r->err;
      }
    }
    EXPECT_EQ(list.status, echo.status);
    EXPECT_EQ(list.err, echo.err);

    if (starts_with(name, "cve-2026") || starts_with(name, "truncated-record")) {
      // A coordinate missing or replaced by a type: the read error.
      EXPECT_EQ(list.status, 2);
      EXPECT_TRUE(starts_with(list.err, "Error: file \"" + file.string() + "\", line ")) << list.err;
      continue;
    }
    if (starts_with(name, "5sun")) {
      // Its residues name the alpha carbon as their root atom; the model
      // holds each residue as the id range from its smallest atom id, and
      // refuses a file whose roots say otherwise.
      EXPECT_EQ(list.status, 1);
      EXPECT_EQ(list.err, "Error! The root atom (2) of substructure 1 is inconsistent with the atom list (1)\n");
      EXPECT_TRUE(list.out.empty());
      continue;
    }
    // Every other file is read: the count and the coordinates of the file.
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    const file_atoms expected = atoms_of(file);
    const listing got = parse_listing(list.out);
    EXPECT_EQ(got.count, expected.count);
    ASSERT_EQ(got.coords.size(), static_cast<std::size_t>(std::max(expected.count, 0)));
    EXPECT_EQ(expected.coords.size(), got.coords.size());
    for (const auto& [id, xyz] : expected.coords) {
      ASSERT_TRUE(id >= 1 && static_cast<std::size_t>(id) <= got.coords.size()) << id;
      for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(got.coords[static_cast<std::size_t>(id - 1)][c], xyz[c], 5e-5);
    }
    // What echomodel writes reads back into the same listing.
    ASSERT_EQ(echo.status, 0) << echo.err;
    test_support::write_file(work.path() / "echo.mol2", echo.out);
    const test_support::program_result again = test_support::run_program("coordlist", {"echo.mol2"}, work.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, list.out);
    ++valid;
  }
  EXPECT_GT(valid, 0);
}

}  // namespace
