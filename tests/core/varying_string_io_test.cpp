/*
 * Checks the varying-string input and output calls: reading whole lines, chunks of a given size or
 * text up to a set of separators, and writing text that continues the current line or ends it. The
 * status comes out as -2 after a whole line, 0 when a size stopped the read, -1 at end of input
 * and above zero on failure. A failing call without a status ends the program with status 2 and a
 * message on standard error, so those runs go through run_in_process or child_program.
 */
#include "core/varying_string_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file_functions.hpp"
#include "support/support.hpp"

namespace {

using namespace iso_varying_string;

TEST(VaryingStringIo, GetWholeLinesAndChunks) {
  std::string long_line(600, 'q');
  runtime::feed_stdin feed("hello world\n" + long_line + "\nhello world\n");
  varying_string s;
  std::int32_t status = 99;
  // A read without a size takes the rest of the line and drops its newline; the 600-character line
  // after it shows that a long line also comes back whole.
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, "hello world");
  EXPECT_EQ(status, -2);
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, long_line);
  // A size of 5 takes "hello" from "hello world" and leaves " world" for the next call, which then
  // ends the line.
  get_(s, 5, &status);
  EXPECT_EQ(s.chars, "hello");
  EXPECT_EQ(status, 0);
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, " world");
  status = 7;
  // A size of zero reads nothing, so the status keeps whatever the caller put in it.
  get_(s, 0, &status);
  EXPECT_EQ(s.chars, "");
  EXPECT_EQ(status, 7);  // nothing read, nothing set
  // With the input used up, the string comes back empty and the status turns -1.
  get_(s, std::nullopt, &status);
  EXPECT_EQ(s.chars, "");
  EXPECT_EQ(status, -1);
}

TEST(VaryingStringIo, GetUpToSeparators) {
  runtime::feed_stdin feed("a,b;c\r\nabc,d\n");
  varying_string s, sep;
  std::int32_t status = 99;
  // The separator found goes into sep and not into s, and reading goes on after it, so the next
  // call starts at "b".
  get_set_ch(s, ",;", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "a");
  EXPECT_EQ(sep.chars, ",");
  get_set_vs(s, var_str_(",;"), &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "b");
  EXPECT_EQ(sep.chars, ";");
  // In "c\r\n" the line ends before any separator, so sep comes back empty, the status is -2 and
  // the carriage return is not in s.
  get_set_ch(s, ",;", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "c");
  EXPECT_EQ(sep.chars, "");
  EXPECT_EQ(status, -2);
  // A size of 2 stops inside "abc,d" with status 0 before any separator is seen; the next call
  // then finds "c" and the comma.
  get_set_ch(s, ",", &sep, 2, &status);
  EXPECT_EQ(s.chars, "ab");
  EXPECT_EQ(status, 0);
  get_set_ch(s, ",", &sep, std::nullopt, &status);
  EXPECT_EQ(s.chars, "c");
  EXPECT_EQ(sep.chars, ",");
}

TEST(VaryingStringIo, PutContinuesTheLine) {
  // put_ch and put_vs add no line end, so "ab" and "cd" join into one line. An empty string still
  // ends a line, trailing blanks are kept, and "tail " stays unfinished at the end of the output.
  auto o = test_support::run_in_process([] {
    put_ch("ab");
    put_line_ch("cd");
    put_line_vs(varying_string());
    put_line_unit_ch(runtime::stderr_unit, "x  ");
    put_vs(var_str_("tail "));
  });
  EXPECT_EQ(o.out, "abcd\n\ntail ");
  EXPECT_EQ(o.err, "x  \n");
}

TEST(VaryingStringIo, FailuresThroughTheStatus) {
  std::int32_t status = 0;
  varying_string s;
  // Units 77 and 78 are never opened here, and the input unit is not written to. Each call with a
  // status reports 1 and goes on, while the last call, without one, stops the run with
  // exit_io_failure.
  auto o = test_support::run_in_process([&] {
    put_unit_ch(77, "x", &status);
    EXPECT_EQ(status, 1);
    get_unit(78, s, std::nullopt, &status);
    EXPECT_EQ(status, 1);
    put_line_unit_ch(runtime::stdin_unit, "x", &status);
    EXPECT_EQ(status, 1);
    put_unit_ch(77, "x");  // without a status: the input/output failure
  });
  EXPECT_EQ(o.stop_status, runtime::exit_io_failure);
}

// How a status came out, as the tests below show it.
std::string shown(std::int32_t status) { return status > 0 ? "failed" : std::to_string(status); }

TEST(VaryingStringIo, WriteFailuresReachTheStatusAtTheCallThatFailed) {
  // Standard output on a full device: each write with a status fails at
  // once; a write without one ends the program when its text reaches the
  // device.
  struct put_case {
    std::string name;
    std::function<void(std::int32_t*)> put;
  };
  const std::vector<put_case> puts = {
      {"put_ch", [](std::int32_t* s) { put_ch("a", s); }},
      {"put_vs", [](std::int32_t* s) { put_vs(var_str_("b"), s); }},
      {"put_line_ch", [](std::int32_t* s) { put_line_ch("c", s); }},
      {"put_line_vs", [](std::int32_t* s) { put_line_vs(var_str_("d"), s); }},
  };
  // The full device through a link of the test's own folder.
  test_support::temp_dir dir;
  const std::string full_name = dir.file("full");
  // The link gives the full device a name in the test's folder, and the named-file message below
  // must show that name.
  std::filesystem::create_symlink("/dev/full", full_name);
  test_support::child_program child(
      [&] {
        int full = open(full_name.c_str(), O_WRONLY);
        dup2(full, 1);
        close(full);
      },
      [&] {
        for (const put_case& c : puts) {
          // -9 differs from 0, -1, -2 and any failure, so a call that left the status alone would
          // show as -9 rather than as failed.
          std::int32_t status = -9;
          c.put(&status);
          put_line_unit_ch(runtime::stderr_unit, c.name + " " + shown(status));
        }
        put_line_ch("no status");
      });
  test_support::program_result r = child.finish();
  EXPECT_EQ(r.err,
            "put_ch failed\nput_vs failed\nput_line_ch failed\nput_line_vs failed\n"
            "Error: writing standard output: No space left on device\n");
  EXPECT_EQ(r.status, 2);

  // A named file: with a status the text is in the file when the call
  // returns, and a full device fails at the call.
  std::int32_t unit = file_functions::file_open(dir.file("out.txt"));
  std::int32_t status = -9;
  put_unit_ch(unit, "ab", &status);
  put_line_unit_vs(unit, var_str_("cd"), &status);
  EXPECT_EQ(status, 0);
  // The file is read before close_unit, so the text must already be in it when the calls return.
  EXPECT_EQ(test_support::read_file(dir.file("out.txt")), "abcd\n");
  runtime::close_unit(unit);

  auto o = test_support::run_in_process([&] {
    std::int32_t full = file_functions::file_open(full_name);
    for (bool end_line : {false, true}) {
      status = -9;
      if (end_line) {
        put_line_unit_ch(full, "x", &status);
      } else {
        put_unit_ch(full, "x", &status);
      }
      EXPECT_GT(status, 0) << end_line;
    }
    put_line_unit_ch(full, "no status");
    runtime::close_unit(full);
  });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_EQ(o.err, "Error: writing file \"" + full_name + "\": No space left on device\n");
}

TEST(VaryingStringIo, ReadFailuresReachTheStatus) {
  // Standard input closed, or open on something that cannot be read (a
  // device opened for writing only, a folder), named by links of the
  // test's own folder.
  test_support::temp_dir dir;
  const std::string null_name = dir.file("null");
  std::filesystem::create_symlink("/dev/null", null_name);
  struct input_case {
    std::string name;
    std::function<void()> set_up;
    std::string reason;
  };
  const std::vector<input_case> inputs = {
      {"closed", [] { close(0); }, "Bad file descriptor"},
      {"write only",
       [&] {
         int fd = open(null_name.c_str(), O_WRONLY);
         dup2(fd, 0);
         close(fd);
       },
       "Bad file descriptor"},
      {"a folder",
       [&] {
         int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
         dup2(fd, 0);
         close(fd);
       },
       "Is a directory"},
  };
  for (const input_case& c : inputs) {
    SCOPED_TRACE(c.name);
    test_support::child_program child(c.set_up, [] {
      varying_string s = var_str_("old");
      std::int32_t status = -9;
      // The failed read empties s, which held "old", as well as setting the status above zero.
      get_(s, std::nullopt, &status);
      put_line_ch("get_ " + shown(status) + " [" + s.chars + "]");
      status = -9;
      get_set_ch(s, ",", nullptr, std::nullopt, &status);
      put_line_ch("get_set_ch " + shown(status) + " [" + s.chars + "]");
      // Without a status the same failure ends the child with status 2 and the system's reason, so
      // "not reached" never prints.
      get_(s);
      put_line_ch("not reached");
    });
    test_support::program_result r = child.finish();
    EXPECT_EQ(r.out, "get_ failed []\nget_set_ch failed []\n");
    EXPECT_EQ(r.err, "Error: reading standard input: " + c.reason + "\n");
    EXPECT_EQ(r.status, 2);
  }
}

TEST(VaryingStringIo, ALineIsAnsweredWhileItsPipeStaysOpen) {
  // The child echoes every line it reads from standard input, or from a
  // named pipe; each answer must come while the writer keeps the pipe open.
  test_support::temp_dir dir;
  const std::string fifo = dir.file("lines");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named pipe" : "standard input");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    test_support::child_program child(
        [&] {
          close(in[1]);
          dup2(in[0], 0);
          close(in[0]);
        },
        [&] {
          std::int32_t unit = named ? file_functions::file_open(fifo, nullptr, "old") : runtime::stdin_unit;
          for (;;) {
            varying_string s;
            std::int32_t status = 0;
            get_unit(unit, s, std::nullopt, &status);
            if (status == -1) break;
            put_line_ch(s.chars + " " + std::to_string(status), &status);
          }
          put_line_ch("end");
        });
    close(in[0]);
    int writer = in[1];
    if (named) {
      close(in[1]);
      // Opening a pipe by name for writing waits until the child has opened it for reading.
      writer = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
    }
    for (std::string line : {"hello world", "second"}) {
      std::string sent = line + "\n";
      ASSERT_EQ(write(writer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
      std::string answer;
      std::string expected = line + " -2\n";
      while (answer.size() < expected.size()) {
        pollfd ready{child.output(), POLLIN, 0};
        // Waits up to ten seconds for each piece of the answer. A line held back until end of
        // input would time out here and fail the comparison instead of hanging.
        if (poll(&ready, 1, 10000) != 1) break;
        char buf[256];
        ssize_t n = read(child.output(), buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(answer, expected);
    }
    // Closing the writer ends the input, so the child's loop sees -1 and prints "end".
    close(writer);
    test_support::program_result r = child.finish();
    EXPECT_EQ(r.out, "end\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
