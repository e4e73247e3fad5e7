// A library preloaded into a run (LD_PRELOAD) so that the run meets a
// machine with little memory to give: /proc/meminfo tells SUITE_MEMORY_KIB
// KiB as the memory available.  With SUITE_CGROUP_LAYOUT, the process is
// in the memory cgroup /suite/run under /suite, as the machine's layout
// shows them in /proc/self/cgroup, /proc/self/mountinfo and the cgroups'
// files:
//   v2       cgroup v2 at /sys/fs/cgroup;
//   hybrid   cgroup v2, with the memory controller, at /sys/fs/cgroup/unified
//            beside v1 hierarchies of other controllers;
//   v1       v1's memory controller at /sys/fs/cgroup/memory, beside an
//            empty v2 at /sys/fs/cgroup/unified;
//   v1-part  the same, as a container sees it: only the part /suite of the
//            hierarchy is mounted there.
// SUITE_CGROUP_RUN and SUITE_CGROUP_ABOVE tell each cgroup's limit, its
// use and its reclaimable file cache ("LIMIT,USE,CACHE", in KiB; a limit 0
// is none).  Every other cgroup file (below /sys/fs/cgroup) is missing; the
// other lines of mountinfo are the kernel's; every other open goes to the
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

// The kernel's own text of the file; empty where it cannot be read.
std::string kernels(const char* path) {
  std::string text;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return text;
  char piece[4096];
  for (long n; (n = ::syscall(SYS_read, fd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
  ::syscall(SYS_close, fd);
  return text;
}

// A cgroup as told: its limit, use and reclaimable file cache, in bytes.
struct cgroup {
  unsigned long long limit = 0;  // 0: none
  unsigned long long use = 0;
  unsigned long long cache = 0;
};

cgroup told_cgroup(const char* variable) {
  cgroup c;
  const char* at = std::getenv(variable);
  if (!at) return c;
  char* end = nullptr;
  c.limit = std::strtoull(at, &end, 10) * 1024;
  if (*end == ',') c.use = std::strtoull(end + 1, &end, 10) * 1024;
  if (*end == ',') c.cache = std::strtoull(end + 1, &end, 10) * 1024;
  return c;
}

// How the layout shows the cgroups: /proc/self/cgroup, the cgroup mounts
// of mountinfo, and the folders of /suite and /suite/run.
struct layout {
  bool v1 = false;
  std::string cgroups;
  std::string mounts;
  std::string above;
  std::string run;
};

std::string mount_line(const char* id, const char* root, const char* point, const char* type, const char* options) {
  return std::string(id) + " 22 0:" + id + " " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:" +
         id + " - " + type + " " + type + " " + options + "\n";
}

bool told_layout(std::string_view name, layout& l) {
  // v1 hierarchies of other controllers, and v2 at /sys/fs/cgroup/unified.
  const std::string hybrid = mount_line("31", "/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                             mount_line("32", "/", "/sys/fs/cgroup/systemd", "cgroup", "rw,xattr,name=systemd") +
                             mount_line("33", "/", "/sys/fs/cgroup/unified", "cgroup2", "rw,nsdelegate");
  if (name == "v2") {
    l = {false, "0::/suite/run\n",
         mount_line("30", "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate,memory_recursiveprot"), "/sys/fs/cgroup/suite",
         "/sys/fs/cgroup/suite/run"};
  } else if (name == "hybrid") {
    l = {false, "2:cpu,cpuacct:/\n1:name=systemd:/suite/run\n0::/suite/run\n",
         hybrid, "/sys/fs/cgroup/unified/suite", "/sys/fs/cgroup/unified/suite/run"};
  } else if (name == "v1" || name == "v1-part") {
    const bool part = name == "v1-part";
    l = {true, "3:memory:/suite/run\n2:cpu,cpuacct:/\n1:name=systemd:/suite/run\n0::/suite/run\n",
         hybrid + mount_line("34", part ? "/suite" : "/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"),
         part ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup/memory/suite",
         part ? "/sys/fs/cgroup/memory/run" : "/sys/fs/cgroup/memory/suite/run"};
  } else {
    return false;
  }
  return true;
}

// The memory.stat of the cgroup: v1's tells the cgroup's own counts and
// those of the hierarchy below it (total_), here the cache all in the run's
// cgroup; v2's counts the hierarchy below.
std::string memory_stat(const layout& l, const cgroup& c, bool own_cache) {
  const std::string cache = std::to_string(c.cache);
  if (!l.v1) {
    return "anon 52428800\nfile " + cache + "\nkernel 1048576\ninactive_anon 0\nactive_anon 52428800\n"
           "inactive_file " + cache + "\nactive_file 0\nunevictable 0\nworkingset_refault_file 0\n";
  }
  const std::string own = own_cache ? cache : "0";
  return "cache " + own + "\nrss 52428800\nmapped_file 0\ninactive_anon 0\nactive_anon 52428800\n"
         "inactive_file " + own + "\nactive_file 0\nhierarchical_memory_limit 9223372036854771712\n"
         "total_cache " + cache + "\ntotal_rss 52428800\ntotal_inactive_anon 0\ntotal_active_anon 52428800\n"
         "total_inactive_file " + cache + "\ntotal_active_file 0\n";
}

// The file of the cgroup in the folder; false where it has none.
bool cgroup_file(const layout& l, const cgroup& c, bool own_cache, std::string_view file, std::string& text) {
  if (file == (l.v1 ? "memory.limit_in_bytes" : "memory.max")) {
    // cgroup v1 tells no limit as a number near the largest.
    text = c.limit != 0 ? std::to_string(c.limit) : l.v1 ? "9223372036854771712" : "max";
  } else if (file == (l.v1 ? "memory.usage_in_bytes" : "memory.current")) {
    text = std::to_string(c.use);
  } else if (file == "memory.stat") {
    text = memory_stat(l, c, own_cache);
    return true;
  } else {
    return false;
  }
  text += "\n";
  return true;
}

// The answer to an open of the path: 1 where the text is what it holds, 0
// where it is missing, -1 where the kernel answers.
int told(std::string_view path, std::string& text) {
  if (const char* memory = std::getenv("SUITE_MEMORY_KIB"); memory && path == "/proc/meminfo") {
    text = std::string("MemTotal:        4194304 kB\nMemFree:              64 kB\nMemAvailable:    ") + memory + " kB\n";
    return 1;
  }
  layout l;
  const char* layout_name = std::getenv("SUITE_CGROUP_LAYOUT");
  if (!layout_name || !told_layout(layout_name, l)) return -1;
  if (path == "/proc/self/cgroup") {
    text = l.cgroups;
    return 1;
  }
  if (path == "/proc/self/mountinfo") {
    // The kernel's mounts, but for its cgroup ones.
    const std::string kernel = kernels("/proc/self/mountinfo");
    for (std::size_t at = 0; at < kernel.size();) {
      const std::size_t end = std::min(kernel.find('\n', at), kernel.size());
      const std::string_view line = std::string_view(kernel).substr(at, end - at);
      if (line.find(" - cgroup ") == std::string_view::npos && line.find(" - cgroup2 ") == std::string_view::npos) {
        text.append(line).append("\n");
      }
      at = end + 1;
    }
    text += l.mounts;
    return 1;
  }
  if (!path.starts_with("/sys/fs/cgroup/")) return -1;
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  const bool run = folder == l.run;
  if ((run || folder == l.above) &&
      cgroup_file(l, told_cgroup(run ? "SUITE_CGROUP_RUN" : "SUITE_CGROUP_ABOVE"), run, file, text)) {
    return 1;
  }
  return 0;
}

int open_in(int dir, const char* path, int flags, mode_t mode) {
  if (path && (flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0) {
    std::string text;
    switch (told(path, text)) {
      case 1:
        return holding(text);
      case 0:
        errno = ENOENT;
        return -1;
      default:
        break;
    }
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

SUITE_PRELOAD_OPENS(open_in)
