#pragma once
// The debugging authorization sheet: tells the user to allow this computer on the phone's own
// prompt (ADB or VDB wording), checks the current device every second and closes itself as
// soon as it is no longer unauthorised. A button asks the phone to prompt again.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

class VLUsbAuthorizationWindowControllerDelegate {
 public:
  virtual ~VLUsbAuthorizationWindowControllerDelegate() = default;
  virtual void closeUsbAuthorizationWindow() = 0;
};

class VLUsbAuthorizationWindowController : public QWidget {
  Q_OBJECT
 public:
  // The example key fingerprint of the ADB wording: 15 upper-case hex pairs.
  static constexpr const char* kExampleFingerprint = "3A:7F:C2:19:E4:5B:08:D6:91:2C:AF:63:B7:0E:54";

  explicit VLUsbAuthorizationWindowController(bool isVDB, VLUsbAuthorizationWindowControllerDelegate* delegate,
                                              QWidget* parent = nullptr);
  ~VLUsbAuthorizationWindowController() override;

  bool isVDB() const { return isVDB_; }
  QTimer* authTimer() const { return authTimer_; }
  // Stops and forgets the 1-second check (the presenter does it before replacing the sheet).
  void invalidateAuthTimer();
  void setDelegate(VLUsbAuthorizationWindowControllerDelegate* d) { delegate_ = d; }

  QLabel* keyTextField() const { return keyText_; }
  QLabel* tipsTextField() const { return tipsText_; }
  QLabel* agreeTextField() const { return agreeText_; }
  QLabel* authorizationTextField() const { return authorizationText_; }
  QPushButton* tipButton() const { return tipButton_; }
  QPushButton* confirmButton() const { return confirmButton_; }
  QLabel* confirmAlready() const { return confirmAlready_; }

  void authHeartBeat();
  void notExistButtonClick();
  void conformButtonClick();
  void closeAuthWindow();
  void centreOnParent();

  // The key line of the ADB wording for a localised text with "%1".
  static QString keyLineText(const QString& localised, bool rightToLeft);

 private:
  void windowDidLoad();
  void setWarmPageStyle();
  void setConstantForControls();

  bool isVDB_;
  VLUsbAuthorizationWindowControllerDelegate* delegate_;
  QTimer* authTimer_ = nullptr;
  bool notExistButtonFlg_ = false;
  QWidget* tipView_ = nullptr;
  QLabel* conncetPhoneText_ = nullptr;
  QLabel* authorizationText_ = nullptr;
  QLabel* tipsText_ = nullptr;
  QLabel* keyText_ = nullptr;
  QLabel* agreeText_ = nullptr;
  QLabel* cancelText_ = nullptr;
  QLabel* confirmText_ = nullptr;
  QPushButton* tipButton_ = nullptr;
  QPushButton* confirmButton_ = nullptr;
  QLabel* confirmAlready_ = nullptr;
};
