// Three-vectors and planes.
//
// A 3-vector is a plain array of three values, x, y, z, in single or double
// precision; there is no vector record.  Arguments are fixed-extent spans, so
// a std::array, a C array or one column of a point set can be passed.  Every
// form that takes single-precision vectors widens them to double precision
// and hands them to the double-precision operation, except where a comment
// says otherwise; results are new values.
//
// A plane is the set of points x with normal . x = constant, kept with a unit
// normal and a constant that is not negative: the constant is the plane's
// distance from the origin and the normal points from the origin towards it.
#pragma once

#include <array>
#include <span>

namespace vector_class {

using vector_double = std::array<double, 3>;
using vector_single = std::array<float, 3>;
using in_double = std::span<const double, 3>;
using in_single = std::span<const float, 3>;

// Equality tolerance of vectors and planes (a single-precision value).
inline constexpr float tolerance = 1.0e-4f;
inline constexpr double pi = 3.14159265358979;
// The right angle returned by vsep: pi above, halved.
inline constexpr double right_angle = 1.570796326794895;

struct plane {
  vector_double normal{0.0, 0.0, 1.0};
  double constant = 0.0;
};

// Equality: every |a_i - b_i| below the tolerance, tested in index order.
// The single-precision form subtracts and compares in single precision, the
// others in double precision.  Inequality is the negation, so a difference
// that is not a number makes two vectors unequal.
bool veqv(in_double a, in_double b);
bool veqv_single(in_single a, in_single b);
bool veqv_double_single(in_double a, in_single b);
bool veqv_single_double(in_single a, in_double b);
bool vnev(in_double a, in_double b);
bool vnev_single(in_single a, in_single b);
bool vnev_double_single(in_double a, in_single b);
bool vnev_single_double(in_single a, in_double b);

// a1 b1 + a2 b2 + a3 b3; the single-precision form computes in single precision.
double dot_product_double(in_double a, in_double b);
float dot_product_single(in_single a, in_single b);
double dot_product_single_double(in_single a, in_double b);
double dot_product_double_single(in_double a, in_single b);

// The right-handed cross product, always in double precision.
vector_double cross_product_double(in_double a, in_double b);
vector_double cross_product_single(in_single a, in_single b);
vector_double cross_product_double_single(in_double a, in_single b);
vector_double cross_product_single_double(in_single a, in_double b);

// The Euclidean norm, scaled by the largest component so that neither
// overflows nor underflows.  Components that are not a number are passed over
// when the largest is sought.
double normv(in_double v);
double normv_wrap(in_single v);

// The angle between two vectors in radians, 0 to pi, by the half-chord form
// (accurate near 0 and near pi); 0 when either vector is zero.
double vsep(in_double a, in_double b);
double vsep_single(in_single a, in_single b);
double vsep_double_single(in_double a, in_single b);
double vsep_single_double(in_single a, in_double b);

// v / normv(v); the zero vector when the norm is not above 0.
vector_double normalise_vector_function(in_double v);
vector_double normalise_vector_function_wrap(in_single v);
// The same in place; the single-precision form computes in double precision
// and rounds back.
void normalise_vector(std::span<double, 3> v);
void normalise_vector_wrap(std::span<float, 3> v);

// The foot of the perpendicular from the point to the plane.
vector_double project_vector_onto_plane(in_double point, const plane& p);
vector_double project_vector_onto_plane_wrap(in_single point, const plane& p);

// Planes.  A zero normal (also the zero cross product of parallel spans)
// writes "VECTOR_CLASS :: Normal must be non-zero." on standard error and
// stops with exit status 1.

// normal / |normal| and constant / |normal|, both negated when the constant is
// below 0.
plane new_plane(in_double normal, double constant);
plane new_plane_double_single(in_double normal, float constant);
plane new_plane_single_double(in_single normal, double constant);
plane new_plane_single(in_single normal, float constant);

// The plane through the point with the normal's direction.
plane normal_point_to_plane(in_double normal, in_double point);
plane normal_point_to_plane_ds(in_double normal, in_single point);
plane normal_point_to_plane_sd(in_single normal, in_double point);
plane normal_point_to_plane_single(in_single normal, in_single point);

// The plane through the point that holds both spanning directions.  The
// suffix gives the precisions in the order point, span1, span2.
plane point_span_to_plane(in_double span1, in_double span2, in_double point);
plane point_span_to_plane_sdd(in_double span1, in_double span2, in_single point);
plane point_span_to_plane_ssd(in_single span1, in_double span2, in_single point);
plane point_span_to_plane_dsd(in_single span1, in_double span2, in_double point);
plane point_span_to_plane_dss(in_single span1, in_single span2, in_double point);
plane point_span_to_plane_dds(in_double span1, in_single span2, in_double point);
plane point_span_to_plane_sds(in_double span1, in_single span2, in_single point);
plane point_span_to_plane_sss(in_single span1, in_single span2, in_single point);

vector_double get_normal(const plane& p);
double get_constant(const plane& p);
// The setters rebuild the whole plane through new_plane (so the pair is
// scaled together and the normal may flip) and return the new field.
vector_double set_normal(plane& p, in_double normal);
vector_double set_normal_single(plane& p, in_single normal);
double set_constant(plane& p, double constant);
double set_constant_single(plane& p, float constant);

// The normal components and then the constant each differ by less than the
// tolerance (differences in double precision).
bool plane_eq_plane(const plane& a, const plane& b);
bool plane_neq_plane(const plane& a, const plane& b);

inline bool operator==(const plane& a, const plane& b) { return plane_eq_plane(a, b); }
inline bool operator!=(const plane& a, const plane& b) { return plane_neq_plane(a, b); }

}  // namespace vector_class
