// Phone files dragged out of the file page onto another program, on an X server the test starts
// itself (Xvfb): the drop target is a process of its own speaking raw XDND, which gives up after
// 5 s as a Qt program does. A direct-save target is answered at once and the export then writes
// into its folder. A target that asks for addresses while the phone holds the pull back goes
// without addresses; the export still ends with whole files, and the user is shown the folder.
// A question of the export waits until the target is answered; Cancel and a question answered
// after the target went end the export without harm.
// Skipped where no X server can start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDrag>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "common/child_process.h"
#include "common/ended_run.h"
#include "common/xdnd_drag.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLXdndDirectSave.h"
#include "platform/standard_folders.h"
#include "sim/BridgeServer.h"
#include "support/FileUiFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string g_display;  // the test's own X server, when it started

class FileDragToAnotherProgram : public fmuitest::FileUiE2e {
 protected:
  void SetUp() override {
    if (g_display.empty()) GTEST_SKIP() << "no X server could start here";
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    FileUiE2e::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(VLXdndDirectSave::available());
    drops = std::make_unique<testcommon::DropRecord>();
  }
  void TearDown() override {
    if (g_display.empty()) return;
    sim::releasePulls(phone.serial());
    if (drops)
      for (const auto& f : drops->folders)
        if (f.rfind(local("").string(), 0) != 0) fs::remove_all(f);
    drops.reset();
    VLDragOutData::addressWaitMs() = addressWait;
    FileUiE2e::TearDown();
  }

  // Shows the page in the grid or the list with video.mp4 in "T", starts the target with its
  // mode and argument, drags the file onto it and waits for the target to finish. `beforeDrag`
  // runs once the page lists the file.
  void dragVideoOnto(testcommon::ChildProcess& target, bool list, const std::string& mode, const std::string& arg,
                     const std::function<void()>& beforeDrag = {}) {
    phoneWrite("video.mp4", body);
    makePage();
    page->setIsListModel(list);
    ASSERT_TRUE(waitListed(1));
    ASSERT_TRUE(uitest::spinUntil([&] { return page->windowHandle() && page->windowHandle()->isExposed(); }));
    if (beforeDrag) beforeDrag();
    std::string why;
    ASSERT_TRUE(target.start({XDND_DROP_TARGET, g_display, mode, arg}, &why)) << why;
    // Longer than the target's own wait to be mapped, so its reason reaches the message.
    ASSERT_TRUE(uitest::spinUntil([&] { return !target.read() || target.saw("ready"); })) << target.text();
    ASSERT_TRUE(target.saw("ready")) << target.text();

    auto* view = page->currentController()->itemView();
    const QPoint at = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(rowOf("video.mp4"), 0)).center());
    testcommon::dragOntoTarget(view, at, target, 150s);
    ASSERT_TRUE(target.saw("done")) << target.text();
  }

  // The target asked for addresses while the export could not end: it had none.
  void expectNoAddresses(const testcommon::ChildProcess& target) {
    EXPECT_EQ(target.value("address"), "") << "an address of a file not there in full: " << target.text();
    EXPECT_TRUE(QDir(copies.path()).isEmpty());
    EXPECT_TRUE(revealed().empty());
    EXPECT_EQ(folders().size(), 1u);
  }

  const std::string body = std::string(3 << 20, 'v');
  QTemporaryDir copies;
  std::unique_ptr<testcommon::DropRecord> drops;
  const int addressWait = VLDragOutData::addressWaitMs();
  std::vector<std::string>& folders() { return drops->folders; }
  std::vector<std::string>& revealed() { return drops->revealed; }
};

TEST_F(FileDragToAnotherProgram, ADirectSaveTargetIsAnsweredAtOnceAndTheExportWritesIntoItsFolder) {
  fs::create_directories(local("dest"));
  testcommon::ChildProcess target;
  // The phone sends nothing until the target has its answer.
  dragVideoOnto(target, false, "direct-save", "file://localhost" + local("dest").string() + "/video.mp4",
                [&] { sim::holdPulls(phone.serial(), phoneDir("T") + "/", 0); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(target.value("proposal"), "video.mp4");
  EXPECT_EQ(target.value("answer"), "S") << target.text();
  EXPECT_NE(target.value("answered"), "") << "the target was kept waiting: " << target.text();
  EXPECT_EQ(folders(), std::vector<std::string>{local("dest").string()});
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(local("dest/video.mp4")) && !VLQtProgressSheet::current(); }));
  EXPECT_EQ(readAll(local("dest/video.mp4")), body);
}

// A drag whose target went before the drag reached it ends when the button is let go, back
// over its own page: the page's own rows are no files to take, so nothing is exported.
TEST_F(FileDragToAnotherProgram, ADragLetGoOverItsOwnPageEndsWithNothingExported) {
  phoneWrite("video.mp4", body);
  makePage();
  ASSERT_TRUE(waitListed(1));
  ASSERT_TRUE(uitest::spinUntil([&] { return page->windowHandle() && page->windowHandle()->isExposed(); }));
  testcommon::ChildProcess gone;  // never started: it has ended as far as the drag can tell
  auto* view = page->currentController()->itemView();
  const QPoint at = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(rowOf("video.mp4"), 0)).center());
  testcommon::dragOntoTarget(view, at, gone, 60s);
  EXPECT_TRUE(folders().empty()) << "the page's own rows dropped back were exported";
}

// A small export ends within the wait: the target gets the address of the whole file at once.
TEST_F(FileDragToAnotherProgram, ATargetThatAsksForAddressesGetsWholeFiles) {
  VLDragOutData::addressWaitMs() = 4000;  // room for a busy machine (the target waits 5 s)
  testcommon::ChildProcess target;
  dragVideoOnto(target, true, "files", copies.path().toStdString());
  if (HasFatalFailure()) return;
  EXPECT_EQ(target.value("address").rfind("file://", 0), 0u) << target.text();
  EXPECT_EQ(readAll(fs::path(copies.path().toStdString()) / "video.mp4"), body);
  EXPECT_TRUE(revealed().empty());
}

// The drop's folder while the export writes into it: a file shows under its own name only once
// it is whole (the pull writes under a hidden name first).
void expectOnlyWholeFiles(const fs::path& folder, const std::string& name, uint64_t size) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    const std::string entry = e.path().filename().string();
    if (entry.front() == '.') continue;
    EXPECT_EQ(entry, name) << "a partial name in the drop's folder";
    EXPECT_EQ(fs::file_size(e.path(), ec), size) << "a file not whole under its own name";
  }
}

// In the grid and in the list: the export goes on after the target went without addresses and
// ends with the whole file in the drop's folder in the user's download folder, which the user is
// told. It is the user's: the next start after the application was killed leaves it whole.
TEST_F(FileDragToAnotherProgram, AnExportThatOutlastsTheTargetEndsWithWholeFilesShownToTheUser) {
  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "list" : "grid");
    testcommon::ChildProcess target;
    dragVideoOnto(target, list, "files", copies.path().toStdString(),
                  [&] { sim::holdPulls(phone.serial(), phoneDir("T") + "/", 1 << 20); });
    if (HasFatalFailure()) return;
    expectNoAddresses(target);
    EXPECT_NE(target.value("answered"), "") << "the target was kept waiting: " << target.text();
    ASSERT_EQ(folders().size(), 1u);
    EXPECT_EQ(fs::path(folders()[0]).parent_path(), fs::path(platform::downloadsDirectory()));
    // The pull has written its first bytes, and is held there.
    ASSERT_TRUE(uitest::spinUntil([&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(folders()[0], ec))
        if (e.is_regular_file(ec) && fs::file_size(e.path(), ec) > 0) return true;
      return false;
    }));
    expectOnlyWholeFiles(folders()[0], "video.mp4", body.size());
    // The progress window names where the files go, in full.
    ASSERT_TRUE(uitest::spinUntil([&] { return VLQtProgressSheet::current() && VLQtProgressSheet::current()->isVisible(); }));
    EXPECT_TRUE(VLQtProgressSheet::current()->messageTextField()->text().contains(QString::fromStdString(folders()[0])))
        << VLQtProgressSheet::current()->messageTextField()->text().toStdString();
    sim::releasePulls(phone.serial());
    ASSERT_TRUE(uitest::spinUntil([&] { return !revealed().empty(); }));
    ASSERT_EQ(revealed(), folders());
    EXPECT_EQ(readAll(fs::path(revealed()[0]) / "video.mp4"), body);
    ASSERT_TRUE(uitest::spinUntil([&] { return !VLQtProgressSheet::current(); }));
    EXPECT_EQ(testcommon::clearAsAfterAKillOfThisRun().foldersRemoved, 0);
    EXPECT_EQ(readAll(fs::path(revealed()[0]) / "video.mp4"), body) << "the user's files went at the next start";
    fs::remove_all(revealed()[0]);
    revealed().clear();
    folders().clear();
    page.reset();
  }
}

// The platform deletes the drag and its data while the target's answer waits (the drag ended
// from inside a held export, as Qt ends a drag whose target is slow to read): the wait ends, the
// target goes without addresses, and the export still ends with the whole file kept for the user
// where they are told.
TEST_F(FileDragToAnotherProgram, TheDragsDataDeletedWhileTheTargetWaitsLeavesTheFilesWithTheUser) {
  VLDragOutData::addressWaitMs() = 60000;  // only the end of the drag's data ends this wait
  bool ended = false;
  QTimer end;
  QObject::connect(&end, &QTimer::timeout, [&] {
    if (ended || !VLDragOutData::answeringTarget() || !page) return;
    if (auto* drag = page->findChild<QDrag*>()) {
      ended = true;
      drag->deleteLater();  // as the platform does: the data goes with the drag
    }
  });
  end.start(20);
  testcommon::ChildProcess target;
  dragVideoOnto(target, false, "files", copies.path().toStdString(),
                [&] { sim::holdPulls(phone.serial(), phoneDir("T") + "/", 1 << 20); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ended) << "no drag was there to end while the target waited";
  expectNoAddresses(target);
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(uitest::spinUntil([&] { return !revealed().empty(); }));
  ASSERT_EQ(revealed(), folders());
  ASSERT_TRUE(uitest::spinUntil([&] { return !VLQtProgressSheet::current(); }));
  EXPECT_EQ(testcommon::clearAsAfterAKillOfThisRun().foldersRemoved, 0);
  EXPECT_EQ(readAll(fs::path(revealed()[0]) / "video.mp4"), body);
}

// Cancel on the progress sheet after the target went without addresses: the export stops, the
// folder it left empty goes, and nothing is shown.
TEST_F(FileDragToAnotherProgram, AnExportCancelledAfterTheTargetWentLeavesNothing) {
  testcommon::ChildProcess target;
  dragVideoOnto(target, false, "files", copies.path().toStdString(),
                [&] { sim::holdPulls(phone.serial(), phoneDir("T") + "/", 1 << 20); });
  if (HasFatalFailure()) return;
  expectNoAddresses(target);
  ASSERT_TRUE(uitest::spinUntil([&] { return VLQtProgressSheet::current() && VLQtProgressSheet::current()->isVisible(); }));
  VLQtProgressSheet::current()->cancelButton()->click();
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(uitest::spinUntil([&] { return !folders().empty() && !fs::exists(folders()[0]); }));
  EXPECT_TRUE(revealed().empty());
}

// The export's question after a failed pull comes while the target waits for addresses: the
// target is answered (with none) within its wait, and the question shows after it. Answered once
// the target has ended the drop, the export ends, nothing came, and nothing is shown.
TEST_F(FileDragToAnotherProgram, AnExportQuestionWaitsUntilTheTargetIsAnsweredAndThenEndsTheExport) {
  testcommon::ChildProcess target;
  // The question is answered from inside its own loop, once the target has ended.
  bool answered = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (answered || target.read()) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* alert = qobject_cast<VLButtonAlertWindowController*>(w);
      if (!alert || !alert->isVisible() || !alert->anotherButton()) continue;
      setSyncFaults([](sim::Faults& f) { f.syncPullFailCount = 0; });
      answered = true;
      alert->anotherButton()->click();
      return;
    }
  });
  answer.start(50);
  dragVideoOnto(target, false, "files", copies.path().toStdString(),
                [&] { setSyncFaults([](sim::Faults& f) { f.syncPullFailCount = 1000; }); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(target.value("address"), "") << target.text();
  EXPECT_NE(target.value("answered"), "") << "the question kept the target waiting: " << target.text();
  ASSERT_TRUE(uitest::spinUntil([&] { return answered; })) << "no question of the export";
  ASSERT_TRUE(uitest::spinUntil([&] { return !folders().empty() && !fs::exists(folders()[0]); }));
  EXPECT_TRUE(revealed().empty());
}

}  // namespace

// The X server starts before the tests' Qt application does (not for a listing of the tests).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testcommon::ChildProcess server;
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string why;
    if (server.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, &why)) {
      // Its display number, or its end.
      testcommon::waitUntil([&] { return server.text().find('\n') != std::string::npos || !server.read(); },
                            [] { usleep(20000); });
      const std::string& text = server.text();
      if (text.find('\n') != std::string::npos) {
        g_display = ":" + text.substr(0, text.find('\n'));
        testcommon::useTheTestsXServer(g_display);
      }
    }
  }
  return RUN_ALL_TESTS();
}
