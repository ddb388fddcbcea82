// The application against the simulated phone: the app starts the simulator's bridge servers
// from the simulator root, finds the plugged phone, asks for the verify code the phone shows,
// is refused a wrong code, accepts the right one, reaches the main page with the phone's name
// and storage, goes back to the USB page when the phone is unplugged, and kills the servers it
// started when it quits; quitting by SIGTERM with the phone connected leaves no server either.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "app/VLMainWindowController.h"
#include "app/platform_qt/modal_session.h"
#include "Utils/VLBaseOperation.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectPages.h"
#include "app/VLAlerts.h"
#include "devicelink/VLBridgeSettings.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager_ui/VLFileListModel.h"
#include "filemanager_ui/VLFileManageViewController.h"
#include "filemanager_ui/VLFileManagerUiInstall.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "backup/ui/VLBackupScreens.h"
#include "media/ui/VLMediaGridView.h"
#include "media/ui/VLMediaViewController.h"
#include "platform/port_query.h"
#include "platform/process_runner.h"
#include "sim/AdbDevice.h"
#include "sim/PhoneContext.h"
#include "sim/SampleMedia.h"
#include "sim/SimRoot.h"
#include "support/ui_test_support.h"
#include "app_on_sim/simulated_phone_app.h"
#include "common/system_adb_watch.h"
#include "Protocpp/tavikdesk.pb.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using apponsim::serverPids;
using apponsim::SimulatedPhoneApp;

// The bridge servers of the root that still run.
std::vector<pid_t> liveServers(const sim::SimRoot& root) {
  std::vector<pid_t> live;
  for (pid_t pid : serverPids(root))
    if (::kill(pid, 0) == 0) live.push_back(pid);
  return live;
}

TEST(SimulatorFlowTest, WrongCodeThenTheRightOneReachesTheMainPageAndUnplugReturns) {
  if (!apponsim::runsHere()) return;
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
  ASSERT_TRUE(uitest::spinUntil([&] { return page() == VLViewControllerTools::shareInstance().usbController(); }));
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);

  // 4: quitting kills the bridge servers the app started.
  const auto pids = serverPids(root);
  EXPECT_FALSE(pids.empty());
  run.app().applicationWillTerminate();
  for (pid_t pid : pids) {
    EXPECT_TRUE(uitest::spinUntil([&] { return ::kill(pid, 0) != 0; })) << "server " << pid << " still runs";
  }
  EXPECT_EQ(run.terminations(), 0);
}

// A phone whose region property is unset answers a bare line break for it: the connect goes
// on, to the code window and the main page, as for the maker's phone sold abroad.
TEST(SimulatorFlowTest, APhoneWithoutARegionConnects) {
  if (!apponsim::runsHere()) return;
  SimulatedPhoneApp run;
  auto phone = sim::PhoneState::sample("TVK0005");
  phone.properties.erase("ro.product.locale.region");
  run.serviceVersion = sim::kServiceVersionAbroad;
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(phone));
  // The code window is modal: what the test does while it shows runs from the event loop.
  auto* codeWindow = VLAuthCodeConnectWindowController::shareInstance();
  bool codeAsked = false;
  QTimer watcher;
  watcher.setInterval(50);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (codeAsked || !codeWindow->isVisible()) return;
    codeAsked = true;
    EXPECT_FALSE(VLDevice::sharedInstance()->isChineseVersion());
    if (const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR")) {
      fs::create_directories(dir);
      EXPECT_TRUE(run.app().mainWindowController()->grab().save(QString(dir) + "/no_region_connecting.png"));
      EXPECT_TRUE(codeWindow->grab().save(QString(dir) + "/no_region_code_window.png"));
    }
  });
  watcher.start();
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  EXPECT_TRUE(codeAsked);
}

// The main page's connect request reaches the phone through the session, and the phone's
// result comes back to the caller.
TEST(SimulatorFlowTest, TheConnectRequestGetsThePhonesResult) {
  if (!apponsim::runsHere()) return;
  SimulatedPhoneApp run;
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(sim::PhoneState::sample("TVK0006")));
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  auto* main = qobject_cast<VLMainViewController*>(run.page());
  ASSERT_TRUE(main);
  ASSERT_TRUE(run.root().updatePhone("TVK0006", [](sim::PhoneState& p) {
    p.properties["sim.connect.result"] = "3";
    return true;
  }));
  std::atomic<int> result{-1};
  main->connectReuqestWithBlock([&](std::shared_ptr<message::ConnectResponse> answer) {
    result = answer ? answer->result() : 0;
  });
  ASSERT_TRUE(uitest::spinUntil([&] { return result != -1; })) << "no answer to the connect request";
  EXPECT_EQ(result, 3);
}

// The demo's phone carries the home market's service app; once its region property is unset
// it counts as sold abroad. The service apps the simulator makes for the app's resources hold
// the one for phones sold abroad too: the app offers it as an update, and the phone connects.
TEST(SimulatorFlowTest, ARegionLessPhoneWithTheHomeAppIsUpdatedFromTheSimulatorsServiceApps) {
  if (!apponsim::runsHere()) return;
  QTemporaryDir resources;
  ASSERT_EQ(sim::writeServiceApps(resources.path().toStdString()), "");
  VLBridgeSettings::shared().setResourceFolder(resources.path().toStdString());
  struct ResetResources {
    ~ResetResources() { VLBridgeSettings::shared().setResourceFolder(std::nullopt); }
  } reset;
  SimulatedPhoneApp run;
  auto phone = sim::PhoneState::sample("TVK0006");
  phone.properties.erase("ro.product.locale.region");
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(phone));
  std::vector<int> alerts;  // the options of the questions the connect asked
  QTimer watcher;
  watcher.setInterval(50);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* alert = qobject_cast<VLButtonAlertWindowController*>(w);
      if (!alert || !alert->isVisible() || (!alerts.empty() && alerts.back() == alert->option)) continue;
      alerts.push_back(alert->option);
      if (alert->option == 3) alert->anotherButtonClicked();  // the update
      return;
    }
  });
  watcher.start();
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  EXPECT_EQ(alerts, std::vector<int>{3});
  EXPECT_FALSE(VLDevice::sharedInstance()->isChineseVersion());
  EXPECT_EQ(run.root().loadPhone("TVK0006")->packages.at(sim::kServicePackage).versionCode,
            sim::kServiceVersionAbroad);
  EXPECT_EQ(run.terminations(), 0);
}

TEST(SimulatorFlowTest, SigtermWithAConnectedPhoneLeavesNoBridgeServer) {
  if (!apponsim::runsHere()) return;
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
  ASSERT_TRUE(uitest::spinUntil([&] { return liveServers(run.root()).empty(); }));
  EXPECT_FALSE(manager->polling());
  // No server runs any more: every connection to one is refused, and a refused one fails only
  // once its wait has run out, which need not be the product's 4 s each time here.
  struct ConnectWait {
    ConnectWait() { VLBridgeSettings::shared().setConnectWait(0.05); }
    ~ConnectWait() { VLBridgeSettings::shared().setConnectWait(std::nullopt); }
  } refusedAtOnce;
  // The link to the phone broke with its server; the roads that start a server again (the
  // lost link's restart, the poll, the start-up's start) start none now.
  manager->startServerByAuth();
  manager->getDeviceLatestDevice();
  manager->startServerByBundle(0);
  manager->startServerByBundle(1);
  EXPECT_EQ(liveServers(run.root()), std::vector<pid_t>{});
  EXPECT_EQ(run.terminations(), 0);
}

// The road of a real phone: no bridge tool bundled, so the app starts Debian's adb server from
// the PATH; the simulated phone is attached to that server through the phone's own end of the
// bridge transport, and appears on USB under the serial the server gives it, as a phone on a
// cable does. The app connects it and reaches the main page.
TEST(SimulatorFlowTest, WithTheSystemAdbARealPhonesRoadReachesTheMainPage) {
  constexpr const char* kSystemAdb = "/usr/bin/adb";
  if (::access(kSystemAdb, X_OK) != 0) {
    GTEST_SKIP() << "Debian's adb package is not installed (" << kSystemAdb << " missing): real-phone road skipped";
  }
  if (!apponsim::runsHere()) return;
  SimulatedPhoneApp run;
  const auto phone = sim::PhoneState::sample("TVK0003");
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(phone, false, false));
  // The phone's service app answers the forwarded port in this process (of this root).
  sim::installPhoneService();
  sim::AdbDeviceServer device(run.root(), phone.serial);
  ASSERT_EQ(device.start(0), "");
  const std::string serial = "127.0.0.1:" + std::to_string(device.port());

  // The app started the system's server on its ADB port; the phone is attached to it.
  const std::string port = std::getenv("TAVIK_ADB_BASE_PORT");
  ASSERT_TRUE(uitest::spinUntil([&] { return platform::port_query::isListeningOnLoopback(std::stoi(port)); }))
      << "the app did not start the system's adb server";
  auto adb = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-P", port});
    platform::Process tool(kSystemAdb, args);
    tool.setTimeLimit(20s);
    if (!tool.start()) return std::string();
    std::string out = tool.readToEnd();
    tool.waitUntilExit();
    return out;
  };
  EXPECT_NE(adb({"connect", serial}).find("connected"), std::string::npos);
  ASSERT_TRUE(uitest::spinUntil([&] { return adb({"-s", serial, "get-state"}) == "device\n"; }));

  // Plugged in once the server lists it, as a phone on a cable is listed as soon as it is
  // plugged (the app waits only a bounded time for a bridge to list a new USB device); the USB
  // device carries the serial the server lists it under.
  nlohmann::json usb = {
      {"generation", 2},
      {"devices",
       {{{"location", 7},
         {"vendor_id", phone.vendorId},
         {"product_id", phone.productId},
         {"serial", serial},
         {"manufacturer", phone.manufacturer},
         {"product", phone.product},
         {"interfaces",
          {{{"class", 6}, {"subclass", 1}, {"protocol", 1}},
           {{"class", 255}, {"subclass", 66}, {"protocol", 1}},
           {{"class", 255}, {"subclass", 72}, {"protocol", 1}}}}}}}};
  const fs::path staged = run.root().devicesFile().string() + ".new";
  std::ofstream(staged) << usb.dump(2) << "\n";
  fs::rename(staged, run.root().devicesFile());

  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  auto* main = qobject_cast<VLMainViewController*>(run.page());
  EXPECT_EQ(main->phoneNameLabel()->toolTip().toStdString(), phone.properties.at("ro.product.model"));
  EXPECT_FALSE(VLDevice::sharedInstance()->vdbOn());  // no VDB tool: the maker's phone goes over ADB

  run.app().applicationWillTerminate();
  EXPECT_TRUE(uitest::spinUntil([&] { return !platform::port_query::isListeningOnLoopback(std::stoi(port)); }))
      << "the system's adb server still runs after quitting";
  device.stop();
}

// The main page with the application's own pages in it: the file manager, the pictures and
// videos pages, and the backup and restore tab.
class RealPages {
 public:
  RealPages() {
    VLInstallFileManagerUi();
    VLPlaceholderContentPage::setMediaPageFactory(
        [](int type) -> VLPlaceholderContentPage* { return new VLMediaViewController(type); });
    VLMainViewController::setBackupPageInstaller([](QWidget* container) { VLInstallBackupTab(container); });
  }
  ~RealPages() {
    VLPlaceholderContentPage::setMediaPageFactory({});
    VLMainViewController::setBackupPageInstaller({});
    VLMainViewController::setFilePageInstaller({});
    VLMainViewController::setDisconnectConfirmForTesting({});
  }
};

VLFileManageViewController* filePageOf(VLViewController* page) {
  auto* main = qobject_cast<VLMainViewController*>(page);
  auto* holder = main ? main->fileManageViewController() : nullptr;
  return holder ? holder->findChild<VLFileManageViewController*>() : nullptr;
}

// The names the file page lists once its listing is in (empty while it loads).
std::vector<std::string> listedNames(VLFileManageViewController* files) {
  std::vector<std::string> out;
  auto* c = files ? files->currentController() : nullptr;
  if (!c || c->isLoadingShown() || c->model()->rowCount() != static_cast<int>(c->fileList().size())) return out;
  for (int i = 0; i < c->model()->rowCount(); ++i)
    if (auto f = c->model()->fileAt(i)) out.push_back(f->file_name);
  return out;
}

// What the file page shows, for a failure's message.
std::string describe(VLFileManageViewController* files) {
  auto* c = files ? files->currentController() : nullptr;
  if (!c) return "no file page";
  return "showing " + std::to_string(files->isShowing()) + ", loading " + std::to_string(c->isLoadingShown()) +
         ", rows " + std::to_string(c->model()->rowCount()) + ", listed " + std::to_string(c->fileList().size()) +
         ", path " + files->pathItems().join("/").toStdString();
}

bool lists(VLFileManageViewController* files, const std::string& name) {
  const auto names = listedNames(files);
  return std::find(names.begin(), names.end(), name) != names.end();
}

int rowCalled(VLFileManageViewController* files, const std::string& name) {
  const auto names = listedNames(files);
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// The Edit menu's Select All selects every entry of the file page and every photo of the
// pictures page, and is disabled on the backup page.
TEST(SimulatorFlowTest, SelectAllTakesEveryEntryOfTheFileAndPicturePagesAndNothingOnTheBackupPage) {
  if (!apponsim::runsHere()) return;
  RealPages pages;
  SimulatedPhoneApp run;
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(sim::PhoneState::sample("TVK0004"), true, true, true));
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  auto* main = qobject_cast<VLMainViewController*>(run.page());

  // Pictures: Select All takes every photo of the camera tab.
  main->selectTableViewRowIndex(0);
  auto* pictures = qobject_cast<VLMediaViewController*>(main->pictureViewController());
  ASSERT_NE(pictures, nullptr);
  auto photoCount = [&] {
    size_t n = 0;
    if (auto* grid = pictures->currentGridController())
      for (const auto& section : grid->dataList()) n += section->medias.size();
    return n;
  };
  ASSERT_TRUE(uitest::spinUntil([&] { return pictures->loadingViewController() == nullptr && photoCount() > 1; }));
  EXPECT_TRUE(pictures->currentGridController()->selectedItems().empty());
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  EXPECT_EQ(pictures->currentGridController()->selectedItems().size(), photoCount());
  EXPECT_TRUE(pictures->allSelectedButton()->isChecked());

  // Files: Select All takes the entries of the folder shown.
  main->selectTableViewRowIndex(2);
  ASSERT_TRUE(uitest::spinUntil([&] { return lists(filePageOf(run.page()), "Documents"); }))
      << describe(filePageOf(run.page()));
  auto* c = filePageOf(run.page())->currentController();
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  QSet<int> selectedRows;
  for (const auto& index : c->itemView()->selectionModel()->selectedIndexes()) selectedRows.insert(index.row());
  EXPECT_EQ(selectedRows.size(), c->model()->rowCount());
  EXPECT_EQ(VLFileDataSource::shareInstance().selectedCount(), c->model()->rowCount());

  // Backup and restore: nothing to select.
  main->selectTableViewRowIndex(3);
  ASSERT_TRUE(uitest::spinUntil([&] { return !VLMainMenuManager::isBound(kMenuSelectAll); }));
  run.app().applicationWillTerminate();
}

// Disconnecting from the main page forgets the file manager's folders: after reconnecting,
// the file page starts at the storage root with no history.
TEST(SimulatorFlowTest, AfterDisconnectAndReconnectTheFilePageStartsAtTheStorageRoot) {
  if (!apponsim::runsHere()) return;
  RealPages pages;
  SimulatedPhoneApp run;
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(sim::PhoneState::sample("TVK0004"), true, true, true));
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  auto* main = qobject_cast<VLMainViewController*>(run.page());
  const QString rootTitle = VLLocalizedText("IDS_HOME_INTERNALSTORAGE");

  // Files: a folder opened and an entry selected.
  main->selectTableViewRowIndex(2);
  ASSERT_TRUE(uitest::spinUntil([&] { return lists(filePageOf(run.page()), "Documents"); }))
      << describe(filePageOf(run.page()));
  auto* files = filePageOf(run.page());
  auto* c = files->currentController();
  c->openFile(c->model()->fileAt(rowCalled(files, "Documents")));
  ASSERT_TRUE(uitest::spinUntil([&] { return lists(files, "Work"); })) << describe(files);
  EXPECT_EQ(files->pathItems().join("/").toStdString(), rootTitle.toStdString() + "/Documents");
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  EXPECT_GT(VLFileDataSource::shareInstance().selectedCount(), 0);

  // Disconnect, then connect again.
  VLMainViewController::setDisconnectConfirmForTesting([] { return true; });
  main->disconnectButtonClick();
  ASSERT_TRUE(uitest::spinUntil([&] { return qobject_cast<VLDisConnectedViewController*>(run.page()) != nullptr; }));
  EXPECT_FALSE(VLMainMenuManager::isBound(kMenuSelectAll));
  qobject_cast<VLDisConnectedViewController*>(run.page())->reConnectionButtonClicked();
  run.wrongTyped = run.rightTyped = 0;
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  main = qobject_cast<VLMainViewController*>(run.page());
  main->selectTableViewRowIndex(2);
  ASSERT_TRUE(uitest::spinUntil([&] { return !listedNames(filePageOf(run.page())).empty(); }))
      << describe(filePageOf(run.page()));
  files = filePageOf(run.page());
  EXPECT_TRUE(lists(files, "Documents")) << ::testing::PrintToString(listedNames(files));
  EXPECT_FALSE(lists(files, "Work"));
  EXPECT_EQ(files->pathItems().join("/").toStdString(), rootTitle.toStdString());
  auto& ds = VLFileDataSource::shareInstance();
  EXPECT_FALSE(ds.hasPreviousAction());
  EXPECT_FALSE(ds.hasNextAction());
  EXPECT_EQ(ds.selectedCount(), 0);
  run.app().applicationWillTerminate();
}

}  // namespace
