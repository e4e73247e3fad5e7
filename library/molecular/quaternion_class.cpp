/*
 * Quaternion arithmetic and conversions between quaternions, rotation matrices and axis–angle
 * pairs, plus rotation of 3-vectors in place. A quaternion holds four single-precision components
 * with the scalar first (w, x, y, z), a normalise flag and an improper flag. Every result built
 * from new components goes through new_quaternion, so a set normalise flag rescales each new
 * result to unit length. The improper flag marks a rotation combined with inversion: matrix
 * conversion and qrotv negate their output for it, products combine the flags, and addition
 * refuses to mix them.
 */
#include "molecular/quaternion_class.hpp"

#include <cmath>
#include <string>

#include "molecular/vector_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace quaternion_class {
namespace {

using rotmatrix_class::at;

quaternion rebuilt(const components& c, bool normalise, bool improper) {
  return new_quaternion(c, normalise, improper);
}

// Every component through op, rebuilt with q's flags.
template <class Op>
quaternion each_component(const quaternion& q, Op op) {
  // Each component is built by op, then new_quaternion runs again with q's flags, so a normalised
  // q yields a normalised result even after scaling or adding.
  components c;
  for (std::size_t i = 0; i < 4; ++i) c[i] = op(i, q.q[i]);
  return rebuilt(c, q.normalise, q.improper);
}

}  // namespace

quaternion new_quaternion(std::span<const float, 4> q, bool normalise, bool improper) {
  quaternion out;
  out.q = {q[0], q[1], q[2], q[3]};
  out.normalise = normalise;
  out.improper = improper;
  // Each component is divided by the Euclidean length, e.g. (2, 0, 0, 0) becomes (1, 0, 0, 0).
  if (normalise) {
    const float n = normq(out);
    for (float& c : out.q) c = c / n;
  }
  return out;
}

// The whole target is replaced, so its earlier flags are not kept; it takes new_quaternion's
// default flags.
void assign_array(quaternion& target, std::span<const float, 4> q) { target = new_quaternion(q); }

quaternion coerce_array_to_quaternion(std::span<const float> a, bool normalise, bool improper) {
  // Four values are taken as w, x, y, z. Three values form a pure quaternion with w = 0, e.g. {1,
  // 2, 3} gives (0, 1, 2, 3). Any other length stops the program.
  if (a.size() == 4) return new_quaternion(std::span<const float, 4>(a.data(), 4), normalise, improper);
  if (a.size() == 3) return new_quaternion(components{0.0f, a[0], a[1], a[2]}, normalise, improper);
  runtime::stop_with_text("Attempted to initialise quaternion with invalid number of elements: ", runtime::exit_error);
}

quaternion coerce_axis_angle_to_quaternion(std::span<const float, 3> axis, float angle, bool improper) {
  // Built as (cos(angle/2), axis·sin(angle/2)) with the angle in radians and then normalised, so
  // the axis need not have unit length. Axis (0, 0, 2) with angle π gives (0, 0, 0, 1) after
  // rounding.
  const float half = angle / 2.0f;
  const float s = std::sin(half);
  return new_quaternion(components{std::cos(half), axis[0] * s, axis[1] * s, axis[2] * s}, true, improper);
}

quaternion coerce_rotmatrix_to_quaternion(const rotmatrix_class::rotmatrix& r) {
  rotmatrix_class::matrix_single m = rotmatrix_class::as_matrix_rotmatrix(r);
  bool improper = false;
  // A matrix with negative determinant is negated into a proper rotation and the improper flag is
  // set. coerce_quaternion_to_rotmatrix negates it back.
  if (rotmatrix_class::detr(r) < 0.0f) {
    for (float& e : m) e = -e;
    improper = true;
  }
  // Element (i, j) counted from 1, in single precision.
  auto e = [&m](std::size_t i, std::size_t j) { return m[at(i - 1, j - 1)]; };
  // Sums and differences of elements are single precision, the rest double.
  auto wide = [](float v) { return static_cast<double>(v); };
  // For a unit quaternion the trace equals 4w² − 1. This branch needs w ≥ 1/2, so every divisor 4w
  // is at least 2. The identity matrix has t = 3, giving w = 1 and x = y = z = 0.
  const double t = wide(e(1, 1) + e(2, 2) + e(3, 3));
  double w, x, y, z;
  if (t + 1.0 >= 1.0) {
    w = std::sqrt((t + 1.0) * 0.25);
    x = wide(e(3, 2) - e(2, 3)) / (4.0 * w);
    y = wide(e(1, 3) - e(3, 1)) / (4.0 * w);
    z = wide(e(2, 1) - e(1, 2)) / (4.0 * w);
  } else {
    const double u = 1.0 - t;
    // With u = 1 − t, the value 2·e(1,1) + u equals 4x². Each component is tried in turn and taken
    // once its square is at least 1/4; z is taken without a test. A half turn about x has diagonal
    // (1, −1, −1) and t = −1, which gives x = 1.
    if (2.0 * wide(e(1, 1)) + u >= 1.0) {
      x = std::sqrt((2.0 * wide(e(1, 1)) + u) * 0.25);
      w = wide(e(3, 2) - e(2, 3)) / (4.0 * x);
      y = wide(e(1, 2) + e(2, 1)) / (4.0 * x);
      z = wide(e(1, 3) + e(3, 1)) / (4.0 * x);
    } else if (2.0 * wide(e(2, 2)) + u >= 1.0) {
      y = std::sqrt((2.0 * wide(e(2, 2)) + u) * 0.25);
      w = wide(e(1, 3) - e(3, 1)) / (4.0 * y);
      x = wide(e(1, 2) + e(2, 1)) / (4.0 * y);
      z = wide(e(2, 3) + e(3, 2)) / (4.0 * y);
    } else {
      z = std::sqrt((2.0 * wide(e(3, 3)) + u) * 0.25);
      w = wide(e(2, 1) - e(1, 2)) / (4.0 * z);
      x = wide(e(1, 3) + e(3, 1)) / (4.0 * z);
      y = wide(e(2, 3) + e(3, 2)) / (4.0 * z);
    }
  }
  // The double results are narrowed and normalised again, so rounding in the branch cannot leave a
  // non-unit quaternion.
  const components c{static_cast<float>(w), static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  return new_quaternion(c, true, improper);
}

void assign_rotmatrix(quaternion& target, const rotmatrix_class::rotmatrix& r) {
  target = coerce_rotmatrix_to_quaternion(r);
}

rotmatrix_class::rotmatrix coerce_quaternion_to_rotmatrix(const quaternion& q) {
  const float w = q.q[0];
  const float x = q.q[1];
  const float y = q.q[2];
  const float z = q.q[3];
  // The products in single precision, widened.
  const double ww = static_cast<double>(w * w);
  double xx = static_cast<double>(x * x);
  double yy = static_cast<double>(y * y);
  double zz = static_cast<double>(z * z);
  double wx = static_cast<double>(w * x);
  double wy = static_cast<double>(w * y);
  double wz = static_cast<double>(w * z);
  double xy = static_cast<double>(x * y);
  double xz = static_cast<double>(x * z);
  double yz = static_cast<double>(y * z);
  // n is the squared length. Dividing the products by n gives the matrix of q/|q|, so any nonzero
  // length gives a rotation. ww enters only n; for (2, 0, 0, 0), n = 4 and the matrix is the
  // identity.
  const double n = ww + xx + yy + zz;
  if (n != 0.0 && n != 1.0) {
    // A quaternion of any length gives a rotation.
    const double inv = 1.0 / n;
    for (double* p : {&xx, &yy, &zz, &wx, &wy, &wz, &xy, &xz, &yz}) *p = *p * inv;
  }
  rotmatrix_class::matrix_double m;
  m[at(0, 0)] = 1.0 - 2.0 * (yy + zz);
  m[at(0, 1)] = 2.0 * (xy - wz);
  m[at(0, 2)] = 2.0 * (xz + wy);
  m[at(1, 0)] = 2.0 * (xy + wz);
  m[at(1, 1)] = 1.0 - 2.0 * (xx + zz);
  m[at(1, 2)] = 2.0 * (yz - wx);
  m[at(2, 0)] = 2.0 * (xz - wy);
  m[at(2, 1)] = 2.0 * (yz + wx);
  m[at(2, 2)] = 1.0 - 2.0 * (xx + yy);
  rotmatrix_class::matrix_single ms;
  // For an improper quaternion every element is negated, which turns the rotation into one with
  // determinant −1.
  for (std::size_t k = 0; k < 9; ++k) ms[k] = static_cast<float>(q.improper ? -m[k] : m[k]);
  rotmatrix_class::rotmatrix r;
  rotmatrix_class::assign_matrix(r, ms);
  return r;
}

void assign_rmat_from_quaternion(rotmatrix_class::rotmatrix& target, const quaternion& q) {
  target = coerce_quaternion_to_rotmatrix(q);
}

components as_array_quaternion(const quaternion& q) { return q.q; }

void recover_axis_angle_from_quat(const quaternion& q, std::span<float, 3> axis, float& angle) {
  const float w = q.q[0];
  vector_class::vector_single v{q.q[1], q.q[2], q.q[3]};
  // A zero vector part is the identity rotation, so any axis fits; the z axis with angle 0 is
  // returned.
  if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f) {
    axis[0] = 0.0f;
    axis[1] = 0.0f;
    axis[2] = 1.0f;
    angle = 0.0f;
    return;
  }
  // w = 0 is a half turn. The vector part is passed back as the axis without normalising it.
  if (w == 0.0f) {
    for (std::size_t i = 0; i < 3; ++i) axis[i] = v[i];
    angle = half_turn;
    return;
  }
  const double length = vector_class::normv_wrap(v);
  vector_class::normalise_vector_wrap(v);
  for (std::size_t i = 0; i < 3; ++i) axis[i] = v[i];
  // atan2 of a positive length lies in (0, π), so the angle lies in (0, 2π), and a negative w
  // gives an angle above π. (cos 30°, sin 30°, 0, 0) gives 60° about x.
  angle = static_cast<float>(2.0 * std::atan2(length, static_cast<double>(w)));
}

float normq(const quaternion& q) {
  return std::sqrt(q.q[0] * q.q[0] + q.q[1] * q.q[1] + q.q[2] * q.q[2] + q.q[3] * q.q[3]);
}

bool improper_quaternion(const quaternion& q) { return q.improper; }

bool improper_quaternion(quaternion& q, bool flag) {
  q.improper = flag;
  return q.improper;
}

// q and −q stand for the same rotation, so equality holds when either the summed absolute
// differences or the summed absolute sums fall below tolerance. (1, 0, 0, 0) equals (−1, 0, 0, 0)
// here. The flags are not compared.
bool qeqq(const quaternion& p, const quaternion& r) {
  float same = 0.0f;
  float opposite = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    opposite += std::fabs(p.q[i] + r.q[i]);
    same += std::fabs(p.q[i] - r.q[i]);
  }
  return opposite < tolerance || same < tolerance;
}

bool qneq(const quaternion& p, const quaternion& r) { return !qeqq(p, r); }

quaternion minusq(const quaternion& q) {
  quaternion out = q;
  for (float& c : out.q) c = -c;
  return out;
}

quaternion plusq(const quaternion& q) { return q; }

quaternion conjq(const quaternion& q) {
  quaternion out = q;
  for (std::size_t i = 1; i < 4; ++i) out.q[i] = -out.q[i];
  return out;
}

quaternion qplusq(const quaternion& p, const quaternion& r) {
  // The sum is normalised when either operand normalises, and it keeps the improper flag both
  // share.
  if (p.improper != r.improper) {
    runtime::write_list(runtime::stdout_unit,
                        "One of the quaternions you are attempting to add together represents ",
                        "an improper rotation, but the other does not. We cannot cater for this situation!");
    runtime::stop(runtime::exit_error);
  }
  components c;
  for (std::size_t i = 0; i < 4; ++i) c[i] = p.q[i] + r.q[i];
  return rebuilt(c, p.normalise || r.normalise, p.improper);
}

quaternion qminusq(const quaternion& p, const quaternion& r) { return qplusq(p, minusq(r)); }

// Four values are added component by component. Three values change only the vector part: (1, 0,
// 0, 0) + {1, 2, 3} gives (1, 1, 2, 3) before rebuilding.
quaternion qplusarray(const quaternion& q, std::span<const float> a) {
  if (a.size() == 4) return each_component(q, [&a](std::size_t i, float c) { return c + a[i]; });
  if (a.size() == 3) {
    return each_component(q, [&a](std::size_t i, float c) { return i == 0 ? c : c + a[i - 1]; });
  }
  runtime::write_list(runtime::stderr_unit, "QUATERNION_CLASS :: Do not know how add an array of length ",
                      runtime::fmt::i(static_cast<std::int64_t>(a.size()), 0), " to a quaternion!");
  runtime::stop(runtime::exit_error);
}

// Addition of single-precision values commutes exactly.
quaternion arrayplusq(std::span<const float> a, const quaternion& q) { return qplusarray(q, a); }

// A real number is added to the scalar part alone, as for the quaternion (s, 0, 0, 0).
quaternion qplusr(const quaternion& q, float s) {
  return each_component(q, [s](std::size_t i, float c) { return i == 0 ? c + s : c; });
}

quaternion rplusq(float s, const quaternion& q) { return qplusr(q, s); }
quaternion qminusr(const quaternion& q, float s) { return qplusr(q, -s); }
// s − q is computed as (−q) + s, keeping q's flags.
quaternion rminusq(float s, const quaternion& q) { return qplusr(minusq(q), s); }
quaternion qplusi(const quaternion& q, std::int32_t i) { return qplusr(q, static_cast<float>(i)); }
quaternion iplusq(std::int32_t i, const quaternion& q) { return rplusq(static_cast<float>(i), q); }
quaternion qminusi(const quaternion& q, std::int32_t i) { return qminusr(q, static_cast<float>(i)); }
quaternion iminusq(std::int32_t i, const quaternion& q) { return rminusq(static_cast<float>(i), q); }

quaternion smultq(float s, const quaternion& q) {
  return each_component(q, [s](std::size_t, float c) { return s * c; });
}

quaternion qmults(const quaternion& q, float s) { return smultq(s, q); }
quaternion imultq(std::int32_t i, const quaternion& q) { return smultq(static_cast<float>(i), q); }
quaternion qmulti(const quaternion& q, std::int32_t i) { return qmults(q, static_cast<float>(i)); }
quaternion qdivs(const quaternion& q, float s) { return qmults(q, 1.0f / s); }

// The conjugate divided by the squared length, so q times invq(q) is 1 for any nonzero length. (2,
// 0, 0, 0) gives (0.5, 0, 0, 0) before rebuilding with q's flags.
quaternion invq(const quaternion& q) {
  const float n = normq(q);
  return smultq(1.0f / (n * n), conjq(q));
}

quaternion sdivq(float s, const quaternion& q) { return smultq(s, invq(q)); }

// Hamilton product with the scalar first. The result normalises only when both operands do, and it
// is improper when exactly one operand is, since two inversions cancel.
quaternion qmultq(const quaternion& p, const quaternion& r) {
  const components& a = p.q;
  const components& b = r.q;
  const components c{a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
                     a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
                     a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
                     a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
  return rebuilt(c, p.normalise && r.normalise, p.improper != r.improper);
}

void qrotv(const quaternion& q, std::span<float, 3> v) {
  // The pure quaternion is built without normalising, so the vector keeps its length. Dividing by
  // q through invq rather than the conjugate lets a non-unit q rotate without scaling.
  const quaternion p = new_quaternion(components{0.0f, v[0], v[1], v[2]}, false, false);
  const quaternion t = qmultq(q, p);
  const quaternion r = qmultq(t, invq(q));
  // The scalar part of r is zero up to rounding and is dropped.
  for (std::size_t i = 0; i < 3; ++i) v[i] = q.improper ? -r.q[i + 1] : r.q[i + 1];
}

}  // namespace quaternion_class
