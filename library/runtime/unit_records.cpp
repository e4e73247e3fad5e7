#include "runtime/unit_records.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/descriptors.hpp"
#include "runtime/stop.hpp"
#include "runtime/unit_io.hpp"
#include "runtime/unit_table.hpp"

namespace runtime {
namespace {

namespace d = runtime::descriptors;
using namespace runtime::unit_io;

// Makes a formatted or unformatted unit ready for writing: the first write
// after reading, or after an open that keeps the old content, cuts the file
// at the current position.  A device or pipe cannot be cut: writing simply
// goes on there.
io_result try_prepare_write(int unit, unit_state& u) {
  auto refused = [&](std::string_view why) {
    return io_result{EBADF, "writing " + unit_label(unit, &u) + ": " + std::string(why)};
  };
  if (u.capture || u.standard) {
    if (!u.can_write) return refused("the unit is for reading only");
    return {};
  }
  if (u.form == file_form::stream) return refused("a byte-stream unit takes no records");
  if (u.opened_by_first_use()) {
    io_result opened = open_deferred(unit, u, true);
    if (!opened.ok()) return opened;
  }
  if (!u.cut_on_write && !u.reading) return {};
  std::uint64_t pos = u.reading ? u.rbase + u.rpos : 0;
  if (u.append) {
    u.cut_on_write = false;
    u.reading = false;
    return {};
  }
  if (!u.can_write) {
    int fd = d::open_descriptor(u.name.c_str(), O_WRONLY);
    if (fd < 0) return system_failure("writing", unit, u, errno);
    d::close_descriptor(u.fd);
    u.fd = fd;
    u.can_write = true;
  }
  if (u.positionable()) {
    const int fd = descriptor(u);
    if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) return system_failure("writing", unit, u, errno);
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return system_failure("writing", unit, u, errno);
  }
  u.cut_on_write = false;
  u.reading = false;
  u.rpos = u.rlen = 0;
  u.rbase = pos;
  u.at_eof = false;
  return {};
}

void prepare_write(int unit, unit_state& u) {
  io_result prepared = try_prepare_write(unit, u);
  if (!prepared.ok()) io_failure(prepared.message);
}

// What the next piece of input holds.
enum class fill { data, end, failed };

// Fills the read buffer with the next block; from a pipe, terminal or
// device a read gives what has arrived, so that a line is had as soon as it
// is there.  On a failure, the outcome says why.
fill refill(int unit, unit_state& u, io_result& failure) {
  if (u.feed) {
    if (u.feed_pos >= u.feed->size()) return fill::end;
    std::size_t n = std::min(read_block_size, u.feed->size() - u.feed_pos);
    u.rbuf.assign(u.feed->begin() + static_cast<std::ptrdiff_t>(u.feed_pos),
                  u.feed->begin() + static_cast<std::ptrdiff_t>(u.feed_pos + n));
    u.feed_pos += n;
    u.rbase += u.rlen;
    u.rpos = 0;
    u.rlen = n;
    return fill::data;
  }
  if (u.opened_by_first_use()) {
    io_result opened = open_deferred(unit, u, false);
    if (!opened.ok()) {
      failure = std::move(opened);
      return fill::failed;
    }
  }
  const int fd = descriptor(u);
  if (u.at_eof || fd < 0) return fill::end;
  d::act_on_cancellation();
  if (u.rbuf.size() < read_block_size) u.rbuf.resize(read_block_size);
  u.rbase += u.rlen;
  u.rpos = 0;
  u.rlen = 0;
  std::int64_t n = 0;
  if (u.positionable()) {
    n = d::read_some(fd, u.rbuf.data(), read_block_size, -1, true);
  } else {
    unit_table::outside_call waits(u);
    d::cancellable_wait cancellable;
    n = d::read_some(fd, u.rbuf.data(), read_block_size, -1, true);
  }
  if (n < 0) {
    failure = system_failure("reading", unit, u, errno);
    return fill::failed;
  }
  if (n == 0) {
    // A terminal may give more after an end of file; a file does not.
    if (u.positionable()) u.at_eof = true;
    return fill::end;
  }
  u.rlen = static_cast<std::size_t>(n);
  return fill::data;
}

// refill for the readers that stop on a failure: true when data came.
bool refill(int unit, unit_state& u) {
  io_result failure;
  fill got = refill(unit, u, failure);
  if (got == fill::failed) io_failure(failure.message);
  return got == fill::data;
}

unit_state& reading_unit(int unit, io_result* failure = nullptr) {
  unit_state& u = connected(unit, "reading from");
  if (u.form != file_form::formatted) io_failure("reading " + unit_label(unit, &u) + ": the unit holds no text records");
  if (u.standard && unit != stdin_unit) io_failure("reading " + unit_label(unit, &u) + ": the unit is for writing only");
  if (!u.wbuf.empty() || u.line_open) {
    // A record written and not yet ended is ended before reading goes on.
    if (u.line_open) {
      u.wbuf.push_back('\n');
      u.line_open = false;
    }
    io_result flushed = try_flush(unit, u);
    if (!flushed.ok()) {
      if (!failure) io_failure(flushed.message);
      *failure = std::move(flushed);
    }
  }
  if (!u.reading && !u.standard && !u.append) u.reading = true;
  return u;
}

}  // namespace

bool read_record(int unit, std::string& line, std::size_t max_length) {
  unit_table::call in_call;
  unit_state& u = reading_unit(unit);
  line.clear();
  u.in_record = false;
  bool any = false;
  std::size_t total = 0;
  char last = 0;
  for (;;) {
    if (u.rpos >= u.rlen && !refill(unit, u)) {
      if (!any) return false;
      break;
    }
    const char* start = u.rbuf.data() + u.rpos;
    std::size_t avail = u.rlen - u.rpos;
    const void* nl = std::memchr(start, '\n', avail);
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    any = true;
    if (take > 0) {
      if (total < max_length) line.append(start, std::min(take, max_length - total));
      total += take;
      last = start[take - 1];
    }
    u.rpos += take;
    if (nl) {
      u.rpos += 1;
      break;
    }
  }
  if (last == '\r' && total <= max_length && !line.empty()) line.pop_back();
  ++u.records;
  return true;
}

int read_partial(int unit, std::string& out, std::size_t max_count, bool report_failure) {
  unit_table::call in_call;
  io_result failure;
  unit_state& u = reading_unit(unit, report_failure ? &failure : nullptr);
  if (!failure.ok()) return failure.code;
  std::size_t taken = 0;
  auto end_of_record = [&] {
    u.in_record = false;
    ++u.records;
    return -2;
  };
  // The buffer refilled when it is used up; a failure stops the program
  // unless it is to be reported.
  auto available = [&] {
    if (u.rpos < u.rlen) return fill::data;
    fill got = refill(unit, u, failure);
    if (got == fill::failed && !report_failure) io_failure(failure.message);
    return got;
  };
  while (taken < max_count) {
    fill got = available();
    if (got == fill::failed) return failure.code;
    if (got == fill::end) {
      if (taken > 0 || u.in_record) return end_of_record();
      return -1;
    }
    char c = u.rbuf[u.rpos++];
    if (c == '\n') return end_of_record();
    if (c == '\r') {
      // One carriage return directly before the line feed is not part of the record.
      got = available();
      if (got == fill::failed) return failure.code;
      if (got == fill::end) {
        out.push_back(c);
        u.in_record = true;
        ++taken;
        continue;
      }
      if (u.rbuf[u.rpos] == '\n') {
        ++u.rpos;
        return end_of_record();
      }
    }
    out.push_back(c);
    u.in_record = true;
    ++taken;
  }
  return 0;
}

namespace {
// Puts text on a text unit; with end_record the record ends after it,
// otherwise it stays open for the next write.  With through, the text
// reaches the file before the call returns and a failure is given back;
// otherwise output collects in the unit's buffer and a failure stops the
// program.
io_result put_formatted(int unit, std::string_view text, bool end_record, bool through) {
  unit_table::call in_call;
  before_write(unit);
  unit_state* found = unit_table::find(unit);
  if (!found) {
    io_result refused{EBADF, not_connected("writing to", unit)};
    if (!through) io_failure(refused.message);
    return refused;
  }
  unit_state& u = *found;
  io_result prepared;
  if (u.form != file_form::formatted) {
    prepared = io_result{EBADF, "writing " + unit_label(unit, &u) + ": the unit holds no text records"};
  } else {
    prepared = try_prepare_write(unit, u);
  }
  if (!prepared.ok()) {
    if (!through) io_failure(prepared.message);
    return prepared;
  }
  u.wbuf.append(text);
  if (end_record) {
    u.wbuf.push_back('\n');
    ++u.records;
  }
  u.line_open = !end_record;
  if (through) return try_flush(unit, u);
  after_write(unit, u);
  return {};
}
}  // namespace

void write_record(int unit, std::string_view text) { put_formatted(unit, text, true, false); }

void write_text(int unit, std::string_view text) { put_formatted(unit, text, false, false); }

io_result write_through(int unit, std::string_view text, bool end_record) {
  return put_formatted(unit, text, end_record, true);
}

void rewind_unit(int unit) {
  unit_table::call in_call;
  unit_state& u = connected(unit, "rewinding");
  if (u.line_open) {
    u.wbuf.push_back('\n');
    u.line_open = false;
  }
  flush_unit(unit, u);
  if (u.standard || u.feed) return;
  if (descriptor(u) >= 0 && ::lseek(descriptor(u), 0, SEEK_SET) < 0) {
    io_failure("rewinding " + unit_label(unit, &u) + ": " + d::error_text(errno));
  }
  u.rpos = u.rlen = 0;
  u.rbase = 0;
  u.at_eof = false;
  u.records = 0;
  u.reading = false;
  if (!u.append) u.cut_on_write = true;
}

std::int64_t unit_record_number(int unit) {
  unit_table::call in_call;
  unit_state* u = unit_table::find(unit);
  return u ? u->records : 0;
}

void write_unformatted_record(int unit, std::span<const unsigned char> payload) {
  unit_table::call in_call;
  unit_state& u = connected(unit, "writing to");
  if (u.form != file_form::unformatted) io_failure("writing " + unit_label(unit, &u) + ": the unit takes no binary records");
  prepare_write(unit, u);
  if (payload.size() > 0x7fffffffu) io_failure("writing " + unit_label(unit, &u) + ": a record longer than 2147483647 bytes");
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  char frame[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                   static_cast<char>((n >> 24) & 0xff)};
  u.wbuf.append(frame, 4);
  u.wbuf.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  u.wbuf.append(frame, 4);
  ++u.records;
  after_write(unit, u);
}

}  // namespace runtime
