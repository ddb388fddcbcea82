// Restores of many recordings, with and without a password: each file is opened only while it
// goes to the phone, so the restore completes under a tight descriptor limit (and the simulated
// phone in the same process keeps accepting connections); a recording whose push the phone
// answers only after the bridge gave up waiting for it still arrives whole or is reported failed.
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.h"
#include "sim/BridgeServer.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

// Descriptors this process has open now.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers the soft descriptor limit of the process for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min(soft, saved_.rlim_cur);
    set_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

class ManyFiles : public EngineFixture {
 protected:
  void TearDown() override {
    phone.root().setFaults(phone.serial(), {});
    EngineFixture::TearDown();
  }
  // Backs the phone's sound recordings up, with and without a password: the records.
  std::vector<std::pair<const char*, std::string>> recordingRecords() {
    std::vector<std::pair<const char*, std::string>> out;
    for (const char* password : {"", "Secret123pw"}) {
      VLBackupPlan plan = backupPlan(password);
      plan.chosen.systemModules = {"soundrecorder"};
      const Outcome b = backup(plan);
      EXPECT_TRUE(b.stats && b.stats->failed.empty()) << (b.error ? b.error->description : "");
      if (b.stats) out.emplace_back(password, b.stats->recordPath);
    }
    return out;
  }
  // The sound recordings the phone holds (phone path -> bytes).
  std::map<std::string, std::string> soundRecordings() {
    std::map<std::string, std::string> out;
    for (auto& [path, data] : phoneStores())
      if (path.find("/Recordings/Sound/") != std::string::npos) out.emplace(path, std::move(data));
    return out;
  }
};

TEST_F(ManyFiles, RestoreOfMoreRecordingsThanTheDescriptorLimitCompletes) {
  constexpr size_t kRecordings = 400;
  const fs::path sound = phone.host("/storage/emulated/0/Recordings/Sound");
  fs::create_directories(sound);
  const auto seeded = static_cast<size_t>(std::distance(fs::directory_iterator(sound), fs::directory_iterator()));
  for (size_t i = 0; i < kRecordings; ++i)
    std::ofstream(sound / ("rec-" + std::to_string(i) + ".m4a"), std::ios::binary) << "recording " << i;
  // Names too long to take ".enc", alike in their first 249 bytes: with a password each is kept
  // under a shorter name, given once every other recording has its own.
  constexpr size_t kLongNames = 3;
  for (size_t i = 0; i < kLongNames; ++i)
    std::ofstream(sound / (std::string(249, 'l') + std::to_string(i) + ".m4a"), std::ios::binary) << "long " << i;
  // The backup moves the recordings a slice at a time: several slices, the last one short, the
  // shorter names in one of their own.
  auto settings = VLBackupManager::manager().settings();
  settings.recordingSlice = 64;
  VLBackupManager::manager().setSettings(settings);
  // Without a password each recording goes from the record's own file, held open while its push
  // is on its way; with one, from a decrypted copy in the cache, opened only while it is sent.
  struct Case {
    const char* password;
    std::string record;
  };
  std::vector<Case> cases = {{"", {}}, {"Secret123pw", {}}};
  for (auto& c : cases) {
    VLBackupPlan plan = backupPlan(c.password);
    plan.chosen.systemModules = {"soundrecorder"};
    const Outcome b = backup(plan);
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    ASSERT_TRUE(b.stats->failed.empty());
    c.record = b.stats->recordPath;
  }
  const auto before = phoneStores();

  for (const auto& c : cases) {
    SCOPED_TRACE(*c.password ? "with a password" : "without a password");
    wipePhoneStores();
    // Room for the session, the connections and a few files at once, far below the recordings.
    const size_t limit = openDescriptors() + 128;
    ASSERT_LT(limit, kRecordings);
    Outcome r;
    {
      const DescriptorLimit tight(limit);
      ASSERT_TRUE(tight.set());
      r = restore(restorePlan(c.record, c.password));
    }
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    const auto after = phoneStores();
    size_t recordings = 0;
    for (const auto& [path, data] : before) {
      if (path.find("/Recordings/Sound/") == std::string::npos) continue;
      ++recordings;
      EXPECT_TRUE(after.count(path) && after.at(path) == data) << path;
    }
    EXPECT_EQ(recordings, seeded + kRecordings + kLongNames);
    // The decrypted copies are gone.
    EXPECT_TRUE(filesBelow(work / "cache").empty());
  }
}

// A push the phone is still writing (here one whose temporary file lies beside the recordings)
// is none of the phone's recordings: no backup takes it into its record.
TEST_F(ManyFiles, APushStillBeingWrittenIsNoRecordingOfThePhone) {
  const fs::path sound = phone.host("/storage/emulated/0/Recordings/Sound");
  fs::create_directories(sound);
  std::ofstream(sound / "rec-whole.m4a", std::ios::binary) << "a whole recording";
  std::ofstream(sound / ".sync-Ab12Cd", std::ios::binary) << "half of a recording";
  const auto records = recordingRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [password, record] : records) {
    SCOPED_TRACE(*password ? "with a password" : "without a password");
    bool whole = false;
    for (const auto& rel : filesBelow(record)) {
      EXPECT_EQ(rel.find(".sync-"), std::string::npos) << rel;
      whole = whole || rel.find("rec-whole.m4a") != std::string::npos;
    }
    EXPECT_TRUE(whole);
  }
}

// The bridge keeps many pushes in flight on one connection. The phone stores the third
// recording but holds its answer, and the pushes queued behind it, until the computer has
// given up waiting for it and sent that recording again on another connection; then the held
// answer and pushes go on (the computer's close reaches the phone only behind them), writing
// those recordings a second time while the restore goes on. Every recording ends on the phone
// whole, the restore claiming none it lacks, and nothing waits for an answer that comes too late.
TEST_F(ManyFiles, ARecordingWhoseAnswerCameAfterTheBridgeGaveUpArrivesWholeOrFails) {
  constexpr size_t kRecordings = 40;
  const fs::path sound = phone.host("/storage/emulated/0/Recordings/Sound");
  fs::create_directories(sound);
  for (size_t i = 0; i < kRecordings; ++i)
    std::ofstream(sound / ("rec-" + std::to_string(i) + ".m4a"), std::ios::binary)
        << std::string(1000 + i * 997, static_cast<char>('a' + i % 26));
  const auto records = recordingRecords();
  ASSERT_EQ(records.size(), 2u);
  const auto before = soundRecordings();
  ASSERT_GE(before.size(), kRecordings);

  for (const auto& [password, record] : records) {
    SCOPED_TRACE(*password ? "with a password" : "without a password");
    wipePhoneStores();
    sim::Faults held;
    held.syncHeldPushAnswer = 3;
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), held));
    const size_t receivedBefore = sim::receivedFiles(phone.serial()).size();
    // A recording the phone stored twice in this restore: the held one, sent again.
    auto sentAgain = [&] {
      const auto received = sim::receivedFiles(phone.serial());
      std::set<std::string> seen;
      for (size_t i = receivedBefore; i < received.size(); ++i)
        if (!seen.insert(received[i]).second) return true;
      return false;
    };
    std::atomic<bool> ended{false};
    Outcome r;
    std::thread run([&, record = record, password = password] {
      r = restore(restorePlan(record, password));
      ended = true;
    });
    const bool wasHeld = testcommon::waitUntil([&] { return sim::heldAnswers(phone.serial()) > 0 || ended; });
    const bool gaveUp = wasHeld && testcommon::waitUntil([&] { return sentAgain() || ended; }) && sentAgain();
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), {}));
    run.join();
    EXPECT_TRUE(gaveUp) << "the held recording was not sent again";
    EXPECT_TRUE(testcommon::waitUntil([&] { return sim::heldAnswers(phone.serial()) == 0; }));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    const auto after = soundRecordings();
    const bool claimed = r.items["soundrecorder"] == VLEngineSucceeded;
    for (const auto& [path, data] : before)
      EXPECT_TRUE(!claimed || (after.count(path) && after.at(path) == data)) << "claimed but not whole: " << path;
    EXPECT_EQ(after.size(), before.size());
    // The recordings that went again arrived: nothing failed.
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.size() << " failed, the first " << r.stats->failed.front();
  }
}

}  // namespace
