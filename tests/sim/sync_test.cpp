// The sync service: STAT, SEND/DATA/DONE and RECV against the phone's storage folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.addPhone("TVK0001");
    server_ = std::make_unique<sim::BridgeServer>(tmp_.root(), sim::BridgeKind::Adb);
    ASSERT_EQ(server_->start(0), "");
  }
  void setFaults(const sim::Faults& f) { tmp_.root().setFaults("TVK0001", f); }
  fs::path host(const std::string& rel) { return tmp_.root().storageDir("TVK0001") / rel; }
  std::string readHost(const std::string& rel) {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempRoot tmp_;
  std::unique_ptr<sim::BridgeServer> server_;
};

TEST_F(Sync, PushThenPullRoundTripsEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{20 * 1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    std::string data = randomBytes(size, static_cast<uint32_t>(size));
    SyncClient c(server_->port(), "TVK0001");
    ASSERT_TRUE(c.ok());
    uint32_t mode = 1, sz = 1, mtime = 1;
    ASSERT_TRUE(c.stat("/data/local/tmp/f.bin", mode, sz, mtime));  // client sends STAT first
    std::string answer;
    ASSERT_TRUE(c.push(data, "/data/local/tmp/f.bin", answer));
    EXPECT_EQ(answer, "OKAY");
    EXPECT_EQ(readHost("data/local/tmp/f.bin").size(), size);
    ASSERT_TRUE(c.stat("/data/local/tmp/f.bin", mode, sz, mtime));
    EXPECT_EQ(sz, size);
    EXPECT_EQ(mtime, 1700000000u);
    std::string back, failure;
    ASSERT_TRUE(c.pull("/data/local/tmp/f.bin", back, failure)) << failure;
    EXPECT_TRUE(back == data);
  }
}

// The last DATA packet of a pulled file and its DONE leave in one write. A real adb server
// attached to the phone forwards each write of the phone on its own: a DONE written apart
// reached Debian's adb client in a packet of its own that waited on a delayed
// acknowledgement, some 40 ms for every small file. A packet socket keeps each write apart.
TEST_F(Sync, PulledFileEndsWithDoneInItsLastWrite) {
  for (size_t size : {size_t{0}, size_t{4096}, size_t{65536}, size_t{65536 + 100}}) {
    SCOPED_TRACE(size);
    const std::string data = randomBytes(size, 7);
    fs::create_directories(host("storage/emulated/0"));
    std::ofstream(host("storage/emulated/0/s.bin"), std::ios::binary) << data;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    timeval wait{10, 0};  // a reply that never comes fails the test instead of hanging it
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::thread phone([&] { server_->servePhoneRequest(pair[1], "TVK0001", "sync:"); });
    std::vector<char> buf(1 << 20);
    auto next = [&] {
      const ssize_t n = ::recv(pair[0], buf.data(), buf.size(), 0);
      return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    };
    ASSERT_EQ(next(), "OKAY");
    const std::string path = "/sdcard/s.bin";
    std::string head = "RECV";
    for (int i = 0; i < 4; ++i) head += static_cast<char>((path.size() >> (8 * i)) & 0xff);
    ASSERT_EQ(::send(pair[0], head.data(), head.size(), 0), 8);
    ASSERT_EQ(::send(pair[0], path.data(), path.size(), 0), static_cast<ssize_t>(path.size()));
    std::string got;
    std::string last;
    const size_t packets = (size + 65535) / 65536;
    while (got.size() < 8 * packets + size + 8) {
      last = next();
      if (last.empty()) break;
      got += last;
    }
    ASSERT_GE(last.size(), 8u);
    EXPECT_EQ(last.substr(last.size() - 8), std::string("DONE\0\0\0\0", 8));
    if (size > 0) {
      EXPECT_GT(last.size(), 8u) << "DONE went out in a write of its own";
    }
    ::send(pair[0], "QUIT\0\0\0\0", 8, 0);
    phone.join();
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST_F(Sync, SdcardAliasAndCreatedParents) {
  SyncClient c(server_->port(), "TVK0001");
  std::string answer;
  ASSERT_TRUE(c.push("photo", "/sdcard/DCIM/New/a.jpg", answer));
  EXPECT_EQ(answer, "OKAY");
  EXPECT_EQ(readHost("storage/emulated/0/DCIM/New/a.jpg"), "photo");
  std::string back, failure;
  ASSERT_TRUE(c.pull("/storage/emulated/0/DCIM/New/a.jpg", back, failure));
  EXPECT_EQ(back, "photo");
}

// A name may take all of the file system's 255 bytes: its push must not need a longer one
// for the file it writes first, and leaves nothing else behind in the folder.
TEST_F(Sync, NamesUpToTheLongestPushAndPullBack) {
  for (size_t length : {size_t{246}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".jpg";
    const std::string folder = "long" + std::to_string(length);
    const std::string data = randomBytes(70000, static_cast<uint32_t>(length));
    SyncClient c(server_->port(), "TVK0001");
    std::string answer;
    ASSERT_TRUE(c.push(data, "/sdcard/" + folder + "/" + name, answer));
    EXPECT_EQ(answer, "OKAY");
    std::string back, failure;
    ASSERT_TRUE(c.pull("/sdcard/" + folder + "/" + name, back, failure)) << failure;
    EXPECT_TRUE(back == data);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(host("storage/emulated/0/" + folder))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{name});
  }
}

TEST_F(Sync, MissingFileStatsZeroAndRecvFails) {
  SyncClient c(server_->port(), "TVK0001");
  uint32_t mode = 1, sz = 1, mtime = 1;
  ASSERT_TRUE(c.stat("/sdcard/nothing.txt", mode, sz, mtime));
  EXPECT_EQ(mode | sz | mtime, 0u);
  std::string data, failure;
  EXPECT_FALSE(c.pull("/sdcard/nothing.txt", data, failure));
  EXPECT_NE(failure.find("No such file"), std::string::npos);
}

TEST_F(Sync, PathsCannotLeaveTheStorage) {
  fs::path outside = tmp_.path() / "outside.txt";
  {
    std::ofstream(outside) << "secret";
  }
  SyncClient c(server_->port(), "TVK0001");
  std::string data, failure, answer;
  EXPECT_FALSE(c.pull("/../../outside.txt", data, failure));
  EXPECT_FALSE(c.pull("/sdcard/../../../../outside.txt", data, failure));
  ASSERT_TRUE(c.push("x", "/../../../evil.txt", answer));
  // Lexically "/../.." is "/": the file lands inside the storage, never beside it.
  EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "phones" / "evil.txt"));
  // A link planted in the storage that points outside is not followed.
  fs::create_directory_symlink(tmp_.path(), host("storage/emulated/0/escape"));
  EXPECT_FALSE(c.pull("/sdcard/escape/outside.txt", data, failure));
}

TEST_F(Sync, FailAtDoneKeepsTheOldFile) {
  {
    SyncClient c(server_->port(), "TVK0001");
    std::string answer;
    ASSERT_TRUE(c.push("old", "/sdcard/f.txt", answer));
  }
  sim::Faults f;
  f.syncFailAtDone = true;
  setFaults(f);
  SyncClient c(server_->port(), "TVK0001");
  std::string answer;
  ASSERT_TRUE(c.push("new content", "/sdcard/f.txt", answer));
  EXPECT_NE(answer, "OKAY");
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(readHost("storage/emulated/0/f.txt"), "old");
}

TEST_F(Sync, ConnectionDropMidData) {
  std::string data = randomBytes(300000, 7);
  {
    SyncClient c(server_->port(), "TVK0001");
    std::string answer;
    ASSERT_TRUE(c.push(data, "/sdcard/big.bin", answer));
  }
  sim::Faults f;
  f.syncDropAfterBytes = 100000;
  setFaults(f);
  {
    SyncClient c(server_->port(), "TVK0001");
    std::string back, failure;
    EXPECT_FALSE(c.pull("/sdcard/big.bin", back, failure));
    EXPECT_LE(back.size(), 100000u);
  }
  {
    SyncClient c(server_->port(), "TVK0001");
    std::string answer;
    EXPECT_FALSE(c.push(randomBytes(300000, 8), "/sdcard/big.bin", answer));
  }
  EXPECT_TRUE(readHost("storage/emulated/0/big.bin") == data) << "an interrupted push leaves the old file";
}

}  // namespace
