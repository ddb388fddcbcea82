/*
 * Guides a phone plugged in by USB from detection to the connecting page. Notifications and the
 * backend's add-device block lead to showVerifyCodeWindow, which tries to connect on a worker;
 * handleConnectResult then picks the next step: code window, authorization sheet, connecting page,
 * error page or a hint on the page. Closing the authorization sheet or returning to the page can
 * start another attempt. Widgets are touched on the main thread, and queued work holds the page
 * weakly. isUSBController_ tells whether the page is showing and keeps late results from opening
 * windows over another page.
 */
#include "connection_ui/VLUsbConnectViewController.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <atomic>

#include "Utils/QZUtils.h"
#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMainWindowController.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectingViewController.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "protocol/ProtocolNotifications.h"

namespace {
// Seconds between the page being shown and reentryCheck. It is read at each show, so a changed
// value applies from the next one; being atomic, it can be set from another thread.
std::atomic<double> g_reentryDelay{0.5};
}  // namespace

void VLUsbConnectViewController::setReentryDelayForTesting(double seconds) { g_reentryDelay = seconds; }

VLUsbConnectViewController::VLUsbConnectViewController(QWidget* parent) : VLConnectBaseViewController(parent) {
  setObjectName("VLUsbConnectViewController");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(100, 30, 100, 50);
  layout->setSpacing(0);
  layout->addStretch(3);
  // The page never gets smaller than its contents, so the window's minimum keeps the picture whole.
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  heroPicture_ = VLMakePictureLabel("usb_connect_hero", this);
  heroPicture_->setObjectName("usbHeroPicture");
  heroPicture_->setMinimumSize(heroPicture_->pixmap().size());
  layout->addWidget(heroPicture_);
  layout->addSpacing(30);
  usbText_ = VLMakeTitleLabel(VLText("IDS_USE_USB_LINES_CONNECT_MAC"), this, 20);
  usbText_->setObjectName("USBConnectionTextField");
  layout->addWidget(usbText_);
  layout->addSpacing(12);

  // The two-line debugging hint; its second line is the guide link.
  guideText_ = new QLabel(this);
  guideText_->setObjectName("guideTextView");
  guideText_->setAlignment(Qt::AlignHCenter);
  guideText_->setWordWrap(true);
  QFont f = guideText_->font();
  f.setPointSize(14);
  guideText_->setFont(f);
  guideText_->setTextFormat(Qt::RichText);
  // The localised texts are escaped so that characters such as "<" cannot break the markup. All
  // four places are filled by one arg call, so a "%1" inside a translated text is not taken for
  // another place.
  guideText_->setText(QString("<span style='color:%1'>%2</span><br><a href='guide' style='color:%3;text-decoration:none'>%4</a>")
                          .arg(VLStyle::kBodyColour, VLText("IDS_USE_BEFORE_OPEN_VDB_MAC").toHtmlEscaped(),
                               VLStyle::kAccent, VLText("IDS_HOW_ENABLE_VDB_MAC").toHtmlEscaped()));
  guideText_->setCursor(Qt::PointingHandCursor);
  connect(guideText_, &QLabel::linkActivated, this, [this](const QString&) { showGuideView(); });
  layout->addWidget(guideText_);

  // Shown when the code window was closed while the phone stays plugged in: the way back to it.
  enterCodeButton_ = new QPushButton(VLText("IDS_ENTER_CODE_AGAIN"), this);
  enterCodeButton_->setObjectName("enterCodeButton");
  enterCodeButton_->setStyleSheet(VLStyle::primaryButton());
  enterCodeButton_->setCursor(Qt::PointingHandCursor);
  enterCodeButton_->setMinimumHeight(36);
  enterCodeButton_->hide();
  connect(enterCodeButton_, &QPushButton::clicked, this, [this] {
    enterCodeButton_->hide();
    // Opens the code window directly, without a new connection attempt, as the phone has already
    // got that far.
    reallyShowVerifyCodeWindow();
  });
  layout->addSpacing(16);
  layout->addWidget(enterCodeButton_, 0, Qt::AlignHCenter);

  // What to do when this user may not open the phone's USB device.
  permissionText_ = VLMakeBodyLabel(VLText("IDS_USB_NO_PERMISSIONS"), this, 13);
  permissionText_->setObjectName("noPermissionsText");
  permissionText_->setWordWrap(true);
  permissionText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  permissionText_->hide();
  layout->addSpacing(12);
  layout->addWidget(permissionText_);
  layout->addStretch(4);

  // The observers are registered before the worker first touches the backend, so a phone reported
  // while it starts up is not missed.
  addNotification();
  // The connection manager starts the bridge servers on its first use: that happens on a
  // worker, so the page is on screen at once.
  QPointer<VLUsbConnectViewController> weak(this);
  VLRunInBackground([weak] {
    auto backend = VLConnectionBackend::shared();
    // Kept by the backend: it holds the backend weakly, never in a cycle with it.
    std::weak_ptr<VLConnectionBackend> weakBackend = backend;
    backend->setAddDeviceBlock([weak, weakBackend](std::shared_ptr<VLDevice> device) {
      auto backend = weakBackend.lock();
      if (!backend) return;
      auto authDevice = backend->authDevice();
      VLLOG_INFO(VLLogConnect, "当前连接设备 deviceIn = %s", device ? device->serialno().c_str() : "(null)");
      VLLOG_INFO(VLLogConnect, "当前连接设备 deviceSN = %s", authDevice ? authDevice->serialno().c_str() : "(null)");
      // While an authenticated device exists, a newly added phone does not start an attempt. The
      // block may outlive the page, so the page is checked again on the main thread.
      if (!authDevice && device) {
        platform::mainQueue()->async([weak] {
          if (weak) weak->useHasConnected();
        });
      }
    });
  });
  VLCacheManager::clearDataCache();
  VLMainMenuManager::unbindMenuItemByOperation(12);
  // Once the user types the code, the phone is not asked to show one again (each request
  // may show a fresh code).
  connect(VLAuthCodeConnectWindowController::shareInstance(), &VLAuthCodeConnectWindowController::codeEdited, this,
          [this] { pullCorvaneApkSuccess(); });
  connect(VLAuthCodeConnectWindowController::shareInstance(), &VLAuthCodeConnectWindowController::closedByUser, this,
          [this] { verifyCodeWindowClosedByUser(); });
}

// Offers the button just while this page is showing and no connection has succeeded; otherwise
// there is no code left to enter here.
void VLUsbConnectViewController::verifyCodeWindowClosedByUser() {
  if (!isUSBController_) return;
  auto authDevice = VLConnectionBackend::shared()->authDevice();
  if (authDevice && authDevice->connectIsSuccess()) return;
  // Offered while the phone stays plugged in; unplugging takes the offer away.
  if (VLConnectionBackend::shared()->hasUsbPhones()) enterCodeButton_->show();
}

VLUsbConnectViewController::~VLUsbConnectViewController() { observers_.clear(); }

void VLUsbConnectViewController::addNotification() {
  QPointer<VLUsbConnectViewController> self(this);
  // Moves a handler to the main thread, whichever thread posted the note. The page is looked up
  // when the task runs, so a note that arrives as the page goes away has no effect.
  auto onMain = [self](std::function<void(VLUsbConnectViewController*)> fn) {
    platform::mainQueue()->async([self, fn] {
      if (self) fn(self.data());
    });
  };
  observers_.push_back(VLNotify::observe(kDevicePullinNotification, [onMain](const VLNotify::Note& note) {
    // Taken out of the note here and captured by value, so the device stays alive until the queued
    // task has used it.
    auto device = note.object.shared<VLDevice>();
    onMain([device](VLUsbConnectViewController* page) { page->devicePullIn(device); });
  }));
  observers_.push_back(VLNotify::observe(kTavikPullinNotification, [onMain](const VLNotify::Note&) {
    onMain([](VLUsbConnectViewController* page) { page->checkConnectStatus(); });
  }));
  observers_.push_back(VLNotify::observe(kDEVICE_PULLOUT_NOTIFICATION, [onMain](const VLNotify::Note&) {
    onMain([](VLUsbConnectViewController* page) { page->devicePullOut(); });
  }));
  observers_.push_back(VLNotify::observe(kAUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION, [onMain](const VLNotify::Note&) {
    onMain([](VLUsbConnectViewController* page) { page->pullCorvaneApkSuccess(); });
  }));
  observers_.push_back(VLNotify::observe(kCONNECT_AGREEMENT_REPORT, [](const VLNotify::Note&) {
    VLLOG_ERROR(VLLogConnect, "收到连接协议报告的通知");
  }));
}

void VLUsbConnectViewController::devicePullIn(const std::shared_ptr<VLDevice>& device) {
  VLLOG_INFO(VLLogConnect, "上报UI新添加设备");
  if (device) useHasConnected();
}

void VLUsbConnectViewController::useHasConnected() {
  VLLOG_INFO(VLLogConnect, "UI获取设备,准备连接");
  showVerifyCodeWindow();
}

// Starts a connection attempt, or goes straight back to the code window after a failed code check.
// That flag is cleared as it is used, so the next call makes a real attempt. onEventConnect runs
// on a worker to keep the page responsive, and its result returns to handleConnectResult on the
// main thread.
void VLUsbConnectViewController::showVerifyCodeWindow() {
  auto* window = VLAuthCodeConnectWindowController::shareInstance();
  if (window->verifyCodeCheckFailure()) {
    window->setVerifyCodeCheckFailure(false);
    reallyShowVerifyCodeWindow();
    return;
  }
  ++attempts_;
  QPointer<VLUsbConnectViewController> self(this);
  VLRunInBackground([self] {
    VLLOG_INFO(VLLogCommon, "USB_CONNECT连接前的环境状态检测:%s", QZUtils::getCurrentDate().c_str());
    const int32_t result = VLConnectionBackend::shared()->onEventConnect();
    VLLOG_INFO(VLLogConnect, "connectStatus:%d", result);
    platform::mainQueue()->async([self, result] {
      if (self) self->handleConnectResult(result);
    });
  });
}

// Turns the result of onEventConnect into the next step. An app update or a missing app goes to
// the connecting page, which receives the same code; most other failures go to the error page.
// Result -1040 and a busy connection are just logged, so what is on screen stays.
void VLUsbConnectViewController::handleConnectResult(int32_t result) {
  switch (result) {
    case 0:
      VLLOG_INFO(VLLogConnect, "连接结束，显示验证码页面");
      reallyShowVerifyCodeWindow();
      break;
    case CONNECT_ERR_APK_UPDATE:
      showConnectingView(CONNECT_ERR_APK_UPDATE);
      VLLOG_INFO(VLLogConnect, "corvane.apk需要更新");
      break;
    case CONNECT_ERR_APK_MISSING:
      VLLOG_INFO(VLLogConnect, "apk安装包没有找到");
      showConnectingView(CONNECT_ERR_APK_MISSING);
      break;
    case -1034:
      VLLOG_INFO(VLLogConnect, "adb命令通道不通");
      showErrorView();
      VLLOG_INFO(VLLogConnect, "设备存在 adb命令通道不通");
      break;
    case CONNECT_ERR_NO_DEVICE:
      // showErrorView does nothing without a current device, so when no phone is present the user
      // stays on this page with its plug-in hint.
      showErrorView();
      VLLOG_INFO(VLLogConnect, "没有检测到设备。。。: %d", result);
      break;
    case CONNECT_ERR_UNAUTHORIZED: {
      auto device = VLConnectionBackend::shared()->currentDevice();
      if (device && device->noPermissions()) {
        // Nothing to accept on the phone: the computer itself refuses the USB device.
        VLLOG_INFO(VLLogConnect, "the bridge may not open the phone (no permissions)");
        permissionText_->show();
        break;
      }
      // Limits how often the authorization sheet is replaced, on a clock that changes to the
      // system time do not affect. If it opens at 0 s, a result at 2 s is ignored and one at 3.5 s
      // opens a new sheet. An ignored result leaves agoDate_ alone, so frequent attempts do not
      // push the next sheet further away.
      const auto now = std::chrono::steady_clock::now();
      if (!agoDate_) {
        agoDate_ = now;
        VLLOG_INFO(VLLogConnect, "设备认证未打开");
        showAuthView();
        break;
      }
      nextDate_ = now;
      const double seconds = std::chrono::duration<double>(*nextDate_ - *agoDate_).count();
      VLLOG_INFO(VLLogCommon, "授权页面调用两次间隔：%f", seconds);
      if (seconds < 3.0) break;
      agoDate_ = now;
      VLLOG_INFO(VLLogConnect, "设备认证未打开");
      showAuthView();
      break;
    }
    case CONNECT_ERR_APK_LAUNCH:
      showErrorView();
      VLLOG_ERROR(VLLogConnect, "拉起失败其他状态: %d", result);
      break;
    case -1040:
      VLLOG_INFO(VLLogConnect, "当前设备不是塔维克品牌");
      break;
    case CONNECT_ERR_BUSY:
      VLLOG_INFO(VLLogConnect, "当前已经有进城在连接,舍弃再次连接进程");
      break;
    case CONNECT_ERR_USER:
      unsupportAlert();
      break;
    case CONNECT_ERR_REGION:
      // The plugged phone did not answer through the bridge: say so rather than keep waiting
      // for a phone that is already there.
      VLLOG_INFO(VLLogConnect, "获取手机片区失败,重新插拔手机重试");
      showErrorView();
      break;
    default:
      VLLOG_ERROR(VLLogConnect, "连接错误:%d", result);
      showErrorView();
      VLLOG_ERROR(VLLogConnect, "其他情况错误 ，错误code%d", result);
      break;
  }
}

// Shows the shared code window, unless the phone is already connected or this page is not on
// screen. The guide and the authorization sheet are hidden first, since they belong to steps that
// are now over.
void VLUsbConnectViewController::reallyShowVerifyCodeWindow() {
  auto authDevice = VLConnectionBackend::shared()->authDevice();
  if (authDevice && authDevice->connectIsSuccess()) return;
  if (usbGuideWindowController_) usbGuideWindowController_->hide();
  if (usbAuthorizationWindowController_) usbAuthorizationWindowController_->hide();
  // An existing error page may be covering this one. Bringing this page back comes before the
  // check of isUSBController_, because showEvent is what sets that flag.
  if (connectionErrorVc_) VLPresentPage(this);
  if (!isUSBController_) return;
  verifyCodeWindow_ = VLAuthCodeConnectWindowController::shareInstance();
  // Already on screen (a second attempt while it waits for the code): it stays as it is.
  if (verifyCodeWindow_->isVisible()) return;
  verifyCodeWindow_->startConnectBtnDisable();
  QPointer<VLUsbConnectViewController> self(this);
  QPointer<VLAuthCodeConnectWindowController> window = verifyCodeWindow_;
  // The window is shared, so each showing installs a fresh block for this page. When it runs, the
  // code window goes away before the connecting page opens, with 0 as the status for a normal
  // connection.
  verifyCodeWindow_->setBlockStartConnecting([self, window] {
    if (window) {
      window->hide();
      window->close();
    }
    if (self) self->showConnectingView(0);
  });
  enterCodeButton_->hide();
  permissionText_->hide();
  verifyCodeWindow_->centreOnScreen();
  // Ends the modal that may still be up before the code window takes that place.
  VLDismissModal();
  VLPresentModal(verifyCodeWindow_);
}

// Asks the phone to show its code now and then every 3 seconds. A series already running is left
// alone, so its count does not start again.
void VLUsbConnectViewController::createtimer() {
  if (timer_) return;
  timer_ = new QTimer(this);
  timer_->setInterval(3000);
  connect(timer_, &QTimer::timeout, this, [this] { pullCorvaneAPKShowAuthCodeView(); });
  timer_->start();
  pullCorvaneAPKShowAuthCodeView();
}

void VLUsbConnectViewController::pullCorvaneAPKShowAuthCodeView() {
  // Gives up after three requests. They go out at 0, 3 and 6 seconds, and the tick at 9 seconds
  // finds the count at 3, stops the timer and resets the count.
  if (tryCount_ >= 3) {
    pullCorvaneApkSuccess();
    return;
  }
  ++tryCount_;
  auto backend = VLConnectionBackend::shared();
  // The device is picked on the main thread and captured, so the request goes to the phone that
  // was current at this tick.
  auto device = backend->currentDevice();
  VLRunInBackground([backend, device] { backend->showVerifyCodeOnPhone(device); });
}

// Ends the series of code requests. It serves several cases: the phone showed its code, the user
// began typing, the tries ran out or the page is being left. deleteLater is needed because the
// call may come from the timer's own timeout.
void VLUsbConnectViewController::pullCorvaneApkSuccess() {
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
  tryCount_ = 0;
}

// Opens a new connecting page for the status: 0 after a code was entered, otherwise the app update
// or missing app code. The page is remembered so that devicePullOut can remove it.
void VLUsbConnectViewController::showConnectingView(int status) {
  if (usbGuideWindowController_) {
    usbGuideWindowController_->close();
    VLDismissModal();
  }
  auto* page = new VLConnectingViewController(status);
  connectingViewController_ = page;
  VLPresentPage(page);
}

// Creates the guide on first use and reuses it afterwards. It stays hidden when this page is not
// showing, although the object then exists.
void VLUsbConnectViewController::showGuideView() {
  if (!usbGuideWindowController_) usbGuideWindowController_ = new VLVDBGuideWindowController();
  if (!isUSBController_) return;
  usbGuideWindowController_->centreOnScreen();
  usbGuideWindowController_->show();
  usbGuideWindowController_->raise();
  usbGuideWindowController_->activateWindow();
}

void VLUsbConnectViewController::guideButtonClick() { showGuideView(); }

void VLUsbConnectViewController::checkConnectStatus() {
  auto backend = VLConnectionBackend::shared();
  auto shared = backend->sharedDevice();
  // The guide helps just when a matching phone is plugged in with both debugging ways off; if
  // either is on, the normal attempt can go ahead.
  if (shared && !shared->vdbOn() && !shared->adbOn() && backend->hasConnectTavikDevice()) showGuideView();
}

void VLUsbConnectViewController::showAuthView() {
  if (usbGuideWindowController_) usbGuideWindowController_->hide();
  if (usbAuthorizationWindowController_) {
    // The old sheet never outlives its controller: it ends before the new one opens.
    usbAuthorizationWindowController_->invalidateAuthTimer();
    usbAuthorizationWindowController_->setDelegate(nullptr);
    VLDismissSheet(usbAuthorizationWindowController_);
    usbAuthorizationWindowController_->hide();
    usbAuthorizationWindowController_->deleteLater();
  }
  auto shared = VLConnectionBackend::shared()->sharedDevice();
  // Without a shared device the sheet falls back to the ADB wording.
  auto* sheet = new VLUsbAuthorizationWindowController(shared && shared->vdbOn(), this);
  usbAuthorizationWindowController_ = sheet;
  sheet->centreOnParent();
  VLPresentSheet(sheet);
}

// The sheet calls this once the device is no longer unauthorised, so the attempt that stopped
// there is made again.
void VLUsbConnectViewController::closeUsbAuthorizationWindow() {
  VLLOG_ERROR(VLLogConnect, "关闭认证窗口");
  VLRunOnMain<VLUsbConnectViewController>(this, [](VLUsbConnectViewController* page) { page->showVerifyCodeWindow(); });
}

void VLUsbConnectViewController::showErrorView() {
  if (!VLConnectionBackend::shared()->currentDevice()) return;
  presentConnectionErrorPage();
}

// The error page is made once and reused. Its existence also tells reallyShowVerifyCodeWindow and
// devicePullOut to bring this page back to the front.
void VLUsbConnectViewController::presentConnectionErrorPage() {
  if (!connectionErrorVc_) connectionErrorVc_ = new NSConnectionErrorViewController();
  VLPresentPage(connectionErrorVc_);
}

void VLUsbConnectViewController::unsupportAlert() {
  auto* alert = new QMessageBox(window());
  alert->setObjectName("unsptAlert");
  alert->setIcon(QMessageBox::Information);
  alert->setText(VLText("IDS_COMMON_PROMPT"));
  alert->setInformativeText(VLText("IDS_COMMON_CHILDREN_TIPS"));
  auto* exitButton = alert->addButton(VLText("IDS_COMMON_EXIT"), QMessageBox::AcceptRole);
  auto* retry = alert->addButton(VLText("IDS_COMMON_RETRY_MAC"), QMessageBox::RejectRole);
  // The retry button stays hidden, so exit is the one visible choice, and the handler below reacts
  // to that button alone.
  retry->hide();
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  unsptAlert_ = alert;
  QPointer<VLUsbConnectViewController> self(this);
  connect(alert, &QMessageBox::buttonClicked, this, [self, exitButton](QAbstractButton* b) {
    if (b == exitButton && self) self->quite();
  });
  alert->open();
}

void VLUsbConnectViewController::quite() { VLTerminateApplication(); }

void VLUsbConnectViewController::showEvent(QShowEvent* event) {
  VLConnectBaseViewController::showEvent(event);
  // Spontaneous events come from the window system, for example when the window is restored after
  // being minimised; they are not a return to this page.
  if (event->spontaneous()) return;
  isUSBController_ = true;
  VLRunOnMainAfter<VLUsbConnectViewController>(this, g_reentryDelay.load(),
                                               [](VLUsbConnectViewController* page) { page->reentryCheck(); });
}

void VLUsbConnectViewController::reentryCheck() {
  // The page may have been left during the delay, in which case nothing should open.
  if (!isUSBController_) return;
  auto shared = VLConnectionBackend::shared()->sharedDevice();
  auto* window = VLAuthCodeConnectWindowController::shareInstance();
  // The first matching case wins. A failed code asks for the code again if debugging is still on;
  // a requested retry makes a new attempt; an app install that failed its VDB check, with ADB off,
  // opens the guide at the USB switch. The first two flags are cleared before acting, so showing
  // the page again does not repeat the step.
  if (window->verifyCodeCheckFailure() && shared && (shared->vdbOn() || shared->adbOn())) {
    window->setVerifyCodeCheckFailure(false);
    reallyShowVerifyCodeWindow();
  } else if (retryConnectFormError_) {
    retryConnectFormError_ = false;
    showVerifyCodeWindow();
  } else if (shared && shared->isInstallApkVdbVerifyFailed() && !shared->adbOn()) {
    showGuideView();
    if (usbGuideWindowController_) usbGuideWindowController_->guideUserOpenUSBSwitch();
  }
}

void VLUsbConnectViewController::hideEvent(QHideEvent* event) {
  VLConnectBaseViewController::hideEvent(event);
  // Minimising the window is spontaneous too, and must not close the code window or end the
  // requests.
  if (event->spontaneous()) return;
  viewWillDisappear();
  isUSBController_ = false;
}

void VLUsbConnectViewController::viewWillDisappear() {
  if (verifyCodeWindow_) {
    // After a failed code check the error text is kept, so it is still there when reentryCheck
    // opens the window again.
    if (!verifyCodeWindow_->verifyCodeCheckFailure()) verifyCodeWindow_->errorTip()->hide();
    verifyCodeWindow_->hide();
    verifyCodeWindow_->close();
  }
  if (usbGuideWindowController_) {
    usbGuideWindowController_->hide();
    usbGuideWindowController_->close();
  }
  // The sheet is dismissed but not deleted; showAuthView disposes of it when the next one is
  // needed.
  if (usbAuthorizationWindowController_) VLDismissSheet(usbAuthorizationWindowController_);
  pullCorvaneApkSuccess();
}

// Returns to the waiting state after the phone is unplugged: the connecting page is removed and an
// error page gives way to this one.
void VLUsbConnectViewController::devicePullOut() {
  if (connectingViewController_) {
    if (auto* w = qobject_cast<VLMainWindowController*>(VLMainWindow())) w->removeSubview(connectingViewController_);
  }
  if (connectionErrorVc_) VLPresentPage(this);
  // Called directly, because this page may stay on screen and then gets no hideEvent to close its
  // windows.
  viewWillDisappear();
  // Dropped so that a retry meant for the unplugged phone is not carried over to the next one.
  retryConnectFormError_ = false;
  enterCodeButton_->hide();
  permissionText_->hide();
}
