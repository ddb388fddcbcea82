// Media in a backup and its restore: pictures and videos with the phone's media databases,
// audio and documents, with and without a password; cancel in the middle of the media.
#include <fstream>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/records/VLIniDictionary.h"
#include "sim/service/BackupService.h"

namespace {

using namespace enginetest;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// Cancels its run as soon as the picture category starts.
class CancelAtPictures : public Recorder {
 public:
  void backupItemChanged(const std::string& m, int s) override {
    Recorder::backupItemChanged(m, s);
    if (m == "picture" && s == VLEngineRunning) VLBackupManager::manager().cancelBackup();
  }
  void restoreItemChanged(const std::string& m, int s) override {
    Recorder::restoreItemChanged(m, s);
    if (m == "picture" && s == VLEngineRunning) VLBackupManager::manager().cancelRestore();
  }
};

TEST_F(EngineMedia, CancelDuringTheMediaLeavesNoRecordAndTheRestoreEndsClean) {
  const auto media = seedMedia();
  VLBackupPlan plan = backupPlan();
  plan.media = rows(media);
  auto cancelling = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, cancelling));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  EXPECT_EQ(cancelling->calls(), 0) << "a cancel the user asked for is not reported as a failure";
  EXPECT_TRUE(records().empty());

  // A whole record, then a restore cancelled at its pictures: the record stays as it was.
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const fs::path record = b.stats->recordPath;
  const auto filesBefore = filesBelow(record);
  removeMedia(media);
  auto restoring = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string()), restoring));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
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
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  EXPECT_EQ(records().size(), 2u);
  auto late = std::make_shared<CancelAtPictures>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(m.stats->recordPath), late));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  ASSERT_EQ(late->calls(), 1);
  ASSERT_TRUE(late->outcome().stats);
  EXPECT_TRUE(late->outcome().stats->succeeded.empty());
  EXPECT_EQ(cancels(), cancelsBefore);
}

}  // namespace
