#pragma once
// Imports computer files and folders into one phone folder: scan, space check, folders made
// through the request API, files sent by the bridge's push with retries, name conflicts and
// failures asked through the owner, the half-sent file removed on cancel, and the files
// actually written registered with the phone's media store at the end.

#include <atomic>
#include <map>
#include <set>

#include "devicelink/VLADBCmd.h"
#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLFileBaseTask.h"

struct VLImportFileModel {
  std::string fileName;
  std::string localPath;
  bool dir = false;
  double size = 0;
  std::string importPath;  // relative to the destination ("A/b.txt")
  bool isDir() const { return dir; }
};

class VLAddFileTask : public VLFileBaseTask, public VLADBCmdProgressDelegate {
 public:
  std::vector<std::string> pathList;
  std::string importPath;

  // Folder question (action 7): 5 stop, 6 merge, 7 merge all, 8 skip, 9 skip all.
  void setRepeatFolderOption(int value);
  // File question (action 2): 1 rename all, 2 replace all, 3 rename, 4 replace, 5 stop.
  void setRepeatOption(int value);
  // Failure question (action 3): 1 go on and ask no more, 2 go on, 3 stop.
  void setFailOption(int value);

  const std::vector<VLImportFileModel>& importFiles() const { return importFiles_; }
  const std::vector<VLImportFileModel>& importFilesAndFolders() const { return importFilesAndFolders_; }
  double importFileSize() const { return importFileSize_; }
  int64_t iSuccess() const { return iSuccess_; }
  int64_t iFail() const { return iFail_; }
  // Phone paths of the files written (under their final names), in order.
  const std::vector<std::string>& writtenPaths() const { return written_; }

  // Push progress.
  void adbProgress(uint64_t soFar, uint64_t total) override;
  bool respondsToProgressTotalReceived() const override { return false; }

  void taskDidCancelled() override;
  void taskDeviceRemoved() override;
  void taskDidFinished() override;

 protected:
  void main() override;

 private:
  struct Listing {
    bool ok = false;
    std::map<std::string, std::string> byLowerName;  // lower-cased name -> the phone's name
  };
  std::optional<VLFileError> scan(const std::string& local, const std::string& parentRel,
                                  std::vector<std::pair<dev_t, ino_t>>& ancestors, bool topLevel);
  bool checkFolderRepeat(const VLImportFileModel& folder);
  std::optional<VLFileError> checkDeviceStorage();
  void doImport();
  bool addItemToPhone(const VLImportFileModel& item);
  // Whether a phone path is taken (letter case ignored, hidden entries included); the taken
  // path, or none; failed when the folder could not be listed.
  std::optional<std::string> existingPath(const std::string& remote, bool& failed);
  bool phoneEntryExists(const std::string& remote, bool& failed);
  // The next file of the batch when it can go out behind this one (target, or sendTo when
  // replacing): a small new file in the folder listed at hand; none otherwise.
  VLPushHint pushHintAfter(const std::string& target, const std::string& sendTo);
  int64_t pushWithRetry(const std::string& local, const std::string& target, const VLPushHint& hint = {});
  bool askFailure(const std::string& name);
  void itemProgress();
  VLFilePtr makeRefreshFile(const std::string& remote, bool dir, int64_t size);
  void reportEnd();

  std::vector<VLImportFileModel> importFilesAndFolders_, importFiles_;
  double importFileSize_ = 0;
  Listing destListing_;
  std::map<std::string, Listing> deviceFilesDict_;  // one cached phone folder
  std::string currentFile_;
  std::mutex currentMutex_;
  VLFilePtr refreshFile_;
  std::atomic<int64_t> iSuccess_{0}, iFail_{0};
  std::atomic<bool> isDeviceRemoved_{false}, ran_{false};
  std::atomic<int> repeatFolderOption_{0}, repeatOption_{0}, failOption_{0};
  std::atomic<bool> isFolderApplyAll_{false}, isFolderMerge_{false}, isFolderIgnore_{false};
  std::atomic<bool> isApplyAll_{false}, isReName_{false}, isReplace_{false};
  std::atomic<bool> applyAllFailPass_{false};
  std::vector<std::string> written_;
  // Pushes every file over one bridge sync connection, kept open from file to file.
  std::unique_ptr<VLADBCmd> pusher_;
  size_t nextIndex_ = 0;  // the item after the one being imported
};
