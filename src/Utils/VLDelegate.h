#pragma once
// The shared holder of the application delegate, so that code on any thread reaches it.
// The application sets it once on the main thread early during start-up; afterwards it
// is only read. Processes without a window (tests, the simulator) leave it empty.

#include <atomic>

class AppDelegate;

class VLDelegate {
 public:
  static VLDelegate& share();

  AppDelegate* appDelegate() const { return appDelegate_.load(std::memory_order_acquire); }
  void setAppDelegate(AppDelegate* delegate) { appDelegate_.store(delegate, std::memory_order_release); }

 private:
  VLDelegate() = default;
  std::atomic<AppDelegate*> appDelegate_{nullptr};
};
