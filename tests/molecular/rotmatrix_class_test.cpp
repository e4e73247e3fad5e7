/*
 * Checks the rotation matrix type. It covers construction with a flag, the check that accepts a
 * matrix only when its columns are near unit length, and the repair of those that are not. It also
 * covers rotations about a coordinate axis, queries and the operators. Helpers build expected
 * matrices row by row and compare all nine stored elements. Cases that stop go through
 * test_support::run_in_process, whose stop status and output streams are then checked like a
 * return value.
 */
#include "molecular/rotmatrix_class.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "support/support.hpp"

namespace {

using rotmatrix_class::at;
using rotmatrix_class::matrix_double;
using rotmatrix_class::rotmatrix;

// Builds a matrix from its rows, as one writes it down.
matrix_double rows(std::array<double, 3> r1, std::array<double, 3> r2, std::array<double, 3> r3) {
  matrix_double m;
  // Each column j takes the j-th entry of every row, so the arguments read top to bottom as the
  // written matrix does, whatever storage order at uses.
  for (std::size_t j = 0; j < 3; ++j) {
    m[at(0, j)] = r1[j];
    m[at(1, j)] = r2[j];
    m[at(2, j)] = r3[j];
  }
  return m;
}

// Diagonal matrix with a, b, c on the diagonal; diag(1, 1, -1) is the mirror in the xy plane.
matrix_double diag(double a, double b, double c) { return rows({a, 0, 0}, {0, b, 0}, {0, 0, c}); }

void expect_matrix(const matrix_double& got, const matrix_double& want, double tol = 1e-15) {
  // Compares in storage order; a tolerance of 0.0 demands exact equality.
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tol) << "element " << k;
}

TEST(RotmatrixConstruction, IdentityAndAcceptedMatrices) {
  const rotmatrix r = rotmatrix_class::new_rotmatrix();
  // The default object is the identity with flag 0, and a lone integer argument sets only the
  // flag.
  EXPECT_EQ(r.matrix, rotmatrix_class::identity);
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(rotmatrix_class::new_rotmatrix(7).flag, 7);

  // A rotation with an inversion passes unchanged.
  matrix_double mirror = diag(1, 1, -1);
  const rotmatrix rm = rotmatrix_class::new_rotmatrix(mirror, 3);
  EXPECT_EQ(rm.matrix, diag(1, 1, -1));
  EXPECT_EQ(rm.flag, 3);
  // Unit columns are accepted whatever the sign of the determinant, which detr reports as a float,
  // -1 here.
  EXPECT_EQ(rotmatrix_class::detr(rm), -1.0f);

  // Column lengths within 0.01 of 1 pass without repair.
  matrix_double stretched = diag(1.005, 1.005, 1.005);
  // 0.005 from 1 is inside the 0.01 tolerance, so neither the result nor the passed array changes,
  // while isrotm rejects a column of length 1.011, 0.011 from 1.
  EXPECT_EQ(rotmatrix_class::new_rotmatrix(stretched).matrix, diag(1.005, 1.005, 1.005));
  EXPECT_EQ(stretched, diag(1.005, 1.005, 1.005));
  EXPECT_FALSE(rotmatrix_class::isrotm(diag(1.011, 1, 1)));
}

TEST(RotmatrixConstruction, RepairChangesTheCallersArray) {
  matrix_double twice = diag(2, 2, 2);
  EXPECT_EQ(rotmatrix_class::new_rotmatrix(twice).matrix, rotmatrix_class::identity);
  EXPECT_EQ(twice, rotmatrix_class::identity);

  matrix_double minus_twice = diag(-2, -2, -2);
  EXPECT_EQ(rotmatrix_class::new_rotmatrix(minus_twice).matrix, diag(-1, -1, 1));
  EXPECT_EQ(minus_twice, diag(-1, -1, 1));

  // The single-precision form repairs a copy.
  const rotmatrix_class::matrix_single twice_single{2, 0, 0, 0, 2, 0, 0, 0, 2};
  // This form takes a const single-precision array, so only the returned object is repaired and
  // twice_single keeps its 2.
  EXPECT_EQ(rotmatrix_class::coerce_matrix_to_rotmatrix(twice_single).matrix, rotmatrix_class::identity);
  EXPECT_EQ(twice_single[0], 2.0f);
}

TEST(RotmatrixConstruction, ShearedRotationIsRepairedToTheRotation) {
  const double angle = 0.5235987755982988;  // 30 degrees
  const double c = std::cos(angle), s = std::sin(angle);
  // Column 2 leans 0.2 towards column 1: its length is 1.0198, outside the tolerance.
  matrix_double sheared = rows({c, -s + 0.2 * c, 0}, {s, c + 0.2 * s, 0}, {0, 0, 1});
  EXPECT_FALSE(rotmatrix_class::isrotm(sheared));
  const rotmatrix r = rotmatrix_class::new_rotmatrix(sheared);
  // The repair keeps column 1 and removes its share from column 2, which restores the exact 30
  // degree rotation about axis 3 to within 1e-15.
  expect_matrix(r.matrix, rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, angle).matrix);
  // Tolerance 0.0: the matrix written back into sheared equals the returned one bit for bit.
  expect_matrix(sheared, r.matrix, 0.0);
  EXPECT_TRUE(rotmatrix_class::isrotrm(r));
}

TEST(RotmatrixConstruction, HopelessMatrixStopsWithItsRepairedRows) {
  matrix_double m = rows({0, 1, 0}, {0, 0, 1}, {0, 0, 0});  // column 1 is zero
  // No repair gives a unit column from a zero one, so construction stops with status 1, writes the
  // message to standard error and prints the repaired rows, all zero here, to standard output with
  // four decimals.
  const auto o = test_support::run_in_process([&] { rotmatrix_class::new_rotmatrix(m); });
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.err, " Not a rotation matrix: \n");
  const std::string zero_row = "        0.0000    0.0000    0.0000\n";
  EXPECT_EQ(o.out, zero_row + zero_row + zero_row);

  // The operators that test their result stop the same way.
  const rotmatrix id = rotmatrix_class::new_rotmatrix();
  EXPECT_EQ(test_support::run_in_process([&] { rotmatrix_class::rminusr(id, id); }).stop_status, 1);
}

TEST(RotmatrixAxis, RightHandedAboutEachAxis) {
  // pi/2 in double; its cosine is about 6e-17, not 0, hence the 1e-16 tolerance below.
  const double quarter = 1.5707963267948966;
  struct axis_case {
    std::int32_t axis;
    std::array<double, 3> from, to;
  };
  // Each quarter turn carries one axis to the next in the cycle x, y, z, the right-handed sense.
  const axis_case cases[] = {{1, {0, 1, 0}, {0, 0, 1}}, {2, {0, 0, 1}, {1, 0, 0}}, {3, {1, 0, 0}, {0, 1, 0}}};
  for (const auto& c : cases) {
    const rotmatrix r = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(c.axis, quarter);
    std::array<double, 3> v = c.from;
    rotmatrix_class::rrotv(r, v);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.to[i], 1e-16) << "axis " << c.axis;
  }
  std::array<double, 3> v{1, 0, 0};
  rotmatrix_class::rrotv(rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, quarter), v);
  // Exact comparisons: the matrix holds the computed cos and sin of the angle, and sin of this
  // pi/2 rounds to exactly 1.0.
  EXPECT_EQ(v[0], std::cos(quarter));
  EXPECT_EQ(v[1], 1.0);
}

TEST(RotmatrixAxis, AxisCodeTakenModuloThreeNonNegative) {
  const double angle = 0.7;
  const struct {
    std::int32_t code, same_as;
  } cases[] = {{0, 3}, {4, 1}, {5, 2}, {-1, 2}, {-2, 1}, {-3, 3}, {INT_MIN, 1}, {INT_MAX, 1}};
  for (const auto& c : cases) {
    // The axis is the non-negative remainder of the code divided by 3, with 0 standing for axis 3:
    // -1 gives 2, and INT_MIN = -(3 * 715827882 + 2) leaves -2 and so axis 1.
    EXPECT_EQ(rotmatrix_class::coerce_caxis_angle_to_rotmatrix(c.code, angle).matrix,
              rotmatrix_class::coerce_caxis_angle_to_rotmatrix(c.same_as, angle).matrix)
        << "axis code " << c.code;
  }
  // The single-precision angle is widened to double before the matrix is built, so both forms
  // agree exactly.
  EXPECT_EQ(rotmatrix_class::coerce_caxis_singang_to_rotmat(-1, 0.7f).matrix,
            rotmatrix_class::coerce_caxis_angle_to_rotmatrix(2, static_cast<double>(0.7f)).matrix);
}

TEST(RotmatrixQueries, DeterminantEqualityAndSinglePrecisionCopy) {
  // det [1 2 3; 0 1 4; 5 6 0] = -24 + 40 - 15 = 1, returned in single precision.
  EXPECT_EQ(rotmatrix_class::detm(rows({1, 2, 3}, {0, 1, 4}, {5, 6, 0})), 1.0f);
  rotmatrix a = rotmatrix_class::new_rotmatrix();
  rotmatrix b = a;
  for (double& e : b.matrix) e += 0.001;
  b.flag = 9;
  // Equality allows 0.001 in every element and ignores the flag; at 0.0012 the matrices differ.
  EXPECT_TRUE(rotmatrix_class::reqr(a, b));
  EXPECT_TRUE(a == b);
  for (double& e : b.matrix) e += 0.0002;
  EXPECT_TRUE(rotmatrix_class::rner(a, b));
  EXPECT_TRUE(a != b);

  const rotmatrix r = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(1, 0.3);
  const auto single = rotmatrix_class::as_matrix_rotmatrix(r);
  // Each element is rounded to float and keeps its storage position.
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(single[k], static_cast<float>(r.matrix[k]));
}

TEST(RotmatrixRotation, VectorsAndPointSetsInPlace) {
  const rotmatrix r = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, 0.25);
  point_set::points_double grid{{1, 0, 0}, {0, 2, 5}, {3, 4, -1}};
  point_set::points singles{{1, 0, 0}, {0, 2, 5}, {3, 4, -1}};
  // Points are the columns of a set, and each is rotated in place.
  rotmatrix_class::rrotm(r, grid);
  rotmatrix_class::rrotsinglem(r, singles);
  for (std::size_t k = 0; k < 3; ++k) {
    std::array<double, 3> v{grid(0, k), grid(1, k), grid(2, k)};
    // The single-precision set must equal the double results rounded to float, so each point is
    // rotated in double and rounded once.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(singles(i, k), static_cast<float>(v[i]));
  }
  EXPECT_NEAR(grid(0, 2), 3 * std::cos(0.25) - 4 * std::sin(0.25), 1e-15);
  EXPECT_NEAR(grid(1, 2), 3 * std::sin(0.25) + 4 * std::cos(0.25), 1e-15);
  // A rotation about z leaves the third coordinate exactly as it was.
  EXPECT_EQ(grid(2, 2), -1.0);

  std::array<float, 3> v{3, 4, -1};
  rotmatrix_class::rrotsinglev(r, v);
  // A lone single vector comes out the same as the matching point of the set.
  EXPECT_EQ(v[0], singles(0, 2));

  point_set::points_double empty;
  // An empty set is accepted and stays empty.
  rotmatrix_class::rrotm(r, empty);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(RotmatrixOperators, ProductsSumsAndUntestedForms) {
  const rotmatrix a = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, 0.4);
  const rotmatrix b = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(1, 1.1);
  // The product applies b first.
  std::array<double, 3> v{0.3, -0.5, 0.8}, w = v;
  rotmatrix_class::rrotv(a * b, v);
  rotmatrix_class::rrotv(b, w);
  rotmatrix_class::rrotv(a, w);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(v[i], w[i], 1e-15);
  // Two turns about one axis add: 0.4 + 0.4 = 0.8.
  expect_matrix((a * a).matrix, rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, 0.8).matrix);

  rotmatrix flagged = rotmatrix_class::new_rotmatrix(5);
  const rotmatrix neg = -flagged;
  // Negation flips every element and gives -I with determinant -1; the result is not repaired and
  // keeps flag 5.
  EXPECT_EQ(neg.matrix, diag(-1, -1, -1));
  EXPECT_EQ(neg.flag, 5);
  EXPECT_EQ(rotmatrix_class::plusr(flagged).flag, 5);
  // Scalar products are not tested: 2 I stays 2 I.
  EXPECT_EQ((2.0f * flagged).matrix, diag(2, 2, 2));
  EXPECT_EQ((flagged * 3).matrix, diag(3, 3, 3));
  // imultr keeps the flag like the other scalar forms.
  EXPECT_EQ(rotmatrix_class::imultr(-1, flagged).flag, 5);

  // Sums are tested: I + I is repaired to I, and s - R is (-R) + s.
  const rotmatrix sum = flagged + flagged;
  EXPECT_EQ(sum.matrix, rotmatrix_class::identity);
  EXPECT_EQ(sum.flag, 0);
  EXPECT_EQ((0.0 - flagged).matrix, diag(-1, -1, -1));
  EXPECT_EQ((0.0f - flagged).matrix, diag(-1, -1, -1));
  EXPECT_EQ(rotmatrix_class::iminusr(0, flagged).matrix, diag(-1, -1, -1));
  // I - 0 and I + 0 stay I.
  EXPECT_EQ((flagged - 0).matrix, rotmatrix_class::identity);
  EXPECT_EQ((flagged + 0.0).matrix, rotmatrix_class::identity);
}

}  // namespace
