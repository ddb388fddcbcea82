// One simulated phone "SN1" behind a running bridge server, for sync transfer tests; the
// parameter picks the bridge (true: VDB with its login done, false: ADB). A local folder
// holds the computer's side of each transfer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sim_fixture.h"
#include "sim/SimRoot.h"

namespace dltest {

class PhoneSyncTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<SimFixture>();
    fx_->addPhone("SN1", GetParam() ? sim::BridgeMode::Vdb : sim::BridgeMode::Adb);
    fx_->startServers();
    if (GetParam()) {
      fx_->useVdb();
      ASSERT_EQ(VLVDBAuthTool::sharedInstance().vdbauth_connect("SN1"), 0);
    } else {
      fx_->useAdb();
    }
    local_ = fx_->dir() / "local";
    std::filesystem::create_directories(local_);
  }
  std::filesystem::path phoneFile(const std::string& phonePath) {
    return *sim::resolvePhonePath(fx_->root().storageDir("SN1"), phonePath);
  }
  std::unique_ptr<SimFixture> fx_;
  std::filesystem::path local_;
};

}  // namespace dltest
