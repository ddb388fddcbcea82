#pragma once
// The connection guide window: four steps for enabling the phone's debugging link, each with a
// title, a text and an animated demonstration; the VDB guide and the ADB guide, with a link
// from the second VDB step to the ADB guide and a back button on the first ADB step.

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "connection_ui/guide/VLGuideAnimationView.h"

struct VLGuideModel {
  QString title;
  QString content;
  QString link;
  QString animationClass;
};

class VLGuideSegmentProtocol {
 public:
  virtual ~VLGuideSegmentProtocol() = default;
  virtual void selectedGuideStep(long long index) = 0;
};

class VLStepGuideViewProtocol {
 public:
  virtual ~VLStepGuideViewProtocol() = default;
  virtual void adbLinkDidClick() = 0;
};

// The row of numbered round step buttons (tag 100 + index) joined by short lines.
class VLGuideSegment : public QWidget {
  Q_OBJECT
 public:
  explicit VLGuideSegment(QWidget* parent = nullptr);
  VLGuideSegmentProtocol* delegate = nullptr;
  long long selectedIndex() const { return selectedIndex_; }
  void creatGuideStep(long long count);
  void setSelectedIndex(long long index);
  void buttonClicked(QPushButton* button);
  QPushButton* buttonAt(long long index) const;

 private:
  long long selectedIndex_ = -1;
  std::vector<QPushButton*> buttons_;
};

// One step: title, text, the link (when any), the scene or the install picture, and the
// replay button.
class VLStepGuideViewController : public QWidget, public VLGuideAnimationViewProtocol {
  Q_OBJECT
 public:
  VLStepGuideViewController(const VLGuideModel& model, VLStepGuideViewProtocol* delegate, QWidget* parent = nullptr);
  ~VLStepGuideViewController() override;
  const VLGuideModel& guideModel() const { return model_; }
  VLGuideAnimationView* animationViewController() const { return scene_; }
  QPushButton* refreshButton() const { return refresh_; }
  QLabel* linkTextView() const { return link_; }
  QLabel* guideImageView() const { return image_; }
  QLabel* titleLabel() const { return title_; }
  // The "Install" label on the install picture's button (last step only; null otherwise).
  QLabel* installSubmit() const { return installSubmit_; }

  void startAnimationButtonClick();
  void guideAnimationDidFinish() override;
  void textViewLinkTextClicked();

 private:
  VLGuideModel model_;
  VLStepGuideViewProtocol* delegate_;
  QPointer<VLGuideAnimationView> scene_;
  QPushButton* refresh_ = nullptr;
  QLabel* link_ = nullptr;
  QLabel* image_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* installSubmit_ = nullptr;
};

class VLVDBGuideWindowController : public QWidget, public VLStepGuideViewProtocol, public VLGuideSegmentProtocol {
  Q_OBJECT
 public:
  explicit VLVDBGuideWindowController(QWidget* parent = nullptr);

  enum ActionType { kActionNone = 0, kActionBackward = 100, kActionForward = 101 };

  bool isADBGuide() const { return isADBGuide_; }
  void setIsADBGuide(bool adb);
  long long vdbIndex() const { return vdbIndex_; }
  long long adbIndex() const { return adbIndex_; }
  void setVdbIndex(long long index);
  void setAdbIndex(long long index);
  void changeIndex(long long delta);
  long long actionType() const { return actionType_; }

  void backButtonClick();
  void frontButtonClick();
  void nextButtonClick();
  void adbLinkDidClick() override;
  void selectedGuideStep(long long index) override;
  void guideUserOpenUSBSwitch();
  void centreOnScreen();

  const std::vector<VLGuideModel>& vdbStepList() const { return vdbSteps_; }
  const std::vector<VLGuideModel>& adbStepList() const { return adbSteps_; }
  VLStepGuideViewController* stepGuideViewController() const { return step_; }
  VLGuideSegment* guideSegment() const { return segment_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* frontButton() const { return front_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* doneButton() const { return done_; }

 protected:
  // Escape closes the window, as a desktop window's close box does; its steps stay as they are.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void configureStepDataSource();
  void configureButton();
  void showStepViewWithModel(const VLGuideModel& model);

  QWidget* contentView_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* front_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* done_ = nullptr;
  VLGuideSegment* segment_ = nullptr;
  std::vector<VLGuideModel> vdbSteps_, adbSteps_;
  bool isADBGuide_ = false;
  long long vdbIndex_ = 0;
  long long adbIndex_ = 0;
  long long actionType_ = kActionNone;
  QPointer<VLStepGuideViewController> step_;
};
