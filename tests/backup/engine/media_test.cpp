// Media in a backup and its restore: pictures and videos with the phone's media databases,
// audio and documents, with and without a password; cancel in the middle of the media.
#include <fstream>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/records/VLIniDictionary.h"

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
}

}  // namespace
