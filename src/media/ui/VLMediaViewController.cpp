#include "media/ui/VLMediaViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMimeData>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <filesystem>
#include <thread>

#include "Utils/VLLog.h"
#include "app/VLBlurView.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "media/VLAddMediaTask.h"
#include "media/VLDeleteMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaLoadTasks.h"
#include "media/ui/VLMediaDragOut.h"
#include "media/ui/VLMediaPreview.h"
#include "platform/user_defaults.h"

namespace {

bool fileExists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}
constexpr int kOptionDelete = 5, kOptionDeleteFailed = 7, kOptionExportExists = 8, kOptionExportFailed = 11,
              kOptionImportExists = 12, kOptionImportFailed = 17, kOptionInfo = 23;

int64_t intOf(const platform::Value& dict, const char* key) {
  const auto* d = dict.get<platform::UserInfo>();
  if (!d) return 0;
  auto it = d->find(key);
  return it == d->end() ? 0 : it->second.toInt().value_or(0);
}

QString textOf(const platform::Value& dict, const char* key) {
  const auto* d = dict.get<platform::UserInfo>();
  if (!d) return {};
  auto it = d->find(key);
  return it == d->end() ? QString() : QString::fromStdString(it->second.toString().value_or(""));
}

QString format(const char* key, const QString& arg) { return VLLocalizedText(key, {arg}); }

QPushButton* barButton(const char* key, QWidget* parent) {
  auto* b = new QPushButton(VLLocalizedText(key), parent);
  b->setMinimumWidth(72);
  return b;
}
}  // namespace

// The catalogue holds its delegate weakly: the page owns this forwarder.
class VLMediaViewController::Adapter : public VLMediaManagerDelegate {
 public:
  explicit Adapter(VLMediaViewController* page) : page_(page) {}
  void didMediaTaskFinished(int32_t code, const platform::Value& object) override {
    if (page_) page_->didMediaTaskFinished(code, object);
  }
  void showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore, const std::shared_ptr<VLBaseOperation>& task,
                       const platform::Value& object) override {
    if (page_) {
      page_->showConfirmInfo(semaphore, task, object);
    } else {
      task->cancel();
      semaphore->signal();
    }
  }
  QPointer<VLMediaViewController> page_;
};

// The phone-side copy of a paste reports here; the page reloads its list when it ends.
class VLMediaViewController::PasteAdapter : public VLFileLogicDelegate {
 public:
  explicit PasteAdapter(VLMediaViewController* page) : page_(page) {}
  void taskDidFinished(int, const platform::UserInfo&) override { reload(); }
  void reloadData() override { reload(); }
  void reload() {
    QPointer<VLMediaViewController> page = page_;
    QMetaObject::invokeMethod(
        qApp, [page] { if (page) page->getPictureInfo(); }, Qt::QueuedConnection);
  }
  QPointer<VLMediaViewController> page_;
};

VLMediaViewController::VLMediaViewController(int mediaType, QWidget* parent)
    : VLPlaceholderContentPage(mediaType == 2 ? "icon_video" : "icon_photo",
                               VLLocalizedText(mediaType == 2 ? "IDS_VIDEO_MANAGEMENT" : "IDS_PICTURE_MANAGEMENT"), parent),
      mediaType_(mediaType == 2 ? 2 : 1),
      adapter_(std::make_shared<Adapter>(this)) {
  // The placeholder's own children make way for the page.
  for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->hide();
  delete layout();
  setAcceptDrops(true);
  // Ctrl+A and the Edit menu's Select All: the toggle on, the grid all selected.
  setSelectAllAction([this] {
    if (!isShowing_ || !current_) return;
    selectAll_->setChecked(true);
    current_->selectAllItems();
    resetSelection();
  });
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new VLBlurView(this);
  header->setObjectName("mediaHeader");
  header->removeFilter();
  header_ = header;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 10, 16, 6);
  back_ = new QPushButton("‹", header);
  back_->setFixedWidth(32);
  back_->hide();
  tabs_ = new QTabBar(header);
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  refresh_ = barButton("IDS_COMMON_REFRESH", header);
  headerRow->addWidget(back_);
  headerRow->addWidget(tabs_);
  headerRow->addStretch();
  headerRow->addWidget(refresh_);
  root->addWidget(header);

  content_ = new QStackedWidget(this);
  root->addWidget(content_, 1);

  auto* bar = new QWidget(this);
  bar->setObjectName("mediaBottomBar");
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(16, 8, 16, 10);
  selectAll_ = new QCheckBox(VLLocalizedText("IDS_COMMON_SELECTALL"), bar);
  collapseAll_ = new QPushButton(VLLocalizedText("IDS_PICTURE_HIDEALL"), bar);
  collapseAll_->setCheckable(true);
  count_ = new QLabel(bar);
  import_ = barButton("IDS_COMMON_IMPORT", bar);
  export_ = barButton("IDS_COMMON_EXPORT", bar);
  delete_ = barButton("IDS_COMMON_DELETE", bar);
  barRow->addWidget(selectAll_);
  barRow->addWidget(collapseAll_);
  barRow->addWidget(count_);
  barRow->addStretch();
  barRow->addWidget(import_);
  barRow->addWidget(export_);
  barRow->addWidget(delete_);
  root->addWidget(bar);

  const char* names1[] = {"IDS_COMMON_CAMERA_STRING_MAC", "IDS_PICTURE_SCREENSHOTTABNUM", "IDS_PICTURE_WALLPAPERTABNUM",
                          "IDS_PICTURE_OTHERGALLERYTABNUM"};
  const char* names2[] = {"IDS_VIDEO_CAMERAVIDEOTABNUM", "IDS_VIDEO_OTHERVIDEOTABNUM"};
  if (mediaType_ == 1) {
    for (const char* n : names1) tabs_->addTab(format(n, "0"));
  } else {
    for (const char* n : names2) tabs_->addTab(format(n, "0"));
  }
  showGridViewWithTag(mediaType_ == 1 ? 0 : 10);

  connect(tabs_, &QTabBar::currentChanged, this, [this](int) {
    const int tag = selectedSegment();
    if (detail_ && current_ == detail_ && isOtherFolder(tag)) backButtonClicked();
    showGridViewWithTag(tag);
    refreshTabTitles();
    resetSelection();
  });
  connect(refresh_, &QPushButton::clicked, this, [this] { getPictureInfo(); });
  connect(back_, &QPushButton::clicked, this, [this] { backButtonClicked(); });
  connect(selectAll_, &QCheckBox::clicked, this, [this](bool on) {
    if (!current_) return;
    on ? current_->selectAllItems() : current_->deSelectAllItems();
  });
  connect(collapseAll_, &QPushButton::clicked, this, [this](bool on) {
    if (!current_) return;
    on ? current_->collapseAll() : current_->extendAll();
    collapseAll_->setText(VLLocalizedText(on ? "IDS_PICTURE_VIEWALL" : "IDS_PICTURE_HIDEALL"));
  });
  connect(import_, &QPushButton::clicked, this, [this] {
    const QString filter = mediaType_ == 1 ? "Images (*.jpg *.jpeg *.png *.gif *.bmp *.wbmp *.heic)"
                                           : "Videos (*.mp4 *.mov *.m4v *.3gp *.mkv *.avi *.wmv *.flv *.ts *.rmvb *.asf)";
    removeEventMonitor();
    const QStringList files = QFileDialog::getOpenFileNames(this, VLLocalizedText("IDS_COMMON_IMPORT"), QString(), filter);
    if (isShowing_) addEventMonitor();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.toStdString());
    if (!paths.empty()) importMedias(paths);
  });
  connect(export_, &QPushButton::clicked, this, [this] {
    removeEventMonitor();
    const QString dir = QFileDialog::getExistingDirectory(this, VLLocalizedText("IDS_COMMON_EXPORT"));
    if (isShowing_) addEventMonitor();
    if (!dir.isEmpty()) exportSelectedTo(dir.toStdString());
  });
  connect(delete_, &QPushButton::clicked, this, [this] { deleteSelected(); });
  resetSelection();
}

VLMediaViewController::~VLMediaViewController() {
  dragExportObserver_.reset();
  if (dropPending_) VLMediaDragOut::exportFinished();
  removeEventMonitor();
  adapter_->page_ = nullptr;
  // A task that waits for this page's answer is told to stop.
  if (questionTask_) questionTask_->cancel();
  if (confirmSem_) confirmSem_->signal();
  if (isShowing_) bindMenus(false);
}

void VLMediaViewController::setCurrentMediaType(int type) { mediaType_ = type == 2 ? 2 : 1; }

void VLMediaViewController::setIsShowing(bool showing) {
  VLPlaceholderContentPage::setIsShowing(showing);
  isShowing_ = showing;
  auto manager = VLMediaManager::manager(mediaType_);
  if (showing) {
    manager->setDelegate(adapter_);
    QPointer<VLMediaViewController> self(this);
    dragExportObserver_ = VLNotify::observeOnMain(VLNotify::kDragDropExport, [self](const VLNotify::Note& n) {
      if (self) self->dragExport(n);
    });
    addEventMonitor();
    platform::UserDefaults::standardUserDefaults().setInteger(mediaType_, "currentMediaType");
    bindMenus(true);
    resetSelection();
    if (!loaded_) {
      loaded_ = true;
      QTimer::singleShot(200, this, [this] { getPictureInfo(); });
    }
  } else {
    if (manager->delegate() == adapter_) manager->setDelegate(nullptr);
    dragExportObserver_.reset();
    removeEventMonitor();
    bindMenus(false);
  }
}

void VLMediaViewController::bindMenus(bool shown) {
  if (shown) {
    VLMainMenuManager::bindMenuItemWithSelector([this] { import_->click(); }, this, 12);
    if (!pastedPhonePaths().empty()) {
      VLMainMenuManager::bindMenuItemWithSelector([this] { pasteFromOutSide(); }, this, 22);
    }
  } else {
    for (uint32_t op : {12u, 13u, 15u, 17u, 20u, 22u}) VLMainMenuManager::unbindMenuItemByOperation(op);
  }
}

int VLMediaViewController::currentTabType() const {
  switch (current_ ? current_->gridTap() : selectedSegment()) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: case 31: return 4;
    case 10: return 5;
    case 11: case 32: return 6;
    default: return 1;
  }
}

VLMedia::List VLMediaViewController::currentMediaList() const {
  return VLMediaManager::sharedManager()->listForCatalog(currentTabType());
}

VLMediaGridView* VLMediaViewController::gridForTag(int tag) {
  auto it = grids_.find(tag);
  if (it != grids_.end()) return it->second;
  auto* grid = new VLMediaGridView(isOtherFolder(tag), tag, content_);
  grid->setDelegate(this);
  content_->addWidget(grid);
  grids_[tag] = grid;
  return grid;
}

void VLMediaViewController::showGridViewWithTag(int tag) {
  if (isOtherFolder(tag) && detail_) {
    current_ = detail_;
    back_->show();
  } else {
    current_ = gridForTag(tag);
    back_->setVisible(false);
  }
  content_->setCurrentWidget(current_);
  if (current_->dataList().empty()) fillGrid(current_);
}

void VLMediaViewController::fillGrid(VLMediaGridView* grid) {
  const int tag = grid->gridTap();
  int catalog = 1;
  switch (tag) {
    case 0: catalog = 1; break;
    case 1: catalog = 2; break;
    case 2: catalog = 3; break;
    case 3: case 31: catalog = 4; break;
    case 10: catalog = 5; break;
    case 11: case 32: catalog = 6; break;
    default: break;
  }
  VLMedia::List list = VLMediaManager::sharedManager()->listForCatalog(catalog);
  if (tag == 31 || tag == 32) {
    VLMedia::List inFolder;
    for (const auto& m : list)
      if (m->folderPath() == grid->folderFullPath) inFolder.push_back(m);
    list = inFolder;
  }
  VLMediaGridView::Roots roots;
  if (grid->isOtherAlbum()) {
    for (auto& group : VLMedia::sortedMediaWithFolder(list)) {
      const std::string title = group.front()->folderName().value_or("");
      roots.push_back(std::make_shared<VLMediaRoot>(std::move(group), title, false, false));
    }
  } else {
    for (auto& group : VLMedia::sortedMediaWithMonth(list)) {
      const std::string title = group.front()->takenTimeByFormat("yyyy/MM");
      roots.push_back(std::make_shared<VLMediaRoot>(std::move(group), title, false, false));
    }
  }
  grid->setupDataList(std::move(roots));
}

void VLMediaViewController::refreshTabTitles() {
  auto m = VLMediaManager::sharedManager();
  if (mediaType_ == 1) {
    tabs_->setTabText(0, format("IDS_COMMON_CAMERA_STRING_MAC", QString::number(m->cameraPictureCount())));
    tabs_->setTabText(1, format("IDS_PICTURE_SCREENSHOTTABNUM", QString::number(m->screenShotPictureCount())));
    tabs_->setTabText(2, format("IDS_PICTURE_WALLPAPERTABNUM", QString::number(m->wallPaperPictureCount())));
    tabs_->setTabText(3, format("IDS_PICTURE_OTHERGALLERYTABNUM", QString::number(m->otherDirPictureCount())));
  } else {
    tabs_->setTabText(0, format("IDS_VIDEO_CAMERAVIDEOTABNUM", QString::number(m->cameraVideoCount())));
    tabs_->setTabText(1, format("IDS_VIDEO_OTHERVIDEOTABNUM", QString::number(m->otherVideoCount())));
  }
}

void VLMediaViewController::resetSelection() {
  resetBlurViewState();
  const VLMedia::List selected = current_ ? current_->selectedItems() : VLMedia::List{};
  const bool folders = current_ && current_->isOtherAlbum();
  selectedCount_ = folders ? static_cast<int64_t>(current_->selectedFolderCount()) : static_cast<int64_t>(selected.size());
  const bool any = selectedCount_ > 0;
  const bool hasData = current_ && !current_->dataList().empty();
  count_->setText(any ? format("IDS_COMMON_SELECTED_NUMBER_MAC", QString::number(selectedCount_)) : QString());
  export_->setEnabled(any);
  delete_->setEnabled(any);
  selectAll_->setEnabled(hasData);
  collapseAll_->setVisible(current_ && !current_->isOtherAlbum());
  bool all = hasData;
  if (current_)
    for (const auto& r : current_->dataList()) all = all && r->selected();
  selectAll_->setChecked(all);
  if (!isShowing_) return;
  if (any) {
    VLMainMenuManager::bindMenuItemWithSelector([this] { copySelectedItem(); }, this, 20);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(20);
  }
  if (any && hasData) {
    VLMainMenuManager::bindMenuItemWithSelector([this] { export_->click(); }, this, 13);
    VLMainMenuManager::bindMenuItemWithSelector([this] { deleteSelected(); }, this, 17);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(13);
    VLMainMenuManager::unbindMenuItemByOperation(17);
  }
  if (selectedCount_ == 1 && !folders) {
    VLMainMenuManager::bindMenuItemWithSelector([this, selected] { openMedia(selected.front()); }, this, 15);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(15);
  }
}

void VLMediaViewController::showLoadingView() {
  if (loading_) return;
  refresh_->setEnabled(false);
  auto* loading = new VLLoadingViewController();
  loading->setParent(this);
  loading_ = loading;
  QPointer<VLMediaViewController> page(this);
  QPointer<VLLoadingView> view(loading->view());
  loading->callBack = [page, loading, view](bool done) {
    if (!done) return;
    // Called from inside the overlay (its own timer may end it): it goes away on the next turn.
    if (view) {
      view->hide();
      view->setParent(nullptr);  // the overlay's controller deletes an unowned view
    }
    loading->deleteLater();
    if (page && page->loading_ == loading) {
      page->loading_ = nullptr;
      page->refresh_->setEnabled(true);
    }
  };
  loading->showLoading(this);
  if (current_) current_->isShowLoadingView();
}

void VLMediaViewController::showOrHideBlurView(bool show) {
  if (!header_) return;
  show ? header_->addFilter() : header_->removeFilter();
}

void VLMediaViewController::resetBlurViewState() {
  showOrHideBlurView(current_ && current_->verticalScrollBar()->value() > 2);
}

void VLMediaViewController::dragOutSelection(VLMediaGridView* grid) {
  if (grid != current_ || currentTask_ || progress_) return;
  const VLMedia::List selected = grid->selectedItems();
  if (selected.empty()) return;
  auto* drag = new QDrag(grid->viewport());
  drag->setMimeData(VLMediaDragOut::makePromise());
  if (const auto bytesOfThumb = selected.front()->thumbData()) {
    QImage img;
    img.loadFromData(bytesOfThumb->data(), static_cast<int>(bytesOfThumb->size()));
    if (!img.isNull()) drag->setPixmap(QPixmap::fromImage(img.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
  dragRunner()(drag);
  drag->deleteLater();
}

void VLMediaViewController::dragExport(const VLNotify::Note& note) {
  auto it = note.userInfo.find("url");
  const auto* url = it == note.userInfo.end() ? nullptr : it->second.get<std::string>();
  if (!url || url->empty() || currentTask_ || progress_) {
    VLMediaDragOut::exportFinished();  // nothing will be exported: the drop brings nothing
    return;
  }
  std::string dir = *url;
  if (dir.back() != '/') dir += "/";
  QGuiApplication::clipboard()->clear();
  dropPending_ = true;
  QTimer::singleShot(200, this, [this, dir] {
    const auto before = currentTask_;
    exportSelectedTo(dir);
    if (currentTask_ && currentTask_ != before) {
      dropExportTask_ = currentTask_;
      dropExportDir_ = dir;
    } else {
      dropPending_ = false;
      VLMediaDragOut::exportFinished();
    }
  });
}

std::function<Qt::DropAction(QDrag*)>& VLMediaViewController::dragRunner() {
  static std::function<Qt::DropAction(QDrag*)> run = [](QDrag* drag) { return drag->exec(Qt::CopyAction); };
  return run;
}

void VLMediaViewController::hiddenLoadingView() {
  if (loading_) loading_->hiddenLoading();
}

void VLMediaViewController::getPictureInfo() {
  showLoadingView();
  auto manager = VLMediaManager::manager(mediaType_);
  manager->setDelegate(adapter_);
  currentTask_ = manager->getAllMediaInfoSync();
}

void VLMediaViewController::importMedias(const std::vector<std::string>& paths) {
  if (paths.empty() || progress_) return;
  std::optional<std::string> folder;
  if (current_ && (current_->gridTap() == 31 || current_->gridTap() == 32)) {
    // Into the open album folder: the folder of its records.
    for (const auto& root : current_->dataList())
      if (!root->medias.empty()) folder = root->medias.front()->mediaDirName();
  }
  importNumber_ = 0;
  const QString name = QString::fromStdString(medianames::lastComponent(paths.front()));
  QString destination = tabs_->tabText(tabs_->currentIndex());
  destination.remove(QRegularExpression(" \\(\\d+\\)$"));
  showProgress(1, static_cast<int64_t>(paths.size()), destination,
               paths.size() == 1 ? VLLocalizedText("IDS_COMMON_PROMPT_COPY_TO_STRING_MAC", {name, destination}) : QString());
  currentTask_ = VLMediaManager::manager(mediaType_)->addMedias(paths, folder, currentTabType());
}

void VLMediaViewController::exportSelectedTo(const std::string& folder) {
  if (!current_ || progress_) return;
  const VLMedia::List selected = current_->selectedItems();
  if (selected.empty()) return;
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += "/";
  const QString destination = QString::fromStdString(medianames::lastComponent(folder));
  showProgress(2, static_cast<int64_t>(selected.size()), destination,
               selected.size() == 1 ? VLLocalizedText("IDS_COMMON_PROMPT_COPY_TO_STRING_MAC",
                                                      {QString::fromStdString(selected.front()->fileName()), destination})
                                    : QString());
  currentTask_ = VLMediaManager::manager(mediaType_)->exportMedias(selected, dir, isOtherFolder(current_->gridTap()));
}

void VLMediaViewController::deleteSelected() {
  if (!current_ || current_->selectedItems().empty()) return;
  showAlert(kOptionDelete, VLLocalizedText("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"), false);
}

void VLMediaViewController::openMedia(const VLMedia::Ptr& media) {
  if (!media || progress_) return;
  fetchCopy(media, 3, true, [self = QPointer<VLMediaViewController>(this), media](bool copied) {
    if (!self) return;
    if (copied) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*media->m_pcOrignPath())));
    } else {
      self->showAlert(kOptionInfo, format("IDS_COMMON_FAILED_EXPORT_STRING_MAC", QString::fromStdString(media->fileName())),
                      false);
    }
  });
}

void VLMediaViewController::fetchCopy(const VLMedia::Ptr& media, int action, bool alwaysShowProgress,
                                      std::function<void(bool)> done) {
  constexpr int64_t kProgressAbove = 10 * 1024 * 1024;
  if (alwaysShowProgress || media->orignSize > kProgressAbove) {
    showProgress(4, 1, QString(), QString::fromStdString(media->fileName()));
  }
  auto task = VLMediaManager::manager(mediaType_)->exportMedia(media, action, false);
  currentTask_ = task;
  QPointer<VLMediaViewController> self(this);
  std::thread([self, task, media, done = std::move(done)] {
    task->runInline();
    QMetaObject::invokeMethod(
        qApp,
        [self, task, media, done] {
          if (!self) return;
          self->closeProgress();
          if (self->currentTask_ == task) self->currentTask_.reset();
          self->setAcceptDrops(true);  // a failed fetch leaves the page ready for drops
          if (task->isCancelled()) return;
          const auto local = media->m_pcOrignPath();
          done(local && task->i_fail == 0);
        },
        Qt::QueuedConnection);
  }).detach();
}

// One of the page's three key monitors: an application-wide filter that hands the key events
// of the page's window (or of the window it is in) to the page and lets them go on.
class VLMediaViewController::KeyMonitor : public QObject {
 public:
  enum Kind { Down, Up, Changed };
  KeyMonitor(VLMediaViewController* page, Kind kind) : page_(page), kind_(kind) { qApp->installEventFilter(this); }
  ~KeyMonitor() override {
    if (qApp) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A key event passes the filter once per widget it travels through; only its arrival at
    // the page's top-level window counts.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    if (!page_ || !watched->isWindowType()) return false;
    QWidget* top = page_->window();
    if (!top || static_cast<QWindow*>(watched) != top->windowHandle()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool shift = event->type() == QEvent::KeyRelease && key->key() == Qt::Key_Shift;
    if (kind_ == Down && event->type() == QEvent::KeyPress) page_->keyDown(key);
    if (kind_ == Up && event->type() == QEvent::KeyRelease && !shift) page_->keyUp(key);
    if (kind_ == Changed && shift) page_->flagsChanged(key);
    return false;
  }

 private:
  QPointer<VLMediaViewController> page_;
  Kind kind_;
};

void VLMediaViewController::addEventMonitor() {
  if (!keyDownMonitor_) keyDownMonitor_ = new KeyMonitor(this, KeyMonitor::Down);
  if (!keyUpMonitor_) keyUpMonitor_ = new KeyMonitor(this, KeyMonitor::Up);
  if (!keyChangedMonitor_) keyChangedMonitor_ = new KeyMonitor(this, KeyMonitor::Changed);
}

void VLMediaViewController::removeEventMonitor() {
  delete keyDownMonitor_;
  delete keyUpMonitor_;
  delete keyChangedMonitor_;
  keyDownMonitor_ = keyUpMonitor_ = keyChangedMonitor_ = nullptr;
}

void VLMediaViewController::keyDown(QKeyEvent* event) {
  if (!isShowing_ || !current_) return;
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
    const VLMedia::List selected = current_->selectedItems();
    if (selected.size() == 1 && current_->selectedFolderCount() == 0) quickLook(selected.front());
  } else if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
    selectAllAction()();
  }
}

void VLMediaViewController::keyUp(QKeyEvent* event) {
  const int key = event->key();
  if (current_ && (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
    current_->handleDirectionKey(key);
  }
}

void VLMediaViewController::flagsChanged(QKeyEvent* event) {
  // Only the left Shift key ends a Shift range (X11 names the right one Shift_R, 0xffe2).
  constexpr quint32 kRightShift = 0xffe2;
  if (current_ && event->key() == Qt::Key_Shift && event->nativeVirtualKey() != kRightShift) {
    current_->clearShiftAnchors();
  }
}

void VLMediaViewController::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down) {
    if (current_) current_->handleDirectionKey(key);
    return;
  }
  if (key == Qt::Key_Space) {
    keyDown(event);
    return;
  }
  VLPlaceholderContentPage::keyPressEvent(event);
}

void VLMediaViewController::quickLook(const VLMedia::Ptr& media) {
  if (mediapreview::isShowing()) {
    // Hidden from the page's window or from the preview itself, not while another window
    // has the keyboard.
    QWidget* active = QApplication::activeWindow();
    if (!active || active == window() || active == mediapreview::window()) mediapreview::hide();
    return;
  }
  if (fileExists(media->m_pcOrignPath())) {
    mediapreview::toggleAt(QString::fromStdString(*media->m_pcOrignPath()), this);
    return;
  }
  if (progress_ || currentTask_) return;
  fetchCopy(media, 2, false, [self = QPointer<VLMediaViewController>(this), media](bool copied) {
    if (copied && self) mediapreview::toggleAt(QString::fromStdString(*media->m_pcOrignPath()), self);
  });
}

void VLMediaViewController::directionKeyMoved(const VLMedia::Ptr& target) {
  if (!mediapreview::isShowing()) return;
  if (fileExists(target->m_pcOrignPath())) {
    mediapreview::changeImage(QString::fromStdString(*target->m_pcOrignPath()));
  } else {
    showProgressForPreview(target);
  }
}

void VLMediaViewController::showProgressForPreview(const VLMedia::Ptr& media) {
  if (currentTask_) currentTask_->cancel();  // the preview follows the latest key only
  constexpr int64_t kProgressAbove = 10 * 1024 * 1024;
  if (media->orignSize > kProgressAbove && !progress_) {
    showProgress(4, 1, QString(), QString::fromStdString(media->fileName()));
  }
  currentTask_ = VLMediaManager::manager(mediaType_)->exportMedia(media, 5);
}

void VLMediaViewController::showProgress(int option, int64_t count, const QString& path, const QString& message) {
  progress_ = new VLProgressAlertWindowController(option, count, path, message, window());
  progress_->delegate = this;
  progress_->setAttribute(Qt::WA_DeleteOnClose);
  progress_->show();
}

void VLMediaViewController::closeProgress() {
  if (!progress_) return;
  progress_->delegate = nullptr;
  progress_->close();
  progress_ = nullptr;
}

void VLMediaViewController::progressCancle() {
  if (currentTask_) currentTask_->cancel();
  if (dropExportTask_ && dropExportTask_ == currentTask_) {
    // A stopped drop gets the files already whole (each appears under its name once complete).
    dropExportTask_.reset();
    dropPending_ = false;
    VLMediaDragOut::exportFinished();
  }
}

void VLMediaViewController::didMediaTaskFinished(int32_t code, const platform::Value& object) {
  switch (code) {
    case kMediaListLoaded: {
      if (object.toInt().value_or(0) != mediaType_) return;
      currentTask_.reset();
      hiddenLoadingView();
      for (auto& [tag, grid] : grids_) fillGrid(grid);
      if (detail_) fillGrid(detail_);
      refreshTabTitles();
      resetSelection();
      break;
    }
    case kMediaReportAdded:
      ++importNumber_;
      if (current_) fillGrid(current_);
      refreshTabTitles();
      resetSelection();
      break;
    case kMediaReportThumbnail:
      for (auto& [tag, grid] : grids_) grid->viewport()->update();
      if (detail_) detail_->viewport()->update();
      break;
    case kMediaExportFinished:
    case kMediaImportFinished:
    case kMediaDeleteFinished: {
      // The drop's export (also when a list load has taken the current task's place meanwhile).
      if (code == kMediaExportFinished && dropExportTask_ &&
          (dropExportTask_ == currentTask_ || textOf(object, "path").toStdString() == dropExportDir_)) {
        dropExportTask_.reset();
        dropPending_ = false;
        VLMediaDragOut::exportFinished();
      }
      closeProgress();
      currentTask_.reset();
      const int64_t error = intOf(object, "error");
      if (error >= 1 && error <= 4) showErrorAlert(error);
      if (code == kMediaExportFinished && error == 0) {
        const int64_t action = intOf(object, "action");
        const QString path = textOf(object, "path");
        if (action == 1 && current_) current_->deSelectAllItems();
        if (action == 5 && !path.isEmpty()) mediapreview::changeImage(path);
      }
      if (code == kMediaDeleteFinished || code == kMediaImportFinished) {
        // The phone's list is the truth after a change: reload it (and the device panel).
        getPictureInfo();
      }
      resetSelection();
      break;
    }
    default:
      break;
  }
}

void VLMediaViewController::showErrorAlert(int64_t code) {
  const char* keys[] = {"", "IDS_COMMON_NOTENOUGHDISK", "IDS_COMMON_PCNOTENOUGHDISK",
                        "IDS_COMMON_FOLDER_NOT_EXIST_IMPORT_FAILED_MAC", "IDS_COMMON_SDCARD_ERROR_FAILED_IMPORT_MAC"};
  VLLOG_ERROR(VLLogMedia, "media task error %lld", static_cast<long long>(code));
  showAlert(kOptionInfo, VLLocalizedText(keys[code]), false);
}

void VLMediaViewController::showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore,
                                            const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
  if (confirmSem_) {  // one question at a time; a second one stops its task
    task->cancel();
    semaphore->signal();
    return;
  }
  confirmSem_ = semaphore;
  questionTask_ = task;
  const int64_t action = intOf(object, "action");
  questionAction_ = static_cast<int>(action);
  const QString title = textOf(object, "title");
  const bool plural = intOf(object, "plural") != 0;
  switch (action) {
    case 1:
      showTitleAlert(VLLocalizedText("IDS_PICTURE_UNABLEIMPORT"),
                     format("IDS_COMMON_FILE_FORMAT_STRING_NOT_SUPPORTED_MAC", title), plural);
      break;
    case 2:
      showAlert(kOptionImportExists, format("IDS_COMMON_FILE_STRING_EXIST_REPLACE_OR_KEEP_MAC", title), plural);
      break;
    case 3: showAlert(kOptionImportFailed, format("IDS_COMMON_FAILED_IMPORT_STRING_MAC", title), plural); break;
    case 4:
      showAlert(kOptionExportExists, format("IDS_COMMON_FILE_STRING_EXIST_REPLACE_OR_KEEP_MAC", title), plural);
      break;
    case 5: showAlert(kOptionExportFailed, format("IDS_COMMON_FAILED_EXPORT_STRING_MAC", title), plural); break;
    case 6: showAlert(kOptionDeleteFailed, format("IDS_COMMON_FAILED_TO_DELETE_FILE_STRING_MAC", title), plural); break;
    default:
      answer(0);
      break;
  }
}

void VLMediaViewController::showAlert(int option, const QString& message, bool checkBox) {
  closeAlerts();
  auto* alert = new VLButtonAlertWindowController(window());
  alert->message = message;
  alert->option = option;
  alert->delegate = this;
  const bool failed = option == kOptionDeleteFailed || option == kOptionExportFailed || option == kOptionImportFailed;
  if (option == kOptionDelete) {
    alert->leftButtonTitle = VLLocalizedText("IDS_COMMON_CANCEL");
    alert->rightButtonTitle = VLLocalizedText("IDS_COMMON_DELETE");
  } else if (option == kOptionExportExists || option == kOptionImportExists) {
    alert->otherButtonTitle = VLLocalizedText("IDS_COMMON_KEEP_MAC");
    alert->leftButtonTitle = VLLocalizedText("IDS_REPAIR_STOP");
    alert->rightButtonTitle = VLLocalizedText("IDS_PICTURE_REPLACE");
  } else if (failed) {
    alert->leftButtonTitle = checkBox ? VLLocalizedText("IDS_COMMON_CANCEL") : QString();
    alert->rightButtonTitle = VLLocalizedText(checkBox ? "IDS_COMMON_IGNORE_MAC" : "IDS_COMMON_OK");
  } else {
    alert->rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
  }
  alert->isShowCheckBox = checkBox && option != kOptionDelete && option != kOptionInfo;
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::ApplicationModal);
  buttonAlert_ = alert;
  alert->show();
}

void VLMediaViewController::showTitleAlert(const QString& title, const QString& message, bool plural) {
  closeAlerts();
  auto* alert = new VLButtonTitleWindowController(window());
  alert->title = title;
  alert->message = message;
  alert->leftButtonTitle = plural ? VLLocalizedText("IDS_COMMON_CANCEL") : QString();
  alert->rightButtonTitle = VLLocalizedText(plural ? "IDS_COMMON_IGNORE_MAC" : "IDS_COMMON_OK");
  alert->isShowCheckbox = plural;
  alert->delegate = this;
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::ApplicationModal);
  titleAlert_ = alert;
  alert->show();
}

void VLMediaViewController::closeAlerts() {
  if (buttonAlert_) {
    buttonAlert_->delegate = nullptr;
    buttonAlert_->close();
    buttonAlert_ = nullptr;
  }
  if (titleAlert_) {
    titleAlert_->delegate = nullptr;
    titleAlert_->close();
    titleAlert_ = nullptr;
  }
  if (progress_) progress_->raise();
}

void VLMediaViewController::answer(int value) {
  auto task = questionTask_;
  auto sem = confirmSem_;
  questionTask_.reset();
  confirmSem_.reset();
  if (!task || !sem) return;
  if (auto add = std::dynamic_pointer_cast<VLAddMediaTask>(task)) {
    if (questionAction_ == 1) add->setTypeOption(value);
    if (questionAction_ == 2) add->setRepeatOption(value);
    if (questionAction_ == 3) add->setFailOption(value);
  } else if (auto exp = std::dynamic_pointer_cast<VLExportMediaTask>(task)) {
    if (questionAction_ == 4) exp->setRepeatOption(value);
    if (questionAction_ == 5) exp->setFailOption(value);
  } else if (auto del = std::dynamic_pointer_cast<VLDeleteMediaTask>(task)) {
    del->setOption(value);
  }
  sem->signal();
}

void VLMediaViewController::windowCloseButtonClicked(int option) { leftButtonClicked(option, false); }

void VLMediaViewController::alertCancelled(int option) {
  (void)option;
  if (questionTask_) questionTask_->cancel();
  answer(0);
}

void VLMediaViewController::leftButtonClicked(int option, bool) {
  closeAlerts();
  if (option == kOptionExportExists || option == kOptionImportExists) answer(5);
  if (option == kOptionDeleteFailed || option == kOptionExportFailed || option == kOptionImportFailed) answer(3);
}

void VLMediaViewController::anotherButtonClicked(int option, bool checkBox) {
  closeAlerts();
  if (option == kOptionExportExists || option == kOptionImportExists) answer(checkBox ? 1 : 3);
}

void VLMediaViewController::rightButtonClicked(int option, bool checkBox) {
  closeAlerts();
  if (option == kOptionDelete) {
    QTimer::singleShot(100, this, [this] {
      if (!current_ || progress_) return;
      const VLMedia::List selected = current_->selectedItems();
      if (selected.empty()) return;
      showProgress(3, static_cast<int64_t>(selected.size()), QString(), QString::fromStdString(selected.front()->fileName()));
      currentTask_ = VLMediaManager::manager(mediaType_)->deleteMedias(selected);
    });
  } else if (option == kOptionDeleteFailed || option == kOptionExportFailed || option == kOptionImportFailed) {
    answer(checkBox ? 1 : 2);
  } else if (option == kOptionExportExists || option == kOptionImportExists) {
    answer(checkBox ? 2 : 4);
  }
}

bool VLMediaViewController::buttonTitleViewLeftButtonClicked(bool) {
  closeAlerts();
  answer(3);
  return true;
}

bool VLMediaViewController::buttonTitleViewRightButtonClicked(bool checkBox) {
  closeAlerts();
  answer(checkBox ? 1 : 2);
  return true;
}

bool VLMediaViewController::buttonTitleViewCloseButtonClicekd(bool) { return buttonTitleViewLeftButtonClicked(false); }

void VLMediaViewController::buttonTitleViewCancelled() { alertCancelled(0); }

void VLMediaViewController::dismissAlertWhenDeviceOut() {
  closeAlerts();
  hiddenLoadingView();
  if (currentTask_) currentTask_->cancel();
  if (questionTask_) questionTask_->cancel();
  answer(0);
  closeProgress();
}

void VLMediaViewController::gridItemsDidSelected(VLMediaGridView*) { resetSelection(); }

void VLMediaViewController::headerViewChangeState(VLMediaGridView*) { resetSelection(); }

void VLMediaViewController::doubleClickedFolder(VLMediaGridView* grid, const std::shared_ptr<VLMediaRoot>& folder) {
  if (detail_) {
    content_->removeWidget(detail_);
    detail_->deleteLater();
  }
  detail_ = new VLMediaGridView(false, mediaType_ == 1 ? 31 : 32, content_);
  detail_->setDelegate(this);
  detail_->folderFullPath = folder->medias.front()->folderPath();
  content_->addWidget(detail_);
  (void)grid;
  fillGrid(detail_);
  showGridViewWithTag(selectedSegment());
  resetSelection();
}

void VLMediaViewController::backButtonClicked() {
  if (!detail_) return;
  content_->removeWidget(detail_);
  detail_->deleteLater();
  detail_ = nullptr;
  showGridViewWithTag(selectedSegment());
  resetSelection();
}

void VLMediaViewController::doubleClickedMedia(VLMediaGridView*, const VLMedia::Ptr& media) { openMedia(media); }

void VLMediaViewController::dragEnterEvent(QDragEnterEvent* event) {
  // Tiles dragged out of a media page are not files to import.
  if (event->mimeData()->hasUrls() && !VLMediaDragOut::isPromise(event->mimeData()) && !progress_)
    event->acceptProposedAction();
}

void VLMediaViewController::dropEvent(QDropEvent* event) {
  if (VLMediaDragOut::isPromise(event->mimeData())) return;
  std::vector<std::string> paths;
  for (const auto& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  event->acceptProposedAction();
  importMedias(paths);
}

void VLMediaViewController::copySelectedItem() {
  if (!current_) return;
  QStringList lines;
  for (const auto& m : current_->selectedItems())
    lines << QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(m->orignPath), "/"));
  if (lines.isEmpty()) return;
  auto* data = new QMimeData();
  data->setData("corvane.med-url", lines.join('\n').toUtf8());
  QGuiApplication::clipboard()->setMimeData(data);
  if (isShowing_) VLMainMenuManager::bindMenuItemWithSelector([this] { pasteFromOutSide(); }, this, 22);
}

std::vector<std::string> VLMediaViewController::pastedPhonePaths() {
  std::vector<std::string> out;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasFormat("corvane.med-url")) return out;
  for (const auto& line : QString::fromUtf8(data->data("corvane.med-url")).split('\n', Qt::SkipEmptyParts)) {
    const std::string path = QUrl::fromPercentEncoding(line.toUtf8()).toStdString();
    if (!path.empty() && path.front() == '/') out.push_back(path);
  }
  return out;
}

std::string VLMediaViewController::pasteDestination() const {
  const std::string root = "/storage/emulated/0";
  const int tag = current_ ? current_->gridTap() : selectedSegment();
  if (tag == 31 || tag == 32) {
    for (const auto& r : current_->dataList())
      if (!r->medias.empty()) return r->medias.front()->mediaDirName();
  }
  switch (tag) {
    case 0: return root + "/DCIM/Camera";
    case 1: return root + "/Pictures/Screenshots";
    case 2: return root + "/Pictures/wallpaper";
    case 10: return root + "/DCIM/Camera/";
    default: return root + "/Tavik/Tavikdesk/Tavikdeskgallery";
  }
}

void VLMediaViewController::pasteFromOutSide() {
  const auto paths = pastedPhonePaths();
  if (paths.empty()) return;
  std::vector<VLPasteItemModel> items;
  for (const auto& p : paths) items.emplace_back(p, false);
  if (!pasteAdapter_) pasteAdapter_ = std::make_shared<PasteAdapter>(this);
  fileManagerLogic_ = VLFileManagerLogic::initWithType(0);
  fileManagerLogic_->setDelegate(pasteAdapter_);
  fileManagerLogic_->copyFilesOnDevice(items, pasteDestination());
}
