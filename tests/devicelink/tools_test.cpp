// The tool runner's command lines and output rules, with stand-in "adb" / "vdb" scripts that
// record their arguments (no server is started, no port is touched).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "devicelink/ADBTools.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<dltest::SimFixture>();
    bin_ = fx_->dir() / "fakebin";
    fs::create_directories(bin_);
    log_ = fx_->dir() / "calls.log";
    for (const char* name : {"adb", "vdb"}) {
      writeTool(name, std::string("echo \"") + name + " $*\" >> '" + log_.string() + "'\n");
    }
    VLBridgeSettings::shared().setToolFolder(bin_.string());
  }
  void writeTool(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::unique_ptr<dltest::SimFixture> fx_;
  fs::path bin_, log_;
};

TEST_F(Tools, ServerCommandLinesAndPortFiles) {
  auto& t = ADBTools::sharedInstance();
  t.startServerByBundleWithPort("6037", 1);
  t.startServerByBundle(5037, "adb");
  t.startServerByBundle(5047, "adb");  // a moved base port is passed on
  EXPECT_EQ(calls(), (std::vector<std::string>{"vdb -P 6037 start-server", "adb start-server", "adb -P 5047 start-server"}));
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "6037");
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "5047");
}

TEST_F(Tools, QuitKillsRecordedPortsThenTheFirstFiveOfEach) {
  auto& s = VLBridgeSettings::shared();
  s.setAdbBasePort(5037);  // stand-in tools: nothing real is killed
  s.setVdbBasePort(6037);
  ADBTools::writePortToFile("6047", 1);
  ADBTools::writePortToFile("5037", 0);
  VLConnectManager::Options o;
  o.startMonitor = o.startTimer = o.startServers = false;
  o.usbMonitor = platform::createSimulatedUsbMonitor((fx_->dir() / "none.json").string());
  auto m = VLConnectManager::create(std::move(o));
  m->killAdbAndVdbPort();
  std::vector<std::string> want = {"vdb -P 6047 kill-server", "adb -P 5037 kill-server"};
  for (int i = 0; i < 5; ++i) {
    want.push_back("adb -P " + std::to_string(5037 + 10 * i) + " kill-server");
    want.push_back("vdb -P " + std::to_string(6037 + 10 * i) + " kill-server");
  }
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  m->shutdown();
}

TEST_F(Tools, OutputRules) {
  auto& t = ADBTools::sharedInstance();
  writeTool("adb", "echo 'only on stderr' 1>&2\n");
  EXPECT_EQ(t.execCmdWithPath({"x"}, "adb").value_or(""), "only on stderr\n");
  writeTool("adb", "echo 'error: closed'; exit 1\n");
  EXPECT_EQ(t.execCmdWithPath({"x"}, "adb").value_or(""), "error: closed\n");  // judged by its text
  writeTool("adb", "printf '\\377\\376'\n");
  EXPECT_FALSE(t.execCmdWithPath({"x"}, "adb"));  // not UTF-8: none, not "Failed task"
  EXPECT_FALSE(t.execCmdWithPath({"x"}, "nosuchtool"));
  // A streamed run hands over its chunks in order.
  VLDevice::sharedInstance()->setVdbOn(false);
  writeTool("adb", "echo 12%; sleep 0.2; echo 47%; sleep 0.2; echo '1 file pulled'\n");
  t.setExecCmdPath();
  std::string all;
  t.excuteCmdWithArg(std::vector<std::string>{"pull"}, [&](const std::string& c) { all += c; });
  EXPECT_EQ(all, "12%\n47%\n1 file pulled\n");
  // Cancel with none stops the run started last, from another thread.
  writeTool("adb", "echo start; sleep 30\n");
  t.setExecCmdPath();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.cancelTask(nullptr);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(t.execCmd({"x"}).value_or(""), "start\n");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(t.currentTask());
}

}  // namespace

namespace {

TEST_F(Tools, AuthorizationRestartRunsOnceAtATime) {
  VLConnectManager::Options o;
  o.startMonitor = o.startTimer = o.startServers = false;
  o.usbMonitor = platform::createSimulatedUsbMonitor((fx_->dir() / "none.json").string());
  auto m = VLConnectManager::create(std::move(o));
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(false);
  shared->setDevicePort(5037);  // stand-in tools only
  ADBTools::sharedInstance().setExecCmdPath();
  m->devicePopAuth();
  m->devicePopAuth();
  for (int i = 0; i < 100 && calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls(), (std::vector<std::string>{"adb -P 5037 kill-server", "adb -P 5037 start-server"}));
  m->shutdown();
}

}  // namespace
