// Start-up in its fixed order, the quit refusal while a transfer runs (menu, close box and
// termination signals), the shut-down steps, the pasteboard rule and the bookmark.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <csignal>
#include <gtest/gtest.h>

#include "Utils/VLLog.h"
#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMainWindowController.h"
#include "app/platform_qt/modal_session.h"
#include <QTimer>
#include "platform/dispatch.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"
#include "support/qt_test_environment.h"

namespace {

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appServices() = AppServices{};
    appServices().deviceAuthInit = [this] { trace.push_back("authInit"); };
    appServices().createDelegateHolder = [this] { trace.push_back("holder"); };
    appServices().installCrashHandlers = [this] { trace.push_back("crash"); };
    appServices().clearDataCache = [this] { trace.push_back("cache"); };
    appServices().killBridgeServers = [this] { trace.push_back("kill"); };
    // Each case's shut-down is its own, as each run of the application is a process of its own.
    AppDelegate::allowBridgeServersStopAgainForTesting();
  }
  void TearDown() override { appServices() = AppServices{}; }
  std::vector<std::string> trace;
};

std::string readLog(const char* name) {
  VLLog::outputLogToFile();
  QFile f(QString::fromStdString(platform::logsDirectory()) + "/" + name);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrderAndQueuesTheMainWindow) {
  AppDelegate app;
  app.setStepObserver([this](const std::string& s) { trace.push_back(s); });
  app.setResourceLimits({[](rlimit* l) { l->rlim_cur = 1024; l->rlim_max = 65536; return 0; },
                         [](const rlimit* l) { return l->rlim_cur == 10240 && l->rlim_max == 65536 ? 0 : -1; }});
  app.applicationDidFinishLaunching();
  const std::vector<std::string> expected = {
      "rlimit", "delegateHolder", "holder", "menuTitles", "menuBindings", "crashHandlers", "crash",
      "logTimer", "clearDataCache", "cache", "clearPasteboard", "observePullOut", "observeWindowClose",
      "deviceAuthInit", "authInit", "bookmark"};
  EXPECT_EQ(trace, expected);
  // The main window does not exist until the main queue runs the queued block.
  EXPECT_EQ(app.mainWindowController(), nullptr);
  ASSERT_TRUE(apptest::spinUntil([&] { return app.mainWindowController() != nullptr; }));
  EXPECT_EQ(trace.back(), "mainWindow");
  EXPECT_NE(app.mainWindowController()->currentViewController(), nullptr);
  EXPECT_EQ(app.mainWindowController()->currentViewController()->pageKind(), VLPageKind::Connection);
  ASSERT_NE(app.logTimer(), nullptr);
  EXPECT_TRUE(app.logTimer()->isActive());
  EXPECT_EQ(app.logTimer()->interval(), 5000);
  // Menu titles and the bindings of About and Contact.
  EXPECT_EQ(VLMainMenuManager::operationItemByOperation(12)->text().toStdString(), "Import");
  EXPECT_TRUE(VLMainMenuManager::isBound(0));
  EXPECT_TRUE(VLMainMenuManager::isBound(2));
  EXPECT_TRUE(VLMainMenuManager::isBound(1));
  EXPECT_FALSE(VLMainMenuManager::isBound(12));
  EXPECT_NE(readLog("Corvane_Common.log").find("RLIMIT_NOFILE: 0"), std::string::npos);
  app.applicationWillTerminate();
}

TEST_F(AppDelegateTest, AnOpenFilesLimitThatCannotBeRaisedIsLoggedAsMinusOne) {
  AppDelegate app;
  app.setResourceLimits({[](rlimit* l) { l->rlim_cur = 256; l->rlim_max = 4096; return 0; },
                         [](const rlimit* l) { return l->rlim_cur > l->rlim_max ? -1 : 0; }});
  app.applicationDidFinishLaunching();
  EXPECT_NE(readLog("Corvane_Common.log").find("RLIMIT_NOFILE: -1"), std::string::npos);
  app.applicationWillTerminate();
}

TEST_F(AppDelegateTest, QuitIsRefusedWhileATransferRunsAndTheShutDownRunsAfter) {
  AppDelegate app;
  int refused = 0;
  auto token = VLNotify::observe(VLNotify::kAppTerminateNotifyKey, [&](const VLNotify::Note&) { ++refused; });
  app.setInterceptAppTerminate(true);
  // From the menu's Quit item.
  QAction* quit = VLMainMenuManager::operationItemByOperation(4);
  ASSERT_NE(quit, nullptr);
  quit->trigger();
  quit->trigger();
  EXPECT_EQ(refused, 2);  // once per attempt
  EXPECT_FALSE(app.hasTerminated());
  EXPECT_TRUE(trace.empty());

  app.setInterceptAppTerminate(false);
  EXPECT_TRUE(app.terminate());
  EXPECT_TRUE(app.hasTerminated());
  EXPECT_EQ(trace, (std::vector<std::string>{"cache", "kill"}));
  EXPECT_EQ(refused, 2);
}

TEST_F(AppDelegateTest, AWindowThatWouldOpenOnTheWayOutDoesNotHoldTheQuitUp) {
  AppDelegate app;
  // A shut-down step runs work queued for the main thread, and that work opens a modal window
  // (a phone's connection that ends just then shows its code window).
  QWidget late;
  int answer = -2;
  appServices().stopConnectionManager = [&] { answer = platform::ModalSession::shared().runModal(&late); };
  // A loop that did start would hold the quit up until something stops it: this stops it, and
  // tells.
  bool loopRan = false;
  QTimer::singleShot(0, &late, [&] {
    if (platform::ModalSession::shared().depth() == 0) return;
    loopRan = true;
    platform::ModalSession::shared().stopAll();
  });
  EXPECT_TRUE(app.terminate());
  EXPECT_FALSE(loopRan);
  EXPECT_EQ(answer, -1);
  EXPECT_TRUE(app.hasTerminated());
}

TEST_F(AppDelegateTest, TerminationSignalsAreRefusedWhileATransferRunsToo) {
  AppDelegate app;
  app.installTerminationSignalHandlers();
  int refused = 0;
  auto token = VLNotify::observe(VLNotify::kAppTerminateNotifyKey, [&](const VLNotify::Note&) { ++refused; });
  app.setInterceptAppTerminate(true);
  ::raise(SIGTERM);
  ASSERT_TRUE(apptest::spinUntil([&] { return refused == 1; }));
  ::raise(SIGINT);
  ASSERT_TRUE(apptest::spinUntil([&] { return refused == 2; }));
  EXPECT_FALSE(app.hasTerminated());
  app.setInterceptAppTerminate(false);
  ::raise(SIGTERM);
  ASSERT_TRUE(apptest::spinUntil([&] { return app.hasTerminated(); }));
  EXPECT_EQ(trace, (std::vector<std::string>{"cache", "kill"}));
}

TEST_F(AppDelegateTest, StartUpClearsOnlyWhatThisApplicationPutOnTheClipboard) {
  QClipboard* cb = QGuiApplication::clipboard();
  AppDelegate::setPasteboardText("from an earlier run");
  AppDelegate::clearOwnPasteboardContents();
  EXPECT_TRUE(cb->text().isEmpty());
  // Another program's text carries no mark of ours. (The offscreen platform's clipboard is
  // in-process, so the test can only show the mark decides where ownership is not known.)
  if (!cb->ownsClipboard()) {
    cb->setText("someone else's text");
    AppDelegate::clearOwnPasteboardContents();
    EXPECT_EQ(cb->text().toStdString(), "someone else's text");
  }
}

TEST_F(AppDelegateTest, TheBackupFolderBookmarkIsResolvedFromTheUserDefaults) {
  const QString folder = apptest::homeRoot() + "/Backups";
  QDir().mkpath(folder);
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  const std::string path = folder.toStdString();
  defaults.setData(std::vector<uint8_t>(path.begin(), path.end()), "bookmarkDataKey");
  {
    AppDelegate app;
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(app.bookmark().has_value());
    EXPECT_EQ(*app.bookmark(), path);
    app.applicationWillTerminate();
    EXPECT_FALSE(app.bookmark().has_value());  // released at exit
  }
  defaults.removeObjectForKey("bookmarkDataKey");
  AppDelegate app;
  app.applicationDidFinishLaunching();
  EXPECT_FALSE(app.bookmark().has_value());
  app.applicationWillTerminate();
}

TEST_F(AppDelegateTest, ThePullOutStopsEveryModalLoopAndClosesTheVersionCheck) {
  AppDelegate app;
  app.applicationDidFinishLaunching();
  QWidget modal;
  QTimer::singleShot(0, [&] { VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION); });
  platform::ModalSession::shared().runModal(&modal);
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  modal.hide();
  app.removeUpdateButton();
  EXPECT_FALSE(VLMainMenuManager::isBound(1));
  app.applicationWillTerminate();
}

}  // namespace

#include <thread>

namespace {

TEST(Notifications, ScreenObserversRunOnTheMainThreadEvenForAWorkersPost) {
  bool onMain = false;
  int calls = 0;
  auto token = VLNotify::observeOnMain("APP_TEST_NOTE", [&](const VLNotify::Note&) {
    onMain = platform::isMainThread();
    ++calls;
  });
  std::thread([] { VLNotify::post("APP_TEST_NOTE"); }).join();
  EXPECT_EQ(calls, 0);  // queued for the main thread
  ASSERT_TRUE(apptest::spinUntil([&] { return calls == 1; }));
  EXPECT_TRUE(onMain);
  // A post whose observer is gone before the main queue runs it is dropped.
  std::thread([] { VLNotify::post("APP_TEST_NOTE"); }).join();
  token.reset();
  bool behind = false;  // runs after the dropped post's turn on the main queue
  platform::mainQueue()->async([&] { behind = true; });
  ASSERT_TRUE(apptest::spinUntil([&] { return behind; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace

#include "app/VLAlerts.h"
#include "app/VLButtons.h"

namespace {

TEST_F(AppDelegateTest, ItsOwnAlertAnswersCloseTheAlertAndOptionEighteenQuits) {
  AppDelegate app;
  VLButtonAlertWindowController alert;
  alert.rightButtonTitle = "OK";
  alert.option = 19;
  alert.delegate = &app;
  app.setButtonAlertWindowController(&alert);
  alert.centreOnScreen();
  QTimer::singleShot(0, [&] { alert.button()->click(); });  // left button, option 19
  platform::ModalSession::shared().runModal(&alert);
  EXPECT_FALSE(alert.isVisible());
  EXPECT_FALSE(app.hasTerminated());
  alert.option = 18;
  QTimer::singleShot(0, [&] { alert.windowShouldClose(); });
  platform::ModalSession::shared().runModal(&alert);
  EXPECT_TRUE(app.hasTerminated());
}

}  // namespace
