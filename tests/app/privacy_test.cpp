// Privacy-policy documents: the language and country codes, the resolution order
// (downloaded, installed for the key, installed English), the update request, and the update
// path that unpacks its archive in-process, refusing names that leave the folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "app/AppResources.h"
#include "app/VLLocalized.h"
#include "app/VLPrivacy.h"
#include "platform/standard_folders.h"
#include "support/qt_test_environment.h"
#include "support/tls_test_server.h"

namespace {

// Follows a privacy document from the interface language to a file on disk and through an update.
// The language gives a document key, and the key selects a downloaded, installed or English file.
// An update passes an XML answer holding a Base64 zip to handleAnswer(), which reports through the
// callback given earlier to checkAgreementWithLastRevision(): 1 for a new document, 0 for nothing
// to do, 2 for failure. The fixture supplies a temporary resources folder and clears earlier
// downloads from the shared Documents folder.
QString documents() { return QString::fromStdString(platform::documentsDirectory()); }

// Creates missing parent folders and replaces an existing file. A failed ASSERT leaves this helper
// only, so the calling test carries on.
void writeFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// A zip archive made with libarchive's writer: entries of name -> content ("/" ends a folder).
QByteArray makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The writer does not grow this buffer, so the whole archive has to fit in 1 << 20 = 1,048,576
  // bytes.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A trailing slash marks a folder, so "policy/" becomes a directory entry with no data and
    // "policy/fr.html" a regular file.
    const bool dir = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    // The size belongs to the entry's header, so it must be set before the header is written, and
    // the data follows after.
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so used has its final value only from here on.
  archive_write_close(a);
  archive_write_free(a);
  // QByteArray copies the bytes, which is needed because buffer ends with this function.
  return QByteArray(buffer.data(), static_cast<int>(used));
}

// An empty zip yields an empty agreementContent element, which the tests use for answers without a
// document.
QByteArray answerXml(const QString& ver, const QByteArray& zip) {
  return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetAgreementRsp><version>01.01</version><agreementVer>" +
          ver.toUtf8() + "</agreementVer><agreementContent>" + zip.toBase64() +
          "</agreementContent></GetAgreementRsp>");
}

// source is the interface language that is set, language the code sent in the request, and key the
// part that picks the document.
struct KeyCase {
  const char* source;
  const char* language;
  const char* key;
};

class PrivacyKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PrivacyKeys, FromTheInterfaceLanguage) {
  VLSetInterfaceLanguage(GetParam().source);
  VLGetAgreement agreement;
  EXPECT_EQ(agreement.languageCode().toStdString(), GetParam().language);
  EXPECT_EQ(agreement.documentKey().toStdString(), GetParam().key);
  VLSetInterfaceLanguage("");
}

// The region can change the key but not the language code: pt-BR gives pt while plain pt gives
// pt_PT, and es-US gives es_US. English regions without a document, such as en-AU, share en_us,
// and an unsupported language such as sw falls back to English altogether. zh-Hant without a
// region gives zh_CN; TW and HK have keys of their own.
INSTANTIATE_TEST_SUITE_P(
    Languages, PrivacyKeys,
    ::testing::Values(KeyCase{"he", "iw", "iw"}, KeyCase{"id-ID", "in", "in"}, KeyCase{"fil", "fil", "fil"},
                      KeyCase{"pt-BR", "pt", "pt"}, KeyCase{"pt", "pt", "pt_PT"}, KeyCase{"es-US", "es", "es_US"},
                      KeyCase{"es", "es", "es"}, KeyCase{"en-GB", "en", "en_GB"}, KeyCase{"en-AU", "en", "en_us"},
                      KeyCase{"zh-Hans", "zh", "zh_CN"}, KeyCase{"zh-Hant", "zh", "zh_CN"},
                      KeyCase{"zh-Hant-TW", "zh", "zh_TW"}, KeyCase{"zh-Hant-HK", "zh", "zh_HK"},
                      KeyCase{"sw", "en", "en_us"}, KeyCase{"az", "az", "az_AZ"}, KeyCase{"ar", "ar", "ar"},
                      KeyCase{"my", "my", "my_MM"}));

class PrivacyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    resources.reset(new QTemporaryDir());
    AppResources::setFolder(resources->path());
    writeFile(resources->filePath("privacy/tavik_privacy_policy_en_us.icon_html"), "<p>english</p>");
    writeFile(resources->filePath("privacy/tavik_privacy_policy_fr.icon_html"), "<p>français</p>");
    // The installed version of the French document, 1.0, is what a request names as the old
    // version when nothing newer is recorded.
    writeFile(resources->filePath("privacy/AgreementVersion.plist"), "{\n    \"fr\" = \"1.0\";\n}");
    // Documents outlives a single test, and a document or version record left there would win over
    // the installed ones.
    QDir(documents() + "/tavik_privacy_policy").removeRecursively();
    QFile::remove(documents() + "/tavik_privacy_policy.plist");
    VLSetInterfaceLanguage("fr-FR");
  }
  void TearDown() override {
    AppResources::setFolder(QString());
    VLSetInterfaceLanguage("");
  }
  // QTemporaryDir deletes its folder when destroyed, so the installed files vanish with the
  // fixture.
  std::unique_ptr<QTemporaryDir> resources;
};

TEST_F(PrivacyFiles, ResolutionPrefersDownloadedThenInstalledThenEnglish) {
  VLGetAgreement agreement;
  EXPECT_EQ(agreement.finalFilePath(), resources->filePath("privacy/tavik_privacy_policy_fr.icon_html"));
  EXPECT_TRUE(QFileInfo(documents() + "/tavik_privacy_policy").isDir());  // made by the first resolution
  // Downloaded documents end in .html and installed ones in .icon_html, so the two paths also
  // differ in name.
  writeFile(documents() + "/tavik_privacy_policy/tavik_privacy_policy_fr.html", "<p>newer</p>");
  EXPECT_EQ(agreement.finalFilePath(), documents() + "/tavik_privacy_policy/tavik_privacy_policy_fr.html");
  // The same agreement object is asked again, so the language has to be read at each call and not
  // once at construction.
  VLSetInterfaceLanguage("de");
  EXPECT_EQ(agreement.finalFilePath(), resources->filePath("privacy/tavik_privacy_policy_en_us.icon_html"));
  QFile::remove(resources->filePath("privacy/tavik_privacy_policy_en_us.icon_html"));
  EXPECT_TRUE(agreement.finalFilePath().isEmpty());
}

TEST_F(PrivacyFiles, TheRequestCarriesTheCountryOnlyWhenThereIsOne) {
  VLGetAgreement agreement;
  // The body is compared byte for byte, including the space before the final bracket. The fr-FR
  // request has no countryCode element at all, not an empty one.
  EXPECT_EQ(agreement.requestBody().toStdString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetAgreementReq><version>01.01</version><agreementID>3"
            "</agreementID><agreementOldVer>1.0</agreementOldVer><languageCode>fr</languageCode><reqClientType>0"
            "</reqClientType></GetAgreementReq >");
  VLSetInterfaceLanguage("en-GB");
  EXPECT_NE(agreement.requestBody().indexOf("<countryCode>GB</countryCode></GetAgreementReq >"), -1);
}

TEST_F(PrivacyFiles, ANewerDocumentIsUnpackedInProcessAndRecorded) {
  VLGetAgreement agreement;
  int status = -1;
  QString path;
  // The callback is kept after this call, so the answers handed in below report through it as
  // well.
  agreement.checkAgreementWithLastRevision([&](int s, const QString& p) { status = s, path = p; });
  // (No server: the call above finished with status 2; the answer is handed in directly.)
  EXPECT_EQ(status, 2);
  status = -1;
  // The document lies in a subfolder of the archive as fr.html and has to end up under its full
  // name in the download folder.
  agreement.handleAnswer(200, answerXml("2.0", makeZip({{"policy/", ""}, {"policy/fr.html", "<p>v2</p>"}})));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(path, documents() + "/tavik_privacy_policy/tavik_privacy_policy_fr.html");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), "<p>v2</p>");
  EXPECT_EQ(agreement.localAgreementVersion(), std::optional<QString>("2.0"));
  EXPECT_FALSE(QFileInfo::exists(documents() + "/policyTemp"));
  EXPECT_FALSE(QFileInfo::exists(documents() + "/tavik_privacy_policy.zip"));
  // The same version again: nothing to do.
  agreement.handleAnswer(200, answerXml("2.0", QByteArray()));
  // The recorded 2.0 equals the offered 2.0, so the empty content is not treated as a failure.
  EXPECT_EQ(status, 0);
}

// The update unpacks its archive into a folder of its own: a folder of the user's in Documents
// that happens to bear the name of the unpacking folder keeps everything in it.
TEST_F(PrivacyFiles, AnUpdateLeavesTheUsersOwnFolderOfTheUnpackingNameAlone) {
  const QString users = documents() + "/policyTemp";
  QDir(users).removeRecursively();
  // This file stands for the user's data; it would be lost if the update emptied or removed a
  // folder of this name.
  writeFile(users + "/a-notes.txt", "mine");
  VLGetAgreement agreement;
  int status = -1;
  QString path;
  agreement.checkAgreementWithLastRevision([&](int s, const QString& p) { status = s, path = p; });
  // Here the document is at the top level of the archive, where the previous test had it in a
  // subfolder.
  agreement.handleAnswer(200, answerXml("2.0", makeZip({{"fr.html", "<p>v2</p>"}})));
  EXPECT_EQ(status, 1);
  QFile kept(users + "/a-notes.txt");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "the user's file went";
  EXPECT_EQ(kept.readAll().toStdString(), "mine");
  QFile doc(documents() + "/tavik_privacy_policy/tavik_privacy_policy_fr.html");
  ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
  EXPECT_EQ(doc.readAll().toStdString(), "<p>v2</p>");
  // Nothing of the unpacking is left beside the user's folder.
  EXPECT_EQ(QDir(documents()).entryList({"policyTemp*"}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"policyTemp"});
  QDir(users).removeRecursively();
}

TEST_F(PrivacyFiles, AnArchiveWithNamesThatLeaveTheFolderIsRefused) {
  VLGetAgreement agreement;
  int status = -1;
  agreement.checkAgreementWithLastRevision([&](int s, const QString&) { status = s; });
  // Three ways out of the folder: a step up, an absolute path, and a path that goes down one level
  // and up two, so that it looks harmless at its start.
  for (const char* evil : {"../escaped.html", "/tmp/absolute.html", "a/../../escaped.html"}) {
    status = -1;
    // Version 3.0 is newer than the installed 1.0 and the content is a valid zip, so the entry
    // name is what causes the refusal.
    agreement.handleAnswer(200, answerXml("3.0", makeZip({{evil, "<p>bad</p>"}})));
    EXPECT_EQ(status, 2) << evil;
  }
  EXPECT_FALSE(QFileInfo::exists(documents() + "/escaped.html"));
  // Documents and its parent are both checked, since the landing place of a step up depends on how
  // deep the unpacking folder lies.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(documents()).absolutePath() + "/escaped.html"));
  EXPECT_FALSE(QFileInfo::exists(documents() + "/tavik_privacy_policy/tavik_privacy_policy_fr.html"));
}

TEST_F(PrivacyFiles, AnErrorStatusOrAnAnswerWithoutVersionIsAFailure) {
  VLGetAgreement agreement;
  int status = -1;
  agreement.checkAgreementWithLastRevision([&](int s, const QString&) { status = s; });
  // Reset before each answer, so that a 2 left from the previous one cannot pass for a new result.
  status = -1;
  // The version is newer and the archive is valid, so the status 500 alone makes this a failure.
  agreement.handleAnswer(500, answerXml("2.0", makeZip({{"fr.html", "x"}})));
  EXPECT_EQ(status, 2);
  status = -1;
  // The version element here is that of the message format; agreementVer, which carries the
  // document's version, is absent.
  agreement.handleAnswer(200, "<GetAgreementRsp><version>1</version></GetAgreementRsp>");
  EXPECT_EQ(status, 2);
  status = -1;
  agreement.handleAnswer(200, answerXml("9.0", QByteArray()));  // newer, but no content
  EXPECT_EQ(status, 2);
}

TEST_F(PrivacyFiles, TheUpdateRequestGoesToThePinnedServer) {
  const auto identity = apptest::makeThrowAwayIdentity();
  apptest::TlsTestServer server(identity);
  // Port 0 lets the system choose a free port, which is read back below to build the address.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  server.setResponse(200, answerXml("4.0", makeZip({{"fr.html", "<p>v4</p>"}})));
  // The server's own certificate is written out as the pinned one, so the client has something to
  // match the connection against.
  writeFile(resources->filePath("pin.cer"), identity.certificateDer);
  VLGetAgreement agreement;
  agreement.setServerAddress(QString("https://127.0.0.1:%1").arg(server.serverPort()));
  agreement.setCertificatePath(resources->filePath("pin.cer"));
  int status = -1;
  agreement.checkAgreementWithLastRevision([&](int s, const QString&) { status = s; });
  // The exchange over TLS is asynchronous; -1 means that no result has been reported yet.
  ASSERT_TRUE(apptest::spinUntil([&] { return status != -1; }));
  EXPECT_EQ(status, 1);
  // An ASSERT, because the next lines index the first request and must not run on an empty list.
  ASSERT_EQ(server.requestLines.size(), 1);
  EXPECT_EQ(server.requestLines[0].toStdString(), "POST /AccountServer/IUserInfoMng/getAgreement HTTP/1.1");
  EXPECT_EQ(server.requestBodies[0], agreement.requestBody());
}

// The recorded versions are a property list: every escape of the form is read, any text is
// written so that it reads back, and recording one language's version keeps the others.
TEST_F(PrivacyFiles, RecordedVersionsKeepEveryTextAndTheOtherLanguages) {
  const QString path = documents() + "/tavik_privacy_policy.plist";
  // The doubled backslashes put the escapes themselves into the file: \r is a carriage return,
  // \U00e9 is é, and \101 is octal for 65, the letter A.
  writeFile(path, "{\n    de = \"2\\r\\U00e9\\101\";\n    fr = \"1.0\";\n}");
  VLGetAgreement agreement;
  EXPECT_EQ(agreement.localAgreementVersion().value_or("(none)").toStdString(), "1.0");
  // Quotes, a tab, a backslash, a line break and a non-ASCII character would each damage the
  // record if written without care.
  agreement.agreementVer = QString::fromUtf8("3.0 \"beta\"\tA\\B\r\n版");
  agreement.writeLocalVersion();
  EXPECT_EQ(agreement.localAgreementVersion().value_or("(none)"), agreement.agreementVer);
  VLSetInterfaceLanguage("de");
  // The literal is split because a hex escape takes in all hex digits that follow, and the A would
  // otherwise become part of \xa9. The German entry has also survived the French write.
  EXPECT_EQ(VLGetAgreement().localAgreementVersion().value_or("(none)").toStdString(), "2\r\xc3\xa9" "A");
  // An unreadable record is no record: the installed version answers.
  writeFile(path, "{ fr = \"unterminated; }");
  VLSetInterfaceLanguage("fr-FR");
  EXPECT_FALSE(agreement.localAgreementVersion().has_value());
  // localAgreementVersion() reports the missing record as empty and does not fall back by itself;
  // the installed version is a separate question.
  EXPECT_EQ(agreement.installAgreementVersion().value_or("(none)").toStdString(), "1.0");
}

}  // namespace
