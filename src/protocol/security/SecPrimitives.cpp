#include "protocol/security/SecPrimitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "Utils/VLLog.h"

namespace secprim {

namespace {
constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const EVP_CIPHER* cbcCipher(int keyLen) {
  if (keyLen == 16) return EVP_aes_128_cbc();
  if (keyLen == 32) return EVP_aes_256_cbc();
  return nullptr;
}
const EVP_CIPHER* cfbCipher(int keyLen) {
  if (keyLen == 16) return EVP_aes_128_cfb128();
  if (keyLen == 32) return EVP_aes_256_cfb128();
  return nullptr;
}

// Runs a cipher without OpenSSL's own padding over whole input; returns bytes written or -1.
// pad: the library's PKCS#7 padding (on encryption it always adds 1 to 16 bytes).
int runCipher(const EVP_CIPHER* cipher, const uint8_t* in, int len, uint8_t* out, const uint8_t* key,
              const uint8_t* iv, bool encrypt, bool pad = false) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return -1;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return -1;
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  int n = 0;
  int total = 0;
  if (len > 0) {
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, len) != 1) return -1;
    total = n;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out + total, &n) != 1) return -1;
  return total + n;
}
}  // namespace

void bytes_to_hex(const uint8_t* bytes, int count, char* out, int capacity) {
  if (count <= 0 || capacity <= 1 || !bytes || !out) return;
  int i = 0;
  for (; i < count && 2 * i + 2 <= capacity; ++i) {
    out[2 * i] = kUpper[bytes[i] >> 4];
    out[2 * i + 1] = kUpper[bytes[i] & 0x0F];
  }
  out[2 * i] = '\0';
}

void hex_to_bytes(const char* hex, int digits, uint8_t* out, int capacity) {
  if (!hex || !out || digits <= 1 || capacity < digits / 2) return;
  const int n = digits / 2;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
  }
  out[n] = 0;
}

void int32_to_le_bytes(uint8_t* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v & 0xFF);
  out[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  out[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
  out[3] = static_cast<uint8_t>((v >> 24) & 0xFF);
}

namespace {
std::mutex g_randomMutex;
std::function<bool(uint8_t*, int)> g_randomSource;
}  // namespace

void setRandomSourceForTesting(std::function<bool(uint8_t*, int)> source) {
  std::lock_guard<std::mutex> lock(g_randomMutex);
  g_randomSource = std::move(source);
}

int rand_bytes(uint8_t* out, int count) {
  if (count <= 0) return 1;
  std::function<bool(uint8_t*, int)> source;
  {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    source = g_randomSource;
  }
  const bool ok = source ? source(out, count) : RAND_bytes(out, count) == 1;
  if (!ok) {
    VLLOG_ERROR(VLLogProtocol, "randBytes copy error....");
    return 0;
  }
  return 1;
}

int aes_cbc_pkcs7(const uint8_t* in, int len, uint8_t* out, int* outLen, const uint8_t* key, uint8_t* iv,
                  int keyLen, bool encrypt) {
  if (len < 0 || !out || !key || !iv) return -1;
  const EVP_CIPHER* cipher = cbcCipher(keyLen);
  if (!cipher) return -1;
  if (encrypt) {
    // The library pads as PKCS#7 does, straight into out: no padded copy of the input.
    if (len > std::numeric_limits<int>::max() - 16) return -1;
    const int n = runCipher(cipher, in, len, out, key, iv, true, true);
    if (n < 16) return -1;
    std::memcpy(iv, out + n - 16, 16);
    if (outLen) *outLen = n;
    return 0;
  }
  if (len % 16 != 0) return -1;
  uint8_t nextIv[16];
  if (len >= 16) std::memcpy(nextIv, in + len - 16, 16);
  const int n = runCipher(cipher, in, len, out, key, iv, false);
  if (n < 0) return -1;
  if (len >= 16) std::memcpy(iv, nextIv, 16);
  if (outLen) *outLen = n;
  return 0;
}

int aes_cfb128(const uint8_t* in, int len, uint8_t* out, int* outLen, const uint8_t* key, uint8_t* iv, int keyLen,
               bool encrypt) {
  if (len < 0 || !out || !key || !iv) return -1;
  const EVP_CIPHER* cipher = cfbCipher(keyLen);
  if (!cipher) return -1;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return -1;
  int n = 0;
  if (len > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, len) != 1) return -1;
  // Advance the caller's IV the way a CFB128 stream does: it becomes the last ciphertext block
  // once whole blocks were processed.
  const uint8_t* cipherText = encrypt ? out : in;
  if (len >= 16) {
    const int last = (len / 16) * 16 - 16;
    std::memcpy(iv, cipherText + last, 16);
  }
  if (outLen) *outLen = n;
  return 0;
}

int hmac_sha256(const uint8_t* data, size_t len, const uint8_t* key, size_t keyLen, uint8_t* out, int capacity) {
  if (!out || capacity < 32) return 0;
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key ? key : &kEmpty, static_cast<int>(keyLen), data ? data : &kEmpty, len, out, &n))
    return 0;
  if (capacity > 32) out[32] = 0;
  return static_cast<int>(n);
}

int hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t keyLen, uint8_t* out, int capacity) {
  if (!out || capacity < 20) return 0;
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha1(), key ? key : &kEmpty, static_cast<int>(keyLen), data ? data : &kEmpty, len, out, &n))
    return 0;
  if (capacity > 20) out[20] = 0;
  return static_cast<int>(n);
}

std::string toUpperHex(const uint8_t* bytes, size_t count) {
  std::string s(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    s[2 * i] = kUpper[bytes[i] >> 4];
    s[2 * i + 1] = kUpper[bytes[i] & 0x0F];
  }
  return s;
}

std::string toLowerHex(const uint8_t* bytes, size_t count) {
  std::string s(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    s[2 * i] = kLower[bytes[i] >> 4];
    s[2 * i + 1] = kLower[bytes[i] & 0x0F];
  }
  return s;
}

std::vector<uint8_t> hmacSha256(std::string_view key, const uint8_t* data, size_t len) {
  std::vector<uint8_t> mac(33);
  const int n = hmac_sha256(data, len, reinterpret_cast<const uint8_t*>(key.data()), key.size(), mac.data(), 33);
  mac.resize(static_cast<size_t>(n));
  return mac;
}

bool constantTimeEqual(const void* a, const void* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

}  // namespace secprim
