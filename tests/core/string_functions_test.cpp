/*
 * Checks the text helpers: ASCII case maps and character classes, the word and token readers
 * getword and gettext, delimiter counting and splitting, joins, and expand_range. getword and
 * gettext take a 1-based position, read from it and advance it past what they read. expand_range
 * turns "a-b" text into a list of integers. Its failures run through test_support::run_in_process
 * and are judged by stop status and the two output streams.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "core/string_functions.hpp"
#include "support/support.hpp"

namespace {

namespace sf = string_functions;
using iso_varying_string::varying_string;

// Copies the elements in order so they can be compared with a vector.
std::vector<std::int32_t> contents(const variable_array::allocatable<std::int32_t>& a) {
  return std::vector<std::int32_t>(a.begin(), a.end());
}

TEST(CaseMaps, OnlyAsciiLettersChangeAndHighBytesBecomeNul) {
  const std::string text = std::string("abc-XYZ 09 \xc3\xa9\x7f");
  const std::string nul2("\0\0", 2);
  // Each byte above 127 becomes NUL in every case map, while byte 127 and non-letters pass
  // unchanged.
  EXPECT_EQ(sf::upper_case(text), "ABC-XYZ 09 " + nul2 + "\x7f");
  EXPECT_EQ(sf::lower_case(text), "abc-xyz 09 " + nul2 + "\x7f");
  EXPECT_EQ(sf::toggle_case(text), "ABC-xyz 09 " + nul2 + "\x7f");
  // These four characters sit just outside the letter ranges and must stay as they are.
  EXPECT_EQ(sf::upper_case("@[`{"), "@[`{");

  std::string in_place = "aB\xff";
  // The _sub forms change their argument in place rather than returning a copy.
  sf::toggle_case_sub(in_place);
  EXPECT_EQ(in_place, std::string("Ab\0", 3));
  std::array<char, 3> field = {'m', 'N', '1'};
  sf::upper_case_sub(std::span<char>(field));
  EXPECT_EQ(std::string(field.data(), 3), "MN1");
  std::vector<std::string> list = {"Ab", "", "cD "};
  sf::lower_case_array_sub(list);
  EXPECT_EQ(list, (std::vector<std::string>{"ab", "", "cd "}));
}

TEST(CharacterTests, ClassesIgnoreOuterBlanks) {
  // Blanks at both ends are ignored but a tab is not, and empty or all-blank text passes every
  // class. A sign, point or inner blank fails numeric. Lower case holds when no capital letter
  // appears and upper case when no small letter does, so digits and bytes above 127 pass both.
  struct {
    std::string text;
    bool numeric, alpha, lower, upper;
  } const cases[] = {
      {"  42  ", true, false, true, true},
      {"", true, true, true, true},
      {"   ", true, true, true, true},
      {"4 2", false, false, true, true},
      {"-5", false, false, true, true},
      {"1.5", false, false, true, true},
      {"\t42", false, false, true, true},
      {" abcXYZ ", false, true, false, false},
      {"abc", false, true, true, false},
      {"A1!", false, false, false, true},
      {"a1!", false, false, true, false},
      {"\xc3\xa9", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(sf::is_numeric(c.text), c.numeric);
    EXPECT_EQ(sf::is_alpha(c.text), c.alpha);
    EXPECT_EQ(sf::is_lower_case(c.text), c.lower);
    EXPECT_EQ(sf::is_upper_case(c.text), c.upper);
  }
}

TEST(CharacterTests, InMapOfTheUpperCaseTable) {
  const auto& upper = sf::upper_case_table();
  // The expectations match each character having to map to itself in the table: a small letter
  // fails, a byte above 127 fails because it maps to NUL, and NUL itself passes.
  EXPECT_TRUE(sf::is_in_map("ABC 1-2", upper));
  EXPECT_TRUE(sf::is_in_map("", upper));
  EXPECT_FALSE(sf::is_in_map("ABc", upper));
  EXPECT_FALSE(sf::is_in_map("AB\xe9", upper));
  EXPECT_TRUE(sf::is_in_map(std::string("\0", 1), upper));
}

// pos is the 1-based start on input and the place after the read on output.
struct token_case {
  std::string line;
  std::int32_t pos;
  std::string result;
  std::int32_t pos_after;
};

TEST(Getword, WholeWordPaddedToTheRestOfTheLine) {
  // The word is padded with blanks to the length of the line from pos on. "  12 ab,cd" has 10
  // characters, so from 1 "ab" is padded to 10, and from 9 "cd" fills the 2 left. A word starts at
  // a letter, so "12 34" yields only blanks and leaves pos at 1. A pos past the end gives "" and
  // leaves pos unchanged, and pos 0 reads as 1.
  const token_case cases[] = {
      {"  12 ab,cd", 1, "ab        ", 9},
      {"  12 ab,cd", 9, "cd", 11},
      {"abc", 1, "abc", 4},
      {"x abc", 2, "abc ", 6},
      {"12 34", 1, "     ", 1},
      {"12,34", 3, "   ", 4},
      {"1.0E+00 C.3", 1, "E+00       ", 8},
      {"1 C1 0.0 0.0 0.0 C.3 1", 1, "C1                    ", 5},
      {"1 C1 0.0 0.0 0.0 C.3 1", 6, "C.3              ", 21},
      {"a\tb", 1, "a  ", 2},
      {"\xe9z", 1, "z ", 3},
      {"ab", 3, "", 3},
      {"ab", 7, "", 7},
      {"", 1, "", 1},
      {"ab", 0, "ab", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.line + "' from " + std::to_string(c.pos));
    std::int32_t pos = c.pos;
    std::string word = sf::getword(c.line, pos);
    EXPECT_EQ(word, c.result);
    EXPECT_EQ(pos, c.pos_after);
  }
}

TEST(Gettext, TokenPaddedTo2000) {
  // A token ends at a blank or control byte but keeps commas and bytes above 127. It is padded to
  // 2000, and pos lands one past it.
  const token_case cases[] = {
      {"  ATOM  ", 1, "ATOM", 7},
      {"@<TRIPOS>ATOM", 1, "@<TRIPOS>ATOM", 14},
      {"a,b c", 1, "a,b", 4},
      {"a,b c", 4, "c", 6},
      {"   ", 2, "", 2},
      {"", 1, "", 1},
      {"x\x01y", 1, "x", 2},
      {"\xe9\xe8 z", 1, "\xe9\xe8", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.line + "' from " + std::to_string(c.pos));
    std::int32_t pos = c.pos;
    auto token = sf::gettext(c.line, pos);
    EXPECT_EQ(token.view(), runtime::padded(c.result, 2000));
    EXPECT_EQ(pos, c.pos_after);
  }
  // A 2500-character token is cut to 2000, but pos still moves past all of it, to 2501.
  std::string long_token(2500, 'q');
  std::int32_t pos = 1;
  EXPECT_EQ(sf::gettext(long_token, pos).view(), std::string(2000, 'q'));
  EXPECT_EQ(pos, 2501);
}

TEST(CountAndSplit, FieldsKeepBlanksAndEmptyOnes) {
  // Every character of the text that appears in d counts, so n delimiters give n + 1 fields. Empty
  // fields and blanks inside fields are kept, and an empty d splits nothing. The NUL case shows
  // lengths come from the strings, not from a terminator.
  struct {
    std::string text, d;
    std::vector<std::string> fields;
  } const cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"a,", ",", {"a", ""}},
      {",a", ",;", {"", "a"}},
      {"", ",", {""}},
      {" a , b  ", ",", {" a ", " b  "}},
      {"a,b", "", {"a,b"}},
      {std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.d + "'");
    EXPECT_EQ(sf::count_character(c.text, c.d), static_cast<std::int32_t>(c.fields.size()) - 1);
    EXPECT_EQ(sf::count_character_vstr(iso_varying_string::var_str_(c.text), c.d),
              static_cast<std::int32_t>(c.fields.size()) - 1);
    std::vector<std::string> got;
    for (const auto& f : sf::split_string(c.text, c.d)) got.push_back(f.chars);
    EXPECT_EQ(got, c.fields);
  }
  // Adjacent delimiters each count: two blanks in the middle and one at the end give 3.
  EXPECT_EQ(sf::count_character("a  b ", " "), 3);
}

TEST(Join, DelimiterBetweenElementsAtFullLength) {
  const std::vector<varying_string> two = {iso_varying_string::var_str_("a"), iso_varying_string::var_str_("bc")};
  const std::vector<varying_string> one = {iso_varying_string::var_str_("x")};
  const std::vector<varying_string> none;
  // The delimiter goes only between elements, so one element or none gets no delimiter.
  EXPECT_EQ(sf::join_varstring(two, ", "), "a, bc");
  EXPECT_EQ(sf::join_varstring(one, "--"), "x");
  EXPECT_EQ(sf::join_varstring(none, "--"), "");
  EXPECT_EQ(sf::join_varstring_nodelim(two), "abc");
  const std::vector<std::string> texts = {"ab ", "c  "};
  // Fixed texts join at full length, trailing blanks included.
  EXPECT_EQ(sf::join_string(texts, "-"), "ab -c  ");
  EXPECT_EQ(sf::join_string_nodelim(texts), "ab c  ");
  EXPECT_EQ(sf::join_string({}, "-"), "");
}

TEST(ExpandRange, ReplacesTheListKeepingItsLowerBound) {
  // A descending range counts down, and blanks around the numbers and the dash are allowed. A
  // range ending at the int32 maximum stops there without overflow.
  struct {
    std::string text;
    std::vector<std::int32_t> values;
  } const cases[] = {
      {"10", {10}},
      {"3-7", {3, 4, 5, 6, 7}},
      {"7-3", {7, 6, 5, 4, 3}},
      {"4-4", {4}},
      {" 2 - 5 ", {2, 3, 4, 5}},
      {"2147483645-2147483647", {2147483645, 2147483646, 2147483647}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    variable_array::allocatable<std::int32_t> fresh;
    sf::expand_range(c.text, fresh);
    // An array without storage is given storage with lower bound 1.
    EXPECT_TRUE(fresh.allocated());
    EXPECT_EQ(fresh.lbound(), 1);
    EXPECT_EQ(contents(fresh), c.values);

    // An array already holding elements keeps its lower bound 0, though its size changes from 8.
    variable_array::allocatable<std::int32_t> held({9, 9, 9, 9, 9, 9, 9, 9}, 0);
    sf::expand_range(c.text, held);
    EXPECT_EQ(held.lbound(), 0);
    EXPECT_EQ(contents(held), c.values);
  }
  variable_array::allocatable<std::int32_t> empty_at_5;
  // An allocated but empty array counts as lower bound 1, so the new list starts at 1 rather than
  // 5.
  empty_at_5.allocate(0, 5);
  sf::expand_range("2-3", empty_at_5);
  EXPECT_EQ(empty_at_5.lbound(), 1);
  EXPECT_EQ(contents(empty_at_5), (std::vector<std::int32_t>{2, 3}));
}

TEST(ExpandRange, UnreadableRangesEndTheProgramWithTheReadError) {
  // Each unreadable text stops with status 2 and writes only to the error stream. The first two
  // give a fixed message about extra dashes, and the rest need only some message.
  struct {
    std::string text, message;
  } const cases[] = {
      {"1-2-3", "Error: cannot read a range from \"1-2-3\": it holds more than one \"-\"\n"},
      {"-3-1", "Error: cannot read a range from \"-3-1\": it holds more than one \"-\"\n"},
      {"-5", ""},
      {"3-", ""},
      {"a-b", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    variable_array::allocatable<std::int32_t> list = {1, 2};
    auto o = test_support::run_in_process([&] { sf::expand_range(c.text, list); });
    EXPECT_EQ(o.stop_status, 2);
    EXPECT_EQ(o.out, "");
    if (!c.message.empty()) {
      EXPECT_EQ(o.err, c.message);
    } else {
      EXPECT_NE(o.err, "");
    }
    // The list's old contents survive the stop.
    EXPECT_EQ(contents(list), (std::vector<std::int32_t>{1, 2}));
  }
}

TEST(ExpandRange, RangeLongerThanAnArrayIsTheFailedAllocation) {
  variable_array::allocatable<std::int32_t> list;
  auto o = test_support::run_in_process([&] { sf::expand_range("-2147483648", list); });
  EXPECT_EQ(o.stop_status, 2);  // a negative number cannot be written
  // 0 to 2147483647 would be 2^31 elements, one more than int32 can count, so it stops with status
  // 1 and the allocation message on standard output.
  o = test_support::run_in_process([&] { sf::expand_range("0-2147483647", list); });
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.out, " module variable_array :: Error in allocating space for buffer array:         5014\n");
  EXPECT_FALSE(list.allocated());
}

}  // namespace
