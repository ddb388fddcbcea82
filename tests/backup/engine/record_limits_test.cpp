// Names a phone may send that the record cannot hold, or that two items would share: the item
// fails with nothing of it called saved, the rest of the backup goes on, and the record gives
// back exactly what the backup reported.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "sim/service/BackupService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class RecordLimits : public EngineFixture {
 protected:
  // A record file's bytes, decrypted with the record's file key and the file's IV.
  std::string decrypted(const fs::path& enc, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
    const fs::path plain = work / "plain";
    VLFileCryptoEngine e;
    e.startAesCtr128(enc.string(), plain.string(), key, iv, VLFileCryptoEngine::kUsageDecrypt);
    EXPECT_EQ(e.result(), 0u) << enc;
    return readAll(plain);
  }
  std::vector<std::string> describedApps(const fs::path& record) {
    auto model = VLBackupTempModel::initWithIniPath((record / "backupinfo.ini").string());
    std::vector<std::string> out;
    if (model)
      for (const auto& a : model->apps) out.push_back(a->app_package);
    return out;
  }
  void putPhoneFile(const std::string& path, const std::string& data) {
    const fs::path host = phone.host(path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << data;
  }
};

TEST_F(RecordLimits, AppNamesTheDescriptionCannotHoldFailTheirApp) {
  const std::vector<std::string> bad = {"com.bad,comma", "com.bad]bracket", "com.bad\nbreak"};
  for (const auto& pkg : bad) ASSERT_TRUE(phone.root().installPackage(phone.serial(), pkg, "1", "1.0"));
  sim::service::seedSplitApp(phone.context(), "com.example.split", {"a,b.apk", "c.apk"});
  auto plan = backupPlan();
  plan.modules = {"com.example.notes", "com.example.split"};
  plan.modules.insert(bad.begin(), bad.end());
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.stats->succeeded, std::vector<std::string>{"com.example.notes"});
  for (const auto& pkg : bad) EXPECT_TRUE(contains(o.stats->failed, pkg)) << pkg;
  EXPECT_TRUE(contains(o.stats->failed, "com.example.split")) << "a piece named with \",\"";
  const fs::path record = o.stats->recordPath;
  EXPECT_EQ(describedApps(record), std::vector<std::string>{"com.example.notes"});
  for (const auto& pkg : bad) EXPECT_FALSE(fs::exists(record / (pkg + ".apk"))) << pkg;
}

TEST_F(RecordLimits, TwoAppsNeverShareARecordFile) {
  // The split app's piece "b.apk" is stored as "com.a&b.apk", the record file of the app
  // "com.a&b": the first to claim it keeps it, the other app fails.
  sim::service::seedSplitApp(phone.context(), "com.a", {"b.apk"});
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), "com.a&b", "1", "1.0"));
  auto plan = backupPlan();
  plan.modules = {"com.a", "com.a&b"};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  ASSERT_EQ(o.stats->succeeded.size(), 1u);
  ASSERT_EQ(o.stats->failed.size(), 1u);
  const fs::path record = o.stats->recordPath;
  const std::string kept = o.stats->succeeded.front();
  EXPECT_EQ(describedApps(record), std::vector<std::string>{kept});
  const std::string shared = readAll(record / "com.a&b.apk");
  const std::string keptBytes = kept == "com.a" ? "piece b.apk of com.a\n" + std::string(3000, 'p') : "APK com.a&b 1\n";
  EXPECT_TRUE(shared == sim::service::wrapModuleFile(VLBackupManager::builtInWord(), keptBytes)) << kept;
}

TEST_F(RecordLimits, MediaPathsOfOneRecordFileAndNamesTooLongFailTheirCategoryOnly) {
  putPhoneFile("/storage/emulated/0/Documents/a.pdf", "internal a");
  putPhoneFile("/storage/Documents/a.pdf", "other a");
  putPhoneFile("/storage/emulated/0/Documents/b.pdf", "b");
  // 252 bytes: a valid name, which ".enc" makes too long for one file name.
  const std::string longName = "/storage/emulated/0/Music/" + std::string(248, 's') + ".mp3";
  putPhoneFile(longName, "long song");
  putPhoneFile("/storage/emulated/0/DCIM/p.jpg", "picture");
  struct Case {
    const char* what;
    std::string password;
    std::vector<VLBackupMediaFile> documents, audio;
    std::vector<std::string> failed;
    // The record file of the first phone path in the documents (below "document") and that
    // path's bytes, which the record file holds (decrypted, with a password).
    std::string kept, keptBytes;
  };
  const std::vector<Case> cases = {
      {"one record file for two phone paths", "",
       {{"/storage/emulated/0/Documents/a.pdf", 10}, {"/storage/Documents/a.pdf", 7}, {"/storage/emulated/0/Documents/b.pdf", 1}},
       {},
       {"document"},
       "/storage/Documents/a.pdf",
       "internal a"},
      {"a path listed twice", "Secret123pw",
       {{"/storage/emulated/0/Documents/b.pdf", 1}, {"/storage/emulated/0/Documents/b.pdf", 1}},
       {},
       {"document"},
       "/storage/Documents/b.pdf",
       "b"},
      {"a long name with a password", "Secret123pw", {{"/storage/emulated/0/Documents/b.pdf", 1}}, {{longName, 9}},
       {"audio"}, "/storage/Documents/b.pdf", "b"},
      {"a long name without a password", "", {{"/storage/emulated/0/Documents/b.pdf", 1}}, {{longName, 9}}, {},
       "/storage/Documents/b.pdf", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = backupPlan(c.password);
    plan.modules = {"contact"};
    VLBackupMediaRow pictures{6, {{"/storage/emulated/0/DCIM/p.jpg", 7}}};
    VLBackupMediaRow documents{9, c.documents};
    plan.media = {pictures, documents};
    if (!c.audio.empty()) plan.media.push_back(VLBackupMediaRow{7, c.audio});
    const Outcome o = backup(plan);
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
    EXPECT_EQ(o.stats->failed, c.failed);
    EXPECT_TRUE(contains(o.stats->succeeded, "contact"));
    EXPECT_TRUE(contains(o.stats->succeeded, "picture"));
    const fs::path record = o.stats->recordPath;
    const std::string suffix = c.password.empty() ? "" : ".enc";
    // The first phone path keeps the record file, with its own bytes.
    const fs::path kept = record / ("document" + c.kept + suffix);
    ASSERT_TRUE(fs::is_regular_file(kept)) << kept;
    if (c.password.empty()) {
      EXPECT_EQ(readAll(kept), c.keptBytes);
    } else {
      auto tasks = enginerecord::loadTasks((record / "document.xml").string());
      ASSERT_TRUE(tasks);
      EXPECT_EQ(tasks->size(), 1u);
      const auto task = std::find_if(tasks->begin(), tasks->end(), [&](const auto& t) { return t.path == c.kept; });
      ASSERT_NE(task, tasks->end()) << "no task for " << c.kept;
      const auto key = enginerecord::validatePassword((record / "backupinfo.ini").string(), c.password);
      ASSERT_TRUE(key);
      EXPECT_EQ(decrypted(kept, *key, task->iv), c.keptBytes);
    }
    fs::remove_all(record);
  }
}

}  // namespace
