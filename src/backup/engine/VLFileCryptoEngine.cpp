#include "backup/engine/VLFileCryptoEngine.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>

#include <openssl/evp.h>

#include "platform/files.h"
#include "platform/secret_bytes.h"

namespace {

constexpr size_t kMinChunk = 1 << 20;

ssize_t readSome(int fd, uint8_t* buf, size_t cap) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, cap);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Writes everything; a short write (disk full) is a failure.
bool writeAll(int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

size_t VLFileCryptoEngine::chunkSizeForFolder(const std::string& folder) {
  struct statfs st {};
  size_t block = 4096;
  if (::statfs(folder.empty() ? "." : folder.c_str(), &st) == 0 && st.f_bsize > 0) block = static_cast<size_t>(st.f_bsize);
  // Whole multiples of the optimal transfer size, large enough to keep system calls few.
  return block >= kMinChunk ? block : (kMinChunk / block + (kMinChunk % block ? 1 : 0)) * block;
}

void VLFileCryptoEngine::startTask(const VLFileCryptoTask& task, platform::ByteView key, uint64_t algorithm,
                                   uint64_t usage, const std::string& out) {
  if (algorithm != kAlgorithmAesCtr128) return;
  startAesCtr128(task.path, out, key, task.iVec, usage);
}

void VLFileCryptoEngine::startAesCtr128(const std::string& in, const std::string& out, platform::ByteView key,
                                        const std::vector<uint8_t>& iVec, uint64_t usage) {
  cancelFlag_ = false;
  usage_ = usage;
  result_ = VLFileCryptoResultOK;
  outputDigest_.clear();
  if (delegate_) delegate_->fileCryptoEngine(*this, usage, inputPath, outputPath);
  auto finish = [&](uint64_t r) {
    result_ = r;
    if (delegate_) delegate_->fileCryptoEngineDidFinish(*this, usage, inputPath, outputPath, r);
  };

  const size_t chunk = chunkSizeForFolder(std::filesystem::path(out).parent_path().string());
  // The chunks hold the file's plain bytes (an encryption's input, a decryption's output): they
  // live in secret memory, left out of core dumps and wiped when the transform ends.
  platform::SecretBytes inBuf, outBuf;
  try {
    inBuf = platform::SecretBytes::zeroed(chunk);
    outBuf = platform::SecretBytes::zeroed(chunk);
  } catch (const std::bad_alloc&) {
    // No memory for them: the transform fails as a failed set-up does.
  }
  CipherCtx cipher;
  // A key or IV shorter than 16 bytes cannot be used: treat it like a failed set-up.
  if (inBuf.empty() || outBuf.empty() || !cipher.ctx || key.size() < 16 || iVec.size() < 16 ||
      EVP_EncryptInit_ex(cipher.ctx, EVP_aes_128_ctr(), nullptr, key.data(), iVec.data()) != 1)
    return finish(VLFileCryptoResultAlloc);

  const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (inFd < 0) return finish(VLFileCryptoResultInputOpen);
  const int outFd = ::open(out.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0) {
    ::close(inFd);
    return finish(VLFileCryptoResultOutputOpen);
  }
  uint64_t r = VLFileCryptoResultOK;
  // An encrypted file's digest is taken as it is written (a decrypted copy is only a passage).
  std::optional<vlrecord::ContentDigest> written;
  if (usage == kUsageEncrypt) written.emplace();
  for (;;) {
    const ssize_t n = readSome(inFd, inBuf.data(), chunk);
    if (n == 0) break;
    if (n < 0) {
      r = VLFileCryptoResultRead;
      break;
    }
    if (cancelFlag_.exchange(false)) {
      r = VLFileCryptoResultCancelled;
      break;
    }
    if (watch_ && !watch_(inBuf.data(), static_cast<size_t>(n))) {
      r = VLFileCryptoResultRead;
      break;
    }
    int outLen = 0;
    if (EVP_EncryptUpdate(cipher.ctx, outBuf.data(), &outLen, inBuf.data(), static_cast<int>(n)) != 1 ||
        outLen != n || !writeAll(outFd, outBuf.data(), static_cast<size_t>(n))) {
      r = VLFileCryptoResultWrite;
      break;
    }
    if (written) written->update(outBuf.data(), static_cast<size_t>(n));
  }
  ::close(inFd);
  if (::close(outFd) != 0 && r == VLFileCryptoResultOK) r = VLFileCryptoResultWrite;
  if (r == VLFileCryptoResultOK && written) outputDigest_ = written->finish();
  finish(r);
}

namespace {
// An AES-128-CTR context set to the key and counter block, or null for a short key or counter.
EVP_CIPHER_CTX* newCtrContext(platform::ByteView key, const std::vector<uint8_t>& iVec) {
  if (key.size() < 16 || iVec.size() < 16) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iVec.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}
}  // namespace

std::unique_ptr<VLAesCtrStream> VLAesCtrStream::open(platform::ByteView key, const std::vector<uint8_t>& iVec) {
  EVP_CIPHER_CTX* ctx = newCtrContext(key, iVec);
  if (!ctx) return nullptr;
  std::unique_ptr<VLAesCtrStream> s(new VLAesCtrStream());
  s->ctx_ = ctx;
  return s;
}

VLAesCtrStream::~VLAesCtrStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool VLAesCtrStream::apply(uint8_t* data, size_t n) {
  // Counter mode may work in place: the output is the input's own buffer.
  int outLen = 0;
  return n <= static_cast<size_t>(INT32_MAX) &&
         EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data, &outLen, data, static_cast<int>(n)) == 1 &&
         static_cast<size_t>(outLen) == n;
}

std::unique_ptr<VLAesCtrFileWriter> VLAesCtrFileWriter::open(const std::string& path, platform::ByteView key,
                                                             const std::vector<uint8_t>& iVec) {
  EVP_CIPHER_CTX* ctx = newCtrContext(key, iVec);
  if (!ctx) return nullptr;
  std::unique_ptr<VLAesCtrFileWriter> w(new VLAesCtrFileWriter());
  w->ctx_ = ctx;
  w->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (w->fd_ < 0) return nullptr;
  w->path_ = path;
  return w;
}

VLAesCtrFileWriter::~VLAesCtrFileWriter() {
  if (fd_ >= 0) discard();
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void VLAesCtrFileWriter::discard() {
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

bool VLAesCtrFileWriter::write(const uint8_t* data, size_t n) {
  if (failed_ || fd_ < 0) return false;
  uint8_t* out = digest_.buffer(n);
  int outLen = 0;
  if (n > static_cast<size_t>(INT32_MAX) ||
      EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &outLen, data, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(outLen) != n || !writeAll(fd_, out, n))
    failed_ = true;
  digest_.add(failed_ ? 0 : n);
  if (!failed_) written_ += n;
  return !failed_;
}

bool VLAesCtrFileWriter::finish() {
  if (fd_ < 0) return false;
  if (failed_) {
    discard();
    return false;
  }
  // A large file's writing to the disk starts now, beside the transfers still running: the
  // record's flush before its description then finds little left to write. A small file's is
  // left to the system and to that flush, which takes thousands of them together: started one
  // by one, on the transferring thread, they cost more than their bytes took to arrive.
  if (written_ >= kWriteBackFrom) platform::startWriteBack(fd_);
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  if (!ok) ::unlink(path_.c_str());
  if (ok) digestHex_ = digest_.finish();
  return ok;
}
