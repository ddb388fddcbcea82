#pragma once
// Debian's adb server of a benchmark's own (a free loopback port, a throw-away HOME, stopped at
// the end) attached to a simulated phone's debug-bridge transport (sim::AdbDeviceServer): the
// route of a real phone. timed() runs Debian's adb client through it; route() sends our own
// bridge transfers through the same server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/free_port.h"
#include "common/system_adb_watch.h"
#include "devicelink/VLDevice.h"
#include "sim/AdbDevice.h"
#include "sim/SimRoot.h"

namespace benchadb {

// Where the phone's end of the transport runs: in the benchmark's process, or in a process of
// its own (the simulator's "adbd" command), as a real phone is to both the app and adb's client.
// In this process, the phone's threads share it with our side alone, not with adb's client.
enum class PhoneEnd { InThisProcess, OwnProcess };

class DebianAdbServer {
 public:
  // `home` is a folder of the benchmark's own (made here). ok() tells whether the phone attached.
  DebianAdbServer(const sim::SimRoot& root, const std::string& serial, const std::filesystem::path& home,
                  PhoneEnd end = PhoneEnd::InThisProcess)
      : device_(root, serial) {
    if (!std::filesystem::exists("/usr/bin/adb")) return;
    const int phonePort = end == PhoneEnd::OwnProcess ? startOwnPhone(root, serial) : startHere();
    if (phonePort <= 0) return;
    home_ = home.string();
    std::filesystem::create_directories(home_);
    port_ = std::to_string(testcommon::freeLoopbackPort());
    target_ = "127.0.0.1:" + std::to_string(phonePort);
    // Stopped at the end below; should this process die first, a watcher stops it then.
    testcommon::stopSystemAdbServersWhenThisProcessEnds(port_);
    run("start-server");
    run("connect " + target_);
    for (int i = 0; i < 50; ++i) {
      if (run("-s " + target_ + " get-state") == 0) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~DebianAdbServer() {
    if (!port_.empty()) run("kill-server");
  }
  DebianAdbServer(const DebianAdbServer&) = delete;
  DebianAdbServer& operator=(const DebianAdbServer&) = delete;

  bool ok() const { return ok_; }
  // The server's port, and the phone's serial as the server knows it.
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(port_)); }
  const std::string& target() const { return target_; }

  // Seconds of "adb -s <phone> <args>"; a failure is printed with adb's own words and gives -1.
  double timed(const std::string& args) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = run("-s " + target_ + " " + args);
    if (rc == 0) return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream log(home_ + "/adb.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::printf("  adb %s failed: %s\n", args.substr(0, args.find(' ')).c_str(), text.c_str());
    return -1;
  }

  // While it lives, our bridge transfers go through this server (the shared device's bridge
  // port); the caller names the phone by target().
  class Route {
   public:
    Route(const DebianAdbServer& adb, uint64_t back) : back_(back) {
      VLDevice::sharedInstance()->setDevicePort(adb.port());
    }
    ~Route() { VLDevice::sharedInstance()->setDevicePort(back_); }
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

   private:
    uint64_t back_;
  };

 private:
  int startHere() { return device_.start(0).empty() ? device_.port() : 0; }
  // The simulator's transport for the same phone in a process of its own; its port, or 0.
  int startOwnPhone(const sim::SimRoot& root, const std::string& serial) {
#ifdef TAVIK_SIM_CLI
    ownPhone_ = std::make_unique<testcommon::ChildProcess>();
    if (!ownPhone_->start({TAVIK_SIM_CLI, "adbd", root.path().string(), serial, "0"})) return 0;
    const std::string said = "phone " + serial + " waits for adb connect 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = ownPhone_->read();
      const auto at = ownPhone_->text().find(said);
      if (at != std::string::npos && ownPhone_->text().find('\n', at) != std::string::npos)
        return std::atoi(ownPhone_->text().c_str() + at + said.size());
      if (!open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#else
    (void)root;
    (void)serial;
#endif
    return 0;
  }

  int run(const std::string& args) {
    const std::string cmd =
        "HOME='" + home_ + "' /usr/bin/adb -P " + port_ + " " + args + " >'" + home_ + "/adb.log' 2>&1";
    return std::system(cmd.c_str());
  }

  sim::AdbDeviceServer device_;
  std::unique_ptr<testcommon::ChildProcess> ownPhone_;
  std::string home_, port_, target_;
  bool ok_ = false;
};

}  // namespace benchadb
