#pragma once
// A simulator root in a temporary folder with in-process ADB and VDB bridge servers on free
// ports, a private HOME (port files) and standard-folder root, and the device link's settings
// pointed at them. Never touches the default bridge ports. The base ports of the servers the
// application starts itself come with their whole adoption window, which no other test uses.

#include <filesystem>
#include <memory>
#include <string>

#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"

namespace dltest {

class SimFixture {
 public:
  SimFixture();
  ~SimFixture();

  const std::filesystem::path& dir() const { return dir_; }
  sim::SimRoot& root() { return root_; }

  // Adds a plugged sample phone (maker phone, region CN, app not installed).
  sim::PhoneState addPhone(const std::string& serial, sim::BridgeMode mode = sim::BridgeMode::Both);
  // Installs the service app at the given version and marks it as not running.
  void installService(const std::string& serial, const std::string& versionCode);

  void startServers();
  void stopServers();
  uint16_t adbPort() const;
  uint16_t vdbPort() const;
  // Sync streams both servers are serving now.
  int syncStreamsOpen() const {
    return (adb_ ? adb_->syncStreamsOpen() : 0) + (vdb_ ? vdb_->syncStreamsOpen() : 0);
  }
  // Points the shared device model at one server.
  void useAdb();
  void useVdb();

  // A fake app file in the resource folder.
  void writeApk(const std::string& fileName, const std::string& versionCode);

  // A free TCP port on loopback (nothing listens there).
  static uint16_t freePort();
  // True when the simulator's bridge executable is available.
  static bool haveBridgeTool();
  static std::string bridgeTool();

 private:
  std::filesystem::path dir_;
  sim::SimRoot root_;
  std::unique_ptr<sim::BridgeServer> adb_, vdb_;
  std::string oldHome_;
};

}  // namespace dltest
