// The word that a transfer was cut by the phone's removal comes after its page has gone: it
// shows in the app's own notice window, not in a system message box.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <gtest/gtest.h>

#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"

namespace {

VLButtonAlertWindowController* shownNotice() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* alert = qobject_cast<VLButtonAlertWindowController*>(w); alert && alert->isVisible()) return alert;
  return nullptr;
}

TEST(RemovalNotice, ShowsInTheAppsOwnAlert) {
  const auto delay = VLRemovalTellDelay();
  VLRemovalTellDelay() = std::chrono::milliseconds(0);
  VLTellTransferCutByRemoval("The backup stopped.");
  ASSERT_TRUE(bkui::spinUntil([] { return shownNotice() != nullptr; }));
  VLButtonAlertWindowController* notice = shownNotice();
  EXPECT_EQ(notice->messageTextField()->text(), "The backup stopped.");
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QMessageBox*>(w), nullptr);
  ASSERT_NE(notice->anotherButton(), nullptr);
  EXPECT_FALSE(notice->anotherButton()->isHidden());
  notice->anotherButton()->click();
  ASSERT_TRUE(bkui::spinUntil([] { return shownNotice() == nullptr; }));
  VLRemovalTellDelay() = delay;
}

}  // namespace
