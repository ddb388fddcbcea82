/*
 * Carries out both ends of the session handshake and then the checking and ciphering of frames and
 * streams. The phone side encrypts a random token to the computer's RSA key; the computer decrypts
 * it, proves it with an AES message, and both derive the same two keys from its first half. After
 * that getCheckKey numbers, authenticates and encrypts outgoing frames, which the phone side
 * deciphers first and verifies second, while phone payloads go through encryptPhonePayload and
 * decryptProtobufData. The state of a session lives in the ProtoAuth passed to each call: its
 * replay record is changed under a mutex and its frame counter is atomic. The handshake keys are
 * loaded once and shared by all sessions.
 */
#include "protocol/security/SecAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/secret_bytes.h"
#include "protocol/security/SecPrimitives.h"
#include "Utils/VLLog.h"

using namespace secprim;

// ---------------------------------------------------------------- ProtoAuth

std::shared_ptr<ProtoAuth> ProtoAuth::create() {
  // allocate_shared puts the object and its reference counts into one block from this allocator,
  // so the key arrays themselves lie in the secret memory.
  return std::allocate_shared<ProtoAuth>(platform::SecretAllocator<ProtoAuth>());
}

ProtoAuth::~ProtoAuth() {
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
  // away.
  OPENSSL_cleanse(m_token1, sizeof m_token1);
  OPENSSL_cleanse(m_token2, sizeof m_token2);
  OPENSSL_cleanse(m_pc_key, sizeof m_pc_key);
  OPENSSL_cleanse(m_aes_key, sizeof m_aes_key);
  OPENSSL_cleanse(m_phone_key, sizeof m_phone_key);
}

// The lock covers the replay record only. Frame building and checking read the keys without it, so
// no frame of this context may be in work during a reset.
void ProtoAuth::reset() {
  std::lock_guard<std::mutex> lock(m_replayMutex);
  m_phone_seqID = 0;
  m_pc_seqID.store(0);
  std::memset(m_phone_seqIDs, 0, sizeof m_phone_seqIDs);
  OPENSSL_cleanse(m_reserved_a, sizeof m_reserved_a);
  OPENSSL_cleanse(m_reserved_b, sizeof m_reserved_b);
  OPENSSL_cleanse(m_token1, sizeof m_token1);
  OPENSSL_cleanse(m_token2, sizeof m_token2);
  OPENSSL_cleanse(m_pc_key, sizeof m_pc_key);
  OPENSSL_cleanse(m_aes_key, sizeof m_aes_key);
  OPENSSL_cleanse(m_phone_key, sizeof m_phone_key);
  OPENSSL_cleanse(m_reserved_c, sizeof m_reserved_c);
  m_index = 0;
  m_keyed.store(false);
  m_tokenProved.store(false);
}

// ---------------------------------------------------------------- SecAuth

SecAuth& SecAuth::sharedInstance() {
  static SecAuth instance;
  return instance;
}

void SecAuth::setHandshakeKeys(std::shared_ptr<const HandshakeKeys> keys) {
  std::lock_guard<std::mutex> lock(m_keysMutex);
  m_keys = std::move(keys);
  // Marks the load as done even for null keys, so loadAuthKey will not go to the folder in place
  // of what was set here.
  m_loadTried = true;
}

std::shared_ptr<const HandshakeKeys> SecAuth::handshakeKeys() { return loadAuthKey(); }

// Reads the default folder at most once, with the private key required. A failure is remembered
// too: later calls return null without another try until setHandshakeKeys supplies keys. The mutex
// is held while reading, so a second caller waits for the result.
std::shared_ptr<const HandshakeKeys> SecAuth::loadAuthKey() {
  std::lock_guard<std::mutex> lock(m_keysMutex);
  if (!m_keys && !m_loadTried) {
    m_loadTried = true;
    std::string error;
    const std::string folder = HandshakeKeys::defaultKeysFolder();
    m_keys = HandshakeKeys::loadFromFolder(folder, true, &error);
    if (!m_keys) VLLOG_ERROR(VLLogProtocol, "handshake keys not loaded from %s: %s", folder.c_str(), error.c_str());
  }
  return m_keys;
}

void SecAuth::authReset(ProtoAuth* ctx) {
  if (!ctx) return;
  // Loads the keys ahead of the handshake, so a missing folder is logged here; the reset goes on
  // either way.
  loadAuthKey();
  ctx->reset();
}

// Prints the counters only; the token heading is followed by no values. The replay fields are
// copied under the lock and printed after it, so slow output does not hold up frame checks.
void SecAuth::dumpProtoAuth(ProtoAuth* ctx, std::FILE* out) {
  if (!ctx || !out) return;
  int32_t phoneSeq = 0;
  uint32_t index = 0;
  {
    std::lock_guard<std::mutex> lock(ctx->m_replayMutex);
    phoneSeq = ctx->m_phone_seqID;
    index = ctx->m_index;
  }
  std::fprintf(out, "==============ProtoAuth Info Start================\n");
  std::fprintf(out, "ken and rand0 info :\n");
  std::fprintf(out, "token1 and token2 info :\n");
  std::fprintf(out, "Seq info :\n");
  std::fprintf(out, "[m_phone_seqID=>%d]\n", phoneSeq);
  std::fprintf(out, "[m_pc_seqID=>%d]\n", ctx->m_pc_seqID.load());
  std::fprintf(out, "[m_index=>%d]\n", static_cast<int>(index));
  std::fprintf(out, "==============ProtoAuth Info End================\n");
  std::fflush(out);
}

int SecAuth::getPCRequest1Data(ProtoAuth* ctx, uint8_t* pout, int32_t* outlen, int32_t inputSize) {
  if (!ctx || !pout || !outlen) return -1;
  *outlen = static_cast<int32_t>(sectext::kTextLen);
  // inputSize is the room in pout. The text alone must fit; the terminator is added only when a
  // byte is left for it, and outlen does not count it.
  if (inputSize < static_cast<int32_t>(sectext::kTextLen)) {
    *outlen = 0;
    return -1;
  }
  std::memcpy(pout, sectext::kRequest1.data(), sectext::kTextLen);
  if (inputSize > static_cast<int32_t>(sectext::kTextLen)) pout[sectext::kTextLen] = 0;
  return 0;
}

// outLen holds the room in out on entry and the plain length on success; on failure it is
// unchanged.
int SecAuth::rsaPrivateDecrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
  auto keys = loadAuthKey();
  if (!keys || !keys->privateKey) return -1;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(keys->privateKey.get(), nullptr);
  if (!pctx) return -1;
  int rc = -1;
  // The padding and both digests must equal those in answerRequest1, otherwise the token does not
  // decrypt.
  if (EVP_PKEY_decrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha1()) == 1) {
    size_t n = *outLen;
    if (EVP_PKEY_decrypt(pctx, out, &n, in, inLen) == 1 && n > 0) {
      *outLen = n;
      rc = 0;
    }
  }
  EVP_PKEY_CTX_free(pctx);
  return rc;
}

// Reads the phone's token from its first answer and builds the proof: token half 2 encrypted with
// AES under token half 1. On success the context holds both halves and tokenProved is set; on
// failure outlen is 0.
int SecAuth::getPCRequest2Data(ProtoAuth* ctx, const uint8_t* pin, int32_t inlen, uint8_t* pout, int32_t* outlen,
                               int32_t inputSize) {
  if (!ctx || !outlen) return -1;
  *outlen = 0;
  // Cleared before any check, so each early return below leaves getPCResponse2Data refusing a
  // confirmation.
  ctx->setTokenProved(false);
  if (!pin || !pout || inlen < 0) return -1;
  const size_t len = static_cast<size_t>(inlen);
  if (len < sectext::kTextLen || std::memcmp(pin, sectext::kResponse1.data(), sectext::kTextLen) != 0) return -1;
  // The encrypted token must follow in full: 512 hex digits.
  if (len < sectext::kTextLen + 512) return -1;
  if (inputSize < static_cast<int32_t>(sectext::kRequest2Len + 1)) return -1;
  uint8_t cipher[257];
  hex_to_bytes(reinterpret_cast<const char*>(pin) + sectext::kTextLen, 512, cipher, sizeof cipher);
  uint8_t token[256];
  size_t tokenLen = sizeof token;
  if (rsaPrivateDecrypt(cipher, 256, token, &tokenLen) != 0) return -1;
  // Both halves are 16 bytes, so any other length cannot be split and is refused before the
  // context changes.
  if (tokenLen != 32) {
    OPENSSL_cleanse(token, sizeof token);
    return -1;
  }
  std::memcpy(ctx->m_token1, token, 16);
  std::memcpy(ctx->m_token2, token + 16, 16);
  OPENSSL_cleanse(token, sizeof token);

  uint8_t iv[16];
  if (!rand_bytes(iv, 16)) return -1;
  // The message carries this copy, so it shows the starting IV whatever the cipher call does to
  // its own argument.
  uint8_t ivCopy[16];
  std::memcpy(ivCopy, iv, 16);
  uint8_t proof[48];
  int proofLen = 0;
  // A 16-byte input fills its block, so PKCS#7 adds a whole block of padding: 16 + 16 = 32 bytes
  // of proof.
  if (aes_cbc_pkcs7(ctx->m_token2, 16, proof, &proofLen, ctx->m_token1, iv, 16, true) != 0 || proofLen != 32)
    return -1;
  std::memcpy(pout, sectext::kRequest2.data(), sectext::kTextLen);
  // The 64 proof digits run from offset 20 to 84 and the 32 IV digits from 84 to 116;
  // checkRequest2 reads the same offsets.
  bytes_to_hex(proof, 32, reinterpret_cast<char*>(pout) + 20, 65);
  bytes_to_hex(ivCopy, 16, reinterpret_cast<char*>(pout) + 84, 33);
  pout[sectext::kRequest2Len] = 0;
  *outlen = static_cast<int32_t>(sectext::kRequest2Len);
  ctx->setTokenProved(true);
  return 0;
}

namespace {
// Each key is HMAC-SHA256 over a label, keyed with token half 1: label1 gives the check-value key,
// label2 the AES key. Both ends need equal labels, or the phone side refuses the computer's
// frames. Token half 2 serves only the proof.
int deriveKeys(ProtoAuth* ctx, const HandshakeKeys& keys) {
  if (!keys.validLabels()) return -1;
  if (hmac_sha256(reinterpret_cast<const uint8_t*>(keys.label1.data()), keys.label1.size(), ctx->m_token1, 16,
                  ctx->m_pc_key, sizeof ctx->m_pc_key) != 32)
    return -1;
  if (hmac_sha256(reinterpret_cast<const uint8_t*>(keys.label2.data()), keys.label2.size(), ctx->m_token1, 16,
                  ctx->m_aes_key, sizeof ctx->m_aes_key) != 32)
    return -1;
  return 0;
}
}  // namespace

int SecAuth::getPCResponse2Data(ProtoAuth* ctx, const uint8_t* pin, int32_t inlen) {
  if (!ctx || !pin || inlen < static_cast<int32_t>(sectext::kTextLen)) return -1;
  if (std::memcmp(pin, sectext::kConfirm.data(), sectext::kTextLen) != 0) return -1;
  // A confirmation of a proof this side never sent (the phone's token could not be read) keys
  // nothing.
  if (!ctx->tokenProved()) return -1;
  auto keys = loadAuthKey();
  if (!keys || deriveKeys(ctx, *keys) != 0) return -1;
  // The counter restarts before keyed is set, so a thread that sees keyed() true numbers its first
  // frame 1.
  ctx->m_pc_seqID.store(0);
  ctx->setKeyed(true);
  return 0;
}

// Authenticates msgID, sequence number, msgID again and the flag (4 + 4 + 4 + 1 = 13 bytes), then
// the plain payload up to the cap, then the IV of an encrypted frame. An empty payload with flag 3
// gives 13 + 16 = 29 bytes. Both ends must build exactly this layout.
std::string SecAuth::computeCheckKey(const uint8_t key[32], int32_t msgID, int32_t seq, uint8_t flag,
                                     const uint8_t* plain, size_t plainLen, const uint8_t* iv) {
  uint8_t input[13 + sectext::kCheckInputCap + 16];
  int32_to_le_bytes(input, msgID);
  int32_to_le_bytes(input + 4, seq);
  int32_to_le_bytes(input + 8, msgID);
  input[12] = flag;
  size_t n = plainLen < sectext::kCheckInputCap ? plainLen : sectext::kCheckInputCap;
  if (n) std::memcpy(input + 13, plain, n);
  size_t total = 13 + n;
  if ((flag & 1) && iv) {
    std::memcpy(input + total, iv, 16);
    total += 16;
  }
  uint8_t mac[33];
  hmac_sha256(input, total, key, 32, mac, sizeof mac);
  OPENSSL_cleanse(input, total);  // the start of the plain payload
  // 32 bytes become 64 hex digits, the size of ProBufMsg::checkKey.
  return toUpperHex(mac, 32);
}

// Finishes an outgoing frame in place: picks the sequence number, draws the IV, computes the check
// value over the plain payload and only then encrypts. The order matters, since the check value
// covers both the IV and the plain bytes. A failure can leave msg partly changed, so it must not
// be sent then.
int SecAuth::getCheckKey(ProtoAuth* ctx, ProBufMsg& msg) {
  if (!ctx) return -1;
  const uint8_t* hmacKey = ctx->m_pc_key;
  int32_t seq = 0;
  if (msg.flag & 2) {
    // fetch_add returns the old value, so a counter at 0 yields 1. Being atomic, it gives sockets
    // sending at once different numbers. A number is used up even when a later step fails.
    seq = ctx->m_pc_seqID.fetch_add(1) + 1;
  } else {
    // Phone-direction mode: the frame's own id, checked against the replay record.
    std::lock_guard<std::mutex> lock(ctx->m_replayMutex);
    seq = msg.seqID;
    for (int32_t used : ctx->m_phone_seqIDs) {
      // Unused ring slots hold 0, so an id of 0 must not count as a repeat.
      if (used == seq && seq != 0) {
        VLLOG_INFO(VLLogProtocol, "GetCheckKey : seqID reused.");
        return -1;
      }
    }
    // Worked out in 64 bits so that ids far apart cannot overflow. With 100 as the highest id, 60
    // to 140 pass.
    const int64_t diff = static_cast<int64_t>(seq) - ctx->m_phone_seqID;
    if (diff > 40 || diff < -40) {
      VLLOG_INFO(VLLogProtocol, "GetCheckKey seqID=%d  m_phone_seqID=%d", seq, ctx->m_phone_seqID);
      return -1;
    }
    hmacKey = ctx->m_phone_key;
    if (seq > ctx->m_phone_seqID) ctx->m_phone_seqID = seq;
    ctx->m_phone_seqIDs[ctx->m_index % 40] = seq;
    ctx->m_index++;
  }
  // Fills up with zeros when msglength is larger than the data, so the hash and the cipher never
  // read past the vector.
  if (msg.pdata.size() < msg.msglength) msg.pdata.resize(msg.msglength);
  std::memset(msg.iv, 0, sizeof msg.iv);
  if (msg.flag & 1) {
    if (!rand_bytes(msg.iv, 16)) return -1;
  }
  const std::string check =
      computeCheckKey(hmacKey, msg.msgID, seq, msg.flag, msg.pdata.data(), msg.msglength, msg.iv);
  std::memcpy(msg.checkKey, check.data(), 64);
  if (msg.flag & 1) {
    // PKCS#7 adds 1 to 16 bytes, so 16 extra bytes are enough for any length.
    std::vector<uint8_t> cipher(static_cast<size_t>(msg.msglength) + 16);
    uint8_t iv[16];
    // The cipher works on a copy; msg.iv has to reach the receiver as it was hashed.
    std::memcpy(iv, msg.iv, 16);
    int outLen = 0;
    if (aes_cbc_pkcs7(msg.pdata.data(), static_cast<int>(msg.msglength), cipher.data(), &outLen, ctx->m_aes_key, iv,
                      32, true) != 0)
      return -1;
    cipher.resize(static_cast<size_t>(outLen));
    // The plain payload goes with its encryption: wiped, not only freed.
    OPENSSL_cleanse(msg.pdata.data(), msg.pdata.size());
    msg.pdata = std::move(cipher);
    msg.msglength = static_cast<uint32_t>(outLen);
  }
  // A computer frame carries the number that was hashed; in phone-direction mode the field is set
  // to 0.
  msg.seqID = (msg.flag & 2) ? seq : 0;
  return 0;
}

int SecAuth::decryptProtobufData(ProtoAuth* ctx, ProBufMsg& msg) {
  if (!ctx) return -1;
  // An empty answer needs no deciphering: whatever cipher bytes came with it are dropped.
  if (msg.plainLength == 0) {
    msg.msglength = 0;
    msg.pdata.clear();
    return 0;
  }
  // Padding always adds at least one byte, so 20 plain bytes need 32 and 16 also need 32. The
  // 64-bit sum keeps a length near the 32-bit limit from wrapping.
  const uint64_t padded = static_cast<uint64_t>(msg.plainLength) + 16 - (msg.plainLength % 16);
  if (msg.msglength != padded || msg.pdata.size() < padded) return -1;
  // Deciphered in place: a large answer is not copied once more.
  uint8_t iv[16];
  std::memcpy(iv, msg.iv, 16);
  int outLen = 0;
  if (aes_cbc_pkcs7(msg.pdata.data(), static_cast<int>(padded), msg.pdata.data(), &outLen, ctx->m_aes_key, iv, 32,
                    false) != 0)
    return -1;
  // The plain length from the header cuts off the padding.
  msg.pdata.resize(msg.plainLength);
  msg.msglength = msg.plainLength;
  return 0;
}

int SecAuth::enDecrypStreamData(ProtoAuth* ctx, uint8_t* pdata, int32_t inSize, int32_t dataLen, uint8_t* iv,
                                int iEnc) {
  if (!ctx || dataLen == 0) return 0;
  if (!pdata || !iv || dataLen < 0 || inSize < dataLen) return -1;
  // Works in a separate buffer, so pdata is unchanged when the cipher fails. CFB keeps the length,
  // so no room for padding is needed.
  std::vector<uint8_t> work(static_cast<size_t>(dataLen));
  int outLen = 0;
  if (aes_cfb128(pdata, dataLen, work.data(), &outLen, ctx->m_aes_key, iv, 32, iEnc == 1) != 0) return -1;
  // Clears the whole buffer first, so bytes between dataLen and inSize end up zero instead of
  // keeping old content.
  std::memset(pdata, 0, static_cast<size_t>(inSize));
  std::memcpy(pdata, work.data(), static_cast<size_t>(dataLen));
  return 0;
}

// ---------------------------------------------------------------- phone side

int SecAuth::answerRequest1(ProtoAuth* ctx, const HandshakeKeys& keys, std::string_view request, std::string* answer) {
  if (!ctx || !answer || !keys.publicKey) return -1;
  if (request.size() < sectext::kTextLen || request.substr(0, sectext::kTextLen) != sectext::kRequest1) return -1;
  // The first 16 bytes become token half 1 and the rest half 2, the same split the computer makes
  // after decrypting.
  uint8_t token[32];
  if (!rand_bytes(token, 32)) return -1;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(keys.publicKey.get(), nullptr);
  if (!pctx) return -1;
  uint8_t cipher[512];
  size_t n = sizeof cipher;
  int rc = -1;
  if (EVP_PKEY_encrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha1()) == 1 &&
      EVP_PKEY_encrypt(pctx, cipher, &n, token, sizeof token) == 1 && n == 256) {
    rc = 0;
  }
  EVP_PKEY_CTX_free(pctx);
  if (rc != 0) return -1;
  // Stored only after encryption worked, so a failed call leaves the context's former token in
  // place.
  std::memcpy(ctx->m_token1, token, 16);
  std::memcpy(ctx->m_token2, token + 16, 16);
  OPENSSL_cleanse(token, sizeof token);
  *answer = std::string(sectext::kResponse1) + toUpperHex(cipher, 256);
  return 0;
}

// Repeats the computer's proof in reverse: deciphers it with token half 1 and expects token half
// 2. Needs the context that answerRequest1 filled.
int SecAuth::checkRequest2(ProtoAuth* ctx, std::string_view request) {
  if (!ctx || request.size() < sectext::kRequest2Len) return -1;
  if (request.substr(0, sectext::kTextLen) != sectext::kRequest2) return -1;
  uint8_t proof[33];
  uint8_t iv[17];
  hex_to_bytes(request.data() + 20, 64, proof, sizeof proof);
  hex_to_bytes(request.data() + 84, 32, iv, sizeof iv);
  uint8_t plain[32];
  int n = 0;
  if (secprim::aes_cbc_pkcs7(proof, 32, plain, &n, ctx->m_token1, iv, 16, false) != 0) return -1;
  uint8_t expected[32];
  std::memcpy(expected, ctx->m_token2, 16);
  // The decrypted text still has its padding, which for a 16-byte token half is sixteen bytes of
  // value 16, so all 32 bytes are compared.
  std::memset(expected + 16, 16, 16);
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of the proof matched.
  return constantTimeEqual(plain, expected, 32) ? 0 : -1;
}

// Phone-side counterpart of getPCResponse2Data. The replay record is emptied because the computer
// starts again at 1, which an old record could reject as repeated or too far back; keyed is set
// last.
int SecAuth::deriveSessionKeys(ProtoAuth* ctx, const HandshakeKeys& keys) {
  if (!ctx) return -1;
  if (deriveKeys(ctx, keys) != 0) return -1;
  {
    std::lock_guard<std::mutex> lock(ctx->m_replayMutex);
    ctx->m_phone_seqID = 0;
    std::memset(ctx->m_phone_seqIDs, 0, sizeof ctx->m_phone_seqIDs);
    ctx->m_index = 0;
  }
  ctx->setKeyed(true);
  return 0;
}

// Needs the plain payload, as the computer hashed it before encrypting, so decryptComputerPayload
// has to run first on an encrypted frame. Accepting a frame records its id, so verifying the same
// frame twice fails the second time.
int SecAuth::verifyComputerFrame(ProtoAuth* ctx, const ProBufMsg& msg) {
  if (!ctx || !(msg.flag & 2)) return -1;
  const std::string expected = computeCheckKey(ctx->m_pc_key, msg.msgID, msg.seqID, msg.flag, msg.pdata.data(),
                                               msg.pdata.size(), msg.iv);
  // Compared before the replay record is touched, so a frame with a wrong check value cannot use
  // up an id or move the window.
  if (!constantTimeEqual(expected.data(), msg.checkKey, 64)) return -1;
  std::lock_guard<std::mutex> lock(ctx->m_replayMutex);
  const int32_t seq = msg.seqID;
  if (seq <= 0) return -1;
  // Only slots already written are searched: 5 ids after 5 frames, 40 once the ring is full.
  const uint32_t filled = ctx->m_index < 40 ? ctx->m_index : 40;
  for (uint32_t i = 0; i < filled; ++i)
    if (ctx->m_phone_seqIDs[i] == seq) return -1;
  // Sockets may deliver frames out of order, so ids up to 40 behind the highest still pass. With
  // 50 as the highest, 10 to 90 are accepted.
  const int64_t diff = static_cast<int64_t>(seq) - ctx->m_phone_seqID;
  if (diff > 40 || diff < -40) return -1;
  if (seq > ctx->m_phone_seqID) ctx->m_phone_seqID = seq;
  // The ring overwrites its oldest entry: the 41st accepted id, at index 40, goes into slot 0.
  ctx->m_phone_seqIDs[ctx->m_index % 40] = seq;
  ctx->m_index++;
  return 0;
}

// Replaces the payload with its plain bytes and leaves flag and IV alone, because
// verifyComputerFrame hashes both. An unencrypted frame passes through unchanged.
int SecAuth::decryptComputerPayload(ProtoAuth* ctx, ProBufMsg& msg) {
  if (!ctx) return -1;
  if (!(msg.flag & 1)) return 0;
  const size_t len = msg.pdata.size();
  // Padded CBC data is never empty and is a multiple of 16; the announced length must also match
  // what arrived.
  if (len < 16 || len % 16 != 0 || len != msg.msglength) return -1;
  std::vector<uint8_t> plain(len);
  uint8_t iv[16];
  std::memcpy(iv, msg.iv, 16);
  int n = 0;
  if (aes_cbc_pkcs7(msg.pdata.data(), static_cast<int>(len), plain.data(), &n, ctx->m_aes_key, iv, 32, false) != 0)
    return -1;
  // The last byte tells the padding length and every padding byte must repeat it: a 13-byte
  // payload ends in three bytes of value 3. Zero or more than 16 is malformed.
  const uint8_t pad = plain[len - 1];
  if (pad == 0 || pad > 16) return -1;
  for (size_t i = len - pad; i < len; ++i)
    if (plain[i] != pad) return -1;
  plain.resize(len - pad);
  msg.pdata = std::move(plain);
  msg.msglength = static_cast<uint32_t>(msg.pdata.size());
  return 0;
}

int SecAuth::encryptPhonePayload(ProtoAuth* ctx, ProBufMsg& msg) {
  if (!ctx) return -1;
  uint8_t iv[16];
  if (!rand_bytes(iv, 16)) return -1;
  // Saved before encrypting, so the frame carries the IV the cipher started from.
  std::memcpy(msg.iv, iv, 16);
  std::vector<uint8_t> cipher(msg.pdata.size() + 16);
  int n = 0;
  if (aes_cbc_pkcs7(msg.pdata.data(), static_cast<int>(msg.pdata.size()), cipher.data(), &n, ctx->m_aes_key, iv, 32,
                    true) != 0)
    return -1;
  cipher.resize(static_cast<size_t>(n));
  // Taken before pdata is replaced, as decryptProtobufData derives the expected cipher size from
  // it: 20 plain bytes give plainLength 20 and msglength 32. An empty payload still makes one
  // 16-byte block, with plainLength 0.
  msg.plainLength = static_cast<uint32_t>(msg.pdata.size());
  msg.pdata = std::move(cipher);
  msg.msglength = static_cast<uint32_t>(n);
  msg.flag = static_cast<uint8_t>(msg.flag | 1);
  return 0;
}
