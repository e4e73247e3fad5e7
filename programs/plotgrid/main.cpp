// plotgrid: turns each grey image into a NIPL grid, the text grid that the
// plotting program KUPLOT reads: the width and height, the coordinate
// ranges, then the grey values row by row from the bottom of the picture,
// each in 8 columns, at most 20000 values to a line.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "imaging/image_program.hpp"
#include "imaging/pnm_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/program.hpp"
#include "runtime/units.hpp"

namespace {

const image_program::program_frame frame{
    {"", "Convert pgm files to kuplot NIPL format", "", "Usage: plotgrid [--help] pgmfile(s)", "",
     "  --help    - print this message", ""},
    {}};

constexpr std::size_t values_per_line = 20000;
constexpr int value_width = 8;

void write_grid(std::int32_t unit, const pnm_class::pnm_object& image) {
  const std::int32_t w = pnm_class::pnm_size(image, 1);
  const std::int32_t h = pnm_class::pnm_size(image, 2);
  runtime::write_list(unit, w, h);
  runtime::write_list(unit, 0, w - 1, 0, h - 1);
  std::string line;
  line.reserve(std::min(static_cast<std::size_t>(w), values_per_line) * static_cast<std::size_t>(value_width));
  // Rows from the bottom of the picture.
  pnm_class::for_each_grey_row(image, false, [&](std::int32_t, std::span<const std::int32_t> row) {
    std::size_t x = 0;
    do {
      line.clear();
      std::size_t end = std::min(row.size(), x + values_per_line);
      for (; x < end; ++x) runtime::fmt::put_i(line, row[x], value_width);
      runtime::write_record(unit, line);
    } while (x < row.size());
  });
}

void grid(const image_program::file_name& name, pnm_class::pnm_object& image) {
  image_program::file_name out = image_program::output_name(name, ".ni", image_program::suffix_at::first);
  std::int32_t unit = image_program::open_output(out, runtime::file_form::formatted);
  runtime::write_whole(unit, [&] { write_grid(unit, image); });
}

void body() {
  pnm_class::pnm_object image;
  image_program::run(frame, image, grid);
}

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
