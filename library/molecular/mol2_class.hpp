// One molecule of a Tripos MOL2 file: header texts, atoms with coordinates,
// names, types and residue membership, bonds, neighbour lists, residues
// (substructures) and an optional crystal cell; with the reader of MOL2 text
// and the writer of the system's own MOL2 layout.
//
// Atom ids run 1..num_atoms and are the atoms' places in `atoms` (atom a is
// atoms[a - 1]); `order` lists the ids in the order the file gave them.
// Residue s (1..num_substructures, substructures[s - 1]) is the id range
// root..last: the per-residue queries number its atoms 1..n relative to root.
// A residue that holds no atom has root 0 and last -1.
//
// Faults are reported on standard error as lines beginning "MOL2_CLASS :: "
// and end the program with exit status 1; a number that cannot be read, a
// line with too few items and the end of the file inside a record are the
// input/output failure (exit status 2).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "molecular/cartesian_class.hpp"
#include "molecular/point_set.hpp"
#include "runtime/text.hpp"

namespace mol2_class {

using runtime::fixed_text;

struct mol2_atom {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  fixed_text<6> name;
  fixed_text<6> type;  // a MOL2 atom type such as "C.3"
  std::int32_t subst = 0;  // id of the atom's residue
};

struct mol2_bond {
  std::int32_t origin = 0;
  std::int32_t target = 0;
  std::int32_t code = 0;  // 1..8, see bond_type_lookup
};

struct mol2_substructure {
  fixed_text<6> name;
  std::int32_t root = 0;   // smallest atom id of the residue; 0 while none is known
  std::int32_t last = -1;  // largest atom id of the residue
};

namespace detail {
// File-order places of the atoms, grouped by residue (see get_order).
struct residue_index;
}  // namespace detail

struct mol2_object {
  fixed_text<80> name;
  fixed_text<80> comment;  // blank: none
  fixed_text<20> mol_type;
  fixed_text<20> charge_type;
  std::int32_t num_atoms = 0;
  std::int32_t num_bonds = 0;
  std::int32_t num_substructures = 0;
  std::vector<mol2_atom> atoms;                      // by id
  std::vector<std::int32_t> order;                   // ids in file order
  std::vector<mol2_bond> bonds;                      // in file order
  std::vector<cartesian_class::conn> connectivity;   // by id
  std::vector<mol2_substructure> substructures;      // by id
  std::array<float, 6> cell{};  // a, b, c, alpha, beta, gamma (degrees); all zero: no cell
  std::int32_t space_group = 0;
  std::int32_t setting = 0;

  // Built on the first per-residue query and checked against the lists at
  // every use, so that lists changed by hand (each id still listed once)
  // never give a stale answer.
  mutable std::shared_ptr<const detail::residue_index> residue_cache;
};

// The eight MOL2 bond types, codes 1 to 8.
inline constexpr std::array<std::string_view, 8> bond_type_lookup{"1 ", "2 ", "3 ", "am", "ar", "du", "un", "nc"};
inline constexpr std::int32_t unknown_bond_code = 7;

// Status of init_mol2 when the storage cannot be obtained.
inline constexpr std::int32_t allocation_status = 5014;

// Construction, release, copying --------------------------------------------

// Releases mol's lists, sets the counts and gives mol new lists: na atoms,
// na order entries, na neighbour lists without storage, nb bonds and ns
// residues (root 0, last -1).  Texts, cell, space group and setting stay.
// status: 0, or allocation_status when the storage cannot be obtained (the
// lists are then released); without status that ends the program.
void init_mol2(mol2_object& mol, std::int32_t na, std::int32_t nb, std::int32_t ns,
               std::int32_t* status = nullptr);
// Releases the lists; counts, texts and cell stay.
void destroy_mol2(mol2_object& mol);
// target = a copy of source in which every neighbour list has storage (a
// list without storage becomes an empty one).
void assign_from_mol2(mol2_object& target, const mol2_object& source);
// mol := mol followed by other: other's ids, bond ends and residue ranges
// are raised by mol's atom count, its residue ids by mol's residue count;
// mol's texts and cell stay.
void add_mol2(mol2_object& mol, const mol2_object& other);

// Comparison ------------------------------------------------------------------
// Names, counts, types and comment, then atom by atom in file order (id,
// name, exact coordinates, type, residue), bonds, residue names and roots,
// cell, space group and setting.  Neighbour lists are not compared.
bool mol2_eq_mol2(const mol2_object& a, const mol2_object& b);
bool mol2_neq_mol2(const mol2_object& a, const mol2_object& b);
inline bool operator==(const mol2_object& a, const mol2_object& b) { return mol2_eq_mol2(a, b); }

// Bond types ------------------------------------------------------------------
// The table entry of codes 1 to 8, "un" for every other code.
fixed_text<2> bond_type_from_integer(std::int32_t code);
// The code of the entry equal to the text's first two characters
// (case-sensitive, blank-padded); 7 ("un") for every other text.
std::int32_t bond_type_from_string(std::string_view text);

// Whole-molecule queries -------------------------------------------------------
std::string get_name(const mol2_object& mol);
std::string get_comment(const mol2_object& mol);
// Store the text (blank-padded or cut to 80) and return it without trailing blanks.
std::string set_name(mol2_object& mol, std::string_view text);
std::string set_comment(mol2_object& mol, std::string_view text);
std::int32_t get_num_substructures(const mol2_object& mol);
std::int32_t get_num_bonds(const mol2_object& mol);
// Without s the atom count; with s the size of residue s (0 when s is no
// residue id).  Never stops.
std::int32_t get_num_atoms(const mol2_object& mol, std::optional<std::int32_t> s = std::nullopt);
// 0 when s is no residue id.
std::int32_t get_substructure_root(const mol2_object& mol, std::int32_t s);
std::array<float, 6> get_cell_parameters(const mol2_object& mol);
std::int32_t get_space_group(const mol2_object& mol);
std::int32_t get_setting(const mol2_object& mol);
// Point a - 1 is atom id a.
point_set::points get_all_coords(const mol2_object& mol);
std::vector<fixed_text<6>> get_all_atom_labels(const mol2_object& mol);
std::vector<fixed_text<6>> get_all_atom_types(const mol2_object& mol);
std::vector<std::int32_t> get_all_order(const mol2_object& mol);
std::vector<mol2_bond> get_all_bonds(const mol2_object& mol);
std::vector<cartesian_class::conn> get_all_connectivity(const mol2_object& mol);
// Atom id outside 1..na: message and stop.
fixed_text<6> get_atom_label(const mol2_object& mol, std::int32_t id);
fixed_text<6> get_atom_type(const mol2_object& mol, std::int32_t id);
// The first two characters of the type, the second blanked when it is a
// point: "C.3" gives "C ", "Cl" gives "Cl".
fixed_text<2> get_element_symbol_from_type(std::string_view type);

// Per-residue queries ----------------------------------------------------------
// s must be a residue id (else message and stop); atoms are numbered 1..n
// from the residue's root.
// Point k - 1 is atom root + k - 1 (id order).
point_set::points get_coords(const mol2_object& mol, std::int32_t s);
// The residue's relative atom numbers in the order the file lists them.
// Taking the points of get_coords in this order gives the residue in file
// order.  Costs O(n) per call once the molecule's index is built.
std::vector<std::int32_t> get_order(const mol2_object& mol, std::int32_t s);
// Neighbour lists of the residue's atoms in relative numbers; a bond to
// another residue gives a number below 1 or above n.
std::vector<cartesian_class::conn> get_connectivity(const mol2_object& mol, std::int32_t s);
std::vector<fixed_text<6>> get_atom_labels(const mol2_object& mol, std::int32_t s);
std::vector<fixed_text<6>> get_atom_types(const mol2_object& mol, std::int32_t s);
// k outside 1..n: message and stop.
fixed_text<6> get_relative_atom_label(const mol2_object& mol, std::int32_t s, std::int32_t k);
fixed_text<6> get_relative_atom_type(const mol2_object& mol, std::int32_t s, std::int32_t k);

// Reading and writing MOL2 text ------------------------------------------------

// The molecule read from the unit's current line to the end of the file.
mol2_object readmol2(std::int32_t unit);
// Opens the file ("old"), reads it and closes it.  A file that cannot be
// opened: "MOL2_CLASS :: Unable to find file: " and the name, stop.
mol2_object open_then_read(std::string_view name);
// target = the molecule of the named file.
void assign_from_filename(mol2_object& target, std::string_view name);
// Writes the molecule in the system's fixed MOL2 layout.
void print_mol2(std::int32_t unit, const mol2_object& mol);
void print_mol2_to_stdout(const mol2_object& mol);
// Opens the file (created, or rewritten from its start), writes, closes.
void open_then_print(std::string_view name, const mol2_object& mol);

}  // namespace mol2_class
