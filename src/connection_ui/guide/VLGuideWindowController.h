#pragma once
// The table guide: a window with four numbered steps that prepare a phone for a USB
// connection and a picture of the selected step. Resting the pointer on a step selects it.

#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <vector>

#include "app/VLButtons.h"

class VLGuideTableCellView;

class VLGuideTableCellViewDelegate {
 public:
  virtual ~VLGuideTableCellViewDelegate() = default;
  virtual void selectedTableCellView(VLButton* button) = 0;
};

// A step dictionary: "name" and "selected" ("YES" / "NO").
using VLGuideStep = QMap<QString, QString>;

// The cell of one step: the arrow that marks the selected step, the step's title and a
// button over the whole row that reports the pointer entering it.
class VLGuideTableCellView : public QWidget, public VLButtonDelegate {
  Q_OBJECT
 public:
  explicit VLGuideTableCellView(QWidget* parent = nullptr);

  void awakeFromNib();
  void configureGuideTableCellView(const VLGuideStep& step, int tag);
  void showHightColor(VLButton* button) override;

  QLabel* arrowImageView() const { return arrowImageView_; }
  QLabel* guideTextField() const { return guideTextField_; }
  VLButton* guideButton() const { return guideButton_; }
  // The name of the arrow picture set up (for checks).
  QString arrowImageName() const { return arrowImageName_; }

  VLGuideTableCellViewDelegate* delegate = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* arrowImageView_;
  QLabel* guideTextField_;
  VLButton* guideButton_;
  QString arrowImageName_;
};

class VLGuideWindowController : public QWidget, public VLGuideTableCellViewDelegate {
  Q_OBJECT
 public:
  explicit VLGuideWindowController(QWidget* parent = nullptr);
  ~VLGuideWindowController() override;

  void windowDidLoad();
  void closeWindow();
  int numberOfRowsInTableView() const { return static_cast<int>(guideTestArray.size()); }
  VLGuideTableCellView* viewForRow(int row);
  void selectedTableCellView(VLButton* button) override;
  void tableViewSelectionDidChange();
  void reloadData();

  QTableWidget* guideTableView() const { return guideTableView_; }
  QLabel* guideImageView() const { return guideImageView_; }
  QWidget* backroundView() const { return backroundView_; }
  // The name of the picture last shown in guideImageView.
  QString guideImageName() const { return guideImageName_; }

  std::vector<VLGuideStep> guideTestArray;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTableWidget* guideTableView_;
  QLabel* guideImageView_;
  QWidget* backroundView_;
  QString guideImageName_;
  bool observing_ = false;
};
