// The app's own alerts for a yes/no question (the eject confirmation) and for a text to copy
// ("Contact Us" without a mail program).
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QUrl>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/VLMessageAlerts.h"
#include "support/qt_test_environment.h"

namespace {

// Runs the two alerts and answers them as a user would, by clicking their buttons or closing the
// window. The confirmation blocks its caller, so the answer comes from a hook that is called while
// the alert is up. The copyable alert does not block: contactButtonClick() returns, and the test
// then finds the window among the top-level widgets.
TEST(ConfirmAlert, TheDefaultButtonConfirmsAndEverythingElseCancels) {
  struct Case {
    const char* name;
    std::function<void(VLButtonAlertWindowController*)> answer;
    bool confirmed;
  };
  const Case cases[] = {
      {"confirm", [](VLButtonAlertWindowController* a) { a->anotherButton()->click(); }, true},
      {"cancel", [](VLButtonAlertWindowController* a) { a->button()->click(); }, false},
      {"close box", [](VLButtonAlertWindowController* a) { a->windowHandle()->close(); }, false},
  };
  for (const auto& c : cases) {
    bool shownAsAppAlert = false;
    VLSetConfirmAlertHookForTesting([&](VLButtonAlertWindowController* alert) {
      // Visibility and text are noted before the answer, since answering takes the alert down.
      shownAsAppAlert = alert->isVisible() && alert->messageTextField()->text() == "Eject?";
      c.answer(alert);
    });
    EXPECT_EQ(VLRunConfirmAlert("Eject?", "Confirm", "Cancel"), c.confirmed) << c.name;
    EXPECT_TRUE(shownAsAppAlert) << c.name;
  }
  // The hook captures locals of this test, so it is cleared before they go out of scope.
  VLSetConfirmAlertHookForTesting({});
}

TEST(ContactUs, WithoutAMailProgramTheAddressIsShownToCopy) {
  AppDelegate app;
  QUrl asked;
  // mailOpener() returns a reference, so assigning to it swaps the opener; returning false plays a
  // system without a mail program.
  AppDelegate::mailOpener() = [&](const QUrl& url) {
    asked = url;
    return false;
  };
  app.contactButtonClick();
  const QString address = QString::fromStdString(AppSettings::supportMailAddress());
  EXPECT_EQ(asked.scheme(), "mailto");
  VLButtonAlertWindowController* alert = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "copyableAlert" && w->isVisible()) alert = qobject_cast<VLButtonAlertWindowController*>(w);
  }
  ASSERT_NE(alert, nullptr) << "nothing visible happened";
  EXPECT_TRUE(alert->messageTextField()->text().contains(address));
  EXPECT_TRUE(alert->messageTextField()->textInteractionFlags() & Qt::TextSelectableByMouse);
  alert->button()->click();  // Copy
  // Copying leaves the alert open, which is why the OK button is still there to be clicked.
  EXPECT_EQ(QApplication::clipboard()->text(), address);
  alert->anotherButton()->click();  // OK
  EXPECT_FALSE(alert->isVisible());
  // The stub above refers to the local asked, so it is replaced by one that claims success and
  // opens nothing.
  AppDelegate::mailOpener() = [](const QUrl&) { return true; };
}

}  // namespace
