// The keyword file reader on an arbitrary file, then the lookups of the
// declared keywords with their values assigned as a program takes them
// (each keyword to targets of its own kind), the object written out, and a
// keyword deleted and given again.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/keyword_class.hpp"
#include "fuzz_feeds.hpp"

namespace fuzz_feeds {
namespace {

namespace kc = keyword_class;
using iso_varying_string::varying_string;

// Picks which targets assign() tries for a keyword's value; none tries only the list of fields,
// which every kind also gets.
enum class value_kind { text, integer, real, list, none };

struct declared_keyword {
  // The declared and queried spellings differ in case or a trailing blank, so each lookup uses a
  // spelling other than the declared one.
  std::string_view declared;  // as the program declares it
  std::string_view queried;   // as the program asks for it
  value_kind kind;
};

// The entry with an empty declared name is left out of the valid list, so "absent" is queried
// without ever being declared.
constexpr std::array<declared_keyword, 7> keywords{{
    {"title", "TITLE", value_kind::text},
    {"SIZE", "size", value_kind::integer},
    {"Scale", "scale ", value_kind::real},
    {"list", "LIST", value_kind::list},
    {"colour", "Colour", value_kind::text},
    {"verbose ", "verbose", value_kind::none},
    {"", "absent", value_kind::none},
}};

// The text targets are assigned outside attempt_assign, so a stop there ends the whole step that
// look_up runs.
void assign(const kc::keyvalue& kv, value_kind kind) {
  switch (kind) {
    case value_kind::text: {
      varying_string s;
      kc::assign(s, kv);
      std::array<char, 8> text{};
      kc::assign(std::span<char>(text), kv);
      runtime::fixed_text<6> fixed;
      kc::assign(fixed, kv);
      break;
    }
    case value_kind::integer:
      attempt_assign(std::int32_t{0}, [&](auto& v) { kc::assign(v, kv); });
      attempt_assign(std::vector<std::int32_t>(), [&](auto& v) { kc::assign(v, kv); });
      break;
    case value_kind::real:
      attempt_assign(0.0f, [&](auto& v) { kc::assign(v, kv); });
      attempt_assign(0.0, [&](auto& v) { kc::assign(v, kv); });
      break;
    case value_kind::list:
      attempt_assign(std::vector<float>(3, 1.0f), [&](auto& v) { kc::assign(v, kv); });
      attempt_assign(std::vector<double>(), [&](auto& v) { kc::assign(v, kv); });
      break;
    case value_kind::none:
      break;
  }
  std::vector<varying_string> fields;
  kc::assign(fields, kv);
  // A negative value count must give no fields, e.g. nvalues -1 expects an empty vector.
  if (fields.size() != static_cast<std::size_t>(kv.nvalues > 0 ? kv.nvalues : 0)) __builtin_trap();
}

void look_up(kc::keyword_object& object, std::string_view keyword, value_kind kind) {
  const bool exists = kc::keyword_exists(object, keyword);
  const bool has_value = kc::keyword_has_value(object, keyword);
  const std::int32_t n = kc::get_num_value(object, keyword);
  // Having a value must imply existing, and must hold exactly when the count is positive.
  if ((has_value && !exists) || (has_value != (n > 0))) __builtin_trap();
  if (!exists) {
    if (kc::get_keyword_value(object, keyword).nvalues != 0) __builtin_trap();
    return;
  }
  attempt([&] {
    kc::keyvalue all = kc::get_keyword_value(object, keyword);
    if (all.nvalues != n) __builtin_trap();
    assign(all, kind);
    // Asks for the values at 0, 1, n and n + 1, around both ends of the count; with n = 2 that is
    // 0, 1, 2 and 3.
    for (std::int32_t i : {0, 1, n, n + 1}) assign(kc::get_one_keyword_value(object, keyword, i), value_kind::none);
  });
}

void read_and_query(std::string_view name, bool silent) {
  std::vector<varying_string> valid;
  for (const declared_keyword& k : keywords) {
    if (!k.declared.empty()) valid.emplace_back(k.declared);
  }
  kc::keyword_object object;
  kc::initialise_keyword_object(object, valid);
  kc::open_then_parse(object, name, silent);
  for (const declared_keyword& k : keywords) look_up(object, k.queried, k.kind);
  kc::print_keyword_object(object);
  // A keyword deleted may be given again.
  if (kc::delete_keyword(object, "size") && kc::keyword_exists(object, "size")) __builtin_trap();
  kc::add_keyword(object, "size", "1");
  // A second add to the same keyword, with two values this time, is checked by the integer lookup
  // below.
  kc::add_keyword(object, "size", "2 3");
  look_up(object, "size", value_kind::integer);
  kc::print_keyword_object(object);
}

}  // namespace

void keyword_reader(std::string_view input) {
  // Made once per process and rewritten for each input; the input's length chooses the silent
  // flag, with even lengths reading silently.
  static const scratch_file file("input.kwd");
  file.write(input);
  quietly([&] { read_and_query(file.path(), input.size() % 2 == 0); });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::keyword_reader)
