// Growable one-dimensional arrays with a lower bound, and the list
// operations on them: push, pop, shift, unshift and the general splice.
//
// An allocatable<T> is in one of three states, and callers can tell them
// apart: without storage (as built, or after deallocate()), empty (storage
// for no element), or holding n >= 1 elements at the indices lbound() to
// lbound() + n - 1.  An array without storage and an empty array both count
// as n = 0 with lower bound 1.  Every operation that changes the elements
// keeps the lower bound of an array that held elements and gives lower bound
// 1 to one that held none.  Storage grows by doubling, and shift takes the
// first element off in constant time, so a loop of pushes or shifts costs
// linear time.
//
// A failed allocation (or an array that would grow past 2147483647
// elements) writes "module variable_array :: Error in allocating space for
// buffer array: " and the status 5014 on standard output and ends the
// program with exit status 1.  Pop and shift of an array without elements
// report it through their optional status, or else write their message on
// standard output and end the program with exit status 1.
#pragma once

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/varying_string.hpp"
#include "runtime/text.hpp"

namespace variable_array {

// Ends the program after a failed allocation of an array's storage.
[[noreturn]] void allocation_failure();
// Ends the program after a pop or shift of an array without elements; op is
// "pop" or "shift".
[[noreturn]] void zero_size_access(std::string_view op);

template <class T>
class allocatable {
 public:
  using value_type = T;

  // Without storage.
  allocatable() = default;
  // Holding the values at indices lower, lower + 1, ...
  allocatable(std::initializer_list<T> values, std::int32_t lower = 1) {
    allocate(static_cast<std::int64_t>(values.size()), lower);
    std::copy(values.begin(), values.end(), begin());
  }
  allocatable(const allocatable& other) { *this = other; }
  allocatable(allocatable&& other) noexcept { swap(other); }
  allocatable& operator=(const allocatable& other) {
    if (this == &other) return *this;
    if (!other.allocated_) {
      deallocate();
      return *this;
    }
    allocatable copy;
    copy.allocate(other.size_, other.lower_);
    std::copy(other.begin(), other.end(), copy.begin());
    swap(copy);
    return *this;
  }
  allocatable& operator=(allocatable&& other) noexcept {
    allocatable moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~allocatable() = default;

  void swap(allocatable& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(capacity_, other.capacity_);
    std::swap(first_, other.first_);
    std::swap(size_, other.size_);
    std::swap(lower_, other.lower_);
    std::swap(allocated_, other.allocated_);
  }

  bool allocated() const { return allocated_; }
  std::int32_t size() const { return static_cast<std::int32_t>(size_); }
  bool empty() const { return size_ == 0; }
  // 1 for an array without elements.
  std::int32_t lbound() const { return size_ > 0 ? lower_ : 1; }
  std::int32_t ubound() const { return static_cast<std::int32_t>(std::int64_t{lbound()} + size() - 1); }

  // The element at index i, lbound() <= i <= ubound().
  T& operator()(std::int32_t i) {
    assert(i >= lbound() && i <= ubound());
    return data()[i - lower_];
  }
  const T& operator()(std::int32_t i) const {
    assert(i >= lbound() && i <= ubound());
    return data()[i - lower_];
  }

  T* data() { return store_ ? store_.get() + first_ : nullptr; }
  const T* data() const { return store_ ? store_.get() + first_ : nullptr; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<T> elements() { return {data(), size_}; }
  std::span<const T> elements() const { return {data(), size_}; }
  operator std::span<T>() { return elements(); }              // NOLINT: an array is a list of its elements
  operator std::span<const T>() const { return elements(); }  // NOLINT

  // Fresh storage for max(n, 0) elements T{}, at indices lower to
  // lower + n - 1; the old storage is released.
  void allocate(std::int64_t n, std::int32_t lower = 1) {
    n = std::max<std::int64_t>(n, 0);
    check_extent(n, lower);
    std::unique_ptr<T[]> fresh = n > 0 ? obtain(static_cast<std::size_t>(n), static_cast<std::size_t>(n), true)
                                       : std::unique_ptr<T[]>();
    store_ = std::move(fresh);
    capacity_ = static_cast<std::size_t>(n);
    first_ = 0;
    size_ = static_cast<std::size_t>(n);
    lower_ = n > 0 ? lower : 1;
    allocated_ = true;
  }

  // Leaves the array without storage.
  void deallocate() {
    store_.reset();
    capacity_ = first_ = size_ = 0;
    lower_ = 1;
    allocated_ = false;
  }

  // The elements at 0-based places start to start + removed - 1 (counted from
  // the first element; start + removed <= size()) are replaced by the
  // replacement, which may be a view of this array's own elements.  The
  // array then has storage, and its lower bound is kept when it held
  // elements and 1 otherwise.  Returns the new element count.
  std::int32_t replace_range(std::size_t start, std::size_t removed, std::span<const T> replacement) {
    assert(start + removed <= size_);
    if (aliases(replacement)) {
      std::unique_ptr<T[]> copy = obtain(replacement.size(), replacement.size(), false);
      std::copy(replacement.begin(), replacement.end(), copy.get());
      return replace_range(start, removed, std::span<const T>(copy.get(), replacement.size()));
    }
    const std::size_t m = replacement.size();
    const std::size_t tail = size_ - start - removed;
    const std::uint64_t count = static_cast<std::uint64_t>(start) + m + tail;
    const std::int32_t lower = lbound();
    check_extent(static_cast<std::int64_t>(count), lower);
    const std::size_t n = static_cast<std::size_t>(count);
    T* base = store_.get();
    if (start == 0 && m <= removed) {
      // Taking off the front: the elements before the kept ones are released.
      std::fill(base + first_, base + first_ + (removed - m), T{});
      first_ += removed - m;
    } else if (start == 0 && first_ >= m - removed) {
      first_ -= m - removed;
    } else if (first_ + n <= capacity_) {
      T* p = base + first_;
      if (m < removed) {
        std::move(p + start + removed, p + size_, p + start + m);
        std::fill(p + n, p + size_, T{});
      } else if (m > removed) {
        std::move_backward(p + start + removed, p + size_, p + n);
      }
    } else {
      std::size_t wanted = std::max<std::size_t>(n, std::min<std::size_t>(2 * size_, max_count));
      std::unique_ptr<T[]> fresh = obtain(wanted, n, false);
      T* p = base + first_;
      std::move(p, p + start, fresh.get());
      std::move(p + start + removed, p + size_, fresh.get() + start + m);
      store_ = std::move(fresh);
      capacity_ = wanted;
      first_ = 0;
    }
    std::copy(replacement.begin(), replacement.end(), store_.get() + first_ + start);
    if (n == 0) first_ = 0;
    size_ = n;
    lower_ = lower;
    allocated_ = true;
    return static_cast<std::int32_t>(n);
  }

 private:
  static constexpr std::size_t max_count = std::numeric_limits<std::int32_t>::max();

  // Element indices must stay 32-bit: a larger array is a failed allocation.
  static void check_extent(std::int64_t n, std::int32_t lower) {
    if (n > static_cast<std::int64_t>(max_count) ||
        (n > 0 && static_cast<std::int64_t>(lower) + n - 1 > static_cast<std::int64_t>(max_count)))
      allocation_failure();
  }

  // Storage for `wanted` elements, or for `needed` when that much more is
  // not there.  Elements are value-initialised when `zeroed`.
  static std::unique_ptr<T[]> obtain(std::size_t wanted, std::size_t needed, bool zeroed) {
    for (std::size_t n : {wanted, needed}) {
      try {
        return std::unique_ptr<T[]>(zeroed ? new T[n]() : new T[n]);
      } catch (const std::bad_alloc&) {
        if (n == needed) break;
      }
    }
    allocation_failure();
  }

  bool aliases(std::span<const T> s) const {
    if (s.empty() || !store_) return false;
    std::less<const T*> before;
    return !before(s.data(), store_.get()) && before(s.data(), store_.get() + capacity_);
  }

  std::unique_ptr<T[]> store_;
  std::size_t capacity_ = 0;
  std::size_t first_ = 0;  // place of the first element in store_
  std::size_t size_ = 0;
  std::int32_t lower_ = 1;
  bool allocated_ = false;
};

namespace detail {

// The splice rules: without an offset the array is left without storage.  An
// offset counts from the first element (0) or, when negative, from the end
// (-1 is the last element, anything below -n the first); an offset past the
// end counts as the end.  Without a length everything from the start on is
// removed; a negative length removes nothing.
template <class T>
std::int32_t splice(allocatable<T>& array, std::optional<std::int32_t> offset, std::optional<std::int32_t> length,
                    std::span<const T> replacement) {
  if (!offset) {
    array.deallocate();
    return 0;
  }
  const std::int64_t n = array.size();
  std::int64_t start = *offset >= 0 ? std::min<std::int64_t>(*offset, n) : std::max<std::int64_t>(n + *offset, 0);
  std::int64_t removed = n - start;
  if (length) removed = std::min<std::int64_t>(std::max<std::int32_t>(*length, 0), removed);
  return array.replace_range(static_cast<std::size_t>(start), static_cast<std::size_t>(removed), replacement);
}

// Push and unshift of a list of values.
template <class T>
std::int32_t append(allocatable<T>& array, std::span<const T> values) {
  return array.replace_range(static_cast<std::size_t>(array.size()), 0, values);
}
template <class T>
std::int32_t prepend(allocatable<T>& array, std::span<const T> values) {
  return array.replace_range(0, 0, values);
}

// Pop (last) or shift (first).  Without elements: status 0 and T{}, or the
// message of op and the end of the program when there is no status.
template <class T>
T take(allocatable<T>& array, std::int32_t* status, bool last, std::string_view op) {
  if (array.empty()) {
    if (!status) zero_size_access(op);
    *status = 0;
    return T{};
  }
  if (status) *status = 1;
  std::size_t place = last ? static_cast<std::size_t>(array.size() - 1) : 0;
  T value = std::move(array.data()[place]);
  array.replace_range(place, 1, {});
  return value;
}

template <class R, class T>
concept range_of = std::ranges::input_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, T>;

// A list of texts as elements of kind T (fixed-length texts padded or cut,
// or varying strings holding every character).
template <class T, class Texts>
std::vector<T> converted(const Texts& texts) {
  std::vector<T> out;
  if constexpr (std::ranges::sized_range<Texts>) out.reserve(std::ranges::size(texts));
  for (auto&& text : texts) out.push_back(T(std::string_view(text)));
  return out;
}

}  // namespace detail

// Logical elements ---------------------------------------------------------------
std::int32_t splice_logical(allocatable<bool>& array, std::optional<std::int32_t> offset = std::nullopt,
                            std::optional<std::int32_t> length = std::nullopt, std::span<const bool> replacement = {});
std::int32_t push_logical(allocatable<bool>& array, bool value);
std::int32_t push_logical_array(allocatable<bool>& array, std::span<const bool> values);
std::int32_t unshift_logical(allocatable<bool>& array, bool value);
std::int32_t unshift_logical_array(allocatable<bool>& array, std::span<const bool> values);
bool pop_logical(allocatable<bool>& array, std::int32_t* status = nullptr);
bool shift_logical(allocatable<bool>& array, std::int32_t* status = nullptr);

// 32-bit integer elements -------------------------------------------------------------
std::int32_t splice_integer(allocatable<std::int32_t>& array, std::optional<std::int32_t> offset = std::nullopt,
                            std::optional<std::int32_t> length = std::nullopt,
                            std::span<const std::int32_t> replacement = {});
std::int32_t push_integer(allocatable<std::int32_t>& array, std::int32_t value);
std::int32_t push_integer_array(allocatable<std::int32_t>& array, std::span<const std::int32_t> values);
std::int32_t unshift_integer(allocatable<std::int32_t>& array, std::int32_t value);
std::int32_t unshift_integer_array(allocatable<std::int32_t>& array, std::span<const std::int32_t> values);
std::int32_t pop_integer(allocatable<std::int32_t>& array, std::int32_t* status = nullptr);
std::int32_t shift_integer(allocatable<std::int32_t>& array, std::int32_t* status = nullptr);

// Single-precision elements ------------------------------------------------------------
std::int32_t splice_real(allocatable<float>& array, std::optional<std::int32_t> offset = std::nullopt,
                         std::optional<std::int32_t> length = std::nullopt, std::span<const float> replacement = {});
std::int32_t push_real(allocatable<float>& array, float value);
std::int32_t push_real_array(allocatable<float>& array, std::span<const float> values);
std::int32_t unshift_real(allocatable<float>& array, float value);
std::int32_t unshift_real_array(allocatable<float>& array, std::span<const float> values);
float pop_real(allocatable<float>& array, std::int32_t* status = nullptr);
float shift_real(allocatable<float>& array, std::int32_t* status = nullptr);

// Fixed-length text elements -------------------------------------------------------------
// Every element has the array's length N; a value or replacement text of
// another length is blank-padded or cut to N.  Replacements and lists are
// any range of texts.
template <std::size_t N>
using text_array = allocatable<runtime::fixed_text<N>>;

template <std::size_t N, class Texts = std::span<const runtime::fixed_text<N>>>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t splice_character(text_array<N>& array, std::optional<std::int32_t> offset = std::nullopt,
                              std::optional<std::int32_t> length = std::nullopt, const Texts& replacement = {}) {
  using T = runtime::fixed_text<N>;
  if constexpr (std::is_convertible_v<const Texts&, std::span<const T>>) {
    return detail::splice<T>(array, offset, length, replacement);
  } else {
    std::vector<T> texts = detail::converted<T>(replacement);
    return detail::splice<T>(array, offset, length, texts);
  }
}
template <std::size_t N>
std::int32_t push_character(text_array<N>& array, std::string_view value) {
  const runtime::fixed_text<N> text(value);
  return detail::append<runtime::fixed_text<N>>(array, {&text, 1});
}
template <std::size_t N, class Texts>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t push_character_array(text_array<N>& array, const Texts& values) {
  return splice_character(array, array.size(), 0, values);
}
template <std::size_t N>
std::int32_t unshift_character(text_array<N>& array, std::string_view value) {
  const runtime::fixed_text<N> text(value);
  return detail::prepend<runtime::fixed_text<N>>(array, {&text, 1});
}
template <std::size_t N, class Texts>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t unshift_character_array(text_array<N>& array, const Texts& values) {
  return splice_character(array, 0, 0, values);
}
template <std::size_t N>
runtime::fixed_text<N> pop_character(text_array<N>& array, std::int32_t* status = nullptr) {
  return detail::take(array, status, true, "pop");
}
template <std::size_t N>
runtime::fixed_text<N> shift_character(text_array<N>& array, std::int32_t* status = nullptr) {
  return detail::take(array, status, false, "shift");
}

// Varying-string elements ----------------------------------------------------------------
// The array holds its own copies; pop and shift return a new string (an
// empty one when they report status 0).
using vstring_array = allocatable<iso_varying_string::varying_string>;

std::int32_t splice_vstring(vstring_array& array, std::optional<std::int32_t> offset = std::nullopt,
                            std::optional<std::int32_t> length = std::nullopt,
                            std::span<const iso_varying_string::varying_string> replacement = {});
std::int32_t push_vstring(vstring_array& array, const iso_varying_string::varying_string& value);
std::int32_t push_vstring_array(vstring_array& array, std::span<const iso_varying_string::varying_string> values);
std::int32_t unshift_vstring(vstring_array& array, const iso_varying_string::varying_string& value);
std::int32_t unshift_vstring_array(vstring_array& array, std::span<const iso_varying_string::varying_string> values);
iso_varying_string::varying_string pop_vstring(vstring_array& array, std::int32_t* status = nullptr);
iso_varying_string::varying_string shift_vstring(vstring_array& array, std::int32_t* status = nullptr);

// Texts onto varying-string arrays: each text becomes a string of every one
// of its characters, trailing blanks included.
std::int32_t push_char_onto_vstring(vstring_array& array, std::string_view text);
std::int32_t unshift_char_onto_vstring(vstring_array& array, std::string_view text);
template <class Texts>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t push_char_array_onto_vstring(vstring_array& array, const Texts& texts) {
  return push_vstring_array(array, detail::converted<iso_varying_string::varying_string>(texts));
}
template <class Texts>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t unshift_char_array_onto_vstring(vstring_array& array, const Texts& texts) {
  return unshift_vstring_array(array, detail::converted<iso_varying_string::varying_string>(texts));
}
template <class Texts>
  requires detail::range_of<const Texts&, std::string_view>
std::int32_t splice_char_into_vstring(vstring_array& array, std::optional<std::int32_t> offset,
                                      std::optional<std::int32_t> length, const Texts& texts) {
  return splice_vstring(array, offset, length, detail::converted<iso_varying_string::varying_string>(texts));
}

}  // namespace variable_array
