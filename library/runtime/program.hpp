// The frame around every program's main: it holds the command line for the
// library, runs the program body, turns a stop into its exit status and
// makes sure every unit is written out before the process ends.
#pragma once

#include <string>
#include <vector>

namespace runtime {

// int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
int run_program(int argc, char** argv, void (*body)());

// The command-line arguments, the program name not counted.
int command_argument_count();
// Argument i, 1-based; empty outside 1..count.
const std::string& command_argument(int i);

// Replaces the command line (for tests of code that reads it).
void set_command_arguments(std::vector<std::string> arguments);

}  // namespace runtime
