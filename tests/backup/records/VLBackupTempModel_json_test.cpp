#include <gtest/gtest.h>

#include "backup/records/VLBackupTempModel.h"
#include "backup/records/support/RecordFiles.h"

using nlohmann::json;
using tavik_test::ScratchDir;
using tavik_test::writeFile;

namespace {

// A JSON description as another program writes it: numbers in file numbering, statuses as
// the backup left them.
const char* const kDescription = R"({
  "headerinfo": {"phone_name": "Tavik", "protuct_model": "T1", "isencypt": 1, "backup_time": "2024-05-06 07:08:09",
                 "unknown_member": "ignored"},
  "overview": {"contact_infos": ["Phone"], "app_infos": ["com.a"], "system_infos": ["sms", "soundrecorder"]},
  "accounts": [{"account_type": "Phone", "account_name": "me", "total_count": 250, "file_size": 1000, "backupStatus": 3},
               {"account_type": "Lost", "total_count": 9, "backupStatus": 4}],
  "apps": [{"app_package": "com.a", "apk_size": 100, "db_size": 50, "backupStatus": 3}],
  "systemItems": [
    {"module_name": "sms", "module_type": 1, "total_count": 120, "file_size": 4096, "backupStatus": 3},
    {"module_name": "sms", "module_type": 1, "total_count": 7, "file_size": 10, "backupStatus": 3},
    {"module_name": "soundrecorder", "module_type": 24, "total_count": 2, "file_size": 30, "category": 4, "backupStatus": 3},
    {"module_name": "callRecorder", "module_type": 25, "total_count": 0, "category": 4, "backupStatus": 3},
    {"module_name": "SMS", "module_type": 1, "total_count": 1, "backupStatus": 3},
    {"module_name": "phonemanager", "module_type": 8, "total_count": 1, "backupStatus": 3}
  ]
})";

}  // namespace

TEST(VLBackupTempModelJson, ReadsAFileKeepingOnlyTheItemsThatWereBackedUp) {
  ScratchDir dir;
  writeFile(dir.path / "backupinfo.json", kDescription);
  auto model = VLBackupTempModel::initWithJsonPath(dir / "backupinfo.json", false);  // the flag is not consulted
  ASSERT_TRUE(model);
  EXPECT_EQ(model->headerinfo->phone_name, "Tavik");
  EXPECT_TRUE(model->headerinfo->isencypt);
  ASSERT_TRUE(model->overview);
  EXPECT_EQ(model->overview->system_infos->size(), 2u);

  ASSERT_EQ(model->accounts.size(), 1u);  // the failed account is left out
  EXPECT_EQ(model->accounts[0]->backupStatus(), VLBackupItemStatusWaiting);
  ASSERT_TRUE(model->accoutCategory);
  EXPECT_EQ(model->accoutCategory->selectedtotalCount(), 250u);
  EXPECT_EQ(model->accoutCategory->selectedtotalSize, 1000u);

  ASSERT_TRUE(model->appAndDataCategory);
  EXPECT_EQ(model->appAndDataCategory->selectedtotalCount(), 1u);
  EXPECT_EQ(model->appAndDataCategory->selectedtotalSize, 150u);

  // A module named twice is read once, as its first entry says (as the ini form reads it).
  ASSERT_TRUE(model->smsCategory);
  EXPECT_EQ(model->smsCategory->selectedtotalCount(), 120u);
  EXPECT_EQ(model->smsCategory->selectedtotalSize, 4096u);
  // One of the two recordings has entries; the empty one is still an item.
  ASSERT_TRUE(model->recordCategory);
  EXPECT_EQ(model->recordCategory->selectedtotalCount(), 1u);
  EXPECT_EQ(model->systemItems.size(), 5u);
  // "SMS" is not the messages module: it falls to system settings, as does phonemanager.
  ASSERT_TRUE(model->systemConfiCategory);
  EXPECT_EQ(model->systemItems[3]->category, VLBackupCategoryTypeSystemSettings);
  EXPECT_EQ(model->systemConfiCategory->selectedtotalCount(), 2u);
  // Module numbers come back in the phone's numbering (phonemanager 8 -> 7).
  EXPECT_EQ(model->systemItems[0]->module_type, 2);
  EXPECT_EQ(model->systemItems[4]->module_type, 7);
  // Categories without anything selected are emptied.
  EXPECT_FALSE(model->calllogCategory);
  EXPECT_FALSE(model->keychainCategory);
  EXPECT_FALSE(model->memoCategory);
  EXPECT_FALSE(model->calendarCategory);
}

TEST(VLBackupTempModelJson, DictionaryFormRoundTripsAndRenumbersToTheFile) {
  auto model = VLBackupTempModel::modelWithDic(json::parse(kDescription), false);
  ASSERT_EQ(model->accounts.size(), 2u);  // unfiltered
  json dic = model->dictionary();
  EXPECT_EQ(model->systemItems[5]->module_type, 8);  // the model keeps the file numbering after
  EXPECT_EQ(dic["systemItems"][5]["module_type"], 8);
  EXPECT_EQ(dic["apps"][0]["file_size"], 150);
  EXPECT_EQ(dic["headerinfo"]["pwdsalt"], nullptr);
  EXPECT_TRUE(dic["accounts"][0].contains("account_label"));
  auto again = VLBackupTempModel::modelWithDic(dic, false);
  EXPECT_EQ(again->systemItems[5]->module_type, 7);
  EXPECT_EQ(again->dictionary(), model->dictionary());
}

TEST(VLBackupTempModelJson, EdgeForms) {
  // Nothing backed up: three empty lists and every non-media slot empty.
  auto none = VLBackupTempModel::modelWithDic(
      json::parse(R"({"accounts": [{"total_count": 3, "backupStatus": 4}], "apps": [{"backupStatus": 2}]})"), true);
  EXPECT_TRUE(none->accounts.empty() && none->apps.empty() && none->systemItems.empty());
  for (uint64_t t : {0, 1, 2, 3, 4, 5, 10, 11, 12}) EXPECT_FALSE(none->categoryForType(t)) << t;
  // No header member: an empty header, not none; no overview member: no overview.
  EXPECT_TRUE(none->headerinfo);
  EXPECT_FALSE(none->headerinfo->phone_name);
  EXPECT_FALSE(none->overview);
  // A lone account with no contacts leaves the contacts slot empty.
  auto empty = VLBackupTempModel::modelWithDic(json::parse(R"({"accounts": [{"total_count": 0}]})"), false);
  EXPECT_EQ(empty->accounts.size(), 1u);
  EXPECT_FALSE(empty->accoutCategory);
}

TEST(VLBackupTempModelJson, DamagedFilesGiveNoModelAndOddMembersNoCrash) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool model;
  } cases[] = {
      {"truncated", std::string(kDescription).substr(0, 200), false},
      {"not json", "[headerinfo]\nx=1\n", false},
      {"top level array", "[1, 2]", false},
      {"empty file", "", false},
      {"wrong member types", R"({"headerinfo": [1], "overview": "x", "accounts": {"a": 1}, "apps": [1, "x", null]})", true},
      {"wrong field types", R"({"accounts": [{"account_type": 5, "total_count": "many", "backupStatus": 3}]})", true},
      {"huge numbers",
       R"({"accounts": [{"total_count": 1e300, "account_id": -1e300, "file_size": 1e19, "backupStatus": 3}],
           "apps": [{"apk_size": 18446744073709551615, "db_size": 18446744073709551615, "density_dpi": 1e12, "backupStatus": 3}],
           "systemItems": [{"module_name": "sms", "total_count": -5, "module_type": 1e30, "backupStatus": 3}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.path / "d.json", c.text);
    auto model = VLBackupTempModel::initWithJsonPath(dir / "d.json");
    EXPECT_EQ(model != nullptr, c.model);
  }
  EXPECT_FALSE(VLBackupTempModel::initWithJsonPath(std::nullopt));
  EXPECT_FALSE(VLBackupTempModel::initWithJsonPath(dir / "missing.json"));
}

TEST(VLBackupTempModelJson, SelectionAndTotals) {
  auto model = std::make_shared<VLBackupTempModel>();
  EXPECT_FALSE(model->isSelected());
  auto account = std::make_shared<VLAccountInfo>();
  account->setFile_size(0);
  auto app = std::make_shared<VLAppInfo>();
  app->apk_size = 40;
  app->isSelected = true;
  account->isSelected = true;
  model->accounts.push_back(account);
  model->apps.push_back(app);
  EXPECT_TRUE(model->isSelected());
  EXPECT_EQ(model->totoalSelectedCount(), 1u);  // the account has no bytes
  EXPECT_EQ(model->totoalSelectedSize(), 40u);

  struct Listener : VLBackupTempModelDelegate {
    int calls = 0;
    void backupTempModel(VLBackupTempModel*, VLBackupAndRestoreItem*, VLBackupCategory*) override { ++calls; }
  };
  auto listener = std::make_shared<Listener>();
  model->setDelegate(listener);
  for (auto& i : std::vector<VLBackupItemPtr>{account, app}) {
    i->setDelegate(model);
    i->setBackupStatus(VLBackupItemStatusRunning);
  }
  listener->calls = 0;
  model->setIsSelected(false);
  EXPECT_FALSE(model->isSelected());
  EXPECT_EQ(account->backupStatus(), VLBackupItemStatusWaiting);
  EXPECT_EQ(listener->calls, 2);
}

// The names a record's JSON description gives its apps and modules stand for entries of the
// record folder: as the ini form, it takes none that is empty, leaves the folder or comes twice.
TEST(VLBackupTempModelJson, ARecordsDescriptionTakesOnlyNamesThatStayInTheFolderOnce) {
  ScratchDir dir;
  writeFile(dir.path / "backupinfo.json", R"({
    "accounts": [{"account_type": "Phone", "total_count": 2, "backupStatus": 3},
                 {"account_type": "Phone", "total_count": 5, "backupStatus": 3}],
    "apps": [{"backupStatus": 3}, {"app_package": "../x", "backupStatus": 3}, {"app_package": "a/b", "backupStatus": 3},
             {"app_package": "..", "backupStatus": 3}, {"app_package": "com.a", "apk_size": 1, "backupStatus": 3},
             {"app_package": "com.a", "apk_size": 9, "backupStatus": 3}],
    "systemItems": [{"module_name": "", "total_count": 1, "backupStatus": 3},
                    {"module_name": "../wifi", "total_count": 1, "backupStatus": 3},
                    {"module_name": "wifi", "total_count": 1, "backupStatus": 3},
                    {"module_name": "wifi", "total_count": 4, "backupStatus": 3}]
  })");
  auto model = VLBackupTempModel::initWithJsonPath(dir / "backupinfo.json");
  ASSERT_TRUE(model);
  ASSERT_EQ(model->accounts.size(), 1u);
  EXPECT_EQ(model->accounts[0]->total_count, 2u);
  ASSERT_EQ(model->apps.size(), 1u);
  EXPECT_EQ(model->apps[0]->app_package, "com.a");
  EXPECT_EQ(model->apps[0]->apk_size, 1u);
  ASSERT_EQ(model->systemItems.size(), 1u);
  EXPECT_EQ(model->systemItems[0]->module_name, "wifi");
  EXPECT_EQ(model->systemItems[0]->total_count, 1u);
  ASSERT_TRUE(model->appAndDataCategory);
  EXPECT_EQ(model->appAndDataCategory->selectedtotalCount(), 1u);
}
