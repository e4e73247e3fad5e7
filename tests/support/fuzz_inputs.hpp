// Inputs kept from findings of the fuzz targets, fed again through the
// same feeds without the fuzzer.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// Feeds every file of the folder, in name order, to the feed; each must
// come back (a stop is caught inside the feed).  The folder must hold
// files.
void feed_every_input(const std::string& dir, void (*feed)(std::string_view));

}  // namespace test_support
