#include "runtime/output_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace walk = runtime::output_walk;
using test_support::folder_snapshot;
using test_support::temp_dir;
using test_support::write_file;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder chain below the folder whose path, from the folder, is at least
// length bytes long; returns that relative path.
std::string deep_folders(const fs::path& folder, std::size_t length) {
  std::string rel;
  while (rel.size() < length) {
    rel += (rel.empty() ? "" : "/") + std::string(200, 'd');
    fs::create_directory(folder / rel);
  }
  return rel;
}

TEST(OutputWalk, FindsTheFolderAndFileTheKernelOpens) {
  temp_dir dir;
  const fs::path real = fs::canonical(dir.path());
  auto in_dir = [&](const std::string& name) { return dir.file(name); };

  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / "old.pgm", "old\n");
  fs::create_symlink("second", dir.path() / "first");
  fs::create_symlink("sub/../made.pgm", dir.path() / "second");
  fs::create_symlink((real / "old.pgm").string(), dir.path() / "to-old");
  fs::create_symlink("nodir/x.pgm", dir.path() / "dangling");
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  fs::create_symlink("sub", dir.path() / "to-sub");
  // The kernel follows at most 40 links for one name.
  std::string chain = "old.pgm";
  for (int i = 1; i <= 41; ++i) {
    fs::create_symlink(chain, dir.path() / ("chain" + std::to_string(i)));
    chain = "chain" + std::to_string(i);
  }
  // Names near the kernel's limits: a link of 4000 bytes to a deep folder,
  // and a name of 4090 bytes.
  const std::string deep = deep_folders(dir.path(), 3990);
  fs::create_symlink(deep, dir.path() / "to-deep");
  fs::create_symlink(deep + "/x.pgm", dir.path() / "lnk");
  std::string long_name = dir.file(deep);
  long_name += "/" + std::string(4090 - long_name.size() - 1, 'n');
  ASSERT_EQ(long_name.size(), 4090u);

  using walk::found;
  struct walk_case {
    std::string name;
    found what;
    bool exists = false;  // the kernel finds a file there (not one it creates)
  };
  const std::vector<walk_case> cases = {
      {in_dir("new.pgm"), found::missing},
      {in_dir(std::string(255, 'n')), found::missing},
      {in_dir("first"), found::link},
      {in_dir("to-old"), found::link, true},
      {in_dir("sub/../old.pgm"), found::file, true},
      {in_dir("chain40"), found::link, true},
      {in_dir("to-deep/x.pgm"), found::missing},
      {long_name, found::missing},
      {dir.file("lnk"), found::link},
  };
  const std::vector<std::string> refused = {
      in_dir("nodir/x.pgm"),   in_dir("nodir/../x.pgm"), in_dir(std::string(256, 'n')), in_dir("loop-a"),
      in_dir("loop-a/x.pgm"),  in_dir("chain41"),        dir.path().string(),          in_dir("sub/"),
      in_dir("sub/.."),        in_dir("to-sub"),         in_dir("old.pgm/x.pgm"),      in_dir("to-old/x.pgm"),
      in_dir("first/"),
  };

  // The walk changes nothing in the folder.
  const auto before = folder_snapshot(dir.path());
  std::vector<walk::place> places(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name.substr(0, 60));
    ASSERT_EQ(walk::walk(cases[i].name, places[i]), 0);
  }
  for (const std::string& name : refused) {
    walk::place where;
    EXPECT_NE(walk::walk(name, where), 0) << name;
  }
  EXPECT_EQ(folder_snapshot(dir.path()), before);

  // The walk stops at the last component, which it does not follow: the
  // name in the folder is what the name's last component is, and what the
  // kernel opens for the name, creating it where it is new, is the file the
  // walk found there (a missing name, a file, or the file of a link).
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const walk_case& c = cases[i];
    const walk::place& where = places[i];
    SCOPED_TRACE(c.name.substr(0, 60));
    EXPECT_EQ(where.what, c.what);
    EXPECT_EQ(where.exists, c.exists);
    struct stat entry {};
    struct stat named {};
    ASSERT_EQ(::lstat(c.name.c_str(), &named) == 0, c.what != found::missing);
    if (c.what != found::missing) {
      ASSERT_EQ(::fstatat(where.folder.get(), where.base.c_str(), &entry, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(same_file(entry, named));
    }
    const int fd = ::open(c.name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat kernel {};
    ASSERT_EQ(::fstat(fd, &kernel), 0);
    ::close(fd);
    if (c.exists) { EXPECT_TRUE(same_file(where.st, kernel)); }
    if (c.what == found::missing) {
      struct stat walked {};
      ASSERT_EQ(::fstatat(where.folder.get(), where.base.c_str(), &walked, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(same_file(kernel, walked));
    }
    if (!c.exists) fs::remove(fs::canonical(c.name));
  }
  EXPECT_EQ(folder_snapshot(dir.path()), before);

  // A name the kernel refuses is refused with the kernel's own reason, at
  // the open of an output, and nothing is connected; a link whose file
  // cannot be made is refused only there, when the kernel opens it.
  runtime::open_options whole{runtime::file_status::replace};
  whole.whole = true;
  std::vector<std::string> refused_at_open = refused;
  refused_at_open.push_back(in_dir("dangling"));
  for (const std::string& name : refused_at_open) {
    SCOPED_TRACE(name);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const int kernel = errno;
    ASSERT_LT(fd, 0) << "the kernel opened it";
    walk::place where;
    EXPECT_EQ(walk::walk(name, where), name == in_dir("dangling") ? 0 : kernel) << std::strerror(kernel);
    auto opened = runtime::open_unit(10, name, whole);
    EXPECT_EQ(opened.code, kernel);
    EXPECT_EQ(opened.message, "cannot open \"" + name + "\": " + std::strerror(kernel));
    EXPECT_FALSE(runtime::unit_is_open(10));
  }
  EXPECT_EQ(folder_snapshot(dir.path()), before);
}

TEST(OutputWalk, NamesThroughProcAndDevicesAreDirect) {
  temp_dir dir;
  const fs::path real = fs::canonical(dir.path());
  write_file(dir.path() / "held.pgm", "held\n");
  fs::create_symlink("/dev/stdout", dir.path() / "stdout");
  fs::create_symlink("/dev/fd/1", dir.path() / "fd1");
  fs::create_symlink("stdout", dir.path() / "via-stdout");
  fs::create_symlink("//proc/self/fd/1", dir.path() / "slashes");
  fs::create_symlink("/proc/self/cwd", dir.path() / "cwd");
  // /proc reached by climbing from the temporary folder to the root.
  std::string up;
  for (auto it = real.begin(); it != real.end(); ++it) {
    if (it->string() != "/") up += "../";
  }
  fs::create_symlink(up + "proc/self/fd/1", dir.path() / "up");
  fs::create_symlink("/dev/null", dir.path() / "null");
  // A descriptor of this process on a file of the folder, named under /proc.
  const int held = ::open(dir.file("held.pgm").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(held), dir.path() / "to-held");
  // A link through a descriptor of the folder to a file not made yet.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::create_symlink("/dev/fd/" + std::to_string(folder) + "/new.pgm", dir.path() / "to-new");

  struct direct_case {
    std::string name;
    int own_fd;              // the process's descriptor it names, or -1
    bool in_folder = false;  // opened in the folder the kernel finds (a device, a name in a folder behind /proc)
  };
  const std::vector<direct_case> cases = {
      {dir.file("slashes"), 1},     {dir.file("stdout"), 1}, {dir.file("fd1"), 1},
      {dir.file("via-stdout"), 1},  {dir.file("up"), 1},     {dir.file("to-held"), held},
      {dir.file("null"), -1, true}, {dir.file("cwd/x.pgm"), -1, true}, {dir.file("to-new"), -1},
  };
  const auto before = folder_snapshot(dir.path());
  for (const direct_case& c : cases) {
    SCOPED_TRACE(c.name);
    walk::place where;
    ASSERT_EQ(walk::walk(c.name, where), 0);
    EXPECT_EQ(where.what, walk::found::direct);
    EXPECT_EQ(static_cast<bool>(where.folder), c.in_folder);
    EXPECT_EQ(where.own_fd, c.own_fd);
    struct stat kernel {};
    EXPECT_EQ(where.exists, ::stat(c.name.c_str(), &kernel) == 0);
    if (where.exists) { EXPECT_TRUE(same_file(where.st, kernel)); }
    if (c.in_folder && where.exists) {
      struct stat there {};
      ASSERT_EQ(::fstatat(where.folder.get(), where.base.c_str(), &there, 0), 0);
      EXPECT_TRUE(same_file(there, kernel));
    } else if (c.in_folder) {
      struct stat folder {};
      struct stat kernel_folder {};
      ASSERT_EQ(::fstat(where.folder.get(), &folder), 0);
      ASSERT_EQ(::stat(fs::path(c.name).parent_path().c_str(), &kernel_folder), 0);
      EXPECT_TRUE(same_file(folder, kernel_folder));
    }
  }
  ::close(held);
  ::close(folder);
  EXPECT_EQ(folder_snapshot(dir.path()), before);
}

}  // namespace
