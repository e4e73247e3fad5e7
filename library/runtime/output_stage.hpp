// Where the content of an output written in place waits until it is
// complete: in an unnamed file of the output's folder, else of the
// temporary folder ($TMPDIR, or /tmp), else in memory (an unnamed memory
// file).  Where a file system has no unnamed files, the staging file is
// named there and its name removed at once.  When the content fills the
// file system it is on, it moves on to the next of these on another file
// system, with its position, and the writing goes on there; only where
// none of them can hold it does the writing fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/descriptors.hpp"

namespace runtime::output_stage {

enum class level { folder, temporary, memory };

// The error of content that would pass what memory can give its stage: its
// text (descriptors::error_text) names that size.
inline constexpr int beyond_memory = descriptors::beyond_memory;

// The bytes that memory can give staged content (read once).
std::uint64_t memory_to_give();

class stage {
 public:
  // The staging file: -1 where there is none.
  int fd() const { return fd_.get(); }

  // Makes the staging file in the first of the places that can hold one:
  // the folder (a descriptor; base is the output's name there), the
  // temporary folder, memory.  0, or the error of the last place tried.
  int make(int folder, const std::string& base);

  // Takes content already written into a file of the output's folder (a
  // new file that filled its file system), with its position.
  void adopt(descriptors::owned_fd content, const std::string& base);

  // Writes the bytes at the offset (-1: at the position); where the
  // content fills its file system it moves on, and the rest is written
  // there.  0, or the error (beyond_memory past what memory can give).
  int write(const char* bytes, std::size_t count, std::int64_t offset);

  // Moves the content on to the next place on another file system (the
  // position kept).  0, or the error (ENOSPC where no place is left).
  int move_on();

  void close() { fd_.close(); }

 private:
  descriptors::owned_fd fd_;
  level at_ = level::folder;
  std::string base_;
};

}  // namespace runtime::output_stage
