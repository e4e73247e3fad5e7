// Files that once made the PNM reader fail, fed again as the fuzz target
// feeds them: each ends normally or by a stop, without a fault.
#include <gtest/gtest.h>

#include "fuzz_feeds.hpp"
#include "support/fuzz_inputs.hpp"

TEST(FuzzInputs, PnmReader) {
  test_support::feed_every_input(SUITE_TEST_FIXTURES "/fixtures/fuzz/pnm_reader", fuzz_feeds::pnm_reader);
}
