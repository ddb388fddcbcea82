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
  // True for the first end of the task (the phone's end report, or giving up on the phone);
  // every later one is dropped.
  bool claimEnd() { return !ended_.exchange(true); }
  bool ended() const { return ended_.load(); }
  // The phone's end report (its task id and status code): the first one of this task becomes
  // the task's result, delivered to the owner before the task's thread wakes.
  void receivedEndReport(int32_t reportTaskId, int32_t statusCode);
  // The result for the phone's status code of the end report.
  virtual VLFileTaskResult resultForEndStatus(int32_t statusCode) const = 0;
  // After the end report was delivered.
  virtual void didDeliverEndReport() {}

 private:
  std::atomic<bool> ended_{false};
  platform::Duration timeout_;
  std::atomic<platform::Clock::rep> lastActivity_{0};
};
