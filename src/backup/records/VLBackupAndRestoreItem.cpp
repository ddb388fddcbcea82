/*
 * Reports status changes of backup items to their delegate and names the fields by which the item
 * records are exchanged with JSON. Each derived record adds its own fields and then calls the
 * base, so size, selection, status and category are declared in one place.
 */
#include "backup/records/VLBackupAndRestoreItem.h"

void VLBackupAndRestoreItem::setBackupStatus(VLBackupItemStatus status) {
  // Setting the same status twice reports it once. The new status is stored before the delegate is
  // called, so the delegate already reads it from the item; a reset to none stays silent.
  if (status == backupStatus_) return;
  backupStatus_ = status;
  if (status == VLBackupItemStatusNone) return;
  if (auto delegate = delegate_.lock()) delegate->backupItem(this);
}

void VLBackupAndRestoreItem::properties(VLModelProperties& p) {
  p.add(
      "file_size", [this] { return nlohmann::json(file_size()); },
      [this](const nlohmann::json& j) {
        uint64_t v = 0;
        if (!vlmodel::Value<uint64_t>::fromJson(j, v)) return false;
        file_size_ = v;
        return true;
      });
  p.add("isSelected", isSelected);
  p.add("backupStatus", backupStatus_);
  p.add("category", category);
  VLBaseModel::properties(p);
}

void VLAccountInfo::properties(VLModelProperties& p) {
  p.add("account_type", account_type);
  p.add("account_name", account_name);
  p.add("account_label", account_label);
  p.add("account_id", account_id);
  p.add("contact_type", contact_type);
  p.add("total_count", total_count);
  VLBackupAndRestoreItem::properties(p);
}

void VLAppInfo::properties(VLModelProperties& p) {
  p.add("app_package", app_package);
  p.add("app_name", app_name);
  p.add("version_code", version_code);
  p.add("version_name", version_name);
  p.add("is_have_db", is_have_db);
  p.add("isSelectedBackupData", isSelectedBackupData);
  p.add("apk_size", apk_size);
  p.add("db_size", db_size);
  p.add("cpu_abi", cpu_abi);
  p.add("current_language", current_language);
  p.add("density_dpi", density_dpi);
  p.add("is_bundle_app", is_bundle_app);
  p.add("bundle_info", bundle_info);
  p.add("is_hap_app", is_hap_app);
  VLBackupAndRestoreItem::properties(p);
}

void VLSystemInfo::properties(VLModelProperties& p) {
  p.add("module_name", module_name);
  p.add("module_type", module_type);
  p.add("total_count", total_count);
  p.add("recorder_file_list", recorder_file_list);
  p.add("recorder_file_list_sdcard", recorder_file_list_sdcard);
  p.add("isSupport", isSupport);
  VLBackupAndRestoreItem::properties(p);
}
