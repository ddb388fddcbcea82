/*
 * Shows media as sections of tiles, or albums as one section of card stacks, and turns mouse,
 * keyboard and drag input into selection changes and delegate calls. relayout turns roots_ into
 * sections_ in content coordinates, which painting, hit testing and the band all read; the scroll
 * bar's value converts between content and viewport. It must therefore run after a change to the
 * lists, the collapsed flags or the width. The chosen state lives in the shared records, and
 * selectionChanged follows a batch of changes. Thumbnails are decoded on pool threads and enter
 * the image cache on the main thread.
 */
#include "media/ui/VLMediaGridView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QThreadPool>
#include <QToolTip>
#include <QHelpEvent>
#include <algorithm>
#include <cmath>

#include "app/VLBaseViews.h"
#include "app/VLDragAndDropViews.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "media/VLMediaManager.h"
#include "media/ui/VLMediaDragOut.h"

namespace {
// The page's header bar sits above the grid (it does not cover it), so the grid needs no
// room under it: the first month header is a section header with a little air above it, and
// the album tiles start after the same air.
constexpr int kFirstHeader = 36;
constexpr int kHeader = 26;
// The album grid has no painted header; this is only the air above its single section.
constexpr int kFolderHeader = 10;
constexpr int kVideoBadge = 24;
// The veil over a chosen tile's picture: white at 40 % opacity.
const QColor kVeil = QColor::fromRgbF(1, 1, 1, 0.4f);

// Whole seconds, cut off rather than rounded, with minutes that run on past an hour: 3725900 ms
// gives 3725 s and so 62:05.
QString durationText(int64_t ms) {
  const int64_t s = ms / 1000;
  return QString("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}
}  // namespace

VLMediaGridView::VLMediaGridView(bool isOtherAlbum, int gridTap, QWidget* parent)
    : QAbstractScrollArea(parent), isOtherAlbum_(isOtherAlbum), gridTap_(gridTap) {
  // Images are inserted at the cache's default cost of 1, so this is a count of pictures. One that
  // was evicted is decoded again when its tile is next painted.
  images_.setMaxCost(4000);
  viewport()->setAcceptDrops(true);
  hoverOpen_.setSingleShot(true);
  connect(&hoverOpen_, &QTimer::timeout, this, [this] {
    // The timer fires later than the move that started it: the drag may have ended or the list
    // been refilled, so the album's index is checked again.
    if (!hoverFolder_ || !dragHighlight_ || *hoverFolder_ >= roots_.size() || !delegate_) return;
    // A reference of its own, because opening the album may replace roots_ during the call.
    auto folder = roots_[*hoverFolder_];
    hoverFolder_.reset();
    if (!folder->medias.empty()) delegate_->doubleClickedFolder(this, folder);
  });
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(true);
  QPalette pal = viewport()->palette();
  pal.setColor(QPalette::Window, QColor(250, 250, 250));
  viewport()->setPalette(pal);
  verticalScrollBar()->setSingleStep(40);
  VLApplyScrollBarLook(this);
  setFocusPolicy(Qt::StrongFocus);
  // The wheel starts this timer only when it is idle, so steady scrolling asks for missing
  // thumbnails about every two seconds instead of at each wheel step.
  lostTimer_.setSingleShot(true);
  lostTimer_.setInterval(2000);
  connect(&lostTimer_, &QTimer::timeout, this, [this] { requestVisibleLostThumbnails(); });
  // The band's edge scroll: faster the further the pointer is past the edge.
  bandScroll_.setInterval(30);
  connect(&bandScroll_, &QTimer::timeout, this, [this] {
    if (!bandOrigin_) return bandScroll_.stop();
    const int y = bandPointer_.y(), h = viewport()->height();
    // Signed distance into or past the edge zone: negative near the top, positive near the bottom,
    // 0 in between, where the scrolling stops.
    const int over = y < kBandScrollEdge ? y - kBandScrollEdge : y > h - kBandScrollEdge ? y - (h - kBandScrollEdge) : 0;
    if (over == 0) return bandScroll_.stop();
    // Pixels per tick, capped and never under 5: 10 px into the top zone gives -14, and 100 px
    // into the bottom zone gives 64.
    const int step = std::clamp(over, -60, 60) + (over < 0 ? -4 : 4);
    const int before = verticalScrollBar()->value();
    scrollToContentY(before + step);
    if (verticalScrollBar()->value() == before) return;  // at the end: nothing more to reach
    // The pointer has not moved but the content under it has, so the band must be worked out
    // again.
    updateBand();
  });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] { requestVisibleLostThumbnails(); });
}

VLMediaGridView::~VLMediaGridView() {
  *alive_ = false;
  // Records can outlive the grid, so the observers of those still alive are taken off; the map
  // holds them weakly and a dead one is skipped.
  for (auto& [raw, entry] : observers_) {
    if (auto m = entry.first.lock()) m->removeObserver(entry.second);
  }
}

// The flag matters only while the list is empty: paintEvent then leaves the view blank instead of
// drawing the "nothing here" picture. setupDataList clears it.
void VLMediaGridView::isShowLoadingView() {
  loadingShown_ = true;
  viewport()->update();
}

// Both points are in window coordinates. The first test compares distances from the window's
// origin, the others each axis: from (100,100), a move to (117,100) starts a drag by its 17 px,
// and one to (115,115) by its distance change of about 21, while (112,112) stays under every
// limit.
bool VLMediaGridView::dragOutShouldStart(QPointF down, QPointF p) {
  // Distances from the window's origin: squares summed in double, roots taken in float.
  const auto dist = [](QPointF q) { return std::sqrt(static_cast<float>(q.x() * q.x() + q.y() * q.y())); };
  const float moved = dist(p) - dist(down);
  return std::fabs(moved) > 20.0f || std::fabs(p.x() - down.x()) > 16.0 || std::fabs(p.y() - down.y()) > 16.0;
}

// Takes a new list and returns to the top. A caller that changed the present list and wants to
// keep the scroll position uses reloadData instead.
void VLMediaGridView::setupDataList(Roots roots) {
  roots_ = std::move(roots);
  loadingShown_ = false;
  // The band, the press and the shift anchors name records or indexes of the former list, so none
  // of them may survive the change.
  bandOrigin_.reset();
  bandMedias_.clear();
  bandFolders_.clear();
  bandScroll_.stop();
  endTilePress();
  shiftStart_.reset();
  shiftEnd_.reset();
  shiftStartFolder_.reset();
  shiftEndFolder_.reset();
  relayout();
  verticalScrollBar()->setValue(0);
  // The first 24 media shown get their missing thumbnails made first: the first records, or
  // on the album grid the albums' covers (an album shows only its first media, so walking its
  // records would spend the 24 on the first album and leave the next covers blank).
  VLMedia::List first;
  for (const auto& root : roots_) {
    for (const auto& m : root->medias) {
      if (first.size() >= 24) break;
      first.push_back(m);
      if (isOtherAlbum_) break;
    }
    if (first.size() >= 24) break;
  }
  sendLost(first);
  viewport()->update();
}

// Passes on only the records without a thumbnail path; when each has one, the phone is not asked
// at all.
void VLMediaGridView::sendLost(const VLMedia::List& medias) {
  VLMedia::List lost;
  for (const auto& m : medias) {
    auto p = m->thumbPath();
    if (!p || p->empty()) lost.push_back(m);
  }
  if (lost.empty()) return;
  VLMediaManager::priorLostThumbnails(lost);
}

void VLMediaGridView::requestVisibleLostThumbnails() {
  if (roots_.empty()) return;
  VLMedia::List visible;  // on the album grid, the covers of the albums in view
  visibleItems([&](size_t s, size_t i, const QRect&) {
    if (auto m = mediaAt(s, i)) visible.push_back(m);
  });
  sendLost(visible);
}

// In list order, media of collapsed sections included. handleDirectionKey relies on the order when
// it takes the last element as the last selected media.
VLMedia::List VLMediaGridView::selectedItems() const {
  VLMedia::List out;
  for (const auto& root : roots_)
    for (const auto& m : root->medias)
      if (m->selected()) out.push_back(m);
  return out;
}

// An empty album does not count even when its flag is set, as selectAllItems may leave it.
size_t VLMediaGridView::selectedFolderCount() const {
  size_t n = 0;
  for (const auto& root : roots_) n += !root->medias.empty() && root->selected();
  return n;
}

// Called once after a batch of setSelected calls, so that the page hears of one change rather than
// one per record.
void VLMediaGridView::selectionChanged() {
  viewport()->update();
  if (delegate_) delegate_->gridItemsDidSelected(this);
}

void VLMediaGridView::selectAllItems() {
  for (const auto& root : roots_) root->setSelected(true);
  selectionChanged();
}

void VLMediaGridView::deSelectAllItems() {
  for (const auto& root : roots_) root->setSelected(false);
  selectionChanged();
}

// Unlike a click on a month's title, this does not call headerViewChangeState. If the shorter
// content leaves the scroll position out of range, the scroll bar pulls it back in relayout.
void VLMediaGridView::collapseAll() {
  for (const auto& root : roots_) root->collapsed = true;
  relayout();
  viewport()->update();
}

void VLMediaGridView::extendAll() {
  for (const auto& root : roots_) root->collapsed = false;
  relayout();
  viewport()->update();
}

void VLMediaGridView::reloadData() {
  relayout();
  viewport()->update();
}

// The last tile of a row needs no gap after it, so one kSpacing is added before dividing by tile
// plus gap. At least 1 even in a very narrow view, because other methods divide by the result.
int VLMediaGridView::columns() const {
  const int width = viewport()->width() - 2 * kMargin + kSpacing;
  return std::max(1, width / (kTile + kSpacing));
}

// On the album grid the one section holds all the albums and the argument is ignored. A collapsed
// month counts 0, which leaves it without rows, tiles or hits.
size_t VLMediaGridView::itemCount(size_t section) const {
  if (isOtherAlbum_) return roots_.size();
  const auto& root = roots_[section];
  return root->collapsed ? 0 : root->medias.size();
}

// Stacks the sections from y = 0 downwards, so their tops rise in order; the binary searches in
// itemsIn and paintEvent depend on that.
void VLMediaGridView::relayout() {
  sections_.clear();
  const int cols = columns();
  int y = 0;
  const size_t count = isOtherAlbum_ ? (roots_.empty() ? 0 : 1) : roots_.size();
  for (size_t s = 0; s < count; ++s) {
    Section sec;
    sec.top = y;
    sec.headerHeight = isOtherAlbum_ ? kFolderHeader : (s == 0 ? kFirstHeader : kHeader);
    sec.count = itemCount(s);
    // Division rounded up: 11 media in 5 columns make (11 + 4) / 5 = 3 rows, and 0 media make 4 /
    // 5 = 0.
    sec.rows = static_cast<int>((sec.count + static_cast<size_t>(cols) - 1) / static_cast<size_t>(cols));
    // Tiles start one kSpacing under the header, and each row carries its own gap below. That
    // first gap is added only when there are rows, so collapsed months follow one another header
    // to header.
    y += sec.headerHeight + sec.rows * (tileHeight() + kSpacing) + (sec.rows > 0 ? kSpacing : 0);
    sections_.push_back(sec);
  }
  contentHeight_ = y + kMargin;
  verticalScrollBar()->setPageStep(viewport()->height());
  // Content shorter than the view gives the range 0 to 0. A position beyond the new range is
  // clamped by the scroll bar.
  verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
}

// In content coordinates: with 5 columns, item 7 is row 1, column 2. The item is not compared with
// the section's count, so a collapsed month still yields the place its tile would have; an unknown
// section yields an empty rectangle.
QRect VLMediaGridView::tileRect(size_t section, size_t item) const {
  if (section >= sections_.size()) return {};
  const int cols = columns();
  const auto& sec = sections_[section];
  const int row = static_cast<int>(item / static_cast<size_t>(cols));
  const int col = static_cast<int>(item % static_cast<size_t>(cols));
  return QRect(kMargin + col * (kTile + kSpacing), sec.top + sec.headerHeight + kSpacing + row * (tileHeight() + kSpacing),
               kTile, tileHeight());
}

QRect VLMediaGridView::headerRect(size_t section) const {
  if (section >= sections_.size()) return {};
  const auto& sec = sections_[section];
  return QRect(0, sec.top, viewport()->width(), sec.headerHeight);
}

QRect VLMediaGridView::headerCheckRect(size_t section) const {
  const QRect h = headerRect(section);
  // Hung from the header's bottom, so that the taller first header only adds air above: the box
  // starts 3 px down in a header of 26 and 13 px down in one of 36.
  return QRect(kMargin, h.bottom() - 22, 18, 18);
}

QRect VLMediaGridView::headerCollapseRect(size_t section) const {
  // The section title with its chevron.
  const QRect check = headerCheckRect(section);
  return QRect(check.right() + 8, check.top() - 2, 220, 22);
}

// The scroll bar clamps the value, so callers may pass positions past either end.
void VLMediaGridView::scrollToContentY(int y) { verticalScrollBar()->setValue(y); }

// On the album grid the item is an album's index and the result its first media, the cover; the
// section is ignored. Null for an empty album or an index out of range.
VLMedia::Ptr VLMediaGridView::mediaAt(size_t section, size_t item) const {
  if (isOtherAlbum_) {
    if (item >= roots_.size() || roots_[item]->medias.empty()) return nullptr;
    return roots_[item]->medias.front();
  }
  if (section >= roots_.size() || item >= roots_[section]->medias.size()) return nullptr;
  return roots_[section]->medias[item];
}

// Hands out rectangles in viewport coordinates, ready for painting, whereas itemsIn works in
// content coordinates.
void VLMediaGridView::visibleItems(const std::function<void(size_t, size_t, const QRect&)>& f) const {
  const int top = verticalScrollBar()->value();
  itemsIn(top, top + viewport()->height(),
          [&](size_t s, size_t item, const QRect& r) { f(s, item, r.translated(0, -top)); });
}

// Calls f for the tiles that reach into the content range from top up to bottom, looking only at
// the sections and rows concerned, so the cost follows the range and not the list. f must not
// cause a relayout, because the loop holds a reference into sections_.
void VLMediaGridView::itemsIn(int top, int bottom, const std::function<void(size_t, size_t, const QRect&)>& f) const {
  // The first section that reaches into the range.
  auto it = std::upper_bound(sections_.begin(), sections_.end(), top,
                             [](int y, const Section& s) { return y < s.top; });
  // The search finds the first section starting below top, so the one before it holds top: with
  // section tops 0, 300 and 700 and top 350 it stops at 700, and s becomes 1.
  size_t s = it == sections_.begin() ? 0 : static_cast<size_t>(it - sections_.begin() - 1);
  const int cols = columns();
  const int rowHeight = tileHeight() + kSpacing;
  for (; s < sections_.size() && sections_[s].top < bottom; ++s) {
    const auto& sec = sections_[s];
    if (sec.count == 0) continue;
    const int firstTileTop = sec.top + sec.headerHeight + kSpacing;
    // Above the first tile the quotient is negative or 0, and row 0 is taken. Otherwise it is the
    // row that holds top, perhaps only by the gap under its tiles, which the test on the tile's
    // lower edge skips.
    int firstRow = std::max(0, (top - firstTileTop) / rowHeight);
    for (int row = firstRow; row < sec.rows; ++row) {
      const int y = firstTileTop + row * rowHeight;
      if (y >= bottom) break;
      if (y + tileHeight() < top) continue;
      for (int col = 0; col < cols; ++col) {
        const size_t item = static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col);
        if (item >= sec.count) break;
        f(s, item, tileRect(s, item));
      }
    }
  }
}

// One observer per record, however often its tile is painted. The callback holds the viewport and
// the alive flag instead of the grid itself, so that it can tell when the grid has gone.
void VLMediaGridView::observe(const VLMedia::Ptr& media) {
  if (observers_.count(media.get())) return;
  QPointer<QWidget> vp = viewport();
  auto alive = alive_;
  const int token = media->addObserver([vp, alive](const VLMedia&, const char*) {
    // Changes come on the main thread; a record shared with a grid that is gone is ignored.
    if (*alive && vp) vp->update();
  });
  observers_[media.get()] = {media, token};
}

// Returns the decoded picture or null, in which case the caller paints a placeholder and a later
// repaint tries again. Each step waits for the one before: a path, then the bytes, then the
// decoding. The cache owns the image, so the pointer is for immediate use and must not be kept.
const QImage* VLMediaGridView::thumbnailFor(const VLMedia::Ptr& media) {
  if (!media) return nullptr;
  auto path = media->thumbPath();
  if (!path || path->empty()) {
    observe(media);  // a thumbnail path may arrive by report
    return nullptr;
  }
  const QString key = QString::fromStdString(*path);
  if (const QImage* img = images_.object(key)) return img;
  if (decoding_.count(key)) return nullptr;
  auto bytes = media->thumbData();
  if (!bytes) {
    // A path is asked for once: fetched_ is kept when the list is refilled, so showing the same
    // media again starts no second fetch from here.
    if (!fetched_.count(key) || media->thumbLoad() == 0) {
      observe(media);
      if (!fetched_.count(key)) {
        fetched_.insert(key);
        VLMediaManager::sharedManager()->getThumbnail(media);
      }
    }
    return nullptr;
  }
  // Marks the path while a worker has it, so that repaints in the meantime do not queue the same
  // decoding again.
  decoding_.insert(key);
  QPointer<VLMediaGridView> self(this);
  const int side = kTile;
  // The worker uses only its copies of the key, the bytes and the side. The grid itself is touched
  // in the lambda posted back to the main thread.
  QThreadPool::globalInstance()->start([self, key, bytes, side] {
    QImage img;
    img.loadFromData(bytes->data(), static_cast<int>(bytes->size()));
    // The shorter side becomes the tile's side and the longer one overhangs: for a side of 100, a
    // picture of 1600 x 1200 becomes 133 x 100. paintTile cuts out the middle.
    if (!img.isNull()) img = img.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Posted to the application object because the grid may be deleted meanwhile; self is tested
    // on the main thread, where widgets are destroyed.
    QMetaObject::invokeMethod(
        qApp,
        [self, key, img] {
          if (!self) return;
          self->decoding_.erase(key);
          // Bytes that cannot be decoded still leave a one-pixel entry, or each repaint would find
          // nothing cached and start the decoding over.
          self->images_.insert(key, new QImage(img.isNull() ? QImage(1, 1, QImage::Format_RGB32) : img));
          self->viewport()->update();
        },
        Qt::QueuedConnection);
  });
  return nullptr;
}

void VLMediaGridView::paintHeader(QPainter& p, const QRect& r, size_t section) {
  const auto& root = roots_[section];
  // Months after the first are set apart by a line across the grid.
  if (section > 0) VLLineView::drawLine(p, QRectF(kMargin, r.top(), r.width() - 2 * kMargin, 1));
  // The box is computed in content coordinates and moved by the same shift as r: a header at 500
  // drawn at 200 gives -300, the scroll position negated.
  const QRect check = headerCheckRect(section).translated(0, r.top() - headerRect(section).top());
  p.setRenderHint(QPainter::Antialiasing);
  // A month without media is never drawn as chosen, whatever its flag says.
  p.setBrush(root->selected() && !root->medias.empty() ? QColor(0, 122, 255) : QColor(255, 255, 255));
  p.setPen(QColor(0, 0, 0, 90));
  p.drawRoundedRect(check, 4, 4);
  if (root->selected() && !root->medias.empty()) {
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(check.left() + 4, check.center().y(), check.center().x() - 1, check.bottom() - 4);
    p.drawLine(check.center().x() - 1, check.bottom() - 4, check.right() - 3, check.top() + 4);
  }
  // The title is the section's collapse toggle: a chevron pointing down while the month is
  // open, right while it is collapsed.
  const QRect toggle = headerCollapseRect(section).translated(0, r.top() - headerRect(section).top());
  const QPointF c(toggle.left() + 7, toggle.center().y() + 0.5);
  QPainterPath chevron;
  if (root->collapsed) {
    chevron.moveTo(c + QPointF(-2, -4));
    chevron.lineTo(c + QPointF(2, 0));
    chevron.lineTo(c + QPointF(-2, 4));
  } else {
    chevron.moveTo(c + QPointF(-4, -2));
    chevron.lineTo(c + QPointF(0, 2));
    chevron.lineTo(c + QPointF(4, -2));
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 0, 0, 150), 1.6));
  p.drawPath(chevron);
  QFont f = font();
  f.setPointSizeF(13);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(0, 0, 0, 153));
  p.drawText(toggle.adjusted(18, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
             QString::fromStdString(root->sectionTitle));
}

// Card 0 is the front one. The y axis points up here: in an area of 100 x 100 the cards are (0, 8)
// with side 92, (4, 4) with side 84 and (8, 0) with side 76. albumCardRect turns them over for
// painting.
QRectF VLMediaGridView::albumCardFrame(int card, QSizeF area) {
  const qreal inset = 8.0 + 8.0 * card;
  return QRectF(4.0 * card, 4.0 * (2 - card), area.width() - inset, area.height() - inset);
}

QRectF VLMediaGridView::albumCardRect(int card, QSizeF area) {
  const QRectF up = albumCardFrame(card, area);
  // Flipped to y pointing down, the three cards of a 100 px area start at 0, 12 and 24 and end at
  // 92, 96 and 100, so each card further back shows 4 px below the one before it.
  return QRectF(up.x(), area.height() - up.y() - up.height(), up.width(), up.height());
}

qreal VLMediaGridView::albumCardOpacity(int card) {
  static constexpr qreal kOpacity[] = {1.0, 0.6, 0.2};
  return kOpacity[std::clamp(card, 0, 2)];
}

// Scales the picture by its shorter side and centres it, so that it covers a square card: 200 x
// 100 in a card of 92 gives 184 x 92 at x = -46. The overhang is negative offset that the caller
// must clip. Without a usable picture size, the whole card is returned.
QRectF VLMediaGridView::albumCardContentFrame(QSizeF image, QSizeF card) {
  if (image.width() <= 0 || image.height() <= 0) return QRectF(QPointF(0, 0), card);
  qreal tw = 0, th = 0;
  if (image.height() > image.width()) {
    tw = card.width();
    th = image.height() * card.width() / image.width();
  } else {
    th = card.height();
    tw = image.width() * card.height() / image.height();
  }
  qreal x = (tw - card.width()) / 2, y = (th - card.height()) / 2;
  if (x > 0) x = -x;
  if (y > 0) y = -y;
  return QRectF(x, y, tw, th);
}

// The name and the number of media, such as Trips(12). Painting shortens it in the middle to fit;
// the tooltip shows it in full.
QString VLMediaGridView::albumTitle(const VLMediaRoot& album) {
  return QString("%1(%2)").arg(QString::fromStdString(album.sectionTitle)).arg(album.medias.size());
}

QRect VLMediaGridView::albumStackRect(const QRect& tile) {
  const int side = kAlbumStack;
  return QRect(tile.left() + (tile.width() - side) / 2, tile.top() + 4, side, side);
}

QRect VLMediaGridView::albumTitleRect(const QRect& tile) {
  const QRect stack = albumStackRect(tile);
  return QRect(tile.left(), stack.bottom() + 6, tile.width(), 22);
}

QString VLMediaGridView::toolTipAt(const QPoint& viewportPos) const {
  const Hit hit = hitTest(viewportPos);
  if (!isOtherAlbum_ || hit.kind != Hit::Tile || hit.item >= roots_.size()) return {};
  return albumTitle(*roots_[hit.item]);
}

// Tooltip events of the viewport arrive here, already in viewport coordinates. They are consumed
// in both cases; away from an album, a tip still showing from an earlier one is hidden.
bool VLMediaGridView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = toolTipAt(help->pos());
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(help->globalPos(), tip, viewport());
    }
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void VLMediaGridView::paintAlbum(QPainter& p, const QRect& r, const VLMediaRoot& album) {
  const QRect stack = albumStackRect(r);
  // Every card shows the album's first thumbnail (a plain placeholder until it is in).
  const QImage* img = album.medias.empty() ? nullptr : thumbnailFor(album.medias.front());
  p.save();
  for (int card = 2; card >= 0; --card) {  // the front card is painted last
    const QRectF box = albumCardRect(card, stack.size()).translated(stack.topLeft());
    p.setOpacity(albumCardOpacity(card));
    // The inner save is for the clip alone: it is lifted again before the card's outline is drawn,
    // while the card's opacity stays.
    p.save();
    p.setClipRect(box);
    if (img && !img->isNull()) {
      const QRectF content = albumCardContentFrame(img->size(), box.size()).translated(box.topLeft());
      p.drawImage(content, *img);
    } else {
      p.fillRect(box, QColor(222, 224, 230));
    }
    p.restore();
    p.setPen(QPen(QColor(0, 0, 0, 13), 1));
    p.setBrush(Qt::NoBrush);
    // Half a pixel inwards, so that the one-pixel line falls inside the card.
    p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
  }
  p.setOpacity(1.0);
  if (!album.medias.empty() && album.selected()) {
    // A chosen album: a white veil over the stack and the mark in the front card's corner.
    p.fillRect(stack, kVeil);
    const QRectF front = albumCardRect(0, stack.size()).translated(stack.topLeft());
    const QRectF dot(front.right() - 26, front.top() + 8, 18, 18);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0, 122, 255));
    p.setPen(Qt::white);
    p.drawEllipse(dot);
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(dot.left() + 4, dot.center().y()), QPointF(dot.center().x() - 1, dot.bottom() - 4));
    p.drawLine(QPointF(dot.center().x() - 1, dot.bottom() - 4), QPointF(dot.right() - 4, dot.top() + 5));
  }
  p.restore();
  const QRect title = albumTitleRect(r);
  p.setPen(QColor(0, 0, 0, 210));
  p.drawText(title, Qt::AlignCenter, fontMetrics().elidedText(albumTitle(album), Qt::ElideMiddle, title.width()));
}

void VLMediaGridView::paintTile(QPainter& p, const QRect& r, size_t section, size_t item) {
  p.setRenderHint(QPainter::Antialiasing);
  if (isOtherAlbum_) {
    if (item < roots_.size()) paintAlbum(p, r, *roots_[item]);
    return;
  }
  auto media = mediaAt(section, item);
  if (!media) return;
  // A record learns its place only when its tile is painted, so one that has been out of view
  // since a relayout may still hold an earlier place.
  media->setIndexPath({static_cast<int>(section), static_cast<int>(item)});
  const QImage* img = thumbnailFor(media);
  const QRect inner = r.adjusted(2, 2, -2, -2);
  if (img) {
    // Drawn without scaling, from the middle of the decoded picture: 133 x 100 for an inner area
    // of 96 x 96 is cut from (18, 2).
    p.drawImage(inner, *img,
                QRect(QPoint((img->width() - inner.width()) / 2, (img->height() - inner.height()) / 2), inner.size()));
  } else {
    p.fillRect(inner, QColor(228, 230, 235));
  }
  if (media->mediaType == 2) {
    // The play length and title sit on their own dark band along the tile's foot, never on
    // the picture itself (a video frame's film edge would show through the text).
    const QRect band(inner.left(), inner.bottom() - kVideoBadge + 1, inner.width(), kVideoBadge);
    p.fillRect(band, QColor(18, 18, 22, 250));
    QFont small = font();
    small.setPointSizeF(10);
    p.setFont(small);
    p.setPen(Qt::white);
    const QString length = durationText(media->duration);
    const int lengthWidth = QFontMetrics(small).horizontalAdvance(length);
    p.drawText(band.adjusted(0, 0, -6, 0), Qt::AlignRight | Qt::AlignVCenter, length);
    const QString title = QString::fromStdString(media->title.empty() ? media->fileName() : media->title);
    // Room is kept for the play length: the title ends 8 px before it, and the elided width leaves
    // out the same 6 px on the left and 14 px on the right.
    p.drawText(band.adjusted(6, 0, -lengthWidth - 14, 0), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(small).elidedText(title, Qt::ElideMiddle, band.width() - lengthWidth - 20));
  }
  if (media->selected()) {
    // A chosen tile: the veil over the picture and the mark in its corner.
    p.fillRect(inner, kVeil);
    const QRect dot(inner.right() - 24, inner.top() + 6, 18, 18);
    p.setBrush(QColor(0, 122, 255));
    p.setPen(Qt::white);
    p.drawEllipse(dot);
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(dot.left() + 4, dot.center().y(), dot.center().x() - 1, dot.bottom() - 4);
    p.drawLine(dot.center().x() - 1, dot.bottom() - 4, dot.right() - 4, dot.top() + 5);
  }
}

void VLMediaGridView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  lastPaintedTiles_ = 0;
  if (roots_.empty()) {
    if (loadingShown_) return;  // the page's loading overlay stands in for it
    // The tab's picture with its words below it, together in the middle of the view.
    const bool pictures = gridTap_ < 10 || gridTap_ == 31;
    const QImage art = VLImageNamed(pictures ? "icon_photo_nodata" : "icon_video_nodata");
    const QString words = VLLocalizedText(pictures ? "IDS_PICTURE_NO_PHOTO_MAC" : "IDS_VIDEO_NO_VIDEO_MAC");
    QFont f = font();
    f.setPointSizeF(14);
    p.setFont(f);
    const int textHeight = QFontMetrics(f).height();
    const int top = (viewport()->height() - art.height() - 12 - textHeight) / 2;
    p.drawImage(QPoint((viewport()->width() - art.width()) / 2, top), art);
    p.setPen(QColor(0, 0, 0, 120));
    p.drawText(QRect(0, top + art.height() + 12, viewport()->width(), textHeight), Qt::AlignCenter, words);
    // This branch returns early, so an empty grid has to draw its own highlight; files may be
    // dropped on it too.
    paintDropHighlight(p);
    return;
  }
  const int top = verticalScrollBar()->value();
  const int bottom = top + viewport()->height();
  // Headers need a pass of their own, because visibleItems reports tiles only and would pass over
  // collapsed months.
  if (!isOtherAlbum_) {
    auto it = std::upper_bound(sections_.begin(), sections_.end(), top,
                               [](int y, const Section& s) { return y < s.top; });
    for (size_t s = it == sections_.begin() ? 0 : static_cast<size_t>(it - sections_.begin() - 1);
         s < sections_.size() && sections_[s].top < bottom; ++s) {
      paintHeader(p, headerRect(s).translated(0, -top), s);
    }
  }
  visibleItems([&](size_t s, size_t i, const QRect& r) {
    paintTile(p, r, s, i);
    ++lastPaintedTiles_;
  });
  if (bandOrigin_ && !band_.isEmpty()) {
    p.setPen(QColor(34, 34, 34, 38));
    p.setBrush(QColor(68, 68, 68, 38));
    // The band is kept in content coordinates and shifted here; the last pixel is taken off
    // because drawRect's outline reaches one pixel beyond the rectangle's size.
    p.drawRect(band_.translated(0, -top).adjusted(0, 0, -1, -1));
  }
  paintDropHighlight(p);
}

void VLMediaGridView::paintDropHighlight(QPainter& p) {
  if (!dragHighlight_) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 122, 255, 18));
  p.setPen(QPen(QColor(0, 122, 255, 200), 2));
  p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(2, 2, -2, -2), 6, 6);
  if (hoverFolder_ && *hoverFolder_ < roots_.size()) {
    // The album the drag rests on.
    const QRect tile = tileRect(0, *hoverFolder_).translated(0, -verticalScrollBar()->value());
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 122, 255), 3));
    p.drawRoundedRect(QRectF(tile).adjusted(4, 4, -4, -4), 8, 8);
  }
}

// The width decides the number of columns, so every row may change.
void VLMediaGridView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

// Nothing is shifted on screen: painting subtracts the scroll position itself, so a full repaint
// is what moves the content. The delegate learns whether the content is more than 2 px away from
// the top.
void VLMediaGridView::scrollContentsBy(int, int) {
  if (delegate_) delegate_->showOrHideBlurView(verticalScrollBar()->value() > 2);
  viewport()->update();
}

// Takes a viewport position. Margins, gaps between tiles and the space after a section's last tile
// are no tile, and pressAt treats them as empty ground where a band may start.
VLMediaGridView::Hit VLMediaGridView::hitTest(const QPoint& pos) const {
  Hit hit;
  const QPoint c = pos + QPoint(0, verticalScrollBar()->value());
  for (size_t s = 0; s < sections_.size(); ++s) {
    const auto& sec = sections_[s];
    const int end = s + 1 < sections_.size() ? sections_[s + 1].top : contentHeight_;
    if (c.y() < sec.top || c.y() >= end) continue;
    hit.section = s;
    if (!isOtherAlbum_ && headerRect(s).contains(c)) {
      // The box answers 4 px beyond its edges, which still stops short of the title's area 8 px to
      // its right.
      hit.kind = headerCheckRect(s).adjusted(-4, -4, 4, 4).contains(c)      ? Hit::HeaderCheck
                 : headerCollapseRect(s).contains(c)                         ? Hit::HeaderCollapse
                                                                             : Hit::Header;
      return hit;
    }
    const int cols = columns();
    const int rowHeight = tileHeight() + kSpacing;
    const int relY = c.y() - (sec.top + sec.headerHeight + kSpacing);
    const int relX = c.x() - kMargin;
    // Must come before the divisions: integer division rounds towards 0, so a point just above or
    // left of the tiles would otherwise count as row or column 0.
    if (relY < 0 || relX < 0) return hit;
    const int row = relY / rowHeight, col = relX / (kTile + kSpacing);
    // A remainder beyond the tile's size lies in the gap: with tiles of 100 and gaps of 10, an x
    // of 105 leaves 105 and hits nothing.
    if (col >= cols || relX % (kTile + kSpacing) >= kTile || relY % rowHeight >= tileHeight()) return hit;
    const size_t item = static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col);
    if (item < sec.count) {
      hit.kind = Hit::Tile;
      hit.item = item;
    }
    return hit;
  }
  return hit;
}

// Extends a range from a fixed anchor. With the anchor on the 3rd record, a shift press on the 7th
// selects 3 to 7, and another on the 5th first clears 3 to 7 and then selects 3 to 5. Clearing has
// to come first, or it would undo the part that both ranges share.
void VLMediaGridView::shiftSelect(const VLMedia::Ptr& media) {
  auto mark = [this](bool state, const VLMedia::Ptr& a, const VLMedia::Ptr& b) {
    if (!a || !b) return;
    // A range of one record selects it even when asked to clear, so the anchor stays chosen until
    // the new range is marked.
    if (a == b) {
      a->setSelected(true);
      return;
    }
    bool marking = false;
    for (const auto& root : roots_) {
      for (const auto& m : root->medias) {
        // Whichever end comes first in the list opens the range, so a press before the anchor
        // works as well. The walk goes on across months, including media in collapsed ones.
        if (!marking && (m == a || m == b)) {
          marking = true;
          m->setSelected(state);
          continue;
        }
        if (marking) {
          m->setSelected(state);
          if (m == a || m == b) return;
        }
      }
    }
  };
  if (!shiftStart_) {
    shiftStart_ = media;
    media->setSelected(true);
  } else {
    if (shiftEnd_) mark(false, shiftStart_, shiftEnd_);
    shiftEnd_ = media;
    mark(true, shiftStart_, shiftEnd_);
  }
}

// The same for albums, by index: the ends may come in either order, and the range stops at the
// list's end. The album given must itself be a valid index.
void VLMediaGridView::shiftSelectFolder(size_t folder) {
  auto mark = [this](bool state, size_t a, size_t b) {
    for (size_t i = std::min(a, b); i <= std::max(a, b) && i < roots_.size(); ++i) roots_[i]->setSelected(state);
  };
  if (!shiftStartFolder_) {
    shiftStartFolder_ = folder;
    roots_[folder]->setSelected(true);
  } else {
    if (shiftEndFolder_) mark(false, *shiftStartFolder_, *shiftEndFolder_);
    shiftEndFolder_ = folder;
    mark(true, *shiftStartFolder_, folder);
  }
}

// The caller owns the returned menu. Null means there is nothing to offer: no tile was hit and the
// page cannot paste.
QMenu* VLMediaGridView::contextMenuAt(const QPoint& viewportPos) {
  const Hit hit = hitTest(viewportPos);
  if (hit.kind != Hit::Tile) {
    if (!delegate_ || !delegate_->canPasteMedia()) return nullptr;
    auto* menu = new QMenu(this);
    connect(menu->addAction(VLLocalizedText("IDS_FILEMANAGER_PASTE_ITEMS_MAC")), &QAction::triggered, this,
            [this] { if (delegate_) delegate_->pasteMenuItemClicked(); });
    return menu;
  }
  std::shared_ptr<VLMediaRoot> folder;
  VLMedia::Ptr media;
  if (isOtherAlbum_) {
    folder = roots_[hit.item];
    // The tile joins the selection rather than replacing it, so the entries act on what was chosen
    // before as well.
    if (!folder->selected()) folder->setSelected(true);
  } else if ((media = mediaAt(hit.section, hit.item))) {
    if (!media->selected()) media->setSelected(true);
  }
  selectionChanged();
  // Counted after the tile has joined, so that Open is offered only when this one tile is the
  // whole selection.
  const size_t n = isOtherAlbum_ ? static_cast<size_t>(std::count_if(roots_.begin(), roots_.end(),
                                                                      [](const auto& r) { return r->selected(); }))
                                 : selectedItems().size();
  auto* menu = new QMenu(this);
  auto entry = [&](const char* key, bool enabled, std::function<void()> run) {
    QAction* a = menu->addAction(VLLocalizedText(key));
    a->setEnabled(enabled);
    connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    menu->addSeparator();
  };
  // The folder or record is captured by shared pointer and so outlives a refill of the grid while
  // the menu is open.
  entry("IDS_COMMON_OPEN", n == 1, [this, folder, media] {
    if (!delegate_) return;
    if (folder) delegate_->doubleClickedFolder(this, folder);
    else if (media) delegate_->doubleClickedMedia(this, media);
  });
  entry("IDS_COMMON_EXPORT", n > 0, [this] { if (delegate_) delegate_->exportMenuItemClicked(); });
  entry("IDS_FILEMANAGER_COPY_MAC", n > 0, [this] { if (delegate_) delegate_->copyMenuItemClicked(); });
  entry("IDS_COMMON_DELETE", n > 0, [this] { if (delegate_) delegate_->deleteMenuItemClicked(); });
  return menu;
}

void VLMediaGridView::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu(contextMenuAt(viewport()->mapFromGlobal(event->globalPos())));
  if (menu) menu->exec(event->globalPos());
}

void VLMediaGridView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  pressAt(event);
}

// Puts the press back to none. The pressed tile's rectangle and the album's index are left as they
// are, because they are read only while a pressed record or album is set.
void VLMediaGridView::endTilePress() {
  pressActive_ = false;
  pressedMedia_.reset();
  pressedFolder_.reset();
  pressedShift_ = false;
  toBeCancel_ = false;
  doubleClicked_ = false;
  dragDown_.reset();
  allowDrag_ = false;
}

void VLMediaGridView::pressAt(QMouseEvent* event) {
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const Hit hit = hitTest(event->position().toPoint());
  endTilePress();
  pressActive_ = true;
  switch (hit.kind) {
    case Hit::Tile: {
      if (isOtherAlbum_) {
        // An empty album takes no press, so it can be neither selected, dragged nor opened from
        // here.
        if (hit.item >= roots_.size() || roots_[hit.item]->medias.empty()) break;
        pressedFolder_ = roots_[hit.item];
        pressedFolderIndex_ = hit.item;
      } else if (!(pressedMedia_ = mediaAt(hit.section, hit.item))) {
        break;
      }
      pressedShift_ = shift;
      // Kept in content coordinates, from which mouseMoveEvent later works out where in the tile
      // the drag took hold.
      pressedTile_ = tileRect(hit.section, hit.item);
      allowDrag_ = true;  // the selection may be dragged out from here
      if (shift) {
        if (pressedFolder_) {
          shiftSelectFolder(hit.item);
        } else {
          shiftSelect(pressedMedia_);
        }
        selectionChanged();
        break;
      }
      // Deselecting waits for the release because the press may begin a drag of the whole
      // selection, which must still be complete then.
      const bool selected = pressedFolder_ ? pressedFolder_->selected() : pressedMedia_->selected();
      if (selected) {
        // Deselected at the release, unless a drag out takes the press.
        toBeCancel_ = true;
        break;
      }
      // A plain press adds to the selection and leaves the other tiles chosen. The tile also
      // becomes the anchor of the next shift press.
      if (pressedFolder_) {
        pressedFolder_->setSelected(true);
        shiftStartFolder_ = hit.item;
        shiftEndFolder_.reset();
      } else {
        pressedMedia_->setSelected(true);
        shiftStart_ = pressedMedia_;
        shiftEnd_.reset();
      }
      selectionChanged();
      break;
    }
    case Hit::HeaderCheck: {
      auto& root = roots_[hit.section];
      root->setSelected(!root->selected());
      selectionChanged();
      break;
    }
    case Hit::HeaderCollapse:
      roots_[hit.section]->collapsed = !roots_[hit.section]->collapsed;
      // The sections below move up or down, so the layout is renewed before the repaint and before
      // the delegate hears of it.
      relayout();
      viewport()->update();
      if (delegate_) delegate_->headerViewChangeState(this);
      break;
    case Hit::Header:
      break;
    case Hit::None:
      // A press on empty ground clears the selection and starts a band; with Shift held it does
      // neither.
      if (!shift) {
        deSelectAllItems();
        // The origin is stored in content coordinates and so stays with the tiles when the grid
        // scrolls, while the pointer is stored in viewport coordinates and converted anew at each
        // update.
        bandOrigin_ = event->position().toPoint() + QPoint(0, verticalScrollBar()->value());
        bandPointer_ = event->position().toPoint();
        band_ = QRect();
        bandMedias_.clear();
        bandFolders_.clear();
      }
      break;
  }
}

void VLMediaGridView::mouseMoveEvent(QMouseEvent* event) {
  if (allowDrag_ && (event->buttons() & Qt::LeftButton)) {
    // Window coordinates, because dragOutShouldStart measures from the window's origin.
    const QPointF p = viewport()->mapTo(window(), event->position());
    if (!dragDown_) {
      dragDown_ = p;  // the first move of a press only records where the drag began
      return;
    }
    if (!dragOutShouldStart(*dragDown_, p)) return;
    // An album is represented in the drag by its first media.
    const VLMedia::Ptr pressed =
        pressedFolder_ ? (pressedFolder_->medias.empty() ? nullptr : pressedFolder_->medias.front()) : pressedMedia_;
    // The pointer's offset within the tile: at viewport (250, 80), scrolled by 300, over a tile at
    // content (230, 360), it is (20, 20).
    const QPoint hotSpot =
        event->position().toPoint() + QPoint(0, verticalScrollBar()->value()) - pressedTile_.topLeft();
    // One drag per press; the drag takes the press, so its release changes nothing.
    endTilePress();
    if (delegate_) delegate_->dragOutSelection(this, pressed, hotSpot);
    return;
  }
  if (!bandOrigin_ || !(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
  bandPointer_ = event->position().toPoint();
  updateBand();
  // Near or past the top or bottom edge, the grid scrolls under the band.
  const int y = bandPointer_.y();
  if (y < kBandScrollEdge || y > viewport()->height() - kBandScrollEdge) {
    // Only started when idle: a restart at each move would put off the next tick as long as the
    // mouse keeps moving.
    if (!bandScroll_.isActive()) bandScroll_.start();
  } else {
    bandScroll_.stop();
  }
}

// Brings the selection in line with the tiles the band touches now. It needs a set bandOrigin_,
// and the pointer may be on any side of it. Media of collapsed months have no tiles and are not
// reached.
void VLMediaGridView::updateBand() {
  const int top = verticalScrollBar()->value();
  band_ = QRect(*bandOrigin_, bandPointer_ + QPoint(0, top)).normalized();
  bool changed = false;
  VLMedia::List inside;
  std::set<size_t> insideFolders;
  // The range excludes its end while QRect's bottom is the last row inside, hence the 1. Whole
  // rows come back, so the test below drops the columns beside the band.
  itemsIn(band_.top(), band_.bottom() + 1, [&](size_t s, size_t i, const QRect& r) {
    if (!r.intersects(band_)) return;
    if (isOtherAlbum_) {
      if (i < roots_.size()) insideFolders.insert(i);
    } else if (auto m = mediaAt(s, i)) {
      inside.push_back(m);
    }
  });
  // The records the band left are cleared, the ones it reaches selected.
  std::set<const VLMedia*> now;
  for (const auto& m : inside) now.insert(m.get());
  // Only what the band held at the last update is looked at, not the entire list.
  for (const auto& m : bandMedias_) {
    if (!now.count(m.get()) && m->selected()) {
      m->setSelected(false);
      changed = true;
    }
  }
  for (size_t f : bandFolders_) {
    if (!insideFolders.count(f) && f < roots_.size() && roots_[f]->selected()) {
      roots_[f]->setSelected(false);
      changed = true;
    }
  }
  for (const auto& m : inside) {
    if (!m->selected()) {
      m->setSelected(true);
      changed = true;
    }
  }
  for (size_t f : insideFolders) {
    if (!roots_[f]->selected()) {
      roots_[f]->setSelected(true);
      changed = true;
    }
  }
  bandMedias_ = std::move(inside);
  bandFolders_ = std::move(insideFolders);
  // The page is told only when a record or album really changed; the repaint is needed in any case
  // for the band's outline.
  if (changed) selectionChanged();
  viewport()->update();
}

void VLMediaGridView::mouseReleaseEvent(QMouseEvent* event) {
  if (pressedMedia_ || pressedFolder_) {
    // The records stay held here: opening may refill or replace grids.
    const auto media = pressedMedia_;
    const auto folder = pressedFolder_;
    const size_t folderIndex = pressedFolderIndex_;
    // A shift press has already done its work and neither opens nor deselects at the release.
    const bool open = doubleClicked_ && !pressedShift_;
    const bool cancel = toBeCancel_ && !pressedShift_;
    // Cleared before the delegate is called, so that no press is left over if the call leads back
    // into this grid. The values needed later were copied above.
    endTilePress();
    QPointer<VLMediaGridView> self(this);
    if (open && delegate_) {
      if (folder) {
        delegate_->doubleClickedFolder(this, folder);
      } else {
        delegate_->doubleClickedMedia(this, media);
      }
    }
    // Opening may have deleted the grid, so no member is touched until this test. For a tile not
    // selected before, the double click's first press selects it and the second finds it selected,
    // so after opening it is deselected here.
    if (!self || !cancel) return;
    if (folder) {
      folder->setSelected(false);
      shiftStartFolder_ = folderIndex;
      shiftEndFolder_.reset();
    } else {
      media->setSelected(false);
      // The deselected tile still becomes the anchor for the next shift press.
      shiftStart_ = media;
      shiftEnd_.reset();
    }
    selectionChanged();
    return;
  }
  endTilePress();
  if (!bandOrigin_) return QAbstractScrollArea::mouseReleaseEvent(event);
  // The band goes, but what it selected stays selected.
  bandOrigin_.reset();
  bandScroll_.stop();
  band_ = QRect();
  bandMedias_.clear();
  bandFolders_.clear();
  viewport()->update();
}

void VLMediaGridView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click: a press like any other (the toolkit sends it in place
  // of the press), whose release then opens the tile.
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(event);
  if (!pressActive_) pressAt(event);
  // Set after pressAt, which begins by clearing this flag. A double click on empty ground or a
  // header sets nothing and so opens nothing.
  if (pressedMedia_ || pressedFolder_) doubleClicked_ = true;
}

void VLMediaGridView::wheelEvent(QWheelEvent* event) {
  QAbstractScrollArea::wheelEvent(event);
  if (!lostTimer_.isActive()) lostTimer_.start();
}

// The flag does more than paint: dragMoveEvent and dropEvent read it as the sign that this drag
// was accepted on entry.
void VLMediaGridView::configDragAndDropViewHighlight(bool on) {
  if (dragHighlight_ == on) return;
  dragHighlight_ = on;
  viewport()->update();
}

void VLMediaGridView::dragEnterEvent(QDragEnterEvent* event) {
  // Tiles dragged out of a media page are not files to import.
  const QMimeData* data = event->mimeData();
  if (!data->hasUrls() || VLMediaDragOut::isPromise(data) || !delegate_ || !delegate_->canAcceptFileDrop()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  configDragAndDropViewHighlight(true);
  // Handled as a first move at once, so that a drag entering right over an album starts the hover
  // delay without a further movement.
  dragMoveEvent(event);
}

void VLMediaGridView::dragMoveEvent(QDragMoveEvent* event) {
  if (!dragHighlight_) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  if (!isOtherAlbum_) return;
  const Hit hit = hitTest(event->position().toPoint());
  const std::optional<size_t> over =
      hit.kind == Hit::Tile && hit.item < roots_.size() ? std::optional<size_t>(hit.item) : std::nullopt;
  // Moves within the same album leave the timer running; the delay starts over only on another
  // album.
  if (over == hoverFolder_) return;
  hoverFolder_ = over;
  if (over) {
    hoverOpen_.start(VLDragAndDrogItemView::hoverDelayMs);
  } else {
    hoverOpen_.stop();
  }
}

void VLMediaGridView::endDrag() {
  hoverOpen_.stop();
  hoverFolder_.reset();
  configDragAndDropViewHighlight(false);
}

void VLMediaGridView::dragLeaveEvent(QDragLeaveEvent* event) {
  endDrag();
  event->accept();
}

void VLMediaGridView::dropEvent(QDropEvent* event) {
  // Remembered first, because endDrag switches the highlight off. Whether files are welcome is
  // asked again, since that may have changed after the drag came in.
  const bool wasOn = dragHighlight_;
  endDrag();
  if (!wasOn || !delegate_ || !delegate_->canAcceptFileDrop()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // A drop on an album tile only ends the drag: resting there opens the album instead.
  const Hit hit = hitTest(event->position().toPoint());
  if (isOtherAlbum_ && hit.kind == Hit::Tile) return;
  std::vector<std::string> paths;
  // Addresses that are not local files are left out, and when none remain the delegate is not
  // called.
  for (const auto& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  if (!paths.empty()) delegate_->filesDropped(this, paths);
}

// Moves the selection to one neighbouring tile. It does nothing on the album grid or without a
// selection, and at an edge with no neighbour the selection stays as it was and the delegate hears
// nothing.
void VLMediaGridView::handleDirectionKey(int key) {
  if (isOtherAlbum_ || roots_.empty()) return;
  const VLMedia::List selected = selectedItems();
  if (selected.empty()) return;
  const size_t c = static_cast<size_t>(columns());
  const bool forward = key == Qt::Key_Down || key == Qt::Key_Right;
  // Down and Right start from the last selected media; Up and Left from the last of the run
  // of selected media that share the first one's row (a collapsed section's media have no
  // tiles: their row counts as 0).
  VLMedia::Ptr ref = selected.back();
  if (!forward) {
    ref.reset();
    std::optional<int> firstTop;
    for (size_t i = 0; i < roots_.size(); ++i) {
      const auto& medias = roots_[i]->medias;
      bool runEnded = false;
      for (size_t j = 0; j < medias.size(); ++j) {
        if (!medias[j]->selected()) continue;
        const int top = roots_[i]->collapsed ? 0 : tileRect(i, j).top();
        if (firstTop && top != *firstTop) {
          runEnded = true;
          break;
        }
        firstTop = top;
        ref = medias[j];
      }
      if (runEnded) break;
    }
  }
  size_t s = 0, p = 0;
  bool found = false;
  for (size_t i = 0; i < roots_.size() && !found; ++i) {
    const auto& medias = roots_[i]->medias;
    for (size_t j = 0; j < medias.size(); ++j) {
      if (medias[j] == ref) {
        s = i, p = j, found = true;
        break;
      }
    }
  }
  if (!found) return;
  const size_t n = roots_[s]->medias.size();
  // A full last row counts as c rather than 0: with 5 columns, 12 media leave 2 and 10 media leave
  // 5.
  const size_t r = n % c == 0 ? c : n % c;  // media in the section's last row
  VLMedia::Ptr target;
  switch (key) {
    case Qt::Key_Up:
      if (p >= c) {
        target = roots_[s]->medias[p - c];
      } else if (s > 0) {
        const auto& prev = roots_[s - 1]->medias;
        const size_t rp = prev.size() % c == 0 ? c : prev.size() % c;
        // From the first row, up goes to the same column of the previous month's last row, or to
        // its last media when that row is shorter: with 12 media in 5 columns, position 1 leads to
        // index 11, and so does position 3.
        target = p < rp ? prev[prev.size() - rp + p] : prev.back();
      }
      break;
    case Qt::Key_Down:
      // True while the media is not in the last row: of 12 media in 5 columns, those up to index
      // 9. From index 6 the target is 11; from 8 it would be 13, so the last media is taken.
      if (p + r < n) {
        target = p + c < n ? roots_[s]->medias[p + c] : roots_[s]->medias.back();
      } else if (s + 1 < roots_.size() && !roots_[s + 1]->medias.empty()) {
        const auto& next = roots_[s + 1]->medias;
        // The same column in the next month's first row, or that month's last media when it has
        // fewer.
        target = next.size() > p % c ? next[p % c] : next.back();
      }
      break;
    case Qt::Key_Left:
      // Left and Right stay within the row; they do not wrap to the row before or after.
      if (p % c != 0) target = roots_[s]->medias[p - 1];
      break;
    case Qt::Key_Right:
      if (p % c != c - 1 && p + 1 < n) target = roots_[s]->medias[p + 1];
      break;
    default:
      break;
  }
  if (!target) return;
  for (const auto& root : roots_) root->setSelected(false);
  target->setSelected(true);
  // Keep the new tile in view, with room for the header above it.
  for (size_t ts = 0; ts < roots_.size(); ++ts) {
    const auto& list = roots_[ts]->medias;
    const auto found = std::find(list.begin(), list.end(), target);
    if (found == list.end()) continue;
    const QRect r = tileRect(ts, static_cast<size_t>(found - list.begin()));
    const int top = verticalScrollBar()->value(), height = viewport()->height();
    constexpr int kRoom = 47;
    // Scrolls only as far as needed: in a view of 600 px at position 0, a tile whose bottom is at
    // 700 leads to 700 + 47 - 600 = 147.
    if (r.top() - kRoom < top) {
      scrollToContentY(std::max(0, r.top() - kRoom));
    } else if (r.bottom() + kRoom > top + height) {
      scrollToContentY(r.bottom() + kRoom - height);
    }
    break;
  }
  selectionChanged();
  if (delegate_) delegate_->directionKeyMoved(target);
}

// Without anchors, the next shift press starts a new range at the tile it hits.
void VLMediaGridView::clearShiftAnchors() {
  shiftStart_.reset();
  shiftEnd_.reset();
  shiftStartFolder_.reset();
  shiftEndFolder_.reset();
}

void VLMediaGridView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      // The arrow keys end here even when nothing moves, so the base class does not scroll the
      // view with them. A delegate that handles them itself keeps the selection from moving.
      if (!delegate_ || !delegate_->handlesDirectionKeys()) handleDirectionKey(event->key());
      return;
    case Qt::Key_A:
      if (event->modifiers() & Qt::ControlModifier) {
        selectAllItems();
        return;
      }
      break;
    case Qt::Key_Escape:
      deSelectAllItems();
      return;
    default:
      break;
  }
  QAbstractScrollArea::keyPressEvent(event);
}
