#pragma once
// The privacy-policy documents and their window. VLGetAgreement works out the language and
// country codes of the interface language and the document to show: a downloaded one in the
// Documents folder first, else the installed one for that language and country, else the
// installed English one. Its update path (which nothing in the running system starts) asks
// the account server for a newer document and unpacks it in-process.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/AgreementAnswer.h"

class QNetworkAccessManager;
class VLCloseWindowDelegate;

class VLGetAgreement : public QObject {
  Q_OBJECT
 public:
  VLGetAgreement();
  ~VLGetAgreement() override;

  // Status given to the update callback: 0 unchanged, 1 a newer document was installed,
  // 2 failure; with the path of the document to show.
  using Callback = std::function<void(int status, const QString& path)>;

  static QStringList languageList();
  static QString prefixCode(const QString& text);
  static std::optional<QString> countryCodeOfzh(const QString& text);
  static std::optional<QString> countryCodeOfen(const QString& text);
  static std::optional<QString> countryCodeOfpt(const QString& text);
  static std::optional<QString> countryCodeOfes(const QString& text);

  // The text the codes come from: the list entry at `index` during the update walk, else the
  // interface language.
  QString sourceText() const;
  QString languageCode() const;
  std::optional<QString> countryCode() const;
  QString documentKey() const;
  QString versionKey() const;

  QString lastRevisionFilePath() const;
  QString installFilePath() const;
  QString finalFilePath() const;

  // --- Update path ---
  void updateAllAgreement();
  void getAllAgreement(int unused);
  void checkAgreementWithLastRevision(Callback callback);
  // The request body.
  QByteArray requestBody() const;
  // Handles the server's answer (HTTP status and body).
  void handleAnswer(int httpStatus, const QByteArray& body);
  void compareVersion();
  void updateAgreementToLastRevision();
  void writeLocalVersion();
  std::optional<QString> installAgreementVersion() const;
  std::optional<QString> localAgreementVersion() const;
  bool parseHttpData(const QByteArray& data);

  bool allFlag = false;
  int index = 0;
  QString version, agreementVer, agreementContent;

  // Overrides for tests: the server address and certificate.
  void setServerAddress(const QString& address) { serverAddress_ = address; }
  void setCertificatePath(const QString& path) { certificatePath_ = path; }

 private:
  void finish(int status, const QString& path);
  Callback callback_;
  QString serverAddress_;
  QString certificatePath_;
  QNetworkAccessManager* manager_ = nullptr;
};

class VLPrivacyWindowController : public QWidget {
  Q_OBJECT
 public:
  explicit VLPrivacyWindowController(QWidget* parent = nullptr);
  VLCloseWindowDelegate* delegate = nullptr;
  QString documentPath() const { return path_; }
  QString shownHtml() const;
  void closeWindowCliked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTextBrowser* web_ = nullptr;
  QString path_;
  bool closingByButton_ = false;
};
