#pragma once
// The developer's test panel: a language pop-up that switches the interface language at run
// time, a count stepper, and buttons that bring up the shell's windows and alerts with fixed
// test data or post the "AUTOMATIC_TEST_" notifications. Nothing in the application opens it.

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>

#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLViewController.h"

class VLFirstLoginWindowController;
class VLProtocolWindowController;
class VLPrivacyWindowController;
class VLMainWindowController;
class QPushButton;

// The titles of the test alert for an option code (empty: the button is hidden).
struct VLStubAlertTitles {
  QString leftButtonTitle, rightButtonTitle, otherButtonTitle;
  bool isShowCheckBox = false;
};
VLStubAlertTitles VLStubAlertTitlesForOption(int option, bool checkBox);

class MainStubWindowController : public QWidget, public VLButtonAlertWindowControllerDelegate {
  Q_OBJECT
 public:
  explicit MainStubWindowController(QWidget* parent = nullptr);
  ~MainStubWindowController() override;

  // Language table: titles and codes in table order.
  static const std::vector<std::pair<QString, QString>>& languageTable();
  QComboBox* popUpButton() const { return popUp_; }
  QSpinBox* stepper() const { return stepper_; }
  QLabel* dataCountLabel() const { return dataCount_; }

  void changeLanguageDidChanged();
  void stepperDidChanged();
  void showAlertWindowWithButton(int option, const QString& message, bool checkBox);
  // The file progress alert with "calculating", run modally until it is cancelled.
  void calculationButtonClicked();
  void rightButtonClicked(int option, bool checkBox) override;
  VLButtonAlertWindowController* buttonAlertWindowController() const { return buttonAlert_.get(); }

  // The test notifications' user information.
  static VLNotify::UserInfo testConfirmDict(int action, bool plural);
  void postTestNotification(const char* name, VLNotify::UserInfo info = {});
  // The media records of the test notifications: one with the phone path "AAA.png", or as
  // many as the stepper says without a path.
  VLNotify::Value testMediaData() const;
  VLNotify::Value testMediaDatas() const;

  // The button of an action by its name (for example "guide5ButtonClick"); its tag, when it
  // has one, is the "tag" property.
  QPushButton* button(const QString& action) const;
  // The window's own main window and its pages (made when first needed).
  VLMainWindowController* mainWindowController() const { return mainWindow_.get(); }
  VLViewController* connectingWindowController() const { return connecting_; }
  VLViewController* mainViewController() const { return mainPage_; }
  VLViewController* connectionErrorViewController() const { return errorPage_; }
  QWidget* vdbGuideWindowController() const { return vdbGuide_; }
  QWidget* usbAuthorizationWindowController() const { return usbAuthorization_; }
  QLabel* ldevname() const { return ldevname_; }

  // The main window centred in front, on the main page, with the pictures row selected.
  void showHomeView();

 private:
  QPushButton* addButton(class QGridLayout* grid, int& cell, const QString& action, const QString& title,
                         std::function<void()> action_);
  VLMainWindowController* ownMainWindow();
  void showUsbConnectPage();
  void showMainPageRow(int row);
  void showConnectingState(int code);
  void createGuideWindow(int adbIndex);
  void importAction(bool multi, int tag);

  QComboBox* popUp_ = nullptr;
  QSpinBox* stepper_ = nullptr;
  QLabel* dataCount_ = nullptr;
  QLabel* ldevname_ = nullptr;
  std::unique_ptr<VLButtonAlertWindowController> buttonAlert_;
  QPointer<VLFirstLoginWindowController> firstLogin_;
  QPointer<VLProtocolWindowController> protocol_;
  QPointer<VLPrivacyWindowController> privacy_;
  std::unique_ptr<VLMainWindowController> mainWindow_;
  QPointer<VLViewController> connecting_, mainPage_, errorPage_;
  QPointer<QWidget> vdbGuide_, usbAuthorization_;
  std::map<QString, QPushButton*> buttons_;
  QString currentDir_;
};
