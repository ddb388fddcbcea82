#pragma once
// The modal progress window of the long file operations (import, export, delete, open or
// preview, copy inside the phone): one line naming the operation, a bar and a cancel button.
// The owner fills it, runs it modally, feeds the progress and closes it; the window itself
// builds its text, moves the bar and reports a cancel.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdint>
#include <memory>

#include "app/VLAlerts.h"
#include "filemanager/logic/VLFileLogicServices.h"

class VLFileProgressAlertWindowController;

class VLFileProgressAlertWindowControllerDelegate {
 public:
  virtual ~VLFileProgressAlertWindowControllerDelegate() = default;
  virtual void fileProgressCancel(VLFileProgressAlertWindowController* sheet) { (void)sheet; }
};

class VLFileProgressAlertWindowController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLFileProgressAlertWindowController(QWidget* parent = nullptr);

  // 1 import, 2 export, 3 delete, 4 open or preview, 5 copy inside the phone.
  int option = 0;
  int64_t maxCount = 0;
  QString paramPath;
  QString destPath;
  int selectStorageType = 0;
  VLFileProgressAlertWindowControllerDelegate* delegate = nullptr;

  void setMessage(const QString& message);
  QString message() const { return message_; }
  void setProgressValue(double value);
  void setProgressCount(uint64_t count);
  uint64_t progressCount() const { return progressCount_; }
  void updateProgress(float progress, int64_t total);
  void progressCancleButtonClicked();

  QLabel* messageTextField() const { return messageLabel_; }
  QLabel* countMessage() const { return countLabel_; }
  QProgressBar* pogressIndicator() const { return bar_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void windowDidLoad() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QString message_;
  uint64_t progressCount_ = 0;
  QLabel* messageLabel_ = nullptr;
  QLabel* countLabel_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// The controller's screens on Qt: alerts, the progress sheet, the computer's "open file".
class VLQtFileDialogs : public VLFileDialogPresenter {
 public:
  VLAlertAnswer runAlert(const VLAlertRequest& request) override;
  void closeAlert() override;
  bool holdsAlerts() const override;
};

class VLQtProgressSheet : public VLFileProgressSheet, public VLFileProgressAlertWindowControllerDelegate {
 public:
  ~VLQtProgressSheet() override;
  void show(const VLProgressSheetInfo& info) override;
  void updateProgress(float progress, int64_t total) override;
  void setParamPath(const std::string& path) override;
  void setDestPath(const std::string& path) override;
  void dismiss() override;
  void fileProgressCancel(VLFileProgressAlertWindowController* sheet) override;
  VLFileProgressAlertWindowController* window() const { return window_.get(); }
  // The sheet on screen, if any (tests and screenshots look at it).
  static VLFileProgressAlertWindowController* current();

 private:
  std::unique_ptr<VLFileProgressAlertWindowController> window_;
  bool inModal_ = false;
};

class VLQtFileOpener : public VLFileOpener {
 public:
  void openFile(const std::string& localPath, std::function<void(bool)> done) override;
};

// Installs the three as the controller's screens (the preview host stays as set).
void VLInstallFileManagerScreens();
