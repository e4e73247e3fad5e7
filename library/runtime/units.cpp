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
#include "runtime/open_statuses.hpp"
#include "runtime/output_place.hpp"
#include "runtime/output_walk.hpp"
#include "runtime/stop.hpp"
#include "runtime/text.hpp"
#include "runtime/unit_io.hpp"
#include "runtime/unit_table.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
namespace d = runtime::descriptors;
namespace place = runtime::output_place;

using unit_table::unit_state;
using namespace unit_io;

io_result refuse(int code, std::string message) { return io_result{code, std::move(message)}; }

unit_state* find_unit(int unit) { return unit_table::find(unit); }

bool any_file_unit_open() {
  bool any = false;
  unit_table::for_each([&](int, const unit_state& u) { any = any || !u.standard; });
  return any;
}

using place::new_file_key;

// Whether the unit holds the file that a name leads to (st: its status,
// when it exists) or, written whole, is to make it (key: where it goes).
bool holds(const unit_state& u, const struct stat* st, const new_file_key* key) {
  if (u.standard) return false;
  if (u.whole) return (st && u.out.holds(st->st_dev, st->st_ino)) || (key && u.out.makes(*key));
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
  std::optional<new_file_key> key = place::key_of(where);
  return key ? unit_holding(nullptr, &*key) : std::nullopt;
}

io_result refuse_held(const std::string& shown, int other) {
  return refuse(EBUSY, "cannot open " + shown + ": it is already open on unit " + std::to_string(other));
}

io_result refuse_open(const std::string& shown, int err) {
  return refuse(err, "cannot open " + shown + ": " + d::error_text(err));
}

namespace statuses = runtime::open_statuses;

// Opens an output written whole (see output_place), as the status's rule
// allows: a missing file is refused where it must exist, and "new" is one
// exclusive create of the file, written as it stands.
io_result open_whole(unit_state& u, const std::string& shown, const open_options& options,
                     const statuses::rule& rule) {
  output_walk::place where;
  if (int err = output_walk::walk(u.name, where); err != 0) return refuse_open(shown, err);
  if (any_file_unit_open()) {
    std::optional<new_file_key> key = awaits_new_file() ? place::key_of(where) : std::nullopt;
    if (auto other = unit_holding(where.exists ? &where.st : nullptr, key ? &*key : nullptr)) {
      return refuse_held(shown, *other);
    }
  }
  if (rule.must_exist && !where.exists) return refuse_open(shown, ENOENT);
  const bool stream = options.form == file_form::stream;
  if (int err = place::open(u.name, std::move(where), !stream, rule.made_new, u.out); err != 0) {
    return refuse_open(shown, err);
  }
  u.whole = true;
  u.can_write = u.out.fd() >= 0;
  return {};
}

// Closes a unit that is out of the table: its pending text is written and a
// whole unit is put in place.  The failure, as a message, or empty.
std::string finish_unit(unit_state& u) {
  std::string failure;
  if (int err = write_pending(u); err != 0) failure = d::error_text(err);
  if (u.whole) {
    // Another process's lock on the file is waited for, and a wait beyond
    // a short grace is told.
    auto waiting = [&u](pid_t holder) {
      write_record(stderr_unit, "Note: waiting for another process's lock on file " + runtime::quoted(u.name) +
                                    (holder > 0 ? " (process " + std::to_string(holder) + ")" : ""));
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
  int fd = -1;
  {
    // A named pipe's open waits for its writer, maybe for ever: the end of
    // the process does not wait for it, and the thread's cancellation ends
    // it (the unit is not in the table yet).
    unit_table::outside_call waits(*u);
    d::cancellable_wait cancellable;
    fd = d::open_descriptor(u->name.c_str(), O_RDONLY);
  }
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
  d::act_on_cancellation();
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
  const statuses::use how = options.form == file_form::stream ? statuses::use::stream_write
                            : options.append                  ? statuses::use::append
                                                              : statuses::use::records;
  const statuses::rule& rule = statuses::rule_for(how, options.status);
  if (options.whole && writes_from_start) {
    if (io_result opened = open_whole(*u, shown, options, rule); !opened.ok()) return opened;
    unit_table::opened_whole(*u);
    return enter_opened(unit, u, shown);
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
  if (rule.must_exist && !exists) return refuse_open(shown, ENOENT);
  int fd = -1;
  int err = 0;
  bool made = false;  // the open may have made the file
  auto attempt = [&](int flags) {
    fd = d::open_descriptor(path, flags, 0666);
    err = fd < 0 ? (errno ? errno : EIO) : 0;
    made = (flags & O_CREAT) != 0;
    return fd >= 0;
  };
  u->append = how == statuses::use::append;
  if (special && rule.defers_special) {
    // A pipe or device: opened by its first use.
    u->deferred = true;
  } else if (attempt(rule.flags)) {
    u->can_write = rule.writes;
  } else if (err == ENOENT && rule.makes_missing) {
    if (attempt(O_RDWR | O_CREAT | O_EXCL)) {
      u->can_write = true;
    } else if (err == EEXIST) {
      attempt(rule.flags);  // made by another meanwhile
    }
  }
  // A unit that keeps the file's content has the file cut by its first write.
  if (fd >= 0 && !u->can_write) u->cut_on_write = true;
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
  d::act_on_cancellation();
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
    // A unit that another thread waits on, maybe for ever, is left alone.
    if (!u || u->waiting.load()) continue;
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
