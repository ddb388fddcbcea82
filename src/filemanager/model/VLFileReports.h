#pragma once
// The phone's own reports about files, as records of the file manager: folder changes and
// search hits carry VLFile records. Built from the event channel's records in one place.

#include <cstdint>
#include <memory>
#include <vector>

#include "filemanager/model/VLFile.h"

struct ProtoFileDirChangeReport;
struct ProtoFileSearchResultReport;

class VLFileDirChangeReport {
 public:
  static std::shared_ptr<VLFileDirChangeReport> fromProto(const ProtoFileDirChangeReport& report);
  int64_t message_type = 583;
  int32_t filechangetype = 0;  // 1 added, 2 removed, 3 the watched folder itself removed
  VLFileList file_infos;
};

class VLFileSearchResultReport {
 public:
  static std::shared_ptr<VLFileSearchResultReport> fromProto(const ProtoFileSearchResultReport& report);
  VLFileList result;
  int64_t task_id = 0;
};
