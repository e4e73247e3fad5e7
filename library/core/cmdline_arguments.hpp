// The command line of the process: declared options with their values,
// the names of undeclared options, and the positional arguments.
//
// Option syntax: an argument is an option when its first non-blank
// character is "-"; "-name" and "--name" are the same option; the name ends
// at the first "=" and everything after it is the value; names are compared
// in lower case; "--" ends the options; the first argument that is not an
// option (an empty argument among them) ends them too, and it and every
// argument after it are positional.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/hash_table.hpp"
#include "core/varying_string.hpp"
#include "runtime/text.hpp"

namespace cmdline_arguments {

using iso_varying_string::varying_string;

struct argument_object {
  // Positional arguments handed out so far by next_argument.
  std::int32_t current = 0;
  // Before option processing every argument in order, afterwards the
  // positional ones only.  Each is kept whole, without its trailing blanks.
  std::deque<varying_string> args;
  // Names of undeclared options in command-line order (lower case, without
  // dashes and value).
  std::vector<varying_string> bad_options;
  // Declared options given: name -> value text (no bytes without "=").
  hash_table::hash_table_object options;
  // Options given with "=".
  hash_table::hash_table_object value_given;
  bool initialised = false;
  bool processed = false;
};

// The one parsed command line of the process, built on first use.
extern argument_object this_argument_object;

// Fills the object from the command line; anything it held is dropped.
void initialise_argument_object(argument_object& object);
// Makes sure this_argument_object is built.
void arg_object_initialised();

// Takes the leading options off the argument list.  Undeclared names are
// collected: with nbad their number is stored there for the caller to
// report; without it the program stops with a message.  A declared option
// given twice stops the program.  A second call only writes a message.
void process_options(std::span<const varying_string> declared, std::int32_t* nbad = nullptr);

// The queries of given options match the name byte for byte, as passed (the
// declared lower-case name).  Before process_options they are false / empty.
bool option_exists(std::string_view name);
bool option_has_value(std::string_view name);
varying_string get_option_value(std::string_view name);

std::vector<varying_string> return_bad_options();
std::int32_t return_num_bad_options();

// The positional walk.
std::int32_t narguments_in_this_object();
bool arguments_remaining();
// The next positional argument; the empty string when none remains.
varying_string next_argument();
std::vector<varying_string> return_all_arguments();

std::int32_t number_of_arguments(const argument_object& object);
// With i: sets the object's count of handed-out arguments to i and returns
// it; without: returns that count.
std::int32_t get_current_argument(argument_object& object, std::optional<std::int32_t> i = std::nullopt);

// Option value conversions (target first, then the value text).  Numbers are
// read by the free-format read: text that holds no number is the
// input/output failure (exit status 2).
void assign_option_to_varstring(varying_string& target, const varying_string& value);
// Blank-padded on the right or cut to the target's length.
void assign_option_to_string(std::span<char> target, const varying_string& value);
template <std::size_t N>
void assign_option_to_string(runtime::fixed_text<N>& target, const varying_string& value) {
  target = value.view();
}
void assign_option_to_int(std::int32_t& target, const varying_string& value);
void assign_option_to_real(float& target, const varying_string& value);
void assign_option_to_double(double& target, const varying_string& value);
// Lists: n is the number of commas in the value plus one; elements 1 to n of
// the target are written (the target grows to n elements when it is
// shorter).  Numbers are read as one free-format list, so they may be
// separated by commas or blanks and an empty field leaves its element as it
// was; texts are the comma-separated fields without their trailing blanks.
void assign_option_to_intarray(std::vector<std::int32_t>& target, const varying_string& value);
void assign_option_to_realarray(std::vector<float>& target, const varying_string& value);
void assign_option_to_doublearray(std::vector<double>& target, const varying_string& value);
void assign_option_to_vstring_array(std::vector<varying_string>& target, const varying_string& value);

// Returns this_argument_object to its unbuilt state, so that the next query
// reads the command line again (for tests).
void reset_argument_object();

}  // namespace cmdline_arguments
