/*
 * Turns the caller's flags into lists of actions for right-click menus and routes each click to
 * one of two delegates. The builders only return entries; the order-by entry and the sort submenu
 * are joined later, when addBackgroundEntries fills a menu. The sort submenu is kept between calls
 * and replaced by the next background build.
 */
#include "filemanager_ui/VLFileMenuManager.h"

#include "filemanager_ui/VLFileUiCommon.h"

QAction* VLFileMenuManager::make(const char* key, QObject* parent, std::function<void()> call, bool enabled) {
  auto* a = new QAction(VLFMText(key), parent);
  a->setEnabled(enabled);
  // A disabled entry is left unconnected. Using the manager as the receiver ends the connection
  // when the manager is destroyed.
  if (enabled && call) connect(a, &QAction::triggered, this, [call]() { call(); });
  return a;
}

QList<QAction*> VLFileMenuManager::setFunctionItemMenu(bool open, bool rename, bool exportOn, bool deleteOn,
                                                       bool copy, bool paste) {
  (void)paste;  // the paste entry is never part of the item entries
  QPointer<VLFileMenuManager> self(this);
  // The delegate is looked up at the click, not at the build, so one changed or cleared in between
  // is respected. The guarded pointer covers a manager that is already gone.
  auto d = [self](void (VLMenuManagerDelegate::*op)()) {
    return [self, op]() {
      if (self && self->delegate) (self->delegate->*op)();
    };
  };
  auto sep = [this]() {
    auto* s = new QAction(this);
    s->setSeparator(true);
    s->setEnabled(false);
    return s;
  };
  QList<QAction*> out;
  out << make("IDS_COMMON_OPEN", this, d(&VLMenuManagerDelegate::openAction), open) << sep();
  if (!isHiddenRenameMenuItem) out << make("IDS_CONTACTS_RENAME", this, d(&VLMenuManagerDelegate::renameAction), rename) << sep();
  out << make("IDS_COMMON_EXPORT", this, d(&VLMenuManagerDelegate::exportAction), exportOn) << sep();
  out << make("IDS_SMS_COPY", this, d(&VLMenuManagerDelegate::copyAction), copy) << sep();
  out << make("IDS_COMMON_DELETE", this, d(&VLMenuManagerDelegate::deleteAction), deleteOn) << sep();
  return out;
}

QList<QAction*> VLFileMenuManager::setMakeDirFunctionMenu(bool paste, bool fileManager, bool search) {
  QPointer<VLFileMenuManager> self(this);
  auto s = [self](void (VLMenuManagerSortDelegate::*op)()) {
    return [self, op]() {
      if (self && self->sortDelegate) (self->sortDelegate->*op)();
    };
  };
  auto* orderBy = new QAction(VLFMText("IDS_FILEMANAGER_ORDERBY_MAC"), this);
  auto* newFolder = make("IDS_FILEMANAGER_MAKDIR_FOLDER_MAC", this, s(&VLMenuManagerSortDelegate::makeDirAction));
  auto* pasteItem = make("IDS_FILEMANAGER_PASTE_ITEMS_MAC", this, s(&VLMenuManagerSortDelegate::pasteAction));
  auto sep = [this]() {
    auto* a = new QAction(this);
    a->setSeparator(true);
    return a;
  };
  // This also destroys the previous submenu's sort actions and its menu action, so a list from an
  // earlier call must not be used after this point. On the first build the pointer is null and
  // nothing happens.
  delete subMenu;
  subMenu = new QMenu(VLFMText("IDS_FILEMANAGER_ORDERBY_MAC"));
  struct SortEntry {
    const char* key;
    int code;
    void (VLMenuManagerSortDelegate::*op)();
  };
  // The codes do not follow the display order: a sortDescriptor of 2 ticks the third entry, change
  // time, while 3 ticks the second, kind. The default 0 ticks none.
  const SortEntry entries[] = {{"IDS_APP_NAME", 1, &VLMenuManagerSortDelegate::nameSortAction},
                               {"IDS_FILEMANAGER_KIND_MAC", 3, &VLMenuManagerSortDelegate::typeSortAction},
                               {"IDS_FILEMANAGER_CHANGETIME_MAC", 2, &VLMenuManagerSortDelegate::timeSortAction},
                               {"IDS_APP_SIZE", 4, &VLMenuManagerSortDelegate::sizeSortAction}};
  for (const auto& e : entries) {
    QAction* a = make(e.key, subMenu, s(e.op));
    a->setCheckable(true);
    a->setChecked(sortDescriptor == e.code);
    subMenu->addAction(a);
  }
  auto* subAction = subMenu->menuAction();
  if (search) return {orderBy, subAction};
  if (paste && fileManager) return {newFolder, sep(), pasteItem, sep(), orderBy, subAction};
  if (fileManager) return {newFolder, sep(), orderBy, subAction};
  if (paste) return {pasteItem};
  return {};
}

void VLFileMenuManager::addBackgroundEntries(QMenu* menu, const QList<QAction*>& entries) {
  if (entries.isEmpty()) return;
  QAction* last = entries.back();
  for (int i = 0; i + 1 < entries.size(); ++i) menu->addAction(entries[i]);
  // For new folder, separator, order-by and submenu, the loop has added the first three, and the
  // submenu is hung on index 2, the order-by entry. A lone paste entry has no menu and is added as
  // it is.
  if (last->menu() && entries.size() >= 2) {
    entries[entries.size() - 2]->setMenu(last->menu());
  } else {
    menu->addAction(last);
  }
}
