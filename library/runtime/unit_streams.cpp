#include "runtime/unit_streams.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/descriptors.hpp"
#include "runtime/stop.hpp"
#include "runtime/unit_io.hpp"
#include "runtime/unit_table.hpp"

namespace runtime {

namespace d = runtime::descriptors;
using namespace runtime::unit_io;

namespace {
unit_state& stream_unit(int unit, std::string_view action) {
  unit_state& u = connected(unit, action);
  if (u.form != file_form::stream) io_failure(std::string(action) + " " + unit_label(unit, &u) + ": not a byte-stream unit");
  return u;
}

// The chunks in which a stream from a pipe or device keeps its bytes.
constexpr std::size_t stream_chunk_size = 1 << 20;

// A stream read from a pipe, named pipe or device: one read from the
// descriptor into the chunks, which waits for at least one byte or the end
// and takes what has arrived.  False at the end of the stream.
bool read_stream_piece(int unit, unit_state& u) {
  if (u.stream_ended) return false;
  if (u.stream_read == u.chunks.size() * stream_chunk_size) {
    u.chunks.push_back(std::make_unique_for_overwrite<unsigned char[]>(stream_chunk_size));
  }
  const std::size_t fill = static_cast<std::size_t>(u.stream_read % stream_chunk_size);
  char* into = reinterpret_cast<char*>(u.chunks.back().get() + fill);
  std::int64_t n = 0;
  {
    unit_table::outside_call waits(u);
    d::cancellable_wait cancellable;
    n = d::read_some(u.fd, into, stream_chunk_size - fill, -1, true);
  }
  if (n < 0) io_failure("reading " + unit_label(unit, &u) + ": " + d::error_text(errno));
  if (n == 0) {
    u.stream_ended = true;
    return false;
  }
  u.stream_read += static_cast<std::uint64_t>(n);
  return true;
}

// Reads the stream on until it holds its first `end` bytes: false when it
// ends before.
bool stream_read_to(int unit, unit_state& u, std::uint64_t end) {
  while (u.stream_read < end) {
    if (!read_stream_piece(unit, u)) return false;
  }
  return true;
}

// Copies the held bytes [offset, offset + out.size()) of a stream.
void copy_held(const unit_state& u, std::uint64_t offset, std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = static_cast<std::size_t>(offset / stream_chunk_size);
    const std::size_t at = static_cast<std::size_t>(offset % stream_chunk_size);
    const std::size_t take = std::min(out.size() - done, stream_chunk_size - at);
    std::memcpy(out.data() + done, u.chunks[chunk].get() + at, take);
    done += take;
    offset += take;
  }
}

// The stream's pending bytes reach the file.
void flush_stream(int unit, unit_state& u) {
  if (!u.wbuf.empty()) flush_unit(unit, u);
}
}  // namespace

std::size_t read_bytes_at(int unit, std::uint64_t offset, std::span<unsigned char> buffer) {
  unit_table::call in_call;
  unit_state& u = stream_unit(unit, "reading from");
  if (buffer.empty()) return 0;
  flush_stream(unit, u);
  if (!u.positionable()) {
    // What is held at the offset; at the end of it, what the next read
    // brings; beyond it, the stream is read on to the offset.
    if (offset == UINT64_MAX || !stream_read_to(unit, u, offset + 1)) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), u.stream_read - offset));
    copy_held(u, offset, buffer.first(n));
    return n;
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::uint64_t at = offset + done;
    if (at >= u.rbase && at < u.rbase + u.rlen) {
      std::size_t from = static_cast<std::size_t>(at - u.rbase);
      std::size_t n = std::min(buffer.size() - done, u.rlen - from);
      std::memcpy(buffer.data() + done, u.rbuf.data() + from, n);
      done += n;
      continue;
    }
    // The file ends where the last read ended short.
    if (u.at_eof && at >= u.rbase + u.rlen) break;
    d::act_on_cancellation();
    if (u.rbuf.size() < read_block_size) u.rbuf.resize(read_block_size);
    std::int64_t n = d::read_some(u.fd, u.rbuf.data(), read_block_size, static_cast<std::int64_t>(at), true);
    if (n < 0) io_failure("reading " + unit_label(unit, &u) + ": " + d::error_text(errno));
    u.rbase = at;
    u.rlen = static_cast<std::size_t>(n);
    u.at_eof = u.rlen < read_block_size;
    if (n == 0) break;
  }
  return done;
}

void write_bytes_at(int unit, std::uint64_t offset, std::span<const unsigned char> bytes) {
  unit_table::call in_call;
  unit_state& u = stream_unit(unit, "writing to");
  if (!u.can_write) {
    if (u.opened_by_first_use()) {
      io_result opened = open_deferred(unit, u, true);
      if (!opened.ok()) io_failure(opened.message);
    } else {
      io_failure("writing " + unit_label(unit, &u) + ": the file is open for reading only");
    }
  }
  if (bytes.empty()) return;
  // What was read is read again after a write.
  u.rlen = 0;
  u.at_eof = false;
  const std::uint64_t next = u.wstart + u.wbuf.size();
  if (offset != next) {
    flush_stream(unit, u);
    if (!u.positionable()) {
      io_failure("positioning in " + unit_label(unit, &u) + ": " + d::error_text(ESPIPE));
    }
    u.wstart = offset;
  }
  u.wbuf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (u.wbuf.size() >= write_flush_size) flush_stream(unit, u);
}

std::uint64_t stream_size(int unit) {
  unit_table::call in_call;
  unit_state& u = stream_unit(unit, "measuring");
  flush_stream(unit, u);
  if (!u.positionable()) {
    if (u.can_write) return u.wstart;
    while (read_stream_piece(unit, u)) {
    }
    return u.stream_read;
  }
  struct stat st {};
  if (::fstat(descriptor(u), &st) != 0) io_failure("measuring " + unit_label(unit, &u) + ": " + d::error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

bool stream_holds(int unit, std::uint64_t offset, std::uint64_t count) {
  unit_table::call in_call;
  unit_state& u = stream_unit(unit, "measuring");
  if (count > UINT64_MAX - offset) return false;
  if (!u.positionable() && !u.can_write) return stream_read_to(unit, u, offset + count);
  // A regular file whose last read came short ends where that read ended.
  if (u.positionable() && !u.can_write && u.at_eof) return u.rbase + u.rlen >= offset + count;
  return stream_size(unit) >= offset + count;
}

}  // namespace runtime
