#pragma once
// The modal progress window of imports, exports, opens and deletes: one message line, a bar
// from 0 to 100 and a cancel button. It is the catalogue's progress delegate while it lives;
// cancelling by the button, the close box or Escape is handed to its delegate (the page).
//
// It is the file pages' progress window (VLFileProgressAlertWindowController) with the media
// pages' texts: one look for every progress window of the application.

#include <QString>
#include <cstdint>
#include <memory>

#include "filemanager_ui/VLFileProgressAlertWindowController.h"
#include "media/VLMediaManager.h"

class VLProgressAlertWindowControllerDelegate {
 public:
  virtual ~VLProgressAlertWindowControllerDelegate() = default;
  virtual void progressCancle() {}
};

class VLProgressAlertWindowController : public VLFileProgressAlertWindowController,
                                        private VLFileProgressAlertWindowControllerDelegate {
  Q_OBJECT
 public:
  // option: 1 import, 2 export, 3 delete, 4 open.
  VLProgressAlertWindowController(int option, int64_t maxCount, const QString& paramPath, const QString& message,
                                  QWidget* parent = nullptr);
  ~VLProgressAlertWindowController() override;

  VLProgressAlertWindowControllerDelegate* delegate = nullptr;
  void setProgressCount(uint64_t count);
  void setMessage(const QString& message);
  void updateProgress(float progress, int64_t total);
  void progressCancleButtonClicked();

  QString messageText() const { return messageTextField()->text(); }
  int progressValue() const { return pogressIndicator()->value(); }
  uint64_t progressCount() const { return progressCount_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fileProgressCancel(VLFileProgressAlertWindowController* sheet) override;
  class Adapter;
  int option_;
  int64_t maxCount_;
  QString paramPath_;
  uint64_t progressCount_ = 0;
  std::shared_ptr<Adapter> adapter_;
  bool closing_ = false;
};
