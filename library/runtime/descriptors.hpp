// The system's files as the operating system's descriptors.
//
// Every file the platform layer opens goes through open_descriptor: it is
// closed on exec and never takes descriptor 0, 1 or 2, so that a program
// started with its standard input, output or error closed cannot send its
// report into a file it opened.  Reads and writes go on after a signal
// interrupts them and give back the system's error number.
//
// None of these calls is a cancellation point (pthread_cancel): the
// thread's cancellation is held off for the length of each system call
// that the C library makes one, so that it never unwinds from a destructor
// or a noexcept function (which ends the process), never loses a
// descriptor that was closed, and never leaves bytes written that a unit
// still counts as pending.  A thread's cancellation is acted on only where
// the caller of these says that unwinding is safe: by act_on_cancellation,
// and in the reads and opens made while a cancellable_wait lives (a wait
// that may never end).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace runtime::descriptors {

// open(2) relative to the folder dir (AT_FDCWD: the working folder), with
// O_CLOEXEC and O_NOCTTY added.  -1 with errno set when refused.
int open_descriptor(const char* path, int flags, mode_t mode = 0, int dir = AT_FDCWD);

// Moves a descriptor below 3 above the standard ones (closing the low one);
// -1 with errno set when that fails.
int above_standard(int fd);

// Closes the descriptor; the system's error number, 0 on success.
int close_descriptor(int fd);

// Writes all bytes at the descriptor's position (or at offset, when it is
// not negative).  0 on success, else the system's error number; written,
// when given, receives how many bytes reached the file.
int write_all(int fd, const char* bytes, std::size_t count, std::int64_t offset = -1,
              std::size_t* written = nullptr);

// Reads up to count bytes at the descriptor's position (or at offset, when
// it is not negative), going on until count bytes came or the end of the
// file; with once, a single read that delivers anything is enough (a pipe
// then gives what has arrived).  The number of bytes read, or -1 with errno.
std::int64_t read_some(int fd, char* bytes, std::size_t count, std::int64_t offset = -1, bool once = false);

// Whether two statuses are of one file.
bool same_file(const struct stat& a, const struct stat& b);

// The folder of the process's own descriptors under /proc, and the name
// there of descriptor fd (with a name below it, when given): by that name
// the kernel reaches the file or folder the descriptor is open on.
inline constexpr const char* descriptor_folder = "/proc/self/fd";
std::string descriptor_name(int fd, std::string_view below = {});

// The text of a system error number, or of beyond_memory: this system's
// own error for content that would pass what memory can give its stage
// (output_stage), whose text names that size.
inline constexpr int beyond_memory = 0x10000;
std::string error_text(int err);

// Acts on a cancellation of the calling thread that is pending and
// enabled (the thread unwinds from here); costs no system call.
void act_on_cancellation();

// While it lives, a read (read_some) or open (open_descriptor) of the
// thread may wait for ever (a pipe, terminal or device, a named pipe's
// other end), and the thread's cancellation is acted on in it: the caller
// holds nothing then that unwinding would leave half done.
class cancellable_wait {
 public:
  cancellable_wait();
  ~cancellable_wait();
  cancellable_wait(const cancellable_wait&) = delete;
  cancellable_wait& operator=(const cancellable_wait&) = delete;

 private:
  bool before_;
};

// A descriptor that is closed with its owner.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() { close_descriptor(fd_); }
  owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    if (this != &other) {
      close_descriptor(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes it now; the system's error number, 0 on success.
  int close() { return close_descriptor(std::exchange(fd_, -1)); }
  // Gives the descriptor up to a new owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace runtime::descriptors
