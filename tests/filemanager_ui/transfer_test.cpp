// Copies between the computer and the phone from the file page, where they go wrong or ask:
// an export whose pulls all fail, the import limit of the files page, and the import panel's
// Return on a typed folder.

#include <algorithm>
#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QDir>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <map>

#include "Utils/LanguageUtils.h"
#include "app/VLAlerts.h"
#include "app/VLLocalized.h"
#include "filemanager_ui/VLFileProgressAlertWindowController.h"
#include "app/platform_qt/modal_session.h"
#include "filemanager_ui/VLFileImportPicker.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "support/FileUiFixture.h"

using namespace fmuitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

VLButtonAlertWindowController* shownAlert() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* a = qobject_cast<VLButtonAlertWindowController*>(w); a && a->isVisible()) return a;
  return nullptr;
}

// Answers every alert that shows while it lives, each once, by the button of that title
// (the check box ticked first when asked), and keeps the messages in order.
class AlertAnswerer {
 public:
  // `orElse`: the button of an alert that has no button of the first title (a closing notice).
  AlertAnswerer(QString button, bool all, QString orElse = {})
      : button_(std::move(button)), orElse_(std::move(orElse)), all_(all) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      VLButtonAlertWindowController* a = shownAlert();
      if (!a || a == last_) return;
      last_ = a;
      messages.push_back(a->messageTextField() ? a->messageTextField()->text() : QString());
      // Over the task's progress window the alert covers it whole (no strip of it beside).
      if (auto* sheet = VLQtProgressSheet::current(); sheet && sheet->isVisible())
        coversProgress.push_back(a->frameGeometry().contains(sheet->frameGeometry()));
      if (all_ && a->checkBoxButton() && a->checkBoxButton()->isVisible()) a->checkBoxButton()->setChecked(true);
      for (auto* b : a->findChildren<QPushButton*>())
        if (b->isVisible() && b->text() == button_) {
          b->click();
          return;
        }
      for (auto* b : a->findChildren<QPushButton*>())
        if (b->isVisible() && !orElse_.isEmpty() && b->text() == orElse_) {
          b->click();
          return;
        }
      for (auto* b : a->findChildren<QPushButton*>())
        if (b->isVisible()) buttonsSeen << b->text();
    });
    timer_.start(10);
  }
  std::vector<QString> messages;
  std::vector<bool> coversProgress;  // per alert shown over a progress window
  QStringList buttonsSeen;  // of an alert without the button asked for

 private:
  QString button_, orElse_;
  bool all_;
  QTimer timer_;
  QPointer<VLButtonAlertWindowController> last_;
};

void key(QWidget* w, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

}  // namespace

// A folder whose every pull fails: one question says which file and why and offers to stop
// or to skip the rest; no "unknown error" follows, and no empty folder is left behind. After
// "skip" for all, the end says how many files were not exported.
// The progress line names what the task still has to do: each update's total, at least one.
TEST(FileProgressWindow, TheCountFollowsEachUpdatesTotalDownToOne) {
  VLFileProgressAlertWindowController sheet;
  sheet.option = 2;
  sheet.maxCount = 3;
  sheet.paramPath = "Out";
  sheet.ensureLoaded();
  auto textFor = [](uint64_t n) {
    return VLFMFormat(VLLocalizedText(LanguageUtils::simplePlural(n, "IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC")),
                      {QString::number(n), "Out"});
  };
  EXPECT_EQ(sheet.messageTextField()->text(), textFor(3));
  const std::pair<int64_t, uint64_t> updates[] = {{3, 3}, {2, 2}, {1, 1}, {0, 1}};
  for (const auto& [total, shown] : updates) {
    SCOPED_TRACE(total);
    sheet.updateProgress(0.5f, total);
    EXPECT_EQ(sheet.progressCount(), shown);
    EXPECT_EQ(sheet.messageTextField()->text(), textFor(shown));
  }
}

TEST_F(FileUiE2e, AFolderExportWhoseEveryPullFailsAsksOnceAndLeavesNothing) {
  for (int i = 0; i < 6; ++i) phoneWrite("Album/p" + std::to_string(i) + ".jpg", "jpeg");
  phoneWrite("Album/Trip/deep.jpg", "jpeg");
  makePage();
  ASSERT_TRUE(waitListed(1));
  auto* c = page->currentController();
  struct Case {
    const char* out;
    const char* button;
    bool all;
    bool countedAtTheEnd;  // the files never shown after "skip" for all are counted at the end
  };
  for (const Case k :
       {Case{"stopped", "IDS_COMMON_CANCEL", false, false}, Case{"skipped", "IDS_COMMON_IGNORE_MAC", true, true}}) {
    SCOPED_TRACE(k.out);
    setSyncFaults([](sim::Faults& f) { f.syncPullFailCount = 1000; });
    fs::create_directories(local(k.out));
    c->itemView()->selectionModel()->select(c->model()->index(rowOf("Album"), 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    AlertAnswerer answers(VLFMText(k.button), k.all, VLFMText("IDS_COMMON_OK"));
    c->doExportTask(local(k.out).string() + "/");
    const auto task = c->fileManagerLogic()->exportFileTask;
    ASSERT_NE(task, nullptr);
    // Ended, its sheet closed and any message after it answered (the end's message comes
    // before the sheet closes).
    ASSERT_TRUE(uitest::spinUntil([&] {
      return task->isFinished() && !c->fileManagerLogic()->exportFileTask && !VLQtProgressSheet::current() && !shownAlert() &&
             !platform::ModalSession::shared().isRunning();
    }));
    ASSERT_EQ(answers.messages.size(), k.countedAtTheEnd ? 2u : 1u) << answers.messages.back().toStdString();
    EXPECT_TRUE(answers.buttonsSeen.isEmpty()) << answers.buttonsSeen.join(", ").toStdString();
    const QString& asked = answers.messages.front();
    EXPECT_TRUE(asked.contains(".jpg")) << asked.toStdString();
    EXPECT_TRUE(asked.contains(VLFMText("IDS_FILEMANAGER_EXPORT_PULL_FAIL"))) << asked.toStdString();
    if (k.countedAtTheEnd) {
      // Said of seven files, the reason speaks of them too.
      const QString told = VLFMFormat(VLFMText("IDS_FILEMANAGER_EXPORT_SOME_FAILED"), {"7", "7"}) + " " +
                           VLFMText("IDS_FILEMANAGER_EXPORT_PULL_FAIL_MANY");
      EXPECT_EQ(answers.messages.back().toStdString(), told.toStdString());
    }
    EXPECT_EQ(std::count(answers.coversProgress.begin(), answers.coversProgress.end(), false), 0)
        << "a strip of the progress window shows beside an alert";
    EXPECT_TRUE(fs::is_empty(local(k.out))) << "left behind in " << k.out;
    setSyncFaults([](sim::Faults& f) { f.syncPullFailCount = 0; });
  }
  // With the phone sending again, the same export copies the folder whole.
  c->itemView()->selectionModel()->select(c->model()->index(rowOf("Album"), 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  fs::create_directories(local("whole"));
  c->doExportTask(local("whole").string() + "/");
  const auto task = c->fileManagerLogic()->exportFileTask;
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(uitest::spinUntil([&] { return task->isFinished() && !c->fileManagerLogic()->exportFileTask; }));
  EXPECT_EQ(readAll(local("whole/Album/Trip/deep.jpg")), "jpeg");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(readAll(local("whole/Album/p" + std::to_string(i) + ".jpg")), "jpeg") << i;
}

// More than 2500 items from outside the user's media folders are refused before anything is
// copied, on the files page as on the photo page.
TEST_F(FileUiE2e, TheFilesPageRefusesAnImportOfMoreThan2500Items) {
  makePage();
  ASSERT_TRUE(waitListed(0));
  std::vector<std::string> paths;
  for (int i = 0; i < 2501; ++i) paths.push_back(local("many/f" + std::to_string(i) + ".txt").string());
  writeLocal("many/f0.txt", "first");
  AlertAnswerer answers(VLFMText("IDS_COMMON_OK"), false);
  page->currentController()->importFile(paths);
  ASSERT_TRUE(uitest::spinUntil([&] { return !answers.messages.empty() && !shownAlert(); }));
  EXPECT_EQ(answers.messages.front(), VLFMText("IDS_COMMON_IMPORT_MAX_TIPS_MAC"));
  EXPECT_EQ(page->currentController()->fileManagerLogic()->addFileTask, nullptr);
  EXPECT_FALSE(fs::exists(ph("f0.txt")));
}

// Return on a folder's typed path opens the folder, as in every file dialog; only the import
// button imports a folder typed this way.
TEST_F(FileUiE2e, ReturnOnATypedFolderOpensItInTheImportPanel) {
  writeLocal("pick/Album/x.jpg", "jpeg");
  makePage();
  ASSERT_TRUE(waitListed(0));
  auto* c = page->currentController();
  c->importFileAction();
  auto* picker = qobject_cast<VLFileImportPicker*>(c->importPanel());
  ASSERT_NE(picker, nullptr);
  auto* edit = picker->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  const QString pick = QString::fromStdString(local("pick").string());
  const QString album = QString::fromStdString(local("pick/Album").string());
  for (const QString& typed : {album, QString("Album"), QString(" Album ")}) {
    SCOPED_TRACE(typed.toStdString());
    picker->setDirectory(pick);
    edit->setText(typed);
    key(edit, Qt::Key_Return);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_NE(picker->result(), QDialog::Accepted);
    EXPECT_EQ(QDir(picker->directory()).absolutePath(), QDir(album).absolutePath());
    EXPECT_TRUE(edit->text().isEmpty());
  }
  // Typed key by key, the name opens the completion list, which then has the keys: Return
  // still opens the folder (and closes the list) rather than importing it.
  QCompleter* completer = edit->completer();
  ASSERT_NE(completer, nullptr);
  for (const bool highlighted : {false, true}) {
    SCOPED_TRACE(highlighted ? "completion highlighted" : "typed whole");
    picker->setDirectory(pick);
    edit->setFocus();
    edit->clear();
    for (const QChar ch : QString("Album")) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(edit, &press);
    }
    ASSERT_EQ(edit->text(), "Album");
    ASSERT_TRUE(uitest::spinUntil([&] { return completer->popup()->isVisible(); }));
    if (highlighted) key(completer->popup(), Qt::Key_Down);
    key(completer->popup(), Qt::Key_Return);
    EXPECT_FALSE(completer->popup()->isVisible());
    EXPECT_TRUE(picker->isVisible());
    EXPECT_NE(picker->result(), QDialog::Accepted);
    EXPECT_EQ(QDir(picker->directory()).absolutePath(), QDir(album).absolutePath());
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(fs::exists(ph("Album")));
  }
  // The import button takes the typed folder.
  picker->setDirectory(pick);
  edit->setText("Album");
  picker->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open)->click();
  EXPECT_EQ(picker->result(), QDialog::Accepted);
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph("Album/x.jpg")); }));
}
