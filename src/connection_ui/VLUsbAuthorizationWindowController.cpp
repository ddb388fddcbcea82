/*
 * Shows a picture of the phone's debugging prompt and waits until the current device stops being
 * unauthorised. The constructor builds the whole sheet and starts a timer that calls
 * authHeartBeat, which reports to the delegate and dismisses the sheet. The confirm button takes a
 * second path: conformButtonClick refreshes the device's status on a worker and may report to the
 * delegate before the next beat. Both paths meet in the status of the backend's current
 * connection. The delegate is a raw pointer, so its owner has to clear it or outlive the sheet.
 */
#include "connection_ui/VLUsbAuthorizationWindowController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Utils/VLLog.h"
#include "app/VLLocalized.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "devicelink/VLDevice.h"

namespace {
QLabel* smallLabel(const QString& text, QWidget* parent, int size, bool light, const char* colour = "#1e2128") {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSize(size);
  if (light) f.setWeight(QFont::Light);
  l->setFont(f);
  l->setWordWrap(true);
  l->setStyleSheet(QString("color:%1;background:transparent;").arg(colour));
  return l;
}
}  // namespace

// Puts the example fingerprint in place of "%1": "Key: %1" becomes "Key: ", a line break and the
// fingerprint, while right-to-left text keeps it on the same line. A text without "%1" comes back
// unchanged.
QString VLUsbAuthorizationWindowController::keyLineText(const QString& localised, bool rightToLeft) {
  QString t = localised;
  const QString fp = QString::fromLatin1(kExampleFingerprint);
  t.replace("%1", rightToLeft ? fp : QString("\n") + fp);
  return t;
}

VLUsbAuthorizationWindowController::VLUsbAuthorizationWindowController(
    bool isVDB, VLUsbAuthorizationWindowControllerDelegate* delegate, QWidget* parent)
    : QWidget(parent, Qt::Dialog), isVDB_(isVDB), delegate_(delegate) {
  setObjectName("VLUsbAuthorizationWindowController");
  windowDidLoad();
}

VLUsbAuthorizationWindowController::~VLUsbAuthorizationWindowController() { invalidateAuthTimer(); }

// May be called repeatedly, as the pointer is cleared after the first call. The timer goes through
// deleteLater because authHeartBeat calls this from the timer's own timeout signal, where deleting
// the sender at once would be unsafe.
void VLUsbAuthorizationWindowController::invalidateAuthTimer() {
  if (authTimer_) {
    authTimer_->stop();
    authTimer_->deleteLater();
    authTimer_ = nullptr;
  }
}

void VLUsbAuthorizationWindowController::windowDidLoad() {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(243, 245, 248));
  setPalette(pal);
  setWindowTitle(VLText("IDS_CONNECTION_CONNECTEDDEVICES"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(36, 28, 36, 26);
  layout->setSpacing(0);
  conncetPhoneText_ = VLMakeTitleLabel(VLText("IDS_CONNECTION_CONNECTEDDEVICES"), this, 14);
  conncetPhoneText_->setObjectName("conncetPhoneTextfield");
  layout->addWidget(conncetPhoneText_);
  layout->addSpacing(6);
  authorizationText_ = smallLabel(VLText("IDS_CONNECTION_ALLOWAUTHTIP"), this, 10, true, "#5b6170");
  authorizationText_->setObjectName("authorizationTextField");
  layout->addWidget(authorizationText_);
  layout->addSpacing(18);

  // The mock of the phone's own prompt.
  tipView_ = new QWidget(this);
  tipView_->setObjectName("tipView");
  tipView_->setStyleSheet("#tipView{background:white;border-radius:15px;border:1px solid #e3e6eb;}");
  auto* tl = new QVBoxLayout(tipView_);
  tl->setContentsMargins(22, 18, 22, 8);
  tl->setSpacing(8);
  tipsText_ = smallLabel(isVDB_ ? VLText("IDS_VDB_ALLOWED_TITLE_PHONE_MAC") : VLText("IDS_CONNECTION_ALLOW_USB_DEBUG_MAC"),
                         tipView_, 12, false);
  tipsText_->setObjectName("tipsTextField");
  QFont tf = tipsText_->font();
  tf.setWeight(QFont::DemiBold);
  tipsText_->setFont(tf);
  tl->addWidget(tipsText_);
  // Created empty; setWarmPageStyle fills it with the wording for VDB or ADB.
  keyText_ = smallLabel("", tipView_, 10, true, "#5b6170");
  keyText_->setObjectName("keyTextField");
  tl->addWidget(keyText_);
  auto* agreeRow = new QHBoxLayout();
  auto* box = new QLabel(tipView_);
  box->setFixedSize(14, 14);
  box->setStyleSheet("background:#256fff;border-radius:3px;");
  agreeRow->addWidget(box, 0, Qt::AlignTop);
  agreeText_ = smallLabel(isVDB_ ? VLText("IDS_VDB_DEBUG_ALWAYS_PHONE_MAC_NEW") : VLText("IDS_CONNECTION_ALLOW_DEBUG_MAC"),
                          tipView_, 9, true);
  agreeText_->setObjectName("agreeTextField");
  agreeRow->addWidget(agreeText_, 1);
  tl->addLayout(agreeRow);
  auto* line = new QWidget(tipView_);
  line->setObjectName("lineView");
  line->setFixedHeight(1);
  line->setStyleSheet("background:#e8ebf0;");
  tl->addSpacing(4);
  tl->addWidget(line);
  auto* buttons = new QHBoxLayout();
  // These two are plain labels that imitate the phone's buttons; clicking them does nothing. The
  // working buttons are in the row below the picture.
  cancelText_ = smallLabel(VLText("IDS_CANCEL_PHONE_MAC"), tipView_, 10, true, "#5b6170");
  confirmText_ = smallLabel(VLText("IDS_OKAY_PHONE_MAC"), tipView_, 10, true, "#256fff");
  cancelText_->setObjectName("cancelTextField");
  confirmText_->setObjectName("confirmTextField");
  cancelText_->setAlignment(Qt::AlignCenter);
  confirmText_->setAlignment(Qt::AlignCenter);
  buttons->addWidget(cancelText_, 1);
  buttons->addWidget(confirmText_, 1);
  tl->addLayout(buttons);
  layout->addWidget(tipView_);
  layout->addSpacing(20);

  auto* row = new QHBoxLayout();
  tipButton_ = new QPushButton(VLText("IDS_CONNECTION_NO_SUCH_PROMPT_MAC"), this);
  tipButton_->setObjectName("tipButton");
  tipButton_->setStyleSheet(VLStyle::linkButton());
  tipButton_->setCursor(Qt::PointingHandCursor);
  connect(tipButton_, &QPushButton::clicked, this, [this] { notExistButtonClick(); });
  confirmAlready_ = new QLabel(this);
  confirmAlready_->setObjectName("confirmAlready");
  confirmAlready_->setFixedSize(10, 10);
  // The dot's enabled state carries its meaning: disabled is amber for waiting, enabled is green
  // for authorised. Code changes the colour through setEnabled alone.
  confirmAlready_->setStyleSheet("QLabel{background:#f0a23b;border-radius:5px;}QLabel:disabled{background:#f0a23b;}"
                                 "QLabel:enabled{background:#2fb86b;}");
  confirmButton_ = new QPushButton(VLText("IDS_CONNECTION_ALREADY_CONFIRMED_DEVICE_MAC"), this);
  confirmButton_->setObjectName("confirmButton");
  confirmButton_->setStyleSheet(VLStyle::primaryButton());
  confirmButton_->setCursor(Qt::PointingHandCursor);
  connect(confirmButton_, &QPushButton::clicked, this, [this] { conformButtonClick(); });
  row->addWidget(tipButton_);
  row->addStretch(1);
  row->addWidget(confirmAlready_, 0, Qt::AlignVCenter);
  row->addSpacing(8);
  row->addWidget(confirmButton_);
  layout->addLayout(row);

  // Needs the labels created above. The size is worked out last, in setConstantForControls, when
  // the texts and both buttons are in place.
  setWarmPageStyle();
  authTimer_ = new QTimer(this);
  authTimer_->setInterval(1000);
  connect(authTimer_, &QTimer::timeout, this, [this] { authHeartBeat(); });
  authTimer_->start();
  setConstantForControls();
}

void VLUsbAuthorizationWindowController::setWarmPageStyle() {
  keyText_->setText(isVDB_ ? VLText("IDS_VDB_ALLOWED_SUMMARY_PHONE_MAC")
                           : keyLineText(VLText("IDS_COMMON_RSA_KEY_IS_STRING_MAC"), VLIsMirrorFlipLanguage()));
  const Qt::Alignment a = VLIsMirrorFlipLanguage() ? Qt::AlignHCenter : Qt::AlignLeft;
  agreeText_->setAlignment(a);
  authorizationText_->setAlignment(a);
  tipsText_->setLayoutDirection(VLIsUrduLanguage() ? Qt::RightToLeft : Qt::LeftToRight);
}

void VLUsbAuthorizationWindowController::setConstantForControls() {
  // The two margins of 36 match the layout's sides, and 40 leaves room for the 10-pixel dot, its
  // 8-pixel gap and some space between the buttons. Buttons of 200 and 180 give 200 + 180 + 72 +
  // 40 = 492, which wins over 480; two of 150 give 412, so the width stays 480.
  const int buttons = confirmButton_->sizeHint().width() + tipButton_->sizeHint().width() + 2 * 36 + 40;
  const int width = std::max(480, buttons);
  confirmAlready_->setEnabled(false);
  // The width is fixed first, which leaves adjustSize just the height to choose for the wrapped
  // texts.
  setFixedWidth(width);
  adjustSize();
}

// Without a current device the sheet keeps waiting with an amber dot, the same as for an
// unauthorised one.
void VLUsbAuthorizationWindowController::authHeartBeat() {
  auto device = VLConnectionBackend::shared()->getCurrentConnect();
  if (device && device->deviceStatus() != DEVICE_STATUS_UNAUTHORIZED) {
    confirmAlready_->setEnabled(true);
    // The timer ends before the delegate is told, so a further beat cannot report the same
    // authorisation again. The sheet is still used after the delegate returns, so the delegate
    // must not delete it during the call.
    invalidateAuthTimer();
    if (delegate_) delegate_->closeUsbAuthorizationWindow();
    VLDismissSheet(this);
    hide();
    return;
  }
  confirmAlready_->setEnabled(false);
}

void VLUsbAuthorizationWindowController::notExistButtonClick() {
  // The flag is set just for the length of this call, so it stops a nested click and not a later
  // one.
  if (notExistButtonFlg_) return;
  notExistButtonFlg_ = true;
  if (isVDB_) keyText_->setText(VLText("IDS_VDB_ALLOWED_SUMMARY_PHONE_MAC"));
  VLConnectionBackend::shared()->devicePopAuth();
  notExistButtonFlg_ = false;
}

void VLUsbAuthorizationWindowController::conformButtonClick() {
  QPointer<VLUsbAuthorizationWindowController> self(this);
  VLRunInBackground(
      [self] {
        auto backend = VLConnectionBackend::shared();
        auto list = backend->bridgeDevices();
        auto current = backend->getCurrentConnect();
        if (list && current) {
          for (const auto& d : *list) {
            const int32_t st = d->deviceStatus();
            // The fresh list entry with the same serial number updates the current device, but a
            // status outside 1 to 5 is ignored and the earlier one stays.
            if (d->serialno() == current->serialno() && st >= 1 && st <= 5) current->setDeviceStatus(st);
          }
        }
        const bool authorised = current && current->deviceStatus() != DEVICE_STATUS_UNAUTHORIZED;
        platform::mainQueue()->async([self, authorised] {
          // Just the delegate is told here. The timer keeps running, and the next beat dismisses
          // the sheet when it sees the new status.
          if (self && authorised && self->delegate_) self->delegate_->closeUsbAuthorizationWindow();
        });
      },
      platform::kQueuePriorityBackground);
}

void VLUsbAuthorizationWindowController::closeAuthWindow() {
  invalidateAuthTimer();
  if (delegate_) delegate_->closeUsbAuthorizationWindow();
}

void VLUsbAuthorizationWindowController::centreOnParent() {
  QWidget* main = VLMainWindow();
  if (!main) return;
  const QRect area = main->frameGeometry();
  // Uses the present size, which the constructor has already settled. With the main window's
  // centre at (960, 540) and a sheet of 480 by 400, it moves to x = 960 - 240 = 720 and y = 540 -
  // 200 + 20 = 360, slightly below the middle.
  move(area.center().x() - width() / 2, area.center().y() - height() / 2 + 20);
}
