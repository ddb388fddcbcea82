// The shared controls: the segmented tabs (widths, positions, right-to-left mirroring), the
// three-part image stretching, the loading overlay, the buttons, text fields and drawn views,
// and the drag-and-drop views.
#include <QApplication>
#include <QDragEnterEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "app/VLBaseViews.h"
#include "app/VLBlurView.h"
#include "app/VLButtons.h"
#include "app/VLDragAndDropViews.h"
#include "app/VLImageDrawing.h"
#include "app/VLLoadingViewController.h"
#include "app/VLLocalized.h"
#include "app/VLSegmentedControl.h"
#include "app/VLTextFields.h"
#include "platform/standard_folders.h"
#include "support/fake_measurer.h"
#include "support/qt_test_environment.h"

using apptest::FakeMeasurer;
using apptest::ScopedMeasurer;

namespace {

// Keeps the reported indices in order, so a case can check how often the control reported as well
// as what. Cases that care only about later reports clear the list first, because building the
// tabs already adds one.
struct TabDelegate : VLSegmentedControlDelegate {
  std::vector<long long> clicks;
  void buttonClicked(long long index) override { clicks.push_back(index); }
};

// Left edges in visual order, counted from the leftmost tab. In a right-to-left language a
// position is not the logical index, so these numbers say where tabs stand and not which title
// they hold.
std::vector<int> tabXs(VLSegmentedControl& c) {
  std::vector<int> xs;
  for (long long p = 0; p < c.buttonCount(); ++p) xs.push_back(c.buttonAtPosition(p)->x());
  return xs;
}

TEST(SegmentedControl, ShortTitlesGiveCentredTabsOfOneHundred) {
  // At 7 points a character the widest title, "Restore", takes 49, and 49 + 30 = 79 is below the
  // least width of 100. Two tabs of 100 in a control of 400 leave 200 over, so the row starts at
  // 100.
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(7));
  TabDelegate d;
  VLSegmentedControl c;
  c.resize(400, 30);
  c.delegate = &d;
  c.creatSegment(2, {"Backup", "Restore"});
  EXPECT_EQ(c.buttonWidth(), 100);
  EXPECT_EQ(tabXs(c), (std::vector<int>{100, 200}));
  EXPECT_EQ(d.clicks, (std::vector<long long>{0}));  // the first build reports the selection
}

TEST(SegmentedControl, TitlesWiderThanTheirShareGetTheShare) {
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(1));
  VLSegmentedControl c;
  c.resize(300, 30);
  c.creatSegment(3, {QString(120, 'a'), "b", "c"});  // widest 120 + 30 = 150 > 300 / 3
  EXPECT_EQ(c.buttonWidth(), 100);
  EXPECT_EQ(tabXs(c), (std::vector<int>{0, 100, 200}));
  // Qt holds back the resize event of a hidden widget until it is shown. Without this call the
  // tabs would not be laid out again by the time the checks below run.
  c.show();
  c.resize(600, 30);  // 150 now fits the share of 200
  EXPECT_EQ(c.buttonWidth(), 150);
  // Three tabs of 150 take 450 of the 600 points; the 150 left over is halved, so the first tab
  // starts at 75.
  EXPECT_EQ(tabXs(c), (std::vector<int>{75, 225, 375}));
}

TEST(SegmentedControl, RightToLeftLanguagesMirrorTheTabs) {
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(7));
  VLSetInterfaceLanguage("ar");
  TabDelegate d;
  VLSegmentedControl c;
  c.resize(400, 30);
  c.delegate = &d;
  c.creatSegment(3, {"A", "B", "C"});
  // With three tabs, logical index i stands at position 2 - i: "A" (0) is rightmost and "C" (2)
  // leftmost.
  EXPECT_EQ(c.buttonAtPosition(0)->text().toStdString(), "C");
  EXPECT_EQ(c.buttonAtPosition(2)->text().toStdString(), "A");
  EXPECT_EQ(c.buttonAtPosition(2)->titleColor, QColor(Qt::white));  // logical 0 sits on the right
  // Drops the report made while the tabs were built, so the list below holds the click alone.
  d.clicks.clear();
  c.buttonAtPosition(0)->click();
  EXPECT_EQ(d.clicks, (std::vector<long long>{2}));
  // A file drag resting on the leftmost tab reports position 0; selecting it reports index 2.
  std::vector<long long> posted;
  auto token = VLNotify::observe(VLNotify::kDragDropSegment, [&](const VLNotify::Note& n) {
    posted.push_back(n.info("index").toInt().value_or(-1));
    // The setter takes a position from the left, while selectedIndex() and the delegate speak in
    // logical indices: 0 goes in here and 2 comes out below. Passing a logical index to the setter
    // would select the mirrored tab.
    c.setSelectedIndex(posted.back());
  });
  // The delay is static and so shared by the tabs of later cases too; it has to go back to 1000
  // before this case ends.
  VLDragAndDrogButton::hoverDelayMs = 10;
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a.jpg")});
  // A drag event holds only a pointer to its mime data, so the data must outlive the event. Here
  // both live until the end of the case.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(c.buttonAtPosition(0), &enter);
  EXPECT_TRUE(enter.isAccepted());
  // The announcement comes only after the hover delay, so the event loop has to run before
  // anything is posted.
  ASSERT_TRUE(apptest::spinUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted, (std::vector<long long>{0}));
  EXPECT_EQ(c.selectedIndex(), 2);
  EXPECT_EQ(d.clicks.back(), 2);
  VLDragAndDrogButton::hoverDelayMs = 1000;
  VLSetInterfaceLanguage("");
}

TEST(SegmentedControl, ResizingKeepsTheSelectionWithoutTellingTheDelegate) {
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(7));
  TabDelegate d;
  VLSegmentedControl c;
  c.resize(400, 30);
  c.delegate = &d;
  c.creatSegment(2, {"Internal", "SD card"});
  // Selects the second tab, because a resize that fell back to the first one would go unnoticed if
  // that were still selected.
  c.buttonAtPosition(1)->click();
  d.clicks.clear();
  // Shown first so that the resize below reaches the control at once and rebuilds its layout.
  c.show();
  c.resize(500, 30);
  EXPECT_TRUE(d.clicks.empty());
  EXPECT_EQ(c.selectedIndex(), 1);
  EXPECT_EQ(c.buttonAtPosition(1)->titleColor, QColor(Qt::white));
  // Retitling: the selected tab keeps a white title, another one is black.
  c.setButtonName("SD card (3)", 1);
  c.setButtonName("Internal (9)", 0);
  EXPECT_EQ(c.buttonAtPosition(1)->titleColor, QColor(Qt::white));
  EXPECT_EQ(c.buttonAtPosition(0)->titleColor, QColor(Qt::black));
  EXPECT_EQ(c.buttonAtPosition(0)->text().toStdString(), "Internal (9)");
}

TEST(SegmentedControl, APlainTextDragNeverAnnouncesItself) {
  VLSegmentedControl c;
  c.resize(400, 30);
  c.creatSegment(2, {"A", "B"});
  int posted = 0;
  auto token = VLNotify::observe(VLNotify::kDragDropSegment, [&](const VLNotify::Note&) { ++posted; });
  // Shortened so that an announcement made by mistake would fall well inside the 60 ms wait below;
  // at the usual second the case would pass without proving anything.
  VLDragAndDrogButton::hoverDelayMs = 10;
  QMimeData text;
  text.setText("hello");
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(c.buttonAtPosition(0), &enter);
  EXPECT_FALSE(enter.isAccepted());
  apptest::spinFor(std::chrono::milliseconds(60));
  EXPECT_EQ(posted, 0);
  VLDragAndDrogButton::hoverDelayMs = 1000;
}

TEST(ImageDrawing, StretchingKeepsTheCapsAndStretchesTheMiddle) {
  // The source is 15 red columns, 10 green and 15 blue, so a cap that was scaled or cut shows up
  // as a wrong colour at its border.
  QImage src(40, 28, QImage::Format_ARGB32_Premultiplied);
  for (int x = 0; x < 40; ++x)
    for (int y = 0; y < 28; ++y) src.setPixelColor(x, y, x < 15 ? Qt::red : x >= 25 ? Qt::blue : Qt::green);
  // The third argument is the width the middle is stretched to, not the width of the result: 15 +
  // 70 + 15 = 100. Red ends at column 14 and blue starts at 15 + 70 = 85.
  const QImage out = stretchableImageWithLeftCapWidth(src, 15, 70, 15);
  ASSERT_EQ(out.size(), QSize(100, 28));
  EXPECT_EQ(out.pixelColor(0, 10), QColor(Qt::red));
  EXPECT_EQ(out.pixelColor(14, 10), QColor(Qt::red));
  EXPECT_EQ(out.pixelColor(50, 10), QColor(Qt::green));
  EXPECT_EQ(out.pixelColor(85, 10), QColor(Qt::blue));
  EXPECT_EQ(out.pixelColor(99, 10), QColor(Qt::blue));
  // A middle of zero is allowed: the green part vanishes and the caps meet, with red up to column
  // 14 and blue from 15.
  const QImage caps = stretchableImageWithLeftCapWidth(src, 15, 0, 15);
  ASSERT_EQ(caps.size(), QSize(30, 28));
  EXPECT_EQ(caps.pixelColor(14, 3), QColor(Qt::red));
  EXPECT_EQ(caps.pixelColor(15, 3), QColor(Qt::blue));
}

TEST(ImageDrawing, EveryNamedImageIsDrawn) {
  for (const char* name : {"button_bluecolor_normal", "button_bluecolor_press", "button_whitecolor_normal",
                           "tab_background_normal_1", "tab_background_normal_2", "tab_background_normal_3",
                           "tab_select_1", "tab_select_2", "tab_select_3", "background_tab", "app_icon", "icon_photo_nodata",
                           "icon_video_nodata"})
    EXPECT_FALSE(VLImageNamed(name).isNull()) << name;
  // The frames carry even numbers only, padded to two digits: 00, 02 and so on to 58, thirty in
  // all. An odd number gives a null image, as checked below.
  for (int n = 0; n <= 58; n += 2)
    EXPECT_FALSE(VLImageNamed(QString("icon_loading_000%1").arg(n, 2, 10, QChar('0'))).isNull()) << n;
  EXPECT_TRUE(VLImageNamed("icon_loading_00001").isNull());
  EXPECT_TRUE(VLImageNamed("no_such_image").isNull());
}

TEST(LoadingOverlay, GivesUpAfter601TicksAndTellsEveryone) {
  QWidget page;
  page.resize(500, 300);
  std::vector<bool> states;
  auto token = VLNotify::observe(VLNotify::kControlStateChanged,
                                 [&](const VLNotify::Note& n) { states.push_back(n.object.toBool().value_or(false)); });
  VLLoadingViewController overlay;
  int callbacks = 0;
  // A yes adds 1 and a no adds 100, so a total of 1 proves a single call with yes, and any no
  // would stand out.
  overlay.callBack = [&](bool yes) { callbacks += yes ? 1 : 100; };
  overlay.showLoading(&page);
  EXPECT_EQ(overlay.view()->geometry(), page.rect());
  EXPECT_EQ(overlay.loadingText(), VLLocalizedText("IDS_COMMON_LOADING"));
  EXPECT_EQ(states, (std::vector<bool>{false}));
  // The ticks are made by hand. No event loop runs in this case, so the overlay's own timer cannot
  // add to the count and the limit is met exactly.
  for (int i = 0; i < 600; ++i) overlay.loadingStart();
  EXPECT_TRUE(overlay.isTimerRunning());
  EXPECT_EQ(callbacks, 0);
  overlay.loadingStart();  // the 601st tick
  EXPECT_FALSE(overlay.isTimerRunning());
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
  EXPECT_EQ(overlay.loadingTimes(), 0.0f);
  // Writes the pending log lines to disk; the file read below might otherwise lack the one about
  // the timeout.
  VLLog::outputLogToFile();
  QFile log(QString::fromStdString(platform::logsDirectory()) + "/Corvane_Common.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_NE(log.readAll().indexOf("超时后，关闭加载框"), -1);
}

TEST(LoadingOverlay, APromptReplacesTheTextAndFramesCycleByTwo) {
  QWidget page;
  VLLoadingViewController overlay;
  overlay.prompt = "Reading photos";
  overlay.showLoading(&page);
  EXPECT_EQ(overlay.loadingText().toStdString(), "Reading photos");
  overlay.loadingStart();
  EXPECT_EQ(overlay.imageCount(), 2);
  // The first tick moved the frame to 2, and 28 more add 56, which gives 58, the last frame. The
  // next tick wraps round to 0 instead of asking for an image that does not exist.
  for (int i = 0; i < 28; ++i) overlay.loadingStart();
  EXPECT_EQ(overlay.imageCount(), 58);
  overlay.loadingStart();
  EXPECT_EQ(overlay.imageCount(), 0);
  overlay.hiddenLoading();
  overlay.hiddenLoading();  // twice: posts and calls back twice, as owners expect
}

TEST(Buttons, WidthOfButtonAddsTwiceTheSpacing) {
  ScopedMeasurer m(std::make_shared<FakeMeasurer>(7));
  VLImageButton b("Start");
  // Five characters at 7 points make 35, and the spacing of 10 counts on both sides.
  EXPECT_FLOAT_EQ(b.widthOfButton("Start", 10), 35 + 20);
}

TEST(Buttons, AnInactiveStateButtonKeepsItsImageButStillPostsTheEvents) {
  VLStateButton b;
  b.resize(100, 30);
  b.setButtonImageForNormal("button_whitecolor_normal", "button_bluecolor_normal", "button_bluecolor_press",
                            "button_whitecolor_normal", true);
  EXPECT_EQ(b.imgNormal.width(), 100);  // caps 15 + middle 70 + 15
  std::vector<std::string> events;
  auto token = VLNotify::observe(VLNotify::kStateButtonTrackEvent, [&](const VLNotify::Note& n) {
    // The note carries the button itself as its object, so an observer can tell which button was
    // tracked by comparing addresses.
    EXPECT_EQ(n.object.identity(), &b);
    events.push_back(n.info("event").toString().value_or(""));
  });
  b.setActive(false);
  const QImage before = b.image();
  // While inactive the button still posts mouseEntered but changes neither its picture nor its
  // hover state. This is the first of the two mouseEntered events expected below.
  b.mouseTracked(true);
  EXPECT_EQ(b.image(), before);
  EXPECT_FALSE(b.hover());
  b.setActive(true);
  b.mouseTracked(true);
  EXPECT_TRUE(b.hover());
  EXPECT_EQ(b.image(), b.imgHighlighted);
  b.mouseTracked(false);
  EXPECT_EQ(events, (std::vector<std::string>{"mouseEntered", "mouseEntered", "mouseExited"}));
  // With isDisSelected the on state looks like the normal one.
  VLStateButton flat;
  flat.isDisSelected = true;
  flat.setButtonImageForNormal("tab_select_1", "tab_select_2", "tab_select_3", "tab_select_1", false);
  EXPECT_EQ(flat.alternateImage(), flat.imgNormal);
}

TEST(TextFields, PasswordTextIsCentredAndOnlyPlainEditingShortcutsGoToTheMenu) {
  // Only the vertical placement changes: a text box 18 high in a field of 22 leaves 4, split as 2
  // above and 2 below.
  EXPECT_EQ(VLAdjustedFrameToVerticallyCenterText(QRect(0, 0, 120, 22), 12, -3), QRect(0, 2, 120, 18));
  EXPECT_TRUE(VLSubTextField::leavesToMainMenu(Qt::ControlModifier, Qt::Key_C));
  EXPECT_TRUE(VLSubTextField::leavesToMainMenu(Qt::ControlModifier, Qt::Key_Z));
  // The modifiers must be Control alone. An added Shift keeps even a listed key such as C in the
  // field.
  EXPECT_FALSE(VLSubTextField::leavesToMainMenu(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C));
  EXPECT_FALSE(VLSubTextField::leavesToMainMenu(Qt::MetaModifier, Qt::Key_C));
  EXPECT_FALSE(VLSubTextField::leavesToMainMenu(Qt::ControlModifier, Qt::Key_B));
  VLTextField label;
  // The text holds "3" twice, at its start and inside "13", so a replacement of all matches would
  // give two spans.
  label.setPlainText("3 of 13 selected");
  label.setHeightText("3");
  EXPECT_TRUE(label.text().startsWith("<span"));  // the first occurrence only
  EXPECT_EQ(label.text().count("<span"), 1);
}

TEST(DrawnViews, RowSelectionProgressAndNestedBaseViews) {
  // The selection is inset by 12 at the left and right and by 3 at the top and bottom: 200 - 24 =
  // 176 and 40 - 6 = 34.
  EXPECT_EQ(VLMainTableRowSelectionRect(QRectF(0, 0, 200, 40)), QRectF(12, 3, 176, 34));
  EXPECT_EQ(VLSubProgressFillWidth(200, 100, 100), 200);
  // Half of 199 is 99.5, and the fraction is dropped.
  EXPECT_EQ(VLSubProgressFillWidth(199, 50, 100), 99);
  // A total of zero gives an empty bar instead of a division by zero.
  EXPECT_EQ(VLSubProgressFillWidth(200, 5, 0), 0);
  VLBaseView outer;
  // The outer view owns the inner one as its Qt parent and deletes it. The small frame set next is
  // wrong on purpose, so that filling the outer view can only come from the views themselves.
  auto* inner = new VLBaseView(&outer);
  inner->setGeometry(5, 5, 10, 10);
  outer.resize(300, 200);
  outer.show();
  EXPECT_TRUE(apptest::spinUntil([&] { return inner->geometry() == QRect(0, 0, 300, 200); }))
      << "the inner view fills the outer one";
  VLBlurView header;
  header.removeFilter();
  EXPECT_FALSE(header.isBlurring());
  // With the blur off, a white tint at 70 percent opacity is what the header shows behind its
  // content.
  EXPECT_EQ(header.tintBackgroundColor(), QColor::fromRgbF(1, 1, 1, 0.7f));
  header.addFilter();
  EXPECT_TRUE(header.isBlurring());
  EXPECT_FLOAT_EQ(header.blurRadius(), 60);
  outer.hide();
}

// Holds the paths of the latest drop only, since a new drop replaces the list. Both methods return
// true.
struct ItemDelegate : VLDragAndDrogItemViewProtocol {
  QStringList dropped;
  int entered = 0;
  bool dragItemViewDragEnter() override { ++entered; return true; }
  bool dragItemViewOperationDidFinished(const QStringList& paths) override { dropped = paths; return true; }
};

TEST(DragAndDrop, DroppedFilesGoToTheDelegateOrAreAnnounced) {
  std::vector<std::string> announced;
  auto token = VLNotify::observe(VLNotify::kDragDropImport, [&](const VLNotify::Note& n) {
    // The payload is read as a vector of strings; if it had another type the list would stay empty
    // and the check below would fail.
    if (auto urls = n.info("urls").get<std::vector<std::string>>()) announced = *urls;
  });
  VLDragAndDrogItemView view;
  ItemDelegate d;
  view.delegate = &d;
  view.performDrop({"/home/u/a.jpg", "/home/u/b.jpg"});
  EXPECT_EQ(d.dropped, (QStringList{"/home/u/a.jpg", "/home/u/b.jpg"}));
  // A delegate takes the drop in place of the notification, so the files are not handled twice.
  // Only with the delegate gone, below, is the drop announced.
  EXPECT_TRUE(announced.empty());
  view.delegate = nullptr;
  view.performDrop({"/home/u/a.jpg", "/home/u/b.jpg"});
  EXPECT_EQ(announced, (std::vector<std::string>{"/home/u/a.jpg", "/home/u/b.jpg"}));

  std::string exported;
  auto token2 = VLNotify::observe(VLNotify::kDragDropExport,
                                  [&](const VLNotify::Note& n) { exported = n.info("url").toString().value_or(""); });
  // The trailing slash is removed from the folder, both in the returned name and in the announced
  // url.
  EXPECT_EQ(view.namesOfPromisedFilesDroppedAtDestination("/home/u/Desktop/"), QStringList{"/home/u/Desktop"});
  EXPECT_EQ(exported, "/home/u/Desktop");
}

TEST(DragAndDrop, ARowAnnouncesAFileDragThatRestsOnItButNotOneThatLeft) {
  VLDragAndDrogTableCellView row;
  row.index = 2;
  std::vector<long long> posted;
  auto token = VLNotify::observe(VLNotify::kDragDropTableView,
                                 [&](const VLNotify::Note& n) { posted.push_back(n.info("index").toInt().value_or(-1)); });
  VLDragAndDrogTableCellView::hoverDelayMs = 20;
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/x.mp4")});
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&row, &enter);
  ASSERT_TRUE(apptest::spinUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted, (std::vector<long long>{2}));
  // A second hover, started after the first was announced, now ends before its delay is over. The
  // leave event must cancel the pending announcement.
  QDragEnterEvent again(QPoint(1, 1), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&row, &again);
  QDragLeaveEvent leave;
  QApplication::sendEvent(&row, &leave);
  // Four times the 20 ms delay, long enough for an announcement that was not cancelled to arrive
  // and raise the count to 2.
  apptest::spinFor(std::chrono::milliseconds(80));
  EXPECT_EQ(posted.size(), 1u);
  VLDragAndDrogTableCellView::hoverDelayMs = 1000;
}

// A navigation row changes the page only for a drag that rests on it a whole second: one that
// passes over it on its way elsewhere (a tenth of a second) changes nothing. The row is never
// announced sooner than that, however quiet or busy the machine.
TEST(DragAndDrop, ARowWaitsASecondBeforeAnnouncingTheDrag) {
  // No delay is set here: the case measures the shared static value, so cases that shorten it must
  // put 1000 back.
  VLDragAndDrogTableCellView row;
  row.index = 1;
  std::optional<std::chrono::steady_clock::time_point> announced;
  auto token = VLNotify::observe(VLNotify::kDragDropTableView,
                                 [&](const VLNotify::Note&) { announced = std::chrono::steady_clock::now(); });
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/x.mp4")});
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // Taken before the event is sent, so the measured span can come out longer than the real hover
  // but not shorter.
  const auto entered = std::chrono::steady_clock::now();
  QApplication::sendEvent(&row, &enter);
  ASSERT_TRUE(apptest::spinUntil([&] { return announced.has_value(); }));
  // The 50 ms below a full second leave room for Qt's coarse timers, which may fire up to 5
  // percent early.
  EXPECT_GE(*announced - entered, std::chrono::milliseconds(950));
}

}  // namespace
