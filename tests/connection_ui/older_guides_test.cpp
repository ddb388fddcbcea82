// The two small preparation guides: the table guide's steps, hover selection, arrow and
// pictures, and the page guide's five pages and paging.
#include <QApplication>
#include <QEnterEvent>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/MainStubWindowController.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/VLConnectionUiInstall.h"
#include "connection_ui/guide/VLConnectGuideWindowController.h"
#include "connection_ui/guide/VLGuideWindowController.h"
#include "connection_ui/guide/VLOlderGuideArt.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;

namespace {

// Gives -1 when nothing is selected, so a cleared selection cannot be mistaken for row 0.
int selectedRow(VLGuideWindowController& w) {
  auto rows = w.guideTableView()->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Visibility is asked relative to the cell, so the answer does not depend on the window being on
// screen. A row without a cell widget also gives false, which is why the tests check the cell
// itself where it matters.
bool arrowShown(VLGuideWindowController& w, int row) {
  auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(row, 0));
  return cell && cell->arrowImageView()->isVisibleTo(cell);
}

// The pointer entering a row's button, as the window system reports it.
void hoverRow(VLGuideWindowController& w, int row) {
  auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(row, 0));
  // A failed ASSERT here leaves only this helper. The calling test goes on and fails at its own
  // checks of the selected row.
  ASSERT_NE(cell, nullptr);
  QPointF p(5, 5);
  QEnterEvent enter(p, p, p);
  // sendEvent delivers the event before it returns, so callers can check the new selection on the
  // next line without running the event loop.
  QApplication::sendEvent(cell->guideButton(), &enter);
}

TEST(OlderGuidesTest, TheTableGuideListsFourNumberedStepsAndSelectsTheFirst) {
  VLGuideWindowController w;
  w.show();
  ASSERT_EQ(w.numberOfRowsInTableView(), 4);
  const char* keys[] = {"IDS_CONNECTION_DEVELOP_MODE_MAC", "IDS_CONNECTION_GUIDE_DEVELOP_MODE_MAC",
                        "IDS_CONNECTION_TOUCH_OK_AUTHORIZATION_MAC",
                        "IDS_CONNECTION_PROMPT_COMPLETE_INSTALLATION_MAC"};
  for (int i = 0; i < 4; ++i) {
    const QString text = VLLocalizedText(keys[i]);
    // A result equal to the key is taken as a missing translation. Without this check the numbered
    // name below would still match, as both sides would carry the bare key.
    EXPECT_NE(text, QString(keys[i])) << "no English text for " << keys[i];
    EXPECT_EQ(w.guideTestArray[i]["name"], QString("%1. %2").arg(i + 1).arg(text));
    auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(i, 0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->guideTextField()->text(), w.guideTestArray[i]["name"]);
    // The button's tag is the row plus 100, so the four rows carry 100 to 103.
    EXPECT_EQ(cell->guideButton()->property("tag").toInt(), 100 + i);
  }
  EXPECT_EQ(w.windowTitle(), VLLocalizedText("IDS_CONNECTION_CONNECTEDDEVICES"));
  EXPECT_EQ(selectedRow(w), 0);
  EXPECT_EQ(w.guideTestArray[0]["selected"], "YES");
  EXPECT_TRUE(arrowShown(w, 0));
  EXPECT_FALSE(arrowShown(w, 1));
  EXPECT_EQ(w.guideImageName(), "img_step1");
  EXPECT_FALSE(w.guideImageView()->pixmap().isNull());
}

TEST(OlderGuidesTest, HoveringAStepSelectsItAndLeavingKeepsIt) {
  VLGuideWindowController w;
  w.show();
  // The picture of step 1 is taken before the hover, so the later comparison shows that the pixels
  // changed and not just the image name.
  const QImage first = w.guideImageView()->pixmap().toImage();
  hoverRow(w, 2);
  EXPECT_EQ(selectedRow(w), 2);
  EXPECT_EQ(w.guideImageName(), "img_step3");
  EXPECT_NE(w.guideImageView()->pixmap().toImage(), first);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w.guideTestArray[i]["selected"], i == 2 ? "YES" : "NO");
    EXPECT_EQ(arrowShown(w, i), i == 2);
  }
  // Leaving the button changes nothing.
  auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(2, 0));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(cell->guideButton(), &leave);
  EXPECT_EQ(selectedRow(w), 2);
  // A click on a row selects it as well.
  w.guideTableView()->selectRow(3);
  EXPECT_EQ(w.guideImageName(), "img_step4");
  EXPECT_TRUE(arrowShown(w, 3));
}

TEST(OlderGuidesTest, ClearingTheSelectionMarksEveryStepNoAndShowsPictureZero) {
  VLGuideWindowController w;
  w.show();
  hoverRow(w, 1);
  // The hover first moves the selection to row 1, so the state cleared here differs from the one
  // the window opens with.
  w.guideTableView()->clearSelection();
  for (const auto& step : w.guideTestArray) EXPECT_EQ(step["selected"], "NO");
  EXPECT_TRUE(arrowShown(w, 1));  // no reload: the last arrow stays on screen
  EXPECT_EQ(w.guideImageName(), "img_step0");
  EXPECT_TRUE(w.guideImageView()->pixmap().isNull());  // no such picture
}

TEST(OlderGuidesTest, RightToLeftUsesTheLeftArrowRightAlignedTextAndMirroredPictures) {
  // The interface language is shared by the whole process. The Arabic window lives in its own
  // block, so it is gone before the language is put back and the second window is built.
  VLSetInterfaceLanguage("ar");
  {
    VLGuideWindowController w;
    w.show();
    auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(0, 0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->arrowImageName(), "background_arrow_left");
    EXPECT_TRUE(cell->guideTextField()->alignment() & Qt::AlignRight);
    EXPECT_EQ(w.guideImageName(), "img_step1_l");
    hoverRow(w, 3);
    EXPECT_EQ(w.guideImageName(), "img_step4_l");
    // The mirrored name must lead to a different picture, not to a second name for the same one.
    EXPECT_NE(VLOlderGuideImage("img_step4_l"), VLOlderGuideImage("img_step4"));
  }
  VLSetInterfaceLanguage("");
  // This window is not shown: the arrow's image name and the text alignment are already set when
  // the constructor returns.
  VLGuideWindowController w;
  auto* cell = qobject_cast<VLGuideTableCellView*>(w.guideTableView()->cellWidget(0, 0));
  EXPECT_EQ(cell->arrowImageName(), "background_arrow");
  EXPECT_TRUE(cell->guideTextField()->alignment() & Qt::AlignLeft);
}

// runModal blocks until its session ends, so whatever is to end it must be queued as a timer
// beforehand and run inside the nested loop.
TEST(OlderGuidesTest, ClosingAnyWindowStopsARunningModalSession) {
  VLGuideWindowController guide;
  QWidget modal, other;
  other.show();
  bool closed = false;
  QTimer::singleShot(50, [&] {
    other.close();
    closed = true;
  });
  // If closing the other window did not end the session, this would end it after 3 s instead of
  // leaving the test hanging. The callback uses only the shared session, no local variable, so it
  // may fire after the test has returned.
  QTimer::singleShot(3000, [&] { platform::ModalSession::shared().stopAll(); });  // safety net
  platform::ModalSession::shared().runModal(&modal);
  EXPECT_TRUE(closed);
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  // The guide's own handler ends the innermost loop.
  QWidget second;
  // The guide is not on screen here. Its handler is called directly from inside the second loop,
  // and a depth of 0 afterwards shows that no session is left nested.
  QTimer::singleShot(50, [&] { guide.closeWindow(); });
  platform::ModalSession::shared().runModal(&second);
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
}

TEST(OlderGuidesTest, ThePageGuideHasFiveFixedPagesAndPagesThroughThem) {
  VLConnectGuideWindowController w;
  w.show();
  ASSERT_EQ(w.pageList.size(), 5u);
  const char* titles[] = {"步骤一", "步骤二", "步骤一", "步骤二", "步骤三"};
  // The picture numbers do not follow the page order: page index 3 shows image_step4 and index 4
  // shows image_step3. The titles start again at step one on index 2.
  const char* images[] = {"image_step1", "image_step2", "1498115418632721.gif", "image_step4", "image_step3"};
  const QString comment = QString::fromUtf8("对于NEBRA5.0及以下系统版本，点击[高级设置]进入[安全]；\n"
                                            "对于NEBRA3.0的系统版本，点击进入[安全]。");
  auto* pc = w.pageController();
  EXPECT_EQ(pc->transitionStyle, VLPageController::StackBook);
  EXPECT_FALSE(w.backButton()->isEnabled());
  QWidget* firstView = pc->selectedViewController();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pc->selectedIndex(), i);
    // All five pages give the same identifier, which goes with the page controller showing them in
    // one reused view, as the pointer comparison below checks.
    EXPECT_EQ(w.identifierForObject(pc, w.pageList[i]), "picture");
    auto* page = qobject_cast<VLConnectGuideViewController*>(pc->selectedViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page, firstView);  // one view, reused
    EXPECT_EQ(page->stepTitleLabel()->text(), QString::fromUtf8(titles[i]));
    EXPECT_EQ(page->stepContentLabel()->text(), QString::fromUtf8("点击[设置]，进入[安全和隐私]。"));
    EXPECT_EQ(page->stepCommentLabel()->text(), comment);
    EXPECT_EQ(page->imageName(), images[i]);
    EXPECT_FALSE(page->stepImageView()->pixmap().isNull());
    // Only the second page has a remark. Its link words are part of the remark's sentence, so the
    // loop checks that no label consists of them alone, not that they appear nowhere.
    if (i == 1) {
      EXPECT_EQ(page->stepRemarkLabel()->plainText(), QString::fromUtf8("如果没有该选项，请参看方式二连接设备"));
      EXPECT_EQ(w.pageList[i]["link"], QString::fromUtf8("方式二"));
      for (QLabel* l : {page->stepTitleLabel(), page->stepContentLabel(), page->stepCommentLabel(),
                        static_cast<QLabel*>(page->stepRemarkLabel())})
        EXPECT_NE(l->text(), QString::fromUtf8("方式二"));  // the link is shown nowhere
    } else {
      EXPECT_TRUE(page->stepRemarkLabel()->plainText().isEmpty());
    }
    // Four clicks for five pages, so the loop ends with the last page selected and the forward
    // button ready to be checked as disabled.
    if (i < 4) w.forwardButton()->click();
  }
  EXPECT_FALSE(w.forwardButton()->isEnabled());
  // click() on a disabled Qt button does nothing, so the index stays at 4 and one step back gives
  // 3.
  w.forwardButton()->click();  // past the end: stays on the last page
  EXPECT_EQ(pc->selectedIndex(), 4);
  w.backButton()->click();
  EXPECT_EQ(pc->selectedIndex(), 3);
  EXPECT_TRUE(w.forwardButton()->isEnabled());
}

TEST(OlderGuidesTest, APageOfNoneLeavesThePageAsItWas) {
  VLConnectGuideViewController page;
  VLConnectGuidePage p{{"title", "T"}, {"content", "C"}, {"comment", "M"}, {"remark", ""}, {"image", "missing"}};
  page.setRepresentedObject(p);
  EXPECT_TRUE(page.stepImageView()->pixmap().isNull());  // unknown picture: empty
  // An empty optional is not a request to clear the labels: the title and content set from the
  // page above must still be there.
  page.setRepresentedObject(std::nullopt);
  EXPECT_EQ(page.stepTitleLabel()->text(), "T");
  EXPECT_EQ(page.stepContentLabel()->text(), "C");
}

}  // namespace

TEST(OlderGuidesTest, TheDeveloperWindowOpensTheTableGuideInFront) {
  VLInstallConnectionUi();
  // The window makes its pages as it opens; they read the phone through a stand-in backend, not
  // a connection manager of the system's bridge (which would start the system's adb server on
  // the standard port and leave it running after the test).
  VLConnectionBackend::setShared(std::make_shared<uitest::FakeBackend>());
  MainStubWindowController developer;
  QPushButton* open = nullptr;
  // The button is found by its caption anywhere below the window, so a change of the caption fails
  // the ASSERT that follows.
  for (auto* b : developer.findChildren<QPushButton*>())
    if (b->text() == "Guide window") open = b;
  ASSERT_NE(open, nullptr);
  open->click();
  VLGuideWindowController* guide = nullptr;
  // The test gets no pointer to the window the click opened, so it searches the top-level widgets.
  // The visibility test skips a guide that exists but is not shown.
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* g = qobject_cast<VLGuideWindowController*>(w); g && g->isVisible()) guide = g;
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->numberOfRowsInTableView(), 4);
  guide->close();  // deletes itself
}
