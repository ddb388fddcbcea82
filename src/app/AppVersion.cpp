/*
 * Asks a store for its current version over HTTPS and reduces the answer to a small result code
 * for a progress alert. Loading the alert starts the animation and, depending on its option, the
 * lookup. The lookup builds the address and hands it to a request that deletes itself; the body
 * that comes back is parsed and compared with the running version. The code then goes through the
 * completion and the main queue to the alert's delegate. Option and message are read while the
 * alert loads, so they must be set before that.
 */
#include "app/AppVersion.h"

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <QVBoxLayout>

#include "Utils/VLLog.h"
#include "app/AppSettings.h"
#include "app/VLButtons.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "platform/dispatch.h"

// --- HttpRequest ------------------------------------------------------------------------------

HttpRequest::HttpRequest(QObject* parent) : QObject(parent) {}
HttpRequest::~HttpRequest() = default;

void HttpRequest::httpRequestWithPath(const QString& url, std::function<void(const QByteArray&)> resBlock,
                                      std::function<void(int)> versionBlock, const QString& anchorPath) {
  resBlock_ = std::move(resBlock);
  versionBlock_ = std::move(versionBlock);
  // The early exits below go through here. They run before httpRequestWithPath() returns, so a
  // caller can get its code while still inside the call. Because of deleteLater() the object must
  // live on the heap.
  auto fail = [this](const char* why) {
    VLLOG_ERROR(VLLogUI, "version lookup failed: %s", why);
    auto cb = std::move(versionBlock_);
    deleteLater();
    if (cb) cb(3);
  };

  // The one trust anchor: the pinned certificate. Without it there is no lookup.
  QFile file(anchorPath);
  if (!file.open(QIODevice::ReadOnly)) return fail("the pinned certificate is missing");
  const QByteArray der = file.readAll();
  QList<QSslCertificate> anchors = QSslCertificate::fromData(der, QSsl::Der);
  // fromData() gives an empty list for data it cannot read in the requested format, so a PEM file
  // is accepted as well.
  if (anchors.isEmpty()) anchors = QSslCertificate::fromData(der, QSsl::Pem);
  if (anchors.isEmpty()) return fail("the pinned certificate cannot be read");

  const QUrl qurl(url);
  // QUrl keeps the scheme in lower case, so an address that starts with HTTPS in capitals passes
  // too.
  if (!qurl.isValid() || qurl.scheme() != "https") return fail("the lookup address is not an https address");

  QNetworkRequest request(qurl);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // This limits the time without any transferred bytes, not the whole request. When it runs out,
  // the reply is aborted and still ends in finished().
  request.setTransferTimeout(5000);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
  // The defaults supply the protocol and cipher settings; only the authority list and the verify
  // mode are replaced.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(anchors);  // the system's anchors are not added back
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  request.setSslConfiguration(ssl);

  manager_ = new QNetworkAccessManager(this);
  // The scheme test above sees only the first address. This policy keeps a redirect from leading
  // on to plain http.
  manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  reply_ = manager_->post(request, QByteArray());
  connect(reply_, &QNetworkReply::finished, this, &HttpRequest::finished);
}

void HttpRequest::finished() {
  QNetworkReply* reply = reply_;
  if (!reply) return;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // An HTTP error status still counts as an answer. A 404 page, for example, has a status, so its
  // body goes to resBlock_, and a body without a version then gives 2 instead of 3.
  const bool connectionFailed = reply->error() != QNetworkReply::NoError && !status.isValid();
  if (connectionFailed) {
    VLLOG_ERROR(VLLogUI, "version lookup failed: %s", reply->errorString().toUtf8().constData());
    auto cb = std::move(versionBlock_);
    reply->deleteLater();
    deleteLater();
    if (cb) cb(3);
    return;
  }
  const QByteArray body = reply->readAll();
  // The callback is moved to a local and called last, after both deletions are scheduled, so it
  // does not depend on the members of this object.
  auto cb = std::move(resBlock_);
  reply->deleteLater();
  deleteLater();
  if (cb) cb(body);
}

// --- AppVersion -------------------------------------------------------------------------------

QString AppVersion::shortVersionString() { return QStringLiteral(TAVIK_APP_SHORT_VERSION); }

// Only a difference counts, not which version is newer. With "3.2.14" running, a store version
// "3.2.15" gives 0 (15 is odd and above 10), "3.2.16" and "3.2.9" give 1, and "3.2.14" gives 2. A
// body that is present but empty fails to parse and also gives 2.
int AppVersion::resultCodeForResponse(const std::optional<QByteArray>& body, const QString& running) {
  if (!body) return 3;
  QString version;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(*body, &error);
  if (error.error == QJsonParseError::NoError && doc.isObject()) {
    const QJsonValue results = doc.object().value("results");
    if (results.isArray() && !results.toArray().isEmpty()) {
      const QJsonValue first = results.toArray().first();
      if (first.isObject() && first.toObject().value("version").isString())
        version = first.toObject().value("version").toString();
    }
  }
  if (version.isEmpty() || version == running) return 2;
  // The last dot-separated component, read as an integer from its leading digits.
  const QString last = version.section('.', -1);
  // Reading stops at the first character that is not a digit: "13b" counts as 13, and "beta"
  // leaves 0, which gives 1.
  long long n = 0;
  for (QChar c : last) {
    if (!c.isDigit()) break;
    n = n * 10 + c.digitValue();
    // Bounds the value so that a long run of digits cannot overflow; the parity test then uses the
    // digits read so far.
    if (n > 1000000000LL) break;
  }
  if (n <= 10) return 1;
  return (n % 2 == 1) ? 0 : 1;
}

void AppVersion::getAppVersion(const QString& lookupAddress, const QString& certificatePath,
                               const QString& runningVersion, std::function<void(int)> completion) {
  if (lookupAddress.isEmpty()) {
    // No store address is set: a failed request, without touching the network.
    VLLOG_INFO(VLLogUI, "version lookup skipped: no store address is set");
    // The completion runs before this function returns, so callers must not count on it arriving
    // later.
    if (completion) completion(3);
    return;
  }
  const QString url = QString("%1/lookup?id=%2").arg(lookupAddress).arg(AppSettings::kStoreId);
  // It has no parent and is not kept here, because the request deletes itself when it ends.
  auto* request = new HttpRequest();
  // Both callbacks need the one completion, so they share it. The request calls just one of them.
  auto done = std::make_shared<std::function<void(int)>>(std::move(completion));
  request->httpRequestWithPath(
      url,
      [done, runningVersion](const QByteArray& data) {
        if (*done) (*done)(resultCodeForResponse(data, runningVersion));
      },
      [done](int code) {
        if (*done) (*done)(code);
      },
      certificatePath);
}

void AppVersion::getAppVersionFromITunes(std::function<void(int)> completion) {
  getAppVersion(QString::fromStdString(AppSettings::storeLookupAddress()),
                QString::fromStdString(AppSettings::storeCertificatePath()), shortVersionString(),
                std::move(completion));
}

// --- VLSliderAlertWindowController ------------------------------------------------------------

VLSliderAlertWindowController::VLSliderAlertWindowController(QWidget* parent) : BaseAlertViewController(parent) {
  setObjectName("VLSliderAlertWindowController");
  setWindowTitle(VLLocalizedText("IDS_CONNECTION_CHECKUPDATES"));
  spinner_.setInterval(100);
  connect(&spinner_, &QTimer::timeout, this, &VLSliderAlertWindowController::spin);
}

VLSliderAlertWindowController::~VLSliderAlertWindowController() = default;

void VLSliderAlertWindowController::windowDidLoad() {
  if (isLoaded() && spinnerLabel_) return;
  ensureLoaded();
  // Tested again because ensureLoaded() may already have run this set-up; going on would add the
  // widgets twice and start a second lookup.
  if (spinnerLabel_) return;
  BaseAlertViewController::windowDidLoad();
  spinnerLabel_ = new QLabel(this);
  spinnerLabel_->setFixedSize(32, 32);
  auto* message = new QLabel(message_, this);
  message->setWordWrap(true);
  QFont f = message->font();
  f.setPointSizeF(13);
  message->setFont(f);
  auto* cancel = VLMakeSecondaryButton(VLLocalizedText("IDS_COMMON_CANCEL"), this);
  cancel->setTitleColor(QColor::fromRgbF(0, 0, 0, 0.6f));
  cancel->setFixedSize(96, 30);
  connect(cancel, &QPushButton::clicked, this, &VLSliderAlertWindowController::cancleButtonClicked);
  auto* row = new QHBoxLayout();
  row->setSpacing(14);
  row->addWidget(spinnerLabel_);
  row->addWidget(message, 1);
  body_->setContentsMargins(24, 22, 24, 18);
  body_->addLayout(row);
  body_->addSpacing(18);
  body_->addWidget(cancel, 0, Qt::AlignRight);
  setFixedSize(380, 130);

  spinner_.start();
  // Shows a picture at once instead of after the first 100 ms.
  spin();
  // Option 1, the default, shows the progress without a lookup.
  if (option_ == 1) return;
  QPointer<VLSliderAlertWindowController> self(this);
  AppVersion::getAppVersionFromITunes([self](int code) {
    // The window and its delegate are tested when the queued block runs, since either may be gone
    // by the time the answer arrives. closeWindow() does not stop the lookup, so a code can still
    // follow a cancel.
    platform::mainQueue()->async([self, code]() {
      if (!self || !self->delegate_) return;
      self->delegate_->checkVersionComplete(code);
    });
  });
}

void VLSliderAlertWindowController::spin() {
  // Steps through the even frames: 2, 4, up to 58, then 0. That is 30 pictures at 100 ms, or 3
  // seconds a turn. Frame 2 gives the name "icon_loading_00002".
  frame_ = (frame_ + 2) % 60;
  if (!spinnerLabel_) return;
  const QImage img = VLImageNamed(QString("icon_loading_000%1").arg(frame_, 2, 10, QChar('0')));
  spinnerLabel_->setPixmap(QPixmap::fromImage(img).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// The widget itself is not closed here; that is left to the delegate.
void VLSliderAlertWindowController::closeWindow() {
  spinner_.stop();
  if (delegate_) delegate_->cancelButtonClicekd();
}

void VLSliderAlertWindowController::closeEvent(QCloseEvent* event) {
  // Only a close that comes from the window system, such as the title bar button, counts as a
  // cancel. A close() made by the program must not tell the delegate that the user cancelled.
  if (event->spontaneous()) closeWindow();
  spinner_.stop();
  event->accept();
}
