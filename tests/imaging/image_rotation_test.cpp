#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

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

constexpr double quarter_turn = 1.5707963267948966;
constexpr double half_turn = 3.14159265358979;

// The sum of the pixels that do not hold the missing value.
double total(const array2d<double>& a, std::optional<double> missing = std::nullopt) {
  double sum = 0.0;
  for (const double v : a) {
    if (v != missing) sum += v;
  }
  return sum;
}

// The converting forms of one element type.
template <class T>
struct rotation_forms {
  void (*wrap_d)(const array2d<T>&, double, array2d<T>&, std::optional<T>, std::optional<float>);
  void (*wrap)(const array2d<T>&, float, array2d<T>&, std::optional<T>, std::optional<float>);
  array2d<T> (*fn_d)(const array2d<T>&, double, std::optional<T>, std::optional<float>);
  array2d<T> (*fn)(const array2d<T>&, float, std::optional<T>, std::optional<float>);
  array2d<T> (*resize_d)(const array2d<T>&, double, const image_size&, std::optional<T>, std::optional<float>);
  array2d<T> (*resize)(const array2d<T>&, float, const image_size&, std::optional<T>, std::optional<float>);
  void (*inplace_d)(array2d<T>&, double, std::optional<T>, std::optional<float>);
  void (*inplace)(array2d<T>&, float, std::optional<T>, std::optional<float>);
};

const rotation_forms<float> single_forms{
    rotate_image_reald_wrap,      rotate_image_real_wrap,      rotate_image_reald_fn,     rotate_image_real_fn,
    rotate_resize_image_reald_fn, rotate_resize_image_real_fn, rotate_inplace_reald_wrap, rotate_inplace_real_wrap};
const rotation_forms<std::int32_t> integer_forms{rotate_image_integerd_wrap,      rotate_image_integer_wrap,
                                                 rotate_image_integerd_fn,        rotate_image_integer_fn,
                                                 rotate_resize_image_integerd_fn, rotate_resize_image_integer_fn,
                                                 rotate_inplace_integerd_wrap,    rotate_inplace_integer_wrap};

// Runs every form with the angle (one that single precision holds, given in
// both precisions) and checks the results: on the image's own grid against
// `own`, onto the extents of `resized` against it.
template <class T>
void expect_every_form(const rotation_forms<T>& forms, const array2d<T>& image, float angle, std::optional<T> missing,
                       std::optional<float> coverage, const array2d<T>& own, const array2d<T>& resized) {
  const double wide = angle;
  const image_size size{resized.width(), resized.height()};
  array2d<T> out(size[0], size[1]);
  forms.wrap_d(image, wide, out, missing, coverage);
  EXPECT_EQ(out, resized);
  out.fill(T(0));
  forms.wrap(image, angle, out, missing, coverage);
  EXPECT_EQ(out, resized);
  EXPECT_EQ(forms.resize_d(image, wide, size, missing, coverage), resized);
  EXPECT_EQ(forms.resize(image, angle, size, missing, coverage), resized);
  EXPECT_EQ(forms.fn_d(image, wide, missing, coverage), own);
  EXPECT_EQ(forms.fn(image, angle, missing, coverage), own);
  auto same = image;
  forms.inplace_d(same, wide, missing, coverage);
  EXPECT_EQ(same, own);
  same = image;
  forms.inplace(same, angle, missing, coverage);
  EXPECT_EQ(same, own);
}

// The converting forms of type T against the core, on the image's grid and
// onto 4 by 7.
template <class T>
void expect_forms_follow_the_core(const rotation_forms<T>& forms, const array2d<T>& image, float angle, T missing,
                                  float coverage) {
  const auto wide = as_double(image);
  const auto own = rotate_image_real8_fn(wide, angle, missing, coverage);
  const auto resized = rotate_resize_image_real8_fn(wide, angle, {4, 7}, missing, coverage);
  // Some pixels come out missing, others not.
  EXPECT_NE(std::count(resized.begin(), resized.end(), static_cast<double>(missing)), 0);
  EXPECT_NE(std::count(own.begin(), own.end(), static_cast<double>(missing)), 0);
  EXPECT_NE(own, rotate_image_real8_fn(wide, angle, missing));
  expect_every_form(forms, image, angle, std::optional<T>(missing), std::optional<float>(coverage), narrowed<T>(own),
                    narrowed<T>(resized));
}

TEST(Rotate, AngleZeroKeepsTheImageInEveryForm) {
  const auto d = distinct(5, 4);
  const auto f = image<float>(5, 4, [](int x, int y) { return 0.1f * x - 3.7f * y; });
  const auto i = image<std::int32_t>(5, 4, [](int x, int y) { return 100 * x - 7 * y; });
  for (const bool with_missing : {false, true}) {
    const std::optional<double> md = with_missing ? std::optional<double>(-1.0) : std::nullopt;
    array2d<double> out_d(5, 4);
    rotate_image_real8_sub(d, 0.0, out_d, md, 0.5f);
    EXPECT_EQ(out_d, d);
    EXPECT_EQ(rotate_image_real8_fn(d, 0.0, md), d);
    EXPECT_EQ(rotate_resize_image_real8_fn(d, 0.0, {5, 4}, md), d);
    auto copy_d = d;
    rotate_inplace(copy_d, 0.0, md);
    EXPECT_EQ(copy_d, d);

    expect_every_form(single_forms, f, 0.0f, with_missing ? std::optional<float>(-1.0f) : std::nullopt, 0.5f, f, f);
    expect_every_form(integer_forms, i, 0.0f, with_missing ? std::optional<std::int32_t>(-1) : std::nullopt, 0.5f, i,
                      i);
  }
}

// The picture turns by minus the angle: a quarter turn puts old(m - 1 - y, x)
// into new(x, y), three quarters old(y, m - 1 - x); the double-precision
// results differ from that by leakage only, and the integer forms give the
// turned image exactly.
TEST(Rotate, QuarterTurnsTransposeAndFlip) {
  for (const int m : {4, 5}) {
    const auto old = distinct(m, m);
    const auto ints = image<std::int32_t>(m, m, [](int x, int y) { return 3 * x - 17 * y + (x * y) % 5; });
    const auto quarter = image<double>(m, m, [&](int x, int y) { return old(m - 1 - y, x); });
    const auto back = image<double>(m, m, [&](int x, int y) { return old(y, m - 1 - x); });
    expect_near(rotate_image_real8_fn(old, quarter_turn), quarter, leakage);
    expect_near(rotate_image_real8_fn(old, -quarter_turn), back, leakage);
    expect_near(rotate_image_real8_fn(old, 3.0 * quarter_turn, -5.0), back, leakage);
    EXPECT_EQ(rotate_image_integerd_fn(ints, quarter_turn),
              image<std::int32_t>(m, m, [&](int x, int y) { return ints(m - 1 - y, x); }));
    EXPECT_EQ(rotate_image_integer_fn(ints, -static_cast<float>(quarter_turn), -999),
              image<std::int32_t>(m, m, [&](int x, int y) { return ints(y, m - 1 - x); }));
  }
}

TEST(Rotate, HalfTurnReversesBothAxes) {
  for (const auto& [w, h] : {std::pair{5, 3}, std::pair{4, 6}, std::pair{1, 1}}) {
    const auto old = distinct(w, h);
    const auto reversed = image<double>(w, h, [&, w = w, h = h](int x, int y) { return old(w - 1 - x, h - 1 - y); });
    expect_near(rotate_image_real8_fn(old, half_turn), reversed, leakage);
    auto turned = old;
    rotate_inplace(turned, half_turn, 0.0, 0.5f);
    expect_near(turned, reversed, leakage);
  }
}

// A turn by 45 degrees of a 10 by 10 image: the footprint of new(0, 0) is a
// diamond centred at (5, -1.364), wholly below the frame; that of new(1, 1),
// centred at (5, 5 - 3.5 sqrt 2), reaches 4 sqrt 2 - 5 below the frame's
// edge and keeps only the part inside, unscaled.
TEST(Rotate, EighthTurnLeavesTheCornersAndCutsTheEdges) {
  const array2d<double> old(10, 10, 3.0);
  const auto turned = rotate_image_real8_fn(old, 0.7853981633974483, -1.0);
  EXPECT_EQ(turned(0, 0), -1.0);
  EXPECT_EQ(turned(9, 9), -1.0);
  const double outside = 4.0 * std::sqrt(2.0) - 5.0;
  EXPECT_NEAR(turned(1, 1), 3.0 * (1.0 - outside * outside), 1e-12);
  EXPECT_NEAR(turned(4, 5), 3.0, 1e-12);
  const auto plain = rotate_image_real8_fn(old, 0.7853981633974483);
  EXPECT_EQ(plain(0, 0), 0.0);
  EXPECT_EQ(plain(1, 1), turned(1, 1));
}

TEST(Rotate, DoubledExtentsGiveQuarters) {
  const auto old = distinct(3, 2);
  const auto fine = rotate_resize_image_real8_fn(old, 0.0, {6, 4});
  EXPECT_EQ(fine, image<double>(6, 4, [&](int x, int y) { return 0.25 * old(x / 2, y / 2); }));
  const auto floats = image<float>(3, 2, [](int x, int y) { return 4.0f * x + 0.5f * y; });
  EXPECT_EQ(rotate_resize_image_real_fn(floats, 0.0f, {6, 4}),
            image<float>(6, 4, [&](int x, int y) { return 0.25f * floats(x / 2, y / 2); }));
}

// The integral of an image whose content lies within the circle inscribed in
// its frame is kept by every turn, onto the image's grid and onto others.
TEST(Rotate, ConservesTheTotalOfContentInsideTheFrame) {
  const auto old = image<double>(14, 14, [](int x, int y) {
    const double dx = x + 0.5 - 7.0;
    const double dy = y + 0.5 - 7.0;
    return dx * dx + dy * dy < 25.0 ? 10.0 + std::sin(1.0 + 0.7 * x + 1.3 * y) * 5.0 : 0.0;
  });
  const double sum = total(old);
  for (const double angle : {0.3, 1.0, -0.7, 2.5, 4.0}) {
    EXPECT_NEAR(total(rotate_image_real8_fn(old, angle)), sum, 1e-10) << angle;
    EXPECT_NEAR(total(rotate_resize_image_real8_fn(old, angle, {21, 9})), sum, 1e-10) << angle;
    EXPECT_NEAR(total(rotate_resize_image_real8_fn(old, angle, {7, 28}, -1.0), -1.0), sum, 1e-10) << angle;
  }
}

// Missing pixels are left out and the rest scaled up, unless the good part
// of a footprint is below the coverage.
TEST(Rotate, MissingPixelsAndCoverage) {
  auto old = array2d<double>(7, 7, 5.0);
  old(3, 3) = -1.0;
  const auto scaled = rotate_image_real8_fn(old, 0.3, -1.0);
  const auto covered = rotate_image_real8_fn(old, 0.3, -1.0, 0.5f);
  // The centre pixel turns about its own centre: most of its footprint lies on
  // itself, the missing pixel.
  EXPECT_NEAR(scaled(3, 3), 5.0, 1e-12);
  EXPECT_EQ(covered(3, 3), -1.0);
  for (int y = 2; y <= 4; ++y) {
    for (int x = 2; x <= 4; ++x) {
      if (x != 3 || y != 3) {
        EXPECT_NEAR(covered(x, y), 5.0, 1e-12) << x << "," << y;
      }
    }
  }
  // Without a missing value the pixel is data.
  const auto plain = rotate_image_real8_fn(old, 0.3);
  EXPECT_LT(plain(3, 3), 0.0);
}

// The converting forms give the double-precision core's result, rounded to
// their type, onto grids of any extents; every calling form and both angle
// precisions agree (0.5 is held exactly in single precision).
TEST(Rotate, ConvertingFormsFollowTheCore) {
  // A block of missing pixels, under some footprints more than half of them.
  const auto gap = [](int x, int y) { return x >= 2 && x <= 3 && y >= 1 && y <= 3; };
  expect_forms_follow_the_core(integer_forms,
                               image<std::int32_t>(6, 5, [&](int x, int y) { return gap(x, y) ? -7 : 13 * x - 5 * y; }),
                               0.5f, -7, 0.5f);
  expect_forms_follow_the_core(
      single_forms, image<float>(6, 5, [&](int x, int y) { return gap(x, y) ? -7.0f : 0.37f * x - 1.1f * y; }), 0.8f,
      -7.0f, 0.5f);
  const auto d = distinct(6, 5);
  auto same_d = d;
  rotate_inplace(same_d, 0.8, 6.0);
  EXPECT_EQ(same_d, rotate_image_real8_fn(d, 0.8, 6.0));
}

TEST(Rotate, MissingValueComesBackExactly) {
  // 0.1f is not 0.1: it must survive the widening and narrowing unchanged.
  const array2d<float> f(10, 10, 2.5f);
  const auto turned_f = rotate_image_real_fn(f, 0.7853982f, 0.1f);
  EXPECT_EQ(turned_f(0, 0), 0.1f);
  EXPECT_EQ(turned_f(5, 5), 2.5f);
  const array2d<std::int32_t> i(10, 10, 40);
  const auto turned_i = rotate_image_integerd_fn(i, 0.7853981633974483, -999);
  EXPECT_EQ(turned_i(0, 0), -999);
  EXPECT_EQ(turned_i(5, 5), 40);
}

TEST(Rotate, CoverageWithoutMissingValueChangesNothingSilently) {
  const auto old = distinct(5, 4);
  const auto ints = image<std::int32_t>(5, 4, [](int x, int y) { return x - 3 * y; });
  const auto o = test_support::run_in_process([&] {
    EXPECT_EQ(rotate_image_real8_fn(old, 0.4, std::nullopt, 0.9f), rotate_image_real8_fn(old, 0.4));
    EXPECT_EQ(rotate_image_integerd_fn(ints, 0.4, std::nullopt, 0.9f), rotate_image_integerd_fn(ints, 0.4));
  });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err, "");
}

TEST(Rotate, OutputWithoutPixelsIsLeftAlone) {
  const auto old = distinct(3, 2);
  array2d<double> none(0, 4);
  rotate_image_real8_sub(old, 0.5, none, -1.0, 0.5f);
  EXPECT_EQ(none, array2d<double>(0, 4));
  array2d<std::int32_t> none_i(2, 0);
  rotate_image_integerd_wrap(image<std::int32_t>(3, 2, [](int, int) { return 5; }), 0.5, none_i);
  EXPECT_EQ(none_i, array2d<std::int32_t>(2, 0));
  EXPECT_TRUE(rotate_image_real_fn(array2d<float>(0, 0), 1.0f).empty());
  EXPECT_TRUE(rotate_resize_image_real8_fn(old, 0.5, {-2, 3}).empty());
}

// An old image without pixels gives no data everywhere.
TEST(Rotate, EmptyOldImageGivesNoData) {
  EXPECT_EQ(rotate_resize_image_real8_fn(array2d<double>(0, 3), 0.5, {2, 2}, -4.0), array2d<double>(2, 2, -4.0));
  EXPECT_EQ(rotate_resize_image_real8_fn(array2d<double>(0, 0), 0.5, {2, 2}), array2d<double>(2, 2, 0.0));
}

// Quarter, half and three-quarter turns of images whose extents have an
// even sum, with no missing pixel and with one at each place in turn: every
// pixel, the missing one too, moves exactly onto its new place, and a pixel
// turned in from outside the frame is missing.  The turned footprints graze
// their neighbours, and the frame's edge, by rounding slivers only, which are
// no data.  Without a missing value the pixels from outside are 0, but for
// those slivers.
TEST(Rotate, ExactTurnsMoveEachPixelExactly) {
  const std::pair<double, int> turns[] = {{quarter_turn, 1}, {half_turn, 2}, {3.0 * quarter_turn, 3}};
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{3, 3}, {3, 1}, {1, 3}, {5, 3}, {2, 4}, {6, 2}};
  const std::int32_t m = -1;
  for (const auto& [w, h] : sizes) {
    for (const auto& [angle, quarters] : turns) {
      for (std::int32_t missing_at = -1; missing_at < w * h; ++missing_at) {
        SCOPED_TRACE(std::to_string(w) + " by " + std::to_string(h) + ", " + std::to_string(quarters) +
                     " quarter turns, missing pixel " + std::to_string(missing_at));
        auto old = image<std::int32_t>(w, h, [](int x, int y) { return 10 + x + 3 * y; });
        if (missing_at >= 0) old.data()[missing_at] = m;
        const auto expected = image<std::int32_t>(w, h, [&, w = w, h = h, quarters = quarters](int x, int y) {
          const auto source = image_test_helpers::turned_source(quarters, w, h, x, y);
          return source ? old(source->first, source->second) : m;
        });
        EXPECT_EQ(rotate_image_integerd_fn(old, angle, m), expected);
        EXPECT_EQ(rotate_image_reald_fn(narrowed<float>(as_double(old)), angle, -1.0f),
                  narrowed<float>(as_double(expected)));
        // In double precision the missing pixels land exactly, the rest
        // within leakage.
        const auto turned = rotate_image_real8_fn(as_double(old), angle, -1.0);
        const auto plain = rotate_image_real8_fn(as_double(old), angle);
        for (std::size_t k = 0; k < expected.size(); ++k) {
          const std::int32_t e = expected.data()[k];
          if (e == m) {
            EXPECT_EQ(turned.data()[k], -1.0) << "pixel " << k;
          } else {
            EXPECT_NEAR(turned.data()[k], e, 30.0 * leakage) << "pixel " << k;
          }
          if (missing_at < 0) {
            EXPECT_NEAR(plain.data()[k], e == m ? 0.0 : e, 30.0 * leakage) << "pixel " << k;
          }
        }
      }
    }
  }
}

TEST(Rotate, AngleThatIsNotANumberEndsTheProgram) {
  const auto old = distinct(3, 3);
  for (const double angle : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto o = test_support::run_in_process([&] { rotate_image_real8_fn(old, angle); });
    EXPECT_EQ(o.stop_status, 1);
    EXPECT_NE(o.err.find("Not a rotation matrix: "), std::string::npos) << o.err;
  }
}

}  // namespace
