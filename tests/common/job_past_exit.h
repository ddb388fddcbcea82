#pragma once
// A job that runs while a forked test child exits, after the exit handlers registered later than
// a point the test chooses: how work still running at exit meets what the process tears down.
//
// In the child: holdJobsFromHere() first, before anything registers the clean-ups under test;
// then whatever registers them; then runHeldJob(job) and exit(). The job runs on the global
// queue once every handler registered after holdJobsFromHere() has run, and the exit waits for
// its end. Runs in a child of runInForkedChild (forked_child.h).

#include <cstdlib>
#include <functional>

#include "common/wait.h"
#include "platform/dispatch.h"

namespace testcommon {

namespace jobpastexit {
// Kept where the leak checker finds them: exit() leaves the stack as it is.
inline platform::Semaphore* released = nullptr;
inline platform::Semaphore* finished = nullptr;

inline void letTheJobRun() {
  released->signal();
  if (!finished->waitFor(kHangBound)) std::_Exit(4);
}
}  // namespace jobpastexit

// Ends the child with status 3 when the handler cannot be registered.
inline void holdJobsFromHere() {
  jobpastexit::released = new platform::Semaphore(0);
  jobpastexit::finished = new platform::Semaphore(0);
  if (std::atexit(jobpastexit::letTheJobRun) != 0) std::_Exit(3);
}

inline void runHeldJob(std::function<void()> job) {
  platform::globalQueue()->async([job = std::move(job)] {
    jobpastexit::released->wait();
    job();
    jobpastexit::finished->signal();
  });
}

}  // namespace testcommon
