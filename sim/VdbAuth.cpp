/*
 * Implements both ends of the VDB login and the per-command keys that follow it. On the phone side
 * a CommandKeyVerifier issues a random token, checks the signed answer to it and derives a session
 * key from nonce and token; after that each command must carry a key computed from that session
 * key and an unused counter. The free functions supply the computer's half: decrypting a
 * challenge, signing a token and building a command key. The order is challenge, identify, then
 * verify, with the login state held under the verifier's mutex. Verifiers are kept in a
 * process-wide table, so separate connections in one process can share a login.
 */
#include "sim/VdbAuth.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "platform/crypto.h"
#include "sim/SimRoot.h"

namespace sim {

namespace {

using platform::ByteView;
using platform::RsaKey;

std::optional<RsaKey> loadKey(const std::string& path, bool isPrivate) {
  auto key = isPrivate ? RsaKey::privateFromPemFile(path) : RsaKey::publicFromPemFile(path);
  if (!key) return std::nullopt;
  return std::move(key).toOptional();
}

// Failure shows up as an empty vector, so callers that need the bytes test for empty.
std::vector<uint8_t> randomBytes(size_t n) {
  auto r = platform::randomBytes(n);
  return r ? std::move(r.value()) : std::vector<uint8_t>();
}

}  // namespace

// Returns an error text, empty on success. Both output strings are written only once both halves
// are encoded, so a failure leaves them as they were.
std::string generateRsaKeyPair(unsigned bits, std::string& publicPem, std::string& privatePem) {
  auto key = RsaKey::generate(bits);
  if (!key) return "RSA key generation failed: " + key.error();
  auto pub = key->publicPem();
  auto priv = key->privatePem();
  if (!pub || !priv) return "cannot encode RSA key";
  publicPem = pub.value();
  privatePem = priv.value();
  return {};
}

std::vector<uint8_t> sha256(const void* data, size_t size) {
  auto d = platform::sha256(ByteView(static_cast<const uint8_t*>(data), size));
  return d ? std::move(d.value()) : std::vector<uint8_t>();
}

std::string toHexUpper(const std::vector<uint8_t>& bytes) { return platform::hexEncode(bytes, /*uppercase=*/true); }

// On malformed input out keeps its old content.
bool fromHex(const std::string& hex, std::vector<uint8_t>& out) {
  auto bytes = platform::hexDecode(hex);
  if (!bytes) return false;
  out = std::move(bytes.value());
  return true;
}

// The digest covers the command's first eight bytes (zero-padded when shorter), the eight counter
// digits and the session key. For "ls" with counter 7 that is 'l', 's', six zero bytes,
// "00000007", then the key. The result is the flag, 64 hex digits and "00000007": 1 + 64 + 8 = 73
// characters, the layout verify() takes apart.
std::string makeCommandKey(char flag, const std::vector<uint8_t>& key, const std::string& command, long counter) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08ld", counter);
  std::vector<uint8_t> buf(8, 0);
  std::memcpy(buf.data(), command.data(), std::min<size_t>(8, command.size()));
  buf.insert(buf.end(), digits, digits + 8);
  buf.insert(buf.end(), key.begin(), key.end());
  std::string out(1, flag);
  out += toHexUpper(sha256(buf.data(), buf.size()));
  out.append(digits, 8);
  return out;
}

bool signToken2000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig) {
  auto key = loadKey(privatePemPath, true);
  // The 20-byte token is signed as if it were already a SHA-1 digest, so no other length fits.
  if (!key || token.size() != 20) return false;
  auto r = platform::rsaSignDigest(*key, token, platform::DigestAlgorithm::SHA1);
  if (!r) return false;
  sig = std::move(r.value());
  return true;
}

bool signToken3000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig) {
  auto key = loadKey(privatePemPath, true);
  std::vector<uint8_t> salt = randomBytes(20);
  if (!key || salt.empty()) return false;
  std::vector<uint8_t> st = salt;
  st.insert(st.end(), token.begin(), token.end());
  // The signed message is the salt followed by SHA-256(salt + token): 20 + 32 = 52 bytes, the size
  // identify() expects to recover.
  std::vector<uint8_t> msg = salt;
  auto h = sha256(st.data(), st.size());
  msg.insert(msg.end(), h.begin(), h.end());
  auto r = platform::rsaPrivateEncryptRaw(*key, msg);
  if (!r) return false;
  sig = std::move(r.value());
  return true;
}

bool decryptChallenge3000(const std::string& privatePemPath, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& token) {
  auto key = loadKey(privatePemPath, true);
  if (!key) return false;
  auto r = platform::rsaDecrypt(*key, challenge, platform::RsaPadding::PKCS1);
  if (!r) return false;
  token = std::move(r.value());
  return true;
}

// ---------------------------------------------------------------------------------------

std::string CommandKeyVerifier::challenge(const std::string& version) {
  // A failed step returns an empty string before the stored state is touched, so an earlier
  // challenge stays answerable.
  std::vector<uint8_t> token = randomBytes(20);
  if (token.empty()) return {};
  std::string digits;
  if (version == "3000") {
    auto key = loadKey(publicKeyPath_, false);
    if (!key) return {};
    auto enc = platform::rsaEncrypt(*key, token, platform::RsaPadding::PKCS1);
    if (!enc) return {};
    digits = toHexUpper(enc.value());
  } else {
    // Every version but "3000" sends the token as 40 plain hex digits, yet identify() accepts
    // answers for "2000" and "3000" only.
    digits = toHexUpper(token);
  }
  // A new token replaces the previous one, so answers to older challenges stop matching. An
  // existing login goes on until identify() succeeds again or reset() is called.
  std::lock_guard lock(mutex_);
  version_ = version;
  token_ = token;
  return std::string(kVdbChallengePrefix) + version + digits;
}

std::string CommandKeyVerifier::identify(const std::string& payload) {
  const size_t prefix = std::strlen(kVdbIdentPrefix);
  // After the prefix come 40 hex digits of nonce, a space and 512 hex digits of signature, which
  // is 256 bytes and so needs a 2048-bit key. Anything after that is ignored.
  if (payload.size() < prefix + 40 + 1 + 512 || payload.compare(0, prefix, kVdbIdentPrefix) != 0) return {};
  std::vector<uint8_t> nonce, sig;
  if (!fromHex(payload.substr(prefix, 40), nonce) || payload[prefix + 40] != ' ' ||
      !fromHex(payload.substr(prefix + 41, 512), sig))
    return {};
  std::string version;
  std::vector<uint8_t> token;
  {
    // Copies are taken so that the key file and RSA work run without holding the lock.
    std::lock_guard lock(mutex_);
    version = version_;
    token = token_;
  }
  // The token is empty before the first challenge, after a successful identification and after
  // reset().
  if (token.size() != 20) return {};
  bool ok = false;
  auto key = loadKey(publicKeyPath_, false);
  if (!key) return {};
  if (version == "2000") {
    ok = platform::rsaVerifyDigest(*key, token, sig, platform::DigestAlgorithm::SHA1);
  } else if (version == "3000") {
    auto recovered = platform::rsaVerifyRecover(*key, sig);
    if (recovered && recovered->size() == 52) {
      // Splits the recovered block into salt (bytes 0 to 19) and digest (bytes 20 to 51), then
      // recomputes the digest with the stored token.
      std::vector<uint8_t> st(recovered->begin(), recovered->begin() + 20);
      st.insert(st.end(), token.begin(), token.end());
      auto h = sha256(st.data(), st.size());
      ok = platform::constantTimeEquals(h, ByteView(recovered->data() + 20, 32));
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
  // Counters belong to one session key, so a new login may start counting afresh.
  usedCounters_.clear();
  token_.clear();  // one identification per challenge
  // Index 21 holds the flag: "VDB AUTHENTICCONFIRM" + ":" + flag + ...
  return std::string(kVdbConfirm) + ":" + flag + ":OK";
}

// The key is the fixed-length tail of the payload. command is already filled in when verification
// fails, so rely on it only when the result is true.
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
  // Held from the counter lookup to the insert, so two requests with the same counter cannot both
  // pass.
  std::lock_guard lock(mutex_);
  if (!loggedIn_ || keyText[0] != flag_) return false;
  if (usedCounters_.count(counter)) return false;
  std::string expected = makeCommandKey(flag_, key_, command, counter);
  // Case-insensitive compare of the digest digits.
  for (size_t i = 0; i < kCommandKeyLength; ++i) {
    if (std::toupper(static_cast<unsigned char>(expected[i])) != std::toupper(static_cast<unsigned char>(keyText[i])))
      return false;
  }
  // Recorded only after a match, so a rejected key does not use up its counter. Counters may
  // arrive in any order.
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
  // Allocated once and never freed, so the table stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new std::map<std::pair<std::string, std::string>, std::shared_ptr<CommandKeyVerifier>>();
  return *m;
}
}  // namespace

// The same key path and serial give the same verifier, login included, until resetAllVerifiers()
// empties the table. Callers still holding a pointer then keep the old object and its state.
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
