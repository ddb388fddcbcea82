/*
 * Picks the privacy-policy document for the interface language, can fetch a newer one over HTTPS,
 * and shows the chosen one in a window. Language and country codes form two keys, one for file
 * names and one for version records. An update runs from request to answer, version comparison,
 * unpacking and recording, and its outcomes leave through finish with a status and the document to
 * show. The window uses only the lookup half, and ends its modal session whichever way it is
 * closed.
 */
#include "app/VLPrivacy.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Utils/VLLog.h"
#include "Utils/VLPropertyList.h"
#include "app/AppResources.h"
#include "app/AppSettings.h"
#include "app/VLButtons.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "platform/run_leftovers.h"
#include "platform/standard_folders.h"

namespace {

// Languages whose keys carry no country. The lookup uses two-letter prefixes, so "fil" is looked
// up as "fi", which is listed as well.
const QStringList kNoCountry = {"ar", "bs", "bg", "ca", "hr", "cs", "da", "nl", "et", "fa", "fi",
                                "fr", "de", "el", "he", "hi", "hu", "id", "it", "ja", "ko", "lv",
                                "lt", "mk", "ms", "nb", "pl", "ro", "ru", "sr", "sk", "sl", "sv",
                                "th", "tr", "uk", "ur", "vi", "be", "bn", "fil", "jv", "ne"};
// Languages tied to one country; "eu" and "gl" both map to ES.
const std::map<QString, QString> kCountryByPrefix = {
    {"az", "AZ"}, {"eu", "ES"}, {"gl", "ES"}, {"ka", "GE"}, {"km", "KH"}, {"si", "LK"},
    {"bo", "CN"}, {"uz", "UZ"}, {"kk", "KZ"}, {"lo", "LA"}, {"my", "MM"}};

QString documents() { return QString::fromStdString(platform::documentsDirectory()); }

// The version recorded under `key` in a property-list file of versions; none when the file is
// missing or unreadable, or holds no text under that key.
std::optional<QString> recordedVersion(const QString& path, const QString& key) {
  const auto values = VLPropertyList::readFile(QFile::encodeName(path).toStdString());
  // Readable content that is not a dictionary counts as having no record, like a missing file.
  if (!values || !values->is_object()) return std::nullopt;
  const auto it = values->find(key.toStdString());
  if (it == values->end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// --- VLGetAgreement ---------------------------------------------------------------------------

VLGetAgreement::VLGetAgreement() = default;
VLGetAgreement::~VLGetAgreement() = default;

QStringList VLGetAgreement::languageList() {
  return {"ar", "az", "eu", "bs", "bg", "ca", "hr", "cs", "da", "nl", "en", "et", "fa",
          "fi", "fr", "gl", "ka", "de", "el", "he", "hi", "hu", "id", "it", "ja", "km",
          "ko", "lv", "lt", "mk", "ms", "nb", "pl", "pt", "ro", "ru", "sr", "zh", "si",
          "sk", "sl", "es", "sv", "th", "tr", "uk", "ur", "uz", "vi", "bo", "my", "be",
          "bn", "fil", "kk", "lo", "ne", "jv", "zh-Hant-HK", "zh-Hant-TW", "en-GB", "pt-BR", "es-US"};
}

// Cuts a tag to its first two letters, "zh-Hant-HK" to "zh"; shorter text is returned whole.
QString VLGetAgreement::prefixCode(const QString& text) { return text.size() > 2 ? text.left(2) : text; }

std::optional<QString> VLGetAgreement::countryCodeOfzh(const QString& t) {
  if (t.contains("zh-Hant-HK")) return QString("HK");
  if (t.contains("zh-Hant-TW")) return QString("TW");
  return QString("CN");
}
// The plain English code is lower-case "us" on purpose: it must match the installed file name
// ending in en_us, and file names can be case-sensitive.
std::optional<QString> VLGetAgreement::countryCodeOfen(const QString& t) {
  return t.contains("en-GB") ? QString("GB") : QString("us");
}
// Brazilian Portuguese gets the bare key "pt", while other Portuguese gets "pt_PT".
std::optional<QString> VLGetAgreement::countryCodeOfpt(const QString& t) {
  if (t.contains("pt-BR")) return std::nullopt;
  return QString("PT");
}
// Only US Spanish carries a country, giving "es_US"; other Spanish uses the bare key "es".
std::optional<QString> VLGetAgreement::countryCodeOfes(const QString& t) {
  if (t.contains("es-US")) return QString("US");
  return std::nullopt;
}

// An index outside the list, like an unset interface language, falls back to "en".
QString VLGetAgreement::sourceText() const {
  if (allFlag) {
    const QStringList list = languageList();
    return index >= 0 && index < list.size() ? list[index] : QString("en");
  }
  const QString lang = VLInterfaceLanguage();
  return lang.isEmpty() ? QString("en") : lang;
}

// Takes the part before the first hyphen and turns an unlisted language into "en". Indonesian and
// Hebrew use the older codes "in" and "iw", so the document and version keys must be spelt that
// way too.
QString VLGetAgreement::languageCode() const {
  const QString part = sourceText().section('-', 0, 0);
  if (!languageList().contains(part)) return "en";
  if (part == "id") return "in";
  if (part == "he") return "iw";
  return part;
}

// The order decides: first the languages without a country, then the fixed table, then the four
// languages with regional variants. What is left gets "us", which agrees with languageCode turning
// unlisted languages into "en", so the document key becomes "en_us".
std::optional<QString> VLGetAgreement::countryCode() const {
  const QString source = sourceText();
  const QString p = prefixCode(source);
  if (kNoCountry.contains(p)) return std::nullopt;
  auto it = kCountryByPrefix.find(p);
  if (it != kCountryByPrefix.end()) return it->second;
  if (source.startsWith("zh")) return countryCodeOfzh(source);
  if (source.startsWith("en")) return countryCodeOfen(source);
  if (source.startsWith("pt")) return countryCodeOfpt(source);
  if (source.startsWith("es")) return countryCodeOfes(source);
  return QString("us");
}

// Joined with an underscore for file names: "zh-Hant-TW" gives "zh_TW".
QString VLGetAgreement::documentKey() const {
  const auto country = countryCode();
  return country ? languageCode() + "_" + *country : languageCode();
}

// Same parts as documentKey but with a hyphen, as the version lists are keyed: "zh-Hant-TW" gives
// "zh-TW". Mixing up the two keys makes lookups miss.
QString VLGetAgreement::versionKey() const {
  const auto country = countryCode();
  return country ? languageCode() + "-" + *country : languageCode();
}

// Creates the folder as a side effect, so the update can move a file to this path directly.
QString VLGetAgreement::lastRevisionFilePath() const {
  const QString folder = documents() + "/tavik_privacy_policy";
  QDir().mkpath(folder);
  return folder + "/tavik_privacy_policy_" + documentKey() + ".html";
}

// Returns an empty path when not even the English document is installed; callers must check for
// that.
QString VLGetAgreement::installFilePath() const {
  const QString own = AppResources::path("privacy/tavik_privacy_policy_" + documentKey() + ".icon_html");
  if (QFileInfo::exists(own)) return own;
  const QString english = AppResources::path("privacy/tavik_privacy_policy_en_us.icon_html");
  return QFileInfo::exists(english) ? english : QString();
}

QString VLGetAgreement::finalFilePath() const {
  const QString downloaded = lastRevisionFilePath();
  if (QFileInfo(downloaded).isFile()) return downloaded;
  return installFilePath();
}

// Setting allFlag makes sourceText read the list entry at index instead of the interface language,
// so the keys, request and file paths follow the walk.
void VLGetAgreement::updateAllAgreement() {
  allFlag = true;
  index = 0;
  getAllAgreement(index);
}

// The argument is ignored; the member index drives the walk. The next language is requested only
// from the callback of the previous one, because the parsed answer and the callback are members
// shared by all checks.
void VLGetAgreement::getAllAgreement(int) {
  checkAgreementWithLastRevision([this](int, const QString&) {
    ++index;
    if (index < languageList().size() - 1) getAllAgreement(index);
  });
}

QByteArray VLGetAgreement::requestBody() const {
  QString body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetAgreementReq><version>01.01</version>"
                 "<agreementID>3</agreementID><agreementOldVer>1.0</agreementOldVer>";
  body += "<languageCode>" + languageCode().toHtmlEscaped() + "</languageCode>";
  body += "<reqClientType>0</reqClientType>";
  // The element is left out entirely for languages without a country. Escaping keeps the codes
  // from breaking the XML.
  if (const auto c = countryCode()) body += "<countryCode>" + c->toHtmlEscaped() + "</countryCode>";
  body += "</GetAgreementReq >";
  return body.toUtf8();
}

void VLGetAgreement::finish(int status, const QString& path) {
  if (callback_) callback_(status, path);
}

// Replaces any callback stored earlier, so run one check at a time per object. The callback can
// fire before this method returns, when the preconditions for a request fail.
void VLGetAgreement::checkAgreementWithLastRevision(Callback callback) {
  callback_ = std::move(callback);
  const QString server =
      serverAddress_.isEmpty() ? QString::fromStdString(AppSettings::agreementServerAddress()) : serverAddress_;
  const QString certPath =
      certificatePath_.isEmpty() ? QString::fromStdString(AppSettings::agreementCertificatePath()) : certificatePath_;
  QFile cert(certPath);
  QList<QSslCertificate> anchors;
  if (cert.open(QIODevice::ReadOnly)) {
    const QByteArray der = cert.readAll();
    anchors = QSslCertificate::fromData(der, QSsl::Der);
    // The certificate file may be binary DER or text PEM; PEM is tried only when DER yields
    // nothing.
    if (anchors.isEmpty()) anchors = QSslCertificate::fromData(der, QSsl::Pem);
  }
  const QUrl url(server + "/AccountServer/IUserInfoMng/getAgreement");
  // Without a certificate to verify against, or with an address that is not https, no request is
  // sent and the caller gets the local document with status 2.
  if (anchors.isEmpty() || url.scheme() != "https") return finish(2, finalFilePath());
  QNetworkRequest request(url);
  request.setTransferTimeout(5000);
  // Bypasses the cache so that the version compared is the server's current one.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml");
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // Replaces the system's certificate authorities: the server's chain must lead to a certificate
  // from the configured file.
  ssl.setCaCertificates(anchors);
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  request.setSslConfiguration(ssl);
  if (!manager_) manager_ = new QNetworkAccessManager(this);
  QNetworkReply* reply = manager_->post(request, requestBody());
  // With this object as context the handler does not run once the object is gone. The reply is
  // released with deleteLater because its own signal is still being delivered.
  connect(reply, &QNetworkReply::finished, this, [this, reply]() {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status means no HTTP answer arrived, for example after a refused connection, a
    // failed TLS handshake or the timeout.
    if (!status.isValid()) return finish(2, finalFilePath());
    handleAnswer(status.toInt(), reply->readAll());
  });
}

void VLGetAgreement::handleAnswer(int httpStatus, const QByteArray& body) {
  if (httpStatus != 200) return finish(2, finalFilePath());
  if (!parseHttpData(body)) return finish(2, finalFilePath());
  compareVersion();
}

// The fields are overwritten even when parsing fails, so read them only after a true result.
bool VLGetAgreement::parseHttpData(const QByteArray& data) {
  VLAgreementAnswer answer;
  const bool ok = VLParseAgreementAnswer(data, answer);
  version = answer.version;
  agreementVer = answer.agreementVer;
  agreementContent = answer.agreementContent;
  return ok;
}

std::optional<QString> VLGetAgreement::localAgreementVersion() const {
  const QString path = documents() + "/tavik_privacy_policy.plist";
  if (!QFileInfo::exists(path)) return std::nullopt;
  return recordedVersion(path, versionKey());
}

std::optional<QString> VLGetAgreement::installAgreementVersion() const {
  return recordedVersion(AppResources::path("privacy/AgreementVersion.plist"), versionKey());
}

// A downloaded version on record takes precedence over the installed one. The test is equality,
// not order: with "1.0" on record, any other version text from the server starts an update, and so
// does having no record.
void VLGetAgreement::compareVersion() {
  if (agreementVer.isEmpty()) return finish(2, finalFilePath());
  std::optional<QString> onRecord = localAgreementVersion();
  if (!onRecord) onRecord = installAgreementVersion();
  if (onRecord && *onRecord == agreementVer) return finish(0, finalFilePath());
  updateAgreementToLastRevision();
}

// Decodes the archive, writes it to disk, unpacks it into a private folder and moves one file to
// its final place. Each failure keeps the version record unchanged and reports status 2.
void VLGetAgreement::updateAgreementToLastRevision() {
  if (agreementContent.isEmpty()) return finish(2, finalFilePath());
  const QByteArray zip = QByteArray::fromBase64(agreementContent.trimmed().toLatin1());
  const QString zipPath = documents() + "/tavik_privacy_policy.zip";
  QDir().mkpath(documents());
  // The archive is unpacked into a fresh folder of its own: a "policyTemp" already in the
  // user's Documents may be the user's, and is neither unpacked into nor removed.
  QByteArray tempName = QFile::encodeName(documents() + "/policyTemp-XXXXXX");
  // mkdtemp writes the generated name over the X's in place, so tempName must stay a modifiable
  // byte array and is read back afterwards.
  if (::mkdtemp(tempName.data()) == nullptr) return finish(2, finalFilePath());
  const QString temp = QFile::decodeName(tempName);
  // Named in the run's mark while it is unpacked into: a run that ends before its clean-up
  // leaves it to the next start, which removes it while it is still that very folder.
  platform::RunMarks::ofThisRun().noteFolder(tempName.toStdString());
  // Every return below must call this first. The folder is removed before its mark is dropped, so
  // a run that dies in between still leaves the mark for the next start.
  auto cleanUp = [&]() {
    QDir(temp).removeRecursively();
    platform::RunMarks::ofThisRun().forgetFolder(tempName.toStdString());
    QFile::remove(zipPath);
  };
  {
    const int fd = ::open(QFile::encodeName(zipPath).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
      cleanUp();
      return finish(2, finalFilePath());
    }
    const ssize_t n = ::write(fd, zip.constData(), static_cast<size_t>(zip.size()));
    ::close(fd);
    // A partial write, as on a full disk, counts as failure, so a truncated archive is never
    // unpacked.
    if (n != zip.size()) {
      cleanUp();
      return finish(2, finalFilePath());
    }
  }
  QString error;
  const bool unpacked = VLExtractZipArchive(zipPath, temp, &error);
  // Sorted by name so that the choice of the first entry is predictable; hidden entries are not
  // listed.
  const QStringList entries = QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
  if (!unpacked || entries.isEmpty()) {
    cleanUp();
    return finish(2, finalFilePath());
  }
  const QString first = temp + "/" + entries.first();
  const QString dest = lastRevisionFilePath();
  // QFile::rename refuses to overwrite, so the earlier download has to go first.
  if (QFileInfo::exists(dest)) QFile::remove(dest);
  if (QFileInfo::exists(first)) VLLog::printLog(1, 3, VLLog::position(__PRETTY_FUNCTION__, __LINE__), "路径存在");
  QString source = first;
  // The archive may hold the document directly or inside a folder. One level is searched: for
  // "policy/a.html" the first entry is "policy" and the source becomes "policy/a.html".
  if (QFileInfo(first).isDir()) {
    const QStringList inner = QDir(first).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    source = inner.isEmpty() ? QString() : first + "/" + inner.first();
  }
  if (source.isEmpty() || !QFileInfo(source).isFile() || !QFile::rename(source, dest)) {
    cleanUp();
    return finish(2, finalFilePath());
  }
  // Recorded only once the document is in place. Done earlier, a failed move would make later
  // checks report "unchanged" for a document that never arrived.
  writeLocalVersion();
  cleanUp();
  finish(1, dest);
}

void VLGetAgreement::writeLocalVersion() {
  const QString path = documents() + "/tavik_privacy_policy.plist";
  // The other languages' versions stay as they were; an unreadable file starts afresh.
  auto values = VLPropertyList::readFile(QFile::encodeName(path).toStdString()).value_or(nlohmann::json::object());
  if (!values.is_object()) values = nlohmann::json::object();
  values[versionKey().toStdString()] = agreementVer.toStdString();
  const std::string text = VLPropertyList::oldStyleText(values);
  // Written to a side file, flushed and then renamed over the real one, so a reader finds either
  // the old list or the complete new one. On failure the old record stays, and the next check sees
  // the difference again.
  const int fd = ::open(QFile::encodeName(path + ".tmp").constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
  if (n >= 0 && static_cast<size_t>(n) == text.size())
    ::rename(QFile::encodeName(path + ".tmp").constData(), QFile::encodeName(path).constData());
  else
    ::unlink(QFile::encodeName(path + ".tmp").constData());
}

// --- VLPrivacyWindowController ----------------------------------------------------------------

VLPrivacyWindowController::VLPrivacyWindowController(QWidget* parent) : QWidget(parent, Qt::Dialog) {
  setObjectName("VLPrivacyWindowController");
  const QString title = VLLocalizedText("IDS_COMMON_TAVIK_PRIVACY_POLICY_MAC");
  setWindowTitle(title);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, VLColor255(243, 243, 243));
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  web_ = new QTextBrowser(this);
  web_->setOpenExternalLinks(true);
  web_->setStyleSheet("QTextBrowser{background:transparent;border:1px solid #888888;padding:10px;}");
  {
    // A temporary object with allFlag unset, so the path follows the interface language; it is
    // needed only for this lookup.
    VLGetAgreement agreement;
    path_ = agreement.finalFilePath();
  }
  QFile file(path_);
  if (!path_.isEmpty() && file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString html = decoder.decode(bytes);
    // Bytes that are not valid UTF-8 leave the page empty instead of showing garbled text.
    if (!decoder.hasError()) {
      // Lets relative references in the document resolve against its own folder; it must be set
      // before the HTML is loaded.
      web_->setSearchPaths({QFileInfo(path_).absolutePath()});
      web_->setHtml(html);
    }
  }
  layout->addWidget(web_, 1);
  auto* close = VLMakePrimaryButton(VLLocalizedText("IDS_COMMON_UNDERSTOOD"), this);
  close->setFixedSize(120, 30);
  connect(close, &QPushButton::clicked, this, &VLPrivacyWindowController::closeWindowCliked);
  layout->addSpacing(12);
  layout->addWidget(close, 0, Qt::AlignHCenter);
  resize(680, 560);
}

// Returns the rendered text without markup, despite the name.
QString VLPrivacyWindowController::shownHtml() const { return web_->toPlainText(); }

void VLPrivacyWindowController::closeWindowCliked() {
  if (delegate) delegate->closeWindowCliked();
  // Tells closeEvent that the delegate and the modal session are handled here, so neither is
  // notified twice. It is cleared afterwards so a later close by the close box is still reported.
  closingByButton_ = true;
  close();
  closingByButton_ = false;
  platform::ModalSession::shared().stopModal();
}

void VLPrivacyWindowController::closeEvent(QCloseEvent* event) {
  // Reached by the close box or another outside close; without stopping the session here, the
  // modal loop would go on with no window.
  if (!closingByButton_) {
    if (delegate) delegate->closeWindowCliked();
    platform::ModalSession::shared().stopModal();
  }
  event->accept();
}
