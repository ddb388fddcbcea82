/*
 * Measures text with Qt font metrics, rounding up to whole units, and holds the process-wide
 * measurer, which can be swapped under a mutex.
 */
#include "app/platform_qt/text_measurer.h"

#include <QFontMetricsF>
#include <cmath>
#include <mutex>

namespace platform {

double QtTextMeasurer::widthOfText(const QString& text, const QFont& font, double height) const {
  (void)height;
  if (text.isEmpty()) return 0;
  QFontMetricsF fm(font);
  return std::ceil(fm.horizontalAdvance(text));
}

double QtTextMeasurer::heightOfText(const QString& text, const QFont& font, double width) const {
  if (text.isEmpty()) return 0;
  QFontMetricsF fm(font);
  // The width is raised to at least 1 so that wrapping has a usable line.
  const QRectF r = fm.boundingRect(QRectF(0, 0, std::max(1.0, width), 1e6),
                                   Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
  return std::ceil(r.height());
}

namespace {
std::mutex g_mutex;
// Created on first use, so it is ready even during static initialisation.
std::shared_ptr<const TextMeasurer>& current() {
  static std::shared_ptr<const TextMeasurer> m = std::make_shared<QtTextMeasurer>();
  return m;
}
}  // namespace

// The lock covers only the lookup; the reference stays valid while someone owns that measurer.
const TextMeasurer& textMeasurer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return *current();
}

// Null brings back the Qt measurer; the returned one can be reinstated later.
std::shared_ptr<const TextMeasurer> setTextMeasurer(std::shared_ptr<const TextMeasurer> measurer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto previous = current();
  current() = measurer ? std::move(measurer) : std::make_shared<QtTextMeasurer>();
  return previous;
}

}  // namespace platform
