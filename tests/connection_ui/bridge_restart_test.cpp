// A bridge server killed under a running session, against the simulated phone: the app starts
// the server again on its port, the screens hear of the lost phone once, and the phone comes
// back on the main page after its code is typed again.
#include <signal.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Utils/VLBaseOperation.h"
#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/VLMainWindowController.h"
#include "app/VLTextFields.h"
#include "common/bridge_waits.h"
#include "common/free_port.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/VLMainViewController.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/notification_center.h"
#include "platform/port_query.h"
#include "sim/SimRoot.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

pid_t pidIn(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The app on a simulated phone of its own root, with the bridge servers it starts ended with
// the test whatever way it ends.
class PhoneOnTheApp {
 public:
  PhoneOnTheApp() : root_(fs::path(dir_.path().toStdString()) / "sim") {}
  ~PhoneOnTheApp() {
    VLSetTerminateHandlerForTesting({});
    app_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.runDir(), ec))
      if (pid_t pid = pidIn(e.path())) ::kill(pid, SIGTERM);
    VLBridgeSettings::shared().setTransportWaitScale(std::nullopt);
  }

  void start(const sim::PhoneState& phone) {
    ASSERT_EQ(root_.create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
    ASSERT_EQ(root_.addPhone(phone, false), "");
    ASSERT_TRUE(root_.installPackage(phone.serial, sim::kServicePackage, "1100000721"));
    ASSERT_TRUE(root_.plug(phone.serial));
    phoneDir_ = root_.phoneDir(phone.serial);
    ::setenv("TAVIK_SIM_ROOT", root_.path().c_str(), 1);
    for (const char* name :
         {"TAVIK_ADB_BASE_PORT", "TAVIK_VDB_BASE_PORT", "TAVIK_ADB_FORWARD_PORT", "TAVIK_VDB_FORWARD_PORT"})
      ::setenv(name, std::to_string(testcommon::freeLoopbackPort()).c_str(), 1);
    ::setenv("HOME", uitest::homeRoot().toUtf8().constData(), 1);
    VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
    ADBTools::setShuttingDown(false);
    appServices() = AppServices{};
    VLInstallConnectionUi();
    VLConnectionBackend::setShared(VLConnectionBackend::makeDefault());
    VLSetTerminateHandlerForTesting([] { ADD_FAILURE() << "the app asked to terminate"; });
    app_ = std::make_unique<AppDelegate>();
    app_->applicationDidFinishLaunching();
  }

  sim::SimRoot& root() { return root_; }
  AppDelegate& app() { return *app_; }
  VLViewController* page() {
    return app_ && app_->mainWindowController() ? app_->mainWindowController()->currentViewController() : nullptr;
  }

  // Types the code the phone shows (once it has stayed the same for a second) whenever the
  // code window waits for one, until the main page shows.
  void typeTheCodeUntilTheMainPage() {
    auto* window = VLAuthCodeConnectWindowController::shareInstance();
    std::string last;
    auto since = std::chrono::steady_clock::now();
    int typed = 0;
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      const std::string code = shownCode();
      if (code != last) {
        last = code;
        since = std::chrono::steady_clock::now();
        return;
      }
      if (code.empty() || std::chrono::steady_clock::now() - since < 1s) return;
      if (!window->isVisible() || !window->inputTextField()->text().isEmpty()) return;
      if (!window->startConnectBtn()->isEnabled() && typed > 0 && window->errorTip()->isHidden()) return;
      ++typed;
      window->inputTextField()->setText(QString::fromStdString(code));
      window->startConnectBtn()->click();
    });
    driver.start();
    ASSERT_TRUE(uitest::spinUntil([&] { return qobject_cast<VLMainViewController*>(page()) != nullptr; }, 120s))
        << "codes typed: " << typed;
  }

 private:
  std::string shownCode() const {
    std::ifstream in(phoneDir_ / "service.json");
    if (!in) return {};
    const auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j.value("verify_code", std::string()) : std::string();
  }

  QTemporaryDir dir_;
  sim::SimRoot root_;
  fs::path phoneDir_;
  std::unique_ptr<AppDelegate> app_;
};

TEST(BridgeRestartTest, AKilledBridgeServerComesBackAndThePhoneReconnectsAfterTheCode) {
  PhoneOnTheApp run;
  const auto phone = sim::PhoneState::sample("TVK0011");
  ASSERT_NO_FATAL_FAILURE(run.start(phone));
  ASSERT_NO_FATAL_FAILURE(run.typeTheCodeUntilTheMainPage());
  VLViewController* firstMain = run.page();

  // The server of the bridge in use, on the port the session's forward goes through.
  auto shared = VLDevice::sharedInstance();
  const auto port = static_cast<uint16_t>(shared->devicePort());
  const fs::path pidFile =
      run.root().runDir() / ((shared->vdbOn() ? "vdb-" : "adb-") + std::to_string(port) + ".pid");
  const pid_t killed = pidIn(pidFile);
  ASSERT_GT(killed, 0) << pidFile;

  // The pull-out notices, and whether the kill was on record when the screens heard of it.
  std::atomic<int> pullOuts{0};
  std::atomic<bool> killOnRecord{false};
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      "DEVICE_PULLOUT_NOTIFICATION", [&](const platform::Notification&) {
        ++pullOuts;
        auto manager = VLConnectManager::managerIfCreated();
        killOnRecord = manager && manager->adbKilled();
      });
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  // A new server comes up on the same port.
  EXPECT_TRUE(uitest::spinUntil(
      [&] {
        const pid_t now = pidIn(pidFile);
        return now > 0 && now != killed && ::kill(now, 0) == 0 && platform::port_query::isListeningOnLoopback(port);
      },
      60s))
      << "no bridge server on port " << port << " after the kill";
  // The main page leaves for the connection road, and the phone is back after its code.
  ASSERT_TRUE(uitest::spinUntil([&] { return run.page() != firstMain; }, 60s)) << "the lost phone went unnoticed";
  ASSERT_NO_FATAL_FAILURE(run.typeTheCodeUntilTheMainPage());
  EXPECT_EQ(pullOuts.load(), 1);
  EXPECT_TRUE(killOnRecord.load());
  {
    VLBaseOperation task;
    auto device = task.device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serialno(), phone.serial);
  }
  // The new session's authentication cleared the kill report: a later kill is handled again.
  EXPECT_FALSE(VLConnectManager::manager()->adbKilled());

  run.app().applicationWillTerminate();
  EXPECT_TRUE(uitest::spinUntil([&] { return !platform::port_query::isListeningOnLoopback(port); }, 20s))
      << "the restarted server still runs after quitting";
}

}  // namespace
