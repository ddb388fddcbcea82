/*
 * Builds the first-run window, the licence window and the text view whose links lead from one to
 * the other. A click on a link reaches textViewLinkTextClicked, which ends the running modal
 * session and starts one for the licence or the privacy window; the licence window reports its
 * closing through closeWindowCliked. The agree checkbox enables the start button, which stores the
 * preference, clears the data cache, shows the main window and closes this one. While
 * showPrivacyView_ is set, the checkbox, link and start handlers return at once.
 */
#include "app/VLFirstLoginWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppDelegate.h"
#include "app/AppResources.h"
#include "app/AppServices.h"
#include "app/AppSettings.h"
#include "app/AppVersion.h"
#include "app/VLButtons.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/VLPrivacy.h"
#include "app/platform_qt/modal_session.h"

namespace {
void centre(QWidget* w) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // The size must be settled before it is used below; adjustSize may replace an earlier resize,
  // within the widget's minimum and maximum.
  w->adjustSize();
  const QRect g = screen->geometry();
  // The screen's own origin is added because it need not be 0. A 420 x 400 window on a 1920 x 1080
  // screen at (0, 0) lands at (750, 340).
  w->move(g.x() + (g.width() - w->width()) / 2, g.y() + (g.height() - w->height()) / 2);
}
}  // namespace

// --- VLTextView -------------------------------------------------------------------------------

VLTextView::VLTextView(QWidget* parent) : QTextBrowser(parent) {
  // With both kinds of link opening off, a click only emits anchorClicked; otherwise the browser
  // would try to navigate to "#first" itself.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QTextBrowser{background:transparent;}");
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    // a_ is read at click time, so the phrase set last is the one reported.
    clickLinkWithValue(url.fragment() == "second" ? QString() : a_);
  });
}

void VLTextView::clickLinkWithValue(const QString& value) {
  if (textViewDelegate) textViewDelegate->textViewLinkTextClicked(value);
}

void VLTextView::setHeightLightString(const QString& a, const QString& b) {
  a_ = a;
  b_ = b;
  // Works on the text already in the view, so setPlainText has to come first. Links from an
  // earlier call vanish here, because the plain text carries no markup.
  const QString text = toPlainText();
  auto linkify = [&](QString html, const QString& phrase, const char* anchor) {
    if (phrase.isEmpty()) return html;
    const QString escaped = phrase.toHtmlEscaped();
    // The text being searched is already escaped, so the phrase must be too: "A&B" is found only
    // as "A&amp;B". A phrase that does not occur leaves the text as it was.
    const int at = html.indexOf(escaped);
    if (at < 0) return html;
    return html.replace(at, escaped.size(),
                        QString("<a href=\"#%1\" style=\"color:#256fff;text-decoration:none;\">%2</a>")
                            .arg(QLatin1String(anchor), escaped));
  };
  // Escaping comes before the links are added, so that characters such as < in the text stay text
  // and only the anchors act as markup.
  QString html = text.toHtmlEscaped();
  html = linkify(html, a, "first");
  html = linkify(html, b, "second");
  // A single link is centred; with a second phrase the text is set to the left.
  const QString align = b.isEmpty() ? "center" : "left";
  setHtml(QString("<div style=\"line-height:150%;\" align=\"%1\">%2</div>").arg(align, html));
  viewport()->setCursor(Qt::PointingHandCursor);
}

// --- VLProtocolWindowController ---------------------------------------------------------------

VLProtocolWindowController::VLProtocolWindowController(QWidget* parent) : QWidget(parent, Qt::Dialog) {
  setObjectName("VLProtocolWindowController");
  setWindowTitle(VLLocalizedText("IDS_ABOUT_ENDUSERLICENSEAGREEMENT"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, VLColor255(236, 236, 236));
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  text_ = new QTextBrowser(this);
  text_->setStyleSheet("QTextBrowser{background:white;border:1px solid #888888;padding:8px;}");
  QFont f = text_->font();
  f.setPointSizeF(12);
  text_->setFont(f);
  // The resource's name is itself a localised text, so each language has its own licence.
  const QString name = VLLocalizedText("IDS_USER_LICENSE_AGREEMENT");
  QFile file(AppResources::path("licence/" + name + ".txt"));
  QString body;
  // If the resource cannot be opened the body stays empty and the window still appears, without a
  // licence text.
  if (file.open(QIODevice::ReadOnly)) body = QString::fromUtf8(file.readAll());
  // Set as plain text, so nothing in the file is taken as markup. The leading line break leaves a
  // blank first line, which licenceText() returns as well.
  text_->setPlainText("\n" + body);
  layout->addWidget(text_, 1);
  auto* ok = VLMakePrimaryButton(VLLocalizedText("IDS_COMMON_UNDERSTOOD"), this);
  ok->setFixedSize(120, 30);
  connect(ok, &QPushButton::clicked, this, &VLProtocolWindowController::closeWindowCliked);
  layout->addSpacing(12);
  layout->addWidget(ok, 0, Qt::AlignHCenter);
  // Big enough to read a paragraph at a time, whatever size the modal session starts it at.
  setMinimumSize(560, 440);
  resize(620, 520);
}

QString VLProtocolWindowController::licenceText() const { return text_->toPlainText(); }

void VLProtocolWindowController::closeWindowCliked() {
  if (delegate) delegate->closeWindowCliked();
  // close() runs closeEvent before it returns. The flag tells closeEvent that the delegate and the
  // modal session are dealt with here, so each is notified once and not twice.
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  platform::ModalSession::shared().stopModal();
}

void VLProtocolWindowController::closeEvent(QCloseEvent* event) {
  // Reached without the button, for instance from the title bar: the delegate call and stopModal
  // then have to happen here.
  if (!closingByButton_) {
    if (delegate) delegate->closeWindowCliked();
    platform::ModalSession::shared().stopModal();
  }
  event->accept();
}

// --- VLFirstLoginWindowController -------------------------------------------------------------

VLFirstLoginWindowController::VLFirstLoginWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("VLFirstLoginWindowController");
  setWindowTitle(VLLocalizedText("IDS_COMMON_ABOUT_MAC"));
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, VLColor255(236, 236, 236));
  setPalette(pal);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* panel = new QWidget(this);
  panel->setObjectName("backgroundView");
  panel->setStyleSheet("#backgroundView{background:#ececec;}");
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(40, 36, 40, 20);
  pl->setSpacing(6);
  auto* icon = new QLabel(panel);
  icon->setPixmap(QPixmap::fromImage(VLImageNamed("app_icon")).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon->setAlignment(Qt::AlignCenter);
  pl->addWidget(icon);
  pl->addSpacing(8);
  name_ = new QLabel(VLLocalizedText("IDS_ABOUT_DEVURIZARUZIZODIRERI"), panel);
  QFont nf = name_->font();
  nf.setPointSizeF(14);
  nf.setWeight(QFont::Medium);
  name_->setFont(nf);
  name_->setAlignment(Qt::AlignCenter);
  pl->addWidget(name_);
  version_ = new QLabel(panel);
  version_->setText(VLLocalizedText("IDS_UPDATE_VERSION", {AppVersion::shortVersionString()}));
  QFont vf = version_->font();
  vf.setPointSizeF(12);
  vf.setWeight(QFont::Light);
  version_->setFont(vf);
  version_->setStyleSheet("color:rgba(0,0,0,0.55);");
  version_->setAlignment(Qt::AlignCenter);
  pl->addWidget(version_);
  pl->addSpacing(20);
  textView_ = new VLTextView(panel);
  QFont tf = textView_->font();
  tf.setPointSizeF(10);
  textView_->setFont(tf);
  textView_->textViewDelegate = this;
  const QString licence = VLLocalizedText("IDS_ABOUT_ENDUSERLICENSEAGREEMENT");
  textView_->setPlainText(licence);
  // The whole line is the first phrase, so all of it becomes the link, and its value is the same
  // localised text that textViewLinkTextClicked compares with.
  textView_->setHeightLightString(licence, QString());
  textView_->setFixedHeight(30);
  pl->addWidget(textView_);
  layout->addWidget(panel, 1);

  auto* line = new QWidget(this);
  line->setFixedHeight(1);
  line->setStyleSheet(QString("background:%1;").arg(VLColor255(216, 216, 216).name()));
  layout->addWidget(line);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(24, 14, 24, 16);
  agree_ = new QCheckBox(VLLocalizedText("IDS_CONNECTION_AGREE_MAC"), this);
  connect(agree_, &QCheckBox::clicked, this, &VLFirstLoginWindowController::agreeButtonClicked);
  start_ = new VLImageButton(VLLocalizedText("IDS_CONNECTION_START_MAC"), this);
  const int startWidth = static_cast<int>(start_->widthOfButton(start_->text(), 15)) + 40;
  // At least 100 wide: a text width of 50 gives 90 and is raised to 100, while 80 gives 120. The
  // size must be fixed before setStartButton, which cuts the background to it.
  start_->setFixedSize(std::max(100, startWidth), 30);
  start_->setEnabled(false);
  connect(start_, &QPushButton::clicked, this, &VLFirstLoginWindowController::startButtonClicked);
  row->addWidget(agree_);
  row->addStretch(1);
  row->addWidget(start_);
  layout->addLayout(row);
  setFixedSize(420, 400);
  setStartButton();
  // Applies the look once more from the event loop. With this window as the context object, the
  // call is dropped if the window is destroyed within the 10 ms.
  QTimer::singleShot(10, this, [this]() { setStartButton(); });
}

VLFirstLoginWindowController::~VLFirstLoginWindowController() = default;

void VLFirstLoginWindowController::centreOnScreen() { centre(this); }

// Chooses the button's images and title colour from its enabled state, so it has to follow each
// setEnabled. The two caps of 15 and a middle of w - 30 add up to the button's width: 15 + 90 + 15
// for a width of 120.
void VLFirstLoginWindowController::setStartButton() {
  const float w = static_cast<float>(start_->width());
  if (start_->isEnabled()) {
    start_->setImage(stretchableImageWithLeftCapWidth(VLImageNamed("button_bluecolor_normal"), 15, w - 30, 15));
    start_->setAlternateImage(stretchableImageWithLeftCapWidth(VLImageNamed("button_bluecolor_press"), 15, w - 30, 15));
    start_->setTitleColor(Qt::white);
  } else {
    start_->setImage(stretchableImageWithLeftCapWidth(VLImageNamed("button_whitecolor_normal"), 15, w - 30, 15));
    start_->setAlternateImage(QImage());
    start_->setTitleColor(Qt::black);
  }
}

void VLFirstLoginWindowController::agreeButtonClicked() {
  if (showPrivacyView_) return;
  start_->setEnabled(agree_->isChecked());
  setStartButton();
}

void VLFirstLoginWindowController::textViewLinkTextClicked(const QString& link) {
  if (showPrivacyView_) return;
  // The session running now is ended before runModal below starts the next one.
  platform::ModalSession::shared().stopModal();
  if (link == VLLocalizedText("IDS_ABOUT_ENDUSERLICENSEAGREEMENT")) {
    // A local object: the licence window exists only until runModal returns.
    VLProtocolWindowController licence;
    licence.delegate = this;
    centre(&licence);
    platform::ModalSession::shared().runModal(&licence);
    return;
  }
  // Each value other than the licence title comes here, including the "" of a second link.
  auto* privacy = new VLPrivacyWindowController(this);
  // Closing does not destroy this window, and the QPointer kept below turns null if something else
  // does.
  privacy->setAttribute(Qt::WA_DeleteOnClose, false);
  privacy->delegate = this;
  privacyWindowController_ = privacy;
  centre(privacy);
  platform::ModalSession::shared().runModal(privacy);
}

void VLFirstLoginWindowController::closeWindowCliked() {
  raise();
  activateWindow();
  setShowPrivacyView(false);
}

// Keeps the flag, the checkbox and the close button in step, so change the state through here and
// not by setting showPrivacyView_ alone.
void VLFirstLoginWindowController::setShowPrivacyView(bool show) {
  showPrivacyView_ = show;
  agree_->setEnabled(!show);
  setWindowFlag(Qt::WindowCloseButtonHint, !show);
}

void VLFirstLoginWindowController::mousePressEvent(QMouseEvent* event) {
  // While the flag is set, a press on this window brings the privacy window forward instead. The
  // pointer is tested too, since that window may never have been created or may be gone.
  if (showPrivacyView_ && privacyWindowController_) {
    privacyWindowController_->raise();
    privacyWindowController_->activateWindow();
    return;
  }
  QWidget::mousePressEvent(event);
}

void VLFirstLoginWindowController::updateLocalPreferenceInfo() {
  AppSettings::setPreference("protocol_not_agreement", "0");
}

void VLFirstLoginWindowController::startButtonClicked() {
  if (showPrivacyView_) return;
  updateLocalPreferenceInfo();
  // The service hooks are optional, so each is tested before it is called.
  if (appServices().clearDataCache) appServices().clearDataCache();
  AppDelegate* app = AppDelegate::instance();
  mainWindowController_ = app ? app->mainWindowController() : nullptr;
  if (mainWindowController_) {
    mainWindowController_->show();
    mainWindowController_->raise();
    mainWindowController_->activateWindow();
    // With a phone connected the current page stays: the USB page would ignore that phone.
    const auto& services = appServices();
    const bool phoneConnected = services.hasAuthenticatedDevice && services.hasAuthenticatedDevice();
    // A main window that has no page yet gets the USB page even with a phone connected, so it does
    // not come up without one. An unset hasAuthenticatedDevice counts as no phone.
    if (!phoneConnected || !mainWindowController_->currentViewController()) mainWindowController_->showUsbConnectView();
  }
  closeFirstLoginWindowController();
}

void VLFirstLoginWindowController::closeFirstLoginWindowController() {
  close();
  if (AppDelegate* app = AppDelegate::instance()) {
    if (app->firstLoginWindowController() == this) {
      // The application's pointer is cleared before the window goes, so it never refers to a
      // deleted object. deleteLater is needed because this can run inside the click of the
      // window's own start button. A window the application does not hold is only closed.
      app->setFirstLoginWindowController(nullptr);
      deleteLater();  // nobody holds the window any more
    }
  }
}
