// The file crypto engine: AES-128-CTR file to file, checked against a counter-mode keystream
// built here from single AES block encryptions, chunk boundaries, errors and cancel.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backup/engine/VLFileCryptoEngine.h"
#include "common/secret_watch.h"

namespace fs = std::filesystem;

namespace {

// The same seed gives the same bytes on every run, so a failing case can be repeated. Each byte is
// the low eight bits of one generator draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file that cannot be opened reads as an empty string, so for an empty plain text the contents
// alone prove nothing; callers check the engine's result first.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the engine
// can open the file on the next line. An existing file is truncated.
void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Counter mode the long way: AES-ECB of IV+i with a full 128-bit big-endian counter.
std::string referenceCtr(const std::string& in, const std::vector<uint8_t>& key, std::vector<uint8_t> counter) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(in.size(), '\0');
  uint8_t ks[16];
  // Each round encrypts the counter into 16 bytes of keystream. A short last block uses only what
  // it needs: for 37 bytes, the round at i = 32 takes five bytes and drops the other eleven.
  for (size_t i = 0; i < in.size(); i += 16) {
    int len = 0;
    EVP_EncryptUpdate(ctx, ks, &len, counter.data(), 16);
    for (size_t j = 0; j < 16 && i + j < in.size(); ++j) out[i + j] = static_cast<char>(in[i + j] ^ ks[j]);
    // Adds one from the last byte upward, going on only while a byte wraps to zero: an ending of
    // 00 ff becomes 01 00, and sixteen ff bytes become all zero. The counter was passed by value,
    // so the caller's IV is unchanged.
    for (int b = 15; b >= 0; --b)
      if (++counter[b] != 0) break;
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class FileCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's files. The
    // folder is cleared first because a crashed run with a reused id may have left one behind.
    dir_ = fs::temp_directory_path() / ("filecrypto-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sets just the path and the IV; the task's other fields keep their defaults.
  VLFileCryptoTask task(const fs::path& p, std::vector<uint8_t> iv) {
    VLFileCryptoTask t;
    t.path = p.string();
    t.iVec = std::move(iv);
    return t;
  }
  fs::path dir_;
  std::vector<uint8_t> key_ = std::vector<uint8_t>{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
};

TEST_F(FileCrypto, MatchesCounterModeAndRoundTripsForEverySizeAndCounter) {
  // Asked of the engine for this very folder, so the sizes built from it straddle the boundaries
  // the run will really use.
  const size_t chunk = VLFileCryptoEngine::chunkSizeForFolder(dir_.string());
  struct Case {
    const char* name;
    size_t size;
    std::vector<uint8_t> iv;
  };
  const std::vector<uint8_t> maxIv(16, 0xff);
  std::vector<uint8_t> lowCarry(16, 0x00);
  lowCarry[8] = 0x01;
  for (int i = 9; i < 16; ++i) lowCarry[i] = 0xff;  // carry runs out of the low 64 bits
  // With the all-ff IV, 80 bytes make five blocks, so the second block already uses counter zero.
  // Going from 80 bytes to 64 in the next case also shows that the reused output files are cut to
  // the new length.
  const std::vector<Case> cases = {
      {"empty", 0, std::vector<uint8_t>(16, 1)},
      {"one byte", 1, std::vector<uint8_t>(16, 2)},
      {"not a whole block", 37, std::vector<uint8_t>(16, 3)},
      {"largest counter wraps to zero", 80, maxIv},
      {"carry through the middle bytes", 64, lowCarry},
      {"chunk and a bit (keystream carries over)", chunk + 7, std::vector<uint8_t>(16, 4)},
      {"three chunks, uneven", 3 * chunk - 5, std::vector<uint8_t>(16, 5)},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = randomBytes(c.size, seed++);
    writeAll(dir_ / "in", plain);
    VLFileCryptoEngine engine;
    engine.startTask(task(dir_ / "in", c.iv), key_, 0, VLFileCryptoEngine::kUsageEncrypt, (dir_ / "in.enc").string());
    ASSERT_EQ(engine.result(), VLFileCryptoResultOK);
    const std::string enc = readAll(dir_ / "in.enc");
    ASSERT_EQ(enc.size(), plain.size());
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(enc == referenceCtr(plain, key_, c.iv));
    // Decryption needs the same key and IV that encrypted the file, since the keystream must be
    // identical for the XOR to cancel out.
    engine.startTask(task(dir_ / "in.enc", c.iv), key_, 0, VLFileCryptoEngine::kUsageDecrypt, (dir_ / "out").string());
    ASSERT_EQ(engine.result(), VLFileCryptoResultOK);
    EXPECT_TRUE(readAll(dir_ / "out") == plain);
  }
}

TEST_F(FileCrypto, OutputIsPrivateAndAnOldOutputIsTruncated) {
  writeAll(dir_ / "in", "short");
  writeAll(dir_ / "out", std::string(5000, 'x'));
  ::chmod((dir_ / "out").c_str(), 0644);
  fs::remove(dir_ / "out");
  VLFileCryptoEngine engine;
  // The output does not exist yet, so the mode checked below is the one the engine creates it
  // with.
  engine.startAesCtr128((dir_ / "in").string(), (dir_ / "new").string(), key_, std::vector<uint8_t>(16, 9), 0);
  ASSERT_EQ(engine.result(), VLFileCryptoResultOK);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old file is 5000 bytes and the input "short" is five; without truncation the size would
  // stay 5000.
  writeAll(dir_ / "old", std::string(5000, 'x'));
  engine.startAesCtr128((dir_ / "in").string(), (dir_ / "old").string(), key_, std::vector<uint8_t>(16, 9), 0);
  EXPECT_EQ(fs::file_size(dir_ / "old"), 5u);
}

TEST_F(FileCrypto, FailuresGiveTheirResultCodes) {
  writeAll(dir_ / "in", "data");
  struct Case {
    const char* name;
    fs::path in, out;
    std::vector<uint8_t> key;
    uint64_t expected;
  };
  // Opening a folder for reading succeeds on POSIX and only the read fails, hence the read code
  // and not the open code.
  const std::vector<Case> cases = {
      {"missing input", dir_ / "none", dir_ / "o1", key_, VLFileCryptoResultInputOpen},
      {"missing output folder", dir_ / "in", dir_ / "no" / "o2", key_, VLFileCryptoResultOutputOpen},
      {"input is a folder", dir_, dir_ / "o3", key_, VLFileCryptoResultRead},
      {"short key", dir_ / "in", dir_ / "o4", std::vector<uint8_t>(8, 1), VLFileCryptoResultAlloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, so a result left by the previous one cannot pass for this
    // one's.
    VLFileCryptoEngine engine;
    engine.startAesCtr128(c.in.string(), c.out.string(), c.key, std::vector<uint8_t>(16, 0), 0);
    EXPECT_EQ(engine.result(), c.expected);
  }
  // A missing input must be noticed before the output is created.
  EXPECT_FALSE(fs::exists(dir_ / "o1"));
}

TEST_F(FileCrypto, OtherAlgorithmsDoNothingAndCancelStopsARun) {
  writeAll(dir_ / "in", "data");
  VLFileCryptoEngine engine;
  // Fails on purpose to leave a known result behind. The next call passes algorithm 1 with a good
  // input, so finding the same code afterwards shows that it returned without starting a run.
  engine.startTask(task(dir_ / "none", std::vector<uint8_t>(16, 0)), key_, 0, 0, (dir_ / "x").string());
  ASSERT_EQ(engine.result(), VLFileCryptoResultInputOpen);
  engine.startTask(task(dir_ / "in", std::vector<uint8_t>(16, 0)), key_, 1, 0, (dir_ / "y").string());
  EXPECT_EQ(engine.result(), VLFileCryptoResultInputOpen);
  EXPECT_FALSE(fs::exists(dir_ / "y"));

  // A cancel before the start is forgotten.
  engine.cancel();
  engine.startAesCtr128((dir_ / "in").string(), (dir_ / "z").string(), key_, std::vector<uint8_t>(16, 0), 0);
  EXPECT_EQ(engine.result(), VLFileCryptoResultOK);

  // A cancel from the delegate's start report (another thread's view of a running run).
  struct CancelAtStart : VLFileCryptoEngineDelegate {
    void fileCryptoEngine(VLFileCryptoEngine& e, uint64_t, const std::string&, const std::string&) override {
      // Joining makes the cancel complete before the callback returns, so the outcome does not
      // depend on timing. If the engine held a lock across this callback that cancel() also needs,
      // the test would hang.
      std::thread([&e] { e.cancel(); }).join();
    }
  };
  const size_t chunk = VLFileCryptoEngine::chunkSizeForFolder(dir_.string());
  writeAll(dir_ / "big", randomBytes(3 * chunk, 7));
  engine.setDelegate(std::make_shared<CancelAtStart>());
  engine.startAesCtr128((dir_ / "big").string(), (dir_ / "big.enc").string(), key_, std::vector<uint8_t>(16, 0), 0);
  EXPECT_EQ(engine.result(), VLFileCryptoResultCancelled);
  // file_size throws for a missing file, so this also requires that a cancelled run leaves its
  // partial output in place.
  EXPECT_LT(fs::file_size(dir_ / "big.enc"), 3 * chunk);
}

// A file's plain bytes pass through the transform's chunks, which live in secret memory while it
// runs and are wiped when it ends: the plain text of an encryption's input and of a decryption's
// output is not left in freed memory.
TEST_F(FileCrypto, TheChunksOfPlainBytesAreWipedWhenTheTransformEnds) {
  const size_t chunk = VLFileCryptoEngine::chunkSizeForFolder(dir_.string());
  // One full chunk and a short one of 100 bytes, so the buffers are used more than once.
  writeAll(dir_ / "in", std::string(chunk + 100, 'p'));
  for (const uint64_t usage : {VLFileCryptoEngine::kUsageEncrypt, VLFileCryptoEngine::kUsageDecrypt}) {
    SCOPED_TRACE(usage == VLFileCryptoEngine::kUsageEncrypt ? "encrypt" : "decrypt");
    // Set up before the engine so that it sees the run's allocations from the first.
    testcommon::SecretWatch watch;
    VLFileCryptoEngine engine;
    size_t chunksHeld = 0;
    engine.watchInput([&](const uint8_t*, size_t) {
      // Counted afresh on each call, while the run is still going; the value left is that of the
      // last call. Blocks smaller than a chunk are ignored, so other secrets such as keys do not
      // add to it.
      chunksHeld = 0;
      for (const auto& b : watch.blocks())
        if (!b.released && b.n >= chunk) ++chunksHeld;
      return true;
    });
    engine.startAesCtr128((dir_ / "in").string(), (dir_ / "out").string(), key_, std::vector<uint8_t>(16, 3), usage);
    ASSERT_EQ(engine.result(), VLFileCryptoResultOK);
    EXPECT_EQ(chunksHeld, 2u) << "the chunks are not in secret memory";
    // The engine is still alive here, so the wiping cannot be left to its destructor.
    EXPECT_TRUE(watch.allReleasedWiped());
  }
}

}  // namespace

namespace {

// The stream writer: bytes arriving in uneven pieces come out as the counter-mode transform
// of the whole (the counter wrapping on the way), the file is private, and a writer dropped
// or failed before its end leaves no file.
TEST_F(FileCrypto, StreamWriterMatchesTheTransformAndLeavesNothingUnfinished) {
  const std::vector<uint8_t> key(16, 0x42);
  std::vector<uint8_t> iv(16, 0xff);
  iv[0] = 0x01;  // after the first block the carry runs through fifteen bytes
  const std::string plain = randomBytes(200000, 7);
  const fs::path out = dir_ / "x.enc";
  {
    auto w = VLAesCtrFileWriter::open(out.string(), key, iv);
    ASSERT_TRUE(w);
    size_t at = 0;
    // The pieces end at 1, 16, 33, 65569 and 65572, so writes start both on and inside a 16-byte
    // block. The writer must keep the unused keystream between calls; the remaining 134428 bytes
    // go in one write.
    for (size_t piece : {1u, 15u, 17u, 65536u, 3u}) {
      ASSERT_TRUE(w->write(reinterpret_cast<const uint8_t*>(plain.data() + at), piece));
      at += piece;
    }
    ASSERT_TRUE(w->write(reinterpret_cast<const uint8_t*>(plain.data() + at), plain.size() - at));
    ASSERT_TRUE(w->finish());
  }
  EXPECT_TRUE(readAll(out) == referenceCtr(plain, key, iv));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // Reopens the path of the finished file and lets the writer go without finish(). The check
    // after the block shows that the path ends up empty, with the earlier complete file gone too.
    auto w = VLAesCtrFileWriter::open(out.string(), key, iv);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->write(reinterpret_cast<const uint8_t*>(plain.data()), 100));
  }
  EXPECT_FALSE(fs::exists(out)) << "dropped before its end";
  EXPECT_FALSE(VLAesCtrFileWriter::open(out.string(), std::vector<uint8_t>(8), iv)) << "short key";
  EXPECT_FALSE(VLAesCtrFileWriter::open((dir_ / "no/such/folder").string(), key, iv));
}

TEST_F(FileCrypto, InPlaceStreamMatchesTheTransformOverUnevenPieces) {
  const std::vector<uint8_t> key(16, 0x24);
  std::vector<uint8_t> iv(16, 0xff);
  iv[0] = 0x02;  // the carry runs through fifteen bytes after the first block
  const std::string plain = randomBytes(150001, 11);
  // Starts from the reference's cipher text, so applying the same keystream in place must bring
  // back the plain bytes.
  std::string bytes = referenceCtr(plain, key, iv);
  auto stream = VLAesCtrStream::open(key, iv);
  ASSERT_TRUE(stream);
  size_t at = 0;
  // The empty piece must succeed without moving the keystream on. The total of 150001 bytes is one
  // more than a whole number of blocks, so the stream also ends inside a block.
  for (size_t piece : {0u, 1u, 15u, 17u, 65536u, 5u}) {
    ASSERT_TRUE(stream->apply(reinterpret_cast<uint8_t*>(bytes.data() + at), piece));
    at += piece;
  }
  ASSERT_TRUE(stream->apply(reinterpret_cast<uint8_t*>(bytes.data() + at), bytes.size() - at));
  EXPECT_TRUE(bytes == plain);
  EXPECT_FALSE(VLAesCtrStream::open(key, std::vector<uint8_t>(15))) << "short IV";
  EXPECT_FALSE(VLAesCtrStream::open(std::vector<uint8_t>(8), iv)) << "short key";
}

}  // namespace
