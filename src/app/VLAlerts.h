#pragma once
// The system's own alert windows: the common base (grey background, closes itself when the
// phone is pulled out), the button alert with up to three buttons, an apply-to-all checkbox
// and an option code, the titled alert, the delete prompt and the button-less notice.
// All run application-modal and centred, never as sheets.

#include <QCheckBox>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/AppNotifications.h"

class VLImageButton;
class QVBoxLayout;

// The arithmetic of the button alert's layout (all in points).
struct VLButtonAlertLayout {
  float checkBoxWidth = 0;
  float leftButtonWidth = 0;  // the `leftButton` outlet: otherButtonTitle
  float buttonWidth = 0;      // the `button` outlet: leftButtonTitle
  float anotherWidth = 0;     // the `anotherButton` outlet: rightButtonTitle
  float rowWidth = 0;
  double windowWidth = 0;
  double messageWidth = 0;
  double labelHeight = 0;
};
// Measures the titles and the message and computes the widths and heights; a missing title
// measures 0, buttons are at least 80 wide, the window at least 400.
VLButtonAlertLayout VLComputeButtonAlertLayout(const QString& checkBoxTitle, const QString& leftButtonTitle,
                                               const QString& rightButtonTitle, const QString& otherButtonTitle,
                                               const QString& message, const QFont& checkBoxFont,
                                               double checkBoxHeight, const QFont& messageFont);
// The titled alert's message label height: measured at width 328; below 30 it is 30, else +15.
double VLButtonTitleAlertLabelHeight(const QString& message, const QFont& messageFont);

// Where the texts of a window lie on screen: each shown label's text or picture and each shown
// button, by the part of its rectangle that holds them (a left-aligned line reaches as far as its
// text), in global coordinates. Widgets of other windows (an alert that is the window's child) are
// left out.
std::vector<QRect> VLWindowTextRects(const QWidget* window);
// The top-left corner at which an alert of that size, over that window, covers the least of its
// texts (VLWindowTextRects): inside the window (never over its title), the place nearest the
// window's middle among the best; the middle itself when it covers nothing.
QPoint VLAlertPlaceClearOfTexts(const QWidget* window, const QSize& alert);

class BaseAlertViewController : public QWidget {
  Q_OBJECT
 public:
  explicit BaseAlertViewController(QWidget* parent = nullptr);
  ~BaseAlertViewController() override;

  // Sets the window up from the properties; runs once, on the first centring or showing.
  void ensureLoaded();
  bool isLoaded() const { return loaded_; }
  // Centred on the screen; where that lies over another window of the application (the main
  // window behind the alert), placed over that window as placeOver does, so its texts stay readable.
  void centreOnScreen();
  // Over another window on screen (a progress window whose task asks or reports): at least as
  // large as that window and centred on it, so no strip of it shows beside the alert. Without
  // one shown, centreOnScreen.
  void centreOver(const QWidget* below);
  // Over a window whose texts stay readable: inside it (never over its title), where the alert
  // covers the least of its texts (labels, their pictures and the buttons' titles), nearest its
  // middle (VLAlertPlaceClearOfTexts). Without a window shown, centreOnScreen.
  void placeOver(const QWidget* window);

  // The common close step: unbinds import, export and delete, hides the toolbar's back
  // button, empties the data cache, closes the window and ends the current modal loop.
  virtual void closeWindow();

  // The phone was pulled out: the waiting answer is released with "cancel", then the alert
  // closes itself.
  void pulledOut();

 protected:
  virtual void windowDidLoad();
  // Releases whoever waits for this alert's answer with "cancel" (once).
  virtual void answerCancel() {}
  void showEvent(QShowEvent* event) override;
  // Every alert draws its own edge: without the window manager's frame a white alert would
  // otherwise melt into the white list behind it.
  void paintEvent(QPaintEvent* event) override;

  QVBoxLayout* body_ = nullptr;

 private:
  bool loaded_ = false;
  VLNotify::Token pullOutObserver_;
};

class VLButtonAlertWindowControllerDelegate {
 public:
  virtual ~VLButtonAlertWindowControllerDelegate() = default;
  virtual void windowCloseButtonClicked(int option) { (void)option; }
  virtual void leftButtonClicked(int option, bool checkBox) { (void)option, (void)checkBox; }
  virtual void rightButtonClicked(int option, bool checkBox) { (void)option, (void)checkBox; }
  virtual void anotherButtonClicked(int option, bool checkBox) { (void)option, (void)checkBox; }
  // The alert was closed by a pull-out before the user answered: a task waiting for the
  // answer must be released with "cancel". The alert has closed itself already.
  virtual void alertCancelled(int option) { (void)option; }
};

class VLButtonAlertWindowController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLButtonAlertWindowController(QWidget* parent = nullptr);

  QString title;  // a heading over the message; empty shows none
  QString message;
  QString leftButtonTitle;   // the `button` button; empty hides it
  QString rightButtonTitle;  // the `anotherButton` button, the default one; empty hides it
  QString otherButtonTitle;  // the `leftButton` button; empty hides it
  bool isShowCheckBox = false;
  int option = 0;
  VLButtonAlertWindowControllerDelegate* delegate = nullptr;

  const VLButtonAlertLayout& layoutResult() const { return layout_; }
  QCheckBox* checkBoxButton() const { return checkBox_; }
  VLImageButton* button() const { return button_; }
  VLImageButton* anotherButton() const { return anotherButton_; }
  VLImageButton* leftButton() const { return leftButton_; }
  QLabel* messageTextField() const { return messageLabel_; }
  // The heading (null until the window has loaded or when it has no title).
  QLabel* titleTextField() const { return titleLabel_; }

  void buttonClicked();
  void anotherButtonClicked();
  void leftButtoncCliked();
  // The close box: the delegate hears windowCloseButtonClicked; the window closes.
  bool windowShouldClose();

 protected:
  void windowDidLoad() override;
  void answerCancel() override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool checked() const;
  VLButtonAlertLayout layout_;
  QLabel* titleLabel_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QCheckBox* checkBox_ = nullptr;
  VLImageButton* button_ = nullptr;
  VLImageButton* anotherButton_ = nullptr;
  VLImageButton* leftButton_ = nullptr;
  bool answered_ = false;
};

class VLButtonTitleWindowControllerDelegate {
 public:
  virtual ~VLButtonTitleWindowControllerDelegate() = default;
  // Each answers whether it handled the call (false: the delegate does not answer it).
  virtual bool buttonTitleViewLeftButtonClicked(bool checkBox) { (void)checkBox; return false; }
  virtual bool buttonTitleViewRightButtonClicked(bool checkBox) { (void)checkBox; return false; }
  virtual bool buttonTitleViewCloseButtonClicekd(bool checkBox) { (void)checkBox; return false; }
  // Closed by a pull-out before an answer: release the waiting task with "cancel".
  virtual void buttonTitleViewCancelled() {}
};

class VLButtonTitleWindowController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLButtonTitleWindowController(QWidget* parent = nullptr);
  QString title, message, leftButtonTitle, rightButtonTitle;
  bool isShowCheckbox = false;
  VLButtonTitleWindowControllerDelegate* delegate = nullptr;
  double labelHeight() const { return labelHeight_; }

  void leftButtonClicked();
  void cancelButtonClicked();
  // The close box: the delegate's close answer, or else the window closes and the loop ends.
  bool windowShouldClose();

 protected:
  void windowDidLoad() override;
  void answerCancel() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* titleLabel_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QCheckBox* checkBox_ = nullptr;
  VLImageButton* left_ = nullptr;
  VLImageButton* right_ = nullptr;
  double labelHeight_ = 0;
  bool answered_ = false;
  bool closingByButton_ = false;
};

// The restore page's delete confirmation, answered through a completion callback (YES when
// the user confirmed). The callback runs once at most.
class VLPromptViewController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLPromptViewController(QWidget* parent = nullptr);
  std::function<void(bool)> completedHandler;

  void deleteBtnClciked();
  void cancelBtnClicked();
  void dismissAlertViewController();
  // The close box: the loop ends and the completion answers NO.
  bool windowShouldClose();

 protected:
  void windowDidLoad() override;
  void answerCancel() override;
  void closeEvent(QCloseEvent* event) override;
  // Return and Enter answer Cancel, the safe default of a delete question; Escape too.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void finish(bool confirmed);
  bool answered_ = false;
  bool closingByButton_ = false;
};

// A message without buttons; the screen that shows it removes it.
class VLNoButtonPureAlertWindowController : public QWidget {
  Q_OBJECT
 public:
  explicit VLNoButtonPureAlertWindowController(QWidget* parent = nullptr);
  void setAlertMessage(const QString& message);
  QString alertMessage() const { return label_->text(); }

 private:
  QLabel* label_ = nullptr;
};

// A message with two buttons and two callbacks; nothing in the system shows it.
class VLAlertWindowController : public QWidget {
  Q_OBJECT
 public:
  explicit VLAlertWindowController(QWidget* parent = nullptr) : QWidget(parent, Qt::Dialog) {}
  QString alertMessage, firstButtonTitle, secondButtonTitle;
  std::function<void()> firstButtonClickedBlock, secondButtonClickedBlock;
  void setFirstButtonClickedBlock(std::function<void()> b) { firstButtonClickedBlock = std::move(b); }
  void setSecendButtonClickedBlock(std::function<void()> b) { secondButtonClickedBlock = std::move(b); }
};
