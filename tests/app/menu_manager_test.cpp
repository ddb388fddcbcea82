// Menu items named by operation code, bound and unbound by the pages.
#include <QMenu>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/VLMainMenuManager.h"
#include "support/qt_test_environment.h"

namespace {

// Checks that an operation code finds its menu item, and that binding a code to a callback with an
// owner object enables the item until it is unbound or the owner is destroyed. Each test builds
// its own AppDelegate, which supplies the menu bar that VLMainMenuManager's static functions look
// items up in.
TEST(MainMenu, CodesNameMenuAndItemIndexes) {
  AppDelegate app;
  struct Case {
    uint32_t code;
    const char* menu;
  };
  // 10 x menu index + item index: the application menu, File and Edit.
  for (const Case& c : {Case{0, "app"}, Case{1, "app"}, Case{2, "app"}, Case{10, "file"}, Case{12, "file"},
                        Case{13, "file"}, Case{15, "file"}, Case{17, "file"}, Case{20, "edit"}, Case{22, "edit"}}) {
    QAction* item = VLMainMenuManager::operationItemByOperation(c.code);
    ASSERT_NE(item, nullptr) << c.code;
    EXPECT_FALSE(item->isSeparator()) << c.code;
    // Code 15 gives menu 15 / 10 = 1, which is File, and entry 15 % 10 = 5, counted from 0.
    const int menuIndex = static_cast<int>(c.code / 10);
    EXPECT_EQ(app.mainMenu()->actions()[menuIndex]->menu()->actions()[static_cast<int>(c.code % 10)], item);
  }
  // Code 99 would be entry 9 of menu 9, which does not exist, so the lookup yields null.
  EXPECT_EQ(VLMainMenuManager::operationItemByOperation(99), nullptr);
}

TEST(MainMenu, BindingEnablesAndRunsUnbindingDisables) {
  AppDelegate app;
  QObject page;
  int opened = 0;
  VLMainMenuManager::bindMenuItemWithSelector([&] { ++opened; }, &page, 15);
  EXPECT_TRUE(VLMainMenuManager::operationItemByOperation(15)->isEnabled());
  EXPECT_TRUE(VLMainMenuManager::triggerOperation(15));
  EXPECT_EQ(opened, 1);
  // Binding again replaces the action rather than adding a second one.
  VLMainMenuManager::bindMenuItemWithSelector([&] { opened += 10; }, &page, 15);
  VLMainMenuManager::operationItemByOperation(15)->trigger();
  // The earlier 1 plus 10 makes 11; had the first callback stayed connected, the result would be
  // 12.
  EXPECT_EQ(opened, 11);
  VLMainMenuManager::unbindMenuItemByOperation(15);
  EXPECT_FALSE(VLMainMenuManager::operationItemByOperation(15)->isEnabled());
  EXPECT_FALSE(VLMainMenuManager::triggerOperation(15));
  EXPECT_EQ(opened, 11);
}

TEST(MainMenu, AnItemWhoseTargetIsGoneShowsDisabled) {
  AppDelegate app;
  int copied = 0;
  {
    // The inner scope destroys page while its binding is still in place, with no call to unbind.
    QObject page;
    VLMainMenuManager::bindMenuItemWithSelector([&] { ++copied; }, &page, 20);
    EXPECT_TRUE(VLMainMenuManager::isBound(20));
  }
  EXPECT_FALSE(VLMainMenuManager::isBound(20));
  VLMainMenuManager::operationItemByOperation(20)->trigger();
  EXPECT_EQ(copied, 0);
}

TEST(MainMenu, CheckForUpdateStaysDisabledOnceAConnectionStarts) {
  AppDelegate app;
  EXPECT_TRUE(VLMainMenuManager::isBound(1));
  app.removeUpdateButton();
  // The second call shows that removing an already removed button is harmless.
  app.removeUpdateButton();
  EXPECT_FALSE(VLMainMenuManager::isBound(1));
}

}  // namespace
