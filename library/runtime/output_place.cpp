#include "runtime/output_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/descriptors.hpp"
#include "runtime/hidden_names.hpp"
#include "runtime/output_files.hpp"
#include "runtime/output_in_place.hpp"
#include "runtime/output_renamed.hpp"
#include "runtime/output_route.hpp"

namespace runtime::output_place {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
namespace renamed = runtime::output_renamed;
namespace in_place = runtime::output_in_place;
using d::owned_fd;
using files::outcome;
using next = files::outcome::next;

namespace {

struct direct_state {
  owned_fd file;
  bool regular = false;       // a regular file (named through /proc, or one of /proc), which can be positioned
  bool as_it_stands = false;  // a name through /proc's links, opened as the shell's ">" opens it
};

// A new output made under its final name by one exclusive create (status
// "new"), written as it stands: entered for removal on an ending signal
// until its end, and removed where it is discarded.
struct made_state {
  files::new_file file;
};

// The output's file as the open settled it.
struct identity {
  bool known = false;  // the file it is
  dev_t dev = 0;
  ino_t ino = 0;
  bool makes = false;  // the new file it is to make: base in the folder
  int folder = -1;     // (the final file's folder, open until the output's end)
  std::string base;
};

}  // namespace

struct target::state {
  std::string name;        // as the output was opened by
  files::final_file file;  // the final file, as the last look at the name found it
  std::variant<direct_state, renamed::state, in_place::state, made_state> route;
  identity id;
};

namespace {

constexpr int most_looks = 8;  // looks at a name that keeps changing before it is given up

void know_file(identity& id, const struct stat& st) {
  id.known = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
}

// The record of the final file, from a look at its name (its folder moves
// into the record).
void take_record(target::state& t, output_walk::place& where) {
  t.file.folder = std::move(where.folder);
  t.file.base = where.base;
  t.file.exists = where.exists;
  t.file.through_link = where.link;
  t.file.found = where.st;
}

// The name is looked at again: in the folder its last look found, or from
// its start where it was opened as it stands.
int look_at_again(target::state& t, output_walk::place& where) {
  if (!t.file.folder) return output_walk::walk(t.name, where);
  return output_walk::look_at(std::move(t.file.folder), t.file.base, t.name, where);
}

// Writing in place begins on the final file of the record: the content so
// far (none at the open) goes on as the staged content.  At the output's
// open (at_open), the file it is becomes the output's identity.
outcome start_in_place(target::state& t, bool at_open, owned_fd content) {
  owned_fd final;
  if (outcome o = in_place::open_final(t.file, at_open, final); !o.done()) return o;
  if (at_open) {
    struct stat st {};
    if (t.file.exists) {
      know_file(t.id, t.file.found);
    } else if (::fstat(final.get(), &st) == 0) {
      know_file(t.id, st);
    }
  }
  in_place::state& p = t.route.emplace<in_place::state>();
  return in_place::begin(p, std::move(final), t.file, std::move(content));
}

// The one way from the renamed route to writing in place: at the open,
// when the new file cannot be had; while writing, when it fills its file
// system; at the end, when the rename is refused or the name was taken by
// a file written in place.  The new file's content so far goes on as the
// staged content.  After the open, a name that leads elsewhere again fails
// with why the output went in place.
outcome continue_in_place(target::state& t, bool at_open, int why) {
  owned_fd content = renamed::take_content(t.file, std::get<renamed::state>(t.route));
  outcome o = start_in_place(t, at_open, std::move(content));
  if (o.is == next::look_again && !at_open) o = outcome::of(why != 0 ? why : EEXIST);
  if (!o.done()) t.route = direct_state{};
  return o;
}

outcome open_renamed(target::state& t, const struct stat& folder_st, const std::vector<std::string>& labels,
                     bool at_open) {
  renamed::state& r = t.route.emplace<renamed::state>();
  const outcome o = renamed::open(t.file, folder_st, labels, r);
  if (o.is == next::in_place) return continue_in_place(t, at_open, 0);
  if (!o.done() || !at_open) return o;
  if (t.file.exists) {
    know_file(t.id, t.file.found);
  } else {
    t.id.makes = true;
    t.id.folder = t.file.folder.get();
    t.id.base = t.file.base;
  }
  return o;
}

// Opens the direct output with the flags.  A name through /proc's links is
// opened as it stands.  A device, pipe, socket or file of /proc found in a
// folder is opened there for writing without being made or cut (and
// without following a link that was not there), and looked at: a regular
// file there now, its name switched meanwhile, is never written directly,
// and the name is looked at again.
outcome open_direct_file(target::state& t, int flags, bool at_open) {
  direct_state& s = std::get<direct_state>(t.route);
  const bool checked = !s.as_it_stands && (flags & O_ACCMODE) != O_RDONLY;
  if (checked) flags = (flags & ~(O_CREAT | O_TRUNC)) | (t.file.through_link ? 0 : O_NOFOLLOW);
  const int fd = t.file.folder ? d::open_descriptor(t.file.base.c_str(), flags, 0666, t.file.folder.get())
                               : d::open_descriptor(t.name.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno ? errno : EIO;
    return checked && (err == ENOENT || err == ELOOP) ? outcome::look_again() : outcome::of(err);
  }
  s.file = owned_fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return outcome::of(errno);
  s.regular = S_ISREG(st.st_mode);
  if (checked && s.regular && !output_walk::on_proc_file(fd)) {
    s.file.close();
    return outcome::look_again();
  }
  // A regular file named through /proc, perhaps made by this open: the
  // file it is, whatever other name a later open gives it.
  if (at_open && s.regular) know_file(t.id, st);
  return {};
}

outcome open_direct(target::state& t, output_walk::place& where, bool defer, bool at_open) {
  direct_state& s = t.route.emplace<direct_state>();
  if (where.own_fd >= 0) {
    int flags = ::fcntl(where.own_fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      int fd = ::fcntl(where.own_fd, F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) {
        // Written on from where that descriptor stands, never positioned.
        s.file = owned_fd(fd);
        if (at_open) know_file(t.id, where.st);
        return {};
      }
    }
  }
  take_record(t, where);
  s.as_it_stands = where.as_it_stands;
  if (at_open && where.exists) know_file(t.id, where.st);
  if (defer && where.exists && !S_ISREG(where.st.st_mode)) return {};
  return open_direct_file(t, O_WRONLY | O_CREAT | O_TRUNC, at_open);
}

// Makes the output's file under its final name (where, a missing name in
// its folder) by one exclusive create: the name is refused where any file
// is there, a link included.  0, or the system's error number.
int open_made(target::state& t, output_walk::place& where) {
  // A name without a folder of its own is a link through /proc.
  if (!where.folder) return EEXIST;
  take_record(t, where);
  made_state& m = t.route.emplace<made_state>();
  const int folder = t.file.folder.get();
  if (int err = files::create_entered(folder, t.file.base, m.file); err != 0) return err;
  struct stat st {};
  if (::fstat(m.file.fd.get(), &st) != 0) return errno;
  know_file(t.id, st);
  return 0;
}

// One look at the name: the route its facts choose, opened.  After the
// output's open, a file planted in a shared folder refuses it (see
// output_route::facts).
outcome open_once(target::state& t, output_walk::place& where, bool defer, bool at_open) {
  if (where.what == output_walk::found::direct) return open_direct(t, where, defer, at_open);
  std::vector<std::string> labels;
  const output_route::facts f = output_route::read_facts(where, labels);
  take_record(t, where);
  if (f.planted && !at_open) return outcome::of(EACCES);
  if (output_route::choose(f) == output_route::route::in_place) return start_in_place(t, at_open, {});
  return open_renamed(t, where.folder_st, labels, at_open);
}

// Places the output from a look at its name (where): the one place that
// decides again, while a step finds that the name leads elsewhere than the
// look found, up to most_looks times.  at_open: the output's open, which
// settles its identity (else the first use of a pipe or device).  0, or
// the system's error number.
int place(target::state& t, output_walk::place& where, bool defer, bool at_open) {
  for (int looks = 1;; ++looks) {
    const outcome o = open_once(t, where, defer, at_open);
    if (o.done()) return 0;
    t.route = direct_state{};
    if (at_open) t.id = identity{};
    if (o.is == next::failed) return o.error;
    if (looks == most_looks) return EAGAIN;
    if (int err = look_at_again(t, where); err != 0) return err;
  }
}

// A new output's name was taken by another file meanwhile: the name is
// looked at again.  look_again where the new file is to be renamed onto
// what is there now (a file that a rename changes nothing of, or none
// again), in_place where that is written in place; a device or pipe there
// fails, and so does a file planted in a shared folder (see
// output_route::facts).
outcome look_at_taken_name(target::state& t) {
  output_walk::place now;
  const int err = output_walk::look_at(std::move(t.file.folder), t.file.base, t.name, now);
  std::vector<std::string> labels;
  const bool direct = now.what == output_walk::found::direct;
  const output_route::facts f = err == 0 && !direct ? output_route::read_facts(now, labels) : output_route::facts{};
  t.file.folder = std::move(now.folder);
  if (err != 0) return outcome::of(err);
  if (direct) return outcome::of(EEXIST);
  if (f.planted) return outcome::of(EACCES);
  t.file.exists = now.exists;
  t.file.through_link = now.link;
  t.file.found = now.st;
  return output_route::choose(f) == output_route::route::in_place ? outcome::in_place() : outcome::look_again();
}

// The renamed route's end, where a new output's name may have been taken
// meanwhile.
outcome commit_renamed(target::state& t) {
  for (int looks = 1;; ++looks) {
    outcome o = renamed::commit(t.file, std::get<renamed::state>(t.route));
    if (o.is == next::look_again) o = looks < most_looks ? look_at_taken_name(t) : outcome::of(EEXIST);
    if (o.is == next::in_place) return continue_in_place(t, false, o.error);
    if (o.is != next::look_again) return o;
  }
}

// The output's end: its new file (if any is left) dropped, and the
// record closed.
void end(target::state& t) {
  if (auto* r = std::get_if<renamed::state>(&t.route)) files::drop(t.file.folder.get(), r->file);
  if (auto* m = std::get_if<made_state>(&t.route)) files::drop(t.file.folder.get(), m->file);
  t.route = direct_state{};
  t.file = files::final_file{};
  t.id = identity{};
}

}  // namespace

target::target() : state_(new state) {}
target::~target() {
  if (state_) discard(*this);
  delete state_;
}
target::target(target&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
target& target::operator=(target&& other) noexcept {
  if (this != &other) {
    if (state_) discard(*this);
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

int target::fd() const {
  if (const auto* r = std::get_if<renamed::state>(&state_->route)) return r->file.fd.get();
  if (const auto* p = std::get_if<in_place::state>(&state_->route)) return p->stage.fd();
  if (const auto* m = std::get_if<made_state>(&state_->route)) return m->file.fd.get();
  return std::get<direct_state>(state_->route).file.get();
}

int target::open_late(int flags) {
  target::state& t = *state_;
  const outcome o = open_direct_file(t, flags, false);
  if (o.is != next::look_again) return o.error;
  // A regular file there now: the output is placed again, from its start,
  // where its name leads now.
  t.route = direct_state{};
  output_walk::place where;
  if (int err = look_at_again(t, where); err != 0) return err;
  return place(t, where, false, false);
}

bool target::positionable() const {
  if (const auto* s = std::get_if<direct_state>(&state_->route)) return s->regular;
  return true;
}

bool target::holds(dev_t dev, ino_t ino) const {
  const identity& id = state_->id;
  return id.known && id.dev == dev && id.ino == ino;
}

bool target::makes(const new_file_key& key) const {
  const identity& id = state_->id;
  struct stat folder {};
  return id.makes && id.base == key.base && ::fstat(id.folder, &folder) == 0 && folder.st_dev == key.dev &&
         folder.st_ino == key.ino;
}

bool target::makes_new_file() const { return state_->id.makes; }

std::optional<new_file_key> key_of(const output_walk::place& where) {
  // A link's file is made by the open, and known then by what it is.
  if (where.exists || !where.folder || where.what == output_walk::found::link) return std::nullopt;
  struct stat folder {};
  if (::fstat(where.folder.get(), &folder) != 0) return std::nullopt;
  return new_file_key{folder.st_dev, folder.st_ino, where.base};
}

int target::write(const char* bytes, std::size_t count, std::int64_t offset) {
  if (auto* r = std::get_if<renamed::state>(&state_->route)) {
    std::size_t done = 0;
    const int err = d::write_all(r->file.fd.get(), bytes, count, offset, &done);
    // A new file that fills its file system while it replaces a file: the
    // output goes on in place.
    if (err == 0 || !files::room_ran_out(err) || !state_->file.exists) return err;
    if (const outcome moved = continue_in_place(*state_, false, err); !moved.done()) return moved.error;
    bytes += done;
    count -= done;
    if (offset >= 0) offset += static_cast<std::int64_t>(done);
  }
  if (auto* p = std::get_if<in_place::state>(&state_->route)) return p->stage.write(bytes, count, offset);
  return d::write_all(fd(), bytes, count, offset);
}

int open(const std::string& name, output_walk::place&& where, bool defer, bool exclusive, target& t) {
  target::state& s = *t.state_;
  s.name = name;
  return exclusive ? open_made(s, where) : place(s, where, defer, true);
}

int commit(target& t, const std::function<void(pid_t)>& waiting) {
  target::state& s = *t.state_;
  int err = 0;
  if (std::holds_alternative<renamed::state>(s.route)) err = commit_renamed(s).error;
  if (auto* p = std::get_if<in_place::state>(&s.route); p && err == 0) {
    err = in_place::commit(*p, waiting);
  } else if (auto* direct = std::get_if<direct_state>(&s.route)) {
    if (int closed = direct->file.close(); err == 0) err = closed;
  } else if (auto* m = std::get_if<made_state>(&s.route)) {
    // Complete: the file stays, and its entry goes (closed with a failure,
    // it goes too).
    err = m->file.fd.close();
    if (err == 0) files::forget_name(s.file.folder.get(), m->file, false);
  }
  end(s);
  return err;
}

void discard(target& t) { end(*t.state_); }

void release(target& t) {
  target::state& s = *t.state_;
  // The entries left are this process's copies; the parent keeps its own.
  auto leave = [](files::new_file& f) {
    f.name.clear();
    hidden_names::leave(f.entry);
  };
  if (auto* r = std::get_if<renamed::state>(&s.route)) leave(r->file);
  if (auto* m = std::get_if<made_state>(&s.route)) leave(m->file);
  end(s);
}

}  // namespace runtime::output_place
