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

namespace {

struct direct_state {
  owned_fd file;
  bool regular = false;  // a regular file opened here from its start, which can be positioned
  // Where a pipe or device left for its first use is opened: the folder
  // that holds it and its name there, or else the name as it stands.
  owned_fd folder;
  std::string base;
  std::string name;
};

// The output's file as the open settled it.
struct identity {
  bool known = false;  // the file it is
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<new_file_key> makes;  // the new file it is to make
};

}  // namespace

struct target::state {
  std::variant<direct_state, renamed::state, in_place::state> route;
  identity id;
};

namespace {

constexpr int look_again = in_place::look_again;
constexpr int most_looks = 8;  // looks at a name that keeps changing before it is given up

void know_file(identity& id, const struct stat& st) {
  id.known = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
}

// Writing in place begins: the final file found at the open (found; none
// for a link that led nowhere), or the one a link leads to, takes the
// content so far (none: staged from the start).
int start_in_place(target::state& t, owned_fd folder, const std::string& base, bool through_link,
                   const struct stat* found, bool at_open, owned_fd content) {
  owned_fd final;
  if (int err = in_place::open_final(folder.get(), base, through_link, at_open, found, final); err != 0) return err;
  if (at_open) {
    struct stat st {};
    if (found) {
      know_file(t.id, *found);
    } else if (::fstat(final.get(), &st) == 0) {
      know_file(t.id, st);
    }
  }
  in_place::state& s = t.route.emplace<in_place::state>();
  return in_place::begin(s, std::move(final), folder.get(), base, std::move(content));
}

// The one way from the renamed route to writing in place: at the open,
// when the new file filled its file system, or at the end, when the rename
// was refused or the name was taken meanwhile.  The new file's content so
// far goes on as the staged content.
int go_in_place(target::state& t, bool at_open) {
  renamed::state& r = std::get<renamed::state>(t.route);
  owned_fd content = renamed::take_content(r);
  owned_fd folder = std::move(r.folder);
  const std::string base = std::move(r.base);
  const struct stat found = r.found;
  const bool replaces = r.replaces;
  const bool through_link = r.through_link;
  const int why = r.why;
  int err = start_in_place(t, std::move(folder), base, through_link, replaces ? &found : nullptr, at_open,
                           std::move(content));
  if (err != 0) {
    t.route = direct_state{};
    if (err == look_again && !at_open) err = why != 0 ? why : EEXIST;
  }
  return err;
}

int open_direct(const std::string& name, output_walk::place& where, bool defer, target::state& t) {
  direct_state& s = t.route.emplace<direct_state>();
  if (where.own_fd >= 0) {
    int flags = ::fcntl(where.own_fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      int fd = ::fcntl(where.own_fd, F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) {
        // Written on from where that descriptor stands, never positioned.
        s.file = owned_fd(fd);
        know_file(t.id, where.st);
        return 0;
      }
    }
  }
  s.folder = std::move(where.folder);
  s.base = where.base;
  s.name = name;
  if (where.exists) know_file(t.id, where.st);
  if (defer && where.exists && !S_ISREG(where.st.st_mode)) return 0;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  int fd = s.folder ? d::open_descriptor(s.base.c_str(), flags, 0666, s.folder.get())
                    : d::open_descriptor(name.c_str(), flags, 0666);
  if (fd < 0) return errno;
  s.file = owned_fd(fd);
  struct stat st {};
  s.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A regular file named through /proc, perhaps made by this open: the
  // file it is, whatever other name a later open gives it.
  if (s.regular) know_file(t.id, st);
  return 0;
}

// One look at the walked name: the route its facts choose, opened.  0,
// look_again, or the error.
int open_once(const std::string& name, output_walk::place& where, bool defer, target::state& t) {
  if (where.what == output_walk::found::direct) return open_direct(name, where, defer, t);
  std::vector<std::string> labels;
  const output_route::facts f = output_route::read_facts(where, labels);
  switch (output_route::choose(f)) {
    case output_route::route::resolve_again:
      return look_again;
    case output_route::route::renamed: {
      renamed::state& r = t.route.emplace<renamed::state>();
      const struct stat folder_st = where.folder_st;
      const int err = renamed::open(where, labels, r);
      if (err == renamed::go_in_place) return go_in_place(t, true);
      if (err != 0) return err;
      if (r.replaces) {
        know_file(t.id, r.found);
      } else {
        t.id.makes = new_file_key{folder_st.st_dev, folder_st.st_ino, r.base};
      }
      return 0;
    }
    case output_route::route::in_place:
      break;
  }
  const std::string base = where.base;
  return start_in_place(t, std::move(where.folder), base, f.through_link, where.exists ? &where.st : nullptr, true, {});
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
  return std::get<direct_state>(state_->route).file.get();
}

int target::open_late(int flags) {
  auto& s = std::get<direct_state>(state_->route);
  int fd = s.folder ? d::open_descriptor(s.base.c_str(), flags, 0666, s.folder.get())
                    : d::open_descriptor(s.name.c_str(), flags, 0666);
  if (fd < 0) return errno ? errno : EIO;
  s.file = owned_fd(fd);
  return 0;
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
  const std::optional<new_file_key>& made = state_->id.makes;
  return made && made->dev == key.dev && made->ino == key.ino && made->base == key.base;
}

bool target::makes_new_file() const { return state_->id.makes.has_value(); }

std::optional<new_file_key> key_of(const output_walk::place& where) {
  if (where.exists || !where.folder || where.what == output_walk::found::link) return std::nullopt;
  return new_file_key{where.folder_st.st_dev, where.folder_st.st_ino, where.base};
}

int target::write(const char* bytes, std::size_t count, std::int64_t offset) {
  if (auto* r = std::get_if<renamed::state>(&state_->route)) {
    std::size_t done = 0;
    const int err = d::write_all(r->file.fd.get(), bytes, count, offset, &done);
    // A new file that fills its file system while it replaces a file: the
    // output goes on in place.
    if (err == 0 || !files::room_ran_out(err) || !r->replaces) return err;
    r->why = err;
    if (int moved = go_in_place(*state_, false); moved != 0) return moved;
    bytes += done;
    count -= done;
    if (offset >= 0) offset += static_cast<std::int64_t>(done);
  }
  if (auto* p = std::get_if<in_place::state>(&state_->route)) return p->stage.write(bytes, count, offset);
  return d::write_all(fd(), bytes, count, offset);
}

int open(const std::string& name, output_walk::place&& where, bool defer, target& t) {
  target::state& s = *t.state_;
  for (int looks = 1;; ++looks) {
    const int err = open_once(name, where, defer, s);
    if (err == 0) return 0;
    s.route = direct_state{};
    s.id = identity{};
    if (err != look_again) return err;
    if (looks == most_looks) return EAGAIN;
    if (int walked = output_walk::walk(name, where); walked != 0) return walked;
  }
}

int commit(target& t, const std::function<void()>& waiting) {
  target::state& s = *t.state_;
  int err = 0;
  if (auto* r = std::get_if<renamed::state>(&s.route)) {
    err = renamed::commit(*r);
    if (err == renamed::go_in_place) err = go_in_place(s, false);
  }
  if (auto* p = std::get_if<in_place::state>(&s.route); p && err == 0) {
    err = in_place::commit(*p, waiting);
  } else if (auto* direct = std::get_if<direct_state>(&s.route)) {
    if (int closed = direct->file.close(); err == 0) err = closed;
  }
  s.route = direct_state{};
  return err;
}

void discard(target& t) {
  target::state& s = *t.state_;
  if (auto* r = std::get_if<renamed::state>(&s.route)) files::drop(r->folder.get(), r->file);
  s.route = direct_state{};
}

void release(target& t) {
  target::state& s = *t.state_;
  // The entries left are this process's copies; the parent keeps its own.
  if (auto* r = std::get_if<renamed::state>(&s.route)) {
    r->file.name.clear();
    hidden_names::leave(r->file.entry);
  }
  s.route = direct_state{};
}

}  // namespace runtime::output_place
