// Signals during the image programs' outputs, end to end: a run ended
// while its output is well under way leaves its folder (and its temporary
// folder) with what was there before and the old output as it was, or as
// each way of writing it has it; also where the file system has no unnamed
// files; and a signal ignored from the start never ends a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "image_test_helpers.hpp"
#include "support/sanitized.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test_helpers::checkerboard;
using image_test_helpers::within;
using test_support::folder_snapshot;
using test_support::names_in;
using test_support::held_file;
using test_support::program_path;
using test_support::read_file;
using test_support::run_limits;
using test_support::run_program;
using test_support::started_program;
using test_support::temp_dir;
using test_support::write_file;

// What stays of a file written in place.
auto identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::tuple<ino_t, uid_t, gid_t, mode_t, nlink_t>{};
  return std::tuple(st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_nlink);
}

// The hidden name that an output's new file or staged content has beside
// in.ni in the folder where the file system has no unnamed files.
bool hidden_beside(const held_file& f, const fs::path& folder, bool removed) {
  static const std::regex hidden(R"(\.in\.ni\.[0-9a-f]{12}\.part)");
  std::string name = f.name;
  const std::string deleted = " (deleted)";
  if (removed != name.ends_with(deleted)) return false;
  if (removed) name.resize(name.size() - deleted.size());
  const fs::path p(name);
  return p.parent_path() == fs::canonical(folder) && std::regex_match(p.filename().string(), hidden);
}

// Signals during a large output: plotgrid of a 4096 x 4096 image writes a
// grid of about 134 MB, long enough to be caught well under way (a quarter
// of it written).  The image and one plain run's grid are made once for the
// suite.
class ImageOutputSignals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = std::make_unique<temp_dir>();
    write_file(shared_->path() / "in.pgm", checkerboard(4096));
  }
  static void TearDownTestSuite() { shared_.reset(); }

  // A folder for one run: in.pgm a link to the large image, and an old
  // in.ni unless the output is a new one.
  static void prepare(const fs::path& dir, bool old_output = true) {
    fs::create_symlink(shared_->path() / "in.pgm", dir / "in.pgm");
    if (old_output) write_file(dir / "in.ni", "old\n");
  }

  // The grid of a plain run.
  static fs::path plain_grid() {
    const fs::path grid = shared_->path() / "in.ni";
    if (!fs::exists(grid)) {
      run_limits limits;
      limits.seconds = 300;
      auto r = run_program("plotgrid", {"in.pgm"}, shared_->path(), limits);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return grid;
  }

  // Waits until the run's output holds a quarter of the grid.
  static std::optional<held_file> well_under_way(int pid) {
    return test_support::wait_for_written_file(pid, 32 << 20);
  }

  // SIGTERM while a file with a second hard link is written in place (see
  // below).
  static void expect_term_during_an_in_place_write_leaves_the_file(bool another_user);

  static std::unique_ptr<temp_dir> shared_;
};

std::unique_ptr<temp_dir> ImageOutputSignals::shared_;

// Whether two files hold the same bytes, read a piece at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20);
  std::vector<char> bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

// A signal that ends the run takes the new file with it; the old grid
// stays.  SIGXFSZ comes from the file size limit, the others from the test
// while the output is well under way.
TEST_F(ImageOutputSignals, EndingSignalRemovesTheNewFile) {
  for (int sig : {SIGINT, SIGTERM, SIGXFSZ}) {
    const std::string what = strsignal(sig);
    temp_dir dir;
    prepare(dir.path());
    run_limits limits;
    limits.seconds = 300;
    if (sig == SIGXFSZ) {
      limits.file_size = 1 << 20;
      limits.file_size_signal = true;
    }
    started_program run(program_path("plotgrid"), {"in.pgm"}, dir.path(), limits);
    if (sig != SIGXFSZ) {
      const bool caught = well_under_way(run.pid()).has_value();
      EXPECT_TRUE(caught) << what << ": the new file was not seen growing while the run went on";
      if (caught) ::kill(run.pid(), sig);
    }
    auto r = run.finish();
    EXPECT_EQ(r.signal, sig) << what << ": status " << r.status << ", " << r.err;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni"})) << what;
    EXPECT_EQ(read_file(dir.path() / "in.ni"), "old\n") << what;
  }
}

// A signal ignored when the run starts stays ignored: sent while the
// output is well under way, it changes nothing and the whole grid takes its
// place.
TEST_F(ImageOutputSignals, SignalIgnoredAtTheStartLetsTheRunComplete) {
  const fs::path reference = plain_grid();
  temp_dir dir;
  prepare(dir.path());
  run_limits limits;
  limits.seconds = 300;
  limits.ignored_signals = {SIGINT};
  started_program run(program_path("plotgrid"), {"in.pgm"}, dir.path(), limits);
  const bool caught = well_under_way(run.pid()).has_value();
  EXPECT_TRUE(caught) << "the new file was not seen growing while the run went on";
  if (caught) ::kill(run.pid(), SIGINT);
  auto r = run.finish();
  EXPECT_EQ(r.status, 0) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni"}));
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dir.path() / "in.ni", ec), fs::file_size(reference, ec));
  EXPECT_TRUE(same_bytes(dir.path() / "in.ni", reference));
}

// A run ended well under way leaves its folder as it was, whether its
// output is new or replaces an old grid: no new file, no hidden one, the
// old grid as it was.
//  - SIGKILL cannot be handled, and a killed run does nothing more: its
//    new file must be one without a name, that goes with the process.
//  - Where the file system has no unnamed files, the new file is named,
//    hidden, beside in.ni from its start: SIGTERM removes it.
TEST_F(ImageOutputSignals, EndedRunLeavesOnlyWhatWasThere) {
  struct ending_case {
    int sig;
    bool unnamed_files;  // the file system has them
  };
  for (const ending_case& c : {ending_case{SIGKILL, true}, ending_case{SIGTERM, false}}) {
    for (bool replaced : {false, true}) {
      const std::string what = std::string(strsignal(c.sig)) + (c.unnamed_files ? "" : " without unnamed files") +
                               (replaced ? ", a replaced output" : ", a new output");
      temp_dir dir;
      prepare(dir.path(), replaced);
      const auto before = folder_snapshot(dir.path());
      run_limits limits;
      limits.seconds = 300;
      if (!c.unnamed_files) test_support::without_unnamed_files(limits);
      started_program run(program_path("plotgrid"), {"in.pgm"}, dir.path(), limits);
      const std::optional<held_file> output = well_under_way(run.pid());
      EXPECT_TRUE(output) << what << ": the new file was not seen growing while the run went on";
      if (output) {
        const bool unnamed = fs::path(output->name).filename().string().starts_with("#") &&
                             output->name.ends_with(" (deleted)");
        EXPECT_TRUE(c.unnamed_files ? unnamed : hidden_beside(*output, dir.path(), false))
            << what << ": the run writes " << output->name;
        ::kill(run.pid(), c.sig);
      }
      auto r = run.finish();
      EXPECT_EQ(r.signal, c.sig) << what << ": status " << r.status << ", " << r.err;
      EXPECT_EQ(folder_snapshot(dir.path()), before) << what;
    }
  }
}

// SIGTERM while a file with a second hard link is written in place, where
// the file system has no unnamed files.  The new content is staged
// meanwhile, and the signal comes before the file is touched, so the file
// is as it was.  The run ends by the signal and leaves nothing in the folder
// or in TMPDIR; the file stays the same file, with its links.  With
// another_user, the run is "nobody"'s, on its own file in a folder of
// root's, with a TMPDIR it cannot write: no folder takes a staging file, and
// the content is staged in memory; otherwise it is staged in a file of the
// folder, named and removed at once.
void ImageOutputSignals::expect_term_during_an_in_place_write_leaves_the_file(bool another_user) {
  const auto user = test_support::other_user();
  temp_dir dir;
  const fs::path folder = dir.path() / "out";
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(folder);
  fs::create_directory(tmp);
  for (const fs::path& p : {dir.path(), folder, tmp}) fs::permissions(p, fs::perms(0755));
  prepare(folder);
  fs::create_hard_link(folder / "in.ni", folder / "other.ni");
  run_limits limits;
  limits.seconds = 300;
  limits.environment.push_back("TMPDIR=" + tmp.string());
  test_support::without_unnamed_files(limits);
  if (another_user) {
    ASSERT_EQ(::chown((folder / "in.ni").c_str(), user->first, user->second), 0) << std::strerror(errno);
    limits.user = user->first;
    limits.group = user->second;
  }
  const auto id = identity(folder / "in.ni");
  started_program run(program_path("plotgrid"), {"in.pgm"}, folder, limits);
  const std::optional<held_file> output = well_under_way(run.pid());
  EXPECT_TRUE(output) << "the output was not seen growing while the run went on";
  if (output) {
    if (another_user) {
      EXPECT_TRUE(output->name.starts_with("/memfd:")) << "the run writes " << output->name;
    } else {
      EXPECT_TRUE(hidden_beside(*output, folder, true)) << "the run writes " << output->name;
    }
    ::kill(run.pid(), SIGTERM);
  }
  auto r = run.finish();
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ", " << r.err;
  const std::string left = read_file(folder / "in.ni");
  EXPECT_TRUE(left == "old\n") << left.size() << " bytes";
  EXPECT_EQ(identity(folder / "in.ni"), id);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"in.pgm", "in.ni", "other.ni"}));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Staged in a file of the folder, named and removed at once.
TEST_F(ImageOutputSignals, TermDuringAnInPlaceWriteLeavesWhatEachWayPromises) {
  expect_term_during_an_in_place_write_leaves_the_file(false);
}

// Staged in memory, where nothing else takes the staged content.
TEST_F(ImageOutputSignals, TermDuringAnInPlaceWriteStagedInMemoryLeavesTheFileAsItWas) {
  if (!test_support::other_user()) GTEST_SKIP() << "only root switches a run to another user";
  expect_term_during_an_in_place_write_leaves_the_file(true);
}

// A run of plotgrid onto the grid's in.ni in dir, held (see hold_write.cpp)
// once its copy into that file reaches half the grid's size (with
// at_reservation, just after the copy's room was reserved in the file):
// the hold has begun once the mark is there, and goes on until it is
// removed.
struct held_copy {
  temp_dir marks;
  fs::path mark = marks.path() / "held";
  std::unique_ptr<started_program> run;

  held_copy(const fs::path& dir, std::uintmax_t grid_size, run_limits limits, bool at_reservation = false) {
    test_support::hold_write(limits, mark, dir / "in.ni", at_reservation ? 0 : grid_size / 2, at_reservation);
    run = std::make_unique<started_program>(program_path("plotgrid"), std::vector<std::string>{"in.pgm"}, dir, limits);
  }
  bool reached() const { return test_support::wait_for_file(mark, run->pid()); }
  void go_on() { fs::remove(mark); }
};

// Each ending signal, sent while the complete grid is being copied into a
// file with a second hard link (written in place), waits for the copy: the
// file then holds the whole new grid, it is the same file with its links,
// nothing else is left in the folder, and the run ends by that signal.
// The copy is held half way until the signal has been sent.  A signal that
// the test itself ignores is ignored by the run from its start: that run
// completes.  No core is dumped (QUIT, XCPU and XFSZ dump one by default).
TEST_F(ImageOutputSignals, EndingSignalDuringACopyInPlaceWaitsForItsEnd) {
  const fs::path reference = plain_grid();
  std::error_code ec;
  const std::uintmax_t grid_size = fs::file_size(reference, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                    SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
  for (int sig : signals) {
    struct sigaction here {};
    ::sigaction(sig, nullptr, &here);
    const bool ignored = here.sa_handler == SIG_IGN;
    const std::string what = strsignal(sig);
    temp_dir dir;
    prepare(dir.path());
    fs::create_hard_link(dir.path() / "in.ni", dir.path() / "other.ni");
    const auto id = identity(dir.path() / "in.ni");
    run_limits limits;
    limits.seconds = 300;
    limits.core_size = 0;
    held_copy copy(dir.path(), grid_size, limits);
    const bool reached = copy.reached();
    EXPECT_TRUE(reached) << what << ": the copy into the file was not seen";
    if (reached) ::kill(copy.run->pid(), sig);
    copy.go_on();
    auto r = copy.run->finish();
    if (ignored) {
      EXPECT_EQ(r.status, 0) << what << " (ignored here): signal " << r.signal << ", " << r.err;
    } else {
      EXPECT_EQ(r.signal, sig) << what << ": status " << r.status << ", " << r.err;
    }
    EXPECT_EQ(fs::file_size(dir.path() / "in.ni", ec), grid_size) << what;
    EXPECT_TRUE(same_bytes(dir.path() / "in.ni", reference)) << what;
    EXPECT_EQ(identity(dir.path() / "in.ni"), id) << what;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni", "other.ni"})) << what;
  }
}

// An ending signal sent just after the room for the copy was reserved in
// a file with a second hard link (beyond its old end) waits for the copy
// as well, so that no reserved block is left beyond the end of a file that
// kept its old content: the file holds the whole new grid and no more
// blocks than it needs, and the run ends by that signal.
TEST_F(ImageOutputSignals, EndingSignalJustAfterTheRoomIsReservedWaitsForTheCopy) {
  const fs::path reference = plain_grid();
  std::error_code ec;
  const std::uintmax_t grid_size = fs::file_size(reference, ec);
  ASSERT_FALSE(ec) << ec.message();
  temp_dir dir;
  prepare(dir.path());
  const int probe = ::open((dir.path() / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(probe, 0);
  const bool reserves = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
  ::close(probe);
  fs::remove(dir.path() / "probe");
  if (!reserves) GTEST_SKIP() << "the temporary folder's file system has no reservations";
  fs::create_hard_link(dir.path() / "in.ni", dir.path() / "other.ni");
  const auto id = identity(dir.path() / "in.ni");
  run_limits limits;
  limits.seconds = 300;
  held_copy copy(dir.path(), grid_size, limits, true);
  const bool reached = copy.reached();
  EXPECT_TRUE(reached) << "the reservation was not seen";
  if (reached) ::kill(copy.run->pid(), SIGTERM);
  copy.go_on();
  auto r = copy.run->finish();
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ", " << r.err;
  EXPECT_TRUE(same_bytes(dir.path() / "in.ni", reference));
  EXPECT_EQ(identity(dir.path() / "in.ni"), id);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "in.ni").c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uintmax_t>(st.st_blocks) * 512, static_cast<std::uintmax_t>(st.st_size) + (1u << 20))
      << st.st_size << " bytes";
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni", "other.ni"}));
}

// A kill that cannot be waited for (SIGKILL) half way through the copy of
// a grid into a file written in place that holds another grid of the same
// size leaves a file that does not look whole: it begins with neither the
// old grid's start nor the new one's (the first block is written last).
TEST_F(ImageOutputSignals, KillDuringACopyInPlaceLeavesNoFileThatLooksWhole) {
  const fs::path reference = plain_grid();
  const std::string grid = read_file(reference);
  // The other grid: the checkerboard's two values swapped.
  std::string swapped = read_file(shared_->path() / "in.pgm");
  const std::size_t pixels = std::size_t{4096} * 4096;
  for (std::size_t i = swapped.size() - pixels; i < swapped.size(); ++i) {
    swapped[i] = swapped[i] == '\0' ? '\xc8' : '\0';
  }
  temp_dir other;
  write_file(other.path() / "in.pgm", swapped);
  ASSERT_EQ(run_program("plotgrid", {"in.pgm"}, other.path(), within(300)).status, 0);
  const std::string old = read_file(other.path() / "in.ni");
  ASSERT_EQ(old.size(), grid.size());
  ASSERT_NE(old.substr(0, 4096), grid.substr(0, 4096));

  temp_dir dir;
  prepare(dir.path(), false);
  write_file(dir.path() / "in.ni", old);
  fs::create_hard_link(dir.path() / "in.ni", dir.path() / "other.ni");
  held_copy copy(dir.path(), grid.size(), within(300));
  EXPECT_TRUE(copy.reached()) << "the copy into the file was not seen";
  ::kill(copy.run->pid(), SIGKILL);
  auto r = copy.run->finish();
  EXPECT_EQ(r.signal, SIGKILL) << "status " << r.status << ", " << r.err;
  const std::string left = read_file(dir.path() / "in.ni");
  const bool looks_new = left.starts_with(grid.substr(0, 4096));
  const bool looks_old = left.starts_with(old.substr(0, 4096));
  EXPECT_TRUE(left == old || left == grid || (!looks_new && !looks_old))
      << left.size() << " bytes, beginning as the " << (looks_new ? "new" : "old") << " grid";
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni", "other.ni"}));
}

// The action of a signal ignored when a run starts is never changed, not
// even for a moment: a signal that came in that moment would end the run.
// Under strace, with every ending signal ignored, a run that replaces its
// mask asks each signal's action and sets none.
TEST(ImageOutputIgnoredSignals, IgnoredSignalsKeepTheirActionAllThroughARun) {
  SUITE_PEER_TOOL(strace, "strace");
  temp_dir dir;
  write_file(dir.path() / "a.pgm", checkerboard(16));
  run_limits limits;
  limits.seconds = 120;
  ASSERT_EQ(run_program("blotgen", {"a.pgm"}, dir.path(), limits).status, 0);
  limits.ignored_signals = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};
  // The leak checker of a sanitized build cannot work under a tracer.
  test_support::add_sanitizer_option(limits, "detect_leaks=0");
  auto r = test_support::run_command(
      strace, {"-f", "-e", "trace=rt_sigaction", "-o", "trace.txt", program_path("blotgen"), "a.pgm"}, dir.path(), limits);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string trace = read_file(dir.path() / "trace.txt");
  for (const std::string name : {"SIGHUP", "SIGINT", "SIGPIPE", "SIGTERM", "SIGXFSZ"}) {
    EXPECT_NE(trace.find("rt_sigaction(" + name + ", NULL, {sa_handler=SIG_IGN"), std::string::npos) << name << "\n" << trace;
    EXPECT_EQ(trace.find("rt_sigaction(" + name + ", {"), std::string::npos) << name << "\n" << trace;
  }
}

// Whether the process ignores the signal, from its SigIgn mask in /proc.
bool ignores(int pid, int sig) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

// A signal ignored when a run starts stays ignored all through the run:
// SIGHUP, sent to each of many short runs as fast as a thread can send it
// from the moment the run ignores it until it has ended, ends none of
// them.  Each run replaces the mask of a small image, so that it sets
// up its handling of the ending signals while it is being signalled; its
// first write into a file is held until the sender has signalled it there,
// so that every run is signalled while it goes on.
TEST(ImageOutputIgnoredSignals, HangupSentAllThroughManyRunsEndsNone) {
  // A sanitized program takes a tenth of a second to start: fewer runs.
  constexpr int runs = test_support::sanitized_build ? 50 : 200;
  temp_dir dir;
  write_file(dir.path() / "a.pgm", checkerboard(16));
  run_limits limits;
  limits.seconds = 60;
  auto first = run_program("blotgen", {"a.pgm"}, dir.path(), limits);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto masks = folder_snapshot(dir.path());
  limits.ignored_signals = {SIGHUP};
  temp_dir marks;
  const fs::path mark = marks.path() / "held";
  test_support::hold_write(limits, mark);

  // The run being signalled (0: none), and the run the sender is sending
  // to at this moment (0: none), so that no signal goes to a process id
  // after its run has been collected.
  std::atomic<int> current{0};
  std::atomic<int> sending{0};
  std::atomic<bool> done{false};
  std::atomic<int> signalled_runs{0};
  std::thread sender([&] {
    int ignoring = 0;  // the last run seen ignoring SIGHUP
    while (!done.load()) {
      const int pid = current.load();
      if (pid == 0 || (pid != ignoring && !ignores(pid, SIGHUP))) {
        std::this_thread::yield();
        continue;
      }
      ignoring = pid;
      sending.store(pid);
      std::error_code ec;
      const bool held = fs::exists(mark, ec);
      if (current.load() == pid && ::kill(pid, SIGHUP) == 0 && held) {
        // Signalled while it is held: it goes on.
        signalled_runs.fetch_add(1);
        fs::remove(mark, ec);
      }
      sending.store(0);
    }
  });
  for (int i = 0; i < runs; ++i) {
    started_program run(program_path("blotgen"), {"a.pgm"}, dir.path(), limits);
    current.store(run.pid());
    // Ended, but not yet collected: its process id cannot be another's.
    siginfo_t info {};
    ::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOWAIT);
    current.store(0);
    while (sending.load() == run.pid()) std::this_thread::yield();
    auto r = run.finish();
    EXPECT_EQ(r.status, 0) << "run " << i << ": signal " << r.signal << ", " << r.err;
    EXPECT_EQ(r.err, "") << "run " << i;
    if (r.status != 0) break;
  }
  done.store(true);
  sender.join();
  EXPECT_EQ(folder_snapshot(dir.path()), masks);
  EXPECT_EQ(signalled_runs.load(), runs);
}

}  // namespace
