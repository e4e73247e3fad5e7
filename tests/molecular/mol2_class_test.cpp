// The molecule model: construction, copying, merging, equality and the
// whole-molecule and per-residue queries, on molecules built by hand.
#include "molecular/mol2_class.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/support.hpp"

namespace {

using cartesian_class::conn;
using mol2_class::mol2_object;

// Builds a connection record whose neighbour list is allocated and holds the given atom ids;
// list_of({}) gives an allocated empty list, which differs from a default conn.
conn list_of(std::initializer_list<std::int32_t> values) { return conn{variable_array::allocatable<std::int32_t>(values)}; }

// Copies the neighbour ids into a vector so EXPECT_EQ can compare them.
std::vector<std::int32_t> elements(const conn& c) { return {c.neighbours.begin(), c.neighbours.end()}; }

// Five atoms in two residues (1..2 and 3..5), listed in the order
// 1, 2, 5, 3, 4; atom a sits at (a, 10 a, -a); bonds 1-2, 2-3, 3-4.
mol2_object five_atoms() {
  mol2_object m;
  // The counts are atoms, bonds and substructures, matching the five, three and two records filled
  // below.
  mol2_class::init_mol2(m, 5, 3, 2);
  mol2_class::set_name(m, "five");
  for (std::int32_t a = 1; a <= 5; ++a) {
    mol2_class::mol2_atom& atom = m.atoms[static_cast<std::size_t>(a - 1)];
    atom.x = static_cast<float>(a);
    atom.y = 10.0f * static_cast<float>(a);
    atom.z = -static_cast<float>(a);
    atom.name = "A" + std::to_string(a);
    atom.type = "C.3";
    atom.subst = a <= 2 ? 1 : 2;
  }
  m.order = {1, 2, 5, 3, 4};
  // Each bond is origin, target and type code; code 5 maps to the ar type in the bond table test.
  m.bonds = {{1, 2, 1}, {2, 3, 5}, {3, 4, 1}};
  // Atom 5 gets no neighbour list, so connectivity[4] stays unallocated.
  m.connectivity[0] = list_of({2});
  m.connectivity[1] = list_of({1, 3});
  m.connectivity[2] = list_of({2, 4});
  m.connectivity[3] = list_of({3});
  // Each substructure record is name, root atom and last atom, in absolute atom numbers.
  m.substructures[0] = {"RES1", 1, 2};
  m.substructures[1] = {"RES2", 3, 5};
  return m;
}

TEST(Mol2Construction, InitGivesEmptyRecordsAndKeepsTexts) {
  mol2_object m = five_atoms();
  m.cell = {1, 2, 3, 90, 90, 90};
  std::int32_t status = -1;
  // Re-initialising resizes every list to the new counts, resets their records and reports 0
  // through status, but the name and the cell survive.
  mol2_class::init_mol2(m, 2, 1, 3, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m.num_atoms, 2);
  EXPECT_EQ(m.atoms.size(), 2u);
  EXPECT_EQ(m.order.size(), 2u);
  EXPECT_EQ(m.bonds.size(), 1u);
  ASSERT_EQ(m.substructures.size(), 3u);
  // The new third substructure has root 0, so it counts no atoms.
  EXPECT_EQ(m.substructures[2].root, 0);
  EXPECT_EQ(mol2_class::get_num_atoms(m, 3), 0);
  EXPECT_FALSE(m.connectivity[1].neighbours.allocated());
  EXPECT_EQ(mol2_class::get_name(m), "five");
  EXPECT_EQ(m.cell[3], 90.0f);

  // destroy_mol2 empties the atom list but leaves num_atoms at 2.
  mol2_class::destroy_mol2(m);
  EXPECT_TRUE(m.atoms.empty());
  EXPECT_EQ(m.num_atoms, 2);
}

TEST(Mol2Construction, NamesAreCutToTheirFields) {
  mol2_object m;
  // A 90-character name is cut to its 80-character field, and trailing blanks are dropped from the
  // comment when it is set and when it is read.
  EXPECT_EQ(mol2_class::set_name(m, std::string(90, 'n')), std::string(80, 'n'));
  EXPECT_EQ(mol2_class::set_comment(m, "note   "), "note");
  EXPECT_EQ(mol2_class::get_comment(m), "note");
}

TEST(Mol2Queries, WholeMolecule) {
  const mol2_object m = five_atoms();
  EXPECT_EQ(mol2_class::get_num_atoms(m), 5);
  EXPECT_EQ(mol2_class::get_num_bonds(m), 3);
  EXPECT_EQ(mol2_class::get_num_substructures(m), 2);
  // An unknown substructure id gives root 0 instead of stopping.
  EXPECT_EQ(mol2_class::get_substructure_root(m, 2), 3);
  EXPECT_EQ(mol2_class::get_substructure_root(m, 3), 0);
  const point_set::points all = mol2_class::get_all_coords(m);
  ASSERT_EQ(all.size(), 5u);
  // Row 1 is y and column 3 is atom 4, so the value is 10 times 4 = 40.
  EXPECT_EQ(all(1, 3), 40.0f);
  EXPECT_EQ(mol2_class::get_all_atom_labels(m)[4], "A5");
  EXPECT_EQ(mol2_class::get_all_atom_types(m)[0], "C.3");
  EXPECT_EQ(mol2_class::get_all_order(m), (std::vector<std::int32_t>{1, 2, 5, 3, 4}));
  EXPECT_EQ(mol2_class::get_all_bonds(m)[1].code, 5);
  EXPECT_EQ(elements(mol2_class::get_all_connectivity(m)[1]), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(mol2_class::get_atom_label(m, 3), "A3");
  EXPECT_EQ(mol2_class::get_atom_type(m, 3), "C.3");
}

TEST(Mol2Queries, PerResidueInRelativeNumbers) {
  const mol2_object m = five_atoms();
  // Per-residue queries number atoms from 1 within the residue by subtracting root - 1 (2 for
  // residue 2) from absolute ids.
  EXPECT_EQ(mol2_class::get_num_atoms(m, 2), 3);
  const point_set::points p = mol2_class::get_coords(m, 2);
  EXPECT_EQ(p, (point_set::points{{3, 30, -3}, {4, 40, -4}, {5, 50, -5}}));
  // File order 1, 2, 5, 3, 4: the residue of atoms 3..5 comes as 5, 3, 4.
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{3, 1, 2}));
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{1, 2}));
  // The bond 2-3 crosses the residues: atom 2 is number 0 of residue 2.
  const std::vector<conn> c = mol2_class::get_connectivity(m, 2);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(elements(c[0]), (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(elements(c[1]), (std::vector<std::int32_t>{1}));
  EXPECT_FALSE(c[2].neighbours.allocated());
  EXPECT_EQ(mol2_class::get_atom_labels(m, 2), (std::vector<runtime::fixed_text<6>>{"A3", "A4", "A5"}));
  EXPECT_EQ(mol2_class::get_atom_types(m, 1).size(), 2u);
  // Relative atom 3 of residue 2 is absolute atom 5.
  EXPECT_EQ(mol2_class::get_relative_atom_label(m, 2, 3), "A5");
  EXPECT_EQ(mol2_class::get_relative_atom_type(m, 1, 2), "C.3");
}

TEST(Mol2Queries, FileOrderFollowsChangesMadeByHand) {
  mol2_object m = five_atoms();
  // The order is derived afresh from m.order on every call, so edits to the order list and the
  // substructure ranges show at once.
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{3, 1, 2}));
  m.order = {4, 3, 5, 2, 1};
  // In {4, 3, 5, 2, 1}, residue 2 (atoms 3..5) appears as 4, 3, 5, giving 2, 1, 3; residue 1
  // appears as 2, 1.
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{2, 1, 3}));
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{2, 1}));
  m.substructures[0].last = 3;
  m.substructures[1].root = 4;
  // With atom 3 moved into residue 1, that residue reads 3, 2, 1, and residue 2 (atoms 4..5) reads
  // 4, 5, which minus 3 gives 1, 2.
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{1, 2}));
  // A copy shares nothing that could go stale.
  mol2_object copy = m;
  // Changing the copy's order list leaves the original's answers as they were.
  copy.order = {1, 2, 3, 4, 5};
  EXPECT_EQ(mol2_class::get_order(copy, 2), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{3, 2, 1}));
}

TEST(Mol2Queries, FileOrderWithAnIdListedTwice) {
  // Such lists break the model; the answer is still that of the walk over
  // the whole order list.
  mol2_object m = five_atoms();
  m.order = {4, 4, 5, 2, 1};
  // Atom 4 appears twice as relative 2 and atom 3 is absent, since each order entry inside the
  // residue range is kept as it stands.
  EXPECT_EQ(mol2_class::get_order(m, 2), (std::vector<std::int32_t>{2, 2, 3}));
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{2, 1}));
}

TEST(Mol2Queries, BadIdsStopWithTheirMessages) {
  const mol2_object m = five_atoms();
  struct row {
    std::function<void()> call;
    std::string err;
  };
  // Substructure ids outside 1..num_substructures, relative atom ids outside 1..count and absolute
  // ids outside 1..num_atoms all stop; the exact text is checked, including the padding of the
  // number and the different layout of the relative-atom message.
  const std::vector<row> rows = {
      {[&] { mol2_class::get_coords(m, 3); }, " MOL2_CLASS :: Substructure id does not exist:            3\n"},
      {[&] { mol2_class::get_order(m, 0); }, " MOL2_CLASS :: Substructure id does not exist:            0\n"},
      {[&] { mol2_class::get_connectivity(m, -1); }, " MOL2_CLASS :: Substructure id does not exist:           -1\n"},
      {[&] { mol2_class::get_atom_labels(m, 3); }, " MOL2_CLASS :: Substructure id does not exist:            3\n"},
      {[&] { mol2_class::get_relative_atom_label(m, 2, 4); },
       "MOL2_CLASS :: Atom id 4 does not exist in substructure 2\n"},
      {[&] { mol2_class::get_relative_atom_type(m, 1, 0); },
       "MOL2_CLASS :: Atom id 0 does not exist in substructure 1\n"},
      {[&] { mol2_class::get_atom_label(m, 6); }, " MOL2_CLASS :: Atom id does not exist:            6\n"},
      {[&] { mol2_class::get_atom_type(m, 0); }, " MOL2_CLASS :: Atom id does not exist:            0\n"},
  };
  for (const row& r : rows) {
    const test_support::outcome o = test_support::run_in_process(r.call);
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(o.stop_status, runtime::exit_error) << r.err;
  }
  // The counting queries never stop.
  const test_support::outcome quiet = test_support::run_in_process([&] {
    // Counting atoms of an unknown residue gives 0, and an unknown root is 0, with no message and
    // no stop.
    EXPECT_EQ(mol2_class::get_num_atoms(m, 3), 0);
    EXPECT_EQ(mol2_class::get_substructure_root(m, -2), 0);
  });
  EXPECT_EQ(quiet.err, "");
  EXPECT_FALSE(quiet.stop_status);
}

TEST(Mol2Queries, ResidueRangeOutsideTheAtomsStops) {
  mol2_object m = five_atoms();
  // A residue that claims atoms up to 9 when only 5 exist stops coordinate extraction with its own
  // message.
  m.substructures[1].last = 9;
  const test_support::outcome o = test_support::run_in_process([&] { mol2_class::get_coords(m, 2); });
  EXPECT_EQ(o.err, " MOL2_CLASS :: Substructure atoms lie outside the atom list:            2\n");
  EXPECT_EQ(o.stop_status, runtime::exit_error);
}

TEST(Mol2BondTypes, TableBothWays) {
  // Codes 1 to 8 map to two-character texts padded with a blank; 0, negatives and codes above 8
  // fall back to un.
  const std::vector<std::pair<std::int32_t, std::string>> codes = {
      {1, "1 "}, {2, "2 "}, {3, "3 "}, {4, "am"}, {5, "ar"}, {6, "du"}, {7, "un"}, {8, "nc"},
      {9, "un"}, {0, "un"}, {-1, "un"}};
  for (const auto& [code, text] : codes) EXPECT_EQ(mol2_class::bond_type_from_integer(code), text) << code;
  // Parsing accepts a code with or without its trailing blank but is case-sensitive: AR, unknown
  // text and the empty string all give 7, the un code.
  EXPECT_EQ(mol2_class::bond_type_from_string("1 "), 1);
  EXPECT_EQ(mol2_class::bond_type_from_string("1"), 1);
  EXPECT_EQ(mol2_class::bond_type_from_string("nc"), 8);
  EXPECT_EQ(mol2_class::bond_type_from_string("AR"), 7);
  EXPECT_EQ(mol2_class::bond_type_from_string("xx"), 7);
  EXPECT_EQ(mol2_class::bond_type_from_string(""), 7);
}

TEST(Mol2Queries, ElementSymbolFromType) {
  // The element symbol is the part before the dot, padded to two characters.
  EXPECT_EQ(mol2_class::get_element_symbol_from_type("C.3"), "C ");
  EXPECT_EQ(mol2_class::get_element_symbol_from_type("Cl"), "Cl");
  EXPECT_EQ(mol2_class::get_element_symbol_from_type("N.am"), "N ");
  EXPECT_EQ(mol2_class::get_element_symbol_from_type("H"), "H ");
}

TEST(Mol2Copy, DeepCopyGivesEveryListStorage) {
  mol2_object source = five_atoms();
  // Replacing atom 5's list with a default conn leaves it unallocated in the source.
  source.connectivity[4] = conn{};
  source.cell = {10, 10, 10, 90, 90, 90};
  source.space_group = 19;
  mol2_object target;
  mol2_class::set_name(target, "old");
  // The copy replaces the target's name and every other field, and each list of the target gets
  // its own storage.
  mol2_class::assign_from_mol2(target, source);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(target, source));
  EXPECT_EQ(target.space_group, 19);
  EXPECT_EQ(target.substructures[1].last, 5);
  // Even the unallocated neighbour list becomes allocated and empty in the target, so conn_eq_conn
  // reports those two lists as different while mol2_eq_mol2 still holds.
  EXPECT_TRUE(target.connectivity[4].neighbours.allocated());
  EXPECT_TRUE(target.connectivity[4].neighbours.empty());
  EXPECT_FALSE(cartesian_class::conn_eq_conn(target.connectivity[4], source.connectivity[4]));
  EXPECT_TRUE(cartesian_class::conn_eq_conn(target.connectivity[1], source.connectivity[1]));

  // Assigning a molecule to itself leaves it equal to the source.
  mol2_class::assign_from_mol2(target, target);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(target, source));
}

TEST(Mol2Copy, ConnEquality) {
  // Two unallocated lists are equal, allocated lists must match element by element in order, and
  // an allocated empty list differs from an unallocated one.
  EXPECT_TRUE(cartesian_class::conn_eq_conn(conn{}, conn{}));
  EXPECT_TRUE(cartesian_class::conn_eq_conn(list_of({1, 2}), list_of({1, 2})));
  EXPECT_FALSE(cartesian_class::conn_eq_conn(list_of({1, 2}), list_of({2, 1})));
  EXPECT_FALSE(cartesian_class::conn_eq_conn(list_of({1}), list_of({1, 2})));
  EXPECT_TRUE(cartesian_class::conn_neq_conn(list_of({}), conn{}));
}

TEST(Mol2Merge, AppendsWithRaisedNumbers) {
  mol2_object first;
  mol2_class::init_mol2(first, 3, 2, 1);
  mol2_class::set_name(first, "first");
  first.cell = {5, 5, 5, 90, 90, 90};
  first.order = {1, 2, 3};
  first.bonds = {{1, 2, 1}, {2, 3, 1}};
  first.substructures[0] = {"A", 1, 3};
  for (auto& a : first.atoms) a.subst = 1;
  first.connectivity[1] = list_of({1, 3});

  mol2_object second;
  mol2_class::init_mol2(second, 2, 1, 1);
  mol2_class::set_name(second, "second");
  second.order = {2, 1};
  second.bonds = {{1, 2, 5}};
  second.substructures[0] = {"B", 1, 2};
  for (auto& a : second.atoms) a.subst = 1;
  second.atoms[1].x = 7.5f;
  second.connectivity[0] = list_of({2});
  second.connectivity[1] = list_of({1});

  // Merging appends the second molecule with every atom id raised by the first's atom count, 3
  // here: bond 1-2 becomes 4-5, residue B spans 4..5 as substructure 2, order {2, 1} becomes 5, 4,
  // and neighbour list {2} becomes {5}.
  mol2_class::add_mol2(first, second);
  EXPECT_EQ(first.num_atoms, 5);
  EXPECT_EQ(first.num_bonds, 3);
  EXPECT_EQ(first.num_substructures, 2);
  // The first molecule keeps its own name and cell.
  EXPECT_EQ(mol2_class::get_name(first), "first");
  EXPECT_EQ(first.cell[0], 5.0f);
  EXPECT_EQ(first.bonds[2].origin, 4);
  EXPECT_EQ(first.bonds[2].target, 5);
  EXPECT_EQ(first.bonds[2].code, 5);
  EXPECT_EQ(first.substructures[1].root, 4);
  EXPECT_EQ(first.substructures[1].last, 5);
  EXPECT_EQ(first.substructures[1].name, "B");
  EXPECT_EQ(first.atoms[3].subst, 2);
  EXPECT_EQ(first.atoms[4].x, 7.5f);
  EXPECT_EQ(first.order, (std::vector<std::int32_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(elements(first.connectivity[3]), (std::vector<std::int32_t>{5}));
  // Lists that were unallocated stay unallocated after the merge.
  EXPECT_FALSE(first.connectivity[0].neighbours.allocated());
  EXPECT_EQ(mol2_class::get_coords(first, 2).size(), 2u);
  // The appended residue still reads 2, 1 in relative numbers.
  EXPECT_EQ(mol2_class::get_order(first, 2), (std::vector<std::int32_t>{2, 1}));

  // Merging a molecule with itself doubles it; the copy of residue B, whose root was 4, is raised
  // by 5 to root 9.
  mol2_class::add_mol2(first, first);
  EXPECT_EQ(first.num_atoms, 10);
  EXPECT_EQ(first.substructures[3].root, 9);
}

TEST(Mol2Equality, ComparesInOrderAndIgnoresNeighbourLists) {
  const mol2_object a = five_atoms();
  mol2_object b = five_atoms();
  b.connectivity[0] = conn{};
  b.substructures[1].last = 4;
  // Connectivity and the last atom of a substructure are not compared, so these changes keep the
  // molecules equal.
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(a, b));
  EXPECT_FALSE(mol2_class::mol2_neq_mol2(a, b));

  auto differs = [&](const std::function<void(mol2_object&)>& change) {
    mol2_object c = five_atoms();
    change(c);
    return mol2_class::mol2_neq_mol2(a, c);
  };
  // Each of these single changes must make the molecules unequal: header fields, cell, order, atom
  // coordinates and types, bond codes, and substructure names and roots.
  EXPECT_TRUE(differs([](mol2_object& c) { c.space_group = 1; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.setting = 1; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.cell[5] = 90.0f; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.comment = "x"; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.name = "six"; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.mol_type = "SMALL"; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.order = {2, 1, 5, 3, 4}; }));
  // A shift of one float step in one coordinate already counts, so coordinates are compared
  // exactly.
  EXPECT_TRUE(differs([](mol2_object& c) { c.atoms[4].z = std::nextafter(-5.0f, 0.0f); }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.atoms[2].type = "C.2"; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.bonds[2].code = 2; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.substructures[0].name = "RES9"; }));
  EXPECT_TRUE(differs([](mol2_object& c) { c.substructures[1].root = 2; }));
  // Trailing blanks in the name are ignored.
  EXPECT_FALSE(differs([](mol2_object& c) { c.name = "five   "; }));

  mol2_object nan = five_atoms();
  nan.atoms[0].x = std::numeric_limits<float>::quiet_NaN();
  // A NaN coordinate makes a molecule unequal to itself, since NaN never compares equal as a
  // float.
  EXPECT_FALSE(mol2_class::mol2_eq_mol2(nan, nan));
}

}  // namespace
