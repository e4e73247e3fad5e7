// Fuzz feeds: each takes one input of arbitrary bytes through one reader of
// outside input, the way a program uses that reader (through a file where
// the reader takes a file name).  A stop of the library is a valid outcome
// of any input; a crash, a sanitizer report, a leak, a hang or an
// allocation beyond the fuzzer's limit is a fault of the library.
//
// Every feed leaves the library as it found it: what it writes on standard
// output and standard error is captured and dropped, and every unit it
// opened is closed, so that one input never changes what the next one does.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace fuzz_feeds {

// The free-format reader: single values, and lines of items of mixed types.
void free_format(std::string_view input);
// The command-line parser: an argument vector made of the input.
void command_line(std::string_view input);
// The MOL2 reader, and the writer on what it read.
void mol2_reader(std::string_view input);
// The raw PNM reader, and the writer on what it read.
void pnm_reader(std::string_view input);
// The keyword file reader with the queries and assignments of its values.
void keyword_reader(std::string_view input);
// The z-matrix text reader, and the writer and rebuilding on what it read.
void zmatrix_reader(std::string_view input);

// A file of this process under the temporary folder, written anew for each
// input and removed with the object.
class scratch_file {
 public:
  explicit scratch_file(std::string_view name)
      : path_((std::filesystem::temp_directory_path() /
               ("suite_fuzz_" + std::to_string(::getpid()) + "_" + std::string(name)))
                  .string()) {}
  ~scratch_file() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;

  const std::string& path() const { return path_; }
  const std::string& write(std::string_view bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path_;
  }

 private:
  std::string path_;
};

// Runs one step of a feed: a stop ends the step, and the feed goes on with
// the next one.
template <class Step>
void attempt(Step&& step) {
  try {
    step();
  } catch (const runtime::stop_exception&) {
  }
}

// Runs one assignment into a target that starts as given: a stop ends the
// assignment, and the feed goes on.
template <class T, class Assign>
void attempt_assign(T target, Assign&& assign) {
  attempt([&] { assign(target); });
}

// Runs a whole feed with standard output and standard error captured; every
// unit is closed afterwards.
template <class Feed>
void quietly(Feed&& feed) {
  runtime::capture_unit out(runtime::stdout_unit);
  runtime::capture_unit err(runtime::stderr_unit);
  attempt(feed);
  attempt([] { runtime::close_all_units(); });
}

// Takes the first byte off the input (0 when there is none).
inline std::uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  auto b = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

}  // namespace fuzz_feeds

// The libFuzzer entry point of a fuzz target, in the fuzz build only.
#ifdef SUITE_FUZZ_ENTRY_POINT
#define SUITE_FUZZ_TARGET(feed)                                                     \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    feed(std::string_view(reinterpret_cast<const char*>(data), size));              \
    return 0;                                                                      \
  }
#else
#define SUITE_FUZZ_TARGET(feed)
#endif
