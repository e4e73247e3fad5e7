// How an output written from its start reaches its final file, decided
// once from that file's facts.
//
//  - renamed: the new content is completed in a new file of the final
//    file's folder and renamed onto it.  Only where that rename changes
//    nothing a user sees: a new output, or a regular file (not a link to
//    one) with one link, owned by the user running the program, who may
//    write it, without set-user-ID or set-group-ID bit, without an access
//    ACL, without extended attributes other than its security label and
//    without inode flags (no dump, compressed, ...).  What can be found
//    out only by trying (the folder takes the new file, the new file can
//    be given the final file's group and has its security label) sends
//    the output in place when it fails.
//  - in_place: any other existing file, and the file a link leads to: its
//    content is replaced and the file stays the same file (owner, group,
//    mode, ACL, attributes, links).  So also a file with no link left (it
//    was renamed over since its name was looked at): its open in place
//    then finds another file under the name, which is looked at again.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/output_walk.hpp"

namespace runtime::output_route {

enum class route { renamed, in_place };

struct facts {
  bool exists = false;           // the final file exists (otherwise the rest does not count)
  bool through_link = false;     // the name is a link, which the kernel follows to the file
  nlink_t links = 1;             // its number of hard links
  bool owned = false;            // owned by the user running the program
  bool owner_may_write = false;  // that user may write it
  bool set_id = false;           // a set-user-ID or set-group-ID bit is set
  bool access_acl = false;       // an access ACL beyond the permission bits
  bool other_attributes = false; // extended attributes other than its security label
  bool inode_flags = false;      // flags of its inode that a new file would not have
  // A file of another owner (neither the runner nor the folder's owner)
  // in a sticky folder that every user may write (as /tmp): the kernel
  // refuses an open of it that may create (EACCES) where
  // fs.protected_regular is set, and an open in place that follows the
  // output's own open refuses it whatever that setting, so that a file
  // planted under an output's name never receives the output.
  bool planted = false;
};

route choose(const facts& f);

// The facts of the file the walk found, and the security labels it has
// (to be compared with a new file's).  Its extended attributes are read
// only where the rest would let it be renamed over.
facts read_facts(const output_walk::place& where, std::vector<std::string>& labels);

// Whether an extended attribute is a security label, which the system
// gives every new file by itself.
bool is_security_label(std::string_view attribute);

}  // namespace runtime::output_route
