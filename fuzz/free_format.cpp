// The free-format reader on arbitrary text.
//
// Input: one byte that chooses the kinds of the items to read (two bits per
// item, repeating), one byte for the start position in each line, then the
// text.  The text is read as single values, and each of its lines (and the
// whole of it) as a list of items.  Every number read must come back
// unchanged through the free-format writer and reader.
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "fuzz_feeds.hpp"
#include "runtime/list_io.hpp"

namespace fuzz_feeds {
namespace {

constexpr int most_items = 64;

[[noreturn]] void fault() { __builtin_trap(); }

template <class T>
T read_back(const std::string& written) {
  if constexpr (std::is_same_v<T, std::int32_t>) return runtime::read_integer_value(written);
  if constexpr (std::is_same_v<T, float>) return runtime::read_real_value(written);
  if constexpr (std::is_same_v<T, double>) return runtime::read_double_value(written);
}

// A number read from the text is written as a free-format line and read
// from it again: the two values must be the same.
template <class T>
void check_round_trip(T v) {
  T again = read_back<T>(runtime::list_text(v));
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v) ? !std::isnan(again) : again != v) fault();
  } else {
    if (again != v) fault();
  }
}

void read_items(std::string_view line, std::size_t start, std::uint8_t kinds) {
  runtime::list_reader reader(line, start);
  std::string text;
  for (int i = 0; i < most_items; ++i) {
    switch ((kinds >> (2 * (i % 4))) & 3) {
      case 0: {
        std::int32_t v = 0;
        if (reader.read(v)) check_round_trip(v);
        break;
      }
      case 1: {
        float v = 0.0f;
        if (reader.read(v)) check_round_trip(v);
        break;
      }
      case 2: {
        double v = 0.0;
        if (reader.read(v)) check_round_trip(v);
        break;
      }
      default:
        reader.read_text(text);
        break;
    }
    if (reader.position() > line.size() || reader.items_read() != i + 1) fault();
  }
}

void read_all(std::string_view input, std::uint8_t kinds, std::uint8_t start) {
  attempt([&] { check_round_trip(runtime::read_integer_value(input)); });
  attempt([&] { check_round_trip(runtime::read_real_value(input)); });
  attempt([&] { check_round_trip(runtime::read_double_value(input)); });
  attempt([&] { read_items(input, start, kinds); });
  std::string_view rest = input;
  for (int lines = 0; lines < 16 && !rest.empty(); ++lines) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    attempt([&] { read_items(line, start % (line.size() + 1), kinds); });
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

}  // namespace

void free_format(std::string_view input) {
  const std::uint8_t kinds = take_byte(input);
  const std::uint8_t start = take_byte(input);
  quietly([&] { read_all(input, kinds, start); });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::free_format)
