// Byte-stream binary files: a named file read or written as a plain stream
// of bytes through a block buffer held in the caller's handle.  The file
// holds exactly the bytes written, in order, with no header or record mark.
// Integers of 1 to 4 bytes go most significant byte first unless the caller
// asks for the other order.
//
// A handle is used either for reading or for writing: open, then only reads
// or only writes, then close_block_io once.  Byte-stream files take the first
// unit from 60 to 99 on which no file is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.hpp"

namespace binary_io {

inline constexpr std::int32_t default_block_size = 256;

// One open byte-stream file.  Block k of the file (k = 1, 2, ...) is the
// byte range [(k - 1) * reclen, k * reclen); only the last block may be
// shorter.  Read from a pipe, a block may come in pieces: a load gives what
// has arrived, the rest of the block is loaded at its tail when it is
// needed, and only a load that gives nothing is the end of the file.
struct binary_file_handle {
  std::string filename;      // the whole name, trailing blanks removed
  std::int32_t unit = -1;    // -1 when no file is open on the handle
  // Reading: blocks begun so far, the one in hand (whole or in part) the
  // last of them; writing: whole blocks written.
  std::int64_t record = 0;
  std::int32_t reclen = default_block_size;
  std::int32_t bufpos = 0;   // reading: 0-based position of the next byte in block; writing: bytes held
  bool writing = false;
  bool at_end = false;       // reading: a load found the end of the file
  std::int32_t block_fill = 0;  // reading: bytes of block that came from the file so far
  std::vector<unsigned char> block;
};

// Opens the file for the action "read" (the default: the file must exist)
// or "write" (a new file, which takes the place of the file of that name,
// through its links, when close_block_io completes it; a pipe or device is
// written directly).  Only the first five
// characters of the lower-cased action count; any other action is reported
// and the file is read.  The block size defaults to 256 bytes.
binary_file_handle open_for_read_or_write(std::string_view filename, std::string_view action = "read",
                                          std::int32_t block_size = default_block_size);

// Fills the whole buffer with the next bytes of the file.  At the end of the
// file the bytes stored so far stay, the rest of the buffer keeps its former
// content and status (when given) is -1; otherwise status is 0.
void char_read(binary_file_handle& handle, std::span<char> buffer, std::int32_t* status = nullptr);
template <std::size_t N>
void char_read(binary_file_handle& handle, runtime::fixed_text<N>& buffer, std::int32_t* status = nullptr) {
  char_read(handle, std::span<char>(buffer.data(), N), status);
}

// One unsigned integer of nbytes bytes, most significant first unless
// little_endian, summed in 32-bit two's-complement arithmetic (so four bytes
// of 255 give -1).  Bytes past the end of the file count as 0; bytes beyond
// the fourth least significant are read and add nothing.  nbytes of 0 or
// less gives 0 and reads nothing.
void integer_read(binary_file_handle& handle, std::int32_t& value, std::int32_t nbytes, bool little_endian = false);
void integer_block_read(binary_file_handle& handle, std::span<std::int32_t> values, std::int32_t nbytes,
                        bool little_endian = false);

// Moves the read position past every following byte that is in the set.
void skip_chars(binary_file_handle& handle, std::string_view set);

// Appends the first n bytes of the text (at most the whole text) to the file.
void char_block_write(binary_file_handle& handle, std::string_view text, std::int32_t n);

// Appends nbytes bytes of the value: byte k (k = 0 the least significant) is
// the low 8 bits of value / 256^k, the quotient cut toward zero, so higher
// bytes are dropped and -1 in 2 bytes gives 0 and 255.  Bytes from the fifth
// on are 0.  Most significant first unless little_endian.
void integer_write(binary_file_handle& handle, std::int32_t value, std::int32_t nbytes, bool little_endian = false);
void integer_block_write(binary_file_handle& handle, std::span<const std::int32_t> values, std::int32_t nbytes,
                         bool little_endian = false);

// Writes what is pending, closes the file and releases the buffer.  Closing
// a handle that holds no open file is the input/output failure.
void close_block_io(binary_file_handle& handle);

namespace detail {
// The first unit from start to 99, never 5 or 6, on which no file is open;
// when there is none, the message of the unit pool and a stop.
std::int32_t first_free_unit(std::int32_t start);
// Reads up to buffer.size() next bytes; returns how many were stored (fewer
// only at the end of the file).
std::size_t read_some(binary_file_handle& handle, std::span<char> buffer);
}  // namespace detail

}  // namespace binary_io
