// End-to-end cases kept as folders: tests/programs/<name>/cases/<case>/ holds
//   args     the command-line arguments, one per line (may be missing: none)
//   in/      files copied into an empty working folder before the run
//   stdout   the exact expected standard output (missing: empty)
//   stderr   the exact expected standard error (missing: empty)
//   status   the expected exit status (missing: 0)
//   out/     files expected in the working folder after the run, byte for byte
// After the run the working folder holds exactly the files of in/ and out/
// (a file of in/ that the program deletes is listed in a file `deleted`).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The case folders below dir, sorted by name.
std::vector<std::string> case_names(const std::string& dir);

// Runs one case and reports every difference through GoogleTest.
void run_case(const std::string& program, const std::string& case_dir);

}  // namespace test_support
