// Installing the backup app: the push, the install report matched by its checksum, no
// downgrade, the problems on the computer's side, and the phone able to back up afterwards.
#include <thread>

#include <gtest/gtest.h>

#include "Protocpp/tavikdesk.pb.h"
#include "sim/SampleMedia.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class BackupAppInstall : public EngineFixture {
 protected:
  // Installs a package file and returns what the block got (and how often it was called).
  std::pair<VLBackupManager::InstallOutcome, int> install(const fs::path& apk) {
    VLBackupManager::InstallOutcome got;
    int calls = 0;
    VLBackupManager::manager().installApkWithPath(apk.string(), phone.serial(),
                                                 [&](const VLBackupManager::InstallOutcome& o) {
                                                   got = o;
                                                   ++calls;
                                                 });
    return {got, calls};
  }
  std::string installedVersion() {
    auto st = phone.root().loadPhone(phone.serial());
    return st && st->packages.count(sim::kBackupPackage) ? st->packages.at(sim::kBackupPackage).versionCode : "";
  }
};

TEST_F(BackupAppInstall, InstallsNewerNeverOlderAndSaysWhatWentWrong) {
  const fs::path newer = work / "TavikBackup.apk";
  ASSERT_TRUE(sim::writeFakeApk(newer, sim::kBackupPackage, "200"));
  auto [ok, calls] = install(newer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ok.result, 1) << ok.problem;
  EXPECT_EQ(installedVersion(), "200");
  EXPECT_TRUE(fs::is_regular_file(phone.host("/data/local/tmp/TavikBackup.apk")));

  const fs::path older = work / "old" / "TavikBackup.apk";
  fs::create_directories(older.parent_path());
  ASSERT_TRUE(sim::writeFakeApk(older, sim::kBackupPackage, "50"));
  auto [down, downCalls] = install(older);
  EXPECT_EQ(downCalls, 1);
  EXPECT_EQ(down.result, -25);
  EXPECT_EQ(installedVersion(), "200");

  auto [missing, missingCalls] = install(work / "none.apk");
  EXPECT_EQ(missingCalls, 1);
  EXPECT_EQ(missing.result, 0);
  EXPECT_EQ(missing.problem, "the package file cannot be read");
}

TEST_F(BackupAppInstall, AReportOfAnotherInstallIsNotTaken) {
  sim::service::BackupFaults f;
  f.holdInstallReport = true;
  sim::service::setBackupFaults(phone.serial(), f);
  const fs::path apk = work / "TavikBackup.apk";
  ASSERT_TRUE(sim::writeFakeApk(apk, sim::kBackupPackage, "300"));
  ASSERT_NE(installedVersion(), "300");
  bool strayGone = false;
  std::thread stray([&] {
    // Once the phone has installed the package and holds its own report, a report of some
    // earlier install arrives while this install waits; this install's report follows it.
    if (!testcommon::waitUntil([&] { return sim::service::backupPaused(phone.serial()); })) return;
    strayGone = installedVersion() == "300";
    message::InstallApkReport other;
    other.set_sha256_checksum(std::string(64, 'A'));
    other.set_result(message::SHA256SUM_CHECK_FAILED);
    strayGone = sim::service::sendReport(phone.serial(), 35, other) && strayGone;
    sim::service::releaseBackup(phone.serial());
  });
  auto [got, calls] = install(apk);
  stray.join();
  ASSERT_TRUE(strayGone) << "the stray report went out before this install's own";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.result, 1) << got.problem;
}

TEST_F(BackupAppInstall, APhoneWithoutTheBackupAppCanBackUpOnceItIsInstalled) {
  ASSERT_TRUE(phone.root().removePackage(phone.serial(), sim::kBackupPackage));
  const Outcome before = backup(backupPlan());
  ASSERT_TRUE(before.error);
  EXPECT_EQ(before.error->code, 3);
  const fs::path apk = work / "TavikBackup.apk";
  ASSERT_TRUE(sim::writeFakeApk(apk, sim::kBackupPackage, "120"));
  EXPECT_EQ(install(apk).first.result, 1);
  const Outcome after = backup(backupPlan());
  ASSERT_TRUE(after.stats) << (after.error ? after.error->description : "");
}

}  // namespace
