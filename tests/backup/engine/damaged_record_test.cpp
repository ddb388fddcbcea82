// A record damaged after its backup (a file emptied, cut or removed): with and without a
// password, every kind of file the record holds fails its own item alone, the rest goes back
// byte for byte, the media counts add up to what was chosen, and the phone is told (277) only
// of media files that reached it. A chosen file the record cannot give back is counted failed.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/records/VLRecordSizes.h"
#include "platform/files.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"

namespace {

using namespace enginetest;

constexpr const char* kChatFolder = "/storage/emulated/0/Tavik/wechat";
constexpr const char* kChatRestoreFolder = "/storage/emulated/0/Tavik/wechatRestore";

// The media on the phone by row type (phone path -> bytes).
const std::map<int, std::map<std::string, std::string>>& mediaFiles() {
  static const auto files = [] {
    std::map<int, std::map<std::string, std::string>> out;
    int n = 0;
    const auto add = [&](int type, const std::string& path) {
      std::string data(700 + 9000 * n++, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + n) & 0xff);
      out[type][path] = data;
    };
    add(6, "/storage/emulated/0/DCIM/Camera/a.jpg");
    add(6, "/storage/emulated/0/DCIM/Camera/b.jpg");
    add(8, "/storage/emulated/0/Movies/trip.mp4");
    add(7, "/storage/emulated/0/Music/song.mp3");
    add(9, "/storage/emulated/0/Documents/notes.pdf");
    return out;
  }();
  return files;
}

const char* categoryName(int type) {
  return type == 6 ? "picture" : type == 8 ? "video" : type == 7 ? "audio" : "document";
}

// The item a data file of the record belongs to.
std::string ownerOf(const std::string& rel) {
  for (int type : {6, 7, 8, 9})
    if (rel.rfind(std::string(categoryName(type)) + "/", 0) == 0) return categoryName(type);
  if (rel.rfind("wechatTar/", 0) == 0) return "wechat";
  const std::string top = rel.substr(0, rel.find('/'));
  if (top != rel) return top;  // a recordings folder
  return rel.substr(0, rel.rfind('.'));
}

// Whether a phone path is some of an item's own data.
bool belongsTo(const std::string& phonePath, const std::string& owner) {
  // The chat data goes back with the chat app alone.
  if (owner == "wechat" || owner == "com.tencent.mm")
    if (phonePath.rfind(kChatFolder, 0) == 0) return true;
  if (owner == "soundrecorder") return phonePath.find("/Recordings/") != std::string::npos;
  for (int type : {6, 7, 8, 9})
    if (owner == categoryName(type)) return mediaFiles().at(type).count(phonePath) != 0;
  return phonePath.find("/" + owner + ".") != std::string::npos;
}

// The phone path of a media file of the record ("picture/storage/DCIM/a.jpg.enc").
std::string mediaPhonePath(std::string rel) {
  if (rel.ends_with(".enc")) rel.resize(rel.size() - 4);
  return "/storage/emulated/0" + rel.substr(rel.find("/storage/") + 8);
}

class MediaCounts : public Recorder {
 public:
  void restoreMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) override {
    std::lock_guard l(mutex_);
    if (item.moduleState != VLEngineRunning) ends[item.type] = {succeeded, failed};
  }
  std::mutex mutex_;
  std::map<int, std::pair<int64_t, int64_t>> ends;  // type -> (restored, failed) at its end
};

class DamagedRecord : public EngineFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void seedMedia() {
    for (const auto& [type, files] : mediaFiles())
      for (const auto& [path, data] : files) {
        const fs::path host = phone.host(path);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << data;
      }
  }
  void wipePhone() {
    wipePhoneStores();
    fs::remove_all(phone.host(kChatFolder));
    fs::remove_all(phone.host(kChatRestoreFolder));
    for (const auto& [type, files] : mediaFiles())
      for (const auto& f : files) fs::remove(phone.host(f.first));
    fs::remove_all(phone.host("/storage/emulated/0/Tavik/Corvane"));
  }
  // The phone's data the restore gives back: module stores, recordings, chat tars (by their
  // place of backup; a restore puts them in the chat app's restore folder), media.
  std::map<std::string, std::string> phoneData(bool restored) {
    auto out = phoneStores();
    const fs::path chat = phone.host(restored ? kChatRestoreFolder : std::string(kChatFolder) + "/MicroMsg");
    for (const auto& rel : filesBelow(chat)) out[std::string(kChatFolder) + "/MicroMsg/" + rel] = readAll(chat / rel);
    for (const auto& [type, files] : mediaFiles())
      for (const auto& f : files)
        if (fs::exists(phone.host(f.first))) out[f.first] = readAll(phone.host(f.first));
    return out;
  }
  fs::path backUpEverything(const std::string& password) {
    seedMedia();
    VLBackupPlan plan = backupPlan(password);
    for (const auto& [type, files] : mediaFiles()) {
      VLBackupMediaRow row;
      row.type = type;
      for (const auto& [path, data] : files) row.files.push_back({path, static_cast<int64_t>(data.size())});
      plan.media.push_back(row);
    }
    const Outcome b = backup(plan);
    if (!b.stats || !b.stats->failed.empty()) return {};
    return b.stats->recordPath;
  }
  // Restores a record into the wiped phone; the media counts at each category's end.
  std::pair<Outcome, std::map<int, std::pair<int64_t, int64_t>>> restoreInto(const fs::path& record,
                                                                            const std::string& password,
                                                                            VLRestorePlan plan = {}) {
    wipePhone();
    if (plan.recordPath.empty()) plan = restorePlan(record.string(), password);
    auto counts = std::make_shared<MediaCounts>();
    EXPECT_TRUE(VLBackupManager::manager().startRestore(plan, counts));
    EXPECT_TRUE(VLBackupManager::manager().waitIdle(120));
    EXPECT_TRUE(svctest::waitUntil([] { return sim::service::streamsBeingServed() == 0; }));
    std::lock_guard l(counts->mutex_);
    return {counts->outcome(), counts->ends};
  }
  std::set<std::string> announcedSince(size_t before) {
    const auto requests = sim::service::backupRequests(phone.serial());
    std::set<std::string> out;
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].rfind("277 ", 0) == 0) out.insert(requests[i].substr(4));
    return out;
  }
};

// The record's data files: what an item restores. Its description files (the description,
// info.xml, task lists, media databases, check copies, the list of sizes) are left out here.
std::vector<std::string> dataFiles(const fs::path& record) {
  std::vector<std::string> out;
  for (const auto& rel : EngineFixture::filesBelow(record)) {
    if (rel.rfind("check/", 0) == 0 || rel.ends_with(".xml") || rel.find("_MediaInfo.db") != std::string::npos ||
        rel == "backupinfo.ini" || rel == vlrecord::kRecordSizesName || rel.rfind(".tavikdesk-record", 0) == 0)
      continue;
    out.push_back(rel);
  }
  return out;
}

TEST_P(DamagedRecord, EachDamagedFileFailsAloneAndTheRestGoesBackWhole) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  const auto files = dataFiles(record);
  std::set<std::string> owners;
  for (const auto& f : files) owners.insert(ownerOf(f));
  // Every kind of file: media of each category, recordings, chat tars, contacts, system module
  // databases, packages and app data.
  for (const char* f : {"contact.db", "sms.db", "soundrecorder.db", "com.example.notes.apk", "com.example.notes.tar"})
    EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << f;
  EXPECT_EQ(owners, (std::set<std::string>{"picture", "video", "audio", "document", "wechat", "soundrecorder",
                                           "contact", "sms", "calllog", "Memo", "com.example.notes",
                                           "com.tencent.mm"}));

  // Every data file's content is known to the list, whatever road wrote it.
  const auto listText = platform::readWholeFile((record / vlrecord::kRecordSizesName).string());
  ASSERT_TRUE(listText);
  const auto list = vlrecord::readRecordList(*listText);
  ASSERT_TRUE(list);
  for (const auto& f : files) EXPECT_EQ(list->digests.count(f), 1u) << f;

  enum Damage { Emptied, Cut, Changed, Removed };
  const fs::path copy = work / "damaged";
  for (const auto& file : files) {
    for (const Damage damage : {Emptied, Cut, Changed, Removed}) {
      const char* how = damage == Emptied ? "emptied" : damage == Cut ? "cut" : damage == Changed ? "one byte changed" : "removed";
      SCOPED_TRACE(file + " " + how);
      fs::remove_all(copy);
      fs::copy(record, copy, fs::copy_options::recursive);
      if (damage == Removed) {
        fs::remove(copy / file);
      } else if (damage == Changed) {
        // The same size, one byte in the middle another.
        std::fstream f(copy / file, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(fs::file_size(copy / file) / 2);
        f.seekg(at);
        const char c = static_cast<char>(f.get());
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x20));
        ASSERT_TRUE(f.good());
      } else {
        fs::resize_file(copy / file, damage == Emptied ? 0 : fs::file_size(copy / file) / 2);
      }
      const std::string owner = ownerOf(file);
      const size_t requestsBefore = sim::service::backupRequests(phone.serial()).size();

      const auto [r, counts] = restoreInto(copy, password);
      ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
      EXPECT_EQ(r.stats->failed, std::vector<std::string>{owner});
      for (const auto& [item, state] : r.items) EXPECT_EQ(state, item == owner ? VLEngineFailed : VLEngineSucceeded) << item;
      // Everything that is not the damaged item's own is back byte for byte.
      const auto back = phoneData(true);
      for (const auto& [path, data] : whole) {
        if (belongsTo(path, owner)) continue;
        const auto it = back.find(path);
        EXPECT_TRUE(it != back.end() && it->second == data) << path;
      }
      // A damaged media file is not on the phone, and each category's counts add up to its
      // chosen files.
      const bool media = owner == "picture" || owner == "video" || owner == "audio" || owner == "document";
      if (media) {
        EXPECT_FALSE(fs::exists(phone.host(mediaPhonePath(file)))) << mediaPhonePath(file);
      }
      std::map<int, std::pair<int64_t, int64_t>> expectedCounts;
      for (const auto& [type, chosen] : mediaFiles()) {
        const int64_t failed = owner == categoryName(type) ? 1 : 0;
        expectedCounts[type] = {static_cast<int64_t>(chosen.size()) - failed, failed};
      }
      EXPECT_EQ(counts, expectedCounts);
      // With a password the pictures and videos are announced one by one: only those that landed.
      if (!password.empty()) {
        std::set<std::string> expected;
        for (int type : {6, 8})
          for (const auto& f : mediaFiles().at(type))
            if (!media || f.first != mediaPhonePath(file)) expected.insert(f.first);
        EXPECT_EQ(announcedSince(requestsBefore), expected);
      }
    }
  }
  fs::remove_all(copy);
  fs::remove_all(record);
}

// A record made before the list of its files existed restores as it always did.
TEST_P(DamagedRecord, ARecordWithoutTheListOfItsFilesRestoresAsBefore) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  ASSERT_TRUE(fs::remove(record / vlrecord::kRecordSizesName));
  const auto [r, counts] = restoreInto(record, password);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  EXPECT_EQ(phoneData(true), whole);
  fs::remove_all(record);
}

// Chosen files the record cannot give back are each counted failed: one the task list does not
// name, every file of a category whose task list cannot be read, one gone from a plain record.
TEST_P(DamagedRecord, EveryChosenFileIsCounted) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const std::string suffix = password.empty() ? "" : ".enc";
  VLRestorePlan plan = restorePlan(record.string(), password);
  plan.mediaSelection[6] = {"/storage/emulated/0/DCIM/Camera/a.jpg", "/storage/emulated/0/DCIM/Camera/gone.jpg"};
  plan.mediaSelection[8] = {"/storage/emulated/0/Movies/trip.mp4"};
  plan.mediaSelection[7] = {"/storage/emulated/0/Music/song.mp3"};
  plan.mediaSelection[9] = {"/storage/emulated/0/Documents/notes.pdf"};
  if (password.empty()) {
    fs::remove(record / "audio/storage/Music/song.mp3");
  } else {
    std::ofstream(record / "audio.xml", std::ios::trunc) << "<Multimedia><File>";  // no longer XML
  }
  const auto [r, counts] = restoreInto(record, password, plan);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  const std::map<int, std::pair<int64_t, int64_t>> expected = {{6, {1, 1}}, {8, {1, 0}}, {7, {0, 1}}, {9, {1, 0}}};
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(r.items.at("picture"), VLEngineFailed);
  EXPECT_EQ(r.items.at("audio"), VLEngineFailed);
  EXPECT_EQ(r.items.at("video"), VLEngineSucceeded);
  fs::remove_all(record);
}

// The record's own files that speak for an item's files fail that item whole when damaged or
// gone (a media database, a task list), and so does a media folder gone from the record.
TEST_P(DamagedRecord, ADamagedListOrMediaDatabaseFailsItsItemAlone) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  std::map<std::string, std::string> cases = {{"wechatTar/wechat.xml", "wechat"}, {"audio", "audio"}};
  if (!password.empty()) {
    cases["image_MediaInfo.db.enc"] = "picture";
    cases["video.xml"] = "video";
    cases["soundrecorder.xml"] = "soundrecorder";
  }
  const fs::path copy = work / "damaged";
  for (const auto& [file, owner] : cases)
    for (const bool removed : {false, true}) {
      SCOPED_TRACE(file + (removed ? " removed" : " cut"));
      fs::remove_all(copy);
      fs::copy(record, copy, fs::copy_options::recursive);
      const bool folder = fs::is_directory(copy / file);
      if (folder && !removed) continue;
      if (removed) fs::remove_all(copy / file);
      else fs::resize_file(copy / file, fs::file_size(copy / file) - 1);
      const auto [r, counts] = restoreInto(copy, password);
      ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
      EXPECT_EQ(r.stats->failed, std::vector<std::string>{owner});
      // A media folder gone: each of its files counts failed.
      using Counts = std::pair<int64_t, int64_t>;
      if (folder) {
        EXPECT_EQ(counts.count(7) ? counts.at(7) : Counts(-1, -1), Counts(0, 1));
      }
    }
  fs::remove_all(copy);
  fs::remove_all(record);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, DamagedRecord, ::testing::Values("", "Secret123pw"),
                         [](const auto& info) { return info.param.empty() ? "plain" : "password"; });

}  // namespace
