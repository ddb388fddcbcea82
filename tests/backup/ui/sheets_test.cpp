// The item-selection sheets' rows and what they hand to the plans: system modules named by their
// type, contacts chosen by account, restore media by folder, app icons from the phone, and the
// tiles' own rules (a tile holding nothing, ticking a tile again, "more" on an unticked tile).

#include <QBuffer>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "app/VLLocalized.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLRecordSizes.h"
#include "backup/ui/VLBackupScreens.h"
#include "platform/files.h"
#include "support/backup_ui_support.h"

namespace fs = std::filesystem;
using bkui::FakeEngine;
using K = VLPhoneModuleEntry;

namespace {

constexpr const char* kPhoneAccount = "com.android.tavikco.phone";
constexpr const char* kSimAccount = "com.android.tavikco.sim";

TEST(SheetNames, SystemModulesAreNamedByTheirType) {
  const struct {
    int64_t type;
    const char* key;  // "" : no name of its own
  } cases[] = {
      {1, "IDS_CONTACTS_OTHER"},         {8, "IDS_BACKUP_WLANANDPASSWORD"}, {14, "IDS_BACKUP_MODULE_INTERCEPT"},
      {15, "IDS_BACKUP_MODULE_INTERCEPT"}, {25, "IDS_HOME_SYSTMES_SETTINGS"}, {30, "IDS_BACKUP_KEYCHAIN"},
      {31, "IDS_BACKUP_KEYCHAIN"},       {0, ""},                           {32, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(vlbackup::systemModuleName(c.type), *c.key ? VLLocalizedText(c.key) : QString());
    EXPECT_EQ(vlbackup::systemModuleTitle(c.type, "phoneName"), *c.key ? VLLocalizedText(c.key) : "phoneName");
  }
  // Every type of the list has an English text that is no key.
  for (int64_t t = 1; t <= 31; ++t) {
    const QString name = vlbackup::systemModuleName(t);
    EXPECT_FALSE(name.isEmpty() || name.startsWith("IDS_")) << t << " " << name.toStdString();
  }
}

TEST(SheetNames, ContactAccountsAreNamedByTheirType) {
  EXPECT_EQ(vlbackup::contactAccountTitle(kPhoneAccount, "whatever"), VLLocalizedText("IDS_COMMON_MOBILE_PHONE"));
  EXPECT_NE(VLLocalizedText("IDS_COMMON_MOBILE_PHONE"), "IDS_COMMON_MOBILE_PHONE");
  EXPECT_EQ(vlbackup::contactAccountTitle(kSimAccount, "x"), "SIM");
  EXPECT_EQ(vlbackup::contactAccountTitle("com.android.tavikco.secondsim", "x"), "SIM2");
  // Any other account shows its own name, else its type: never an empty row.
  EXPECT_EQ(vlbackup::contactAccountTitle("com.example.mail", "ann@example.com"), "ann@example.com");
  EXPECT_EQ(vlbackup::contactAccountTitle("com.example.mail", ""), "com.example.mail");
}

VLPhoneBackupModules phoneWithTwoAccounts() {
  VLPhoneBackupModules list;
  list.backupVersion = 2;
  list.modules = {
      {K::Contact, "contact", "Phone", 3, 4000, 0, true, false, kPhoneAccount},
      {K::Contact, "contact", "card", 2, 1000, 0, true, false, kSimAccount},
      {K::System, "sms", "", 120, 3000, 0, true, false},
      {K::System, "wificonfig", "", 4, 100, 0, true, false, "", 8},
      {K::System, "setting", "", 0, 300, 0, true, false, "", 25},
      {K::System, "oddmodule", "", 1, 300, 0, true, false, "", 77},
  };
  return list;
}

TEST(BackupSheets, ContactsAreOfferedByAccountAndThePlanTakesTheChosenOnes) {
  bkui::resetDefaults();
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  page.loadModules(phoneWithTwoAccounts());
  const auto& contacts = page.tiles()[0];
  ASSERT_EQ(contacts.items.size(), 2u);
  EXPECT_EQ(contacts.items[0].name, VLLocalizedText("IDS_COMMON_MOBILE_PHONE"));
  EXPECT_EQ(contacts.items[0].subtitle, "3");
  EXPECT_EQ(contacts.items[1].name, "SIM");
  EXPECT_EQ(contacts.items[1].id, kSimAccount);
  EXPECT_EQ(contacts.count(), 5u);
  // The system modules are named by their type, with their count on a second line.
  const auto& settings = page.tiles()[12].items;
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].name, VLLocalizedText("IDS_BACKUP_WLANANDPASSWORD"));
  EXPECT_EQ(settings[0].subtitle, "4");
  EXPECT_EQ(settings[1].name, VLLocalizedText("IDS_HOME_SYSTMES_SETTINGS"));
  EXPECT_EQ(settings[1].subtitle, "");
  EXPECT_EQ(settings[2].name, "oddmodule");  // a type without a name of its own keeps the phone's

  // Only the SIM card's contacts.
  VLItemSelection chosen(contacts.items);
  chosen.setSelected(0, false);
  page.applySelection(0, chosen);
  EXPECT_EQ(page.tiles()[0].selectedCount(), 2u);
  ASSERT_TRUE(page.start({}));
  const auto& plan = engine->backups.at(0);
  EXPECT_TRUE(plan.chosen.withContacts);
  EXPECT_FALSE(plan.chosen.systemModules.count(kSimAccount));
  EXPECT_FALSE(plan.chosen.apps.count(kSimAccount));
  EXPECT_EQ(plan.contactAccounts, std::set<std::string>{kSimAccount});
  ASSERT_NE(page.transfer()->row(0), nullptr);
  EXPECT_EQ(page.transfer()->row(0)->totalCount, 2u);
}

TEST(BackupSheets, ATileHoldingNothingCannotBeTickedAndTickingATileAgainTakesItsLoadedItems) {
  bkui::resetDefaults();
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  auto list = bkui::sampleModules();
  list.modules.push_back({K::System, "Memo", "", 0, 0, 0, true, false});  // notes: none on the phone
  page.loadModules(list);
  auto& notes = page.tiles()[3];
  ASSERT_TRUE(notes.available);
  EXPECT_FALSE(notes.choosable());
  page.setTileSelected(3, true);
  EXPECT_FALSE(notes.selected);
  // The select-all box passes over it, and stands whole without it.
  page.selectAll(false);
  page.selectAll(true);
  EXPECT_FALSE(page.tiles()[3].selected);
  EXPECT_EQ(page.selectAllState(), 1);

  // The apps narrowed to one without its data, unticked and ticked again: every app with its data.
  VLItemSelection apps(page.tiles()[11].items, true);
  apps.setSelected(0, false);
  apps.setDataSelected(1, false);
  page.applySelection(11, apps);
  page.setTileSelected(11, false);
  page.setTileSelected(11, true);
  for (const auto& i : page.tiles()[11].items) {
    EXPECT_TRUE(i.selected) << i.id;
    EXPECT_TRUE(i.withData) << i.id;
  }
  // A narrowed tile ticked straight away comes back whole too.
  VLItemSelection settings(page.tiles()[12].items);
  settings.setSelected(0, false);
  page.applySelection(12, settings);
  page.setTileSelected(12, true);
  EXPECT_EQ(page.tiles()[12].selectedCount(), page.tiles()[12].count());
}

// A record holding two contacts accounts (120 and 30 contacts) and a named system module (when
// `altered`, 999 contacts in the first account and a second module).
std::string recordWithAccounts(const std::string& name, bool altered = false) {
  const fs::path dir = fs::path((bkui::homeRoot() + "/records").toStdString()) / name;
  fs::create_directories(dir);
  VLBackupTempModel m;
  m.overview = std::make_shared<VLBackupOverview>();
  m.overview->contact_infos = std::vector<std::string>{};
  m.overview->system_infos = std::vector<std::string>{};
  for (const auto& [type, label, count] : {std::tuple{kPhoneAccount, "Phone", 120}, std::tuple{kSimAccount, "card", 30}}) {
    auto a = std::make_shared<VLAccountInfo>();
    a->account_type = type;
    a->account_name = label;
    a->total_count = static_cast<uint64_t>(altered && count == 120 ? 999 : count);
    a->setBackupStatus(VLBackupItemStatusSucceeded);
    m.accounts.push_back(a);
    m.overview->contact_infos->push_back(type);
  }
  auto wifi = std::make_shared<VLSystemInfo>();
  wifi->module_name = "wificonfig";
  wifi->module_type = 8;
  wifi->total_count = 4;
  wifi->setBackupStatus(VLBackupItemStatusSucceeded);
  m.systemItems.push_back(wifi);
  m.overview->system_infos->push_back("wificonfig");
  if (altered) {
    auto c = std::make_shared<VLSystemInfo>();
    c->module_name = "clock";
    c->module_type = 9;
    c->total_count = 2;
    c->setBackupStatus(VLBackupItemStatusSucceeded);
    m.systemItems.push_back(c);
    m.overview->system_infos->push_back("clock");
  }
  EXPECT_TRUE(m.saveFreshIniAs((dir / "backupinfo.ini").string()));
  for (const char* f : {"info.xml", "contact.db", "wificonfig.db", "clock.db"}) std::ofstream(dir / f) << "x";
  return dir.string();
}

TEST(RestoreSheets, ContactsAreChosenByAccountAndSystemModulesNamedByTheirType) {
  bkui::resetDefaults();
  const std::string dir = recordWithAccounts("accounts");
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({bkui::makeRecord(dir, {{0, 150}, {12, 1}})});
  ASSERT_TRUE(page.categoryNarrowable(0));
  VLItemSelection contacts(page.categoryItems(0));
  ASSERT_EQ(contacts.items().size(), 2u);
  EXPECT_EQ(contacts.items()[0].name, VLLocalizedText("IDS_COMMON_MOBILE_PHONE"));
  EXPECT_EQ(contacts.items()[1].name, "SIM");
  EXPECT_EQ(contacts.items()[1].subtitle, "30");
  EXPECT_EQ(contacts.selectedCount(), 150u);  // the sum of the accounts' contacts
  const auto settings = page.categoryItems(12);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].name, VLLocalizedText("IDS_BACKUP_WLANANDPASSWORD"));
  EXPECT_EQ(settings[0].subtitle, "4");

  contacts.setSelected(1, false);
  page.applySelection(0, contacts);
  EXPECT_EQ(page.chosenCount(0), 120u);
  ASSERT_TRUE(page.start({}));
  const auto& plan = engine->restores.at(0);
  EXPECT_TRUE(plan.chosen.withContacts);
  EXPECT_EQ(plan.contactAccounts, std::set<std::string>{kPhoneAccount});
  EXPECT_EQ(page.transfer()->row(0)->totalCount, 120u);
}

TEST(RestoreSheets, ARecordWithNothingToRestoreIsNotListed) {
  bkui::resetDefaults();
  const fs::path root = fs::path((bkui::homeRoot() + "/records_listed").toStdString());
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string full = recordWithAccounts("../records_listed/full");
  // A record whose description lists an account whose file is not there: nothing to restore.
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  fs::copy_file(fs::path(full) / "backupinfo.ini", empty / "backupinfo.ini");
  fs::copy_file(fs::path(full) / "info.xml", empty / "info.xml");
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.reload(root.string());
  // The records are read in the background.
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.loading(); }));
  ASSERT_EQ(page.records().size(), 1u);
  EXPECT_EQ(fs::path(page.records()[0]->folderPath).filename(), "full");
}

// A description rewritten once the listing has read and checked it (another program's write, a
// fault of the disk), naming a system module more and other contacts: the page and its sheets
// show what the record holds from the bytes the listing checked, never from another read of it.
TEST(RestoreSheets, ThePageShowsWhatTheListingCheckedOfARecord) {
  bkui::resetDefaults();
  const fs::path root = fs::path((bkui::homeRoot() + "/records_checked").toStdString());
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path record = recordWithAccounts("../records_checked/record");
  const fs::path other = recordWithAccounts("../records_checked_other", true);
  const std::string written = platform::readWholeFile((record / "backupinfo.ini").string()).value_or("");
  const std::string rewritten = platform::readWholeFile((other / "backupinfo.ini").string()).value_or("");
  fs::remove_all(other);
  // The record proves itself: its list of files names the description as written.
  fs::remove(record / "backupinfo.ini");
  ASSERT_TRUE(vlrecord::saveRecordSizes(record.string(), {}, written));
  { std::ofstream(record / "backupinfo.ini", std::ios::binary) << written; }
  VLBackFileManager::setDescriptionReadObserverForTesting([&](const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rewritten;
  });
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.reload(root.string());
  const bool loaded = bkui::spinUntil([&] { return !page.loading(); });
  VLBackFileManager::setDescriptionReadObserverForTesting(nullptr);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(page.records().size(), 1u);
  EXPECT_FALSE(page.records()[0]->damaged);
  EXPECT_EQ(page.recordCount(0, 12), 1u);  // the Wi-Fi settings alone
  EXPECT_EQ(page.categoryItems(0, 12).size(), 1u);
  const auto contacts = page.categoryItems(0, 0);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0].subtitle.toStdString(), "120");
  fs::remove_all(root);
}

TEST(AppIcons, ThePreloadAsksOncePerPackageAndGoesOnAfterAPackageWithoutIcon) {
  for (const char* p : {"com.icon.a", "com.icon.b", "com.icon.c"}) VLCacheManager::removeCacheByRemotePath(p);
  auto engine = std::make_shared<FakeEngine>();
  QImage red(16, 16, QImage::Format_RGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&buffer, "PNG"));
  engine->icons["com.icon.a"] = engine->icons["com.icon.c"] = std::vector<uint8_t>(png.begin(), png.end());
  int done = 0;
  VLPreloadAppIcons(engine, {"com.icon.a", "com.icon.b", "com.icon.c"}, VLDefaultMainPoster(), [&] { ++done; });
  ASSERT_TRUE(bkui::spinUntil([&] { return done == 1; }));
  EXPECT_FALSE(VLCachedAppIcon("com.icon.a").empty());
  EXPECT_TRUE(VLCachedAppIcon("com.icon.b").empty());
  EXPECT_FALSE(VLCachedAppIcon("com.icon.c").empty());
  // A second sheet asks only for the package whose icon is not cached.
  VLPreloadAppIcons(engine, {"com.icon.a", "com.icon.b", "com.icon.c"}, VLDefaultMainPoster(), [&] { ++done; });
  ASSERT_TRUE(bkui::spinUntil([&] { return done == 2; }));
  std::lock_guard l(engine->mutex);
  EXPECT_EQ(engine->iconAsks, (std::vector<std::string>{"com.icon.a", "com.icon.b", "com.icon.c", "com.icon.b"}));
}

class SheetPages : public ::testing::Test {
 protected:
  void SetUp() override {
    bkui::resetDefaults();
    saved_ = VLBackupUiHooks::shared();
    VLBackupUiHooks::shared().runModal = [this](QDialog* d) {
      d->show();
      modal(d);
      const int r = d->result();
      d->hide();
      return r;
    };
    VLBackupUiHooks::shared().alert = [](QWidget*, const QString&, const std::vector<QString>&) { return 0; };
  }
  void TearDown() override {
    VLBackupUiHooks::shared() = saved_;
    bkui::resetDefaults();
  }
  std::function<void(QDialog*)> modal = [](QDialog* d) { d->reject(); };
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();

 private:
  VLBackupUiHooks saved_;
};

TEST_F(SheetPages, MoreOnAnUntickedTileChoosesNothingAndAppRowsShowThePhonesIcons) {
  VLCacheManager::removeCacheByRemotePath("com.tavik.notes");
  VLCacheManager::removeCacheByRemotePath("com.example.chat");
  QImage red(16, 16, QImage::Format_RGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&buffer, "PNG"));
  {
    std::lock_guard l(engine->mutex);
    engine->icons["com.tavik.notes"] = std::vector<uint8_t>(png.begin(), png.end());
  }
  engine->modules.modules.push_back({K::System, "Memo", "", 0, 0, 0, true, false});  // no notes on the phone
  VLBackupPage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().tiles()[12].available && !page.presenter().loading(); }));
  page.presenter().setTileSelected(12, false);
  VLCategoryTile* settings = nullptr;
  VLCategoryTile* apps = nullptr;
  VLCategoryTile* notes = nullptr;
  for (auto* t : page.findChildren<VLCategoryTile*>()) {
    if (t->category() == 12) settings = t;
    if (t->category() == 11) apps = t;
    if (t->category() == 3) notes = t;
  }
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(apps, nullptr);
  ASSERT_NE(notes, nullptr);
  EXPECT_FALSE(notes->checkBox()->isEnabled());  // it holds nothing
  EXPECT_TRUE(settings->checkBox()->isEnabled());
  bool opened = false;
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    opened = true;
    ASSERT_FALSE(sheet->rowBoxes().empty());
    for (auto* box : sheet->rowBoxes()) EXPECT_FALSE(box->isChecked());
    d->reject();
  };
  settings->moreButton()->click();
  EXPECT_TRUE(opened);
  EXPECT_FALSE(page.presenter().tiles()[12].selected);

  // The apps' sheet: the notes app's row takes the phone's icon once it has come; the chat app,
  // whose icon the phone does not give, keeps the app picture.
  opened = false;
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    opened = true;
    const QImage before = sheet->rowPicture(1);
    ASSERT_TRUE(bkui::spinUntil([&] {
      const QImage shown = sheet->rowPicture(0);
      return !shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2) == QColor(Qt::red);
    }));
    EXPECT_EQ(sheet->rowPicture(1), before);
    d->reject();
  };
  apps->moreButton()->click();
  EXPECT_TRUE(opened);
}

// The sheet's all box is on or off, never half: a part chosen leaves it off, and a click on it
// then chooses everything. The sheet logs its category as it opens, the chosen items as the user
// confirms, and each icon it asks the phone for (and a package the phone gave none of).
TEST_F(SheetPages, TheAllBoxIsOnOrOffAndTheSheetLogsWhatItDoes) {
  for (const char* p : {"com.tavik.notes", "com.example.chat"}) VLCacheManager::removeCacheByRemotePath(p);
  VLBackupPage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().tiles()[12].available && !page.presenter().loading(); }));
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    QCheckBox* all = sheet->selectAllBox();
    EXPECT_FALSE(all->isTristate());
    EXPECT_EQ(all->checkState(), Qt::Checked);
    sheet->rowBoxes()[0]->click();  // a part chosen: the box is off, not half
    EXPECT_EQ(all->checkState(), Qt::Unchecked);
    all->click();  // everything
    EXPECT_EQ(all->checkState(), Qt::Checked);
    for (auto* box : sheet->rowBoxes()) EXPECT_TRUE(box->isChecked());
    all->click();
    EXPECT_EQ(all->checkState(), Qt::Unchecked);
    sheet->rowBoxes()[1]->click();
    sheet->okButton()->click();
  };
  page.openSheet(12);
  EXPECT_NE(VLLog::cachedText(VLLogUI).find("dataType = 12"), std::string::npos);
  EXPECT_NE(VLLog::cachedText(VLLogTask).find("选中的数据 = (setting)"), std::string::npos);
  // The apps' sheet asks for each icon; the chat app's is not given.
  int done = 0;
  modal = [&](QDialog* d) {
    ASSERT_TRUE(bkui::spinUntil([&] {
      return VLLog::cachedText(VLLogTask).find("获取com.example.chat:图片出错：-1") != std::string::npos;
    }));
    ++done;
    d->reject();
  };
  page.openSheet(11);
  EXPECT_EQ(done, 1);
  EXPECT_NE(VLLog::cachedText(VLLogTask).find("重新获取com.tavik.notes：icon图片"), std::string::npos);
}

// The restore sheet of a record's contacts accounts (a record keeps no size of them) counts the
// chosen contacts alone; a sheet whose items have sizes gives their size too.
TEST_F(SheetPages, TheFooterLeavesOutASizeTheAppDoesNotKnow) {
  const std::string dir = recordWithAccounts("footer");
  VLRestorePage page(engine);
  page.show();
  page.presenter().setRecords({bkui::makeRecord(dir, {{0, 150}, {12, 1}})});
  QString footer;
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    footer = sheet->summaryLabel()->text();
    d->reject();
  };
  page.openSheet(0);
  EXPECT_EQ(footer, VLLocalizedText("IDS_COMMON_SELECTED_STRING_MAC", {"150"}));
  EXPECT_EQ(footer, "150 selected");
  VLItemSelectionSheet sized(6, VLItemSelection({{"a", "A", 2048, true, true}}));
  EXPECT_EQ(sized.summaryLabel()->text(), "1 selected, 2.0 KB");
}

}  // namespace

namespace {

// A sheet is titled by its category's own key (a category without one keeps its tile's name),
// its all box reads "All" and its buttons go back or confirm.
TEST(SheetTexts, TitleAndButtonsFollowTheCategory) {
  const std::pair<uint64_t, QString> cases[] = {
      {0, VLLocalizedText("IDS_BACKUP_CONTACTS")},      {6, VLLocalizedText("IDS_HOME_PICTURE")},
      {7, VLLocalizedText("IDS_HOME_AUDIO")},           {8, VLLocalizedText("IDS_HOME_VIDEO")},
      {11, VLLocalizedText("IDS_BACKUP_APPLICATIONS")}, {12, VLLocalizedText("IDS_HOME_SYSTMES_SETTINGS")},
      {9, vlbackup::categoryName(9).remove('\n')},
  };
  for (const auto& [category, title] : cases) {
    SCOPED_TRACE(category);
    VLItemSelectionSheet sheet(category, VLItemSelection({{"a", "A", 100, true, true}}, category == 11));
    QStringList labels;
    for (auto* l : sheet.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(title)) << labels.join(" | ").toStdString();
    EXPECT_EQ(sheet.selectAllBox()->text(), VLLocalizedText("IDS_COMMON_ALL"));
    EXPECT_EQ(sheet.okButton()->text(), VLLocalizedText("IDS_COMMON_CONFIRM"));
    QStringList buttons;
    for (auto* b : sheet.findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_TRUE(buttons.contains(VLLocalizedText("IDS_COMMON_RETURN"))) << buttons.join(" | ").toStdString();
  }
}

}  // namespace
