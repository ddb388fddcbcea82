#pragma once
// Runs the Qt event loop in a test until a condition holds or for a while.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace testcommon {

// Processes events until done() answers true or the time-out passes; returns done()'s answer.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Processes events for the given time.
inline void spinFor(std::chrono::milliseconds duration) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < duration.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace testcommon
