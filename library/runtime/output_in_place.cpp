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

// Whether the staging file can give its room back as it is copied (its
// file system punches holes): asked beyond its end, where nothing is held.
bool gives_room_back(int fd, std::uint64_t size) {
  constexpr std::uint64_t page = 4096;
  const auto beyond = static_cast<off_t>((size + page - 1) / page * page);
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, beyond, page) == 0;
}

// The file's block, as its file system tells it.
std::uint64_t block_of(const struct stat& st) {
  return st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
}

// Whether some of the file's extents below size are shared with another
// file (a reflink copy, a snapshot), as the kernel's map of them tells.
bool shares_extents(int fd, std::uint64_t size) {
  constexpr unsigned count = 64;
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + count * sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  for (std::uint64_t from = 0; from < size;) {
    *map = {};
    map->fm_start = from;
    map->fm_length = size - from;
    map->fm_extent_count = count;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return false;
      from = e.fe_logical + e.fe_length;
    }
  }
  return false;
}

// Whether writing over the file's blocks takes new ones: its file system
// copies every block on write (btrfs, bcachefs, zfs), or some of its blocks
// are shared with another file.
bool copied_on_write(int fd, const struct stat& st) {
  constexpr long btrfs = 0x9123683e;
  constexpr long bcachefs = 0xca451a4e;
  constexpr long zfs = 0x2fc12fc1;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) {
    const long type = static_cast<long>(fs.f_type);
    if (type == btrfs || type == bcachefs || type == zfs) return true;
  }
  return shares_extents(fd, static_cast<std::uint64_t>(st.st_size));
}

// Gives back the blocks a reservation took beyond the file's old end
// (before: its status then), changing neither its size nor its content:
// holes are punched there, and where the file system keeps the blocks
// (ext4 punches nothing beyond the end) the file is cut to its own length,
// its times put back.
void give_back_beyond(int final, std::uint64_t end, const struct stat& before) {
  const auto old = static_cast<std::uint64_t>(before.st_size);
  if (end > old) {
    ::fallocate(final, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old),
                static_cast<off_t>(end - old));
  }
  struct stat now {};
  const auto slack = static_cast<off_t>(block_of(before) / 512);
  if (::fstat(final, &now) != 0 || now.st_blocks <= before.st_blocks + slack) return;
  if (::ftruncate(final, static_cast<off_t>(old)) != 0) return;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(final, times) != 0) {
    // The file's times stay as the cut left them (a file of another owner).
  }
}

// The holes of the file below end, as its file system tells them: each
// as its offset and length.
std::vector<std::pair<off_t, off_t>> holes_below(int fd, off_t end) {
  std::vector<std::pair<off_t, off_t>> holes;
  for (off_t at = 0; at < end;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // no data after the hole: it reaches the end
    holes.emplace_back(hole, data - hole);
    at = data;
  }
  return holes;
}

// Reserves the room the file lacks for size bytes, without changing its
// size or content, so that neither a quota nor another writer takes it
// meanwhile: from its old size rounded down to a block on, so that a file
// system that counts every block of the range asked (xfs) asks the growth
// alone.  A refused reservation gives back what it took, and the set-ID
// bits that it or the giving back cleared.  0 or the error.
int reserve(int final, std::uint64_t size, const struct stat& before) {
  std::uint64_t from = static_cast<std::uint64_t>(before.st_size) / block_of(before) * block_of(before);
  // A file with holes below that holds no room there: the whole range is
  // asked, and the holes are made again where the reservation is refused.
  std::vector<std::pair<off_t, off_t>> holes;
  if (static_cast<std::uint64_t>(before.st_blocks) * 512 < std::min(from, size)) {
    holes = holes_below(final, static_cast<off_t>(std::min(from, size)));
    if (!holes.empty()) from = 0;
  }
  if (size <= from) return 0;
  if (::fallocate(final, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0) return 0;
  const int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return err;
  for (const auto& [at, length] : holes) ::fallocate(final, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length);
  give_back_beyond(final, size, before);
  give_back_set_id_bits(final, before.st_mode);
  return err;
}

// The room for size bytes in the final file (before: its status), had
// before anything is touched.  Where writing over the file's blocks takes
// new ones, the free room must hold the whole content.  Otherwise the room
// the file lacks is reserved; only where the file system has no
// reservations at all are the file's own blocks, the free room and the
// room given back (extra) counted.  0, or the error (ENOSPC, EDQUOT).
int make_room(int final, std::uint64_t size, const struct stat& before, std::uint64_t extra) {
  if (size == 0) return 0;
  const bool on_write = copied_on_write(final, before);
  if (on_write && files::room_for(final, true) < size) return ENOSPC;
  const int err = reserve(final, size, before);
  if (err != EOPNOTSUPP && err != ENOSYS) return err;
  if (on_write) return 0;
  const std::uint64_t own = static_cast<std::uint64_t>(before.st_blocks) * 512;
  return own + files::room_for(final) + extra >= size ? 0 : ENOSPC;
}

// The start of the final file, a block long, written with zeros before the
// copy and with its content last, so that a file left part-copied (by a
// kill) or seen meanwhile begins with neither its old nor its new content.
std::uint64_t first_block(const struct stat& before, std::uint64_t size) { return std::min(size, block_of(before)); }

int blank_start(int final, std::uint64_t length) {
  const std::vector<char> zeros(static_cast<std::size_t>(length), '\0');
  return d::write_all(final, zeros.data(), zeros.size(), 0);
}

// Copies the complete staged content into the final file, over its old
// content and then cut to its length, with the ending signals held from
// the reservation of its room on: none is left half done, and no block is
// left reserved beyond the file's end.  The room is had first (moving the
// staged content off the final file's file system where that file system
// refuses it); without it nothing is touched.  A failure after the first
// write leaves the final file empty.
int fill_in(output_stage::stage& stage, int final) {
  struct stat staged {};
  struct stat before {};
  bool gives_back = false;
  std::optional<ending_signals::held_back> held;
  for (;;) {
    if (::fstat(stage.fd(), &staged) != 0 || ::fstat(final, &before) != 0) return errno;
    const bool same_file_system = staged.st_dev == before.st_dev;
    const auto size = static_cast<std::uint64_t>(staged.st_size);
    gives_back = same_file_system && gives_room_back(stage.fd(), size);
    const std::uint64_t extra = gives_back ? static_cast<std::uint64_t>(staged.st_blocks) * 512 : 0;
    held.emplace(ending_signals::held_back::copy);
    const int room = make_room(final, size, before, extra);
    if (room == 0) break;
    // A refused reservation has given back what it took: moving the staged
    // content on holds no signal.
    held.reset();
    if (!same_file_system || !files::room_ran_out(room)) return room;
    if (int moved = stage.move_on(); moved != 0) return moved;
  }
  const auto size = static_cast<std::uint64_t>(staged.st_size);
  const std::uint64_t first = first_block(before, size);
  const std::uint64_t piece = files::piece_for(files::room_for(final));
  int err = blank_start(final, first);
  if (err == 0) err = files::copy_range(stage.fd(), final, size, piece, gives_back, first);
  if (err == 0 && ::ftruncate(final, static_cast<off_t>(size)) != 0) err = errno;
  if (err == 0) err = files::copy_range(stage.fd(), final, first, piece, gives_back);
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
