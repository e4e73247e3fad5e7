// echomodel run end to end on the case folders beside this file.
#include "support/program_cases.hpp"

namespace {

SUITE_PROGRAM_CASES(EchomodelCase, "echomodel");

}  // namespace
