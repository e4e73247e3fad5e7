// A caller of the library with a main of its own (no program frame), for
// the tests of what the end of such a process writes.
//   exit_caller fork FILE  writes FILE whole, forks a child that exits at
//                          once, writes more and returns without closing
//   exit_caller static     writes a line from main and one from the
//                          destructor of a static object
//   exit_caller late       writes only from the destructor of a static object
// Exit status 64 for a wrong command line, 3 when FILE cannot be opened,
// 4 when the child did not exit with status 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/units.hpp"

namespace {

// Defined here, so constructed before the library's own objects of static
// duration and destroyed after the library has closed every unit at the
// end of the process.
struct late_writer {
  bool active = false;
  ~late_writer() {
    if (active) runtime::write_record(runtime::stdout_unit, "from a static object");
  }
} late;

void write_records(int first, int last) {
  for (int i = first; i < last; ++i) runtime::write_record(10, "record " + std::to_string(i));
}

int write_across_fork(const char* file) {
  runtime::open_options whole{runtime::file_status::replace};
  whole.whole = true;
  if (!runtime::open_unit(10, file, whole).ok()) return 3;
  // Far less than the unit's buffer: all of it is still pending at the fork.
  write_records(0, 300);
  runtime::write_record(runtime::stdout_unit, "before the fork");
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) std::exit(0);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "exit_caller: the child ended with wait status %d\n", status);
    return 4;
  }
  write_records(300, 600);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "fork" && argc == 3) return write_across_fork(argv[2]);
  if ((mode == "static" || mode == "late") && argc == 2) {
    late.active = true;
    if (mode == "static") runtime::write_record(runtime::stdout_unit, "from main");
    return 0;
  }
  return 64;
}
