#pragma once
// Runs the Qt event loop in a test until a condition holds (see wait.h for the one bound).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

#include "wait.h"

namespace testcommon {

// Processes events until done() answers true; false only when the hang bound passed first.
inline bool spinUntil(const std::function<bool()>& done) {
  return waitUntil(done, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

// Processes events for the given time: only where a test lets the loop run to show that
// something does NOT happen, never to give the machine time to do its part.
inline void spinFor(std::chrono::milliseconds duration) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < duration.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace testcommon
