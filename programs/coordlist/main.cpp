// coordlist: for every MOL2 file named, the atom count and one line per
// atom with its name and Cartesian coordinates, on standard output.  Every
// argument is a file name: the program takes no options.
#include <cstddef>
#include <string>
#include <vector>

#include "core/cmdline_arguments.hpp"
#include "molecular/mol2_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace {

void body() {
  if (!cmdline_arguments::arguments_remaining()) {
    runtime::write_list(runtime::stderr_unit, "Must provide mol2 file(s) as command line argument(s)");
    runtime::stop(runtime::exit_error);
  }
  mol2_class::mol2_object mol;
  std::string line;
  while (cmdline_arguments::arguments_remaining()) {
    const iso_varying_string::varying_string name = cmdline_arguments::next_argument();
    mol2_class::assign_from_filename(mol, name.view());
    const point_set::points coords = mol2_class::get_all_coords(mol);
    const std::vector<runtime::fixed_text<6>> labels = mol2_class::get_all_atom_labels(mol);
    const std::int32_t count = mol2_class::get_num_atoms(mol);
    line.clear();
    runtime::fmt::put_i(line, count, 0);
    runtime::write_record(runtime::stdout_unit, line);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      line.assign(labels[i].view());
      for (std::size_t row = 0; row < 3; ++row) runtime::fmt::put_f(line, coords(row, i), 10, 4);
      runtime::write_record(runtime::stdout_unit, line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
