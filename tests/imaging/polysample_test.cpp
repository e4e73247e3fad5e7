#include "imaging/polysample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using image_array::array2d;
using polysample::polysamp;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// An image from its values in storage order (x fastest, y = 0 first).
array2d<double> image(std::int32_t w, std::int32_t h, std::initializer_list<double> values) {
  array2d<double> a(w, h);
  std::copy(values.begin(), values.end(), a.begin());
  return a;
}

struct point {
  double x;
  double y;
};

// Node arrays of an nx by ny grid, node (p, q) placed by f.
template <class F>
std::array<std::vector<double>, 2> grid(std::int32_t nx, std::int32_t ny, F f) {
  std::array<std::vector<double>, 2> nodes;
  for (std::int32_t q = 0; q <= ny; ++q) {
    for (std::int32_t p = 0; p <= nx; ++p) {
      const point n = f(p, q);
      nodes[0].push_back(n.x);
      nodes[1].push_back(n.y);
    }
  }
  return nodes;
}

struct options {
  options(std::optional<double> m = std::nullopt, bool i = false, std::optional<float> c = std::nullopt)
      : missing(m), intensive(i), coverage(c) {}
  std::optional<double> missing;
  bool intensive;
  std::optional<float> coverage;
};

// The value of one footprint, its corners in cyclic order.
double sample(const array2d<double>& old, const std::array<point, 4>& c, const options& o = {}) {
  // Node order is (0,0), (1,0), (0,1), (1,1); the cycle runs (0,0), (1,0), (1,1), (0,1).
  const std::vector<double> xs{c[0].x, c[1].x, c[3].x, c[2].x};
  const std::vector<double> ys{c[0].y, c[1].y, c[3].y, c[2].y};
  array2d<double> out(1, 1, -12345.0);
  polysamp(old, xs, ys, out, o.missing, o.intensive, o.coverage);
  return out(0, 0);
}

std::array<point, 4> box(double x0, double y0, double x1, double y1) {
  return {point{x0, y0}, point{x1, y0}, point{x1, y1}, point{x0, y1}};
}

// Area of a simple polygon by the shoelace formula.
double shoelace(const std::array<point, 4>& c) {
  double twice = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    const point& a = c[k];
    const point& b = c[(k + 1) % c.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::abs(twice) / 2.0;
}

// A small deterministic generator for the randomised checks.
struct lcg {
  std::uint64_t state;
  double uniform(double lo, double hi) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

TEST(Polysamp, IdentityGridGivesTheOldImageBack) {
  const array2d<double> old = image(4, 3, {1.5, -2.0, 3.25, 0.0, 7.0, 1e-300, -1e300, 9.0, 2.0, 4.0, 6.0, 8.0});
  const auto nodes = grid(4, 3, [](int p, int q) { return point{double(p), double(q)}; });
  for (const std::optional<double> missing : {std::optional<double>{}, std::optional<double>{-999.0}}) {
    array2d<double> out(4, 3);
    polysamp(old, nodes[0], nodes[1], out, missing);
    EXPECT_EQ(out, old);
    polysamp(old, nodes[0], nodes[1], out, missing, true);
    EXPECT_EQ(out, old);
  }
}

TEST(Polysamp, WorkedFootprints) {
  const array2d<double> fours = image(2, 2, {4.0, 4.0, 4.0, 4.0});
  const array2d<double> good_and_missing = image(2, 1, {8.0, -1.0});
  const array2d<double> ramp = image(3, 3, {1.0, 2.0, 0.0, 3.0, 4.0, 0.0, 0.0, 0.0, 0.0});
  struct row {
    const char* what;
    const array2d<double>* old;
    std::array<point, 4> corners;
    options opts;
    double expected;
  };
  const row rows[] = {
      {"wholly outside", &fours, box(5.0, 0.0, 6.0, 1.0), {}, 0.0},
      {"wholly outside, missing", &fours, box(-3.0, 0.0, -2.0, 1.0), {-1.0}, -1.0},
      {"wholly outside, intensive", &fours, box(0.0, -2.0, 1.0, -1.0), {std::nullopt, true}, 0.0},
      {"wholly outside, missing, intensive", &fours, box(0.0, 2.0, 1.0, 3.0), {-1.0, true}, -1.0},
      {"half outside", &fours, box(-0.5, 0.0, 0.5, 1.0), {}, 2.0},
      {"half outside, missing in force", &fours, box(-0.5, 0.0, 0.5, 1.0), {-1.0}, 2.0},
      {"half outside, coverage, nothing missing", &fours, box(1.5, 1.0, 2.5, 2.0), {-1.0, false, 0.9f}, 2.0},
      {"half missing, no coverage", &good_and_missing, box(0.5, 0.0, 1.5, 1.0), {-1.0}, 8.0},
      {"half missing, coverage 0.5", &good_and_missing, box(0.5, 0.0, 1.5, 1.0), {-1.0, false, 0.5f}, 8.0},
      {"half missing, coverage 0.6", &good_and_missing, box(0.5, 0.0, 1.5, 1.0), {-1.0, false, 0.6f}, -1.0},
      // A footprint on the missing pixel that grazes the good one by a
      // sliver: no data, whatever coverage is asked for.
      {"grazing a good pixel", &good_and_missing, box(1.0 - 1e-12, 0.0, 2.0 - 1e-12, 1.0), {-1.0}, -1.0},
      {"grazing a good pixel, lower coverage", &good_and_missing, box(1.0 - 1e-12, 0.0, 2.0 - 1e-12, 1.0),
       {-1.0, false, 1e-9f}, -1.0},
      {"grazing a good pixel, intensive", &good_and_missing, box(1.0 - 1e-12, 0.0, 2.0 - 1e-12, 1.0), {-1.0, true},
       -1.0},
      {"grazing a good pixel, turned", &good_and_missing,
       {point{1.0 - 1e-12, 0.0}, point{2.0, 1e-12}, point{2.0 + 1e-12, 1.0}, point{1.0, 1.0 - 1e-12}}, {-1.0}, -1.0},
      // A footprint outside the frame that reaches into it by a sliver below
      // 1e-6 of its area (2^-21) lies outside it; 2^-19 is inside, unscaled.
      {"grazing the frame", &fours, box(-1.0 + 0x1p-21, 0.0, 0x1p-21, 1.0), {-1.0}, -1.0},
      {"grazing the frame, coverage", &fours, box(2.0 - 0x1p-21, 1.0, 3.0 - 0x1p-21, 2.0), {-1.0, false, 0.5f},
       -1.0},
      {"grazing the frame, intensive", &fours, box(0.0, 2.0 - 0x1p-21, 1.0, 3.0 - 0x1p-21), {-1.0, true}, -1.0},
      {"grazing the frame, turned", &fours,
       {point{0.5, -1.0 + 0x1p-11}, point{1.0, -0.5 + 0x1p-11}, point{0.5, 0x1p-11}, point{0.0, -0.5 + 0x1p-11}},
       {-1.0}, -1.0},
      {"grazing the frame, no missing value", &fours, box(-1.0 + 0x1p-21, 0.0, 0x1p-21, 1.0), {}, 0x1p-19},
      {"reaching into the frame", &fours, box(-1.0 + 0x1p-19, 0.0, 0x1p-19, 1.0), {-1.0}, 0x1p-17},
      {"reaching into the frame, intensive", &fours, box(-1.0 + 0x1p-19, 0.0, 0x1p-19, 1.0), {-1.0, true}, 0x1p-17},
      {"missing pixel, aligned", &good_and_missing, box(1.0, 0.0, 2.0, 1.0), {-1.0}, -1.0},
      {"missing pixel, inside", &good_and_missing, box(1.2, 0.1, 1.7, 0.9), {-1.0}, -1.0},
      {"missing pixel, intensive", &good_and_missing, box(1.2, 0.1, 1.7, 0.9), {-1.0, true}, -1.0},
      {"only missing pixels covered", &good_and_missing, box(1.2, -0.5, 2.5, 0.9), {-1.0}, -1.0},
      {"zero area on x = 1", &fours, {point{1, 0.2}, point{1, 0.2}, point{1, 0.8}, point{1, 0.8}}, {}, 0.0},
      {"zero area on y = 1, missing", &fours, {point{0.2, 1}, point{1.8, 1}, point{1.8, 1}, point{0.2, 1}}, {-1.0},
       -1.0},
      {"2 by 2 block", &ramp, box(0.0, 0.0, 2.0, 2.0), {}, 10.0},
      {"2 by 2 block, intensive", &ramp, box(0.0, 0.0, 2.0, 2.0), {std::nullopt, true}, 2.5},
      {"2 by 2 block, clockwise", &ramp, {point{0, 0}, point{0, 2}, point{2, 2}, point{2, 0}}, {}, 10.0},
      // A result equal to the missing value is stored as it is, not divided.
      {"sum equal to missing, intensive", &ramp, box(0.0, 0.0, 2.0, 2.0), {10.0, true}, 10.0},
      {"sum not missing, intensive", &ramp, box(0.0, 0.0, 2.0, 2.0), {9.0, true}, 2.5},
      // Within one pixel: value times the footprint's area.
      {"small square in a pixel", &ramp, box(1.25, 1.25, 1.75, 1.75), {}, 1.0},
      {"small square in a pixel, intensive", &ramp, box(1.25, 1.25, 1.75, 1.75), {std::nullopt, true}, 4.0},
      // A diamond of area 2 centred on the corner shared by four pixels.
      {"diamond", &ramp, {point{1, 0}, point{2, 1}, point{1, 2}, point{0, 1}}, {}, 5.0},
      {"diamond, intensive", &ramp, {point{1, 0}, point{2, 1}, point{1, 2}, point{0, 1}}, {std::nullopt, true}, 2.5},
      // A footprint with a corner that is not a number covers no data.
      {"corner not a number", &fours, box(0.0, 0.0, nan, 1.0), {}, 0.0},
      {"corner infinite, missing", &fours, box(-inf, 0.0, 1.0, 1.0), {-1.0}, -1.0},
      // Corners beyond the 32-bit range: the part inside the frame counts.
      {"huge footprint", &fours, box(-3e9, -5e9, 4e9, 6e9), {}, 16.0},
      {"huge footprint, wholly outside", &fours, box(3e9, 0.0, 4e9, 1.0), {-1.0}, -1.0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(sample(*r.old, r.corners, r.opts), r.expected) << r.what;
  }
}

TEST(Polysamp, MissingValueThatIsNotANumberMarksNoPixel) {
  const array2d<double> old = image(2, 1, {nan, 3.0});
  // The pixel that is not a number is good data and spreads into the result.
  EXPECT_TRUE(std::isnan(sample(old, box(0.5, 0.0, 1.5, 1.0), {nan})));
  EXPECT_EQ(sample(old, box(1.0, 0.0, 2.0, 1.0), {nan}), 3.0);
  EXPECT_TRUE(std::isnan(sample(old, box(3.0, 0.0, 4.0, 1.0), {nan})));
}

// Footprints over a constant image of 1.0 yield their own area, and
// axis-parallel boxes over an image of distinct values yield the sum of value
// times overlap, both computed here without clipping.
TEST(Polysamp, AgreesWithIndependentAreas) {
  lcg rng{12345};
  const array2d<double> ones(7, 5, 1.0);
  for (int n = 0; n < 200; ++n) {
    // A convex quadrilateral: four points on an ellipse at rising angles.
    const double cx = rng.uniform(2.0, 5.0), cy = rng.uniform(1.5, 3.5);
    const double rx = rng.uniform(0.1, 1.5), ry = rng.uniform(0.1, 1.4);
    const double turn = rng.uniform(0.0, 6.3);
    std::array<point, 4> c;
    double angle = rng.uniform(0.0, 1.5);
    for (point& p : c) {
      const double u = rx * std::cos(angle), v = ry * std::sin(angle);
      p = {cx + u * std::cos(turn) - v * std::sin(turn), cy + u * std::sin(turn) + v * std::cos(turn)};
      angle += rng.uniform(0.3, 1.55);
    }
    const double area = shoelace(c);
    EXPECT_NEAR(sample(ones, c), area, 1e-11) << n;
    EXPECT_NEAR(sample(ones, c, {std::nullopt, true}), 1.0, 1e-11) << n;
    std::reverse(c.begin(), c.end());
    EXPECT_NEAR(sample(ones, c), area, 1e-11) << n;
  }

  array2d<double> values(6, 4);
  for (std::int32_t y = 0; y < 4; ++y) {
    for (std::int32_t x = 0; x < 6; ++x) values(x, y) = 1.0 + x + 10.0 * y;
  }
  auto overlap = [](double lo, double hi, double cell) {
    return std::max(0.0, std::min(hi, cell + 1.0) - std::max(lo, cell));
  };
  for (int n = 0; n < 200; ++n) {
    const double x0 = rng.uniform(-2.0, 6.0), y0 = rng.uniform(-2.0, 4.0);
    const double x1 = x0 + rng.uniform(0.0, 3.0), y1 = y0 + rng.uniform(0.0, 3.0);
    double expected = 0.0;
    for (std::int32_t y = 0; y < 4; ++y) {
      for (std::int32_t x = 0; x < 6; ++x) expected += values(x, y) * overlap(x0, x1, x) * overlap(y0, y1, y);
    }
    EXPECT_NEAR(sample(values, box(x0, y0, x1, y1)), expected, 1e-11) << n;
  }
}

TEST(Polysamp, CrossedFootprintStaysWithinItsBuffers) {
  const array2d<double> old(3, 3, 1.0);
  // A bow-tie whose clipped pieces keep up to 11 vertices in one pixel, more
  // than any convex footprint leaves: accepted, with the fan area of its pieces.
  const double v =
      sample(old, {point{0.469, 1.531}, point{2.964, 0.434}, point{0.145, 2.697}, point{2.146, 0.931}});
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(v, 0.0);
}

TEST(Polysamp, CoverageWithoutMissingValueIsIgnoredWithAMessage) {
  const array2d<double> old = image(3, 2, {1, 2, 3, 4, 5, 6});
  const auto nodes = grid(2, 2, [](int p, int q) { return point{0.3 + 1.2 * p, 0.1 + 0.9 * q}; });
  array2d<double> plain(2, 2), with_coverage(2, 2);
  polysamp(old, nodes[0], nodes[1], plain);
  const auto o = test_support::run_in_process([&] {
    polysamp(old, nodes[0], nodes[1], with_coverage, std::nullopt, false, 0.5f);
  });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err,
            " POLYSAMPLE :: Specifying coverage without specifying' a missing value is meaningless. "
            "Ignoring this option\n");
  EXPECT_EQ(with_coverage, plain);
}

TEST(Polysamp, EmptyExtents) {
  const array2d<double> old = image(2, 2, {1, 2, 3, 4});
  // No output pixels: nothing is read from the (empty) node arrays.
  array2d<double> none(0, 3);
  polysamp(old, {}, {}, none, -1.0);
  EXPECT_EQ(none, array2d<double>(0, 3));

  // An old image without pixels: every footprint yields the missing value or 0.
  const auto nodes = grid(2, 2, [](int p, int q) { return point{-0.5 + p, -0.5 + q}; });
  array2d<double> out(2, 2, 7.0);
  polysamp(array2d<double>(0, 2), nodes[0], nodes[1], out);
  EXPECT_EQ(out, array2d<double>(2, 2, 0.0));
  polysamp(array2d<double>(2, 0), nodes[0], nodes[1], out, -1.0, true);
  EXPECT_EQ(out, array2d<double>(2, 2, -1.0));
}

TEST(Polysamp, SameArrayAsOldAndNewImage) {
  array2d<double> img(5, 4);
  for (std::int32_t y = 0; y < 4; ++y) {
    for (std::int32_t x = 0; x < 5; ++x) img(x, y) = (x == 2 && y == 1) ? -1.0 : 3.0 * x - y * y;
  }
  // A turned, shrunk grid: footprints straddle several pixels.
  const auto nodes = grid(5, 4, [](int p, int q) {
    return point{0.4 + 0.9 * p - 0.3 * q, 0.2 + 0.25 * p + 0.85 * q};
  });
  array2d<double> separate(5, 4);
  polysamp(img, nodes[0], nodes[1], separate, -1.0, false, 0.3f);
  polysamp(img, nodes[0], nodes[1], img, -1.0, false, 0.3f);
  EXPECT_EQ(img, separate);
}

TEST(Polysamp, TooFewNodesEndTheProgram) {
  const array2d<double> old(2, 2, 1.0);
  const auto nodes = grid(2, 1, [](int p, int q) { return point{double(p), double(q)}; });
  array2d<double> out(2, 2, 5.0);
  const auto o = test_support::run_in_process([&] { polysamp(old, nodes[0], nodes[1], out); });
  ASSERT_TRUE(o.stop_status);
  EXPECT_EQ(*o.stop_status, 1);
  EXPECT_EQ(o.err, " POLYSAMPLE :: Too few nodes for a new image of 2 x 2: 9 needed\n");
  EXPECT_EQ(out, array2d<double>(2, 2, 5.0));
}

}  // namespace
