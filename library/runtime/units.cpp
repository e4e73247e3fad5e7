#include "runtime/units.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "runtime/descriptors.hpp"
#include "runtime/output_place.hpp"
#include "runtime/output_walk.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"
#include "runtime/unit_table.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
namespace d = runtime::descriptors;
namespace place = runtime::output_place;

constexpr std::size_t read_block_size = 1 << 16;
constexpr std::size_t write_flush_size = 1 << 16;

using unit_table::unit_state;

unit_state* find_unit(int unit) { return unit_table::find(unit); }

bool any_file_unit_open() {
  bool any = false;
  unit_table::for_each([&](int, const unit_state& u) { any = any || !u.standard; });
  return any;
}

std::string unit_label(int unit, const unit_state* u) {
  if (u && !u->name.empty()) return "file " + runtime::quoted(u->name);
  switch (unit) {
    case stderr_unit: return "standard error";
    case stdout_unit: return "standard output";
    case stdin_unit: return "standard input";
    default: return "unit " + std::to_string(unit);
  }
}

std::string not_connected(std::string_view action, int unit) {
  return std::string(action) + " unit " + std::to_string(unit) + ": no file is connected to it";
}

unit_state& connected(int unit, std::string_view action) {
  unit_state* u = find_unit(unit);
  if (!u) io_failure(not_connected(action, unit));
  return *u;
}

// A failure of the system call just made, as an outcome: its error number
// (EIO when it left none) and the message naming the unit.
io_result system_failure(std::string_view action, int unit, const unit_state& u, int err) {
  if (err == 0) err = EIO;
  return io_result{err, std::string(action) + " " + unit_label(unit, &u) + ": " + d::error_text(err)};
}

io_result refuse(int code, std::string message) { return io_result{code, std::move(message)}; }

// After the end-of-process closing nothing can stop the program any more:
// a failure is told on standard error and ends the process.
[[noreturn]] void fail_after_end(const std::string& message) {
  // No output written whole takes its place after a failure.
  unit_table::for_each([](int, unit_state& u) {
    if (u.whole) place::discard(u.out);
  });
  std::string line = "Error: " + message + "\n";
  if (d::write_all(2, line.data(), line.size()) != 0) {
    // Standard error is gone as well; the exit status still tells.
  }
  std::_Exit(exit_io_failure);
}

// The descriptor the unit's bytes go to and come from (-1: none yet).
int descriptor(const unit_state& u) { return u.whole ? u.out.fd() : u.fd; }

// Writes the pending bytes to the unit's file and drops them: a stream's at
// their offset where the file can be positioned, everything else in order.
// 0, or the system's error number.
int write_pending(unit_state& u) {
  if (u.wbuf.empty() || descriptor(u) < 0) return 0;
  const bool at_offset = u.form == file_form::stream && u.regular;
  const std::int64_t offset = at_offset ? static_cast<std::int64_t>(u.wstart) : -1;
  int err = u.whole ? u.out.write(u.wbuf.data(), u.wbuf.size(), offset)
                    : d::write_all(u.fd, u.wbuf.data(), u.wbuf.size(), offset);
  if (u.form == file_form::stream) u.wstart += u.wbuf.size();
  u.wbuf.clear();
  return err;
}

io_result try_flush(int unit, unit_state& u) {
  if (u.capture) {
    u.capture->append(u.wbuf);
    u.wbuf.clear();
    return {};
  }
  int err = write_pending(u);
  if (err == 0 || unit == stderr_unit) return {};
  return system_failure("writing", unit, u, err);
}

void flush_unit(int unit, unit_state& u) {
  io_result flushed = try_flush(unit, u);
  if (flushed.ok()) return;
  if (unit_table::process_ended()) fail_after_end(flushed.message);
  io_failure(flushed.message);
}

// Before anything goes to standard error, standard output is brought up to
// date, so that the two streams keep their order when they share a terminal.
void before_write(int unit) {
  if (unit == stderr_unit) {
    if (unit_state* out = find_unit(stdout_unit); out && !out->wbuf.empty()) flush_unit(stdout_unit, *out);
  }
}

void after_write(int unit, unit_state& u) {
  if (unit == stderr_unit || u.wbuf.size() >= write_flush_size || unit_table::process_ended()) flush_unit(unit, u);
}

// The status of what a name leads to, remembered as the unit's file.
void remember_file(unit_state& u, const struct stat& st) {
  u.known = true;
  u.dev = st.st_dev;
  u.ino = st.st_ino;
}

void remember_open_file(unit_state& u) {
  struct stat st {};
  if (u.fd >= 0 && ::fstat(u.fd, &st) == 0) remember_file(u, st);
}

// Opens a pipe or device whose opening waited for its first use: for reading
// or for writing.
io_result open_deferred(int unit, unit_state& u, bool for_writing) {
  int flags = for_writing ? (O_WRONLY | O_CREAT | (u.append ? O_APPEND : O_TRUNC)) : O_RDONLY;
  const char* action = for_writing ? "writing" : "reading";
  if (u.whole) {
    // Where the walk of its name found it.
    if (int err = u.out.open_late(flags); err != 0) return system_failure(action, unit, u, err);
  } else {
    u.fd = d::open_descriptor(u.name.c_str(), flags, 0666);
    if (u.fd < 0) return system_failure(action, unit, u, errno);
  }
  u.deferred = false;
  u.can_write = for_writing;
  return {};
}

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
  if (u.deferred) {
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
  if (u.regular) {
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
  if (u.deferred) {
    io_result opened = open_deferred(unit, u, false);
    if (!opened.ok()) {
      failure = std::move(opened);
      return fill::failed;
    }
  }
  const int fd = descriptor(u);
  if (u.at_eof || fd < 0) return fill::end;
  if (u.rbuf.size() < read_block_size) u.rbuf.resize(read_block_size);
  u.rbase += u.rlen;
  u.rpos = 0;
  u.rlen = 0;
  std::int64_t n = d::read_some(fd, u.rbuf.data(), read_block_size, -1, true);
  if (n < 0) {
    failure = system_failure("reading", unit, u, errno);
    return fill::failed;
  }
  if (n == 0) {
    // A terminal may give more after an end of file; a file does not.
    if (u.regular) u.at_eof = true;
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

// A file yet to be made: the identity of its folder and its name there.
struct new_file_key {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string base;
};

std::optional<new_file_key> key_of(const output_walk::place& where) {
  // A link's file is made by the open, and known then by what it is.
  if (where.exists || !where.folder || where.what == output_walk::found::link) return std::nullopt;
  return new_file_key{where.folder_st.st_dev, where.folder_st.st_ino, where.base};
}

// Whether the unit holds the file that a name leads to (st: its status,
// when it exists) or, written whole, is to make it (key: where it goes).
bool holds(const unit_state& u, const struct stat* st, const new_file_key* key) {
  if (u.standard) return false;
  if (u.whole) return (st && u.out.holds(st->st_dev, st->st_ino)) || (key && u.out.makes(key->dev, key->ino, key->base));
  return st && u.known && u.dev == st->st_dev && u.ino == st->st_ino;
}

std::optional<int> unit_holding(const struct stat* st, const new_file_key* key) {
  std::optional<int> found;
  unit_table::for_each([&](int unit, const unit_state& u) {
    if (!found && holds(u, st, key)) found = unit;
  });
  return found;
}

bool awaits_new_file() {
  bool any = false;
  unit_table::for_each([&](int, const unit_state& u) { any = any || (u.whole && u.out.makes_new_file()); });
  return any;
}

// The unit that holds the named file (st: its status, when it exists), or
// that is to make it.
std::optional<int> holder_of(const std::string& name, const struct stat* st) {
  if (!any_file_unit_open()) return std::nullopt;
  if (st) {
    if (auto found = unit_holding(st, nullptr)) return found;
  }
  // A unit written whole holds a file yet to be made only by its place.
  if (!awaits_new_file()) return std::nullopt;
  output_walk::place where;
  if (output_walk::walk(name, where) != 0) return std::nullopt;
  std::optional<new_file_key> key = key_of(where);
  return key ? unit_holding(nullptr, &*key) : std::nullopt;
}

io_result refuse_held(const std::string& shown, int other) {
  return refuse(EBUSY, "cannot open " + shown + ": it is already open on unit " + std::to_string(other));
}

io_result refuse_open(const std::string& shown, int err) {
  return refuse(err, "cannot open " + shown + ": " + d::error_text(err));
}

// Opens an output written whole (see output_place).
io_result open_whole(unit_state& u, const std::string& shown, const open_options& options) {
  output_walk::place where;
  if (int err = output_walk::walk(u.name, where); err != 0) return refuse_open(shown, err);
  if (any_file_unit_open()) {
    std::optional<new_file_key> key = awaits_new_file() ? key_of(where) : std::nullopt;
    if (auto other = unit_holding(where.exists ? &where.st : nullptr, key ? &*key : nullptr)) {
      return refuse_held(shown, *other);
    }
  }
  const bool stream = options.form == file_form::stream;
  if (int err = place::open(u.name, std::move(where), !stream, u.out); err != 0) return refuse_open(shown, err);
  u.whole = true;
  u.deferred = u.out.fd() < 0;
  u.can_write = !u.deferred;
  u.regular = u.out.positionable();
  return {};
}

// Closes a unit that is out of the table: its pending text is written and a
// whole unit is put in place.  The failure, as a message, or empty.
std::string finish_unit(unit_state& u) {
  std::string failure;
  if (int err = write_pending(u); err != 0) failure = d::error_text(err);
  if (u.whole) {
    // Another run's copy into the same file is waited for, and the wait
    // is told.
    auto waiting = [&u] {
      write_record(stderr_unit, "Note: waiting for another process's lock on file " + runtime::quoted(u.name));
    };
    if (!failure.empty()) {
      place::discard(u.out);
    } else if (int err = place::commit(u.out, waiting); err != 0) {
      failure = d::error_text(err);
    }
    return failure;
  }
  if (int err = d::close_descriptor(u.fd); err != 0 && failure.empty()) failure = d::error_text(err);
  u.fd = -1;
  return failure;
}

void drop_unit(unit_state& u) {
  if (u.whole) {
    place::discard(u.out);
    return;
  }
  // A file this unit made goes with it, where its name still is that file.
  struct stat st {};
  if (u.made_new && u.known && ::stat(u.name.c_str(), &st) == 0 && st.st_dev == u.dev && st.st_ino == u.ino) {
    ::unlink(u.name.c_str());
  }
  d::close_descriptor(u.fd);
  u.fd = -1;
}

// Enters the opened unit in the table; where another thread took that
// number meanwhile, the open is undone.
io_result enter_opened(int unit, std::unique_ptr<unit_state>& u, const std::string& shown) {
  if (unit_table::enter(unit, u)) return {};
  drop_unit(*u);
  return refuse(EBUSY, "cannot open " + shown + ": unit " + std::to_string(unit) + " is already in use");
}

// Opens a byte stream for reading: the file is opened first and its status
// taken from what was opened.
io_result open_to_read(int unit, std::unique_ptr<unit_state> u, const std::string& shown) {
  int fd = d::open_descriptor(u->name.c_str(), O_RDONLY);
  if (fd < 0) return refuse_open(shown, errno ? errno : EIO);
  u->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse_open(shown, errno ? errno : EIO);
  if (S_ISDIR(st.st_mode)) return refuse_open(shown, EISDIR);
  if (auto other = holder_of(u->name, &st)) return refuse_held(shown, *other);
  remember_file(*u, st);
  u->regular = S_ISREG(st.st_mode);
  return enter_opened(unit, u, shown);
}

}  // namespace

io_result open_unit(int unit, std::string_view raw_name, const open_options& options) {
  unit_table::call in_call;
  std::string_view name = trim_right(raw_name);
  std::string shown = runtime::quoted(name);
  if (find_unit(unit)) return refuse(EBUSY, "cannot open " + shown + ": unit " + std::to_string(unit) + " is already in use");
  if (name.empty()) return refuse(EINVAL, "cannot open a file without a name");
  if (name.find('\0') != std::string_view::npos) return refuse(EINVAL, "cannot open " + shown + ": the name holds a NUL byte");

  auto u = std::make_unique<unit_state>();
  u->name = std::string(name);
  u->form = options.form;
  const bool writes_from_start = options.form == file_form::stream ? options.action == stream_action::write
                                                                     : !options.append;
  // A whole output of status "new" is one exclusive create, below: it
  // refuses a link, and it is removed again where the unit is discarded.
  if (options.whole && writes_from_start && options.status != file_status::new_file) {
    if (io_result opened = open_whole(*u, shown, options); !opened.ok()) return opened;
    if (io_result entered = enter_opened(unit, u, shown); !entered.ok()) return entered;
    unit_table::opened_whole();
    return {};
  }
  if (options.form == file_form::stream && options.action == stream_action::read) return open_to_read(unit, std::move(u), shown);

  const char* path = u->name.c_str();
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return refuse_open(shown, EISDIR);
  if (auto other = holder_of(u->name, exists ? &st : nullptr)) return refuse_held(shown, *other);
  // A pipe, terminal or device: opening it may wait for its other end, and
  // it can be neither emptied nor replaced.
  const bool special = exists && !S_ISREG(st.st_mode);
  if (options.status == file_status::old_file && !exists && options.form != file_form::stream) {
    return refuse_open(shown, ENOENT);
  }
  int fd = -1;
  int err = 0;
  bool made = false;  // the open may have made the file
  auto attempt = [&](int flags) {
    fd = d::open_descriptor(path, flags, 0666);
    err = fd < 0 ? (errno ? errno : EIO) : 0;
    made = (flags & O_CREAT) != 0;
    return fd >= 0;
  };

  if (options.form == file_form::stream) {
    const bool exclusive = options.status == file_status::new_file;
    if (attempt(O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC))) {
      u->can_write = true;
      u->made_new = exclusive && options.whole;
    }
  } else if (special && options.status != file_status::new_file) {
    // A pipe or device, whatever the status: opened by its first use.
    u->deferred = true;
    u->append = options.append;
  } else if (options.append) {
    u->append = true;
    u->can_write = true;
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (options.status == file_status::new_file) flags |= O_EXCL;
    if (options.status == file_status::replace) flags = O_WRONLY | O_CREAT | O_TRUNC;
    attempt(flags);
  } else if (options.status == file_status::new_file) {
    if (attempt(O_RDWR | O_CREAT | O_EXCL)) {
      u->can_write = true;
      u->made_new = options.whole;
    }
  } else if (options.status == file_status::replace) {
    if (attempt(O_RDWR | O_CREAT | O_TRUNC)) u->can_write = true;
  } else {
    // old or unknown: keep the content; the first write cuts the file there.
    if (!attempt(O_RDONLY) && err == ENOENT && options.status == file_status::unknown) {
      if (attempt(O_RDWR | O_CREAT | O_EXCL)) {
        u->can_write = true;
      } else if (err == EEXIST) {
        attempt(O_RDONLY);
      }
    }
    if (fd >= 0 && !u->can_write) u->cut_on_write = true;
  }
  if (fd < 0 && !u->deferred) return refuse_open(shown, err ? err : EIO);
  u->fd = fd;
  if (made || !exists) {
    remember_open_file(*u);
  } else {
    remember_file(*u, st);
  }
  // What is open is a regular file unless the name was none: a file made
  // here is one.
  u->regular = !special;
  return enter_opened(unit, u, shown);
}

void close_unit(int unit, bool remove_file) {
  unit_table::call in_call;
  unit_state* u = find_unit(unit);
  if (!u) return;
  if (u->line_open) {
    u->wbuf.push_back('\n');
    u->line_open = false;
  }
  if (u->standard) {
    flush_unit(unit, *u);
    return;
  }
  // A unit that another thread's call took meanwhile is closed already.
  std::unique_ptr<unit_state> owned = unit_table::take(unit);
  if (!owned) return;
  const std::string& name = owned->name;
  if (owned->whole && remove_file) {
    place::discard(owned->out);
    return;
  }
  std::string failure = finish_unit(*owned);
  if (!failure.empty()) io_failure("writing file " + runtime::quoted(name) + ": " + failure);
  if (remove_file && ::unlink(name.c_str()) != 0) {
    io_failure("deleting file " + runtime::quoted(name) + ": " + d::error_text(errno));
  }
}

void discard_unit(int unit) {
  unit_table::call in_call;
  unit_state* u = find_unit(unit);
  if (!u) return;
  if (u->standard) {
    // Standard output and error keep what was written to them so far.
    try_flush(unit, *u);
    return;
  }
  std::unique_ptr<unit_state> owned = unit_table::take(unit);
  if (owned) drop_unit(*owned);
}

bool unit_is_open(int unit) {
  unit_table::call in_call;
  return find_unit(unit) != nullptr;
}

void write_whole(int unit, const std::function<void()>& write) {
  // Every way out but a normal return (a stop, a failed allocation, any
  // other exception, a thread's cancellation) discards the unit, and goes
  // on.
  struct discard_unless_closed {
    int unit;
    bool closed = false;
    ~discard_unless_closed() {
      if (!closed) discard_unit(unit);
    }
  } guard{unit};
  {
    // The end of the process meanwhile discards the unit as well.
    unit_table::call in_call;
    if (unit_state* u = find_unit(unit)) ++u->in_write_whole;
  }
  write();
  close_unit(unit);
  guard.closed = true;
}

bool unit_takes_text(int unit, bool for_writing) {
  unit_table::call in_call;
  unit_state* u = find_unit(unit);
  if (!u || u->form != file_form::formatted) return false;
  if (u->standard) return for_writing ? u->can_write : unit == stdin_unit;
  return true;
}

bool file_exists(std::string_view name) {
  name = trim_right(name);
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(std::string(name)), ec);
}

bool same_file(std::string_view a, std::string_view b) {
  a = trim_right(a);
  b = trim_right(b);
  if (a.empty() || b.empty()) return false;
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  bool same = fs::equivalent(fs::path(std::string(a)), fs::path(std::string(b)), ec);
  return !ec && same;
}

std::optional<int> unit_of_file(std::string_view raw_name) {
  unit_table::call in_call;
  const std::string name(trim_right(raw_name));
  if (name.empty() || name.find('\0') != std::string::npos || !any_file_unit_open()) return std::nullopt;
  struct stat st {};
  return holder_of(name, ::stat(name.c_str(), &st) == 0 ? &st : nullptr);
}

std::string unit_file_name(int unit) {
  unit_table::call in_call;
  unit_state* u = find_unit(unit);
  return u ? u->name : std::string();
}

std::string unit_description(int unit) {
  unit_table::call in_call;
  return unit_label(unit, find_unit(unit));
}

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
  unit_state* found = find_unit(unit);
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
  unit_state* u = find_unit(unit);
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
  std::int64_t n = d::read_some(u.fd, into, stream_chunk_size - fill, -1, true);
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
  if (!u.regular) {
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
    if (u.deferred) {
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
    if (!u.regular) {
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
  if (!u.regular) {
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
  if (!u.regular && !u.can_write) return stream_read_to(unit, u, offset + count);
  // A regular file whose last read came short ends where that read ended.
  if (u.regular && !u.can_write && u.at_eof) return u.rbase + u.rlen >= offset + count;
  return stream_size(unit) >= offset + count;
}

void close_all_units(bool commit) {
  unit_table::call in_call;
  std::vector<int> open;
  unit_table::for_each([&](int unit, const unit_state& u) {
    if (!u.standard) open.push_back(unit);
  });
  std::optional<stop_exception> failed;
  auto attempt = [&failed](auto&& close) {
    try {
      close();
    } catch (const stop_exception& s) {
      if (!failed) failed = s;
    }
  };
  for (int unit : open) {
    unit_state* u = find_unit(unit);
    if (!u) continue;
    if ((!commit && u->whole) || u->in_write_whole > 0) {
      discard_unit(unit);
    } else {
      attempt([unit] { close_unit(unit); });
    }
  }
  for (int unit : {stdout_unit, stderr_unit}) attempt([unit] { close_unit(unit); });
  if (failed) throw *failed;
}

capture_unit::capture_unit(int unit) : unit_(unit), buffer_(new std::string) {
  unit_table::call in_call;
  unit_state& u = connected(unit, "capturing");
  flush_unit(unit, u);
  u.capture = buffer_;
}

capture_unit::~capture_unit() {
  unit_table::call in_call;
  if (unit_state* u = find_unit(unit_)) {
    u->wbuf.clear();
    u->line_open = false;
    u->capture = nullptr;
  }
  delete buffer_;
}

std::string capture_unit::text() const {
  unit_table::call in_call;
  std::string all = *buffer_;
  if (unit_state* u = find_unit(unit_)) all += u->wbuf;
  return all;
}

namespace {
std::string fed_input;
}

feed_stdin::feed_stdin(std::string input) {
  unit_table::call in_call;
  unit_state& u = connected(stdin_unit, "feeding");
  fed_input = std::move(input);
  u.feed = &fed_input;
  u.feed_pos = 0;
  u.rpos = u.rlen = 0;
  u.rbase = 0;
  u.in_record = false;
}

feed_stdin::~feed_stdin() {
  unit_table::call in_call;
  if (unit_state* u = find_unit(stdin_unit)) {
    u->feed = nullptr;
    u->rpos = u->rlen = 0;
    u->in_record = false;
  }
}

}  // namespace runtime
