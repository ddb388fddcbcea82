// What a run keeps of its secrets: the file key lives in wiped secret memory while the run
// needs it, and nothing of it is left once the run has ended, however it ended.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/secret_watch.h"
#include "common/wait.h"
#include "Utils/VLLog.h"
#include "platform/crypto.h"
#include "platform/user_defaults.h"
#include "platform/notification_center.h"
#include "protocol/ProtocolNotifications.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

constexpr const char* kPassword = "Secret123pw";

// The file key a password gives: the first 16 bytes of its SHA-256.
platform::Bytes fileKeyOf(const std::string& password) {
  const auto digest = platform::sha256(platform::asBytes(password));
  return platform::Bytes(digest->begin(), digest->begin() + 16);
}

enum class Ending { Finished, Cancelled, PhoneLeft };

struct Case {
  const char* name;
  bool restore;
  Ending ending;
};

class RunSecrets : public EngineFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Held by the phone in the middle of the run, then ended as the case says.
  void runHeld(const Case& c, testcommon::SecretWatch& watch, bool& keyHeldMidRun, bool& passwordHeldMidRun) {
    auto r = std::make_shared<Recorder>();
    if (c.restore) {
      ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record_.string(), kPassword), r));
    } else {
      ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(kPassword), r));
    }
    ASSERT_TRUE(testcommon::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
    keyHeldMidRun = watch.held(fileKeyOf(kPassword));
    passwordHeldMidRun = watch.held(kPassword);
    switch (c.ending) {
      case Ending::Finished: sim::service::releaseBackup(phone.serial()); break;
      case Ending::Cancelled:
        if (c.restore) VLBackupManager::manager().cancelRestore();
        else VLBackupManager::manager().cancelBackup();
        break;
      case Ending::PhoneLeft: {
        std::atomic<bool> heard{false};
        const auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, [&](const platform::Notification&) { heard = true; });
        ASSERT_TRUE(sim::service::disconnectByUser(phone.serial()));
        ASSERT_TRUE(testcommon::waitUntil([&] { return heard.load(); }));
        break;
      }
    }
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    EXPECT_LE(r->calls(), 1);
    if (c.ending == Ending::Finished) {
      EXPECT_TRUE(r->outcome().stats) << "the run did not finish";
    }
  }

  fs::path record_;
};

TEST_P(RunSecrets, TheFileKeyIsHeldInSecretMemoryAndWipedWhenTheRunEnds) {
  const Case c = GetParam();
  if (c.restore) {
    const Outcome b = backup(backupPlan(kPassword));
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    record_ = b.stats->recordPath;
  }
  sim::service::BackupFaults f;
  if (c.restore) f.pauseRestoreAtModule = 1;
  else f.pauseAfterModules = 1;
  sim::service::setBackupFaults(phone.serial(), f);

  testcommon::SecretWatch watch;
  bool keyHeldMidRun = false, passwordHeldMidRun = false;
  runHeld(c, watch, keyHeldMidRun, passwordHeldMidRun);
  EXPECT_TRUE(keyHeldMidRun) << "the run's file key is not in secret memory";
  // A restore sends the password with each module; a backup let it go once its request went.
  if (c.restore) {
    EXPECT_TRUE(passwordHeldMidRun) << "the restore's password is not in secret memory";
  }
  EXPECT_FALSE(watch.held(fileKeyOf(kPassword))) << "the file key outlived the run";
  EXPECT_FALSE(watch.held(kPassword)) << "the password outlived the run";
  EXPECT_EQ(watch.alive(), 0u) << "a secret of the run outlived it";
  EXPECT_TRUE(watch.allReleasedWiped());
}

INSTANTIATE_TEST_SUITE_P(Endings, RunSecrets,
                         ::testing::Values(Case{"BackupFinished", false, Ending::Finished},
                                           Case{"BackupCancelled", false, Ending::Cancelled},
                                           Case{"BackupPhoneLeft", false, Ending::PhoneLeft},
                                           Case{"RestoreFinished", true, Ending::Finished},
                                           Case{"RestoreCancelled", true, Ending::Cancelled},
                                           Case{"RestorePhoneLeft", true, Ending::PhoneLeft}),
                         [](const auto& info) { return std::string(info.param.name); });

// The password handed to a run leaves no copy in the plan it came in (a short text is kept inside
// its own object, which a move copies and leaves as it was but for its first byte).
TEST_F(EngineFixture, APasswordHandedToARunLeavesNoCopyInThePlanItCameIn) {
  const std::string password = "Short12x";
  auto seen = [&](const auto& plan) {
    const std::string_view raw(reinterpret_cast<const char*>(&plan), sizeof plan);
    return raw.find(password.substr(1)) != std::string_view::npos;
  };
  VLBackupPlan backupGiven = backupPlan(password);
  const Outcome b = backup(std::move(backupGiven));
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_FALSE(seen(backupGiven)) << "the backup plan moved from still holds the password";
  VLRestorePlan restoreGiven = restorePlan(b.stats->recordPath, password);
  const Outcome r = restore(std::move(restoreGiven));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_FALSE(seen(restoreGiven)) << "the restore plan moved from still holds the password";
}

// A wrong password keys nothing: the run ends before the phone is asked, holding no secret.
TEST_F(EngineFixture, AWrongPasswordLeavesNoSecretBehind) {
  const Outcome b = backup(backupPlan(kPassword));
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  testcommon::SecretWatch watch;
  const Outcome r = restore(restorePlan(b.stats->recordPath, "Wrong123pw"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->description, "wrong password");
  EXPECT_EQ(watch.alive(), 0u);
  EXPECT_TRUE(watch.allReleasedWiped());
}

// Neither the password nor its file key, in any of the forms text takes, reaches the logs, the
// user defaults or the text of an error.
TEST_F(EngineFixture, NoPasswordOrKeyReachesALogTheUserDefaultsOrAnError) {
  const Outcome b = backup(backupPlan(kPassword));
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const Outcome wrong = restore(restorePlan(b.stats->recordPath, "Wrong123pw"));
  ASSERT_TRUE(wrong.error);
  const Outcome r = restore(restorePlan(b.stats->recordPath, kPassword));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");

  const platform::Bytes key = fileKeyOf(kPassword);
  const std::string forms[] = {kPassword, platform::hexEncode(key), platform::hexEncode(key, true),
                               platform::base64Encode(key), platform::bytesToString(key)};
  std::vector<std::pair<std::string, std::string>> texts{
      {"the error", wrong.error->description},
      {"the user defaults", readAll(platform::UserDefaults::standardUserDefaults().filePath())}};
  VLLog::outputLogToFile();
  for (const auto& rel : filesBelow(VLLog::logPath())) texts.emplace_back(rel, readAll(fs::path(VLLog::logPath()) / rel));
  ASSERT_GT(texts.size(), 2u) << "no log was written";
  for (const auto& [where, text] : texts)
    for (size_t i = 0; i < std::size(forms); ++i) EXPECT_EQ(text.find(forms[i]), std::string::npos) << where << ", form " << i;
}

}  // namespace
