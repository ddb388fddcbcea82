#pragma once
// A local HTTPS server for tests: a throw-away key and self-signed certificate made with
// OpenSSL (for 127.0.0.1), and a server that answers every request with one fixed response.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

namespace apptest {

struct ThrowAwayIdentity {
  QSslCertificate certificate;
  QSslKey key;
  QByteArray certificateDer;
};
// A new RSA key and a self-signed CA certificate whose subject and address are 127.0.0.1.
ThrowAwayIdentity makeThrowAwayIdentity();

class TlsTestServer : public QTcpServer {
 public:
  explicit TlsTestServer(const ThrowAwayIdentity& identity);
  void setResponse(int status, const QByteArray& body) {
    status_ = status;
    body_ = body;
  }
  // The request lines received ("POST /lookup?id=... HTTP/1.1").
  QList<QByteArray> requestLines;
  QList<QByteArray> requestBodies;

 protected:
  void incomingConnection(qintptr handle) override;

 private:
  ThrowAwayIdentity identity_;
  int status_ = 200;
  QByteArray body_;
};

}  // namespace apptest
