// How the backup and restore pages write and draw what they hold: the tiles' count lines and
// more buttons, the tiles' icon boxes, the record list's rows and the password prompt's hint line.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPushButton>
#include <QMessageBox>
#include <QImage>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <optional>
#include <QStyle>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/VLLocalized.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupHeader.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"
#include "support/page_test.h"

namespace fs = std::filesystem;

namespace {

class Looks : public bkui::PageTest {};

using bkui::loaded;

// The count line shows "chosen/all" only while a tile's choice is narrowed; a whole or an unticked
// tile shows all it holds. The more button is there for the tiles whose items can be picked, once
// they hold something: never for the documents.
TEST_F(Looks, TileCountsShowAChoiceOnlyWhenItIsNarrowed) {
  engine->media[9] = {{"/storage/emulated/0/Documents/a.pdf", 10}, {"/storage/emulated/0/Download/b.pdf", 20}};
  engine->media[6] = {{"/storage/emulated/0/DCIM/Camera/p.jpg", 30}};
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  auto tile = [&](uint64_t c) { return page.tiles()[c]; };
  // Narrow the apps to one of their two.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    sheet->rowBoxes()[1]->click();
    sheet->okButton()->click();
  };
  tile(11)->moreButton()->click();
  tile(2)->checkBox()->click();  // the call log unticked
  struct Case {
    const char* what;
    uint64_t category;
    QString count;
    bool more;
  };
  const Case cases[] = {
      {"messages, whole", 1, "120", false},
      {"apps, narrowed", 11, "1/2", true},
      {"call log, unticked", 2, "10", false},
      {"documents, two folders", 9, "2", false},
      {"pictures, one folder", 6, "1", true},
      {"contacts, one account", 0, "3", true},
      {"recordings, none", 4, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tile(c.category)->countLabel()->text(), c.count);
    EXPECT_EQ(tile(c.category)->moreButton()->isVisibleTo(tile(c.category)), c.more);
  }
  // The apps ticked again: every app is back and the line shows them all.
  tile(11)->checkBox()->click();
  tile(11)->checkBox()->click();
  EXPECT_EQ(tile(11)->countLabel()->text(), "2");
  // A tile that holds nothing is written in the dim grey.
  EXPECT_TRUE(tile(4)->countLabel()->styleSheet().contains("#b7b7b9"));
  EXPECT_FALSE(tile(1)->countLabel()->styleSheet().contains("#b7b7b9"));
}

// The restore tiles follow the same rule: an unticked category shows its whole count.
TEST_F(Looks, RestoreTileCountsFollowTheSameRule) {
  VLRestorePage page(engine);
  page.show();
  page.presenter().setRecords({bkui::makeRecord((folder / "r1").string(), {{0, 3}, {1, 6}})});
  ASSERT_EQ(page.detailTiles().size(), 2u);
  EXPECT_EQ(page.detailTiles()[1]->countLabel()->text(), "6");
  page.detailTiles()[1]->checkBox()->click();
  EXPECT_FALSE(page.presenter().categoryChosen(1));
  EXPECT_EQ(page.detailTiles()[1]->countLabel()->text(), "6");
}

// On a phone that takes no HAP apps, an apps category made only of them shows its apps in colour
// with their number and its more button, but its box cannot be ticked and has no ticked look. A
// record with another app beside them, or a phone that takes them, gives an ordinary tile.
TEST_F(Looks, AnAppsTileOfHapAppsOnlyShowsItsAppsButCannotBeTicked) {
  auto writeRecord = [&](const char* name, const std::string& apps, const std::vector<std::string>& hap) {
    const fs::path dir = folder / name;
    fs::create_directories(dir);
    std::string ini = "[overview]\r\napp_info=" + apps + "\r\n";
    for (const auto& h : hap) ini += "[" + h + "]\r\nis_hap_app=1\r\n";
    std::ofstream(dir / "backupinfo.ini") << ini;
    // The record holds each app's package file.
    for (const auto& pkg : QString::fromStdString(apps).split(',')) {
      const bool isHap = std::find(hap.begin(), hap.end(), pkg.toStdString()) != hap.end();
      std::ofstream(dir / (pkg.toStdString() + (isHap ? ".hap" : ".apk"))) << "x";
    }
    return dir.string();
  };
  const auto onlyHap = writeRecord("only_hap", "com.b.hap,com.c.hap", {"com.b.hap", "com.c.hap"});
  const auto mixed = writeRecord("mixed", "com.a.plain,com.b.hap", {"com.b.hap"});
  VLRestorePage page(engine);
  page.show();
  auto appsTile = [&]() -> VLCategoryTile* {
    for (auto* t : page.detailTiles())
      if (t->category() == 11) return t;
    return nullptr;
  };
  page.presenter().setRecords({bkui::makeRecord(onlyHap, {{1, 6}, {11, 2}})});
  ASSERT_FALSE(page.presenter().phoneAcceptsHap());
  VLCategoryTile* apps = appsTile();
  ASSERT_NE(apps, nullptr);
  EXPECT_FALSE(apps->checkBox()->isEnabled());
  EXPECT_TRUE(apps->checkBox()->active());
  EXPECT_EQ(apps->checkBox()->image(), apps->checkBox()->imgNormal);  // in colour, not the disabled image
  EXPECT_TRUE(apps->checkBox()->isDisSelected);
  EXPECT_EQ(apps->checkBox()->alternateImage(), apps->checkBox()->imgNormal);
  EXPECT_EQ(apps->countLabel()->text(), "2");
  EXPECT_FALSE(apps->countLabel()->styleSheet().contains("#b7b7b9"));
  EXPECT_FALSE(page.presenter().categoryChosen(11));
  bool opened = false;
  modal = [&](QDialog* d) {
    opened = dynamic_cast<VLItemSelectionSheet*>(d) != nullptr;
    d->reject();
  };
  ASSERT_TRUE(apps->moreButton()->isVisibleTo(apps));
  apps->moreButton()->click();
  EXPECT_TRUE(opened);

  struct Case {
    const char* what;
    std::string record;
    uint64_t apps;
    bool acceptsHap;
    QString count;
  };
  const Case ordinary[] = {
      {"a plain app beside the HAP one: the plain one of both", mixed, 2, false, "1/2"},
      {"the phone takes HAP apps", onlyHap, 2, true, "2"},
  };
  for (const auto& c : ordinary) {
    SCOPED_TRACE(c.what);
    page.presenter().setPhoneAcceptsHap(c.acceptsHap);
    page.presenter().setRecords({bkui::makeRecord(c.record, {{1, 6}, {11, c.apps}})});
    apps = appsTile();
    ASSERT_NE(apps, nullptr);
    EXPECT_TRUE(apps->checkBox()->isEnabled());
    EXPECT_FALSE(apps->checkBox()->isDisSelected);
    EXPECT_EQ(apps->checkBox()->alternateImage(), apps->checkBox()->imgSelected);
    EXPECT_EQ(apps->countLabel()->text(), c.count);
    EXPECT_TRUE(page.presenter().categoryChosen(11));
  }
}

// A tile's icon is its check box, a state button: the mouse on an unticked tile's own box lights
// the icon up (the hover notices of other buttons leave it alone); a ticked or an empty tile keeps
// its look.
TEST_F(Looks, TheTilesIconLightsUpUnderTheMouse) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  auto* calls = page.tiles()[2];
  auto* messages = page.tiles()[1];
  auto* empty = page.tiles()[4];
  calls->checkBox()->click();  // unticked
  ASSERT_FALSE(calls->checkBox()->isChecked());
  EXPECT_EQ(calls->currentImage(), calls->checkBox()->imgNormal);
  messages->checkBox()->mouseTracked(true);  // another tile's box
  EXPECT_EQ(calls->currentImage(), calls->checkBox()->imgNormal);
  calls->checkBox()->mouseTracked(true);
  EXPECT_EQ(calls->currentImage(), calls->checkBox()->imgHighlighted);
  EXPECT_NE(calls->checkBox()->imgHighlighted, calls->checkBox()->imgNormal);
  calls->checkBox()->mouseTracked(false);
  EXPECT_EQ(calls->currentImage(), calls->checkBox()->imgNormal);
  // Ticked: the box shows the check mark, the hover changes nothing.
  EXPECT_EQ(messages->currentImage(), messages->checkBox()->imgNormal);
  // Nothing in it: the disabled image, whatever the mouse does.
  EXPECT_FALSE(empty->checkBox()->isEnabled());
  empty->checkBox()->mouseTracked(true);
  EXPECT_EQ(empty->currentImage(), empty->checkBox()->imgDisabled);
  EXPECT_EQ(empty->checkBox()->image(), empty->checkBox()->imgDisabled);
}

// Two records of one minute read apart by their seconds; a long row is cut in its middle at the
// list's edge instead of making the list scroll sideways.
TEST_F(Looks, RecordsOfOneMinuteReadApartWithoutASidewaysScroll) {
  VLRestorePage page(engine);
  page.resize(760, 500);
  page.show();
  auto made = [&](const char* name, const char* time) {
    auto r = bkui::makeRecord((folder / name).string(), {{0, 3}});
    r->backupDate = VLBackFileManager::parseDate(time);
    r->suggestName = std::string(time).substr(0, 16) + " Tavik Extraordinarily Long Phone Name (T1 Pro Max Ultra)";
    return r;
  };
  page.presenter().setRecords({made("Tavik T1_2026-05-01 10.00.48", "2026-05-01 10:00:48"),
                               made("Tavik T1_2026-05-01 10.00.05", "2026-05-01 10:00:05")});
  QTreeWidget* list = page.recordList();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  QApplication::processEvents();
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  auto* rows = dynamic_cast<VLRecordRowDelegate*>(list->itemDelegate());
  ASSERT_NE(rows, nullptr);
  std::vector<QString> shown;
  for (int k = 0; k < 2; ++k) {
    EXPECT_LE(list->visualItemRect(list->topLevelItem(k)).right(), list->viewport()->width()) << k;
    shown.push_back(rows->shownText(list->model()->index(k, 0)).section('\n', 0, 0));
    EXPECT_TRUE(shown.back().contains(QChar(0x2026))) << shown.back().toStdString();  // cut, not scrolled
    EXPECT_TRUE(shown.back().endsWith("Ultra)")) << shown.back().toStdString();
  }
  EXPECT_TRUE(shown[0].startsWith("2026-05-01 10:00:48 ")) << shown[0].toStdString();
  EXPECT_TRUE(shown[1].startsWith("2026-05-01 10:00:05 ")) << shown[1].toStdString();
  // Even to the second: the folder's name at the row's end tells them apart.
  page.presenter().setRecords({made("x_one", "2026-05-01 10:00:48"), made("x_two", "2026-05-01 10:00:48")});
  QApplication::processEvents();
  EXPECT_TRUE(rows->shownText(list->model()->index(0, 0)).section('\n', 0, 0).endsWith("x_one"));
  EXPECT_TRUE(rows->shownText(list->model()->index(1, 0)).section('\n', 0, 0).endsWith("x_two"));
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
}

// The restore password prompt shows the record's hint, and no hint line when the record has none.
TEST_F(Looks, ThePasswordPromptShowsAHintLineOnlyForAHint) {
  struct Case {
    const char* what;
    std::optional<std::string> hint;
    bool shown;
  };
  const Case cases[] = {{"a hint", "the dog's name", true}, {"an empty hint", "", false}, {"no hint", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLRestorePage page(engine);
    page.show();
    auto r = bkui::makeRecord((folder / c.what).string(), {{0, 5}}, "Right123pw");
    r->currentBackupTempModel = std::make_shared<VLBackupTempModel>();
    r->currentBackupTempModel->headerinfo = std::make_shared<VLBackupHeader>();
    r->currentBackupTempModel->headerinfo->pwdtip = c.hint;
    page.presenter().setRecords({r});
    bool prompted = false;
    modal = [&](QDialog* d) {
      auto* p = dynamic_cast<VLInputPwdViewController*>(d);
      ASSERT_NE(p, nullptr);
      prompted = true;
      EXPECT_EQ(p->tipLabel()->isVisibleTo(p), c.shown);
      if (c.shown) {
        EXPECT_TRUE(p->tipLabel()->text().endsWith(": the dog's name"));
      }
      p->reject();
    };
    page.restoreButton()->click();
    EXPECT_TRUE(prompted);
  }
}

// Every window of the pages has the look of the application's alerts: white, with the alerts'
// edge round it (a white window without it melts into the white page behind it).
TEST_F(Looks, EveryWindowOfThePagesHasTheAlertsEdgeAndLook) {
  const QColor edge(160, 164, 172);
  std::vector<std::string> looked;
  auto check = [&](QWidget* w, const char* what) {
    looked.push_back(what);
    const QImage shot = w->grab().toImage();
    ASSERT_FALSE(shot.isNull()) << what;
    const int dpr = static_cast<int>(shot.devicePixelRatio());
    const int midX = shot.width() / 2, midY = shot.height() / 2;
    for (const QPoint p : {QPoint(0, midY), QPoint(shot.width() - 1, midY), QPoint(midX, 0), QPoint(midX, shot.height() - 1)})
      EXPECT_EQ(shot.pixelColor(p).name(), edge.name()) << what << " at " << p.x() << "," << p.y();
    EXPECT_EQ(shot.pixelColor(3 * dpr, midY).name(), QColor(Qt::white).name()) << what;
  };
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  modal = [&](QDialog* d) {
    check(d, dynamic_cast<VLItemSelectionSheet*>(d) ? "item sheet" : "password dialog");
    d->reject();
  };
  page.startButton()->click();
  page.openSheet(11);
  page.openSheet(12);
  VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* a) {
    check(a, "stop question");
    a->buttonClicked();
  };
  modal = bkui::setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  page.transportView()->bottomButton()->click();
  VLQuestionHookForTesting() = nullptr;

  VLRestorePage restore(engine);
  restore.show();
  restore.presenter().setRecords({bkui::makeRecord((folder / "locked").string(), {{0, 5}}, "Right123pw")});
  modal = [&](QDialog* d) {
    check(d, "restore password prompt");
    d->reject();
  };
  restore.restoreButton()->click();
  EXPECT_EQ(looked, (std::vector<std::string>{"password dialog", "item sheet", "item sheet", "stop question",
                                              "restore password prompt"}));
}

}  // namespace

namespace {

// The tab's two segments are the application's segmented control: Backup on the left, Restore on
// the right; choosing one shows its page and the control marks it.
TEST_F(Looks, TheTabsAreTheSegmentedControl) {
  VLBackupAndRestoreController tab(engine);
  tab.resize(1000, 700);
  tab.show();
  VLSegmentedControl* segment = tab.segment();
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->names(), (QStringList{VLLocalizedText("IDS_HOME_BACKUP"), VLLocalizedText("IDS_HOME_RECOVERY")}));
  ASSERT_NE(segment->buttonAtPosition(0), nullptr);
  ASSERT_NE(segment->buttonAtPosition(1), nullptr);
  EXPECT_EQ(tab.tabButton(0), segment->buttonAtPosition(0));
  EXPECT_LT(segment->buttonAtPosition(0)->x(), segment->buttonAtPosition(1)->x());
  EXPECT_EQ(tab.currentPage(), 0);
  EXPECT_TRUE(tab.tabButton(0)->isChecked());
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  ASSERT_TRUE(tab.tabButton(1)->isEnabled());
  tab.tabButton(1)->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return tab.tabButton(0)->isEnabled(); }));  // the records are read
  EXPECT_EQ(tab.currentPage(), 1);
  EXPECT_EQ(segment->selectedIndex(), 1);
  EXPECT_TRUE(tab.tabButton(1)->isChecked());
  EXPECT_FALSE(tab.tabButton(0)->isChecked());
  // The chosen segment clicked again stays chosen.
  tab.tabButton(1)->click();
  EXPECT_TRUE(tab.tabButton(1)->isChecked());
  EXPECT_EQ(tab.currentPage(), 1);
  tab.tabButton(0)->click();
  EXPECT_EQ(tab.currentPage(), 0);
  EXPECT_EQ(segment->selectedIndex(), 0);
}

}  // namespace

namespace {

// A backup that fails says so in the application's own alert (not a plain system box), headed
// by the application's name, with the text its error maps to; its button closes it. The alert
// stands over the transfer screen's header: the rows and their counts stay readable beside it.
// A backup that copied nothing says so.
TEST_F(Looks, AFailedBackupSaysSoInTheAppsOwnAlert) {
  struct Case {
    const char* what;
    std::string text;  // the engine's report
    const char* key;
  };
  const Case cases[] = {
      {"a failure the engine does not name", "", "IDS_BACKUP_BACKUP_FAILED"},
      {"nothing could be copied", "IDS_BACKUP_FILEFAILURE", "IDS_BACKUP_FILEFAILURE"},
      {"no room on the phone", "IDS_BACKUP_NOTENOUGHSPACE_TIP", "IDS_BACKUP_NOTENOUGHSPACE_TIP"},
  };
  EXPECT_TRUE(VLLocalizedText("IDS_BACKUP_FILEFAILURE").startsWith("Nothing could be copied"));
  VLBackupUiHooks::shared().alert = saved_.alert;
  VLBackupUiHooks::shared().closeAlert = saved_.closeAlert;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto eng = std::make_shared<bkui::FakeEngine>();
    VLBackupPage page(eng);
    ASSERT_TRUE(loaded(page));
    // A window below the top of the screen, as the main window holds the page.
    page.resize(760, 520);
    page.move(0, 60);
    modal = bkui::setPassword("Abcdef12", "Abcdef12");
    page.startButton()->click();
    ASSERT_NE(page.transportView(), nullptr);
    // The alert on screen: what it says, where it stands, then its button. One that is not the
    // page's own is not found here: the bound ends its loop and fails.
    bkui::ModalBound bound("failed backup's alert, not found among the page's own windows");
    QStringList seen;
    QString heading;
    bool plainBox = false;
    std::vector<std::string> covered;
    QTimer answer;
    answer.setInterval(10);
    bool bounded = false;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (QWidget* modalWindow = QApplication::activeModalWidget(); modalWindow && !bounded) {
        bounded = true;
        bound.start(modalWindow);
      }
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        plainBox = true;  // noted, and answered so that the run goes on
        seen << box->informativeText();
        box->accept();
        answer.stop();
      }
      for (auto* alert : page.findChildren<VLButtonAlertWindowController*>()) {
        if (!alert->isVisible()) continue;
        seen << alert->messageTextField()->text();
        heading = alert->titleTextField() ? alert->titleTextField()->text() : QString();
        const QRect placed = alert->frameGeometry();
        // Every text of the page stays readable: the header's result icon and summary, each row's
        // name, count and mark; and the alert stays below the window's own title.
        for (auto* l : page.findChildren<QLabel*>()) {
          if (l->window() != &page || !l->isVisible()) continue;
          const QRect inside = l->contentsRect();
          QRect shown;
          if (!l->pixmap().isNull()) shown = QStyle::alignedRect(l->layoutDirection(), l->alignment(),
                                                                 l->pixmap().deviceIndependentSize().toSize(), inside);
          else if (!l->text().isEmpty())
            shown = l->wordWrap() ? inside
                                  : QStyle::alignedRect(l->layoutDirection(), l->alignment(),
                                                        l->fontMetrics().size(0, l->text()).boundedTo(inside.size()), inside);
          if (shown.isEmpty()) continue;
          if (placed.intersects(QRect(l->mapToGlobal(shown.topLeft()), shown.size())))
            covered.push_back(l->text().isEmpty() ? l->objectName().toStdString() : l->text().toStdString());
        }
        EXPECT_GE(placed.top(), page.geometry().top());
        EXPECT_EQ(alert->anotherButton()->text(), VLLocalizedText("IDS_COMMON_UNDERSTOOD"));
        alert->anotherButtonClicked();
        answer.stop();
      }
    });
    answer.start();
    eng->error("VLBackupManager", 9, c.text);
    ASSERT_TRUE(bkui::spinUntil([&] { return !seen.isEmpty() && page.transportView()->state() == 4; }));
    answer.stop();
    bound.stop();
    EXPECT_EQ(seen, QStringList{VLLocalizedText(c.key)});
    EXPECT_EQ(heading, VLLocalizedText("IDS_COMMON_PROMPT"));
    EXPECT_TRUE(covered.empty()) << "the alert hides " << testing::PrintToString(covered);
    EXPECT_FALSE(plainBox);
    ASSERT_TRUE(bkui::drainMainQueue());
    for (auto* alert : page.findChildren<VLButtonAlertWindowController*>()) EXPECT_FALSE(alert->isVisible());
  }
}

// An alert centred over the application's window (the update alert over the connecting screen)
// leaves that window's texts readable: its heading and the line under it stay in view, and the
// alert stays inside the window, below its title.
TEST_F(Looks, AnAlertOverTheWindowLeavesItsHeadingReadable) {
  QWidget window;
  window.resize(900, 600);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  window.move(screen.center() - QPoint(450, 300));
  auto* l = new QVBoxLayout(&window);
  l->addStretch(3);
  auto* heading = new QLabel(VLLocalizedText("IDS_CONNECTION_CONNECTING"), &window);
  heading->setAlignment(Qt::AlignCenter);
  heading->setStyleSheet("font-size:20px;");
  l->addWidget(heading);
  auto* tip = new QLabel("Keep the cable connected", &window);
  tip->setAlignment(Qt::AlignCenter);
  l->addWidget(tip);
  l->addStretch(4);
  window.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return window.isVisible() && heading->width() > 0; }));
  VLButtonAlertWindowController alert;
  alert.message = "A new version of the phone's service is ready. Update it now?";
  alert.leftButtonTitle = "Later";
  alert.rightButtonTitle = "Update";
  alert.centreOnScreen();
  const QRect placed(alert.pos(), alert.size());
  for (QLabel* text : {heading, tip}) {
    SCOPED_TRACE(text->text().toStdString());
    const QSize size = text->fontMetrics().size(0, text->text());
    const QRect shown = QStyle::alignedRect(Qt::LeftToRight, text->alignment(), size, text->contentsRect());
    EXPECT_FALSE(placed.intersects(QRect(text->mapToGlobal(shown.topLeft()), shown.size())));
  }
  EXPECT_TRUE(QRect(window.mapToGlobal(QPoint(0, 0)), window.size()).contains(placed));
}

}  // namespace
