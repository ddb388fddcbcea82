// The backup and restore pages with the real engine against the simulated phone: the phone's
// module list on the backup page, a backup with a password, then the restore of part of it from
// the restore page after a wrong password, followed on the transfer screens to their end; the
// backup app's install from its alert.

#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupSupportItems.h"
#include "devicelink/VLDevice.h"
#include "media/VLMediaManager.h"
#include "platform/user_defaults.h"
#include "sim/SampleMedia.h"
#include "sim/SimRoot.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"
#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/EngineFixture.h"
#include "support/backup_ui_support.h"

namespace fs = std::filesystem;

namespace {

class PagesOnTheSimulator : public enginetest::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    bkui::resetDefaults();
    saved_ = VLBackupUiHooks::shared();
    fs::create_directories(root());
    ASSERT_TRUE(VLSetBackupFolder(root().string()));
    const std::string serial = phone.serial();
    VLBackFileManager::sharedManager().setPhoneProvider(
        [serial] { return std::optional<VLBackupPhone>(VLBackupPhone{serial, "Tavik X1", "X1"}); });
    // The media half of a load: the phone's media library is not part of these runs.
    engine_ = std::make_shared<NoMediaEngine>();
    auto& h = VLBackupUiHooks::shared();
    h.runModal = [this](QDialog* d) {
      d->show();
      modal(d);
      d->hide();
      return d->result();
    };
    h.alert = [this](QWidget* page, const QString& text, const std::vector<QString>& buttons) {
      alerts.push_back(text);
      if (onAlert) onAlert(page, text, buttons);
      return alertAnswer;
    };
  }
  void TearDown() override {
    VLBackupUiHooks::shared() = saved_;
    VLBackFileManager::sharedManager().setPhoneProvider(nullptr);
    platform::UserDefaults::standardUserDefaults().removeObjectForKey(kBackupApkPathKey);
    bkui::resetDefaults();
    EngineFixture::TearDown();
  }
  // The real engine, with no media offered.
  class NoMediaEngine : public VLBackupEngineApi {
   public:
    bool startBackup(VLBackupPlan p, std::shared_ptr<VLBackupDelegate> d) override { return real->startBackup(std::move(p), d); }
    bool startRestore(VLRestorePlan p, std::shared_ptr<VLRestoreDelegate> d) override {
      return real->startRestore(std::move(p), d);
    }
    void cancelBackup() override { real->cancelBackup(); }
    void cancelRestore() override { real->cancelRestore(); }
    void skipKeyChainVerification() override { real->skipKeyChainVerification(); }
    bool waitIdle(double s) override { return real->waitIdle(s); }
    VLPhoneBackupModules fetchModules() override { return real->fetchModules(); }
    std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override { return {}; }
    std::optional<bool> phoneAcceptsHap() override { return real->phoneAcceptsHap(); }
    std::optional<std::vector<std::string>> phoneRestorableModules() override { return real->phoneRestorableModules(); }
    bool installBackupApp() override { return real->installBackupApp(); }
    void notifyTransferState(bool started) override { real->notifyTransferState(started); }
    std::shared_ptr<VLBackupEngineApi> real = VLRealBackupEngine();
  };
  // Types the password in the backup's password dialog and confirms it.
  static void typePassword(QDialog* d) {
    auto* p = dynamic_cast<VLBackupSetPwdViewController*>(d);
    ASSERT_NE(p, nullptr);
    p->passwordField()->setText("Secret123pw");
    p->confirmField()->setText("Secret123pw");
    p->confirmButton()->click();
  }
  // Starts the page's backup, types the password in its dialog and waits for the run's end.
  void backUpWithPassword(VLBackupPage* backup) {
    modal = typePassword;
    backup->startButton()->click();
    ASSERT_NE(backup->transportView(), nullptr);
    ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().busy(); }));
  }
  // A picture of the page with the application's own alert over it, where pictures are asked for.
  void pictureWithAlert(QWidget* page, const QString& text, const std::vector<QString>& buttons, const char* name) {
    const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR");
    if (!dir || !page) return;
    fs::create_directories(dir);
    QPixmap picture;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box || !box->isVisible()) return;
      poll.stop();
      // The page as it shows under the alert (its new rows are shown by the alert's event loop).
      picture = page->window()->grab();
      QPainter p(&picture);
      p.fillRect(picture.rect(), QColor(0, 0, 0, 60));
      const QPixmap shown = box->grab();
      p.drawPixmap((picture.width() - shown.width()) / 2, (picture.height() - shown.height()) / 2, shown);
      p.end();
      if (auto* dialog = qobject_cast<QDialog*>(box)) {
        dialog->reject();
      } else {
        // The application's own alert: its loop ends as it closes.
        platform::ModalSession::shared().stopModalForWindow(box);
        box->close();
      }
    });
    poll.start();
    saved_.alert(page, text, buttons);
    EXPECT_TRUE(picture.save(QString::fromStdString(std::string(dir) + "/" + name + ".png")));
  }
  std::shared_ptr<VLBackupEngineApi> engine_;
  std::function<void(QDialog*)> modal;
  std::vector<QString> alerts;
  std::function<void(QWidget*, const QString&, const std::vector<QString>&)> onAlert;
  int alertAnswer = 0;

  VLBackupUiHooks saved_;
};

TEST_F(PagesOnTheSimulator, BackUpWithAPasswordThenRestorePartOfIt) {
  VLBackupAndRestoreController tab(engine_);
  tab.show();
  auto* backup = tab.backupPage();
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().loading(); }));
  // The tiles hold what the phone listed: contacts, messages, calls, notes, recordings, two apps.
  const auto& tiles = backup->presenter().tiles();
  for (uint64_t c : {0, 1, 2, 3, 4, 11}) EXPECT_TRUE(tiles[c].available) << c;
  EXPECT_EQ(tiles[11].items.size(), 2u);
  EXPECT_FALSE(tiles[6].available);

  ASSERT_NO_FATAL_FAILURE(backUpWithPassword(backup));
  auto* transfer = backup->presenter().transfer();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->header(), VLTransferPresenter::Done) << (alerts.empty() ? "" : alerts.back().toStdString());
  for (const auto& r : transfer->rows()) {
    SCOPED_TRACE(r.category);
    EXPECT_EQ(r.moduleState, 3u);
    EXPECT_EQ(r.failureCount, 0u);
  }
  EXPECT_EQ(backup->transportView()->percentLabel()->text(), "100%");
  const auto recordsMade = records();
  ASSERT_EQ(recordsMade.size(), 1u);
  EXPECT_EQ(recordsMade[0].filename().string().rfind("Tavik X1_", 0), 0u);
  // The phone heard the start and the end, and the end again as the screen goes.
  ASSERT_TRUE(bkui::spinUntil([&] { return sim::service::transferStateNotices(phone.serial()).size() == 2; }));
  backup->transportView()->bottomButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return backup->transportView() == nullptr; }));
  ASSERT_TRUE(bkui::spinUntil([&] { return sim::service::transferStateNotices(phone.serial()).size() == 3; }));
  EXPECT_EQ(sim::service::transferStateNotices(phone.serial()), (std::vector<int>{1, 2, 2}));

  // What the phone held when it was backed up: the restore must give back these bytes.
  const auto before = phoneStores();
  ASSERT_TRUE(before.count("/data/sim/backup/system/sms.db"));
  ASSERT_TRUE(before.count("/data/sim/backup/system/calllog.db"));
  wipePhoneStores();
  tab.tabButton(1)->click();
  auto* restore = tab.restorePage();
  // The records are read off the main thread, under the loading overlay.
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore->presenter().loading(); }));
  ASSERT_EQ(restore->recordList()->topLevelItemCount(), 1);
  ASSERT_TRUE(restore->presenter().needsPassword());
  // Only the messages and the call log go back.
  for (const auto& [cat, count] : restore->presenter().categories())
    restore->presenter().setCategoryChosen(cat, cat == 1 || cat == 2);
  // A wrong password is refused by the prompt: nothing starts.
  QString refusal;
  for (const char* typed : {"wrong-one", "Secret123pw"}) {
    modal = [typed, &refusal](QDialog* d) {
      auto* p = dynamic_cast<VLInputPwdViewController*>(d);
      ASSERT_NE(p, nullptr);
      p->passwordField()->setText(typed);
      p->confirmButton()->click();
      refusal = p->result() == QDialog::Accepted ? QString() : p->promptLabel()->text();
      if (p->result() != QDialog::Accepted) p->reject();
    };
    restore->restoreButton()->click();
    if (std::string(typed) == "wrong-one") {
      EXPECT_EQ(refusal, VLLocalizedText("IDS_MESSAGEBOX_PASSWORDERROR"));
      EXPECT_EQ(restore->transportView(), nullptr);
      EXPECT_FALSE(VLBackupManager::manager().isRestoring());
      EXPECT_TRUE(phoneStores().empty() || !phoneStores().count("/data/sim/backup/system/sms.db"));
    }
  }
  ASSERT_NE(restore->transportView(), nullptr);
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore->presenter().busy(); }));
  EXPECT_EQ(restore->presenter().transfer()->header(), VLTransferPresenter::Done)
      << (alerts.empty() ? "" : alerts.back().toStdString());
  EXPECT_EQ(restore->presenter().transfer()->rows().size(), 2u);
  const auto stores = phoneStores();
  // The chosen modules come back byte for byte.
  for (const char* db : {"/data/sim/backup/system/sms.db", "/data/sim/backup/system/calllog.db"}) {
    SCOPED_TRACE(db);
    ASSERT_TRUE(stores.count(db));
    EXPECT_EQ(stores.at(db), before.at(db));
    EXPECT_FALSE(stores.at(db).empty());
  }
  EXPECT_FALSE(stores.count("/data/sim/backup/contact/contact.db"));  // not chosen: not restored
  EXPECT_FALSE(stores.count("/data/sim/backup/system/Memo.db"));
}

TEST_F(PagesOnTheSimulator, ABackupWhoseTransfersAllFailEndsFailedAndKeepsNoRecord) {
  // The bridge refuses the transport switch and the data stream refuses too: nothing can reach
  // the computer, and the screen must not say otherwise.
  sim::Faults bridge;
  bridge.transportFail = true;
  ASSERT_TRUE(phone.root().setFaults(phone.serial(), bridge));
  sim::service::ServiceFaults stream;
  stream.streamStateFailed = true;
  sim::service::setFaults(phone.serial(), stream);
  struct Reset {
    std::string serial;
    ~Reset() { sim::service::setFaults(serial, {}); }
  } reset{phone.serial()};
  VLBackupAndRestoreController tab(engine_);
  tab.resize(1100, 760);
  tab.show();
  auto* backup = tab.backupPage();
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().loading(); }));
  ASSERT_NO_FATAL_FAILURE(backUpWithPassword(backup));
  auto* transfer = backup->presenter().transfer();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->header(), VLTransferPresenter::Failed);
  ASSERT_FALSE(transfer->rows().empty());
  for (const auto& r : transfer->rows()) {
    SCOPED_TRACE(r.category);
    EXPECT_EQ(r.moduleState, 4u);
  }
  EXPECT_TRUE(records().empty());
  // A picture of the ending, where one is asked for.
  if (const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR")) {
    fs::create_directories(dir);
    EXPECT_TRUE(tab.grab().save(QString::fromStdString(std::string(dir) + "/backup_every_transfer_refused.png")));
  }
}

TEST_F(PagesOnTheSimulator, InstallsTheBackupAppFromThePackageSetting) {
  phone.root().removePackage(phone.serial(), sim::kBackupPackage);
  const fs::path apk = work / "packages" / "TavikBackup_oversea.apk";
  fs::create_directories(apk.parent_path());
  ASSERT_TRUE(sim::writeFakeApk(apk, sim::kBackupPackage, "300", "3.0"));
  platform::UserDefaults::standardUserDefaults().setString(apk.string(), kBackupApkPathKey);
  alertAnswer = 0;  // Install
  VLBackupPage page(engine_);
  page.show();
  // No backup app: the page asks to install it, installs it from the package setting and then
  // reads the phone's module list.
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().tiles()[1].available; }))
      << (alerts.empty() ? "no alert" : alerts.back().toStdString());
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.front(), VLLocalizedText("IDS_NEED_INSTALL_BACKUP_SERVICE"));
  auto st = phone.context().loadState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->packages.at(sim::kBackupPackage).versionCode, "300");
}

// The media tiles take the phone's media library in its groups: the sample phone's camera
// pictures, then its screenshots; its camera video before the video of another folder. A group
// chosen alone is what the backup takes of the pictures.
TEST_F(PagesOnTheSimulator, TheMediaTilesOfferThePhonesLibraryInItsGroups) {
  VLDevice::sharedInstance()->setSerialno(phone.serial());
  int plans = 0;
  std::vector<VLBackupMediaRow> media;
  struct Engine : NoMediaEngine {
    std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override { return real->fetchMedia(); }
    bool startBackup(VLBackupPlan p, std::shared_ptr<VLBackupDelegate>) override {
      ++*plans;
      *media = p.media;
      return false;  // only the plan is looked at
    }
    int* plans = nullptr;
    std::vector<VLBackupMediaRow>* media = nullptr;
  };
  auto engine = std::make_shared<Engine>();
  engine->plans = &plans;
  engine->media = &media;
  VLBackupPagePresenter page(engine, VLDefaultMainPoster(), {});
  page.load();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.loading(); }));
  auto rows = [&](uint64_t category) {
    std::vector<std::pair<QString, uint64_t>> out;
    for (const auto& i : page.tiles()[category].items) out.push_back({i.name, i.count});
    return out;
  };
  using Rows = std::vector<std::pair<QString, uint64_t>>;
  EXPECT_EQ(rows(6), (Rows{{"Camera", 4}, {"Screenshots", 1}}));
  EXPECT_EQ(rows(8), (Rows{{"Camera", 1}, {"Movies", 1}}));

  page.selectAll(false);
  VLItemSelection pictures(page.tiles()[6].items);
  pictures.setSelected(0, false);  // the screenshots alone
  page.applySelection(6, pictures);
  page.start({});
  ASSERT_EQ(plans, 1);
  ASSERT_EQ(media.size(), 1u);
  ASSERT_EQ(media[0].files.size(), 1u);
  EXPECT_EQ(media[0].files[0].orignPath, "/storage/emulated/0/Pictures/Screenshots/Screenshot_20261201.png");
}

// A media folder whose first file has no thumbnail on the phone yet: its row in the sheet asks the
// phone to make one and shows it once it has come.
TEST_F(PagesOnTheSimulator, TheSheetAsksThePhoneForAMissingThumbnailAndShowsIt) {
  VLDevice::sharedInstance()->setSerialno(phone.serial());
  struct Engine : NoMediaEngine {
    std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override { return real->fetchMedia(); }
    void mediaThumbnail(const std::string& path, std::function<void(std::vector<uint8_t>)> done) override {
      real->mediaThumbnail(path, std::move(done));
    }
  };
  VLBackupPage page(std::make_shared<Engine>());
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  const auto& items = page.presenter().tiles()[6].items;
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items[0].thumbnailSource.empty());
  // The phone has made no thumbnail of it.
  VLMedia::Ptr first;
  for (const auto& m : VLMediaManager::sharedManager()->getAllPictures())
    if (m && m->orignPath == items[0].thumbnailSource) first = m;
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->thumbPath() && !first->thumbPath()->empty());
  const QImage icon = VLBackupIcon(vlbackup::categoryIcon(6), 28);
  bool arrived = false;
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->rowPicture(0).convertToFormat(icon.format()), icon);
    arrived = bkui::spinUntil([&] { return sheet->rowPicture(0).convertToFormat(icon.format()) != icon; });
    sheet->reject();
  };
  page.openSheet(6);
  EXPECT_TRUE(arrived);
  EXPECT_TRUE(first->thumbPath() && !first->thumbPath()->empty());
}

// After a restore the phone's backup folder still holds the recordings the restore staged there,
// and the phone's media library lists them; the page offers the phone's own recordings alone (the
// phone empties that folder when the next backup starts).
TEST_F(PagesOnTheSimulator, RecordingsARestoreStagedAreNotOfferedAgain) {
  VLDevice::sharedInstance()->setSerialno(phone.serial());
  auto plan = backupPlan();
  plan.chosen.systemModules = {"soundrecorder"};
  const auto b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const auto r = restore(restorePlan(b.stats->recordPath));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  const std::string staging = sim::service::kPhoneBackupFolder;
  ASSERT_FALSE(filesBelow(phone.host(staging + "/Recordings/Sound")).empty()) << "the restore staged nothing";
  std::vector<std::string> offered;
  auto media = VLRealBackupEngine()->fetchMedia();
  for (const auto& g : media[7])
    for (const auto& f : g.files) offered.push_back(f.orignPath);
  for (const auto& p : offered) EXPECT_NE(p.rfind(staging + "/", 0), 0u) << p << " is offered";
  for (const char* own : {"/storage/emulated/0/Recordings/Sound/meeting.m4a", "/storage/emulated/0/Recordings/Sound/note.m4a"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), own), offered.end()) << own;
}

// The restore page asks the phone which system modules it can restore, as it shows; a module the
// phone leaves out cannot be chosen in the restore sheet.
TEST_F(PagesOnTheSimulator, TheRestorePageLearnsWhatThePhoneCanRestore) {
  sim::service::BackupFaults f;
  f.unsupportedModule = "alarm";
  sim::service::setBackupFaults(phone.serial(), f);
  VLBackupSupportItems::setSupportItems({});
  VLRestorePage page(engine_);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([] { return !VLBackupSupportItems::supportItems().empty(); }));
  EXPECT_TRUE(VLRestorePagePresenter::phoneRestoresModule("wificonfig"));
  EXPECT_FALSE(VLRestorePagePresenter::phoneRestoresModule("alarm"));
  VLBackupSupportItems::setSupportItems({});
  sim::service::setBackupFaults(phone.serial(), {});
}

// A record's system settings, read before the phone says which modules it can restore (a fresh
// start of the app, the phone's answer held back): the tile shows ticked once the answer comes,
// and a restore of everything gives the settings back.
TEST_F(PagesOnTheSimulator, SystemSettingsReadBeforeThePhonesAnswerAreRestoredWithTheRest) {
  for (const char* f : {"alarm.db", "wificonfig.db"})
    std::ofstream(phone.host(std::string("/data/sim/backup/system/") + f)) << "the phone's " << f << "\n";
  VLBackupPage backup(engine_);
  backup.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup.presenter().loading(); }));
  ASSERT_TRUE(backup.presenter().tiles()[12].available);
  backup.presenter().selectAll(false);
  backup.presenter().setTileSelected(1, true);
  backup.presenter().setTileSelected(12, true);
  ASSERT_TRUE(backup.presenter().start({}));
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup.presenter().busy(); }));
  ASSERT_EQ(backup.presenter().transfer()->header(), VLTransferPresenter::Done)
      << (alerts.empty() ? "" : alerts.back().toStdString());
  backup.presenter().closeTransfer();
  const auto before = phoneStores();
  wipePhoneStores();

  VLBackupSupportItems::setSupportItems({});
  sim::service::BackupFaults held;
  held.abilityReportDelayMs = 1500;
  sim::service::setBackupFaults(phone.serial(), held);
  struct Reset {
    std::string serial;
    ~Reset() { sim::service::setBackupFaults(serial, {}); }
  } reset{phone.serial()};
  VLRestorePage page(engine_);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  ASSERT_FALSE(VLBackupSupportItems::supportItems().empty());  // the phone's answer came
  VLCategoryTile* settings = nullptr;
  for (auto* t : page.detailTiles())
    if (t->category() == 12) settings = t;
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->checkBox()->isChecked());
  EXPECT_EQ(settings->countLabel()->text(), "2");
  page.restoreButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
  EXPECT_EQ(page.presenter().transfer()->header(), VLTransferPresenter::Done)
      << (alerts.empty() ? "" : alerts.back().toStdString());
  ASSERT_NE(page.presenter().transfer()->row(12), nullptr);
  EXPECT_EQ(page.presenter().transfer()->row(12)->completedCount, 2u);
  const auto stores = phoneStores();
  for (const char* db : {"/data/sim/backup/system/alarm.db", "/data/sim/backup/system/wificonfig.db",
                         "/data/sim/backup/system/sms.db"}) {
    SCOPED_TRACE(db);
    ASSERT_TRUE(stores.count(db));
    EXPECT_EQ(stores.at(db), before.at(db));
  }
}

// Contacts chosen by account: a backup of one of the phone's two accounts keeps that account
// alone; a restore of one account of a record holding both writes that account back alone.
TEST_F(PagesOnTheSimulator, ContactsGoByTheChosenAccount) {
  const std::string sim = "com.android.tavikco.sim";
  sim::service::seedContactAccount(phone.context(), sim, "Dee 555-0201; Eve 555-0202");
  VLBackupPage page(engine_);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().tiles()[0].available && !page.presenter().loading(); }));
  const auto& contacts = page.presenter().tiles()[0];
  ASSERT_EQ(contacts.items.size(), 2u);
  EXPECT_EQ(contacts.items[0].name, VLLocalizedText("IDS_COMMON_MOBILE_PHONE"));
  EXPECT_EQ(contacts.items[1].name, "SIM");
  EXPECT_EQ(contacts.items[1].count, 2u);
  auto backUp = [&] {
    ASSERT_TRUE(page.presenter().start({}));
    ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
    EXPECT_EQ(page.presenter().transfer()->header(), VLTransferPresenter::Done)
        << (alerts.empty() ? "" : alerts.back().toStdString());
    page.presenter().closeTransfer();
  };
  // Only the SIM card's contacts, through the sheet.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    sheet->rowBoxes()[0]->click();
    sheet->okButton()->click();
  };
  for (auto* t : page.findChildren<VLCategoryTile*>())
    if (t->category() == 0) t->moreButton()->click();
  ASSERT_EQ(page.presenter().tiles()[0].selectedCount(), 2u);
  backUp();
  ASSERT_EQ(records().size(), 1u);
  const auto simOnly = VLRecordAccounts(records()[0].string());
  ASSERT_EQ(simOnly.size(), 1u);
  EXPECT_EQ(simOnly[0].type, sim);
  // Both accounts, by ticking the tile again.
  page.presenter().setTileSelected(0, false);
  page.presenter().setTileSelected(0, true);
  backUp();
  ASSERT_EQ(records().size(), 2u);
  std::string both;
  for (const auto& r : records())
    if (VLRecordAccounts(r.string()).size() == 2) both = r.string();
  ASSERT_FALSE(both.empty());

  const auto before = phoneStores();
  ASSERT_TRUE(before.count("/data/sim/backup/contact/contact.db"));
  ASSERT_EQ(before.at("/data/sim/backup/contact/" + sim + ".db"), "Dee 555-0201; Eve 555-0202");
  wipePhoneStores();
  // The phone's own contacts alone go back from the record holding both accounts.
  VLRestorePagePresenter restore(engine_, VLDefaultMainPoster(), {});
  restore.reload(root().string());
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore.loading(); }));
  for (size_t i = 0; i < restore.records().size(); ++i)
    if (restore.records()[i]->folderPath == both) restore.select(static_cast<int>(i));
  ASSERT_EQ(restore.currentRecord()->folderPath, both);
  for (const auto& [cat, count] : restore.categories()) restore.setCategoryChosen(cat, cat == 0);
  VLItemSelection accounts(restore.categoryItems(0));
  ASSERT_EQ(accounts.items().size(), 2u);
  accounts.setSelected(1, false);
  restore.applySelection(0, accounts);
  ASSERT_TRUE(restore.start({}));
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore.busy(); }));
  EXPECT_EQ(restore.transfer()->header(), VLTransferPresenter::Done) << (alerts.empty() ? "" : alerts.back().toStdString());
  const auto stores = phoneStores();
  ASSERT_TRUE(stores.count("/data/sim/backup/contact/contact.db"));
  EXPECT_EQ(stores.at("/data/sim/backup/contact/contact.db"), before.at("/data/sim/backup/contact/contact.db"));
  EXPECT_FALSE(stores.count("/data/sim/backup/contact/" + sim + ".db"));  // left out: not restored
}

// Skipping the keychain with pictures chosen beside it: the pictures are backed up at once, and
// the run ends done with the pictures' row alone. The keychain leaves the run as the user skips
// it: with the phone's answer to the skip held back (and the silence limit far off), the run
// still goes on to the phone's info.xml.
TEST_F(PagesOnTheSimulator, SkippingTheKeychainBacksUpThePicturesChosenBesideIt) {
  VLDevice::sharedInstance()->setSerialno(phone.serial());
  writePhoneFile("/data/sim/backup/system/qzKeyChain.db", "keychain entries");
  const auto usual = VLBackupManager::manager().settings();
  auto patient = usual;
  patient.reportSeconds = 300;
  VLBackupManager::manager().setSettings(patient);
  sim::service::BackupFaults verify;
  verify.verifyUser = 3;  // the phone waits until the computer skips the keychain
  sim::service::setBackupFaults(phone.serial(), verify);
  struct Reset {
    std::string serial;
    VLBackupManager::Settings settings;
    ~Reset() {
      sim::service::setFaults(serial, {});
      sim::service::setBackupFaults(serial, {});
      VLBackupManager::manager().setSettings(settings);
    }
  } reset{phone.serial(), usual};
  struct Engine : NoMediaEngine {
    std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override { return real->fetchMedia(); }
  };
  VLBackupPage page(std::make_shared<Engine>());
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  ASSERT_TRUE(page.presenter().tiles()[10].available);
  ASSERT_TRUE(page.presenter().tiles()[6].available);
  page.presenter().selectAll(false);
  page.presenter().setTileSelected(10, true);
  page.presenter().setTileSelected(6, true);
  const uint64_t pictures = page.presenter().tiles()[6].selectedCount();
  ASSERT_GT(pictures, 0u);
  onAlert = [&](QWidget*, const QString& text, const std::vector<QString>&) {
    if (text != VLLocalizedText("IDS_BACKUP_KEYCHAIN_VERIFY_TIP")) return;
    sim::service::ServiceFaults hold;
    hold.holdAnswers = true;
    sim::service::setFaults(phone.serial(), hold);
  };
  alertAnswer = 0;  // Skip
  ASSERT_TRUE(page.presenter().start({}));
  ASSERT_TRUE(bkui::spinUntil([&] { return !records().empty() && fs::exists(records()[0] / "info.xml"); }))
      << "the run waited for the phone's answer to the skip";
  EXPECT_GE(sim::service::heldAnswers(phone.serial()), 1);  // the skip's answer is still held
  auto* transfer = page.presenter().transfer();
  ASSERT_NE(transfer, nullptr);
  EXPECT_TRUE(transfer->running());
  ASSERT_EQ(transfer->rows().size(), 1u);
  EXPECT_EQ(transfer->rows()[0].category, 6u);
  if (const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR")) {
    fs::create_directories(dir);
    EXPECT_TRUE(page.grab().save(QString::fromStdString(std::string(dir) + "/keychain_skipped_beside_pictures.png")));
  }
  sim::service::setFaults(phone.serial(), {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
  EXPECT_EQ(alerts, std::vector<QString>{VLLocalizedText("IDS_BACKUP_KEYCHAIN_VERIFY_TIP")});
  EXPECT_EQ(transfer->header(), VLTransferPresenter::Done);
  ASSERT_EQ(transfer->rows().size(), 1u);
  EXPECT_EQ(transfer->rows()[0].completedCount, pictures);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_TRUE(fs::is_directory(records()[0] / "picture"));
  EXPECT_FALSE(fs::exists(records()[0] / "qzKeyChain.db"));
  if (const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR")) {
    EXPECT_TRUE(page.grab().save(QString::fromStdString(std::string(dir) + "/keychain_skipped_pictures_done.png")));
  }
}

// A record whose info.xml is gone (listed for its media folder): the restore page says the
// record's file is missing, and nothing is restored.
TEST_F(PagesOnTheSimulator, ARecordWithoutItsInfoXmlSaysSoOnTheRestorePage) {
  VLBackupPage backup(engine_);
  backup.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup.presenter().loading(); }));
  backup.presenter().selectAll(false);
  backup.presenter().setTileSelected(1, true);
  ASSERT_TRUE(backup.presenter().start({}));
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup.presenter().busy(); }));
  ASSERT_EQ(backup.presenter().transfer()->header(), VLTransferPresenter::Done)
      << (alerts.empty() ? "" : alerts.back().toStdString());
  backup.presenter().closeTransfer();
  ASSERT_EQ(records().size(), 1u);
  ASSERT_TRUE(fs::remove(records()[0] / "info.xml"));
  fs::create_directories(records()[0] / "picture/storage/DCIM");
  std::ofstream(records()[0] / "picture/storage/DCIM/a.jpg") << "a picture";
  wipePhoneStores();

  VLRestorePage page(engine_);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 1);
  onAlert = [&](QWidget* shown, const QString& text, const std::vector<QString>& buttons) {
    pictureWithAlert(shown, text, buttons, "restore_record_without_info_xml");
  };
  page.restoreButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  // The engine's notice of the missing file ends the run on the page; its error, which brings
  // the alert, follows from the engine's thread and may reach the page later.
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy() && !alerts.empty(); }));
  EXPECT_EQ(page.presenter().transfer()->header(), VLTransferPresenter::Failed);
  EXPECT_EQ(alerts, std::vector<QString>{VLLocalizedText("IDS_BACKUP_FILEDOESNOTEXIST")});
  EXPECT_FALSE(phoneStores().count("/data/sim/backup/system/sms.db"));
}

// How a run ends, for the page that comes back after it.
enum class RunEnd { Finished, Failed, StoppedByTheUser, StoppedByThePhone, PulledOut };
struct RunEndCase {
  const char* name;
  RunEnd end;
};
const RunEndCase kRunEnds[] = {{"Finished", RunEnd::Finished},
                               {"FailedForWantOfRoomOnThePhone", RunEnd::Failed},
                               {"StoppedByTheUser", RunEnd::StoppedByTheUser},
                               {"StoppedByThePhonesServiceDying", RunEnd::StoppedByThePhone},
                               {"ThePhonePulledOut", RunEnd::PulledOut}};

// Each way a run ends, after something refreshed the page while it ran (the keychain's Skip on the
// backup page, the phone's answer about what it can restore on the restore page): once the user
// has closed the transfer screen, the page is as its choices give it, its buttons and tiles live.
class PageAfterARun : public PagesOnTheSimulator, public testing::WithParamInterface<RunEndCase> {
 protected:
  void TearDown() override {
    VLQuestionHookForTesting() = nullptr;
    VLRemovalTellDelay() = removalDelay_;
    sim::service::releaseBackup(phone.serial());
    sim::service::setBackupFaults(phone.serial(), {});
    PagesOnTheSimulator::TearDown();
  }
  // Ends the run held by the phone as the case says, and closes the transfer screen as a user
  // does once it has ended.
  void endHeldRun(VLTransferHostPage& page, const std::function<bool()>& busy) {
    switch (GetParam().end) {
      case RunEnd::StoppedByTheUser:
        VLQuestionHookForTesting() = [](VLButtonAlertWindowController* a) { a->anotherButtonClicked(); };
        page.transportView()->bottomButton()->click();  // Cancel, then Stop
        break;
      case RunEnd::PulledOut:
        VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
        break;
      default:
        sim::service::releaseBackup(phone.serial());
    }
    closeEndedRun(page, busy);
  }
  void closeEndedRun(VLTransferHostPage& page, const std::function<bool()>& busy) {
    ASSERT_TRUE(bkui::spinUntil([&] { return !busy(); }));
    if (ended) ended();
    if (page.transportView()) page.transportView()->bottomButton()->click();  // Done
    ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView() == nullptr; }));
    ASSERT_TRUE(bkui::drainMainQueue());
  }
  std::chrono::milliseconds removalDelay_ = VLRemovalTellDelay();
  std::function<void()> ended;  // looks at the page once its run has ended, before Done
};

// A page's heading as the user sees it: the text of its key, shown on the page, and none of it
// under the transfer screen, which leaves the page's top strip of 40 points uncovered.
template <typename Page>
testing::AssertionResult headingInView(Page& page, const char* key) {
  if (!bkui::drainMainQueue()) return testing::AssertionFailure() << "the main queue did not settle";
  QLabel* title = page.titleLabel();
  if (title->text() != VLLocalizedText(key))
    return testing::AssertionFailure() << "the heading reads " << title->text().toStdString();
  if (!title->isVisible()) return testing::AssertionFailure() << "the heading is hidden";
  const QRect shown(title->mapTo(&page, QPoint(0, 0)), title->size());
  if (!page.rect().contains(shown)) return testing::AssertionFailure() << "the heading lies outside the page";
  if (auto* screen = page.transportView()) {
    if (!screen->isVisible()) return testing::AssertionFailure() << "the transfer screen is hidden";
    const QRect over(screen->mapTo(&page, QPoint(0, 0)), screen->size());
    if (over.intersects(shown)) return testing::AssertionFailure() << "the transfer screen covers the heading";
    if (over.top() != 40) return testing::AssertionFailure() << "the transfer screen starts at " << over.top();
  }
  return testing::AssertionSuccess();
}

TEST_P(PageAfterARun, TheBackupPageAfterASkippedKeychain) {
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  writePhoneFile("/data/sim/backup/system/qzKeyChain.db", "keychain entries");
  sim::service::BackupFaults f;
  f.verifyUser = 3;  // the phone waits until the computer skips the keychain
  // The contacts go first and the keychain second: what ends the run comes after the Skip.
  switch (GetParam().end) {
    case RunEnd::Failed:
      f.errorCodeAfterModules = 2;
      f.errorCode = 5;  // no room left on the phone
      break;
    case RunEnd::StoppedByThePhone:
      f.dieAfterModules = 2;
      break;
    default:
      f.pauseAfterModules = 2;  // held until the case ends it
  }
  sim::service::setBackupFaults(phone.serial(), f);
  VLBackupPage page(engine_);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  ASSERT_TRUE(page.tiles()[10]->checkBox()->isEnabled());
  if (page.selectAllBox()->isChecked()) page.selectAllBox()->click();  // everything off
  else {
    page.selectAllBox()->click();
    page.selectAllBox()->click();
  }
  ASSERT_EQ(page.presenter().selectedCount(), 0u);
  page.tiles()[0]->checkBox()->click();
  page.tiles()[10]->checkBox()->click();
  alertAnswer = 0;  // Skip on the keychain's question; the first answer on any other alert
  modal = typePassword;
  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  EXPECT_TRUE(headingInView(page, "IDS_HOME_BACKUP")) << "during the backup";
  auto busy = [&] { return page.presenter().busy(); };
  if (f.pauseAfterModules > 0) {
    ASSERT_TRUE(bkui::spinUntil([&] { return sim::service::backupPaused(phone.serial()); }));
    ASSERT_TRUE(bkui::drainMainQueue());
    ASSERT_EQ(alerts, std::vector<QString>{VLLocalizedText("IDS_BACKUP_KEYCHAIN_VERIFY_TIP")});
    // The Skip refreshed the page while the run held its buttons.
    EXPECT_FALSE(page.startButton()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(endHeldRun(page, busy));
  } else {
    ASSERT_NO_FATAL_FAILURE(closeEndedRun(page, busy));
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.front(), VLLocalizedText("IDS_BACKUP_KEYCHAIN_VERIFY_TIP"));
  }
  EXPECT_TRUE(page.startButton()->isEnabled());
  EXPECT_TRUE(page.refreshButton()->isEnabled());
  EXPECT_TRUE(page.tiles()[0]->checkBox()->isChecked());
  EXPECT_TRUE(page.tiles()[10]->checkBox()->isChecked());  // the Skip changed that run only
  // Back up asks for the password again.
  bool asked = false;
  modal = [&](QDialog* d) {
    asked = dynamic_cast<VLBackupSetPwdViewController*>(d) != nullptr;
    d->reject();
  };
  page.startButton()->click();
  EXPECT_TRUE(asked);
}

TEST_P(PageAfterARun, TheRestorePageAfterTheRestorableModulesCame) {
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  const enginetest::Outcome made = backup(backupPlan());
  ASSERT_TRUE(made.stats) << (made.error ? made.error->description : "no outcome");
  sim::service::BackupFaults f;
  f.pauseRestoreAtModule = 1;  // the phone holds the first module until the case ends the run
  if (GetParam().end == RunEnd::Failed) {
    f.restoreFaultAtModule = 1;
    f.restoreErrorCode = 5;  // no room left on the phone
  }
  if (GetParam().end == RunEnd::StoppedByThePhone) f.dieAtRestoreModule = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  VLRestorePage page(engine_);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  ASSERT_EQ(page.presenter().current(), 0);
  ASSERT_TRUE(page.restoreButton()->isEnabled());
  const auto tiles = page.detailTiles();
  ASSERT_FALSE(tiles.empty());
  // The page's heading at its first showing is the one it shows again after the run.
  EXPECT_TRUE(headingInView(page, "IDS_HOME_DATARECOVERY"));
  alertAnswer = 0;
  page.restoreButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  // The heading says the page restores, in view above the transfer screen for the whole run.
  EXPECT_TRUE(headingInView(page, "IDS_HOME_RECOVERY"));
  EXPECT_FALSE(page.selectAllBox()->isVisible());
  ASSERT_TRUE(bkui::spinUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  ASSERT_TRUE(bkui::drainMainQueue());
  EXPECT_TRUE(headingInView(page, "IDS_HOME_RECOVERY"));
  // The run's answer about what the phone can restore refreshed the page while the run held it.
  EXPECT_FALSE(page.restoreButton()->isEnabled());
  ended = [&] {
    if (page.transportView()) {
      EXPECT_TRUE(headingInView(page, "IDS_HOME_RECOVERY")) << "once the run has ended";
    }
  };
  ASSERT_NO_FATAL_FAILURE(endHeldRun(page, [&] { return page.presenter().busy(); }));
  EXPECT_TRUE(headingInView(page, "IDS_HOME_DATARECOVERY"));
  EXPECT_TRUE(page.selectAllBox()->isVisible());
  EXPECT_EQ(page.presenter().current(), 0);
  EXPECT_TRUE(page.restoreButton()->isEnabled());
  for (auto* t : page.detailTiles()) {
    SCOPED_TRACE(t->category());
    EXPECT_EQ(t->checkBox()->isEnabled(), page.presenter().categoryChoosable(t->category()));
    EXPECT_EQ(t->checkBox()->isChecked(), page.presenter().categoryChosen(t->category()));
  }
  EXPECT_TRUE(page.deleteButton()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, PageAfterARun, testing::ValuesIn(kRunEnds),
                         [](const testing::TestParamInfo<RunEndCase>& info) { return std::string(info.param.name); });

}  // namespace
