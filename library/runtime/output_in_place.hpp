// An output written in place: its final file stays the same file, and
// only its content is replaced.
//
// The final file is opened for writing at the open, without being cut: a
// file of the folder not through a link, or the file a link leads to,
// opened by the kernel (which makes it where the link leads nowhere yet,
// as the shell's ">" does).  The new content is staged (output_stage)
// until it is complete, and only then copied in, when its room is certain:
// what the file lacks (its holes below the new size, and the growth that
// the blocks it holds beyond its end do not cover) is reserved in it by the
// kernel (a refused reservation gives back what it took), and the staged
// content moves off the final file's file system where that one refuses.
// Where writing over the file's blocks takes new ones (a file system that
// copies on write, blocks shared with another file), the staged content is
// cloned in where it is staged on the same file system; else the free room
// must hold the whole content and the staging file's own blocks there.
// Only where the file system has no reservations is the room counted (the
// free room, the file's own blocks below the new size outside its holes,
// and the room a staging file on the same file system gives back as it is
// copied).  An output that does not fit fails with the file as it was.  The file's
// first block is blanked before the copy and written last, so that a file
// left part-copied does not look whole.  The copy is ordered by a record
// lock over the file (a run that waits for it beyond a short grace says
// so), and the ending signals are held until it ends; only the set-ID bits
// that the write itself cleared are given back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/descriptors.hpp"
#include "runtime/output_files.hpp"
#include "runtime/output_stage.hpp"

namespace runtime::output_in_place {

struct state {
  descriptors::owned_fd final;
  output_stage::stage stage;
};

// Opens the final file for writing: its name in its folder (a link there
// is refused), or, through a link, the file the link leads to.  With
// at_open, the kernel's checks of an open that may create apply (its
// protections of files in shared folders); where the record found a file,
// it must be that one.  done, look_again where the name leads elsewhere
// than the record says (a pipe, a file of /proc, another file), or failed.
output_files::outcome open_final(const output_files::final_file& file, bool at_open,
                                 descriptors::owned_fd& final);

// Starts writing in place into the final file opened by open_final: the
// content so far (none: a staging file made in the final file's folder or
// later) goes on as the staged content.  done or failed.
output_files::outcome begin(state& s, descriptors::owned_fd final, const output_files::final_file& file,
                            descriptors::owned_fd content);

// The content is complete: it is copied into the final file, and the
// final file is closed.  waiting is told once where another process holds
// a lock on the file beyond a short grace, with that process (0 where the
// kernel does not tell it).  0, or the error (the final file as it was,
// unless the failure came while it was written: it is then cut to length
// 0).
int commit(state& s, const std::function<void(pid_t)>& waiting);

}  // namespace runtime::output_in_place
