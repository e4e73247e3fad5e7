/*
 * Checks the PNM reader and writer against files built in memory. Each read case writes its bytes
 * to a temporary file and reads it under run_in_process, which captures standard error and any
 * stop status. The result's header fields and samples, flattened top row first, are then compared
 * with the case. Write cases build an image from flat samples, write it, and compare the file byte
 * for byte. Further tests read written images back and check that refused maxima and ASCII writing
 * leave no file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/pnm_class.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

using pnm_class::channel_arrays;
using pnm_class::grey_array;
using pnm_class::pnm_object;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

// Lets raster bytes sit next to header text in one string; each int is narrowed to a char, so 255
// becomes the byte 0xff.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Flattens an image in the order the read cases list it: rows from y = 0, x within a row, channel
// within a pixel.
std::vector<std::int32_t> samples(const pnm_object& image) {
  std::vector<std::int32_t> v;
  // Only colour images give three values per pixel, so a 2 by 1 "ppm" yields r, g, b of (0, 0)
  // then r, g, b of (1, 0); other types give channel 0 alone.
  const std::int32_t channels = image.type == "ppm" ? 3 : 1;
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (std::int32_t k = 0; k < channels; ++k) v.push_back(pnm_class::sample(image, k, x, y));
    }
  }
  return v;
}

// One file content with either the image it must give or the message and stop it must cause; an
// empty type means the read must leave no samples at all.
struct read_case {
  const char* what;
  std::string content;
  // What a successful read gives.
  const char* type = "";
  std::int32_t width = 0, height = 0, maxval = 0;
  std::vector<std::int32_t> samples;  // rows from the top; r, g, b for colour
  // What the reader writes on standard error ({file} is the file's name)
  // and the status of its stop.
  std::string err = "";
  // nullopt means the reader returns without stopping, even when it has written a message.
  std::optional<int> status = std::nullopt;
};

// Six one-byte samples: enough for a 3 by 2 grey image or a 2 by 1 colour image at maximum 255.
const std::string raster6 = bytes({1, 2, 3, 4, 5, 6});

std::vector<read_case> read_cases() {
  // Every truncated file, whether cut in the header or in the raster, gives this one message and
  // stops with status 1.
  const std::string eof = "STOP PNM_CLASS :: Unexpected end of file\n";
  // Only one byte is taken after the maximum, so in "CRLF after the maximum" the line feed becomes
  // the first sample (10). Samples above the maximum read as the maximum, so 200 under 100 gives
  // 100. A maximum above 255 takes two bytes per sample, high byte first: 1, 0 gives 256. The huge
  // header meets end of file before its raster is complete. 65536 x 32768 is exactly 2^31 pixels,
  // one more than allowed. After the vertical tab the reader reports junk, takes the width as 0
  // and goes on without stopping.
  return {
      {"blank separators", "P5 3 2 255 " + raster6, "pgm", 3, 2, 255, {1, 2, 3, 4, 5, 6}},
      {"comment after the magic, tab, CRLF", "P5#made by hand\n3\t2\r\n255\n" + raster6, "pgm", 3, 2, 255,
       {1, 2, 3, 4, 5, 6}},
      {"comment ends a number", "P53#c\n2 255 " + raster6, "pgm", 3, 2, 255, {1, 2, 3, 4, 5, 6}},
      {"comment after the maximum", "P5 3 2 255#c\r" + raster6, "pgm", 3, 2, 255, {1, 2, 3, 4, 5, 6}},
      {"CRLF after the maximum", "P5 3 2 255\r\n" + bytes({2, 3, 4, 5, 6}), "pgm", 3, 2, 255, {10, 2, 3, 4, 5, 6}},
      {"lower-case p", "p5 3 2 255 " + raster6, "pgm", 3, 2, 255, {1, 2, 3, 4, 5, 6}},
      {"samples cut to the maximum", "P5 2 1 100 " + bytes({200, 100}), "pgm", 2, 1, 100, {100, 100}},
      {"maximum 255 takes one byte", "P5 2 1 255\n" + bytes({1, 255}), "pgm", 2, 1, 255, {1, 255}},
      {"maximum 256 takes two bytes", "P5 2 1 256\n" + bytes({1, 0, 0, 255}), "pgm", 2, 1, 256, {256, 255}},
      {"16-bit samples", "P5 1 2 65535\n" + bytes({0xff, 0xfe, 0x12, 0x34}), "pgm", 1, 2, 65535, {65534, 0x1234}},
      {"maximum 0", "P5 2 1 0\n" + bytes({0, 7}), "pgm", 2, 1, 0, {0, 0}},
      {"colour", "P6 2 1 255\n" + raster6, "ppm", 2, 1, 255, {1, 2, 3, 4, 5, 6}},
      // 10 pixels: 1011001110 then 6 padding bits set, which do not count.
      {"bitmap rows padded to bytes", "P4 10 2\n" + bytes({0xb3, 0xbf, 0x00, 0x40}), "pbm", 10, 2, 1,
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"empty image", "P5 0 0 255\n", "pgm", 0, 0, 255, {}},
      {"vertical tab is junk", "P5 \v 2 255\n", "pgm", 0, 2, 255, {},
       " PNM_CLASS :: Error! Junk in image file where integer should be           11\n"},
      {"not a PNM file", "GIF89a", "", 0, 0, 0, {}, " PNM_CLASS :: Not a pbm/pgm/ppm file: {file}\n"},
      {"empty file", "", "", 0, 0, 0, {}, eof, 1},
      {"end inside the header", "P5 3 2", "", 0, 0, 0, {}, eof, 1},
      {"no byte after the last number", "P5 3 2 255", "", 0, 0, 0, {}, eof, 1},
      {"short raster", "P5 3 2 255\n" + bytes({1, 2, 3, 4, 5}), "", 0, 0, 0, {}, eof, 1},
      {"short 16-bit raster", "P5 1 1 256\n" + bytes({1}), "", 0, 0, 0, {}, eof, 1},
      {"huge header in a tiny file", "P5 40000 40000 255\n" + raster6, "", 0, 0, 0, {}, eof, 1},
      {"more pixels than 2^31 - 1", "P5 65536 32768 255\n", "", 0, 0, 0, {},
       " PNM_CLASS :: Image too large: 65536 x 32768 pixels in {file}\n", 1},
      {"header number beyond 32 bits", "P632 3588888886 32!\n", "", 0, 0, 0, {},
       " PNM_CLASS :: Header number too large in image file: {file}\n", 1},
      {"maximum 65536", "P5 1 1 65536\n" + bytes({0, 0}), "", 0, 0, 0, {},
       " PNM_CLASS :: Maximum value too large:        65536\n", 1},
      {"ASCII PGM", "P2 1 1 255\n7\n", "", 0, 0, 0, {}, "STOP PNM_CLASS :: ASCII pbm/pgm/pbm not supported!\n", 1},
      {"P7", "P7 1 1 255\n", "", 0, 0, 0, {}, "STOP PNM_CLASS :: Not a pbm/pgm/ppm file\n", 1},
      {"P0", "P0 1 1 255\n", "", 0, 0, 0, {}, "STOP PNM_CLASS :: Not a pbm/pgm/ppm file\n", 1},
      {"P and a blank", "P 1 1 255\n", "", 0, 0, 0, {}, "STOP PNM_CLASS :: Not a pbm/pgm/ppm file\n", 1},
      {"P and a letter", "PX 1 1 255\n", "", 0, 0, 0, {},
       "Error: reading \"{file}\": the byte after \"P\" (code 88) is not a digit\n", 2},
  };
}

TEST(PnmRead, FilesAreReadOrRefusedByTheirHeader) {
  temp_dir dir;
  int i = 0;
  for (const read_case& c : read_cases()) {
    // Each case has its own file, so the name put into an expected message belongs to that case
    // alone.
    std::string name = dir.file("case" + std::to_string(i++) + ".pnm");
    write_file(name, c.content);
    pnm_object image;
    // A previous image must not survive a refused file.
    pnm_class::new_pgm_or_pbm(image, grey_array(2, 2, 5));
    // Runs the read so that a stop is captured as a status instead of ending the test program.
    auto r = run_in_process([&] { pnm_class::pnm_read(image, name); });
    std::string err = c.err;
    // Puts the file's real path in place of the first "{file}" marker; 6 is the length of the
    // marker.
    if (auto p = err.find("{file}"); p != std::string::npos) err.replace(p, 6, name);
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(r.stop_status, c.status) << c.what;
    // The reader must let go of the file on every outcome, including refusals and stops.
    EXPECT_FALSE(runtime::unit_of_file(name)) << c.what << ": the file is still open";
    if (std::string(c.type).empty()) {
      EXPECT_FALSE(pnm_class::has_samples(image)) << c.what;
      continue;
    }
    // ASSERT ends the whole test, not just this case, because reading samples from an image
    // without them is not meaningful.
    ASSERT_TRUE(pnm_class::has_samples(image)) << c.what;
    EXPECT_EQ(image.type, c.type) << c.what;
    EXPECT_EQ(image.width, c.width) << c.what;
    EXPECT_EQ(image.height, c.height) << c.what;
    EXPECT_EQ(image.maxval, c.maxval) << c.what;
    EXPECT_EQ(samples(image), c.samples) << c.what;
  }
}

// A grey image answers every channel index 0 to 2 with its single value, here the 8 at x = 1.
TEST(PnmRead, GreyImagesHoldTheSameValueInEveryChannel) {
  temp_dir dir;
  std::string name = dir.file("g.pgm");
  write_file(name, "P5 2 1 255 " + bytes({9, 8}));
  pnm_object image;
  pnm_class::pnm_read(image, name);
  for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(pnm_class::sample(image, k, 1, 0), 8);
  // pnm_read is called directly here, so any runtime units are closed so that later tests start
  // with none open.
  runtime::close_all_units();
}

// A file that does not exist stops with status 2 rather than 1, and the message names the file.
TEST(PnmRead, MissingFileIsAnInputOutputFailure) {
  temp_dir dir;
  pnm_object image;
  auto r = run_in_process([&] { pnm_class::pnm_read(image, dir.file("none.pgm")); });
  EXPECT_EQ(r.stop_status, 2);
  EXPECT_NE(r.err.find("none.pgm"), std::string::npos) << r.err;
}

struct write_case {
  const char* what;
  std::int32_t width, height;
  std::vector<std::int32_t> top_first;  // channel-1 values, or r, g, b for "ppm"
  const char* type;
  std::int32_t maxval;
  // The exact bytes expected: magic, width, height and (except for bitmaps) the maximum, each on
  // its own line, then the raster.
  std::string file;
};

// Worked values: with maximum 65535, 256 is written as the bytes 1, 0. Negative samples are
// written as 0, in two bytes once the maximum is above 255 (300 here). A "pbm" case with maximum 2
// is still written as a bitmap, with no maximum in its header.
std::vector<write_case> write_cases() {
  return {
      // Only a sample of exactly 1 sets a bit; pixels 9 and 10 fill the top of the second byte.
      {"bitmap", 10, 1, {1, 0, 2, 1, 1, 0, 0, 0, 1, 1}, "pbm", 2, "P4\n10\n1\n" + bytes({0x98, 0xc0})},
      {"bitmap, whole bytes", 8, 2, {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "pbm", 1,
       "P4\n8\n2\n" + bytes({0xf1, 0x00})},
      {"grey, 8 bits", 3, 1, {0, 127, 255}, "pgm", 255, "P5\n3\n1\n255\n" + bytes({0, 127, 255})},
      {"grey, 16 bits", 2, 1, {256, 0x1234}, "pgm", 65535, "P5\n2\n1\n65535\n" + bytes({1, 0, 0x12, 0x34})},
      {"grey, negative sample", 2, 1, {-5, 3}, "pgm", 255, "P5\n2\n1\n255\n" + bytes({0, 3})},
      {"grey, negative 16-bit sample", 1, 1, {-1}, "pgm", 300, "P5\n1\n1\n300\n" + bytes({0, 0})},
      {"grey, maximum 0", 2, 1, {0, 0}, "pgm", 0, "P5\n2\n1\n0\n" + bytes({0, 0})},
      {"colour, 8 bits", 1, 2, {1, 2, 3, 4, 5, 6}, "ppm", 255, "P6\n1\n2\n255\n" + bytes({1, 2, 3, 4, 5, 6})},
      {"colour, 16 bits", 1, 1, {256, 2, 65535}, "ppm", 65535, "P6\n1\n1\n65535\n" + bytes({1, 0, 0, 2, 255, 255})},
  };
}

// Builds the image with the given samples, type and maximum value.
pnm_object image_of(const write_case& c) {
  // All three planes are filled even for grey images, since new_pnm takes three channel arrays.
  channel_arrays planes{grey_array(c.width, c.height), grey_array(c.width, c.height), grey_array(c.width, c.height)};
  const bool colour = std::string(c.type) == "ppm";
  std::size_t i = 0;
  for (std::int32_t y = 0; y < c.height; ++y) {
    for (std::int32_t x = 0; x < c.width; ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Grey cases copy the same flat sample into every plane; colour cases take r, g, b from
        // three consecutive entries.
        planes[k](x, y) = c.top_first[colour ? i + k : i];
      }
      // Moves to the next pixel's first entry: 3 entries per pixel for colour, 1 otherwise.
      i += colour ? 3 : 1;
    }
  }
  pnm_object image;
  // Passes the case's type and maximum instead of letting them be derived from the samples.
  pnm_class::new_pnm(image, planes, c.type, c.maxval, "tl");
  return image;
}

// Every case writes to the same name, so each write must replace the previous file completely for
// the byte comparison to hold.
TEST(PnmWrite, WritesTheRawLayoutsByteForByte) {
  temp_dir dir;
  for (const write_case& c : write_cases()) {
    std::string name = dir.file("out.pnm");
    pnm_object image = image_of(c);
    auto r = run_in_process([&] { pnm_class::pnm_write(image, name); });
    EXPECT_EQ(r.err, "") << c.what;
    // A successful write must neither print anything nor stop.
    EXPECT_FALSE(r.stop_status) << c.what;
    EXPECT_EQ(read_file(name), c.file) << c.what;
  }
}

TEST(PnmWrite, WhatIsWrittenReadsBack) {
  temp_dir dir;
  grey_array g(5, 3);
  // Samples run from 0 to 14 * 4000 = 56000, so the grey file needs two bytes per sample; the
  // 13-wide all-ones image has rows that do not fill whole bytes.
  for (std::int32_t i = 0; i < 15; ++i) g.data()[i] = i * 4000;
  pnm_object grey;
  pnm_class::new_pgm_or_pbm(grey, g);
  pnm_object bitmap;
  pnm_class::new_pgm_or_pbm(bitmap, grey_array(13, 2, 1));
  for (const pnm_object* original : {&grey, &bitmap}) {
    std::string name = dir.file("round.pnm");
    pnm_class::pnm_write(*original, name);
    pnm_object back;
    pnm_class::pnm_read(back, name);
    // Compares the whole objects; the message names the type of the image that failed.
    EXPECT_TRUE(back == *original) << original->type.view();
  }
  runtime::close_all_units();
}

// Maxima the reader would refuse, 70000 (above 65535) and a negative one, must stop the writer
// with status 1.
TEST(PnmWrite, RefusesWhatItsReaderCouldNotTakeBack) {
  temp_dir dir;
  std::string name = dir.file("x.pgm");
  pnm_object image;
  pnm_class::new_pnm(image, channel_arrays{grey_array(1, 1, 7), grey_array(1, 1, 7), grey_array(1, 1, 7)}, "pgm",
                     70000);
  auto r = run_in_process([&] { pnm_class::pnm_write(image, name); });
  EXPECT_EQ(r.err, " PNM_CLASS :: Maximum value too large:        70000\n");
  EXPECT_EQ(r.stop_status, 1);
  // The maximum is checked before the file is opened, so a refused write leaves no file at all.
  EXPECT_FALSE(std::filesystem::exists(name));

  pnm_class::new_pnm(image, channel_arrays{grey_array(1, 1, -7), grey_array(1, 1, -7), grey_array(1, 1, -7)},
                     "pgm", -7);
  r = run_in_process([&] { pnm_class::pnm_write(image, name); });
  EXPECT_EQ(r.err, " PNM_CLASS :: Negative maximum value:           -7\n");
  EXPECT_EQ(r.stop_status, 1);
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(PnmWrite, AsciiGivenWritesNoFile) {
  temp_dir dir;
  std::string name = dir.file("a.pgm");
  pnm_object image;
  pnm_class::new_pgm_or_pbm(image, grey_array(1, 1, 7));
  // false asks for ASCII output, which is answered with a message only: there is no stop and no
  // file.
  auto r = run_in_process([&] { pnm_class::pnm_write(image, name, false); });
  EXPECT_EQ(r.err, " PNM_CLASS :: Despite appearances, ASCII write of pnm files is currently not supported\n");
  EXPECT_FALSE(r.stop_status);
  EXPECT_FALSE(std::filesystem::exists(name));
}

}  // namespace
