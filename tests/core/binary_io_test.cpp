#include "core/binary_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

using binary_io::binary_file_handle;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

class BinaryIo : public ::testing::Test {
 protected:
  void TearDown() override { runtime::close_all_units(); }
  temp_dir dir;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Reads one byte at a time until the end-of-file status.
std::string read_bytewise(binary_file_handle& h) {
  std::string got;
  for (;;) {
    char c = '?';
    std::int32_t status = 99;
    binary_io::char_read(h, std::span<char>(&c, 1), &status);
    if (status == -1) break;
    EXPECT_EQ(status, 0);
    got.push_back(c);
  }
  return got;
}

TEST_F(BinaryIo, HandsOutEveryByteOnceForAnyLength) {
  for (std::size_t n : {0u, 1u, 100u, 255u, 256u, 257u, 300u, 512u, 513u, 1000u}) {
    std::string name = dir.file("f" + std::to_string(n));
    std::string content = pattern(n);
    write_file(name, content);
    binary_file_handle h = binary_io::open_for_read_or_write(name);
    EXPECT_EQ(h.unit, 60);
    EXPECT_EQ(read_bytewise(h), content) << n << " bytes";
    // Every later read reports the end again.
    std::int32_t status = 0;
    char c = 'k';
    binary_io::char_read(h, std::span<char>(&c, 1), &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(c, 'k');
    binary_io::close_block_io(h);
    EXPECT_FALSE(runtime::unit_is_open(60));
  }
}

TEST_F(BinaryIo, BufferReadsAcrossBlocksAndAtTheEnd) {
  std::string name = dir.file("abc");
  write_file(name, pattern(600));
  binary_file_handle h = binary_io::open_for_read_or_write(name, "read", 256);
  std::string first(250, ' ');
  std::int32_t status = 99;
  binary_io::char_read(h, first, &status);  // a std::string of a set length
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first, pattern(600).substr(0, 250));
  runtime::fixed_text<300> across;          // crosses the ends of blocks 1 and 2
  binary_io::char_read(h, across, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(across.view(), pattern(600).substr(250, 300));
  // 50 bytes are left: they are stored, the rest of the buffer stays.
  std::string last(60, '*');
  binary_io::char_read(h, last, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(last, pattern(600).substr(550) + std::string(10, '*'));
  std::string empty;
  binary_io::char_read(h, empty, &status);
  EXPECT_EQ(status, 0);
  binary_io::char_read(h, last);  // without status the end passes silently
  binary_io::close_block_io(h);
}

TEST_F(BinaryIo, WritesExactlyTheBytesAcrossBlocks) {
  std::string content = pattern(1300);
  std::string name = dir.file("out.bin");
  write_file(name, "old content that must go");
  binary_file_handle h = binary_io::open_for_read_or_write(name, "write", 256);
  EXPECT_TRUE(h.writing);
  // 100 bytes, then 200 (crossing the first block's end), then 700 (whole
  // blocks straight through), then single bytes and a text cut to n.
  binary_io::char_block_write(h, content.substr(0, 100), 100);
  binary_io::char_block_write(h, content.substr(100, 200), 200);
  binary_io::char_block_write(h, content.substr(300, 700), 700);
  for (std::size_t i = 1000; i < 1200; ++i) binary_io::char_block_write(h, content.substr(i, 1), 1);
  binary_io::char_block_write(h, content.substr(1200) + "tail not written", 100);
  binary_io::char_block_write(h, "ignored", 0);
  binary_io::close_block_io(h);
  EXPECT_EQ(read_file(name), content);

  // Writing nothing leaves an empty file, also in place of an old one.
  binary_file_handle e = binary_io::open_for_read_or_write(name, "WRITE");
  binary_io::close_block_io(e);
  EXPECT_EQ(read_file(name), "");
}

TEST_F(BinaryIo, RandomPiecesRoundTrip) {
  std::mt19937 rng(12345);
  std::string content(100000, '\0');
  for (char& c : content) c = static_cast<char>(rng() & 0xff);
  std::string name = dir.file("random.bin");
  for (std::int32_t reclen : {1, 7, 256, 4096}) {
    binary_file_handle w = binary_io::open_for_read_or_write(name, "write", reclen);
    for (std::size_t pos = 0; pos < content.size();) {
      std::size_t n = std::min<std::size_t>(rng() % 700, content.size() - pos);
      binary_io::char_block_write(w, std::string_view(content).substr(pos, n), static_cast<std::int32_t>(n));
      pos += n;
    }
    binary_io::close_block_io(w);
    ASSERT_EQ(read_file(name), content) << "block size " << reclen;

    binary_file_handle r = binary_io::open_for_read_or_write(name, "read", reclen);
    std::string got;
    std::int32_t status = 99;
    while (got.size() < content.size()) {
      std::string piece(std::min<std::size_t>(rng() % 700, content.size() - got.size()), '\0');
      binary_io::char_read(r, piece, &status);
      ASSERT_EQ(status, 0);
      got += piece;
    }
    EXPECT_EQ(got, content) << "block size " << reclen;
    std::string beyond(1, '\0');
    binary_io::char_read(r, beyond, &status);
    EXPECT_EQ(status, -1);
    binary_io::close_block_io(r);
  }
}

// A pipe that delivers its blocks in pieces: each read is had as soon as its
// bytes have arrived, every byte comes once and in order, and only the
// writer's close is the end.  The test writes each piece itself, then reads
// no more than has arrived, so that a read that waited for more would hang.
TEST_F(BinaryIo, PipeDeliveringBlocksInPiecesReadsEveryByteInOrder) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, the pipe has its writer when the handle opens it.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  binary_file_handle h = binary_io::open_for_read_or_write(fifo, "read", 256);
  // A read that waited for more than has arrived would wait for ever: the
  // alarm ends the test process instead.
  ::alarm(60);
  const std::string content = pattern(1000);
  struct step {
    std::size_t written;  // bytes the writer adds
    std::size_t read;     // bytes then read
  };
  // Blocks of 256: the first comes as 100 bytes and is completed at its
  // tail, single bytes arrive at the end of what is held, and pieces cross
  // the ends of blocks.
  const std::vector<step> steps = {{100, 60}, {200, 240}, {1, 1}, {255, 200}, {444, 399}};
  std::size_t sent = 0;
  std::size_t got = 0;
  for (const step& s : steps) {
    ASSERT_EQ(::write(writer, content.data() + sent, s.written), static_cast<ssize_t>(s.written));
    sent += s.written;
    std::string piece(s.read, '\0');
    std::int32_t status = 99;
    binary_io::char_read(h, piece, &status);
    EXPECT_EQ(status, 0) << "after " << got << " bytes";
    EXPECT_EQ(piece, content.substr(got, s.read)) << "after " << got << " bytes";
    got += s.read;
  }
  // The end: the last 100 bytes are stored, the rest of the buffer stays.
  ::close(writer);
  std::string last(200, '*');
  std::int32_t status = 99;
  binary_io::char_read(h, last, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(last, content.substr(900) + std::string(100, '*'));
  binary_io::char_read(h, last, &status);
  EXPECT_EQ(status, -1);
  ::alarm(0);
  binary_io::close_block_io(h);
}

struct integer_case {
  std::int32_t value;
  std::int32_t nbytes;
  bool little_endian;
  std::string file_bytes;
};

TEST_F(BinaryIo, IntegerWrites) {
  const std::vector<integer_case> cases = {
      {258, 2, false, bytes({1, 2})},
      {258, 2, true, bytes({2, 1})},
      {0x01020304, 4, false, bytes({1, 2, 3, 4})},
      {0x01020304, 4, true, bytes({4, 3, 2, 1})},
      {0x010203, 3, false, bytes({1, 2, 3})},
      {300, 1, false, bytes({44})},                 // higher bytes are dropped
      {-1, 2, false, bytes({0, 255})},              // quotients cut toward zero
      {-1, 4, true, bytes({255, 0, 0, 0})},
      {-256, 2, false, bytes({255, 0})},
      {-2147483647 - 1, 4, false, bytes({128, 0, 0, 0})},
      {2147483647, 4, false, bytes({127, 255, 255, 255})},
      {5, 6, false, bytes({0, 0, 0, 0, 0, 5})},      // bytes past the fourth are 0
      {0x01020304, 5, true, bytes({4, 3, 2, 1, 0})},
      {77, 0, false, ""},
  };
  std::string name = dir.file("ints.bin");
  for (const auto& c : cases) {
    binary_file_handle h = binary_io::open_for_read_or_write(name, "write");
    binary_io::integer_write(h, c.value, c.nbytes, c.little_endian);
    binary_io::close_block_io(h);
    EXPECT_EQ(read_file(name), c.file_bytes) << c.value << " in " << c.nbytes << (c.little_endian ? " LE" : " BE");
  }
}

TEST_F(BinaryIo, IntegerReads) {
  const std::vector<integer_case> cases = {
      {258, 2, false, bytes({1, 2})},
      {258, 2, true, bytes({2, 1})},
      {0x010203, 3, false, bytes({1, 2, 3})},
      {0x030201, 3, true, bytes({1, 2, 3})},
      {255, 1, false, bytes({255})},
      {-2147483647 - 1, 4, false, bytes({128, 0, 0, 0})},
      {-1, 4, false, bytes({255, 255, 255, 255})},
      {-2, 4, true, bytes({254, 255, 255, 255})},
      {5, 6, false, bytes({9, 9, 0, 0, 0, 5})},     // bytes past the fourth add nothing
      {7 * 256, 2, false, bytes({7})},              // the file ends inside the integer
      {7, 2, true, bytes({7})},
      {0, 0, false, bytes({1})},
  };
  std::string name = dir.file("ints.bin");
  for (const auto& c : cases) {
    write_file(name, c.file_bytes);
    binary_file_handle h = binary_io::open_for_read_or_write(name);
    std::int32_t v = -99;
    binary_io::integer_read(h, v, c.nbytes, c.little_endian);
    EXPECT_EQ(v, c.value) << c.nbytes << (c.little_endian ? " LE" : " BE");
    binary_io::close_block_io(h);
  }
}

TEST_F(BinaryIo, IntegerArraysAndMixedReads) {
  std::string name = dir.file("ints.bin");
  binary_file_handle w = binary_io::open_for_read_or_write(name, "write", 4);
  std::vector<std::int32_t> values = {1, 65535, 4660, 0, 43981};
  binary_io::char_block_write(w, "P5\n", 3);
  binary_io::integer_block_write(w, values, 2);
  binary_io::integer_block_write(w, values, 2, true);
  binary_io::close_block_io(w);
  EXPECT_EQ(read_file(name).size(), 23u);

  binary_file_handle r = binary_io::open_for_read_or_write(name, "read", 4);
  std::string magic(3, ' ');
  binary_io::char_read(r, magic);
  EXPECT_EQ(magic, "P5\n");
  std::vector<std::int32_t> big(5), little(5);
  binary_io::integer_block_read(r, big, 2);
  binary_io::integer_block_read(r, little, 2, true);
  EXPECT_EQ(big, values);
  EXPECT_EQ(little, values);
  std::int32_t after_end = -1;
  binary_io::integer_read(r, after_end, 4);
  EXPECT_EQ(after_end, 0);
  binary_io::close_block_io(r);
}

TEST_F(BinaryIo, SkipCharsStopsOnTheFirstOtherByte) {
  const std::string white = " \t\n";
  struct skip_case {
    std::string content;
    std::size_t read_first;  // bytes read before the skip
    char expected;           // the next byte; 0 for the end of the file
  };
  const std::vector<skip_case> cases = {
      {"   P5", 0, 'P'},
      {std::string(256, 'x') + " \t\nP5", 256, 'P'},              // the blanks open a fresh block
      {std::string(250, 'x') + std::string(300, ' ') + "Q", 250, 'Q'},  // across two block ends
      {"x" + std::string(600, '\n'), 1, 0},
      {"ab", 0, 'a'},
  };
  for (const auto& c : cases) {
    std::string name = dir.file("skip.bin");
    write_file(name, c.content);
    binary_file_handle h = binary_io::open_for_read_or_write(name);
    std::string head(c.read_first, '\0');
    binary_io::char_read(h, head);
    binary_io::skip_chars(h, white);
    char next = 0;
    std::int32_t status = 0;
    binary_io::char_read(h, std::span<char>(&next, 1), &status);
    if (c.expected == 0) {
      EXPECT_EQ(status, -1);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(next, c.expected) << c.read_first;
    }
    binary_io::close_block_io(h);
  }
}

TEST_F(BinaryIo, ActionWords) {
  struct action_case {
    std::string action;
    bool writing;
    std::string err;
    std::string out;
  };
  // Only five lower-cased characters count: "Writer" writes, "readwrite" reads.
  const std::vector<action_case> cases = {
      {"foo", false, " BINARY_IO :: Invalid action foo, defaulting to read only\n",
       " 1      66\n 2      6F\n 3      6F\n 4      20\n 5      20\n"},
      {"append  ", false, " BINARY_IO :: Invalid action append, defaulting to read only\n",
       " 1      61\n 2      70\n 3      70\n 4      65\n 5      6E\n"},
      {"readwrite", false, " BINARY_IO :: Invalid action readwrite, defaulting to read only\n",
       " 1      72\n 2      65\n 3      61\n 4      64\n 5      77\n"},
      {"READ", false, "", ""},
      {"Writer", true, "", ""},
  };
  std::string name = dir.file("a.bin");
  for (const auto& c : cases) {
    write_file(name, "data");
    auto o = run_in_process([&] {
      binary_file_handle h = binary_io::open_for_read_or_write(name, c.action);
      EXPECT_EQ(h.writing, c.writing) << c.action;
      if (!c.writing) {
        EXPECT_EQ(read_bytewise(h), "data");
      }
      binary_io::close_block_io(h);
    });
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, c.out);
    EXPECT_FALSE(o.stop_status);
    EXPECT_EQ(read_file(name), c.writing ? "" : "data") << c.action;
  }
}

TEST_F(BinaryIo, Failures) {
  std::string missing = dir.file("missing.bin");
  auto o = run_in_process([&] { binary_io::open_for_read_or_write(missing); });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_NE(o.err.find("missing.bin"), std::string::npos) << o.err;

  std::string name = dir.file("x.bin");
  write_file(name, "x");
  o = run_in_process([&] { binary_io::open_for_read_or_write(name, "read", 0); });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_FALSE(runtime::unit_is_open(60));

  o = run_in_process([&] {
    binary_file_handle h = binary_io::open_for_read_or_write(name);
    binary_io::close_block_io(h);
    binary_io::close_block_io(h);
  });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_NE(o.err.find("x.bin"), std::string::npos) << o.err;
  o = run_in_process([&] {
    binary_file_handle h = binary_io::open_for_read_or_write(dir.file("w.bin"), "write");
    binary_io::close_block_io(h);
    binary_io::char_block_write(h, "late", 4);
  });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_EQ(read_file(dir.file("w.bin")), "");

  o = run_in_process([&] {
    binary_file_handle h = binary_io::open_for_read_or_write(name);
    binary_io::char_block_write(h, "y", 1);
  });
  EXPECT_EQ(o.stop_status, 2);
  EXPECT_EQ(read_file(name), "x");

  // A write that the device refuses is the input/output failure at the latest on close.
  if (std::filesystem::exists("/dev/full")) {
    // The device through a link of the test's own folder.
    const std::string full = dir.file("full");
    std::filesystem::create_symlink("/dev/full", full);
    o = run_in_process([&] {
      binary_file_handle h = binary_io::open_for_read_or_write(full, "write");
      binary_io::char_block_write(h, pattern(300), 300);
      binary_io::close_block_io(h);
    });
    EXPECT_EQ(o.stop_status, 2);
    EXPECT_NE(o.err.find(full), std::string::npos) << o.err;
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
  }

  // With units 60 to 99 taken there is no unit for a byte stream.
  o = run_in_process([&] {
    for (int u = 60; u <= 99; ++u) {
      ASSERT_TRUE(runtime::open_unit(u, dir.file("u" + std::to_string(u)), runtime::open_options{}).ok());
    }
    binary_io::open_for_read_or_write(name);
  });
  EXPECT_EQ(o.err, "  FILE_FUNCTIONS :: freeunit -- no available I/O units\n");
  EXPECT_EQ(o.stop_status, 1);
}

TEST_F(BinaryIo, TakesTheFirstFreeUnitAndKeepsTheWholeName) {
  std::string name = dir.file("a.bin");
  write_file(name, "abc");
  ASSERT_TRUE(runtime::open_unit(60, dir.file("other"), runtime::open_options{}).ok());
  binary_file_handle h = binary_io::open_for_read_or_write(name);
  EXPECT_EQ(h.unit, 61);
  binary_io::close_block_io(h);

  // A name longer than 255 characters reaches the file it names and no other.
  std::filesystem::path deep = dir.path() / std::string(120, 'd') / std::string(120, 'e');
  std::filesystem::create_directories(deep);
  std::string long_name = (deep / (std::string(100, 'f') + ".bin")).string();
  ASSERT_GT(long_name.size(), 255u);
  binary_file_handle w = binary_io::open_for_read_or_write(long_name, "write", 4);
  binary_io::char_block_write(w, "0123456789", 10);
  binary_io::close_block_io(w);
  EXPECT_EQ(w.filename, long_name);
  EXPECT_EQ(read_file(long_name), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(long_name.substr(0, 255)));
  binary_file_handle r = binary_io::open_for_read_or_write(long_name + "   ", "read", 4);
  EXPECT_EQ(read_bytewise(r), "0123456789");
  binary_io::close_block_io(r);
}

}  // namespace
