#include "backup/records/VLBackFileManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "backup/records/VLRecordSizes.h"
#include "backup/records/support/RecordFiles.h"
#include "common/wait.h"
#include "platform/crypto.h"
#include "platform/standard_folders.h"
#include "common/file_size_limit.h"

using tavik_test::asciiAsUtf16le;
using tavik_test::ScratchDir;
using tavik_test::writeFile;
namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& text) { return platform::hexEncode(*platform::sha256(platform::asBytes(text))); }

std::string description(const std::string& time, const std::string& phoneId, bool withApps) {
  std::string text = "[headerinfo]\nbackup_time=" + time + "\nisencypt=1\nmdataisencypt=1\nphone_name=Tavik\n"
                     "protuct_model=T1\nphone_id=" + phoneId + "\n\n[overview]\ncontact_info=Phone,\n";
  if (withApps) text += "app_info=com.a,\n";
  text += "\n[Phone]\ncontact_count=12\n\n[com.a]\napk_size=5\n\n";
  return asciiAsUtf16le(text);
}

struct Store {
  ScratchDir dir{"store"};
  VLBackFileManager store{(dir.path / "root").string()};
  Store() {
    store.setPhoneProvider([] { return std::optional<VLBackupPhone>(VLBackupPhone{"SER1", "Tavik T1", "T1"}); });
  }
  fs::path root() const { return dir.path / "root"; }
};

// A folder of records as backups and damage leave them.
void makeRecords(const fs::path& root) {
  // A: module backup of the connected phone, with contacts and an app.
  writeFile(root / "A" / "backupinfo.ini", description("2024-05-06 07:08:09", sha256Hex("SER1"), true));
  for (const char* f : {"info.xml", "contact.db", "com.a.apk"}) writeFile(root / "A" / f, "x");
  // B: newer, described by JSON and ini: the JSON wins.
  writeFile(root / "B" / "info.xml", "x");
  writeFile(root / "B" / "backupinfo.ini", description("2020-01-01 00:00:00", "other", false));
  writeFile(root / "B" / "backupinfo.json",
            R"({"headerinfo": {"backup_time": "2025-01-02 03:04:05abc", "phone_name": "Old", "protuct_model": "T0"},
                "systemItems": [{"module_name": "sms", "total_count": 3, "backupStatus": 3}]})");
  // C: media only, with a time too short to be one: listed last.
  writeFile(root / "C" / "backupinfo.ini", asciiAsUtf16le("[headerinfo]\nbackup_time=abc\n"));
  fs::create_directories(root / "C" / "video");
  // D: "info.xml" alone, not made by this program.
  writeFile(root / "D" / "info.xml", "x");
  // E: made by this program and left incomplete.
  writeFile(root / "T1_2024-05-06 07.08.09" / VLBackFileManager::kRecordMarker, "");
  // F: a description that can't be read.
  writeFile(root / "F" / "info.xml", "x");
  writeFile(root / "F" / "backupinfo.ini", "\xFF\xFE\x00");
  writeFile(root / "file.txt", "not a record");
}

}  // namespace

TEST(VLBackFileManager, ListsRecordsNewestFirstMatchedToThePhone) {
  Store s;
  makeRecords(s.root());
  s.store.setCurrentBackupDir("/running/backup");
  s.store.setCurrentRestorePath("/running/restore");
  std::vector<std::string> unreadable;
  auto records = s.store.canRestoreFolderPaths(&unreadable);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ(fs::path((*records)[0]->folderPath).filename(), "B");
  EXPECT_EQ(fs::path((*records)[1]->folderPath).filename(), "A");
  EXPECT_EQ(fs::path((*records)[2]->folderPath).filename(), "C");
  EXPECT_EQ(unreadable, std::vector<std::string>{(s.root() / "F").string()});
  // Listing leaves the running backup and restore alone.
  EXPECT_EQ(s.store.currentBackupDir(), "/running/backup");
  EXPECT_EQ(s.store.currentRestorePath(), "/running/restore");

  const auto& b = *(*records)[0];
  EXPECT_EQ(fs::path(b.profilePath).filename(), "backupinfo.json");
  ASSERT_TRUE(b.backupDate);  // parsed once its three extra characters are dropped
  EXPECT_EQ(VLBackFileManager::formatDate(*b.backupDate), "2025-01-02 03:04:05");
  EXPECT_FALSE(b.isCurrentDeviceRecord);

  const auto& a = *(*records)[1];
  EXPECT_TRUE(a.isCurrentDeviceRecord);
  EXPECT_TRUE(a.isencrypt && a.isencryptMetadata);
  EXPECT_EQ(a.infoPath, (s.root() / "A" / "info.xml").string());
  EXPECT_EQ(a.suggestName, "2024-05-06 07:08 Tavik  (T1)");
  EXPECT_EQ(a.brand, "Tavik");
  EXPECT_EQ(a.marketing_name, "T1");
  EXPECT_GT(a.fileSize, 0u);
  ASSERT_EQ(a.restoreOverView.size(), 2u);  // contacts first, then apps
  EXPECT_EQ(a.restoreOverView[0]->category, 0u);
  EXPECT_EQ(a.restoreOverView[0]->count, 12u);
  EXPECT_EQ(a.restoreOverView[1]->category, 11u);

  const auto& c = *(*records)[2];
  EXPECT_FALSE(c.backupDate);
  EXPECT_TRUE(c.infoPath.empty());

  // Filters by the model the records name.
  EXPECT_EQ(s.store.backupRecordsFilteredByDeviceModel(std::string("T1")).size(), 1u);
  EXPECT_EQ(s.store.backupRecordsFilteredByDeviceModel(std::nullopt).size(), 3u);
  EXPECT_EQ(s.store.backupRecordsWithCurrentDevice()->size(), 0u);  // "Tavik T1" ends no record's model
  EXPECT_EQ(*VLBackFileManager::filterBackupFolderByRroductName("T1", {"x_T1_y", "T2"}), std::vector<std::string>{"x_T1_y"});
  EXPECT_FALSE(VLBackFileManager::filterBackupFolderByRroductName("", {"x"}));
}

// A record this version made proves what it holds by its sealed list of files, which names its
// description too; one whose list is gone, cut or altered, or whose description is not the one
// written, is listed as damaged. A record of another version without a list is not, nor one whose
// whole list is of the earlier, unsealed form (an earlier build of this version wrote it).
TEST(VLBackFileManager, ARecordThatCannotProveWhatItHoldsIsListedAsDamaged) {
  Store s;
  const auto ini = [](const std::string& version) {
    return asciiAsUtf16le("[headerinfo]\ncorvaneversion=" + version + "\nbackup_time=2024-05-06 07:08:09\n\n"
                          "[overview]\ncontact_info=Phone,\n\n[Phone]\ncontact_count=1\n\n");
  };
  const std::string ours = ini(vlrecord::thisProgramVersion());
  const auto make = [&](const std::string& name, const std::string& description, bool list) {
    const fs::path r = s.root() / name;
    writeFile(r / "info.xml", "x");
    writeFile(r / "contact.db", "contacts");
    if (list) {
      ASSERT_TRUE(vlrecord::saveRecordSizes(r.string(), {}, ours));
    }
    writeFile(r / "backupinfo.ini", description);
  };
  make("whole", ours, true);
  make("no list", ours, false);
  make("earlier version", ini("0.0.9"), false);
  make("other description", ini(std::string(vlrecord::thisProgramVersion()) + "x"), true);
  make("cut list", ours, true);
  make("earlier build's list", ours, false);
  writeFile(s.root() / "earlier build's list" / vlrecord::kRecordSizesName,
            "tavik record files 2\n8\tcontact.db\nend 1\n");
  const fs::path cut = s.root() / "cut list" / vlrecord::kRecordSizesName;
  fs::resize_file(cut, fs::file_size(cut) / 2);
  const auto records = s.store.canRestoreFolderPaths();
  ASSERT_TRUE(records);
  std::map<std::string, bool> damaged;
  for (const auto& r : *records) damaged[fs::path(r->folderPath).filename().string()] = r->damaged;
  EXPECT_EQ(damaged, (std::map<std::string, bool>{{"whole", false},
                                                  {"no list", true},
                                                  {"earlier version", false},
                                                  {"other description", true},
                                                  {"cut list", true},
                                                  {"earlier build's list", false}}));
}

// A description that changes while a listing reads it (another program's write, a fault of the
// disk): what the listing shows of a record and whether it calls it damaged come from one read of
// it. The description the backup wrote, rewritten as another once read, shows as itself and
// whole; another one, rewritten as the one the backup wrote, shows as itself and damaged.
TEST(VLBackFileManager, ARecordIsShownAndCheckedFromOneReadOfItsDescription) {
  Store s;
  const auto ini = [](const std::string& phone) {
    return asciiAsUtf16le("[headerinfo]\ncorvaneversion=" + std::string(vlrecord::thisProgramVersion()) +
                          "\nbackup_time=2024-05-06 07:08:09\nphone_name=" + phone +
                          "\n\n[overview]\ncontact_info=Phone,\n\n[Phone]\ncontact_count=1\n\n");
  };
  const std::string written = ini("Tavik"), other = ini("Forged");
  struct Case {
    const char* name;
    const std::string& before;
    const std::string& after;
    const char* shown;
    bool damaged;
  };
  for (const Case& c : {Case{"the written one, then another", written, other, "Tavik", false},
                        Case{"another, then the written one", other, written, "Forged", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path r = s.root() / "record";
    fs::remove_all(r);
    writeFile(r / "info.xml", "x");
    writeFile(r / "contact.db", "contacts");
    ASSERT_TRUE(vlrecord::saveRecordSizes(r.string(), {}, written));
    writeFile(r / "backupinfo.ini", c.before);
    VLBackFileManager::setDescriptionReadObserverForTesting([&](const std::string& path) { writeFile(path, c.after); });
    const auto records = s.store.canRestoreFolderPaths();
    VLBackFileManager::setDescriptionReadObserverForTesting(nullptr);
    ASSERT_TRUE(records && records->size() == 1u);
    EXPECT_EQ((*records)[0]->brand, c.shown);
    EXPECT_EQ((*records)[0]->damaged, c.damaged);
  }
}

// A list of files this computer cannot keep for its checks now (its temporary folder refuses to
// grow) says nothing of the record: the listing does not call it damaged, while a cut list still is.
TEST(VLBackFileManager, ARecordWhoseListCannotBeKeptNowIsNotListedAsDamaged) {
  Store s;
  const std::string description =
      asciiAsUtf16le("[headerinfo]\ncorvaneversion=" + std::string(vlrecord::thisProgramVersion()) +
                     "\nbackup_time=2024-05-06 07:08:09\n\n[overview]\ncontact_info=Phone,\n\n[Phone]\ncontact_count=1\n\n");
  vlrecord::RecordSizes sizes;
  for (int i = 0; i < 20000; ++i) sizes["picture/storage/" + std::to_string(i) + ".jpg"] = static_cast<uint64_t>(i);
  sizes[vlrecord::kDescriptionName] = description.size();
  const vlrecord::RecordDigests digests{
      {vlrecord::kDescriptionName,
       platform::hexEncode(platform::sha256(std::vector<uint8_t>(description.begin(), description.end())).value())}};
  for (const char* name : {"many", "cut"}) {
    const fs::path r = s.root() / name;
    writeFile(r / "info.xml", "x");
    writeFile(r / vlrecord::kRecordSizesName, vlrecord::recordSizesText(sizes, digests));
    writeFile(r / "backupinfo.ini", description);
  }
  const fs::path cut = s.root() / "cut" / vlrecord::kRecordSizesName;
  fs::resize_file(cut, fs::file_size(cut) / 2);
  const auto listed = [&] {
    std::map<std::string, bool> damaged;
    const auto records = s.store.canRestoreFolderPaths();
    EXPECT_TRUE(records);
    if (records)
      for (const auto& r : *records) damaged[fs::path(r->folderPath).filename().string()] = r->damaged;
    return damaged;
  };
  testcommon::FileSizeLimit full(64 << 10);
  ASSERT_TRUE(full.ok());
  const auto whileFull = listed();
  full.lift();
  const std::map<std::string, bool> expected{{"many", false}, {"cut", true}};
  EXPECT_EQ(whileFull, expected);
  EXPECT_EQ(listed(), expected);
}

TEST(VLBackFileManager, RemovesOnlyBrokenFoldersThisProgramMade) {
  Store s;
  makeRecords(s.root());
  // Named like a record folder, but without the mark: someone else's.
  writeFile(s.root() / "T1_2023-01-02 03.04.05" / "info.xml", "x");
  s.store.filterCanRestoreWithPath(s.root().string(), false);
  EXPECT_TRUE(fs::exists(s.root() / "T1_2024-05-06 07.08.09"));
  auto records = s.store.filterCanRestoreWithPath(s.root().string(), true);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 3u);
  EXPECT_FALSE(fs::exists(s.root() / "T1_2024-05-06 07.08.09"));
  EXPECT_TRUE(fs::exists(s.root() / "D"));  // no marker: not ours
  EXPECT_TRUE(fs::exists(s.root() / "T1_2023-01-02 03.04.05" / "info.xml"));  // no marker, whatever its name
  EXPECT_TRUE(fs::exists(s.root() / "F"));  // unreadable, not broken
  // A marked folder with a name of another form stays too.
  writeFile(s.root() / "Documents" / VLBackFileManager::kRecordMarker, "");
  s.store.filterCanRestoreWithPath(s.root().string(), true);
  EXPECT_TRUE(fs::exists(s.root() / "Documents"));
}

TEST(VLBackFileManager, EmptyOrMissingRoot) {
  Store s;
  EXPECT_FALSE(s.store.filterCanRestoreWithPath((s.dir.path / "nowhere").string(), false));
  writeFile(s.root() / "only-a-file", "x");
  auto records = s.store.canRestoreFolderPaths();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
}

TEST(VLBackFileManager, NewBackupFoldersAreNamedAndNeverShared) {
  Store s;
  const time_t when = *VLBackFileManager::parseDate("2024-05-06 07:08:09");
  nlohmann::json info = {{"createTime", when}};
  std::string first = s.store.createBackupDiretioryWithExtendedInfo(info);
  EXPECT_EQ(first, (s.root() / "Tavik T1_2024-05-06 07.08.09").string());
  EXPECT_EQ(s.store.createBackupDiretioryWithExtendedInfo(std::nullopt), first);  // same run, same folder
  EXPECT_EQ(s.store.backupDate(), when);
  EXPECT_EQ(s.store.profileInIPath(), (fs::path(first) / "backupinfo.ini").string());
  EXPECT_TRUE(fs::exists(fs::path(first) / VLBackFileManager::kRecordMarker));
  // The start time travels in the folder's attribute where the file system keeps them.
  if (auto attr = VLBackFileManager::getExtendedAttributeOfFilePath(first)) {
    EXPECT_EQ((*attr)["createTime"], when);
  }

  // A second backup of the same phone in the same second gets its own folder.
  s.store.setCurrentBackupDir(std::nullopt);
  std::string second = s.store.createBackupDiretioryWithExtendedInfo(info);
  EXPECT_NE(second, first);
  EXPECT_TRUE(VLBackFileManager::isRecordFolderName(fs::path(second).filename().string()));

  // A phone without a name: the time alone; a name with a separator stays inside the root.
  s.store.setCurrentBackupDir(std::nullopt);
  s.store.setPhoneProvider([] { return std::optional<VLBackupPhone>(); });
  EXPECT_EQ(s.store.createBackupDiretioryWithExtendedInfo(info), (s.root() / "2024-05-06 07.08.09").string());
  s.store.setCurrentBackupDir(std::nullopt);
  s.store.setPhoneProvider([] { return std::optional<VLBackupPhone>(VLBackupPhone{"S", "../../x", ""}); });
  EXPECT_EQ(fs::path(s.store.createBackupDiretioryWithExtendedInfo(info)).parent_path(), s.root());
}

TEST(VLBackFileManager, UnfinishedFoldersOfThisProgramAreSweptButNotThoseOfARunningBackup) {
  Store s;
  const fs::path root = s.root();
  auto marked = [&](const std::string& name) {
    writeFile(root / name / VLBackFileManager::kRecordMarker, "");
    writeFile(root / name / "sms.db", "half");
    return root / name;
  };
  const fs::path unfinished = marked("T1_2024-05-06 07.08.09");
  const fs::path alsoUnfinished = marked("2024-05-06 07.08.10 (2)");
  const fs::path finished = marked("T1_2024-05-06 07.08.11");
  writeFile(finished / "backupinfo.ini", description("2024-05-06 07:08:11", "x", false));
  const fs::path finishedJson = marked("T1_2024-05-06 07.08.12");
  writeFile(finishedJson / "backupinfo.json", "{}");
  // A description's name that is a folder or a link (a file of the phone's, say) is none.
  const fs::path notADescription = marked("T1_2024-05-06 07.08.16");
  fs::create_directories(notADescription / "backupinfo.ini");
  fs::create_symlink(finished / "backupinfo.ini", notADescription / "backupinfo.json");
  const fs::path otherName = marked("Documents");
  writeFile(root / "T1_2024-05-06 07.08.13" / "sms.db", "no marker: not ours");
  // A marker that is a link is not this program's; a link to an unfinished folder is not
  // followed.
  const fs::path outside = s.dir.path / "outside";
  writeFile(outside / VLBackFileManager::kRecordMarker, "");
  fs::create_directories(root / "T1_2024-05-06 07.08.14");
  fs::create_symlink(outside / VLBackFileManager::kRecordMarker,
                     root / "T1_2024-05-06 07.08.14" / VLBackFileManager::kRecordMarker);
  fs::create_directory_symlink(outside, root / "T1_2024-05-06 07.08.15");
  // A backup that runs now, in another store over the same root.
  VLBackFileManager running(root.string());
  running.setPhoneProvider([] { return std::optional<VLBackupPhone>(VLBackupPhone{"S", "Tavik T1", ""}); });
  const fs::path live = running.createBackupDiretioryWithExtendedInfo(std::nullopt);
  ASSERT_TRUE(fs::exists(fs::path(live) / VLBackFileManager::kRecordMarker));

  auto removed = s.store.removeUnfinishedRecords();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {unfinished.string(), alsoUnfinished.string(), notADescription.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_FALSE(fs::exists(alsoUnfinished));
  for (const fs::path& kept : {finished, finishedJson, otherName, root / "T1_2024-05-06 07.08.13",
                               root / "T1_2024-05-06 07.08.14", live})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(outside / VLBackFileManager::kRecordMarker));
  EXPECT_TRUE(fs::is_symlink(root / "T1_2024-05-06 07.08.15"));

  // Once the running backup's store lets its folder go, an unfinished one is swept too.
  running.setCurrentBackupDir(std::nullopt);
  EXPECT_EQ(s.store.removeUnfinishedRecords(), std::vector<std::string>{live.string()});
}

// A backup cut off by a crash or a kill is gone once the program uses its record store again.
TEST(VLBackFileManager, TheSharedStoreSweepsUnfinishedFoldersWhenFirstUsed) {
  ScratchDir dir;
  platform::setStandardFoldersRoot((dir.path / "home").string());  // the store's root and defaults live here
  const fs::path root = VLBackFileManager::getDefaultBackupPath();
  writeFile(root / "T1_2024-05-06 07.08.09" / VLBackFileManager::kRecordMarker, "");
  writeFile(root / "T1_2024-05-06 07.08.10" / VLBackFileManager::kRecordMarker, "");
  writeFile(root / "T1_2024-05-06 07.08.10" / "backupinfo.ini", description("2024-05-06 07:08:10", "x", false));
  EXPECT_EQ(VLBackFileManager::sharedManager().baseBackupFolders(), root.string());
  testcommon::waitUntil([&] { return !fs::exists(root / "T1_2024-05-06 07.08.09"); });
  EXPECT_FALSE(fs::exists(root / "T1_2024-05-06 07.08.09"));
  EXPECT_TRUE(fs::exists(root / "T1_2024-05-06 07.08.10" / "backupinfo.ini"));
  platform::setStandardFoldersRoot("");
}

TEST(VLBackFileManager, CurrentDescriptionPath) {
  Store s;
  EXPECT_FALSE(s.store.profileInIPath());
  s.store.setCurrentRestorePath("/r");
  EXPECT_EQ(s.store.profileJsonPath(), "/r/backupinfo.json");
  s.store.setCurrentBackupDir("/b");
  EXPECT_EQ(s.store.profileInIPath(), "/b/backupinfo.ini");
}

TEST(VLBackFileManager, Sizes) {
  Store s;
  const fs::path f = s.dir.path / "sized";
  writeFile(f / "a", "123");
  writeFile(f / "sub" / "b", "12345");
  struct stat sub {};
  ASSERT_EQ(::lstat((f / "sub").c_str(), &sub), 0);
  const uint64_t folder = 8 + static_cast<uint64_t>(sub.st_size);
  EXPECT_EQ(VLBackFileManager::fileSizeWithFolder((s.dir.path / "missing").string()), 0u);
  EXPECT_EQ(VLBackFileManager::fileSizeWithFolder((f / "a").string()), 3u);
  EXPECT_EQ(VLBackFileManager::fileSizeWithFolder(f.string()), folder);
  EXPECT_EQ(VLBackFileManager::fileSizeWithFolders({(f / "a").string(), f.string()}), folder + 3);
  EXPECT_EQ(VLBackFileManager::fileSizeWithFolders({}), 0u);
}

TEST(VLBackFileManager, Deletion) {
  Store s;
  bool emptyCalled = false;
  s.store.deleteFileFolders({}, [&](const std::optional<VLBackFileManager::DeleteError>& e) {
    emptyCalled = !e.has_value();
  });
  EXPECT_TRUE(emptyCalled);

  writeFile(s.root() / "present" / "x", "x");
  const std::string missing = (s.root() / "missing").string(), present = (s.root() / "present").string();
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::optional<VLBackFileManager::DeleteError>> result;
  s.store.deleteFileFolders({missing, present}, [&](const std::optional<VLBackFileManager::DeleteError>& e) {
    std::lock_guard<std::mutex> lk(m);
    result = e;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value());
  const auto& error = **result;
  EXPECT_EQ(error.domain, "fileDeleteError");
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.failedPaths, std::vector<std::string>{missing});
  EXPECT_EQ(error.deletedPaths, std::vector<std::string>{present});
  EXPECT_FALSE(fs::exists(present));
}

TEST(VLBackFileManager, FileUtilities) {
  Store s;
  platform::setStandardFoldersRoot((s.dir.path / "home").string());  // the user defaults live here
  const std::string file = (s.dir.path / "deep" / "er" / "blocks.bin").string();
  VLBackFileManager::writeData("abc", file);
  VLBackFileManager::writeData("de", file);
  VLBackFileManager::writeData("", file);
  VLBackFileManager::writeData("zz", "");
  EXPECT_EQ(tavik_test::readFile(file), "abcde");
  EXPECT_FALSE(VLBackFileManager::writeDataToFile("", file));
  EXPECT_TRUE(VLBackFileManager::writeDataToFile("whole", file));
  EXPECT_EQ(VLBackFileManager::dataFromFile(file), "whole");
  EXPECT_TRUE(VLBackFileManager::solidifyObject({{"k", {1, 2}}}, (s.dir.path / "a" / "obj.arch").string()));
  EXPECT_EQ(VLBackFileManager::unsolidifyFromFilePath((s.dir.path / "a" / "obj.arch").string()),
            nlohmann::json({{"k", {1, 2}}}));
  EXPECT_EQ(VLBackFileManager::getArchFilePathFromRestoreFolder((s.dir.path / "a").string()),
            (s.dir.path / "a" / "obj.arch").string());
  EXPECT_FALSE(VLBackFileManager::getJSONFilePathFromRestoreFolder((s.dir.path / "a").string()));

  std::vector<std::pair<bool, std::optional<std::string>>> answers;
  auto record = [&](bool ok, const std::optional<std::string>& message) { answers.emplace_back(ok, message); };
  const std::string chosen = (s.dir.path / "chosen").string();
  fs::create_directories(chosen);
  s.store.changeDefalutBackupPath(chosen, record);
  s.store.changeDefalutBackupPath(chosen, record);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(s.store.baseBackupFolders(), chosen);
  EXPECT_EQ(answers[1], std::make_pair(false, std::optional<std::string>("新旧路径一致，无需更改")));
  s.store.movePath(chosen, chosen, record);
  EXPECT_EQ(answers.back(), std::make_pair(false, std::optional<std::string>("源文件夹路径和目的地一致，无需处理")));
  platform::setStandardFoldersRoot("");
}
