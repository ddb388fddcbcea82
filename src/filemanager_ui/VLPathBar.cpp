#include "filemanager_ui/VLPathBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <algorithm>

namespace {

QLabel* makeSeparator(QWidget* parent) {
  auto* sep = new QLabel(QStringLiteral("›"), parent);
  sep->setStyleSheet("color:#9aa0ab;font-size:14px;padding:0 2px;");
  return sep;
}

}  // namespace

VLPathBar::VLPathBar(QWidget* parent) : QWidget(parent) {
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(6, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->setSizeConstraint(QLayout::SetNoConstraint);
  // The header decides the width; the path adapts to it instead of widening the window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize VLPathBar::minimumSizeHint() const { return {0, QWidget::minimumSizeHint().height()}; }

bool VLPathBar::isItemShown(int index) const {
  return index >= 0 && index < static_cast<int>(buttons_.size()) && !buttons_[static_cast<size_t>(index)]->isHidden();
}

bool VLPathBar::isLastElided() const { return !buttons_.empty() && buttons_.back()->text() != lastName_; }

void VLPathBar::setItems(const QStringList& names, std::function<void(int)> onClick) {
  while (auto* item = layout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  buttons_.clear();
  separators_.clear();
  more_ = nullptr;
  moreSep_ = nullptr;
  names_ = names;
  if (!menu_) {
    menu_ = new QMenu(this);
    // Filled as it opens: the folders folded at that moment, each going to its folder.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
      menu_->clear();
      for (int i = 0; i < static_cast<int>(buttons_.size()); ++i) {
        if (isItemShown(i)) continue;
        QAction* a = menu_->addAction(QString(names_[i]).replace('&', QStringLiteral("&&")));
        connect(a, &QAction::triggered, this, [this, i] {
          if (onClick_) onClick_(i);
        });
      }
    });
  }
  hidden_ = 0;
  onClick_ = std::move(onClick);
  lastName_ = names.isEmpty() ? QString() : names.back();
  rootFolded_ = false;
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0) {
      auto* sep = makeSeparator(this);
      separators_.push_back(sep);
      layout_->addWidget(sep);
    }
    auto* b = new QToolButton(this);
    b->setText(names[i]);  // plain text: phone names are never markup
    b->setAutoRaise(true);
    const bool last = i == names.size() - 1;
    b->setStyleSheet(QString("QToolButton{border:none;padding:2px 4px;font-size:12px;color:%1;}"
                             "QToolButton:hover{color:#256fff;}")
                         .arg(last ? "#1e2128" : "#6b717d"));
    connect(b, &QToolButton::clicked, this, [this, i] {
      if (onClick_) onClick_(i);
    });
    buttons_.push_back(b);
    layout_->addWidget(b);
    if (i == 0) {
      // The fold mark sits right after the root and shows only while folders are folded.
      moreSep_ = makeSeparator(this);
      more_ = new QToolButton(this);
      more_->setText(QStringLiteral("…"));
      more_->setAutoRaise(true);
      more_->setPopupMode(QToolButton::InstantPopup);
      more_->setStyleSheet("QToolButton{border:none;padding:2px 4px;font-size:12px;color:#6b717d;}"
                           "QToolButton:hover{color:#256fff;}QToolButton::menu-indicator{image:none;width:0;}");
      more_->setMenu(menu_);
      layout_->addWidget(moreSep_);
      layout_->addWidget(more_);
      moreSep_->hide();
      more_->hide();
    }
  }
  layout_->addStretch(1);
  fit();
}

void VLPathBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit();
}

void VLPathBar::fit() {
  const int n = static_cast<int>(buttons_.size());
  if (n == 0) return;
  auto widthOf = [](QWidget* w) { return w->sizeHint().width(); };
  QToolButton* lastButton = buttons_.back();
  lastButton->setText(lastName_);
  lastButton->setToolTip(QString());
  // Everything shown, then fold (below); a name still too long for what is left is elided.
  const QMargins m = layout_->contentsMargins();
  int need = m.left() + m.right();
  for (int i = 0; i < n; ++i) {
    need += widthOf(buttons_[static_cast<size_t>(i)]);
    if (i > 0) need += widthOf(separators_[static_cast<size_t>(i - 1)]);
  }
  int hidden = 0;
  bool rootFolded = false;
  const int foldMark = widthOf(moreSep_) + widthOf(more_);
  // Folds buttons_[1..upTo] from the front while the path does not fit.
  auto foldMiddle = [&](int upTo) {
    while (need > width() && hidden < upTo) {
      if (hidden == 0 && !rootFolded) need += foldMark;
      ++hidden;  // folds buttons_[hidden] and the separator before it
      need -= widthOf(buttons_[static_cast<size_t>(hidden)]) + widthOf(separators_[static_cast<size_t>(hidden - 1)]);
    }
  };
  // The folder shown and its parent are what the user reads: the folders between the root
  // and the parent fold first, then the root, then the parent.
  foldMiddle(n - 3);
  if (need > width() && n >= 2) {
    if (hidden == 0) need += foldMark;
    need -= widthOf(buttons_[0]) + widthOf(moreSep_);
    rootFolded = true;
  }
  foldMiddle(n - 2);
  buttons_[0]->setVisible(!rootFolded);
  for (int i = 1; i < n; ++i) {
    const bool shown = i > hidden;
    buttons_[static_cast<size_t>(i)]->setVisible(shown);
    separators_[static_cast<size_t>(i - 1)]->setVisible(shown);
  }
  const bool folded = hidden > 0 || rootFolded;
  moreSep_->setVisible(folded && !rootFolded);
  more_->setVisible(folded);
  hidden_ = hidden + (rootFolded ? 1 : 0);
  rootFolded_ = rootFolded;
  if (need > width()) {
    // Only the folder shown is left and its name is too long: elide it, the whole name in
    // its tool tip.
    const int room = std::max(0, width() - (need - widthOf(lastButton)));
    const int padding = widthOf(lastButton) - lastButton->fontMetrics().horizontalAdvance(lastName_);
    lastButton->setText(lastButton->fontMetrics().elidedText(lastName_, Qt::ElideMiddle, std::max(0, room - padding)));
    lastButton->setToolTip(lastName_);
  }
}
