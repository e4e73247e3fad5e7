/*
 * Reads or writes a named file as a raw byte stream through a block buffer kept in the caller's
 * handle. open_for_read_or_write takes a free unit and sizes the block. Reads go through
 * byte_ready, which loads blocks at record times reclen. Writes go through put_bytes, which sends
 * each full block to its offset. Integers are split into bytes or assembled from them in either
 * byte order. close_block_io writes a writer's partial block and resets the handle, so it comes
 * after the last read or write.
 */
#include "core/binary_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/string_functions.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace binary_io {
namespace {

// The unit search for byte-stream files starts here and goes upward to 99.
constexpr std::int32_t first_stream_unit = 60;

// Each misuse message names the action and the quoted file before the reason. The function is
// marked as not returning, so callers need no code after a call to it.
[[noreturn]] void handle_failure(const binary_file_handle& h, std::string_view action, std::string_view why) {
  runtime::io_failure(std::string(action) + " byte-stream file " + runtime::quoted(h.filename) + ": " + std::string(why));
}

std::uint64_t block_offset(const binary_file_handle& h) {
  // Both factors are widened before multiplying, so the offset is computed in 64-bit arithmetic.
  // With record 3 and reclen 256 the offset is 768, the start of block 4.
  return static_cast<std::uint64_t>(h.record) * static_cast<std::uint64_t>(h.reclen);
}

std::size_t block_size(const binary_file_handle& h) { return static_cast<std::size_t>(h.reclen); }

// Makes the byte at bufpos available; false at the end of the file.  A
// used-up whole block gives way to the next one, loaded at its offset; a
// short one (from a pipe, what had arrived) is loaded on at its tail.  Each
// load is one read_bytes_at, and one that gives no byte is the end: after a
// short block of a regular file the unit already knows that without a
// system call.
bool byte_ready(binary_file_handle& h) {
  if (h.bufpos < h.block_fill) return true;
  if (h.at_end) return false;
  if (h.unit < 0) handle_failure(h, "reading", "no file is open on the handle");
  if (h.writing) handle_failure(h, "reading", "the file is open for writing");
  // A fresh handle (record 0), or a block filled to reclen, moves on to the next block; otherwise
  // the block in hand was short and only its tail is loaded. With reclen 256, after block 1 gave
  // 100 bytes, record is 1, so the tail load reads at 256 - 256 + 100 = 100 into block[100..].
  const bool next_block = h.record == 0 || static_cast<std::size_t>(h.block_fill) == block_size(h);
  const std::size_t from = next_block ? 0 : static_cast<std::size_t>(h.block_fill);
  const std::uint64_t offset = next_block ? block_offset(h) : block_offset(h) - block_size(h) + from;
  std::size_t n = 0;
  try {
    n = runtime::read_bytes_at(h.unit, offset, std::span<unsigned char>(h.block).subspan(from));
  } catch (const runtime::stop_exception&) {
    runtime::write_list(runtime::stdout_unit, "Error reading binary file ", h.filename);
    throw;
  }
  // Only a new block resets bufpos. A tail load keeps it, so the next byte is the first one that
  // arrived in this load.
  if (next_block) {
    ++h.record;
    h.bufpos = 0;
  }
  h.block_fill = static_cast<std::int32_t>(from + n);
  // A load of zero bytes sets at_end, so later calls return false at once, with no further read.
  if (n == 0) h.at_end = true;
  return n > 0;
}

bool next_byte(binary_file_handle& h, unsigned char& byte) {
  if (!byte_ready(h)) return false;
  // bufpos advances after the byte is taken, so it always indexes the next unread byte.
  byte = h.block[static_cast<std::size_t>(h.bufpos++)];
  return true;
}

// Appends bytes: they collect in the block, and every block that fills goes
// to the file at its offset.  Whole blocks of a long write go straight from
// the caller's bytes.
void put_bytes(binary_file_handle& h, const unsigned char* bytes, std::size_t count) {
  if (count == 0) return;
  // The fast path needs the bytes to end strictly inside the block. A write that fills the block
  // exactly goes through the loop, so the full block is sent to the file at once.
  if (h.unit >= 0 && h.writing && static_cast<std::size_t>(h.bufpos) + count < block_size(h)) {
    // The common short write that stays inside the block.
    std::memcpy(h.block.data() + h.bufpos, bytes, count);
    h.bufpos += static_cast<std::int32_t>(count);
    return;
  }
  if (h.unit < 0) handle_failure(h, "writing", "no file is open on the handle");
  if (!h.writing) handle_failure(h, "writing", "the file is open for reading");
  const std::size_t reclen = block_size(h);
  while (count > 0) {
    // With an empty block and at least one full block of input, whole blocks go in one write
    // straight from the caller's bytes. With reclen 256 and 600 bytes, 512 are written and 88 are
    // left for the buffer.
    if (h.bufpos == 0 && count >= reclen) {
      std::size_t whole = count - count % reclen;
      runtime::write_bytes_at(h.unit, block_offset(h), std::span<const unsigned char>(bytes, whole));
      h.record += static_cast<std::int64_t>(whole / reclen);
      bytes += whole;
      count -= whole;
      continue;
    }
    std::size_t held = static_cast<std::size_t>(h.bufpos);
    std::size_t take = std::min(reclen - held, count);
    std::memcpy(h.block.data() + held, bytes, take);
    h.bufpos += static_cast<std::int32_t>(take);
    bytes += take;
    count -= take;
    // A full block is written at block_offset before record advances, so block k lands at (k - 1)
    // * reclen.
    if (static_cast<std::size_t>(h.bufpos) == reclen) {
      runtime::write_bytes_at(h.unit, block_offset(h), h.block);
      ++h.record;
      h.bufpos = 0;
    }
  }
}

// Byte k (0 = least significant) of the value: the low 8 bits of
// value / 256^k, the quotient cut toward zero; 0 from the fifth byte on.
unsigned char integer_byte(std::int32_t value, std::int32_t k) {
  // Bytes from index 4 on are 0, for negative values as well.
  if (k >= 4) return 0;
  // Working in 64 bits lets the smallest 32-bit value be negated without overflow.
  std::int64_t v = value;
  int shift = 8 * k;
  // Shifting the magnitude and then negating truncates toward zero, unlike an arithmetic shift of
  // a negative value: -1 shifted by 8 gives 0, so the upper byte of -1 is 0, not 255.
  std::int64_t quotient = v >= 0 ? v >> shift : -((-v) >> shift);
  return static_cast<unsigned char>(static_cast<std::uint64_t>(quotient) & 0xffu);
}

}  // namespace

namespace detail {

std::int32_t first_free_unit(std::int32_t start) {
  // Units below 1 are skipped, and the standard input and output units are never handed out.
  for (std::int32_t u = std::max(start, std::int32_t{1}); u <= 99; ++u) {
    if (u == runtime::stdin_unit || u == runtime::stdout_unit) continue;
    if (!runtime::unit_is_open(u)) return u;
  }
  // Reached only when every unit up to 99 is in use; the message goes to standard error before the
  // error stop.
  runtime::write_list(runtime::stderr_unit, " FILE_FUNCTIONS :: freeunit -- no available I/O units");
  runtime::stop(runtime::exit_error);
}

std::size_t read_some(binary_file_handle& handle, std::span<char> buffer) {
  std::size_t done = 0;
  // Each pass copies as much of the current block as still fits, so a large buffer can span
  // several block loads. The loop ends early only when byte_ready finds the end of the file.
  while (done < buffer.size() && byte_ready(handle)) {
    std::size_t pos = static_cast<std::size_t>(handle.bufpos);
    std::size_t take = std::min(static_cast<std::size_t>(handle.block_fill) - pos, buffer.size() - done);
    std::memcpy(buffer.data() + done, handle.block.data() + pos, take);
    handle.bufpos += static_cast<std::int32_t>(take);
    done += take;
  }
  return done;
}

}  // namespace detail

binary_file_handle open_for_read_or_write(std::string_view filename, std::string_view action,
                                          std::int32_t block_size) {
  // Padding to five characters makes "read" compare as "read " and cuts longer actions to their
  // first five characters, so "Writer" counts as write.
  std::string word = runtime::padded(string_functions::lower_case(action), 5);
  bool writing = word == "write";
  if (!writing && word != "read ") {
    runtime::write_list(runtime::stderr_unit, "BINARY_IO :: Invalid action ", runtime::trim_right(action),
                        ", defaulting to read only");
    // For an unknown action, each of the five characters is written to standard output as its
    // 1-based position and its character code.
    for (std::size_t i = 0; i < word.size(); ++i) {
      std::string line;
      runtime::fmt::put_i(line, static_cast<std::int64_t>(i + 1), 2);
      runtime::fmt::put_z(line, static_cast<unsigned char>(word[i]), 8);
      runtime::write_record(runtime::stdout_unit, line);
    }
  }
  binary_file_handle h;
  h.filename = std::string(runtime::trim_right(filename));
  // The block size is checked before a unit is taken, so a bad size opens nothing.
  if (block_size <= 0) {
    handle_failure(h, "opening", "the block size " + std::to_string(block_size) + " is not positive");
  }
  std::int32_t unit = detail::first_free_unit(first_stream_unit);
  runtime::open_options options;
  options.form = runtime::file_form::stream;
  options.action = writing ? runtime::stream_action::write : runtime::stream_action::read;
  options.whole = writing;
  runtime::io_result opened = runtime::open_unit(unit, h.filename, options);
  if (!opened.ok()) runtime::io_failure(opened.message);
  h.unit = unit;
  h.reclen = block_size;
  h.writing = writing;
  // The block is sized here and nowhere else; later reads and writes only index into it.
  h.block.resize(static_cast<std::size_t>(block_size));
  return h;
}

void char_read(binary_file_handle& handle, std::span<char> buffer, std::int32_t* status) {
  // A one-byte read with an unread byte in hand skips read_some and byte_ready.
  if (buffer.size() == 1 && handle.bufpos < handle.block_fill) {
    // The common single byte from the block in hand.
    buffer[0] = static_cast<char>(handle.block[static_cast<std::size_t>(handle.bufpos++)]);
    if (status) *status = 0;
    return;
  }
  std::size_t n = detail::read_some(handle, buffer);
  // A short read sets -1. Bytes already copied stay in the buffer and the rest is untouched.
  if (status) *status = n < buffer.size() ? -1 : 0;
}

void integer_read(binary_file_handle& handle, std::int32_t& value, std::int32_t nbytes, bool little_endian) {
  std::uint32_t sum = 0;
  for (std::int32_t i = 0; i < nbytes; ++i) {
    unsigned char byte = 0;
    // The result of next_byte is ignored: at the end of the file byte stays 0, so a missing byte
    // adds nothing.
    next_byte(handle, byte);
    std::int32_t k = little_endian ? i : nbytes - 1 - i;
    // Positions above 3 still use up a byte but are not added, since a shift of 32 or more bits is
    // not defined. The unsigned sum wraps, so four bytes of 255 become -1 after the cast.
    if (k < 4) sum += static_cast<std::uint32_t>(byte) << (8 * k);
  }
  value = static_cast<std::int32_t>(sum);
}

void integer_block_read(binary_file_handle& handle, std::span<std::int32_t> values, std::int32_t nbytes,
                        bool little_endian) {
  for (std::int32_t& v : values) integer_read(handle, v, nbytes, little_endian);
}

void skip_chars(binary_file_handle& handle, std::string_view set) {
  std::array<bool, 256> in_set{};
  for (char c : set) in_set[static_cast<unsigned char>(c)] = true;
  while (byte_ready(handle)) {
    // Skips within the loaded block. When the block runs out, byte_ready loads more, and the scan
    // goes on until a byte outside the set is found or the file ends.
    while (handle.bufpos < handle.block_fill && in_set[handle.block[static_cast<std::size_t>(handle.bufpos)]]) {
      ++handle.bufpos;
    }
    if (handle.bufpos < handle.block_fill) return;
  }
}

void char_block_write(binary_file_handle& handle, std::string_view text, std::int32_t n) {
  // An n of zero or less writes nothing, and an n longer than the text is cut to the text's
  // length.
  std::size_t count = n <= 0 ? 0 : std::min(static_cast<std::size_t>(n), text.size());
  put_bytes(handle, reinterpret_cast<const unsigned char*>(text.data()), count);
}

void integer_write(binary_file_handle& handle, std::int32_t value, std::int32_t nbytes, bool little_endian) {
  std::array<unsigned char, 16> bytes;
  // Bytes are built in chunks of 16 so that any nbytes fits the fixed array. pos counts in file
  // order. Example: value 258, nbytes 2, big-endian: pos 0 takes byte k = 1, which is 1, and pos 1
  // takes k = 0, which is 2.
  for (std::int32_t start = 0; start < nbytes; start += static_cast<std::int32_t>(bytes.size())) {
    std::int32_t n = std::min(nbytes - start, static_cast<std::int32_t>(bytes.size()));
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t pos = start + i;  // position in the file order
      bytes[static_cast<std::size_t>(i)] = integer_byte(value, little_endian ? pos : nbytes - 1 - pos);
    }
    put_bytes(handle, bytes.data(), static_cast<std::size_t>(n));
  }
}

void integer_block_write(binary_file_handle& handle, std::span<const std::int32_t> values, std::int32_t nbytes,
                         bool little_endian) {
  for (std::int32_t v : values) integer_write(handle, v, nbytes, little_endian);
}

void close_block_io(binary_file_handle& handle) {
  if (handle.unit < 0) handle_failure(handle, "closing", "it is not open");
  std::int32_t unit = handle.unit;
  // Only a writing handle that holds bytes sends its short last block, at the offset just past the
  // whole blocks.
  if (handle.writing && handle.bufpos > 0) {
    runtime::write_bytes_at(unit, block_offset(handle),
                            std::span<const unsigned char>(handle.block.data(), static_cast<std::size_t>(handle.bufpos)));
  }
  // The handle is reset before the unit is closed; the unit number is kept in a local variable for
  // the close.
  handle.unit = -1;
  handle.bufpos = 0;
  handle.block_fill = 0;
  handle.at_end = false;
  handle.block = std::vector<unsigned char>();
  runtime::close_unit(unit);
}

}  // namespace binary_io
