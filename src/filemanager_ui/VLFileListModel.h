#pragma once
// One model over the controller's listing: it keeps no copy of the entries, so a folder of
// 100,000 entries costs the views nothing until rows are drawn. Row i is entry i of the
// listing in its current sort order; columns are name, change time, kind and size. Texts
// are derived on first read by the record and cached there; icons are shared per kind.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <functional>

#include "filemanager/model/VLFile.h"

class VLFileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName = 0, kTime = 1, kKind = 2, kSize = 3 };
  using Source = std::function<VLFileList*()>;
  explicit VLFileListModel(Source source, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }

  // The entry of a row, or null past the end (the listing changed under a view).
  VLFilePtr fileAt(int row) const;
  // While search results are shown: the folder of a hit, from the folder searched down
  // ("Docs › sub"), so that hits of the same name can be told apart. Empty otherwise.
  QString hitFolder(int row) const;
  // The listing changed.
  void reload();
  void setSortColumn(int column, bool ascending);
  int sortColumn() const { return sortColumn_; }

 private:
  Source source_;
  int shownRows_ = 0;
  int sortColumn_ = -1;
  bool ascending_ = true;
};

// How an in-place rename ends: the row and the full new name (extension put back for files).
using VLRenameCommit = std::function<void(int row, const QString& newName)>;

// The base name shown while a file is renamed (the folder's whole name) and the full name
// the typed text becomes.
QString VLRenameEditText(const VLFile& file);
QString VLRenameFullName(const VLFile& file, const QString& typed);
// The first case-insensitive occurrence of the keyword in the name ({-1, 0} when none).
std::pair<int, int> VLKeywordSpan(const QString& name, const QString& keyword);

// Name cells of the list: icon and name, the search keyword coloured, in-place rename.
class VLFileNameDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  VLFileNameDelegate(VLFileListModel* model, QObject* parent);
  VLRenameCommit onRename;
  QString keyword;  // the current search keyword
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  VLFileListModel* model_;
};

// Tiles of the grids: icon above, name below, the selection as a grey plate and a blue
// (grey while the application is inactive) name pill; rename in place under the icon.
class VLFileTileDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  VLFileTileDelegate(VLFileListModel* model, QSize tile, QObject* parent);
  VLRenameCommit onRename;
  QSize tileSize;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QRect nameRect(const QRect& tile) const;
  VLFileListModel* model_;
};
