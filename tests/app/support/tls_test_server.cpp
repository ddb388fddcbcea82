/*
 * Makes a self-signed certificate with its key and serves fixed replies over TLS with them. The
 * identity is built with OpenSSL and carried over to Qt's types as DER and PEM bytes. Each
 * accepted connection gets its own socket and buffer; once a whole request has arrived, it is
 * recorded, answered with the response set at that moment, and the connection is closed.
 */
#include "tls_test_server.h"

#include <QSslSocket>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace apptest {

namespace {
// The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext stores
// a copy, so the extension made here is freed here.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

ThrowAwayIdentity makeThrowAwayIdentity() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Each identity made in one process gets a serial number of its own.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago, so a small clock difference doesn't make it "not yet valid"; it ends a
  // day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, pkey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,keyCertSign,digitalSignature,keyEncipherment");
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers all the fields above, so signing comes last.
  X509_sign(cert, pkey, EVP_sha256());

  ThrowAwayIdentity id;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int derLen = i2d_X509(cert, &der);
  id.certificateDer = QByteArray(reinterpret_cast<const char*>(der), derLen);
  OPENSSL_free(der);
  id.certificate = QSslCertificate(id.certificateDer, QSsl::Der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the key must be read before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  id.key = QSslKey(QByteArray(data, static_cast<int>(len)), QSsl::Rsa, QSsl::Pem);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return id;
}

TlsTestServer::TlsTestServer(const ThrowAwayIdentity& identity) : identity_(identity) {}

void TlsTestServer::incomingConnection(qintptr handle) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(handle)) {
    delete socket;
    return;
  }
  socket->setLocalCertificate(identity_.certificate);
  socket->setPrivateKey(identity_.key);
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  // A request may come in several pieces; the buffer is shared with the handler and keeps them
  // between its calls.
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer]() {
    buffer->append(socket->readAll());
    const int end = buffer->indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = buffer->left(end);
    int length = 0;
    for (const QByteArray& line : head.split('\n'))
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a length of 10, it
    // waits for 74 bytes. Without a length header, the body counts as empty.
    if (buffer->size() < end + 4 + length) return;
    requestLines.append(head.split('\r').first());
    requestBodies.append(buffer->mid(end + 4, length));
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status_) + " X\r\nContent-Type: application/json\r\n";
    reply += "Content-Length: " + QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    socket->write(reply);
    socket->disconnectFromHost();
  });
  connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QSslSocket::sslErrors, socket, [](const QList<QSslError>&) {});
  socket->startServerEncryption();
}

}  // namespace apptest
