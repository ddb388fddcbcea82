#pragma once
// AES-128 in counter mode, file to file. The input streams through two chunk buffers (the
// output folder's optimal transfer size, at least 1 MiB), so memory use does not depend on the
// file's size. The counter block is the IV read as one 128-bit big-endian number; the keystream
// runs on across chunks. The output is exactly as long as the input: no header, IV or check
// value. Encrypting and decrypting are the same transform.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/records/VLFileCryptoManager.h"
#include "backup/records/VLRecordSizes.h"
#include "platform/crypto.h"

enum VLFileCryptoResult : uint64_t {
  VLFileCryptoResultOK = 0,
  VLFileCryptoResultInputOpen = 1,
  VLFileCryptoResultOutputOpen = 2,
  VLFileCryptoResultRead = 3,
  VLFileCryptoResultWrite = 4,
  VLFileCryptoResultAlloc = 5,
  VLFileCryptoResultCancelled = 6,
};

class VLFileCryptoEngine;

class VLFileCryptoEngineDelegate {
 public:
  virtual ~VLFileCryptoEngineDelegate() = default;
  virtual void fileCryptoEngine(VLFileCryptoEngine& engine, uint64_t usage, const std::string& inputPath,
                                const std::string& outputPath) {
    (void)engine, (void)usage, (void)inputPath, (void)outputPath;
  }
  virtual void fileCryptoEngineDidFinish(VLFileCryptoEngine& engine, uint64_t usage, const std::string& inputPath,
                                         const std::string& outputPath, uint64_t result) {
    (void)engine, (void)usage, (void)inputPath, (void)outputPath, (void)result;
  }
};

class VLFileCryptoEngine {
 public:
  static constexpr uint64_t kAlgorithmAesCtr128 = 0;
  static constexpr uint64_t kUsageEncrypt = 0;
  static constexpr uint64_t kUsageDecrypt = 1;

  // Runs the task with the algorithm (0 only; any other does nothing and keeps the result).
  void startTask(const VLFileCryptoTask& task, platform::ByteView key, uint64_t algorithm, uint64_t usage,
                 const std::string& outputPath);
  void startAesCtr128(const std::string& inputPath, const std::string& outputPath, platform::ByteView key,
                      const std::vector<uint8_t>& iVec, uint64_t usage);
  uint64_t result() const { return result_; }
  uint64_t usage() const { return usage_; }
  // After an encryption that succeeded: the SHA-256 (hex) of the bytes it wrote, taken as they
  // were written; "" otherwise.
  const std::string& outputDigest() const { return outputDigest_; }
  // Stops a running transform at its next chunk (any thread).
  void cancel() { cancelFlag_ = true; }
  // From now on each chunk a transform reads from its input goes to `watch` as it is read, before
  // it is transformed; false stops the transform there as a failed read.
  void watchInput(std::function<bool(const uint8_t* data, size_t n)> watch) { watch_ = std::move(watch); }

  void setDelegate(std::shared_ptr<VLFileCryptoEngineDelegate> d) { delegate_ = std::move(d); }
  std::string inputPath, outputPath;

  // Chunk size used for files written into that folder.
  static size_t chunkSizeForFolder(const std::string& folder);

 private:
  std::shared_ptr<VLFileCryptoEngineDelegate> delegate_;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> result_{0};
  std::atomic<bool> cancelFlag_{false};
  std::string outputDigest_;
  std::function<bool(const uint8_t*, size_t)> watch_;
};

// The same transform in place on a stream of bytes, block after block from the start of a
// file: a record's file is decrypted on its way to the phone, without a plain copy.
class VLAesCtrStream {
 public:
  // Null when the key or IV is short or the cipher cannot be set up.
  static std::unique_ptr<VLAesCtrStream> open(platform::ByteView key, const std::vector<uint8_t>& iVec);
  ~VLAesCtrStream();
  VLAesCtrStream(const VLAesCtrStream&) = delete;
  VLAesCtrStream& operator=(const VLAesCtrStream&) = delete;

  // Transforms the next n bytes of the stream where they lie; false when the cipher failed.
  bool apply(uint8_t* data, size_t n);

 private:
  VLAesCtrStream() = default;
  void* ctx_ = nullptr;  // the cipher context
};

// The same transform on a stream of bytes as they arrive, written into a file (created 0600 and
// truncated): a file pulled from the phone is encrypted on its way to disk, without a plain
// copy. A writer destroyed before finish() removes its file.
class VLAesCtrFileWriter {
 public:
  // Files of at least this many bytes start their writing to the disk as they close.
  static constexpr uint64_t kWriteBackFrom = 256 * 1024;
  // Null when the key or IV is short or the file cannot be made.
  static std::unique_ptr<VLAesCtrFileWriter> open(const std::string& path, platform::ByteView key,
                                                  const std::vector<uint8_t>& iVec);
  ~VLAesCtrFileWriter();
  VLAesCtrFileWriter(const VLAesCtrFileWriter&) = delete;
  VLAesCtrFileWriter& operator=(const VLAesCtrFileWriter&) = delete;

  bool write(const uint8_t* data, size_t n);
  // Flushes and closes; false when anything failed (the file is then removed).
  bool finish();
  // After finish(): the SHA-256 (hex) of the bytes written, taken as they were written.
  const std::string& digest() const { return digestHex_; }

 private:
  VLAesCtrFileWriter() = default;
  void discard();
  std::string path_;
  int fd_ = -1;
  void* ctx_ = nullptr;  // the cipher context
  bool failed_ = false;
  uint64_t written_ = 0;
  vlrecord::OverlappedDigest digest_;
  std::string digestHex_;
};
