/*
 * Checks the pnm_class image model against hand-worked pictures. Building grey, bitmap and colour
 * images should choose the type and maximum from the values, and bad types, origins or dimensions
 * should stop with status 1 and a fixed message. Origin codes should map the caller's storage
 * order to top-first rows and back, and colour should reduce to grey by a truncated
 * single-precision sum. Assignments into smaller arrays should clip with a warning, and size
 * queries, equality and the info report are checked too. run_in_process captures the output, the
 * error text and any stop.
 */
#include "imaging/pnm_class.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

using pnm_class::channel_arrays;
using pnm_class::grey_array;
using pnm_class::pnm_object;
using test_support::run_in_process;

// A w by h array from its elements in storage order: (0, 0), (1, 0), ...
grey_array array_of(std::int32_t w, std::int32_t h, const std::vector<std::int32_t>& values) {
  // A length mismatch is reported as a failure; the values then fill the array in storage order.
  grey_array a(w, h);
  EXPECT_EQ(values.size(), a.size());
  std::copy(values.begin(), values.end(), a.begin());
  return a;
}

// The channel-1 samples of the picture, rows from the top.
std::vector<std::int32_t> picture(const pnm_object& image, std::int32_t k = 0) {
  std::vector<std::int32_t> v;
  // Reads channel k with y = 0 as the top row, whatever origin the image was built with.
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) v.push_back(pnm_class::sample(image, k, x, y));
  }
  return v;
}

TEST(PnmModel, GreyBuildChoosesTypeAndMaximumFromTheValues) {
  struct build_case {
    std::vector<std::int32_t> values;
    const char* type;
    std::int32_t maxval;
    std::vector<std::int32_t> stored;  // rows from the top
  };
  // All zeros give a pbm with maximum 0, and a largest value of 1 still gives a pbm. 70000 is cut
  // to 65535. Negative values give a pgm with maximum 65535 and are stored unchanged.
  const std::vector<build_case> cases = {
      {{0, 0}, "pbm", 0, {0, 0}},
      {{1, 0}, "pbm", 1, {1, 0}},
      {{2, 0}, "pgm", 2, {2, 0}},
      {{70000, 5}, "pgm", 65535, {65535, 5}},
      {{-3, -7}, "pgm", 65535, {-3, -7}},
  };
  for (const build_case& c : cases) {
    pnm_object image;
    pnm_class::new_pgm_or_pbm(image, array_of(2, 1, c.values));
    EXPECT_EQ(image.type, c.type) << c.values[0];
    EXPECT_EQ(image.maxval, c.maxval) << c.values[0];
    EXPECT_EQ(picture(image), c.stored) << c.values[0];
  }
  pnm_object bitmap;
  // With an explicit maximum of 1, the 200 is cut to 1.
  pnm_class::new_pgm_or_pbm(bitmap, array_of(3, 1, {200, 1, 0}), 1);
  EXPECT_EQ(bitmap.type, "pbm");
  EXPECT_EQ(picture(bitmap), (std::vector<std::int32_t>{1, 1, 0}));
}

TEST(PnmModel, ColourBuildCutsAtTheMaximumAndKeepsNegatives) {
  channel_arrays data{array_of(2, 1, {200, -5}), array_of(2, 1, {1, 2}), array_of(2, 1, {3, 4})};
  pnm_object image;
  // An explicit maximum of 100 cuts 200 but leaves −5 as it is.
  pnm_class::new_pnm(image, data, std::nullopt, 100);
  EXPECT_EQ(image.type, "ppm");
  EXPECT_EQ(picture(image, 0), (std::vector<std::int32_t>{100, -5}));
  EXPECT_EQ(picture(image, 2), (std::vector<std::int32_t>{3, 4}));

  pnm_object empty;
  // With no channels the image still reports samples, its maximum is INT_MIN and its size is 0.
  pnm_class::new_pnm(empty, channel_arrays{});
  EXPECT_TRUE(pnm_class::has_samples(empty));
  EXPECT_EQ(empty.maxval, INT_MIN);
  EXPECT_EQ(empty.type, "ppm");
  EXPECT_EQ(pnm_class::pnm_size(empty), 0);
}

TEST(PnmModel, WrongTypeOrOriginStops) {
  channel_arrays data{array_of(1, 1, {1}), array_of(1, 1, {1}), array_of(1, 1, {1})};
  pnm_object image;
  auto r = run_in_process([&] { pnm_class::new_pnm(image, data, "pnm"); });
  EXPECT_EQ(r.err, " Invalid image type: pnm\n");
  EXPECT_EQ(r.stop_status, 1);
  // Only the lower-case two-letter codes are accepted; upper case, one letter or an unknown pair
  // each stop.
  for (const char* origin : {"BL", "b", "xx"}) {
    r = run_in_process([&] { pnm_class::new_pgm_or_pbm(image, data[0], std::nullopt, origin); });
    EXPECT_EQ(r.err, "STOP PNM_CLASS :: Illegal origin! Should be one of bl, br, tl or tr\n") << origin;
    EXPECT_EQ(r.stop_status, 1);
  }
}

// The picture 3 wide, 2 high with rows 1 2 3 (top) and 4 5 6 (bottom), as a
// caller's array of each origin sees it (storage order: row 0 first).
TEST(PnmModel, OriginCodesNameTheCornerOfElementZero) {
  struct origin_case {
    const char* origin;
    std::vector<std::int32_t> elements;
  };
  // With "bl", element 0 is the bottom-left pixel, so storage begins with the bottom row 4 5 6.
  const std::vector<origin_case> cases = {
      {"bl", {4, 5, 6, 1, 2, 3}},
      {"br", {6, 5, 4, 3, 2, 1}},
      {"tl", {1, 2, 3, 4, 5, 6}},
      {"tr", {3, 2, 1, 6, 5, 4}},
  };
  const std::vector<std::int32_t> top_first = {1, 2, 3, 4, 5, 6};
  for (const origin_case& c : cases) {
    grey_array caller = array_of(3, 2, c.elements);
    pnm_object image;
    pnm_class::new_pgm_or_pbm(image, caller, std::nullopt, c.origin);
    EXPECT_EQ(picture(image), top_first) << c.origin;
    grey_array back;
    // Extracting with the same origin must give back the caller's array unchanged.
    pnm_class::extract_data_as_2darray(back, image, c.origin);
    EXPECT_EQ(back, caller) << c.origin;

    channel_arrays three{caller, caller, caller};
    pnm_class::new_pnm(image, three, "pgm", std::nullopt, c.origin);
    channel_arrays out;
    pnm_class::extract_data_as_array(out, image, c.origin);
    EXPECT_EQ(out[0], caller) << c.origin;
    EXPECT_EQ(out[2], caller) << c.origin;
  }
}

TEST(PnmModel, GreyValueOfColourIsTheTruncatedSinglePrecisionSum) {
  struct grey_case {
    std::int32_t r, g, b, grey;
  };
  // Equal channels can come out one less, as 37 gives 36, because the single-precision sum falls
  // just short before truncation. 255, 0, 0 gives 76.
  const std::vector<grey_case> cases = {
      {255, 255, 255, 255}, {37, 37, 37, 36}, {61, 61, 61, 60}, {255, 0, 0, 76},
      {0, 255, 0, 149},     {0, 0, 255, 29},  {0, 0, 8, 0},     {1, 1, 1, 1},
  };
  for (const grey_case& c : cases) {
    EXPECT_EQ(pnm_class::grey_of_colour(c.r, c.g, c.b), c.grey) << c.r << " " << c.g << " " << c.b;
    channel_arrays data{array_of(1, 1, {c.r}), array_of(1, 1, {c.g}), array_of(1, 1, {c.b})};
    pnm_object image;
    pnm_class::assign_3d_pnm(image, data);
    grey_array grey(1, 1);
    pnm_class::assign_2d_data(grey, image);
    EXPECT_EQ(grey(0, 0), c.grey);
  }
  // Channels at INT_MAX give INT_MAX instead of wrapping.
  EXPECT_EQ(pnm_class::grey_of_colour(INT_MAX, INT_MAX, INT_MAX), INT_MAX);
}

TEST(PnmModel, AssignmentToASmallerArrayClipsAndKeepsTheRest) {
  grey_array source(640, 480);
  for (std::int32_t y = 0; y < 480; ++y) {
    for (std::int32_t x = 0; x < 640; ++x) source(x, y) = x + 1000 * y;
  }
  pnm_object image;
  // A maximum of INT_MAX keeps values up to 639 + 1000·479 from being cut.
  pnm_class::new_pnm(image, channel_arrays{source, source, source}, "pgm", INT_MAX);
  grey_array target(600, 500, -1);
  // The 640-wide source is clipped to 600 columns. Rows from 480 on are left at −1, and the
  // warning goes to stderr without a stop.
  auto r = run_in_process([&] { pnm_class::assign_2d_data(target, image); });
  EXPECT_EQ(r.err, "PNM_CLASS :: Data clipped on assignment: from 640 x 480 to 600 x 480\n");
  EXPECT_FALSE(r.stop_status);
  EXPECT_EQ(target(0, 0), 0);
  EXPECT_EQ(target(599, 479), 599 + 1000 * 479);
  EXPECT_EQ(target(0, 480), -1);
  EXPECT_EQ(target(599, 499), -1);

  channel_arrays three{grey_array(2, 2, -1), grey_array(2, 2, -1), grey_array(2, 2, -1)};
  r = run_in_process([&] { pnm_class::assign_3d_data(three, image); });
  EXPECT_EQ(r.err, "PNM_CLASS :: Data clipped on assignment: from 640 x 480 to 2 x 2\n");
  // three[1](1, 1) = 1 + 1000·1, from the top-left corner of the source.
  EXPECT_EQ(three[1](1, 1), 1 + 1000);
}

TEST(PnmModel, SizeQueries) {
  pnm_object image;
  pnm_class::new_pgm_or_pbm(image, grey_array(4, 3, 9));
  EXPECT_EQ(pnm_class::pnm_size(image), 12);
  EXPECT_EQ(pnm_class::pnm_size(image, 1), 4);
  EXPECT_EQ(pnm_class::pnm_size(image, 2), 3);
  EXPECT_EQ(pnm_class::pnm_maxval(image), 9);
  EXPECT_EQ(pnm_class::pnm_type_wrapper(image), "pgm");
  EXPECT_EQ(pnm_class::pnm_type(4), "pbm");
  EXPECT_EQ(pnm_class::pnm_type(2), "pgm");
  EXPECT_EQ(pnm_class::pnm_type(6), "ppm");
  // Only dimensions 1 and 2 are valid; 3 stops.
  auto r = run_in_process([&] { pnm_class::pnm_size(image, 3); });
  EXPECT_EQ(r.err, "PNM_CLASS :: Illegal dimension: 3. Must be 1 or 2\n");
  EXPECT_EQ(r.stop_status, 1);
}

TEST(PnmModel, EqualityComparesExtentsMaximumTypeAndSamples) {
  pnm_object a, b;
  // Equal samples with maxima 255 and 256 still compare unequal.
  pnm_class::new_pgm_or_pbm(a, array_of(2, 1, {3, 4}), 255);
  pnm_class::new_pgm_or_pbm(b, array_of(2, 1, {3, 4}), 256);
  EXPECT_TRUE(a != b);
  pnm_class::new_pgm_or_pbm(b, array_of(2, 1, {3, 4}), 255);
  EXPECT_TRUE(a == b);
  // The same samples kept once or in three channels.
  grey_array g = array_of(2, 1, {3, 4});
  // A pgm built from three equal channels equals the single-channel one; changing one sample in
  // the third channel makes them unequal.
  pnm_class::new_pnm(b, channel_arrays{g, g, g}, "pgm", 255);
  EXPECT_TRUE(pnm_class::pnm_eq_pnm(a, b));
  pnm_class::new_pnm(b, channel_arrays{g, g, array_of(2, 1, {3, 5})}, "pgm", 255);
  EXPECT_TRUE(pnm_class::pnm_neq_pnm(a, b));
  // A smaller second image with the same leading samples.
  pnm_class::new_pgm_or_pbm(b, array_of(1, 1, {3}), 255);
  EXPECT_FALSE(pnm_class::pnm_eq_pnm(a, b));
  EXPECT_FALSE(pnm_class::pnm_eq_pnm(b, a));
}

TEST(PnmModel, InfoReportsTypeSizeAndSampleRange) {
  pnm_object image;
  pnm_class::new_pgm_or_pbm(image, array_of(3, 1, {7, -2, 40}), 255);
  auto r = run_in_process([&] { pnm_class::pnm_info(image); });
  // The type, size, declared maximum, and actual maximum and minimum are printed in fixed-width
  // fields.
  EXPECT_EQ(r.out,
            "             Type: pgm\n"
            "       Size (wxh):            3  x            1\n"
            "    Maximum value:          255\n"
            " Actual Max value:           40\n"
            " Actual Min value:           -2\n");
}

}  // namespace
