// A simple encapsulated PostScript plot written as text on the fixed unit 13.
//
// ps_init opens the file and writes a fixed header and a prolog of drawing
// procedures; every other routine writes one command (a rectangle takes two
// lines) that sets the graphics state, draws a shape, a text or a raster
// image, or ends the page.  The routines keep no state of their own: the file
// open on unit 13 is what connects them, and it stays open until the program
// ends (or the next ps_init starts another plot).
//
// Numbers are single precision, lengths in the current user units (points
// unless scaled), angles in degrees.  A real value is written right-aligned in
// 9 columns with 4 decimals (100 as " 100.0000"); a value that needs more room
// is written in full, and a value that fills its field is set off from the
// token before it by one blank, so that every command stays readable.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/file_functions.hpp"

namespace ps_routines {

// The unit that holds the plot; file_functions::freeunit never hands it out.
inline constexpr int ps_unit = file_functions::plot_unit;

// Opens the named file (trailing blanks removed) on unit 13 and writes the
// header and prolog.  The plot is written whole: it takes the place of the
// file of that name when unit 13 is closed (by the next ps_init, or at the
// end of the program), and a run that fails leaves that file as it was.  A
// plot still open on unit 13 is closed first.  A file that cannot be opened is the
// input/output failure (exit status 2).
void ps_init(std::string_view file_name);

// "showpage"
void ps_page();

void ps_scale(float sx, float sy);
void ps_translate(float tx, float ty);
void ps_rotate(float angle);
void ps_rgbcolor(float r, float g, float b);
void ps_setgray(float gray);
void ps_lw(float width);

// A line from (x1, y1) to (x2, y2).
void ps_line(float x1, float y1, float x2, float y2);

// A circle of radius r about (x, y), outlined or filled.
void ps_circ(float x, float y, float r);
void ps_circf(float x, float y, float r);

// The axis-parallel rectangle with corners (x1, y1) and (x2, y2).
void ps_rect(float x1, float y1, float x2, float y2);
void ps_rectf(float x1, float y1, float x2, float y2);

// A box of width w and height h centred on (xc, yc) and turned by angle
// degrees; the coordinate system is scaled, so the outline's width scales too.
void ps_box(float xc, float yc, float w, float h, float angle);
void ps_boxf(float xc, float yc, float w, float h, float angle);

// An ellipse with semi-axes rx and ry centred on (xc, yc), turned by angle.
void ps_elip(float xc, float yc, float rx, float ry, float angle);
void ps_elipf(float xc, float yc, float rx, float ry, float angle);

// The first n characters of text (none for n <= 0, all of it for n beyond its
// length) starting at (x, y), turned by angle degrees, in the current font.
// Backslashes and parentheses are escaped, so any text is one string operand.
void ps_string(float x, float y, std::string_view text, float angle, std::int32_t n);

// Selects the font named by the text up to its first blank (at most 80
// characters) at the given size.
void ps_setfont(std::string_view font_name, float size);

// Raster images with 8 bits per sample, filling the rectangle from (tx, ty)
// to (tx + sx, ty + sy).  Pixels run row by row, nx to a row, the first row at
// the bottom.  ps_image takes nx * ny grey samples, ps_rgbimage and ps_rgb85
// 3 * nx * ny samples (red, green, blue of each pixel in turn); extra samples
// are ignored.  ps_image and ps_rgbimage write the data as hexadecimal text,
// ps_rgb85 in ASCII85.  A negative extent or too few samples is reported
// and ends the program (exit status 1).
void ps_image(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples,
              float tx, float ty, float sx, float sy);
void ps_rgbimage(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples,
                 float tx, float ty, float sx, float sy);
void ps_rgb85(std::int32_t nx, std::int32_t ny, std::span<const std::uint8_t> samples,
              float tx, float ty, float sx, float sy);

}  // namespace ps_routines
