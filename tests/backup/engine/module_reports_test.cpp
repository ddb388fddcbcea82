// The phone's module reports during a backup: the acknowledgement of each pulled database file,
// an app whose data comes in parts, and recordings listed by a module other than the recorders.
#include <algorithm>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every status an item went through, in order.
class History : public Recorder {
 public:
  void backupItemChanged(const std::string& m, int s) override {
    Recorder::backupItemChanged(m, s);
    std::lock_guard l(mutex_);
    statuses_[m].push_back(s);
  }
  std::vector<int> of(const std::string& m) {
    std::lock_guard l(mutex_);
    return statuses_[m];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<int>> statuses_;
};

class ModuleReports : public EngineFixture {
 protected:
  // How often the phone received a request ("215 sms" ...) since `from`.
  size_t received(const std::string& request, size_t from) {
    const auto all = sim::service::backupRequests(phone.serial());
    const auto start = all.begin() + static_cast<long>(std::min(from, all.size()));
    return static_cast<size_t>(std::count(start, all.end(), request));
  }
  size_t requestsSoFar() { return sim::service::backupRequests(phone.serial()).size(); }
};

// A system module whose report lists two database files: the phone hears of each file, both
// times by the module's database name, never by the file's own name.
TEST_F(ModuleReports, EachPulledDatabaseFileIsAcknowledgedByTheModulesDatabaseName) {
  sim::service::BackupFaults f;
  f.secondDbModule = "sms";
  sim::service::setBackupFaults(phone.serial(), f);
  const size_t from = requestsSoFar();
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_TRUE(contains(b.stats->succeeded, "sms"));
  EXPECT_TRUE(readAll(fs::path(b.stats->recordPath) / "sms_extra.db").ends_with("more of sms\n"));
  EXPECT_EQ(received("215 sms", from), 2u);
  EXPECT_EQ(received("215 sms_extra", from), 0u);
  EXPECT_EQ(received("215 contact", from), 1u);
}

// An app whose data comes in parts: each part pulled shows on the app's item at once, the phone
// is not told of a part, and the app's own final report decides (it may still fail the app).
TEST_F(ModuleReports, APartOfAnAppsDataShowsOnItsItemWithoutTellingThePhone) {
  const std::string app = "com.example.notes";
  for (const bool finalFails : {false, true}) {
    SCOPED_TRACE(finalFails ? "its package then fails" : "its package arrives");
    sim::service::BackupFaults f;
    f.fragmentApp = app;
    if (finalFails) f.failModule = app;
    sim::service::setBackupFaults(phone.serial(), f);
    const size_t from = requestsSoFar();
    auto history = std::make_shared<History>();
    ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), history));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
    const Outcome o = history->outcome();
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
    std::vector<int> expected = {VLEngineWaiting, VLEngineRunning, VLEngineSucceeded};
    if (finalFails) expected.push_back(VLEngineFailed);
    EXPECT_EQ(history->of(app), expected);
    EXPECT_EQ(contains(o.stats->failed, app), finalFails);
    EXPECT_EQ(received("215 " + app, from), 1u) << "only the app's own final report is acknowledged";
    // Module files come as the phone writes them (its header first).
    for (const char* part : {"part1.tar", "part2.tar"})
      EXPECT_TRUE(readAll(fs::path(o.stats->recordPath) / (app + "_appDataTar") / part)
                      .ends_with("data part " + std::string(1, part[4]) + " of " + app + "\n"))
          << part;
    for (const auto& r : records()) fs::remove_all(r);
  }
}

// Recordings a module other than the recorders lists go into the record below "storage" as they
// are (also in an encrypted record), and one that cannot be pulled fails that module.
TEST_F(ModuleReports, RecordingsAnotherModuleListsAreKeptAndCountInIt) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "one recording cannot be pulled" : "every recording arrives");
    sim::service::BackupFaults f;
    f.recordingsModule = "Memo";
    f.recordingLost = lost;
    sim::service::setBackupFaults(phone.serial(), f);
    const Outcome b = backup(backupPlan("Secret123pw"));
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    const fs::path record = b.stats->recordPath;
    EXPECT_EQ(contains(b.stats->failed, "Memo"), lost);
    EXPECT_EQ(readAll(record / "storage/note.m4a"), "short recording");
    EXPECT_EQ(readAll(record / "storage/meeting.m4a"), std::string(70000, 'r'));
    EXPECT_FALSE(fs::exists(record / "storage/note.m4a.enc"));
    // The recorder's own copies are unchanged: encrypted in its folder.
    EXPECT_TRUE(fs::is_regular_file(record / "soundrecorder/storage/note.m4a.enc"));
    EXPECT_TRUE(contains(b.stats->succeeded, "soundrecorder"));
    for (const auto& r : records()) fs::remove_all(r);
  }
}

}  // namespace
