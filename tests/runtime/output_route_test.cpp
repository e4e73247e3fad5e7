/*
 * Checks how an output's place is chosen: `choose` maps facts about the old file to a rename over
 * it or a write in place. `read_facts` judges from a walked place's stat data whether a file was
 * planted by another user in a shared sticky folder. `is_security_label` decides which extended
 * attribute names a new file is given anyway. The route cases start from `renamable()` and change
 * one or two facts each, so every case shows the single fact that turns a rename into an in-place
 * write.
 */
#include "runtime/output_route.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/output_files.hpp"

namespace {

using runtime::output_route::choose;
using runtime::output_route::facts;
using runtime::output_route::route;

// An existing file that a rename may replace: one link, the runner's own,
// writable, nothing a new file would lack.
facts renamable() {
  facts f;
  f.exists = true;
  f.links = 1;
  f.owned = true;
  f.owner_may_write = true;
  return f;
}

TEST(OutputRoute, RenameOnlyWhereItChangesNothingAUserSees) {
  struct route_case {
    std::string label;
    facts f;
    route expected;
  };
  // Builds a renamable file's facts and applies one change, so each case differs from the baseline
  // only where its label says.
  auto with = [](auto change) {
    facts f = renamable();
    change(f);
    return f;
  };
  const std::vector<route_case> cases = {
      {"a new output", facts{}, route::renamed},
      {"a new output, whatever else is said of it", with([](facts& f) {
         // With no file present, a link count of 3 and a foreign owner still give a rename: these
         // facts are expected to count only for a file that exists.
         f.exists = false;
         f.links = 3;
         f.owned = false;
       }),
       route::renamed},
      {"the runner's single-link file", renamable(), route::renamed},
      {"just renamed over by another run (no link left)", with([](facts& f) { f.links = 0; }), route::in_place},
      {"a second hard link", with([](facts& f) { f.links = 2; }), route::in_place},
      {"another user's file (as in a shared sticky folder)", with([](facts& f) { f.owned = false; }),
       route::in_place},
      {"the runner's file it may not write", with([](facts& f) { f.owner_may_write = false; }), route::in_place},
      {"a set-ID bit", with([](facts& f) { f.set_id = true; }), route::in_place},
      {"an access ACL", with([](facts& f) { f.access_acl = true; }), route::in_place},
      {"an extended attribute", with([](facts& f) { f.other_attributes = true; }), route::in_place},
      {"an inode flag (no dump)", with([](facts& f) { f.inode_flags = true; }), route::in_place},
      {"a link to the runner's single-link file", with([](facts& f) { f.through_link = true; }), route::in_place},
      {"a link that leads nowhere yet", with([](facts& f) {
         // A dangling link differs from the new output above only by `through_link`, and that
         // alone keeps the output in place.
         f.exists = false;
         f.through_link = true;
       }),
       route::in_place},
  };
  for (const route_case& c : cases) EXPECT_EQ(choose(c.f), c.expected) << c.label;
}

// A file is planted where another owner than the runner and the folder's
// owner holds it in a sticky folder that every user may write.
TEST(OutputRoute, FileOfAnotherOwnerInASharedStickyFolderIsPlanted) {
  const uid_t runner = runtime::output_files::user_id();
  // The three ids differ by construction; for example, runner 1000 gives other 1001 and folder
  // owner 1002.
  const uid_t other = runner + 1;
  const uid_t folder_owner = runner + 2;
  struct planted_case {
    std::string label;
    uid_t file_owner;
    uid_t folder_uid;
    mode_t folder_mode;
    bool planted;
  };
  // Only a file owned by neither the runner nor the folder's owner, in a folder with mode 01777,
  // is planted. Mode 0777 lacks the sticky bit, and mode 01775 lacks write for others, so both
  // give false.
  const std::vector<planted_case> cases = {
      {"another owner's file in a sticky folder open to all", other, folder_owner, 01777, true},
      {"another owner's file in the runner's sticky folder", other, runner, 01777, true},
      {"the runner's own file there", runner, folder_owner, 01777, false},
      {"the folder owner's file there", folder_owner, folder_owner, 01777, false},
      {"another owner's file in a folder open to all, not sticky", other, folder_owner, 0777, false},
      {"another owner's file in a sticky folder open to its group only", other, folder_owner, 01775, false},
  };
  for (const planted_case& c : cases) {
    runtime::output_walk::place where;
    where.what = runtime::output_walk::found::file;
    where.exists = true;
    where.base = "out.pgm";
    where.st.st_mode = S_IFREG | 0666;
    where.st.st_nlink = 1;
    where.st.st_uid = c.file_owner;
    where.folder_st.st_mode = S_IFDIR | c.folder_mode;
    where.folder_st.st_uid = c.folder_uid;
    std::vector<std::string> labels;
    EXPECT_EQ(runtime::output_route::read_facts(where, labels).planted, c.planted) << c.label;
  }
  // A link is followed by the kernel, which alone judges it.
  runtime::output_walk::place link;
  // The same foreign owner in a 01777 folder is not judged planted once the place was found as a
  // link.
  link.what = runtime::output_walk::found::link;
  link.exists = true;
  link.link = true;
  link.st.st_uid = other;
  link.folder_st.st_mode = S_IFDIR | 01777;
  std::vector<std::string> labels;
  EXPECT_FALSE(runtime::output_route::read_facts(link, labels).planted);
}

TEST(OutputRoute, OnlyTheSecurityLabelIsGivenToEveryNewFile) {
  using runtime::output_route::is_security_label;
  // These names cover three different security modules and must each count as the label.
  for (const char* label : {"security.selinux", "security.SMACK64", "security.apparmor"}) {
    EXPECT_TRUE(is_security_label(label)) << label;
  }
  // File capabilities, integrity records, ACLs and user attributes would
  // be lost by a rename.
  for (const char* other : {"security.capability", "security.ima", "system.posix_acl_access", "user.origin",
                            "trusted.overlay.opaque", "security.selinuxx"}) {
    // `security.capability` and `security.ima` share the `security.` prefix, and
    // `security.selinuxx` only extends a label name. Their rejection shows the test expects whole
    // known names, not a prefix match.
    EXPECT_FALSE(is_security_label(other)) << other;
  }
}

}  // namespace
