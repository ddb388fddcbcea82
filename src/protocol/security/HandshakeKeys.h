#pragma once
// Key material of the session handshake, read from the resource folder (never built into the
// code): the computer's RSA-2048 key pair, the two 32-character session-key labels and the
// four-digit verify-code constant. The computer needs the private half; the phone service (the
// simulator) needs only the public half.
//
// Folder layout (all files optional except as each end needs them):
//   handshake_private.pem   PKCS#8 / traditional PEM private key (computer side)
//   handshake_public.pem    SubjectPublicKeyInfo PEM public key (phone side)
//   session_settings.json   {"key_label_1": "<32 printable ASCII>", "key_label_2": "<32 ...>",
//                            "verify_code_constant": "<4 digits>"}

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

struct HandshakeKeys {
  std::shared_ptr<EVP_PKEY> privateKey;  // computer side; null on the phone side
  std::shared_ptr<EVP_PKEY> publicKey;   // always set when a key is known
  std::string label1;                    // derives the check-value key
  std::string label2;                    // derives the AES key
  std::string verifyCodeConstant;        // four decimal digits

  // Loads the folder. needPrivate: the private key must be present (computer side).
  // Returns null and fills error (when given) on any problem.
  static std::shared_ptr<HandshakeKeys> loadFromFolder(const std::string& folder, bool needPrivate,
                                                       std::string* error = nullptr);
  // The folder used when nobody configured one: $TAVIK_PROTOCOL_KEYS_DIR, else the folder
  // generated at build time.
  static std::string defaultKeysFolder();

  // A fresh RSA-2048 pair with random labels and constant; for tests only.
  static std::shared_ptr<HandshakeKeys> generateThrowAway();
  // Writes the material into a folder in the layout above (private key only when withPrivate).
  bool writeToFolder(const std::string& folder, bool withPrivate, std::string* error = nullptr) const;
  // The same material without the private key (what the phone holds).
  std::shared_ptr<HandshakeKeys> publicOnly() const;

  bool validLabels() const;
};
