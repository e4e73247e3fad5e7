/*
 * Builds four random 16-bit PGMs with a no-data value and runs stackmean on them. It then reads
 * the output back and checks that each pixel is the integer mean of its values other than 1000,
 * and that the max value is the largest mean.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imaging/pnm_class.hpp"
#include "runtime/units.hpp"
#include "support/program_cases.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_file;

SUITE_PROGRAM_CASES(StackmeanCase, "stackmean");

TEST(Stackmean, AveragedImageReadsBackAsTheMeanOfTheCountedValues) {
  // Four 16-bit 9 x 6 images with random values, 1000 standing for no data.
  const int w = 9, h = 6, images = 4, missing = 1000;
  // A fixed seed keeps the images the same from run to run.
  std::mt19937 random(11);
  std::vector<long long> sum(w * h, 0);
  std::vector<int> count(w * h, 0);
  temp_dir dir;
  std::vector<std::string> args = {"--missing=1000", "--outfile=mean.pgm"};
  for (int n = 0; n < images; ++n) {
    std::string image = "P5\n9 6\n65535\n";
    for (int i = 0; i < w * h; ++i) {
      // About one value in four is missing, and a random sample that happens to equal 1000 also
      // counts as missing.
      int v = random() % 4 == 0 ? missing : static_cast<int>(random() % 65536);
      // With a maxval above 255, each sample takes two bytes, high byte first.
      image.push_back(static_cast<char>(v >> 8));
      image.push_back(static_cast<char>(v & 0xff));
      if (v != missing) {
        sum[static_cast<std::size_t>(i)] += v;
        ++count[static_cast<std::size_t>(i)];
      }
    }
    std::string name = "img" + std::to_string(n) + ".pgm";
    write_file(dir.path() / name, image);
    args.push_back(name);
  }
  auto r = run_program("stackmean", args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  pnm_class::pnm_object mean;
  pnm_class::pnm_read(mean, (dir.path() / "mean.pgm").string());
  runtime::close_all_units();
  ASSERT_TRUE(pnm_class::has_samples(mean));
  EXPECT_EQ(mean.type, "pgm");
  ASSERT_EQ(mean.width, w);
  ASSERT_EQ(mean.height, h);
  int largest = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t i = static_cast<std::size_t>(x + w * y);
      // The mean is truncated: 7 and 8 give 15 / 2 = 7. A pixel with no counted value is expected
      // to be 0.
      int expected = count[i] == 0 ? 0 : static_cast<int>(sum[i] / count[i]);
      largest = std::max(largest, expected);
      EXPECT_EQ(pnm_class::sample(mean, 0, x, y), expected) << x << ", " << y;
    }
  }
  EXPECT_EQ(mean.maxval, largest);
}

}  // namespace
