/*
 * Writes an encapsulated PostScript plot as text records on ps_unit. ps_init opens the file and
 * writes the prolog table, which defines the procedures (psline, psbox, pselip and the rest) that
 * the drawing routines later call by name. Each drawing routine formats its operands through
 * write_command and ends the line with a procedure name, so the order of the values written must
 * match the order in which that procedure takes them off the operand stack. The raster routines
 * share write_image, which checks the sizes, writes the placement and image operands, then the
 * data as hexadecimal or ASCII85. Every routine writes to the unit ps_init opened, and none checks
 * that it is open.
 */
#include "imaging/ps_routines.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"
#include "runtime/units.hpp"

namespace ps_routines {
namespace {

// The header and prolog, one record each; a width above zero pads the line
// with blanks to that many characters.
struct prolog_line {
  std::string_view text;
  // Zero writes the text as it stands, with no padding.
  std::size_t width = 0;
};

// The count must match the entries listed: with fewer, the remaining entries hold empty text and
// are written as empty lines; with more, the code does not compile.
constexpr std::array<prolog_line, 35> prolog{{
    {"%!PS-Adobe-3.0 EPSF-3.0"},
    {"%%BoundingBox: 0 0 612 792"},
    {"%%Creator: ps_subs, r.m. tavish"},
    {"%%CreationDate: mm/dd/yy"},
    {"%%Title: whatever"},
    {"%%For: whoever"},
    {"%%EndComments"},
    {" "},
    {"/psline {newpath moveto lineto closepath stroke} def", 72},
    {"/pscirc {newpath 0 360 arc closepath stroke} def", 72},
    {"/pscircf {newpath 0 360 arc closepath fill} def", 72},
    {"/psrect {newpath moveto lineto lineto lineto"},
    {"         closepath stroke} def"},
    {"/psrectf{newpath moveto lineto lineto lineto"},
    {"         closepath fill} def"},
    {"/psbox {gsave translate rotate scale newpath "},
    {"        -0.5 -0.5 moveto 0.5 -0.5 lineto "},
    {"        0.5 0.5 lineto -0.5 0.5 lineto"},
    {"        closepath stroke grestore} def"},
    {"/psboxf {gsave translate rotate scale newpath "},
    {"         -0.5 -0.5 moveto 0.5 -0.5 lineto "},
    {"         0.5 0.5 lineto -0.5 0.5 lineto"},
    // The filled box fills, like every other filled shape.
    {"         closepath fill grestore} def"},
    {"/pselip {gsave translate rotate scale "},
    {"         newpath 0 0 1.0 0 360 arc "},
    {"         closepath stroke grestore} def"},
    {"/pselipf{gsave translate rotate scale "},
    {"         newpath 0 0 1.0 0 360 arc "},
    {"         closepath fill grestore} def"},
    {"/psstring{gsave translate rotate 0 0 moveto"},
    {"          show grestore} def"},
    {"0.0 setgray"},
    {" "},
    {"/Times-Roman findfont 12. scalefont setfont"},
    {" "},
}};

// A real value: 9 columns with 4 decimals.
void put_real(std::string& line, float value) { runtime::fmt::put_f(line, static_cast<double>(value), 9, 4); }

// One command line: the values, then the operator text.
void write_command(std::initializer_list<float> values, std::string_view op) {
  // Each put_real appends one fixed-width field; the operator text passed by the callers starts
  // with a blank, which keeps it apart from the last number.
  std::string line;
  for (float v : values) put_real(line, v);
  line.append(op);
  runtime::write_record(ps_unit, line);
}

// The two lines of an axis-parallel rectangle.
void write_rectangle(float x1, float y1, float x2, float y2, std::string_view op) {
  // The first line holds only four numbers and no operator; PostScript keeps them on the operand
  // stack, so the second line's procedure takes all eight. Its moveto takes the last pair pushed,
  // (x1, y2), and the three linetos go on to (x2, y2), (x2, y1) and (x1, y1).
  write_command({x1, y1, x2, y1}, "");
  write_command({x2, y2, x1, y2}, op);
}

// Image blocks -------------------------------------------------------------------

enum class image_data { hexadecimal, ascii85 };

// How one raster routine differs from the others: its name for error messages, samples per pixel,
// data encoding, the data source text and the image operator.
struct image_form {
  std::string_view routine;
  std::int64_t samples_per_pixel;
  image_data data;
  std::string_view source;
  std::string_view op;
};

constexpr image_form grey_hex{"ps_image", 1, image_data::hexadecimal, "{currentfile picstr readhexstring pop}",
                              "image"};
// "false 3" tells colorimage that one source supplies all three components of each pixel in turn.
constexpr image_form colour_hex{"ps_rgbimage", 3, image_data::hexadecimal,
                                "{currentfile picstr readhexstring pop} false 3", "colorimage"};
constexpr image_form colour_85{"ps_rgb85", 3, image_data::ascii85, "currentfile /ASCII85Decode filter false 3",
                               "colorimage"};

// Reports the fault with the routine's name and ends the program; it never returns.
[[noreturn]] void image_error(const image_form& form, std::string_view what) {
  runtime::write_list(runtime::stderr_unit, "PS_ROUTINES :: ", form.routine, " -- ", what);
  runtime::stop(runtime::exit_error);
}

// Hexadecimal data: two upper-case digits per byte, 36 bytes (72 digits) to
// a line, then one line with the rest, empty when nothing is left.
void write_hexadecimal(std::span<const std::uint8_t> bytes) {
  // Each byte is written high nibble first, so 0x3C becomes "3C".
  static constexpr char digits[] = "0123456789ABCDEF";
  constexpr std::size_t per_line = 36;
  std::string line;
  line.reserve(2 * per_line);
  auto write_line = [&line](std::span<const std::uint8_t> part) {
    line.clear();
    for (std::uint8_t b : part) {
      line.push_back(digits[b >> 4]);
      line.push_back(digits[b & 0x0F]);
    }
    runtime::write_record(ps_unit, line);
  };
  // For example, 80 bytes give two lines of 72 digits and a last line of 16; exactly 72 bytes give
  // two full lines and an empty one.
  while (bytes.size() >= per_line) {
    write_line(bytes.first(per_line));
    bytes = bytes.subspan(per_line);
  }
  write_line(bytes);
}

// ASCII85 data without the opening marker: each group of four bytes, read
// most significant first, as "z" when it is zero and otherwise as five
// base-85 digits; a final group of r bytes is padded with zeros and cut to
// r + 1 characters.  The characters fill lines of 72 regardless of groups;
// the last line is what is pending followed by one blank, then "~>".
// Without bytes the image reads nothing from the file, so an end-of-data
// marker would be left for the interpreter to run as a command: none is
// written.
void write_ascii85(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t line_length = 72;
  std::string line;
  line.reserve(line_length + 1);
  auto put = [&line](char c) {
    line.push_back(c);
    if (line.size() == line_length) {
      runtime::write_record(ps_unit, line);
      line.clear();
    }
  };
  for (std::size_t pos = 0; pos < bytes.size(); pos += 4) {
    // r is 4 for every group but possibly the last; 6 bytes give one group of 4 and one of 2.
    std::size_t r = std::min<std::size_t>(4, bytes.size() - pos);
    std::uint32_t value = 0;
    // Missing bytes of a short group shift in as zeros, so the group is read as if padded to four
    // bytes.
    for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | (k < r ? bytes[pos + k] : 0u);
    // Only a full group may be written as "z"; a short group of zeros still writes r + 1 digits.
    if (r == 4 && value == 0) {
      put('z');
      continue;
    }
    char group[5];
    // Digits are produced least significant first into the last slot, so group[0] is the most
    // significant; each is offset by 33 to make a printable character.
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>(value % 85 + 33);
      value /= 85;
    }
    for (std::size_t k = 0; k <= r; ++k) put(group[k]);
  }
  // The pending characters, possibly none when the last put just filled a line, become the final
  // line with one blank.
  line.push_back(' ');
  runtime::write_record(ps_unit, line);
  if (!bytes.empty()) runtime::write_record(ps_unit, "~>");
}

void write_image(const image_form& form, std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples,
                 float tx, float ty, float sx, float sy) {
  if (nx < 0 || ny < 0) image_error(form, "the image size is negative");
  // The sizes are checked as non-negative first; the product is formed in 64 bits, since nx * ny *
  // 3 can overflow 32 bits.
  auto count = static_cast<std::uint64_t>(std::int64_t{nx} * ny * form.samples_per_pixel);
  if (samples.size() < count) image_error(form, "fewer samples than the image size needs");
  // Only the samples the image needs are encoded; any extra ones are dropped here.
  samples = samples.first(static_cast<std::size_t>(count));

  runtime::write_record(ps_unit, "  ");
  runtime::write_record(ps_unit, " gsave");
  std::string line;
  if (form.data == image_data::hexadecimal) {
    // picstr holds one image row (nx samples per pixel), which readhexstring refills each time the
    // image operator calls the source procedure.
    line = "/picstr ";
    runtime::fmt::put_i(line, std::int64_t{nx} * form.samples_per_pixel, 4);
    line.append(" string def");
    runtime::write_record(ps_unit, line);
    line.clear();
  }
  put_real(line, tx);
  put_real(line, ty);
  line.append(" translate");
  put_real(line, sx);
  put_real(line, sy);
  line.append(" scale");
  runtime::write_record(ps_unit, line);

  line.clear();
  // The operands are width, height and 8 bits per sample, then a matrix that maps the unit square
  // onto the nx by ny samples; the scale written above then stretches that square to sx by sy.
  runtime::fmt::put_i(line, nx, 5);
  runtime::fmt::put_i(line, ny, 5);
  runtime::fmt::put_i(line, 8, 5);
  line.append(" [");
  runtime::fmt::put_i(line, nx, 4);
  line.append(" 0 0 ");
  runtime::fmt::put_i(line, ny, 4);
  line.append(" 0 0 ]");
  runtime::write_record(ps_unit, line);
  runtime::write_record(ps_unit, form.source);
  runtime::write_record(ps_unit, form.op);

  if (form.data == image_data::hexadecimal) {
    write_hexadecimal(samples);
  } else {
    write_ascii85(samples);
  }
  // Restores the graphics state saved by gsave, so the translate and scale apply to this image
  // only.
  runtime::write_record(ps_unit, " grestore");
  runtime::write_record(ps_unit, "  ");
}

}  // namespace

void ps_init(std::string_view file_name) {
  // A plot still open is complete: close it before the next one starts.
  if (runtime::unit_is_open(ps_unit)) runtime::close_unit(ps_unit);
  // An unknown status opens the file whether or not it already exists; the form is formatted text
  // records.
  runtime::open_options options;
  options.status = runtime::file_status::unknown;
  options.form = runtime::file_form::formatted;
  options.whole = true;
  runtime::io_result opened = runtime::open_unit(ps_unit, runtime::trim_right(file_name), options);
  if (!opened.ok()) runtime::io_failure(opened.message);
  // Entries with a width are padded with blanks to that width; the others are written as they
  // stand.
  for (const prolog_line& p : prolog) {
    if (p.width > 0) {
      runtime::write_record(ps_unit, runtime::padded(p.text, p.width));
    } else {
      runtime::write_record(ps_unit, p.text);
    }
  }
}

void ps_page() { runtime::write_record(ps_unit, "showpage"); }

void ps_scale(float sx, float sy) { write_command({sx, sy}, " scale"); }
void ps_translate(float tx, float ty) { write_command({tx, ty}, " translate"); }
void ps_rotate(float angle) { write_command({angle}, " rotate"); }
void ps_rgbcolor(float r, float g, float b) { write_command({r, g, b}, " setrgbcolor"); }
void ps_setgray(float gray) { write_command({gray}, " setgray"); }
void ps_lw(float width) { write_command({width}, " setlinewidth"); }

void ps_line(float x1, float y1, float x2, float y2) { write_command({x1, y1, x2, y2}, " psline"); }

void ps_circ(float x, float y, float r) { write_command({x, y, r}, " pscirc"); }
void ps_circf(float x, float y, float r) { write_command({x, y, r}, " pscircf"); }

void ps_rect(float x1, float y1, float x2, float y2) { write_rectangle(x1, y1, x2, y2, " psrect"); }
void ps_rectf(float x1, float y1, float x2, float y2) { write_rectangle(x1, y1, x2, y2, " psrectf"); }

// The values go in the order psbox takes them: translate uses xc and yc from the top of the stack,
// rotate uses angle, and scale uses w and h.
void ps_box(float xc, float yc, float w, float h, float angle) { write_command({w, h, angle, xc, yc}, " psbox"); }
void ps_boxf(float xc, float yc, float w, float h, float angle) { write_command({w, h, angle, xc, yc}, " psboxf"); }

void ps_elip(float xc, float yc, float rx, float ry, float angle) {
  // pselip draws a circle of radius 1, so the scale by rx and ry gives the semi-axes.
  write_command({rx, ry, angle, xc, yc}, " pselip");
}
void ps_elipf(float xc, float yc, float rx, float ry, float angle) {
  write_command({rx, ry, angle, xc, yc}, " pselipf");
}

void ps_string(float x, float y, std::string_view text, float angle, std::int32_t n) {
  // A negative or zero n writes an empty string, and a count beyond the text is cut to its length.
  std::size_t count = n <= 0 ? 0 : std::min(static_cast<std::size_t>(n), text.size());
  std::string line = " (";
  for (char c : text.substr(0, count)) {
    // A backslash before each of these characters keeps them from ending the string or being read
    // as an escape.
    if (c == '\\' || c == '(' || c == ')') line.push_back('\\');
    line.push_back(c);
  }
  line.append(") ");
  // The operands follow the string in the order psstring uses them: translate takes x and y,
  // rotate takes the angle, and show then takes the string.
  put_real(line, angle);
  put_real(line, x);
  put_real(line, y);
  line.append(" psstring");
  runtime::write_record(ps_unit, line);
}

void ps_setfont(std::string_view font_name, float size) {
  std::string_view name = font_name.substr(0, std::min<std::size_t>(80, font_name.size()));
  // find gives npos when there is no blank, and the min then keeps the whole name.
  name = name.substr(0, std::min(name.find(' '), name.size()));
  std::string line = " /";
  line.append(name);
  line.append(" findfont ");
  put_real(line, size);
  line.append(" scalefont setfont");
  runtime::write_record(ps_unit, line);
}

void ps_image(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples, float tx, float ty, float sx,
              float sy) {
  write_image(grey_hex, nx, ny, samples, tx, ty, sx, sy);
}

void ps_rgbimage(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples, float tx, float ty,
                 float sx, float sy) {
  write_image(colour_hex, nx, ny, samples, tx, ty, sx, sy);
}

void ps_rgb85(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples, float tx, float ty, float sx,
              float sy) {
  write_image(colour_85, nx, ny, samples, tx, ty, sx, sy);
}

}  // namespace ps_routines
