// How an output written from its start reaches its final file, decided
// from that file's facts alone.
//
//  - renamed: the new content is completed in a new file of the final
//    file's folder and renamed onto it.  Only where that rename changes
//    nothing a user sees: a new output, or a regular file with one link,
//    owned by the user running the program, who may write it, without
//    set-user-ID or set-group-ID bit, without an access ACL, without
//    extended attributes other than its security label and without inode
//    flags (no dump, compressed, ...), whose group and security label the
//    new file can be given, in a folder that takes the new file.
//  - in_place: any other existing file: its content is replaced and the
//    file stays the same file (owner, group, mode, ACL, attributes, links).
//  - resolve_again: the file has no link left (it was renamed over since
//    its name was looked up): the name is looked up again.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace runtime::output_route {

enum class route { renamed, in_place, resolve_again };

struct facts {
  bool exists = false;           // the final file exists (otherwise the rest does not count)
  nlink_t links = 1;             // its number of hard links
  bool owned = false;            // owned by the user running the program
  bool owner_may_write = false;  // that user may write it
  bool set_id = false;           // a set-user-ID or set-group-ID bit is set
  bool access_acl = false;       // an access ACL beyond the permission bits
  bool other_attributes = false; // extended attributes other than its security label
  bool inode_flags = false;      // flags of its inode that a new file would not have
  // Found out by trying: a new file of the user can be given the final
  // file's group, has its security label, and the folder takes a new file.
  bool group_settable = true;
  bool same_label = true;
  bool folder_takes_new_files = true;
};

route choose(const facts& f);

// Whether an extended attribute is a security label, which the system
// gives every new file by itself.
bool is_security_label(std::string_view attribute);

}  // namespace runtime::output_route
