#include "runtime/output_in_place.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/ending_signals.hpp"
#include "runtime/output_files.hpp"
#include "runtime/output_walk.hpp"

namespace runtime::output_in_place {

namespace d = runtime::descriptors;
namespace files = runtime::output_files;
using d::owned_fd;

namespace {

// The file a link leads to, opened for writing by the kernel (made where
// the link leads nowhere yet), without following a link to an open file
// (/proc/PID/fd/N): -1 with errno.  A pipe without a reader is not waited
// for (ENXIO).
int open_through_link(int folder, const std::string& base) {
  constexpr int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct open_how how {};
  how.flags = flags;
  how.mode = 0666;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, folder, base.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return d::open_descriptor(base.c_str(), flags, 0666, folder);
  return d::above_standard(static_cast<int>(fd));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// The record lock over the whole file that orders the copies of this
// system's runs (flock holders and other programs' locks of other kinds do
// not stop it).  Where another run holds it, waiting is told once and the
// lock is waited for; an ending signal ends that wait with the file as it
// was.  A file system without such locks leaves the copy unordered.
int lock_file(int fd, const std::function<void()>& waiting) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  auto no_locks_here = [](int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; };
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (no_locks_here(errno)) return 0;
  if (errno != EAGAIN && errno != EACCES) return errno;
  if (waiting) waiting();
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

// The room for size bytes in the final file (before: its status).  Where
// the file system takes it, the room is reserved in the file without
// changing its size or content, so that neither a quota nor another writer
// takes it meanwhile; where it does not, the file's own blocks, the free
// room and the room given back (extra) are counted.  0, or ENOSPC.
int make_room(int final, std::uint64_t size, const struct stat& before, std::uint64_t extra) {
  if (size == 0) return 0;
  if (::fallocate(final, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
  const int err = errno;
  if (files::room_ran_out(err) && extra == 0) return err;
  if (!files::room_ran_out(err) && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) return err;
  const std::uint64_t own = static_cast<std::uint64_t>(before.st_blocks) * 512;
  return own + files::room_for(final) + extra >= size ? 0 : ENOSPC;
}

// Copies the complete staged content into the final file, over its old
// content and then cut to its length, with the ending signals held: none
// is left half done.  The room is had first (moving the staged content on
// where it takes room from the final file's file system that it cannot
// give back); without it nothing is touched.  A failure after the first
// write leaves the final file empty.
int fill_in(output_stage::stage& stage, int final) {
  struct stat staged {};
  struct stat before {};
  bool gives_back = false;
  for (;;) {
    if (::fstat(stage.fd(), &staged) != 0 || ::fstat(final, &before) != 0) return errno;
    const bool same_file_system = staged.st_dev == before.st_dev;
    const auto size = static_cast<std::uint64_t>(staged.st_size);
    gives_back = same_file_system && gives_room_back(stage.fd(), size);
    const std::uint64_t extra = gives_back ? static_cast<std::uint64_t>(staged.st_blocks) * 512 : 0;
    const int room = make_room(final, size, before, extra);
    if (room == 0) break;
    if (!same_file_system || !files::room_ran_out(room)) return room;
    if (int moved = stage.move_on(); moved != 0) return moved;
  }
  const auto size = static_cast<std::uint64_t>(staged.st_size);
  ending_signals::held_back held;
  int err = files::copy_range(stage.fd(), final, size, files::piece_for(files::room_for(final)), gives_back);
  if (err == 0 && ::ftruncate(final, static_cast<off_t>(size)) != 0) err = errno;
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

int open_final(int folder, const std::string& base, bool through_link, bool at_open, const struct stat* found,
               owned_fd& final) {
  // Never waiting for a pipe's reader: a pipe here is looked at again.
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
  // An open that may create is checked as the shell's ">" is: the kernel's
  // protections of files in shared folders apply.
  if (at_open) flags |= O_CREAT;
  final = owned_fd(through_link ? open_through_link(folder, base) : d::open_descriptor(base.c_str(), flags, 0666, folder));
  if (!final) return errno == ELOOP || errno == ENXIO ? look_again : errno;
  struct stat st {};
  if (::fstat(final.get(), &st) != 0) return errno;
  // What the name leads to now is not the file it led to (a pipe, a file of
  // /proc, another file): it is looked at again.
  const bool elsewhere = !S_ISREG(st.st_mode) || (found && !same_file(st, *found)) ||
                         (through_link && output_walk::on_proc_file(final.get()));
  if (!elsewhere) return 0;
  final.close();
  return look_again;
}

int begin(state& s, owned_fd final, int folder, const std::string& base, owned_fd content) {
  s.final = std::move(final);
  if (content) {
    s.stage.adopt(std::move(content), base);
    return 0;
  }
  return s.stage.make(folder, base);
}

int commit(state& s, const std::function<void()>& waiting) {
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
