#pragma once
// The translucent header bar above the grids, which blurs what scrolls under it, and an image
// view that shows "background_tab" through a Gaussian blur.

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>

// A Gaussian-blurred copy of an image (radius in pixels).
QImage VLBlurredImage(const QImage& image, double radius);

class VLBlurView : public QWidget {
  Q_OBJECT
 public:
  explicit VLBlurView(QWidget* parent = nullptr);
  float blurRadius() const { return blurRadius_; }
  bool isBlurring() const { return blurring_; }
  QColor tintBackgroundColor() const { return tint_; }
  void setTintBackgroundColor(const QColor& color);
  // Blur of radius 60 and a 70 % grey tint.
  void addFilter();
  // No blur, a 70 % white tint.
  void removeFilter();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float blurRadius_ = 60;
  bool blurring_ = true;
  QColor tint_;
};

class NSBlurImageView : public QLabel {
  Q_OBJECT
 public:
  explicit NSBlurImageView(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
