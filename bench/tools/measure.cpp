// bench_measure LABEL COMMAND [ARGS...]: runs the command with its output
// sent to /dev/null and prints one line: label, wall seconds, CPU seconds,
// peak resident memory in MiB and the exit status.  A command that fails
// (a nonzero exit status or a signal) has no time or memory worth showing:
// its line is "LABEL FAILED (exit N)" or "LABEL FAILED (signal N)", with the
// first line of its standard error after a colon when it wrote one.  Its
// standard error is shown whole as well with BENCH_SHOW_ERRORS set.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the command wrote on its standard error, kept in the file.
std::string written(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_measure LABEL COMMAND [ARGS...]\n");
    return 2;
  }
  std::FILE* errors = std::tmpfile();
  if (!errors) {
    std::perror("bench_measure: a file for the command's standard error");
    return 2;
  }
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(fileno(errors), 2);
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  const std::string error_text = written(errors);
  std::fclose(errors);
  if (std::getenv("BENCH_SHOW_ERRORS")) std::fwrite(error_text.data(), 1, error_text.size(), stderr);
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
  if (!exited || code != 0) {
    std::string first_line = error_text.substr(0, error_text.find('\n'));
    std::printf("%-44s FAILED (%s %d)%s%s\n", argv[1], exited ? "exit" : "signal", code, first_line.empty() ? "" : ": ",
                first_line.c_str());
    return 0;
  }
  std::printf("%-44s %8.3f s wall %8.3f s cpu %9.1f MiB peak   exit %d\n", argv[1], wall, cpu, usage.ru_maxrss / 1024.0, code);
  return 0;
}
