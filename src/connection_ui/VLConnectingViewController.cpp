/*
 * Takes a plugged-in phone from detection to the main page, or into the phone-app alerts,
 * depending on the status given at construction. The constructor paints a first picture and
 * schedules currentConnectStatus, which for status 0 leads through showMainView and getDeviceInfo
 * to enterMainViewController. Backend questions run on workers or in protocol callbacks, and page
 * changes return to the main queue. Those late callbacks check alive_ and a QPointer to the page,
 * while the connectIsSuccess flag of the auth device tells the timers and several alerts that the
 * connection is done. Alerts and progress windows report back through the delegate methods, which
 * choose the next step from an option number or result status.
 */
#include "connection_ui/VLConnectingViewController.h"

#include <openssl/evp.h>

#include <QFile>
#include <QMessageBox>
#include <QShowEvent>
#include <QVBoxLayout>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Utils/QZUtils.h"
#include "Utils/VLLog.h"
#include "app/AppDelegate.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/user_defaults.h"

namespace {

// All three are in seconds. The status delay is read in the constructor, so changing it affects
// screens built later; the time-out is read when status 0 is handled, and the main-page delay once
// the device information has arrived.
std::atomic<double> g_overallTimeout{60.0};
std::atomic<double> g_statusDelay{1.0};
std::atomic<double> g_mainDelay{1.0};

// User-defaults key that carries a request across screens: installFinishWithResultStatus sets it
// after a successful install, and the next status 0 run consumes it.
constexpr const char* kNeedFlag = "NEED_FLAG";

// Writes each digest byte as two lowercase hex digits, high half first: 0xA3 gives index 10 and
// then 3, so "a3". The 32 bytes of SHA-256 become 64 characters.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string lowerText(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

VLUsbConnectViewController* usbPage() { return VLViewControllerTools::shareInstance().usbController(); }

}  // namespace

void VLConnectingViewController::setOverallTimeoutForTesting(double seconds) { g_overallTimeout = seconds; }
void VLConnectingViewController::setStepDelaysForTesting(double statusCheck, double mainPage) {
  g_statusDelay = statusCheck;
  g_mainDelay = mainPage;
}

VLConnectingViewController::VLConnectingViewController(int status, QWidget* parent)
    : VLConnectBaseViewController(parent), status_(status), alive_(std::make_shared<std::atomic<bool>>(true)) {
  setObjectName("VLConnectingViewController");
  auto backend = VLConnectionBackend::shared();
  // A success flag left from an earlier connection would make currentConnectStatus return at once
  // and the first animation tick stop its own timer, so it is cleared before either is scheduled.
  if (auto authDevice = backend->authDevice()) authDevice->setConnectIsSuccess(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(100, 40, 100, 60);
  layout->setSpacing(0);
  layout->addStretch(3);
  loadingImage_ = new QLabel(this);
  loadingImage_->setObjectName("loadingImageView");
  loadingImage_->setAlignment(Qt::AlignCenter);
  loadingImage_->setMinimumHeight(150);
  layout->addWidget(loadingImage_);
  layout->addSpacing(36);
  connectText_ = VLMakeTitleLabel(VLText("IDS_CONNECTION_CONNECTING"), this, 20);
  connectText_->setObjectName("connectTextField");
  layout->addWidget(connectText_);
  layout->addSpacing(12);
  tipText_ = VLMakeBodyLabel(VLText("IDS_CONNECTION_NOTDISCONNECTUSB_MAC"), this, 14);
  tipText_->setObjectName("tipTextField");
  tipText_->setLayoutDirection(VLIsUrduLanguage() ? Qt::RightToLeft : Qt::LeftToRight);
  layout->addWidget(tipText_);
  layout->addStretch(4);

  mirrored_ = VLIsMirrorFlipLanguage();
  // Paints a still picture right away, since the timer starts 0.1 s later. Mirrored languages
  // begin at the last frame because their animation counts down.
  if (mirrored_) {
    showFrame(6);
  } else {
    ++imageCount_;
    showFrame(1);
  }
  VLRunOnMainAfter<VLConnectingViewController>(this, g_statusDelay.load(),
                                               [](VLConnectingViewController* s) { s->currentConnectStatus(); });
  VLRunOnMainAfter<VLConnectingViewController>(this, 0.1, [](VLConnectingViewController* s) { s->timerStart(); });

  QPointer<VLConnectingViewController> self(this);
  // The observer may outlive a given moment of the page, so it holds a QPointer. The note is
  // judged immediately and just the resulting bool travels to the main queue, where widgets and
  // timers may be touched.
  pullOut_ = VLNotify::observe(kDEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note& note) {
    const bool act = VLNotify::objectIsNoneOrConnectingRemove(note.object);
    platform::mainQueue()->async([self, act] {
      if (self) self->devicePullOut(act);
    });
  });
  if (AppDelegate* app = AppDelegate::instance()) app->removeUpdateButton();
}

VLConnectingViewController::~VLConnectingViewController() {
  // Cleared first, so that callbacks still running on other threads stop at their next check while
  // the rest is torn down.
  alive_->store(false);
  stopTimer();
  if (authSheet_) {
    VLDismissSheet(authSheet_);
    authSheet_->deleteLater();
  }
  pullOut_.reset();
}

void VLConnectingViewController::showEvent(QShowEvent* event) {
  VLConnectBaseViewController::showEvent(event);
  // Spontaneous events come from the window system, for example when the window is restored. They
  // do not change which page the application shows, so the flag that gates the install and update
  // alerts ignores them.
  if (!event->spontaneous()) isConnectController_ = true;
}

void VLConnectingViewController::hideEvent(QHideEvent* event) {
  VLConnectBaseViewController::hideEvent(event);
  // Minimising the window also hides the page, but as a spontaneous event; without this return the
  // page would be retired although nothing replaced it.
  if (event->spontaneous()) return;
  isConnectController_ = false;
  VLRetirePageWhenReplaced(this);
}

void VLConnectingViewController::deallocTimer() { stopTimer(); }

// Can be called repeatedly, as the pointer is nulled. deleteLater is needed rather than delete
// because imagesLoading calls this from inside the timer's own timeout signal.
void VLConnectingViewController::stopTimer() {
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
}

void VLConnectingViewController::showFrame(long long n) {
  loadingImage_->setPixmap(QPixmap::fromImage(VLConnectionImage(QString("icon_connecting%1").arg(n))));
}

void VLConnectingViewController::timerStart() {
  stopTimer();
  timer_ = new QTimer(this);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] { imagesLoading(); });
  // One step before the first frame, because imagesLoading moves the counter before it draws: 0
  // becomes 1 going forward, 7 becomes 6 when mirrored. The direct call below draws that frame
  // without waiting 100 ms.
  imageCount_ = mirrored_ ? 7 : 0;
  timer_->start();
  imagesLoading();
}

// One tick does three jobs: it advances the picture, polls for the phone, and stops the timer once
// the connection has succeeded. Going forward, frame 6 resets the counter to 0, so the next tick
// shows frame 1 and a round takes 600 ms. Stopping the timer therefore also ends the polling.
void VLConnectingViewController::imagesLoading() {
  if (mirrored_) {
    --imageCount_;
    showFrame(imageCount_);
    if (imageCount_ <= 0) imageCount_ = 7;
  } else {
    ++imageCount_;
    showFrame(imageCount_);
    if (imageCount_ >= 6) imageCount_ = 0;
  }
  // Presence check: the USB watcher is asked on a worker, one question at a time.
  if (!presenceCheckRunning_.exchange(true)) {
    QPointer<VLConnectingViewController> self(this);
    VLRunInBackground([self] {
      const bool noPhone = !VLConnectionBackend::shared()->hasUsbPhones();
      platform::mainQueue()->async([self, noPhone] {
        if (!self) return;
        self->presenceCheckRunning_ = false;
        self->whenDevicePullOutWhenConnecting(noPhone);
      });
    });
  }
  auto authDevice = VLConnectionBackend::shared()->authDevice();
  if (authDevice && authDevice->connectIsSuccess()) stopTimer();
}

// Leaves for the USB page when no phone is present and returns whether it did. Both timers stop
// first; otherwise the overall time-out could later put the error page over the USB page.
bool VLConnectingViewController::whenDevicePullOutWhenConnecting(bool noPhone) {
  if (!noPhone) return false;
  stopTimer();
  if (overallTimer_) overallTimer_->stop();
  VLViewControllerTools::shareInstance().presentUsbController();
  return true;
}

void VLConnectingViewController::startOverallTimeout() {
  // The timer object is kept after it stops, so a repeated call neither extends a running deadline
  // nor starts a new one. The default of 60.0 seconds becomes an interval of 60000 ms.
  if (overallTimer_) return;
  overallTimer_ = new QTimer(this);
  overallTimer_->setSingleShot(true);
  overallTimer_->setInterval(static_cast<int>(g_overallTimeout.load() * 1000));
  connect(overallTimer_, &QTimer::timeout, this, [this] { connectTimedOut(); });
  overallTimer_->start();
}

void VLConnectingViewController::connectTimedOut() {
  // Once mainScheduled_ is set the main page is already on its way, and a cleared alive_ means the
  // attempt has ended by pull-out or an earlier time-out. In both cases an error page would be
  // wrong.
  if (mainScheduled_ || !alive_->load()) return;
  VLLOG_ERROR(VLLogConnect, "connecting timed out after %.0f s", g_overallTimeout.load());
  timedOut_ = true;
  // Makes later permission and device-information replies stop at their alive check instead of
  // carrying on behind the error page. Nothing sets it back to true, so a new attempt needs a new
  // screen.
  alive_->store(false);
  stopTimer();
  // The half-open session is closed so that a new attempt starts clean.
  VLRunInBackground([] { VLConnectionBackend::shared()->closeConnection(); });
  if (auto* usb = usbPage()) {
    usb->presentConnectionErrorPage();
  }
}

// Chooses the path from the status fixed at construction. The overall time-out is started for
// status 0 alone; the install and update paths wait for the user and have no deadline. An unlisted
// status leaves the animation and its presence check running.
void VLConnectingViewController::currentConnectStatus() {
  auto backend = VLConnectionBackend::shared();
  auto authDevice = backend->authDevice();
  if (authDevice && authDevice->connectIsSuccess()) return;
  switch (status_) {
    case CONNECT_ERR_APK_MISSING:
      VLLOG_INFO(VLLogConnect, "apk安装包没有找到");
      apkNotFoundStatus(status_);
      break;
    case CONNECT_ERR_APK_UPDATE:
      VLLOG_INFO(VLLogConnect, "corvane.apk需要更新");
      updateApkStatus();
      break;
    case 0: {
      startOverallTimeout();
      QPointer<VLConnectingViewController> self(this);
      VLRunInBackground([self, backend] {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        if (defaults.boolForKey(kNeedFlag)) {
          // Cleared before the check runs, so one install leads to one check even if it fails. The
          // result is logged and does not decide whether the connection goes on.
          defaults.setBool(false, kNeedFlag);
          VLLOG_INFO(VLLogCommon, "CONNECT连接前的环境状态检测:%s", QZUtils::getCurrentDate().c_str());
          const int32_t result = backend->onEventConnect();
          VLLOG_INFO(VLLogCommon, "连接前的环境状态检测：%d", result);
        }
        platform::mainQueue()->async([self] {
          if (self) self->showMainView();
        });
      });
      break;
    }
    default:
      break;
  }
}

// Starts the chain that ends in the main page rather than showing it: authentication, permission
// check, granting what is missing, then getDeviceInfo. Each step begins in the callback of the one
// before, so a missing answer halts the chain.
void VLConnectingViewController::showMainView() {
  auto backend = VLConnectionBackend::shared();
  auto device = backend->currentDevice();
  VLLOG_INFO(VLLogConnect, "---currentDevice=%s", device ? device->serialno().c_str() : "(null)");
  if (!device) {
    VLViewControllerTools::shareInstance().presentUsbController();
    return;
  }
  QPointer<VLConnectingViewController> self(this);
  // A shared copy of the flag can be read from any thread even after the page is destroyed. The
  // QPointer is dereferenced on the main queue only, where the page lives.
  auto alive = alive_;
  VLRunInBackground([self, alive, backend, device] {
    // The session keeps this block for as long as it lives (it hears every later state): it
    // holds the backend weakly, or the backend and its block would keep each other alive.
    std::weak_ptr<VLConnectionBackend> weakBackend = backend;
    backend->protobufAuth(device, [self, alive, weakBackend](int state) {
      // State 1 is the one that continues. This branch does not check alive, as it goes through
      // the shared controller instance and needs nothing from this page.
      if (state != 1) {
        VLLOG_INFO(VLLogCommon, "PBConnectStatus:%lu", static_cast<unsigned long>(state));
        // Also after the main page is shown: the phone's service stopped.
        platform::mainQueue()->async([] { VLViewControllerTools::shareInstance().presentUsbController(); });
        return;
      }
      VLLOG_INFO(VLLogCommon, "PB认证成功");
      auto backend = weakBackend.lock();
      if (!alive->load() || !backend) return;
      backend->checkPermission([self, alive, backend](std::optional<std::vector<std::string>> ungranted,
                                                      const std::string& error) {
        // No value means the question failed, whereas an empty list means nothing is missing. A
        // failure is logged and ends the chain; if currentConnectStatus started it, the overall
        // time-out then ends the wait.
        if (!ungranted) {
          if (error.find("Response") != std::string::npos || error.find("message.") != std::string::npos)
            VLLOG_DEBUG(VLLogProtocol, "消息类型有误:%s", error.c_str());
          else
            VLLOG_ERROR(VLLogProtocol, "error:%s", error.c_str());
          return;
        }
        if (!alive->load()) return;
        if (!ungranted->empty()) backend->grantPermissions(backend->currentDevice(), *ungranted);
        VLLOG_INFO(VLLogCommon, "开始获取已连接设备的信息");
        platform::mainQueue()->async([self] {
          if (self) self->getDeviceInfo();
        });
      });
    });
  });
}

// Copies the phone's answers into the backend's shared record and then schedules the main page. A
// missing reply, or a page no longer alive, ends the step without a message.
void VLConnectingViewController::getDeviceInfo() {
  QPointer<VLConnectingViewController> self(this);
  auto alive = alive_;
  auto backend = VLConnectionBackend::shared();
  backend->getDeviceInfo([self, alive, backend](std::optional<std::map<std::string, std::string>> info) {
    if (!alive->load() || !info) return;
    auto record = backend->deviceInfo();
    if (record) {
      // An absent key yields an empty string, which is still written, so a field cannot keep its
      // value from a previously connected phone.
      auto get = [&](const char* key) {
        auto it = info->find(key);
        return it == info->end() ? std::string() : it->second;
      };
      record->setModelName(get("modelName"));
      record->setMax_emmc(get("max_emmc"));
      record->setStorageUsed(get("storageUsed"));
      record->setEx_max_emmc(get("ex_max_emmc"));
      record->setEx_storageUsed(get("ex_storageUsed"));
      record->setProduct_build_version(get("product_build_version"));
      record->setProduct_nebra_version(get("product_nebra_version"));
      record->setPath_internal(get("path_internal"));
      record->setPath_external(get("path_external"));
      record->setProduct_brand(get("product_brand"));
      record->setProduct_build_version_nebra(get("product_build_version_nebra"));
      auto authDevice = backend->authDevice();
      // The serial number is taken from the authenticated device, not from the reply, and the
      // manufacturer is looked up by it. An unknown manufacturer is stored as empty text.
      if (authDevice && !authDevice->serialno().empty()) {
        record->setSerialno(authDevice->serialno());
        record->setManufacturer(backend->deviceManufacturer(authDevice->serialno()).value_or(""));
      }
    }
    VLLOG_INFO(VLLogCommon, "准备显示主页面");
    // The storage size serves as the sign of a usable reply. If max_emmc was absent, the record
    // holds "", this returns before mainScheduled_ is set, and a running overall time-out later
    // shows the error page.
    if (!record || record->max_emmc().empty()) {
      VLLOG_INFO(VLLogCommon, "!device || !device.max_emmc || [device.max_emmc length] == 0");
      return;
    }
    platform::mainQueue()->async([self] {
      if (!self) return;
      // An install or update alert may still be open in its modal session; both are ended before
      // the page changes.
      if (self->buttonAlert_) {
        self->closeButtonAlert();
        platform::ModalSession::shared().stopModal();
      }
      VLLOG_INFO(VLLogCommon, "关闭已存在的弹窗");
      self->stopTimer();
      VLLOG_INFO(VLLogCommon, "停止定时器计时");
      VLLOG_INFO(VLLogCommon, "delay one second，enter mainview");
      // Set before the delay below begins, so a time-out falling within that last second cannot
      // replace the coming main page with the error page.
      self->mainScheduled_ = true;
      if (self->overallTimer_) self->overallTimer_->stop();
      VLRunOnMainAfter<VLConnectingViewController>(self.data(), g_mainDelay.load(),
                                                   [](VLConnectingViewController* s) { s->enterMainViewController(); });
    });
  });
}

void VLConnectingViewController::enterMainViewController() {
  auto* page = new VLMainViewController();
  mainViewController_ = page;
  // Raised before the page is presented, so a pending status check, an animation tick or an
  // install alert already sees the connection as made.
  if (auto authDevice = VLConnectionBackend::shared()->authDevice()) authDevice->setConnectIsSuccess(true);
  VLPresentPage(page);
  VLLOG_INFO(VLLogCommon, "PB信息获取成功，进入主画面");
}

// Ends this attempt for good when the note named no device or a connecting one; any other pull-out
// is just logged. Unlike whenDevicePullOutWhenConnecting, it does not open the USB page itself.
void VLConnectingViewController::devicePullOut(bool noDeviceOrConnectingRemove) {
  VLLOG_INFO(VLLogConnect, "当前设备拔出。。。");
  if (!noDeviceOrConnectingRemove) return;
  stopTimer();
  if (overallTimer_) overallTimer_->stop();
  alive_->store(false);
  closeProgress();
  closeButtonAlert();
  platform::ModalSession::shared().stopModal();
  // Takes the page out of the main window only if another page is already current; while it is the
  // current one it stays in place here.
  if (auto* w = qobject_cast<VLMainWindowController*>(VLMainWindow())) {
    if (w->currentViewController() != this) w->removeSubview(this);
  }
}

// --- Phone app check, install and update ---------------------------------------------------------

bool VLConnectingViewController::checkApkValid() {
  // Compares the SHA-256 of the bundled package with the digest listed under its file name in
  // apk_digests.json. A missing file, name or digest counts as invalid, so the callers show the
  // error alert instead of offering an install. Without a shared device the oversea package is
  // checked.
  auto shared = VLConnectionBackend::shared()->sharedDevice();
  const std::string name = shared && shared->isChineseVersion() ? kTavikApkChinese : kTavikApkOversea;
  const auto& settings = VLBridgeSettings::shared();
  const std::string apkPath = settings.resourcePath(name);
  const std::string digestsPath = settings.resourcePath("apk_digests.json");
  if (apkPath.empty() || digestsPath.empty()) return false;
  std::ifstream digests(digestsPath);
  // With exceptions turned off, an unreadable or malformed file gives a discarded value, which the
  // is_object test below rejects.
  const nlohmann::json j = nlohmann::json::parse(digests, nullptr, false);
  if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return false;
  // Binary mode keeps the bytes as they are; a text-mode read could translate line ends on Windows
  // and change the digest.
  std::ifstream in(apkPath, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return lowerText(j[name].get<std::string>()) == lowerText(sha256Hex(ss.str()));
}

// An online phone gets the install alert, or the error alert if the package check fails. With no
// USB phone left, the page gives way to the USB page. A phone that is present but not online is
// logged, and the animation continues.
void VLConnectingViewController::apkNotFoundStatus(int status) {
  auto backend = VLConnectionBackend::shared();
  auto device = backend->getCurrentConnect();
  if (device && device->deviceStatus() == DEVICE_STATUS_ONLINE) {
    VLLOG_INFO(VLLogConnect, "存在设备 显示安装框");
    if (!checkApkValid()) {
      showErrorAPKInfo();
    } else if (isConnectController_) {
      showInstallAlert();
    }
    return;
  }
  if (!backend->hasUsbPhones()) {
    whenDevicePullOutWhenConnecting(true);
    VLLOG_INFO(VLLogConnect, "设备被移除%d", status);
    return;
  }
  auto current = backend->currentDevice();
  VLLOG_ERROR(VLLogConnect, "设备被移除%d", current ? current->deviceStatus() : 0);
  VLLOG_INFO(VLLogConnect, "apk 没有找到的其他状态");
}

void VLConnectingViewController::updateApkStatus() {
  if (!checkApkValid()) {
    showErrorAPKInfo();
  } else if (isConnectController_) {
    showUpdateAlert();
  }
}

// Shows one alert at a time, replacing any earlier one. The option is the number the button
// handlers switch on, so a new value here needs a matching case in rightButtonClicked. A null
// button key gives an empty title.
void VLConnectingViewController::openButtonAlert(int option, const char* message, const char* right, const char* left) {
  closeButtonAlert();
  auto* alert = new VLButtonAlertWindowController();
  alert->delegate = this;
  alert->option = option;
  alert->message = VLText(message);
  alert->rightButtonTitle = right ? VLText(right) : QString();
  alert->leftButtonTitle = left ? VLText(left) : QString();
  buttonAlert_ = alert;
  alert->centreOnScreen();
  VLPresentModal(alert);
}

void VLConnectingViewController::closeButtonAlert() {
  if (!buttonAlert_) return;
  QPointer<VLButtonAlertWindowController> alert = buttonAlert_;
  // The member is emptied before the window closes, so a handler that runs during close() finds no
  // alert and does not close it twice. deleteLater lets a click handler of that alert return
  // before the object goes.
  buttonAlert_ = nullptr;
  alert->hide();
  alert->close();
  alert->deleteLater();
}

void VLConnectingViewController::closeProgress() {
  if (!progress_) return;
  QPointer<VLNoButtonAlertWindowController> p = progress_;
  // Detached first, so that closing the window from code does not report back here as if the user
  // had closed it, which could quit the application. progress_ becomes null by itself when the
  // deferred deletion runs.
  p->delegate = nullptr;
  p->hide();
  p->close();
  p->deleteLater();
}

// True from the moment enterMainViewController raises the flag. Alerts that check it stay away
// from a phone that has connected in the meantime.
static bool phoneConnected() {
  auto d = VLConnectionBackend::shared()->authDevice();
  return d && d->connectIsSuccess();
}

void VLConnectingViewController::showInstallAlert() {
  if (phoneConnected()) {
    VLLOG_DEBUG(VLLogConnect, "connection is success, the install alert is no display");
    return;
  }
  if (authSheet_) {
    VLDismissSheet(authSheet_);
    authSheet_->deleteLater();
    authSheet_ = nullptr;
  }
  // An install alert already on screen is kept, so repeated reports do not make it close and
  // reopen.
  if (buttonAlert_ && buttonAlert_->option == 2) return;
  openButtonAlert(2, "IDS_CONNECTION_INSTALLCONFIRM", "IDS_ROMUPDATE_INSTALLATION", nullptr);
}

void VLConnectingViewController::showUpdateAlert() {
  openButtonAlert(3, "IDS_CONNECTION_VERSIONNEEDUPDATE", "IDS_CONNECTION_UPDATE", nullptr);
}

void VLConnectingViewController::showErrorAPKInfo() {
  openButtonAlert(4, "IDS_COMMON_PRO_CORVANEFALSIFY", "IDS_COMMON_OK", nullptr);
}

void VLConnectingViewController::showInstallFailAlert() {
  if (phoneConnected()) {
    VLLOG_DEBUG(VLLogConnect, "connection is success, the install fail alert is no display");
    return;
  }
  openButtonAlert(23, "IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC", "IDS_COMMON_RETRY_MAC", "IDS_COMMON_CANCEL_MAC");
}

void VLConnectingViewController::showUpdateFailAlert() {
  if (phoneConnected()) {
    VLLOG_DEBUG(VLLogConnect, "connection is success, the update fail alert is no display");
    return;
  }
  openButtonAlert(23, "IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC", "IDS_COMMON_RETRY_MAC", "IDS_COMMON_CANCEL_MAC");
}

void VLConnectingViewController::showInstallSpaceFailAlert() {
  openButtonAlert(23, "IDS_COMMON_NOTENOUGHDISK", "IDS_COMMON_RETRY_MAC", "IDS_COMMON_CANCEL_MAC");
}

void VLConnectingViewController::showInstallFailAlertByUserCanble() {
  openButtonAlert(22, "IDS_APP_INSTALL_MESSAGEBOX_CONTENT", "IDS_COMMON_OK", nullptr);
}

void VLConnectingViewController::vdbInstallApkFailGuideUserAlert() {
  if (phoneConnected()) {
    VLLOG_DEBUG(VLLogConnect, "connection is success, the update fail alert is no display");
    return;
  }
  openButtonAlert(24, "IDS_VDB_INSTALL_APK_FAIL_TIPS", "IDS_COMMON_OK_MAC", "IDS_COMMON_CANCEL_MAC");
}

// Replaces any earlier progress window. The message and isUpdate stay on the window because they
// are read later: closeWindowButtonClicked compares the text, and the failure paths tell an update
// from an install.
void VLConnectingViewController::openProgress(const char* message, bool isUpdate) {
  closeProgress();
  auto* p = new VLNoButtonAlertWindowController();
  p->delegate = this;
  p->message = VLText(message);
  p->isUpdate = isUpdate;
  progress_ = p;
  p->centreOnScreen();
  // closeButtonAlert closes just the window, so the modal state of a preceding alert is ended here
  // before the progress window takes over.
  VLDismissModal();
  VLPresentModal(p);
}

void VLConnectingViewController::installFinishButtonClick() { openProgress("IDS_APP_INSTALL_FINISH", false); }

// The codes run the real steps, not mere previews: 1003 goes through
// installFinishWithResultStatus(0), so it sets the defaults flag and starts the phone app's
// service.
void VLConnectingViewController::ShowStatus(int code) {
  VLLOG_DEBUG(VLLogConnect, "test status response");
  switch (code) {
    case 0: showMainView(); break;
    case 1001: showInstallingAlert(); break;
    case 1002: showUpdatingAlert(); break;
    case 1003: installFinishWithResultStatus(0); break;
    case 1004: showInstallFailAlert(); break;
    case 5050: installFinishButtonClick(); break;
    case CONNECT_ERR_APK_UPDATE: showUpdateAlert(); break;
    case CONNECT_ERR_APK_MISSING: showInstallAlert(); break;
    case -1014: showInstallFailAlertByUserCanble(); break;
    case -1024: showInstallSpaceFailAlert(); break;
    case CONNECT_ERR_NO_DEVICE: break;
    case CONNECT_ERR_UNAUTHORIZED: showAuthView(); break;
    default: showErrorView(); break;  // -1034 and any other code
  }
}

void VLConnectingViewController::showInstallingAlert() { openProgress("IDS_CONNECTION_INSTALLING", false); }
void VLConnectingViewController::showUpdatingAlert() { openProgress("IDS_CONNECTION_UPDATING", true); }

// Closes the alert, then picks the next step by its option. Retry after a failed install arrives
// as 23, for instance, and opens the installing window again, while 4, the failed package check,
// quits the application.
void VLConnectingViewController::rightButtonClicked(int option, bool) {
  closeButtonAlert();
  switch (option) {
    case 2:
    case 23:
      showInstallingAlert();
      break;
    case 3:
    case 22:
      showUpdatingAlert();
      break;
    case 4:
      platform::ModalSession::shared().stopModal();
      VLTerminateApplication();
      break;
    case 24:
      VLViewControllerTools::shareInstance().presentUsbController();
      break;
    default:
      break;
  }
}

void VLConnectingViewController::leftButtonClicked(int option, bool) {
  closeButtonAlert();
  if (progress_) progress_->hide();
  // Only the alerts opened with 23 and 24 are given a left button, and on both it means giving up,
  // so the application quits.
  if (option == 23 || option == 24) {
    VLLOG_INFO(VLLogConnect, "安装取消 退出应用");
    platform::ModalSession::shared().stopModal();
    VLTerminateApplication();
  }
}

// An open alert takes precedence over the progress window. Closing the install alert (2) or the
// package error (4) quits, as the connection cannot go on without the phone app; the other options
// are simply dismissed.
void VLConnectingViewController::windowCloseButtonClicked(int option) {
  if (buttonAlert_) {
    closeButtonAlert();
  } else if (progress_) {
    progress_->close();
  }
  platform::ModalSession::shared().stopModal();
  if (option == 2 || option == 4) VLTerminateApplication();
}

void VLConnectingViewController::installFinishWithResultStatus(uint64_t status) {
  // Must be read before closeProgress, which schedules the window holding this value for deletion.
  const bool wasUpdate = progress_ && progress_->isUpdate;
  closeProgress();
  platform::ModalSession::shared().stopModal();
  auto backend = VLConnectionBackend::shared();
  switch (status) {
    case 0: {
      if (auto shared = backend->sharedDevice()) shared->setIsInstallApkVdbVerifyFailed(false);
      stopTimer();
      VLLOG_INFO(VLLogConnect, "adb连接成功");
      // Asks the next connecting screen to run the environment check once before it authenticates.
      platform::UserDefaults::standardUserDefaults().setBool(true, kNeedFlag);
      // The phone app's service is started on a worker; the USB connect page follows.
      VLRunInBackground([backend] {
        // The start result is logged only; the USB page follows whether or not the service came
        // up.
        const int32_t rc = backend->startupApkService(backend->currentDevice());
        VLLOG_INFO(VLLogCommon, "拉起手机助理apk的结果状态码：%d", rc);
        platform::mainQueue()->async([] {
          VLAuthCodeConnectWindowController::shareInstance()->setVerifyCodeCheckFailure(true);
          VLViewControllerTools::shareInstance().presentUsbController();
        });
      });
      break;
    }
    case 2:
      VLLOG_ERROR(VLLogConnect, "设备存储空间不足");
      showInstallSpaceFailAlert();
      break;
    case 5:
      dueToLowAndoirdVersionInatallFail();
      break;
    case 6:
      vdbInstallApkFailGuideUserAlert();
      break;
    default:
      VLLOG_ERROR(VLLogConnect, "device remove: %lu", static_cast<unsigned long>(status));
      // With no current device the phone has gone, so a retry alert would have nothing to act on
      // and none is shown.
      if (backend->currentDevice()) {
        if (wasUpdate) {
          VLLOG_ERROR(VLLogConnect, "更新失败");
          showUpdateFailAlert();
        } else {
          VLLOG_ERROR(VLLogConnect, "安装失败");
          showInstallFailAlert();
        }
      }
      break;
  }
}

// Chooses the failure text from the progress window, so it has to run while progress_ still points
// to it; with no window, the failure counts as an install.
void VLConnectingViewController::deviceRemove() {
  if (progress_ && progress_->isUpdate) {
    VLLOG_ERROR(VLLogConnect, "更新失败");
    showUpdateFailAlert();
  } else {
    VLLOG_ERROR(VLLogConnect, "安装失败");
    showInstallFailAlert();
  }
}

void VLConnectingViewController::dueToLowAndoirdVersionInatallFail() {
  closeProgress();
  platform::ModalSession::shared().stopModal();
  auto* alert = new QMessageBox(window());
  alert->setObjectName("lowAndroidAlert");
  alert->setIcon(QMessageBox::Information);
  alert->setText(VLText("IDS_COMMON_PROMPT"));
  alert->setInformativeText(VLText("IDS_APP_INSTALL_FAIL_REASON7"));
  alert->addButton(VLText("IDS_COMMON_OK"), QMessageBox::AcceptRole);
  alert->setWindowModality(Qt::WindowModal);
  // The box deletes itself on closing, and the QPointer in lowAndroidAlert_ then turns null.
  // open() returns at once, so quitting is left to the button signal.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  lowAndroidAlert_ = alert;
  connect(alert, &QMessageBox::buttonClicked, alert, [](QAbstractButton*) { VLTerminateApplication(); });
  alert->open();
}

void VLConnectingViewController::closeWindowButtonClicked() {
  // Copied before the window is closed, because the text decides what follows: closing during an
  // install or update quits the application, while closing the finished message does not.
  QString message = progress_ ? progress_->message : QString();
  closeProgress();
  platform::ModalSession::shared().stopModal();
  if (message == VLText("IDS_CONNECTION_INSTALLING") || message == VLText("IDS_CONNECTION_UPDATING"))
    VLTerminateApplication();
}

void VLConnectingViewController::showErrorView() {
  // Without an auth device there is no connection attempt to report on, so the page stays as it
  // is.
  if (!VLConnectionBackend::shared()->authDevice()) return;
  if (auto* usb = usbPage()) usb->presentConnectionErrorPage();
}

void VLConnectingViewController::showAuthView() {
  // One authorization sheet at a time; a repeated report leaves the open one in place. A missing
  // shared device is passed on as vdb being off.
  if (authSheet_) return;
  auto shared = VLConnectionBackend::shared()->sharedDevice();
  auto* sheet = new VLUsbAuthorizationWindowController(shared && shared->vdbOn(), this);
  authSheet_ = sheet;
  sheet->centreOnParent();
  VLPresentSheet(sheet);
}
