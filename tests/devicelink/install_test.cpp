// App installation (VDB push + package manager, the adb tool and its fallback), the tool pull,
// and the device record's own rules.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devicelink/ADBTools.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each row of the table sets up a simulated phone that may refuse an install, runs the install
// over VDB or the adb tool, and checks the answer code, the verify-failed flag and the package the
// phone ends up with. The tool pull test then copies a file from such a phone and looks at what is
// left on disk after success and after failure. The last test drives bare device records, whose
// verify-failed flag is kept per serial. The install and pull tests touch process-wide state (the
// shared device, the link hooks, the environment), so they put it back at the end.
struct InstallCase {
  const char* name;
  bool vdb;
  sim::BridgeMode mode;
  std::string fault;
  uint32_t expect;
  // Expected flag once the install is over. It is true only where VDB verification failed and no
  // ADB link could take over.
  bool flagAfter;
};

// GoogleTest finds this by argument lookup and shows the row's name in failure output instead of
// the raw bytes of the struct.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Install : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Install, AnswersItsCode) {
  const auto& c = GetParam();
  if (!dltest::SimFixture::haveBridgeTool()) GTEST_SKIP() << "the simulator's bridge tool was not built";
  dltest::SimFixture fx;
  fx.addPhone("SN1", c.mode);
  fx.root().updatePhone("SN1", [&](sim::PhoneState& p) {
    p.faults.installFailure = c.fault;
    return true;
  });
  fx.startServers();
  // The adb tool talks to the ADB server through its port option: run it against ours.
  ADBTools::writePortToFile(std::to_string(fx.adbPort()), 0);
  fx.writeApk(kTavikApkChinese, "1100000721");
  auto shared = VLDevice::sharedInstance();
  shared->setSerialno("SN1");
  // The serial has to be set first, because the flag is stored under it. Clearing it here means
  // the value checked below comes from this install.
  shared->setIsInstallApkVdbVerifyFailed(false);
  if (c.vdb) {
    fx.useVdb();
    // Decides whether a fallback exists: the same INSTALL_VDB_VERIFY_FAILED fault ends in code 6
    // with the flag set on a Vdb phone, but in code 0 with the flag clear on a Both phone.
    shared->setAdbOn(c.mode == sim::BridgeMode::Both);
    ASSERT_EQ(VLVDBAuthTool::sharedInstance().vdbauth_connect("SN1"), 0);
  } else {
    fx.useAdb();
  }
  // A child process inherits the environment, so the adb tool finds the simulator's server; the
  // variable is removed right after the install to keep it out of later tests.
  setenv("ANDROID_ADB_SERVER_PORT", std::to_string(fx.adbPort()).c_str(), 1);
  std::optional<std::string> err;
  uint32_t code = VLADBCommunication::install("SN1", VLBridgeSettings::shared().resourcePath(kTavikApkChinese), err);
  unsetenv("ANDROID_ADB_SERVER_PORT");
  EXPECT_EQ(code, c.expect);
  EXPECT_EQ(shared->isInstallApkVdbVerifyFailed(), c.flagAfter);
  if (c.expect == 0) {
    // The phone's state is loaded afresh, so a zero code alone does not pass: the package must be
    // there with the version that was written into the APK.
    auto phone = fx.root().loadPhone("SN1");
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->packages.count(sim::kServicePackage));
    EXPECT_EQ(phone->packages.at(sim::kServicePackage).versionCode, "1100000721");
  } else {
    EXPECT_TRUE(err.has_value());
  }
  shared->setIsInstallApkVdbVerifyFailed(false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Install,
    ::testing::Values(InstallCase{"adb_ok", false, sim::BridgeMode::Adb, "", 0, false},
                      InstallCase{"adb_storage", false, sim::BridgeMode::Adb, "INSTALL_FAILED_INSUFFICIENT_STORAGE", 2, false},
                      InstallCase{"adb_cancelled", false, sim::BridgeMode::Adb, "INSTALL_CANCELED_BY_USER", 1, false},
                      InstallCase{"adb_incompatible", false, sim::BridgeMode::Adb, "INSTALL_FAILED_UPDATE_INCOMPATIBLE", 3,
                                  false},
                      InstallCase{"vdb_ok", true, sim::BridgeMode::Vdb, "", 0, false},
                      InstallCase{"vdb_older_sdk", true, sim::BridgeMode::Vdb, "INSTALL_FAILED_OLDER_SDK", 5, false},
                      InstallCase{"vdb_verify_no_adb", true, sim::BridgeMode::Vdb, "INSTALL_VDB_VERIFY_FAILED", 6, true},
                      InstallCase{"vdb_verify_adb_fallback", true, sim::BridgeMode::Both, "INSTALL_VDB_VERIFY_FAILED", 0,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolPull, WritesUnderATemporaryNameAndRenamesOnSuccessOnly) {
  if (!dltest::SimFixture::haveBridgeTool()) GTEST_SKIP() << "the simulator's bridge tool was not built";
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  fx.startServers();
  fx.useAdb();
  ADBTools::sharedInstance().setExecCmdPath();
  auto phoneFile = *sim::resolvePhonePath(fx.root().storageDir("SN1"), "/sdcard/tool.bin");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the pull reads it.
  std::ofstream(phoneFile, std::ios::binary) << std::string(300000, 'z');
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  device->setDeviceStatus(DEVICE_STATUS_ONLINE);
  VLProtocolLinkHooks hooks;
  // The lambda holds its own shared pointer, so the record lives until the hooks are replaced at
  // the end of the test.
  hooks.getAuthDevice = [device] { return device; };
  VLProtocolLink::install(hooks);
  setenv("ANDROID_ADB_SERVER_PORT", std::to_string(fx.adbPort()).c_str(), 1);

  fs::path dst = fx.dir() / "out" / "tool.bin";
  std::ofstream(fx.dir() / "placeholder");
  fs::create_directories(dst.parent_path());
  // An existing 3-byte target shows that a successful pull replaces the file: the size must be
  // 300000 afterwards.
  std::ofstream(dst) << "old";
  std::vector<int> progress;
  VLADBCmd cmd;
  EXPECT_TRUE(cmd.pullFileFromRemotePath("/sdcard/tool.bin", dst.string(), [&](int p) { progress.push_back(p); }));
  EXPECT_EQ(fs::file_size(dst), 300000u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  fs::path missing = fx.dir() / "out" / "missing.bin";
  EXPECT_FALSE(cmd.pullFileFromRemotePath("/sdcard/not-there.bin", missing.string(), nullptr));
  EXPECT_FALSE(fs::exists(missing));
  // One sweep covers both pulls, as they share this directory: neither may leave a partial file
  // behind.
  for (auto& e : fs::directory_iterator(dst.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
  // Without an online ADB session the tool pull does nothing.
  device->setVdbOn(true);
  // This remote file was pulled successfully above, so the refusal comes from the VDB switch and
  // not from the path.
  EXPECT_FALSE(cmd.pullFileFromRemotePath("/sdcard/tool.bin", (fx.dir() / "x").string(), nullptr));
  unsetenv("ANDROID_ADB_SERVER_PORT");
  VLProtocolLink::install({});
}

TEST(DeviceRecord, DefaultsAndTheVerifyFailedFlagPerSerial) {
  dltest::SimFixture fx;  // private user defaults
  VLDevice d;
  EXPECT_EQ(d.devicePort(), 5037u);
  EXPECT_EQ(d.deviceStatus(), 0);
  EXPECT_EQ(d.m_portType(), 0);
  EXPECT_FALSE(d.vdbOn() || d.adbOn() || d.connectIsSuccess() || d.connectingRemove());
  EXPECT_FALSE(d.isInstallApkVdbVerifyFailed());
  int seen = 0;
  d.addVerifyFailedObserver([&](bool) { ++seen; });
  d.setIsInstallApkVdbVerifyFailed(true);  // no serial: nothing stored
  EXPECT_FALSE(d.isInstallApkVdbVerifyFailed());
  d.setSerialno("A");
  d.setIsInstallApkVdbVerifyFailed(true);
  EXPECT_TRUE(d.isInstallApkVdbVerifyFailed());
  VLDevice other;
  other.setSerialno("B");
  EXPECT_FALSE(other.isInstallApkVdbVerifyFailed());
  VLDevice again;  // a later run with the same phone
  again.setSerialno("A");
  EXPECT_TRUE(again.isInstallApkVdbVerifyFailed());
  // Equals the two setter calls made on d, counting the one without a serial that stored nothing.
  EXPECT_EQ(seen, 2);
  std::string text = "SN";
  d.setSerialno(text);
  text += "changed";
  // The record keeps its own copy, so changing the caller's string later has no effect on it.
  EXPECT_EQ(d.serialno(), "SN");
  // One shared instance, also when first reached from many threads.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock; the joins
  // come before the reads.
  std::vector<VLDevice*> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = VLDevice::sharedInstance().get(); });
  for (auto& t : threads) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
