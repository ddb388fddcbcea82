/*
 * Hosts the application's pages in a stacked widget and refits the window at each page change. A
 * change runs through setCurrentViewController, which sizes the window by the new page's kind and
 * the old page's width, shows the page and centres the window. A pulled-out device leads back to
 * the USB connect page and stops the modal loop. Closing the window either posts a notification,
 * leaving the decision to its observers, or closes the connection and queues the application's
 * termination. VLToolbarManager reaches the toolbar's back button through the application
 * delegate.
 */
#include "app/VLMainWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>

#include "Utils/VLLog.h"
#include "app/AppDelegate.h"
#include "app/AppNotifications.h"
#include "app/AppServices.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"

namespace {

// An empty value means the real primary screen is measured.
std::optional<QSize>& screenOverride() {
  static std::optional<QSize> s;
  return s;
}

QIcon backArrowIcon() {
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(60, 64, 72), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(19, 8), QPointF(11, 16));
  p.drawLine(QPointF(11, 16), QPointF(19, 24));
  return QIcon(QPixmap::fromImage(img));
}

// A page that shows nothing until the connection screens provide the real USB connect page.
class PlaceholderUsbConnectPage : public VLViewController {
 public:
  PlaceholderUsbConnectPage() : VLViewController(VLPageKind::Connection) {
    setObjectName("VLUsbConnectViewController");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage art = VLImageNamed("usb_connect_phone");
    // The picture is centred across and its lower edge lies 10 below mid-height: in a page 600
    // high, art 200 high starts at 110 and ends at 310. The title follows 24 below that edge.
    const QPointF artPos((width() - art.width()) / 2.0, height() * 0.5 - art.height() + 10);
    p.drawImage(artPos, art);
    QFont title = font();
    title.setPointSizeF(20);
    title.setWeight(QFont::DemiBold);
    p.setFont(title);
    p.setPen(QColor(30, 33, 40));
    const double y = artPos.y() + art.height() + 24;
    p.drawText(QRectF(40, y, width() - 80, 36), Qt::AlignHCenter | Qt::AlignTop,
               VLLocalizedText("IDS_CONNECTION_USB_CONNECT_TITLE"));
    QFont body = font();
    body.setPointSizeF(12);
    p.setFont(body);
    p.setPen(QColor(0, 0, 0, 140));
    p.drawText(QRectF(width() * 0.2, y + 44, width() * 0.6, 60), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               VLLocalizedText("IDS_CONNECTION_USB_CONNECT_TIPS"));
  }
};

}  // namespace

// A field left empty here keeps whatever an earlier page set on the window, so each case must name
// every limit it depends on.
VLWindowSizes VLWindowSizesForPage(VLPageKind kind, int previousWidth, QSize screen, bool rightToLeft) {
  VLWindowSizes s;
  switch (kind) {
    case VLPageKind::Connection:
      // On a screen 1920 wide, a previous width of 1920 only lifts the maximum, and no content
      // size is set, so the window is not resized. The first page comes with a previous width of 0
      // and takes the fixed size.
      if (previousWidth == screen.width()) {
        s.maximum = QSize(kVLNoSizeLimit, kVLNoSizeLimit);
      } else if (rightToLeft) {
        s.maximum = QSize(1060, 647);
        s.minimum = QSize(1060, 647);
        s.content = QSize(1060, 647);
      } else {
        s.maximum = QSize(1046, 647);
        s.content = QSize(1046, 647);
      }
      s.zoomEnabled = false;
      break;
    case VLPageKind::Main:
      // A 1920 x 1080 screen gives 1919 x 1079 for the content area; applyPageSizes adds the
      // toolbar's height afterwards.
      s.maximum = QSize(screen.width() - 1, screen.height() - 1);
      s.zoomEnabled = true;
      break;
    // Limits, size and zoom stay as the previous page left them.
    case VLPageKind::Other:
      break;
  }
  return s;
}

VLMainWindowController::VLMainWindowController(QWidget* parent) : QMainWindow(parent) {
  setObjectName("VLMainWindowController");
  setWindowIcon(QIcon(QPixmap::fromImage(VLImageNamed("app_icon"))));
  // The window's own title stays empty; the product name shows in the toolbar.
  setWindowTitle(VLLocalizedText("IDS_ABOUT_DEVURIZARUZIZODIRERI"));

  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("mainToolbar");
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
  toolbar_->setStyleSheet(
      "QToolBar{background:#f6f7f9;border:none;border-bottom:1px solid #e3e5ea;padding:4px 8px;}"
      "QToolButton{border:none;border-radius:6px;padding:4px;}"
      "QToolButton:hover{background:rgba(0,0,0,0.06);}");
  backButton_ = new QToolButton(toolbar_);
  backButton_->setObjectName("backButton");
  backButton_->setIcon(backArrowIcon());
  backButton_->setIconSize(QSize(20, 20));
  backButton_->setToolTip(VLLocalizedText("IDS_COMMON_BACK"));
  // A widget in a toolbar is shown and hidden through the action that addWidget returns, not
  // through the widget itself. VLToolbarManager looks this action up again by its widget.
  QAction* backAction = toolbar_->addWidget(backButton_);
  backAction->setVisible(false);
  // This spacer and the one after the title expand equally, which centres the title in the room
  // the back button leaves.
  auto* spacerL = new QWidget(toolbar_);
  spacerL->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacerL);
  titleLabel_ = new QLabel(toolbar_);
  titleLabel_->setObjectName("titleTextField");
  QFont tf = titleLabel_->font();
  tf.setPointSizeF(13);
  tf.setWeight(QFont::DemiBold);
  titleLabel_->setFont(tf);
  titleLabel_->setStyleSheet("color:#1e2128;");
  titleLabel_->setText(VLLocalizedText("IDS_ABOUT_DEVURIZARUZIZODIRERI"));
  toolbar_->addWidget(titleLabel_);
  auto* spacerR = new QWidget(toolbar_);
  spacerR->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacerR);
  addToolBar(Qt::TopToolBarArea, toolbar_);

  stack_ = new QStackedWidget(this);
  stack_->setStyleSheet("QStackedWidget{background:white;}");
  setCentralWidget(stack_);
  resize(1046, 647);

  // The notification's object is reduced to one flag here, and devicePullOut ignores the
  // notification when the flag is false.
  pullOutObserver_ = VLNotify::observeOnMain(kDEVICE_PULLOUT_NOTIFICATION, [this](const VLNotify::Note& note) {
    devicePullOut(VLNotify::objectIsNoneOrConnectingRemove(note.object));
  });
}

VLMainWindowController::~VLMainWindowController() = default;

void VLMainWindowController::setScreenSizeForTesting(std::optional<QSize> size) { screenOverride() = size; }

QSize VLMainWindowController::screenSize() {
  if (screenOverride()) return *screenOverride();
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize(0, 0);
}

void VLMainWindowController::showUsbConnectView() {
  // The page is made on the first call and kept for later ones. Since usbConnect_ is a QPointer,
  // it turns null if the page is destroyed, and the next call makes a new one.
  if (!usbConnect_) {
    auto& services = appServices();
    VLViewController* page = services.makeUsbConnectPage ? services.makeUsbConnectPage() : nullptr;
    // Stands in when no factory is set or the factory returns null, so there is a page to show in
    // either case.
    if (!page) page = new PlaceholderUsbConnectPage();
    usbConnect_ = page;
    // Runs once for each page made, the placeholder included, and before the page is shown.
    if (services.registerUsbConnectPage) services.registerUsbConnectPage(page);
  }
  setCurrentViewController(usbConnect_);
  auto& services = appServices();
  // The page has already changed when this runs. Each hook is optional, and deviceChanged is
  // called only while a device is still reported as authenticated.
  if (services.hasAuthenticatedDevice && services.hasAuthenticatedDevice() && services.deviceChanged)
    services.deviceChanged(0, "");
}

void VLMainWindowController::showViewController(VLViewController* page) {
  // The timer call belongs to this entry point: setCurrentViewController, called directly, does
  // not make it.
  if (current_ && current_->isConnectingPage()) current_->deallocTimer();
  setCurrentViewController(page);
}

bool VLMainWindowController::isZoomEnabled() const {
  return windowFlags().testFlag(Qt::WindowMaximizeButtonHint);
}

void VLMainWindowController::setZoomEnabled(bool enabled) {
  // Changing a window flag hides a visible window in Qt, so an unchanged state returns early and
  // avoids the flicker.
  if (isZoomEnabled() == enabled) return;
  // Has to be read before the flag changes, because afterwards the window is hidden and would not
  // be shown again.
  const bool wasVisible = isVisible();
  // Lives until the function ends, so it spans both the hide and the show.
  platform::ModalSession::QuietHideScope quiet;
  setWindowFlag(Qt::WindowMaximizeButtonHint, enabled);
  if (wasVisible) show();
}

void VLMainWindowController::centreOnScreen() {
  const QSize screen = screenSize();
  // The size is empty when there is no screen, and the window then stays where it is.
  if (screen.isEmpty()) return;
  // The window's own area is centred, not its frame: the frame is known only once the window
  // is on screen, and centring by it would move the window at the next page.
  setGeometry(QRect(QPoint((screen.width() - width()) / 2, (screen.height() - height()) / 2), size()));
}

void VLMainWindowController::setCurrentViewController(VLViewController* page) {
  if (!page) return;
  VLViewController* previous = current_;
  // Runs while current_ is still the old page, whose width decides between the fixed size and the
  // lifted maximum. A missing or destroyed old page counts as width 0.
  applyPageSizes(page->pageKind(), previous ? previous->width() : 0);

  current_ = page;
  // The stack takes ownership of a page it has not held before. Earlier pages stay in the stack,
  // hidden, until removeSubview takes them out, so showing one again adds nothing.
  if (stack_->indexOf(page) < 0) stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  VLLOG_INFO(VLLogUI, "main window shows page %s", page->objectName().toUtf8().constData());
  raise();
  activateWindow();
  centreOnScreen();
}

int VLMainWindowController::toolbarHeight() const { return toolbar_->isHidden() ? 0 : toolbar_->sizeHint().height(); }

void VLMainWindowController::applyPageSizes(VLPageKind kind, int previousWidth) {
  const VLWindowSizes sizes = VLWindowSizesForPage(kind, previousWidth, screenSize(), VLIsMirrorFlipLanguage());
  // The toolbar sits above the content; the sizes are those of the content area. It counts
  // also before the window is first shown, so the first page and the next keep one size.
  const int chrome = toolbarHeight();
  // Kept for showEvent, which may have to repeat this sizing when current_ is already the new page
  // and the old width can no longer be read.
  sizedKind_ = kind;
  sizedPreviousWidth_ = previousWidth;
  sizedChrome_ = chrome;
  auto withChrome = [chrome](QSize s) {
    // With a toolbar 40 high, 647 becomes 687. An unlimited height is left alone, as it is already
    // the largest Qt accepts.
    if (s.height() < kVLNoSizeLimit) s.setHeight(s.height() + chrome);
    return s;
  };
  // The limits come before the resize because Qt clamps a resize to the limits in force; the old
  // page's maximum could otherwise cut the new size.
  if (sizes.maximum) setMaximumSize(withChrome(*sizes.maximum));
  if (sizes.minimum) setMinimumSize(withChrome(*sizes.minimum));
  if (sizes.content) resize(withChrome(*sizes.content));
  if (sizes.zoomEnabled) setZoomEnabled(*sizes.zoomEnabled);
}

void VLMainWindowController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Before the window first shows its toolbar lays out no item and measures short (its
  // style's padding only). The first page's sizes are taken again with the toolbar as it
  // shows, before the window reaches the screen, so the pages that follow keep its size.
  if (current_ && toolbarHeight() != sizedChrome_) {
    // Repeats the stored kind and width, so only the toolbar's height differs. The call also
    // stores the new height, and later show events skip this step while it stays the same.
    applyPageSizes(sizedKind_, sizedPreviousWidth_);
    centreOnScreen();
  }
}

void VLMainWindowController::removeSubview(VLViewController* page) {
  if (!page || stack_->indexOf(page) < 0) return;
  stack_->removeWidget(page);
  // removeWidget leaves the page a child of the stack. Clearing the parent hands ownership to the
  // caller, who must now delete the page or show it again.
  page->setParent(nullptr);
  if (current_ == page) current_ = nullptr;
}

void VLMainWindowController::showSheetWindowController(QWidget* window) {
  if (!window) return;
  platform::ModalSession::shared().beginSheet(window, this);
}

void VLMainWindowController::disMissSheetWindowController(QWidget* window) {
  if (!window) return;
  platform::ModalSession::shared().endSheet(window);
}

int VLMainWindowController::showModalWindowController(QWidget* window) {
  // A null window starts no loop and gives -1.
  if (!window) return -1;
  return platform::ModalSession::shared().runModal(window);
}

void VLMainWindowController::disModalWindowController(QWidget*) { platform::ModalSession::shared().stopModal(); }

void VLMainWindowController::closeEvent(QCloseEvent* event) {
  AppDelegate* app = AppDelegate::instance();
  // While termination is intercepted, the window stays open, the connection is not closed here,
  // and observers only receive the notification.
  if (app && app->interceptAppTerminate()) {
    VLNotify::post(VLNotify::kAppTerminateNotifyKey, app);
    event->ignore();
    return;
  }
  if (appServices().closeConnection) appServices().closeConnection();
  if (app) {
    // Termination runs after this event returns; the window stays until then.
    event->ignore();
    // The delegate is the context object, so the queued call is dropped if the delegate is
    // destroyed first.
    QMetaObject::invokeMethod(app, [app]() { app->terminate(); }, Qt::QueuedConnection);
    return;
  }
  event->accept();
}

void VLMainWindowController::devicePullOut(bool noDeviceOrConnectingRemove) {
  if (!noDeviceOrConnectingRemove) return;
  // With the flag cleared, closing the window after a pull-out goes on to termination instead of
  // only posting the notification.
  if (AppDelegate* app = AppDelegate::instance()) app->setInterceptAppTerminate(false);
  showUsbConnectView();
  // Comes last, so the connect page is already in place when the code that waited in
  // showModalWindowController resumes.
  platform::ModalSession::shared().stopModal();
}

// Null without a delegate or a main window; hiding and binding then do nothing.
QToolButton* VLToolbarManager::backButton() {
  AppDelegate* app = AppDelegate::instance();
  VLMainWindowController* w = app ? app->mainWindowController() : nullptr;
  return w ? w->backButton() : nullptr;
}

void VLToolbarManager::hideBackButton() {
  QToolButton* b = backButton();
  if (!b) return;
  // Drops whatever is connected to the click, so no earlier page's action survives.
  b->disconnect(SIGNAL(clicked()));
  for (QAction* a : static_cast<QToolBar*>(b->parentWidget())->actions()) {
    if (static_cast<QToolBar*>(b->parentWidget())->widgetForAction(a) == b) a->setVisible(false);
  }
}

void VLToolbarManager::bindBackButtonWithSelector(std::function<void()> action, QObject* target) {
  QToolButton* b = backButton();
  if (!b) return;
  b->disconnect(SIGNAL(clicked()));
  // The connection ends with the target, but the button's visibility does not follow it:
  // hideBackButton has to be called for that. An empty action shows a button without a handler.
  if (action) QObject::connect(b, &QToolButton::clicked, target ? target : b, [action]() { action(); });
  for (QAction* a : static_cast<QToolBar*>(b->parentWidget())->actions()) {
    if (static_cast<QToolBar*>(b->parentWidget())->widgetForAction(a) == b) a->setVisible(true);
  }
}
