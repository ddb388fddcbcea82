#pragma once
// The verify-code window: the user types the 8-digit code the phone shows; from it the window
// computes the salt and the proof (neither holds the code), stores them with the computer's
// name in the connection manager and hands over to the connection flow. A refusal from the
// phone ("AUTH_CODE_VERIFY_FAILURE") brings the user back with an error line.
//
// VLEncryptionTools holds the random, key-derivation and HMAC routines of the proof.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/AppNotifications.h"

class VLSubTextField;

class VLEncryptionTools {
 public:
  static VLEncryptionTools& encryPtion();
  // 32 lower-case hex digits of a random value (built from a random number below 10^8).
  std::string security16Number();
  // The same from a given number (the steps after the random draw).
  static std::string security16NumberFrom(uint32_t n);
  // 64 lower-case hex digits of PBKDF2-HMAC-SHA1 (UTF-8 password, salt through bytesStr).
  static std::string PBKDF2(const std::string& password, const std::string& salt, int rounds);
  // 64 lower-case hex digits of HMAC-SHA256 (UTF-8 key and message).
  static std::string hmac256(const std::string& key, const std::string& text);
  static std::vector<uint8_t> bytesStr(const std::string& text);
  static int ten(const std::string& pair);
};

class VLAuthCodeConnectWindowController : public QWidget {
  Q_OBJECT
 public:
  static VLAuthCodeConnectWindowController* shareInstance();

  std::function<void()> blockStartConnecting;
  void setBlockStartConnecting(std::function<void()> block) { blockStartConnecting = std::move(block); }
  bool verifyCodeCheckFailure() const { return verifyCodeCheckFailure_; }
  void setVerifyCodeCheckFailure(bool value) { verifyCodeCheckFailure_ = value; }

  QLabel* errorTip() const { return errorTip_; }
  QPushButton* startConnectBtn() const { return startConnectBtn_; }
  VLSubTextField* inputTextField() const { return input_; }
  QLabel* tipTF() const { return tip_; }

  void verifyCodeChange();
  static bool deptNumInputShouldNumber(const std::string& text);
  void startConnect();
  void textFieldPressKeyBoardEnter();
  void startConnectBtnDisable();
  void startConnectBtnEnable();
  // "AUTH_CODE_VERIFY_FAILURE" (on the main thread): refused says whether the phone answered
  // the proof with false.
  void showUSBConnectView(bool refused);
  // Over a shown main window the window hangs where its sheets do, above the page's heading;
  // without one it is centred on the screen.
  void centreOnScreen();

  // The computer's name sent with the proof: the login name, then the machine's model.
  static std::string getPCName();
  static std::string pcNameFrom(const std::string& login, const std::string& model);
  // The user's login name, and the computer's model name as the firmware gives it ("" when it
  // gives none).
  static std::string loginName();
  static std::string computerModel();
  // The model name without the line break and blanks that end it.
  static std::string trimmedModel(std::string model);

 signals:
  // The user typed into the code field (the phone's code is on screen).
  void codeEdited();
  // The user closed the window (its close box), not the window closing itself.
  void closedByUser();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  VLAuthCodeConnectWindowController();
  void windowDidLoad();
  void initUI();

  bool verifyCodeCheckFailure_ = false;
  QLabel* errorTip_ = nullptr;
  QPushButton* startConnectBtn_ = nullptr;
  VLSubTextField* input_ = nullptr;
  QLabel* tip_ = nullptr;
  VLNotify::Token failureObserver_;
};
