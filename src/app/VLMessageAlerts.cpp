#include "app/VLMessageAlerts.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QUrl>

#include "app/VLAlerts.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"

namespace {

std::function<void(VLButtonAlertWindowController*)>& confirmHook() {
  static std::function<void(VLButtonAlertWindowController*)> hook;
  return hook;
}

// Answers the confirmation: the default (right) button confirms, everything else cancels.
struct ConfirmDelegate : VLButtonAlertWindowControllerDelegate {
  VLButtonAlertWindowController* alert = nullptr;
  bool confirmed = false;
  void finish(bool yes) {
    confirmed = yes;
    if (alert) alert->close();
    platform::ModalSession::shared().stopModal();
  }
  void windowCloseButtonClicked(int) override { finish(false); }
  void leftButtonClicked(int, bool) override { finish(false); }
  void rightButtonClicked(int, bool) override { finish(true); }
  void anotherButtonClicked(int, bool) override { finish(false); }
  void alertCancelled(int) override { confirmed = false; }
};

// The copyable notice: OK closes, Copy puts the text on the clipboard and keeps the alert.
struct CopyDelegate : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  QString text;
  void leftButtonClicked(int, bool) override { QApplication::clipboard()->setText(text); }
  void rightButtonClicked(int, bool) override {
    if (alert) alert->close();
  }
};

// The notice's one button closes it.
struct NoticeDelegate : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  void rightButtonClicked(int, bool) override {
    if (alert) alert->close();
  }
};

// The folder notice: Open asks the desktop to open the folder and, when it cannot, says so under
// the path, which stays on screen to be copied; OK closes.
struct FolderDelegate : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  QString folder;
  void leftButtonClicked(int, bool) override {
    if (VLOpenFolderOnDesktop(folder) || !alert) return;
    if (QLabel* label = alert->messageTextField())
      label->setText(alert->message + "\n\n" + VLLocalizedText("IDS_FILEMANAGER_OPEN_FOLDER_FAILED"));
  }
  void rightButtonClicked(int, bool) override {
    if (alert) alert->close();
  }
};

}  // namespace

std::function<bool(const QString& folder)>& VLFolderOpener() {
  static std::function<bool(const QString&)> open = [](const QString& folder) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };
  return open;
}

bool VLOpenFolderOnDesktop(const QString& folder) {
  const auto& open = VLFolderOpener();
  return open && open(folder);
}

VLButtonAlertWindowController* VLShowFolderNotice(const QString& message, const QString& folder) {
  auto* alert = new VLButtonAlertWindowController();
  alert->setObjectName("folderNotice");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* delegate = new FolderDelegate();
  delegate->alert = alert;
  delegate->folder = folder;
  QObject::connect(alert, &QObject::destroyed, [delegate] { delete delegate; });
  alert->message = message + "\n\n" + folder;
  alert->leftButtonTitle = VLLocalizedText("IDS_FILEMANAGER_OPEN_FOLDER");
  alert->rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
  alert->delegate = delegate;
  alert->centreOnScreen();
  if (QLabel* label = alert->messageTextField()) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}

void VLSetConfirmAlertHookForTesting(std::function<void(VLButtonAlertWindowController*)> hook) {
  confirmHook() = std::move(hook);
}

bool VLRunConfirmAlert(const QString& message, const QString& confirmTitle, const QString& cancelTitle) {
  VLButtonAlertWindowController alert;
  alert.setObjectName("confirmAlert");
  ConfirmDelegate delegate;
  delegate.alert = &alert;
  alert.message = message;
  alert.leftButtonTitle = cancelTitle;
  alert.rightButtonTitle = confirmTitle;
  alert.delegate = &delegate;
  alert.centreOnScreen();
  if (confirmHook()) {
    alert.show();
    confirmHook()(&alert);
  } else {
    platform::ModalSession::shared().runModal(&alert);
  }
  alert.delegate = nullptr;
  return delegate.confirmed;
}

bool VLRunNoProgramToOpenAlert() {
  return VLRunConfirmAlert(VLLocalizedText("IDS_FILEMANAGER_NO_PROGRAM_TO_OPEN"), VLLocalizedText("IDS_COMMON_EXPORT"),
                           VLLocalizedText("IDS_COMMON_CANCEL"));
}

VLButtonAlertWindowController* VLShowCopyableAlert(const QString& message, const QString& copyText) {
  auto* alert = new VLButtonAlertWindowController();
  alert->setObjectName("copyableAlert");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* delegate = new CopyDelegate();
  delegate->alert = alert;
  delegate->text = copyText;
  QObject::connect(alert, &QObject::destroyed, [delegate] { delete delegate; });
  alert->message = message + "\n\n" + copyText;
  alert->leftButtonTitle = VLLocalizedText("IDS_COMMON_COPY");
  alert->rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
  alert->delegate = delegate;
  alert->centreOnScreen();
  if (QLabel* label = alert->messageTextField()) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}

VLButtonAlertWindowController* VLShowNotice(const QString& message, const QString& buttonTitle) {
  auto* alert = new VLButtonAlertWindowController();
  alert->setObjectName("noticeAlert");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* delegate = new NoticeDelegate();
  delegate->alert = alert;
  QObject::connect(alert, &QObject::destroyed, [delegate] { delete delegate; });
  alert->message = message;
  alert->rightButtonTitle = buttonTitle;
  alert->delegate = delegate;
  alert->centreOnScreen();
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}
