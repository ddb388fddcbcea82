#pragma once
// What the file manager's screens share: localised texts with "%@"/"%ld" arguments, the
// entry icons (drawn by code, made once per kind and size and then shared by every row and
// tile), the kind text of an entry, and the few colours of the screens.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "filemanager/model/VLFile.h"

QString VLFMText(const char* key);
// Fills a text's placeholders with the arguments (VLLocalizedFormat).
QString VLFMFormat(const QString& format, const QStringList& args);

// Icon names of the list ("list_icon_*", the folder "icon_folder") and of the tiles ("icon_*").
QString VLListIconName(const VLFile& file);
QString VLTileIconName(const VLFile& file);
// The image of an icon name at a size in pixels (cached; the same pixmap for every request).
QPixmap VLFileIcon(const QString& name, int size);
// Toolbar glyphs: "back", "forward", "newfolder", "import", "export", "delete", "grid", "list",
// "search"; `active` draws the selected or enabled colour.
QPixmap VLToolbarGlyph(const QString& name, int size, bool active);

// The kind column's text: the desktop's description of the entry's type, the folder word for
// a folder; cached per extension.
QString VLKindText(VLFile& file);

// A phone folder as the user sees it: the storage's name ("Internal storage", "SD card"),
// then the folders below the storage's root. Empty for a path outside both storages.
struct VLFolderTrail {
  QString storageName;
  QString rootPath;
  QStringList folders;
};
// storageType 0 or 1 names the storage; any other value takes the storage the path lies in.
VLFolderTrail VLFolderTrailOf(const std::string& path, int storageType = -1);

// The names the phone gives are shown as plain text only.
inline constexpr int kVLListRowHeight = 34;
inline QColor VLSelectionBlue() { return QColor(1, 105, 217); }
inline QColor VLKeywordBlue() { return QColor(37, 111, 255); }
// The keyword of a selected row: selection-blue text on a light plate, so it stays readable.
inline QColor VLKeywordPlate() { return QColor(255, 255, 255, 235); }
inline QColor VLTileSelectedGrey() { return QColor(229, 229, 229); }

// Names of the main menu's operation codes the page binds.
enum VLFileMenuCode : unsigned {
  kMenuNewFolder = 10, kMenuImport = 12, kMenuExport = 13, kMenuOpen = 15, kMenuDelete = 17,
  kMenuCopy = 20, kMenuPaste = 22,
};

// The user preference that picks the older grid instead of the grid (bool, default false).
inline constexpr const char* kVLOlderGridPreference = "FILE_MANAGER_OLDER_GRID";
// The user default that holds the current search keyword.
inline constexpr const char* kVLCurrentSearchText = "CURRENT_SEARCH_TEXT";
inline constexpr const char* kVLNavControlEnable = "FILE_MANAGER_NAV_CONTROL_ENABLE";
