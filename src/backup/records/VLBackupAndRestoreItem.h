#pragma once
// The item records of a backup: one contacts account (VLAccountInfo), one app with its data
// (VLAppInfo) and one system module (VLSystemInfo), on a common base that reports every
// change of its status to its delegate (the description model that lists it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLBaseModel.h"
#include "backup/records/VLBackupCategoryType.h"

class VLBackupAndRestoreItem;

class VLBackupAndRestoreItemDelegate {
 public:
  virtual ~VLBackupAndRestoreItemDelegate() = default;
  virtual void backupItem(VLBackupAndRestoreItem* item) = 0;
};

class VLBackupAndRestoreItem : public VLBaseModel {
 public:
  VLBackupAndRestoreItem() = default;

  // Bytes of the item's data in the backup (an app: package plus data bytes).
  virtual uint64_t file_size() const { return file_size_; }
  void setFile_size(uint64_t size) { file_size_ = size; }

  bool isSelected = false;
  VLBackupCategoryType category = VLBackupCategoryTypeContacts;

  VLBackupItemStatus backupStatus() const { return backupStatus_; }
  // Stores the status; a change to a non-zero status is reported to the delegate at once,
  // on the calling thread.
  void setBackupStatus(VLBackupItemStatus status);

  // The item does not keep its delegate alive (the delegate, the model, owns the item).
  // (A shared pointer converts to the weak one.)
  void setDelegate(std::weak_ptr<VLBackupAndRestoreItemDelegate> delegate) { delegate_ = std::move(delegate); }

 protected:
  void properties(VLModelProperties& p) override;

 private:
  uint64_t file_size_ = 0;
  VLBackupItemStatus backupStatus_ = VLBackupItemStatusNone;
  std::weak_ptr<VLBackupAndRestoreItemDelegate> delegate_;
};

class VLAccountInfo : public VLBackupAndRestoreItem {
 public:
  std::string account_type;  // also the name of the account's section
  std::string account_name;
  std::optional<std::string> account_label;
  int64_t account_id = 0;
  int64_t contact_type = 0;
  uint64_t total_count = 0;

 protected:
  void properties(VLModelProperties& p) override;
};

class VLAppInfo : public VLBackupAndRestoreItem {
 public:
  std::string app_package;  // also the name of the app's section
  std::string app_name;
  uint64_t version_code = 0;
  std::string version_name;
  bool is_have_db = false;
  bool isSelectedBackupData = false;
  uint64_t apk_size = 0;
  uint64_t db_size = 0;
  std::string cpu_abi;
  std::string current_language;
  int32_t density_dpi = 0;
  bool is_bundle_app = false;
  std::optional<std::string> bundle_info;  // further package files, each followed by ","
  bool is_hap_app = false;

  // apk_size + db_size, whatever was stored through setFile_size.
  uint64_t file_size() const override { return apk_size + db_size; }

 protected:
  void properties(VLModelProperties& p) override;
};

class VLSystemInfo : public VLBackupAndRestoreItem {
 public:
  std::string module_name;  // also the name of the module's section
  int64_t module_type = 0;  // phone numbering in memory (see VLBackupModuleNumbers.h)
  uint64_t total_count = 0;
  std::vector<std::string> recorder_file_list;
  std::vector<std::string> recorder_file_list_sdcard;
  bool isSupport = false;

 protected:
  void properties(VLModelProperties& p) override;
};

using VLBackupItemPtr = std::shared_ptr<VLBackupAndRestoreItem>;
