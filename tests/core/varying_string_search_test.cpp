/*
 * Checks the search and edit functions on varying strings against tables of cases. Each case runs
 * through every mix of varying_string and plain-text arguments, so all forms must agree. Positions
 * count from 1, and 0 means nothing was found. Bounds outside the string are clamped rather than
 * refused, and a string with no storage acts as the empty string. repeat_ is checked on its own,
 * including the counts that end the program.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/varying_string.hpp"
#include "support/support.hpp"

namespace {

namespace vs = iso_varying_string;
using vs::varying_string;

varying_string V(std::string_view s) { return vs::var_str_(s); }

// Each search runs in all three argument forms; they must agree.
struct search_case {
  std::string s, arg;
  bool back;
  // index is where arg starts as a substring, scan is the first character of s found in the set
  // arg, and verify is the first one not in it. Each is counted from the end when back is set.
  std::int32_t index, scan, verify;
};

TEST(VaryingStringSearch, IndexScanVerifyInEveryForm) {
  // In "hello" with "lo", scan finds 'l' at 3 forward and 'o' at 5 backward, and verify finds 'h'
  // at 1 and 'e' at 2. An empty arg is found at 1, or at length plus 1 from the back; scan then
  // finds nothing and verify stops at the first or last character.
  const search_case cases[] = {
      // s        arg      back  index scan verify
      {"abcb", "b", false, 2, 2, 1},
      {"abcb", "b", true, 4, 4, 3},
      {"abc", "", false, 1, 0, 1},
      {"abcd", "", true, 5, 0, 4},
      {"abc", "abcde", false, 0, 1, 0},
      {"hello", "lo", false, 4, 3, 1},
      {"hello", "lo", true, 4, 5, 2},
      {"aabc", "a", false, 1, 1, 3},
      {"aabc", "a", true, 2, 2, 4},
      {"aaa", "a", false, 1, 1, 0},
      {"", "a", false, 0, 0, 0},
      {"", "", true, 1, 0, 0},
      // A trailing blank of an argument counts; nothing is padded.
      {"ab", "b ", false, 0, 2, 1},
      {"a b", " ", false, 2, 2, 1},
      // Bytes compare as bytes, NUL and high bytes included.
      {std::string("x\0y\xe9", 4), std::string("\xe9", 1), false, 4, 4, 1},
      {std::string("x\0y", 3), std::string("\0", 1), true, 2, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("s='" + c.s + "' arg='" + c.arg + "' back=" + std::to_string(c.back));
    const varying_string s = V(c.s), arg = V(c.arg);
    EXPECT_EQ(vs::index_vs_vs(s, arg, c.back), c.index);
    EXPECT_EQ(vs::index_vs_ch(s, c.arg, c.back), c.index);
    EXPECT_EQ(vs::index_ch_vs(c.s, arg, c.back), c.index);
    EXPECT_EQ(vs::scan_vs_vs(s, arg, c.back), c.scan);
    EXPECT_EQ(vs::scan_vs_ch(s, c.arg, c.back), c.scan);
    EXPECT_EQ(vs::scan_ch_vs(c.s, arg, c.back), c.scan);
    EXPECT_EQ(vs::verify_vs_vs(s, arg, c.back), c.verify);
    EXPECT_EQ(vs::verify_vs_ch(s, c.arg, c.back), c.verify);
    EXPECT_EQ(vs::verify_ch_vs(c.s, arg, c.back), c.verify);
  }
}

// A default varying_string counts as empty in every role. The empty target is found at 1 or 4 in
// "abc", and inserting at 3 into it clamps to its end, giving "x".
TEST(VaryingStringSearch, StringWithoutStorageIsEmpty) {
  const varying_string none;
  EXPECT_EQ(vs::index_vs_vs(V("abc"), none), 1);
  EXPECT_EQ(vs::index_vs_vs(V("abc"), none, true), 4);
  EXPECT_EQ(vs::verify_vs_vs(V("abc"), none, true), 3);
  EXPECT_EQ(vs::scan_vs_ch(none, "abc"), 0);
  EXPECT_EQ(vs::extract_vs(none, 1, 5).chars, "");
  EXPECT_EQ(vs::insert_vs_ch(none, 3, "x").chars, "x");
  EXPECT_EQ(vs::replace_vs_vs_vs_target(none, none, V("r")).chars, "r");
}

using opt = std::optional<std::int32_t>;

struct range_case {
  std::string s;
  // An absent start counts as 1 and an absent finish as the length, as the rows without them show.
  opt start, finish;
  std::string extract, remove;
};

TEST(VaryingStringEdit, ExtractAndRemoveClampTheirRange) {
  // Bounds clamp to 1..length: start 0 acts as 1, finish 99 as 6, and start 5 past finish 3
  // selects nothing, so remove leaves the whole string. The int32 extremes clamp the same way.
  const range_case cases[] = {
      {"abcdef", 2, 4, "bcd", "aef"},
      {"abcdef", 0, std::nullopt, "abcdef", ""},
      {"abcdef", 5, 3, "", "abcdef"},
      {"abcdef", 4, 99, "def", "abc"},
      {"abcdef", 3, std::nullopt, "cdef", "ab"},
      {"abcdef", std::nullopt, 2, "ab", "cdef"},
      {"abcdef", std::nullopt, std::nullopt, "abcdef", ""},
      {"abcdef", 7, std::nullopt, "", "abcdef"},
      {"abcdef", -2147483647 - 1, 2147483647, "abcdef", ""},
      {"abcdef", 2147483647, 2147483647, "", "abcdef"},
      {"ab  ", 2, std::nullopt, "b  ", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " " + std::to_string(c.start.value_or(-99)) + ":" + std::to_string(c.finish.value_or(-99)));
    EXPECT_EQ(vs::extract_vs(V(c.s), c.start, c.finish).chars, c.extract);
    EXPECT_EQ(vs::extract_ch(c.s, c.start, c.finish).chars, c.extract);
    EXPECT_EQ(vs::remove_vs(V(c.s), c.start, c.finish).chars, c.remove);
    EXPECT_EQ(vs::remove_ch(c.s, c.start, c.finish).chars, c.remove);
  }
}

struct insert_case {
  std::string s;
  std::int32_t start, finish;
  // insert puts sub before position start, and fixed replaces start..finish. overwrite writes sub
  // over the characters from start on and may grow the string.
  std::string sub, insert, fixed, overwrite;
};

// insert at start; replace start..finish; overwrite from start.
TEST(VaryingStringEdit, InsertReplaceAndOverwriteInEveryForm) {
  // In "abc", start 2 with "XY" inserts before 'b' ("aXYbc"). Finish 1 below start makes the fixed
  // form a plain insertion, and overwriting from 2 covers "bc" ("aXY"). A start beyond the end
  // appends, and an empty sub over 2..3 deletes "bc".
  const insert_case cases[] = {
      {"abc", 2, 1, "XY", "aXYbc", "aXYbc", "aXY"},
      {"abc", 0, -1, "XY", "XYabc", "XYabc", "XYc"},
      {"abc", 10, 12, "XY", "abcXY", "abcXY", "abcXY"},
      {"abcdef", 2, 4, "X", "aXbcdef", "aXef", "aXcdef"},
      {"abcdef", 3, 2, "X", "abXcdef", "abXcdef", "abXdef"},
      {"abcdef", 5, 99, "XY", "abcdXYef", "abcdXY", "abcdXY"},
      {"abcd", 2, 3, "XY", "aXYbcd", "aXYd", "aXYd"},
      {"ab", 2, 3, "XY", "aXYb", "aXY", "aXY"},
      {"ab", 5, 6, "XY", "abXY", "abXY", "abXY"},
      {"abc", 2, 3, "", "abc", "a", "abc"},
      {"", 1, 1, "XY", "XY", "XY", "XY"},
      {"abc", -2147483647 - 1, 2147483647, "Z", "Zabc", "Z", "Zbc"},
      {"abc", 2147483647, 2147483647, "Z", "abcZ", "abcZ", "abcZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " " + std::to_string(c.start) + ":" + std::to_string(c.finish) + " " + c.sub);
    const varying_string s = V(c.s), sub = V(c.sub);
    EXPECT_EQ(vs::insert_vs_vs(s, c.start, sub).chars, c.insert);
    EXPECT_EQ(vs::insert_vs_ch(s, c.start, c.sub).chars, c.insert);
    EXPECT_EQ(vs::insert_ch_vs(c.s, c.start, sub).chars, c.insert);
    EXPECT_EQ(vs::insert_ch_ch(c.s, c.start, c.sub).chars, c.insert);
    EXPECT_EQ(vs::replace_vs_vs_fixed(s, c.start, c.finish, sub).chars, c.fixed);
    EXPECT_EQ(vs::replace_vs_ch_fixed(s, c.start, c.finish, c.sub).chars, c.fixed);
    EXPECT_EQ(vs::replace_ch_vs_fixed(c.s, c.start, c.finish, sub).chars, c.fixed);
    EXPECT_EQ(vs::replace_ch_ch_fixed(c.s, c.start, c.finish, c.sub).chars, c.fixed);
    EXPECT_EQ(vs::replace_vs_vs_auto(s, c.start, sub).chars, c.overwrite);
    EXPECT_EQ(vs::replace_vs_ch_auto(s, c.start, c.sub).chars, c.overwrite);
    EXPECT_EQ(vs::replace_ch_vs_auto(c.s, c.start, sub).chars, c.overwrite);
    EXPECT_EQ(vs::replace_ch_ch_auto(c.s, c.start, c.sub).chars, c.overwrite);
  }
}

struct target_case {
  std::string s, target, sub;
  bool every, back;
  std::string result;
};

TEST(VaryingStringEdit, ReplaceTargetWithoutOverlapInEveryForm) {
  // In "aaa" the target "aa" matches at 1 forward ("ba") or at 2 backward ("ab"), and with every
  // set the leftover "a" cannot match. In "aaaaa", a backward every matches 4..5 and then 2..3
  // ("abb"). An empty target changes nothing in "abc" yet replaces the empty string whole ("y").
  const target_case cases[] = {
      {"a.b.c", ".", "--", false, false, "a--b.c"},
      {"a.b.c", ".", "--", true, false, "a--b--c"},
      {"a.b.c", ".", "--", false, true, "a.b--c"},
      {"a.b.c", ".", "--", true, true, "a--b--c"},
      {"aaa", "aa", "b", false, false, "ba"},
      {"aaa", "aa", "b", false, true, "ab"},
      {"aaa", "aa", "b", true, false, "ba"},
      {"aaa", "aa", "b", true, true, "ab"},
      {"aaaa", "aa", "b", true, false, "bb"},
      {"aaaaa", "aa", "b", true, true, "abb"},
      // Text put in is never searched again.
      {"aba", "a", "aa", true, false, "aabaa"},
      {"aba", "a", "aa", true, true, "aabaa"},
      {"abab", "ab", "", true, false, ""},
      {"abc", "x", "y", true, false, "abc"},
      {"abc", "", "y", true, false, "abc"},
      {"", "", "y", false, false, "y"},
      {"", "a", "y", true, false, ""},
      {"ab ", "b ", "X", false, false, "aX"},
      {"ab", "b ", "X", false, false, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.target + " / " + c.sub + " every=" + std::to_string(c.every) +
                 " back=" + std::to_string(c.back));
    const varying_string s = V(c.s), t = V(c.target), r = V(c.sub);
    EXPECT_EQ(vs::replace_vs_vs_vs_target(s, t, r, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_vs_vs_ch_target(s, t, c.sub, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_vs_ch_vs_target(s, c.target, r, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_vs_ch_ch_target(s, c.target, c.sub, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_ch_vs_vs_target(c.s, t, r, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_ch_vs_ch_target(c.s, t, c.sub, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_ch_ch_vs_target(c.s, c.target, r, c.every, c.back).chars, c.result);
    EXPECT_EQ(vs::replace_ch_ch_ch_target(c.s, c.target, c.sub, c.every, c.back).chars, c.result);
  }
}

// Argument types pick the named form. Two positions give the fixed replace, one position the
// overwrite, and two texts the target replace; extract without a finish runs to the end.
TEST(VaryingStringEdit, GenericNamesPickTheNamedForms) {
  const varying_string s = V("a=b=c");
  EXPECT_EQ(vs::index(s, "="), 2);
  EXPECT_EQ(vs::index(s, V("="), true), 4);
  EXPECT_EQ(vs::scan("a=b", V("=")), 2);
  EXPECT_EQ(vs::verify(s, "a"), 2);
  EXPECT_EQ(vs::extract(s, 3).chars, "b=c");
  EXPECT_EQ(vs::remove(s, 1, 2).chars, "b=c");
  EXPECT_EQ(vs::insert(s, 1, "x").chars, "xa=b=c");
  EXPECT_EQ(vs::replace(s, 2, 4, "-").chars, "a-c");
  EXPECT_EQ(vs::replace(s, 2, "--").chars, "a--=c");
  EXPECT_EQ(vs::replace(s, "=", "+", true).chars, "a+b+c");
  EXPECT_EQ(vs::replace(s, V("="), V("+"), false, true).chars, "a=b+c");
}

TEST(VaryingStringEdit, ArgumentsAreNotChanged) {
  varying_string s = V("abc");
  const varying_string sub = V("X");
  (void)vs::replace_vs_vs_fixed(s, 1, 2, sub);
  (void)vs::replace_vs_vs_vs_target(s, V("b"), sub, true);
  EXPECT_EQ(s.chars, "abc");
  EXPECT_EQ(sub.chars, "X");
}

// A count of 0 gives the empty string, and so does an empty string at any count, even 2147483647,
// since the result length is 0.
TEST(VaryingStringRepeat, CopiesOneAfterTheOther) {
  EXPECT_EQ(vs::repeat_(V("ab"), 3).chars, "ababab");
  EXPECT_EQ(vs::repeat_(V("ab "), 2).chars, "ab ab ");
  EXPECT_EQ(vs::repeat_(V("ab"), 0).chars, "");
  EXPECT_EQ(vs::repeat_(varying_string(), 2147483647).chars, "");
}

// 2 characters times 1073741824 is 2147483648, one above the int32 maximum. That count and a
// negative one each stop the run with status 2, a message on standard error and nothing on
// standard output.
TEST(VaryingStringRepeat, NegativeCountOrOversizedResultEndsTheProgram) {
  struct {
    std::string s;
    std::int32_t count;
    std::string message;
  } const cases[] = {
      {"ab", -1, "Error: repeat_ with a negative count: -1\n"},
      {"ab", 1073741824, "Error: repeat_ result of 2147483648 characters, longer than 2147483647\n"},
  };
  for (const auto& c : cases) {
    auto o = test_support::run_in_process([&] { (void)vs::repeat_(V(c.s), c.count); });
    EXPECT_EQ(o.stop_status, 2);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
