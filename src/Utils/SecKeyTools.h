#pragma once
// RSA key loaders for certificate, PKCS#12 and PEM files.

#include <optional>
#include <string>

#include "platform/crypto.h"

class SecKeyTools {
 public:
  SecKeyTools() = delete;

  // Public key of a DER certificate file, only when the certificate passes X.509
  // verification against the system's trusted certificates.
  static std::optional<platform::RsaKey> publicKeyFromCer(const std::string& path);
  // Private key of the first identity in a PKCS#12 file.
  static std::optional<platform::RsaKey> privateKeyFromP12(const std::string& path, const std::string& password);
  // A PEM file with a "PUBLIC KEY" (or, for privaKeyFromPem, an "RSA PRIVATE KEY") block.
  // keySize is the expected modulus size in bits; a key of another size gives nothing
  // (pass 0 to accept any size).
  static std::optional<platform::RsaKey> publicKeyFromPem(const std::string& path, int keySize);
  static std::optional<platform::RsaKey> privaKeyFromPem(const std::string& path, int keySize);
};
