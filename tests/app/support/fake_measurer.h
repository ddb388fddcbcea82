#pragma once
// A text measurer with fixed metrics: every character is `charWidth` wide; heights come
// from a table keyed by the text (else one line of 16).
#include <QString>
#include <map>
#include <memory>

#include "app/platform_qt/text_measurer.h"

namespace apptest {

class FakeMeasurer : public platform::TextMeasurer {
 public:
  explicit FakeMeasurer(double charWidth = 7) : charWidth_(charWidth) {}
  double widthOfText(const QString& text, const QFont&, double) const override { return text.size() * charWidth_; }
  double heightOfText(const QString& text, const QFont&, double width) const override {
    lastWidth = width;
    auto it = heights.find(text);
    return it != heights.end() ? it->second : 16;
  }
  std::map<QString, double> heights;
  mutable double lastWidth = 0;

 private:
  double charWidth_;
};

// Installs a fake measurer for the life of the object.
class ScopedMeasurer {
 public:
  explicit ScopedMeasurer(std::shared_ptr<FakeMeasurer> m) : m_(std::move(m)) { prev_ = platform::setTextMeasurer(m_); }
  ~ScopedMeasurer() { platform::setTextMeasurer(prev_); }
  FakeMeasurer& operator*() const { return *m_; }
  FakeMeasurer* operator->() const { return m_.get(); }

 private:
  std::shared_ptr<FakeMeasurer> m_;
  std::shared_ptr<const platform::TextMeasurer> prev_;
};

}  // namespace apptest
