#include "media/ui/VLMediaViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QHBoxLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <filesystem>
#include <thread>

#include "Utils/VLLog.h"
#include "app/VLBaseViews.h"
#include "app/VLBlurView.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMessageAlerts.h"
#include "media/VLAddMediaTask.h"
#include "media/VLDeleteMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaLoadTasks.h"
#include "filemanager_ui/VLXdndDirectSave.h"
#include "filemanager_ui/VLDragOutData.h"
#include "media/ui/VLMediaDragOut.h"
#include "media/ui/VLMediaPreview.h"
#include "platform/text.h"
#include "platform/user_defaults.h"
#include "protocol/ProtocolNotifications.h"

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

const QStringList& photoTypes() {
  static const QStringList t = {"jpg", "gif", "png", "jpeg", "wbmp", "bmp", "heic"};
  return t;
}
const QStringList& videoTypes() {
  static const QStringList t = {"ndv", "divx", "xvid", "wmv", "flv", "ts", "rmvb", "mkv",
                                "mov", "m4v",  "avi",  "mp4", "3gp", "rm", "as", "asf"};
  return t;
}

std::vector<std::string> localPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  for (const auto& url : data->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

QPushButton* barButton(const char* key, QWidget* parent) {
  auto* b = new QPushButton(VLLocalizedText(key), parent);
  b->setMinimumWidth(72);
  // The page's keys (space, the arrows) belong to the grid: the bar's buttons never hold the
  // keyboard, so space never presses one of them.
  b->setFocusPolicy(Qt::NoFocus);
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
  // The copy begins (its progress window takes over): the paste's loading overlay goes.
  void taskWillStart() override {
    QPointer<VLMediaViewController> page = page_;
    QMetaObject::invokeMethod(
        qApp, [page] { if (page) page->hiddenLoadingView(); }, Qt::QueuedConnection);
  }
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
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(16, 10, 16, 6);
  headerColumn->setSpacing(6);
  auto* headerRow = new QHBoxLayout();
  headerRow->setContentsMargins(0, 0, 0, 0);
  tabs_ = new VLSegmentedControl(header);
  tabs_->setFixedHeight(30);
  tabs_->setMinimumWidth(mediaType_ == 1 ? 520 : 300);
  tabs_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  refresh_ = barButton("IDS_COMMON_REFRESH", header);
  headerRow->addWidget(tabs_, 1);
  headerRow->addWidget(refresh_);
  headerColumn->addLayout(headerRow);
  // Inside an album: its own row under the tabs, the way back titled with the album's name, so
  // the tabs keep their width.
  back_ = new QPushButton(header);
  back_->setObjectName("mediaAlbumBack");
  back_->setFlat(true);
  back_->setFocusPolicy(Qt::NoFocus);
  back_->setCursor(Qt::PointingHandCursor);
  back_->setStyleSheet("QPushButton#mediaAlbumBack{border:none;padding:2px 4px;color:#1e2128;font-size:13px;"
                       "font-weight:600;text-align:left;}QPushButton#mediaAlbumBack:hover{color:#256fff;}");
  back_->hide();
  headerColumn->addWidget(back_, 0, Qt::AlignLeft);
  root->addWidget(header);

  content_ = new QStackedWidget(this);
  root->addWidget(content_, 1);

  // The line that sets the bottom bar apart from the grid.
  auto* line = new VLLineView(this);
  line->setObjectName("mediaLine");
  line->setFixedHeight(1);
  root->addWidget(line);

  auto* bar = new QWidget(this);
  bar->setObjectName("mediaBottomBar");
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(16, 8, 16, 10);
  selectAll_ = new QCheckBox(VLLocalizedText("IDS_COMMON_SELECTALL"), bar);
  collapseAll_ = new QPushButton(VLLocalizedText("IDS_PICTURE_HIDEALL"), bar);
  collapseAll_->setCheckable(true);
  collapseAll_->setFocusPolicy(Qt::NoFocus);
  selectAll_->setFocusPolicy(Qt::NoFocus);
  count_ = new VLTextField(bar);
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
  QStringList names;
  if (mediaType_ == 1) {
    for (const char* n : names1) names << format(n, "0");
  } else {
    for (const char* n : names2) names << format(n, "0");
  }
  showGridViewWithTag(mediaType_ == 1 ? 0 : 10);
  tabs_->creatSegment(names.size(), names);
  tabs_->delegate = this;
  QPointer<VLMediaViewController> self(this);
  pullOutObserver_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->closePanel();
  });
  // A restore may have put pictures and videos back on the phone: the lists are loaded again
  // (at once when the page shows and is idle, otherwise when it is next shown or idle).
  restoreObserver_ = VLNotify::observeOnMain(kRestoreEndedNotification, [self](const VLNotify::Note&) {
    if (!self) return;
    self->listStale_ = true;
    self->reloadIfStale();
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
    resetSelection();
  });
  connect(import_, &QPushButton::clicked, this, [this] { importButtonClick(); });
  connect(export_, &QPushButton::clicked, this, [this] { exportButtonClick(); });
  connect(delete_, &QPushButton::clicked, this, [this] { deleteSelected(); });
  resetSelection();
}

VLMediaViewController::~VLMediaViewController() {
  dragExportObserver_.reset();
  dragImportObserver_.reset();
  dragSegmentObserver_.reset();
  pullOutObserver_.reset();
  restoreObserver_.reset();
  tabs_->delegate = nullptr;
  // Nothing the page opened may call it once it is gone: its alerts and progress window close
  // with it (its panels are its children and go with it).
  closeAlerts();
  closeProgress();
  if (dropFolder_) VLDragOutData::exportStarted(*dropFolder_, nullptr);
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
    dragImportObserver_ = VLNotify::observeOnMain(VLNotify::kDragDropImport, [self](const VLNotify::Note& n) {
      auto it = n.userInfo.find("urls");
      const auto* urls = it == n.userInfo.end() ? nullptr : it->second.get<std::vector<std::string>>();
      if (self && urls) self->dragImport(*urls);
    });
    dragSegmentObserver_ = VLNotify::observeOnMain(VLNotify::kDragDropSegment, [self](const VLNotify::Note& n) {
      if (auto index = n.info("index").toInt(); self && index) self->dragSegment(*index);
    });
    addEventMonitor();
    platform::UserDefaults::standardUserDefaults().setInteger(mediaType_, "currentMediaType");
    bindMenus(true);
    resetSelection();
    if (!loaded_) {
      // The first showing: the overlay at once, the list 0.2 s later (a page left by then
      // loads when it is shown again).
      loaded_ = true;
      listStale_ = false;
      showLoadingView();
      QTimer::singleShot(200, this, [this] { getPictureInfo(); });
    } else if (auto load = std::dynamic_pointer_cast<VLGetMediaDataTask>(currentTask_); load && load->isFinished()) {
      // The list load ended while the other page was shown, so its end went to that page (the
      // catalogue has one delegate): the lists it stored are taken now.
      listLoaded();
    }
    reloadIfStale();
  } else {
    if (manager->delegate() == adapter_) manager->setDelegate(nullptr);
    dragExportObserver_.reset();
    dragImportObserver_.reset();
    dragSegmentObserver_.reset();
    removeEventMonitor();
    bindMenus(false);
  }
}

void VLMediaViewController::bindMenus(bool shown) {
  if (shown) {
    VLMainMenuManager::bindMenuItemWithSelector([this] { import_->click(); }, this, 12);
    // Paste belongs to this page only while media are copied; another page's copy (the file
    // page leaves its paste bound) must not run from here.
    if (!pastedTexts().empty()) {
      VLMainMenuManager::bindMenuItemWithSelector([this] { pasteFromOutSide(); }, this, 22);
    } else {
      VLMainMenuManager::unbindMenuItemByOperation(22);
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
  return listArrived_ ? VLMediaManager::sharedManager()->listForCatalog(currentTabType()) : VLMedia::List{};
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

void VLMediaViewController::fillGrid(VLMediaGridView* grid, bool selected) {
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
  VLMedia::List list = listArrived_ ? VLMediaManager::sharedManager()->listForCatalog(catalog) : VLMedia::List{};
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
    // "2023/02 (12) " over a tab's month, "2023/02 (12)" over a month of an open album.
    const bool inAlbum = tag == 31 || tag == 32;
    for (auto& group : VLMedia::sortedMediaWithMonth(list)) {
      const std::string title = group.front()->takenTimeByFormat("yyyy/MM") + " (" + std::to_string(group.size()) + ")" +
                                (inAlbum ? "" : " ");
      roots.push_back(std::make_shared<VLMediaRoot>(std::move(group), title, selected, false));
    }
  }
  grid->setupDataList(std::move(roots));
  if (grid == detail_ && grid->dataList().empty()) {
    // The open album folder holds nothing any more: back to the folder tiles.
    QMetaObject::invokeMethod(
        this, [this] { if (detail_ && detail_->dataList().empty()) backButtonClicked(); }, Qt::QueuedConnection);
  }
}

void VLMediaViewController::refreshTabTitles() {
  auto m = VLMediaManager::sharedManager();
  auto count = [this](size_t n) { return QString::number(listArrived_ ? n : 0); };
  if (mediaType_ == 1) {
    tabs_->setButtonName(format("IDS_COMMON_CAMERA_STRING_MAC", count(m->cameraPictureCount())), 0);
    tabs_->setButtonName(format("IDS_PICTURE_SCREENSHOTTABNUM", count(m->screenShotPictureCount())), 1);
    tabs_->setButtonName(format("IDS_PICTURE_WALLPAPERTABNUM", count(m->wallPaperPictureCount())), 2);
    tabs_->setButtonName(format("IDS_PICTURE_OTHERGALLERYTABNUM", count(m->otherDirPictureCount())), 3);
  } else {
    tabs_->setButtonName(format("IDS_VIDEO_CAMERAVIDEOTABNUM", count(m->cameraVideoCount())), 0);
    tabs_->setButtonName(format("IDS_VIDEO_OTHERVIDEOTABNUM", count(m->otherVideoCount())), 1);
  }
  // The titles make room inside the tabs' width (a title that does not fit has its name cut,
  // its count kept): a longer count never asks the window for more.
}

void VLMediaViewController::buttonClicked(long long) {
  const int tag = selectedSegment();
  // The album tab clicked again while one of its folders is open: back to the folder tiles.
  if (detail_ && current_ == detail_ && isOtherFolder(tag)) backButtonClicked();
  if (current_ && current_->gridTap() == tag) return;
  showGridViewWithTag(tag);
  // Coming back to the album tab shows the folder tiles, never the folder left open.
  if (detail_ && current_ == detail_) backButtonClicked();
  refreshTabTitles();
  resetSelection();
}

void VLMediaViewController::dragSegment(long long index) {
  if (currentTask_ || progress_) return;
  tabs_->setSelectedIndex(index);
}

void VLMediaViewController::resetSelection() {
  resetBlurViewState();
  const VLMedia::List selected = current_ ? current_->selectedItems() : VLMedia::List{};
  const bool folders = current_ && current_->isOtherAlbum();
  selectedCount_ = folders ? static_cast<int64_t>(current_->selectedFolderCount()) : static_cast<int64_t>(selected.size());
  const bool any = selectedCount_ > 0;
  const bool hasData = current_ && !current_->dataList().empty();
  // "3 selected (1.5 MB)": the count (of albums on the album tab) and the size of the media
  // they hold, the count in the accent colour.
  int64_t bytes = 0;
  for (const auto& m : selected) bytes += m->orignSize;
  const QString number = QString::number(selectedCount_);
  count_->setPlainText(
      VLLocalizedText("IDS_FILEMANAGER_CHOOSEITEMS_MAC", {number, QString::fromStdString(platform::byteSizeText(bytes))}));
  count_->setHeightText(number);
  count_->setVisible(any);
  export_->setEnabled(any);
  delete_->setEnabled(any);
  selectAll_->setEnabled(hasData);
  collapseAll_->setEnabled(hasData);
  collapseAll_->setVisible(current_ && !current_->isOtherAlbum());
  // Both toggles follow the sections of the grid shown: on when every one is selected, or
  // collapsed; off (and disabled) without sections.
  bool all = hasData;
  bool allCollapsed = hasData;
  if (current_) {
    for (const auto& r : current_->dataList()) {
      all = all && r->selected();
      allCollapsed = allCollapsed && r->collapsed;
    }
  }
  selectAll_->setChecked(all);
  changeCollapseState(allCollapsed);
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
  if (selectedCount_ == 1) {
    VLMainMenuManager::bindMenuItemWithSelector([this] { openFromOutSide(); }, this, 15);
  } else {
    VLMainMenuManager::unbindMenuItemByOperation(15);
  }
}

void VLMediaViewController::changeCollapseState(bool collapsed) {
  collapseAll_->setChecked(collapsed);
  collapseAll_->setText(VLLocalizedText(collapsed ? "IDS_PICTURE_VIEWALL" : "IDS_PICTURE_HIDEALL"));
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

void VLMediaViewController::dragOutSelection(VLMediaGridView* grid, const VLMedia::Ptr& pressed, QPoint hotSpot) {
  if (grid != current_ || currentTask_ || progress_) return;
  const VLMedia::List selected = grid->selectedItems();
  if (selected.empty()) return;
  auto* drag = new QDrag(grid->viewport());
  // On X a target that speaks direct save learns the real destination (the name proposed is
  // the pressed media's); any other target takes the files of a temporary folder.
  const VLMedia::Ptr named = pressed ? pressed : selected.front();
  drag->setMimeData(VLMediaDragOut::makePromise(VLXdndDirectSave::proposeOnceTheDragBegins(
      VLDirectSaveExchange::proposedName({QString::fromStdString(named->orignPath)}))));
  if (const auto bytesOfThumb = pressed ? pressed->thumbData() : nullptr) {
    QImage img;
    img.loadFromData(bytesOfThumb->data(), static_cast<int>(bytesOfThumb->size()));
    if (!img.isNull()) {
      const int side = std::min(img.width(), img.height());
      const QImage square = img.copy((img.width() - side) / 2, (img.height() - side) / 2, side, side);
      drag->setPixmap(QPixmap::fromImage(
          square.scaled(VLMediaGridView::kTile, VLMediaGridView::kTile, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      drag->setHotSpot(hotSpot);
    }
  }
  // The drag is Qt's from here: a target in another program reads the data after the drag's
  // loop has returned, and the platform drag deletes it once that is over.
  dragRunner()(drag);
}

void VLMediaViewController::dragExport(const VLNotify::Note& note) {
  auto it = note.userInfo.find("url");
  const auto* url = it == note.userInfo.end() ? nullptr : it->second.get<std::string>();
  if (!url || url->empty()) return;
  if (currentTask_ || progress_ || dropFolder_) {
    VLDragOutData::exportStarted(*url, nullptr);  // nothing will be exported: the drop brings nothing
    return;
  }
  std::string dir = *url;
  if (dir.back() != '/') dir += "/";
  QGuiApplication::clipboard()->clear();
  dropFolder_ = *url;
  QTimer::singleShot(200, this, [this, dir] {
    const std::string folder = *dropFolder_;
    dropFolder_.reset();
    const auto before = currentTask_;
    exportSelectedTo(dir);
    // The drop learns of the export's end from the task itself, whatever ends it.
    VLDragOutData::exportStarted(folder, currentTask_ != before ? currentTask_ : nullptr);
  });
}

std::function<Qt::DropAction(QDrag*)>& VLMediaViewController::dragRunner() {
  static std::function<Qt::DropAction(QDrag*)> run = [](QDrag* drag) { return drag->exec(Qt::CopyAction); };
  return run;
}

void VLMediaViewController::hiddenLoadingView() {
  if (loading_) loading_->hiddenLoading();
}

void VLMediaViewController::reloadIfStale() {
  if (listStale_ && isShowing_ && !currentTask_ && !progress_) getPictureInfo();
}

void VLMediaViewController::getPictureInfo() {
  if (!isShowing_) {
    // The catalogue answers the page shown last, and asking it for a list would switch its
    // current type away from that page's: a hidden page loads when it is shown again.
    listStale_ = true;
    return;
  }
  listStale_ = false;
  showLoadingView();
  currentTask_ = VLMediaManager::manager(mediaType_)->getAllMediaInfoSync();
}

void VLMediaViewController::refreshDeviceInfo() { VLFileManagerLogic::refreshDeviceInfo(); }

std::function<void(QFileDialog*)>& VLMediaViewController::filePanelShown() {
  static std::function<void(QFileDialog*)> hook;
  return hook;
}

QString VLMediaViewController::panelStartFolder() const {
  // The desktop's own pictures or videos folder; a folder that is missing would only be
  // typed into the name field, so the panel opens in the home folder then.
  const QString folder =
      QStandardPaths::writableLocation(mediaType_ == 2 ? QStandardPaths::MoviesLocation : QStandardPaths::PicturesLocation);
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void VLMediaViewController::importButtonClick() {
  if (openPanel_ || exportPanel_) return;
  removeEventMonitor();
  auto* panel = new QFileDialog(this, VLLocalizedText("IDS_COMMON_IMPORT"), panelStartFolder());
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setFileMode(QFileDialog::ExistingFiles);
  // Files are only chosen here: no new folders (nor renaming or deleting in the panel).
  panel->setOption(QFileDialog::ReadOnly, true);
  if (auto* newFolder = panel->findChild<QWidget*>("newFolderButton")) newFolder->hide();
  panel->setLabelText(QFileDialog::Accept, VLLocalizedText("IDS_COMMON_IMPORT"));
  QStringList patterns;
  for (const auto& t : mediaType_ == 2 ? videoTypes() : photoTypes()) patterns << "*." + t << "*." + t.toUpper();
  // The filter is named by what it lets through: "Photos (*.jpg ...)" or "Videos (*.mp4 ...)".
  panel->setNameFilter(QString("%1 (%2)").arg(
      VLLocalizedText(mediaType_ == 2 ? "IDS_VIDEO_MANAGEMENT" : "IDS_PICTURE_MANAGEMENT"), patterns.join(' ')));
  panel->setAttribute(Qt::WA_DeleteOnClose);
  openPanel_ = panel;
  // The page owns the panel: it goes with the page, and its answer never outlives it.
  connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
    std::vector<std::string> paths;
    if (result == QDialog::Accepted)
      for (const auto& f : panel->selectedFiles()) paths.push_back(f.toStdString());
    if (openPanel_ == panel) openPanel_ = nullptr;
    if (isShowing_) addEventMonitor();
    if (paths.empty()) return;
    QGuiApplication::clipboard()->clear();
    QTimer::singleShot(100, this, [this, paths] { importMedias(paths); });
  });
  panel->open();
  if (filePanelShown()) filePanelShown()(panel);
}

void VLMediaViewController::exportButtonClick() {
  if (openPanel_ || exportPanel_ || !current_ || current_->selectedItems().empty()) return;
  removeEventMonitor();
  auto* panel = new QFileDialog(this, VLLocalizedText("IDS_COMMON_EXPORT"), panelStartFolder());
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setFileMode(QFileDialog::Directory);
  panel->setOption(QFileDialog::ShowDirsOnly, true);
  panel->setLabelText(QFileDialog::Accept, VLLocalizedText("IDS_COMMON_EXPORT"));
  panel->setAttribute(Qt::WA_DeleteOnClose);
  exportPanel_ = panel;
  connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
    std::string dir;
    if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty()) dir = panel->selectedFiles().front().toStdString();
    if (exportPanel_ == panel) exportPanel_ = nullptr;
    if (isShowing_) addEventMonitor();
    if (dir.empty()) return;
    if (dir.back() != '/') dir += "/";
    QTimer::singleShot(100, this, [this, dir] { exportSelectedTo(dir); });
  });
  panel->open();
  if (filePanelShown()) filePanelShown()(panel);
}

void VLMediaViewController::closePanel() {
  VLLOG_ERROR(VLLogMedia, "phone removed: the media page closes its panels and alerts");
  dismissAlertWhenDeviceOut();
}

void VLMediaViewController::closeFilePanels() {
  for (QPointer<QFileDialog>* panel : {&openPanel_, &exportPanel_}) {
    if (QFileDialog* p = *panel) {
      *panel = nullptr;
      p->disconnect(this);  // a cancelled panel imports or exports nothing
      p->reject();
      p->close();
    }
  }
}

void VLMediaViewController::importMedias(const std::vector<std::string>& paths) {
  if (paths.empty() || progress_ || cancelledTaskWindsDown()) return;
  if (!VLFileManagerLogic::importCountAllowed(paths)) {
    showAlert(kOptionInfo, VLLocalizedText("IDS_COMMON_IMPORT_MAX_TIPS_MAC"), false);
    return;
  }
  startImport(paths);
}

void VLMediaViewController::startImport(const std::vector<std::string>& paths) {
  std::optional<std::string> folder;
  if (current_ && (current_->gridTap() == 31 || current_->gridTap() == 32)) {
    // Into the open album folder: the folder of its records.
    for (const auto& root : current_->dataList())
      if (!root->medias.empty()) folder = root->medias.front()->mediaDirName();
  }
  importNumber_ = 0;
  reportNumber_ = 0;
  // The destination's name: the open album folder, or the name of the tab's catalogue.
  const int catalog = currentTabType();
  QString destination;
  if (folder) {
    destination = QString::fromStdString(medianames::lastComponent(*folder));
  } else {
    static const std::map<int, const char*> kCatalogNames = {
        {1, "IDS_COMMON_CAMERA_MAC"},       {2, "IDS_PICTURE_SCREENSHOTTAB"}, {3, "IDS_PICTURE_WALLPAPERTAB"},
        {4, "IDS_PICTURE_OTHERGALLERYTAB"}, {5, "IDS_VIDEO_CAMERAVIDEO"},     {6, "IDS_VIDEO_OTHERVIDEO"}};
    if (auto it = kCatalogNames.find(catalog); it != kCatalogNames.end()) destination = VLLocalizedText(it->second);
  }
  const QString message =
      paths.size() == 1
          ? VLLocalizedText("IDS_COMMON_PROMPT_COPY_TO_STRING_MAC",
                            {QString::fromStdString(medianames::lastComponent(paths.front())), destination})
          : QString();
  currentTask_ = VLMediaManager::manager(mediaType_)->addMedias(paths, folder, catalog);
  VLLOG_INFO(VLLogMedia, "import of %zu files into %s", paths.size(), destination.toUtf8().constData());
  showProgress(1, static_cast<int64_t>(paths.size()), destination, message);
}

void VLMediaViewController::exportSelectedTo(const std::string& folder) {
  if (!current_ || progress_ || cancelledTaskWindsDown()) return;
  const VLMedia::List selected = current_->selectedItems();
  if (selected.empty()) return;
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += "/";
  // The folder's name; a drop's folder by its full path, where the user is to find it.
  const QString destination = QString::fromStdString(
      VLDragOutData::isDropFolder(dir) ? dir.substr(0, dir.size() > 1 ? dir.size() - 1 : 1)
                                       : medianames::lastComponent(dir.substr(0, dir.size() - 1)));
  const QString message =
      selected.size() == 1
          ? VLLocalizedText("IDS_COMMON_PROMPT_COPY_TO_STRING_MAC", {QString::fromStdString(selected.front()->fileName()), destination})
          : QString();
  currentTask_ = VLMediaManager::manager(mediaType_)->exportMedias(selected, dir, isOtherFolder(current_->gridTap()));
  VLLOG_INFO(VLLogMedia, "export of %zu media", selected.size());
  showProgress(2, static_cast<int64_t>(selected.size()), destination, message);
}

void VLMediaViewController::deleteSelected() {
  if (!current_ || current_->selectedItems().empty()) return;
  showAlert(kOptionDelete,
            VLLocalizedText("IDS_DELETEPERMANENTLY_NOTICE") + VLLocalizedText("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"), false);
}

void VLMediaViewController::doDeletePictureTask() {
  if (!current_ || progress_ || cancelledTaskWindsDown()) return;
  const VLMedia::List selected = current_->selectedItems();
  if (selected.empty()) return;
  // One media is named in the progress window; more show their count.
  const QString message =
      selected.size() == 1 ? format("IDS_COMMON_PROMPT_DELETING_STRING_MAC", QString::fromStdString(selected.front()->fileName()))
                           : QString();
  currentTask_ = VLMediaManager::manager(mediaType_)->deleteMedias(selected);
  VLLOG_INFO(VLLogMedia, "delete of %zu media", selected.size());
  showProgress(3, static_cast<int64_t>(selected.size()), QString(), message);
}

void VLMediaViewController::openMedia(const VLMedia::Ptr& media) {
  if (!media || progress_) return;
  if (fileExists(media->m_pcOrignPath())) {
    openLocalCopy(media);
    return;
  }
  VLLOG_INFO(VLLogMedia, "Double click open media file: export task created");
  fetchCopy(media, 3, false, [self = QPointer<VLMediaViewController>(this), media](bool copied) {
    if (!self) return;
    if (copied) {
      self->openLocalCopy(media);
    } else {
      self->showAlert(kOptionInfo, format("IDS_COMMON_FAILED_EXPORT_STRING_MAC", QString::fromStdString(media->fileName())),
                      false);
    }
  });
}

void VLMediaViewController::openLocalCopy(const VLMedia::Ptr& media) {
  const auto opener = VLFileManagerLogic::services().opener;
  const auto local = media->m_pcOrignPath();
  if (!opener || !local) return;
  QPointer<VLMediaViewController> self(this);
  opener->openFile(*local, [self, media](bool opened) {
    if (opened || !self) return;
    VLLOG_ERROR(VLLogMedia, "no program opens the media's kind");
    // Asked once the opening's own steps are over (the question runs a modal loop).
    QTimer::singleShot(0, self, [self, media] {
      if (self) self->offerExportOfUnopenedMedia(media);
    });
  });
}

void VLMediaViewController::offerExportOfUnopenedMedia(const VLMedia::Ptr& media) {
  if (!VLRunNoProgramToOpenAlert() || !current_) return;
  current_->deSelectAllItems();
  media->setSelected(true);
  current_->viewport()->update();
  resetSelection();
  exportButtonClick();
}

void VLMediaViewController::openFromOutSide() {
  if (!current_) return;
  if (current_->isOtherAlbum()) {
    for (const auto& folder : current_->dataList()) {
      if (!folder->medias.empty() && folder->selected()) {
        doubleClickedFolder(current_, folder);
        return;
      }
    }
    return;
  }
  const VLMedia::List selected = current_->selectedItems();
  if (selected.size() == 1) openMedia(selected.front());
}

void VLMediaViewController::fetchCopy(const VLMedia::Ptr& media, int action, bool alwaysShowProgress,
                                      std::function<void(bool)> done) {
  constexpr int64_t kProgressAbove = 10 * 1024 * 1024;
  if (alwaysShowProgress || media->orignSize > kProgressAbove) {
    showProgress(4, 1, QString(), format("IDS_COMMON_OPENING_STRING_MAC", QString::fromStdString(media->fileName())));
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
    // The window hands this very event on to its widgets: the page must not act on it twice.
    if (kind_ == Down && event->type() == QEvent::KeyPress) page_->monitoredKeyPress_ = key;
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
  if (event == monitoredKeyPress_ && keyDownMonitor_) {
    // A key of the page's own window: the monitors have handled it already.
    monitoredKeyPress_ = nullptr;
    if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Space)
      return;
  }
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
    showProgress(4, 1, QString(), format("IDS_COMMON_OPENING_STRING_MAC", QString::fromStdString(media->fileName())));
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
  // The window goes at once; the cancelled task still reports its result, which finds no
  // window to close.
  closeProgress();
  if (currentTask_) currentTask_->cancel();
}

void VLMediaViewController::listLoaded() {
  listArrived_ = true;
  currentTask_.reset();
  hiddenLoadingView();
  for (auto& [tag, grid] : grids_) fillGrid(grid);
  if (detail_) fillGrid(detail_);
  refreshTabTitles();
  resetSelection();
  reloadIfStale();
}

void VLMediaViewController::didMediaTaskFinished(int32_t code, const platform::Value& object) {
  switch (code) {
    case kMediaListLoaded: {
      if (object.toInt().value_or(0) != mediaType_) return;
      listLoaded();
      break;
    }
    case kMediaReportAdded:
      // A file of the import is on the phone's list now; the overlay that waits for the
      // reports goes once they have caught up.
      ++reportNumber_;
      if (current_) fillGrid(current_);
      refreshTabTitles();
      resetSelection();
      if (reportNumber_ <= importNumber_) hiddenLoadingView();
      break;
    case kMediaReportThumbnail:
      for (auto& [tag, grid] : grids_) grid->viewport()->update();
      if (detail_) detail_->viewport()->update();
      break;
    case kMediaExportFinished:
    case kMediaImportFinished:
    case kMediaDeleteFinished: {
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
      if (code == kMediaImportFinished) {
        // The new media come as the phone's reports (code 5); until they have all come the
        // loading overlay stays up (at most its own 60 s).
        refreshDeviceInfo();
        importNumber_ = intOf(object, "success");
        if (error == 0 && reportNumber_ < importNumber_) showLoadingView();
      }
      if (code == kMediaDeleteFinished) {
        // The task took the deleted records out of the catalogue; a delete with failures
        // loads the list again, so that the page shows what is really on the phone.
        for (auto& [tag, grid] : grids_) fillGrid(grid);
        if (detail_) fillGrid(detail_);
        refreshTabTitles();
        refreshDeviceInfo();
        if (intOf(object, "fail") > 0) getPictureInfo();
      }
      resetSelection();
      reloadIfStale();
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
    case 5: {
      const QString message = format("IDS_COMMON_FAILED_EXPORT_STRING_MAC", title);
      VLLOG_ERROR(VLLogUI, "%s", message.toUtf8().constData());
      showAlert(kOptionExportFailed, message, plural);
      break;
    }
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
  centreOverWindow(alert);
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
  centreOverWindow(alert);
  alert->show();
}

void VLMediaViewController::centreOverWindow(QWidget* alert) {
  if (auto* base = qobject_cast<BaseAlertViewController*>(alert)) base->ensureLoaded();
  alert->adjustSize();
  const QRect over = window()->frameGeometry();
  alert->move(over.center() - QPoint(alert->width() / 2, alert->height() / 2));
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
    QTimer::singleShot(100, this, [this] { doDeletePictureTask(); });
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
  closeFilePanels();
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
  // A folder chosen as a whole opens with its months chosen; any other opens with none.
  const bool wholeFolderSelected = folder->selected();
  if (detail_) {
    content_->removeWidget(detail_);
    detail_->deleteLater();
  }
  detail_ = new VLMediaGridView(false, mediaType_ == 1 ? 31 : 32, content_);
  detail_->setDelegate(this);
  detail_->folderFullPath = folder->medias.front()->folderPath();
  back_->setText(QString::fromUtf8("‹  ") + QString::fromStdString(folder->sectionTitle));
  content_->addWidget(detail_);
  (void)grid;
  fillGrid(detail_, wholeFolderSelected);
  showGridViewWithTag(selectedSegment());
  resetSelection();
}

void VLMediaViewController::backButtonClicked() {
  if (!detail_) return;
  content_->removeWidget(detail_);
  detail_->deleteLater();
  detail_ = nullptr;
  showGridViewWithTag(selectedSegment());
  // The album tiles come back filled anew: the counts as they are now, nothing selected.
  refreshTabTitles();
  fillGrid(current_);
  resetSelection();
}

void VLMediaViewController::doubleClickedMedia(VLMediaGridView*, const VLMedia::Ptr& media) { openMedia(media); }

void VLMediaViewController::dragEnterEvent(QDragEnterEvent* event) {
  // Tiles dragged out of a media page are not files to import.
  if (event->mimeData()->hasUrls() && !VLMediaDragOut::isPromise(event->mimeData()) && canAcceptFileDrop()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void VLMediaViewController::dragLeaveEvent(QDragLeaveEvent* event) { event->accept(); }

void VLMediaViewController::dropEvent(QDropEvent* event) {
  if (VLMediaDragOut::isPromise(event->mimeData()) || !canAcceptFileDrop()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  dragImport(localPaths(event->mimeData()));
}

bool VLMediaViewController::canAcceptFileDrop() { return !currentTask_ && !progress_ && !loading_; }

void VLMediaViewController::filesDropped(VLMediaGridView* grid, const std::vector<std::string>& paths) {
  if (grid != current_) return;
  dragImport(paths);
}

void VLMediaViewController::dragImport(const std::vector<std::string>& paths) {
  if (!canAcceptFileDrop()) return;  // refused without a word while busy or loading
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

std::vector<std::string> VLMediaViewController::pastedTexts() {
  std::vector<std::string> out;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasFormat("corvane.med-url")) return out;
  for (const auto& line : QString::fromUtf8(data->data("corvane.med-url")).split('\n', Qt::SkipEmptyParts)) {
    const std::string text = QUrl::fromPercentEncoding(line.toUtf8()).toStdString();
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

bool VLMediaViewController::isPasteFromInSide(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("/storage/", 0) == 0; });
}

std::vector<std::string> VLMediaViewController::pastedPhonePaths() {
  std::vector<std::string> out;
  for (auto& text : pastedTexts())
    if (text.rfind("/storage/", 0) == 0) out.push_back(std::move(text));
  return out;
}

bool VLMediaViewController::canPasteMedia() {
  // Only media of this page's kind: every copied item must carry one of its file types (the
  // extension after the last ".", or the whole text without one).
  const auto texts = pastedTexts();
  if (texts.empty()) return false;
  const QStringList& types = mediaType_ == 2 ? videoTypes() : photoTypes();
  for (const auto& text : texts) {
    const QString name = QString::fromStdString(text);
    const qsizetype dot = name.lastIndexOf('.');
    if (!types.contains((dot < 0 ? name : name.mid(dot + 1)).toLower())) return false;
  }
  return true;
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
    case 2: return root + "/wallpaper";
    case 10: return root + "/DCIM/Camera/";
    default: return root + "/Tavik/Tavikdesk/Tavikdeskgallery";
  }
}

void VLMediaViewController::pasteFromOutSide() {
  const auto texts = pastedTexts();
  if (texts.empty()) return;
  showLoadingView();  // until the copy or the import starts
  if (!isPasteFromInSide(texts)) {
    // Paths of the computer: imported like dropped files, 0.1 s later.
    QTimer::singleShot(100, this, [this, texts] {
      hiddenLoadingView();
      importMedias(texts);
    });
    return;
  }
  std::vector<VLPasteItemModel> items;
  for (const auto& p : texts) items.emplace_back(p, false);
  if (!pasteAdapter_) pasteAdapter_ = std::make_shared<PasteAdapter>(this);
  fileManagerLogic_ = VLFileManagerLogic::initWithType(0);
  fileManagerLogic_->setDelegate(pasteAdapter_);
  fileManagerLogic_->copyFilesOnDevice(items, pasteDestination());
}
