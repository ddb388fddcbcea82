// The connection flow end to end on the offscreen platform, with a scripted phone behind the
// backend: plug in, verify code, connecting, main page; a wrong code; the authorization sheet;
// the phone app installed and updated; every connect result code to its screen; pull-out at
// each stage; debugging off leading to the guide; the connecting screen's time-out; quitting.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWindow>
#include <thread>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLMainWindowController.h"
#include "app/VLTextFields.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectingViewController.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "protocol/ProtocolNotifications.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;
using uitest::onceWhen;
using uitest::spinFor;
using uitest::spinUntil;

namespace {

std::map<std::string, std::string> phoneInfo() {
  return {{"modelName", "Tavik X1"},
          {"max_emmc", "119.21"},
          {"storageUsed", "82.00"},
          {"ex_max_emmc", "0.00"},
          {"ex_storageUsed", "0.00"},
          {"product_build_version", "11"},
          {"product_nebra_version", "NebraOS_7.1"},
          {"product_build_version_nebra", ""},
          {"path_internal", "/storage/emulated/0"},
          {"product_brand", "TAVIK"}};
}

VLAuthCodeConnectWindowController* codeWindow() { return VLAuthCodeConnectWindowController::shareInstance(); }

class ConnectionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<uitest::FakeBackend>();
    backend->info = phoneInfo();
    // The VDB refusal is remembered in the stored settings under the phone's serial number, so
    // it outlives a case (as it outlives a run of the application): every case starts without it.
    backend->shared->setIsInstallApkVdbVerifyFailed(false);
    VLConnectionBackend::setShared(backend);
    appServices() = AppServices{};
    appServices().makeUsbConnectPage = []() -> VLViewController* { return new VLUsbConnectViewController(); };
    appServices().registerUsbConnectPage = [](VLViewController* p) {
      VLViewControllerTools::shareInstance().setUsbController(qobject_cast<VLUsbConnectViewController*>(p));
    };
    VLSetTerminateHandlerForTesting([this] { ++terminations; });
    VLUsbConnectViewController::setReentryDelayForTesting(0.1);
    VLConnectingViewController::setStepDelaysForTesting(0.05, 0.05);
    VLConnectingViewController::setOverallTimeoutForTesting(60);
    // The code window is one for the whole process: a code typed in an earlier case is cleared.
    codeWindow()->setVerifyCodeCheckFailure(false);
    codeWindow()->errorTip()->hide();
    codeWindow()->inputTextField()->clear();
    platform::UserDefaults::standardUserDefaults().setBool(false, "NEED_FLAG");
    app = std::make_unique<AppDelegate>();
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return app->mainWindowController() && usb() && usb()->isUSBController(); }));
    ASSERT_TRUE(spinUntil([&] {
      std::lock_guard<std::mutex> lk(backend->mutex);
      return static_cast<bool>(backend->addDeviceBlock);
    }));
  }

  void TearDown() override {
    uitest::cancelPending();
    // Answers still on their way may open a window: it is closed while the test winds down.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [] {
      codeWindow()->hide();
      platform::ModalSession::shared().stopAll();
    });
    closer.start();
    platform::ModalSession::shared().stopAll();
    codeWindow()->hide();
    spinFor(150ms);
    app.reset();
    spinFor(20ms);
    closer.stop();
    VLSetTerminateHandlerForTesting({});
  }

  VLUsbConnectViewController* usb() { return VLViewControllerTools::shareInstance().usbController(); }
  VLViewController* page() { return app->mainWindowController()->currentViewController(); }
  template <typename T>
  T* pageAs() {
    return qobject_cast<T*>(page());
  }

  void plugIn(std::shared_ptr<VLDevice> phone = uitest::makePhone()) {
    {
      std::lock_guard<std::mutex> lk(backend->mutex);
      backend->current = phone;
    }
    platform::NotificationCenter::defaultCenter().post(kDevicePullinNotification, platform::Value(phone));
  }

  void pullOut() {
    {
      std::lock_guard<std::mutex> lk(backend->mutex);
      backend->current = nullptr;
      backend->session = nullptr;
    }
    backend->usbPhones = false;
    platform::NotificationCenter::defaultCenter().post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
    platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION);
  }

  // Types the code into the verify-code window as soon as it is shown (inside its modal loop).
  void enterCodeWhenAsked(const std::string& code = "12345678") {
    onceWhen([] { return codeWindow()->isVisible(); },
             [code] {
               codeWindow()->inputTextField()->setText(QString::fromStdString(code));
               codeWindow()->startConnectBtn()->click();
             });
  }

  bool reachMainPage() {
    enterCodeWhenAsked();
    plugIn();
    return spinUntil([&] { return pageAs<VLMainViewController>() != nullptr; });
  }

  std::shared_ptr<uitest::FakeBackend> backend;
  std::unique_ptr<AppDelegate> app;
  int terminations = 0;
};

TEST_F(ConnectionFlowTest, PlugInCodeConnectingAndMainPageWithNameStorageAndVersions) {
  backend->ungranted = std::vector<std::string>{"android.permission.READ_PHONE_STATE"};
  bool sawConnecting = false;
  onceWhen([&] { return pageAs<VLConnectingViewController>() != nullptr; }, [&] { sawConnecting = true; });
  ASSERT_TRUE(reachMainPage());
  EXPECT_TRUE(sawConnecting);
  auto* main = pageAs<VLMainViewController>();
  EXPECT_EQ(main->phoneNameLabel()->text().toStdString(), "Tavik X1");
  // 82.00 GiB free of 119.21: 37.2 used.
  EXPECT_EQ(main->storageLabel()->text().toStdString(), "37.2G/119.2G");
  EXPECT_EQ(main->storageIndicator()->value(), 3721);
  EXPECT_EQ(main->storageIndicator()->maximum(), 11921);
  EXPECT_FALSE(main->sdCardInfoView()->isVisibleTo(main));
  EXPECT_EQ(main->phoneSystemInfo().toStdString(), "Android version: 11");
  EXPECT_EQ(main->phoneNebraSystemInfo().toStdString(), "System version: VOSK 7.1");
  // The proof carries neither the code nor a short salt.
  EXPECT_EQ(backend->salt.size(), 36u);
  EXPECT_EQ(backend->salt.substr(32), "4321");
  EXPECT_EQ(backend->proof.size(), 64u);
  EXPECT_EQ(backend->proof.find("12345678"), std::string::npos);
  EXPECT_EQ(backend->granted, std::vector<std::string>{"android.permission.READ_PHONE_STATE"});
  EXPECT_TRUE(backend->session->connectIsSuccess());
  // Row 0 comes 0.2 s after loading; the maker's phone has four rows.
  ASSERT_TRUE(spinUntil([&] { return main->pictureViewController() && main->pictureViewController()->isShowing(); }));
  EXPECT_EQ(main->navigationList().size(), 4u);
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
}

TEST_F(ConnectionFlowTest, ThePhoneIsAskedForItsCodeUntilItShowsIt) {
  {
    std::lock_guard<std::mutex> lk(backend->mutex);
    backend->current = uitest::makePhone();
  }
  usb()->createtimer();
  EXPECT_NE(usb()->timer(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return backend->verifyViewRequests.load() == 1; }));
  EXPECT_EQ(usb()->tryCount(), 1);
  // The phone's answer comes on a protocol thread.
  std::thread([] { platform::NotificationCenter::defaultCenter().post(kAUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION); })
      .join();
  ASSERT_TRUE(spinUntil([&] { return usb()->timer() == nullptr; }));
  EXPECT_EQ(usb()->tryCount(), 0);
  // Typing the code also ends the requests.
  usb()->createtimer();
  codeWindow()->inputTextField()->setText("1");
  EXPECT_EQ(usb()->timer(), nullptr);
}

TEST_F(ConnectionFlowTest, WrongCodeBringsTheWindowBackWithTheErrorLineAndNoNewAttempt) {
  backend->authState.reset();  // the session never comes up: the phone refuses the code
  enterCodeWhenAsked("87654321");
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return pageAs<VLConnectingViewController>() != nullptr; }));
  bool reopenedWithError = false;
  onceWhen([] { return codeWindow()->isVisible(); },
           [&] {
             reopenedWithError = codeWindow()->errorTip()->isVisible() && codeWindow()->inputTextField()->text().isEmpty();
             codeWindow()->close();
           });
  platform::NotificationCenter::defaultCenter().post(kAUTH_CODE_VERIFY_FAILURE, platform::Value(),
                                                     platform::UserInfo{{"STATUS", platform::Value(std::string("0"))}});
  ASSERT_TRUE(spinUntil([&] { return reopenedWithError; }));
  EXPECT_EQ(page(), usb());
  EXPECT_EQ(backend->connectCalls.load(), 1);
}

TEST_F(ConnectionFlowTest, UnauthorizedPhoneGetsTheSheetWhichClosesOnceAllowed) {
  backend->connectResults = {CONNECT_ERR_UNAUTHORIZED, 0};
  auto phone = uitest::makePhone("TVK0001", DEVICE_STATUS_UNAUTHORIZED);
  plugIn(phone);
  ASSERT_TRUE(spinUntil([&] { return usb()->usbAuthorizationWindowController() &&
                                     usb()->usbAuthorizationWindowController()->isVisible(); }));
  auto* sheet = usb()->usbAuthorizationWindowController();
  EXPECT_FALSE(sheet->confirmAlready()->isEnabled());
  // The user allows the computer on the phone: the next check closes the sheet and a new
  // attempt opens the verify-code window.
  bool codeAsked = false;
  onceWhen([] { return codeWindow()->isVisible(); }, [&] {
    codeAsked = true;
    codeWindow()->close();
  });
  phone->setDeviceStatus(DEVICE_STATUS_ONLINE);
  ASSERT_TRUE(spinUntil([&] { return codeAsked; }));
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(backend->connectCalls.load(), 2);
}

TEST_F(ConnectionFlowTest, TwoUnauthorizedResultsWithinThreeSecondsOpenOneSheet) {
  backend->connectResults = {CONNECT_ERR_UNAUTHORIZED};
  plugIn(uitest::makePhone("TVK0001", DEVICE_STATUS_UNAUTHORIZED));
  ASSERT_TRUE(spinUntil([&] { return usb()->usbAuthorizationWindowController() != nullptr; }));
  auto* first = usb()->usbAuthorizationWindowController();
  usb()->handleConnectResult(CONNECT_ERR_UNAUTHORIZED);
  EXPECT_EQ(usb()->usbAuthorizationWindowController(), first);
}

struct InstallCase {
  int status;
  bool isUpdate;
  int option;
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << "status " << c.status; }

// The phone app lies among the resources with its recorded digest, so a missing or outdated
// app leads to the install.
class InstallTestBase : public ConnectionFlowTest {
 protected:
  void SetUp() override {
    ConnectionFlowTest::SetUp();
    // The phone app among the resources, with its recorded digest.
    const QByteArray apk = "PK\x03\x04 the phone app";
    QFile f(dir.path() + "/TavikDesk_oversea.apk");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(apk);
    f.close();
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(apk.data(), static_cast<size_t>(apk.size()), digest, &len, EVP_sha256(), nullptr);
    QFile d(dir.path() + "/apk_digests.json");
    ASSERT_TRUE(d.open(QIODevice::WriteOnly));
    d.write(QString("{\"TavikDesk_oversea.apk\": \"%1\"}")
                .arg(QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), 32).toHex().toUpper()))
                .toUtf8());
    d.close();
    VLBridgeSettings::shared().setResourceFolder(dir.path().toStdString());
  }
  void TearDown() override {
    VLBridgeSettings::shared().setResourceFolder(std::nullopt);
    ConnectionFlowTest::TearDown();
  }

  VLConnectingViewController* connecting() { return pageAs<VLConnectingViewController>(); }
  VLButtonAlertWindowController* shownAlert() {
    auto* s = connecting();
    auto* alert = s ? s->buttonAlertWindowController() : nullptr;
    return alert && alert->isVisible() ? alert : nullptr;
  }
  // Confirms the install alert as soon as it shows; the install then ends with `status`.
  void installEndingWith(uint64_t status) {
    backend->connectResults = {CONNECT_ERR_APK_MISSING};
    backend->installResults = {status};
    onceWhen([this] { return shownAlert() && shownAlert()->option == 2; },
             [this] { shownAlert()->anotherButtonClicked(); });
  }

  QTemporaryDir dir;
};

class InstallFlowTest : public InstallTestBase, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallFlowTest, AppMissingOrOutdatedIsInstalledAndTheCodeIsAskedAgain) {
  const InstallCase c = GetParam();
  backend->connectResults = {c.status};
  int shownOption = 0;
  onceWhen([&] {
    auto* s = pageAs<VLConnectingViewController>();
    return s && s->buttonAlertWindowController() && s->buttonAlertWindowController()->isVisible();
  },
           [&] {
             auto* alert = pageAs<VLConnectingViewController>()->buttonAlertWindowController();
             shownOption = alert->option;
             alert->anotherButtonClicked();
           });
  bool codeAskedAgain = false;
  onceWhen([&] { return shownOption != 0 && codeWindow()->isVisible(); }, [&] {
    codeAskedAgain = true;
    codeWindow()->close();
  });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return codeAskedAgain; }));
  EXPECT_EQ(shownOption, c.option);
  ASSERT_EQ(backend->installs.size(), 1u);
  EXPECT_EQ(backend->installs[0], c.isUpdate);
  EXPECT_TRUE(platform::UserDefaults::standardUserDefaults().boolForKey("NEED_FLAG"));
  // The window reopened without a new connect attempt.
  EXPECT_EQ(backend->connectCalls.load(), 1);
}

TEST_P(InstallFlowTest, AFailedInstallOffersRetryAndItsCancelQuitsThroughTheNormalShutDown) {
  const InstallCase c = GetParam();
  backend->connectResults = {c.status};
  backend->installResults = {7, 2};  // any other failure, then no space on the phone
  std::vector<int> options;
  std::vector<QString> messages;
  auto alertShown = [&] {
    auto* s = pageAs<VLConnectingViewController>();
    return s && s->buttonAlertWindowController() && s->buttonAlertWindowController()->isVisible();
  };
  auto alert = [&] { return pageAs<VLConnectingViewController>()->buttonAlertWindowController(); };
  // Confirm, then retry after the first failure, then cancel after the second. Each next step
  // is set up before the click, whose modal loops only return at the end.
  onceWhen(alertShown, [&] {
    options.push_back(alert()->option);
    onceWhen([&] { return alertShown() && alert()->option == 23; }, [&] {
      options.push_back(23);
      messages.push_back(alert()->message);
      onceWhen([&] { return alertShown() && alert()->option == 23 && backend->installs.size() == 2; }, [&] {
        messages.push_back(alert()->message);
        alert()->buttonClicked();
      });
      alert()->anotherButtonClicked();
    });
    alert()->anotherButtonClicked();
  });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  EXPECT_EQ(terminations, 1);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], c.option);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], VLText("IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC"));
  EXPECT_EQ(messages[1], VLText("IDS_COMMON_NOTENOUGHDISK"));
  // The retry always installs (never updates).
  ASSERT_EQ(backend->installs.size(), 2u);
  EXPECT_EQ(backend->installs[0], c.isUpdate);
  EXPECT_FALSE(backend->installs[1]);
}

INSTANTIATE_TEST_SUITE_P(MissingAndOutdated, InstallFlowTest,
                         ::testing::Values(InstallCase{CONNECT_ERR_APK_MISSING, false, 2},
                                           InstallCase{CONNECT_ERR_APK_UPDATE, true, 3}),
                         [](const ::testing::TestParamInfo<InstallCase>& info) {
                           return std::string(info.param.isUpdate ? "Update" : "Install");
                         });

TEST_F(InstallTestBase, APhoneTooOldForTheAppGetsTheSheetWhoseButtonEndsTheApplication) {
  installEndingWith(5);
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return connecting() && connecting()->lowAndroidAlert() &&
                                     connecting()->lowAndroidAlert()->isVisible(); }));
  QMessageBox* sheet = connecting()->lowAndroidAlert();
  EXPECT_EQ(sheet->text(), VLText("IDS_COMMON_PROMPT"));
  EXPECT_EQ(sheet->informativeText(), VLText("IDS_APP_INSTALL_FAIL_REASON7"));
  ASSERT_EQ(sheet->buttons().size(), 1);
  EXPECT_EQ(sheet->buttons().front()->text(), VLText("IDS_COMMON_OK"));
  // No retry is offered and the progress window is gone.
  EXPECT_EQ(shownAlert(), nullptr);
  VLNoButtonAlertWindowController* progress = connecting()->noButtonAlertWindowController();
  EXPECT_TRUE(!progress || !progress->isVisible());
  EXPECT_EQ(terminations, 0);
  sheet->buttons().front()->click();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(backend->installs.size(), 1u);
}

TEST_F(InstallTestBase, AnAppRefusedByTheVdbCheckLeadsThroughItsAlertToTheGuide) {
  // The phone is reached over VDB only.
  backend->shared->setVdbOn(true);
  backend->shared->setAdbOn(false);
  installEndingWith(6);
  QString message;
  onceWhen([this] { return shownAlert() && shownAlert()->option == 24; }, [&] {
    message = shownAlert()->message;
    // The install has marked the refusal on the shared device.
    backend->shared->setIsInstallApkVdbVerifyFailed(true);
    shownAlert()->anotherButtonClicked();
  });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return usb()->usbGuideWindowController() && usb()->usbGuideWindowController()->isVisible(); }));
  EXPECT_EQ(message, VLText("IDS_VDB_INSTALL_APK_FAIL_TIPS"));
  EXPECT_EQ(page(), usb());
  EXPECT_EQ(terminations, 0);
  usb()->usbGuideWindowController()->close();
}

TEST_F(InstallTestBase, CancellingTheVdbRefusalAlertEndsTheApplication) {
  installEndingWith(6);
  onceWhen([this] { return shownAlert() && shownAlert()->option == 24; }, [this] { shownAlert()->buttonClicked(); });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  EXPECT_EQ(terminations, 1);
  EXPECT_NE(page(), usb());
}

TEST_F(ConnectionFlowTest, ADamagedOrMissingPhoneAppEndsInTheDamagedAlertWhichQuitsNormally) {
  backend->connectResults = {CONNECT_ERR_APK_MISSING};
  QTemporaryDir empty;
  VLBridgeSettings::shared().setResourceFolder(empty.path().toStdString());
  int option = 0;
  onceWhen([&] {
    auto* s = pageAs<VLConnectingViewController>();
    return s && s->buttonAlertWindowController() && s->buttonAlertWindowController()->isVisible();
  },
           [&] {
             auto* alert = pageAs<VLConnectingViewController>()->buttonAlertWindowController();
             option = alert->option;
             alert->anotherButtonClicked();
           });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  VLBridgeSettings::shared().setResourceFolder(std::nullopt);
  EXPECT_EQ(option, 4);
  EXPECT_EQ(terminations, 1);
}

enum class Screen { CodeWindow, Connecting, ErrorPage, AuthSheet, Unchanged, UnsupportedAlert };

struct ResultCase {
  int32_t code;
  bool currentDevice;
  Screen screen;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << "result " << c.code; }

class ResultCodeTest : public ConnectionFlowTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultCodeTest, EachConnectResultLeadsToItsScreen) {
  const ResultCase c = GetParam();
  backend->connectResults = {c.code};
  bool codeWindowShown = false;
  if (c.screen == Screen::CodeWindow)
    onceWhen([] { return codeWindow()->isVisible(); }, [&] {
      codeWindowShown = true;
      codeWindow()->close();
    });
  int alertOption = 0;
  if (c.screen == Screen::Connecting)
    // Without the phone app among the resources the screen opens its damaged-app alert.
    onceWhen([&] {
      auto* s = pageAs<VLConnectingViewController>();
      return s && s->buttonAlertWindowController() && s->buttonAlertWindowController()->isVisible();
    },
             [&] {
               auto* alert = pageAs<VLConnectingViewController>()->buttonAlertWindowController();
               alertOption = alert->option;
               alert->close();
             });
  auto phone = uitest::makePhone();
  plugIn(phone);
  if (!c.currentDevice) {
    std::lock_guard<std::mutex> lk(backend->mutex);
    backend->current = nullptr;
  }
  ASSERT_TRUE(spinUntil([&] { return backend->connectCalls.load() == 1; }));
  switch (c.screen) {
    case Screen::CodeWindow:
      EXPECT_TRUE(spinUntil([&] { return codeWindowShown; }));
      break;
    case Screen::Connecting:
      ASSERT_TRUE(spinUntil([&] { return pageAs<VLConnectingViewController>() != nullptr; }));
      EXPECT_EQ(pageAs<VLConnectingViewController>()->status(), c.code);
      EXPECT_TRUE(spinUntil([&] { return alertOption == 4; }));
      break;
    case Screen::ErrorPage:
      EXPECT_TRUE(spinUntil([&] { return pageAs<NSConnectionErrorViewController>() != nullptr; }));
      break;
    case Screen::AuthSheet:
      EXPECT_TRUE(spinUntil([&] { return usb()->usbAuthorizationWindowController() &&
                                         usb()->usbAuthorizationWindowController()->isVisible(); }));
      break;
    case Screen::UnsupportedAlert:
      EXPECT_TRUE(spinUntil([&] { return usb()->unsptAlert() && usb()->unsptAlert()->isVisible(); }));
      break;
    case Screen::Unchanged:
      spinFor(300ms);
      EXPECT_EQ(page(), usb());
      EXPECT_FALSE(codeWindow()->isVisible());
      EXPECT_EQ(usb()->usbAuthorizationWindowController(), nullptr);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultCodeTest,
    ::testing::Values(ResultCase{0, true, Screen::CodeWindow}, ResultCase{CONNECT_ERR_APK_UPDATE, true, Screen::Connecting},
                      ResultCase{CONNECT_ERR_APK_MISSING, true, Screen::Connecting},
                      ResultCase{-1034, true, Screen::ErrorPage}, ResultCase{CONNECT_ERR_NO_DEVICE, true, Screen::ErrorPage},
                      ResultCase{CONNECT_ERR_NO_DEVICE, false, Screen::Unchanged},
                      ResultCase{CONNECT_ERR_UNAUTHORIZED, true, Screen::AuthSheet},
                      ResultCase{CONNECT_ERR_APK_LAUNCH, true, Screen::ErrorPage}, ResultCase{-1040, true, Screen::Unchanged},
                      ResultCase{CONNECT_ERR_BUSY, true, Screen::Unchanged},
                      ResultCase{CONNECT_ERR_USER, true, Screen::UnsupportedAlert},
                      ResultCase{CONNECT_ERR_REGION, true, Screen::ErrorPage}, ResultCase{CONNECT_ERR_REGION, false, Screen::Unchanged}, ResultCase{-1017, true, Screen::ErrorPage}),
    [](const ::testing::TestParamInfo<ResultCase>& info) {
      return "Code" + std::to_string(-info.param.code) + (info.param.currentDevice ? "" : "WithoutDevice");
    });

enum class Stage { CodeWindow, Connecting, AuthSheet, MainPage, ErrorPage };

class PullOutTest : public ConnectionFlowTest, public ::testing::WithParamInterface<Stage> {};

TEST_P(PullOutTest, PullingOutReturnsToTheUsbPageWithNoModalLoopLeft) {
  switch (GetParam()) {
    case Stage::CodeWindow: {
      bool pulled = false;
      onceWhen([] { return codeWindow()->isVisible(); }, [&] {
        pulled = true;
        pullOut();
      });
      plugIn();
      ASSERT_TRUE(spinUntil([&] { return pulled; }));
      break;
    }
    case Stage::Connecting:
      backend->authState.reset();
      enterCodeWhenAsked();
      plugIn();
      ASSERT_TRUE(spinUntil([&] { return pageAs<VLConnectingViewController>() != nullptr; }));
      pullOut();
      break;
    case Stage::AuthSheet:
      backend->connectResults = {CONNECT_ERR_UNAUTHORIZED};
      plugIn(uitest::makePhone("TVK0001", DEVICE_STATUS_UNAUTHORIZED));
      ASSERT_TRUE(spinUntil([&] { return usb()->usbAuthorizationWindowController() &&
                                         usb()->usbAuthorizationWindowController()->isVisible(); }));
      pullOut();
      break;
    case Stage::MainPage:
      ASSERT_TRUE(reachMainPage());
      pullOut();
      break;
    case Stage::ErrorPage:
      backend->connectResults = {CONNECT_ERR_APK_LAUNCH};
      plugIn();
      ASSERT_TRUE(spinUntil([&] { return pageAs<NSConnectionErrorViewController>() != nullptr; }));
      pullOut();
      break;
  }
  ASSERT_TRUE(spinUntil([&] { return page() == usb(); }));
  spinFor(300ms);
  EXPECT_EQ(page(), usb());
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  EXPECT_FALSE(codeWindow()->isVisible());
  EXPECT_TRUE(!usb()->usbAuthorizationWindowController() || !usb()->usbAuthorizationWindowController()->isVisible());
  EXPECT_FALSE(usb()->retryConnectFormError());
}

std::string stageName(const ::testing::TestParamInfo<Stage>& info) {
  static const char* const names[] = {"CodeWindow", "Connecting", "AuthSheet", "MainPage", "ErrorPage"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Stages, PullOutTest,
                         ::testing::Values(Stage::CodeWindow, Stage::Connecting, Stage::AuthSheet, Stage::MainPage,
                                           Stage::ErrorPage),
                         stageName);

TEST_F(ConnectionFlowTest, DebuggingOffOnAMakersPhoneOpensTheGuide) {
  backend->shared->setAdbOn(false);
  backend->shared->setVdbOn(false);
  backend->tavikDevice = false;
  platform::NotificationCenter::defaultCenter().post(kTavikPullinNotification);
  // The page handles the post on the main queue: a block queued behind it has run once it has.
  auto handled = std::make_shared<std::atomic<bool>>(false);
  platform::mainQueue()->async([handled] { *handled = true; });
  ASSERT_TRUE(spinUntil([&] { return handled->load(); }));
  EXPECT_TRUE(!usb()->usbGuideWindowController() || !usb()->usbGuideWindowController()->isVisible());
  backend->tavikDevice = true;
  platform::NotificationCenter::defaultCenter().post(kTavikPullinNotification);
  ASSERT_TRUE(spinUntil([&] { return usb()->usbGuideWindowController() && usb()->usbGuideWindowController()->isVisible(); }));
  EXPECT_FALSE(usb()->usbGuideWindowController()->isADBGuide());
}

TEST_F(ConnectionFlowTest, AConnectingScreenThatNeverHearsBackEndsOnTheErrorPage) {
  VLConnectingViewController::setOverallTimeoutForTesting(0.5);
  backend->authState.reset();
  enterCodeWhenAsked();
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return pageAs<VLConnectingViewController>() != nullptr; }));
  QPointer<VLConnectingViewController> connecting = pageAs<VLConnectingViewController>();
  ASSERT_TRUE(spinUntil([&] { return pageAs<NSConnectionErrorViewController>() != nullptr; }));
  if (connecting) {
    EXPECT_TRUE(connecting->timedOut());
    EXPECT_EQ(connecting->timer(), nullptr);
  }
  // The screen leaves the window once replaced.
  EXPECT_TRUE(spinUntil([&] { return connecting.isNull(); }));
  EXPECT_TRUE(spinUntil([&] { return backend->closeCalls.load() >= 1; }));
  // Reconnect from the error page starts a new attempt.
  bool asked = false;
  onceWhen([] { return codeWindow()->isVisible(); }, [&] {
    asked = true;
    codeWindow()->close();
  });
  VLStateButton* retry = pageAs<NSConnectionErrorViewController>()->retryConnectButton();
  // The reconnect button is live and lights up under the pointer.
  EXPECT_TRUE(retry->active());
  retry->mouseTracked(true);
  EXPECT_EQ(retry->image(), retry->imgHighlighted);
  retry->mouseTracked(false);
  EXPECT_EQ(retry->image(), retry->imgNormal);
  EXPECT_NE(retry->imgHighlighted, retry->imgNormal);
  retry->click();
  EXPECT_TRUE(spinUntil([&] { return backend->connectCalls.load() == 2 && asked; }));
}

TEST_F(ConnectionFlowTest, TheUnsupportedUserAlertQuitsThroughTheNormalShutDown) {
  backend->connectResults = {CONNECT_ERR_USER};
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return usb()->unsptAlert() && usb()->unsptAlert()->isVisible(); }));
  QPushButton* visible = nullptr;
  int shown = 0;
  for (auto* b : usb()->unsptAlert()->buttons()) {
    if (!b->isVisible()) continue;
    ++shown;
    visible = qobject_cast<QPushButton*>(b);
  }
  ASSERT_EQ(shown, 1);
  visible->click();
  EXPECT_EQ(terminations, 1);
}

TEST_F(ConnectionFlowTest, DisconnectFromTheMainPageShowsTheDisconnectedPageAndReconnectReopensTheWindow) {
  ASSERT_TRUE(reachMainPage());
  VLMainViewController::setDisconnectConfirmForTesting([] { return false; });
  pageAs<VLMainViewController>()->disconnectButtonClick();
  spinFor(100ms);
  EXPECT_NE(pageAs<VLMainViewController>(), nullptr);
  VLMainViewController::setDisconnectConfirmForTesting([] { return true; });
  pageAs<VLMainViewController>()->disconnectButtonClick();
  ASSERT_TRUE(spinUntil([&] { return pageAs<VLDisConnectedViewController>() != nullptr; }));
  EXPECT_GE(backend->closeCalls.load(), 1);
  VLMainViewController::setDisconnectConfirmForTesting({});
  bool reopened = false;
  onceWhen([] { return codeWindow()->isVisible(); }, [&] {
    reopened = true;
    codeWindow()->close();
  });
  pageAs<VLDisConnectedViewController>()->reConnectionButton()->click();
  ASSERT_TRUE(spinUntil([&] { return reopened; }));
  EXPECT_EQ(backend->connectCalls.load(), 1);
}

}  // namespace

namespace {

// The code window's close box is its cancel: while the phone stays plugged in, the USB page
// offers to enter the code again; unplugging takes the offer away.
TEST_F(ConnectionFlowTest, ClosingTheCodeWindowWithItsCloseBoxOffersToEnterTheCodeAgain) {
  backend->usbPhones = true;
  // The window runs its own modal loop: it is closed from inside it, as the close box does.
  auto closeBoxWhenShown = [](bool* shown) {
    onceWhen([] { return codeWindow()->isVisible() && codeWindow()->windowHandle(); },
             [shown] {
               if (shown) *shown = true;
               codeWindow()->windowHandle()->close();
             });
  };
  closeBoxWhenShown(nullptr);
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return !codeWindow()->isVisible() && usb()->enterCodeButton()->isVisible(); }));
  EXPECT_EQ(page(), usb());
  bool reopened = false;
  closeBoxWhenShown(&reopened);
  usb()->enterCodeButton()->click();
  ASSERT_TRUE(spinUntil([&] { return reopened && usb()->enterCodeButton()->isVisible(); }));
  pullOut();
  ASSERT_TRUE(spinUntil([&] { return !usb()->enterCodeButton()->isVisible(); }));
}

// A phone the bridge may not open ("no permissions") gets guidance on the page, not the sheet
// that asks the user to allow debugging on the phone.
TEST_F(ConnectionFlowTest, APhoneThisUserMayNotOpenGetsThePermissionGuidance) {
  backend->connectResults = {CONNECT_ERR_UNAUTHORIZED};
  auto phone = uitest::makePhone("TVK0001", DEVICE_STATUS_UNAUTHORIZED);
  phone->setNoPermissions(true);
  plugIn(phone);
  ASSERT_TRUE(spinUntil([&] { return usb()->noPermissionsText()->isVisible(); }));
  EXPECT_TRUE(usb()->noPermissionsText()->text().contains("android-sdk-platform-tools-common"));
  EXPECT_EQ(usb()->usbAuthorizationWindowController(), nullptr);
  pullOut();
  ASSERT_TRUE(spinUntil([&] { return !usb()->noPermissionsText()->isVisible(); }));
}

// About, agree, Start while a phone is connected: the main page stays.
TEST_F(ConnectionFlowTest, StartFromTheAboutWindowLeavesTheConnectedPhonesPage) {
  ASSERT_TRUE(reachMainPage());
  appServices().hasAuthenticatedDevice = [] { return true; };
  VLFirstLoginWindowController about;
  about.agreeButton()->click();
  about.stratButton()->click();
  spinFor(50ms);
  EXPECT_NE(pageAs<VLMainViewController>(), nullptr);
  appServices().hasAuthenticatedDevice = {};
}

// At the window's minimum size the USB page's picture is whole.
TEST_F(ConnectionFlowTest, AtTheMinimumWindowSizeTheUsbPicturesIsWhole) {
  auto* w = app->mainWindowController();
  w->show();
  w->resize(w->minimumSize());
  auto* hero = usb()->heroPicture();
  // The page is laid out at the new size once the picture stands inside it.
  EXPECT_TRUE(spinUntil([&] { return usb()->height() <= w->height() && hero->geometry().bottom() <= usb()->height(); }));
  EXPECT_GE(hero->height(), hero->pixmap().height());
  EXPECT_LE(hero->geometry().bottom(), usb()->height());
  EXPECT_GE(usb()->height(), usb()->minimumSizeHint().height());
}

// The verify-code window over the USB page: it draws its edge on every side (a white window
// over a white page), and it hangs where the sheets do, leaving the page's heading whole. The
// picture of both is left in TAVIK_SHOTS_DIR when that is set.
TEST_F(ConnectionFlowTest, TheCodeWindowHasItsEdgeAndLeavesThePagesHeadingWhole) {
  auto* w = app->mainWindowController();
  bool checked = false;
  onceWhen([] { return codeWindow()->isVisible(); }, [&] {
    checked = true;
    QLabel* heading = usb()->USBConnectionTextField();
    ASSERT_TRUE(heading->isVisible());
    const QRect headingOnScreen(heading->mapToGlobal(QPoint(0, 0)), heading->size());
    // The window hangs in its place once shown; a window that covers the heading stays there.
    spinUntil([&] { return !codeWindow()->frameGeometry().intersects(headingOnScreen); });
    EXPECT_FALSE(codeWindow()->frameGeometry().intersects(headingOnScreen))
        << "the window covers the heading \"" << heading->text().toStdString() << "\"";
    const QImage face = codeWindow()->grab().toImage();
    const int cw = face.width(), ch = face.height();
    for (const QPoint edge : {QPoint(0, ch / 2), QPoint(cw - 1, ch / 2), QPoint(cw / 2, 0), QPoint(cw / 2, ch - 1)})
      EXPECT_LT(face.pixelColor(edge).lightness(), 200) << "no edge at " << edge.x() << "," << edge.y();
    if (const QByteArray dir = qgetenv("TAVIK_SHOTS_DIR"); !dir.isEmpty()) {
      QImage both = w->grab().toImage();
      QPainter p(&both);
      p.drawImage(codeWindow()->geometry().topLeft() - w->geometry().topLeft(), face);
      p.end();
      EXPECT_TRUE(both.save(QString::fromLocal8Bit(dir) + "/looks-code-window-over-usb-page.png"));
    }
    codeWindow()->inputTextField()->setText("12345678");
    codeWindow()->startConnectBtn()->click();
  });
  plugIn();
  ASSERT_TRUE(spinUntil([&] { return pageAs<VLMainViewController>() != nullptr; }));
  EXPECT_TRUE(checked);
}

// The application's own look (its palette and style sheet, set before the first window), as
// a user meets it.
class AppLookFlowTest : public ConnectionFlowTest {
 protected:
  void SetUp() override {
    savedSheet = qApp->styleSheet();
    savedPalette = QApplication::palette();
    VLApplyApplicationTextColours();
    VLMainWindowController::setScreenSizeForTesting(QSize(1440, 900));
    ConnectionFlowTest::SetUp();
  }
  void TearDown() override {
    ConnectionFlowTest::TearDown();
    VLMainWindowController::setScreenSizeForTesting(std::nullopt);
    qApp->setStyleSheet(savedSheet);
    QApplication::setPalette(savedPalette);
  }
  QString savedSheet;
  QPalette savedPalette;
};

// Connecting keeps the window where it was and as large as it was: on the connecting screen
// and on the main page (here with the maker's backup row and a memory card's bar).
TEST_F(AppLookFlowTest, TheWindowKeepsItsSizeAndPlaceWhenThePhoneConnects) {
  backend->record->setManufacturer("TAVIK");
  backend->record->setEx_max_emmc("29.7");
  auto* w = app->mainWindowController();
  ASSERT_TRUE(spinUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));  // placed on screen
  const QRect before = w->geometry();
  std::vector<std::pair<const char*, QRect>> seen;
  onceWhen([&] { return pageAs<VLConnectingViewController>() != nullptr; },
           [&] { seen.push_back({"connecting", w->geometry()}); });
  ASSERT_TRUE(reachMainPage());
  spinFor(50ms);  // nothing to observe for a change that should not come: a while for one that would
  seen.push_back({"main page", w->geometry()});
  ASSERT_EQ(seen.size(), 2u);
  auto text = [](const QRect& g) {
    return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
           std::to_string(g.height());
  };
  for (const auto& [page, g] : seen) EXPECT_EQ(text(g), text(before)) << "on the " << page;
}

}  // namespace
