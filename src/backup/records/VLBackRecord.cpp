/*
 * Lists the fields of a backup record and of its overview items by name for the model layer. Both
 * methods add their own fields first, then pass the same collector to `VLBaseModel::properties`,
 * so the base's additions follow.
 */
#include "backup/records/VLBackRecord.h"

void VLBackRecordOverViewItem::properties(VLModelProperties& p) {
  p.add("name", name);
  p.add("count", count);
  p.add("category", category);
  VLBaseModel::properties(p);
}

void VLBackRecord::properties(VLModelProperties& p) {
  p.add("folderPath", folderPath);
  p.add("isencrypt", isencrypt);
  p.add("isencryptMetadata", isencryptMetadata);
  p.add("backupDate", backupDate);
  p.add("fileSize", fileSize);
  p.add("infoPath", infoPath);
  p.add("profilePath", profilePath);
  p.add("protuct_model", protuct_model);
  p.add("suggestName", suggestName);
  p.add("brand", brand);
  p.add("marketing_name", marketing_name);
  p.add("phone_id", phone_id);
  p.add("isCurrentDeviceRecord", isCurrentDeviceRecord);
  VLBaseModel::properties(p);
}
