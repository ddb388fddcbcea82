// Sync push and pull against the simulated bridge servers: sizes, progress, phone refusals,
// dropped connections, cancel from another thread, and the local file of a pull.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sync_fixture.h"
#include "common/log_count.h"
#include "common/wait.h"
#include "sim/BridgeServer.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using dltest::randomBytes;
using dltest::readAll;

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct ProgressLog : VLADBCmdProgressDelegate {
  std::vector<std::pair<uint64_t, uint64_t>> totals;
  std::vector<uint64_t> steps;
  void adbProgress(uint64_t soFar, uint64_t total) override { totals.emplace_back(soFar, total); }
  void adbProgress(uint64_t, uint64_t, uint64_t received) override { steps.push_back(received); }
};

bool noPartFiles(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".part-") != std::string::npos) return false;
  }
  return true;
}

class SyncTest : public dltest::PhoneSyncTest {  // param: VDB mode
 protected:
  void setFaults(const std::function<void(sim::Faults&)>& f) {
    fx_->root().updatePhone("SN1", [&](sim::PhoneState& p) {
      f(p.faults);
      return true;
    });
  }
};

TEST_P(SyncTest, PushAndPullRoundTripEverySize) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 20 * 1024 * 1024 + 1};
  unsigned seed = 1;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string content = randomBytes(n, seed++);
    fs::path src = local_ / ("src-" + std::to_string(n));
    writeAll(src, content);
    const std::string remote = "/sdcard/Download/f-" + std::to_string(n) + ".bin";
    auto progress = std::make_shared<ProgressLog>();
    ASSERT_EQ(VLADBCommunication::push(src.string(), remote, "SN1", progress), 0);
    EXPECT_EQ(readAll(phoneFile(remote)), content);
    ASSERT_FALSE(progress->totals.empty());
    EXPECT_EQ(progress->totals.back(), (std::pair<uint64_t, uint64_t>(n, n)));
    if (n == 65537) {
      EXPECT_EQ(progress->totals.front(), (std::pair<uint64_t, uint64_t>(65536, 65537)));
      EXPECT_EQ(progress->steps, std::vector<uint64_t>{65536});
    }
    if (n <= 65536) {
      EXPECT_EQ(progress->totals.size(), 1u);
    }

    fs::path dst = local_ / "pulled" / ("dst-" + std::to_string(n));
    auto pullProgress = std::make_shared<ProgressLog>();
    ASSERT_EQ(VLADBCommunication::pull(remote, dst.string(), "SN1", pullProgress), 0);
    EXPECT_EQ(readAll(dst), content);
    EXPECT_EQ(pullProgress->totals.back().first, n);
    EXPECT_TRUE(noPartFiles(dst.parent_path()));
  }
}

// A client that keeps its sync connection sends the next file over it (no new connection,
// transport switch or "sync:"), and opens a new one when the kept one was cut meanwhile.
TEST_P(SyncTest, KeptSyncConnectionCarriesTheNextPushAndACutOneIsReopened) {
  VLADBCmd client;
  client.setKeepSyncOpen(true);
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  const std::string contents[] = {"first", "second", "third"};
  uint64_t trips[3] = {};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) VLADBSocket::disconnectAllLiveSockets();  // the phone went away and came back
    const fs::path src = local_ / ("keep-" + std::to_string(i));
    writeAll(src, contents[i]);
    const std::string remote = "/sdcard/Download/keep-" + std::to_string(i) + ".txt";
    const uint64_t before = VLADBSocket::roundTrips();
    ASSERT_EQ(client.push(src.string(), remote, device), 0);
    trips[i] = VLADBSocket::roundTrips() - before;
    EXPECT_EQ(readAll(phoneFile(remote)), contents[i]);
  }
  EXPECT_LT(trips[1], trips[0]) << "the second file reuses the connection";
  EXPECT_GT(trips[2], trips[1]) << "a cut connection is opened anew";
  client.closeSync();
}

// With the connection kept, a small next file goes out behind the one before: its push then
// only reads the answer. The file arrives whole with its mode and time; one the phone may hold
// without its push having come stays on record (sentAhead) until a push of it, including after a
// refused file and when the client moves on to another file.
TEST_P(SyncTest, KeptSyncConnectionSendsTheNextSmallFileAhead) {
  VLADBCmd client;
  client.setKeepSyncOpen(true);
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  auto file = [&](const std::string& name) {
    const fs::path src = local_ / ("ahead-" + name);
    writeAll(src, "content of " + name);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    return std::make_pair(src.string(), "/sdcard/Ahead/" + name);
  };
  auto expectStored = [&](const std::pair<std::string, std::string>& f) {
    SCOPED_TRACE(f.second);
    const fs::path stored = phoneFile(f.second);
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(readAll(stored), readAll(f.first));
    struct stat ls {}, ps {};
    ASSERT_EQ(::stat(f.first.c_str(), &ls), 0);
    ASSERT_EQ(::stat(stored.c_str(), &ps), 0);
    EXPECT_EQ(ps.st_mtime, ls.st_mtime);
    EXPECT_EQ(ps.st_mode & 0777, ls.st_mode & 0777);
  };
  const auto a = file("a"), b = file("b"), c = file("c"), d = file("d"), e = file("e");
  auto push = [&](const std::pair<std::string, std::string>& f, const std::pair<std::string, std::string>* next) {
    VLPushHint hint;
    if (next) hint = {next->first, next->second};
    return client.push(f.first, f.second, device, {}, hint);
  };
  const uint64_t connections = VLADBSocket::connectionsMade();
  ASSERT_EQ(push(a, &b), 0);
  EXPECT_EQ(client.sentAhead(), b.second);
  ASSERT_EQ(push(b, &c), 0);
  EXPECT_EQ(client.sentAhead(), c.second);
  ASSERT_EQ(push(c, nullptr), 0);
  EXPECT_EQ(client.sentAhead(), "");
  EXPECT_EQ(VLADBSocket::connectionsMade() - connections, 1u) << "one connection carries the batch";
  for (const auto& f : {a, b, c}) expectStored(f);

  // The phone refuses the file: the one sent behind it stays on record and its push sends it
  // again. (A sync stream takes up the phone's faults when it opens.)
  client.closeSync();
  setFaults([](sim::Faults& f) { f.syncPushFailCount = 1; });
  EXPECT_EQ(push(d, &e), -2);
  EXPECT_EQ(client.sentAhead(), e.second);
  ASSERT_EQ(push(e, nullptr), 0);
  EXPECT_EQ(client.sentAhead(), "");
  expectStored(e);

  // The client moves on to another file: the one sent ahead is stored whole before that push.
  ASSERT_EQ(push(a, &d), 0);
  ASSERT_EQ(push(b, nullptr), 0);
  EXPECT_EQ(client.sentAhead(), d.second);
  expectStored(d);
  client.closeSync();
}

// With the connection kept, a series of pulls (empty, small, multi-packet, written behind,
// into the cache) and a push share one connection. The phone cutting it in the middle of a
// file fails that file only, leaves nothing of it, and the next pull opens a new connection.
TEST_P(SyncTest, KeptSyncConnectionCarriesManyPullsAndACutOneIsReopened) {
  const size_t sizes[] = {0, 1, 65537, (3u << 20) + 5, 300000};
  std::vector<std::string> contents;
  size_t before = 0;  // bytes of the files ahead of the one the phone cuts
  fs::create_directories(phoneFile("/sdcard/k"));
  fs::create_directories(local_ / "k");
  for (size_t i = 0; i < std::size(sizes); ++i) {
    contents.push_back(randomBytes(sizes[i], 40 + static_cast<unsigned>(i)));
    writeAll(phoneFile("/sdcard/k/" + std::to_string(i)), contents[i]);
    if (i < 4) before += sizes[i];
  }
  writeAll(phoneFile("/sdcard/k/cut"), randomBytes(2 << 20, 50));
  // The phone's sync service closes the connection 1 MiB into the file after the series.
  setFaults([&](sim::Faults& f) { f.syncDropAfterBytes = static_cast<int64_t>(before + (1 << 20)); });

  VLADBCmd client;
  client.setKeepSyncOpen(true);
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  const uint64_t connections = VLADBSocket::connectionsMade();
  const uint64_t releases = VLADBSocket::releases();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const fs::path dst = local_ / "k" / std::to_string(i);
    ASSERT_EQ(client.pull("/sdcard/k/" + std::to_string(i), dst.string(), device), 0);
    EXPECT_EQ(readAll(dst), contents[i]);
  }
  ASSERT_EQ(client.pull("/sdcard/k/1", "", device), 0);
  EXPECT_EQ(VLPullCache::dataForKey("/sdcard/k/1").value_or(std::vector<uint8_t>{}),
            std::vector<uint8_t>(contents[1].begin(), contents[1].end()));
  EXPECT_EQ(VLADBSocket::connectionsMade() - connections, 1u) << "one connection for the whole series";
  EXPECT_EQ(VLADBSocket::releases() - releases, 1u) << "the kept connection stays out of the I/O threads' watch";

  const fs::path cut = local_ / "k" / "cut";
  EXPECT_EQ(client.pull("/sdcard/k/cut", cut.string(), device), -1000);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(noPartFiles(local_ / "k"));

  setFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
  const fs::path last = local_ / "k" / "4";
  ASSERT_EQ(client.pull("/sdcard/k/4", last.string(), device), 0);
  EXPECT_EQ(readAll(last), contents[4]);
  ASSERT_EQ(client.push(last.string(), "/sdcard/k/back", device), 0);
  EXPECT_EQ(readAll(phoneFile("/sdcard/k/back")), contents[4]);
  EXPECT_EQ(VLADBSocket::connectionsMade() - connections, 2u) << "one new connection after the cut";
  client.closeSync();
}

// A series of pulls that knows its files' sizes and order: each file is one request and one
// answer (no status asked), the next file's request goes out with the current one's, and a pull
// of another path than the one asked ahead, a cut connection or a refused file still gives
// every file whole.
TEST_P(SyncTest, PullsAskedAheadGiveEveryFileWholeWhateverComesNext) {
  fs::create_directories(phoneFile("/sdcard/s"));
  fs::create_directories(local_ / "s");
  std::map<std::string, std::string> contents;
  for (const std::string name : {"a", "b", "c", "d"}) {
    contents[name] = randomBytes(name == "c" ? 200000 : 4096, static_cast<unsigned>(name[0]));
    writeAll(phoneFile("/sdcard/s/" + name), contents[name]);
  }
  VLADBCmd client;
  client.setKeepSyncOpen(true);
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  struct Step {
    std::string name, next;
    bool cutBefore;  // the phone goes away and comes back before this pull
    int32_t rc;
  };
  const Step steps[] = {
      {"a", "b", false, 0},
      {"b", "c", false, 0},
      {"c", "b", false, 0},
      {"d", "a", false, 0},       // not the file asked ahead: its answer is dropped with the connection
      {"a", "missing", true, 0},  // asked ahead, but the connection is gone: asked again on a new one
      {"missing", "b", false, -1000},
      {"b", "", false, 0},
  };
  const uint64_t connections = VLADBSocket::connectionsMade();
  uint64_t trips[std::size(steps)] = {};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& st = steps[i];
    SCOPED_TRACE(i);
    if (st.cutBefore) VLADBSocket::disconnectAllLiveSockets();
    const fs::path dst = local_ / "s" / (st.name + std::to_string(i));
    VLPullHint hint;
    if (contents.count(st.name)) hint.size = contents[st.name].size();
    if (!st.next.empty()) hint.next = "/sdcard/s/" + st.next;
    const uint64_t before = VLADBSocket::roundTrips();
    EXPECT_EQ(client.pull("/sdcard/s/" + st.name, dst.string(), device, {}, hint), st.rc);
    trips[i] = VLADBSocket::roundTrips() - before;
    if (st.rc == 0) {
      EXPECT_EQ(readAll(dst), contents[st.name]);
    } else {
      EXPECT_FALSE(fs::exists(dst));
    }
  }
  EXPECT_EQ(trips[1], 1u) << "a file asked ahead is one exchange";
  EXPECT_EQ(trips[2], 1u);
  // New connections: the first, after the dropped answer, after the cut, after the refusal.
  EXPECT_EQ(VLADBSocket::connectionsMade() - connections, 4u);
  EXPECT_TRUE(noPartFiles(local_ / "s"));
  client.closeSync();
}

TEST_P(SyncTest, PullReplacesAnExistingFileAndCanFillTheCache) {
  writeAll(phoneFile("/sdcard/a.txt"), "new content");
  fs::path dst = local_ / "a.txt";
  writeAll(dst, "old content that must not stay in front");
  ASSERT_EQ(VLADBCommunication::pull("/sdcard/a.txt", dst.string(), "SN1"), 0);
  EXPECT_EQ(readAll(dst), "new content");
  // The old content went with the swap: nothing but the target is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_), fs::directory_iterator()), 1);
  ASSERT_EQ(VLADBCommunication::pull("/sdcard/a.txt", "", "SN1"), 0);
  const std::string expected = "new content";
  EXPECT_EQ(VLPullCache::dataForKey("/sdcard/a.txt").value_or(std::vector<uint8_t>{}),
            std::vector<uint8_t>(expected.begin(), expected.end()));
}

// A name of up to 255 bytes is pulled under its own name: the temporary name beside it is
// shortened to stay a valid name, never cut inside a character.
TEST_P(SyncTest, PullOfTheLongestNamesFitsItsTemporaryName) {
  const std::string ascii(251, 'n');
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes of two-byte characters
  for (const std::string& name : {ascii + ".jpg", accented + "x"}) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(name.size(), 255u);
    for (const char* suffix : {".part-XXXXXX", ".part-123456-140737488355328"}) {
      const fs::path tmp(VLPullTemporaryPath((local_ / name).string(), suffix));
      EXPECT_EQ(tmp.parent_path(), local_);
      const std::string tmpName = tmp.filename().string();
      EXPECT_LE(tmpName.size(), 255u);
      EXPECT_EQ(tmpName.front(), '.');
      EXPECT_TRUE(tmpName.ends_with(suffix));
      const std::string kept = tmpName.substr(1, tmpName.size() - 1 - std::strlen(suffix));
      EXPECT_TRUE(name.starts_with(kept));
      EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80u) << "cut inside a character";
    }
    writeAll(phoneFile("/sdcard/" + name), "long named");
    ASSERT_EQ(VLADBCommunication::pull("/sdcard/" + name, (local_ / name).string(), "SN1"), 0);
    EXPECT_EQ(readAll(local_ / name), "long named");
  }
  EXPECT_EQ(VLPullTemporaryPath("/a/b.txt", ".part-XXXXXX"), "/a/.b.txt.part-XXXXXX");
  EXPECT_TRUE(noPartFiles(local_));
}

// A pull into the cache (a thumbnail) takes files up to its limit; a larger one is refused
// before any of its bytes are asked for, and nothing is cached for it.
TEST_P(SyncTest, PullIntoTheCacheRefusesAFileAboveItsLimit) {
  struct Case {
    const char* name;
    uint64_t size;
    int32_t rc;
  };
  const Case cases[] = {
      {"at-limit.bin", VLPullCache::kMaxBytes, 0},
      {"above.bin", VLPullCache::kMaxBytes + 1, kVLPullTooLarge},
      {"film.bin", uint64_t{768} << 20, kVLPullTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = phoneFile(std::string("/sdcard/") + c.name);
    std::ofstream(file).close();
    fs::resize_file(file, c.size);  // sparse: no disk is used for the size
    auto progress = std::make_shared<ProgressLog>();
    EXPECT_EQ(VLADBCommunication::pull(std::string("/sdcard/") + c.name, "", "SN1", progress), c.rc);
    const auto cached = VLPullCache::dataForKey(std::string("/sdcard/") + c.name);
    if (c.rc == 0) {
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->size(), c.size);
    } else {
      EXPECT_FALSE(cached);
      EXPECT_TRUE(progress->steps.empty()) << "bytes were received";
    }
  }
  // The connection is in order for the next pull.
  writeAll(phoneFile("/sdcard/small.bin"), "thumb");
  ASSERT_EQ(VLADBCommunication::pull("/sdcard/small.bin", "", "SN1"), 0);
  EXPECT_EQ(VLPullCache::dataForKey("/sdcard/small.bin")->size(), 5u);
}

TEST_P(SyncTest, FailuresLeaveNoPartialFile) {
  // Missing phone file.
  fs::path dst = local_ / "missing.bin";
  EXPECT_NE(VLADBCommunication::pull("/sdcard/not-there.bin", dst.string(), "SN1"), 0);
  EXPECT_FALSE(fs::exists(dst));
  // Local folder not writable: the pull fails instead of discarding the data silently.
  writeAll(phoneFile("/sdcard/b.txt"), "bytes");
  writeAll(local_ / "plainfile", "x");  // a file where the target's folder should be
  EXPECT_EQ(VLADBCommunication::pull("/sdcard/b.txt", (local_ / "plainfile" / "b.txt").string(), "SN1"), -1);
  // A folder where the file should go stays a folder, with its content.
  fs::create_directories(local_ / "folder");
  writeAll(local_ / "folder" / "inside", "kept");
  EXPECT_NE(VLADBCommunication::pull("/sdcard/b.txt", (local_ / "folder").string(), "SN1"), 0);
  EXPECT_EQ(readAll(local_ / "folder" / "inside"), "kept");
  EXPECT_TRUE(noPartFiles(local_));
  // Connection dropped in the middle of the data: an existing file keeps its old content.
  std::string big = randomBytes(3 << 20, 9);
  writeAll(phoneFile("/sdcard/big.bin"), big);
  writeAll(dst, "previous");
  setFaults([](sim::Faults& f) { f.syncDropAfterBytes = 1 << 20; });
  EXPECT_NE(VLADBCommunication::pull("/sdcard/big.bin", dst.string(), "SN1"), 0);
  EXPECT_EQ(readAll(dst), "previous");
  EXPECT_TRUE(noPartFiles(local_));
  fs::path src = local_ / "push.bin";
  writeAll(src, big);
  EXPECT_NE(VLADBCommunication::push(src.string(), "/sdcard/pushed.bin", "SN1"), 0);
  setFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
}

TEST_P(SyncTest, PushFailsWhenThePhoneRefusesAtDone) {
  fs::path src = local_ / "x.bin";
  writeAll(src, "payload");
  setFaults([](sim::Faults& f) { f.syncFailAtDone = true; });
  EXPECT_EQ(VLADBCommunication::push(src.string(), "/sdcard/x.bin", "SN1"), -2);
  setFaults([](sim::Faults& f) { f.syncFailAtDone = false; });
  EXPECT_EQ(VLADBCommunication::push((local_ / "nope").string(), "/sdcard/x.bin", "SN1"), -2);
  fs::permissions(src, fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(VLADBCommunication::push(src.string(), "/sdcard/x.bin", "SN1"), -1);
  }
  fs::permissions(src, fs::perms::owner_all);
}

// Runs a transfer on a thread of its own, with a slow progress consumer that keeps it running,
// and cancels it by that thread's key from this one once its first progress came.
int64_t cancelOnceStarted(const std::function<int64_t(std::weak_ptr<VLADBCmdProgressDelegate>)>& transfer) {
  struct Slow : VLADBCmdProgressDelegate {
    std::atomic<bool> started{false};
    void adbProgress(uint64_t, uint64_t) override {
      started = true;
      std::this_thread::sleep_for(2ms);
    }
  };
  auto slow = std::make_shared<Slow>();
  std::string key;
  std::atomic<bool> keyReady{false};
  std::atomic<int64_t> rc{1};
  std::thread worker([&] {
    key = VLADBCommunication::bindCancelKeyForCurrentThread();
    keyReady = true;
    rc = transfer(slow);
  });
  while (!keyReady || !slow->started) std::this_thread::sleep_for(1ms);
  VLADBCommunication::cancelCurrentCmd(key);
  worker.join();
  return rc;
}

TEST_P(SyncTest, CancelFromAnotherThreadStopsAPull) {
  std::string big = randomBytes(20 << 20, 3);
  writeAll(phoneFile("/sdcard/c.bin"), big);
  fs::path dst = local_ / "c.bin";
  const int64_t rc = cancelOnceStarted(
      [&](auto progress) { return VLADBCommunication::pull("/sdcard/c.bin", dst.string(), "SN1", progress); });
  EXPECT_EQ(rc, -1000);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_TRUE(noPartFiles(local_));
}

// A push cancelled from another thread stops and fails; it returns only once the phone has let
// the file go, so that a clean-up after it never races the phone still writing the file (a
// slow phone that keeps what arrived of a cut push shows it).
TEST_P(SyncTest, CancelFromAnotherThreadStopsAPush) {
  const fs::path src = local_ / "up.bin";
  writeAll(src, randomBytes(16 << 20, 5));
  const fs::path target = phoneFile("/sdcard/up.bin");
  for (const bool slowKeepingPhone : {false, true}) {
    SCOPED_TRACE(slowKeepingPhone ? "slow phone keeping cut pushes" : "phone dropping cut pushes");
    setFaults([&](sim::Faults& f) {
      f.syncKeepPartial = slowKeepingPhone;
      f.syncSendDelayMs = slowKeepingPhone ? 300 : 0;
    });
    const int64_t rc = cancelOnceStarted(
        [&](auto progress) { return VLADBCommunication::push(src.string(), "/sdcard/up.bin", "SN1", progress); });
    EXPECT_NE(rc, 0);
    EXPECT_EQ(fx_->syncStreamsOpen(), 0);
    EXPECT_EQ(fs::exists(target), slowKeepingPhone);
    if (slowKeepingPhone) {
      EXPECT_LT(fs::file_size(target), 16u << 20);
    }
    std::error_code ec;
    fs::remove(target, ec);
  }
  setFaults([](sim::Faults& f) {
    f.syncKeepPartial = false;
    f.syncSendDelayMs = 0;
  });
}

// While a pull runs, its bytes go to a temporary file beside the target (flushed there once
// more than 20 MiB are buffered); the target keeps its old content until the rename.
TEST_P(SyncTest, PullWritesATemporaryFileAndRenamesIt) {
  const std::string big = randomBytes((21 << 20) + 5, 4);
  writeAll(phoneFile("/sdcard/t.bin"), big);
  const fs::path dst = local_ / "t.bin";
  writeAll(dst, "previous");
  struct Watch : VLADBCmdProgressDelegate {
    fs::path dir, dst;
    bool looked = false;
    std::string targetDuring;
    uintmax_t partBytes = 0;
    void adbProgress(uint64_t soFar, uint64_t) override {
      if (looked || soFar < (20u << 20) + (1u << 20)) return;
      looked = true;
      targetDuring = readAll(dst);
      // The bytes are written behind the transfer: wait (the pull paused here) until the
      // temporary file holds the first 20 MiB.
      testcommon::waitUntil([&] {
        for (auto& e : fs::directory_iterator(dir)) {
          if (e.path().filename().string().rfind(".t.bin.part-", 0) == 0) partBytes = fs::file_size(e.path());
        }
        return partBytes >= (20u << 20);
      });
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->dir = local_;
  watch->dst = dst;
  ASSERT_EQ(VLADBCommunication::pull("/sdcard/t.bin", dst.string(), "SN1", watch), 0);
  ASSERT_TRUE(watch->looked);
  EXPECT_EQ(watch->targetDuring, "previous");
  EXPECT_GE(watch->partBytes, 20u << 20);
  EXPECT_TRUE(readAll(dst) == big);
  EXPECT_TRUE(noPartFiles(local_));
}

size_t bridgeLogCount(const std::string& text) { return testcommon::logCount(VLLogBridge, text); }

// A pull whose connection ends right after a whole packet says where it stopped: before the
// next packet's id, or between that id and its count.
TEST_P(SyncTest, PullCutAfterAPacketSaysWhereItStopped) {
  writeAll(phoneFile("/sdcard/two.bin"), randomBytes(65536 + 10, 7));
  const fs::path dst = local_ / "two.bin";
  const std::string beforeId = "adbSocket Disconnected/sdcard/two.bin";
  const std::string afterId = "cmd = pull data disconnect,fail to pull file:/sdcard/two.bin";
  const std::string inData = "cmd = push send file name error,fail to pull file:/sdcard/two.bin";
  struct Case {
    int headBytes;  // bytes of the next packet's head the phone sends before it drops
    size_t beforeIdLines, afterIdLines;
  };
  for (Case c : {Case{0, 1, 0}, Case{2, 1, 0}, Case{4, 0, 1}}) {
    SCOPED_TRACE(c.headBytes);
    setFaults([&](sim::Faults& f) { f.syncPullCutHeadBytes = c.headBytes; });
    const size_t a = bridgeLogCount(beforeId), b = bridgeLogCount(afterId), d = bridgeLogCount(inData);
    EXPECT_EQ(VLADBCommunication::pull("/sdcard/two.bin", dst.string(), "SN1"), -1000);
    EXPECT_EQ(bridgeLogCount(beforeId) - a, c.beforeIdLines);
    EXPECT_EQ(bridgeLogCount(afterId) - b, c.afterIdLines);
    EXPECT_EQ(bridgeLogCount(inData), d) << "the packet's data came whole";
    EXPECT_FALSE(fs::exists(dst));
  }
  setFaults([](sim::Faults& f) { f.syncPullCutHeadBytes = -1; });
  EXPECT_EQ(VLADBCommunication::pull("/sdcard/two.bin", dst.string(), "SN1"), 0);
}

// A phone that pauses between packets, twice, and goes on: the pull waits for the next packet
// and ends with the whole file. One whose connection ends inside a packet's data fails, saying
// the data was cut, and leaves the file that stood at the target as it was.
TEST_P(SyncTest, APullPausedBetweenPacketsEndsWholeAndOneCutInsideAPacketFails) {
  const std::string bytes = randomBytes(3 * 65536 + 123, 11);
  fs::create_directories(phoneFile("/sdcard/held"));
  writeAll(phoneFile("/sdcard/held/h.bin"), bytes);
  const fs::path dst = local_ / "h.bin";
  sim::holdPulls("SN1", "/sdcard/held/", 65536);
  std::atomic<int64_t> result{1};
  std::thread puller([&] { result = VLADBCommunication::pull("/sdcard/held/h.bin", dst.string(), "SN1"); });
  auto reached = [](uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sim::heldPullBytes("SN1") < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return sim::heldPullBytes("SN1") >= n;
  };
  EXPECT_TRUE(reached(65536));
  sim::holdPulls("SN1", "/sdcard/held/", 2 * 65536);
  EXPECT_TRUE(reached(2 * 65536));
  sim::releasePulls("SN1");
  puller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(readAll(dst) == bytes);
  EXPECT_TRUE(noPartFiles(local_));

  writeAll(dst, "previous");
  const std::string cut = "cmd = push send file name error,fail to pull file:/sdcard/held/h.bin";
  const size_t before = testcommon::logCount(VLLogBridge, cut);
  setFaults([](sim::Faults& f) { f.syncDropAfterBytes = 100000; });  // inside the second packet
  EXPECT_NE(VLADBCommunication::pull("/sdcard/held/h.bin", dst.string(), "SN1"), 0);
  setFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
  EXPECT_EQ(testcommon::logCount(VLLogBridge, cut) - before, 1u);
  EXPECT_EQ(readAll(dst), "previous");
  EXPECT_TRUE(noPartFiles(local_));
}

// The computer's disk refuses the pull's writes part-way (here a file size limit): the pull
// fails as a local write failure and leaves the file that stood at the target as it was.
TEST_P(SyncTest, APullWhoseWritesAreRefusedFailsAndKeepsTheOldFile) {
  const std::string bytes = randomBytes(3 << 20, 12);
  writeAll(phoneFile("/sdcard/limit.bin"), bytes);
  const fs::path dst = local_ / "limit.bin";
  writeAll(dst, "previous");
  const std::string failed = "cmd = pull write local file error,fail to pull file:/sdcard/limit.bin";
  const size_t before = testcommon::logCount(VLLogBridge, failed);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a refused write, not a killed process
  rlimit low = saved;
  low.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const int64_t rc = VLADBCommunication::pull("/sdcard/limit.bin", dst.string(), "SN1");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(testcommon::logCount(VLLogBridge, failed) - before, 1u);
  EXPECT_EQ(readAll(dst), "previous");
  EXPECT_TRUE(noPartFiles(local_));
  // The next pull on a fresh connection brings the file whole.
  EXPECT_EQ(VLADBCommunication::pull("/sdcard/limit.bin", dst.string(), "SN1"), 0);
  EXPECT_TRUE(readAll(dst) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Vdb" : "Adb"; });

}  // namespace
