#pragma once
// Renames one phone entry in its folder, and makes a new folder under a free name. Both check
// their change with a second request before they report success.

#include <functional>

#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLFileBaseTask.h"

// The view's callback of an in-place rename: old name, new name (none), whether it took place.
using VLRenameCompletion = std::function<void(const std::string& oldName, const std::optional<std::string>& newName,
                                              bool renamed)>;

class VLRenameFileTask : public VLFileBaseTask {
 public:
  std::string srcPath;
  std::string destPath;
  VLFilePtr orgFile;
  VLRenameCompletion completeBlock;

  void callFinishDelegateWithResult(const VLFileTaskResult& result) override;

 protected:
  void main() override;
};

class VLMakeDirectoryTask : public VLFileBaseTask {
 public:
  // Tries of "name", "name 1", ... before the task gives up.
  static constexpr int kMaxTries = 1000;
  std::string destPath;
  std::string dirName;

 protected:
  void main() override;
};
