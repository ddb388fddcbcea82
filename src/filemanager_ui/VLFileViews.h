#pragma once
// The three file views: the list (a table with name, change time, kind and size), the grid
// of tiles and the older grid (fixed 150-point tiles with arrow keys computed from the tile
// positions). All three draw from the one model through delegates: no widget per row, fixed
// row and tile sizes, icons shared per kind, so a folder of 100,000 entries scrolls as one
// of 100.

#include <QLabel>
#include <QAbstractItemView>
#include <QTableView>
#include <QTimer>
#include <utility>

#include "app/VLDragAndDropViews.h"
#include "filemanager_ui/VLDragAndDrogView.h"
#include "filemanager_ui/VLFileBaseViewController.h"

// What the item views share: keys to the page first, right-click menus, drops of computer
// files (on a folder entry: into that folder, resting 2 s opens it; elsewhere: the page's
// import), and drags out through the drag-out service.
class VLFileItemViewHelper {
 public:
  explicit VLFileItemViewHelper(VLFileBaseViewController* owner, QAbstractItemView* view);
  bool keyPress(QKeyEvent* event);
  void contextMenu(QContextMenuEvent* event);
  void dragEnter(QDragEnterEvent* event);
  void dragMove(QDragMoveEvent* event);
  void dragLeave();
  void drop(QDropEvent* event);
  void startDrag();
  // The drop on the view at a position, as a drop of those paths would do (tests use it).
  void dropPaths(const QStringList& paths, const QPoint& viewportPos);
  VLDragAndDrogView* dragAndDropView = nullptr;
  static int hoverOpenDelayMs;  // 2 s; tests shorten it
  // The border around the folder entry under a file drag (the drop goes into that folder);
  // hidden when the drag is elsewhere.
  QWidget* folderMark() const { return folderMark_; }

 private:
  // Marks the folder entry at that row as where the drop lands, and the whole view while the
  // drag is over no folder (row -1).
  void markDropTarget(int row);
  VLFileBaseViewController* owner_;
  QAbstractItemView* view_;
  VLDragAndDrogItemView* folderMark_ = nullptr;
  QTimer hover_;
  int hoverRow_ = -1;
};

class VLFileListViewController : public VLFileBaseViewController {
  Q_OBJECT
 public:
  explicit VLFileListViewController(QWidget* parent = nullptr);
  QAbstractItemView* itemView() const override { return table_; }
  QTableView* tableView() const { return table_; }
  QWidget* noDataView() const { return noData_; }
  QWidget* noSDView() const { return noSD_; }
  VLFileItemViewHelper* helper() const { return helper_.get(); }

  void setVcType(int type) override;
  void setIsShowing(bool showing) override;
  void isSearchResult(bool searching) override;
  void reloadFileData() override;
  void taskDidFinished(int cmd, const platform::UserInfo& info) override;
  void searchFileAction(const std::string& keyword) override;
  void goAheadAction() override;
  void updateSearchProgressUI(size_t location, size_t length) override;
  void renameAction() override;
  void selectedAll() override;
  bool pressKeyDown(QKeyEvent* event) override;
  void scrollToItemAtIndex(int64_t index) override;
  QPointF currentScrollPoint() const override;
  // Header click: sort by that column, the reverse of its stored direction.
  void headerClicked(int column);
  void startRename(int row);

 protected:
  void scrollToPoint(const QPointF& point) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateStates(bool fromTask);
  void updateSortIndicator();
  QTableView* table_ = nullptr;
  VLFileNameDelegate* nameDelegate_ = nullptr;
  QLabel* noData_ = nullptr;
  QLabel* noSD_ = nullptr;
  std::unique_ptr<VLFileItemViewHelper> helper_;
};

// Tiles of one size in rows that fill the viewport's width. A tile's place follows from its
// index alone (column = index % columns, row = index / columns), so laying out, painting,
// hit-testing and selecting by rectangle touch only the tiles in view, never the whole folder.
class VLFileTileGridView : public QAbstractItemView {
 public:
  explicit VLFileTileGridView(QWidget* parent = nullptr);
  void setTileSize(QSize tile);
  QSize tileSize() const { return tile_; }
  void setCellSize(QSize cell);
  QSize cellSize() const { return cell_; }
  void setSpacing(int spacing);
  int spacing() const { return spacing_; }
  int columnCount() const;

  QRect visualRect(const QModelIndex& index) const override;
  QModelIndex indexAt(const QPoint& point) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

 private:
  int rowCount() const;
  // The tile's rectangle in content coordinates (before scrolling).
  QRect contentRect(int row) const;
  int contentHeight() const;
  // The first and last grid rows that meet the content band [top, bottom].
  std::pair<int, int> gridRowsIn(int top, int bottom) const;
  QSize tile_{128, 136};
  QSize cell_{140, 148};
  int spacing_ = 6;
};

class VLFileGridViewController : public VLFileBaseViewController {
  Q_OBJECT
 public:
  explicit VLFileGridViewController(bool older = false, QWidget* parent = nullptr);
  QAbstractItemView* itemView() const override { return grid_; }
  VLFileTileGridView* gridView() const { return grid_; }
  QWidget* noDataView() const { return noData_; }
  QWidget* noSDView() const { return noSD_; }
  VLFileItemViewHelper* helper() const { return helper_.get(); }
  bool isOlder() const { return older_; }

  void setVcType(int type) override;
  void setIsShowing(bool showing) override;
  void isSearchResult(bool searching) override;
  void reloadFileData() override;
  void taskDidFinished(int cmd, const platform::UserInfo& info) override;
  void searchFileAction(const std::string& keyword) override;
  void goAheadAction() override;
  void updateSearchProgressUI(size_t location, size_t length) override;
  void renameAction() override;
  void selectedAll() override;
  bool pressKeyDown(QKeyEvent* event) override;
  void scrollToItemAtIndex(int64_t index) override;
  QPointF currentScrollPoint() const override;
  void startRename(int row);

  // Shift ranges of the grid: the anchor is the first entry selected after the Shift key
  // was last released; a Shift-click selects from the anchor to the clicked entry.
  bool shiftClick(int row, Qt::KeyboardModifiers modifiers);
  void shiftReleased() { shiftStart_ = -1; }
  int shiftStart() const { return shiftStart_; }
  bool searchRefreshPending() const { return searchFlag_; }

  // The older grid's arrow keys: the index a move leads to, or -1.
  int findTargetIndexWithKey(int key) const;
  int findSelectedIndexWithKey(int key) const;
  int columnCountForCollectionView() const;
  int handleDirectionKey(int key);

 protected:
  void scrollToPoint(const QPointF& point) override;

 private:
  void searchDidFinish();
  void updateNoData(bool fromTask, int cmd);
  bool older_ = false;
  VLFileTileGridView* grid_ = nullptr;
  VLFileTileDelegate* tileDelegate_ = nullptr;
  QLabel* noData_ = nullptr;
  QLabel* noSD_ = nullptr;
  std::unique_ptr<VLFileItemViewHelper> helper_;
  int shiftStart_ = -1;
  bool searchFlag_ = false;
  QTimer searchTimer_;
};

// The text over an empty view: the folder is empty, or the search shown found nothing.
QString VLFileNoDataText();

// True when the phone of the current device has an SD card (its capacity is above 0).
bool VLDeviceHasSdCard();
