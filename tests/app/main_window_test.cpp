// The main window: page switching with its size limits, pull-out handling, the close box.
#include <QApplication>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/AppNotifications.h"
#include "app/AppServices.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "support/qt_test_environment.h"

namespace {

// Checks the window-size rules first as a plain function and then on a live window. The table
// feeds a page kind, the previous width, a fixed screen and the text direction to
// VLWindowSizesForPage and compares the four optional results. The fixture gives the window the
// same screen size, fresh services and English, so that page switches, device pull-out and the
// close box start from known state. Tests put their own callbacks into the shared appServices() to
// see what the window asks for, and TearDown drops them again.
const QSize kScreen(1920, 1080);

// An empty optional is an expectation of its own: the function must return no value for that
// setting, which is not the same as returning kNoLimit or false.
struct SizeCase {
  const char* name;
  VLPageKind kind;
  int previousWidth;
  bool rtl;
  std::optional<QSize> maximum, minimum, content;
  std::optional<bool> zoom;
};

class SizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTable, SetsTheLimitsOfThePageKind) {
  const SizeCase& c = GetParam();
  const VLWindowSizes s = VLWindowSizesForPage(c.kind, c.previousWidth, kScreen, c.rtl);
  EXPECT_EQ(s.maximum, c.maximum);
  EXPECT_EQ(s.minimum, c.minimum);
  EXPECT_EQ(s.content, c.content);
  EXPECT_EQ(s.zoomEnabled, c.zoom);
}

const QSize kNoLimit(kVLNoSizeLimit, kVLNoSizeLimit);
// A connection page is held at 1046 x 647, or 1060 x 647 right to left, where a minimum is set as
// well. A previous width of 1920 equals the screen width, so the limit is lifted and no content
// size is given, while 0, with no page before, gets the ordinary size. The main page may grow to
// one less than the screen: 1920 - 1 = 1919 by 1080 - 1 = 1079.
INSTANTIATE_TEST_SUITE_P(
    Pages, SizeTable,
    ::testing::Values(
        SizeCase{"ConnectionLtr", VLPageKind::Connection, 1200, false, QSize(1046, 647), std::nullopt,
                 QSize(1046, 647), false},
        SizeCase{"ConnectionRtl", VLPageKind::Connection, 1200, true, QSize(1060, 647), QSize(1060, 647),
                 QSize(1060, 647), false},
        SizeCase{"ConnectionAfterFullScreen", VLPageKind::Connection, 1920, false, kNoLimit, std::nullopt,
                 std::nullopt, false},
        SizeCase{"ConnectionFirstPage", VLPageKind::Connection, 0, false, QSize(1046, 647), std::nullopt,
                 QSize(1046, 647), false},
        SizeCase{"MainPage", VLPageKind::Main, 1046, false, QSize(1919, 1079), std::nullopt, std::nullopt, true},
        SizeCase{"OtherPage", VLPageKind::Other, 1046, false, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMainWindowController::setScreenSizeForTesting(kScreen);
    appServices() = AppServices{};
    VLSetInterfaceLanguage("en");
  }
  void TearDown() override {
    VLMainWindowController::setScreenSizeForTesting(std::nullopt);
    // The callbacks that tests install capture locals by reference, so they must go before a later
    // test could call them.
    appServices() = AppServices{};
    VLSetInterfaceLanguage("");
  }
};

TEST_F(MainWindowTest, SwitchesBetweenTheMainPageAndTheConnectPageWithTheirLimits) {
  VLMainWindowController window;
  window.show();
  window.showUsbConnectView();
  // The pointer is kept to show later that the window returns to this very page object and does
  // not build a second one.
  auto* usb = window.currentViewController();
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->pageKind(), VLPageKind::Connection);
  EXPECT_FALSE(window.isZoomEnabled());
  // maximumSize() covers the whole window while the limits are for the page, so the height around
  // the central widget is measured once and added: a 647 page gives 647 + chrome.
  const int chrome = window.height() - window.centralWidget()->height();
  EXPECT_EQ(window.centralWidget()->width(), 1046);
  EXPECT_EQ(window.maximumSize(), QSize(1046, 647 + chrome));

  VLViewController mainPage(VLPageKind::Main);
  window.showViewController(&mainPage);
  EXPECT_EQ(window.currentViewController(), &mainPage);
  EXPECT_TRUE(window.isZoomEnabled());
  EXPECT_EQ(window.maximumSize(), QSize(1919, 1079 + chrome));

  // Back to the connect page: the same page object, the limits again.
  window.showUsbConnectView();
  EXPECT_EQ(window.currentViewController(), usb);
  EXPECT_FALSE(window.isZoomEnabled());
  EXPECT_EQ(window.maximumSize(), QSize(1046, 647 + chrome));
  // Locals are destroyed in reverse order, so mainPage goes before window; it is taken out while
  // both still exist.
  window.removeSubview(&mainPage);
  window.hide();
}

// The application shows the connect page before the window first appears; the pages that
// follow while the phone connects leave the window's size and place as they are.
TEST_F(MainWindowTest, ConnectingKeepsTheWindowsSizeAndPlace) {
  VLMainWindowController window;
  window.showUsbConnectView();
  window.show();
  QApplication::processEvents();  // the frame is known now
  const QRect first = window.geometry();
  EXPECT_EQ(window.centralWidget()->size(), QSize(1046, 647));
  VLViewController connecting(VLPageKind::Connection);
  window.showViewController(&connecting);
  // The second connection page has the same 1046 x 647 limits as the first, so nothing may move or
  // resize.
  EXPECT_EQ(window.geometry(), first);
  EXPECT_EQ(window.centralWidget()->size(), QSize(1046, 647));
  VLViewController mainPage(VLPageKind::Main);
  window.showViewController(&mainPage);
  // The main page raises the maximum but has no content size of its own, so the window stays as it
  // was.
  EXPECT_EQ(window.geometry(), first);
  window.removeSubview(&connecting);
  window.removeSubview(&mainPage);
  window.hide();
}

TEST_F(MainWindowTest, TheConnectPageComesFromTheConnectionScreensWhenTheyProvideIt) {
  VLViewController* made = nullptr;
  VLViewController* registered = nullptr;
  // The assignment is also the return value, so made holds the page most recently handed to the
  // window.
  appServices().makeUsbConnectPage = [&]() { return made = new VLViewController(VLPageKind::Connection); };
  appServices().registerUsbConnectPage = [&](VLViewController* p) { registered = p; };
  int changes = 0;
  appServices().hasAuthenticatedDevice = [] { return true; };
  appServices().deviceChanged = [&](int event, const std::string& serial) {
    EXPECT_EQ(event, 0);
    EXPECT_EQ(serial, "");
    ++changes;
  };
  VLMainWindowController window;
  window.showUsbConnectView();
  window.showUsbConnectView();
  EXPECT_EQ(window.currentViewController(), made);
  EXPECT_EQ(registered, made);
  EXPECT_EQ(changes, 2);  // each show reports a device-added event while a phone is authenticated
}

TEST_F(MainWindowTest, ShowingAnotherPageStopsTheConnectingPagesTimer) {
  // A page that reports itself as the connecting one and counts the calls to deallocTimer() in
  // place of stopping a timer.
  struct Connecting : VLViewController {
    Connecting() : VLViewController(VLPageKind::Connection) {}
    bool isConnectingPage() const override { return true; }
    void deallocTimer() override { ++stopped; }
    int stopped = 0;
  };
  VLMainWindowController window;
  // Its counter is read after the switch, so this page must still exist once another has replaced
  // it.
  auto* connecting = new Connecting();
  window.showViewController(connecting);
  VLViewController mainPage(VLPageKind::Main);
  window.showViewController(&mainPage);
  EXPECT_EQ(connecting->stopped, 1);
  window.removeSubview(&mainPage);
}

TEST_F(MainWindowTest, PullOutReturnsToTheConnectPageOnlyForARemovedDevice) {
  AppDelegate app;
  VLMainWindowController window;
  window.showUsbConnectView();
  auto* usb = window.currentViewController();
  VLViewController mainPage(VLPageKind::Main);
  window.showViewController(&mainPage);
  // Set beforehand so that the test can tell a pull-out that clears the flag from one that leaves
  // it alone.
  app.setInterceptAppTerminate(true);

  // The predicate reads the posted object as a bool, and an object that holds no bool counts as
  // false.
  VLNotify::setConnectingRemoveTest([](const VLNotify::Value& o) { return o.toBool().value_or(false); });
  VLNotify::post(kDEVICE_PULLOUT_NOTIFICATION, false);  // connectingRemove unset
  EXPECT_EQ(window.currentViewController(), &mainPage);
  EXPECT_TRUE(app.interceptAppTerminate());

  VLNotify::post(kDEVICE_PULLOUT_NOTIFICATION, true);
  EXPECT_EQ(window.currentViewController(), usb);
  EXPECT_FALSE(app.interceptAppTerminate());
  // The predicate is shared by the whole process, so an empty one is put back for the tests that
  // follow.
  VLNotify::setConnectingRemoveTest({});
  window.removeSubview(&mainPage);
}

TEST_F(MainWindowTest, TheCloseBoxIsRefusedWhileATransferRuns) {
  AppDelegate app;
  auto* window = new VLMainWindowController();
  window->show();
  int refused = 0;
  auto token = VLNotify::observe(VLNotify::kAppTerminateNotifyKey, [&](const VLNotify::Note& n) {
    EXPECT_EQ(n.object.identity(), &app);
    ++refused;
  });
  int closed = 0;
  appServices().closeConnection = [&] { ++closed; };
  app.setInterceptAppTerminate(true);
  window->close();
  // The refusal may arrive after close() has returned, so events are processed until it is seen;
  // the count must then be exactly 1.
  ASSERT_TRUE(apptest::spinUntil([&] { return refused > 0; }));
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(app.hasTerminated());
  EXPECT_EQ(closed, 0);

  // With the flag cleared, the same close() now goes through and ends the application.
  app.setInterceptAppTerminate(false);
  window->close();
  apptest::spinUntil([&] { return app.hasTerminated(); });
  EXPECT_EQ(closed, 1);  // the connection is closed before the quit
  EXPECT_TRUE(app.hasTerminated());
  delete window;
}

}  // namespace
