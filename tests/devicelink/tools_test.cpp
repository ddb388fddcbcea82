// The tool runner's command lines and output rules, with stand-in "adb" / "vdb" scripts that
// record their arguments (no server is started, no port is touched).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/wait.h"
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
  // A home without a Documents folder gets one for the port file.
  fs::remove_all(fs::path(std::getenv("HOME")) / "Documents");
  EXPECT_TRUE(ADBTools::writePortToFile("5057", 0));
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "5057");
}

TEST_F(Tools, QuitStopsNoServerItDidNotStart) {
  auto& s = VLBridgeSettings::shared();
  s.setAdbBasePort(5037);  // stand-in tools: nothing real is killed
  s.setVdbBasePort(6037);
  ADBTools::writePortToFile("6047", 1);
  ADBTools::writePortToFile("5037", 0);
  VLConnectManager::Options o;
  o.startMonitor = o.startTimer = o.startServers = false;
  o.usbMonitor = platform::createSimulatedUsbMonitor((fx_->dir() / "none.json").string());
  auto m = VLConnectManager::create(std::move(o));
  // The stand-in starts bring up no server: nothing is this process's to stop, whatever the
  // port files or the standard ports say.
  const int port = dltest::SimFixture::freePort();
  ADBTools::sharedInstance().startServerByBundle(port, "adb");
  m->killAdbAndVdbPort();
  EXPECT_EQ(calls(), std::vector<std::string>{"adb -P " + std::to_string(port) + " start-server"});
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  m->shutdown();
}

// From the start of the shut-down on, no road that starts a bridge server records its port: the
// files keep the shut-down's "0", and a home whose Documents folder has gone meanwhile (a late
// restart after the user's files were cleared) does not get it back.
TEST_F(Tools, AfterTheShutDownNoServerStartRecordsItsPort) {
  VLConnectManager::Options o;
  o.startMonitor = o.startTimer = o.startServers = false;
  o.usbMonitor = platform::createSimulatedUsbMonitor((fx_->dir() / "none.json").string());
  auto m = VLConnectManager::create(std::move(o));
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(true);
  shared->setDevicePort(6047);
  auto& t = ADBTools::sharedInstance();
  t.setExecCmdPath();
  ADBTools::writePortToFile("0", 1);  // as the shut-down leaves them
  ADBTools::writePortToFile("0", 0);
  ADBTools::setShuttingDown(true);
  struct Resume {
    ~Resume() { ADBTools::setShuttingDown(false); }
  } resume;
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"the start-up's starts", [&] { t.startServerByBundle(5037, "adb"), t.startServerByBundle(6037, "vdb"); }},
      {"starts on a port of their own",
       [&] { t.startServerByBundleWithPort("5047", 0), t.startServerByBundleWithPort("6057", 1); }},
      {"the lost link's restart", [&] { m->startServerByAuth(); }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    road();
    EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");
    EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  }
  const fs::path documents = fs::path(std::getenv("HOME")) / "Documents";
  fs::remove_all(documents);
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    road();
    EXPECT_FALSE(fs::exists(documents));
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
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
  const fs::path started = fx_->dir() / "started";
  writeTool("adb", "echo start; touch '" + started.string() + "'; sleep 30\n");
  t.setExecCmdPath();
  std::thread canceller([&] {
    testcommon::waitUntil([&] { return fs::exists(started); });  // its word is out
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
  ASSERT_TRUE(testcommon::waitUntil([&] { return calls().size() >= 2; }));
  // The second call was refused: nothing says a run will not come, so a while for one to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls(), (std::vector<std::string>{"adb -P 5037 kill-server", "adb -P 5037 start-server"}));
  m->shutdown();
}

}  // namespace

namespace {

// Every tool run has a bound: a tool that stays silent is ended with the children it started.
TEST_F(Tools, ASilentToolIsEndedWithItsProcessGroupOnTheTimeLimit) {
  auto& t = ADBTools::sharedInstance();
  const fs::path childPid = fx_->dir() / "child.pid";
  // The tool starts a child that would run for minutes, names it (one write of the whole line)
  // and waits for it in silence. The limit is short, and the run holds on it until the child
  // is named: however slowly the machine starts the shell and its child, the limit ends both.
  writeTool("adb", "sleep 300 &\necho $! > '" + childPid.string() + "'\nwait\n");
  long pid = 0;
  auto named = [&] {
    std::ifstream in(childPid);
    std::string line;
    return std::getline(in, line) && in.good() && (pid = std::atol(line.c_str())) > 0;
  };
  std::atomic<bool> held{false};
  t.setTimeLimitHold([&] {
    held = true;
    testcommon::waitUntil(named);
  });
  t.setTimeLimits(std::chrono::milliseconds(100), std::chrono::seconds(30));
  std::atomic<bool> ended{false};
  std::optional<std::string> out = "the run did not end";
  std::thread run([&] {
    out = t.execCmdWithPath({"shell", "x"}, "adb");
    ended = true;
  });
  const bool runEnded = testcommon::waitUntil([&] { return ended.load(); });
  // A run that never ended waits for the child's minutes: the child goes, and the run with it.
  if (!runEnded && named()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  run.join();
  t.setTimeLimitHold({});
  t.setTimeLimits(ADBTools::kToolTimeLimit, ADBTools::kInstallTimeLimit);
  EXPECT_TRUE(held) << "the run never reached its time limit";
  ASSERT_GT(pid, 0) << "the tool's child had not started when the run ended";
  EXPECT_TRUE(runEnded) << "the run outlived its time limit";
  EXPECT_FALSE(out) << "a run ended on its limit gives nothing";
  const bool gone = testcommon::waitUntil([&] {
    // A zombie still answers kill(0); its state letter in /proc says it has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return !stat || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  });
  EXPECT_TRUE(gone) << "the tool's child outlived the time limit";
  // Installs and transfers get the generous bound, other runs the short one.
  EXPECT_EQ(t.timeLimitFor({"-s", "SN", "install", "-r", "a.apk"}), ADBTools::kInstallTimeLimit);
  EXPECT_EQ(t.timeLimitFor({"-s", "SN", "push", "a", "/sdcard/a"}), ADBTools::kInstallTimeLimit);
  EXPECT_EQ(t.timeLimitFor({"-s", "SN", "pull", "-p", "/sdcard/a", "a"}), ADBTools::kInstallTimeLimit);
  EXPECT_EQ(t.timeLimitFor({"-P", "5037", "start-server"}), ADBTools::kToolTimeLimit);
}

// Nothing bundled: "adb" comes from the PATH; the maker's "vdb" is never looked up there, and
// the VDB road is then unavailable (no server is started for it).
TEST_F(Tools, WithoutABundledToolTheSystemAdbIsUsedAndVdbIsUnavailable) {
  const fs::path empty = fx_->dir() / "resources";
  fs::create_directories(empty);
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::optional<std::string>& v) : name(std::move(n)) {
      if (const char* o = std::getenv(name.c_str())) old = o;
      if (v) ::setenv(name.c_str(), v->c_str(), 1); else ::unsetenv(name.c_str());
    }
    ~Env() {
      if (old) ::setenv(name.c_str(), old->c_str(), 1); else ::unsetenv(name.c_str());
    }
  };
  Env path("PATH", "relative/bin:" + bin_.string() + ":/usr/bin:/bin");
  Env sim("TAVIK_SIM_ROOT", std::nullopt);
  auto& s = VLBridgeSettings::shared();
  s.setToolFolder(std::nullopt);
  s.setResourceFolder(empty.string());
  EXPECT_EQ(s.toolPath("adb"), (bin_ / "adb").string());
  EXPECT_EQ(s.toolPath("vdb"), "");
  EXPECT_FALSE(VLConnectManager::vdbToolAvailable());

  s.setAdbBasePort(dltest::SimFixture::freePort());
  VLConnectManager::Options o;
  o.startMonitor = o.startTimer = false;
  o.usbMonitor = platform::createSimulatedUsbMonitor((fx_->dir() / "none.json").string());
  auto m = VLConnectManager::create(std::move(o));  // starts the servers
  const auto c = calls();
  ASSERT_FALSE(c.empty());
  for (const auto& line : c) EXPECT_EQ(line.rfind("adb ", 0), 0u) << line;

  // A tool folder set in code is the only place looked.
  s.setToolFolder((fx_->dir() / "nowhere").string());
  EXPECT_EQ(s.toolPath("adb"), "");
  m->shutdown();
}

}  // namespace
