#include "simulated_phone_app.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/VLMainWindowController.h"
#include "app/VLTextFields.h"
#include "common/app_logs.h"
#include "common/bridge_waits.h"
#include "common/free_port.h"
#include "common/system_adb_watch.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/VLMainViewController.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLBridgeSettings.h"
#include "connection_ui/support/ui_test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace apponsim {

bool runsHere() {
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() <= 1) return true;
  const auto* info = unit.current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    ADD_FAILURE() << "this test's program is not known: " << ec.message();
    return false;
  }
  // The child runs this case alone; its output goes where this process's goes.
  const std::string filter = "--gtest_filter=" + name;
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::fflush(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    ADD_FAILURE() << "the case's own process did not start: " << std::strerror(rc);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in its own process (status " << status << ")";
  return false;
}

std::string shownCode(const fs::path& phoneDir) {
  std::ifstream in(phoneDir / "service.json");
  if (!in) return {};
  const auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() ? j.value("verify_code", std::string()) : std::string();
}

std::vector<pid_t> serverPids(const sim::SimRoot& root) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root.runDir(), ec)) {
    std::ifstream in(e.path());
    long pid = 0;
    if (in >> pid && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

SimulatedPhoneApp::SimulatedPhoneApp() : root_(fs::path(dir_.path().toStdString()) / "sim") {
  // Even when the test is killed (its time limit), its folder goes and with it the bridge
  // servers the app started from the root there.
  testcommon::removeFolderWhenThisProcessEnds(dir_.path().toStdString());
}

SimulatedPhoneApp::~SimulatedPhoneApp() {
  if (::testing::Test::HasFailure()) testcommon::printAppLogs();
  VLSetTerminateHandlerForTesting({});
  app_.reset();
  // The shut-down's refusal of tool runs stays in force (the next start lifts it): a lost
  // link's restart that comes after the quit must not start a server again.
  // Whatever happens, the bridge servers this test made the app start end with it.
  for (pid_t pid : serverPids(root_)) ::kill(pid, SIGTERM);
  // So do the system's adb servers on this test's port, once no start of one is under way.
  ADBTools::setShuttingDown(true);
  if (!adbPort_.empty()) {
    EXPECT_TRUE(testcommon::stopSystemAdbServers(adbPort_))
        << "the system's adb server on port " << adbPort_ << " does not end";
  }
  VLBridgeSettings::shared().setTransportWaitScale(std::nullopt);
}

VLViewController* SimulatedPhoneApp::page() {
  return app_ && app_->mainWindowController() ? app_->mainWindowController()->currentViewController() : nullptr;
}

void SimulatedPhoneApp::startWithPluggedPhone(const sim::PhoneState& phone, bool onUsb, bool bundledTools,
                                              bool withMedia) {
  ASSERT_EQ(root_.create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
  if (!bundledTools) {
    for (const char* tool : {"adb", "vdb"}) fs::remove(root_.binDir() / tool);
  }
  ASSERT_EQ(root_.addPhone(phone, withMedia), "");
  ASSERT_TRUE(root_.installPackage(phone.serial, sim::kServicePackage, serviceVersion));
  ASSERT_TRUE(root_.plug(phone.serial));
  if (!onUsb) {
    // Plugged for the phone's own services, but not yet seen on USB.
    std::ofstream(root_.devicesFile()) << R"({"generation": 1, "devices": []})" << "\n";
  }
  phoneDir_ = root_.phoneDir(phone.serial);
  ::setenv("TAVIK_SIM_ROOT", root_.path().c_str(), 1);
  // The app adopts a server on any port of its base port's family: each base claims the whole
  // family, so no other test's server can sit where this app would take it for its own.
  adbPort_ = std::to_string(testcommon::freeBridgeBasePort());
  ::setenv("TAVIK_ADB_BASE_PORT", adbPort_.c_str(), 1);
  // Even when the test is killed, a system adb server the app started on its port ends with it.
  testcommon::stopSystemAdbServersWhenThisProcessEnds(adbPort_);
  ::setenv("TAVIK_VDB_BASE_PORT", std::to_string(testcommon::freeBridgeBasePort()).c_str(), 1);
  ::setenv("TAVIK_ADB_FORWARD_PORT", std::to_string(testcommon::freeLoopbackPort()).c_str(), 1);
  ::setenv("TAVIK_VDB_FORWARD_PORT", std::to_string(testcommon::freeLoopbackPort()).c_str(), 1);
  ::setenv("HOME", uitest::homeRoot().toUtf8().constData(), 1);
  // The system's adb server (the real-phone road) logs into this test's folder, not into the
  // system's temporary folder.
  ::setenv("ANDROID_ADB_LOG_PATH", (fs::path(dir_.path().toStdString()) / "adb.log").c_str(), 1);
  VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);

  ADBTools::setShuttingDown(false);
  appServices() = AppServices{};
  VLInstallConnectionUi();
  VLConnectionBackend::setShared(VLConnectionBackend::makeDefault());
  VLSetTerminateHandlerForTesting([this] { ++terminations_; });
  app_ = std::make_unique<AppDelegate>();
  app_->applicationDidFinishLaunching();
}

void SimulatedPhoneApp::typeCodesUntilTheMainPage(bool wrongFirst) {
  auto* codeWindow = VLAuthCodeConnectWindowController::shareInstance();
  // The code the phone shows once it has stopped changing for a second.
  std::string last;
  auto since = std::chrono::steady_clock::now();
  auto codeSettled = [&] {
    const std::string now = shownCode(phoneDir_);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
      return false;
    }
    return !now.empty() && std::chrono::steady_clock::now() - since > 1s;
  };
  int typedHere = 0;  // codes typed in this call: one typed for an earlier session says nothing of this one
  QTimer driver;
  driver.setInterval(50);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (!codeWindow->isVisible() || !codeWindow->inputTextField()->text().isEmpty() || !codeSettled()) return;
    if (!codeWindow->startConnectBtn()->isEnabled() && typedHere > 0 && codeWindow->errorTip()->isHidden())
      return;  // the code was just sent
    const std::string right = shownCode(phoneDir_);
    if (wrongFirst && wrongTyped == 0) {
      std::string wrong = right;
      wrong[0] = right[0] == '1' ? '2' : '1';
      ++wrongTyped;
      ++typedHere;
      codeWindow->inputTextField()->setText(QString::fromStdString(wrong));
    } else {
      if (!codeWindow->errorTip()->isHidden()) refusedShown = true;
      ++rightTyped;
      ++typedHere;
      codeWindow->inputTextField()->setText(QString::fromStdString(right));
    }
    codeWindow->startConnectBtn()->click();
  });
  driver.start();
  ASSERT_TRUE(uitest::spinUntil([&] { return qobject_cast<VLMainViewController*>(page()) != nullptr; }))
      << "wrong typed: " << wrongTyped << ", right typed: " << rightTyped;
}

}  // namespace apponsim
