#include "Utils/SecKeyTools.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/files.h"

namespace {

void eraseAll(std::string& s, const std::string& what) {
  for (size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}

// Removes the marker lines and line breaks, and decodes what is left.
std::optional<platform::Bytes> pemBody(const std::string& path, const std::string& begin, const std::string& end) {
  auto text = platform::readWholeFile(path);
  if (!text) return std::nullopt;
  eraseAll(*text, begin);
  eraseAll(*text, end);
  eraseAll(*text, "\r");
  eraseAll(*text, "\n");
  auto der = platform::base64Decode(*text);
  platform::secureZero(text->data(), text->size());
  return std::move(der).toOptional();
}

std::optional<platform::RsaKey> checkSize(platform::Result<platform::RsaKey> key, int keySize) {
  if (!key) return std::nullopt;
  if (keySize > 0 && key->bits() != static_cast<unsigned>(keySize)) return std::nullopt;
  return std::move(key).toOptional();
}

}  // namespace

std::optional<platform::RsaKey> SecKeyTools::publicKeyFromCer(const std::string& path) {
  auto der = platform::readWholeFile(path);
  if (!der || der->empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), &X509_free);
  if (!cert) return std::nullopt;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1)
    return std::nullopt;
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;

  auto key = platform::RsaKey::adopt(X509_get_pubkey(cert.get()));
  return std::move(key).toOptional();
}

std::optional<platform::RsaKey> SecKeyTools::privateKeyFromP12(const std::string& path, const std::string& password) {
  auto data = platform::readWholeFile(path);
  if (!data || data->empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data->size())),
                                                      &PKCS12_free);
  if (!p12) return std::nullopt;
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12.get(), password.c_str(), &pkey, &cert, &ca);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  platform::secureZero(data->data(), data->size());
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return std::nullopt;
  }
  auto key = platform::RsaKey::adopt(pkey);
  if (!key || !key->isPrivate()) return std::nullopt;
  return std::move(key).toOptional();
}

std::optional<platform::RsaKey> SecKeyTools::publicKeyFromPem(const std::string& path, int keySize) {
  auto der = pemBody(path, "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----");
  if (!der) return std::nullopt;
  return checkSize(platform::RsaKey::publicFromDer(*der), keySize);
}

std::optional<platform::RsaKey> SecKeyTools::privaKeyFromPem(const std::string& path, int keySize) {
  auto der = pemBody(path, "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----");
  if (!der) return std::nullopt;
  auto key = platform::RsaKey::privateFromDer(*der);
  platform::secureZero(der->data(), der->size());
  return checkSize(std::move(key), keySize);
}
