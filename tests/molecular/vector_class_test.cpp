/*
 * Tests the vector and plane helpers: norms that survive overflow, angles between vectors,
 * tolerant equality, dot and cross products and unit vectors, with single, double and
 * mixed-precision forms. Mixed forms are checked to widen single values to double before
 * computing. A plane is held as a unit normal and a constant that constructors and setters keep
 * non-negative by flipping the normal, and a zero normal stops the program.
 */
#include "molecular/vector_class.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/support.hpp"

namespace {

using vector_class::vector_double;
using vector_class::vector_single;

// Quiet NaN used to check that norms and comparisons do not hide bad input.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Tolerance 1e-15 per component unless a test widens it.
void expect_vector(const vector_double& got, const vector_double& want, double tol = 1e-15) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

void expect_plane(const vector_class::plane& p, const vector_double& normal, double constant) {
  expect_vector(p.normal, normal);
  // The constant must match to 1e-15 as well.
  EXPECT_NEAR(p.constant, constant, 1e-15);
}

TEST(VectorNorm, ScaledAgainstOverflowAndZero) {
  EXPECT_EQ(vector_class::normv(vector_double{3.0, 4.0, 0.0}), 5.0);
  // Squaring 1e200 overflows and squaring 1e-200 underflows to 0, so the expected sqrt(2) times
  // the size needs the norm to scale before squaring.
  EXPECT_DOUBLE_EQ(vector_class::normv(vector_double{1e200, 1e200, 0.0}), 1.414213562373095e200);
  EXPECT_DOUBLE_EQ(vector_class::normv(vector_double{1e-200, 0.0, 1e-200}), 1.414213562373095e-200);
  // The zero vector gives 0 rather than a 0/0 from the scaling.
  EXPECT_EQ(vector_class::normv(vector_double{0.0, 0.0, 0.0}), 0.0);
  EXPECT_TRUE(std::isnan(vector_class::normv(vector_double{nan_value, nan_value, nan_value})));
  // One NaN component is enough to make the norm NaN.
  EXPECT_TRUE(std::isnan(vector_class::normv(vector_double{nan_value, 1.0, 0.0})));
  EXPECT_EQ(vector_class::normv_wrap(vector_single{0.0f, 3.0f, 4.0f}), 5.0);
}

TEST(VectorAngle, ExactConstantsAndZeroVectors) {
  // Exact comparisons: a right angle and opposite vectors must return exactly these two values.
  EXPECT_EQ(vector_class::vsep(vector_double{1, 0, 0}, vector_double{0, 1, 0}), 1.570796326794895);
  EXPECT_EQ(vector_class::vsep(vector_double{1, 0, 0}, vector_double{-2, 0, 0}), 3.14159265358979);
  // A zero vector on either side gives 0, and parallel vectors of different lengths give 0 too.
  EXPECT_EQ(vector_class::vsep(vector_double{0, 0, 0}, vector_double{1, 2, 3}), 0.0);
  EXPECT_EQ(vector_class::vsep(vector_double{1, 2, 3}, vector_double{0, 0, 0}), 0.0);
  EXPECT_EQ(vector_class::vsep(vector_double{1, 0, 0}, vector_double{5, 0, 0}), 0.0);
  EXPECT_EQ(vector_class::vsep_single(vector_single{0, 0, 1}, vector_single{0, 3, 0}), 1.570796326794895);
}

TEST(VectorAngle, AccurateNearZeroAndNearPi) {
  // An arc cosine of the dot product would give 0 and pi here.
  const double tiny = 1e-9;
  // A tolerance of 1e-22 on an angle of 1e-9 is a relative error of 1e-13, so the small angle must
  // come out almost exactly.
  EXPECT_NEAR(vector_class::vsep(vector_double{1, 0, 0}, vector_double{1, tiny, 0}), tiny, 1e-22);
  // Near pi the expected value is 3.14159265358979 minus the small angle.
  EXPECT_NEAR(vector_class::vsep(vector_double{2, 0, 0}, vector_double{-1, tiny, 0}), 3.14159265358979 - tiny,
              1e-15);
  // Moving further from the negative x axis must lower the angle, so the result does not go flat
  // near pi.
  EXPECT_GT(vector_class::vsep(vector_double{1, 0, 0}, vector_double{-1, 1e-7, 0}),
            vector_class::vsep(vector_double{1, 0, 0}, vector_double{-1, 2e-7, 0}));
  // Mixed precisions widen first.
  const vector_single a{1.0f, 0.001f, 0.0f};
  const vector_double b{0.0, 1.0, 0.0};
  const vector_double a_wide{1.0, static_cast<double>(0.001f), 0.0};
  // Widening a by hand and calling the double form must give the same bits, in either argument
  // order.
  EXPECT_EQ(vector_class::vsep_single_double(a, b), vector_class::vsep(a_wide, b));
  EXPECT_EQ(vector_class::vsep_double_single(b, a), vector_class::vsep(b, a_wide));
}

TEST(VectorEquality, ToleranceJustBelowOneTenThousandth) {
  const vector_double a{1.0, 2.0, 3.0};
  // A difference of about 0.0001 is already unequal while 0.00005 is equal, so the tolerance lies
  // between them; vnev is the negation.
  EXPECT_FALSE(vector_class::veqv(a, vector_double{1.0, 2.0001, 3.0}));
  EXPECT_TRUE(vector_class::vnev(a, vector_double{1.0, 2.0001, 3.0}));
  EXPECT_TRUE(vector_class::veqv(a, vector_double{1.00005, 2.00005, 3.00005}));
  // A NaN component makes the vectors unequal.
  EXPECT_FALSE(vector_class::veqv(a, vector_double{1.0, nan_value, 3.0}));
  EXPECT_TRUE(vector_class::vnev(a, vector_double{1.0, nan_value, 3.0}));
  // Single precision subtracts in single precision: 1.0001f - 1.0f is above the tolerance.
  EXPECT_FALSE(vector_class::veqv_single(vector_single{1.0f, 0, 0}, vector_single{1.0001f, 0, 0}));
  EXPECT_TRUE(vector_class::veqv_single(vector_single{1.0f, 0, 0}, vector_single{1.00005f, 0, 0}));
  // Mixed forms widen the single vector: 1.00005f is within the tolerance of 1, and 3.0002 is
  // outside it from 3.
  EXPECT_TRUE(vector_class::veqv_double_single(a, vector_single{1.00005f, 2.0f, 3.0f}));
  EXPECT_TRUE(vector_class::vnev_single_double(vector_single{1.0f, 2.0f, 3.0f}, vector_double{1, 2, 3.0002}));
}

TEST(VectorProducts, PrecisionOfDotAndHandednessOfCross) {
  // 2^24 + 1 is not a single-precision value: the single form loses the 1.
  const vector_single big{16777216.0f, 1.0f, 0.0f};
  const vector_single ones{1.0f, 1.0f, 0.0f};
  const vector_double ones_d{1.0, 1.0, 0.0};
  // The single form sums in float, where 16777216 + 1 rounds back to 16777216.
  EXPECT_EQ(vector_class::dot_product_single(big, ones), 16777216.0f);
  // Mixed forms widen to double and keep the 1, giving 16777217 exactly.
  EXPECT_EQ(vector_class::dot_product_single_double(big, ones_d), 16777217.0);
  EXPECT_EQ(vector_class::dot_product_double_single(ones_d, big), 16777217.0);
  // 4 - 10 + 18 = 12.
  EXPECT_EQ(vector_class::dot_product_double(vector_double{1, 2, 3}, vector_double{4, -5, 6}), 12.0);

  // x × y = z, y × z = x and z × x = y: the right-handed order.
  expect_vector(vector_class::cross_product_double(vector_double{1, 0, 0}, vector_double{0, 1, 0}), {0, 0, 1});
  expect_vector(vector_class::cross_product_single(vector_single{0, 1, 0}, vector_single{0, 0, 1}), {1, 0, 0});
  expect_vector(vector_class::cross_product_double_single(vector_double{0, 0, 1}, vector_single{1, 0, 0}),
                {0, 1, 0});
  // (2·6 - 3·5, 3·4 - 1·6, 1·5 - 2·4) = (-3, 6, -3).
  expect_vector(vector_class::cross_product_single_double(vector_single{1, 2, 3}, vector_double{4, 5, 6}),
                {-3, 6, -3});
}

TEST(VectorUnit, FunctionAndInPlaceForms) {
  expect_vector(vector_class::normalise_vector_function(vector_double{0, 3, 4}), {0, 0.6, 0.8});
  // The zero vector comes back as zero, not NaN.
  expect_vector(vector_class::normalise_vector_function(vector_double{0, 0, 0}), {0, 0, 0});
  expect_vector(vector_class::normalise_vector_function_wrap(vector_single{0, 0, -2}), {0, 0, -1});

  vector_double d{2, 0, 0};
  vector_class::normalise_vector(d);
  expect_vector(d, {1, 0, 0});
  vector_single zero{0, 0, 0};
  // The in-place single form leaves a zero vector unchanged.
  vector_class::normalise_vector_wrap(zero);
  EXPECT_EQ(zero, (vector_single{0, 0, 0}));
  vector_single s{1, 1, 1};
  vector_class::normalise_vector_wrap(s);
  // The component equals 1/sqrt(3) computed in double and rounded once to float.
  EXPECT_EQ(s[0], static_cast<float>(1.0 / std::sqrt(3.0)));
}

TEST(Plane, ConstructorsKeepUnitNormalAndNonNegativeConstant) {
  // (0, 0, 2) and -3 divide by 2 to (0, 0, 1) and -1.5; the negative constant flips both, giving
  // (0, 0, -1) and 1.5.
  expect_plane(vector_class::new_plane(vector_double{0, 0, 2}, -3.0), {0, 0, -1}, 1.5);
  // (0, 0, -2) and 3 give (0, 0, -1) and 1.5, already non-negative, so there is no flip.
  expect_plane(vector_class::new_plane(vector_double{0, 0, -2}, 3.0), {0, 0, -1}, 1.5);
  expect_plane(vector_class::new_plane_single(vector_single{0, 4, 0}, 2.0f), {0, 1, 0}, 0.5);
  // From a normal and a point, the constant is the unit normal dotted with the point: 3.
  expect_plane(vector_class::normal_point_to_plane(vector_double{0, 0, 2}, vector_double{1, 1, 3}), {0, 0, 1}, 3);
  // (0, 0, -5) gives -3 against the point, so the normal flips to (0, 0, 1) and the constant to 3.
  expect_plane(vector_class::normal_point_to_plane_sd(vector_single{0, 0, -5}, vector_double{1, 1, 3}), {0, 0, 1},
               3);
  // A constant of negative zero does not flip the normal.
  const auto p = vector_class::new_plane(vector_double{1, 0, 0}, -0.0);
  // -0.0 is not below zero, so nothing flips and the constant keeps its sign bit.
  expect_plane(p, {1, 0, 0}, 0.0);
  EXPECT_TRUE(std::signbit(p.constant));
}

TEST(Plane, AllPrecisionFormsOfTheSpanConstructorAgree) {
  const vector_double s1{1, 0, 0}, s2{0, 1, 0}, pt{5, 5, -4};
  const vector_single s1f{1, 0, 0}, s2f{0, 1, 0}, ptf{5, 5, -4};
  const vector_class::plane planes[] = {
      vector_class::point_span_to_plane(s1, s2, pt),      vector_class::point_span_to_plane_sdd(s1, s2, ptf),
      vector_class::point_span_to_plane_ssd(s1f, s2, ptf), vector_class::point_span_to_plane_dsd(s1f, s2, pt),
      vector_class::point_span_to_plane_dss(s1f, s2f, pt), vector_class::point_span_to_plane_dds(s1, s2f, pt),
      vector_class::point_span_to_plane_sds(s1, s2f, ptf), vector_class::point_span_to_plane_sss(s1f, s2f, ptf)};
  // (1, 0, 0) × (0, 1, 0) = (0, 0, 1) gives -4 against (5, 5, -4), so every form flips to (0, 0,
  // -1) and 4.
  for (const auto& p : planes) expect_plane(p, {0, 0, -1}, 4);
}

TEST(Plane, ZeroNormalStopsWithMessage) {
  const vector_double parallel{2, 0, 0};
  // Parallel spans have a zero cross product, so the plane cannot be built: the message goes to
  // standard error and nothing to standard output.
  auto o = test_support::run_in_process(
      [&] { vector_class::point_span_to_plane(vector_double{1, 0, 0}, parallel, vector_double{0, 0, 0}); });
  EXPECT_EQ(o.err, " VECTOR_CLASS :: Normal must be non-zero.\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.stop_status, 1);

  vector_class::plane p = vector_class::new_plane(vector_double{0, 0, 1}, 5.0);
  // Setting a zero normal on an existing plane stops the same way.
  o = test_support::run_in_process([&] { vector_class::set_normal(p, vector_double{0, 0, 0}); });
  EXPECT_EQ(o.stop_status, 1);
}

TEST(Plane, SettersRebuildTheWholePlane) {
  vector_class::plane p = vector_class::new_plane(vector_double{0, 0, 1}, 5.0);
  // The stored constant is divided by the new normal's length, 5 / 2 = 2.5, and the unit normal is
  // returned.
  expect_vector(vector_class::set_normal(p, vector_double{0, 0, 2}), {0, 0, 1});
  expect_plane(p, {0, 0, 1}, 2.5);

  p = vector_class::new_plane(vector_double{0, 0, 1}, 5.0);
  // -2 flips the normal, so the plane stores (0, 0, -1) and 2, and the stored 2 is returned.
  EXPECT_EQ(vector_class::set_constant(p, -2.0), 2.0);
  expect_plane(p, {0, 0, -1}, 2);
  EXPECT_EQ(vector_class::set_constant_single(p, 0.5f), 0.5);
  // The constant 0.5 is divided by the new length 3, and (1, 0, 0) replaces (0, 0, -1).
  expect_vector(vector_class::set_normal_single(p, vector_single{3, 0, 0}), {1, 0, 0});
  expect_plane(p, {1, 0, 0}, 0.5 / 3.0);
  expect_vector(vector_class::get_normal(p), {1, 0, 0});
  EXPECT_EQ(vector_class::get_constant(p), p.constant);
}

TEST(Plane, EqualityAndProjection) {
  const auto a = vector_class::new_plane(vector_double{0, 0, 1}, 2.0);
  auto b = a;
  b.constant += 0.5e-4;
  // Plane equality allows 0.5e-4 in the constant.
  EXPECT_TRUE(vector_class::plane_eq_plane(a, b));
  EXPECT_TRUE(a == b);
  b.normal[0] += 1e-4;
  // 1e-4 in one normal component is outside the tolerance.
  EXPECT_TRUE(vector_class::plane_neq_plane(a, b));
  EXPECT_TRUE(a != b);

  // Projection moves the vector along the normal onto the plane: (1, 2, 7) - (7 - 2)(0, 0, 1) =
  // (1, 2, 2).
  expect_vector(vector_class::project_vector_onto_plane(vector_double{1, 2, 7}, a), {1, 2, 2});
  const auto tilted = vector_class::new_plane(vector_double{1, 1, 0}, 2.0);
  // The unit normal is (1, 1, 0)/sqrt(2) with constant sqrt(2); (0, 0, 3) lies at signed distance
  // -sqrt(2), so adding sqrt(2) times the normal gives (1, 1, 3).
  expect_vector(vector_class::project_vector_onto_plane_wrap(vector_single{0, 0, 3}, tilted), {1, 1, 3}, 1e-15);
}

}  // namespace
