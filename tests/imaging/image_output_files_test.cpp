// Where the image programs' outputs land when the files around them are not
// plain, end to end: outputs with an access ACL or extended attributes, a
// name turned into another user's link during the run, runs at once onto
// one file and readers during runs, file systems short of room, a folder
// renamed during the run, names near the system's length limit, and a mode
// changed during the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
using test_support::read_file;
using test_support::run_command;
using test_support::run_limits;
using test_support::run_program;
using test_support::started_program;
using test_support::temp_dir;
using test_support::write_file;

using user_ids = std::pair<unsigned, unsigned>;

// A path as one word of a shell command.
std::string shell_word(const std::string& path) { return "'" + path + "'"; }

// A run switched to the other user.
run_limits as_user(user_ids user, unsigned seconds) {
  run_limits limits = within(seconds);
  limits.user = user.first;
  limits.group = user.second;
  return limits;
}

// What a plain run of the program prints and writes for the image under the
// input name, in a folder of its own.
struct plain_run {
  std::string out;
  std::string file;
};

plain_run plain(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                const std::string& image, const std::string& output) {
  temp_dir dir;
  write_file(dir.path() / input, image);
  auto r = run_program(program, args, dir.path(), within(120));
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  return {r.out, read_file(dir.path() / output)};
}

// The value of an extended attribute; none where the file has none.
std::optional<std::string> attribute(const fs::path& p, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::getxattr(p.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// An access ACL as the kernel stores it, as `setfacl -m u:nobody:rw` and
// then `chmod 640` leave it: the owner reads and writes, an entry gives
// user 65534 (nobody) read and write, the group and the mask read only,
// others nothing.  The mask is the mode's group part: the mode is 0640.
std::string access_acl() {
  struct acl_entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t no_id = 0xffffffffu;
  const acl_entry entries[] = {
      {0x01, 6, no_id}, {0x02, 6, 65534}, {0x04, 4, no_id}, {0x10, 4, no_id}, {0x20, 0, no_id}};
  std::string acl;
  auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
  };
  put(2, 4);  // the format's version
  for (const acl_entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return acl;
}

// The ACL or the attribute of an output file, its inode and its mode (0640:
// the group reads only) all stay through a run that replaces its content.
TEST(ImageOutputFiles, AclOrAttributeStaysWithTheOutputItsInodeAndMode) {
  struct attribute_case {
    const char* what;
    const char* name;
    std::string value;
  };
  const std::vector<attribute_case> cases = {
      {"an access ACL", "system.posix_acl_access", access_acl()},
      {"a user attribute", "user.plate", "survey 7, plate 12"},
  };
  const std::string image = checkerboard();
  const plain_run expected = plain("blotgen", {"s.pgm"}, "s.pgm", image, "s.mask");
  std::string unsupported;
  for (const attribute_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "s.pgm", image);
    const fs::path mask = dir.path() / "s.mask";
    write_file(mask, "old\n");
    fs::permissions(mask, fs::perms(0640));
    if (::setxattr(mask.c_str(), c.name, c.value.data(), c.value.size(), 0) != 0) {
      ASSERT_EQ(errno, ENOTSUP) << c.what << ": " << std::strerror(errno);
      unsupported += std::string(" ") + c.what;
      continue;
    }
    const std::optional<std::string> set = attribute(mask, c.name);
    const std::string before = kept_of(mask);
    ASSERT_EQ(fs::status(mask).permissions(), fs::perms(0640)) << c.what;

    auto r = run_program("blotgen", {"s.pgm"}, dir.path(), within(60));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, expected.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    const std::string written = read_file(mask);
    EXPECT_TRUE(written == expected.file) << c.what << ": " << written.size() << " bytes";
    EXPECT_EQ(attribute(mask, c.name), set) << c.what;
    EXPECT_EQ(kept_of(mask), before) << c.what;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"s.pgm", "s.mask"})) << c.what;
  }
  if (!unsupported.empty()) GTEST_SKIP() << "the file system here refuses" << unsupported;
}

// A folder's default ACL (here: user nobody reads and writes) is given to
// a new output, as the shell gives it to any new file, but not to a file
// that the output replaces and that had none: its permissions stay what
// they were.  So also where the file system has no unnamed files.
TEST(ImageOutputFiles, DefaultAclOfTheFolderReachesNewOutputsOnly) {
  const std::string acl = access_acl();
  for (bool unnamed_files : {true, false}) {
    const std::string what = unnamed_files ? "unnamed new files" : "named new files";
    temp_dir dir;
    const fs::path folder = dir.path() / "shared";
    fs::create_directory(folder);
    const std::string image = checkerboard();
    write_file(folder / "old.pgm", image);
    write_file(folder / "new.pgm", image);
    write_file(folder / "old.mask", "old\n");
    fs::permissions(folder / "old.mask", fs::perms(0644));
    if (::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
      ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
      GTEST_SKIP() << "the file system here refuses ACLs";
    }
    // What the shell makes of a new file there.
    ASSERT_EQ(run_command("sh", {"-c", "printf x > shell.mask"}, folder, within(60)).status, 0);
    const std::string before = kept_of(folder / "old.mask");

    run_limits limits = within(60);
    if (!unnamed_files) test_support::without_unnamed_files(limits);
    auto r = run_program("blotgen", {"old.pgm", "new.pgm"}, folder, limits);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(attribute(folder / "old.mask", "system.posix_acl_access"), std::nullopt) << what;
    EXPECT_EQ(kept_of(folder / "old.mask").substr(before.find(", owner")), before.substr(before.find(", owner")))
        << what;
    EXPECT_EQ(attribute(folder / "new.mask", "system.posix_acl_access"),
              attribute(folder / "shell.mask", "system.posix_acl_access"))
        << what;
    EXPECT_EQ(fs::status(folder / "new.mask").permissions(), fs::status(folder / "shell.mask").permissions()) << what;
    EXPECT_EQ(read_file(folder / "old.mask"), read_file(folder / "new.mask")) << what;
  }
}

// Two runs at once onto one file with two hard links (written in place),
// of two images of different sizes: each time the file ends as one of the
// two whole outputs, never a mix of them.
TEST(ImageOutputFiles, TwoRunsAtOnceOntoAHardLinkedOutputLeaveOneWholeOutput) {
  const std::string first = checkerboard(512);
  const std::string second = checkerboard(480);
  const std::string first_grid = plain("plotgrid", {"in.pgm"}, "in.pgm", first, "in.ni").file;
  const std::string second_grid = plain("plotgrid", {"in.pgm"}, "in.pgm", second, "in.ni").file;
  temp_dir dir;
  write_file(dir.path() / "first.pgm", first);
  write_file(dir.path() / "second.pgm", second);
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directory(a);
  fs::create_directory(b);
  fs::create_symlink("../first.pgm", a / "in.pgm");
  fs::create_symlink("../second.pgm", b / "in.pgm");
  write_file(a / "in.ni", "old\n");
  fs::create_hard_link(a / "in.ni", b / "in.ni");
  const std::string before = kept_of(a / "in.ni");

  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    started_program one(program_path("plotgrid"), {"in.pgm"}, a, within(120));
    started_program two(program_path("plotgrid"), {"in.pgm"}, b, within(120));
    auto r1 = one.finish();
    auto r2 = two.finish();
    EXPECT_EQ(r1.status, 0) << "round " << round << ": " << r1.err;
    EXPECT_EQ(r2.status, 0) << "round " << round << ": " << r2.err;
    const std::string left = read_file(a / "in.ni");
    EXPECT_TRUE(left == first_grid || left == second_grid)
        << "round " << round << ": " << left.size() << " bytes, the outputs have " << first_grid.size() << " and "
        << second_grid.size();
    EXPECT_EQ(kept_of(a / "in.ni"), before) << "round " << round;
  }
  EXPECT_EQ(names_in(a), (std::set<std::string>{"in.pgm", "in.ni"}));
  EXPECT_EQ(names_in(b), (std::set<std::string>{"in.pgm", "in.ni"}));
}

// A reader reading an output over and over while three runs at once write
// it (a file of one link, replaced by renaming): every read is the old
// content or one whole output.
TEST(ImageOutputFiles, ReaderDuringRunsSeesTheOldOutputOrAWholeNewOne) {
  const std::vector<std::string> inputs = {"a.pgm", "b.pgm", "c.pgm"};
  const std::vector<int> sides = {1024, 992, 960};
  temp_dir dir;
  const fs::path out = dir.path() / "out.pgm";
  std::vector<std::string> whole = {"old\n"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string image = checkerboard(sides[i]);
    write_file(dir.path() / inputs[i], image);
    whole.push_back(plain("stackmean", {"--outfile=out.pgm", "in.pgm"}, "in.pgm", image, "out.pgm").file);
  }
  write_file(out, whole.front());

  std::atomic<bool> done{false};
  std::vector<std::size_t> torn;  // the sizes of reads that were none of them
  std::thread reader([&] {
    do {
      const std::string seen = read_file(out);
      if (std::find(whole.begin(), whole.end(), seen) == whole.end()) torn.push_back(seen.size());
    } while (!done.load());
  });
  {
    std::vector<std::unique_ptr<started_program>> runs;
    for (const std::string& input : inputs) {
      runs.push_back(std::make_unique<started_program>(program_path("stackmean"),
                                                       std::vector<std::string>{"--outfile=out.pgm", input},
                                                       dir.path(), within(120)));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto r = runs[i]->finish();
      EXPECT_EQ(r.status, 0) << inputs[i] << ": " << r.err;
    }
  }
  done = true;
  reader.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " reads were neither the old content nor a whole output, the first of "
                            << torn.front() << " bytes";
  const std::string last = read_file(out);
  EXPECT_TRUE(std::find(whole.begin() + 1, whole.end(), last) != whole.end()) << last.size() << " bytes";
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.pgm", "b.pgm", "c.pgm", "out.pgm"}));
}

// Waits until the process (a child of the test) is in one of the system
// calls, as /proc tells it, for at most a minute: whether it is.
bool wait_in_system_call(int pid, const std::vector<long>& calls) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::istringstream now(read_file(fs::path("/proc") / std::to_string(pid) / "syscall"));
    long call = -1;
    if (now >> call && std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// A run onto a hard-linked file (written in place) on which the test holds
// a lock of the open file: one let go while the run takes the lock again
// within its short grace, so that the run writes the file without a word,
// as runs of this system onto one file do; and a reader's shared lock (on
// a descriptor open for reading only) held until the run waits for it, so
// that the run says so, naming no process (a lock of an open file has
// none), and writes the file once the lock is let go.
TEST(ImageOutputLocks, RunSaysItWaitsOnlyForALockHeldBeyondAShortGrace) {
  struct grace_case {
    const char* what;
    short type;
    bool beyond_grace;
  };
  const std::vector<grace_case> cases = {
      {"a write lock let go within the grace", F_WRLCK, false},
      {"a reader's shared lock held until the run waits", F_RDLCK, true},
  };
  const std::string image = checkerboard();
  const plain_run expected = plain("stackmean", {"--outfile=lk.pgm", "in.pgm"}, "in.pgm", image, "lk.pgm");
  for (const grace_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "in.pgm", image);
    write_file(dir.path() / "lk.pgm", "old\n");
    fs::create_hard_link(dir.path() / "lk.pgm", dir.path() / "second.pgm");
    const int fd = ::open((dir.path() / "lk.pgm").c_str(), (c.type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
    struct flock lock {};
    lock.l_type = c.type;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << c.what << ": " << std::strerror(errno);

    started_program run(program_path("stackmean"), {"--outfile=lk.pgm", "in.pgm"}, dir.path(), within(120));
    const std::vector<long> waits = c.beyond_grace ? std::vector<long>{SYS_fcntl}
                                                   : std::vector<long>{SYS_nanosleep, SYS_clock_nanosleep};
    EXPECT_TRUE(wait_in_system_call(run.pid(), waits)) << c.what << ": the run was not seen waiting";
    ::close(fd);
    auto r = run.finish();
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.beyond_grace ? "Note: waiting for another process's lock on file \"lk.pgm\"\n" : "") << c.what;
    EXPECT_EQ(r.out, expected.out) << c.what;
    for (const char* name : {"lk.pgm", "second.pgm"}) {
      EXPECT_TRUE(read_file(dir.path() / name) == expected.file) << c.what << ", " << name;
    }
  }
}

// Whether a mount namespace of the run's own can be made here (root, and a
// system that allows it), for file systems that only the run sees.
bool private_mounts() { return run_command("unshare", {"-m", "true"}, {}, within(60)).status == 0; }

// A file with a second hard link on a 40 KiB file system, replaced by an
// output of about 24 KiB, so that the staged output and its copy do not fit
// side by side; the temporary folder is on that file system too.  The file
// is written whole, the same file under both names: where the file system
// refuses to reserve the room, the staged content moves on to memory and
// the room is asked again; where there is no fallocate at all (as on vfat,
// exFAT or NFS before 4.2), the room is counted, and the staged content
// moves on to memory before the copy.
TEST(ImageOutputRoom, HardLinkedFileOnAFullFileSystemIsWrittenWhole) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(56);
  const std::string expected = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  ASSERT_GT(expected.size(), 20u << 10);
  ASSERT_LT(expected.size(), 28u << 10);
  struct room_case {
    const char* what;
    bool fallocate;
    bool unnamed_files;
  };
  const std::vector<room_case> cases = {
      {"room reserved", true, true},
      {"no fallocate", false, true},
      {"no fallocate, no unnamed files", false, false},
  };
  for (const room_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "n.pgm", image);
    fs::create_directory(dir.path() / "room");
    // The mount and all that is checked on it live in the run's namespace
    // only; the output comes back out as written.ni and second.ni.
    const std::string script =
        "mount -t tmpfs -o size=40k tmpfs room && printf 'old\\n' > room/n.ni && ln room/n.ni room/second.ni && "
        "ln -s ../n.pgm room/n.pgm && stat -c %i room/n.ni && TMPDIR=\"$PWD/room\" " +
        shell_word(program_path("plotgrid")) +
        " room/n.pgm && stat -c %i room/n.ni room/second.ni && cat room/n.ni > written.ni && "
        "cat room/second.ni > second.ni && LC_ALL=C ls -A room";
    run_limits limits = within(60);
    if (!c.fallocate) test_support::without_fallocate(limits);
    if (!c.unnamed_files) test_support::without_unnamed_files(limits);
    auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), limits);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    const std::string inode = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(r.out, inode + inode + inode + "n.ni\nn.pgm\nsecond.ni\n") << c.what;
    for (const char* name : {"written.ni", "second.ni"}) {
      const std::string written = read_file(dir.path() / name);
      EXPECT_TRUE(written == expected) << c.what << ", " << name << ": " << written.size() << " bytes";
    }
  }
}

// A file system that tells no size (ramfs: its status shows no blocks at
// all, neither used nor free, and it has no fallocate) holds as much as
// memory does: a file with a second link there, with the temporary folder
// on it too, is written whole, the same file under both names.
TEST(ImageOutputRoom, HardLinkedFileOnAFileSystemOfNoSizeIsWrittenWhole) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(56);
  const std::string expected = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  temp_dir dir;
  write_file(dir.path() / "n.pgm", image);
  fs::create_directory(dir.path() / "room");
  const std::string script =
      "mount -t ramfs ramfs room && printf 'old\\n' > room/n.ni && ln room/n.ni room/second.ni && "
      "ln -s ../n.pgm room/n.pgm && stat -c %i room/n.ni && TMPDIR=\"$PWD/room\" " +
      shell_word(program_path("plotgrid")) +
      " room/n.pgm && stat -c %i room/n.ni room/second.ni && cat room/n.ni > written.ni && "
      "cat room/second.ni > second.ni && LC_ALL=C ls -A room";
  auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), within(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string inode = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_EQ(r.out, inode + inode + inode + "n.ni\nn.pgm\nsecond.ni\n");
  for (const char* name : {"written.ni", "second.ni"}) {
    const std::string written = read_file(dir.path() / name);
    EXPECT_TRUE(written == expected) << name << ": " << written.size() << " bytes";
  }
}

// A file that the user may write, in a folder where the user may make no
// file (so written in place), with a 1 MB file system as the temporary
// folder and an output of 2 MB: the staged content that fills the
// temporary folder moves on to memory, and the file ends whole, the same
// file, with nothing left in the temporary folder.
TEST(ImageOutputRoom, OutputLargerThanTheTemporaryFolderIsWrittenWhole) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const auto user = test_support::other_user();
  if (!user) GTEST_SKIP() << "only root switches a run to another user";
  SUITE_PEER_TOOL(setpriv, "setpriv");
  const std::string image = checkerboard(512);
  const std::string expected = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  ASSERT_GT(expected.size(), 1u << 20);
  temp_dir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path out = dir.path() / "out";
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(out);
  fs::create_directory(tmp);
  fs::permissions(out, fs::perms(0755));
  write_file(out / "n.pgm", image);
  fs::permissions(out / "n.pgm", fs::perms(0644));
  write_file(out / "n.ni", "old\n");
  fs::permissions(out / "n.ni", fs::perms(0644));
  give_to(out / "n.ni", *user);
  const std::string before = kept_of(out / "n.ni");

  const std::string script = "mount -t tmpfs -o size=1m tmpfs tmp && chmod 1777 tmp && " + shell_word(setpriv) +
                             " --reuid=" + std::to_string(user->first) + " --regid=" + std::to_string(user->second) +
                             " --clear-groups " + shell_word(test_support::open_to_others(program_path("plotgrid"))) +
                             " out/n.pgm && ls -A tmp";
  run_limits limits = within(60);
  limits.environment.push_back("TMPDIR=" + tmp.string());
  auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), limits);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");  // nothing left in the temporary folder
  const std::string written = read_file(out / "n.ni");
  EXPECT_TRUE(written == expected) << written.size() << " bytes";
  EXPECT_EQ(kept_of(out / "n.ni"), before);
  EXPECT_EQ(names_in(out), (std::set<std::string>{"n.pgm", "n.ni"}));
}

// Outputs on small file systems that fit in the file's own place (its
// blocks and the free room), but where a new file beside it or its staged
// content beside it would not fit, or where no new file can take its place,
// also where the free room shown is no guide (as under a quota): each is
// written whole and leaves nothing behind.  The output is room/out.pgm,
// about 700 KB, on a 1 MiB file system; the temporary folder is tmp.
TEST(ImageOutputRoom, OutputIsWrittenWhereItFitsInTheFilesPlace) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(836);
  const std::string expected =
      plain("stackmean", {"--outfile=out.pgm", "in.pgm"}, "in.pgm", image, "out.pgm").file;
  ASSERT_GT(expected.size(), 600u << 10);
  struct room_case {
    const char* what;
    std::string set_up;  // run in the namespace before the program
    std::string left;    // what the file system then holds
    bool unnamed_files = true;  // the file systems have unnamed files
    bool much_room = false;     // they show much more free room than they give, as under a quota
  };
  const std::string room = "mount -t tmpfs -o size=1m tmpfs room && ";
  const std::vector<room_case> cases = {
      {"a file with a second link, the temporary folder too small to stage in",
       room + "mount -t tmpfs -o size=64k tmpfs tmp && head -c 400000 in.pgm > room/out.pgm && "
              "ln room/out.pgm room/second.pgm",
       "out.pgm\nsecond.pgm\n"},
      {"the runner's own file, no room for a new file beside it",
       room + "head -c 600000 in.pgm > room/out.pgm", "out.pgm\n"},
      {"the runner's own file, no room for a new file beside it, no unnamed files",
       room + "head -c 600000 in.pgm > room/out.pgm", "out.pgm\n", false},
      {"no inode left for a new file",
       "mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs room && head -c 1000 in.pgm > room/out.pgm", "out.pgm\n"},
      {"a file with a second link, room to stage beside it but not for its growth too, much more free room shown",
       room + "head -c 100000 in.pgm > room/out.pgm && ln room/out.pgm room/second.pgm", "out.pgm\nsecond.pgm\n",
       true, true},
      {"a file bind-mounted over the output, so that the rename is refused",
       room + "head -c 400000 in.pgm > room/src.pgm && : > room/out.pgm && mount --bind room/src.pgm room/out.pgm",
       "out.pgm\nsrc.pgm\n"},
  };
  for (const room_case& c : cases) {
    temp_dir dir;
    write_file(dir.path() / "in.pgm", image);
    fs::create_directory(dir.path() / "room");
    fs::create_directory(dir.path() / "tmp");
    // The mounts and all that is checked on them live in the run's
    // namespace only; the output comes back out as written.pgm.
    const std::string script = c.set_up + " && TMPDIR=\"$PWD/tmp\" " + shell_word(program_path("stackmean")) +
                               " --outfile=room/out.pgm in.pgm && cat room/out.pgm > written.pgm && "
                               "LC_ALL=C ls -A room && ls -A tmp";
    run_limits limits = within(60);
    if (!c.unnamed_files) test_support::without_unnamed_files(limits);
    if (c.much_room) test_support::with_much_room(limits);
    auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), limits);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, c.left) << c.what;
    const std::string written = read_file(dir.path() / "written.pgm");
    EXPECT_TRUE(written == expected) << c.what << ": " << written.size() << " bytes";
  }
}

// The existing m.ni that plotgrid m.pgm writes over on a 1 MiB file system
// that also holds the temporary folder (room/tmp), as on a machine of one
// disk: the user's own file of one link, or a file with a second link; on
// file systems with unnamed files, or without them (the new file and the
// staged content are then named, and their names removed); or where the
// file system shows much more free room than it gives, as a user's quota
// does not lower the free room shown.
struct one_disk_case {
  const char* what;
  bool second_link;
  bool unnamed_files = true;
  bool much_room = false;
  std::uint64_t memory_kib = 0;  // the memory the machine tells available (0: as it is)
  std::optional<test_support::told_cgroups> cgroups = {};  // the memory cgroups it tells the run is in
};
const std::vector<one_disk_case> one_disk_cases = {
    {"the user's own file of one link", false},
    {"a file with a second link", true},
    {"the user's own file of one link, no unnamed files", false, false},
    {"a file with a second link, no unnamed files", true, false},
    {"a file with a second link, much more free room shown than given", true, true, true},
};

// What such a run shows, from the run's mount namespace: the names of the
// file with their inode and links, before and after the run; the program's
// exit status; the names left in room and room/tmp.  The program's
// standard error is the script's; what the names hold afterwards comes back
// out as after.ni (and twin.ni).
test_support::program_result run_on_one_disk(const temp_dir& dir, const one_disk_case& c, const std::string& image,
                                             const std::string& old) {
  write_file(dir.path() / "m.pgm", image);
  write_file(dir.path() / "old.ni", old);
  fs::create_directory(dir.path() / "room");
  const std::string names = c.second_link ? "m.ni twin.ni" : "m.ni";
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs room && mkdir room/tmp && cat old.ni > room/m.ni && " +
      std::string(c.second_link ? "ln room/m.ni room/twin.ni && " : "") +
      "ln -s ../m.pgm room/m.pgm && cd room && stat -c '%n %i %h' " + names + " && { TMPDIR=\"$PWD/tmp\" " +
      shell_word(program_path("plotgrid")) + " m.pgm; echo \"exit $?\"; } && stat -c '%n %i %h' " + names +
      " && cat m.ni > ../after.ni && " + std::string(c.second_link ? "cat twin.ni > ../twin.ni && " : "") +
      "LC_ALL=C ls -A . tmp";
  run_limits limits = within(60);
  if (!c.unnamed_files) test_support::without_unnamed_files(limits);
  if (c.much_room) test_support::with_much_room(limits);
  if (c.memory_kib != 0) test_support::with_memory_available(limits, c.memory_kib, c.cgroups);
  return run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), limits);
}

// What the script prints for the case, with the stat lines it printed
// before the run and the program's exit status.
std::string one_disk_shows(const one_disk_case& c, const std::string& out, int status) {
  const std::string stats = out.substr(0, out.find("exit "));
  return stats + "exit " + std::to_string(status) + "\n" + stats + ".:\nm.ni\nm.pgm\ntmp\n" +
         (c.second_link ? "twin.ni\n" : "") + "\ntmp:\n";
}

// The files that bring back what the file's names hold after the run.
std::vector<std::string> one_disk_contents(const one_disk_case& c) {
  if (c.second_link) return {"after.ni", "twin.ni"};
  return {"after.ni"};
}

// On that file system, a grid larger than the whole file system, so that
// it does not fit even in the place of the file (about 200 KB) it would
// replace: the run fails for want of room, and the file stays as it was,
// the same file under every name, with nothing left beside it or in the
// temporary folder.
TEST(ImageOutputRoom, OutputThatDoesNotFitInTheFilesPlaceLeavesItAsItWas) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(400);
  const std::string grid = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  ASSERT_GT(grid.size(), (1u << 20) + (64u << 10));
  std::string old;
  for (int i = 0; old.size() < 200000; ++i) old += "old line " + std::to_string(i) + "\n";
  for (const one_disk_case& c : one_disk_cases) {
    temp_dir dir;
    auto r = run_on_one_disk(dir, c, image, old);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;  // the script's; the program's is in its output
    EXPECT_EQ(r.err, "Error: writing file \"m.ni\": " + std::string(std::strerror(ENOSPC)) + "\n") << c.what;
    EXPECT_EQ(r.out, one_disk_shows(c, r.out, 2)) << c.what;
    for (const std::string& name : one_disk_contents(c)) {
      const std::string left = read_file(dir.path() / name);
      EXPECT_TRUE(left == old) << c.what << ", " << name << ": " << left.size() << " bytes";
    }
  }
}

// A sparse file with a second link (900,000 bytes, no block of them held)
// on a 1 MiB file system that a filler leaves about 400 KB free, the
// content staged in the temporary folder elsewhere: the file's size is no
// room, so the grid of about 700 KB does not fit, and the run fails with
// the file as it was (not cut half way through the copy), the free room
// as it was.
TEST(ImageOutputRoom, OutputOverASparseFileThatHoldsNoRoomLeavesItAsItWas) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(836);
  const std::string expected =
      plain("stackmean", {"--outfile=out.pgm", "in.pgm"}, "in.pgm", image, "out.pgm").file;
  ASSERT_GT(expected.size(), 600u << 10);
  temp_dir dir;
  write_file(dir.path() / "in.pgm", image);
  fs::create_directory(dir.path() / "room");
  fs::create_directory(dir.path() / "tmp");
  const std::string free_room = "df -k --output=avail room | tail -n 1";
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs room && head -c 600000 /dev/zero > room/filler && "
      "truncate -s 900000 room/out.pgm && ln room/out.pgm room/second.pgm && " + free_room +
      " && TMPDIR=\"$PWD/tmp\" " + shell_word(program_path("stackmean")) +
      " --outfile=room/out.pgm in.pgm; echo $? && " + free_room +
      " && cmp -s room/out.pgm room/second.pgm && cat room/out.pgm > left.pgm && LC_ALL=C ls -A room tmp";
  auto r = run_command("unshare", {"-m", "sh", "-c", script}, dir.path(), within(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Error: writing file \"room/out.pgm\": " + std::string(std::strerror(ENOSPC)) + "\n");
  std::istringstream shown(r.out);
  std::string before, status, after;
  std::getline(shown, before);
  std::getline(shown, status);
  std::getline(shown, after);
  EXPECT_EQ(status, "2");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(read_file(dir.path() / "left.pgm") == std::string(900000, '\0'));
}

// On that file system, a grid that fits in the place of the file (about
// 600 KB) it replaces, its blocks and the free room together, but not in
// the free room alone: written whole, the same file under every name.  The
// file of one link goes in place once its new file has filled the file
// system; the staged content of either moves on to memory before the copy.
TEST(ImageOutputRoom, OutputThatFitsOnlyInTheFilesPlaceIsWrittenWhole) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(300);
  const std::string grid = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  const std::string old(600000, 'o');
  ASSERT_GT(grid.size(), (1u << 20) - old.size() + (64u << 10));
  ASSERT_LT(grid.size(), (1u << 20) - (64u << 10));
  for (const one_disk_case& c : one_disk_cases) {
    temp_dir dir;
    auto r = run_on_one_disk(dir, c, image, old);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, one_disk_shows(c, r.out, 0)) << c.what;
    for (const std::string& name : one_disk_contents(c)) {
      const std::string written = read_file(dir.path() / name);
      EXPECT_TRUE(written == grid) << c.what << ", " << name << ": " << written.size() << " bytes";
    }
  }
}

// On that file system, a grid that fits in the place of the file with a
// second link (about 600 KB), where neither the folder nor the temporary
// folder has room to stage it, so that it is staged in memory.  Where the
// machine tells that it can give only 256 KiB (as the memory available,
// or as the room under the limit of the run's memory cgroup or of the one
// above it, the file cache in their use counted as room), the run fails,
// naming what memory can give, and the file stays as it was.  Where the
// cgroups' use is at their limit but mostly file cache, which the kernel
// gives back on demand, the grid is written.  The cgroups are of v2 at
// /sys/fs/cgroup, of v2 at /sys/fs/cgroup/unified beside v1 hierarchies
// (hybrid), of v1's memory controller, or of the part of its hierarchy
// that a container has mounted.
TEST(ImageOutputRoom, OutputStagedInMemoryIsBoundByWhatTheMachineCanGive) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const std::string image = checkerboard(300);
  const std::string grid = plain("plotgrid", {"in.pgm"}, "in.pgm", image, "in.ni").file;
  const std::string old(600000, 'o');
  using test_support::told_cgroup;
  using test_support::told_cgroups;
  constexpr std::uint64_t mib = 1024;
  const told_cgroup limitless{};
  const told_cgroup at_the_limit{150 * mib, 150 * mib, 146 * mib};  // 146 MiB of it file cache
  const told_cgroup room_256k{50 * mib + 256, 50 * mib, 0};
  const told_cgroup cache_256k{150 * mib, 150 * mib, 256};  // at the limit, 256 KiB of it file cache
  const told_cgroup loose{1024 * mib, 150 * mib, 256};      // far below its limit
  struct memory_case {
    const char* what;
    std::uint64_t memory_kib;  // the memory available
    std::optional<told_cgroups> cgroups;
    bool written;  // else refused at 256 KiB
  };
  const std::vector<memory_case> cases = {
      {"256 KiB of memory available", 256, {}, false},
      {"a v2 cgroup's limit 256 KiB above its use", 1u << 20, told_cgroups{"v2", room_256k, limitless}, false},
      {"a v1 cgroup's limit 256 KiB above its use", 1u << 20, told_cgroups{"v1", room_256k, limitless}, false},
      {"a hybrid layout's v2 cgroup's limit 256 KiB above its use", 1u << 20,
       told_cgroups{"hybrid", room_256k, limitless}, false},
      {"a v2 cgroup at its limit, mostly file cache", 1u << 20, told_cgroups{"v2", at_the_limit, limitless}, true},
      {"a hybrid layout's v2 cgroup at its limit, mostly file cache", 1u << 20,
       told_cgroups{"hybrid", at_the_limit, limitless}, true},
      {"a v1 cgroup at its limit, mostly file cache", 1u << 20, told_cgroups{"v1", at_the_limit, limitless}, true},
      {"a v2 cgroup in one above at its limit, 256 KiB of it file cache", 1u << 20,
       told_cgroups{"v2", loose, cache_256k}, false},
      {"a v1 cgroup in one above at its limit, 256 KiB of it file cache, as a container shows them", 1u << 20,
       told_cgroups{"v1-part", loose, cache_256k}, false},
  };
  for (const memory_case& m : cases) {
    one_disk_case c{m.what, true};
    c.memory_kib = m.memory_kib;
    c.cgroups = m.cgroups;
    temp_dir dir;
    auto r = run_on_one_disk(dir, c, image, old);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    const std::string refused =
        "Error: writing file \"m.ni\": the content does not fit in the 262144 bytes that memory can give\n";
    EXPECT_EQ(r.err, m.written ? "" : refused) << c.what;
    EXPECT_EQ(r.out, one_disk_shows(c, r.out, m.written ? 0 : 2)) << c.what;
    for (const std::string& name : one_disk_contents(c)) {
      const std::string left = read_file(dir.path() / name);
      EXPECT_TRUE(left == (m.written ? grid : old)) << c.what << ", " << name << ": " << left.size() << " bytes";
    }
  }
}

// The file systems that users' disks have: a small tmpfs, and loop images
// made by their mkfs tools, large enough for those tools, each mounted on
// room.  Every row of a file system runs on one image of it.
struct disk_kind {
  const char* type;
  std::string mount;  // the commands that mount it on room
  const char* tool;   // the mkfs tool it needs (none: nothing)
};
const std::vector<disk_kind> disk_kinds = {
    {"tmpfs", "mount -t tmpfs -o size=2m tmpfs room", nullptr},
    {"ext4", "truncate -s 128M disk.img && mkfs.ext4 -q -F -m 0 -b 4096 disk.img && mount -o loop disk.img room",
     "mkfs.ext4"},
    {"xfs", "truncate -s 320M disk.img && mkfs.xfs -q -m reflink=1 disk.img && mount -o loop disk.img room",
     "mkfs.xfs"},
    {"btrfs", "truncate -s 300M disk.img && mkfs.btrfs -q disk.img >/dev/null && mount -o loop disk.img room",
     "mkfs.btrfs"},
};

// An output over a hard-linked file (written in place) on such a file
// system: the program and its image (small: a mask of 1959 bytes; several:
// a grid of 18,554 bytes; big: a grid of about 33.5 MB), the old file (a
// command of the script below that makes the file named after it), the
// room left free when the program runs, and the file systems where the
// output must be written, where it must be refused for want of room, and
// where either may be (near a file system's end its own reservations make
// the room a write or a reservation can have differ).
struct room_row {
  const char* what;
  const char* program;
  const char* image;
  const char* old;
  std::uint64_t free_room;
  const char* written;
  const char* refused;
  const char* either;
  bool fallocate = true;      // without it (a preload), as on vfat: the room is counted
  bool through_link = false;  // named through a symbolic link off the file system, where the stage is made
  bool shared = false;        // a reflink copy shares the file's blocks
};

// Whether the list of file system types holds the type.
bool listed(const char* list, const std::string& type) {
  return (" " + std::string(list) + " ").find(" " + type + " ") != std::string::npos;
}

// The script that runs the kind's rows on its file system mounted on room,
// in the run's own mount namespace, a line for each: "N STATUS CONTENT
// BLOCKS-BEFORE BLOCKS-AFTER FREE-BEFORE FREE-AFTER SAME", the content new,
// old or other, SAME 1 where both names are still one file; the program's
// standard error stays in err.N.  The temporary folder (tmp) and the folder
// of the links (off) lie off the file system.
std::string room_script(const disk_kind& kind, const std::vector<room_row>& rows) {
  std::string script =
      "set -u; nofalloc=${LD_PRELOAD:-}; unset LD_PRELOAD; mkdir -p room tmp off && { " + kind.mount +
      " || exit 97; }\n"
      "bin=" + shell_word(fs::path(program_path("blotgen")).parent_path().string()) + "\n"
      "free() { sync -f room; echo $(( $(stat -f -c '%a * %S' room) )); }\n"
      // Leaves $1 bytes free: a spare file holds them while the file system
      // is filled, by reservations as large as it grants (halved where it
      // refuses), then by writes.
      "fill() {\n"
      "  if [ $1 -gt 0 ]; then fallocate -l $1 room/spare; fi\n"
      "  : > room/filler; at=0; size=$(( $(stat -f -c '%f * %S' room) ))\n"
      "  while [ $size -ge 4096 ]; do\n"
      "    if fallocate -o $at -l $size room/filler 2>/dev/null; then at=$(( at + size )); else size=$(( size / 2 )); fi\n"
      "  done\n"
      "  cat /dev/zero >> room/filler 2>/dev/null; rm -f room/spare; sync -f room\n"
      "}\n"
      // The old files: a 1 MiB hole with one byte at 500,000; a hole of $1
      // bytes, then text up to $2 bytes; a 20 MB hole, then 10 MB of text,
      // with 25 MB allocated beyond the end; $1 bytes of text; 1 MB of text
      // with 2 MB allocated beyond the end; 100 KiB allocated, and text
      // written from 36 KiB on.
      "byte_in_hole() { truncate -s 1M $1 && printf x | dd of=$1 bs=1 seek=500000 conv=notrunc 2>/dev/null; }\n"
      "hole_then_text() { truncate -s $1 $3 && yes old line | head -c $(( $2 - $1 )) >> $3; }\n"
      "blocks_beyond() { hole_then_text 20000000 30000000 $1 && fallocate -n -o 30000000 -l 25M $1; }\n"
      "text() { yes old line | head -c $1 > $2; }\n"
      "text_then_beyond() { text 1000000 $1 && fallocate -n -o 1000000 -l 2M $1; }\n"
      "allocated_then_text() { fallocate -l 100K $1 && yes old line | head -c 64K | dd of=$1 bs=4K seek=9 conv=notrunc 2>/dev/null; }\n"
      // row N PROGRAM IMAGE FREE NO-FALLOCATE THROUGH-LINK SHARED OLD...
      "row() {\n"
      "  n=$1 prog=$2 image=$3 room=$4 nf=$5 link=$6 shared=$7; shift 7\n"
      "  out=$image.ni; [ $prog = blotgen ] && out=$image.mask\n"
      "  \"$@\" room/$out && touch -d @1000000000 room/$out && ln room/$out room/twin && ln -s ../$image.pgm room/$image.pgm || exit 98\n"
      "  [ $shared = 0 ] || cp --reflink=always room/$out room/copy || exit 98\n"
      "  name=room/$image.pgm\n"
      "  if [ $link = 1 ]; then ln -s ../room/$out off/$out && ln -s ../$image.pgm off/$image.pgm; name=off/$image.pgm; fi\n"
      "  cat room/$out > before.bin; fill $room; b0=$(stat -c %b room/$out); f0=$(free)\n"
      "  preload=; [ $nf = 0 ] || preload=$nofalloc\n"
      "  LD_PRELOAD=$preload TMPDIR=$PWD/tmp \"$bin/$prog\" $name 2> err.$n > /dev/null; status=$?\n"
      "  b1=$(stat -c %b room/$out); f1=$(free); content=other\n"
      "  if cmp -s room/$out $image.expected; then content=new; elif cmp -s room/$out before.bin; then content=old; fi\n"
      "  same=0; [ $(stat -c %i room/$out) = $(stat -c %i room/twin) ] && same=1\n"
      "  echo $n $status $content $b0 $b1 $f0 $f1 $same $(stat -c %Y room/$out)\n"
      "  rm -f room/$out room/twin room/copy room/$image.pgm room/filler off/$out off/$image.pgm; sync -f room\n"
      "}\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const room_row& r = rows[i];
    if (!listed(r.written, kind.type) && !listed(r.refused, kind.type) && !listed(r.either, kind.type)) continue;
    script += "row " + std::to_string(i) + " " + r.program + " " + r.image + " " + std::to_string(r.free_room) +
              (r.fallocate ? " 0" : " 1") + (r.through_link ? " 1" : " 0") + (r.shared ? " 1 " : " 0 ") + r.old +
              "\n";
  }
  return script;
}

// The rows of the test of outputs over a hard-linked file below, each
// with the file systems where it is written, refused, or either.
const std::vector<room_row>& room_rows() {
  static const std::vector<room_row> rows = {
      {"a mask over a 1 MiB hole with one byte at 500,000, no block free", "blotgen", "small", "byte_in_hole", 0, "",
       "tmpfs ext4", "xfs btrfs"},
      {"a mask over a 1 MiB hole with one byte at 500,000, one block free", "blotgen", "small", "byte_in_hole", 4096,
       "tmpfs ext4", "", "xfs btrfs"},
      {"a grid over 100 KiB that begin with a hole of 36 KiB, no block free", "plotgrid", "several",
       "hole_then_text 36864 102400", 0, "", "tmpfs ext4", "xfs btrfs"},
      {"a grid over 100 KiB that begin with a hole of 36 KiB, one block free", "plotgrid", "several",
       "hole_then_text 36864 102400", 4096, "", "tmpfs ext4", ""},
      {"a grid over 100 KiB that begin with a hole of one block, one block free", "plotgrid", "several",
       "hole_then_text 4096 102400", 4096, "tmpfs ext4", "", ""},
      {"a grid over 100 KiB allocated whole, its first 36 KiB never written, no block free", "plotgrid", "several",
       "allocated_then_text", 0, "tmpfs ext4 xfs", "", ""},
      {"a mask over a 1 MiB hole with one byte at 500,000, no block free, no fallocate", "blotgen", "small",
       "byte_in_hole", 0, "", "tmpfs", "", false},
      {"a mask over a 1 MiB hole with one byte at 500,000, one block free, no fallocate", "blotgen", "small",
       "byte_in_hole", 4096, "tmpfs", "", "", false},
      {"a grid over 100 KiB that begin with a hole of 36 KiB, one block free, no fallocate", "plotgrid", "several",
       "hole_then_text 36864 102400", 4096, "", "tmpfs", "", false},
      {"a grid over 100 KiB that begin with a hole of one block, one block free, no fallocate", "plotgrid",
       "several", "hole_then_text 4096 102400", 4096, "tmpfs", "", "", false},
      {"a grid over 100 KiB that begin with a hole of 36 KiB, one block free, through a symbolic link", "plotgrid",
       "several", "hole_then_text 36864 102400", 4096, "", "tmpfs ext4", "", true, true},
      {"33.5 MB over 30 MB that begin with a hole of 20 MB, 25 MB allocated beyond the end, 10 MB free", "plotgrid",
       "big", "blocks_beyond", 10'000'000, "", "ext4 xfs", ""},
      {"33.5 MB over 30 MB that begin with a hole of 20 MB, 25 MB allocated beyond the end, 25 MB free", "plotgrid",
       "big", "blocks_beyond", 25'000'000, "ext4 xfs", "", ""},
      {"33.5 MB over 30 MB, 10 MB free", "plotgrid", "big", "text 30000000", 10'000'000, "ext4 xfs", "", "btrfs"},
      {"33.5 MB over 1 MB with 2 MB allocated beyond the end, 20 MB free", "plotgrid", "big", "text_then_beyond",
       20'000'000, "", "ext4 xfs btrfs", ""},
      {"33.5 MB over 30 MB, 45 MB free, staged beside it", "plotgrid", "big", "text 30000000", 45'000'000, "btrfs",
       "", ""},
      {"33.5 MB over 30 MB, 45 MB free, staged off its file system", "plotgrid", "big", "text 30000000", 45'000'000,
       "btrfs", "", "", true, true},
      {"33.5 MB over 30 MB shared with a reflink copy, 45 MB free, staged beside it", "plotgrid", "big",
       "text 30000000", 45'000'000, "xfs", "", "", true, false, true},
      {"33.5 MB over 30 MB shared with a reflink copy, 45 MB free, staged off its file system", "plotgrid", "big",
       "text 30000000", 45'000'000, "xfs", "", "", true, true, true},
      {"33.5 MB over 30 MB shared with a reflink copy, 10 MB free", "plotgrid", "big", "text 30000000", 10'000'000,
       "", "xfs btrfs", "", true, false, true},
  };
  return rows;
}

void PrintTo(const disk_kind& kind, std::ostream* os) { *os << kind.type; }

class ImageOutputRoomOnDisk : public ::testing::TestWithParam<disk_kind> {};

// Outputs over a hard-linked file on each of those file systems (one
// test each): each run
// writes the output whole, the same file under both names, or fails for
// want of room with the file as it was (its content, its time of change,
// the blocks it holds, also beyond its end, and the free room).  The room
// that a file lacks is reserved in it (its holes below the new size,
// whatever blocks it holds elsewhere, and the growth that its blocks beyond
// its end do not hold); where blocks are copied on write (btrfs, a file
// that shares its blocks with a reflink copy), the staged content is cloned
// in where it is staged on the same file system, else the free room must
// hold all of it; without fallocate the room is counted, the file's own
// blocks only below the new size.  Those rows run on tmpfs alone: the file
// systems of disks all have fallocate, and near their end they show free
// room that is kept for their own use, where a count is no guide.
TEST_P(ImageOutputRoomOnDisk, OutputOverAHardLinkedFileIsWrittenOrLeavesItAsItWas) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own can be made here";
  const disk_kind& kind = GetParam();
  const std::vector<room_row>& rows = room_rows();
  const bool loops = fs::exists("/dev/loop-control");
  if (kind.tool && (!loops || test_support::find_tool(kind.tool).empty())) {
    if (loops && test_support::tools_required()) ADD_FAILURE() << kind.tool << " is not installed";
    GTEST_SKIP() << "not here: " << (loops ? kind.tool : "loop devices");
  }
  struct image_of {
    const char* name;
    const char* program;
    std::int32_t side;
    const char* output;
  };
  temp_dir dir;
  for (const image_of& i : {image_of{"small", "blotgen", 16, "in.mask"}, image_of{"several", "plotgrid", 48, "in.ni"},
                            image_of{"big", "plotgrid", 2048, "in.ni"}}) {
    const std::string image = checkerboard(i.side);
    write_file(dir.path() / (std::string(i.name) + ".pgm"), image);
    write_file(dir.path() / (std::string(i.name) + ".expected"), plain(i.program, {"in.pgm"}, "in.pgm", image, i.output).file);
  }
  run_limits limits = within(300);
  test_support::without_fallocate(limits);  // taken off all but the rows' runs that are to be without it
  const auto r = run_command("unshare", {"-m", "sh", "-c", room_script(kind, rows)}, dir.path(), limits);
  if (r.status == 97) GTEST_SKIP() << "not here: a loop device for " << kind.type;
  EXPECT_EQ(r.status, 0) << kind.type << ": " << r.out << r.err;
  std::istringstream lines(r.out);
  std::set<std::size_t> ran;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::size_t n = 0;
    int status = -1, same = 0;
    long modified = 0;
    std::string content;
    std::int64_t blocks_before = 0, blocks_after = 0, free_before = 0, free_after = 0;
    fields >> n >> status >> content >> blocks_before >> blocks_after >> free_before >> free_after >> same >> modified;
    ASSERT_TRUE(fields && n < rows.size()) << kind.type << ": " << line;
    ran.insert(n);
    const room_row& row = rows[n];
    const std::string what = std::string(kind.type) + ", " + row.what;
    const std::string err = read_file(dir.path() / ("err." + std::to_string(n)));
    EXPECT_EQ(same, 1) << what;
    if (status == 0) {
      EXPECT_FALSE(listed(row.refused, kind.type)) << what << ": written";
      EXPECT_EQ(content, "new") << what;
      EXPECT_EQ(err, "") << what;
      continue;
    }
    EXPECT_FALSE(listed(row.written, kind.type)) << what << ": exit " << status << ", " << err;
    EXPECT_EQ(status, 2) << what;
    EXPECT_EQ(content, "old") << what;
    EXPECT_EQ(modified, 1000000000) << what << ": the file's time of change";
    const std::string name = std::string(row.through_link ? "off/" : "room/") + row.image + ".ni";
    const std::string shown = std::string(row.program) == "blotgen" ? "room/small.mask" : name;
    EXPECT_EQ(err, "Error: writing file \"" + shown + "\": " + std::strerror(ENOSPC) + "\n") << what;
    // A large reservation given back may leave a block of the file
    // system's own map of the file's extents.
    const std::int64_t slack = std::string(row.image) == "big" ? 64 : 0;
    EXPECT_LE(std::abs(blocks_after - blocks_before), slack)
        << what << ": " << blocks_before << " blocks of 512 bytes before the run, " << blocks_after << " after";
    EXPECT_LE(std::abs(free_after - free_before), 16 << 12)
        << what << ": " << free_before << " bytes free before the run, " << free_after << " after";
  }
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const bool runs = listed(rows[n].written, kind.type) || listed(rows[n].refused, kind.type) ||
                      listed(rows[n].either, kind.type);
    EXPECT_EQ(ran.count(n), runs ? 1u : 0u) << kind.type << ", " << rows[n].what << ": not run";
  }
}

INSTANTIATE_TEST_SUITE_P(EachFileSystem, ImageOutputRoomOnDisk, ::testing::ValuesIn(disk_kinds),
                         [](const ::testing::TestParamInfo<disk_kind>& info) { return std::string(info.param.type); });


// A relative folder name of the length given, in components of 200 bytes.
std::string deep_folder(char letter, std::size_t length) {
  std::string path;
  while (path.size() < length) {
    if (!path.empty()) path.push_back('/');
    path.append(std::min<std::size_t>(200, length - path.size()), letter);
  }
  return path;
}

// Names that the kernel takes, near its limit of 4096 bytes: one through a
// link whose text is a 4000-byte path (the folder it leads to and the name
// after it are together longer than the limit), and one of 4090 bytes.
// The program writes each, new and over an existing file, as the shell
// writes it (cat > name).
TEST(ImageOutputFiles, NamesNearTheLengthLimitAreWrittenAsTheShellWritesThem) {
  const std::string image = checkerboard();
  const std::string expected = plain("stackmean", {"--outfile=out.pgm", "in.pgm"}, "in.pgm", image, "out.pgm").file;
  temp_dir dir;
  write_file(dir.path() / "a.pgm", image);
  const std::string far = deep_folder('f', 4000);
  const std::string deep = deep_folder('d', 4090 - 6);
  // The temporary folder's removal does not reach that deep; rm does.
  struct deep_removal {
    const temp_dir& dir;
    std::vector<std::string> tops;
    ~deep_removal() {
      std::vector<std::string> args = {"-rf", "--"};
      args.insert(args.end(), tops.begin(), tops.end());
      run_command("rm", args, dir.path(), within(60));
    }
  } removal{dir, {far.substr(0, far.find('/')), deep.substr(0, deep.find('/'))}};
  for (const std::string& folder : {far, deep}) {
    auto made = run_command("mkdir", {"-p", folder}, dir.path(), within(60));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  fs::create_symlink(far, dir.path() / "link");
  struct name_case {
    const char* what;
    std::string name;
  };
  const std::vector<name_case> cases = {
      {"through a 4000-byte link", "link/" + std::string(96, 'o') + ".pgm"},
      {"4090 bytes long", deep + "/x.pgm"},
  };
  ASSERT_EQ(cases[1].name.size(), 4090u);
  for (const name_case& c : cases) {
    // Made new by the program, then emptied by the shell and replaced by
    // the program.
    for (const char* step : {"new", "replaced"}) {
      if (std::string(step) == "replaced") {
        auto shell = run_command("sh", {"-c", "cat > \"$1\"", "sh", c.name}, dir.path(), within(60));
        EXPECT_EQ(shell.status, 0) << c.what << ": " << shell.err.substr(0, 200);
      }
      auto r = run_program("stackmean", {"--outfile=" + c.name, "a.pgm"}, dir.path(), within(60));
      EXPECT_EQ(r.status, 0) << c.what << ", " << step << ": " << r.err.substr(0, 200);
      EXPECT_EQ(r.err, "") << c.what << ", " << step;
      auto back = run_command("cat", {c.name}, dir.path(), within(60));
      EXPECT_TRUE(back.out == expected) << c.what << ", " << step << ": " << back.out.size() << " bytes";
    }
  }
}

// Holds a run still (SIGSTOP) while the test changes the files around it,
// and lets it go on (SIGCONT) at the end of the scope: the change comes
// while the output is under way, however busy the machine.
class held_still {
 public:
  explicit held_still(int pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (char s = state(); s != 'T' && s != 'Z' && s != 0; s = state()) {
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~held_still() { ::kill(pid_, SIGCONT); }
  held_still(const held_still&) = delete;
  held_still& operator=(const held_still&) = delete;

 private:
  // The process's state as the kernel shows it (0 when it is gone).
  char state() const {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid_) / "stat");
    const std::size_t end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? 0 : stat[end_of_name + 2];
  }
  int pid_;
};

// Runs of plotgrid on a 4096 x 4096 image, whose grid of about 134 MB takes
// long enough to be caught well under way (a quarter of it in its new
// file).  The image and its grid from a plain run are made once for the
// suite, readable by the runs of another user.
class ImageOutputLargeRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = std::make_unique<temp_dir>();
    fs::permissions(shared_->path(), fs::perms(0755));
    write_file(image(), checkerboard(4096));
    fs::permissions(image(), fs::perms(0644));
    auto r = run_program("plotgrid", {"big.pgm"}, shared_->path(), within(300));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { shared_.reset(); }

  static fs::path image() { return shared_->path() / "big.pgm"; }
  static fs::path reference() { return shared_->path() / "big.ni"; }
  static bool well_under_way(int pid) { return test_support::wait_for_written_file(pid, 32 << 20).has_value(); }

  static bool same_as_reference(const fs::path& p) {
    std::error_code ec;
    if (fs::file_size(p, ec) != fs::file_size(reference(), ec) || ec) return false;
    std::ifstream a(p, std::ios::binary);
    std::ifstream b(reference(), std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
  }

  static std::unique_ptr<temp_dir> shared_;
};

std::unique_ptr<temp_dir> ImageOutputLargeRuns::shared_;

// A user's own output in a sticky folder of root, which root (the folder's
// owner) replaces during the run with a link to another file of that user:
// the rename onto the link is refused (EPERM), the run fails, and nothing
// is written through the link into its target.
TEST_F(ImageOutputLargeRuns, RenameRefusedOntoALinkPutThereMeanwhileLeavesItsTarget) {
  const auto user = test_support::other_user();
  if (!user) GTEST_SKIP() << "only root switches a run to another user";
  temp_dir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path shared = dir.path() / "S";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::create_symlink(image(), shared / "out.pgm");
  write_file(shared / "out.ni", "old\n");
  give_to(shared / "out.ni", *user);
  const fs::path target = dir.path() / "target.ni";
  write_file(target, "another file of the user\n");
  give_to(target, *user);
  const std::string target_before = kept_of(target);

  started_program run(program_path("plotgrid"), {"out.pgm"}, shared, as_user(*user, 300));
  const bool caught = well_under_way(run.pid());
  EXPECT_TRUE(caught) << "the new file was not seen growing while the run went on";
  if (caught) {
    held_still still(run.pid());
    fs::create_symlink("../target.ni", shared / "swap");
    fs::rename(shared / "swap", shared / "out.ni");
  }
  auto r = run.finish();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "Error: writing file \"out.ni\": " + std::string(std::strerror(EPERM)) + "\n");
  const std::string target_now = read_file(target);
  EXPECT_TRUE(target_now == "another file of the user\n") << "the target holds " << target_now.size() << " bytes";
  EXPECT_EQ(kept_of(target), target_before);
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"out.pgm", "out.ni"}));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(shared / "out.ni", ec), "../target.ni") << ec.message();
}

// The output's folder renamed while the run goes on: the output lands in
// the folder under its new name, and nothing else is left there or beside.
TEST_F(ImageOutputLargeRuns, FolderRenamedDuringTheRunTakesTheOutputAlong) {
  temp_dir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(image(), dir.path() / "sub" / "n.pgm");
  started_program run(program_path("plotgrid"), {"sub/n.pgm"}, dir.path(), within(300));
  const bool caught = well_under_way(run.pid());
  EXPECT_TRUE(caught) << "the new file was not seen growing while the run went on";
  if (caught) {
    held_still still(run.pid());
    fs::rename(dir.path() / "sub", dir.path() / "moved");
  }
  auto r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"moved"});
  EXPECT_EQ(names_in(dir.path() / "moved"), (std::set<std::string>{"n.pgm", "n.ni"}));
  EXPECT_TRUE(same_as_reference(dir.path() / "moved" / "n.ni"));
}

// A user's set-user-ID file (04755) is written in place, and the user's
// write clears the bit: the bits that the write cleared are given back, but
// a mode that the file's owner changed during the run stays as changed.
TEST_F(ImageOutputLargeRuns, ModeOfASetIdFileChangedDuringTheRunStays) {
  const auto user = test_support::other_user();
  if (!user) GTEST_SKIP() << "only root switches a run to another user (root's writes clear no set-ID bit)";
  struct mode_case {
    const char* what;
    bool change;
    std::string expected;  // as kept_of shows it
  };
  const std::vector<mode_case> cases = {{"changed to 0755 during the run", true, "755"},
                                        {"left alone", false, "4755"}};
  for (const mode_case& c : cases) {
    temp_dir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path folder = dir.path() / "f";
    const fs::path file = folder / "out.ni";
    fs::create_directory(folder);
    give_to(folder, *user);
    fs::create_symlink(image(), folder / "out.pgm");
    write_file(file, "old\n");
    give_to(file, *user);
    fs::permissions(file, fs::perms(04755));
    const std::string before = kept_of(file);

    started_program run(program_path("plotgrid"), {"out.pgm"}, folder, as_user(*user, 300));
    if (c.change) {
      const bool caught = well_under_way(run.pid());
      EXPECT_TRUE(caught) << c.what << ": the staged output was not seen growing while the run went on";
      if (caught) {
        held_still still(run.pid());
        fs::permissions(file, fs::perms(0755));
      }
    }
    auto r = run.finish();
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    std::string expected = before;
    expected.replace(expected.find("mode 4755"), 9, "mode " + c.expected);
    EXPECT_EQ(kept_of(file), expected) << c.what;
    EXPECT_TRUE(same_as_reference(file)) << c.what;
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"out.pgm", "out.ni"})) << c.what;
  }
}

}  // namespace
