/*
 * Tests the zmatrix_class routines that turn Cartesian points plus neighbour lists into
 * internal-coordinate rows (makeint), rebuild points from rows (makexyz_rasmol), refit a template
 * to new points, compare and edit rows, and read and write the text format. Small helpers build
 * neighbour lists, numbered rows and random branched molecules. An independent double-precision
 * geometry (sub, dot, cross, angle_at, torsion) is the reference that the float results are
 * checked against. Calls expected to stop the program run through test_support::run_in_process,
 * and the tests compare its exit status and captured stdout and stderr. Angles are held in radians
 * and printed in degrees.
 */
#include "molecular/zmatrix_class.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "molecular/cartesian_class.hpp"
#include "molecular/mol2_class.hpp"
#include "molecular/superimpose.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

using point_set::points;
using zmatrix_class::zmatrix;
using zmatrix_class::zmatrix_entry;

constexpr double pi = 3.14159265358979323846;
// Radians-to-degrees factor, 180/pi; for example 1.8238 rad times this gives about 104.49604, the
// value water_text expects.
constexpr double degrees = 57.29577951308232;

// Copies each inner list verbatim as one atom's neighbour numbers, keeping order, one-sided bonds
// and numbers that are not atoms. from_bonds cannot express these cases.
std::vector<cartesian_class::conn> connectivity(std::initializer_list<std::initializer_list<std::int32_t>> lists) {
  std::vector<cartesian_class::conn> out;
  for (const auto& l : lists) {
    cartesian_class::conn c;
    c.neighbours = variable_array::allocatable<std::int32_t>(l);
    out.push_back(c);
  }
  return out;
}

// Symmetric neighbour lists, ascending, from a list of bonds.
std::vector<cartesian_class::conn> from_bonds(std::size_t n, std::initializer_list<std::array<std::int32_t, 2>> bonds) {
  // Atom numbers are 1-based, so b[0] - 1 is the list slot, and each bond is entered on both
  // atoms. For example, from_bonds(3, {{1, 2}, {1, 3}}) gives {2, 3}, {1}, {1}.
  std::vector<std::vector<std::int32_t>> lists(n);
  for (const auto& b : bonds) {
    lists[static_cast<std::size_t>(b[0]) - 1].push_back(b[1]);
    lists[static_cast<std::size_t>(b[1]) - 1].push_back(b[0]);
  }
  std::vector<cartesian_class::conn> out(n);
  for (std::size_t a = 0; a < n; ++a) {
    // Bonds may be listed in any order, so each list is sorted to make it ascending.
    std::sort(lists[a].begin(), lists[a].end());
    // The array is sized before the copy because std::copy writes through begin() and cannot grow
    // it.
    out[a].neighbours.allocate(static_cast<std::int64_t>(lists[a].size()));
    std::copy(lists[a].begin(), lists[a].end(), out[a].neighbours.begin());
  }
  return out;
}

// Omitted partners and values stay 0, so row(0, 0) is a first row and row(1, 1.5f) is a second row
// with only a bond. The index is left for numbered to fill.
zmatrix_entry row(std::int32_t bond_to, float bond, std::int32_t angle_to = 0, float angle = 0.0f,
                  std::int32_t dihedral_to = 0, float dihedral = 0.0f) {
  zmatrix_entry e;
  e.bond_to = bond_to;
  e.bond = bond;
  e.angle_to = angle_to;
  e.angle = angle;
  e.dihedral_to = dihedral_to;
  e.dihedral = dihedral;
  return e;
}

zmatrix numbered(std::vector<zmatrix_entry> rows) {
  zmatrix z;
  // Rows get indexes 1..n in list order, and the matrix is marked initialised, as the copy and
  // equality tests expect.
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k].index = static_cast<std::int32_t>(k + 1);
  z.entries = std::move(rows);
  z.initialised = 1;
  return z;
}

points rebuilt(const zmatrix& z) {
  // The array is sized to the row count because makexyz_rasmol refuses arrays with fewer columns
  // than rows (see the last refusal case).
  points xyz(z.entries.size());
  zmatrix_class::makexyz_rasmol(xyz, z);
  return xyz;
}

// Independent geometry in double precision.
using dvec = std::array<double, 3>;
dvec sub(dvec a, dvec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(dvec a, dvec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
dvec cross(dvec a, dvec b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
dvec at(const points& p, std::size_t k) { return {p(0, k), p(1, k), p(2, k)}; }
double length(dvec a) { return std::sqrt(dot(a, a)); }
// Computes the angle at p2 as atan2(|u x w|, u . w). This stays accurate near 0 and pi, where an
// arccosine loses precision, and the result lies in [0, pi].
double angle_at(dvec p1, dvec p2, dvec p3) {
  dvec u = sub(p1, p2), w = sub(p3, p2);
  return std::atan2(length(cross(u, w)), dot(u, w));
}
// The torsion of p1-p2-p3-p4 about p2-p3, the sign of b1 . (b2 x b3).
double torsion(dvec p1, dvec p2, dvec p3, dvec p4) {
  dvec b1 = sub(p2, p1), b2 = sub(p3, p2), b3 = sub(p4, p3);
  dvec n1 = cross(b1, b2), n2 = cross(b2, b3);
  double x = dot(n1, n2);
  double y = dot(cross(n1, n2), b2) / length(b2);
  // Worked case: for p1 (1,0,0), p2 origin, p3 (0,1,0), p4 (0,1,1), n1 = (0,0,-1) and n2 =
  // (1,0,0), so x = 0 and y = -1, giving -pi/2.
  return std::atan2(y, x);
}

// Geometry --------------------------------------------------------------------------

TEST(ZmatrixGeometry, DistanceAngleAndSignedDihedral) {
  const std::array<float, 3> o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, yz{0, 1, 1}, far{3, 4, 0};
  // Checks a 3-4-5 triangle distance exactly. The angle with a zero-length arm (x, o, o) is
  // expected to come out 0, and four collinear points are expected to give a dihedral of 0.
  EXPECT_EQ(zmatrix_class::bond_distance(o, far), 5.0f);
  EXPECT_EQ(zmatrix_class::bond_angle(x, o, y), static_cast<float>(pi / 2));
  EXPECT_EQ(zmatrix_class::bond_angle(x, o, o), 0.0f);
  EXPECT_NEAR(zmatrix_class::dihedral(x, o, y, yz), -pi / 2, 1e-7);
  const std::array<float, 3> p3{2, 0, 0}, p4{3, 0, 0};
  EXPECT_EQ(zmatrix_class::dihedral(o, x, p3, p4), 0.0f);
  const std::array<float, 3> cis{1, 1, 0};
  EXPECT_NEAR(zmatrix_class::dihedral(x, o, y, cis), 0.0, 1e-7);
}

TEST(ZmatrixGeometry, DihedralMatchesIndependentTorsion) {
  // A fixed seed makes any failing trial reproducible. The tolerances allow for the library
  // working from float inputs.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<std::array<float, 3>, 4> p;
    for (auto& q : p)
      for (auto& c : q) c = u(gen);
    const dvec d[4] = {{p[0][0], p[0][1], p[0][2]}, {p[1][0], p[1][1], p[1][2]},
                       {p[2][0], p[2][1], p[2][2]}, {p[3][0], p[3][1], p[3][2]}};
    EXPECT_NEAR(zmatrix_class::dihedral(p[0], p[1], p[2], p[3]), torsion(d[0], d[1], d[2], d[3]), 2e-5);
    EXPECT_NEAR(zmatrix_class::bond_angle(p[0], p[1], p[2]), angle_at(d[0], d[1], d[2]), 2e-6);
  }
}

// makeint ---------------------------------------------------------------------------

TEST(ZmatrixMakeint, SingleAtomAndWater) {
  // A lone atom gets a row with no partners and zero values, and the matrix is marked ordered and
  // initialised with a blank title.
  const zmatrix one = zmatrix_class::makeint(points{{1, 2, 3}}, connectivity({{}}));
  ASSERT_EQ(one.entries.size(), 1u);
  const zmatrix_entry& r = one.entries[0];
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.bond_to + r.angle_to + r.dihedral_to, 0);
  EXPECT_EQ(r.bond + r.angle + r.dihedral, 0.0f);
  EXPECT_EQ(one.ordered, 1);
  EXPECT_EQ(one.initialised, 1);
  EXPECT_TRUE(one.info.is_blank());

  // The H-O-H angle is converted to radians, since stored angles are in radians.
  const double hoh = 104.52 / degrees;
  const points water{{0, 0, 0}, {0.9572f, 0, 0},
                     {static_cast<float>(0.9572 * std::cos(hoh)), static_cast<float>(0.9572 * std::sin(hoh)), 0}};
  const std::string_view labels[] = {"O", "H1", "H2"};
  // std::nullopt keeps the default order, where atom k is defined at step k. Labels are given per
  // atom.
  const zmatrix z = zmatrix_class::makeint(water, from_bonds(3, {{1, 2}, {1, 3}}), std::nullopt, labels);
  ASSERT_EQ(z.entries.size(), 3u);
  // Row 3 only needs a bond and an angle partner, so its dihedral partner stays 0.
  EXPECT_EQ(z.entries[1].bond_to, 1);
  EXPECT_FLOAT_EQ(z.entries[1].bond, 0.9572f);
  EXPECT_EQ(z.entries[2].bond_to, 1);
  EXPECT_EQ(z.entries[2].angle_to, 2);
  EXPECT_EQ(z.entries[2].dihedral_to, 0);
  EXPECT_NEAR(z.entries[2].angle, hoh, 1e-6);
  EXPECT_EQ(z.entries[2].label, "H2");
}

TEST(ZmatrixMakeint, PartnerChoices) {
  // A chain 1-2-3-4: row 4 is bonded to 3, angle to 2, dihedral to 1.
  const points chain{{0, 0, 0}, {0, 0, 1.5f}, {1.4f, 0, 2.0f}, {1.5f, 1.2f, 2.8f}};
  const zmatrix z = zmatrix_class::makeint(chain, from_bonds(4, {{1, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(z.entries[3].bond_to, 3);
  EXPECT_EQ(z.entries[3].angle_to, 2);
  EXPECT_EQ(z.entries[3].dihedral_to, 1);
  // The stored dihedral runs from the row's own atom through its bond, angle and dihedral
  // partners, which is why torsion takes the points in the order 4, 3, 2, 1.
  EXPECT_NEAR(z.entries[3].dihedral, torsion(at(chain, 3), at(chain, 2), at(chain, 1), at(chain, 0)), 1e-5);

  // Atom 4 bonded to both 2 and 3: the higher neighbour number wins.
  const zmatrix ring = zmatrix_class::makeint(chain, from_bonds(4, {{1, 2}, {2, 3}, {2, 4}, {3, 4}}));
  EXPECT_EQ(ring.entries[3].bond_to, 3);

  // Centre 1 with arms 2, 3, 4; the angle 3-1-4 is about 178 degrees, so
  // atom 4 takes 2 as its angle partner and 3 as its dihedral partner.
  const points star{{0, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0.03f, 0}};
  // The arms 3 and 4 point almost opposite ways, with (-1,0,0) against (1,0.03,0). The test
  // expects atom 4 to use arm 2 for its angle and leave arm 3 for the dihedral.
  const zmatrix s = zmatrix_class::makeint(star, from_bonds(4, {{1, 2}, {1, 3}, {1, 4}}));
  EXPECT_EQ(s.entries[3].bond_to, 1);
  EXPECT_EQ(s.entries[3].angle_to, 2);
  EXPECT_EQ(s.entries[3].dihedral_to, 3);
}

TEST(ZmatrixMakeint, RowsFollowTheDefinitionOrder) {
  const points chain{{0, 0, 0}, {1.5f, 0, 0}, {2.0f, 1.4f, 0}};
  const std::int32_t order[] = {2, 1, 3};
  const std::string_view labels[] = {"A", "B", "CLONGNAME"};
  // Order {2, 1, 3} defines atom 2 first, so row 1 is atom 2 (label B). The label CLONGNAME is cut
  // to 6 characters.
  const zmatrix z = zmatrix_class::makeint(chain, from_bonds(3, {{1, 2}, {2, 3}}), order, labels);
  ASSERT_EQ(z.entries.size(), 3u);
  EXPECT_EQ(z.entries[0].label, "B");
  EXPECT_EQ(z.entries[1].label, "A");
  EXPECT_EQ(z.entries[2].label, "CLONGN");
  for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(z.entries[static_cast<std::size_t>(k)].index, k + 1);
  // Partner numbers refer to rows, not atoms. Row 2 (atom 1) bonds to row 1 (atom 2), and row 3
  // (atom 3) bonds to row 1 with row 2 as its angle partner.
  EXPECT_EQ(z.entries[1].bond_to, 1);
  EXPECT_EQ(z.entries[2].bond_to, 1);
  EXPECT_EQ(z.entries[2].angle_to, 2);
}

TEST(ZmatrixMakeint, ConnectivityErrorsShowTheRowsBuiltSoFar) {
  struct error_case {
    const char* name;
    points xyz;
    std::vector<cartesian_class::conn> conn;
    std::vector<std::int32_t> order;
    std::string err;
  };
  // The tail of a row whose partners and values are all zero. An unlabelled row prints its index
  // right-aligned in the 6-character label field, hence "     1".
  const std::string no_values = "    0   0.00000    0     0.00000    0     0.00000\n";
  // Each case expects exit_error and a message naming the atom id and its step. It also expects a
  // dump of the rows built so far, headed by the full atom count, for example 5 over only two
  // rows. The dump itself writes " Printed ok" to stdout.
  const error_case cases[] = {
      {"second atom",
       points{{0, 0, 0}, {1, 0, 0}},
       from_bonds(2, {}),
       {1, 2},
       "zmatrix_class :: Connectivity error -- atom id:    2   atom number:    2\n"
       "Error occurred attempting to find second atom to define bond length\n"
       "Current zmatrix : \n"
       "Written from ZMATRIX_CLASS\n2\n"
       "     1" + no_values},
      {"third atom (straight angle)",
       points{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {3, 1, 0}, {2, 0, 0}},
       from_bonds(5, {{1, 2}, {2, 5}, {3, 4}}),
       {1, 2, 5, 3, 4},
       "zmatrix_class :: Connectivity error -- atom id:    5   atom number:    3\n"
       "Error occurred attempting to find third atom to define bond angle\n"
       "second atom:    2\n"
       "Current zmatrix : \n"
       "Written from ZMATRIX_CLASS\n5\n"
       "     1" + no_values +
       "     2    1   1.00000    0     0.00000    0     0.00000\n"},
      {"fourth atom",
       points{{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 0}},
       connectivity({{2}, {1}, {2}, {1}}),
       {1, 2, 3, 4},
       "zmatrix_class :: Connectivity error -- atom id:    4   atom number:    4\n"
       "Error occurred attempting to find fourth atom to define dihedral angle\n"
       "second atom:    1\n"
       "third atom:    2\n"
       "Current zmatrix : \n"
       "Written from ZMATRIX_CLASS\n4\n"
       "     1" + no_values +
       "     2    1   1.00000    0     0.00000    0     0.00000\n"
       "     3    2   1.00000    1    90.00000    0     0.00000\n"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = test_support::run_in_process(
        [&] { zmatrix_class::makeint(c.xyz, c.conn, std::span<const std::int32_t>(c.order)); });
    EXPECT_EQ(o.stop_status, runtime::exit_error);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, " Printed ok\n");
  }
}

TEST(ZmatrixMakeint, IncompleteListsAreRefused) {
  const points p{{0, 0, 0}, {1, 0, 0}};
  const auto conn = from_bonds(2, {{1, 2}});
  const std::int32_t twice[] = {1, 1};
  const std::int32_t outside[] = {1, 3};
  // An order that repeats an atom, and an order that names an atom beyond the point count, are
  // both expected to stop with the same message.
  for (std::span<const std::int32_t> order : {std::span<const std::int32_t>(twice), std::span<const std::int32_t>(outside)}) {
    const auto o = test_support::run_in_process([&] { zmatrix_class::makeint(p, conn, order); });
    EXPECT_EQ(o.stop_status, runtime::exit_error);
    EXPECT_EQ(o.err, "ZMATRIX_CLASS :: Atom order does not list every atom once\n");
  }
  // A connectivity list shorter than the points is expected to stop as well.
  const auto o = test_support::run_in_process([&] { zmatrix_class::makeint(p, std::span(conn).first(1)); });
  EXPECT_EQ(o.stop_status, runtime::exit_error);
}

TEST(ZmatrixMakeint, BondsToOtherResiduesAreNeverTaken) {
  const points p{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  // The numbers 0, -4, 7 and 9 are not atoms of this set. The expected partners show that makeint
  // picks only the in-range neighbours.
  const zmatrix z = zmatrix_class::makeint(p, connectivity({{0, 2, 9}, {-4, 1, 3}, {2, 7}}));
  EXPECT_EQ(z.entries[1].bond_to, 1);
  EXPECT_EQ(z.entries[2].bond_to, 2);
  EXPECT_EQ(z.entries[2].angle_to, 1);
}

// A random branched molecule: every atom from 2 on bonded to an earlier one.
struct random_molecule {
  points xyz;
  std::vector<cartesian_class::conn> conn;
};
// Each atom from the second on picks a random earlier parent, so the bonds form a tree rooted at
// atom 1. Its point is offset from the parent by up to 1.5 on each axis, and atom 1 stays at the
// origin.
random_molecule make_random_molecule(std::mt19937& gen, std::size_t n) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<std::int32_t>> lists(n);
  random_molecule m{points(n), {}};
  for (std::size_t a = 1; a < n; ++a) {
    const std::size_t parent = std::uniform_int_distribution<std::size_t>(0, a - 1)(gen);
    lists[a].push_back(static_cast<std::int32_t>(parent + 1));
    lists[parent].push_back(static_cast<std::int32_t>(a + 1));
    for (std::size_t i = 0; i < 3; ++i) m.xyz(i, a) = m.xyz(i, parent) + 1.5f * u(gen);
  }
  // The lists are sorted and copied as in from_bonds, so both ends of every bond see it in
  // ascending order.
  m.conn.resize(n);
  for (std::size_t a = 0; a < n; ++a) {
    std::sort(lists[a].begin(), lists[a].end());
    m.conn[a].neighbours.allocate(static_cast<std::int64_t>(lists[a].size()));
    std::copy(lists[a].begin(), lists[a].end(), m.conn[a].neighbours.begin());
  }
  return m;
}

TEST(ZmatrixMakeint, ValuesMatchTheGeometryAndRebuildTheCoordinates) {
  std::mt19937 gen(11);
  for (int trial = 0; trial < 20; ++trial) {
    const random_molecule m = make_random_molecule(gen, 12);
    const zmatrix z = zmatrix_class::makeint(m.xyz, m.conn);
    // Every partner must be an earlier row, and every value must match the reference geometry. Row
    // 2 has only a bond, and row 3 has no dihedral.
    for (std::size_t k = 1; k < z.entries.size(); ++k) {
      const zmatrix_entry& e = z.entries[k];
      const dvec a = at(m.xyz, k);
      const dvec b = at(m.xyz, static_cast<std::size_t>(e.bond_to) - 1);
      ASSERT_LT(e.bond_to, e.index);
      EXPECT_NEAR(e.bond, length(sub(a, b)), 1e-5);
      if (k < 2) continue;
      const dvec c = at(m.xyz, static_cast<std::size_t>(e.angle_to) - 1);
      ASSERT_LT(e.angle_to, e.index);
      EXPECT_NEAR(e.angle, angle_at(c, b, a), 1e-5);
      if (k < 3) continue;
      const dvec d = at(m.xyz, static_cast<std::size_t>(e.dihedral_to) - 1);
      ASSERT_LT(e.dihedral_to, e.index);
      EXPECT_NEAR(e.dihedral, torsion(a, b, c, d), 1e-4);
    }
    quaternion_class::quaternion q;
    std::array<float, 3> t{};
    // Rebuilt points can differ from the input by a rigid motion. A close superposition with a
    // proper rotation (not a mirror image) shows that the bonds, angles and dihedral signs all
    // survive the round trip.
    const float fit = simpose::superimpose(m.xyz, rebuilt(z), q, t);
    EXPECT_LT(fit, 1e-3f);
    EXPECT_FALSE(q.improper);
  }
}

// Copying, comparison, accessors ------------------------------------------------------

TEST(ZmatrixRows, EqualityComparesPartnerSumsAndValues) {
  // Row 4's partners sum to 3 + 2 + 1.
  zmatrix a = numbered({row(0, 0), row(1, 1.5f), row(2, 1.4f, 1, 2.0f), row(3, 1.3f, 2, 1.9f, 1, 0.5f)});
  zmatrix b = a;
  // Swapping partners 3 and 1 keeps the sum at 6. Together with the changed label and info, this
  // shows that equality looks at partner sums and values only.
  b.entries[3].bond_to = 1;
  b.entries[3].dihedral_to = 3;
  b.entries[3].label = "X";
  b.info = "other";
  EXPECT_TRUE(zmatrix_class::zmat_eq_zmat(a, b));
  EXPECT_FALSE(a != b);
  // A shift of 4e-5 still compares equal while 6e-5 in total does not, so the value tolerance lies
  // between the two.
  b.entries[3].angle += 4.0e-5f;
  EXPECT_TRUE(a == b);
  b.entries[3].angle += 2.0e-5f;
  EXPECT_TRUE(zmatrix_class::zmat_neq_zmat(a, b));
  b = a;
  // The test expects a NaN bond to compare equal to 1.4, while a differing row count makes the
  // matrices unequal.
  b.entries[2].bond = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(a == b);
  b.entries.pop_back();
  EXPECT_FALSE(a == b);

  zmatrix c;
  // assign_from_zmatrix copies rows and marks the target initialised. delete_zmatrix then empties
  // the rows but leaves it initialised.
  zmatrix_class::assign_from_zmatrix(c, a);
  EXPECT_EQ(c.initialised, 1);
  EXPECT_TRUE(c == a);
  zmatrix_class::delete_zmatrix(c);
  EXPECT_EQ(zmatrix_class::get_num_entries(c), 0);
  EXPECT_EQ(c.initialised, 1);
}

TEST(ZmatrixRows, SettersCycleShortListsAndReturnWhatIsStored) {
  zmatrix z = numbered({row(0, 0), row(1, 1.5f), row(2, 1.4f, 1, 2.0f)});
  const std::int32_t all[] = {1, 2, 3};
  const std::string_view x[] = {"X"};
  // One label for three rows is reused cyclically, and the call returns the three labels it
  // stored.
  const auto set = zmatrix_class::set_atom_labels(z, all, x);
  ASSERT_EQ(set.size(), 3u);
  for (const auto& l : zmatrix_class::get_all_atom_labels(z)) EXPECT_EQ(l, "X");
  // A label is cut to 6 characters, and calling without a label returns the stored one.
  EXPECT_EQ(zmatrix_class::set_one_atom_label(z, 2, "LONGNAME"), "LONGNA");
  EXPECT_EQ(zmatrix_class::set_one_atom_label(z, 2), "LONGNA");

  const std::int32_t rows[] = {2, 3, 3};
  const std::int32_t kinds[] = {1, 2};
  // Rows {2, 3, 3} with kinds cycled to {1, 2, 1} read row 2's bond partner (1), row 3's angle
  // partner (1) and row 3's bond partner (2). Without values, nothing is changed.
  EXPECT_EQ(zmatrix_class::set_zmatrix_conn_general(z, rows, kinds), (std::vector<std::int32_t>{1, 1, 2}));
  const std::int32_t seven[] = {7};
  EXPECT_EQ(zmatrix_class::set_zmatrix_conn_general(z, rows, kinds, seven), (std::vector<std::int32_t>{7, 7, 7}));
  EXPECT_EQ(z.entries[1].bond_to, 7);
  EXPECT_EQ(z.entries[2].angle_to, 7);
  EXPECT_EQ(z.entries[2].bond_to, 7);
  const std::int32_t bad_kind[] = {4};
  // An unknown kind sets nothing and returns zeros.
  EXPECT_EQ(zmatrix_class::set_zmatrix_conn_general(z, rows, bad_kind, seven), (std::vector<std::int32_t>{0, 0, 0}));

  // Kind 2 sets the angle and kind 1 reads the bond. The info field comes back padded to 180
  // characters.
  EXPECT_EQ(zmatrix_class::set_zmatrix_single_param(z, 3, 2, 1.25f), 1.25f);
  EXPECT_EQ(zmatrix_class::set_zmatrix_single_param(z, 3, 2), 1.25f);
  EXPECT_EQ(zmatrix_class::set_zmatrix_single_param(z, 3, 1), 1.4f);
  EXPECT_EQ(zmatrix_class::set_zmatrix_info(z, "title").trimmed(), "title");
  EXPECT_EQ(zmatrix_class::set_zmatrix_info(z).size(), 180u);

  const auto o = test_support::run_in_process([&] { zmatrix_class::set_zmatrix_single_param(z, 4, 1); });
  EXPECT_EQ(o.stop_status, runtime::exit_error);
  EXPECT_EQ(o.err, "ZMATRIX_CLASS :: Row does not exist: 4\n");
}

// Coordinates ---------------------------------------------------------------------------

TEST(ZmatrixCoordinates, StandardFrame) {
  const float right = static_cast<float>(pi / 2);
  points one(2);
  one(0, 1) = 7.0f;
  // With a single row, only the first column is written, as the origin. Column 2 keeps its 7.
  zmatrix_class::makexyz_rasmol(one, numbered({row(0, 0)}));
  EXPECT_EQ(one, (points{{0, 0, 0}, {7, 0, 0}}));

  // Row 2 goes on +z at its bond length. Row 3 lies in the xz plane with positive x: at (1,0,0)
  // when bonded to row 1, and at (1,0,1.5) when bonded to row 2.
  EXPECT_EQ(rebuilt(numbered({row(0, 0), row(1, 1.5f)})), (points{{0, 0, 0}, {0, 0, 1.5f}}));
  const points to1 = rebuilt(numbered({row(0, 0), row(1, 1.5f), row(1, 1.0f, 2, right)}));
  EXPECT_NEAR(to1(0, 2), 1.0f, 1e-7);
  EXPECT_EQ(to1(1, 2), 0.0f);
  EXPECT_NEAR(to1(2, 2), 0.0f, 1e-7);
  const points to2 = rebuilt(numbered({row(0, 0), row(1, 1.5f), row(2, 1.0f, 1, right)}));
  EXPECT_NEAR(to2(0, 2), 1.0f, 1e-7);
  EXPECT_NEAR(to2(2, 2), 1.5f, 1e-7);

  // Row 4 cis to row 1 in the plane of rows 1, 2, 3.
  const points cis = rebuilt(numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(3, 1.0f, 2, right, 1, 0)}));
  EXPECT_NEAR(cis(0, 2), 1.0f, 1e-6);
  EXPECT_NEAR(cis(2, 2), 1.0f, 1e-6);
  EXPECT_NEAR(cis(0, 3), 1.0f, 1e-6);
  EXPECT_NEAR(cis(1, 3), 0.0f, 1e-6);
  EXPECT_NEAR(cis(2, 3), 0.0f, 1e-6);

  // A straight bond continues the line of its partners, whatever the dihedral.
  const points straight =
      rebuilt(numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(1, 2.0f, 2, static_cast<float>(pi), 3, 1.0f)}));
  EXPECT_NEAR(straight(0, 3), 0.0f, 1e-6);
  EXPECT_NEAR(straight(1, 3), 0.0f, 1e-6);
  EXPECT_NEAR(straight(2, 3), -2.0f, 1e-6);
}

// The point of row 4 keeps its bond, angle and dihedral whatever the frame.
void expect_row4_geometry(const points& p, const zmatrix_entry& e) {
  // Row 4's partners are looked up by row number. Distance, angle and torsion use the same point
  // order as the makeint checks, so any frame the builder picks must reproduce the stored values.
  const dvec d = at(p, 3), a = at(p, static_cast<std::size_t>(e.bond_to) - 1);
  const dvec b = at(p, static_cast<std::size_t>(e.angle_to) - 1), c = at(p, static_cast<std::size_t>(e.dihedral_to) - 1);
  EXPECT_NEAR(length(sub(d, a)), e.bond, 1e-5);
  EXPECT_NEAR(angle_at(b, a, d), e.angle, 1e-5);
  EXPECT_NEAR(torsion(d, a, b, c), e.dihedral, 1e-5);
}

TEST(ZmatrixCoordinates, BondAxisAlongZUsesTheTurnedFrame) {
  // Rows 1 and 2 lie on z, so row 4 (bonded to 2, angle to 1) is built in the
  // turned frame.
  const zmatrix z = numbered({row(0, 0), row(1, 1.2f), row(2, 1.1f, 1, 1.9f), row(2, 1.3f, 1, 1.7f, 3, -2.1f)});
  const points p = rebuilt(z);
  expect_row4_geometry(p, z.entries[3]);
  for (float v : p.values()) EXPECT_TRUE(std::isfinite(v));
}

TEST(ZmatrixCoordinates, TurnedFrameWithoutLengthKeepsTheFrame) {
  // Row 3 lies at (0.05, 0, 1), so the bond axis of row 4 is (-0.05, 0, 0):
  // short in xy, and without any length in xy once turned.
  const zmatrix z = numbered({row(0, 0), row(1, 1.0f), row(2, 0.05f, 1, static_cast<float>(pi / 2)),
                              row(3, 1.0f, 2, 1.2f, 1, 0.7f)});
  const points p = rebuilt(z);
  // Row 3 must sit exactly in the xz plane at z = 1, so the bond axis of row 4 is purely along x.
  ASSERT_EQ(p(1, 2), 0.0f);
  ASSERT_EQ(p(2, 2), 1.0f);
  for (float v : p.values()) EXPECT_TRUE(std::isfinite(v));
  expect_row4_geometry(p, z.entries[3]);
}

TEST(ZmatrixCoordinates, FaultyRowsAreRefused) {
  struct refusal {
    zmatrix z;
    std::size_t columns;
    std::string err;
  };
  const float right = static_cast<float>(pi / 2);
  // Cases in order: angle partner equal to bond partner; rows 1 and 2 only 0.005 apart, which
  // counts as coincident; a partner beyond the row; the row itself; partner 0 in a row that needs
  // one; and too few columns for the rows.
  const refusal cases[] = {
      {numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(2, 1.0f, 2, right, 1, 0)}), 4,
       " Error! Atoms            2  and            2  are coincident\n"},
      {numbered({row(0, 0), row(1, 0.005f), row(2, 1.0f, 1, right), row(2, 1.0f, 1, right, 3, 0)}), 4,
       " Error! Atoms            2  and            1  are coincident\n"},
      {numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(5, 1.0f, 2, right, 1, 0)}), 4,
       "ZMATRIX_CLASS :: Row 4 refers to row 5, which is not an earlier row\n"},
      {numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(3, 1.0f, 2, right, 4, 0)}), 4,
       "ZMATRIX_CLASS :: Row 4 refers to row 4, which is not an earlier row\n"},
      {numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(3, 1.0f, 0, right, 1, 0)}), 4,
       "ZMATRIX_CLASS :: Row 4 refers to row 0, which is not an earlier row\n"},
      {numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right)}), 2,
       "ZMATRIX_CLASS :: Coordinate array of 2 points cannot hold the 3 rows of the zmatrix\n"},
  };
  for (const refusal& c : cases) {
    points xyz(c.columns);
    const auto o = test_support::run_in_process([&] { zmatrix_class::makexyz_rasmol(xyz, c.z); });
    EXPECT_EQ(o.stop_status, runtime::exit_error);
    EXPECT_EQ(o.err, c.err);
  }
  // A straight row does not consult its dihedral partner.
  const zmatrix straight = numbered({row(0, 0), row(1, 1.0f), row(2, 1.0f, 1, right), row(1, 2.0f, 2, 0.0f, 0, 0)});
  EXPECT_NEAR(rebuilt(straight)(2, 3), 2.0f, 1e-6);
}

// Refit to a template -----------------------------------------------------------------------

TEST(ZmatrixRefit, SameAndMovedPointsGiveTheTemplateValues) {
  std::mt19937 gen(3);
  const random_molecule m = make_random_molecule(gen, 9);
  zmatrix templ = zmatrix_class::makeint(m.xyz, m.conn);
  templ.info = "template";
  // The default order defines atom k at step k, so the points are in row order.
  const zmatrix same = zmatrix_class::zmatrix_from_template(templ, m.xyz);
  ASSERT_EQ(same.entries.size(), templ.entries.size());
  for (std::size_t k = 0; k < same.entries.size(); ++k) {
    EXPECT_EQ(same.entries[k].bond, templ.entries[k].bond);
    EXPECT_EQ(same.entries[k].angle, templ.entries[k].angle);
    EXPECT_EQ(same.entries[k].dihedral, templ.entries[k].dihedral);
  }
  EXPECT_EQ(same.info, "template");
  const points in_rows = rebuilt(templ);
  // Rotated a quarter turn about z and shifted.
  points moved(in_rows.size());
  // A quarter turn about z maps (x, y) to (-y, x), followed by a shift. Internal coordinates do
  // not change under such a rigid motion.
  for (std::size_t k = 0; k < in_rows.size(); ++k) {
    moved(0, k) = -in_rows(1, k) + 4.0f;
    moved(1, k) = in_rows(0, k) - 2.0f;
    moved(2, k) = in_rows(2, k) + 1.0f;
  }
  const zmatrix refit = zmatrix_class::zmatrix_from_template(templ, moved);
  for (std::size_t k = 0; k < refit.entries.size(); ++k) {
    EXPECT_NEAR(refit.entries[k].bond, templ.entries[k].bond, 1e-5);
    EXPECT_NEAR(refit.entries[k].angle, templ.entries[k].angle, 1e-5);
    // Dihedrals are compared modulo 2 pi, since a value near pi may come back near -pi.
    EXPECT_NEAR(std::remainder(refit.entries[k].dihedral - templ.entries[k].dihedral, 2 * pi), 0.0, 1e-4);
  }
}

TEST(ZmatrixRefit, ColumnCountMismatchIsReportedAndTheRefitGoesOn) {
  const zmatrix templ = numbered({row(0, 0), row(1, 9.0f), row(2, 9.0f, 1, 1.0f), row(3, 9.0f, 2, 1.0f, 1, 1.0f)});
  const points five{{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {5, 5, 5}};
  zmatrix refit;
  // A point count that differs from the rows only warns: there is no stop, and the refit uses the
  // first four points.
  auto o = test_support::run_in_process([&] { refit = zmatrix_class::zmatrix_from_template(templ, five); });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err,
            "ZMATRIX_CLASS :: Number of atoms in zmatrix template (4) does not match number those in coordinate "
            "array (5)\n");
  ASSERT_EQ(refit.entries.size(), 4u);
  // The row-4 bond from (1,0,1) to (1,1,1) is 1, and the dihedral is expected to be pi/2.
  EXPECT_EQ(refit.entries[3].bond, 1.0f);
  EXPECT_NEAR(refit.entries[3].dihedral, pi / 2, 1e-6);

  const points three{{0, 0, 0}, {0, 0, 1}, {1, 0, 1}};
  o = test_support::run_in_process([&] { refit = zmatrix_class::zmatrix_from_template(templ, three); });
  // With only three points, row 3 still gets its bond of 1. Row 4 has no point and is expected to
  // get zero values; the warning is not checked here.
  EXPECT_EQ(refit.entries[2].bond, 1.0f);
  EXPECT_EQ(refit.entries[3].bond, 0.0f);
  EXPECT_EQ(refit.entries[3].dihedral, 0.0f);
}

// Residues of a MOL2 molecule -------------------------------------------------------------

// Two residues: a chain of three atoms, and a chain of four listed in the
// file in the order 8, 6, 7, 5 (ids 4..7 after the first residue).
std::string residues_mol2(std::string_view name, std::string_view comment) {
  // The header counts 7 atoms, 5 bonds and 2 substructures. A nonempty comment is written after a
  // "****" line.
  std::string text = "@<TRIPOS>MOLECULE\n" + std::string(name) + "\n 7 5 2\nSMALL\nNO_CHARGES\n";
  if (!comment.empty()) text += "****\n" + std::string(comment) + "\n";
  text +=
      "@<TRIPOS>ATOM\n"
      "1 N 0.0 0.0 0.0 N.3 1 R1\n"
      "2 CA 1.5 0.0 0.0 C.3 1 R1\n"
      "3 C 2.0 1.4 0.0 C.2 1 R1\n"
      "7 O4 1.0 0.0 0.0 O.3 2 R2\n"
      "5 O2 2.0 0.0 0.0 O.3 2 R2\n"
      "6 O3 2.5 1.3 0.0 O.3 2 R2\n"
      "4 O1 3.0 1.5 1.2 O.3 2 R2\n"
      "@<TRIPOS>BOND\n1 1 2 1\n2 2 3 1\n3 7 5 1\n4 5 6 1\n5 6 4 1\n"
      "@<TRIPOS>SUBSTRUCTURE\n1 R1 1\n2 R2 4\n";
  return text;
}

mol2_class::mol2_object read_mol2(const std::string& text) {
  // The mol2 reader takes a file name, so the text is first written to a temporary file.
  test_support::temp_dir dir;
  test_support::write_file(dir.file("m.mol2"), text);
  return mol2_class::open_then_read(dir.file("m.mol2"));
}

TEST(ZmatrixFromMol2, RowsInFileOrderLabelledAndTitled) {
  const mol2_class::mol2_object mol = read_mol2(residues_mol2("ALA", "test"));
  const zmatrix first = zmatrix_class::mol2_to_zmatrix(mol);
  // The title joins the molecule name and the comment with " : ". Without a residue number,
  // residue 1 (3 atoms) is used.
  EXPECT_EQ(first.info.trimmed(), "ALA : test");
  EXPECT_EQ(first.entries.size(), 3u);
  const zmatrix z = zmatrix_class::mol2_to_zmatrix(mol, 2);
  // Rows follow the file order of residue 2's atoms. The bond of 1 is between O4 at (1,0,0) and O2
  // at (2,0,0).
  ASSERT_EQ(z.entries.size(), 4u);
  const char* labels[] = {"O4", "O2", "O3", "O1"};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(z.entries[k].label, labels[k]);
  EXPECT_EQ(z.entries[3].bond_to, 3);
  EXPECT_EQ(z.entries[3].angle_to, 2);
  EXPECT_EQ(z.entries[3].dihedral_to, 1);
  const points file_order{{1, 0, 0}, {2, 0, 0}, {2.5f, 1.3f, 0}, {3, 1.5f, 1.2f}};
  EXPECT_FLOAT_EQ(z.entries[1].bond, 1.0f);
  EXPECT_NEAR(z.entries[3].dihedral, torsion(at(file_order, 3), at(file_order, 2), at(file_order, 1), at(file_order, 0)),
              1e-6);

  zmatrix assigned = numbered({row(0, 0)});
  // assign_from_mol2 replaces the existing one-row matrix and must equal the default conversion.
  zmatrix_class::assign_from_mol2(assigned, mol);
  EXPECT_TRUE(assigned == first);

  // With no comment the title is just the name. With the name cleared it is just the comment.
  EXPECT_EQ(zmatrix_class::mol2_to_zmatrix(read_mol2(residues_mol2("ALA", ""))).info.trimmed(), "ALA");
  // A blank name line is passed over by the reader: the name is cleared here.
  mol2_class::mol2_object unnamed = read_mol2(residues_mol2("ALA", "only a comment"));
  mol2_class::set_name(unnamed, "");
  EXPECT_EQ(zmatrix_class::mol2_to_zmatrix(unnamed).info.trimmed(), "only a comment");
}

TEST(ZmatrixFromMol2, RefitPairsRowsWithAtomsById) {
  const mol2_class::mol2_object mol = read_mol2(residues_mol2("ALA", "test"));
  const zmatrix templ = zmatrix_class::mol2_to_zmatrix(mol, 2);
  // The rows follow the file, the refit takes the atoms by id: row k meets
  // the k-th atom by id, so the second row measures O1-O2 in place of O2-O4.
  const zmatrix refit = zmatrix_class::zmatrix_from_template_mol2(templ, mol, 2);
  EXPECT_EQ(refit.info.trimmed(), "ALA : test");
  const points by_id = mol2_class::get_coords(mol, 2);
  // The expected bond is the distance between the first two atoms of the residue taken by id,
  // while the label stays the template's O2.
  EXPECT_FLOAT_EQ(refit.entries[1].bond, static_cast<float>(length(sub(at(by_id, 1), at(by_id, 0)))));
  EXPECT_EQ(refit.entries[1].label, "O2");

  const zmatrix three = zmatrix_class::mol2_to_zmatrix(mol, 1);
  // A three-row template against the four-atom residue warns twice, once for the mol2 and once for
  // the coordinate array, without stopping.
  const auto o = test_support::run_in_process([&] { zmatrix_class::zmatrix_from_template_mol2(three, mol, 2); });
  EXPECT_FALSE(o.stop_status);
  EXPECT_EQ(o.err,
            "ZMATRIX_CLASS :: Number of atoms in zmatrix template (3) does not match number those in mol2 (4)\n"
            "ZMATRIX_CLASS :: Number of atoms in zmatrix template (3) does not match number those in coordinate "
            "array (4)\n");
}

// Text format ----------------------------------------------------------------------------------

zmatrix water_zmatrix() {
  // Row 3 has no label, so it prints its index instead. Its angle of 1.8238 rad prints as
  // 104.49604.
  zmatrix z = numbered({row(0, 0), row(1, 0.9572f), row(1, 0.9572f, 2, 1.8238f)});
  z.entries[0].label = "O";
  z.entries[1].label = "H1";
  return z;
}

// The writer uses a blank title's default text, then the row count. Each row is a 6-character
// label, a 5-column partner, a 10-column value, then twice a 5-column partner followed by a
// 12-column value, all with 5 decimals.
const std::string water_text =
    "Written from ZMATRIX_CLASS\n"
    "3\n"
    "O         0   0.00000    0     0.00000    0     0.00000\n"
    "H1        1   0.95720    0     0.00000    0     0.00000\n"
    "     3    1   0.95720    2   104.49604    0     0.00000\n";

TEST(ZmatrixText, WriterLayout) {
  auto o = test_support::run_in_process([] { zmatrix_class::print_zmatrix_to_stdout(water_zmatrix()); });
  // Printing always ends with " Printed ok" on stdout.
  EXPECT_EQ(o.out, water_text + " Printed ok\n");

  zmatrix z = water_zmatrix();
  z.info = "  water : TIP3P   ";
  z.entries.push_back(row(3, 123456.0f, 2, -1.0f, 1, -3.0f));
  z.entries.back().index = 0;
  z.entries.push_back(row(3, 1.0f, 2, 2.0f, 1, -3.0f));
  z.entries.back().index = 5;
  z.entries.back().label = "NA+";
  // Trailing blanks of the title are dropped but leading ones kept, and the count is 5. The test
  // expects the row with index 0 to be left out of the listing. Angles of 2.0 and -3.0 rad print
  // as 114.59156 and -171.88734.
  o = test_support::run_in_process([&] { zmatrix_class::print_zmatrix(runtime::stderr_unit, z); });
  EXPECT_EQ(o.err,
            "  water : TIP3P\n5\n"
            "O         0   0.00000    0     0.00000    0     0.00000\n"
            "H1        1   0.95720    0     0.00000    0     0.00000\n"
            "     3    1   0.95720    2   104.49604    0     0.00000\n"
            "NA+       3   1.00000    2   114.59156    1  -171.88734\n");
  EXPECT_EQ(o.out, " Printed ok\n");

  z.entries.back().bond = 1.0e6f;
  o = test_support::run_in_process([&] { zmatrix_class::print_zmatrix(runtime::stderr_unit, z); });
  // A bond too wide for its 10 columns is written whole after a single blank.
  EXPECT_NE(o.err.find("NA+       3 1000000.00000    2   114.59156"), std::string::npos);
}

TEST(ZmatrixText, FileRoundTrip) {
  test_support::temp_dir dir;
  std::mt19937 gen(5);
  const random_molecule m = make_random_molecule(gen, 8);
  std::vector<std::string> names = {"C1", "C2", "C3", "N4", "O5", "H6", "H7", "H8"};
  std::vector<std::string_view> labels(names.begin(), names.end());
  // Labels go through as string views into names, which outlive the call.
  zmatrix z = zmatrix_class::makeint(m.xyz, m.conn, std::nullopt, labels);
  z.info = "random molecule";
  const std::string file = dir.file("m.zmat");
  auto o = test_support::run_in_process([&] { zmatrix_class::open_then_print(file, z); });
  EXPECT_EQ(o.out, " Printed ok\n");
  zmatrix back;
  o = test_support::run_in_process([&] { zmatrix_class::assign_from_filename(back, file); });
  EXPECT_FALSE(o.stop_status);
  ASSERT_EQ(back.entries.size(), z.entries.size());
  EXPECT_EQ(back.info, "random molecule");
  // A matrix read from text is not marked ordered, unlike one from makeint.
  EXPECT_EQ(back.ordered, 0);
  EXPECT_EQ(back.initialised, 1);
  for (std::size_t k = 0; k < z.entries.size(); ++k) {
    const zmatrix_entry &a = z.entries[k], &b = back.entries[k];
    EXPECT_EQ(b.label, a.label);
    EXPECT_EQ(b.index, a.index);
    EXPECT_EQ(b.bond_to, a.bond_to);
    EXPECT_EQ(b.angle_to, a.angle_to);
    EXPECT_EQ(b.dihedral_to, a.dihedral_to);
    // The file keeps 5 decimals, so values agree to half a unit in the last place. Angles are
    // compared in degrees with extra slack for float rounding.
    EXPECT_NEAR(b.bond, a.bond, 5e-6);
    EXPECT_NEAR(b.angle * degrees, a.angle * degrees, 5e-6 + 1e-5);
    EXPECT_NEAR(b.dihedral * degrees, a.dihedral * degrees, 5e-6 + 1e-5);
  }
  // Rewriting what was read gives the same file.
  const std::string first = test_support::read_file(file);
  o = test_support::run_in_process([&] { zmatrix_class::open_then_print(file, back); });
  // Writing back what was read must give an identical file.
  EXPECT_EQ(test_support::read_file(file), first);
}

// A chain of n rows whose partner numbers grow past their 5 columns, with
// labels that fill their 6 columns and a few values wider than their fields.
zmatrix long_chain(std::int32_t n) {
  zmatrix z;
  z.info = "long chain";
  z.initialised = 1;
  z.entries.resize(static_cast<std::size_t>(n));
  for (std::int32_t k = 1; k <= n; ++k) {
    zmatrix_entry& e = z.entries[static_cast<std::size_t>(k - 1)];
    e.index = k;
    const std::string digits = std::to_string(k % 100000);
    // Labels are "N" plus k modulo 100000 padded to 5 digits, so every label fills 6 characters;
    // for example, k = 100002 gives N00002.
    e.label = "N" + std::string(5 - digits.size(), '0') + digits;
    if (k >= 2) {
      e.bond_to = k - 1;
      // Every 5000th row from 7 on (5007, 10007, ...) gets a bond too wide for its field.
      e.bond = k % 5000 == 7 ? 12345.678f : 1.0f + static_cast<float>(k % 1000) * 0.001f;
    }
    if (k >= 3) {
      e.angle_to = k - 2;
      // Every 3000th row from 11 on gets an angle of 3000 rad, which prints as 171887.33854
      // degrees.
      e.angle = k % 3000 == 11 ? 3000.0f : static_cast<float>(k % 2000) * 0.001f;
    }
    if (k >= 4) {
      e.dihedral_to = k - 3;
      e.dihedral = static_cast<float>(k % 6000 - 3000) * 0.001f;
    }
  }
  return z;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Only text ending in a newline forms a line. The writer ends every line with one, so nothing is
  // dropped.
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

// Partner numbers of 5 and 6 digits and values wider than their columns are
// written whole after a blank; the file reads back to the same rows and is
// written again byte for byte.
TEST(ZmatrixText, TenThousandsOfRowsReadBackAndWriteAgain) {
  // 100002 rows push partner numbers to 6 digits.
  constexpr std::int32_t n = 100002;
  const zmatrix z = long_chain(n);
  test_support::temp_dir dir;
  const std::string file = dir.file("long.zmat");
  test_support::run_in_process([&] { zmatrix_class::open_then_print(file, z); });
  const std::string first = test_support::read_file(file);
  const std::vector<std::string> lines = lines_of(first);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n) + 2);
  EXPECT_EQ(lines[1], "100002");
  const std::pair<std::int32_t, const char*> rows[] = {
      {3, "N00003    2   1.00300    1     0.17189    0     0.00000"},
      {3011, "N03011 3010   1.01100 3009 171887.33854 3008     0.63025"},
      {5007, "N05007 5006 12345.67773 5005    57.69686 5004   114.99264"},
      {9999, "N09999 9998   1.99900 9997   114.53427 9996    57.23849"},
      {10001, "N10001 10000   1.00100 9999     0.05730 9998    57.35308"},
      {10004, "N10004 10003   1.00400 10002     0.22918 10001    57.52497"},
      {100000, "N00000 99999   1.00000 99998     0.00000 99997    57.29578"},
      {100002, "N00002 100001   1.00200 100000     0.11459 99999    57.41038"},
  };
  for (const auto& [k, line] : rows) EXPECT_EQ(lines[static_cast<std::size_t>(k) + 1], line) << "row " << k;

  zmatrix back;
  const auto o = test_support::run_in_process([&] { zmatrix_class::assign_from_filename(back, file); });
  ASSERT_FALSE(o.stop_status) << o.err;
  ASSERT_EQ(back.entries.size(), z.entries.size());
  for (std::size_t k = 0; k < z.entries.size(); ++k) {
    const zmatrix_entry &a = z.entries[k], &b = back.entries[k];
    ASSERT_EQ(b.index, a.index);
    ASSERT_EQ(b.bond_to, a.bond_to) << "row " << a.index;
    ASSERT_EQ(b.angle_to, a.angle_to) << "row " << a.index;
    ASSERT_EQ(b.dihedral_to, a.dihedral_to) << "row " << a.index;
    ASSERT_EQ(b.label, a.label) << "row " << a.index;
  }
  // Values written wider than their fields must read back exactly as the floats that were written.
  EXPECT_EQ(back.entries[5006].bond, 12345.678f);
  EXPECT_EQ(back.entries[3010].angle, 3000.0f);
  test_support::run_in_process([&] { zmatrix_class::open_then_print(file, back); });
  const std::vector<std::string> again = lines_of(test_support::read_file(file));
  ASSERT_EQ(again.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(again[i], lines[i]) << "line " << i + 1;
}

struct read_case {
  const char* name;
  std::string text;
  std::size_t rows;
  std::string info;
};

TEST(ZmatrixText, ReaderRules) {
  // Lines starting with '#', indented or not, are skipped anywhere. Lines after the declared rows
  // are ignored. A missing count, an empty file or a count of 0 gives no rows, and items beyond
  // those a row needs are ignored.
  const read_case cases[] = {
      {"comments anywhere, also indented",
       "# made by hand\n  water\n   # count next\n 3\nO\n  # between rows\nH1 1 0.9572\n    H2 1 0.9572 2 104.52\n", 3,
       "water"},
      {"lines after the last row are ignored", "t\n2\nA\nB 1 1.0\nC 1 1.0 2 90.0\nnot a row at all\n", 2, "t"},
      {"no count record", "title only\n", 0, "title only"},
      {"empty file", "", 0, ""},
      {"count zero", "t\n0\nA\n", 0, "t"},
      {"further items and empty items", "t\n3\nA extra words\nB 1 1.5 9 9\nC , 2.5, 1, 90.0\n", 3, "t"},
  };
  test_support::temp_dir dir;
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("r.zmat");
    test_support::write_file(file, c.text);
    zmatrix z;
    const auto o = test_support::run_in_process([&] { z = zmatrix_class::open_then_read(file); });
    EXPECT_FALSE(o.stop_status);
    EXPECT_EQ(z.entries.size(), c.rows);
    EXPECT_EQ(z.info.trimmed(), c.info);
  }

  test_support::write_file(dir.file("w.zmat"), cases[0].text);
  const zmatrix w = zmatrix_class::open_then_read(dir.file("w.zmat"));
  EXPECT_EQ(w.entries[2].label, "H2");
  EXPECT_EQ(w.entries[2].angle_to, 2);
  // Angles in the file are read in degrees and stored in radians.
  EXPECT_EQ(w.entries[2].angle, static_cast<float>(104.52 / degrees));
  EXPECT_EQ(w.entries[1].bond, 0.9572f);
  // A second row takes only a bond, so its angle partner stays 0.
  EXPECT_EQ(w.entries[1].angle_to, 0);

  // An empty item keeps the value of the row before.
  test_support::write_file(dir.file("e.zmat"), cases[5].text);
  const zmatrix e = zmatrix_class::open_then_read(dir.file("e.zmat"));
  // Row 2's extra items 9 9 are ignored. Row 3's empty first item inherits bond partner 1 from row
  // 2.
  EXPECT_EQ(e.entries[1].angle_to, 0);
  EXPECT_EQ(e.entries[2].bond_to, 1);
  EXPECT_EQ(e.entries[2].bond, 2.5f);
  EXPECT_EQ(e.entries[0].label, "A");
}

TEST(ZmatrixText, ReaderFailures) {
  test_support::temp_dir dir;
  struct failure {
    std::string text;
    int status;
    std::string err_start;
  };
  // A blank line among rows, a non-numeric count and a row missing its bond value are input
  // failures. A negative count stops with exit_error.
  const failure cases[] = {
      {"t\n3\nA\n\nC 1 1.0 2 90.0\n", runtime::exit_io_failure, "Error: "},
      {"t\nthree\n", runtime::exit_io_failure, "Error: "},
      {"t\n3\nA\nB 1\n", runtime::exit_io_failure, "Error: "},
      {"t\n-2\n", runtime::exit_error, "ZMATRIX_CLASS :: readzmatrix :: Negative number of rows: -2\n"},
  };
  for (const failure& c : cases) {
    const std::string file = dir.file("f.zmat");
    test_support::write_file(file, c.text);
    const auto o = test_support::run_in_process([&] { zmatrix_class::open_then_read(file); });
    EXPECT_EQ(o.stop_status, c.status) << c.text;
    EXPECT_EQ(o.err.substr(0, c.err_start.size()), c.err_start) << c.text;
  }
  // A file that ends before the rows its count declares has lost them.
  const std::pair<std::string, std::string> truncated[] = {
      {"t\n5\nA\nB 1 1.0\nC 1 1.0 2 90.0\n", "line 5: the file ends before row 4 of the 5 rows it declares"},
      {"t\n2\n", "line 2: the file ends before row 1 of the 2 rows it declares"},
      {"t\n2\nA\n# the last row follows\n", "line 4: the file ends before row 2 of the 2 rows it declares"},
  };
  for (const auto& [text, message] : truncated) {
    const std::string file = dir.file("t.zmat");
    test_support::write_file(file, text);
    const auto o = test_support::run_in_process([&] { zmatrix_class::open_then_read(file); });
    EXPECT_EQ(o.stop_status, runtime::exit_io_failure) << text;
    EXPECT_EQ(o.err, "Error: file \"" + file + "\", " + message + "\n");
  }
  const std::string missing = dir.file("missing.zmat");
  auto o = test_support::run_in_process([&] { zmatrix_class::open_then_read(missing); });
  // A missing input file and an output path that is a directory are both expected to stop with
  // exit_error.
  EXPECT_EQ(o.stop_status, runtime::exit_error);
  EXPECT_EQ(o.err, " ZMATRIX_CLASS :: Unable to find file: " + missing + "\n");
  const std::string folder = dir.path().string();
  o = test_support::run_in_process([&] { zmatrix_class::open_then_print(folder, water_zmatrix()); });
  EXPECT_EQ(o.stop_status, runtime::exit_error);
  EXPECT_EQ(o.err, " ZMATRIX_CLASS :: Unable to open file: " + folder + "\n");
}

TEST(ZmatrixText, BlankTitleReadsBackAsTheWriterText) {
  test_support::temp_dir dir;
  const std::string file = dir.file("w.zmat");
  test_support::run_in_process([&] { zmatrix_class::open_then_print(file, water_zmatrix()); });
  EXPECT_EQ(test_support::read_file(file), water_text);
  const zmatrix back = zmatrix_class::open_then_read(file);
  // A blank title reads back as the writer's default text, and the unlabelled row reads back
  // labelled "3".
  EXPECT_EQ(back.info.trimmed(), "Written from ZMATRIX_CLASS");
  EXPECT_EQ(back.entries[2].label, "3");
  // Equality ignores labels and info, so the matrix read back still equals the original.
  EXPECT_TRUE(back == water_zmatrix());
}

}  // namespace
