// A library preloaded into a run (LD_PRELOAD) so that the run meets a file
// system without hard links, as vfat and exFAT are: every link fails with
// EPERM.  With SUITE_NO_EXCLUSIVE_RENAME set, a rename with flags (one that
// refuses a file under the new name) fails with EINVAL as well, as on NFS
// and many FUSE file systems.  Every other call goes to the kernel as it
// came.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" {

int link(const char*, const char*) noexcept {
  errno = EPERM;
  return -1;
}

int linkat(int, const char*, int, const char*, int) noexcept {
  errno = EPERM;
  return -1;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  if (flags != 0 && std::getenv("SUITE_NO_EXCLUSIVE_RENAME")) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

}  // extern "C"
