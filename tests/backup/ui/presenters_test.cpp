// The screens' logic without widgets: formulas, row texts, the transfer header, error alerts,
// password rules, the lock-out, selection and the pages' presenters against a scripted engine.

#include <QCoreApplication>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/VLLocalized.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/ui/VLBackupPresenters.h"
#include "media/VLMedia.h"
#include "media/VLMediaManager.h"
#include "platform/user_defaults.h"
#include "support/backup_ui_support.h"

namespace fs = std::filesystem;
using bkui::FakeEngine;

namespace {

QString L(const char* key) { return VLLocalizedText(key); }

TEST(TransportRows, TextColourSpinnerAndResultFollowTheState) {
  struct Case {
    uint64_t state, type, done, failed, total;
    QString detail;
    bool red, spinner;
    const char* icon;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 10, L("IDS_BACKUP_WAITINGFOR"), false, false, ""},
      {2, 0, 3, 0, 10, L("IDS_BACKUP_BEINGBACKEDUP") + " 3/10", false, true, ""},
      {2, 1, 3, 0, 10, L("IDS_BACKUP_RECOVERINGDATA") + " 3/10", false, true, ""},
      {3, 0, 7, 0, 7, L("IDS_COMMON_COMPLETED") + " 7", false, false, "icon_ok"},
      {4, 1, 3, 2, 5, L("IDS_COMMON_COMPLETED") + " 3, " + L("IDS_BACKUP_RECOVERYFAILURE") + " 2", true, false, "icon_no"},
      {4, 0, 3, 2, 5, L("IDS_COMMON_COMPLETED") + " 3, " + L("IDS_BACKUP_BACKUPFAILURE") + " 2", true, false, "icon_no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail.toStdString());
    VLTransportCellModel m;
    m.moduleState = c.state;
    m.type = c.type;
    m.completedCount = c.done;
    m.failureCount = c.failed;
    m.totalCount = c.total;
    const auto look = VLTransportRowLookFor(m);
    EXPECT_EQ(look.detail, c.detail);
    EXPECT_EQ(look.red, c.red);
    EXPECT_EQ(look.spinner, c.spinner);
    EXPECT_EQ(look.resultIcon, c.icon);
  }
}

TEST(TransportRows, MemoNameFollowsTheApiLevel) {
  bkui::resetDefaults();
  EXPECT_EQ(vlbackup::categoryNameKey(3), "IDS_BACKUP_MEMO");
  platform::UserDefaults::standardUserDefaults().setString("AboveNebraOS7.0", "nebra_api_level");
  EXPECT_EQ(vlbackup::categoryNameKey(3), "IDS_BACKUP_NOTES");
  bkui::resetDefaults();
}

// A row's category in a variant gives that variant of its icon and the category's name; a
// transfer's own rows take the plain icon.
TEST(TransportRows, CategoryAndStateGiveTheIconVariant) {
  struct Case {
    uint64_t category, state;
    const char* icon;
  };
  const Case cases[] = {{11, 1, "icon_appanddata_normal"}, {0, 0, "icon_contacts"}, {6, 2, "icon_images_hover"},
                        {10, 3, "icon_key_disbale"},        {12, 4, "icon_syssetting_press"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    VLTransportCellModel m;
    m.setCategory(c.category, c.state);
    EXPECT_EQ(m.icon, c.icon);
    EXPECT_EQ(m.category, c.category);
    EXPECT_EQ(m.itemState, c.state);
    EXPECT_EQ(m.name, vlbackup::categoryName(c.category));
  }
  VLTransferPresenter t(1);
  t.addRow(11, 2);
  EXPECT_EQ(t.rows()[0].icon, "icon_appanddata");
}

TEST(TransferHeader, DoneOnlyWhenEveryRowSucceeded) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> reports;
    std::vector<std::string> succeeded, failed;
    uint64_t header;
  };
  const Case cases[] = {
      {"all succeeded", {{"contact", 3}, {"sms", 3}}, {"contact", "sms"}, {}, VLTransferPresenter::Done},
      {"one failed", {{"contact", 3}, {"sms", 4}}, {"contact"}, {"sms"}, VLTransferPresenter::Failed},
      {"one never reported", {{"contact", 3}}, {"contact"}, {}, VLTransferPresenter::Failed},
      {"statistics only", {}, {"contact", "sms"}, {}, VLTransferPresenter::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLTransferPresenter t(0);
    t.addRow(0, 1);
    t.addRow(1, 1);
    for (const auto& [m, s] : c.reports) t.moduleChanged(bkui::reportItemOf(m), s);
    EXPECT_EQ(t.header(), VLTransferPresenter::Running);
    t.finish(bkui::statistics(c.succeeded, c.failed));
    EXPECT_EQ(t.header(), c.header);
    for (const auto& r : t.rows()) EXPECT_NE(r.moduleState, 2u);
  }
  VLTransferPresenter empty(0);
  empty.finish({});
  EXPECT_EQ(empty.header(), VLTransferPresenter::Failed);  // a transfer that moved nothing did not succeed
}

// An item the engine reports failed fails its row and the run even when no count of the row moved
// for it: a second system module of a restore's row whose items the first one's success already
// counted, a media category whose files all arrived but which failed as a whole (its database
// did not go back).
TEST(TransferHeader, AnItemReportedFailedFailsItsRowWhateverItsCounts) {
  struct Case {
    const char* what;
    uint64_t category;
    std::function<void(VLTransferPresenter&)> reports;
    std::vector<std::string> succeeded, failed;
  };
  const Case cases[] = {
      {"two system modules, the second failed", 12,
       [](VLTransferPresenter& t) {
         t.moduleChanged(bkui::reportItemOf("wifi"), VLEngineSucceeded);
         t.moduleChanged(bkui::reportItemOf("settings"), VLEngineFailed);
       },
       {"wifi"},
       {"settings"}},
      {"pictures failed, every file restored", 6,
       [](VLTransferPresenter& t) {
         t.moduleChanged(bkui::reportItemOf("picture"), VLEngineRunning);
         t.mediaChanged(6, VLEngineRunning, 0, 0);
         t.mediaChanged(6, VLEngineFailed, 5, 0);
         t.moduleChanged(bkui::reportItemOf("picture"), VLEngineFailed);
       },
       {},
       {"picture"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLTransferPresenter t(1);
    t.setRowsCountItems(true);
    t.addRow(c.category, 5);
    c.reports(t);
    t.finish(bkui::statistics(c.succeeded, c.failed));
    EXPECT_EQ(t.header(), VLTransferPresenter::Failed);
    EXPECT_EQ(t.rows()[0].moduleState, 4u);
    EXPECT_EQ(t.categoryCounts(), (std::pair<uint64_t, uint64_t>{0, 1}));
  }
}

TEST(TransferHeader, FailureFailsEveryRowAndLaterReportsChangeNothing) {
  VLTransferPresenter t(1);
  t.addRow(0, 2);
  t.moduleChanged(bkui::reportItemOf("contact"), 3);
  t.fail();
  EXPECT_EQ(t.header(), VLTransferPresenter::Failed);
  EXPECT_EQ(t.rows()[0].moduleState, 4u);
  EXPECT_EQ(t.rows()[0].completedCount, 0u);
  EXPECT_EQ(t.rows()[0].failureCount, 2u);
  t.finish(bkui::statistics({"contact"}, {}));
  EXPECT_EQ(t.header(), VLTransferPresenter::Failed);
}

// A module the engine reported succeeded and then failed moves from the completed to the failed
// count of its row, however the row counts; a failed module stays failed.
TEST(TransferHeader, AModuleThatFailsAfterSucceedingCountsFailed) {
  struct Case {
    const char* what;
    bool items;
    std::vector<std::pair<std::string, int>> reports;
    uint64_t completed, failed, state;
  };
  const Case cases[] = {
      {"app 3 then 4", false, {{"com.a", 3}, {"com.a", 4}}, 0, 1, 2},
      {"app 4 then 3", false, {{"com.a", 4}, {"com.a", 3}}, 0, 1, 2},
      {"two apps, one 3 then 4", false, {{"com.a", 3}, {"com.b", 3}, {"com.a", 4}}, 1, 1, 4},
      {"record items 3 then 4", true, {{"contact", 3}, {"contact", 4}}, 0, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLTransferPresenter t(c.items ? 1 : 0);
    t.setRowsCountItems(c.items);
    if (c.items) t.addRow(0, 5);
    else t.addRow(11, 2);
    for (const auto& [m, s] : c.reports) t.moduleChanged(bkui::reportItemOf(m), s);
    const auto& r = t.rows()[0];
    EXPECT_EQ(r.completedCount, c.completed);
    EXPECT_EQ(r.failureCount, c.failed);
    EXPECT_EQ(r.moduleState, c.state);
  }
}

TEST(EngineAlerts, EachErrorGivesItsAlertAndEveryOneEndsTheTransfer) {
  struct Case {
    std::string domain;
    int64_t code;
    bool restore;
    VLBackupAlert::Kind kind;
    std::string text = "";
    QString key = "";
    std::vector<QString> buttons = {};  // checked when given
  };
  const Case cases[] = {
      // No authorisation: the backup page asks for it, the restore page says so.
      {"备份能力状态有误", 5, false, VLBackupAlert::Permission},
      {"备份能力状态有误", 5, true, VLBackupAlert::Message, "", "IDS_HOME_NOPERMISSION", {"IDS_COMMON_UNDERSTOOD"}},
      // Busy: the backup page offers to try again; the restore page's alert only tells.
      {"备份服务异常", 1, false, VLBackupAlert::Busy, "", "IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN",
       {"IDS_COMMON_RETRY_MAC", "IDS_COMMON_CANCEL_MAC"}},
      {"备份服务异常", 1, true, VLBackupAlert::Busy, "", "IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN",
       {"IDS_COMMON_UNDERSTOOD"}},
      {"VLBackupManager", 5, true, VLBackupAlert::NoPhoneSpace, "the phone gave no restore folder",
       "IDS_RESTORE_CLEANSTORAGE"},
      {"VLBackupManager", 5, false, VLBackupAlert::NoPhoneSpace, "the phone gave no backup folder",
       "IDS_BACKUP_CLEANSTORAGE"},
      {"VLBackupManager", 264, true, VLBackupAlert::Failed, "IDS_BACKUP_RECOVERY_RESULT_FAILURE",
       "IDS_BACKUP_RECOVERY_RESULT_FAILURE"},
      {"VLBackupManager", 6, true, VLBackupAlert::Failed, kRecordInfoXmlMissing, "IDS_BACKUP_FILEDOESNOTEXIST"},
      {"VLBackupManager", 5, true, VLBackupAlert::Failed, "the record has no description",
       "IDS_BACKUP_FILEDOESNOTEXIST"},
      // A record that cannot prove what it holds says so.
      {"VLBackupManager", 5, true, VLBackupAlert::Failed, kRecordDamaged, "IDS_RESTORE_RECORD_DAMAGED"},
      {"备份能力状态有误", 6, false, VLBackupAlert::Unsupported},
      {"备份能力状态有误", 3, false, VLBackupAlert::InstallApp},
      {"备份能力状态有误", 2, false, VLBackupAlert::UpdateApp},
      {"备份能力状态有误", 7, false, VLBackupAlert::Message},
      {"备份服务异常", 1, false, VLBackupAlert::Busy},
      {"备份服务异常", 5, true, VLBackupAlert::Busy},
      {"备份服务异常", 4, false, VLBackupAlert::UpdateApp},
      {"备份服务异常", 7, true, VLBackupAlert::Permission},
      {"VLBackupManager", 5, false, VLBackupAlert::NoPhoneSpace},
      {"VLBackupManager", 3, true, VLBackupAlert::WrongPassword},
      {"VLBackupManager", 1500, false, VLBackupAlert::Failed},
      // The phone's failures that the engine names by their text show that text.
      {"VLBackupManager", 1500, true, VLBackupAlert::Failed, "IDS_BACKUP_FILEFAILURE", "IDS_BACKUP_FILEFAILURE"},
      {"VLBackupManager", 5, true, VLBackupAlert::Failed, "IDS_BACKUP_NOTENOUGHSPACE_TIP",
       "IDS_BACKUP_NOTENOUGHSPACE_TIP"},
      {"VLBackupManager", 264, false, VLBackupAlert::Failed, "IDS_BACKUP_PROCESSBEENSTOPPED",
       "IDS_BACKUP_PROCESSBEENSTOPPED"},
      // The phone pulled out: the backup says nothing of it was kept, the restore what stays.
      {"VLBackupManager", -1, false, VLBackupAlert::PhoneGone, "the phone went away", "IDS_BACKUP_CUT_BY_REMOVAL"},
      {"VLBackupManager", -1, true, VLBackupAlert::PhoneGone, "the phone went away",
       "IDS_BACKUP_RESTORE_CUT_BY_REMOVAL"},
      {"", 0, false, VLBackupAlert::Failed},  // an error that names no source
      {"", 0, true, VLBackupAlert::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
    const auto a = VLAlertForError({c.domain, c.code, c.text}, c.restore);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_TRUE(a.failsTransfer);
    EXPECT_FALSE(a.textKey.isEmpty());
    if (!c.key.isEmpty()) {
      EXPECT_EQ(a.textKey, c.key);
    }
    if (!c.buttons.empty()) {
      EXPECT_EQ(a.buttonKeys, c.buttons);
    }
    // Every alert has its English text.
    EXPECT_NE(VLLocalizedText(a.textKey.toStdString()), a.textKey);
  }
  // The user's own cancel: the run shows as cancelled, with nothing to answer.
  const auto cancelled = VLAlertForError({"VLBackupManager", -1, "cancelled"}, false);
  EXPECT_EQ(cancelled.kind, VLBackupAlert::Cancelled);
  EXPECT_TRUE(cancelled.failsTransfer);
  // A request's own failure (the backup service did not start) fails the transfer without an
  // alert on either page: it is no state of the backup service.
  for (bool restore : {false, true}) {
    const auto own = VLAlertForError({kVLRequestErrorDomain, 7, "message 9999"}, restore);
    EXPECT_EQ(own.kind, VLBackupAlert::None);
    EXPECT_TRUE(own.failsTransfer);
  }
  // A service state without a meaning to the user (ready, a wrong parameter, one not known)
  // fails the transfer without an alert on either page.
  for (bool restore : {false, true})
    for (int64_t state : {0, 6, 9}) {
      const auto quiet = VLAlertForError({"备份服务异常", state, ""}, restore);
      EXPECT_EQ(quiet.kind, VLBackupAlert::None) << state;
      EXPECT_TRUE(quiet.failsTransfer);
    }
  // The keychain refused on the phone: the page ends the transfer itself, with no alert.
  EXPECT_EQ(VLAlertForError({"VLBackupManager", -1, "the keychain verification was refused"}, false).kind,
            VLBackupAlert::Cancelled);
}

TEST(PasswordRules, NewPasswordPairs) {
  struct Case {
    const char* pwd;
    const char* confirm;
    QString error;
  };
  const QString tooShort = L("IDS_BACKUP_PWD_EDIT").replace("6", "8");
  const Case cases[] = {
      {"", "", L("IDS_MESSAGEBOX_CANNOTBEEMPTY")},
      {"Abcdef12", "", L("IDS_MESSAGEBOX_ENTERPASSWORD")},
      {"Abcdef12", "Abcdef13", L("IDS_MESSAGEBOX_DIFFERENTPASSWORD")},
      {"Abc12de", "Abc12de", tooShort},  // seven characters, though of every kind
      {"abcdef12", "abcdef12", L("IDS_INPUT_PASSWORD_CONTENT_CONTAIN_TIPS")},
      {"ABCDEFGH", "ABCDEFGH", L("IDS_INPUT_PASSWORD_CONTENT_CONTAIN_TIPS")},
      {"Abcdef12", "Abcdef12", ""},
      {"A b!cd 12", "A b!cd 12", ""},  // spaces and symbols are allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd);
    EXPECT_EQ(vlbackup::passwordError(c.pwd, c.confirm), c.error);
  }
  EXPECT_FALSE(vlbackup::passwordMatchesRule(QString("Ab1").repeated(11)));  // 33 characters
}

class Lockout : public ::testing::Test {
 protected:
  void SetUp() override { bkui::resetDefaults(); }
  void TearDown() override { bkui::resetDefaults(); }
  static int64_t key(const char* k) { return VLPasswordLockout::read(k); }
  // Runs a lock down to its end.
  static void runDown(VLPasswordLockout& l, uint64_t rest) {
    while (rest > 0) rest = l.tick(rest);
  }
};

TEST_F(Lockout, FifthWrongTryLocksFor60ThenEveryLaterLockFor600) {
  VLPasswordLockout l;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.wrongTry(), 0u);
  EXPECT_EQ(l.wrongTry(), 60u);
  EXPECT_EQ(l.lockSecondsAtOpen(), 60u);
  runDown(l, 60);
  EXPECT_EQ(key("ERROR_TIMES"), 0);
  EXPECT_EQ(key("UNUSE_TIME"), 0);
  EXPECT_EQ(key("LOCK_TIMES"), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.wrongTry(), 0u);
  EXPECT_EQ(l.wrongTry(), 600u);
  runDown(l, 600);
  for (int i = 0; i < 4; ++i) l.wrongTry();
  EXPECT_EQ(l.wrongTry(), 600u);
  l.rightPassword();
  for (const char* k : {"ERROR_TIMES", "LOCK_TIMES", "UNUSE_TIME"}) EXPECT_EQ(key(k), 0) << k;
  for (int i = 0; i < 4; ++i) l.wrongTry();
  EXPECT_EQ(l.wrongTry(), 60u);  // back to the first lock's length
}

TEST_F(Lockout, CountAboveFiveStillLocksAndClosingNeverResets) {
  VLPasswordLockout l;
  // A count left at five or more (say, from a prompt closed in the lock's last second).
  VLPasswordLockout::write("ERROR_TIMES", 5);
  VLPasswordLockout::write("LOCK_TIMES", 1);
  VLPasswordLockout::write("UNUSE_TIME", 0);
  EXPECT_EQ(l.lockSecondsAtOpen(), 600u);
  runDown(l, 600);
  VLPasswordLockout::write("ERROR_TIMES", 7);
  EXPECT_EQ(l.wrongTry(), 600u);  // the eighth try locks too
  // Closing with 42 seconds left keeps them for the next prompt.
  l.closed(42);
  EXPECT_EQ(VLPasswordLockout().lockSecondsAtOpen(), 42u);
  EXPECT_GE(key("ERROR_TIMES"), 5);
}

// The header boxes: the app boxes act when some app can be chosen; the all box only when every
// item can be, and it shows off otherwise.
TEST(ItemSelection, HeaderBoxesFollowWhatCanBeChosen) {
  auto item = [](const char* id, bool selectable) {
    VLSelectableItem i{id, id, 10};
    i.selectable = selectable;
    i.selected = selectable;
    return i;
  };
  struct Case {
    const char* what;
    std::vector<VLSelectableItem> items;
    bool apps, appBoxes, allBox;
    int allState;
  };
  const Case cases[] = {
      {"apps the phone cannot take", {item("h1", false), item("h2", false)}, true, false, false, 0},
      {"no app", {}, true, false, true, 0},
      {"one app it takes", {item("h1", false), item("a", true)}, true, true, false, 1},
      {"every module restorable", {item("alarm", true), item("clock", true)}, false, true, true, 1},
      {"a module the phone cannot restore", {item("alarm", true), item("clock", false)}, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLItemSelection s(c.items, c.apps);
    EXPECT_EQ(s.appBoxesEnabled(), c.appBoxes);
    EXPECT_EQ(s.allBoxEnabled(), c.allBox);
    EXPECT_EQ(c.apps ? s.allAppsState() : s.selectAllState(), c.allState);
  }
}

TEST(ItemSelection, SelectAllStatesAndSummary) {
  VLItemSelection s({{"a", "A", 100, true, true}, {"b", "B", 200, true, true}, {"hap", "H", 50, false, false}}, true);
  EXPECT_EQ(s.selectAllState(), 1);  // the app that cannot be chosen does not count
  s.setSelected(0, false);
  EXPECT_EQ(s.selectAllState(), 2);
  EXPECT_EQ(s.selectedCount(), 1u);
  EXPECT_EQ(s.selectedSize(), 200u);
  s.setSelected(2, true);  // cannot be chosen
  EXPECT_EQ(s.selectedCount(), 1u);
  s.selectAll(false);
  EXPECT_EQ(s.selectAllState(), 0);
  s.selectAll(true);
  EXPECT_EQ(s.selectAllState(), 1);
  EXPECT_EQ(s.selectedSize(), 300u);
}

// Apps: an app box and a data box on each row, the all-apps box and the all-app-data box.
TEST(ItemSelection, AppsHaveAnAppBoxADataBoxAndTheirAllBoxes) {
  constexpr uint64_t MB = 1048576;
  auto app = [](const char* id, uint64_t size, uint64_t data) {
    VLSelectableItem i{id, id, size};
    i.dataSize = data;
    return i;
  };
  VLItemSelection s({app("a", 10 * MB, 5 * MB), app("b", 10 * MB, 5 * MB), app("c", 2 * MB, 0)}, true);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<bool> chosen, withData;  // of a, b (c has no data box)
    int allApps, allData;
    uint64_t size;
  };
  const Step steps[] = {
      {"as loaded", [] {}, {1, 1, 1}, {1, 1}, 1, 1, 32 * MB},
      {"a's data box off", [&] { s.setDataSelected(0, false); }, {1, 1, 1}, {0, 1}, 1, 0, 27 * MB},
      {"b's app box off", [&] { s.setSelected(1, false); }, {1, 0, 1}, {0, 0}, 0, 0, 12 * MB},
      {"b's data box on chooses b", [&] { s.setDataSelected(1, true); }, {1, 1, 1}, {0, 1}, 1, 0, 27 * MB},
      {"b's app box on takes b alone", [&] { s.setSelected(1, true); }, {1, 1, 1}, {0, 0}, 1, 0, 22 * MB},
      {"all apps off", [&] { s.selectAllApps(false); }, {0, 0, 0}, {0, 0}, 0, 0, 0},
      {"c has no data box", [&] { s.setDataSelected(2, true); }, {0, 0, 0}, {0, 0}, 0, 0, 0},
      {"all data on", [&] { s.selectAllAppData(true); }, {1, 1, 1}, {1, 1}, 1, 1, 32 * MB},
      {"all apps on keeps the data", [&] { s.selectAllApps(true); }, {1, 1, 1}, {1, 1}, 1, 1, 32 * MB},
      {"all data off", [&] { s.selectAllAppData(false); }, {1, 1, 1}, {0, 0}, 1, 0, 22 * MB},
      {"a's data on again", [&] { s.setDataSelected(0, true); }, {1, 1, 1}, {1, 0}, 1, 0, 27 * MB},
      {"all apps on without all data", [&] { s.selectAllApps(true); }, {1, 1, 1}, {0, 0}, 1, 0, 22 * MB},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.act();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.items()[i].selected, st.chosen[i]) << i;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s.items()[i].selected && s.items()[i].withData, st.withData[i]) << i;
    EXPECT_EQ(s.allAppsState(), st.allApps);
    EXPECT_EQ(s.allAppDataState(), st.allData);
    EXPECT_EQ(s.selectedSize(), st.size);
  }
}

// The app rows' boxes write whole KiB up to 1024K, whole MiB up to 1 GiB and GiB above it, after the
// full-width colon; a failed app's size is MiB with two decimals.
TEST(AppSizeTitles, KibibytesThenMebibytesThenGibibytes) {
  const QString app = VLLocalizedText("IDS_BACKUP_APPLICATIONS"), data = VLLocalizedText("IDS_BACKUP_APPDATA");
  struct Case {
    uint64_t bytes;
    bool isApp;
    QString title;   // after the label and the colon
    QString failed;  // a failed app of this size
  };
  const Case cases[] = {
      {0, true, "0K", "0.00MB"},
      {1023, false, "0K", "0.00MB"},
      {1048576, true, "1024K", "1.00MB"},
      {1049600, false, "1M", "1.00MB"},
      {1073741824, true, "1024M", "1024.00MB"},
      {1073741825, false, "1.00G", "1024.00MB"},
      {5583457484, true, "5.20G", "5324.80MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(vlbackup::appSizeTitle(c.bytes, c.isApp), (c.isApp ? app : data) + QString::fromUtf8("：") + c.title);
    EXPECT_EQ(vlbackup::failedAppSizeText(c.bytes), c.failed);
  }
}

// Sizes on the backup pages read as the file browser's, a free space beyond 1 TB included.
TEST(BackupSizeTexts, ReadAsTheFileBrowsersSizes) {
  EXPECT_EQ(vlbackup::byteText(38), "38 bytes");
  EXPECT_EQ(vlbackup::byteText(1536), "1.5 KB");
  EXPECT_EQ(vlbackup::byteText(3ULL << 40), "3.0 TB");
}

// The percent follows the rows: finished rows whole, running rows by their handled share; never
// 100 before the end.
TEST(TransferHeader, PercentFollowsTheRows) {
  VLTransferPresenter t(0);
  for (uint64_t c : {0, 1, 2, 5}) t.addRow(c, c == 1 ? 50 : 1);
  t.setModuleWeight(bkui::reportItemOf("sms"), 50);
  EXPECT_EQ(t.percentText(), "0%");
  t.moduleChanged(bkui::reportItemOf("contact"), VLEngineSucceeded);
  t.moduleChanged(bkui::reportItemOf("sms"), VLEngineRunning);
  t.rows()[1].completedCount = 20;
  t.rows()[1].failureCount = 5;
  t.moduleChanged(bkui::reportItemOf("calllog"), VLEngineWaiting);  // a report recomputes: 25 + 50 x 1 / 4
  EXPECT_DOUBLE_EQ(t.percentValue(), 37.5);
  VLTransferPresenter media(0);
  media.addRow(8, 200);
  media.mediaChanged(8, VLEngineRunning, 199, 0);
  EXPECT_DOUBLE_EQ(media.percentValue(), 99.49);
  EXPECT_EQ(media.rows()[0].moduleState, 2u);
  media.mediaChanged(8, VLEngineSucceeded, 200, 0);
  EXPECT_DOUBLE_EQ(media.percentValue(), 99.49);  // 100 once the run has ended
  media.finish(bkui::statistics({"video"}, {}));
  EXPECT_EQ(media.percentText(), "100%");
  EXPECT_EQ(media.rows()[0].completedCount, 200u);  // the end report does not count the files twice
}

// A run the user cancelled: rows that were done keep their result, the others show they were
// stopped; nothing is shown as failed.
TEST(TransferHeader, ACancelledRunKeepsWhatWasDone) {
  for (bool fromStats : {false, true}) {
    SCOPED_TRACE(fromStats);
    VLTransferPresenter t(0);
    t.addRow(0, 3);
    t.addRow(1, 120);
    t.setModuleWeight(bkui::reportItemOf("contact"), 3);
    t.moduleChanged(bkui::reportItemOf("contact"), VLEngineSucceeded);
    t.moduleChanged(bkui::reportItemOf("sms"), VLEngineRunning);
    if (fromStats) t.finish(bkui::statistics({"contact"}, {}, true));
    else t.cancel();
    EXPECT_TRUE(t.cancelled());
    EXPECT_EQ(t.header(), VLTransferPresenter::Failed);
    EXPECT_EQ(t.rows()[0].moduleState, 3u);
    EXPECT_FALSE(t.rows()[0].cancelled);
    EXPECT_TRUE(t.rows()[1].cancelled);
    EXPECT_EQ(t.rows()[1].failureCount, 0u);
    EXPECT_EQ(VLTransportRowLookFor(t.rows()[1]).detail, VLLocalizedText("IDS_BACKUP_TRANSFER_CANCELLED"));
    EXPECT_FALSE(VLTransportRowLookFor(t.rows()[1]).red);
    EXPECT_EQ(t.resultText(), QString("%1 (3)").arg(VLLocalizedText("IDS_BACKUP_TRANSFER_CANCELLED")));
  }
}

class BackupPresenter : public ::testing::Test {
 protected:
  void SetUp() override {
    bkui::resetDefaults();
    VLBackupPagePresenter::Hooks h;
    h.alert = [this](const VLBackupAlert& a) { alerts.push_back(a); };
    h.freeSpace = [this](const std::string&) { return free; };
    h.transferChanged = [this] {
      if (QThread::currentThread() != qApp->thread()) offMain = true;
    };
    page = std::make_unique<VLBackupPagePresenter>(engine, VLDefaultMainPoster(), h);
    page->loadModules(bkui::sampleModules());
  }
  void TearDown() override { bkui::resetDefaults(); }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<VLBackupPagePresenter> page;
  std::vector<VLBackupAlert> alerts;
  uint64_t free = 1ull << 40;
  bool offMain = false;
};

TEST_F(BackupPresenter, TilesGroupModulesAndTheSummaryFollowsTheChoice) {
  EXPECT_TRUE(page->tiles()[0].available);
  EXPECT_EQ(page->tiles()[11].items.size(), 2u);  // two app packages
  EXPECT_EQ(page->tiles()[12].items.size(), 2u);  // wificonfig and setting
  EXPECT_FALSE(page->tiles()[6].available);       // no media offered
  EXPECT_EQ(page->selectAllState(), 1);
  EXPECT_EQ(page->selectedSize(), 119100u);
  VLItemSelection apps(page->tiles()[11].items);
  apps.setSelected(1, false);  // drop the chat app
  page->applySelection(11, apps);
  EXPECT_EQ(page->selectedSize(), 29100u);
  EXPECT_EQ(page->selectAllState(), 2);
  page->setTileSelected(0, false);
  EXPECT_EQ(page->selectedCount(), 140u);  // items: 120 messages, 10 calls...
  page->selectAll(true);
  EXPECT_EQ(page->selectedCount(), 144u);
}

// The data choice of each app reaches the plan: the apps backed up without their data.
TEST_F(BackupPresenter, EachAppsDataChoiceReachesThePlan) {
  auto& appsTile = page->tiles()[11];
  EXPECT_EQ(appsTile.selectedSize(), 110000u);  // both apps with their data
  VLItemSelection apps(appsTile.items, true);
  apps.setDataSelected(1, false);  // the chat app without its data
  page->applySelection(11, apps);
  EXPECT_EQ(page->tiles()[11].selectedSize(), 80000u);
  EXPECT_EQ(page->selectAllState(), 2);  // an app without its data: not everything is chosen
  ASSERT_TRUE(page->start({}));
  EXPECT_EQ(engine->backups.at(0).appsWithoutData, std::set<std::string>{"com.example.chat"});
  EXPECT_TRUE(engine->backups.at(0).chosen.apps.count("com.example.chat"));
  page->cancel();
  page->closeTransfer();
  // The apps tile's box stands for the data too: off and on again takes every app with its data.
  page->setTileSelected(11, false);
  page->setTileSelected(11, true);
  EXPECT_EQ(page->selectAllState(), 1);
  ASSERT_TRUE(page->start({}));
  EXPECT_TRUE(engine->backups.at(1).appsWithoutData.empty());
}

// The page reads the phone's lists again each time it shows: the user's choices stay on the items
// still on the phone, and an item new on the phone comes as the list offers it.
TEST_F(BackupPresenter, ChoicesSurviveTheListBeingReadAgain) {
  VLItemSelection apps(page->tiles()[11].items, true);
  apps.setDataSelected(1, false);  // the chat app without its data
  page->applySelection(11, apps);
  page->setTileSelected(0, false);  // no contacts
  VLItemSelection settings(page->tiles()[12].items);
  settings.setSelected(0, false);  // no Wi-Fi settings
  page->applySelection(12, settings);
  page->loadMedia(6, bkui::offer(6, {{"/sdcard/DCIM/a.jpg", 10}, {"/sdcard/Pictures/b.jpg", 20}}));
  VLItemSelection folders(page->tiles()[6].items);
  folders.setSelected(1, false);
  page->applySelection(6, folders);
  const bool dcimKept = page->tiles()[6].items[0].id == "/sdcard/DCIM";

  // Read again: the notes app is gone, a game is new.
  auto list = bkui::sampleModules();
  list.modules.erase(list.modules.begin() + 5);
  list.modules.push_back({VLPhoneModuleEntry::App, "com.new.game", "Game", 1, 9000, 1000, true, false});
  page->loadModules(list);
  page->loadMedia(6, bkui::offer(6, {{"/sdcard/DCIM/a.jpg", 10}, {"/sdcard/Pictures/b.jpg", 20}, {"/sdcard/Download/c.jpg", 5}}));

  const auto& appItems = page->tiles()[11].items;
  ASSERT_EQ(appItems.size(), 2u);
  EXPECT_EQ(appItems[0].id, "com.example.chat");
  EXPECT_TRUE(appItems[0].selected);
  EXPECT_FALSE(appItems[0].withData);
  EXPECT_EQ(appItems[1].id, "com.new.game");
  EXPECT_TRUE(appItems[1].selected && appItems[1].withData);
  EXPECT_FALSE(page->tiles()[0].selected);
  EXPECT_FALSE(page->tiles()[12].items[0].selected);
  EXPECT_TRUE(page->tiles()[12].items[1].selected);
  std::map<std::string, bool> pictureChoice;
  for (const auto& i : page->tiles()[6].items) pictureChoice[i.id] = i.selected;
  EXPECT_EQ(pictureChoice, (std::map<std::string, bool>{
                               {"/sdcard/DCIM", dcimKept}, {"/sdcard/Pictures", !dcimKept}, {"/sdcard/Download", true}}));
  ASSERT_TRUE(page->start({}));
  const auto& plan = engine->backups.at(0);
  EXPECT_EQ(plan.appsWithoutData, std::set<std::string>{"com.example.chat"});
  EXPECT_FALSE(plan.chosen.withContacts);
  EXPECT_FALSE(plan.chosen.systemModules.count("wificonfig"));
  EXPECT_TRUE(plan.chosen.apps.count("com.new.game"));
}

// A backup starts only when the computer's free space exceeds the chosen bytes x 1.05 + 300 MiB.
TEST_F(BackupPresenter, ABackupStartsOnlyWhenTheComputerHasRoomForIt) {
  EXPECT_TRUE(vlbackup::backupFits(1073741824.0, 723018118));
  EXPECT_FALSE(vlbackup::backupFits(1073741824.0, 723018119));
  EXPECT_FALSE(vlbackup::backupFits(0, 0));  // free space that cannot be read
  free = 1073741824;
  page->selectAll(false);
  struct Case {
    int64_t bytes;
    bool starts;
  };
  for (const Case c : {Case{723018119, false}, Case{723018118, true}}) {
    SCOPED_TRACE(c.bytes);
    page->loadMedia(6, bkui::offer(6, {{"/sdcard/DCIM/Camera/a.jpg", c.bytes}}));
    page->refreshFreeSpace();
    EXPECT_EQ(page->selectedSize(), static_cast<uint64_t>(c.bytes));
    EXPECT_EQ(page->spaceWarning().isEmpty(), c.starts);
    alerts.clear();
    EXPECT_EQ(page->start({}), c.starts);
    if (!c.starts) {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].textKey, "IDS_COMMON_PCNOTENOUGHDISK");
      EXPECT_TRUE(engine->backups.empty());
    }
  }
  EXPECT_EQ(engine->backups.size(), 1u);
}

// Apps that failed are listed under the apps row with their sizes, once each; the row counts them.
TEST_F(BackupPresenter, FailedAppsAreListedWithTheirSizes) {
  ASSERT_TRUE(page->start({}));
  engine->item("com.example.chat", VLEngineFailed);
  engine->finished({"contact", "sms", "calllog", "calendar", "qzKeyChain", "com.tavik.notes", "wificonfig", "setting"},
                   {"com.example.chat"});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page->busy(); }));
  const auto& failed = page->transfer()->failedApps();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "Chat");
  EXPECT_EQ(failed[0].size, 60000u);
  EXPECT_EQ(page->transfer()->row(11)->failureCount, 1u);
}

TEST(BackupModuleList, TilesTakeThePhonesModulesByTheirExactNames) {
  using K = VLPhoneModuleEntry;
  constexpr int64_t MB = 1'000'000, GB = 1'000'000'000;
  struct Tile {
    uint64_t tile, count, size;
    bool selected;
  };
  struct Case {
    const char* what;
    int32_t version;
    std::vector<VLPhoneModuleEntry> modules;
    std::vector<Tile> tiles;
  };
  const Case cases[] = {
      {"messages with content, an empty calendar", 2,
       {{K::System, "sms", "", 120, 3 * MB, 0, true, false}, {K::System, "calendar", "", 0, 0, 0, true, false}},
       {{1, 120, 3 * MB, true}, {5, 0, 0, false}, {12, 0, 0, false}}},
      {"two recorders count one each", 2,
       {{K::System, "soundrecorder", "", 4, 100, 0, true, false},
        {K::System, "callRecorder", "", 9, 200, 0, true, false}},
       {{4, 2, 300, true}}},
      {"an empty recorder is left out", 2, {{K::System, "soundrecorder", "", 0, 700, 0, true, false}}, {{4, 0, 0, false}}},
      {"settings: supported only; other case is not the messages tile", 2,
       {{K::System, "alarm", "", 0, 5, 0, true, false},
        {K::System, "clock", "", 3, 5, 0, false, false},
        {K::System, "SMS", "", 2, 10, 0, true, false}},
       {{12, 1, 10, true}, {1, 0, 0, false}}},
      {"call log needs no support flag", 2, {{K::System, "calllog", "", 6, 60, 0, false, false}}, {{2, 6, 60, true}}},
      {"keychain with a new backup service", 2, {{K::System, "qzKeyChain", "", 3, 30, 0, true, false}}, {{10, 3, 30, true}}},
      {"no keychain with the old one", 1, {{K::System, "qzKeyChain", "", 3, 30, 0, true, false}}, {{10, 0, 0, false}}},
      {"an app without a package counts but is not chosen", 2,
       {{K::App, "com.a", "A", 1, 0, 40, true, false}, {K::App, "com.b", "B", 1, 10, 5, true, false}},
       {{11, 1, 15, true}}},
      {"contact accounts add up", 2,
       {{K::Contact, "contact", "one", 10, 3 * GB, 0, true, false},
        {K::Contact, "contact", "two", 5, 3 * GB, 0, true, false}},
       {{0, 15, 6 * GB, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = std::make_shared<FakeEngine>();
    VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
    VLPhoneBackupModules list;
    list.backupVersion = c.version;
    list.modules = c.modules;
    page.loadModules(list);
    for (const auto& t : c.tiles) {
      SCOPED_TRACE(t.tile);
      const auto& tile = page.tiles()[t.tile];
      EXPECT_EQ(tile.selectedCount(), t.count);
      EXPECT_EQ(tile.selectedSize(), t.size);
      EXPECT_EQ(tile.selected, t.selected);
    }
  }
  // The app without a package is still listed, with its data in the tile's size.
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  page.loadModules({std::nullopt, 2, {{K::App, "com.a", "A", 1, 0, 40, true, false}}});
  EXPECT_EQ(page.tiles()[11].items.size(), 1u);
  EXPECT_EQ(page.tiles()[11].totalSize(), 40u);
}

TEST(BackupModuleList, ALoadReadsBothHalvesAndAFailedListShowsItsAlert) {
  auto engine = std::make_shared<FakeEngine>();
  engine->media[6] = {{"/storage/emulated/0/DCIM/a.jpg", 100}, {"/storage/emulated/0/DCIM/b.jpg", 200}};
  engine->modules.error = VLBackupError{"备份能力状态有误", 3, "no backup app"};
  std::vector<VLBackupAlert> alerts;
  VLBackupPagePresenter::Hooks h;
  h.alert = [&](const VLBackupAlert& a) { alerts.push_back(a); };
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), h);
  page.load();
  EXPECT_TRUE(page.loading());
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.loading(); }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, VLBackupAlert::InstallApp);
  EXPECT_FALSE(page.tiles()[1].available);  // the module tiles stay empty
  EXPECT_EQ(page.tiles()[6].selectedCount(), 2u);  // the media still fill theirs
  EXPECT_EQ(page.tiles()[6].selectedSize(), 300u);
}

TEST(BackupMedia, PhonePathsOutsideTheUsersMediaAreLeftOut) {
  const std::pair<const char*, bool> cases[] = {
      {"/storage/emulated/0/DCIM/Camera/a.jpg", true},
      {"/data/media/0/a.jpg", false},
      {"/system/media/a.ogg", false},
      {"/storage/emulated/0/media/Pre-loaded/b.jpg", false},
      {"/storage/emulated/0/backup/data/c.jpg", true},  // a folder named data deeper inside
  };
  for (const auto& [path, kept] : cases) EXPECT_EQ(VLMediaPathBacksUp(path), kept) << path;
}

// The page offers the library's groups: the camera, screenshot and wallpaper pictures kept to
// what a backup takes, every other folder's pictures a restore gives back (none outside the
// phone's roots), the audio as one group, the camera videos before the others, and the documents
// a restore gives back by folder. Nothing of the phone's backup staging folder is offered.
TEST(BackupMedia, TheOfferGroupsTheLibrarysLists) {
  int id = 0;
  auto list = [&id](std::vector<std::string> paths) {
    VLMedia::List out;
    for (auto& p : paths) {
      auto m = std::make_shared<VLMedia>();
      m->mId = std::to_string(++id);
      m->orignPath = std::move(p);
      m->orignSize = 10;
      out.push_back(m);
    }
    return out;
  };
  const std::string sd = "/storage/emulated/0";
  VLBackupMediaLists lists;
  lists.cameraPictures = list({"/system/DCIM/Camera/factory.jpg", sd + "/DCIM/Camera/a.jpg"});
  lists.screenShots = list({"/data/media/0/Pictures/Screenshots/s.png"});  // nothing kept: no group
  lists.wallPapers = list({sd + "/Pictures/wallpaper/w.jpg", sd + "/media/Pre-loaded/Pictures/p.jpg"});
  lists.otherPictures = list({"/data/media/0/Trip/t.jpg", sd + "/Trip/u.jpg", "/data/media/0/Trip/t2.jpg"});
  lists.audio = list({sd + "/Music/a.mp3", "/system/media/audio/ring.ogg", sd + "/Recordings/r.m4a",
                      sd + "/Tavik/Backup/Recordings/Sound/staged.m4a"});
  lists.cameraVideos = list({sd + "/DCIM/Camera/v.mp4"});
  lists.otherVideos = list({sd + "/Movies/m.mp4", "/system/media/boot.mp4"});
  lists.documents = list({sd + "/Documents/d.pdf", "/data/local/tmp/x.txt", sd + "/Download/e.txt",
                          sd + "/Download/f.xlsx", sd + "/Tavik/Backup/g.pdf"});
  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const std::map<uint64_t, Groups> expected = {
      {6, {{"camera", {sd + "/DCIM/Camera/a.jpg"}},
           {"wallpapers", {sd + "/Pictures/wallpaper/w.jpg"}},
           {sd + "/Trip", {sd + "/Trip/u.jpg"}}}},
      {7, {{"audio", {sd + "/Music/a.mp3", sd + "/Recordings/r.m4a"}}}},
      {8, {{"camera", {sd + "/DCIM/Camera/v.mp4"}}, {"other", {sd + "/Movies/m.mp4"}}}},
      {9, {{sd + "/Download", {sd + "/Download/f.xlsx"}}, {sd + "/Documents", {sd + "/Documents/d.pdf"}}}},
  };
  std::map<uint64_t, Groups> got;
  for (const auto& [category, groups] : VLBackupMediaOffer(lists))
    for (const auto& g : groups) {
      got[category].push_back({g.id, {}});
      for (const auto& f : g.files) got[category].back().second.push_back(f.orignPath);
    }
  EXPECT_EQ(got, expected);

  // A group's row is named by its first file's folder and counts its files.
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  page.loadMedia(7, VLBackupMediaOffer(lists)[7]);
  ASSERT_EQ(page.tiles()[7].items.size(), 1u);
  EXPECT_EQ(page.tiles()[7].items[0].name, "Music");
  EXPECT_EQ(page.tiles()[7].items[0].count, 2u);
  EXPECT_EQ(page.tiles()[7].items[0].subtitle, "2");
  EXPECT_EQ(page.tiles()[7].items[0].size, 20u);
  // Audio none of which a backup takes: nothing to offer.
  lists.audio = list({"/system/media/audio/ring.ogg"});
  EXPECT_EQ(VLBackupMediaOffer(lists).count(7), 0u);
}

TEST(BackupMedia, MediaGoAfterTheModulesAndAChosenGroupBacksUpOnlyItsFiles) {
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  page.loadModules(bkui::sampleModules());
  page.loadMedia(8, bkui::offer(8, {{"/storage/emulated/0/Movies/v.mp4", 5000}}));
  page.loadMedia(6, bkui::offer(6, {{"/storage/emulated/0/DCIM/Camera/a.jpg", 100},
                                    {"/storage/emulated/0/Pictures/Screenshots/c.png", 50},
                                    {"/storage/emulated/0/Trip/d.jpg", 70},
                                    {"/storage/emulated/0/DCIM/Camera/b.jpg", 200}}));
  // The camera group, the screenshots, then the other folder.
  const auto& items = page.tiles()[6].items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "camera");
  EXPECT_EQ(items[0].name, "Camera");
  EXPECT_EQ(items[0].count, 2u);
  EXPECT_EQ(items[0].size, 300u);
  EXPECT_EQ(items[1].name, "Screenshots");
  EXPECT_EQ(items[2].name, "Trip");
  EXPECT_EQ(page.tiles()[6].selectedCount(), 4u);
  page.selectAll(false);
  page.setTileSelected(1, true);
  page.setTileSelected(8, true);
  VLItemSelection pictures(page.tiles()[6].items);
  pictures.selectAll(false);
  pictures.setSelected(0, true);  // the camera alone
  page.applySelection(6, pictures);
  ASSERT_TRUE(page.start({}));
  const auto& plan = engine->backups.at(0);
  EXPECT_EQ(plan.chosen, VLModuleChoice{.systemModules = {"sms"}});
  ASSERT_EQ(plan.media.size(), 2u);
  EXPECT_EQ(plan.media[0].type, 6);  // pictures, then video
  std::set<std::string> backedUp;
  for (const auto& f : plan.media[0].files) backedUp.insert(f.orignPath);
  EXPECT_EQ(backedUp, (std::set<std::string>{"/storage/emulated/0/DCIM/Camera/a.jpg",
                                             "/storage/emulated/0/DCIM/Camera/b.jpg"}));
  EXPECT_EQ(plan.media[1].files.at(0).orignPath, "/storage/emulated/0/Movies/v.mp4");
  EXPECT_FALSE(plan.mediaOnly);
  std::vector<uint64_t> order;
  for (const auto& r : page.transfer()->rows()) order.push_back(r.category);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 6, 8}));
  engine->item("picture", VLEngineSucceeded);
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transfer()->row(6)->moduleState == 3; }));
  EXPECT_EQ(page.transfer()->row(6)->completedCount, 2u);
  page.cancel();
  page.closeTransfer();

  // Media alone: no module session.
  page.setTileSelected(1, false);
  ASSERT_TRUE(page.start({}));
  EXPECT_TRUE(engine->backups.at(1).chosen.everything());
  EXPECT_TRUE(engine->backups.at(1).mediaOnly);
}

TEST(BackupMedia, TheLibrarysThumbnailOfAPhoneFileReachesTheSheet) {
  // A picture the media library knows, its thumbnail already pulled; a file it does not know.
  const std::string known = "/storage/emulated/0/DCIM/Camera/T_771.jpg", thumb = "/storage/emulated/0/.thumbs/T_771.jpg";
  auto media = std::make_shared<VLMedia>();
  media->mId = "771";
  media->mediaType = 1;
  media->orignPath = known;
  media->setThumbPath(thumb);
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data{1, 2, 3}, thumb);
  auto library = VLMediaManager::sharedManager();
  library->addSingleMediaRecord(media);
  auto engine = VLRealBackupEngine();
  std::optional<std::vector<uint8_t>> got;
  bool unknownAnswered = false;
  engine->mediaThumbnail(known, [&](std::vector<uint8_t> bytes) { got = std::move(bytes); });
  engine->mediaThumbnail("/storage/emulated/0/DCIM/Camera/none.jpg", [&](std::vector<uint8_t>) { unknownAnswered = true; });
  EXPECT_TRUE(bkui::spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(unknownAnswered);
  library->removeSingleMediaRecord("771", 1);
  VLCacheManager::removeCacheByRemotePath(thumb);
}

TEST(BackupPlan, ThePhoneIsAskedForTenMiBAndTheDataOfTheFirstThreeApps) {
  using K = VLPhoneModuleEntry;
  constexpr int64_t MB = 1'000'000;
  struct Case {
    const char* what;
    std::vector<VLPhoneModuleEntry> apps;
    int64_t asked;
  };
  const Case cases[] = {
      {"no app", {}, 10485760},
      {"four apps: the fourth does not count",
       {{K::App, "a.one", "", 1, 10, 1 * MB, true, false},
        {K::App, "a.two", "", 1, 10, 2 * MB, true, false},
        {K::App, "a.three", "", 1, 10, 3 * MB, true, false},
        {K::App, "a.four", "", 1, 10, 50 * MB, true, false}},
       10485760 + 6 * MB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = std::make_shared<FakeEngine>();
    VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
    VLPhoneBackupModules list;
    list.modules = c.apps;
    list.modules.push_back({K::Contact, "contact", "", 3, 100, 0, true, false});
    page.loadModules(list);
    ASSERT_TRUE(page.start({}));
    EXPECT_EQ(engine->backups.at(0).requiredSize, c.asked);
  }
}

TEST_F(BackupPresenter, StartBuildsThePlanAndMeasuresTheSpaceAgain) {
  VLItemSelection apps(page->tiles()[11].items);
  apps.setSelected(1, false);
  page->applySelection(11, apps);
  page->setTileSelected(12, false);
  ASSERT_TRUE(page->start(platform::SecretBytes("Abcdef12")));
  ASSERT_EQ(engine->backups.size(), 1u);
  const auto& plan = engine->backups[0];
  EXPECT_EQ(plan.password.text(), "Abcdef12");
  EXPECT_EQ(plan.chosen, (VLModuleChoice{.withContacts = true,
                                         .systemModules = {"sms", "calllog", "calendar", "qzKeyChain"},
                                         .apps = {"com.tavik.notes"}}));
  EXPECT_EQ(plan.recordRoot, page->folder());
  ASSERT_NE(page->transfer(), nullptr);
  EXPECT_EQ(page->transfer()->rows().size(), 6u);  // contacts, messages, calls, calendar, keychain, apps

  // A full disk found when Start is pressed refuses the start.
  page->onFinished(bkui::statistics({"contact", "sms", "calllog", "calendar", "qzKeyChain", "com.tavik.notes"}, {}));
  page->closeTransfer();
  free = 10;
  EXPECT_FALSE(page->start(platform::SecretBytes("Abcdef12")));
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().textKey, "IDS_COMMON_PCNOTENOUGHDISK");
  EXPECT_EQ(engine->backups.size(), 1u);
}

TEST_F(BackupPresenter, EngineReportsArriveOnTheMainThreadAndEndTheTransfer) {
  ASSERT_TRUE(page->start({}));
  engine->item("contact", VLEngineRunning);
  engine->speed("10 B/s", "50 B", "5 sec");
  engine->item("contact", VLEngineSucceeded);
  ASSERT_TRUE(bkui::spinUntil([&] { return page->transfer()->row(0)->moduleState == 3; }));
  EXPECT_EQ(page->transfer()->percentText(), "14%");  // one row of seven done
  EXPECT_EQ(page->transfer()->speed(), "10 B/s");
  EXPECT_EQ(page->transfer()->timeLeft(), "5 sec");
  engine->finished({"contact", "sms", "calllog", "calendar", "qzKeyChain", "com.tavik.notes", "com.example.chat",
                    "wificonfig", "setting"},
                   {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page->busy(); }));
  EXPECT_EQ(page->transfer()->header(), VLTransferPresenter::Done);
  EXPECT_FALSE(offMain);
}

TEST_F(BackupPresenter, EveryShownFailureResetsTheEngine) {
  struct Case {
    std::string domain;
    int64_t code;
    bool alertShown;
  };
  const Case cases[] = {{"备份服务异常", 1, true}, {"", 0, true}, {"VLBackupManager", 1500, true},
                        {"VLBackupManager", -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + std::to_string(c.code));
    alerts.clear();
    const int before = engine->cancels;
    ASSERT_TRUE(page->start({}));
    engine->error(c.domain, c.code, c.code == -1 ? "cancelled" : "");
    ASSERT_TRUE(bkui::spinUntil([&] { return !page->busy(); }));
    EXPECT_EQ(page->transfer()->header(), VLTransferPresenter::Failed);
    EXPECT_EQ(engine->cancels, before + 1);
    EXPECT_EQ(alerts.size(), c.alertShown ? 1u : 0u);
    // A second error of the same run shows nothing more.
    engine->error(c.domain, c.code);
    ASSERT_TRUE(bkui::drainMainQueue());
    EXPECT_EQ(alerts.size(), c.alertShown ? 1u : 0u);
    page->closeTransfer();
  }
}

// Skipping the keychain: a backup of the keychain alone is cancelled and its screen goes; with
// anything else chosen (media alone, or other modules) the rest goes on at once, the transfer no
// longer lists the keychain, and a run where everything else worked ends done.
TEST_F(BackupPresenter, KeychainSkipCancelsOnlyABackupOfTheKeychainAlone) {
  page->loadMedia(6, bkui::offer(6, {{"/storage/emulated/0/DCIM/Camera/a.jpg", 1000},
                                     {"/storage/emulated/0/DCIM/Camera/b.jpg", 2000}}));
  struct Case {
    const char* what;
    std::vector<uint64_t> tiles;  // chosen with the keychain
    std::vector<std::string> succeeded;
  };
  const Case cases[] = {
      {"keychain alone", {}, {}},
      {"keychain and pictures", {6}, {"picture"}},
      {"keychain and contacts", {0}, {"contact"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page->selectAll(false);
    page->setTileSelected(10, true);
    for (uint64_t t : c.tiles) page->setTileSelected(t, true);
    const int cancels = engine->cancels;
    ASSERT_TRUE(page->start({}));
    engine->keyChain(0);  // the phone asks for the keychain confirmation
    ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty(); }));
    EXPECT_EQ(alerts.back().kind, VLBackupAlert::Keychain);
    alerts.clear();
    page->skipKeychain();
    EXPECT_EQ(engine->calls().back(), c.tiles.empty() ? "cancelBackup" : "skipKeyChain");
    if (c.tiles.empty()) {
      EXPECT_EQ(engine->cancels, cancels + 1);
      EXPECT_EQ(page->transfer(), nullptr);  // the transfer screen went
      EXPECT_FALSE(page->busy());
      continue;
    }
    EXPECT_EQ(engine->cancels, cancels);
    ASSERT_TRUE(page->busy());
    ASSERT_EQ(page->transfer()->rows().size(), 1u);
    EXPECT_EQ(page->transfer()->rows()[0].category, c.tiles[0]);
    engine->finished(c.succeeded, {});
    ASSERT_TRUE(bkui::spinUntil([&] { return !page->busy(); }));
    EXPECT_EQ(page->transfer()->header(), VLTransferPresenter::Done);
    EXPECT_TRUE(alerts.empty());
    page->closeTransfer();
  }
}

// A report of a category the transfer does not list (a module the user did not choose) changes
// neither the rows nor the percent.
TEST_F(BackupPresenter, AReportOfACategoryWithoutARowChangesNothing) {
  page->selectAll(false);
  page->setTileSelected(1, true);
  ASSERT_TRUE(page->start({}));
  engine->item("sms", VLEngineRunning);
  engine->item("calllog", VLEngineSucceeded);
  bool marked = false;
  VLDefaultMainPoster()([&] { marked = true; });
  ASSERT_TRUE(bkui::spinUntil([&] { return marked; }));
  ASSERT_EQ(page->transfer()->rows().size(), 1u);
  EXPECT_EQ(page->transfer()->rows()[0].category, 1u);
  EXPECT_EQ(page->transfer()->percentValue(), 0.0);
}

TEST_F(BackupPresenter, ChosenFolderIsRememberedAndRefusedWhenMissing) {
  const std::string dir = (bkui::homeRoot() + "/chosen").toStdString();
  fs::create_directories(dir);
  EXPECT_FALSE(page->setFolder(dir + "/missing"));
  EXPECT_TRUE(page->setFolder(dir));
  VLBackupPagePresenter other(engine, VLDefaultMainPoster(), {});
  EXPECT_EQ(other.folder(), dir);
  EXPECT_GT(VLFreeSpaceOf(dir + "/not/yet/made"), 0u);  // measured on the nearest existing folder
}

VLBackRecordPtr record(const std::string& path, bool encrypted = false) {
  auto r = bkui::makeRecord(path, {{0, 12}, {1, 40}, {11, 3}});
  r->isencrypt = encrypted;
  return r;
}

TEST(RestorePresenter, DeletesRowsByTheirExactPath) {
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  const fs::path root = (bkui::homeRoot() + "/records").toStdString();
  const fs::path a = root / "Tavik_2026-01-01 10.00.00", b = root / "Tavik_2026-01-01 10.00.00 (2)";
  for (const auto& p : {a, b}) {
    fs::create_directories(p);
    std::ofstream(p / "info.xml") << "x";
  }
  page.setRecords({record(a.string()), record(b.string())});
  page.deleteRecords({a.string()});
  ASSERT_TRUE(bkui::spinUntil([&] { return page.records().size() == 1; }));
  EXPECT_EQ(page.records()[0]->folderPath, b.string());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b / "info.xml"));
}

TEST(RestorePresenter, StartsTheRecordWithItsPasswordAndFollowsTheRun) {
  auto engine = std::make_shared<FakeEngine>();
  std::vector<VLBackupAlert> alerts;
  VLRestorePagePresenter::Hooks h;
  h.alert = [&](const VLBackupAlert& a) { alerts.push_back(a); };
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), h);
  page.setRecords({record("/r/one", true), record("/r/two")});
  EXPECT_TRUE(page.needsPassword());
  page.setCategoryChosen(11, false);
  ASSERT_TRUE(page.start(platform::SecretBytes("Secret12")));
  EXPECT_EQ(engine->restores.at(0).recordPath, "/r/one");
  EXPECT_EQ(engine->restores.at(0).password.text(), "Secret12");
  EXPECT_EQ(page.transfer()->rows().size(), 2u);
  EXPECT_EQ(page.transfer()->rows()[1].totalCount, 40u);
  engine->error("VLBackupManager", 3, "wrong password");
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.busy(); }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, VLBackupAlert::WrongPassword);
  EXPECT_EQ(engine->cancels, 1);
}

// The media restore's reports count a picture row file by file: its figures and its share of the
// percentage move during the category, and a bad file of thirty leaves the others completed.
TEST(RestorePresenter, APictureRowCountsItsFilesAsTheyGoBack) {
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({bkui::makeRecord("/r/pictures", {{0, 12}, {6, 30}})});
  ASSERT_TRUE(page.start({}));
  const auto pictures = [&]() -> const VLTransportCellModel* {
    for (const auto& r : page.transfer()->rows())
      if (r.category == 6) return &r;
    return nullptr;
  };
  ASSERT_TRUE(pictures());
  ASSERT_EQ(pictures()->totalCount, 30u);
  engine->item("picture", VLEngineRunning);
  engine->mediaItem(6, VLEngineRunning, 0, 0);
  ASSERT_TRUE(bkui::spinUntil([&] { return pictures()->moduleState == 2; }));
  const QString atStart = page.transfer()->percentText();
  engine->mediaItem(6, VLEngineRunning, 14, 1);
  ASSERT_TRUE(bkui::spinUntil([&] { return pictures()->completedCount == 14; }));
  EXPECT_EQ(pictures()->failureCount, 1u);
  EXPECT_NE(page.transfer()->percentText(), atStart);
  engine->mediaItem(6, VLEngineFailed, 29, 1);
  engine->item("picture", VLEngineFailed);
  engine->finished({}, {"picture"});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.busy(); }));
  EXPECT_EQ(pictures()->completedCount, 29u);
  EXPECT_EQ(pictures()->failureCount, 1u);
}

// One alert at a time on the restore page: the engine's errors that come while an alert is up end
// the run without a second alert; once it is answered an error shows again. The install-failed
// alert holds nothing back.
TEST(RestorePresenter, EngineErrorsShowNoSecondAlertWhileOneIsUp) {
  auto engine = std::make_shared<FakeEngine>();
  std::vector<VLBackupAlert> alerts;
  std::function<void()> whileUp;  // runs inside the next alert, as the events of its modal loop
  VLRestorePagePresenter::Hooks h;
  h.alert = [&](const VLBackupAlert& a) {
    alerts.push_back(a);
    if (auto up = std::move(whileUp)) {
      whileUp = nullptr;
      up();
    }
  };
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), h);
  page.setRecords({record("/r/one")});

  // A restore runs while a delete's result alert is up; the run's two errors come meanwhile.
  page.deleteRecords({(bkui::homeRoot() + "/records/missing").toStdString()});
  whileUp = [&] {
    ASSERT_TRUE(page.start({}));
    engine->error("备份服务异常", 1);
    engine->error("备份能力状态有误", 6);
    ASSERT_TRUE(bkui::spinUntil([&] { return !page.busy(); }));
    // What the errors left on the event loop runs before the alerts are counted: a mark
    // queued behind it comes back once all of it has run.
    bool drained = false;
    QMetaObject::invokeMethod(qApp, [&] { drained = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(bkui::spinUntil([&] { return drained; }));
  };
  ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty() && !whileUp; }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].textKey, "IDS_COMMON_DELETEFAILED");
  EXPECT_EQ(page.transfer()->header(), VLTransferPresenter::Failed);

  // Answered: the next run's error shows.
  page.closeTransfer();
  ASSERT_TRUE(page.start({}));
  engine->error("备份服务异常", 1);
  ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 2; }));
  EXPECT_EQ(alerts[1].kind, VLBackupAlert::Busy);

  // The install fails while a restore runs: its alert lets the run's error show.
  page.closeTransfer();
  engine->installs = false;
  page.installBackupApp({});
  ASSERT_TRUE(page.start({}));
  whileUp = [&] {
    engine->error("备份能力状态有误", 6);
    ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 4; }));
  };
  ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 4; }));
  EXPECT_EQ(alerts[2].textKey, "IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC");
  EXPECT_EQ(alerts[3].kind, VLBackupAlert::Unsupported);
}

// A record folder whose description lists its modules, one app of them a HAP app, with media.
std::string recordWithModules(const std::string& name) {
  const fs::path dir = fs::path((bkui::homeRoot() + "/records").toStdString()) / name;
  fs::create_directories(dir);
  std::ofstream(dir / "backupinfo.ini") << "[overview]\r\ncontact_info=phone\r\nsystem_info=sms,calllog\r\n"
                                           "app_info=com.a.plain,com.b.hap\r\n[com.b.hap]\r\nis_hap_app=1\r\n";
  // The modules' files: the restore page lists only what the record can give back.
  for (const char* f : {"contact.db", "sms.db", "calllog.db", "com.a.plain.apk", "com.b.hap.hap"}) std::ofstream(dir / f) << "x";
  // Media: two camera pictures, a screenshot and a video, as the engine stores them.
  for (const char* f : {"picture/storage/DCIM/a.jpg.enc", "picture/storage/DCIM/b.jpg.enc",
                        "picture/storage/Screenshots/c.png.enc", "video/storage/Movies/m.mp4.enc"}) {
    fs::create_directories((dir / f).parent_path());
    std::ofstream(dir / f) << "x";
  }
  return dir.string();
}

TEST(RestorePresenter, OnlyTheChosenCategoriesAndTheAppsThePhoneTakesGoBack) {
  struct Case {
    const char* what;
    bool acceptsHap;
    std::vector<uint64_t> unticked;
    VLModuleChoice chosen;  // naming nothing: the whole record
    uint64_t appsCount;
    bool mediaOnly = false;  // no service start, no phone folder
  };
  const Case cases[] = {
      {"everything, HAP apps taken", true, {}, {}, 2},
      {"everything, no HAP apps",
       false,
       {},
       {.withContacts = true, .systemModules = {"sms", "calllog"}, .apps = {"com.a.plain"}, .mediaTypes = {6, 8}},
       1},
      {"messages and pictures off",
       true,
       {1, 6},
       {.withContacts = true, .systemModules = {"calllog"}, .apps = {"com.a.plain", "com.b.hap"}, .mediaTypes = {8}},
       2},
      {"apps off, no HAP apps", false, {11}, {.withContacts = true, .systemModules = {"sms", "calllog"}, .mediaTypes = {6, 8}}, 1},
      {"only the media", true, {0, 1, 2, 11}, {.mediaTypes = {6, 8}}, 2, true},
  };
  const std::string dir = recordWithModules("narrowed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = std::make_shared<FakeEngine>();
    VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
    page.setPhoneAcceptsHap(c.acceptsHap);
    page.setRecords({bkui::makeRecord(dir, {{0, 3}, {1, 40}, {2, 7}, {11, 2}})});
    for (uint64_t u : c.unticked) page.setCategoryChosen(u, false);
    EXPECT_EQ(page.categories()[3].second, c.appsCount);
    // The record's media follow, counted from its media folders.
    EXPECT_EQ(page.categories()[4], (std::pair<uint64_t, uint64_t>{6, 3}));
    EXPECT_EQ(page.categories()[5], (std::pair<uint64_t, uint64_t>{8, 1}));
    ASSERT_TRUE(page.start({}));
    EXPECT_EQ(engine->restores.at(0).chosen, c.chosen);
    EXPECT_EQ(engine->restores.at(0).mediaOnly, c.mediaOnly);
  }

  // An apps category made only of HAP apps cannot be ticked when the phone does not take them.
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({bkui::makeRecord(dir, {{0, 3}, {11, 1}})});
  EXPECT_FALSE(page.categoryChosen(11));
  page.setCategoryChosen(11, true);
  EXPECT_FALSE(page.categoryChosen(11));
  // The phone says it takes them: the category comes back.
  engine->acceptsHap = true;
  page.checkHapSupport();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.phoneAcceptsHap(); }));
  EXPECT_TRUE(page.categoryChosen(11));
}

TEST(RestorePresenter, TheSheetNarrowsAppsAndMediaFoldersToTheChosenOnes) {
  const std::string dir = recordWithModules("sheet");
  const std::string a = dir + "/picture/storage/DCIM/a.jpg.enc", b = dir + "/picture/storage/DCIM/b.jpg.enc",
                    shot = dir + "/picture/storage/Screenshots/c.png.enc";
  // The contacts, the messages, the call log and the video beside the apps given, with or without
  // the pictures.
  auto with = [](std::set<std::string> apps, bool pictures) {
    VLModuleChoice c{.withContacts = true, .systemModules = {"sms", "calllog"}, .apps = std::move(apps), .mediaTypes = {8}};
    if (pictures) c.mediaTypes.insert(6);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<size_t> appsOff, picturesOff;  // rows unticked in each sheet
    VLModuleChoice chosen;                     // naming nothing: the whole record
    std::map<int, std::vector<std::string>> files;
    uint64_t appsRow, picturesRow;  // counts of the transfer rows (0: no row)
  };
  const Case cases[] = {
      {"one app and one picture folder", {0}, {0}, with({"com.b.hap"}, true), {{6, {shot}}}, 1, 1},
      {"the camera folder takes its two files", {}, {1}, with({"com.a.plain", "com.b.hap"}, true), {{6, {a, b}}}, 2, 2},
      {"every item kept restores the whole record", {}, {}, {}, {}, 2, 3},
      {"no picture left", {}, {0, 1}, with({"com.a.plain", "com.b.hap"}, false), {}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = std::make_shared<FakeEngine>();
    VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
    page.setPhoneAcceptsHap(true);
    page.setRecords({bkui::makeRecord(dir, {{0, 3}, {1, 40}, {2, 7}, {11, 2}})});
    EXPECT_FALSE(page.categoryNarrowable(1));
    VLItemSelection apps(page.categoryItems(11));
    ASSERT_EQ(apps.items().size(), 2u);
    EXPECT_EQ(apps.items()[0].id, "com.a.plain");
    for (size_t i : c.appsOff) apps.setSelected(i, false);
    page.applySelection(11, apps);
    // One row per folder, named by it, counting its files.
    VLItemSelection pictures(page.categoryItems(6));
    ASSERT_EQ(pictures.items().size(), 2u);
    EXPECT_EQ(pictures.items()[0].name, "DCIM");
    EXPECT_EQ(pictures.items()[0].count, 2u);
    EXPECT_EQ(pictures.items()[0].restoredFile, a);
    EXPECT_EQ(pictures.items()[1].name, "Screenshots");
    EXPECT_EQ(pictures.items()[1].subtitle, "1");
    for (size_t i : c.picturesOff) pictures.setSelected(i, false);
    page.applySelection(6, pictures);
    // The sheet opened again shows the choice.
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(page.categoryItems(6)[i].selected,
                std::find(c.picturesOff.begin(), c.picturesOff.end(), i) == c.picturesOff.end());
    ASSERT_TRUE(page.start({}));
    const auto& plan = engine->restores.at(0);
    EXPECT_EQ(plan.chosen, c.chosen);
    EXPECT_EQ(plan.mediaSelection, c.files);
    auto rowCount = [&](uint64_t category) -> uint64_t {
      const auto* row = page.transfer()->row(category);
      return row ? row->totalCount : 0;
    };
    EXPECT_EQ(rowCount(11), c.appsRow);
    EXPECT_EQ(rowCount(6), c.picturesRow);
  }

  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({bkui::makeRecord(dir, {{0, 3}, {11, 2}})});
  // Without the phone taking HAP apps, the HAP app's row cannot be ticked.
  const auto apps = page.categoryItems(11);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps[0].selectable && apps[0].selected);
  EXPECT_FALSE(apps[1].selectable || apps[1].selected);
  EXPECT_EQ(apps[1].name, QString("com.b.hap(%1)").arg(VLLocalizedText("app_incompatible_with_system")));
  EXPECT_NE(VLLocalizedText("app_incompatible_with_system"), "app_incompatible_with_system");
  // Pictures and videos of a record without a password show their files; ticking the tile's box
  // again ends a narrowed choice.
  EXPECT_EQ(page.categoryItems(8).at(0).restoredFile, dir + "/video/storage/Movies/m.mp4.enc");
  VLItemSelection pictures(page.categoryItems(6));
  pictures.setSelected(1, false);
  page.applySelection(6, pictures);
  EXPECT_EQ(page.chosenCount(6), 2u);  // the files of the camera folder
  page.setCategoryChosen(6, true);
  EXPECT_EQ(page.chosenCount(6), 3u);
  // An encrypted record's rows keep the category's icon.
  auto locked = bkui::makeRecord(dir, {{0, 3}});
  locked->isencrypt = true;
  page.setRecords({locked});
  for (uint64_t category : {6, 8})
    for (const auto& item : page.categoryItems(category)) EXPECT_EQ(item.restoredFile, "") << category;
}

// The system modules the phone says it can restore decide which of a record's system modules the
// sheet offers; before the phone has said, every one is offered.
TEST(RestorePresenter, ThePhonesRestorableModulesAreKept) {
  VLBackupSupportItems::setSupportItems({});
  EXPECT_TRUE(VLRestorePagePresenter::phoneRestoresModule("alarm"));
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({record("/r/one")});
  ASSERT_TRUE(page.start({}));
  engine->fromEngineThread([&] { engine->restoreDelegate->supportedRestoreModules({"sms", "clock"}); });
  EXPECT_EQ(VLBackupSupportItems::supportItems(), (std::vector<std::string>{"sms", "clock"}));
  EXPECT_TRUE(VLRestorePagePresenter::phoneRestoresModule("clock"));
  EXPECT_FALSE(VLRestorePagePresenter::phoneRestoresModule("alarm"));
  VLBackupSupportItems::setSupportItems({});
}

TEST(TransferNotices, ThePhoneHearsTheStartAndTheEndOfEveryTransfer) {
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter backup(engine, VLDefaultMainPoster(), {});
  backup.loadModules(bkui::sampleModules());
  ASSERT_TRUE(backup.start({}));
  EXPECT_EQ(engine->transferNotices, std::vector<bool>{true});
  engine->item("contact", VLEngineRunning);
  engine->finished({"contact"}, {"sms"});
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup.busy(); }));
  EXPECT_EQ(engine->transferNotices, (std::vector<bool>{true, false}));
  engine->error("VLBackupManager", 2, "late");  // after the end: nothing more is told
  backup.closeTransfer();                       // the screen goes: the end once more
  EXPECT_EQ(engine->transferNotices, (std::vector<bool>{true, false, false}));

  // A cancelled restore ends too; a refused start tells nothing.
  auto other = std::make_shared<FakeEngine>();
  VLRestorePagePresenter restore(other, VLDefaultMainPoster(), {});
  restore.setRecords({record("/r/one")});
  ASSERT_TRUE(restore.start({}));
  restore.cancel();  // ends the run, and its screen goes with it
  EXPECT_EQ(other->transferNotices, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(restore.transfer(), nullptr);
  other->refuse = true;
  EXPECT_FALSE(restore.start({}));
  EXPECT_EQ(other->transferNotices, (std::vector<bool>{true, false, false}));
}

// Every item counts under the kind the engine reports it with, never under its name: an app whose
// package is "picture" beside the pictures, and a system module with a dotted name.
TEST(ItemKinds, TheBackupRowsCountEachItemUnderItsKind) {
  using K = VLPhoneModuleEntry;
  using R = VLBackupReportItem;
  auto engine = std::make_shared<FakeEngine>();
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  const std::vector<std::string> apps = {"picture", "com.a.one", "com.a.two", "com.a.three", "com.a.four", "com.a.five"};
  VLPhoneBackupModules list;
  list.backupVersion = 2;
  list.modules = {{K::System, "com.x.launcher", "", 1, 300, 0, true, false}};
  for (const auto& app : apps) list.modules.push_back({K::App, app, app, 1, 1000, 0, true, false});
  page.loadModules(list);
  std::vector<VLBackupMediaFile> pictures;
  for (int i = 0; i < 19; ++i) pictures.push_back({"/storage/emulated/0/DCIM/Camera/p" + std::to_string(i) + ".jpg", 100});
  page.loadMedia(6, bkui::offer(6, pictures));
  ASSERT_EQ(page.tiles()[12].selectedCount(), 1u);
  ASSERT_EQ(page.tiles()[11].selectedCount(), 6u);
  ASSERT_TRUE(page.start({}));
  std::vector<R> done = {{VLBackupCategoryTypeSystemSettings, "com.x.launcher"}};
  for (const auto& app : apps) done.push_back({VLBackupCategoryTypeAppsAndData, app});
  for (const auto& item : done) engine->itemOfKind(item, VLEngineSucceeded);
  const R media{VLBackupCategoryTypePictures, "picture"};
  engine->itemOfKind(media, VLEngineRunning);
  engine->mediaItem(6, VLEngineRunning, 0, 0);
  engine->mediaItem(6, VLEngineSucceeded, 19, 0, true);
  engine->itemOfKind(media, VLEngineSucceeded);
  done.push_back(media);
  engine->finishedItems(done, {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.transfer()->running(); }));
  EXPECT_EQ(page.transfer()->header(), VLTransferPresenter::Done);
  struct Row {
    uint64_t category, completed;
  };
  for (const Row r : {Row{11, 6}, Row{12, 1}, Row{6, 19}}) {
    SCOPED_TRACE(r.category);
    const auto* row = page.transfer()->row(r.category);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->completedCount, r.completed);
    EXPECT_EQ(row->failureCount, 0u);
    EXPECT_EQ(row->moduleState, 3u);
  }
}

// A restore whose pictures had a failure fails the pictures alone: the app called "picture" went
// back and is not listed among the failed apps; the dotted settings module counts on its own row.
TEST(ItemKinds, TheRestoreRowsCountEachItemUnderItsKind) {
  using R = VLBackupReportItem;
  bkui::resetDefaults();
  const fs::path dir = fs::path((bkui::homeRoot() + "/records").toStdString()) / "kinds_restored";
  fs::create_directories(dir);
  std::ofstream(dir / "backupinfo.ini") << "[overview]\r\nsystem_info=sms,com.x.launcher\r\n"
                                           "app_info=picture,com.a.one\r\n[sms]\r\ncount=4\r\n";
  for (const char* f : {"sms.db", "com.x.launcher.db", "picture.apk", "com.a.one.apk"}) std::ofstream(dir / f) << "x";
  auto engine = std::make_shared<FakeEngine>();
  VLRestorePagePresenter page(engine, VLDefaultMainPoster(), {});
  page.setRecords({bkui::makeRecord(dir.string(), {{1, 4}, {6, 19}, {11, 2}, {12, 1}})});
  ASSERT_TRUE(page.start({}));
  const std::vector<R> restored = {{VLBackupCategoryTypeMessages, "sms"},
                                   {VLBackupCategoryTypeSystemSettings, "com.x.launcher"},
                                   {VLBackupCategoryTypeAppsAndData, "picture"},
                                   {VLBackupCategoryTypeAppsAndData, "com.a.one"}};
  for (const auto& item : restored) engine->itemOfKind(item, VLEngineSucceeded);
  const R media{VLBackupCategoryTypePictures, "picture"};
  engine->itemOfKind(media, VLEngineRunning);
  engine->mediaItem(6, VLEngineFailed, 18, 1);
  engine->itemOfKind(media, VLEngineFailed);
  engine->finishedItems(restored, {media});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.busy(); }));
  EXPECT_TRUE(page.transfer()->failedApps().empty());
  struct Row {
    uint64_t category, completed, failed, state;
  };
  for (const Row r : {Row{1, 4, 0, 3}, Row{11, 2, 0, 3}, Row{12, 1, 0, 3}, Row{6, 18, 1, 4}}) {
    SCOPED_TRACE(r.category);
    const auto* row = page.transfer()->row(r.category);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->completedCount, r.completed);
    EXPECT_EQ(row->failureCount, r.failed);
    EXPECT_EQ(row->moduleState, r.state);
  }
  fs::remove_all(dir);
}

// A record's modules take the kinds its description gives them: a system module with a dotted
// name is a system setting, an app is an app whatever its package is called.
TEST(ItemKinds, ARecordsModulesTakeTheKindsItsDescriptionGives) {
  const fs::path dir = fs::path((bkui::homeRoot() + "/records").toStdString()) / "kinds";
  fs::create_directories(dir);
  std::ofstream(dir / "backupinfo.ini") << "[overview]\r\nsystem_info=sms,com.x.launcher,soundrecorder\r\n"
                                           "app_info=picture,com.a.one\r\n[soundrecorder]\r\ncount=2\r\n";
  for (const char* f : {"sms.db", "com.x.launcher.db", "soundrecorder.db", "picture.apk", "com.a.one.apk"})
    std::ofstream(dir / f) << "x";
  std::map<std::string, uint64_t> kinds;
  for (const auto& m : VLRecordModules(dir.string())) kinds[m.name] = m.category;
  EXPECT_EQ(kinds, (std::map<std::string, uint64_t>{
                       {"sms", 1}, {"com.x.launcher", 12}, {"soundrecorder", 4}, {"picture", 11}, {"com.a.one", 11}}));
  fs::remove_all(dir);
}

}  // namespace
