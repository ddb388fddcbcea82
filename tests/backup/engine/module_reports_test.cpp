// The phone's module reports during a backup: the acknowledgement of each pulled database file,
// an app whose data comes in parts, and recordings listed by a module other than the recorders.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "Protocpp/tavikdesk.pb.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

// Every status an item went through, in order.
class History : public Recorder {
 public:
  void backupItemChanged(const VLBackupReportItem& i, int s) override {
    Recorder::backupItemChanged(i, s);
    std::lock_guard l(mutex_);
    statuses_[i.name].push_back(s);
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

// Recordings a module other than the recorders lists go into the record below "storage": as
// they are in a record without a password, encrypted with the module's own task list in one
// with a password (never in the clear). One that cannot be pulled fails that module.
TEST_F(ModuleReports, RecordingsAnotherModuleListsAreKeptAndCountInIt) {
  struct Case {
    bool lost;
    const char* password;
  };
  for (const Case c : {Case{false, "Secret123pw"}, Case{true, "Secret123pw"}, Case{false, ""}}) {
    SCOPED_TRACE(std::string(c.lost ? "one recording cannot be pulled" : "every recording arrives") +
                 (*c.password ? ", with a password" : ", without a password"));
    sim::service::BackupFaults f;
    f.recordingsModule = "Memo";
    f.recordingLost = c.lost;
    sim::service::setBackupFaults(phone.serial(), f);
    const Outcome b = backup(backupPlan(c.password));
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    const fs::path record = b.stats->recordPath;
    EXPECT_EQ(contains(b.stats->failed, "Memo"), c.lost);
    const std::map<std::string, std::string> expected = {{"/storage/note.m4a", "short recording"},
                                                         {"/storage/meeting.m4a", std::string(70000, 'r')}};
    if (!*c.password) {
      for (const auto& [path, bytes] : expected) EXPECT_EQ(readAll(record / path.substr(1)), bytes) << path;
      EXPECT_FALSE(fs::exists(record / "Memo.xml"));
    } else {
      const auto key = enginerecord::validatePassword((record / "backupinfo.ini").string(), c.password);
      ASSERT_TRUE(key);
      const auto tasks = enginerecord::loadTasks((record / "Memo.xml").string());
      ASSERT_TRUE(tasks);
      std::map<std::string, std::string> got;
      for (const auto& t : *tasks) {
        const fs::path enc = record / (t.path.substr(1) + ".enc");
        EXPECT_FALSE(fs::exists(record / t.path.substr(1))) << "no plain copy of " << t.path;
        VLFileCryptoEngine e;
        e.startAesCtr128(enc.string(), (work / "plain").string(), *key, t.iv, VLFileCryptoEngine::kUsageDecrypt);
        EXPECT_EQ(e.result(), 0u) << enc;
        got[t.path] = readAll(work / "plain");
      }
      EXPECT_EQ(got, expected);
      EXPECT_TRUE(fs::is_regular_file(record / "check/Memo.xml"));
    }
    // The recorder's own copies are unchanged: in its folder, encrypted with a password.
    EXPECT_TRUE(fs::is_regular_file(record / (*c.password ? "soundrecorder/storage/note.m4a.enc"
                                                         : "soundrecorder/storage/note.m4a")));
    EXPECT_TRUE(contains(b.stats->succeeded, "soundrecorder"));
    for (const auto& r : records()) fs::remove_all(r);
  }
}

// The backup request names each chosen module by what identifies it, its sizes and, for an app,
// the data choice; an app's installation details and a module's support flag (the phone's own
// knowledge) are not sent back.
TEST_F(ModuleReports, TheBackupRequestCarriesTheChosenModulesWithoutThePhonesOwnDetails) {
  VLBackupPlan plan = backupPlan();
  plan.chosen = {.withContacts = true, .systemModules = {"sms"}, .apps = {"com.example.notes"}};
  plan.appsWithoutData = {"com.example.notes"};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  message::BackupModuleInfo info;
  ASSERT_TRUE(info.ParseFromString(sim::service::lastBackupModules(phone.serial())));
  ASSERT_EQ(info.contact_module_info().account_info_size(), 1);
  EXPECT_EQ(info.contact_module_info().contact_type(), 1);
  ASSERT_EQ(info.system_module_info_size(), 1);
  const auto& sys = info.system_module_info(0);
  EXPECT_EQ(sys.system_module_name(), "sms");
  EXPECT_TRUE(sys.has_system_module_type());
  EXPECT_FALSE(sys.has_is_support_backup());
  ASSERT_EQ(info.app_module_info_size(), 1);
  const auto& app = info.app_module_info(0);
  EXPECT_EQ(app.app_package(), "com.example.notes");
  EXPECT_TRUE(app.has_backup_data());
  EXPECT_FALSE(app.backup_data());
  EXPECT_GT(app.app_size_64(), 0);
  for (const bool sent : {app.has_is_bundle_app(), app.has_cpu_abi(), app.has_density_dpi(),
                          app.has_current_language(), app.has_is_hap_app(), app.has_app_size(),
                          app.has_app_data_size()})
    EXPECT_FALSE(sent);
  EXPECT_FALSE(contains(b.stats->failed, "com.example.notes"));
}

// Every item is reported with its kind, whatever it is called: an app whose package is
// "picture" beside the pictures and a system module with a dotted name on a backup, and the same
// items on its restore; a restore whose pictures had a failure fails the pictures alone.
TEST_F(ModuleReports, EachItemIsReportedUnderItsOwnKind) {
  using R = VLBackupReportItem;
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), "picture", "3", "3.0"));
  writePhoneFile("/data/sim/backup/app/picture.data", "picture frame app data\n");
  writePhoneFile("/data/sim/backup/system/com.x.launcher.db", "launcher layout\n");
  writePhoneFile("/storage/emulated/0/DCIM/Camera/a.jpg", std::string(5000, 'a'));
  writePhoneFile("/storage/emulated/0/DCIM/Camera/b.jpg", std::string(6000, 'b'));
  VLBackupPlan plan = backupPlan();
  VLBackupMediaRow pictures;
  pictures.type = 6;
  pictures.files = {{"/storage/emulated/0/DCIM/Camera/a.jpg", 5000}, {"/storage/emulated/0/DCIM/Camera/b.jpg", 6000}};
  plan.media = {pictures};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  ASSERT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  const std::map<R, int> expected = {
      {{VLBackupCategoryTypeContacts, "contact"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeMessages, "sms"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeCallLog, "calllog"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeMemo, "Memo"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeRecordings, "soundrecorder"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeSystemSettings, "com.x.launcher"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeAppsAndData, "com.example.notes"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeAppsAndData, "com.tencent.mm"}, VLEngineSucceeded},
      {{VLBackupCategoryTypeAppsAndData, "picture"}, VLEngineSucceeded},
      {{VLBackupCategoryTypePictures, "picture"}, VLEngineSucceeded}};
  EXPECT_EQ(b.kinds, expected);
  // The statistics name the same items with their kinds, the chat data under apps.
  std::set<R> ended(b.stats->succeededItems.begin(), b.stats->succeededItems.end());
  std::set<R> all;
  for (const auto& [item, status] : expected) all.insert(item);
  all.insert({VLBackupCategoryTypeAppsAndData, "wechat"});
  EXPECT_EQ(ended, all);
  ASSERT_EQ(b.stats->succeededItems.size(), b.stats->succeeded.size());
  for (size_t i = 0; i < b.stats->succeeded.size(); ++i) EXPECT_EQ(b.stats->succeededItems[i].name, b.stats->succeeded[i]);

  // One picture gone from the record: the pictures fail, the app called "picture" does not.
  const fs::path record = b.stats->recordPath;
  ASSERT_TRUE(fs::remove(record / "picture/storage/DCIM/Camera/b.jpg"));
  auto announced = std::make_shared<std::vector<R>>();
  class Announced : public Recorder {
   public:
    explicit Announced(std::shared_ptr<std::vector<R>> to) : to_(std::move(to)) {}
    void restoreCategories(const std::vector<R>& items) override { *to_ = items; }

   private:
    std::shared_ptr<std::vector<R>> to_;
  };
  auto recorder = std::make_shared<Announced>(announced);
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), recorder));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  ASSERT_TRUE(svctest::waitUntil([] { return sim::service::streamsBeingServed() == 0; }));
  const Outcome r = recorder->outcome();
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_EQ(r.stats->failedItems, (std::vector<R>{{VLBackupCategoryTypePictures, "picture"}}));
  EXPECT_EQ(r.kinds.at({VLBackupCategoryTypeAppsAndData, "picture"}), VLEngineSucceeded);
  EXPECT_EQ(r.kinds.at({VLBackupCategoryTypePictures, "picture"}), VLEngineFailed);
  // The restore's list of its items, with their kinds; the launcher is not among the modules
  // this phone can restore.
  std::set<R> listed(announced->begin(), announced->end());
  all.erase({VLBackupCategoryTypeSystemSettings, "com.x.launcher"});
  EXPECT_EQ(listed, all);
}

}  // namespace

// Modules of different kinds sharing a name: the phone lists an app and a system module both
// called "contact" beside its contacts, and an app called "sms" beside its messages. A plan
// choosing one kind backs up that kind alone.
TEST_F(ModuleReports, AChoiceOfOneKindTakesNoModuleOfAnotherKindOfTheSameName) {
  using R = VLBackupReportItem;
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), "contact", "4", "4.0"));
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), "sms", "2", "2.0"));
  writePhoneFile("/data/sim/backup/app/sms.data", "sms app data\n");
  writePhoneFile("/data/sim/backup/system/contact.db", "contact settings\n");
  const R contacts{VLBackupCategoryTypeContacts, "contact"}, systemContact{VLBackupCategoryTypeSystemSettings, "contact"},
      appContact{VLBackupCategoryTypeAppsAndData, "contact"}, messages{VLBackupCategoryTypeMessages, "sms"},
      appSms{VLBackupCategoryTypeAppsAndData, "sms"};
  struct Case {
    const char* what;
    VLModuleChoice chosen;
    std::set<R> backedUp;
  };
  const Case cases[] = {
      {"the contacts", {.withContacts = true}, {contacts}},
      {"the system module called contact", {.systemModules = {"contact"}}, {systemContact}},
      {"the app called contact", {.apps = {"contact"}}, {appContact}},
      {"the messages", {.systemModules = {"sms"}}, {messages}},
      {"the app called sms", {.apps = {"sms"}}, {appSms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLBackupPlan plan = backupPlan();
    plan.chosen = c.chosen;
    expectOnlyItemsSucceeded(backup(plan), c.backedUp);
    for (const auto& r : records()) fs::remove_all(r);
  }
}
