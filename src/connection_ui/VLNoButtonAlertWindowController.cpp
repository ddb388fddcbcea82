/*
 * Runs a phone-app install behind a window with a busy bar and reports a numeric status to a
 * delegate. windowDidLoad builds the window and queues loadingApk, which installs on a worker and
 * hands the status to installEnded on the main thread. Status 4 is held back: a sheet asks the
 * user, and its OK button leads back to loadingApk. Other statuses are stored in result_ and
 * passed on by installFinish. The queued steps hold the window through a QPointer, so a window
 * deleted in the meantime drops the result.
 */
#include "connection_ui/VLNoButtonAlertWindowController.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Utils/VLLog.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "app/platform_qt/modal_session.h"

VLNoButtonAlertWindowController::VLNoButtonAlertWindowController(QWidget* parent) : BaseAlertViewController(parent) {
  setObjectName("VLNoButtonAlertWindowController");
}

void VLNoButtonAlertWindowController::windowDidLoad() {
  BaseAlertViewController::windowDidLoad();
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setWindowTitle(VLText("IDS_ABOUT_DEVURIZARUZIZODIRERI"));
  auto* inner = new QWidget(this);
  auto* l = new QVBoxLayout(inner);
  l->setContentsMargins(36, 30, 36, 30);
  l->setSpacing(16);
  // The label takes its text from message here, so message has to be set before the window loads;
  // a later change to it does not reach the label.
  messageLabel_ = new QLabel(message, inner);
  messageLabel_->setObjectName("messageTextField");
  messageLabel_->setWordWrap(true);
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setStyleSheet("color:#1e2128;font-size:14px;");
  l->addWidget(messageLabel_);
  auto* bar = new QProgressBar(inner);
  // A range of 0 to 0 turns the bar into a moving busy indicator, as the install call yields one
  // final status and no progress.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet("QProgressBar{background:#e8ebf0;border:none;border-radius:3px;}"
                     "QProgressBar::chunk{background:#256fff;border-radius:3px;}");
  l->addWidget(bar);
  body_->addWidget(inner);
  setFixedWidth(400);
  // Loading the window starts the install.
  QPointer<VLNoButtonAlertWindowController> self(this);
  platform::mainQueue()->async([self] {
    if (self) self->loadingApk();
  });
}

void VLNoButtonAlertWindowController::loadingApk() {
  QPointer<VLNoButtonAlertWindowController> self(this);
  // Copied on the main thread, so the worker does not read a member of a window that may be
  // deleted while it runs.
  const bool update = isUpdate;
  VLRunInBackground(
      [self, update] {
        auto backend = VLConnectionBackend::shared();
        const uint64_t status = backend->installConnectAPK(backend->currentDevice(), update);
        VLLOG_DEBUG(VLLogConnect, "installStatus:%lu", static_cast<unsigned long>(status));
        platform::mainQueue()->async([self, status] {
          if (self) self->installEnded(status);
        });
      },
      platform::kQueuePriorityHigh);
}

void VLNoButtonAlertWindowController::installEnded(uint64_t status) {
  closeAlert();
  switch (status) {
    case 0:
      VLLOG_INFO(VLLogConnect, "手机助理成功安装");
      if (messageLabel_) messageLabel_->setText(VLText("IDS_APP_INSTALL_FINISH"));
      break;
    // Returns before result_ is written, so the delegate hears nothing yet; it is told once a
    // retry ends in another status.
    case 4:
      showAlertNeedConfirm();
      return;
    case 5:
      VLLOG_INFO(VLLogConnect, "手机Android版本过低，手机助理安装失败");
      break;
    case 6:
      VLLOG_INFO(VLLogConnect, "手机是Qirma系统或手机ROOT过，手机助理安装失败");
      break;
    default:
      VLLOG_ERROR(VLLogConnect, "手机助理安装发生未知错误：%lu", static_cast<unsigned long>(status));
      break;
  }
  result_ = status;
  installFinish();
}

void VLNoButtonAlertWindowController::installFinish() {
  if (delegate) delegate->installFinishWithResultStatus(result_);
}

void VLNoButtonAlertWindowController::showAlertNeedConfirm() {
  if (currentAlert_) return;
  auto* alert = new QMessageBox(this);
  alert->setObjectName("installConfirmAlert");
  alert->setIcon(QMessageBox::Information);
  alert->setText(VLText("IDS_COMMON_PROMPT"));
  alert->setInformativeText(VLText("IDS_APP_INSTALL_MESSAGEBOX_CONTENT"));
  auto* cancel = alert->addButton(VLText("IDS_COMMON_CANCEL_MAC"), QMessageBox::RejectRole);
  auto* ok = alert->addButton(VLText("IDS_COMMON_OK"), QMessageBox::AcceptRole);
  auto* hidden = alert->addButton(VLText("IDS_COMMON_UNDERSTOOD"), QMessageBox::NoRole);
  hidden->hide();
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  currentAlert_ = alert;
  QPointer<VLNoButtonAlertWindowController> self(this);
  connect(alert, &QMessageBox::buttonClicked, this, [self, cancel, ok](QAbstractButton* b) {
    if (!self) return;
    // Cleared before the retry, because showAlertNeedConfirm opens nothing while currentAlert_ is
    // set and the retry may end in status 4 again.
    self->currentAlert_ = nullptr;
    if (b == cancel) {
      platform::ModalSession::shared().stopModal();
      VLTerminateApplication();
    } else if (b == ok) {
      self->loadingApk();
    }
  });
  alert->open();
}

void VLNoButtonAlertWindowController::closeAlert() {
  if (!currentAlert_) return;
  QPointer<QMessageBox> alert = currentAlert_;
  currentAlert_ = nullptr;
  if (alert) alert->close();
}

void VLNoButtonAlertWindowController::closeEvent(QCloseEvent* event) {
  // A spontaneous close comes from the window system, such as the title bar's close button; a
  // close() call made by the program does not reach the delegate.
  if (event->spontaneous() && delegate) delegate->closeWindowButtonClicked();
  BaseAlertViewController::closeEvent(event);
}
