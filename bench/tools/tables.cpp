// bench_tables DIR: times the keyword reader and the hash table in process,
// one line per run: label, wall seconds, CPU seconds.
//   - keyword files of 20,000 and of 200,000 lines that all give one
//     keyword, read by an object that declares 80,000 valid keywords (the
//     files are written to DIR first): ten times the values should take
//     about ten times as long;
//   - one key deleted and added again 10^5 times in a table of 2^20 buckets.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/hash_table.hpp"
#include "core/keyword_class.hpp"
#include "core/varying_string.hpp"
#include "runtime/program.hpp"

namespace {

constexpr int valid_keywords = 80000;
constexpr int rounds = 100000;
constexpr int table_bits = 20;

std::string directory;
bool all_right = true;

class timer {
 public:
  timer() : wall_(std::chrono::steady_clock::now()), cpu_(std::clock()) {}
  void report(const char* label) const {
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    double cpu = static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC;
    std::printf("%-44s %8.3f s wall %8.3f s cpu\n", label, wall, cpu);
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  std::clock_t cpu_;
};

void keywords(int values) {
  const std::string count = std::to_string(values);
  std::string name = directory + "/one_keyword_" + count + ".kwd";
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) {
    std::printf("cannot write %s\n", name.c_str());
    all_right = false;
    return;
  }
  for (int i = 1; i <= values; ++i) std::fprintf(f, "key4711 value %d\n", i);
  if (std::fclose(f) != 0) all_right = false;

  std::vector<iso_varying_string::varying_string> valid;
  valid.reserve(valid_keywords);
  for (int i = 0; i < valid_keywords; ++i) valid.emplace_back("key" + std::to_string(i));

  keyword_class::keyword_object object;
  timer whole;
  keyword_class::initialise_keyword_object(object, valid);
  timer parse;
  bool parsed = keyword_class::open_then_parse(object, name);
  parse.report(("keywords: " + count + " values of one keyword").c_str());
  whole.report("keywords: the same with setting up 80000");
  if (!parsed || keyword_class::get_num_value(object, "KEY4711") != values) {
    std::printf("keywords: wrong result\n");
    all_right = false;
  }
}

void deletions() {
  hash_table::hash_table_object table;
  hash_table::hash_create(table, table_bits);
  hash_table::hash_add_string_key_int_value(table, "the key", 0);
  timer t;
  for (int i = 1; i <= rounds; ++i) {
    hash_table::delete_item(table);
    hash_table::hash_add_string_key_int_value(table, "the key", i);
  }
  t.report("hash table: 10^5 deletes and adds, 2^20 buckets");
  if (hash_table::hash_count(table) != 1 || hash_table::hash_value_as_int(table) != rounds) {
    std::printf("hash table: wrong result\n");
    all_right = false;
  }
}

void body() {
  keywords(20000);
  keywords(200000);
  deletions();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_tables DIR\n");
    return 2;
  }
  directory = argv[1];
  int status = runtime::run_program(1, argv, body);
  return status != 0 ? status : (all_right ? 0 : 1);
}
