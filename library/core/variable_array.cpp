/*
 * Gives each element kind (logical, 32-bit integer, single-precision real and varying string) its
 * own named splice, push, unshift, pop and shift. Each is a direct call into the templates in
 * variable_array::detail, and all of those change the array through allocatable::replace_range.
 * The single-value forms wrap their argument as a one-element span, so they share the list path.
 * The two failure routines print on standard output through the runtime list writer and then call
 * runtime::stop. Pop and shift reach zero_size_access only when called without a status pointer.
 */
#include "core/variable_array.hpp"

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace variable_array {

using iso_varying_string::varying_string;

// Called by allocatable's check_extent and obtain; it is declared noreturn, so those callers need
// no error value to hand back.
void allocation_failure() {
  // 5014 is the status code of a failed allocation.
  runtime::write_list(runtime::stdout_unit,
                      "module variable_array :: Error in allocating space for buffer array: ", std::int32_t{5014});
  runtime::stop(runtime::exit_out_of_memory);
}

// op comes first in the message, so a pop of an array with no elements and no status prints "pop
// :: Attempted to access zero size array!".
void zero_size_access(std::string_view op) {
  runtime::write_list(runtime::stdout_unit, op, " :: Attempted to access zero size array!");
  runtime::stop(runtime::exit_error);
}

namespace {

// The span views the caller's value only for the duration of the call. replace_range copies from
// it, and first copies it aside when it lies inside this array's own storage, as with a const
// reference to one of its elements.
template <class T>
std::int32_t push_one(allocatable<T>& array, const T& value) {
  return detail::append<T>(array, {&value, 1});
}
// Inserts at place 0: when there is room before the first element, replace_range only moves the
// start back by one, so the other elements are not moved.
template <class T>
std::int32_t unshift_one(allocatable<T>& array, const T& value) {
  return detail::prepend<T>(array, {&value, 1});
}

}  // namespace

std::int32_t splice_logical(allocatable<bool>& array, std::optional<std::int32_t> offset,
                            std::optional<std::int32_t> length, std::span<const bool> replacement) {
  return detail::splice(array, offset, length, replacement);
}
std::int32_t push_logical(allocatable<bool>& array, bool value) { return push_one(array, value); }
std::int32_t push_logical_array(allocatable<bool>& array, std::span<const bool> values) {
  return detail::append(array, values);
}
std::int32_t unshift_logical(allocatable<bool>& array, bool value) { return unshift_one(array, value); }
std::int32_t unshift_logical_array(allocatable<bool>& array, std::span<const bool> values) {
  return detail::prepend(array, values);
}
bool pop_logical(allocatable<bool>& array, std::int32_t* status) { return detail::take(array, status, true, "pop"); }
// A shift at place 0 only advances the start inside the storage, so each shift costs constant
// time.
bool shift_logical(allocatable<bool>& array, std::int32_t* status) {
  return detail::take(array, status, false, "shift");
}

// On [10, 20, 30, 40], offset -2 with length 1 and replacement [7, 8] gives start 2 and removed 1.
// The array becomes [10, 20, 7, 8, 40] and 5 is returned; with no offset it is deallocated and 0
// is returned.
std::int32_t splice_integer(allocatable<std::int32_t>& array, std::optional<std::int32_t> offset,
                            std::optional<std::int32_t> length, std::span<const std::int32_t> replacement) {
  return detail::splice(array, offset, length, replacement);
}
std::int32_t push_integer(allocatable<std::int32_t>& array, std::int32_t value) { return push_one(array, value); }
std::int32_t push_integer_array(allocatable<std::int32_t>& array, std::span<const std::int32_t> values) {
  return detail::append(array, values);
}
std::int32_t unshift_integer(allocatable<std::int32_t>& array, std::int32_t value) { return unshift_one(array, value); }
std::int32_t unshift_integer_array(allocatable<std::int32_t>& array, std::span<const std::int32_t> values) {
  return detail::prepend(array, values);
}
// On an array without elements and with a status pointer, returns 0 and sets status to 0;
// otherwise the status, if given, is set to 1.
std::int32_t pop_integer(allocatable<std::int32_t>& array, std::int32_t* status) {
  return detail::take(array, status, true, "pop");
}
std::int32_t shift_integer(allocatable<std::int32_t>& array, std::int32_t* status) {
  return detail::take(array, status, false, "shift");
}

std::int32_t splice_real(allocatable<float>& array, std::optional<std::int32_t> offset,
                         std::optional<std::int32_t> length, std::span<const float> replacement) {
  return detail::splice(array, offset, length, replacement);
}
std::int32_t push_real(allocatable<float>& array, float value) { return push_one(array, value); }
std::int32_t push_real_array(allocatable<float>& array, std::span<const float> values) {
  return detail::append(array, values);
}
std::int32_t unshift_real(allocatable<float>& array, float value) { return unshift_one(array, value); }
std::int32_t unshift_real_array(allocatable<float>& array, std::span<const float> values) {
  return detail::prepend(array, values);
}
float pop_real(allocatable<float>& array, std::int32_t* status) { return detail::take(array, status, true, "pop"); }
float shift_real(allocatable<float>& array, std::int32_t* status) {
  return detail::take(array, status, false, "shift");
}

std::int32_t splice_vstring(vstring_array& array, std::optional<std::int32_t> offset,
                            std::optional<std::int32_t> length, std::span<const varying_string> replacement) {
  return detail::splice(array, offset, length, replacement);
}
std::int32_t push_vstring(vstring_array& array, const varying_string& value) { return push_one(array, value); }
std::int32_t push_vstring_array(vstring_array& array, std::span<const varying_string> values) {
  return detail::append(array, values);
}
std::int32_t unshift_vstring(vstring_array& array, const varying_string& value) { return unshift_one(array, value); }
std::int32_t unshift_vstring_array(vstring_array& array, std::span<const varying_string> values) {
  return detail::prepend(array, values);
}
// The string is moved out of its slot before replace_range releases that slot, so the caller gets
// the element's own characters.
varying_string pop_vstring(vstring_array& array, std::int32_t* status) {
  return detail::take(array, status, true, "pop");
}
varying_string shift_vstring(vstring_array& array, std::int32_t* status) {
  return detail::take(array, status, false, "shift");
}

// var_str_ throws std::length_error for a text longer than max_length before anything is pushed,
// leaving the array unchanged.
std::int32_t push_char_onto_vstring(vstring_array& array, std::string_view text) {
  return push_vstring(array, iso_varying_string::var_str_(text));
}
std::int32_t unshift_char_onto_vstring(vstring_array& array, std::string_view text) {
  return unshift_vstring(array, iso_varying_string::var_str_(text));
}

}  // namespace variable_array
