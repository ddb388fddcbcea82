#pragma once
// Small drawn views the pages use without layout code of their own: a white base view whose
// nested base views fill it, a faint separator line, the popover background, a table that
// never takes focus, the navigation row with its rounded selection, the thin progress bar of
// the storage meters and the transfer screen, and the one look of the pages' scroll bars.

#include <QColor>
#include <QProgressBar>
#include <QRectF>
#include <QTableView>
#include <QWidget>

class QAbstractScrollArea;
class QPainter;

// Gives a scrolling view's bars the pages' one look: a slim mid-grey thumb, darker while
// pointed at or dragged, on a pale track, so the thumb always reads as the part that moves.
void VLApplyScrollBarLook(QAbstractScrollArea* area);

// The edge every window of the app draws round itself: without the window manager's frame a
// white window would otherwise melt into the white page behind it. Call from paintEvent.
void VLDrawWindowEdge(QWidget* window);

class VLBaseView : public QWidget {
  Q_OBJECT
 public:
  explicit VLBaseView(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

// A separator line: its whole area in black at 5 % opacity. Views that paint their own items
// (the media grid) draw their separators with drawLine, the same fill.
class VLLineView : public QWidget {
  Q_OBJECT
 public:
  explicit VLLineView(QWidget* parent = nullptr) : QWidget(parent) {}
  static QColor lineColor();
  static void drawLine(QPainter& painter, const QRectF& area);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Paints its whole area white; the popover root puts one behind the popover's content.
class VLPopoverBackgroundView : public QWidget {
  Q_OBJECT
 public:
  explicit VLPopoverBackgroundView(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class VLPopoverRootView : public QWidget {
  Q_OBJECT
 public:
  explicit VLPopoverRootView(QWidget* parent = nullptr) : QWidget(parent) {}
  // Adds a white background view behind everything in the window, following its size.
  void viewDidMoveToWindow();

 protected:
  void showEvent(QShowEvent* event) override;
};

class VLTableView : public QTableView {
  Q_OBJECT
 public:
  explicit VLTableView(QWidget* parent = nullptr) : QTableView(parent) { setFocusPolicy(Qt::NoFocus); }
};

// The rounded selection of a navigation row: the row's bounds inset by 12 left and right and
// 3 top and bottom, corner radius 8.
QRectF VLMainTableRowSelectionRect(const QRectF& rowBounds);

class VLMainTableRowView : public QWidget {
  Q_OBJECT
 public:
  explicit VLMainTableRowView(QWidget* parent = nullptr) : QWidget(parent) {}
  void setSelected(bool selected) {
    selected_ = selected;
    update();
  }
  bool isSelected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_ = false;
};

// The progress width drawn for a value: floor(track width x value / maximum); 0 for a
// maximum of 0 or less.
double VLSubProgressFillWidth(double trackWidth, double value, double maximum);

class VLSubProgressIndicator : public QProgressBar {
  Q_OBJECT
 public:
  explicit VLSubProgressIndicator(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
