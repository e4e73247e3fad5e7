/*
 * Checks the PostScript routines by running them through run_in_process and comparing what they
 * write with fixture files, or with the lines added after the fixture header. Each test gets a
 * fresh temp_dir, and TearDown closes every runtime unit afterwards. The tests cover several
 * areas: number and string formatting, font names, how plot files are opened, truncated and
 * reopened, which unit a plot uses, and error messages. Two tests also run the external
 * SUITE_PLOT_CALLER program, whose main ends without closing its plot.
 */
#include "imaging/ps_routines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file_functions.hpp"
#include "imaging/ps_plot_helpers.hpp"
#include "support/support.hpp"

namespace {

using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

using ps_plot_helpers::fixture;

class PsRoutines : public ::testing::Test {
 protected:
  // Closing every unit after each test means a plot or data file a test leaves open cannot carry
  // into the next test.
  void TearDown() override { runtime::close_all_units(); }

  std::vector<std::string> lines_after_header(const std::function<void()>& draw) {
    // All tests using this helper draw into the same file, lines.ps, in their own temp dir; the
    // shared helper checks the header and splits the rest into lines.
    return ps_plot_helpers::lines_after_header(dir.file("lines.ps"), draw);
  }

  temp_dir dir;
};

TEST_F(PsRoutines, InitWritesHeaderAndPrologAndCutsTrailingBlanks) {
  std::string name = dir.file("plot.ps");
  // Five blanks are appended to the name, yet the file is expected at the bare name, so ps_init
  // cuts trailing blanks.
  auto o = run_in_process([&] { ps_routines::ps_init(name + "     "); });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(read_file(name), fixture("ps_header.ps"));
}

TEST_F(PsRoutines, EveryDrawingCommandInOnePlot) {
  std::string name = dir.file("drawing.ps");
  auto o = run_in_process([&] {
    using namespace ps_routines;
    ps_init(name);
    ps_scale(0.5f, 2.0f);
    ps_translate(72.0f, -36.25f);
    ps_rotate(-90.0f);
    ps_rgbcolor(1.0f, 0.25f, 0.0f);
    ps_setgray(0.75f);
    ps_lw(0.1f);
    ps_line(0.0f, 0.0f, 100.0f, 50.0f);
    ps_circ(306.0f, 396.0f, 12.5f);
    ps_circf(1.0f, 2.0f, 3.0f);
    ps_rect(10.0f, 20.0f, 30.0f, 40.0f);
    ps_rectf(0.0f, 0.0f, 612.0f, 792.0f);
    ps_box(100.0f, 200.0f, 50.0f, 20.0f, 30.0f);
    ps_boxf(1.0f, 2.0f, 3.0f, 4.0f, 5.0f);
    ps_elip(300.0f, 400.0f, 60.0f, 30.0f, 15.0f);
    ps_elipf(1.0f, 2.0f, 3.0f, 4.0f, -5.0f);
    ps_setfont("Helvetica      ", 14.0f);
    ps_string(10.0f, 20.0f, "Hello", 45.0f, 5);
    ps_page();
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(read_file(name), fixture("ps_drawing.ps"));
}

// Numbers that fill their 9 columns or need more are still separate tokens.
TEST_F(PsRoutines, NumbersTooWideForTheirFieldStaySeparate) {
  auto lines = lines_after_header([] {
    ps_routines::ps_line(12345.0f, 0.0f, 0.0f, 0.0f);
    ps_routines::ps_line(0.0f, 12345.0f, -150.0f, 1000.0f);
    ps_routines::ps_translate(-500.5f, 9999.5f);
    ps_routines::ps_rotate(2.71828f);
    ps_routines::ps_string(1.0e6f, 0.0f, "A", -1000.0f, 1);
  });
  // The fields are nine wide with four decimals. 12345.0000 takes ten characters, one more than
  // its field, and a blank still parts it from the next number. For psstring the text comes first,
  // then angle, x and y, so the 1.0e6 x lands after -1000.0000.
  std::vector<std::string> expected = {
      "12345.0000   0.0000   0.0000   0.0000 psline",
      "   0.0000 12345.0000 -150.0000 1000.0000 psline",
      "-500.5000 9999.5000 translate",
      "   2.7183 rotate",
      " (A) -1000.0000 1000000.0000   0.0000 psstring",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(PsRoutines, StringsTakeTheirLengthAndEscapeDelimiters) {
  // The length argument is clamped: 0 and -3 give an empty string, 3 gives "Hel", and 99 stops at
  // the five characters given.
  auto lines = lines_after_header([] {
    ps_routines::ps_string(10.0f, 20.0f, "Hello", 45.0f, 0);
    ps_routines::ps_string(10.0f, 20.0f, "Hello", 45.0f, -3);
    ps_routines::ps_string(10.0f, 20.0f, "Hello", 45.0f, 3);
    ps_routines::ps_string(10.0f, 20.0f, "Hello", 45.0f, 99);
    // The length 9 covers the whole text, including its trailing blank, which is kept. Each
    // parenthesis and backslash gets a backslash before it.
    ps_routines::ps_string(0.0f, 0.0f, "a(b)c\\d) ", 0.0f, 9);
  });
  std::vector<std::string> expected = {
      " ()   45.0000  10.0000  20.0000 psstring",
      " ()   45.0000  10.0000  20.0000 psstring",
      " (Hel)   45.0000  10.0000  20.0000 psstring",
      " (Hello)   45.0000  10.0000  20.0000 psstring",
      " (a\\(b\\)c\\\\d\\) )    0.0000   0.0000   0.0000 psstring",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(PsRoutines, FontNameEndsAtFirstBlankOrEightyCharacters) {
  std::string long_name(90, 'F');
  // "Helvetica-Bold Oblique" stops at its blank, and a leading blank leaves an empty name after
  // the slash. Ninety F's are cut to eighty.
  auto lines = lines_after_header([&] {
    ps_routines::ps_setfont("Courier", 9.5f);
    ps_routines::ps_setfont("Helvetica-Bold Oblique", 12.0f);
    ps_routines::ps_setfont(" Times", 12.0f);
    ps_routines::ps_setfont(long_name, 12.0f);
  });
  std::vector<std::string> expected = {
      " /Courier findfont    9.5000 scalefont setfont",
      " /Helvetica-Bold findfont   12.0000 scalefont setfont",
      " / findfont   12.0000 scalefont setfont",
      " /" + std::string(80, 'F') + " findfont   12.0000 scalefont setfont",
  };
  EXPECT_EQ(lines, expected);
}

// The whole name is used: cutting it would write (and overwrite) another file.
TEST_F(PsRoutines, LongNameIsKeptAndExistingFileIsOverwrittenFromItsStart) {
  std::string name = dir.file("a_rather_long_plot_name.eps");
  // The old content is far longer than a header plus showpage, so any leftover x's would show that
  // the file was not truncated. The count of one entry shows that no second file appears under a
  // shortened name.
  write_file(name, std::string(20000, 'x') + "\n");
  auto o = run_in_process([&] {
    ps_routines::ps_init(name);
    ps_routines::ps_page();
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(read_file(name), fixture("ps_header.ps") + "showpage\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(PsRoutines, SecondInitCompletesTheFirstPlotAndStartsAnother) {
  std::string first = dir.file("first.ps");
  std::string second = dir.file("second.ps");
  auto o = run_in_process([&] {
    ps_routines::ps_init(first);
    ps_routines::ps_page();
    // The second file is opened twice. Its final content lacks the setgray line, so the repeated
    // ps_init starts that file over from empty.
    ps_routines::ps_init(second);
    ps_routines::ps_setgray(0.5f);
    ps_routines::ps_init(second);
    ps_routines::ps_page();
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(read_file(first), fixture("ps_header.ps") + "showpage\n");
  EXPECT_EQ(read_file(second), fixture("ps_header.ps") + "showpage\n");
}

// With units 1 to 12 taken, the next free unit is not the plot's: a data file
// opened there keeps every line written to it before, during and after a plot.
TEST_F(PsRoutines, DataFileOnAFreeUnitKeepsItsLinesWhileAPlotIsOpen) {
  // Units 1 to 12 are taken, apart from 5 and 6. A drawing call without a plot reports unit 13 in
  // the last test, and file_open here must return 14, past that unit.
  for (int u = 1; u <= 12; ++u) {
    if (u == 5 || u == 6) continue;
    ASSERT_TRUE(runtime::open_unit(u, dir.file("unit" + std::to_string(u)), runtime::open_options{}).ok()) << u;
  }
  std::string data = dir.file("data.txt");
  std::string plot = dir.file("plot.ps");
  auto o = run_in_process([&] {
    const std::int32_t unit = file_functions::file_open(data);
    EXPECT_EQ(unit, 14);
    runtime::write_record(unit, "before");
    ps_routines::ps_init(plot);
    runtime::write_record(unit, "during");
    ps_routines::ps_page();
    ps_routines::ps_init(plot);
    runtime::write_record(unit, "after");
    ps_routines::ps_page();
    runtime::close_unit(unit);
  });
  EXPECT_FALSE(o.stop_status.has_value()) << o.err;
  EXPECT_EQ(read_file(data), "before\nduring\nafter\n");
  EXPECT_EQ(read_file(plot), fixture("ps_header.ps") + "showpage\n");
}

// A caller with a main of its own that ends without closing its plot, by
// returning from main or by calling exit, still gets the whole plot.
TEST_F(PsRoutines, PlotOfACallerThatEndsWithoutClosingItIsWhole) {
  // The reference plot is drawn in-process. The external caller gets the same path layout, the
  // ending mode and the line count, and its file must match the reference byte for byte at both
  // sizes.
  for (int lines : {10, 2000}) {
    std::string reference = dir.file("reference.ps");
    auto o = run_in_process([&] {
      ps_routines::ps_init(reference);
      for (int i = 0; i < lines; ++i) ps_routines::ps_line(0.0f, 0.0f, static_cast<float>(i), 100.0f);
      ps_routines::ps_page();
    });
    ASSERT_FALSE(o.stop_status.has_value()) << o.err;
    for (std::string end : {"return", "exit"}) {
      std::string plot = dir.file(end + ".ps");
      auto r = test_support::run_command(SUITE_PLOT_CALLER, {plot, end, std::to_string(lines)});
      EXPECT_EQ(r.status, 0) << end << ": " << r.err;
      EXPECT_TRUE(read_file(plot) == read_file(reference)) << end << ", " << lines << " lines";
    }
  }
}

// The plot of such a caller on a device that takes nothing (the full
// device, through a link of the test's own folder) is the run's failure,
// whether it returns from main or calls exit; the link stays.
TEST_F(PsRoutines, PlotOfACallerThatEndsWithoutClosingItOnAFullDeviceFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "there is no /dev/full here";
  std::string full = dir.file("full.ps");
  // Writes through this link go to /dev/full and fail with ENOSPC. The caller must exit with
  // status 2 and name the link's path, and afterwards the link must still be a symlink rather than
  // a regular file.
  std::filesystem::create_symlink("/dev/full", full);
  for (std::string end : {"return", "exit"}) {
    auto r = test_support::run_command(SUITE_PLOT_CALLER, {full, end, "10"});
    EXPECT_EQ(r.status, 2) << end;
    EXPECT_EQ(r.err, "Error: writing file \"" + full + "\": " + std::strerror(ENOSPC) + "\n") << end;
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
  }
}

TEST_F(PsRoutines, FailedOpenAndDrawingWithoutPlotAreInputOutputFailures) {
  struct failure {
    std::function<void()> call;
    std::string message;
  };
  std::string missing_dir = dir.file("no/such/dir.ps");
  std::string folder = dir.path().string();
  // The folder case has trailing blanks that are cut before the message is formed. A name of
  // blanks only is reported as having no name.
  std::vector<failure> cases = {
      {[&] { ps_routines::ps_init(missing_dir); },
       "Error: cannot open \"" + missing_dir + "\": No such file or directory\n"},
      {[&] { ps_routines::ps_init(folder + "   "); }, "Error: cannot open \"" + folder + "\": Is a directory\n"},
      {[] { ps_routines::ps_init("            "); }, "Error: cannot open a file without a name\n"},
  };
  for (const auto& c : cases) {
    auto o = run_in_process(c.call);
    // Every open failure stops with exit_io_failure and writes nothing to standard output.
    EXPECT_EQ(o.stop_status, runtime::exit_io_failure);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
  }
  // The failed open leaves no file behind at the missing path.
  EXPECT_FALSE(std::filesystem::exists(missing_dir));

  // Drawing before any ps_init fails on unit 13, with a message that begins "Error: ".
  auto o = run_in_process([] { ps_routines::ps_line(0.0f, 0.0f, 1.0f, 1.0f); });
  EXPECT_EQ(o.stop_status, runtime::exit_io_failure);
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("unit 13: no file is connected to it\n"), std::string::npos) << o.err;
}

}  // namespace
