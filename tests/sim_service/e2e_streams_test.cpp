// Stream pull and push through the app's StreamManager to the simulated phone service: sizes
// around the 64 KiB block, a phone that answers FAILED, a pull cut short and a pull that stalls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/stream/StreamManager.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

using namespace svctest;
namespace service = sim::service;
namespace fs = std::filesystem;

namespace {

class Progress : public StreamManagerDelegate {
 public:
  void streamManager(StreamManager&, uint64_t handled, uint64_t total, uint64_t chunk) override {
    EXPECT_LE(handled, total);
    EXPECT_LE(chunk, handled);
    lastHandled = handled;
    lastTotal = total;
  }
  std::atomic<uint64_t> lastHandled{0};
  std::atomic<uint64_t> lastTotal{0};
};

class E2eStreams : public AppSession {
 public:
  void SetUp() override {
    AppSession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startSession());
    local = phone.root().path() / "pc";
    fs::create_directories(local);
  }

  std::string readLocal(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Files next to the target other than the target itself (a pull's leftovers).
  size_t leftovers() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(local))
      if (e.path().filename().string().find(".part-") != std::string::npos) ++n;
    return n;
  }

  fs::path local;
};

TEST_F(E2eStreams, PushThenPullAroundTheBlockSize) {
  for (size_t size : {size_t{1}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}, size_t{0}}) {
    SCOPED_TRACE(size);
    const std::string data = patternBytes(size, static_cast<uint32_t>(size) + 3);
    const std::string name = "f" + std::to_string(size) + ".bin";
    std::ofstream(local / ("up-" + name), std::ios::binary) << data;
    const std::string phonePath = "/sdcard/Download/" + name;

    auto pushProgress = std::make_shared<Progress>();
    EXPECT_EQ(StreamManager::create()->pushFileUseStreamFrom((local / ("up-" + name)).string(), phonePath, pushProgress),
              StreamManager::kSuccess);
    EXPECT_EQ(pushProgress->lastHandled.load(), size);
    // The phone stores the file once the last byte is in.
    ASSERT_TRUE(waitUntil([&] {
      std::error_code ec;
      return fs::exists(phone.host(phonePath), ec) && fs::file_size(phone.host(phonePath), ec) == size;
    }));
    EXPECT_EQ(readPhoneFile(phonePath), data);

    auto pullProgress = std::make_shared<Progress>();
    const fs::path down = local / ("down-" + name);
    EXPECT_EQ(StreamManager::create()->pullFileUseStreamFrom(phonePath, down.string(), pullProgress),
              StreamManager::kSuccess);
    EXPECT_EQ(readLocal(down), data);
    EXPECT_EQ(pullProgress->lastHandled.load(), size);
    EXPECT_EQ(leftovers(), 0u);
  }
}

// A pull the phone fails, cuts short or stalls: a failure, and nothing at the target.
TEST_F(E2eStreams, PullFailuresLeaveNothingBehind) {
  writePhoneFile("/sdcard/big.bin", patternBytes(3 * 65536 + 5, 1));
  struct Case {
    const char* what;
    service::ServiceFaults faults;
    std::string phonePath;
  };
  service::ServiceFaults failed;
  failed.streamStateFailed = true;
  service::ServiceFaults truncated;
  truncated.streamTruncateAfter = 70000;
  service::ServiceFaults stalled;
  stalled.streamStallMs = 3000;
  const std::vector<Case> cases = {
      {"state failed", failed, "/sdcard/big.bin"},
      {"no such file", {}, "/sdcard/none.bin"},
      {"truncated", truncated, "/sdcard/big.bin"},
      {"stalled", stalled, "/sdcard/big.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service::setFaults(phone.serial(), c.faults);
    const fs::path target = local / "pulled.bin";
    auto stream = StreamManager::create();
    stream->setTimeouts(20, 0.5);  // a gap of half a second counts as a stall here
    EXPECT_EQ(stream->pullFileUseStreamFrom(c.phonePath, target.string(), nullptr), StreamManager::kFailure);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(leftovers(), 0u);
  }
  service::setFaults(phone.serial(), {});
}

TEST_F(E2eStreams, PushThePhoneRefusesFails) {
  std::ofstream(local / "up.bin", std::ios::binary) << patternBytes(1000, 5);
  fs::create_directories(phone.host("/sdcard/Folder"));
  const auto outside = phone.root().path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, phone.host("/sdcard/out"));
  writePhoneFile("/sdcard/plain.txt", "a file, not a folder");
  // A folder is no file to write; a link that leads out of the storage is no way out; a
  // file cannot hold another one (the phone refuses before taking any byte).
  for (const char* target : {"/sdcard/Folder", "/sdcard/out/x.bin", "/sdcard/plain.txt/x.bin"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(StreamManager::create()->pushFileUseStreamFrom((local / "up.bin").string(), target, nullptr),
              StreamManager::kFailure);
  }
  EXPECT_TRUE(fs::is_directory(phone.host("/sdcard/Folder")));
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
