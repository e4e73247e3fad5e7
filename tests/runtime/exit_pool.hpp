// A task pool of one worker, held by a global object of a shared library
// of the caller's own (exit_pool.cpp), which does not link the suite: the
// C library makes that object before the executable's and destroys it
// after the executable's end handlers.  Its destructor lets the worker
// finish every task queued, then joins it.
#pragma once

#include <functional>

namespace exit_pool {

// Queues the task; the worker starts with the first one.
void post(std::function<void()> task);

// Waits until the pool's destructor has begun (for a task: the
// executable's own end handlers and finalization are over).
void wait_for_stop();

}  // namespace exit_pool
