/*
 * Hashing, HMAC, PBKDF2, AES, RSA, random bytes and text encodings on top of OpenSSL's EVP
 * interface, with failures handed back as Result or Status values, or as plain false from the
 * verify calls. Digests and ciphers are looked up in tables filled on first use and shared by the
 * whole process. One-shot AES calls and AesStream share aesInit and aesUpdate, so both keep the
 * same key, IV and padding rules. Keys from PEM, DER, raw components or generation all pass
 * through RsaKey::adopt, which takes ownership and finds out whether the key is private. OpenSSL's
 * per-thread error queue is emptied after a failure, so error text has to be taken right after the
 * call that failed.
 */
#include "platform/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Takes the oldest error of this thread's OpenSSL queue as text and empties the queue,
// so that a failure never leaks into a later, unrelated call.
std::string opensslError(const char* what) {
  std::string msg = what;
  unsigned long code = ERR_get_error();
  // The code is 0 when the failure did not come from OpenSSL, for example a digest missing from
  // the table; the message is then `what` alone.
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// Call it before any other OpenSSL call that could add to the error queue, since the text comes
// from the oldest entry.
template <class T>
Result<T> fail(const char* what) {
  return Result<T>::failure(opensslError(what));
}

// Algorithms are fetched from the provider once and kept for the life of the process:
// the implicit fetch behind EVP_sha256() and friends costs a lookup on every call.
const EVP_MD* mdFor(DigestAlgorithm alg) {
  // The index is the numeric value of DigestAlgorithm, so the names must stay in the enum's order.
  // A digest the provider does not offer leaves a null entry, which callers must check for; the
  // errors of such fetches are dropped here so that they do not show up in a later message.
  static const std::array<EVP_MD*, 6> kDigests = [] {
    const char* names[] = {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    std::array<EVP_MD*, 6> mds{};
    for (size_t i = 0; i < mds.size(); ++i) mds[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
    ERR_clear_error();
    return mds;
  }();
  auto idx = static_cast<size_t>(alg);
  return idx < kDigests.size() ? kDigests[idx] : nullptr;
}

// HMAC selects its digest by name rather than by EVP_MD, so these names must agree with the ones
// fetched in mdFor.
const char* mdName(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::MD5: return "MD5";
    case DigestAlgorithm::SHA1: return "SHA1";
    case DigestAlgorithm::SHA224: return "SHA224";
    case DigestAlgorithm::SHA256: return "SHA256";
    case DigestAlgorithm::SHA384: return "SHA384";
    case DigestAlgorithm::SHA512: return "SHA512";
  }
  return "";
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Runs `op` with the size-query / fill protocol of the EVP_PKEY_* one-shot calls.
template <class Op>
Result<Bytes> pkeyCall(Op op, const char* what) {
  // The first call, with a null buffer, asks for an upper bound; the second fills the buffer and
  // sets the real length. Decrypting 32 bytes with a 2048-bit key asks for 256 bytes and is then
  // cut to 32. `op` therefore runs twice and must give the same operation both times.
  size_t len = 0;
  if (op(nullptr, &len) <= 0) return fail<Bytes>(what);
  Bytes out(len);
  if (op(out.data(), &len) <= 0) return fail<Bytes>(what);
  out.resize(len);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Digests

size_t digestSize(DigestAlgorithm alg) {
  // An unavailable algorithm gives 0, which the RSA functions then compare with the digest length
  // they were handed.
  const EVP_MD* md = mdFor(alg);
  return md != nullptr ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

Result<Bytes> digest(DigestAlgorithm alg, ByteView data) {
  // The buffer has room for the longest digest and is cut to the real length afterwards, 32 bytes
  // for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const EVP_MD* md = mdFor(alg);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
    return fail<Bytes>("digest");
  out.resize(len);
  return out;
}

// A Digest is the sole owner of its context. A null context means finished or moved from, and
// update() and finish() then fail instead of reaching OpenSSL.
Digest::Digest(EVP_MD_CTX* ctx) : ctx_(ctx) {}
Digest::Digest(Digest&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Digest& Digest::operator=(Digest&& o) noexcept {
  // Without this test a self-move would free the context and then store the freed pointer again.
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

Result<Digest> Digest::create(DigestAlgorithm alg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return fail<Digest>("digest context");
  // No Digest owns the context yet, so the failure path has to free it by hand.
  if (mdFor(alg) == nullptr || EVP_DigestInit_ex(ctx, mdFor(alg), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return fail<Digest>("digest init");
  }
  return Digest(ctx);
}

Status Digest::update(ByteView data) {
  if (ctx_ == nullptr) return Status::failure("digest already finished");
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return fail<std::monostate>("digest update");
  return okStatus();
}

// The context is freed whether or not the final step succeeds, so a Digest gives one result and
// cannot be used again.
Result<Bytes> Digest::finish() {
  if (ctx_ == nullptr) return Result<Bytes>::failure("digest already finished");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  int rc = EVP_DigestFinal_ex(ctx_, out.data(), &len);
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  if (rc != 1) return fail<Bytes>("digest final");
  out.resize(len);
  return out;
}

// Reads with pread at its own offset: hashing starts at the beginning of the file wherever the
// descriptor stands, and leaves its position alone. The descriptor must be seekable and stays open
// for the caller. `each` sees every block in file order, before the digest is known, so a consumer
// that depends on the digest must wait for the return value.
Result<Bytes> digestOpenFile(DigestAlgorithm alg, int fd, const std::function<void(ByteView)>& each) {
  auto d = Digest::create(alg);
  if (!d) return Result<Bytes>::failure(d.error());
  std::vector<uint8_t> buf(1 << 16);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    // A signal that interrupts the read is no error; the same offset is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<Bytes>::failure(std::string("read error: ") + std::strerror(errno));
    if (n == 0) break;
    const ByteView block(buf.data(), static_cast<size_t>(n));
    auto st = d->update(block);
    if (!st) return Result<Bytes>::failure(st.error());
    // The view points into the buffer that the next read overwrites, so `each` must copy what it
    // wants to keep.
    if (each) each(block);
    // Advancing by the bytes really read makes short reads harmless; the loop ends when a read
    // returns 0. An empty file gives the digest of no data.
    at += n;
  }
  return d->finish();
}

Result<Bytes> digestFile(DigestAlgorithm alg, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<Bytes>::failure("can't open " + path + ": " + std::strerror(errno));
  auto out = digestOpenFile(alg, fd);
  ::close(fd);
  // The system error text was already taken inside digestOpenFile, so the close above cannot
  // change it; only the path is added here.
  if (!out) return Result<Bytes>::failure(out.error() + " in " + path);
  return out;
}

// ---------------------------------------------------------------------------------------
// HMAC and key derivation

Result<Bytes> hmac(DigestAlgorithm alg, ByteView key, ByteView data) {
  // The HMAC implementation is fetched once and never freed, while each call makes its own
  // context, so calls do not share state.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (kHmac == nullptr || mdFor(alg) == nullptr) return fail<Bytes>("HMAC fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
  if (ctx == nullptr) return fail<Bytes>("HMAC context");
  // A length of 0 tells OpenSSL to measure the name itself. The array must end with the end
  // marker.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(alg)), 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL rejects a null key pointer even for a zero-length key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  Bytes out(EVP_MAX_MD_SIZE);
  size_t len = 0;
  // The chain stops at the first step that fails, and the context is freed on either outcome
  // before the result is looked at.
  bool ok = EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return fail<Bytes>("HMAC");
  out.resize(len);
  return out;
}

Result<Bytes> pbkdf2(DigestAlgorithm alg, ByteView password, ByteView salt, uint32_t iterations, size_t length) {
  // OpenSSL takes these lengths and the iteration count as int, so larger values are refused here
  // rather than cut by the casts below. Zero iterations or a zero-length result is refused as
  // well.
  if (mdFor(alg) == nullptr || iterations == 0 || length == 0 || iterations > static_cast<uint32_t>(INT_MAX) ||
      length > static_cast<size_t>(INT_MAX) || password.size() > static_cast<size_t>(INT_MAX) ||
      salt.size() > static_cast<size_t>(INT_MAX))
    return Result<Bytes>::failure("PBKDF2: invalid parameters");
  Bytes out(length);
  static const uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), mdFor(alg),
                        static_cast<int>(length), out.data()) != 1)
    return fail<Bytes>("PBKDF2");
  return out;
}

// ---------------------------------------------------------------------------------------
// AES

namespace {

const EVP_CIPHER* aesCipher(AesMode mode, size_t keyLen) {
  // [mode][key size]; modes in AesMode order, key sizes 128, 192, 256.
  static const std::array<std::array<EVP_CIPHER*, 3>, 4> kCiphers = [] {
    const char* modes[] = {"CBC", "ECB", "CTR", "CFB"};
    const char* sizes[] = {"128", "192", "256"};
    std::array<std::array<EVP_CIPHER*, 3>, 4> c{};
    // Builds names such as AES-192-CTR. A cipher that cannot be fetched stays null, and aesCipher
    // then returns null for it.
    for (size_t m = 0; m < 4; ++m)
      for (size_t k = 0; k < 3; ++k)
        c[m][k] = EVP_CIPHER_fetch(nullptr, (std::string("AES-") + sizes[k] + "-" + modes[m]).c_str(), nullptr);
    ERR_clear_error();
    return c;
  }();
  // The key length alone selects the AES variant: 24 bytes give index 1, AES-192. Any other length
  // than 16, 24 or 32 gives -1 and so a null cipher.
  int idx = keyLen == 16 ? 0 : keyLen == 24 ? 1 : keyLen == 32 ? 2 : -1;
  auto m = static_cast<size_t>(mode);
  if (idx < 0 || m >= kCiphers.size()) return nullptr;
  return kCiphers[m][static_cast<size_t>(idx)];
}

// CBC and ECB work on whole 16-byte blocks and can be padded. CTR and CFB give as many bytes as
// they get, so a padding choice has no effect on them.
bool isBlockMode(AesMode mode) { return mode == AesMode::CBC || mode == AesMode::ECB; }

Result<CipherCtxPtr> aesInit(AesMode mode, CipherDirection dir, ByteView key, ByteView iv, AesPadding padding) {
  const EVP_CIPHER* cipher = aesCipher(mode, key.size());
  if (cipher == nullptr) return Result<CipherCtxPtr>::failure("AES: key must be 16, 24 or 32 bytes");
  // ECB has no IV, so whatever was passed for it is ignored.
  if (mode != AesMode::ECB && iv.size() != kAesBlockSize)
    return Result<CipherCtxPtr>::failure("AES: IV must be 16 bytes");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail<CipherCtxPtr>("AES context");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), mode == AesMode::ECB ? nullptr : iv.data(),
                        dir == CipherDirection::Encrypt ? 1 : 0) != 1)
    return fail<CipherCtxPtr>("AES init");
  // OpenSSL pads block modes by default, so padding has to be turned off explicitly when it is not
  // wanted.
  EVP_CIPHER_CTX_set_padding(ctx.get(), isBlockMode(mode) && padding == AesPadding::PKCS7 ? 1 : 0);
  return ctx;
}

// `out` needs room for the input plus one block, because bytes held back from an earlier call can
// come out with this one. outLen is the total written, including the pieces finished before a
// failure.
Status aesUpdate(EVP_CIPHER_CTX* ctx, ByteView data, uint8_t* out, size_t& outLen) {
  outLen = 0;
  // EVP_CipherUpdate takes int lengths: feed large inputs in pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  size_t done = 0;
  // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. The context carries partial blocks
  // across, so the cuts do not show in the output.
  while (done < data.size()) {
    size_t n = std::min(kChunk, data.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + outLen, &written, data.data() + done, static_cast<int>(n)) != 1)
      return fail<std::monostate>("AES update");
    outLen += static_cast<size_t>(written);
    done += n;
  }
  return okStatus();
}

Result<Bytes> aesRun(AesMode mode, CipherDirection dir, ByteView key, ByteView iv, ByteView data,
                     AesPadding padding, std::span<uint8_t> ivOut) {
  bool padded = isBlockMode(mode) && padding == AesPadding::PKCS7;
  // Only padded encryption accepts any length. Without padding both directions need whole blocks,
  // and padded ciphertext is whole blocks too: 20 bytes of ciphertext are refused before OpenSSL
  // is called.
  if (isBlockMode(mode) && (!padded || dir == CipherDirection::Decrypt) && data.size() % kAesBlockSize != 0)
    return Result<Bytes>::failure("AES: input is not a multiple of the block size");
  // PKCS #7 always adds at least one byte, so even empty plaintext encrypts to one full block.
  if (padded && dir == CipherDirection::Decrypt && data.empty())
    return Result<Bytes>::failure("AES: padded ciphertext can't be empty");
  auto ctx = aesInit(mode, dir, key, iv, padding);
  if (!ctx) return Result<Bytes>::failure(ctx.error());
  // One extra block is the most that padding can add: 20 bytes grow to 32, and 32 bytes grow to
  // 48.
  Bytes out(data.size() + kAesBlockSize);
  size_t len = 0;
  auto st = aesUpdate(ctx->get(), data, out.data(), len);
  if (!st) return Result<Bytes>::failure(st.error());
  int finalLen = 0;
  // The final step writes the padded last block when encrypting and checks and strips the padding
  // when decrypting. It appends after the bytes already written.
  if (EVP_CipherFinal_ex(ctx->get(), out.data() + len, &finalLen) != 1)
    return fail<Bytes>(dir == CipherDirection::Decrypt && padded ? "AES: bad padding" : "AES final");
  out.resize(len + static_cast<size_t>(finalLen));
  // The IV is read after the final step, so it reflects all the data. Earlier failures return
  // before this point and leave the caller's IV as it was.
  if (!ivOut.empty() && mode != AesMode::ECB) {
    if (EVP_CIPHER_CTX_get_updated_iv(ctx->get(), ivOut.data(), kAesBlockSize) != 1)
      return fail<Bytes>("AES: reading the IV");
  }
  return out;
}

}  // namespace

Result<Bytes> aesEncrypt(AesMode mode, ByteView key, ByteView iv, ByteView data, AesPadding padding) {
  return aesRun(mode, CipherDirection::Encrypt, key, iv, data, padding, {});
}

Result<Bytes> aesDecrypt(AesMode mode, ByteView key, ByteView iv, ByteView data, AesPadding padding) {
  return aesRun(mode, CipherDirection::Decrypt, key, iv, data, padding, {});
}

// Runs one piece of a longer message and replaces the caller's IV with the one for the next piece.
// Two unpadded CBC calls on consecutive 16-byte pieces thus give the same bytes as one call on all
// 32. Pieces other than the last must be whole blocks.
Result<Bytes> aesCrypt(AesMode mode, CipherDirection dir, ByteView key, std::span<uint8_t> ivInOut, ByteView data,
                       AesPadding padding) {
  if (mode != AesMode::ECB && ivInOut.size() != kAesBlockSize)
    return Result<Bytes>::failure("AES: IV must be 16 bytes");
  std::array<uint8_t, kAesBlockSize> iv{};
  // The input IV is copied out first, so the span that aesRun later writes to is not also its
  // input.
  if (mode != AesMode::ECB) std::memcpy(iv.data(), ivInOut.data(), kAesBlockSize);
  return aesRun(mode, dir, key, iv, data, padding, mode == AesMode::ECB ? std::span<uint8_t>() : ivInOut);
}

AesStream::AesStream(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
// The moved-from stream is left with a null context and marked finished, so that its update() and
// finish() fail and its destructor frees nothing.
AesStream::AesStream(AesStream&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), finished_(std::exchange(o.finished_, true)) {}
AesStream& AesStream::operator=(AesStream&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    finished_ = std::exchange(o.finished_, true);
  }
  return *this;
}
AesStream::~AesStream() { EVP_CIPHER_CTX_free(ctx_); }

Result<AesStream> AesStream::create(AesMode mode, CipherDirection dir, ByteView key, ByteView iv, AesPadding padding) {
  auto ctx = aesInit(mode, dir, key, iv, padding);
  if (!ctx) return Result<AesStream>::failure(ctx.error());
  // release() hands the context over to the stream, which frees it from now on.
  return AesStream(ctx->release());
}

// The caller's buffer must hold data.size() plus one block; no bounds are checked here.
Status AesStream::update(ByteView data, uint8_t* out, size_t& outLen) {
  outLen = 0;
  if (ctx_ == nullptr || finished_) return Status::failure("AES stream already finished");
  return aesUpdate(ctx_, data, out, outLen);
}

// Appends to `out`, growing it by the worst case and then cutting it to what was written. `data`
// must not point into `out`, since growing may move those bytes. After a failure, output produced
// before it stays in `out`.
Status AesStream::update(ByteView data, Bytes& out) {
  size_t old = out.size();
  out.resize(old + data.size() + kAesBlockSize);
  size_t len = 0;
  auto st = update(data, out.data() + old, len);
  out.resize(old + len);
  return st;
}

Status AesStream::finish(Bytes& out) {
  if (ctx_ == nullptr || finished_) return Status::failure("AES stream already finished");
  // Set before the final step, so a failed finish cannot be tried again. The context itself is
  // kept, which lets currentIv() work after finishing.
  finished_ = true;
  size_t old = out.size();
  out.resize(old + kAesBlockSize);
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_, out.data() + old, &len) != 1) {
    // The room added above is taken back, so a failed finish leaves `out` as it was.
    out.resize(old);
    bool decrypting = EVP_CIPHER_CTX_is_encrypting(ctx_) == 0;
    return fail<std::monostate>(decrypting ? "AES: bad padding or truncated input" : "AES: input is not a multiple of the block size");
  }
  out.resize(old + static_cast<size_t>(len));
  return okStatus();
}

// Reads the IV as the data so far has left it, not the one given to create(). After whole blocks
// of CBC encryption that is the last ciphertext block.
Result<Bytes> AesStream::currentIv() const {
  if (ctx_ == nullptr) return Result<Bytes>::failure("AES stream moved from");
  Bytes iv(kAesBlockSize);
  if (EVP_CIPHER_CTX_get_updated_iv(ctx_, iv.data(), iv.size()) != 1) return fail<Bytes>("AES: reading the IV");
  return iv;
}

// ---------------------------------------------------------------------------------------
// RSA

namespace {

// Takes over the pointer: copies of an RsaKey share this one key, and the last of them frees it.
std::shared_ptr<EVP_PKEY> wrapKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, &EVP_PKEY_free); }

// The null structure argument leaves the container open, so the decoder works out for itself which
// of the RSA key forms it has. `selection` states which parts are wanted, and `what` opens the
// error text.
Result<RsaKey> decodeKey(ByteView input, const char* format, int selection, std::string_view passphrase,
                         const char* what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, format, nullptr, "RSA", selection, nullptr, nullptr);
  if (dctx == nullptr) return fail<RsaKey>(what);
  // An empty passphrase counts as none given.
  if (!passphrase.empty())
    OSSL_DECODER_CTX_set_passphrase(dctx, reinterpret_cast<const unsigned char*>(passphrase.data()),
                                    passphrase.size());
  // The decoder moves this pointer and length forward, so it gets copies and the caller's view
  // stays unchanged.
  const unsigned char* p = input.data();
  size_t len = input.size();
  int rc = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  // Both are checked, since a usable key needs a successful return and a key object. Freeing a
  // null key does nothing.
  if (rc != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return fail<RsaKey>(what);
  }
  ERR_clear_error();  // the decoder leaves notes from the forms it tried first
  return RsaKey::adopt(pkey);
}

Result<std::string> readSmallFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Result<std::string>::failure("can't open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    // Tested inside the loop, so that reading stops soon after 1 MiB even when the path names an
    // endless source.
    if (text.size() > (1u << 20)) return Result<std::string>::failure("key file too large: " + path);
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  if (std::ferror(f.get())) return Result<std::string>::failure("read error in " + path);
  return text;
}

// The memory belongs to the BIO, so the text is copied before the caller frees it.
Result<std::string> bioToString(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return Result<std::string>::failure("empty PEM output");
  return std::string(data, static_cast<size_t>(len));
}

PkeyCtxPtr pkeyCtx(const RsaKey& key) { return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key.native(), nullptr)); }

// Covers PKCS #1 padding as well as OAEP. Any padding other than PKCS1 and OAEP_SHA256 uses SHA-1.
// The same digest serves for the label hash and for MGF1, and the side that decrypts must use the
// same pair.
bool setOaep(EVP_PKEY_CTX* ctx, RsaPadding padding) {
  if (padding == RsaPadding::PKCS1) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  const EVP_MD* md = mdFor(padding == RsaPadding::OAEP_SHA256 ? DigestAlgorithm::SHA256 : DigestAlgorithm::SHA1);
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

}  // namespace

// Takes ownership of the key in every case: one that is not RSA is freed here, so the caller must
// not free it after a failure.
Result<RsaKey> RsaKey::adopt(EVP_PKEY* pkey) {
  if (pkey == nullptr) return Result<RsaKey>::failure("no key");
  if (!EVP_PKEY_is_a(pkey, "RSA")) {
    EVP_PKEY_free(pkey);
    return Result<RsaKey>::failure("not an RSA key");
  }
  BIGNUM* d = nullptr;
  // A key counts as private when a private exponent can be read from it. The value itself is not
  // needed and is wiped at once. For a public key the lookup fails, and the error it may leave
  // behind is cleared.
  bool isPrivate = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  BN_clear_free(d);
  ERR_clear_error();
  return RsaKey(wrapKey(pkey), isPrivate);
}

namespace {

// Public-only copy of a key, so that a "public" key never carries private material.
Result<RsaKey> publicHalf(const RsaKey& key) {
  // A key that is already public is returned as it is, sharing the same key object.
  if (!key.isPrivate()) return key;
  OSSL_PARAM* params = nullptr;
  // Only the public parameters are exported, and a new key is built from them, so the result has
  // no link to the private one.
  if (EVP_PKEY_todata(key.native(), EVP_PKEY_PUBLIC_KEY, &params) != 1) return fail<RsaKey>("RSA public half");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pub = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &pub, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return fail<RsaKey>("RSA public half");
  return RsaKey::adopt(pub);
}

Result<RsaKey> decodePublic(ByteView input, const char* format) {
  // The public form is tried first. When the text holds neither form, the error from this first
  // try is the one returned.
  auto r = decodeKey(input, format, EVP_PKEY_PUBLIC_KEY, {}, "reading a public key");
  if (r) return r;
  // A private key's text holds its public half too.
  auto priv = decodeKey(input, format, EVP_PKEY_KEYPAIR, {}, "reading a public key");
  if (!priv) return r;
  return publicHalf(*priv);
}

}  // namespace

Result<RsaKey> RsaKey::publicFromPem(std::string_view pem) { return decodePublic(asBytes(pem), "PEM"); }

Result<RsaKey> RsaKey::privateFromPem(std::string_view pem, std::string_view passphrase) {
  auto r = decodeKey(asBytes(pem), "PEM", EVP_PKEY_KEYPAIR, passphrase, "reading a private key");
  // The caller asked for a private key, so a text that yields only the public parts is refused
  // rather than failing later at signing.
  if (r && !r->isPrivate()) return Result<RsaKey>::failure("not a private key");
  return r;
}

Result<RsaKey> RsaKey::publicFromDer(ByteView der) { return decodePublic(der, "DER"); }

Result<RsaKey> RsaKey::privateFromDer(ByteView der) {
  auto r = decodeKey(der, "DER", EVP_PKEY_KEYPAIR, {}, "reading a private key");
  if (r && !r->isPrivate()) return Result<RsaKey>::failure("not a private key");
  return r;
}

Result<RsaKey> RsaKey::publicFromPemFile(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return Result<RsaKey>::failure(text.error());
  return publicFromPem(*text);
}

Result<RsaKey> RsaKey::privateFromPemFile(const std::string& path, std::string_view passphrase) {
  auto text = readSmallFile(path);
  if (!text) return Result<RsaKey>::failure(text.error());
  auto r = privateFromPem(*text, passphrase);
  // The file's text is wiped after parsing, because the parser reads straight from it, and this
  // happens whether or not the parse succeeded.
  secureZero(text->data(), text->size());
  return r;
}

// The components are unsigned big-endian numbers. An empty private exponent gives a public key. No
// primes are passed, so a private key made here holds just the modulus and the two exponents.
Result<RsaKey> RsaKey::fromComponents(ByteView modulus, ByteView publicExponent, ByteView privateExponent) {
  if (modulus.empty() || publicExponent.empty()) return Result<RsaKey>::failure("RSA: modulus and exponent needed");
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr);
  BIGNUM* d = nullptr;
  if (!privateExponent.empty()) {
    // Comes from OpenSSL's secure heap where the process has set one up.
    d = BN_secure_new();
    if (d != nullptr) BN_bin2bn(privateExponent.data(), static_cast<int>(privateExponent.size()), d);
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  bool ok = n && e && bld && (privateExponent.empty() || d) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
            (d == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d));
  // The builder only keeps pointers to the numbers until this call copies them, so they must not
  // be freed earlier.
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* pkey = nullptr;
  if (params != nullptr) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // The selection has to match what was pushed: a key pair with the private exponent, otherwise
    // the public half.
    ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
         EVP_PKEY_fromdata(ctx.get(), &pkey, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  } else {
    ok = false;
  }
  // One cleanup serves success and failure, since these functions all accept null. The private
  // exponent is wiped as it is freed.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  if (!ok || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return fail<RsaKey>("RSA: building a key from its components");
  }
  return adopt(pkey);
}

Result<RsaKey> RsaKey::generate(unsigned bits, uint32_t publicExponent) {
  // Both bounds are allowed: 1024 and 16384 bits pass this test.
  if (bits < 1024 || bits > 16384) return Result<RsaKey>::failure("RSA: key size out of range");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return fail<RsaKey>("RSA keygen init");
  BIGNUM* e = BN_new();
  // The set1 call copies the exponent, which is why it can be freed right after, before the key is
  // generated.
  bool ok = e && BN_set_word(e, publicExponent) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) > 0 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) > 0;
  BN_free(e);
  if (!ok) return fail<RsaKey>("RSA keygen parameters");
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) return fail<RsaKey>("RSA keygen");
  return adopt(pkey);
}

// The size in bytes is also the length of a signature or an encrypted block: 256 for a 2048-bit
// key. An RsaKey without a key gives 0.
size_t RsaKey::size() const { return key_ ? static_cast<size_t>(EVP_PKEY_get_size(key_.get())) : 0; }
unsigned RsaKey::bits() const { return key_ ? static_cast<unsigned>(EVP_PKEY_get_bits(key_.get())) : 0; }

Result<std::string> RsaKey::publicPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return fail<std::string>("writing a public key");
  return bioToString(bio.get());
}

Result<std::string> RsaKey::privatePem() const {
  if (!private_) return Result<std::string>::failure("not a private key");
  // The PEM text is built in a secure-memory BIO. No cipher is given to the writer, so the text is
  // not encrypted.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail<std::string>("writing a private key");
  return bioToString(bio.get());
}

Result<Bytes> rsaSignDigest(const RsaKey& key, ByteView dgst, DigestAlgorithm alg) {
  if (!key.isPrivate()) return Result<Bytes>::failure("RSA sign: not a private key");
  // The bytes are signed as the result of `alg`, so their length has to fit it: 32 for SHA-256.
  if (dgst.size() != digestSize(alg)) return Result<Bytes>::failure("RSA sign: digest has the wrong length");
  PkeyCtxPtr ctx = pkeyCtx(key);
  // Naming the digest makes OpenSSL put its identifier in front of the hash inside the padding,
  // which rsaVerifyDigest expects. rsaPrivateEncryptRaw leaves this out.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), mdFor(alg)) <= 0)
    return fail<Bytes>("RSA sign init");
  return pkeyCall([&](uint8_t* out, size_t* len) { return EVP_PKEY_sign(ctx.get(), out, len, dgst.data(), dgst.size()); },
                  "RSA sign");
}

Result<Bytes> rsaSign(const RsaKey& key, ByteView message, DigestAlgorithm alg) {
  auto d = digest(alg, message);
  if (!d) return d;
  return rsaSignDigest(key, *d, alg);
}

// False covers a wrong signature as well as a missing key, a wrong digest length or a failed
// setup; the caller cannot tell them apart.
bool rsaVerifyDigest(const RsaKey& key, ByteView dgst, ByteView signature, DigestAlgorithm alg) {
  if (!key.native() || dgst.size() != digestSize(alg)) return false;
  PkeyCtxPtr ctx = pkeyCtx(key);
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), mdFor(alg)) > 0 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), dgst.data(), dgst.size()) == 1;
  // A signature that does not match leaves errors in the queue, which would otherwise appear in
  // the text of a later failure.
  ERR_clear_error();
  return ok;
}

bool rsaVerify(const RsaKey& key, ByteView message, ByteView signature, DigestAlgorithm alg) {
  auto d = digest(alg, message);
  return d && rsaVerifyDigest(key, *d, signature, alg);
}

Result<Bytes> rsaPrivateEncryptRaw(const RsaKey& key, ByteView data) {
  if (!key.isPrivate()) return Result<Bytes>::failure("RSA: not a private key");
  // PKCS #1 type 1 padding needs at least 11 bytes: 00 01, eight or more FF and a closing 00. A
  // 2048-bit key therefore takes up to 256 - 11 = 245 bytes. Adding on the left avoids an
  // underflow for a key size below 11.
  if (data.size() + 11 > key.size()) return Result<Bytes>::failure("RSA: data too long for the key");
  PkeyCtxPtr ctx = pkeyCtx(key);
  // With PKCS #1 padding and no digest set, signing pads the bytes as they are (type 1).
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return fail<Bytes>("RSA private operation init");
  return pkeyCall([&](uint8_t* out, size_t* len) { return EVP_PKEY_sign(ctx.get(), out, len, data.data(), data.size()); },
                  "RSA private operation");
}

// Undoes rsaPrivateEncryptRaw with the public key. As no digest is set, it returns whatever bytes
// stood behind the padding; comparing them with the expected ones is left to the caller.
Result<Bytes> rsaVerifyRecover(const RsaKey& key, ByteView signature) {
  if (!key.native()) return Result<Bytes>::failure("RSA: no key");
  PkeyCtxPtr ctx = pkeyCtx(key);
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return fail<Bytes>("RSA verify-recover init");
  return pkeyCall(
      [&](uint8_t* out, size_t* len) {
        return EVP_PKEY_verify_recover(ctx.get(), out, len, signature.data(), signature.size());
      },
      "RSA verify-recover");
}

// The input must fit in one block, as nothing is split here. With a 2048-bit key that is 245 bytes
// for PKCS #1 and 256 - 2 * 32 - 2 = 190 for OAEP with SHA-256; longer input fails.
Result<Bytes> rsaEncrypt(const RsaKey& key, ByteView data, RsaPadding padding) {
  if (!key.native()) return Result<Bytes>::failure("RSA: no key");
  PkeyCtxPtr ctx = pkeyCtx(key);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setOaep(ctx.get(), padding))
    return fail<Bytes>("RSA encrypt init");
  return pkeyCall(
      [&](uint8_t* out, size_t* len) { return EVP_PKEY_encrypt(ctx.get(), out, len, data.data(), data.size()); },
      "RSA encrypt");
}

// `padding` must be the one used to encrypt. pkeyCall cuts the key-sized buffer down to the
// plaintext's real length.
Result<Bytes> rsaDecrypt(const RsaKey& key, ByteView data, RsaPadding padding) {
  if (!key.isPrivate()) return Result<Bytes>::failure("RSA decrypt: not a private key");
  PkeyCtxPtr ctx = pkeyCtx(key);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !setOaep(ctx.get(), padding))
    return fail<Bytes>("RSA decrypt init");
  return pkeyCall(
      [&](uint8_t* out, size_t* len) { return EVP_PKEY_decrypt(ctx.get(), out, len, data.data(), data.size()); },
      "RSA decrypt");
}

// ---------------------------------------------------------------------------------------
// Random

namespace {
// Made on first use, so that code running during static initialisation can already draw random
// bytes. It guards randomOverride().
std::mutex& randomMutex() {
  static std::mutex m;
  return m;
}
std::function<bool(uint8_t*, size_t)>& randomOverride() {
  static std::function<bool(uint8_t*, size_t)> f;
  return f;
}
}  // namespace

// Replaces the source for the whole process; an empty function brings OpenSSL's generator back.
void setRandomSourceForTesting(std::function<bool(uint8_t*, size_t)> source) {
  std::lock_guard<std::mutex> lock(randomMutex());
  randomOverride() = std::move(source);
}

Status randomBytes(uint8_t* buf, size_t count) {
  if (count == 0) return okStatus();
  if (buf == nullptr) return Status::failure("random: no buffer");
  {
    // The lock is held while the replacement source runs, so that source must not call randomBytes
    // or setRandomSourceForTesting, or it would deadlock. The inner block ends the lock before the
    // normal path, where threads then do not wait for each other here.
    std::lock_guard<std::mutex> lock(randomMutex());
    if (randomOverride()) {
      if (!randomOverride()(buf, count)) return Status::failure("random source failed");
      return okStatus();
    }
  }
  size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so very large requests are filled in several pieces. After a
    // failure the buffer may be partly filled and must not be used.
    size_t n = std::min<size_t>(count - done, INT_MAX);
    if (RAND_bytes(buf + done, static_cast<int>(n)) != 1) return fail<std::monostate>("random source failed");
    done += n;
  }
  return okStatus();
}

// Keeps OpenSSL from registering its cleanup at process exit. It has to run before any other
// OpenSSL use, because the first initialisation decides this.
void setUpCryptoForProcess() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

Result<Bytes> randomBytes(size_t count) {
  Bytes out(count);
  auto st = randomBytes(out.data(), out.size());
  if (!st) return Result<Bytes>::failure(st.error());
  return out;
}

// ---------------------------------------------------------------------------------------
// Helpers

std::string base64Encode(ByteView data) {
  std::string out;
  constexpr size_t kChunk = 3 * (size_t{1} << 28);  // EVP_EncodeBlock takes int lengths
  // Each full piece is a multiple of 3 bytes, so padding can appear only at the very end and the
  // encoded pieces join without a seam. A full piece gives 2^30 characters, which still fits an
  // int.
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    size_t old = out.size();
    // The extra byte is for the terminating zero that EVP_EncodeBlock writes; it is cut off again
    // below. Four input bytes need 4 * ((4 + 2) / 3) = 8 characters, so 9 are reserved and 8 kept.
    out.resize(old + 4 * ((n + 2) / 3) + 1);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old), data.data() + off, static_cast<int>(n));
    out.resize(old + static_cast<size_t>(w > 0 ? w : 0));
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  auto isAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (text.size() % 4 != 0) return Result<Bytes>::failure("Base64: length is not a multiple of 4");
  if (text.empty()) return Bytes{};
  if (text.size() > static_cast<size_t>(INT_MAX)) return Result<Bytes>::failure("Base64: text too long");
  // The length is at least 4 here, so looking at the last two characters stays inside the text.
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  // EVP_DecodeBlock tolerates surrounding white space, so every character is checked first. An
  // equals sign anywhere but in the counted padding is refused too.
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (!isAlphabet(text[i])) return Result<Bytes>::failure("Base64: invalid character");
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return fail<Bytes>("Base64 decode");
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" decodes to 3 bytes, and dropping one
  // leaves the two bytes of "Ma".
  out.resize(out.size() - pad);
  return out;
}

std::string hexEncode(ByteView data, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half comes first: 0xAF becomes "af".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Result<Bytes>::failure("hex: odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return Result<Bytes>::failure("hex: invalid digit");
    // "7F" gives 7 * 16 + 15 = 127. Both cases of letters are accepted, and empty text gives an
    // empty result.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The time taken does not depend on where the contents differ, which matters when comparing MACs.
// A difference in length does return early.
bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secureZero(void* p, size_t n) {
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away when the memory is not read
  // again.
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace platform
