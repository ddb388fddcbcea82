#pragma once
// The tests' one way to wait: every wait ends on a state the test observes (an answer, a file,
// a shown text, a process gone). The only time in it is one bound against a hang, far beyond
// what any wait needs on a calm machine and still beyond it on one crowded to many times its
// cores, so that a wait that would never end fails with its test's message instead of at
// CTest's time-out. A caller never names a time of its own: a machine busy with other work
// stretches every step, and a fixed time given to it is a race the test loses now and then.

#include <chrono>
#include <functional>
#include <thread>

namespace testcommon {

// The bound of every wait, the one place it is set.
inline constexpr std::chrono::seconds kHangBound{120};

// Runs step() (a short sleep, a turn of an event loop) until done() holds; false only when the
// hang bound passed first.
template <class Done, class Step>
bool waitUntil(Done&& done, Step&& step) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return done();
    step();
  }
  return true;
}

// Polls done() from a thread that has nothing else to run.
inline bool waitUntil(const std::function<bool()>& done) {
  return waitUntil(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

}  // namespace testcommon
