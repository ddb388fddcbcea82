#include "filemanager_ui/VLFileImportPicker.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLineEdit>

VLFileImportPicker::VLFileImportPicker(QWidget* parent, const QString& caption, const QString& directory)
    : QFileDialog(parent, caption, directory) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  setFileMode(QFileDialog::ExistingFiles);
  // Folders are selected like files, not only entered.
  for (auto* view : findChildren<QAbstractItemView*>()) {
    if (view->objectName() != "listView" && view->objectName() != "treeView") continue;
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The dialog renames its button "Open" (enter the folder) when a folder is selected, or
    // turns it off for several; here the button always takes the selection as it stands.
    if (view->selectionModel())
      connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { refreshAcceptButton(); },
              Qt::QueuedConnection);
  }
  if (auto* edit = findChild<QLineEdit*>("fileNameEdit")) {
    edit->installEventFilter(this);
    // While the completion list is open it gets the keys and hands Return to the field past
    // the field's filters (the dialog would import the typed folder): it is watched too,
    // ahead of the completer's own filter.
    if (QCompleter* completer = edit->completer()) completer->popup()->installEventFilter(this);
  }
}

QString VLFileImportPicker::typedFolder() const {
  auto* edit = findChild<QLineEdit*>("fileNameEdit");
  QString typed = edit ? edit->text().trimmed() : QString();
  if (typed.isEmpty()) return {};
  if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/"))) typed = QDir::homePath() + typed.mid(1);
  const QFileInfo info(QDir(directory()), typed);
  return info.isDir() ? info.absoluteFilePath() : QString();
}

bool VLFileImportPicker::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = findChild<QLineEdit*>("fileNameEdit");
  QCompleter* completer = edit ? edit->completer() : nullptr;
  const bool fromList = completer && watched == completer->popup();
  if (event->type() == QEvent::KeyPress && edit && (watched == edit || fromList)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // A completion highlighted in the list is in the field already.
      const QString folder = typedFolder();
      if (!folder.isEmpty()) {
        if (fromList) completer->popup()->hide();
        setDirectory(folder);
        edit->clear();
        return true;
      }
    }
  }
  return QFileDialog::eventFilter(watched, event);
}

void VLFileImportPicker::refreshAcceptButton() {
  auto* box = findChild<QDialogButtonBox*>("buttonBox");
  QPushButton* button = box ? box->button(QDialogButtonBox::Open) : nullptr;
  if (!button) return;
  if (!acceptTitle_.isEmpty()) button->setText(acceptTitle_);
  if (!selectedPaths().isEmpty()) button->setEnabled(true);
}

void VLFileImportPicker::setAcceptTitle(const QString& title) {
  acceptTitle_ = title;
  setLabelText(QFileDialog::Accept, title);
}

QAbstractItemView* VLFileImportPicker::shownView() const {
  for (auto* view : findChildren<QAbstractItemView*>())
    if ((view->objectName() == "listView" || view->objectName() == "treeView") && view->isVisible()) return view;
  return findChild<QAbstractItemView*>("listView");
}

QStringList VLFileImportPicker::selectedPaths() const {
  QStringList paths;
  QAbstractItemView* view = shownView();
  if (!view || !view->selectionModel()) return paths;
  auto* fs = qobject_cast<QFileSystemModel*>(view->model());
  if (!fs) return paths;
  for (const QModelIndex& i : view->selectionModel()->selectedRows()) {
    const QString p = fs->filePath(i);
    if (!p.isEmpty() && !paths.contains(p)) paths << p;
  }
  return paths;
}

void VLFileImportPicker::accept() {
  QStringList paths = selectedPaths();
  if (paths.isEmpty()) {
    // A typed name: taken when it exists (a folder typed this way is imported, not entered).
    if (auto* edit = findChild<QLineEdit*>("fileNameEdit"); edit && !edit->text().trimmed().isEmpty()) {
      const QFileInfo info(QDir(directory()), edit->text().trimmed());
      if (info.exists()) paths << info.absoluteFilePath();
    }
  }
  if (paths.isEmpty()) {
    QFileDialog::accept();  // nothing chosen: the dialog's own behaviour
    chosen_ = selectedFiles();
    return;
  }
  chosen_ = paths;
  QDialog::done(QDialog::Accepted);
}
