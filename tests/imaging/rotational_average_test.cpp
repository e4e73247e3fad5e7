#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "image_test_helpers.hpp"
#include "imaging/image_transforms.hpp"
#include "support/support.hpp"

namespace {

using image_array::array2d;
using image_test_helpers::as_double;
using image_test_helpers::distinct;
using image_test_helpers::expect_near;
using image_test_helpers::image;
using image_test_helpers::leakage;
using image_test_helpers::narrowed;
using namespace image_transforms;

// The forms of one converting element type.
template <class T>
struct average_forms {
  void (*sub)(const array2d<T>&, std::int32_t, array2d<T>&, std::optional<T>, std::optional<float>);
  array2d<T> (*fn)(const array2d<T>&, std::int32_t, std::optional<T>, std::optional<float>);
  void (*inplace)(array2d<T>&, std::int32_t, std::optional<T>, std::optional<float>);
};

const average_forms<float> single_forms{rotave_real_sub, rotave_real_fn, rotave_real_inplace_sub};
const average_forms<std::int32_t> integer_forms{rotave_integer_sub, rotave_integer_fn, rotave_integer_inplace_sub};

// Runs every form and checks the results: on the image's own grid against
// `own`, onto the extents of `resized` against it.
template <class T>
void expect_every_form(const average_forms<T>& forms, const array2d<T>& image, std::int32_t n,
                       std::optional<std::type_identity_t<T>> missing, std::optional<float> coverage,
                       const array2d<T>& own, const array2d<T>& resized) {
  array2d<T> out(resized.width(), resized.height());
  forms.sub(image, n, out, missing, coverage);
  EXPECT_EQ(out, resized);
  EXPECT_EQ(forms.fn(image, n, missing, coverage), own);
  auto same = image;
  forms.inplace(same, n, missing, coverage);
  EXPECT_EQ(same, own);
}

// The core's mean onto a grid of the given extents.
array2d<double> core_mean(const array2d<double>& old, std::int32_t n, std::int32_t w, std::int32_t h,
                          std::optional<double> missing, std::optional<float> coverage) {
  array2d<double> out(w, h);
  if (missing) {
    rotave_resize_real8_sub(old, n, out, *missing, coverage);
  } else {
    rotave_resize_real8_sub_nomiss(old, n, out);
  }
  return out;
}

// The forms of type T give the core's mean rounded to T, on the image's grid
// and onto 3 by 5; a coverage without a missing value is dropped.
template <class T>
void expect_forms_follow_the_cores(const average_forms<T>& forms, const array2d<T>& image, std::int32_t n,
                                   std::optional<std::type_identity_t<T>> missing, float coverage) {
  const auto wide = as_double(image);
  std::optional<double> missing_wide;
  if (missing) missing_wide = static_cast<double>(*missing);
  const auto own = core_mean(wide, n, image.width(), image.height(), missing_wide, coverage);
  const auto resized = core_mean(wide, n, 3, 5, missing_wide, coverage);
  expect_every_form(forms, image, n, missing, coverage, narrowed<T>(own), narrowed<T>(resized));
}

TEST(RotationalAverage, OneRotationIsTheImageResampled) {
  const auto old = distinct(4, 3);
  array2d<double> out(4, 3);
  rotave_resize_real8_sub_nomiss(old, 1, out);
  EXPECT_EQ(out, old);
  auto with_gap = old;
  with_gap(1, 2) = -1.0;
  out.fill(0.0);
  rotave_resize_real8_sub(with_gap, 1, out, -1.0, 0.5f);
  EXPECT_EQ(out, with_gap);
  EXPECT_EQ(rotave_real8_fn(with_gap, 1, -1.0), with_gap);

  // Onto a grid of other extents: the image resampled at angle 0.
  array2d<double> fine(8, 6);
  rotave_resize_real8_sub_nomiss(old, 1, fine);
  EXPECT_EQ(fine, rotate_resize_image_real8_fn(old, 0.0, {8, 6}));
  rotave_resize_real8_sub(with_gap, 1, fine, -1.0);
  EXPECT_EQ(fine, rotate_resize_image_real8_fn(with_gap, 0.0, {8, 6}, -1.0));

  // In place the image is the only term, missing pixels included.
  auto same = old;
  rotave_real8_sub_nomiss(same, 1);
  EXPECT_EQ(same, old);
  same = with_gap;
  rotave_real8_sub(same, 1, -1.0, 0.9f);
  EXPECT_EQ(same, with_gap);

  const auto f = image<float>(4, 3, [](int x, int y) { return 0.1f * x - 3.7f * y; });
  const auto i = image<std::int32_t>(4, 3, [](int x, int y) { return 100 * x - 7 * y; });
  expect_every_form(single_forms, f, 1, std::nullopt, std::nullopt, f, f);
  expect_every_form(single_forms, f, 1, std::optional<float>(f(2, 1)), 0.5f, f, f);
  expect_every_form(integer_forms, i, 1, std::nullopt, std::nullopt, i, i);
  expect_every_form(integer_forms, i, 1, std::optional<std::int32_t>(i(0, 0)), 0.5f, i, i);
}

// Each quarter turn of a 2 by 2 image moves every pixel onto another one.
TEST(RotationalAverage, FourTurnsOfTwoByTwoGiveTheMeanEverywhere) {
  const auto old = image<double>(2, 2, [](int x, int y) { return 1.0 + x + 2.0 * y + (x * y) * 2.0; });  // 1 2 3 6
  expect_near(rotave_real8_fn(old, 4), array2d<double>(2, 2, 3.0), leakage);
  auto same = old;
  rotave_real8_sub_nomiss(same, 4);
  expect_near(same, array2d<double>(2, 2, 3.0), leakage);
  const auto ints = image<std::int32_t>(2, 2, [&](int x, int y) { return static_cast<std::int32_t>(old(x, y)); });
  EXPECT_EQ(rotave_integer_fn(ints, 4), array2d<std::int32_t>(2, 2, 3));
  EXPECT_EQ(rotave_integer_fn(ints, 4, -5, 0.5f), array2d<std::int32_t>(2, 2, 3));
}

// An image with n-fold symmetry about the frame's centre is its own average.
TEST(RotationalAverage, SymmetricImageIsItsOwnAverage) {
  const auto fourfold = image<double>(6, 6, [](int x, int y) {
    const double dx = x + 0.5 - 3.0, dy = y + 0.5 - 3.0;
    return dx * dx + dy * dy + 0.3 * dx * dx * dy * dy;
  });
  expect_near(rotave_real8_fn(fourfold, 4), fourfold, leakage);
  expect_near(rotave_real8_fn(fourfold, 4, -1.0, 0.5f), fourfold, leakage);
  const auto twofold = image<double>(5, 4, [](int x, int y) {
    const double dx = x + 0.5 - 2.5, dy = y + 0.5 - 2.0;
    return 10.0 + dx * dy + dx * dx;
  });
  expect_near(rotave_real8_fn(twofold, 2), twofold, leakage);
  auto same = twofold;
  rotave_real8_sub(same, 2, -1.0);
  expect_near(same, twofold, leakage);
}

// Content inside the circle inscribed in the frame keeps its total through
// every turn, so the plain average keeps it too.
TEST(RotationalAverage, KeepsTheTotalOfContentInsideTheFrame) {
  const auto old = image<double>(14, 14, [](int x, int y) {
    const double dx = x + 0.5 - 7.0, dy = y + 0.5 - 7.0;
    return dx * dx + dy * dy < 25.0 ? 10.0 + std::sin(1.0 + 0.7 * x + 1.3 * y) * 5.0 : 0.0;
  });
  const double total = std::accumulate(old.begin(), old.end(), 0.0);
  for (const std::int32_t n : {2, 5, 7}) {
    const auto mean = rotave_real8_fn(old, n);
    EXPECT_NEAR(std::accumulate(mean.begin(), mean.end(), 0.0), total, 1e-9) << n;
    array2d<double> coarse(7, 10);
    rotave_resize_real8_sub_nomiss(old, n, coarse);
    EXPECT_NEAR(std::accumulate(coarse.begin(), coarse.end(), 0.0), total, 1e-9) << n;
    auto same = old;
    rotave_real8_sub_nomiss(same, n);
    EXPECT_NEAR(std::accumulate(same.begin(), same.end(), 0.0), total, 1e-9) << n;
  }
}

// Turn k of n is by k * (2 / n) * 3.14159265358979 (pi to 15 digits), and the
// mean is the sum of the turned copies in turn order divided by n.
TEST(RotationalAverage, TurnsAreEqualStepsOfFifteenDigitPi) {
  const auto old = distinct(5, 4);
  for (const std::int32_t n : {2, 3, 5}) {
    const double step = (2.0 / n) * 3.14159265358979;
    array2d<double> sum(3, 6, 0.0);
    for (int k = 0; k < n; ++k) {
      const auto turned = rotate_resize_image_real8_fn(old, k * step, {3, 6});
      for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 3; ++x) sum(x, y) = sum(x, y) + turned(x, y);
      }
    }
    for (double& v : sum) v = v / n;
    array2d<double> mean(3, 6);
    rotave_resize_real8_sub_nomiss(old, n, mean);
    EXPECT_EQ(mean, sum) << n;
  }
}

// On the image's own grid the resampled term 0 is the image itself, so the
// in-place cores and the resizing cores agree.
TEST(RotationalAverage, InPlaceCoresAgreeWithTheResizingCores) {
  auto old = distinct(5, 4);
  old(0, 1) = -2.0;
  old(3, 3) = -2.0;
  array2d<double> out(5, 4);
  rotave_resize_real8_sub_nomiss(old, 3, out);
  auto same = old;
  rotave_real8_sub_nomiss(same, 3);
  EXPECT_EQ(same, out);
  rotave_resize_real8_sub(old, 6, out, -2.0, 0.4f);
  same = old;
  rotave_real8_sub(same, 6, -2.0, 0.4f);
  EXPECT_EQ(same, out);
}

// Turns of a 3 by 3 image by quarters carry the corners onto one another: an
// output corner is the mean of the corners that hold data, and keeps the
// missing value when none does.  The rounding slivers of good pixels that a
// missing corner's turned footprint grazes never stand in for it, with or
// without a coverage.
TEST(RotationalAverage, MissingPixelsAreLeftOutOfTheMean) {
  const double m = -1.0;
  for (const std::optional<float> coverage : {std::optional<float>(), std::optional<float>(0.5f)}) {
    auto old = distinct(3, 3);
    const double tolerance = leakage * 23.0;  // the largest value
    old(0, 0) = m;
    const double corners = (old(2, 0) + old(2, 2) + old(0, 2)) / 3.0;
    const double edges = (old(1, 0) + old(2, 1) + old(1, 2) + old(0, 1)) / 4.0;
    array2d<double> out(3, 3);
    rotave_resize_real8_sub(old, 4, out, m, coverage);
    auto same = old;
    rotave_real8_sub(same, 4, m, coverage);
    for (const auto* mean : {&out, &same}) {
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{2, 0}, std::pair{2, 2}, std::pair{0, 2}}) {
        EXPECT_NEAR((*mean)(x, y), corners, tolerance) << x << "," << y;
      }
      EXPECT_NEAR((*mean)(1, 0), edges, tolerance);
      EXPECT_NEAR((*mean)(1, 1), old(1, 1), tolerance);
    }

    old(2, 0) = old(2, 2) = old(0, 2) = m;
    rotave_resize_real8_sub(old, 4, out, m, coverage);
    same = old;
    rotave_real8_sub(same, 4, m, coverage);
    auto ints = image<std::int32_t>(3, 3, [&](int x, int y) { return static_cast<std::int32_t>(old(x, y)); });
    rotave_integer_inplace_sub(ints, 4, -1, coverage);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{2, 0}, std::pair{2, 2}, std::pair{0, 2}}) {
      EXPECT_EQ(out(x, y), m);
      EXPECT_EQ(same(x, y), m);
      EXPECT_EQ(ints(x, y), -1);
    }
    EXPECT_NEAR(out(1, 0), edges, tolerance);
  }
}

// Four turns of an image that is not square, its extents of even sum: a
// pixel that a quarter turn brings in from outside the frame is missing in
// that turn (the sliver by which its footprint grazes the frame's edge is no
// data), so each pixel is the mean of the turns that bring it data.  A
// constant image stays constant; with one missing pixel, each mean leaves
// it out.
TEST(RotationalAverage, FourTurnsOfOblongImagesAverageTheTurnsWithData) {
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{3, 1}, {1, 3}, {5, 3}, {2, 4}, {6, 2}};
  const double m = -1.0;
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " by " + std::to_string(h));
    const array2d<double> flat(w, h, 100.0);
    expect_near(rotave_real8_fn(flat, 4, m), flat, leakage);
    EXPECT_EQ(rotave_real_fn(array2d<float>(w, h, 100.0f), 4, -1.0f), array2d<float>(w, h, 100.0f));
    EXPECT_EQ(rotave_integer_fn(array2d<std::int32_t>(w, h, 100), 4, -1), array2d<std::int32_t>(w, h, 100));
    auto same = array2d<std::int32_t>(w, h, 100);
    rotave_integer_inplace_sub(same, 4, -1, 0.5f);
    EXPECT_EQ(same, array2d<std::int32_t>(w, h, 100));

    for (std::int32_t missing_at = -1; missing_at < w * h; ++missing_at) {
      auto old = distinct(w, h);
      if (missing_at >= 0) old.data()[missing_at] = m;
      const auto expected = image<double>(w, h, [&, w = w, h = h](int x, int y) {
        double sum = 0.0;
        int count = 0;
        for (int quarters = 0; quarters < 4; ++quarters) {
          const auto source = image_test_helpers::turned_source(quarters, w, h, x, y);
          if (source && old(source->first, source->second) != m) {
            sum += old(source->first, source->second);
            ++count;
          }
        }
        return count > 0 ? sum / count : m;
      });
      const auto mean = rotave_real8_fn(old, 4, m);
      const auto in_place = [&] {
        auto turned = old;
        rotave_real8_sub(turned, 4, m);
        return turned;
      }();
      for (const auto* result : {&mean, &in_place}) {
        for (std::size_t k = 0; k < expected.size(); ++k) {
          if (expected.data()[k] == m) {
            EXPECT_EQ(result->data()[k], m) << "missing pixel " << missing_at << ", pixel " << k;
          } else {
            EXPECT_NEAR(result->data()[k], expected.data()[k], 60.0 * leakage)
                << "missing pixel " << missing_at << ", pixel " << k;
          }
        }
      }
    }
  }
}

// An integer image whose corner 0 is missing and whose other corners hold 1,
// 3 and 5: every corner of the fourfold average is 3, the mean of the three
// copies with data, and the rest keeps its value.
TEST(RotationalAverage, IntegerCornersTakeTheMeanOfTheCopiesWithData) {
  array2d<std::int32_t> old(3, 3, 19);
  old(0, 0) = 0;
  old(2, 0) = 1;
  old(0, 2) = 3;
  old(2, 2) = 5;
  array2d<std::int32_t> expected(3, 3, 19);
  expected(0, 0) = expected(2, 0) = expected(0, 2) = expected(2, 2) = 3;
  EXPECT_EQ(rotave_integer_fn(old, 4, 0), expected);
  auto same = old;
  rotave_integer_inplace_sub(same, 4, 0);
  EXPECT_EQ(same, expected);
}

// A running sum that happens to equal the missing value is still a sum of
// data: the next term is added to it, not put in its place.
TEST(RotationalAverage, RunningSumEqualToTheMissingValueIsKept) {
  const auto old = image<double>(2, 2, [](int x, int y) { return 4.0 + x + 2.0 * y; });
  const double step = (2.0 / 3.0) * 3.14159265358979;
  std::array<double, 3> term;
  for (int k = 0; k < 3; ++k) term[k] = rotate_image_real8_fn(old, k * step)(0, 0);
  const double missing = term[0] + term[1];
  ASSERT_EQ(term[0], 4.0);
  ASSERT_EQ(std::count(old.begin(), old.end(), missing), 0);
  ASSERT_NE(term[2], missing);
  const double mean = (term[0] + term[1] + term[2]) / 3.0;
  array2d<double> out(2, 2);
  rotave_resize_real8_sub(old, 3, out, missing);
  EXPECT_EQ(out(0, 0), mean);
  auto same = old;
  rotave_real8_sub(same, 3, missing);
  EXPECT_EQ(same(0, 0), mean);
}

// A missing value that is not a number marks no pixel; the means are formed
// as without one wherever every turn has data.
TEST(RotationalAverage, MissingValueThatIsNotANumberMarksNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto old = image<double>(2, 2, [](int x, int y) { return 1.0 + x + 2.0 * y; });
  EXPECT_EQ(rotave_real8_fn(old, 1, nan), old);
  EXPECT_EQ(rotave_real8_fn(old, 4, nan), rotave_real8_fn(old, 4));
  auto same = old;
  rotave_real8_sub(same, 4, nan);
  EXPECT_EQ(same, rotave_real8_fn(old, 4));
}

// Four turns of a 4 by 1 image: at pixel (0, 0) turn 0 gives the pixel, the
// quarter turns fall wholly outside the frame (0) and the half turn lands on
// zeros, so the mean is exactly a quarter of the pixel.
TEST(RotationalAverage, IntegerMeansRoundHalvesAwayFromZero) {
  for (const std::int32_t sign : {1, -1}) {
    const auto old = image<std::int32_t>(4, 1, [&](int x, int) { return x == 0 ? 10 * sign : (x == 1 ? 5 : 0); });
    EXPECT_EQ(rotave_real8_fn(as_double(old), 4)(0, 0), 2.5 * sign);
    EXPECT_EQ(rotave_integer_fn(old, 4)(0, 0), 3 * sign);
    auto same = old;
    rotave_integer_inplace_sub(same, 4);
    EXPECT_EQ(same(0, 0), 3 * sign);
    const auto floats = image<float>(4, 1, [&](int x, int y) { return static_cast<float>(old(x, y)); });
    EXPECT_EQ(rotave_real_fn(floats, 4)(0, 0), 2.5f * sign);
  }
}

TEST(RotationalAverage, FormsFollowTheCores) {
  const auto gap = [](int x, int y) { return (x == 1 && y == 1) || (x == 3 && y == 0); };
  const auto ints = image<std::int32_t>(4, 4, [&](int x, int y) { return gap(x, y) ? -7 : 13 * x - 5 * y; });
  const auto floats = image<float>(4, 4, [&](int x, int y) { return gap(x, y) ? -7.0f : 0.37f * x - 1.1f * y; });
  for (const std::int32_t n : {3, 4}) {
    expect_forms_follow_the_cores(integer_forms, ints, n, std::optional<std::int32_t>(-7), 0.5f);
    expect_forms_follow_the_cores(integer_forms, ints, n, std::nullopt, 0.5f);
    expect_forms_follow_the_cores(single_forms, floats, n, std::optional<float>(-7.0f), 0.5f);
    expect_forms_follow_the_cores(single_forms, floats, n, std::nullopt, 0.5f);
  }
  const auto d = distinct(4, 4);
  EXPECT_EQ(rotave_real8_fn(d, 5, 6.0, 0.3f), core_mean(d, 5, 4, 4, 6.0, 0.3f));
  EXPECT_EQ(rotave_real8_fn(d, 5), core_mean(d, 5, 4, 4, std::nullopt, std::nullopt));
}

TEST(RotationalAverage, CoverageWithoutMissingValueChangesNothingSilently) {
  const auto ints = image<std::int32_t>(5, 4, [](int x, int y) { return x - 3 * y; });
  const auto d = distinct(5, 4);
  const auto o = test_support::run_in_process([&] {
    EXPECT_EQ(rotave_integer_fn(ints, 3, std::nullopt, 0.9f), rotave_integer_fn(ints, 3));
    EXPECT_EQ(rotave_real8_fn(d, 3, std::nullopt, 0.9f), rotave_real8_fn(d, 3));
  });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err, "");
}

TEST(RotationalAverage, FewerThanOneRotationEndsTheProgram) {
  auto d = distinct(3, 3);
  auto i = image<std::int32_t>(3, 3, [](int x, int y) { return x + y; });
  auto f = image<float>(3, 3, [](int x, int y) { return 0.5f * x + y; });
  array2d<double> out_d(3, 3);
  array2d<std::int32_t> out_i(3, 3);
  array2d<float> out_f(0, 0);
  const std::function<void(std::int32_t)> calls[] = {
      [&](std::int32_t n) { rotave_resize_real8_sub_nomiss(d, n, out_d); },
      [&](std::int32_t n) { rotave_resize_real8_sub(d, n, out_d, -1.0); },
      [&](std::int32_t n) { rotave_real8_sub_nomiss(d, n); },
      [&](std::int32_t n) { rotave_real8_sub(d, n, -1.0); },
      [&](std::int32_t n) { rotave_real8_fn(d, n); },
      [&](std::int32_t n) { rotave_integer_inplace_sub(i, n, 0); },
      [&](std::int32_t n) { rotave_real_inplace_sub(f, n); },
      [&](std::int32_t n) { rotave_integer_sub(i, n, out_i); },
      [&](std::int32_t n) { rotave_integer_fn(i, n); },
      [&](std::int32_t n) { rotave_real_sub(f, n, out_f); },
      [&](std::int32_t n) { rotave_real_fn(f, n, 1.0f); },
  };
  for (const std::int32_t n : {0, -3}) {
    for (const auto& call : calls) {
      const auto o = test_support::run_in_process([&] { call(n); });
      EXPECT_EQ(o.stop_status, 1);
      EXPECT_EQ(o.err,
                " IMAGE_TRANSFORMS :: The number of rotations must be at least 1, not " + std::to_string(n) + "\n");
    }
  }
  EXPECT_EQ(d, distinct(3, 3));
  EXPECT_EQ(out_d, array2d<double>(3, 3));
}

TEST(RotationalAverage, OutputWithoutPixelsIsLeftAlone) {
  const auto d = distinct(3, 2);
  array2d<double> none(0, 4);
  rotave_resize_real8_sub_nomiss(d, 4, none);
  EXPECT_EQ(none, array2d<double>(0, 4));
  rotave_resize_real8_sub(d, 4, none, -1.0, 0.5f);
  EXPECT_EQ(none, array2d<double>(0, 4));
  array2d<std::int32_t> none_i(2, 0);
  rotave_integer_sub(image<std::int32_t>(3, 2, [](int, int) { return 5; }), 3, none_i, 5);
  EXPECT_EQ(none_i, array2d<std::int32_t>(2, 0));
  EXPECT_TRUE(rotave_real_fn(array2d<float>(0, 0), 2).empty());
}

}  // namespace
