#include "runtime/hidden_names.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/ending_signals.hpp"

namespace runtime::hidden_names {
namespace {

// A name is pending until this process made the file (its exclusive create
// or link succeeded): a handler never removes a file of that name that
// another made.
enum kind : int { none = 0, named = 1, pending = 2 };

// One entry.  Its fields change only while the ending signals are held
// back, by the thread that took it, so a handler (which runs only when no
// step is held) reads them whole.
struct entry {
  std::atomic<bool> taken{false};
  int what = none;
  pid_t owner = 0;
  int folder = -1;
  char name[NAME_MAX + 1] = {};
};

constexpr std::size_t block_size = 1024;
constexpr std::size_t most_blocks = 4096;
std::atomic<entry*> blocks[most_blocks];


}  // namespace

void remove_left() {
  const pid_t me = ::getpid();
  for (auto& block : blocks) {
    entry* b = block.load(std::memory_order_acquire);
    if (!b) break;
    for (std::size_t i = 0; i < block_size; ++i) {
      const entry& e = b[i];
      if (e.taken.load(std::memory_order_acquire) && e.what == named && e.owner == me) {
        ::unlinkat(e.folder, e.name, 0);
      }
    }
  }
}

namespace {

// A change of the entries: the signals are held back meanwhile, but the
// change is made also while another thread ends the process by exit (it
// may be made with the unit table's lock held, which that end needs).
struct entry_change {
  ending_signals::held_back held{true};
};

// The files entered go with a signal that ends the process, from the
// start of the process on.
__attribute__((constructor(101))) void remove_at_signal_end() { ending_signals::at_signal_end(remove_left); }

// A free entry, taken; a new block where every one is taken.  Called while
// the signals are held back.
entry* take_entry(int& number) {
  for (std::size_t k = 0; k < most_blocks; ++k) {
    entry* b = blocks[k].load(std::memory_order_acquire);
    if (!b) {
      entry* fresh = new (std::nothrow) entry[block_size];
      if (!fresh) return nullptr;
      if (!blocks[k].compare_exchange_strong(b, fresh, std::memory_order_acq_rel)) {
        delete[] fresh;  // another thread added this block meanwhile
      } else {
        b = fresh;
      }
    }
    for (std::size_t i = 0; i < block_size; ++i) {
      entry& e = b[i];
      if (e.taken.load(std::memory_order_relaxed) || e.taken.exchange(true, std::memory_order_acquire)) continue;
      number = static_cast<int>(k * block_size + i);
      return &e;
    }
  }
  return nullptr;
}

entry* entry_of(int number) {
  if (number < 0) return nullptr;
  const auto n = static_cast<std::size_t>(number);
  if (n / block_size >= most_blocks) return nullptr;
  entry* b = blocks[n / block_size].load(std::memory_order_acquire);
  return b ? &b[n % block_size] : nullptr;
}

}  // namespace

int enter(int folder, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length > NAME_MAX) return -1;
  entry_change held;
  int number = -1;
  entry* e = take_entry(number);
  if (!e) return -1;
  e->what = pending;
  e->owner = this_process();
  e->folder = folder;
  std::memcpy(e->name, name, length + 1);
  return number;
}

void confirm(int number) {
  entry_change held;
  if (entry* e = entry_of(number)) e->what = named;
}

void leave(int& number) {
  if (entry* e = entry_of(number)) {
    entry_change held;
    e->what = none;
    e->taken.store(false, std::memory_order_release);
  }
  number = -1;
}

namespace detail {

std::atomic<pid_t> known_process{0};

pid_t ask_process() {
  const pid_t pid = ::getpid();
  detail::known_process.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace detail

bool refresh_process() {
  const pid_t now = ::getpid();
  const pid_t known = detail::known_process.load(std::memory_order_relaxed);
  if (known == 0 || known == now) {
    detail::known_process.store(now, std::memory_order_relaxed);
    return false;
  }
  after_fork_in_child();
  return true;
}

void after_fork_in_child() {
  detail::known_process.store(::getpid(), std::memory_order_relaxed);
  ending_signals::after_fork_in_child();
}

}  // namespace runtime::hidden_names
