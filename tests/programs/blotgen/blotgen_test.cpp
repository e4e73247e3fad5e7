/*
 * Runs blotgen on binary PGM grey images, 16-bit and 8-bit, and reads back the mask file it writes
 * next to the image. The mask is a sequence of length-framed records: the text RLE, the number of
 * zero pixels, then one start and length pair per run of zeros, with pixels numbered from 1 in row
 * order. The checks compare the listed pixels with the zeros put into the image, require the runs
 * to be ordered and maximal, and check the file's total size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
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

// The case folders beside this file are also run end to end.
SUITE_PROGRAM_CASES(BlotgenCase, "blotgen");

// A reader of framed binary records of its own: a 4-byte little-endian
// length, the payload, the same length again, up to the end of the file.
std::vector<std::string> framed_records(const std::string& file) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  // Builds the value from byte p+3 down to byte p, so the first byte is the least significant;
  // bytes 05 00 00 00 give 5.
  auto length_at = [&](std::size_t p) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n * 256 + static_cast<unsigned char>(file[p + static_cast<std::size_t>(i)]);
    return static_cast<std::size_t>(n);
  };
  while (pos < file.size()) {
    EXPECT_LE(pos + 4, file.size());
    std::size_t n = length_at(pos);
    // A frame whose payload or closing length would run past the end fails the check, and the loop
    // stops rather than read out of range.
    EXPECT_LE(pos + 8 + n, file.size());
    if (pos + 8 + n > file.size()) break;
    records.push_back(file.substr(pos + 4, n));
    EXPECT_EQ(length_at(pos + 4 + n), n) << "closing length of record " << records.size();
    pos += 8 + n;
  }
  return records;
}

// Reads a signed 32-bit little-endian integer at offset; the callers check the payload's size
// first.
std::int32_t int_at(const std::string& payload, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(payload[offset + static_cast<std::size_t>(i)]);
  return static_cast<std::int32_t>(v);
}

TEST(Blotgen, MaskListsEveryZeroPixelAsRuns) {
  // A 37 x 23 16-bit image with zeros scattered and in runs across row ends.
  const int w = 37, h = 23;
  std::mt19937 random(7);
  std::vector<int> values(static_cast<std::size_t>(w * h));
  // About one pixel in three is zero; the rest lie between 1 and 60000, so no nonzero sample is
  // mistaken for zero.
  for (auto& v : values) v = random() % 3 == 0 ? 0 : static_cast<int>(random() % 60000 + 1);
  // Indices 30 to 79 are 50 zero pixels that cross the row ends at indices 36 and 73, so one run
  // must continue from row to row.
  for (int i = 30; i < 80; ++i) values[static_cast<std::size_t>(i)] = 0;
  // The last pixel is zero, so a run has to end exactly at the end of the image.
  values.back() = 0;
  std::string image = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
  std::set<std::int32_t> zeros;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // With maxval above 255, each sample is two bytes, high byte first.
    image.push_back(static_cast<char>(values[i] >> 8));
    image.push_back(static_cast<char>(values[i] & 0xff));
    // Pixel numbers count from 1 in row order, as the mask lists them.
    if (values[i] == 0) zeros.insert(static_cast<std::int32_t>(i + 1));
  }
  temp_dir dir;
  write_file(dir.path() / "scatter.pgm", image);
  auto r = run_program("blotgen", {"scatter.pgm"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  std::string mask = read_file(dir.path() / "scatter.mask");
  std::vector<std::string> records = framed_records(mask);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "RLE");
  ASSERT_EQ(records[1].size(), 4u);
  // The count record gives the number of zero pixels, not the number of runs.
  EXPECT_EQ(int_at(records[1], 0), static_cast<std::int32_t>(zeros.size()));
  std::set<std::int32_t> listed;
  std::int32_t previous_end = -1;  // no run yet: the first may start at pixel 1
  for (std::size_t i = 2; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), 8u);
    std::int32_t start = int_at(records[i], 0), length = int_at(records[i], 4);
    EXPECT_GT(start, previous_end + 1) << "runs are longest and in order";
    for (std::int32_t p = start; p < start + length; ++p) listed.insert(p);
    previous_end = start + length - 1;
  }
  EXPECT_EQ(listed, zeros);
  // Each frame adds 8 bytes: RLE takes 3+8 = 11, the count 4+8 = 12, which makes 23, and each run
  // 8+8 = 16.
  EXPECT_EQ(mask.size(), 23 + 16 * (records.size() - 2));
}

TEST(Blotgen, ZeroAtTheLastPixelOfALargeImage) {
  // 640 x 480 = 307200 one-byte pixels (maxval 255), all 1 except the last, which gives one run
  // starting at 307200.
  std::string image = "P5\n640 480\n255\n" + std::string(640 * 480 - 1, '\x01') + std::string(1, '\0');
  temp_dir dir;
  write_file(dir.path() / "corner.pgm", image);
  auto r = run_program("blotgen", {"corner.pgm"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> records = framed_records(read_file(dir.path() / "corner.mask"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(int_at(records[2], 0), 307200);
  EXPECT_EQ(int_at(records[2], 4), 1);
}

}  // namespace
