/*
 * Decides how an output reaches its final file. read_facts fills the facts from what the walk
 * found, and calls choose to skip listing extended attributes when the file already goes in place.
 * While listing, it collects security labels so a new file's labels can be compared with them
 * later.
 */
#include "runtime/output_route.hpp"

#include <errno.h>
#include <sys/xattr.h>

#include <string>

#include "runtime/output_files.hpp"

namespace runtime::output_route {

route choose(const facts& f) {
  if (f.through_link) return route::in_place;
  if (!f.exists) return route::renamed;
  // Every condition must hold for a rename. For example, a file with two hard links goes in place,
  // since a rename would split it from its other name.
  const bool rename_shows_nothing = f.links == 1 && f.owned && f.owner_may_write && !f.set_id && !f.access_acl &&
                                    !f.other_attributes && !f.inode_flags;
  return rename_shows_nothing ? route::renamed : route::in_place;
}

bool is_security_label(std::string_view attribute) {
  return attribute == "security.selinux" || attribute == "security.SMACK64" || attribute == "security.apparmor";
}

facts read_facts(const output_walk::place& where, std::vector<std::string>& labels) {
  facts f;
  f.through_link = where.what == output_walk::found::link;
  f.exists = where.exists;
  if (!where.exists || f.through_link) return f;
  const struct stat& st = where.st;
  const uid_t me = output_files::user_id();
  f.links = st.st_nlink;
  f.owned = st.st_uid == me;
  f.owner_may_write = me == 0 || (st.st_mode & S_IWUSR) != 0;
  f.set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
  f.inode_flags = where.attributes != 0;
  const mode_t shared = S_ISVTX | S_IWOTH;
  f.planted = !f.owned && st.st_uid != where.folder_st.st_uid && (where.folder_st.st_mode & shared) == shared;
  if (choose(f) != route::renamed) return f;
  // Extended attributes, read through the folder's descriptor.
  const std::string path = descriptors::descriptor_name(where.folder.get(), where.base);
  std::vector<char> names(1024);
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  // ERANGE means 1024 bytes were too few. The size is asked for, and 256 bytes are added for names
  // set between the two calls.
  if (n < 0 && errno == ERANGE) {
    n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n > 0) {
      names.resize(static_cast<std::size_t>(n) + 256);
      n = ::llistxattr(path.c_str(), names.data(), names.size());
    }
  }
  if (n < 0) {
    // Unknown (no /proc): only what a rename cannot lose is renamed over.
    f.other_attributes = errno != ENOTSUP;
    return f;
  }
  // The list holds names each ended by a NUL, so each step skips the name plus one byte.
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    std::string_view attribute(names.data() + at);
    if (attribute == "system.posix_acl_access") {
      f.access_acl = true;
    } else if (is_security_label(attribute)) {
      labels.emplace_back(attribute);
    } else {
      f.other_attributes = true;
    }
    at += attribute.size() + 1;
  }
  return f;
}

}  // namespace runtime::output_route
