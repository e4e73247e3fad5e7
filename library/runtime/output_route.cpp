#include "runtime/output_route.hpp"

namespace runtime::output_route {

route choose(const facts& f) {
  if (!f.exists) return route::renamed;
  if (f.links == 0) return route::resolve_again;
  const bool rename_shows_nothing = f.links == 1 && f.owned && f.owner_may_write && !f.set_id && !f.access_acl &&
                                    !f.other_attributes && !f.inode_flags && f.group_settable && f.same_label &&
                                    f.folder_takes_new_files;
  return rename_shows_nothing ? route::renamed : route::in_place;
}

bool is_security_label(std::string_view attribute) {
  return attribute == "security.selinux" || attribute == "security.SMACK64" || attribute == "security.apparmor";
}

}  // namespace runtime::output_route
