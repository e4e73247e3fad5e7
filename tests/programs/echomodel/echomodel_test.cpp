// echomodel run end to end on the case folders beside this file.
#include <gtest/gtest.h>

#include "support/cases.hpp"

namespace {

const std::string cases_dir = std::string(SUITE_TEST_FIXTURES) + "/cases";

class EchomodelCase : public testing::TestWithParam<std::string> {};

TEST_P(EchomodelCase, MatchesItsFolder) { test_support::run_case("echomodel", cases_dir + "/" + GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, EchomodelCase, testing::ValuesIn(test_support::case_names(cases_dir)),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
