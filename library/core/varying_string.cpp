/*
 * Implements the varying_string operations on its chars member: assignment, conversion to and from
 * fixed-length text, concatenation, comparison, trimming and adjusting, and search and edit. Each
 * search or edit family has one core working on std::string_view. The named vs/ch wrappers only
 * choose which arguments supply .chars, so a change in behaviour belongs in the core. Results
 * built from pieces go through joined, var_str_ or check_length, which throw std::length_error
 * when a result would pass max_length; repeat_ reports through runtime::io_failure instead.
 * Positions are 1-based, and 0 means nothing found.
 */
#include "core/varying_string.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "runtime/stop.hpp"

namespace iso_varying_string {
namespace {

// Every result passes through here: a string may not outgrow the 32-bit
// length.
void check_length(std::uint64_t n) {
  // The 64-bit unsigned argument lets callers pass the summed sizes of several pieces before any
  // string is built.
  if (n > static_cast<std::uint64_t>(max_length)) throw std::length_error("varying_string longer than 2147483647");
}

// Every equality, ordering and lexical comparison below goes through this one function, so all of
// them order strings the same way.
int compare(std::string_view a, std::string_view b) { return runtime::compare_padded(a, b); }

// Builds a result from pieces, checking its length once.
varying_string joined(std::initializer_list<std::string_view> pieces) {
  // For pieces of 3, 0 and 4 characters the total is 7, so the result reserves 7 characters once
  // and the appends never reallocate.
  std::uint64_t total = 0;
  for (auto p : pieces) total += p.size();
  check_length(total);
  varying_string r;
  r.chars.reserve(static_cast<std::size_t>(total));
  for (auto p : pieces) r.chars.append(p);
  return r;
}

}  // namespace

// Delegates to op_assign_vs_ch, so the length check and the copy that guards against a view of
// this string apply to this operator too.
varying_string& varying_string::operator=(std::string_view text) {
  op_assign_vs_ch(*this, text);
  return *this;
}

// The length is checked before the string is built, so an overlong text throws without allocating.
varying_string var_str_(std::string_view text) {
  check_length(text.size());
  return varying_string(text);
}

// Counts every character, trailing blanks included; len_trim_ instead reports runtime::len_trim of
// the same characters.
std::int32_t len_(const varying_string& s) { return static_cast<std::int32_t>(s.chars.size()); }

std::int32_t len_trim_(const varying_string& s) { return static_cast<std::int32_t>(runtime::len_trim(s.chars)); }

std::string char_auto(const varying_string& s) { return s.chars; }

// A zero or negative length is passed on as 0, so the size_t cast never sees a negative value.
std::string char_fixed(const varying_string& s, std::int32_t length) {
  return runtime::padded(s.chars, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Every output string gets the length of the longest input: for inputs "ab" and "abcd", both go to
// runtime::padded with length 4. An empty span gives an empty vector.
std::vector<std::string> sarray_to_c(std::span<const varying_string> strings) {
  std::size_t longest = 0;
  for (const auto& s : strings) longest = std::max(longest, s.chars.size());
  std::vector<std::string> out;
  out.reserve(strings.size());
  for (const auto& s : strings) out.push_back(runtime::padded(s.chars, longest));
  return out;
}

// The first character is read as unsigned char, so codes run from 0 to 255 rather than going
// negative; an empty string gives 0.
std::int32_t ichar_(const varying_string& s) {
  return s.chars.empty() ? 0 : static_cast<std::int32_t>(static_cast<unsigned char>(s.chars[0]));
}

std::int32_t iachar_(const varying_string& s) { return ichar_(s); }

// Assigning a string to itself returns at once and leaves it untouched.
void op_assign_vs_vs(varying_string& target, const varying_string& source) {
  if (&target == &source) return;
  target.chars = source.chars;
}

void op_assign_vs_ch(varying_string& target, std::string_view source) {
  // The check runs before the target is touched, so a source that is too long leaves the target
  // unchanged.
  check_length(source.size());
  // The source may be a view of the target itself.
  std::string copy(source);
  // Swapping in the fresh copy avoids copying the characters a second time.
  target.chars.swap(copy);
}

// The span fixes the target's length; runtime::assign_padded receives that length together with
// the source characters.
void op_assign_ch_vs(std::span<char> target, const varying_string& source) {
  runtime::assign_padded(target.data(), target.size(), source.chars);
}

// All three concatenations go through joined, so a result longer than max_length throws instead of
// being built.
varying_string op_concat_vs_vs(const varying_string& a, const varying_string& b) {
  return joined({a.chars, b.chars});
}
varying_string op_concat_vs_ch(const varying_string& a, std::string_view b) { return joined({a.chars, b}); }
varying_string op_concat_ch_vs(std::string_view a, const varying_string& b) { return joined({a, b.chars}); }

// Each operator maps the sign of compare to its relation: a negative result makes lt, le and ne
// true and gt, ge and eq false.
bool op_eq_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) == 0; }
bool op_eq_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) == 0; }
bool op_eq_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) == 0; }
bool op_ne_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) != 0; }
bool op_ne_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) != 0; }
bool op_ne_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) != 0; }
bool op_lt_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) < 0; }
bool op_lt_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) < 0; }
bool op_lt_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) < 0; }
bool op_le_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) <= 0; }
bool op_le_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) <= 0; }
bool op_le_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) <= 0; }
bool op_gt_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) > 0; }
bool op_gt_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) > 0; }
bool op_gt_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) > 0; }
bool op_ge_vs_vs(const varying_string& a, const varying_string& b) { return compare(a.chars, b.chars) >= 0; }
bool op_ge_vs_ch(const varying_string& a, std::string_view b) { return compare(a.chars, b) >= 0; }
bool op_ge_ch_vs(std::string_view a, const varying_string& b) { return compare(a, b.chars) >= 0; }

// The lexical comparisons give exactly the results of the operators.
bool llt_vs_vs(const varying_string& a, const varying_string& b) { return op_lt_vs_vs(a, b); }
bool llt_vs_ch(const varying_string& a, std::string_view b) { return op_lt_vs_ch(a, b); }
bool llt_ch_vs(std::string_view a, const varying_string& b) { return op_lt_ch_vs(a, b); }
bool lle_vs_vs(const varying_string& a, const varying_string& b) { return op_le_vs_vs(a, b); }
bool lle_vs_ch(const varying_string& a, std::string_view b) { return op_le_vs_ch(a, b); }
bool lle_ch_vs(std::string_view a, const varying_string& b) { return op_le_ch_vs(a, b); }
bool lgt_vs_vs(const varying_string& a, const varying_string& b) { return op_gt_vs_vs(a, b); }
bool lgt_vs_ch(const varying_string& a, std::string_view b) { return op_gt_vs_ch(a, b); }
bool lgt_ch_vs(std::string_view a, const varying_string& b) { return op_gt_ch_vs(a, b); }
bool lge_vs_vs(const varying_string& a, const varying_string& b) { return op_ge_vs_vs(a, b); }
bool lge_vs_ch(const varying_string& a, std::string_view b) { return op_ge_vs_ch(a, b); }
bool lge_ch_vs(std::string_view a, const varying_string& b) { return op_ge_ch_vs(a, b); }

// The trimmed characters go through var_str_, which checks the length once more.
varying_string trim_(const varying_string& s) { return var_str_(runtime::trim_right(s.chars)); }

// Moves the leading blanks to the end and keeps the length, so "  ab" has lead 2 and becomes "ab
// ". A string of blanks only (npos), or one with no leading blank, is returned as it stands.
varying_string adjustl_(const varying_string& s) {
  std::size_t lead = s.chars.find_first_not_of(' ');
  if (lead == std::string::npos || lead == 0) return s;
  std::string out = s.chars.substr(lead);
  out.append(lead, ' ');
  return var_str_(out);
}

// keep is runtime::len_trim of the characters and trail is the rest, which becomes leading blanks.
// With keep 2 of 4 characters, the result is 2 blanks followed by the first 2 characters; when
// trail is 0 the string is returned as it stands.
varying_string adjustr_(const varying_string& s) {
  std::size_t keep = runtime::len_trim(s.chars);
  std::size_t trail = s.chars.size() - keep;
  if (trail == 0) return s;
  std::string out(trail, ' ');
  out.append(s.chars, 0, keep);
  return var_str_(out);
}

// Searching and editing --------------------------------------------------------
// One core per operation works on the characters as a view; the named forms
// only say which of their arguments are strings and which are texts.
namespace {

using position = std::int64_t;  // position arithmetic never overflows

// Turns a 0-based find result into a 1-based position and npos into 0, so a match at offset 3
// gives 4.
std::int32_t found(std::size_t at) { return at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1); }

// back picks rfind and so the last occurrence. An empty substring matches at once: forward gives
// 1, and backward gives the length plus 1.
std::int32_t index_core(std::string_view s, std::string_view sub, bool back) {
  return found(back ? s.rfind(sub) : s.find(sub));
}

// The first (or last) character of s whose membership in the set is wanted.
std::int32_t set_search(std::string_view s, std::string_view set, bool back, bool wanted) {
  // A 256-entry table indexed by each character as unsigned char makes each membership test a
  // single lookup. An empty set marks nothing, so scan returns 0, while verify returns the first
  // (or last) character of a non-empty s.
  std::array<bool, 256> in_set{};
  for (char c : set) in_set[static_cast<unsigned char>(c)] = true;
  auto matches = [&](char c) { return in_set[static_cast<unsigned char>(c)] == wanted; };
  if (back) {
    // p runs from the length down to 1, so p itself is the 1-based position and s[p - 1] never
    // indexes below 0.
    for (std::size_t p = s.size(); p > 0; --p)
      if (matches(s[p - 1])) return static_cast<std::int32_t>(p);
  } else {
    for (std::size_t p = 0; p < s.size(); ++p)
      if (matches(s[p])) return static_cast<std::int32_t>(p + 1);
  }
  return 0;
}

// scan wants characters in the set; verify wants characters outside it.
std::int32_t scan_core(std::string_view s, std::string_view set, bool back) { return set_search(s, set, back, true); }
std::int32_t verify_core(std::string_view s, std::string_view set, bool back) {
  return set_search(s, set, back, false);
}

// s(a:b) with 1-based bounds already clamped to [1, n]; empty when b < a.
std::string_view part(std::string_view s, position a, position b) {
  // Tested first because for b < a the lengths a - 1 and b - a + 1 could go negative before the
  // casts to size_t.
  if (b < a) return {};
  return s.substr(static_cast<std::size_t>(a - 1), static_cast<std::size_t>(b - a + 1));
}

// Inclusive 1-based bounds; b < a stands for an empty range.
struct range {
  position a, b;
};

// A missing start means 1 and a missing finish means the length, and only the given side is
// clamped. On a 5-character text, start 0 and finish 99 give 1 to 5. Start 4 and finish 2 stay
// reversed, which part treats as empty.
range clamped(std::string_view s, std::optional<std::int32_t> start, std::optional<std::int32_t> finish) {
  position n = static_cast<position>(s.size());
  return {start ? std::max<position>(*start, 1) : 1, finish ? std::min<position>(*finish, n) : n};
}

// On "hello", start 2 and finish 4 give "ell"; a range that clamps empty gives an empty string.
varying_string extract_core(std::string_view s, std::optional<std::int32_t> start, std::optional<std::int32_t> finish) {
  auto [a, b] = clamped(s, start, finish);
  return var_str_(part(s, a, b));
}

// An empty range returns the whole text. Otherwise the parts before a and after b are joined, so
// "hello" with 2 and 3 gives "h" + "lo" = "hlo".
varying_string remove_core(std::string_view s, std::optional<std::int32_t> start, std::optional<std::int32_t> finish) {
  auto [a, b] = clamped(s, start, finish);
  if (b < a) return var_str_(s);
  position n = static_cast<position>(s.size());
  return joined({part(s, 1, a - 1), part(s, b + 1, n)});
}

// start is clamped to 1..n+1 and sub goes before character a, so a start past the end appends and
// a start below 1 prepends. For example, "abc" with start 2 and "X" gives "aXbc".
varying_string insert_at(std::string_view s, position start, std::string_view sub) {
  position n = static_cast<position>(s.size());
  position a = std::max<position>(std::min<position>(start, n + 1), 1);
  return joined({part(s, 1, a - 1), sub, part(s, a, n)});
}

varying_string insert_core(std::string_view s, std::int32_t start, std::string_view sub) {
  return insert_at(s, start, sub);
}

// When the clamped range is empty, sub is inserted at a instead of replacing anything. On "abcde"
// with "XYZ", 2 to 3 gives "aXYZde", while 4 to 2 gives "abcXYZde".
varying_string replace_range(std::string_view s, position start, position finish, std::string_view sub) {
  position n = static_cast<position>(s.size());
  position a = std::max<position>(start, 1);
  position b = std::min<position>(finish, n);
  if (b < a) return insert_at(s, a, sub);
  return joined({part(s, 1, a - 1), sub, part(s, b + 1, n)});
}

varying_string fixed_core(std::string_view s, std::int32_t start, std::int32_t finish, std::string_view sub) {
  return replace_range(s, start, finish, sub);
}

// finish is set so the replaced span is as long as sub, counted from the start clamped to 1. On
// "abcde" with start 4 and "XYZ", finish is 6 and clamps to 5, giving "abcXYZ". An empty sub gives
// finish = start - 1, which inserts nothing.
varying_string auto_core(std::string_view s, std::int32_t start, std::string_view sub) {
  position finish = std::max<position>(start, 1) + static_cast<position>(sub.size()) - 1;
  return replace_range(s, start, finish, sub);
}

varying_string target_core(std::string_view s, std::string_view target, std::string_view sub, bool every, bool back) {
  // An empty target replaces nothing: the text comes back as it is, or sub when the text is also
  // empty.
  if (target.empty()) return var_str_(s.empty() ? sub : s);
  // The occurrences that are replaced, as 0-based offsets in s, in the order
  // in which they are found.
  std::vector<std::size_t> hits;
  // The forward search resumes after each match, so matches never overlap: "aaaa" with target "aa"
  // gives hits 0 and 2.
  if (!back) {
    for (std::size_t from = 0;;) {
      std::size_t h = s.find(target, from);
      if (h == std::string_view::npos) break;
      hits.push_back(h);
      if (!every) break;
      from = h + target.size();
    }
  } else {
    // The backward search looks only before the last match. "aaa" with target "aa" therefore finds
    // 1 going back but 0 going forward. The hits are then reversed into ascending order, which the
    // building loop needs.
    for (std::size_t end = s.size();;) {
      std::size_t h = s.substr(0, end).rfind(target);
      if (h == std::string_view::npos) break;
      hits.push_back(h);
      if (!every) break;
      end = h;
    }
    std::reverse(hits.begin(), hits.end());
  }
  // The hits never overlap, so the subtraction cannot wrap and the total is exact: "aaaa" with two
  // hits of "aa" replaced by "b" gives 4 - 4 + 2 = 2.
  std::uint64_t total = static_cast<std::uint64_t>(s.size()) - hits.size() * target.size() + hits.size() * sub.size();
  check_length(total);
  varying_string r;
  r.chars.reserve(static_cast<std::size_t>(total));
  std::size_t from = 0;
  // Copies the text between consecutive hits, then sub, and from then skips the matched target.
  for (std::size_t h : hits) {
    r.chars.append(s.substr(from, h - from));
    r.chars.append(sub);
    from = h + target.size();
  }
  r.chars.append(s.substr(from));
  return r;
}

}  // namespace

// The wrappers from here on only choose which arguments supply .chars and pass the rest on
// unchanged to the core of their family.
std::int32_t index_vs_vs(const varying_string& s, const varying_string& substring, bool back) {
  return index_core(s.chars, substring.chars, back);
}
std::int32_t index_vs_ch(const varying_string& s, std::string_view substring, bool back) {
  return index_core(s.chars, substring, back);
}
std::int32_t index_ch_vs(std::string_view s, const varying_string& substring, bool back) {
  return index_core(s, substring.chars, back);
}
std::int32_t scan_vs_vs(const varying_string& s, const varying_string& set, bool back) {
  return scan_core(s.chars, set.chars, back);
}
std::int32_t scan_vs_ch(const varying_string& s, std::string_view set, bool back) {
  return scan_core(s.chars, set, back);
}
std::int32_t scan_ch_vs(std::string_view s, const varying_string& set, bool back) {
  return scan_core(s, set.chars, back);
}
std::int32_t verify_vs_vs(const varying_string& s, const varying_string& set, bool back) {
  return verify_core(s.chars, set.chars, back);
}
std::int32_t verify_vs_ch(const varying_string& s, std::string_view set, bool back) {
  return verify_core(s.chars, set, back);
}
std::int32_t verify_ch_vs(std::string_view s, const varying_string& set, bool back) {
  return verify_core(s, set.chars, back);
}

// A missing start or finish takes the text's own bound, as clamped decides.
varying_string extract_vs(const varying_string& s, std::optional<std::int32_t> start,
                          std::optional<std::int32_t> finish) {
  return extract_core(s.chars, start, finish);
}
varying_string extract_ch(std::string_view s, std::optional<std::int32_t> start, std::optional<std::int32_t> finish) {
  return extract_core(s, start, finish);
}
varying_string remove_vs(const varying_string& s, std::optional<std::int32_t> start,
                         std::optional<std::int32_t> finish) {
  return remove_core(s.chars, start, finish);
}
varying_string remove_ch(std::string_view s, std::optional<std::int32_t> start, std::optional<std::int32_t> finish) {
  return remove_core(s, start, finish);
}

varying_string insert_vs_vs(const varying_string& s, std::int32_t start, const varying_string& substring) {
  return insert_core(s.chars, start, substring.chars);
}
varying_string insert_vs_ch(const varying_string& s, std::int32_t start, std::string_view substring) {
  return insert_core(s.chars, start, substring);
}
varying_string insert_ch_vs(std::string_view s, std::int32_t start, const varying_string& substring) {
  return insert_core(s, start, substring.chars);
}
varying_string insert_ch_ch(std::string_view s, std::int32_t start, std::string_view substring) {
  return insert_core(s, start, substring);
}

varying_string replace_vs_vs_fixed(const varying_string& s, std::int32_t start, std::int32_t finish,
                                   const varying_string& substring) {
  return fixed_core(s.chars, start, finish, substring.chars);
}
varying_string replace_vs_ch_fixed(const varying_string& s, std::int32_t start, std::int32_t finish,
                                   std::string_view substring) {
  return fixed_core(s.chars, start, finish, substring);
}
varying_string replace_ch_vs_fixed(std::string_view s, std::int32_t start, std::int32_t finish,
                                   const varying_string& substring) {
  return fixed_core(s, start, finish, substring.chars);
}
varying_string replace_ch_ch_fixed(std::string_view s, std::int32_t start, std::int32_t finish,
                                   std::string_view substring) {
  return fixed_core(s, start, finish, substring);
}

varying_string replace_vs_vs_auto(const varying_string& s, std::int32_t start, const varying_string& substring) {
  return auto_core(s.chars, start, substring.chars);
}
varying_string replace_vs_ch_auto(const varying_string& s, std::int32_t start, std::string_view substring) {
  return auto_core(s.chars, start, substring);
}
varying_string replace_ch_vs_auto(std::string_view s, std::int32_t start, const varying_string& substring) {
  return auto_core(s, start, substring.chars);
}
varying_string replace_ch_ch_auto(std::string_view s, std::int32_t start, std::string_view substring) {
  return auto_core(s, start, substring);
}

varying_string replace_vs_vs_vs_target(const varying_string& s, const varying_string& target,
                                       const varying_string& substring, bool every, bool back) {
  return target_core(s.chars, target.chars, substring.chars, every, back);
}
varying_string replace_vs_vs_ch_target(const varying_string& s, const varying_string& target,
                                       std::string_view substring, bool every, bool back) {
  return target_core(s.chars, target.chars, substring, every, back);
}
varying_string replace_vs_ch_vs_target(const varying_string& s, std::string_view target,
                                       const varying_string& substring, bool every, bool back) {
  return target_core(s.chars, target, substring.chars, every, back);
}
varying_string replace_vs_ch_ch_target(const varying_string& s, std::string_view target, std::string_view substring,
                                       bool every, bool back) {
  return target_core(s.chars, target, substring, every, back);
}
varying_string replace_ch_vs_vs_target(std::string_view s, const varying_string& target,
                                       const varying_string& substring, bool every, bool back) {
  return target_core(s, target.chars, substring.chars, every, back);
}
varying_string replace_ch_vs_ch_target(std::string_view s, const varying_string& target, std::string_view substring,
                                       bool every, bool back) {
  return target_core(s, target.chars, substring, every, back);
}
varying_string replace_ch_ch_vs_target(std::string_view s, std::string_view target, const varying_string& substring,
                                       bool every, bool back) {
  return target_core(s, target, substring.chars, every, back);
}
varying_string replace_ch_ch_ch_target(std::string_view s, std::string_view target, std::string_view substring,
                                       bool every, bool back) {
  return target_core(s, target, substring, every, back);
}

// The product is formed in 64 bits, so a long string times a large count is measured before
// anything is reserved; for example, 3 characters times 4 gives 12.
varying_string repeat_(const varying_string& s, std::int32_t count) {
  if (count < 0) runtime::io_failure("repeat_ with a negative count: " + std::to_string(count));
  std::uint64_t total = static_cast<std::uint64_t>(s.chars.size()) * static_cast<std::uint64_t>(count);
  if (total > static_cast<std::uint64_t>(max_length))
    runtime::io_failure("repeat_ result of " + std::to_string(total) + " characters, longer than 2147483647");
  varying_string r;
  r.chars.reserve(static_cast<std::size_t>(total));
  // The empty() test ends the loop at once for an empty string, however large count is.
  for (std::int32_t k = 0; k < count && !s.chars.empty(); ++k) r.chars.append(s.chars);
  return r;
}

}  // namespace iso_varying_string
