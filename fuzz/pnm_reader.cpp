// The raw PNM reader on an arbitrary file, and what the image programs do
// with the picture: its rows of grey values, its report, and the picture
// written again, which must read back the same.
#include <cstdint>

#include "fuzz_feeds.hpp"
#include "imaging/pnm_class.hpp"

namespace fuzz_feeds {

void pnm_reader(std::string_view input) {
  static const scratch_file file("input.pnm");
  static const scratch_file copy("copy.pnm");
  file.write(input);
  quietly([&] {
    pnm_class::pnm_object image;
    pnm_class::pnm_read(image, file.path());
    // An image without pixels has no samples to look at; its other extent
    // may still be as large as a header number can be.
    if (!pnm_class::has_samples(image) || pnm_class::pnm_size(image) == 0) return;
    std::int64_t rows = 0;
    pnm_class::for_each_grey_row(image, false, [&](std::int32_t, std::span<const std::int32_t> values) {
      if (values.size() != static_cast<std::size_t>(image.width)) __builtin_trap();
      ++rows;
    });
    if (rows != image.height) __builtin_trap();
    pnm_class::pnm_info(image);
    pnm_class::pnm_write(image, copy.path());
    pnm_class::pnm_object again;
    pnm_class::pnm_read(again, copy.path());
    if (!(again == image)) __builtin_trap();
  });
}

}  // namespace fuzz_feeds

SUITE_FUZZ_TARGET(fuzz_feeds::pnm_reader)
