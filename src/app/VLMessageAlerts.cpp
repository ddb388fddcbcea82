/*
 * Builds the shell's message boxes on VLButtonAlertWindowController in two manners: confirmations
 * that block and return a bool, and notices that return at once and delete themselves when closed.
 * Button presses reach the caller's choice through a delegate set on each alert. A confirmation
 * keeps alert and delegate on the stack, while a notice's delegate lives on the heap and goes when
 * its alert is destroyed. The folder and copy notices share showActionNotice and differ in what
 * their left button runs.
 */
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

// While this is empty, confirmations run a real modal loop.
std::function<void(VLButtonAlertWindowController*)>& confirmHook() {
  static std::function<void(VLButtonAlertWindowController*)> hook;
  return hook;
}

// Answers the confirmation: the default (right) button confirms, everything else cancels.
struct ConfirmDelegate : VLButtonAlertWindowControllerDelegate {
  VLButtonAlertWindowController* alert = nullptr;
  bool confirmed = false;
  // Stores the answer, then stops the loop so that runModal returns in VLRunConfirmAlert, which
  // reads confirmed.
  void finish(bool yes) {
    confirmed = yes;
    if (alert) alert->close();
    platform::ModalSession::shared().stopModal();
  }
  void windowCloseButtonClicked(int) override { finish(false); }
  void leftButtonClicked(int, bool) override { finish(false); }
  void rightButtonClicked(int, bool) override { finish(true); }
  void anotherButtonClicked(int, bool) override { finish(false); }
  // Records a no without closing the alert or stopping the loop itself.
  void alertCancelled(int) override { confirmed = false; }
};

// A notice whose text below the message stays on screen to be selected: its left button acts on
// that text and keeps the alert, OK closes.
struct ActionDelegate : VLButtonAlertWindowControllerDelegate {
  // The alert deletes itself on closing, and the guarded pointer is null from then on.
  QPointer<VLButtonAlertWindowController> alert;
  std::function<void(VLButtonAlertWindowController&)> act;
  void leftButtonClicked(int, bool) override {
    if (alert && act) act(*alert);
  }
  void rightButtonClicked(int, bool) override {
    if (alert) alert->close();
  }
};

VLButtonAlertWindowController* showActionNotice(const char* name, const QString& message, const QString& text,
                                                const QString& actionTitle,
                                                std::function<void(VLButtonAlertWindowController&)> act) {
  auto* alert = new VLButtonAlertWindowController();
  alert->setObjectName(name);
  // The returned pointer dangles once the user closes the notice, so a caller that keeps it should
  // hold a QPointer.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* delegate = new ActionDelegate();
  delegate->alert = alert;
  delegate->act = std::move(act);
  // The delegate is no QObject and has no parent to free it, so its life is tied to the alert
  // here.
  QObject::connect(alert, &QObject::destroyed, [delegate] { delete delegate; });
  alert->message = message + "\n\n" + text;
  alert->leftButtonTitle = actionTitle;
  alert->rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
  alert->delegate = delegate;
  alert->centreOnScreen();
  if (QLabel* label = alert->messageTextField()) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}

// The notice's one button closes it.
struct NoticeDelegate : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  void rightButtonClicked(int, bool) override {
    if (alert) alert->close();
  }
};

}  // namespace

// Returns a reference, so assigning to it replaces the opener. If it is assigned an empty
// function, VLOpenFolderOnDesktop reports failure.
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

// Open asks the desktop to open the folder and, when it cannot, says so under the path, which stays
// on screen to be copied.
VLButtonAlertWindowController* VLShowFolderNotice(const QString& message, const QString& folder) {
  return showActionNotice("folderNotice", message, folder, VLLocalizedText("IDS_FILEMANAGER_OPEN_FOLDER"),
                          [folder](VLButtonAlertWindowController& alert) {
                            if (VLOpenFolderOnDesktop(folder)) return;
                            // alert.message already holds the message and the path, so the label
                            // ends up with message, path and failure line. The message itself is
                            // not changed, so a second failed try shows one failure line, not two.
                            if (QLabel* label = alert.messageTextField())
                              label->setText(alert.message + "\n\n" +
                                             VLLocalizedText("IDS_FILEMANAGER_OPEN_FOLDER_FAILED"));
                          });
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
  // With a hook set there is no modal loop: the hook has to press a button before it returns,
  // otherwise the answer stays false.
  if (confirmHook()) {
    alert.show();
    confirmHook()(&alert);
  } else {
    platform::ModalSession::shared().runModal(&alert);
  }
  // The delegate is declared after the alert and so is destroyed first; without this the alert
  // would hold a dangling pointer during its own destruction.
  alert.delegate = nullptr;
  return delegate.confirmed;
}

// True means the user chose to export; cancelling or closing gives false.
bool VLRunNoProgramToOpenAlert() {
  return VLRunConfirmAlert(VLLocalizedText("IDS_FILEMANAGER_NO_PROGRAM_TO_OPEN"), VLLocalizedText("IDS_COMMON_EXPORT"),
                           VLLocalizedText("IDS_COMMON_CANCEL"));
}

// Copy puts the text on the clipboard.
VLButtonAlertWindowController* VLShowCopyableAlert(const QString& message, const QString& copyText) {
  return showActionNotice("copyableAlert", message, copyText, VLLocalizedText("IDS_COMMON_COPY"),
                          [copyText](VLButtonAlertWindowController&) { QApplication::clipboard()->setText(copyText); });
}

VLButtonAlertWindowController* VLShowNotice(const QString& message, const QString& buttonTitle) {
  auto* alert = new VLButtonAlertWindowController();
  alert->setObjectName("noticeAlert");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  auto* delegate = new NoticeDelegate();
  delegate->alert = alert;
  // Frees the delegate together with the alert, as in showActionNotice.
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
