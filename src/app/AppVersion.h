#pragma once
// The store version check: a small progress alert that runs it, the lookup that turns the
// store's answer into a result code, and one HTTPS request whose server chain must lead to
// the pinned certificate file (there is no fallback to the server's own certificate).
//
// Result codes: 0 the store's version differs and its last component is an odd number above
// 10; 1 it differs otherwise; 2 it is the running version or the answer has no version;
// 3 the request failed (no network, time-out, refused, or the pin did not hold).

#include <QByteArray>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "app/VLAlerts.h"

class QNetworkAccessManager;
class QNetworkReply;
class VLImageButton;

class HttpRequest : public QObject {
  Q_OBJECT
 public:
  explicit HttpRequest(QObject* parent = nullptr);
  ~HttpRequest() override;
  // POSTs an empty body to the URL (time-out 5 s, no cache). The data callback gets the body
  // when loading finished; the code callback gets 3 when the connection failed. The object
  // deletes itself after calling one of them.
  void httpRequestWithPath(const QString& url, std::function<void(const QByteArray&)> resBlock,
                           std::function<void(int)> versionBlock, const QString& anchorCertificatePath);

 private:
  void finished();
  QNetworkAccessManager* manager_ = nullptr;
  QPointer<QNetworkReply> reply_;
  std::function<void(const QByteArray&)> resBlock_;
  std::function<void(int)> versionBlock_;
};

class AppVersion {
 public:
  // The code for a lookup answer (null: no data arrived) against the running version.
  static int resultCodeForResponse(const std::optional<QByteArray>& body, const QString& runningVersion);
  // Runs the store lookup; the completion runs once, on the main thread.
  static void getAppVersionFromITunes(std::function<void(int)> completion);
  // The same against a given lookup address, certificate and running version (tests).
  static void getAppVersion(const QString& lookupAddress, const QString& certificatePath,
                            const QString& runningVersion, std::function<void(int)> completion);
  // The running version ("CFBundleShortVersionString").
  static QString shortVersionString();
};

class VLSliderAlertWindowControllerDelegate {
 public:
  virtual ~VLSliderAlertWindowControllerDelegate() = default;
  // Answers whether the delegate takes the code (false: it does not answer this call).
  virtual bool checkVersionComplete(int code) { (void)code; return false; }
  virtual void cancelButtonClicekd() {}
};

class VLSliderAlertWindowController : public BaseAlertViewController {
  Q_OBJECT
 public:
  explicit VLSliderAlertWindowController(QWidget* parent = nullptr);
  ~VLSliderAlertWindowController() override;

  void setOption(int option) { option_ = option; }
  int option() const { return option_; }
  void setDelegate(VLSliderAlertWindowControllerDelegate* delegate) { delegate_ = delegate; }
  VLSliderAlertWindowControllerDelegate* delegate() const { return delegate_; }
  void setMessage(const QString& message) { message_ = message; }
  bool isSpinning() const { return spinner_.isActive(); }
  // Loads the window (sets it up and, unless the option is 1, starts the check).
  void windowDidLoad() override;
  // Replaces the alerts' common close step: stops the spinner and tells the delegate.
  void closeWindow() override;
  void cancleButtonClicked() { closeWindow(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void spin();
  int option_ = 1;
  VLSliderAlertWindowControllerDelegate* delegate_ = nullptr;
  QString message_;
  QLabel* spinnerLabel_ = nullptr;
  QTimer spinner_;
  int frame_ = 0;
  bool closing_ = false;
};
