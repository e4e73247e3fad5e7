/*
 * Checks the rotation and averaging transforms on pnm images. Each test builds an image from grey
 * arrays, transforms it, then reads back its type, maximum and samples. After a transform the
 * maximum is the largest sample or the missing value rather than the maximum given, and a result
 * holding only zeros and ones comes out as a bitmap. The single-precision entry point gives the
 * same result as the double one with a widened angle, and an image without samples is refused with
 * a stop.
 */
#include <gtest/gtest.h>

#include "imaging/pnm_class.hpp"
#include "support/support.hpp"

namespace {

using namespace pnm_class;

// Values fill row y = 0 first, x fastest; the list must hold at least w * h values.
grey_array grey(std::int32_t w, std::int32_t h, std::initializer_list<std::int32_t> values_bl) {
  grey_array a(w, h);
  auto it = values_bl.begin();
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) a(x, y) = *it++;
  }
  return a;
}

grey_array grey_of(const pnm_object& image) {
  grey_array a(image.width, image.height);
  assign_2d_data(a, image);
  return a;
}

TEST(PnmRotation, AngleZeroKeepsSamplesAndDerivesTheMaximum) {
  pnm_object image;
  grey_array data = grey(3, 2, {10, 200, 30, 40, 50, 60});
  new_pgm_or_pbm(image, data, 255);
  ASSERT_EQ(pnm_maxval(image), 255);
  rotate_pnm_wrap(image, 0.0);
  // The transform sets the maximum to the largest sample, 200, replacing the 255 given at
  // construction.
  EXPECT_EQ(pnm_maxval(image), 200);
  EXPECT_EQ(pnm_type_wrapper(image).view(), "pgm");
  EXPECT_EQ(grey_of(image), data);
}

TEST(PnmRotation, HalfTurnReversesEveryChannel) {
  channel_arrays planes{grey(2, 2, {1, 2, 3, 4}), grey(2, 2, {5, 6, 7, 8}), grey(2, 2, {9, 10, 11, 250})};
  pnm_object image;
  new_pnm(image, planes);
  // A half turn sends (x, y) to (w - 1 - x, h - 1 - y), so each plane's list comes out reversed,
  // channel by channel.
  rotate_pnm_wrap(image, 3.14159265358979);
  EXPECT_EQ(pnm_type_wrapper(image).view(), "ppm");
  EXPECT_EQ(pnm_maxval(image), 250);
  channel_arrays turned{grey_array(2, 2), grey_array(2, 2), grey_array(2, 2)};
  assign_3d_data(turned, image);
  EXPECT_EQ(turned[0], grey(2, 2, {4, 3, 2, 1}));
  EXPECT_EQ(turned[1], grey(2, 2, {8, 7, 6, 5}));
  EXPECT_EQ(turned[2], grey(2, 2, {250, 11, 10, 9}));
}

TEST(PnmRotation, AverageOfOnlyZerosAndOnesIsABitmap) {
  pnm_object image;
  new_pgm_or_pbm(image, grey(2, 2, {0, 2, 0, 0}));
  rotave_pnm_wrap(image, 2);
  EXPECT_EQ(pnm_type_wrapper(image).view(), "pbm");
  EXPECT_EQ(pnm_maxval(image), 1);
  EXPECT_EQ(grey_of(image), grey(2, 2, {0, 1, 1, 0}));
}

TEST(PnmRotation, MissingValueFillsWhatTheTurnLeavesEmpty) {
  pnm_object image;
  new_pgm_or_pbm(image, grey_array(8, 8, 5));
  const pnm_object unturned = image;
  // Turns by a quarter of pi (45 degrees) with 300 as the missing value, which is also why the
  // maximum becomes 300.
  rotate_pnm_real_wrap_nocov(image, 0.7853982f, 300);
  EXPECT_EQ(pnm_maxval(image), 300);
  grey_array g = grey_of(image);
  EXPECT_EQ(g(0, 0), 300);  // its footprint turns wholly out of the frame
  EXPECT_EQ(g(3, 3), 5);

  // The single-precision angle is widened; a coverage without a missing
  // value is not used.
  pnm_object a = unturned, b = unturned, c = unturned;
  rotate_pnm_real_wrap_nomiss(a, 0.5f);
  rotate_pnm_wrap(b, static_cast<double>(0.5f));
  // A coverage of 0.9 without a missing value must leave the result the same as giving no coverage
  // at all.
  rotate_pnm_wrap(c, static_cast<double>(0.5f), std::nullopt, 0.9f);
  EXPECT_TRUE(pnm_eq_pnm(a, b));
  EXPECT_TRUE(pnm_eq_pnm(a, c));
  EXPECT_NE(grey_of(a), grey_array(8, 8, 5));
}

TEST(PnmRotation, ImageWithoutSamplesIsRefused) {
  pnm_object empty;
  // Stops with exit_error before any transform is attempted.
  auto o = test_support::run_in_process([&] { rotave_pnm_wrap(empty, 4); });
  EXPECT_EQ(o.stop_status, runtime::exit_error);
  EXPECT_EQ(o.err, " PNM_CLASS :: Cannot transform an image without samples\n");
}

}  // namespace
