#pragma once
// One simulated phone "BENCH" on ADB behind a bridge server on a free loopback port, with the
// shared device pointed at it, in a scratch folder removed at the end; for benchmarks that move
// files over the bridge.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../tests/common/free_port.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"

namespace benchsupport {

// No bridge tool of this machine is run by the product's code in a benchmark: without a tool
// folder set in code the system's adb would be found on the PATH and start its server on the
// standard port, where it would outlive the benchmark. An empty tool folder and a free base
// port keep every such path away from it.
inline void keepBridgeToolsAway(const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch / "no-tools");
  VLBridgeSettings::shared().setToolFolder((scratch / "no-tools").string());
  VLBridgeSettings::shared().setAdbBasePort(testcommon::freeLoopbackPort());
  VLBridgeSettings::shared().setVdbBasePort(testcommon::freeLoopbackPort());
}

struct SimBridgeEnv {
  std::filesystem::path dir;
  std::unique_ptr<sim::SimRoot> root;
  std::unique_ptr<sim::BridgeServer> server;

  explicit SimBridgeEnv(const std::string& prefix) {
    dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "local");
    keepBridgeToolsAway(dir);
    root = std::make_unique<sim::SimRoot>(dir / "sim");
    root->create();
    auto phone = sim::PhoneState::sample("BENCH");
    phone.mode = sim::BridgeMode::Adb;
    root->addPhone(phone, false);
    root->plug("BENCH");
    server = std::make_unique<sim::BridgeServer>(*root, sim::BridgeKind::Adb);
    server->start(0);
    auto shared = VLDevice::sharedInstance();
    shared->setVdbOn(false);
    shared->setAdbOn(true);
    shared->setDevicePort(server->port());
  }
  ~SimBridgeEnv() {
    server->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SimBridgeEnv(const SimBridgeEnv&) = delete;
  SimBridgeEnv& operator=(const SimBridgeEnv&) = delete;
};

}  // namespace benchsupport
