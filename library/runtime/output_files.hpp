// The files that outputs make and copy: the final file as its look found
// it, new files without a name where the file system has them, else with
// a hidden name beside the final one (".NAME.XXXXXXXXXXXX.part", entered
// for removal on an ending signal), and copies between files; and what
// each step of an output's placement comes to.  Shared by the routes of
// output_place.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/descriptors.hpp"

namespace runtime::output_files {

// An output's final file, as the look at its name found it: the one record
// that every route acts on and hands on.  The folder stays open from the
// look to the output's end.
struct final_file {
  descriptors::owned_fd folder;  // the folder that holds the name (none for a name opened as it stands)
  std::string base;              // the name there
  bool exists = false;           // the name led to a file: found is its status
  bool through_link = false;     // the name is a link, which the kernel follows to the file
  struct stat found {};
};

// What a step of an output's placement comes to: done; the output goes on
// in place (why: the error to tell should that fail too, or 0); the name
// leads elsewhere than it did at its look and is looked at again; or
// failed with the system's error number.
struct outcome {
  enum class next { done, in_place, look_again, failed };
  next is = next::done;
  int error = 0;

  static outcome of(int err) { return err == 0 ? outcome{} : outcome{next::failed, err}; }
  static outcome in_place(int why = 0) { return {next::in_place, why}; }
  static outcome look_again() { return {next::look_again, 0}; }
  bool done() const { return is == next::done; }
};

// The file system, or the user's quota on it, has no room left.
bool room_ran_out(int err);

// The folder refuses a new file.
bool no_new_files(int err);

// The file system has no unnamed files (the kernels' answers differ).
bool no_unnamed_files(int err);

// A new file, with the name it has until it takes its place (a hidden
// name; none while it is unnamed; its final name where it is made under
// it) and its entry for removal on an ending signal.
struct new_file {
  descriptors::owned_fd fd;
  std::string name;
  int entry = -1;
};

// An unnamed file of the folder, open for reading and writing; -1 with
// errno where none can be made.
int unnamed_file(int folder, mode_t mode);

// Creates a file with a hidden name in the folder (exclusively), private
// unless told otherwise.  0 or the error.
int create_named(int folder, const std::string& base, new_file& made, mode_t mode = 0600);

// Creates the file of the name in the folder by one exclusive create
// (which refuses any file there, a link included), with the mode a new
// file of the process gets, and enters it for removal on an ending signal
// as a hidden name is: made.name is then that name.  0 or the error.
int create_entered(int folder, const std::string& name, new_file& made);

// Gives the unnamed file open as fd a hidden name in the folder.  0, the
// error, or ENOENT where neither /proc nor the kernel lets this process
// link a descriptor.
int link_hidden(int fd, int folder, const std::string& base, new_file& named);

// Links the unnamed file under the name in the folder.  0 or the error
// (EEXIST where the name is taken).
int link_unnamed(int fd, int folder, const std::string& name);

// The file's hidden name goes (with remove, the file it names too), and
// so does its entry.
void forget_name(int folder, new_file& f, bool remove);

// Closes the new file and removes its hidden name.
void drop(int folder, new_file& f);

// The user the program runs as, and its group (asked once).
uid_t user_id();
gid_t group_id();

// The room left on the file system of the file, for the user running the
// program (root may use the blocks kept back for it, unless only what the
// file system tells every user is asked: on btrfs the blocks it tells free
// hold much it cannot give); as good as unlimited where it cannot be told.
std::uint64_t room_for(int fd, bool for_every_user = false);

// The same, from the status of the file system (fstatfs) that the caller
// has already (all zero where it could not be had).
std::uint64_t room_in(const struct statfs& fs, bool for_every_user = false);

// The piece that a copy writes at a time, from the room there is: on a
// nearly full file system a piece takes only part of the room left.
std::uint64_t piece_for(std::uint64_t room);
inline constexpr std::uint64_t largest_piece = 1 << 20;

// Copies the bytes of from below size (from begin on) into to, at the same
// offsets, piece by piece; with give_back, each piece's room in from is
// given back once it is copied.  0 or the error.
int copy_range(int from, int to, std::uint64_t size, std::uint64_t piece, bool give_back, std::uint64_t begin = 0);

}  // namespace runtime::output_files
