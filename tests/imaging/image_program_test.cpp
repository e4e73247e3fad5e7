/*
 * Tests the image programs' output naming and how their output files are written. A table test
 * checks where output_name cuts a name and appends a suffix. The end-to-end tests run each program
 * from image_outputs in a temp_dir on a checkerboard in.pgm. They compare folder_snapshot taken
 * before and after, so a failed write must leave the folder unchanged and a successful one may
 * change only the written file's content. The output may be a plain file, a link, /dev/full,
 * standard output or a named pipe.
 */
#include "imaging/image_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image_test_helpers.hpp"
#include "support/support.hpp"

namespace {

using image_program::suffix_at;

TEST(ImageProgram, OutputNameReplacesTheFirstOrLastPgm) {
  struct name_case {
    std::string name;
    suffix_at where;
    const char* suffix;
    std::string output;
    // One-based index in the returned name where the suffix starts. It equals the name's length
    // plus one when no ".pgm" in the last path component matches, as for "noext" (6) or the
    // case-sensitive miss "img.PGM" (8).
    std::int32_t pos;
  };
  const std::vector<name_case> cases = {
      {"img.pgm", suffix_at::last, ".mask", "img.mask", 4},
      {"a.pgm.pgm", suffix_at::last, ".mask", "a.pgm.mask", 6},
      {"a.pgm.pgm", suffix_at::first, ".ni", "a.ni", 2},
      {"a.pgm.pgm", suffix_at::first, "_ave.pgm", "a_ave.pgm", 2},
      {"img.PGM", suffix_at::last, ".mask", "img.PGM.mask", 8},
      {"x.pgm.gz", suffix_at::first, "_ave.pgm", "x_ave.pgm", 2},
      {"noext", suffix_at::first, ".ni", "noext.ni", 6},
      // Names are never cut: a cut output name could be the input's.
      {std::string(1998, 'n'), suffix_at::first, ".ni", std::string(1998, 'n') + ".ni", 1999},
      {std::string(2000, 'n'), suffix_at::last, ".mask", std::string(2000, 'n') + ".mask", 2001},
      // A ".pgm" in a folder above the file does not count.
      {"dir.pgm/img", suffix_at::first, ".ni", "dir.pgm/img.ni", 12},
      {"run.pgm/a.pgm", suffix_at::first, "_ave.pgm", "run.pgm/a_ave.pgm", 10},
  };
  // Each name is cut at the matched ".pgm", dropping anything after it: "x.pgm.gz" with
  // suffix_at::first gives "x_ave.pgm".
  for (const name_case& c : cases) {
    std::int32_t pos = 0;
    image_program::file_name out = image_program::output_name(c.name, c.suffix, c.where, &pos);
    // Only the first 20 characters name a failing case, so the 2000-character names don't flood
    // the output.
    EXPECT_EQ(out, c.output) << c.name.substr(0, 20);
    EXPECT_EQ(pos, c.pos) << c.name.substr(0, 20);
  }
}

}  // namespace

// The outputs of the three image programs, end to end.
namespace {

namespace fs = std::filesystem;
using image_test_helpers::checkerboard;
using image_test_helpers::image_output;
using image_test_helpers::image_outputs;
using image_test_helpers::plain_output;
using test_support::folder_snapshot;
using test_support::read_file;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_file;

// Where the output goes before the run: nowhere yet, an existing file, or
// a link to an existing file.
enum class before { new_name, existing_file, link_to_file };

// Gives the target kept.dat a permission set different from the plain existing file's, adding
// group_read. The snapshots can then tell whether either file's permissions changed. The link is
// relative, so it resolves inside dir.
void prepare(const fs::path& dir, const image_output& o, before b) {
  write_file(dir / "in.pgm", checkerboard());
  if (b == before::existing_file) {
    write_file(dir / o.output, "old output\n");
    fs::permissions(dir / o.output, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (b == before::link_to_file) {
    write_file(dir / "kept.dat", "old target\n");
    fs::permissions(dir / "kept.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("kept.dat", dir / o.output);
  }
}

TEST(ImageOutputs, FailedWriteLeavesEveryFileAndLinkAsItWas) {
  // The file-size limit below makes the write fail, and the expected message carries
  // strerror(EFBIG).
  const std::string too_large = std::strerror(EFBIG);
  for (const image_output& o : image_outputs) {
    for (before b : {before::new_name, before::existing_file, before::link_to_file}) {
      temp_dir dir;
      prepare(dir.path(), o, b);
      const auto snapshot = folder_snapshot(dir.path());
      test_support::run_limits limits;
      limits.file_size = 2048;
      auto r = run_program(o.program, {"in.pgm"}, dir.path(), limits);
      // The case number is the enum's order: 0 new name, 1 existing file, 2 link.
      const std::string what = o.program + " case " + std::to_string(static_cast<int>(b));
      EXPECT_EQ(r.status, 2) << what;
      EXPECT_EQ(r.err, "Error: writing file \"" + o.output + "\": " + too_large + "\n") << what;
      // An unchanged snapshot means no partial or extra file was left behind, and a link was not
      // replaced by a file.
      EXPECT_EQ(folder_snapshot(dir.path()), snapshot) << what;
    }
  }
}

TEST(ImageOutputs, FullDeviceBehindALinkIsWrittenAndKept) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string no_space = std::strerror(ENOSPC);
  for (const image_output& o : image_outputs) {
    temp_dir dir;
    write_file(dir.path() / "in.pgm", checkerboard());
    // Writes through this link fail with ENOSPC. The link must stay a link and the device must
    // stay a character device.
    fs::create_symlink("/dev/full", dir.path() / o.output);
    const auto snapshot = folder_snapshot(dir.path());
    auto r = run_program(o.program, {"in.pgm"}, dir.path());
    EXPECT_EQ(r.status, 2) << o.program;
    EXPECT_EQ(r.err, "Error: writing file \"" + o.output + "\": " + no_space + "\n") << o.program;
    EXPECT_EQ(folder_snapshot(dir.path()), snapshot) << o.program;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
}

TEST(ImageOutputs, WriteReplacesTheFileALinkNamesAndKeepsItsPermissions) {
  for (const image_output& o : image_outputs) {
    const std::string expected = plain_output(o);
    for (before b : {before::existing_file, before::link_to_file}) {
      temp_dir dir;
      prepare(dir.path(), o, b);
      auto snapshot = folder_snapshot(dir.path());
      auto r = run_program(o.program, {"in.pgm"}, dir.path());
      EXPECT_EQ(r.status, 0) << o.program << ": " << r.err;
      const std::string written = b == before::link_to_file ? "kept.dat" : o.output;
      // The link entry itself is expected unchanged. Only the file it names gets new content.
      const std::string old_entry = snapshot[written];
      // Keeps the entry's text before the first ':' and replaces only the content after it. The
      // expected snapshot therefore requires everything before that ':' to be unchanged.
      snapshot[written] = old_entry.substr(0, old_entry.find(':')) + ": " + expected;
      EXPECT_EQ(folder_snapshot(dir.path()), snapshot) << o.program << " case " << static_cast<int>(b);
    }
  }
}

TEST(ImageOutputs, AveragedImageGoesThroughAPipeAndANamedPipe) {
  temp_dir files;
  write_file(files.path() / "in.pgm", checkerboard());
  const std::string expected = plain_output({"stackmean", "in_ave.pgm"});
  test_support::run_limits limits;
  limits.seconds = 60;

  // Standard output, a pipe here, through a link to it.
  temp_dir dir;
  write_file(dir.path() / "in.pgm", checkerboard());
  fs::create_symlink("/dev/stdout", dir.path() / "out.pgm");
  auto r = run_program("stackmean", {"--outfile=out.pgm", "in.pgm"}, dir.path(), limits);
  EXPECT_EQ(r.status, 0) << r.err;
  // EXPECT_TRUE reports only the byte count on failure, not the whole image.
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes";
  // Writing through the link must not replace it with a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "out.pgm")));

  // A named pipe, read while the program writes it.
  const fs::path fifo = dir.path() / "fifo.pgm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader blocks opening the FIFO until a writer opens it, so it runs on its own thread while
  // the program runs.
  std::thread reader([&] { received = read_file(fifo); });
  r = run_program("stackmean", {"--outfile=fifo.pgm", "in.pgm"}, dir.path(), limits);
  // A reader still waiting for a writer (the run failed) is let go.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(received == expected) << received.size() << " bytes";
  // The FIFO must still be a FIFO, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

}  // namespace
