#pragma once
// The modal progress window of imports, exports, opens and deletes: one message line, a bar
// from 0 to 100 and a cancel button. It is the catalogue's progress delegate while it lives;
// cancelling by the button or the close box is handed to its delegate (the page).

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdint>
#include <memory>

#include "media/VLMediaManager.h"

class VLProgressAlertWindowControllerDelegate {
 public:
  virtual ~VLProgressAlertWindowControllerDelegate() = default;
  virtual void progressCancle() {}
};

class VLProgressAlertWindowController : public QDialog {
  Q_OBJECT
 public:
  // option: 1 import, 2 export, 3 delete, 4 open.
  VLProgressAlertWindowController(int option, int64_t maxCount, const QString& paramPath, const QString& message,
                                  QWidget* parent = nullptr);
  ~VLProgressAlertWindowController() override;

  VLProgressAlertWindowControllerDelegate* delegate = nullptr;
  void setProgressCount(uint64_t count);
  void setMessage(const QString& message);
  void setProgressValue(double value);
  void updateProgress(float progress, int64_t total);
  void progressCancleButtonClicked();

  QString messageText() const { return messageTextField_->text(); }
  int progressValue() const { return pogressIndicator_->value(); }
  QPushButton* cancelButton() const { return cancel_; }
  uint64_t progressCount() const { return progressCount_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  class Adapter;
  int option_;
  int64_t maxCount_;
  QString paramPath_;
  uint64_t progressCount_ = 0;
  QLabel* messageTextField_ = nullptr;
  QProgressBar* pogressIndicator_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::shared_ptr<Adapter> adapter_;
  bool closing_ = false;
};
