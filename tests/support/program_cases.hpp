// One GoogleTest per end-to-end case folder of a program: the folders under
// cases/ beside the test file that uses the macro (see cases.hpp).  Each
// test is named after its folder, so that a failure names the case.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/cases.hpp"

#define SUITE_PROGRAM_CASES(suite, program)                                                              \
  class suite : public ::testing::TestWithParam<std::string> {};                                        \
  TEST_P(suite, Runs) { test_support::run_case(program, std::string(SUITE_TEST_FIXTURES) + "/cases/" + GetParam()); } \
  INSTANTIATE_TEST_SUITE_P(Cases, suite,                                                                \
                           ::testing::ValuesIn(test_support::case_names(std::string(SUITE_TEST_FIXTURES) + "/cases")), \
                           [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })
