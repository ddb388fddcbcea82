#pragma once
// Text measurement behind an interface, so that layouts that size themselves to their text
// (alerts, tabs, buttons) can be computed and tested without a display.

#include <QFont>
#include <QString>
#include <memory>

namespace platform {

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Width the text needs on one line at the given height.
  virtual double widthOfText(const QString& text, const QFont& font, double height) const = 0;
  // Height the text needs when wrapped at the given width.
  virtual double heightOfText(const QString& text, const QFont& font, double width) const = 0;
};

// Measures with the font's real metrics.
class QtTextMeasurer : public TextMeasurer {
 public:
  double widthOfText(const QString& text, const QFont& font, double height) const override;
  double heightOfText(const QString& text, const QFont& font, double width) const override;
};

// The measurer used by the controls; tests replace it. Never null.
const TextMeasurer& textMeasurer();
// Installs a measurer (null puts back the real one). Returns the previous one.
std::shared_ptr<const TextMeasurer> setTextMeasurer(std::shared_ptr<const TextMeasurer> measurer);

}  // namespace platform
