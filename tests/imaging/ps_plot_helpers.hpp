// Shared by the tests of the PostScript routines: a fixture file beside the
// tests, and the lines that drawing calls add to a fresh plot.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/ps_routines.hpp"
#include "support/support.hpp"

namespace ps_plot_helpers {

inline std::string fixture(const std::string& name) {
  return test_support::read_file(test_support::fixture_path(SUITE_TEST_FIXTURES, "fixtures/" + name));
}

// Opens a plot on the file, runs the calls, and returns the lines they added
// after the header (which must be the fixture's).
inline std::vector<std::string> lines_after_header(const std::string& file, const std::function<void()>& draw) {
  auto o = test_support::run_in_process([&] {
    ps_routines::ps_init(file);
    draw();
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  std::string text = test_support::read_file(file);
  std::string header = fixture("ps_header.ps");
  EXPECT_EQ(text.substr(0, header.size()), header);
  std::vector<std::string> lines;
  for (std::size_t pos = header.size(); pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace ps_plot_helpers
