// Byte streams on stream units: plain bytes read and written at byte
// offsets (see units.hpp for how a unit reads and writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/units.hpp"

namespace runtime {

// Reads up to buffer.size() bytes from the offset; returns how many were
// there.  From a regular file fewer come only at its end.  From a pipe,
// named pipe or device the call gives what has arrived: the bytes already
// read at the offset; at their end, what one read brings (it waits for at
// least one byte or the end); beyond them, the stream is read on to the
// offset first.  Fewer than asked may come anywhere, 0 only at the end of
// the stream.
std::size_t read_bytes_at(int unit, std::uint64_t offset, std::span<unsigned char> buffer);
void write_bytes_at(int unit, std::uint64_t offset, std::span<const unsigned char> bytes);

// The size of the file; a stream from a pipe, named pipe or device is read
// to its end for it (a unit written: the bytes written so far).
std::uint64_t stream_size(int unit);

// Whether the file holds count bytes from the offset on (its size is at
// least offset + count).  A stream from a pipe, named pipe or device is read
// only as far as it takes to tell, and keeps what it read for the reads that
// follow; a regular file answers from its size, a unit written from the
// bytes written so far.  A failure of the read or the size is the
// input/output failure.
bool stream_holds(int unit, std::uint64_t offset, std::uint64_t count);

}  // namespace runtime
