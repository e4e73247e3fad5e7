// plotgrid: turns each grey image into a NIPL grid, the text grid that the
// plotting program KUPLOT reads: the width and height, the coordinate
// ranges, then the grey values row by row from the bottom of the picture,
// each in 8 columns, at most 20000 values to a line.
#include <algorithm>
#include <cstdint>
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

constexpr std::int32_t values_per_line = 20000;
constexpr int value_width = 8;

void write_grid(std::int32_t unit, const pnm_class::grey_array& data) {
  const std::int32_t w = data.width();
  const std::int32_t h = data.height();
  runtime::write_list(unit, w, h);
  runtime::write_list(unit, 0, w - 1, 0, h - 1);
  std::string line;
  line.reserve(static_cast<std::size_t>(std::min(w, values_per_line)) * value_width);
  for (std::int32_t y = 0; y < h; ++y) {
    const std::int32_t* row = data.data() + static_cast<std::size_t>(w) * static_cast<std::size_t>(y);
    std::int32_t x = 0;
    do {
      line.clear();
      std::int32_t end = std::min(w, x + values_per_line);
      for (; x < end; ++x) runtime::fmt::put_i(line, row[x], value_width);
      runtime::write_record(unit, line);
    } while (x < w);
  }
}

void grid(const image_program::file_name& name, pnm_class::pnm_object& image) {
  pnm_class::grey_array data = image_program::grey_data(image);
  image_program::file_name out = image_program::output_name(name, ".ni", image_program::suffix_at::first);
  std::int32_t unit = image_program::open_output(out.trimmed(), runtime::file_form::formatted);
  image_program::write_whole_or_remove(unit, [&] { write_grid(unit, data); });
}

void body() { image_program::run(frame, grid); }

}  // namespace

int main(int argc, char** argv) { return runtime::run_program(argc, argv, body); }
