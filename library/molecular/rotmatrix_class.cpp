/*
 * Implements the rotation matrices declared in the header: construction with a rotation test and
 * one repair, the test itself, the determinant, conversion, in-place rotation of points, and the
 * operators. Any path that builds a new matrix from arbitrary values ends in new_rotmatrix, which
 * calls isrotm, then reorthogonalise_matrix once, then refuse, which stops the program. Negation,
 * unary plus and the scalar multiples copy their operand instead, so they keep its flag and can
 * return matrices that isrotm would reject. Elements are addressed through at(row, col) in
 * column-major order, and all arithmetic is in double precision, with single-precision inputs
 * widened first.
 */
#include "molecular/rotmatrix_class.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "molecular/vector_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace rotmatrix_class {
namespace {

vector_class::vector_double get_column(const matrix_double& m, std::size_t col) {
  return {m[at(0, col)], m[at(1, col)], m[at(2, col)]};
}

void set_column(matrix_double& m, std::size_t col, const vector_class::vector_double& v) {
  for (std::size_t row = 0; row < 3; ++row) m[at(row, col)] = v[row];
}

// v := M v for a point of either precision: widened, multiplied in double
// precision (summed over the columns in order), rounded back.
template <class T>
void rotate_point(const matrix_double& m, std::span<T, 3> v) {
  // The coordinates are copied first because the loop overwrites v in place; reading v[0] after
  // row 0 is written would mix new and old values.
  const double x = static_cast<double>(v[0]);
  const double y = static_cast<double>(v[1]);
  const double z = static_cast<double>(v[2]);
  for (std::size_t row = 0; row < 3; ++row) {
    v[row] = static_cast<T>(m[at(row, 0)] * x + m[at(row, 1)] * y + m[at(row, 2)] * z);
  }
}

template <class T>
void rotate_points(const matrix_double& m, point_set::basic_points<T>& points) {
  for (std::size_t k = 0; k < points.size(); ++k) rotate_point(m, points.column(k));
}

[[noreturn]] void refuse(const matrix_double& m) {
  runtime::write_list(runtime::stderr_unit, "Not a rotation matrix: ");
  for (std::size_t row = 0; row < 3; ++row) {
    // Each printed row starts with four spaces and then the three elements of that row, so output
    // goes row by row although storage is column by column.
    std::string line(4, ' ');
    for (std::size_t col = 0; col < 3; ++col) runtime::fmt::put_f(line, m[at(row, col)], 10, 4);
    runtime::write_record(runtime::stdout_unit, line);
  }
  runtime::stop(runtime::exit_error);
}

// Element-wise results of the operators: each goes through new_rotmatrix.
template <class Op>
rotmatrix tested(const rotmatrix& r, Op op) {
  matrix_double m;
  // op receives the storage index as well as the element, so the two-operand sums can read the
  // same position of the other matrix.
  for (std::size_t k = 0; k < 9; ++k) m[k] = op(k, r.matrix[k]);
  return new_rotmatrix(m);
}

// Element-wise results that are not tested and keep the flag.
rotmatrix scaled(const rotmatrix& r, double s) {
  // The flag survives and nothing is tested, so 2 times a rotation has columns of length 2 and
  // would fail isrotm.
  rotmatrix out = r;
  for (double& e : out.matrix) e = e * s;
  return out;
}

}  // namespace

rotmatrix new_rotmatrix(std::int32_t flag) {
  rotmatrix r;
  r.flag = flag;
  return r;
}

rotmatrix new_rotmatrix(matrix_double& matrix, std::int32_t flag) {
  // The test reads the caller's array and the repair writes into it, so a caller passing a
  // near-rotation gets its own array reorthogonalised.
  if (!isrotm(matrix)) {
    reorthogonalise_matrix(matrix);
    // Only one repair is tried; a second failure stops the program in refuse.
    if (!isrotm(matrix)) refuse(matrix);
  }
  rotmatrix r;
  r.matrix = matrix;
  r.flag = flag;
  return r;
}

rotmatrix new_rotmatrix_real_wrapper(const matrix_single& matrix, std::int32_t flag) {
  matrix_double copy;
  // The repair in new_rotmatrix works on this local copy, never on the caller's single-precision
  // array.
  for (std::size_t k = 0; k < 9; ++k) copy[k] = static_cast<double>(matrix[k]);
  return new_rotmatrix(copy, flag);
}

void assign_doublematrix(rotmatrix& target, matrix_double& matrix) { target = new_rotmatrix(matrix); }

void assign_matrix(rotmatrix& target, const matrix_single& matrix) { target = new_rotmatrix_real_wrapper(matrix); }

rotmatrix coerce_matrix_to_rotmatrix(const matrix_single& matrix) { return new_rotmatrix_real_wrapper(matrix); }

rotmatrix coerce_caxis_angle_to_rotmatrix(std::int32_t axis, double angle) {
  // C++ % keeps the dividend's sign, so -1 % 3 is -1; adding 3 brings k into 0..2.
  std::int32_t k = axis % 3;
  if (k < 0) k += 3;
  // The cyclic triple (a, b, c) of the axis: x (0, 1, 2), y (1, 2, 0), z (2, 0, 1).
  const std::size_t a = (k == 1) ? 0 : (k == 2) ? 1 : 2;
  const std::size_t b = (a + 1) % 3;
  const std::size_t c = (a + 2) % 3;
  const double cs = std::cos(angle);
  const double sn = std::sin(angle);
  matrix_double m{};
  m[at(a, a)] = 1.0;
  m[at(b, b)] = cs;
  m[at(c, c)] = cs;
  // With b and c following a cyclically the rotation is right-handed: for z, a = 2, b = 0 and c =
  // 1, so element (0, 1) is -sin and (1, 0) is sin.
  m[at(b, c)] = -sn;
  m[at(c, b)] = sn;
  return new_rotmatrix(m);
}

rotmatrix coerce_caxis_singang_to_rotmat(std::int32_t axis, float angle) {
  return coerce_caxis_angle_to_rotmatrix(axis, static_cast<double>(angle));
}

bool isrotm(const matrix_double& matrix) {
  std::array<double, 3> length;
  // The largest deviation of a column length from 1, passing over lengths
  // that are not a number (all three of them: not a number).
  double worst = std::numeric_limits<double>::quiet_NaN();
  // A column whose length is not a number is skipped here; it reappears in the determinant below,
  // which is then not a number and fails the comparison.
  for (std::size_t col = 0; col < 3; ++col) {
    const double x = matrix[at(0, col)];
    const double y = matrix[at(1, col)];
    const double z = matrix[at(2, col)];
    length[col] = std::sqrt(x * x + y * y + z * z);
    const double deviation = std::fabs(length[col] - 1.0);
    if (std::isnan(deviation)) continue;
    if (std::isnan(worst) || deviation > worst) worst = deviation;
  }
  // Written as a negated less-than so that a worst value that is not a number also returns false.
  // A zero column has deviation 1 and fails here, before the division by its length.
  if (!(worst < static_cast<double>(tolerance))) return false;
  matrix_double unit_columns;
  for (std::size_t col = 0; col < 3; ++col) {
    for (std::size_t row = 0; row < 3; ++row) unit_columns[at(row, col)] = matrix[at(row, col)] / length[col];
  }
  // The columns are divided by their lengths first, so this checks only orthogonality; the
  // absolute value accepts both signs, e.g. the negated identity with determinant -1.
  const float d = detm(unit_columns);
  return std::fabs(std::fabs(d) - 1.0f) < tolerance;
}

bool isrotrm(const rotmatrix& r) { return isrotm(r.matrix); }

float detm(const matrix_double& m) {
  // Cofactor expansion along row 0.
  const double d = m[at(0, 0)] * (m[at(1, 1)] * m[at(2, 2)] - m[at(1, 2)] * m[at(2, 1)]) -
                   m[at(0, 1)] * (m[at(1, 0)] * m[at(2, 2)] - m[at(1, 2)] * m[at(2, 0)]) +
                   m[at(0, 2)] * (m[at(1, 0)] * m[at(2, 1)] - m[at(1, 1)] * m[at(2, 0)]);
  return static_cast<float>(d);
}

float detr(const rotmatrix& r) { return detm(r.matrix); }

matrix_single as_matrix_rotmatrix(const rotmatrix& r) {
  matrix_single out;
  for (std::size_t k = 0; k < 9; ++k) out[k] = static_cast<float>(r.matrix[k]);
  return out;
}

void reorthogonalise_matrix(matrix_double& matrix) {
  const auto c1 = vector_class::normalise_vector_function(get_column(matrix, 0));
  set_column(matrix, 0, c1);
  // Column 2 is read for this cross product before column 2 is overwritten, which is why column 3
  // is set first.
  const auto c3 = vector_class::normalise_vector_function(
      vector_class::cross_product_double(c1, get_column(matrix, 1)));
  set_column(matrix, 2, c3);
  const auto c2 = vector_class::normalise_vector_function(vector_class::cross_product_double(c3, c1));
  set_column(matrix, 1, c2);
}

void reorthogonalise_rotmatrix(rotmatrix& r) { reorthogonalise_matrix(r.matrix); }

bool reqr(const rotmatrix& a, const rotmatrix& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < 9; ++k) sum += std::fabs(a.matrix[k] - b.matrix[k]);
  return sum < static_cast<double>(tolerance);
}

bool rner(const rotmatrix& a, const rotmatrix& b) { return !reqr(a, b); }

void rrotv(const rotmatrix& r, std::span<double, 3> v) { rotate_point(r.matrix, v); }
void rrotsinglev(const rotmatrix& r, std::span<float, 3> v) { rotate_point(r.matrix, v); }
void rrotm(const rotmatrix& r, point_set::points_double& points) { rotate_points(r.matrix, points); }
void rrotsinglem(const rotmatrix& r, point_set::points& points) { rotate_points(r.matrix, points); }

// Negation flips the determinant's sign but not its magnitude or the column lengths, so the
// untested result still satisfies isrotm.
rotmatrix minusr(const rotmatrix& r) {
  rotmatrix out = r;
  for (double& e : out.matrix) e = -e;
  return out;
}

rotmatrix plusr(const rotmatrix& r) { return r; }

rotmatrix smultr(float s, const rotmatrix& r) { return scaled(r, static_cast<double>(s)); }
rotmatrix rmults(const rotmatrix& r, float s) { return scaled(r, static_cast<double>(s)); }
// The integer goes through float before it is widened to double.
rotmatrix imultr(std::int32_t i, const rotmatrix& r) { return smultr(static_cast<float>(i), r); }
rotmatrix rmulti(const rotmatrix& r, std::int32_t i) { return rmults(r, static_cast<float>(i)); }

rotmatrix rmultr(const rotmatrix& a, const rotmatrix& b) {
  matrix_double m;
  for (std::size_t col = 0; col < 3; ++col) {
    for (std::size_t row = 0; row < 3; ++row) {
      // Row of a times column of b: rotating a point by the product applies b first, then a.
      m[at(row, col)] = a.matrix[at(row, 0)] * b.matrix[at(0, col)] + a.matrix[at(row, 1)] * b.matrix[at(1, col)] +
                        a.matrix[at(row, 2)] * b.matrix[at(2, col)];
    }
  }
  // Retested and given flag 0 whatever the factors' flags.
  return new_rotmatrix(m);
}

rotmatrix rplusr(const rotmatrix& a, const rotmatrix& b) {
  // A sum of rotations is rarely a rotation: identity plus identity is diag(2, 2, 2), which fails
  // the test and is repaired back to the identity.
  return tested(a, [&](std::size_t k, double e) { return e + b.matrix[k]; });
}

rotmatrix rminusr(const rotmatrix& a, const rotmatrix& b) {
  return tested(a, [&](std::size_t k, double e) { return e - b.matrix[k]; });
}

rotmatrix rpluss(const rotmatrix& r, double s) {
  // s is added to all nine elements, not only the diagonal.
  return tested(r, [s](std::size_t, double e) { return e + s; });
}

rotmatrix splusr(double s, const rotmatrix& r) { return rpluss(r, s); }

rotmatrix rminuss(const rotmatrix& r, double s) {
  return tested(r, [s](std::size_t, double e) { return e - s; });
}

// The flag that minusr copies is dropped when rpluss rebuilds the result with flag 0.
rotmatrix sminusr(double s, const rotmatrix& r) { return rpluss(minusr(r), s); }

rotmatrix rplussingles(const rotmatrix& r, float s) { return rpluss(r, static_cast<double>(s)); }
rotmatrix ssingleplusr(float s, const rotmatrix& r) { return splusr(static_cast<double>(s), r); }
rotmatrix rminussingles(const rotmatrix& r, float s) { return rminuss(r, static_cast<double>(s)); }
rotmatrix ssingleminusr(float s, const rotmatrix& r) { return sminusr(static_cast<double>(s), r); }
rotmatrix rplusi(const rotmatrix& r, std::int32_t i) { return rpluss(r, static_cast<double>(i)); }
rotmatrix iplusr(std::int32_t i, const rotmatrix& r) { return splusr(static_cast<double>(i), r); }
rotmatrix rminusi(const rotmatrix& r, std::int32_t i) { return rminuss(r, static_cast<double>(i)); }
rotmatrix iminusr(std::int32_t i, const rotmatrix& r) { return sminusr(static_cast<double>(i), r); }

}  // namespace rotmatrix_class
