// Photos dragged out of the pictures page onto another program: a drop target running as a
// process of its own on an X server the test starts (Xvfb), speaking raw XDND and giving up
// after 5 s as a Qt program does. A target that offers direct save gets the photo saved into
// the folder it names; one that asks for file addresses gets the addresses of whole files,
// which it copies at once. An export that outlasts the target's wait (the phone holds the pull
// back) leaves it without addresses, still ends with whole files, and the user is shown them.
// Skipped where no X server can start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDrag>
#include <cstdlib>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "common/ended_run.h"
#include "common/qt_spin.h"
#include "common/xdnd_drag.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLXdndDirectSave.h"
#include "media/support/MediaSession.h"
#include "media/ui/MediaUiEnvironment.h"
#include "media/ui/VLMediaDragOut.h"
#include "media/ui/VLMediaViewController.h"
#include "media/ui/VLProgressAlertWindowController.h"
#include "platform/standard_folders.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

using Child = testcommon::ChildProcess;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own X server, and the pages' Qt environment on it.
class XEnvironment : public mediatest::MediaUiEnvironment {
 public:
  void SetUp() override {
    if (!server_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"})) return;
    // Its display number, or its end.
    testcommon::waitUntil([&] { return server_.text().find('\n') != std::string::npos || !server_.read(); },
                          [] { usleep(20000); });
    const auto& text = server_.text();
    if (text.find('\n') == std::string::npos) return;
    display = ":" + text.substr(0, text.find('\n'));
    testcommon::useTheTestsXServer(display);
    MediaUiEnvironment::SetUp();
  }
  void TearDown() override {
    if (!display.empty()) MediaUiEnvironment::TearDown();
  }
  static inline std::string display;

 private:
  Child server_;
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new XEnvironment());

class MediaDragToAnotherProgram : public mediatest::MediaSession {
 protected:
  void SetUp() override {
    if (XEnvironment::display.empty()) GTEST_SKIP() << "no X server could start here";
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    MediaSession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(VLXdndDirectSave::available());
    drops = std::make_unique<testcommon::DropRecord>();
    phonePicture(std::string(kCamera) + "/first.jpg", 1674216000, 3);
    phonePicture(std::string(kCamera) + "/second.jpg", 1674216100, 4);
  }
  void TearDown() override {
    if (XEnvironment::display.empty()) return;
    sim::releasePulls(phone.serial());
    delete page;
    VLDragOutData::addressWaitMs() = addressWait;
    if (drops)
      for (const auto& f : drops->folders) fs::remove_all(f);
    drops.reset();
    MediaSession::TearDown();
  }

  // Shows the pictures page, starts the target with its mode and argument, drags the photo of
  // the first tile (not chosen before) onto it and waits for the target to finish. `beforeDrag`
  // runs once the page is ready (the thumbnails are in).
  VLMedia::Ptr dragFirstPhotoOnto(Child& target, const std::string& mode, const std::string& arg,
                                  const std::function<void()>& beforeDrag = {}) {
    page = new VLMediaViewController(1);
    page->setGeometry(0, 0, 700, 500);
    page->show();
    page->setIsShowing(true);
    page->setCurrentMediaType(1);
    auto* tabs = page->segmentedControl();
    EXPECT_TRUE(testcommon::spinUntil(
        [&] { return tabs->names()[0] == "Camera (2)" && page->currentTask() == nullptr; }));
    EXPECT_TRUE(testcommon::spinUntil([&] { return page->windowHandle() && page->windowHandle()->isExposed(); }));
    auto* grid = page->currentGridController();
    if (!grid || grid->dataList().empty()) return nullptr;
    const VLMedia::Ptr photo = grid->dataList()[0]->medias[0];
    EXPECT_FALSE(photo->selected());
    // The drag shows the photo's thumbnail, as a user's does.
    EXPECT_TRUE(testcommon::spinUntil([&] { return photo->thumbData() != nullptr; }));

    if (beforeDrag) beforeDrag();

    std::string why;
    EXPECT_TRUE(target.start({XDND_DROP_TARGET, XEnvironment::display, mode, arg}, &why)) << why;
    // Longer than the target's own wait to be mapped, so its reason reaches the message.
    EXPECT_TRUE(testcommon::spinUntil([&] { return !target.read() || target.saw("ready"); })) << target.text();
    if (!target.saw("ready")) {
      ADD_FAILURE() << "the target is not ready: " << target.text();
      return nullptr;
    }

    const QPoint at = grid->viewport()->mapToGlobal(grid->tileRect(0, 0).center() -
                                                    QPoint(0, grid->verticalScrollBar()->value()));
    testcommon::dragOntoTarget(grid->viewport(), at, target, 150s);
    return photo;
  }

  // Drags the first photo onto a target that asks for addresses while the export cannot end:
  // the phone holds the pull back, or (with `failPull`) fails it, and the export's question
  // stays unanswered. The target is answered without addresses within its wait.
  VLMedia::Ptr dragWhileTheExportCannotEnd(Child& target, bool failPull) {
    const auto photo = dragFirstPhotoOnto(target, "files", copies.path().toStdString(), [&] {
      if (failPull) {
        sim::Faults faults;
        faults.syncPullFailCount = 1000;  // every try of the pull
        EXPECT_TRUE(phone.root().setFaults(phone.serial(), faults));
      } else {
        sim::holdPulls(phone.serial(), std::string(kCamera) + "/", 0);
      }
    });
    if (!photo) return nullptr;
    EXPECT_TRUE(target.saw("done")) << target.text();
    EXPECT_EQ(target.value("address"), "") << "an address of a file not there in full: " << target.text();
    EXPECT_NE(target.value("answered"), "") << "the target was kept waiting: " << target.text();
    EXPECT_EQ(folders().size(), 1u);
    EXPECT_TRUE(QDir(copies.path()).isEmpty());
    EXPECT_TRUE(revealed().empty());
    return photo;
  }

  VLMediaViewController* page = nullptr;
  QTemporaryDir copies;
  std::unique_ptr<testcommon::DropRecord> drops;
  std::vector<std::string>& folders() { return drops->folders; }
  std::vector<std::string>& revealed() { return drops->revealed; }
  const int addressWait = VLDragOutData::addressWaitMs();
};

TEST_F(MediaDragToAnotherProgram, ATargetThatOffersDirectSaveGetsThePhotoInItsFolder) {
  QTemporaryDir dest;
  Child target;
  // The phone sends nothing until the target has its answer.
  const auto photo = dragFirstPhotoOnto(target, "direct-save", "file://" + dest.path().toStdString() + "/dropped.jpg",
                                        [&] { sim::holdPulls(phone.serial(), std::string(kCamera) + "/", 0); });
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(target.saw("done")) << target.text();
  EXPECT_EQ(target.value("proposal"), photo->fileName());
  EXPECT_EQ(target.value("answer"), "S");
  EXPECT_NE(target.value("answered"), "") << "the target was kept waiting: " << target.text();
  // The export writes into the named folder after the answer, with its progress window.
  sim::releasePulls(phone.serial());
  const fs::path saved = fs::path(dest.path().toStdString()) / photo->fileName();
  ASSERT_TRUE(testcommon::spinUntil([&] { return fs::exists(saved) && page->currentTask() == nullptr; }));
  EXPECT_EQ(fileBytes(saved), readPhoneFile(photo->orignPath));
}

TEST_F(MediaDragToAnotherProgram, ATargetThatAsksForAddressesGetsWholeFiles) {
  VLDragOutData::addressWaitMs() = 4000;  // a small export, with room for a busy machine (the target waits 5 s)
  Child target;
  const auto photo = dragFirstPhotoOnto(target, "files", copies.path().toStdString());
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(target.saw("done")) << target.text();
  EXPECT_EQ(target.value("address").rfind("file://", 0), 0u) << target.text();
  const fs::path copied = fs::path(copies.path().toStdString()) / photo->fileName();
  EXPECT_EQ(fileBytes(copied), readPhoneFile(photo->orignPath));
  EXPECT_TRUE(revealed().empty());
}

// The export goes on after the target has gone without addresses: it ends with the whole photo
// in the drop's folder in the user's download folder, which the user is told and which stays,
// also through the next start after the application was killed.
TEST_F(MediaDragToAnotherProgram, AnExportThatOutlastsTheTargetEndsWithWholeFilesShownToTheUser) {
  Child target;
  const auto photo = dragWhileTheExportCannotEnd(target, false);
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(fs::path(folders()[0]).parent_path(), fs::path(platform::downloadsDirectory()));
  // The progress window names where the files go, in full.
  ASSERT_TRUE(testcommon::spinUntil([&] { return page->progressWindow() && page->progressWindow()->isVisible(); }));
  EXPECT_TRUE(page->progressWindow()->messageText().contains(QString::fromStdString(folders()[0])))
      << page->progressWindow()->messageText().toStdString();
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(testcommon::spinUntil([&] { return !revealed().empty(); }));
  ASSERT_EQ(revealed(), folders());
  ASSERT_TRUE(testcommon::spinUntil([&] { return page->currentTask() == nullptr; }));
  EXPECT_EQ(testcommon::clearAsAfterAKillOfThisRun().foldersRemoved, 0);
  EXPECT_EQ(fileBytes(fs::path(revealed()[0]) / photo->fileName()), readPhoneFile(photo->orignPath))
      << "the user's files went at the next start";
}

// Cancel on the progress window after the target went without addresses: the export stops, the
// folder it left empty goes, and nothing is shown.
TEST_F(MediaDragToAnotherProgram, AnExportCancelledAfterTheTargetWentLeavesNothing) {
  Child target;
  ASSERT_NE(dragWhileTheExportCannotEnd(target, false), nullptr);
  ASSERT_TRUE(testcommon::spinUntil([&] { return page->progressWindow() && page->progressWindow()->isVisible(); }));
  page->progressWindow()->cancelButton()->click();
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(testcommon::spinUntil([&] { return !fs::exists(folders()[0]); }));
  EXPECT_TRUE(revealed().empty());
}

// The export's question after a failed pull, answered once the target went without addresses:
// the export ends; nothing came, so the folder goes and nothing is shown.
TEST_F(MediaDragToAnotherProgram, AnExportQuestionAnsweredAfterTheTargetWentEndsTheExport) {
  Child target;
  ASSERT_NE(dragWhileTheExportCannotEnd(target, true), nullptr);
  ASSERT_TRUE(testcommon::spinUntil([&] { return page->buttonAlert() && page->buttonAlert()->isVisible(); }));
  EXPECT_TRUE(phone.root().setFaults(phone.serial(), sim::Faults()));
  page->buttonAlert()->anotherButton()->click();
  ASSERT_TRUE(testcommon::spinUntil([&] { return !fs::exists(folders()[0]); }));
  EXPECT_TRUE(revealed().empty());
}

}  // namespace
