// Shared by the tests of the image transforms and the image programs: images
// made from a formula, comparison within a tolerance, the programs' plain
// outputs of one image, and what a file written in place keeps.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/image_array.hpp"
#include "support/support.hpp"

namespace image_test_helpers {

using image_array::array2d;

// An image whose pixel (x, y) is f(x, y).
template <class T, class F>
array2d<T> image(std::int32_t w, std::int32_t h, F f) {
  array2d<T> a(w, h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) a(x, y) = static_cast<T>(f(x, y));
  }
  return a;
}

// An image of distinct values, 1 + x + 10 y.
inline array2d<double> distinct(std::int32_t w, std::int32_t h) {
  return image<double>(w, h, [](int x, int y) { return 1.0 + x + 10.0 * y; });
}

// The same pixels in double precision.
template <class T>
array2d<double> as_double(const array2d<T>& a) {
  return image<double>(a.width(), a.height(), [&](int x, int y) { return static_cast<double>(a(x, y)); });
}

// A double-precision result rounded as the forms for images of type T round
// it: to the nearest integer, halves away from zero, or to single precision.
template <class T>
array2d<T> narrowed(const array2d<double>& a) {
  return image<T>(a.width(), a.height(), [&](int x, int y) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      return std::lround(a(x, y));
    } else {
      return static_cast<float>(a(x, y));
    }
  });
}

// Turns by quarters and halves with the 15-digit pi leave footprints off the
// pixel edges by rounding amounts; the slivers they clip off are nearly flat
// polygons, whose areas (from the squared cross product) keep noise of up to
// a few 1e-9 of a pixel.
inline constexpr double leakage = 1e-8;

// Turns by quarters of an image whose extents w and h have an even sum
// carry every pixel onto a pixel or wholly out of the frame.  The old pixel
// that `quarters` quarter turns (0 to 3) bring to new(x, y), or none when
// new(x, y) comes from outside the frame.
inline std::optional<std::pair<std::int32_t, std::int32_t>> turned_source(int quarters, std::int32_t w,
                                                                          std::int32_t h, std::int32_t x,
                                                                          std::int32_t y) {
  std::int32_t sx = x;
  std::int32_t sy = y;
  if (quarters == 1) {
    sx = (w + h) / 2 - 1 - y;
    sy = (h - w) / 2 + x;
  } else if (quarters == 2) {
    sx = w - 1 - x;
    sy = h - 1 - y;
  } else if (quarters == 3) {
    sx = (w - h) / 2 + y;
    sy = (w + h) / 2 - 1 - x;
  }
  if (sx < 0 || sx >= w || sy < 0 || sy >= h) return std::nullopt;
  return std::pair{sx, sy};
}

// Every element of a within tolerance of the same element of b, the
// tolerance taken relative to the largest magnitude in b (at least 1).
inline void expect_near(const array2d<double>& a, const array2d<double>& b, double tolerance) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  double scale = 1.0;
  for (const double v : b) scale = std::max(scale, std::fabs(v));
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) EXPECT_NEAR(a(x, y), b(x, y), tolerance * scale) << x << "," << y;
  }
}

// The image programs and the name each writes for the input "in.pgm".
struct image_output {
  std::string program;
  std::string output;
};
inline const std::vector<image_output> image_outputs = {
    {"blotgen", "in.mask"}, {"plotgrid", "in.ni"}, {"stackmean", "in_ave.pgm"}};

// A side x side checkerboard of 0 and 200, as a PGM file.  At the side of 64
// every program's output of it is larger than 4 KiB (2048 runs, 4096 grid
// values, 4096 samples).
inline std::string checkerboard(std::int32_t side = 64) {
  std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  pgm.reserve(pgm.size() + static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) pgm.push_back((x + y) % 2 == 0 ? '\0' : static_cast<char>(200));
  }
  return pgm;
}

// What the program writes for the 64 x 64 checkerboard under a plain new name.
inline std::string plain_output(const image_output& o) {
  test_support::temp_dir dir;
  test_support::write_file(dir.path() / "in.pgm", checkerboard());
  auto r = test_support::run_program(o.program, {"in.pgm"}, dir.path());
  EXPECT_EQ(r.status, 0) << o.program << ": " << r.err;
  return test_support::read_file(dir.path() / o.output);
}

// A run ended by SIGALRM after the seconds, should it hang.
inline test_support::run_limits within(unsigned seconds) {
  test_support::run_limits limits;
  limits.seconds = seconds;
  return limits;
}

// Gives the file (a link itself, not what it leads to) to the user.
inline void give_to(const std::filesystem::path& p, std::pair<unsigned, unsigned> user) {
  ASSERT_EQ(::lchown(p.c_str(), user.first, user.second), 0) << p << ": " << std::strerror(errno);
}

// What a file written in place keeps, as one line: its inode, owner, mode
// and number of links ("missing" where it is gone).
inline std::string kept_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::ostringstream line;
  line << "inode " << st.st_ino << ", owner " << st.st_uid << ", mode " << std::oct << (st.st_mode & 07777)
       << std::dec << ", " << st.st_nlink << " links";
  return line.str();
}

}  // namespace image_test_helpers
