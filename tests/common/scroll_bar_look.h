#pragma once
// The two colours a vertical scroll bar draws: its thumb, read near its top while the view is
// scrolled to its top, and its track, read at its foot while the thumb covers less than two
// thirds of the bar.

#include <QColor>
#include <QImage>
#include <QScrollBar>

namespace testcommon {

struct ScrollBarColours {
  QColor thumb;
  QColor track;
};

// True once the bar is shown and laid out with its foot left to the track (the view holds more
// than one and a half times what it shows).
inline bool scrollBarShowsItsTrack(const QScrollBar* bar) {
  return bar->isVisible() && bar->pageStep() > 0 && 2 * bar->maximum() > bar->pageStep();
}

inline ScrollBarColours scrollBarColours(QScrollBar* bar) {
  bar->setValue(bar->minimum());
  const QImage img = bar->grab().toImage();
  return {img.pixelColor(img.width() / 2, 8), img.pixelColor(img.width() / 2, img.height() - 4)};
}

}  // namespace testcommon
