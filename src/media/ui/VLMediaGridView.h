#pragma once
// The media grid: a virtualised, sectioned grid of our own. In month-section mode every
// section is a month with a header (title, select-all box, collapse toggle) over its tiles;
// in album-folder mode the tiles are album folders drawn as stacked cards with title and
// count. Only the rows in view are laid out and painted, so the cost of a screenful does not
// depend on where in the list it is. Thumbnails are fetched through the catalogue, decoded
// and scaled off the main thread and cached by phone path; lost thumbnails are asked for
// after a new list and 2 s after the wheel starts scrolling.
//
// The selection lives in the records; the grid keeps only the Shift anchors.

#include <QAbstractScrollArea>
#include <QMenu>
#include <optional>
#include <QCache>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "media/VLMedia.h"

class VLMediaGridView;

class VLMediaGridDelegate {
 public:
  virtual ~VLMediaGridDelegate() = default;
  virtual void gridItemsDidSelected(VLMediaGridView* grid) = 0;
  virtual void headerViewChangeState(VLMediaGridView* grid) { (void)grid; }
  virtual void doubleClickedFolder(VLMediaGridView* grid, const std::shared_ptr<VLMediaRoot>& folder) {
    (void)grid, (void)folder;
  }
  virtual void doubleClickedMedia(VLMediaGridView* grid, const VLMedia::Ptr& media) { (void)grid, (void)media; }
  virtual void showOrHideBlurView(bool show) { (void)show; }
  // Entries of the tiles' and the background's context menus.
  virtual void exportMenuItemClicked() {}
  virtual void deleteMenuItemClicked() {}
  virtual void copyMenuItemClicked() {}
  virtual void pasteMenuItemClicked() {}
  // Whether the clipboard holds media the background menu may paste.
  virtual bool canPasteMedia() { return false; }
  // Whether the delegate feeds the arrow keys itself (its key monitors); the grid then leaves
  // the presses that reach it alone.
  virtual bool handlesDirectionKeys() { return false; }
  // A drag of the selected media out of the grid began (the mouse is still held) from the tile
  // of `pressed` (an album's first media on the album grid); `hotSpot` is the pointer's place
  // within that tile.
  virtual void dragOutSelection(VLMediaGridView* grid, const VLMedia::Ptr& pressed, QPoint hotSpot) {
    (void)grid, (void)pressed, (void)hotSpot;
  }
  // An arrow key moved the single selection to target (the preview follows it).
  virtual void directionKeyMoved(const VLMedia::Ptr& target) { (void)target; }
  // Whether files dragged from the computer may be dropped now.
  virtual bool canAcceptFileDrop() { return false; }
  // Files of the computer were dropped on the grid (not on an album tile).
  virtual void filesDropped(VLMediaGridView* grid, const std::vector<std::string>& paths) { (void)grid, (void)paths; }
};

class VLMediaGridView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  using Roots = std::vector<std::shared_ptr<VLMediaRoot>>;
  static constexpr int kTile = 150;
  static constexpr int kFolderTileHeight = 180;
  static constexpr int kSpacing = 10;
  static constexpr int kMargin = 20;

  explicit VLMediaGridView(bool isOtherAlbum, int gridTap, QWidget* parent = nullptr);
  ~VLMediaGridView() override;

  void setDelegate(VLMediaGridDelegate* d) { delegate_ = d; }
  bool isOtherAlbum() const { return isOtherAlbum_; }
  int gridTap() const { return gridTap_; }
  void setGridTap(int tap) { gridTap_ = tap; }
  std::string folderFullPath;

  void setupDataList(Roots roots);
  const Roots& dataList() const { return roots_; }
  VLMedia::List selectedItems() const;
  // The context menu for a point of the viewport: over a tile (which becomes selected) Open,
  // Export, Copy and Delete, enabled by the selection; elsewhere Paste when the clipboard holds
  // media. Null when there is nothing to offer. The caller owns the menu.
  QMenu* contextMenuAt(const QPoint& viewportPos);
  size_t selectedFolderCount() const;
  void selectAllItems();
  void deSelectAllItems();
  void collapseAll();
  void extendAll();
  void reloadData();

  // An album tile: a stack of three cards that all show the album's first thumbnail, over
  // the album's title with its count ("Camera(12)", also the tile's tooltip). Card i (0 in
  // front) is 8 * (i + 1) smaller than the stack's area each way, at opacity 1.0, 0.6 and
  // 0.2; its frame is given with y growing upward from the area's foot, (4i, 4 * (2 - i)),
  // so the cards behind peek out below the front one. albumCardRect gives the same frame in
  // the painter's coordinates (y growing downward).
  static constexpr int kAlbumStack = kTile - 10;
  static QRectF albumCardFrame(int card, QSizeF area);
  static QRectF albumCardRect(int card, QSizeF area);
  static qreal albumCardOpacity(int card);
  // Where a picture of `image` size lies in a card of `card` size: it fills the card and is
  // centred in it (negative offsets cut equal parts off both sides).
  static QRectF albumCardContentFrame(QSizeF image, QSizeF card);
  static QString albumTitle(const VLMediaRoot& album);
  // The stack's area and the title's place within a tile of the album grid.
  static QRect albumStackRect(const QRect& tile);
  static QRect albumTitleRect(const QRect& tile);
  // The tooltip of the tile at a point of the viewport (an album's title; none elsewhere).
  QString toolTipAt(const QPoint& viewportPos) const;

  // Geometry in content coordinates (for the page's tests and the benchmarks).
  QRect tileRect(size_t section, size_t item) const;
  QRect headerRect(size_t section) const;
  QRect headerCheckRect(size_t section) const;
  QRect headerCollapseRect(size_t section) const;
  int contentHeight() const { return contentHeight_; }
  // Scrolls so that the content's y lies at the top of the view.
  void scrollToContentY(int y);
  // Tiles painted by the last paint.
  int lastPaintedTiles() const { return lastPaintedTiles_; }
  // Waits for nothing: whether any visible thumbnail is still being decoded.
  int decodesInFlight() const { return static_cast<int>(decoding_.size()); }

  // Arrow keys (Qt::Key_Left/Right/Up/Down): moves a single selection within a section's rows
  // and across sections; nothing without a selection.
  void handleDirectionKey(int key);

  // The page's loading overlay is up: the "no photos" text stays hidden until the next list.
  void isShowLoadingView();
  bool noDataShown() const { return roots_.empty() && !loadingShown_; }

  // Whether a press-and-drag from down to p (window coordinates) has gone far enough to
  // start dragging media out: more than 16 on an axis, or more than 20 in distance from the
  // window's origin.
  static bool dragOutShouldStart(QPointF down, QPointF p);
  // The rubber band scrolls the grid while the pointer is within this many pixels of the
  // view's top or bottom edge (or beyond it).
  static constexpr int kBandScrollEdge = 24;
  bool isBandScrolling() const { return bandScroll_.isActive(); }

  // Forgets the Shift-click anchors (the left Shift key was released).
  void clearShiftAnchors();
  bool hasShiftAnchors() const { return shiftStart_ || shiftEnd_ || shiftStartFolder_ || shiftEndFolder_; }

  // Sends the lost-thumbnail request for what is in view now.
  void requestVisibleLostThumbnails();

  // Drop target: the grid is framed while files of the computer are dragged over it. A drag
  // that rests on an album tile for VLDragAndDrogItemView::hoverDelayMs opens the album; a
  // drop on an album tile does nothing, elsewhere the files go to the delegate.
  void configDragAndDropViewHighlight(bool on);
  bool dragHighlighted() const { return dragHighlight_; }
  // The wait of the album-opening hover that runs now, in milliseconds (0 when none runs).
  int albumHoverPendingMs() const { return hoverOpen_.isActive() ? hoverOpen_.interval() : 0; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // Rubber-band selection from the background: the tiles in view that the band touches are
  // selected, the others cleared, while the button is held.
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  struct Section {
    int top = 0;
    int headerHeight = 0;
    int rows = 0;
    size_t count = 0;
  };
  struct Hit {
    enum Kind { None, Tile, Header, HeaderCheck, HeaderCollapse } kind = None;
    size_t section = 0;
    size_t item = 0;
  };
  void relayout();
  int columns() const;
  int tileHeight() const { return isOtherAlbum_ ? kFolderTileHeight : kTile; }
  size_t itemCount(size_t section) const;
  Hit hitTest(const QPoint& viewportPos) const;
  VLMedia::Ptr mediaAt(size_t section, size_t item) const;
  void visibleItems(const std::function<void(size_t section, size_t item, const QRect& rect)>& f) const;
  void paintTile(QPainter& p, const QRect& r, size_t section, size_t item);
  void paintHeader(QPainter& p, const QRect& r, size_t section);
  void paintAlbum(QPainter& p, const QRect& r, const VLMediaRoot& album);
  void paintDropHighlight(QPainter& p);
  // The decoded thumbnail of a record, or none (then fetched or decoded in the background).
  const QImage* thumbnailFor(const VLMedia::Ptr& media);
  void shiftSelect(const VLMedia::Ptr& media);
  void shiftSelectFolder(size_t folder);
  void observe(const VLMedia::Ptr& media);
  void sendLost(const VLMedia::List& medias);
  void selectionChanged();

  VLMediaGridDelegate* delegate_ = nullptr;
  // The band in content coordinates (it stays put while the grid scrolls under it), the
  // pointer's last place in the viewport, the records the band selected, and the edge scroll.
  std::optional<QPoint> bandOrigin_;
  QPoint bandPointer_;
  QRect band_;
  VLMedia::List bandMedias_;
  std::set<size_t> bandFolders_;
  QTimer bandScroll_;
  void updateBand();
  void itemsIn(int contentTop, int contentBottom,
               const std::function<void(size_t section, size_t item, const QRect& contentRect)>& f) const;
  bool loadingShown_ = false;
  bool dragHighlight_ = false;
  // The album tile a file drag rests on, and the timer that opens it.
  std::optional<size_t> hoverFolder_;
  QTimer hoverOpen_;
  void endDrag();
  // The tile press under way: the record pressed (a media, or an album with its place), whether
  // it was already selected (it is then deselected at the release), whether the press is a
  // double click's second one (the record opens at the release), where a drag out was first
  // seen and whether the press may still start one. A press selects an unselected tile at
  // once, so a drag may start from any tile.
  void pressAt(QMouseEvent* event);
  void endTilePress();
  bool pressActive_ = false;
  VLMedia::Ptr pressedMedia_;
  std::shared_ptr<VLMediaRoot> pressedFolder_;
  size_t pressedFolderIndex_ = 0;
  QRect pressedTile_;
  bool pressedShift_ = false;
  bool toBeCancel_ = false;
  bool doubleClicked_ = false;
  std::optional<QPointF> dragDown_;
  bool allowDrag_ = false;
  bool isOtherAlbum_ = false;
  int gridTap_ = 0;
  Roots roots_;
  std::vector<Section> sections_;
  int contentHeight_ = 0;
  int lastPaintedTiles_ = 0;
  VLMedia::Ptr shiftStart_, shiftEnd_;
  std::optional<size_t> shiftStartFolder_, shiftEndFolder_;
  QTimer lostTimer_;
  QCache<QString, QImage> images_;
  std::set<QString> decoding_;
  std::set<QString> fetched_;
  std::map<const VLMedia*, std::pair<std::weak_ptr<VLMedia>, int>> observers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

};
