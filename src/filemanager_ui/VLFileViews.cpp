/*
 * Builds the list page and the two grid pages of the file manager, with the item view behaviour
 * they share. A page puts a table or a tile grid on the model of its base class; the view hands
 * keys, menus and drags to a helper, which calls back into the page. When the file list changes, a
 * page sorts it, reloads the model and then restores the selection, in that order, because row
 * numbers count only after the sort. Two labels over the view tell of an empty folder or a missing
 * SD card, and the page's handlers switch them as tasks start and finish.
 */
#include "filemanager_ui/VLFileViews.h"

#include <algorithm>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/VLBaseViews.h"
#include "Utils/VLLog.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "platform/user_defaults.h"

// No device counts as no card. So does an empty or non-numeric size, since atof gives 0 for it.
bool VLDeviceHasSdCard() {
  auto dev = VLConnectManager::deviceInfoIfCreated();
  return dev && std::atof(dev->ex_max_emmc().c_str()) > 0;
}

// How long, in milliseconds, a drag must stay on one folder before it opens. It is static and read
// whenever the timer starts, so a change affects the next hover in all views.
int VLFileItemViewHelper::hoverOpenDelayMs = 2000;

QString VLFileNoDataText() {
  // Action 2 marks a search record; its keyword goes into the text. Without a record the plain
  // folder text is used.
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  if (rec && rec->action == 2)
    return VLFMFormat(VLFMText("IDS_FILEMANAGER_NO_SEARCH_RESULT_MAC"), {QString::fromStdString(rec->keyword.value_or(""))});
  return VLFMText("IDS_FILEMANAGER_NOFILE_MAC");
}

// --- the tile grid ---------------------------------------------------------------------------------

VLFileTileGridView::VLFileTileGridView(QWidget* parent) : QAbstractItemView(parent) {
  // Tiles wrap at the viewport's width, so there is nothing to scroll to sideways;
  // horizontalOffset stays 0 to match.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// The tile is the painted part, the cell is the step from one tile to the next. The layout is only
// scheduled, so several setters in a row lead to one pass, which also refreshes the scroll range
// through updateGeometries.
void VLFileTileGridView::setTileSize(QSize tile) {
  tile_ = tile;
  scheduleDelayedItemsLayout();
}

void VLFileTileGridView::setCellSize(QSize cell) {
  // The cell's width and height are divisors in the layout arithmetic, so neither may become 0.
  cell_ = cell.expandedTo(QSize(1, 1));
  scheduleDelayedItemsLayout();
}

void VLFileTileGridView::setSpacing(int spacing) {
  spacing_ = std::max(0, spacing);
  scheduleDelayedItemsLayout();
}

int VLFileTileGridView::rowCount() const {
  return model() ? model()->rowCount(rootIndex()) : 0;
}

// Only the left margin is taken off the width. With spacing 6, cell width 140 and a viewport of
// 860, 854 / 140 gives 6 columns. A viewport narrower than one cell still gets one column, as
// callers divide by the result.
int VLFileTileGridView::columnCount() const {
  return std::max(1, (viewport()->width() - spacing_) / cell_.width());
}

// Gives the tile's place in content coordinates, before scrolling. With 6 columns, spacing 6,
// cells of 140 by 148 and tiles of 128 by 136, row 8 is column 2 of grid row 1: its cell starts at
// (286, 154), and the inset of 6 puts the tile at (292, 160).
QRect VLFileTileGridView::contentRect(int row) const {
  const int cols = columnCount();
  const QPoint cell(spacing_ + (row % cols) * cell_.width(), spacing_ + (row / cols) * cell_.height());
  const QPoint inset((cell_.width() - tile_.width()) / 2, (cell_.height() - tile_.height()) / 2);
  return QRect(cell + QPoint(std::max(0, inset.x()), std::max(0, inset.y())), tile_);
}

int VLFileTileGridView::contentHeight() const {
  const int n = rowCount();
  if (n == 0) return 0;
  // Rounds up, so a partly filled last line counts in full: 13 tiles in 6 columns need 3 grid
  // rows.
  const int gridRows = (n + columnCount() - 1) / columnCount();
  return 2 * spacing_ + gridRows * cell_.height();
}

// Returns the first and last grid row touched by a stretch of content heights, both inclusive. {0,
// -1} stands for nothing and makes the callers' loops run zero times. A stretch below the last
// tile gives first > last, with the same effect. With spacing 6 and cell height 148, 160 to 500
// gives rows 1 to 3.
std::pair<int, int> VLFileTileGridView::gridRowsIn(int top, int bottom) const {
  const int n = rowCount();
  if (n == 0 || bottom < top) return {0, -1};
  const int last = (n - 1) / columnCount();
  const int first = std::max(0, (top - spacing_) / cell_.height());
  return {first, std::min(last, std::max(0, (bottom - spacing_) / cell_.height()))};
}

// Moves the content rectangle into viewport coordinates. An index of another parent or past the
// end gets an empty rectangle, which scrollTo uses as its sign to do nothing.
QRect VLFileTileGridView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.parent() != rootIndex() || index.row() >= rowCount()) return {};
  return contentRect(index.row()).translated(-horizontalOffset(), -verticalOffset());
}

// The reverse of visualRect. A point in the gap around a tile gives no index, so it counts as
// empty space for clicks and drops.
QModelIndex VLFileTileGridView::indexAt(const QPoint& point) const {
  const QPoint p = point + QPoint(horizontalOffset(), verticalOffset());
  // Checked before dividing, because integer division rounds towards zero and would put a point in
  // the margin into column or row 0.
  if (p.x() < spacing_ || p.y() < spacing_) return {};
  const int col = (p.x() - spacing_) / cell_.width();
  if (col >= columnCount()) return {};
  const int row = ((p.y() - spacing_) / cell_.height()) * columnCount() + col;
  if (row >= rowCount() || !contentRect(row).contains(p)) return {};
  return model()->index(row, 0, rootIndex());
}

// Works out the target in content coordinates with one spacing of air around the tile. The scroll
// bar limits the value to its range, so the first and last rows need no special case.
void VLFileTileGridView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  const QRect r = visualRect(index);
  if (r.isNull()) return;
  const QRect area = viewport()->rect();
  auto* bar = verticalScrollBar();
  const int top = r.top() - spacing_ + verticalOffset();
  const int bottom = r.bottom() + spacing_ + verticalOffset();
  switch (hint) {
    case PositionAtTop: bar->setValue(top); break;
    // QRect's bottom is the last pixel inside, hence the + 1 when the height is taken off.
    case PositionAtBottom: bar->setValue(bottom - area.height() + 1); break;
    case PositionAtCenter: bar->setValue((top + bottom - area.height()) / 2); break;
    case EnsureVisible:
      // The upper edge is tested first, so a tile taller than the viewport is shown from its top.
      if (r.top() < area.top()) bar->setValue(top);
      else if (r.bottom() > area.bottom()) bar->setValue(bottom - area.height() + 1);
      break;
  }
}

// Returns the row that a cursor key leads to, without changing anything itself. With no current
// item the first tile is the answer; an empty grid gives an invalid index.
QModelIndex VLFileTileGridView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const int n = rowCount();
  if (n == 0) return {};
  const QModelIndex cur = currentIndex();
  if (!cur.isValid()) return model()->index(0, 0, rootIndex());
  const int cols = columnCount();
  // At least one line, so the page keys still move when the viewport is lower than a cell.
  const int pageRows = std::max(1, viewport()->height() / cell_.height());
  int row = cur.row();
  switch (action) {
    case MoveLeft: case MovePrevious: row -= 1; break;
    case MoveRight: case MoveNext: row += 1; break;
    case MoveUp: row -= cols; break;
    case MoveDown: row += cols; break;
    case MovePageUp: row -= pageRows * cols; break;
    case MovePageDown: row += pageRows * cols; break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = n - 1; break;
  }
  // Up and Down past either end stay where they are; the others stop at the ends.
  if ((action == MoveUp || action == MoveDown) && (row < 0 || row >= n)) row = cur.row();
  return model()->index(std::clamp(row, 0, n - 1), 0, rootIndex());
}

int VLFileTileGridView::horizontalOffset() const {
  return 0;
}

int VLFileTileGridView::verticalOffset() const {
  return verticalScrollBar()->value();
}

// Turns a viewport rectangle into selected rows. Tiles are tested, not cells, so a rectangle lying
// only in the gaps selects nothing.
void VLFileTileGridView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  if (!selectionModel()) return;
  const QRect r = rect.normalized().translated(horizontalOffset(), verticalOffset());
  QItemSelection sel;
  const auto [first, last] = gridRowsIn(r.top(), r.bottom());
  const int cols = columnCount();
  const int n = rowCount();
  for (int g = first; g <= last; ++g) {
    // The tiles hit within one grid row are neighbours, so one range from lo to hi covers them.
    // With 6 columns, a rectangle over columns 1 and 2 of the first two lines gives the ranges 1
    // to 2 and 7 to 8.
    int lo = -1, hi = -1;
    for (int c = 0; c < cols; ++c) {
      const int row = g * cols + c;
      if (row >= n) break;
      if (!contentRect(row).intersects(r)) continue;
      if (lo < 0) lo = row;
      hi = row;
    }
    if (lo >= 0) sel.select(model()->index(lo, 0, rootIndex()), model()->index(hi, 0, rootIndex()));
  }
  // Applied even when nothing was hit, so that a clearing command over empty space removes the old
  // selection.
  selectionModel()->select(sel, command);
}

QRegion VLFileTileGridView::visualRegionForSelection(const QItemSelection& selection) const {
  // Only tiles in view can need a repaint.
  QRegion region;
  const auto [first, last] = gridRowsIn(verticalOffset(), verticalOffset() + viewport()->height());
  const int cols = columnCount();
  const int lo = first * cols;
  // An empty grid gives last = -1 and so hi = -1, and the loops below add nothing.
  const int hi = std::min(rowCount() - 1, (last + 1) * cols - 1);
  for (const QItemSelectionRange& range : selection) {
    if (range.parent() != rootIndex()) continue;
    for (int row = std::max(lo, range.top()); row <= std::min(hi, range.bottom()); ++row)
      region += visualRect(model()->index(row, 0, rootIndex()));
  }
  return region;
}

// The bar covers just what does not fit: content height less viewport height, or 0 when all tiles
// are in view.
void VLFileTileGridView::updateGeometries() {
  auto* bar = verticalScrollBar();
  bar->setPageStep(viewport()->height());
  bar->setRange(0, std::max(0, contentHeight() - viewport()->height()));
  QAbstractItemView::updateGeometries();
}

// Paints only the grid rows that cross the damaged area, so the cost depends on what is visible
// and not on the size of the folder.
void VLFileTileGridView::paintEvent(QPaintEvent* event) {
  if (!model()) return;
  QPainter painter(viewport());
  const QRect dirty = event->rect();
  const auto [first, last] = gridRowsIn(dirty.top() + verticalOffset(), dirty.bottom() + verticalOffset());
  const int cols = columnCount();
  const int n = rowCount();
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const QModelIndex current = currentIndex();
  const bool focus = hasFocus() || viewport()->hasFocus();
  const bool active = isActiveWindow();
  // The last line may be partly filled, so the end is also limited by the number of rows.
  for (int row = first * cols; row < std::min(n, (last + 1) * cols); ++row) {
    const QModelIndex index = model()->index(row, 0, rootIndex());
    // A fresh copy per tile keeps the selected and focus flags of one tile from passing to the
    // next.
    QStyleOptionViewItem o = option;
    o.rect = visualRect(index);
    if (!o.rect.intersects(dirty)) continue;
    o.state |= QStyle::State_Enabled;
    if (active) o.state |= QStyle::State_Active;
    else o.state &= ~QStyle::State_Active;
    if (selectionModel() && selectionModel()->isSelected(index)) o.state |= QStyle::State_Selected;
    if (focus && index == current) o.state |= QStyle::State_HasFocus;
    itemDelegateForIndex(index)->paint(&painter, o, index);
  }
}

// The width decides the number of columns, so a resize can move any tile: both the scroll range
// and the whole picture are renewed.
void VLFileTileGridView::resizeEvent(QResizeEvent* event) {
  QAbstractItemView::resizeEvent(event);
  updateGeometries();
  viewport()->update();
}

void VLFileTileGridView::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  scheduleDelayedItemsLayout();
}

// The rows are still in the model at this moment. The layout runs later and so counts the rows
// that are left.
void VLFileTileGridView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  scheduleDelayedItemsLayout();
}


namespace {

// The label starts hidden and lets the mouse through, so clicks reach the view beneath it. Plain
// text matters because the text can later hold the user's search keyword, which must not be read
// as markup.
QLabel* makeStateLabel(const char* key, QWidget* parent) {
  auto* l = new QLabel(VLFMText(key), parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet("color:#8a909c;font-size:14px;background:transparent;");
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  l->hide();
  return l;
}

// Sets the "no files" text each time it shows: over search results it says that the search
// found nothing.
class NoDataText : public QObject {
 public:
  // The filter is a child of its label and is deleted with it, so the caller keeps no pointer.
  NoDataText(QLabel* label) : QObject(label) { label->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event is only watched: returning false below lets the label go on to handle its own show
    // event.
    if (event->type() == QEvent::Show) static_cast<QLabel*>(watched)->setText(VLFileNoDataText());
    return false;
  }
};

// The "no files" and "no SD card" texts stacked over the item view of a page.
void stackStateLabels(QWidget* owner, QWidget* view, QLabel*& noData, QLabel*& noSD) {
  // Creates both labels as children of the owner and hands them back through the references. All
  // three widgets fill the same area; the labels are raised above the view, the SD card text last
  // and so on top.
  noData = makeStateLabel("IDS_FILEMANAGER_NOFILE_MAC", owner);
  new NoDataText(noData);
  noSD = makeStateLabel("IDS_FILEMANAGE_NO_SD", owner);
  auto* stack = new QStackedLayout(owner);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(noData);
  stack->addWidget(noSD);
  stack->addWidget(view);
  noData->raise();
  noSD->raise();
}

// The item views hand their events to the helper and the owner.
class FileTable : public QTableView {
 public:
  FileTable(VLFileBaseViewController* owner, QWidget* parent) : QTableView(parent), owner_(owner) {}
  // Set by the page after construction and not owned here, so the handlers below test it for null.
  VLFileItemViewHelper* helper = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // While a name is being edited, keys go straight to the table. Otherwise the helper is asked
    // first, and the table gets only what it declines.
    if (state() == EditingState || !helper || !helper->keyPress(e)) QTableView::keyPressEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override { if (helper) helper->contextMenu(e); }
  void dragEnterEvent(QDragEnterEvent* e) override { if (helper) helper->dragEnter(e); }
  void dragMoveEvent(QDragMoveEvent* e) override { if (helper) helper->dragMove(e); }
  void dragLeaveEvent(QDragLeaveEvent*) override { if (helper) helper->dragLeave(); }
  void dropEvent(QDropEvent* e) override { if (helper) helper->drop(e); }
  void startDrag(Qt::DropActions) override { if (helper) helper->startDrag(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    // The base class is not called, so a double click does nothing but open the entry; on empty
    // space nothing happens.
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid()) owner_->openFile(owner_->model()->fileAt(i.row()));
  }

 private:
  VLFileBaseViewController* owner_;
};

class FileGrid : public VLFileTileGridView {
 public:
  FileGrid(VLFileGridViewController* owner, QWidget* parent) : VLFileTileGridView(parent), owner_(owner) {}
  VLFileItemViewHelper* helper = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (state() == EditingState || !helper || !helper->keyPress(e)) VLFileTileGridView::keyPressEvent(e);
  }
  // Scan code 0 is accepted as well, since key events built without native data carry it.
  void keyReleaseEvent(QKeyEvent* e) override {
    // The left Shift key (X11 key code 50) released moves the range anchor again.
    if (e->key() == Qt::Key_Shift && (e->nativeScanCode() == 50 || e->nativeScanCode() == 0)) owner_->shiftReleased();
    VLFileTileGridView::keyReleaseEvent(e);
  }
  void mousePressEvent(QMouseEvent* e) override {
    const QModelIndex i = indexAt(e->position().toPoint());
    if (e->button() == Qt::LeftButton) {
      if (!i.isValid()) {
        // In the older grid a click on empty space clears the selection unless Shift is held, and
        // it stops there. The newer grid leaves such clicks to the base class.
        if (owner_->isOlder() && !(e->modifiers() & Qt::ShiftModifier)) selectionModel()->clearSelection();
        if (!owner_->isOlder()) VLFileTileGridView::mousePressEvent(e);
        return;
      }
      // A click that has already selected a range must not reach the base class, which would
      // replace that selection with its own.
      if (owner_->shiftClick(i.row(), e->modifiers())) return;
    }
    VLFileTileGridView::mousePressEvent(e);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid()) {
      auto f = owner_->model()->fileAt(i.row());
      if (f && f->directory) owner_->showLoadingView();
      owner_->openFile(f);
    }
  }
  void contextMenuEvent(QContextMenuEvent* e) override { if (helper) helper->contextMenu(e); }
  void dragEnterEvent(QDragEnterEvent* e) override { if (helper) helper->dragEnter(e); }
  void dragMoveEvent(QDragMoveEvent* e) override { if (helper) helper->dragMove(e); }
  void dragLeaveEvent(QDragLeaveEvent*) override { if (helper) helper->dragLeave(); }
  void dropEvent(QDropEvent* e) override { if (helper) helper->drop(e); }
  void startDrag(Qt::DropActions) override { if (helper) helper->startDrag(); }

 private:
  VLFileGridViewController* owner_;
};

}  // namespace

// --- shared item-view behaviour ---------------------------------------------------------------------

VLFileItemViewHelper::VLFileItemViewHelper(VLFileBaseViewController* owner, QAbstractItemView* view)
    : owner_(owner), view_(view) {
  VLApplyScrollBarLook(view);
  hover_.setSingleShot(true);
  // The row is looked up again when the timer fires, and only a folder is opened, so a row that
  // holds something else by then has no effect.
  QObject::connect(&hover_, &QTimer::timeout, view, [this] {
    auto f = owner_->model()->fileAt(hoverRow_);
    if (f && f->directory) {
      owner_->showLoadingView();
      owner_->openFile(f);
    }
  });
  // This area only shows the drop border: mouse and drops pass to the view. Its visibility also
  // serves as state: while it is hidden, drops outside a folder are refused.
  dragAndDropView = new VLDragAndDrogView(view);
  dragAndDropView->setAttribute(Qt::WA_TransparentForMouseEvents);
  dragAndDropView->setAcceptDrops(false);
  // Drawn by the folder drop area's own border; the drops themselves stay with the view.
  folderMark_ = new VLDragAndDrogItemView(view->viewport());
  // As a child of the viewport it can take the rectangles from visualRect without conversion.
  folderMark_->setAttribute(Qt::WA_TransparentForMouseEvents);
  folderMark_->setAcceptDrops(false);
  folderMark_->highlight = true;
  folderMark_->hide();
}

// Highlights one target at a time: the folder at this row, or the whole area when the row is
// negative. A hidden area is never highlighted.
void VLFileItemViewHelper::markDropTarget(int row) {
  if (row < 0) {
    folderMark_->hide();
    dragAndDropView->configHighlight(dragAndDropView->isVisible());
    return;
  }
  // The whole row of the list (every column), the tile of a grid.
  QRect r = view_->visualRect(owner_->model()->index(row, 0));
  if (auto* table = qobject_cast<QTableView*>(view_))
    for (int c = 1; c < owner_->model()->columnCount(); ++c)
      if (!table->isColumnHidden(c)) r |= table->visualRect(owner_->model()->index(row, c));
  folderMark_->setGeometry(r);
  folderMark_->show();
  folderMark_->raise();
  dragAndDropView->configHighlight(false);
}

// False means that nobody took the key, for want of a delegate too, and the view then handles it
// itself.
bool VLFileItemViewHelper::keyPress(QKeyEvent* event) {
  return owner_->delegate && owner_->delegate->keyDown(event);
}

void VLFileItemViewHelper::contextMenu(QContextMenuEvent* event) {
  QMenu menu(view_);
  // The scroll area hands the viewport's events on in the viewport's coordinates.
  const QModelIndex i = view_->indexAt(event->pos());
  if (i.isValid()) owner_->itemMenuNeedsUpdate(&menu, i.row());
  else owner_->menuNeedsUpdate(&menu);
  // exec returns only after the menu has closed, so the menu can live on the stack.
  menu.exec(event->globalPos());
}

void VLFileItemViewHelper::dragEnter(QDragEnterEvent* event) {
  // Our own rows dropped back: accepted, nothing happens. They also offer file addresses (for
  // other programs), which asked for here would export them.
  if (event->mimeData()->hasFormat(kVLPhonePathsMime)) {
    event->acceptProposedAction();
    return;
  }
  // Drags without file addresses, such as plain text, are refused at the border of the view.
  if (!event->mimeData()->hasUrls()) {
    event->ignore();
    return;
  }
  // The area belongs to no layout, so it is fitted to the view and raised at the start of a drag.
  dragAndDropView->setGeometry(view_->rect());
  dragAndDropView->raise();
  dragAndDropView->configHighlight(dragAndDropView->isVisible());
  // Copy is set explicitly so that the program dragged from does not take the drop for a move and
  // remove its files.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void VLFileItemViewHelper::dragMove(QDragMoveEvent* event) {
  if (!event->mimeData()->hasUrls() || event->mimeData()->hasFormat(kVLPhonePathsMime)) {
    event->acceptProposedAction();
    return;
  }
  const QModelIndex i = view_->indexAt(event->position().toPoint());
  auto f = i.isValid() ? owner_->model()->fileAt(i.row()) : nullptr;
  const int row = f && f->directory ? i.row() : -1;
  // The timer restarts only when the folder under the pointer changes; restarting on every small
  // move would keep it from ever firing. Staying on row 3 opens it after the delay, while going
  // from row 3 to row 5 starts the wait anew.
  if (row != hoverRow_) {
    hoverRow_ = row;
    hover_.stop();
    if (row >= 0) hover_.start(hoverOpenDelayMs);
  }
  markDropTarget(row);
  // Over a file while search results are shown there is no drop area.
  if (row < 0 && !dragAndDropView->isVisible()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

// Resetting the row to -1 matters as much as stopping the timer: otherwise a drag that returns to
// the same folder would see no change and not start the wait again.
void VLFileItemViewHelper::dragLeave() {
  hover_.stop();
  hoverRow_ = -1;
  folderMark_->hide();
  dragAndDropView->configHighlight(false);
}

void VLFileItemViewHelper::drop(QDropEvent* event) {
  // Stopped first, so that the folder under the pointer does not open after the drop.
  hover_.stop();
  hoverRow_ = -1;
  if (!event->mimeData()->hasUrls() || event->mimeData()->hasFormat(kVLPhonePathsMime)) {
    event->acceptProposedAction();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  dropPaths(VLDroppedPaths(event->mimeData()), event->position().toPoint());
}

// A drop on a folder imports into that folder by its name. Elsewhere the drop area takes the
// paths, but only while it is visible; over search results they are ignored.
void VLFileItemViewHelper::dropPaths(const QStringList& paths, const QPoint& viewportPos) {
  folderMark_->hide();
  dragAndDropView->configHighlight(false);
  const QModelIndex i = view_->indexAt(viewportPos);
  auto f = i.isValid() ? owner_->model()->fileAt(i.row()) : nullptr;
  if (f && f->directory) {
    owner_->importByDragIn(paths, QString::fromStdString(f->file_name));
    return;
  }
  if (dragAndDropView->isVisible()) dragAndDropView->performDrop(paths);
}

// The table reports one index per selected column, so the same row turns up several times. Rows
// are collected once and sorted: picking row 5 and then row 2 hands over 2, 5.
void VLFileItemViewHelper::startDrag() {
  QList<int> rows;
  for (const auto& i : view_->selectionModel()->selectedIndexes())
    if (!rows.contains(i.row())) rows << i.row();
  std::sort(rows.begin(), rows.end());
  owner_->startDragOut(rows);
}

// --- list --------------------------------------------------------------------------------------------

VLFileListViewController::VLFileListViewController(QWidget* parent) : VLFileBaseViewController(parent) {
  setObjectName("VLFileListViewController");
  // The local pointer keeps the FileTable type, which is needed below to set the helper.
  auto* table = new FileTable(this, this);
  table_ = table;
  // The model goes in before selectionModel() is used, because setModel gives the view a new
  // selection model and a connection to the old one would stay silent.
  table_->setModel(model());
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // No click or key opens an editor by itself; renaming starts only through startRename.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setWordWrap(false);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setDragEnabled(true);
  table_->setAcceptDrops(true);
  table_->setDragDropMode(QAbstractItemView::DragDrop);
  table_->setDefaultDropAction(Qt::CopyAction);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->verticalHeader()->hide();
  // One fixed height for every row: the view never measures rows.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(kVLListRowHeight);
  table_->verticalHeader()->setMinimumSectionSize(kVLListRowHeight);
  auto* header = table_->horizontalHeader();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Section -1 shows no arrow until updateSortIndicator knows the order in use.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setHighlightSections(false);
  header->setStretchLastSection(false);
  header->setSectionResizeMode(QHeaderView::Interactive);
  // The name column takes whatever width is left; the other columns start at set widths and can be
  // dragged by the user.
  header->setSectionResizeMode(VLFileListModel::kName, QHeaderView::Stretch);
  header->resizeSection(VLFileListModel::kTime, 160);
  header->resizeSection(VLFileListModel::kKind, 170);
  header->resizeSection(VLFileListModel::kSize, 110);
  header->setFixedHeight(30);
  table_->setStyleSheet(
      "QTableView{background:white;alternate-background-color:#f6f8fb;border:none;outline:0;"
      "selection-background-color:#0169d9;selection-color:white;color:#3c424e;}"
      "QTableView::item{padding-left:6px;padding-right:10px;border:none;}"
      "QHeaderView::section{background:white;color:#6b717d;border:none;border-bottom:1px solid #e6e9ef;"
      "padding-left:10px;padding-right:22px;font-size:12px;}"
      // The sort arrow keeps to the section's right padding, clear of a right-aligned title.
      "QHeaderView::up-arrow,QHeaderView::down-arrow{subcontrol-origin:padding;subcontrol-position:center right;"
      "width:8px;height:8px;right:8px;}");
  // A view does not own its delegate, so the page is its parent. A finished edit comes back
  // through onRename.
  nameDelegate_ = new VLFileNameDelegate(model(), this);
  table_->setItemDelegateForColumn(VLFileListModel::kName, nameDelegate_);
  nameDelegate_->onRename = [this](int row, const QString& name) { renameDidFinishCellView(row, name); };
  connect(header, &QHeaderView::sectionClicked, this, &VLFileListViewController::headerClicked);
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { onViewSelectionChanged(); });
  helper_ = std::make_unique<VLFileItemViewHelper>(this, table_);
  table->helper = helper_.get();

  stackStateLabels(this, table_, noData_, noSD_);
}

// Type 1 is the SD card page. Without a card the table is hidden and only the text remains.
void VLFileListViewController::setVcType(int type) {
  VLFileBaseViewController::setVcType(type);
  const bool noSd = type == 1 && !VLDeviceHasSdCard();
  noSD_->setVisible(noSd);
  table_->setVisible(!noSd);
  if (noSd) noSD_->raise();
}

// Settles on one of three states when the page appears: no card, files, or no files. The missing
// card comes first, since the list is empty then too. Striped rows go only with files.
void VLFileListViewController::setIsShowing(bool showing) {
  VLFileBaseViewController::setIsShowing(showing);
  if (!showing) return;
  table_->setFocus();
  if (noSD_->isVisible()) {
    noData_->hide();
    table_->setAlternatingRowColors(false);
  } else if (!fileList().empty()) {
    table_->setAlternatingRowColors(true);
    noData_->hide();
  } else {
    table_->setAlternatingRowColors(false);
    noData_->show();
    noData_->raise();
  }
}

void VLFileListViewController::isSearchResult(bool searching) {
  VLFileBaseViewController::isSearchResult(searching);
  // Hiding the area also switches off drops between the rows, as a list of hits is no folder to
  // import into; drops on a folder among the hits still work.
  helper_->dragAndDropView->setVisible(!searching);
}

// Maps the sort codes 1 to 4 to name, time, kind and size, each with its own stored direction. Any
// other code gives column -1, which shows no arrow.
void VLFileListViewController::updateSortIndicator() {
  auto& ds = VLFileDataSource::shareInstance();
  auto* header = table_->horizontalHeader();
  const int code = menuManager()->sortDescriptor;
  int column = -1;
  bool asc = true;
  switch (code) {
    case 1: column = VLFileListModel::kName; asc = ds.isNameSortAscending; break;
    case 2: column = VLFileListModel::kTime; asc = ds.isTimeSortAscending; break;
    case 3: column = VLFileListModel::kKind; asc = ds.isTypeSortAscending; break;
    case 4: column = VLFileListModel::kSize; asc = ds.isSizeSortAscending; break;
    default: break;
  }
  header->setSortIndicator(column, asc ? Qt::AscendingOrder : Qt::DescendingOrder);
  model()->setSortColumn(column, asc);
}

// The order matters: the list is sorted, the keyword is set before the rows are shown again, and
// the selection is restored last, on the new row numbers.
void VLFileListViewController::reloadFileData() {
  VLFileBaseViewController::reloadFileData();
  sortAction();
  nameDelegate_->keyword = QString::fromStdString(
      platform::UserDefaults::standardUserDefaults().stringForKey(kVLCurrentSearchText).value_or(""));
  model()->reload();
  restoreSelection();
  updateSortIndicator();
  // Only hides the text. An empty list does not bring it up here; that is left to setIsShowing and
  // taskDidFinished.
  if (!fileList().empty()) {
    table_->setAlternatingRowColors(true);
    noData_->hide();
  }
  if (noSD_->isVisible()) noData_->hide();
}

void VLFileListViewController::taskDidFinished(int cmd, const platform::UserInfo& info) {
  VLFileBaseViewController::taskDidFinished(cmd, info);
  if (cmd == kCmdList || cmd == kCmdImport || cmd == kCmdSearch || cmd == kCmdDelete || cmd == kCmdMakeDir ||
      cmd == kCmdRename) {
    // The empty text stays away when there are files, and also on the SD card page without a card,
    // which has its own text.
    const bool keep = !fileList().empty() || (vcType() == 1 && !VLDeviceHasSdCard());
    noData_->setVisible(!keep);
    if (!keep) noData_->raise();
    table_->setAlternatingRowColors(keep);
    if (cmd == kCmdList) handleScrollWithResult(info);
  }
}

// The keyword goes to the name delegate at once, and the empty text is hidden because hits may
// still arrive.
void VLFileListViewController::searchFileAction(const std::string& keyword) {
  VLFileBaseViewController::searchFileAction(keyword);
  nameDelegate_->keyword = QString::fromStdString(keyword);
  noData_->hide();
  table_->setAlternatingRowColors(true);
}

void VLFileListViewController::goAheadAction() {
  VLFileBaseViewController::goAheadAction();
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  // Going forward can lead back to a search; the empty text is hidden there as at the start of a
  // new one.
  if (rec && rec->action == 2) {
    noData_->hide();
    table_->setAlternatingRowColors(true);
  }
}

void VLFileListViewController::updateSearchProgressUI(size_t location, size_t length) {
  VLFileBaseViewController::updateSearchProgressUI(location, length);
  // Without new hits the rows are left alone, and only the striping and the label are set.
  if (length > 0) {
    // The hits take their places in the list's sort order, the rows shown stay chosen and the
    // list stays where it was scrolled to.
    const int scrolled = table_->verticalScrollBar()->value();
    sortAction();
    model()->reload();
    restoreSelection();
    table_->verticalScrollBar()->setValue(scrolled);
  }
  table_->setAlternatingRowColors(true);
  noData_->hide();
}

// Scrolls first, so the editor opens in view. Calling edit directly works although the edit
// triggers are off. The new name arrives later through the delegate's onRename.
void VLFileListViewController::startRename(int row) {
  if (row < 0 || row >= model()->rowCount()) return;
  const QModelIndex i = model()->index(row, VLFileListModel::kName);
  table_->scrollTo(i);
  table_->setCurrentIndex(i);
  table_->edit(i);
}

void VLFileListViewController::renameAction() {
  const auto rows = selectedRows();
  if (!rows.isEmpty()) startRename(rows.front());
}

void VLFileListViewController::selectedAll() {
  table_->selectAll();
}

// Enter renames the entry and does not open it, and only when exactly one row is selected. False
// leaves the key to the caller.
bool VLFileListViewController::pressKeyDown(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && selectedRows().size() == 1) {
    startRename(selectedRows().front());
    return true;
  }
  return false;
}

// Besides scrolling, this opens the name editor on the row and then reports the selection. An
// index outside the list is ignored.
void VLFileListViewController::scrollToItemAtIndex(int64_t index) {
  const int row = static_cast<int>(index);
  if (row < 0 || row >= model()->rowCount()) return;
  table_->scrollTo(model()->index(row, 0));
  startRename(row);
  selectedItemDidChanged();
}

QPointF VLFileListViewController::currentScrollPoint() const {
  return QPointF(table_->horizontalScrollBar()->value(), table_->verticalScrollBar()->value());
}

void VLFileListViewController::scrollToPoint(const QPointF& point) {
  table_->horizontalScrollBar()->setValue(static_cast<int>(point.x()));
  table_->verticalScrollBar()->setValue(static_cast<int>(point.y()));
}

// A click asks for the opposite of the column's stored direction: with names ascending, it calls
// nameSortAction(false). The arrow is not set here but in updateSortIndicator.
void VLFileListViewController::headerClicked(int column) {
  auto& ds = VLFileDataSource::shareInstance();
  switch (column) {
    case VLFileListModel::kName: nameSortAction(!ds.isNameSortAscending); break;
    case VLFileListModel::kTime: timeSortAction(!ds.isTimeSortAscending); break;
    case VLFileListModel::kKind: typeSortAction(!ds.isTypeSortAscending); break;
    case VLFileListModel::kSize: sizeSortAction(!ds.isSizeSortAscending); break;
    default: break;
  }
}

void VLFileListViewController::hideEvent(QHideEvent* event) {
  // A spontaneous hide comes from the window system, for example on minimising, and must keep the
  // search. When the program itself hides the page, the stored keyword is emptied so that the next
  // listing is not marked with it.
  if (!event->spontaneous()) {
    platform::UserDefaults::standardUserDefaults().setString("", kVLCurrentSearchText);
    nameDelegate_->keyword.clear();
    table_->viewport()->update();
  }
  VLFileBaseViewController::hideEvent(event);
}

// --- grid and older grid ---------------------------------------------------------------------------

VLFileGridViewController::VLFileGridViewController(bool older, QWidget* parent)
    : VLFileBaseViewController(parent), older_(older) {
  setObjectName(older ? "VLFileOldGridViewController" : "VLFileGridViewController");
  auto* grid = new FileGrid(this, this);
  grid_ = grid;
  // As in the list, the model is set before the selection model is connected.
  grid_->setModel(model());
  grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setFrameShape(QFrame::NoFrame);
  grid_->setDragEnabled(true);
  grid_->setAcceptDrops(true);
  grid_->setDragDropMode(QAbstractItemView::DragDrop);
  grid_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  grid_->verticalScrollBar()->setSingleStep(24);
  const QSize tile = older ? QSize(150, 150) : QSize(128, 136);
  grid_->setSpacing(older ? 5 : 6);
  grid_->setTileSize(tile);
  // The cell is the tile plus a gap: 160 by 160 for the older grid, 140 by 148 for the newer one.
  grid_->setCellSize(tile + QSize(older ? 10 : 12, older ? 10 : 12));
  grid_->setStyleSheet("QAbstractItemView{background:white;border:none;outline:0;}");
  grid_->setContentsMargins(16, 12, 16, 12);
  tileDelegate_ = new VLFileTileDelegate(model(), tile, this);
  grid_->setItemDelegate(tileDelegate_);
  tileDelegate_->onRename = [this](int row, const QString& name) { renameDidFinishViewItem(row, name); };
  connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { onViewSelectionChanged(); });
  // The blur follows the scroll position: up to 2 pixels from the top it stays off.
  connect(grid_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int y) { setShowBlurView(y > 2); });
  helper_ = std::make_unique<VLFileItemViewHelper>(this, grid_);
  grid->helper = helper_.get();
  searchTimer_.setSingleShot(true);
  connect(&searchTimer_, &QTimer::timeout, this, &VLFileGridViewController::searchDidFinish);

  stackStateLabels(this, grid_, noData_, noSD_);
}

void VLFileGridViewController::setVcType(int type) {
  VLFileBaseViewController::setVcType(type);
  // Unlike the list, the grid itself stays visible; the text simply lies on top of it.
  const bool noSd = type == 1 && !VLDeviceHasSdCard();
  noSD_->setVisible(noSd);
  if (noSd) noSD_->raise();
}

void VLFileGridViewController::setIsShowing(bool showing) {
  VLFileBaseViewController::setIsShowing(showing);
  if (!showing) {
    VLLOG_INFO(VLLogCommon, "VLFileGridViewController Not Showing");
    return;
  }
  const bool hide = noSD_->isVisible() || !fileList().empty();
  noData_->setVisible(!hide);
  if (!hide) noData_->raise();
}

void VLFileGridViewController::isSearchResult(bool searching) {
  VLFileBaseViewController::isSearchResult(searching);
  // The older grid leaves its drop area as it is during a search.
  if (!older_) helper_->dragAndDropView->setVisible(!searching);
}

// Sort, reload, restore, as in the list. The empty text is only ever hidden here.
void VLFileGridViewController::reloadFileData() {
  VLFileBaseViewController::reloadFileData();
  sortAction();
  model()->reload();
  restoreSelection();
  if (!fileList().empty() || noSD_->isVisible()) noData_->hide();
}

// Shows the empty text for an empty folder, except on the SD card page without a card. In the
// newer grid a folder emptied by a deletion shows no text either.
void VLFileGridViewController::updateNoData(bool, int cmd) {
  const bool show = fileList().empty() && !(vcType() == 1 && !VLDeviceHasSdCard());
  noData_->setVisible(show);
  if (show) noData_->raise();
  if (!older_ && cmd == kCmdDelete && fileList().empty()) noData_->hide();
}

void VLFileGridViewController::taskDidFinished(int cmd, const platform::UserInfo& info) {
  VLFileBaseViewController::taskDidFinished(cmd, info);
  if (cmd == kCmdList || cmd == kCmdImport || cmd == kCmdSearch || cmd == kCmdDelete || cmd == kCmdMakeDir ||
      cmd == kCmdRename) {
    // A listing can carry the command that led to it. If a deletion caused it, srcCmd becomes
    // kCmdDelete and updateNoData treats it as a deletion; without that entry the command itself
    // is used.
    int srcCmd = cmd;
    if (cmd == kCmdList) {
      auto it = info.find("result");
      if (it != info.end())
        if (const auto* r = it->second.get<VLFileTaskResult>()) {
          auto s = r->userInfo.find("srcCmd");
          if (s != r->userInfo.end()) srcCmd = static_cast<int>(s->second.toInt().value_or(cmd));
        }
    }
    updateNoData(true, srcCmd);
    if (cmd == kCmdList) handleScrollWithResult(info);
  }
}

void VLFileGridViewController::searchFileAction(const std::string& keyword) {
  VLFileBaseViewController::searchFileAction(keyword);
  noData_->hide();
}

void VLFileGridViewController::goAheadAction() {
  VLFileBaseViewController::goAheadAction();
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  if (rec && rec->action == 2) noData_->hide();
}

void VLFileGridViewController::updateSearchProgressUI(size_t location, size_t length) {
  VLFileBaseViewController::updateSearchProgressUI(location, length);
  if (older_) {
    reloadFileData();
    noData_->hide();
    return;
  }
  // Hits are gathered for a second to avoid a reload per report. The first report starts the timer
  // and the others find the flag set: reports at 0, 300 and 900 ms appear together at 1000 ms.
  if (searchFlag_) return;
  searchFlag_ = true;
  searchTimer_.start(1000);
}

// Runs after each gathered batch and not only at the end of the search. The flag goes down first,
// so the next report starts a new second.
void VLFileGridViewController::searchDidFinish() {
  searchFlag_ = false;
  sortAction();  // the hits in the view's sort order, as every listing
  model()->reload();
  restoreSelection();
  noData_->setVisible(fileList().empty());
}

void VLFileGridViewController::startRename(int row) {
  if (row < 0 || row >= model()->rowCount()) return;
  const QModelIndex i = model()->index(row, 0);
  grid_->scrollTo(i);
  grid_->setCurrentIndex(i);
  grid_->edit(i);
}

void VLFileGridViewController::renameAction() {
  const auto rows = selectedRows();
  if (!rows.isEmpty()) startRename(rows.front());
}

void VLFileGridViewController::selectedAll() {
  QList<int> rows;
  for (int i = 0; i < model()->rowCount(); ++i) rows << i;
  if (rows.isEmpty()) return;
  auto* sm = grid_->selectionModel();
  // The flag is up only during the select call. onViewSelectionChanged is then called by hand,
  // once it is down again.
  restoringSelection_ = true;
  sm->select(QItemSelection(model()->index(0, 0), model()->index(model()->rowCount() - 1, 0)),
             QItemSelectionModel::ClearAndSelect);
  restoringSelection_ = false;
  onViewSelectionChanged();
}

bool VLFileGridViewController::pressKeyDown(QKeyEvent* event) {
  const int key = event->key();
  // The older grid moves the selection itself. The arrow is reported as handled even when there is
  // no target, so the caller does not go on to move the cursor as well.
  if (older_ && (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
    handleDirectionKey(key);
    return true;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && selectedRows().size() == 1) {
    startRename(selectedRows().front());
    return true;
  }
  return false;
}

void VLFileGridViewController::scrollToItemAtIndex(int64_t index) {
  const int row = static_cast<int>(index);
  if (row < 0 || row >= model()->rowCount()) return;
  // The older grid puts the row at the top; the newer one scrolls only if the tile is out of view.
  grid_->scrollTo(model()->index(row, 0), older_ ? QAbstractItemView::PositionAtTop : QAbstractItemView::EnsureVisible);
  startRename(row);
  selectedItemDidChanged();
}

QPointF VLFileGridViewController::currentScrollPoint() const {
  return QPointF(grid_->horizontalScrollBar()->value(), grid_->verticalScrollBar()->value());
}

void VLFileGridViewController::scrollToPoint(const QPointF& point) {
  // The layout is brought up to date first, because the scroll bar cuts a value to its present
  // range, which may still belong to the previous folder. The grid does not scroll sideways, so x
  // is not used.
  grid_->doItemsLayout();
  grid_->verticalScrollBar()->setValue(static_cast<int>(point.y()));
}

// Returns true when it has selected a range itself. The first click only stores the anchor and
// goes on to the view. Later clicks leave that anchor in place, and with Shift alone held they
// select everything between: anchor 3 and a click on 7 give 3 to 7, a click on 1 gives 1 to 3.
bool VLFileGridViewController::shiftClick(int row, Qt::KeyboardModifiers modifiers) {
  if (older_) return false;
  if (shiftStart_ < 0) {
    shiftStart_ = row;
    return false;
  }
  if (modifiers != Qt::ShiftModifier) return false;
  QList<int> rows;
  for (int i = std::min(shiftStart_, row); i <= std::max(shiftStart_, row); ++i) rows << i;
  selectRows(rows);
  return true;
}

// Finds the number of columns from the layout: the first tile with another top edge starts the
// second line, so its row number is the count. If all tiles fit on one line, the result is their
// number.
int VLFileGridViewController::columnCountForCollectionView() const {
  const int n = model()->rowCount();
  if (n == 0) return 0;
  const int top0 = grid_->visualRect(model()->index(0, 0)).top();
  for (int i = 1; i < n; ++i)
    if (grid_->visualRect(model()->index(i, 0)).top() != top0) return i;
  return n;
}

// Picks the tile from which an arrow key moves. With several selected, Right and Down start at the
// last one, Left and Up at the last selected tile of the first selected line. With 6 columns and
// 2, 3 and 8 selected, Right starts at 8 and Left at 3. This relies on selectedRows being in
// ascending order.
int VLFileGridViewController::findSelectedIndexWithKey(int key) const {
  const QList<int> rows = selectedRows();
  if (rows.isEmpty()) return -1;
  if (rows.size() == 1) return rows.front();
  if (key == Qt::Key_Right || key == Qt::Key_Down) return rows.back();
  const int top = grid_->visualRect(model()->index(rows.front(), 0)).top();
  int last = rows.front();
  for (int r : rows) {
    if (grid_->visualRect(model()->index(r, 0)).top() != top) break;
    last = r;
  }
  return last;
}

// Gives the row to move to, or -1 for staying put. Left and Right do not wrap: a neighbour with
// another top edge lies on another line and is refused.
int VLFileGridViewController::findTargetIndexWithKey(int key) const {
  const int n = model()->rowCount();
  if (n == 1) return -1;
  const int s = findSelectedIndexWithKey(key);
  if (s < 0) return -1;
  auto top = [this](int i) { return grid_->visualRect(model()->index(i, 0)).top(); };
  switch (key) {
    case Qt::Key_Left: {
      const int t = s - 1;
      return (t < 0 || top(t) != top(s)) ? -1 : t;
    }
    case Qt::Key_Right: {
      const int t = s + 1;
      return (t >= n || top(t) != top(s)) ? -1 : t;
    }
    case Qt::Key_Down: {
      // Down goes exactly one line further. With 13 tiles in 6 columns, row 8 would lead to 14,
      // which does not exist, so the selection stays instead of jumping to the last tile.
      const int t = s + columnCountForCollectionView();
      return t >= n ? -1 : t;
    }
    case Qt::Key_Up: {
      const int t = s - columnCountForCollectionView();
      return (t < 0 || t >= n) ? -1 : t;
    }
    default:
      return -1;
  }
}

// The logic learns the new selection before the view does, and the listeners and the preview
// follow when both agree. Returns the new row, or -1 when nothing moved.
int VLFileGridViewController::handleDirectionKey(int key) {
  if (selectedRows().isEmpty() || model()->rowCount() == 0) return -1;
  const int t = findTargetIndexWithKey(key);
  if (t < 0) return -1;
  fileManagerLogic()->setSelectedItems({t});
  selectRows({t}, false);
  // Left and Right stay on the same line, so only Up and Down scroll.
  if (key == Qt::Key_Up || key == Qt::Key_Down) grid_->scrollTo(model()->index(t, 0));
  selectedItemDidChanged();
  reloadPreviewPanel();
  return t;
}
