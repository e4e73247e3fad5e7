// Crystal unit cells: derived quantities against values worked out by hand,
// conversions, equality and the refused cells.
#include "molecular/crystallography_class.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/support.hpp"

namespace {

using crystallography_class::triple;
using crystallography_class::xtal;
using rotmatrix_class::at;

void expect_triple(const triple& got, const triple& want, float tol) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

TEST(CrystalCell, CubicCell) {
  xtal c = crystallography_class::new_cryst(10, 10, 10, 90, 90, 90);
  EXPECT_EQ(c.space_group, -1);
  EXPECT_EQ(c.setting, -1);
  EXPECT_NEAR(crystallography_class::cellvolume_from_xtal(c), 1000.0f, 1e-3f);
  expect_triple(crystallography_class::get_reciprocal_cell_axes(c), {0.1f, 0.1f, 0.1f}, 1e-7f);
  expect_triple(crystallography_class::get_reciprocal_cell_angles(c), {90, 90, 90}, 1e-4f);
  // The angle is rounded to single precision before its cosine is taken.
  EXPECT_NEAR(c.frac_to_cart[at(0, 1)], -4.371139e-7f, 1e-12f);
  // Both off-diagonal entries are 10 times the cosine of the single-precision right angle
  // 1.5707964, which lies just above pi/2, so they come out near -4.37e-7 instead of zero.
  EXPECT_NEAR(c.frac_to_cart[at(0, 2)], -4.371139e-7f, 1e-12f);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(c.frac_to_cart[at(i, i)], 10.0f, 1e-5f);
    EXPECT_NEAR(c.cart_to_frac[at(i, i)], 0.1f, 1e-7f);
  }
  // The entries below the diagonal are set to exactly zero, so frac_to_cart is upper triangular
  // and these checks need no tolerance.
  EXPECT_EQ(c.frac_to_cart[at(1, 0)], 0.0f);
  EXPECT_EQ(c.frac_to_cart[at(2, 1)], 0.0f);
  // The axes come back exactly as given, so a zero tolerance holds.
  expect_triple(crystallography_class::get_cell_axes(c), {10, 10, 10}, 0.0f);
}

TEST(CrystalCell, HexagonalCellConverts) {
  // The optional last two arguments fill space_group and setting; without them, as in the cubic
  // test above, both are -1.
  const xtal c = crystallography_class::new_cryst(5, 6, 7, 90, 90, 120, 168, 2);
  EXPECT_EQ(c.space_group, 168);
  EXPECT_EQ(c.setting, 2);
  // Column 1 is the image of the b axis: b cos(gamma) = 6 cos 120 = -3 and b sin(gamma) = 6 times
  // 0.866 = 5.196152; column 2 is c = 7 along z because alpha and beta are 90.
  EXPECT_NEAR(c.frac_to_cart[at(0, 1)], -3.0f, 1e-5f);
  EXPECT_NEAR(c.frac_to_cart[at(1, 1)], 5.196152f, 1e-5f);
  EXPECT_NEAR(c.frac_to_cart[at(2, 2)], 7.0f, 1e-5f);
  // With alpha = beta = 90 the volume reduces to a b c sin(gamma) = 210 times sqrt(3)/2, about
  // 181.87.
  EXPECT_NEAR(c.volume, 5.0f * 6.0f * 7.0f * std::sqrt(3.0f) / 2.0f, 1e-3f);
  const std::array<float, 3> a{1, 0, 0}, b{0, 1, 0};
  expect_triple(crystallography_class::fractional_array_to_cartesian(c, a), {5, 0, 0}, 1e-5f);
  expect_triple(crystallography_class::fractional_array_to_cartesian(c, b), {-3, 5.196152f, 0}, 1e-5f);

  // Each brace is one point, read back as column k with row r as the coordinate, so the round trip
  // through fractional coordinates must return every coordinate within 1e-5.
  const point_set::points cart{{1.5f, -2.0f, 3.25f}, {0, 0, 0}, {-4, 8, 1}};
  const point_set::points frac = crystallography_class::cartesian_to_fractional(c, cart);
  const point_set::points back = crystallography_class::fractional_to_cartesian(c, frac);
  for (std::size_t k = 0; k < cart.size(); ++k) {
    for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(back(r, k), cart(r, k), 1e-5f);
  }
  // The single-point conversion must match column 2 of the batch result exactly, not just within a
  // tolerance.
  const triple one = crystallography_class::cartesian_array_to_fractional(c, cart.column(2));
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(one[r], frac(r, 2));
}

TEST(CrystalCell, SettersRecomputeOnlyWhatTheyMust) {
  xtal c = crystallography_class::new_cryst(5, 6, 7, 90, 90, 120);
  const xtal before = c;
  // Given a new value, each getter stores and returns it; changing only the space group or setting
  // must leave the volume and frac_to_cart bitwise unchanged.
  EXPECT_EQ(crystallography_class::get_space_group(c, 19), 19);
  EXPECT_EQ(crystallography_class::get_setting(c), -1);
  EXPECT_EQ(crystallography_class::get_setting(c, 3), 3);
  EXPECT_EQ(c.volume, before.volume);
  EXPECT_EQ(c.frac_to_cart, before.frac_to_cart);

  // Doubling every axis multiplies the volume by 8 and turns the b-column term into 12 cos 120 =
  // -6, and cart_to_frac is rebuilt as well.
  expect_triple(crystallography_class::get_cell_axes(c, triple{10, 12, 14}), {10, 12, 14}, 0.0f);
  EXPECT_NEAR(c.volume, 8.0f * before.volume, 1e-2f);
  EXPECT_NEAR(c.frac_to_cart[at(0, 1)], -6.0f, 1e-5f);
  EXPECT_NE(c.cart_to_frac, before.cart_to_frac);

  // Angles are passed in degrees but stored in radians, so 90 becomes 1.5707964, and the cell
  // turns rectangular with volume 10 times 12 times 14 = 1680.
  expect_triple(crystallography_class::get_cell_angles(c, triple{90, 90, 90}), {90, 90, 90}, 1e-5f);
  EXPECT_NEAR(c.volume, 10.0f * 12.0f * 14.0f, 1e-2f);
  EXPECT_NEAR(c.angles[2], 1.5707964f, 1e-7f);
}

TEST(CrystalCell, EqualityTolerance) {
  const xtal a = crystallography_class::new_cryst(10, 10, 10, 90, 90, 90);
  // A shift of 2e-6 in every axis still counts as equal while 4e-6 does not, so axes are compared
  // with a small tolerance rather than exactly.
  const xtal near = crystallography_class::new_cryst(10.000002f, 10.000002f, 10.000002f, 90, 90, 90);
  const xtal far = crystallography_class::new_cryst(10.000004f, 10.000004f, 10.000004f, 90, 90, 90);
  EXPECT_TRUE(crystallography_class::xtal_eq_xtal(a, near));
  EXPECT_TRUE(crystallography_class::xtal_neq_xtal(a, far));
  xtal other_group = a;
  // A different space group alone makes the cells unequal, and so does 0.01 degree in one angle.
  crystallography_class::get_space_group(other_group, 1);
  EXPECT_FALSE(a == other_group);
  EXPECT_FALSE(a == crystallography_class::new_cryst(10, 10, 10, 90, 90, 90.01f));
}

TEST(CrystalCell, FromArraysAndMolecules) {
  const std::array<float, 6> cell{5, 6, 7, 90, 90, 120};
  xtal c;
  // assign_array reads the six numbers as three axes, then three angles in degrees, and builds the
  // same cell as new_cryst.
  crystallography_class::assign_array(c, cell);
  EXPECT_TRUE(c == crystallography_class::new_cryst(5, 6, 7, 90, 90, 120));

  mol2_class::mol2_object mol;
  mol.cell = cell;
  mol.space_group = 4;
  mol.setting = 1;
  // assign_mol2 takes the space group and setting from the molecule along with its cell.
  crystallography_class::assign_mol2(c, mol);
  EXPECT_EQ(c.space_group, 4);
  EXPECT_EQ(c.setting, 1);
  EXPECT_NEAR(c.frac_to_cart[at(0, 1)], -3.0f, 1e-5f);

  // No cell: a flat cell whose derived fields are not numbers.
  const xtal flat = crystallography_class::mol2_to_crystallography(mol2_class::mol2_object{});
  // A default molecule gives zero volume, and the reciprocal axes and the inverse matrix come out
  // as NaN instead of the call stopping.
  EXPECT_EQ(flat.volume, 0.0f);
  EXPECT_TRUE(std::isnan(flat.reciprocal_axes[0]));
  EXPECT_TRUE(std::isnan(flat.cart_to_frac[0]));
  // A singular F gives a zero G without a message.
  const test_support::outcome o = test_support::run_in_process([] {
    EXPECT_EQ(crystallography_class::new_cryst(0, 1, 1, 90, 90, 90).cart_to_frac, crystallography_class::matrix_single{});
  });
  EXPECT_EQ(o.err, "");
}

TEST(CrystalCell, ImpossibleCellsStop) {
  struct row {
    std::function<void()> call;
    std::string err;
  };
  // Each row pairs an impossible cell with its exact error text, angles printed in radians (130
  // degrees is 2.26892805); three 120-degree angles are refused as well, and a negative axis gives
  // volume -1000.
  const std::vector<row> rows = {
      {[] { crystallography_class::new_cryst(10, 10, 10, 130, 130, 130); },
       " CRYSTALLOGRAPHY_CLASS :: cellvolume : Error in unit cell angles    2.26892805       2.26892805       "
       "2.26892805    \n"},
      {[] { crystallography_class::new_cryst(10, 10, 10, 120, 120, 120); },
       " CRYSTALLOGRAPHY_CLASS :: cellvolume : Error in unit cell angles    2.09439516       2.09439516       "
       "2.09439516    \n"},
      {[] { crystallography_class::new_cryst(-10, 10, 10, 90, 90, 90); },
       " CRYSTALLOGRAPHY_CLASS :: cellvolume : Volume < 0   -1000.00000    \n"},
  };
  for (const row& r : rows) {
    const test_support::outcome o = test_support::run_in_process(r.call);
    EXPECT_EQ(o.err, r.err);
    // Every refused cell ends the run with runtime::exit_error.
    EXPECT_EQ(o.stop_status, runtime::exit_error);
  }
}

}  // namespace
