// The sync service: STAT, SEND/DATA/DONE and RECV against the phone's storage folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
