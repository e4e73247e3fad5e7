// An output whose new content is completed in a new file of the final
// file's folder and then takes the final file's place by a rename (a new
// output: by a link under its name).
//
// The new file has no name while it is written (an unnamed file of the
// folder).  A new output's file is made with the mode a new file of the
// process gets; a replacement's is made private, given the final file's
// group at once (and checked for its security label), and given the final
// file's mode when complete.  Complete, it is linked in as the final file
// (a new output) or under a hidden name that is renamed onto the final
// file at once.  An ending signal removes the hidden name; a kill that
// cannot be caught between the naming and the rename leaves it, on every
// file system.  Where the file system has no unnamed files, the new file
// is named beside the final one (".NAME.XXXXXXXXXXXX.part") from the
// start; a new output's is then linked to its final name and its hidden
// name removed (where the file system has no hard links, renamed by a
// rename that refuses a file under the name; without that either, onto
// an empty file that an exclusive create made under the name first), so
// that a new output never takes the place of a file that took its name
// meanwhile.
//
// What only trying tells sends the output in place instead: a folder that
// takes no new file, a group or security label the new file cannot have,
// a replacement that fills its file system, and a rename refused at the
// end (the final file is a mount point).  A
// new output whose name another file took meanwhile asks for the name to
// be looked at again.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/descriptors.hpp"
#include "runtime/output_files.hpp"

namespace runtime::output_renamed {

struct state {
  output_files::new_file file;
  mode_t mode = 0;  // the final mode, given before the new file takes its place
  bool set_mode = false;
};

// Makes the new file for the final file (folder_st: its folder's status,
// where it exists; labels: its security labels).  done, in_place (nothing
// written yet), or failed.
output_files::outcome open(const output_files::final_file& final, const struct stat& folder_st,
                           const std::vector<std::string>& labels, state& s);

// The new file is complete: it takes its place.  done; in_place (the
// content is then still there for take_content); look_again where a new
// output's name was taken meanwhile (the state as it was: commit again
// once the final file's record says what the name leads to now); or
// failed (the new file gone, the final file as it was).
output_files::outcome commit(const output_files::final_file& final, state& s);

// The content so far, as staged content for the output in place: its
// hidden name (if any) goes.
descriptors::owned_fd take_content(const output_files::final_file& final, state& s);

}  // namespace runtime::output_renamed
