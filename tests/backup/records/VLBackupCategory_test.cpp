/*
 * Checks the items and categories of a backup as plain in-memory objects: how an item reports its
 * status to a delegate, how a category works out its state from counters, and how module numbers
 * are translated. Items feed categories as resources and selections, and a system settings
 * category compares these with the process-wide support list. That list has to be set before the
 * selection is made, and the test that fills it empties it again near its end.
 */
#include "backup/records/VLBackupCategory.h"

#include <gtest/gtest.h>

#include "backup/records/VLBackupAndRestoreItem.h"
#include "backup/records/VLBackupModuleNumbers.h"
#include "backup/records/VLBackupSupportItems.h"

namespace {

// Reads the status back from the item instead of getting it as an argument, so the recorded values
// also prove that the new status is stored before the delegate is called.
struct CountingDelegate : VLBackupAndRestoreItemDelegate {
  std::vector<VLBackupItemStatus> seen;
  void backupItem(VLBackupAndRestoreItem* item) override { seen.push_back(item->backupStatus()); }
};

std::shared_ptr<VLSystemInfo> module(const std::string& name) {
  auto s = std::make_shared<VLSystemInfo>();
  s->module_name = name;
  return s;
}

}  // namespace

TEST(VLBackupAndRestoreItem, ReportsEveryChangeToANonZeroStatusOnly) {
  auto delegate = std::make_shared<CountingDelegate>();
  VLAccountInfo item;
  item.setDelegate(delegate);
  item.setBackupStatus(VLBackupItemStatusWaiting);
  item.setBackupStatus(VLBackupItemStatusWaiting);  // same value: no call
  item.setBackupStatus(VLBackupItemStatusRunning);
  item.setBackupStatus(VLBackupItemStatusSucceeded);
  item.setBackupStatus(VLBackupItemStatusNone);  // stored, not reported
  EXPECT_EQ(item.backupStatus(), VLBackupItemStatusNone);
  EXPECT_EQ(delegate->seen, (std::vector<VLBackupItemStatus>{VLBackupItemStatusWaiting, VLBackupItemStatusRunning,
                                                             VLBackupItemStatusSucceeded}));
  // Without a delegate (or once it is gone) the status is stored silently.
  delegate.reset();
  item.setBackupStatus(VLBackupItemStatusFailed);
  EXPECT_EQ(item.backupStatus(), VLBackupItemStatusFailed);
}

TEST(VLBackupAndRestoreItem, AppSizeIsPackagePlusData) {
  VLAppInfo app;
  app.apk_size = 100;
  app.db_size = 50;
  app.isSelectedBackupData = false;
  // The 7 has no effect: file_size() is derived as 100 + 50 = 150, and the data counts even though
  // isSelectedBackupData is false.
  app.setFile_size(7);
  EXPECT_EQ(app.file_size(), 150u);
  EXPECT_EQ(app.dictionary()["file_size"], 150);
  // The dictionary form carries every field of the item and its base.
  VLAppInfo back;
  back.initWithDic(app.dictionary());
  EXPECT_EQ(back.apk_size, 100u);
  EXPECT_EQ(back.dictionary(), app.dictionary());
}

// With nothing selected the status is None whatever the other counters say. Otherwise 2 + 1
// finished of 5 is Waiting while currentCount is 0 and Running once it is 1. With all 5 accounted
// for, a single failure decides between Succeeded and Failed.
TEST(VLBackupCategory, DerivedStatus) {
  struct Case {
    uint64_t selected, succeeded, failed, current;
    VLBackupItemStatus status;
    bool done;
  } cases[] = {
      {0, 3, 1, 2, VLBackupItemStatusNone, true},     {5, 2, 1, 0, VLBackupItemStatusWaiting, false},
      {5, 2, 1, 1, VLBackupItemStatusRunning, false}, {5, 5, 0, 5, VLBackupItemStatusSucceeded, true},
      {5, 4, 1, 5, VLBackupItemStatusFailed, true},
  };
  for (const auto& c : cases) {
    VLBackupCategory cat(VLBackupCategoryTypeMessages);
    cat.setSelectedtotalCount(c.selected);
    cat.succeedCount = c.succeeded;
    cat.failedCount = c.failed;
    cat.currentCount = c.current;
    cat.setStatus(VLBackupItemStatusFailed);  // stored, never read
    EXPECT_EQ(cat.status(), c.status) << c.selected << "/" << c.succeeded << "/" << c.failed << "/" << c.current;
    EXPECT_EQ(cat.isDone(), c.done);
    // Depends on failures alone, unlike isDone(): the first row is done but has one failure, so it
    // isn't all succeeded.
    EXPECT_EQ(cat.isAllSucceed(), c.failed == 0);
  }
}

TEST(VLBackupCategory, PresentationAndReset) {
  VLBackupCategory video;
  video.setCategory(VLBackupCategoryTypeVideo);
  EXPECT_EQ(video.picture, "icon_videos");
  EXPECT_EQ(video.icon(), "icon_video_normal");
  EXPECT_EQ(video.disIcon(), "icon_video_disable");
  // Setting 13 changes no picture: the number is stored as given, and picture keeps the value from
  // the category set before.
  video.setCategory(13);
  EXPECT_EQ(static_cast<uint64_t>(video.category()), 13u);
  EXPECT_EQ(video.picture, "icon_videos");

  VLBackupCategory apps(VLBackupCategoryTypeAppsAndData);
  auto item = std::make_shared<VLAppInfo>();
  apps.setResources({item});
  apps.setSelectedResources({item});
  apps.setSelectedtotalCount(1);
  apps.succeedCount = 1;
  apps.isSelected = true;
  // Clears the progress and the selection flag but keeps what the category is and holds: its type,
  // its picture and both lists survive. The status falls back to None, which the table above gives
  // for a selected count of 0.
  apps.resetStatus();
  EXPECT_EQ(apps.status(), VLBackupItemStatusNone);
  EXPECT_FALSE(apps.isSelected);
  EXPECT_EQ(apps.succeedCount, 0u);
  EXPECT_EQ(apps.category(), VLBackupCategoryTypeAppsAndData);
  EXPECT_EQ(apps.picture, "icon_appanddata");
  EXPECT_EQ(apps.resources().size(), 1u);
  EXPECT_EQ(apps.selectedResources().size(), 1u);
}

TEST(VLBackupCategory, SystemSettingsKeepOnlySupportedModulesOfAFullSelection) {
  VLBackupSupportItems::setSupportItems({"alarm", "clock"});
  VLBackupCategory settings(VLBackupCategoryTypeSystemSettings);
  VLBackupItemPtr alarm = module("alarm"), clock = module("clock"), wallpaper = module("wallpaper");
  settings.setResources({alarm, clock, wallpaper});
  // Three of three resources is a full selection, so wallpaper, which isn't on the support list,
  // is taken off and 3 becomes 2. setResources has to run first, as it supplies the total to
  // compare with.
  settings.setSelectedtotalCount(3);
  EXPECT_EQ(settings.selectedtotalCount(), 2u);
  settings.setSelectedResources({alarm, clock, wallpaper});
  // Shared pointers compare by identity, so the filter must keep the same objects, in their order.
  EXPECT_EQ(settings.selectedResources(), (std::vector<VLBackupItemPtr>{alarm, clock}));
  // A partial selection is stored as given.
  settings.setSelectedtotalCount(2);
  EXPECT_EQ(settings.selectedtotalCount(), 2u);
  settings.setSelectedResources({clock, wallpaper});
  EXPECT_EQ(settings.selectedResources(), (std::vector<VLBackupItemPtr>{clock, wallpaper}));
  // Other categories never filter; no support list drops everything of a full selection.
  VLBackupCategory messages(VLBackupCategoryTypeMessages);
  messages.setResources({wallpaper});
  messages.setSelectedtotalCount(1);
  EXPECT_EQ(messages.selectedtotalCount(), 1u);
  VLBackupSupportItems::setSupportItems({});
  settings.setSelectedtotalCount(3);
  EXPECT_EQ(settings.selectedtotalCount(), 0u);
}

// The name alone picks the number: memo has no module_type set here and still gets 5, while
// phonemanager and wificonfig trade 7 and 8. An unknown name such as Mystery keeps its 99 in both
// directions.
TEST(VLBackupModuleNumbers, TranslatesByLowerCaseNameBothWays) {
  auto phoneManager = module("phonemanager"), wifi = module("wificonfig"), memo = module("MEMO"), odd = module("Mystery");
  phoneManager->module_type = 7;
  wifi->module_type = 8;
  odd->module_type = 99;
  std::vector<std::shared_ptr<VLSystemInfo>> items{phoneManager, wifi, memo, odd};
  VLBackupModuleNumbers::mapToFile(items);
  EXPECT_EQ(phoneManager->module_type, 8);
  EXPECT_EQ(wifi->module_type, 7);
  EXPECT_EQ(memo->module_type, 5);
  EXPECT_EQ(odd->module_type, 99);
  VLBackupModuleNumbers::mapFromFile(items);
  EXPECT_EQ(phoneManager->module_type, 7);
  EXPECT_EQ(wifi->module_type, 8);
  EXPECT_EQ(memo->module_type, 5);
  EXPECT_EQ(odd->module_type, 99);
  EXPECT_EQ(VLBackupModuleNumbers::fileNumbers().size(), 25u);
  // Single lookups ignore case as well, so callers needn't lower the name first.
  EXPECT_EQ(VLBackupModuleNumbers::memoryNumber("qzKeyChain"), 31);
  EXPECT_EQ(VLBackupModuleNumbers::fileNumber("callRecorder"), 25);
}
