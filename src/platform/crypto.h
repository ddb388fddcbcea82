#pragma once
// Cryptographic primitives over OpenSSL libcrypto (EVP interfaces only).
//
// Every operation reports failure through its return value (Result<T>); nothing here
// throws. Byte inputs are taken as ByteView (a span of const bytes), so std::vector,
// std::array and std::string buffers can all be passed (see asBytes()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace platform {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string bytesToString(ByteView b) { return std::string(b.begin(), b.end()); }

// The value of an operation, or the reason it failed.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result failure(std::string error) {
    Result r;
    r.error_ = error.empty() ? std::string("crypto operation failed") : std::move(error);
    return r;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Must only be called when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }
  std::optional<T> toOptional() && { return std::move(value_); }
  // Empty when ok().
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// Status of an operation without a value.
using Status = Result<std::monostate>;
inline Status okStatus() { return Status(std::monostate{}); }

// ---------------------------------------------------------------------------------------
// Digests

enum class DigestAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// Digest length in bytes (16, 20, 28, 32, 48, 64).
size_t digestSize(DigestAlgorithm alg);

Result<Bytes> digest(DigestAlgorithm alg, ByteView data);
inline Result<Bytes> md5(ByteView data) { return digest(DigestAlgorithm::MD5, data); }
inline Result<Bytes> sha1(ByteView data) { return digest(DigestAlgorithm::SHA1, data); }
inline Result<Bytes> sha256(ByteView data) { return digest(DigestAlgorithm::SHA256, data); }
inline Result<Bytes> sha512(ByteView data) { return digest(DigestAlgorithm::SHA512, data); }

// Digest of a whole file, read in chunks.
Result<Bytes> digestFile(DigestAlgorithm alg, const std::string& path);
// Digest of the whole file open on `fd`, read from its start whatever the descriptor's offset
// (which it leaves as it was). `each`, when given, also sees every block as it is read, so that
// one read of the file serves a second use of its bytes.
Result<Bytes> digestOpenFile(DigestAlgorithm alg, int fd, const std::function<void(ByteView)>& each = nullptr);

// Incremental digest for data that arrives in pieces.
class Digest {
 public:
  static Result<Digest> create(DigestAlgorithm alg);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  Status update(ByteView data);
  // Returns the digest; the object can't be updated afterwards.
  Result<Bytes> finish();

 private:
  explicit Digest(EVP_MD_CTX* ctx);
  EVP_MD_CTX* ctx_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// HMAC and key derivation

Result<Bytes> hmac(DigestAlgorithm alg, ByteView key, ByteView data);
inline Result<Bytes> hmacSha1(ByteView key, ByteView data) { return hmac(DigestAlgorithm::SHA1, key, data); }
inline Result<Bytes> hmacSha256(ByteView key, ByteView data) { return hmac(DigestAlgorithm::SHA256, key, data); }

// PBKDF2 with HMAC over alg (RFC 8018); iterations >= 1, length >= 1.
Result<Bytes> pbkdf2(DigestAlgorithm alg, ByteView password, ByteView salt, uint32_t iterations, size_t length);

// ---------------------------------------------------------------------------------------
// AES

inline constexpr size_t kAesBlockSize = 16;

enum class AesMode { CBC, ECB, CTR, CFB128 };
// Padding applies to CBC and ECB; CTR and CFB128 are stream modes and never pad.
enum class AesPadding { None, PKCS7 };
enum class CipherDirection { Encrypt, Decrypt };

// One-shot AES. The key is 16, 24 or 32 bytes (AES-128/192/256); the IV is 16 bytes
// (ignored, and may be empty, for ECB). Without padding, CBC and ECB input must be a
// multiple of 16 bytes. Decrypting with PKCS7 fails on malformed padding.
Result<Bytes> aesEncrypt(AesMode mode, ByteView key, ByteView iv, ByteView data,
                         AesPadding padding = AesPadding::PKCS7);
Result<Bytes> aesDecrypt(AesMode mode, ByteView key, ByteView iv, ByteView data,
                         AesPadding padding = AesPadding::PKCS7);

// As above, and writes the chaining state after the call back into ivInOut (16 bytes):
// CBC the last ciphertext block, CTR the next counter block, CFB128 the feedback register.
// Each call starts at the beginning of a block, so a chain continued this way matches a
// single call only when every earlier piece was a whole number of blocks.
Result<Bytes> aesCrypt(AesMode mode, CipherDirection dir, ByteView key, std::span<uint8_t> ivInOut,
                       ByteView data, AesPadding padding = AesPadding::None);

// Streaming AES for large data (files, data streams). Output may lag input by up to one
// block in CBC/ECB (the cipher holds back data until it knows whether it is the last);
// finish() releases it. For CTR and CFB128 output always equals input in length.
class AesStream {
 public:
  static Result<AesStream> create(AesMode mode, CipherDirection dir, ByteView key, ByteView iv,
                                  AesPadding padding = AesPadding::None);
  AesStream(AesStream&&) noexcept;
  AesStream& operator=(AesStream&&) noexcept;
  ~AesStream();

  // Appends the output for `data` to `out`.
  Status update(ByteView data, Bytes& out);
  // Writes output to `out`, which must hold data.size() + 16 bytes; sets outLen. `out`
  // may be data.data() itself (in place) except when decrypting with PKCS7 padding.
  Status update(ByteView data, uint8_t* out, size_t& outLen);
  // Appends the final output (padding block or held-back block) to `out`; fails on bad
  // padding when decrypting. The stream can't be used afterwards.
  Status finish(Bytes& out);
  // Current chaining state (see aesCrypt()).
  Result<Bytes> currentIv() const;

 private:
  explicit AesStream(EVP_CIPHER_CTX* ctx);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------
// RSA

enum class RsaPadding {
  PKCS1,       // PKCS #1 v1.5 (type 2 for encryption)
  OAEP_SHA1,   // OAEP with SHA-1 and MGF1-SHA-1, empty label
  OAEP_SHA256  // OAEP with SHA-256 and MGF1-SHA-256, empty label
};

// An RSA public or private key. Copies share the same immutable key.
class RsaKey {
 public:
  // PEM text: "PUBLIC KEY", "RSA PUBLIC KEY", or a private key form (its public half is used).
  static Result<RsaKey> publicFromPem(std::string_view pem);
  // PEM text: "RSA PRIVATE KEY", "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" (with passphrase).
  static Result<RsaKey> privateFromPem(std::string_view pem, std::string_view passphrase = {});
  static Result<RsaKey> publicFromPemFile(const std::string& path);
  static Result<RsaKey> privateFromPemFile(const std::string& path, std::string_view passphrase = {});
  // DER forms: SubjectPublicKeyInfo / PKCS#1 public key, PKCS#8 / PKCS#1 private key.
  static Result<RsaKey> publicFromDer(ByteView der);
  static Result<RsaKey> privateFromDer(ByteView der);
  // From big-endian components. With an empty d the key is public. A private key made
  // without its primes works, only without the CRT speed-up.
  static Result<RsaKey> fromComponents(ByteView modulus, ByteView publicExponent,
                                       ByteView privateExponent = {});
  // New key pair (bits >= 1024).
  static Result<RsaKey> generate(unsigned bits, uint32_t publicExponent = 65537);
  // Takes ownership of an OpenSSL key (must be RSA).
  static Result<RsaKey> adopt(EVP_PKEY* pkey);

  bool isPrivate() const { return private_; }
  // Modulus size in bytes (256 for a 2048-bit key).
  size_t size() const;
  unsigned bits() const;

  // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo).
  Result<std::string> publicPem() const;
  // "-----BEGIN PRIVATE KEY-----" (unencrypted PKCS#8); fails for a public key.
  Result<std::string> privatePem() const;

  EVP_PKEY* native() const { return key_.get(); }

 private:
  RsaKey(std::shared_ptr<EVP_PKEY> key, bool isPrivate) : key_(std::move(key)), private_(isPrivate) {}
  std::shared_ptr<EVP_PKEY> key_;
  bool private_ = false;
};

// PKCS #1 v1.5 signature of a message (hashed with alg here).
Result<Bytes> rsaSign(const RsaKey& key, ByteView message, DigestAlgorithm alg = DigestAlgorithm::SHA1);
// PKCS #1 v1.5 signature of a digest the caller computed (or of bytes the caller treats as
// one): the DigestInfo of alg wraps it. digest must be digestSize(alg) bytes long.
Result<Bytes> rsaSignDigest(const RsaKey& key, ByteView digest, DigestAlgorithm alg = DigestAlgorithm::SHA1);
// True when signature is a valid PKCS #1 v1.5 signature of the message / digest.
bool rsaVerify(const RsaKey& key, ByteView message, ByteView signature,
               DigestAlgorithm alg = DigestAlgorithm::SHA1);
bool rsaVerifyDigest(const RsaKey& key, ByteView digest, ByteView signature,
                     DigestAlgorithm alg = DigestAlgorithm::SHA1);

// Raw private-key operation with PKCS #1 type-1 padding and no DigestInfo (what is
// sometimes called "private encrypt"). data is at most size() - 11 bytes.
Result<Bytes> rsaPrivateEncryptRaw(const RsaKey& key, ByteView data);
// Its inverse: public-key operation, checks and strips type-1 padding, returns the data.
Result<Bytes> rsaVerifyRecover(const RsaKey& key, ByteView signature);

Result<Bytes> rsaEncrypt(const RsaKey& key, ByteView data, RsaPadding padding = RsaPadding::OAEP_SHA1);
Result<Bytes> rsaDecrypt(const RsaKey& key, ByteView data, RsaPadding padding = RsaPadding::OAEP_SHA1);

// ---------------------------------------------------------------------------------------
// The library's set-up

// Sets OpenSSL up for the whole life of the process, without its clean-up at exit: a thread
// still working while the process exits (a worker finishing its job, a socket's handler) finds
// it intact, and each thread's own state goes with its thread. Only the first set-up decides
// this, so the platform layer calls it while the program loads, before any other use of
// OpenSSL; later calls change nothing.
void setUpCryptoForProcess();

// ---------------------------------------------------------------------------------------
// Secure random bytes

// Fills buf from the operating system's CSPRNG (through OpenSSL's DRBG). A failure of the
// source is returned as an error; the buffer's content is then unspecified.
Status randomBytes(uint8_t* buf, size_t count);
inline Status randomBytes(std::span<uint8_t> buf) { return randomBytes(buf.data(), buf.size()); }
Result<Bytes> randomBytes(size_t count);

// Tests only: replaces the random source (return false to simulate a failure). Pass an
// empty function to restore the real source.
void setRandomSourceForTesting(std::function<bool(uint8_t*, size_t)> source);

// ---------------------------------------------------------------------------------------
// Small helpers

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(ByteView data);
// Strict decoding: whole groups of four, alphabet only, "=" only as the final padding.
Result<Bytes> base64Decode(std::string_view text);

// Hexadecimal text, two digits a byte (lowercase unless `uppercase`).
std::string hexEncode(ByteView data, bool uppercase = false);
// Strict decoding of hexadecimal text (either case, an even number of digits, nothing else).
Result<Bytes> hexDecode(std::string_view text);

// Compares in time independent of where the inputs differ.
bool constantTimeEquals(ByteView a, ByteView b);
// Overwrites memory in a way the optimiser can't remove.
void secureZero(void* p, size_t n);

}  // namespace platform
