// The backup page's tile area and the transfer screen's result rows scroll with the app's one
// scroll bar look: a thumb darker than its track.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "backup/ui/VLBackupScreens.h"
#include "common/scroll_bar_look.h"
#include "support/backup_ui_support.h"
#include "support/page_test.h"

namespace {

class ScrollBars : public bkui::PageTest {};

// The scroll area that holds the widget, with content three times its height.
QScrollBar* scrolledBarOf(QWidget* inside) {
  QScrollArea* area = nullptr;
  for (QWidget* w = inside; w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
  if (!area || !area->widget()) return nullptr;
  area->widget()->setMinimumHeight(3 * std::max(area->viewport()->height(), 200));
  return area->verticalScrollBar();
}

TEST_F(ScrollBars, TheTilesAndTheTransferRowsDrawTheirThumbDarkerThanTheirTrack) {
  VLBackupPage page(engine);
  page.resize(900, 600);
  ASSERT_TRUE(bkui::loaded(page));
  VLTransportViewController transfer;
  transfer.resize(700, 500);
  transfer.show();
  QWidget* rows = nullptr;
  for (auto* area : transfer.findChildren<QScrollArea*>()) rows = area->widget();
  struct Case {
    const char* what;
    QWidget* inside;
  };
  for (const Case& c : {Case{"tiles", page.tileFlow()}, Case{"transfer rows", rows}}) {
    SCOPED_TRACE(c.what);
    QScrollBar* bar = scrolledBarOf(c.inside);
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bkui::spinUntil([&] { return testcommon::scrollBarShowsItsTrack(bar); }));
    const auto [thumb, track] = testcommon::scrollBarColours(bar);
    EXPECT_LT(thumb.lightness() + 30, track.lightness()) << thumb.name().toStdString() << " on " << track.name().toStdString();
  }
}

}  // namespace
