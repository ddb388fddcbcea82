/*
 * Checks that SecKeyTools loads RSA keys from PEM, PKCS#12 and certificate files, and refuses
 * wrong sizes, wrong passwords, junk and untrusted certificates. One RSA key is generated for the
 * whole suite; tests encode it with OpenSSL, write it to a temporary directory of their own and
 * load it back. Loaded keys are compared through signatures or their public PEM. Paths made by
 * writeFile are recorded so that TearDown can remove them.
 */
#include "Utils/SecKeyTools.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using platform::Bytes;
using platform::RsaKey;

class SecKeyToolsTest : public ::testing::Test {
 protected:
  // Generating a 2048-bit key is slow, so it is done once and shared. The heap copy belongs to the
  // suite and is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    auto k = RsaKey::generate(2048);
    ASSERT_TRUE(k) << k.error();
    key_ = new RsaKey(*k);
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/tavik_seckey_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files must go first. A file created without
    // writeFile would keep the directory alive.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string writeFile(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the data is written
    // out before the path is returned. Binary mode keeps DER bytes unchanged.
    std::ofstream(path, std::ios::binary) << data;
    files_.push_back(path);
    return path;
  }
  static std::string encode(int selection, const char* format, const char* structure) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key_->native(), selection, format, structure, nullptr);
    // A null pointer tells OpenSSL to allocate the buffer, which is copied into the string and
    // then released with OPENSSL_free.
    unsigned char* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    OSSL_ENCODER_CTX_free(ctx);
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return out;
  }
  // Compares keys by use: the test key signs, and the given key must verify. The public half is
  // enough for that, so it works for keys that hold no private part.
  static bool sameKey(const RsaKey& a) {
    auto sig = platform::rsaSign(*key_, platform::asBytes("probe"));
    return sig && platform::rsaVerify(a, platform::asBytes("probe"), *sig);
  }
  // A throw-away self-signed certificate of the test key, as DER.
  static std::string selfSignedDer() {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago to an hour ahead, so the certificate is current at the time of the
    // test.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    // The name belongs to the certificate and must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavik test"), -1,
                               -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key_->native());
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    EXPECT_GT(X509_sign(cert.get(), key_->native(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
  }
  static RsaKey* key_;
  std::string dir_;
  std::vector<std::string> files_;
};
RsaKey* SecKeyToolsTest::key_ = nullptr;

TEST_F(SecKeyToolsTest, PemFiles) {
  std::string pub = writeFile("pub.pem", *key_->publicPem());
  auto loaded = SecKeyTools::publicKeyFromPem(pub, 2048);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->isPrivate());
  EXPECT_TRUE(sameKey(*loaded));
  // A size of 0 turns the size check off.
  EXPECT_TRUE(SecKeyTools::publicKeyFromPem(pub, 0));
  EXPECT_FALSE(SecKeyTools::publicKeyFromPem(pub, 1024)) << "size differs";

  // The type-specific structure gives the PKCS#1 form; the header check below makes sure that it
  // isn't PKCS#8.
  std::string pkcs1 = encode(EVP_PKEY_KEYPAIR, "PEM", "type-specific");
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // CR LF line ends are removed as well.
  std::string crlf;
  for (char c : pkcs1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string priv = writeFile("priv.pem", crlf);
  auto privKey = SecKeyTools::privaKeyFromPem(priv, 2048);
  ASSERT_TRUE(privKey);
  EXPECT_TRUE(privKey->isPrivate());
  // The reverse of sameKey: here the loaded key signs, which proves that its private half is
  // usable.
  auto sig = platform::rsaSign(*privKey, platform::asBytes("x"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(platform::rsaVerify(*key_, platform::asBytes("x"), *sig));

  EXPECT_FALSE(SecKeyTools::privaKeyFromPem(pub, 2048)) << "a public key file has no private key";
  EXPECT_FALSE(SecKeyTools::publicKeyFromPem(writeFile("junk.pem", "not a key"), 2048));
  EXPECT_FALSE(SecKeyTools::publicKeyFromPem(dir_ + "/missing.pem", 2048));
}

TEST_F(SecKeyToolsTest, Pkcs12File) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, &X509_free);
  std::string der = selfSignedDer();
  // d2i_X509 moves the pointer it is given past the data, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(cert);
  // The zeros select the library's default algorithms, iteration counts and key type.
  PKCS12* p12 = PKCS12_create("secret", "tavik", key_->native(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  ASSERT_NE(p12, nullptr);
  unsigned char* buf = nullptr;
  int len = i2d_PKCS12(p12, &buf);
  PKCS12_free(p12);
  std::string path = writeFile("id.p12", std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  OPENSSL_free(buf);

  auto key = SecKeyTools::privateKeyFromP12(path, "secret");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isPrivate());
  EXPECT_EQ(*key->publicPem(), *key_->publicPem());
  EXPECT_FALSE(SecKeyTools::privateKeyFromP12(path, "wrong"));
}

TEST_F(SecKeyToolsTest, CertificateNeedsTrust) {
  // An untrusted self-signed certificate yields no key.
  EXPECT_FALSE(SecKeyTools::publicKeyFromCer(writeFile("self.cer", selfSignedDer())));
  EXPECT_FALSE(SecKeyTools::publicKeyFromCer(writeFile("junk.cer", "junk")));

  // A root the system trusts yields its key.
  FILE* bundle = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r");
  // Skipping leaves the test at once, but the two refusals above have already been checked.
  if (bundle == nullptr) GTEST_SKIP() << "no system certificate bundle";
  bool loadedOne = false;
  // Each call returns a new certificate that the loop must free, and null ends the loop. One
  // accepted RSA root is enough; after that the rest are just read and freed.
  while (X509* root = PEM_read_X509(bundle, nullptr, nullptr, nullptr)) {
    // Borrowed from the certificate, so it isn't freed separately.
    EVP_PKEY* pk = X509_get0_pubkey(root);
    if (!loadedOne && pk != nullptr && EVP_PKEY_is_a(pk, "RSA")) {
      unsigned char* der = nullptr;
      int len = i2d_X509(root, &der);
      // Retries overwrite the same file. Its path may be recorded more than once, and the repeated
      // unlink in TearDown then fails without effect.
      std::string path = writeFile("root.cer", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
      OPENSSL_free(der);
      loadedOne = SecKeyTools::publicKeyFromCer(path).has_value();
    }
    X509_free(root);
  }
  std::fclose(bundle);
  EXPECT_TRUE(loadedOne);
}

}  // namespace
