/*
 * Each stop writes its line, if it has one, to the standard error unit and then throws
 * stop_exception; run_program catches it, closes every unit and returns the status.
 */
#include "runtime/stop.hpp"

#include <string>

#include "runtime/units.hpp"

namespace runtime {

void stop(int status) { throw stop_exception{status}; }

void stop_with_text(std::string_view text, int status) {
  std::string line = "STOP ";
  line.append(text);
  write_record(stderr_unit, line);
  throw stop_exception{status};
}

void io_failure(std::string_view what) {
  std::string line = "Error: ";
  line.append(what);
  write_record(stderr_unit, line);
  throw stop_exception{exit_io_failure};
}

// exit_out_of_memory is 1, the same number as exit_error, so the exit status alone does not tell
// the two apart.
void out_of_memory() {
  write_record(stderr_unit, "Error: out of memory");
  throw stop_exception{exit_out_of_memory};
}

}  // namespace runtime
