// A caller of the library with a main of its own (no program frame), for
// the tests of what the end of such a process writes.
//   exit_caller fork FILE  writes FILE whole, forks a child that exits at
//                          once, writes more and returns without closing
//   exit_caller fork-in-write ACTION FILE
//                          writes FILE whole through write_whole and forks
//                          half way through; the child then stops (ACTION
//                          stop, as after a failed exec), closes the unit
//                          (close), discards it (discard) or opens the same
//                          unit whole for FILE.child (reopen), and ends
//   exit_caller signal-in-copy process|thread FILE
//                          writes 32 MiB whole into FILE, which has a
//                          second link (so that it is written in place),
//                          while a second thread, once the copy into FILE
//                          has begun, sends SIGTERM to the process or to
//                          itself
//   exit_caller fork-then-lock FILE
//                          writes FILE whole, which has a second link (so
//                          that it is written in place), forks a child that
//                          waits, closes the unit and tries the file's
//                          lock: status 5 where the child still holds it
//   exit_caller static     writes a line from main and one from the
//                          destructor of a static object
//   exit_caller late       writes only from the destructor of a static object
//   exit_caller late-file FILE
//                          opens FILE whole in the destructor of a static
//                          object, writes it and leaves it open
// Exit status 64 for a wrong command line, 3 when FILE cannot be opened,
// 4 when the child did not exit as its action has it; a stop's status
// when one ends main.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace {

runtime::open_options whole_output() {
  runtime::open_options whole{runtime::file_status::replace};
  whole.whole = true;
  return whole;
}

// Defined here, so constructed before the library's own objects of static
// duration and destroyed after the library has closed every unit at the
// end of the process.
struct late_writer {
  bool active = false;
  const char* file = nullptr;
  ~late_writer() {
    if (active) runtime::write_record(runtime::stdout_unit, "from a static object");
    if (file && runtime::open_unit(11, file, whole_output()).ok()) {
      for (int i = 0; i < 3; ++i) runtime::write_record(11, "late record " + std::to_string(i));
    }
  }
} late;

void write_records(int first, int last) {
  for (int i = first; i < last; ++i) runtime::write_record(10, "record " + std::to_string(i));
}

// The child's wait status is the one its action ends with.
bool child_ended(pid_t child, int expected_status) {
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == expected_status) {
    return true;
  }
  std::fprintf(stderr, "exit_caller: the child ended with wait status %d\n", status);
  return false;
}

int write_across_fork(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  // Far less than the unit's buffer: all of it is still pending at the fork.
  write_records(0, 300);
  runtime::write_record(runtime::stdout_unit, "before the fork");
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) std::exit(0);
  if (!child_ended(child, 0)) return 4;
  write_records(300, 600);
  return 0;
}

// What the forked child does with the unit it has from its parent.
[[noreturn]] void act_in_child(std::string_view action, const std::string& file) {
  if (action == "stop") runtime::stop(runtime::exit_error);
  if (action == "close") runtime::close_unit(10);
  if (action == "discard") runtime::discard_unit(10);
  if (action == "reopen") {
    if (!runtime::open_unit(10, file + ".child", whole_output()).ok()) std::exit(3);
    // Put in place by the end of the child.
    runtime::write_record(10, "the child's own file");
  }
  std::exit(0);
}

int write_whole_across_fork(std::string_view action, const char* file) {
  if (action != "stop" && action != "close" && action != "discard" && action != "reopen") return 64;
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  bool child_as_expected = false;
  runtime::write_whole(10, [&] {
    write_records(0, 300);
    const pid_t child = ::fork();
    if (child == 0) act_in_child(action, file);
    child_as_expected = child > 0 && child_ended(child, action == "stop" ? runtime::exit_error : 0);
    write_records(300, 600);
  });
  return child_as_expected ? 0 : 4;
}

// 512 records of 64 KiB each.
constexpr int copy_records = 512;
std::string copy_record(int i) { return std::string(65535, static_cast<char>('a' + i % 26)); }

int signal_during_copy(std::string_view way, const char* file) {
  if (way != "process" && way != "thread") return 64;
  struct stat before {};
  if (::stat(file, &before) != 0 || !runtime::open_unit(10, file, whole_output()).ok()) return 3;
  for (int i = 0; i < copy_records; ++i) runtime::write_record(10, copy_record(i));
  const off_t size = static_cast<off_t>(copy_records) * 65536;
  std::atomic<bool> closed{false};
  // Started before the copy, so that it does not hold the ending signals
  // back as the copying thread does.
  std::thread sender([&] {
    // The copy has begun once the file has grown past its old length; a
    // copy not seen at all sends nothing.
    struct stat now {};
    do {
      if (closed.load() || ::stat(file, &now) != 0) return;
    } while (now.st_size <= before.st_size);
    if (now.st_size < size) {
      static constexpr char during[] = "exit_caller: SIGTERM sent during the copy\n";
      if (::write(2, during, sizeof during - 1) < 0) return;
    }
    if (way == "thread") {
      ::pthread_kill(::pthread_self(), SIGTERM);
    } else {
      ::kill(::getpid(), SIGTERM);
    }
  });
  runtime::close_unit(10);
  closed.store(true);
  sender.join();
  return 0;
}

int lock_after_fork(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  write_records(0, 600);
  int done[2];
  if (::pipe(done) != 0) return 4;
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) {
    // Waits, with its copies of the parent's descriptors, until the parent
    // is done.
    ::close(done[1]);
    char c;
    while (::read(done[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(done[0]);
  runtime::close_unit(10);
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool free = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  if (fd >= 0) ::close(fd);
  ::close(done[1]);
  if (!child_ended(child, 0)) return 4;
  return free ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "fork" && argc == 3) return write_across_fork(argv[2]);
    if (mode == "fork-in-write" && argc == 4) return write_whole_across_fork(argv[2], argv[3]);
    if (mode == "signal-in-copy" && argc == 4) return signal_during_copy(argv[2], argv[3]);
    if (mode == "fork-then-lock" && argc == 3) return lock_after_fork(argv[2]);
    if (mode == "late-file" && argc == 3) {
      late.file = argv[2];
      return 0;
    }
    if ((mode == "static" || mode == "late") && argc == 2) {
      late.active = true;
      if (mode == "static") runtime::write_record(runtime::stdout_unit, "from main");
      return 0;
    }
  } catch (const runtime::stop_exception& s) {
    return s.status;
  }
  return 64;
}
