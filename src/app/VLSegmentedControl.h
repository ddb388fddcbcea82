#pragma once
// The row of tabs at the top of the backup and restore page, the file manager and the photo
// and video pages. The control lays out one button per tab (as wide as the widest title
// allows, centred), draws the selected tab with its own images, mirrors the order for
// right-to-left languages and tells its delegate which tab (logical index) was chosen. While
// a file drag rests on a tab for a second, the tab announces its position.

#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class VLSegmentedControlDelegate {
 public:
  virtual ~VLSegmentedControlDelegate() = default;
  virtual void buttonClicked(long long index) = 0;
};

// A tab button: a drop target that reports a file drag resting on it for one second.
class VLDragAndDrogButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VLDragAndDrogButton(QWidget* parent = nullptr);
  long long index = 0;
  bool highlight = false;
  QImage background;
  QColor titleColor = Qt::black;
  // The hover delay (one second; tests shorten it).
  static int hoverDelayMs;
  // After the delay: posts "DRAG_AND_DROP_SEGMENT_NOTIFACATION" when the drag still rests here.
  void changeSegment();
  // The title as the tab draws it at its width: whole when it fits; otherwise cut, and a count
  // that ends it ("Other Albums (543)") kept whole after the cut name.
  QString shownText() const;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class VLSegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit VLSegmentedControl(QWidget* parent = nullptr);

  VLSegmentedControlDelegate* delegate = nullptr;
  const QStringList& names() const { return names_; }
  long long buttonCount() const { return buttonCount_; }
  long long selectedIndex() const { return selectedIndex_; }
  int buttonWidth() const { return buttonWidth_; }

  void creatSegment(long long count, const QStringList& names);
  void setButtonName(const QString& name, long long index);
  // Selects the tab at a position counted from the left and tells the delegate.
  void setSelectedIndex(long long position);
  void buttonClicked1(VLDragAndDrogButton* button);
  void isEnableButton(bool flag, long long position);
  bool checkSpecialLanguage() const;
  // The button at a position counted from the left (tag 100 + position).
  VLDragAndDrogButton* buttonAtPosition(long long position) const;

  // The tab width for the names at a control width (the arithmetic of the layout).
  static int tabWidthFor(const QStringList& names, double controlWidth);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setButtonImages(long long position, VLDragAndDrogButton* button);
  void setSelectedButtonImage(long long logicalIndex, VLDragAndDrogButton* button);
  long long mirrored(long long i) const { return checkSpecialLanguage() ? names_.size() - 1 - i : i; }

  QStringList names_;
  long long buttonCount_ = 0;
  long long selectedIndex_ = 0;
  int buttonWidth_ = 0;
  bool isInitClicked_ = false;
  bool isFirstCreate_ = false;
};
