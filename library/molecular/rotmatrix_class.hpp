// Rotation matrices.
//
// A rotmatrix holds a 3 x 3 double-precision matrix, stored column by column
// (column j is the image of the j-th unit axis), and a flag that only its
// constructor sets and nothing interprets.  Rotation is active: a point p
// becomes M p.  Every constructor tests the matrix for being a rotation
// (columns of length 1 and a determinant of magnitude 1, each within 0.01: a
// rotation combined with an inversion passes), repairs it once by
// reorthogonalisation when it is not, and refuses it when the repair does not
// help: "Not a rotation matrix: " on standard error, the rows of the repaired
// matrix on standard output, and a stop with exit status 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "molecular/point_set.hpp"

namespace rotmatrix_class {

// 3 x 3 matrices, column by column.
using matrix_double = std::array<double, 9>;
using matrix_single = std::array<float, 9>;

// Position of element (row, col), both counted from 0.
constexpr std::size_t at(std::size_t row, std::size_t col) { return 3 * col + row; }

inline constexpr matrix_double identity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
// Tolerance of the rotation test and of the equality (a single-precision value).
inline constexpr float tolerance = 0.01f;

struct rotmatrix {
  matrix_double matrix = identity;
  std::int32_t flag = 0;
};

// Construction -------------------------------------------------------------
// The identity.
rotmatrix new_rotmatrix(std::int32_t flag = 0);
// The matrix, tested; when it needs repair, the caller's array is repaired in
// place before it is copied.
rotmatrix new_rotmatrix(matrix_double& matrix, std::int32_t flag = 0);
// The same on a double-precision copy; the caller's array is not changed.
rotmatrix new_rotmatrix_real_wrapper(const matrix_single& matrix, std::int32_t flag = 0);
void assign_doublematrix(rotmatrix& target, matrix_double& matrix);
void assign_matrix(rotmatrix& target, const matrix_single& matrix);
rotmatrix coerce_matrix_to_rotmatrix(const matrix_single& matrix);
// The right-handed rotation by the angle (radians) about a coordinate axis:
// the axis code modulo 3, taken non-negative, selects x (1), y (2) or z (0),
// so 3 is z, 4 is x, -1 is y and -2 is x.
rotmatrix coerce_caxis_angle_to_rotmatrix(std::int32_t axis, double angle);
rotmatrix coerce_caxis_singang_to_rotmat(std::int32_t axis, float angle);

// Queries and repair --------------------------------------------------------
bool isrotm(const matrix_double& matrix);
bool isrotrm(const rotmatrix& r);
// The determinant, computed in double precision, returned in single precision.
float detm(const matrix_double& matrix);
float detr(const rotmatrix& r);
matrix_single as_matrix_rotmatrix(const rotmatrix& r);
// Column 1 made a unit vector, column 3 the unit vector of column 1 x column
// 2, column 2 that of column 3 x column 1: right-handed unless a column
// comes out zero.
void reorthogonalise_matrix(matrix_double& matrix);
void reorthogonalise_rotmatrix(rotmatrix& r);
// Equal when the nine absolute differences, summed column by column, stay
// below 0.01; the flags are not compared.
bool reqr(const rotmatrix& a, const rotmatrix& b);
bool rner(const rotmatrix& a, const rotmatrix& b);

// Rotation in place, the products formed in double precision ---------------
void rrotv(const rotmatrix& r, std::span<double, 3> v);
void rrotsinglev(const rotmatrix& r, std::span<float, 3> v);
void rrotm(const rotmatrix& r, point_set::points_double& points);
void rrotsinglem(const rotmatrix& r, point_set::points& points);

// Operators -----------------------------------------------------------------
// Unary minus, plus and the scalar products copy the flag and test nothing;
// every other result goes through new_rotmatrix and has flag 0.
rotmatrix minusr(const rotmatrix& r);
rotmatrix plusr(const rotmatrix& r);
rotmatrix smultr(float s, const rotmatrix& r);
rotmatrix rmults(const rotmatrix& r, float s);
rotmatrix imultr(std::int32_t i, const rotmatrix& r);
rotmatrix rmulti(const rotmatrix& r, std::int32_t i);
rotmatrix rmultr(const rotmatrix& a, const rotmatrix& b);
rotmatrix rplusr(const rotmatrix& a, const rotmatrix& b);
rotmatrix rminusr(const rotmatrix& a, const rotmatrix& b);
rotmatrix rpluss(const rotmatrix& r, double s);
rotmatrix splusr(double s, const rotmatrix& r);
rotmatrix rminuss(const rotmatrix& r, double s);
rotmatrix sminusr(double s, const rotmatrix& r);
rotmatrix rplussingles(const rotmatrix& r, float s);
rotmatrix ssingleplusr(float s, const rotmatrix& r);
rotmatrix rminussingles(const rotmatrix& r, float s);
rotmatrix ssingleminusr(float s, const rotmatrix& r);
rotmatrix rplusi(const rotmatrix& r, std::int32_t i);
rotmatrix iplusr(std::int32_t i, const rotmatrix& r);
rotmatrix rminusi(const rotmatrix& r, std::int32_t i);
rotmatrix iminusr(std::int32_t i, const rotmatrix& r);

inline rotmatrix operator-(const rotmatrix& r) { return minusr(r); }
inline rotmatrix operator+(const rotmatrix& r) { return plusr(r); }
inline rotmatrix operator*(float s, const rotmatrix& r) { return smultr(s, r); }
inline rotmatrix operator*(const rotmatrix& r, float s) { return rmults(r, s); }
inline rotmatrix operator*(std::int32_t i, const rotmatrix& r) { return imultr(i, r); }
inline rotmatrix operator*(const rotmatrix& r, std::int32_t i) { return rmulti(r, i); }
inline rotmatrix operator*(const rotmatrix& a, const rotmatrix& b) { return rmultr(a, b); }
inline rotmatrix operator+(const rotmatrix& a, const rotmatrix& b) { return rplusr(a, b); }
inline rotmatrix operator-(const rotmatrix& a, const rotmatrix& b) { return rminusr(a, b); }
inline rotmatrix operator+(const rotmatrix& r, double s) { return rpluss(r, s); }
inline rotmatrix operator+(double s, const rotmatrix& r) { return splusr(s, r); }
inline rotmatrix operator-(const rotmatrix& r, double s) { return rminuss(r, s); }
inline rotmatrix operator-(double s, const rotmatrix& r) { return sminusr(s, r); }
inline rotmatrix operator+(const rotmatrix& r, float s) { return rplussingles(r, s); }
inline rotmatrix operator+(float s, const rotmatrix& r) { return ssingleplusr(s, r); }
inline rotmatrix operator-(const rotmatrix& r, float s) { return rminussingles(r, s); }
inline rotmatrix operator-(float s, const rotmatrix& r) { return ssingleminusr(s, r); }
inline rotmatrix operator+(const rotmatrix& r, std::int32_t i) { return rplusi(r, i); }
inline rotmatrix operator+(std::int32_t i, const rotmatrix& r) { return iplusr(i, r); }
inline rotmatrix operator-(const rotmatrix& r, std::int32_t i) { return rminusi(r, i); }
inline rotmatrix operator-(std::int32_t i, const rotmatrix& r) { return iminusr(i, r); }
inline bool operator==(const rotmatrix& a, const rotmatrix& b) { return reqr(a, b); }
inline bool operator!=(const rotmatrix& a, const rotmatrix& b) { return rner(a, b); }

}  // namespace rotmatrix_class
