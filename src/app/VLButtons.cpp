/*
 * Paints buttons from images and builds the hover, delegate and mask variants on the same painting
 * code. The variants change the face through setImage and setAlternateImage, which request a
 * repaint, and paintEvent then picks the face, fits it to the current width and draws the title.
 * Without a normal image the painting falls back to the plain QPushButton.
 */
#include "app/VLButtons.h"

#include <QEnterEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <cmath>

#include "app/AppNotifications.h"
#include "app/VLImageDrawing.h"
#include "app/platform_qt/text_measurer.h"

VLImageButton::VLImageButton(QWidget* parent) : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setMinimumHeight(28);
}

VLImageButton::VLImageButton(const QString& title, QWidget* parent) : VLImageButton(parent) { setText(title); }

void VLImageButton::setImage(const QImage& image) {
  image_ = image;
  update();
}

void VLImageButton::setAlternateImage(const QImage& image) {
  alternateImage_ = image;
  update();
}

void VLImageButton::setStretchedImages(const QString& normalName, const QString& pressedName) {
  // Uses the larger of the current and the preferred width, so an unlaid-out button still gets a
  // face wide enough for its title; set the text first. At 120 the middle is 90, between two caps
  // of 15.
  const float w = static_cast<float>(std::max(width(), sizeHint().width()));
  setImage(stretchableImageWithLeftCapWidth(VLImageNamed(normalName), 15, w - 30, 15));
  // An empty pressed name keeps the alternate image set earlier.
  if (!pressedName.isEmpty())
    setAlternateImage(stretchableImageWithLeftCapWidth(VLImageNamed(pressedName), 15, w - 30, 15));
}

void VLImageButton::setTitleColor(const QColor& color) {
  titleColor_ = color;
  update();
}

float VLImageButton::widthOfButton(const QString& text, float spaceDistance) const {
  const float w = static_cast<float>(platform::textMeasurer().widthOfText(text, font(), height()));
  return w + spaceDistance * 2.0f;
}

// The 40 added to the text width exceeds the 16 that paintEvent reserves for margins, so a title
// at the preferred size is not elided. Text 100 wide asks for at least 140, leaving 124 to draw
// in.
QSize VLImageButton::sizeHint() const {
  const QSize base = QPushButton::sizeHint();
  const int textWidth = static_cast<int>(std::ceil(platform::textMeasurer().widthOfText(text(), font(), 28)));
  return QSize(std::max(base.width(), textWidth + 40), std::max(base.height(), 30));
}

void VLImageButton::paintEvent(QPaintEvent* event) {
  if (image_.isNull()) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const bool on = isDown() || (isCheckable() && isChecked());
  // A button that is down or checked keeps its normal face when it has no alternate image.
  const QImage& face = (on && !alternateImage_.isNull()) ? alternateImage_ : image_;
  // The face is drawn at its own width when it was made for this size, stretched otherwise.
  const QImage drawn = face.width() == width()
                           ? face
                           : stretchableImageWithLeftCapWidth(face, 15, static_cast<float>(width() - 30), 15);
  // A lower face is centred and a taller one squeezed into the button. In a button 40 high, a face
  // of 30 starts at y = 5, while one of 50 gives -5, which becomes 0 with the height limited to
  // 40.
  const int y = (height() - drawn.height()) / 2;
  if (!isEnabled()) p.setOpacity(0.5);
  p.drawImage(QRect(0, std::max(0, y), width(), std::min(height(), drawn.height())), drawn);
  p.setOpacity(isEnabled() ? 1.0 : 0.5);
  p.setPen(titleColor_);
  p.setFont(font());
  p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine,
             fontMetrics().elidedText(text(), Qt::ElideMiddle, width() - 16));
}

VLStateButton::VLStateButton(QWidget* parent) : VLImageButton(parent) { setMouseTracking(true); }

// Images are stretched for the width at the time of the call; paintEvent stretches them again if
// the button is resized. The normal face is shown afterwards whatever the hover or active state
// was, so call setHover or setActive after this.
void VLStateButton::setButtonImageForNormal(const QString& normal, const QString& highlighted,
                                            const QString& selected, const QString& disabled, bool stretch) {
  auto load = [this, stretch](const QString& name) {
    const QImage img = VLImageNamed(name);
    if (!stretch) return img;
    return stretchableImageWithLeftCapWidth(img, 15, static_cast<float>(width() - 30), 15);
  };
  imgNormal = load(normal);
  imgHighlighted = load(highlighted);
  imgSelected = load(selected);
  imgDisabled = load(disabled);
  setImage(imgNormal);
  // isDisSelected is read here and not again later, so it must be set before the images are
  // loaded.
  setAlternateImage(isDisSelected ? imgNormal : imgSelected);
}

void VLStateButton::setHover(bool hover) {
  hover_ = hover;
  setImage(hover ? imgHighlighted : imgNormal);
}

// The button starts inactive, and hovering changes no image until this has been called with true.
// Activating shows the normal face even with the mouse already inside; the highlighted one comes
// with the next entry.
void VLStateButton::setActive(bool active) {
  active_ = active;
  setImage(active ? imgNormal : imgDisabled);
}

// The notification goes out for inactive buttons too; active_ governs just the image.
void VLStateButton::mouseTracked(bool entered) {
  if (active_) setHover(entered);
  VLNotify::post(VLNotify::kStateButtonTrackEvent, this,
                 {{"event", std::string(entered ? "mouseEntered" : "mouseExited")}});
}

void VLStateButton::enterEvent(QEnterEvent* event) {
  VLImageButton::enterEvent(event);
  mouseTracked(true);
}

void VLStateButton::leaveEvent(QEvent* event) {
  VLImageButton::leaveEvent(event);
  mouseTracked(false);
}

VLButton::VLButton(QWidget* parent) : VLImageButton(parent) {}

void VLButton::enterEvent(QEnterEvent* event) {
  VLImageButton::enterEvent(event);
  // canTrack_ is checked on entry and on exit alike, so switching tracking off while the mouse is
  // inside means that no hideHightColor call follows.
  if (canTrack_ && delegate) delegate->showHightColor(this);
}

void VLButton::leaveEvent(QEvent* event) {
  VLImageButton::leaveEvent(event);
  if (canTrack_ && delegate) delegate->hideHightColor(this);
}

VLMaskButton::VLMaskButton(QWidget* parent) : VLImageButton(parent) {}

void VLMaskButton::paintEvent(QPaintEvent* event) {
  // The base class paints first and its painter ends before the next one opens on the same widget.
  // The colour lies over the title as well, so an opaque one hides it.
  VLImageButton::paintEvent(event);
  if (!backgroundColor_.isValid()) return;
  QPainter p(this);
  p.fillRect(event->rect(), backgroundColor_);
}

VLImageButton* VLMakePrimaryButton(const QString& title, QWidget* parent) {
  auto* b = new VLImageButton(title, parent);
  b->setImage(VLImageNamed("button_bluecolor_normal"));
  b->setAlternateImage(VLImageNamed("button_bluecolor_press"));
  b->setTitleColor(Qt::white);
  return b;
}

VLImageButton* VLMakeSecondaryButton(const QString& title, QWidget* parent) {
  auto* b = new VLImageButton(title, parent);
  b->setImage(VLImageNamed("button_whitecolor_normal"));
  // The pressed face is made from the normal picture; paintEvent widens it to the button.
  b->setAlternateImage(stretchableImageWithLeftCapWidth(VLImageNamed("button_whitecolor_normal"), 15, 10, 15));
  b->setTitleColor(QColor(30, 33, 40));
  return b;
}
