#include "runtime/output_in_place.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/ending_signals.hpp"
#include "runtime/output_files.hpp"
#include "runtime/output_walk.hpp"

namespace runtime::output_in_place {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
using d::owned_fd;
using files::final_file;
using files::outcome;

namespace {

// The file a link leads to, opened for writing by the kernel (made where
// the link leads nowhere yet), without following a link to an open file
// (/proc/PID/fd/N): -1 with errno.  A pipe without a reader is not waited
// for (ENXIO).
int open_through_link(int folder, const std::string& base) {
  constexpr int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;
  int fd = output_walk::open_without_proc_links(folder, base.c_str(), flags, 0666);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return d::open_descriptor(base.c_str(), flags, 0666, folder);
  return fd;
}

// Writing clears a file's set-user-ID and set-group-ID bits unless the
// writer is privileged; the bits that the write cleared are given back to
// the owner.  A mode changed otherwise meanwhile stays; where giving them
// back is not allowed (a file of another owner), they stay cleared.
void give_back_set_id_bits(int fd, mode_t before) {
  const mode_t set_id = before & (S_ISUID | S_ISGID);
  if (set_id == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const mode_t now = st.st_mode & 07777;
  const mode_t cleared = set_id & ~now;
  if (cleared != 0 && (now | cleared) == (before & 07777) && ::fchmod(fd, before & 07777) != 0) {
    // Left as the system made it.
  }
}

// Tries the lock again now and then for a short grace, before a wait is
// told: runs of this system onto one file hold it only for their copy,
// which mostly ends within it.  0 (taken tells whether the lock was had),
// or the error.
int lock_within_grace(int fd, struct flock& lock, bool& taken) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(100);
  constexpr auto longest = std::chrono::microseconds(20000);
  for (auto pause = std::chrono::microseconds(500); clock::now() < end; pause = std::min(pause * 2, longest)) {
    struct timespec nap {0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    while (::nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      taken = true;
      return 0;
    }
    if (errno != EAGAIN && errno != EACCES) return errno;
  }
  taken = false;
  return 0;
}

// The process that holds the lock that stops this one, where the kernel
// tells it (a lock of an open file has no process): 0 where it does not.
pid_t lock_holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : 0;
}

// The record lock over the whole file that orders the copies of this
// system's runs; any other process's record lock (fcntl or lockf, even a
// reader's shared one) stops it too, flock holders do not.  Where it is
// held, it is taken again for a short grace, then waiting is told once
// (with the holder, where the kernel tells it) and the lock is waited for;
// an ending signal ends that wait with the file as it was.  A file system
// without such locks leaves the copy unordered.
int lock_file(int fd, const std::function<void(pid_t)>& waiting) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  auto no_locks_here = [](int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; };
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (no_locks_here(errno)) return 0;
  if (errno != EAGAIN && errno != EACCES) return errno;
  bool taken = false;
  if (int err = lock_within_grace(fd, lock, taken); err != 0 || taken) return no_locks_here(err) ? 0 : err;
  if (waiting) waiting(lock_holder(fd));
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    return no_locks_here(errno) ? 0 : errno;
  }
  return 0;
}

// The lock goes with the copy: a forked child that shares the descriptor
// does not keep it.
void unlock_file(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

// A range of a file's bytes: where it begins, and how long it is.
struct range {
  off_t at = 0;
  off_t length = 0;
  off_t end() const { return at + length; }
};

// How the room for a copy was had: reserved in the file by the kernel (or
// nothing lacked), taken by none (the staged content is cloned in), or
// counted from the free room that the file system shows (with gives_back,
// the staging file gives its room back as it is copied).
enum class room_by { reserved, cloned, counted };

struct room {
  int error = 0;
  room_by by = room_by::reserved;
  bool gives_back = false;
};

// File systems by the type that their status tells.
constexpr long btrfs = 0x9123683e;
constexpr long bcachefs = 0xca451a4e;
constexpr long zfs = 0x2fc12fc1;
constexpr long ext4 = 0xef53;
constexpr long tmpfs = 0x01021994;

// The bytes of the blocks that the file holds.
std::uint64_t blocks_of(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512; }

// The file's block, as its file system tells it.
std::uint64_t block_of(const struct stat& st) {
  return st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
}

// Whether the staging file can give its room back as it is copied (its
// file system punches holes): asked beyond its end, where nothing is held.
bool gives_room_back(int fd, std::uint64_t size) {
  constexpr std::uint64_t page = 4096;
  const auto beyond = static_cast<off_t>((size + page - 1) / page * page);
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, beyond, page) == 0;
}

// The file's extents that reach into [from, to), as the kernel's map of
// them tells: none where its file system keeps no such map.
std::optional<std::vector<struct fiemap_extent>> extents_in(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr unsigned count = 64;
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + count * sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  std::vector<struct fiemap_extent> extents;
  for (std::uint64_t at = from; at < to;) {
    *map = {};
    map->fm_start = at;
    map->fm_length = to - at;
    map->fm_extent_count = count;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    extents.insert(extents.end(), map->fm_extents, map->fm_extents + map->fm_mapped_extents);
    if (map->fm_mapped_extents < count || (extents.back().fe_flags & FIEMAP_EXTENT_LAST)) break;
    at = extents.back().fe_logical + extents.back().fe_length;
  }
  return extents;
}

// The kernel's map of the whole file's extents, asked at most once for a
// copy however many of its steps look at it: none where its file system
// keeps no such map.
class extent_map {
 public:
  explicit extent_map(int fd) : fd_(fd) {}
  // The extents, or null where there is no map.
  const std::vector<struct fiemap_extent>* extents() {
    if (!asked_) {
      asked_ = true;
      if (auto got = extents_in(fd_, 0, FIEMAP_MAX_OFFSET)) {
        extents_ = std::move(*got);
        known_ = true;
      }
    }
    return known_ ? &extents_ : nullptr;
  }

 private:
  int fd_;
  bool asked_ = false;
  bool known_ = false;
  std::vector<struct fiemap_extent> extents_;
};

// Whether writing over the file's blocks takes new ones: its file system
// copies every block on write (btrfs, bcachefs, zfs), or some of its blocks
// below its size are shared with another file (a reflink copy, a
// snapshot), as the kernel's map of them tells, where its file system can
// share them.
bool copied_on_write(extent_map& map, const struct stat& st, const struct statfs& fs) {
  const long type = static_cast<long>(fs.f_type);
  if (type == btrfs || type == bcachefs || type == zfs) return true;
  if (type == ext4 || type == tmpfs) return false;
  const auto* extents = map.extents();
  return extents && std::any_of(extents->begin(), extents->end(), [&](const struct fiemap_extent& e) {
           return (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && e.fe_logical < static_cast<std::uint64_t>(st.st_size);
         });
}

// The holes of the file below end, as its file system tells them.
std::vector<range> holes_below(int fd, off_t end) {
  std::vector<range> holes;
  for (off_t at = 0; at < end;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // no data after the hole: it reaches the end
    holes.push_back({hole, data - hole});
    at = data;
  }
  return holes;
}

// What the file (before: its status) lacks of the room for size bytes, in
// the order of its offsets: its holes below the new size within its old
// one, and where it grows, the growth.  Of those, the kernel's map of the
// file's extents shows what holds blocks all the same (blocks allocated
// but not written, which read as holes, and blocks allocated beyond the
// end, which only the map shows); without a map all of it lacks.  Blocks
// put off until they are written (delayed allocation) are no room beyond
// the end, where the file system may take them back.  held: what the file
// holds beyond its old end, as the map shows it.
struct lack {
  std::vector<range> ranges;
  std::vector<range> held;
};

lack lacking(int fd, extent_map& map, std::uint64_t size, const struct stat& before, const struct statfs& fs) {
  const auto old = static_cast<off_t>(before.st_size);
  std::vector<range> asked = holes_below(fd, std::min(old, static_cast<off_t>(size)));
  if (static_cast<off_t>(size) > old) asked.push_back({old, static_cast<off_t>(size) - old});
  if (asked.empty() || fs.f_type == tmpfs) return {asked, {}};
  const auto* extents = map.extents();
  if (!extents) return {asked, {}};
  lack l;
  std::vector<range> blocks;
  for (const struct fiemap_extent& e : *extents) {
    const range r{static_cast<off_t>(e.fe_logical), static_cast<off_t>(e.fe_length)};
    const bool beyond = r.end() > old;
    if (beyond && (e.fe_flags & FIEMAP_EXTENT_DELALLOC)) continue;
    blocks.push_back(r);
    if (beyond) l.held.push_back({std::max(r.at, old), r.end() - std::max(r.at, old)});
  }
  for (const range& r : asked) {
    off_t at = r.at;
    for (const range& b : blocks) {
      if (b.at >= r.end()) break;
      if (b.at > at) l.ranges.push_back({at, b.at - at});
      at = std::max(at, b.end());
    }
    if (at < r.end()) l.ranges.push_back({at, r.end() - at});
  }
  return l;
}

// Whether blocks are left in a range asked beyond the file's old end once
// it was punched again: the file system punches nothing beyond a file's
// end (ext4).
bool kept_beyond(int fd, std::span<const range> asked, off_t old) {
  if (asked.empty() || asked.back().end() <= old) return false;
  const auto extents = extents_in(fd, static_cast<std::uint64_t>(old), FIEMAP_MAX_OFFSET);
  if (!extents) return false;
  return std::any_of(extents->begin(), extents->end(), [&](const struct fiemap_extent& e) {
    const auto from = static_cast<off_t>(e.fe_logical);
    const auto end = static_cast<off_t>(e.fe_logical + e.fe_length);
    return std::any_of(asked.begin(), asked.end(),
                       [&](const range& r) { return r.at >= old && from < r.end() && r.at < end; });
  });
}

// Gives back what a refused reservation took (asked: the ranges it asked,
// which held no block where the file system tells it), so that the file keeps its size, content, times and
// the blocks it held: each range is punched again.  Where the file system
// keeps the blocks beyond the file's end, the file is cut to its own length
// and what it held beyond it before (held) is reserved again.  The set-ID
// bits that the reservation or the giving back cleared come back too.
void give_back(int final, std::span<const range> asked, const std::vector<range>& held, const struct stat& before) {
  for (const range& r : asked) ::fallocate(final, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.at, r.length);
  if (kept_beyond(final, asked, before.st_size) && ::ftruncate(final, before.st_size) == 0) {
    for (const range& r : held) ::fallocate(final, FALLOC_FL_KEEP_SIZE, r.at, r.length);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(final, times) != 0) {
    // The file's times stay as the reservation left them (a file of another owner).
  }
  give_back_set_id_bits(final, before.st_mode);
}

bool no_reservations(int err) { return err == EOPNOTSUPP || err == ENOSYS; }

// Reserves what the file lacks (l) without changing its size or content,
// so that neither a quota nor another writer takes that room meanwhile;
// nothing is asked where nothing lacks.  A refused reservation gives back
// what it took.  0 or the error (no_reservations with nothing taken, where
// the file system has no reservations).
int reserve(int final, const lack& l, const struct stat& before) {
  for (std::size_t i = 0; i < l.ranges.size(); ++i) {
    if (::fallocate(final, FALLOC_FL_KEEP_SIZE, l.ranges[i].at, l.ranges[i].length) == 0) continue;
    const int err = errno;
    if (i > 0 || !no_reservations(err)) give_back(final, std::span(l.ranges).first(i + 1), l.held, before);
    return err;
  }
  return 0;
}

// Whether the staged content can be cloned into the final file (the file
// system shares blocks between them): a clone of nothing from the staging
// file's end is asked, which touches neither.
bool clones(int stage, int final, std::uint64_t size) {
  struct file_clone_range nothing {};
  nothing.src_fd = stage;
  nothing.src_offset = size;
  return ::ioctl(final, FICLONERANGE, &nothing) == 0;
}

// The room for the staged content (staged: its status; same_fs: on the
// final file's file system, whose status fs is) in the final file (before:
// its status), had before anything of the file is touched, and how it was
// had.  Where writing over the file's blocks takes new ones, the staged
// content is cloned in where it can be; else the free room must hold the
// whole content and the staging file's own blocks there (which the file
// system may not count yet, and frees only later).  Elsewhere what the file
// lacks is reserved in it; only where the file system has no reservations
// is that counted: the free room and the room that the staging file gives
// back as it is copied must hold it, the file's own blocks counting only
// where they lie below the new size outside its holes.  The error ENOSPC
// (or EDQUOT) where the room is not there.
room make_room(int stage, int final, const struct stat& staged, const struct stat& before, bool same_fs,
               const struct statfs& fs) {
  const auto size = static_cast<std::uint64_t>(staged.st_size);
  if (size == 0) return {};
  extent_map map(final);
  if (copied_on_write(map, before, fs)) {
    if (same_fs && clones(stage, final, size)) return {0, room_by::cloned};
    const std::uint64_t own = same_fs ? blocks_of(staged) : 0;
    return {files::room_in(fs, true) >= size + own ? 0 : ENOSPC, room_by::counted};
  }
  const lack l = lacking(final, map, size, before, fs);
  if (int err = reserve(final, l, before); !no_reservations(err)) return {err, room_by::reserved};
  // The count trusts no map beyond the blocks the file holds.
  std::uint64_t lacks = 0;
  for (const range& r : l.ranges) lacks += static_cast<std::uint64_t>(r.length);
  lacks = std::max(lacks, size - std::min(size, blocks_of(before)));
  const bool gives_back = same_fs && gives_room_back(stage, size);
  const std::uint64_t extra = gives_back ? blocks_of(staged) : 0;
  return {files::room_in(fs) + extra >= lacks ? 0 : ENOSPC, room_by::counted, gives_back};
}

// The start of the final file, a block long, written with zeros before the
// copy and with its content last, so that a file left part-copied (by a
// kill) or seen meanwhile begins with neither its old nor its new content.
std::uint64_t first_block(const struct stat& before, std::uint64_t size) { return std::min(size, block_of(before)); }

int blank_start(int final, std::uint64_t length) {
  const std::vector<char> zeros(static_cast<std::size_t>(length), '\0');
  return d::write_all(final, zeros.data(), zeros.size(), 0);
}

// Writes the staged content into the final file over its old content, the
// first block blanked first and written last, and cuts it to its length.
int write_in(int stage, int final, std::uint64_t size, std::uint64_t first, std::uint64_t piece, bool gives_back) {
  int err = blank_start(final, first);
  if (err == 0) err = files::copy_range(stage, final, size, piece, gives_back, first);
  if (err == 0 && ::ftruncate(final, static_cast<off_t>(size)) != 0) err = errno;
  if (err == 0) err = files::copy_range(stage, final, first, piece, gives_back);
  return err;
}

// Clones the staged content's bytes [begin, end) into the final file at the
// same offsets; where the kernel refuses that range, it is written.
int clone_range(int stage, int final, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return 0;
  struct file_clone_range r {};
  r.src_fd = stage;
  r.src_offset = begin;
  r.src_length = end - begin;
  r.dest_offset = begin;
  if (::ioctl(final, FICLONERANGE, &r) == 0) return 0;
  return files::copy_range(stage, final, end, files::largest_piece, false, begin);
}

// Clones the staged content into the final file: the file is cut to
// nothing first (its old blocks stay with the other files that share
// them), then takes the content from its first block on, and the first
// block last, so that it begins with zeros until the end.
int clone_in(int stage, int final, std::uint64_t size, std::uint64_t first) {
  if (::ftruncate(final, 0) != 0) return errno;
  int err = clone_range(stage, final, first, size);
  if (err == 0) err = clone_range(stage, final, 0, first);
  return err;
}

// Copies the complete staged content into the final file, with the ending
// signals held from the reservation of its room on, so that none is left
// half done.  The room is had first (moving the staged content off the
// final file's file system where that file system refuses it); without it
// nothing is touched.  A failure after the first write leaves the final
// file empty.
int fill_in(output_stage::stage& stage, int final) {
  struct stat staged {};
  struct stat before {};
  struct statfs fs {};
  room got;
  std::optional<ending_signals::held_back> held;
  for (;;) {
    if (::fstat(stage.fd(), &staged) != 0 || ::fstat(final, &before) != 0) return errno;
    if (::fstatfs(final, &fs) != 0) fs = {};
    const bool same_fs = staged.st_dev == before.st_dev;
    held.emplace(ending_signals::held_back::copy);
    got = make_room(stage.fd(), final, staged, before, same_fs, fs);
    if (got.error == 0) break;
    // A refused reservation has given back what it took: moving the staged
    // content on holds no signal.
    held.reset();
    if (!same_fs || !files::room_ran_out(got.error)) return got.error;
    if (int moved = stage.move_on(); moved != 0) return moved;
  }
  const auto size = static_cast<std::uint64_t>(staged.st_size);
  const std::uint64_t first = first_block(before, size);
  const std::uint64_t piece = got.gives_back ? files::piece_for(files::room_in(fs)) : files::largest_piece;
  const int err = got.by == room_by::cloned ? clone_in(stage.fd(), final, size, first)
                                            : write_in(stage.fd(), final, size, first, piece, got.gives_back);
  if (err != 0) {
    // Nothing of the output may stay as if it were whole.
    if (::ftruncate(final, 0) != 0) {
      // Nothing more can be done for the file.
    }
    return err;
  }
  give_back_set_id_bits(final, before.st_mode);
  return 0;
}

}  // namespace

outcome open_final(const final_file& file, bool at_open, owned_fd& final) {
  // Never waiting for a pipe's reader: a pipe here is looked at again.
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
  // An open that may create is checked as the shell's ">" is: the kernel's
  // protections of files in shared folders apply.
  if (at_open) flags |= O_CREAT;
  const int folder = file.folder.get();
  final = owned_fd(file.through_link ? open_through_link(folder, file.base)
                                     : d::open_descriptor(file.base.c_str(), flags, 0666, folder));
  if (!final) return errno == ELOOP || errno == ENXIO ? outcome::look_again() : outcome::of(errno);
  struct stat st {};
  if (::fstat(final.get(), &st) != 0) return outcome::of(errno);
  // What the name leads to now is not the file it led to (a pipe, a file of
  // /proc, another file): it is looked at again.
  const bool elsewhere = !S_ISREG(st.st_mode) || (file.exists && !d::same_file(st, file.found)) ||
                         (file.through_link && output_walk::on_proc_file(final.get()));
  if (!elsewhere) return {};
  final.close();
  return outcome::look_again();
}

outcome begin(state& s, owned_fd final, const final_file& file, owned_fd content) {
  s.final = std::move(final);
  if (content) {
    s.stage.adopt(std::move(content), file.base);
    return {};
  }
  return outcome::of(s.stage.make(file.folder.get(), file.base));
}

int commit(state& s, const std::function<void(pid_t)>& waiting) {
  const int final = s.final.get();
  int err = lock_file(final, waiting);
  if (err == 0) {
    err = fill_in(s.stage, final);
    unlock_file(final);
  }
  s.stage.close();
  if (int closed = s.final.close(); err == 0) err = closed;
  return err;
}

}  // namespace runtime::output_in_place
