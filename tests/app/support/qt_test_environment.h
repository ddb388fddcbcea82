#pragma once
// Shared set-up of the shell's tests: one QApplication on the offscreen platform, every
// standard folder under a temporary root, and helpers to run the event loop for a while.

#include <QString>
#include <chrono>
#include <functional>

namespace apptest {
// The temporary root of the standard folders for this test process.
QString homeRoot();
// Runs the Qt event loop (and the platform main queue) until done() holds (see common/wait.h).
bool spinUntil(const std::function<bool()>& done);
void spinFor(std::chrono::milliseconds duration);
}  // namespace apptest
