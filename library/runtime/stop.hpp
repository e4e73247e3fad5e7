// Ending the program from anywhere in the library.
//
// Library code never calls exit(): it throws runtime::stop_exception, and the
// wrapper around each program's main (runtime/program.hpp) flushes every unit
// and returns the exit status.  Tests catch the same exception in process.
#pragma once

#include <string_view>

namespace runtime {

// Exit statuses of the whole system.
inline constexpr int exit_success = 0;        // normal end, also after --help
inline constexpr int exit_error = 1;          // an error the system detected and reported
inline constexpr int exit_io_failure = 2;     // unreadable number, other input/output failures
inline constexpr int exit_out_of_memory = 1;  // an allocation failed

// Thrown to end the program; whatever had to be said is already written.
struct stop_exception {
  int status;
};

// A stop without text.
[[noreturn]] void stop(int status);

// A stop with text: standard error receives "STOP " followed by the text.
[[noreturn]] void stop_with_text(std::string_view text, int status);

// The runtime's own input/output failure: one line "Error: " + what on
// standard error, exit status 2.
[[noreturn]] void io_failure(std::string_view what);

// An allocation failed: one line on standard error, exit status 1.
[[noreturn]] void out_of_memory();

}  // namespace runtime
