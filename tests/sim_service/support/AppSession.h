#pragma once
// The app's own protocol client (request API, event channel, streams) against the simulated
// phone service behind a bridge server's forward, as the running app reaches it. Waits are
// generous: they only bound a broken test, they never measure anything.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/wait.h"

#include "platform/notification_center.h"
#include "protocol/ProtocolDevice.h"
#include "sim/BridgeServer.h"
#include "ServiceTestClient.h"

class AuthManager;

namespace svctest {

// Every wait for an answer, a report or a state ends on it (see common/wait.h for the bound).
template <class F>
bool waitUntil(F&& f) {
  return testcommon::waitUntil(std::forward<F>(f), [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

// One completion of an asynchronous call: the value it was called with, and how often.
template <class T>
class Await {
 public:
  void set(T v) {
    {
      std::lock_guard lock(m_);
      value_ = std::move(v);
      ++count_;
    }
    cv_.notify_all();
  }
  // The value once set; nullopt only past the tests' hang bound.
  std::optional<T> wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, testcommon::kHangBound, [&] { return count_ > 0; });
    return value_;
  }
  int count() const {
    std::lock_guard lock(m_);
    return count_;
  }
  bool done() const { return count() > 0; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int count_ = 0;
};

// Every notification posted on the process-wide centre while it lives, in order.
class NoteLog {
 public:
  NoteLog();
  std::vector<platform::Notification> named(const std::string& name) const;
  size_t count(const std::string& name) const { return named(name).size(); }
  // Waits until at least n notifications of that name were posted.
  bool waitFor(const std::string& name, size_t n = 1) const;
  // Names of all notifications so far, in posting order.
  std::vector<std::string> names() const;
  void clear();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<platform::Notification> notes_;
  platform::ObserverToken token_;
};

// The connected phone as the protocol sees it: the forward's local port, ADB mode.
class TestDevice : public ProtocolDevice {
 public:
  TestDevice(std::string serial, uint16_t port) : serial_(std::move(serial)), port_(port) {}
  std::string serialNumber() const override { return serial_; }
  bool vdbOn() const override { return false; }
  int32_t forwardPort() const override { return port_; }
  bool isAdbShellWork() override { return true; }
  bool checkApkServiceStart() override { return true; }
  // The request API marks the device unconnected first when it closes the session: a test may
  // run something there, while the connection is still up.
  void setConnectIsSuccess(bool success) override {
    if (success) return;
    std::function<void()> hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = beforeClose_;
    }
    if (hook) hook();
  }
  void setBeforeClose(std::function<void()> hook) {
    std::lock_guard lock(hookMutex_);
    beforeClose_ = std::move(hook);
  }

 private:
  std::string serial_;
  uint16_t port_;
  std::mutex hookMutex_;
  std::function<void()> beforeClose_;
};

// A phone with its service app running behind a bridge server's forward; the user types the
// code the phone shows (or a wrong one, with wrongCode).
class AppSession : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Starts a session through the request API; true once the first socket is authenticated.
  bool startSession();
  // Opens the event channel; true once its start block reported the heartbeat running and the
  // phone has answered a heartbeat.
  bool openEventChannel(std::chrono::milliseconds heartbeat = std::chrono::milliseconds(2000));
  // Connection states reported by the request API's session callback, in order.
  std::vector<int> states() const;
  // Writes a file into the phone's storage.
  void writePhoneFile(const std::string& phonePath, const std::string& data);
  std::string readPhoneFile(const std::string& phonePath);

  PhoneFixture phone;
  sim::BridgeServer server{phone.root(), sim::BridgeKind::Adb};
  uint16_t port = 0;
  std::shared_ptr<TestDevice> device;
  std::shared_ptr<AuthManager> events;
  std::atomic<bool> wrongCode{false};
  // Drop the event channel when the request API reports the session lost, as the device model
  // does (it then happens inside the channel's own handling of a disconnect report).
  std::atomic<bool> dropChannelOnLost{false};
  std::mutex eventsMutex;  // guards events against that drop
  std::atomic<bool> heartbeatStarted{false};
  std::atomic<size_t> poolAtAuthed{0};  // pool size when the session was reported authenticated

 private:
  mutable std::mutex statesMutex_;
  std::vector<int> states_;
};

}  // namespace svctest
