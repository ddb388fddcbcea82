#pragma once
// Lists one phone folder into VLFile records (the folder view's listing). The result's data is
// the record list, shared and read-only (std::shared_ptr<const VLFileList>): everyone who is handed
// the result sees the same list, and handing it on copies no records.

#include <optional>

#include "filemanager/model/VLFile.h"
#include "filemanager/tasks/VLFileBaseTask.h"

// A scroll position of a view.
struct VLPoint {
  double x = 0;
  double y = 0;
  bool operator==(const VLPoint&) const = default;
};

class VLGetFileTask : public VLFileBaseTask {
 public:
  std::string path;
  bool recursively = false;
  bool register_change = false;
  std::optional<VLPoint> pointValue;
  std::optional<platform::UserInfo> userInfo;
  int32_t srcCmd = 0;

  // Adds "srcCmd", the caller's entries and "pointValue" to the result's user info.
  void callFinishDelegateWithResult(const VLFileTaskResult& result) override;

 protected:
  void main() override;

 private:
  void finish(VLFileTaskResult result);
};
