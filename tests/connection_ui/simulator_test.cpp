// The application against the simulated phone: the app starts the simulator's bridge servers
// from the simulator root, finds the plugged phone, asks for the verify code the phone shows,
// is refused a wrong code, accepts the right one, reaches the main page with the phone's name
// and storage, goes back to the USB page when the phone is unplugged, and kills the servers it
// started when it quits; quitting by SIGTERM with the phone connected leaves no server either.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/VLMainWindowController.h"
#include "app/VLTextFields.h"
#include "app/platform_qt/modal_session.h"
#include "Utils/VLBaseOperation.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "sim/SimRoot.h"
#include "support/ui_test_support.h"
#include "common/free_port.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

uint16_t freePort() {
  return testcommon::freeLoopbackPort();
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

// A simulated phone plugged in, the app started against the simulator root, and the code
// typed until the main page shows: first a wrong code when asked, then the one the phone shows.
class SimulatedPhoneApp {
 public:
  SimulatedPhoneApp() : root_(fs::path(dir_.path().toStdString()) / "sim") {}
  ~SimulatedPhoneApp() {
    VLSetTerminateHandlerForTesting({});
    app_.reset();
    ADBTools::setShuttingDown(false);
    // Whatever happens, the bridge servers this test made the app start end with it.
    for (pid_t pid : serverPids(root_)) ::kill(pid, SIGTERM);
  }
  sim::SimRoot& root() { return root_; }
  AppDelegate& app() { return *app_; }
  int terminations() const { return terminations_; }
  VLViewController* page() {
    return app_ && app_->mainWindowController() ? app_->mainWindowController()->currentViewController() : nullptr;
  }

  void startWithPluggedPhone(const sim::PhoneState& phone) {
    ASSERT_EQ(root_.create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
    ASSERT_EQ(root_.addPhone(phone, false), "");
    ASSERT_TRUE(root_.installPackage(phone.serial, sim::kServicePackage, "1100000721"));
    ASSERT_TRUE(root_.plug(phone.serial));
    phoneDir_ = root_.phoneDir(phone.serial);
    ::setenv("TAVIK_SIM_ROOT", root_.path().c_str(), 1);
    ::setenv("TAVIK_ADB_BASE_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("TAVIK_VDB_BASE_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("TAVIK_ADB_FORWARD_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("TAVIK_VDB_FORWARD_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("HOME", uitest::homeRoot().toUtf8().constData(), 1);

    ADBTools::setShuttingDown(false);
    appServices() = AppServices{};
    VLInstallConnectionUi();
    VLConnectionBackend::setShared(VLConnectionBackend::makeDefault());
    VLSetTerminateHandlerForTesting([this] { ++terminations_; });
    app_ = std::make_unique<AppDelegate>();
    app_->applicationDidFinishLaunching();
  }

  // Types codes whenever the code window waits for one, until the main page shows.
  void typeCodesUntilTheMainPage(bool wrongFirst) {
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
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (!codeWindow->isVisible() || !codeWindow->inputTextField()->text().isEmpty() || !codeSettled()) return;
      if (!codeWindow->startConnectBtn()->isEnabled() && wrongTyped + rightTyped > 0 &&
          codeWindow->errorTip()->isHidden())
        return;  // the code was just sent
      const std::string right = shownCode(phoneDir_);
      if (wrongFirst && wrongTyped == 0) {
        std::string wrong = right;
        wrong[0] = right[0] == '1' ? '2' : '1';
        ++wrongTyped;
        codeWindow->inputTextField()->setText(QString::fromStdString(wrong));
      } else {
        if (!codeWindow->errorTip()->isHidden()) refusedShown = true;
        ++rightTyped;
        codeWindow->inputTextField()->setText(QString::fromStdString(right));
      }
      codeWindow->startConnectBtn()->click();
    });
    driver.start();
    ASSERT_TRUE(uitest::spinUntil([&] { return qobject_cast<VLMainViewController*>(page()) != nullptr; }, 120s))
        << "wrong typed: " << wrongTyped << ", right typed: " << rightTyped;
  }

  int wrongTyped = 0, rightTyped = 0;
  bool refusedShown = false;

 private:
  QTemporaryDir dir_;
  sim::SimRoot root_;
  fs::path phoneDir_;
  std::unique_ptr<AppDelegate> app_;
  int terminations_ = 0;
};

// The bridge servers of the root that still run.
std::vector<pid_t> liveServers(const sim::SimRoot& root) {
  std::vector<pid_t> live;
  for (pid_t pid : serverPids(root))
    if (::kill(pid, 0) == 0) live.push_back(pid);
  return live;
}

TEST(SimulatorFlowTest, WrongCodeThenTheRightOneReachesTheMainPageAndUnplugReturns) {
  SimulatedPhoneApp run;
  auto phone = sim::PhoneState::sample("TVK0001");
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(phone));
  sim::SimRoot& root = run.root();
  auto page = [&] { return run.page(); };
  // A wrong code first: it is refused and the window comes back with its error line; then
  // the code the phone shows.
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(true));
  EXPECT_TRUE(run.refusedShown);
  EXPECT_EQ(run.wrongTyped, 1);

  auto* main = qobject_cast<VLMainViewController*>(page());
  EXPECT_EQ(main->phoneNameLabel()->toolTip().toStdString(), phone.properties["ro.product.model"]);
  // Used then total, used = total - free.
  auto record = VLConnectionBackend::shared()->deviceInfo();
  const double total = std::atof(record->max_emmc().c_str());
  const double free = std::atof(record->storageUsed().c_str());
  EXPECT_GT(total, 0);
  EXPECT_GE(free, 0);
  EXPECT_LE(free, total);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.1fG/%.1fG", total - free, total);
  EXPECT_EQ(main->storageLabel()->text().toStdString(), expected);
  EXPECT_EQ(main->navigationList().size(), 4u);  // the maker's phone
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  // The pages' tasks (files, photos, backup) reach this phone through the session.
  {
    VLBaseOperation task;
    auto device = task.device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serialno(), "TVK0001");
  }

  // 3: unplugging returns to the USB page.
  ASSERT_TRUE(root.unplug("TVK0001"));
  ASSERT_TRUE(uitest::spinUntil([&] { return page() == VLViewControllerTools::shareInstance().usbController(); }, 20s));
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);

  // 4: quitting kills the bridge servers the app started.
  const auto pids = serverPids(root);
  EXPECT_FALSE(pids.empty());
  run.app().applicationWillTerminate();
  for (pid_t pid : pids) {
    EXPECT_TRUE(uitest::spinUntil([&] { return ::kill(pid, 0) != 0; }, 10s)) << "server " << pid << " still runs";
  }
  EXPECT_EQ(run.terminations(), 0);
}

TEST(SimulatorFlowTest, SigtermWithAConnectedPhoneLeavesNoBridgeServer) {
  SimulatedPhoneApp run;
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(sim::PhoneState::sample("TVK0002")));
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  auto manager = VLConnectManager::manager();
  EXPECT_TRUE(manager->polling());
  const auto pids = liveServers(run.root());
  EXPECT_EQ(pids.size(), 2u);  // VDB and ADB

  AppDelegate::setQuitsEventLoop(false);
  run.app().installTerminationSignalHandlers();
  ::raise(SIGTERM);
  ASSERT_TRUE(uitest::spinUntil([&] { return liveServers(run.root()).empty(); }, 20s));
  EXPECT_FALSE(manager->polling());
  // The link to the phone broke with its server; the roads that start a server again (the
  // lost link's restart, the poll, the start-up's start) start none now.
  manager->startServerByAuth();
  manager->getDeviceLatestDevice();
  manager->startServerByBundle(0);
  manager->startServerByBundle(1);
  EXPECT_EQ(liveServers(run.root()), std::vector<pid_t>{});
  EXPECT_EQ(run.terminations(), 0);
}

}  // namespace
