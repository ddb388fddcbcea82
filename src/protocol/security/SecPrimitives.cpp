#include "protocol/security/SecPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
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

// The AES ciphers and the HMAC algorithm, fetched from the provider once: an algorithm named by
// the legacy getters (or by name) is looked up again, under the library's global lock, every
// time a context is set up with it.
struct Algorithms {
  EVP_CIPHER* cbc128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER* cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER* cfb128 = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  EVP_CIPHER* cfb256 = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};
const Algorithms& algorithms() {
  static const Algorithms* a = new Algorithms();  // lives until the process ends
  return *a;
}

const EVP_CIPHER* cbcCipher(int keyLen) {
  if (keyLen == 16) return algorithms().cbc128;
  if (keyLen == 32) return algorithms().cbc256;
  return nullptr;
}
const EVP_CIPHER* cfbCipher(int keyLen) {
  if (keyLen == 16) return algorithms().cfb128;
  if (keyLen == 32) return algorithms().cfb256;
  return nullptr;
}

// Runs a cipher without OpenSSL's own padding over whole input, then over the 16 bytes of
// `last` when given; returns bytes written or -1.
int runCipher(const EVP_CIPHER* cipher, const uint8_t* in, int len, uint8_t* out, const uint8_t* key,
              const uint8_t* iv, bool encrypt, const uint8_t* last = nullptr) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return -1;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return -1;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  int total = 0;
  if (len > 0) {
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, len) != 1) return -1;
    total = n;
  }
  if (last) {
    if (EVP_CipherUpdate(ctx.get(), out + total, &n, last, 16) != 1) return -1;
    total += n;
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
  // The zero byte goes after the bytes only when the buffer has room for it.
  if (n < capacity) out[n] = 0;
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
std::atomic<bool> g_hasRandomSource{false};

// Small requests (IVs, tokens) are served from bytes each thread draws from the system's
// generator in one piece ahead of need: one draw of 512 bytes costs about as much as one of 16
// (the generator's per-call work, its fork check a system call among it, dominates). Every
// byte handed out is wiped from the reserve at once, so none is handed out twice; a forked
// child throws its copy of the reserve away.
constexpr int kReserveTake = 32;
std::atomic<unsigned> g_forkGeneration{0};
const bool g_forkHookInstalled = [] {
  pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

struct RandomReserve {
  uint8_t bytes[512];
  size_t left = 0;  // the unused bytes are the last `left` of `bytes`
  unsigned generation = 0;
  ~RandomReserve() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool takeReserved(uint8_t* out, size_t count) {
  thread_local RandomReserve reserve;
  const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (reserve.generation != generation) {
    OPENSSL_cleanse(reserve.bytes, sizeof reserve.bytes);
    reserve.left = 0;
    reserve.generation = generation;
  }
  if (reserve.left < count) {
    if (RAND_bytes(reserve.bytes, static_cast<int>(sizeof reserve.bytes)) != 1) {
      reserve.left = 0;
      return false;
    }
    reserve.left = sizeof reserve.bytes;
  }
  uint8_t* from = reserve.bytes + (sizeof reserve.bytes - reserve.left);
  std::memcpy(out, from, count);
  OPENSSL_cleanse(from, count);
  reserve.left -= count;
  return true;
}
}  // namespace

void setRandomSourceForTesting(std::function<bool(uint8_t*, int)> source) {
  std::lock_guard<std::mutex> lock(g_randomMutex);
  g_hasRandomSource = static_cast<bool>(source);
  g_randomSource = std::move(source);
}

int rand_bytes(uint8_t* out, int count) {
  if (count <= 0) return 1;
  std::function<bool(uint8_t*, int)> source;
  if (g_hasRandomSource.load()) {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    source = g_randomSource;
  }
  bool ok = false;
  if (source) {
    ok = source(out, count);
  } else if (count <= kReserveTake) {
    ok = takeReserved(out, static_cast<size_t>(count));
  } else {
    ok = RAND_bytes(out, count) == 1;
  }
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
    // The whole blocks go straight from the input; only the last, padded block is built apart
    // (taken before the output is written, which may be the input itself).
    if (len > std::numeric_limits<int>::max() - 16) return -1;
    const int whole = len - len % 16;
    uint8_t last[16];
    const int tail = len - whole;
    if (tail > 0) std::memcpy(last, in + whole, static_cast<size_t>(tail));
    std::memset(last + tail, 16 - tail, static_cast<size_t>(16 - tail));
    const int total = runCipher(cipher, in, whole, out, key, iv, true, last);
    OPENSSL_cleanse(last, sizeof last);
    if (total < 16) return -1;
    std::memcpy(iv, out + total - 16, 16);
    if (outLen) *outLen = total;
    return 0;
  }
  if (len % 16 != 0) return -1;
  uint8_t nextIv[16] = {};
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

namespace {
// An HMAC-SHA256 context with its digest set and no key. Every MAC starts from a copy of it:
// setting the digest looks it up by name each time.
EVP_MAC_CTX* newHmacSha256() {
  struct Template {
    EVP_MAC_CTX* ctx = nullptr;
    ~Template() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Template keyless;
  if (!keyless.ctx) {
    EVP_MAC* mac = algorithms().hmac;
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    keyless.ctx = ctx;
  }
  return EVP_MAC_CTX_dup(keyless.ctx);
}
}  // namespace

int hmac_sha256(const uint8_t* data, size_t len, const uint8_t* key, size_t keyLen, uint8_t* out, int capacity) {
  if (!out || capacity < 32) return 0;
  static const uint8_t kEmpty = 0;
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(newHmacSha256(), EVP_MAC_CTX_free);
  if (!ctx) return 0;
  size_t n = 0;
  if (EVP_MAC_init(ctx.get(), key ? key : &kEmpty, keyLen, nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), data ? data : &kEmpty, len) != 1 || EVP_MAC_final(ctx.get(), out, &n, 32) != 1)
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
