#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/stop.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::folder_snapshot;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

runtime::open_options whole_output() {
  runtime::open_options o{runtime::file_status::replace};
  o.whole = true;
  return o;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The unnamed new files this process holds.
std::vector<test_support::held_file> own_new_files() {
  std::vector<test_support::held_file> unnamed;
  for (test_support::held_file& f : test_support::files_written(::getpid())) {
    if (f.unnamed) unnamed.push_back(std::move(f));
  }
  return unnamed;
}

// A snapshot with long contents shown by their size and a digest, so that
// a difference stays readable.
std::map<std::string, std::string> shown(std::map<std::string, std::string> snapshot) {
  for (auto& [name, entry] : snapshot) {
    if (entry.size() <= 120) continue;
    entry = entry.substr(0, 40) + "... (" + std::to_string(entry.size()) + " bytes, digest " +
            std::to_string(std::hash<std::string>{}(entry)) + ")";
  }
  return snapshot;
}

std::map<std::string, std::string> snapshot_of(const fs::path& folder) { return shown(folder_snapshot(folder)); }

// The snapshot of a folder after the named entries, which keep their
// permission bits, came to hold the content.
std::map<std::string, std::string> with_content(std::map<std::string, std::string> snapshot,
                                                const std::vector<std::string>& names, const std::string& content) {
  for (const std::string& name : names) {
    std::string& entry = snapshot[name];
    entry = entry.substr(0, entry.find(':')) + ": " + content;
  }
  return shown(snapshot);
}

// More than the unit's buffer holds, so that most of it reaches the file
// before the unit is closed.
const std::string big_record(100000, 'n');
const std::string big_content = big_record + "\nend\n";

void write_big_content(int unit) {
  runtime::write_record(unit, big_record);
  runtime::write_record(unit, "end");
}

class OutputPlace : public ::testing::Test {
 protected:
  void TearDown() override { runtime::close_all_units(); }

  // A fresh folder inside the temporary one for one case, named by the
  // case's label (each case of a test has a label of its own).
  fs::path case_folder(const std::string& label) {
    fs::path folder = dir.path() / label;
    EXPECT_TRUE(fs::create_directory(folder)) << "a second case labelled " << label;
    return folder;
  }

  temp_dir dir;
};

// An output over the old file of the case (none: a new output), and the
// mode and group its file has when complete.
struct mode_case {
  std::string label;
  std::optional<mode_t> old_mode;  // none: no file yet
  mode_t final_mode;
  std::optional<gid_t> group = {};  // the old file's group, when it is not the runner's
};

// The output is written to a new file without a name in the final file's
// folder, private where it replaces a file, which takes the final mode only
// when it takes the final place; until then nothing of it shows in the
// folder.
void expect_private_until_complete(const fs::path& folder, const mode_case& c) {
  SCOPED_TRACE(c.label);
  const fs::path out = folder / "out.pgm";
  if (c.old_mode) {
    write_file(out, "old\n");
    ASSERT_EQ(::chmod(out.c_str(), *c.old_mode), 0);
    if (c.group) { ASSERT_EQ(::chown(out.c_str(), static_cast<uid_t>(-1), *c.group), 0); }
  }
  const auto before = snapshot_of(folder);
  ASSERT_TRUE(runtime::open_unit(10, out.string(), whole_output()).ok());
  write_big_content(10);
  EXPECT_EQ(snapshot_of(folder), before);
  const auto unnamed = own_new_files();
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].mode, c.old_mode ? 0600u : c.final_mode);

  runtime::close_unit(10);
  const struct stat done = status_of(out);
  EXPECT_EQ(done.st_mode & 07777, c.final_mode);
  EXPECT_EQ(done.st_uid, ::geteuid());
  if (c.group) { EXPECT_EQ(done.st_gid, *c.group); }
  EXPECT_EQ(read_file(out), big_content);
  EXPECT_TRUE(own_new_files().empty());
  EXPECT_EQ(snapshot_of(folder).size(), 1u);
}

TEST_F(OutputPlace, NewFileIsPrivateUntilItTakesTheFinalMode) {
  const std::vector<mode_case> cases = {
      {"new", std::nullopt, 0666 & ~current_umask()},
      {"mode-0640", 0640, 0640},
      {"mode-0755", 0755, 0755},
      {"mode-0604", 0604, 0604},
      {"sticky-01640", 01640, 01640},
  };
  for (const mode_case& c : cases) expect_private_until_complete(case_folder(c.label), c);
}

TEST_F(OutputPlace, ReplacedFileKeepsItsGroup) {
  const auto other = test_support::other_user();
  if (!other) GTEST_SKIP() << "only root can give its file a group it is not a member of";
  expect_private_until_complete(case_folder("other-group"), {"other-group", 0640, 0640, other->second});
}

// Files that a rename would change for their users: the output is made in
// an unnamed file and copied into them, so that the file stays the same file.
struct in_place_case {
  std::string label;
  std::function<void(const fs::path& out)> set_up;
  std::vector<std::string> names;  // every name of the file in its folder
};

// After a complete output, and after one given up by a stop, the file is
// the same file (inode, links, owner, group, mode) and the folder gains no
// entry; complete, every name of the file shows the new content, given up,
// the file is byte for byte as it was.
void expect_written_in_place(const fs::path& folder, const in_place_case& c, bool complete) {
  SCOPED_TRACE(c.label + (complete ? " complete" : " discarded"));
  const fs::path out = folder / "out.pgm";
  c.set_up(out);
  if (::testing::Test::HasFatalFailure()) return;
  const struct stat old = status_of(out);
  const auto before = snapshot_of(folder);
  auto o = run_in_process([&] {
    ASSERT_TRUE(runtime::open_unit(10, out.string(), whole_output()).ok());
    runtime::write_whole(10, [&] {
      write_big_content(10);
      // Until it is complete, nothing of the output shows in the folder.
      EXPECT_EQ(snapshot_of(folder), before);
      if (!complete) runtime::stop(runtime::exit_io_failure);
    });
  });
  EXPECT_EQ(o.stop_status.has_value(), !complete) << o.err;
  const struct stat now = status_of(out);
  EXPECT_EQ(now.st_dev, old.st_dev);
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_nlink, old.st_nlink);
  EXPECT_EQ(now.st_uid, old.st_uid);
  EXPECT_EQ(now.st_gid, old.st_gid);
  EXPECT_EQ(now.st_mode, old.st_mode);
  EXPECT_EQ(snapshot_of(folder), complete ? with_content(before, c.names, big_content) : before);
}

TEST_F(OutputPlace, FileThatARenameWouldChangeIsWrittenInPlace) {
  const std::vector<in_place_case> cases = {
      {"second-link",
       [](const fs::path& out) {
         write_file(out, "old\n");
         fs::create_hard_link(out, out.parent_path() / "twin.pgm");
       },
       {"out.pgm", "twin.pgm"}},
      {"set-id-bits",
       [](const fs::path& out) {
         write_file(out, "old\n");
         ASSERT_EQ(::chmod(out.c_str(), 06755), 0);
         ASSERT_EQ(status_of(out).st_mode & 07777, 06755u);
       },
       {"out.pgm"}},
  };
  for (const in_place_case& c : cases) {
    for (bool complete : {false, true}) {
      expect_written_in_place(case_folder(c.label + (complete ? "-complete" : "-discarded")), c, complete);
    }
  }
}

// A user attribute that a new file would not have keeps the output in
// place, and so stays.  Skipped where the test's folder keeps no user
// attributes (ramfs; tmpfs before Linux 6.6).
TEST_F(OutputPlace, FileWithAUserAttributeIsWrittenInPlace) {
  const fs::path probe = dir.path() / "probe";
  write_file(probe, "");
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
    const int err = errno;
    ASSERT_TRUE(err == ENOTSUP || err == EOPNOTSUPP) << std::strerror(err);
    GTEST_SKIP() << "the file system here keeps no user attributes";
  }
  fs::remove(probe);
  const in_place_case c{"user-attribute",
                        [](const fs::path& out) {
                          write_file(out, "old\n");
                          ASSERT_EQ(::setxattr(out.c_str(), "user.origin", "camera 2", 8, 0), 0)
                              << std::strerror(errno);
                        },
                        {"out.pgm"}};
  for (bool complete : {false, true}) {
    const fs::path folder = case_folder(complete ? "complete" : "discarded");
    expect_written_in_place(folder, c, complete);
    // The attribute is the file's still.
    char origin[16] = {};
    const fs::path attributed = folder / "out.pgm";
    EXPECT_EQ(::getxattr(attributed.c_str(), "user.origin", origin, sizeof origin), 8);
    EXPECT_STREQ(origin, "camera 2");
  }
}

// An inode flag that a new file would not have (here: no dump, which
// backups heed) keeps the output in place, and so stays.
TEST_F(OutputPlace, InodeFlagStaysWithTheFileWrittenInPlace) {
  const fs::path out = dir.path() / "out.pgm";
  write_file(out, "old\n");
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && ((flags |= FS_NODUMP_FL), true) &&
                   ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  if (!set) GTEST_SKIP() << "the file system here keeps no inode flags";
  const struct stat before = status_of(out);
  auto o = run_in_process([&] {
    ASSERT_TRUE(runtime::open_unit(10, out.string(), whole_output()).ok());
    write_big_content(10);
    runtime::close_unit(10);
  });
  EXPECT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(read_file(out), big_content);
  EXPECT_EQ(status_of(out).st_ino, before.st_ino);
  const int again = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  flags = 0;
  EXPECT_EQ(::ioctl(again, FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_NE(flags & FS_NODUMP_FL, 0);
  ::close(again);
}

TEST_F(OutputPlace, FileOfAnotherOwnerIsWrittenInPlace) {
  const auto other = test_support::other_user();
  if (!other) GTEST_SKIP() << "only root can hand a file to another user and then write it";
  const in_place_case c{"other-owner",
                        [other](const fs::path& out) {
                          write_file(out, "old\n");
                          ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
                          ASSERT_EQ(::chown(out.c_str(), other->first, other->second), 0);
                        },
                        {"out.pgm"}};
  for (bool complete : {false, true}) {
    expect_written_in_place(case_folder(complete ? "complete" : "discarded"), c, complete);
  }
}

TEST_F(OutputPlace, FileInAFolderThatTakesNoNewFilesIsWrittenInPlace) {
  // As root the folder would take new files all the same: the writer is
  // then another user, who owns the file and the folder.
  const auto other = test_support::other_user();
  const fs::path folder = dir.path() / "closed";
  const fs::path spare = dir.path() / "spare";  // the writer's temporary folder
  fs::create_directory(folder);
  fs::create_directory(spare);
  const fs::path out = folder / "out.pgm";
  write_file(out, "old\n");
  if (other) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const fs::path& p : {folder, spare, out}) ASSERT_EQ(::chown(p.c_str(), other->first, other->second), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  struct reopen {
    fs::path folder;
    ~reopen() { ::chmod(folder.c_str(), 0755); }
  } reopened{folder};

  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "discarded");
    const struct stat old = status_of(out);
    const auto before = snapshot_of(folder);
    test_support::child_program child(
        [&] {
          if (other && (::setgroups(0, nullptr) != 0 || ::setgid(other->second) != 0 || ::setuid(other->first) != 0)) {
            ::_exit(120);
          }
          ::setenv("TMPDIR", spare.c_str(), 1);
        },
        [&] {
          auto opened = runtime::open_unit(10, out.string(), whole_output());
          if (!opened.ok()) runtime::stop_with_text(opened.message, 3);
          runtime::write_whole(10, [&] {
            write_big_content(10);
            if (!complete) runtime::stop(1);
          });
        });
    const auto r = child.finish();
    EXPECT_EQ(r.status, complete ? 0 : 1) << r.err;
    const struct stat now = status_of(out);
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_mode, old.st_mode);
    EXPECT_EQ(snapshot_of(folder), complete ? with_content(before, {"out.pgm"}, big_content) : before);
    EXPECT_TRUE(fs::is_empty(spare));
  }
}

TEST_F(OutputPlace, CheckingThatAnOutputMayBeWrittenCreatesNothing) {
  struct check_case {
    std::string label;
    bool twin;  // a second hard link sends the output in place
  };
  for (const check_case& c : {check_case{"renamed", false}, check_case{"in-place", true}}) {
    SCOPED_TRACE(c.label);
    const fs::path folder = case_folder(c.label);
    const fs::path out = folder / "out.pgm";
    write_file(out, "old\n");
    if (c.twin) fs::create_hard_link(out, folder / "twin.pgm");
    auto expected = snapshot_of(folder);
    expected.erase("out.pgm");

    ASSERT_TRUE(runtime::open_unit(10, out.string(), whole_output()).ok());
    runtime::write_record(10, "new");
    ASSERT_EQ(::unlink(out.c_str()), 0);
    runtime::discard_unit(10);
    struct stat st {};
    const int found = ::lstat(out.c_str(), &st);
    const int error = errno;
    EXPECT_NE(found, 0);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(snapshot_of(folder), expected);
  }
}

// The child's side of a signal test: an output of some hundred kilobytes
// (of status replace, or new), most of it already in its new file when the
// signal comes.  Tells on its standard output that the new file was there.
void write_then_raise(const fs::path& out, int sig, runtime::file_status status = runtime::file_status::replace) {
  runtime::open_options options = whole_output();
  options.status = status;
  auto opened = runtime::open_unit(10, out.string(), options);
  if (!opened.ok()) runtime::stop_with_text(opened.message, 3);
  const std::string line(99, 'x');
  for (int i = 0; i < 2000; ++i) runtime::write_record(10, line);
  std::vector<test_support::held_file> written;
  for (test_support::held_file& f : test_support::files_written(::getpid())) {
    if (f.name.starts_with(out.parent_path().string() + "/")) written.push_back(std::move(f));
  }
  if (written.size() == 1 && written[0].size >= 100000) {
    static const char seen[] = "new file seen\n";
    if (::write(1, seen, sizeof seen - 1) < 0) runtime::stop(4);
  }
  ::raise(sig);
  for (int i = 0; i < 2000; ++i) runtime::write_record(10, line);
}

// A child killed by a signal leaves no core file behind.
void no_core_file() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0);
}

// So also for an output of status "new", made under its final name and
// written there: the signal takes it with it.
TEST_F(OutputPlace, EndingSignalRemovesTheNewFileAndEndsTheProcess) {
  struct output_case {
    std::string label;
    bool existing;  // an old file of the name
    runtime::file_status status;
  };
  const std::vector<output_case> outputs = {
      {"new", false, runtime::file_status::replace},
      {"existing", true, runtime::file_status::replace},
      {"status-new", false, runtime::file_status::new_file},
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) {
    for (const output_case& c : outputs) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + c.label);
      const fs::path folder = case_folder(std::string(sigabbrev_np(sig)) + "-" + c.label);
      const fs::path out = folder / "out.pgm";
      if (c.existing) write_file(out, "old\n");
      const auto before = snapshot_of(folder);
      test_support::child_program child(no_core_file, [&] { write_then_raise(out, sig, c.status); });
      const auto r = child.finish();
      EXPECT_EQ(r.signal, sig) << "status " << r.status << ": " << r.err;
      EXPECT_EQ(r.out, "new file seen\n");
      EXPECT_EQ(snapshot_of(folder), before);
    }
  }
}

TEST_F(OutputPlace, SignalIgnoredBeforeTheFirstOutputStaysIgnored) {
  std::string complete;
  for (int i = 0; i < 4000; ++i) complete += std::string(99, 'x') + "\n";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path folder = case_folder(sigabbrev_np(sig));
    const fs::path out = folder / "out.pgm";
    test_support::child_program child(
        [sig] {
          no_core_file();
          ::signal(sig, SIG_IGN);
        },
        [&] { write_then_raise(out, sig); });
    const auto r = child.finish();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new file seen\n");
    EXPECT_EQ(read_file(out), complete);
    EXPECT_EQ(snapshot_of(folder).size(), 1u);
  }
}

TEST_F(OutputPlace, ForkedChildKilledBySignalLeavesTheParentsNewFile) {
  const fs::path out = dir.path() / "out.pgm";
  ASSERT_TRUE(runtime::open_unit(10, out.string(), whole_output()).ok());
  write_big_content(10);
  ASSERT_EQ(own_new_files().size(), 1u);
  test_support::child_program child(no_core_file, [] { ::raise(SIGTERM); });
  EXPECT_EQ(child.finish().signal, SIGTERM);
  EXPECT_EQ(own_new_files().size(), 1u);
  auto o = run_in_process([] { runtime::close_unit(10); });
  EXPECT_FALSE(o.stop_status) << o.err;
  EXPECT_EQ(read_file(out), big_content);
  EXPECT_TRUE(own_new_files().empty());
  EXPECT_EQ(snapshot_of(dir.path()).size(), 1u);
}

// A pipe opened by its first use is the one the name led to at the open,
// in its folder, whatever the working folder has become meanwhile.
TEST_F(OutputPlace, PipeOpenedByItsFirstUseIsTheOneNamedAtTheOpen) {
  for (const char* folder : {"a/sub", "b/sub"}) {
    fs::create_directories(dir.path() / folder);
    ASSERT_EQ(::mkfifo((dir.path() / folder / "fifo").c_str(), 0600), 0);
  }
  // Readers held open, so that the writer's open does not wait.
  const int named = ::open((dir.path() / "a/sub/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int other = ::open((dir.path() / "b/sub/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(named, 0);
  ASSERT_GE(other, 0);
  test_support::child_program child([] {}, [&] {
    if (::chdir((dir.path() / "a").c_str()) != 0) runtime::stop(3);
    auto opened = runtime::open_unit(10, "sub/fifo", whole_output());
    if (!opened.ok()) runtime::stop_with_text(opened.message, 3);
    if (::chdir((dir.path() / "b").c_str()) != 0) runtime::stop(3);
    runtime::write_record(10, "through the pipe");
    runtime::close_unit(10);
  });
  const auto r = child.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  char got[64] = {};
  EXPECT_EQ(::read(named, got, sizeof got), 17);
  EXPECT_STREQ(got, "through the pipe\n");
  EXPECT_LT(::read(other, got, sizeof got), 1);
  ::close(named);
  ::close(other);
}

// A file named through /proc (here: the working folder's link there) is
// the file it is: an output under its other name is refused while it is
// open, whichever of the two was opened first.
TEST_F(OutputPlace, FileNamedThroughProcIsHeldAsTheFileItIs) {
  fs::create_symlink("/proc/self/cwd", dir.path() / "cwd");
  struct alias_case {
    std::string first;
    std::string second;
    std::string file;  // the name of both in the folder
  };
  for (const alias_case& c : {alias_case{"x.pgm", "cwd/x.pgm", "x.pgm"}, alias_case{"cwd/y.pgm", "y.pgm", "y.pgm"}}) {
    SCOPED_TRACE(c.first);
    test_support::child_program child([] {}, [&] {
      if (::chdir(dir.path().c_str()) != 0) runtime::stop(3);
      auto first = runtime::open_unit(10, c.first, whole_output());
      if (!first.ok()) runtime::stop_with_text(first.message, 3);
      auto second = runtime::open_unit(11, c.second, whole_output());
      runtime::write_record(runtime::stdout_unit, second.message);
      // The refused open made nothing.
      if (c.first == c.file && fs::exists(c.file)) runtime::write_record(runtime::stdout_unit, "made");
      runtime::write_record(10, "first");
      runtime::close_unit(10);
    });
    const auto r = child.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cannot open \"" + c.second + "\": it is already open on unit 10\n");
    EXPECT_EQ(read_file(dir.path() / c.file), "first\n");
  }
}

}  // namespace
