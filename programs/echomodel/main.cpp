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

void usage() {
  static constexpr std::string_view lines[] = {"",
                                               "echomodel just reads in a mol2 file and prints it out again.",
                                               "",
                                               "Usage: echomodel <mol2 file> <mol2 file> ...",
                                               "",
                                               "  Options:",
                                               "",
                                               "  --help          - print this message",
                                               ""};
  runtime::write_list_lines(runtime::stderr_unit, lines);
}

[[noreturn]] void fail_with_usage(std::string_view message) {
  runtime::write_list(runtime::stderr_unit, message);
  usage();
  runtime::stop(runtime::exit_error);
}

void body() {
  const std::vector<iso_varying_string::varying_string> myoptions{iso_varying_string::varying_string("help")};
  std::int32_t nbad = 0;
  cmdline_arguments::process_options(myoptions, &nbad);
  if (nbad > 0) fail_with_usage("ERROR! Unknown options: ");
  if (cmdline_arguments::option_exists("help")) {
    usage();
    runtime::stop(runtime::exit_success);
  }
  if (!cmdline_arguments::arguments_remaining()) {
    fail_with_usage("Must provide mol2 filenames as command line arguments");
  }
  mol2_class::mol2_object input;
  while (cmdline_arguments::arguments_remaining()) {
    const iso_varying_string::varying_string name = cmdline_arguments::next_argument();
    mol2_class::assign_from_filename(input, name.view());
    // The reader names a molecule after the first line that follows its
    // MOLECULE tag and is neither blank nor a comment, so only a file
    // without that record gives a blank name.  Written out, such a molecule
    // would be one that no reader takes back.
    if (input.name.is_blank()) {
      runtime::write_list(runtime::stderr_unit, "ERROR! No MOLECULE record in file: ", name.view());
      runtime::stop(runtime::exit_error);
    }
    mol2_class::print_mol2_to_stdout(input);
  }
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
