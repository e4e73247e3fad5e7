#include "runtime/output_route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  auto with = [](auto change) {
    facts f = renamable();
    change(f);
    return f;
  };
  const std::vector<route_case> cases = {
      {"a new output", facts{}, route::renamed},
      {"a new output, whatever else is said of it", with([](facts& f) {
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
         f.exists = false;
         f.through_link = true;
       }),
       route::in_place},
  };
  for (const route_case& c : cases) EXPECT_EQ(choose(c.f), c.expected) << c.label;
}

TEST(OutputRoute, OnlyTheSecurityLabelIsGivenToEveryNewFile) {
  using runtime::output_route::is_security_label;
  for (const char* label : {"security.selinux", "security.SMACK64", "security.apparmor"}) {
    EXPECT_TRUE(is_security_label(label)) << label;
  }
  // File capabilities, integrity records, ACLs and user attributes would
  // be lost by a rename.
  for (const char* other : {"security.capability", "security.ima", "system.posix_acl_access", "user.origin",
                            "trusted.overlay.opaque", "security.selinuxx"}) {
    EXPECT_FALSE(is_security_label(other)) << other;
  }
}

}  // namespace
