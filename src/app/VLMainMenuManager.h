#pragma once
// The main menu's items are named by an operation code: 10 x (index of the menu in the menu
// bar) + (index of the item in that menu), counted from 0. Pages bind an item while they can
// act on it and unbind it when they no longer can; an unbound item shows disabled.
//
// Codes: 0 About, 1 Check for update, 2 Contact us, 10 New folder, 12 Import, 13 Export,
// 15 Open, 17 Delete, 20 Copy, 22 Paste, 23 Select All (bound by the main page while a page
// with a selection shows).

#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <cstdint>
#include <functional>

inline constexpr uint32_t kMenuSelectAll = 23;

class VLMainMenuManager {
 public:
  // The menu bar the codes refer to (the application's main menu).
  static void setMainMenu(QMenuBar* menuBar);
  static QMenuBar* mainMenu();

  // The item of a code, or null when the code names no item.
  static QAction* operationItemByOperation(uint32_t operation);
  // Sets the item's action, run with `target` as its context: the binding goes away when the
  // target is destroyed, and the item then shows disabled.
  static void bindMenuItemWithSelector(std::function<void()> action, QObject* target, uint32_t operation);
  static void unbindMenuItemByOperation(uint32_t operation);
  // True while the item has an action.
  static bool isBound(uint32_t operation);
  // Runs the item's action as a click on it would (nothing when unbound).
  static bool triggerOperation(uint32_t operation);
};
