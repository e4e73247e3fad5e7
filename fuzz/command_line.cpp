// The command-line parser on an argument vector made of the input.
//
// Input: one byte of choices, then the arguments separated by NUL bytes (a
// command line cannot hold them otherwise).  The options are processed
// against a declared list, with the undeclared ones counted or refused as
// the choice says; then every declared option is queried and its value
// assigned to targets of every kind, and the positional arguments walked.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cmdline_arguments.hpp"
#include "fuzz_feeds.hpp"
#include "runtime/program.hpp"

namespace fuzz_feeds {
namespace {

namespace ca = cmdline_arguments;
using iso_varying_string::varying_string;

constexpr std::size_t most_arguments = 64;

void assign_every_way(const varying_string& value) {
  attempt_assign(std::int32_t{0}, [&](auto& v) { ca::assign_option_to_int(v, value); });
  attempt_assign(0.0f, [&](auto& v) { ca::assign_option_to_real(v, value); });
  attempt_assign(0.0, [&](auto& v) { ca::assign_option_to_double(v, value); });
  attempt_assign(std::vector<std::int32_t>(2, 0), [&](auto& v) { ca::assign_option_to_intarray(v, value); });
  attempt_assign(std::vector<float>(), [&](auto& v) { ca::assign_option_to_realarray(v, value); });
  attempt_assign(std::vector<double>(5, 0.0), [&](auto& v) { ca::assign_option_to_doublearray(v, value); });
  std::vector<varying_string> fields(1);
  ca::assign_option_to_vstring_array(fields, value);
  varying_string s;
  ca::assign_option_to_varstring(s, value);
  std::array<char, 8> text{};
  ca::assign_option_to_string(std::span<char>(text), value);
  runtime::fixed_text<6> fixed;
  ca::assign_option_to_string(fixed, value);
}

void parse(std::uint8_t choices) {
  const std::vector<varying_string> declared{varying_string("help"),  varying_string("outfile"),
                                             varying_string("missing"), varying_string("n"),
                                             varying_string("Angle "), varying_string("values")};
  attempt([&] {
    std::int32_t nbad = 0;
    ca::process_options(declared, (choices & 1) ? &nbad : nullptr);
    if ((choices & 1) && nbad != ca::return_num_bad_options()) __builtin_trap();
    // A second call only says that it was one.
    if (choices & 2) ca::process_options(declared, &nbad);
  });
  attempt([&] { (void)ca::return_bad_options(); });
  // Queries name the options as declared, in lower case without blanks.
  for (std::string_view name : {"help", "outfile", "missing", "n", "angle", "values"}) {
    (void)ca::option_exists(name);
    (void)ca::option_has_value(name);
    const varying_string value = ca::get_option_value(name);
    if (!value.chars.empty()) assign_every_way(value);
  }
  const std::int32_t n = ca::narguments_in_this_object();
  if (static_cast<std::size_t>(n) != ca::return_all_arguments().size()) __builtin_trap();
  std::int32_t walked = 0;
  while (ca::arguments_remaining()) {
    (void)ca::next_argument();
    ++walked;
  }
  if (walked != n || !ca::next_argument().chars.empty()) __builtin_trap();
  ca::get_current_argument(ca::this_argument_object, static_cast<std::int32_t>(choices) - 128);
  (void)ca::next_argument();
}

}  // namespace

void command_line(std::string_view input) {
  const std::uint8_t choices = take_byte(input);
  std::vector<std::string> arguments;
  while (!input.empty() && arguments.size() < most_arguments) {
    std::size_t end = input.find('\0');
    arguments.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  runtime::set_command_arguments(std::move(arguments));
  ca::reset_argument_object();
  quietly([&] { parse(choices); });
  ca::reset_argument_object();
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::command_line)
