/*
 * Keeps a wait alive as long as reports arrive, and lets one party end the task. The time-out is
 * copied at construction, so a later change of the shared value leaves existing tasks alone.
 */
#include "filemanager/tasks/VLPhoneDrivenTask.h"

#include <mutex>

namespace {
std::mutex gTimeoutMutex;
platform::Duration gTimeout = std::chrono::seconds(120);
}  // namespace

void VLPhoneDrivenTask::setInactivityTimeout(platform::Duration timeout) {
  std::lock_guard lock(gTimeoutMutex);
  gTimeout = timeout;
}

platform::Duration VLPhoneDrivenTask::inactivityTimeout() {
  std::lock_guard lock(gTimeoutMutex);
  return gTimeout;
}

VLPhoneDrivenTask::VLPhoneDrivenTask() : timeout_(inactivityTimeout()) { touch(); }

void VLPhoneDrivenTask::touch() { lastActivity_ = platform::Clock::now().time_since_epoch().count(); }

bool VLPhoneDrivenTask::waitForPhone(const std::shared_ptr<platform::Semaphore>& sem) {
  touch();
  for (;;) {
    const auto last = platform::TimePoint(platform::Duration(lastActivity_.load()));
    if (sem->waitUntil(last + timeout_)) return true;
    // A report may have moved the deadline meanwhile: with 120 s and a report at 100 s, the wait
    // ends at 120 s, finds 20 s of silence and goes on until 220 s.
    const auto now = platform::Clock::now();
    if (now - platform::TimePoint(platform::Duration(lastActivity_.load())) >= timeout_) return false;
  }
}

void VLPhoneDrivenTask::receivedEndReport(int32_t reportTaskId, int32_t statusCode) {
  // The id is compared first, so another task's report cannot claim this task's end.
  if (reportTaskId != wireId() || !claimEnd()) return;
  callFinishDelegateWithResult(resultForEndStatus(statusCode));
  didDeliverEndReport();
}
