// The developer window with the connection screens behind it: the connecting page's states by
// code, the main page on a chosen row, the connection-failed page, the ADB guide on a chosen
// step, and the test notifications with their data.
#include <QApplication>
#include <QPushButton>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/MainStubWindowController.h"
#include "app/VLMainWindowController.h"
#include "app/developer/MainStubTestMedia.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectingViewController.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include "media/VLMedia.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;

namespace {

// A media page that writes down the task ends it is told of.
class RecordingMediaPage : public VLPlaceholderContentPage {
 public:
  // The log is borrowed: the page stores only the pointer, so the vector has to outlive every page
  // that the factory hands out.
  RecordingMediaPage(int type, std::vector<std::pair<int, int>>* log)
      : VLPlaceholderContentPage("icon_photo", "media"), type_(type), log_(log) {}
  // Each entry pairs the page's type with the code it was given, so a test can tell which page was
  // told. The accompanying value is dropped and the base class is not called.
  void didMediaTaskFinished(int32_t code, const platform::Value&) override { log_->push_back({type_, code}); }

 private:
  int type_;
  std::vector<std::pair<int, int>>* log_;
};

// Every test gets a fresh fake backend and a fresh window, while the app services, the shared
// backend and the media page factory are global. SetUp points those globals at the fixture, and
// TearDown puts the services and the factory back.
class DeveloperWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<uitest::FakeBackend>();
    backend->record->setManufacturer("TAVIK");
    VLConnectionBackend::setShared(backend);
    // Copied before a test swaps one of the services for a lambda that captures its own locals by
    // reference. Without the restore in TearDown, that lambda would stay in the global after those
    // locals are gone.
    saved = appServices();
    VLInstallDeveloperPages();
    VLInstallDeveloperTestMedias();
    // The lambda captures the fixture, so the factory is cleared in TearDown, before the fixture
    // itself is destroyed.
    VLPlaceholderContentPage::setMediaPageFactory(
        [this](int type) -> VLPlaceholderContentPage* { return new RecordingMediaPage(type, &taskEnds); });
  }
  void TearDown() override {
    // The window goes first and explicitly. Members are destroyed in reverse order, so taskEnds
    // would otherwise be gone before the stub, although recording pages hold a pointer to it.
    stub.reset();
    VLPlaceholderContentPage::setMediaPageFactory({});
    appServices() = saved;
    uitest::cancelPending();
  }
  // Presses a button by its action name. ASSERT_NE returns from this helper only, so with an
  // unknown name the test is marked failed but its body carries on after the call.
  void click(const char* action) {
    QPushButton* b = stub->button(action);
    ASSERT_NE(b, nullptr) << action;
    b->click();
  }
  VLViewController* shownPage() { return stub->mainWindowController()->currentViewController(); }

  std::shared_ptr<uitest::FakeBackend> backend;
  AppServices saved;
  // Built by the member initialiser, so it exists before SetUp installs the backend, the developer
  // pages and the page factory.
  std::unique_ptr<MainStubWindowController> stub = std::make_unique<MainStubWindowController>();
  std::vector<std::pair<int, int>> taskEnds;
};

TEST_F(DeveloperWindowTest, EachStateButtonShowsItsCodeOnTheConnectingPage) {
  std::vector<int> shown;
  appServices().showConnectingStatus = [&](VLViewController* page, int code) {
    EXPECT_NE(qobject_cast<VLConnectingViewController*>(page), nullptr);
    shown.push_back(code);
  };
  struct Case {
    const char* action;
    int code;
  };
  // The table order is also the click order. The expected list is filled as the clicks happen, so
  // the final comparison checks the codes, their order and that each click reports exactly once.
  const Case cases[] = {{"AlertInstallButtonClick", -1013},     {"AlertInstallingButtonClick", 1001},
                        {"AlertUpdateButtonClick", -1012},      {"AlertUpdatingButtonClick", 1002},
                        {"AlertCancelButtonClick", -1014},      {"AlertDoneButtonClick", 1003},
                        {"AlertFailureButtonClick", 1004},      {"corvaneInstallSuccessButtonClick", 5050},
                        {"AlertSpaceFailureButtonClick", -1024}};
  std::vector<int> expected;
  for (const Case& c : cases) {
    click(c.action);
    expected.push_back(c.code);
  }
  EXPECT_EQ(shown, expected);
  // All on the one connecting page of the window.
  EXPECT_NE(stub->connectingWindowController(), nullptr);
}

TEST_F(DeveloperWindowTest, ThePageButtonsShowTheirPageInTheWindowsOwnMainWindow) {
  click("showVideoButtonClick");
  auto* main = qobject_cast<VLMainViewController*>(shownPage());
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(stub->mainWindowController()->isVisible());
  // Rows count from 0: pictures is 0, videos 1 and the file manager 2. The same main pointer is
  // checked after the next two clicks, so those clicks have to switch rows within the one page,
  // not replace it.
  EXPECT_EQ(main->typeSelected(), 1);
  EXPECT_TRUE(main->videoViewController()->isShowing());
  click("showFileManagerButtonClicked");
  EXPECT_EQ(main->typeSelected(), 2);
  EXPECT_TRUE(main->fileManageViewController()->isShowing());
  click("showPictureButtonClick");
  EXPECT_EQ(main->typeSelected(), 0);

  click("ShowErrorButtonClick");
  EXPECT_NE(qobject_cast<NSConnectionErrorViewController*>(shownPage()), nullptr);
  click("VLConnectingViewControllerButtonClick");
  EXPECT_NE(qobject_cast<VLConnectingViewController*>(shownPage()), nullptr);
  click("VLUsbConnectViewControllerButtonClick");
  EXPECT_EQ(shownPage(), stub->mainWindowController()->usbConnectViewController());
}

// Page types count from 1 while rows count from 0. The pictures page is type 1 on row 0 and the
// videos page is type 2 on row 1, so {2, 1} means that the videos page was told code 1.
TEST_F(DeveloperWindowTest, TheEmptyListButtonsTellTheMediaPageThatItsTaskEnded) {
  click("noPictureButtonClick");
  EXPECT_EQ(taskEnds, (std::vector<std::pair<int, int>>{{1, 1}}));
  click("noVideoButtonClick");
  EXPECT_EQ(taskEnds.size(), 1u) << "the videos page is told half a second later";
  ASSERT_TRUE(uitest::spinUntil([&] { return taskEnds.size() == 2; }));
  EXPECT_EQ(taskEnds.back(), std::make_pair(2, 1));
  auto* main = qobject_cast<VLMainViewController*>(shownPage());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->typeSelected(), 1);
}

// The button numbers run from 4 to 7 and the steps from 0 to 3, so guide6ButtonClick, at index 2
// of the array, has to open step 2.
TEST_F(DeveloperWindowTest, TheGuideButtonsOpenTheAdbGuideOnTheirStep) {
  const char* actions[] = {"guide4ButtonClick", "guide5ButtonClick", "guide6ButtonClick", "guide7ButtonClick"};
  for (int index = 0; index < 4; ++index) {
    click(actions[index]);
    auto* guide = qobject_cast<VLVDBGuideWindowController*>(stub->vdbGuideWindowController());
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->isVisible());
    EXPECT_TRUE(guide->isADBGuide());
    EXPECT_EQ(guide->adbIndex(), index);
  }
}

TEST_F(DeveloperWindowTest, TheActionNotificationsCarryTheirTestDataOverTheMainPage) {
  std::vector<VLNotify::UserInfo> imports, exports, deletes;
  // The observers write into the vectors by reference. The returned values are held in locals
  // declared after the vectors, so they are destroyed before them.
  auto t1 = VLNotify::observe("AUTOMATIC_TEST_IMPORT_ACTION_NOTIFICATION",
                              [&](const VLNotify::Note& n) { imports.push_back(n.userInfo); });
  auto t2 = VLNotify::observe("AUTOMATIC_TEST_EXPORT_ACTION_NOTIFICATION",
                              [&](const VLNotify::Note& n) { exports.push_back(n.userInfo); });
  auto t3 = VLNotify::observe("AUTOMATIC_TEST_DELETE_ACTION_NOTIFICATION",
                              [&](const VLNotify::Note& n) { deletes.push_back(n.userInfo); });
  // The stepper sets how many entries the multi buttons send. The single buttons ignore it, which
  // is why the first import below carries one path and the second carries three.
  stub->stepper()->setValue(3);

  click("importSingleButtonClick");
  click("importMultiVideoButtonClick");
  ASSERT_EQ(imports.size(), 2u);
  // The typed get yields a pointer, checked for null before it is dereferenced, so a payload of
  // another type fails the test instead of crashing it.
  const auto* one = imports[0]["list"].get<std::vector<std::string>>();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one, std::vector<std::string>{"XXX"});
  EXPECT_EQ(imports[0]["mediaPathType"].toInt(), 1);
  const auto* three = imports[1]["list"].get<std::vector<std::string>>();
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(*three, std::vector<std::string>(3, "XXX"));
  EXPECT_EQ(imports[1]["mediaPathType"].toInt(), 5);
  auto* main = qobject_cast<VLMainViewController*>(shownPage());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->typeSelected(), 1) << "a video import shows the videos row";

  click("exportSingleButtonClick");
  click("deleteMultiButtonClick");
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(deletes.size(), 1u);
  const auto* single = exports[0]["medias"].get<VLMedia::List>();
  ASSERT_NE(single, nullptr);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front()->orignPath, "AAA.png");
  EXPECT_EQ(single->front()->mimeType, "image/png");
  EXPECT_EQ(single->front()->mediaType, 1);
  const auto* many = deletes[0]["medias"].get<VLMedia::List>();
  ASSERT_NE(many, nullptr);
  ASSERT_EQ(many->size(), 3u);
  // Only the count follows the stepper here: the last media of the multi list has an empty path,
  // unlike the single export with its AAA.png.
  EXPECT_TRUE(many->back()->orignPath.empty());
  EXPECT_EQ(main->typeSelected(), 0) << "the other notifications come over the pictures row";
}

}  // namespace
