/*
 * Checks the translation and rotation forms of the image transforms against pixels worked out by
 * hand. Whole-pixel shifts should copy pixels, half-pixel shifts should average neighbours, and
 * output grids of other extents should sum or split the old pixels. Totals should be conserved
 * away from the edges. Integer results should round halves away from zero and clamp to the type's
 * range, and the converting forms should match the double-precision core. The tests also cover
 * missing values, displacements that are not numbers, coverage given without a missing value, and
 * outputs with no pixels.
 */
#include "imaging/image_transforms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "image_test_helpers.hpp"
#include "support/support.hpp"

namespace {

using image_array::array2d;
using image_test_helpers::distinct;
using image_test_helpers::image;
using namespace image_transforms;

TEST(Translate, ZeroDisplacementKeepsTheImageInEveryForm) {
  const auto d = distinct(5, 3);
  const auto f = image<float>(5, 3, [](int x, int y) { return 0.1f * x - 3.7f * y; });
  const auto i = image<std::int32_t>(5, 3, [](int x, int y) { return 100 * x - 7 * y; });
  // Every form runs both without and with a missing value of -1; at zero displacement neither
  // choice may change any pixel.
  for (const bool with_missing : {false, true}) {
    const std::optional<double> md = with_missing ? std::optional<double>(-1.0) : std::nullopt;
    const std::optional<float> mf = with_missing ? std::optional<float>(-1.0f) : std::nullopt;
    const std::optional<std::int32_t> mi = with_missing ? std::optional<std::int32_t>(-1) : std::nullopt;
    array2d<double> out_d(5, 3);
    translate_image_real8_sub(d, {0.0, 0.0}, out_d, md, 0.5f);
    EXPECT_EQ(out_d, d);
    // Cleared between forms so a form that writes nothing cannot pass on the previous form's
    // result.
    out_d.fill(0.0);
    translate_image_realdelta(d, {0.0f, 0.0f}, out_d, md);
    EXPECT_EQ(out_d, d);
    EXPECT_EQ(translate_function(d, {0.0, 0.0}, md), d);
    EXPECT_EQ(translate_function_realdelta(d, {0.0f, 0.0f}, md), d);
    auto copy_d = d;
    // The in-place forms are applied twice to the same copy, so each must leave it unchanged for
    // the next.
    translate_inplace(copy_d, {0.0, 0.0}, md);
    EXPECT_EQ(copy_d, d);
    translate_inplace_realdelta(copy_d, {0.0f, 0.0f}, md);
    EXPECT_EQ(copy_d, d);

    array2d<float> out_f(5, 3);
    translate_image_real_wrap(f, {0.0f, 0.0f}, out_f, mf);
    EXPECT_EQ(out_f, f);
    EXPECT_EQ(translate_function_real_wrap(f, {0.0f, 0.0f}, mf), f);
    auto copy_f = f;
    translate_inplace_real_wrap(copy_f, {0.0f, 0.0f}, mf);
    EXPECT_EQ(copy_f, f);

    array2d<std::int32_t> out_i(5, 3);
    translate_image_integer_wrap(i, {0.0, 0.0}, out_i, mi);
    EXPECT_EQ(out_i, i);
    EXPECT_EQ(translate_function_integer_wrap(i, {0.0, 0.0}, mi), i);
    auto copy_i = i;
    translate_inplace_integer_wrap(copy_i, {0.0, 0.0}, mi);
    EXPECT_EQ(copy_i, i);
  }
}

TEST(Translate, WholePixelShiftsCopyPixels) {
  const auto old = distinct(4, 3);
  // A default optional means no missing value, so pixels from outside the frame come back as 0;
  // with -9 they come back as -9.
  for (const std::optional<double> missing : {std::optional<double>{}, std::optional<double>{-9.0}}) {
    const double empty = missing.value_or(0.0);
    const auto one = translate_function(old, {1.0, 0.0}, missing);
    const auto two = translate_function(old, {2.0, -1.0}, missing);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        // A displacement (1, 0) makes new(x, y) = old(x + 1, y), so the last column comes from
        // outside. With (2, -1), new(0, 1) = old(2, 0) = 3.
        EXPECT_EQ(one(x, y), x + 1 < 4 ? old(x + 1, y) : empty) << x << "," << y;
        EXPECT_EQ(two(x, y), x + 2 < 4 && y >= 1 ? old(x + 2, y - 1) : empty) << x << "," << y;
      }
    }
  }
}

TEST(Translate, HalfPixelShiftsAverageNeighbours) {
  const auto old = distinct(4, 3);
  const auto right = translate_function(old, {0.5, 0.0});
  // Shifting the other way with a missing value: the first column's
  // footprint lies half outside and keeps half a pixel, unscaled.
  const auto left = translate_function(old, {-0.5, 0.0}, -1.0);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      // For example right(0, 0) = 0.5·1 + 0.5·2 = 1.5, while right(3, 0) lies half outside and
      // keeps 0.5·4 = 2, because outside counts as zero.
      EXPECT_EQ(right(x, y), x + 1 < 4 ? 0.5 * old(x, y) + 0.5 * old(x + 1, y) : 0.5 * old(x, y));
      EXPECT_EQ(left(x, y), x > 0 ? 0.5 * old(x - 1, y) + 0.5 * old(x, y) : 0.5 * old(x, y));
    }
  }
}

TEST(Translate, OtherExtentsKeepTheTotal) {
  const auto old = distinct(4, 6);
  array2d<double> half(2, 3);
  // At zero displacement a 2 x 3 grid over a 4 x 6 image gives each output pixel the sum of a 2 x
  // 2 block, so half(0, 0) = 1 + 2 + 11 + 12 = 26. The 8 x 12 grid spreads each old pixel over
  // four output pixels at a quarter each.
  translate_image_real8_sub(old, {0.0, 0.0}, half);
  array2d<double> twice(8, 12);
  translate_image_real8_sub(old, {0.0, 0.0}, twice);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(half(x, y),
                old(2 * x, 2 * y) + old(2 * x + 1, 2 * y) + old(2 * x, 2 * y + 1) + old(2 * x + 1, 2 * y + 1));
    }
  }
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(twice(x, y), 0.25 * old(x / 2, y / 2));
  }
}

// Images of many rows are resampled some rows at a time; the rows where one
// such band ends and the next begins move like any other, in place too.
TEST(Translate, TallImagesShiftAndTurnWhole) {
  // 201 rows, with an odd count, so the band boundaries and the last row both get exercised.
  const std::int32_t h = 201;
  const auto old = image<double>(3, h, [](int x, int y) { return 1.0 + x + 3.0 * y; });
  const auto up = translate_function(old, {0.0, 1.0}, -1.0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(up(x, y), y + 1 < h ? old(x, y + 1) : -1.0) << x << "," << y;
  }
  auto same = old;
  translate_inplace(same, {0.0, 1.0}, -1.0);
  EXPECT_EQ(same, up);

  array2d<double> half(1, 100);
  translate_image_real8_sub(image<double>(2, 200, [](int x, int y) { return 1.0 + x + 3.0 * y; }), {0.0, 0.0}, half);
  // Each output row sums two old rows of the two-wide image: (1+6y)+(2+6y)+(4+6y)+(5+6y) = 12 +
  // 24y.
  for (int y = 0; y < 100; ++y) EXPECT_EQ(half(0, y), 12.0 + 24.0 * y) << y;

  const auto ints = image<std::int32_t>(3, h, [](int x, int y) { return 7 * x - 5 * y; });
  const auto reversed = image<std::int32_t>(3, h, [&](int x, int y) { return ints(2 - x, h - 1 - y); });
  // A turn by the 15-digit pi is a half turn, which brings old(2 − x, h − 1 − y) to (x, y); the
  // integer forms are expected to give that exactly.
  EXPECT_EQ(rotate_image_integerd_fn(ints, 3.14159265358979), reversed);
  auto turned = ints;
  rotate_inplace_integerd_wrap(turned, 3.14159265358979, -1000);
  EXPECT_EQ(turned, reversed);
}

// The integral over the image is kept under a shift that moves nothing out
// of the frame.
TEST(Translate, ConservesTheTotalAwayFromTheEdges) {
  // Columns 0–2 and 9–11 and rows 0–2 and 6–8 are zero, so every shift below three pixels keeps
  // the nonzero block inside the frame.
  const auto old = image<double>(12, 9, [](int x, int y) {
    return (x < 3 || x > 8 || y < 3 || y > 5) ? 0.0 : std::sin(1.0 + x * 0.7 + y * 1.3) * 50.0;
  });
  const double total = std::accumulate(old.begin(), old.end(), 0.0);
  const displacement_double shifts[] = {{0.3, -0.7}, {-1.6, 1.25}, {2.9, 2.0}, {-0.01, 0.999}};
  for (const auto& d : shifts) {
    const auto moved = translate_function(old, d);
    // The tolerance allows only for floating-point summation noise; anything leaving the frame
    // would show up far above it.
    EXPECT_NEAR(std::accumulate(moved.begin(), moved.end(), 0.0), total, 1e-11) << d[0] << "," << d[1];
  }
}

TEST(Translate, IntegerResultsRoundHalvesAwayFromZero) {
  // The top row holds 3 and 4 and the bottom row holds −3 and −4. A half-pixel shift gives (3 +
  // 4)/2 = ±3.5 at x = 0, and half of ±4 at x = 1, where the footprint is half outside.
  const auto old = image<std::int32_t>(2, 2, [](int x, int y) { return (3 + x) * (y == 0 ? 1 : -1); });
  const auto moved = translate_function_integer_wrap(old, {0.5, 0.0});
  EXPECT_EQ(moved(0, 0), 4);   // 3.5
  EXPECT_EQ(moved(0, 1), -4);  // -3.5
  EXPECT_EQ(moved(1, 0), 2);
  EXPECT_EQ(moved(1, 1), -2);
  auto same = old;
  translate_inplace_integer_wrap(same, {0.5, 0.0});
  EXPECT_EQ(same, moved);
}

TEST(Translate, IntegerResultsBeyondTheRangeTakeItsEnds) {
  // The 1 x 1 output sums all four pixels, ±8e9, which is beyond the int32 range and so is clamped
  // to its ends.
  const array2d<std::int32_t> high(2, 2, 2000000000), low(2, 2, -2000000000);
  array2d<std::int32_t> out(1, 1);
  translate_image_integer_wrap(high, {0.0, 0.0}, out);
  EXPECT_EQ(out(0, 0), std::numeric_limits<std::int32_t>::max());
  translate_image_integer_wrap(low, {0.0, 0.0}, out);
  EXPECT_EQ(out(0, 0), std::numeric_limits<std::int32_t>::min());
}

// The converting forms give the double-precision core's result, rounded to
// their type, also onto a grid of other extents.
TEST(Translate, ConvertingFormsFollowTheCore) {
  // The −7 planted in each input equals the missing value, so the check covers data that happens
  // to hold the missing value.
  const auto ints = image<std::int32_t>(5, 4, [](int x, int y) { return (x == 1 && y == 2) ? -7 : 13 * x - 5 * y; });
  const auto floats = image<float>(5, 4, [](int x, int y) { return (x == 3 && y == 0) ? -7.0f : 0.37f * x - 1.1f * y; });
  const displacement_single delta{0.3f, -0.45f};
  // Widening float to double is exact, so the core and the single-precision forms see the same
  // displacement.
  const displacement_double wide{double(delta[0]), double(delta[1])};

  array2d<double> core(3, 6);
  translate_image_real8_sub(image<double>(5, 4, [&](int x, int y) { return ints(x, y); }), wide, core, -7.0, 0.5f);
  array2d<std::int32_t> out_i(3, 6);
  translate_image_integer_wrap(ints, wide, out_i, -7, 0.5f);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out_i(x, y), std::lround(core(x, y))) << x << "," << y;
  }
  // The comparison above would also pass if the missing value never appeared, so this checks that
  // some pixel actually carries −7.
  EXPECT_NE(std::count(out_i.begin(), out_i.end(), -7), 0);

  translate_image_real8_sub(image<double>(5, 4, [&](int x, int y) { return floats(x, y); }), wide, core, -7.0, 0.5f);
  array2d<float> out_f(3, 6);
  translate_image_real_wrap(floats, delta, out_f, -7.0f, 0.5f);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out_f(x, y), static_cast<float>(core(x, y))) << x << "," << y;
  }
  // The in-place form, an output of the input's own extents, and the function form must all agree.
  auto same_f = floats;
  translate_inplace_real_wrap(same_f, delta, -7.0f, 0.5f);
  array2d<float> sized_f(5, 4);
  translate_image_real_wrap(floats, delta, sized_f, -7.0f, 0.5f);
  EXPECT_EQ(same_f, sized_f);
  EXPECT_EQ(translate_function_real_wrap(floats, delta, -7.0f, 0.5f), sized_f);

  // Single-precision displacements of double images are widened exactly.
  const auto d = distinct(5, 4);
  auto same_d = d;
  translate_inplace_realdelta(same_d, delta, 6.0);
  // Widening the float displacement exactly means the realdelta forms match translate_function
  // with the widened delta.
  EXPECT_EQ(same_d, translate_function(d, wide, 6.0));
  EXPECT_EQ(translate_function_realdelta(d, delta, 6.0), same_d);
}

TEST(Translate, MissingValueComesBackExactly) {
  // 0.1f is not 0.1: it must survive the widening and narrowing unchanged.
  const array2d<float> f(3, 2, 2.5f);
  // new(0, 0) covers halves of old(1) and old(2), giving 2.5. new(1, 0) is half outside and gives
  // 1.25. new(2, 0) is wholly outside and takes the missing value.
  const auto moved_f = translate_function_real_wrap(f, {1.5f, 0.0f}, 0.1f);
  EXPECT_EQ(moved_f(0, 0), 2.5f);
  EXPECT_EQ(moved_f(1, 0), 1.25f);
  EXPECT_EQ(moved_f(2, 0), 0.1f);
  const array2d<std::int32_t> i(3, 2, 40);
  // Moving by −7 rows in a 2-row image takes every footprint out of the frame, so every pixel is
  // the missing value.
  const auto moved_i = translate_function_integer_wrap(i, {0.0, -7.0}, -999);
  EXPECT_EQ(moved_i, array2d<std::int32_t>(3, 2, -999));
}

TEST(Translate, DisplacementThatIsNotANumberLeavesNoData) {
  const auto old = distinct(3, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN displacement without a missing value gives all zeros; an infinite displacement with −2
  // gives all −2.
  EXPECT_EQ(translate_function(old, {nan, 0.0}), array2d<double>(3, 3, 0.0));
  EXPECT_EQ(translate_function(old, {0.0, std::numeric_limits<double>::infinity()}, -2.0),
            array2d<double>(3, 3, -2.0));
}

TEST(Translate, CoverageWithoutMissingValueChangesNothingSilently) {
  const auto old = distinct(4, 3);
  array2d<double> plain(3, 3), with_coverage(3, 3);
  translate_image_real8_sub(old, {0.25, 0.5}, plain);
  // run_in_process captures the stop status and the error text, so a stop or a message from the
  // coverage argument would show here.
  const auto o = test_support::run_in_process([&] {
    translate_image_real8_sub(old, {0.25, 0.5}, with_coverage, std::nullopt, 0.9f);
    // Each output pixel takes a quarter of four pixels of 1, which still rounds back to 1.
    auto ints = translate_function_integer_wrap(image<std::int32_t>(2, 2, [](int, int) { return 1; }), {0.5, 0.5},
                                                std::nullopt, 0.9f);
    EXPECT_EQ(ints(0, 0), 1);
  });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(with_coverage, plain);
}

TEST(Translate, OutputWithoutPixelsIsLeftAlone) {
  const auto old = distinct(3, 2);
  // Zero columns but four rows: the call must neither write nor resize.
  array2d<double> none(0, 4);
  translate_image_real8_sub(old, {0.5, 0.0}, none, -1.0, 0.5f);
  EXPECT_EQ(none, array2d<double>(0, 4));
  array2d<std::int32_t> none_i(2, 0);
  translate_image_integer_wrap(image<std::int32_t>(3, 2, [](int, int) { return 5; }), {0.5, 0.0}, none_i);
  EXPECT_TRUE(none_i.empty());
  EXPECT_TRUE(translate_function_real_wrap(array2d<float>(0, 0), {1.0f, 1.0f}).empty());
}

}  // namespace
