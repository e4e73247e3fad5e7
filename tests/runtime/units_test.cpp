/*
 * Exercises the runtime's numbered units end to end: opening files under each status word, reading
 * and writing text records, framed unformatted records, byte streams from files and pipes, whole
 * outputs that take the place of their file only on completion, partial reads of standard input,
 * and the blank-padded text helpers. Most tests use the Units fixture, whose temporary folder
 * gives each test fresh names and whose TearDown closes every unit so the next test can reuse a
 * unit number. Paths that stop the program, such as I/O failures, run through run_in_process,
 * which reports the stop status and the captured standard output and error.
 */
#include "runtime/units.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text.hpp"

#include "support/support.hpp"

namespace {

using runtime::file_form;
using runtime::file_status;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

// Only the status is set; the other open options keep the defaults of open_options.
runtime::open_options status(file_status s) { return {s}; }

class Units : public ::testing::Test {
 protected:
  // Closing every unit here, even after a failed assertion, stops a unit left connected from
  // refusing the next test's open on the same number, since opening a connected unit is refused.
  void TearDown() override { runtime::close_all_units(); }
  temp_dir dir;
};

TEST_F(Units, StatusWordsOnExistingAndMissingFiles) {
  std::string existing = dir.file("there.txt");
  std::string missing = dir.file("missing.txt");
  write_file(existing, "old content\n");

  EXPECT_TRUE(runtime::open_unit(10, existing, status(file_status::old_file)).ok());
  runtime::close_unit(10);
  // Old on a missing file fails with the system's text for a missing file and leaves unit 10
  // unconnected.
  auto r = runtime::open_unit(10, missing, status(file_status::old_file));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message.find("No such file"), std::string::npos) << r.message;
  EXPECT_FALSE(runtime::unit_is_open(10));

  // New on an existing file is refused before anything is written, so the old content survives.
  EXPECT_FALSE(runtime::open_unit(10, existing, status(file_status::new_file)).ok());
  EXPECT_EQ(read_file(existing), "old content\n");
  EXPECT_TRUE(runtime::open_unit(10, missing, status(file_status::new_file)).ok());
  runtime::close_unit(10);
  EXPECT_TRUE(std::filesystem::exists(missing));
  EXPECT_EQ(read_file(missing), "");

  // replace empties an existing file at once; unknown keeps it until written.
  EXPECT_TRUE(runtime::open_unit(10, existing, status(file_status::unknown)).ok());
  runtime::close_unit(10);
  EXPECT_EQ(read_file(existing), "old content\n");
  // Replace empties the file at the open itself: nothing is written before the close, yet the file
  // is empty afterwards.
  EXPECT_TRUE(runtime::open_unit(10, existing, status(file_status::replace)).ok());
  runtime::close_unit(10);
  EXPECT_EQ(read_file(existing), "");
  std::string created = dir.file("created.txt");
  // Unknown on a missing name creates the file even when nothing is written.
  EXPECT_TRUE(runtime::open_unit(10, created, status(file_status::unknown)).ok());
  runtime::close_unit(10);
  EXPECT_TRUE(std::filesystem::exists(created));
}

TEST_F(Units, RefusedOpens) {
  std::string name = dir.file("a.txt");
  write_file(name, "x\n");
  EXPECT_TRUE(runtime::open_unit(11, name, status(file_status::old_file)).ok());
  // The same file under another name is already open.
  std::filesystem::create_symlink(name, dir.file("link.txt"));
  // The link names the same file that unit 11 holds, so the open is refused; files are matched by
  // identity, not by spelling.
  auto r = runtime::open_unit(12, dir.file("link.txt"), status(file_status::old_file));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message.find("already open on unit 11"), std::string::npos) << r.message;
  // unit_of_file resolves names the same way: the link and the path with "/./" both lead to unit
  // 11.
  EXPECT_EQ(runtime::unit_of_file(dir.file("link.txt")), 11);
  EXPECT_EQ(runtime::unit_of_file(dir.path().string() + "/./a.txt"), 11);
  // Unit 11 is still connected to a.txt, so connecting it to another name is refused.
  EXPECT_FALSE(runtime::open_unit(11, dir.file("b.txt"), status(file_status::unknown)).ok());
  // An empty name, an all-blank name and a folder are each refused.
  EXPECT_FALSE(runtime::open_unit(13, "", status(file_status::unknown)).ok());
  EXPECT_FALSE(runtime::open_unit(13, "   ", status(file_status::unknown)).ok());
  EXPECT_FALSE(runtime::open_unit(13, dir.path().string(), status(file_status::unknown)).ok());
  // A name with a NUL inside is refused as a whole; if it were cut at the NUL, b.txt would be
  // created, which the check after the open rules out.
  std::string with_nul = dir.file("b.txt");
  with_nul.push_back('\0');
  with_nul += "x";
  r = runtime::open_unit(13, with_nul, status(file_status::unknown));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.txt")));
  EXPECT_FALSE(runtime::unit_is_open(13));
}

// What each status allows for appended records, written byte streams and
// outputs written whole (records or a stream), on an existing file and a
// missing one: whether the open is refused (and why, as the plain open
// says it), and what the file holds after "new" is written and the unit
// closed (none: no file).  A whole output discarded instead leaves the
// name as it was.
TEST_F(Units, StatusesOfAppendsStreamsAndWholeOutputs) {
  // The four ways of writing that the table crosses with the statuses and with an existing or a
  // missing file.
  enum class way { append, stream, whole_records, whole_stream };
  struct status_case {
    way how;
    file_status status;
    bool existing;
    std::optional<std::string> after;  // none: the open is refused
    // The errno the open is expected to report when it is refused; 0 where the open succeeds.
    int refusal = 0;                   // why, where it is refused
  };
  // Read across a row: appends under old on an existing file keep "old\n" and add "new\n", while a
  // stream under old on an existing file leaves only the three bytes "new", and a stream under old
  // on a missing file is still made.
  const std::vector<status_case> cases = {
      {way::append, file_status::old_file, true, "old\nnew\n"},
      {way::append, file_status::old_file, false, std::nullopt, ENOENT},
      {way::append, file_status::new_file, true, std::nullopt, EEXIST},
      {way::append, file_status::new_file, false, "new\n"},
      {way::append, file_status::replace, true, "new\n"},
      {way::append, file_status::unknown, true, "old\nnew\n"},
      {way::append, file_status::unknown, false, "new\n"},
      {way::stream, file_status::old_file, true, "new"},
      {way::stream, file_status::old_file, false, "new"},
      {way::stream, file_status::new_file, true, std::nullopt, EEXIST},
      {way::stream, file_status::new_file, false, "new"},
      {way::stream, file_status::replace, true, "new"},
      {way::stream, file_status::unknown, false, "new"},
      {way::whole_records, file_status::old_file, true, "new\n"},
      {way::whole_records, file_status::old_file, false, std::nullopt, ENOENT},
      {way::whole_records, file_status::new_file, true, std::nullopt, EEXIST},
      {way::whole_records, file_status::new_file, false, "new\n"},
      {way::whole_records, file_status::replace, false, "new\n"},
      {way::whole_records, file_status::unknown, true, "new\n"},
      {way::whole_stream, file_status::old_file, false, "new"},
      {way::whole_stream, file_status::new_file, true, std::nullopt, EEXIST},
      {way::whole_stream, file_status::new_file, false, "new"},
  };
  // Each case gets its own file, s0.txt, s1.txt and so on, so no case sees what an earlier one
  // left.
  int n = 0;
  for (const status_case& c : cases) {
    const std::string what = "case " + std::to_string(n);
    const std::string name = dir.file("s" + std::to_string(n++) + ".txt");
    if (c.existing) write_file(name, "old\n");
    runtime::open_options options{c.status};
    const bool stream = c.how == way::stream || c.how == way::whole_stream;
    if (stream) {
      options.form = file_form::stream;
      options.action = runtime::stream_action::write;
    }
    options.append = c.how == way::append;
    options.whole = c.how == way::whole_records || c.how == way::whole_stream;
    // A stream writes the three bytes at offset 0; a record-wise unit writes one record, which
    // ends with a newline in the file.
    auto write_new = [&] {
      if (stream) {
        const std::string bytes = "new";
        runtime::write_bytes_at(10, 0, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
      } else {
        runtime::write_record(10, "new");
      }
    };
    // A whole output is first opened, written and discarded to check that discarding leaves a
    // missing name missing and an existing file with its old text; the same name is then opened
    // again below for the write that is kept.
    if (options.whole) {
      ASSERT_EQ(runtime::open_unit(10, name, options).ok(), c.after.has_value()) << what;
      if (c.after) {
        write_new();
        runtime::discard_unit(10);
        EXPECT_EQ(std::filesystem::exists(name), c.existing) << what;
        if (c.existing) { EXPECT_EQ(read_file(name), "old\n") << what; }
      }
    }
    // For a refused case this repeats the open refused above, now also checking its code and
    // message.
    const runtime::io_result opened = runtime::open_unit(10, name, options);
    EXPECT_EQ(opened.ok(), c.after.has_value()) << what << ": " << opened.message;
    if (!opened.ok()) {
      EXPECT_EQ(opened.code, c.refusal) << what << ": " << opened.message;
      // A missing file under old gives exactly the plain open's wording: the quoted name and the
      // system's text for ENOENT.
      if (c.refusal == ENOENT) {
        EXPECT_EQ(opened.message, "cannot open " + runtime::quoted(name) + ": " + std::strerror(ENOENT)) << what;
      }
      EXPECT_FALSE(runtime::unit_is_open(10)) << what;
      // A refused open creates nothing and removes nothing.
      EXPECT_EQ(std::filesystem::exists(name), c.existing) << what;
      continue;
    }
    write_new();
    // The file is read only after the close, once the unit's writing is finished.
    runtime::close_unit(10);
    EXPECT_EQ(read_file(name), *c.after) << what;
  }
}

TEST_F(Units, FirstWriteCutsTheFile) {
  std::string name = dir.file("cut.txt");
  write_file(name, "line one\nline two\nline three\n");
  // Unknown keeps the old lines at the open, as the test above shows, but the first record written
  // cuts everything after it: three lines become "new\n".
  ASSERT_TRUE(runtime::open_unit(10, name, status(file_status::unknown)).ok());
  runtime::write_record(10, "new");
  runtime::close_unit(10);
  EXPECT_EQ(read_file(name), "new\n");

  // After reading one record, a write replaces everything after it.
  write_file(name, "line one\nline two\nline three\n");
  ASSERT_TRUE(runtime::open_unit(10, name, status(file_status::old_file)).ok());
  std::string line;
  // Reading one record leaves the position after "line one", so the write that follows keeps that
  // line and drops the two after it.
  ASSERT_TRUE(runtime::read_record(10, line));
  runtime::write_record(10, "second");
  runtime::close_unit(10);
  EXPECT_EQ(read_file(name), "line one\nsecond\n");

  // Appends keep what is there.
  runtime::open_options append{file_status::unknown};
  append.append = true;
  // With append set, records go after the existing text, and a record's trailing blanks are kept.
  ASSERT_TRUE(runtime::open_unit(10, name, append).ok());
  runtime::write_record(10, "third  ");
  runtime::close_unit(10);
  EXPECT_EQ(read_file(name), "line one\nsecond\nthird  \n");
}

TEST_F(Units, ReadingRecords) {
  std::string name = dir.file("r.txt");
  // The content holds CRLF endings, an empty record, a CR inside a record, a 100000-byte record
  // longer than the limit of 50 passed to read_record, and a last record with no newline.
  write_file(name, "plain\r\nwith cr\r\n\nkeep\rinside\n" + std::string(100000, 'x') + "\nlast without end");
  ASSERT_TRUE(runtime::open_unit(10, name, status(file_status::old_file)).ok());
  std::string line;
  std::vector<std::string> lines;
  while (runtime::read_record(10, line, 50)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "plain");
  EXPECT_EQ(lines[1], "with cr");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "keep\rinside");
  EXPECT_EQ(lines[4], std::string(50, 'x'));  // cut, the rest passed over
  EXPECT_EQ(lines[5], "last without end");
  // Six records were read, so the record number is 6.
  EXPECT_EQ(runtime::unit_record_number(10), 6);
  // rewind_unit starts reading again from the first record.
  runtime::rewind_unit(10);
  ASSERT_TRUE(runtime::read_record(10, line));
  EXPECT_EQ(line, "plain");
}

TEST_F(Units, FramedBinaryRecords) {
  std::string name = dir.file("m.bin");
  // Unformatted form under replace, so each write_unformatted_record frames its bytes.
  runtime::open_options o{file_status::replace, file_form::unformatted};
  ASSERT_TRUE(runtime::open_unit(10, name, o).ok());
  const unsigned char rle[] = {'R', 'L', 'E'};
  runtime::write_unformatted_record(10, rle);
  const unsigned char n[] = {4, 0, 0, 0};
  runtime::write_unformatted_record(10, n);
  runtime::close_unit(10);
  std::string expected("\x03\0\0\0RLE\x03\0\0\0\x04\0\0\0\x04\0\0\0\x04\0\0\0\x04\0\0\0", 23);
  // Each record is framed by its length as four bytes, least significant first, before and after
  // its payload: "RLE" gives 4 + 3 + 4 = 11 bytes and the four-byte payload gives 4 + 4 + 4 = 12,
  // 23 in all.
  expected = std::string("\x03\0\0\0RLE\x03\0\0\0", 11) + std::string("\x04\0\0\0\x04\0\0\0\x04\0\0\0", 12);
  EXPECT_EQ(read_file(name), expected);
}

TEST_F(Units, ByteStreams) {
  std::string name = dir.file("s.bin");
  runtime::open_options w{file_status::unknown, file_form::stream};
  w.action = runtime::stream_action::write;
  ASSERT_TRUE(runtime::open_unit(70, name, w).ok());
  const unsigned char a[] = {1, 2, 3};
  const unsigned char b[] = {9};
  runtime::write_bytes_at(70, 0, a);
  // Writing at offset 5 after bytes 0 to 2 leaves a gap at 3 and 4, which the file holds as zeros,
  // so the file is 6 bytes long.
  runtime::write_bytes_at(70, 5, b);
  runtime::close_unit(70);
  EXPECT_EQ(read_file(name), std::string("\1\2\3\0\0\x09", 6));
  runtime::open_options r{file_status::old_file, file_form::stream};
  ASSERT_TRUE(runtime::open_unit(70, name, r).ok());
  EXPECT_EQ(runtime::stream_size(70), 6u);
  unsigned char buf[4] = {};
  // Four bytes asked for from offset 4 of a 6-byte stream give only bytes 4 and 5, so the count is
  // 2 and buf[1] holds the 9.
  EXPECT_EQ(runtime::read_bytes_at(70, 4, buf), 2u);
  EXPECT_EQ(buf[1], 9);
  EXPECT_EQ(runtime::read_bytes_at(70, 0, buf), 4u);
  EXPECT_EQ(buf[2], 3);
  // stream_holds checks that offset plus count stays within the size: 4 + 2 = 6 and 6 + 0 = 6 fit,
  // while 5 + 2 = 7 does not.
  EXPECT_TRUE(runtime::stream_holds(70, 4, 2));
  EXPECT_TRUE(runtime::stream_holds(70, 6, 0));
  EXPECT_FALSE(runtime::stream_holds(70, 5, 2));
}

// A byte stream from a pipe gives what has arrived, as far as it is asked:
// the test writes each piece itself and reads no further than it wrote, so
// that a read that waited for more would hang (the alarm then ends the test
// process).
TEST_F(Units, ByteStreamFromAPipeGivesWhatHasArrived) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, the pipe has its writer when the unit opens it.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(runtime::open_unit(70, fifo, {file_status::old_file, file_form::stream}).ok());
  ::alarm(60);
  auto put = [writer](std::string_view bytes) {
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  auto read_at = [](std::uint64_t offset, std::size_t count) {
    std::string got(count, '\0');
    // The string is cut to the count that read_bytes_at returns.
    got.resize(runtime::read_bytes_at(70, offset, std::span(reinterpret_cast<unsigned char*>(got.data()), count)));
    return got;
  };
  put("0123456789");
  EXPECT_TRUE(runtime::stream_holds(70, 0, 10));
  EXPECT_EQ(read_at(6, 8), "6789");  // fewer than asked: what has arrived
  EXPECT_EQ(read_at(2, 3), "234");   // again from what is held
  put("abcde");
  // After the second piece, 15 bytes (offsets 0 to 14) have arrived; from offset 12 only "cde" is
  // there.
  EXPECT_EQ(read_at(12, 8), "cde");  // read on to an offset beyond what is held
  // This read spans both pieces: 8 and 9 from the first, a and b from the second.
  EXPECT_EQ(read_at(8, 4), "89ab");
  ::close(writer);
  // With the end seen, 10 + 6 = 16 runs past the 15 bytes, while 10 + 5 = 15 just fits.
  EXPECT_FALSE(runtime::stream_holds(70, 10, 6));
  EXPECT_TRUE(runtime::stream_holds(70, 10, 5));
  EXPECT_EQ(read_at(15, 4), "");  // 0 only at the end
  EXPECT_EQ(runtime::stream_size(70), 15u);
  ::alarm(0);
}

// Every byte a stream from a pipe brings is kept, in order, also across the
// pieces it is kept in: a few MiB read from the pipe, then again from the
// start, from what is held, in steps of an odd size.
TEST_F(Units, ByteStreamFromAPipeKeepsEveryByteItRead) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string content(3 * (1 << 20) + 12345, '\0');
  // The bytes come from both the index and the index divided by 4099, so they do not simply repeat
  // every 256 bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  // Opening a pipe for writing waits for a reader, so the writer runs in its own thread while the
  // unit opens the pipe for reading.
  std::thread writer([&] { write_file(fifo, content); });
  ASSERT_TRUE(runtime::open_unit(70, fifo, {file_status::old_file, file_form::stream}).ok());
  // The first pass, in steps of 1 MiB, reads from the pipe; the second, in steps of 99991 bytes,
  // reads the same offsets again from what the unit already holds.
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{99991}}) {
    std::string got;
    std::vector<unsigned char> buf(step);
    // Each read starts where the text read so far ends; a count of 0 marks the end.
    for (std::size_t n; (n = runtime::read_bytes_at(70, got.size(), buf)) > 0;) {
      got.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    EXPECT_TRUE(got == content) << "steps of " << step << ": " << got.size() << " bytes";
  }
  EXPECT_TRUE(runtime::stream_holds(70, 0, content.size()));
  // Starting one byte in, 1 + size runs past the end.
  EXPECT_FALSE(runtime::stream_holds(70, 1, content.size()));
  EXPECT_EQ(runtime::stream_size(70), content.size());
  // The writer thread holds content by reference, so it is joined before content goes out of
  // scope.
  writer.join();
}

TEST_F(Units, UnconnectedUnitIsAnIoFailure) {
  // Writing to unit 42, which was never opened, stops the process with the I/O failure status and
  // this exact message on standard error.
  auto o = run_in_process([] { runtime::write_record(42, "text"); });
  ASSERT_TRUE(o.stop_status);
  EXPECT_EQ(*o.stop_status, runtime::exit_io_failure);
  EXPECT_EQ(o.err, "Error: writing to unit 42: no file is connected to it\n");
  // Reading from an unopened unit stops the process in the same way.
  o = run_in_process([] {
    std::string line;
    runtime::read_record(43, line);
  });
  EXPECT_EQ(o.stop_status, runtime::exit_io_failure);
  // The refused write leaves no file named fort.42 in the working folder.
  EXPECT_FALSE(std::filesystem::exists("fort.42"));
}

TEST_F(Units, RemoveOnClose) {
  std::string name = dir.file("gone.txt");
  ASSERT_TRUE(runtime::open_unit(10, name, status(file_status::new_file)).ok());
  runtime::write_record(10, "x");
  // The second argument, true, removes the file as the unit is closed.
  runtime::close_unit(10, true);
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(Units, WriteFailureIsReported) {
  // Writes to /dev/full fail as though the device had no space left; the test is skipped where the
  // device is absent.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The device through a link of the test's own folder.
  const std::string full = dir.file("full");
  std::filesystem::create_symlink("/dev/full", full);
  // The write failure stops the process, so the writing runs through run_in_process.
  auto o = run_in_process([&] {
    ASSERT_TRUE(runtime::open_unit(10, full, status(file_status::unknown)).ok());
    runtime::write_record(10, "lost");
    runtime::close_unit(10);
  });
  ASSERT_TRUE(o.stop_status);
  EXPECT_EQ(*o.stop_status, runtime::exit_io_failure);
  // The message names the link as the program gave it.
  EXPECT_NE(o.err.find(full), std::string::npos) << o.err;
  // The failed output did not replace the link with a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
}

TEST_F(Units, WholeOutputTakesThePlaceOfItsFileOnlyWhenComplete) {
  namespace fs = std::filesystem;
  // Where the output goes: a new name, an existing file, a link to an
  // existing file and a link to a file yet to be made (which the open
  // makes, empty, as the shell's ">" does); the entry that ends up holding
  // the new text.
  struct target {
    // name is what the open is given; written is the entry that ends up holding the text;
    // made_at_open tells whether the open itself makes that entry, empty.
    std::string name;
    std::function<void()> set_up;
    std::string written;
    bool made_at_open = false;
  };
  // Permissions other than the usual defaults, so the snapshots show that an existing file keeps
  // its own mode.
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<target> targets = {
      {"new.txt", [] {}, "new.txt"},
      {"old.txt", [&] {
         write_file(dir.file("old.txt"), "old\n");
         fs::permissions(dir.file("old.txt"), owner_only);
       }, "old.txt"},
      {"link.txt", [&] {
         write_file(dir.file("target.txt"), "target\n");
         fs::permissions(dir.file("target.txt"), owner_only | fs::perms::group_read);
         fs::create_symlink("target.txt", dir.file("link.txt"));
       }, "target.txt"},
      {"dangling.txt", [&] { fs::create_symlink("made.txt", dir.file("dangling.txt")); }, "made.txt", true},
  };
  // A file made new has the permissions the process gives new files.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  // Snapshot entries read "file <mode>: <content>" with the mode in decimal; with a mask of 022 a
  // new file gets 0644, which prints as 420.
  const std::string made = "file " + std::to_string(0666 & ~mask) + ": ";
  runtime::open_options whole = status(file_status::replace);
  whole.whole = true;
  // Every target runs twice: once stopped before the output is complete, and once completed.
  for (const target& t : targets) {
    for (bool complete : {false, true}) {
      // The folder is emptied first, so each run starts from its target's set_up alone.
      std::vector<fs::path> old_entries;
      for (const auto& e : fs::directory_iterator(dir.path())) old_entries.push_back(e.path());
      for (const fs::path& e : old_entries) fs::remove(e);
      t.set_up();
      auto before = test_support::folder_snapshot(dir.path());
      auto o = run_in_process([&] {
        ASSERT_TRUE(runtime::open_unit(10, dir.file(t.name), whole).ok());
        // For the dangling link the open makes made.txt, empty, so the snapshot expected during
        // writing includes it.
        if (t.made_at_open) before[t.written] = made;
        runtime::write_whole(10, [&] {
          runtime::write_record(10, std::string(100000, 'n'));
          runtime::write_record(10, "end");
          // Until it is complete, nothing of the output shows in the
          // folder; the name already counts as open.
          EXPECT_EQ(test_support::folder_snapshot(dir.path()), before);
          // While the whole output is pending, its written entry counts as open, so another unit
          // cannot take it.
          EXPECT_FALSE(runtime::open_unit(11, dir.file(t.written), status(file_status::replace)).ok());
          // Stopping inside write_whole discards the output; the folder must then match its
          // snapshot from before the run.
          if (!complete) runtime::stop(runtime::exit_io_failure);
        });
      });
      // Only the discarded run ends with a stop status.
      EXPECT_EQ(o.stop_status.has_value(), !complete) << t.name;
      EXPECT_FALSE(runtime::unit_is_open(10));
      if (complete) {
        // A completed entry keeps the mode it had, or a new file's mode where the entry did not
        // exist before, and holds the two records.
        std::string old = before.count(t.written) ? before[t.written] : made;
        before[t.written] = old.substr(0, old.find(':')) + ": " + std::string(100000, 'n') + "\nend\n";
      }
      EXPECT_EQ(test_support::folder_snapshot(dir.path()), before) << t.name << (complete ? " complete" : " discarded");
    }
  }
}

TEST_F(Units, WholeOutputOnADeviceIsWrittenDirectlyAndNeverRemoved) {
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/null", dir.file("null"));
  if (fs::exists("/dev/full")) fs::create_symlink("/dev/full", dir.file("full"));
  const auto before = test_support::folder_snapshot(dir.path());
  runtime::open_options whole = status(file_status::replace);
  whole.whole = true;
  // The snapshot lists the two links, or only null where /dev/full is absent; each one is opened
  // as a whole output.
  for (const auto& [name, entry] : before) {
    auto o = run_in_process([&, name = name] {
      ASSERT_TRUE(runtime::open_unit(10, dir.file(name), whole).ok());
      runtime::write_whole(10, [] { runtime::write_record(10, "text"); });
    });
    // Only the write through full fails and stops the process; null takes the text.
    EXPECT_EQ(o.stop_status.has_value(), name == "full") << name << o.err;
    // The folder is unchanged: no link is replaced or removed, and nothing is left beside them.
    EXPECT_EQ(test_support::folder_snapshot(dir.path()), before) << name;
  }
  // The device itself is still a character device after the writes.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Units, StandardInputPartialReads) {
  // feed_stdin gives standard input this text for the test.
  runtime::feed_stdin feed("hello world\nnext\r\n");
  std::string s;
  // read_partial returns 0 when it stops at the count before the record ends: 5 bytes of "hello
  // world" give "hello".
  EXPECT_EQ(runtime::read_partial(runtime::stdin_unit, s, 5), 0);
  EXPECT_EQ(s, "hello");
  s.clear();
  // It returns -2 when the record ends before the count: first the rest, " world", then "next"
  // with its CRLF removed.
  EXPECT_EQ(runtime::read_partial(runtime::stdin_unit, s, 100), -2);
  EXPECT_EQ(s, " world");
  s.clear();
  EXPECT_EQ(runtime::read_partial(runtime::stdin_unit, s, 100), -2);
  EXPECT_EQ(s, "next");
  s.clear();
  // It returns -1 when standard input has nothing left.
  EXPECT_EQ(runtime::read_partial(runtime::stdin_unit, s, 100), -1);
}

TEST_F(Units, OpenLinesAndCapture) {
  auto o = run_in_process([] {
    // write_text leaves the line open, so "cd" from write_record joins "ab" before the newline;
    // the "open" still unfinished at the end reaches standard output with no newline.
    runtime::write_text(runtime::stdout_unit, "ab");
    runtime::write_record(runtime::stdout_unit, "cd");
    runtime::write_text(runtime::stdout_unit, "open");
  });
  EXPECT_EQ(o.out, "abcd\nopen");
}

}  // namespace

namespace {
TEST(FixedText, PadsCutsAndComparesPadded) {
  // fixed_text<4> pads a shorter value with blanks to 4 bytes and cuts a longer one to 4.
  runtime::fixed_text<4> t = "ab";
  EXPECT_EQ(t.view(), "ab  ");
  // Comparison pads the shorter side with blanks, so "ab" and "ab " both equal "ab  ".
  EXPECT_TRUE(t == "ab");
  EXPECT_TRUE(t == std::string("ab "));
  t = "abcdef";
  EXPECT_EQ(t.view(), "abcd");
  // Comparing "abcd" with "abc" sets d against a pad blank, so they differ.
  EXPECT_FALSE(t == "abc");
  // The blank that pads "abc" is compared with the tab, and blank 0x20 is above tab 0x09, giving
  // 1.
  EXPECT_EQ(runtime::compare_padded("abc", "abc\t"), 1);
  // Bytes compare as unsigned: 0xE9 is above 'z' (0x7A), giving 1.
  EXPECT_EQ(runtime::compare_padded("\xe9", "z"), 1);
}

TEST(FixedText, TrimmingTakesOnlyBlanks) {
  // Only blanks are trimmed; tabs stay.
  EXPECT_EQ(runtime::trim_left("  a b  "), "a b  ");
  EXPECT_EQ(runtime::trim_right("  a b  "), "  a b");
  EXPECT_EQ(runtime::trim_left("\ta"), "\ta");
  EXPECT_EQ(runtime::trim_right("a\t"), "a\t");
  // An all-blank string trims to empty.
  EXPECT_EQ(runtime::trim_left("   "), "");
  EXPECT_EQ(runtime::trim_right("   "), "");
  EXPECT_EQ(runtime::trim("  a b  "), "a b");
  EXPECT_EQ(runtime::trim(" \ta\t "), "\ta\t");
  // len_trim counts up to the last non-blank, leading blank included, so " a " gives 2.
  EXPECT_EQ(runtime::len_trim(" a "), 2u);
}
}  // namespace
