// echomodel: reads each MOL2 file named and writes the molecule again, in
// the system's own MOL2 layout, on standard output.
#include <string_view>
#include <vector>

#include "core/cmdline_arguments.hpp"
#include "molecular/mol2_class.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace {

// Free-format lines; an empty entry is a line without items.
void usage() {
  for (std::string_view text : {"", "echomodel just reads in a mol2 file and prints it out again.", "",
                                "Usage: echomodel <mol2 file> <mol2 file> ...", "", "  Options:", "",
                                "  --help          - print this message", ""}) {
    if (text.empty()) {
      runtime::write_list(runtime::stderr_unit);
    } else {
      runtime::write_list(runtime::stderr_unit, text);
    }
  }
}

void body() {
  const std::vector<iso_varying_string::varying_string> myoptions{iso_varying_string::varying_string("help")};
  std::int32_t nbad = 0;
  cmdline_arguments::process_options(myoptions, &nbad);
  if (nbad > 0) {
    runtime::write_list(runtime::stderr_unit, "ERROR! Unknown options: ");
    usage();
    runtime::stop(runtime::exit_error);
  }
  if (cmdline_arguments::option_exists("help")) {
    usage();
    runtime::stop(runtime::exit_success);
  }
  if (!cmdline_arguments::arguments_remaining()) {
    runtime::write_list(runtime::stderr_unit, "Must provide mol2 filenames as command line arguments");
    usage();
    runtime::stop(runtime::exit_error);
  }
  mol2_class::mol2_object input;
  while (cmdline_arguments::arguments_remaining()) {
    const iso_varying_string::varying_string name = cmdline_arguments::next_argument();
    mol2_class::assign_from_filename(input, name.view());
    mol2_class::print_mol2_to_stdout(input);
  }
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
