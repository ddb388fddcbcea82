/*
 * Logs in to a phone through the local bridge and derives the key text that goes with later
 * commands. A handshake asks for a challenge, extracts its token, signs that token, sends the
 * identification and, once confirmed, stores a session key, a flag and a zero counter in the
 * serial's slot. vdbKey then hashes that state with the command and advances the counter. Whole
 * handshakes run one after another; slots and the signing key share a second lock that is held
 * briefly, not during network or RSA work.
 */
#include "devicelink/VLVDBAuthTool.h"

#include <cstdio>
#include <cstring>

#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"

namespace {

constexpr const char* kChallengePrefix = "VDB AUTHENTICRES";
constexpr const char* kIdentPrefix = "VDB AUTHENTICPCIDENT";
constexpr const char* kConfirm = "VDB AUTHENTICCONFIRM";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits into n/2 bytes; characters that are not digits add nothing to their half.
void hexToBytes(const char* hex, size_t n, uint8_t* out, size_t m) {
  // Does nothing when out is too small, so out keeps its old content; an odd last digit is
  // ignored.
  if (n < 2 || m < n / 2) return;
  for (size_t i = 0; i < n / 2; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    // "4F" gives 4 << 4 | 15, which is 79.
    out[i] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
}

std::string hexUpper(const uint8_t* p, size_t n) { return platform::hexEncode(platform::ByteView(p, n), true); }

// Serializes whole handshakes; the slot fields themselves are guarded by the table lock.
std::mutex& handshakeMutex() {
  // Allocated once and not deleted, so it stays usable while static objects are destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

VLVDBAuthTool& VLVDBAuthTool::sharedInstance() {
  static VLVDBAuthTool* t = new VLVDBAuthTool();
  return *t;
}

VLVDBAuthTool::VLVDBAuthTool() { reloadKey(); }

bool VLVDBAuthTool::reloadKey() {
  // The file is read before the lock is taken, so slow disk access does not hold up key making on
  // other threads.
  std::string path = VLBridgeSettings::shared().vdbPrivateKeyPath();
  auto key = path.empty() ? platform::Result<platform::RsaKey>::failure("no key file")
                          : platform::RsaKey::privateFromPemFile(path);
  std::lock_guard<std::mutex> lk(mutex_);
  if (key.ok()) {
    key_ = key.value();
    return true;
  }
  // A failed reload also drops the key loaded before, so signing fails until a reload succeeds.
  key_.reset();
  VLLOG_ERROR(VLLogBridge, "VDB key file not readable: %s", path.c_str());
  return false;
}

bool VLVDBAuthTool::hasKey() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return key_.has_value();
}

vdb_auth_slot VLVDBAuthTool::slot(int index) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return table_.at(static_cast<size_t>(index));
}

void VLVDBAuthTool::resetTable() {
  std::lock_guard<std::mutex> lk(mutex_);
  table_ = {};
}

// The caller must hold mutex_. A slot without a serial ends the search, so a fresh table fills
// upwards: the first serial gets 0, the second 1. If 32 other serials fill the table, slot 31 is
// taken over.
int VLVDBAuthTool::findAuthLocked(const std::string& serial) {
  int candidate = 31;
  int result = -1;
  for (int i = 0; i < 32; ++i) {
    auto& s = table_[static_cast<size_t>(i)];
    if (!s.serial || *s.serial == serial) {
      result = i;
      break;
    }
    if (s.serial->empty()) {
      // A slot whose serial is the empty text is cleared as the fallback; the lowest such index
      // wins.
      candidate = std::min(i, candidate);
      auto& c = table_[static_cast<size_t>(candidate)];
      c = vdb_auth_slot{};
      c.flag = 0xFF;
    }
  }
  if (result < 0) result = candidate;
  table_[static_cast<size_t>(result)].serial = serial;
  return result;
}

int VLVDBAuthTool::findAuth(const std::string& serial) {
  std::lock_guard<std::mutex> lk(mutex_);
  return findAuthLocked(serial);
}

bool VLVDBAuthTool::auth_random_bytes(uint8_t* buf, size_t count) {
  auto st = platform::randomBytes(buf, count);
  if (!st.ok()) {
    std::fprintf(stderr, "randBytes copy error....\n");
    return false;
  }
  return true;
}

// The token has the 20 bytes of a SHA-1 digest and is signed as one, without being hashed here.
// The key is copied under the lock so that the RSA work runs outside it.
std::optional<std::vector<uint8_t>> VLVDBAuthTool::auth_sign(const std::array<uint8_t, 20>& token) const {
  std::optional<platform::RsaKey> key;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    key = key_;
  }
  if (!key) return std::nullopt;
  auto sig = platform::rsaSignDigest(*key, platform::ByteView(token.data(), token.size()), platform::DigestAlgorithm::SHA1);
  if (!sig.ok() || sig->size() != 256) {
    std::fprintf(stderr, "RSA_sign Error\n");
    return std::nullopt;
  }
  return std::move(sig).value();
}

std::optional<std::vector<uint8_t>> VLVDBAuthTool::auth_sign_new(const std::array<uint8_t, 20>& token) const {
  std::optional<platform::RsaKey> key;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    key = key_;
  }
  if (!key) return std::nullopt;
  uint8_t salt[20];
  // A failing random source aborts the signature instead of signing with a known salt.
  if (!auth_random_bytes(salt, sizeof salt)) return std::nullopt;
  // The hash covers salt then token; the encrypted block is the salt followed by that hash, 20 +
  // 32 = 52 bytes, so the salt travels with the signature.
  std::vector<uint8_t> input(salt, salt + 20);
  input.insert(input.end(), token.begin(), token.end());
  auto h = platform::sha256(input);
  if (!h.ok()) return std::nullopt;
  std::vector<uint8_t> data(salt, salt + 20);
  data.insert(data.end(), h->begin(), h->end());
  auto sig = platform::rsaPrivateEncryptRaw(*key, data);
  platform::secureZero(salt, sizeof salt);
  int len = sig.ok() ? static_cast<int>(sig->size()) : -1;
  std::fprintf(stderr, "auth_sign_new::ret iElen= %d\n", len);
  if (!sig.ok() || sig->size() != 256) return std::nullopt;
  return std::move(sig).value();
}

// Returns 20, the token length, on success and -1 otherwise; a failure leaves token as it was.
int VLVDBAuthTool::auth_decrypt_challenge(const std::vector<uint8_t>& challenge, std::array<uint8_t, 20>& token) const {
  std::optional<platform::RsaKey> key;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    key = key_;
  }
  if (!key) return -1;
  auto plain = platform::rsaDecrypt(*key, challenge, platform::RsaPadding::PKCS1);
  if (!plain.ok()) return -1;
  // The token is 20 bytes; any other length is no valid challenge.
  if (plain->size() != token.size()) return -1;
  std::memcpy(token.data(), plain->data(), token.size());
  return static_cast<int>(plain->size());
}

int VLVDBAuthTool::auth_make_pcident(std::string& out, const std::array<uint8_t, 20>& nonce,
                                     const std::array<uint8_t, 20>& token, int version) const {
  std::optional<std::vector<uint8_t>> sig;
  if (version == 2000) {
    sig = auth_sign(token);
  } else if (version == 3000) {
    sig = auth_sign_new(token);
  }
  // A version other than 2000 or 3000 has no signature and ends here too.
  if (!sig || sig->size() != 256) return -7;
  // Four places for the length, which vdbauth_connect_rsa fills in. The total is 4 + 20 prefix +
  // 40 nonce + 1 space + 512 signature = 577.
  out = "0000";
  out += kIdentPrefix;
  out += hexUpper(nonce.data(), nonce.size());
  out += ' ';
  out += hexUpper(sig->data(), sig->size());
  return static_cast<int>(out.size());
}

std::string VLVDBAuthTool::auth_command_key(int32_t counter, uint8_t flag, const std::array<uint8_t, 32>& key,
                                            const std::string& cmd) {
  // The key text is a C string: a zero flag makes it empty.
  if (flag == 0) return {};
  // Layout: 8 bytes of the command, zero-filled when shorter, 8 counter digits, then the 32-byte
  // key.
  uint8_t input[48] = {0};
  std::memcpy(input, cmd.data(), std::min<size_t>(8, cmd.size()));
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08ld", static_cast<long>(counter));
  std::memcpy(input + 8, digits, 8);
  std::memcpy(input + 16, key.data(), 32);
  auto h = platform::sha256(platform::ByteView(input, sizeof input));
  platform::secureZero(input, sizeof input);
  if (!h.ok()) return {};
  // The flag, 64 hex digits and the counter digits make 73 characters. The counter is repeated in
  // clear beside the hash it went into.
  std::string out(1, static_cast<char>(flag));
  out += hexUpper(h->data(), h->size());
  out.append(digits, 8);
  return out;
}

// Lookup, hashing and the counter step share one lock, so two threads cannot use the same counter
// of a slot.
std::string VLVDBAuthTool::vdbKey(const std::string& serial, const std::string& cmd) {
  std::lock_guard<std::mutex> lk(mutex_);
  int i = findAuthLocked(serial);
  auto& s = table_[static_cast<size_t>(i)];
  std::string key = auth_command_key(s.counter, s.flag, s.key, cmd);
  ++s.counter;
  return key;
}

int32_t VLVDBAuthTool::readChallenge(const std::string& reply, std::optional<std::string>& version,
                                     std::array<uint8_t, 20>& token, int& ver) const {
  size_t at = reply.find(kChallengePrefix);
  if (at == std::string::npos) return -3;
  std::string rest = reply.substr(at);
  // The prefix takes 16 characters and the version 4, so the payload starts at 20: 40 digits for a
  // 20-byte token, or 512 for a 256-byte RSA block.
  if (rest.size() < 20) return -1;
  version = rest.substr(16, 4);
  if (*version == "2000") {
    if (rest.size() < 20 + 40) return -1;
    hexToBytes(rest.data() + 20, 40, token.data(), token.size());
    ver = 2000;
  } else if (*version == "3000") {
    if (rest.size() < 20 + 512) return -1;
    std::vector<uint8_t> challenge(256);
    hexToBytes(rest.data() + 20, 512, challenge.data(), challenge.size());
    if (auth_decrypt_challenge(challenge, token) <= 0) return -1;
    ver = 3000;
  } else {
    return -1;
  }
  return 0;
}

int32_t VLVDBAuthTool::vdbauth_connect(const std::string& serial) {
  // Taken before mutex_ and held to the end, so that two handshakes cannot mix their nonces and
  // tokens.
  std::lock_guard<std::mutex> hs(handshakeMutex());
  int index = findAuth(serial);
  VLADBCmd cmd;
  auto device = VLDevice::create();
  device->setSerialno(serial);
  std::string reply;
  int32_t rc = cmd.sendCommondSync("VDB AUTHENTICREQUSET", device, reply, 2.0);
  if (rc != 0) return rc;
  std::optional<std::string> version;
  std::array<uint8_t, 20> token{};
  int ver = 0;
  rc = readChallenge(reply, version, token, ver);
  // Stored even when the challenge is then rejected, so the slot shows what the phone offered.
  if (version) {
    std::lock_guard<std::mutex> lk(mutex_);
    table_[static_cast<size_t>(index)].version = *version;
  }
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    table_[static_cast<size_t>(index)].token = token;
  }
  // Wipes the local copy; vdbauth_connect_rsa reads the slot's.
  platform::secureZero(token.data(), token.size());
  return vdbauth_connect_rsa(index, ver, device);
}

// The slot's flag, counter and key change only after a confirmation, so a failed attempt leaves
// the previous ones in place.
int32_t VLVDBAuthTool::vdbauth_connect_rsa(int index, int version, const std::shared_ptr<VLDevice>& device) {
  std::array<uint8_t, 20> nonce{};
  std::array<uint8_t, 20> token{};
  // A failing random source aborts the handshake: a stale or predictable nonce is never used.
  if (!auth_random_bytes(nonce.data(), nonce.size())) return -9;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto& s = table_[static_cast<size_t>(index)];
    s.nonce = nonce;
    token = s.token;
  }
  std::string ident;
  if (auth_make_pcident(ident, nonce, token, version) != 577) return -9;
  char lenDigits[8];
  // The length excludes its own four digits: 577 - 4 = 573, written as "023d".
  std::snprintf(lenDigits, sizeof lenDigits, "%04x", static_cast<unsigned>(ident.size() - 4));
  std::memcpy(ident.data(), lenDigits, 4);

  auto sock = VLADBSocket::create();
  int32_t rc = sock->connectWithDelegateQueue();
  if (rc != 0) return rc;
  rc = VLADBCmd::sendTransportCommand(sock, device);
  if (rc != 0) return rc;
  // Written without a log line: the identification carries the nonce and the signature.
  if (sock->sendData(std::vector<uint8_t>(ident.begin(), ident.end())) != 0) return -1000;
  platform::secureZero(ident.data(), ident.size());
  std::vector<uint8_t> reply;
  sock->waitingRecv(reply, 2.0, 0.5, nullptr);
  sock->disconnect();
  // Index 21 holds the slot flag, so a confirmation needs at least 22 bytes.
  if (reply.size() <= 21) return -6;
  std::string text(reply.begin(), reply.end());
  if (text.find(kConfirm) == std::string::npos) return -7;
  // The session key is SHA-256 over nonce then token, in that order; it is derived here and not
  // sent.
  std::vector<uint8_t> material(nonce.begin(), nonce.end());
  material.insert(material.end(), token.begin(), token.end());
  auto key = platform::sha256(material);
  platform::secureZero(material.data(), material.size());
  platform::secureZero(token.data(), token.size());
  if (!key.ok() || key->size() != 32) return -7;
  std::lock_guard<std::mutex> lk(mutex_);
  auto& s = table_[static_cast<size_t>(index)];
  s.flag = reply[21];
  // A new key starts counting from 0 again.
  s.counter = 0;
  std::memcpy(s.key.data(), key->data(), 32);
  return 0;
}
