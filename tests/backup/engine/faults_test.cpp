// The engine when the phone misbehaves, the user cancels or the phone goes away, when the
// phone sends hostile names, and when a record is damaged.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Protocpp/tavikdesk.pb.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLRecordSizes.h"
#include "platform/files.h"
#include "platform/notification_center.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"
#include "sim/SimRoot.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

// Every file below the simulator's and the computer's folders, except the record root and the
// phone's own storage: hostile names must leave nothing there.
std::vector<std::string> strayFiles(const fs::path& top, const fs::path& recordRoot, const fs::path& phones) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p == recordRoot || p == phones) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = p.filename().string();
    if (name == "escape.apk" || name == "outside.xml" || name == "hostile") out.push_back(p.string());
  }
  return out;
}

class EngineFaults : public EngineFixture {};

TEST_F(EngineFaults, PhoneFaultsFailTheirModuleOrTheRunAndLeaveNoHalfRecord) {
  struct Case {
    const char* name;
    sim::service::BackupFaults faults;
    bool recordKept;                       // the run ends with a record
    std::vector<std::string> failed;       // modules that fail (record kept)
    const char* errorText;                 // the error of a failed run
  };
  auto f = [](auto set) {
    sim::service::BackupFaults x;
    set(x);
    return x;
  };
  const std::vector<Case> cases = {
      {"a module's file is missing", f([](auto& x) { x.failModule = "sms"; }), true, {"sms"}, ""},
      {"an error report names a module", f([](auto& x) { x.errorModule = "com.example.notes"; }), true,
       {"com.example.notes"}, ""},
      {"one of an app's listed files is missing", f([](auto& x) { x.failModule = "com.example.notes"; }), true,
       {"com.example.notes"}, ""},
      {"a module's end report never comes (time-out)", f([](auto& x) { x.silentModule = "Memo"; }), true, {"Memo"}, ""},
      {"info.xml digest never matches", f([](auto& x) { x.infoXmlHashMismatches = 3; }), false, {},
       "IDS_BACKUP_FILEFAILURE"},
      {"info.xml digest matches on the third try", f([](auto& x) { x.infoXmlHashMismatches = 2; }), true, {}, ""},
      {"the phone runs out of space", f([](auto& x) { x.errorCodeAfterModules = 2; x.errorCode = 5; }), false, {},
       "IDS_BACKUP_NOTENOUGHSPACE_TIP"},
      {"the phone's check of the description file fails",
       f([](auto& x) { x.errorCodeAfterModules = 2; x.errorCode = 1500; }), false, {}, "IDS_BACKUP_FILEFAILURE"},
      {"the backup service dies", f([](auto& x) { x.dieAfterModules = 1; }), false, {},
       "IDS_BACKUP_PROCESSBEENSTOPPED"},
      {"the phone gives no backup folder", f([](auto& x) { x.pathFails = true; }), false, {},
       "the phone gave no backup folder"},
      {"the backup service is busy", f([](auto& x) { x.serviceState = 1; }), false, {}, "服务正忙"},
      {"the backup service needs the program updated", f([](auto& x) { x.serviceState = 4; }), false, {},
       "需要更新corvit"},
      {"the backup app must be installed", f([](auto& x) { x.abilityResult = 3; }), false, {}, "backup ability 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::service::setBackupFaults(phone.serial(), c.faults);
    // The silence the engine waits out is kept short where a report is meant never to come.
    auto settings = VLBackupManager::manager().settings();
    const auto usual = settings;
    if (!c.faults.silentModule.empty()) settings.reportSeconds = 4;
    VLBackupManager::manager().setSettings(settings);
    const Outcome o = backup(backupPlan("Secret123pw"));
    VLBackupManager::manager().setSettings(usual);
    if (c.recordKept) {
      ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
      for (const auto& m : c.failed) EXPECT_TRUE(contains(o.stats->failed, m)) << m;
      EXPECT_EQ(o.stats->failed.size(), c.failed.size());
      EXPECT_TRUE(contains(o.stats->succeeded, "contact"));
      for (const auto& m : c.failed) EXPECT_EQ(o.items.at(m), VLEngineFailed) << m;
      EXPECT_EQ(records().size(), 1u);
      // Failed modules are not listed in the description; the others are.
      auto ini = VLIniDictionary::initWithIni((fs::path(o.stats->recordPath) / "backupinfo.ini").string());
      ASSERT_TRUE(ini);
      std::string listed;
      for (const char* key : {"contact_info", "system_info", "app_info"})
        listed += "," + ini->valueForKey(key, "overview").value_or("");
      for (const auto& m : c.failed) EXPECT_EQ(listed.find("," + m + ","), std::string::npos) << m << " in " << listed;
      for (const std::string m : {"sms", "calllog", "com.tencent.mm"}) {
        if (!contains(c.failed, m)) {
          EXPECT_NE(listed.find("," + m + ","), std::string::npos) << m << " in " << listed;
        }
      }
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->description, c.errorText);
      EXPECT_TRUE(records().empty()) << records().front();
    }
    for (const auto& r : records()) fs::remove_all(r);
    sim::service::setBackupFaults(phone.serial(), {});
  }
  // After all these failures a clean backup still runs from fresh state.
  const Outcome ok = backup(backupPlan());
  ASSERT_TRUE(ok.stats);
  EXPECT_TRUE(ok.stats->failed.empty());
}

// The phone's error report naming a module fails it for good: the module's end report that
// follows does not make it saved. Its files are pulled and the phone told of them all the same;
// the description holds nothing of it.
TEST_F(EngineFaults, AModuleThePhoneReportedFailedStaysFailedWhenItsEndFollows) {
  for (const std::string module : {"com.example.notes", "sms", "contact"}) {
    SCOPED_TRACE(module);
    sim::service::BackupFaults f;
    f.errorModule = module;
    f.finishAfterError = true;
    sim::service::setBackupFaults(phone.serial(), f);
    const Outcome o = backup(backupPlan());
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
    EXPECT_EQ(o.stats->failed, std::vector<std::string>{module});
    EXPECT_FALSE(contains(o.stats->succeeded, module));
    EXPECT_EQ(o.items.at(module), VLEngineFailed);
    auto model = VLBackupTempModel::initWithIniPath((fs::path(o.stats->recordPath) / "backupinfo.ini").string());
    ASSERT_TRUE(model);
    if (module == "contact") {
      EXPECT_TRUE(model->accounts.empty());
    }
    for (const auto& s : model->systemItems) EXPECT_NE(s->module_name, module);
    for (const auto& a : model->apps) EXPECT_NE(a->app_package, module);
    EXPECT_FALSE(model->apps.empty());
    EXPECT_TRUE(svctest::waitUntil([&] { return contains(sim::service::backupRequests(phone.serial()), "215 " + module); }))
        << "the phone was not told the module's files were pulled";
    for (const auto& r : records()) fs::remove_all(r);
  }
  sim::service::setBackupFaults(phone.serial(), {});
}

// Another record and a file of the user's in the backup root: a run that removes its own
// unfinished record leaves them alone.
struct Neighbours {
  fs::path record;
  fs::path userFile;
  explicit Neighbours(const fs::path& root) : record(root / "Tavik X1_2020-01-02 03.04.05"), userFile(root / "notes.txt") {
    fs::create_directories(record);
    std::ofstream(record / "info.xml") << "<backup/>";
    std::ofstream(record / "backupinfo.ini") << "[headerinfo]\nbackup_time=2020-01-02 03:04:05\n";
    std::ofstream(record / ".tavikdesk-record");
    std::ofstream(userFile) << "mine";
  }
  void expectIntact() const {
    EXPECT_TRUE(fs::is_regular_file(record / "info.xml"));
    EXPECT_TRUE(fs::is_regular_file(record / "backupinfo.ini"));
    EXPECT_TRUE(fs::is_regular_file(userFile));
  }
  // The folders of the root other than the neighbour record.
  std::vector<fs::path> others(const std::vector<fs::path>& all) const {
    std::vector<fs::path> out;
    for (const auto& p : all)
      if (p != record) out.push_back(p);
    return out;
  }
};

TEST_F(EngineFaults, CancelAtEachStageRemovesTheRecordAndTellsThePhone) {
  const Neighbours neighbours(root());
  struct Case {
    const char* name;
    int pauseAfterModules;
  };
  for (const Case& c : {Case{"before the first module", 0}, Case{"midway", 3}, Case{"after every module", 7}}) {
    SCOPED_TRACE(c.name);
    sim::service::BackupFaults f;
    f.pauseAfterModules = c.pauseAfterModules;
    sim::service::setBackupFaults(phone.serial(), f);
    const int cancelsBefore = sim::service::cancelRequests(phone.serial());
    auto r = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan("Secret123pw"), r));
    ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
    EXPECT_TRUE(svctest::waitUntil([] { return VLBackupManager::manager().isBacking(); }));
    // The modules the phone finished are in the record before the cancel comes.
    ASSERT_TRUE(svctest::waitUntil([&] {
      int done = 0;
      for (const auto& [m, st] : r->outcome().items) done += st == VLEngineSucceeded ? 1 : 0;
      return done == c.pauseAfterModules;
    }));
    VLBackupManager::manager().cancelBackup();
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    EXPECT_FALSE(VLBackupManager::manager().isBacking());
    EXPECT_TRUE(neighbours.others(records()).empty());
    neighbours.expectIntact();
    // A cancel the user asked for ends as cancelled, not as a failure; what had completed
    // keeps its state.
    ASSERT_EQ(r->calls(), 1);
    const Outcome o = r->outcome();
    EXPECT_FALSE(o.error);
    ASSERT_TRUE(o.stats);
    EXPECT_TRUE(o.stats->cancelled);
    EXPECT_TRUE(o.stats->recordPath.empty());
    EXPECT_EQ(o.stats->succeeded.size(), static_cast<size_t>(c.pauseAfterModules));
    for (const auto& m : o.stats->succeeded) EXPECT_EQ(o.items.at(m), VLEngineSucceeded) << m;
    EXPECT_TRUE(svctest::waitUntil([&] { return sim::service::cancelRequests(phone.serial()) == cancelsBefore + 1; }));
  }
  sim::service::setBackupFaults(phone.serial(), {});
  // The next backup starts clean and does not meet the earlier cancel.
  const Outcome ok = backup(backupPlan());
  ASSERT_TRUE(ok.stats);
  EXPECT_TRUE(ok.stats->failed.empty());
}

// A backup cancel the phone answered lets the next backup start at once, even when the phone's
// cancel report never comes.
TEST_F(EngineFaults, AnAnsweredBackupCancelDoesNotHoldTheNextBackup) {
  sim::service::BackupFaults f;
  f.pauseAfterModules = 1;
  f.noCancelReport = true;
  sim::service::setBackupFaults(phone.serial(), f);
  const int cancelsBefore = sim::service::cancelRequests(phone.serial());
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  VLBackupManager::manager().cancelBackup();
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::cancelRequests(phone.serial()) == cancelsBefore + 1; }));
  sim::service::setBackupFaults(phone.serial(), {});
  // Far longer than the next backup may wait for anything.
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.cancelReportSeconds = 3600;
  VLBackupManager::manager().setSettings(settings);
  const Outcome ok = backup(backupPlan());
  VLBackupManager::manager().setSettings(usual);
  ASSERT_TRUE(ok.stats) << (ok.error ? ok.error->description : "no outcome");
  EXPECT_TRUE(ok.stats->failed.empty());
}

TEST_F(EngineFaults, RestoreCancelAndPullOutEndTheRunAndLeaveTheRecord) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  const fs::path record = b.stats->recordPath;
  const auto recordFiles = filesBelow(record);
  struct Case {
    const char* name;
    bool pullOut;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"the user disconnects on the phone", true}}) {
    SCOPED_TRACE(c.name);
    sim::service::BackupFaults f;
    f.pauseRestoreAtModule = 2;
    sim::service::setBackupFaults(phone.serial(), f);
    const int cancelsBefore = sim::service::cancelRequests(phone.serial());
    auto r = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), r));
    ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
    if (c.pullOut) ASSERT_TRUE(sim::service::disconnectByUser(phone.serial()));
    else VLBackupManager::manager().cancelRestore();
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    EXPECT_EQ(filesBelow(record), recordFiles) << "a restore never changes its record";
    EXPECT_TRUE(filesBelow(work / "cache").empty());
    if (c.pullOut) {
      ASSERT_EQ(r->calls(), 1);
      EXPECT_TRUE(r->outcome().error);
    } else {
      EXPECT_EQ(r->calls(), 0);
      EXPECT_TRUE(svctest::waitUntil([&] { return sim::service::cancelRequests(phone.serial()) == cancelsBefore + 1; }));
    }
    sim::service::releaseBackup(phone.serial());
    sim::service::setBackupFaults(phone.serial(), {});
  }
}

// A restore cancel the phone answered but whose report never comes is forgotten when the phone
// goes away, by either road: pulled out, or disconnected by the user. Once it is back, the next
// restore starts at once instead of waiting for that report; one that still waits is released
// (with the report) after the test's own bound, and the row fails saying so.
TEST_F(EngineFaults, ThePhoneGoingAwayForgetsTheCancelStillWaitingForItsReport) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  struct Road {
    const char* name;
    const char* notification;
  };
  for (const Road road : {Road{"the phone pulled out", "CURRENT_DEVICE_PULLOUT_NOTIFICATION"},
                          Road{"the user's disconnect", "DEVICE_DISCONNECT_BY_USER_NOTIFICATION"}}) {
    SCOPED_TRACE(road.name);
    sim::service::BackupFaults f;
    f.pauseRestoreAtModule = 1;
    f.noCancelReport = true;
    sim::service::setBackupFaults(phone.serial(), f);
    const int cancelsBefore = sim::service::cancelRequests(phone.serial());
    auto cancelled = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(b.stats->recordPath), cancelled));
    ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
    VLBackupManager::manager().cancelRestore();
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::cancelRequests(phone.serial()) == cancelsBefore + 1; }));
    sim::service::releaseBackup(phone.serial());
    sim::service::setBackupFaults(phone.serial(), {});
    platform::NotificationCenter::defaultCenter().post(road.notification);
    // Far longer than the next restore may wait for anything.
    auto settings = VLBackupManager::manager().settings();
    const auto usual = settings;
    settings.cancelReportSeconds = 3600;
    VLBackupManager::manager().setSettings(settings);
    const size_t askedBefore = sim::service::backupRequests(phone.serial()).size();
    auto r = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(b.stats->recordPath), r));
    const bool asksThePhone =
        svctest::waitUntil([&] { return sim::service::backupRequests(phone.serial()).size() > askedBefore; });
    EXPECT_TRUE(asksThePhone) << "the restore still waits for the report of the cancel that " << road.name
                              << " should have forgotten";
    if (!asksThePhone) platform::NotificationCenter::defaultCenter().post("BACKUP_CANCEL_NOTIFICATION");
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    VLBackupManager::manager().setSettings(usual);
    const Outcome ok = r->outcome();
    ASSERT_TRUE(ok.stats) << (ok.error ? ok.error->description : "no outcome");
    EXPECT_TRUE(ok.stats->failed.empty()) << ok.stats->failed.front();
  }
}

// During a restore, the backup service reporting a state other than ready, or the phone
// reporting that it has no room left or that its check of the description file failed, ends
// the restore at once with its error, and the transfer screen hears of it. None waits out the
// silence of the phone's later reports.
TEST_F(EngineFaults, AServiceStateOrNoRoomDuringARestoreEndsItAtOnce) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  struct Case {
    const char* name;
    int state;
    int errorCode;
    const char* domain;
    int64_t code;
    const char* description;
    const char* notification;
  };
  const std::vector<Case> cases = {
      {"the backup service is busy", 1, 0, "备份服务异常", 1, "服务正忙", "BACKUP_SERVICEBUSY_NOTIFICATION"},
      {"the backup service asks for more permissions", 7, 0, "备份服务异常", 7, "需要授予更多权限",
       "BACKUP_SERVICEBUSY_NOTIFICATION"},
      {"the phone runs out of space", 0, 5, "VLBackupManager", 5, "IDS_BACKUP_NOTENOUGHSPACE_TIP",
       "BACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION"},
      {"the phone's check of the description file fails", 0, 1500, "VLBackupManager", 1500, "IDS_BACKUP_FILEFAILURE",
       "BACKUP_FILEFAILURE_NOTIFICATION"},
  };
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.reportSeconds = 3600;
  VLBackupManager::manager().setSettings(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::service::BackupFaults f;
    f.restoreFaultAtModule = 1;
    f.restoreServiceState = c.state;
    f.restoreErrorCode = c.errorCode;
    sim::service::setBackupFaults(phone.serial(), f);
    const svctest::NoteLog notes;
    // Without the rule the restore would wait out the module's silence (an hour here): it must
    // end long before, within a bound far shorter than the fixture's.
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(b.stats->recordPath), recorder));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count())) << "the restore went on after the phone's fault";
    const Outcome r = recorder->outcome();
    ASSERT_TRUE(r.error) << "the restore must not end as a success";
    EXPECT_FALSE(r.stats);
    EXPECT_EQ(r.error->domain, c.domain);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->description, c.description);
    const auto posted = notes.named(c.notification);
    ASSERT_EQ(posted.size(), 1u);
    if (c.state != 0) {
      const auto report = posted.front().object.shared<message::BackupServiceStateReport>();
      ASSERT_TRUE(report);
      EXPECT_EQ(report->state(), c.state);
    }
    sim::service::setBackupFaults(phone.serial(), {});
  }
  VLBackupManager::manager().setSettings(usual);
}

// The phone could not bind its backup service: the backup page hears of it, and neither run ends
// on it as a failure. A backup whose modules still come keeps its record; a restore's module the
// phone then leaves unreported fails once its silence is waited out, the others go back.
TEST_F(EngineFaults, AServiceBindFailureIsPostedAndTheRunGoesOn) {
  const char* kBindFail = "BACKUP_SERVICEBINDFAIL_NOTIFICATION";
  sim::service::BackupFaults f;
  f.errorCodeAfterModules = 2;
  f.errorCode = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  const svctest::NoteLog backupNotes;
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(backupNotes.count(kBindFail), 1u);

  sim::service::BackupFaults r;
  r.restoreFaultAtModule = 1;
  r.restoreErrorCode = 1;
  sim::service::setBackupFaults(phone.serial(), r);
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.reportSeconds = 4;
  VLBackupManager::manager().setSettings(settings);
  const svctest::NoteLog restoreNotes;
  const Outcome o = restore(restorePlan(b.stats->recordPath));
  VLBackupManager::manager().setSettings(usual);
  sim::service::setBackupFaults(phone.serial(), {});
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  EXPECT_EQ(o.stats->failed.size(), 1u) << "the first module announced alone";
  EXPECT_TRUE(contains(o.stats->succeeded, "contact"));
  EXPECT_EQ(restoreNotes.count(kBindFail), 1u);
}

// A phone whose free space (its storage quota) cannot take the restore refuses the restore
// folder with its no-room code: the restore ends with it before anything is pushed. With room
// enough the same record goes back.
TEST_F(EngineFaults, APhoneWithoutRoomForTheRestoreRefusesItsFolder) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  struct Case {
    int64_t quota;
    bool restored;
  };
  for (const Case c : {Case{1, false}, Case{int64_t{1} << 30, true}}) {
    SCOPED_TRACE(c.quota);
    sim::service::ServiceFaults room;
    room.storageQuota = c.quota;
    sim::service::setFaults(phone.serial(), room);
    const size_t before = sim::service::restoreRequestsReceived(phone.serial()).size();
    const Outcome r = restore(restorePlan(b.stats->recordPath));
    sim::service::setFaults(phone.serial(), {});
    if (c.restored) {
      ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
      EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, message::ERROR_SDCARD_NOT_ENOUGH_SPACE);
    EXPECT_EQ(r.error->description, "the phone gave no restore folder");
    EXPECT_EQ(sim::service::restoreRequestsReceived(phone.serial()).size(), before);
  }
}

// The push of the record's "info.xml" is tried four times over, each push making its own three
// attempts: the restore goes on when the last attempt gets through, and fails as a record
// without its description file, asking the phone nothing more, when none does.
TEST_F(EngineFaults, TheDescriptionFilePushIsTriedFourTimesBeforeTheRestoreFails) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.pushRetrySeconds = 0.01;
  VLBackupManager::manager().setSettings(settings);
  struct Case {
    int failedPushes;
    bool restored;
  };
  for (const Case c : {Case{11, true}, Case{12, false}}) {
    SCOPED_TRACE(c.failedPushes);
    ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [&](sim::PhoneState& p) {
      p.faults.syncPushFailCount = c.failedPushes;
      return true;
    }));
    const svctest::NoteLog notes;
    const size_t before = sim::service::restoreRequestsReceived(phone.serial()).size();
    const Outcome r = restore(restorePlan(b.stats->recordPath));
    if (c.restored) {
      ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
      EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->description, "IDS_BACKUP_FILEDOESNOTEXIST");
      EXPECT_EQ(notes.count("RESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION"), 1u);
      EXPECT_EQ(sim::service::restoreRequestsReceived(phone.serial()).size(), before);
    }
  }
  VLBackupManager::manager().setSettings(usual);
}

// The phone reports an app the backup did not ask for: nothing of it is pulled, and the phone
// is not told it was.
TEST_F(EngineFaults, AnAppThePhoneWasNotAskedForIsNeitherPulledNorAcknowledged) {
  sim::service::BackupFaults f;
  f.strayApp = "com.example.stray";
  sim::service::setBackupFaults(phone.serial(), f);
  const Outcome o = backup(backupPlan());
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  EXPECT_TRUE(o.stats->failed.empty()) << o.stats->failed.front();
  EXPECT_FALSE(o.items.count("com.example.stray"));
  for (const auto& file : filesBelow(o.stats->recordPath))
    EXPECT_EQ(file.find("stray"), std::string::npos) << file;
  const auto requests = sim::service::backupRequests(phone.serial());
  EXPECT_FALSE(contains(requests, "215 com.example.stray"));
  EXPECT_TRUE(contains(requests, "215 com.example.notes")) << "the apps asked for are acknowledged";
}

// The phone leaves in the middle of a backup, or while the engine still waits for the answer to
// its backup request (the phone answers late, after the pull-out): either way the run ends as the
// phone's going, not as a refusal, and its record is removed.
class PullOutMidBackup : public EngineFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PullOutMidBackup, FailsTheRunAsThePhoneGoneAndRemovesTheRecord) {
  const bool answerHeld = GetParam();  // else the phone pauses after two modules
  const Neighbours neighbours(root());
  sim::service::BackupFaults f;
  if (answerHeld) f.holdBackupAnswer = true;
  else f.pauseAfterModules = 2;
  sim::service::setBackupFaults(phone.serial(), f);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan("Secret123pw"), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  // Observers hear a post in the order they were added: once this one has heard the pull-out,
  // the run (which observes from its start) has too.
  std::atomic<bool> heard{false};
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, [&](const platform::Notification&) { heard = true; });
  ASSERT_TRUE(sim::service::disconnectByUser(phone.serial()));
  ASSERT_TRUE(svctest::waitUntil([&] { return heard.load(); }));
  if (answerHeld) sim::service::releaseBackup(phone.serial());
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_EQ(r->calls(), 1);
  ASSERT_TRUE(r->outcome().error);
  EXPECT_EQ(r->outcome().error->description, "the phone went away");
  EXPECT_TRUE(neighbours.others(records()).empty());
  neighbours.expectIntact();
}

INSTANTIATE_TEST_SUITE_P(When, PullOutMidBackup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BeforeTheRequestsAnswer" : "BetweenModules"; });

// Scratch folders of restores below a folder.
std::vector<fs::path> scratchFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("tavik-restore-", 0) == 0) out.push_back(it->path());
  return out;
}

// The user quits while the transfer runs: the connection to the phone is closed instead of a
// cancel request, and by the time the call returns (the application exits next) nothing the
// run made is left.
// A quit closes the connection as its last step. Held there until the run has ended, a cancel
// the run sent at its end would still reach the phone; what the phone received is read once
// every request socket (at most five) carries a request the phone holds the answer of, so all
// that the computer sent before has arrived.
class HeldClose {
 public:
  HeldClose(svctest::TestDevice& device, std::string serial, sim::service::ServiceFaults faults)
      : device_(device), serial_(std::move(serial)), faults_(faults) {
    device_.setBeforeClose([this] {
      ranEnded_ = VLBackupManager::manager().waitIdle(testcommon::kHangBound.count());
      cancels_ = cancelsOnceAllArrived();
    });
  }
  ~HeldClose() { device_.setBeforeClose(nullptr); }
  bool runEndedFirst() const { return ranEnded_; }
  // Cancel requests the phone had received by the close; -1 when that could not be seen.
  int cancels() const { return cancels_; }

 private:
  int cancelsOnceAllArrived() {
    constexpr int kSockets = 5;
    auto held = faults_;
    held.holdAnswers = true;
    sim::service::setFaults(serial_, held);
    auto answered = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kSockets; ++i)
      ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([answered](bool) { ++*answered; });
    const bool arrived = svctest::waitUntil([&] { return sim::service::heldAnswers(serial_) >= kSockets; });
    const int n = sim::service::cancelRequests(serial_);
    sim::service::setFaults(serial_, faults_);
    EXPECT_TRUE(svctest::waitUntil([&] { return *answered == kSockets; }));
    return arrived ? n : -1;
  }

  svctest::TestDevice& device_;
  std::string serial_;
  sim::service::ServiceFaults faults_;
  bool ranEnded_ = false;
  int cancels_ = -1;
};

TEST_F(EngineFaults, QuitDuringASlowBackupLeavesNoRecordAndAsksThePhoneNothing) {
  const Neighbours neighbours(root());
  // Every bridge pull breaks off, and its data-stream retry stalls.
  sim::Faults sync;
  sync.syncDropAfterBytes = 1;
  ASSERT_TRUE(phone.root().setFaults(phone.serial(), sync));
  sim::service::ServiceFaults stall;
  stall.streamStallMs = 3000;
  sim::service::setFaults(phone.serial(), stall);
  struct Reset {
    std::string serial;
    ~Reset() { sim::service::setFaults(serial, {}); }
  } reset{phone.serial()};

  const int cancelsBefore = sim::service::cancelRequests(phone.serial());
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan("Secret123pw"), r));
  ASSERT_TRUE(svctest::waitUntil([] { return sim::service::streamsBeingServed() > 0; }));
  ASSERT_EQ(neighbours.others(records()).size(), 1u) << "the unfinished record is there";
  {
    const HeldClose close(*device, phone.serial(), stall);
    ASSERT_TRUE(VLBackupManager::manager().quitTransfer(60));
    EXPECT_TRUE(close.runEndedFirst());
    EXPECT_EQ(close.cancels(), cancelsBefore);
  }
  EXPECT_TRUE(neighbours.others(records()).empty());
  neighbours.expectIntact();
  // The run ends as a cancelled one.
  ASSERT_EQ(r->calls(), 1);
  ASSERT_TRUE(r->outcome().stats);
  EXPECT_TRUE(r->outcome().stats->cancelled);
}

TEST_F(EngineFaults, QuitDuringARestoreLeavesNoScratchFolderAndAsksThePhoneNothing) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  const fs::path record = b.stats->recordPath;
  const auto recordFiles = filesBelow(record);
  sim::service::BackupFaults f;
  f.pauseRestoreAtModule = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  const int cancelsBefore = sim::service::cancelRequests(phone.serial());
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  ASSERT_EQ(scratchFolders(work / "cache").size(), 1u);
  {
    const HeldClose close(*device, phone.serial(), {});
    ASSERT_TRUE(VLBackupManager::manager().quitTransfer(60));
    EXPECT_TRUE(close.runEndedFirst());
    EXPECT_EQ(close.cancels(), cancelsBefore);
  }
  EXPECT_TRUE(scratchFolders(work / "cache").empty());
  EXPECT_EQ(filesBelow(record), recordFiles) << "a restore never changes its record";
  EXPECT_FALSE(VLBackupManager::manager().isRestoring());
  sim::service::releaseBackup(phone.serial());
}

TEST_F(EngineFaults, HostileNamesFromThePhoneStayOutsideAndFailTheirModules) {
  sim::service::BackupFaults f;
  f.hostileNames = true;
  sim::service::setBackupFaults(phone.serial(), f);
  const Outcome o = backup(backupPlan());
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  EXPECT_TRUE(contains(o.stats->failed, "contact")) << "a reserved file name is refused";
  EXPECT_TRUE(contains(o.stats->failed, "../../escape"));
  EXPECT_TRUE(contains(o.stats->failed, "wechat")) << "a tar named \"..\" is refused";
  EXPECT_TRUE(contains(o.stats->succeeded, "sms"));
  const fs::path record = o.stats->recordPath;
  // The record's own description is the engine's, not the phone's file of that name.
  std::ifstream in(record / "backupinfo.ini", std::ios::binary);
  const std::string ini((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(ini.find("hostile"), std::string::npos);
  for (const auto& rel : filesBelow(record)) EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
  EXPECT_TRUE(strayFiles(phone.root().path(), root(), phone.root().path() / "phones").empty());
}

TEST_F(EngineFaults, DamagedRecordsAreRefusedOrRestoreWhatTheyCan) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  const fs::path good = b.stats->recordPath;
  // The backup's last word to the phone (its data is all pulled) goes without waiting for an
  // answer: the phone has it once it stands last among the requests it was sent. Only then does
  // a count of the requests say what a restore sent.
  ASSERT_TRUE(svctest::waitUntil([&] {
    const auto sent = sim::service::backupRequests(phone.serial());
    return !sent.empty() && sent.back() == "215";
  }));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error;  // "" = the restore runs
    std::vector<std::string> missing;  // modules the restore leaves out
    std::vector<std::string> failed = {};  // modules the restore reports failed
  };
  const std::vector<Case> cases = {
      {"no info.xml", [](const fs::path& r) { fs::remove(r / "info.xml"); }, kRecordInfoXmlMissing, {}},
      // The media folder does not make a damaged record a media-only one: its chosen modules
      // would be dropped without a word.
      {"no info.xml, with a media folder",
       [](const fs::path& r) {
         fs::remove(r / "info.xml");
         fs::create_directories(r / "picture/storage/DCIM");
         std::ofstream(r / "picture/storage/DCIM/a.jpg") << "a picture";
       },
       kRecordInfoXmlMissing, {}},
      {"no description", [](const fs::path& r) { fs::remove(r / "backupinfo.ini"); }, "the record has no description", {}},
      {"description is garbage",
       [](const fs::path& r) { std::ofstream(r / "backupinfo.ini", std::ios::binary | std::ios::trunc) << std::string("\xff\xfe\x00", 3); },
       "the record has no description", {}},
      // The backup wrote it: the module fails, unannounced.
      {"a module file is gone", [](const fs::path& r) { fs::remove(r / "sms.db"); }, "", {}, {"sms"}},
      // A record made before its list of files was kept cannot tell: the reader leaves it out.
      {"a module file is gone from a record without its list of files",
       [](const fs::path& r) {
         fs::remove(r / "sms.db");
         asAnEarlierVersionMadeIt(r);
       },
       "", {"sms"}},
      // A record this version made cannot prove anything without it.
      {"the list of files is gone", [](const fs::path& r) { fs::remove(r / vlrecord::kRecordSizesName); },
       kRecordDamaged, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = root() / "damaged";
    fs::remove_all(copy);
    fs::copy(good, copy, fs::copy_options::recursive);
    c.damage(copy);
    const svctest::NoteLog notes;
    const size_t requestsBefore = sim::service::backupRequests(phone.serial()).size();
    const Outcome r = restore(restorePlan(copy.string()));
    if (*c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->description, c.error);
      // A record without its "info.xml" fails before the phone is asked anything, and the
      // transfer screen is told.
      if (std::string(c.error) == kRecordInfoXmlMissing) {
        EXPECT_EQ(notes.count("RESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION"), 1u);
        const auto after = sim::service::backupRequests(phone.serial());
        std::string added;
        for (size_t i = requestsBefore; i < after.size(); ++i) added += after[i] + "; ";
        EXPECT_EQ(after.size(), requestsBefore) << added;
      }
    } else {
      ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "");
      for (const auto& m : c.missing) {
        EXPECT_FALSE(contains(r.stats->succeeded, m)) << m;
        EXPECT_FALSE(r.items.count(m)) << m;
      }
      EXPECT_EQ(r.stats->failed, c.failed);
      for (const auto& m : c.failed) EXPECT_EQ(r.items.count(m) ? r.items.at(m) : -1, VLEngineFailed) << m;
    }
  }
}

TEST_F(EngineFaults, ARecordWithAPasswordIsRefusedWithoutOne) {
  const Outcome b = backup(backupPlan("Secret123pw"));
  ASSERT_TRUE(b.stats);
  for (const char* typed : {"", "secret123pw", "Secret123pw "}) {
    SCOPED_TRACE(typed);
    const Outcome r = restore(restorePlan(b.stats->recordPath, typed));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->description, "wrong password");
  }
}

}  // namespace

namespace {

using namespace enginetest;

class EngineTransfers : public EngineFixture {};

TEST_F(EngineTransfers, FailedBridgePullsFallBackToTheDataStream) {
  // Every bridge sync connection drops after a few bytes: each file comes over a data stream.
  ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
    p.faults.syncDropAfterBytes = 8;
    return true;
  }));
  auto plan = backupPlan("Secret123pw");
  plan.chosen.withContacts = true;  // each dropped bridge pull waits for its time-out: few files
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "");
  EXPECT_EQ(b.stats->succeeded, std::vector<std::string>{"contact"});
  EXPECT_TRUE(b.stats->failed.empty());
  const fs::path record = b.stats->recordPath;
  std::ifstream in(record / "contact.db", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(got.find("Ann 555-0101"), std::string::npos);
  // The file that came by the stream is known to the record's list by its content too, so a
  // change that keeps its size is caught at a restore.
  const auto listText = platform::readWholeFile((record / vlrecord::kRecordSizesName).string());
  ASSERT_TRUE(listText);
  const auto list = vlrecord::readRecordList(*listText);
  ASSERT_TRUE(list);
  vlrecord::ContentDigest digest;
  digest.update(reinterpret_cast<const uint8_t*>(got.data()), got.size());
  const auto listed = list->find("contact.db");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->sha256Hex(), digest.finish());
}

}  // namespace

namespace {

using namespace enginetest;

class EngineOutcome : public EngineFixture {};

TEST_F(EngineOutcome, ABackupWhoseEveryModuleFailedLeavesNoRecord) {
  sim::service::BackupFaults f;
  f.failModule = "sms";
  sim::service::setBackupFaults(phone.serial(), f);
  auto plan = backupPlan();
  plan.chosen.systemModules = {"sms"};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->description, "every module failed");
  EXPECT_EQ(o.items.at("sms"), VLEngineFailed);
  EXPECT_TRUE(records().empty());
}

}  // namespace

namespace {

using namespace enginetest;

class KeyChain : public EngineFixture {};

TEST_F(KeyChain, ConfirmedRefusedOrSkippedVerification) {
  writePhoneFile("/data/sim/backup/system/qzKeyChain.db", "keychain entries");
  struct Case {
    const char* name;
    int verify;  // the simulator's verifyUser knob
    bool skip;   // the user declines on the computer
    std::vector<int> heard;
    const char* error;  // "" = the backup ends with a record
    bool keyChainBackedUp;
  };
  const std::vector<Case> cases = {
      {"confirmed on the phone", 1, false, {0, 1}, "", true},
      {"refused on the phone", 2, false, {0, 2}, "the keychain verification was refused", false},
      {"declined on the computer", 3, true, {0}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::service::BackupFaults f;
    f.verifyUser = c.verify;
    sim::service::setBackupFaults(phone.serial(), f);
    const int cancelsBefore = sim::service::cancelRequests(phone.serial());
    auto r = std::make_shared<Recorder>();
    ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), r));
    if (c.skip) {
      ASSERT_TRUE(svctest::waitUntil([&] { return !r->keyChain().empty(); }));
      VLBackupManager::manager().skipKeyChainVerification();
    }
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    EXPECT_EQ(r->keyChain(), c.heard);
    const Outcome o = r->outcome();
    if (*c.error) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->description, c.error);
      EXPECT_TRUE(records().empty());
      EXPECT_TRUE(svctest::waitUntil([&] { return sim::service::cancelRequests(phone.serial()) == cancelsBefore + 1; }));
    } else {
      ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
      EXPECT_TRUE(o.stats->failed.empty());
      const bool backedUp = std::find(o.stats->succeeded.begin(), o.stats->succeeded.end(), "qzKeyChain") !=
                            o.stats->succeeded.end();
      EXPECT_EQ(backedUp, c.keyChainBackedUp);
      EXPECT_EQ(fs::exists(fs::path(o.stats->recordPath) / "qzKeyChain.db"), c.keyChainBackedUp);
    }
    for (const auto& rec : records()) fs::remove_all(rec);
  }
}

TEST_F(KeyChain, GoesBackOnlyToThePhoneTheRecordWasMadeFrom) {
  writePhoneFile("/data/sim/backup/system/qzKeyChain.db", "keychain entries");
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "");
  const fs::path record = b.stats->recordPath;
  ASSERT_TRUE(fs::exists(record / "qzKeyChain.db"));
  for (const bool samePhone : {true, false}) {
    SCOPED_TRACE(samePhone ? "same phone" : "another phone");
    if (!samePhone) {
      auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
      ASSERT_TRUE(ini);
      ini->setValue(std::string(64, 'a'), "phone_id", "headerinfo");
      ASSERT_TRUE(ini->saveAs((record / "backupinfo.ini").string()));
      resealed(record);  // as a backup on that phone would have written it
    }
    wipePhoneStores();
    const Outcome r = restore(restorePlan(record.string()));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "");
    const bool restored = std::find(r.stats->succeeded.begin(), r.stats->succeeded.end(), "qzKeyChain") !=
                          r.stats->succeeded.end();
    EXPECT_EQ(restored, samePhone);
    EXPECT_EQ(std::find(r.stats->failed.begin(), r.stats->failed.end(), "qzKeyChain"), r.stats->failed.end());
    EXPECT_EQ(fs::exists(phone.host("/data/sim/backup/system/qzKeyChain.db")), samePhone);
    EXPECT_TRUE(fs::exists(phone.host("/data/sim/backup/system/sms.db"))) << "the other modules go back";
  }
}

// Hears the phone's restore abilities.
class AbilityRecorder : public Recorder {
 public:
  void supportedRestoreModules(const std::vector<std::string>& modules) override {
    std::lock_guard l(m);
    supported = modules;
  }
  std::mutex m;
  std::vector<std::string> supported;
};

TEST_F(KeyChain, SystemModulesThePhoneCannotRestoreAreLeftOut) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "");
  sim::service::BackupFaults f;
  f.unsupportedModule = "calllog";
  sim::service::setBackupFaults(phone.serial(), f);
  wipePhoneStores();
  auto r = std::make_shared<AbilityRecorder>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(b.stats->recordPath), r));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  const Outcome o = r->outcome();
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  auto has = [](const std::vector<std::string>& v, const char* n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  EXPECT_FALSE(has(o.stats->succeeded, "calllog"));
  EXPECT_FALSE(has(o.stats->failed, "calllog"));
  EXPECT_EQ(o.items.count("calllog"), 0u) << "a module left out is never announced";
  EXPECT_TRUE(has(o.stats->succeeded, "sms"));
  EXPECT_TRUE(o.stats->failed.empty());
  EXPECT_FALSE(fs::exists(phone.host("/data/sim/backup/system/calllog.db")));
  EXPECT_TRUE(fs::exists(phone.host("/data/sim/backup/system/sms.db")));
  std::lock_guard l(r->m);
  EXPECT_TRUE(has(r->supported, "sms"));
  EXPECT_FALSE(has(r->supported, "calllog"));
}

}  // namespace

TEST_F(EngineFaults, ARestoreWhosePhoneServiceDiesEndsFailed) {
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats);
  sim::service::BackupFaults f;
  f.dieAtRestoreModule = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  const Outcome r = restore(restorePlan(b.stats->recordPath));
  sim::service::setBackupFaults(phone.serial(), {});
  ASSERT_TRUE(r.error) << "the restore ended as if it had run to its end";
  EXPECT_EQ(r.error->description, "IDS_BACKUP_RECOVERY_RESULT_FAILURE");
}
