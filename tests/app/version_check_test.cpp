// The store version check: the result codes from the store's answer, and the pinned HTTPS
// lookup against a local server whose certificate is the pin (and one whose is not).
#include <QFile>
#include <QTemporaryDir>
#include <QTcpServer>
#include <gtest/gtest.h>

#include "app/AppSettings.h"
#include "app/AppVersion.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"
#include "support/qt_test_environment.h"
#include "support/tls_test_server.h"

namespace {

QByteArray answer(const char* version) {
  return QByteArray("{\"resultCount\":1,\"results\":[{\"version\":\"") + version + "\"}]}";
}

struct CodeCase {
  const char* name;
  // No value means no data arrived (code 3); a body that arrived but holds no usable version gives
  // 2.
  std::optional<QByteArray> body;
  const char* running;
  int code;
};

class VersionCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(VersionCodes, FromTheAnswer) {
  const auto& c = GetParam();
  EXPECT_EQ(AppVersion::resultCodeForResponse(c.body, c.running), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCodes,
    ::testing::Values(CodeCase{"EvenAboveTen", answer("1.0.0.300"), "1.0.0.301", 1},
                      CodeCase{"OddAboveTen", answer("1.0.0.301"), "1.0.0.300", 0},
                      CodeCase{"TenOrLess", answer("1.0.0.9"), "1.0.0.8", 1},
                      CodeCase{"Equal", answer("1.0.0.300"), "1.0.0.300", 2},
                      CodeCase{"EmptyResults", QByteArray("{\"results\":[]}"), "1.0.0.300", 2},
                      CodeCase{"NoResults", QByteArray("{\"other\":1}"), "1.0.0.300", 2},
                      CodeCase{"NotJson", QByteArray("<html>busy</html>"), "1.0.0.300", 2},
                      CodeCase{"TopLevelArray", QByteArray("[1,2]"), "1.0.0.300", 2},
                      CodeCase{"VersionNotText", QByteArray("{\"results\":[{\"version\":3}]}"), "1.0.0.300", 2},
                      CodeCase{"NoData", std::nullopt, "1.0.0.300", 3}),
    [](const auto& info) { return std::string(info.param.name); });

class PinnedLookup : public ::testing::Test {
 protected:
  // The identity comes first because the server is built from it and the pin file holds the same
  // certificate. Port 0 lets the system pick a free port, which address() reads back. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    identity = apptest::makeThrowAwayIdentity();
    server = std::make_unique<apptest::TlsTestServer>(identity);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    pinPath = dir.filePath("pin.cer");
    writeFile(pinPath, identity.certificateDer);
  }
  // ASSERT_TRUE needs a void function and leaves just this helper, so a test that calls it carries
  // on after a failure. The data reaches the disk when f is destroyed on return.
  static void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  QString address() const { return QString("https://127.0.0.1:%1").arg(server->serverPort()); }
  // Turns the callback into a return value by spinning until code changes. The start value -1 lies
  // outside the codes 0 to 3, so a lookup that never answers shows up as -1 in the comparison.
  int lookup(const QString& addr, const QString& pin, const QString& running) {
    int code = -1;
    AppVersion::getAppVersion(addr, pin, running, [&](int c) { code = c; });
    apptest::spinUntil([&] { return code != -1; });
    return code;
  }

  QTemporaryDir dir;
  apptest::ThrowAwayIdentity identity;
  // Held by pointer because the identity it needs is not made until SetUp. Declared after
  // identity, so it is destroyed before it.
  std::unique_ptr<apptest::TlsTestServer> server;
  QString pinPath;
};

TEST_F(PinnedLookup, AServerWhoseChainLeadsToThePinAnswersWithTheStoreCodes) {
  server->setResponse(200, answer("1.0.0.301"));
  EXPECT_EQ(lookup(address(), pinPath, "1.0.0.300"), 0);
  server->setResponse(200, answer("1.0.0.300"));
  EXPECT_EQ(lookup(address(), pinPath, "1.0.0.301"), 1);
  EXPECT_EQ(lookup(address(), pinPath, "1.0.0.300"), 2);
  ASSERT_FALSE(server->requestLines.isEmpty());
  // address() holds just scheme, host and port, so the path and the id are added by the lookup
  // itself.
  EXPECT_EQ(server->requestLines.first().toStdString(), "POST /lookup?id=1836027459 HTTP/1.1");
  EXPECT_TRUE(server->requestBodies.first().isEmpty());
}

TEST_F(PinnedLookup, AnErrorStatusIsReadLikeAnyOtherAnswer) {
  // The body is not JSON, hence 2 as in the NotJson case; a status treated as a failed request
  // would give 3.
  server->setResponse(503, "busy");
  EXPECT_EQ(lookup(address(), pinPath, "1.0.0.300"), 2);
}

TEST_F(PinnedLookup, AServerThatDoesNotLeadToThePinIsCodeThreeWithoutFallback) {
  const auto other = apptest::makeThrowAwayIdentity();
  const QString otherPin = dir.filePath("other.cer");
  writeFile(otherPin, other.certificateDer);
  // This answer would give 0 if it were read, so 3 shows that the pin decided.
  server->setResponse(200, answer("1.0.0.301"));
  EXPECT_EQ(lookup(address(), otherPin, "1.0.0.300"), 3);
  EXPECT_TRUE(server->requestLines.isEmpty());  // nothing was sent to the untrusted server
}

TEST_F(PinnedLookup, NoCertificateFileNoServerOrAPlainAddressAreCodeThree) {
  EXPECT_EQ(lookup(address(), dir.filePath("missing.cer"), "1.0.0.300"), 3);
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  // Listening and then closing yields a port that was free a moment ago, so the connection should
  // be refused.
  const quint16 port = closed.serverPort();
  closed.close();
  EXPECT_EQ(lookup(QString("https://127.0.0.1:%1").arg(port), pinPath, "1.0.0.300"), 3);
  // The port belongs to the running server, so this 3 comes from the plain scheme and not from a
  // missing listener.
  EXPECT_EQ(lookup(QString("http://127.0.0.1:%1").arg(server->serverPort()), pinPath, "1.0.0.300"), 3);
}

}  // namespace

namespace {

// The store addresses are unset by default: the check ends at once as a failed request.
TEST(StoreAddresses, UnsetByDefaultAndTheCheckFailsAtOnce) {
  QTemporaryDir home;
  // Points the settings at a new temporary folder, so values stored on this machine cannot affect
  // the defaults.
  platform::setStandardFoldersRoot(home.path().toStdString());
  EXPECT_EQ(AppSettings::storeLookupAddress(), "");
  EXPECT_EQ(AppSettings::storePageAddress(), "");
  int code = -1;
  AppVersion::getAppVersion(QString::fromStdString(AppSettings::storeLookupAddress()), "unused.cer", "1.0.0.300",
                            [&](int c) { code = c; });
  // There is no spinning before this check: the callback must run inside getAppVersion.
  EXPECT_EQ(code, 3) << "answered at once, without the network";
  // They stay settings.
  platform::UserDefaults::standardUserDefaults().setString("https://store.example", AppSettings::kStoreLookupAddressKey);
  EXPECT_EQ(AppSettings::storeLookupAddress(), "https://store.example");
  // The temporary folder is deleted when the test ends, so the root must stop pointing at it.
  platform::setStandardFoldersRoot("");
}

}  // namespace
