/*
 * Gives a test a private simulator world and points the process-wide state at it: HOME, the bridge
 * settings, the login tool and the shared device. The constructor sets all this up but starts no
 * server; a test adds its phones, calls startServers and then useAdb or useVdb, which copy the
 * running server's port into the shared device. The destructor stops the servers, resets the
 * settings and deletes the folder. Because that state belongs to the process, two fixtures must
 * not be alive at once.
 */
#include "devicelink/support/sim_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "common/bridge_waits.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/standard_folders.h"
#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"
#include "common/free_port.h"

namespace fs = std::filesystem;

namespace dltest {

namespace {
// The process id keeps parallel test programs apart and the counter keeps fixtures of one process
// apart, as in "dl-4242-2-58113" for the third. The random part matters when a process id comes
// round again, since create_directories accepts a folder that already exists.
fs::path makeTempDir() {
  static std::atomic<int> n{0};
  std::random_device rd;
  fs::path p = fs::temp_directory_path() /
               ("dl-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + std::to_string(rd() % 100000));
  fs::create_directories(p);
  return p;
}
}  // namespace

uint16_t SimFixture::freePort() {
  return testcommon::freeLoopbackPort();
}

std::string SimFixture::bridgeTool() { return TAVIK_TEST_SIM_BRIDGE; }
bool SimFixture::haveBridgeTool() { return !bridgeTool().empty() && ::access(bridgeTool().c_str(), X_OK) == 0; }

// dir_ is declared before root_ in the class, so it is ready when root_ takes its path from it.
SimFixture::SimFixture() : dir_(makeTempDir()), root_(dir_ / "sim") {
  std::string err = root_.create(haveBridgeTool() ? fs::path(bridgeTool()) : fs::path(), {fs::path(TAVIK_TEST_VDB_KEY_DIR)});
  EXPECT_EQ(err, "");
  fs::create_directories(dir_ / "home" / "Documents");
  fs::create_directories(dir_ / "resources");
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  if (const char* h = std::getenv("HOME")) oldHome_ = h;
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  platform::setStandardFoldersRoot((dir_ / "home").string());
  auto& s = VLBridgeSettings::shared();
  // The reset comes first; further down it would wipe the values set here.
  s.reset();
  s.setToolFolder(root_.binDir().string());
  s.setResourceFolder((dir_ / "resources").string());
  s.setVdbPrivateKeyPath((fs::path(TAVIK_TEST_VDB_KEY_DIR) / "vdb_private.pem").string());
  // The manager adopts a running server of the tool's name on any port of the window above
  // its base port: the whole window is this fixture's, so no other test's server (the
  // simulator's tool tests start "adb" and "vdb" servers on ports of their own) can sit there
  // and be taken for the one the manager starts, nor be stopped by this test's kills.
  s.setAdbBasePort(testcommon::freeBridgeBasePort());
  s.setVdbBasePort(testcommon::freeBridgeBasePort());
  s.setAdbForwardPort(freePort());
  s.setVdbForwardPort(freePort());
  s.setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
  // Follows the key path set above, so the reload can use this fixture's key.
  VLVDBAuthTool::sharedInstance().reloadKey();
  VLVDBAuthTool::sharedInstance().resetTable();
  sim::resetAllVerifiers();
  // The shared device outlives each fixture, so values left by an earlier test are cleared; both
  // bridges stay off until a test picks one.
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(false);
  shared->setAdbOn(false);
  shared->setSerialno("");
  shared->setIsChineseVersion(false);
  VLProtocolLink::install({});
}

SimFixture::~SimFixture() {
  stopServers();
  VLBridgeSettings::shared().reset();
  platform::setStandardFoldersRoot("");
  if (!oldHome_.empty()) ::setenv("HOME", oldHome_.c_str(), 1);
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, and an exception leaving a
  // destructor would end the process.
  fs::remove_all(dir_, ec);
}

// Returns a copy read back after plugging in; changing it does not change the phone, which goes
// through root().updatePhone.
sim::PhoneState SimFixture::addPhone(const std::string& serial, sim::BridgeMode mode) {
  auto p = sim::PhoneState::sample(serial);
  p.mode = mode;
  EXPECT_EQ(root_.addPhone(p, false), "");
  root_.plug(serial);
  return *root_.loadPhone(serial);
}

void SimFixture::installService(const std::string& serial, const std::string& versionCode) {
  root_.installPackage(serial, sim::kServicePackage, versionCode);
  root_.setServiceRunning(serial, false);
}

// A failed ASSERT leaves only this function, so the calling test goes on unless it checks for the
// failure itself.
void SimFixture::startServers() {
  adb_ = std::make_unique<sim::BridgeServer>(root_, sim::BridgeKind::Adb);
  vdb_ = std::make_unique<sim::BridgeServer>(root_, sim::BridgeKind::Vdb);
  ASSERT_EQ(adb_->start(0), "");
  ASSERT_EQ(vdb_->start(0), "");
}

// May be called again, as the destructor does after a test's own call: the pointers are null by
// then, and both ports read 0.
void SimFixture::stopServers() {
  if (adb_) adb_->stop();
  if (vdb_) vdb_->stop();
  adb_.reset();
  vdb_.reset();
}

uint16_t SimFixture::adbPort() const { return adb_ ? adb_->port() : 0; }
uint16_t SimFixture::vdbPort() const { return vdb_ ? vdb_->port() : 0; }

// Needs startServers first, otherwise the device port becomes 0.
void SimFixture::useAdb() {
  auto d = VLDevice::sharedInstance();
  d->setVdbOn(false);
  d->setAdbOn(true);
  d->setDevicePort(adbPort());
}

// Touches only the VDB flag, so an ADB flag set by useAdb stays on.
void SimFixture::useVdb() {
  auto d = VLDevice::sharedInstance();
  d->setVdbOn(true);
  d->setDevicePort(vdbPort());
}

void SimFixture::writeApk(const std::string& fileName, const std::string& versionCode) {
  sim::writeFakeApk(dir_ / "resources" / fileName, sim::kServicePackage, versionCode);
}

}  // namespace dltest
