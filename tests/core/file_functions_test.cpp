/*
 * Exercises file_functions on top of the runtime's numbered I/O units. freeunit picks unit
 * numbers, and file_open opens by status words such as old, new, unknown and replace. readbuffer
 * and the counting helpers read lines while skipping comments and blanks. Delete, copy, move,
 * touch and log work on file names, closing any unit open on a file before acting on it, and
 * trailing blanks in names are trimmed. Fatal paths are checked through run_in_process, and named
 * pipes through a child program held to a time limit.
 */
#include "core/file_functions.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/binary_io.hpp"
#include "runtime/list_io.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

// Open units and the debug flag are shared by the whole process, so the fixture ensures one test's
// leftovers cannot shift freeunit results or add output in the next.
class FileFunctions : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime::close_all_units();
    file_functions::debug = false;
  }
  // Opens unit u on a file of its own.
  void take_unit(int u) {
    // Each unit gets its own file in the temporary folder, which is enough to make the unit count
    // as taken.
    ASSERT_TRUE(runtime::open_unit(u, dir.file("unit" + std::to_string(u)), runtime::open_options{}).ok()) << u;
  }
  // Provides a fresh folder; dir.file builds paths inside it.
  temp_dir dir;
};

// Everything readbuffer delivers from the unit until the end of the file.
template <std::size_t N>
std::vector<std::string> all_lines(int unit, std::string_view comments, bool skip_blank, bool strip) {
  std::vector<std::string> lines;
  runtime::fixed_text<N> buffer;
  bool eof = false;
  for (;;) {
    // At the end of the file, readbuffer sets eof and must leave the buffer blank, so the final
    // line is never delivered twice.
    file_functions::readbuffer(unit, buffer, eof, comments, skip_blank, strip);
    if (eof) {
      EXPECT_TRUE(buffer.is_blank());
      return lines;
    }
    // trimmed drops the blank padding, so a line that was empty or blank-only comes out as the
    // empty string.
    lines.emplace_back(buffer.trimmed());
  }
}

TEST_F(FileFunctions, FreeUnit) {
  for (int u : {1, 2, 3, 4, 7}) take_unit(u);
  // With 1 to 4 and 7 taken, the result is 8 rather than 5, so 5 and 6 are never handed out.
  EXPECT_EQ(file_functions::freeunit(), 8);
  EXPECT_EQ(file_functions::freeunit(5), 8);
  runtime::close_unit(7);
  EXPECT_EQ(file_functions::freeunit(5), 7);
  // A start below 1 searches from 1; here 1 to 4 are taken and 5 and 6 are passed over, giving 7.
  EXPECT_EQ(file_functions::freeunit(-3), 7);
  runtime::close_unit(1);
  EXPECT_EQ(file_functions::freeunit(0), 1);

  // The plot's unit is passed over, even while no file is open on it.
  for (int u : {1, 7, 8, 9, 10, 11, 12}) take_unit(u);
  // Units 1 to 12 except 5 and 6 are taken, and 13 is passed over, so whatever the start, the
  // answer is 14.
  EXPECT_EQ(file_functions::freeunit(), 14);
  EXPECT_EQ(file_functions::freeunit(13), 14);
  EXPECT_EQ(file_functions::freeunit(12), 14);
  EXPECT_FALSE(runtime::unit_is_open(13));

  // A unit that a byte stream holds is not handed out either.
  for (int u = 1; u <= 59; ++u) {
    // Every unit from 1 to 59 except 5 and 6 is taken, so the byte stream must get 60 and freeunit
    // must then move on to 61.
    if (u != 5 && u != 6 && !runtime::unit_is_open(u)) take_unit(u);
  }
  write_file(dir.file("bytes"), "b");
  binary_io::binary_file_handle h = binary_io::open_for_read_or_write(dir.file("bytes"));
  EXPECT_EQ(h.unit, 60);
  EXPECT_EQ(file_functions::freeunit(), 61);
  binary_io::close_block_io(h);

  // Starting at 100 finds no unit: the message is printed and the program stops with status 1.
  auto o = run_in_process([&] { file_functions::freeunit(100); });
  EXPECT_EQ(o.err, "  FILE_FUNCTIONS :: freeunit -- no available I/O units\n");
  EXPECT_EQ(o.stop_status, 1);
}

// Status words match regardless of case, and "replaced" is accepted like "replace". An
// unrecognised or empty status gives ok false yet still returns a unit number, with the file
// neither created nor changed. Whenever ok is passed, nothing is printed and nothing stops.
TEST_F(FileFunctions, OpenByStatusWordWithOk) {
  struct open_case {
    std::string status;
    bool exists;
    bool opens;             // ok comes back true
    bool unit_returned;     // a unit number rather than -1
    std::string content;    // the file's content after the open and close
  };
  const std::vector<open_case> cases = {
      {"old", true, true, true, "old\n"},        {"OLD", false, false, false, ""},
      {"new", true, false, false, "old\n"},      {"New", false, true, true, ""},
      {"unknown", true, true, true, "old\n"},    {"unknown", false, true, true, ""},
      {"replace", true, true, true, ""},         {"replaced", true, true, true, ""},
      {"replace", false, true, true, ""},        {"bogus", true, false, true, "old\n"},
      {"bogus", false, false, true, ""},         {"", true, false, true, "old\n"},
  };
  for (const auto& c : cases) {
    std::string name = dir.file("f.txt");
    fs::remove(name);
    if (c.exists) write_file(name, "old\n");
    auto o = run_in_process([&] {
      // ok starts as the opposite of the expected result, proving file_open writes it in both
      // directions.
      bool ok = !c.opens;
      // The trailing blanks are trimmed from the name, which is why the checks below look for
      // f.txt itself.
      std::int32_t unit = file_functions::file_open(name + "  ", &ok, c.status);
      EXPECT_EQ(ok, c.opens) << c.status << " " << c.exists;
      EXPECT_EQ(unit != -1, c.unit_returned) << c.status << " " << c.exists;
      if (unit != -1) {
        // A returned unit is open only when ok is true.
        EXPECT_EQ(runtime::unit_is_open(unit), c.opens);
      }
      if (c.opens) runtime::close_unit(unit);
    });
    EXPECT_EQ(o.out + o.err, "") << c.status;
    EXPECT_FALSE(o.stop_status);
    // The file exists afterwards only if it existed before or the open created it. "replace"
    // empties an existing file.
    EXPECT_EQ(fs::exists(name), c.exists || c.opens) << c.status << " " << c.exists;
    if (fs::exists(name)) {
      EXPECT_EQ(read_file(name), c.content) << c.status << " " << c.exists;
    }
  }
}

// Without an ok pointer, a failed "old" or "new" prints the trimmed name and stops with status 1,
// and the existing file is left alone.
TEST_F(FileFunctions, OpenMessagesWithoutOk) {
  std::string missing = dir.file("missing.txt");
  auto o = run_in_process([&] { file_functions::file_open(missing + "   ", nullptr, "old"); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot open \"" + missing + "\". It does not exist!\n");
  EXPECT_EQ(o.stop_status, 1);

  std::string there = dir.file("there.txt");
  write_file(there, "keep\n");
  o = run_in_process([&] { file_functions::file_open(there, nullptr, "new"); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: " + there + " already exists!\n");
  EXPECT_EQ(o.stop_status, 1);
  EXPECT_EQ(read_file(there), "keep\n");

  // A blank name is reported and the checks go on.
  o = run_in_process([&] {
    std::int32_t unit = file_functions::file_open("   ");
    EXPECT_FALSE(runtime::unit_is_open(unit));
  });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: No filename specified!\n");
  EXPECT_FALSE(o.stop_status);
  o = run_in_process([&] { file_functions::file_open("", nullptr, "old"); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: No filename specified!\n FILE_FUNCTIONS :: Cannot open \"\". It does not exist!\n");
  EXPECT_EQ(o.stop_status, 1);
  bool ok = true;
  EXPECT_EQ(file_functions::file_open("", &ok), -1);
  EXPECT_FALSE(ok);

  // Refused by the file system: a unit on which nothing is open, no message.
  o = run_in_process([&] {
    std::int32_t unit = file_functions::file_open(dir.file("no/such/dir.txt"));
    EXPECT_GE(unit, 1);
    EXPECT_FALSE(runtime::unit_is_open(unit));
  });
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_FALSE(o.stop_status);
}

TEST_F(FileFunctions, OpenedFilesReadWriteAndAppend) {
  std::string name = dir.file("f.txt");
  write_file(name, "one\ntwo\nthree\n");
  bool ok = false;
  std::int32_t unit = file_functions::file_open(name, &ok, "old");
  ASSERT_TRUE(ok);
  // The fresh fixture leaves unit 1 as the first free one.
  EXPECT_EQ(unit, 1);
  std::string line;
  ASSERT_TRUE(runtime::read_record(unit, line));
  EXPECT_EQ(line, "one");
  // Writing makes the written line the file's last one.
  runtime::write_record(unit, "new");
  runtime::close_unit(unit);
  // Writing after reading "one" drops the rest of the file, so "two" and "three" are lost.
  EXPECT_EQ(read_file(name), "one\nnew\n");

  // Passing true as the fourth argument makes writes go after the existing content.
  unit = file_functions::file_open(name, &ok, "unknown", true);
  ASSERT_TRUE(ok);
  runtime::write_record(unit, "added");
  runtime::close_unit(unit);
  EXPECT_EQ(read_file(name), "one\nnew\nadded\n");
}

// Two threads reading their own files line by line at once each get their
// own lines whole: the line a read keeps is the thread's own.
TEST_F(FileFunctions, ThreadsReadingTheirOwnFilesGetTheirOwnLines) {
  // Lines vary from 40 to 99 characters and fit the 120-character buffer whole, so any difference
  // shows lines mixed between the threads.
  constexpr int lines_per_file = 20000;
  auto file_of = [](char mark) {
    std::string text;
    for (int i = 0; i < lines_per_file; ++i) text += std::string(static_cast<std::size_t>(40 + i % 60), mark) + "\n";
    return text;
  };
  const std::vector<std::pair<int, char>> readers = {{21, 'a'}, {22, 'b'}};
  for (const auto& [unit, mark] : readers) {
    const std::string name = dir.file(std::string(1, mark) + ".txt");
    write_file(name, file_of(mark));
    // Units 21 and 22 are opened directly through the runtime with status old, bypassing
    // file_open.
    ASSERT_TRUE(runtime::open_unit(unit, name, runtime::open_options{runtime::file_status::old_file}).ok());
  }
  std::vector<int> wrong(readers.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    // Each thread counts mismatches only in its own slot of wrong, so join is the only
    // synchronisation needed.
    threads.emplace_back([&, r] {
      const auto [unit, mark] = readers[r];
      const std::vector<std::string> got = all_lines<120>(unit, "", false, false);
      // A missing or extra line counts as one error.
      if (got.size() != static_cast<std::size_t>(lines_per_file)) ++wrong[r];
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != std::string(40 + i % 60, mark)) ++wrong[r];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(readers.size(), 0));
}

TEST_F(FileFunctions, ReadbufferSkipsCommentsAndCutsLongLines) {
  // The 80th character is the X, so a line cut to the 80-character buffer must end in it.
  std::string long_line = std::string(79, 'L') + "X" + std::string(20, 'r');  // 100 characters
  std::string name = dir.file("lines.txt");
  write_file(name,
             "  # note\n"
             "#x\n"
             "a # b\n"
             "\n"
             "   \n"
             "\t# tab first\n" +
                 long_line +
                 "\n"
                 "! bang\n"
                 "crlf line\r\n"
                 "\r\n"
                 "last without end");
  struct read_case {
    std::string comments;
    bool skip_blank;
    bool strip;
    std::vector<std::string> lines;
  };
  std::string cut = long_line.substr(0, 80);
  // A line is a comment when its first non-blank character is in the set; only blanks are skipped,
  // so a tab-led "#" line is kept. strip cuts a line at its first comment character, as "a # b"
  // becomes "a". skip_blank drops empty and blank-only lines. A carriage return before the newline
  // is dropped, and the last line counts without a newline. With a blank in the set, empty and
  // blank lines count as comments.
  const std::vector<read_case> cases = {
      {"#", false, false, {"a # b", "", "", "\t# tab first", cut, "! bang", "crlf line", "", "last without end"}},
      {"#", true, true, {"a", "\t", cut, "! bang", "crlf line", "last without end"}},
      {"!#", true, false, {"a # b", "\t# tab first", cut, "crlf line", "last without end"}},
      {"", false, false,
       {"  # note", "#x", "a # b", "", "", "\t# tab first", cut, "! bang", "crlf line", "", "last without end"}},
      {" ", false, false, {"  # note", "#x", "a # b", "\t# tab first", cut, "! bang", "crlf line", "last without end"}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    std::int32_t unit = file_functions::file_open(name, &ok, "old");
    ASSERT_TRUE(ok);
    // The cut part of the long line is dropped, not delivered as a line of its own.
    EXPECT_EQ(all_lines<80>(unit, c.comments, c.skip_blank, c.strip), c.lines)
        << "comments '" << c.comments << "' skip " << c.skip_blank << " strip " << c.strip;
    runtime::close_unit(unit);
  }

  // A buffer of the caller's length as a string; without comment characters.
  bool ok = false;
  std::int32_t unit = file_functions::file_open(name, &ok, "old");
  // The string's own length of 4 sets how much of each line is kept, and shorter lines are padded
  // with blanks.
  std::string buffer(4, '?');
  // eof starts true, so the check proves the call clears it.
  bool eof = true;
  file_functions::readbuffer_nocomment(unit, buffer, eof);
  EXPECT_FALSE(eof);
  EXPECT_EQ(buffer, "  # ");
  file_functions::readbuffer_nocomment(unit, buffer, eof, true);
  EXPECT_EQ(buffer, "#x  ");
  runtime::close_unit(unit);
}

TEST_F(FileFunctions, CountLines) {
  std::string name = dir.file("count.txt");
  write_file(name, "data 1\n# comment\ndata 2\n\n  # comment\ndata 3");
  bool ok = false;
  std::int32_t unit = file_functions::file_open(name, &ok, "old");
  runtime::fixed_text<10> buffer;
  bool eof = false;
  // Reads "data 1", the first line that is not a comment.
  file_functions::readbuffer(unit, buffer, eof, "#");
  // Counting goes on from the current position, then rewinds.
  EXPECT_EQ(file_functions::count_lines_in_file(unit, "#"), 3);
  // "data 1" comes back, so counting rewinds to the start of the file, not to where it began.
  file_functions::readbuffer(unit, buffer, eof, "#");
  EXPECT_EQ(buffer.trimmed(), "data 1");
  // With blanks skipped, only "data 2" and "data 3" remain.
  EXPECT_EQ(file_functions::count_lines_in_file(unit, "#", true), 2);
  // Now counting starts at the beginning: "data 1", "data 2", the empty line and "data 3" make 4.
  EXPECT_EQ(file_functions::count_lines_in_file(unit, "#"), 4);
  // Without comment handling all 6 lines count, and 5 when the blank one is skipped.
  EXPECT_EQ(file_functions::count_lines_in_file_nocomment(unit), 6);
  EXPECT_EQ(file_functions::count_lines_in_file_nocomment(unit, true), 5);
  runtime::close_unit(unit);

  // Each open_then_ call opens by name, counts from the start and closes again, leaving unit 1
  // free.
  EXPECT_EQ(file_functions::open_then_count(name, "#"), 4);
  EXPECT_EQ(file_functions::open_then_count(name, "#", true), 3);
  EXPECT_EQ(file_functions::open_then_count_nocomment(name), 6);
  EXPECT_FALSE(runtime::unit_is_open(1));
  auto o = run_in_process([&] { file_functions::open_then_count(dir.file("gone.txt") + " ", "#"); });
  // The trailing blank stays in this message.
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Unable to find file: " + dir.file("gone.txt") + " \n");
  EXPECT_EQ(o.stop_status, 1);
}

TEST_F(FileFunctions, OpenThenReadbufferDeliversOneLinePerCall) {
  std::string name = dir.file("named.txt");
  write_file(name, "# head\nfirst\n\nsecond\n");
  runtime::fixed_text<20> buffer;
  bool eof = false;
  std::vector<std::string> got;
  // Capping the calls at 10 makes a reader that never reaches the end fail instead of hang.
  for (int calls = 0; calls < 10; ++calls) {
    file_functions::open_then_readbuffer(name, buffer, eof, "#", true);
    if (eof) break;
    got.emplace_back(buffer.trimmed());
    // The file stays open between calls; each call with the same name delivers the next kept line.
    EXPECT_TRUE(runtime::unit_of_file(name).has_value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(runtime::unit_of_file(name).has_value());  // closed at the end
  // After the file was closed at its end, the next call opens it again from the start, and without
  // comment handling the first line is "# head".
  file_functions::open_then_readbuffer_nocomment(name, buffer, eof);
  EXPECT_EQ(buffer.trimmed(), "# head");

  auto o = run_in_process([&] { file_functions::open_then_readbuffer_nocomment(dir.file("gone.txt"), buffer, eof); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Unable to find file: " + dir.file("gone.txt") + "\n");
  EXPECT_EQ(o.stop_status, 1);
}

TEST_F(FileFunctions, DeleteFiles) {
  std::string name = dir.file("a.txt");
  std::string missing = dir.file("missing.txt");
  std::int32_t status = -5;
  // With a status pointer, a missing file gives status 1 and no message; without one, the message
  // appears and nothing stops.
  auto o = run_in_process([&] { file_functions::delete_file(missing, &status); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(o.err, "");
  o = run_in_process([&] { file_functions::delete_file(missing + " "); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Could not delete file: " + missing + " \n");
  EXPECT_FALSE(o.stop_status);

  // A file open on a unit: that unit is closed (its pending line written) and the file removed.
  bool ok = false;
  std::int32_t unit = file_functions::file_open(name, &ok, "new");
  runtime::write_record(unit, "pending");
  file_functions::delete_file(name, &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(runtime::unit_is_open(unit));
  EXPECT_FALSE(fs::exists(name));

  // Open under another name: the name given is the one deleted.
  write_file(name, "x");
  fs::create_symlink(name, dir.file("link.txt"));
  unit = file_functions::file_open(name, &ok, "old");
  // Deleting through the link closes the unit open on its target, yet removes only the link, so
  // the target keeps "x".
  file_functions::delete_file(dir.file("link.txt"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(runtime::unit_is_open(unit));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link.txt"))));
  EXPECT_EQ(read_file(name), "x");

  // A folder is not a file to delete.
  fs::create_directory(dir.file("folder"));
  file_functions::delete_file(dir.file("folder"), &status);
  // The status carries the system error number.
  EXPECT_EQ(status, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));

  write_file(name, "x");
  std::vector<std::string> names = {name + "  ", missing};
  // Without a status pointer, failures among the names produce a single message after every name
  // has been tried, and the existing file is still removed.
  o = run_in_process([&] { file_functions::delete_files(names); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Errors occurred when deleting files: " + name + " " + missing + "\n");
  EXPECT_FALSE(fs::exists(name));
  std::vector<runtime::fixed_text<300>> fixed(2, runtime::fixed_text<300>(missing));
  // With a status pointer, the status counts the failures: two missing names give 2, and an empty
  // list gives 0.
  file_functions::delete_files(fixed, &status);
  EXPECT_EQ(status, 2);
  file_functions::delete_files(std::vector<std::string>{}, &status);
  EXPECT_EQ(status, 0);
}

TEST_F(FileFunctions, CopyFile) {
  // A fixed seed gives the same 200000 random bytes on every run, zero bytes included, so the copy
  // must be byte-exact.
  std::mt19937 rng(7);
  std::string content(200000, '\0');
  for (char& c : content) c = static_cast<char>(rng() & 0xff);
  std::string source = dir.file("source.bin");
  std::string destination = dir.file("dest.bin");
  write_file(source, content);

  std::int32_t status = -5;
  auto o = run_in_process([&] { file_functions::copy_file(source, destination, false, &status); });
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(destination), content);

  // An existing destination stays without overwrite, and is replaced with it.
  write_file(destination, "keep");
  // Without overwrite, an existing destination gives a message and status 1, and both files stay
  // as they were.
  o = run_in_process([&] { file_functions::copy_file(source, destination, false, &status); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot copy file, destination file already exists: " + destination + "\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(destination), "keep");
  EXPECT_EQ(read_file(source), content);
  write_file(source, "");
  file_functions::copy_file(source, destination, true, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(destination), "");

  o = run_in_process([&] { file_functions::copy_file(dir.file("none") + " ", destination, true, &status); });
  // The name in this message is trimmed of its trailing blank.
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot copy file, it does not exist: " + dir.file("none") + "\n");
  EXPECT_EQ(status, 1);

  // A source open on a unit is closed first, so the copy holds what was written.
  bool ok = false;
  std::int32_t unit = file_functions::file_open(source, &ok, "replace");
  runtime::write_record(unit, "written line");
  // The unit on the source is closed before copying, so the pending record is written and copied.
  file_functions::copy_file(source, destination, true);
  EXPECT_FALSE(runtime::unit_is_open(unit));
  EXPECT_EQ(read_file(destination), "written line\n");

  file_functions::debug = true;
  write_file(source, "ab");
  o = run_in_process([&] { file_functions::copy_file(source, destination, true); });
  // With debug on, the copy prints one line per byte copied.
  EXPECT_EQ(o.out, " a\n b\n");
  EXPECT_EQ(read_file(destination), "ab");
}

// Identical path, a "./" spelling, a hard link and a symlink are all refused for both copy and
// move, so sameness is judged by file identity, not by the text of the name. The message names the
// destination, the status is 1 and the content stays.
TEST_F(FileFunctions, CopyOrMoveOntoItselfIsRefused) {
  std::string name = dir.file("self.txt");
  write_file(name, "precious\n");
  fs::create_hard_link(name, dir.file("hard.txt"));
  fs::create_symlink(name, dir.file("soft.txt"));
  for (const std::string& other :
       {name, dir.path().string() + "/./self.txt", dir.file("hard.txt"), dir.file("soft.txt")}) {
    std::int32_t status = -5;
    auto o = run_in_process([&] { file_functions::copy_file(name, other, true, &status); });
    EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot copy file onto itself: " + other + "\n");
    EXPECT_EQ(status, 1);
    o = run_in_process([&] { file_functions::move_file(other, name, true, &status); });
    EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot copy file onto itself: " + name + "\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(name), "precious\n") << other;
    EXPECT_TRUE(fs::exists(other));
  }
}

TEST_F(FileFunctions, MoveFile) {
  std::string source = dir.file("from.txt");
  std::string destination = dir.file("to.txt");
  write_file(source, "moving\n");
  write_file(destination, "here\n");
  std::int32_t status = -5;
  // A move onto an existing file without overwrite uses copy's message, and the source is kept.
  auto o = run_in_process([&] { file_functions::move_file(source, destination, false, &status); });
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot copy file, destination file already exists: " + destination + "\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(source), "moving\n");

  // With overwrite, the source is gone and the destination holds its content.
  file_functions::move_file(source, destination, true, &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(destination), "moving\n");

  o = run_in_process([&] { file_functions::move_file(source + "  ", destination, true, &status); });
  // A missing source gets its own "Cannot move" message with the name trimmed.
  EXPECT_EQ(o.err, " FILE_FUNCTIONS :: Cannot move file, it does not exist: " + source + "\n");
  EXPECT_EQ(status, 1);
}

TEST_F(FileFunctions, SemaphoreAndTouch) {
  std::string name = dir.file("flag");
  // semaphore_file reports whether the file exists, and it deletes it unless the second argument
  // is false.
  EXPECT_FALSE(file_functions::semaphore_file(name));
  // Touching creates an empty file and closes the unit it used; touching an existing file leaves
  // its content alone.
  file_functions::touch_file(name);
  EXPECT_EQ(read_file(name), "");
  EXPECT_FALSE(runtime::unit_is_open(1));
  write_file(name, "content\n");
  file_functions::touch_file(name + " ");
  EXPECT_EQ(read_file(name), "content\n");
  EXPECT_TRUE(file_functions::semaphore_file(name, false));
  EXPECT_TRUE(fs::exists(name));
  EXPECT_TRUE(file_functions::semaphore_file(name));
  EXPECT_FALSE(fs::exists(name));

  const std::pair<std::string, std::string> refused[] = {
      {dir.file("no/dir/flag"), " FILE_FUNCTIONS :: Could not touch file: " + dir.file("no/dir/flag") + "\n"},
      {"", " FILE_FUNCTIONS :: No filename specified!\n"},
      {"   ", " FILE_FUNCTIONS :: No filename specified!\n"},
  };
  // Refused touches print a message but never stop the program.
  for (const auto& [name_given, message] : refused) {
    const std::string& bad = name_given;
    auto o = run_in_process([&] { file_functions::touch_file(bad); });
    EXPECT_EQ(o.err, message);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.stop_status);
  }
}

TEST_F(FileFunctions, LogToFile) {
  std::string name = dir.file("log.txt");
  // Each call appends one line, keeping the message's trailing blanks while trimming the name's.
  file_functions::log_to_file(name + "   ", "first   ");
  file_functions::log_to_file(name, "second");
  EXPECT_EQ(read_file(name), "first   \nsecond\n");
  EXPECT_FALSE(runtime::unit_is_open(1));

  // The full device through a link of the test's own folder.
  std::filesystem::create_symlink("/dev/full", dir.file("full"));
  // A missing folder, a blank name and a write to the full device each stop with status 2 and a
  // message starting "Error: ".
  for (const std::string& bad : {dir.file("no/dir/log.txt"), std::string("  "), dir.file("full")}) {
    auto o = run_in_process([&] { file_functions::log_to_file(bad, "lost"); });
    EXPECT_EQ(o.stop_status, 2);
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  }
}

// A named pipe is opened by its first use, so that opening it under any
// status, touching it and deleting it never wait; reading and writing wait
// only for the other end.  Each run is a child held to a time limit.
TEST(FileFunctionsPipes, NamedPipeWaitsOnlyForItsOtherEnd) {
  temp_dir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If anything waits on the pipe, SIGALRM ends the child after 20 seconds, which shows as a
  // nonzero signal.
  auto time_limit = [] { ::alarm(20); };
  {
    test_support::child_program child(time_limit, [&] {
      for (std::string_view status : {"unknown", "old", "replace"}) {
        bool ok = false;
        std::int32_t unit = file_functions::file_open(fifo, &ok, status);
        // List output writes a leading blank and logicals as T or F, giving lines such as "
        // unknown T".
        runtime::write_list(runtime::stdout_unit, status, ok);
        runtime::close_unit(unit);
      }
      file_functions::touch_file(fifo);
      std::int32_t status = -1;
      file_functions::delete_file(fifo, &status);
      runtime::write_list(runtime::stdout_unit, "deleted", status, file_functions::file_exists(fifo));
    });
    test_support::program_result r = child.finish();
    EXPECT_EQ(r.signal, 0) << "the child waited on the pipe";
    // Every status opens the pipe, and afterwards the delete status is 0 and the pipe no longer
    // exists.
    EXPECT_EQ(r.out, " unknown T\n old T\n replace T\n deleted           0 F\n") << r.err;
  }

  // Written by the child, read here; then read by the child, written here.
  std::error_code ec;
  // The first child deleted the pipe; the error code is ignored, since the pipe may already be
  // gone.
  fs::remove(fifo, ec);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool child_writes : {true, false}) {
    SCOPED_TRACE(child_writes ? "child writes" : "child reads");
    // The child writes after opening with "unknown" and reads after opening with "old".
    test_support::child_program child(time_limit, [&] {
      bool ok = false;
      std::int32_t unit = file_functions::file_open(fifo, &ok, child_writes ? "unknown" : "old");
      if (child_writes) {
        runtime::write_record(unit, "through the pipe");
      } else {
        runtime::fixed_text<40> line;
        bool eof = false;
        file_functions::readbuffer(unit, line, eof, "#");
        runtime::write_list(runtime::stdout_unit, line.trimmed());
      }
      runtime::close_unit(unit);
    });
    std::string received;
    // The other end runs on its own thread, because opening a pipe for reading or writing waits
    // until the opposite end is opened.
    std::thread other_end([&] {
      if (child_writes) {
        received = read_file(fifo);
      } else {
        write_file(fifo, "from the test\n");
      }
    });
    test_support::program_result r = child.finish();
    // An end still waiting for the child (which failed) is let go.
    if (int fd = ::open(fifo.c_str(), (child_writes ? O_WRONLY : O_RDONLY) | O_NONBLOCK); fd >= 0) ::close(fd);
    other_end.join();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // The child's list output adds a leading blank, whereas a record written to the pipe arrives
    // exactly as written.
    EXPECT_EQ(child_writes ? received : r.out, child_writes ? "through the pipe\n" : " from the test\n");
  }
}

}  // namespace
