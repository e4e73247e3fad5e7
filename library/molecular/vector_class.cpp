/*
 * Implements the vector and plane operations of vector_class by routing each public form through a
 * few cores. Templates convert every operand to a working precision W for equality and dot
 * products, and double-only helpers reached through widen handle cross products, angles, unit
 * vectors, projection and plane building. Every plane returned here comes out of new_plane_core,
 * which divides normal and constant by the normal's length and negates both when the constant is
 * below 0, so the setters and the point or span constructors keep that form. normv is the one norm
 * behind unit, vsep_core and new_plane_core.
 */
#include "molecular/vector_class.hpp"

#include <cmath>
#include <limits>

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace vector_class {
namespace {

// Copies the three components into a double array; a double input comes through unchanged, a float
// one is widened exactly.
template <class T>
vector_double widen(std::span<const T, 3> v) {
  return {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
}

// Equality in the precision W: both operands are converted to W, subtracted
// and compared with the tolerance in W.
template <class W, class A, class B>
bool equal_core(std::span<const A, 3> a, std::span<const B, 3> b) {
  // For W = float the tolerance is used as stored; for W = double it is the same float value
  // widened, which is not exactly 1.0e-4.
  const W tol = static_cast<W>(tolerance);
  for (std::size_t i = 0; i < 3; ++i) {
    const W diff = static_cast<W>(a[i]) - static_cast<W>(b[i]);
    // The negated test makes a difference that is not a number fail, so such vectors are never
    // equal.
    if (!(std::abs(diff) < tol)) return false;
  }
  return true;
}

// a . b in the precision W, summed in index order.
template <class W, class A, class B>
W dot_core(std::span<const A, 3> a, std::span<const B, 3> b) {
  return static_cast<W>(a[0]) * static_cast<W>(b[0]) + static_cast<W>(a[1]) * static_cast<W>(b[1]) +
         static_cast<W>(a[2]) * static_cast<W>(b[2]);
}

// Both operands are widened first, so the cross product of two float vectors is computed and
// returned in double.
template <class A, class B>
vector_double cross_core(std::span<const A, 3> a, std::span<const B, 3> b) {
  const vector_double x = widen(a);
  const vector_double y = widen(b);
  return {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
}

// Both inputs are scaled to unit length first, and a zero norm on either side returns 0 before any
// division. The sign of u . w picks the half-chord form: |u - w| = 2 sin(θ/2) for an acute angle
// and |u + w| = 2 cos(θ/2) for an obtuse one. Example: u = (1, 0, 0), w = (1, 1, 0)/√2 gives d >
// 0, |u - w| ≈ 0.7654, asin(0.3827) ≈ 0.3927, so θ ≈ 0.7854 = π/4.
double vsep_core(const vector_double& a, const vector_double& b) {
  const double na = normv(a);
  if (na == 0.0) return 0.0;
  const vector_double u{a[0] / na, a[1] / na, a[2] / na};
  const double nb = normv(b);
  if (nb == 0.0) return 0.0;
  const vector_double w{b[0] / nb, b[1] / nb, b[2] / nb};
  const double d = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
  if (d > 0.0) {
    const vector_double diff{u[0] - w[0], u[1] - w[1], u[2] - w[2]};
    return 2.0 * std::asin(normv(diff) * 0.5);
  }
  if (d < 0.0) {
    const vector_double sum{u[0] + w[0], u[1] + w[1], u[2] + w[2]};
    // Example: u = (1, 0, 0), w = (-1, 0, 0) gives u + w = 0, so the result is pi.
    return pi - 2.0 * std::asin(normv(sum) * 0.5);
  }
  // Reached when d is exactly 0, and also when d is not a number, since neither comparison above
  // holds.
  return right_angle;
}

// The negated test returns the zero vector for a zero norm and also for a norm that is not a
// number.
vector_double unit(const vector_double& v) {
  const double n = normv(v);
  if (!(n > 0.0)) return {0.0, 0.0, 0.0};
  return {v[0] / n, v[1] / n, v[2] / n};
}

// Relies on the unit normal: offset is then the signed distance from the point to the plane along
// the normal, and moving by normal * offset lands on the plane. Example: normal (0, 0, 1),
// constant 2, point (1, 1, 5) gives offset -3 and the foot (1, 1, 2).
vector_double project_core(const vector_double& point, const plane& p) {
  const double offset = p.constant - (p.normal[0] * point[0] + p.normal[1] * point[1] + p.normal[2] * point[2]);
  return {point[0] + p.normal[0] * offset, point[1] + p.normal[1] * offset, point[2] + p.normal[2] * offset};
}

// Only an exactly zero norm is refused. Example: normal (0, 0, 2) with constant -4 scales to (0,
// 0, 1) and -2, then flips to (0, 0, -1) and 2, the plane z = -2. A constant of exactly 0 is not
// flipped, so the normal keeps the given direction.
plane new_plane_core(const vector_double& normal, double constant) {
  const double n = normv(normal);
  if (n == 0.0) {
    runtime::write_list(runtime::stderr_unit, "VECTOR_CLASS :: Normal must be non-zero.");
    runtime::stop(runtime::exit_error);
  }
  plane p;
  p.normal = {normal[0] / n, normal[1] / n, normal[2] / n};
  p.constant = constant / n;
  if (p.constant < 0.0) {
    p.constant = -p.constant;
    for (double& c : p.normal) c = -c;
  }
  return p;
}

template <class N, class P>
plane normal_point_core(std::span<const N, 3> normal, std::span<const P, 3> point) {
  // The constant is taken with the unscaled normal, and new_plane_core then divides both by its
  // length. Example: normal (0, 0, 2) and point (5, 5, 3) give constant 6, then normal (0, 0, 1)
  // and constant 3.
  const vector_double n = widen(normal);
  return new_plane_core(n, dot_core<double>(in_double(n), point));
}

template <class S1, class S2, class P>
plane point_span_core(std::span<const S1, 3> span1, std::span<const S2, 3> span2, std::span<const P, 3> point) {
  // Parallel or zero spans give a zero cross product, which new_plane_core refuses.
  const vector_double normal = cross_core(span1, span2);
  return normal_point_core(in_double(normal), point);
}

}  // namespace

bool veqv(in_double a, in_double b) { return equal_core<double>(a, b); }
bool veqv_single(in_single a, in_single b) { return equal_core<float>(a, b); }
bool veqv_double_single(in_double a, in_single b) { return equal_core<double>(a, b); }
bool veqv_single_double(in_single a, in_double b) { return equal_core<double>(a, b); }
bool vnev(in_double a, in_double b) { return !veqv(a, b); }
bool vnev_single(in_single a, in_single b) { return !veqv_single(a, b); }
bool vnev_double_single(in_double a, in_single b) { return !veqv_double_single(a, b); }
bool vnev_single_double(in_single a, in_double b) { return !veqv_single_double(a, b); }

double dot_product_double(in_double a, in_double b) { return dot_core<double>(a, b); }
float dot_product_single(in_single a, in_single b) { return dot_core<float>(a, b); }
double dot_product_single_double(in_single a, in_double b) { return dot_core<double>(a, b); }
double dot_product_double_single(in_double a, in_single b) { return dot_core<double>(a, b); }

vector_double cross_product_double(in_double a, in_double b) { return cross_core(a, b); }
vector_double cross_product_single(in_single a, in_single b) { return cross_core(a, b); }
vector_double cross_product_double_single(in_double a, in_single b) { return cross_core(a, b); }
vector_double cross_product_single_double(in_single a, in_double b) { return cross_core(a, b); }

double normv(in_double v) {
  // The largest magnitude, passing over components that are not a number.
  double m = std::numeric_limits<double>::quiet_NaN();
  // m starts as NaN so the first component that is a number replaces it; if every component is
  // NaN, m stays NaN and so does the result.
  for (double c : v) {
    const double a = std::fabs(c);
    if (std::isnan(a)) continue;
    if (std::isnan(m) || a > m) m = a;
  }
  // A zero largest magnitude returns 0 even when another component is NaN, as for (0, NaN, 0).
  if (m == 0.0) return 0.0;
  const double x = v[0] / m;
  const double y = v[1] / m;
  const double z = v[2] / m;
  // Example: (3, 4, 0) gives m = 4, scaled components 0.75, 1 and 0, and 4 * sqrt(1.5625) = 5.
  return m * std::sqrt(x * x + y * y + z * z);
}

double normv_wrap(in_single v) { return normv(widen(v)); }

double vsep(in_double a, in_double b) { return vsep_core(widen(a), widen(b)); }
double vsep_single(in_single a, in_single b) { return vsep_core(widen(a), widen(b)); }
double vsep_double_single(in_double a, in_single b) { return vsep_core(widen(a), widen(b)); }
double vsep_single_double(in_single a, in_double b) { return vsep_core(widen(a), widen(b)); }

vector_double normalise_vector_function(in_double v) { return unit(widen(v)); }
vector_double normalise_vector_function_wrap(in_single v) { return unit(widen(v)); }

void normalise_vector(std::span<double, 3> v) {
  const vector_double u = unit(widen(in_double(v)));
  for (std::size_t i = 0; i < 3; ++i) v[i] = u[i];
}

void normalise_vector_wrap(std::span<float, 3> v) {
  const vector_double u = unit(widen(in_single(v)));
  // Each component is rounded to float only after the division in double.
  for (std::size_t i = 0; i < 3; ++i) v[i] = static_cast<float>(u[i]);
}

vector_double project_vector_onto_plane(in_double point, const plane& p) { return project_core(widen(point), p); }
vector_double project_vector_onto_plane_wrap(in_single point, const plane& p) {
  return project_core(widen(point), p);
}

plane new_plane(in_double normal, double constant) { return new_plane_core(widen(normal), constant); }
plane new_plane_double_single(in_double normal, float constant) {
  return new_plane_core(widen(normal), static_cast<double>(constant));
}
plane new_plane_single_double(in_single normal, double constant) { return new_plane_core(widen(normal), constant); }
plane new_plane_single(in_single normal, float constant) {
  return new_plane_core(widen(normal), static_cast<double>(constant));
}

plane normal_point_to_plane(in_double normal, in_double point) { return normal_point_core(normal, point); }
plane normal_point_to_plane_ds(in_double normal, in_single point) { return normal_point_core(normal, point); }
plane normal_point_to_plane_sd(in_single normal, in_double point) { return normal_point_core(normal, point); }
plane normal_point_to_plane_single(in_single normal, in_single point) { return normal_point_core(normal, point); }

plane point_span_to_plane(in_double span1, in_double span2, in_double point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_sdd(in_double span1, in_double span2, in_single point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_ssd(in_single span1, in_double span2, in_single point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_dsd(in_single span1, in_double span2, in_double point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_dss(in_single span1, in_single span2, in_double point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_dds(in_double span1, in_single span2, in_double point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_sds(in_double span1, in_single span2, in_single point) {
  return point_span_core(span1, span2, point);
}
plane point_span_to_plane_sss(in_single span1, in_single span2, in_single point) {
  return point_span_core(span1, span2, point);
}

vector_double get_normal(const plane& p) { return p.normal; }
double get_constant(const plane& p) { return p.constant; }

vector_double set_normal(plane& p, in_double normal) {
  // The old constant is divided by the new normal's length, so it changes unless that length is 1.
  // Example: constant 3 with new normal (0, 0, 2) gives normal (0, 0, 1) and constant 1.5.
  p = new_plane_core(widen(normal), p.constant);
  return p.normal;
}

vector_double set_normal_single(plane& p, in_single normal) {
  p = new_plane_core(widen(normal), p.constant);
  return p.normal;
}

double set_constant(plane& p, double constant) {
  // The stored normal already has length 1, so the constant keeps its size and only a negative one
  // flips the normal. Example: normal (0, 0, 1) with constant -2 becomes (0, 0, -1) and 2.
  p = new_plane_core(p.normal, constant);
  return p.constant;
}

double set_constant_single(plane& p, float constant) { return set_constant(p, static_cast<double>(constant)); }

// Fields are compared as stored, so a plane through the origin and the same plane with its normal
// negated compare unequal; a difference that is not a number also makes them unequal.
bool plane_eq_plane(const plane& a, const plane& b) {
  const double tol = static_cast<double>(tolerance);
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(std::fabs(a.normal[i] - b.normal[i]) < tol)) return false;
  }
  return std::fabs(a.constant - b.constant) < tol;
}

bool plane_neq_plane(const plane& a, const plane& b) { return !plane_eq_plane(a, b); }

}  // namespace vector_class
