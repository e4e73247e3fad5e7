/*
 * Reads and writes binary PNM images (P4 bitmaps, P5 grey, P6 colour), converts them to and from
 * caller integer arrays, and rotates or rotationally averages them through image_transforms. A
 * pnm_object keeps its samples in one int32 vector, pixel by pixel with the channels of a pixel
 * adjacent, rows in picture order from the top. The reader and the builders share take_storage and
 * forget_samples, so an image counts as without samples (channels 0) until its fields are set
 * again at the end. Errors end the program through runtime stops; pnm_read closes its file before
 * passing a stop on. The transforms copy the samples out to bottom-left arrays, run the plane
 * operation, and rebuild the image, so maxval and, for grey images, the type are derived again
 * from the results.
 */
#include "imaging/pnm_class.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <new>
#include <span>

#include "core/string_functions.hpp"
#include "imaging/image_transforms.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace pnm_class {
namespace {

constexpr std::string_view prefix = "PNM_CLASS :: ";
// Block size of the byte streams: large enough that reading or writing an
// image takes few system calls.
constexpr std::int32_t stream_block = 1 << 16;

// Which way a caller's array runs against the picture.
struct orientation {
  bool flip_x;  // caller column x is picture column width - 1 - x
  bool flip_y;  // caller row y is picture row height - 1 - y
};

// With no origin given, "bl" applies: the picture's bottom row is caller row 0, hence flip_y. For
// "tr" and a width of 4, caller column 0 is picture column 3 and caller row 0 is the top row. Any
// other code stops the program.
orientation orientation_of(std::optional<std::string_view> origin) {
  runtime::fixed_text<2> code = origin ? *origin : std::string_view("bl");
  if (code == "bl") return {false, true};
  if (code == "br") return {true, true};
  if (code == "tl") return {false, false};
  if (code == "tr") return {true, false};
  runtime::stop_with_text("PNM_CLASS :: Illegal origin! Should be one of bl, br, tl or tr", runtime::exit_error);
}

// Flipping is its own inverse, so the same call maps caller to picture and back: extent 5, index 1
// gives 3, and 3 gives 1.
std::int32_t flipped(std::int32_t i, std::int32_t extent, bool flip) { return flip ? extent - 1 - i : i; }

bool valid_type(const runtime::fixed_text<3>& type) { return type == "pbm" || type == "pgm" || type == "ppm"; }

[[noreturn]] void invalid_type(const runtime::fixed_text<3>& type) {
  runtime::write_list(runtime::stderr_unit, "Invalid image type: ", type.view());
  runtime::stop(runtime::exit_error);
}

// Starting from a given value lets the search run on across several arrays; on an empty array it
// returns start unchanged.
std::int32_t largest_element(const grey_array& a, std::int32_t start) {
  std::int32_t m = start;
  for (std::int32_t v : a) m = std::max(m, v);
  return m;
}

// Leaves the image without samples but keeps its storage, so that the next
// image of the same size takes no new memory.
void forget_samples(pnm_object& image) {
  image.width = 0;
  image.height = 0;
  // maxval and type keep their old values; only channels is tested by has_samples.
  image.channels = 0;
}

// The image's storage, made ready for n samples (of unspecified values,
// every one to be overwritten); the image is without samples until it is
// built again.
std::vector<std::int32_t> take_storage(pnm_object& image, std::size_t n) {
  // The image gives up its vector first, so while the samples are rebuilt it holds no storage and
  // counts as having no samples.
  std::vector<std::int32_t> data = std::move(image.data);
  forget_samples(image);
  // A vector too small is dropped before resizing, so the old buffer is freed rather than copied
  // into a larger one, and the peak is never old plus new.
  if (data.capacity() < n) data = std::vector<std::int32_t>();
  data.resize(n);
  return data;
}

// Makes the image from caller arrays: channels 1 (one grey array) or 3.
void build(pnm_object& image, const grey_array* const* planes, std::int32_t channels,
           const runtime::fixed_text<3>& type, std::int32_t maxval, orientation o) {
  // The first plane sets the extents; every other plane must match them exactly or the program
  // stops.
  const std::int32_t w = planes[0]->width();
  const std::int32_t h = planes[0]->height();
  for (std::int32_t k = 1; k < channels; ++k) {
    if (planes[k]->width() != w || planes[k]->height() != h) {
      runtime::stop_with_text("PNM_CLASS :: The channel arrays differ in size", runtime::exit_error);
    }
  }
  std::vector<std::int32_t> data = take_storage(image, static_cast<std::size_t>(channels) * planes[0]->size());
  std::size_t i = 0;
  // Picture row y is filled from caller row cy: with "bl" and height 3, picture row 0 comes from
  // caller row 2.
  for (std::int32_t y = 0; y < h; ++y) {
    std::int32_t cy = flipped(y, h, o.flip_y);
    for (std::int32_t x = 0; x < w; ++x) {
      std::int32_t cx = flipped(x, w, o.flip_x);
      // Samples above maxval are cut to maxval; negative ones are kept here and clamped to 0 only
      // when written.
      for (std::int32_t k = 0; k < channels; ++k) data[i++] = std::min((*planes[k])(cx, cy), maxval);
    }
  }
  // The fields are set only after every sample is in place, so a stop partway leaves the image
  // without samples.
  image.data = std::move(data);
  image.width = w;
  image.height = h;
  image.channels = channels;
  image.maxval = maxval;
  image.type = type;
}

// Makes out ready to take a width by height picture.
void make_room(grey_array& out, std::int32_t width, std::int32_t height) {
  // A large enough array is kept as it is: an array of 10 x 10 taking a 4 x 3 picture has only its
  // first 4 x 3 elements written, the rest left unchanged.
  if (out.width() < width || out.height() < height) out = grey_array(width, height);
}

std::int32_t grey_at(const pnm_object& image, bool colour, std::int32_t x, std::int32_t y) {
  if (!colour) return sample(image, 0, x, y);
  return grey_of_colour(sample(image, 0, x, y), sample(image, 1, x, y), sample(image, 2, x, y));
}

// Reading ------------------------------------------------------------------------

[[noreturn]] void unexpected_end() {
  runtime::stop_with_text("PNM_CLASS :: Unexpected end of file", runtime::exit_error);
}

// Any non-zero status, end of file or a read error, is reported as an unexpected end.
void read_byte(binary_io::binary_file_handle& handle, char& c) {
  std::int32_t status = 0;
  binary_io::char_read(handle, std::span<char>(&c, 1), &status);
  if (status != 0) unexpected_end();
}

// Only tab, LF, CR and space separate header fields here; other control characters are junk.
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the file holds count more bytes after the read position: a pipe
// is read only as far as it takes to tell.
bool bytes_follow(const binary_io::binary_file_handle& handle, std::uint64_t count) {
  // Bytes consumed are the full blocks before the current one plus the offset in it: with record
  // 3, reclen 65536 and bufpos 10 that is 131082; record 0 means nothing has been read yet.
  std::uint64_t consumed = 0;
  if (handle.record > 0) {
    consumed = static_cast<std::uint64_t>(handle.record - 1) * static_cast<std::uint64_t>(handle.reclen) +
               static_cast<std::uint64_t>(handle.bufpos);
  }
  return runtime::stream_holds(handle.unit, consumed, count);
}

// Closes a handle on the way out of a stop; the stop already said what
// went wrong, so a failure here adds nothing.
void close_quietly(binary_io::binary_file_handle& handle) {
  // A handle with a negative unit is left alone. Only stop exceptions from closing are swallowed;
  // any other one passes on.
  if (handle.unit < 0) return;
  try {
    binary_io::close_block_io(handle);
  } catch (const runtime::stop_exception&) {
  }
}

// Two-byte samples are big-endian: bytes 0x01, 0x2C give 300. A value above the header's maxval is
// read as maxval.
void decode_row(const unsigned char* bytes, std::int32_t* out, std::size_t samples, std::int32_t bytes_per_sample,
                std::int32_t maxval) {
  if (bytes_per_sample == 1) {
    for (std::size_t i = 0; i < samples; ++i) out[i] = std::min<std::int32_t>(bytes[i], maxval);
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int32_t v = (static_cast<std::int32_t>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
      out[i] = std::min(v, maxval);
    }
  }
}

void decode_bitmap_row(const unsigned char* bytes, std::int32_t* out, std::int32_t width) {
  // Pixels are packed most significant bit first, so x = 10 is bit 5 of byte 1; padding bits at
  // the end of a row are ignored.
  for (std::int32_t x = 0; x < width; ++x) out[x] = (bytes[x / 8] >> (7 - x % 8)) & 1;
}

void read_image(pnm_object& image, binary_io::binary_file_handle& handle, std::string_view filename) {
  char c = 0;
  read_byte(handle, c);
  // A lower-case 'p' is accepted too.
  string_functions::upper_case_sub(std::span<char>(&c, 1));
  if (c != 'P') {
    runtime::write_list(runtime::stderr_unit, prefix, "Not a pbm/pgm/ppm file: ", filename);
    // This refusal only prints a message: the image stays without samples and the program goes on.
    return;
  }
  read_byte(handle, c);
  std::int32_t magic = 0;
  if (is_digit(c)) {
    magic = c - '0';
  } else if (c != ' ') {
    runtime::io_failure("reading " + runtime::quoted(handle.filename) + ": the byte after \"P\" (code " +
                        std::to_string(static_cast<unsigned char>(c)) + ") is not a digit");
  }
  if (magic < 1 || magic > 6) runtime::stop_with_text("PNM_CLASS :: Not a pbm/pgm/ppm file", runtime::exit_error);
  // Magic numbers 1 to 3 (plain text rasters) are refused.
  if (magic <= 3) runtime::stop_with_text("PNM_CLASS :: ASCII pbm/pgm/pbm not supported!", runtime::exit_error);

  // On junk pnm_getint prints a message and returns 0, so a junk width or height reads as 0
  // without stopping.
  const std::int32_t width = pnm_getint(handle);
  const std::int32_t height = pnm_getint(handle);
  // The product is formed in 64 bits: 50000 x 50000 is 2.5e9, above 2147483647, and stops the
  // program.
  if (static_cast<std::int64_t>(width) * height > std::numeric_limits<std::int32_t>::max()) {
    runtime::write_list(runtime::stderr_unit, prefix, "Image too large: ", std::to_string(width), " x ",
                        std::to_string(height), " pixels in ", filename);
    runtime::stop(runtime::exit_error);
  }
  const bool bitmap = magic == 4;
  std::int32_t maxval = 1;
  if (!bitmap) {
    maxval = pnm_getint(handle);
    // A bitmap has no maxval field and keeps maxval 1; other types must not exceed the third entry
    // of maximum_values.
    if (maxval > maximum_values[2]) {
      runtime::write_list(runtime::stderr_unit, prefix, "Maximum value too large: ", maxval);
      runtime::stop(runtime::exit_error);
    }
  }
  const std::int32_t channels = magic == 6 ? 3 : 1;
  // One byte per sample up to the second entry of maximum_values, two above it; the bitmap's row
  // size comes from its bits instead, so its 0 is not used.
  const std::int32_t bytes_per_sample = bitmap ? 0 : (maxval <= maximum_values[1] ? 1 : 2);
  const std::size_t row_samples = static_cast<std::size_t>(channels) * static_cast<std::size_t>(width);
  // A bitmap row holds whole bytes: width 10 takes 2 bytes per row.
  const std::size_t row_bytes = bitmap ? (static_cast<std::size_t>(width) + 7) / 8
                                       : row_samples * static_cast<std::size_t>(bytes_per_sample);
  // The raster must be there before storage is taken for it.
  if (!bytes_follow(handle, static_cast<std::uint64_t>(row_bytes) * static_cast<std::uint64_t>(height))) {
    unexpected_end();
  }

  std::vector<std::int32_t> data = take_storage(image, row_samples * static_cast<std::size_t>(height));
  // Without pixels there are no rows to read: a zero extent leaves the
  // other one without any bytes behind it, to be taken neither as storage
  // nor as a count of reads.
  const bool any_pixels = row_bytes > 0 && height > 0;
  std::vector<char> row(any_pixels ? row_bytes : 0);
  for (std::int32_t y = 0; any_pixels && y < height; ++y) {
    std::int32_t status = 0;
    binary_io::char_read(handle, std::span<char>(row), &status);
    if (status != 0) unexpected_end();
    const auto* bytes = reinterpret_cast<const unsigned char*>(row.data());
    // Row y of the raster lands at row_samples * y, so samples keep the file's order, channels of
    // a pixel adjacent.
    std::int32_t* out = data.data() + row_samples * static_cast<std::size_t>(y);
    if (bitmap) {
      decode_bitmap_row(bytes, out, width);
    } else {
      decode_row(bytes, out, row_samples, bytes_per_sample, maxval);
    }
  }
  image.data = std::move(data);
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.maxval = maxval;
  // The magic is known to be 4, 5 or 6 here, so the type is always one of pbm, pgm or ppm.
  image.type = pnm_type(magic);
}

// Writing ------------------------------------------------------------------------

std::int32_t magic_of(const runtime::fixed_text<3>& type) {
  // Any other type stops the program.
  if (type == "pbm") return 4;
  if (type == "pgm") return 5;
  if (type == "ppm") return 6;
  invalid_type(type);
}

void write_raster(const pnm_object& image, binary_io::binary_file_handle& handle) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  std::string row;
  if (image.type == "pbm") {
    for (std::int32_t y = 0; y < image.height; ++y) {
      row.assign((w + 7) / 8, '\0');
      for (std::int32_t x = 0; x < image.width; ++x) {
        // A bit is set only where the sample is exactly 1; every other value writes 0. Rows are
        // padded with zero bits to whole bytes.
        if (sample(image, 0, x, y) == 1) row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      }
      binary_io::char_block_write(handle, row, static_cast<std::int32_t>(row.size()));
    }
    return;
  }
  // The channel count follows the type, not the channels field.
  const std::int32_t channels = image.type == "ppm" ? 3 : 1;
  // The same threshold as the reader's choice of bytes per sample, so a written file reads back
  // with the same layout.
  const bool two_bytes = image.maxval > maximum_values[1];
  for (std::int32_t y = 0; y < image.height; ++y) {
    row.clear();
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (std::int32_t k = 0; k < channels; ++k) {
        // A negative sample would come out as a bright value: it is dark.
        std::int32_t v = std::max(sample(image, k, x, y), 0);
        // The high byte goes first, matching the reader's big-endian decoding.
        if (two_bytes) row.push_back(static_cast<char>((v >> 8) & 0xff));
        row.push_back(static_cast<char>(v & 0xff));
      }
    }
    binary_io::char_block_write(handle, row, static_cast<std::int32_t>(row.size()));
  }
}

}  // namespace

// Width or height may be 0 while this is true, as for a 0 x 5 image read from a file.
bool has_samples(const pnm_object& image) { return image.channels > 0; }

void release_samples(pnm_object& image) {
  // Unlike forget_samples, the storage itself is released.
  image.data = std::vector<std::int32_t>();
  forget_samples(image);
}

void new_pnm(pnm_object& image, const channel_arrays& data, std::optional<std::string_view> type,
             std::optional<std::int32_t> maxval, std::optional<std::string_view> origin) {
  // Without a maxval, the largest value over all three planes is used; maxval is not adjusted
  // further, unlike in the grey form.
  std::int32_t m = std::numeric_limits<std::int32_t>::min();
  if (maxval) {
    m = *maxval;
  } else {
    for (const grey_array& plane : data) m = largest_element(plane, m);
  }
  // Any valid type is taken, even pbm or pgm with three channels.
  runtime::fixed_text<3> t = type ? *type : std::string_view("ppm");
  if (!valid_type(t)) invalid_type(t);
  const grey_array* const planes[3] = {&data[0], &data[1], &data[2]};
  build(image, planes, 3, t, m, orientation_of(origin));
}

// Without a maxval, the largest element decides.
void new_pgm_or_pbm(pnm_object& image, const grey_array& data, std::optional<std::int32_t> maxval,
                    std::optional<std::string_view> origin) {
  std::int32_t m = maxval ? *maxval : largest_element(data, std::numeric_limits<std::int32_t>::min());
  runtime::fixed_text<3> type = "pgm";
  // Negative maxval becomes the third entry of maximum_values; 0 or 1 gives a pbm, so a largest
  // value of 1 makes a bitmap and 200 a pgm with maxval 200; larger values are capped.
  if (m < 0) {
    m = maximum_values[2];
  } else if (m <= 1) {
    type = "pbm";
  } else if (m > maximum_values[2]) {
    m = maximum_values[2];
  }
  const grey_array* const planes[1] = {&data};
  build(image, planes, 1, type, m, orientation_of(origin));
}

void assign_3d_pnm(pnm_object& image, const channel_arrays& data) {
  // All defaults: maxval from the data, origin "bl", type ppm.
  new_pnm(image, data);
}

void assign_2d_pnm(pnm_object& image, const grey_array& data) {
  // All defaults: maxval and type from the data, origin "bl".
  new_pgm_or_pbm(image, data);
}

void assign_3d_data(channel_arrays& target, const pnm_object& image) {
  // Only the area common to all three targets is used, and only the overlap with the image is
  // copied; the rest of each target is untouched.
  std::int32_t tw = std::min({target[0].width(), target[1].width(), target[2].width()});
  std::int32_t th = std::min({target[0].height(), target[1].height(), target[2].height()});
  report_clip(image, tw, th);
  std::int32_t w = std::min(image.width, tw);
  std::int32_t h = std::min(image.height, th);
  for (std::int32_t k = 0; k < 3; ++k) {
    for (std::int32_t y = 0; y < h; ++y) {
      // Target row y takes picture row height - 1 - y: bottom-left origin, so with height 4 row 0
      // gets picture row 3.
      for (std::int32_t x = 0; x < w; ++x) target[static_cast<std::size_t>(k)](x, y) = sample(image, k, x, image.height - 1 - y);
    }
  }
}

void assign_2d_data(grey_array& target, const pnm_object& image) {
  // Only the overlap is copied: row y of the target begins at data() + width * y, and rows at or
  // beyond h are dropped.
  report_clip(image, target.width(), target.height());
  const std::size_t w = static_cast<std::size_t>(std::min(image.width, target.width()));
  const std::int32_t h = std::min(image.height, target.height());
  for_each_grey_row(image, false, [&](std::int32_t y, std::span<const std::int32_t> values) {
    if (y < h) std::copy_n(values.begin(), w, target.data() + static_cast<std::size_t>(target.width()) * y);
  });
}

// These overloads pass straight on to the forms with every option left at its default.
void assign(pnm_object& image, const channel_arrays& data) { assign_3d_pnm(image, data); }
void assign(pnm_object& image, const grey_array& data) { assign_2d_pnm(image, data); }
void assign(channel_arrays& target, const pnm_object& image) { assign_3d_data(target, image); }
void assign(grey_array& target, const pnm_object& image) { assign_2d_data(target, image); }

void extract_data_as_array(channel_arrays& out, const pnm_object& image, std::optional<std::string_view> origin) {
  orientation o = orientation_of(origin);
  // Three channels are read whatever the type; each plane is enlarged only if too small.
  for (std::int32_t k = 0; k < 3; ++k) {
    grey_array& plane = out[static_cast<std::size_t>(k)];
    make_room(plane, image.width, image.height);
    for (std::int32_t y = 0; y < image.height; ++y) {
      std::int32_t py = flipped(y, image.height, o.flip_y);
      for (std::int32_t x = 0; x < image.width; ++x) {
        plane(x, y) = sample(image, k, flipped(x, image.width, o.flip_x), py);
      }
    }
  }
}

void extract_data_as_2darray(grey_array& out, const pnm_object& image, std::optional<std::string_view> origin) {
  orientation o = orientation_of(origin);
  make_room(out, image.width, image.height);
  // A ppm is turned to grey from its three channels; any other type gives channel 0.
  const bool colour = image.type == "ppm";
  for (std::int32_t y = 0; y < image.height; ++y) {
    std::int32_t py = flipped(y, image.height, o.flip_y);
    for (std::int32_t x = 0; x < image.width; ++x) {
      out(x, y) = grey_at(image, colour, flipped(x, image.width, o.flip_x), py);
    }
  }
}

std::int32_t pnm_size(const pnm_object& image, std::optional<std::int32_t> dim) {
  // Without a dimension the pixel count is returned; the reader keeps it within the 32-bit range.
  if (!dim) return static_cast<std::int32_t>(static_cast<std::int64_t>(image.width) * image.height);
  if (*dim == 1) return image.width;
  if (*dim == 2) return image.height;
  runtime::write_record(runtime::stderr_unit,
                        std::string(prefix) + "Illegal dimension: " + std::to_string(*dim) + ". Must be 1 or 2");
  runtime::stop(runtime::exit_error);
}

std::int32_t pnm_maxval(const pnm_object& image) { return image.maxval; }

runtime::fixed_text<3> pnm_type(std::int32_t magic) {
  // Plain and raw magic numbers give the same name; any other number gives empty text.
  switch (magic) {
    case 1:
    case 4: return "pbm";
    case 2:
    case 5: return "pgm";
    case 3:
    case 6: return "ppm";
    default: return {};
  }
}

runtime::fixed_text<3> pnm_type_wrapper(const pnm_object& image) { return image.type; }

bool pnm_eq_pnm(const pnm_object& a, const pnm_object& b) {
  // Two images without samples are equal whatever their other fields hold.
  if (has_samples(a) != has_samples(b)) return false;
  if (!has_samples(a)) return true;
  if (a.width != b.width || a.height != b.height) return false;
  if (a.maxval != b.maxval || !(a.type == b.type)) return false;
  // With equal channel counts the vectors decide, sizes included.
  if (a.channels == b.channels) return a.data == b.data;
  // With different channel counts all three channel values of every pixel are compared through
  // sample.
  for (std::int32_t y = 0; y < a.height; ++y) {
    for (std::int32_t x = 0; x < a.width; ++x) {
      for (std::int32_t k = 0; k < 3; ++k) {
        if (sample(a, k, x, y) != sample(b, k, x, y)) return false;
      }
    }
  }
  return true;
}

bool pnm_neq_pnm(const pnm_object& a, const pnm_object& b) { return !pnm_eq_pnm(a, b); }

void pnm_info(const pnm_object& image) {
  // Only channel 0 is scanned; for an empty image the extremes stay at the int32 limits and are
  // printed so.
  std::int32_t largest = std::numeric_limits<std::int32_t>::min();
  std::int32_t smallest = std::numeric_limits<std::int32_t>::max();
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      std::int32_t v = sample(image, 0, x, y);
      largest = std::max(largest, v);
      smallest = std::min(smallest, v);
    }
  }
  const int out = runtime::stdout_unit;
  runtime::write_list(out, "            Type: ", image.type.view());
  runtime::write_list(out, "      Size (wxh): ", image.width, " x ", image.height);
  runtime::write_list(out, "   Maximum value: ", image.maxval);
  runtime::write_list(out, "Actual Max value: ", largest);
  runtime::write_list(out, "Actual Min value: ", smallest);
}

void pnm_getchar(char& c, binary_io::binary_file_handle& handle) {
  read_byte(handle, c);
  // A '#' starts a comment running to CR or LF; that line end is returned, so the caller sees
  // whitespace.
  if (c != '#') return;
  do {
    read_byte(handle, c);
  } while (c != '\r' && c != '\n');
}

// The character ending the number is consumed, which takes the single whitespace byte after the
// maxval off the raster. A '-' is junk.
std::int32_t pnm_getint(binary_io::binary_file_handle& handle) {
  char c = 0;
  do {
    pnm_getchar(c, handle);
  } while (is_space(c));
  if (!is_digit(c)) {
    runtime::write_list(runtime::stderr_unit, prefix, "Error! Junk in image file where integer should be ",
                        static_cast<std::int32_t>(static_cast<unsigned char>(c)));
    return 0;
  }
  std::int32_t value = c - '0';
  for (;;) {
    pnm_getchar(c, handle);
    if (!is_digit(c)) return value;
    std::int32_t digit = c - '0';
    // The test runs before multiplying: 214748364 followed by 8 stops, since (2147483647 - 8) / 10
    // is 214748363, while a 7 gives exactly 2147483647.
    if (value > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      runtime::write_list(runtime::stderr_unit, prefix, "Header number too large in image file: ", handle.filename);
      runtime::stop(runtime::exit_error);
    }
    value = value * 10 + digit;
  }
}

void pnm_read(pnm_object& image, std::string_view filename) {
  // The samples are dropped first, so a read that fails or is refused leaves the image without
  // samples.
  forget_samples(image);
  binary_io::binary_file_handle handle = binary_io::open_for_read_or_write(filename, "read", stream_block);
  try {
    read_image(image, handle, filename);
  } catch (const runtime::stop_exception&) {
    close_quietly(handle);
    throw;
  } catch (const std::bad_alloc&) {
    close_quietly(handle);
    throw;
  }
  // Only a successful read reaches this close; the failure paths above close through
  // close_quietly.
  binary_io::close_block_io(handle);
}

void pnm_write(const pnm_object& image, std::string_view filename, std::optional<bool> ascii) {
  // Any ascii value, even false, only prints a message; nothing is written.
  if (ascii) {
    runtime::write_list(runtime::stderr_unit, prefix,
                        "Despite appearances, ASCII write of pnm files is currently not supported");
    return;
  }
  if (!has_samples(image)) {
    runtime::write_list(runtime::stderr_unit, prefix, "No image to write to ", runtime::trim_right(filename));
    runtime::stop(runtime::exit_error);
  }
  const std::int32_t magic = magic_of(image.type);
  // A bitmap header has no maxval, so it is not checked.
  if (magic != 4) {
    // The header must be one that the reader takes back.
    if (image.maxval > maximum_values[2]) {
      runtime::write_list(runtime::stderr_unit, prefix, "Maximum value too large: ", image.maxval);
      runtime::stop(runtime::exit_error);
    }
    if (image.maxval < 0) {
      runtime::write_list(runtime::stderr_unit, prefix, "Negative maximum value: ", image.maxval);
      runtime::stop(runtime::exit_error);
    }
  }
  // For a 3 x 2 pgm of maxval 255 the header is "P5\n3\n2\n255\n".
  std::string header = {'P', static_cast<char>('0' + magic), '\n'};
  auto put_line = [&header](std::int32_t value) {
    header.append(std::to_string(value));
    header.push_back('\n');
  };
  put_line(image.width);
  put_line(image.height);
  if (magic != 4) put_line(image.maxval);

  binary_io::binary_file_handle handle = binary_io::open_for_read_or_write(filename, "write", stream_block);
  // An image that cannot be written whole leaves the file of that name as it was.
  runtime::write_whole(handle.unit, [&] {
    binary_io::char_block_write(handle, header, static_cast<std::int32_t>(header.size()));
    write_raster(image, handle);
    // Closing inside the block makes it part of the whole write.
    binary_io::close_block_io(handle);
  });
}

void report_clip(const pnm_object& image, std::int32_t target_width, std::int32_t target_height) {
  // Only a warning: the message gives the size kept, so 5 x 4 into 3 x 6 reports "from 5 x 4 to 3
  // x 4".
  if (image.width <= target_width && image.height <= target_height) return;
  runtime::write_record(runtime::stderr_unit,
                        std::string(prefix) + "Data clipped on assignment: from " + std::to_string(image.width) +
                            " x " + std::to_string(image.height) + " to " +
                            std::to_string(std::min(image.width, target_width)) + " x " +
                            std::to_string(std::min(image.height, target_height)));
}

// Rotation and rotational averaging ---------------------------------------------

namespace {

// Runs the plane operation on every channel of a colour image, or on the grey
// values of another image, in arrays of origin "bl", and builds the image
// again from the result.
template <class PlaneOperation>
void transform_planes(pnm_object& image, PlaneOperation operation) {
  if (!has_samples(image)) {
    runtime::write_list(runtime::stderr_unit, "PNM_CLASS :: Cannot transform an image without samples");
    runtime::stop(runtime::exit_error);
  }
  // Each colour channel is transformed on its own, and the rebuild sets maxval from the largest
  // result.
  if (image.type == "ppm") {
    channel_arrays planes{grey_array(image.width, image.height), grey_array(image.width, image.height),
                          grey_array(image.width, image.height)};
    assign_3d_data(planes, image);
    for (grey_array& plane : planes) operation(plane);
    assign_3d_pnm(image, planes);
  } else {
    grey_array plane(image.width, image.height);
    assign_2d_data(plane, image);
    operation(plane);
    // The rebuild takes the grey defaults, so a pgm whose results are all 0 or 1 comes back as a
    // pbm.
    assign_2d_pnm(image, plane);
  }
}

}  // namespace

void rotave_pnm_wrap(pnm_object& image, std::int32_t n, std::optional<std::int32_t> missing_value,
                     std::optional<float> coverage) {
  // A coverage counts only together with a missing value, so without one it is dropped.
  if (!missing_value) coverage.reset();
  transform_planes(image, [&](grey_array& plane) {
    image_transforms::rotave_integer_inplace_sub(plane, n, missing_value, coverage);
  });
}

void rotate_pnm_wrap(pnm_object& image, double angle, std::optional<std::int32_t> missing_value,
                     std::optional<float> coverage) {
  if (!missing_value) coverage.reset();
  transform_planes(image, [&](grey_array& plane) {
    image_transforms::rotate_inplace_integerd_wrap(plane, angle, missing_value, coverage);
  });
}

// The single-precision angle is widened exactly to double on the way to rotate_pnm_wrap.
void rotate_pnm_real_wrap_nomiss(pnm_object& image, float angle) { rotate_pnm_wrap(image, angle); }

void rotate_pnm_real_wrap_nocov(pnm_object& image, float angle, std::int32_t missing_value) {
  rotate_pnm_wrap(image, angle, missing_value);
}

void rotate_pnm_real_wrap(pnm_object& image, float angle, std::int32_t missing_value, float coverage) {
  rotate_pnm_wrap(image, angle, missing_value, coverage);
}

}  // namespace pnm_class
