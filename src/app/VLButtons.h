#pragma once
// Buttons drawn with the application's own images instead of the platform's bezels, and the
// two operations every screen uses on buttons: colouring the title and sizing to the title.

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QPushButton>

class QEnterEvent;

// A push button that draws a background image (the alternate image while pressed or on) and
// its title in its title colour.
class VLImageButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VLImageButton(QWidget* parent = nullptr);
  VLImageButton(const QString& title, QWidget* parent = nullptr);

  void setImage(const QImage& image);
  void setAlternateImage(const QImage& image);
  QImage image() const { return image_; }
  QImage alternateImage() const { return alternateImage_; }
  // Styles the button with a stretched resource image pair (caps 15, middle width - 30).
  void setStretchedImages(const QString& normalName, const QString& pressedName);

  // setTitleColor: the title's colour; font and alignment stay.
  void setTitleColor(const QColor& color);
  QColor titleColor() const { return titleColor_; }
  // widthOfButton:spaceDistance: the one-line width of the text in the button's font at the
  // button's height, plus twice the spacing.
  float widthOfButton(const QString& text, float spaceDistance) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  QImage alternateImage_;
  QColor titleColor_ = QColor(0, 0, 0);
};

// Four images (normal, highlighted, selected, disabled); hovering changes the image while the
// button is active, and every mouse entry and exit is announced by a notification.
class VLStateButton : public VLImageButton {
  Q_OBJECT
 public:
  explicit VLStateButton(QWidget* parent = nullptr);

  long long index = 0;
  bool hover() const { return hover_; }
  bool active() const { return active_; }
  bool isDisSelected = false;
  QImage imgNormal, imgHighlighted, imgSelected, imgDisabled;

  void setButtonImageForNormal(const QString& normal, const QString& highlighted, const QString& selected,
                               const QString& disabled, bool stretch);
  void setHover(bool hover);
  void setActive(bool active);

  // The mouse entered (true) or left (false); also what the platform's events call.
  void mouseTracked(bool entered);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hover_ = false;
  bool active_ = false;
};

class VLButton;
class VLButtonDelegate {
 public:
  virtual ~VLButtonDelegate() = default;
  virtual void showHightColor(VLButton*) {}
  virtual void hideHightColor(VLButton*) {}
};

// Tells its delegate when the mouse enters and leaves it.
class VLButton : public VLImageButton {
  Q_OBJECT
 public:
  explicit VLButton(QWidget* parent = nullptr);
  VLButtonDelegate* delegate = nullptr;
  bool canTrack() const { return canTrack_; }
  void switchTrackingWithState(bool state) { canTrack_ = state; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool canTrack_ = true;
};

// A button whose area is painted over with a colour (none: a plain button).
class VLMaskButton : public VLImageButton {
  Q_OBJECT
 public:
  explicit VLMaskButton(QWidget* parent = nullptr);
  void setBackgroundColor(const QColor& color) { backgroundColor_ = color; update(); }
  QColor backgroundColor() const { return backgroundColor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor backgroundColor_;
};

// A blue call-to-action button and a white secondary one, as the windows use them.
VLImageButton* VLMakePrimaryButton(const QString& title, QWidget* parent);
VLImageButton* VLMakeSecondaryButton(const QString& title, QWidget* parent);
