// The photo library's progress window says what it copies, where to, at every progress step:
// an import of several photos into the camera album, the export of several photos, the delete,
// and the one-file import with the file's name.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <filesystem>

#include "app/VLMainMenuManager.h"
#include "app/platform_qt/main_queue_pump.h"
#include "common/qt_spin.h"
#include "media/support/MediaSession.h"
#include "media/ui/MediaUiEnvironment.h"
#include "media/ui/VLMediaViewController.h"
#include "media/ui/VLProgressAlertWindowController.h"

using namespace mediatest;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so the environment's QApplication exists before the
// first test creates a widget.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new MediaUiEnvironment());

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

bool spinUi(const std::function<bool()>& f) { return testcommon::spinUntil(f); }

class CopyProgressText : public MediaSession {
 protected:
  void SetUp() override {
    MediaSession::SetUp();
    // A failed assertion in the base SetUp only returns from that function; without this check the
    // page would be built on a session that never started.
    if (HasFatalFailure()) return;
    // The photos are written before the page exists, so its first list load finds both and the tab
    // reads "Camera (2)".
    for (int i = 0; i < 2; ++i) phonePicture(std::string(kCamera) + "/p" + std::to_string(i) + ".jpg", 1674216000 + i, i + 1);
    page = new VLMediaViewController(1);
    page->resize(1000, 700);
    page->show();
    page->setIsShowing(true);
    page->setCurrentMediaType(1);
    ASSERT_TRUE(spinUi([&] { return page->segmentedControl()->names().value(0) == "Camera (2)"; }));
    ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  }
  void TearDown() override {
    // The page goes while the session and catalogue are still up. After an early return from SetUp
    // it is null, and deleting null does nothing.
    delete page;
    page = nullptr;
    MediaSession::TearDown();
  }
  // Waits for the window and the task both to be gone, so that the next import starts on a free
  // page.
  bool idle() { return spinUi([&] { return page->progressWindow() == nullptr && page->currentTask() == nullptr; }); }
  VLMediaViewController* page = nullptr;
};

TEST_F(CopyProgressText, SeveralPhotosImportedShowTheirCountAndTheAlbumAtEveryStep) {
  page->importMedias({localFile("a.jpg", "A"), localFile("b.jpg", "B"), localFile("c.jpg", "C")});
  // Read before any event is handled, so this is the text the window opens with.
  auto* progress = page->progressWindow();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->messageText().toStdString(), "Copying 3 items to Camera");
  // A progress report of the catalogue, as each file goes over.
  progress->updateProgress(0.5f, 3);
  EXPECT_EQ(progress->messageText().toStdString(), "Copying 3 items to Camera");
  ASSERT_TRUE(idle());
  // The two photos from SetUp and the three imported make five.
  ASSERT_TRUE(spinUi([&] { return page->segmentedControl()->names().value(0) == "Camera (5)"; }));

  // One file: its name and the album.
  page->importMedias({localFile("d.jpg", "D")});
  ASSERT_NE(page->progressWindow(), nullptr);
  EXPECT_EQ(page->progressWindow()->messageText().toStdString(), "Copying \"d.jpg\" to \"Camera\"");
  ASSERT_TRUE(idle());
}

TEST_F(CopyProgressText, TheWindowFillsCountAndFolderForEachOperation) {
  struct Case {
    int option;
    int64_t count;
    const char* expected;
  };
  // Options 1 and 2 share the copying text with count and folder; option 3 names the count alone,
  // although the folder is passed there too.
  const Case cases[] = {
      {1, 3, "Copying 3 items to Camera"},
      {2, 2, "Copying 2 items to Camera"},
      {3, 4, "Deleting 4 items..."},
  };
  for (const auto& c : cases) {
    VLProgressAlertWindowController window(c.option, c.count, "Camera", QString());
    EXPECT_EQ(window.messageText().toStdString(), c.expected) << c.option;
    // A progress step must leave the text as it was built, so the same expectation is checked
    // again.
    window.updateProgress(0.25f, c.count);
    EXPECT_EQ(window.messageText().toStdString(), c.expected) << c.option;
  }
}

}  // namespace
