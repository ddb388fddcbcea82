// One simulated phone "SN1" behind a running bridge server, for sync transfer tests; the
// parameter picks the bridge (true: VDB with its login done, false: ADB). A local folder
// holds the computer's side of each transfer.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sim_fixture.h"
#include "sim/SimRoot.h"

namespace dltest {

// n bytes of a fixed pseudo-random sequence picked by seed.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
