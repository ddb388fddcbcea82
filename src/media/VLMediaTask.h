#pragma once
// The common part of the media tasks: the semaphore a task waits on (for the phone's answer
// or the user's), bounded waits for the phone, questions that cancel and device removal
// release, and pauses that a cancel cuts short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Utils/VLBaseOperation.h"
#include "devicelink/VLADBCmd.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

class VLMediaTask : public VLBaseOperation {
 public:
  // Upper bound of every wait for the phone's answer; a wait that runs out is a failure.
  static void setPhoneWaitLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds phoneWaitLimit();

  std::shared_ptr<platform::Semaphore> semaphore() const;
  // Ends the current wait, if any (the page's teardown, a cancel, the phone's removal).
  void releaseWait();

  void taskDeviceRemoved() override;
  void taskDidCancelled() override;

  // The serial number of the task's device, "" without one.
  std::string deviceSerial() const;

 protected:
  // Sends a request through `send` (which must call `done` from its completion) and waits for
  // it, at most phoneWaitLimit(). True when `done` was called.
  bool waitForPhone(const std::function<void(std::function<void()> done)>& send);
  // Puts a question to the delegate and waits without a time-out for the answer (the delegate
  // signals the semaphore). A cancelled task asks nothing.
  void ask(const platform::UserInfo& question);
  // Waits `seconds` unless the task is cancelled meanwhile.
  void pause(double seconds);
  // Binds the transfer cancel key of this thread once.
  void bindCancelKey();

 private:
  void setSemaphore(std::shared_ptr<platform::Semaphore> s);
  mutable std::mutex semMutex_;
  std::shared_ptr<platform::Semaphore> semaphore_;
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
};

// Progress of a bridge transfer handed to a task that lives longer than the transfer.
class VLMediaTransferProgress : public VLADBCmdProgressDelegate {
 public:
  explicit VLMediaTransferProgress(std::function<void(uint64_t, uint64_t)> f) : f_(std::move(f)) {}
  bool respondsToProgressTotalReceived() const override { return false; }
  void adbProgress(uint64_t soFar, uint64_t total) override { f_(soFar, total); }

 private:
  std::function<void(uint64_t, uint64_t)> f_;
};
