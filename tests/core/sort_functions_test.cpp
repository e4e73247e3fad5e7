/*
 * Tests sort_functions. The qsortd routines fill an index array with a 1-based permutation that
 * orders the data ascending without moving it. They are checked against exact permutations and
 * against described_quicksort, a step-by-step reference, because the sort is not stable and only
 * the described steps fix where equal keys land. Further tests cover refused short index arrays,
 * the bounded central position, NaN data, in-place sorts, a heapsort of texts that returns keys,
 * reversed copies, and masks marking where runs of equal neighbours start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/sort_functions.hpp"
#include "support/support.hpp"

namespace {

namespace sf = sort_functions;
using ints = std::vector<std::int32_t>;

// The index array is sized to the data, as qsortd requires.
ints permutation_of(const ints& data) {
  ints ind(data.size());
  sf::qsortd_integer(ind, data);
  return ind;
}

// The quicksort's steps as they are described, one label per step, on
// 1-based arrays (element 0 unused).
template <class T>
ints described_quicksort(const std::vector<T>& data) {
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  ints ind(static_cast<std::size_t>(n) + 1);
  // Stacks of pending parts, indexed from 1. The longer part is pushed and the shorter one is
  // sorted next, so the number of pending entries stays small.
  std::vector<std::int64_t> il(64), iu(64);
  auto x = [&](std::int64_t p) { return data[static_cast<std::size_t>(p - 1)]; };
  std::int64_t m, i, j, k, l, ij, q;
  std::int32_t it, tt;
  T t;
  float r;
  if (n <= 0) return {};
  for (std::int64_t p = 1; p <= n; ++p) ind[p] = static_cast<std::int32_t>(p);
  m = 1;
  i = 1;
  j = n;
  // r steps up by 0.0390625 while it is at most 0.5898437 and otherwise drops by 0.21875. It
  // cycles 0.4140625, 0.453125, …, 0.609375, then 0.390625, and sets where in the part the central
  // element is taken.
  r = 0.375f;
step2:
  if (i >= j) goto step9;
  if (r <= 0.5898437f)
    r = r + 0.0390625f;
  else
    r = r - 0.21875f;
step3:
  k = i;
  // Single-precision arithmetic, truncated toward zero. For example, i = 1, j = 12 and r =
  // 0.4140625 give 11 × 0.4140625 + 1 = 5.5546875, so ij = 5.
  ij = static_cast<std::int64_t>(static_cast<float>(j - i) * r + static_cast<float>(i));
  it = ind[ij];
  t = x(it);
  // step 4
  if (x(ind[i]) > t) {
    ind[ij] = ind[i];
    ind[i] = it;
    it = ind[ij];
    t = x(it);
  }
  // step 5
  l = j;
  if (x(ind[j]) >= t) goto step6;
  ind[ij] = ind[j];
  ind[j] = it;
  it = ind[ij];
  t = x(it);
  if (x(ind[i]) <= t) goto step6;
  ind[ij] = ind[i];
  ind[i] = it;
  it = ind[ij];
  t = x(it);
// l moves down past elements greater than t and k moves up past elements less than t; out-of-place
// pairs are swapped until the scans cross.
step6:
  l = l - 1;
  if (x(ind[l]) > t) goto step6;
step6k:
  k = k + 1;
  if (x(ind[k]) < t) goto step6k;
  if (k <= l) {
    tt = ind[l];
    ind[l] = ind[k];
    ind[k] = tt;
    goto step6;
  }
  // step 7
  if (l - i > j - k) {
    il[m] = i;
    iu[m] = l;
    i = k;
  } else {
    il[m] = k;
    iu[m] = j;
    j = l;
  }
  m = m + 1;
step8:
  // Parts of 12 or more elements are partitioned again. Shorter ones are insertion-sorted, except
  // a part starting at position 1, which goes back through step 2.
  if (j - i >= 11) goto step3;
  if (i == 1) goto step2;
  // The inner loop has no lower bound. It stops at position i − 1, which belongs to a part on the
  // left and holds an element not greater than t. A part starting at 1 has no such element, which
  // is why step 8 sends it back to be partitioned.
  for (std::int64_t p = i + 1; p <= j; ++p) {
    it = ind[p];
    t = x(it);
    if (x(ind[p - 1]) <= t) continue;
    ind[p] = ind[p - 1];
    q = p - 2;
    while (t < x(ind[q])) {
      ind[q + 1] = ind[q];
      q = q - 1;
    }
    ind[q + 1] = it;
  }
step9:
  // Pops the next pending part. An empty stack means the sort is done, and the unused element 0 is
  // dropped.
  m = m - 1;
  if (m == 0) return ints(ind.begin() + 1, ind.end());
  i = il[m];
  j = iu[m];
  goto step8;
}

template <class T>
bool ascending_permutation(const ints& ind, const std::vector<T>& data) {
  if (ind.size() != data.size()) return false;
  // Indexed by 1-based position, hence one extra entry.
  std::vector<char> seen(ind.size() + 1, 0);
  for (std::int32_t position : ind) {
    if (position < 1 || static_cast<std::size_t>(position) > ind.size() || seen[position]) return false;
    seen[position] = 1;
  }
  for (std::size_t p = 1; p < ind.size(); ++p)
    if (data[static_cast<std::size_t>(ind[p] - 1)] < data[static_cast<std::size_t>(ind[p - 1] - 1)]) return false;
  return true;
}

TEST(Qsortd, ExactPermutationsIncludingEqualKeys) {
  // For example, {3, 1, 2} gives {2, 3, 1}: data[2] = 1, data[3] = 2, data[1] = 3. Equal keys come
  // out scrambled, as twelve sevens show, so these permutations fix the tie order exactly.
  struct {
    ints data, permutation;
  } const cases[] = {
      {{3, 1, 2}, {2, 3, 1}},
      {{4, 3, 2, 1}, {4, 3, 2, 1}},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {{2, 1, 2, 1, 2, 1, 2, 1}, {8, 4, 2, 6, 7, 5, 1, 3}},
      {ints(5, 7), {1, 4, 3, 2, 5}},
      {ints(12, 7), {1, 8, 9, 10, 11, 7, 6, 5, 4, 3, 2, 12}},
      {ints(15, 7), {1, 10, 11, 12, 13, 14, 9, 8, 7, 6, 5, 4, 3, 2, 15}},
      {{42}, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permutation_of(c.data), c.permutation);
    // The three precisions give one permutation.
    std::vector<float> f(c.data.begin(), c.data.end());
    std::vector<double> d(c.data.begin(), c.data.end());
    ints ind_f(f.size()), ind_d(d.size());
    sf::qsortd_real(ind_f, f);
    sf::qsortd_double(ind_d, d);
    EXPECT_EQ(ind_f, c.permutation);
    EXPECT_EQ(ind_d, c.permutation);
  }
}

TEST(Qsortd, WritesOnlyTheFirstNPlaces) {
  // Preset to -1 so that untouched places show.
  ints ind = {-1, -1, -1};
  // Empty data leaves every place as it was; n data write places 1 to n only.
  sf::qsortd_integer(ind, ints{});
  EXPECT_EQ(ind, (ints{-1, -1, -1}));
  sf::qsortd_integer(ind, ints{5});
  EXPECT_EQ(ind, (ints{1, -1, -1}));
  sf::qsortd_integer(ind, ints{5, 4});
  EXPECT_EQ(ind, (ints{2, 1, -1}));
}

TEST(Qsortd, RefusesAnIndexArrayShorterThanTheData) {
  // Refused before anything is written, whatever the build.
  struct short_case {
    std::size_t places;
    std::size_t data;
    std::function<void(std::span<std::int32_t>, std::size_t)> sort;
  };
  const std::vector<short_case> cases = {
      {0, 1, [](std::span<std::int32_t> ind, std::size_t n) { sf::qsortd_integer(ind, ints(n, 3)); }},
      {2, 3, [](std::span<std::int32_t> ind, std::size_t n) { sf::qsortd_integer(ind, ints(n, 3)); }},
      {4, 5, [](std::span<std::int32_t> ind, std::size_t n) { sf::qsortd_real(ind, std::vector<float>(n, 1.5f)); }},
      {9, 40, [](std::span<std::int32_t> ind, std::size_t n) { sf::qsortd_double(ind, std::vector<double>(n, 2.0)); }},
  };
  for (const short_case& c : cases) {
    // -7 marks every place, so any write before the refusal would show.
    ints ind(c.places, -7);
    auto o = test_support::run_in_process([&] { c.sort(ind, c.data); });
    EXPECT_EQ(o.stop_status, 1);
    // The message gives both lengths, for example "2 elements for 3 data".
    EXPECT_EQ(o.err, " SORT_FUNCTIONS :: Index array too short: " + std::to_string(c.places) + " elements for " +
                         std::to_string(c.data) + " data\n");
    EXPECT_EQ(ind, ints(c.places, -7));
  }
}

TEST(Qsortd, AgreesWithTheDescribedStepsOnEqualKeysAndRandomData) {
  std::mt19937 gen(2024);
  // Sizes straddle the 12-element cut-off for insertion sort, and spreads range from a single
  // value to nearly distinct keys, so ties and every step are exercised.
  for (int size : {2, 3, 11, 12, 13, 24, 100, 257, 1000, 5000, 40000}) {
    for (int spread : {1, 2, 3, 10, 1000000}) {
      ints data(static_cast<std::size_t>(size));
      // The range holds exactly spread values: spread 3 gives -1 to 1, and spread 1 gives only 0.
      std::uniform_int_distribution<std::int32_t> pick(-spread / 2, spread - spread / 2 - 1);
      for (auto& v : data) v = pick(gen);
      SCOPED_TRACE("size " + std::to_string(size) + " spread " + std::to_string(spread));
      ints got = permutation_of(data);
      ASSERT_EQ(got, described_quicksort(data));
      EXPECT_TRUE(ascending_permutation(got, data));
    }
  }
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int size : {50, 3000}) {
    std::vector<double> d(static_cast<std::size_t>(size));
    // Rounding to quarters in [-2, 2] leaves 17 possible values, so ties are frequent in floating
    // point too.
    for (auto& v : d) v = std::round(unit(gen) * 8.0) / 4.0;  // few distinct values
    std::vector<float> f(d.begin(), d.end());
    ints ind_d(d.size()), ind_f(f.size());
    sf::qsortd_double(ind_d, d);
    sf::qsortd_real(ind_f, f);
    EXPECT_EQ(ind_d, described_quicksort(d));
    EXPECT_EQ(ind_f, described_quicksort(f));
    for (auto& v : d) v = unit(gen);
    sf::qsortd_double(ind_d, d);
    EXPECT_EQ(ind_d, described_quicksort(d));
    EXPECT_TRUE(ascending_permutation(ind_d, d));
  }
  ints descending(3000);
  // Filled from the back: 2999 down to 0.
  std::iota(descending.rbegin(), descending.rend(), 0);
  EXPECT_EQ(permutation_of(descending), described_quicksort(descending));
}

TEST(Qsortd, CentralPositionStaysInsideThePart) {
  // Above 2^24 single precision cannot hold every position: the rounded
  // central position may fall before i or after j.
  struct {
    std::int64_t i, j;
    float r;
  } const cases[] = {
      {std::int64_t{1} << 27, (std::int64_t{1} << 27) + 14, 0.609375f},
      {(std::int64_t{1} << 27) + 5, (std::int64_t{1} << 27) + 16, 0.609375f},
      {1, 2147483647, 0.609375f},
      {2147483000, 2147483647, 0.5703125f},
  };
  for (const auto& c : cases) {
    // central_position keeps its result within [i, j] even where single precision rounds past
    // them.
    std::int64_t ij = sf::detail::central_position(c.i, c.j, c.r);
    EXPECT_GE(ij, c.i);
    EXPECT_LE(ij, c.j);
  }
  EXPECT_EQ(sf::detail::central_position(1, 12, 0.4140625f), 5);
  // Traced: 14 × 0.609375 = 8.53125. Added to 2^27 in single precision, where the spacing is 16,
  // it rounds to 2^27 + 16, which is past j, so j is returned.
  EXPECT_EQ(sf::detail::central_position(std::int64_t{1} << 27, (std::int64_t{1} << 27) + 14, 0.609375f),
            (std::int64_t{1} << 27) + 14);
}

TEST(Qsortd, NanDataGiveAPermutationAndStayInTheArray) {
  auto check = [](const std::vector<float>& data) {
    // Checks only that ind is a permutation of 1..n, since with NaN there is no ascending order to
    // check.
    ints ind(data.size());
    sf::qsortd_real(ind, data);
    ints sorted = ind;
    std::sort(sorted.begin(), sorted.end());
    ints identity(data.size());
    std::iota(identity.begin(), identity.end(), 1);
    EXPECT_EQ(sorted, identity);
  };
  // NaN central elements split parts out of order; then the insertion step
  // of a later part would walk on below the first element of the array.
  const float N = std::numeric_limits<float>::quiet_NaN();
  check({5, N, 5, N, 1, N, N, N, 3, N, 1, N, N, 2, N, 4, N, N, 0, 4, 1, 1, N, N, N, 4, 1, N, 2});
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int size : {2, 5, 13, 40, 500, 5000}) {
    for (float nan_share : {0.05f, 0.5f, 1.0f}) {
      // Exactly sized, so that a read outside shows under the address checker.
      std::vector<float> data(static_cast<std::size_t>(size));
      // A nan_share of 1.0 makes every element NaN.
      for (auto& v : data) v = unit(gen) < nan_share ? N : unit(gen);
      check(data);
    }
  }
}

TEST(Qsortd, TenMillionKeysFollowTheDescribedSteps) {
  // The single-precision central position is rounded only in parts of more
  // than 2^16 elements, so only a large sort shows that it is computed as
  // described.  Both spreads: distinct keys, and long runs of equal keys.
#ifdef __SANITIZE_ADDRESS__
  const std::size_t n = 1000000;  // the checked build is many times slower
#else
  const std::size_t n = 10000000;
#endif
  std::mt19937 gen(99);
  for (std::int32_t spread : {1000000000, 4}) {
    SCOPED_TRACE("spread " + std::to_string(spread));
    ints data(n);
    // The range is inclusive, so spread 4 gives five key values and long runs of equal keys.
    std::uniform_int_distribution<std::int32_t> pick(0, spread);
    for (auto& v : data) v = pick(gen);
    ints ind(data.size());
    sf::qsortd_integer(ind, data);
    EXPECT_TRUE(ascending_permutation(ind, data));
    // Compared index by index with the reference.
    EXPECT_EQ(ind, described_quicksort(data));
  }
}

TEST(InPlaceSorts, DataRearrangedByThePermutation) {
  ints data = {2, 1, 2, 1, 2, 1, 2, 1};
  sf::sort_integer(data);
  EXPECT_EQ(data, (ints{1, 1, 1, 1, 2, 2, 2, 2}));
  std::vector<float> f = {0.5f, -1.0f, 3.0f, -0.0f};
  sf::sort_real(f);
  EXPECT_EQ(f, (std::vector<float>{-1.0f, -0.0f, 0.5f, 3.0f}));
  std::vector<double> d = {3.0, 1e300, -1e-300};
  sf::sort_double(d);
  EXPECT_EQ(d, (std::vector<double>{-1e-300, 3.0, 1e300}));
  std::vector<double> none;
  // An empty vector is left empty.
  sf::sort_double(none);
  EXPECT_TRUE(none.empty());
}

TEST(Heapsort, ExactKeysAndAscendingTexts) {
  using texts = std::vector<std::string>;
  // Keys are 1-based positions, and ties are not kept in input order: the three "a" come back as
  // 6, 2, 4.
  EXPECT_EQ(sf::sort_strings_return_keys(texts{"b", "a", "b", "a", "c", "a"}), (ints{6, 2, 4, 3, 1, 5}));
  // Five equal texts come back as 2, 3, 4, 5, 1.
  EXPECT_EQ(sf::sort_strings_return_keys(texts(5, "x")), (ints{2, 3, 4, 5, 1}));
  EXPECT_EQ(sf::sort_strings_return_keys(texts{"z"}), (ints{1}));
  EXPECT_EQ(sf::sort_strings_return_keys(texts{}), (ints{}));
  EXPECT_EQ(sf::sort_strings_return_keys(texts{"b", "a"}), (ints{2, 1}));
  // Bytes are unsigned: 233 sorts after the letters, the NUL before the blank.
  EXPECT_EQ(sf::sort_strings_return_keys(texts{"\xe9 ", "z ", std::string("a\0", 2), "a "}), (ints{3, 4, 2, 1}));

  std::mt19937 gen(5);
  texts many(777);
  for (auto& t : many) t = std::string(1, static_cast<char>('a' + gen() % 5)) + static_cast<char>('a' + gen() % 3);
  ints keys = sf::sort_strings_return_keys(many);
  EXPECT_TRUE(ascending_permutation(keys, many));

  texts words = {"pear ", "apple", "fig  ", "apple"};
  // sort_string sorts the texts themselves, and trailing blanks stay in the results.
  sf::sort_string(words);
  EXPECT_EQ(words, (texts{"apple", "apple", "fig  ", "pear "}));
}

TEST(Reverse, CopiesInReverseOrder) {
  // Each reverse returns a copy in reverse order; empty and single-element input come back
  // unchanged.
  EXPECT_EQ(sf::reverse_integer(ints{1, 2, 3}), (ints{3, 2, 1}));
  EXPECT_EQ(sf::reverse_real(std::vector<float>{1.5f}), (std::vector<float>{1.5f}));
  EXPECT_EQ(sf::reverse_double(std::vector<double>{}), (std::vector<double>{}));
  EXPECT_EQ(sf::reverse_string(std::vector<std::string>{"ab ", "c  "}), (std::vector<std::string>{"c  ", "ab "}));
}

TEST(Runs, FirstElementOfEveryRunOfEqualNeighbours) {
  const ints data = {1, 1, 2, 2, 2, 1, 3};
  // The mask marks the first element of each run of equal neighbours, not of each distinct value:
  // the 1 at position 6 follows a 2 and is marked again.
  EXPECT_EQ(sf::unique_integer_mask(data), (std::vector<bool>{true, false, true, false, false, true, true}));
  EXPECT_EQ(sf::num_unique_integers(data), 4);
  EXPECT_EQ(sf::unique_integers(data), (ints{1, 2, 1, 3}));
  EXPECT_EQ(sf::num_unique_integers(ints{}), 0);
  EXPECT_TRUE(sf::unique_integer_mask(ints{}).empty());
  EXPECT_TRUE(sf::unique_integers(ints{}).empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 and 0.0 compare equal, so 0.0 is not marked. NaN equals nothing, so each NaN starts a
  // run.
  const std::vector<float> f = {-0.0f, 0.0f, nan, nan, 1.0f};
  EXPECT_EQ(sf::unique_real_mask(f), (std::vector<bool>{true, false, true, true, true}));
  EXPECT_EQ(sf::num_unique_reals(f), 4);
  EXPECT_EQ(sf::unique_reals(f).size(), 4u);
  const std::vector<double> d = {2.0, 2.0, 3.0};
  EXPECT_EQ(sf::unique_double_mask(d), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(sf::num_unique_doubles(d), 2);
  EXPECT_EQ(sf::unique_doubles(d), (std::vector<double>{2.0, 3.0}));

  // Texts equal apart from trailing blanks count as equal, so "b" continues the run of "b ".
  const std::vector<std::string> s = {"ab", "ab", "b ", "b"};
  EXPECT_EQ(sf::unique_string_mask(s), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(sf::num_unique_strings(s), 2);
  EXPECT_EQ(sf::unique_strings(s), (std::vector<std::string>{"ab", "b "}));
}

}  // namespace
