// A plot drawn with every routine, rendered by Ghostscript: the file must be
// PostScript that a real interpreter runs without an error, and the picture
// must show what the calls asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/ps_routines.hpp"
#include "support/support.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using rgb = std::array<int, 3>;

// A picture in binary PPM form (P6, maximum 255), read without a library.
struct picture {
  int width = 0;
  int height = 0;
  std::string samples;

  // The colour at page point (x, y) of a page rendered at 72 dots per inch:
  // one pixel per point, the rows running down from the top of the page.
  rgb at(double x, double y) const {
    const int column = static_cast<int>(x);
    const int row = height - 1 - static_cast<int>(y);
    const std::size_t k = 3 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(column));
    return {static_cast<unsigned char>(samples[k]), static_cast<unsigned char>(samples[k + 1]),
            static_cast<unsigned char>(samples[k + 2])};
  }
};

// The header is "P6", width, height and 255, separated by blanks, line ends
// and "#" comments to the end of a line, then one byte and the samples.
std::optional<picture> read_ppm(const std::string& text) {
  std::size_t pos = 0;
  auto number = [&]() -> std::optional<int> {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '#')) {
      pos = text[pos] == '#' ? std::min(text.find('\n', pos), text.size()) : pos + 1;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') n = 10 * n + (text[pos++] - '0');
    return n;
  };
  if (text.compare(0, 2, "P6") != 0) return std::nullopt;
  pos = 2;
  const auto width = number();
  const auto height = number();
  const auto maximum = number();
  if (!width || !height || maximum != 255) return std::nullopt;
  ++pos;
  picture p{*width, *height, text.substr(pos)};
  if (p.samples.size() != 3 * static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height)) {
    return std::nullopt;
  }
  return p;
}

const rgb white{255, 255, 255};
const rgb black{0, 0, 0};
const rgb red{255, 0, 0};
const rgb green{0, 255, 0};
const rgb blue{0, 0, 255};

// Every drawing routine, all three image forms (each also without pixels),
// and the coordinate transforms, on one page.
void draw(const std::string& name) {
  using namespace ps_routines;
  ps_init(name);
  ps_lw(2.0f);
  ps_line(20.0f, 20.0f, 590.0f, 20.0f);

  // Filled shapes on the bottom row, outlines above them.  The line width is
  // thin, so that an outline scaled with the box could not pass for a fill.
  ps_lw(0.05f);
  ps_rgbcolor(1.0f, 0.0f, 0.0f);
  ps_rectf(50.0f, 50.0f, 150.0f, 150.0f);
  ps_rgbcolor(0.0f, 1.0f, 0.0f);
  ps_boxf(300.0f, 100.0f, 80.0f, 40.0f, 0.0f);
  ps_rgbcolor(0.0f, 0.0f, 1.0f);
  ps_circf(450.0f, 100.0f, 30.0f);
  ps_setgray(0.0f);
  ps_elipf(550.0f, 100.0f, 40.0f, 20.0f, 90.0f);

  ps_lw(2.0f);
  ps_rect(50.0f, 200.0f, 150.0f, 300.0f);
  ps_circ(450.0f, 250.0f, 30.0f);
  // Box and ellipse outlines: the line width is scaled with the shape.
  ps_lw(0.05f);
  ps_box(300.0f, 250.0f, 80.0f, 40.0f, 0.0f);
  ps_elip(550.0f, 250.0f, 40.0f, 20.0f, 0.0f);

  ps_setfont("Helvetica", 24.0f);
  ps_string(50.0f, 350.0f, "(Hello) \\ world", 0.0f, 15);

  // Images of 2 x 2 pixels, 100 points square: the first row at the bottom.
  const bytes grey = {0, 85, 170, 255};
  const bytes colour = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  ps_image(2, 2, grey, 50.0f, 450.0f, 100.0f, 100.0f);
  ps_rgbimage(2, 2, colour, 250.0f, 450.0f, 100.0f, 100.0f);
  ps_rgb85(2, 2, colour, 450.0f, 450.0f, 100.0f, 100.0f);
  for (const auto& size : {std::array{0, 0}, std::array{0, 3}, std::array{3, 0}}) {
    ps_image(size[0], size[1], {}, 0.0f, 0.0f, 612.0f, 792.0f);
    ps_rgbimage(size[0], size[1], {}, 0.0f, 0.0f, 612.0f, 792.0f);
    ps_rgb85(size[0], size[1], {}, 0.0f, 0.0f, 612.0f, 792.0f);
  }

  // A rectangle 20 by 10 in a frame moved to (400, 650), turned a quarter
  // to the left and doubled: it covers x 380 to 400 and y 650 to 690.
  ps_translate(400.0f, 650.0f);
  ps_rotate(90.0f);
  ps_scale(2.0f, 2.0f);
  ps_rectf(0.0f, 0.0f, 20.0f, 10.0f);
  ps_page();
}

class PsRender : public ::testing::Test {
 protected:
  void SetUp() override {
    gs_ = test_support::find_tool("gs");
    if (!gs_.empty()) return;
    if (test_support::tools_required()) FAIL() << "Ghostscript (gs) is not installed, and CI must run this test";
    GTEST_SKIP() << "Ghostscript (gs) is not installed: install the ghostscript package to render the plots";
  }
  void TearDown() override { runtime::close_all_units(); }

  // Renders the file on US Letter paper at 72 dots per inch with the device,
  // failing on any error Ghostscript reports.
  void render(const std::string& file, const std::string& device, const std::string& output) {
    const auto r = test_support::run_command(
        gs_, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sPAPERSIZE=letter", "-r72", "-sDEVICE=" + device,
               "-sOutputFile=" + output, file});
    EXPECT_EQ(r.status, 0) << device << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << device;
  }

  std::string gs_;
  test_support::temp_dir dir;
};

TEST_F(PsRender, EveryRoutineGivesAPageGhostscriptDraws) {
  const std::string plot = dir.file("plot.ps");
  const auto o = test_support::run_in_process([&] { draw(plot); });
  ASSERT_FALSE(o.stop_status.has_value()) << o.err;

  render(plot, "png16m", dir.file("plot.png"));
  EXPECT_EQ(test_support::read_file(dir.file("plot.png")).substr(1, 3), "PNG");
  // The same page as raw pixels, to look at.
  render(plot, "ppmraw", dir.file("plot.ppm"));
  const auto page = read_ppm(test_support::read_file(dir.file("plot.ppm")));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->width, 612);
  ASSERT_EQ(page->height, 792);

  struct spot {
    const char* what;
    double x, y;
    rgb colour;
  };
  const spot spots[] = {
      {"background", 10.0, 780.0, white},
      {"line", 300.0, 20.0, black},
      {"filled rectangle", 60.0, 140.0, red},
      {"filled box, centre", 300.0, 100.0, green},
      {"filled box, near a corner", 263.0, 83.0, green},
      {"beside the filled box", 300.0, 125.0, white},
      {"filled circle", 450.0, 100.0, blue},
      {"filled ellipse, turned upright", 550.0, 135.0, black},
      {"beside the turned ellipse", 585.0, 100.0, white},
      {"rectangle outline", 50.0, 250.0, black},
      {"inside the rectangle outline", 100.0, 250.0, white},
      {"circle outline", 480.0, 250.0, black},
      {"inside the circle outline", 450.0, 250.0, white},
      // The outline's width is 0.05 of the box's 80 by 40: 4 points at the
      // sides, 2 at top and bottom.
      {"box outline, left side", 259.0, 250.0, black},
      {"box outline, inside", 263.0, 250.0, white},
      {"inside the box outline", 300.0, 250.0, white},
      {"ellipse outline, left end", 510.0, 250.0, black},
      {"inside the ellipse outline", 550.0, 250.0, white},
      // Grey image: 0 and 85 in the bottom row, 170 and 255 in the top row.
      {"grey image, bottom left", 75.0, 475.0, black},
      {"grey image, bottom right", 125.0, 475.0, {85, 85, 85}},
      {"grey image, top left", 75.0, 525.0, {170, 170, 170}},
      {"grey image, top right", 125.0, 525.0, white},
      // Colour images: red and green in the bottom row, blue and white on top.
      {"hexadecimal colour image, bottom left", 275.0, 475.0, red},
      {"hexadecimal colour image, bottom right", 325.0, 475.0, green},
      {"hexadecimal colour image, top left", 275.0, 525.0, blue},
      {"hexadecimal colour image, top right", 325.0, 525.0, white},
      {"ASCII85 colour image, bottom left", 475.0, 475.0, red},
      {"ASCII85 colour image, bottom right", 525.0, 475.0, green},
      {"ASCII85 colour image, top left", 475.0, 525.0, blue},
      {"ASCII85 colour image, top right", 525.0, 525.0, white},
      {"turned, doubled rectangle", 390.0, 680.0, black},
      {"where the rectangle lies unturned", 420.0, 655.0, white},
  };
  for (const spot& s : spots) EXPECT_EQ(page->at(s.x, s.y), s.colour) << s.what;

  // The text leaves some ink in its line.
  bool ink = false;
  for (double x = 50.0; x < 200.0 && !ink; x += 1.0) {
    for (double y = 350.0; y < 370.0 && !ink; y += 1.0) ink = page->at(x, y) == black;
  }
  EXPECT_TRUE(ink);
}

}  // namespace
