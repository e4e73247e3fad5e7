/*
 * Checks the core varying_string operations: length, trimming and adjusting, the ten comparisons
 * in their three argument forms, assignment into fixed-length text, concatenation, and conversion
 * of an array into fixed texts. A default-constructed string acts as the empty string throughout.
 * Comparisons pad the shorter side with blanks, so only trailing blanks are ignored.
 */
#include "core/varying_string.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace iso_varying_string;
using namespace std::string_literals;

TEST(VaryingString, NoStorageIsTheEmptyString) {
  varying_string none;
  varying_string empty = var_str_("");
  EXPECT_EQ(len_(none), 0);
  EXPECT_EQ(len_(empty), 0);
  EXPECT_TRUE(op_eq_vs_vs(none, empty));
  EXPECT_TRUE(op_eq_vs_ch(none, "   "));
  EXPECT_TRUE(op_eq_ch_vs("", empty));
  EXPECT_EQ(char_auto(none), "");
  EXPECT_EQ(ichar_(none), 0);
  EXPECT_EQ(iachar_(empty), 0);
}

TEST(VaryingString, LengthsAndTrimming) {
  varying_string s = var_str_("ab  ");
  EXPECT_EQ(len_(s), 4);
  EXPECT_EQ(len_trim_(s), 2);
  EXPECT_EQ(trim_(s).chars, "ab");
  EXPECT_EQ(trim_(var_str_("   ")).chars, "");
  EXPECT_EQ(adjustl_(var_str_("  ab")).chars, "ab  ");
  EXPECT_EQ(adjustr_(var_str_("ab  ")).chars, "  ab");
  // Only the blank counts as blank.
  EXPECT_EQ(len_trim_(var_str_("a\t")), 2);
  // 0xc8 comes back as 200: characters count as unsigned bytes.
  EXPECT_EQ(ichar_(var_str_("\xc8x")), 200);
}

// Every relation in its three forms agrees with the blank-padded comparison.
void expect_order(std::string_view a, std::string_view b, int order) {
  varying_string va = var_str_(a), vb = var_str_(b);
  const bool results[][3] = {
      {op_eq_vs_vs(va, vb), op_eq_vs_ch(va, b), op_eq_ch_vs(a, vb)},
      {op_ne_vs_vs(va, vb), op_ne_vs_ch(va, b), op_ne_ch_vs(a, vb)},
      {op_lt_vs_vs(va, vb), op_lt_vs_ch(va, b), op_lt_ch_vs(a, vb)},
      {op_le_vs_vs(va, vb), op_le_vs_ch(va, b), op_le_ch_vs(a, vb)},
      {op_gt_vs_vs(va, vb), op_gt_vs_ch(va, b), op_gt_ch_vs(a, vb)},
      {op_ge_vs_vs(va, vb), op_ge_vs_ch(va, b), op_ge_ch_vs(a, vb)},
      {llt_vs_vs(va, vb), llt_vs_ch(va, b), llt_ch_vs(a, vb)},
      {lle_vs_vs(va, vb), lle_vs_ch(va, b), lle_ch_vs(a, vb)},
      {lgt_vs_vs(va, vb), lgt_vs_ch(va, b), lgt_ch_vs(a, vb)},
      {lge_vs_vs(va, vb), lge_vs_ch(va, b), lge_ch_vs(a, vb)},
  };
  // Each of the ten relations takes its expected truth from the sign of order, and the lexical
  // llt..lge rows expect the same as the operators.
  const bool expected[] = {order == 0, order != 0, order < 0, order <= 0, order > 0,
                           order >= 0, order < 0,  order <= 0, order > 0, order >= 0};
  for (int r = 0; r < 10; ++r) {
    for (int form = 0; form < 3; ++form) {
      EXPECT_EQ(results[r][form], expected[r]) << '"' << a << "\" vs \"" << b << "\" relation " << r << " form " << form;
    }
  }
}

// After padding, "abc" meets "abc!" as a blank (32) against '!' (33), so it is less. Against a tab
// (9) or NUL it is greater, since those are not blanks.
TEST(VaryingString, ComparisonsPadWithBlanks) {
  expect_order("abc", "abc   ", 0);
  expect_order("abc", "abd", -1);
  expect_order("abc", "abc!", -1);
  expect_order("abc", "ab", 1);
  expect_order("abc", "abc\t", 1);
  expect_order("abc", "abc"s + '\0', 1);
  expect_order("\xc8", "z", 1);   // bytes compare unsigned
  expect_order("", "   ", 0);
  expect_order("", "", 0);
}

// The target keeps its length of 3: longer text is cut to fit and shorter text is padded with
// blanks. char_fixed does the same for a given length, with zero or negative lengths giving the
// empty string.
TEST(VaryingString, AssignmentToFixedText) {
  std::array<char, 3> target{};
  op_assign_ch_vs(target, var_str_("abcdef"));
  EXPECT_EQ(std::string(target.data(), 3), "abc");
  op_assign_ch_vs(target, var_str_("a"));
  EXPECT_EQ(std::string(target.data(), 3), "a  ");
  op_assign_ch_vs(target, varying_string());
  EXPECT_EQ(std::string(target.data(), 3), "   ");
  runtime::fixed_text<4> field;
  op_assign_ch_vs(field, var_str_("xy"));
  EXPECT_EQ(field.view(), "xy  ");
  EXPECT_EQ(char_fixed(var_str_("abc"), 5), "abc  ");
  EXPECT_EQ(char_fixed(var_str_("abc"), 2), "ab");
  EXPECT_EQ(char_fixed(var_str_("abc"), 0), "");
  EXPECT_EQ(char_fixed(var_str_("abc"), -3), "");
}

TEST(VaryingString, AssignmentAndConcatenation) {
  varying_string s;
  op_assign_vs_ch(s, "a ");
  EXPECT_EQ(op_concat_vs_ch(s, "b").chars, "a b");
  EXPECT_EQ(op_concat_ch_vs("x ", var_str_("y")).chars, "x y");
  EXPECT_EQ(op_concat_vs_vs(varying_string(), varying_string()).chars, "");
  EXPECT_EQ((s + s).chars, "a a ");
  // Assigning a string to itself, or from a view into its own characters, must still give the
  // right value even though source and target share storage.
  op_assign_vs_vs(s, s);
  EXPECT_EQ(s.chars, "a ");
  op_assign_vs_ch(s, std::string_view(s.chars).substr(1));  // from a view of itself
  EXPECT_EQ(s.chars, " ");
  varying_string with_nul = var_str_("a\0b"s);
  EXPECT_EQ(len_(with_nul), 3);
}

TEST(VaryingString, ArrayToFixedTexts) {
  std::array<varying_string, 3> list{var_str_("a"), var_str_("abc"), varying_string()};
  // Every text comes out 3 long, the length of the longest string, with shorter ones padded with
  // blanks.
  auto texts = sarray_to_c(list);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "a  ");
  EXPECT_EQ(texts[1], "abc");
  EXPECT_EQ(texts[2], "   ");
  EXPECT_TRUE(sarray_to_c({}).empty());
}

}  // namespace
