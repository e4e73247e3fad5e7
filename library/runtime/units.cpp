#include "runtime/units.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <vector>

#include "runtime/stop.hpp"
#include "runtime/text.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_block_size = 1 << 16;
constexpr std::size_t write_flush_size = 1 << 16;

struct unit_state {
  std::string name;  // the name the unit was opened with, trailing blanks removed
  std::string path;  // the file open on disk: the name, or the new file of a whole unit
  std::string final_path;  // a whole unit: the file that its new file replaces when complete
  bool whole = false;
  bool deferred = false;  // a pipe or device, opened by the first read or write
  std::FILE* file = nullptr;
  bool standard = false;
  file_form form = file_form::formatted;
  bool can_write = false;       // the stream allows writing now
  bool cut_on_write = false;    // the first write cuts the file at the current position
  bool append = false;
  bool regular = true;        // a regular file, which can be cut and positioned
  bool line_reads = false;    // reads end at each line end, so that a line is had as soon as it arrives
  std::int64_t records = 0;

  // Formatted reading: bytes [rpos, rlen) of rbuf are unread; rbuf starts at
  // file offset rbase.
  std::vector<char> rbuf;
  std::size_t rpos = 0;
  std::size_t rlen = 0;
  std::uint64_t rbase = 0;
  bool at_eof = false;
  bool reading = false;
  bool in_record = false;  // a partial read stopped inside a record

  // Writing: bytes not yet handed to the file.
  std::string wbuf;
  bool line_open = false;

  // Stream access: the position of the stdio stream, when known.
  std::uint64_t stream_pos = 0;
  bool stream_pos_known = false;
  bool stream_last_write = false;

  // Test aids on the standard units.
  std::string* capture = nullptr;
  const std::string* feed = nullptr;
  std::size_t feed_pos = 0;
};

std::array<std::unique_ptr<unit_state>, 100> low_units;
std::map<int, std::unique_ptr<unit_state>> high_units;
bool standard_units_ready = false;

std::string errno_text(int err) { return std::strerror(err); }

std::unique_ptr<unit_state>* slot(int unit, bool create) {
  if (unit >= 0 && unit < static_cast<int>(low_units.size())) return &low_units[static_cast<std::size_t>(unit)];
  auto it = high_units.find(unit);
  if (it != high_units.end()) return &it->second;
  if (!create) return nullptr;
  return &high_units[unit];
}

void ensure_standard_units() {
  if (standard_units_ready) return;
  standard_units_ready = true;
  auto make = [](int unit, std::FILE* f, bool writable) {
    auto u = std::make_unique<unit_state>();
    u->file = f;
    u->standard = true;
    u->can_write = writable;
    u->regular = false;
    u->line_reads = !writable;
    low_units[static_cast<std::size_t>(unit)] = std::move(u);
  };
  make(stderr_unit, stderr, true);
  make(stdin_unit, stdin, false);
  make(stdout_unit, stdout, true);
}

unit_state* find_unit(int unit) {
  ensure_standard_units();
  auto* s = slot(unit, false);
  return (s && *s) ? s->get() : nullptr;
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

// A text unit on a regular file does its own buffering and reads in blocks;
// one on a pipe, terminal or device reads through the C library's buffer.
void set_text_buffering(const unit_state& u, std::FILE* f) {
  if (u.regular) {
    std::setvbuf(f, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  }
}

// A failure of the system call just made, as an outcome: its error number
// (EIO when it left none) and the message naming the unit.
io_result system_failure(std::string_view action, int unit, const unit_state& u, int err) {
  if (err == 0) err = EIO;
  return io_result{err, std::string(action) + " " + unit_label(unit, &u) + ": " + errno_text(err)};
}

// Hands the pending output to the file.  A failure drops what was pending;
// failures on standard error cannot be reported anywhere and are ignored.
io_result try_flush(int unit, unit_state& u) {
  if (u.capture) {
    u.capture->append(u.wbuf);
    u.wbuf.clear();
    return {};
  }
  // Only a regular file is written without the C library's buffer.
  bool library_buffered = u.can_write && !u.regular;
  if (!u.file || (u.wbuf.empty() && !library_buffered)) return {};
  errno = 0;
  std::size_t n = u.wbuf.empty() ? 0 : std::fwrite(u.wbuf.data(), 1, u.wbuf.size(), u.file);
  bool failed = n != u.wbuf.size();
  int err = errno;
  u.wbuf.clear();
  if (library_buffered && std::fflush(u.file) != 0) {
    failed = true;
    err = errno;
  }
  if (!failed || unit == stderr_unit) return {};
  std::clearerr(u.file);
  return system_failure("writing", unit, u, err);
}

void flush_unit(int unit, unit_state& u) {
  io_result flushed = try_flush(unit, u);
  if (!flushed.ok()) io_failure(flushed.message);
}

// Before anything goes to standard error, standard output is brought up to
// date, so that the two streams keep their order when they share a terminal.
void before_write(int unit) {
  if (unit == stderr_unit) {
    if (unit_state* out = find_unit(stdout_unit); out && !out->wbuf.empty()) flush_unit(stdout_unit, *out);
  }
}

void after_write(int unit, unit_state& u) {
  if (unit == stderr_unit || u.wbuf.size() >= write_flush_size) flush_unit(unit, u);
}

// Opens a pipe or device whose opening waited for its first use: for reading
// or for writing.
io_result open_deferred(int unit, unit_state& u, bool for_writing) {
  errno = 0;
  std::FILE* f = std::fopen(u.path.c_str(), for_writing ? (u.append ? "ab" : "wb") : "rb");
  if (!f) return system_failure(for_writing ? "writing" : "reading", unit, u, errno);
  u.file = f;
  u.deferred = false;
  u.can_write = for_writing;
  set_text_buffering(u, f);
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
    std::FILE* f = std::freopen(u.path.c_str(), "r+b", u.file);
    if (!f) {
      int err = errno;
      u.file = nullptr;
      return system_failure("writing", unit, u, err);
    }
    u.file = f;
    set_text_buffering(u, f);
    u.can_write = true;
  }
  if (u.regular) {
    std::error_code ec;
    fs::resize_file(fs::path(u.path), pos, ec);
    if (ec) return io_result{ec.value(), "writing " + unit_label(unit, &u) + ": " + ec.message()};
    if (std::fseek(u.file, static_cast<long>(pos), SEEK_SET) != 0) return system_failure("writing", unit, u, errno);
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

// Reads up to the block size, stopping after a line end: a read returns as
// soon as a line has arrived.  A failure after some bytes hands those out
// first and is reported by the next read.
std::size_t read_line_piece(std::FILE* f, char* buffer, std::size_t size) {
  std::size_t n = 0;
  if (std::ferror(f)) return 0;
  while (n < size) {
    int c = getc_unlocked(f);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

// Fills the read buffer with the next block (or line, on a unit read line
// by line); on a failure, the outcome says why.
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
  if (u.at_eof || !u.file) return fill::end;
  if (u.rbuf.size() < read_block_size) u.rbuf.resize(read_block_size);
  u.rbase += u.rlen;
  u.rpos = 0;
  u.rlen = 0;
  errno = 0;
  std::size_t n = u.line_reads ? read_line_piece(u.file, u.rbuf.data(), read_block_size)
                               : std::fread(u.rbuf.data(), 1, read_block_size, u.file);
  if (n == 0) {
    if (std::ferror(u.file)) {
      int err = errno;
      std::clearerr(u.file);
      failure = system_failure("reading", unit, u, err);
      return fill::failed;
    }
    u.at_eof = true;
    return fill::end;
  }
  u.rlen = n;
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
  if (!u.reading && !u.standard && !u.append) {
    u.reading = true;
  }
  return u;
}

io_result refuse(int code, std::string message) { return io_result{code, std::move(message)}; }

std::FILE* open_file(const std::string& path, const char* mode, int& err) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), mode);
  err = f ? 0 : (errno ? errno : EIO);
  return f;
}

bool under_proc(const fs::path& p) {
  const std::string& s = p.native();
  return s.rfind("/proc/", 0) == 0;
}

// Where an output written whole goes.  final is the file that the name
// leads to through its links; direct means that the name is written as it
// stands: a device, pipe, socket or terminal, or a name whose links the
// kernel resolves otherwise than their text says (the open files of a
// process under /proc).
struct output_place {
  fs::path final;
  bool direct = false;
  bool exists = false;
};

// st is the name's status (links followed); the name is no folder.
io_result place_output(const std::string& name, const fs::file_status& st, const std::string& shown,
                       output_place& place) {
  std::error_code ec;
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    place.direct = true;
    return {};
  }
  fs::path p = name;
  for (int links = 0;; ++links) {
    if (under_proc(p)) {
      place.direct = true;
      return {};
    }
    if (fs::symlink_status(p, ec).type() != fs::file_type::symlink) break;
    if (links == 40) return refuse(ELOOP, "cannot open " + shown + ": " + errno_text(ELOOP));
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return refuse(ec.value(), "cannot open " + shown + ": " + ec.message());
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  place.exists = fs::exists(st);
  // The links, read as text, must lead where the kernel leads the name.
  if (place.exists && !fs::equivalent(p, fs::path(name), ec)) {
    place.direct = true;
    return {};
  }
  // One spelling of the place, so that units can be compared by it.
  place.final = fs::weakly_canonical(p, ec);
  if (ec) place.final = p;
  return {};
}

// A name for the new file beside the final one that no file has yet: it
// starts with a point, so that listings and patterns pass over it, and keeps
// the final name short enough for any folder.
std::string beside_name(const fs::path& final, std::uint64_t tag) {
  std::string base = final.filename().native();
  if (base.size() > 200) base.resize(200);
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(digits[(tag >> (4 * i)) & 0xfu]);
  fs::path beside = final.parent_path() / ("." + base + "." + suffix + ".part");
  return beside.native();
}

std::uint64_t next_tag() {
  static std::mt19937_64 tags{std::random_device{}()};
  return tags();
}

// Opens an output written whole: the new file beside its final file, or the
// name itself where it is written directly.
io_result open_whole(unit_state& u, const fs::file_status& st, const std::string& shown, const open_options& options,
                     std::FILE*& f) {
  output_place place;
  if (io_result placed = place_output(u.name, st, shown, place); !placed.ok()) return placed;
  const bool stream = options.form == file_form::stream;
  int err = 0;
  if (place.direct && !stream) {
    // A text or record unit on a pipe or device is opened by its first
    // write, as every such unit is.
    u.deferred = true;
    return {};
  }
  u.can_write = true;
  if (place.direct) {
    f = open_file(u.path, "wb", err);
    if (!f) return refuse(err, "cannot open " + shown + ": " + errno_text(err));
    return {};
  }
  if (place.exists) {
    // A file that may not be written is not replaced either.
    std::FILE* probe = open_file(place.final.native(), "ab", err);
    if (!probe) return refuse(err, "cannot open " + shown + ": " + errno_text(err));
    std::fclose(probe);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string beside = beside_name(place.final, next_tag());
    f = open_file(beside, stream ? "wbx" : "w+bx", err);
    if (f) {
      u.path = std::move(beside);
      u.final_path = place.final.native();
      u.whole = true;
      return {};
    }
    if (err != EEXIST) break;
  }
  return refuse(err, "cannot open " + shown + ": " + errno_text(err));
}

// Puts the complete new file of a whole unit in place of its final file,
// with the permission bits of the file it replaces.
io_result put_in_place(const unit_state& u) {
  std::error_code ec;
  const fs::file_status old = fs::status(fs::path(u.final_path), ec);
  if (fs::is_regular_file(old)) {
    fs::permissions(fs::path(u.path), old.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
    if (ec) return io_result{ec.value(), ec.message()};
  }
  fs::rename(fs::path(u.path), fs::path(u.final_path), ec);
  if (ec) return io_result{ec.value(), ec.message()};
  return {};
}

void remove_new_file(const unit_state& u) {
  std::error_code ec;
  if (u.whole) fs::remove(fs::path(u.path), ec);
}

// The unit, taken out of the table.
std::unique_ptr<unit_state> take_unit(int unit) {
  std::unique_ptr<unit_state> owned = std::move(*slot(unit, false));
  if (unit >= static_cast<int>(low_units.size())) high_units.erase(unit);
  return owned;
}

}  // namespace

io_result open_unit(int unit, std::string_view raw_name, const open_options& options) {
  ensure_standard_units();
  std::string_view name = trim_right(raw_name);
  std::string shown = runtime::quoted(name);
  if (find_unit(unit)) return refuse(EBUSY, "cannot open " + shown + ": unit " + std::to_string(unit) + " is already in use");
  if (name.empty()) return refuse(EINVAL, "cannot open a file without a name");
  if (name.find('\0') != std::string_view::npos) return refuse(EINVAL, "cannot open " + shown + ": the name holds a NUL byte");
  std::string path(name);
  if (auto other = unit_of_file(path)) {
    return refuse(EBUSY, "cannot open " + shown + ": it is already open on unit " + std::to_string(*other));
  }
  std::error_code ec;
  fs::file_status st = fs::status(fs::path(path), ec);
  bool exists = fs::exists(st);
  if (exists && fs::is_directory(st)) return refuse(EISDIR, "cannot open " + shown + ": " + errno_text(EISDIR));
  // A pipe, terminal or device: opening it may wait for its other end, and
  // it can be neither emptied nor replaced.
  const bool special = exists && !fs::is_regular_file(st);

  auto u = std::make_unique<unit_state>();
  u->name = path;
  u->path = path;
  u->form = options.form;
  std::FILE* f = nullptr;
  int err = 0;
  auto attempt = [&](const char* mode) {
    f = open_file(path, mode, err);
    return f != nullptr;
  };

  const bool writes_from_start = options.form == file_form::stream ? options.action == stream_action::write
                                                                     : !options.append;
  if (options.status == file_status::old_file && !exists && options.form != file_form::stream) {
    return refuse(ENOENT, "cannot open " + shown + ": " + errno_text(ENOENT));
  }
  if (options.whole && writes_from_start) {
    if (options.status == file_status::new_file && exists) {
      return refuse(EEXIST, "cannot open " + shown + ": " + errno_text(EEXIST));
    }
    if (io_result opened = open_whole(*u, st, shown, options, f); !opened.ok()) return opened;
  } else if (options.form == file_form::stream) {
    if (options.action == stream_action::read) {
      attempt("rb");
    } else {
      attempt("wb");
      u->can_write = true;
    }
  } else if (special && options.status != file_status::new_file) {
    // A pipe or device, whatever the status: opened by its first use.
    u->deferred = true;
    u->append = options.append;
  } else if (options.append) {
    u->append = true;
    u->can_write = true;
    const char* mode = options.status == file_status::new_file ? "abx" : "ab";
    if (options.status == file_status::replace) mode = "wb";
    attempt(mode);
  } else if (options.status == file_status::new_file) {
    if (attempt("w+bx")) u->can_write = true;
  } else if (options.status == file_status::replace) {
    if (attempt("w+b")) u->can_write = true;
  } else {
    // old or unknown: keep the content; the first write cuts the file there.
    if (!attempt("rb") && err == ENOENT && options.status == file_status::unknown) {
      if (attempt("w+bx")) {
        u->can_write = true;
      } else if (err == EEXIST) {
        attempt("rb");
      }
    }
    if (f && !u->can_write) u->cut_on_write = true;
  }
  if (!f && !u->deferred) return refuse(err ? err : EIO, "cannot open " + shown + ": " + errno_text(err ? err : EIO));
  // A pipe, terminal or device is read line by line as its lines arrive,
  // through a buffer of the C library; a regular file is read in blocks.
  // What is open is a regular file unless the name was none: a file made
  // here, or the new file of a whole unit, is one.
  u->regular = !special;
  if (options.form == file_form::stream) {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    u->stream_pos_known = true;
    // A file written from its start is written in order: no positioning is
    // needed until a write goes elsewhere, so that a pipe takes it.
    u->stream_last_write = u->can_write;
  } else {
    u->line_reads = !u->regular;
    if (f) set_text_buffering(*u, f);
  }
  u->file = f;
  *slot(unit, true) = std::move(u);
  return {};
}

void close_unit(int unit, bool remove_file) {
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
  std::unique_ptr<unit_state> owned = take_unit(unit);
  const std::string& name = owned->name;
  std::string failure;
  if (!owned->wbuf.empty()) {
    std::size_t n = std::fwrite(owned->wbuf.data(), 1, owned->wbuf.size(), owned->file);
    if (n != owned->wbuf.size()) failure = errno_text(errno);
  }
  if (owned->file) {
    if (std::fclose(owned->file) != 0 && failure.empty()) failure = errno_text(errno);
    owned->file = nullptr;
  }
  if (owned->whole) {
    if (failure.empty() && !remove_file) {
      io_result placed = put_in_place(*owned);
      if (placed.ok()) return;
      failure = placed.message;
    }
    remove_new_file(*owned);
    if (!failure.empty()) io_failure("writing file " + runtime::quoted(name) + ": " + failure);
    return;
  }
  if (!failure.empty()) io_failure("writing file " + runtime::quoted(name) + ": " + failure);
  if (remove_file) {
    std::error_code ec;
    if (!fs::remove(fs::path(owned->path), ec) || ec) {
      io_failure("deleting file " + runtime::quoted(name) + ": " + (ec ? ec.message() : std::string("it is gone")));
    }
  }
}

void discard_unit(int unit) {
  unit_state* u = find_unit(unit);
  if (!u) return;
  if (u->standard) {
    // Standard output and error keep what was written to them so far.
    try_flush(unit, *u);
    return;
  }
  std::unique_ptr<unit_state> owned = take_unit(unit);
  if (owned->file) std::fclose(owned->file);
  owned->file = nullptr;
  remove_new_file(*owned);
}

bool unit_is_open(int unit) { return find_unit(unit) != nullptr; }

void write_whole(int unit, const std::function<void()>& write) {
  try {
    write();
    close_unit(unit);
  } catch (const stop_exception&) {
    discard_unit(unit);
    throw;
  } catch (const std::bad_alloc&) {
    discard_unit(unit);
    throw;
  }
}

bool unit_takes_text(int unit, bool for_writing) {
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

std::optional<int> unit_of_file(std::string_view name) {
  ensure_standard_units();
  // A unit written whole holds its final file only by name until it is
  // complete: the place its links lead to is compared as well.
  std::optional<std::string> place;
  auto final_place = [&]() -> const std::string& {
    if (!place) {
      output_place p;
      std::error_code ec;
      const std::string n(trim_right(name));
      const fs::file_status st = fs::status(fs::path(n), ec);
      const bool placed = !n.empty() && !fs::is_directory(st) && place_output(n, st, n, p).ok() && !p.direct;
      place = placed ? p.final.native() : std::string();
    }
    return *place;
  };
  auto check = [&](const std::unique_ptr<unit_state>& u) {
    if (!u || u->standard) return false;
    if (same_file(u->name, name)) return true;
    return u->whole && !final_place().empty() && u->final_path == final_place();
  };
  for (std::size_t i = 0; i < low_units.size(); ++i) {
    if (check(low_units[i])) return static_cast<int>(i);
  }
  for (auto& [unit, u] : high_units) {
    if (check(u)) return unit;
  }
  return std::nullopt;
}

std::string unit_file_name(int unit) {
  unit_state* u = find_unit(unit);
  return u ? u->name : std::string();
}

std::string unit_description(int unit) { return unit_label(unit, find_unit(unit)); }

bool read_record(int unit, std::string& line, std::size_t max_length) {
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
  unit_state& u = connected(unit, "rewinding");
  if (u.line_open) {
    u.wbuf.push_back('\n');
    u.line_open = false;
  }
  flush_unit(unit, u);
  if (u.standard || u.feed) return;
  if (u.file && std::fseek(u.file, 0, SEEK_SET) != 0) io_failure("rewinding " + unit_label(unit, &u) + ": " + errno_text(errno));
  u.rpos = u.rlen = 0;
  u.rbase = 0;
  u.at_eof = false;
  u.records = 0;
  u.reading = false;
  if (!u.append) u.cut_on_write = true;
  if (u.file) std::clearerr(u.file);
}

std::int64_t unit_record_number(int unit) {
  unit_state* u = find_unit(unit);
  return u ? u->records : 0;
}

void write_unformatted_record(int unit, std::span<const unsigned char> payload) {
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

void seek_stream(int unit, unit_state& u, std::uint64_t offset, bool for_write) {
  if (u.stream_pos_known && u.stream_pos == offset && u.stream_last_write == for_write) return;
  if (std::fseek(u.file, static_cast<long>(offset), SEEK_SET) != 0) {
    io_failure("positioning in " + unit_label(unit, &u) + ": " + errno_text(errno));
  }
  u.stream_pos = offset;
  u.stream_pos_known = true;
  u.stream_last_write = for_write;
}
}  // namespace

std::size_t read_bytes_at(int unit, std::uint64_t offset, std::span<unsigned char> buffer) {
  unit_state& u = stream_unit(unit, "reading from");
  if (buffer.empty()) return 0;
  seek_stream(unit, u, offset, false);
  std::size_t n = std::fread(buffer.data(), 1, buffer.size(), u.file);
  if (n < buffer.size() && std::ferror(u.file)) io_failure("reading " + unit_label(unit, &u) + ": " + errno_text(errno));
  if (n < buffer.size()) {
    std::clearerr(u.file);
    u.stream_pos_known = false;
  } else {
    u.stream_pos = offset + n;
  }
  return n;
}

void write_bytes_at(int unit, std::uint64_t offset, std::span<const unsigned char> bytes) {
  unit_state& u = stream_unit(unit, "writing to");
  if (!u.can_write) io_failure("writing " + unit_label(unit, &u) + ": the file is open for reading only");
  if (bytes.empty()) return;
  seek_stream(unit, u, offset, true);
  std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), u.file);
  if (n != bytes.size()) io_failure("writing " + unit_label(unit, &u) + ": " + errno_text(errno));
  u.stream_pos = offset + n;
}

std::uint64_t stream_size(int unit) {
  unit_state& u = stream_unit(unit, "measuring");
  if (std::fflush(u.file) != 0) io_failure("writing " + unit_label(unit, &u) + ": " + errno_text(errno));
  std::error_code ec;
  auto size = fs::file_size(fs::path(u.path), ec);
  if (ec) io_failure("measuring " + unit_label(unit, &u) + ": " + ec.message());
  return size;
}

void close_all_units(bool commit) {
  ensure_standard_units();
  std::vector<int> open;
  for (std::size_t i = 0; i < low_units.size(); ++i) {
    if (low_units[i] && !low_units[i]->standard) open.push_back(static_cast<int>(i));
  }
  for (auto& [unit, u] : high_units) open.push_back(unit);
  std::optional<stop_exception> failed;
  auto attempt = [&failed](auto&& close) {
    try {
      close();
    } catch (const stop_exception& s) {
      if (!failed) failed = s;
    }
  };
  for (int unit : open) {
    if (!commit && find_unit(unit)->whole) {
      discard_unit(unit);
    } else {
      attempt([unit] { close_unit(unit); });
    }
  }
  for (int unit : {stdout_unit, stderr_unit}) attempt([unit] { close_unit(unit); });
  if (failed) throw *failed;
}

capture_unit::capture_unit(int unit) : unit_(unit), buffer_(new std::string) {
  unit_state& u = connected(unit, "capturing");
  flush_unit(unit, u);
  u.capture = buffer_;
}

capture_unit::~capture_unit() {
  if (unit_state* u = find_unit(unit_)) {
    u->wbuf.clear();
    u->line_open = false;
    u->capture = nullptr;
  }
  delete buffer_;
}

std::string capture_unit::text() const {
  std::string all = *buffer_;
  if (unit_state* u = find_unit(unit_)) all += u->wbuf;
  return all;
}

namespace {
std::string fed_input;
}

feed_stdin::feed_stdin(std::string input) {
  unit_state& u = connected(stdin_unit, "feeding");
  fed_input = std::move(input);
  u.feed = &fed_input;
  u.feed_pos = 0;
  u.rpos = u.rlen = 0;
  u.rbase = 0;
  u.in_record = false;
}

feed_stdin::~feed_stdin() {
  if (unit_state* u = find_unit(stdin_unit)) {
    u->feed = nullptr;
    u->rpos = u->rlen = 0;
    u->in_record = false;
  }
}

namespace {

// A caller of the library that returns from its own main, or calls exit,
// still gets every file it wrote, as the program frame gives it; a failure
// there is the run's failure.  Defined last, so that it is destroyed before
// the unit table it closes.
struct close_at_exit {
  ~close_at_exit() {
    try {
      close_all_units();
    } catch (const stop_exception& s) {
      std::fflush(nullptr);
      std::_Exit(s.status);
    }
  }
} closer;

}  // namespace

}  // namespace runtime
