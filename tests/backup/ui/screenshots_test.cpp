// Pictures of the screens for a person to look at: runs only when TAVIK_BACKUP_SHOTS names a
// folder (for instance under xvfb-run with QT_QPA_PLATFORM=xcb); skipped otherwise.

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/VLAlerts.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "app/platform_qt/thumbnail_decoder.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/ui/VLBackupScreens.h"
#include "app/support/qt_test_environment.h"
#include "support/backup_ui_support.h"

namespace fs = std::filesystem;

namespace {

// Stages the backup and restore screens, sheets, dialogs and alerts one state at a time and writes
// each as a PNG into the chosen folder. Both tests feed a FakeEngine and hand-made records to the
// real pages, wait until loading has ended, then pass the widget to this helper, which shows it,
// lets it settle and grabs it. Only the writing of the file is checked, not how the picture looks.
// The first test keeps one tab, engine and set of hooks throughout, so its steps build on each
// other and their order matters.
void save(QWidget* w, const QString& dir, const char* name) {
  w->show();
  w->raise();
  apptest::spinFor(std::chrono::milliseconds(400));
  // Adds to the 400 ms above: a value of 1500 makes each picture wait about 1900 ms. Text that is
  // no number counts as 0 through atoi.
  if (const char* wait = std::getenv("TAVIK_BACKUP_SHOTS_PAUSE")) apptest::spinFor(std::chrono::milliseconds(atoi(wait)));
  // QPixmap::save creates no folders, so the target folder must exist beforehand or each picture
  // fails here. The test still goes on to the next picture.
  EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png"));
}

VLBackRecordPtr sampleRecord(const fs::path& dir, const char* name, time_t when, bool encrypted) {
  // The pairs are category and item count, 2388 items in all. An empty password makes the record
  // an unencrypted one, which the restore further down relies on.
  auto r = bkui::makeRecord(dir.string(), {{0, 412}, {1, 1830}, {2, 96}, {5, 24}, {11, 17}, {12, 9}},
                            encrypted ? "Right123" : "");
  r->marketing_name = name;
  r->backupDate = when;
  // Keeps at most the first 16 characters of the formatted date, so two records made seconds apart
  // can end up with the same name.
  r->suggestName = VLBackFileManager::formatDate(when).substr(0, 16) + " " + name;
  // 700 x 1,048,576 bytes, a set figure that has nothing to do with what lies in the folder.
  r->fileSize = 734'003'200;
  return r;
}

TEST(Screenshots, EveryScreen) {
  const char* env = std::getenv("TAVIK_BACKUP_SHOTS");
  // An empty value counts as unset. GTEST_SKIP returns from the test, so nothing below touches the
  // defaults or the disk.
  if (!env || !*env) GTEST_SKIP() << "set TAVIK_BACKUP_SHOTS to a folder to take the pictures";
  const QString dir = env;
  bkui::resetDefaults();
  const fs::path root = (bkui::homeRoot() + "/shots").toStdString();
  fs::create_directories(root);
  VLSetBackupFolder(root.string());
  auto engine = std::make_shared<bkui::FakeEngine>();
  // The keys are category numbers, the same ones that index the tiles, and each entry is a phone
  // path with its size.
  engine->media[6] = {{"/storage/emulated/0/DCIM/Camera/IMG_0001.jpg", 3'400'000},
                      {"/storage/emulated/0/DCIM/Camera/IMG_0002.jpg", 2'900'000},
                      {"/storage/emulated/0/Pictures/Screenshots/shot.png", 800'000}};
  engine->media[8] = {{"/storage/emulated/0/Movies/trip.mp4", 48'000'000}};
  engine->media[9] = {{"/storage/emulated/0/Documents/plan.pdf", 420'000}};
  auto& hooks = VLBackupUiHooks::shared();

  VLBackupAndRestoreController tab(engine);
  tab.show();
  // The lists are read in the background; a picture taken earlier could catch the loading overlay
  // instead of the tiles.
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  tab.resize(1180, 760);
  save(&tab, dir, "backup_page");
  tab.resize(760, 520);  // fewer columns, the rows scroll
  save(&tab, dir, "backup_page_narrow");
  tab.resize(1180, 760);

  // The loading overlay while the phone's lists are read (the reading is held back meanwhile).
  {
    std::vector<std::function<void()>> held;
    // Plain auto drops the reference, so this is a copy of the runner that survives the assignment
    // on the next line.
    const auto runner = VLBackupBackground();
    // Jobs are stored instead of run, so loading cannot end while the overlay is pictured. The
    // lambda refers to the local vector, so the real runner must be back before this block ends.
    VLBackupBackground() = [&held](std::function<void()> job) { held.push_back(std::move(job)); };
    tab.backupPage()->reloadModules();
    save(&tab, dir, "backup_page_loading");
    VLBackupBackground() = runner;
    // The real runner is already back, so work started by a job goes there and does not grow the
    // vector while it is being walked.
    for (auto& job : held) job();
    ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  }

  // The sheet is a stack object with the tab as its Qt parent. Being declared later it is
  // destroyed first and leaves the parent's child list, so the tab does not delete it a second
  // time. The other sheets and dialogs given a parent here rely on the same order.
  VLItemSelectionSheet sheet(11, VLItemSelection(tab.backupPage()->presenter().tiles()[11].items), &tab);
  sheet.rowBoxes()[1]->click();
  save(&sheet, dir, "item_selection_sheet");
  sheet.hide();
  VLItemSelectionSheet pictures(6, VLItemSelection(tab.backupPage()->presenter().tiles()[6].items), &tab);
  save(&pictures, dir, "item_selection_sheet_pictures");
  pictures.hide();

  // The question before a running backup or restore stops.
  for (uint64_t type : {0, 1}) {
    VLButtonAlertWindowController question;
    VLFillStopQuestion(question, type);
    save(&question, dir, type == 0 ? "stop_question_backup" : "stop_question_restore");
    question.hide();
  }

  VLBackupSetPwdViewController pwd(&tab);
  // Both fields match, so whatever the dialog says after the click concerns the password itself
  // and not a mismatch. The backup below goes ahead with one character more.
  pwd.passwordField()->setText("Abcdef1");
  pwd.confirmField()->setText("Abcdef1");
  pwd.confirmButton()->click();
  save(&pwd, dir, "password_dialog");
  pwd.revealPasswordButton()->trigger();
  save(&pwd, dir, "password_dialog_revealed");
  pwd.hide();

  // The page's own alerts as the application shows them (closed once pictured).
  const auto realAlert = hooks.alert;
  struct Shown {
    const char* name;
    VLBackupError error;
    bool restore;
  };
  // The first two rows hold the same error and differ only in the restore flag, which picks the
  // wording. Code 5 comes from two sources, so a code alone does not identify a case.
  const Shown shown[] = {
      {"alert_restore_busy", {"备份服务异常", 1, "busy"}, true},
      {"alert_backup_busy", {"备份服务异常", 1, "busy"}, false},
      {"alert_restore_no_permission", {"备份能力状态有误", 5, ""}, true},
      {"alert_restore_no_phone_space", {"VLBackupManager", 5, "the phone gave no restore folder"}, true},
      {"alert_restore_record_incomplete", {"VLBackupManager", 6, kRecordInfoXmlMissing}, true},
      {"alert_restore_service_died", {"VLBackupManager", 264, "IDS_BACKUP_RECOVERY_RESULT_FAILURE"}, true},
  };
  for (const auto& a : shown) {
    const auto alert = VLAlertForError(a.error, a.restore);
    std::vector<QString> buttons;
    for (const auto& key : alert.buttonKeys) buttons.push_back(VLLocalizedText(key.toStdString()));
    bool pictured = false;
    // The alert call below blocks in its own event loop until the alert closes. Only something
    // running inside that loop can picture and close it, so the timer has to be started before the
    // call.
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      // An alert not yet on screen is left for the next tick, 100 ms later; one already pictured
      // is not taken again while it closes.
      if (!box || !box->isVisible() || pictured) return;
      pictured = true;
      EXPECT_TRUE(box->grab().save(dir + "/" + a.name + ".png"));
      // A QDialog leaves its loop on reject. Any other window needs its modal session stopped, or
      // the alert call would not return.
      if (auto* dialog = qobject_cast<QDialog*>(box)) {
        dialog->reject();
      } else {
        // The application's own alert: its loop ends as it closes.
        platform::ModalSession::shared().stopModalForWindow(box);
        box->close();
      }
    });
    poll.start();
    realAlert(&tab, VLLocalizedText(alert.textKey.toStdString()), buttons);
    // Fails when the call came back without the timer ever having seen a visible modal window.
    EXPECT_TRUE(pictured) << a.name;
  }

  // The delete question of the restore page.
  VLPromptViewController deleteQuestion;
  deleteQuestion.ensureLoaded();
  save(&deleteQuestion, dir, "delete_question");
  deleteQuestion.hide();

  // Answers the password dialog in code, so the click on the start button returns without waiting
  // for a person. It can handle that dialog type alone, so no other may come through this hook
  // while it is set.
  hooks.runModal = [](QDialog* d) {
    auto* p = dynamic_cast<VLBackupSetPwdViewController*>(d);
    p->passwordField()->setText("Abcdef12");
    p->confirmField()->setText("Abcdef12");
    p->confirmButton()->click();
    return d->result();
  };
  tab.backupPage()->startButton()->click();
  // Reports by module name stand in for a phone at work, mixing finished, running and failed rows
  // in one picture.
  engine->item("contact", VLEngineSucceeded);
  engine->item("sms", VLEngineRunning);
  engine->item("calllog", VLEngineSucceeded);
  engine->item("calendar", VLEngineFailed);
  engine->item("com.tavik.notes", VLEngineSucceeded);
  engine->item("picture", VLEngineRunning);
  engine->speed("4.2 MB/s", "55.0 MB", "13 sec");
  save(&tab, dir, "transfer_mid_backup");
  // The backup is ended and its screen closed before the restore page takes over the same engine.
  tab.backupPage()->presenter().cancel();
  tab.backupPage()->presenter().closeTransfer();

  tab.showPage(1);
  // Lets the page finish its own reading first; a list arriving later could replace the sample
  // records set next.
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.restorePage()->presenter().loading(); }));
  // The times are seconds since 1970 and agree with the folder names in UTC: 1,797,154,212 is
  // 2026-12-13 09:30:12.
  tab.restorePage()->presenter().setRecords(
      {sampleRecord(root / "Tavik T1_2026-12-13 09.30.12", "Tavik T1", 1'797'154'212, true),
       sampleRecord(root / "Tavik T1_2026-11-02 18.04.55", "Tavik T1", 1'793'642'695, false),
       sampleRecord(root / "Tavik S5_2026-08-20 07.12.40", "Tavik S5", 1'787'209'960, true)});
  save(&tab, dir, "restore_page");

  // A restore under way: the page's heading stays above the transfer screen, also once it ended;
  // after Done the page reads as at its first showing.
  tab.restorePage()->presenter().select(1);
  // Record 1 is the one made without a password, so the restore has no need of one.
  tab.restorePage()->restoreButton()->click();
  ASSERT_NE(tab.restorePage()->transportView(), nullptr);
  engine->item("contact", VLEngineSucceeded);
  engine->item("sms", VLEngineRunning);
  engine->speed("3.1 MB/s", "20.0 MB", "7 sec");
  save(&tab, dir, "transfer_mid_restore");
  // The text message module, still running in the picture before, comes in the second list, apart
  // from the others.
  engine->finished({"contact", "calllog", "calendar", "com.tavik.notes", "setting"}, {"sms"});
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.restorePage()->presenter().busy(); }));
  save(&tab, dir, "transfer_restore_ended");
  tab.restorePage()->transportView()->bottomButton()->click();
  // The page may let go of the transfer screen only after further events, so the null pointer is
  // waited for.
  ASSERT_TRUE(bkui::spinUntil([&] { return tab.restorePage()->transportView() == nullptr; }));
  save(&tab, dir, "restore_page_after_run");

  // Two records of one minute, and a record of another phone holding its keychain.
  VLBackFileManager::sharedManager().setPhoneProvider([] { return VLBackupPhone{"SERIAL-9", "Tavik T1", "T1"}; });
  // 28 seconds after the next record, within the same minute.
  auto keys = sampleRecord(root / "Tavik T1_2026-12-13 09.30.40", "Tavik T1", 1'797'154'240, false);
  keys->restoreOverView.push_back(std::make_shared<VLBackRecordOverViewItem>());
  keys->restoreOverView.back()->category = 10;
  keys->restoreOverView.back()->count = 1;
  tab.restorePage()->presenter().setRecords(
      {keys, sampleRecord(root / "Tavik T1_2026-12-13 09.30.12", "Tavik T1", 1'797'154'212, false),
       sampleRecord(root / "Tavik T1_2026-11-02 18.04.55", "Tavik T1", 1'793'642'695, false)});
  tab.restorePage()->presenter().select(0);
  save(&tab, dir, "restore_page_same_minute_and_keychain");
  // The manager is shared by the whole process, so the made-up phone must not outlive these
  // pictures.
  VLBackFileManager::sharedManager().setPhoneProvider(nullptr);

  // The restore sheets: apps (one a HAP app the phone cannot take, one with a few bytes of data)
  // and system settings (one module the phone cannot restore).
  const fs::path rec = root / "sheets";
  fs::create_directories(rec);
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the record is read. The overview names the items; only the apps have sections with
  // names and sizes.
  std::ofstream(rec / "backupinfo.ini")
      << "[overview]\r\nsystem_info=alarm,clock,weather\r\napp_info=com.tavik.notes,com.example.chat,com.b.hap\r\n"
         "[com.tavik.notes]\r\napp_name=Notes\r\napk_size=4096\r\ndb_size=15\r\n"
         "[com.example.chat]\r\napp_name=Chat\r\napk_size=61440000\r\ndb_size=30720000\r\n"
         "[com.b.hap]\r\napp_name=Wallet\r\napk_size=2048000\r\nis_hap_app=1\r\n";
  // An item whose file is missing does not count as restorable, so each listed one gets a one-byte
  // file. The HAP app has its package only, with no data archive.
  for (const char* f : {"alarm.db", "clock.db", "weather.db", "com.tavik.notes.apk", "com.tavik.notes.tar",
                        "com.example.chat.apk", "com.example.chat.tar", "com.b.hap.hap"})
    std::ofstream(rec / f) << "x";
  // Clock is left out, which makes it the module the phone cannot restore. The list is static and
  // is emptied again after the settings sheet.
  VLBackupSupportItems::setSupportItems({"alarm", "weather"});
  tab.restorePage()->presenter().setRecords({bkui::makeRecord(rec.string(), {{11, 3}, {12, 3}})});
  // The true flag gives the rows a separate choice for app data, which the data boxes below need;
  // the settings sheet goes without it.
  VLItemSelectionSheet restoreApps(11, VLItemSelection(tab.restorePage()->presenter().categoryItems(11), true), &tab);
  save(&restoreApps, dir, "restore_sheet_apps");
  restoreApps.dataBoxes()[1]->click();  // the chat app without its data
  save(&restoreApps, dir, "restore_sheet_apps_some_data");
  restoreApps.hide();
  VLItemSelectionSheet restoreSettings(12, VLItemSelection(tab.restorePage()->presenter().categoryItems(12)), &tab);
  save(&restoreSettings, dir, "restore_sheet_settings");
  restoreSettings.hide();
  VLBackupSupportItems::setSupportItems({});

  // Starts the count of wrong passwords at four, so the single wrong entry below is enough to show
  // the locked prompt.
  VLPasswordLockout::write("ERROR_TIMES", 4);
  VLInputPwdViewController prompt(tab.restorePage()->presenter().currentRecord()->profilePath, "my usual one", &tab);
  prompt.passwordField()->setText("nope");
  prompt.confirmButton()->click();
  save(&prompt, dir, "password_prompt_locked");
  prompt.passwordField()->setText("Secret123");
  prompt.revealButton()->trigger();
  save(&prompt, dir, "password_prompt_revealed");
  prompt.hide();
  VLPermissionAlert permission(&tab);
  save(&permission, dir, "permission_prompt");
  permission.hide();
  bkui::resetDefaults();
}

// The item-selection sheets: the backup apps sheet with the phone's icons, the backup system
// settings sheet with the modules named by their type, the contacts sheet with two accounts, the
// backup pictures sheet in the library's groups and the restore pictures sheet with one row per
// folder.
TEST(Screenshots, ItemSheets) {
  const char* env = std::getenv("TAVIK_BACKUP_SHOTS");
  if (!env || !*env) GTEST_SKIP() << "set TAVIK_BACKUP_SHOTS to a folder to take the pictures";
  const QString dir = env;
  bkui::resetDefaults();
  auto engine = std::make_shared<bkui::FakeEngine>();
  using K = VLPhoneModuleEntry;
  // Both contacts entries share one module name and differ by the account type at the end. System
  // modules carry no label; their last number is the type that names them, 8 for Wi-Fi for
  // example. A count of 0, as for the settings, gives a row without a count line.
  engine->modules.modules = {
      {K::Contact, "contact", "Phone", 412, 400000, 0, true, false, "com.android.tavikco.phone"},
      {K::Contact, "contact", "card", 37, 20000, 0, true, false, "com.android.tavikco.sim"},
      {K::App, "com.tavik.notes", "Notes", 1, 15000000, 5000000, true, false},
      {K::App, "com.example.chat", "Chat", 1, 60000000, 30000000, true, false},
      {K::App, "com.example.maps", "Maps", 1, 42000000, 0, true, false},
      {K::System, "wificonfig", "", 12, 4000, 0, true, false, "", 8},
      {K::System, "alarm", "", 3, 1000, 0, true, false, "", 6},
      {K::System, "bookmark", "", 48, 9000, 0, true, false, "", 10},
      {K::System, "setting", "", 0, 300, 0, true, false, "", 25},
  };
  for (const auto& [pkg, colour] : {std::pair{"com.tavik.notes", QColor(255, 170, 0)},
                                    std::pair{"com.example.chat", QColor(46, 182, 125)},
                                    std::pair{"com.example.maps", QColor(37, 111, 255)}}) {
    QImage icon(48, 48, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is cleared first; the corners outside the rounded
    // square then stay transparent in the PNG.
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 2, 44, 44), 10, 10);
    // Painting must be finished before the image is encoded below.
    p.end();
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    icon.save(&out, "PNG");
    engine->icons[pkg] = std::vector<uint8_t>(png.begin(), png.end());
  }
  // The phone's pictures: camera, screenshots and a folder of the user's own.
  for (int i = 0; i < 5; ++i)
    engine->media[6].push_back({"/storage/emulated/0/DCIM/Camera/IMG_" + std::to_string(i) + ".jpg", 3000000});
  for (int i = 0; i < 2; ++i)
    engine->media[6].push_back({"/storage/emulated/0/Pictures/Screenshots/S_" + std::to_string(i) + ".png", 400000});
  // Brings the total to ten pictures in three folders, 16,400,000 bytes.
  for (int i = 0; i < 3; ++i)
    engine->media[6].push_back({"/storage/emulated/0/Pictures/WhatsApp/W_" + std::to_string(i) + ".jpg", 200000});
  VLBackupPage page(engine);
  page.show();
  // Not loading could also be true before the reading has begun, so the apps tile must be
  // available as well.
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().tiles()[11].available && !page.presenter().loading(); }));
  const auto& tiles = page.presenter().tiles();
  VLItemSelectionSheet apps(11, VLItemSelection(tiles[11].items, true), &page);
  bool iconsIn = false;
  // The sheet exists before the icons arrive, so its rows are refreshed once the preload is done.
  // The callback refers to locals of this test, hence the wait for it below.
  page.presenter().preloadAppIcons({"com.tavik.notes", "com.example.chat", "com.example.maps"}, [&] {
    apps.reloadAppIcons();
    iconsIn = true;
  });
  ASSERT_TRUE(bkui::spinUntil([&] { return iconsIn; }));
  save(&apps, dir, "backup_sheet_apps_with_icons");
  apps.hide();
  VLItemSelectionSheet settings(12, VLItemSelection(tiles[12].items), &page);
  save(&settings, dir, "backup_sheet_system_modules_named");
  settings.hide();
  VLItemSelectionSheet contacts(0, VLItemSelection(tiles[0].items), &page);
  save(&contacts, dir, "backup_sheet_contacts_two_accounts");
  contacts.hide();
  VLItemSelectionSheet backupPictures(6, VLItemSelection(tiles[6].items), &page);
  save(&backupPictures, dir, "backup_sheet_pictures_in_groups");
  backupPictures.hide();

  // A record's pictures in three folders.
  const fs::path rec = (bkui::homeRoot() + "/shots_pictures").toStdString();
  fs::create_directories(rec);
  // The description lists nothing; the pictures come from the folder tree made below.
  std::ofstream(rec / "backupinfo.ini") << "[overview]\r\n";
  const struct {
    const char* folder;
    int files;
    QColor colour;
  } folders[] = {{"DCIM/Camera", 12, QColor(240, 120, 60)}, {"Pictures/Screenshots", 4, QColor(60, 140, 240)},
                 {"Pictures/WhatsApp", 7, QColor(80, 200, 120)}};
  for (const auto& f : folders) {
    // The phone's full path is repeated under the category's folder, as in
    // picture/storage/emulated/0/DCIM/Camera/IMG_0.jpg.
    const fs::path folder = rec / "picture/storage/emulated/0" / f.folder;
    fs::create_directories(folder);
    for (int i = 0; i < f.files; ++i) {
      QImage img(120, 90, QImage::Format_RGB32);
      // A factor of 100 leaves the colour as it is and the twelfth camera picture gets 155, so
      // neighbouring thumbnails can be told apart.
      img.fill(f.colour.darker(100 + i * 5));
      img.save(QString::fromStdString((folder / ("IMG_" + std::to_string(i) + ".jpg")).string()), "JPG");
    }
  }
  // Installed before the sheet is built, so that it is in place when thumbnails are asked for.
  platform::installQtThumbnailDecoder();
  VLRestorePagePresenter restore(engine, VLDefaultMainPoster(), {});
  restore.setRecords({bkui::makeRecord(rec.string(), {})});
  VLItemSelectionSheet pictures(6, VLItemSelection(restore.categoryItems(6)), &page);
  pictures.show();
  // Decoding takes an unknown time, so the count of pending pictures is waited for instead of
  // trusting the fixed pause in save.
  ASSERT_TRUE(bkui::spinUntil([&] { return pictures.picturesPending() == 0; }));
  save(&pictures, dir, "restore_sheet_pictures_by_folder");
  pictures.hide();
  bkui::resetDefaults();
}

}  // namespace
