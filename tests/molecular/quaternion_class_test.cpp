/*
 * Tests quaternion_class: quaternions that are normalised unless asked not to be and that carry an
 * improper flag, conversion to and from rotmatrix_class matrices and axis-angle pairs, comparison
 * up to sign, and arithmetic with scalars, arrays and other quaternions. unnormalised keeps given
 * components so sums and products can be checked exactly, and expect_components compares all four
 * within a tolerance. Refused inputs run under run_in_process so the stop status and the text on
 * standard error or output can be checked.
 */
#include "molecular/quaternion_class.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/support.hpp"

namespace {

using quaternion_class::components;
using quaternion_class::quaternion;
using rotmatrix_class::at;

// Passes false for normalise so the components stay exactly as given.
quaternion unnormalised(components c, bool improper = false) {
  return quaternion_class::new_quaternion(c, false, improper);
}

// A tolerance of 0 demands exact equality for each component.
void expect_components(const quaternion& q, const components& want, float tol = 1e-7f) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(q.q[i], want[i], tol) << "component " << i;
}

TEST(QuaternionConstruction, DefaultsAndNormalisation) {
  const quaternion d = quaternion_class::new_quaternion();
  EXPECT_EQ(d.q, (components{1, 0, 0, 0}));
  EXPECT_TRUE(d.normalise);
  EXPECT_FALSE(d.improper);
  // Normalising divides by the norm, so {2, 0, 0, 0} becomes the identity.
  EXPECT_EQ(quaternion_class::new_quaternion(components{2, 0, 0, 0}).q, (components{1, 0, 0, 0}));

  const quaternion kept = unnormalised({2, 0, 0, 0});
  EXPECT_EQ(kept.q, (components{2, 0, 0, 0}));
  // Even kept at length 2, the quaternion converts to the identity matrix.
  EXPECT_EQ(quaternion_class::coerce_quaternion_to_rotmatrix(kept).matrix, rotmatrix_class::identity);
  // The zero quaternion is not refused: normalised it is not a number, as it is the identity.
  EXPECT_TRUE(std::isnan(quaternion_class::new_quaternion(components{0, 0, 0, 0}).q[0]));
  EXPECT_EQ(quaternion_class::coerce_quaternion_to_rotmatrix(unnormalised({0, 0, 0, 0})).matrix,
            rotmatrix_class::identity);

  quaternion q;
  // assign_array normalises: the norm of {0, 0, 3, 4} is 5, giving exactly 0.6 and 0.8.
  quaternion_class::assign_array(q, components{0, 0, 3, 4});
  expect_components(q, {0, 0, 0.6f, 0.8f}, 0);
  // normq is the Euclidean length: sqrt(1 + 4 + 4 + 16) = 5.
  EXPECT_EQ(quaternion_class::normq(unnormalised({1, 2, 2, 4})), 5.0f);
}

TEST(QuaternionConstruction, FromArraysOfThreeOrFourElements) {
  const std::vector<float> three{1, 2, 3};
  // Three elements fill the vector part with w = 0 and are then normalised: 1, 2 and 3 divided by
  // sqrt 14 ≈ 3.7417 give 0.2673, 0.5345 and 0.8018.
  const quaternion q = quaternion_class::coerce_array_to_quaternion(three);
  EXPECT_EQ(q.q[0], 0.0f);
  EXPECT_FLOAT_EQ(q.q[1], 0.26726124f);
  EXPECT_FLOAT_EQ(q.q[2], 0.5345225f);
  EXPECT_FLOAT_EQ(q.q[3], 0.8017837f);
  const std::vector<float> four{1, 2, 3, 4};
  // The flags false and true ask for no normalising and an improper rotation, so the four values
  // stay as given.
  const quaternion r = quaternion_class::coerce_array_to_quaternion(four, false, true);
  EXPECT_EQ(r.q, (components{1, 2, 3, 4}));
  EXPECT_TRUE(r.improper);

  const std::vector<float> five{1, 2, 3, 4, 5};
  // Five elements stop with status 1, and the message ends after its colon with no count.
  const auto o = test_support::run_in_process([&] { quaternion_class::coerce_array_to_quaternion(five); });
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.err, "STOP Attempted to initialise quaternion with invalid number of elements: \n");
}

TEST(QuaternionConstruction, AxisAngleDoesNotNormaliseTheAxisFirst) {
  const float quarter = 1.5707964f;
  const std::array<float, 3> z_unit{0, 0, 1};
  // For a quarter turn about z the half angle is π/4, so w and z are both about 0.7071.
  const quaternion q = quaternion_class::coerce_axis_angle_to_quaternion(z_unit, quarter);
  expect_components(q, {0.70710677f, 0, 0, 0.70710677f});
  EXPECT_FALSE(q.improper);
  const std::array<float, 3> z_long{0, 0, 2};
  // The axis is scaled by the sine before normalising. Length 2 gives (0.7071, 0, 0, 1.4142), of
  // norm about 1.5811, which becomes (0.4472, 0, 0, 0.8944).
  expect_components(quaternion_class::coerce_axis_angle_to_quaternion(z_long, quarter, true),
                    {0.4472136f, 0, 0, 0.8944272f});
  EXPECT_TRUE(quaternion_class::coerce_axis_angle_to_quaternion(z_long, quarter, true).improper);
}

TEST(QuaternionMatrix, RightAngleAboutZAndItsImproperForm) {
  quaternion q = quaternion_class::new_quaternion(components{0.7071068f, 0, 0, 0.7071068f});
  rotmatrix_class::rotmatrix r = quaternion_class::coerce_quaternion_to_rotmatrix(q);
  // A quarter turn about z maps x to y, so the matrix holds -1 at row 0, column 1 and 1 at row 1,
  // column 0.
  EXPECT_NEAR(r.matrix[at(0, 1)], -1.0, 1e-7);
  EXPECT_NEAR(r.matrix[at(1, 0)], 1.0, 1e-7);
  EXPECT_NEAR(r.matrix[at(0, 0)], 0.0, 1e-7);
  EXPECT_EQ(r.matrix[at(2, 2)], 1.0);
  EXPECT_EQ(r.flag, 0);

  // Both calls return true. Afterwards q converts to the negated proper matrix, so the first call
  // left q marked improper.
  EXPECT_TRUE(quaternion_class::improper_quaternion(q, true));
  EXPECT_TRUE(quaternion_class::improper_quaternion(q));
  rotmatrix_class::rotmatrix inverted;
  quaternion_class::assign_rmat_from_quaternion(inverted, q);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(inverted.matrix[k], -r.matrix[k]);
  // Negating all nine entries of a rotation turns its determinant to -1.
  EXPECT_NEAR(rotmatrix_class::detr(inverted), -1.0f, 1e-6f);
}

TEST(QuaternionMatrix, RoundTripThroughEveryBranchKeepsTheSign) {
  // Each case leads the conversion back by another component: w, x, y, z.
  const struct {
    components q;
    bool improper;
  } cases[] = {{{0.9f, 0.1f, 0.3f, -0.2f}, false}, {{-0.1f, 0.9f, 0.3f, 0.3f}, false},
               {{0.2f, 0.1f, -0.9f, 0.3f}, false}, {{0.1f, 0.2f, 0.3f, 0.9f}, false},
               {{0.9f, 0.1f, 0.3f, -0.2f}, true},  {{-0.1f, 0.9f, 0.3f, 0.3f}, true}};
  for (const auto& c : cases) {
    const quaternion q = quaternion_class::new_quaternion(c.q, true, c.improper);
    const rotmatrix_class::rotmatrix r = quaternion_class::coerce_quaternion_to_rotmatrix(q);
    quaternion back;
    quaternion_class::assign_rotmatrix(back, r);
    // qeqq compares up to sign within a tolerance; the improper flag and normalise must also
    // survive the trip through the matrix.
    EXPECT_TRUE(quaternion_class::qeqq(q, back)) << c.q[0] << " " << c.q[1];
    EXPECT_EQ(back.improper, c.improper);
    EXPECT_TRUE(back.normalise);
    // Back through the matrix again.
    EXPECT_TRUE(rotmatrix_class::reqr(quaternion_class::coerce_quaternion_to_rotmatrix(back), r));
  }
  // Led by x, the negative w of the original survives: no canonical sign.
  const quaternion neg_w = quaternion_class::new_quaternion(components{-0.1f, 0.9f, 0.3f, 0.3f});
  const quaternion back = quaternion_class::coerce_rotmatrix_to_quaternion(
      quaternion_class::coerce_quaternion_to_rotmatrix(neg_w));
  EXPECT_LT(back.q[0], 0.0f);
  expect_components(back, neg_w.q, 2e-7f);
}

TEST(QuaternionMatrix, AxisRotationsConvertToTheirQuaternion) {
  // Half of the angle 2.0 is 1, so the expected quaternion is (cos 1, sin 1, 0, 0), with rotation
  // about axis 1 landing in the first vector slot.
  const rotmatrix_class::rotmatrix r = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(1, 2.0);
  const quaternion q = quaternion_class::coerce_rotmatrix_to_quaternion(r);
  expect_components(q, {static_cast<float>(std::cos(1.0)), static_cast<float>(std::sin(1.0)), 0, 0});
  // A half turn: the trace is -1 and the axis component leads.
  const quaternion half = quaternion_class::coerce_rotmatrix_to_quaternion(
      rotmatrix_class::coerce_caxis_angle_to_rotmatrix(2, 3.14159265358979));
  expect_components(half, {0, 0, 1, 0});
}

TEST(QuaternionAxisAngle, RecoveredAxisAndAngle) {
  const struct {
    components q;
    std::array<float, 3> axis;
    float angle;
  } cases[] = {{{1, 0, 0, 0}, {0, 0, 1}, 0.0f},
               {{0, 1, 0, 0}, {1, 0, 0}, 3.1415927f},
               {{0, 2, 0, 0}, {2, 0, 0}, 3.1415927f},
               {{0.5773503f, 0.5773503f, -0.5773503f, 0}, {0.7071068f, -0.7071068f, 0}, 1.9106332f},
               {{-0.5f, 0.5f, 0.5f, 0.5f}, {0.57735026f, 0.57735026f, 0.57735026f}, 4.1887903f}};
  // Axis and angle start at 9 so each case proves both are overwritten. The axis is the vector
  // part divided by sin of half the angle: {0, 2, 0, 0} gives axis (2, 0, 0) and angle π, and
  // {-0.5, 0.5, 0.5, 0.5} gives angle 2·acos(-0.5) = 4π/3 with components 0.5/0.866 ≈ 0.5774. The
  // identity gives axis (0, 0, 1) and angle 0.
  for (const auto& c : cases) {
    std::array<float, 3> axis{9, 9, 9};
    float angle = 9;
    quaternion_class::recover_axis_angle_from_quat(unnormalised(c.q), axis, angle);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(axis[i], c.axis[i]);
    EXPECT_FLOAT_EQ(angle, c.angle);
  }
}

TEST(QuaternionAlgebra, EqualityUpToSignAndFlags) {
  const quaternion q = quaternion_class::new_quaternion(components{0.5f, 0.5f, 0.5f, 0.5f});
  // q and -q are the same rotation, so they compare equal.
  EXPECT_TRUE(q == -q);
  // Equality also ignores the normalise and improper flags.
  EXPECT_TRUE(quaternion_class::qeqq(q, unnormalised(q.q, true)));
  EXPECT_TRUE(quaternion_class::qneq(q, quaternion_class::conjq(q)));
  // An offset of 2e-6 in one component breaks equality, while 5e-7 stays within the tolerance.
  EXPECT_TRUE(q != unnormalised({0.5f, 0.5f, 0.5f, 0.500002f}));
  EXPECT_TRUE(q == unnormalised({0.5f, 0.5f, 0.5f, 0.5000005f}));
}

TEST(QuaternionAlgebra, ScalarsRebuildWithTheFlags) {
  const quaternion q = quaternion_class::new_quaternion(components{0.5f, 0.5f, -0.5f, 0.5f});
  // Scalar products rebuild with q's flags, so 3·q is normalised back to q, and q·-2 to minusq(q).
  EXPECT_TRUE(quaternion_class::qeqq(3.0f * q, q));
  expect_components(3.0f * q, q.q);
  expect_components(q * -2, quaternion_class::minusq(q).q);
  const quaternion free = unnormalised({1, 2, 3, 4});
  // Without normalise, * and / scale all four components, but + and - change w only; 1 - free also
  // negates the vector part.
  EXPECT_EQ((3 * free).q, (components{3, 6, 9, 12}));
  EXPECT_EQ((free / 2.0f).q, (components{0.5f, 1, 1.5f, 2}));
  EXPECT_EQ((free + 1.0f).q, (components{2, 2, 3, 4}));
  EXPECT_EQ((free - 1).q, (components{0, 2, 3, 4}));
  EXPECT_EQ((1.0f - free).q, (components{0, -2, -3, -4}));
  EXPECT_EQ((2 + free).q, (components{3, 2, 3, 4}));
  const std::array<float, 3> three{1, 1, 1};
  const std::array<float, 4> four{1, 1, 1, 1};
  // A three-element array adds to x, y and z; a four-element array adds to all four components.
  EXPECT_EQ((free + three).q, (components{1, 3, 4, 5}));
  EXPECT_EQ((four + free).q, (components{2, 3, 4, 5}));
  EXPECT_EQ((free + free).q, (components{2, 4, 6, 8}));
  EXPECT_EQ((free - free).q, (components{0, 0, 0, 0}));
  // normalise is true when either sum operand has it.
  EXPECT_FLOAT_EQ(quaternion_class::normq(free + q), 1.0f);
}

TEST(QuaternionAlgebra, AddingArraysOfOtherLengthsStops) {
  const std::vector<float> five{1, 2, 3, 4, 5};
  const quaternion q;
  // A five-element array stops with status 1 and prints nothing on standard output.
  const auto o = test_support::run_in_process([&] { quaternion_class::qplusarray(q, five); });
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.err, " QUATERNION_CLASS :: Do not know how add an array of length 5 to a quaternion!\n");
  EXPECT_EQ(o.out, "");
}

TEST(QuaternionAlgebra, AddingProperAndImproperStops) {
  const quaternion p;
  const quaternion r = unnormalised({1, 0, 0, 0}, true);
  // Both qplusq and qminusq stop with status 1 when exactly one operand is improper, printing the
  // message on standard output and nothing on standard error.
  for (auto add : {quaternion_class::qplusq, quaternion_class::qminusq}) {
    const auto o = test_support::run_in_process([&] { add(p, r); });
    EXPECT_EQ(o.stop_status, 1);
    EXPECT_EQ(o.out,
              " One of the quaternions you are attempting to add together represents an improper rotation, but the "
              "other does not. We cannot cater for this situation!\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(QuaternionAlgebra, ProductInverseAndImproperFlags) {
  const quaternion i_unit = unnormalised({0, 1, 0, 0});
  const quaternion j_unit = unnormalised({0, 0, 1, 0});
  // i·j = k but j·i = -k, so the order of factors matters.
  EXPECT_EQ((i_unit * j_unit).q, (components{0, 0, 0, 1}));
  EXPECT_EQ((j_unit * i_unit).q, (components{0, 0, 0, -1}));

  const struct {
    bool a, b, product;
  } flags[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, false}};
  // The product is improper when exactly one factor is.
  for (const auto& f : flags) {
    EXPECT_EQ((unnormalised({1, 0, 0, 0}, f.a) * unnormalised({1, 0, 0, 0}, f.b)).improper, f.product);
  }
  // Unlike a sum, a product normalises only when both factors do.
  EXPECT_TRUE((quaternion_class::new_quaternion() * quaternion_class::new_quaternion()).normalise);
  EXPECT_FALSE((quaternion_class::new_quaternion() * i_unit).normalise);

  const quaternion free = unnormalised({1, 2, 3, 4});
  // free times its inverse is the identity, and 2/free is twice the inverse, so that product is 2.
  expect_components(free * quaternion_class::invq(free), {1, 0, 0, 0});
  expect_components(free * (2.0f / free), {2, 0, 0, 0}, 2e-7f);
  // conjq negates the vector part and keeps both flags.
  const quaternion c = quaternion_class::conjq(unnormalised({1, 2, 3, 4}, true));
  EXPECT_EQ(c.q, (components{1, -2, -3, -4}));
  EXPECT_TRUE(c.improper);
  EXPECT_FALSE(c.normalise);
}

TEST(QuaternionRotation, VectorRotationMatchesTheMatrix) {
  const std::array<float, 3> axis{1, -2, 0.5f};
  // For both the proper and the improper form, qrotv must match rrotsinglev on the converted
  // matrix within 1e-5.
  for (bool improper : {false, true}) {
    const quaternion q = quaternion_class::coerce_axis_angle_to_quaternion(axis, 2.3f, improper);
    const rotmatrix_class::rotmatrix r = quaternion_class::coerce_quaternion_to_rotmatrix(q);
    for (const std::array<float, 3>& start : {std::array<float, 3>{1, 0, 0}, std::array<float, 3>{-3, 7, 12}}) {
      std::array<float, 3> by_q = start, by_m = start;
      quaternion_class::qrotv(q, by_q);
      rotmatrix_class::rrotsinglev(r, by_m);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(by_q[i], by_m[i], 1e-5f) << "improper " << improper;
    }
  }
  std::array<float, 3> v{1, 0, 0};
  // A quarter turn about z takes x to y and leaves the z component exactly 0.
  quaternion_class::qrotv(quaternion_class::new_quaternion(components{0.7071068f, 0, 0, 0.7071068f}), v);
  EXPECT_NEAR(v[0], 0.0f, 1e-7f);
  EXPECT_NEAR(v[1], 1.0f, 2e-7f);
  EXPECT_EQ(v[2], 0.0f);
}

}  // namespace
