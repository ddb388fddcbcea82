/*
 * Drives one page of phone files: it passes the user's actions to the logic object, shows its
 * results and keeps the delegate informed of path, history and selection. Work goes out through
 * logic_ and comes back through Bridge, which calls reloadData() or taskDidFinished(). The
 * selection, the history records and the sort order live in the shared VLFileDataSource, and the
 * view's own selection is kept in step with it in both directions. Much of the work is put off to
 * a later turn of the event loop or passes through a modal alert, so such steps hold the page by
 * QPointer and check it again before use.
 */
#include "filemanager_ui/VLFileBaseViewController.h"
#include "filemanager_ui/VLFileImportPicker.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMessageAlerts.h"
#include "app/platform_qt/modal_session.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "filemanager_ui/VLDragAndDrogView.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "platform/user_defaults.h"

// The controller reports here; every call arrives on the main thread.
class VLFileBaseViewController::Bridge : public VLFileLogicDelegate {
 public:
  // The page is held by QPointer, which empties when the page is destroyed, so a report that
  // arrives late does nothing.
  explicit Bridge(VLFileBaseViewController* v) : view(v) {}
  QPointer<VLFileBaseViewController> view;
  void reloadData() override {
    if (view) view->reloadData();
  }
  void taskWillStart() override {
    if (view) view->taskWillStart();
  }
  void taskDidFinished(int cmd, const platform::UserInfo& info) override {
    if (view) view->taskDidFinished(cmd, info);
  }
  void searchWillExcute() override {
    if (view) view->searchWillExcute();
  }
  void updateSearchProgressUI(size_t location, size_t length) override {
    if (view) view->updateSearchProgressUI(location, length);
  }
  void fileHasNoProgram(const std::string&) override {
    // Asked once the opening's own steps are over (the question runs a modal loop).
    QPointer<VLFileBaseViewController> v = view;
    QTimer::singleShot(0, v, [v] {
      if (v) v->offerExportOfUnopenedFile();
    });
  }
};

VLFileBaseViewController::VLFileBaseViewController(QWidget* parent) : QWidget(parent) {
  menuManager_ = new VLFileMenuManager();
  menuManager_->setParent(this);
  menuManager_->delegate = this;
  menuManager_->sortDelegate = this;
  logic_ = VLFileManagerLogic::initWithType(0);
  bridge_ = std::make_shared<Bridge>(this);
  logic_->setDelegate(bridge_);
  // The model gets a weak pointer so that it does not keep the logic alive; once the logic is gone
  // the model is given a null list.
  std::weak_ptr<VLFileManagerLogic> weak = logic_;
  model_ = new VLFileListModel([weak]() -> VLFileList* {
    auto l = weak.lock();
    return l ? &l->fileList() : nullptr;
  }, this);
}

VLFileBaseViewController::~VLFileBaseViewController() {
  // The logic is shared and may outlive the page, so it is told that the page no longer shows and
  // loses its delegate before the members go.
  if (logic_) {
    logic_->setIsShowing(false);
    logic_->setDelegate(nullptr);
  }
  // The panels are children of the window, not of this page, so they would stay behind if they
  // were not deleted here.
  if (importPanel_) importPanel_->deleteLater();
  if (exportPanel_) exportPanel_->deleteLater();
}

void VLFileBaseViewController::setVcType(int type) {
  vcType_ = type;
  logic_->setType(type);
}

void VLFileBaseViewController::setIsShowing(bool showing) {
  isShowing_ = showing;
  logic_->setIsShowing(showing);
}

void VLFileBaseViewController::setShowBlurView(bool show) {
  showBlurView_ = show;
  if (delegate) delegate->showOrHideBlurView(show);
}

VLFileList& VLFileBaseViewController::fileList() { return logic_->fileList(); }

// More than a getter: each call also reports the path to the delegate. reloadFileData() calls it
// for that effect alone, and callers that need only the path use logic_->currentPath().
std::string VLFileBaseViewController::currentDir() {
  std::string path = logic_->currentPath();
  if (delegate) delegate->filePathDidChange(path);
  return path;
}

void VLFileBaseViewController::reloadData() { reloadFileData(); }

// Brings everything around the list up to date: loading view, root flag, back and forward buttons,
// menu sort mark and path. listReloaded comes last, so whoever listens finds these already set.
void VLFileBaseViewController::reloadFileData() {
  hiddenLoadingView();
  isRootPath_ = logic_->isRootPath();
  auto& ds = VLFileDataSource::shareInstance();
  if (delegate) {
    delegate->backStatusDidChange(ds.hasPreviousAction());
    delegate->nextStatusDidChange(ds.hasNextAction());
  }
  menuManager_->sortDescriptor = ds.sortDescriptor;
  currentDir();
  emit listReloaded();
}

void VLFileBaseViewController::taskWillStart() { hiddenLoadingView(); }

// The delegate gets no path while a search runs, as the hits need not share one folder.
void VLFileBaseViewController::searchWillExcute() {
  showLoadingView();
  if (delegate) delegate->filePathDidChange(std::nullopt);
}

// The figures are not used: the first progress report is enough to take the loading view away.
void VLFileBaseViewController::updateSearchProgressUI(size_t, size_t) { hiddenLoadingView(); }

void VLFileBaseViewController::taskDidFinished(int cmd, const platform::UserInfo& info) {
  switch (cmd) {
    case kCmdMakeDir: {
      auto it = info.find("newFile");
      VLFilePtr made = it != info.end() ? it->second.shared<VLFile>() : nullptr;
      if (made) logic_->setSelectedItem(made);
      // Selecting and showing the new folder takes two turns of the event loop: the first reloads
      // the page, the second scrolls once the work queued by that reload has had its turn. The
      // name is copied because `info` belongs to the caller and may be gone by then.
      QPointer<VLFileBaseViewController> self(this);
      const std::string name = made ? made->file_name : std::string();
      QTimer::singleShot(0, this, [self, name] {
        if (!self) return;
        self->reloadFileData();
        QTimer::singleShot(0, self, [self, name] {
          if (!self || name.empty()) return;
          auto& list = self->fileList();
          // The index is signed so that an empty list starts at -1 and the loop does not run; with
          // an unsigned index the test `i >= 0` would never fail.
          for (int64_t i = static_cast<int64_t>(list.size()) - 1; i >= 0; --i) {
            if (list[static_cast<size_t>(i)]->file_name == name) {
              self->scrollToItemAtIndex(i);
              break;
            }
          }
        });
      });
      break;
    }
    case kCmdSearch: {
      hiddenLoadingView();
      // The rows drawn are the search's hits, also when none came (the list was emptied for
      // the search without a redraw).
      if (model_->rowCount() != static_cast<int>(fileList().size())) {
        model_->reload();
        restoreSelection();
      }
      if (delegate) delegate->filePathDidChange(std::nullopt);
      // atof() gives 0 for text that is not a number, so such a value counts as no card. Without a
      // known device the flag stays false and the selection is reported as usual.
      bool noSd = false;
      if (auto dev = VLConnectManager::deviceInfoIfCreated())
        noSd = std::atof(dev->ex_max_emmc().c_str()) <= 0;
      if (!(isShowing_ && vcType_ == 1 && noSd)) selectedItemDidChanged();
      break;
    }
    case kCmdList:
    case kCmdDelete:
    case kCmdImport:
      // The rows may have changed under the selection, so it is dropped first and the delegate is
      // then told of a count of 0.
      VLFileDataSource::shareInstance().clearSelectedItems();
      selectedItemDidChanged();
      break;
    default:
      break;
  }
}

void VLFileBaseViewController::selectedItemDidChanged() {
  auto& ds = VLFileDataSource::shareInstance();
  const int64_t n = ds.selectedCount();
  if (delegate) delegate->selectedDidChange(n);
  auto rec = ds.currActionRecord();
  // Action 2 is a search record. Its hits can lie in different folders, so the path shown follows
  // the selection: none selected shows no path, one shows the folder of that hit, and two or more
  // leave the path as it was.
  if (rec && rec->action == 2 && delegate) {
    if (n == 0) delegate->filePathDidChange(std::nullopt);
    if (n == 1) {
      auto items = ds.selectedFileItems();
      if (!items.empty()) delegate->filePathDidChange(items.front()->dirPath);
    }
  }
}

// The selection belongs to the list being left, so it is cleared before the step. goBack() may
// give no record, and the delegate then hears nothing.
void VLFileBaseViewController::backFolderAction() {
  VLFileDataSource::shareInstance().clearSelectedItems();
  if (auto rec = logic_->goBack(); rec && delegate) delegate->actionRecordDidChanged(rec->action, rec->path, rec->keyword);
}

void VLFileBaseViewController::leaveSearchAction() {
  // Searches run one after another in the same folder lie between it and the search shown:
  // the step back passes over them to the folder.
  auto& ds = VLFileDataSource::shareInstance();
  // With the records folder, search A, search B, search C and C shown, the loop steps to B and
  // then to A, and stops there because the record before A is the folder; backFolderAction() makes
  // the last step. The loop ends because previousActionRecord() moves the current record back each
  // time.
  for (;;) {
    const auto& records = ds.actionRecords();
    auto it = std::find(records.begin(), records.end(), ds.currActionRecord());
    // The two iterator tests come first: std::prev() must not be applied to the first record, nor
    // to the end iterator that find() gives when no current record is in the list.
    if (it == records.end() || it == records.begin() || (*std::prev(it))->action != 2) break;
    ds.previousActionRecord();
  }
  backFolderAction();
}

void VLFileBaseViewController::goAheadAction() {
  auto& ds = VLFileDataSource::shareInstance();
  ds.clearSelectedItems();
  if (auto cur = ds.currActionRecord()) {
    // The scroll position has to be read before goAhead(), while the view still shows the list it
    // belongs to.
    const QPointF p = currentScrollPoint();
    cur->pointValue = std::make_pair(p.x(), p.y());
  }
  // Unlike backFolderAction(), this always calls the delegate: with no record ahead it passes
  // action 0, an empty path and no keyword.
  auto rec = logic_->goAhead();
  if (delegate) {
    if (rec) delegate->actionRecordDidChanged(rec->action, rec->path, rec->keyword);
    else delegate->actionRecordDidChanged(0, {}, std::nullopt);
  }
}

void VLFileBaseViewController::openFile(const VLFilePtr& file) {
  if (!file) return;
  const std::string path = file->dirPath + "/" + file->file_name;
  if (file->directory) {
    auto& ds = VLFileDataSource::shareInstance();
    ds.clearSelectedItems();
    // Only a folder record (action 1) keeps its scroll position here; opening a folder from search
    // hits leaves the search record as it is.
    if (auto cur = ds.currActionRecord(); cur && cur->action == 1) {
      const QPointF p = currentScrollPoint();
      cur->pointValue = std::make_pair(p.x(), p.y());
    }
    // Shown before openDir(), because the reports that hide it, reloadData() and taskWillStart(),
    // may come at any time after the call. In the other order the view could appear after its own
    // hide and stay.
    showLoadingView();
    logic_->openDir(path);
    if (delegate) delegate->clearKeyword();
  } else {
    logic_->openFile(file);
  }
}

void VLFileBaseViewController::openAction() {
  // With several items selected only the first is opened.
  auto items = VLFileDataSource::shareInstance().selectedFileItems();
  if (!items.empty()) openFile(items.front());
}

// Does the same bookkeeping as openFile() for a folder given by path, but shows no loading view
// and puts the question of whether the path is a folder to nobody: the caller must pass one.
void VLFileBaseViewController::enterFolder(const std::string& path) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.clearSelectedItems();
  if (delegate) delegate->clearKeyword();
  if (auto cur = ds.currActionRecord(); cur && cur->action == 1) {
    const QPointF p = currentScrollPoint();
    cur->pointValue = std::make_pair(p.x(), p.y());
  }
  logic_->openDir(path);
}

void VLFileBaseViewController::doPreviewFile(const VLFilePtr& file) {
  if (!file || file->directory) return;
  auto preview = VLFileManagerLogic::services().preview;
  // A preview service that answers anything but 0 ends the matter here; with no service installed
  // the request still goes to the logic.
  if (preview && preview->previewAction() != 0) return;
  logic_->previewFile(file);
}

void VLFileBaseViewController::importFileAction() {
  // One import panel at most: a former one, perhaps kept since it was accepted, is deleted before
  // importPanel_ is given the new one.
  if (importPanel_) importPanel_->deleteLater();
  auto* picker = new VLFileImportPicker(window(), VLFMText("IDS_COMMON_IMPORT"), QDir::homePath());
  importPanel_ = picker;
  picker->setAcceptTitle(VLFMText("IDS_COMMON_IMPORT"));
  QPointer<VLFileBaseViewController> self(this);
  QPointer<VLFileImportPicker> panel = picker;
  connect(importPanel_, &QFileDialog::finished, this, [self, panel](int result) {
    // Both may have been destroyed before the signal is handled, so neither is touched before this
    // test.
    if (!self || !panel) return;
    if (result == QDialog::Accepted) {
      std::vector<std::string> paths;
      for (const auto& f : panel->chosenPaths()) paths.push_back(f.toStdString());
      if (paths.empty()) return;
      // The import starts 0.1 s later, outside the panel's own signal. The paths are captured by
      // value because the panel may be deleted in the meantime.
      QTimer::singleShot(100, self, [self, paths] {
        if (self) self->importFile(paths);
      });
    } else {
      // Only a cancelled panel is deleted at once. An accepted one stays in importPanel_ until the
      // next import, closePanel() or the destructor removes it.
      panel->deleteLater();
      self->importPanel_ = nullptr;
    }
    if (self->importPanelDismiss) self->importPanelDismiss();
  });
  importPanel_->open();
}

void VLFileBaseViewController::importFile(const std::vector<std::string>& paths) {
  // Too many files stop the whole import, none of them is taken. Paste from the computer comes
  // through here too, so the same limit holds for it.
  if (!VLFileManagerLogic::importCountAllowed(paths)) {
    showAlertWindowWithButton(23, VLFMText("IDS_COMMON_IMPORT_MAX_TIPS_MAC"));
    return;
  }
  logic_->importFiles(paths, currentDir());
}

void VLFileBaseViewController::offerExportOfUnopenedFile() {
  // The question blocks in a modal loop; on yes, the export takes the current selection, not a
  // file remembered from the failed opening.
  if (VLRunNoProgramToOpenAlert()) exportFileAction();
}

void VLFileBaseViewController::exportFileAction() {
  if (exportPanel_) exportPanel_->deleteLater();
  exportPanel_ = new QFileDialog(window(), VLFMText("IDS_COMMON_EXPORT"), QDir::homePath());
  exportPanel_->setOption(QFileDialog::DontUseNativeDialog, true);
  exportPanel_->setFileMode(QFileDialog::Directory);
  exportPanel_->setOption(QFileDialog::ShowDirsOnly, true);
  exportPanel_->setLabelText(QFileDialog::Accept, VLFMText("IDS_COMMON_EXPORT"));
  QPointer<VLFileBaseViewController> self(this);
  QPointer<QFileDialog> panel = exportPanel_;
  connect(exportPanel_, &QFileDialog::finished, this, [self, panel](int result) {
    if (!self || !panel) return;
    if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
      std::string dest = panel->selectedFiles().front().toStdString();
      // The destination is given a closing slash unless it has one: "/home/u" becomes "/home/u/",
      // while the root "/" stays as it is. The test for empty guards back(), which is undefined on
      // an empty string.
      if (dest.empty() || dest.back() != '/') dest += "/";
      QTimer::singleShot(100, self, [self, dest] {
        if (self) self->doExportTask(dest);
      });
    } else {
      panel->deleteLater();
      self->exportPanel_ = nullptr;
    }
    if (self->exportPanelDismiss) self->exportPanelDismiss();
  });
  exportPanel_->open();
}

// Exports whatever is selected at the moment of the call, so the selection must be right
// beforehand. The task is returned so that the caller can follow its end, as
// VLDragOutData::exportStarted() does with the one it is given.
std::shared_ptr<VLExportFileTask> VLFileBaseViewController::doExportTask(const std::string& destination) {
  auto task = logic_->exportFiles(VLFileDataSource::shareInstance().selectedFileItems(), destination);
  reloadFileData();
  return task;
}

bool VLFileBaseViewController::checkoutRenameString(const QString& name) {
  // One of these characters anywhere refuses the whole name, so "a?b.txt" fails and "a b.txt"
  // passes.
  for (QChar c : QStringLiteral("/\\:*?<>|"))
    if (name.contains(c)) return false;
  return true;
}

void VLFileBaseViewController::renameDidFinishViewItem(int row, const QString& newName) {
  auto items = VLFileDataSource::shareInstance().selectedFileItems();
  VLFilePtr file = model_->fileAt(row);
  if (!items.empty() && (!file || !logic_->itemIsSelected(file))) file = items.front();
  if (!file) return;
  if (!checkoutRenameString(newName)) {
    // The alert's loop may outlive this page (the phone pulled out drops it): nothing more then.
    QPointer<VLFileBaseViewController> self(this);
    showAlertWindowWithButton(23, VLFMText("IDS_FILEMANAGE_INPUT_SPECIAL_CHARATER"));
    if (!self) return;
    // The refused name must not stay on screen: the rows are reloaded from the list, whose names
    // have not changed, and the selection is then put back from the data source.
    model_->reload();
    restoreSelection();
    return;
  }
  renameDidFinishCellView(row, newName);
}

void VLFileBaseViewController::renameDidFinishCellView(int row, const QString& newName) {
  VLFilePtr file = model_->fileAt(row);
  if (!file) return;
  QPointer<VLFileBaseViewController> self(this);
  // The row is redrawn whatever the outcome, so the cell shows the name the file then has. The
  // reply may come after the page is gone, hence the guard.
  logic_->renameFile(file, newName.toStdString(), [self](const std::string&, const std::optional<std::string>&, bool) {
    if (self) self->itemView()->viewport()->update();
  });
}

// Puts paths and folder flags on the clipboard as two lists matched by position, one entry per
// line. An empty `items` still clears the clipboard, so an earlier copy cannot be pasted
// afterwards.
void VLWriteFileClipboard(const std::vector<std::pair<std::string, bool>>& items) {
  auto* cb = QGuiApplication::clipboard();
  if (!cb) return;
  cb->clear();
  if (items.empty()) return;
  QStringList paths, dirs;
  for (const auto& [p, d] : items) {
    paths << QString::fromStdString(p);
    dirs << (d ? "YES" : "NO");
  }
  auto* m = new QMimeData();
  m->setData(kFileURLPasteboardType, paths.join('\n').toUtf8());
  m->setData(kFileURLIsDirPasteboardType, dirs.join('\n').toUtf8());
  // The plain text lets other programs paste the paths; setMimeData() then takes ownership of `m`,
  // so it is not deleted here.
  m->setText(paths.join('\n'));
  cb->setMimeData(m);
}

namespace {
// Reads back what VLWriteFileClipboard() wrote, or else the file addresses another program put
// there. The key used in each item tells the two sources apart.
class ClipboardPasteboard : public VLFilePasteboard {
 public:
  std::vector<std::map<std::string, std::string>> items() const override {
    std::vector<std::map<std::string, std::string>> out;
    auto* cb = QGuiApplication::clipboard();
    const QMimeData* m = cb ? cb->mimeData() : nullptr;
    if (!m) return out;
    if (m->hasFormat(kFileURLPasteboardType)) {
      const QStringList paths = QString::fromUtf8(m->data(kFileURLPasteboardType)).split('\n', Qt::SkipEmptyParts);
      const QStringList dirs = QString::fromUtf8(m->data(kFileURLIsDirPasteboardType)).split('\n');
      // A path without a flag of its own counts as a file: with three paths and two flags, the
      // third gets "NO".
      for (int i = 0; i < paths.size(); ++i)
        out.push_back({{kFileURLPasteboardType, paths[i].toStdString()},
                       {kFileURLIsDirPasteboardType, i < dirs.size() ? dirs[i].toStdString() : "NO"}});
      return out;
    }
    // Reached only when the application's own format is absent. Addresses that are not local files
    // are left out, so a copied web link gives no item.
    for (const QUrl& u : m->urls())
      if (u.isLocalFile()) out.push_back({{kPublicFileURLPasteboardType, u.toString().toStdString()}});
    return out;
  }
};
}  // namespace

void VLInstallClipboardPasteboard() {
  VLFileDataSource::shareInstance().setPasteboard(std::make_shared<ClipboardPasteboard>());
}

void VLFileBaseViewController::copyAction() {
  std::vector<std::pair<std::string, bool>> items;
  for (const auto& f : VLFileDataSource::shareInstance().selectedFileItems())
    items.emplace_back(f->dirPath + "/" + f->file_name, f->directory);
  VLWriteFileClipboard(items);
  // Paste is bound only after something was copied and outside a search. The menu may keep the
  // binding longer than the page lives, so it holds a QPointer.
  if (!items.empty() && !isSearching_) {
    QPointer<VLFileBaseViewController> self(this);
    VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->pasteAction(); }, this, kMenuPaste);
  }
}

void VLFileBaseViewController::pasteAction() {
  auto& ds = VLFileDataSource::shareInstance();
  auto rec = ds.currActionRecord();
  // Pasting needs a folder to paste into, so only a folder record (action 1) will do; search hits
  // have none in common.
  if (!rec || rec->action != 1) return;
  std::vector<VLPasteItemModel> phone;
  std::vector<std::string> computer;
  // Kind 0 means entries of the phone, copied on the device itself; kind 1 means computer files,
  // which go through importFile() and its limit. Other values, or an empty list, do nothing.
  const int kind = ds.getPasteItems(phone, computer);
  if (kind == 0 && !phone.empty()) logic_->copyFilesOnDevice(phone, logic_->currentPath());
  else if (kind == 1 && !computer.empty()) importFile(computer);
}

void VLFileBaseViewController::createFolderAction() { logic_->makeDirectory(logic_->currentPath()); }

// Only asks. The deletion itself happens in rightButtonClicked() when the alert comes back with
// option 5.
void VLFileBaseViewController::deleteFileAction() {
  showAlertWindowWithButton(5, VLFMText("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"));
}

// Shows a modal alert and returns when it has been closed. `option` comes back in the button
// callbacks and says what the alert was about: 5 is the delete question with two buttons, other
// values give a single OK that just closes.
void VLFileBaseViewController::showAlertWindowWithButton(int option, const QString& message) {
  alert_ = std::make_unique<VLButtonAlertWindowController>();
  alert_->message = message;
  if (option == 5) {
    alert_->leftButtonTitle = VLFMText("IDS_COMMON_CANCEL");
    alert_->rightButtonTitle = VLFMText("IDS_COMMON_DELETE");
  } else {
    alert_->rightButtonTitle = VLFMText("IDS_COMMON_OK");
  }
  alert_->option = option;
  alert_->delegate = this;
  alert_->ensureLoaded();
  alert_->centreOnScreen();
  // The loop inside can run closeAlertWindow() and can even outlive the page, so nothing of this
  // object may be used after this line; callers guard themselves likewise.
  platform::ModalSession::shared().runModal(alert_.get());
}

// Safe to call twice, the second call finds no alert. The delegate is cut first so that hiding the
// window cannot call back into this page.
void VLFileBaseViewController::closeAlertWindow() {
  if (!alert_) return;
  alert_->delegate = nullptr;
  alert_->hide();
  platform::ModalSession::shared().stopModalForWindow(alert_.get());
  // This runs inside the alert's own button callback, so the alert must not be destroyed on the
  // spot: release() empties alert_ for the next alert and the object goes later, from the event
  // loop.
  alert_.release()->deleteLater();
}

void VLFileBaseViewController::rightButtonClicked(int option, bool) {
  // The modal session is ended before any work starts. `option` was passed by value, so it is
  // still good after the alert is given up.
  closeAlertWindow();
  if (option == 5) {
    showLoadingView();
    // The selected items are fetched before the selection is cleared; the other way round there
    // would be nothing to delete.
    logic_->removeFiles(VLFileDataSource::shareInstance().selectedFileItems());
    VLFileDataSource::shareInstance().clearSelectedItems();
  }
}
void VLFileBaseViewController::leftButtonClicked(int, bool) { closeAlertWindow(); }
void VLFileBaseViewController::windowCloseButtonClicked(int) { closeAlertWindow(); }
void VLFileBaseViewController::anotherButtonClicked(int, bool) { closeAlertWindow(); }

// Order and direction are stored before sorting, because a reload reads them from the data source.
// justSorted_ is true only during the call, so it holds back sortAction() just for a reload made
// within it. Names have no second key, while the other three sorts settle ties by file name.
void VLFileBaseViewController::nameSortAction(bool asc) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.isNameSortAscending = asc;
  ds.sortDescriptor = 1;
  justSorted_ = true;  // the reload that follows need not sort again
  logic_->syncSortByFirstKey("file_name", std::nullopt, 1, asc, true);
  justSorted_ = false;
}
void VLFileBaseViewController::timeSortAction(bool asc) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.isTimeSortAscending = asc;
  ds.sortDescriptor = 2;
  justSorted_ = true;  // the reload that follows need not sort again
  logic_->syncSortByFirstKey("lastModifyStr", std::string("file_name"), 2, asc, true);
  justSorted_ = false;
}
void VLFileBaseViewController::typeSortAction(bool asc) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.isTypeSortAscending = asc;
  ds.sortDescriptor = 3;
  justSorted_ = true;  // the reload that follows need not sort again
  logic_->syncSortByFirstKey("typeName", std::string("file_name"), 3, asc, true);
  justSorted_ = false;
}
void VLFileBaseViewController::sizeSortAction(bool asc) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.sortDescriptor = 4;
  ds.isSizeSortAscending = asc;
  justSorted_ = true;  // the reload that follows need not sort again
  logic_->syncSortByFirstKey("sizeNumber", std::string("file_name"), 4, asc, true);
  justSorted_ = false;
}
// Each sort without an argument flips a direction flag of its own. If the flag is false, the first
// call sorts ascending and sets it, the next sorts descending and clears it. Sorting through the
// overload that takes a direction leaves the flag alone.
void VLFileBaseViewController::nameSortAction() {
  nameSortAction(!nameIselected_);
  nameIselected_ = !nameIselected_;
}
void VLFileBaseViewController::typeSortAction() {
  typeSortAction(!typeIselected_);
  typeIselected_ = !typeIselected_;
}
void VLFileBaseViewController::timeSortAction() {
  timeSortAction(!dateIselected_);
  dateIselected_ = !dateIselected_;
}
void VLFileBaseViewController::sizeSortAction() {
  sizeSortAction(!sizeIselected_);
  sizeIselected_ = !sizeIselected_;
}

// Applies the stored order to a list that has just been loaded. It returns at once within a sort
// the user asked for, and a descriptor outside 1 to 4 leaves the order as it came.
void VLFileBaseViewController::sortAction() {
  if (justSorted_) return;
  auto& ds = VLFileDataSource::shareInstance();
  switch (ds.sortDescriptor) {
    case 4: logic_->syncSortByFirstKey("sizeStr", std::string("file_name"), 4, ds.isSizeSortAscending, false); break;
    case 2: logic_->syncSortByFirstKey("lastModifyStr", std::string("file_name"), 2, ds.isTimeSortAscending, false); break;
    case 3: logic_->syncSortByFirstKey("typeName", std::string("file_name"), 3, ds.isTypeSortAscending, false); break;
    case 1: logic_->syncSortByFirstKey("file_name", std::nullopt, 1, ds.isNameSortAscending, false); break;
    default: break;
  }
}

void VLFileBaseViewController::searchFileAction(const std::string& keyword) {
  platform::UserDefaults::standardUserDefaults().setString(keyword, kVLCurrentSearchText);
  // The old selection is dropped and reported before the search begins, so the delegate does not
  // keep a count for rows that are about to go.
  VLFileDataSource::shareInstance().clearSelectedItems();
  selectedItemDidChanged();
  logic_->serachFiles(currentDir(), keyword);
}

void VLFileBaseViewController::showLoadingView() {
  // While one loading view exists a further call does nothing, so calls need not be paired with
  // hiddenLoadingView().
  if (loading_) return;
  VLNotify::post(kVLNavControlEnable, false);
  loading_ = std::make_unique<VLLoadingViewController>();
  QPointer<VLFileBaseViewController> self(this);
  loading_->callBack = [self](bool done) {
    // `loading_` may already have been given up by an earlier call, so it is tested as well as the
    // page.
    if (!self || !done || !self->loading_) return;
    // The controller is calling this function, so it is released and deleted later, not destroyed
    // under its own call. With loading_ empty, showLoadingView() can make a new one.
    auto* l = self->loading_.release();
    // The overlay goes with its controller, later: it must not stay a child of this view
    // (which may be deleted first) nor watch it any more.
    self->removeEventFilter(l);
    l->view()->hide();
    l->view()->setParent(nullptr);
    l->deleteLater();
  };
  loading_->showLoading(this);
  VLLOG_INFO(VLLogUI, "file view: loading shown");
}

void VLFileBaseViewController::hiddenLoadingView() {
  // Posted even when no loading view exists, so navigation is enabled again after every call.
  VLNotify::post(kVLNavControlEnable, true);
  if (loading_) {
    loading_->hiddenLoading();
    VLLOG_INFO(VLLogUI, "file view: loading hidden");
  }
}

void VLFileBaseViewController::closePanel() {
  VLLOG_INFO(VLLogUI, "file view: panels closed");
  // Rejecting runs the panel's own end handling, which may forget the panel already.
  for (QPointer<QFileDialog>* slot : {&importPanel_, &exportPanel_}) {
    // The slot is emptied and a local guard kept, because reject() runs the finished handler at
    // once and that handler writes to the same member.
    QPointer<QFileDialog> panel = *slot;
    *slot = nullptr;
    if (!panel) continue;
    panel->reject();
    // The finished handler may have called deleteLater() already; Qt allows a second call, and the
    // object is deleted once.
    if (panel) panel->deleteLater();
  }
}

// The menu is built afresh each time from the state of the moment. `copied` is true only for
// entries copied on the phone (kind 0), and in a search it is passed on as false.
void VLFileBaseViewController::menuNeedsUpdate(QMenu* menu) {
  menu->clear();
  auto& ds = VLFileDataSource::shareInstance();
  std::vector<VLPasteItemModel> phone;
  std::vector<std::string> computer;
  const bool copied = ds.getPasteItems(phone, computer) == 0 && !phone.empty();
  auto rec = ds.currActionRecord();
  const bool search = rec && rec->action == 2;
  menuManager_->isHiddenRenameMenuItem = false;
  VLFileMenuManager::addBackgroundEntries(menu, menuManager_->setMakeDirFunctionMenu(!search && copied, true, search));
}

void VLFileBaseViewController::itemMenuNeedsUpdate(QMenu* menu, int clickedRow) {
  menu->clear();
  menuManager_->isHiddenRenameMenuItem = false;
  const QList<int> rows = selectedRows();
  // A click on a row outside the selection selects that row alone; a click inside keeps the whole
  // selection, so the menu acts on all of it.
  if (!rows.contains(clickedRow)) selectRows({clickedRow});
  // Read again instead of using `rows`, since the line above may have replaced the selection.
  const bool many = selectedRows().size() > 1;
  const auto entries = many ? menuManager_->setFunctionItemMenu(false, false, true, true, true, false)
                            : menuManager_->setFunctionItemMenu(true, true, true, true, true, true);
  for (auto* a : entries) menu->addAction(a);
}

QList<int> VLFileBaseViewController::selectedRows() const {
  QList<int> rows;
  auto* sm = itemView()->selectionModel();
  if (!sm) return rows;
  for (const auto& range : sm->selection())
    for (int r = range.top(); r <= range.bottom(); ++r) rows << r;
  // Ranges can cover the same row in different columns: rows 2 to 4 and 3 to 5 give 2, 3, 4, 3, 4,
  // 5, which becomes 2, 3, 4, 5. unique() removes only neighbours, so the sort must come first.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Replaces the view's selection with whole rows, skipping numbers outside the list. With
// `tellController` false the change stays in the view, which is how restoreSelection() shows the
// stored selection without writing it back.
void VLFileBaseViewController::selectRows(const QList<int>& rows, bool tellController) {
  auto* sm = itemView()->selectionModel();
  QItemSelection sel;
  const int lastCol = model_->columnCount() - 1;
  for (int r : rows) {
    if (r < 0 || r >= model_->rowCount()) continue;
    sel.select(model_->index(r, 0), model_->index(r, lastCol));
  }
  // Must be set before select(), which sends its change signal during the call;
  // onViewSelectionChanged() looks at this flag to ignore it.
  restoringSelection_ = !tellController;
  sm->select(sel, QItemSelectionModel::ClearAndSelect);
  if (!rows.isEmpty() && rows.front() >= 0 && rows.front() < model_->rowCount())
    sm->setCurrentIndex(model_->index(rows.front(), 0), QItemSelectionModel::NoUpdate);
  // Cleared before the report below, which would otherwise be ignored too, as would every later
  // selection by the user.
  restoringSelection_ = false;
  if (tellController) onViewSelectionChanged();
}

void VLFileBaseViewController::restoreSelection() {
  if (VLFileDataSource::shareInstance().selectedCount() <= 0) {
    // Clearing also sends the change signal, so it is guarded in the same way as in selectRows().
    restoringSelection_ = true;
    itemView()->selectionModel()->clearSelection();
    restoringSelection_ = false;
    return;
  }
  // Row numbers change when the list is sorted or loaded again, so they are looked up anew by
  // asking for each item whether it is selected.
  QList<int> rows;
  auto& list = fileList();
  for (size_t i = 0; i < list.size(); ++i)
    if (logic_->itemIsSelected(list[i])) rows << static_cast<int>(i);
  selectRows(rows, false);
}

void VLFileBaseViewController::onViewSelectionChanged() {
  if (restoringSelection_) return;
  std::vector<int64_t> rows;
  for (int r : selectedRows()) rows.push_back(r);
  // The logic gets the new selection first, because selectedItemDidChanged() counts and reads the
  // items from the data source, not from the view.
  logic_->setSelectedItems(rows);
  reloadPreviewPanel();
  selectedItemDidChanged();
}

void VLFileBaseViewController::reloadPreviewPanel() {
  const QList<int> rows = selectedRows();
  // An open preview follows the selection only while exactly one row is selected; with none or
  // several it keeps what it shows.
  if (auto preview = VLFileManagerLogic::services().preview; preview && preview->isShowingPreviewPanel() && rows.size() == 1)
    logic_->previewFile(model_->fileAt(rows.front()));
}

// Looks for a stored scroll position in the result of a task. If any part is missing or of another
// type, the view is left where it is.
void VLFileBaseViewController::handleScrollWithResult(const platform::UserInfo& info) {
  auto it = info.find("result");
  if (it == info.end()) return;
  const auto* result = it->second.get<VLFileTaskResult>();
  if (!result) return;
  auto p = result->userInfo.find("pointValue");
  if (p == result->userInfo.end()) return;
  const auto* point = p->second.get<VLPoint>();
  if (!point) return;
  const QPointF target(point->x, point->y);
  QPointer<VLFileBaseViewController> self(this);
  // The point is copied into `target` because `info` may not outlive this call, and the scroll
  // waits for the event loop so that pending work on the view can run first.
  QTimer::singleShot(0, this, [self, target] {
    if (self) self->scrollToPoint(target);
  });
}

void VLFileBaseViewController::startDragOut(const QList<int>& rows) {
  QStringList paths;
  for (int r : rows)
    if (auto f = model_->fileAt(r)) paths << QString::fromStdString(f->dirPath + "/" + f->file_name);
  if (paths.isEmpty()) return;
  // The drag carries paths, but the export after the drop takes the current selection, so the
  // dragged rows must be selected before the drag starts.
  selectRows(rows);
  VLFileDragOut::shared()->startDrag(itemView(), paths);
}

void VLFileBaseViewController::importByDragIn(const QStringList& paths, const QString& folderName) {
  std::vector<std::string> list;
  for (const auto& p : paths) list.push_back(p.toStdString());
  if (list.empty()) return;
  // The folder name is added to the folder on screen: "/a/b" and "Pics" give "/a/b/Pics".
  logic_->importFiles(list, currentDir() + "/" + folderName.toStdString());
}
