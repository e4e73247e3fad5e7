// Where the bytes of an output written from its start go, decided once when
// it is opened.
//
//  - renamed: a new file beside the final one, created private (mode 0600),
//    given its final mode and renamed onto the final file when complete.
//    Only where that rename changes nothing a user sees: a new output, or a
//    regular file with one link, owned by the user running the program, of
//    a group the new file can be given, without set-user-ID or set-group-ID
//    bit, in a folder where the user may create the new file.
//  - in_place: any other regular file, written in place so that its owner,
//    group, mode and links stay.  The new content is first completed in an
//    unnamed file (in the final file's folder or the temporary folder) and
//    copied in at the end, so that a failure before then leaves the file as
//    it was; where no such file can be made, the file is written directly.
//    A failure while the file itself is written leaves it cut to length 0.
//  - direct: a device, pipe, terminal or socket, and every name that leads
//    into /proc (such as /dev/stdout or a link to /dev/fd/1), written as it
//    stands.  A name for one of the process's own open descriptors writes
//    through that descriptor, so that the output lands where that
//    descriptor stands and what is written there after it follows it.
//
// A name is resolved as the kernel resolves it: every folder on the way must
// exist, and a name the kernel refuses is refused at the open, with the
// kernel's reason.  Nothing but an output's own new file is ever removed.
// The new files of outputs being written are removed when SIGINT, SIGTERM,
// SIGHUP, SIGPIPE or SIGXFSZ ends the process (a signal ignored or handled
// by the caller when the first output is opened is left so).
#pragma once

#include <sys/stat.h>

#include <string>

namespace runtime::output_place {

enum class route { renamed, in_place, direct };

// Where a name leads; finding it opens and changes nothing.
struct resolved {
  std::string final;    // the final file, its links resolved (not for a direct name)
  bool exists = false;  // the final file exists (for a direct name: the name leads to something)
  bool direct = false;
  int proc_fd = -1;     // a direct name of the form .../fd/N under /proc: N
  struct stat st {};    // the status of what the name leads to, when it exists
};

// 0, or the system's error number when the kernel would refuse the name for
// an output (a missing folder on the way, a name too long, a loop of links,
// a folder).
int resolve(const std::string& name, resolved& where);

struct target {
  route how = route::direct;
  int fd = -1;                // where the bytes go now; -1: a direct name opened by its first use
  bool positionable = false;  // fd is a regular file written from its start
  std::string final;          // renamed and in_place: the final file
  std::string stage;          // renamed: the new file
  int final_fd = -1;          // in_place with an unnamed new file: the final file, open for writing
  mode_t mode = 0;            // renamed: the final file's mode; in_place: the mode it had
  bool exclusive = false;     // renamed: no file of the final name may exist at the rename
  int slot = -1;              // the entry that removes the new file on a signal
};

// Opens the output the name leads to.  With exclusive, an existing file is
// refused (EEXIST); with defer, an existing device, pipe or socket is left
// for its first use to open (fd -1).  0, or the system's error number.
int open(const std::string& name, const resolved& where, bool exclusive, bool defer, target& t);

// The output is complete: it takes its final place and the target is
// closed.  0, or the system's error number (the final file is then as it
// was, or cut to length 0 where it was being written in place).
int commit(target& t);

// The output is given up: its new file is removed and the final file stays
// as it was (a direct or directly written one keeps what reached it, cut
// to length 0 where it was written in place).
void discard(target& t);

// The output belongs to the process this one was forked from: its
// descriptors are closed and nothing else is done.
void release(target& t);

// In a forked child: the new files of the parent's outputs are no longer
// this process's to remove.
void forget_new_files();

}  // namespace runtime::output_place
