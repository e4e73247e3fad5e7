// A library preloaded into a run (LD_PRELOAD) so that the run meets a
// machine with little memory to give: /proc/meminfo tells SUITE_MEMORY_KIB
// KiB as the memory available; with SUITE_CGROUP_ROOM_KIB, the process is
// in the memory cgroup /suite/run, whose limit is that many KiB above its
// use, under /suite, which has no limit: of cgroup v2, or with
// SUITE_CGROUP_V1 of the memory controller's hierarchy of cgroup v1 (beside
// an empty v2 one, as a machine of both has).  Every other open goes to the
// kernel unchanged.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/preload_opens.hpp"

namespace {

// A memory file that holds the text, at its start.
int holding(const std::string& text) {
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "told", MFD_CLOEXEC));
  if (fd < 0) return -1;
  if (::syscall(SYS_pwrite64, fd, text.data(), text.size(), 0) != static_cast<long>(text.size())) {
    ::syscall(SYS_close, fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

// What the file of the system tells here; none where it is not told.
const char* told(const char* path, std::string& text) {
  const char* memory = std::getenv("SUITE_MEMORY_KIB");
  const char* room = std::getenv("SUITE_CGROUP_ROOM_KIB");
  constexpr unsigned long long use = 50ull << 20;
  const bool v1 = std::getenv("SUITE_CGROUP_V1") != nullptr;
  const char* cgroups = v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup";
  const char* limit_file = v1 ? "memory.limit_in_bytes" : "memory.max";
  const char* use_file = v1 ? "/memory.usage_in_bytes" : "/memory.current";
  const std::string_view name = path;
  if (name == "/proc/meminfo" && memory) {
    text = std::string("MemTotal:        1048576 kB\nMemAvailable:    ") + memory + " kB\n";
  } else if (room && name == "/proc/self/cgroup") {
    text = v1 ? "5:cpu,cpuacct:/\n4:memory:/suite/run\n0::/\n" : "0::/suite/run\n";
  } else if (room && name == std::string(cgroups) + "/suite/run/" + limit_file) {
    text = std::to_string(use + std::strtoull(room, nullptr, 10) * 1024) + "\n";
  } else if (room && name.starts_with(std::string(cgroups) + "/suite") && name.ends_with(use_file)) {
    text = std::to_string(use) + "\n";
  } else if (room && name == std::string(cgroups) + "/suite/" + limit_file) {
    // cgroup v1 tells no limit as a number near the largest.
    text = v1 ? "9223372036854771712\n" : "max\n";
  } else {
    return nullptr;
  }
  return text.c_str();
}

int open_in(int dir, const char* path, int flags, mode_t mode) {
  std::string text;
  if (path && (flags & O_ACCMODE) == O_RDONLY && told(path, text)) return holding(text);
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

SUITE_PRELOAD_OPENS(open_in)
