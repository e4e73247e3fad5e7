/*
 * Keeps the program's command-line arguments in one global object, built on first use from the
 * runtime's argument list, and separates leading options from positional arguments.
 * process_options fills a table of declared names, then consumes arguments from the front while
 * they begin with "-". Each one is stored as an option, with its value when it has "=", or its
 * name is recorded as bad. A lone "--" or the first other argument ends the options. Later queries
 * look options up in the hash tables and walk the remaining arguments with a cursor, and the
 * assign_option_to_* helpers convert option text.
 */
#include "core/cmdline_arguments.hpp"

#include <new>
#include <string>

#include "core/string_functions.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace cmdline_arguments {

// The single object that every function without an object argument reads and changes.
argument_object this_argument_object;

namespace {

// Size settings passed to hash_create: the larger one for the declared-name table, the smaller one
// for the two option tables.
constexpr std::int32_t declared_table_bits = 8;
constexpr std::int32_t option_table_bits = 6;

void build_if_needed() {
  // Builds the object on first use, so callers see the arguments without calling initialise
  // themselves.
  if (!this_argument_object.initialised) initialise_argument_object(this_argument_object);
}

void discard(hash_table::hash_table_object& table) {
  // After the swap the old contents sit in empty, which is destroyed when the function returns.
  hash_table::hash_table_object empty;
  swap(table, empty);
}

// Back to the unbuilt state.
void clear(argument_object& o) {
  o.current = 0;
  o.args.clear();
  o.bad_options.clear();
  discard(o.options);
  discard(o.value_given);
  // Both flags are reset, so process_options may run again and the next query rebuilds the
  // argument list.
  o.initialised = false;
  o.processed = false;
}

void add_option(hash_table::hash_table_object& table, std::string_view name, std::string_view value) {
  if (!hash_table::hash_add_string_key_value(table, name, value)) {
    runtime::stop_with_text("CMDLINE_ARGUMENTS :: Error! Could not add option to hash", runtime::exit_error);
  }
}

// One argument that begins with "-" after its leading blanks.  The
// argument counts as shifted left: its leading blanks stand at its end, so
// they end the name when there is no "=" and end the value when there is.
void take_option(argument_object& o, hash_table::hash_table_object& declared, std::string_view a,
                 std::size_t lead) {
  // Skips the leading "-", and one more when the argument begins with "--", so -v and --v give the
  // same name.
  std::size_t start = lead + 1;
  if (a.size() > start && a[start] == '-') ++start;
  // Example: "  -n=5" has lead 2, so the name is "n" and the value is "5" with the two leading
  // blanks appended, giving "5  ".
  std::size_t equals = a.find('=', lead);
  std::string_view name_text =
      equals == std::string_view::npos ? runtime::trim_right(a.substr(start)) : a.substr(start, equals - start);
  std::string name = string_functions::lower_case(name_text);
  // Names are lower-cased before the lookup, and declared names are lower-cased too, so matching
  // ignores case. An undeclared name is recorded as bad and not stored.
  if (!hash_table::find_item_string_key(declared, name)) {
    o.bad_options.emplace_back(name);
    return;
  }
  if (equals == std::string_view::npos) {
    // An option without "=" is stored with an empty value and left out of value_given, so
    // option_has_value stays false for it.
    add_option(o.options, name, {});
    return;
  }
  std::string value(a.substr(equals + 1));
  value.append(lead, runtime::blank);
  if (!hash_table::hash_add_string_key_int_value(o.value_given, name, 1)) {
    runtime::stop_with_text("CMDLINE_ARGUMENTS :: Error! Could not add option to value present hash",
                            runtime::exit_error);
  }
  add_option(o.options, name, value);
}

template <class T>
void read_number_list(std::vector<T>& target, const varying_string& value) {
  // The number of commas plus one sets how many numbers are read, so "1,2,3" reads three. The
  // target grows when it is shorter but is never shrunk.
  std::size_t n = static_cast<std::size_t>(string_functions::count_character(value.chars, ",")) + 1;
  if (target.size() < n) target.resize(n);
  runtime::list_reader reader(value.chars);
  for (std::size_t i = 0; i < n; ++i) reader.read(target[i]);
}

}  // namespace

void initialise_argument_object(argument_object& object) {
  clear(object);
  int n = runtime::command_argument_count();
  try {
    // Trailing blanks of each argument are dropped. Leading blanks remain and are handled in
    // take_option.
    for (int i = 1; i <= n; ++i) object.args.emplace_back(runtime::trim_right(runtime::command_argument(i)));
  } catch (const std::bad_alloc&) {
    runtime::stop_with_text("Error allocating memory for argument list", runtime::exit_out_of_memory);
  }
  object.initialised = true;
}

void arg_object_initialised() { build_if_needed(); }

void process_options(std::span<const varying_string> declared, std::int32_t* nbad) {
  argument_object& o = this_argument_object;
  // A second call only reports and returns, leaving the earlier results as they are.
  if (o.processed) {
    runtime::write_list(runtime::stderr_unit,
                        "CMDLINE_ARGUMENTS :: Error! Attempting to process options a second time -- aborted");
    return;
  }
  build_if_needed();
  hash_table::hash_table_object declared_names;
  hash_table::hash_create(declared_names, declared_table_bits);
  hash_table::hash_create(o.options, option_table_bits);
  hash_table::hash_create(o.value_given, option_table_bits);
  for (const varying_string& d : declared) {
    if (!hash_table::hash_add_string_key_int_value(declared_names,
                                                   string_functions::lower_case(runtime::trim_right(d.chars)), 1)) {
      runtime::stop_with_text("CMDLINE_ARGUMENTS :: Error! Could not add option to table of valid options",
                              runtime::exit_error);
    }
  }
  if (nbad) *nbad = 0;
  // Options are consumed from the front, so afterwards args holds only the positional arguments.
  while (!o.args.empty()) {
    const std::string& a = o.args.front().chars;
    // A lone "--" is removed and ends option processing, so later arguments that begin with "-"
    // stay positional.
    if (a == "--") {
      o.args.pop_front();
      break;
    }
    // An all-blank argument gives npos and, like any argument that does not begin with "-", ends
    // the options.
    std::size_t lead = a.find_first_not_of(runtime::blank);
    // The first positional argument ends the options and stays in place.
    if (lead == std::string::npos || a[lead] != '-') break;
    take_option(o, declared_names, a, lead);
    o.args.pop_front();
  }
  if (!o.bad_options.empty()) {
    // When nbad is given, the caller receives the count and decides what to do; without it, any
    // bad option ends in runtime::stop.
    if (nbad) {
      *nbad = static_cast<std::int32_t>(o.bad_options.size());
    } else {
      runtime::write_list(runtime::stderr_unit, "ERROR! Bad options: ");
      runtime::stop(runtime::exit_error);
    }
  }
  o.processed = true;
}

bool option_exists(std::string_view name) {
  return hash_table::find_item_string_key(this_argument_object.options, name);
}

bool option_has_value(std::string_view name) {
  return hash_table::find_item_string_key(this_argument_object.value_given, name);
}

varying_string get_option_value(std::string_view name) {
  argument_object& o = this_argument_object;
  // value_given is checked first, so an option given without "=" returns an empty string, the same
  // as an option never given.
  if (!hash_table::find_item_string_key(o.value_given, name)) return {};
  if (!hash_table::find_item_string_key(o.options, name)) return {};
  // hash_value_as_string takes only the table, so it relies on the lookup in options just before
  // it.
  return varying_string(hash_table::hash_value_as_string(o.options));
}

std::vector<varying_string> return_bad_options() {
  // Bad options are known only after process_options has run; asking earlier is an error stop.
  if (!this_argument_object.processed) {
    runtime::write_list(
        runtime::stderr_unit,
        "CMDLINE_ARGUMENTS :: Error! Cannot access bad argument list without processing options first!");
    runtime::stop(runtime::exit_error);
  }
  return this_argument_object.bad_options;
}

std::int32_t return_num_bad_options() { return static_cast<std::int32_t>(this_argument_object.bad_options.size()); }

std::int32_t narguments_in_this_object() {
  build_if_needed();
  return number_of_arguments(this_argument_object);
}

bool arguments_remaining() {
  build_if_needed();
  return this_argument_object.current < number_of_arguments(this_argument_object);
}

varying_string next_argument() {
  build_if_needed();
  argument_object& o = this_argument_object;
  // Past the last argument an empty string comes back and current does not move.
  if (o.current >= number_of_arguments(o)) return {};
  ++o.current;
  // A negative current gives empty strings until it climbs to 1: starting from -2, two calls
  // return empty strings and the third returns the first argument.
  if (o.current < 1) return {};
  return o.args[static_cast<std::size_t>(o.current - 1)];
}

std::vector<varying_string> return_all_arguments() {
  build_if_needed();
  return std::vector<varying_string>(this_argument_object.args.begin(), this_argument_object.args.end());
}

std::int32_t number_of_arguments(const argument_object& object) {
  return static_cast<std::int32_t>(object.args.size());
}

std::int32_t get_current_argument(argument_object& object, std::optional<std::int32_t> i) {
  // A given i is stored without a range check; next_argument then returns argument i + 1, counting
  // from 1.
  if (i) object.current = *i;
  return object.current;
}

void assign_option_to_varstring(varying_string& target, const varying_string& value) { target = value; }

void assign_option_to_string(std::span<char> target, const varying_string& value) {
  runtime::assign_padded(target.data(), target.size(), value.chars);
}

void assign_option_to_int(std::int32_t& target, const varying_string& value) {
  string_functions::assign_varstr_to_int(target, value);
}
void assign_option_to_real(float& target, const varying_string& value) {
  string_functions::assign_varstr_to_real(target, value);
}
void assign_option_to_double(double& target, const varying_string& value) {
  string_functions::assign_varstr_to_double(target, value);
}

void assign_option_to_intarray(std::vector<std::int32_t>& target, const varying_string& value) {
  read_number_list(target, value);
}
void assign_option_to_realarray(std::vector<float>& target, const varying_string& value) {
  read_number_list(target, value);
}
void assign_option_to_doublearray(std::vector<double>& target, const varying_string& value) {
  read_number_list(target, value);
}

void assign_option_to_vstring_array(std::vector<varying_string>& target, const varying_string& value) {
  std::vector<varying_string> fields = string_functions::split_string(value.chars, ",");
  // Fields are split on commas and their trailing blanks removed. As with the number lists, the
  // target only grows, so old entries past the field count stay.
  if (target.size() < fields.size()) target.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) target[i].chars.assign(runtime::trim_right(fields[i].chars));
}

// Drops all state; the next call that needs the arguments reads them again from the command line.
void reset_argument_object() { clear(this_argument_object); }

}  // namespace cmdline_arguments
