/*
 * Draws a row of equally wide, centred tabs and reports the chosen one to a delegate. Two
 * numberings are in use: a position counts tabs from the left and is stored as tag 100 plus
 * position, while the logical index refers to names_ and selectedIndex_. In mirrored languages one
 * is the reverse of the other, so check which one a method takes. creatSegment lays out the tabs
 * and ends by selecting one through buttonClicked1, the same path as a click; two flags keep a
 * mere relayout from changing or reporting the selection.
 */
#include "app/VLSegmentedControl.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QRegularExpression>
#include <cmath>

#include "app/AppNotifications.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/text_measurer.h"

// How long, in milliseconds, dragged files must rest on a tab before it is switched to.
int VLDragAndDrogButton::hoverDelayMs = 1000;

namespace {
QFont tabFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(12);
  return f;
}
}  // namespace

VLDragAndDrogButton::VLDragAndDrogButton(QWidget* parent) : QPushButton(parent) {
  setAcceptDrops(true);
  setCheckable(true);
  setFlat(true);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void VLDragAndDrogButton::dragEnterEvent(QDragEnterEvent* event) {
  highlight = true;
  if (event->mimeData()->hasUrls()) {
    // The timer is not cancelled when the drag moves on; changeSegment checks highlight when it
    // fires.
    QTimer::singleShot(hoverDelayMs, this, &VLDragAndDrogButton::changeSegment);
    if (event->possibleActions() & Qt::CopyAction) {
      event->setDropAction(Qt::CopyAction);
      event->accept();
      return;
    }
  }
  event->ignore();
}

void VLDragAndDrogButton::dragLeaveEvent(QDragLeaveEvent* event) {
  highlight = false;
  event->accept();
}

void VLDragAndDrogButton::dropEvent(QDropEvent* event) {
  // Also keeps a pending hover timer from switching tabs after the drop.
  highlight = false;
  event->acceptProposedAction();  // a drop on a tab changes nothing
}

void VLDragAndDrogButton::changeSegment() {
  if (!highlight) return;
  VLNotify::post(VLNotify::kDragDropSegment, {}, {{"index", static_cast<long long>(index)}});
}

// Shortens the name but keeps a trailing count readable: "Pictures (128)" may become "Pict…
// (128)". The 20 pixels match the 10 on each side in paintEvent.
QString VLDragAndDrogButton::shownText() const {
  const QFontMetrics& m = fontMetrics();
  const int room = width() - 20;
  const QString title = text();
  if (m.horizontalAdvance(title) <= room) return title;
  static const QRegularExpression counted(QStringLiteral("^(.*\\S)(\\s*\\(\\d+\\))$"));
  if (const auto match = counted.match(title); match.hasMatch()) {
    const QString count = match.captured(2);
    const QString name = m.elidedText(match.captured(1), Qt::ElideRight, room - m.horizontalAdvance(count));
    // A single character would be just the ellipsis; then the whole title is shortened in the
    // middle instead.
    if (name.size() > 1) return name + count;
  }
  return m.elidedText(title, Qt::ElideMiddle, room);
}

// Draws everything itself without the base class, so the selected look comes only from background
// and titleColor, not from the checked state.
void VLDragAndDrogButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!background.isNull()) p.drawImage(QRect(0, 0, width(), height()), background);
  p.setPen(titleColor);
  p.setFont(font());
  p.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter, shownText());
}

VLSegmentedControl::VLSegmentedControl(QWidget* parent) : QWidget(parent) {}

bool VLSegmentedControl::checkSpecialLanguage() const { return VLIsMirrorFlipLanguage(); }

// Uses the widest name plus 30 pixels, at least 100 when that fits and at most an equal share.
// With 600 pixels and three names the share is 200: a widest of 140 gives 140, 240 gives 200, and
// 80 gives 100.
int VLSegmentedControl::tabWidthFor(const QStringList& names, double controlWidth) {
  const auto& m = platform::textMeasurer();
  float widest = 0;
  for (const QString& n : names)
    widest = std::max(widest, static_cast<float>(m.widthOfText(n, tabFont(), 30)) + 30.0f);
  const double n = names.isEmpty() ? 1 : names.size();
  const double share = controlWidth / n;
  double w;
  if (widest >= 100 && widest <= share) w = widest;
  else if (widest > share) w = share;
  else w = 100;
  return static_cast<int>(w);
}

VLDragAndDrogButton* VLSegmentedControl::buttonAtPosition(long long position) const {
  for (QObject* child : children()) {
    auto* b = qobject_cast<VLDragAndDrogButton*>(child);
    if (b && b->property("tag").toLongLong() == 100 + position) return b;
  }
  return nullptr;
}

void VLSegmentedControl::creatSegment(long long count, const QStringList& names) {
  buttonCount_ = count;
  names_ = names;
  const double W = width();
  buttonWidth_ = tabWidthFor(names_, W);
  const long long n = count;
  for (long long p = 0; p < n && p < names_.size(); ++p) {
    // Centres the row: three tabs of 140 in 600 pixels leave 90 on the left, so they start at 90,
    // 230 and 370.
    const double xd = (W - static_cast<double>(buttonWidth_) * n) / 2.0 + static_cast<double>(p) * buttonWidth_;
    const int x = static_cast<int>(std::floor(static_cast<float>(xd)));
    const QRect frame(x, 0, buttonWidth_, height());
    if (VLDragAndDrogButton* existing = buttonAtPosition(p)) {
      existing->setGeometry(frame);
      setButtonImages(p, existing);
      // Tabs that already exist are only moved and redrawn; clearing the flag stops the closing
      // selection from notifying the delegate.
      isFirstCreate_ = false;
      continue;
    }
    isFirstCreate_ = true;
    auto* b = new VLDragAndDrogButton(this);
    b->setGeometry(frame);
    b->setProperty("tag", 100 + p);
    b->index = p;
    b->setFont(tabFont());
    // Positions run left to right, so a mirrored language takes the names from the end: with three
    // tabs, position 0 shows name 2.
    b->setText(names_[static_cast<int>(checkSpecialLanguage() ? n - 1 - p : p)]);
    setButtonImages(p, b);
    connect(b, &QPushButton::clicked, this, [this, b]() { buttonClicked1(b); });
    // Children added to a parent that is already visible stay hidden until shown.
    b->show();
  }
  const long long pos = checkSpecialLanguage() ? n - 1 - selectedIndex_ : selectedIndex_;
  if (VLDragAndDrogButton* b = buttonAtPosition(pos)) buttonClicked1(b);
}

void VLSegmentedControl::buttonClicked1(VLDragAndDrogButton* b) {
  for (long long p = 0; p < buttonCount_; ++p) {
    if (VLDragAndDrogButton* other = buttonAtPosition(p)) {
      other->titleColor = QColor::fromRgbF(0, 0, 0, 1);
      other->setChecked(false);
      setButtonImages(p, other);
    }
  }
  // During a relayout the selection is kept as it is; otherwise it is worked out from the tab's
  // position.
  if (!isInitClicked_) {
    const long long tag = b->property("tag").toLongLong() - 100;
    selectedIndex_ = checkSpecialLanguage() ? (names_.size() - 1) - tag : tag;
  }
  isInitClicked_ = false;
  setSelectedButtonImage(selectedIndex_, b);
  // A click on a checkable button toggles it, so clicking the selected tab would uncheck it
  // without this.
  b->setChecked(true);
  b->titleColor = QColor::fromRgbF(1, 1, 1, 1);
  b->update();
  if (isFirstCreate_ && delegate) delegate->buttonClicked(selectedIndex_);
  // The suppression lasts for one call; later clicks are reported again.
  isFirstCreate_ = true;
}

// Takes a position, not a logical index, and notifies the delegate with the logical index even if
// the tab was already selected.
void VLSegmentedControl::setSelectedIndex(long long position) {
  const long long n = names_.size();
  selectedIndex_ = checkSpecialLanguage() ? n - 1 - position : position;
  for (long long p = 0; p < buttonCount_; ++p) {
    if (VLDragAndDrogButton* b = buttonAtPosition(p)) {
      b->titleColor = Qt::black;
      b->setChecked(false);
      setButtonImages(p, b);
    }
  }
  if (VLDragAndDrogButton* b = buttonAtPosition(position)) {
    setSelectedButtonImage(selectedIndex_, b);
    b->titleColor = Qt::white;
    b->setChecked(true);
    b->update();
  }
  if (delegate) delegate->buttonClicked(selectedIndex_);
}

// Here i is a logical index, and one out of range is ignored. A new name can change the common
// width, so all tabs are placed again.
void VLSegmentedControl::setButtonName(const QString& name, long long i) {
  if (i < 0 || i >= names_.size()) return;
  names_[static_cast<int>(i)] = name;
  buttonWidth_ = tabWidthFor(names_, width());
  const long long n = buttonCount_;
  for (long long p = 0; p < n; ++p) {
    if (VLDragAndDrogButton* b = buttonAtPosition(p)) {
      const double xd = (width() - static_cast<double>(buttonWidth_) * n) / 2.0 + static_cast<double>(p) * buttonWidth_;
      b->setGeometry(static_cast<int>(std::floor(static_cast<float>(xd))), 0, buttonWidth_, height());
      setButtonImages(p, b);
    }
  }
  // The loop gave every tab the normal background, so the selected one must be restored.
  if (VLDragAndDrogButton* sel = buttonAtPosition(mirrored(selectedIndex_))) setSelectedButtonImage(selectedIndex_, sel);
  if (VLDragAndDrogButton* b = buttonAtPosition(mirrored(i))) {
    b->setText(name);
    b->titleColor = i == selectedIndex_ ? Qt::white : Qt::black;
    b->update();
  }
}

void VLSegmentedControl::isEnableButton(bool flag, long long position) {
  if (VLDragAndDrogButton* b = buttonAtPosition(position)) b->setEnabled(flag);
}

void VLSegmentedControl::setButtonImages(long long p, VLDragAndDrogButton* b) {
  const float w = static_cast<float>(buttonWidth_);
  const long long n = buttonCount_;
  // The three sizes add up to the tab's width: at 140 they are 15, 124 and 1. The end tabs have
  // their own images, with the wide cap on the outer side.
  if (p == 0) b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_background_normal_2"), 15, w - 16, 1);
  else if (p == n - 1) b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_background_normal_3"), 1, w - 16, 15);
  else b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_background_normal_1"), 1, w - 2, 1);
  b->update();
}

// Takes a logical index, unlike setButtonImages, which takes a position.
void VLSegmentedControl::setSelectedButtonImage(long long logicalIndex, VLDragAndDrogButton* b) {
  const long long p = mirrored(logicalIndex);
  const float w = static_cast<float>(buttonWidth_);
  const long long n = buttonCount_;
  if (p == 0) b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_select_2"), 25, w - 26, 1);
  else if (p == n - 1) b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_select_3"), 1, w - 26, 25);
  else b->background = stretchableImageWithLeftCapWidth(VLImageNamed("tab_select_1"), 1, w - 2, 1);
  b->update();
}

void VLSegmentedControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (buttonCount_ == 0) return;
  // Makes the reselection inside creatSegment keep the current index, so resizing the window does
  // not act as a click.
  isInitClicked_ = true;
  creatSegment(buttonCount_, names_);
}
