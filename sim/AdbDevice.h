#pragma once
// The phone's end of the debug bridge's own transport (what adbd speaks), over TCP, so that
// a real adb server can attach a simulated phone with "adb connect 127.0.0.1:<port>" and
// carry shell:, sync: and forwards (tcp:9687, handed to the phone service hook) to it. The phone does not ask for authentication
// (a debug build of the phone), and announces no optional features, so the server uses the
// plain shell and sync protocols.
//
// Each stream the server opens is served by the same phone services as our own bridge
// server (through a socket pair), so both routes answer alike.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/SimRoot.h"

namespace sim {

class AdbDeviceServer {
 public:
  AdbDeviceServer(SimRoot root, std::string serial);
  ~AdbDeviceServer();
  AdbDeviceServer(const AdbDeviceServer&) = delete;
  AdbDeviceServer& operator=(const AdbDeviceServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks one). Error text, empty on success.
  std::string start(uint16_t port);
  void stop();
  uint16_t port() const { return port_; }

 private:
  struct Session;
  void acceptLoop();

  SimRoot root_;
  std::string serial_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Session>> sessions_;
};

}  // namespace sim
