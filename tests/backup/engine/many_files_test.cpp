// A restore of more recordings than the process may hold descriptors, with and without a
// password: each file is opened only while it goes to the phone, so the restore completes under
// a tight descriptor limit (and the simulated phone in the same process keeps accepting
// connections).
#include <sys/resource.h>

#include <fstream>

#include <gtest/gtest.h>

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

class ManyFiles : public EngineFixture {};

TEST_F(ManyFiles, RestoreOfMoreRecordingsThanTheDescriptorLimitCompletes) {
  constexpr size_t kRecordings = 400;
  const fs::path sound = phone.host("/storage/emulated/0/Recordings/Sound");
  fs::create_directories(sound);
  for (size_t i = 0; i < kRecordings; ++i)
    std::ofstream(sound / ("rec-" + std::to_string(i) + ".m4a"), std::ios::binary) << "recording " << i;
  // Without a password each recording goes from the record's own file, held open while its push
  // is on its way; with one, from a decrypted copy in the cache, opened only while it is sent.
  struct Case {
    const char* password;
    std::string record;
  };
  std::vector<Case> cases = {{"", {}}, {"Secret123pw", {}}};
  for (auto& c : cases) {
    VLBackupPlan plan = backupPlan(c.password);
    plan.modules = {"soundrecorder"};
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
      if (path.find("/Recordings/Sound/rec-") == std::string::npos) continue;
      ++recordings;
      EXPECT_TRUE(after.count(path) && after.at(path) == data) << path;
    }
    EXPECT_EQ(recordings, kRecordings);
    // The decrypted copies are gone.
    EXPECT_TRUE(filesBelow(work / "cache").empty());
  }
}

}  // namespace
