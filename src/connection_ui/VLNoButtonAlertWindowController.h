#pragma once
// The install / update progress window: runs the phone-app install on a worker as soon as it
// loads and reports the status to its delegate on the main thread. When the user did not
// allow the install on the phone (status 4) it asks, in a sheet, to confirm on the phone and
// try again, or to cancel, which ends the application through its normal shut-down.

#include <QLabel>
#include <QPointer>
#include <cstdint>

#include "app/VLAlerts.h"

class QMessageBox;

class VLNoButtonAlertWindowControllerDelegate {
 public:
  virtual ~VLNoButtonAlertWindowControllerDelegate() = default;
  virtual void installFinishWithResultStatus(uint64_t status) = 0;
  virtual void closeWindowButtonClicked() {}
};

class VLNoButtonAlertWindowController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLNoButtonAlertWindowController(QWidget* parent = nullptr);

  QString message;
  bool isUpdate = false;
  VLNoButtonAlertWindowControllerDelegate* delegate = nullptr;
  uint64_t result() const { return result_; }
  QLabel* messageTextField() const { return messageLabel_; }
  QMessageBox* currentAlert() const { return currentAlert_; }

  void loadingApk();
  void showAlertNeedConfirm();
  void closeAlert();
  // The install thread's outcome, on the main thread.
  void installEnded(uint64_t status);

 protected:
  void windowDidLoad() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void installFinish();
  QLabel* messageLabel_ = nullptr;
  QPointer<QMessageBox> currentAlert_;
  uint64_t result_ = 0;
  bool reported_ = false;
};
