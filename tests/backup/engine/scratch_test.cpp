// The restore's scratch folder, where decrypted copies of a password-protected record's files
// lie while they are pushed: this user's alone, named in the run's mark for as long as the run
// holds it, so the start after a kill of the application removes it with everything in it; a
// run that ends lets go of it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/ended_run.h"
#include "platform/files.h"
#include "platform/run_leftovers.h"
#include "sim/service/BackupService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class RestoreScratch : public EngineFixture, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<fs::path> scratchFolders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(work / "cache", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("tavik-restore-", 0) == 0) out.push_back(it->path());
    return out;
  }
  // This run's mark, as the next start would read it.
  std::string thisRunsMark() {
    const auto me = platform::thisRun();
    return platform::readWholeFile(platform::runMarksFolder() + "/" + std::to_string(me.pid) + "." +
                                   std::to_string(me.startTime))
        .value_or("");
  }
};

// The application is killed while the phone holds the restore at the given module.
TEST_P(RestoreScratch, AKilledRestoreLeavesNothingOfItsScratchFolderToTheNextStart) {
  sim::service::BackupFaults recordings;
  recordings.recordingsModule = "Memo";  // recordings stored encrypted, decrypted for the restore
  sim::service::setBackupFaults(phone.serial(), recordings);
  const Outcome b = backup(backupPlan("Secret123pw"));
  ASSERT_TRUE(b.stats);
  const fs::path record = b.stats->recordPath;

  sim::service::BackupFaults held;
  held.pauseRestoreAtModule = GetParam();
  sim::service::setBackupFaults(phone.serial(), held);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string(), "Secret123pw"), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  const auto scratch = scratchFolders();
  ASSERT_EQ(scratch.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(scratch[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "another user may read the decrypted copies";
  EXPECT_NE(thisRunsMark().find(" " + scratch[0].string() + "\n"), std::string::npos) << thisRunsMark();

  const auto cleared = testcommon::clearAsAfterAKillOfThisRun();
  EXPECT_EQ(cleared.foldersRemoved, 1);
  EXPECT_FALSE(fs::exists(scratch[0])) << "the next start left the killed run's decrypted copies";

  VLBackupManager::manager().cancelRestore();
  sim::service::releaseBackup(phone.serial());
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  EXPECT_TRUE(scratchFolders().empty());
  EXPECT_EQ(thisRunsMark().find("tavik-restore-"), std::string::npos) << "an ended run still holds its scratch folder";
}

INSTANTIATE_TEST_SUITE_P(AtModule, RestoreScratch, ::testing::Values(1, 3));

}  // namespace
