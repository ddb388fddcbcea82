// Pictures of the tiles, the tabs, the record list and a failed backup's alert for a person to look
// at: runs only when TAVIK_BACKUP_SHOTS names a folder (for instance under xvfb-run with
// QT_QPA_PLATFORM=xcb); skipped otherwise. TAVIK_BACKUP_SHOTS_PREFIX goes before each file name.

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/VLSegmentedControl.h"
#include "app/support/qt_test_environment.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"
#include "support/page_test.h"

namespace fs = std::filesystem;

namespace {

// Drives the real backup and restore pages with a scripted engine and saves a PNG at each stage;
// the expectations mostly check that the pictures could be written. Dialogs are answered through
// the local `modal`, which the shared hooks call by reference, and questions through a test hook.
// Each must therefore be set before the click that opens its window. The stages build on each
// other: a window or transfer left open would show up in the next picture.
QString shotPath(const char* name) {
  const char* prefix = std::getenv("TAVIK_BACKUP_SHOTS_PREFIX");
  // The prefix is joined straight to the name: folder /tmp/s with prefix "new_" and name "tiles"
  // gives /tmp/s/new_tiles.png. Nothing here creates the folder, so a missing one makes the save
  // fail.
  return QString("%1/%2%3.png").arg(std::getenv("TAVIK_BACKUP_SHOTS"), prefix ? prefix : "", name);
}

// Grabs the widget alone, so separate windows standing over it are not in the picture; onScreen
// below takes those.
void save(QWidget* w, const char* name) {
  apptest::spinFor(std::chrono::milliseconds(400));
  EXPECT_TRUE(w->grab().save(shotPath(name)));
}

TEST(LookShots, TilesTabsRecordsAndTheFailedAlert) {
  const char* env = std::getenv("TAVIK_BACKUP_SHOTS");
  // An empty value counts as unset. The skip comes before any default, folder or hook is touched.
  if (!env || !*env) GTEST_SKIP() << "set TAVIK_BACKUP_SHOTS to a folder to take the pictures";
  bkui::resetDefaults();
  const fs::path root = (bkui::homeRoot() + "/look_shots").toStdString();
  fs::create_directories(root);
  VLSetBackupFolder(root.string());
  const VLBackupUiHooks saved = VLBackupUiHooks::shared();
  auto& hooks = VLBackupUiHooks::shared();
  std::function<void(QDialog*)> modal;
  // Stands in for the blocking dialog loop: the current `modal` must finish the dialog itself,
  // because nothing waits for a person here. The result it leaves is what the page gets.
  hooks.runModal = [&](QDialog* d) {
    d->show();
    modal(d);
    const int r = d->result();
    d->hide();
    return r;
  };
  auto engine = std::make_shared<bkui::FakeEngine>();
  engine->media[9] = {{"/storage/emulated/0/Documents/plan.pdf", 420'000},
                      {"/storage/emulated/0/Download/notes.pdf", 120'000}};
  engine->media[6] = {{"/storage/emulated/0/DCIM/Camera/IMG_0001.jpg", 3'400'000}};

  VLBackupAndRestoreController tab(engine);
  tab.resize(1180, 760);
  tab.move(120, 90);  // below the top of the screen, as the main window holds the tab
  tab.show();
  // The tiles are filled asynchronously, so a click before the load ends would find nothing to
  // pick.
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  VLBackupPage* page = tab.backupPage();
  // The apps narrowed to one of two, the call log unticked, the messages whole, the documents.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    // Unticks the second of the two apps, so the apps tile counts "1/2".
    sheet->rowBoxes()[1]->click();
    sheet->okButton()->click();
  };
  page->tiles()[11]->moreButton()->click();
  page->tiles()[2]->checkBox()->click();
  save(&tab, "tiles");
  save(page->tileFlow(), "tiles_close");
  save(tab.segment(), "tabs_backup");

  // A failed backup's alert.
  modal = bkui::setPassword("Abcdef12", "Abcdef12");
  hooks.alert = saved.alert;
  hooks.closeAlert = saved.closeAlert;
  page->startButton()->click();
  ASSERT_NE(page->transportView(), nullptr);
  bool shot = false;
  QTimer answer;
  answer.setInterval(50);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    for (auto* alert : page->findChildren<VLButtonAlertWindowController*>()) {
      if (!alert->isVisible() || shot) continue;
      // Set, and the timer stopped, before the wait below: that wait runs the event loop, and
      // another tick would photograph and answer the same alert twice.
      shot = true;
      answer.stop();
      apptest::spinFor(std::chrono::milliseconds(400));
      EXPECT_TRUE(alert->grab().save(shotPath("backup_failed_alert")));
      // The alert over the transfer screen, where it stands.
      QPixmap both = tab.grab();
      QPainter p(&both);
      // The alert is a window of its own, so it is painted in at its place relative to the tab:
      // with the tab's corner at (120, 90) on the screen, an alert at (400, 200) lands at (280,
      // 110).
      p.drawPixmap(tab.mapFromGlobal(alert->pos()), alert->grab());
      p.end();
      EXPECT_TRUE(both.save(shotPath("backup_failed_over_screen")));
      EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(shotPath("backup_failed_on_screen")));
      alert->anotherButtonClicked();
    }
  });
  answer.start();
  // An error without a text gives the general "backup failed" alert. The timer already runs, since
  // the alert has to be answered while it is up.
  engine->error("VLBackupManager", 9, "");
  ASSERT_TRUE(bkui::spinUntil([&] { return shot && page->transportView()->state() == 4; }));
  page->transportView()->bottomButton()->click();

  // Each window of the pages over the page, as the screen shows them (the whole screen).
  auto onScreen = [&](QWidget* w, const char* name) {
    w->raise();
    apptest::spinFor(std::chrono::milliseconds(400));
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(shotPath(name)));
  };
  // Serves both the password dialog and the item sheet, telling them apart by type. Rejecting the
  // password dialog keeps a backup from starting, which leaves the page free for the sheet.
  modal = [&](QDialog* d) {
    d->move(tab.mapToGlobal(QPoint(200, 120)));
    onScreen(d, dynamic_cast<VLItemSelectionSheet*>(d) ? "sheet_on_screen" : "password_dialog_on_screen");
    d->reject();
  };
  page->startButton()->click();
  page->openSheet(12);
  VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* a) {
    onScreen(a, "stop_question_on_screen");
    a->buttonClicked();
  };
  // The rejecting handler has to go first, or no transfer would start and there would be nothing
  // to stop.
  modal = bkui::setPassword("Abcdef12", "Abcdef12");
  page->startButton()->click();
  ASSERT_NE(page->transportView(), nullptr);
  page->transportView()->bottomButton()->click();
  VLQuestionHookForTesting() = nullptr;
  page->presenter().cancel();
  // The transfer screen may already be gone after the cancel, hence the check.
  if (page->transportView()) page->transportView()->bottomButton()->click();

  // The record list with two records of one minute, long phone names.
  tab.showPage(1);
  ASSERT_TRUE(bkui::spinUntil([&] { return tab.currentPage() == 1 && !tab.restorePage()->presenter().loading(); }));
  auto made = [&](const char* folder, const char* time) {
    auto r = bkui::makeRecord((root / folder).string(), {{0, 412}, {1, 1830}, {11, 2}});
    r->backupDate = VLBackFileManager::parseDate(time);
    // The first 16 characters stop at the minute: "2026-05-01 10:00:48" and "2026-05-01 10:00:05"
    // both give "2026-05-01 10:00". Two of the names are thus identical, and the rows must differ
    // by the seconds of backupDate.
    r->suggestName = std::string(time).substr(0, 16) + " Tavik Extraordinarily Long Phone Name (T1 Pro Max Ultra)";
    // Exactly 700 MiB (700 x 1,048,576).
    r->fileSize = 734'003'200;
    return r;
  };
  tab.restorePage()->presenter().setRecords({made("Tavik T1_2026-05-01 10.00.48", "2026-05-01 10:00:48"),
                                             made("Tavik T1_2026-05-01 10.00.05", "2026-05-01 10:00:05"),
                                             made("Tavik T1_2026-05-01 09.12.00", "2026-05-01 09:12:00")});
  save(&tab, "restore_same_minute");
  // The record-delete question over the page.
  hooks.confirmDelete = saved.confirmDelete;
  // Ticks the third row, so that the delete button has a record to ask about.
  tab.restorePage()->recordList()->topLevelItem(2)->setCheckState(0, Qt::Checked);
  VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* a) {
    onScreen(a, "delete_question_on_screen");
    EXPECT_TRUE(a->grab().save(shotPath("delete_question_alert")));
    a->anotherButtonClicked();  // Cancel: the records stay
  };
  tab.restorePage()->deleteButton()->click();
  VLQuestionHookForTesting() = nullptr;
  // The third argument locks the record with a password, so the restore button below opens the
  // prompt; rejecting it means no restore starts.
  tab.restorePage()->presenter().setRecords(
      {bkui::makeRecord((root / "Tavik T1_2026-05-02 08.00.00").string(), {{0, 5}}, "Right123pw")});
  modal = [&](QDialog* d) {
    d->move(tab.mapToGlobal(QPoint(300, 160)));
    onScreen(d, "restore_password_prompt_on_screen");
    d->reject();
  };
  tab.restorePage()->restoreButton()->click();
  save(tab.segment(), "tabs_restore");
  // The runModal hook refers to the local `modal`, so the saved hooks go back before that goes out
  // of scope.
  VLBackupUiHooks::shared() = saved;
  bkui::resetDefaults();
}

}  // namespace
