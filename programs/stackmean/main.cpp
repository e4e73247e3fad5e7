// stackmean: averages the grey images named on the command line pixel by
// pixel and writes the mean as one raw PGM image (PBM when it holds only 0
// and 1).  With --missing=value an image whose pixel holds that value is
// left out of that pixel's mean; a pixel left out of every image is 0.
// Means above 65535 scale the whole result down into the 16-bit range.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "core/cmdline_arguments.hpp"
#include "imaging/image_array.hpp"
#include "imaging/image_program.hpp"
#include "imaging/pnm_class.hpp"
#include "runtime/program.hpp"

namespace {

using image_program::file_name;

void read_options();

const image_program::program_frame frame{
    {"", "Usage: stackmean --help --outfile=<filename>", "", "  --help    - print this message.",
     "  --outfile - output file (default is replace \".pgm\" with \"_ave.pgm\").",
     "  --missing - missing value (no data) which will be ignored when averaging.", ""},
    read_options};

struct run_state {
  file_name output;
  bool fixed_name = false;
  std::int32_t missing = 0;
  bool have_missing = false;
  bool initialised = false;
  file_name last_name;
  // Per pixel, with the extents of the first image: the sum of the values
  // counted and how many images were counted.
  image_array::array2d<std::int64_t> total;
  image_array::array2d<std::int32_t> number;
};

run_state state;

void read_options() {
  if (cmdline_arguments::option_exists("outfile")) {
    iso_varying_string::varying_string value = cmdline_arguments::get_option_value("outfile");
    // An empty name could only fail when the result is written, after all the work.
    if (!cmdline_arguments::option_has_value("outfile") || runtime::trim_right(value.view()).empty()) {
      image_program::usage_error(frame, "Option outfile must specify a filename!");
    }
    state.output = runtime::trim_right(value.view());
    state.fixed_name = true;
  }
  if (cmdline_arguments::option_exists("missing")) {
    if (!cmdline_arguments::option_has_value("missing")) {
      image_program::usage_error(frame, "Option missing must have a value!");
    }
    cmdline_arguments::assign_option_to_int(state.missing, cmdline_arguments::get_option_value("missing"));
    state.have_missing = true;
  }
}

// Adds the image to the sums.  Only the pixels that the image covers (with
// the first image's bottom-left corner) are counted for it; a larger image
// is cut to the first one's extents with the clip message.
void accumulate(const file_name& name, pnm_class::pnm_object& image) {
  if (!state.initialised) {
    state.total = image_array::array2d<std::int64_t>(image.width, image.height, 0);
    state.number = image_array::array2d<std::int32_t>(image.width, image.height, 0);
    state.initialised = true;
  }
  state.last_name = name;
  const std::int32_t width = state.total.width();
  const std::int32_t height = state.total.height();
  pnm_class::report_clip(image, width, height);
  const std::size_t covered = static_cast<std::size_t>(std::min(image.width, width));
  const bool have_missing = state.have_missing;
  const std::int32_t missing = state.missing;
  pnm_class::for_each_grey_row(image, false, [&](std::int32_t y, std::span<const std::int32_t> row) {
    if (y >= height) return;
    const std::size_t start = static_cast<std::size_t>(width) * static_cast<std::size_t>(y);
    std::int64_t* total = state.total.data() + start;
    std::int32_t* number = state.number.data() + start;
    for (std::size_t x = 0; x < covered; ++x) {
      if (have_missing && row[x] == missing) continue;
      total[x] += row[x];
      ++number[x];
    }
  });
}

// The mean of every pixel (the exact quotient, cut toward zero; 0 where no
// image was counted), scaled into 0 to 65535 when it goes beyond.  The
// counts' storage takes the result.
pnm_class::grey_array mean_image() {
  auto sums = state.total.elements();
  auto counts = state.number.elements();
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    sums[i] = counts[i] > 0 ? sums[i] / counts[i] : 0;
    largest = std::max(largest, sums[i]);
  }
  const bool scale = largest > 65535;
  const float mx = static_cast<float>(largest);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    std::int64_t v = scale ? static_cast<std::int64_t>(static_cast<float>(sums[i]) / mx * 65535.0f) : sums[i];
    counts[i] = static_cast<std::int32_t>(v);
  }
  state.total = image_array::array2d<std::int64_t>();
  return std::move(state.number);
}

void body() {
  pnm_class::pnm_object image;
  image_program::run(frame, image, accumulate);
  // The result takes the storage of the last image.
  pnm_class::assign_2d_pnm(image, mean_image());
  file_name output = state.fixed_name ? state.output
                                      : image_program::output_name(state.last_name, "_ave.pgm",
                                                                   image_program::suffix_at::first);
  pnm_class::pnm_write(image, output);
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
