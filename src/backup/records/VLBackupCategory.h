#pragma once
// One of the thirteen backup categories of a backup or of a record: its presentation
// (name, icon names), selection, progress counters and the status derived from them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utils/VLBaseModel.h"
#include "backup/records/VLBackupAndRestoreItem.h"
#include "backup/records/VLBackupCategoryType.h"

class VLBackupCategory : public VLBaseModel {
 public:
  VLBackupCategory() { initConfig(); }
  explicit VLBackupCategory(VLBackupCategoryType type) : VLBackupCategory() { setCategory(type); }

  // Counters, selection and the stored status back to zero; type, names, icons, lists,
  // directory and the restore page's marks stay.
  void initConfig();
  void resetStatus() { initConfig(); }

  VLBackupCategoryType category() const { return category_; }
  // Stores the number and, for 0 to 12, fills picture, icon, disIcon and the localised name.
  void setCategory(uint64_t type);

  // Derived: 0 none, 1 waiting, 2 running, 3 succeeded, 4 failed.
  VLBackupItemStatus status() const;
  void setStatus(VLBackupItemStatus status) { storedStatus_ = status; }  // not read back
  bool isDone() const;        // false while waiting or running
  bool isAllSucceed() const;  // no failed unit

  uint64_t selectedtotalCount() const { return selectedtotalCount_; }
  // For category 12 with everything selected, unsupported modules are not counted.
  void setSelectedtotalCount(uint64_t count);

  const std::vector<VLBackupItemPtr>& selectedResources() const { return selectedResources_; }
  // For category 12 with everything selected, unsupported modules are left out.
  void setSelectedResources(const std::vector<VLBackupItemPtr>& list);

  // Locked accessors.
  std::string name() const;
  void setName(const std::string& name);
  std::string icon() const;  // image names of the application's resources
  void setIcon(const std::string& icon);
  std::string disIcon() const;
  void setDisIcon(const std::string& icon);
  std::vector<VLBackupItemPtr> resources() const;
  void setResources(std::vector<VLBackupItemPtr> list);
  std::string directory() const;
  void setDirectory(const std::string& directory);

  std::string picture;  // icon base name
  uint64_t totalCount = 0;
  uint64_t currentCount = 0;
  uint64_t succeedCount = 0;
  uint64_t failedCount = 0;
  uint64_t selectedtotalSize = 0;
  uint64_t handledSize = 0;
  bool isSelected = false;
  bool isSelectedItem = false;
  int64_t isBelongIndex = 0;
  bool showKeychainTip = false;
  // Media categories (6 to 9): the full paths of the record's files on the computer.
  std::vector<std::string> resourcePaths;
  std::vector<std::string> selectedResourcePaths;
  // Items the user picked in the item-selection window.
  std::vector<VLBackupItemPtr> backUpArray;

 protected:
  void properties(VLModelProperties& p) override;

 private:
  VLBackupCategoryType category_ = VLBackupCategoryTypeContacts;
  uint64_t selectedtotalCount_ = 0;
  std::vector<VLBackupItemPtr> selectedResources_;
  VLBackupItemStatus storedStatus_ = VLBackupItemStatusNone;

  mutable std::mutex lock_;
  std::string name_;
  std::string icon_;
  std::string disIcon_;
  std::vector<VLBackupItemPtr> resources_;
  std::string directory_;
};

using VLBackupCategoryPtr = std::shared_ptr<VLBackupCategory>;
