#pragma once
// Engine calls the backup and restore screens make outside a run: the phone's module list for
// the backup page, whether the phone restores HAP apps, the transfer start and end notice to the
// phone, and where the phone backup app's package file is found.
//
// The blocking calls run on the caller's thread (never the main thread) and refuse while a
// backup or restore runs, since they speak to the same backup service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/engine/BackupNames.h"
#include "backup/engine/VLBackupManager.h"

// One module the phone offers for a backup.
struct VLPhoneModuleEntry {
  enum Kind { Contact, System, App } kind = System;
  std::string name;   // "contact" for a contact account, the system module name, the app package
  std::string label;  // the account or app name ("" for system modules)
  int64_t count = 0;     // items (contacts, messages...); 1 for an app
  int64_t size = 0;      // bytes (an app: its package)
  int64_t dataSize = 0;  // an app's data bytes
  bool supportBackup = true;
  bool hap = false;  // a HAP app
  std::string accountType = {};  // a contact account's type
  int32_t moduleType = {};      // a system module's type number (the phone's numbering)
};

struct VLPhoneBackupModules {
  std::optional<VLBackupError> error;  // set when the phone gave no list
  int32_t backupVersion = 0;           // the phone backup service's version (ability answer)
  std::vector<VLPhoneModuleEntry> modules;
};

// Ability (279) -> service start (244, report 241) -> module list (206, report 207), through the
// engine's own session start (VLBackupManager::fetchModuleList). Each wait is bounded by
// answerSeconds and ends early when the phone goes away; refused while a backup or restore runs.
// The error's domain and code are those the engine's own runs report, so the screens map them to
// the same alerts.
VLPhoneBackupModules VLFetchBackupModules(double answerSeconds = 60);

// The phone's answer to the plain system property request (57): true when it restores HAP apps;
// nothing when it did not answer.
std::optional<bool> VLPhoneAcceptsHapApps(double answerSeconds = 10);

// The phone's icon of an installed app (request 36, answer 37): its picture's bytes; nothing when
// the phone gave none within answerSeconds (no answer, an unknown package, no free request socket).
std::optional<std::vector<uint8_t>> VLPhoneAppIcon(const std::string& package, double answerSeconds = 10);

// The phone's restore abilities outside a run (request 242, report 243): the module names its
// backup service can restore. Nothing when it did not answer, or while a backup or restore runs
// (the run's own session waits for the same report).
std::optional<std::vector<std::string>> VLPhoneRestorableModules(double answerSeconds = 10);

// Tells the phone that a transfer shows (started = true) or has ended; the reply is not awaited.
void VLNotifyBackupRestoreState(bool started);

// The media a record holds, by category (6 pictures, 7 audio, 8 video, 9 documents): the files
// below its "picture", "audio", "video" and "document" folders that a restore takes (no hidden
// entry, below "storage/" or "sdcard/", documents of the known kinds only). Categories without
// files are left out.
std::map<int, uint64_t> VLRecordMediaCounts(const std::string& recordFolder);

// The files of one media category (6-9) in a record, by path in the record, sorted, with their
// sizes; links are skipped.
struct VLRecordMediaFile {
  std::string path;
  uint64_t size = 0;
};
std::vector<VLRecordMediaFile> VLRecordMediaFiles(const std::string& recordFolder, int type);

// The connected phone's storage roots as its device record holds them (the defaults of
// backupnames::PhoneRoots where it holds none); the phone is not asked.
backupnames::PhoneRoots VLKnownPhoneRoots();

// The user-default key of the backup app's package file, and the file itself: the setting when
// it names a file, else "TavikBackup.apk" (Chinese edition) or "TavikBackup_oversea.apk" among
// the application's own packages (beside the companion service's). "" when there is none.
inline constexpr const char* kBackupApkPathKey = "backupApkPath";
std::string VLBackupApkPath(bool chineseEdition);
