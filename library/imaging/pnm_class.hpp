// One picture of the PBM/PGM/PPM family in memory, its conversions to and
// from a caller's pixel arrays, and the raw (binary) file reader and writer.
//
// The image keeps three channels of 32-bit samples per pixel (red, green,
// blue; grey and bitmap images hold the same value in all three), stored
// from the top-left corner of the picture.  A caller's pixel arrays are
// indexed (x, y) from 0 and take an origin code that says which corner of
// the picture their element (0, 0) stands for:
//   "bl" bottom-left (the default), "br" bottom-right, "tl" top-left,
//   "tr" top-right.
// Caller row y of a "bl" or "br" array is picture row height - 1 - y
// counted from the top; caller column x of a "br" or "tr" array is picture
// column width - 1 - x counted from the left.
//
// An image is without sample storage until it is first built, and again
// after the reader met a file that is not a PNM file; has_samples tells.
// No other query or conversion may be applied to such an image.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_io.hpp"
#include "imaging/image_array.hpp"
#include "runtime/text.hpp"

namespace pnm_class {

using grey_array = image_array::array2d<std::int32_t>;
// A caller's three-channel pixel array: one array per channel (red, green,
// blue), all of the same extents.
using channel_arrays = std::array<grey_array, 3>;

// The largest value a sample can hold, indexed by the number of bytes per
// sample: 0 bytes (a bit) 1, one byte 255, two bytes 65535.
inline constexpr std::array<std::int32_t, 3> maximum_values{1, 255, 65535};

struct pnm_object {
  // The samples, rows from the top, pixels from the left: sample k (0 red,
  // 1 green, 2 blue) of picture pixel (x, y) is element
  // k + channels * (x + width * y).  channels is 3, or 1 when the image
  // keeps one value for all three channels; 0 when there is no storage.
  std::vector<std::int32_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  // The largest sample value (the maximum value of the file header).
  std::int32_t maxval = 0;
  // "pbm", "pgm" or "ppm".
  runtime::fixed_text<3> type;
};

bool has_samples(const pnm_object& image);
// Releases the samples and their memory: the image is without storage
// afterwards.  (Building or reading an image reuses the memory it has.)
void release_samples(pnm_object& image);

// Sample k (0 to 2) of picture pixel (x, y), counted from the top-left.
inline std::int32_t sample(const pnm_object& image, std::int32_t k, std::int32_t x, std::int32_t y) {
  std::size_t pixel = static_cast<std::size_t>(x) + static_cast<std::size_t>(image.width) * static_cast<std::size_t>(y);
  return image.data[static_cast<std::size_t>(image.channels) * pixel +
                    static_cast<std::size_t>(image.channels == 1 ? 0 : k)];
}

// The grey value of a colour pixel: the samples in single precision,
// (r * 0.299 + g * 0.587) + b * 0.114 in that order, cut toward zero.
inline std::int32_t grey_of_colour(std::int32_t r, std::int32_t g, std::int32_t b);

// Constructors ----------------------------------------------------------------

// Builds the image from the three channels (caller's origin, default "bl").
// Without maxval the largest element of the three arrays is the maximum
// value (-2147483648 for arrays without elements); without type "ppm".
// Every sample above the maximum value is cut down to it.
void new_pnm(pnm_object& image, const channel_arrays& data, std::optional<std::string_view> type = std::nullopt,
             std::optional<std::int32_t> maxval = std::nullopt, std::optional<std::string_view> origin = std::nullopt);

// Builds a bitmap or grey image from grey values.  m, the given maximum
// value or the largest element: below 0 gives "pgm" with 65535, 0 or 1
// "pbm" with m, up to 65535 "pgm" with m, above "pgm" with 65535.
void new_pgm_or_pbm(pnm_object& image, const grey_array& data, std::optional<std::int32_t> maxval = std::nullopt,
                    std::optional<std::string_view> origin = std::nullopt);

// Assignments ------------------------------------------------------------------

// image := channels: new_pnm without its optional arguments.
void assign_3d_pnm(pnm_object& image, const channel_arrays& data);
// image := grey values: new_pgm_or_pbm without its optional arguments.
void assign_2d_pnm(pnm_object& image, const grey_array& data);
// channels := image and grey values := image, origin "bl": the part of the
// image that the target holds (its leftmost columns and bottom rows) is
// copied, the rest of the target keeps its values.  An image larger than
// the target is reported in one line on standard error and the program
// goes on.
void assign_3d_data(channel_arrays& target, const pnm_object& image);
void assign_2d_data(grey_array& target, const pnm_object& image);

void assign(pnm_object& image, const channel_arrays& data);
void assign(pnm_object& image, const grey_array& data);
void assign(channel_arrays& target, const pnm_object& image);
void assign(grey_array& target, const pnm_object& image);

// Fills elements (0 .. width-1, 0 .. height-1) of the output in the caller's
// orientation (default "bl"); an output smaller than the image is made anew
// at the image's extents.  Colour images give grey values in the 2-D form.
void extract_data_as_array(channel_arrays& out, const pnm_object& image,
                           std::optional<std::string_view> origin = std::nullopt);
void extract_data_as_2darray(grey_array& out, const pnm_object& image,
                             std::optional<std::string_view> origin = std::nullopt);

// Calls row(y, values) for every row of the picture with its grey values
// (a colour image reduced as by grey_of_colour): y counts the rows of a "bl"
// array, 0 the bottom row, or from the top with top_first.  The values are
// valid during the call.  One pass, no copy of a grey image.
template <class Row>
void for_each_grey_row(const pnm_object& image, bool top_first, Row&& row);

// The line on standard error that tells that an image is cut to a target of
// the given extents; nothing when the target holds the whole image.
void report_clip(const pnm_object& image, std::int32_t target_width, std::int32_t target_height);

// Rotation and rotational averaging ---------------------------------------------
// The image is turned in place about the centre of its frame, clockwise by
// the angle in the picture (radians), or replaced by its n-fold rotational
// average; each channel of a colour image separately, a grey or bitmap image
// through its grey values.  The type and maximum value are derived anew from
// the result (a grey result of only 0 and 1 becomes a bitmap).  Without a
// missing value a coverage is not used.  An image without samples is refused
// with a message (exit status 1).
void rotave_pnm_wrap(pnm_object& image, std::int32_t n, std::optional<std::int32_t> missing_value = std::nullopt,
                     std::optional<float> coverage = std::nullopt);
void rotate_pnm_wrap(pnm_object& image, double angle, std::optional<std::int32_t> missing_value = std::nullopt,
                     std::optional<float> coverage = std::nullopt);
void rotate_pnm_real_wrap_nomiss(pnm_object& image, float angle);
void rotate_pnm_real_wrap_nocov(pnm_object& image, float angle, std::int32_t missing_value);
void rotate_pnm_real_wrap(pnm_object& image, float angle, std::int32_t missing_value, float coverage);

// Queries ------------------------------------------------------------------------

// width * height without dim; 1 the width, 2 the height; any other
// dimension is reported and stops the program.
std::int32_t pnm_size(const pnm_object& image, std::optional<std::int32_t> dim = std::nullopt);
std::int32_t pnm_maxval(const pnm_object& image);
// The type of a magic number: 1 and 4 "pbm", 2 and 5 "pgm", 3 and 6 "ppm";
// blanks for any other number.
runtime::fixed_text<3> pnm_type(std::int32_t magic);
runtime::fixed_text<3> pnm_type_wrapper(const pnm_object& image);
// Equal extents, maximum values, types and samples.
bool pnm_eq_pnm(const pnm_object& a, const pnm_object& b);
bool pnm_neq_pnm(const pnm_object& a, const pnm_object& b);
inline bool operator==(const pnm_object& a, const pnm_object& b) { return pnm_eq_pnm(a, b); }
// Five report lines on standard output: type, size, maximum value, and the
// largest and smallest channel-1 sample.
void pnm_info(const pnm_object& image);

// Raw files ------------------------------------------------------------------------

// Replaces the image with the named P4, P5 or P6 file.  A file that does not
// begin with "P" (in either case) is reported on standard error, and the
// image is left without samples; every other fault of the file stops the
// program.  Header numbers and the raster size are checked against the file
// before any storage is taken.
void pnm_read(pnm_object& image, std::string_view filename);
// Writes the image to the named file (created or replaced) as P4, P5 or P6.
// With ascii given, whatever its value, only a message is written.  Negative
// samples are written as 0; a maximum value that the reader would refuse
// (negative, or above 65535) stops the program before the file is opened.
// A write or close that fails removes the file: no half-written image stays.
void pnm_write(const pnm_object& image, std::string_view filename, std::optional<bool> ascii = std::nullopt);

// The header number reader: white space and comments, then decimal digits;
// the byte after the digits is consumed.
std::int32_t pnm_getint(binary_io::binary_file_handle& handle);
// The next byte of the header; a "#" comment counts as its line-end byte.
void pnm_getchar(char& c, binary_io::binary_file_handle& handle);

// ----------------------------------------------------------------------------------

inline std::int32_t grey_of_colour(std::int32_t r, std::int32_t g, std::int32_t b) {
  float sum = (static_cast<float>(r) * 0.299f + static_cast<float>(g) * 0.587f) + static_cast<float>(b) * 0.114f;
  // Samples near the ends of the 32-bit range can round past it.
  if (sum >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (sum < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

template <class Row>
void for_each_grey_row(const pnm_object& image, bool top_first, Row&& row) {
  const bool colour = image.type == "ppm";
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::size_t channels = static_cast<std::size_t>(image.channels);
  const bool direct = !colour && channels == 1;
  std::vector<std::int32_t> grey(direct ? 0 : w);
  for (std::int32_t i = 0; i < image.height; ++i) {
    const std::size_t picture_row = static_cast<std::size_t>(top_first ? i : image.height - 1 - i);
    const std::int32_t* s = image.data.data() + channels * w * picture_row;
    if (direct) {
      row(i, std::span<const std::int32_t>(s, w));
      continue;
    }
    for (std::size_t x = 0; x < w; ++x) {
      const std::int32_t* p = s + channels * x;
      if (!colour) {
        grey[x] = p[0];
      } else if (channels == 3) {
        grey[x] = grey_of_colour(p[0], p[1], p[2]);
      } else {
        grey[x] = grey_of_colour(p[0], p[0], p[0]);
      }
    }
    row(i, std::span<const std::int32_t>(grey));
  }
}

}  // namespace pnm_class
