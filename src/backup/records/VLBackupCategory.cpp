/*
 * Keeps the state of one backup category and works out its status from counters instead of storing
 * it. The selected count is the yardstick: status() compares the succeeded and failed counts with
 * it, and isDone() builds on that result. For system settings the count and the list of selected
 * items both drop unsupported modules, judged against resources(), so the resources have to be set
 * before either selection setter is called. Names, icons, resources and directory go through one
 * mutex; the counters and the selected list do not.
 */
#include "backup/records/VLBackupCategory.h"

#include <algorithm>

#include "Utils/BundleEx.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/records/VLLockedField.h"

namespace {

struct Presentation {
  const char* picture;
  const char* icon;
  const char* disIcon;
  const char* nameKey;
};

// Indexed by the category number, so the rows must stay in the order of VLBackupCategoryType. Icon
// names are spelled out because they do not always follow from the picture: row 8 has
// "icon_videos" but "icon_video_normal".
const Presentation kPresentation[13] = {
    {"icon_contacts", "icon_contacts_normal", "icon_contacts_disable", "IDS_BACKUP_CONTACTS"},
    {"icon_shortmsg", "icon_shortmsg_normal", "icon_shortmsg_disable", "IDS_HOME_INFORMATION"},
    {"icon_phone", "icon_phone_normal", "icon_phone_disable", "IDS_BACKUP_CALLRECORDS"},
    {"icon_notepad", "icon_notepad_normal", "icon_notepad_disable", "IDS_BACKUP_MEMO"},
    {"icon_record", "icon_record_normal", "icon_record_disable", "IDS_HOME_RECORDINGS"},
    {"icon_plan", "icon_plan_normal", "icon_plan_disable", "IDS_BACKUP_SCHEDULE"},
    {"icon_images", "icon_images_normal", "icon_images_disable", "IDS_HOME_PICTURE"},
    {"icon_music", "icon_music_normal", "icon_music_disable", "IDS_HOME_AUDIO"},
    {"icon_videos", "icon_video_normal", "icon_video_disable", "IDS_HOME_VIDEO"},
    {"icon_worddoc", "icon_worddoc_normal", "icon_worddoc_disable", "IDS_BACKUP_DOCUMENT"},
    {"icon_key", "icon_key_normal", "icon_key_disable", "IDS_BACKUP_KEYCHAIN"},
    {"icon_appanddata", "icon_appanddata_normal", "icon_appanddata_disable", "IDS_BACKUP_APPLICATIONSANDDATA"},
    {"icon_syssetting", "icon_syssetting_normal", "icon_syssetting_disable", "IDS_HOME_SYSTMES_SETTINGS"},
};

// The module name of a system item, or nothing for another kind of item.
const std::string* moduleNameOf(const VLBackupItemPtr& item) {
  // A null item also gives a null result here, so isSupported() treats it as unsupported.
  auto* system = dynamic_cast<VLSystemInfo*>(item.get());
  return system ? &system->module_name : nullptr;
}

bool isSupported(const VLBackupItemPtr& item, const std::vector<std::string>& support) {
  const std::string* name = moduleNameOf(item);
  return name && std::find(support.begin(), support.end(), *name) != support.end();
}

}  // namespace

void VLBackupCategory::initConfig() {
  selectedtotalCount_ = 0;
  totalCount = 0;
  currentCount = 0;
  succeedCount = 0;
  failedCount = 0;
  selectedtotalSize = 0;
  handledSize = 0;
  isSelected = false;
  // Only the user's picks are emptied; resources_, selectedResources_ and the path lists survive a
  // reset.
  backUpArray.clear();
  storedStatus_ = VLBackupItemStatusNone;
}

void VLBackupCategory::setCategory(uint64_t type) {
  category_ = static_cast<VLBackupCategoryType>(type);
  // A number above 12 is still stored, but it has no row in kPresentation, so the picture, icons
  // and name stay as they were.
  if (type > VLBackupCategoryTypeSystemSettings) return;
  const Presentation& p = kPresentation[type];
  picture = p.picture;
  setIcon(p.icon);
  setDisIcon(p.disIcon);
  setName(BundleEx::mainBundle().localizedStringForKey(p.nameKey, ""));
}

// Nothing selected means none, whatever the other counters say. With 3 selected, 1 succeeded and 1
// failed, 2 is below 3, so the result is running, or waiting if currentCount is still 0. With 2
// succeeded and 1 failed all 3 are settled, and the single failure makes the whole category
// failed.
VLBackupItemStatus VLBackupCategory::status() const {
  if (selectedtotalCount_ == 0) return VLBackupItemStatusNone;
  if (succeedCount + failedCount < selectedtotalCount_)
    return currentCount == 0 ? VLBackupItemStatusWaiting : VLBackupItemStatusRunning;
  if (succeedCount >= selectedtotalCount_) return VLBackupItemStatusSucceeded;
  if (failedCount != 0) return VLBackupItemStatusFailed;
  return VLBackupItemStatusNone;
}

// None counts as done, so a category without a selection does not hold up a caller that waits for
// completion.
bool VLBackupCategory::isDone() const {
  auto s = status();
  return s != VLBackupItemStatusWaiting && s != VLBackupItemStatusRunning;
}

// Looks at failures only, so it is also true before any unit has finished.
bool VLBackupCategory::isAllSucceed() const { return failedCount == 0; }

void VLBackupCategory::setSelectedtotalCount(uint64_t count) {
  auto all = resources();
  // A count equal to the number of resources is taken as "everything selected". With 10 resources,
  // 2 of them unsupported, 10 becomes 8, while a passed 8 stays 8. status() leaves running only
  // when succeeded plus failed reach this number, so units that are never handled must not be in
  // it.
  if (category_ == VLBackupCategoryTypeSystemSettings && count == all.size()) {
    const auto support = VLBackupSupportItems::supportItems();
    for (const auto& item : all)
      if (!isSupported(item, support) && count > 0) --count;
  }
  selectedtotalCount_ = count;
}

void VLBackupCategory::setSelectedResources(const std::vector<VLBackupItemPtr>& list) {
  auto all = resources();
  std::vector<VLBackupItemPtr> kept = list;
  // Only the sizes are compared, as in setSelectedtotalCount, so that the list and the count are
  // reduced under the same condition.
  if (category_ == VLBackupCategoryTypeSystemSettings && list.size() == all.size()) {
    const auto support = VLBackupSupportItems::supportItems();
    for (const auto& item : all) {
      // Removes by pointer identity: the list must hold the same objects as resources(), not equal
      // copies of them.
      if (!isSupported(item, support)) std::erase(kept, item);
    }
  }
  selectedResources_ = std::move(kept);
}

std::string VLBackupCategory::name() const { return vlbackup::lockedCopy(lock_, name_); }
void VLBackupCategory::setName(const std::string& name) { vlbackup::lockedAssign(lock_, name_, name); }
std::string VLBackupCategory::icon() const { return vlbackup::lockedCopy(lock_, icon_); }
void VLBackupCategory::setIcon(const std::string& icon) { vlbackup::lockedAssign(lock_, icon_, icon); }
std::string VLBackupCategory::disIcon() const { return vlbackup::lockedCopy(lock_, disIcon_); }
void VLBackupCategory::setDisIcon(const std::string& icon) { vlbackup::lockedAssign(lock_, disIcon_, icon); }
// Returns a copy of the list, so a caller can loop over it while another thread replaces the list;
// the items themselves are still shared.
std::vector<VLBackupItemPtr> VLBackupCategory::resources() const { return vlbackup::lockedCopy(lock_, resources_); }
void VLBackupCategory::setResources(std::vector<VLBackupItemPtr> list) {
  vlbackup::lockedAssign(lock_, resources_, std::move(list));
}
std::string VLBackupCategory::directory() const { return vlbackup::lockedCopy(lock_, directory_); }
void VLBackupCategory::setDirectory(const std::string& directory) {
  vlbackup::lockedAssign(lock_, directory_, directory);
}

void VLBackupCategory::properties(VLModelProperties& p) {
  p.add(
      "category", [this] { return nlohmann::json(static_cast<uint64_t>(category_)); },
      [this](const nlohmann::json& j) {
        uint64_t v = 0;
        if (!vlmodel::Value<uint64_t>::fromJson(j, v)) return false;
        // Goes through setCategory because the icons are not among these entries and have to be
        // filled from the number.
        setCategory(v);
        return true;
      });
  p.add("name", [this] { return nlohmann::json(name()); },
        [this](const nlohmann::json& j) {
          if (!j.is_string()) return false;
          setName(j.get<std::string>());
          return true;
        });
  p.add("picture", picture);
  p.add("totalCount", totalCount);
  // Sets the field directly: setSelectedtotalCount could reduce the number, depending on the
  // resources present at that moment.
  p.add(
      "selectedtotalCount", [this] { return nlohmann::json(selectedtotalCount_); },
      [this](const nlohmann::json& j) { return vlmodel::Value<uint64_t>::fromJson(j, selectedtotalCount_); });
  p.add("currentCount", currentCount);
  p.add("succeedCount", succeedCount);
  p.add("failedCount", failedCount);
  p.add("selectedtotalSize", selectedtotalSize);
  p.add("handledSize", handledSize);
  p.add("isSelected", isSelected);
  p.add("isSelectedItem", isSelectedItem);
  p.add("isBelongIndex", isBelongIndex);
  p.add("showKeychainTip", showKeychainTip);
  VLBaseModel::properties(p);
}
