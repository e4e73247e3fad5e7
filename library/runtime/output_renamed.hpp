// An output whose new content is completed in a new file of the final
// file's folder and then takes the final file's place by a rename (a new
// output: by a link under its name).
//
// The new file has no name while it is written (an unnamed file of the
// folder), and is created private; complete, it takes the final mode and
// group, and is linked in as the final file (a new output) or under a
// hidden name that is renamed onto the final file at once.  Nothing is
// left of it, whatever ends the process.  Where the file system has no
// unnamed files, the new file is named beside the final one
// (".NAME.XXXXXXXXXXXX.part") from the start and removed on an ending
// signal.
//
// What only trying tells sends the output in place instead (go_in_place):
// a folder that takes no new file, a group or security label the new file
// cannot have, a new file that fills its file system, a rename refused at
// the end (the final file is a mount point), and a name that another file
// took meanwhile where that file is to be written in place.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/descriptors.hpp"
#include "runtime/output_files.hpp"
#include "runtime/output_walk.hpp"

namespace runtime::output_renamed {

struct state {
  descriptors::owned_fd folder;
  std::string base;
  output_files::new_file file;
  bool replaces = false;      // the final file existed at the open: found
  bool through_link = false;  // the name has become a link meanwhile (go_in_place only)
  struct stat found {};
  mode_t mode = 0;            // the final mode, given before the new file takes its place
  bool set_mode = false;
  int why = 0;                // why the output goes on in place, should that fail too
};

// The output goes on in place: the state holds the final file's folder,
// name and identity, and the content written so far (file, unnamed).
inline constexpr int go_in_place = -2;

// Makes the new file for the output that the walk found (labels: the
// final file's security labels).  0, go_in_place, or the error.
int open(output_walk::place& where, const std::vector<std::string>& labels, state& s);

// The new file is complete: it takes its place.  0, go_in_place, or the
// error (the new file is then gone and the final file as it was).
int commit(state& s);

// The content so far, as staged content for the output in place: its
// hidden name (if any) goes.
descriptors::owned_fd take_content(state& s);

}  // namespace runtime::output_renamed
