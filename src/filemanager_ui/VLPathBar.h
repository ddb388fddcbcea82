#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QToolButton;

// The folder path above the file list: one button per folder from the storage root to the
// folder shown, "›" between them. It takes the width the header gives it and never asks for
// more: when the path does not fit, the folders between the root and the parent fold into "…"
// from the front, then the root, then the parent, so the folder shown stays in view (its name
// elided when even that is too long); the "…" opens a menu of the folded folders, so each
// stays one click away. Main thread only.
class VLPathBar : public QWidget {
 public:
  explicit VLPathBar(QWidget* parent = nullptr);

  // Replaces the path; onClick receives the index of the clicked folder in names.
  void setItems(const QStringList& names, std::function<void(int)> onClick);
  // Folders folded into "…" at the current width (the root included once it folds).
  int hiddenCount() const { return hidden_; }
  bool isRootFolded() const { return rootFolded_; }
  // The folder shown has its name elided.
  bool isLastElided() const;
  // Whether the folder at index shows its button.
  bool isItemShown(int index) const;
  // The "…" of the folded folders; its menu lists them, root first.
  QToolButton* moreButton() const { return more_; }
  QMenu* foldedMenu() const { return menu_; }

  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();

  QHBoxLayout* layout_ = nullptr;
  QToolButton* more_ = nullptr;
  QMenu* menu_ = nullptr;
  QStringList names_;
  QLabel* moreSep_ = nullptr;
  std::vector<QToolButton*> buttons_;
  std::vector<QLabel*> separators_;  // separators_[i] stands before buttons_[i + 1]
  std::function<void(int)> onClick_;
  QString lastName_;
  int hidden_ = 0;
  bool rootFolded_ = false;
};
