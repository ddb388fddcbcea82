/*
 * Runs the file page: a header with tools, search field and path bar above a list view and a grid
 * view, of which current_ is the one in front. Clicks, menu items, keys and drops are turned into
 * calls on current_; the views answer through their delegate pointer with selection, path and
 * record changes, which set the tools and menus. The current record in VLFileDataSource decides
 * the mode, action 1 for a folder and 2 for search results. setIsListModel() must run before
 * current_ is used, and setIsShowing() ties menu items and drop notices to the visible page.
 */
#include "filemanager_ui/VLFileManageViewController.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/VLLog.h"
#include "app/VLBaseViews.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/modal_session.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "filemanager_ui/VLPathBar.h"
#include "platform/user_defaults.h"

namespace {
// Longest search text accepted, in UTF-16 units as QString counts them.
constexpr int kSearchLimit = 50;

}  // namespace

// The button takes header_ as parent, so the header must exist before the first call. Without a
// caption key it shows the icon alone. The glyph also becomes the object name.
QToolButton* VLFileManageViewController::makeToolButton(const QString& glyph, const char* captionKey) {
  auto* b = new QToolButton(header_);
  b->setObjectName(glyph);
  b->setToolButtonStyle(captionKey ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
  QIcon icon;
  icon.addPixmap(VLToolbarGlyph(glyph, 20, false), QIcon::Normal);
  icon.addPixmap(VLToolbarGlyph(glyph, 20, true), QIcon::Active);
  QPixmap off = VLToolbarGlyph(glyph, 20, false);
  // With a pixmap of its own the disabled state keeps the plain glyph; otherwise Qt would derive a
  // greyed one from the normal icon.
  icon.addPixmap(off, QIcon::Disabled);
  // A switch that is on shows it in blue, whether the pointer is over it or not.
  icon.addPixmap(VLToolbarGlyph(glyph, 20, true), QIcon::Normal, QIcon::On);
  icon.addPixmap(VLToolbarGlyph(glyph, 20, true), QIcon::Active, QIcon::On);
  b->setIcon(icon);
  b->setIconSize(QSize(20, 20));
  b->setAutoRaise(true);
  if (captionKey) {
    b->setText(VLFMText(captionKey));
    b->setMinimumWidth(64);
  }
  b->setStyleSheet(
      "QToolButton{border:none;border-radius:6px;padding:3px 6px;color:rgba(0,0,0,0.6);font-size:11px;}"
      "QToolButton:hover{background:rgba(37,111,255,0.08);}"
      "QToolButton:checked{background:rgba(37,111,255,0.16);}"
      "QToolButton:disabled{color:rgba(0,0,0,0.3);}");
  return b;
}

// Builds the page in a fixed order: header and tools, the stack, the button and search
// connections, then the two views, the first listing and at last the observers. A value in
// olderGrid overrides the stored preference.
VLFileManageViewController::VLFileManageViewController(std::optional<bool> olderGrid, QWidget* parent)
    : QWidget(parent) {
  setObjectName("VLFileManageViewController");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("#VLFileManageViewController{background:white;}");
  const bool older = olderGrid.value_or(platform::UserDefaults::standardUserDefaults().boolForKey(kVLOlderGridPreference));

  header_ = new VLBlurView(this);
  header_->setFixedHeight(104);
  auto* headerLayout = new QVBoxLayout(header_);
  headerLayout->setContentsMargins(16, 10, 16, 8);
  headerLayout->setSpacing(8);

  auto* row1 = new QHBoxLayout();
  row1->setSpacing(6);
  // In mirrored languages the two arrows trade glyphs, so that back points against the reading
  // direction. The object names trade places too, since makeToolButton() takes them from the
  // glyph.
  back_ = makeToolButton(VLIsMirrorFlipLanguage() ? "forward" : "back", nullptr);
  go_ = makeToolButton(VLIsMirrorFlipLanguage() ? "back" : "forward", nullptr);
  segment_ = new VLSegmentedControl(header_);
  segment_->setFixedSize(300, 30);  // "Internal storage" whole in its half
  pathBar_ = new VLPathBar(header_);
  search_ = new QLineEdit(header_);
  search_->setClearButtonEnabled(true);
  search_->setFixedSize(220, 30);
  search_->addAction(QIcon(VLToolbarGlyph("search", 16, false)), QLineEdit::LeadingPosition);
  search_->setStyleSheet("QLineEdit{background:#f1f3f7;border:1px solid #e1e5ec;border-radius:15px;padding:0 8px;"
                         "font-size:12px;}QLineEdit:focus{border-color:#256fff;background:white;}");
  row1->addWidget(back_);
  row1->addWidget(go_);
  row1->addSpacing(6);
  row1->addWidget(segment_);
  row1->addStretch(1);
  row1->addWidget(search_);

  auto* row2 = new QHBoxLayout();
  row2->setSpacing(4);
  create_ = makeToolButton("newfolder", "IDS_FILEMANAGER_MAKDIR_FOLDER_MAC");
  import_ = makeToolButton("import", "IDS_COMMON_IMPORT");
  export_ = makeToolButton("export", "IDS_COMMON_EXPORT");
  delete_ = makeToolButton("delete", "IDS_COMMON_DELETE");
  selected_ = new VLTextField(header_);
  selected_->setStyleSheet("color:#6b717d;font-size:12px;");
  selected_->hide();
  iconType_ = makeToolButton("grid", nullptr);
  listType_ = makeToolButton("list", nullptr);
  iconType_->setCheckable(true);
  listType_->setCheckable(true);
  row2->addWidget(create_);
  row2->addWidget(import_);
  row2->addWidget(export_);
  row2->addWidget(delete_);
  // The path has the room between the tools and the selection count: enough for the folder
  // shown and its parent at the default window size, and for "… › folder" at the smallest.
  row2->addSpacing(8);
  row2->addWidget(pathBar_, 1);
  row2->addWidget(selected_);
  row2->addSpacing(12);
  row2->addWidget(iconType_);
  row2->addWidget(listType_);
  headerLayout->addLayout(row1);
  headerLayout->addLayout(row2);

  auto* contentView = new VLBaseView(this);
  stack_ = new QStackedLayout(contentView);
  stack_->setContentsMargins(0, 0, 0, 0);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(header_);
  auto* line = new QWidget(this);
  line->setFixedHeight(1);
  line->setStyleSheet("background:#e6e9ef;");
  root->addWidget(line);
  root->addWidget(contentView, 1);

  connect(back_, &QToolButton::clicked, this, &VLFileManageViewController::backButtonClick);
  connect(go_, &QToolButton::clicked, this, &VLFileManageViewController::goButtonClick);
  connect(create_, &QToolButton::clicked, this, &VLFileManageViewController::createFolderButtonClick);
  connect(import_, &QToolButton::clicked, this, &VLFileManageViewController::importButtonClick);
  connect(export_, &QToolButton::clicked, this, &VLFileManageViewController::exportButtonClick);
  connect(delete_, &QToolButton::clicked, this, &VLFileManageViewController::deleteButtonClick);
  // A click on a checkable button flips it, even off when its mode is already on; setIsListModel()
  // then sets both buttons to match the mode.
  connect(iconType_, &QToolButton::clicked, this, [this] { setIsListModel(false); });
  connect(listType_, &QToolButton::clicked, this, [this] { setIsListModel(true); });
  // textEdited fires for the user's edits only, so the setText() calls in this class do not lead
  // back into searchTextChanged().
  connect(search_, &QLineEdit::textEdited, this, &VLFileManageViewController::searchTextChanged);
  // The search starts when editing ends: Return, or the field losing the focus.
  connect(search_, &QLineEdit::editingFinished, this, &VLFileManageViewController::searchEditingEnded);
  // The clear button is an inner action of QLineEdit, found by its name; if it is not found, an
  // emptied field takes effect when editing ends. The queued call runs after the field has been
  // cleared, whichever slot comes first.
  if (auto* clear = search_->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
    connect(clear, &QAction::triggered, this, &VLFileManageViewController::searchEditingEnded, Qt::QueuedConnection);

  // Loading the view.
  header_->addFilter();
  back_->setEnabled(false);
  go_->setEnabled(false);
  list_ = new VLFileListViewController(contentView);
  list_->delegate = this;
  list_->setVcType(0);
  stack_->addWidget(list_);
  grid_ = new VLFileGridViewController(older, contentView);
  grid_->delegate = this;
  grid_->setVcType(0);
  stack_->addWidget(grid_);
  // Both views show the one listing of a storage: a listing that reaches the view behind
  // (its controller started it) is drawn by the view in front as well.
  for (VLFileBaseViewController* v : {static_cast<VLFileBaseViewController*>(list_), static_cast<VLFileBaseViewController*>(grid_)})
    connect(v, &VLFileBaseViewController::listReloaded, this, [this, v] {
      // current_ gets its first value from setIsListModel(), after these connections. The flag
      // keeps the two views from reloading each other in turn, should the reload announce itself
      // as well.
      if (current_ && current_ != v && !reloadingFront_) {
        reloadingFront_ = true;
        current_->reloadFileData();
        reloadingFront_ = false;
      }
    });
  grid_->fileManagerLogic()->openDir(std::nullopt);
  setIsListModel(false);  // every page starts in grid mode
  // Until a sort is chosen the listing is shown by name, ascending, as after a storage switch,
  // so that the sort submenu marks the order shown. A sort chosen earlier in the run stays.
  if (VLFileDataSource::shareInstance().sortDescriptor == 0) current_->nameSortAction(true);

  search_->setPlaceholderText(VLFMText("IDS_FILE_SEARCH_MAC"));
  segment_->creatSegment(2, {VLFMText("IDS_HOME_INTERNALSTORAGE"), VLFMText("IDS_HOME_SDCARD")});
  segment_->delegate = this;
  export_->setEnabled(false);
  delete_->setEnabled(false);

  // The observers hold a guarded pointer, so a notice handled after the page is deleted finds null
  // and does nothing.
  QPointer<VLFileManageViewController> self(this);
  observers_.push_back(VLNotify::observeOnMain(kVLNavControlEnable, [self](const VLNotify::Note& n) {
    if (self) self->fileControlEnable_ = n.object.toBool().value_or(true);
  }));
  observers_.push_back(VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->closePanel();
  }));
}

VLFileManageViewController::~VLFileManageViewController() {
  list_->delegate = nullptr;
  grid_->delegate = nullptr;
  // The views outlive this destructor's body (the base class deletes them): a listing that
  // reaches them meanwhile must not call back into this half-destroyed page.
  disconnect(list_, nullptr, this, nullptr);
  disconnect(grid_, nullptr, this, nullptr);
  // Nor may the search field, which ends its editing as it loses the focus on the way out.
  search_->disconnect(this);
  for (auto* a : search_->findChildren<QAction*>()) a->disconnect(this);
  observers_.clear();
  dragImportObserver_.reset();
  dragExportObserver_.reset();
  // A hidden page leaves the menu items alone, as another page may have bound them by now.
  if (isShowing_)
    for (unsigned code : {kMenuNewFolder, kMenuImport, kMenuDelete, kMenuExport, kMenuOpen, kMenuCopy, kMenuPaste})
      VLMainMenuManager::unbindMenuItemByOperation(code);
}

// Drop notices must reach just the page in front, so both drag observers live only between showing
// and hiding.
void VLFileManageViewController::setIsShowing(bool showing) {
  isShowing_ = showing;
  QPointer<VLFileManageViewController> self(this);
  if (showing) {
    dragImportObserver_ = VLNotify::observeOnMain(VLNotify::kDragDropImport, [self](const VLNotify::Note& n) {
      if (self) self->dragImport(n);
    });
    dragExportObserver_ = VLNotify::observeOnMain(VLNotify::kDragDropExport, [self](const VLNotify::Note& n) {
      if (self) self->dragExport(n);
    });
    // Hiding freed menu items that belong to the selection; the stored count binds again those
    // that fit it.
    setSelectCount(selectCount_);
    VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->createFolderButtonClick(); }, this, kMenuNewFolder);
    VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->importButtonClick(); }, this, kMenuImport);
    // Another page may have taken paste meanwhile (the media pages free it when no media are
    // copied): what the clipboard holds decides again.
    updateMenuAction();
  } else {
    for (unsigned code : {kMenuNewFolder, kMenuImport, kMenuDelete, kMenuExport, kMenuOpen})
      VLMainMenuManager::unbindMenuItemByOperation(code);
    dragImportObserver_.reset();
    dragExportObserver_.reset();
  }
  // Has to come after the bindings above: they turned new folder and import on, and search results
  // offer neither.
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  if (rec && rec->action == 2) isNotSearchingResult(false);
}

void VLFileManageViewController::setIsListModel(bool mode) {
  isListModel_ = mode;
  current_ = mode ? static_cast<VLFileBaseViewController*>(list_) : grid_;
  current_->reloadFileData();
  grid_->setVisible(!mode);
  grid_->setIsShowing(!mode);
  // Paste is bound to one particular view, so changing current_ means binding it again to the new
  // one.
  updateMenuAction();
  list_->setVisible(mode);
  list_->setIsShowing(mode);
  stack_->setCurrentWidget(current_);
  iconType_->setChecked(!mode);
  listType_->setChecked(mode);
  resetBlurViewState();
}

void VLFileManageViewController::resetBlurViewState() {
  if (current_->showBlurView()) header_->addFilter();
  else header_->removeFilter();
}

// A click on the storage already shown leaves folder and search as they are. Otherwise the field
// is emptied and the type set before the listing is opened, so that the views already know the new
// storage.
void VLFileManageViewController::buttonClicked(long long index) {
  if (index == storageType_) return;
  resetBlurViewState();
  search_->clear();
  setStorageType(index == 0 ? 0 : 1);
  search_->setPlaceholderText(VLFMText(storageType_ == 1 ? "IDS_SDCRAD_SEARCH_MAC" : "IDS_FILE_SEARCH_MAC"));
  auto dev = VLConnectManager::deviceInfoIfCreated();
  // No device, or an empty card path, means no card: the view is reloaded without opening a
  // folder, and new folder and import go off. Going back to index 0 skips this branch and turns
  // them on again.
  if (storageType_ == 1 && !(dev && !dev->path_external().empty())) {
    current_->reloadFileData();
    showOrHideFolderAndImportButton(false);
    return;
  }
  showOrHideFolderAndImportButton(true);
  current_->fileManagerLogic()->openDir(std::nullopt);
  current_->nameSortAction(true);
}

// Both views get the type, not just the one in front, so a later switch between list and grid
// stays on the same storage.
void VLFileManageViewController::setStorageType(int type) {
  storageType_ = type;
  grid_->setVcType(type);
  list_->setVcType(type);
}

void VLFileManageViewController::showOrHideFolderAndImportButton(bool show) {
  import_->setEnabled(show);
  create_->setEnabled(show);
  QPointer<VLFileManageViewController> self(this);
  if (show) {
    VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->createFolderButtonClick(); }, this, kMenuNewFolder);
    VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->importButtonClick(); }, this, kMenuImport);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(kMenuNewFolder);
    VLMainMenuManager::unbindMenuItemByOperation(kMenuImport);
  }
}

void VLFileManageViewController::isNotSearchingResult(bool notSearching) {
  showOrHideFolderAndImportButton(notSearching);
  grid_->isSearchResult(!notSearching);
  list_->isSearchResult(!notSearching);
}

// Brings the page in line with a new record. setText() leaves the field unmodified, by which
// searchEditingEnded() knows that the keyword shown has been searched already; a folder's record
// empties the field. Other actions change nothing here.
void VLFileManageViewController::actionRecordDidChanged(int action, const std::string&,
                                                       const std::optional<std::string>& keyword) {
  if (action == 2) {
    search_->setText(QString::fromStdString(keyword.value_or("")));
    isNotSearchingResult(false);
    filePathDidChange(std::nullopt);
  } else if (action == 1) {
    isNotSearchingResult(true);
    search_->clear();
  }
}

// The count is kept for setIsShowing(), which applies it again. An empty selection frees copy,
// delete, export and open; one entry binds all four; with two or more, open alone is freed.
void VLFileManageViewController::setSelectCount(int64_t n) {
  selectCount_ = n;
  QPointer<VLFileManageViewController> self(this);
  if (n <= 0) {
    for (unsigned code : {kMenuCopy, kMenuDelete, kMenuExport, kMenuOpen}) VLMainMenuManager::unbindMenuItemByOperation(code);
    return;
  }
  VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->copyAction(); }, this, kMenuCopy);
  VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->deleteButtonClick(); }, this, kMenuDelete);
  VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->exportButtonClick(); }, this, kMenuExport);
  if (n == 1) VLMainMenuManager::bindMenuItemWithSelector([self] { if (self) self->openAction(); }, this, kMenuOpen);
  else VLMainMenuManager::unbindMenuItemByOperation(kMenuOpen);
}

void VLFileManageViewController::updateMenuAction() {
  std::vector<VLPasteItemModel> phone;
  std::vector<std::string> computer;
  auto& ds = VLFileDataSource::shareInstance();
  ds.getPasteItems(phone, computer);
  auto rec = ds.currActionRecord();
  // Paste needs copied items, from the phone or the computer, and a folder to receive them: in
  // search results, or before any record exists, it stays off.
  if (phone.size() + computer.size() > 0 && rec && rec->action == 1) {
    QPointer<VLFileBaseViewController> target(current_);
    VLMainMenuManager::bindMenuItemWithSelector([target] { if (target) target->pasteAction(); }, current_, kMenuPaste);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(kMenuPaste);
  }
}

void VLFileManageViewController::selectedDidChange(int64_t n) {
  setSelectCount(n);
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  // A selection made in search results must leave new folder and import off; elsewhere it turns
  // them on.
  if (!rec || rec->action != 2) isNotSearchingResult(true);
  if (n > 0) {
    selected_->show();
    selected_->setPlainText(VLFMFormat(VLFMText("IDS_COMMON_SELECTED_STRING_MAC"), {QString::number(n)}));
    selected_->setHeightText(QString::number(VLFileDataSource::shareInstance().selectedCount()));
  } else {
    selected_->hide();
  }
  export_->setEnabled(n > 0);
  delete_->setEnabled(n > 0);
}

// A given path is split according to the storage shown. Paste is decided again afterwards, as
// arriving in a folder can make it possible.
void VLFileManageViewController::filePathDidChange(const std::optional<std::string>& given) {
  if (!given) {
    // Search results with no single hit chosen (and a search starting or ending): no path.
    rebuildPathBar({}, {}, {});
    return;
  }
  const VLFolderTrail trail = VLFolderTrailOf(*given, storageType_);
  rebuildPathBar(trail.storageName, trail.rootPath, trail.folders);
  updateMenuAction();
}

// pathNames_ and pathTargets_ run in step: item i of the bar opens target i. With display Phone,
// root /r and parts Docs and sub, the targets are /r, /r/Docs and /r/Docs/sub. When display and
// parts are both empty, the bar is emptied.
void VLFileManageViewController::rebuildPathBar(const QString& display, const QString& root, const QStringList& parts) {
  pathNames_.clear();
  pathTargets_.clear();
  if (!display.isEmpty() || !parts.isEmpty()) {
    pathNames_ << display;
    pathTargets_ << root;
    QString walk = root;
    for (const auto& p : parts) {
      walk += "/" + p;
      pathNames_ << p;
      pathTargets_ << walk;
    }
  }
  pathBar_->setItems(pathNames_, [this](int i) { pathControlDidClick(i); });
}

QStringList VLFileManageViewController::pathItems() const { return pathNames_; }

void VLFileManageViewController::pathControlDidClick(int item) {
  if (item < 0 || item >= pathTargets_.size()) return;
  current_->enterFolder(pathTargets_[item].toStdString());
}

void VLFileManageViewController::backStatusDidChange(bool enabled) { back_->setEnabled(enabled); }
void VLFileManageViewController::nextStatusDidChange(bool enabled) { go_->setEnabled(enabled); }
void VLFileManageViewController::clearKeyword() { search_->clear(); }
void VLFileManageViewController::showOrHideBlurView(bool show) {
  if (show) header_->addFilter();
  else header_->removeFilter();
}

// Going back, like leaving a search through the emptied field, clears the stored search text
// first; going forward leaves it alone.
void VLFileManageViewController::backButtonClick() {
  platform::UserDefaults::standardUserDefaults().setString("", kVLCurrentSearchText);
  resetBlurViewState();
  current_->showLoadingView();
  current_->backFolderAction();
}

void VLFileManageViewController::goButtonClick() {
  current_->showLoadingView();
  current_->goAheadAction();
}

// Buttons and menu items share these methods. current_ is read at the moment of the click, so the
// view then in front does the work.
void VLFileManageViewController::createFolderButtonClick() { current_->createFolderAction(); }
void VLFileManageViewController::deleteButtonClick() { current_->deleteFileAction(); }
void VLFileManageViewController::copyAction() { current_->copyFileAction(); }
void VLFileManageViewController::openAction() { current_->openAction(); }
void VLFileManageViewController::closePanel() { current_->closePanel(); }

void VLFileManageViewController::importButtonClick() { current_->importFileAction(); }
void VLFileManageViewController::exportButtonClick() { current_->exportFileAction(); }

void VLFileManageViewController::searchTextChanged() {
  const QString text = search_->text();
  if (text.size() <= kSearchLimit) return;
  // setText() moves the cursor to the end, so its place is saved. Typing at position 10 into 50
  // characters gives 51 with the cursor at 11: the last character is dropped and the cursor
  // returns to 11. A paste of 80 into an empty field leaves 50 with the cursor at 50.
  const int cursor = search_->cursorPosition();
  QString cut = text.left(kSearchLimit);
  search_->setText(cut);
  search_->setCursorPosition(std::min(cursor, static_cast<int>(cut.size())));
}

void VLFileManageViewController::searchEditingEnded() {
  // A field of spaces alone counts as empty, but the search itself gets the text with its spaces.
  // An empty field does nothing unless search results are shown.
  QString spaceless = search_->text();
  spaceless.remove(' ');
  auto rec = VLFileDataSource::shareInstance().currActionRecord();
  const bool showingSearch = rec && rec->action == 2;
  if (!spaceless.isEmpty()) {
    // The focus leaving the field of the search shown, unchanged since: nothing new to search.
    if (showingSearch && rec->keyword == search_->text().toStdString() && !search_->isModified()) return;
    // Cleared before the search, so that losing the focus later with the text untouched is not
    // taken for a new request. Typing the same keyword again does search again.
    search_->setModified(false);
    current_->searchFileAction(search_->text().toStdString());
    isNotSearchingResult(false);
  } else if (showingSearch) {
    // Back to the folder searched, as the back button goes back; the folder's record turns
    // its tools on again.
    platform::UserDefaults::standardUserDefaults().setString("", kVLCurrentSearchText);
    resetBlurViewState();
    current_->showLoadingView();
    current_->leaveSearchAction();
  }
}

void VLFileManageViewController::dragImport(const VLNotify::Note& note) {
  auto it = note.userInfo.find("urls");
  if (it == note.userInfo.end()) return;
  const auto* urls = it->second.get<std::vector<std::string>>();
  if (!urls || urls->empty()) return;
  // The list belongs to the note, which may be gone when the timer fires, so the delayed call
  // carries its own copy.
  const std::vector<std::string> paths = *urls;
  // The drop goes to the view in front when it was made, even if the mode changes within the 100
  // ms. The page is the timer's context, so deleting the page cancels the import.
  QPointer<VLFileBaseViewController> target(current_);
  QTimer::singleShot(100, this, [target, paths] {
    if (target) target->importFile(paths);
  });
}

void VLFileManageViewController::dragExport(const VLNotify::Note& note) {
  auto it = note.userInfo.find("url");
  if (it == note.userInfo.end()) return;
  const auto* url = it->second.get<std::string>();
  if (!url) return;
  std::string dest = *url;
  // The task gets the folder with a closing slash, /a/b as /a/b/, while exportStarted() gets it as
  // the notice gave it.
  if (dest.empty() || dest.back() != '/') dest += "/";
  QPointer<VLFileBaseViewController> target(current_);
  // The drop learns of the export's end from the task itself, whatever ends it (also when the
  // page is gone before the export starts: none runs then).
  const std::string folder = *url;
  QTimer::singleShot(200, qApp, [target, dest, folder] {
    VLDragOutData::exportStarted(folder, target ? target->doExportTask(dest) : nullptr);
  });
}

// Returns true when the key is used up. A hidden page takes no keys, nor does the page while a
// modal dialog or session is running.
bool VLFileManageViewController::keyDown(QKeyEvent* event) {
  if (!isShowing_ || QApplication::activeModalWidget() || platform::ModalSession::shared().isRunning()) return false;
  auto& ds = VLFileDataSource::shareInstance();
  const int key = event->key();
  if (key == Qt::Key_Space) {
    auto preview = VLFileManagerLogic::services().preview;
    const bool showing = preview && preview->isShowingPreviewPanel();
    auto items = ds.selectedFileItems();
    // Space opens a preview for a single file; a folder, several entries or a panel already open
    // leave the key unused. The list is tested besides the count because front() needs an element.
    if (!showing && ds.selectedCount() == 1 && !items.empty() && !items.front()->directory) {
      // A new request: a panel the user closed earlier no longer holds previews back.
      if (preview) preview->setPreviewAction(0);
      current_->doPreviewFile(items.front());
      return true;
    }
    return false;
  }
  // Return is used up even when it does nothing: with no entry or several selected, true keeps it
  // from going further.
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // Keys reach the page from the view that has the focus, never from the search field.
    if (ds.selectedCount() != 1) return true;
    return current_->pressKeyDown(event);
  }
  // The modifiers are compared for equality, so Ctrl together with Shift or Alt does not select
  // all.
  if (key == Qt::Key_A && event->modifiers() == Qt::ControlModifier) {
    current_->selectedAll();
    return true;
  }
  // Only the older grid, when in front, gets arrow keys from here; otherwise false leaves them
  // unused by the page.
  if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down) {
    if (grid_->isOlder() && current_ == grid_) return current_->pressKeyDown(event);
    return false;
  }
  return false;
}
