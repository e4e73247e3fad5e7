// bench_sort: times the index quicksort on random 32-bit keys, one line per
// run: label, wall seconds, CPU seconds.  Keys drawn from 0 to 10^9 (nearly
// all distinct) and from 0 to 4 (long runs of equal keys), 5 x 10^6 and 10^7
// of each, so that the growth from n to 2n shows beside the time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/sort_functions.hpp"

namespace {

using ints = std::vector<std::int32_t>;

// The wall seconds of one sort; its line is printed.
double timed_sort(const std::string& label, std::int32_t spread, std::size_t n, bool& all_right) {
  std::mt19937 gen(99);
  std::uniform_int_distribution<std::int32_t> pick(0, spread);
  ints data(n);
  for (auto& v : data) v = pick(gen);
  ints ind(n);
  const auto wall = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  sort_functions::qsortd_integer(ind, data);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  const double cpu_seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  std::printf("%-44s %8.3f s wall %8.3f s cpu\n", label.c_str(), seconds, cpu_seconds);
  for (std::size_t k = 1; k < n; ++k) {
    if (data[static_cast<std::size_t>(ind[k] - 1)] < data[static_cast<std::size_t>(ind[k - 1] - 1)]) {
      std::printf("%s: not in order\n", label.c_str());
      all_right = false;
      break;
    }
  }
  return seconds;
}

}  // namespace

int main() {
  bool all_right = true;
  struct {
    const char* name;
    std::int32_t spread;
  } const spreads[] = {{"keys 0 to 10^9", 1000000000}, {"keys 0 to 4", 4}};
  for (const auto& s : spreads) {
    const double half = timed_sort(std::string("qsortd 5 x 10^6, ") + s.name, s.spread, 5000000, all_right);
    const double full = timed_sort(std::string("qsortd 10^7, ") + s.name, s.spread, 10000000, all_right);
    std::printf("%-44s %8.2f\n", "  time ratio 10^7 / 5 x 10^6", full / half);
  }
  return all_right ? 0 : 1;
}
