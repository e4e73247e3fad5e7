// The MOL2 reader on an arbitrary file, and what the programs do with the
// molecule: its coordinates and names, the per-residue views, and the
// molecule written again in the system's own layout.
#include <cstdint>

#include "fuzz_feeds.hpp"
#include "molecular/mol2_class.hpp"

namespace fuzz_feeds {
namespace {

// Residues beyond this many are not looked at one by one.
constexpr std::int32_t most_residues = 64;

void use(const mol2_class::mol2_object& mol) {
  const point_set::points coords = mol2_class::get_all_coords(mol);
  const auto labels = mol2_class::get_all_atom_labels(mol);
  if (labels.size() != static_cast<std::size_t>(mol2_class::get_num_atoms(mol))) __builtin_trap();
  const std::int32_t ns = mol2_class::get_num_substructures(mol);
  for (std::int32_t s = 1; s <= ns && s <= most_residues; ++s) {
    const std::int32_t n = mol2_class::get_num_atoms(mol, s);
    if (n == 0) continue;
    (void)mol2_class::get_coords(mol, s);
    const std::vector<std::int32_t> order = mol2_class::get_order(mol, s);
    if (order.size() != static_cast<std::size_t>(n)) __builtin_trap();
    (void)mol2_class::get_connectivity(mol, s);
    (void)mol2_class::get_atom_types(mol, s);
    (void)mol2_class::get_relative_atom_label(mol, s, n);
  }
  mol2_class::print_mol2_to_stdout(mol);
}

}  // namespace

void mol2_reader(std::string_view input) {
  static const scratch_file file("input.mol2");
  file.write(input);
  quietly([&] {
    mol2_class::mol2_object mol;
    mol2_class::assign_from_filename(mol, file.path());
    use(mol);
    // A program reads file after file into the same molecule.
    mol2_class::assign_from_filename(mol, file.path());
    use(mol);
  });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::mol2_reader)
