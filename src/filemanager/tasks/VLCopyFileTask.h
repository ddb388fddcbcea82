#pragma once
// Pastes phone entries into a phone folder: the phone copies, the task checks name conflicts
// first (asking the owner), then follows the phone's progress and finish reports.

#include <map>

#include "Utils/VLPasteItemModel.h"
#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLPhoneDrivenTask.h"

class VLCopyFileTask : public VLPhoneDrivenTask {
 public:
  std::vector<VLPasteItemModel> srcPaths;
  std::string destPath;
  int action = 0;  // 0 copy, 1 only tell the phone to stop the copy taskId

  VLCopyFileTask();
  ~VLCopyFileTask() override;

  // Answers to the file question (action 9): 1 replace all, 2 replace, 3 skip all, 4 skip,
  // 5 stop. To the folder question (action 8): 5 stop, 6 merge, 7 merge all, 8 skip, 9 skip all.
  void setRepeatOption(int value);
  void setRepeatFolderOption(int value);

  const std::vector<std::string>& pastePathList() const { return pastePathList_; }
  const std::vector<std::string>& ignorePathList() const { return ignorePathList_; }

  void receivedProgressReport(const platform::Notification& n);
  void receivedFinishReport(const platform::Notification& n);
  void copyCancel();
  void taskDidCancelled() override;

 protected:
  void main() override;
  VLFileTaskResult resultForEndStatus(int32_t statusCode) const override;

 private:
  using FilesDict = std::map<std::string, ProtoFileInfo>;
  void duplicateCheck();
  int checkRepeatFolder(const std::string& src, const FilesDict& destFiles);
  void checkRepeatFiles(const VLFileList& files, const FilesDict& destFiles, const std::string& parent);
  void observe(bool progress);

  std::vector<std::string> pastePathList_, ignorePathList_;
  std::atomic<int> repeatOption_{0}, repeatFolderOption_{0};
  std::atomic<bool> isApplyAll_{false}, isReplace_{false}, isIgnore_{false};
  std::atomic<bool> isFolderApplyAll_{false}, isFolderMerge_{false}, isFolderIgnore_{false};
  std::atomic<bool> isShow_{false}, sent_{false};
  platform::ObserverToken progressObserver_, finishObserver_;
};
