// blotgen: turns each grey image into a mask file that lists its
// zero-valued pixels as runs of pixel numbers.
//
// Pixels are numbered from 1 row by row from the top-left pixel; a run goes
// on across the end of a row.  The mask file holds framed binary records:
// "RLE", the number of zero-valued pixels, then one (start, length) record
// per run.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/image_program.hpp"
#include "imaging/pnm_class.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/units.hpp"

namespace {

const image_program::program_frame frame{
    {"", "Convert pgm files to mask file format", "", "Usage: blotgen [--help] pgmfile(s)", "",
     "  --help    - print this message", ""},
    {}};

struct zero_run {
  std::int32_t start;
  std::int32_t length;
};

void put_int32(unsigned char* out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xffu);
}

// The runs of zero-valued pixels, top row first; zeros receives their number.
std::vector<zero_run> zero_runs(const pnm_class::pnm_object& image, std::int32_t& zeros) {
  std::vector<zero_run> runs;
  zeros = 0;
  zero_run current{0, 0};
  std::int32_t pixel = 0;
  pnm_class::for_each_grey_row(image, true, [&](std::int32_t, std::span<const std::int32_t> row) {
    for (std::int32_t v : row) {
      ++pixel;
      if (v != 0) continue;
      ++zeros;
      if (current.length > 0 && current.start + current.length == pixel) {
        ++current.length;
      } else {
        if (current.length > 0) runs.push_back(current);
        current = {pixel, 1};
      }
    }
  });
  if (current.length > 0) runs.push_back(current);
  return runs;
}

void write_mask(std::int32_t unit, std::int32_t zeros, const std::vector<zero_run>& runs) {
  const std::array<unsigned char, 3> tag{'R', 'L', 'E'};
  runtime::write_unformatted_record(unit, tag);
  std::array<unsigned char, 4> count;
  put_int32(count.data(), zeros);
  runtime::write_unformatted_record(unit, count);
  std::array<unsigned char, 8> record;
  for (const zero_run& r : runs) {
    put_int32(record.data(), r.start);
    put_int32(record.data() + 4, r.length);
    runtime::write_unformatted_record(unit, record);
  }
}

void blot(const image_program::file_name& name, pnm_class::pnm_object& image) {
  std::int32_t pos = 0;
  image_program::file_name mask = image_program::output_name(name, ".mask", image_program::suffix_at::last, &pos);
  runtime::write_list(runtime::stdout_unit, pos, mask);
  std::int32_t zeros = 0;
  std::vector<zero_run> runs = zero_runs(image, zeros);
  std::int32_t unit = image_program::open_output(mask, runtime::file_form::unformatted);
  runtime::write_whole(unit, [&] { write_mask(unit, zeros, runs); });
}

void body() {
  pnm_class::pnm_object image;
  image_program::run(frame, image, blot);
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
