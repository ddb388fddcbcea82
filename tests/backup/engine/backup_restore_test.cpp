// The engine against the simulated phone's backup service: a backup of every module, then a
// restore into the wiped phone, compared file by file; with and without a password.
#include <fstream>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "Utils/VLLog.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLIniDictionary.h"

namespace {

using namespace enginetest;

// Takes its argument by value, so the caller's list keeps its order. Duplicates are kept, so an
// item reported twice would fail the comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class BackupRestore : public EngineFixture {};

TEST_F(BackupRestore, EveryModuleBacksUpAndRestoresIntoAWipedPhoneWithAndWithoutPassword) {
  // Taken once and used by both passes: the second pass backs up what the first one restored, so
  // it relies on that restore having been exact.
  const auto before = phoneStores();
  // An empty or nearly empty snapshot would let the comparison after the restore pass without
  // proving anything.
  ASSERT_GE(before.size(), 6u);
  struct Case {
    const char* name;
    std::string password;
  };
  for (const Case& c : {Case{"no password", ""}, Case{"password", "Secret123pw"}}) {
    SCOPED_TRACE(c.name);
    const Outcome b = backup(backupPlan(c.password));
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    EXPECT_EQ(sorted(b.stats->succeeded),
              sorted({"contact", "sms", "calllog", "Memo", "soundrecorder", "com.example.notes", "com.tencent.mm",
                      "wechat"}));
    EXPECT_TRUE(b.stats->failed.empty());
    const fs::path record = b.stats->recordPath;
    ASSERT_TRUE(fs::is_directory(record));
    EXPECT_EQ(record.parent_path(), root());
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the folder name open.
    EXPECT_EQ(record.filename().string().rfind("Tavik X1_", 0), 0u) << record;
    for (const char* f : {"info.xml", "backupinfo.ini", "contact.db", "sms.db", "calllog.db", "Memo.db",
                          "soundrecorder.db", "com.example.notes.apk", "com.example.notes.tar", "check/check.dat",
                          "wechatTar/wechat.xml", "wechatTar/MicroMsg/msg1.tar.enc"})
      EXPECT_TRUE(fs::is_regular_file(record / f)) << f;
    EXPECT_FALSE(fs::exists(record / "wechatTar/MicroMsg/msg1.tar")) << "the plain tar stays behind";
    auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
    ASSERT_TRUE(ini);
    const std::string systems = ini->valueForKey("system_info", "overview").value_or("");
    // The comma is part of the search, so each name must be closed by one, the last in the list
    // included.
    for (const char* m : {"sms,", "calllog,", "Memo,", "soundrecorder,"})
      EXPECT_NE(systems.find(m), std::string::npos) << systems;
    EXPECT_EQ(ini->valueForKey("isencypt", "headerinfo").value_or(""), c.password.empty() ? "0" : "1");
    // The phone is given a word in either case; without a password it is the built-in one.
    EXPECT_EQ(sim::service::lastBackupWord(phone.serial()),
              c.password.empty() ? VLBackupManager::builtInWord() : c.password);

    // Recordings: plain without a password, encrypted with one.
    const fs::path rec = record / "soundrecorder" / "storage";
    // Exactly one of the two forms may exist: with an empty password the plain file must be there
    // and the .enc file must not.
    EXPECT_EQ(fs::is_regular_file(rec / "meeting.m4a"), c.password.empty());
    EXPECT_EQ(fs::is_regular_file(rec / "meeting.m4a.enc"), !c.password.empty());

    // Encrypted files are not readable with the fixed key when there is a password.
    auto tasks = enginerecord::loadTasks((record / "wechatTar/wechat.xml").string());
    ASSERT_TRUE(tasks);
    // Stops here on a short list, since the loop below would check nothing if there were no tasks.
    ASSERT_EQ(tasks->size(), 2u);
    for (const auto& t : *tasks) {
      const std::string name = fs::path(t.path).filename().string();
      VLFileCryptoEngine e;
      e.startAesCtr128((record / "wechatTar/MicroMsg" / (name + ".enc")).string(), (work / "try").string(),
                       enginerecord::fixedFileKey(), t.iv, 1);
      // Counter mode has no padding or tag to verify, so decrypting with the wrong key also ends
      // with result 0. Only the comparison of the bytes below tells the two cases apart.
      ASSERT_EQ(e.result(), 0u);
      const std::string original = readAll(phone.host("/storage/emulated/0/Tavik/wechat/MicroMsg/" + name));
      // The equality itself is compared with the expectation: true without a password, false with
      // one.
      EXPECT_EQ(readAll(work / "try") == original, c.password.empty()) << name;
    }

    if (!c.password.empty()) {
      // A wrong password is refused before the phone is asked anything.
      const std::string wordBefore = sim::service::lastRestoreWord(phone.serial());
      const Outcome wrong = restore(restorePlan(record.string(), "Secret123pX"));
      ASSERT_TRUE(wrong.error);
      EXPECT_EQ(wrong.error->description, "wrong password");
      EXPECT_EQ(sim::service::lastRestoreWord(phone.serial()), wordBefore);
    }

    wipePhoneStores();
    // If the wipe changed nothing, a restore that did nothing would pass as well.
    ASSERT_TRUE(phoneStores() != before);
    const Outcome r = restore(restorePlan(record.string(), c.password));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    EXPECT_EQ(sorted(r.stats->succeeded), sorted(b.stats->succeeded));
    const auto after = phoneStores();
    EXPECT_TRUE(after == before);
    // The comparison above already decides; these two loops name the paths that are missing,
    // different or extra.
    for (const auto& [path, data] : before) EXPECT_TRUE(after.count(path) && after.at(path) == data) << path;
    for (const auto& [path, data] : after) EXPECT_TRUE(before.count(path)) << "extra " << path;
    // The chat tars come back in a folder of their own, so they are compared with the originals
    // still in the backup folder.
    for (const char* tar : {"msg1.tar", "msg2.tar"})
      EXPECT_EQ(readAll(phone.host(std::string("/storage/emulated/0/Tavik/wechatRestore/") + tar)),
                readAll(phone.host(std::string("/storage/emulated/0/Tavik/wechat/MicroMsg/") + tar)));
    EXPECT_EQ(sim::service::lastRestoreWord(phone.serial()),
              c.password.empty() ? VLBackupManager::builtInWord() : c.password);
    // The record is read, never written into, by a restore; the scratch copies are gone.
    EXPECT_FALSE(fs::exists(record / "temp"));
    EXPECT_TRUE(filesBelow(work / "cache").empty());
    fs::remove_all(record);
  }

  // The password reached no log file.
  VLLog::outputLogToFile();
  size_t logs = 0;
  for (const auto& rel : filesBelow(VLLog::logPath())) {
    ++logs;
    // The part shared by the right password and the wrong one (Secret123pw, Secret123pX), so one
    // search covers both.
    EXPECT_EQ(readAll(fs::path(VLLog::logPath()) / rel).find("Secret123p"), std::string::npos) << rel;
  }
  // Without any log file the loop would have searched nothing.
  EXPECT_GT(logs, 0u);
}

}  // namespace
