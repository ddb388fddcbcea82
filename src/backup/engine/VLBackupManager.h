#pragma once
// The backup and restore engine: runs one backup or one restore of the connected phone at a
// time with the phone's backup service.
//
// A session runs on the engine's own thread. The phone's reports arrive as notifications on
// the event channel's thread; the engine's observers only put them on the session's queue and
// return. Request answers arrive the same way. Every wait (service state, module list, module
// reports, the digest answer, restore reports) has a time-out and is woken by cancel and by the
// phone going away; a module whose report never comes fails and the run goes on to its end.
//
// Backup: ability (279) -> service start (244, report 241) -> module list (206, report 207) ->
// phone folder (355) -> the record folder is made -> backup request (208). Each module's
// FINISHED report has its files pulled into the record (bridge pull, data stream as fallback)
// and is acknowledged (215); chat tars (272) are pulled and encrypted. After the all-state
// report (214) "info.xml" is pulled and checked against the phone's digest (578), the media
// follow, then "backupinfo.ini" is written (last, renamed into place: a record without it is
// unfinished) and the end is acknowledged (215 type 0).
//
// Restore: the record's own description is read and its password checked, then ability ->
// service start -> phone folder (355, restore size) -> "info.xml" pushed -> per module its
// files pushed and a restore request (228), one after another; chat tars go over a data stream
// (355 type 6, 273). The run ends with the phone's all-state report (214), or at once when the
// backup service reports a state other than ready or the phone reports it has no room left.
//
// Media keep their place: below the phone's internal storage root they are written into the
// record under "/storage", below its memory card under "/sdcard", and go back below the same
// roots (the device record's, else the phone's own storage answer).
//
// Media-only sessions (a backup of media alone, a record without "info.xml" or a restore of its
// media alone) need no backup service: no service start, no phone folder, no cancel request.
//
// Progress: while a session moves files, a timer of its own ("speed.timer") reports every 3 s
// the bytes moved, the speed and the time left, when bytes moved in that period.
//
// Names the phone supplies (files, packages, tar paths) become one safe path component each and
// never leave the record folder; reserved names of the record are refused.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/records/VLBackupCategoryType.h"
#include "platform/secret_bytes.h"

namespace message {
class BackupModuleInfo;
}

struct VLBackupError {
  std::string domain;
  int64_t code = 0;
  std::string description;
};
// The description of a restore's error when the record's "info.xml" is missing or does not
// reach the phone (the restore cannot start); the screens name their message by it.
inline constexpr const char* kRecordInfoXmlMissing = "IDS_BACKUP_FILEDOESNOTEXIST";
// The description of a restore's error when the record cannot prove what it holds: a record of
// this version whose list of its files is gone, cut short or altered, or whose description is
// not the one its backup wrote. Nothing is restored; the screens name their message by it.
inline constexpr const char* kRecordDamaged = "IDS_RESTORE_RECORD_DAMAGED";

// Domain of a request's own failure passed on as it came (code: the request API's
// ProtoErrorCode, description: its text); it names no report of the phone.
inline constexpr const char* kVLRequestErrorDomain = "ProtoBufImpl";

// One item of a run as the engine reports it: the kind it counts under and its name. The kind
// is the backup category of the item itself, never read from its name: the contacts, an app
// (whatever its package is called) and chat data ("wechat") under apps, a system module under
// its own category (messages, call log, memo, calendar, recordings, keychain, else system
// settings), a media folder ("picture", "audio", "video", "document") under its media category.
struct VLBackupReportItem {
  VLBackupCategoryType category = VLBackupCategoryTypeContacts;
  std::string name;  // "contact", the system module name, the app package, "wechat", the media folder
  auto operator<=>(const VLBackupReportItem&) const = default;
};

// Outcome of a run: the items that succeeded and failed, and the record folder ("" when
// removed). `succeeded` and `failed` hold their names (contacts "contact", system module names,
// app packages, "wechat" for chat data, media folders); the screens count the same items by
// their kinds.
struct VLBackupStatistics {
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::string recordPath;
  bool cancelled = false;  // the run ended on the user's cancel
  std::vector<VLBackupReportItem> succeededItems = {};  // the items of `succeeded`, in its order
  std::vector<VLBackupReportItem> failedItems = {};     // the items of `failed`, in its order
  // Adds an item to the lists of its outcome.
  void add(const VLBackupReportItem& item, bool ok) {
    (ok ? succeeded : failed).push_back(item.name);
    (ok ? succeededItems : failedItems).push_back(item);
  }
};

// One progress report: the speed over the last period ("1 MB/s"), the percent done (0-100; 1
// when nothing is to move), the bytes left ("12.3 MB") and the time left ("1 min, 5 sec").
struct VLTransferSpeed {
  std::string speed;
  double progress = 0;
  std::string leftSize;
  std::string leftTime;
};

// Module item states: 1 waiting, 2 running, 3 succeeded, 4 failed.
enum VLEngineItemStatus : int { VLEngineWaiting = 1, VLEngineRunning = 2, VLEngineSucceeded = 3, VLEngineFailed = 4 };

// A media category as the media backup reports it: its type (6 pictures, 7 audio, 8 video,
// 9 documents) and its state (VLEngineItemStatus).
struct VLBackupMediaItem {
  int type = 6;
  int moduleState = VLEngineWaiting;
};

class VLBackupDelegate {
 public:
  virtual ~VLBackupDelegate() = default;
  // An item's state changed (VLEngineItemStatus); a media folder's too, beside its file counts.
  virtual void backupItemChanged(const VLBackupReportItem& item, int status) { (void)item, (void)status; }
  // Handled and total bytes, bytes per second over the last period.
  virtual void backupProgress(uint64_t handled, uint64_t total, double bytesPerSecond) {
    (void)handled, (void)total, (void)bytesPerSecond;
  }
  virtual void backupFinished(const VLBackupStatistics& stats) { (void)stats; }
  virtual void backupError(const VLBackupError& error) { (void)error; }
  // The keychain module waits for the user's confirmation on the phone: 0 asked, 1 confirmed,
  // 2 refused (the backup is then cancelled).
  virtual void keyChainStateChanged(int state) { (void)state; }
  // Every 3 s while bytes move (the "speed.timer" queue).
  virtual void adbTransferSpeed(const VLTransferSpeed& speed) { (void)speed; }
  // Answer of the service-running check (startTimer) while a backup runs.
  virtual void backupServiceIsRunning(bool running) { (void)running; }
  // The media backup's report of one category: at its start (state running, no file counted),
  // after each of its files and at its end (state succeeded or failed, with its final counts).
  // finish is true on the end report of the run's last media category; completeCategories
  // counts the categories of the run that succeeded so far. Sent from the session's transfer
  // threads, one report at a time.
  virtual void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeedCount, int64_t failedCount,
                                   bool finish, int64_t completeCategories) {
    (void)item, (void)succeedCount, (void)failedCount, (void)finish, (void)completeCategories;
  }
};

class VLRestoreDelegate {
 public:
  virtual ~VLRestoreDelegate() = default;
  virtual void restoreItemChanged(const VLBackupReportItem& item, int status) { (void)item, (void)status; }
  // Once, before the first item report: the items about to be restored, in their order (the
  // modules the phone can restore, "wechat" for chat data, then the media folders "picture",
  // "video", "audio", "document").
  virtual void restoreCategories(const std::vector<VLBackupReportItem>& items) { (void)items; }
  // The module names the phone can restore (its restore abilities); system modules of the
  // record that are not among them are left out of the restore.
  virtual void supportedRestoreModules(const std::vector<std::string>& modules) { (void)modules; }
  virtual void restoreProgress(uint64_t handled, uint64_t total, double bytesPerSecond) {
    (void)handled, (void)total, (void)bytesPerSecond;
  }
  virtual void restoreFinished(const VLBackupStatistics& stats) { (void)stats; }
  virtual void restoreError(const VLBackupError& error) { (void)error; }
  // The media restore's report of one category: at its start (state running, no file counted),
  // after each of its files (the files that reached the phone and those that did not, so far)
  // and at its end (state succeeded or failed, with its final counts). Sent from the session's
  // transfer threads, one report at a time.
  virtual void restoreMediaFileItem(const VLBackupMediaItem& item, int64_t succeedCount, int64_t failedCount) {
    (void)item, (void)succeedCount, (void)failedCount;
  }
  virtual void adbTransferSpeed(const VLTransferSpeed& speed) { (void)speed; }
  // Answer of the service-running check while a restore (and no backup) runs.
  virtual void backupServiceIsRunning(bool running) { (void)running; }
};

// One chosen media file: its phone path and size in bytes.
struct VLBackupMediaFile {
  std::string orignPath;
  int64_t orignSize = 0;
};

// One media category of a backup: 6 pictures, 7 audio, 8 video, 9 documents. Its item name
// in the statistics and item reports is its record folder ("picture", "audio", "video",
// "document").
struct VLBackupMediaRow {
  int type = 6;
  std::vector<VLBackupMediaFile> files;  // backed up in this order
};

// What a backup or a restore takes, each item by its kind: the contacts, system modules by their
// names, apps by their packages and (restore) media categories by their numbers (6 pictures,
// 7 audio, 8 video, 9 documents). Names of different kinds never meet: an app called "picture" is
// not the pictures, a system module called "contact" not the contacts. A choice that names
// nothing takes everything.
struct VLModuleChoice {
  bool withContacts = false;                  // the contacts (narrowed by the plan's contactAccounts)
  std::set<std::string> systemModules = {};   // by the phone's module name
  std::set<std::string> apps = {};            // by package
  std::set<int> mediaTypes = {};              // restore only: 6, 7, 8, 9

  // Nothing named: every item of every kind is taken.
  bool everything() const { return !withContacts && systemModules.empty() && apps.empty() && mediaTypes.empty(); }
  // Whether the run takes the item of that kind.
  bool contacts() const { return everything() || withContacts; }
  bool systemModule(const std::string& name) const { return everything() || systemModules.count(name) > 0; }
  bool app(const std::string& package) const { return everything() || apps.count(package) > 0; }
  bool media(int type) const { return everything() || mediaTypes.count(type) > 0; }
  bool operator==(const VLModuleChoice&) const = default;
};

struct VLBackupPlan {
  std::string recordRoot;  // the backup root: the record folder is made below it
  std::string phoneName;   // marketing name, else model name ("" gives a folder named by time)
  std::string serial;      // the phone's serial ("" = the authenticated device)
  platform::SecretBytes password;  // empty = no password; cleared by the engine once used
  std::string passwordTip; // the hint typed with the new password, kept in the record's description
  // With a password: where the plain copies of files stored encrypted lie until they are
  // encrypted into the record ("" = system temp).
  std::string cacheFolder;
  // The chosen modules (its media categories are unused: the media go by `media` below). A
  // choice naming nothing takes every module the phone lists.
  VLModuleChoice chosen;
  // Chosen apps whose data is left out (only the package is backed up); every other chosen app
  // is backed up with its data.
  std::set<std::string> appsWithoutData;
  // Chosen contacts accounts, by account type, when the contacts are chosen. Empty: every account.
  std::set<std::string> contactAccounts;
  bool chatData = true;        // chat tars when the chat app is chosen with its data
  int64_t requiredSize = 0;    // phone space asked for (0: 10 MiB)
  bool chineseEdition = false;
  // Media backed up after the modules, encrypted when the record has a password. The phone's
  // media database of pictures and videos is stored too, always encrypted.
  std::vector<VLBackupMediaRow> media;
  // Only media: no service start, no phone folder, no module; the record holds no "info.xml".
  bool mediaOnly = false;
};

struct VLRestorePlan {
  std::string recordPath;  // the chosen record folder
  // The chosen modules and media categories. A choice naming nothing takes the whole record.
  VLModuleChoice chosen;
  std::string serial;
  platform::SecretBytes password;  // cleared by the engine once used
  std::string cacheFolder; // scratch folder for decrypted copies ("" = system temp)
  bool media = true;       // the record's media categories, after the modules
  // Only the media (also when the record holds no "info.xml"): no service start, no phone folder.
  bool mediaOnly = false;
  // Chosen media files per category (6 pictures, 7 audio, 8 video, 9 documents), each as its
  // phone path or its file in the record; a category not listed restores every file, one
  // listed with no file is not restored.
  std::map<int, std::vector<std::string>> mediaSelection;
  // Chosen apps restored without their data: only the package (and a split app's pieces) goes
  // to the phone, and the phone is told to leave the app's data as it is.
  std::set<std::string> appsWithoutData;
  // Contacts accounts of the record restored, by account type, when the contacts are chosen.
  // Empty: every account of the record.
  std::set<std::string> contactAccounts;
};

// Whether a contacts account (by its type) is among the chosen ones; an empty choice takes every
// account.
inline bool VLContactAccountChosen(const std::set<std::string>& chosen, const std::string& accountType) {
  return chosen.empty() || chosen.count(accountType) > 0;
}

class VLBackupManager {
 public:
  struct Settings {
    double answerSeconds = 60;          // request answers and the session-start reports
    double reportSeconds = 120;         // silence after which waiting modules fail
    double cancelReportSeconds = 30;    // how long a new session waits for an earlier cancel's report
    double pushRetrySeconds = 1;        // pause between push attempts
    double progressSeconds = 3;         // period of the progress reports
    double serviceCheckSeconds = 60;    // period of the service-running check
    std::string fallbackWord;           // word sent when the record has no password ("" = built-in)
    size_t recordingSlice = 4096;       // recordings a backup moves at once (their pairs held meanwhile)
  };

  static VLBackupManager& manager();

  void setSettings(const Settings& settings);
  Settings settings() const;

  // Both return at once; the delegate hears the outcome. False when a session already runs.
  bool startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> delegate);
  bool startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> delegate);

  // Cancel: a backup deletes its own record folder at once and ends with backupFinished (its
  // statistics marked cancelled, the modules that completed as succeeded); both tell the phone.
  void cancelBackup();
  // The user declines the keychain verification: the phone skips the keychain module, which is
  // left out of the backup.
  void skipKeyChainVerification();
  void cancelRestore();
  // The user quits the application while a backup or restore runs: the phone is not asked to
  // cancel, the connection to it is closed, and the run stops as on a cancel (a backup removes
  // its unfinished record folder, a restore its scratch folder). Returns once the run has ended
  // and cleaned up, false when that took longer than `seconds`.
  bool quitTransfer(double seconds);

  // The phone's module list outside a run (the backup page's list): the same session start
  // (ability 279, service start 244 with its state report, one version-code choice) and module
  // list (206, report 207) as a backup's own. Blocks the caller, each wait bounded by
  // answerSeconds; refused while a backup or restore runs; ends early when the phone goes away.
  struct ModuleList {
    std::optional<VLBackupError> error;            // set when the phone gave no list
    int64_t backupVersion = 0;                     // the phone backup service's version (ability answer)
    std::shared_ptr<const message::BackupModuleInfo> modules;
  };
  ModuleList fetchModuleList(double answerSeconds);

  bool isBacking() const { return backing_; }
  bool isRestoring() const { return restoring_; }
  // Waits until no session runs (returns false on time-out).
  bool waitIdle(double seconds);

  // The built-in word sent when there is no password.
  static std::string builtInWord();

  // The service-running check: asks the phone at once and then every 60 s whether its backup
  // service runs (257) and tells the running backup's delegate, else the running restore's.
  // Every session end stops it, once a check under way has its answer.
  void startTimer();
  void cancelTimer();

  // A progress report from handled and total bytes and the bytes of the last period.
  static VLTransferSpeed transferSpeed(uint64_t handled, uint64_t total, uint64_t periodBytes, double periodSeconds);

  // Installs the backup app from a package file: pushed to "/data/local/tmp/<name>", the phone
  // asked to install it (never over a newer version), and on success the app's permissions
  // granted. Blocks the caller. The block is called once: with the phone's report, matched to
  // this install by its checksum (result 1 = installed), or with none and the problem (the
  // file, the push, the request, or no report in time).
  struct InstallOutcome {
    int32_t result = 0;        // the phone's InstallApkResult; 0 when no report came
    std::string problem;       // what went wrong on the computer's side ("" with a report)
  };
  void installApkWithPath(const std::string& localPath, const std::string& serial,
                          const std::function<void(const InstallOutcome&)>& block);
  static constexpr const char* kBackupAppPackage = "com.tavikco.vurBackup";

  class Session;

 private:
  VLBackupManager() = default;
  bool begin(const std::function<void()>& work);
  std::shared_ptr<Session> newSession(const std::string& serial, int32_t operation);
  void cancel(int32_t operation);

  mutable std::mutex mutex_;
  Settings settings_;
  std::shared_ptr<Session> session_;
  std::weak_ptr<VLBackupDelegate> backupDelegate_;
  std::weak_ptr<VLRestoreDelegate> restoreDelegate_;
  std::thread thread_;
  // The service-running check: starts and stops one at a time (timerMutex_), its thread waits
  // on checkMutex_.
  void stopCheckThread();
  std::mutex timerMutex_;
  std::mutex checkMutex_;
  std::condition_variable checkCv_;
  std::thread checkThread_;
  bool checkStop_ = false;
  std::atomic<bool> backing_{false};
  std::atomic<bool> restoring_{false};
  std::atomic<bool> running_{false};
  // A cancel was sent and its report (238) has not come yet.
  std::shared_ptr<std::atomic<bool>> cancelPending_ = std::make_shared<std::atomic<bool>>(false);
  friend class Session;
};
