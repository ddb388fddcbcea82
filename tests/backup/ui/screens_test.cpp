// The backup and restore screens on the offscreen platform, driven through their widgets with
// a scripted engine that reports from its own thread.

#include <QApplication>
#include <QKeyEvent>
#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <gtest/gtest.h>

#include "Utils/QZUtils.h"
#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "app/platform_qt/thumbnail_decoder.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupHeader.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"
#include "support/page_test.h"

namespace fs = std::filesystem;
using bkui::FakeEngine;

namespace {

QString L(const char* key) { return VLLocalizedText(key); }

class Screens : public bkui::PageTest {};

using bkui::loaded;

using bkui::setPassword;

TEST_F(Screens, ChooseCategoriesAndNarrowThemInTheSheet) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.resize(1100, 760);
  page.show();
  struct Case {
    const char* what;
    uint64_t tile;
    std::vector<int> untick;  // rows unticked in the sheet (empty: untick the tile itself)
    uint64_t count;
    int allState;
  };
  const Case cases[] = {
      {"everything", 99, {}, 144, 1},  // 3 contacts, 120 messages, 10 calls, 5 events, 2 keys, 2 apps, 2 settings
      {"contacts off", 0, {}, 141, 2},
      {"chat app left out", 11, {1}, 140, 2},
      {"every app left out", 11, {0, 1}, 139, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tile == 0) {
      page.tiles()[0]->checkBox()->click();
    } else if (c.tile == 11) {
      page.selectAllBox()->click();  // off while a part is chosen: everything again
      page.tiles()[0]->checkBox()->click();
      modal = [&](QDialog* d) {
        auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
        ASSERT_NE(sheet, nullptr);
        ASSERT_EQ(sheet->rowBoxes().size(), 2u);
        for (int r : c.untick) sheet->rowBoxes()[static_cast<size_t>(r)]->click();
        EXPECT_EQ(sheet->okButton()->isEnabled(), c.untick.size() < 2);
        if (sheet->okButton()->isEnabled()) sheet->okButton()->click();
        else sheet->reject();
      };
      ASSERT_TRUE(page.tiles()[11]->moreButton()->isEnabled());
      page.tiles()[11]->moreButton()->click();
      if (c.untick.size() == 2) page.tiles()[11]->checkBox()->click();  // unticking the tile instead
    }
    EXPECT_EQ(page.presenter().selectedCount(), c.count);
    // The box has two states: on only while everything is chosen.
    EXPECT_EQ(page.selectAllBox()->checkState(), c.allState == 1 ? Qt::Checked : Qt::Unchecked);
    EXPECT_TRUE(page.summaryLabel()->text().contains(vlbackup::byteText(page.presenter().selectedSize())));
  }
  EXPECT_FALSE(page.tiles()[6]->checkBox()->isEnabled());  // nothing offered: the tile is off
}

// The backup page's own texts: its title, the select-all box, the folder caption, the start
// button, and the bytes chosen and free each behind its caption, without the number's place.
TEST_F(Screens, BackupPageShowsItsCaptions) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  std::vector<QString> texts;
  for (auto* l : page.findChildren<QLabel*>()) texts.push_back(l->text());
  for (const char* key : {"IDS_HOME_BACKUP", "IDS_BACKUP_BACKUPTOCOMPUTER"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), L(key)), texts.end()) << key;
  EXPECT_EQ(page.selectAllBox()->text(), L("IDS_COMMON_ALL"));
  EXPECT_EQ(page.startButton()->text(), L("IDS_BACKUP_STARTBACKUP"));
  const QString chosen = L("IDS_BACKUP_TOTALSPACE").remove("%1").trimmed();
  const QString free = L("IDS_BACKUP_AVILABLESPACE").remove("%1").trimmed();
  EXPECT_EQ(page.summaryLabel()->text(), chosen + " " + vlbackup::byteText(page.presenter().selectedSize()) + "   " +
                                             free + " " + vlbackup::byteText(page.presenter().freeBytes()));
}

TEST_F(Screens, PasswordDialogRefusesBadPairsAndStartsTheBackup) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.show();
  struct Case {
    const char* pwd;
    const char* confirm;
    QString error;
  };
  const Case cases[] = {
      {"Abcdef12", "Abcdef21", L("IDS_MESSAGEBOX_DIFFERENTPASSWORD")},
      {"Ab1", "Ab1", L("IDS_BACKUP_PWD_EDIT").replace("6", "8")},
      {"abcdefgh1", "abcdefgh1", L("IDS_INPUT_PASSWORD_CONTENT_CONTAIN_TIPS")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd);
    QString error;
    modal = setPassword(c.pwd, c.confirm, &error);
    page.startButton()->click();
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(engine->backups.empty());
  }
  // Each field's eye shows the typed text and hides it again; a password typed while it shows
  // starts the backup as one typed hidden.
  QString error;
  modal = [&](QDialog* d) {
    auto* dlg = dynamic_cast<VLBackupSetPwdViewController*>(d);
    ASSERT_NE(dlg, nullptr);
    for (auto [field, eye] : {std::pair{dlg->passwordField(), dlg->revealPasswordButton()},
                              std::pair{dlg->confirmField(), dlg->revealConfirmButton()}}) {
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      EXPECT_EQ(eye->objectName(), "icon_eyes_close");
      eye->trigger();
      EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
      EXPECT_EQ(eye->objectName(), "icon_eyes_show");
    }
    dlg->revealConfirmButton()->trigger();  // the confirmation hidden again
    EXPECT_EQ(dlg->confirmField()->echoMode(), QLineEdit::Password);
    setPassword("Abcdef12", "Abcdef12", &error)(d);
  };
  page.startButton()->click();
  EXPECT_TRUE(error.isEmpty());
  ASSERT_EQ(engine->backups.size(), 1u);
  EXPECT_EQ(engine->backups[0].password.text(), "Abcdef12");
  EXPECT_EQ(engine->backups[0].recordRoot, folder.string());
  ASSERT_NE(page.transportView(), nullptr);
  EXPECT_TRUE(page.transportView()->isVisible());
}

// Leaving a password field checks the password, then the confirmation, then the pair: two
// different good passwords show the mismatch before OK; an empty field is no error yet.
TEST_F(Screens, LeavingAPasswordFieldChecksBothFieldsAndThePair) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  struct Case {
    const char* pwd;
    const char* confirm;
    bool leaveConfirm;  // else the password field is left
    QString error;      // "" none shown
  };
  const Case cases[] = {
      {"Abcdef12", "Abcdef21", true, L("IDS_MESSAGEBOX_DIFFERENTPASSWORD")},
      {"Abcdef12", "Abcdef21", false, L("IDS_MESSAGEBOX_DIFFERENTPASSWORD")},
      {"Ab1", "Abcdef12", true, L("IDS_BACKUP_PWD_EDIT").replace("6", "8")},
      {"Abcdef12", "abcdefgh1", false, L("IDS_INPUT_PASSWORD_CONTENT_CONTAIN_TIPS")},
      {"Abcdef12", "", false, ""},
      {"Abcdef12", "Abcdef12", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pwd) + " / " + c.confirm);
    QString shown = "not left";
    modal = [&](QDialog* d) {
      auto* dlg = dynamic_cast<VLBackupSetPwdViewController*>(d);
      ASSERT_NE(dlg, nullptr);
      QApplication::setActiveWindow(d);
      ASSERT_TRUE(QTest::qWaitForWindowActive(d));
      // The other field is typed first; the field under test is typed last and left as a user
      // leaves it: the confirmation with Tab, the password with a click on the confirmation.
      QLineEdit* first = c.leaveConfirm ? dlg->passwordField() : dlg->confirmField();
      QLineEdit* last = c.leaveConfirm ? dlg->confirmField() : dlg->passwordField();
      QTest::mouseClick(first, Qt::LeftButton);
      QTest::keyClicks(first, c.leaveConfirm ? c.pwd : c.confirm);
      QTest::mouseClick(last, Qt::LeftButton);
      ASSERT_TRUE(last->hasFocus());
      QTest::keyClicks(last, c.leaveConfirm ? c.confirm : c.pwd);
      if (c.leaveConfirm) QTest::keyClick(last, Qt::Key_Tab);
      else QTest::mouseClick(dlg->confirmField(), Qt::LeftButton);
      EXPECT_FALSE(last->hasFocus());
      EXPECT_EQ(dlg->passwordField()->text(), c.pwd);
      EXPECT_EQ(dlg->confirmField()->text(), c.confirm);
      shown = dlg->promptLabel()->isVisibleTo(dlg) ? dlg->promptLabel()->text() : QString();
      dlg->reject();
    };
    page.startButton()->click();
    EXPECT_EQ(shown, c.error);
  }
  EXPECT_TRUE(engine->backups.empty());
}

TEST_F(Screens, TransferScreenFollowsTheBackupToItsEnd) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.show();
  page.selectAllBox()->click();  // everything off
  page.tiles()[0]->checkBox()->click();
  page.tiles()[1]->checkBox()->click();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  auto* screen = page.transportView();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->rowViews().size(), 2u);
  struct Step {
    std::function<void()> report;
    QString row0, row1;
    QString percent, speed, left;
  };
  const Step steps[] = {
      {[&] { engine->item("contact", VLEngineRunning); }, L("IDS_BACKUP_BEINGBACKEDUP") + " 0/3",
       L("IDS_BACKUP_WAITINGFOR"), "0%", "--", "--"},
      {[&] { engine->speed("1.0 MB/s", "6.0 MB", "6 sec"); }, L("IDS_BACKUP_BEINGBACKEDUP") + " 0/3",
       L("IDS_BACKUP_WAITINGFOR"), "0%", "1.0 MB/s", "6 sec"},
      {[&] { engine->item("contact", VLEngineSucceeded); }, L("IDS_COMMON_COMPLETED") + " 3",
       L("IDS_BACKUP_WAITINGFOR"), "50%", "1.0 MB/s", "6 sec"},
      {[&] { engine->item("sms", VLEngineRunning); }, L("IDS_COMMON_COMPLETED") + " 3",
       L("IDS_BACKUP_BEINGBACKEDUP") + " 0/120", "50%", "1.0 MB/s", "6 sec"},
      {[&] { engine->speed("2.0 MB/s", "10 KB", "1 sec"); }, L("IDS_COMMON_COMPLETED") + " 3",
       L("IDS_BACKUP_BEINGBACKEDUP") + " 0/120", "50%", "2.0 MB/s", "1 sec"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.row1.toStdString() + " " + s.percent.toStdString());
    s.report();
    ASSERT_TRUE(bkui::spinUntil([&] {
      return screen->rowViews()[0]->detailLabel()->text() == s.row0 &&
             screen->rowViews()[1]->detailLabel()->text() == s.row1 && screen->percentLabel()->text() == s.percent &&
             screen->speedLabel()->text() == s.speed;
    })) << screen->rowViews()[0]->detailLabel()->text().toStdString() << " | "
        << screen->rowViews()[1]->detailLabel()->text().toStdString() << " | " << screen->percentLabel()->text().toStdString();
    EXPECT_EQ(screen->leftLabel()->text(), s.left);
    EXPECT_EQ(screen->bottomButton()->text(), L("IDS_CANCEL_PHONE_MAC"));
  }
  // Nothing left to move: the phone's service works, and the "backing up" line stands in.
  engine->speed("0 B/s", "0 B", "0 sec");
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->busyLineLabel()->isVisibleTo(screen); }));
  EXPECT_EQ(screen->busyLineLabel()->text(), L("IDS_BACKUP_BEINGBACKEDUP"));
  EXPECT_TRUE(screen->rowViews()[0]->resultLabel()->isVisibleTo(screen));
  engine->item("sms", VLEngineFailed);
  engine->finished({"contact"}, {"sms"});
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
  // The interface log tells the screen's states.
  const std::string uiLog = VLLog::cachedText(VLLogUI);
  EXPECT_NE(uiLog.find("Click the button to start backup!"), std::string::npos);
  EXPECT_NE(uiLog.find("The interface is 传输中！"), std::string::npos);
  EXPECT_NE(uiLog.find("The interface is 传输失败！！！"), std::string::npos);
  EXPECT_EQ(screen->bottomButton()->text(), L("IDS_COMMON_FULFIL"));
  // The result counts categories: contacts completed, messages not.
  EXPECT_EQ(screen->resultLabel()->text(), L("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(1).arg(1));
  EXPECT_EQ(screen->rowViews()[1]->resultLabel()->objectName(), "icon_no");
  screen->bottomButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView() == nullptr; }));
  EXPECT_TRUE(page.startButton()->isVisible());
}

// The backup page logs what the engine reports: each module's report with its category, the
// start of the media after the modules, each media report with its row, the result counts at the
// end, an engine error, and the phone's removal during a backup.
TEST_F(Screens, TheBackupPageLogsTheEnginesReports) {
  engine->media[6] = {{"/storage/emulated/0/DCIM/Camera/IMG_1.jpg", 10}, {"/storage/emulated/0/DCIM/Camera/IMG_2.jpg", 20}};
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.selectAllBox()->click();  // everything off
  page.tiles()[0]->checkBox()->click();
  page.tiles()[6]->checkBox()->click();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  engine->item("contact", VLEngineSucceeded);
  engine->mediaItem(6, VLEngineRunning, 1, 0);
  engine->mediaItem(6, VLEngineFailed, 1, 1, true);
  engine->finished({"contact"}, {"picture"});
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView()->state() == 4; }));
  const std::string common = VLLog::cachedText(VLLogCommon);
  const std::string contacts = L("IDS_BACKUP_CONTACTS").toStdString();
  for (const std::string& line :
       {"currentBackupCategory:" + contacts + ",0," + std::to_string(VLEngineSucceeded),
        std::string("有系统和多媒体备份！到这里进行多媒体备份，多媒体备份的个数1"),
        std::string("--model_category:6--item_type:6--moduleState:2--completedCount:1--failureCount:0"),
        std::string("备份完成后的结果统计:成功项:1-失败项:1-结果:4")})
    EXPECT_NE(common.find(line), std::string::npos) << line;
  // The media start is logged once.
  const std::string start = "有系统和多媒体备份";
  EXPECT_EQ(common.find(start, common.find(start) + 1), std::string::npos);
  page.transportView()->bottomButton()->click();

  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  engine->error("VLBackupManager", 9, "");
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView()->state() == 4; }));
  EXPECT_NE(VLLog::cachedText(VLLogUI).find("备份出错VLBackupManager 9"), std::string::npos);
  page.transportView()->bottomButton()->click();

  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  const auto tellDelay = VLRemovalTellDelay();
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  alerts.clear();
  VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  EXPECT_NE(VLLog::cachedText(VLLogCommon).find("备份中断开连接"), std::string::npos);
  EXPECT_TRUE(bkui::spinUntil([&] { return alerts.size() == 1; }));  // the removal is told
  VLRemovalTellDelay() = tellDelay;
}

// The restore page logs its run: the phone's answer about what it can restore, each row with its
// count as the run starts, the counts of a pictures, audio or video row as its reports move it,
// and the statistics as JSON text at the end.
TEST_F(Screens, TheRestorePageLogsItsRun) {
  VLRestorePage page(engine);
  page.show();
  page.presenter().setRecords({bkui::makeRecord((folder / "r").string(), {{1, 120}, {6, 4}, {9, 2}})});
  page.restoreButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  ASSERT_NE(engine->restoreDelegate, nullptr);
  engine->fromEngineThread([&] { engine->restoreDelegate->supportedRestoreModules({"sms", "alarm"}); });
  engine->item("sms", VLEngineSucceeded);
  engine->mediaItem(6, VLEngineRunning, 1, 1);
  engine->mediaItem(9, VLEngineRunning, 1, 0);
  engine->mediaItem(6, VLEngineFailed, 3, 1, true);
  engine->mediaItem(9, VLEngineSucceeded, 2, 0, true);
  engine->finished({"sms", "document"}, {"picture"});
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView()->state() == 4; }));
  const std::string common = VLLog::cachedText(VLLogCommon);
  const std::string messages = vlbackup::categoryName(1).toStdString(), pictures = vlbackup::categoryName(6).toStdString();
  // The JSON text as the app writes it, its line breaks escaped in the log.
  const QString json = QString::fromStdString(QZUtils::dictionaryToJsonString(
      {{"cateGories", {1, 6, 9}}, {"cateGoriesSucceed", {1, 9}}, {"cateGoriesFailed", {6}},
       {"succeeded", {"sms", "document"}}, {"failed", {"picture"}}, {"cancelled", false}}));
  const std::string statistics = QString(json).replace("\n", "\\n").toStdString();
  for (const std::string& line :
       {std::string("supportedRestoreModules:sms,alarm"), "restore row:" + messages + ",120", "restore row:" + pictures + ",4",
        std::string("restore row 6: total 4, completed 1, failed 1"), std::string("restore row 6: total 4, completed 3, failed 1"),
        statistics})
    EXPECT_NE(common.find(line), std::string::npos) << line;
  // The documents row logs nothing of its counts.
  EXPECT_EQ(common.find("restore row 9:"), std::string::npos);
  page.transportView()->bottomButton()->click();
}

// A large media backup: the engine reports each video as it is saved and the speed every
// period, and the screen follows each report as it comes (rows, percent, speed, time left).
TEST_F(Screens, ALargeMediaBackupShowsItsProgressAsItGoes) {
  std::vector<VLBackupMediaFile> videos;
  for (int i = 0; i < 15; ++i) videos.push_back({"/sdcard/DCIM/Camera/v" + std::to_string(i) + ".mp4", 260'000'000});
  engine->media[8] = videos;
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.selectAllBox()->click();  // everything off
  page.tiles()[8]->checkBox()->click();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  auto* screen = page.transportView();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->rowViews().size(), 1u);
  engine->item("video", VLEngineRunning);
  engine->mediaItem(8, VLEngineRunning, 0, 0);
  double last = -1;
  for (int done = 1; done <= 14; ++done) {
    SCOPED_TRACE(done);
    engine->mediaItem(8, VLEngineRunning, done, 0);
    engine->speed(std::to_string(20 + done) + " MB/s", std::to_string((15 - done) * 260) + " MB",
                  std::to_string(15 - done) + " min");
    const QString row = L("IDS_BACKUP_BEINGBACKEDUP") + QString(" %1/15").arg(done);
    const QString speed = QString("%1 MB/s").arg(20 + done);
    const QString left = QString("%1 min").arg(15 - done);
    const QString percent = QString::asprintf("%.0f%%", done * 100.0 / 15);
    // Each label once it shows this step's report, whatever order the reports reach it in.
    EXPECT_TRUE(bkui::spinUntil([&] { return screen->rowViews()[0]->detailLabel()->text() == row; }))
        << screen->rowViews()[0]->detailLabel()->text().toStdString();
    EXPECT_TRUE(bkui::spinUntil([&] { return screen->speedLabel()->text() == speed; }))
        << screen->speedLabel()->text().toStdString();
    EXPECT_TRUE(bkui::spinUntil([&] { return screen->leftLabel()->text() == left; }))
        << screen->leftLabel()->text().toStdString();
    ASSERT_TRUE(bkui::spinUntil([&] { return screen->percentLabel()->text() == percent; }))
        << screen->percentLabel()->text().toStdString();
    const double now = screen->percentLabel()->text().chopped(1).toDouble();
    EXPECT_GT(now, last);
    last = now;
  }
  engine->mediaItem(8, VLEngineRunning, 15, 0);
  engine->item("video", VLEngineSucceeded);
  engine->mediaItem(8, VLEngineSucceeded, 15, 0, true);
  engine->finished({"video"}, {});
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 3; }));
  EXPECT_EQ(screen->rowViews()[0]->detailLabel()->text(), L("IDS_COMMON_COMPLETED") + " 15");
  EXPECT_EQ(screen->resultLabel()->text(), QString("%1 (1)").arg(L("IDS_COMMON_COMPLETED")));
}

// Stopping a transfer is asked first (the app's own alert); a confirmed stop takes the transfer
// screen away and gives the page back, idle.
TEST_F(Screens, CancelAndQuitDuringATransfer) {
  struct Case {
    const char* what;
    bool quit;
    bool confirm;
    int cancels;
  };
  const Case cases[] = {{"cancel refused", false, false, 0},
                        {"cancel confirmed", false, true, 1},
                        {"quit refused", true, false, 0},
                        {"quit confirmed", true, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto eng = std::make_shared<FakeEngine>();
    VLBackupPage page(eng);
    ASSERT_TRUE(loaded(page));
    page.show();
    page.selectAllBox()->click();  // everything off
    page.tiles()[0]->checkBox()->click();
    page.tiles()[1]->checkBox()->click();
    modal = setPassword("Abcdef12", "Abcdef12");
    page.startButton()->click();
    ASSERT_NE(page.transportView(), nullptr);
    eng->item("contact", VLEngineSucceeded);
    eng->item("sms", VLEngineRunning);
    auto* screen = page.transportView();
    ASSERT_TRUE(bkui::spinUntil([&] { return screen->rowViews()[0]->resultLabel()->objectName() == "icon_ok"; }));
    int asked = 0;
    uint64_t askedType = 9;
    auto savedConfirm = VLTransportViewController::stopConfirm();
    VLTransportViewController::stopConfirm() = [&](QWidget*, uint64_t type) {
      ++asked;
      askedType = type;
      return c.confirm;
    };
    if (c.quit) VLNotify::post(VLNotify::kAppTerminateNotifyKey);
    else screen->bottomButton()->click();
    ASSERT_TRUE(bkui::spinUntil([&] { return asked == 1 && eng->cancels == c.cancels; }));
    VLTransportViewController::stopConfirm() = savedConfirm;
    EXPECT_EQ(askedType, 0u);
    EXPECT_EQ(page.presenter().busy(), c.cancels == 0);
    if (c.cancels) {
      EXPECT_EQ(page.transportView(), nullptr);
      EXPECT_EQ(page.presenter().transfer(), nullptr);
      EXPECT_TRUE(page.startButton()->isVisible());
      // A report of the stopped run that comes late changes nothing.
      eng->finished({"contact"}, {}, true);
      EXPECT_EQ(page.transportView(), nullptr);
    }
    if (!c.cancels) {
      EXPECT_EQ(screen->state(), 2u);
      EXPECT_EQ(screen->rowViews()[1]->detailLabel()->text(), L("IDS_BACKUP_BEINGBACKEDUP") + " 0/120");
    }
  }
}

// The question before stopping is the application's own alert: the application's name as its
// title, what stopping means, Cancel and a button that says Stop; Cancel lets the transfer go on.
TEST_F(Screens, StoppingATransferAsksInTheAppsOwnAlert) {
  EXPECT_EQ(L("IDS_BACKUP_STOP"), "Stop");
  struct Case {
    uint64_t type;
    bool confirm;
  };
  for (const Case c : {Case{0, false}, Case{0, true}, Case{1, false}, Case{1, true}}) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.confirm);
    auto eng = std::make_shared<FakeEngine>();
    std::unique_ptr<VLTransferHostPage> page;
    if (c.type == 0) {
      auto backup = std::make_unique<VLBackupPage>(eng);
      ASSERT_TRUE(loaded(*backup));
      modal = setPassword("Abcdef12", "Abcdef12");
      backup->startButton()->click();
      page = std::move(backup);
    } else {
      auto restore = std::make_unique<VLRestorePage>(eng);
      restore->show();
      restore->presenter().setRecords({bkui::makeRecord((folder / "r").string(), {{0, 3}})});
      restore->restoreButton()->click();
      page = std::move(restore);
    }
    auto* screen = page->transportView();
    ASSERT_NE(screen, nullptr);
    QString title, message, left, right;
    bool pagesOwn = false;
    VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* a) {
      title = a->titleTextField() ? a->titleTextField()->text() : QString();
      message = a->message;
      left = a->button()->text();
      right = a->anotherButton()->text();
      for (QWidget* w = a; w; w = w->parentWidget()) pagesOwn = pagesOwn || w == page.get();  // it goes with its page
      if (c.confirm) a->anotherButtonClicked();  // the default button, on the right
      else a->buttonClicked();
    };
    screen->bottomButton()->click();
    VLQuestionHookForTesting() = nullptr;
    EXPECT_TRUE(pagesOwn);
    EXPECT_EQ(title, L("IDS_COMMON_PROMPT"));
    EXPECT_EQ(message, L(c.type == 0 ? "IDS_BACKUP_NEEDSTOP" : "IDS_BACKUP_AREYOUSUREGIVINGUPTHERECOVERY"));
    EXPECT_EQ(left, L("IDS_CANCEL_PHONE_MAC"));
    EXPECT_EQ(right, L("IDS_BACKUP_STOP"));
    EXPECT_EQ(eng->cancels, c.confirm ? 1 : 0);
    EXPECT_EQ(page->transportView() == nullptr, c.confirm);
  }
}

// Pulling the phone out during a transfer: once the window has gone to the connect page, the
// user hears that the transfer stopped, and for a backup that nothing of it was kept. It is said
// once, whether the engine reports it to a hidden page or the page hears of the removal and is
// gone before the engine's report.
TEST_F(Screens, APhonePulledOutDuringATransferIsToldOnWhateverPageFollows) {
  const auto delay = VLRemovalTellDelay();
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  // Every word already on its way has come.
  auto settled = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  for (bool restore : {false, true}) {
    for (bool pageGoes : {false, true}) {
      SCOPED_TRACE(testing::Message() << restore << " " << pageGoes);
      alerts.clear();
      auto eng = std::make_shared<FakeEngine>();
      std::unique_ptr<VLTransferHostPage> page;
      if (!restore) {
        auto backup = std::make_unique<VLBackupPage>(eng);
        ASSERT_TRUE(loaded(*backup));
        modal = setPassword("Abcdef12", "Abcdef12");
        backup->startButton()->click();
        page = std::move(backup);
      } else {
        auto r = std::make_unique<VLRestorePage>(eng);
        r->show();
        r->presenter().setRecords({bkui::makeRecord((folder / "r").string(), {{0, 3}})});
        r->restoreButton()->click();
        page = std::move(r);
      }
      ASSERT_NE(page->transportView(), nullptr);
      // The page hears of the removal first (and may be gone before the engine's report), or only
      // the engine's report reaches it.
      if (pageGoes || restore) VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
      page->hide();  // the connect page shows in its place
      if (pageGoes) page.reset();
      eng->error("VLBackupManager", -1, "the phone went away");
      const QString said = L(restore ? "IDS_BACKUP_RESTORE_CUT_BY_REMOVAL" : "IDS_BACKUP_CUT_BY_REMOVAL");
      ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty(); }));
      settled();
      EXPECT_EQ(alerts, std::vector<QString>{said});
      EXPECT_EQ(alertButtons.back(), std::vector<QString>{L("IDS_COMMON_UNDERSTOOD")});
    }
  }
  // A removal after the transfer has ended says nothing.
  alerts.clear();
  auto eng = std::make_shared<FakeEngine>();
  VLBackupPage page(eng);
  ASSERT_TRUE(loaded(page));
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  eng->finished({"contact", "sms", "calllog", "calendar", "qzKeyChain", "com.tavik.notes", "com.example.chat",
                 "wificonfig", "setting"},
                {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
  VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  settled();
  EXPECT_TRUE(alerts.empty());
  page.transportView()->bottomButton()->click();
  VLRemovalTellDelay() = delay;
}

TEST_F(Screens, PermissionAndInstallPrompts) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.show();
  int passwordDialogs = 0, permissionPrompts = 0;
  bool continueOnPermission = true;
  modal = [&](QDialog* d) {
    if (auto* p = dynamic_cast<VLPermissionAlert*>(d)) {
      ++permissionPrompts;
      EXPECT_TRUE(p->findChild<QLabel*>() != nullptr);
      (continueOnPermission ? p->sureButton() : p->cancelButton())->click();
      return;
    }
    ++passwordDialogs;
    setPassword("Abcdef12", "Abcdef12")(d);
  };
  page.startButton()->click();
  engine->error("备份服务异常", 7);  // the backup app lacks its permission
  // Continue starts the phone's backup service again and asks for the module list: no new run.
  ASSERT_TRUE(bkui::spinUntil([&] { return engine->moduleLoads == 2 && !page.presenter().loading(); }));
  EXPECT_EQ(permissionPrompts, 1);
  EXPECT_EQ(passwordDialogs, 1);
  EXPECT_EQ(engine->backups.size(), 1u);
  EXPECT_EQ(page.transportView(), nullptr);
  continueOnPermission = false;
  page.startButton()->click();
  engine->error("备份服务异常", 7);
  ASSERT_TRUE(bkui::spinUntil([&] { return permissionPrompts == 2; }));
  EXPECT_EQ(engine->moduleLoads, 2);  // cancelled: nothing more
  EXPECT_EQ(engine->backups.size(), 2u);
  page.transportView()->bottomButton()->click();

  // No backup app on the phone: Install installs it and reads the phone's lists again; a failed
  // install says so.
  struct Case {
    bool installs;
    int loadsAfter;
    QString lastAlert;
  };
  const Case cases[] = {{true, 3, L("IDS_NEED_INSTALL_BACKUP_SERVICE")},
                        {false, 3, L("IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installs);
    engine->installs = c.installs;
    alerts.clear();
    alertAnswer = 0;
    page.startButton()->click();
    engine->error("备份能力状态有误", 3);
    ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty() && !page.presenter().loading(); }));
    EXPECT_EQ(alerts.front(), L("IDS_NEED_INSTALL_BACKUP_SERVICE"));
    EXPECT_EQ(alertButtons.back().size(), c.installs ? 2u : 1u);
    EXPECT_EQ(page.transportView(), nullptr);  // the failed transfer went with the answer
    ASSERT_TRUE(bkui::spinUntil([&] { return engine->moduleLoads == c.loadsAfter && alerts.back() == c.lastAlert; }))
        << alerts.back().toStdString();
  }
  EXPECT_EQ(alertButtons.front(), (std::vector<QString>{L("IDS_ROMUPDATE_INSTALLATION"), L("IDS_COMMON_CANCEL_MAC")}));
}

TEST_F(Screens, KeychainQuestionSkipsOrClosesByItself) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.show();
  int closed = 0;
  VLBackupUiHooks::shared().closeAlert = [&](QWidget*) { ++closed; };
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  alertAnswer = 0;  // skip
  engine->keyChain(0);
  ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts.back(), L("IDS_BACKUP_KEYCHAIN_VERIFY_TIP"));
  EXPECT_EQ(alertButtons.back(), std::vector<QString>{L("IDS_BACKUP_KEYCHAIN_VERIFY_SKIP_TIP")});
  EXPECT_EQ(engine->calls().back(), "skipKeyChain");
  EXPECT_TRUE(page.presenter().busy());  // other modules go on
  // The transfer no longer lists the keychain.
  ASSERT_EQ(page.transportView()->rowViews().size(), page.presenter().transfer()->rows().size());
  for (auto* row : page.transportView()->rowViews()) EXPECT_NE(row->property("category").toULongLong(), 10u);
  // The skip left the user's choice alone: the keychain tile stays ticked for the next backup.
  EXPECT_TRUE(page.tiles()[10]->checkBox()->isChecked());
  EXPECT_TRUE(page.presenter().tiles()[10].selected);
  engine->keyChain(1);  // confirmed on the phone: the question goes by itself
  ASSERT_TRUE(bkui::spinUntil([&] { return closed == 1; }));

  // Refused on the phone: the question goes, the backup is cancelled and its transfer screen
  // goes, and the engine's report of the refusal says nothing more.
  alertAnswer = 1;  // the question stays up until the phone answers
  engine->keyChain(0);
  ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 2; }));
  const int cancels = engine->cancels;
  engine->keyChain(2);
  engine->error("VLBackupManager", -1, "the keychain verification was refused");
  ASSERT_TRUE(bkui::spinUntil([&] { return closed == 2 && page.transportView() == nullptr; }));
  EXPECT_GT(engine->cancels, cancels);
  EXPECT_FALSE(page.presenter().busy());
  // The engine's report came before this mark on the main queue: it has been handled.
  bool marked = false;
  VLDefaultMainPoster()([&] { marked = true; });
  ASSERT_TRUE(bkui::spinUntil([&] { return marked; }));
  EXPECT_EQ(alerts.size(), 2u);
  // The next backup can start, and takes the keychain again: the earlier skip did not untick it.
  EXPECT_TRUE(page.startButton()->isEnabled());
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_NE(page.presenter().transfer(), nullptr);
  EXPECT_NE(page.presenter().transfer()->row(10), nullptr);
}

TEST_F(Screens, ChooseTheBackupFolder) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  const fs::path other = folder / "elsewhere";
  fs::create_directories(other);
  struct Case {
    QString chosen;
    std::string expected;
    size_t alerts;
  };
  const Case cases[] = {{"", folder.string(), 0},  // the panel cancelled
                        {QString::fromStdString((folder / "gone").string()), folder.string(), 1},
                        {QString::fromStdString(other.string()), other.string(), 1}};
  for (const auto& c : cases) {
    chosenFolder = c.chosen;
    page.folderButton()->click();
    EXPECT_EQ(page.folderLabel()->fullText().toStdString(), c.expected);
    EXPECT_EQ(alerts.size(), c.alerts);
  }
  VLBackupPage again(engine);
  EXPECT_EQ(again.folderLabel()->fullText().toStdString(), other.string());  // remembered
}

// A record folder with a password check in its description.
VLBackRecordPtr encryptedRecord(const fs::path& dir, const std::string& password) {
  auto r = bkui::makeRecord(dir.string(), {{0, 5}, {1, 6}, {2, 7}}, password);
  r->marketing_name = "Tavik T1";
  r->backupDate = 1'780'000'000;
  return r;
}

// The apps sheet: an app box and a data box on each row, titled with their sizes, and the two
// header boxes; each app's data choice and the password's hint reach the backup's plan.
TEST_F(Screens, AppsSheetChoosesEachAppsDataAndThePlanCarriesItWithTheHint) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->allAppsBox(), nullptr);
    ASSERT_NE(sheet->allAppDataBox(), nullptr);
    EXPECT_FALSE(sheet->selectAllBox()->isVisibleTo(sheet));
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    ASSERT_EQ(sheet->dataBoxes().size(), 2u);
    // The sizes' titles (the colon may be a plain one where no font has the full-width one).
    EXPECT_TRUE(sheet->rowBoxes()[1]->text().endsWith("58K")) << sheet->rowBoxes()[1]->text().toStdString();
    EXPECT_TRUE(sheet->rowBoxes()[1]->text().startsWith(L("IDS_BACKUP_APPLICATIONS")));
    EXPECT_TRUE(sheet->dataBoxes()[1]->text().endsWith("29K"));
    EXPECT_TRUE(sheet->dataBoxes()[1]->text().startsWith(L("IDS_BACKUP_APPDATA")));
    EXPECT_TRUE(sheet->allAppsBox()->isChecked());
    EXPECT_TRUE(sheet->allAppDataBox()->isChecked());
    sheet->dataBoxes()[1]->click();  // the chat app without its data
    EXPECT_TRUE(sheet->rowBoxes()[1]->isChecked());
    EXPECT_FALSE(sheet->dataBoxes()[1]->isChecked());
    EXPECT_TRUE(sheet->allAppsBox()->isChecked());
    EXPECT_FALSE(sheet->allAppDataBox()->isChecked());
    sheet->allAppsBox()->click();  // none
    EXPECT_FALSE(sheet->okButton()->isEnabled());
    sheet->allAppDataBox()->click();  // every app with its data
    EXPECT_TRUE(sheet->rowBoxes()[0]->isChecked() && sheet->dataBoxes()[0]->isChecked());
    sheet->dataBoxes()[1]->click();
    sheet->okButton()->click();
  };
  page.openSheet(11);
  // Every tile is still ticked, but an app goes without its data: the select-all box is off.
  for (auto* tile : page.tiles())
    if (tile->checkBox()->isEnabled()) {
      EXPECT_TRUE(tile->checkBox()->isChecked()) << tile->category();
    }
  EXPECT_EQ(page.selectAllBox()->checkState(), Qt::Unchecked);
  modal = [](QDialog* d) {
    auto* dlg = dynamic_cast<VLBackupSetPwdViewController*>(d);
    ASSERT_NE(dlg, nullptr);
    dlg->passwordField()->setText("Abcdef12");
    dlg->confirmField()->setText("Abcdef12");
    dlg->tipField()->setText("the dog's name");
    dlg->confirmButton()->click();
  };
  page.startButton()->click();
  ASSERT_EQ(engine->backups.size(), 1u);
  EXPECT_EQ(engine->backups[0].passwordTip, "the dog's name");
  EXPECT_EQ(engine->backups[0].appsWithoutData, std::set<std::string>{"com.example.chat"});
  EXPECT_TRUE(engine->backups[0].chosen.apps.count("com.example.chat"));
}

// Once the transfer has ended, the apps row lists the apps that failed, with their sizes.
TEST_F(Screens, AppsRowListsTheFailedAppsWithTheirSizes) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.selectAllBox()->click();  // everything off
  page.tiles()[1]->checkBox()->click();
  page.tiles()[11]->checkBox()->click();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  auto* screen = page.transportView();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->rowViews().size(), 2u);  // messages, apps
  engine->item("com.example.chat", VLEngineFailed);
  ASSERT_TRUE(
      bkui::spinUntil([&] { return screen->rowViews()[1]->detailLabel()->text() != L("IDS_BACKUP_WAITINGFOR"); }));
  EXPECT_FALSE(screen->rowViews()[1]->detailToggle()->isVisibleTo(screen));  // only after the end
  engine->finished({"sms", "com.tavik.notes"}, {"com.example.chat"});
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
  EXPECT_FALSE(screen->rowViews()[0]->detailToggle()->isVisibleTo(screen));
  ASSERT_TRUE(screen->rowViews()[1]->detailToggle()->isVisibleTo(screen));
  EXPECT_EQ(screen->rowViews()[1]->detailToggle()->text(), L("IDS_BACKUP_RESTORE_SHOW_DETAIL"));
  EXPECT_EQ(screen->rowViews()[1]->detailToggle()->property("image").toString(), "icon_unfold");
  EXPECT_FALSE(screen->rowViews()[1]->detailToggle()->icon().isNull());
  EXPECT_TRUE(screen->failedAppViews().empty());
  screen->rowViews()[1]->detailToggle()->click();
  ASSERT_EQ(screen->failedAppViews().size(), 1u);
  EXPECT_EQ(screen->failedAppViews()[0]->nameLabel()->text(), "Chat");
  EXPECT_EQ(screen->failedAppViews()[0]->detailLabel()->text(), "0.06MB");
  EXPECT_EQ(screen->failedAppViews()[0]->resultLabel()->objectName(), "icon_no");
  EXPECT_EQ(screen->rowViews()[1]->detailToggle()->text(), L("IDS_BACKUP_RESTORE_HIDE_DETAIL"));
  EXPECT_EQ(screen->rowViews()[1]->detailToggle()->property("image").toString(), "icon_foldaway");
  screen->rowViews()[1]->detailToggle()->click();
  EXPECT_TRUE(screen->failedAppViews().empty());
}

// An app whose data went (the engine marks it succeeded) but whose own final report failed it
// counts as failed on the apps row, as the failed-app list shows it, never as completed too.
TEST_F(Screens, AnAppThatSucceededAndThenFailedCountsFailedOnItsRow) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.selectAllBox()->click();  // everything off
  page.tiles()[11]->checkBox()->click();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  auto* screen = page.transportView();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->rowViews().size(), 1u);
  engine->item("com.example.chat", VLEngineSucceeded);  // its data fragment
  engine->item("com.tavik.notes", VLEngineSucceeded);
  engine->item("com.example.chat", VLEngineFailed);  // its own report
  engine->item("com.example.chat", VLEngineSucceeded);  // a late fragment changes nothing
  engine->finished({"com.tavik.notes"}, {"com.example.chat"});
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
  const QString completed = L("IDS_COMMON_COMPLETED");
  EXPECT_EQ(screen->rowViews()[0]->detailLabel()->text(),
            QString("%1 1, %2 1").arg(completed, L("IDS_BACKUP_BACKUPFAILURE")));
  EXPECT_EQ(screen->resultLabel()->text(), L("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(0).arg(1));
  screen->rowViews()[0]->detailToggle()->click();
  ASSERT_EQ(screen->failedAppViews().size(), 1u);
  EXPECT_EQ(screen->failedAppViews()[0]->nameLabel()->text(), "Chat");
}

// Apps count as apps whatever their packages are called: six apps, one of them "picture" and one
// "video", reach the apps row (never a media row), and the failed ones are listed with the sizes
// their sheet showed.
TEST_F(Screens, AppsNamedLikeACategoryCountAsApps) {
  using K = VLPhoneModuleEntry;
  engine->modules.modules = {{K::App, "picture", "Picture Frame", 1, 2'097'152, 0, true, false},
                             {K::App, "video", "Video Cut", 1, 1'048'576, 0, true, false},
                             {K::App, "com.a.one", "One", 1, 100'000, 0, true, false},
                             {K::App, "com.a.two", "Two", 1, 100'000, 0, true, false},
                             {K::App, "com.a.three", "Three", 1, 100'000, 0, true, false},
                             {K::App, "com.a.four", "Four", 1, 100'000, 0, true, false}};
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  ASSERT_EQ(page.presenter().tiles()[11].items.size(), 6u);
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  auto* screen = page.transportView();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->rowViews().size(), 1u);
  for (const char* ok : {"picture", "com.a.one", "com.a.two"}) engine->item(ok, VLEngineSucceeded);
  for (const char* failed : {"video", "com.a.three", "com.a.four"}) engine->item(failed, VLEngineFailed);
  engine->finished({"picture", "com.a.one", "com.a.two"}, {"video", "com.a.three", "com.a.four"});
  ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
  EXPECT_EQ(screen->rowViews()[0]->detailLabel()->text(),
            QString("%1 3, %2 3").arg(L("IDS_COMMON_COMPLETED"), L("IDS_BACKUP_BACKUPFAILURE")));
  screen->rowViews()[0]->detailToggle()->click();
  std::vector<std::pair<QString, QString>> listed;
  for (auto* row : screen->failedAppViews()) listed.emplace_back(row->nameLabel()->text(), row->detailLabel()->text());
  EXPECT_EQ(listed, (std::vector<std::pair<QString, QString>>{
                        {"Video Cut", "1.00MB"}, {"Three", "0.10MB"}, {"Four", "0.10MB"}}));
}

// The failures the engine and the phone announce turn the transfer screen failed with their
// text, a finished one too; the service's state report shows nothing kept and every row failed
// unless it says the service is ready or the screen has already failed.
TEST_F(Screens, AnnouncedFailuresTurnTheTransferScreenFailed) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  page.selectAllBox()->click();
  page.tiles()[0]->checkBox()->click();
  page.tiles()[1]->checkBox()->click();
  struct Case {
    const char* name;
    bool finishedFirst;  // the run has ended well before the notice comes
    QString result;
  };
  const QString nothingKept = L("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(0).arg(2);
  const Case cases[] = {
      {"BACKUP_FILEFAILURE_NOTIFICATION", true, L("IDS_BACKUP_FILEFAILURE")},
      {"BACKUP_FILEFAILURE_NOTIFICATION", false, L("IDS_BACKUP_FILEFAILURE")},
      {"BACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION", false, L("IDS_BACKUP_NOTENOUGHSPACE_TIP")},
      {"BACKUP_SERVICEDEAD_NOTIFICATION", true, L("IDS_BACKUP_PROCESSBEENSTOPPED")},
      {"RESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION", true, L("IDS_BACKUP_FILEDOESNOTEXIST")},
      {"BACKUP_SERVICEBUSY_NOTIFICATION", true, nothingKept},
      {"BACKUP_SERVICEBUSY_NOTIFICATION", false, nothingKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.finishedFirst ? " after the end" : " while running"));
    alerts.clear();
    modal = setPassword("Abcdef12", "Abcdef12");
    page.startButton()->click();
    auto* screen = page.transportView();
    ASSERT_NE(screen, nullptr);
    engine->item("contact", VLEngineSucceeded);
    if (c.finishedFirst) {
      engine->finished({"contact", "sms"}, {});
      ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 3; }));
    }
    const bool busyReport = std::string(c.name) == "BACKUP_SERVICEBUSY_NOTIFICATION";
    if (busyReport) {
      engine->announce(c.name, 0);  // the service is ready: nothing happens
      ASSERT_TRUE(bkui::drainMainQueue());
      EXPECT_EQ(screen->state(), c.finishedFirst ? 3u : 2u);
    }
    engine->announce(c.name, busyReport ? std::optional<int32_t>(6) : std::nullopt);
    ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
    EXPECT_EQ(screen->resultLabel()->text(), c.result);
    for (auto* row : screen->rowViews()) EXPECT_EQ(row->resultLabel()->objectName(), "icon_no");
    EXPECT_EQ(screen->bottomButton()->text(), L("IDS_COMMON_FULFIL"));
    // A second report of the service's state on the failed screen, and a report without its
    // record, change nothing.
    engine->announce("BACKUP_SERVICEBUSY_NOTIFICATION", 1);
    engine->announce("BACKUP_SERVICEBUSY_NOTIFICATION");
    ASSERT_TRUE(bkui::drainMainQueue());
    EXPECT_EQ(screen->resultLabel()->text(), c.result);
    EXPECT_TRUE(alerts.empty());
    if (!c.finishedFirst) {
      // The run's own error still comes; the engine is reset, and a service state without a
      // meaning shows no alert.
      const int cancels = engine->cancels;
      engine->error("备份服务异常", 6);
      ASSERT_TRUE(bkui::spinUntil([&] { return engine->cancels == cancels + 1; }));
      ASSERT_TRUE(bkui::drainMainQueue());
      EXPECT_TRUE(alerts.empty());
      EXPECT_EQ(screen->resultLabel()->text(), c.result);
    }
    screen->bottomButton()->click();
    ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView() == nullptr; }));
  }
  // With no transfer on screen, a notice changes nothing (and the next transfer starts clean).
  engine->announce("BACKUP_FILEFAILURE_NOTIFICATION");
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  ASSERT_TRUE(bkui::drainMainQueue());
  EXPECT_EQ(page.transportView()->state(), 2u);
  engine->finished({"contact", "sms"}, {});
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView()->state() == 3; }));
}

// A restore's screen hears the same notices, with the restore's own texts; the record without its
// "info.xml" still gets the page's alert from the run's error.
TEST_F(Screens, AnnouncedFailuresTurnTheRestoreScreenFailed) {
  struct Case {
    const char* name;
    QString result;
  };
  const Case cases[] = {
      {"BACKUP_SERVICEDEAD_NOTIFICATION", L("IDS_BACKUP_RECOVERY_RESULT_FAILURE")},
      {"RESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION", L("IDS_BACKUP_FILEDOESNOTEXIST")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts.clear();
    VLRestorePage page(engine);
    page.show();
    page.presenter().setRecords({bkui::makeRecord((folder / "r").string(), {{0, 3}, {1, 2}})});
    page.restoreButton()->click();
    auto* screen = page.transportView();
    ASSERT_NE(screen, nullptr);
    engine->announce(c.name);
    ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 4; }));
    EXPECT_EQ(screen->resultLabel()->text(), c.result);
    engine->error("VLBackupManager", 6, kRecordInfoXmlMissing);
    ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 1; }));
    EXPECT_EQ(alerts[0], L("IDS_BACKUP_FILEDOESNOTEXIST"));
    EXPECT_EQ(screen->resultLabel()->text(), c.result);
  }
}

// The restore list names each record as its description does (time, phone, model); the prompt
// shows the record's hint and can be cancelled.
TEST_F(Screens, RestoreListNamesTheRecordAndThePromptShowsItsHint) {
  VLRestorePage page(engine);
  page.show();
  auto r = encryptedRecord(folder / "Tavik T1_2026-05-01 10.00.00", "Right123");
  r->suggestName = "2026-05-01 10:00 Tavik  (T1 Pro)";
  r->currentBackupTempModel = std::make_shared<VLBackupTempModel>();
  r->currentBackupTempModel->headerinfo = std::make_shared<VLBackupHeader>();
  r->currentBackupTempModel->headerinfo->pwdtip = "the dog's name";
  page.presenter().setRecords({r});
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 1);
  EXPECT_TRUE(page.recordList()->topLevelItem(0)->text(0).startsWith("2026-05-01 10:00 Tavik  (T1 Pro)\n"));
  bool prompted = false;
  modal = [&](QDialog* d) {
    auto* p = dynamic_cast<VLInputPwdViewController*>(d);
    ASSERT_NE(p, nullptr);
    prompted = true;
    EXPECT_EQ(p->tipLabel()->text(), L("IDS_MESSAGEBOX_PASSWORDHINT") + ": the dog's name");
    ASSERT_TRUE(p->cancelButton()->isVisibleTo(p));
    p->passwordField()->setText("Right123");
    p->cancelButton()->click();
  };
  page.restoreButton()->click();
  EXPECT_TRUE(prompted);
  EXPECT_TRUE(engine->restores.empty());
  EXPECT_EQ(page.transportView(), nullptr);
}

// A record made on another phone: the keychain tip shows and its keychain cannot be chosen.
TEST_F(Screens, KeychainOfAnotherPhonesRecordShowsTheTipAndCannotBeChosen) {
  VLBackFileManager::sharedManager().setPhoneProvider([] { return VLBackupPhone{"SERIAL-1", "Tavik T1", "T1"}; });
  VLRestorePage page(engine);
  page.show();
  auto other = bkui::makeRecord((folder / "other").string(), {{0, 3}, {10, 2}});
  auto own = bkui::makeRecord((folder / "own").string(), {{0, 3}, {10, 2}});
  own->isCurrentDeviceRecord = true;
  for (const auto& [rec, fromOther] : {std::pair{other, true}, std::pair{own, false}}) {
    SCOPED_TRACE(fromOther);
    page.presenter().setRecords({rec});
    ASSERT_EQ(page.detailTiles().size(), 2u);
    EXPECT_EQ(page.keychainTipLabel()->isVisibleTo(&page), fromOther);
    EXPECT_EQ(page.keychainTipLabel()->text(), L("IDS_RESTORE_KEYCHAIN_TIP"));
    auto* keychain = page.detailTiles()[1];
    EXPECT_EQ(keychain->category(), 10u);
    EXPECT_EQ(keychain->checkBox()->isEnabled(), !fromOther);
    EXPECT_EQ(keychain->checkBox()->isChecked(), !fromOther);
    // The record holds keys: the tile says they cannot come back here, not that there are none.
    EXPECT_EQ(keychain->countLabel()->text(), fromOther ? L("IDS_BACKUP_KEYCHAIN_OTHER_PHONE") : QString("2"));
    EXPECT_EQ(page.presenter().categoryChosen(10), !fromOther);
    EXPECT_TRUE(page.presenter().categoryChosen(0));
  }
  // Only a keychain, from another phone: listed but not picked, and nothing can be restored.
  page.presenter().setRecords({bkui::makeRecord((folder / "keys").string(), {{10, 2}})});
  EXPECT_EQ(page.recordList()->topLevelItemCount(), 1);
  EXPECT_EQ(page.presenter().current(), -1);
  page.recordList()->topLevelItem(0)->setExpanded(true);
  ASSERT_NE(page.detailOf(0), nullptr);
  EXPECT_TRUE(page.detailOf(0)->keychainTip()->isVisibleTo(&page));
  EXPECT_FALSE(page.detailOf(0)->tiles()[0]->checkBox()->isEnabled());
  EXPECT_FALSE(page.restoreButton()->isEnabled());
  VLBackFileManager::sharedManager().setPhoneProvider(nullptr);
}

// Folders that cannot be removed keep their rows, and the result says how many went.
TEST_F(Screens, DeletingRecordsThatCannotAllBeRemovedSaysHowManyWent) {
  VLRestorePage page(engine);
  page.show();
  const auto a = encryptedRecord(folder / "a", "Right123");
  const auto b = encryptedRecord(folder / "b", "Right123");
  const auto gone = encryptedRecord(folder / "c", "Right123");
  fs::remove_all(gone->folderPath);  // cannot be removed: it is no longer there
  page.presenter().setRecords({a, b, gone});
  for (int i = 0; i < 3; ++i) page.recordList()->topLevelItem(i)->setCheckState(0, Qt::Checked);
  alertAnswer = 0;
  page.deleteButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 2; }));
  EXPECT_EQ(alerts[1],
            L("IDS_COMMON_DELETEFAILED") + "\n" + L("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(2).arg(1));
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 1);
  EXPECT_EQ(page.recordList()->topLevelItem(0)->data(0, Qt::UserRole).toString().toStdString(), gone->folderPath);
  EXPECT_FALSE(fs::exists(a->folderPath));
  EXPECT_FALSE(fs::exists(b->folderPath));
}

// The main window keeps its size when the restore page first shows, whatever the records' names
// and folders.
TEST_F(Screens, RestorePageKeepsItsWindowsSize) {
  const std::string longName(180, 'x');
  auto r = bkui::makeRecord((folder / ("Tavik T1 " + longName)).string(),
                            {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}, {10, 2}, {11, 9}, {12, 3}});
  r->suggestName = "2026-05-01 10:00 " + longName + "  (T1)";
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* tab = new VLBackupAndRestoreController(engine);
  layout->addWidget(tab);
  window.resize(1046, 647);
  window.show();
  ASSERT_TRUE(loaded(*tab->backupPage()));
  QApplication::processEvents();
  ASSERT_EQ(window.size(), QSize(1046, 647));
  tab->showPage(1);
  tab->restorePage()->presenter().setRecords({r});
  QApplication::processEvents();
  EXPECT_EQ(window.size(), QSize(1046, 647));
  EXPECT_LE(tab->minimumSizeHint().width(), 1046);
}

TEST_F(Screens, RestoreAskThePasswordAndLocksOut) {
  VLRestorePage page(engine);
  page.show();
  page.presenter().setRecords({encryptedRecord(folder / "Tavik_2026-05-01 10.00.00", "Right123")});
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 1);
  ASSERT_EQ(page.detailTiles().size(), 3u);
  struct Case {
    const char* typed;
    bool restores;
    bool lockedAfter;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 4; ++i) cases.push_back({"wrong", false, false});
  cases.push_back({"wrong", false, true});   // the fifth wrong try locks
  cases.push_back({"Right123", false, true});  // locked: the right one is not even tried
  QString prompt;
  bool locked = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    modal = [&](QDialog* d) {
      auto* p = dynamic_cast<VLInputPwdViewController*>(d);
      ASSERT_NE(p, nullptr);
      p->passwordField()->setText(c.typed);
      p->confirmButton()->click();
      prompt = p->promptLabel()->text();
      locked = !p->confirmButton()->isEnabled();
      if (locked) {
        EXPECT_EQ(p->confirmButton()->text().toULongLong(), p->restTime());
      }
      if (p->result() != QDialog::Accepted) p->reject();
    };
    page.restoreButton()->click();
    EXPECT_EQ(engine->restores.size(), c.restores ? 1u : 0u);
    EXPECT_EQ(locked, c.lockedAfter);
    if (std::string(c.typed) == "wrong") {
      EXPECT_EQ(prompt, L("IDS_MESSAGEBOX_PASSWORDERROR"));
    }
  }
  EXPECT_EQ(VLPasswordLockout::read("UNUSE_TIME"), 60);  // kept across prompts

  // The lock runs down in an open prompt; then the right password restores.
  modal = [&](QDialog* d) {
    auto* p = dynamic_cast<VLInputPwdViewController*>(d);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->confirmButton()->isEnabled());
    while (p->restTime() > 0) p->cannotUseTime();
    EXPECT_TRUE(p->confirmButton()->isEnabled());
    // Typed while it shows, the password goes as one typed hidden.
    p->revealButton()->trigger();
    EXPECT_EQ(p->passwordField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(p->revealButton()->objectName(), "icon_eyes_show");
    p->passwordField()->setText("Right123");
    p->confirmButton()->click();
  };
  page.restoreButton()->click();
  ASSERT_EQ(engine->restores.size(), 1u);
  EXPECT_EQ(engine->restores[0].password.text(), "Right123");
  EXPECT_EQ(VLPasswordLockout::read("ERROR_TIMES"), 0);
  ASSERT_NE(page.transportView(), nullptr);
  EXPECT_EQ(page.transportView()->rowViews().size(), 3u);
  engine->finished({"contact", "sms", "calllog"}, {});
  ASSERT_TRUE(bkui::spinUntil([&] { return page.transportView()->state() == 3; }));
}

TEST_F(Screens, DeleteARecord) {
  VLRestorePage page(engine);
  page.show();
  const auto a = encryptedRecord(folder / "Tavik_2026-05-01 10.00.00", "Right123");
  const auto b = encryptedRecord(folder / "Tavik_2026-05-01 10.00.00 (2)", "Right123");
  page.presenter().setRecords({a, b});
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 2);
  EXPECT_FALSE(page.deleteButton()->isEnabled());
  page.recordList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(page.deleteButton()->isEnabled());
  alertAnswer = 1;  // cancel
  page.deleteButton()->click();
  ASSERT_EQ(alerts.size(), 1u);  // the question was asked and answered
  EXPECT_EQ(page.recordList()->topLevelItemCount(), 2);
  EXPECT_TRUE(fs::exists(a->folderPath));
  alertAnswer = 0;
  page.deleteButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.recordList()->topLevelItemCount() == 1; }));
  EXPECT_EQ(page.recordList()->topLevelItem(0)->data(0, Qt::UserRole).toString().toStdString(), b->folderPath);
  EXPECT_FALSE(fs::exists(a->folderPath));
  EXPECT_TRUE(fs::exists(b->folderPath));
}

TEST_F(Screens, RestoreSheetNarrowsAppsAndPicturesAndShowsThePictures) {
  platform::installQtThumbnailDecoder();
  engine->acceptsHap = true;
  // A record without a password, outside the backup folder: two apps, two red pictures in one
  // folder and a blue one in another.
  const fs::path dir = folder.parent_path() / "sheet_record";
  fs::create_directories(dir / "picture/storage/DCIM");
  fs::create_directories(dir / "picture/storage/Pictures");
  std::ofstream(dir / "backupinfo.ini") << "[overview]\r\napp_info=com.a.one,com.b.two\r\n";
  for (const char* f : {"com.a.one.apk", "com.b.two.apk"}) std::ofstream(dir / f) << "x";
  for (const char* name : {"DCIM/red.png", "DCIM/red2.png", "Pictures/blue.png"}) {
    QImage img(40, 40, QImage::Format_RGB32);
    img.fill(name[0] == 'D' ? Qt::red : Qt::blue);
    ASSERT_TRUE(img.save(QString::fromStdString((dir / "picture/storage" / name).string()), "PNG"));
  }
  VLRestorePage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().phoneAcceptsHap(); }));
  page.presenter().setRecords({bkui::makeRecord(dir.string(), {{11, 2}})});
  auto tile = [&](uint64_t category) -> VLCategoryTile* {
    for (auto* t : page.detailTiles())
      if (t->category() == category) return t;
    return nullptr;
  };
  ASSERT_NE(tile(6), nullptr);
  ASSERT_NE(tile(11), nullptr);
  ASSERT_TRUE(tile(6)->moreButton()->isEnabled());

  // Pictures: one row per folder, named by it with its count and showing its first file; only the
  // red folder is kept.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    EXPECT_EQ(sheet->rowBoxes()[0]->text(), "DCIM");
    EXPECT_EQ(sheet->rowBoxes()[1]->text(), "Pictures");
    // The pictures are drawn off the main thread and come in while the sheet is open.
    ASSERT_TRUE(bkui::spinUntil([&] { return sheet->picturesPending() == 0; }));
    for (size_t i = 0; i < 2; ++i) {
      const QImage shown = sheet->rowPicture(i);
      ASSERT_FALSE(shown.isNull());
      EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), i == 0 ? QColor(Qt::red) : QColor(Qt::blue));
      auto* count = sheet->rowBoxes()[i]->parentWidget()->findChild<QLabel*>("subtitle");
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count->text(), i == 0 ? "2" : "1");
    }
    sheet->rowBoxes()[1]->click();
    sheet->okButton()->click();
  };
  tile(6)->moreButton()->click();
  // Apps: the second one only.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    sheet->rowBoxes()[0]->click();
    sheet->okButton()->click();
  };
  tile(11)->moreButton()->click();
  bool shownOneOfTwo = false;
  for (auto* l : tile(6)->findChildren<QLabel*>()) shownOneOfTwo |= l->text().startsWith("2/3");
  EXPECT_TRUE(shownOneOfTwo);

  page.restoreButton()->click();
  ASSERT_EQ(engine->restores.size(), 1u);
  const auto& plan = engine->restores[0];
  EXPECT_EQ(plan.chosen, (VLModuleChoice{.apps = {"com.b.two"}, .mediaTypes = {6}}));
  // The chosen folder goes back with every file in it.
  EXPECT_EQ(plan.mediaSelection,
            (std::map<int, std::vector<std::string>>{{6,
                                                      {(dir / "picture/storage/DCIM/red.png").string(),
                                                       (dir / "picture/storage/DCIM/red2.png").string()}}}));
}

// The restore sheet of apps: an app box and a data box per app (the data box live only when
// the record holds the app's data), the all-apps and all-app-data boxes; the data left out
// reaches the plan.
TEST_F(Screens, RestoreSheetChoosesEachAppsDataAndThePlanCarriesIt) {
  engine->acceptsHap = true;
  const fs::path dir = folder.parent_path() / "apps_record";
  fs::create_directories(dir);
  VLBackupTempModel m;
  m.overview = std::make_shared<VLBackupOverview>();
  m.overview->app_infos = std::vector<std::string>{};
  // Two apps with their data in the record, and one whose declared data is not there.
  for (const auto& [pkg, name, data, held] : {std::tuple{"com.a.one", "One", 30720, true},
                                             std::tuple{"com.b.two", "Two", 10240, true},
                                             std::tuple{"com.c.bare", "Bare", 5000, false}}) {
    auto a = std::make_shared<VLAppInfo>();
    a->app_package = pkg;
    a->app_name = name;
    a->apk_size = 61440;
    a->db_size = static_cast<uint64_t>(data);
    a->is_have_db = true;
    a->setBackupStatus(VLBackupItemStatusSucceeded);
    m.apps.push_back(a);
    m.overview->app_infos->push_back(pkg);
    std::ofstream(dir / (std::string(pkg) + ".apk")) << "apk";
    if (held) std::ofstream(dir / (std::string(pkg) + ".tar")) << "data";
  }
  ASSERT_TRUE(m.saveFreshIniAs((dir / "backupinfo.ini").string()));
  VLRestorePage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return page.presenter().phoneAcceptsHap(); }));
  page.presenter().setRecords({bkui::makeRecord(dir.string(), {{11, 3}})});
  VLCategoryTile* apps = nullptr;
  for (auto* t : page.detailTiles())
    if (t->category() == 11) apps = t;
  ASSERT_NE(apps, nullptr);

  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->allAppsBox(), nullptr);
    ASSERT_NE(sheet->allAppDataBox(), nullptr);
    EXPECT_FALSE(sheet->selectAllBox()->isVisibleTo(sheet));
    ASSERT_EQ(sheet->rowBoxes().size(), 3u);
    ASSERT_EQ(sheet->dataBoxes().size(), 3u);
    // Every app with its data as the record is picked.
    EXPECT_TRUE(sheet->allAppsBox()->isChecked() && sheet->allAppsBox()->isEnabled());
    EXPECT_TRUE(sheet->allAppDataBox()->isChecked() && sheet->allAppDataBox()->isEnabled());
    EXPECT_TRUE(sheet->rowBoxes()[0]->text().endsWith("60K")) << sheet->rowBoxes()[0]->text().toStdString();
    EXPECT_TRUE(sheet->dataBoxes()[0]->text().endsWith("30K")) << sheet->dataBoxes()[0]->text().toStdString();
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(sheet->dataBoxes()[i]->isEnabled() && sheet->dataBoxes()[i]->isChecked()) << i;
    EXPECT_FALSE(sheet->dataBoxes()[2]->isEnabled() || sheet->dataBoxes()[2]->isChecked());
    bool named = false;
    for (auto* l : sheet->rowBoxes()[0]->parentWidget()->findChildren<QLabel*>()) named |= l->text() == "One";
    EXPECT_TRUE(named);
    // Two without its data: still chosen, the all-app-data box goes off.
    sheet->dataBoxes()[1]->click();
    EXPECT_TRUE(sheet->rowBoxes()[1]->isChecked());
    EXPECT_FALSE(sheet->dataBoxes()[1]->isChecked());
    EXPECT_TRUE(sheet->allAppsBox()->isChecked());
    EXPECT_FALSE(sheet->allAppDataBox()->isChecked());
    // One's app box off leaves One out; its data box brings it back with its data.
    sheet->rowBoxes()[0]->click();
    EXPECT_FALSE(sheet->allAppsBox()->isChecked());
    sheet->dataBoxes()[0]->click();
    EXPECT_TRUE(sheet->rowBoxes()[0]->isChecked() && sheet->dataBoxes()[0]->isChecked());
    EXPECT_TRUE(sheet->allAppsBox()->isChecked());
    sheet->okButton()->click();
  };
  apps->moreButton()->click();
  EXPECT_EQ(page.presenter().appsWithoutData(), std::set<std::string>{"com.b.two"});
  // The sheet opened again shows that choice; leaving it with the back button keeps it.
  modal = [](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->dataBoxes().size(), 3u);
    EXPECT_TRUE(sheet->dataBoxes()[0]->isChecked());
    EXPECT_FALSE(sheet->dataBoxes()[1]->isChecked());
    EXPECT_TRUE(sheet->rowBoxes()[1]->isChecked());
    EXPECT_FALSE(sheet->allAppDataBox()->isChecked());
    sheet->allAppDataBox()->click();
    d->reject();
  };
  apps->moreButton()->click();

  page.restoreButton()->click();
  ASSERT_EQ(engine->restores.size(), 1u);
  EXPECT_TRUE(engine->restores[0].chosen.everything()) << "every app goes back";
  EXPECT_EQ(engine->restores[0].appsWithoutData, std::set<std::string>{"com.b.two"});

  engine->finished({"com.a.one", "com.b.two", "com.c.bare"}, {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
  page.presenter().closeTransfer();
  // The tile's box stands for every app with its data (unticked, the record's one category, it
  // leaves no record picked; ticked again, it picks the record with every app).
  apps->checkBox()->click();
  EXPECT_EQ(page.presenter().current(), -1);
  apps->checkBox()->click();
  EXPECT_EQ(page.presenter().current(), 0);
  EXPECT_TRUE(page.presenter().categoryChosen(11));
  EXPECT_TRUE(page.presenter().appsWithoutData().empty());
}

TEST_F(Screens, BackupSheetShowsThePhonesThumbnailOfEachFolderWhenItComes) {
  engine->media[6] = {{"/storage/emulated/0/DCIM/Camera/IMG_1.jpg", 10},
                      {"/storage/emulated/0/DCIM/Camera/IMG_2.jpg", 10},
                      {"/storage/emulated/0/Pictures/x.png", 10}};
  // The phone has a thumbnail of the camera folder's first file only.
  QImage red(20, 10, QImage::Format_RGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && red.save(&buffer, "PNG"));
  engine->thumbnails["/storage/emulated/0/DCIM/Camera/IMG_1.jpg"] = std::vector<uint8_t>(png.begin(), png.end());
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  const QImage icon = VLBackupIcon(vlbackup::categoryIcon(6), 28);
  bool arrived = false;
  modal = [&](QDialog* d) {
    auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rowBoxes().size(), 2u);
    // The category's icon until the thumbnail comes; a folder without one keeps it.
    EXPECT_EQ(sheet->rowPicture(0).convertToFormat(icon.format()), icon);
    arrived = bkui::spinUntil([&] { return sheet->rowPicture(0).pixelColor(14, 14) == QColor(Qt::red); });
    EXPECT_EQ(sheet->rowPicture(1).convertToFormat(icon.format()), icon);
    sheet->reject();
  };
  page.openSheet(6);
  EXPECT_TRUE(arrived);
}

TEST_F(Screens, TabSwitchesPagesAndStaysWhileBusy) {
  VLBackupAndRestoreController tab(engine);
  EXPECT_EQ(engine->moduleLoads, 0);  // built hidden, as the main page builds it: the phone is not asked
  tab.show();
  ASSERT_TRUE(loaded(*tab.backupPage()));
  EXPECT_EQ(engine->moduleLoads, 1);
  // Entering the page again, and its Refresh, read the phone again: a video added on the phone
  // since is offered (and backed up) with the rest.
  engine->media[8] = {{"/sdcard/DCIM/Camera/new.mp4", 300'000'000}};
  tab.showPage(1);
  tab.showPage(0);
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  EXPECT_EQ(engine->moduleLoads, 2);
  EXPECT_EQ(tab.backupPage()->presenter().tiles()[8].selectedCount(), 1u);
  engine->media[8].push_back({"/sdcard/DCIM/Camera/newer.mp4", 100'000'000});
  tab.backupPage()->refreshButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  EXPECT_EQ(engine->moduleLoads, 3);
  EXPECT_EQ(tab.backupPage()->presenter().tiles()[8].selectedCount(), 2u);
  // A list that fails while another page shows is read again, with its alert, as the page shows.
  engine->modules.error = VLBackupError{"备份能力状态有误", 3, "no backup app"};
  tab.backupPage()->reloadModules();
  tab.showPage(1);
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  EXPECT_TRUE(alerts.empty());
  alertAnswer = 1;  // Cancel
  tab.showPage(0);
  ASSERT_TRUE(bkui::spinUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts.back(), L("IDS_NEED_INSTALL_BACKUP_SERVICE"));
  EXPECT_EQ(engine->moduleLoads, 5);
  engine->modules = bkui::sampleModules();
  alerts.clear();
  std::vector<bool> controlStates;
  auto token = VLNotify::observe(VLNotify::kControlStateChanged, [&](const VLNotify::Note& n) {
    controlStates.push_back(n.object.toBool().value_or(true));
  });
  tab.tabButton(1)->click();
  EXPECT_EQ(tab.currentPage(), 1);
  // The tab stays put while the restore page reads its records.
  EXPECT_FALSE(tab.tabButton(0)->isEnabled());
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.restorePage()->presenter().loading(); }));
  tab.tabButton(0)->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().loading(); }));
  modal = setPassword("Abcdef12", "Abcdef12");
  tab.backupPage()->startButton()->click();
  EXPECT_FALSE(tab.tabButton(1)->isEnabled());
  tab.showPage(1);
  EXPECT_EQ(tab.currentPage(), 0);
  ASSERT_FALSE(controlStates.empty());
  EXPECT_FALSE(controlStates.back());
  engine->finished({"contact", "sms", "calllog", "calendar", "qzKeyChain", "com.tavik.notes", "com.example.chat",
                    "wificonfig", "setting"},
                   {});
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.backupPage()->presenter().busy(); }));
  tab.backupPage()->transportView()->bottomButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return tab.tabButton(1)->isEnabled(); }));
  EXPECT_TRUE(controlStates.back());
}

// The main page holds the tab hidden beside its other pages in a window of a set size: showing
// the backup page keeps that size, the tiles take the columns the width gives and scroll.
TEST_F(Screens, BackupPageKeepsItsWindowsSize) {
  const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
  for (const QSize size : {QSize(1046, 647), QSize(560, 400)}) {
    SCOPED_TRACE(size.width());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new QStackedWidget(&window);
    layout->addWidget(stack);
    stack->addWidget(new QLabel("photos"));
    auto* tab = new VLBackupAndRestoreController(engine);
    stack->addWidget(tab);
    window.resize(size);
    window.show();
    QApplication::processEvents();
    stack->setCurrentWidget(tab);
    ASSERT_TRUE(loaded(*tab->backupPage()));
    QApplication::processEvents();
    EXPECT_EQ(window.size(), size);
    EXPECT_LE(window.width(), std::max(size.width(), screen.width()));
    EXPECT_LE(window.height(), std::max(size.height(), screen.height()));
    auto* flow = tab->backupPage()->tileFlow();
    EXPECT_EQ(flow->width(), flow->parentWidget()->width());  // no room asked past the view's width
    int bottom = 0;
    for (auto* tile : tab->backupPage()->tiles()) {
      EXPECT_GE(tile->x(), 0);
      EXPECT_LE(tile->geometry().right(), flow->width() - 1);
      bottom = std::max(bottom, tile->geometry().bottom());
    }
    EXPECT_GE(flow->height(), bottom + 1);  // every row can be scrolled to
  }
}

TEST(TileFlow, ColumnsFollowTheWidth) {
  VLTileFlow flow(QSize(100, 50), 10, 5);
  for (int i = 0; i < 13; ++i) flow.addTile(new QWidget);
  struct Case {
    int width, columns, height;
  };
  for (const Case& c : {Case{50, 1, 13 * 50 + 12 * 10}, Case{209, 1, 13 * 50 + 12 * 10}, Case{210, 2, 7 * 50 + 6 * 10},
                        Case{540, 5, 3 * 50 + 2 * 10}, Case{2000, 5, 3 * 50 + 2 * 10}}) {
    EXPECT_EQ(flow.columnsFor(c.width), c.columns) << c.width;
    EXPECT_EQ(flow.heightForWidth(c.width), c.height) << c.width;
  }
}

// A restore row of pictures shows the record's file, filling the icon with the longer side cut
// off; any row without a picture to make keeps its category's icon.
TEST_F(Screens, RestoredPicturesFillTheirRowsAndTheRestKeepTheIcon) {
  platform::installQtThumbnailDecoder();
  // 90 by 30, red in its middle third and blue at the sides: the thumbnail is the whole picture
  // drawn at 100 by 100, which the row shows at its icon's size.
  QImage wide(90, 30, QImage::Format_RGB32);
  wide.fill(Qt::blue);
  for (int y = 0; y < 30; ++y)
    for (int x = 30; x < 60; ++x) wide.setPixelColor(x, y, Qt::red);
  const fs::path picture = folder / "IMG_0001.png";
  ASSERT_TRUE(wide.save(QString::fromStdString(picture.string()), "PNG"));
  const fs::path notAPicture = folder / "IMG_0002.jpg";
  std::ofstream(notAPicture) << "not a picture";

  VLSelectableItem restored;
  restored.restoredFile = picture.string();
  const QImage shown = VLSelectionRowPicture(6, restored, 30);
  ASSERT_EQ(shown.size(), QSize(30, 30));
  for (const auto& [point, colour] : {std::pair{QPoint(2, 2), QColor(Qt::blue)}, std::pair{QPoint(15, 15), QColor(Qt::red)},
                                       std::pair{QPoint(27, 27), QColor(Qt::blue)}}) {
    const QColor c = shown.pixelColor(point);
    EXPECT_LT(std::abs(c.red() - colour.red()) + std::abs(c.blue() - colour.blue()), 40) << point.x() << "," << point.y();
  }

  struct Case {
    uint64_t category;
    std::string file;
  };
  for (const Case& c : {Case{6, ""}, Case{6, (folder / "missing.png").string()}, Case{6, notAPicture.string()},
                        Case{8, notAPicture.string()}, Case{7, picture.string()}, Case{9, picture.string()}}) {
    SCOPED_TRACE(c.category);
    SCOPED_TRACE(c.file);
    VLSelectableItem item;
    item.restoredFile = c.file;
    item.thumbnailSource = picture.string();  // a backup row's phone path is not read from this computer
    EXPECT_EQ(VLSelectionRowPicture(c.category, item, 28), VLBackupIcon(vlbackup::categoryIcon(c.category), 28));
  }
}

// Lets the page finish what it left for later (posted layouts, widgets it let go of): true once
// a mark queued behind all of that has come back.
bool pageSettled() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto marked = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(qApp, [marked] { *marked = true; }, Qt::QueuedConnection);
  return bkui::spinUntil([&] { return *marked; });
}

// A tick on the restore page and a closed sheet leave the outline where the user scrolled it: the
// next click lands on the tile the user sees.
TEST_F(Screens, RestoreTilesStayWhereTheUserScrolledThem) {
  VLRestorePage page(engine);
  page.resize(900, 420);
  page.show();
  const fs::path dir = folder / "many";
  fs::create_directories(dir / "picture/storage/DCIM");
  for (const char* f : {"a.jpg", "b.jpg"}) std::ofstream(dir / "picture/storage/DCIM" / f) << "x";
  page.presenter().setRecords(
      {bkui::makeRecord(dir.string(), {{0, 3}, {1, 40}, {2, 7}, {3, 2}, {4, 1}, {5, 6}, {12, 2}})});
  auto* bar = page.recordList()->verticalScrollBar();
  ASSERT_TRUE(pageSettled());
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int scrolled = bar->value();
  ASSERT_GT(scrolled, 0);
  VLCategoryTile* pictures = page.detailTiles().back();
  ASSERT_EQ(pictures->category(), 6u);
  VLRecordDetail* detail = page.detailOf(0);
  pictures->checkBox()->click();
  EXPECT_FALSE(page.presenter().categoryChosen(6));
  ASSERT_TRUE(pageSettled());
  EXPECT_EQ(bar->value(), scrolled);
  EXPECT_EQ(page.detailOf(0), detail);
  EXPECT_EQ(page.detailTiles().back(), pictures);  // the same tile, updated
  modal = [](QDialog* d) { static_cast<VLItemSelectionSheet*>(d)->okButton()->click(); };
  pictures->checkBox()->click();
  pictures->moreButton()->click();
  ASSERT_TRUE(pageSettled());
  EXPECT_EQ(bar->value(), scrolled);
  EXPECT_EQ(page.detailOf(0), detail);
  EXPECT_TRUE(pictures->checkBox()->isChecked());
}

// Records made in the same minute read apart: the list gives them their seconds, and the path
// above the tiles keeps the record folder's own name in view however narrow the page.
TEST_F(Screens, RecordsOfTheSameMinuteReadApart) {
  VLRestorePage page(engine);
  page.resize(760, 500);
  page.show();
  auto made = [&](const char* name, const char* time) {
    auto r = bkui::makeRecord((folder / "a_rather_long_folder_name_for_records" / name).string(), {{0, 3}});
    r->backupDate = VLBackFileManager::parseDate(time);
    r->suggestName = std::string(time).substr(0, 16) + " Tavik  (T1)";
    return r;
  };
  page.presenter().setRecords({made("Tavik T1_2026-05-01 10.00.48", "2026-05-01 10:00:48"),
                               made("Tavik T1_2026-05-01 10.00.05", "2026-05-01 10:00:05"),
                               made("Tavik T1_2026-05-01 09.59.00", "2026-05-01 09:59:00")});
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 3);
  EXPECT_TRUE(page.recordList()->topLevelItem(0)->text(0).startsWith("2026-05-01 10:00:48 Tavik  (T1)\n"));
  EXPECT_TRUE(page.recordList()->topLevelItem(1)->text(0).startsWith("2026-05-01 10:00:05 Tavik  (T1)\n"));
  EXPECT_TRUE(page.recordList()->topLevelItem(2)->text(0).startsWith("2026-05-01 09:59 Tavik  (T1)\n"));  // alone in its minute
  // Even to the second: the folder's name tells them apart.
  page.presenter().setRecords({made("x1", "2026-05-01 10:00:48"), made("x2", "2026-05-01 10:00:48")});
  EXPECT_TRUE(page.recordList()->topLevelItem(0)->text(0).contains("x1")) << page.recordList()->topLevelItem(0)->text(0).toStdString();
  EXPECT_TRUE(page.recordList()->topLevelItem(1)->text(0).contains("x2")) << page.recordList()->topLevelItem(1)->text(0).toStdString();

  page.presenter().setRecords({made("Tavik T1_2026-05-01 10.00.48", "2026-05-01 10:00:48")});
  auto* path = page.recordPathLabel();
  for (int width : {900, 300, 160}) {
    SCOPED_TRACE(width);
    path->resize(width, path->height());
    EXPECT_TRUE(path->shownText().endsWith("10.00.48")) << path->shownText().toStdString();
    EXPECT_LE(path->fontMetrics().horizontalAdvance(path->shownText()), width);
    EXPECT_EQ(path->toolTip(), QString::fromStdString(page.presenter().currentRecord()->folderPath));
  }
}

// The sheet's header boxes: the app boxes act only when some app of the restore can go to the
// phone; the all box is off and inactive once a system module cannot be restored by the phone.
TEST_F(Screens, SheetHeaderBoxesFollowWhatThePhoneCanTake) {
  const fs::path dir = folder / "header";
  fs::create_directories(dir);
  std::ofstream(dir / "backupinfo.ini") << "[overview]\r\nsystem_info=alarm,clock,weather\r\n"
                                           "app_info=com.b.hap\r\n[com.b.hap]\r\nis_hap_app=1\r\n"
                                           "[alarm]\r\nfile_size=2048\r\n";
  for (const char* f : {"alarm.db", "clock.db", "weather.db", "com.b.hap.hap"}) std::ofstream(dir / f) << "x";
  VLRestorePage page(engine);
  page.show();
  struct Case {
    const char* what;
    std::vector<std::string> phoneRestores;
    bool allBox;
  };
  const Case cases[] = {
      {"the phone restores every module", {"alarm", "clock", "weather"}, true},
      {"the phone has not said", {}, true},
      {"the phone cannot restore the clock", {"alarm", "weather"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLBackupSupportItems::setSupportItems(c.phoneRestores);
    page.presenter().setRecords({bkui::makeRecord(dir.string(), {{11, 1}, {12, 3}})});
    ASSERT_TRUE(page.presenter().categoryNarrowable(12));
    bool opened = false;
    modal = [&](QDialog* d) {
      auto* sheet = dynamic_cast<VLItemSelectionSheet*>(d);
      ASSERT_NE(sheet, nullptr);
      opened = true;
      ASSERT_EQ(sheet->rowBoxes().size(), 3u);
      EXPECT_EQ(sheet->selectAllBox()->isEnabled(), c.allBox);
      EXPECT_EQ(sheet->selectAllBox()->checkState(), c.allBox ? Qt::Checked : Qt::Unchecked);
      EXPECT_EQ(sheet->rowBoxes()[1]->isEnabled(), c.allBox);  // the clock's row
      QStringList alarmTexts;  // the alarm's row gives its size in the record
      for (auto* l : sheet->rowBoxes()[0]->parentWidget()->findChildren<QLabel*>()) alarmTexts << l->text();
      EXPECT_TRUE(alarmTexts.contains("2.0 KB")) << alarmTexts.join("|").toStdString();
      if (!c.allBox) {
        sheet->rowBoxes()[0]->click();  // the alarm off: the all box stays off
        EXPECT_EQ(sheet->selectAllBox()->checkState(), Qt::Unchecked);
        sheet->okButton()->click();
      } else {
        sheet->reject();
      }
    };
    page.presenter().setCategoryChosen(12, true);
    for (auto* t : page.detailTiles())
      if (t->category() == 12) t->moreButton()->click();
    EXPECT_TRUE(opened);
    if (!c.allBox) {
      // Only the weather goes back; the module the phone cannot take is not asked for.
      page.restoreButton()->click();
      ASSERT_FALSE(engine->restores.empty());
      EXPECT_EQ(engine->restores.back().chosen, VLModuleChoice{.systemModules = {"weather"}});
      page.presenter().closeTransfer();
    }
  }
  // The page asks the phone as it shows: its answer is what the sheet follows.
  {
    std::lock_guard l(engine->mutex);
    engine->restorable = std::vector<std::string>{"alarm", "weather"};
  }
  page.reload();
  ASSERT_TRUE(bkui::spinUntil([] { return VLBackupSupportItems::supportItems().size() == 2; }));
  EXPECT_FALSE(VLRestorePagePresenter::phoneRestoresModule("clock"));
  EXPECT_TRUE(VLRestorePagePresenter::phoneRestoresModule("weather"));
  VLBackupSupportItems::setSupportItems({});

  // Apps: a restore whose every app is a HAP app leaves both app boxes inactive, whether the
  // phone takes such apps or not; the phone that takes them lets each row be ticked.
  page.presenter().setRecords({bkui::makeRecord(dir.string(), {{11, 1}, {12, 3}})});
  ASSERT_FALSE(page.presenter().phoneAcceptsHap());
  VLItemSelectionSheet sheet(11, VLItemSelection(page.presenter().categoryItems(11), true));
  ASSERT_EQ(sheet.rowBoxes().size(), 1u);
  EXPECT_FALSE(sheet.allAppsBox()->isEnabled());
  EXPECT_FALSE(sheet.allAppDataBox()->isEnabled());
  EXPECT_FALSE(sheet.rowBoxes()[0]->isEnabled());
  page.presenter().setPhoneAcceptsHap(true);
  VLItemSelectionSheet taken(11, VLItemSelection(page.presenter().categoryItems(11), true));
  EXPECT_FALSE(taken.allAppsBox()->isEnabled());
  EXPECT_FALSE(taken.allAppDataBox()->isEnabled());
  EXPECT_TRUE(taken.rowBoxes()[0]->isEnabled());
  // One app that is not a HAP app beside them makes the boxes live again.
  auto mixed = page.presenter().categoryItems(11);
  mixed.push_back(mixed.front());
  mixed.back().id = "com.plain";
  mixed.back().hap = false;
  VLItemSelectionSheet withPlain(11, VLItemSelection(mixed, true));
  EXPECT_TRUE(withPlain.allAppsBox()->isEnabled());
  EXPECT_TRUE(withPlain.allAppDataBox()->isEnabled());
  // Each header box is as tall as its bordered 18-pixel box, so an empty one shows all four edges.
  withPlain.show();
  for (auto* box : {withPlain.allAppsBox(), withPlain.allAppDataBox()}) EXPECT_GE(box->height(), 20) << box->height();
}

}  // namespace

namespace {
// Runs `action` once, as soon as a modal window is on screen (polled on the event loop; the
// poll ends with the returned timer).
std::unique_ptr<QTimer> whenModalOpens(std::function<void(QWidget*)> action) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(5);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, [t, action] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    t->stop();
    action(w);
  });
  timer->start();
  return timer;
}
}  // namespace

TEST_F(Screens, UnplugWhileAWindowIsOpenClosesItAndNothingStarts) {
  // The real modal loops: the main page drops the tab (deleteLater) inside the open window's loop.
  VLBackupUiHooks::shared() = saved_;
  // The word that the removal cut a backup short comes with no page; it is counted here, at once.
  int toldCut = 0;
  VLBackupUiHooks::shared().alert = [real = saved_.alert, &toldCut](QWidget* page, const QString& text,
                                                                    const std::vector<QString>& buttons) {
    if (page) return real(page, text, buttons);
    ++toldCut;
    return 0;
  };
  const auto tellDelay = VLRemovalTellDelay();
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  struct Case {
    const char* what;
    std::function<void(VLBackupAndRestoreController&)> open;
    bool transferRuns = false;  // the window was opened over a running backup
  };
  const Case cases[] = {
      {"password dialog", [](VLBackupAndRestoreController& tab) { tab.backupPage()->startClicked(); }},
      {"item sheet", [](VLBackupAndRestoreController& tab) { tab.backupPage()->openSheet(11); }},
      {"page alert",
       [this](VLBackupAndRestoreController& tab) {
         {
           std::lock_guard l(engine->mutex);
           engine->modules.error = VLBackupError{"备份服务异常", 1, "busy"};
         }
         // The alert opens as the list's answer comes; the page may be gone once it has closed.
         QPointer<VLBackupPage> page(tab.backupPage());
         page->reloadModules();
         ASSERT_TRUE(bkui::spinUntil([&] { return !page || !page->presenter().loading(); }));
       }},
      {"folder panel", [](VLBackupAndRestoreController& tab) { tab.backupPage()->folderButton()->click(); }},
      {"restore password prompt",
       [this](VLBackupAndRestoreController& tab) {
         tab.showPage(1);
         tab.restorePage()->presenter().setRecords({encryptedRecord(folder / "Tavik_2026-05-01 10.00.00", "Right123")});
         tab.restorePage()->restoreClicked();
       }},
      {"record delete question",
       [this](VLBackupAndRestoreController& tab) {
         tab.showPage(1);
         tab.restorePage()->presenter().setRecords({encryptedRecord(folder / "Tavik_2026-05-02 10.00.00", "Right123")});
         tab.restorePage()->recordList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
         tab.restorePage()->deleteButton()->click();
       }},
      {"stop question",
       [](VLBackupAndRestoreController& tab) {
         QPointer<VLBackupPage> page(tab.backupPage());
         ASSERT_TRUE(page->presenter().start({}));
         ASSERT_NE(page->transportView(), nullptr);
         page->transportView()->bottomButton()->click();
       },
       true},
  };
  // The main window stays when the phone goes (only its pages are dropped): a window that its
  // page does not own is not ended by the page's going.
  QWidget mainWindow;
  mainWindow.resize(1100, 760);
  mainWindow.show();
  for (const bool pageGoes : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pageGoes ? ", the page goes" : ", the page stays"));
      {
        std::lock_guard l(engine->mutex);
        engine->modules = bkui::sampleModules();
        engine->backups.clear();
      }
      const int cancels = engine->cancels;
      QPointer<QWidget> holder = new QWidget(&mainWindow);
      auto* tab = new VLBackupAndRestoreController(engine, holder);
      holder->resize(1100, 760);
      holder->show();
      ASSERT_TRUE(bkui::spinUntil([&] { return !tab->backupPage()->presenter().loading(); }));
      const int loadsBefore = engine->moduleLoads;
      bool opened = false;
      // The window goes with its page, or at the removal notice, at once. One that outlives
      // them would hold its loop (and the test) until CTest's limit: after this bound it is
      // closed here, which ends its loop, and the row fails saying so.
      bkui::ModalBound bound(std::string(c.what) + ", a window that outlived its page or the phone");
      auto poll = whenModalOpens([&](QWidget* w) {
        opened = true;
        bound.start(w);
        // The phone goes: the main page drops its pages; the removal notice reaches the windows.
        if (pageGoes) holder->deleteLater();
        else VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
      });
      c.open(*tab);
      bound.stop();
      EXPECT_TRUE(opened);
      EXPECT_TRUE(bkui::spinUntil([&] { return QApplication::activeModalWidget() == nullptr; }));
      if (pageGoes) {
        EXPECT_TRUE(bkui::spinUntil([&] { return holder.isNull(); }));
      } else {
        ASSERT_FALSE(holder.isNull());
        EXPECT_EQ(engine->moduleLoads, loadsBefore + (std::string(c.what) == "page alert" ? 1 : 0));  // no retry
        // Nothing was stopped: a running backup runs on (its end is the engine's to report).
        EXPECT_EQ(tab->backupPage()->presenter().busy(), c.transferRuns);
        EXPECT_EQ(tab->backupPage()->presenter().tiles()[11].selectedCount(), 2u);  // the sheet posted nothing
        EXPECT_EQ(tab->backupPage()->folderLabel()->fullText().toStdString(), folder.string());
        EXPECT_EQ(engine->cancels, cancels);
        // The removal during the backup is told once.
        if (c.transferRuns) {
          EXPECT_TRUE(bkui::spinUntil([&] { return toldCut == 1; }));
        }
        toldCut = 0;
        delete holder.data();
      }
      EXPECT_EQ(engine->backups.size(), c.transferRuns ? 1u : 0u);
      EXPECT_TRUE(engine->restores.empty());
    }
  }
  VLRemovalTellDelay() = tellDelay;
}

// The phone's backup service cannot bind: the backup page's overlay goes without an alert and
// the event is logged; the load still fills the tiles, and the next load shows the overlay again.
TEST_F(Screens, ABindFailureOfThePhonesServiceTakesTheOverlayAwayWithoutAnAlert) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  std::vector<bool> busy;
  page.isbackup = [&](bool b) { busy.push_back(b); };
  engine->holdModules = true;
  page.refreshButton()->click();
  ASSERT_NE(page.loadingOverlay(), nullptr);
  engine->announce("BACKUP_SERVICEBINDFAIL_NOTIFICATION");
  ASSERT_TRUE(bkui::spinUntil([&] { return page.loadingOverlay() == nullptr; }));
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(alerts.empty());
  EXPECT_NE(VLLog::cachedText(VLLogCommon).find("an unknown error prevents the backup"), std::string::npos);
  EXPECT_TRUE(page.presenter().loading());
  engine->holdModules = false;
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  EXPECT_EQ(page.loadingOverlay(), nullptr);
  EXPECT_TRUE(page.tiles()[0]->checkBox()->isEnabled());
  engine->holdModules = true;
  page.refreshButton()->click();
  EXPECT_NE(page.loadingOverlay(), nullptr);
  engine->holdModules = false;
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  // With no load under way the notice changes nothing.
  engine->announce("BACKUP_SERVICEBINDFAIL_NOTIFICATION");
  ASSERT_TRUE(bkui::drainMainQueue());
  EXPECT_EQ(page.loadingOverlay(), nullptr);
  EXPECT_TRUE(alerts.empty());
}

// While a page waits for the phone or reads its records, its loading overlay covers it and the
// tab hears that it is busy; the segment already shown asks nothing again.
TEST_F(Screens, PagesLoadUnderTheirOverlayAndTheShownSegmentStaysAsItIs) {
  VLBackupAndRestoreController tab(engine);
  std::vector<bool> busy;
  tab.backupPage()->isbackup = [&](bool b) { busy.push_back(b); };
  tab.resize(1100, 760);
  tab.show();
  auto* backup = tab.backupPage();
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().loading(); }));
  ASSERT_EQ(backup->loadingOverlay(), nullptr);
  busy.clear();
  backup->refreshButton()->click();
  ASSERT_NE(backup->loadingOverlay(), nullptr);
  EXPECT_TRUE(backup->loadingOverlay()->view()->isVisible());
  EXPECT_EQ(busy, std::vector<bool>{true});
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().loading(); }));
  EXPECT_EQ(backup->loadingOverlay(), nullptr);
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));

  // The backup segment again: nothing is read.
  const int loads = engine->moduleLoads;
  tab.tabButton(0)->click();
  EXPECT_FALSE(backup->presenter().loading());
  EXPECT_EQ(engine->moduleLoads, loads);
  EXPECT_TRUE(tab.tabButton(0)->isChecked());

  // The restore page reads its records off the main thread, under its overlay, once per switch;
  // the tab is locked meanwhile.
  std::vector<bool> controlStates;
  auto token = VLNotify::observe(VLNotify::kControlStateChanged, [&](const VLNotify::Note& n) {
    controlStates.push_back(n.object.toBool().value_or(true));
  });
  tab.tabButton(1)->click();
  auto* restore = tab.restorePage();
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->presenter().loading());
  ASSERT_NE(restore->loadingOverlay(), nullptr);
  EXPECT_FALSE(tab.controlEnable());
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore->presenter().loading(); }));
  EXPECT_EQ(restore->loadingOverlay(), nullptr);
  ASSERT_FALSE(controlStates.empty());
  EXPECT_FALSE(controlStates.front());
  EXPECT_TRUE(controlStates.back());
  EXPECT_TRUE(tab.controlEnable());
  tab.tabButton(1)->click();
  EXPECT_FALSE(restore->presenter().loading());
  EXPECT_TRUE(tab.tabButton(1)->isChecked());
  EXPECT_EQ(tab.currentPage(), 1);
}

// The restore page shows the folder it lists, marks every record for deletion with its
// select-all box, and asks before deleting.
TEST_F(Screens, RestorePageShowsItsFolderAndMarksEveryRecord) {
  VLRestorePage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  EXPECT_EQ(page.rootLabel()->fullText().toStdString(), folder.string());
  EXPECT_FALSE(page.selectAllBox()->isEnabled());  // nothing to mark
  const auto a = encryptedRecord(folder / "a", "Right123");
  const auto b = encryptedRecord(folder / "b", "Right123");
  page.presenter().setRecords({a, b});
  ASSERT_TRUE(page.selectAllBox()->isEnabled());
  page.selectAllBox()->click();
  EXPECT_EQ(page.recordList()->topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(page.recordList()->topLevelItem(1)->checkState(0), Qt::Checked);
  EXPECT_TRUE(page.deleteButton()->isEnabled());
  page.recordList()->topLevelItem(1)->setCheckState(0, Qt::Unchecked);  // one unmarked: the box goes off
  EXPECT_FALSE(page.selectAllBox()->isChecked());
  page.selectAllBox()->click();
  EXPECT_TRUE(page.selectAllBox()->isChecked());
  page.selectAllBox()->click();
  EXPECT_EQ(page.recordList()->topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_FALSE(page.deleteButton()->isEnabled());
  page.selectAllBox()->click();
  alertAnswer = 1;  // the question answered with Cancel
  page.deleteButton()->click();
  EXPECT_EQ(alerts, std::vector<QString>{"confirmDelete"});
  EXPECT_EQ(page.recordList()->topLevelItemCount(), 2);
  EXPECT_TRUE(fs::exists(a->folderPath));
}

// The record-delete question is asked in the pages' own question look, as the stop question is:
// the application's alert with its heading and its default button on the right, the page's own
// window. Cancel is that default: Return keeps the records, as Cancel does; Delete (on the left)
// removes them.
TEST_F(Screens, TheRecordDeleteQuestionHasTheAppsQuestionLookAndReturnKeepsTheRecords) {
  VLBackupUiHooks::shared().confirmDelete = saved_.confirmDelete;
  VLRestorePage page(engine);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  const auto a = encryptedRecord(folder / "a", "Right123");
  page.presenter().setRecords({a});
  enum Answer { Return, Cancel, Delete };
  for (Answer answer : {Return, Cancel, Delete}) {
    SCOPED_TRACE(answer);
    page.recordList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    QString objectName, title, message, left, right;
    bool pagesOwn = false;
    VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* q) {
      objectName = q->objectName();
      title = q->titleTextField() ? q->titleTextField()->text() : QString();
      message = q->message;
      left = q->button()->text();
      right = q->anotherButton()->text();
      for (QWidget* w = q; w; w = w->parentWidget()) pagesOwn = pagesOwn || w == &page;
      if (answer == Return) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(q, &press);
      } else if (answer == Cancel) {
        q->anotherButton()->click();
      } else {
        q->button()->click();
      }
    };
    page.deleteButton()->click();
    VLQuestionHookForTesting() = nullptr;
    EXPECT_EQ(objectName, "deleteQuestion");
    EXPECT_TRUE(pagesOwn);
    EXPECT_EQ(title, L("IDS_COMMON_PROMPT"));
    EXPECT_EQ(message, L("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"));
    EXPECT_EQ(left, L("IDS_COMMON_DELETE"));
    EXPECT_EQ(right, L("IDS_COMMON_CANCEL_MAC"));
    ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().deletingRecords(); }));
    EXPECT_EQ(fs::exists(a->folderPath), answer != Delete);
    EXPECT_EQ(page.recordList()->topLevelItemCount(), answer == Delete ? 0 : 1);
  }
}

// The busy phone's alert: Retry with no transfer reads the module list again under the overlay;
// on a backup the busy phone failed, Cancel takes the failed transfer screen away.
TEST_F(Screens, BusyPhoneRetryReadsTheListAgainAndCancelEndsTheFailedTransfer) {
  {
    std::lock_guard l(engine->mutex);
    engine->modules.error = VLBackupError{"备份服务异常", 1, "busy"};
  }
  VLBackupPage page(engine);
  std::vector<bool> busy;
  page.isbackup = [&](bool b) { busy.push_back(b); };
  VLBackupUiHooks::shared().alert = [&](QWidget*, const QString& text, const std::vector<QString>& buttons) {
    alerts.push_back(text);
    alertButtons.push_back(buttons);
    if (alerts.size() > 1) return 1;
    std::lock_guard l(engine->mutex);
    engine->modules.error.reset();  // the phone is free when the user retries
    return 0;
  };
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return engine->moduleLoads == 2 && !page.presenter().loading(); }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], L("IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN"));
  EXPECT_EQ(alertButtons[0], (std::vector<QString>{L("IDS_COMMON_RETRY_MAC"), L("IDS_COMMON_CANCEL_MAC")}));
  EXPECT_TRUE(page.presenter().tiles()[1].available);  // the list read again filled the tiles
  // Both readings ran under the overlay: busy, idle, busy, idle.
  EXPECT_EQ(busy, (std::vector<bool>{true, false, true, false}));

  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_NE(page.transportView(), nullptr);
  const int loads = engine->moduleLoads;
  engine->error("备份服务异常", 1, "backup service state");
  ASSERT_TRUE(bkui::spinUntil([&] { return alerts.size() == 2 && page.transportView() == nullptr; }));
  EXPECT_EQ(engine->moduleLoads, loads);  // Cancel reads nothing
  EXPECT_FALSE(page.presenter().busy());
}

// A run that ends while the user stops it is not stopped: it keeps its record and says it
// finished, whether it ended while the question was up or just before the stop reached it.
TEST_F(Screens, StoppingARunThatHasEndedShowsItFinished) {
  for (const bool duringQuestion : {true, false}) {
    SCOPED_TRACE(duringQuestion ? "ended while the question was up" : "its end still on its way");
    auto eng = std::make_shared<FakeEngine>();
    VLBackupPage page(eng);
    ASSERT_TRUE(loaded(page));
    page.show();
    page.selectAllBox()->click();  // everything off
    page.tiles()[1]->checkBox()->click();
    modal = setPassword("Abcdef12", "Abcdef12");
    page.startButton()->click();
    auto* screen = page.transportView();
    ASSERT_NE(screen, nullptr);
    auto saved = VLTransportViewController::stopConfirm();
    VLTransportViewController::stopConfirm() = [&](QWidget*, uint64_t) {
      if (duringQuestion) {
        eng->item("sms", VLEngineSucceeded);
        eng->finished({"sms"}, {});
        EXPECT_TRUE(bkui::spinUntil([&] { return screen->state() == 3; }));
      }
      return true;
    };
    if (!duringQuestion) {
      // The engine has ended; its reports wait on the main queue as the user stops.
      eng->item("sms", VLEngineSucceeded);
      eng->finished({"sms"}, {});
      ASSERT_EQ(screen->state(), 2u);
    }
    screen->bottomButton()->click();
    VLTransportViewController::stopConfirm() = saved;
    ASSERT_TRUE(bkui::spinUntil([&] { return screen->state() == 3; }));
    EXPECT_EQ(eng->cancels, 0);
    EXPECT_EQ(page.transportView(), screen);  // the finished screen stays until Done
    ASSERT_NE(page.presenter().transfer(), nullptr);
    EXPECT_FALSE(page.presenter().transfer()->cancelled());
    EXPECT_EQ(screen->percentLabel()->text(), "100%");
  }
}

namespace {
// A left click at a point of a widget, as the mouse gives it.
void clickAt(QWidget* w, QPoint p) {
  const QPointF at(p);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// Where a record row's check box lies in the list.
QPoint checkBoxOf(QTreeWidget* list, int row) {
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.rect = list->visualItemRect(list->topLevelItem(row));
  option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                     QStyleOptionViewItem::HasDecoration;
  option.text = list->topLevelItem(row)->text(0);
  option.icon = list->topLevelItem(row)->icon(0);
  option.decorationSize = list->iconSize().isValid() ? list->iconSize() : QSize(16, 16);
  return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list).center();
}
}  // namespace

// The answers of the backup service's ability request that mean nothing to the user show no
// alert, also when they end a running backup; its undetermined state says so.
TEST_F(Screens, AbilityAnswersWithoutAMeaningShowNoAlert) {
  VLBackupPage page(engine);
  ASSERT_TRUE(loaded(page));
  for (const auto& [code, told] : {std::pair{0, false}, std::pair{7, true}, std::pair{8, false}}) {
    SCOPED_TRACE(code);
    alerts.clear();
    {
      std::lock_guard l(engine->mutex);
      engine->modules.error = VLBackupError{"备份能力状态有误", code, ""};
    }
    page.reloadModules();
    ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
    EXPECT_EQ(alerts, told ? std::vector<QString>{L("IDS_BACKUP_APK_NO_ASK")} : std::vector<QString>{});
  }
  {
    std::lock_guard l(engine->mutex);
    engine->modules = bkui::sampleModules();
  }
  page.reloadModules();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  alerts.clear();
  modal = setPassword("Abcdef12", "Abcdef12");
  page.startButton()->click();
  ASSERT_TRUE(page.presenter().busy());
  engine->error("备份能力状态有误", 8);
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().busy(); }));
  EXPECT_EQ(page.presenter().transfer()->header(), VLTransferPresenter::Failed);
  EXPECT_TRUE(alerts.empty());
}

// The folders of the deleted records go under the page's loading overlay: the page is busy, its
// records can neither be restored nor deleted meanwhile, and a second Delete asks nothing.
TEST_F(Screens, DeletingRecordsKeepsThePageBusyUntilTheFoldersAreGone) {
  VLRestorePage page(engine);
  std::vector<bool> busy;
  page.isbackup = [&](bool b) { busy.push_back(b); };
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  const auto a = encryptedRecord(folder / "Tavik_2026-05-01 10.00.00", "Right123");
  const auto b = encryptedRecord(folder / "Tavik_2026-05-02 10.00.00", "Right123");
  page.presenter().setRecords({a, b});
  page.recordList()->topLevelItem(0)->setCheckState(0, Qt::Checked);
  ASSERT_TRUE(page.restoreButton()->isEnabled());
  busy.clear();
  alertAnswer = 0;  // Delete
  page.deleteButton()->click();
  ASSERT_EQ(alerts, std::vector<QString>{"confirmDelete"});
  ASSERT_NE(page.loadingOverlay(), nullptr);
  EXPECT_TRUE(page.loadingOverlay()->view()->isVisible());
  EXPECT_EQ(busy, std::vector<bool>{true});
  EXPECT_FALSE(page.restoreButton()->isEnabled());
  EXPECT_FALSE(page.deleteButton()->isEnabled());
  EXPECT_FALSE(page.selectAllBox()->isEnabled());
  if (const char* dir = std::getenv("TAVIK_TEST_SHOTS_DIR")) {
    fs::create_directories(dir);
    EXPECT_TRUE(page.grab().save(QString::fromStdString(std::string(dir) + "/restore_records_being_deleted.png")));
  }
  page.deleteClicked();
  EXPECT_EQ(alerts.size(), 1u);  // asked once
  ASSERT_TRUE(bkui::spinUntil([&] { return page.loadingOverlay() == nullptr; }));
  ASSERT_EQ(page.recordList()->topLevelItemCount(), 1);
  EXPECT_EQ(page.recordList()->topLevelItem(0)->data(0, Qt::UserRole).toString().toStdString(), b->folderPath);
  EXPECT_FALSE(fs::exists(a->folderPath));
  EXPECT_EQ(alerts.size(), 1u);  // every marked folder went: no result alert
  EXPECT_EQ(busy.back(), false);
  EXPECT_TRUE(page.restoreButton()->isEnabled());
}

// A run that ends while the question whether to stop it is up: the question goes by itself, as
// Cancel, and the screen shows how the run ended.
TEST_F(Screens, TheStopQuestionGoesWhenTheRunEnds) {
  for (const uint64_t type : {0, 1}) {
    SCOPED_TRACE(type);
    auto eng = std::make_shared<FakeEngine>();
    std::unique_ptr<VLTransferHostPage> page;
    VLTransferPresenter* transfer = nullptr;
    if (type == 0) {
      auto backup = std::make_unique<VLBackupPage>(eng);
      ASSERT_TRUE(loaded(*backup));
      backup->selectAllBox()->click();  // everything off
      backup->tiles()[1]->checkBox()->click();
      modal = setPassword("Abcdef12", "Abcdef12");
      backup->startButton()->click();
      transfer = backup->presenter().transfer();
      page = std::move(backup);
    } else {
      auto restore = std::make_unique<VLRestorePage>(eng);
      restore->show();
      restore->presenter().setRecords({bkui::makeRecord((folder / "r").string(), {{1, 3}})});
      restore->restoreButton()->click();
      transfer = restore->presenter().transfer();
      page = std::move(restore);
    }
    auto* screen = page->transportView();
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(transfer, nullptr);
    bool wentByItself = false;
    VLQuestionHookForTesting() = [&](VLButtonAlertWindowController* question) {
      eng->item("sms", VLEngineSucceeded);
      eng->finished({"sms"}, {});
      wentByItself = bkui::spinUntil([&] { return !question->isVisible(); });
    };
    screen->bottomButton()->click();
    VLQuestionHookForTesting() = nullptr;
    EXPECT_TRUE(wentByItself);
    EXPECT_EQ(screen->state(), 3u);
    EXPECT_EQ(eng->cancels, 0);
    EXPECT_EQ(page->transportView(), screen);  // the finished screen stays until Done
    EXPECT_EQ(transfer->header(), VLTransferPresenter::Done);
    EXPECT_NE(VLLog::cachedText(VLLogUI).find("The interface is 传输完成！！！"), std::string::npos);
  }
}

// The tab keeps each page's busy report apart: a page that becomes idle leaves the other one's
// busy state standing (the segments stay locked); a page that becomes busy clears the other's.
// The restore page is made when its segment is first chosen.
TEST_F(Screens, TheTabKeepsEachPagesBusyStateApart) {
  VLBackupAndRestoreController tab(engine);
  EXPECT_EQ(tab.restorePage(), nullptr);
  EXPECT_FALSE(tab.controlEnable());
  tab.resize(1100, 760);
  tab.show();
  ASSERT_TRUE(loaded(*tab.backupPage()));
  EXPECT_EQ(tab.restorePage(), nullptr);
  EXPECT_TRUE(tab.controlEnable());
  std::vector<bool> posted;
  auto token = VLNotify::observe(VLNotify::kControlStateChanged, [&](const VLNotify::Note& n) {
    if (n.object.toBool()) posted.push_back(*n.object.toBool());
  });
  // The restore page reads its records; that reading is held back meanwhile.
  std::vector<std::function<void()>> held;
  const auto runner = VLBackupBackground();
  VLBackupBackground() = [&held](std::function<void()> job) { held.push_back(std::move(job)); };
  tab.tabButton(1)->click();
  ASSERT_NE(tab.restorePage(), nullptr);
  ASSERT_TRUE(tab.restorePage()->presenter().loading());
  EXPECT_FALSE(tab.controlEnable());
  struct Step {
    const char* what;
    std::function<void()> report;
    bool enabled;
  };
  const Step steps[] = {
      {"the backup page idle while the restore page reads", [&] { tab.backupPage()->isbackup(false); }, false},
      {"the backup page busy", [&] { tab.backupPage()->isbackup(true); }, false},
      {"the backup page idle again: the restore flag was cleared", [&] { tab.backupPage()->isbackup(false); }, true},
      {"the restore page busy", [&] { tab.restorePage()->isbackup(true); }, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    posted.clear();
    s.report();
    EXPECT_EQ(posted, std::vector<bool>{s.enabled});
    EXPECT_EQ(tab.controlEnable(), s.enabled);
    EXPECT_EQ(tab.tabButton(0)->isEnabled(), s.enabled);
    EXPECT_EQ(tab.tabButton(1)->isEnabled(), s.enabled);
  }
  VLBackupBackground() = runner;
  for (auto& job : held) job();
  ASSERT_TRUE(bkui::spinUntil([&] { return !tab.restorePage()->presenter().loading(); }));
  EXPECT_TRUE(tab.controlEnable());
  EXPECT_TRUE(tab.tabButton(0)->isEnabled());
}

// A click on the chosen record leaves no record chosen (nothing to restore); another click
// chooses it again. A click on another record chooses that one, and ticking the chosen record's
// box for deletion keeps it chosen.
TEST_F(Screens, ClickingTheChosenRecordUnchoosesIt) {
  VLRestorePage page(engine);
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(bkui::spinUntil([&] { return !page.presenter().loading(); }));
  page.presenter().setRecords({encryptedRecord(folder / "Tavik_2026-05-01 10.00.00", "Right123"),
                               encryptedRecord(folder / "Tavik_2026-05-02 10.00.00", "Right123")});
  auto* list = page.recordList();
  auto rowCentre = [&](int row) { return list->visualItemRect(list->topLevelItem(row)).center(); };
  ASSERT_EQ(page.presenter().current(), 0);
  struct Step {
    const char* what;
    std::function<void()> click;
    int chosen;
  };
  const Step steps[] = {
      {"the chosen record", [&] { clickAt(list->viewport(), rowCentre(0)); }, -1},
      {"the same record again", [&] { clickAt(list->viewport(), rowCentre(0)); }, 0},
      {"another record", [&] { clickAt(list->viewport(), rowCentre(1)); }, 1},
      {"the chosen record's box", [&] { clickAt(list->viewport(), checkBoxOf(list, 1)); }, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.click();
    bool marked = false;
    VLDefaultMainPoster()([&] { marked = true; });
    ASSERT_TRUE(bkui::spinUntil([&] { return marked; }));
    EXPECT_EQ(page.presenter().current(), s.chosen);
    EXPECT_EQ(page.restoreButton()->isEnabled(), s.chosen >= 0);
    EXPECT_EQ(page.detailTiles().empty(), s.chosen < 0);
    EXPECT_EQ(list->indexOfTopLevelItem(list->currentItem()), s.chosen);
  }
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);  // the box was ticked
}
