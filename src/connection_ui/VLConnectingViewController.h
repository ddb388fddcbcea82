#pragma once
// The connecting screen: an animation while a plugged-in phone is brought up. With status 0
// it authenticates the protocol session, grants the permissions the phone app lacks, reads the
// device information and then shows the main page; with -1013 / -1012 it runs the phone-app
// install or update. The screen has an overall time-out: a step that never answers leads to
// the connection-error page instead of an endless animation.

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <memory>

#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLNoButtonAlertWindowController.h"
#include "connection_ui/VLUsbAuthorizationWindowController.h"

#include <QMessageBox>

#include "connection_ui/VLMainViewController.h"

class VLConnectingViewController : public VLConnectBaseViewController,
                                   public VLButtonAlertWindowControllerDelegate,
                                   public VLNoButtonAlertWindowControllerDelegate,
                                   public VLUsbAuthorizationWindowControllerDelegate {
  Q_OBJECT
 public:
  explicit VLConnectingViewController(int status, QWidget* parent = nullptr);
  ~VLConnectingViewController() override;

  int status() const { return status_; }
  bool isConnectingPage() const override { return true; }
  void deallocTimer() override;

  // --- Connect steps ---
  void currentConnectStatus();
  void showMainView();
  void getDeviceInfo();
  void enterMainViewController();
  void devicePullOut(bool noDeviceOrConnectingRemove);
  // The overall time-out fired before the main page came.
  void connectTimedOut();
  bool whenDevicePullOutWhenConnecting(bool noPhone);

  // --- Phone app check, install and update ---
  void apkNotFoundStatus(int status);
  void updateApkStatus();
  static bool checkApkValid();
  void showInstallAlert();
  void showUpdateAlert();
  void showErrorAPKInfo();
  void showInstallFailAlert();
  void showUpdateFailAlert();
  void showInstallSpaceFailAlert();
  void showInstallFailAlertByUserCanble();
  void vdbInstallApkFailGuideUserAlert();
  void dueToLowAndoirdVersionInatallFail();
  void showInstallingAlert();
  void showUpdatingAlert();
  void deviceRemove();
  void showErrorView();
  void showAuthView();
  void installFinishButtonClick();
  // The developer test window's entry: a test code to the step it stands for.
  void ShowStatus(int code);

  void rightButtonClicked(int option, bool checkBox) override;
  void leftButtonClicked(int option, bool checkBox) override;
  void windowCloseButtonClicked(int option) override;
  void installFinishWithResultStatus(uint64_t status) override;
  void closeWindowButtonClicked() override;
  void closeUsbAuthorizationWindow() override {}

  // --- What tests look at ---
  QLabel* loadingImageView() const { return loadingImage_; }
  QLabel* connectTextField() const { return connectText_; }
  QLabel* tipTextField() const { return tipText_; }
  QTimer* timer() const { return timer_; }
  long long imageCount() const { return imageCount_; }
  bool isConnectController() const { return isConnectController_; }
  VLButtonAlertWindowController* buttonAlertWindowController() const { return buttonAlert_; }
  VLNoButtonAlertWindowController* noButtonAlertWindowController() const { return progress_; }
  QMessageBox* lowAndroidAlert() const { return lowAndroidAlert_; }
  VLMainViewController* mainViewController() const { return mainViewController_; }
  bool timedOut() const { return timedOut_; }

  // Overall time-out of the connect steps (seconds; 60 by default).
  static void setOverallTimeoutForTesting(double seconds);
  // Delays of the status check (1.0 s) and of the main page (1.0 s); tests shorten them.
  static void setStepDelaysForTesting(double statusCheck, double mainPage);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void timerStart();
  void imagesLoading();
  void showFrame(long long n);
  void stopTimer();
  void openButtonAlert(int option, const char* message, const char* right, const char* left);
  void openProgress(const char* message, bool isUpdate);
  void closeButtonAlert();
  void closeProgress();
  void startOverallTimeout();

  int status_;
  QLabel* loadingImage_ = nullptr;
  QLabel* connectText_ = nullptr;
  QLabel* tipText_ = nullptr;
  QTimer* timer_ = nullptr;
  QTimer* overallTimer_ = nullptr;
  long long imageCount_ = 0;
  bool mirrored_ = false;
  bool isConnectController_ = false;
  bool timedOut_ = false;
  bool mainScheduled_ = false;
  std::atomic<bool> presenceCheckRunning_{false};
  QPointer<VLButtonAlertWindowController> buttonAlert_;
  QPointer<VLNoButtonAlertWindowController> progress_;
  QPointer<VLUsbAuthorizationWindowController> authSheet_;
  QPointer<QMessageBox> lowAndroidAlert_;
  QPointer<VLMainViewController> mainViewController_;
  VLNotify::Token pullOut_;
  // Shared with the blocks handed to the device model and the protocol: they outlive the
  // screen and check it.
  std::shared_ptr<std::atomic<bool>> alive_;
};
