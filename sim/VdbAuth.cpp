#include "sim/VdbAuth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "sim/SimRoot.h"

namespace sim {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

Pkey loadKey(const std::string& path, bool isPrivate) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY* k = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                          : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return {};
  return out;
}

bool pkeyOp(const std::string& path, bool isPrivate, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
            int (*init)(EVP_PKEY_CTX*),
            int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t), const EVP_MD* md) {
  Pkey key = loadKey(path, isPrivate);
  if (!key) return false;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || init(ctx.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return false;
  if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return false;
  size_t len = 0;
  if (op(ctx.get(), nullptr, &len, in.data(), in.size()) <= 0) return false;
  out.resize(len);
  if (op(ctx.get(), out.data(), &len, in.data(), in.size()) <= 0) return false;
  out.resize(len);
  return true;
}

}  // namespace

std::string generateRsaKeyPair(unsigned bits, std::string& publicPem, std::string& privatePem) {
  Ctx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
    return "cannot set up RSA key generation";
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return "RSA key generation failed";
  Pkey key(raw);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot encode RSA key";
  publicPem = bioText(pub.get());
  privatePem = bioText(priv.get());
  return {};
}

std::vector<uint8_t> sha256(const void* data, size_t size) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  return out;
}

std::string toHexUpper(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

bool fromHex(const std::string& hex, std::vector<uint8_t>& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string makeCommandKey(char flag, const std::vector<uint8_t>& key, const std::string& command, long counter) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08ld", counter);
  std::vector<uint8_t> buf(8, 0);
  std::memcpy(buf.data(), command.data(), std::min<size_t>(8, command.size()));
  buf.insert(buf.end(), digits, digits + 8);
  buf.insert(buf.end(), key.begin(), key.end());
  return std::string(1, flag) + toHexUpper(sha256(buf.data(), buf.size())) + std::string(digits, 8);
}

bool signToken2000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig) {
  return pkeyOp(privatePemPath, true, token, sig, EVP_PKEY_sign_init, EVP_PKEY_sign, EVP_sha1());
}

bool signToken3000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig) {
  std::vector<uint8_t> salt = randomBytes(20);
  if (salt.empty()) return false;
  std::vector<uint8_t> st = salt;
  st.insert(st.end(), token.begin(), token.end());
  std::vector<uint8_t> msg = salt;
  auto h = sha256(st.data(), st.size());
  msg.insert(msg.end(), h.begin(), h.end());
  return pkeyOp(privatePemPath, true, msg, sig, EVP_PKEY_sign_init, EVP_PKEY_sign, nullptr);
}

bool decryptChallenge3000(const std::string& privatePemPath, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& token) {
  return pkeyOp(privatePemPath, true, challenge, token, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, nullptr);
}

// ---------------------------------------------------------------------------------------

std::string CommandKeyVerifier::challenge(const std::string& version) {
  std::vector<uint8_t> token = randomBytes(20);
  if (token.empty()) return {};
  std::string digits;
  if (version == "3000") {
    std::vector<uint8_t> enc;
    if (!pkeyOp(publicKeyPath_, false, token, enc, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, nullptr)) return {};
    digits = toHexUpper(enc);
  } else {
    digits = toHexUpper(token);
  }
  std::lock_guard lock(mutex_);
  version_ = version;
  token_ = token;
  return std::string(kVdbChallengePrefix) + version + digits;
}

std::string CommandKeyVerifier::identify(const std::string& payload) {
  const size_t prefix = std::strlen(kVdbIdentPrefix);
  if (payload.size() < prefix + 40 + 1 + 512 || payload.compare(0, prefix, kVdbIdentPrefix) != 0) return {};
  std::vector<uint8_t> nonce, sig;
  if (!fromHex(payload.substr(prefix, 40), nonce) || payload[prefix + 40] != ' ' ||
      !fromHex(payload.substr(prefix + 41, 512), sig))
    return {};
  std::string version;
  std::vector<uint8_t> token;
  {
    std::lock_guard lock(mutex_);
    version = version_;
    token = token_;
  }
  if (token.size() != 20) return {};
  bool ok = false;
  if (version == "2000") {
    Pkey key = loadKey(publicKeyPath_, false);
    Ctx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), token.data(), token.size()) == 1;
  } else if (version == "3000") {
    std::vector<uint8_t> recovered;
    if (pkeyOp(publicKeyPath_, false, sig, recovered, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover,
               nullptr) &&
        recovered.size() == 52) {
      std::vector<uint8_t> st(recovered.begin(), recovered.begin() + 20);
      st.insert(st.end(), token.begin(), token.end());
      auto h = sha256(st.data(), st.size());
      ok = std::equal(h.begin(), h.end(), recovered.begin() + 20);
    }
  }
  if (!ok) return {};
  std::vector<uint8_t> nt = nonce;
  nt.insert(nt.end(), token.begin(), token.end());
  static const char flags[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::vector<uint8_t> r = randomBytes(1);
  char flag = flags[(r.empty() ? 0 : r[0]) % (sizeof flags - 1)];
  std::lock_guard lock(mutex_);
  key_ = sha256(nt.data(), nt.size());
  flag_ = flag;
  loggedIn_ = true;
  usedCounters_.clear();
  token_.clear();  // one identification per challenge
  // Index 21 holds the flag: "VDB AUTHENTICCONFIRM" + ":" + flag + ...
  return std::string(kVdbConfirm) + ":" + flag + ":OK";
}

bool CommandKeyVerifier::verifyKeyed(const std::string& payload, std::string& command) {
  if (payload.size() < kCommandKeyLength) return false;
  command = payload.substr(0, payload.size() - kCommandKeyLength);
  return verify(command, payload.substr(payload.size() - kCommandKeyLength));
}

bool CommandKeyVerifier::verify(const std::string& command, const std::string& keyText) {
  if (keyText.size() != kCommandKeyLength) return false;
  const std::string digits = keyText.substr(65, 8);
  long counter = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    counter = counter * 10 + (c - '0');
  }
  std::lock_guard lock(mutex_);
  if (!loggedIn_ || keyText[0] != flag_) return false;
  if (usedCounters_.count(counter)) return false;
  std::string expected = makeCommandKey(flag_, key_, command, counter);
  // Case-insensitive compare of the digest digits.
  for (size_t i = 0; i < kCommandKeyLength; ++i) {
    if (std::toupper(static_cast<unsigned char>(expected[i])) != std::toupper(static_cast<unsigned char>(keyText[i])))
      return false;
  }
  usedCounters_.insert(counter);
  return true;
}

void CommandKeyVerifier::reset() {
  std::lock_guard lock(mutex_);
  loggedIn_ = false;
  flag_ = 0;
  key_.clear();
  token_.clear();
  usedCounters_.clear();
}

bool CommandKeyVerifier::loggedIn() const {
  std::lock_guard lock(mutex_);
  return loggedIn_;
}

char CommandKeyVerifier::flag() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

namespace {
std::mutex g_verifiersMutex;
std::map<std::pair<std::string, std::string>, std::shared_ptr<CommandKeyVerifier>>& verifiers() {
  static auto* m = new std::map<std::pair<std::string, std::string>, std::shared_ptr<CommandKeyVerifier>>();
  return *m;
}
}  // namespace

std::shared_ptr<CommandKeyVerifier> verifierFor(const std::string& serial, const std::string& publicKeyPath) {
  std::lock_guard lock(g_verifiersMutex);
  auto& v = verifiers()[{publicKeyPath, serial}];
  if (!v) v = std::make_shared<CommandKeyVerifier>(publicKeyPath);
  return v;
}

void resetAllVerifiers() {
  std::lock_guard lock(g_verifiersMutex);
  verifiers().clear();
}

}  // namespace sim
