// A library preloaded into a run (LD_PRELOAD) so that the run meets a file
// system without fallocate, as vfat, exFAT and NFS before 4.2 are: every
// call fails with EOPNOTSUPP, so that no room can be reserved in a file and
// no hole punched in one to give its room back.
#include <fcntl.h>

#include <cerrno>

extern "C" {

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int fallocate64(int, int, off64_t, off64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

}  // extern "C"
