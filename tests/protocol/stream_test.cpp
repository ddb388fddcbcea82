// Stream pulls and pushes against the fake phone service: sizes around the 64 KiB block,
// a failed state, a truncated and a stalled pull, a cancel from the progress callback, a push.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "Utils/VLLog.h"
#include "common/log_count.h"
#include "platform/process_runner.h"
#include "protocol/DeviceAuth.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "protocol/stream/StreamManager.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"

namespace fs = std::filesystem;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Temporary files of a pull left in a folder.
size_t partFiles(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".part-") != std::string::npos) ++n;
  return n;
}

class ProtocolStream : public ::testing::Test {
 protected:
  void SetUp() override {
    testkeys::install();
    root = fs::temp_directory_path() / ("tavik_stream_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "phone");
    fs::create_directories(root / "pc");
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    FakePhone::StreamConfig cfg;
    cfg.phoneRoot = (root / "phone").string();
    phone->setStreamConfig(cfg);
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    const std::string proof = verifycode::computeProof("12345678", salt, constant);
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "pc"}; });
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  }
  void TearDown() override {
    ProtoBufImpl::sharedInstance().closeConnection();
    phone.reset();
    fs::remove_all(root);
  }
  void config(std::function<void(FakePhone::StreamConfig&)> f) {
    FakePhone::StreamConfig cfg;
    cfg.phoneRoot = (root / "phone").string();
    f(cfg);
    phone->setStreamConfig(cfg);
  }
  fs::path root;
  std::unique_ptr<FakePhone> phone;
};

TEST_F(ProtocolStream, PullSizesAroundTheBlock) {
  // The last sizes span several of the 1 MiB batches deciphered in parallel, the very last more
  // batches than a pull holds at once (their room is reused, the file still comes out in order).
  for (size_t size : {size_t{1}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}, size_t{33 * 65536 + 7},
                      size_t{(10u << 20) + 3}}) {
    for (bool together : {true, false}) {
      config([&](auto& c) { c.sendDataWithResponse = together; });
      const std::string content = randomBytes(size, static_cast<unsigned>(size));
      std::ofstream(root / "phone" / "f.bin", std::ios::binary) << content;
      const fs::path dst = root / "pc" / ("f" + std::to_string(size) + (together ? "a" : "b"));
      auto sm = StreamManager::create();
      ASSERT_EQ(sm->pullFileUseStreamFrom("f.bin", dst.string(), nullptr), 0) << size;
      EXPECT_EQ(readFile(dst), content) << size;
      EXPECT_EQ(partFiles(dst.parent_path()), 0u);
    }
  }
}

TEST_F(ProtocolStream, PullFailuresLeaveNoFile) {
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << randomBytes(200000, 1);
  const fs::path dst = root / "pc" / "out.bin";
  struct Case {
    const char* name;
    std::function<void(FakePhone::StreamConfig&)> cfg;
  } cases[] = {
      {"state failed", [](auto& c) { c.pullState = 2; }},
      {"truncated", [](auto& c) { c.truncate = true; }},
      {"stalled", [](auto& c) { c.stall = true; }},
      {"answer names another phone file", [](auto& c) { c.answerSrc = "other.bin"; }},
      {"answer names another computer file", [&](auto& c) { c.answerDst = (root / "pc" / "elsewhere.bin").string(); }},
  };
  for (const auto& c : cases) {
    config(c.cfg);
    auto sm = StreamManager::create();
    sm->setTimeouts(1.0, 1.0);
    EXPECT_EQ(sm->pullFileUseStreamFrom("f.bin", dst.string(), nullptr), StreamManager::kFailure) << c.name;
    EXPECT_FALSE(fs::exists(dst)) << c.name;
    EXPECT_EQ(partFiles(dst.parent_path()), 0u) << c.name;
    EXPECT_FALSE(fs::exists(root / "pc" / "elsewhere.bin")) << c.name;
  }
}

// A target whose name has the most bytes a name may have is pulled under its own name: the
// temporary name beside it stays a valid name too.
TEST_F(ProtocolStream, PullOfTheLongestNameFitsItsTemporaryName) {
  const std::string content = randomBytes(70000, 5);
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << content;
  for (const size_t length : {size_t{250}, size_t{255}}) {
    const fs::path dst = root / "pc" / (std::string(length - 4, 'n') + ".jpg");
    auto sm = StreamManager::create();
    ASSERT_EQ(sm->pullFileUseStreamFrom("f.bin", dst.string(), nullptr), StreamManager::kSuccess) << length;
    EXPECT_EQ(readFile(dst), content) << length;
    EXPECT_EQ(partFiles(dst.parent_path()), 0u) << length;
  }
}

TEST_F(ProtocolStream, CancelFromProgressCallback) {
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << randomBytes(5 * 65536, 2);
  struct Canceller : StreamManagerDelegate {
    void streamManager(StreamManager& m, uint64_t handled, uint64_t, uint64_t) override {
      if (handled > 65536) m.closeStreamSocket();
    }
  };
  auto sm = StreamManager::create();
  const fs::path dst = root / "pc" / "cancel.bin";
  EXPECT_EQ(sm->pullFileUseStreamFrom("f.bin", dst.string(), std::make_shared<Canceller>()), StreamManager::kFailure);
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(ProtocolStream, PushSizes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    const std::string content = randomBytes(size, static_cast<unsigned>(size + 7));
    const fs::path src = root / "pc" / "up.bin";
    std::ofstream(src, std::ios::binary | std::ios::trunc) << content;
    struct Counter : StreamManagerDelegate {
      uint64_t last = 0;
      void streamManager(StreamManager&, uint64_t handled, uint64_t, uint64_t) override { last = handled; }
    };
    auto counter = std::make_shared<Counter>();
    auto sm = StreamManager::create();
    ASSERT_EQ(sm->pushFileUseStreamFrom(src.string(), "up.bin", counter), 0) << size;
    EXPECT_EQ(counter->last, size);
    sm->closeStreamSocket();
    ASSERT_TRUE(phone->waitFor([&] { return fs::exists(root / "phone" / "up.bin") && fs::file_size(root / "phone" / "up.bin") == size; }));
    EXPECT_EQ(readFile(root / "phone" / "up.bin"), content);
  }
}

// A file being pushed is open to this process alone: a program started meanwhile (a bridge
// server, a tool the application runs) does not get it. A restore pushes decrypted copies this
// way; one held open by a server that outlives the restore would keep its plain bytes on the
// disk after the copy is removed.
TEST_F(ProtocolStream, AFileBeingPushedIsNotHandedToProgramsStartedMeanwhile) {
  const fs::path src = root / "pc" / "plain.tar";
  std::ofstream(src, std::ios::binary) << randomBytes(3 * 65536, 9);
  struct StartsAProgram : StreamManagerDelegate {
    std::string file;
    std::optional<bool> inherited;
    void streamManager(StreamManager&, uint64_t, uint64_t, uint64_t) override {
      if (inherited) return;
      // A program that stays until it is ended, started while the push holds the file.
      platform::Process child("/bin/sleep", {"100000"});
      std::string error;
      if (!child.start(&error)) {
        ADD_FAILURE() << error;
        inherited = false;
        return;
      }
      inherited = false;
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == file) inherited = true;
      child.terminate();
      child.waitUntilExit();
    }
  };
  auto watch = std::make_shared<StartsAProgram>();
  watch->file = fs::canonical(src).string();
  auto sm = StreamManager::create();
  ASSERT_EQ(sm->pushFileUseStreamFrom(src.string(), "plain.tar", watch), 0);
  sm->closeStreamSocket();
  ASSERT_TRUE(watch->inherited.has_value());
  EXPECT_FALSE(*watch->inherited) << "a program started during the push holds the pushed file open";
}

using testcommon::logCount;

// The stream socket's set-up is written down: its connection, and a whole mark answer,
// accepted or refused.
TEST_F(ProtocolStream, SetUpIsWrittenDown) {
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << "data";
  const size_t connected = logCount(VLLogCommon, "流socket已经连接成功");
  const size_t marked = logCount(VLLogCommon, "标记成功：");
  const size_t refused = logCount(VLLogCommon, "标记失败：");
  EXPECT_EQ(StreamManager::create()->pullFileUseStreamFrom("f.bin", (root / "pc" / "a").string(), nullptr), 0);
  EXPECT_EQ(logCount(VLLogCommon, "流socket已经连接成功"), connected + 1);
  EXPECT_EQ(logCount(VLLogCommon, "标记成功："), marked + 1);
  // A refused mark is state 2; a socket the phone closes before answering leaves it at 0.
  struct Case {
    const char* reply;
    const char* state;
    size_t refusedLines;
  };
  for (Case c : {Case{"\r\nERROR\r\n", "mark state :2", 1}, Case{"", "mark state :0", 0}}) {
    SCOPED_TRACE(c.state);
    phone->setMarkReply(c.reply);
    const size_t before = logCount(VLLogCommon, "标记失败："), states = logCount(VLLogCommon, c.state);
    EXPECT_EQ(StreamManager::create()->pullFileUseStreamFrom("f.bin", (root / "pc" / "b").string(), nullptr),
              StreamManager::kFailure);
    EXPECT_EQ(logCount(VLLogCommon, "标记失败："), before + c.refusedLines);
    EXPECT_EQ(logCount(VLLogCommon, c.state), states + 1);
  }
  EXPECT_EQ(logCount(VLLogCommon, "流socket已经连接成功"), connected + 3);
  EXPECT_EQ(logCount(VLLogCommon, "标记失败："), refused + 1);
}

TEST_F(ProtocolStream, NoRandomIvFailsThePull) {
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << "data";
  secprim::setRandomSourceForTesting([](uint8_t*, int) { return false; });
  auto sm = StreamManager::create();
  EXPECT_EQ(sm->pullFileUseStreamFrom("f.bin", (root / "pc" / "x").string(), nullptr), StreamManager::kNoRandom);
  secprim::setRandomSourceForTesting(nullptr);
  EXPECT_FALSE(fs::exists(root / "pc" / "x"));
}

TEST_F(ProtocolStream, TransferBeforeTheSessionIsRefusedAtOnce) {
  // The session has started but its handshake has not given keys yet (the pool's first socket
  // was refused, say): a pull or push sends nothing and fails at once.
  ProtoBufImpl::sharedInstance().closeConnection();
  std::ofstream(root / "phone" / "f.bin", std::ios::binary) << "data";
  std::ofstream(root / "pc" / "up.bin", std::ios::binary) << "data";
  DeviceAuth::sharedInstance().setDevice(std::make_shared<TestDevice>(phone->port()));
  DeviceAuth::sharedInstance().setProtoAuth(std::make_shared<ProtoAuth>());
  const int before = phone->connections();
  // The refusal comes first, before any step of the transfer: no request is made (it would
  // take a random value for its IV) and no stream socket is opened.
  std::atomic<int> randomTaken{0};
  secprim::setRandomSourceForTesting([&](uint8_t* out, int count) {
    ++randomTaken;
    std::fill(out, out + count, uint8_t{7});
    return true;
  });
  EXPECT_EQ(StreamManager::create()->pullFileUseStreamFrom("f.bin", (root / "pc" / "x").string(), nullptr),
            StreamManager::kFailure);
  EXPECT_EQ(StreamManager::create()->pushFileUseStreamFrom((root / "pc" / "up.bin").string(), "up.bin", nullptr),
            StreamManager::kFailure);
  secprim::setRandomSourceForTesting({});
  EXPECT_EQ(randomTaken.load(), 0) << "a stream request was built without a session";
  EXPECT_EQ(phone->connections(), before) << "a stream socket was opened without a session";
  EXPECT_FALSE(fs::exists(root / "pc" / "x"));
  EXPECT_FALSE(fs::exists(root / "phone" / "up.bin"));
  DeviceAuth::sharedInstance().setProtoAuth(nullptr);
  DeviceAuth::sharedInstance().setDevice(nullptr);
}

TEST(ProtocolStreamTaskNumber, LeadingDigits) {
  EXPECT_EQ(StreamManager::makeTaskNumber("8A3F0000"), 8);
  EXPECT_EQ(StreamManager::makeTaskNumber("A0000000"), 0);
  EXPECT_EQ(StreamManager::makeTaskNumber("12345678"), 12345678);
}

}  // namespace
