// Media in a backup and its restore: pictures and videos with the phone's media databases,
// audio and documents, with and without a password; the per-category media reports and the
// restore's list of items; cancel in the middle of the media.
#include <fstream>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLBackupScreenCalls.h"
#include "backup/records/VLIniDictionary.h"
#include "sim/service/BackupService.h"
#include "sim/service/MediaStore.h"

namespace {

using namespace enginetest;

class EngineMedia : public EngineFixture {
 protected:
  // Media files on the phone (phone path -> bytes); two pictures share a name.
  std::map<std::string, std::string> seedMedia() {
    std::map<std::string, std::string> files;
    int n = 0;
    for (const char* p : {"/storage/emulated/0/DCIM/Camera/a.jpg", "/storage/emulated/0/DCIM/Screens/a.jpg",
                          "/storage/emulated/0/Movies/trip.mp4", "/storage/emulated/0/Music/song.mp3",
                          "/storage/emulated/0/Documents/notes.pdf"}) {
      std::string data(1000 + 70000 * n++, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + n) & 0xff);
      const fs::path host = phone.host(p);
      fs::create_directories(host.parent_path());
      std::ofstream(host, std::ios::binary) << data;
      files[p] = data;
    }
    return files;
  }
  static std::vector<VLBackupMediaRow> rows(const std::map<std::string, std::string>& files) {
    std::vector<VLBackupMediaRow> out;
    auto row = [&](int type, const std::string& folder) {
      VLBackupMediaRow r;
      r.type = type;
      for (const auto& [path, data] : files)
        if (path.find(folder) != std::string::npos) r.files.push_back({path, static_cast<int64_t>(data.size())});
      out.push_back(r);
    };
    // Listed in screen order; the restore goes pictures, videos, audio, documents.
    row(9, "/Documents/");
    row(6, "/DCIM/");
    row(7, "/Music/");
    row(8, "/Movies/");
    return out;
  }
  void removeMedia(const std::map<std::string, std::string>& files) {
    for (const auto& f : files) fs::remove(phone.host(f.first));
    fs::remove_all(phone.host("/storage/emulated/0/Tavik/Corvane"));
  }
};

TEST_F(EngineMedia, MediaBackUpAndRestoreFileByFileWithAndWithoutPassword) {
  const auto media = seedMedia();
  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    VLBackupPlan plan = backupPlan(password);
    plan.media = rows(media);
    const Outcome b = backup(plan);
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
    for (const char* folder : {"picture", "video", "audio", "document"}) {
      EXPECT_NE(std::find(b.stats->succeeded.begin(), b.stats->succeeded.end(), folder), b.stats->succeeded.end());
      EXPECT_EQ(b.items.at(folder), VLEngineSucceeded) << folder;
    }
    const fs::path record = b.stats->recordPath;
    const std::string suffix = password.empty() ? "" : ".enc";
    for (const char* f : {"picture/storage/DCIM/Camera/a.jpg", "picture/storage/DCIM/Screens/a.jpg",
                          "video/storage/Movies/trip.mp4", "audio/storage/Music/song.mp3",
                          "document/storage/Documents/notes.pdf"}) {
      EXPECT_TRUE(fs::is_regular_file(record / (f + suffix))) << f;
      EXPECT_FALSE(fs::exists(record / (password.empty() ? std::string(f) + ".enc" : std::string(f)))) << f;
    }
    // The media databases are always encrypted, their IVs in the description.
    auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
    ASSERT_TRUE(ini);
    for (const char* kind : {"image", "video"}) {
      EXPECT_TRUE(fs::is_regular_file(record / (std::string(kind) + "_MediaInfo.db.enc"))) << kind;
      EXPECT_FALSE(fs::exists(record / (std::string(kind) + "_MediaInfo.db"))) << kind;
      EXPECT_EQ(ini->valueForKey(std::string(kind) + "_iv", "headerinfo").value_or("").size(), 32u) << kind;
    }
    EXPECT_EQ(ini->valueForKey("mdataisencypt", "headerinfo").value_or(""), password.empty() ? "0" : "1");
    if (!password.empty()) {
      auto tasks = enginerecord::loadTasks((record / "picture.xml").string());
      ASSERT_TRUE(tasks);
      ASSERT_EQ(tasks->size(), 2u);
      EXPECT_EQ(tasks->front().path.rfind("/storage/DCIM/", 0), 0u) << tasks->front().path;
      for (const char* list : {"picture.xml", "video.xml", "audio.xml", "document.xml"})
        EXPECT_TRUE(fs::is_regular_file(record / "check" / list)) << list;
    }

    removeMedia(media);
    const Outcome r = restore(restorePlan(record.string(), password));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    for (const char* folder : {"picture", "video", "audio", "document"})
      EXPECT_EQ(r.items.at(folder), VLEngineSucceeded) << folder;
    for (const auto& [path, data] : media) EXPECT_TRUE(readAll(phone.host(path)) == data) << path;
    // The databases go back with encrypted media (each file then announced); plain media go
    // back as files alone.
    for (const std::string kind : {"image", "video"}) {
      const fs::path db = phone.host("/storage/emulated/0/Tavik/Corvane/mediainfo/" + kind + "/" + kind + "_MediaInfo.db");
      if (password.empty()) EXPECT_FALSE(fs::exists(db)) << kind;
      else EXPECT_EQ(readAll(db), "media info of " + kind + "\n");
    }
    EXPECT_TRUE(filesBelow(work / "cache").empty());
    fs::remove_all(record);
  }
}

TEST_F(EngineMedia, APathLeavingTheRecordFailsItsCategoryOnly) {
  auto media = seedMedia();
  VLBackupPlan plan = backupPlan();
  plan.media = rows(media);
  plan.media.front().files.push_back({"/storage/emulated/0/../../../escape.pdf", 10});
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_EQ(b.stats->failed, std::vector<std::string>{"document"});
  EXPECT_EQ(b.items.at("picture"), VLEngineSucceeded);
  EXPECT_FALSE(fs::exists(root() / "escape.pdf"));
  EXPECT_FALSE(fs::exists(work / "escape.pdf"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(b.stats->recordPath) / "document/storage/Documents/notes.pdf"));
}

// Requests of the backup service that start a session or need the phone's backup folder.
std::vector<std::string> serviceRequests(const std::string& serial) {
  std::vector<std::string> out;
  for (const auto& r : sim::service::backupRequests(serial))
    for (const char* id : {"279", "244", "206", "208", "228", "237", "355"})
      if (r.rfind(id, 0) == 0) out.push_back(r);
  return out;
}

TEST_F(EngineMedia, MediaOnlyRunsNeedNoBackupServiceAndRestoreTheChosenFiles) {
  auto media = seedMedia();
  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    media = seedMedia();
    VLBackupPlan plan = backupPlan(password);
    plan.media = rows(media);
    plan.mediaOnly = true;
    const Outcome b = backup(plan);
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    EXPECT_TRUE(b.stats->failed.empty());
    EXPECT_EQ(b.stats->succeeded.size(), 4u);
    const fs::path record = b.stats->recordPath;
    EXPECT_FALSE(fs::exists(record / "info.xml"));
    auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->valueForKey("app_info", "overview").value_or(""), "") << "no module overview";
    EXPECT_EQ(ini->valueForKey("image_iv", "headerinfo").value_or("").size(), 32u);
    // A plain media record has no task list and so no check folder.
    EXPECT_EQ(fs::exists(record / "check"), !password.empty());

    // The restore chooses single files: one of the two pictures by its phone path, the video
    // by its file in the record, no audio; the documents are not listed, so all of them go.
    removeMedia(media);
    VLRestorePlan rp = restorePlan(record.string(), password);
    const std::string suffix = password.empty() ? "" : ".enc";
    rp.mediaSelection[6] = {"/storage/emulated/0/DCIM/Camera/a.jpg"};
    rp.mediaSelection[8] = {(record / ("video/storage/Movies/trip.mp4" + suffix)).string()};
    rp.mediaSelection[7] = {};
    const Outcome r = restore(rp);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    EXPECT_EQ(r.stats->succeeded, (std::vector<std::string>{"document", "picture", "video"}));
    for (const char* p : {"/storage/emulated/0/DCIM/Camera/a.jpg", "/storage/emulated/0/Movies/trip.mp4",
                          "/storage/emulated/0/Documents/notes.pdf"})
      EXPECT_TRUE(readAll(phone.host(p)) == media.at(p)) << p;
    for (const char* p : {"/storage/emulated/0/DCIM/Screens/a.jpg", "/storage/emulated/0/Music/song.mp3"})
      EXPECT_FALSE(fs::exists(phone.host(p))) << p;
    EXPECT_TRUE(serviceRequests(phone.serial()).empty()) << serviceRequests(phone.serial()).front();
    fs::remove_all(record);
  }

  // A choice naming a file the record does not hold fails its category.
  media = seedMedia();
  VLBackupPlan plan = backupPlan();
  plan.media = rows(media);
  plan.mediaOnly = true;
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats);
  VLRestorePlan rp = restorePlan(b.stats->recordPath);
  rp.mediaSelection[9] = {"/storage/emulated/0/Documents/missing.pdf"};
  const Outcome r = restore(rp);
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->failed, std::vector<std::string>{"document"});
}

// Encrypted files go back decrypted on their way over a few connections at once; files the
// phone refuses at their end (and those sent behind them on the same connection) go again and
// still arrive whole, and no decrypted copy is left behind.
TEST_F(EngineMedia, EncryptedFilesRefusedOnTheirConnectionGoAgainAndArriveWhole) {
  auto media = seedMedia();
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/storage/emulated/0/Music/tune" + std::to_string(i) + ".mp3";
    std::string data(90000 + 30000 * i, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 13 + static_cast<size_t>(i)) & 0xff);
    std::ofstream(phone.host(path), std::ios::binary) << data;
    media[path] = data;
  }
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.media = rows(media);
  plan.mediaOnly = true;
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  removeMedia(media);
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.pushRetrySeconds = 0.01;
  VLBackupManager::manager().setSettings(settings);
  ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
    p.faults.syncPushFailCount = 3;
    return true;
  }));
  VLRestorePlan rp = restorePlan(b.stats->recordPath, "Secret123pw");
  rp.mediaSelection[6] = {};
  rp.mediaSelection[8] = {};
  rp.mediaSelection[9] = {};
  const Outcome r = restore(rp);
  VLBackupManager::manager().setSettings(usual);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_EQ(r.stats->succeeded, std::vector<std::string>{"audio"});
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  for (const auto& [path, data] : media) {
    if (path.find("/Music/") != std::string::npos) {
      EXPECT_TRUE(readAll(phone.host(path)) == data) << path;
    }
  }
  EXPECT_TRUE(filesBelow(work / "cache").empty());
}

// Records the media reports of a backup and, for a restore, the announced items with the
// order of the item reports around them.
class MediaReports : public Recorder {
 public:
  struct Report {
    VLBackupMediaItem item;
    int64_t succeeded, failed;
    bool finish;
    int64_t complete;
  };
  void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed, bool finish,
                           int64_t complete) override {
    std::lock_guard l(mutex_);
    reports.push_back({item, succeeded, failed, finish, complete});
  }
  void restoreCategories(const std::vector<VLBackupReportItem>& items) override {
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    std::lock_guard l(mutex_);
    categories.push_back(names);
    itemsBeforeCategories += itemReports;
  }
  void restoreItemChanged(const VLBackupReportItem& i, int s) override {
    Recorder::restoreItemChanged(i, s);
    std::lock_guard l(mutex_);
    ++itemReports;
    reported.insert(i.name);
  }
  void restoreMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) override {
    std::lock_guard l(mutex_);
    restoreReports.push_back({item, succeeded, failed, false, 0});
  }
  std::mutex mutex_;
  std::vector<Report> reports, restoreReports;
  std::vector<std::vector<std::string>> categories;
  int itemReports = 0;
  int itemsBeforeCategories = 0;
  std::set<std::string> reported;
};

TEST_F(EngineMedia, EachMediaCategoryIsReportedPerFileAndTheRestoreAnnouncesItsItems) {
  for (const bool mediaOnly : {false, true}) {
    SCOPED_TRACE(mediaOnly ? "media only" : "with modules");
    const auto media = seedMedia();
    VLBackupPlan plan = backupPlan(mediaOnly ? "Secret123pw" : "");
    plan.mediaOnly = mediaOnly;
    plan.media = rows(media);
    // The documents (first in the plan) get a refused path: one saved, one failed.
    plan.media.front().files.push_back({"/storage/emulated/0/../../../escape.pdf", 10});
    auto rec = std::make_shared<MediaReports>();
    ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, rec));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    ASSERT_TRUE(rec->outcome().stats);
    const std::string record = rec->outcome().stats->recordPath;

    // Per category, in the plan's order: a start report with nothing counted, one report per
    // file with growing counts, then the end report; only the last category's end finishes.
    struct Expect { int type; int64_t ok, bad; int state; int64_t complete; };
    const std::vector<Expect> expected = {{9, 1, 1, VLEngineFailed, 0}, {6, 2, 0, VLEngineSucceeded, 1},
                                          {7, 1, 0, VLEngineSucceeded, 2}, {8, 1, 0, VLEngineSucceeded, 3}};
    size_t at = 0;
    for (size_t c = 0; c < expected.size(); ++c) {
      const Expect& e = expected[c];
      SCOPED_TRACE(e.type);
      ASSERT_LT(at, rec->reports.size());
      const auto& start = rec->reports[at++];
      EXPECT_EQ(start.item.type, e.type);
      EXPECT_EQ(start.item.moduleState, VLEngineRunning);
      EXPECT_EQ(start.succeeded + start.failed, 0);
      EXPECT_EQ(start.complete, e.complete - (e.state == VLEngineSucceeded ? 1 : 0));
      for (int64_t n = 1; n <= e.ok + e.bad; ++n, ++at) {
        ASSERT_LT(at, rec->reports.size());
        EXPECT_EQ(rec->reports[at].item.type, e.type);
        EXPECT_EQ(rec->reports[at].item.moduleState, VLEngineRunning);
        EXPECT_EQ(rec->reports[at].succeeded + rec->reports[at].failed, n);
        EXPECT_FALSE(rec->reports[at].finish);
      }
      ASSERT_LT(at, rec->reports.size());
      const auto& end = rec->reports[at++];
      EXPECT_EQ(end.item.type, e.type);
      EXPECT_EQ(end.item.moduleState, e.state);
      EXPECT_EQ(end.succeeded, e.ok);
      EXPECT_EQ(end.failed, e.bad);
      EXPECT_EQ(end.complete, e.complete);
      EXPECT_EQ(end.finish, c + 1 == expected.size());
    }
    EXPECT_EQ(at, rec->reports.size());

    // The restore names its items once, before any item report: every item it then reports,
    // the chosen media last, in restore order (audio left out by the choice).
    removeMedia(media);
    auto restoring = std::make_shared<MediaReports>();
    VLRestorePlan rp = restorePlan(record, mediaOnly ? "Secret123pw" : "");
    rp.mediaSelection[7] = {};
    ASSERT_TRUE(VLBackupManager::manager().startRestore(rp, restoring));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    ASSERT_TRUE(restoring->outcome().stats) << (restoring->outcome().error ? restoring->outcome().error->description : "");
    ASSERT_EQ(restoring->categories.size(), 1u);
    EXPECT_EQ(restoring->itemsBeforeCategories, 0);
    const auto& names = restoring->categories.front();
    for (const auto& m : restoring->reported)
      EXPECT_NE(std::find(names.begin(), names.end(), m), names.end()) << m << " reported but not announced";
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"picture", "video", "document"}));
    if (mediaOnly) EXPECT_EQ(names.size(), 3u);
    else EXPECT_GT(names.size(), 3u) << "the modules come first";
    fs::remove_all(record);
  }
}

// A media category is counted file by file as its files go back, on both roads of an encrypted
// record (each file announced once the picture database went back, or several at once without
// it): one picture of thirty that cannot be read fails alone.
TEST_F(EngineMedia, EachFileOfARestoredCategoryIsCountedAsItGoes) {
  std::map<std::string, std::string> pictures;
  VLBackupMediaRow row;
  row.type = 6;
  for (int i = 0; i < 30; ++i) {
    const std::string path = "/storage/emulated/0/DCIM/Many/p" + std::to_string(i) + ".jpg";
    pictures[path] = "picture " + std::to_string(i);
    const fs::path host = phone.host(path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << pictures[path];
    row.files.push_back({path, static_cast<int64_t>(pictures[path].size())});
  }
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.mediaOnly = true;
  plan.media = {row};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  ASSERT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  const fs::path record = b.stats->recordPath;
  const std::string damaged = "/storage/emulated/0/DCIM/Many/p7.jpg";
  ASSERT_TRUE(fs::remove(record / "picture/storage/DCIM/Many/p7.jpg.enc"));

  for (const bool withDatabase : {true, false}) {
    SCOPED_TRACE(withDatabase ? "announced one by one" : "several at once");
    if (!withDatabase) {
      ASSERT_TRUE(fs::remove(record / "image_MediaInfo.db.enc"));
    }
    for (const auto& [path, data] : pictures) fs::remove(phone.host(path));
    auto rec = std::make_shared<MediaReports>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string(), "Secret123pw"), rec));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    ASSERT_TRUE(rec->outcome().stats) << (rec->outcome().error ? rec->outcome().error->description : "");
    EXPECT_EQ(rec->outcome().stats->failed, std::vector<std::string>{"picture"});
    // The start, one report per file with one more file counted each time, the end.
    const auto& reports = rec->restoreReports;
    ASSERT_EQ(reports.size(), 32u);
    for (size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reports[i].item.type, 6);
      EXPECT_EQ(reports[i].item.moduleState, i + 1 < reports.size() ? VLEngineRunning : VLEngineFailed);
      EXPECT_EQ(reports[i].succeeded + reports[i].failed, static_cast<int64_t>(std::min<size_t>(i, 30)));
    }
    EXPECT_EQ(reports.back().succeeded, 29);
    EXPECT_EQ(reports.back().failed, 1);
    for (const auto& [path, data] : pictures) {
      if (path == damaged) EXPECT_FALSE(fs::exists(phone.host(path))) << path;
      else EXPECT_EQ(readAll(phone.host(path)), data) << path;
    }
  }
}

// A record whose media file was emptied or cut after its backup (a power cut, a damaged disk):
// that file fails and never reaches the phone as restored, the others go back byte for byte.
// Without its task list a category fails whole: every file of it counted failed, none restored,
// and the phone's media store is asked nothing for it.
TEST_F(EngineMedia, AFileOfTheRecordUnlikeItsTaskListFailsAloneAndAMissingListFailsItsCategory) {
  const auto media = seedMedia();
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.media = rows(media);
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  ASSERT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  const fs::path record = b.stats->recordPath;
  const fs::path emptied = record / "picture/storage/DCIM/Camera/a.jpg.enc";
  const fs::path cut = record / "video/storage/Movies/trip.mp4.enc";
  fs::resize_file(emptied, 0);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  fs::remove(record / "audio.xml");
  removeMedia(media);
  const size_t addsBefore = sim::service::mediaAddRequests(phone.serial()).size();

  auto back = std::make_shared<MediaReports>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string(), "Secret123pw"), back));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  const Outcome r = back->outcome();
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_EQ(r.items.at("picture"), VLEngineFailed);
  EXPECT_EQ(r.items.at("video"), VLEngineFailed);
  EXPECT_EQ(r.items.at("audio"), VLEngineFailed);
  EXPECT_EQ(r.items.at("document"), VLEngineSucceeded);
  std::map<int, std::tuple<int, int64_t, int64_t>> ends;  // type -> (state, restored, failed)
  for (const auto& rep : back->restoreReports)
    if (rep.item.moduleState != VLEngineRunning) ends[rep.item.type] = {rep.item.moduleState, rep.succeeded, rep.failed};
  const std::map<int, std::tuple<int, int64_t, int64_t>> expected = {{6, {VLEngineFailed, 1, 1}},
                                                                     {8, {VLEngineFailed, 0, 1}},
                                                                     {7, {VLEngineFailed, 0, 1}},
                                                                     {9, {VLEngineSucceeded, 1, 0}}};
  EXPECT_EQ(ends, expected);
  // On the phone: the whole files alone.
  EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/DCIM/Camera/a.jpg")));
  EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/Movies/trip.mp4")));
  EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/Music/song.mp3")));
  for (const char* p : {"/storage/emulated/0/DCIM/Screens/a.jpg", "/storage/emulated/0/Documents/notes.pdf"})
    EXPECT_TRUE(readAll(phone.host(p)) == media.at(p)) << p;
  // The media store hears of what went back, one request per category but the one without
  // its list; none names the failed files.
  const auto adds = sim::service::mediaAddRequests(phone.serial());
  std::vector<std::vector<std::string>> sent(adds.begin() + static_cast<std::ptrdiff_t>(addsBefore), adds.end());
  EXPECT_EQ(sent.size(), 3u) << "pictures, videos and documents";
  std::set<std::string> announced;
  for (const auto& paths : sent) announced.insert(paths.begin(), paths.end());
  EXPECT_EQ(announced, (std::set<std::string>{"/storage/emulated/0/DCIM/Screens/a.jpg",
                                              "/storage/emulated/0/Documents/notes.pdf"}));
  removeMedia(media);
  fs::remove_all(record);
}

// A backup saves and counts only the media a restore gives back: no document of a kind the
// restore leaves out, and no file the phone staged in its backup folder (a restore's recordings,
// which the phone empties when the backup starts). The record then counts what the backup did.
TEST_F(EngineMedia, ABackupTakesOnlyTheMediaARestoreGivesBack) {
  const std::string staged = std::string(sim::service::kPhoneBackupFolder) + "/Recordings/Sound/rec1.m4a";
  std::map<std::string, std::string> files;
  // Every kind of media by one rule: nothing hidden and nothing outside the phone's roots.
  for (const std::string p :
       {"/storage/emulated/0/Documents/a.pdf", "/storage/emulated/0/Documents/alpha.txt",
        "/storage/emulated/0/Documents/b.docx", "/storage/emulated/0/Music/song.mp3",
        "/storage/emulated/0/Music/.cache/s.mp3", "/storage/emulated/0/DCIM/p.jpg",
        "/storage/emulated/0/DCIM/.thumbnails/t.jpg", "/mnt/other/DCIM/e.jpg", "/storage/emulated/0/Movies/v.mp4",
        "/storage/emulated/0/Movies/.Trash/v.mp4", "/mnt/other/Movies/w.mp4"})
    files[p] = "media " + p;
  for (const auto& [p, data] : files) {
    fs::create_directories(phone.host(p).parent_path());
    std::ofstream(phone.host(p), std::ios::binary) << data;
  }
  VLBackupPlan plan = backupPlan();
  plan.chosen.withContacts = true;
  plan.media = rows(files);
  std::erase_if(plan.media, [](const VLBackupMediaRow& r) { return r.files.empty(); });
  // The staged recording is in the phone's media library until the backup starts.
  fs::create_directories(phone.host(staged).parent_path());
  std::ofstream(phone.host(staged), std::ios::binary) << "staged recording";
  for (auto& row : plan.media)
    if (row.type == 7) row.files.push_back({staged, 16});
  auto rec = std::make_shared<MediaReports>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, rec));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  const Outcome o = rec->outcome();
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  EXPECT_TRUE(o.stats->failed.empty()) << o.stats->failed.front();
  std::map<int, std::pair<int64_t, int64_t>> counted;  // type -> (saved, failed) of its end report
  for (const auto& r : rec->reports)
    if (r.item.moduleState != VLEngineRunning) counted[r.item.type] = {r.succeeded, r.failed};
  const std::map<int, std::pair<int64_t, int64_t>> expected = {{9, {2, 0}}, {7, {1, 0}}, {6, {1, 0}}, {8, {1, 0}}};
  EXPECT_EQ(counted, expected);
  const fs::path record = o.stats->recordPath;
  EXPECT_EQ(filesBelow(record / "document"),
            (std::vector<std::string>{"storage/Documents/a.pdf", "storage/Documents/b.docx"}));
  EXPECT_EQ(filesBelow(record / "audio"), std::vector<std::string>{"storage/Music/song.mp3"});
  EXPECT_EQ(filesBelow(record / "picture"), std::vector<std::string>{"storage/DCIM/p.jpg"});
  EXPECT_EQ(filesBelow(record / "video"), std::vector<std::string>{"storage/Movies/v.mp4"});
  EXPECT_EQ(VLRecordMediaCounts(record.string()), (std::map<int, uint64_t>{{6, 1}, {7, 1}, {8, 1}, {9, 2}}));

  // The restore gives back what the backup counted, each category whole.
  for (const auto& f : files) fs::remove(phone.host(f.first));
  auto back = std::make_shared<MediaReports>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), back));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  std::map<int, std::pair<int64_t, int64_t>> restored;
  for (const auto& r : back->restoreReports)
    if (r.item.moduleState != VLEngineRunning) restored[r.item.type] = {r.succeeded, r.failed};
  EXPECT_EQ(restored, expected);
  for (const std::string p : {"/storage/emulated/0/Documents/a.pdf", "/storage/emulated/0/Documents/b.docx",
                              "/storage/emulated/0/Music/song.mp3", "/storage/emulated/0/DCIM/p.jpg",
                              "/storage/emulated/0/Movies/v.mp4"})
    EXPECT_EQ(readAll(phone.host(p)), files.at(p)) << p;
  for (const auto& f : files) fs::remove(phone.host(f.first));
  fs::remove_all(record);
}

// Cancels its run as soon as the picture category starts.
class CancelAtPictures : public Recorder {
 public:
  void backupItemChanged(const VLBackupReportItem& i, int s) override {
    Recorder::backupItemChanged(i, s);
    if (i.name == "picture" && s == VLEngineRunning) VLBackupManager::manager().cancelBackup();
  }
  void restoreItemChanged(const VLBackupReportItem& i, int s) override {
    Recorder::restoreItemChanged(i, s);
    if (i.name == "picture" && s == VLEngineRunning) VLBackupManager::manager().cancelRestore();
  }
};

TEST_F(EngineMedia, CancelDuringTheMediaLeavesNoRecordAndTheRestoreEndsClean) {
  const auto media = seedMedia();
  VLBackupPlan plan = backupPlan();
  plan.media = rows(media);
  auto cancelling = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, cancelling));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  // A cancel the user asked for ends as cancelled, not as a failure; the modules that had
  // completed keep their state.
  ASSERT_EQ(cancelling->calls(), 1);
  ASSERT_TRUE(cancelling->outcome().stats);
  EXPECT_FALSE(cancelling->outcome().error);
  EXPECT_TRUE(cancelling->outcome().stats->cancelled);
  EXPECT_NE(std::find(cancelling->outcome().stats->succeeded.begin(), cancelling->outcome().stats->succeeded.end(), "sms"),
            cancelling->outcome().stats->succeeded.end());
  EXPECT_TRUE(records().empty());

  // A whole record, then a restore cancelled at its pictures: the record stays as it was.
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const fs::path record = b.stats->recordPath;
  const auto filesBefore = filesBelow(record);
  removeMedia(media);
  auto restoring = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), restoring));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  EXPECT_EQ(restoring->calls(), 0);
  EXPECT_EQ(filesBelow(record), filesBefore);
  EXPECT_TRUE(filesBelow(work / "cache").empty());
  EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/Music/song.mp3"))) << "categories after the cancel are left";

  // Media alone: the cancel tells the phone nothing, and the restore still ends with the
  // statistics of what finished before it (nothing here).
  auto cancels = [&] {
    const auto requests = sim::service::backupRequests(phone.serial());
    return std::count(requests.begin(), requests.end(), "237");
  };
  const auto cancelsBefore = cancels();
  seedMedia();
  plan.mediaOnly = true;
  const Outcome m = backup(plan);
  ASSERT_TRUE(m.stats);
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, std::make_shared<CancelAtPictures>()));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  EXPECT_EQ(records().size(), 2u);
  auto late = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(m.stats->recordPath), late));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_EQ(late->calls(), 1);
  ASSERT_TRUE(late->outcome().stats);
  EXPECT_TRUE(late->outcome().stats->succeeded.empty());
  EXPECT_EQ(cancels(), cancelsBefore);
}

// A phone with a memory card at "/storage/ABCD-1234".
class CardMedia : public EngineMedia {
 protected:
  void SetUp() override {
    EngineMedia::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(phone.root().setProperty(phone.serial(), "sim.external.bytes_total", std::to_string(8ll << 30)));
    ASSERT_TRUE(phone.root().setProperty(phone.serial(), "sim.external.path", kCard));
  }
  void write(const std::string& phonePath, const std::string& data) {
    const fs::path host = phone.host(phonePath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << data;
  }
  static constexpr const char* kCard = "/storage/ABCD-1234";
};

// Card media are kept under "/sdcard" in the record and internal ones under "/storage"; each
// goes back to where it came from, never into internal storage below the card's name. A file
// is chosen for the restore by its phone path on the card too.
TEST_F(CardMedia, CardPhotosAndVideosKeepTheirPlaceBothWays) {
  const std::map<std::string, std::string> media = {
      {std::string(kCard) + "/DCIM/a.jpg", "a photo on the card"},
      {std::string(kCard) + "/Movies/b.mp4", std::string(90000, 'v')},
      {"/storage/emulated/0/DCIM/Camera/c.jpg", "a photo in internal storage"},
  };
  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    for (const auto& [path, data] : media) write(path, data);
    VLBackupPlan plan = backupPlan(password);
    plan.mediaOnly = true;
    plan.media = {{6, {{std::string(kCard) + "/DCIM/a.jpg", 19}, {"/storage/emulated/0/DCIM/Camera/c.jpg", 27}}},
                  {8, {{std::string(kCard) + "/Movies/b.mp4", 90000}}}};
    const Outcome b = backup(plan);
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
    const fs::path record = b.stats->recordPath;
    const std::string suffix = password.empty() ? "" : ".enc";
    for (const char* f : {"picture/sdcard/DCIM/a.jpg", "video/sdcard/Movies/b.mp4", "picture/storage/DCIM/Camera/c.jpg"})
      EXPECT_TRUE(fs::is_regular_file(record / (f + suffix))) << f;
    EXPECT_FALSE(fs::exists(record / "picture/storage/ABCD-1234"));

    for (const auto& [path, data] : media) fs::remove(phone.host(path));
    VLRestorePlan rp = restorePlan(record.string(), password);
    if (!password.empty()) rp.mediaSelection[6] = {std::string(kCard) + "/DCIM/a.jpg"};
    const Outcome r = restore(rp);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
    EXPECT_EQ(readAll(phone.host(std::string(kCard) + "/DCIM/a.jpg")), media.at(std::string(kCard) + "/DCIM/a.jpg"));
    EXPECT_EQ(readAll(phone.host(std::string(kCard) + "/Movies/b.mp4")), media.at(std::string(kCard) + "/Movies/b.mp4"));
    // Chosen alone, the card photo leaves the internal one behind.
    EXPECT_EQ(fs::exists(phone.host("/storage/emulated/0/DCIM/Camera/c.jpg")), password.empty());
    EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/ABCD-1234")));
    EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/sdcard")));
    fs::remove_all(record);
  }
}

// The phone names card recordings below its own mount of the card ("/mnt/media_rw/ABCD-1234/
// ..."): they are read below the card's root, kept under "sdcard" and go back onto the card.
TEST_F(CardMedia, CardRecordingsAreReadBelowTheCardsRootAndGoBackOntoIt) {
  const std::string card = std::string(kCard) + "/Recordings/Sound/interview.m4a";
  write(card, "a recording on the card");
  VLBackupPlan plan = backupPlan();
  plan.chosen.systemModules = {"soundrecorder"};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  const fs::path record = b.stats->recordPath;
  EXPECT_EQ(readAll(record / "soundrecorder/sdcard/interview.m4a"), "a recording on the card");
  EXPECT_TRUE(fs::is_regular_file(record / "soundrecorder/storage/note.m4a"));

  fs::remove(phone.host(card));
  fs::remove_all(phone.host("/storage/emulated/0/Recordings"));
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  EXPECT_EQ(readAll(phone.host(card)), "a recording on the card");
  EXPECT_EQ(readAll(phone.host("/storage/emulated/0/Recordings/Sound/note.m4a")), "short recording");
}

// A record with a password holds card recordings encrypted: the restore puts them into the
// internal recordings folder, except one whose name an internal recording already takes there,
// which goes back onto the card instead of overwriting it.
TEST_F(CardMedia, EncryptedCardRecordingsGoToTheInternalFolderUnlessTheNameIsTaken) {
  const std::string cardFolder = std::string(kCard) + "/Recordings/Sound/";
  const std::string internalFolder = "/storage/emulated/0/Recordings/Sound/";
  write(cardFolder + "interview.m4a", "a recording on the card");
  write(cardFolder + "note.m4a", "the card's own note");
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.chosen.systemModules = {"soundrecorder"};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const fs::path record = b.stats->recordPath;
  ASSERT_TRUE(fs::is_regular_file(record / "soundrecorder/sdcard/interview.m4a.enc"));
  ASSERT_TRUE(fs::is_regular_file(record / "soundrecorder/sdcard/note.m4a.enc"));

  fs::remove_all(phone.host(cardFolder));
  fs::remove_all(phone.host("/storage/emulated/0/Recordings"));
  const Outcome r = restore(restorePlan(record.string(), "Secret123pw"));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  EXPECT_EQ(readAll(phone.host(internalFolder + "interview.m4a")), "a recording on the card");
  EXPECT_FALSE(fs::exists(phone.host(cardFolder + "interview.m4a")));
  EXPECT_EQ(readAll(phone.host(internalFolder + "note.m4a")), "short recording");
  EXPECT_EQ(readAll(phone.host(cardFolder + "note.m4a")), "the card's own note");
}

// Chat tars the phone makes on its card are listed under "/sdcard" in the record's chat task
// list, as card media are, and go back all the same.
TEST_F(CardMedia, ChatTarsOnTheCardAreListedInRecordFormByThePhonesRoots) {
  for (const char* tar : {"msg1.tar", "msg2.tar"}) {
    const std::string from = std::string("/storage/emulated/0/Tavik/wechat/MicroMsg/") + tar;
    write(std::string(kCard) + "/Tavik/wechat/MicroMsg/" + tar, readAll(phone.host(from)));
    fs::remove(phone.host(from));
  }
  sim::service::BackupFaults f;
  f.chatTarRoot = kCard;
  sim::service::setBackupFaults(phone.serial(), f);
  const Outcome b = backup(backupPlan("Secret123pw"));
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_TRUE(b.stats->failed.empty()) << b.stats->failed.front();
  auto tasks = enginerecord::loadTasks((fs::path(b.stats->recordPath) / "wechatTar/wechat.xml").string());
  ASSERT_TRUE(tasks);
  std::vector<std::string> paths;
  for (const auto& t : *tasks) paths.push_back(t.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/sdcard/Tavik/wechat/MicroMsg/msg1.tar",
                                             "/sdcard/Tavik/wechat/MicroMsg/msg2.tar"}));
  const Outcome r = restore(restorePlan(b.stats->recordPath, "Secret123pw"));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
}

}  // namespace
