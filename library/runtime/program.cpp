#include "runtime/program.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace runtime {
namespace {
std::vector<std::string> arguments;
const std::string no_argument;
}  // namespace

int command_argument_count() { return static_cast<int>(arguments.size()); }

const std::string& command_argument(int i) {
  if (i < 1 || i > command_argument_count()) return no_argument;
  return arguments[static_cast<std::size_t>(i - 1)];
}

void set_command_arguments(std::vector<std::string> args) { arguments = std::move(args); }

int run_program(int argc, char** argv, void (*body)()) {
  int status = exit_success;
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    set_command_arguments(std::move(args));
    body();
  } catch (const stop_exception& s) {
    status = s.status;
  } catch (const std::bad_alloc&) {
    try {
      out_of_memory();
    } catch (const stop_exception& s) {
      status = s.status;
    }
  } catch (const std::length_error&) {
    try {
      out_of_memory();
    } catch (const stop_exception& s) {
      status = s.status;
    }
  }
  // Everything still pending reaches its file; a failure there is an
  // input/output failure of the run.  After a failure no output written
  // whole takes the place of its final file.
  try {
    close_all_units(status == exit_success);
  } catch (const stop_exception& s) {
    if (status == exit_success) status = s.status;
  }
  return status;
}

}  // namespace runtime
