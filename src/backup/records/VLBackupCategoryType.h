#pragma once
// The numbers shared by the whole backup side: backup categories and item states.

#include <cstdint>

enum VLBackupCategoryType : uint64_t {
  VLBackupCategoryTypeContacts = 0,
  VLBackupCategoryTypeMessages = 1,
  VLBackupCategoryTypeCallLog = 2,
  VLBackupCategoryTypeMemo = 3,
  VLBackupCategoryTypeRecordings = 4,
  VLBackupCategoryTypeCalendar = 5,
  VLBackupCategoryTypePictures = 6,
  VLBackupCategoryTypeAudio = 7,
  VLBackupCategoryTypeVideo = 8,
  VLBackupCategoryTypeDocuments = 9,
  VLBackupCategoryTypeKeychain = 10,
  VLBackupCategoryTypeAppsAndData = 11,
  VLBackupCategoryTypeSystemSettings = 12,
};

enum VLBackupItemStatus : int64_t {
  VLBackupItemStatusNone = 0,
  VLBackupItemStatusWaiting = 1,
  VLBackupItemStatusRunning = 2,
  VLBackupItemStatusSucceeded = 3,
  VLBackupItemStatusFailed = 4,
};

// A plain record of the phone backup service's state (the values of the schema's
// BackupServiceState); the engine reads the state from the phone's report message itself.
class VLBackupServiceStateReport {
 public:
  int32_t state() const { return state_; }
  void setState(int32_t state) { state_ = state; }

 private:
  int32_t state_ = 0;
};
