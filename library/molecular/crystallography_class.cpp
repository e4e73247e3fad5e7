/*
 * Builds crystal cell records from six cell constants, given directly, as an array or taken from a
 * MOL2 molecule, and keeps their derived fields in step. Every constructor, and every setter of
 * the axes or angles, ends in calculate_internal_parameters. That function computes the volume,
 * then the reciprocal cell, then the two coordinate matrices, in that order because the matrices
 * need the reciprocal alpha. Coordinate conversions only multiply by the stored matrices in single
 * precision, and equality looks at the stored axes, angles, space group and setting.
 */
#include "molecular/crystallography_class.hpp"

#include <cmath>

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace crystallography_class {
namespace {

using rotmatrix_class::at;

// Each conversion goes through double, so the factor keeps its full precision until the result is
// rounded back to float.
float to_radians(float degrees) { return static_cast<float>(static_cast<double>(degrees) * radians_per_degree); }
float to_degrees(float radians) { return static_cast<float>(static_cast<double>(radians) * degrees_per_radian); }

triple in_degrees(const triple& radians) {
  return {to_degrees(radians[0]), to_degrees(radians[1]), to_degrees(radians[2])};
}

// The single-precision product m p.
triple times(const matrix_single& m, std::span<const float, 3> p) {
  triple out{};
  for (std::size_t i = 0; i < 3; ++i) {
    float sum = 0.0f;
    // Row i of m dotted with p, summed in float.
    for (std::size_t j = 0; j < 3; ++j) sum += m[at(i, j)] * p[j];
    out[i] = sum;
  }
  return out;
}

// Each column k of points is one point; the result has the same column count, so an empty set
// gives an empty set.
point_set::points times(const matrix_single& m, const point_set::points& points) {
  point_set::points out(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    triple q = times(m, points.column(k));
    std::copy(q.begin(), q.end(), out.column(k).begin());
  }
  return out;
}

// Sum of absolute differences, so an error of 6e-6 in two components (1.2e-5 in all) already
// exceeds the 1.0e-5 tolerance of xtal_eq_xtal.
float summed_difference(const triple& a, const triple& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < 3; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

}  // namespace

xtal new_cryst(float a, float b, float c, float alpha, float beta, float gamma, std::optional<std::int32_t> space_group,
               std::optional<std::int32_t> setting) {
  xtal cell;
  cell.axes = {a, b, c};
  cell.angles = {to_radians(alpha), to_radians(beta), to_radians(gamma)};
  // A missing space group or setting is stored as -1.
  cell.space_group = space_group.value_or(-1);
  cell.setting = setting.value_or(-1);
  calculate_internal_parameters(cell);
  return cell;
}

xtal new_cryst_from_array(std::span<const float, 6> cell, std::optional<std::int32_t> space_group,
                          std::optional<std::int32_t> setting) {
  return new_cryst(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], space_group, setting);
}

void assign_array(xtal& target, std::span<const float, 6> cell) { target = new_cryst_from_array(cell); }

xtal mol2_to_crystallography(const mol2_class::mol2_object& mol) {
  const std::array<float, 6> cell = mol2_class::get_cell_parameters(mol);
  return new_cryst_from_array(cell, mol2_class::get_space_group(mol), mol2_class::get_setting(mol));
}

void assign_mol2(xtal& target, const mol2_class::mol2_object& mol) { target = mol2_to_crystallography(mol); }

// Storing new axes recomputes every derived field; axes whose product is negative stop the program
// inside cellvolume.
triple get_cell_axes(xtal& cell, std::optional<triple> new_axes) {
  if (new_axes) {
    cell.axes = *new_axes;
    calculate_internal_parameters(cell);
  }
  return cell.axes;
}

triple get_cell_angles(xtal& cell, std::optional<triple> new_angles) {
  if (new_angles) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Dividing by degrees_per_radian turns degrees into radians; 90 gives about 1.5708.
      cell.angles[i] = static_cast<float>(static_cast<double>((*new_angles)[i]) / degrees_per_radian);
    }
    calculate_internal_parameters(cell);
  }
  return in_degrees(cell.angles);
}

triple get_reciprocal_cell_axes(const xtal& cell) { return cell.reciprocal_axes; }
triple get_reciprocal_cell_angles(const xtal& cell) { return in_degrees(cell.reciprocal_angles); }

// Changing the space group leaves the derived fields as they are, since none of them depends on
// it.
std::int32_t get_space_group(xtal& cell, std::optional<std::int32_t> new_value) {
  if (new_value) cell.space_group = *new_value;
  return cell.space_group;
}

std::int32_t get_setting(xtal& cell, std::optional<std::int32_t> new_value) {
  if (new_value) cell.setting = *new_value;
  return cell.setting;
}

float cellvolume_from_xtal(const xtal& cell) { return cell.volume; }

float cellvolume(std::span<const float, 3> axes, std::span<const float, 3> angles) {
  const double ca = std::cos(static_cast<double>(angles[0]));
  const double cb = std::cos(static_cast<double>(angles[1]));
  const double cg = std::cos(static_cast<double>(angles[2]));
  // x is 1 + 2 cos a cos b cos g minus the three squared cosines. For right angles every cosine is
  // near 0, so x is about 1 and the volume about a b c, e.g. 1000 for a cube of edge 10.
  const double p = ca * cb * cg;
  const double s = ca * ca + cb * cb + cg * cg;
  const double x = 2.0 * p + 1.0 - s;
  // x below zero means the angles cannot close a cell: alpha = beta = gamma = 180 degrees gives -2
  // + 1 - 3 = -4.
  if (x < 0.0) {
    runtime::write_list(runtime::stderr_unit, "CRYSTALLOGRAPHY_CLASS :: cellvolume : Error in unit cell angles ",
                        angles[0], angles[1], angles[2]);
    runtime::stop(runtime::exit_error);
  }
  const auto v = static_cast<float>(static_cast<double>(axes[0]) * static_cast<double>(axes[1]) *
                                    static_cast<double>(axes[2]) * std::sqrt(x));
  // The square root is never negative, so only a negative product of the axes reaches this stop,
  // e.g. a = -1 with positive b and c.
  if (v < 0.0f) {
    runtime::write_list(runtime::stderr_unit, "CRYSTALLOGRAPHY_CLASS :: cellvolume : Volume < 0 ", v);
    runtime::stop(runtime::exit_error);
  }
  return v;
}

void calculate_internal_parameters(xtal& cell) {
  // The volume must come first, because the reciprocal axes divide by it.
  cell.volume = cellvolume(cell.axes, cell.angles);
  const float v = cell.volume;
  const auto& [a, b, c] = cell.axes;
  const auto& [alpha, beta, gamma] = cell.angles;
  const float sa = std::sin(alpha), sb = std::sin(beta), sg = std::sin(gamma);
  const float ca = std::cos(alpha), cb = std::cos(beta), cg = std::cos(gamma);
  // a* = b c sin(alpha) / V and its cyclic versions; a cube of edge 10 gives 100 / 1000 = 0.1 for
  // each.
  cell.reciprocal_axes = {b * c * sa / v, c * a * sb / v, a * b * sg / v};
  // Right angles give acos of about 0, so each reciprocal angle is about 90 degrees.
  cell.reciprocal_angles = {std::acos((cb * cg - ca) / (sb * sg)), std::acos((cg * ca - cb) / (sg * sa)),
                            std::acos((ca * cb - cg) / (sa * sb))};
  // Called last because it reads reciprocal_angles[0].
  make_trans_matrices(cell);
}

void make_trans_matrices(xtal& cell) {
  const double a = cell.axes[0], b = cell.axes[1], c = cell.axes[2];
  const double cb = std::cos(static_cast<double>(cell.angles[1]));
  const double sb = std::sin(static_cast<double>(cell.angles[1]));
  const double cg = std::cos(static_cast<double>(cell.angles[2]));
  const double sg = std::sin(static_cast<double>(cell.angles[2]));
  const double cas = std::cos(cell.reciprocal_angles[0]);
  const double sas = std::sin(cell.reciprocal_angles[0]);
  // F is upper triangular: a along x, b in the xy plane at angle gamma, and c set by beta and the
  // reciprocal alpha. For right angles F is close to diag(a, b, c).
  matrix_single& f = cell.frac_to_cart;
  // Zeroing first keeps the lower triangle at zero, which the determinant below relies on.
  f = {};
  f[at(0, 0)] = static_cast<float>(a);
  f[at(0, 1)] = static_cast<float>(b * cg);
  f[at(0, 2)] = static_cast<float>(c * cb);
  f[at(1, 1)] = static_cast<float>(b * sg);
  f[at(1, 2)] = static_cast<float>(-(c * sb * cas));
  f[at(2, 2)] = static_cast<float>(c * sb * sas);

  auto e = [&f](std::size_t i, std::size_t j) { return f[at(i, j)]; };
  // Cofactor (i, j): the signed minor of the other rows and columns.
  auto cofactor = [&e](std::size_t i, std::size_t j) {
    std::size_t r1 = i == 0 ? 1 : 0, r2 = i == 2 ? 1 : 2;
    std::size_t c1 = j == 0 ? 1 : 0, c2 = j == 2 ? 1 : 2;
    float minor = e(r1, c1) * e(r2, c2) - e(r1, c2) * e(r2, c1);
    return (i + j) % 2 == 0 ? minor : -minor;
  };
  // Expansion along the first row; with the lower triangle zero this is a times b sin(gamma) times
  // c sin(beta) sin(alpha*), the same product as the cell volume.
  const float d = e(0, 0) * cofactor(0, 0) + e(0, 1) * cofactor(0, 1) + e(0, 2) * cofactor(0, 2);
  matrix_single& g = cell.cart_to_frac;
  g = {};
  // A near-singular F leaves G all zero, so Cartesian-to-fractional conversions then give zero
  // vectors.
  if (std::fabs(static_cast<double>(d)) < 1e-16) return;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // The inverse is the adjugate over the determinant: element (i, j) uses cofactor (j, i). For
      // diag(10, 20, 30) this gives diag(0.1, 0.05, 0.0333).
      g[at(i, j)] = static_cast<float>(static_cast<double>(cofactor(j, i)) / static_cast<double>(d));
    }
  }
}

point_set::points fractional_to_cartesian(const xtal& cell, const point_set::points& points) {
  return times(cell.frac_to_cart, points);
}

triple fractional_array_to_cartesian(const xtal& cell, std::span<const float, 3> point) {
  return times(cell.frac_to_cart, point);
}

point_set::points cartesian_to_fractional(const xtal& cell, const point_set::points& points) {
  return times(cell.cart_to_frac, points);
}

triple cartesian_array_to_fractional(const xtal& cell, std::span<const float, 3> point) {
  return times(cell.cart_to_frac, point);
}

// Angles are compared in radians as stored, so the 1.0e-5 tolerance is about 5.7e-4 degrees
// summed.
bool xtal_eq_xtal(const xtal& a, const xtal& b) {
  return a.space_group == b.space_group && a.setting == b.setting &&
         summed_difference(a.axes, b.axes) <= 1.0e-5f && summed_difference(a.angles, b.angles) <= 1.0e-5f;
}

bool xtal_neq_xtal(const xtal& a, const xtal& b) { return !xtal_eq_xtal(a, b); }

}  // namespace crystallography_class
