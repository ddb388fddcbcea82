/*
 * Builds the application's alert windows, works out their sizes, finds a place for them on the
 * screen and passes on the user's answer. A window is filled in on its first show or first
 * placement, reading the titles and message held at that moment, so these have to be set before
 * then. Clicks, keys, the close box and a device pull-out lead to the delegate or the completion
 * handler, and a flag recording that an answer was given keeps a later cancel from being reported
 * on top of it. Hiding the window and stopping the shared modal session are separate steps, and
 * the classes differ in which of them they do themselves. The placement functions measure the
 * texts of the window below, so that an alert hides as little of them as possible.
 */
#include "app/VLAlerts.h"

#include <QApplication>
#include <QTreeView>
#include <QAbstractItemView>
#include <QStyle>
#include <QAbstractButton>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

#include "app/AppServices.h"
#include "app/VLBaseViews.h"
#include "app/VLButtons.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMainWindowController.h"
#include "app/platform_qt/modal_session.h"
#include "app/platform_qt/text_measurer.h"

namespace {

// The height the alert layouts have before the message label is sized.
constexpr int kButtonAlertFrameHeight = 150;
constexpr int kTitleAlertFrameHeight = 180;

QFont messageFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(13);
  return f;
}

QFont checkBoxFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(12);
  return f;
}

// The layouts measure the message with this label's own font, so a font change here also changes
// the computed heights.
QLabel* makeMessageLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  l->setFont(messageFont());
  l->setStyleSheet("color:#1e2128;");
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// An alert's heading: the message's label in a bold, larger type.
QLabel* makeTitleLabel(QWidget* parent) {
  auto* l = makeMessageLabel(parent);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  f.setPointSizeF(14);
  l->setFont(f);
  return l;
}

// Replaces the centred alignment that makeMessageLabel() sets, so it has to run after the label is
// made. Languages other than Urdu keep the centring.
void setWritingDirection(QLabel* label) {
  if (VLIsUrduLanguage()) {
    label->setLayoutDirection(Qt::RightToLeft);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
}

}  // namespace

// The result's fields follow the button widgets, not the titles: leftButtonWidth belongs to
// otherButtonTitle, buttonWidth to leftButtonTitle and anotherWidth to rightButtonTitle. An empty
// title still yields the minimum of 80, so a hidden button keeps its share of the row.
VLButtonAlertLayout VLComputeButtonAlertLayout(const QString& checkBoxTitle, const QString& leftButtonTitle,
                                               const QString& rightButtonTitle, const QString& otherButtonTitle,
                                               const QString& message, const QFont& cbFont, double checkBoxHeight,
                                               const QFont& msgFont) {
  const auto& m = platform::textMeasurer();
  auto width = [&](const QString& t) {
    return t.isEmpty() ? 0.0f : static_cast<float>(m.widthOfText(t, cbFont, checkBoxHeight));
  };
  VLButtonAlertLayout l;
  // The title is measured even when the box will be hidden, because the caller passes it either
  // way.
  l.checkBoxWidth = width(checkBoxTitle);
  l.leftButtonWidth = width(otherButtonTitle) + 30.0f;
  l.buttonWidth = width(leftButtonTitle) + 30.0f;
  l.anotherWidth = width(rightButtonTitle) + 30.0f;
  l.leftButtonWidth = std::max(l.leftButtonWidth, 80.0f);
  l.buttonWidth = std::max(l.buttonWidth, 80.0f);
  l.anotherWidth = std::max(l.anotherWidth, 80.0f);
  l.rowWidth = l.checkBoxWidth + l.leftButtonWidth + l.buttonWidth + l.anotherWidth + 15 + 10 + 10 + 15 + 25;
  // With a 100 wide check box title and three minimum buttons the row is 100 + 240 + 75 = 415, so
  // the window becomes 415 wide and the message 347. With an 80 wide title the row is 395 and the
  // fixed 400 and 332 apply.
  if (l.rowWidth > 400) {
    l.windowWidth = l.rowWidth;
    l.messageWidth = l.rowWidth - 68;
  } else {
    l.windowWidth = 400;
    l.messageWidth = 332;
  }
  // The height depends on where the text wraps, so the message width must be settled first. A
  // measured 18 gives a label of 40, a measured 50 gives 65.
  const double h = m.heightOfText(message, msgFont, static_cast<float>(l.messageWidth));
  l.labelHeight = h < 30 ? 40 : h + 15;
  return l;
}

// The width 328 is that of the message label in VLButtonTitleWindowController, so the measured
// wrapping matches what is shown. A measured 18 gives 30, a measured 44 gives 59.
double VLButtonTitleAlertLabelHeight(const QString& message, const QFont& msgFont) {
  const double h = platform::textMeasurer().heightOfText(message, msgFont, 328);
  return h < 30 ? 30 : h + 15;
}

// --- BaseAlertViewController ------------------------------------------------------------------

BaseAlertViewController::BaseAlertViewController(QWidget* parent) : QWidget(parent, Qt::Dialog) {
  // Closing hides the alert without deleting it, so handlers can go on using members after close()
  // and the same alert can be shown again.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowFlag(Qt::WindowMinMaxButtonsHint, false);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(0);
}

BaseAlertViewController::~BaseAlertViewController() = default;

// Runs the set-up once, from whichever comes first, a show or a placement. The flag is set before
// windowDidLoad(), so a call coming back here during the set-up returns at once.
void BaseAlertViewController::ensureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  windowDidLoad();
}

// Derived classes call this first and then add their own content; two of them also replace the
// grey background with white. An alert that has not been loaded does not listen for the pull-out.
void BaseAlertViewController::windowDidLoad() {
  // The pointer turns null when the widget is destroyed, so a notification arriving after that
  // does nothing.
  QPointer<BaseAlertViewController> self(this);
  pullOutObserver_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->pulledOut();
  });
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, VLColor255(243, 243, 243));
  setPalette(pal);
}

void BaseAlertViewController::showEvent(QShowEvent* event) {
  ensureLoaded();
  QWidget::showEvent(event);
}

void BaseAlertViewController::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  VLDrawWindowEdge(this);
}

// Collects, in global coordinates, the rectangles where the window shows text or pictures. Labels
// count by their content, buttons by their whole area and item views row by row. A null window
// gives an empty list.
std::vector<QRect> VLWindowTextRects(const QWidget* window) {
  std::vector<QRect> out;
  if (!window) return out;
  for (const QWidget* w : window->findChildren<QWidget*>()) {
    // findChildren() also returns widgets inside dialogs parented to this window; the window()
    // test leaves those out.
    if (w->window() != window || !w->isVisible() || w->width() <= 0 || w->height() <= 0) continue;
    QRect local;
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
      const QRect inside = label->contentsRect();
      if (!label->pixmap().isNull()) {
        const QSize picture = label->pixmap().deviceIndependentSize().toSize().boundedTo(inside.size());
        local = QStyle::alignedRect(label->layoutDirection(), label->alignment(), picture, inside);
      } else if (!label->text().isEmpty()) {
        // Wrapped or rich text cannot be measured as plain unwrapped lines, so the whole inner
        // area of the label counts as text.
        if (label->wordWrap() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
          local = inside;
        } else {
          const QSize text = label->fontMetrics().size(0, label->text()).boundedTo(inside.size());
          local = QStyle::alignedRect(label->layoutDirection(), label->alignment(), text, inside);
        }
      }
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
      if (!button->text().isEmpty() || !button->icon().isNull()) local = button->rect();
    } else if (const auto* view = qobject_cast<const QAbstractItemView*>(w->parentWidget());
               view && w == view->viewport() && view->model()) {
      // The rows a list draws itself: each shown row's text, from its start (box and icon
      // included) to the end of its longest line.
      const QRect port = view->viewport()->rect();
      // The list of parents grows while it is walked, starting with the invalid index that stands
      // for the root. Expanded tree rows are appended, so their children are visited later; other
      // views stop after the root. The limit of 2000 counts parents, not rows.
      std::vector<QModelIndex> open{QModelIndex()};
      const auto* tree = qobject_cast<const QTreeView*>(view);
      for (size_t k = 0; k < open.size() && k < 2000; ++k) {
        // A copy, because push_back() below may move the vector's storage.
        const QModelIndex parent = open[k];
        for (int r = 0; r < view->model()->rowCount(parent); ++r) {
          const QModelIndex index = view->model()->index(r, 0, parent);
          if (tree && tree->isExpanded(index)) open.push_back(index);
          const QString text = index.data(Qt::DisplayRole).toString();
          // Rows scrolled out of the viewport have an empty intersection and are skipped.
          const QRect row = view->visualRect(index).intersected(port);
          if (text.isEmpty() || row.isEmpty()) continue;
          int longest = 0;
          for (const QString& line : QString(text).replace(QChar::LineSeparator, '\n').split('\n'))
            longest = std::max(longest, view->fontMetrics().horizontalAdvance(line));
          const int start = view->visualRect(index).left();
          // The 64 leaves room for the box and icon before the text. A row starting at 20 and
          // ending at 500, with a longest line of 100, counts as 164 wide rather than 480.
          const QRect shown = QRect(start, row.top(), std::min(row.right() - start, longest + 64), row.height()).intersected(port);
          if (!shown.isEmpty()) out.push_back(QRect(w->mapToGlobal(shown.topLeft()), shown.size()));
        }
      }
      // The rows were added above, so the viewport itself must not be added as one large
      // rectangle.
      continue;
    }
    if (local.isEmpty()) continue;
    // Only what shows: a widget scrolled out of its area shows nothing there.
    const QRect shown = w->visibleRegion().boundingRect().intersected(local);
    if (shown.isEmpty()) continue;
    out.push_back(QRect(w->mapToGlobal(shown.topLeft()), shown.size()));
  }
  return out;
}

// Returns the global top left corner for an alert of the given size. For a 400 by 200 alert over
// an 800 by 600 window at (100, 50) the middle is (300, 250). An alert as wide or as high as the
// window has no room to move aside and gets the middle.
QPoint VLAlertPlaceClearOfTexts(const QWidget* window, const QSize& alert) {
  const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QPoint middle(area.x() + (area.width() - alert.width()) / 2, area.y() + (area.height() - alert.height()) / 2);
  if (alert.height() >= area.height() || alert.width() >= area.width()) return middle;
  const auto texts = VLWindowTextRects(window);
  // Adds up the area hidden in each text rectangle; where two of them overlap, the shared part
  // counts twice. The products are 64-bit so that large areas do not overflow.
  auto covered = [&](QPoint at) {
    const QRect placed(at, alert);
    int64_t sum = 0;
    for (const QRect& t : texts) {
      const QRect both = placed.intersected(t);
      if (!both.isEmpty()) sum += static_cast<int64_t>(both.width()) * both.height();
    }
    return sum;
  };
  // The squared distance is enough, since the values are only compared with each other.
  auto away = [&](QPoint at) {
    const QPoint d = at - middle;
    return static_cast<int64_t>(d.x()) * d.x() + static_cast<int64_t>(d.y()) * d.y();
  };
  // Inside the window, never over its title: the least covered place, the nearest the middle among
  // those (the middle itself when it covers nothing).
  QPoint best = middle;
  int64_t least = covered(middle);
  if (least == 0) return middle;
  // bottom() and right() name the last pixel inside, hence the + 1. For a window from y 50 with
  // height 600 and an alert 200 high, y runs from 50 to 450 in steps of 4. The middle may fall
  // between the steps, which is why the search starts with it as the best place.
  for (int y = area.top(); y + alert.height() <= area.bottom() + 1; y += 4)
    for (int x = area.left(); x + alert.width() <= area.right() + 1; x += 4) {
      const QPoint at(x, y);
      const int64_t c = covered(at);
      if (c < least || (c == least && away(at) < away(best))) {
        least = c;
        best = at;
      }
    }
  return best;
}

void BaseAlertViewController::centreOnScreen() {
  // The content sets the window's size, so it must be loaded before adjustSize() and before any
  // centring.
  ensureLoaded();
  adjustSize();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect g = screen->geometry();
  move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 2);
  // Over another window of the application (a page behind the alert), the alert leaves that
  // window's texts readable.
  const QRect at(pos(), size());
  const QWidget* below = nullptr;
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w == this || !w->isVisible() || qobject_cast<const BaseAlertViewController*>(w) ||
        (w->windowFlags() & Qt::WindowType_Mask) == Qt::ToolTip || (w->windowFlags() & Qt::WindowType_Mask) == Qt::Popup)
      continue;
    // The first window under the centred alert is taken, but the active window replaces it if it
    // lies there too.
    if (QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).intersects(at) && (!below || w == QApplication::activeWindow()))
      below = w;
  }
  if (below) move(VLAlertPlaceClearOfTexts(below, size()));
}

// Like centreOnScreen(), but the window to keep readable is given by the caller. A null or hidden
// window falls back to the screen.
void BaseAlertViewController::placeOver(const QWidget* window) {
  if (!window || !window->isVisible()) {
    centreOnScreen();
    return;
  }
  ensureLoaded();
  adjustSize();
  move(VLAlertPlaceClearOfTexts(window, size()));
}

// Makes the alert at least as large as the window below, so that it covers it. The larger size is
// fixed and remains for later placements.
void BaseAlertViewController::centreOver(const QWidget* below) {
  if (!below || !below->isVisible()) {
    centreOnScreen();
    return;
  }
  ensureLoaded();
  adjustSize();
  // Each dimension takes the larger value: a 400 by 200 alert over a 900 by 150 window becomes 900
  // by 200, and the move below then shifts it up by 25.
  const QSize covering = size().expandedTo(below->size());
  setFixedSize(covering);
  // move() places the frame: from the frame of the window below, whose edges match ours.
  const QPoint frame = below->frameGeometry().topLeft();
  move(frame.x() + (below->width() - covering.width()) / 2, frame.y() + (below->height() - covering.height()) / 2);
}

void BaseAlertViewController::closeWindow() {
  VLMainMenuManager::unbindMenuItemByOperation(12);
  VLMainMenuManager::unbindMenuItemByOperation(13);
  VLMainMenuManager::unbindMenuItemByOperation(17);
  VLToolbarManager::hideBackButton();
  // The hook is optional, and calling an empty std::function would throw.
  if (appServices().clearDataCache) appServices().clearDataCache();
  close();
  platform::ModalSession::shared().stopModal();
}

// The order matters: the answerCancel() versions here do nothing once the window is hidden, so
// closing first would leave the delegate or handler without an answer.
void BaseAlertViewController::pulledOut() {
  answerCancel();
  closeWindow();
}

// --- VLButtonAlertWindowController ------------------------------------------------------------

VLButtonAlertWindowController::VLButtonAlertWindowController(QWidget* parent) : BaseAlertViewController(parent) {
  setObjectName("VLButtonAlertWindowController");
}

void VLButtonAlertWindowController::windowDidLoad() {
  BaseAlertViewController::windowDidLoad();
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  messageLabel_ = makeMessageLabel(this);
  setWritingDirection(messageLabel_);
  messageLabel_->setText(message);

  checkBox_ = new QCheckBox(VLLocalizedText("IDS_COMMON_APPLYALL"), this);
  checkBox_->setFont(checkBoxFont());
  checkBox_->setFixedHeight(22);
  // The member names do not match the titles: leftButton_ shows otherButtonTitle, button_ shows
  // leftButtonTitle and anotherButton_ shows rightButtonTitle. The sizes, the visibility and the
  // click handlers below follow the same pairing.
  leftButton_ = VLMakeSecondaryButton(otherButtonTitle, this);
  button_ = VLMakeSecondaryButton(leftButtonTitle, this);
  anotherButton_ = VLMakePrimaryButton(rightButtonTitle, this);
  anotherButton_->setTitleColor(QColor::fromRgbF(1, 1, 1, 1));

  // Needs the check box and the message label to exist with their final fonts, as both are
  // measured.
  layout_ = VLComputeButtonAlertLayout(checkBox_->text(), leftButtonTitle, rightButtonTitle, otherButtonTitle,
                                       message, checkBox_->font(), checkBox_->height(), messageLabel_->font());

  messageLabel_->setFixedSize(static_cast<int>(std::lround(layout_.messageWidth)),
                              static_cast<int>(std::lround(layout_.labelHeight)));
  checkBox_->setFixedWidth(static_cast<int>(std::ceil(layout_.checkBoxWidth)) + 26);
  leftButton_->setFixedSize(static_cast<int>(std::lround(layout_.leftButtonWidth)), 30);
  button_->setFixedSize(static_cast<int>(std::lround(layout_.buttonWidth)), 30);
  anotherButton_->setFixedSize(static_cast<int>(std::lround(layout_.anotherWidth)), 30);

  leftButton_->setVisible(!otherButtonTitle.isEmpty());
  button_->setVisible(!leftButtonTitle.isEmpty());
  anotherButton_->setVisible(!rightButtonTitle.isEmpty());
  checkBox_->setVisible(isShowCheckBox);
  checkBox_->setLayoutDirection(VLIsMirrorFlipLanguage() ? Qt::RightToLeft : Qt::LeftToRight);

  connect(button_, &QPushButton::clicked, this, &VLButtonAlertWindowController::buttonClicked);
  connect(anotherButton_, &QPushButton::clicked, this, &VLButtonAlertWindowController::anotherButtonClicked);
  connect(leftButton_, &QPushButton::clicked, this, &VLButtonAlertWindowController::leftButtoncCliked);

  body_->setContentsMargins(0, 24, 0, 20);
  int headingHeight = 0;
  if (!title.isEmpty()) {
    // The heading in the titled alert's type, over the message.
    titleLabel_ = makeTitleLabel(this);
    setWritingDirection(titleLabel_);
    titleLabel_->setText(title);
    titleLabel_->setFixedWidth(static_cast<int>(std::lround(layout_.messageWidth)));
    // The 8 is the spacing added under the heading, so the window grows by exactly what the
    // heading takes up.
    headingHeight = titleLabel_->sizeHint().height() + 8;
    body_->addWidget(titleLabel_, 0, Qt::AlignHCenter);
    body_->addSpacing(8);
  }
  body_->addWidget(messageLabel_, 0, Qt::AlignHCenter);
  body_->addSpacing(24);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(15, 0, 15, 0);
  row->setSpacing(10);
  row->addWidget(checkBox_);
  row->addStretch(1);
  row->addWidget(leftButton_);
  row->addWidget(button_);
  row->addWidget(anotherButton_);
  body_->addLayout(row);

  // Must agree with the margins and spacings above. Without a heading, a label of 40 gives 150 -
  // 30 + 40 - 22 = 138, which is 24 + 40 + 24 + 30 + 20: top margin, label, gap, button row and
  // bottom margin.
  const int height =
      kButtonAlertFrameHeight - 30 + static_cast<int>(std::lround(layout_.labelHeight)) - 22 + headingHeight;
  setFixedSize(static_cast<int>(std::lround(layout_.windowWidth)), height);
}

// isVisible() is also false while the alert itself is hidden, so the tick has to be read before
// the window closes.
bool VLButtonAlertWindowController::checked() const {
  return checkBox_ && checkBox_->isVisible() && checkBox_->isChecked();
}

// Reports the answer but leaves the window open; closing is up to the delegate. The flag is set
// before the call, so a pull-out during the delegate's work does not add a cancel.
void VLButtonAlertWindowController::buttonClicked() {
  answered_ = true;
  if (delegate) delegate->leftButtonClicked(option, checked());
}

void VLButtonAlertWindowController::anotherButtonClicked() {
  answered_ = true;
  if (delegate) delegate->rightButtonClicked(option, checked());
}

// The button showing otherButtonTitle reports as anotherButtonClicked, while the member named
// anotherButton_ reports as rightButtonClicked.
void VLButtonAlertWindowController::leftButtoncCliked() {
  answered_ = true;
  if (delegate) delegate->anotherButtonClicked(option, checked());
}

// Reports a cancel only while the question is on screen and still unanswered.
void VLButtonAlertWindowController::answerCancel() {
  if (answered_ || !isVisible()) return;
  answered_ = true;
  if (delegate) delegate->alertCancelled(option);
}

// Uses hide() rather than close(), so closeEvent() does not run and the delegate hears of the
// close box once.
bool VLButtonAlertWindowController::windowShouldClose() {
  answered_ = true;
  if (delegate) delegate->windowCloseButtonClicked(option);
  hide();
  return true;
}

void VLButtonAlertWindowController::showEvent(QShowEvent* event) {
  answered_ = false;  // a new question waits for its answer
  BaseAlertViewController::showEvent(event);
}

void VLButtonAlertWindowController::closeEvent(QCloseEvent* event) {
  // The close box: the delegate hears of it; the window always closes.
  if (event->spontaneous()) {
    answered_ = true;
    if (delegate) delegate->windowCloseButtonClicked(option);
  }
  event->accept();
}

void VLButtonAlertWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    anotherButtonClicked();
    return;
  }
  if (event->key() == Qt::Key_Escape) return;  // only the buttons and the close box answer
  BaseAlertViewController::keyPressEvent(event);
}

// --- VLButtonTitleWindowController ------------------------------------------------------------

VLButtonTitleWindowController::VLButtonTitleWindowController(QWidget* parent) : BaseAlertViewController(parent) {
  setObjectName("VLButtonTitleWindowController");
}

void VLButtonTitleWindowController::windowDidLoad() {
  BaseAlertViewController::windowDidLoad();
  titleLabel_ = makeTitleLabel(this);
  messageLabel_ = makeMessageLabel(this);
  // Replaces the darker colour from makeMessageLabel(), so the message stands back behind the
  // heading.
  messageLabel_->setStyleSheet("color:rgba(0,0,0,0.7);");
  setWritingDirection(titleLabel_);
  setWritingDirection(messageLabel_);
  titleLabel_->setText(title);
  messageLabel_->setText(message);

  checkBox_ = new QCheckBox(VLLocalizedText("IDS_COMMON_APPLYALL"), this);
  checkBox_->setFont(checkBoxFont());
  checkBox_->setVisible(isShowCheckbox);
  checkBox_->setLayoutDirection(VLIsMirrorFlipLanguage() ? Qt::RightToLeft : Qt::LeftToRight);
  left_ = VLMakeSecondaryButton(leftButtonTitle, this);
  right_ = VLMakePrimaryButton(rightButtonTitle, this);
  left_->setVisible(!leftButtonTitle.isEmpty());
  right_->setVisible(!rightButtonTitle.isEmpty());
  left_->setFixedHeight(30);
  right_->setFixedHeight(30);
  connect(left_, &QPushButton::clicked, this, &VLButtonTitleWindowController::leftButtonClicked);
  connect(right_, &QPushButton::clicked, this, &VLButtonTitleWindowController::cancelButtonClicked);

  labelHeight_ = VLButtonTitleAlertLabelHeight(message, messageLabel_->font());
  messageLabel_->setFixedSize(328, static_cast<int>(std::lround(labelHeight_)));

  // The window width of 400 less two margins of 36 leaves 328, the label's width and the width
  // used for measuring. These values have to change together.
  body_->setContentsMargins(36, 20, 36, 20);
  body_->addWidget(titleLabel_);
  body_->addSpacing(8);
  body_->addWidget(messageLabel_, 0, Qt::AlignHCenter);
  body_->addSpacing(16);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->addWidget(checkBox_);
  row->addStretch(1);
  row->addWidget(left_);
  row->addWidget(right_);
  body_->addLayout(row);
  // A label of 30 gives 180 - 30 + 30 - 22 = 158, and a label of 59 gives 187.
  const int height = kTitleAlertFrameHeight - 30 + static_cast<int>(std::lround(labelHeight_)) - 22;
  setFixedSize(400, height);
}

// Unlike the right button, this one leaves the window and the modal session to the delegate.
void VLButtonTitleWindowController::leftButtonClicked() {
  answered_ = true;
  if (delegate) delegate->buttonTitleViewLeftButtonClicked(checkBox_->isVisible() && checkBox_->isChecked());
}

// Tells the delegate first, while the check box is still visible and its tick can be read, then
// closes the window and stops the modal session itself.
void VLButtonTitleWindowController::cancelButtonClicked() {
  answered_ = true;
  if (delegate) delegate->buttonTitleViewRightButtonClicked(checkBox_->isVisible() && checkBox_->isChecked());
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  platform::ModalSession::shared().stopModal();
}

void VLButtonTitleWindowController::answerCancel() {
  if (answered_ || !isVisible()) return;
  answered_ = true;
  if (delegate) delegate->buttonTitleViewCancelled();
}

// A delegate that returns true takes over the closing. Without a delegate, or when it returns
// false, the window is closed and the modal session stopped here.
bool VLButtonTitleWindowController::windowShouldClose() {
  answered_ = true;
  const bool handled =
      delegate && delegate->buttonTitleViewCloseButtonClicekd(checkBox_ && checkBox_->isChecked());
  if (!handled) {
    closingByButton_ = true;
    close();
    closingByButton_ = false;
    platform::ModalSession::shared().stopModal();
  }
  return true;
}

void VLButtonTitleWindowController::closeEvent(QCloseEvent* event) {
  if (event->spontaneous() && !closingByButton_) {
    answered_ = true;
    const bool handled =
        delegate && delegate->buttonTitleViewCloseButtonClicekd(checkBox_ && checkBox_->isChecked());
    // The event is accepted in both cases; the delegate's answer only decides whether the modal
    // session is stopped here.
    if (!handled) platform::ModalSession::shared().stopModal();
  }
  event->accept();
}

// --- VLPromptViewController -------------------------------------------------------------------

VLPromptViewController::VLPromptViewController(QWidget* parent) : BaseAlertViewController(parent) {
  setObjectName("VLPromptViewController");
}

// The text and size are fixed, so unlike the other alerts nothing is measured.
void VLPromptViewController::windowDidLoad() {
  BaseAlertViewController::windowDidLoad();
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  auto* tip = makeMessageLabel(this);
  tip->setText(VLLocalizedText("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"));
  tip->setMinimumHeight(60);
  auto* line = new QWidget(this);
  line->setFixedHeight(1);
  line->setStyleSheet("background:rgba(0,0,0,0.05);");
  auto* cancel = new VLImageButton(VLLocalizedText("IDS_COMMON_CANCEL_MAC"), this);
  cancel->setTitleColor(VLAccentBlue());
  cancel->setFlat(true);
  auto* del = new VLImageButton(VLLocalizedText("IDS_COMMON_DELETE"), this);
  del->setTitleColor(QColor(255, 59, 48));
  del->setFlat(true);
  for (auto* b : {cancel, del}) b->setStyleSheet("QPushButton{border:none;background:transparent;}");
  connect(cancel, &QPushButton::clicked, this, &VLPromptViewController::cancelBtnClicked);
  connect(del, &QPushButton::clicked, this, &VLPromptViewController::deleteBtnClciked);
  body_->setContentsMargins(0, 16, 0, 6);
  body_->addWidget(tip);
  body_->addSpacing(10);
  body_->addWidget(line);
  auto* row = new QHBoxLayout();
  row->addWidget(cancel);
  row->addWidget(del);
  body_->addLayout(row);
  setFixedSize(320, 140);
}

// The first answer wins. The flag is set before the handler runs, so a handler that leads back
// here cannot be called a second time.
void VLPromptViewController::finish(bool confirmed) {
  if (answered_) return;
  answered_ = true;
  if (completedHandler) completedHandler(confirmed);
}

// The window is closed and the modal session stopped before the handler runs, so the handler
// starts with the prompt already off the screen.
void VLPromptViewController::deleteBtnClciked() {
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  dismissAlertViewController();
  finish(true);
}

void VLPromptViewController::cancelBtnClicked() {
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  dismissAlertViewController();
  finish(false);
}

// Only stops the modal session; hiding the window is left to the callers.
void VLPromptViewController::dismissAlertViewController() { platform::ModalSession::shared().stopModal(); }

// During a pull-out this runs before the window closes, so here the handler is called with the
// prompt still on screen.
void VLPromptViewController::answerCancel() {
  if (isVisible()) finish(false);
}

bool VLPromptViewController::windowShouldClose() {
  dismissAlertViewController();
  finish(false);
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  return true;
}

// Return and Enter cancel just as Escape does, so neither of them confirms the deletion.
void VLPromptViewController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    cancelBtnClicked();
    return;
  }
  BaseAlertViewController::keyPressEvent(event);
}

void VLPromptViewController::closeEvent(QCloseEvent* event) {
  // The handlers above raise the flag around close() and give the answer themselves; only a close
  // from the window system is turned into a cancel here.
  if (!closingByButton_ && event->spontaneous()) {
    dismissAlertViewController();
    finish(false);
  }
  event->accept();
}

// --- VLNoButtonPureAlertWindowController -------------------------------------------------------

VLNoButtonPureAlertWindowController::VLNoButtonPureAlertWindowController(QWidget* parent)
    : QWidget(parent, Qt::Dialog) {
  // This window is not a BaseAlertViewController: it does not listen for the pull-out and gives no
  // answer. It is built fully in the constructor, so its message can be set before the first show.
  setObjectName("VLNoButtonPureAlertWindowController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 28, 32, 28);
  label_ = makeMessageLabel(this);
  layout->addWidget(label_);
  // Only the width is fixed. The margins leave 336 for the text, and the height is free to follow
  // the wrapped message.
  setFixedWidth(400);
}

void VLNoButtonPureAlertWindowController::setAlertMessage(const QString& message) { label_->setText(message); }
