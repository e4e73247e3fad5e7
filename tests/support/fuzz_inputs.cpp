/*
 * Feeds the bytes of each regular file in the folder to the feed, in sorted path order. The file
 * name is kept as a GoogleTest trace.
 */
#include "support/fuzz_inputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/support.hpp"

namespace test_support {

void feed_every_input(const std::string& dir, void (*feed)(std::string_view)) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // An empty folder fails the test instead of passing with nothing fed.
  ASSERT_FALSE(files.empty()) << "no inputs in " << dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    feed(read_file(f));
  }
}

}  // namespace test_support
