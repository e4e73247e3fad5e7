/*
 * Checks variable_array's arrays with a movable lower bound and the push, pop, shift, unshift and
 * splice families for integers, logicals, reals, varying strings and fixed-length texts. An array
 * may be without storage, allocated but empty, or holding elements. The cases pin how the lower
 * bound and allocation state move between those states. Rules are checked by hand-worked cases, by
 * a long random run against reference_splice on a plain vector, and by stop statuses captured
 * through test_support::run_in_process.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/variable_array.hpp"
#include "support/support.hpp"

namespace {

namespace va = variable_array;
using iso_varying_string::var_str_;
using iso_varying_string::varying_string;
using ints = std::vector<std::int32_t>;
using opt = std::optional<std::int32_t>;

template <class T>
std::vector<T> contents(const va::allocatable<T>& a) {
  return std::vector<T>(a.begin(), a.end());
}

std::vector<std::string> texts(const va::vstring_array& a) {
  std::vector<std::string> out;
  // Keeps only the chars text of each element.
  for (const auto& s : a) out.push_back(s.chars);
  return out;
}

TEST(Allocatable, ThreeStatesAndTheLowerBound) {
  va::allocatable<std::int32_t> a;
  EXPECT_FALSE(a.allocated());
  EXPECT_EQ(a.size(), 0);
  // Without storage the array reports size 0 and lower bound 1.
  EXPECT_EQ(a.lbound(), 1);

  a.allocate(0, 5);
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.lbound(), 1);  // an empty array counts as lower bound 1

  // allocate(3, -2) gives indices −2 to 0, filled with zeros.
  a.allocate(3, -2);
  EXPECT_EQ(a.lbound(), -2);
  EXPECT_EQ(a.ubound(), 0);
  EXPECT_EQ(contents(a), (ints{0, 0, 0}));
  // The call operator indexes by the array's own bounds, so −2 is the first element.
  a(-2) = 7;
  a(0) = 9;
  EXPECT_EQ(contents(a), (ints{7, 0, 9}));

  // The copy is deep: writing it leaves the original alone, and the lower bound comes along.
  va::allocatable<std::int32_t> copy = a;
  copy(0) = 1;
  EXPECT_EQ(contents(a), (ints{7, 0, 9}));
  EXPECT_EQ(copy.lbound(), -2);

  a.deallocate();
  EXPECT_FALSE(a.allocated());
  // Copying from an array without storage leaves the target without storage too.
  copy = a;
  EXPECT_FALSE(copy.allocated());
}

struct splice_case {
  // A missing offset, length or replacement means that argument is left out of the call.
  std::optional<ints> array;  // nullopt: without storage
  opt offset, length;
  std::optional<ints> replacement;
  std::int32_t result;
  std::optional<ints> after;  // nullopt: left without storage
};

TEST(Splice, RemovesAStretchAndPutsTheReplacementInItsPlace) {
  // Without an offset the call returns 0 and leaves the array without storage, whatever the other
  // arguments. A negative offset counts from the end and is clamped at the start, as −7 is on
  // three elements. A missing length removes to the end. The result is the new size, and the array
  // stays allocated even when empty.
  const splice_case cases[] = {
      {ints{1, 2, 3}, 0, std::nullopt, std::nullopt, 0, ints{}},
      {ints{1, 2, 3}, std::nullopt, 1, ints{4}, 0, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {ints{1, 2, 3, 4, 5}, 1, 2, ints{9}, 4, ints{1, 9, 4, 5}},
      {ints{1, 2, 3, 4, 5}, -2, std::nullopt, std::nullopt, 3, ints{1, 2, 3}},
      {ints{1, 2, 3}, -7, 1, std::nullopt, 2, ints{2, 3}},
      {ints{1, 2, 3}, 1, 10, std::nullopt, 1, ints{1}},
      {ints{1, 2, 3}, 3, 0, ints{4}, 4, ints{1, 2, 3, 4}},
      {ints{1, 2, 3}, -1, std::nullopt, ints{7, 8}, 4, ints{1, 2, 7, 8}},
      {ints{1, 2, 3}, 0, 0, ints{7, 8}, 5, ints{7, 8, 1, 2, 3}},
      {ints{1, 2, 3}, 1, 1, ints{7, 8, 9}, 5, ints{1, 7, 8, 9, 3}},
      {std::nullopt, 0, 3, ints{4, 5}, 2, ints{4, 5}},
      {std::nullopt, 0, std::nullopt, ints{}, 0, ints{}},
      {ints{}, 0, 0, std::nullopt, 0, ints{}},
      // An offset past the end counts as the end; a negative length removes nothing.
      {ints{1, 2, 3}, 9, 1, ints{4}, 4, ints{1, 2, 3, 4}},
      {ints{1, 2, 3}, 2147483647, std::nullopt, std::nullopt, 3, ints{1, 2, 3}},
      {ints{1, 2, 3}, 1, -5, ints{9}, 4, ints{1, 9, 2, 3}},
      {ints{1, 2, 3}, -2147483647 - 1, 2147483647, std::nullopt, 0, ints{}},
  };
  for (const auto& c : cases) {
    va::allocatable<std::int32_t> a;
    if (c.array) {
      a.allocate(static_cast<std::int64_t>(c.array->size()));
      std::copy(c.array->begin(), c.array->end(), a.begin());
    }
    const ints repl = c.replacement.value_or(ints{});
    std::int32_t result = c.replacement ? va::splice_integer(a, c.offset, c.length, repl)
                                        : va::splice_integer(a, c.offset, c.length);
    SCOPED_TRACE("offset " + std::to_string(c.offset.value_or(-99)) + " length " +
                 std::to_string(c.length.value_or(-99)));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(a.allocated(), c.after.has_value());
    EXPECT_EQ(contents(a), c.after.value_or(ints{}));
    // Each case ends at lower bound 1, since these arrays start at 1 or hold nothing.
    EXPECT_EQ(a.lbound(), 1);
  }
}

TEST(Splice, KeepsTheLowerBoundOfAnArrayThatHeldElements) {
  va::vstring_array held({var_str_("a"), var_str_("b")}, 0);
  // Pushing onto an array that holds elements keeps its lower bound 0, so the third element is at
  // index 2.
  EXPECT_EQ(va::push_char_onto_vstring(held, "c"), 3);
  EXPECT_EQ(held.lbound(), 0);
  EXPECT_EQ(held(0).chars, "a");
  EXPECT_EQ(held(2).chars, "c");

  va::vstring_array empty_at_5;
  empty_at_5.allocate(0, 5);
  va::push_char_onto_vstring(empty_at_5, "x");
  EXPECT_EQ(empty_at_5.lbound(), 1);

  va::allocatable<std::int32_t> at_3({1, 2}, 3);
  va::pop_integer(at_3);
  va::pop_integer(at_3);
  // Popping down to empty resets the lower bound from 3 to 1.
  EXPECT_EQ(at_3.lbound(), 1);
  va::push_integer(at_3, 4);
  EXPECT_EQ(at_3.lbound(), 1);  // it held nothing when pushed onto
}

TEST(Splice, TheArrayMayBeItsOwnReplacement) {
  va::allocatable<std::int32_t> a = {1, 2, 3};
  // Splicing the array into itself at the front with nothing removed doubles it.
  EXPECT_EQ(va::splice_integer(a, 0, 0, a), 6);
  EXPECT_EQ(contents(a), (ints{1, 2, 3, 1, 2, 3}));
  // The span is the last two elements, {2, 3}; from offset 1 the call removes four elements,
  // inserts those two and keeps the final 3.
  EXPECT_EQ(va::splice_integer(a, 1, 4, std::span<const std::int32_t>(a.elements().subspan(4))), 4);
  EXPECT_EQ(contents(a), (ints{1, 2, 3, 3}));

  va::vstring_array v = {var_str_("x")};
  for (int k = 0; k < 6; ++k) va::push_vstring(v, v(1));  // a view into storage that moves
  EXPECT_EQ(texts(v), std::vector<std::string>(7, "x"));
}

// The splice rules on a plain vector, for comparison.
ints reference_splice(ints& a, std::int32_t offset, opt length, const ints& repl) {
  std::int64_t n = static_cast<std::int64_t>(a.size());
  // s is the start index clamped to 0..n, with negative offsets counted from the end.
  std::int64_t s = offset >= 0 ? std::min<std::int64_t>(offset, n) : std::max<std::int64_t>(n + offset, 0);
  // t is how many tail elements survive: none without a length, and a negative length counts as 0.
  // For n 5, offset 1, length 2: s is 1 and t is 5 − 1 − 2 = 2, keeping a[0], the replacement,
  // a[3] and a[4].
  std::int64_t t = length ? std::max<std::int64_t>(n - s - std::max(*length, 0), 0) : 0;
  ints out(a.begin(), a.begin() + s);
  out.insert(out.end(), repl.begin(), repl.end());
  out.insert(out.end(), a.end() - t, a.end());
  a = out;
  return a;
}

TEST(Splice, AgreesWithTheRulesOverLongRandomSequences) {
  std::mt19937 gen(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  va::allocatable<std::int32_t> a;
  ints model;
  // Each step applies one operation to both a and the model, then demands equal contents.
  for (int step = 0; step < 20000; ++step) {
    const std::int32_t n = static_cast<std::int32_t>(model.size());
    switch (pick(0, 5)) {
      case 0: {  // push and unshift of lists, pushes more often so the array grows
        ints values(static_cast<std::size_t>(pick(0, 3)), step);
        va::push_integer_array(a, values);
        model.insert(model.end(), values.begin(), values.end());
        break;
      }
      case 1:
        va::unshift_integer(a, step);
        model.insert(model.begin(), step);
        break;
      case 2: {
        std::int32_t status = -1;
        std::int32_t got = va::shift_integer(a, &status);
        // The status is 1 when an element was removed and 0 when the array held none.
        EXPECT_EQ(status, n > 0 ? 1 : 0);
        if (n > 0) {
          EXPECT_EQ(got, model.front());
          model.erase(model.begin());
        }
        break;
      }
      case 3: {
        std::int32_t status = -1;
        std::int32_t got = va::pop_integer(a, &status);
        EXPECT_EQ(status, n > 0 ? 1 : 0);
        if (n > 0) {
          EXPECT_EQ(got, model.back());
          model.pop_back();
        }
        break;
      }
      default: {
        // Offsets reach two past either end to cover clamping. The length is absent about one time
        // in five and may be −1, and the replacement has 0 to 4 elements.
        std::int32_t offset = pick(-n - 2, n + 2);
        opt length = pick(0, 4) == 0 ? opt() : opt(pick(-1, 4));
        ints repl(static_cast<std::size_t>(pick(0, 4)), -step);
        EXPECT_EQ(va::splice_integer(a, offset, length, repl),
                  static_cast<std::int32_t>(reference_splice(model, offset, length, repl).size()));
        break;
      }
    }
    ASSERT_EQ(contents(a), model) << "step " << step;
  }
}

TEST(Splice, LongPushAndShiftRunsStayLinear) {
  va::vstring_array queue;
  const std::int32_t n = 300000;
  // 300000 pushes followed by 300000 shifts must finish and return the texts in push order.
  for (std::int32_t k = 0; k < n; ++k) va::push_char_onto_vstring(queue, std::to_string(k));
  for (std::int32_t k = 0; k < n; ++k) ASSERT_EQ(va::shift_vstring(queue).chars, std::to_string(k));
  // Shifting out the last element leaves the storage allocated with size 0.
  EXPECT_TRUE(queue.allocated());
  EXPECT_EQ(queue.size(), 0);
}

TEST(Splice, AnArrayPastTheLargestIndexIsTheFailedAllocation) {
  va::allocatable<std::int32_t> a;
  // One element at the int32 maximum index leaves no index for a second.
  a.allocate(1, std::numeric_limits<std::int32_t>::max());
  auto o = test_support::run_in_process([&] { va::push_integer(a, 1); });
  // The push stops with status 1 and the allocation message on standard output, and the array
  // keeps its single element.
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(o.out, " module variable_array :: Error in allocating space for buffer array:         5014\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(a.size(), 1);
}

TEST(PopShift, StatusAndTheMessagesOfAnArrayWithoutElements) {
  va::allocatable<std::int32_t> a;
  va::push_integer(a, 7);
  std::int32_t status = -1;
  EXPECT_EQ(va::pop_integer(a, &status), 7);
  // With a status argument, pop reports 1 on success; on an empty array it returns 0, sets status
  // 0 and keeps the storage.
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(va::pop_integer(a, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(a.allocated());

  // Without a status argument, taking from an array with no elements stops with status 1 and a
  // message on standard output naming pop or shift.
  struct {
    std::function<void()> call;
    std::string out;
  } const cases[] = {
      {[&] { va::pop_integer(a); }, " pop :: Attempted to access zero size array!\n"},
      {[&] { va::shift_integer(a); }, " shift :: Attempted to access zero size array!\n"},
      {[] {
         va::vstring_array none;
         va::pop_vstring(none);
       },
       " pop :: Attempted to access zero size array!\n"},
      {[] {
         va::text_array<4> none;
         va::shift_character(none);
       },
       " shift :: Attempted to access zero size array!\n"},
  };
  for (const auto& c : cases) {
    auto o = test_support::run_in_process(c.call);
    EXPECT_EQ(o.stop_status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }

  va::vstring_array none;
  // Shift with a status on an array without storage returns an empty string and status 0, and does
  // not allocate.
  EXPECT_EQ(va::shift_vstring(none, &status).chars, "");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(none.allocated());
}

TEST(Kinds, EveryKindHasTheWholeFamily) {
  va::allocatable<bool> l;
  const std::array<bool, 2> tf = {true, false};
  // Each push and unshift returns the new size.
  EXPECT_EQ(va::push_logical(l, true), 1);
  EXPECT_EQ(va::push_logical_array(l, tf), 3);
  EXPECT_EQ(va::unshift_logical(l, false), 4);
  EXPECT_EQ(va::unshift_logical_array(l, tf), 6);
  // Before the splice the array is {T, F, F, T, T, F}; offset 1 with length 1 removes the first
  // false and inserts {T, F}, giving seven.
  EXPECT_EQ(va::splice_logical(l, 1, 1, tf), 7);
  EXPECT_EQ(contents(l), (std::vector<bool>{true, true, false, false, true, true, false}));
  EXPECT_FALSE(va::pop_logical(l));
  EXPECT_TRUE(va::shift_logical(l));

  va::allocatable<float> r;
  const std::array<float, 2> xs = {1.5f, 2.5f};
  EXPECT_EQ(va::push_real(r, 0.5f), 1);
  EXPECT_EQ(va::push_real_array(r, xs), 3);
  EXPECT_EQ(va::unshift_real(r, -1.0f), 4);
  EXPECT_EQ(va::unshift_real_array(r, xs), 6);
  // From {1.5, 2.5, −1, 0.5, 1.5, 2.5}, offset −3 starts at the fourth element and removes 0.5 and
  // 1.5, leaving four.
  EXPECT_EQ(va::splice_real(r, -3, 2), 4);
  EXPECT_EQ(contents(r), (std::vector<float>{1.5f, 2.5f, -1.0f, 2.5f}));
  EXPECT_EQ(va::pop_real(r), 2.5f);
  EXPECT_EQ(va::shift_real(r), 1.5f);

  va::allocatable<std::int32_t> i;
  EXPECT_EQ(va::unshift_integer_array(i, ints{3, 4}), 2);
  EXPECT_EQ(va::unshift_integer(i, 2), 3);
  EXPECT_EQ(va::push_integer_array(i, ints{}), 3);
  EXPECT_EQ(contents(i), (ints{2, 3, 4}));

  va::vstring_array v;
  EXPECT_EQ(va::push_vstring(v, var_str_("b")), 1);
  EXPECT_EQ(va::unshift_vstring(v, var_str_("a")), 2);
  const std::vector<varying_string> cd = {var_str_("c"), var_str_("d")};
  EXPECT_EQ(va::push_vstring_array(v, cd), 4);
  EXPECT_EQ(va::unshift_vstring_array(v, cd), 6);
  // Removing the two elements at positions 2 and 3 and inserting c, d leaves the size at 6.
  EXPECT_EQ(va::splice_vstring(v, 2, 2, cd), 6);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"c", "d", "c", "d", "c", "d"}));
  EXPECT_EQ(va::pop_vstring(v).chars, "d");
  EXPECT_EQ(va::shift_vstring(v).chars, "c");
}

TEST(Kinds, FixedLengthTextIsPaddedOrCutToTheArrayLength) {
  va::text_array<4> t;
  // Texts longer than 4 are cut, and shorter ones are padded with blanks.
  EXPECT_EQ(va::push_character(t, "abcdef"), 1);
  EXPECT_EQ(va::push_character(t, "ab"), 2);
  EXPECT_EQ(va::unshift_character(t, ""), 3);
  const std::vector<std::string> list = {"xy", "123456"};
  EXPECT_EQ(va::push_character_array(t, list), 5);
  const std::array<runtime::fixed_text<4>, 1> same = {"zz"};
  EXPECT_EQ(va::unshift_character_array(t, same), 6);
  // Replaces the blank text that unshift put at position 1 with "q".
  EXPECT_EQ(va::splice_character(t, 1, 1, std::vector<std::string>{"q"}), 6);
  std::vector<std::string> got;
  for (const auto& e : t) got.push_back(e.str());
  EXPECT_EQ(got, (std::vector<std::string>{"zz  ", "q   ", "abcd", "ab  ", "xy  ", "1234"}));
  auto first = va::shift_character(t);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first.view(), "zz  ");
  EXPECT_EQ(va::pop_character(t).view(), "1234");
  // Splicing from 0 with no length empties the array but keeps its storage.
  EXPECT_EQ(va::splice_character(t, 0), 0);
  EXPECT_TRUE(t.allocated());
}

TEST(Kinds, TextsOntoVaryingStringsKeepEveryCharacter) {
  va::vstring_array v;
  // Blanks at both ends are kept when fixed texts become varying strings.
  EXPECT_EQ(va::push_char_onto_vstring(v, "ab  "), 1);
  EXPECT_EQ(va::unshift_char_onto_vstring(v, " x"), 2);
  const std::vector<std::string> list = {"p ", "q"};
  EXPECT_EQ(va::push_char_array_onto_vstring(v, list), 4);
  EXPECT_EQ(va::unshift_char_array_onto_vstring(v, list), 6);
  // Offset −1 with no length replaces the last element.
  EXPECT_EQ(va::splice_char_into_vstring(v, -1, std::nullopt, std::vector<std::string>{"end "}), 6);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"p ", "q", " x", "ab  ", "p ", "end "}));
  // Without an offset the call returns 0 and drops the storage, as splice_integer does.
  EXPECT_EQ(va::splice_char_into_vstring(v, std::nullopt, 1, list), 0);
  EXPECT_FALSE(v.allocated());
}

}  // namespace
