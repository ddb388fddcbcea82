// A record damaged after its backup (a file emptied, cut, changed or removed): with and without a
// password, every kind of file the record holds fails its own item alone, the rest goes back
// byte for byte, the media counts add up to what was chosen, and the phone is told (277) only
// of media files that reached it. A chosen file the record cannot give back is counted failed.
// The record's own files that vouch for the rest (its list of files, the description, the task
// lists, info.xml) are proved too: a record that cannot prove what it holds is refused whole.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/engine/RecordFiles.h"
#include "backup/engine/VLBackupManager.h"
#include "backup/records/VLBackupHeader.h"
#include "backup/records/VLFileCryptoManager.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLRecordSizes.h"
#include "platform/files.h"
#include "sim/BridgeServer.h"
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

class DamagedRecordFixture : public EngineFixture {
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
  size_t requestCount() { return sim::service::backupRequests(phone.serial()).size(); }
  // A fresh copy of the record to damage.
  fs::path copyOf(const fs::path& record) {
    const fs::path copy = work / "damaged";
    fs::remove_all(copy);
    fs::copy(record, copy, fs::copy_options::recursive);
    return copy;
  }

  // Restores a copy of the record in which each of `damaged` (data files of distinct items) is
  // damaged alike, and checks that exactly their items fail: everything else back byte for
  // byte, each category's counts adding up to its files, and only the media files that landed
  // announced (277). The announcements come only with a password: a plain record's pictures and
  // videos go back without their media database, and then none is announced at all.
  void restoreDamaged(const fs::path& record, const std::string& password, const std::map<std::string, std::string>& whole,
                      const std::vector<std::string>& damaged, const std::function<void(const fs::path&)>& damage) {
    const fs::path copy = copyOf(record);
    std::set<std::string> owners;
    for (const auto& file : damaged) {
      damage(copy / file);
      owners.insert(ownerOf(file));
    }
    const size_t requestsBefore = requestCount();
    const auto [r, counts] = restoreInto(copy, password);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_EQ(std::set<std::string>(r.stats->failed.begin(), r.stats->failed.end()), owners);
    for (const auto& [item, state] : r.items) EXPECT_EQ(state, owners.count(item) ? VLEngineFailed : VLEngineSucceeded) << item;
    // Everything that is not a damaged item's own is back byte for byte.
    const auto back = phoneData(true);
    for (const auto& [path, data] : whole) {
      if (std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return belongsTo(path, o); })) continue;
      const auto it = back.find(path);
      EXPECT_TRUE(it != back.end() && it->second == data) << path;
    }
    // A damaged media file is not on the phone, and each category's counts add up to its files;
    // a category whose task list is damaged has every file failed.
    std::set<std::string> lost;
    std::map<int, int64_t> failedOf;
    for (const auto& file : damaged)
      for (int type : {6, 7, 8, 9}) {
        if (ownerOf(file) != categoryName(type)) continue;
        std::vector<std::string> gone;
        if (file.ends_with(".xml")) {
          for (const auto& f : mediaFiles().at(type)) gone.push_back(f.first);
        } else {
          gone.push_back(mediaPhonePath(file));
        }
        for (const auto& path : gone) {
          lost.insert(path);
          ++failedOf[type];
          EXPECT_FALSE(fs::exists(phone.host(path))) << path;
        }
      }
    std::map<int, std::pair<int64_t, int64_t>> expectedCounts;
    for (const auto& [type, chosen] : mediaFiles())
      expectedCounts[type] = {static_cast<int64_t>(chosen.size()) - failedOf[type], failedOf[type]};
    EXPECT_EQ(counts, expectedCounts);
    std::set<std::string> announced;
    if (!password.empty())
      for (int type : {6, 8})
        for (const auto& f : mediaFiles().at(type))
          if (!lost.count(f.first)) announced.insert(f.first);
    EXPECT_EQ(announcedSince(requestsBefore), announced);
  }
};

class DamagedRecord : public DamagedRecordFixture, public ::testing::WithParamInterface<std::string> {};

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

enum class Damage { Emptied, Cut, Changed, Removed };

// Damages one file of the record.
void damageFile(const fs::path& file, Damage damage) {
  if (damage == Damage::Removed) {
    fs::remove(file);
  } else if (damage == Damage::Changed) {
    // The same size, one byte in the middle another.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
    f.seekg(at);
    const char c = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x20));
    ASSERT_TRUE(f.good());
  } else {
    fs::resize_file(file, damage == Damage::Emptied ? 0 : fs::file_size(file) / 2);
  }
}

// The data files in groups of a few, no two of one item in a group: each group is damaged in
// one copy of the record and restored once.
std::vector<std::vector<std::string>> inGroups(const std::vector<std::string>& files, size_t most) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& f : files) {
    auto fits = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::string>& g) {
      return g.size() < most &&
             std::none_of(g.begin(), g.end(), [&](const std::string& o) { return ownerOf(o) == ownerOf(f); });
    });
    if (fits == groups.end()) fits = groups.insert(groups.end(), std::vector<std::string>{});
    fits->push_back(f);
  }
  return groups;
}

// Changes a task list in place, its size kept: the first letter or digit inside its first `tag`
// element, changed for another of its kind.
std::function<void(const fs::path&)> changeIn(const char* tag) {
  return [=](const fs::path& file) {
    auto text = platform::readWholeFile(file.string());
    ASSERT_TRUE(text);
    const size_t at = text->find(std::string("<") + tag + ">");
    ASSERT_NE(at, std::string::npos) << tag;
    size_t c = at + std::strlen(tag) + 2;
    while (c < text->size() && !std::isalnum(static_cast<unsigned char>((*text)[c]))) ++c;
    ASSERT_LT(c, text->size());
    char& ch = (*text)[c];
    ch = ch == '0' ? '1' : ch == 'a' ? 'b' : std::isdigit(static_cast<unsigned char>(ch)) ? '0' : 'a';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *text;
  };
}

// One kind of damage to every data file of one backup, with or without a password.
class DamagedFile : public DamagedRecordFixture,
                    public ::testing::WithParamInterface<std::tuple<std::string, Damage>> {};

TEST_P(DamagedFile, FailsItsItemAloneAndTheRestGoesBackWhole) {
  const auto [password, damage] = GetParam();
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

  // Every file's content is known to the list, whatever road wrote it.
  const auto listText = platform::readWholeFile((record / vlrecord::kRecordSizesName).string());
  ASSERT_TRUE(listText);
  const auto list = vlrecord::readRecordList(*listText);
  ASSERT_TRUE(list);
  for (const auto& f : filesBelow(record)) {
    if (f == vlrecord::kRecordSizesName || f.rfind("check/", 0) == 0 || f.rfind(".tavikdesk-record", 0) == 0) continue;
    EXPECT_TRUE(list->find(f) && list->find(f)->hasDigest) << f;
  }

  for (const auto& group : inGroups(files, 3)) {
    std::string names;
    for (const auto& f : group) names += f + " ";
    SCOPED_TRACE(names);
    restoreDamaged(record, password, whole, group, [damage](const fs::path& f) { damageFile(f, damage); });
  }
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfDamage, DamagedFile,
                         ::testing::Combine(::testing::Values("", "Secret123pw"),
                                            ::testing::Values(Damage::Emptied, Damage::Cut, Damage::Changed,
                                                              Damage::Removed)),
                         [](const auto& info) {
                           const Damage d = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).empty() ? "plain_" : "password_") +
                                  (d == Damage::Emptied ? "emptied" : d == Damage::Cut ? "cut"
                                                                      : d == Damage::Changed ? "changed" : "removed");
                         });

// A record an earlier version made, before the list of its files existed, restores as it always did.
TEST_P(DamagedRecord, ARecordWithoutTheListOfItsFilesRestoresAsBefore) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  asAnEarlierVersionMadeIt(record);
  const auto [r, counts] = restoreInto(record, password);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  EXPECT_EQ(phoneData(true), whole);
  fs::remove_all(record);
}

// Chosen files the record cannot give back are each counted failed: one the task list does not
// name, every chosen file of a category whose task list cannot be read (two chosen, so "one" and
// "every" differ), one gone from a plain record.
TEST_P(DamagedRecord, EveryChosenFileIsCounted) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const std::string suffix = password.empty() ? "" : ".enc";
  VLRestorePlan plan = restorePlan(record.string(), password);
  plan.mediaSelection[6] = {"/storage/emulated/0/DCIM/Camera/a.jpg", "/storage/emulated/0/DCIM/Camera/gone.jpg"};
  plan.mediaSelection[8] = {"/storage/emulated/0/Movies/trip.mp4"};
  plan.mediaSelection[7] = {"/storage/emulated/0/Music/song.mp3", "/storage/emulated/0/Music/gone.mp3"};
  plan.mediaSelection[9] = {"/storage/emulated/0/Documents/notes.pdf"};
  if (password.empty()) {
    fs::remove(record / "audio/storage/Music/song.mp3");
  } else {
    std::ofstream(record / "audio.xml", std::ios::trunc) << "<Multimedia><File>";  // no longer XML
  }
  const auto [r, counts] = restoreInto(record, password, plan);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  const std::map<int, std::pair<int64_t, int64_t>> expected = {{6, {1, 1}}, {8, {1, 0}}, {7, {0, 2}}, {9, {1, 0}}};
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

// The files that vouch for the record as a whole: its list of files gone, cut or with a line
// altered, its description with one digit changed (the same size) or info.xml changed. The
// record is refused before the phone is asked anything, with the error the restore page shows
// for it.
TEST_P(DamagedRecord, ARecordThatCannotProveWhatItHoldsIsRefusedWhole) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const fs::path list = record / vlrecord::kRecordSizesName;
  const auto listText = platform::readWholeFile(list.string());
  ASSERT_TRUE(listText);
  const auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  // One digit of a value the description holds, the same size.
  const auto descriptionDigit = [&](const fs::path& r) {
    const std::string ini = (r / vlrecord::kDescriptionName).string();
    auto dic = VLIniDictionary::initWithIni(ini);
    ASSERT_TRUE(dic);
    const char* key = password.empty() ? "backup_time" : "image_iv";
    std::string value = dic->valueForKey(key, "headerinfo").value_or("");
    const size_t digit = value.find_first_of("0123456789");
    ASSERT_NE(digit, std::string::npos) << key;
    value[digit] = value[digit] == '1' ? '2' : '1';
    ASSERT_TRUE(dic->setValue(value, key, "headerinfo"));
    ASSERT_TRUE(dic->saveAs(ini));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"list removed", [](const fs::path& r) { fs::remove(r / vlrecord::kRecordSizesName); }, kRecordDamaged},
      {"list cut to half",
       [&](const fs::path& r) { write(r / vlrecord::kRecordSizesName, listText->substr(0, listText->size() / 2)); },
       kRecordDamaged},
      {"one line of the list altered",
       [&](const fs::path& r) {
         std::string t = *listText;
         const size_t line = t.find("\tsms.db\t");
         ASSERT_NE(line, std::string::npos);
         const size_t start = t.rfind('\n', line) + 1;
         t[start] = t[start] == '1' ? '2' : '1';
         write(r / vlrecord::kRecordSizesName, t);
       },
       kRecordDamaged},
      {"a digit of the description", descriptionDigit, kRecordDamaged},
      {"one byte of info.xml", [](const fs::path& r) { damageFile(r / "info.xml", Damage::Changed); },
       kRecordInfoXmlMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copyOf(record);
    c.damage(copy);
    const size_t before = requestCount();
    const auto [r, counts] = restoreInto(copy, password);
    ASSERT_TRUE(r.error) << "the restore ran";
    EXPECT_EQ(r.error->description, c.error);
    EXPECT_FALSE(r.stats);
    EXPECT_EQ(requestCount(), before) << "the phone was asked";
    EXPECT_TRUE(counts.empty());
  }
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

// A file the record's list does not name is none its backup wrote, and the record cannot vouch
// for it: put beside the media, among the recordings, as app data under the name the restore
// would take before the app's own (".db" before ".tar"), or inside a folder that took a
// picture's place, it fails its item and none of its bytes reach the phone.
TEST_P(DamagedRecord, AFileTheListDoesNotNameFailsItsItemAndNeverReachesThePhone) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const std::string enc = password.empty() ? "" : ".enc";
  const std::string planted = "bytes no backup wrote";
  struct Case {
    std::string file;
    std::string replaced;  // a file of the record removed first ("" for none)
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"picture/storage/DCIM/Camera/extra.jpg" + enc, "", "picture"},
      {"soundrecorder/storage/extra.m4a", "", "soundrecorder"},
      {"com.example.notes.db", "", "com.example.notes"},
      {"picture/storage/DCIM/Camera/b.jpg" + enc + "/inner.jpg" + enc, "picture/storage/DCIM/Camera/b.jpg" + enc,
       "picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path copy = copyOf(record);
    if (!c.replaced.empty()) {
      ASSERT_TRUE(fs::remove(copy / c.replaced));
    }
    fs::create_directories((copy / c.file).parent_path());
    std::ofstream(copy / c.file, std::ios::binary) << planted;
    const auto [r, counts] = restoreInto(copy, password);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_EQ(r.stats->failed, std::vector<std::string>{c.owner});
    const fs::path storage = phone.host("/storage/emulated/0");
    for (const auto& f : filesBelow(storage)) {
      if (readAll(storage / f) != planted) continue;
      ADD_FAILURE() << "on the phone: " << f;
      fs::remove(storage / f);  // the next case starts without it
    }
  }
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

// A file changed in place after its check, while its first push waits for the phone's answer: the
// phone refuses that push, and the push that goes again reads the file anew. What it reads is no
// longer what the record's list says: it never reaches the phone, and the file fails (info.xml
// fails the restore; a picture fails its category, counted failed).
TEST_P(DamagedRecord, AFileChangedAfterItsCheckNeverReachesThePhone) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const std::string enc = password.empty() ? "" : ".enc";
  const std::string picture = "/storage/emulated/0/DCIM/Camera/a.jpg";
  auto settings = VLBackupManager::manager().settings();
  const auto usual = settings;
  settings.pushRetrySeconds = 0.01;
  VLBackupManager::manager().setSettings(settings);
  struct Case {
    std::string file;
    bool mediaOnly;
  };
  for (const Case& c : {Case{"info.xml", false}, Case{"picture/storage/DCIM/Camera/a.jpg" + enc, true}}) {
    SCOPED_TRACE(c.file);
    const fs::path copy = copyOf(record);
    VLRestorePlan plan = restorePlan(copy.string(), password);
    if (c.mediaOnly) {
      plan.mediaOnly = true;
      plan.mediaSelection = {{6, {picture}}, {7, {}}, {8, {}}, {9, {}}};
    }
    wipePhone();
    // The first push the phone takes is refused, its answer held until the file was changed.
    ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
      p.faults.syncPushFailCount = 1;
      p.faults.syncHeldPushAnswer = 1;
      return true;
    }));
    auto counts = std::make_shared<MediaCounts>();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(plan, counts));
    const bool held = svctest::waitUntil([&] { return sim::heldAnswers(phone.serial()) > 0; });
    const std::string before = readAll(copy / c.file);
    damageFile(copy / c.file, Damage::Changed);
    const std::string changed = readAll(copy / c.file);
    ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
      p.faults.syncHeldPushAnswer = 0;
      p.faults.syncPushFailCount = 0;
      return true;
    }));
    EXPECT_TRUE(VLBackupManager::manager().waitIdle(120));
    EXPECT_TRUE(svctest::waitUntil([] { return sim::service::streamsBeingServed() == 0; }));
    ASSERT_TRUE(held) << "no push was held";
    ASSERT_NE(before, changed);
    const Outcome r = counts->outcome();
    if (c.mediaOnly) {
      EXPECT_EQ(r.stats ? r.stats->failed : std::vector<std::string>{"no outcome"}, std::vector<std::string>{"picture"});
      std::lock_guard l(counts->mutex_);
      EXPECT_EQ(counts->ends, (std::map<int, std::pair<int64_t, int64_t>>{{6, {0, 1}}}));
      EXPECT_FALSE(fs::exists(phone.host(picture)));
    } else {
      EXPECT_EQ(r.error ? r.error->description : "the restore ran", kRecordInfoXmlMissing);
    }
    // Nothing of what the file now holds is on the phone.
    const fs::path storage = phone.host("/storage/emulated/0");
    for (const auto& f : filesBelow(storage)) EXPECT_FALSE(readAll(storage / f) == changed) << "on the phone: " << f;
  }
  VLBackupManager::manager().setSettings(usual);
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

// A task list changed in place, its size kept (one digit of an IV, one letter of a path), would
// read as another list: the item it speaks for fails whole, none of its files is announced, and
// the rest goes back byte for byte. Without a password only the chat data has one.
TEST_P(DamagedRecord, ASameSizeChangeToATaskListFailsItsItemAlone) {
  const std::string password = GetParam();
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  std::vector<std::string> lists;
  for (const auto& f : filesBelow(record))
    if (f.ends_with(".xml") && f != "info.xml" && f.rfind("check/", 0) != 0) lists.push_back(f);
  EXPECT_EQ(lists.size(), password.empty() ? 1u : 6u);
  for (const auto& list : lists)
    for (const bool iv : {true, false}) {
      SCOPED_TRACE(list + (iv ? " IV digit" : " path letter"));
      restoreDamaged(record, password, whole, {list}, changeIn(iv ? "Iv" : "Path"));
    }
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

class DamagedEncryptedRecord : public DamagedRecordFixture {};

// A whole category restored without a choice counts every file its folder holds: one that no
// task of a record of an earlier version names (its entry gone, or its path altered) cannot be
// read back and counts failed, never passed over.
TEST_F(DamagedEncryptedRecord, EveryFileOfAWholeCategoryIsCounted) {
  const std::string password = "Secret123pw";
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    int type;
    std::pair<int64_t, int64_t> counts;
  };
  const auto edit = [](const fs::path& file, const std::function<void(std::string&)>& change) {
    auto text = platform::readWholeFile(file.string());
    ASSERT_TRUE(text);
    change(*text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *text;
  };
  const std::vector<Case> cases = {
      {"b.jpg's entry gone from picture.xml",
       [&](const fs::path& r) {
         edit(r / "picture.xml", [](std::string& t) {
           const size_t at = t.find("b.jpg");
           ASSERT_NE(at, std::string::npos);
           const size_t from = t.rfind("<File", at), to = t.find("</File>", at);
           ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
           t.erase(from, to + 7 - from);
         });
       },
       6, {1, 1}},
      // One letter of the song's path: the entry names no place a restore takes.
      {"the song's path altered in audio.xml",
       [&](const fs::path& r) {
         edit(r / "audio.xml", [](std::string& t) {
           const size_t at = t.find("storage");
           ASSERT_NE(at, std::string::npos);
           t[at + 4] = 'b';
         });
       },
       7, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copyOf(record);
    asAnEarlierVersionMadeIt(copy);
    c.damage(copy);
    const auto [r, counts] = restoreInto(copy, password);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_EQ(r.stats->failed, std::vector<std::string>{categoryName(c.type)});
    ASSERT_TRUE(counts.count(c.type));
    EXPECT_EQ(counts.at(c.type), c.counts);
  }
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

// A task list changed in place after its last check and before its tasks are read from it
// (another program's write, a fault of the disk): the tasks read are those of the bytes the check
// passed, or none. The item it speaks for fails whole (each of its media files counted failed),
// the rest goes back byte for byte, and no file decrypted with a task nobody checked reaches the
// phone.
TEST_F(DamagedEncryptedRecord, ATaskListChangedAfterItsCheckIsNotRead) {
  const std::string password = "Secret123pw";
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  // How often a restore checks each task list as it opens it: the list is changed as the last of
  // those checks has passed.
  std::mutex mutex;
  std::map<std::string, int> checks;
  std::string changed;
  int seen = 0;
  recordfiles::setOpenedObserverForTesting([&](const recordfiles::RecordFile& file) {
    if (!file.name().ends_with(".xml") || !file.proved()) return;
    std::lock_guard l(mutex);
    if (changed.empty()) ++checks[file.name()];
    else if (file.name() == changed && ++seen == checks[changed]) changeIn("Iv")(work / "damaged" / changed);
  });
  restoreDamaged(record, password, whole, {}, [](const fs::path&) {});
  checks.erase("info.xml");
  EXPECT_EQ(checks.size(), 6u);
  for (const auto& [list, times] : checks) {
    SCOPED_TRACE(list);
    {
      std::lock_guard l(mutex);
      changed = list;
      seen = 0;
    }
    restoreDamaged(record, password, whole, {list}, [](const fs::path&) {});
    std::lock_guard l(mutex);
    EXPECT_EQ(seen, times);
  }
  recordfiles::setOpenedObserverForTesting(nullptr);
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

// The description rewritten in place after the restore read and proved it, the password keys of
// another password in it: the password is held to the keys of the bytes that were proved. The
// record's own password restores it whole; the other one is refused before the phone is asked
// anything.
TEST_F(DamagedEncryptedRecord, ThePasswordIsHeldToTheDescriptionThatWasChecked) {
  const std::string password = "Secret123pw", other = "Other456pw";
  const fs::path record = backUpEverything(password);
  ASSERT_FALSE(record.empty());
  const auto whole = phoneData(false);
  // The description with the keys of the other password.
  auto dic = VLIniDictionary::initWithIni((record / vlrecord::kDescriptionName).string());
  ASSERT_TRUE(dic);
  VLBackupHeader keys;
  ASSERT_TRUE(VLFileCryptoManager(std::nullopt).applyUserPassword(other, keys));
  ASSERT_TRUE(dic->setValue(*keys.pwdsalt_iv, "pwdsalt_iv", "headerinfo") &&
              dic->setValue(*keys.pwdsalt, "pwdsalt", "headerinfo") &&
              dic->setValue(*keys.password, "password", "headerinfo"));
  ASSERT_TRUE(dic->saveAs((work / "other.ini").string()));
  const std::string otherKeys = readAll(work / "other.ini");
  // The record's list of its files is opened once the description was read and proved.
  fs::path rewritten;
  recordfiles::setOpenedObserverForTesting([&](const recordfiles::RecordFile& file) {
    if (file.name() != vlrecord::kRecordSizesName || rewritten.empty()) return;
    std::ofstream(rewritten / vlrecord::kDescriptionName, std::ios::binary | std::ios::trunc) << otherKeys;
    rewritten.clear();
  });
  for (const std::string& given : {password, other}) {
    SCOPED_TRACE(given);
    const fs::path copy = copyOf(record);
    rewritten = copy;
    const size_t before = requestCount();
    const auto [r, counts] = restoreInto(copy, given);
    EXPECT_TRUE(rewritten.empty()) << "the description was not rewritten";
    if (given == password) {
      EXPECT_TRUE(r.stats && r.stats->failed.empty()) << (r.error ? r.error->description : "failed items");
      EXPECT_EQ(phoneData(true), whole);
    } else {
      EXPECT_EQ(r.error ? r.error->description : "the restore ran", "wrong password");
      EXPECT_EQ(requestCount(), before) << "the phone was asked";
    }
  }
  recordfiles::setOpenedObserverForTesting(nullptr);
  fs::remove_all(work / "damaged");
  fs::remove_all(record);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, DamagedRecord, ::testing::Values("", "Secret123pw"),
                         [](const auto& info) { return info.param.empty() ? "plain" : "password"; });

}  // namespace

