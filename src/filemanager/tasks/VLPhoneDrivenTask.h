#pragma once
// The base of the tasks whose work the phone does (search, copy inside the phone): the task
// sends one request, follows the phone's reports on the event channel and ends with the
// phone's finish report. The wait for it has an inactivity time-out that each report of the
// task resets, so a phone that stops reporting cannot hold the task's queue for ever.

#include <atomic>
#include <chrono>

#include "filemanager/tasks/VLFileBaseTask.h"

class VLPhoneDrivenTask : public VLFileBaseTask {
 public:
  // Inactivity time-out of the tasks made from now on (default 120 s).
  static void setInactivityTimeout(platform::Duration timeout);
  static platform::Duration inactivityTimeout();

  int64_t taskId = 0;

 protected:
  VLPhoneDrivenTask();
  // A report of this task arrived.
  void touch();
  // Waits on sem until it is signalled (true) or no report came for the time-out (false).
  bool waitForPhone(const std::shared_ptr<platform::Semaphore>& sem);
  // The 32-bit id the phone sends back.
  int32_t wireId() const { return static_cast<int32_t>(static_cast<uint32_t>(taskId)); }

 private:
  platform::Duration timeout_;
  std::atomic<platform::Clock::rep> lastActivity_{0};
};
