// coordlist run end to end on the case folders beside this file.
#include "support/program_cases.hpp"

namespace {

SUITE_PROGRAM_CASES(CoordlistCase, "coordlist");

}  // namespace
