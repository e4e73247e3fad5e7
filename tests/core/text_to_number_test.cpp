/*
 * Checks the string-to-number readers for int32, float and double. They read from plain and
 * varying strings, as returning functions, as assign_ forms that write their first argument, and
 * over arrays. Reads run inside test_support::run_in_process, so a refusal shows as a stop status,
 * 2 for unreadable text, with a message on the error stream.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/string_functions.hpp"
#include "support/support.hpp"

namespace {

using namespace string_functions;
using iso_varying_string::var_str_;
using iso_varying_string::varying_string;

TEST(TextToNumber, ScalarForms) {
  std::int32_t i = 0;
  float r = 0;
  double d = 0;
  auto o = test_support::run_in_process([&] {
    EXPECT_EQ(str_to_int("  42"), 42);
    // A comma ends the number.
    EXPECT_EQ(str_to_int("42,7"), 42);
    // Written as an expression because 2147483648 alone has no int32 form.
    EXPECT_EQ(varstr_to_int(var_str_("-2147483648")), -2147483647 - 1);
    EXPECT_EQ(str_to_real("3"), 3.0f);
    EXPECT_EQ(str_to_double("1.0d0"), 1.0);
    // Too large for float, the value reads as infinity, while double holds it.
    EXPECT_EQ(str_to_real("1e40"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(str_to_double("1e40"), 1.0e40);
    // Read at double precision, not widened from single.
    EXPECT_EQ(varstr_to_double(var_str_("0.1")), 0.1);
    EXPECT_EQ(varstr_to_real(var_str_("0.1")), 0.1f);
    assign_str_to_int(i, "7 ");
    assign_varstr_to_real(r, var_str_("2.5"));
    assign_varstr_to_double(d, var_str_("-1.25e-1"));
  });
  // Any stop during the reads fails here and prints the error text.
  ASSERT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(i, 7);
  EXPECT_EQ(r, 2.5f);
  EXPECT_EQ(d, -0.125);
}

TEST(TextToNumber, RefusalsEndWithStatusTwo) {
  // Out-of-range values, empty or blank text, trailing characters, an exponent in an integer and a
  // leading comma are all refused.
  const std::function<void()> calls[] = {
      [] { str_to_int("2147483648"); },
      [] { str_to_int(""); },
      [] { varstr_to_int(varying_string()); },
      [] { str_to_real("   "); },
      [] { str_to_double("1.5x"); },
      [] { str_to_int("1e3"); },
      [] { str_to_int(",5"); },
  };
  for (const auto& call : calls) {
    auto o = test_support::run_in_process(call);
    ASSERT_TRUE(o.stop_status);
    EXPECT_EQ(*o.stop_status, 2);
    // rfind from position 0 checks that the message begins with the prefix.
    EXPECT_EQ(o.err.rfind("Error: cannot read ", 0), 0u) << o.err;
  }
}

TEST(TextToNumber, ArrayForms) {
  std::vector<std::int32_t> ints(4, -1);
  std::vector<double> doubles;
  std::vector<varying_string> source{var_str_("1"), var_str_("22"), var_str_("333")};
  std::vector<std::string> texts{"0.5", "  -2"};
  auto o = test_support::run_in_process([&] {
    // Only as many integers as there are sources are written, so the fourth keeps −1.
    assign_varstr_to_int_array(ints, source);
    // The empty double vector ends up with one value per text.
    assign_str_to_double_array(doubles, texts);
  });
  ASSERT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 22, 333, -1}));
  EXPECT_EQ(doubles, (std::vector<double>{0.5, -2.0}));
}

}  // namespace
