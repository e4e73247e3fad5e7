// Crystal unit cells: the three axis lengths and three angles, with the
// volume, the reciprocal cell and the matrices that turn fractional into
// Cartesian coordinates and back.  The a axis lies along x, the b axis in
// the xy plane, c completes a right-handed frame.
//
// Angles are radians inside the record and degrees at the interface.  Every
// operation that sets the axes or the angles recomputes the derived fields;
// setting the space group or the setting does not.  Angles that give no
// cell (1 + 2 cos a cos b cos g - cos^2 a - cos^2 b - cos^2 g < 0) and a
// negative volume end the program with a message (exit status 1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "molecular/mol2_class.hpp"
#include "molecular/point_set.hpp"
#include "molecular/rotmatrix_class.hpp"

namespace crystallography_class {

using triple = std::array<float, 3>;
// 3 x 3, column by column: element (row, col) at rotmatrix_class::at(row, col).
using matrix_single = rotmatrix_class::matrix_single;

inline constexpr double radians_per_degree = 0.017453292519943295;
inline constexpr double degrees_per_radian = 57.29577951308232;

struct xtal {
  std::int32_t space_group = -1;  // -1: not given
  std::int32_t setting = -1;      // -1: not given
  triple axes{};                  // a, b, c
  triple angles{};                // alpha (b, c), beta (a, c), gamma (a, b), radians
  triple reciprocal_axes{};
  triple reciprocal_angles{};     // radians
  float volume = 0.0f;
  matrix_single frac_to_cart{};   // F: Cartesian = F fractional
  matrix_single cart_to_frac{};   // G = F^-1, all zero when F is singular
};

// Construction (angles in degrees) -------------------------------------------
xtal new_cryst(float a, float b, float c, float alpha, float beta, float gamma,
               std::optional<std::int32_t> space_group = std::nullopt,
               std::optional<std::int32_t> setting = std::nullopt);
// cell: a, b, c, alpha, beta, gamma.
xtal new_cryst_from_array(std::span<const float, 6> cell, std::optional<std::int32_t> space_group = std::nullopt,
                          std::optional<std::int32_t> setting = std::nullopt);
// target = the cell of the six values, space group and setting -1.
void assign_array(xtal& target, std::span<const float, 6> cell);
// The molecule's cell with its space group and setting.  A molecule
// without a cell (six zeros) gives a flat cell whose derived fields are not
// numbers.
xtal mol2_to_crystallography(const mol2_class::mol2_object& mol);
void assign_mol2(xtal& target, const mol2_class::mol2_object& mol);

// Queries; a new value, when given, is stored first ----------------------------
triple get_cell_axes(xtal& cell, std::optional<triple> new_axes = std::nullopt);
// Degrees in and out.
triple get_cell_angles(xtal& cell, std::optional<triple> new_angles = std::nullopt);
triple get_reciprocal_cell_axes(const xtal& cell);
// Degrees.
triple get_reciprocal_cell_angles(const xtal& cell);
std::int32_t get_space_group(xtal& cell, std::optional<std::int32_t> new_value = std::nullopt);
std::int32_t get_setting(xtal& cell, std::optional<std::int32_t> new_value = std::nullopt);

// Derived quantities -------------------------------------------------------------
float cellvolume_from_xtal(const xtal& cell);
// The volume of the cell of these axes and angles (radians), computed in
// double precision.
float cellvolume(std::span<const float, 3> axes, std::span<const float, 3> angles);
// Volume, reciprocal cell and both matrices from the axes and angles.
void calculate_internal_parameters(xtal& cell);
// Both matrices from the axes, the angles and the reciprocal alpha.
void make_trans_matrices(xtal& cell);

// Conversions (single-precision matrix products) ------------------------------------
point_set::points fractional_to_cartesian(const xtal& cell, const point_set::points& points);
triple fractional_array_to_cartesian(const xtal& cell, std::span<const float, 3> point);
point_set::points cartesian_to_fractional(const xtal& cell, const point_set::points& points);
triple cartesian_array_to_fractional(const xtal& cell, std::span<const float, 3> point);

// Equal when space groups and settings are equal and the absolute
// differences of the axes, and those of the angles, each sum to at most
// 1.0e-5; the derived fields are not compared.
bool xtal_eq_xtal(const xtal& a, const xtal& b);
bool xtal_neq_xtal(const xtal& a, const xtal& b);
inline bool operator==(const xtal& a, const xtal& b) { return xtal_eq_xtal(a, b); }

}  // namespace crystallography_class
