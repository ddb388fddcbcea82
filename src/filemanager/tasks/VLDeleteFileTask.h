#pragma once
// Deletes phone entries one request at a time: files last first, then folders last first, so
// that a folder's contents go before the folder. Action 1 tells the phone to stop a deletion.

#include <atomic>

#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLFileBaseTask.h"

class VLDeleteFileTask : public VLFileBaseTask {
 public:
  VLFileList files;
  int64_t taskId = 0;
  int action = 0;  // 0 delete files, 1 stop the deletion taskId

  // Answer to a failure question: 1 go on and ask no more, 2 go on, 3 stop (cancels the task).
  void setOption(int value);
  int option() const { return option_; }

  const VLFileList& allFiles() const { return allFiles_; }
  const VLFileList& allFolders() const { return allFolders_; }

  void taskDidCancelled() override;

 protected:
  void main() override;

 private:
  void deleteList(const VLFileList& list);
  std::optional<VLFileError> findSubFiles();

  std::atomic<int> option_{0};
  std::atomic<bool> applyAllPass_{false};
  VLFileList allFiles_, allFolders_, allSubFiles_;
  float delCount_ = 0;
};
