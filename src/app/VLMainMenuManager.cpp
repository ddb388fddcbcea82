/*
 * Resolves numeric operation codes to actions of a menu bar and keeps at most one recorded
 * callback for each action. Binding, unbinding and the destruction of a target go through
 * clearBinding, which cuts the old connections before it drops their record. setMainMenu has to
 * come first, because without a menu bar no code resolves.
 */
#include "app/VLMainMenuManager.h"

#include <QMenu>
#include <QPointer>
#include <map>

namespace {
QPointer<QMenuBar> g_menuBar;

struct Binding {
  QMetaObject::Connection triggered;
  QMetaObject::Connection targetGone;
};
std::map<QAction*, Binding>& bindings() {
  static std::map<QAction*, Binding> b;
  return b;
}

void clearBinding(QAction* item) {
  auto it = bindings().find(item);
  if (it == bindings().end()) return;
  QObject::disconnect(it->second.triggered);
  QObject::disconnect(it->second.targetGone);
  bindings().erase(it);
}
}  // namespace

void VLMainMenuManager::setMainMenu(QMenuBar* menuBar) {
  g_menuBar = menuBar;
  bindings().clear();
}

QMenuBar* VLMainMenuManager::mainMenu() { return g_menuBar.data(); }

QAction* VLMainMenuManager::operationItemByOperation(uint32_t operation) {
  if (!g_menuBar) return nullptr;
  const auto menus = g_menuBar->actions();
  // Code 23 gives menu 2, item 3. Separators are actions too, so they take up an index.
  const uint32_t menuIndex = operation / 10;
  const uint32_t itemIndex = operation % 10;
  if (menuIndex >= static_cast<uint32_t>(menus.size())) return nullptr;
  QMenu* menu = menus[static_cast<int>(menuIndex)]->menu();
  if (!menu) return nullptr;
  const auto items = menu->actions();
  if (itemIndex >= static_cast<uint32_t>(items.size())) return nullptr;
  return items[static_cast<int>(itemIndex)];
}

void VLMainMenuManager::bindMenuItemWithSelector(std::function<void()> action, QObject* target,
                                                 uint32_t operation) {
  QAction* item = operationItemByOperation(operation);
  if (!item) return;
  // Without this, binding an item twice would run both callbacks on one click.
  clearBinding(item);
  if (!action) {
    item->setEnabled(false);
    return;
  }
  Binding b;
  // With no target the item is its own context, so the connection lasts as long as the item.
  QObject* context = target ? target : item;
  b.triggered = QObject::connect(item, &QAction::triggered, context, [action]() { action(); });
  if (target) {
    QPointer<QAction> weakItem(item);
    // The item is the receiver, so this handler is dropped if the item is destroyed before the
    // target.
    b.targetGone = QObject::connect(target, &QObject::destroyed, item, [weakItem]() {
      if (!weakItem) return;
      clearBinding(weakItem);
      weakItem->setEnabled(false);
    });
  }
  bindings()[item] = b;
  item->setEnabled(true);
}

void VLMainMenuManager::unbindMenuItemByOperation(uint32_t operation) {
  QAction* item = operationItemByOperation(operation);
  if (!item) return;
  clearBinding(item);
  item->setEnabled(false);
}

bool VLMainMenuManager::isBound(uint32_t operation) {
  QAction* item = operationItemByOperation(operation);
  // A record alone is not enough: an item disabled elsewhere counts as unbound.
  return item && bindings().count(item) > 0 && item->isEnabled();
}

bool VLMainMenuManager::triggerOperation(uint32_t operation) {
  QAction* item = operationItemByOperation(operation);
  if (!item || !isBound(operation)) return false;
  item->trigger();
  return true;
}
