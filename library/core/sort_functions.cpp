#include "core/sort_functions.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <string_view>

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"
#include "runtime/units.hpp"

namespace sort_functions {

std::int64_t detail::central_position(std::int64_t i, std::int64_t j, float r) {
  const float c = static_cast<float>(j - i) * r + static_cast<float>(i);
  return std::clamp(static_cast<std::int64_t>(c), i, j);
}

namespace {

// Singleton's quicksort in index form with a pseudo-random central element.
// Positions are 1-based as in the description of the algorithm; every step
// and every comparison is part of the permutation it gives to equal data.
template <class T>
void index_quicksort(std::span<std::int32_t> ind, std::span<const T> data) {
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  if (n <= 0) return;
  // The permutation is written into the caller's array: one too short would
  // be written past its end.
  if (ind.size() < data.size()) {
    runtime::write_list(runtime::stderr_unit, "SORT_FUNCTIONS :: Index array too short: " + std::to_string(ind.size()) +
                                                  " elements for " + std::to_string(data.size()) + " data");
    runtime::stop(runtime::exit_error);
  }
  auto at = [&](std::int64_t p) -> std::int32_t& { return ind[static_cast<std::size_t>(p - 1)]; };
  auto value = [&](std::int32_t position) { return data[static_cast<std::size_t>(position - 1)]; };
  auto key = [&](std::int64_t p) { return value(at(p)); };
  auto exchange = [&](std::int64_t a, std::int64_t b) { std::swap(at(a), at(b)); };

  for (std::int64_t p = 1; p <= n; ++p) at(p) = static_cast<std::int32_t>(p);

  // The larger part is saved and the smaller worked on, so at most log2(n)
  // parts wait at any time.
  struct part {
    std::int64_t i, j;
  };
  std::array<part, 64> saved;
  std::size_t waiting = 0;

  std::int64_t i = 1;
  std::int64_t j = n;
  float r = 0.375f;
  enum class step { top, partition, choose, take_up } next = step::top;
  for (;;) {
    switch (next) {
      case step::top:
        if (i >= j) {
          next = step::take_up;
          break;
        }
        if (r <= 0.5898437f) {
          r = r + 0.0390625f;
        } else {
          r = r - 0.21875f;
        }
        [[fallthrough]];
      case step::partition: {
        std::int64_t k = i;
        const std::int64_t ij = detail::central_position(i, j, r);
        T t = value(at(ij));
        if (key(i) > t) {
          exchange(ij, i);
          t = key(ij);
        }
        std::int64_t l = j;
        if (!(key(j) >= t)) {
          exchange(ij, j);
          t = key(ij);
          if (!(key(i) <= t)) {
            exchange(ij, i);
            t = key(ij);
          }
        }
        // The data at i and j bound both scans to the part.
        for (;;) {
          do --l;
          while (key(l) > t);
          do ++k;
          while (key(k) < t);
          if (k > l) break;
          exchange(k, l);
        }
        assert(waiting < saved.size());
        if (l - i > j - k) {
          saved[waiting++] = {i, l};
          i = k;
        } else {
          saved[waiting++] = {k, j};
          j = l;
        }
        next = step::choose;
        break;
      }
      case step::choose:
        if (j - i >= 11) {
          next = step::partition;
          break;
        }
        if (i == 1) {
          next = step::top;
          break;
        }
        // Straight insertion.  The datum before the part is no larger than
        // any in it, so the search stops there; the bound at i keeps NaN
        // data, which break that rule, inside the part.
        for (std::int64_t p = i + 1; p <= j; ++p) {
          const std::int32_t it = at(p);
          const T t = value(it);
          if (key(p - 1) <= t) continue;
          at(p) = at(p - 1);
          std::int64_t q = p - 2;
          while (q >= i && t < key(q)) {
            at(q + 1) = at(q);
            --q;
          }
          at(q + 1) = it;
        }
        next = step::take_up;
        break;
      case step::take_up:
        if (waiting == 0) return;
        --waiting;
        i = saved[waiting].i;
        j = saved[waiting].j;
        next = step::choose;
        break;
    }
  }
}

template <class T>
void sort_in_place(std::span<T> data) {
  std::vector<std::int32_t> ind(data.size());
  index_quicksort<T>(ind, data);
  std::vector<T> copy(data.begin(), data.end());
  for (std::size_t k = 0; k < ind.size(); ++k) data[k] = copy[static_cast<std::size_t>(ind[k] - 1)];
}

template <class T>
std::vector<T> reversed(std::span<const T> data) {
  return std::vector<T>(data.rbegin(), data.rend());
}

// Two values differ when they do not compare equal; texts compare padded.
template <class T>
bool differ(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string>) {
    return runtime::compare_padded(a, b) != 0;
  } else {
    return !(a == b);
  }
}

// Element p is the first of a run of equal neighbours.
template <class T>
bool starts_run(std::span<const T> data, std::size_t p) {
  return p == 0 || differ(data[p], data[p - 1]);
}

template <class T>
std::vector<bool> run_mask(std::span<const T> data) {
  std::vector<bool> mask(data.size());
  for (std::size_t p = 0; p < data.size(); ++p) mask[p] = starts_run(data, p);
  return mask;
}

template <class T>
std::int32_t run_count(std::span<const T> data) {
  std::int32_t count = 0;
  for (std::size_t p = 0; p < data.size(); ++p) count += starts_run(data, p);
  return count;
}

template <class T>
std::vector<T> run_heads(std::span<const T> data) {
  std::vector<T> heads;
  heads.reserve(static_cast<std::size_t>(run_count(data)));
  for (std::size_t p = 0; p < data.size(); ++p)
    if (starts_run(data, p)) heads.push_back(data[p]);
  return heads;
}

}  // namespace

void qsortd_integer(std::span<std::int32_t> ind, std::span<const std::int32_t> data) { index_quicksort(ind, data); }
void qsortd_real(std::span<std::int32_t> ind, std::span<const float> data) { index_quicksort(ind, data); }
void qsortd_double(std::span<std::int32_t> ind, std::span<const double> data) { index_quicksort(ind, data); }

void sort_integer(std::span<std::int32_t> data) { sort_in_place(data); }
void sort_real(std::span<float> data) { sort_in_place(data); }
void sort_double(std::span<double> data) { sort_in_place(data); }

// Index heapsort: the keys are built into a heap from the middle down, then
// the largest is moved to the end one at a time.  Both comparisons are
// strict, so an equal child never moves up.
std::vector<std::int32_t> sort_strings_return_keys(std::span<const std::string> texts) {
  const std::int64_t n = static_cast<std::int64_t>(texts.size());
  std::vector<std::int32_t> keys(texts.size());
  for (std::int64_t p = 1; p <= n; ++p) keys[static_cast<std::size_t>(p - 1)] = static_cast<std::int32_t>(p);
  if (n < 2) return keys;
  auto key = [&](std::int64_t p) -> std::int32_t& { return keys[static_cast<std::size_t>(p - 1)]; };
  auto text = [&](std::int32_t position) -> std::string_view { return texts[static_cast<std::size_t>(position - 1)]; };
  auto less = [](std::string_view a, std::string_view b) { return runtime::compare_padded(a, b) < 0; };

  std::int64_t l = n / 2 + 1;
  std::int64_t ir = n;
  for (;;) {
    std::int32_t kt;
    if (l > 1) {
      --l;
      kt = key(l);
    } else {
      kt = key(ir);
      key(ir) = key(1);
      --ir;
      if (ir == 1) {
        key(1) = kt;
        return keys;
      }
    }
    const std::string_view q = text(kt);
    std::int64_t a = l;
    std::int64_t b = 2 * l;
    while (b <= ir) {
      if (b < ir && less(text(key(b)), text(key(b + 1)))) ++b;
      if (!less(q, text(key(b)))) break;
      key(a) = key(b);
      a = b;
      b = 2 * b;
    }
    key(a) = kt;
  }
}

void sort_string(std::span<std::string> texts) {
  std::vector<std::int32_t> keys = sort_strings_return_keys(texts);
  std::vector<std::string> copy(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  for (std::size_t k = 0; k < keys.size(); ++k) texts[k] = std::move(copy[static_cast<std::size_t>(keys[k] - 1)]);
}

std::vector<std::int32_t> reverse_integer(std::span<const std::int32_t> data) { return reversed(data); }
std::vector<float> reverse_real(std::span<const float> data) { return reversed(data); }
std::vector<double> reverse_double(std::span<const double> data) { return reversed(data); }
std::vector<std::string> reverse_string(std::span<const std::string> texts) { return reversed(texts); }

std::vector<bool> unique_integer_mask(std::span<const std::int32_t> data) { return run_mask(data); }
std::vector<bool> unique_real_mask(std::span<const float> data) { return run_mask(data); }
std::vector<bool> unique_double_mask(std::span<const double> data) { return run_mask(data); }
std::vector<bool> unique_string_mask(std::span<const std::string> texts) { return run_mask(texts); }
std::int32_t num_unique_integers(std::span<const std::int32_t> data) { return run_count(data); }
std::int32_t num_unique_reals(std::span<const float> data) { return run_count(data); }
std::int32_t num_unique_doubles(std::span<const double> data) { return run_count(data); }
std::int32_t num_unique_strings(std::span<const std::string> texts) { return run_count(texts); }
std::vector<std::int32_t> unique_integers(std::span<const std::int32_t> data) { return run_heads(data); }
std::vector<float> unique_reals(std::span<const float> data) { return run_heads(data); }
std::vector<double> unique_doubles(std::span<const double> data) { return run_heads(data); }
std::vector<std::string> unique_strings(std::span<const std::string> texts) { return run_heads(texts); }

}  // namespace sort_functions
