#pragma once
// The base of the connection pages, the registry through which every page of the flow goes
// back to the USB connect page, and the two small pages around it: the connection-error page
// and the disconnected page.

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/AppNotifications.h"
#include "app/VLButtons.h"
#include "app/VLViewController.h"

class VLUsbConnectViewController;

// The connection pages that fill the main window before a phone is connected.
class VLConnectBaseViewController : public VLViewController {
  Q_OBJECT
 public:
  explicit VLConnectBaseViewController(QWidget* parent = nullptr);
};

// Holds the USB connect page for the life of the process.
class VLViewControllerTools {
 public:
  static VLViewControllerTools& shareInstance();
  VLUsbConnectViewController* usbController() const { return guard_ ? usbController_ : nullptr; }
  void setUsbController(VLUsbConnectViewController* page);
  // Presents the USB connect page (when there is one).
  void presentUsbController();

 private:
  VLViewControllerTools() = default;
  VLUsbConnectViewController* usbController_ = nullptr;
  QPointer<QObject> guard_;
};

// The connection-failed page: two hints and a reconnect button.
class NSConnectionErrorViewController : public VLConnectBaseViewController {
  Q_OBJECT
 public:
  explicit NSConnectionErrorViewController(QWidget* parent = nullptr);

  QLabel* connectionFaildReason() const { return reason_; }
  QLabel* connectionFaildTextField() const { return title_; }
  QLabel* methodOneTextField() const { return methodOne_; }
  QLabel* methodTwoTextField() const { return methodTwo_; }
  VLStateButton* retryConnectButton() const { return retry_; }

  void retryConnectClick();
  void devicePullOut();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QLabel* reason_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* methodOne_ = nullptr;
  QLabel* methodTwo_ = nullptr;
  VLStateButton* retry_ = nullptr;
  VLNotify::Token pullOut_;
};

// Shown after the user disconnected the phone from the main page.
class VLDisConnectedViewController : public VLViewController {
  Q_OBJECT
 public:
  explicit VLDisConnectedViewController(QWidget* parent = nullptr);
  QPushButton* reConnectionButton() const { return button_; }
  QLabel* disConnectedTextField() const { return text_; }
  void reConnectionButtonClicked();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QPushButton* button_ = nullptr;
  QLabel* text_ = nullptr;
};

// A label with the page's standard look (title or body text).
QLabel* VLMakeTitleLabel(const QString& text, QWidget* parent, int pointSize = 20);
QLabel* VLMakeBodyLabel(const QString& text, QWidget* parent, int pointSize = 13);
QLabel* VLMakePictureLabel(const QString& imageName, QWidget* parent);
