/*
 * Builds the connection-failed and disconnected pages, the labels they share, and the registry
 * that leads back to the USB connect page. Neither page reconnects by itself: its button sets a
 * flag that tells how the user got there, then asks VLViewControllerTools to present the
 * registered page. The flag has to be set before the page is presented. The failed page also
 * listens for the device being pulled out, but only while it is shown.
 */
#include "connection_ui/VLConnectPages.h"

#include <QHideEvent>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Utils/VLLog.h"
#include "app/VLButtons.h"
#include "app/VLImageDrawing.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLUsbConnectViewController.h"

// The parent owns the returned label, but the caller still has to add it to a layout. The style
// sheet sets only the colour, so the size and weight come from the font.
QLabel* VLMakeTitleLabel(const QString& text, QWidget* parent, int pointSize) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSize(pointSize);
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  l->setStyleSheet(QString("color:%1;").arg(VLStyle::kTitleColour));
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  return l;
}

// Centred and wrapped by default; a caller can change the alignment afterwards, as the hints on
// the connection-failed page do.
QLabel* VLMakeBodyLabel(const QString& text, QWidget* parent, int pointSize) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSize(pointSize);
  l->setFont(f);
  l->setStyleSheet(QString("color:%1;").arg(VLStyle::kBodyColour));
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  return l;
}

QLabel* VLMakePictureLabel(const QString& imageName, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(QPixmap::fromImage(VLConnectionImage(imageName)));
  l->setAlignment(Qt::AlignCenter);
  return l;
}

VLConnectBaseViewController::VLConnectBaseViewController(QWidget* parent)
    : VLViewController(VLPageKind::Connection, parent) {
  // A plain widget does not paint its own background, so without this the palette colour below
  // would not show.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(VLStyle::kPageBackground));
  setPalette(pal);
}

VLViewControllerTools& VLViewControllerTools::shareInstance() {
  // Allocated once and never deleted, so pages that use it while the program shuts down still find
  // it.
  static VLViewControllerTools* tools = new VLViewControllerTools();
  return *tools;
}

// Both members must change together: usbController() returns the raw pointer only while guard_ is
// set, and guard_ clears itself when the page is destroyed. The guard is a QObject pointer because
// the header only forward-declares the page's class.
void VLViewControllerTools::setUsbController(VLUsbConnectViewController* page) {
  usbController_ = page;
  guard_ = page;
}

// Does nothing when no page is registered or the registered one has been destroyed, so callers
// need no check of their own.
void VLViewControllerTools::presentUsbController() {
  if (auto* page = usbController()) VLPresentPage(page);
}

// --- Connection-error page ---------------------------------------------------------------------

NSConnectionErrorViewController::NSConnectionErrorViewController(QWidget* parent)
    : VLConnectBaseViewController(parent) {
  setObjectName("NSConnectionErrorViewController");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(120, 40, 120, 60);
  layout->setSpacing(0);
  // Shares the spare height 3 to 4 with the stretch at the end, which puts the content a little
  // above the middle: of 70 spare pixels, 30 go above and 40 below.
  layout->addStretch(3);
  layout->addWidget(VLMakePictureLabel("connection_error", this));
  layout->addSpacing(20);
  title_ = VLMakeTitleLabel(VLText("IDS_CONNECTION_FAILED"), this);
  title_->setObjectName("connectionFaildTextField");
  layout->addWidget(title_);
  layout->addSpacing(10);
  reason_ = VLMakeBodyLabel(VLText("IDS_CONNECTION_NOTCONNECTDEVICE"), this, 14);
  reason_->setObjectName("connectionFaildReason");
  layout->addWidget(reason_);
  layout->addSpacing(22);

  auto* hints = new QWidget(this);
  hints->setObjectName("hints");
  // The selector names this one box, so the background and rounded corners are not passed on to
  // the labels inside it.
  hints->setStyleSheet("#hints{background:#f6f8fb;border-radius:12px;}");
  auto* hl = new QVBoxLayout(hints);
  hl->setContentsMargins(24, 16, 24, 16);
  hl->setSpacing(8);
  methodOne_ = VLMakeBodyLabel(VLText("IDS_CONNECTION_METHOD_ONE_MESSAGE_MAC"), hints, 12);
  methodTwo_ = VLMakeBodyLabel(VLText("IDS_CONNECTION_METHOD_TWO_MESSAGE_MAC"), hints, 12);
  methodOne_->setObjectName("methodOneTextField");
  methodTwo_->setObjectName("methodTwoTextField");
  // Overrides the centring from VLMakeBodyLabel, so that wrapped hints read as left-aligned text.
  methodOne_->setAlignment(Qt::AlignLeft);
  methodTwo_->setAlignment(Qt::AlignLeft);
  hl->addWidget(methodOne_);
  hl->addWidget(methodTwo_);
  hints->setFixedWidth(600);
  layout->addWidget(hints, 0, Qt::AlignHCenter);
  layout->addSpacing(28);

  retry_ = new VLStateButton(this);
  retry_->setObjectName("retryConnectButton");
  retry_->setText(VLText("IDS_RECONNECT"));
  retry_->setTitleColor(QColor::fromRgbF(1, 1, 1, 1));
  // At least 180 wide, and wider when the translated title needs it. The size hint depends on the
  // text, so setText has to come first.
  retry_->setFixedSize(std::max(180, retry_->sizeHint().width()), 28);
  retry_->setButtonImageForNormal("backup_button_normal", "backup_button_hover", "backup_button_normal",
                                  "backup_button_disable", true);
  retry_->setActive(true);
  connect(retry_, &QPushButton::clicked, this, [this] { retryConnectClick(); });
  layout->addWidget(retry_, 0, Qt::AlignHCenter);
  layout->addStretch(4);
}

// Listening starts with each show, and a new token replaces the one held before. The handler goes
// through the main queue because it changes pages, and checks self because the page may be
// destroyed before the queued call runs.
void NSConnectionErrorViewController::showEvent(QShowEvent* event) {
  VLConnectBaseViewController::showEvent(event);
  QPointer<NSConnectionErrorViewController> self(this);
  pullOut_ = VLNotify::observe(kDEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    platform::mainQueue()->async([self] {
      if (self) self->devicePullOut();
    });
  });
}

void NSConnectionErrorViewController::hideEvent(QHideEvent* event) {
  VLConnectBaseViewController::hideEvent(event);
  // Gives up the token, so a device pulled out while another page is showing does not take the
  // user to the USB page from here.
  pullOut_.reset();
}

// Passes true so the USB page knows the user asked for a retry from the error page; devicePullOut
// takes the same route with false.
void NSConnectionErrorViewController::retryConnectClick() {
  auto& tools = VLViewControllerTools::shareInstance();
  if (auto* usb = tools.usbController()) usb->setRetryConnectFormError(true);
  tools.presentUsbController();
}

void NSConnectionErrorViewController::devicePullOut() {
  auto& tools = VLViewControllerTools::shareInstance();
  // Clears a retry request left from an earlier click, since the device is no longer there to
  // retry with.
  if (auto* usb = tools.usbController()) usb->setRetryConnectFormError(false);
  tools.presentUsbController();
}

// --- Disconnected page -------------------------------------------------------------------------

VLDisConnectedViewController::VLDisConnectedViewController(QWidget* parent)
    : VLViewController(VLPageKind::Connection, parent) {
  setObjectName("VLDisConnectedViewController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(120, 40, 120, 60);
  layout->addStretch(3);
  layout->addWidget(VLMakePictureLabel("disconnected", this));
  layout->addSpacing(24);
  text_ = VLMakeTitleLabel(VLText("IDS_CONNECT_DROPPEC_MAC"), this, 18);
  text_->setObjectName("disConnectedTextField");
  layout->addWidget(text_);
  layout->addSpacing(28);
  // The button is as wide as its title plus 20 points on each side, drawn with the blue pill
  // stretched between its round 18-point ends.
  auto* button = new VLImageButton(VLText("IDS_CONNECT_MOBILE_MAC"), this);
  button_ = button;
  button->setObjectName("reConnectionButton");
  QFont f = button->font();
  f.setPixelSize(14);
  f.setWeight(QFont::DemiBold);
  button->setFont(f);
  button->setTitleColor(Qt::white);
  button->setFixedHeight(36);
  // Measured after the font is set, because the width depends on it, and rounded up below so the
  // title is not cut short.
  const float width = button->widthOfButton(button->text(), 20);
  button->setFixedWidth(static_cast<int>(std::ceil(width)));
  // The stretched middle is the button's width less its two 18-point ends: a 140-point button gets
  // 104. The fixed width must therefore be set before this line.
  button->setImage(stretchableImageWithLeftCapWidth(VLImageNamed("tab_background"), 18,
                                                    static_cast<float>(button->width()) - 36, 18));
  connect(button_, &QPushButton::clicked, this, [this] { reConnectionButtonClicked(); });
  layout->addWidget(button_, 0, Qt::AlignHCenter);
  layout->addStretch(4);
}

void VLDisConnectedViewController::hideEvent(QHideEvent* event) {
  VLViewController::hideEvent(event);
  // A spontaneous hide comes from the window system, for example when the window is minimised, and
  // the page must survive that. Only a hide made by the program itself counts as being replaced.
  if (!event->spontaneous()) VLRetirePageWhenReplaced(this);
}

void VLDisConnectedViewController::reConnectionButtonClicked() {
  // Sets the same flag as a failed code check does, so the USB page is reached in the same state
  // by both routes. The shared code window is created here if it does not exist yet.
  VLAuthCodeConnectWindowController::shareInstance()->setVerifyCodeCheckFailure(true);
  VLViewControllerTools::shareInstance().presentUsbController();
}
