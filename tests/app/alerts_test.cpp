// Alert windows: the button alert's layout arithmetic (through the measuring interface),
// option codes with the apply-to-all checkbox, Return, the close box, the pull-out that
// closes an alert and releases the task waiting for its answer, and the delete prompt.
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "app/AppDelegate.h"
#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/modal_session.h"
#include "platform/dispatch.h"
#include "support/fake_measurer.h"
#include "support/qt_test_environment.h"

using apptest::FakeMeasurer;
using apptest::ScopedMeasurer;

namespace {

QString chars(int n) { return QString(n, QChar('x')); }

struct LayoutCase {
  const char* name;
  int checkBox, left, right, other;  // title lengths in characters of 1 point (0: no title)
  double messageHeight;
  float rowWidth;
  double windowWidth, messageWidth, labelHeight;
};

class ButtonAlertLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ButtonAlertLayout, Computes) {
  const auto& c = GetParam();
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(1));
  m->heights[QString("message")] = c.messageHeight;
  const auto l = VLComputeButtonAlertLayout(chars(c.checkBox), chars(c.left), chars(c.right), chars(c.other),
                                            "message", QFont(), 22, QFont());
  EXPECT_FLOAT_EQ(l.rowWidth, c.rowWidth);
  EXPECT_DOUBLE_EQ(l.windowWidth, c.windowWidth);
  EXPECT_DOUBLE_EQ(l.messageWidth, c.messageWidth);
  EXPECT_DOUBLE_EQ(l.labelHeight, c.labelHeight);
  EXPECT_DOUBLE_EQ(m->lastWidth, c.messageWidth);  // the message is measured at the message width
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonAlertLayout,
    ::testing::Values(
        // Only the right button: the hidden ones count 80 each; 400 wide while checkbox + right <= 165.
        LayoutCase{"RightOnlyFits", 55, 0, 80, 0, 16, 400, 400, 332, 40},
        LayoutCase{"RightOnlyJustOver", 56, 0, 80, 0, 16, 401, 401, 333, 40},
        // Long titles: a row of 450 gives a window of 450 and a message of 382.
        LayoutCase{"LongTitles", 25, 70, 90, 100, 29, 450, 450, 382, 40},
        LayoutCase{"HeightThirty", 0, 0, 0, 0, 30, 315, 400, 332, 45},
        LayoutCase{"TallMessage", 0, 0, 0, 0, 100, 315, 400, 332, 115}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ButtonTitleAlert, MessageHeightsAt328) {
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(1));
  m->heights[QString("a")] = 29;
  m->heights[QString("b")] = 30;
  EXPECT_DOUBLE_EQ(VLButtonTitleAlertLabelHeight("a", QFont()), 30);
  EXPECT_DOUBLE_EQ(m->lastWidth, 328);
  EXPECT_DOUBLE_EQ(VLButtonTitleAlertLabelHeight("b", QFont()), 45);
}

struct Recorder : VLButtonAlertWindowControllerDelegate {
  std::vector<std::string> calls;
  void windowCloseButtonClicked(int option) override { calls.push_back("close:" + std::to_string(option)); }
  void leftButtonClicked(int o, bool c) override { calls.push_back("left:" + std::to_string(o) + (c ? ":yes" : ":no")); }
  void rightButtonClicked(int o, bool c) override { calls.push_back("right:" + std::to_string(o) + (c ? ":yes" : ":no")); }
  void anotherButtonClicked(int o, bool c) override { calls.push_back("other:" + std::to_string(o) + (c ? ":yes" : ":no")); }
  void alertCancelled(int o) override { calls.push_back("cancelled:" + std::to_string(o)); }
};

TEST(ButtonAlert, EveryAnswerCarriesTheOptionCodeAndTheCheckboxState) {
  Recorder r;
  VLButtonAlertWindowController alert;
  alert.message = "Replace the file?";
  alert.leftButtonTitle = "Stop";
  alert.rightButtonTitle = "Replace";
  alert.otherButtonTitle = "Keep both";
  alert.isShowCheckBox = true;
  alert.option = 12;
  alert.delegate = &r;
  alert.centreOnScreen();
  alert.show();
  EXPECT_TRUE(alert.checkBoxButton()->isVisible());
  alert.button()->click();
  alert.checkBoxButton()->setChecked(true);
  alert.anotherButton()->click();
  alert.leftButton()->click();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"left:12:no", "right:12:yes", "other:12:yes"}));
  EXPECT_TRUE(alert.isVisible());  // the alert leaves closing to its delegate
  alert.hide();
}

// A white alert over a white list needs an edge of its own: every side of the window is
// drawn darker than the alert's face, with no window manager's frame to help.
TEST(ButtonAlert, DrawsAVisibleEdgeAllRound) {
  VLButtonAlertWindowController alert;
  alert.message = "Delete \"a.txt\"?";
  alert.leftButtonTitle = "Cancel";
  alert.rightButtonTitle = "Delete";
  alert.centreOnScreen();
  const QImage shown = alert.grab().toImage();
  const int w = shown.width(), h = shown.height();
  ASSERT_GT(w, 2);
  ASSERT_GT(h, 2);
  EXPECT_EQ(shown.pixelColor(w / 2, 3), QColor(Qt::white));  // the face
  for (const QPoint edge : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)})
    EXPECT_LT(shown.pixelColor(edge).lightness(), 200) << edge.x() << "," << edge.y();
}

// An alert over a progress window (a task's question, or the count at its end) covers it
// whole, on a window both narrower and shorter than the progress window, or larger than it: no
// grey strip of the window behind shows beside the alert. The picture of the end's count over
// the export's progress window is left in TAVIK_SHOTS_DIR when that is set.
TEST(ButtonAlert, OverAProgressWindowItCoversItWhole) {
  for (const QSize behind : {QSize(440, 150), QSize(300, 100)}) {
    SCOPED_TRACE(std::to_string(behind.width()) + "x" + std::to_string(behind.height()));
    QWidget progress(nullptr, Qt::Dialog);
    progress.setFixedSize(behind);
    progress.setAutoFillBackground(true);
    QPalette pal = progress.palette();
    pal.setColor(QPalette::Window, QColor(243, 243, 243));
    progress.setPalette(pal);
    progress.move(120, 200);
    progress.show();
    VLButtonAlertWindowController alert;
    alert.message = "7 of 10 files could not be exported. The phone did not send them.";
    alert.rightButtonTitle = "OK";
    alert.option = 23;
    alert.centreOver(&progress);
    alert.show();
    QApplication::processEvents();
    EXPECT_TRUE(alert.geometry().contains(progress.geometry()));
    EXPECT_GE(alert.width(), 400);  // never narrower than an alert of its own
    EXPECT_LE((alert.geometry().center() - progress.geometry().center()).manhattanLength(), 1);  // centred on it
    const QImage face = alert.grab().toImage();
    EXPECT_LT(face.pixelColor(0, face.height() / 2).lightness(), 200);  // still its own edge
    if (const QByteArray dir = qgetenv("TAVIK_SHOTS_DIR"); !dir.isEmpty() && behind.width() == 440) {
      const QRect all = alert.geometry().united(progress.geometry());
      QImage both(all.size(), QImage::Format_ARGB32);
      both.fill(QColor(90, 90, 90));
      QPainter p(&both);
      p.drawImage(progress.geometry().topLeft() - all.topLeft(), progress.grab().toImage());
      p.drawImage(alert.geometry().topLeft() - all.topLeft(), face);
      p.end();
      EXPECT_TRUE(both.save(QString::fromLocal8Bit(dir) + "/looks-export-count-over-progress.png"));
    }
    alert.hide();
  }
}

TEST(ButtonAlert, ReturnAnswersWithTheRightButtonEvenWhenItIsHiddenAndAHiddenCheckboxReadsNo) {
  Recorder r;
  VLButtonAlertWindowController alert;
  alert.message = "Hello";
  alert.leftButtonTitle = "Cancel";
  alert.isShowCheckBox = false;
  alert.option = 5;
  alert.delegate = &r;
  alert.centreOnScreen();
  alert.show();
  EXPECT_FALSE(alert.anotherButton()->isVisible());
  alert.checkBoxButton()->setChecked(true);
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&alert, &ret);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"right:5:no"}));
  alert.hide();
}

TEST(ButtonAlert, WithoutADelegateTheButtonsDoNothing) {
  VLButtonAlertWindowController alert;
  alert.rightButtonTitle = "OK";
  alert.centreOnScreen();
  alert.show();
  alert.anotherButton()->click();
  EXPECT_TRUE(alert.isVisible());
  alert.hide();
}

TEST(ButtonAlert, APullOutClosesTheAlertEndsItsLoopAndReleasesTheWaitingTaskWithCancel) {
  AppDelegate app;  // the main menu
  VLMainMenuManager::bindMenuItemWithSelector([] {}, &app, 12);
  VLMainMenuManager::bindMenuItemWithSelector([] {}, &app, 13);
  VLMainMenuManager::bindMenuItemWithSelector([] {}, &app, 17);

  // A worker task asks the user and waits on its semaphore, as the file tasks do.
  struct Asker : VLButtonAlertWindowControllerDelegate {
    platform::Semaphore answered;
    std::atomic<int> answer{-1};  // 0 cancel, 1 ok
    void rightButtonClicked(int, bool) override { answer = 1; answered.signal(); }
    void alertCancelled(int) override { answer = 0; answered.signal(); }
  } asker;
  VLButtonAlertWindowController alert;
  alert.message = "Overwrite?";
  alert.rightButtonTitle = "OK";
  alert.option = 8;
  alert.delegate = &asker;
  std::atomic<bool> released{false};
  std::thread worker([&] {
    platform::mainQueue()->async([&] {
      alert.centreOnScreen();
      platform::ModalSession::shared().runModal(&alert);
    });
    asker.answered.wait();
    released = true;
  });
  // The alert runs its loop inside the main queue's block; the phone goes while it waits.
  int depthWhileShown = 0;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!alert.isVisible()) return;
    poll.stop();
    depthWhileShown = platform::ModalSession::shared().depth();
    VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  });
  poll.start();
  ASSERT_TRUE(apptest::spinUntil([&] { return released.load(); }));
  EXPECT_EQ(depthWhileShown, 1);
  worker.join();
  EXPECT_EQ(asker.answer, 0);
  EXPECT_FALSE(alert.isVisible());
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  EXPECT_FALSE(VLMainMenuManager::isBound(12));
  EXPECT_FALSE(VLMainMenuManager::isBound(13));
  EXPECT_FALSE(VLMainMenuManager::isBound(17));
}

TEST(PromptAlert, TheCloseBoxAnswersNoOnceAndDeleteAnswersYes) {
  std::vector<bool> answers;
  {
    VLPromptViewController prompt;
    prompt.completedHandler = [&](bool yes) { answers.push_back(yes); };
    prompt.centreOnScreen();
    prompt.show();
    prompt.windowShouldClose();
    prompt.windowShouldClose();
    EXPECT_FALSE(prompt.isVisible());
  }
  {
    VLPromptViewController prompt;
    prompt.completedHandler = [&](bool yes) { answers.push_back(yes); };
    prompt.centreOnScreen();
    prompt.show();
    prompt.deleteBtnClciked();
  }
  // Return, Enter and Escape answer Cancel: a key alone never deletes.
  for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
    VLPromptViewController prompt;
    prompt.completedHandler = [&](bool yes) { answers.push_back(yes); };
    prompt.centreOnScreen();
    prompt.show();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&prompt, &press);
    EXPECT_FALSE(prompt.isVisible());
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false, false, false}));
}

TEST(ButtonTitleAlert, WithADelegateThatAnswersNothingTheRightButtonAndTheCloseBoxCloseIt) {
  VLButtonTitleWindowControllerDelegate silent;
  VLButtonTitleWindowController alert;
  alert.title = "Cannot import";
  alert.message = "The format is not supported.";
  alert.leftButtonTitle = "Skip";
  alert.rightButtonTitle = "OK";
  alert.delegate = &silent;
  QTimer::singleShot(0, [&] { alert.cancelButtonClicked(); });
  alert.centreOnScreen();
  platform::ModalSession::shared().runModal(&alert);
  EXPECT_FALSE(alert.isVisible());
  QTimer::singleShot(0, [&] { alert.windowShouldClose(); });
  platform::ModalSession::shared().runModal(&alert);
  EXPECT_FALSE(alert.isVisible());
}

TEST(ButtonAlert, UrduReadsRightToLeftAndMirrorLanguagesPutTheBoxOnTheRight) {
  for (const char* lang : {"ur", "ar", "en"}) {
    VLSetInterfaceLanguage(lang);
    VLButtonAlertWindowController alert;
    alert.message = "x";
    alert.isShowCheckBox = true;
    alert.centreOnScreen();
    const bool urdu = std::string(lang) == "ur";
    const bool mirror = std::string(lang) != "en";
    EXPECT_EQ(alert.messageTextField()->layoutDirection() == Qt::RightToLeft, urdu) << lang;
    EXPECT_EQ(alert.checkBoxButton()->layoutDirection() == Qt::RightToLeft, mirror) << lang;
  }
  VLSetInterfaceLanguage("");
}

}  // namespace
