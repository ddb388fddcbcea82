#pragma once
// The record store: owns the backup root, makes one folder per new backup (named after the
// phone and the start time), remembers the folders of the running backup and restore,
// lists the restorable backups under the root newest first and deletes backup folders.
//
// Listing reads the folders only: it never touches the current backup or restore folder.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/records/VLBackRecord.h"
#include "platform/thumbnails.h"

// What the store needs to know of the connected phone.
struct VLBackupPhone {
  std::string serialno;
  std::string marketing_name;
  std::string modelName;
};

class VLBackFileManager {
 public:
  // User-defaults key of the backup root.
  static constexpr const char* kBackupPathKey = "defalutTavikDeskBackupPathKey";
  static constexpr const char* kBookmarkKey = "bookmarkDataKey";
  // A file every record folder made by this program holds.
  static constexpr const char* kRecordMarker = ".tavikdesk-record";

  // The shared store, rooted where the user defaults say (else the default root).
  static VLBackFileManager& sharedManager();
  // A store over a given root (created when missing).
  explicit VLBackFileManager(const std::string& root);
  ~VLBackFileManager();
  VLBackFileManager(const VLBackFileManager&) = delete;
  VLBackFileManager& operator=(const VLBackFileManager&) = delete;

  // --- Root ------------------------------------------------------------------------------
  std::string baseBackupFolders() const;
  void setBaseBackupFolders(const std::string& path);
  // <home>/<Downloads' name>/TavikDesk/BackupRecord, stored as the current root.
  static std::string getDefaultBackupPath();

  // --- Current folders -------------------------------------------------------------------
  // The folder of the running backup, made on the first call of a backup. `info` may carry
  // "createTime" (seconds since 1970); it is stored in the folder's "customInfo" attribute.
  // A folder of the same name never gets reused: a number is added instead. Its kRecordMarker
  // stays locked while this store keeps the folder as its current one.
  std::string createBackupDiretioryWithExtendedInfo(const std::optional<nlohmann::json>& info);
  std::optional<std::string> getCurrentBackupDirectiory() const { return currentBackupDir(); }
  std::optional<std::string> currentBackupDir() const;
  void setCurrentBackupDir(const std::optional<std::string>& path);
  std::optional<std::string> currentRestorePath() const;
  void setCurrentRestorePath(const std::optional<std::string>& path);
  std::optional<time_t> backupDate() const;
  void setBackupDate(std::optional<time_t> date);
  // "backupinfo.ini" / "backupinfo.json" in the backup folder, else in the restore folder.
  std::optional<std::string> profileInIPath() const;
  std::optional<std::string> profileJsonPath() const;
  // "yyyy-MM-dd HH:mm:ss" in local time, and back (nothing when the text doesn't fit).
  static std::string formatDate(time_t date);
  static std::optional<time_t> parseDate(const std::string& text);

  // --- Discovery -------------------------------------------------------------------------
  // Records under the root, newest first; nothing when the root can't be listed or is
  // empty. Folders whose description can't be read go to `unreadable` when given.
  std::optional<std::vector<VLBackRecordPtr>> canRestoreFolderPaths(std::vector<std::string>* unreadable = nullptr);
  std::optional<std::vector<VLBackRecordPtr>> canRestoreFolderPathsFromFatherFolder(
      const std::string& folder, bool removeBrokenFolders, std::vector<std::string>* unreadable = nullptr);
  // With `autoDelete`, incomplete folders are removed, but only those this program made
  // (they hold kRecordMarker and are named like a record folder).
  std::optional<std::vector<VLBackRecordPtr>> filterCanRestoreWithPath(const std::string& folder, bool autoDelete,
                                                                       std::vector<std::string>* unreadable = nullptr);
  // Removes the folders below the root that a backup of this program started and never
  // finished: named like a record folder, holding kRecordMarker (a plain file, not locked by a
  // running backup) and no description ("backupinfo.ini" or "backupinfo.json"). Links are not
  // followed. The shared store does this once, in the background, when it is first used.
  // Returns the folders removed.
  std::vector<std::string> removeUnfinishedRecords();
  VLBackRecordPtr createdByProfile(const std::string& profilePath, const std::optional<std::string>& infoXmlPath);
  // For tests: `observer` is called with a description's path once a listing has read it, before
  // what was read is used; an empty one stops the calls.
  static void setDescriptionReadObserverForTesting(std::function<void(const std::string& profilePath)> observer);
  static std::vector<std::string> mediaTypesFromBackupFolder(const std::string& folder);
  static std::optional<nlohmann::json> getExtendedAttributeOfFilePath(const std::string& path);
  // Whether a folder name has the form this program gives record folders.
  static bool isRecordFolderName(const std::string& name);

  // --- Filters ---------------------------------------------------------------------------
  std::vector<VLBackRecordPtr> backupRecordsFilteredByDeviceModel(const std::optional<std::string>& name);
  std::optional<std::vector<VLBackRecordPtr>> backupRecordsWithCurrentDevice();
  static std::optional<std::vector<std::string>> filterBackupFolderByRroductName(const std::string& name,
                                                                                const std::vector<std::string>& folders);
  std::optional<std::vector<std::string>> filterUseProductNameWithFolderArray(const std::vector<std::string>& folders);

  // --- Sizes -----------------------------------------------------------------------------
  static uint64_t fileSizeWithFolder(const std::string& path);
  static uint64_t fileSizeWithFolders(const std::vector<std::string>& paths);

  // --- Deletion --------------------------------------------------------------------------
  // Failed: domain "fileDeleteError", code 4, failed paths then deleted paths.
  struct DeleteError {
    std::string domain;
    int code = 0;
    std::vector<std::string> failedPaths;
    std::vector<std::string> deletedPaths;
  };
  using DeleteBlock = std::function<void(const std::optional<DeleteError>&)>;
  // Runs on a background queue (the block too); an empty list calls the block at once.
  void deleteFileFolders(const std::vector<std::string>& paths, DeleteBlock block);
  void deleteFileFolders(const std::vector<std::string>& paths) { deleteFileFolders(paths, nullptr); }
  void deleteCurrentBackupFileFolder();
  // The same, done before it returns (a run that ends removes its own folder and no other);
  // true when nothing of it is left.
  bool deleteCurrentBackupFileFolderNow();

  // --- File utilities --------------------------------------------------------------------
  // Appends the bytes to the file (made, with its folders, when missing) and flushes them
  // to the storage device; empty data or an empty path does nothing.
  static void writeData(const std::string& data, const std::string& path);
  // The whole file: folders made when missing, the file replaced; false without a path,
  // with empty data or on failure.
  static bool writeDataToFile(const std::string& data, const std::string& path);
  static std::optional<std::string> dataFromFile(const std::string& path);
  // A value archived to a file and read back (nothing on any failure).
  static bool solidifyObject(const nlohmann::json& object, const std::string& path);
  static std::optional<nlohmann::json> unsolidifyFromFilePath(const std::string& path);
  static bool folderExistsAtPath(const std::string& path);
  // The new root for the user's chosen folder: stored in the user defaults and taken as
  // the root. The block hears (false, reason) when nothing changed.
  using ResultBlock = std::function<void(bool, const std::optional<std::string>&)>;
  void changeDefalutBackupPath(const std::string& path, ResultBlock block);
  // Moves `source` into `destination` on a queue of its own; the block runs there.
  void movePath(const std::string& source, const std::string& destination, ResultBlock block);
  // The first entry (by name) of the folder ending with "arch" / "json".
  static std::optional<std::string> getArchFilePathFromRestoreFolder(const std::string& folder);
  static std::optional<std::string> getJSONFilePathFromRestoreFolder(const std::string& folder);
  // Thumbnails of a restored picture or video: an image of exactly width x height (the
  // picture stretched to fill it, the video's first frame stood upright), or nothing when
  // the path is empty, nothing is there, the size is not a thumbnail's or the file can't be
  // decoded. Decoding is the installed platform::ThumbnailDecoder's; it runs on the
  // caller's thread.
  static std::optional<platform::Image> getthumbnailFromImageRestorePath(const std::string& path, int width,
                                                                         int height);
  static std::optional<platform::Image> getthumbnailFromVideoRestorePath(const std::string& path, int width,
                                                                         int height);

  // --- Connected phone -------------------------------------------------------------------
  // Where the store learns of the connected phone (default: the connection manager's
  // current device, when there is one).
  using PhoneProvider = std::function<std::optional<VLBackupPhone>()>;
  void setPhoneProvider(PhoneProvider provider);
  std::optional<VLBackupPhone> connectedPhone() const;

 private:
  VLBackFileManager();
  // The folder's entries (full paths) in name order; nothing when it can't be listed.
  static std::optional<std::vector<std::string>> sortedEntries(const std::string& folder);
  static std::optional<std::string> firstEntryEndingWith(const std::string& folder, const std::string& ending);
  mutable std::mutex mutex_;
  std::string root_;
  std::optional<std::string> currentBackupDir_;
  std::optional<std::string> currentRestorePath_;
  int markerFd_ = -1;       // the locked marker of the folder this store made
  std::string markerDir_;
  std::optional<time_t> backupDate_;
  PhoneProvider phoneProvider_;
};
