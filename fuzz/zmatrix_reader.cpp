// The z-matrix text reader on an arbitrary file, and what is done with a
// z-matrix: written out, rebuilt into coordinates, and refitted to them.
#include <cstdint>

#include "fuzz_feeds.hpp"
#include "molecular/zmatrix_class.hpp"

namespace fuzz_feeds {
namespace {

void read_and_use(const std::string& name) {
  zmatrix_class::zmatrix z;
  zmatrix_class::assign_from_filename(z, name);
  const std::int32_t n = zmatrix_class::get_num_entries(z);
  if (n < 0 || static_cast<std::size_t>(n) != z.entries.size()) __builtin_trap();
  (void)zmatrix_class::get_all_atom_labels(z);
  zmatrix_class::print_zmatrix_to_stdout(z);
  point_set::points xyz(static_cast<std::size_t>(n));
  zmatrix_class::makexyz_rasmol(xyz, z);
  const zmatrix_class::zmatrix refit = zmatrix_class::zmatrix_from_template(z, xyz);
  if (zmatrix_class::get_num_entries(refit) != n) __builtin_trap();
  (void)(refit == z);
}

}  // namespace

void zmatrix_reader(std::string_view input) {
  static const scratch_file file("input.zmat");
  file.write(input);
  quietly([&] { read_and_use(file.path()); });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::zmatrix_reader)
