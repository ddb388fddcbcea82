#pragma once
// Builds the entries of the file views' right-click menus: the item entries (open, rename,
// export, copy, delete) and the background entries (new folder, paste, and an order-by entry
// with the sort submenu). The caller adds them to its own menu; chosen entries call back the
// two delegates.

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>

class VLMenuManagerDelegate {
 public:
  virtual ~VLMenuManagerDelegate() = default;
  virtual void openAction() {}
  virtual void exportAction() {}
  virtual void renameAction() {}
  virtual void copyAction() {}
  virtual void deleteAction() {}
};

class VLMenuManagerSortDelegate {
 public:
  virtual ~VLMenuManagerSortDelegate() = default;
  virtual void makeDirAction() {}
  virtual void nameSortAction() {}
  virtual void typeSortAction() {}
  virtual void timeSortAction() {}
  virtual void sizeSortAction() {}
  virtual void pasteAction() {}
};

class VLFileMenuManager : public QObject {
  Q_OBJECT
 public:
  VLMenuManagerDelegate* delegate = nullptr;
  VLMenuManagerSortDelegate* sortDelegate = nullptr;
  int sortDescriptor = 0;
  bool isHiddenRenameMenuItem = false;

  // open, separator, [rename, separator,] export, separator, copy, separator, delete, separator.
  // An entry whose flag is false shows disabled.
  QList<QAction*> setFunctionItemMenu(bool open, bool rename, bool exportOn, bool deleteOn, bool copy, bool paste);
  // By the first rule that holds: search -> [order by, sort submenu]; paste and file manager ->
  // [new folder, sep, paste, sep, order by, submenu]; file manager -> [new folder, sep, order by,
  // submenu]; paste -> [paste]; else empty. The submenu is returned as an action whose menu()
  // is the sort menu, and is always the last element.
  QList<QAction*> setMakeDirFunctionMenu(bool paste, bool fileManager, bool search);
  // Adds a background build to a menu: every element but the last, the last becomes the
  // submenu of the order-by entry.
  static void addBackgroundEntries(QMenu* menu, const QList<QAction*>& entries);

  QPointer<QMenu> subMenu;

 private:
  QAction* make(const char* key, QObject* parent, std::function<void()> call, bool enabled = true);
};
