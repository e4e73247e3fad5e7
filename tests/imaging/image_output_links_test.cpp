// Outputs named by symbolic links and outputs under locks, end to end: the
// file a link leads to is written in place (made where the link leads
// nowhere yet, as the shell's ">" makes it), a link the kernel refuses to
// follow is refused with the kernel's reason, a flock on the output does
// not stop a run, and a run waits for another process's record lock on
// its file, says so once, and leaves the file as it was when a signal ends
// that wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_test_helpers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test_helpers::checkerboard;
using image_test_helpers::give_to;
using image_test_helpers::kept_of;
using image_test_helpers::within;
using test_support::folder_snapshot;
using test_support::names_in;
using test_support::program_path;
using test_support::read_error_until;
using test_support::read_file;
using test_support::run_command;
using test_support::run_limits;
using test_support::run_program;
using test_support::started_program;
using test_support::temp_dir;
using test_support::write_file;

// What a plain run of stackmean prints and writes for the checkerboard
// under a new name.
struct plain_run {
  std::string out;
  std::string file;
};

plain_run plain_mean() {
  temp_dir dir;
  write_file(dir.path() / "in.pgm", checkerboard());
  auto r = run_program("stackmean", {"--outfile=out.pgm", "in.pgm"}, dir.path(), within(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return {r.out, read_file(dir.path() / "out.pgm")};
}

// The permission bits of a file (links not followed); none where it is gone.
std::optional<unsigned> mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The links of an arrangement, each a name and its text, relative to the
// test's folder; a text that starts with "/" is taken below the folder.
using link_list = std::vector<std::pair<std::string, std::string>>;

void make_links(const fs::path& dir, const link_list& links) {
  for (const auto& [name, text] : links) {
    fs::create_symlink(text.starts_with("/") ? dir.string() + text : text, dir / name);
  }
}

void expect_links_kept(const fs::path& dir, const link_list& links, const std::string& what) {
  for (const auto& [name, text] : links) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / name, ec).string(), text.starts_with("/") ? dir.string() + text : text)
        << what << ": " << name << " " << ec.message();
  }
}

// stackmean run with the umask 027, so that a file it makes has the mode
// 0640 where it takes the process's umask.
test_support::program_result mean_under_umask(const std::vector<std::string>& args, const fs::path& dir,
                                              const run_limits& limits) {
  std::vector<std::string> words = {"-c", "umask 027 && exec \"$0\" \"$@\"", program_path("stackmean")};
  words.insert(words.end(), args.begin(), args.end());
  return run_command("sh", words, dir, limits);
}

// A link to an existing file, however it gets there, is written in place:
// the links stay links with their text, the file they lead to keeps its
// inode, owner, mode (0640) and links and holds the output whole, and
// nothing else changes in the folders.  The link text is taken from the
// link's own folder, not from the working folder.
TEST(ImageOutputLinks, LinkToAnExistingFileIsWrittenInPlace) {
  struct link_case {
    const char* what;
    std::string name;    // given to --outfile
    link_list links;
    std::string target;  // the file the links lead to
    bool second_name = false;  // the file has a second hard link
  };
  const std::vector<link_case> cases = {
      {"a link beside its file", "out.pgm", {{"out.pgm", "real.pgm"}}, "real.pgm"},
      {"a relative link into a subfolder", "out.pgm", {{"out.pgm", "sub/real.pgm"}}, "sub/real.pgm"},
      {"a link in a subfolder, up to the folder", "sub/out.pgm", {{"sub/out.pgm", "../real.pgm"}}, "real.pgm"},
      {"an absolute link", "out.pgm", {{"out.pgm", "/sub/real.pgm"}}, "sub/real.pgm"},
      {"a chain of two links", "out.pgm", {{"out.pgm", "mid.pgm"}, {"mid.pgm", "sub/real.pgm"}}, "sub/real.pgm"},
      {"a hard-linked file behind a link", "out.pgm", {{"out.pgm", "sub/real.pgm"}}, "sub/real.pgm", true},
  };
  const plain_run expected = plain_mean();
  for (const link_case& c : cases) {
    temp_dir dir;
    fs::create_directory(dir.path() / "sub");
    write_file(dir.path() / "in.pgm", checkerboard());
    const fs::path target = dir.path() / c.target;
    write_file(target, "old content\n");
    fs::permissions(target, fs::perms(0640));
    if (c.second_name) fs::create_hard_link(target, dir.path() / "second.pgm");
    make_links(dir.path(), c.links);
    std::map<fs::path, std::map<std::string, std::string>> before;
    for (const fs::path& folder : {dir.path(), dir.path() / "sub"}) before[folder] = folder_snapshot(folder);
    const std::string target_before = kept_of(target);

    auto r = run_program("stackmean", {"--outfile=" + c.name, "in.pgm"}, dir.path(), within(60));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, expected.out) << c.what;
    const std::string written = read_file(target);
    EXPECT_TRUE(written == expected.file) << c.what << ": " << written.size() << " bytes";
    EXPECT_EQ(kept_of(target), target_before) << c.what;
    expect_links_kept(dir.path(), c.links, c.what);
    // Every folder as it was, but for the new content of the file (and of
    // its second name).
    for (auto& [folder, snapshot] : before) {
      for (auto& [name, entry] : snapshot) {
        if (fs::is_regular_file(fs::symlink_status(folder / name)) && fs::equivalent(folder / name, target)) {
          entry = entry.substr(0, entry.find(':')) + ": " + expected.file;
        }
      }
      EXPECT_EQ(folder_snapshot(folder), snapshot) << c.what << ": " << folder;
    }
  }
}

// A link that leads nowhere yet, into a folder that exists: its file is
// made at the open, with the mode that the process's umask gives a new
// file (0640 under 027), as the shell's ">" makes it, and holds the
// output; the links stay.  Where the run then fails (the output grows past
// the file size limit), the file is left made and empty.  Where the run
// fails before its output is opened (its input cannot be read), nothing is
// made.  A run that fails says what it says for a plain new name.
TEST(ImageOutputLinks, DanglingLinkHasItsFileMadeAtTheOpen) {
  struct dangling_case {
    const char* what;
    link_list links;
    std::string input;
    std::optional<std::uint64_t> file_size;
    int status;
    std::optional<std::string> made;  // what the made file holds; none: not made
  };
  const plain_run expected = plain_mean();
  const std::vector<dangling_case> cases = {
      {"a link into a folder that exists", {{"out.pgm", "made/new.pgm"}}, "in.pgm", std::nullopt, 0, expected.file},
      {"a chain of two links, the last dangling",
       {{"out.pgm", "mid.pgm"}, {"mid.pgm", "made/new.pgm"}},
       "in.pgm",
       std::nullopt,
       0,
       expected.file},
      {"a run whose write then fails", {{"out.pgm", "made/new.pgm"}}, "in.pgm", 2048, 2, ""},
      {"a run whose input cannot be read", {{"out.pgm", "made/new.pgm"}}, "missing.pgm", std::nullopt, 2,
       std::nullopt},
  };
  for (const dangling_case& c : cases) {
    run_limits limits = within(60);
    limits.file_size = c.file_size;
    // How the run ends for a plain new name.
    temp_dir plain_dir;
    write_file(plain_dir.path() / "in.pgm", checkerboard());
    const auto plain = mean_under_umask({"--outfile=out.pgm", c.input}, plain_dir.path(), limits);

    temp_dir dir;
    write_file(dir.path() / "in.pgm", checkerboard());
    fs::create_directory(dir.path() / "made");
    make_links(dir.path(), c.links);
    const auto before = folder_snapshot(dir.path());

    auto r = mean_under_umask({"--outfile=out.pgm", c.input}, dir.path(), limits);
    EXPECT_EQ(plain.status, c.status) << c.what << ", a plain new name: " << plain.err;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, plain.err) << c.what;
    EXPECT_EQ(r.out, plain.out) << c.what;
    EXPECT_EQ(folder_snapshot(dir.path()), before) << c.what;
    expect_links_kept(dir.path(), c.links, c.what);
    if (c.made) {
      EXPECT_EQ(names_in(dir.path() / "made"), std::set<std::string>{"new.pgm"}) << c.what;
      const std::string written = read_file(dir.path() / "made" / "new.pgm");
      EXPECT_TRUE(written == *c.made) << c.what << ": " << written.size() << " bytes, " << c.made->size()
                                      << " expected";
      EXPECT_EQ(mode_of(dir.path() / "made" / "new.pgm"), 0640u) << c.what;
    } else {
      EXPECT_EQ(names_in(dir.path() / "made"), std::set<std::string>{}) << c.what;
    }
  }
}

// A link that leads, through one of /proc's links to open folders (the
// working folder's, a descriptor's), to a file that does not exist yet has
// its file made at the open, as the shell's ">" makes it, with the mode
// that the umask gives; the link stays.
TEST(ImageOutputLinks, DanglingLinkThroughProcHasItsFileMadeAtTheOpen) {
  struct proc_case {
    const char* what;
    std::string text;    // the link's text
    std::string opened;  // the shell's words that open a descriptor for the run
  };
  const std::vector<proc_case> cases = {
      {"the working folder's link", "/proc/self/cwd/made/new.pgm", ""},
      {"a descriptor of an open folder", "/dev/fd/7/new.pgm", "exec 7<made && "},
  };
  const plain_run expected = plain_mean();
  for (const proc_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "in.pgm", checkerboard());
    fs::create_directory(dir.path() / "made");
    fs::create_symlink(c.text, dir.path() / "out.pgm");

    auto r = run_command("sh",
                         {"-c", "umask 027 && " + c.opened + "exec \"$0\" \"$@\"", program_path("stackmean"),
                          "--outfile=out.pgm", "in.pgm"},
                         dir.path(), within(60));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, expected.out) << c.what;
    EXPECT_EQ(fs::read_symlink(dir.path() / "out.pgm").string(), c.text) << c.what;
    EXPECT_EQ(names_in(dir.path() / "made"), std::set<std::string>{"new.pgm"}) << c.what;
    EXPECT_TRUE(read_file(dir.path() / "made" / "new.pgm") == expected.file) << c.what;
    EXPECT_EQ(mode_of(dir.path() / "made" / "new.pgm"), 0640u) << c.what;
  }
}

// A name that leads to a pipe when it is looked at and, at its open, to a
// regular file (a link to the pipe switched to a link to the file, by a
// preloaded library at the moment of the open: see switch_link.cpp) never
// has that file written directly: it is written whole in place, or, where
// the output cannot be had whole (a file size limit below its size), left
// as it was; the pipe gets nothing.  So for an output opened at its open
// (stackmean's image) and one opened by its first write (plotgrid's grid).
TEST(ImageOutputLinks, PipeSwitchedToAFileUnderTheRunNeverHasTheFileWrittenDirectly) {
  struct switch_case {
    const char* what;
    std::vector<std::string> run;  // the program and its arguments
    std::string out;               // the output's name
    bool limited;                  // a file size limit below the output's size
  };
  const std::vector<switch_case> cases = {
      {"an image opened at the open", {"stackmean", "--outfile=out.pgm", "in.pgm"}, "out.pgm", false},
      {"an image opened at the open, limited", {"stackmean", "--outfile=out.pgm", "in.pgm"}, "out.pgm", true},
      {"a grid opened by its first write", {"plotgrid", "in.pgm"}, "in.ni", false},
      {"a grid opened by its first write, limited", {"plotgrid", "in.pgm"}, "in.ni", true},
  };
  const std::string old_content = "old content\n";
  for (const switch_case& c : cases) {
    const std::vector<std::string> args(c.run.begin() + 1, c.run.end());
    temp_dir plain_dir;
    write_file(plain_dir.path() / "in.pgm", checkerboard());
    auto plain = run_program(c.run.front(), args, plain_dir.path(), within(60));
    ASSERT_EQ(plain.status, 0) << c.what << ": " << plain.err;
    const std::string whole = read_file(plain_dir.path() / c.out);

    temp_dir dir;
    write_file(dir.path() / "in.pgm", checkerboard());
    write_file(dir.path() / "real", old_content);
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir.path() / c.out);
    fs::create_symlink("real", dir.path() / "next");
    // A reader, so that an open of the pipe for writing does not wait.
    const int reader = ::open((dir.path() / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    run_limits limits = within(60);
    limits.environment = {"SWITCH_LINK=" + c.out, "SWITCH_LINK_TO=next", std::string("LD_PRELOAD=") + SUITE_SWITCH_LINK};
    test_support::add_sanitizer_option(limits, "verify_asan_link_order=0");
    if (c.limited) limits.file_size = whole.size() / 2;
    auto r = run_program(c.run.front(), args, dir.path(), limits);
    char piped[64];
    EXPECT_LT(::read(reader, piped, sizeof piped), 1) << c.what << ": the pipe got the output";
    ::close(reader);

    EXPECT_EQ(fs::read_symlink(dir.path() / c.out), "real") << c.what << ": the name was not switched";
    const std::string written = read_file(dir.path() / "real");
    if (c.limited) {
      EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
      EXPECT_TRUE(written == old_content) << c.what << ": " << written.size() << " bytes";
    } else {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      EXPECT_TRUE(written == whole) << c.what << ": " << written.size() << " bytes";
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "pipe", "real", c.out})) << c.what;
  }
}

// Another process switching a name between a link to a pipe and a link
// to a regular file while runs write it never has the file cut or
// part-written: with a file size limit below the output's size, so that
// the output can reach the file only whole, each run writes the pipe or
// fails, and the file keeps its old content.  A bounded number of runs,
// each within a time limit.
TEST(ImageOutputLinks, NameSwitchedBetweenAPipeAndAFileNeverHasTheFileCut) {
  temp_dir plain_dir;
  write_file(plain_dir.path() / "in.pgm", checkerboard());
  auto plain = run_program("plotgrid", {"in.pgm"}, plain_dir.path(), within(60));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::size_t whole = read_file(plain_dir.path() / "in.ni").size();

  temp_dir dir;
  const fs::path out = dir.path() / "in.ni";
  const std::string old_content = "old content\n";
  write_file(dir.path() / "in.pgm", checkerboard());
  write_file(dir.path() / "real", old_content);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("real", out);
  const int reader = ::open((dir.path() / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char bytes[65536];
    while (!stop.load()) {
      struct pollfd p {reader, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && ::read(reader, bytes, sizeof bytes) < 0 && errno != EAGAIN) break;
    }
  });
  std::thread switcher([&] {
    for (bool to_pipe = true; !stop.load(); to_pipe = !to_pipe) {
      const fs::path next = dir.path() / "next";
      if (::symlink(to_pipe ? "pipe" : "real", next.c_str()) != 0 || ::rename(next.c_str(), out.c_str()) != 0) break;
    }
  });
  run_limits limits = within(60);
  limits.file_size = whole / 2;
  constexpr int runs = 100;
  std::set<int> statuses;
  for (int i = 0; i < runs; ++i) {
    auto r = run_program("plotgrid", {"in.pgm"}, dir.path(), limits);
    statuses.insert(r.status);
    const std::string now = read_file(dir.path() / "real");
    ASSERT_TRUE(now == old_content) << "run " << i << ": the file holds " << now.size() << " bytes; " << r.err;
  }
  stop = true;
  switcher.join();
  drain.join();
  ::close(reader);
  for (int status : statuses) EXPECT_TRUE(status == 0 || status == 2) << status;
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pgm", "in.ni", "pipe", "real"}));
}

// A link whose file the kernel cannot open for writing is refused at the
// open with the kernel's reason, and nothing is made: a link into a folder
// that does not exist, a link to a folder, a loop of links.
TEST(ImageOutputLinks, LinkTheKernelCannotOpenIsRefusedAtTheOpen) {
  struct refused_case {
    const char* what;
    link_list links;
    int error;
  };
  const std::vector<refused_case> cases = {
      {"a link into a folder that does not exist", {{"out.pgm", "nodir/new.pgm"}}, ENOENT},
      {"a link to a folder", {{"out.pgm", "sub"}}, EISDIR},
      {"a loop of links", {{"out.pgm", "loop.pgm"}, {"loop.pgm", "out.pgm"}}, ELOOP},
  };
  for (const refused_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "in.pgm", checkerboard());
    fs::create_directory(dir.path() / "sub");
    make_links(dir.path(), c.links);
    const auto before = folder_snapshot(dir.path());

    auto r = run_program("stackmean", {"--outfile=out.pgm", "in.pgm"}, dir.path(), within(60));
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "Error: cannot open \"out.pgm\": " + std::string(std::strerror(c.error)) + "\n") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(folder_snapshot(dir.path()), before) << c.what;
    EXPECT_TRUE(fs::is_empty(dir.path() / "sub")) << c.what;
  }
}

// A link that another user planted in a sticky folder open to all (S),
// leading into a folder of root's own (T), is followed for root's output
// exactly as the kernel's own open of that name (O_WRONLY|O_CREAT) follows
// it under the machine's current fs.protected_symlinks: where the kernel
// refuses it, the program fails at the open with the kernel's reason and
// nothing is made in T; where the kernel follows it, the output lands in
// T/created.  So also for root's own link to such a link.  The kernel's
// open is tried first on a copy of the arrangement.
TEST(ImageOutputLinks, LinkPlantedInASharedFolderIsFollowedAsTheKernelFollowsIt) {
  const auto user = test_support::other_user();
  if (!user) GTEST_SKIP() << "only root makes a link of another user";
  struct planted_case {
    const char* what;
    std::string name;  // given to --outfile
  };
  const std::vector<planted_case> cases = {
      {"another user's link in the shared folder", "S/x"},
      {"root's own link to another user's link in the shared folder", "R/out.pgm"},
  };
  // S/x and S/y, links of the other user, lead to T/created; R/out.pgm,
  // root's link, leads to S/y.
  auto arrange = [&user](const fs::path& dir) {
    fs::permissions(dir, fs::perms(0755));
    for (const char* folder : {"S", "T", "R"}) fs::create_directory(dir / folder);
    fs::permissions(dir / "S", fs::perms(01777));
    fs::permissions(dir / "T", fs::perms(0700));
    fs::permissions(dir / "R", fs::perms(0755));
    for (const char* link : {"S/x", "S/y"}) {
      fs::create_symlink("../T/created", dir / link);
      give_to(dir / link, *user);
    }
    fs::create_symlink("../S/y", dir / "R" / "out.pgm");
    write_file(dir / "in.pgm", checkerboard());
  };
  const plain_run expected = plain_mean();
  const std::string setting = read_file("/proc/sys/fs/protected_symlinks").substr(0, 1);
  for (const planted_case& c : cases) {
    const std::string what = std::string(c.what) + " (fs.protected_symlinks " + setting + ")";
    int kernel_error = 0;
    {
      temp_dir copy;
      arrange(copy.path());
      if (HasFatalFailure()) return;
      const int fd = ::open((copy.path() / c.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) kernel_error = errno;
      if (fd >= 0) ::close(fd);
      ASSERT_EQ(names_in(copy.path() / "T"), kernel_error == 0 ? std::set<std::string>{"created"}
                                                               : std::set<std::string>{})
          << what;
    }
    temp_dir dir;
    arrange(dir.path());
    if (HasFatalFailure()) return;
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* folder : {"S", "R"}) before[folder] = folder_snapshot(dir.path() / folder);

    auto r = run_program("stackmean", {"--outfile=" + c.name, "in.pgm"}, dir.path(), within(60));
    if (kernel_error != 0) {
      EXPECT_EQ(r.status, 2) << what << ": " << r.err;
      EXPECT_EQ(r.err, "Error: cannot open \"" + c.name + "\": " + std::strerror(kernel_error) + "\n") << what;
      EXPECT_EQ(names_in(dir.path() / "T"), std::set<std::string>{}) << what;
    } else {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(r.out, expected.out) << what;
      EXPECT_EQ(names_in(dir.path() / "T"), std::set<std::string>{"created"}) << what;
      const std::string written = read_file(dir.path() / "T" / "created");
      EXPECT_TRUE(written == expected.file) << what << ": " << written.size() << " bytes";
    }
    for (const auto& [folder, snapshot] : before) {
      EXPECT_EQ(folder_snapshot(dir.path() / folder), snapshot) << what << ": " << folder;
    }
  }
}

// The file systems a new output may meet: with unnamed files; without
// them (the new file named beside its final name, and linked to it); and
// also without hard links (renamed onto its name by a rename that refuses
// a file there), or without an exclusive rename as well (renamed onto an
// empty file that it made under the name first).
struct file_system_case {
  const char* what;
  bool unnamed_files;
  bool hard_links;
  bool exclusive_rename;
};

const std::vector<file_system_case> new_output_file_systems = {
    {"with unnamed files", true, true, true},
    {"without unnamed files", false, true, true},
    {"without unnamed files or hard links", false, false, true},
    {"without unnamed files, hard links or an exclusive rename", false, false, false},
};

void meet(const file_system_case& f, run_limits& limits) {
  if (!f.unnamed_files) test_support::without_unnamed_files(limits);
  if (!f.hard_links) test_support::without_hard_links(limits, !f.exclusive_rename);
}

// A new output whose name another file took while the run wrote it (the
// run held at its first write into its new file: see hold_write.cpp) is
// put where the name leads at its end, on every file system: renamed onto
// the runner's own file; written in place into a file with a second link
// or the file a link leads to (each the same file as before, the link
// kept), and into a file of the folder's owner in a sticky folder open to
// all; refused by a pipe there (EEXIST) and by a file that another user
// planted in a sticky folder open to all (EACCES, whatever
// fs.protected_regular says), which stay as they were.  Nothing else is
// left in the folder.
TEST(ImageOutputLinks, NewOutputWhoseNameWasTakenMeanwhileGoesWhereTheNameLeadsNow) {
  const auto user = test_support::other_user();
  struct taken_case {
    const char* what;
    bool other_user;                                  // the case needs another user than the runner
    std::function<void(const fs::path&)> take;        // gives the name out.pgm in the folder to another file
    std::vector<std::string> holders;                 // the entries that then hold the output; none: refused
    bool in_place = true;                             // the first holder stays the file that took the name
    int refusal = 0;
    std::function<void(const fs::path&)> arrange = {};  // the folder, before the run
  };
  auto planted_by = [&user](const fs::path& f) {
    write_file(f / "out.pgm", "taken\n");
    fs::permissions(f / "out.pgm", fs::perms(0666));
    give_to(f / "out.pgm", *user);
  };
  auto shared = [](const fs::path& f) { fs::permissions(f, fs::perms(01777)); };
  const std::vector<taken_case> cases = {
      {"the runner's own file", false, [](const fs::path& f) { write_file(f / "out.pgm", "taken\n"); },
       {"out.pgm"}, false},
      {"a second link",
       false,
       [](const fs::path& f) {
         write_file(f / "other.pgm", "taken\n");
         fs::create_hard_link(f / "other.pgm", f / "out.pgm");
       },
       {"other.pgm", "out.pgm"}},
      {"a link",
       false,
       [](const fs::path& f) {
         write_file(f / "real.pgm", "taken\n");
         fs::create_symlink("real.pgm", f / "out.pgm");
       },
       {"real.pgm"}},
      {"a pipe", false, [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "out.pgm").c_str(), 0600), 0); }, {}, true,
       EEXIST},
      {"another user's file in a sticky folder open to all", true, planted_by, {}, true, EACCES, shared},
      {"the folder owner's file in its sticky folder open to all", true, planted_by, {"out.pgm"}, true, 0,
       [&](const fs::path& f) {
         shared(f);
         give_to(f, *user);
       }},
  };
  const plain_run plain = plain_mean();
  for (const file_system_case& fs_case : new_output_file_systems) {
    for (const taken_case& c : cases) {
      if (c.other_user && !user) continue;  // only root plants another user's file
      const std::string what = std::string(c.what) + ", " + fs_case.what;
      temp_dir dir;
      const fs::path folder = dir.path() / "out";
      fs::create_directory(folder);
      write_file(folder / "in.pgm", checkerboard());
      if (c.arrange) c.arrange(folder);
      temp_dir marks;
      const fs::path mark = marks.path() / "held";
      run_limits limits = within(60);
      meet(fs_case, limits);
      test_support::hold_write(limits, mark);
      started_program run(program_path("stackmean"), {"--outfile=out.pgm", "in.pgm"}, folder, limits);
      const bool held = test_support::wait_for_file(mark, run.pid(), 60);
      EXPECT_TRUE(held) << what << ": the run was not held at its first write";
      if (held) {
        c.take(folder);
        if (HasFatalFailure()) return;
      }
      // What the folder holds now, but for the input and the run's own
      // hidden new file.
      auto before = folder_snapshot(folder);
      std::erase_if(before, [](const auto& entry) {
        return entry.first == "in.pgm" || entry.first.starts_with(".out.pgm.");
      });
      // The file that took the name (for a refusal, the name itself).
      const fs::path taker = folder / (c.holders.empty() ? "out.pgm" : c.holders.front());
      struct stat taken {};
      EXPECT_EQ(::lstat(taker.c_str(), &taken), 0) << what;
      fs::remove(mark);
      auto r = run.finish();
      auto after = folder_snapshot(folder);
      after.erase("in.pgm");
      if (c.holders.empty()) {
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_EQ(r.err, "Error: writing file \"out.pgm\": " + std::string(std::strerror(c.refusal)) + "\n") << what;
        EXPECT_EQ(after, before) << what;
        struct stat now {};
        EXPECT_EQ(::lstat(taker.c_str(), &now), 0) << what;
        EXPECT_EQ(std::make_pair(now.st_ino, now.st_uid), std::make_pair(taken.st_ino, taken.st_uid)) << what;
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.out, plain.out) << what;
      for (const std::string& holder : c.holders) {
        std::string& entry = before[holder];
        entry = entry.substr(0, entry.find(':')) + ": " + plain.file;
      }
      EXPECT_TRUE(after == before) << what << ": " << after.size() << " entries";
      // Written in place, the file stays the file that took the name.
      if (c.in_place) {
        struct stat now {};
        EXPECT_EQ(::lstat(taker.c_str(), &now), 0) << what;
        EXPECT_EQ(std::make_pair(now.st_ino, now.st_uid), std::make_pair(taken.st_ino, taken.st_uid)) << what;
      }
    }
  }
}

// What a file holds, read through a descriptor the test already has (a
// new descriptor closed again would drop the test's record lock).
std::string content_of(int fd) {
  std::string content;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// A lock over the whole file of the kind asked for: one of the open file
// (OFD) or one of the test process.  0, or the system's error number.
int set_lock(int fd, bool ofd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0 ? 0 : errno;
}

// An output written in place (two hard links, or the file a link leads
// to) in a run inside flock(1) of that very name: a flock is not the
// record lock the run waits for, so it does not wait, and the output is
// written whole under every name.
TEST(ImageOutputLocks, RunInsideFlockOfItsOwnOutputDoesNotWait) {
  SUITE_PEER_TOOL(flock, "flock");
  struct flock_case {
    const char* what;
    link_list links;
    bool second_name;  // the file has a second hard link
  };
  const std::vector<flock_case> cases = {
      {"a hard-linked file", {}, true},
      {"the file a link leads to", {{"lk.pgm", "sub/real.pgm"}}, false},
  };
  const plain_run expected = plain_mean();
  for (const flock_case& c : cases) {
    temp_dir dir;
    fs::create_directory(dir.path() / "sub");
    write_file(dir.path() / "in.pgm", checkerboard());
    const fs::path file = dir.path() / (c.links.empty() ? "lk.pgm" : "sub/real.pgm");
    write_file(file, "old\n");
    if (c.second_name) fs::create_hard_link(file, dir.path() / "second.pgm");
    make_links(dir.path(), c.links);
    const std::string file_before = kept_of(file);
    const auto names_before = names_in(dir.path());

    auto r = run_command(flock, {"lk.pgm", program_path("stackmean"), "--outfile=lk.pgm", "in.pgm"}, dir.path(),
                         within(60));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, expected.out) << c.what;
    EXPECT_TRUE(read_file(file) == expected.file) << c.what;
    if (c.second_name) {
      EXPECT_TRUE(read_file(dir.path() / "second.pgm") == expected.file) << c.what;
    }
    EXPECT_EQ(kept_of(file), file_before) << c.what;
    EXPECT_EQ(names_in(dir.path()), names_before) << c.what;
    EXPECT_EQ(names_in(dir.path() / "sub"), c.links.empty() ? std::set<std::string>{}
                                                            : std::set<std::string>{"real.pgm"})
        << c.what;
  }
}

// The arrangement of a run onto a file written in place that the test
// holds a record lock on: sub/lk.pgm with a second hard link, or the file
// sub/real.pgm that the link lk.pgm leads to.
struct locked_case {
  const char* what;
  std::string name;  // given to --outfile
  bool through_link;
  bool ofd;  // the lock is one of the open file, not of the test process
};

struct locked_output {
  temp_dir dir;
  fs::path file;
  int fd = -1;

  explicit locked_output(const locked_case& c) {
    fs::create_directory(dir.path() / "sub");
    fs::create_directory(dir.path() / "tmp");
    write_file(dir.path() / "in.pgm", checkerboard());
    file = dir.path() / "sub" / (c.through_link ? "real.pgm" : "lk.pgm");
    write_file(file, "old\n");
    if (c.through_link) {
      fs::create_symlink("sub/real.pgm", dir.path() / c.name);
    } else {
      fs::create_hard_link(file, dir.path() / "sub" / "second.pgm");
    }
    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~locked_output() {
    if (fd >= 0) ::close(fd);
  }
  locked_output(const locked_output&) = delete;
  locked_output& operator=(const locked_output&) = delete;
};

// The note a run writes while it waits for the lock on the output: a lock
// of the process (not of an open file) names that process, the test.
std::string waiting_note(const std::string& name, bool of_the_process = false) {
  return "Note: waiting for another process's lock on file \"" + name + "\"" +
         (of_the_process ? " (process " + std::to_string(::getpid()) + ")" : "") + "\n";
}

// A run onto a file written in place on which another process holds a
// record lock (one of an open file, or a classic one of the process) says
// once that it waits, with the name as given, and waits: the file stays as
// it was.  Once the lock is let go, the run writes the file whole and ends
// well, the note its only message.
TEST(ImageOutputLocks, RunWaitsForAnotherProcesssRecordLockAndSaysSo) {
  const std::vector<locked_case> cases = {
      {"a hard-linked file in a subfolder, a lock of the open file", "sub/lk.pgm", false, true},
      {"the file a link leads to, a lock of the process", "lk.pgm", true, false},
  };
  const plain_run expected = plain_mean();
  for (const locked_case& c : cases) {
    locked_output o(c);
    ASSERT_GE(o.fd, 0) << c.what << ": " << std::strerror(errno);
    ASSERT_EQ(set_lock(o.fd, c.ofd, F_WRLCK), 0) << c.what;
    const std::string file_before = kept_of(o.file);
    const auto sub_before = names_in(o.dir.path() / "sub");
    const auto names_before = names_in(o.dir.path());

    run_limits limits = within(120);
    limits.environment.push_back("TMPDIR=" + (o.dir.path() / "tmp").string());
    started_program run(program_path("stackmean"), {"--outfile=" + c.name, "in.pgm"}, o.dir.path(), limits);
    const std::string expected_note = waiting_note(c.name, !c.ofd);
    const std::string note = read_error_until(run, expected_note, 60);
    EXPECT_EQ(note, expected_note) << c.what;
    EXPECT_EQ(content_of(o.fd), "old\n") << c.what;
    EXPECT_EQ(kept_of(o.file), file_before) << c.what;
    EXPECT_EQ(set_lock(o.fd, c.ofd, F_UNLCK), 0) << c.what;

    auto r = run.finish();
    EXPECT_EQ(r.status, 0) << c.what << ": " << note << r.err;
    EXPECT_EQ(note + r.err, expected_note) << c.what;
    EXPECT_EQ(r.out, expected.out) << c.what;
    EXPECT_TRUE(content_of(o.fd) == expected.file) << c.what;
    if (!c.through_link) {
      EXPECT_TRUE(read_file(o.dir.path() / "sub" / "second.pgm") == expected.file) << c.what;
    }
    EXPECT_EQ(kept_of(o.file), file_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path() / "sub"), sub_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path()), names_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path() / "tmp"), std::set<std::string>{}) << c.what;
  }
}

// An ending signal while the run waits for another process's lock ends
// the run by that signal, with the file as it was and nothing left beside
// it or in the temporary folder; so also where the file system has no
// unnamed files and the staged content is made under a hidden name in the
// folder.
TEST(ImageOutputLocks, EndingSignalWhileWaitingForTheLockLeavesTheFileAsItWas) {
  struct signal_case {
    const char* what;
    int sig;
    bool unnamed_files;
  };
  const std::vector<signal_case> cases = {
      {"SIGTERM", SIGTERM, true},
      {"SIGTERM, no unnamed files", SIGTERM, false},
      {"SIGINT", SIGINT, true},
  };
  const locked_case arrangement{"a hard-linked file", "sub/lk.pgm", false, true};
  for (const signal_case& c : cases) {
    locked_output o(arrangement);
    ASSERT_GE(o.fd, 0) << c.what << ": " << std::strerror(errno);
    ASSERT_EQ(set_lock(o.fd, true, F_WRLCK), 0) << c.what;
    const std::string file_before = kept_of(o.file);
    const auto sub_before = names_in(o.dir.path() / "sub");
    const auto names_before = names_in(o.dir.path());

    run_limits limits = within(120);
    limits.environment.push_back("TMPDIR=" + (o.dir.path() / "tmp").string());
    if (!c.unnamed_files) test_support::without_unnamed_files(limits);
    started_program run(program_path("stackmean"), {"--outfile=sub/lk.pgm", "in.pgm"}, o.dir.path(), limits);
    const std::string note = read_error_until(run, waiting_note("sub/lk.pgm"), 60);
    EXPECT_EQ(note, waiting_note("sub/lk.pgm")) << c.what;
    ::kill(run.pid(), c.sig);

    auto r = run.finish();
    EXPECT_EQ(r.signal, c.sig) << c.what << ": status " << r.status << ", " << note << r.err;
    EXPECT_EQ(note + r.err, waiting_note("sub/lk.pgm")) << c.what;
    EXPECT_EQ(content_of(o.fd), "old\n") << c.what;
    EXPECT_EQ(kept_of(o.file), file_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path() / "sub"), sub_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path()), names_before) << c.what;
    EXPECT_EQ(names_in(o.dir.path() / "tmp"), std::set<std::string>{}) << c.what;
  }
}

}  // namespace
