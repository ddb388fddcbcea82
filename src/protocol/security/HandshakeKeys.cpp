/*
 * Loads, checks, generates and writes the key material both ends of the handshake start from.
 * Loading goes from the key files to the key type check and then to the settings, and gives out an
 * object only when all of them passed; otherwise the caller gets null and a reason. Writing uses
 * the same file names and JSON keys that loading reads, so a written folder loads again. Keys are
 * held through shared pointers, so copies of the struct share one OpenSSL key until publicOnly
 * splits the public half off.
 */
#include "protocol/security/HandshakeKeys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef TAVIK_PROTOCOL_GENERATED_KEYS_DIR
#define TAVIK_PROTOCOL_GENERATED_KEYS_DIR ""
#endif

namespace {
// Takes ownership of k: the last copy of the pointer frees the key, so callers must not free it
// themselves.
std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// Binary mode keeps the bytes as stored. When the file cannot be opened, out keeps its former
// content.
bool readFile(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool printable32(const std::string& s) {
  if (s.size() != 32) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Maps each random byte onto the 62 letters and digits by remainder, for example 64 % 62 = 2 gives
// 'C'. The result passes printable32.
std::string randomLabel() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string s(32, 'A');
  for (int i = 0; i < 32; ++i) s[i] = kAlphabet[raw[i] % 62];
  return s;
}
}  // namespace

// Checked after loading and once more by the key derivation, so labels set by hand meet the same
// rule.
bool HandshakeKeys::validLabels() const {
  if (!printable32(label1) || !printable32(label2)) return false;
  if (verifyCodeConstant.size() != 4) return false;
  for (unsigned char c : verifyCodeConstant)
    if (!std::isdigit(c)) return false;
  return true;
}

std::shared_ptr<HandshakeKeys> HandshakeKeys::loadFromFolder(const std::string& folder, bool needPrivate,
                                                             std::string* error) {
  namespace fs = std::filesystem;
  auto keys = std::make_shared<HandshakeKeys>();
  const fs::path dir(folder);
  std::string text;
  // A private key file that is present gets used even when needPrivate is false, and the public
  // file is then not read at all.
  if (readFile(dir / "handshake_private.pem", text)) {
    // The memory BIO reads text in place without copying it, so text must stay unchanged until the
    // key is parsed; that is why the wipe comes after BIO_free.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(text.data(), text.size());
    if (!k) {
      setError(error, "unreadable handshake private key");
      return nullptr;
    }
    keys->privateKey = wrap(k);
    // An RSA private key object also holds the public half, so both pointers can share it.
    keys->publicKey = keys->privateKey;
  } else if (needPrivate) {
    setError(error, "handshake private key missing in " + folder);
    return nullptr;
  }
  if (!keys->publicKey) {
    if (!readFile(dir / "handshake_public.pem", text)) {
      setError(error, "handshake public key missing in " + folder);
      return nullptr;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!k) {
      setError(error, "unreadable handshake public key");
      return nullptr;
    }
    keys->publicKey = wrap(k);
  }
  // The size is fixed because the handshake counts on it: 2048 bits give a 256-byte cipher block,
  // sent as 512 hex digits.
  if (EVP_PKEY_get_base_id(keys->publicKey.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(keys->publicKey.get()) != 2048) {
    setError(error, "handshake key is not RSA-2048");
    return nullptr;
  }
  if (!readFile(dir / "session_settings.json", text)) {
    setError(error, "session_settings.json missing in " + folder);
    return nullptr;
  }
  // Malformed JSON, a missing key (at) and a value that is not a string (get) each throw, and one
  // handler turns them into the error text.
  try {
    const auto j = nlohmann::json::parse(text);
    keys->label1 = j.at("key_label_1").get<std::string>();
    keys->label2 = j.at("key_label_2").get<std::string>();
    keys->verifyCodeConstant = j.at("verify_code_constant").get<std::string>();
  } catch (const std::exception& e) {
    setError(error, std::string("bad session_settings.json: ") + e.what());
    return nullptr;
  }
  if (!keys->validLabels()) {
    setError(error, "session_settings.json: labels must be 32 printable characters, constant 4 digits");
    return nullptr;
  }
  return keys;
}

std::string HandshakeKeys::defaultKeysFolder() {
  // The environment is read on each call; a variable that is set but empty counts as not set.
  if (const char* env = std::getenv("TAVIK_PROTOCOL_KEYS_DIR"); env && *env) return env;
  return TAVIK_PROTOCOL_GENERATED_KEYS_DIR;
}

std::shared_ptr<HandshakeKeys> HandshakeKeys::generateThrowAway() {
  auto keys = std::make_shared<HandshakeKeys>();
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return nullptr;
  keys->privateKey = wrap(k);
  keys->publicKey = keys->privateKey;
  keys->label1 = randomLabel();
  keys->label2 = randomLabel();
  unsigned char r[2];
  RAND_bytes(r, 2);
  char digits[5];
  // Two bytes give 0 to 65535, cut to four digits; %04u keeps leading zeros, so bytes 0x01 0x02
  // make 258 and then "0258", which validLabels accepts.
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>((r[0] << 8 | r[1]) % 10000));
  keys->verifyCodeConstant = digits;
  return keys;
}

std::shared_ptr<HandshakeKeys> HandshakeKeys::publicOnly() const {
  // The copy shares the key pointers at first. Dropping privateKey is not enough, since publicKey
  // may point to the same full pair.
  auto copy = std::make_shared<HandshakeKeys>(*this);
  copy->privateKey.reset();
  if (publicKey) {
    // Re-read the public half alone so no private material is shared.
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PUBKEY(bio, publicKey.get()) == 1) {
      EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      copy->publicKey = k ? wrap(k) : nullptr;
    }
    BIO_free(bio);
  }
  return copy;
}

// Writes the private key, the public key and the settings in that order and stops at the first
// failure; files written before it stay in the folder.
bool HandshakeKeys::writeToFolder(const std::string& folder, bool withPrivate, std::string* error) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error code is not looked at here: when the folder could not be made, opening the files in
  // it fails below.
  fs::create_directories(folder, ec);
  const fs::path dir(folder);
  auto writePem = [&](const fs::path& p, bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return false;
    const int ok = priv ? PEM_write_bio_PrivateKey(bio, privateKey.get(), nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio, publicKey.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the file must be written before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    bool written = false;
    if (ok == 1 && len > 0) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(data, len);
      written = static_cast<bool>(out);
    }
    BIO_free(bio);
    if (written && priv) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
    return written;
  };
  // The null test has to come first, because writePem hands the key to OpenSSL unchecked.
  if (withPrivate && (!privateKey || !writePem(dir / "handshake_private.pem", true))) {
    setError(error, "cannot write private key");
    return false;
  }
  if (!publicKey || !writePem(dir / "handshake_public.pem", false)) {
    setError(error, "cannot write public key");
    return false;
  }
  nlohmann::json j{{"key_label_1", label1}, {"key_label_2", label2}, {"verify_code_constant", verifyCodeConstant}};
  std::ofstream out(dir / "session_settings.json", std::ios::trunc);
  out << j.dump(2) << "\n";
  if (!out) {
    setError(error, "cannot write session_settings.json");
    return false;
  }
  return true;
}
