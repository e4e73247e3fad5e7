#include "core/varying_string.hpp"

#include <algorithm>
#include <stdexcept>

namespace iso_varying_string {
namespace {

// Every result passes through here: a string may not outgrow the 32-bit
// length.
void check_length(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(max_length)) throw std::length_error("varying_string longer than 2147483647");
}

int compare(std::string_view a, std::string_view b) { return runtime::compare_padded(a, b); }

}  // namespace

varying_string& varying_string::operator=(std::string_view text) {
  op_assign_vs_ch(*this, text);
  return *this;
}

varying_string var_str_(std::string_view text) {
  check_length(text.size());
  return varying_string(text);
}

std::int32_t len_(const varying_string& s) { return static_cast<std::int32_t>(s.chars.size()); }

std::int32_t len_trim_(const varying_string& s) { return static_cast<std::int32_t>(runtime::len_trim(s.chars)); }

std::string char_auto(const varying_string& s) { return s.chars; }

std::string char_fixed(const varying_string& s, std::int32_t length) {
  return runtime::padded(s.chars, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::vector<std::string> sarray_to_c(std::span<const varying_string> strings) {
  std::size_t longest = 0;
  for (const auto& s : strings) longest = std::max(longest, s.chars.size());
  std::vector<std::string> out;
  out.reserve(strings.size());
  for (const auto& s : strings) out.push_back(runtime::padded(s.chars, longest));
  return out;
}

std::int32_t ichar_(const varying_string& s) {
  return s.chars.empty() ? 0 : static_cast<std::int32_t>(static_cast<unsigned char>(s.chars[0]));
}

std::int32_t iachar_(const varying_string& s) { return ichar_(s); }

void op_assign_vs_vs(varying_string& target, const varying_string& source) {
  if (&target == &source) return;
  target.chars = source.chars;
}

void op_assign_vs_ch(varying_string& target, std::string_view source) {
  check_length(source.size());
  // The source may be a view of the target itself.
  std::string copy(source);
  target.chars.swap(copy);
}

void op_assign_ch_vs(std::span<char> target, const varying_string& source) {
  runtime::assign_padded(target.data(), target.size(), source.chars);
}

varying_string op_concat_vs_vs(const varying_string& a, const varying_string& b) { return op_concat_ch_vs(a.chars, b); }

varying_string op_concat_vs_ch(const varying_string& a, std::string_view b) { return op_concat_ch_vs(a.chars, var_str_(b)); }

varying_string op_concat_ch_vs(std::string_view a, const varying_string& b) {
  check_length(static_cast<std::uint64_t>(a.size()) + b.chars.size());
  varying_string r;
  r.chars.reserve(a.size() + b.chars.size());
  r.chars.append(a);
  r.chars.append(b.chars);
  return r;
}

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

varying_string trim_(const varying_string& s) { return var_str_(runtime::trim_right(s.chars)); }

varying_string adjustl_(const varying_string& s) {
  std::size_t lead = s.chars.find_first_not_of(' ');
  if (lead == std::string::npos || lead == 0) return s;
  std::string out = s.chars.substr(lead);
  out.append(lead, ' ');
  return var_str_(out);
}

varying_string adjustr_(const varying_string& s) {
  std::size_t keep = runtime::len_trim(s.chars);
  std::size_t trail = s.chars.size() - keep;
  if (trail == 0) return s;
  std::string out(trail, ' ');
  out.append(s.chars, 0, keep);
  return var_str_(out);
}

}  // namespace iso_varying_string
