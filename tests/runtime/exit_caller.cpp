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
//   exit_caller exit-in-copy STATUS FILE
//                          writes 200 MiB whole into FILE, which has a
//                          second link (so that it is written in place),
//                          while a second thread, once the copy into FILE
//                          has begun, calls exit(STATUS)
//   exit_caller throw-in-write FILE
//                          writes FILE whole through write_whole, whose
//                          callback throws a std::runtime_error half way;
//                          once it is caught, the unit must be free (status
//                          5 otherwise), FILE held by no unit (6), and the
//                          unit opened again, for FILE.next, written whole
//                          and closed (7 where that fails)
//   exit_caller threads FIRST FOLDER
//                          four threads, each with unit FIRST + its number
//                          and its own file FOLDER/N.txt, open the unit
//                          whole, write it and close it 1000 times, each
//                          time reading the file back: status 5 where one
//                          of them was not whole
//   exit_caller exit STATUS FILE
//                          writes FILE whole and calls exit(STATUS)
//   exit_caller clone FILE writes "first half|" into FILE whole (all of it
//                          pending) and "before the clone" on standard
//                          output, makes a child by a raw clone (no fork)
//                          that calls exit(0), then writes "second half"
//                          and returns
//   exit_caller many-units COUNT FOLDER
//                          opens units 1000 to 1000 + COUNT - 1 whole, each
//                          for its own new file FOLDER/N.txt with a record
//                          written, writes "open" on standard output and
//                          waits for a signal (the soft limit of open files
//                          raised to the hard one: status 3 where an open
//                          fails)
//   exit_caller static     writes a line from main and one from the
//                          destructor of a static object
//   exit_caller late       writes only from the destructor of a static object
//   exit_caller late-file destructor|handler FILE
//                          opens FILE whole, writes it and leaves it open,
//                          in a destructor function of the executable, or
//                          in an end handler registered before the
//                          library's own (from the executable's
//                          .preinit_array, ahead of the library's entry),
//                          which runs after the library's closing
//   exit_caller pool global|local|jthread between|writing|closing FOLDER
//                          a worker thread of a task pool (a global object
//                          that stops and joins it in its destructor, a
//                          function-local static one, or a global
//                          std::jthread) writes outputs FOLDER/N.txt whole,
//                          each of 64 KiB records; main returns while the
//                          worker waits between three tasks of 16 records,
//                          in the middle of the writes of one of 512, or
//                          in the close of one of 512 over FOLDER/0.txt
//                          (which has a second link: written in place)
//   exit_caller fork-many FOLDER
//                          a second thread writes FOLDER/log.txt whole again
//                          and again (records 0 to 9999) while main forks 100
//                          children, each of which
//                          writes FOLDER/child-N.txt whole and calls exit(0):
//                          status 4 where one ends otherwise
//   exit_caller handler-exit process|thread|late FILE
//                          as signal-in-copy, with a handler of SIGTERM of
//                          the caller's own that calls exit(1), the signal
//                          sent to the process or to the copying thread;
//                          late: to the copying thread, the handler set
//                          only after a first output (written in place)
//                          over FILE
//   exit_caller exit-while-writing FILE
//                          a second thread writes records to FILE whole
//                          without end, catching nothing; main calls
//                          exit(0) once 1000 are written
//   exit_caller exit-while-cycling FOLDER
//                          a second thread opens FOLDER/N.txt whole, writes
//                          20 records and closes it, for N from 0 on,
//                          catching nothing; main calls exit(0) once 50
//                          files are written
//   exit_caller exit-while-reading main|thread|stream|fifo-stream FILE
//                          a thread reads a record from a pipe that nobody
//                          writes, while another writes FILE whole and
//                          calls exit(0): the reader is the main thread
//                          (the first to use the units) or a second one,
//                          which reads bytes of a stream with stream, and
//                          with fifo-stream first opens the named pipe
//                          FILE.fifo as a stream, an open that waits
//   exit_caller exit-in-write FILE
//                          writes FILE whole through write_whole, whose
//                          callback calls exit(0) half way
//   exit_caller shared-pool new|existing|linked|fork FOLDER
//                          queues 20 tasks on the pool of a shared library
//                          of its own (exit_pool.hpp) and returns: task N
//                          writes FOLDER/N.txt whole through write_whole,
//                          2000 records, as a new file, over an old one, or
//                          over an old one with a second link (written in
//                          place); fork: as new, and a last task, once the
//                          pool's destructor has begun, forks a child that
//                          writes FOLDER/child.txt whole and calls exit(0)
//                          (status 4 where the child ends otherwise)
//   exit_caller cancel-cycling busy|idle MICROSECONDS FOLDER
//                          a second thread writes FOLDER/new.txt,
//                          FOLDER/old.txt and FOLDER/linked.txt (which has
//                          a second link: written in place) whole through
//                          write_whole, the records of a pass each, one
//                          after the other without end; main waits for the
//                          time given (busy: while it writes records to
//                          FOLDER/main.txt whole), cancels the thread,
//                          joins it (status 5 where it was not cancelled),
//                          then writes "after the cancel" to FOLDER/main.txt
//                          and returns
//   exit_caller cancel-reading record|stream|fifo|fifo-stream FOLDER
//                          a second thread reads from a unit on which
//                          nothing comes: a record or the bytes of a stream
//                          from a pipe that nobody writes, or a record from
//                          the named pipe FOLDER/fifo, which it opens and
//                          nobody else (fifo-stream: the thread opens it as
//                          a stream to read, an open that waits for a
//                          writer); main cancels it after a while, joins
//                          it (status 5 where it was not cancelled), then
//                          writes FOLDER/out.txt whole and returns
// Exit status 64 for a wrong command line, 3 when FILE cannot be opened,
// 4 when the child did not exit as its action has it; a stop's status
// when one ends main.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exit_pool.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace {

runtime::open_options whole_output() {
  runtime::open_options whole{runtime::file_status::replace};
  whole.whole = true;
  return whole;
}

// A static object of the caller's: destroyed before the library closes
// the units at the end of the process.
struct late_writer {
  bool active = false;
  ~late_writer() {
    if (active) runtime::write_record(runtime::stdout_unit, "from a static object");
  }
} late;

// A file opened at the end of the process, by a destructor function of
// the caller's or by an end handler of the caller's that runs after the
// library's closing.
const char* late_file = nullptr;
bool late_in_handler = false;

void open_late_file() {
  if (late_file && runtime::open_unit(11, late_file, whole_output()).ok()) {
    for (int i = 0; i < 3; ++i) runtime::write_record(11, "late record " + std::to_string(i));
  }
}

__attribute__((destructor)) void open_late_file_in_destructor() {
  if (!late_in_handler) open_late_file();
}

void open_late_file_in_handler(int, void*) {
  if (late_in_handler) open_late_file();
}

// Registered before anything else of the process: this entry comes before
// the library's in the executable's .preinit_array.
[[gnu::used, gnu::section(".preinit_array")]] void (*const register_late_handler)(int, char**, char**) =
    [](int, char**, char**) { ::on_exit(open_late_file_in_handler, nullptr); };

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

// Writes records of 64 KiB whole into the file, which has a second link (so
// that it is written in place), and closes it, while a second thread waits
// for the copy into the file to begin (the file grown past its old length),
// says `during` on standard error where the copy is still under way, and
// acts.  The thread is started before the copy, so that it does not hold
// the ending signals back as the copying thread does; a copy not seen at
// all leaves it to act not at all.
int act_during_copy(const char* file, int records, std::string_view during, const std::function<void()>& act) {
  struct stat before {};
  if (::stat(file, &before) != 0 || !runtime::open_unit(10, file, whole_output()).ok()) return 3;
  for (int i = 0; i < records; ++i) runtime::write_record(10, copy_record(i));
  const off_t size = static_cast<off_t>(records) * 65536;
  std::atomic<bool> closed{false};
  std::thread actor([&] {
    struct stat now {};
    do {
      if (closed.load() || ::stat(file, &now) != 0) return;
    } while (now.st_size <= before.st_size);
    if (now.st_size < size && ::write(2, during.data(), during.size()) < 0) return;
    act();
  });
  runtime::close_unit(10);
  closed.store(true);
  actor.join();
  return 0;
}

int signal_during_copy(std::string_view way, const char* file) {
  if (way != "process" && way != "thread") return 64;
  return act_during_copy(file, copy_records, "exit_caller: SIGTERM sent during the copy\n", [way] {
    if (way == "thread") {
      ::pthread_kill(::pthread_self(), SIGTERM);
    } else {
      ::kill(::getpid(), SIGTERM);
    }
  });
}

// 3200 records of 64 KiB each: 200 MiB.
constexpr int exit_copy_records = 3200;

int exit_during_copy(int status, const char* file) {
  return act_during_copy(file, exit_copy_records, "exit_caller: exit called during the copy\n",
                         [status] { std::exit(status); });
}

int throw_inside_write_whole(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  try {
    runtime::write_whole(10, [] {
      write_records(0, 300);
      throw std::runtime_error("half way");
    });
  } catch (const std::runtime_error&) {
  }
  if (runtime::unit_is_open(10)) return 5;
  if (runtime::unit_of_file(file)) return 6;
  const std::string next = std::string(file) + ".next";
  if (!runtime::open_unit(10, next, whole_output()).ok()) return 7;
  runtime::write_whole(10, [] { runtime::write_record(10, "the unit again"); });
  return 0;
}

// What the thread with the number writes on its pass.
std::string pass_record(int thread, int pass, int line) {
  return "thread " + std::to_string(thread) + " pass " + std::to_string(pass) + " line " + std::to_string(line);
}

constexpr int thread_count = 4;
constexpr int thread_passes = 1000;
constexpr int pass_lines = 20;

std::string pass_content(int thread, int pass) {
  std::string content;
  for (int line = 0; line < pass_lines; ++line) content += pass_record(thread, pass, line) + "\n";
  return content;
}

int threads_with_own_units(int first, const std::string& folder) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, first, &folder, &failures] {
      const int unit = first + t;
      const std::string file = folder + "/" + std::to_string(t) + ".txt";
      for (int pass = 0; pass < thread_passes; ++pass) {
        if (!runtime::open_unit(unit, file, whole_output()).ok()) {
          failures.fetch_add(1);
          return;
        }
        for (int line = 0; line < pass_lines; ++line) runtime::write_record(unit, pass_record(t, pass, line));
        runtime::close_unit(unit);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream written;
        written << in.rdbuf();
        if (written.str() != pass_content(t, pass)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures.load() == 0 ? 0 : 5;
}

int write_then_exit(int status, const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  write_records(0, 300);
  std::exit(status);
}

int write_across_clone(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  runtime::write_text(10, "first half|");
  runtime::write_record(runtime::stdout_unit, "before the clone");
  // A child of its own memory, as fork makes it, but without the handlers
  // that fork runs.
  const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child < 0) return 4;
  if (child == 0) std::exit(0);
  if (!child_ended(static_cast<pid_t>(child), 0)) return 4;
  runtime::write_record(10, "second half");
  return 0;
}

int many_units_open(int count, const std::string& folder) {
  rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
  for (int i = 0; i < count; ++i) {
    const int unit = 1000 + i;
    const std::string file = folder + "/" + std::to_string(unit) + ".txt";
    if (runtime::io_result opened = runtime::open_unit(unit, file, whole_output()); !opened.ok()) {
      std::fprintf(stderr, "exit_caller: %s\n", opened.message.c_str());
      return 3;
    }
    runtime::write_record(unit, "unit " + std::to_string(unit));
  }
  static constexpr char open[] = "open\n";
  if (::write(1, open, sizeof open - 1) < 0) return 3;
  for (;;) ::pause();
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


// A queue of tasks that one worker serves until it is stopped with none
// left.
struct task_queue {
  std::mutex lock;
  std::condition_variable_any ready;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> held(lock);
      tasks.push_back(std::move(task));
    }
    ready.notify_all();
  }

  void serve(std::stop_token stop) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> held(lock);
        ready.wait(held, stop, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

// A pool of one worker, stopped and joined in its destructor.
struct task_pool {
  task_queue queue;
  std::thread worker;
  void start() {
    worker = std::thread([this] { queue.serve({}); });
  }
  ~task_pool() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> held(queue.lock);
      queue.stopping = true;
    }
    queue.ready.notify_all();
    worker.join();
  }
};

task_pool global_pool;
task_pool& local_pool() {
  static task_pool pool;
  return pool;
}
// The queue outlives the thread that serves it: the thread is destroyed
// (stopped and joined) first.
task_queue jthread_queue;
std::jthread global_jthread;

// How far the worker's task has come.
std::atomic<int> records_written{0};
std::atomic<bool> task_closing{false};
std::atomic<int> tasks_done{0};

// Writes the file whole in 64 KiB records, as act_during_copy does.
void write_task(const std::string& file, int records) {
  if (!runtime::open_unit(30, file, whole_output()).ok()) std::_Exit(3);
  for (int i = 0; i < records; ++i) {
    runtime::write_record(30, copy_record(i));
    records_written.store(i + 1);
  }
  task_closing.store(true);
  runtime::close_unit(30);
  tasks_done.fetch_add(1);
}

template <typename F>
void wait_until(F&& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int pool_at_return(std::string_view kind, std::string_view phase, const std::string& folder) {
  std::function<void(std::function<void()>)> post;
  if (kind == "global") {
    global_pool.start();
    post = [](std::function<void()> task) { global_pool.queue.post(std::move(task)); };
  } else if (kind == "local") {
    local_pool().start();
    post = [](std::function<void()> task) { local_pool().queue.post(std::move(task)); };
  } else if (kind == "jthread") {
    global_jthread = std::jthread([](std::stop_token stop) { jthread_queue.serve(stop); });
    post = [](std::function<void()> task) { jthread_queue.post(std::move(task)); };
  } else {
    return 64;
  }
  const std::string first = folder + "/0.txt";
  if (phase == "between") {
    for (int n = 0; n < 3; ++n) post([folder, n] { write_task(folder + "/" + std::to_string(n) + ".txt", 16); });
    wait_until([] { return tasks_done.load() == 3; });
  } else if (phase == "writing") {
    post([first] { write_task(first, copy_records); });
    wait_until([] { return records_written.load() >= copy_records / 2; });
  } else if (phase == "closing") {
    post([first] { write_task(first, copy_records); });
    wait_until([] { return task_closing.load(); });
  } else {
    return 64;
  }
  return 0;
}

int fork_many_while_writing(const std::string& folder) {
  // The writer writes the log again and again, 10000 records each time,
  // so that it is in the table's calls all through the forks.
  const std::string log = folder + "/log.txt";
  std::atomic<bool> done{false};
  std::thread writer([&log, &done] {
    do {
      if (!runtime::open_unit(10, log, whole_output()).ok()) std::_Exit(3);
      for (int i = 0; i < 10000 && !done.load(); ++i) runtime::write_record(10, "record " + std::to_string(i));
      runtime::close_unit(10);
    } while (!done.load());
  });
  int failures = 0;
  for (int n = 0; n < 100; ++n) {
    const pid_t child = ::fork();
    if (child < 0) {
      ++failures;
      break;
    }
    if (child == 0) {
      if (!runtime::open_unit(20, folder + "/child-" + std::to_string(n) + ".txt", whole_output()).ok()) std::_Exit(3);
      runtime::write_record(20, "child " + std::to_string(n));
      std::exit(0);
    }
    if (!child_ended(child, 0)) ++failures;
  }
  done.store(true);
  writer.join();
  return failures == 0 ? 0 : 4;
}

int handler_exit_during_copy(std::string_view way, const char* file) {
  if (way != "process" && way != "thread" && way != "late") return 64;
  auto handler = [](int) { std::exit(1); };
  if (way == "late") {
    if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
    runtime::write_record(10, "first");
    runtime::close_unit(10);
  }
  std::signal(SIGTERM, handler);
  const pthread_t copier = ::pthread_self();
  return act_during_copy(file, copy_records, "exit_caller: SIGTERM sent during the copy\n", [way, copier] {
    if (way == "process") {
      ::kill(::getpid(), SIGTERM);
    } else {
      ::pthread_kill(copier, SIGTERM);
    }
  });
}

int exit_while_writing(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  std::atomic<int> written{0};
  // Nothing is caught: no call of the writer after the end of the process
  // may end it by a stop.
  std::thread writer([&written] {
    for (int i = 0;; ++i) {
      runtime::write_record(10, "record " + std::to_string(i));
      written.store(i + 1);
    }
  });
  writer.detach();
  wait_until([&written] { return written.load() >= 1000; });
  std::exit(0);
}

int exit_while_cycling(const std::string& folder) {
  std::atomic<int> files{0};
  std::thread cycler([&folder, &files] {
    for (int n = 0;; ++n) {
      if (!runtime::open_unit(11, folder + "/" + std::to_string(n) + ".txt", whole_output()).ok()) std::_Exit(3);
      for (int line = 0; line < pass_lines; ++line) runtime::write_record(11, pass_record(0, n, line));
      runtime::close_unit(11);
      files.store(n + 1);
    }
  });
  cycler.detach();
  wait_until([&files] { return files.load() >= 50; });
  std::exit(0);
}

int exit_while_reading(std::string_view reader, const char* file) {
  if (reader != "main" && reader != "thread" && reader != "stream" && reader != "fifo-stream") return 64;
  const bool opens_fifo = reader == "fifo-stream";
  std::string pipe_name = std::string(file) + ".fifo";
  int never[2];
  if (opens_fifo ? ::mkfifo(pipe_name.c_str(), 0600) != 0 : ::pipe(never) != 0) return 3;
  if (!opens_fifo) pipe_name = "/proc/self/fd/" + std::to_string(never[0]);
  runtime::open_options from_pipe{runtime::file_status::old_file};
  if (reader.ends_with("stream")) from_pipe.form = runtime::file_form::stream;
  if (!opens_fifo && !runtime::open_unit(12, pipe_name, from_pipe).ok()) return 3;
  auto read_one = [reader, opens_fifo, pipe_name, from_pipe] {
    // The named pipe's open waits for a writer that never comes.
    if (opens_fifo && !runtime::open_unit(12, pipe_name, from_pipe).ok()) return;
    if (reader.ends_with("stream")) {
      unsigned char bytes[16];
      runtime::read_bytes_at(12, 0, bytes);
    } else {
      std::string line;
      runtime::read_record(12, line, 100);
    }
  };
  auto write_and_exit = [file] {
    if (!runtime::open_unit(10, file, whole_output()).ok()) std::_Exit(3);
    write_records(0, 300);
    std::exit(0);
  };
  // The reader waits in its read before the other thread begins.
  auto after_a_while = [](const std::function<void()>& f) {
    return std::thread([f] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      f();
    });
  };
  if (reader == "main") {
    after_a_while(write_and_exit).detach();
    read_one();
  } else {
    std::thread(read_one).detach();
    after_a_while(write_and_exit).join();
  }
  return 5;
}

int exit_inside_write_whole(const char* file) {
  if (!runtime::open_unit(10, file, whole_output()).ok()) return 3;
  runtime::write_whole(10, [] {
    write_records(0, 300);
    std::exit(0);
  });
  return 5;
}

// The tasks of the shared library's pool, queued before main returns.
constexpr int pool_tasks = 20;
constexpr int pool_records = 2000;

int shared_pool_at_return(std::string_view kind, const std::string& folder) {
  if (kind != "new" && kind != "existing" && kind != "linked" && kind != "fork") return 64;
  for (int n = 0; n < pool_tasks; ++n) {
    exit_pool::post([folder, n] {
      if (!runtime::open_unit(40, folder + "/" + std::to_string(n) + ".txt", whole_output()).ok()) std::_Exit(3);
      runtime::write_whole(40, [n] {
        for (int i = 0; i < pool_records; ++i) {
          runtime::write_record(40, "task " + std::to_string(n) + " record " + std::to_string(i));
        }
      });
    });
  }
  if (kind == "fork") {
    exit_pool::post([folder] {
      // The executable's own finalization has run by then.
      exit_pool::wait_for_stop();
      const pid_t child = ::fork();
      if (child == 0) {
        if (!runtime::open_unit(41, folder + "/child.txt", whole_output()).ok()) std::_Exit(3);
        runtime::write_record(41, "the child's own file");
        std::exit(0);
      }
      if (child < 0 || !child_ended(child, 0)) std::_Exit(4);
    });
  }
  return 0;
}

// What the cycling thread writes on a pass: records of about 1 KiB, 4 of
// them, or on every fourth pass 200, so that its buffer goes to the file
// several times within the pass.
int cycle_lines(int pass) { return pass % 4 == 3 ? 200 : 4; }
std::string cycle_record(int pass, int line) {
  return "pass " + std::to_string(pass) + " line " + std::to_string(line) + " " +
         std::string(1000, static_cast<char>('a' + line % 26));
}

void* cycle_outputs(void* arg) {
  const std::string& folder = *static_cast<const std::string*>(arg);
  for (int pass = 0;; ++pass) {
    for (const char* name : {"new.txt", "old.txt", "linked.txt"}) {
      if (!runtime::open_unit(50, folder + "/" + name, whole_output()).ok()) std::_Exit(3);
      runtime::write_whole(50, [pass] {
        for (int line = 0; line < cycle_lines(pass); ++line) runtime::write_record(50, cycle_record(pass, line));
      });
    }
  }
}

int cancel_cycling(std::string_view main_writes, int microseconds, const std::string& folder) {
  if (main_writes != "busy" && main_writes != "idle") return 64;
  const bool busy = main_writes == "busy";
  const std::string main_file = folder + "/main.txt";
  if (busy && !runtime::open_unit(60, main_file, whole_output()).ok()) return 3;
  pthread_t cycler;
  if (::pthread_create(&cycler, nullptr, cycle_outputs, const_cast<std::string*>(&folder)) != 0) return 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    if (busy) {
      runtime::write_record(60, "record " + std::to_string(i));
    } else {
      std::this_thread::yield();
    }
  }
  ::pthread_cancel(cycler);
  void* result = nullptr;
  if (::pthread_join(cycler, &result) != 0 || result != PTHREAD_CANCELED) return 5;
  if (!busy && !runtime::open_unit(60, main_file, whole_output()).ok()) return 3;
  runtime::write_record(60, "after the cancel");
  return 0;
}

int cancel_reading(std::string_view from, const std::string& folder) {
  if (from != "record" && from != "stream" && from != "fifo" && from != "fifo-stream") return 64;
  static std::string name;
  name = folder + "/fifo";
  const bool fifo = from.starts_with("fifo");
  int never[2];
  if (fifo ? ::mkfifo(name.c_str(), 0600) != 0 : ::pipe(never) != 0) return 3;
  if (!fifo) name = "/proc/self/fd/" + std::to_string(never[0]);
  static runtime::open_options reading{runtime::file_status::old_file};
  if (from.ends_with("stream")) reading.form = runtime::file_form::stream;
  // A stream of the named pipe is opened by the thread, and that open waits.
  const bool opened_by_thread = from == "fifo-stream";
  if (!opened_by_thread && !runtime::open_unit(12, name, reading).ok()) return 3;
  pthread_t reader;
  auto read_one = [](void* opens) -> void* {
    if (opens && !runtime::open_unit(12, name, reading).ok()) return nullptr;
    if (reading.form == runtime::file_form::stream) {
      unsigned char bytes[16];
      runtime::read_bytes_at(12, 0, bytes);
    } else {
      std::string line;
      runtime::read_record(12, line, 100);
    }
    return nullptr;
  };
  if (::pthread_create(&reader, nullptr, read_one, opened_by_thread ? &reader : nullptr) != 0) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::pthread_cancel(reader);
  void* result = nullptr;
  if (::pthread_join(reader, &result) != 0 || result != PTHREAD_CANCELED) return 5;
  if (!runtime::open_unit(10, folder + "/out.txt", whole_output()).ok()) return 3;
  write_records(0, 300);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "fork" && argc == 3) return write_across_fork(argv[2]);
    if (mode == "fork-in-write" && argc == 4) return write_whole_across_fork(argv[2], argv[3]);
    if (mode == "signal-in-copy" && argc == 4) return signal_during_copy(argv[2], argv[3]);
    if (mode == "fork-then-lock" && argc == 3) return lock_after_fork(argv[2]);
    if (mode == "exit-in-copy" && argc == 4) return exit_during_copy(std::atoi(argv[2]), argv[3]);
    if (mode == "throw-in-write" && argc == 3) return throw_inside_write_whole(argv[2]);
    if (mode == "threads" && argc == 4) return threads_with_own_units(std::atoi(argv[2]), argv[3]);
    if (mode == "exit" && argc == 4) return write_then_exit(std::atoi(argv[2]), argv[3]);
    if (mode == "clone" && argc == 3) return write_across_clone(argv[2]);
    if (mode == "many-units" && argc == 4) return many_units_open(std::atoi(argv[2]), argv[3]);
    if (mode == "pool" && argc == 5) return pool_at_return(argv[2], argv[3], argv[4]);
    if (mode == "fork-many" && argc == 3) return fork_many_while_writing(argv[2]);
    if (mode == "handler-exit" && argc == 4) return handler_exit_during_copy(argv[2], argv[3]);
    if (mode == "exit-while-writing" && argc == 3) return exit_while_writing(argv[2]);
    if (mode == "exit-while-cycling" && argc == 3) return exit_while_cycling(argv[2]);
    if (mode == "exit-while-reading" && argc == 4) return exit_while_reading(argv[2], argv[3]);
    if (mode == "exit-in-write" && argc == 3) return exit_inside_write_whole(argv[2]);
    if (mode == "late-file" && argc == 4) {
      const std::string_view where = argv[2];
      if (where != "destructor" && where != "handler") return 64;
      late_in_handler = where == "handler";
      late_file = argv[3];
      return 0;
    }
    if (mode == "shared-pool" && argc == 4) return shared_pool_at_return(argv[2], argv[3]);
    if (mode == "cancel-reading" && argc == 4) return cancel_reading(argv[2], argv[3]);
    if (mode == "cancel-cycling" && argc == 5) return cancel_cycling(argv[2], std::atoi(argv[3]), argv[4]);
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
