/*
 * Holds a MOL2 molecule in memory, reads it from a unit, writes it back and answers whole-molecule
 * and per-residue queries. Atoms are stored by id (id k at place k - 1), `order` keeps the ids as
 * the file listed them, and each substructure is the id range root..last of the atoms whose subst
 * names it. Bonds, the neighbour lists built from them and the crystal cell complete the record.
 * The reader fills a fresh molecule as lines arrive and derives residue ranges and neighbour lists
 * once the file ends. Per-residue order queries use an index cached in the object, rebuilt when it
 * no longer fits; destroy_mol2 and add_mol2 drop it.
 */
#include "molecular/mol2_class.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/file_functions.hpp"
#include "core/sort_functions.hpp"
#include "core/string_functions.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace mol2_class {

namespace detail {
// The places (0-based, into `order`) of each residue's atoms, in file order:
// residue s owns places[offsets[s - 1] .. offsets[s] - 1].
struct residue_index {
  // offsets has a leading 0 and one entry per residue; offsets[s] is the number of places of
  // residues 1..s together.
  std::vector<std::int32_t> offsets;
  // Indices into `order`, grouped by residue.
  std::vector<std::int32_t> places;
};
}  // namespace detail

namespace {

constexpr std::string_view prefix = "MOL2_CLASS :: ";

// Model ---------------------------------------------------------------------

template <class T>
void release(std::vector<T>& list) {
  // Swapping with an empty vector frees the storage, which clear() would keep.
  std::vector<T>().swap(list);
}

// Negative counts give empty lists.
std::size_t count_of(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

bool is_residue(const mol2_object& mol, std::int32_t s) {
  return s >= 1 && static_cast<std::size_t>(s) <= mol.substructures.size();
}

std::int32_t residue_size(const mol2_substructure& r) {
  // Computed in 64 bits so last - root + 1 cannot overflow; an empty residue (root 0, last -1, as
  // the reader sets it) has size 0.
  std::int64_t n = std::int64_t{r.last} - r.root + 1;
  return n > 0 ? static_cast<std::int32_t>(n) : 0;
}

[[noreturn]] void no_such_residue(std::int32_t s) {
  runtime::write_list(runtime::stderr_unit, prefix, "Substructure id does not exist: ", s);
  runtime::stop(runtime::exit_error);
}

// The first atom id and the size of residue s; s must be a residue id whose
// atoms lie in the atom list.
struct residue_range {
  std::int32_t root;
  std::int32_t n;
  std::size_t first() const { return static_cast<std::size_t>(root - 1); }
};

residue_range checked_range(const mol2_object& mol, std::int32_t s) {
  if (!is_residue(mol, s)) no_such_residue(s);
  const mol2_substructure& r = mol.substructures[static_cast<std::size_t>(s - 1)];
  std::int32_t n = residue_size(r);
  // Only a residue with atoms must lie inside the atom list; an empty one passes whatever its
  // root.
  if (n > 0 && (r.root < 1 || static_cast<std::size_t>(r.last) > mol.atoms.size())) {
    runtime::write_list(runtime::stderr_unit, prefix, "Substructure atoms lie outside the atom list: ", s);
    runtime::stop(runtime::exit_error);
  }
  // An empty residue reports root 1 so that first() never wraps below zero; with n = 0 no atom is
  // read through it.
  return {n > 0 ? r.root : 1, n};
}

const mol2_atom& checked_atom(const mol2_object& mol, std::int32_t id) {
  if (id < 1 || static_cast<std::size_t>(id) > mol.atoms.size()) {
    runtime::write_list(runtime::stderr_unit, prefix, "Atom id does not exist: ", id);
    runtime::stop(runtime::exit_error);
  }
  return mol.atoms[static_cast<std::size_t>(id - 1)];
}

const mol2_atom& relative_atom(const mol2_object& mol, std::int32_t s, std::int32_t k) {
  residue_range r = checked_range(mol, s);
  // k counts from 1 within the residue: k = 1 is the atom whose id is root.
  if (k < 1 || k > r.n) {
    std::string line(prefix);
    line += "Atom id ";
    runtime::fmt::put_i(line, k, 0);
    line += " does not exist in substructure ";
    runtime::fmt::put_i(line, s, 0);
    runtime::write_record(runtime::stderr_unit, line);
    runtime::stop(runtime::exit_error);
  }
  return mol.atoms[r.first() + static_cast<std::size_t>(k - 1)];
}

// The neighbour list with every entry moved by `shift`; a list without
// storage stays without storage.
cartesian_class::conn shifted(const cartesian_class::conn& c, std::int32_t shift) {
  cartesian_class::conn out;
  if (!c.neighbours.allocated()) return out;
  out.neighbours.allocate(c.neighbours.size());
  std::transform(c.neighbours.begin(), c.neighbours.end(), out.neighbours.begin(),
                 [shift](std::int32_t e) { return static_cast<std::int32_t>(std::int64_t{e} + shift); });
  return out;
}

// Copies one text field of each atom of residue s, in id order; an unknown s stops the program in
// checked_range.
template <class F>
auto residue_atoms(const mol2_object& mol, std::int32_t s, F field) {
  residue_range r = checked_range(mol, s);
  std::vector<fixed_text<6>> out;
  out.reserve(count_of(r.n));
  for (std::size_t k = 0; k < count_of(r.n); ++k) out.push_back(field(mol.atoms[r.first() + k]));
  return out;
}

template <class F>
auto all_atoms(const mol2_object& mol, F field) {
  std::vector<fixed_text<6>> out;
  out.reserve(mol.atoms.size());
  for (const mol2_atom& a : mol.atoms) out.push_back(field(a));
  return out;
}

const fixed_text<6>& atom_name(const mol2_atom& a) { return a.name; }
const fixed_text<6>& atom_type(const mol2_atom& a) { return a.type; }

// The per-residue places in file order, built in one pass over the lists.
std::shared_ptr<const detail::residue_index> build_residue_index(const mol2_object& mol) {
  // A counting sort: count each residue's places, turn the counts into running offsets, then drop
  // each place into the next free slot of its residue. For order {3, 1, 2}, with residue 1 = ids
  // 1..2 and residue 2 = id 3, the counts {0, 2, 1} become offsets {0, 2, 3} and places {1, 2, 0}.
  auto index = std::make_shared<detail::residue_index>();
  const std::size_t na = mol.atoms.size();
  const std::size_t ns = mol.substructures.size();
  std::vector<std::int32_t> owner(na, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    const mol2_substructure& r = mol.substructures[s];
    std::int64_t first = std::max<std::int64_t>(r.root, 1);
    std::int64_t last = std::min<std::int64_t>(r.last, static_cast<std::int64_t>(na));
    // Ranges are clipped to the atom list, and where two ranges overlap the later residue owns the
    // shared ids; owner 0 means no residue.
    for (std::int64_t a = first; a <= last; ++a) owner[static_cast<std::size_t>(a - 1)] = static_cast<std::int32_t>(s + 1);
  }
  // Ids outside 1..na have no owner, so such entries in `order` stay out of the index.
  auto owner_of = [&](std::int32_t id) -> std::int32_t {
    return id >= 1 && static_cast<std::size_t>(id) <= na ? owner[static_cast<std::size_t>(id - 1)] : 0;
  };
  index->offsets.assign(ns + 1, 0);
  for (std::int32_t id : mol.order) {
    if (std::int32_t s = owner_of(id)) ++index->offsets[static_cast<std::size_t>(s)];
  }
  for (std::size_t s = 1; s <= ns; ++s) index->offsets[s] += index->offsets[s - 1];
  index->places.resize(static_cast<std::size_t>(index->offsets[ns]));
  // next[s - 1] starts at the first slot of residue s.
  std::vector<std::int32_t> next(index->offsets.begin(), index->offsets.end() - 1);
  for (std::size_t i = 0; i < mol.order.size(); ++i) {
    if (std::int32_t s = owner_of(mol.order[i])) {
      index->places[static_cast<std::size_t>(next[static_cast<std::size_t>(s - 1)]++)] = static_cast<std::int32_t>(i);
    }
  }
  return index;
}

// Residue s in file order from the index, or false when the index does not
// fit the lists as they are now.  With the ids in `order` distinct, n places
// whose ids all lie in root..last are exactly the residue's places.
bool order_from_index(const mol2_object& mol, const detail::residue_index& index, std::int32_t s,
                      residue_range r, std::vector<std::int32_t>& out) {
  auto su = static_cast<std::size_t>(s);
  // A residue added since the index was built has no offsets entry, so the index counts as stale.
  if (su >= index.offsets.size()) return false;
  std::int32_t begin = index.offsets[su - 1];
  std::int32_t end = index.offsets[su];
  // A count that differs from the residue's size also marks the index as stale.
  if (end - begin != r.n) return false;
  out.clear();
  for (std::int32_t p = begin; p < end; ++p) {
    auto place = static_cast<std::size_t>(index.places[static_cast<std::size_t>(p)]);
    if (place >= mol.order.size()) return false;
    std::int32_t id = mol.order[place];
    // Results are 1-based within the residue: with root 5, id 7 becomes 3.
    if (id < r.root || id - r.root >= r.n) return false;
    out.push_back(id - r.root + 1);
  }
  return true;
}

}  // namespace

// Construction, release, copying ------------------------------------------------

void init_mol2(mol2_object& mol, std::int32_t na, std::int32_t nb, std::int32_t ns, std::int32_t* status) {
  // Starting from an empty object removes the old contents and the cached index, even when
  // allocation then fails.
  destroy_mol2(mol);
  mol.num_atoms = na;
  mol.num_bonds = nb;
  mol.num_substructures = ns;
  try {
    // atoms, order and connectivity all take the atom count.
    mol.atoms.resize(count_of(na));
    mol.order.resize(count_of(na));
    mol.connectivity.resize(count_of(na));
    mol.bonds.resize(count_of(nb));
    mol.substructures.resize(count_of(ns));
  } catch (const std::bad_alloc&) {
    // On failure the lists are freed again; without a status pointer the program stops, otherwise
    // the caller receives allocation_status.
    destroy_mol2(mol);
    if (!status) {
      runtime::write_list(runtime::stderr_unit, prefix, "Error allocating memory for mol2 object");
      runtime::stop(runtime::exit_out_of_memory);
    }
    *status = allocation_status;
    return;
  }
  if (status) *status = 0;
}

void destroy_mol2(mol2_object& mol) {
  release(mol.atoms);
  release(mol.order);
  release(mol.bonds);
  release(mol.connectivity);
  release(mol.substructures);
  mol.residue_cache.reset();
}

void assign_from_mol2(mol2_object& target, const mol2_object& source) {
  // Self-assignment goes through a copy, because init_mol2 would free the source's lists before
  // they are copied.
  if (&target == &source) {
    const mol2_object copy = source;
    assign_from_mol2(target, copy);
    return;
  }
  std::int32_t status = 0;
  init_mol2(target, source.num_atoms, source.num_bonds, source.num_substructures, &status);
  if (status != 0) {
    runtime::write_list(runtime::stderr_unit, prefix, "Error allocating memory for mol2 object");
    runtime::stop(runtime::exit_out_of_memory);
  }
  target.name = source.name;
  target.comment = source.comment;
  target.mol_type = source.mol_type;
  target.charge_type = source.charge_type;
  // The copied lists replace the ones init_mol2 sized to the counts, so the target ends with the
  // source's actual list sizes.
  target.order = source.order;
  target.atoms = source.atoms;
  target.bonds = source.bonds;
  target.substructures = source.substructures;
  target.cell = source.cell;
  target.space_group = source.space_group;
  target.setting = source.setting;
  target.connectivity.resize(source.connectivity.size());
  for (std::size_t i = 0; i < source.connectivity.size(); ++i) {
    // Each source neighbour list goes through push_integer_array into the matching fresh entry.
    variable_array::push_integer_array(target.connectivity[i].neighbours, source.connectivity[i].neighbours);
  }
}

void add_mol2(mol2_object& mol, const mol2_object& other) {
  // Adding a molecule to itself goes through a copy, since the loops below append to the lists
  // they would be walking.
  if (&mol == &other) {
    const mol2_object copy = other;
    add_mol2(mol, copy);
    return;
  }
  const std::int32_t na1 = mol.num_atoms;
  const std::int32_t ns1 = mol.num_substructures;
  // Sums are formed in 64 bits, so totals past the 32-bit range are caught before any list grows.
  auto sum = [](std::int32_t a, std::int32_t b) { return std::int64_t{a} + b; };
  const std::int64_t na = sum(na1, other.num_atoms);
  const std::int64_t nb = sum(mol.num_bonds, other.num_bonds);
  const std::int64_t ns = sum(ns1, other.num_substructures);
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  auto failed = [] {
    runtime::write_list(runtime::stderr_unit, prefix, "Error allocating memory in add_mol2");
    runtime::stop(runtime::exit_out_of_memory);
  };
  // E.g. 2 000 000 000 atoms plus 200 000 000 exceed 2 147 483 647 and stop the program.
  if (na > most || nb > most || ns > most) failed();
  try {
    // All room is reserved before anything is appended, so an allocation failure stops the program
    // before mol is partly extended.
    mol.atoms.reserve(mol.atoms.size() + other.atoms.size());
    mol.order.reserve(mol.order.size() + other.order.size());
    mol.connectivity.reserve(mol.connectivity.size() + other.connectivity.size());
    mol.bonds.reserve(mol.bonds.size() + other.bonds.size());
    mol.substructures.reserve(mol.substructures.size() + other.substructures.size());
  } catch (const std::bad_alloc&) {
    failed();
  }
  // num_atoms, not the list size, sets the shift. With 10 atoms and 2 residues in mol, atom 3 of
  // residue 1 in other becomes atom 13 of residue 3, and its bonds, neighbours and order entries
  // move by 10 too.
  for (mol2_atom a : other.atoms) {
    a.subst = static_cast<std::int32_t>(sum(a.subst, ns1));
    mol.atoms.push_back(a);
  }
  for (const cartesian_class::conn& c : other.connectivity) mol.connectivity.push_back(shifted(c, na1));
  for (mol2_bond b : other.bonds) {
    b.origin = static_cast<std::int32_t>(sum(b.origin, na1));
    b.target = static_cast<std::int32_t>(sum(b.target, na1));
    mol.bonds.push_back(b);
  }
  for (mol2_substructure r : other.substructures) {
    // A residue without atoms stays without atoms rather than claiming one.
    if (residue_size(r) > 0) {
      r.root = static_cast<std::int32_t>(sum(r.root, na1));
      r.last = static_cast<std::int32_t>(sum(r.last, na1));
    }
    mol.substructures.push_back(r);
  }
  for (std::int32_t id : other.order) mol.order.push_back(static_cast<std::int32_t>(sum(id, na1)));
  mol.num_atoms = static_cast<std::int32_t>(na);
  mol.num_bonds = static_cast<std::int32_t>(nb);
  mol.num_substructures = static_cast<std::int32_t>(ns);
  // The residue index no longer fits, so it is dropped and rebuilt on the next query.
  mol.residue_cache.reset();
}

// Comparison ------------------------------------------------------------------------

bool mol2_eq_mol2(const mol2_object& a, const mol2_object& b) {
  if (!(a.name == b.name)) return false;
  if (a.num_atoms != b.num_atoms || a.num_bonds != b.num_bonds || a.num_substructures != b.num_substructures) {
    return false;
  }
  if (!(a.mol_type == b.mol_type) || !(a.charge_type == b.charge_type) || !(a.comment == b.comment)) return false;
  if (a.order.size() != b.order.size()) return false;
  // Atoms are compared only through `order`, in file order: an atom whose id is not listed is
  // never compared, and a listed id outside either atom list makes the molecules unequal.
  for (std::size_t i = 0; i < a.order.size(); ++i) {
    std::int32_t id = a.order[i];
    if (id != b.order[i]) return false;
    if (id < 1 || static_cast<std::size_t>(id) > a.atoms.size() || static_cast<std::size_t>(id) > b.atoms.size()) {
      return false;
    }
    const mol2_atom& p = a.atoms[static_cast<std::size_t>(id - 1)];
    const mol2_atom& q = b.atoms[static_cast<std::size_t>(id - 1)];
    // Coordinates compare exactly, so a NaN coordinate makes a molecule unequal even to itself.
    if (!(p.name == q.name) || !(p.x == q.x) || !(p.y == q.y) || !(p.z == q.z) || !(p.type == q.type) ||
        p.subst != q.subst) {
      return false;
    }
  }
  if (a.bonds.size() != b.bonds.size()) return false;
  for (std::size_t j = 0; j < a.bonds.size(); ++j) {
    const mol2_bond& p = a.bonds[j];
    const mol2_bond& q = b.bonds[j];
    // Bonds must match in the same order; the same bonds listed differently are unequal.
    if (p.origin != q.origin || p.target != q.target || p.code != q.code) return false;
  }
  if (a.substructures.size() != b.substructures.size()) return false;
  for (std::size_t k = 0; k < a.substructures.size(); ++k) {
    // Residues compare by name and root only; neither their last ids nor the neighbour lists take
    // part.
    if (!(a.substructures[k].name == b.substructures[k].name) || a.substructures[k].root != b.substructures[k].root) {
      return false;
    }
  }
  for (std::size_t c = 0; c < a.cell.size(); ++c) {
    if (!(a.cell[c] == b.cell[c])) return false;
  }
  return a.space_group == b.space_group && a.setting == b.setting;
}

bool mol2_neq_mol2(const mol2_object& a, const mol2_object& b) { return !mol2_eq_mol2(a, b); }

// Bond types ----------------------------------------------------------------------------

fixed_text<2> bond_type_from_integer(std::int32_t code) {
  // Codes count from 1 into bond_type_lookup; any other code falls back to the entry of
  // unknown_bond_code.
  if (code >= 1 && code <= static_cast<std::int32_t>(bond_type_lookup.size())) {
    return fixed_text<2>(bond_type_lookup[static_cast<std::size_t>(code - 1)]);
  }
  return fixed_text<2>(bond_type_lookup[unknown_bond_code - 1]);
}

std::int32_t bond_type_from_string(std::string_view text) {
  // The text is first made a fixed_text<2>, and that form is compared with each entry; no match
  // gives unknown_bond_code.
  const fixed_text<2> type(text);
  for (std::size_t i = 0; i < bond_type_lookup.size(); ++i) {
    if (type == bond_type_lookup[i]) return static_cast<std::int32_t>(i + 1);
  }
  return unknown_bond_code;
}

// Whole-molecule queries ---------------------------------------------------------------

std::string get_name(const mol2_object& mol) { return std::string(mol.name.trimmed()); }
std::string get_comment(const mol2_object& mol) { return std::string(mol.comment.trimmed()); }

std::string set_name(mol2_object& mol, std::string_view text) {
  // The trimmed stored name is returned, so the caller sees what fixed_text kept of the text.
  mol.name = text;
  return get_name(mol);
}

std::string set_comment(mol2_object& mol, std::string_view text) {
  mol.comment = text;
  return get_comment(mol);
}

std::int32_t get_num_substructures(const mol2_object& mol) { return mol.num_substructures; }
std::int32_t get_num_bonds(const mol2_object& mol) { return mol.num_bonds; }

std::int32_t get_num_atoms(const mol2_object& mol, std::optional<std::int32_t> s) {
  // Without s the count field is returned; an unknown s gives 0 rather than a stop, unlike the
  // checked per-residue queries.
  if (!s) return mol.num_atoms;
  if (!is_residue(mol, *s)) return 0;
  return residue_size(mol.substructures[static_cast<std::size_t>(*s - 1)]);
}

std::int32_t get_substructure_root(const mol2_object& mol, std::int32_t s) {
  return is_residue(mol, s) ? mol.substructures[static_cast<std::size_t>(s - 1)].root : 0;
}

std::array<float, 6> get_cell_parameters(const mol2_object& mol) { return mol.cell; }
std::int32_t get_space_group(const mol2_object& mol) { return mol.space_group; }
std::int32_t get_setting(const mol2_object& mol) { return mol.setting; }

point_set::points get_all_coords(const mol2_object& mol) {
  // Column i holds atom id i + 1.
  point_set::points p(mol.atoms.size());
  for (std::size_t i = 0; i < mol.atoms.size(); ++i) {
    p(0, i) = mol.atoms[i].x;
    p(1, i) = mol.atoms[i].y;
    p(2, i) = mol.atoms[i].z;
  }
  return p;
}

std::vector<fixed_text<6>> get_all_atom_labels(const mol2_object& mol) { return all_atoms(mol, atom_name); }
std::vector<fixed_text<6>> get_all_atom_types(const mol2_object& mol) { return all_atoms(mol, atom_type); }
std::vector<std::int32_t> get_all_order(const mol2_object& mol) { return mol.order; }
std::vector<mol2_bond> get_all_bonds(const mol2_object& mol) { return mol.bonds; }
std::vector<cartesian_class::conn> get_all_connectivity(const mol2_object& mol) { return mol.connectivity; }

fixed_text<6> get_atom_label(const mol2_object& mol, std::int32_t id) { return checked_atom(mol, id).name; }
fixed_text<6> get_atom_type(const mol2_object& mol, std::int32_t id) { return checked_atom(mol, id).type; }

fixed_text<2> get_element_symbol_from_type(std::string_view type) {
  fixed_text<2> symbol(type);
  // A dot in second place ends a one-letter symbol, so a type beginning "C." yields C and a blank.
  if (symbol[1] == '.') symbol[1] = runtime::blank;
  return symbol;
}

// Per-residue queries -------------------------------------------------------------------

point_set::points get_coords(const mol2_object& mol, std::int32_t s) {
  residue_range r = checked_range(mol, s);
  // Residue atoms have consecutive ids root..last, so column k holds atom root + k.
  point_set::points p(count_of(r.n));
  for (std::size_t k = 0; k < count_of(r.n); ++k) {
    const mol2_atom& a = mol.atoms[r.first() + k];
    p(0, k) = a.x;
    p(1, k) = a.y;
    p(2, k) = a.z;
  }
  return p;
}

std::vector<std::int32_t> get_order(const mol2_object& mol, std::int32_t s) {
  residue_range r = checked_range(mol, s);
  std::vector<std::int32_t> out;
  out.reserve(count_of(r.n));
  // The cached index is used while it still fits; otherwise it is rebuilt once and tried again.
  if (mol.residue_cache && order_from_index(mol, *mol.residue_cache, s, r, out)) return out;
  mol.residue_cache = build_residue_index(mol);
  if (order_from_index(mol, *mol.residue_cache, s, r, out)) return out;
  // The lists break the model (an id listed twice): the walk over the
  // whole order list still gives the defined answer.
  out.clear();
  for (std::int32_t id : mol.order) {
    if (id >= r.root && id - r.root < r.n) out.push_back(id - r.root + 1);
  }
  return out;
}

std::vector<cartesian_class::conn> get_connectivity(const mol2_object& mol, std::int32_t s) {
  residue_range r = checked_range(mol, s);
  std::vector<cartesian_class::conn> out;
  out.reserve(count_of(r.n));
  for (std::size_t k = 0; k < count_of(r.n); ++k) {
    std::size_t place = r.first() + k;
    // Neighbours move by 1 - root to count within the residue. With root 5, neighbour 6 becomes 2
    // and neighbour 4 from another residue becomes 0. Atoms past the end of the connectivity list
    // get an empty entry.
    out.push_back(place < mol.connectivity.size() ? shifted(mol.connectivity[place], 1 - r.root)
                                                  : cartesian_class::conn{});
  }
  return out;
}

std::vector<fixed_text<6>> get_atom_labels(const mol2_object& mol, std::int32_t s) {
  return residue_atoms(mol, s, atom_name);
}

std::vector<fixed_text<6>> get_atom_types(const mol2_object& mol, std::int32_t s) {
  return residue_atoms(mol, s, atom_type);
}

fixed_text<6> get_relative_atom_label(const mol2_object& mol, std::int32_t s, std::int32_t k) {
  return relative_atom(mol, s, k).name;
}

fixed_text<6> get_relative_atom_type(const mol2_object& mol, std::int32_t s, std::int32_t k) {
  return relative_atom(mol, s, k).type;
}

// Reading ---------------------------------------------------------------------------------

namespace {

enum class record { none, molecule, atom, bond, substructure, crysin };

constexpr std::array<std::pair<std::string_view, record>, 5> record_tags{{
    {"@<TRIPOS>MOLECULE", record::molecule},
    {"@<TRIPOS>ATOM", record::atom},
    {"@<TRIPOS>BOND", record::bond},
    {"@<TRIPOS>SUBSTRUCTURE", record::substructure},
    {"@<TRIPOS>CRYSIN", record::crysin},
}};

// Bytes 0 to 32 count as separators, space included.
bool is_control_or_blank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The record a line starts: its first token of bytes above 32, upper-cased,
// must be one of the tags.
record record_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_control_or_blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_control_or_blank(line[j])) ++j;
  std::string_view token = line.substr(i, j - i);
  // Upper-casing the token through the shared table lets a lower-case ATOM tag start an ATOM
  // record as well.
  const std::array<char, 256>& upper = string_functions::upper_case_table();
  for (const auto& [tag, kind] : record_tags) {
    if (token.size() != tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = upper[static_cast<unsigned char>(token[k])] == tag[k];
    if (same) return kind;
  }
  return record::none;
}

// A field found in a line: the text and the 0-based place after it.
struct field {
  std::string_view text;
  std::size_t next;
};

// The place after a field that ends at `end`: a comma there is passed over.
std::size_t after(std::string_view line, std::size_t end) {
  return end < line.size() && line[end] == ',' ? end + 1 : end;
}

// The next word from `from`: it starts at an ASCII letter and runs to the
// next byte of value 32 or less or comma.  Without a word the text is empty
// and the place stays (passing over a comma under it).
field word_from(std::string_view line, std::size_t from) {
  std::size_t i = from;
  while (i < line.size() && !is_letter(line[i])) ++i;
  if (i >= line.size()) return {{}, after(line, from)};
  std::size_t j = i + 1;
  while (j < line.size() && !is_control_or_blank(line[j]) && line[j] != ',') ++j;
  return {line.substr(i, j - i), after(line, j)};
}

// The name field that follows the id item ending at `from`: the word that
// starts at the field's first letter, or the whole field when it holds no
// letter ("<0>", "17"), so that the search never runs on into the fields
// after it.
field name_from(std::string_view line, std::size_t from) {
  std::size_t i = from;
  while (i < line.size() && is_control_or_blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_control_or_blank(line[j]) && line[j] != ',') ++j;
  std::size_t letter = i;
  while (letter < j && !is_letter(line[letter])) ++letter;
  if (i == j) return {{}, after(line, from)};
  // A field such as 2HB yields HB, because the name starts at the first letter; a field such as
  // <0> has no letter and is taken whole.
  if (letter == j) letter = i;
  return {line.substr(letter, j - letter), after(line, j)};
}

bool nothing_after(std::string_view line, std::size_t from) {
  // A start past the end counts as nothing left.
  return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(std::min(from, line.size())), line.end(),
                     is_control_or_blank);
}

// One line of a SUBSTRUCTURE block, kept until the block has shown that its
// lines are there.
struct substructure_line {
  std::int32_t id;
  std::int32_t root;
  fixed_text<6> name;
};

class mol2_reader {
 public:
  explicit mol2_reader(std::int32_t unit) : unit_(unit) {
    std::error_code failed;
    // A file whose size cannot be read counts as 0 bytes, so make_room reserves nothing and the
    // lists grow line by line.
    std::uintmax_t size = std::filesystem::file_size(runtime::unit_file_name(unit), failed);
    file_bytes_ = failed ? 0 : size;
  }

  mol2_object read() {
    runtime::input_source source(unit_);
    // Each MOLECULE record starts the molecule afresh, so with several molecules in one file the
    // lists returned are the last one's. Lines outside a known record are skipped.
    while (next_line()) {
      switch (record_of(line_)) {
        case record::molecule: read_molecule(); break;
        case record::atom: read_atoms(); break;
        case record::bond: read_bonds(); break;
        case record::substructure: read_substructures(); break;
        case record::crysin: read_cell(); break;
        case record::none: break;
      }
    }
    finish();
    return std::move(mol_);
  }

 private:
  // The next line that is neither blank nor a comment ("#" first), at its
  // whole length; false at the end of the file (the line is then empty).  A
  // line handed back by unread() comes first.
  bool next_line() {
    if (unread_) {
      unread_ = false;
      return true;
    }
    return file_functions::detail::next_line(unit_, line_, SIZE_MAX, "#", true);
  }

  void unread() { unread_ = true; }

  // Room for the lines of a block, as many as the count asks for and the
  // file can hold (each line takes some bytes): the count alone never
  // decides an allocation.
  template <class T>
  void make_room(std::vector<T>& list, std::int32_t count) const {
    constexpr std::uintmax_t shortest_line = 8;
    // With 8 bytes as the shortest line, a count of 2 000 000 000 in a 1600-byte file reserves
    // room for 200 entries.
    list.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(count_of(count), file_bytes_ / shortest_line)));
  }

  // A line of a record that the record needs.
  void record_line(std::string_view record_name) {
    // A line missing inside a record is an input failure, reported with the current place in the
    // file.
    if (!next_line()) {
      runtime::io_failure(runtime::input_source::describe() + "the file ends inside the " + std::string(record_name) +
                          " record");
    }
  }

  // refuse_here names the current place in the input; refuse_file names only the unit, for faults
  // found after the lines were read.
  [[noreturn]] void refuse_here(std::string_view what) const {
    runtime::write_list(runtime::stderr_unit, std::string(prefix) + runtime::input_source::describe() + std::string(what));
    runtime::stop(runtime::exit_error);
  }

  [[noreturn]] void refuse_file(std::string_view what) const {
    runtime::write_list(runtime::stderr_unit,
                        std::string(prefix) + runtime::unit_description(unit_) + ": " + std::string(what));
    runtime::stop(runtime::exit_error);
  }

  static std::string number(std::int64_t v) { return std::to_string(v); }

  void check_id(std::int32_t id, std::int32_t count, std::string_view what) const {
    // E.g. "atom id 12 is outside 1 to 10".
    if (id < 1 || id > count) refuse_here(std::string(what) + " " + number(id) + " is outside 1 to " + number(count));
  }

  // Type and charge lines: the first item; a record tag ends the header.
  bool header_text(fixed_text<20>& target) {
    record_line("MOLECULE");
    // A tag in place of the type or charge line ends the header early; the line is handed back so
    // the main loop starts that record.
    if (record_of(line_) != record::none) {
      unread();
      return false;
    }
    runtime::list_reader items(line_);
    // Only the first item is kept; a line without one leaves target as it was.
    if (items.read_text(text_)) target = text_;
    return true;
  }

  void read_molecule() {
    record_line("MOLECULE");
    // The name is the whole line without its leading blanks.
    mol_.name = runtime::trim_left(line_);
    record_line("MOLECULE");
    std::int32_t na = 0, nb = 0, ns = 0;
    runtime::list_reader counts(line_);
    counts.read(na);
    counts.read(nb);
    counts.read(ns);
    if (na < 0 || nb < 0 || ns < 0) refuse_here("the counts line holds a negative count");
    start_molecule(na, nb, ns);
    // When the header ends early, no comment is looked for.
    if (!header_text(mol_.mol_type) || !header_text(mol_.charge_type)) return;
    if (!next_line()) return;
    std::string_view status = line_;
    // Only a line of exactly four asterisks, trailing blanks aside, opens the comment; any other
    // status line is handed back and, holding no tag, skipped by the main loop.
    if (!(status.substr(0, 4) == "****" && runtime::trim_right(status).size() == 4)) {
      unread();
      return;
    }
    // Once the marker is seen the comment is cleared, so a marker followed by a tag leaves an
    // empty comment.
    mol_.comment = "";
    if (!next_line()) return;
    if (record_of(line_) != record::none) {
      unread();
      return;
    }
    mol_.comment = runtime::trim_left(line_);
  }

  // A new molecule: counts set, lists empty; they grow as lines arrive.
  void start_molecule(std::int32_t na, std::int32_t nb, std::int32_t ns) {
    // destroy_mol2 frees only the lists and the index; the name, the texts and the cell fields
    // keep what they held until a line sets them.
    destroy_mol2(mol_);
    mol_.num_atoms = na;
    mol_.num_bonds = nb;
    mol_.num_substructures = ns;
    atoms_read_ = bonds_read_ = substructures_made_ = false;
    earlier_bonds_.clear();
  }

  void read_atoms() {
    const std::int32_t na = mol_.num_atoms;
    // With no atoms counted no ATOM line is read, so any lines of the block fall to the main loop
    // and are skipped.
    if (na == 0) return;
    bool in_order = true;
    make_room(mol_.atoms, na);
    make_room(mol_.order, na);
    for (std::int32_t i = 1; i <= na; ++i) {
      record_line("ATOM");
      mol2_atom atom;
      runtime::list_reader items(line_);
      std::int32_t id = 0;
      items.read(id);
      // Ids must lie in 1..na, which makes every id a valid place in place_atoms_by_id.
      check_id(id, na, "atom id");
      field name = name_from(line_, items.position());
      atom.name = name.text;
      read_coordinates(line_, name.next, id, atom);
      // word_from passes over every byte that is not a letter, so coordinate fields written
      // without letters are skipped on the way to the type.
      field type = word_from(line_, name.next);
      atom.type = type.text;
      runtime::list_reader rest(line_, type.next);
      // subst is the first item after the type; later items of the line are not read.
      rest.read(atom.subst);
      // A second ATOM block for the same molecule is refused at its first line, after that line
      // has been parsed.
      if (atoms_read_) refuse_here("atom id " + number(id) + " is listed twice");
      // in_order stays true only when line i holds id i; the ids are then 1..na without repeats
      // and the atoms already sit by id.
      in_order = in_order && id == i;
      mol_.atoms.push_back(atom);
      mol_.order.push_back(id);
    }
    atoms_read_ = true;
    if (!in_order) place_atoms_by_id();
  }

  // The three coordinates of atom id from the line's position `from`.  Each
  // must be a finite single-precision number: one beyond the range (read as
  // infinity), an infinity or a NaN would be written back as a word that no
  // MOL2 reader takes, and would spoil every fit made with the molecule.
  static void read_coordinates(std::string_view line, std::size_t from, std::int32_t id, mol2_atom& atom) {
    runtime::list_reader items(line, from);
    float* const targets[] = {&atom.x, &atom.y, &atom.z};
    std::string_view written[3];
    for (int k = 0; k < 3; ++k) {
      items.read(*targets[k]);
      // last_item keeps the text as written, for the message.
      written[k] = items.last_item();
    }
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(*targets[k])) {
        runtime::io_failure(runtime::input_source::describe() + "the coordinate " + runtime::quoted(written[k]) +
                            " of atom " + number(id) + " is not a finite single-precision number");
      }
    }
  }

  // The atoms arrived in file order; they are stored by id.
  void place_atoms_by_id() {
    std::vector<mol2_atom> by_id(mol_.atoms.size());
    std::vector<bool> seen(mol_.atoms.size(), false);
    for (std::size_t i = 0; i < mol_.order.size(); ++i) {
      auto place = static_cast<std::size_t>(mol_.order[i] - 1);
      // All na ids lie in 1..na, so without a repeat each appears once and by_id is filled
      // completely; e.g. order {2, 1, 3} puts the first line's atom at place 1. `order` itself
      // keeps the file order.
      if (seen[place]) refuse_file("atom id " + number(mol_.order[i]) + " is listed twice in the ATOM record");
      seen[place] = true;
      by_id[place] = mol_.atoms[i];
    }
    mol_.atoms.swap(by_id);
  }

  void read_bonds() {
    const std::int32_t nb = mol_.num_bonds;
    // An earlier BOND block's bonds are kept aside for the neighbour lists; mol_.bonds holds only
    // the latest block.
    if (bonds_read_) {
      for (const mol2_bond& b : mol_.bonds) earlier_bonds_.push_back(b);
    }
    mol_.bonds.clear();
    make_room(mol_.bonds, nb);
    for (std::int32_t j = 1; j <= nb; ++j) {
      record_line("BOND");
      runtime::list_reader items(line_);
      std::int32_t id = 0;
      mol2_bond bond;
      // The bond's own id is read to move past it but is not checked.
      items.read(id);
      items.read(bond.origin);
      items.read(bond.target);
      // Clearing text_ first keeps an earlier line's type text from carrying over.
      text_.clear();
      items.read_text(text_);
      bond.code = bond_type_from_string(text_);
      // Ends are checked against the atom count, so bonds read before the ATOM block are checked
      // too; make_connectivity indexes by these ends.
      check_id(bond.origin, mol_.num_atoms, "bond end");
      check_id(bond.target, mol_.num_atoms, "bond end");
      mol_.bonds.push_back(bond);
    }
    bonds_read_ = true;
  }

  void read_substructures() {
    const std::int32_t ns = mol_.num_substructures;
    if (ns == 0) return;
    std::vector<substructure_line> lines;
    make_room(lines, ns);
    for (std::int32_t k = 1; k <= ns; ++k) {
      record_line("SUBSTRUCTURE");
      substructure_line entry{0, 0, {}};
      runtime::list_reader items(line_);
      items.read(entry.id);
      check_id(entry.id, ns, "substructure id");
      // With "3 17" the name field is 17 and nothing follows it, so the name becomes empty and the
      // root is read from just after the id, giving 17.
      field name = name_from(line_, items.position());
      // "id root" alone is a residue without a name, as the writer gives it.
      if (nothing_after(line_, name.next)) name = {{}, items.position()};
      entry.name = name.text;
      runtime::list_reader rest(line_, name.next);
      rest.read(entry.root);
      lines.push_back(entry);
    }
    // The block's lines were there: the residue list can be made.
    make_substructures();
    for (const substructure_line& entry : lines) {
      mol2_substructure& r = mol_.substructures[static_cast<std::size_t>(entry.id - 1)];
      // The file's root must equal the first atom id whose subst is this residue among the atoms
      // read so far; a file root 5 against a computed 4 stops the program.
      if (entry.root != r.root) {
        std::string message = "Error! The root atom (";
        runtime::fmt::put_i(message, entry.root, 0);
        message += ") of substructure ";
        runtime::fmt::put_i(message, entry.id, 0);
        message += " is inconsistent with the atom list (";
        runtime::fmt::put_i(message, r.root, 0);
        message += ")";
        runtime::write_record(runtime::stderr_unit, message);
        runtime::stop(runtime::exit_error);
      }
      r.name = entry.name;
    }
  }

  void read_cell() {
    record_line("CRYSIN");
    runtime::list_reader items(line_);
    for (float& v : mol_.cell) items.read(v);
    items.read(mol_.space_group);
    items.read(mol_.setting);
  }

  // The residue list of the molecule, with each residue's range taken from
  // the atoms read so far.
  void make_substructures() {
    // The list is made once, at the count; later calls only recompute ranges, so names stored from
    // a SUBSTRUCTURE block survive.
    if (!substructures_made_) {
      mol_.substructures.assign(count_of(mol_.num_substructures), mol2_substructure{});
      substructures_made_ = true;
    }
    for (mol2_substructure& r : mol_.substructures) {
      r.root = 0;
      r.last = -1;
    }
    // Atoms are stored by id, so place i is id i + 1; root is the first and last the final id
    // whose subst is s. Atoms with a subst outside 1..ns belong to no residue, and a residue
    // without atoms keeps root 0 and last -1.
    for (std::size_t i = 0; i < mol_.atoms.size(); ++i) {
      std::int32_t s = mol_.atoms[i].subst;
      if (!is_residue(mol_, s)) continue;
      mol2_substructure& r = mol_.substructures[static_cast<std::size_t>(s - 1)];
      auto id = static_cast<std::int32_t>(i + 1);
      if (r.root == 0) r.root = id;
      r.last = id;
    }
  }

  // Every list made to the counts, now that the lines have shown them.
  void finish() {
    if (mol_.num_atoms > 0 && !atoms_read_) {
      refuse_file("no ATOM record lists the " + number(mol_.num_atoms) + " atoms counted");
    }
    if (mol_.num_bonds > 0 && !bonds_read_) {
      refuse_file("no BOND record lists the " + number(mol_.num_bonds) + " bonds counted");
    }
    // Without its block a residue list is backed only by the atoms (each
    // residue that holds any) and by the size of the file.
    if (!substructures_made_ && mol_.num_substructures > mol_.num_atoms &&
        mol_.num_substructures > runtime::unit_record_number(unit_)) {
      refuse_file("the substructure count " + number(mol_.num_substructures) +
                  " exceeds the atom count and the lines of the file");
    }
    // Run again even after a SUBSTRUCTURE block, so the ranges also reflect an ATOM block read
    // after it.
    make_substructures();
    make_connectivity();
  }

  // The neighbour lists: each bond's target joins its origin's list and the
  // origin its target's; every list that holds elements is sorted.
  void make_connectivity() {
    // Two passes over all bonds: the first counts each atom's neighbours to size its list exactly,
    // the second fills the lists. A bond from 1 to 2 adds 2 to atom 1's list and 1 to atom 2's; a
    // bond listed twice gives repeated entries.
    const std::size_t na = mol_.atoms.size();
    mol_.connectivity.resize(na);
    std::vector<std::int32_t> fill(na, 0);
    auto each_bond = [&](auto&& f) {
      for (const mol2_bond& b : earlier_bonds_) f(b);
      for (const mol2_bond& b : mol_.bonds) f(b);
    };
    each_bond([&](const mol2_bond& b) {
      // Bond ends were checked against num_atoms when read, and finish has refused a positive atom
      // count without its ATOM block, so each end has a place in the list.
      ++fill[static_cast<std::size_t>(b.origin - 1)];
      ++fill[static_cast<std::size_t>(b.target - 1)];
    });
    for (std::size_t a = 0; a < na; ++a) {
      // Atoms without bonds keep an unallocated list.
      if (fill[a] > 0) mol_.connectivity[a].neighbours.allocate(fill[a]);
      fill[a] = 0;
    }
    each_bond([&](const mol2_bond& b) {
      auto o = static_cast<std::size_t>(b.origin - 1);
      auto t = static_cast<std::size_t>(b.target - 1);
      mol_.connectivity[o].neighbours.data()[fill[o]++] = b.target;
      mol_.connectivity[t].neighbours.data()[fill[t]++] = b.origin;
    });
    for (cartesian_class::conn& c : mol_.connectivity) {
      std::span<std::int32_t> list = c.neighbours.elements();
      // The sort is skipped when the list is already in order.
      if (!std::is_sorted(list.begin(), list.end())) sort_functions::sort_integer(list);
    }
  }

  std::int32_t unit_;
  std::uintmax_t file_bytes_ = 0;  // 0 when unknown
  std::string line_;
  std::string text_;
  bool unread_ = false;
  mol2_object mol_;
  bool atoms_read_ = false;
  bool bonds_read_ = false;
  bool substructures_made_ = false;
  std::vector<mol2_bond> earlier_bonds_;  // of earlier BOND blocks of the molecule
};

}  // namespace

mol2_object readmol2(std::int32_t unit) { return mol2_reader(unit).read(); }

mol2_object open_then_read(std::string_view name) {
  const std::int32_t unit =
      file_functions::detail::open_or_stop(name, "old", "MOL2_CLASS :: Unable to find file: ");
  mol2_object mol = readmol2(unit);
  runtime::close_unit(unit);
  return mol;
}

void assign_from_filename(mol2_object& target, std::string_view name) {
  destroy_mol2(target);
  target = open_then_read(name);
}

// Writing -----------------------------------------------------------------------------------

void print_mol2(std::int32_t unit, const mol2_object& mol) {
  using runtime::fmt::put_f;
  using runtime::fmt::put_i;
  std::string line;
  auto put = [&] { runtime::write_record(unit, line); };
  runtime::write_record(unit, "@<TRIPOS>MOLECULE");
  runtime::write_record(unit, mol.name.view());
  line.clear();
  put_i(line, mol.num_atoms, 5);
  put_i(line, mol.num_bonds, 5);
  put_i(line, mol.num_substructures, 5);
  put();
  runtime::write_record(unit, mol.mol_type.view());
  runtime::write_record(unit, mol.charge_type.view());
  // The four asterisks and the comment are written only for a non-blank comment, the form
  // read_molecule expects.
  if (!mol.comment.is_blank()) {
    runtime::write_record(unit, "****");
    runtime::write_record(unit, mol.comment.view());
  }
  runtime::write_record(unit, "");

  runtime::write_record(unit, "@<TRIPOS>ATOM");
  const fixed_text<6> no_name;
  // Atoms go out in file order with their ids; an id in `order` outside the atom list stops the
  // program in checked_atom.
  for (std::int32_t id : mol.order) {
    const mol2_atom& a = checked_atom(mol, id);
    line.clear();
    put_i(line, id, 5);
    line += ' ';
    line += a.name.view();
    put_f(line, a.x, 12, 6);
    put_f(line, a.y, 12, 6);
    put_f(line, a.z, 12, 6);
    line += "  ";
    line += a.type.view();
    put_i(line, a.subst, 4);
    line += "  ";
    // An atom whose subst names no residue gets a blank name of the same width.
    line += is_residue(mol, a.subst) ? mol.substructures[static_cast<std::size_t>(a.subst - 1)].name.view()
                                     : no_name.view();
    put();
  }

  runtime::write_record(unit, "@<TRIPOS>BOND");
  for (std::size_t j = 0; j < mol.bonds.size(); ++j) {
    const mol2_bond& b = mol.bonds[j];
    line.clear();
    // Bonds are renumbered 1, 2, ... in list order.
    put_i(line, static_cast<std::int64_t>(j + 1), 5);
    put_i(line, b.origin, 5);
    put_i(line, b.target, 5);
    line += "    ";
    line += bond_type_from_integer(b.code).view();
    put();
  }

  runtime::write_record(unit, "@<TRIPOS>SUBSTRUCTURE");
  for (std::size_t k = 0; k < mol.substructures.size(); ++k) {
    const mol2_substructure& r = mol.substructures[k];
    line.clear();
    put_i(line, static_cast<std::int64_t>(k + 1), 5);
    line += "  ";
    // A residue without a name writes blanks here, giving the "id root" form that the reader takes
    // as unnamed.
    line += r.name.view();
    put_i(line, r.root, 5);
    put();
  }

  // A value that is not a number counts as not zero.
  if (std::any_of(mol.cell.begin(), mol.cell.end(), [](float v) { return !(v == 0.0f); })) {
    runtime::write_record(unit, "@<TRIPOS>CRYSIN");
    line.clear();
    for (float v : mol.cell) put_f(line, v, 10, 5);
    line += "  ";
    put_i(line, mol.space_group, 3);
    put_i(line, mol.setting, 3);
    put();
  }
}

void print_mol2_to_stdout(const mol2_object& mol) { print_mol2(runtime::stdout_unit, mol); }

void open_then_print(std::string_view name, const mol2_object& mol) {
  const std::int32_t unit =
      file_functions::detail::open_or_stop(name, "unknown", "MOL2_CLASS :: Unable to open file: ", true);
  runtime::write_whole(unit, [&] { print_mol2(unit, mol); });
}

}  // namespace mol2_class
