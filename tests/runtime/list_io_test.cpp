/*
 * Tests the runtime's list-directed output and input. Output is checked as strings from list_text
 * and as records from write_list and write_list_lines. Input goes through the one-value readers
 * and through list_reader, which walks a line item by item. Calls that may stop run inside
 * test_support::run_in_process, whose result holds the captured standard output, standard error
 * and any stop status; a refused read must stop with runtime::exit_io_failure.
 */
#include "runtime/list_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/support.hpp"

namespace {

using runtime::list_line;
using runtime::list_text;

// Integers right-align in twelve columns, so even the 32-bit minimum, eleven characters, keeps one
// leading blank; a 64-bit item takes a wider field.
TEST(FreeFormatLine, IntegerItemsTakeTwelveColumns) {
  EXPECT_EQ(list_text(4), "           4");
  EXPECT_EQ(list_text(-2147483647 - 1), " -2147483648");
  EXPECT_EQ(list_text(640, 480), "         640         480");
  EXPECT_EQ(list_text(std::int64_t{5}), "                    5");
}

// Each real item takes 17 columns: magnitudes from 0.1 to below 1e9 are fixed with nine
// significant digits and four trailing blanks, others put an exponent in those blanks. 0.1f is
// stored just above 0.1 and stays fixed as 0.100000001, while 0.0999999940f falls below 0.1 and
// goes to exponent form.
TEST(FreeFormatLine, RealItemsByMagnitude) {
  struct row {
    float value;
    const char* line;
  };
  const row rows[] = {
      {0.0f, "   0.00000000    "},
      {1.5f, "   1.50000000    "},
      {-1.5f, "  -1.50000000    "},
      {0.1f, "  0.100000001    "},
      {-0.25f, " -0.250000000    "},
      {123456789.0f, "   123456792.    "},
      {999999936.0f, "   999999936.    "},
      {1.0e9f, "   1.00000000E+09"},
      {-3.0e12f, "  -3.00000005E+12"},
      {0.0999999940f, "   9.99999940E-02"},
      {1.0e-30f, "   1.00000000E-30"},
      {std::numeric_limits<float>::infinity(), "         Infinity"},
      {-std::numeric_limits<float>::infinity(), "        -Infinity"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(list_text(r.value), r.line) << r.value;
    EXPECT_EQ(list_text(r.value).size(), 17u);
  }
  EXPECT_EQ(list_text(std::nanf("")), "              NaN");
}

TEST(FreeFormatLine, TextAndNumbersSeparate) {
  // Text after text joins directly; a number and a text after a number take
  // one separating blank.
  EXPECT_EQ(list_text("abc", "def"), " abcdef");
  // A number after text keeps its full field, so 3 follows eleven padding blanks; the whole line
  // opens with one blank.
  EXPECT_EQ(list_text("n =", 3), " n =           3");
  EXPECT_EQ(list_text(4, "img.mask"), "           4 img.mask");
  // Each text after a number gets one separating blank, which with the text's own leading blank
  // gives two.
  EXPECT_EQ(list_text("Error! Atoms ", 2, " and ", 3, " are coincident"),
            " Error! Atoms            2  and            3  are coincident");
  EXPECT_EQ(list_text(true, false), " T F");
  // No items give an empty string, yet one empty text still gives the line's opening blank.
  EXPECT_EQ(list_text(), "");
  EXPECT_EQ(list_text(""), " ");
}

TEST(FreeFormatLine, DoubleItems) {
  // Doubles take 25 columns with seventeen significant digits, and the exponent form has three
  // exponent digits.
  EXPECT_EQ(list_text(1.5), "   1.5000000000000000    ");
  EXPECT_EQ(list_text(1.0e20), "  1.0000000000000000E+020");
}

TEST(FreeFormatLine, WrittenAsOneRecord) {
  auto o = test_support::run_in_process([] {
    runtime::write_list(runtime::stdout_unit, "value", 7);
    runtime::write_list(runtime::stderr_unit, "FILE_FUNCTIONS :: No filename specified!");
    runtime::write_list(runtime::stdout_unit);
  });
  // Each write_list call makes one record ending in a newline; the call without items gives an
  // empty line.
  EXPECT_EQ(o.out, " value           7\n\n");
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: No filename specified!\n");
}

TEST(FreeFormatLine, LinesOfTextsWithEmptyLines) {
  const std::string_view texts[] = {"", "Usage: x [--help]", "", "  --help - this"};
  auto o = test_support::run_in_process([&] { runtime::write_list_lines(runtime::stderr_unit, texts); });
  // Empty texts become bare empty lines without the opening blank; other texts keep it, so two
  // leading blanks become three.
  EXPECT_EQ(o.err, "\n Usage: x [--help]\n\n   --help - this\n");
  EXPECT_EQ(o.out, "");
}

// ---------------------------------------------------------------- reading

struct int_case {
  const char* text;
  std::int32_t value;
};

TEST(FreeFormatRead, IntegersAccepted) {
  // Accepted: blanks around the value, a following comma, slash, semicolon, newline or
  // blank-separated rest, and a repeat count r*value, which yields the value even for the largest
  // 32-bit count.
  const int_case cases[] = {
      {"  42", 42}, {"42  ", 42}, {"42,7", 42},  {"42/", 42},         {"+5", 5},
      {"007", 7},   {"2*7", 7},   {"\t-3 x", -3}, {"-2147483648", -2147483647 - 1}, {"12 abc", 12},
      {"3;4", 3},   {"5\n", 5},  {"2147483647*7", 7},
  };
  for (const auto& c : cases) {
    auto o = test_support::run_in_process([&] { EXPECT_EQ(runtime::read_integer_value(c.text), c.value) << c.text; });
    EXPECT_FALSE(o.stop_status) << c.text << ": " << o.err;
  }
}

TEST(FreeFormatRead, IntegersRefusedWithStatusTwo) {
  // Refused: no value, characters joined to the digits, reals, a lone sign or point, values beyond
  // 32 bits, a leading separator or newline, a count without value, a zero count and quoted text.
  const char* refused[] = {"", "   ", "\t", "12a", "1.5", "1e3", "abc", "-", "+", ".",
                           "2147483648", "-2147483649", ",5", "/", "3*", "\n5", "'7'", "0*5",
                           // repeat counts beyond 32 bits, 4294967303 being 7 modulo 2^32
                           "2147483648*7", "99999999999*7", "4294967303*7", "99999999999999999999*7"};
  for (const char* text : refused) {
    auto o = test_support::run_in_process([&] { runtime::read_integer_value(text); });
    ASSERT_TRUE(o.stop_status) << '"' << text << '"';
    EXPECT_EQ(*o.stop_status, runtime::exit_io_failure) << text;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: cannot read", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST(FreeFormatRead, MessageNamesTextAndReason) {
  auto o = test_support::run_in_process([] { runtime::read_integer_value("12a"); });
  // The message gives item number, expected kind, the item, the whole text and the reason; with no
  // value at all the item clause is left out.
  EXPECT_EQ(o.err, "Error: cannot read item 1 (an integer) \"12a\" from \"12a\": it is not an integer\n");
  o = test_support::run_in_process([] { runtime::read_integer_value("2147483648"); });
  EXPECT_NE(o.err.find("outside -2147483648 to 2147483647"), std::string::npos) << o.err;
  o = test_support::run_in_process([] { runtime::read_real_value(""); });
  EXPECT_EQ(o.err, "Error: cannot read a number from \"\": there is no value\n");
}

struct real_case {
  const char* text;
  double value;
};

TEST(FreeFormatRead, RealsAccepted) {
  // Exponents may use e, D or q, or just a sign after the mantissa; both readers must accept each
  // text, the float matching the double value cast to float.
  const real_case cases[] = {
      {"5", 5},         {"5.", 5},         {".5", 0.5},      {"-0.25", -0.25}, {"1.5e3", 1500},
      {"1.5D3", 1500},  {"1.5q3", 1500},   {"1.5+3", 1500},  {"15E2", 1500},   {"1.5-3", 0.0015},
      {"+2.5E-1", 0.25}, {"1.0d0", 1.0},   {"3", 3},         {"2*0.5", 0.5},   {"1e-2,", 0.01},
  };
  for (const auto& c : cases) {
    double d = 0;
    float f = 0;
    auto o = test_support::run_in_process([&] {
      d = runtime::read_double_value(c.text);
      f = runtime::read_real_value(c.text);
    });
    ASSERT_FALSE(o.stop_status) << c.text << ": " << o.err;
    EXPECT_EQ(d, c.value) << c.text;
    EXPECT_EQ(f, static_cast<float>(c.value)) << c.text;
  }
}

TEST(FreeFormatRead, RealsRoundToTheTargetPrecision) {
  double d = 0;
  float f = 0;
  auto o = test_support::run_in_process([&] {
    d = runtime::read_double_value("0.1");
    f = runtime::read_real_value("0.1");
  });
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(f, 0.1f);
  // Beyond the single-precision range: infinity of that sign, or zero.
  o = test_support::run_in_process([&] {
    // 1e40 exceeds float range and gives infinity while the double reader keeps it; 1e-50
    // underflows to zero and 1.4e-45 gives the smallest denormal.
    f = runtime::read_real_value("1e40");
    d = runtime::read_double_value("1e40");
  });
  EXPECT_EQ(f, std::numeric_limits<float>::infinity());
  EXPECT_EQ(d, 1.0e40);
  o = test_support::run_in_process([&] { f = runtime::read_real_value("-1e40"); });
  EXPECT_EQ(f, -std::numeric_limits<float>::infinity());
  o = test_support::run_in_process([&] { f = runtime::read_real_value("1e-50"); });
  EXPECT_EQ(f, 0.0f);
  o = test_support::run_in_process([&] { f = runtime::read_real_value("1.4e-45"); });
  EXPECT_EQ(f, std::numeric_limits<float>::denorm_min());
  // Leading zeros do not make a small value large.
  o = test_support::run_in_process([&] { f = runtime::read_real_value("0000000000000000000000000000000000000000000001e-60"); });
  EXPECT_EQ(f, 0.0f);
}

TEST(FreeFormatRead, SpecialWords) {
  double d = 0;
  auto o = test_support::run_in_process([&] { d = runtime::read_double_value("-Infinity"); });
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  o = test_support::run_in_process([&] { d = runtime::read_double_value("inf"); });
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  o = test_support::run_in_process([&] { d = runtime::read_double_value("NaN(0x1)"); });
  EXPECT_TRUE(std::isnan(d));
  o = test_support::run_in_process([&] { d = runtime::read_double_value("nan"); });
  EXPECT_TRUE(std::isnan(d));
}

TEST(FreeFormatRead, RealsRefused) {
  const char* refused[] = {"abc", "1.5x", ".", "-", "1e", "1e+", "1.2.3", "e5", "infinit", "nan(", "1..2", "--1",
                           "2147483648*1.5", "99999999999*2"};
  for (const char* text : refused) {
    auto o = test_support::run_in_process([&] { runtime::read_double_value(text); });
    ASSERT_TRUE(o.stop_status) << text;
    EXPECT_EQ(*o.stop_status, runtime::exit_io_failure) << text;
  }
}

TEST(FreeFormatRead, LinesOfItems) {
  std::int32_t a = -1, b = -1, c = -1, d = -1;
  float x = -1;
  std::string t;
  auto o = test_support::run_in_process([&] {
    runtime::list_reader r("1, ,3 4.5 'a b''c' rest");
    EXPECT_TRUE(r.read(a));
    // A null item returns false and leaves the variable as it was, so b stays -1, yet it still
    // counts toward items_read.
    EXPECT_FALSE(r.read(b));  // empty item between two commas
    EXPECT_EQ(r.last_item(), "");
    EXPECT_TRUE(r.read(c));
    EXPECT_TRUE(r.read(x));
    EXPECT_EQ(r.last_item(), "4.5");
    EXPECT_TRUE(r.read_text(t));
    // A doubled quote inside quoted text reads as one quote; the trailing rest is never read.
    EXPECT_EQ(r.last_item(), "a b'c");
    EXPECT_EQ(r.items_read(), 5);
  });
  ASSERT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(x, 4.5f);
  EXPECT_EQ(t, "a b'c");

  a = b = c = d = -1;
  o = test_support::run_in_process([&] {
    runtime::list_reader r("2*8 3* 9 / 10");
    EXPECT_TRUE(r.read(a));
    EXPECT_TRUE(r.read(b));
    // 2*8 fills two reads, 3* gives three null items, then 9 is read; the slash makes every later
    // read null although 10 follows.
    EXPECT_EQ(r.last_item(), "8");  // the repeated value, without its count
    EXPECT_FALSE(r.read(c));
    EXPECT_EQ(r.last_item(), "");
    EXPECT_FALSE(r.read(c));
    EXPECT_FALSE(r.read(c));
    EXPECT_TRUE(r.read(d));
    // After the slash every item is null, whether or not the text goes on.
    EXPECT_FALSE(r.read(c));
    EXPECT_FALSE(r.read(c));
  });
  ASSERT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(a, 8);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(d, 9);
}

TEST(FreeFormatRead, StartPositionAndPosition) {
  std::int32_t v = 0;
  auto o = test_support::run_in_process([&] {
    runtime::list_reader r("ab 12 34", 2);
    EXPECT_TRUE(r.read(v));
    EXPECT_EQ(v, 12);
    // Reading starts at index 2, the blank after ab; after 12 the position is 6, past the
    // separating blank, where 34 begins.
    EXPECT_EQ(r.position(), 6u);
  });
  EXPECT_FALSE(o.stop_status);
}

TEST(FreeFormatRead, TooFewItemsIsAReadError) {
  auto o = test_support::run_in_process([] {
    runtime::list_reader r("1 2,");
    std::int32_t v;
    r.read(v);
    r.read(v);
    r.read(v);  // a comma at the end of the text announces no further item
  });
  ASSERT_TRUE(o.stop_status);
  EXPECT_EQ(*o.stop_status, runtime::exit_io_failure);
  // With no item text, the message names the kind only as an item and says the text ends before
  // it.
  EXPECT_EQ(o.err, "Error: cannot read item 3 (an item) from \"1 2,\": the text ends before it\n");
}

TEST(FreeFormatRead, MessageNamesFileAndLine) {
  test_support::temp_dir dir;
  std::string name = dir.file("atoms.txt");
  test_support::write_file(name, "1 2\n3 x\n");
  auto o = test_support::run_in_process([&] {
    ASSERT_TRUE(runtime::open_unit(20, name, {runtime::file_status::old_file}).ok());
    runtime::input_source source(20);
    std::string line;
    std::int32_t a, b;
    while (runtime::read_record(20, line)) {
      runtime::list_reader r(line);
      r.read(a);
      r.read(b);
    }
  });
  ASSERT_TRUE(o.stop_status);
  EXPECT_EQ(o.err, "Error: file \"" + name + "\", line 2: cannot read item 2 (an integer) \"x\" from \"3 x\": it is not an integer\n");
}

}  // namespace
