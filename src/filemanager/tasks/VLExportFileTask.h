#pragma once
// Copies phone files and folders to the computer by the bridge's pull: an export into a folder
// the user chose (action 2), or one file into the cache to open it (0) or preview it (1).
//
// Names from the phone never leave the folder they are written into; a replaced file or
// folder survives until its new copy exists.

#include <atomic>
#include <chrono>

#include "devicelink/VLADBCmd.h"
#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLFileBaseTask.h"

struct VLExportFileModel {
  VLFilePtr file;
  VLFileList subFiles;
  int64_t allSubFileSize = 0;
};

class VLExportFileTask : public VLFileBaseTask, public VLADBCmdProgressDelegate {
 public:
  enum ExportAction : int { kOpen = 0, kPreview = 1, kExport = 2 };

  VLFileList files;
  std::string exportDir;
  int exportAction = kExport;

  // The cache file of a phone file for open and preview: named after the file, in a folder
  // keyed by its full phone path, size and change time (two same-named files never share it).
  static std::string cacheTargetFor(const VLFile& file);

  // File question (action 4): 1 rename all, 2 replace all, 3 rename, 4 replace, 5 stop.
  void setRepeatOption(int value);
  // Folder question (action 10): 2 replace all, 4 replace, 5 stop, 6 merge, 7 merge all.
  void setFolderRepeatOption(int value);
  // Failure question (action 5): 1 skip all, 2 skip, 3 stop.
  void setFailOption(int value);

  int64_t successCount() const { return iSuccess_; }
  int64_t failCount() const { return iFail_; }
  // The files the task set out to copy (known once its listing is done; read after its end).
  size_t fileCount() const { return exportFiles_.size(); }
  int64_t allFileSize() const { return allFileSize_; }

  void adbProgress(uint64_t soFar, uint64_t total) override;
  bool respondsToProgressTotalReceived() const override { return false; }

  void taskDidCancelled() override;
  void taskDidFinished() override;

 protected:
  void main() override;

 private:
  bool listFolders();
  bool hasRoom();
  void runExport();
  void getOriginFile();
  bool folderConflict(const VLExportFileModel& model, const std::string& target);
  bool exportItem(const VLFilePtr& file, std::string target);
  // `replacing`: the user agreed to replace what stood at the target; otherwise the pull never
  // puts its file over anything that appeared there meanwhile.
  int32_t pullFile(const VLFilePtr& file, const std::string& target, bool replacing);
  // The computer path of an entry, or none when its phone-supplied name would leave exportDir.
  std::optional<std::string> targetFor(const VLFilePtr& file, bool selectRoot) const;
  void itemProgress();
  void finishAsideFolders(bool keepNew);
  // After failures or a stop: removes the folders this run made that are left empty though
  // files were to go into them.
  void removeEmptyMadeFolders();
  // Why a pull failed, as the key of the text the user reads.
  static const char* pullFailReason(int32_t result);
  // The same reason said of several files (the end's count names more than one).
  static std::string severalFailReason(const std::string& reason);

  std::vector<VLExportFileModel> models_;
  VLFileList exportFiles_, exportFolders_;
  int64_t allFileSize_ = 0;
  std::mutex currentMutex_;
  // When the pulling thread last passed on a packet's progress (it alone reads and writes it).
  static constexpr std::chrono::milliseconds kPacketReportGap{20};
  std::chrono::steady_clock::time_point lastPacketReport_{};
  VLFilePtr currentFile_;
  std::string openFilePCPath_;
  std::atomic<int64_t> iSuccess_{0}, iFail_{0};
  std::atomic<int> action_{0};
  std::atomic<int> repeatOption_{0}, folderRepeatOption_{0}, failOption_{0};
  std::atomic<bool> isApplyAllExp_{false}, isReNameExp_{false}, isReplaceExp_{false};
  std::atomic<bool> isFolderApplyAllExp_{false}, isFolderReplaceExp_{false}, isFolderMergeExp_{false};
  std::atomic<bool> isApplyAllFailPass_{false}, ran_{false}, reportedError_{false};
  // A failure was put to the user (who then skipped or stopped): the end adds no message.
  std::atomic<bool> failureTold_{false};
  std::string lastFailReason_;
  // Folders this run created, in order.
  std::vector<std::string> madeFolders_;
  // Folders set aside for a replace: (aside path, original path).
  std::vector<std::pair<std::string, std::string>> aside_;
  // Pulls every file of the run over one kept sync connection; closed when the run ends.
  std::unique_ptr<VLADBCmd> puller_;
  // The files the run pulls, in order: each pull asks for the next one ahead.
  VLFileList pullOrder_;
  size_t pullAt_ = 0;
};
