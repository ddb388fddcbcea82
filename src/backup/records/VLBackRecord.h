#pragma once
// One restorable backup folder as the restore page lists it, and one row of its overview.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLBaseModel.h"
#include "backup/records/VLBackupTempModel.h"

class VLBackRecordOverViewItem : public VLBaseModel {
 public:
  std::string name;  // localised category name
  uint64_t count = 0;
  uint64_t category = 0;

 protected:
  void properties(VLModelProperties& p) override;
};

class VLBackRecord : public VLBaseModel {
 public:
  std::string folderPath;
  bool isencrypt = false;
  bool isencryptMetadata = false;
  std::optional<time_t> backupDate;  // seconds since 1970
  uint64_t fileSize = 0;
  std::string infoPath;     // empty for a media-only backup
  std::string profilePath;  // "backupinfo.json" or "backupinfo.ini"
  std::shared_ptr<VLBackupTempModel> currentBackupTempModel;
  std::vector<std::shared_ptr<VLBackRecordOverViewItem>> restoreOverView;
  std::string protuct_model;
  std::string suggestName;
  std::string brand;
  std::string marketing_name;
  std::string phone_id;
  bool isCurrentDeviceRecord = false;
  bool damaged = false;  // the record cannot prove what it holds (its list of files gone or altered)

 protected:
  void properties(VLModelProperties& p) override;
};

using VLBackRecordPtr = std::shared_ptr<VLBackRecord>;
