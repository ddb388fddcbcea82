/*
 * Draws the small views and shared window decorations directly with QPainter, so the colours,
 * insets and radii here are the look itself. Nested base views are sized from their parent's
 * resize event, and the popover root adds a white backdrop to its top-level window on its first
 * show. The row selection and the progress bar take their geometry from free functions, which keep
 * the arithmetic apart from the painting.
 */
#include "app/VLBaseViews.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QResizeEvent>
#include <cmath>

#include "app/VLImageDrawing.h"

void VLApplyScrollBarLook(QAbstractScrollArea* area) {
  if (!area) return;
  // The bar's own sheet, so a sheet the view sets on itself (a list's frame and rows) keeps
  // its own rules.
  static const QString sheet = QStringLiteral(
      "QScrollBar:vertical{background:#f2f3f5;width:10px;margin:0;border:none;}"
      "QScrollBar:horizontal{background:#f2f3f5;height:10px;margin:0;border:none;}"
      "QScrollBar::handle:vertical{background:#b4b9c2;min-height:32px;border-radius:4px;margin:1px;}"
      "QScrollBar::handle:horizontal{background:#b4b9c2;min-width:32px;border-radius:4px;margin:1px;}"
      "QScrollBar::handle:hover,QScrollBar::handle:pressed{background:#8c929c;}"
      "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;border:none;background:none;}"
      "QScrollBar::add-page,QScrollBar::sub-page{background:none;}");
  area->verticalScrollBar()->setStyleSheet(sheet);
  area->horizontalScrollBar()->setStyleSheet(sheet);
}

// A one-pixel pen draws the right and bottom lines one pixel beyond the rectangle's size, so both
// are pulled in by 1: a window 400 wide gets its lines in columns 0 and 399.
void VLDrawWindowEdge(QWidget* window) {
  QPainter p(window);
  p.setPen(QPen(VLColor255(160, 164, 172), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(window->rect().adjusted(0, 0, -1, -1));
}

VLBaseView::VLBaseView(QWidget* parent) : QWidget(parent) {}

void VLBaseView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Direct children that are base views take the full area; their own resize events pass the size
  // on to the next level. A base view added later keeps its geometry until the parent's next
  // resize.
  for (QObject* child : children())
    if (auto* v = qobject_cast<VLBaseView*>(child)) v->setGeometry(rect());
}

void VLBaseView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
}

QColor VLLineView::lineColor() { return QColor::fromRgbF(0, 0, 0, 0.05f); }

void VLLineView::drawLine(QPainter& painter, const QRectF& area) { painter.fillRect(area, lineColor()); }

void VLLineView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawLine(p, rect());
}

void VLPopoverBackgroundView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgbF(1, 1, 1, 1));
}

void VLPopoverRootView::viewDidMoveToWindow() {
  QWidget* frame = window();
  // A root that is itself the top-level window gets no backdrop, since there is no frame around it
  // to fill.
  if (!frame || frame == this) return;
  auto* background = new VLPopoverBackgroundView(frame);
  background->setGeometry(frame->rect());
  // Lowered beneath its siblings, or the white fill would cover the popover's content.
  background->lower();
  background->show();
  // Follows the window's size.
  frame->installEventFilter(background);
  // The filter is a child of the background, so both go together and bg cannot dangle. It returns
  // false so that the window still handles its own resize.
  struct Follow : QObject {
    QWidget* bg;
    explicit Follow(QWidget* b) : QObject(b), bg(b) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Resize) bg->setGeometry(static_cast<QWidget*>(o)->rect());
      return false;
    }
  };
  frame->installEventFilter(new Follow(background));
}

void VLPopoverRootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The property makes this a one-time step: a popover that is hidden and shown again must not
  // stack up a second background.
  if (!property("vlBackgroundAdded").toBool()) {
    setProperty("vlBackgroundAdded", true);
    viewDidMoveToWindow();
  }
}

QRectF VLMainTableRowSelectionRect(const QRectF& rowBounds) { return rowBounds.adjusted(12, 3, -12, -3); }

void VLMainTableRowView::paintEvent(QPaintEvent*) {
  if (!selected_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(VLMainTableRowSelectionRect(QRectF(rect())), 8, 8);
  p.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.05f));
}

// The ratio is clamped to 0..1, so a value outside the range neither overflows the track nor turns
// negative. With a track of 99.6 and 50 of 100, the fill is floor(49.8) = 49.
double VLSubProgressFillWidth(double trackWidth, double value, double maximum) {
  if (maximum <= 0) return 0;
  const double ratio = std::clamp(value / maximum, 0.0, 1.0);
  return std::floor(trackWidth * ratio);
}

VLSubProgressIndicator::VLSubProgressIndicator(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
  setFixedHeight(4);
}

void VLSubProgressIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, width(), 4);
  const QRectF r1 = r.adjusted(0.1, 0.1, -0.1, -0.1);
  QPainterPath outline;
  outline.addRoundedRect(r1, r1.height() / 2, r1.height() / 2);
  p.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.15f), 1));
  p.drawPath(outline);
  QRectF r2 = r1.adjusted(0.1, 0.1, -0.1, -0.1);
  QPainterPath track;
  track.addRoundedRect(r2, r2.height() / 2, r2.height() / 2);
  // The clip gives the fill the track's rounded ends; without it the blue would show square
  // corners.
  p.setClipPath(track);
  p.fillRect(r2, QColor::fromRgbF(0, 0, 0, 0.15f));
  // Progress counts from minimum(), so a bar running from 20 to 120 at 70 is half full. Equal ends
  // give a range of 0 and no fill.
  const double range = static_cast<double>(maximum()) - minimum();
  r2.setWidth(VLSubProgressFillWidth(r2.width(), value() - minimum(), range));
  p.fillRect(r2, VLAccentBlue());
}
