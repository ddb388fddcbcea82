// Our bridge client against the real debug-bridge server of Debian's "adb" package, on a
// free port: version, device list, start and kill, adoption, and a simulated phone attached
// with host:connect carrying shell, sync and the connect road.
// Skipped (with a message) where /usr/bin/adb is not installed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devicelink/ADBTools.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "common/system_adb_watch.h"
#include "devicelink/support/sim_fixture.h"
#include "platform/port_query.h"
#include "sim/AdbDevice.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char* kRealAdb = "/usr/bin/adb";

// SetUp returns early where adb is missing, so fx_ stays null and the test body is not run.
// Otherwise each test has a fixture and a port of its own, and TearDown stops the server on that
// port.
class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealAdb, X_OK) != 0) {
      GTEST_SKIP() << "Debian's adb package is not installed (apt-get install adb): real-server test skipped";
    }
    // Comes before the settings below: the fixture's constructor resets them and points the tool
    // folder at the simulator's tools, which would undo the real tool's folder and port.
    fx_ = std::make_unique<dltest::SimFixture>();
    // The server's log goes with the fixture's folder, not into the system's temporary folder.
    ::setenv("ANDROID_ADB_LOG_PATH", (fx_->dir() / "adb.log").c_str(), 1);
    VLBridgeSettings::shared().setToolFolder("/usr/bin");
    port_ = dltest::SimFixture::freePort();
    testcommon::stopSystemAdbServersWhenThisProcessEnds(std::to_string(port_));
    // The base port is the port the tests start the server on, so the port file and the adoption
    // check for index 0 can both be compared with port_.
    VLBridgeSettings::shared().setAdbBasePort(port_);
    auto shared = VLDevice::sharedInstance();
    shared->setVdbOn(false);
    shared->setAdbOn(true);
    shared->setDevicePort(port_);
  }
  void TearDown() override {
    // gtest calls TearDown even after a skip in SetUp, and then there is nothing to stop.
    if (!fx_) return;
    // The server is stopped while the settings and the folder with its log still exist; destroying
    // the fixture resets the one and removes the other.
    ADBTools::sharedInstance().killServerByBundleWithPort(std::to_string(port_), "adb");
    fx_.reset();
    ::unsetenv("ANDROID_ADB_LOG_PATH");
  }
  // Polls until the port is listening (want true) or free (want false): 200 tries 50 ms apart, so
  // it gives up with false after about 10 seconds.
  static bool waitListening(uint16_t port, bool want) {
    for (int i = 0; i < 200; ++i) {
      if (platform::port_query::isListeningOnLoopback(port) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::unique_ptr<dltest::SimFixture> fx_;
  uint16_t port_ = 0;
};

TEST_F(RealAdb, VersionDevicesStartKillAndAdoption) {
  auto& tools = ADBTools::sharedInstance();
  tools.startServerByBundleWithPort(std::to_string(port_), 0);
  ASSERT_TRUE(waitListening(port_, true));
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), std::to_string(port_));

  VLADBCmd cmd;
  std::string out;
  ASSERT_EQ(cmd.runCommondSync("host:version", nullptr, out), 0);
  EXPECT_EQ(out.size(), 4u);  // the version as 4 hex digits after the cuts
  auto list = VLADBCommunication::getDevices();
  // A missing list means no usable reply, an empty one means a reply without phones; the assertion
  // also guards the dereference below.
  ASSERT_TRUE(list);  // "OKAY0000": a reply, and no phone
  EXPECT_TRUE(list->empty());

  // A running "adb" that listens in the window is adopted, not started again.
  auto m = VLConnectManager::create([] {
    VLConnectManager::Options o;
    // With the monitor, timer and server starts switched off, the test itself makes the call that
    // adopts the server.
    o.startMonitor = o.startTimer = o.startServers = false;
    o.usbMonitor = platform::createSimulatedUsbMonitor("/nonexistent/devices.json");
    return o;
  }());
  // Overwrites the port recorded by the first start, so that finding port_ in the file again
  // proves the adoption wrote it.
  ADBTools::writePortToFile("0", 0);
  EXPECT_EQ(m->startServerByBundle(0), "adb");
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), std::to_string(port_));

  EXPECT_FALSE(m->portADBPortKilledStatus(std::to_string(port_)));
  tools.killServerByBundleWithPort(std::to_string(port_), "adb");
  // The port may stay open for a moment after the kill, and the killed status is expected to be
  // true only once nothing listens there.
  ASSERT_TRUE(waitListening(port_, false));
  EXPECT_TRUE(m->portADBPortKilledStatus(std::to_string(port_)));
  VLADBCmd after;
  out.clear();
  // The same request that returned 0 above has to report -1000 now that no server answers.
  EXPECT_EQ(after.runCommondSync("host:version", nullptr, out), -1000);
  m->shutdown();
}

TEST_F(RealAdb, SimulatedPhoneThroughTheRealServer) {
  VLDevice::setWaitScaleForTesting(0.2);
  fx_->addPhone("SN1", sim::BridgeMode::Adb);
  fx_->installService("SN1", "1100000721");
  sim::AdbDeviceServer phone(fx_->root(), "SN1");
  ASSERT_EQ(phone.start(0), "");
  ADBTools::sharedInstance().startServerByBundleWithPort(std::to_string(port_), 0);
  ASSERT_TRUE(waitListening(port_, true));

  // The real server names a phone attached over TCP by its address and port, so from here on this
  // string is the serial, while "SN1" only names the phone inside the simulator.
  const std::string serial = "127.0.0.1:" + std::to_string(phone.port());
  std::optional<std::string> out, err;
  // No serial is passed because the phone is not attached yet. The output is not checked: the
  // device list below decides whether the connect worked.
  VLADBCommunication::handleShellCommand("host:connect:" + serial, std::nullopt, out, err);
  std::shared_ptr<VLDevice> device;
  // Up to 100 tries with 100 ms between them. A missing list just costs a try, and a phone listed
  // in another state than online is passed over until it gets there.
  for (int i = 0; i < 100 && !device; ++i) {
    if (auto list = VLADBCommunication::getDevices()) {
      for (auto& d : *list) {
        if (d->serialno() == serial && d->deviceStatus() == DEVICE_STATUS_ONLINE) device = d;
      }
    }
    if (!device) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(device) << "the real server did not attach the simulated phone";

  EXPECT_EQ(VLADBCommunication::getDeviceAndroidVersion(serial).value_or(""), "11");
  EXPECT_EQ(VLADBCommunication::getUserID(serial), 0);

  // Sync through the real server.
  fs::path src = fx_->dir() / "up.bin";
  // Larger than the 64 KiB a sync data block can hold: 200000 = 3 * 65536 + 3392, so the transfer
  // takes at least four blocks each way.
  std::string content(200000, 'q');
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the push reads it.
  std::ofstream(src, std::ios::binary) << content;
  EXPECT_EQ(VLADBCommunication::push(src.string(), "/sdcard/up.bin", serial), 0);
  fs::path dst = fx_->dir() / "down.bin";
  EXPECT_EQ(VLADBCommunication::pull("/sdcard/up.bin", dst.string(), serial), 0);
  std::ifstream in(dst, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  // The connect road through the real server.
  auto m = VLConnectManager::create([&] {
    VLConnectManager::Options o;
    o.startMonitor = o.startTimer = o.startServers = false;
    o.usbMonitor = platform::createSimulatedUsbMonitor(fx_->root().devicesFile().string());
    return o;
  }());
  device->setAdbOn(true);
  // The monitor is off, so the manager is handed the phone found above instead of discovering it.
  m->setDeviceList({device});
  int32_t rc = m->onEventConnect();
  EXPECT_EQ(rc, 0);
  m->shutdown();
  // The scale is set through a static function and would otherwise carry over into later tests of
  // this process.
  VLDevice::setWaitScaleForTesting(1.0);
}

}  // namespace
