/*
 * Runs plotgrid on a 25000 by 2 PGM and checks the text grid it writes to wide.ni: a size line, an
 * index-range line, then the samples row by row, bottom row first, with each long row carried on
 * into a further line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_cases.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_file;

SUITE_PROGRAM_CASES(PlotgridCase, "plotgrid");

TEST(Plotgrid, LongRowsGoOnInFurtherLines) {
  // 25000 by 2: the bottom row all 7, the top row all 200.
  const int w = 25000;
  // P5 stores the top row first, so the 200 bytes come before the 7 bytes.
  std::string image = "P5\n25000 2\n255\n" + std::string(w, '\xc8') + std::string(w, '\x07');
  temp_dir dir;
  write_file(dir.path() / "wide.pgm", image);
  auto r = run_program("plotgrid", {"wide.pgm"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream grid(read_file(dir.path() / "wide.ni"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(grid, line);) lines.push_back(line);
  // Two header lines plus two lines for each of the two rows.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "       25000           2");
  EXPECT_EQ(lines[1], "           0       24999           0           1");
  std::string seven = "       7", two_hundred = "     200";
  auto repeated = [](const std::string& field, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += field;
    return s;
  };
  // Each field is 8 characters wide, and this row breaks after 20000 fields: 25000 = 20000 + 5000.
  EXPECT_EQ(lines[2], repeated(seven, 20000));
  EXPECT_EQ(lines[3], repeated(seven, 5000));
  EXPECT_EQ(lines[4], repeated(two_hundred, 20000));
  EXPECT_EQ(lines[5], repeated(two_hundred, 5000));
}

}  // namespace
