/*
 * Serves one file listing to the list and grid views, paints its entries and lets them be renamed.
 * The model asks source_ for the listing at each access, but reports the row count taken at
 * construction or at the last reload(); fileAt() can therefore return null for a row a view still
 * shows, and its callers test for that. Both delegates read entries and hit folders through the
 * model and share one rename path: fillEditor() loads the editor, commitRename() hands the
 * finished name to onRename. An edit is not written into the model.
 */
#include "filemanager_ui/VLFileListModel.h"

#include <QApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>

#include "app/VLLocalized.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager/model/VLPhonePath.h"
#include "filemanager_ui/VLDragAndDrogView.h"
#include "filemanager_ui/VLFileUiCommon.h"

VLFileListModel::VLFileListModel(Source source, QObject* parent) : QAbstractTableModel(parent), source_(std::move(source)) {
  if (auto* l = source_()) shownRows_ = static_cast<int>(l->size());
}

// The table is flat, so a valid parent has no rows. The count is the stored one, which changes
// only inside reload(), where the views are told.
int VLFileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownRows_; }
int VLFileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

// Checks the row against the listing as it is now, not against shownRows_. If 10 rows were
// announced and the listing has since shrunk to 6, rows 6 to 9 give null until reload() runs.
VLFilePtr VLFileListModel::fileAt(int row) const {
  auto* l = source_();
  if (!l || row < 0 || row >= static_cast<int>(l->size())) return nullptr;
  return (*l)[static_cast<size_t>(row)];
}

QString VLFileListModel::hitFolder(int row) const {
  const auto rec = VLFileDataSource::shareInstance().currActionRecord();
  if (!rec || rec->action != 2) return {};
  auto f = fileAt(row);
  if (!f) return {};
  const VLFolderTrail searched = VLFolderTrailOf(rec->path);
  const VLFolderTrail at = VLFolderTrailOf(f->dirPath);
  QStringList shown = at.folders;
  // From the folder searched down; a hit outside it (never expected) shows its whole trail.
  if (at.storageName == searched.storageName && at.folders.mid(0, searched.folders.size()) == searched.folders) {
    // Equal leading folders mean that the hit lies below the folder searched. Searching Docs with
    // a hit in Docs/sub/a leaves sub and a, and Docs goes in front again: Docs › sub › a. A hit
    // directly in Docs gives just Docs. When the storage itself was searched, its name takes that
    // place.
    shown = at.folders.mid(searched.folders.size());
    shown.prepend(searched.folders.isEmpty() ? searched.storageName : searched.folders.back());
  } else {
    shown.prepend(at.storageName);
  }
  shown.removeAll(QString());
  return shown.join(QStringLiteral(" \u203A "));
}

QVariant VLFileListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::TextAlignmentRole) return {};
  // Alignment depends on the column alone, so it is answered before the entry is looked up and
  // holds for rows whose entry is gone.
  if (role == Qt::TextAlignmentRole)
    return index.column() == kSize ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  auto f = fileAt(index.row());
  if (!f) return {};
  if (role == Qt::ToolTipRole && index.column() == kName) {
    const QString folder = hitFolder(index.row());
    if (!folder.isEmpty()) return QString::fromStdString(f->file_name) + QLatin1Char('\n') + folder;
  }
  switch (index.column()) {
    case kName: return QString::fromStdString(f->file_name);
    case kTime: return QString::fromStdString(f->lastModifyStr().value_or(""));
    case kKind: return VLKindText(*f);
    case kSize: return f->directory ? QStringLiteral("--") : QString::fromStdString(f->sizeStr().value_or(""));
    default: return {};
  }
}

QVariant VLFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole) {
    const bool right = section == kSize;
    const bool mirror = VLIsMirrorFlipLanguage();
    // The comparison works as an exclusive or: size is aligned right in ordinary languages and
    // left in mirrored ones, the other columns the opposite.
    return QVariant(((right != mirror) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  switch (section) {
    case kName: return QStringLiteral("        ") + VLFMText("IDS_APP_NAME");
    case kTime: return VLFMText("IDS_FILEMANAGER_CHANGETIME_MAC");
    case kKind: return VLFMText("IDS_FILEMANAGER_KIND_MAC");
    case kSize: return VLFMText("IDS_APP_SIZE");
    default: return {};
  }
}

Qt::ItemFlags VLFileListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  // Editable means that a view may open the delegate's editor; the new name leaves through
  // onRename, not through setData().
  if (index.column() == kName) f |= Qt::ItemIsEditable;
  return f;
}

QStringList VLFileListModel::mimeTypes() const { return {kVLPhonePathsMime}; }

QMimeData* VLFileListModel::mimeData(const QModelIndexList& indexes) const {
  QStringList paths;
  QList<int> rows;
  // A selected row can arrive as one index per column, so up to four times, yet its path must be
  // listed just once.
  for (const auto& i : indexes)
    if (!rows.contains(i.row())) rows << i.row();
  std::sort(rows.begin(), rows.end());
  for (int r : rows)
    if (auto f = fileAt(r)) paths << QString::fromStdString(f->dirPath + "/" + f->file_name);
  auto* m = new QMimeData();
  // The data holds full paths in UTF-8, one per line, in row order; the caller becomes the owner
  // of the object. Rows whose entry has gone are left out, so the text can be empty.
  m->setData(kVLPhonePathsMime, paths.join('\n').toUtf8());
  return m;
}

void VLFileListModel::reload() {
  // The count has to change between the two reset calls: views drop their indexes on a reset and
  // ask rowCount() again afterwards. A null listing counts as empty.
  beginResetModel();
  auto* l = source_();
  shownRows_ = l ? static_cast<int>(l->size()) : 0;
  endResetModel();
}

void VLFileListModel::setSortColumn(int column, bool ascending) {
  sortColumn_ = column;
  ascending_ = ascending;
}

// --- rename texts -----------------------------------------------------------------------------------

QString VLRenameEditText(const VLFile& file) {
  const QString name = QString::fromStdString(file.file_name);
  if (file.directory) return name;
  const qsizetype dot = name.lastIndexOf('.');
  // Only a dot after the first character starts an extension: photo.jpg is edited as photo,
  // a.tar.gz as a.tar, while .profile and README stay whole.
  return dot > 0 ? name.left(dot) : name;
}

QString VLRenameFullName(const VLFile& file, const QString& typed) {
  // A name refused as typed ("." or "..") stays as typed, so that the refusal names it.
  if (file.directory || !vlpath::isValidName(typed.toStdString())) return typed;
  const QString name = QString::fromStdString(file.file_name);
  const qsizetype dot = name.lastIndexOf('.');
  // The extension put back is that of the current name, whatever was typed: for photo.jpg, cat
  // becomes cat.jpg and cat.png becomes cat.png.jpg. With no dot, or one only at the start or at
  // the very end, there is nothing to put back.
  if (dot <= 0 || dot == name.size() - 1) return typed;
  return typed + name.mid(dot);
}

std::pair<int, int> VLKeywordSpan(const QString& name, const QString& keyword) {
  if (keyword.isEmpty()) return {-1, 0};
  const qsizetype at = name.indexOf(keyword, 0, Qt::CaseInsensitive);
  if (at < 0) return {-1, 0};
  return {static_cast<int>(at), static_cast<int>(keyword.size())};
}

namespace {

// The line edit both delegates create. The helpers below cast the editor they are given to this
// type without a check, so createEditor() must not return another kind.
class RenameEditor : public QLineEdit {
 public:
  explicit RenameEditor(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setStyleSheet("QLineEdit{background:white;border:1px solid #256fff;border-radius:3px;padding:0 3px;}");
  }
  QString original;
};

// The edit starts with the base name selected.
void fillEditor(QWidget* editor, const VLFilePtr& file) {
  auto* e = static_cast<RenameEditor*>(editor);
  if (!file) return;
  e->original = VLRenameEditText(*file);
  e->setText(e->original);
  e->setModified(false);
  e->selectAll();
}

void commitRename(QWidget* editor, const VLFilePtr& file, int row, const VLRenameCommit& commit) {
  auto* e = static_cast<RenameEditor*>(editor);
  if (!file || !e->isModified() || e->text() == e->original) return;  // nothing typed: no rename
  // The rename may ask a question in a modal loop: run it after the editor has closed.
  if (commit) {
    // The full name and a copy of the callback are taken now: when the timer fires, the editor is
    // gone and the delegate may be too. Tying the timer to qApp lets the rename run even if the
    // view has been destroyed meanwhile.
    const QString name = VLRenameFullName(*file, e->text());
    VLRenameCommit c = commit;
    QTimer::singleShot(0, qApp, [c, row, name] { c(row, name); });
  }
}

// Draws a name with the first occurrence of the keyword coloured; the text is plain. On a
// selected row the keyword sits on a light plate: blue on the blue selection would vanish.
// Returns the width drawn.
int drawName(QPainter* p, const QRect& r, const QString& name, const QString& keyword, const QColor& colour,
             Qt::Alignment align, bool selected) {
  const QFontMetrics fm(p->font());
  // The keyword is looked up in the shortened text, so its position fits what is drawn; a match
  // hidden behind the ellipsis gets no colour.
  const QString shown = fm.elidedText(name, Qt::ElideMiddle, r.width());
  const auto [at, len] = VLKeywordSpan(shown, keyword);
  p->setPen(colour);
  if (at < 0) {
    p->drawText(r, static_cast<int>(align) | Qt::TextSingleLine, shown);
    return fm.horizontalAdvance(shown);
  }
  int x = r.left();
  if (align & Qt::AlignHCenter) x = r.left() + (r.width() - fm.horizontalAdvance(shown)) / 2;
  // Drawing at a point needs the baseline. In a cell from 100 with height 24, a font 16 high and
  // an ascent of 12, y is 100 + 4 + 12 = 116.
  const int y = r.top() + (r.height() - fm.height()) / 2 + fm.ascent();
  const QString a = shown.left(at), b = shown.mid(at, len), c = shown.mid(at + len);
  p->drawText(QPoint(x, y), a);
  x += fm.horizontalAdvance(a);
  if (selected) {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(VLKeywordPlate());
    p->drawRoundedRect(QRectF(x - 1, y - fm.ascent() - 1, fm.horizontalAdvance(b) + 2, fm.height() + 2), 3, 3);
    p->restore();
    p->setPen(VLSelectionBlue());
  } else {
    p->setPen(VLKeywordBlue());
  }
  p->drawText(QPoint(x, y), b);
  x += fm.horizontalAdvance(b);
  p->setPen(colour);
  p->drawText(QPoint(x, y), c);
  return fm.horizontalAdvance(shown);
}

}  // namespace

VLFileNameDelegate::VLFileNameDelegate(VLFileListModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

// The base class paint is not called, so selection, icon and text are all drawn here; a row whose
// entry is gone shows at most the selection colour.
void VLFileNameDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const bool selected = opt.state & QStyle::State_Selected;
  p->save();
  if (selected) p->fillRect(opt.rect, VLSelectionBlue());
  auto f = model_->fileAt(index.row());
  if (f) {
    const QRect iconRect(opt.rect.left() + 10, opt.rect.center().y() - 10, 20, 20);
    p->drawPixmap(iconRect, VLFileIcon(VLListIconName(*f), 40));
    QRect textRect = opt.rect.adjusted(40, 0, -6, 0);
    p->setFont(opt.font);
    // A search hit names its folder after its own name, in grey, the name keeping at least
    // half of the cell.
    const QString folder = model_->hitFolder(index.row());
    const QFontMetrics fm(opt.font);
    int folderRoom = 0;
    if (!folder.isEmpty()) {
      const int nameWidth = fm.horizontalAdvance(QString::fromStdString(f->file_name));
      // With 300 pixels of text room and a name of 200, the folder gets min(150, 84) = 84 and the
      // name keeps 216. With a name of 290 the difference is negative, becomes 0, and no folder is
      // drawn. So a name beside a folder is never shortened.
      folderRoom = std::max(0, std::min(textRect.width() / 2, textRect.width() - nameWidth - 16));
      textRect.setRight(textRect.right() - folderRoom);
    }
    const int drawn = drawName(p, textRect, QString::fromStdString(f->file_name), keyword,
                               selected ? Qt::white : QColor(30, 33, 40), Qt::AlignLeft | Qt::AlignVCenter, selected);
    if (folderRoom > 0) {
      const QRect folderRect(textRect.left() + drawn + 16, opt.rect.top(), opt.rect.right() - 6 - (textRect.left() + drawn + 16),
                             opt.rect.height());
      p->setPen(selected ? QColor(255, 255, 255, 200) : QColor(107, 113, 125));
      p->drawText(folderRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                  fm.elidedText(folder, Qt::ElideLeft, folderRect.width()));
    }
  }
  p->restore();
}

QWidget* VLFileNameDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  return new RenameEditor(parent);
}

void VLFileNameDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  fillEditor(editor, model_->fileAt(index.row()));
}

void VLFileNameDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
  commitRename(editor, model_->fileAt(index.row()), index.row(), onRename);
}

void VLFileNameDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const {
  editor->setGeometry(option.rect.adjusted(36, 5, -6, -5));
}

// --- tiles ------------------------------------------------------------------------------------------

VLFileTileDelegate::VLFileTileDelegate(VLFileListModel* model, QSize tile, QObject* parent)
    : QStyledItemDelegate(parent), tileSize(tile), model_(model) {}

QSize VLFileTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return tileSize; }

// Used by paint() and for placing the editor, which therefore opens over the painted name. For a
// tile of 120 by 140 at 0,0 the icon is 72, the name starts at 10 + 72 + 10 = 92 and gets 108 by
// 43. paint() works out the icon size with the same formula, and the two must stay equal.
QRect VLFileTileDelegate::nameRect(const QRect& tile) const {
  const int icon = std::min(72, tile.width() - 40);
  const int top = tile.top() + 10 + icon + 10;
  return QRect(tile.left() + 6, top, tile.width() - 12, std::max(18, tile.bottom() - top - 4));
}

void VLFileTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto f = model_->fileAt(index.row());
  if (!f) return;
  const QRect r = option.rect;
  const bool selected = option.state & QStyle::State_Selected;
  const bool active = option.state & QStyle::State_Active;
  const int icon = std::min(72, r.width() - 40);
  const QRect plate(r.center().x() - (icon + 16) / 2, r.top() + 4, icon + 16, icon + 12);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (selected) {
    p->setPen(Qt::NoPen);
    p->setBrush(VLTileSelectedGrey());
    p->drawRoundedRect(plate, 4, 4);
  }
  p->drawPixmap(QRect(r.center().x() - icon / 2, r.top() + 10, icon, icon), VLFileIcon(VLTileIconName(*f), icon * 2));
  const QString name = QString::fromStdString(f->file_name);
  const QRect nr = nameRect(r);
  QFont font = option.font;
  p->setFont(font);
  const QFontMetrics fm(font);
  // At most two lines, the second elided in the middle.
  QString line1 = name, line2;
  if (fm.horizontalAdvance(name) > nr.width()) {
    int cut = 1;
    while (cut < name.size() && fm.horizontalAdvance(name.left(cut + 1)) <= nr.width()) ++cut;
    // Break after a space, dash or underscore when the first line keeps a fair part of the name.
    for (int i = cut; i > cut / 3; --i) {
      // For "holiday photos.jpg" with room for 12 characters, i runs from 12 down to 5 at most,
      // meets the space at i = 8 and gives "holiday" and "photos.jpg". A dash or underscore stays
      // at the end of the first line.
      const QChar c = name.at(i - 1);
      if (c == ' ' || c == '-' || c == '_') {
        cut = i;
        break;
      }
    }
    line1 = name.left(cut).trimmed();
    line2 = fm.elidedText(name.mid(cut), Qt::ElideMiddle, nr.width());
  }
  // A search hit whose name takes one line shows its folder on the second, in grey.
  const QString folder = model_->hitFolder(index.row());
  const bool folderLine = line2.isEmpty() && !folder.isEmpty();
  if (folderLine) line2 = fm.elidedText(folder, Qt::ElideLeft, nr.width());
  const int lines = line2.isEmpty() ? 1 : 2;
  // The pill follows the wider line with 6 pixels on each side but keeps within the name area:
  // lines of 80 and 60 in 108 give 92.
  const int w = std::min(nr.width(), std::max(fm.horizontalAdvance(line1), fm.horizontalAdvance(line2)) + 12);
  const QRect pill(nr.center().x() - w / 2, nr.top(), w, fm.height() * lines + 4);
  QColor text = QColor(30, 33, 40);
  if (selected) {
    p->setPen(Qt::NoPen);
    p->setBrush(active ? VLSelectionBlue() : QColor(200, 203, 209));
    p->drawRoundedRect(pill, 6, 6);
    if (active) text = Qt::white;
  }
  p->setPen(text);
  p->drawText(QRect(nr.left(), pill.top() + 2, nr.width(), fm.height()), Qt::AlignHCenter | Qt::TextSingleLine, line1);
  if (folderLine) p->setPen(selected && active ? QColor(255, 255, 255, 200) : QColor(107, 113, 125));
  if (!line2.isEmpty())
    p->drawText(QRect(nr.left(), pill.top() + 2 + fm.height(), nr.width(), fm.height()), Qt::AlignHCenter | Qt::TextSingleLine,
                line2);
  p->restore();
}

QWidget* VLFileTileDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* e = new RenameEditor(parent);
  e->setAlignment(Qt::AlignCenter);
  return e;
}

void VLFileTileDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  fillEditor(editor, model_->fileAt(index.row()));
}

void VLFileTileDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
  commitRename(editor, model_->fileAt(index.row()), index.row(), onRename);
}

void VLFileTileDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QRect nr = nameRect(option.rect);
  // One line high even where the painted name takes two, since a line edit shows its text on a
  // single line.
  editor->setGeometry(nr.left(), nr.top(), nr.width(), 22);
}
