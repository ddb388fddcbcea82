#pragma once
// The page guide: a window that pages through five fixed pages, each with a picture, a
// title and three lines of text, on how to prepare a phone for a USB connection.

#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

#include "app/VLTextFields.h"

// A page dictionary: "title", "content", "comment", "remark", "link", "image".
using VLConnectGuidePage = QMap<QString, QString>;

// One page: the picture and four labels filled from a page dictionary.
class VLConnectGuideViewController : public QWidget {
  Q_OBJECT
 public:
  explicit VLConnectGuideViewController(QWidget* parent = nullptr);

  void viewDidLoad() {}
  // Nothing changes for no page.
  void setRepresentedObject(const std::optional<VLConnectGuidePage>& page);
  const std::optional<VLConnectGuidePage>& representedObject() const { return representedObject_; }

  QLabel* stepImageView() const { return stepImageView_; }
  QLabel* stepTitleLabel() const { return stepTitleLabel_; }
  QLabel* stepContentLabel() const { return stepContentLabel_; }
  QLabel* stepCommentLabel() const { return stepCommentLabel_; }
  VLTextField* stepRemarkLabel() const { return stepRemarkLabel_; }
  QString imageName() const { return imageName_; }

 private:
  QLabel* stepImageView_;
  QLabel* stepTitleLabel_;
  QLabel* stepContentLabel_;
  QLabel* stepCommentLabel_;
  VLTextField* stepRemarkLabel_;
  QString imageName_;
  std::optional<VLConnectGuidePage> representedObject_;
};

class VLPageController;

class VLPageControllerDelegate {
 public:
  virtual ~VLPageControllerDelegate() = default;
  virtual QString identifierForObject(VLPageController* pc, const VLConnectGuidePage& object) = 0;
  virtual QWidget* viewControllerForIdentifier(VLPageController* pc, const QString& identifier) = 0;
  virtual void prepareViewController(VLPageController* pc, QWidget* viewController, const VLConnectGuidePage& object) = 0;
  virtual void pageControllerDidEndLiveTransition(VLPageController* pc) = 0;
};

// Pages through its arranged objects, showing one at a time in a view its delegate makes
// (one view per identifier, reused from page to page).
class VLPageController : public QWidget {
  Q_OBJECT
 public:
  enum TransitionStyle { StackHistory = 0, StackBook = 1, HorizontalStrip = 2 };
  explicit VLPageController(QWidget* parent = nullptr);

  VLPageControllerDelegate* delegate = nullptr;
  TransitionStyle transitionStyle = StackHistory;

  void setArrangedObjects(const std::vector<VLConnectGuidePage>& objects);
  const std::vector<VLConnectGuidePage>& arrangedObjects() const { return arranged_; }
  int selectedIndex() const { return selected_; }
  void setSelectedIndex(int index);
  void navigateForward();
  void navigateBack();
  void completeTransition() {}
  QWidget* selectedViewController() const { return current_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void show(int index);
  std::vector<VLConnectGuidePage> arranged_;
  int selected_ = -1;
  std::map<QString, QPointer<QWidget>> views_;
  QPointer<QWidget> current_;
};

class VLConnectGuideWindowController : public QWidget, public VLPageControllerDelegate {
  Q_OBJECT
 public:
  explicit VLConnectGuideWindowController(QWidget* parent = nullptr);

  void windowDidLoad();
  QString identifierForObject(VLPageController* pc, const VLConnectGuidePage& object) override;
  QWidget* viewControllerForIdentifier(VLPageController* pc, const QString& identifier) override;
  void prepareViewController(VLPageController* pc, QWidget* viewController, const VLConnectGuidePage& object) override;
  void pageControllerDidEndLiveTransition(VLPageController* pc) override;

  VLPageController* pageController() const { return pageController_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* forwardButton() const { return forward_; }
  std::vector<VLConnectGuidePage> pageList;

 private:
  void updateButtons();
  VLPageController* pageController_;
  QPushButton* back_;
  QPushButton* forward_;
};
