/*
 * Plays short scripted demonstrations of a drawn phone inside a graphics view. create() pairs a
 * list of pages with a timeline; startAnimation() queues the timeline's steps through at(), and
 * each step changes state such as the page, scroll, search text, switch or alert. The screen item
 * holds no state of its own: it reads the view's fields whenever it paints, so a change needs an
 * update() to show. Steps run from their timers or, without waiting, from advanceTo().
 * stopAnimation() drops what is queued and puts the scene back to its first page.
 */
#include "connection_ui/guide/VLGuideAnimationView.h"

#include <QEasingCurve>
#include <QGraphicsScene>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <algorithm>

#include "app/VLLocalized.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionUi.h"

namespace {
const QColor kScreenColour(247, 248, 250);
// Scene units, not pixels; the view scales them to fit. The screen ends at x 198 and y 366, and
// its rows begin at y 80 (34 + 46), or at 118 below a search field. The scripts' fixed tap points
// rely on these numbers.
constexpr QRectF kPhone(0, 0, 210, 400);
constexpr QRectF kScreen(12, 34, 186, 332);
constexpr double kTitleBar = 46;
constexpr double kSearchBar = 38;
constexpr double kRow = 42;
}  // namespace

// Push moves the new page in from the right, reveal moves the old one out to the right. At
// progress 0.25 and width 186, push puts the new page at 139.5 and reveal puts the old one at
// 46.5. Other transitions leave both offsets as they were constructed.
VLGuidePageOffsets VLGuidePageOffsetsAt(VLGuideTransition transition, double progress, double width) {
  const double t = std::clamp(progress, 0.0, 1.0);
  VLGuidePageOffsets at;
  if (transition == VLGuideTransition::Push) at.newPage = (1 - t) * width;
  if (transition == VLGuideTransition::Reveal) at.oldPage = t * width;
  return at;
}

VLGuideAlertLook VLGuideAlertLookAt(double seconds) {
  const double t = std::clamp(seconds, 0.0, 1.0);
  VLGuideAlertLook look;
  look.shade = QEasingCurve(QEasingCurve::OutQuad).valueForProgress(std::min(t / 0.2, 1.0));
  look.rise = 40 * (1 - QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t));
  look.opacity = t <= 0.9 ? 0.5 * t / 0.9 : 0.5 + 0.5 * (t - 0.9) / 0.1;
  return look;
}

// Fast at first: half a second in, the opacity is already 0.75.
double VLGuideSwitchOpacityAt(double seconds) {
  return QEasingCurve(QEasingCurve::OutQuad).valueForProgress(std::clamp(seconds, 0.0, 1.0));
}

// The phone's screen: paints the current page, its scroll and its alert.
class VLGuideScreenItem : public QGraphicsObject {
 public:
  explicit VLGuideScreenItem(VLGuideAnimationView* view) : view_(view) {}
  // The bounds never change, so page changes need update() but no prepareGeometryChange().
  QRectF boundingRect() const override { return kPhone; }
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    VLArt::drawPhone(*p, kPhone, kScreenColour);
    p->save();
    // Pages in transition are drawn up to a full screen width aside, and a rising alert starts
    // below the screen; the clip cuts off both.
    p->setClipRect(kScreen);
    const VLGuideTransition t = view_->lastTransition_;
    // Falls back to plain painting once the progress reaches 1 or the old page's picture has been
    // dropped.
    const bool moving = (t == VLGuideTransition::Push || t == VLGuideTransition::Reveal) &&
                        view_->transitionProgress_ < 1 && !view_->oldPage_.isNull();
    if (!moving) {
      paintContent(p);
    } else {
      const VLGuidePageOffsets at = VLGuidePageOffsetsAt(t, view_->transitionProgress_, kScreen.width());
      // The page on top: the new one moving in (push), or the old one moving away (reveal).
      auto paintOld = [&] { p->drawImage(kScreen.translated(at.oldPage, 0), view_->oldPage_); };
      auto paintNew = [&] {
        p->save();
        p->translate(at.newPage, 0);
        paintContent(p);
        p->restore();
      };
      if (t == VLGuideTransition::Push) {
        paintOld();
        paintNew();
      } else {
        paintNew();
        paintOld();
      }
    }
    p->restore();
  }

  // The screen's content: the current page, its scroll, its switch and its alert.
  void paintContent(QPainter* p) {
    // The index is not checked here: showPage() refuses any outside the list and stopAnimation()
    // returns to 0. A scene therefore needs at least one page.
    const VLGuidePage& page = view_->pages_[static_cast<size_t>(view_->pageIndex_)];
    p->save();
    p->fillRect(kScreen, kScreenColour);
    // Title bar.
    p->fillRect(QRectF(kScreen.x(), kScreen.y(), kScreen.width(), kTitleBar), Qt::white);
    QFont f = p->font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    // 14 units free on the left and 10 on the right leave 162 for the title.
    const QRectF titleRect(kScreen.x() + 14, kScreen.y(), kScreen.width() - 24, kTitleBar);
    // A long title gets a smaller type before it is cut.
    while (f.pixelSize() > 10 && QFontMetrics(f).horizontalAdvance(page.title) > titleRect.width())
      f.setPixelSize(f.pixelSize() - 1);
    p->setFont(f);
    p->setPen(QColor(30, 33, 40));
    p->setOpacity(view_->titleOpacity_);
    // Shrinking stops at 10 pixels; a title still too wide then ends in an ellipsis.
    p->drawText(titleRect, Qt::AlignVCenter | Qt::AlignLeft,
                QFontMetrics(f).elidedText(page.title, Qt::ElideRight, static_cast<int>(titleRect.width())));
    // Only the title follows titleOpacity_, so the opacity is put back before the rest is drawn.
    p->setOpacity(1);
    // A page without rows is drawn as the home screen.
    if (page.rows.empty()) {
      // A home screen: a grid of app icons.
      static const QColor colours[] = {QColor(37, 111, 255), QColor(47, 184, 107), QColor(240, 162, 59),
                                       QColor(229, 72, 60), QColor(124, 92, 230), QColor(38, 166, 200)};
      p->setPen(Qt::NoPen);
      // Four columns and three rows. Icon 5 is in column 1 of row 1, at x 70 and y 142.
      for (int i = 0; i < 12; ++i) {
        const double x = kScreen.x() + 18 + (i % 4) * 40;
        const double y = kScreen.y() + kTitleBar + 14 + (i / 4) * 48;
        QColor c = colours[i % 6];
        c.setAlphaF(i == 0 ? 1.0 : 0.75);
        p->setBrush(c);
        p->drawRoundedRect(QRectF(x, y, 30, 30), 8, 8);
      }
    }
    double y = kScreen.y() + kTitleBar;
    if (page.hasSearch) {
      QRectF field(kScreen.x() + 10, y + 4, kScreen.width() - 20, kSearchBar - 10);
      // True for the results picture as well as for typing, so the field keeps its active look
      // once results are listed.
      const bool typing = view_->searchPicture_ != kGuideSearchPicture;
      p->setPen(typing ? QPen(QColor(37, 111, 255), 1.2) : QPen(Qt::NoPen));
      p->setBrush(typing ? QColor(Qt::white) : QColor(233, 236, 241));
      p->drawRoundedRect(field, 14, 14);
      f.setPixelSize(12);
      f.setWeight(QFont::Normal);
      p->setFont(f);
      p->setPen(page.search.isEmpty() ? QColor(150, 155, 165) : QColor(30, 33, 40));
      p->drawText(field.adjusted(14, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                  page.search.isEmpty() ? VLText("IDS_CONNECTION_SEARCH_PHONE_MAC") : page.search);
      y += kSearchBar;
    }
    // Applied after the title and search field are placed, so scrolling moves the rows only.
    y -= view_->scroll_;
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    p->setFont(f);
    // The same list that rowTextAt() reads, so what is drawn and what is found at a point agree.
    const std::vector<QString> rows = view_->visibleRows();
    const bool results = page.hasSearch && view_->searchPicture_ == kGuideSearchPictureResults;
    if (page.hasSearch && view_->searchPicture_ == kGuideSearchPictureAfterClick) {
      // The keyboard rises while the search text is typed.
      const QRectF keyboard(kScreen.x(), kScreen.bottom() - 120, kScreen.width(), 120);
      p->fillRect(keyboard, QColor(222, 226, 232));
      p->setPen(Qt::NoPen);
      p->setBrush(Qt::white);
      // Eight keys end at 179.4 of the 186 units. visibleRows() is empty in this state, so no row
      // is drawn over the keyboard.
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 8; ++k)
          p->drawRoundedRect(QRectF(keyboard.x() + 6 + k * 22.2, keyboard.y() + 10 + r * 34, 18, 26), 3, 3);
    }
    if (results) p->setOpacity(view_->resultsOpacity_);
    for (size_t i = 0; i < rows.size(); ++i) {
      const QString& text = rows[i];
      QRectF row(kScreen.x(), y + static_cast<double>(i) * kRow, kScreen.width(), kRow);
      if (row.bottom() < kScreen.y() + kTitleBar) continue;
      // Compared as int because -1 stands for no highlighted row; as an unsigned index it could
      // not match that meaning.
      p->fillRect(row, static_cast<int>(i) == page.highlightRow ? QColor(232, 240, 255) : Qt::white);
      p->setPen(QColor(236, 238, 242));
      p->drawLine(QPointF(row.x() + 14, row.bottom()), QPointF(row.right(), row.bottom()));
      p->setPen(QColor(30, 33, 40));
      // Room for the switch or the arrow on the right; a text too long for one line takes two.
      const bool hasSwitch = static_cast<int>(i) == page.switchRow;
      // The text gets 118 units beside a switch and 142 beside an arrow, with a height of 38.
      const QRectF textRect = row.adjusted(14, 2, hasSwitch ? -54 : -30, -2);
      const QFontMetrics fm(f);
      const int flags = Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap;
      // Wrapped text is accepted as long as it fits the row's height; otherwise the row falls back
      // to one line with an ellipsis.
      if (fm.horizontalAdvance(text) <= textRect.width() ||
          fm.boundingRect(textRect.toRect(), flags, text).height() <= textRect.height()) {
        p->drawText(textRect, flags, text);
      } else {
        p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                    fm.elidedText(text, Qt::ElideRight, static_cast<int>(textRect.width())));
      }
      if (static_cast<int>(i) == page.switchRow) {
        // Turning on, the on state fades in over the off state.
        const QRectF knob(row.right() - 46, row.center().y() - 10, 34, 20);
        // The off state stays underneath, because the on state is drawn partly transparent while
        // it fades in.
        VLArt::drawSwitch(*p, knob, false);
        if (page.switchOn) {
          // setOpacity() replaces the current value, so the rows' own opacity is saved and
          // restored around the switch.
          p->save();
          p->setOpacity(VLGuideSwitchOpacityAt(view_->switchElapsed_));
          VLArt::drawSwitch(*p, knob, true);
          p->restore();
        }
      } else {
        p->setPen(QPen(QColor(190, 195, 204), 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF c(row.right() - 18, row.center().y());
        p->drawLine(c + QPointF(-3, -4), c);
        p->drawLine(c, c + QPointF(-3, 4));
      }
    }
    // Ends the fade of the search results, which must not reach the alert.
    p->setOpacity(1);
    if (view_->alertShown_ && !page.alertTitle.isEmpty()) {
      const VLGuideAlertLook look = VLGuideAlertLookAt(view_->alertElapsed_);
      // At full shade the alpha is 90 of 255, so the page stays visible behind the alert.
      p->fillRect(kScreen, QColor(0, 0, 0, static_cast<int>(90 * look.shade)));
      p->setOpacity(look.opacity);
      // Settled, the box spans y 216 to 354; at the start of the rise it is 40 units lower.
      QRectF box(kScreen.x() + 12, kScreen.bottom() - 150 + look.rise, kScreen.width() - 24, 138);
      p->setPen(Qt::NoPen);
      p->setBrush(Qt::white);
      p->drawRoundedRect(box, 12, 12);
      f.setPixelSize(13);
      f.setWeight(QFont::DemiBold);
      p->setFont(f);
      p->setPen(QColor(30, 33, 40));
      QRectF titleBox = box.adjusted(14, 12, -14, -60);
      // The title may take one line or more, so its real height is measured and the text starts 6
      // units below it. The text area ends 4 units above the buttons.
      QRectF used = p->boundingRect(titleBox, Qt::AlignLeft | Qt::TextWordWrap, page.alertTitle);
      p->drawText(titleBox, Qt::AlignLeft | Qt::TextWordWrap, page.alertTitle);
      f.setWeight(QFont::Normal);
      f.setPixelSize(11);
      p->setFont(f);
      p->setPen(QColor(110, 116, 128));
      p->drawText(QRectF(titleBox.x(), used.bottom() + 6, titleBox.width(), box.bottom() - 44 - used.bottom() - 6),
                  Qt::AlignLeft | Qt::TextWordWrap, page.alertText);
      f.setPixelSize(12);
      p->setFont(f);
      p->setPen(QColor(91, 97, 112));
      p->drawText(QRectF(box.x(), box.bottom() - 40, box.width() / 2, 32), Qt::AlignCenter,
                  VLText("IDS_CANCEL_PHONE_MAC"));
      p->setPen(QColor(37, 111, 255));
      // Once settled, this button covers x 105 to 186 and y 314 to 346. The scripts' tap at (150,
      // 340) lands inside it, so moving the box means moving that point too.
      p->drawText(QRectF(box.center().x(), box.bottom() - 40, box.width() / 2, 32), Qt::AlignCenter,
                  VLText("IDS_OKAY_PHONE_MAC"));
    }
    p->restore();
  }

 private:
  // Not owned: the view owns the scene, and the scene owns this item.
  VLGuideAnimationView* view_;
};

// --- Touch point -------------------------------------------------------------------------------

VLGuidePulseView::VLGuidePulseView(QGraphicsItem* parent) : QGraphicsObject(parent) {}

// A negative ring_ means that no ring is running and only the touch point is drawn. The point (20,
// 20) is its centre, which tap() subtracts when it places the item.
void VLGuidePulseView::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
  p->setRenderHint(QPainter::Antialiasing);
  if (ring_ >= 0) {
    // The ring: radius 10 growing to 20 about the centre, fading as it grows.
    const double r = 10 + 10 * ring_;
    QColor c(77, 164, 255);
    // From 0.35 down to 0.05: at ring 0.5 the radius is 15 and the alpha 0.2.
    c.setAlphaF(0.3 * (1.0 - ring_) + 0.05);
    p->setPen(Qt::NoPen);
    p->setBrush(c);
    p->drawEllipse(QPointF(20, 20), r, r);
  }
  p->drawImage(QPointF(0, 0), VLConnectionImage("icon_vdb_touchpoint"));
}

// One press lasting a second: the ring grows while the point stays solid for the first half, then
// fades to nothing. Each call starts again at full opacity, so several presses can follow one
// another on the same point. The group is a child of the point and goes away with it.
void VLGuidePulseView::startAnimation() {
  auto* group = new QParallelAnimationGroup(this);
  auto* ring = new QPropertyAnimation(this, "ring", group);
  ring->setDuration(1000);
  ring->setStartValue(0.0);
  ring->setEndValue(1.0);
  ring->setEasingCurve(QEasingCurve::OutCubic);
  auto* fade = new QPropertyAnimation(this, "opacity", group);
  fade->setDuration(1000);
  fade->setKeyValueAt(0, 1.0);
  fade->setKeyValueAt(0.5, 1.0);
  fade->setKeyValueAt(1, 0.0);
  connect(group, &QAbstractAnimation::finished, this, [this] { setRing(-1); });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- Scene base ----------------------------------------------------------------------------------

VLGuideAnimationView::VLGuideAnimationView(QString className, std::vector<VLGuidePage> pages, double runLength,
                                           QWidget* parent)
    : QGraphicsView(parent), className_(std::move(className)), pages_(std::move(pages)), runLength_(runLength) {
  setObjectName(className_);
  setFrameShape(QFrame::NoFrame);
  setRenderHint(QPainter::Antialiasing);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setBackgroundBrush(VLArt::guidePanelColour());
  setStyleSheet("background:transparent;");
  scene_ = new QGraphicsScene(this);
  // The phone plus a margin, 270 by 450 units in all; this is the area that resizeEvent() fits
  // into the widget.
  scene_->setSceneRect(kPhone.adjusted(-30, -20, 30, 30));
  setScene(scene_);
  screen_ = new VLGuideScreenItem(this);
  // The scene takes ownership of the item.
  scene_->addItem(screen_);
}

bool VLGuideAnimationView::isMirror() { return VLIsMirrorFlipLanguage(); }

void VLGuideAnimationView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  // Tap points and rows are given in scene units, so they hold at any widget size.
  fitInView(scene_->sceneRect(), Qt::KeepAspectRatio);
}

// Queues a step relative to now_, the script's own clock, and not to the start of the run. Inside
// a step now_ is that step's due time: a tap run at 8.0 with a pulse after 1.0 queues it for 9.0.
void VLGuideAnimationView::at(double seconds, std::function<void()> step) {
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setInterval(static_cast<int>(seconds * 1000));
  connect(timer, &QTimer::timeout, this, [this, timer] { runPending(timer); });
  pending_.push_back({timer, now_ + seconds, std::move(step)});
  timer->start();
}

// Shared by the timers and advanceTo(). A timer no longer in the list has had its step run or
// dropped already, so nothing happens.
void VLGuideAnimationView::runPending(QTimer* timer) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [timer](const Pending& p) { return p.timer == timer; });
  if (it == pending_.end()) return;
  // Taken out of the list before it runs, because a step may queue new steps or, at the end of the
  // run, clear the list; either would invalidate the iterator.
  Pending due = std::move(*it);
  pending_.erase(it);
  if (due.timer) {
    due.timer->stop();
    // Deleted later, since this may be running inside the timer's own timeout signal.
    due.timer->deleteLater();
  }
  // Set before the step runs, so that steps queued by it count from its due time even when the
  // timer fired late.
  now_ = due.due;
  due.step();
}

void VLGuideAnimationView::advanceTo(double seconds) {
  for (;;) {
    // The earliest step due; of steps due at the same time, the one scheduled first.
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->due <= seconds + 1e-9 && (next == pending_.end() || it->due < next->due)) next = it;
    if (next == pending_.end()) break;
    runPending(next->timer);
  }
  // A target earlier than now_ does not turn the clock back.
  now_ = std::max(now_, seconds);
}

void VLGuideAnimationView::startAnimation() {
  // Must be zero before the first at(), which adds now_ to each due time.
  now_ = 0;
  at(runLength_, [this] { stopAnimation(); });
  scheduleTimeline();
}

// Also the last step of each run. The pending list is emptied first, so no leftover step can act
// on the scene after the reset.
void VLGuideAnimationView::stopAnimation() {
  for (auto& p : pending_) {
    if (!p.timer) continue;
    p.timer->stop();
    p.timer->deleteLater();
  }
  pending_.clear();
  // Called while the last page, scroll and alert are still in place; the reset follows when it
  // returns.
  if (delegate) delegate->guideAnimationDidFinish();
  removePulse();
  scroll_ = 0;
  alertShown_ = false;
  for (auto& page : pages_) {
    page.switchOn = false;
    page.search.clear();
    page.highlightRow = -1;
  }
  pageIndex_ = 0;
  resetSearchPicture();
  stopEffects();
  screen_->setOpacity(1.0);
  screen_->update();
}

// Makes *value count the seconds since the call, repainting at each change, and holds the end
// value afterwards. The pointer must be to a field of the view, which as the animation's parent
// outlives it. The animation is returned so that showPage() can change its end value and easing.
QVariantAnimation* VLGuideAnimationView::animateSeconds(double seconds, double* value) {
  *value = 0;
  auto* a = new QVariantAnimation(this);
  a->setDuration(static_cast<int>(seconds * 1000));
  a->setStartValue(0.0);
  a->setEndValue(seconds);
  connect(a, &QVariantAnimation::valueChanged, this, [this, value](const QVariant& v) {
    *value = v.toDouble();
    screen_->update();
  });
  effects_.emplace_back(a);
  a->start(QAbstractAnimation::DeleteWhenStopped);
  return a;
}

// Animations are stopped before the fields are reset, or a running one would write its value back.
void VLGuideAnimationView::stopEffects() {
  for (auto& a : effects_)
    if (a) a->stop();  // deletes itself
  effects_.clear();
  lastTransition_ = VLGuideTransition::None;
  // 1 means that no page is moving.
  transitionProgress_ = 1;
  // An animation stopped early does not emit finished(), so the picture is dropped here instead.
  oldPage_ = QImage();
  alertElapsed_ = 0;
  switchElapsed_ = 0;
}

// Used for each page change as well as at the end of a run, so that a faded title or half-shown
// results do not carry over to the next page.
void VLGuideAnimationView::resetSearchPicture() {
  searchPicture_ = kGuideSearchPicture;
  titleShown_ = true;
  titleOpacity_ = 1;
  resultsOpacity_ = 1;
}

QString VLGuideAnimationView::pageTitle() const { return pages_[static_cast<size_t>(pageIndex_)].title; }

QString VLGuideAnimationView::searchText() const { return pages_[static_cast<size_t>(pageIndex_)].search; }

// The page's own rows apply when it has no search field or the field is untouched; the two later
// search pictures replace them with nothing and then with the results.
std::vector<QString> VLGuideAnimationView::visibleRows() const {
  const VLGuidePage& page = pages_[static_cast<size_t>(pageIndex_)];
  if (!page.hasSearch || searchPicture_ == kGuideSearchPicture) return page.rows;
  if (searchPicture_ == kGuideSearchPictureResults) return searchResults_;
  return {};  // typing: the keyboard covers the list
}

// Takes scene coordinates and returns an empty string where there is no row. Without search or
// scroll, y 130 gives (130 - 80) / 42 = 1.19, so row 1.
QString VLGuideAnimationView::rowTextAt(QPointF point) const {
  const VLGuidePage& page = pages_[static_cast<size_t>(pageIndex_)];
  const double top = kScreen.y() + kTitleBar + (page.hasSearch ? kSearchBar : 0) - scroll_;
  // Points above the first row are refused before the division, because a negative value must not
  // be converted to an unsigned index.
  if (!kScreen.contains(point) || point.y() < top) return {};
  const auto row = static_cast<size_t>((point.y() - top) / kRow);
  const std::vector<QString> rows = visibleRows();
  return row < rows.size() ? rows[row] : QString();
}

// Moves the search page on to its next state. The tap that led here is over, so its touch point
// goes; then either the title fades out or the results fade in, over half a second.
void VLGuideAnimationView::setSearchPicture(const QString& picture) {
  removePulse();
  searchPicture_ = picture;
  auto fade = [this](qreal from, qreal to, qreal* value) {
    auto* a = new QVariantAnimation(this);
    a->setDuration(500);
    a->setStartValue(from);
    a->setEndValue(to);
    a->setEasingCurve(QEasingCurve::OutCubic);
    connect(a, &QVariantAnimation::valueChanged, this, [this, value](const QVariant& v) {
      *value = v.toReal();
      screen_->update();
    });
    a->start(QAbstractAnimation::DeleteWhenStopped);
  };
  if (picture == kGuideSearchPictureAfterClick) {
    // The title fades as the search field takes the input.
    titleShown_ = false;
    fade(1, 0, &titleOpacity_);
  } else if (picture == kGuideSearchPictureResults) {
    fade(0, 1, &resultsOpacity_);
  }
  screen_->update();
}

void VLGuideAnimationView::removePulse() {
  if (!pulse_) return;
  // Removing the item hands ownership back from the scene, so it has to be deleted here. Clearing
  // the pointer lets repeated calls pass.
  scene_->removeItem(pulse_);
  pulse_->deleteLater();
  pulse_ = nullptr;
}

// Changes the page and clears what belonged to the old one: touch point, scroll, alert and search
// state. An index outside the list changes nothing. Scripts must call this before tap(), as it
// would otherwise remove the new touch point.
void VLGuideAnimationView::showPage(int index, VLGuideTransition transition) {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return;
  removePulse();
  const bool moves = transition == VLGuideTransition::Push || transition == VLGuideTransition::Reveal;
  if (moves) {
    // The page that moves away, as it shows now.
    const qreal scale = 2;
    // Twice the size for sharp edges: 372 by 664 pixels, still addressed as 186 by 332 units
    // because of the device pixel ratio.
    QImage old((kScreen.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    old.setDevicePixelRatio(scale);
    old.fill(Qt::transparent);
    QPainter p(&old);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The content is painted in scene coordinates, so the screen's corner (12, 34) is moved to the
    // picture's origin.
    p.translate(-kScreen.topLeft());
    // Has to happen before the page index, scroll and alert change below, as it paints from those
    // fields.
    static_cast<VLGuideScreenItem*>(screen_)->paintContent(&p);
    oldPage_ = old;
  }
  pageIndex_ = index;
  resetSearchPicture();
  scroll_ = 0;
  alertShown_ = false;
  lastTransition_ = transition;
  if (moves) {
    transitionProgress_ = 0;
    auto* a = animateSeconds(0.5, &transitionProgress_);
    // Turns the clock into a fraction: the value runs from 0 to 1 in the half second instead of
    // from 0 to 0.5.
    a->setEndValue(1.0);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    connect(a, &QAbstractAnimation::finished, this, [this] { oldPage_ = QImage(); });
  }
  if (transition == VLGuideTransition::Fade) {
    auto* a = new QPropertyAnimation(screen_, "opacity", this);
    a->setDuration(500);
    a->setKeyValueAt(0, 0.35);
    a->setKeyValueAt(1, 1.0);
    a->start(QAbstractAnimation::DeleteWhenStopped);
  }
  screen_->update();
}

// Uses the page and scroll at the moment of the call, which is why scripts ask for it inside a
// step, after showPage(). Row 6 lies at y 353 unscrolled and at 293 after scrolling by 60.
QPointF VLGuideAnimationView::rowCentre(int row) const {
  const VLGuidePage& page = pages_[static_cast<size_t>(pageIndex_)];
  const double top = kScreen.y() + kTitleBar + (page.hasSearch ? kSearchBar : 0) - scroll_;
  // Towards the row's right end, beside its text rather than over it.
  return QPointF(kScreen.right() - 36, top + row * kRow + kRow / 2);
}

QPointF VLGuideAnimationView::switchCentre(int row) const {
  QPointF c = rowCentre(row);
  // The middle of the drawn switch, which starts 46 units from the edge and is 34 wide: 46 - 17 =
  // 29.
  return QPointF(kScreen.right() - 29, c.y());
}

// Glides a touch point from one place to another in a second, then presses it at the given times.
// Those count from this call and not from the arrival, so 1.0 is a press just as the point
// arrives. An empty list gives a plain movement without a press.
void VLGuideAnimationView::tap(QPointF from, QPointF to, std::vector<double> pulsesAfter) {
  removePulse();
  tapTarget_ = to;
  pulse_ = new VLGuidePulseView();
  pulse_->setZValue(10);
  // Hidden until the fade begins, so it does not flash up at the starting place.
  pulse_->setOpacity(0);
  // The point's centre follows the positions.
  pulse_->setPos(from - QPointF(20, 20));
  scene_->addItem(pulse_);
  auto* group = new QParallelAnimationGroup(pulse_);
  // No start value is set, so the glide begins at the position given above.
  auto* glide = new QPropertyAnimation(pulse_, "pos", group);
  glide->setDuration(1000);
  glide->setEndValue(to - QPointF(20, 20));
  glide->setEasingCurve(QEasingCurve::InOutQuad);
  auto* fadeIn = new QPropertyAnimation(pulse_, "opacity", group);
  fadeIn->setDuration(1000);
  fadeIn->setKeyValueAt(0, 0.0);
  fadeIn->setKeyValueAt(0.8, 0.5);
  fadeIn->setKeyValueAt(1, 1.0);
  group->start(QAbstractAnimation::DeleteWhenStopped);
  // The next tap, page change or switch may delete the point before its press is due; the guarded
  // pointer then turns the press into nothing.
  QPointer<VLGuidePulseView> point(pulse_);
  for (double t : pulsesAfter)
    at(t, [point] {
      if (point) point->startAnimation();
    });
}

// Moves the rows up by dy in a second, counted from the top and not from the current scroll.
// rowCentre() reads the scroll as it stands, so the device info script scrolls at 3.0 and taps a
// row only at 4.5.
void VLGuideAnimationView::scrollPage(double dy) {
  auto* a = new QVariantAnimation(this);
  a->setDuration(1000);
  a->setStartValue(0.0);
  a->setEndValue(dy);
  a->setEasingCurve(QEasingCurve::InOutQuad);
  connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scroll_ = v.toDouble();
    screen_->update();
  });
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

// The state is kept in the page, so it lasts until stopAnimation() resets the pages. Turning on
// fades in over a second; turning off shows at the next repaint.
void VLGuideAnimationView::setSwitch(bool on) {
  pages_[static_cast<size_t>(pageIndex_)].switchOn = on;
  removePulse();
  if (on) animateSeconds(1.0, &switchElapsed_);
  screen_->update();
}

void VLGuideAnimationView::setSearch(const QString& text) {
  pages_[static_cast<size_t>(pageIndex_)].search = text;
  screen_->update();
}

// Each showing restarts the rise from the beginning, while hiding takes effect at the next
// repaint.
void VLGuideAnimationView::showAlert(bool shown) {
  alertShown_ = shown;
  if (shown) animateSeconds(1.0, &alertElapsed_);
  screen_->update();
}

// --- The six scenes -------------------------------------------------------------------------------

namespace {

// A scene whose timeline is a function passed in, so that each demonstration needs only pages and
// a script. The function runs at every start and queues the steps anew. Steps may hold the bare
// scene pointer, because their timers are children of the scene and end with it.
class ScriptedScene : public VLGuideAnimationView {
 public:
  ScriptedScene(QString name, std::vector<VLGuidePage> pages, double run, std::function<void(ScriptedScene*)> timeline,
                QWidget* parent)
      : VLGuideAnimationView(std::move(name), std::move(pages), run, parent), timeline_(std::move(timeline)) {}

 protected:
  void scheduleTimeline() override { timeline_(this); }

 private:
  std::function<void(ScriptedScene*)> timeline_;
};

// Near the bottom of the screen, which ends at y 366; the touch point comes from here for most
// taps.
const QPointF kStart(150, 360);

}  // namespace

// Builds the scene for a class name, or returns null for an unknown one, so callers must check.
// Texts are looked up at each call, and the scene is returned without being started.
VLGuideAnimationView* VLGuideAnimationView::create(const QString& className, QWidget* parent) {
  const QString settings = VLText("IDS_SETTING_LABEL_PHONE_MAC");
  const QString vdb = VLText("IDS_VDB_ALLOWED_TITLE_PHONE_MAC");
  const QString about = VLText("IDS_ABOUT_SETTING_PHONE_MAC");
  const QString build = VLText("IDS_BUILD_NUMBER_PHONE_MAC");
  const QString developer = VLText("IDS_DEVELOPMENT_SETTINGS_PHONE_MAC");
  const QString usbDebug = VLText("IDS_ENABLE_ADB_PHONE_MAC");

  if (className == "VLGuideAnimationFileTransport") {
    // After title and rows, a page gives its switch row, switch state and highlighted row (-1 for
    // no row), then the search text, whether it has a search field, and the alert's title and
    // text.
    std::vector<VLGuidePage> pages{
        {VLText("IDS_CONNECTION_HOME_PHONE_MAC"), {}, -1, false, -1, {}, false, {}, {}},
        {VLText("IDS_CONNECTION_SWIPE_DOWN"), {VLText("IDS_CONNECTION_USB_CHARGE")}, -1, false, -1, {}, false, {}, {}},
        {VLText("IDS_CONNECTION_USB_TYPE"),
         {VLText("IDS_CONNECTION_USB_FILE_TRANSFER"), VLText("IDS_CONNECTION_USB_CHARGE")}, -1, false, -1, {}, false, {}, {}},
        {VLText("IDS_CONNECTION_USB_TYPE"),
         {VLText("IDS_CONNECTION_USB_FILE_TRANSFER"), VLText("IDS_CONNECTION_USB_CHARGE")}, -1, false, 0, {}, false, {}, {}},
    };
    return new ScriptedScene(className, pages, 7.0, [](ScriptedScene* s) {
      // Start and end are the same, so the point only fades in on the spot. The next step drags it
      // down from y 60 to 180 without a press, as a swipe.
      s->tap(QPointF(105, 60), QPointF(105, 60));
      s->at(1.5, [s] { s->tap(QPointF(105, 60), QPointF(105, 180), {}); });
      s->at(2.5, [s] {
        s->showPage(1);
        s->tap(kStart, s->rowCentre(0));
      });
      s->at(4.0, [s] {
        s->showPage(2);
        s->tap(kStart, s->rowCentre(0));
      });
      // The same rows as page 2, now with row 0 highlighted, so the choice appears to have been
      // made.
      s->at(5.5, [s] { s->showPage(3); });
    }, parent);
  }
  if (className == "VLGuideAnimationViewVDBOpen") {
    std::vector<VLGuidePage> pages{
        {VLText("IDS_CONNECTION_HOME_PHONE_MAC"), {settings}, -1, false, -1, {}, false, {}, {}},
        {settings, {about, developer}, -1, false, -1, {}, true, {}, {}},
        {vdb, {vdb}, 0, false, -1, {}, false, {}, {}},
    };
    auto* scene = new ScriptedScene(className, pages, 12.0, [](ScriptedScene* s) {
      s->tap(kStart, s->rowCentre(0));
      s->at(2.0, [s] { s->showPage(1); });
      // The middle of the search field, which spans y 84 to 112.
      s->at(2.5, [s] { s->tap(kStart, QPointF(105, 98)); });
      s->at(4.5, [s] { s->setSearchPicture(kGuideSearchPictureAfterClick); });
      s->at(5.5, [s] { s->setSearch("V"); });
      s->at(6.0, [s] { s->setSearch("VD"); });
      s->at(6.5, [s] { s->setSearch("VDB"); });
      // The search lists the VDB entry, and the next tap lands on it.
      s->at(7.0, [s] { s->setSearchPicture(kGuideSearchPictureResults); });
      // With the search field the first row starts at y 118, so the tap goes to y 139.
      s->at(8.0, [s] { s->tap(kStart, s->rowCentre(0)); });
      s->at(10.0, [s] { s->showPage(2, VLGuideTransition::Push); });
    }, parent);
    scene->setSearchResults({vdb});
    return scene;
  }
  if (className == "VLGuideAnimationViewOpenVDBAlert") {
    std::vector<VLGuidePage> pages{{vdb, {vdb}, 0, false, -1, {}, false, VLText("IDS_VDB_ALLOWED_TITLE_PHONE_MAC"),
                                    VLText("IDS_VDB_ALLOWED_SUMMARY_PHONE_MAC")}};
    return new ScriptedScene(className, pages, 8.0, [](ScriptedScene* s) {
      s->tap(kStart, s->switchCentre(0));
      s->at(2.0, [s] { s->setSwitch(true); });
      s->at(4.0, [s] { s->showAlert(true); });
      // The alert opened at 4.0 has finished rising by 5.0, so the box is at rest when the point
      // sets off for its right-hand button.
      s->at(5.5, [s] { s->tap(kStart, QPointF(150, 340)); });
    }, parent);
  }
  if (className == "VLGuideAnimationViewDeviceInfo") {
    std::vector<VLGuidePage> pages{
        {VLText("IDS_CONNECTION_HOME_PHONE_MAC"), {settings}, -1, false, -1, {}, false, {}, {}},
        {settings, {VLText("IDS_CONNECTION_WLAN_PHONE_MAC"), VLText("IDS_CONNECTION_DISPLAY_PHONE_MAC"),
                    VLText("IDS_CONNECTION_SOUND_PHONE_MAC"), VLText("IDS_CONNECTION_STORAGE_PHONE_MAC"),
                    VLText("IDS_CONNECTION_BATTERY_PHONE_MAC"), VLText("IDS_CONNECTION_SECURITY_PHONE_MAC"), about},
         -1, false, -1, {}, false, {}, {}},
        {about, {VLText("IDS_CONNECTION_MODEL_PHONE_MAC"), VLText("IDS_CONNECTION_ANDROID_PHONE_MAC"), build}, -1,
         false, -1, {}, false, {}, {}},
    };
    return new ScriptedScene(className, pages, 12.5, [](ScriptedScene* s) {
      s->tap(kStart, s->rowCentre(0));
      s->at(2.0, [s] { s->showPage(1); });
      // Seven rows reach y 374, just past the screen's end at 366. Scrolling by 60 brings the last
      // one up to 272 to 314.
      s->at(3.0, [s] { s->scrollPage(60); });
      s->at(4.5, [s] { s->tap(kStart, s->rowCentre(6)); });
      s->at(6.5, [s] { s->showPage(2, VLGuideTransition::Push); });
      // Three presses on the build number, at 9, 10 and 11 seconds, so the run has to last beyond
      // 12 for the last one to fade out.
      s->at(8.0, [s] { s->tap(kStart, s->rowCentre(2), {1.0, 2.0, 3.0}); });
    }, parent);
  }
  if (className == "VLGuideAnimationViewDeveloperOpen") {
    std::vector<VLGuidePage> pages{
        {about, {VLText("IDS_CONNECTION_MODEL_PHONE_MAC"), VLText("IDS_CONNECTION_ANDROID_PHONE_MAC"), build}, -1,
         false, -1, {}, false, {}, {}},
        {settings, {VLText("IDS_CONNECTION_DISPLAY_PHONE_MAC"), VLText("IDS_CONNECTION_SOUND_PHONE_MAC"),
                    VLText("IDS_CONNECTION_STORAGE_PHONE_MAC"), VLText("IDS_CONNECTION_BATTERY_PHONE_MAC"),
                    VLText("IDS_CONNECTION_SECURITY_PHONE_MAC"), about, developer},
         -1, false, -1, {}, false, {}, {}},
        {developer, {developer}, 0, false, -1, {}, false, {}, {}},
    };
    return new ScriptedScene(className, pages, 12.0, [](ScriptedScene* s) {
      s->tap(kStart, s->rowCentre(2));
      // Going back to the settings: the old page slides away and uncovers this one.
      s->at(2.0, [s] { s->showPage(1, VLGuideTransition::Reveal); });
      s->at(3.0, [s] { s->scrollPage(60); });
      s->at(4.5, [s] { s->tap(kStart, s->rowCentre(6)); });
      s->at(7.0, [s] { s->showPage(2, VLGuideTransition::Push); });
      // The push begun at 7.0 takes half a second, so the page is at rest before the tap starts.
      s->at(8.0, [s] { s->tap(kStart, s->switchCentre(0)); });
      s->at(10.5, [s] { s->setSwitch(true); });
    }, parent);
  }
  if (className == "VLGuideAnimationViewDeveloperAlert") {
    std::vector<VLGuidePage> pages{{developer,
                                    {developer, VLText("IDS_CONNECTION_STAY_AWAKE_PHONE_MAC"),
                                     VLText("IDS_CONNECTION_BUG_REPORT_PHONE_MAC"), usbDebug},
                                    3, false, -1, {}, false, VLText("IDS_CONNECTION_ALLOW_USB_DEBUG_MAC"),
                                    VLText("IDS_CONNECTION_ALLOW_DEBUG_MAC")}};
    return new ScriptedScene(className, pages, 8.0, [](ScriptedScene* s) {
      // Moves row 3's centre from y 227 to 187, clear of the alert box, whose top settles at 216.
      s->scrollPage(40);
      s->at(1.0, [s] { s->tap(kStart, s->switchCentre(3)); });
      s->at(3.0, [s] { s->setSwitch(true); });
      s->at(4.5, [s] { s->showAlert(true); });
      s->at(5.5, [s] { s->tap(kStart, QPointF(150, 340)); });
    }, parent);
  }
  return nullptr;
}
