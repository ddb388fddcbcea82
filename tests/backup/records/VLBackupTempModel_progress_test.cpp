/*
 * Checks how a model turns the status changes of its items into counts, and what it concludes from
 * those counts. Setting an item's status reaches the model through the item's delegate; the model
 * adds to the category that matches the item, then or before passes item and category to its own
 * delegate, here a recorder. The later tests skip the items and set category counts by hand, to
 * check when a backup counts as done and which category numbers the closing statistics list.
 */
#include <gtest/gtest.h>

#include "backup/records/VLBackupTempModel.h"

using nlohmann::json;

namespace {

// Keeps the reports in order of arrival. The status is copied at the call, since the item changes
// later; the category is a bare pointer, null when the model names none, and the model keeps
// owning it.
struct Recorder : VLBackupTempModelDelegate {
  struct Call {
    VLBackupItemStatus status;
    VLBackupCategory* category;
  };
  std::vector<Call> calls;
  void backupTempModel(VLBackupTempModel*, VLBackupAndRestoreItem* item, VLBackupCategory* category) override {
    calls.push_back({item->backupStatus(), category});
  }
};

// The item is not put into the model's lists: it is tied to the model by its delegate alone, so
// the counts checked below come from status changes, not from a walk over the lists.
template <class Item>
std::shared_ptr<Item> addItem(const std::shared_ptr<VLBackupTempModel>& model, VLBackupCategoryType category) {
  auto item = std::make_shared<Item>();
  item->category = category;
  item->setDelegate(model);
  return item;
}

// at() throws on a missing key, so a list left out of the statistics fails the test instead of
// passing as an empty one.
std::vector<uint64_t> list(const json& j, const char* key) { return j.at(key).get<std::vector<uint64_t>>(); }

}  // namespace

TEST(VLBackupTempModelProgress, ItemStatusesRollUpIntoTheirCategory) {
  auto model = std::make_shared<VLBackupTempModel>();
  auto recorder = std::make_shared<Recorder>();
  model->setDelegate(recorder);

  auto account = addItem<VLAccountInfo>(model, VLBackupCategoryTypeContacts);
  account->total_count = 250;
  account->setFile_size(4000);
  for (auto s : {VLBackupItemStatusWaiting, VLBackupItemStatusRunning, VLBackupItemStatusSucceeded})
    account->setBackupStatus(s);
  // Contacts count entries, so one account gives 250. Three status changes still add its entries
  // and its 4000 bytes just once.
  EXPECT_EQ(model->accoutCategory->currentCount, 250u);
  EXPECT_EQ(model->accoutCategory->succeedCount, 250u);
  EXPECT_EQ(model->accoutCategory->handledSize, 4000u);
  ASSERT_EQ(recorder->calls.size(), 3u);
  EXPECT_EQ(recorder->calls[0].category, model->accoutCategory.get());

  auto app = addItem<VLAppInfo>(model, VLBackupCategoryTypeAppsAndData);
  app->apk_size = 70;
  app->setBackupStatus(VLBackupItemStatusFailed);
  EXPECT_EQ(model->appAndDataCategory->failedCount, 1u);
  EXPECT_EQ(model->appAndDataCategory->handledSize, 0u);
  // The failed app's 70 bytes count in the model's total (4000 + 70) though its category's handled
  // size stays 0.
  EXPECT_EQ(model->currentHandledSzie, 4070u);

  // Nothing is subtracted: 3, 4, 3 counts twice as succeeded and once as failed.
  auto alarm = addItem<VLSystemInfo>(model, VLBackupCategoryTypeSystemSettings);
  alarm->total_count = 9;  // system settings count items, not entries
  for (auto s : {VLBackupItemStatusSucceeded, VLBackupItemStatusFailed, VLBackupItemStatusSucceeded})
    alarm->setBackupStatus(s);
  // Counting entries would give 18 and 9 here.
  EXPECT_EQ(model->systemConfiCategory->succeedCount, 2u);
  EXPECT_EQ(model->systemConfiCategory->failedCount, 1u);

  // A media item counts nothing, even with a category in its slot, and is reported
  // without a category.
  model->setPicture(std::make_shared<VLBackupCategory>(VLBackupCategoryTypePictures));
  auto photo = addItem<VLSystemInfo>(model, VLBackupCategoryTypePictures);
  photo->setBackupStatus(VLBackupItemStatusSucceeded);
  EXPECT_EQ(model->picture()->succeedCount, 0u);
  EXPECT_EQ(recorder->calls.back().category, nullptr);

  // An emptied slot counts nothing either.
  model->smsCategory.reset();
  auto sms = addItem<VLSystemInfo>(model, VLBackupCategoryTypeMessages);
  sms->setBackupStatus(VLBackupItemStatusRunning);
  EXPECT_EQ(recorder->calls.back().category, nullptr);
}

TEST(VLBackupTempModelProgress, AllDoneWaitsForEverySelectedNonMediaCategory) {
  auto model = std::make_shared<VLBackupTempModel>();
  model->smsCategory->setSelectedtotalCount(3);
  model->smsCategory->succeedCount = 3;
  model->smsCategory->isSelected = true;
  model->keychainCategory->setSelectedtotalCount(1);
  // Being current is not being finished: with nothing counted as succeeded or failed, this
  // category holds the model back.
  model->keychainCategory->currentCount = 1;
  model->keychainCategory->isSelected = true;
  EXPECT_FALSE(model->isAllDoneFromBackupapp());
  // An emptied slot is passed over, which leaves messages, 3 of 3, to decide.
  model->keychainCategory.reset();
  EXPECT_TRUE(model->isAllDoneFromBackupapp());
  // Media slots never hold it back.
  auto pictures = std::make_shared<VLBackupCategory>(VLBackupCategoryTypePictures);
  pictures->setSelectedtotalCount(5);
  pictures->isSelected = true;
  model->setPicture(pictures);
  EXPECT_TRUE(model->isAllDoneFromBackupapp());
}

TEST(VLBackupTempModelProgress, Statistics) {
  auto model = std::make_shared<VLBackupTempModel>();
  // Contacts: selected, 3 of 5 done and none failed: counts as succeeded.
  model->accoutCategory->setSelectedtotalCount(5);
  model->accoutCategory->succeedCount = 3;
  model->accoutCategory->isSelected = true;
  // Apps: selected with a failure.
  model->appAndDataCategory->setSelectedtotalCount(2);
  model->appAndDataCategory->failedCount = 1;
  model->appAndDataCategory->isSelected = true;
  // Messages: counted but not selected.
  model->smsCategory->setSelectedtotalCount(4);
  // Video after apps, before audio.
  auto video = std::make_shared<VLBackupCategory>(VLBackupCategoryTypeVideo);
  video->setSelectedtotalCount(1);
  video->isSelected = true;
  model->setVideo(video);

  json restore = model->caculateStatisticsWhenFinished();
  // Contacts are 0, apps 11 and video 8: the order is that of the slots, not of the numbers.
  // Messages are missing because they are not selected.
  EXPECT_EQ(list(restore, "cateGories"), (std::vector<uint64_t>{0, 11, 8}));
  // Video has 0 of 1 done and is still listed: having no failure is enough.
  EXPECT_EQ(list(restore, "cateGoriesSucceed"), (std::vector<uint64_t>{0, 8}));
  EXPECT_EQ(list(restore, "cateGoriesFailed"), (std::vector<uint64_t>{11}));
  json backup = model->caculateBackupStatisticsWhenFinished();
  // The backup form goes by the selected count, not the selection flag, so messages (1) join with
  // their 4.
  EXPECT_EQ(list(backup, "cateGories"), (std::vector<uint64_t>{0, 1, 11, 8}));
  EXPECT_EQ(backup.size(), 3u);

  // Every category with a failure: nothing succeeded.
  auto failing = std::make_shared<VLBackupTempModel>();
  failing->calllogCategory->setSelectedtotalCount(1);
  failing->calllogCategory->failedCount = 1;
  EXPECT_TRUE(list(failing->caculateBackupStatisticsWhenFinished(), "cateGoriesSucceed").empty());
}
