/*
 * Blurs by rendering a picture through a graphics scene, and uses that for a translucent bar and a
 * blurred image label. The bar grabs the part of its parent that it covers each time it paints
 * while blurring, blurs it and lays its tint on top. The label blurs its picture once, on
 * construction.
 */
#include "app/VLBlurView.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

#include "app/VLImageDrawing.h"

QImage VLBlurredImage(const QImage& image, double radius) {
  if (image.isNull()) return image;
  QGraphicsScene scene;
  auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(image));
  auto* blur = new QGraphicsBlurEffect();
  blur->setBlurRadius(radius);
  blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
  item->setGraphicsEffect(blur);
  // The scene takes the item and the item its effect, so both are freed with the local scene.
  scene.addItem(item);
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  // The source is limited to the image's own bounds, so the result keeps its size and blur
  // spreading past the edges is cut off.
  scene.render(&p, QRectF(), QRectF(0, 0, image.width(), image.height()));
  return out;
}

VLBlurView::VLBlurView(QWidget* parent) : QWidget(parent) { addFilter(); }

void VLBlurView::setTintBackgroundColor(const QColor& color) {
  // An invalid colour leaves the previous tint in place.
  if (color.isValid()) tint_ = color;
  update();
}

void VLBlurView::addFilter() {
  blurring_ = true;
  setTintBackgroundColor(VLColor255(243, 243, 243, 0.7));
}

void VLBlurView::removeFilter() {
  blurring_ = false;
  setTintBackgroundColor(QColor::fromRgbF(1, 1, 1, 0.7f));
}

void VLBlurView::paintEvent(QPaintEvent*) {
  // grab() paints the parent's children too, this view among them, so the flag stops endless
  // recursion. Being static, it also leaves other blur views out of the grabbed picture.
  static bool grabbing = false;
  if (grabbing) return;  // the bar is not part of what it blurs
  QPainter p(this);
  if (blurring_ && parentWidget()) {
    grabbing = true;
    const QPixmap behind = parentWidget()->grab(geometry());
    grabbing = false;
    if (!behind.isNull()) p.drawImage(rect(), VLBlurredImage(behind.toImage(), blurRadius_ / 6.0));
  }
  p.fillRect(rect(), tint_);
}

NSBlurImageView::NSBlurImageView(QWidget* parent) : QLabel(parent) {
  setScaledContents(true);
  setPixmap(QPixmap::fromImage(VLBlurredImage(VLImageNamed("background_tab"), 25)));
}

void NSBlurImageView::resizeEvent(QResizeEvent* event) { QLabel::resizeEvent(event); }
