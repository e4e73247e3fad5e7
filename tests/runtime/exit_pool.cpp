/*
 * Runs posted tasks in order on one worker thread, started by the first post; the file-scope
 * pool's destructor sets stopping under the lock, wakes the worker and joins it, and wait_for_stop
 * blocks until that flag is set.
 */
#include "exit_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace exit_pool {
namespace {

struct pool {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread worker;

  void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> held(lock);
        ready.wait(held, [this] { return stopping || !tasks.empty(); });
        // The queue is empty here only once stopping is set, so the worker runs every queued task
        // before it returns.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  ~pool() {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    ready.notify_all();
    if (worker.joinable()) worker.join();
  }
};

pool the_pool;

}  // namespace

void post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> held(the_pool.lock);
    the_pool.tasks.push_back(std::move(task));
    if (!the_pool.worker.joinable()) the_pool.worker = std::thread([] { the_pool.serve(); });
  }
  the_pool.ready.notify_all();
}

void wait_for_stop() {
  std::unique_lock<std::mutex> held(the_pool.lock);
  the_pool.ready.wait(held, [] { return the_pool.stopping; });
}

}  // namespace exit_pool
