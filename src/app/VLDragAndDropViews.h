#pragma once
// The computer side of dragging files between the desktop and the phone's views: an item
// view that accepts dropped files (handing their paths to its delegate, or posting them) and
// reports where phone items dragged out of it were dropped, and the navigation row that
// announces a file drag resting on it for a second.

#include <QPoint>
#include <QStringList>
#include <QWidget>

class VLDragAndDrogItemViewProtocol {
 public:
  virtual ~VLDragAndDrogItemViewProtocol() = default;
  // A file drag has stayed over the view for 2 seconds. Answers whether it is handled.
  virtual bool dragItemViewDragEnter() { return false; }
  // Files were dropped on the view. Answers false when the delegate does not take them.
  virtual bool dragItemViewOperationDidFinished(const QStringList& paths) { (void)paths; return false; }
};

class VLDragAndDrogItemView : public QWidget {
  Q_OBJECT
 public:
  explicit VLDragAndDrogItemView(QWidget* parent = nullptr);
  bool highlight = false;
  VLDragAndDrogItemViewProtocol* delegate = nullptr;
  long long index = 0;
  QPointF downPoint;
  static int hoverDelayMs;  // 2 s; tests shorten it

  void enterItemView();
  // The folder a promised-file drag from this view was dropped into: posts the export
  // notification with the folder's path and answers that one path.
  QStringList namesOfPromisedFilesDroppedAtDestination(const QString& folder);
  // Handles dropped files (what a drop does); returns true.
  bool performDrop(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class VLDragAndDrogTableCellView : public QWidget {
  Q_OBJECT
 public:
  explicit VLDragAndDrogTableCellView(QWidget* parent = nullptr);
  bool highlight = false;
  long long index = 0;
  static int hoverDelayMs;  // 1 s; tests shorten it
  void changeTableCell();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};
