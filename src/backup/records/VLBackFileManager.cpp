/*
 * Makes, lists, measures and deletes backup record folders below one root folder. Starting a
 * backup makes a folder named after the phone and the time, puts a locked marker file in it and
 * makes it the current folder, from which the paths of the description files follow. A listing
 * walks a folder's entries, picks the description file of each and builds a record from it; the
 * device filters then narrow that list. A sweep started with the shared manager removes marked
 * folders that have no description and whose marker is unlocked. One mutex guards the paths, date,
 * phone provider and marker, and is released before folders are walked or removed.
 */
#include "backup/records/VLBackFileManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "Utils/BundleEx.h"
#include "Utils/VLLog.h"
#include "Utils/VLPropertyList.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLLockedField.h"
#include "backup/records/VLRecordSizes.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/standard_folders.h"
#include "platform/text.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace {

// Written on the record's folder when it is created and read back by
// getExtendedAttributeOfFilePath. Linux lets ordinary programs set attributes of their own on
// files and folders under the "user." prefix.
const char* const kCustomInfoAttribute = "user.customInfo";

// The error_code form does not throw for a path that cannot be examined: such a path counts as
// absent. Links are followed, so a link whose target is gone counts as absent too.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The phone provider a new manager starts with; setPhoneProvider replaces it.
std::optional<VLBackupPhone> phoneFromConnectionManager() {
  auto device = VLConnectManager::currentDeviceIfCreated();
  if (!device) return std::nullopt;
  VLBackupPhone phone;
  phone.serialno = device->serialno();
  phone.marketing_name = device->marketing_name();
  phone.modelName = device->modelName();
  return phone;
}

// A phone name as part of a folder name: no separators, nothing that climbs out.
std::string folderSafe(std::string name) {
  // "A/B" becomes "A_B", so a phone name stays one path component instead of naming a folder
  // inside another.
  for (char& c : name)
    if (c == '/' || c == '\0' || c == '\\') c = '_';
  if (name == "." || name == "..") name = "_";
  return name;
}

// Guards the pointer below, not the call through it.
std::mutex gDescriptionReadMutex;
std::shared_ptr<const std::function<void(const std::string&)>> gDescriptionRead;

// Tells the tests' observer, if any, that a listing read a description.
void tellDescriptionRead(const std::string& profilePath) {
  std::shared_ptr<const std::function<void(const std::string&)>> observer;
  {
    // Only the pointer is copied under the lock. The call comes after it, so the observer may
    // itself replace the observer without a deadlock, and the shared pointer keeps the function
    // alive if another thread replaces it meanwhile.
    std::lock_guard lock(gDescriptionReadMutex);
    observer = gDescriptionRead;
  }
  if (observer) (*observer)(profilePath);
}

}  // namespace

// An empty function removes the observer: a null pointer is stored, which tellDescriptionRead
// tests before it calls.
void VLBackFileManager::setDescriptionReadObserverForTesting(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(gDescriptionReadMutex);
  gDescriptionRead =
      observer ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer)) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Construction and root

VLBackFileManager::VLBackFileManager() : phoneProvider_(phoneFromConnectionManager) {}

// The default constructor runs first, so the phone provider is already set when the root is stored
// and its folder made.
VLBackFileManager::VLBackFileManager(const std::string& root) : VLBackFileManager() { setBaseBackupFolders(root); }

// Closing the descriptor also gives up the lock on the marker. From then on a sweep may remove the
// folder if it still has no description.
VLBackFileManager::~VLBackFileManager() {
  if (markerFd_ >= 0) ::close(markerFd_);
}

// The static's initialiser runs once, even when several threads make the first call together. The
// object is not deleted, so the pointer the queued sweep holds stays valid until the program ends.
VLBackFileManager& VLBackFileManager::sharedManager() {
  static VLBackFileManager* shared = [] {
    auto* m = new VLBackFileManager();
    auto stored = platform::UserDefaults::standardUserDefaults().stringForKey(kBackupPathKey);
    // An empty stored path counts as no setting.
    std::string root = stored && !stored->empty() ? *stored : getDefaultBackupPath();
    if (!platform::createDirectories(root)) {
      VLLOG_ERROR(VLLogCommon, "%s", ("backup root can't be created: " + root).c_str());
      // Falling back also overwrites the setting: getDefaultBackupPath stores the default path, so
      // the folder that could not be made is not tried again at the next start.
      root = getDefaultBackupPath();
    }
    // Written without the mutex: no other thread has the pointer before the initialiser returns,
    // and the sweep that reads the root is queued after this line.
    m->root_ = root;
    // What an earlier run of the program left unfinished (it was stopped before it could
    // remove its record folder) goes, off the caller's thread: such folders are never listed.
    platform::globalQueue()->async([m] { m->removeUnfinishedRecords(); });
    return m;
  }();
  return *shared;
}

std::string VLBackFileManager::baseBackupFolders() const { return vlbackup::lockedCopy(mutex_, root_); }

// The path is stored even when its folder cannot be made. An empty path is stored without touching
// the disk.
void VLBackFileManager::setBaseBackupFolders(const std::string& path) {
  vlbackup::lockedAssign(mutex_, root_, path);
  if (!path.empty() && !pathExists(path)) platform::createDirectories(path);
}

// More than a getter: it stores the default path as the user's setting, drops the stored bookmark
// and makes the folder if it is missing. A caller that only wants to know the path changes the
// settings by asking.
std::string VLBackFileManager::getDefaultBackupPath() {
  const std::string root = (fs::path(platform::downloadsDirectory()) / "TavikDesk" / "BackupRecord").string();
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  defaults.setString(root, kBackupPathKey);
  defaults.removeObjectForKey(kBookmarkKey);
  if (!pathExists(root) && !platform::createDirectories(root))
    VLLOG_ERROR(VLLogCommon, "默认备份目录创建失败：%s", std::strerror(errno));
  return root;
}

// ---------------------------------------------------------------------------------------
// Current folders

std::optional<std::string> VLBackFileManager::currentBackupDir() const {
  return vlbackup::lockedCopy(mutex_, currentBackupDir_);
}
// Setting the folder the marker belongs to keeps the lock. Any other path, or none, closes the
// marker's descriptor and so opens that folder to the sweep if it has no description.
void VLBackFileManager::setCurrentBackupDir(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> lk(mutex_);
  currentBackupDir_ = path;
  // The marker of a folder that is no longer this store's is let go.
  if (markerFd_ >= 0 && (!path || *path != markerDir_)) {
    ::close(markerFd_);
    // Cleared so that neither the destructor nor the next backup closes the same number again,
    // which by then could belong to another open file.
    markerFd_ = -1;
  }
}
std::optional<std::string> VLBackFileManager::currentRestorePath() const {
  return vlbackup::lockedCopy(mutex_, currentRestorePath_);
}
void VLBackFileManager::setCurrentRestorePath(const std::optional<std::string>& path) {
  vlbackup::lockedAssign(mutex_, currentRestorePath_, path);
}
std::optional<time_t> VLBackFileManager::backupDate() const { return vlbackup::lockedCopy(mutex_, backupDate_); }
void VLBackFileManager::setBackupDate(std::optional<time_t> date) { vlbackup::lockedAssign(mutex_, backupDate_, date); }

// A current backup folder wins over a restore path when both are set; nothing is returned when
// neither is. Both are read under one lock, so the choice rests on a single state.
std::optional<std::string> VLBackFileManager::profileInIPath() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (currentBackupDir_) return (fs::path(*currentBackupDir_) / "backupinfo.ini").string();
  if (currentRestorePath_) return (fs::path(*currentRestorePath_) / "backupinfo.ini").string();
  return std::nullopt;
}

std::optional<std::string> VLBackFileManager::profileJsonPath() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (currentBackupDir_) return (fs::path(*currentBackupDir_) / "backupinfo.json").string();
  if (currentRestorePath_) return (fs::path(*currentRestorePath_) / "backupinfo.json").string();
  return std::nullopt;
}

std::string VLBackFileManager::formatDate(time_t date) { return platform::formatLocalTime(date, "%Y-%m-%d %H:%M:%S"); }

// Reads what formatDate writes, as local time.
std::optional<time_t> VLBackFileManager::parseDate(const std::string& text) {
  struct tm tm {};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime stops at the first character its format does not cover, so text left over means
  // another format: "2024-03-01 09:15:00.25" is refused here.
  if (!end || *end != '\0') return std::nullopt;
  // A negative value makes mktime work out whether daylight saving time applied on that date; the
  // zero left by the initialiser would claim it did not.
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return t;
}

// Accepts the names createBackupDiretioryWithExtendedInfo makes, such as "2024-03-01 09.15.00" or
// "Phone_2024-03-01 09.15.00 (2)". Both deletions of leftover folders depend on it, so a change to
// the naming must be made here too, or new leftovers would stay.
bool VLBackFileManager::isRecordFolderName(const std::string& name) {
  static const std::regex pattern(R"(^(.+_)?\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}( \(\d+\))?$)");
  return std::regex_match(name, pattern);
}

// Returns the current folder unchanged when one is set, so repeated calls during one backup share
// it. A new backup gets its own folder only after the current one has been cleared.
std::string VLBackFileManager::createBackupDiretioryWithExtendedInfo(const std::optional<nlohmann::json>& info) {
  if (auto current = currentBackupDir()) return *current;
  time_t start = ::time(nullptr);
  if (info && info->is_object()) {
    // Seconds since the epoch, whole or with a fraction; the fraction is dropped. A missing or
    // non-numeric value leaves the present time.
    auto t = info->find("createTime");
    if (t != info->end() && t->is_number()) start = static_cast<time_t>(t->get<double>());
  }
  setBackupDate(start);
  std::string timeText = formatDate(start);
  // "09:15:00" becomes "09.15.00", the form isRecordFolderName looks for.
  std::replace(timeText.begin(), timeText.end(), ':', '.');
  std::string phoneName;
  if (auto phone = connectedPhone()) phoneName = !phone->marketing_name.empty() ? phone->marketing_name : phone->modelName;
  const std::string base = phoneName.empty() ? timeText : folderSafe(phoneName) + "_" + timeText;
  const fs::path root = baseBackupFolders();
  platform::createDirectories(root.string());

  // A folder of its own even when another backup of this phone started in the same second.
  std::string path;
  int error = 0;
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base : base + " (" + std::to_string(n) + ")";
    path = (root / name).string();
    // mkdir both tests and takes the name in one step, so two backups cannot end up with the same
    // folder. The second one sees EEXIST and tries the name with " (2)", then " (3)", up to 1000.
    if (::mkdir(path.c_str(), 0755) == 0) {
      error = 0;
      break;
    }
    error = errno;
    // Only a taken name is worth another try; a full disk or a missing permission would fail for
    // the next name as well.
    if (error != EEXIST) break;
  }
  if (error != 0) {
    VLLOG_ERROR(VLLogCommon, "当前备份文件路径创建失败 %s\n", std::strerror(error));
  } else {
    // The marker stays locked while this store keeps the folder as its current one, so a sweep
    // of unfinished folders (this process or another) leaves a running backup alone. It is locked under a name of its own
    // and then renamed: no sweep ever sees it unlocked.
    const fs::path marker = fs::path(path) / kRecordMarker;
    const fs::path fresh = fs::path(path) / (std::string(kRecordMarker) + ".new");
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The lock belongs to the open file, not to its name, so it survives the rename.
    if (fd >= 0 && (::flock(fd, LOCK_EX) != 0 || ::rename(fresh.c_str(), marker.c_str()) != 0)) {
      VLLOG_ERROR(VLLogCommon, "record marker not made: %s", std::strerror(errno));
      ::unlink(fresh.c_str());
      ::close(fd);
      // The backup goes on without a marker. Neither the sweep nor a listing's clean-up removes a
      // folder that has none, so if this backup is broken off its folder stays.
      fd = -1;
    }
    {
      // The marker's folder must be recorded before setCurrentBackupDir is called below: that
      // method closes a marker whose folder differs from the new path, and would give up the lock
      // just taken.
      std::lock_guard<std::mutex> lk(mutex_);
      if (markerFd_ >= 0) ::close(markerFd_);
      markerFd_ = fd;
      markerDir_ = path;
    }
    if (info) {
      if (auto plist = VLPropertyList::xmlData(*info)) {
        // The information is an extra: a file system without extended attributes refuses it, and
        // the backup continues.
        if (::setxattr(path.c_str(), kCustomInfoAttribute, plist->data(), plist->size(), 0) != 0)
          VLLOG_INFO(VLLogCommon, "customInfo not stored: %s", std::strerror(errno));
      }
    }
  }
  VLLOG_INFO(VLLogCommon, "已创建当前备份路径%s", path.c_str());
  setCurrentBackupDir(path);
  return path;
}

// ---------------------------------------------------------------------------------------
// Discovery

std::optional<std::vector<VLBackRecordPtr>> VLBackFileManager::canRestoreFolderPaths(std::vector<std::string>* unreadable) {
  return filterCanRestoreWithPath(baseBackupFolders(), false, unreadable);
}

std::optional<std::vector<VLBackRecordPtr>> VLBackFileManager::canRestoreFolderPathsFromFatherFolder(
    const std::string& folder, bool removeBrokenFolders, std::vector<std::string>* unreadable) {
  return filterCanRestoreWithPath(folder, removeBrokenFolders, unreadable);
}

// Nothing is returned when the folder cannot be listed or has no entries; a folder with entries
// but no records gives an empty list. Entries whose description cannot be turned into a record go
// to `unreadable` if the caller passed a list.
std::optional<std::vector<VLBackRecordPtr>> VLBackFileManager::filterCanRestoreWithPath(const std::string& folder,
                                                                                       bool autoDelete,
                                                                                       std::vector<std::string>* unreadable) {
  const auto listed = sortedEntries(folder);
  if (!listed || listed->empty()) return std::nullopt;

  std::error_code ec;
  std::vector<VLBackRecordPtr> records;
  for (const fs::path f : *listed) {
    if (!fs::is_directory(f, ec)) continue;
    const std::string info = (f / "info.xml").string();
    const std::string json = (f / "backupinfo.json").string();
    const std::string ini = (f / "backupinfo.ini").string();
    const bool hasInfo = pathExists(info);
    std::optional<std::string> profile;
    std::optional<std::string> infoPath;
    // With info.xml present the JSON description is preferred to the ini one. Without info.xml an
    // ini description counts only beside at least one media folder.
    if (hasInfo && pathExists(json)) {
      profile = json, infoPath = info;
    } else if (hasInfo && pathExists(ini)) {
      profile = ini, infoPath = info;
    } else if (!hasInfo && pathExists(ini) && !mediaTypesFromBackupFolder(f.string()).empty()) {
      profile = ini;
    }
    if (profile) {
      if (auto record = createdByProfile(*profile, infoPath)) {
        records.push_back(record);
      } else if (unreadable) {
        unreadable->push_back(f.string());
      }
      // Reached for unreadable records as well, so a folder with a chosen description is not
      // deleted below even when autoDelete is set.
      continue;
    }
    // Broken: removed only when asked and only when this program made the folder.
    if (!autoDelete) continue;
    // Both the marker and the name must fit, so a user's own folder lying among the records is
    // kept.
    if (!pathExists((f / kRecordMarker).string()) || !isRecordFolderName(f.filename().string())) continue;
    std::error_code rmError;
    fs::remove_all(f, rmError);
    if (rmError) {
      VLLOG_ERROR(VLLogCommon, "备份不全的信息备份记录移除失败:%s \n", rmError.message().c_str());
    } else {
      VLLOG_INFO(VLLogCommon, "备份不全的信息备份记录已移除：%s \n", f.c_str());
    }
  }
  // Newest first, records without a date last. Equal dates, and records without one, keep the
  // order of the sorted listing.
  std::stable_sort(records.begin(), records.end(), [](const VLBackRecordPtr& a, const VLBackRecordPtr& b) {
    if (a->backupDate && b->backupDate) return *a->backupDate > *b->backupDate;
    return a->backupDate.has_value() && !b->backupDate.has_value();
  });
  return records;
}

// Works on the current root and returns the paths it removed. A folder goes only if its name fits,
// it has no plain description file, and its marker can be locked at once.
std::vector<std::string> VLBackFileManager::removeUnfinishedRecords() {
  std::vector<std::string> removed;
  const auto listed = sortedEntries(baseBackupFolders());
  if (!listed) return removed;
  for (const fs::path f : *listed) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder elsewhere is passed over.
    if (!fs::is_directory(fs::symlink_status(f, ec)) || !isRecordFolderName(f.filename().string())) continue;
    // Finished: a description written as a plain file. No name the phone supplies takes the
    // description's (the engine's name rules), and a folder or link of that name is no description.
    if (fs::is_regular_file(fs::symlink_status(f / "backupinfo.ini", ec)) ||
        fs::is_regular_file(fs::symlink_status(f / "backupinfo.json", ec)))
      continue;
    // O_NOFOLLOW makes the open fail when the marker's name is a link.
    const int fd = ::open((f / kRecordMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // not made by this program
    struct stat st {};
    // A marker that is not a plain file is not ours; a locked one belongs to a running backup.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open, and the marker locked, until the removal is over, so a second
    // sweep that opens the marker meanwhile finds it locked and passes on.
    fs::remove_all(f, ec);
    ::close(fd);
    if (ec) {
      VLLOG_ERROR(VLLogCommon, "unfinished backup folder not removed: %s %s", f.c_str(), ec.message().c_str());
    } else {
      VLLOG_INFO(VLLogCommon, "unfinished backup folder removed: %s", f.c_str());
      removed.push_back(f.string());
    }
  }
  return removed;
}

// Returns null when the description is missing, has another extension or cannot be parsed. Only
// ini records are proved against their list of files; a JSON record keeps the default of
// `damaged`.
VLBackRecordPtr VLBackFileManager::createdByProfile(const std::string& profilePath,
                                                    const std::optional<std::string>& infoXmlPath) {
  if (!pathExists(profilePath)) return nullptr;
  const std::string ext = fs::path(profilePath).extension().string();
  const std::string folder = fs::path(profilePath).parent_path().string();
  std::shared_ptr<VLBackupTempModel> model;
  // The description of an ini record, read once: what the listing shows of the record and the
  // proof of it against the record's list of its files come from these same bytes.
  std::optional<std::string> description;
  if (ext == ".json") {
    model = VLBackupTempModel::initWithJsonPath(profilePath, true);
  } else if (ext == ".ini") {
    description = VLIniDictionary::readFile(profilePath);
    tellDescriptionRead(profilePath);
    if (description) model = VLBackupTempModel::initWithIniData(*description, folder);
  }
  if (!model) return nullptr;
  const VLBackupHeader header = model->headerinfo ? *model->headerinfo : VLBackupHeader();

  auto record = std::make_shared<VLBackRecord>();
  record->folderPath = folder;
  record->isencrypt = header.isencypt;
  record->isencryptMetadata = header.mdataisencypt;
  // Walks the whole record folder, so the cost of a listing grows with the number of files in the
  // records.
  record->fileSize = fileSizeWithFolder(record->folderPath);
  if (description) {
    // A record that cannot prove what it holds is listed as damaged; a restore refuses it.
    // The list is read from its file a block at a time, none of its text held.
    const std::string listPath = (fs::path(record->folderPath) / vlrecord::kRecordSizesName).string();
    // A list that cannot be opened is passed on as a negative descriptor, and the proof decides
    // what that means for the record.
    const int list = ::open(listPath.c_str(), O_RDONLY | O_CLOEXEC);
    const auto proof = vlrecord::proveRecordList(list, *description, header.corvaneversion);
    if (list >= 0) ::close(list);
    // A list this computer could not keep for the checks says nothing of the record: it is
    // listed as it is, and a restore, which proves the list again, refuses it while that lasts.
    if (proof.notKept)
      VLLOG_ERROR(VLLogCommon, "backup listing: the list of files of %s could not be checked now",
                  record->folderPath.c_str());
    record->damaged = proof.state == vlrecord::ListProof::Damaged && !proof.notKept;
  }

  std::optional<std::string> t = header.backup_time;
  if (t && t->size() > 3) {
    record->backupDate = parseDate(*t);
    // A time with three extra characters gets a second try without them: "2024-03-01 09:15:00.25"
    // fails whole and parses as "2024-03-01 09:15:00". The length test above keeps the subtraction
    // from wrapping around.
    if (!record->backupDate) record->backupDate = parseDate(t->substr(0, t->size() - 3));
  } else {
    t.reset();
  }
  record->infoPath = infoXmlPath.value_or(std::string());
  record->profilePath = profilePath;
  record->currentBackupTempModel = model;
  record->protuct_model = header.protuct_model.value_or(std::string());
  record->brand = header.phone_name.value_or(std::string());
  record->marketing_name = header.protuct_model.value_or(std::string());
  record->phone_id = header.phone_id.value_or(std::string());

  auto phone = connectedPhone();
  if (phone && !phone->serialno.empty()) {
    auto digest = platform::sha256(platform::asBytes(phone->serialno));
    // The description holds the hex SHA-256 of the phone's serial number rather than the number,
    // so the connected phone's serial is hashed the same way before comparing.
    record->isCurrentDeviceRecord = digest.ok() && platform::hexEncode(*digest) == record->phone_id;
  }

  // A full 19-character time loses its seconds for display: "2024-03-01 09:15:00" becomes
  // "2024-03-01 09:15".
  if (t && t->size() == 19) t = t->substr(0, 16);
  // "<time> <phone name>  (<model>)"; a missing text is left out.
  std::string name = t.value_or(std::string());
  if (!record->brand.empty()) name += (name.empty() ? "" : " ") + record->brand + " ";
  // The brand step leaves a trailing space, so one more gives the two before the bracket:
  // "2024-03-01 09:15 Phone  (M1)". With no time and no brand the text starts as " (M1)" and the
  // trimming below leaves "(M1)".
  if (!record->protuct_model.empty()) name += (name.empty() || name.back() == ' ' ? " (" : "  (") + record->protuct_model + ")";
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  record->suggestName = name;

  struct Row {
    const char* key;
    VLBackupCategoryPtr category;
    uint64_t number;
  } rows[] = {
      {"IDS_BACKUP_CONTACTS", model->accoutCategory, 0},
      {"IDS_HOME_INFORMATION", model->smsCategory, 1},
      {"IDS_BACKUP_CALLRECORDS", model->calllogCategory, 2},
      {"IDS_BACKUP_MEMO", model->memoCategory, 3},
      {"IDS_HOME_RECORDINGS", model->recordCategory, 4},
      {"IDS_BACKUP_SCHEDULE", model->calendarCategory, 5},
      {"IDS_BACKUP_KEYCHAIN", model->keychainCategory, 10},
      {"IDS_BACKUP_APPLICATIONSANDDATA", model->appAndDataCategory, 11},
      {"IDS_HOME_SYSTMES_SETTINGS", model->systemConfiCategory, 12},
  };
  for (const auto& row : rows) {
    // A category the description lacks counts as 0 and gets no item. The items keep the order of
    // the table above.
    uint64_t count = row.category ? row.category->selectedtotalCount() : 0;
    if (count == 0) continue;
    auto item = std::make_shared<VLBackRecordOverViewItem>();
    item->name = BundleEx::mainBundle().localizedStringForKey(row.key, "");
    item->category = row.category ? static_cast<uint64_t>(row.category->category()) : row.number;
    item->count = count;
    record->restoreOverView.push_back(item);
  }
  return record;
}

// Tests only that the names exist, so an empty folder counts too. The listing uses this to accept
// an ini description that has no info.xml beside it.
std::vector<std::string> VLBackFileManager::mediaTypesFromBackupFolder(const std::string& folder) {
  std::vector<std::string> found;
  for (const char* name : {"audio", "document", "picture", "video"})
    if (pathExists((fs::path(folder) / name).string())) found.emplace_back(name);
  return found;
}

std::optional<nlohmann::json> VLBackFileManager::getExtendedAttributeOfFilePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // A null buffer of size 0 asks for the value's length alone. Values above 1 MiB are refused
  // before memory is taken for them.
  ssize_t size = ::getxattr(path.c_str(), kCustomInfoAttribute, nullptr, 0);
  if (size <= 0 || size > (1 << 20)) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  size = ::getxattr(path.c_str(), kCustomInfoAttribute, data.data(), data.size());
  if (size <= 0) return std::nullopt;
  // The value may have become shorter between the two calls. If it grew, the second call fails and
  // nothing is returned.
  data.resize(static_cast<size_t>(size));
  auto value = VLPropertyList::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Filters

std::vector<VLBackRecordPtr> VLBackFileManager::backupRecordsFilteredByDeviceModel(const std::optional<std::string>& name) {
  // A root that cannot be listed gives an empty list here, not a missing one. Without a name the
  // list is returned unfiltered.
  auto all = canRestoreFolderPaths().value_or(std::vector<VLBackRecordPtr>{});
  if (!name) return all;
  auto endsWith = [&](const std::string& s) {
    // Matches the end of the text: "Note 5" fits "Brand Note 5" but not "Note 5 Pro". An empty
    // name would fit every record.
    return s.size() >= name->size() && s.compare(s.size() - name->size(), name->size(), *name) == 0;
  };
  std::vector<VLBackRecordPtr> out;
  for (const auto& r : all)
    if (endsWith(r->protuct_model) || endsWith(r->marketing_name)) out.push_back(r);
  return out;
}

std::optional<std::vector<VLBackRecordPtr>> VLBackFileManager::backupRecordsWithCurrentDevice() {
  auto phone = connectedPhone();
  if (!phone) return std::nullopt;
  std::string name = !phone->marketing_name.empty() ? phone->marketing_name : phone->modelName;
  // Stops a phone without a name here, since the empty name would match all records.
  if (name.empty()) return std::nullopt;
  return backupRecordsFilteredByDeviceModel(name);
}

// Looks for the name anywhere in the given text, so if full paths are passed, a parent folder's
// name can match as well.
std::optional<std::vector<std::string>> VLBackFileManager::filterBackupFolderByRroductName(
    const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty() || folders.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (f.find(name) != std::string::npos) out.push_back(f);
  return out;
}

std::optional<std::vector<std::string>> VLBackFileManager::filterUseProductNameWithFolderArray(
    const std::vector<std::string>& folders) {
  // Without a phone the name is empty, and the filter then returns nothing.
  auto phone = connectedPhone();
  return filterBackupFolderByRroductName(phone ? phone->modelName : std::string(), folders);
}

// ---------------------------------------------------------------------------------------
// Sizes

uint64_t VLBackFileManager::fileSizeWithFolder(const std::string& path) {
  // Sums the sizes lstat reports: a link counts with its own size, not its target's, and
  // subfolders add their own entry size. A missing path gives 0, and an error during the walk ends
  // it with the total so far.
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) == 0) total += static_cast<uint64_t>(entry.st_size);
  }
  return total;
}

uint64_t VLBackFileManager::fileSizeWithFolders(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const auto& p : paths) total += fileSizeWithFolder(p);
  return total;
}

// ---------------------------------------------------------------------------------------
// Deletion

void VLBackFileManager::deleteFileFolders(const std::vector<std::string>& paths, DeleteBlock block) {
  // With no paths the block runs at once on the caller's thread; otherwise it runs on the global
  // queue after the last removal. It gets nothing on full success, else both the failed and the
  // deleted paths.
  if (paths.empty()) {
    if (block) block(std::nullopt);
    return;
  }
  platform::globalQueue()->async([paths, block] {
    DeleteError result{"fileDeleteError", 4, {}, {}};
    for (const auto& p : paths) {
      std::error_code ec;
      // Asked before the removal because remove_all reports no error for a missing path; such a
      // path is counted as failed.
      bool existed = pathExists(p);
      fs::remove_all(p, ec);
      if (ec || !existed) {
        result.failedPaths.push_back(p);
      } else {
        result.deletedPaths.push_back(p);
      }
    }
    if (!block) return;
    if (result.failedPaths.empty()) {
      block(std::nullopt);
    } else {
      block(result);
    }
  });
}

// Returns before the folder is gone and reports no result. The current folder stays set.
void VLBackFileManager::deleteCurrentBackupFileFolder() {
  if (auto dir = currentBackupDir()) deleteFileFolders({*dir});
}

// Removes on the caller's thread and returns whether the folder is gone, judged by looking again
// rather than by the error. With no current folder there is nothing to remove, which counts as
// success.
bool VLBackFileManager::deleteCurrentBackupFileFolderNow() {
  const auto dir = currentBackupDir();
  if (!dir || dir->empty()) return true;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) VLLOG_ERROR(VLLogCommon, "backup folder not removed: %s", ec.message().c_str());
  return !pathExists(*dir);
}

// ---------------------------------------------------------------------------------------
// Connected phone

void VLBackFileManager::setPhoneProvider(PhoneProvider provider) {
  vlbackup::lockedAssign(mutex_, phoneProvider_, std::move(provider));
}

std::optional<VLBackupPhone> VLBackFileManager::connectedPhone() const {
  // The provider is copied under the lock and called after it, so it may use this manager's own
  // methods; the mutex is not recursive and would deadlock otherwise.
  PhoneProvider provider;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    provider = phoneProvider_;
  }
  return provider ? provider() : std::nullopt;
}
