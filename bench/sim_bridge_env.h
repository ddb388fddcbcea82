#pragma once
// One simulated phone "BENCH" on ADB behind a bridge server on a free loopback port, with the
// shared device pointed at it, in a scratch folder removed at the end; for benchmarks that move
// files over the bridge.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "devicelink/VLDevice.h"
#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"

namespace benchsupport {

struct SimBridgeEnv {
  std::filesystem::path dir;
  std::unique_ptr<sim::SimRoot> root;
  std::unique_ptr<sim::BridgeServer> server;

  explicit SimBridgeEnv(const std::string& prefix) {
    dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "local");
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
