/*
 * Checks the PostScript image routines. One test compares a whole plot of three image blocks with
 * a stored fixture. The others take the data lines of a single block and decode them with the hex
 * and ASCII85 decoders defined here, checking line lengths, group encoding and the sizes written
 * in the header lines. Bad sizes must stop with exit_error while the file holds only the header
 * fixture, which shows the size checks come before any output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/ps_plot_helpers.hpp"
#include "imaging/ps_routines.hpp"
#include "support/support.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using lines = std::vector<std::string>;
using test_support::read_file;
using test_support::run_in_process;

using ps_plot_helpers::fixture;

class PsImage : public ::testing::Test {
 protected:
  // Closes every runtime unit after each test, so a file left open by one test cannot reach the
  // next.
  void TearDown() override { runtime::close_all_units(); }

  // Returns the lines that draw writes to image.ps after the plot header.
  lines block(const std::function<void()>& draw) {
    return ps_plot_helpers::lines_after_header(dir.file("image.ps"), draw);
  }

  // The data lines of a single image block: after the operator line, up to
  // " grestore" (and without "~>").
  lines data_lines(const std::function<void()>& draw) {
    lines all = block(draw);
    lines data;
    bool in = false;
    for (const auto& l : all) {
      // The end test comes before the push, so " grestore" and "~>" never enter the data.
      if (l == " grestore" || l == "~>") break;
      if (in) data.push_back(l);
      // The operator line sets the flag only after the push test, so it is not part of the data
      // either.
      if (l == "image" || l == "colorimage") in = true;
    }
    return data;
  }

  test_support::temp_dir dir;
};

// Independent decoders of the two data forms.
bytes decode_hex(const lines& data) {
  bytes out;
  for (const auto& l : data) {
    EXPECT_EQ(l.size() % 2, 0u) << l;
    for (std::size_t i = 0; i + 1 < l.size(); i += 2) {
      auto digit = [](char c) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
        return c <= '9' ? c - '0' : c - 'A' + 10;
      };
      out.push_back(static_cast<std::uint8_t>(digit(l[i]) * 16 + digit(l[i + 1])));
    }
  }
  return out;
}

// Blanks are dropped; 'z' stands for four zero bytes and may only come between groups. Characters
// '!' to 'u' are base-85 digits 0 to 84.
bytes decode_ascii85(const lines& data) {
  std::string chars;
  for (const auto& l : data) {
    for (char c : l) {
      if (c != ' ') chars.push_back(c);
    }
  }
  bytes out;
  std::vector<int> group;
  // A short group is padded with 'u' (digit 84) to five digits, and its first n bytes are kept,
  // high byte first; a last group of 3 characters gives 2 bytes.
  auto emit = [&out](std::vector<int> digits, std::size_t n) {
    while (digits.size() < 5) digits.push_back('u' - 33);
    std::uint64_t v = 0;
    for (int d : digits) v = v * 85 + static_cast<std::uint64_t>(d);
    // Five digits can reach 85^5 - 1, which is more than 32 bits can hold; such a group is not
    // valid.
    EXPECT_LE(v, 0xFFFFFFFFu);
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
  };
  for (char c : chars) {
    if (c == 'z') {
      EXPECT_TRUE(group.empty());
      out.insert(out.end(), 4, 0);
      continue;
    }
    EXPECT_TRUE(c >= '!' && c <= 'u') << c;
    group.push_back(c - 33);
    if (group.size() == 5) {
      emit(group, 4);
      group.clear();
    }
  }
  // A single leftover character cannot encode a byte.
  EXPECT_NE(group.size(), 1u);
  if (!group.empty()) emit(group, group.size() - 1);
  return out;
}

// The output must match the ps_images.ps fixture exactly: a 2 by 1 grey block, a 2 by 2 colour
// block of 12 samples (0 to 176 in steps of 16), and a 1 by 2 ASCII85 block.
TEST_F(PsImage, ThreeBlocksInOnePlot) {
  std::string name = dir.file("images.ps");
  auto o = run_in_process([&] {
    using namespace ps_routines;
    ps_init(name);
    bytes grey = {0, 255};
    ps_image(2, 1, grey, 0.0f, 0.0f, 1.0f, 1.0f);
    bytes colour;
    for (int i = 0; i < 12; ++i) colour.push_back(static_cast<std::uint8_t>(16 * i));
    ps_rgbimage(2, 2, colour, 10.0f, 20.0f, 200.0f, 100.0f);
    bytes two_pixels = {1, 2, 3, 4, 0, 0};
    ps_rgb85(1, 2, two_pixels, 0.5f, 0.25f, 72.0f, 144.0f);
    ps_page();
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(read_file(name), fixture("ps_images.ps"));
}

TEST_F(PsImage, HexadecimalLinesHoldThirtySixBytesThenTheRest) {
  struct shape {
    bool colour;
    int nx, ny;
    std::vector<std::size_t> lengths;
  };
  // Hex lines hold at most 72 digits (36 bytes). 37 by 1 gives 72 digits then 2; a 6 by 6 block is
  // exactly 36 bytes and is followed by an empty line; 0 by 3 gives a single empty line. Colour 25
  // by 2 is 150 bytes: four full lines hold 144, and the last 6 bytes take 12 digits.
  std::vector<shape> cases = {
      {false, 6, 6, {72, 0}}, {false, 37, 1, {72, 2}},   {false, 0, 3, {0}},
      {false, 5, 1, {10}},    {true, 3, 4, {72, 0}},     {true, 13, 1, {72, 6}},
      {true, 25, 2, {72, 72, 72, 72, 12}},
  };
  for (const auto& c : cases) {
    // Every sample has the same value; only the counts matter here.
    bytes samples(static_cast<std::size_t>(c.nx * c.ny * (c.colour ? 3 : 1)), 0xA5);
    auto data = data_lines([&] {
      if (c.colour) {
        ps_routines::ps_rgbimage(c.nx, c.ny, samples, 0.0f, 0.0f, 1.0f, 1.0f);
      } else {
        ps_routines::ps_image(c.nx, c.ny, samples, 0.0f, 0.0f, 1.0f, 1.0f);
      }
    });
    std::vector<std::size_t> lengths;
    for (const auto& l : data) lengths.push_back(l.size());
    EXPECT_EQ(lengths, c.lengths) << c.nx << "x" << c.ny;
    EXPECT_EQ(decode_hex(data), samples);
  }
}

TEST_F(PsImage, Ascii85GroupsAndLines) {
  struct sample {
    bytes data;
    lines expected;
  };
  auto without_zeros = [](std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
  };
  // Partial groups are never written as 'z': three zero bytes give "!!!!", and six give "z" then
  // "!!!" for the last two. Each data block ends with a blank.
  std::vector<sample> cases = {
      {{0, 0, 0}, {"!!!! "}},
      {bytes(12, 0), {"zzz "}},
      {bytes(12, 255), {"s8W-!s8W-!s8W-! "}},
      {{1, 2, 3, 4, 0, 0, 0, 0, 1, 2, 3, 4}, {"!<N?+z!<N?+ "}},
      {{0, 0, 0, 0, 0, 0}, {"z!!! "}},
  };
  for (const auto& c : cases) {
    auto data = data_lines([&] {
      ps_routines::ps_rgb85(static_cast<std::int32_t>(c.data.size() / 3), 1, c.data, 0.0f, 0.0f, 1.0f, 1.0f);
    });
    EXPECT_EQ(data, c.expected);
  }

  // Fifteen full groups: 75 characters, cut after the 72nd.
  bytes no_zeros = without_zeros(60);
  auto data = data_lines([&] { ps_routines::ps_rgb85(20, 1, no_zeros, 0.0f, 0.0f, 1.0f, 1.0f); });
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].size(), 72u);
  // The 3 characters left over plus the closing blank.
  EXPECT_EQ(data[1].size(), 4u);
  EXPECT_EQ(data[1].back(), ' ');
  EXPECT_EQ(decode_ascii85(data), no_zeros);

  // Exactly 72 characters: the closing line is a single blank.
  bytes b57 = without_zeros(57);
  data = data_lines([&] { ps_routines::ps_rgb85(19, 1, b57, 0.0f, 0.0f, 1.0f, 1.0f); });
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].size(), 72u);
  EXPECT_EQ(data[1], " ");
  EXPECT_EQ(decode_ascii85(data), b57);

  // No samples at all: nothing reads the data, so no end-of-data marker is
  // left over for the interpreter.
  for (const auto& size : {std::array{0, 0}, std::array{0, 3}, std::array{4, 0}}) {
    auto all = block([&] { ps_routines::ps_rgb85(size[0], size[1], {}, 0.0f, 0.0f, 1.0f, 1.0f); });
    // The last four lines of the block: the operator, a data line holding only a blank, "
    // grestore" and a line of two blanks.
    lines tail(all.end() - 4, all.end());
    EXPECT_EQ(tail, (lines{"colorimage", " ", " grestore", "  "})) << size[0] << "x" << size[1];
  }
}

// Every data form decodes back to the image's bytes, whatever the size and
// however zeros fall into the groups.
TEST_F(PsImage, DataDecodesToTheSamples) {
  // A fixed seed keeps the samples, and so any failure, the same on every run.
  std::mt19937 random(12345);
  const int sizes[][2] = {{1, 1}, {1, 2}, {3, 1}, {5, 7}, {13, 11}, {40, 3}, {97, 5}};
  for (const auto& size : sizes) {
    int nx = size[0], ny = size[1];
    bytes colour(static_cast<std::size_t>(3 * nx * ny));
    for (std::size_t i = 0; i < colour.size(); ++i) {
      unsigned r = random();
      // About a third of the samples are zero, spread at random.
      colour[i] = (r % 3 == 0) ? 0 : static_cast<std::uint8_t>(r >> 8);
      // Bytes 16 to 23, 56 to 63 and so on are forced to zero, giving runs of eight that cover
      // whole four-byte groups.
      if ((i / 8) % 5 == 2) colour[i] = 0;  // runs of zeros, some aligned to groups
    }
    // The routines take only 3 * nx * ny samples, so this extra byte must not reach any of the
    // outputs.
    colour.push_back(77);  // an extra sample is ignored
    auto rgb85 = data_lines([&] { ps_routines::ps_rgb85(nx, ny, colour, 0.0f, 0.0f, 1.0f, 1.0f); });
    // Every line but the last is full at 72 characters.
    for (std::size_t i = 0; i + 1 < rgb85.size(); ++i) EXPECT_EQ(rgb85[i].size(), 72u);
    EXPECT_EQ(rgb85.back().back(), ' ');
    bytes expected(colour.begin(), colour.end() - 1);
    EXPECT_EQ(decode_ascii85(rgb85), expected) << nx << "x" << ny;
    EXPECT_EQ(decode_hex(data_lines([&] { ps_routines::ps_rgbimage(nx, ny, colour, 0.0f, 0.0f, 1.0f, 1.0f); })),
              expected);
    // The grey block reads only the first nx * ny bytes of the same buffer.
    bytes grey(expected.begin(), expected.begin() + nx * ny);
    EXPECT_EQ(decode_hex(data_lines([&] { ps_routines::ps_image(nx, ny, colour, 0.0f, 0.0f, 1.0f, 1.0f); })),
              grey);
  }
}

// Sizes beyond the usual field widths are written in full, each a number of
// its own.
TEST_F(PsImage, LargeSizesStaySeparateNumbers) {
  // 30000 samples are enough for every call: 10000 grey, 2 * 10000 grey and 3 * 4000 colour.
  bytes samples(3 * 10000, 1);
  auto grey = block([&] { ps_routines::ps_image(10000, 1, samples, 0.0f, 0.0f, 1000.0f, 10.0f); });
  // The string length is one row's bytes: 10000 here, 3 * 4000 = 12000 for the colour block.
  EXPECT_EQ(grey[2], "/picstr 10000 string def");
  EXPECT_EQ(grey[3], "   0.0000   0.0000 translate 1000.0000  10.0000 scale");
  // Numbers fill fields five characters wide; 10000 fills its field, yet a blank still separates
  // it from the next number.
  EXPECT_EQ(grey[4], "10000    1    8 [10000 0 0    1 0 0 ]");
  auto tall = block([&] { ps_routines::ps_image(2, 10000, samples, -100.0f, 0.0f, 1.0f, 1.0f); });
  EXPECT_EQ(tall[2], "/picstr    2 string def");
  EXPECT_EQ(tall[3], "-100.0000   0.0000 translate   1.0000   1.0000 scale");
  EXPECT_EQ(tall[4], "    2 10000    8 [   2 0 0 10000 0 0 ]");
  auto colour = block([&] { ps_routines::ps_rgbimage(4000, 1, samples, 0.0f, 0.0f, 1.0f, 1.0f); });
  EXPECT_EQ(colour[2], "/picstr 12000 string def");
  EXPECT_EQ(colour[4], " 4000    1    8 [4000 0 0    1 0 0 ]");
}

TEST_F(PsImage, BadSizesAreReportedBeforeAnythingIsWritten) {
  std::string name = dir.file("bad.ps");
  bytes samples(12, 9);
  struct failure {
    std::function<void()> call;
    std::string message;
  };
  // 65536 by 65536 needs 3 * 2^32 samples, far more than the 12 given, and must still be refused
  // as too few samples.
  std::vector<failure> cases = {
      {[&] { ps_routines::ps_image(-2, -3, samples, 0.0f, 0.0f, 1.0f, 1.0f); },
       " PS_ROUTINES :: ps_image -- the image size is negative\n"},
      {[&] { ps_routines::ps_rgb85(4, -1, samples, 0.0f, 0.0f, 1.0f, 1.0f); },
       " PS_ROUTINES :: ps_rgb85 -- the image size is negative\n"},
      {[&] { ps_routines::ps_image(13, 1, samples, 0.0f, 0.0f, 1.0f, 1.0f); },
       " PS_ROUTINES :: ps_image -- fewer samples than the image size needs\n"},
      {[&] { ps_routines::ps_rgbimage(5, 1, samples, 0.0f, 0.0f, 1.0f, 1.0f); },
       " PS_ROUTINES :: ps_rgbimage -- fewer samples than the image size needs\n"},
      {[&] { ps_routines::ps_rgb85(65536, 65536, samples, 0.0f, 0.0f, 1.0f, 1.0f); },
       " PS_ROUTINES :: ps_rgb85 -- fewer samples than the image size needs\n"},
  };
  for (const auto& c : cases) {
    auto o = run_in_process([&] {
      // Each case opens the file afresh, so the header fixture is the whole file only if the
      // failing call wrote nothing.
      ps_routines::ps_init(name);
      c.call();
    });
    EXPECT_EQ(o.stop_status, runtime::exit_error);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(read_file(name), fixture("ps_header.ps"));
  }
}

}  // namespace
