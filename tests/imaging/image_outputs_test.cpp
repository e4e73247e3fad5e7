// Where the image programs' outputs land, end to end: names that lead into
// /proc, files that a rename would change, a rename refused at the end,
// names the kernel refuses, inputs from pipes and devices (read only as
// far as they are needed), and the system calls of a batch over many small
// images.  Signals during outputs are tested in
// image_output_signals_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image_test_helpers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test_helpers::checkerboard;
using image_test_helpers::image_output;
using image_test_helpers::image_outputs;
using image_test_helpers::plain_output;
using test_support::folder_snapshot;
using test_support::names_in;
using test_support::program_path;
using test_support::read_file;
using test_support::run_command;
using test_support::run_limits;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_file;

// A path as one word of a shell command.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A second 64 x 64 image, unlike the checkerboard, so that an average
// depends on both.
std::string ramp() {
  std::string pgm = "P5\n64 64\n255\n";
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) pgm.push_back(static_cast<char>((3 * x + 5 * y) % 256));
  }
  return pgm;
}

// What stays of a file when it is written in place.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  bool operator==(const file_identity&) const = default;
};

std::ostream& operator<<(std::ostream& os, const file_identity& f) {
  return os << "inode " << f.ino << " owner " << f.uid << ":" << f.gid << " mode " << std::oct << f.mode
            << std::dec << " links " << f.nlink;
}

file_identity identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_nlink};
}

void change_owner(const fs::path& p, std::pair<unsigned, unsigned> user) {
  ASSERT_EQ(::chown(p.c_str(), user.first, user.second), 0) << std::strerror(errno);
}

// A name that leads into /proc is written directly, through the process's
// own descriptor where it names one: the output lands where the shell's
// redirection put standard output, and what the shell writes after it
// follows it, in the same file with its links.
TEST(ImageOutputPlaces, ProcNameWritesThroughTheRedirectedDescriptor) {
  const std::string image = plain_output({"stackmean", "in_ave.pgm"});
  struct link_case {
    std::string link;
    bool relative;  // climbs from the folder to / and down into /proc
  };
  struct redirection_case {
    std::string op;
    std::string expected_before;  // what precedes the image in the log
  };
  for (const link_case& l : {link_case{"fd1", false}, link_case{"rel", true}}) {
    for (const redirection_case& rd : {redirection_case{">", ""}, redirection_case{">>", "HEAD\n"}}) {
      temp_dir dir;
      const std::string what = l.link + " " + rd.op;
      write_file(dir.path() / "a.pgm", checkerboard());
      std::string target = "/dev/fd/1";
      if (l.relative) {
        const fs::path inside = fs::canonical(dir.path()).relative_path();
        target.clear();
        for (auto part = inside.begin(); part != inside.end(); ++part) target += "../";
        target += "proc/self/fd/1";
      }
      fs::create_symlink(target, dir.path() / l.link);
      write_file(dir.path() / "log", "HEAD\n");
      fs::create_hard_link(dir.path() / "log", dir.path() / "log2");
      const file_identity log_before = identity(dir.path() / "log");
      auto snapshot = folder_snapshot(dir.path());

      const std::string script = "{ " + quoted(program_path("stackmean")) + " --outfile=" + l.link +
                                 " a.pgm; echo TAIL; } " + rd.op + " log";
      run_limits limits;
      limits.seconds = 60;
      auto r = run_command("sh", {"-c", script}, dir.path(), limits);
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(identity(dir.path() / "log"), log_before) << what;
      const std::string expected = rd.expected_before + image + "TAIL\n";
      const std::string entry = snapshot["log"].substr(0, snapshot["log"].find(':')) + ": " + expected;
      snapshot["log"] = entry;
      snapshot["log2"] = entry;
      EXPECT_EQ(folder_snapshot(dir.path()), snapshot) << what;
    }
  }
}

// Files that a rename onto them would change (their links, their owner,
// their set-ID bits, or a folder that takes no new files): each is written
// in place.  The output goes to the file out/<output> beside out/in.pgm;
// TMPDIR is a folder of the run's own, where a new file may be made.
struct in_place_case {
  const char* what;
  bool root_only;
  // Makes out/<output> and its folder what the case needs, and the run's
  // user where it is another one.
  std::function<void(const fs::path& folder, const fs::path& file, run_limits& limits)> set_up;
};

const std::vector<in_place_case>& in_place_cases() {
  static const std::vector<in_place_case> cases = {
      {"a second hard link", false,
       [](const fs::path& folder, const fs::path& file, run_limits&) {
         fs::create_hard_link(file, folder / "other.dat");
       }},
      {"a folder that takes no new files", false,
       [](const fs::path& folder, const fs::path& file, run_limits& limits) {
         if (auto user = test_support::other_user()) {
           // Root may create files anywhere: the run is another user's, in
           // root's folder, on a file of its own.
           change_owner(file, *user);
           limits.user = user->first;
           limits.group = user->second;
         } else {
           fs::permissions(folder, fs::perms(0555));
         }
       }},
      {"another owner's file", true,
       [](const fs::path&, const fs::path& file, run_limits&) {
         if (auto user = test_support::other_user()) change_owner(file, *user);
       }},
      {"another owner's set-ID file", true,
       [](const fs::path&, const fs::path& file, run_limits&) {
         if (auto user = test_support::other_user()) change_owner(file, *user);
         fs::permissions(file, fs::perms(06755));
       }},
      {"another user's file in a sticky folder", true,
       [](const fs::path& folder, const fs::path& file, run_limits& limits) {
         fs::permissions(folder, fs::perms(01777));
         fs::permissions(file, fs::perms(0666));
         if (auto user = test_support::other_user()) {
           limits.user = user->first;
           limits.group = user->second;
         }
       }},
  };
  return cases;
}

using in_place_check = std::function<void(const std::string& what, const test_support::program_result& r,
                                          const fs::path& file, const image_output& o)>;

// Runs every case (the root-only ones when the tests run as root) for every
// program, with the limits given, and checks what each run left: check()
// what the case expects, here what every case keeps (the file's inode,
// owner, group, mode and links, and the folder's names).
void run_in_place_cases(const run_limits& base, const in_place_check& check) {
  const bool root = ::geteuid() == 0;
  for (const in_place_case& c : in_place_cases()) {
    if (c.root_only && !root) continue;
    for (const image_output& o : image_outputs) {
      const std::string what = o.program + ", " + c.what;
      temp_dir dir;
      const fs::path folder = dir.path() / "out";
      const fs::path tmp = dir.path() / "tmp";
      fs::create_directory(folder);
      fs::create_directory(tmp);
      // Open to the run whatever its user.
      fs::permissions(dir.path(), fs::perms(0755));
      fs::permissions(folder, fs::perms(0755));
      fs::permissions(tmp, fs::perms(01777));
      write_file(folder / "in.pgm", checkerboard());
      fs::permissions(folder / "in.pgm", fs::perms(0644));
      const fs::path file = folder / o.output;
      write_file(file, "old output\n");
      fs::permissions(file, fs::perms(0644));
      run_limits limits = base;
      limits.seconds = 60;
      limits.environment.push_back("TMPDIR=" + tmp.string());
      c.set_up(folder, file, limits);
      const file_identity id = identity(file);
      const std::set<std::string> names = names_in(folder);
      auto r = run_program(o.program, {"in.pgm"}, folder, limits);
      check(what, r, file, o);
      EXPECT_EQ(identity(file), id) << what;
      EXPECT_EQ(names_in(folder), names) << what;
      EXPECT_TRUE(fs::is_empty(tmp)) << what;
      // Back to a folder whose entries the temporary folder's removal can
      // remove.
      fs::permissions(folder, fs::perms(0755));
    }
  }
}

TEST(ImageOutputPlaces, FileThatARenameWouldChangeIsWrittenInPlace) {
  std::map<std::string, std::string> expected;
  for (const image_output& o : image_outputs) expected[o.program] = plain_output(o);
  run_in_place_cases({}, [&](const std::string& what, const test_support::program_result& r, const fs::path& file,
                             const image_output& o) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    const std::string written = read_file(file);
    EXPECT_TRUE(written == expected[o.program]) << what << ": " << written.size() << " bytes";
  });
}

// A write that fails (the file size limit is below every output's size)
// leaves the file as its case expects, never part written.  The new
// content is staged (in the file's folder, or in the run's TMPDIR where the
// folder takes no new files), so the write fails before the file itself is
// touched and each file is left as it was.
TEST(ImageOutputPlaces, FailedWriteInPlaceLeavesTheFileAsItWas) {
  const std::string too_large = std::strerror(EFBIG);
  const std::string as_it_was = "old output\n";
  // What each case leaves, and where its new content was staged.
  const std::map<std::string, std::string> left_by_case = {
      {"a second hard link", as_it_was},                      // the folder
      {"a folder that takes no new files", as_it_was},        // TMPDIR
      {"another owner's file", as_it_was},                    // the folder
      {"another owner's set-ID file", as_it_was},             // the folder
      {"another user's file in a sticky folder", as_it_was},  // the folder
  };
  run_limits limits;
  limits.file_size = 2048;
  run_in_place_cases(limits, [&](const std::string& what, const test_support::program_result& r,
                                 const fs::path& file, const image_output& o) {
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_EQ(r.err, "Error: writing file \"" + o.output + "\": " + too_large + "\n") << what;
    // what is "<program>, <case>".
    const auto expected = left_by_case.find(what.substr(o.program.size() + 2));
    ASSERT_NE(expected, left_by_case.end()) << what;
    const std::string left = read_file(file);
    EXPECT_TRUE(left == expected->second) << what << ": " << left.size() << " bytes";
  });
}

// A rename refused at the end (the output is a mount point in the run's
// own mount namespace): the complete new content is copied into the file
// behind the mount.
TEST(ImageOutputPlaces, BindMountedOutputIsCopiedInWhenTheRenameIsRefused) {
  run_limits limits;
  limits.seconds = 60;
  if (run_command("unshare", {"-m", "true"}, {}, limits).status != 0) {
    GTEST_SKIP() << "no mount namespace of its own can be made here";
  }
  const std::string expected = plain_output({"plotgrid", "in.ni"});
  temp_dir dir;
  write_file(dir.path() / "in.pgm", checkerboard());
  write_file(dir.path() / "in.ni", "old\n");
  write_file(dir.path() / "src.ni", "source\n");
  const std::string script = "mount --bind src.ni in.ni && " + quoted(program_path("plotgrid")) + " in.pgm";
  auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), limits);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string written = read_file(dir.path() / "src.ni");
  EXPECT_TRUE(written == expected) << written.size() << " bytes";
  // The mount lived in the run's namespace only: here in.ni is the file
  // that it hid, untouched.
  EXPECT_EQ(read_file(dir.path() / "in.ni"), "old\n");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni", "src.ni"}));
}

// A name the kernel would refuse is refused at the open with the kernel's
// reason, and nothing is created on the way.
TEST(ImageOutputPlaces, NameTheKernelRefusesFailsAtTheOpenCreatingNothing) {
  struct refused_case {
    std::string name;
    int error;
  };
  const std::vector<refused_case> cases = {
      // out.pgm leads through a folder that does not exist: the ".." after
      // it does not make the name good.
      {"out.pgm", ENOENT},
      {std::string(256, 'n'), ENAMETOOLONG},
  };
  for (const refused_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "a.pgm", checkerboard());
    fs::create_directory(dir.path() / "o");
    fs::create_symlink("o/nodir/../x.pgm", dir.path() / "out.pgm");
    const auto snapshot = folder_snapshot(dir.path());
    auto r = run_program("stackmean", {"--outfile=" + c.name, "a.pgm"}, dir.path());
    const std::string what = c.name.substr(0, 10);
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.err, "Error: cannot open \"" + c.name + "\": " + std::strerror(c.error) + "\n") << what;
    EXPECT_EQ(folder_snapshot(dir.path()), snapshot) << what;
    EXPECT_TRUE(fs::is_empty(dir.path() / "o")) << what;
  }
}

// Writes into a named pipe from a thread of the test: the content, then, as
// asked, nothing more (the pipe is closed), zeros without end until the
// reader leaves, or nothing while the pipe stays open until the test lets
// the thread go.
class pipe_writer {
 public:
  enum class then { close, endless_zeros, hold_open };

  pipe_writer(const fs::path& fifo, const std::string& content, then after = then::close)
      : fifo_(fifo), thread_([this, content, after] {
          write_then(content, after);
          ended_ = true;
        }) {}
  ~pipe_writer() { finish(); }
  pipe_writer(const pipe_writer&) = delete;
  pipe_writer& operator=(const pipe_writer&) = delete;

  // Lets the thread go and waits for it.  A reader opened here takes what
  // it still writes: a writer waiting for a reader (the run failed before
  // it opened the pipe), or writing zeros, ends.
  void finish() {
    if (!thread_.joinable()) return;
    released_ = true;
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<char> sink(1 << 16);
    while (!ended_) {
      if (fd >= 0 && ::read(fd, sink.data(), sink.size()) > 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  // False when the reader has left.
  static bool put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void write_then(const std::string& content, then after) {
    // A reader that leaves makes a write fail here instead of ending the
    // test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(fifo_.c_str(), O_WRONLY);
    if (fd < 0) return;
    bool open = put(fd, content);
    const std::string zeros(1 << 16, '\0');
    while (open && after == then::endless_zeros && !released_) open = put(fd, zeros);
    while (open && after == then::hold_open && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
  }

  fs::path fifo_;
  std::atomic<bool> released_ = false;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

// An image input that is a pipe is read as a file is: the outputs are those
// of the same bytes in a regular file.
TEST(ImageInputPipes, ImageFromAPipeGivesTheOutputOfTheSameFile) {
  run_limits limits;
  limits.seconds = 60;

  // A pipe of the shell's process substitution, among regular files.
  {
    SUITE_PEER_TOOL(bash, "bash");
    temp_dir dir;
    write_file(dir.path() / "a.pgm", checkerboard());
    write_file(dir.path() / "b.pgm", ramp());
    auto plain = run_program("stackmean", {"--outfile=q.pgm", "a.pgm", "b.pgm"}, dir.path(), limits);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string script = quoted(program_path("stackmean")) + " --outfile=p.pgm <(cat a.pgm) b.pgm";
    auto r = run_command(bash, {"-c", script}, dir.path(), limits);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string averaged = read_file(dir.path() / "p.pgm");
    EXPECT_TRUE(averaged == read_file(dir.path() / "q.pgm")) << averaged.size() << " bytes";
  }

  // A named pipe, written while the program reads it.
  for (const image_output& o : image_outputs) {
    if (o.program == "stackmean") continue;  // its input names its output: tested above
    const std::string expected = plain_output(o);
    temp_dir dir;
    const fs::path fifo = dir.path() / "in.pgm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pipe_writer writer(fifo, checkerboard());
    auto r = run_program(o.program, {"in.pgm"}, dir.path(), limits);
    writer.finish();
    EXPECT_EQ(r.status, 0) << o.program << ": " << r.err;
    const std::string written = read_file(dir.path() / o.output);
    EXPECT_TRUE(written == expected) << o.program << ": " << written.size() << " bytes";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << o.program;
  }
}

// A stream is read only as far as its reader asks: an endless stream that
// is no image, an image followed by an endless stream, an image whose
// writer keeps the pipe open after it, and an image cut short are each
// answered at once, as the same bytes in a regular file are (the file
// stands for an endless stream with a long tail of zeros).
TEST(ImageInputPipes, StreamIsReadOnlyAsFarAsItsReaderAsks) {
  const std::string zeros(1 << 16, '\0');
  const std::string image = checkerboard();
  struct stream_case {
    std::string what;
    std::string file_bytes;
    bool device;  // in.pgm a link to an endless device of zeros, not a named pipe
    std::string written;
    pipe_writer::then after;
  };
  const std::vector<stream_case> cases = {
      {"endless zeros", zeros, true, "", pipe_writer::then::close},
      {"an image, then endless zeros", image + zeros, false, image, pipe_writer::then::endless_zeros},
      {"an image, its pipe held open", image, false, image, pipe_writer::then::hold_open},
      {"an image cut short", image.substr(0, image.size() - 100), false, image.substr(0, image.size() - 100),
       pipe_writer::then::close},
  };
  run_limits limits;
  limits.seconds = 60;
  for (const stream_case& c : cases) {
    for (const image_output& o : image_outputs) {
      const std::string what = o.program + ", " + c.what;
      temp_dir file_dir;
      write_file(file_dir.path() / "in.pgm", c.file_bytes);
      auto expected = run_program(o.program, {"in.pgm"}, file_dir.path(), limits);
      auto expected_files = folder_snapshot(file_dir.path());
      expected_files.erase("in.pgm");

      temp_dir dir;
      const fs::path in = dir.path() / "in.pgm";
      std::unique_ptr<pipe_writer> writer;
      if (c.device) {
        fs::create_symlink("/dev/zero", in);
      } else {
        ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
        writer = std::make_unique<pipe_writer>(in, c.written, c.after);
      }
      auto r = run_program(o.program, {"in.pgm"}, dir.path(), limits);
      if (writer) writer->finish();
      EXPECT_EQ(r.status, expected.status) << what << ": signal " << r.signal << ", " << r.err;
      EXPECT_EQ(r.out, expected.out) << what;
      EXPECT_EQ(r.err, expected.err) << what;
      auto files = folder_snapshot(dir.path());
      files.erase("in.pgm");
      EXPECT_EQ(files, expected_files) << what;
    }
  }
}

// An image from a named pipe takes no more memory than the same file does
// and the image's bytes: blotgen of a 4 MiB image, peak against peak.  A
// run's peak counts the test process's own resident memory at the fork; in
// a checked build that is larger than blotgen's and hides it.
TEST(ImageInputPipes, ImageFromAPipeNeedsAtMostTheFilesMemoryAndItsSize) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the checked test process's own memory hides the run's";
#endif
  constexpr std::size_t side = 2048;
  const std::string image = "P5\n2048 2048\n255\n" + std::string(side * side, static_cast<char>(200));
  run_limits limits;
  limits.seconds = 60;
  temp_dir file_dir;
  write_file(file_dir.path() / "in.pgm", image);
  auto from_file = run_program("blotgen", {"in.pgm"}, file_dir.path(), limits);
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  temp_dir dir;
  const fs::path fifo = dir.path() / "in.pgm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pipe_writer writer(fifo, image);
  auto from_pipe = run_program("blotgen", {"in.pgm"}, dir.path(), limits);
  writer.finish();
  ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
  EXPECT_EQ(read_file(dir.path() / "in.mask"), read_file(file_dir.path() / "in.mask"));
  const long slack_kib = 2048;
  EXPECT_LE(from_pipe.peak_kib, from_file.peak_kib + static_cast<long>(image.size() / 1024) + slack_kib)
      << "peak " << from_pipe.peak_kib << " KiB from the pipe, " << from_file.peak_kib << " KiB from the file";
}

// The number of system calls of a run of blotgen under strace, from the
// calls column of its table (the errors column before the name may be
// blank), leaving out the memory allocator's own calls, which follow the
// memory the run holds rather than its outputs; -1 when the run or the
// table fails.
long traced_calls(const std::string& strace, const fs::path& dir, const std::vector<std::string>& blotgen_args) {
  std::vector<std::string> args = {"-f", "-c", "-o", "calls.txt", program_path("blotgen")};
  args.insert(args.end(), blotgen_args.begin(), blotgen_args.end());
  run_limits limits;
  limits.seconds = 120;
  // The leak checker of a sanitized build cannot work under a tracer, and
  // its allocator's quarantine maps fresh memory for every image: both are
  // the sanitizer's calls, not the program's.
  test_support::add_sanitizer_option(limits, "detect_leaks=0:quarantine_size_mb=0");
  auto r = run_command(strace, args, dir, limits);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::set<std::string> allocator = {"brk", "mmap", "munmap", "mremap", "madvise"};
  long calls = 0;
  bool total = false;
  std::istringstream table(read_file(dir / "calls.txt"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5 || words[0] == "%" || words[0].starts_with("-")) continue;
    if (words.back() == "total") {
      total = true;
      break;
    }
    if (!allocator.count(words.back())) calls += std::stol(words[3]);
  }
  EXPECT_TRUE(total) << read_file(dir / "calls.txt");
  return r.status == 0 && total ? calls : -1;
}

// A batch over many small images makes few system calls for each: making
// the masks of 200 images of 16 x 16 takes at most 11 calls per image,
// replacing them at most 15, and writing them in place at most 30 where
// each has a second link (in another folder) and at most 34 where each is
// a symbolic link to a mask in another folder, counted as what the batch
// takes beyond a run over one of them (which makes the calls of the
// process's start and end, and of setting up its first output, once; a
// sanitized build makes some hundreds there).  The calls of the memory
// allocator are not counted.
TEST(ImageProgramSystemCalls, BatchOverSmallImagesMakesFewCallsForEach) {
  SUITE_PEER_TOOL(strace, "strace");
  constexpr int images = 200;
  temp_dir dir;
  const fs::path others = dir.path() / "others";
  fs::create_directory(others);
  std::vector<std::string> names;
  for (int i = 0; i < images; ++i) {
    names.push_back("i" + std::to_string(i) + ".pgm");
    write_file(dir.path() / names.back(), checkerboard(16));
  }
  const auto mask = [&](int i) { return dir.path() / ("i" + std::to_string(i) + ".mask"); };
  const auto other = [&](int i) { return others / ("i" + std::to_string(i) + ".mask"); };

  // What the masks are before each run of a case, made from what the runs
  // before it left.
  enum class masks { none, existing, second_link, symbolic_link };
  const auto set_up = [&](masks how) {
    for (int i = 0; i < images; ++i) {
      if (how == masks::none) {
        fs::remove(mask(i));
      } else if (how == masks::second_link && !fs::exists(other(i))) {
        fs::create_hard_link(mask(i), other(i));
      } else if (how == masks::symbolic_link && !fs::is_symlink(mask(i))) {
        fs::remove(other(i));
        fs::rename(mask(i), other(i));
        fs::create_symlink(fs::path("others") / other(i).filename(), mask(i));
      }
    }
  };
  struct budget_case {
    const char* what;
    masks how;
    long per_image;
  };
  // Each case starts from the masks that the one before it made.
  for (const budget_case& c : {budget_case{"new masks", masks::none, 11},
                               budget_case{"existing masks", masks::existing, 15},
                               budget_case{"masks with a second link", masks::second_link, 30},
                               budget_case{"masks behind a symbolic link", masks::symbolic_link, 34}}) {
    set_up(c.how);
    const long one = traced_calls(strace, dir.path(), {names.front()});
    set_up(c.how);
    const long batch = traced_calls(strace, dir.path(), names);
    ASSERT_GE(one, 0) << c.what;
    ASSERT_GE(batch, 0) << c.what;
    EXPECT_LE(batch - one, c.per_image * (images - 1))
        << c.what << ": " << batch << " calls in all, " << one << " for one image";
  }
}

}  // namespace
