// The image programs over real-world PNM files written by other programs:
// none may crash; the valid raw images are read right, the rest are refused
// with a message and a nonzero status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/pnm_class.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_in_process;
using test_support::run_program;
using test_support::temp_dir;

// The folder of test images; both tests skip when it is not there.
const fs::path pnm_dir = fs::path(SUITE_TESTDATA_DIR) / "pnm";

// What a valid file's header says: type is compared with the read image's type, and width, height
// and maxval with its fields of the same names.
struct header {
  const char* type;
  std::int32_t width, height, maxval;
};

// What the headers of the valid raw files say.
const std::map<std::string, header> valid = {
    {"16_bit_binary.pgm", {"pgm", 20, 100, 65535}}, {"hopper.pnm", {"ppm", 128, 128, 255}},
    {"hopper.ppm", {"ppm", 128, 128, 255}},         {"hopper_16bit.pgm", {"pgm", 128, 128, 65535}},
    {"hopper_1bit.pbm", {"pbm", 128, 128, 1}},      {"hopper_8bit.pgm", {"pgm", 128, 128, 255}},
    {"hopper_8bit.ppm", {"ppm", 128, 128, 255}},
};

// The message that refuses each of the others.
const std::map<std::string, std::string> refused = {
    {"courB08.pbm", "PNM_CLASS :: Not a pbm/pgm/ppm file: courB08.pbm"},
    {"hopper_16bit_plain.pgm", "PNM_CLASS :: ASCII pbm/pgm/pbm not supported!"},
    {"hopper_8bit_plain.pgm", "PNM_CLASS :: ASCII pbm/pgm/pbm not supported!"},
    {"negative_size.ppm", "PNM_CLASS :: Header number too large in image file: negative_size.ppm"},
};

// Only regular files are taken, and they are sorted so that the runs, and any failures, come in
// the same order each time.
std::vector<fs::path> files() {
  std::vector<fs::path> list;
  for (const auto& e : fs::directory_iterator(pnm_dir)) {
    if (e.is_regular_file()) list.push_back(e.path());
  }
  std::sort(list.begin(), list.end());
  return list;
}

// Without a newline, find gives npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each program runs in a fresh folder holding only a copy of the file, given by bare name, so that
// what one run writes cannot reach another.
TEST(ImageTestdata, ProgramsReadTheValidFilesAndRefuseTheRest) {
  if (!fs::exists(pnm_dir)) GTEST_SKIP() << pnm_dir << " is not there";
  for (const fs::path& path : files()) {
    const std::string name = path.filename().string();
    for (const char* program : {"blotgen", "plotgrid", "stackmean"}) {
      temp_dir work;
      fs::copy_file(path, work.path() / name);
      auto r = run_program(program, {name}, work.path());
      // An ASSERT here ends the whole test at the first run killed by a signal, since the other
      // checks would read a broken result.
      ASSERT_EQ(r.signal, 0) << program << " " << name << " died";
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << program << " " << name << ": " << r.status;
      if (valid.count(name)) {
        EXPECT_EQ(r.status, 0) << program << " " << name << ": " << r.err;
      } else {
        EXPECT_NE(r.status, 0) << program << " " << name;
        EXPECT_FALSE(r.err.empty()) << program << " " << name;
        // A file in neither map only has to fail with some message on standard error.
        if (auto m = refused.find(name); m != refused.end()) {
          EXPECT_NE(r.err.find(m->second), std::string::npos) << program << " " << name << ": " << r.err;
        }
      }
      // plotgrid's grid file drops ".pgm" and adds ".ni"; any other name keeps every part:
      // "hopper_8bit.pgm" gives "hopper_8bit.ni", but "hopper.ppm" gives "hopper.ppm.ni".
      if (std::string(program) == "plotgrid" && valid.count(name)) {
        const header& h = valid.at(name);
        std::size_t suffix = name.find(".pgm");
        std::string grid = read_file(work.path() / ((suffix == std::string::npos ? name : name.substr(0, suffix)) + ".ni"));
        std::ostringstream size;
        // Width and height are each right-aligned in 12 columns: 128 and 128 give nine spaces,
        // "128", nine spaces, "128".
        size << std::setw(12) << h.width << std::setw(12) << h.height;
        EXPECT_EQ(first_line(grid), size.str()) << name;
      }
    }
  }
}

TEST(ImageTestdata, HeadersOfTheValidFiles) {
  if (!fs::exists(pnm_dir)) GTEST_SKIP() << pnm_dir << " is not there";
  for (const auto& [name, h] : valid) {
    pnm_class::pnm_object image;
    const std::string path = (pnm_dir / name).string();
    // The file is read in process, so that a message written on standard error fails the check
    // below before the fields are compared.
    auto r = run_in_process([&] { pnm_class::pnm_read(image, path); });
    EXPECT_EQ(r.err, "") << name;
    ASSERT_TRUE(pnm_class::has_samples(image)) << name;
    EXPECT_EQ(image.type, h.type) << name;
    EXPECT_EQ(image.width, h.width) << name;
    EXPECT_EQ(image.height, h.height) << name;
    EXPECT_EQ(image.maxval, h.maxval) << name;
  }
}

}  // namespace
