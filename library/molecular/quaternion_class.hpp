// Quaternions: rotations written as (w, x, y, z), the scalar part first.
//
// Besides its four single-precision components a quaternion carries two
// flags.  normalise (default true) is passed on by every operation that
// builds a quaternion, and new_quaternion divides the components by their
// norm when it is set.  improper (default false) marks a rotation followed by
// an inversion through the origin: its matrix is the negated rotation matrix
// and a rotated vector is negated.  q and -q stand for the same rotation and
// compare equal.  All quaternion arithmetic is in single precision.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "molecular/rotmatrix_class.hpp"

namespace quaternion_class {

using components = std::array<float, 4>;

inline constexpr components identity_components{1.0f, 0.0f, 0.0f, 0.0f};
// Equality tolerance.
inline constexpr float tolerance = 1.0e-6f;
// The angle of a half turn returned by the axis recovery.
inline constexpr float half_turn = 3.1415927f;

struct quaternion {
  components q = identity_components;
  bool normalise = true;
  bool improper = false;
};

// Construction and conversion ------------------------------------------------
// The components with the two flags; divided by their norm when normalise is
// true (the zero quaternion then becomes four values that are not numbers).
quaternion new_quaternion(std::span<const float, 4> q = identity_components, bool normalise = true,
                          bool improper = false);
// Assignment of four components: normalised and proper.
void assign_array(quaternion& target, std::span<const float, 4> q);
// Four elements are the components, three the vector part with w = 0; any
// other length stops with "Attempted to initialise quaternion with invalid
// number of elements: " (exit status 1).
quaternion coerce_array_to_quaternion(std::span<const float> a, bool normalise = true, bool improper = false);
// (cos(angle/2), axis sin(angle/2)), normalised; the axis need not be a unit vector.
quaternion coerce_axis_angle_to_quaternion(std::span<const float, 3> axis, float angle, bool improper = false);
// A matrix of negative determinant gives an improper quaternion.  The sign of
// w is the one the conversion gives; it is not made canonical.
quaternion coerce_rotmatrix_to_quaternion(const rotmatrix_class::rotmatrix& r);
void assign_rotmatrix(quaternion& target, const rotmatrix_class::rotmatrix& r);
// The active rotation matrix of a quaternion of any length (the zero
// quaternion gives the identity), negated when improper.
rotmatrix_class::rotmatrix coerce_quaternion_to_rotmatrix(const quaternion& q);
void assign_rmat_from_quaternion(rotmatrix_class::rotmatrix& target, const quaternion& q);
components as_array_quaternion(const quaternion& q);
// The rotation axis in place of the caller's vector and the angle in radians
// (0 to 2 pi).
void recover_axis_angle_from_quat(const quaternion& q, std::span<float, 3> axis, float& angle);
float normq(const quaternion& q);
// The improper flag; the second form stores the flag first.
bool improper_quaternion(const quaternion& q);
bool improper_quaternion(quaternion& q, bool flag);
// Equal when the components, or the components of one and the negated
// components of the other, differ by less than 1.0e-6 in sum; the flags are
// not compared.
bool qeqq(const quaternion& p, const quaternion& r);
bool qneq(const quaternion& p, const quaternion& r);

// Operators -----------------------------------------------------------------
// Results other than minusq, plusq and conjq are rebuilt by new_quaternion
// with the flags each comment names.
quaternion minusq(const quaternion& q);
quaternion plusq(const quaternion& q);
quaternion conjq(const quaternion& q);
// Both improper or both proper, else a message on standard output and a stop
// (exit status 1); normalise = either's, improper = the first's.
quaternion qplusq(const quaternion& p, const quaternion& r);
quaternion qminusq(const quaternion& p, const quaternion& r);
// Four elements add to the components, three to x, y, z; other lengths
// stop with a message on standard error.  q's flags.
quaternion qplusarray(const quaternion& q, std::span<const float> a);
quaternion arrayplusq(std::span<const float> a, const quaternion& q);
// The scalar adds to w; q's flags.
quaternion qplusr(const quaternion& q, float s);
quaternion rplusq(float s, const quaternion& q);
quaternion qminusr(const quaternion& q, float s);
quaternion rminusq(float s, const quaternion& q);
quaternion qplusi(const quaternion& q, std::int32_t i);
quaternion iplusq(std::int32_t i, const quaternion& q);
quaternion qminusi(const quaternion& q, std::int32_t i);
quaternion iminusq(std::int32_t i, const quaternion& q);
// Every component times the scalar; q's flags.
quaternion smultq(float s, const quaternion& q);
quaternion qmults(const quaternion& q, float s);
quaternion imultq(std::int32_t i, const quaternion& q);
quaternion qmulti(const quaternion& q, std::int32_t i);
quaternion qdivs(const quaternion& q, float s);
// conjq(q) . (1 / normq(q)^2).
quaternion invq(const quaternion& q);
quaternion sdivq(float s, const quaternion& q);
// The Hamilton product; normalise = both's, improper = exclusive or.
quaternion qmultq(const quaternion& p, const quaternion& r);
// v := the vector part of q . (0, v) . q^-1, negated when q is improper.
void qrotv(const quaternion& q, std::span<float, 3> v);

inline quaternion operator-(const quaternion& q) { return minusq(q); }
inline quaternion operator+(const quaternion& q) { return plusq(q); }
inline quaternion operator+(const quaternion& p, const quaternion& r) { return qplusq(p, r); }
inline quaternion operator-(const quaternion& p, const quaternion& r) { return qminusq(p, r); }
inline quaternion operator+(const quaternion& q, std::span<const float> a) { return qplusarray(q, a); }
inline quaternion operator+(std::span<const float> a, const quaternion& q) { return arrayplusq(a, q); }
inline quaternion operator+(const quaternion& q, float s) { return qplusr(q, s); }
inline quaternion operator+(float s, const quaternion& q) { return rplusq(s, q); }
inline quaternion operator-(const quaternion& q, float s) { return qminusr(q, s); }
inline quaternion operator-(float s, const quaternion& q) { return rminusq(s, q); }
inline quaternion operator+(const quaternion& q, std::int32_t i) { return qplusi(q, i); }
inline quaternion operator+(std::int32_t i, const quaternion& q) { return iplusq(i, q); }
inline quaternion operator-(const quaternion& q, std::int32_t i) { return qminusi(q, i); }
inline quaternion operator-(std::int32_t i, const quaternion& q) { return iminusq(i, q); }
inline quaternion operator*(float s, const quaternion& q) { return smultq(s, q); }
inline quaternion operator*(const quaternion& q, float s) { return qmults(q, s); }
inline quaternion operator*(std::int32_t i, const quaternion& q) { return imultq(i, q); }
inline quaternion operator*(const quaternion& q, std::int32_t i) { return qmulti(q, i); }
inline quaternion operator*(const quaternion& p, const quaternion& r) { return qmultq(p, r); }
inline quaternion operator/(const quaternion& q, float s) { return qdivs(q, s); }
inline quaternion operator/(float s, const quaternion& q) { return sdivq(s, q); }
inline bool operator==(const quaternion& p, const quaternion& r) { return qeqq(p, r); }
inline bool operator!=(const quaternion& p, const quaternion& r) { return qneq(p, r); }

}  // namespace quaternion_class
