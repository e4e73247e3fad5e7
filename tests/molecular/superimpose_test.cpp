/*
 * Tests the least-squares superposition of two point sets. superimpose returns the fit value and
 * fills a unit quaternion and a translation that carry the second set onto the first. Expected
 * results come from a known motion, from an independent Kabsch fit in long double and from exact
 * bit patterns. Degenerate, mirrored and mismatched-size inputs are covered as well. The helpers
 * jacobi, eigsrt, rotvec and trpmat are tested alone on matrices stored column by column, whose
 * leading dimension may exceed the order.
 */
#include "molecular/superimpose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/support.hpp"

namespace {

using point_set::points;
using quaternion_class::components;
using quaternion_class::quaternion;
using rotmatrix_class::at;

// Gathers what one call of superimpose gives through its return value and its two reference
// parameters.
struct fit_result {
  quaternion q;
  std::array<float, 3> t{};
  float value = 0;
};

fit_result fit(const points& x1, const points& x2) {
  fit_result r;
  r.value = simpose::superimpose(x1, x2, r.q, r.t);
  return r;
}

// x2 moved by the rotation and the shift, computed in double precision.
points moved(const points& x2, const rotmatrix_class::rotmatrix& rot, std::array<double, 3> shift) {
  points out(x2.size());
  for (std::size_t k = 0; k < x2.size(); ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Each new coordinate is shift[i] plus row i of the matrix times point k, summed in double
      // and rounded to float once.
      double sum = shift[i];
      for (std::size_t j = 0; j < 3; ++j) sum += rot.matrix[at(i, j)] * x2(j, k);
      out(i, k) = static_cast<float>(sum);
    }
  }
  return out;
}

// Uniform values in [lo, hi) from a fixed generator, the same on every platform.
struct uniform_source {
  // The mt19937 sequence is fixed by the C++ standard and the scaling is written out by hand. A
  // 32-bit draw divided by 2^32 lies in [0, 1), so the range is half open.
  std::mt19937 gen{20240611u};
  double next(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(gen()) / 4294967296.0); }
};

points random_points(uniform_source& src, std::size_t n, double half_width) {
  points p(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Each coordinate is uniform in [-half_width, half_width).
    for (std::size_t i = 0; i < 3; ++i) p(i, k) = static_cast<float>(src.next(-half_width, half_width));
  }
  return p;
}

// An independent least-squares fit: Kabsch's method with a one-sided Jacobi
// singular value decomposition, in long double.
using real = long double;
// Rotation, translation and summed point distance of the reference fit.
struct kabsch_fit {
  std::array<real, 9> r{};  // column by column, as a rotmatrix
  std::array<real, 3> t{};
  real value = 0;
};

kabsch_fit kabsch(const points& x1, const points& x2) {
  const std::size_t n = x1.size();
  // Centroids of both sets, accumulated in long double.
  std::array<real, 3> c1{}, c2{};
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      c1[i] += x1(i, k);
      c2[i] += x2(i, k);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    c1[i] /= static_cast<real>(n);
    c2[i] /= static_cast<real>(n);
  }
  // H = sum of b a^T with a, b the centred points of x1 and x2.
  real w[3][3] = {};  // w[row][col]
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) w[i][j] += (x2(i, k) - c2[i]) * (x1(j, k) - c1[j]);
    }
  }
  // Rotate the columns of W = H until they are orthogonal: H V = U S.
  real v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        // alpha and beta are the squared lengths of columns p and q, gamma their dot product.
        real alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < 3; ++i) {
          alpha += w[i][p] * w[i][p];
          beta += w[i][q] * w[i][q];
          gamma += w[i][p] * w[i][q];
        }
        // Pairs whose dot product is negligible against their lengths are already orthogonal and
        // are skipped.
        if (std::fabs(gamma) <= 1e-30L * std::sqrt(alpha * beta) || gamma == 0) continue;
        rotated = true;
        // t is the smaller root of t^2 + 2 zeta t - 1 = 0, so |t| <= 1 and the plane rotation
        // turns by at most 45 degrees; c and s then make columns p and q orthogonal.
        const real zeta = (beta - alpha) / (2 * gamma);
        const real t = (zeta >= 0 ? 1 : -1) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const real c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (int i = 0; i < 3; ++i) {
          const real wp = w[i][p], wq = w[i][q];
          w[i][p] = c * wp - s * wq;
          w[i][q] = s * wp + c * wq;
          const real vp = v[i][p], vq = v[i][q];
          v[i][p] = c * vp - s * vq;
          v[i][q] = s * vp + c * vq;
        }
      }
    }
    // Ends after a sweep with no rotation, or after 100 sweeps.
    if (!rotated) break;
  }
  real sv[3], u[3][3];
  for (int j = 0; j < 3; ++j) {
    // With orthogonal columns W = U S, so each column length is a singular value and the
    // normalised column is the matching column of U.
    sv[j] = std::sqrt(w[0][j] * w[0][j] + w[1][j] * w[1][j] + w[2][j] * w[2][j]);
    for (int i = 0; i < 3; ++i) u[i][j] = w[i][j] / sv[j];
  }
  // Determinant by expansion along the first row.
  auto det = [](real m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  // R = V D U^T, D flipping the smallest singular value when V U^T is improper.
  real dflip[3] = {1, 1, 1};
  // If V U^T is a reflection, the best proper rotation reverses the direction paired with the
  // smallest singular value.
  if (det(v) * det(u) < 0) {
    int smallest = 0;
    for (int j = 1; j < 3; ++j) {
      if (sv[j] < sv[smallest]) smallest = j;
    }
    dflip[smallest] = -1;
  }
  kabsch_fit f;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      real sum = 0;
      // Element (i, j) of V D U^T, stored through at in the same layout as a rotmatrix.
      for (int k = 0; k < 3; ++k) sum += v[i][k] * dflip[k] * u[j][k];
      f.r[at(i, j)] = sum;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // t = c1 - R c2 moves the rotated centroid of x2 onto that of x1.
    f.t[i] = c1[i];
    for (std::size_t j = 0; j < 3; ++j) f.t[i] -= f.r[at(i, j)] * c2[j];
  }
  for (std::size_t k = 0; k < n; ++k) {
    real d2 = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      real model = f.t[i];
      for (std::size_t j = 0; j < 3; ++j) model += f.r[at(i, j)] * x2(j, k);
      d2 += (x1(i, k) - model) * (x1(i, k) - model);
    }
    // The value is the plain sum of point distances, not a mean or root mean square, which is what
    // superimpose's value is compared with.
    f.value += std::sqrt(d2);
  }
  return f;
}

points inverted(const points& p) {
  points out = p;
  // Negating every coordinate is the inversion through the origin, a transform with determinant
  // -1.
  for (float& c : out.values()) c = -c;
  return out;
}

TEST(Superimpose, RightAngleAboutZAndShift) {
  const points x2{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-2, 0.5f, 1}};
  const points x1 = moved(x2, rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, 1.5707963267948966), {1, 2, 3});
  const fit_result r = fit(x1, x2);
  // q and -q are the same rotation, so the first component fixes the sign before comparing.
  const float sign = r.q.q[0] < 0 ? -1.0f : 1.0f;
  // A quarter turn about z is (cos 45°, 0, 0, sin 45°), about 0.7071068 each.
  const components want{0.7071068f, 0, 0, 0.7071068f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(sign * r.q.q[i], want[i], 1e-6f);
  // The flags must mark the quaternion as normalised and as a proper rotation.
  EXPECT_TRUE(r.q.normalise);
  EXPECT_FALSE(r.q.improper);
  // The shift (1, 2, 3) used to build x1 must come back as the translation.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.t[i], static_cast<float>(i + 1), 1e-5f);
  EXPECT_NEAR(r.value, 0.0f, 1e-5f);
}

// 20 points and a noisy rotated and shifted copy of them.  Only exactly
// rounded operations make them, so they are the same on every platform.
struct noisy_case {
  points x1, x2;
};

noisy_case make_noisy_case() {
  uniform_source src;
  noisy_case c;
  c.x2 = random_points(src, 20, 3.0);
  // Squares 0.64 + 0.04 + 0.16 + 0.16 = 1, so the quaternion is already a unit rotation.
  const auto rot = quaternion_class::coerce_quaternion_to_rotmatrix(
      quaternion_class::new_quaternion(components{0.8f, 0.2f, 0.4f, -0.4f}));
  c.x1 = moved(c.x2, rot, {4.0, -1.5, 2.5});
  // Noise of up to 0.3 per coordinate, drawn after the points from the same generator, so the case
  // is fixed.
  for (float& v : c.x1.values()) v += static_cast<float>(src.next(-0.3, 0.3));
  return c;
}

TEST(Superimpose, NoisyPointsMatchAnIndependentKabschFit) {
  const auto [x1, x2] = make_noisy_case();
  const points x1_before = x1, x2_before = x2;
  const fit_result r = fit(x1, x2);
  // The fit must leave both inputs as they were.
  EXPECT_EQ(x1, x1_before);
  EXPECT_EQ(x2, x2_before);

  const kabsch_fit k = kabsch(x1, x2);
  const auto got = quaternion_class::coerce_quaternion_to_rotmatrix(r.q);
  // Rotation and translation must agree with the Kabsch fit to 1e-5 element by element.
  for (std::size_t e = 0; e < 9; ++e) EXPECT_NEAR(got.matrix[e], static_cast<double>(k.r[e]), 1e-5) << e;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.t[i], static_cast<double>(k.t[i]), 1e-5) << i;
  // The noise keeps the best value above 1, so the ratio below compares two sums well away from
  // zero.
  EXPECT_GT(k.value, 1.0L);
  EXPECT_NEAR(r.value / static_cast<double>(k.value), 1.0, 1e-5);
}

// framefit records these results, so they must not change by a bit: any
// change of precision or summation order in the fit shows here.
TEST(Superimpose, ResultsAreReproducibleToTheBit) {
  const auto [x1, x2] = make_noisy_case();
  const fit_result r = fit(x1, x2);
  // Hexadecimal float literals spell out every bit of the expected quaternion, translation and
  // value, and each comparison is exact.
  EXPECT_EQ(r.q.q, (components{0x1.92743cp-1f, 0x1.97cd96p-3f, 0x1.a8860cp-2f, -0x1.a6f81ep-2f}));
  EXPECT_EQ(r.t, (std::array<float, 3>{0x1.012fa8p+2f, -0x1.7978dp+0f, 0x1.3faa42p+1f}));
  EXPECT_EQ(r.value, 0x1.2f6f0ap+2f);
}

TEST(Superimpose, InvertedModelFitsAMirrorImage) {
  uniform_source src;
  const points original = random_points(src, 8, 2.0);
  points mirror = original;
  // Reflecting in the xy plane and then rotating gives a set that no proper rotation can bring
  // back onto original.
  for (std::size_t k = 0; k < mirror.size(); ++k) mirror(2, k) = -mirror(2, k);
  const points model = moved(mirror, rotmatrix_class::coerce_caxis_angle_to_rotmatrix(1, 0.9), {3, 0, -2});

  const fit_result as_is = fit(original, model);
  // Inverting the model turns the reflection diag(1, 1, -1) into -diag(1, 1, -1) = diag(-1, -1,
  // 1), a half turn, so the whole transform is proper and the fit is nearly exact.
  const fit_result flipped = fit(original, inverted(model));
  EXPECT_GT(as_is.value, 1.0f);
  EXPECT_LT(flipped.value, 1e-4f);
  // Both methods find the best proper rotation, so their sums of distances agree.
  EXPECT_NEAR(as_is.value / static_cast<float>(kabsch(original, model).value), 1.0f, 1e-5f);
}

TEST(Superimpose, DegenerateSetsGiveTheHalfTurnAboutY) {
  const fit_result one = fit(points{{1, 2, 3}}, points{{4, 5, 6}});
  // One point fits under any rotation; the result is the half turn about y, mapping (x, y, z) to
  // (-x, y, -z).
  EXPECT_EQ(one.q.q, (components{0, 0, 1, 0}));
  // t = (1, 2, 3) - (-4, 5, -6) = (5, -3, 9).
  EXPECT_EQ(one.t, (std::array<float, 3>{5, -3, 9}));
  EXPECT_EQ(one.value, 0.0f);

  const fit_result none = fit(points{}, points{});
  EXPECT_EQ(none.q.q, (components{0, 0, 1, 0}));
  EXPECT_EQ(none.value, 0.0f);
  // With no points every translation component is NaN, while q and the value match the one-point
  // case.
  for (float c : none.t) EXPECT_TRUE(std::isnan(c));
}

TEST(Superimpose, FitValueIsTheSumOfDistancesAndTiesTakeTheLast) {
  // Centred, the sets are ±1 and ±2 on the x axis, so each point ends 1 away: the sum is 2, where
  // a root mean square would give 1.
  const fit_result r = fit(points{{-1, 0, 0}, {1, 0, 0}}, points{{-2, 0, 0}, {2, 0, 0}});
  EXPECT_EQ(r.value, 2.0f);
  // Every rotation about x ties; the expected one is the half turn about x, which leaves the x
  // axis fixed.
  EXPECT_EQ(r.q.q, (components{0, 1, 0, 0}));
  // Both centroids are at the origin, so no translation is needed.
  for (float c : r.t) EXPECT_EQ(c, 0.0f);
}

TEST(Superimpose, SetsOfDifferentSizesAreRefused) {
  const points three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const points four{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  quaternion q;
  std::array<float, 3> t{};
  const auto o = test_support::run_in_process([&] { simpose::superimpose(three, four, q, t); });
  EXPECT_EQ(o.stop_status, 1);
  // The message names both sizes in argument order.
  EXPECT_EQ(o.err, " SIMPOSE :: Cannot superimpose point sets of different sizes: 3 and 4\n");
}

TEST(Jacobi, DiagonalMatrixReturnsAtOnce) {
  std::vector<double> a{5, 0, 0, 0, -1, 0, 0, 0, 2};
  std::vector<double> d(3), v(9, 7.0);
  std::int32_t nrot = -1;
  // Element (i, j) of the order-n matrix sits at j * np + i; here n and np are both 3.
  simpose::jacobi(a, 3, 3, d, v, nrot);
  // With no off-diagonal values no rotation is made: d takes the diagonal and v is set to I,
  // overwriting the 7s.
  EXPECT_EQ(nrot, 0);
  EXPECT_EQ(d, (std::vector<double>{5, -1, 2}));
  EXPECT_EQ(v, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(Jacobi, EigenpairsOfASymmetricMatrixWithLargerLeadingDimension) {
  // The 3 x 3 matrix [4 1 2; 1 3 0; 2 0 5] in the corner of 4 x 4 storage.
  const double m[3][3] = {{4, 1, 2}, {1, 3, 0}, {2, 0, 5}};
  std::vector<double> a(16, 0.0);
  for (std::size_t i = 0; i < 3; ++i) {
    // Column j starts at j * 4, so row 3 and column 3 of the storage stay unused.
    for (std::size_t j = 0; j < 3; ++j) a[j * 4 + i] = m[i][j];
  }
  std::vector<double> d(3), v(16, 0.0);
  std::int32_t nrot = 0;
  simpose::jacobi(a, 3, 4, d, v, nrot);
  EXPECT_GT(nrot, 0);
  // eigsrt sorts the values in descending order and moves the eigenvector columns with them.
  simpose::eigsrt(d, v, 3, 4);
  EXPECT_GE(d[0], d[1]);
  EXPECT_GE(d[1], d[2]);
  // The eigenvalues sum to the trace, 4 + 3 + 5 = 12.
  EXPECT_NEAR(d[0] + d[1] + d[2], 12.0, 1e-13);
  for (std::size_t col = 0; col < 3; ++col) {
    for (std::size_t i = 0; i < 3; ++i) {
      double mv = 0;
      for (std::size_t j = 0; j < 3; ++j) mv += m[i][j] * v[col * 4 + j];
      // Each column of v, read with stride 4, must satisfy M v = lambda v.
      EXPECT_NEAR(mv, d[col] * v[col * 4 + i], 1e-13);
    }
  }
}

TEST(Jacobi, NoConvergenceStops) {
  // NaN off-diagonal elements never let the rotations converge, so jacobi stops with status 1.
  std::vector<double> a{1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 2};
  std::vector<double> d(2), v(4);
  std::int32_t nrot = 0;
  const auto o = test_support::run_in_process([&] { simpose::jacobi(a, 2, 2, d, v, nrot); });
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.err, "STOP too many iterations in jacobi\n");
}

TEST(Eigsrt, DescendingWithTheLastOfEqualValuesFirst) {
  std::vector<double> d{1, 3, 3, 2};
  std::vector<double> v(16, 0.0);
  for (std::size_t i = 0; i < 4; ++i) v[i * 4 + i] = 1.0;
  simpose::eigsrt(d, v, 4, 4);
  // Of the two equal 3s, the later one in the input comes first.
  EXPECT_EQ(d, (std::vector<double>{3, 3, 2, 1}));
  // Columns now hold the unit vectors of the original positions 3, 2, 4, 1.
  const std::size_t from[] = {2, 1, 3, 0};
  // Column col must hold its 1 in the row of the unit vector it came from.
  for (std::size_t col = 0; col < 4; ++col) EXPECT_EQ(v[col * 4 + from[col]], 1.0) << col;
}

TEST(MatrixHelpers, RotvecAndTrpmatInPlace) {
  // The right-angle rotation about z, column by column.
  const std::vector<float> r{0, 1, 0, -1, 0, 0, 0, 0, 1};
  std::vector<float> x{1, 2, 3};
  // x becomes r x = 1 (0, 1, 0) + 2 (-1, 0, 0) + 3 (0, 0, 1) = (-2, 1, 3).
  simpose::rotvec(3, x, r);
  EXPECT_EQ(x, (std::vector<float>{-2, 1, 3}));

  const std::vector<double> a{1, 2, 3, 4};
  std::vector<double> b(4);
  // Transposes an n x n matrix: 1 2 3 4 stored by column becomes 1 3 2 4.
  simpose::trpmat(2, a, b);
  EXPECT_EQ(b, (std::vector<double>{1, 3, 2, 4}));
  std::vector<double> same{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One array as both source and destination still gives the transpose.
  simpose::trpmat(3, same, same);
  EXPECT_EQ(same, (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

}  // namespace
