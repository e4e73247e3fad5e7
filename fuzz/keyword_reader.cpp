// The keyword file reader on an arbitrary file, then every lookup of the
// declared keywords, the assignments of their values to targets of every
// kind, the object written out, and keywords deleted and given again.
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

void assign_every_way(const kc::keyvalue& kv) {
  attempt([&] {
    std::int32_t v = 0;
    kc::assign(v, kv);
  });
  attempt([&] {
    float v = 0.0f;
    kc::assign(v, kv);
  });
  attempt([&] {
    double v = 0.0;
    kc::assign(v, kv);
  });
  attempt([&] {
    std::vector<std::int32_t> v;
    kc::assign(v, kv);
  });
  attempt([&] {
    std::vector<float> v(3, 1.0f);
    kc::assign(v, kv);
  });
  attempt([&] {
    std::vector<double> v;
    kc::assign(v, kv);
  });
  attempt([&] {
    std::vector<varying_string> v;
    kc::assign(v, kv);
    if (v.size() != static_cast<std::size_t>(kv.nvalues > 0 ? kv.nvalues : 0)) __builtin_trap();
    varying_string s;
    kc::assign(s, kv);
    std::array<char, 8> text{};
    kc::assign(std::span<char>(text), kv);
    runtime::fixed_text<6> fixed;
    kc::assign(fixed, kv);
  });
}

void look_up(kc::keyword_object& object, std::string_view keyword) {
  const bool exists = kc::keyword_exists(object, keyword);
  const bool has_value = kc::keyword_has_value(object, keyword);
  const std::int32_t n = kc::get_num_value(object, keyword);
  if ((has_value && !exists) || (has_value != (n > 0))) __builtin_trap();
  if (!exists) {
    if (kc::get_keyword_value(object, keyword).nvalues != 0) __builtin_trap();
    return;
  }
  attempt([&] {
    kc::keyvalue all = kc::get_keyword_value(object, keyword);
    if (all.nvalues != n) __builtin_trap();
    assign_every_way(all);
    for (std::int32_t i : {0, 1, n, n + 1}) {
      kc::keyvalue one = kc::get_one_keyword_value(object, keyword, i);
      std::vector<varying_string> fields;
      kc::assign(fields, one);
      if (fields.size() != static_cast<std::size_t>(one.nvalues > 0 ? one.nvalues : 0)) __builtin_trap();
    }
  });
}

void read_and_query(std::string_view name, bool silent) {
  const std::vector<varying_string> valid{varying_string("title"), varying_string("SIZE"),
                                          varying_string("colour"), varying_string("verbose "),
                                          varying_string("list"),   varying_string("Scale")};
  const std::array<std::string_view, 7> queried{"TITLE", "size", "Colour", "verbose", "LIST", "scale ", "absent"};
  kc::keyword_object object;
  kc::initialise_keyword_object(object, valid);
  kc::open_then_parse(object, name, silent);
  for (std::string_view k : queried) look_up(object, k);
  kc::print_keyword_object(object);
  // A keyword deleted may be given again.
  if (kc::delete_keyword(object, "size") && kc::keyword_exists(object, "size")) __builtin_trap();
  kc::add_keyword(object, "size", "1");
  kc::add_keyword(object, "size", "2 3");
  look_up(object, "size");
  kc::print_keyword_object(object);
}

}  // namespace

void keyword_reader(std::string_view input) {
  static const scratch_file file("input.kwd");
  file.write(input);
  quietly([&] { read_and_query(file.path(), input.size() % 2 == 0); });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::keyword_reader)
