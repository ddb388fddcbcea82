// Names a phone may send that the record cannot hold, or that two items would share: the item
// fails with nothing of it called saved, the rest of the backup goes on, and the record gives
// back exactly what the backup reported.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "platform/text.h"
#include "sim/service/BackupService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class RecordLimits : public EngineFixture {
 protected:
  // A record file's bytes, decrypted with the record's file key and the file's IV.
  std::string decrypted(const fs::path& enc, platform::ByteView key, const std::vector<uint8_t>& iv) {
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
  plan.chosen.apps = {"com.example.notes", "com.example.split"};
  plan.chosen.apps.insert(bad.begin(), bad.end());
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.stats->succeeded, std::vector<std::string>{"com.example.notes"});
  for (const auto& pkg : bad) EXPECT_TRUE(contains(o.stats->failed, pkg)) << pkg;
  EXPECT_TRUE(contains(o.stats->failed, "com.example.split")) << "a piece named with \",\"";
  const fs::path record = o.stats->recordPath;
  EXPECT_EQ(describedApps(record), std::vector<std::string>{"com.example.notes"});
  for (const auto& pkg : bad) EXPECT_FALSE(fs::exists(record / (pkg + ".apk"))) << pkg;
}

// A package spelt as one of the record's own files is an app like any other: the files it makes
// ("info.xml.apk", ...) take none of the record's, so it backs up beside the record's own
// "info.xml" and description, and goes back to the phone.
TEST_F(RecordLimits, AppsNamedLikeTheRecordsOwnFilesBackUpAndRestore) {
  const std::vector<std::string> packages = {"info.xml", "backupinfo.ini", "image_MediaInfo.db", "check"};
  for (const auto& pkg : packages) ASSERT_TRUE(phone.root().installPackage(phone.serial(), pkg, "7", "1.0"));
  auto plan = backupPlan();
  plan.chosen.apps.insert(packages.begin(), packages.end());
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "");
  EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  for (const auto& pkg : packages) EXPECT_TRUE(contains(b.stats->succeeded, pkg)) << pkg;
  const fs::path record = b.stats->recordPath;
  auto described = describedApps(record);
  std::sort(described.begin(), described.end());
  auto expected = packages;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(described, expected);
  for (const auto& pkg : packages)
    EXPECT_EQ(readAll(record / (pkg + ".apk")),
              sim::service::wrapModuleFile(VLBackupManager::builtInWord(), "APK " + pkg + " 7\n"))
        << pkg;
  EXPECT_EQ(readAll(record / "info.xml").find("APK"), std::string::npos);

  for (const auto& pkg : packages) ASSERT_TRUE(phone.root().removePackage(phone.serial(), pkg));
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  const auto state = phone.root().loadPhone(phone.serial());
  ASSERT_TRUE(state);
  for (const auto& pkg : packages) {
    EXPECT_TRUE(contains(r.stats->succeeded, pkg)) << pkg;
    EXPECT_TRUE(state->packages.count(pkg)) << pkg;
  }
}

TEST_F(RecordLimits, TwoAppsNeverShareARecordFile) {
  // The split app's piece "b.apk" is stored as "com.a&b.apk", the record file of the app
  // "com.a&b": the first to claim it keeps it, the other app fails.
  sim::service::seedSplitApp(phone.context(), "com.a", {"b.apk"});
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), "com.a&b", "1", "1.0"));
  auto plan = backupPlan();
  plan.chosen.apps = {"com.a", "com.a&b"};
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

TEST_F(RecordLimits, MediaPathsOfOneRecordFileFailTheirCategoryOnly) {
  putPhoneFile("/storage/emulated/0/Documents/a.pdf", "internal a");
  putPhoneFile("/storage/Documents/a.pdf", "other a");
  putPhoneFile("/storage/emulated/0/Documents/b.pdf", "b");
  // 252 bytes: a valid name, which ".enc" makes too long for one file name; kept under a
  // shorter one.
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
       {}, "/storage/Documents/b.pdf", "b"},
      {"a long name without a password", "", {{"/storage/emulated/0/Documents/b.pdf", 1}}, {{longName, 9}}, {},
       "/storage/Documents/b.pdf", "b"},
      {"a long name listed twice", "Secret123pw", {{"/storage/emulated/0/Documents/b.pdf", 1}},
       {{longName, 9}, {longName, 9}}, {"audio"}, "/storage/Documents/b.pdf", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = backupPlan(c.password);
    plan.chosen.withContacts = true;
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

// Names of 252 to 255 bytes cannot take ".enc": with a password each file is kept under a
// shorter name its task list maps back (never a name another file keeps, nor one the record
// keeps for itself), and every one of them comes back whole. Media of every kind, a recording and
// a chat tar; without a password the files keep their own names.
TEST_F(RecordLimits, NamesTooLongForTheEndingAreKeptUnderShorterNamesAndComeBackWhole) {
  const std::string music = "/storage/emulated/0/Music/";
  const auto named = [](size_t bytes, char c) { return std::string(bytes - 4, c) + ".mp3"; };
  // The beginning a shorter name keeps: 255 bytes less ".enc" and "~1".
  const std::string common(249, 'f');
  std::string accented;  // 254 bytes of two-byte characters: a cut never splits one
  while (accented.size() < 250) accented += "\xC3\xA9";
  accented += ".mp3";
  const std::vector<std::string> names = {
      named(251, 'a'), named(252, 'b'), named(253, 'c'), named(254, 'd'), named(255, 'e'),
      common + "xx.mp3",  // these two begin alike...
      common + "y.mp3",
      common + "~1",      // ...and this one fits with ".enc" under its own name, which they would take first
      accented,
  };
  std::map<std::string, std::string> phoneFiles;  // phone path -> bytes
  for (size_t i = 0; i < names.size(); ++i) phoneFiles[music + names[i]] = "song " + std::to_string(i);
  const std::string picture = "/storage/emulated/0/DCIM/" + std::string(251, 'p') + ".jpg";  // 255
  const std::string document = "/storage/emulated/0/Documents/" + std::string(250, 'n') + ".pdf";  // 254
  const std::string recording = "/storage/emulated/0/Recordings/Sound/" + std::string(249, 'r') + ".m4a";  // 253
  const std::string tar = "/storage/emulated/0/Tavik/wechat/MicroMsg/" + std::string(248, 't') + ".tar";  // 252
  phoneFiles[picture] = "a picture";
  phoneFiles[document] = "a document";
  phoneFiles[recording] = "a recording";
  phoneFiles[tar] = "a chat tar";
  for (const auto& [path, data] : phoneFiles) putPhoneFile(path, data);

  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    auto plan = backupPlan(password);
    plan.chosen = {.systemModules = {"soundrecorder"}, .apps = {"com.tencent.mm"}};
    VLBackupMediaRow audio{7, {}};
    for (const auto& n : names) audio.files.push_back({music + n, 6});
    plan.media = {VLBackupMediaRow{6, {{picture, 9}}}, audio, VLBackupMediaRow{9, {{document, 10}}}};
    const Outcome b = backup(plan);
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "");
    EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
    for (const char* item : {"picture", "audio", "document", "soundrecorder", "wechat"})
      EXPECT_TRUE(contains(b.stats->succeeded, item)) << item;
    const fs::path record = b.stats->recordPath;
    if (password.empty()) {
      for (const auto& n : names) EXPECT_EQ(readAll(record / "audio/storage/Music" / n), phoneFiles[music + n]);
    } else {
      // One record file per song; the names that fit keep theirs, each shorter one is mapped.
      EXPECT_EQ(filesBelow(record / "audio").size(), names.size());
      EXPECT_TRUE(fs::is_regular_file(record / "audio/storage/Music" / (names[0] + ".enc")));
      EXPECT_TRUE(fs::is_regular_file(record / "audio/storage/Music" / (common + "~1.enc")));
      const auto tasks = enginerecord::loadTasks((record / "audio.xml").string());
      ASSERT_TRUE(tasks);
      ASSERT_EQ(tasks->size(), names.size());
      const auto key = enginerecord::validatePassword((record / "backupinfo.ini").string(), password);
      ASSERT_TRUE(key);
      std::set<std::string> stored;
      for (const auto& t : *tasks) {
        const std::string name = fs::path(t.path).filename().string();
        const bool fits = name.size() <= 251;
        EXPECT_EQ(t.stored.has_value(), !fits) << name.size();
        if (t.stored) {
          EXPECT_LE(t.stored->size() + 4, 255u);
          EXPECT_TRUE(platform::isValidUtf8(*t.stored));
          EXPECT_EQ(t.stored->rfind(name.substr(0, 200), 0), 0u) << "keeps the name's beginning";
          EXPECT_NE(*t.stored, common + "~1") << "a file's own name is never given to another";
        }
        EXPECT_TRUE(stored.insert(enginerecord::storedPath(t)).second) << "two tasks of one record file";
        const fs::path file = record / ("audio" + enginerecord::storedPath(t) + ".enc");
        EXPECT_EQ(decrypted(file, *key, t.iv), phoneFiles[music + name]) << name.size();
      }
    }

    for (const auto& [path, data] : phoneFiles) fs::remove(phone.host(path));
    const Outcome r = restore(restorePlan(record.string(), password));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "");
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    for (const auto& [path, data] : phoneFiles) {
      if (path == tar) continue;
      EXPECT_EQ(readAll(phone.host(path)), data) << path.size();
    }
    // The chat tar goes back to the folder the phone names for it, under its own name.
    EXPECT_EQ(readAll(phone.host("/storage/emulated/0/Tavik/wechatRestore/" + fs::path(tar).filename().string())),
              "a chat tar");
    for (const auto& [path, data] : phoneFiles) putPhoneFile(path, data);
    fs::remove_all(record);
  }
}

}  // namespace
