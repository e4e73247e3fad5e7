#include "molecular/superimpose.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "molecular/rotmatrix_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace simpose {
namespace {

constexpr int max_sweeps = 50;
// Convergence limit of the off-diagonal sum (a single-precision value).
constexpr float off_diagonal_limit = 1.0e-29f;
constexpr float threshold_factor = 0.2f;

std::string digits(std::size_t n) { return runtime::fmt::i(static_cast<std::int64_t>(n), 0); }

void require(bool ok, std::string_view what) {
  if (ok) return;
  runtime::write_list(runtime::stderr_unit, "SIMPOSE :: ", what);
  runtime::stop(runtime::exit_error);
}

// Element (i, j), counted from 0, of a column-major matrix with leading
// dimension ld.
struct matrix_ref {
  double* base;
  std::size_t ld;
  double& operator()(std::size_t i, std::size_t j) const { return base[j * ld + i]; }
};

// One plane rotation of a pair of elements, both from the values before it.
inline void rotate_pair(double& e1, double& e2, double s, double tau) {
  const double g = e1;
  const double h = e2;
  e1 = g - s * (h + g * tau);
  e2 = h + s * (g - h * tau);
}

// The cyclic Jacobi method on caller-provided work vectors b and z of n
// elements each, so that the 4 x 4 problem of a superposition needs no
// allocation.
void jacobi_core(matrix_ref a, std::size_t n, double* d, matrix_ref v, std::int32_t& nrot, double* b, double* z) {
  for (std::size_t ip = 0; ip < n; ++ip) {
    for (std::size_t iq = 0; iq < n; ++iq) v(ip, iq) = (ip == iq) ? 1.0 : 0.0;
  }
  for (std::size_t ip = 0; ip < n; ++ip) {
    b[ip] = a(ip, ip);
    d[ip] = a(ip, ip);
    z[ip] = 0.0;
  }
  nrot = 0;
  const double n_squared = static_cast<double>(static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n));
  for (int sweep = 1; sweep <= max_sweeps; ++sweep) {
    double sm = 0.0;
    for (std::size_t ip = 0; ip + 1 < n; ++ip) {
      for (std::size_t iq = ip + 1; iq < n; ++iq) sm += std::fabs(a(ip, iq));
    }
    if (sm < static_cast<double>(off_diagonal_limit)) return;
    const double threshold = sweep < 4 ? static_cast<double>(threshold_factor) * sm / n_squared : 0.0;
    for (std::size_t ip = 0; ip + 1 < n; ++ip) {
      for (std::size_t iq = ip + 1; iq < n; ++iq) {
        const double g = 100.0 * std::fabs(a(ip, iq));
        if (sweep > 4 && std::fabs(d[ip]) + g == std::fabs(d[ip]) && std::fabs(d[iq]) + g == std::fabs(d[iq])) {
          a(ip, iq) = 0.0;
        } else if (std::fabs(a(ip, iq)) > threshold) {
          double h = d[iq] - d[ip];
          double t;
          if (std::fabs(h) + g == std::fabs(h)) {
            t = a(ip, iq) / h;
          } else {
            const double theta = 0.5 * h / a(ip, iq);
            t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
            if (theta < 0.0) t = -t;
          }
          const double c = 1.0 / std::sqrt(t * t + 1.0);
          const double s = t * c;
          const double tau = s / (1.0 + c);
          h = t * a(ip, iq);
          z[ip] -= h;
          z[iq] += h;
          d[ip] -= h;
          d[iq] += h;
          a(ip, iq) = 0.0;
          for (std::size_t j = 0; j < ip; ++j) rotate_pair(a(j, ip), a(j, iq), s, tau);
          for (std::size_t j = ip + 1; j < iq; ++j) rotate_pair(a(ip, j), a(j, iq), s, tau);
          for (std::size_t j = iq + 1; j < n; ++j) rotate_pair(a(ip, j), a(iq, j), s, tau);
          for (std::size_t j = 0; j < n; ++j) rotate_pair(v(j, ip), v(j, iq), s, tau);
          ++nrot;
        }
      }
    }
    for (std::size_t ip = 0; ip < n; ++ip) {
      b[ip] += z[ip];
      d[ip] = b[ip];
      z[ip] = 0.0;
    }
  }
  runtime::stop_with_text("too many iterations in jacobi", runtime::exit_error);
}

// Selection sort into descending order; among equal values the last one wins.
void eigsrt_core(double* d, matrix_ref v, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::size_t k = i;
    double p = d[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      if (d[j] >= p) {
        k = j;
        p = d[j];
      }
    }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (std::size_t j = 0; j < n; ++j) std::swap(v(j, i), v(j, k));
    }
  }
}

// Checks the order and leading dimension against the arrays given and
// returns the order.
std::size_t checked_order(std::int32_t n, std::int32_t np, std::size_t square_size, std::size_t vector_size) {
  require(n >= 0 && np >= n, "The matrix order must lie between 0 and the leading dimension.");
  const auto un = static_cast<std::size_t>(n);
  const auto unp = static_cast<std::size_t>(np);
  require(un == 0 || (square_size >= (un - 1) * unp + un && vector_size >= un),
          "The arrays are too small for the matrix order.");
  return un;
}

}  // namespace

float superimpose(const point_set::points& x1, const point_set::points& x2, quaternion_class::quaternion& q,
                  std::span<float, 3> t) {
  const std::size_t n = x1.size();
  if (x2.size() != n) {
    runtime::write_list(runtime::stderr_unit, "SIMPOSE :: Cannot superimpose point sets of different sizes: ",
                        digits(n), " and ", digits(x2.size()));
    runtime::stop(runtime::exit_error);
  }

  // Centroids: sums in point order and the division in single precision.
  std::array<float, 3> c1{0.0f, 0.0f, 0.0f};
  std::array<float, 3> c2{0.0f, 0.0f, 0.0f};
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t r = 0; r < 3; ++r) {
      c1[r] += x1(r, k);
      c2[r] += x2(r, k);
    }
  }
  const float count = static_cast<float>(n);
  for (std::size_t r = 0; r < 3; ++r) {
    c1[r] = c1[r] / count;
    c2[r] = c2[r] / count;
  }

  // The sums of the 4 x 4 matrix.  The centred points a (of x1) and b (of
  // x2), their difference m = b - a and sum p = b + a, and the squares of m
  // and p are single precision.  Every other product (p_y m_z and the like)
  // is formed in double precision from the widened single-precision factors,
  // which is exact.  Each sum below is its own double-precision accumulator,
  // added to in point order; a sum of several squares of one point is formed
  // in double precision from the widened squares, left to right.  The sums
  // are combined into the matrix elements only after the last point.
  double s_m2 = 0.0;                                   // m_x^2 + m_y^2 + m_z^2
  double s_mx2 = 0.0, s_my2 = 0.0, s_mz2 = 0.0;        // m_x^2, m_y^2, m_z^2
  double s_pyz = 0.0, s_pxz = 0.0, s_pxy = 0.0;        // p_y^2 + p_z^2, p_x^2 + p_z^2, p_x^2 + p_y^2
  double s_py_mz = 0.0, s_my_pz = 0.0;                 // for A(1,2)
  double s_mx_pz = 0.0, s_px_mz = 0.0;                 // for A(1,3)
  double s_px_my = 0.0, s_mx_py = 0.0;                 // for A(1,4)
  double s_mx_my = 0.0, s_px_py = 0.0;                 // for A(2,3)
  double s_mx_mz = 0.0, s_px_pz = 0.0;                 // for A(2,4)
  double s_my_mz = 0.0, s_py_pz = 0.0;                 // for A(3,4)
  for (std::size_t k = 0; k < n; ++k) {
    const float ax = x1(0, k) - c1[0], ay = x1(1, k) - c1[1], az = x1(2, k) - c1[2];
    const float bx = x2(0, k) - c2[0], by = x2(1, k) - c2[1], bz = x2(2, k) - c2[2];
    const float mxf = bx - ax, myf = by - ay, mzf = bz - az;
    const float pxf = bx + ax, pyf = by + ay, pzf = bz + az;
    const double mx2 = mxf * mxf, my2 = myf * myf, mz2 = mzf * mzf;
    const double px2 = pxf * pxf, py2 = pyf * pyf, pz2 = pzf * pzf;
    const double mx = mxf, my = myf, mz = mzf;
    const double px = pxf, py = pyf, pz = pzf;
    s_m2 += mx2 + my2 + mz2;
    s_mx2 += mx2;
    s_my2 += my2;
    s_mz2 += mz2;
    s_pyz += py2 + pz2;
    s_pxz += px2 + pz2;
    s_pxy += px2 + py2;
    s_py_mz += py * mz;
    s_my_pz += my * pz;
    s_mx_pz += mx * pz;
    s_px_mz += px * mz;
    s_px_my += px * my;
    s_mx_py += mx * py;
    s_mx_my += mx * my;
    s_px_py += px * py;
    s_mx_mz += mx * mz;
    s_px_pz += px * pz;
    s_my_mz += my * mz;
    s_py_pz += py * pz;
  }

  std::array<double, 16> a;
  const matrix_ref am{a.data(), 4};
  am(0, 0) = s_m2;
  am(1, 1) = s_pyz + s_mx2;
  am(2, 2) = s_pxz + s_my2;
  am(3, 3) = s_pxy + s_mz2;
  am(0, 1) = s_py_mz - s_my_pz;
  am(0, 2) = s_mx_pz - s_px_mz;
  am(0, 3) = s_px_my - s_mx_py;
  am(1, 2) = s_mx_my - s_px_py;
  am(1, 3) = s_mx_mz - s_px_pz;
  am(2, 3) = s_my_mz - s_py_pz;
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < i; ++j) am(i, j) = am(j, i);
  }

  std::array<double, 4> d;
  std::array<double, 16> v;
  std::array<double, 4> work_b;
  std::array<double, 4> work_z;
  const matrix_ref vm{v.data(), 4};
  std::int32_t nrot = 0;
  jacobi_core(am, 4, d.data(), vm, nrot, work_b.data(), work_z.data());
  eigsrt_core(d.data(), vm, 4);

  // The eigenvector of the smallest eigenvalue, with the sign the rotations
  // left it.
  const quaternion_class::components column{static_cast<float>(vm(0, 3)), static_cast<float>(vm(1, 3)),
                                            static_cast<float>(vm(2, 3)), static_cast<float>(vm(3, 3))};
  quaternion_class::assign_array(q, column);

  const rotmatrix_class::rotmatrix rot = quaternion_class::coerce_quaternion_to_rotmatrix(q);
  std::array<float, 3> rc2 = c2;
  rotmatrix_class::rrotsinglev(rot, rc2);
  for (std::size_t r = 0; r < 3; ++r) t[r] = c1[r] - rc2[r];

  double fit = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::array<float, 3> b{x2(0, k) - c2[0], x2(1, k) - c2[1], x2(2, k) - c2[2]};
    rotmatrix_class::rrotsinglev(rot, b);
    const float dx = (x1(0, k) - c1[0]) - b[0];
    const float dy = (x1(1, k) - c1[1]) - b[1];
    const float dz = (x1(2, k) - c1[2]) - b[2];
    fit += static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return static_cast<float>(fit);
}

void jacobi(std::span<double> a, std::int32_t n, std::int32_t np, std::span<double> d, std::span<double> v,
            std::int32_t& nrot) {
  const std::size_t order = checked_order(n, np, std::min(a.size(), v.size()), d.size());
  const auto ld = static_cast<std::size_t>(np);
  std::vector<double> b(order);
  std::vector<double> z(order);
  jacobi_core(matrix_ref{a.data(), ld}, order, d.data(), matrix_ref{v.data(), ld}, nrot, b.data(), z.data());
}

void eigsrt(std::span<double> d, std::span<double> v, std::int32_t n, std::int32_t np) {
  const std::size_t order = checked_order(n, np, v.size(), d.size());
  eigsrt_core(d.data(), matrix_ref{v.data(), static_cast<std::size_t>(np)}, order);
}

void rotvec(std::int32_t n, std::span<float> x, std::span<const float> r) {
  const std::size_t order = checked_order(n, n, r.size(), x.size());
  // Into a temporary first, so that no element is read after it was overwritten.
  std::vector<float> result(order);
  for (std::size_t i = 0; i < order; ++i) {
    float sum = r[i] * x[0];
    for (std::size_t j = 1; j < order; ++j) sum += r[j * order + i] * x[j];
    result[i] = sum;
  }
  for (std::size_t i = 0; i < order; ++i) x[i] = result[i];
}

void trpmat(std::int32_t n, std::span<const double> a, std::span<double> b) {
  const std::size_t order = checked_order(n, n, std::min(a.size(), b.size()), a.size());
  if (a.data() == b.data()) {
    for (std::size_t i = 0; i < order; ++i) {
      for (std::size_t j = i + 1; j < order; ++j) std::swap(b[j * order + i], b[i * order + j]);
    }
    return;
  }
  for (std::size_t j = 0; j < order; ++j) {
    for (std::size_t i = 0; i < order; ++i) b[j * order + i] = a[i * order + j];
  }
}

}  // namespace simpose
