// A library preloaded into a run (LD_PRELOAD) so that its file systems
// show much more free room than they have, as a user's quota does not
// lower the free room shown (and a server's quota on NFS): every statfs and
// fstatfs goes to the kernel, and the free room it tells is raised to a
// tebibyte.
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int with_much_room(long result, struct statfs* fs) {
  if (result != 0) return -1;
  const unsigned long long block = fs->f_bsize > 0 ? static_cast<unsigned long long>(fs->f_bsize) : 4096;
  const auto blocks = static_cast<decltype(fs->f_bfree)>((1ull << 40) / block);
  if (fs->f_blocks < blocks) fs->f_blocks = blocks;
  fs->f_bfree = blocks;
  fs->f_bavail = blocks;
  return 0;
}

}  // namespace

extern "C" {

int statfs(const char* path, struct statfs* fs) { return with_much_room(::syscall(SYS_statfs, path, fs), fs); }

int fstatfs(int fd, struct statfs* fs) { return with_much_room(::syscall(SYS_fstatfs, fd, fs), fs); }

int statfs64(const char* path, struct statfs64* fs) {
  return with_much_room(::syscall(SYS_statfs, path, fs), reinterpret_cast<struct statfs*>(fs));
}

int fstatfs64(int fd, struct statfs64* fs) {
  return with_much_room(::syscall(SYS_fstatfs, fd, fs), reinterpret_cast<struct statfs*>(fs));
}

}  // extern "C"
