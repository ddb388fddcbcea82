#pragma once
// The USB connect page: the first page of the main window and the entry of the connection
// flow. It waits for the connection manager to report a phone, runs the connect attempt on a
// worker and turns its result code into the next screen: the verify-code window, the
// debugging authorization sheet, the connecting screen (which installs or updates the phone
// app), the connection-error page or the unsupported-user alert. It opens the connection guide
// for a maker's phone without debugging. Every other page of the flow comes back here.

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/AppNotifications.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLUsbAuthorizationWindowController.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectingViewController.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include <QMessageBox>

class VLDevice;
class VLVDBGuideWindowController;
class VLConnectingViewController;
class VLAuthCodeConnectWindowController;
class QMessageBox;

class VLUsbConnectViewController : public VLConnectBaseViewController,
                                   public VLUsbAuthorizationWindowControllerDelegate {
  Q_OBJECT
 public:
  explicit VLUsbConnectViewController(QWidget* parent = nullptr);
  ~VLUsbConnectViewController() override;

  // --- The flow ---
  void useHasConnected();
  void showVerifyCodeWindow();
  void reallyShowVerifyCodeWindow();
  void showConnectingView(int status);
  void showGuideView();
  void checkConnectStatus();
  void showAuthView();
  void showErrorView();
  // The error page without the current-device condition (the connecting screen's time-out).
  void presentConnectionErrorPage();
  void unsupportAlert();
  void quite();
  // Result handling of a connect attempt (main thread).
  void handleConnectResult(int32_t result);
  void closeUsbAuthorizationWindow() override;
  void guideButtonClick();
  // Asks the phone, every 3 s and at most 3 times, to show its verify-code view; the phone's
  // answer ("AUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION") or the page leaving stops it.
  void createtimer();
  void pullCorvaneAPKShowAuthCodeView();
  void pullCorvaneApkSuccess();
  long long tryCount() const { return tryCount_; }
  QTimer* timer() const { return timer_; }

  // --- Notifications ---
  void devicePullIn(const std::shared_ptr<VLDevice>& device);
  void devicePullOut();

  // --- State ---
  bool retryConnectFormError() const { return retryConnectFormError_; }
  void setRetryConnectFormError(bool value) { retryConnectFormError_ = value; }
  bool isUSBController() const { return isUSBController_; }
  VLVDBGuideWindowController* usbGuideWindowController() const { return usbGuideWindowController_; }
  VLUsbAuthorizationWindowController* usbAuthorizationWindowController() const {
    return usbAuthorizationWindowController_;
  }
  NSConnectionErrorViewController* connectionErrorVc() const { return connectionErrorVc_; }
  VLConnectingViewController* connectingViewController() const { return connectingViewController_; }
  QMessageBox* unsptAlert() const { return unsptAlert_; }
  QLabel* USBConnectionTextField() const { return usbText_; }
  QLabel* guideTextView() const { return guideText_; }
  QPushButton* enterCodeButton() const { return enterCodeButton_; }
  QLabel* heroPicture() const { return heroPicture_; }
  QLabel* noPermissionsText() const { return permissionText_; }
  // The code window's close box: the page offers to enter the code again.
  void verifyCodeWindowClosedByUser();
  // Number of connect attempts started (tests follow them).
  int attemptsStarted() const { return attempts_; }
  // Seconds of the re-entry check after the page is shown (0.5; tests may shorten it).
  static void setReentryDelayForTesting(double seconds);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void addNotification();
  void viewWillDisappear();
  void reentryCheck();

  QLabel* usbText_ = nullptr;
  QLabel* guideText_ = nullptr;
  QPushButton* enterCodeButton_ = nullptr;
  QLabel* heroPicture_ = nullptr;
  QLabel* permissionText_ = nullptr;
  QPointer<VLVDBGuideWindowController> usbGuideWindowController_;
  QPointer<VLUsbAuthorizationWindowController> usbAuthorizationWindowController_;
  QPointer<NSConnectionErrorViewController> connectionErrorVc_;
  QPointer<VLConnectingViewController> connectingViewController_;
  QPointer<VLAuthCodeConnectWindowController> verifyCodeWindow_;
  QPointer<QMessageBox> unsptAlert_;
  bool isUSBController_ = false;
  std::optional<std::chrono::steady_clock::time_point> agoDate_;
  std::optional<std::chrono::steady_clock::time_point> nextDate_;
  bool retryConnectFormError_ = false;
  int attempts_ = 0;
  QTimer* timer_ = nullptr;
  long long tryCount_ = 0;
  std::vector<VLNotify::Token> observers_;
};
