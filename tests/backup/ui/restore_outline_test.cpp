// The restore page's record outline as a user drives it: records opened side by side, picked by
// their row or their tiles, and tiles that follow what the phone says it can restore.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "app/VLLocalized.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"
#include "support/page_test.h"

namespace fs = std::filesystem;

namespace {

QString L(const char* key) { return VLLocalizedText(key); }

class RestoreOutline : public bkui::PageTest {
 protected:
  void TearDown() override {
    VLBackupSupportItems::setSupportItems({});
    PageTest::TearDown();
  }
  // A record folder with a description naming its modules (and the files the description needs).
  fs::path recordFolder(const std::string& name, const std::string& overview, const std::vector<std::string>& files,
                        const std::string& sections = "") {
    const fs::path dir = folder / name;
    fs::create_directories(dir);
    std::ofstream(dir / "backupinfo.ini") << "[overview]\r\n" << overview << "\r\n" << sections;
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    return dir;
  }
  // The page has settled: the phone's answers and the records' reading are in.
  static bool settled(VLRestorePage& page) {
    return bkui::spinUntil([&] { return !page.presenter().loading(); });
  }
  static VLCategoryTile* tileOf(VLRecordDetail* detail, uint64_t category) {
    if (!detail) return nullptr;
    for (auto* t : detail->tiles())
      if (t->category() == category) return t;
    return nullptr;
  }
};

// Two records opened side by side: only the picked record's tiles can be ticked, the other's show
// their counts. Unticking every category of the picked record drops the pick, and then every
// record's tiles are live; a tick picks the tile's record with that category alone.
TEST_F(RestoreOutline, RecordsOpenSideBySideAndTheirTilesPickTheirRecord) {
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(settled(page));
  page.presenter().setRecords({bkui::makeRecord((folder / "a").string(), {{0, 3}, {1, 2}}),
                               bkui::makeRecord((folder / "b").string(), {{1, 4}, {2, 5}}),
                               bkui::makeRecord((folder / "empty").string(), {})});
  QTreeWidget* outline = page.recordList();
  ASSERT_EQ(outline->topLevelItemCount(), 3);
  // A record without categories is a leaf; the picked one is open, the others are closed.
  EXPECT_EQ(outline->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(outline->topLevelItem(1)->childCount(), 1);
  EXPECT_EQ(outline->topLevelItem(2)->childCount(), 0);
  EXPECT_EQ(page.detailOf(2), nullptr);
  ASSERT_EQ(page.presenter().current(), 0);
  EXPECT_TRUE(outline->topLevelItem(0)->isExpanded());
  EXPECT_FALSE(outline->topLevelItem(1)->isExpanded());
  outline->topLevelItem(1)->setExpanded(true);  // the user opens the second record too
  VLRecordDetail* a = page.detailOf(0);
  VLRecordDetail* b = page.detailOf(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(bkui::spinUntil([&] { return a->isVisible() && b->isVisible(); }));
  EXPECT_GE(outline->visualItemRect(outline->topLevelItem(1)->child(0)).height(), b->heightForWidth(b->width()));

  struct Look {
    VLRecordDetail* detail;
    uint64_t category;
    bool live, ticked;
    QString count;
  };
  auto check = [&](const char* what, std::vector<Look> looks, int picked) {
    SCOPED_TRACE(what);
    EXPECT_EQ(page.presenter().current(), picked);
    EXPECT_EQ(outline->indexOfTopLevelItem(outline->currentItem()), picked);
    EXPECT_EQ(page.restoreButton()->isEnabled(), picked >= 0);
    for (const auto& l : looks) {
      SCOPED_TRACE(l.category);
      auto* tile = tileOf(l.detail, l.category);
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(tile->checkBox()->isEnabled(), l.live);
      EXPECT_EQ(tile->checkBox()->isChecked(), l.ticked);
      EXPECT_EQ(tile->countLabel()->text(), l.count);
    }
  };
  check("the first record picked", {{a, 0, true, true, "3"}, {a, 1, true, true, "2"}, {b, 1, false, false, "4"},
                                    {b, 2, false, false, "5"}},
        0);
  // A read-only tile's box does nothing, nor does its more button.
  tileOf(b, 2)->checkBox()->click();
  EXPECT_FALSE(page.presenter().categoryChosen(2));
  // A click beside the picked record's detail (in its indent) leaves the pick highlighted.
  const QPoint indent(4, outline->visualItemRect(outline->topLevelItem(0)->child(0)).center().y());
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, QPointF(indent), outline->viewport()->mapToGlobal(QPointF(indent)), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(outline->viewport(), &e);
  }
  EXPECT_EQ(outline->currentItem(), outline->topLevelItem(0));
  EXPECT_TRUE(outline->topLevelItem(0)->isSelected());

  tileOf(a, 0)->checkBox()->click();
  check("one category left", {{a, 0, true, false, "3"}, {a, 1, true, true, "2"}, {b, 2, false, false, "5"}}, 0);
  tileOf(a, 1)->checkBox()->click();
  check("none left: no record picked, every tile live",
        {{a, 0, true, false, "3"}, {a, 1, true, false, "2"}, {b, 1, true, false, "4"}, {b, 2, true, false, "5"}}, -1);
  EXPECT_TRUE(a->isVisible());  // the record stays open: its tiles can pick it again
  tileOf(b, 2)->checkBox()->click();
  check("a tick under the second record picks it with that category alone",
        {{a, 0, false, false, "3"}, {b, 1, true, false, "4"}, {b, 2, true, true, "5"}}, 1);

  // Closing and opening the picked record shows its detail again: the choice made on its tiles
  // stays.
  outline->topLevelItem(1)->setExpanded(false);
  outline->topLevelItem(1)->setExpanded(true);
  EXPECT_FALSE(page.presenter().categoryChosen(1));
  EXPECT_TRUE(page.presenter().categoryChosen(2));
  page.restoreButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  ASSERT_EQ(page.transportView()->rowViews().size(), 1u);
  EXPECT_EQ(engine->restores.at(0).recordPath, (folder / "b").string());
}

// A new reading of the folder picks its first record with every category chosen, whatever was
// picked before; a first record that cannot be restored leaves the earlier pick.
TEST_F(RestoreOutline, ANewListPicksItsFirstRecordAgain) {
  VLBackFileManager::sharedManager().setPhoneProvider([] { return VLBackupPhone{"SERIAL-1", "Tavik T1", "T1"}; });
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(settled(page));
  const auto a = bkui::makeRecord((folder / "a").string(), {{0, 3}, {1, 2}});
  const auto b = bkui::makeRecord((folder / "b").string(), {{1, 4}, {2, 5}});
  const auto keys = bkui::makeRecord((folder / "keys").string(), {{10, 2}});  // from another phone
  page.presenter().setRecords({a, b});
  page.recordList()->setCurrentItem(page.recordList()->topLevelItem(1));  // the user picks the second
  ASSERT_EQ(page.presenter().current(), 1);
  page.detailTiles()[0]->checkBox()->click();
  ASSERT_FALSE(page.presenter().categoryChosen(1));
  page.presenter().setRecords({a, b});
  EXPECT_EQ(page.presenter().current(), 0);
  EXPECT_TRUE(page.presenter().categoryChosen(0) && page.presenter().categoryChosen(1));

  page.recordList()->setCurrentItem(page.recordList()->topLevelItem(1));
  page.presenter().setRecords({keys, a, b});
  EXPECT_EQ(page.presenter().current(), 2);  // the second record, still picked
  EXPECT_EQ(page.presenter().currentRecord(), b);
  page.presenter().setRecords({keys});
  EXPECT_EQ(page.presenter().current(), -1);
  EXPECT_FALSE(page.restoreButton()->isEnabled());
  VLBackFileManager::sharedManager().setPhoneProvider(nullptr);
}

// The picked record shows by its highlight alone: with the keyboard's focus on the outline its
// row looks as it does without it, with no focus frame round its text.
TEST_F(RestoreOutline, ThePickedRecordHasNoFocusFrame) {
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(settled(page));
  page.presenter().setRecords({bkui::makeRecord((folder / "a").string(), {{0, 3}}),
                               bkui::makeRecord((folder / "b").string(), {{1, 4}})});
  QTreeWidget* outline = page.recordList();
  outline->setCurrentItem(outline->topLevelItem(0));
  ASSERT_EQ(page.presenter().current(), 0);
  QApplication::setActiveWindow(&page);
  outline->setFocus();
  ASSERT_TRUE(bkui::spinUntil([&] { return outline->hasFocus(); }));
  const QRect row = outline->visualItemRect(outline->topLevelItem(0));
  ASSERT_FALSE(row.isEmpty());
  const QImage focused = outline->viewport()->grab(row).toImage();
  outline->clearFocus();
  ASSERT_TRUE(bkui::spinUntil([&] { return !outline->hasFocus(); }));
  EXPECT_EQ(outline->currentItem(), outline->topLevelItem(0));
  EXPECT_TRUE(focused == outline->viewport()->grab(row).toImage());
}

// The page's title, folder caption and start button, each with a text of its own.
TEST_F(RestoreOutline, ThePageShowsItsTexts) {
  VLRestorePage page(engine);
  for (const auto& [key, shown] : {std::pair{"IDS_HOME_DATARECOVERY", page.titleLabel()->text()},
                                   std::pair{"IDS_RESTORE_RECORD", page.folderCaption()->text()},
                                   std::pair{"IDS_RESTORE_STARTRECOVERY", page.restoreButton()->text()}}) {
    SCOPED_TRACE(key);
    EXPECT_NE(L(key), QString(key));
    EXPECT_TRUE(shown.startsWith(L(key))) << shown.toStdString();
  }
}

// On a phone without HAP support a record of one plain and one HAP app counts "1/2": the plain
// app is what can be chosen and restored.
TEST_F(RestoreOutline, AppsOfAPhoneWithoutHapSupportCountThePlainOnesOfAll) {
  engine->acceptsHap = false;
  const fs::path dir = recordFolder("apps", "app_info=com.a.plain,com.b.hap", {"com.a.plain.apk", "com.b.hap.hap"},
                                    "[com.b.hap]\r\nis_hap_app=1\r\n");
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(settled(page));
  page.presenter().setRecords({bkui::makeRecord(dir.string(), {{11, 2}})});
  auto* apps = tileOf(page.detailOf(0), 11);
  ASSERT_NE(apps, nullptr);
  EXPECT_TRUE(apps->checkBox()->isChecked());
  EXPECT_EQ(apps->countLabel()->text(), "1/2");
  page.restoreButton()->click();
  ASSERT_EQ(engine->restores.size(), 1u);
  EXPECT_EQ(engine->restores[0].chosen, VLModuleChoice{.apps = {"com.a.plain"}});
}

// The record's system settings follow what the phone says it can restore, also when the record
// was read and picked before the phone answered (its overview then counts none of them): a module
// the phone cannot restore shows as such, with a box that cannot be ticked and its sheet's row
// inactive; once the phone says it can restore it, the picked record's tile is ticked.
TEST_F(RestoreOutline, SystemSettingsFollowWhatThePhoneSaysItCanRestore) {
  const fs::path dir = recordFolder("settings", "system_info=sms,alarm,wificonfig",
                                    {"sms.db", "alarm.db", "wificonfig.db"},
                                    "[sms]\r\ncount=2\r\n[alarm]\r\ncount=1\r\n[wificonfig]\r\ncount=3\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> restorable;
    bool ticked, live;
    QString count;
    std::vector<bool> rows;  // the sheet's rows that can be ticked
  };
  const Case cases[] = {
      {"none of them", {"sms"}, false, false, "2", {false, false}},
      {"the alarm", {"sms", "alarm"}, true, true, "1/2", {true, false}},
      {"both", {"sms", "alarm", "wificonfig"}, true, true, "2", {true, true}},
  };
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The phone's earlier answer: none of the record's settings.
    VLBackupSupportItems::setSupportItems({"sms"});
    {
      std::lock_guard l(engine->mutex);
      engine->restorable = c.restorable;
    }
    // The phone is asked again and its answer held; the record is listed and picked before it
    // comes, as a record read meanwhile is: no system settings in its overview.
    engine->holdAbilities = true;
    page.reload();
    page.presenter().setRecords({bkui::makeRecord(dir.string(), {{1, 2}})});
    ASSERT_EQ(page.presenter().current(), 0);
    auto* settings = tileOf(page.detailOf(0), 12);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->checkBox()->isChecked());
    engine->holdAbilities = false;
    ASSERT_TRUE(settled(page));
    settings = tileOf(page.detailOf(0), 12);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->checkBox()->isChecked(), c.ticked);
    EXPECT_EQ(settings->checkBox()->isEnabled(), c.live);
    EXPECT_EQ(settings->countLabel()->text(), c.count);
    ASSERT_TRUE(settings->moreButton()->isEnabled());
    // A tile whose box cannot be ticked, and each row that cannot be, say why.
    const QString why = VLLocalizedText("IDS_RESTORE_SETTING_NOT_RESTORABLE");
    EXPECT_EQ(settings->checkBox()->toolTip(), c.live ? QString() : why);
    std::vector<bool> rows, saysWhy;
    modal = [&](QDialog* d) {
      auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
      ASSERT_NE(sheet, nullptr);
      for (auto* box : sheet->rowBoxes()) rows.push_back(box->isEnabled());
      for (auto* line : sheet->findChildren<QLabel*>("subtitle")) saysWhy.push_back(line->text().contains(why));
      if (const char* shots = std::getenv("TAVIK_BACKUP_SHOTS"); shots && *shots)
        sheet->grab().save(QString("%1/settings_sheet_%2.png").arg(shots).arg(c.rows[0] ? (c.rows[1] ? 2 : 1) : 0));
      sheet->reject();
    };
    settings->moreButton()->click();
    EXPECT_EQ(rows, c.rows);
    std::vector<bool> cannot;
    for (bool live : c.rows) cannot.push_back(!live);
    EXPECT_EQ(saysWhy, cannot);
  }
}

// A record picked low in a long list opens below the rows in view: its tiles are scrolled into
// view.
TEST_F(RestoreOutline, ARecordPickedLowInTheListShowsItsTiles) {
  VLRestorePage page(engine);
  page.resize(900, 520);
  page.show();
  ASSERT_TRUE(settled(page));
  std::vector<VLBackRecordPtr> records;
  for (int i = 0; i < 14; ++i)
    records.push_back(bkui::makeRecord((folder / ("r" + std::to_string(i))).string(), {{0, 3}, {1, 20}, {2, 5}}));
  page.presenter().setRecords(records);
  auto* list = page.recordList();
  QTreeWidgetItem* last = list->topLevelItem(13);
  // The user scrolls down to the last record and clicks it.
  ASSERT_TRUE(bkui::spinUntil([&] {
    list->scrollToItem(last);
    const QRect r = list->visualItemRect(last);
    return r.height() > 0 && r.top() >= 0 && r.bottom() <= list->viewport()->height();
  })) << list->visualItemRect(last).top() << " " << list->visualItemRect(last).height() << " " << list->viewport()->height();
  const QRect row = list->visualItemRect(last);
  const QPointF at(row.center());
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &e);
  }
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().current() == 13; }));
  ASSERT_TRUE(bkui::drainMainQueue());
  auto tiles = page.detailTiles();
  ASSERT_EQ(tiles.size(), 3u);
  if (const char* shots = std::getenv("TAVIK_BACKUP_SHOTS"); shots && *shots)
    page.grab().save(QString("%1/record_picked_low.png").arg(shots));
  const QRect shown = list->viewport()->rect();
  for (auto* t : tiles) {
    SCOPED_TRACE(t->category());
    const QRect at(t->mapTo(list->viewport(), QPoint(0, 0)), t->size());
    EXPECT_TRUE(at.top() >= shown.top() && at.bottom() <= shown.bottom()) << at.top() << " " << at.bottom() << " of " << shown.bottom();
  }
}

// Pictures of the outline (run under a display with TAVIK_BACKUP_SHOTS naming a folder): the
// picked record open, two records open side by side, and no record picked.
TEST_F(RestoreOutline, Pictures) {
  const char* shots = std::getenv("TAVIK_BACKUP_SHOTS");
  if (!shots || !*shots) GTEST_SKIP() << "set TAVIK_BACKUP_SHOTS to a folder to take the pictures";
  VLRestorePage page(engine);
  page.resize(1046, 860);
  page.show();
  ASSERT_TRUE(settled(page));
  auto made = [&](const char* name, const char* time, std::vector<std::pair<uint64_t, uint64_t>> cats) {
    auto r = bkui::makeRecord((folder / name).string(), cats);
    r->backupDate = VLBackFileManager::parseDate(time);
    r->suggestName = std::string(time).substr(0, 16) + " Tavik  (T1 Pro)";
    r->fileSize = 48'000'000;
    return r;
  };
  auto locked = made("Tavik T1_2026-05-02 09.30.00", "2026-05-02 09:30:00", {{0, 120}, {1, 340}, {11, 4}});
  locked->isencrypt = true;
  page.presenter().setRecords({made("Tavik T1_2026-05-03 18.12.00", "2026-05-03 18:12:00",
                                    {{0, 312}, {1, 1204}, {2, 88}, {3, 6}, {5, 14}, {12, 3}}),
                               locked, made("Tavik T1_2026-04-28 08.00.00", "2026-04-28 08:00:00", {})});
  auto save = [&](const char* name) {
    const auto marked = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(qApp, [marked] { *marked = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(bkui::spinUntil([&] { return *marked; }));
    const char* prefix = std::getenv("TAVIK_BACKUP_SHOTS_PREFIX");
    EXPECT_TRUE(page.grab().save(QString("%1/%2%3.png").arg(shots, prefix ? prefix : "", name)));
  };
  save("restore_outline_picked_open");
  page.recordList()->topLevelItem(1)->setExpanded(true);
  save("restore_outline_side_by_side");
  for (auto* tile : page.detailTiles()) tile->checkBox()->click();
  ASSERT_EQ(page.presenter().current(), -1);
  save("restore_outline_unpicked");
}

}  // namespace
