#include "core/varying_string_io.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

using namespace iso_varying_string;

TEST(VaryingStringIo, GetWholeLinesAndChunks) {
  std::string long_line(600, 'q');
  runtime::feed_stdin feed("hello world\n" + long_line + "\nhello world\n");
  varying_string s;
  std::int32_t status = 99;
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, "hello world");
  EXPECT_EQ(status, -2);
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, long_line);
  get_(s, 5, &status);
  EXPECT_EQ(s.chars, "hello");
  EXPECT_EQ(status, 0);
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, " world");
  status = 7;
  get_(s, 0, &status);
  EXPECT_EQ(s.chars, "");
  EXPECT_EQ(status, 7);  // nothing read, nothing set
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, "");
  EXPECT_EQ(status, -1);
}

TEST(VaryingStringIo, GetUpToSeparators) {
  runtime::feed_stdin feed("a,b;c\r\nabc,d\n");
  varying_string s, sep;
  std::int32_t status = 99;
  get_set_ch(s, ",;", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "a");
  EXPECT_EQ(sep.chars, ",");
  get_set_vs(s, var_str_(",;"), &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "b");
  EXPECT_EQ(sep.chars, ";");
  get_set_ch(s, ",;", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "c");
  EXPECT_EQ(sep.chars, "");
  EXPECT_EQ(status, -2);
  get_set_ch(s, ",", &sep, 2, &status);
  EXPECT_EQ(s.chars, "ab");
  EXPECT_EQ(status, 0);
  get_set_ch(s, ",", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "c");
  EXPECT_EQ(sep.chars, ",");
}

TEST(VaryingStringIo, PutContinuesTheLine) {
  auto o = test_support::run_in_process([] {
    put_ch("ab");
    put_line_ch("cd");
    put_line_vs(varying_string());
    put_line_unit_ch(runtime::stderr_unit, "x  ");
    put_vs(var_str_("tail "));
  });
  EXPECT_EQ(o.out, "abcd\n\ntail ");
  EXPECT_EQ(o.err, "x  \n");
}

TEST(VaryingStringIo, FailuresThroughTheStatus) {
  std::int32_t status = 0;
  varying_string s;
  auto o = test_support::run_in_process([&] {
    put_unit_ch(77, "x", &status);
    EXPECT_EQ(status, 1);
    get_unit(78, s, std::nullopt, &status);
    EXPECT_EQ(status, 1);
    put_line_unit_ch(runtime::stdin_unit, "x", &status);
    EXPECT_EQ(status, 1);
    put_unit_ch(77, "x");  // without a status: the input/output failure
  });
  EXPECT_EQ(o.stop_status, runtime::exit_io_failure);
}

}  // namespace
