#include "connection_ui/VLMainViewController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/BundleEx.h"
#include "Utils/VLLog.h"
#include "app/VLMessageAlerts.h"
#include "app/AppDelegate.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLConnectPages.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/user_defaults.h"
#include "protocol/ProtocolNotifications.h"

namespace {

std::function<bool()>& disconnectConfirm() {
  static std::function<bool()> f;
  return f;
}

QString fill(const QString& format, const QString& value) { return VLLocalizedFormat(format, {value}); }

QLabel* small(const QString& text, QWidget* parent, const char* colour = "#8a909c", int px = 11) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QString("color:%1;font-size:%2px;background:transparent;").arg(colour).arg(px));
  return l;
}

}  // namespace

void VLMainViewController::setDisconnectConfirmForTesting(std::function<bool()> confirm) {
  disconnectConfirm() = std::move(confirm);
}

namespace {
std::function<void(QWidget*)>& filePageInstaller() {
  static auto* f = new std::function<void(QWidget*)>();
  return *f;
}
std::function<void(QWidget*)>& backupPageInstaller() {
  static auto* f = new std::function<void(QWidget*)>();
  return *f;
}
}  // namespace

void VLMainViewController::setFilePageInstaller(std::function<void(QWidget* container)> installer) {
  filePageInstaller() = std::move(installer);
}

void VLMainViewController::setBackupPageInstaller(std::function<void(QWidget* container)> installer) {
  backupPageInstaller() = std::move(installer);
}

// --- Placeholder content page ----------------------------------------------------------------------

namespace {
VLPlaceholderContentPage::MediaPageFactory& mediaPageFactory() {
  static auto* f = new VLPlaceholderContentPage::MediaPageFactory();
  return *f;
}
}  // namespace

void VLPlaceholderContentPage::setMediaPageFactory(MediaPageFactory factory) { mediaPageFactory() = std::move(factory); }

VLPlaceholderContentPage* VLPlaceholderContentPage::makeMediaPage(int mediaType, const QString& icon, const QString& title) {
  if (auto& f = mediaPageFactory()) {
    if (auto* page = f(mediaType)) return page;
  }
  return new VLPlaceholderContentPage(icon, title);
}

VLPlaceholderContentPage::VLPlaceholderContentPage(const QString& icon, const QString& title, QWidget* parent)
    : QWidget(parent) {
  setObjectName(title);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  auto* pic = new QLabel(this);
  QImage img = VLConnectionImage(icon);
  pic->setPixmap(QPixmap::fromImage(img.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  pic->setAlignment(Qt::AlignCenter);
  pic->setStyleSheet("background:#f1f4fa;border-radius:40px;");
  pic->setFixedSize(112, 112);
  layout->addWidget(pic, 0, Qt::AlignHCenter);
  layout->addSpacing(18);
  auto* t = VLMakeTitleLabel(title, this, 16);
  layout->addWidget(t);
  layout->addSpacing(6);
  layout->addWidget(VLMakeBodyLabel(VLText("IDS_MAIN_PAGE_COMING_SOON_MAC"), this, 12));
  layout->addStretch(2);
}

// --- Navigation cell --------------------------------------------------------------------------------

VLMainTableCellView::VLMainTableCellView(QWidget* parent) : VLDragAndDrogTableCellView(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(26, 0, 16, 0);
  l->setSpacing(10);
  image_ = new QLabel(this);
  image_->setFixedSize(22, 22);
  image_->setScaledContents(true);
  text_ = new QLabel(this);
  text_->setStyleSheet("color:#1e2128;font-size:14px;background:transparent;");
  l->addWidget(image_);
  l->addWidget(text_, 1);
}

void VLMainTableCellView::configureMainTableCellView(const QString& title, const QString& icon, int row) {
  image_->setPixmap(QPixmap::fromImage(VLConnectionImage(icon)));
  text_->setText(title);
  text_->setToolTip(title);
  setToolTip(title);
  index = row;
}

// --- Popover content ---------------------------------------------------------------------------------

VLEquipmentInfoViewController::VLEquipmentInfoViewController(QWidget* parent) : VLPopoverRootView(parent) {
  setObjectName("VLEquipmentInfoViewController");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(10, 6, 10, 6);
  l->setSpacing(2);
  version_ = small("", this, "#1e2128", 12);
  system_ = small("", this, "#1e2128", 12);
  l->addWidget(version_);
  l->addWidget(system_);
}

void VLEquipmentInfoViewController::setPhoneVersionInfo(const QString& text) { version_->setText(text); }
void VLEquipmentInfoViewController::setPhoneSystemInfo(const QString& text) { system_->setText(text); }

// --- Main page ------------------------------------------------------------------------------------

VLMainViewController::VLMainViewController(QWidget* parent) : VLViewController(VLPageKind::Main, parent) {
  setObjectName("VLMainViewController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  sidebar_ = new QWidget(this);
  sidebar_->setObjectName("sidebar");
  sidebar_->setFixedWidth(232);
  sidebar_->setStyleSheet("#sidebar{background:rgba(240,240,240,0.95);}");
  auto* side = new QVBoxLayout(sidebar_);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);

  // Name area.
  auto* nameArea = new QWidget(sidebar_);
  auto* nl = new QHBoxLayout(nameArea);
  nl->setContentsMargins(20, 18, 16, 14);
  appName_ = new QLabel(VLText("IDS_ABOUT_DEVURIZARUZIZODIRERI"), nameArea);
  appName_->setObjectName("appName");
  appName_->setStyleSheet("color:#1e2128;font-size:16px;font-weight:600;background:transparent;");
  nl->addWidget(appName_);
  side->addWidget(nameArea);

  // Each row is a row view (which draws the selection) holding the row's cell; the list itself
  // paints no item of its own.
  table_ = new QListWidget(sidebar_);
  table_->setObjectName("tableView");
  table_->setFrameShape(QFrame::NoFrame);
  table_->setFocusPolicy(Qt::NoFocus);
  table_->setStyleSheet(
      "QListWidget{background:transparent;border:none;outline:none;}"
      "QListWidget::item{background:transparent;border:none;}"
      "QListWidget::item:selected{background:transparent;}");
  connect(table_, &QListWidget::itemSelectionChanged, this, [this] {
    tableViewSelectionDidChange();
    showRowSelection();
  });
  side->addWidget(table_, 1);

  auto* line = new QWidget(sidebar_);
  line->setFixedHeight(1);
  line->setStyleSheet("background:rgb(216,216,216);");
  side->addWidget(line);

  // Device panel.
  auto* panel = new QWidget(sidebar_);
  panel->setObjectName("phoneInfoView");
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(18, 14, 14, 16);
  pl->setSpacing(6);
  auto* nameRow = new QHBoxLayout();
  phoneName_ = new QLabel(panel);
  phoneName_->setObjectName("phoneNameLabel");
  phoneName_->setStyleSheet("color:#1e2128;font-size:15px;font-weight:600;background:transparent;");
  phoneName_->setMinimumWidth(40);
  infoButton_ = new VLButton(panel);
  infoButton_->setObjectName("infoButton");
  infoButton_->setFixedSize(22, 22);
  infoButton_->setImage(VLConnectionImage("icon_details_normal"));
  infoButton_->setCursor(Qt::PointingHandCursor);
  infoButton_->delegate = this;
  disconnectButton_ = new VLButton(panel);
  disconnectButton_->setObjectName("disconnectButton");
  disconnectButton_->setFixedSize(22, 22);
  disconnectButton_->setImage(VLConnectionImage("icon_rollout"));
  disconnectButton_->setToolTip(VLText("IDS_SETTINGREGULAR_EXIT"));
  disconnectButton_->setCursor(Qt::PointingHandCursor);
  disconnectButton_->delegate = this;
  connect(disconnectButton_, &QPushButton::clicked, this, [this] { disconnectButtonClick(); });
  nameRow->addWidget(phoneName_, 1);
  nameRow->addWidget(infoButton_);
  nameRow->addSpacing(4);
  nameRow->addWidget(disconnectButton_);
  pl->addLayout(nameRow);
  pl->addSpacing(4);
  auto* storageRow = new QHBoxLayout();
  storageTitle_ = small(VLText("IDS_COMMON_INTERNAL_STORAGE_MAC"), panel);
  storageLabel_ = small("", panel);
  storageLabel_->setObjectName("storageLabel");
  storageRow->addWidget(storageTitle_);
  storageRow->addStretch(1);
  storageRow->addWidget(storageLabel_);
  pl->addLayout(storageRow);
  storageBar_ = new VLSubProgressIndicator(panel);
  storageBar_->setObjectName("storageIndicator");
  pl->addWidget(storageBar_);
  sdView_ = new QWidget(panel);
  sdView_->setObjectName("sdCardInfoView");
  auto* sl = new QVBoxLayout(sdView_);
  sl->setContentsMargins(0, 6, 0, 0);
  sl->setSpacing(6);
  auto* sdRow = new QHBoxLayout();
  sdTitle_ = small(VLText("IDS_COMMON_SD_CARD_MAC"), sdView_);
  sdLabel_ = small("", sdView_);
  sdLabel_->setObjectName("sdStorageLabel");
  sdRow->addWidget(sdTitle_);
  sdRow->addStretch(1);
  sdRow->addWidget(sdLabel_);
  sl->addLayout(sdRow);
  sdBar_ = new VLSubProgressIndicator(sdView_);
  sl->addWidget(sdBar_);
  pl->addWidget(sdView_);
  side->addWidget(panel);

  root->addWidget(sidebar_);
  auto* divider = new QWidget(this);
  divider->setFixedWidth(1);
  divider->setStyleSheet("background:#e3e5ea;");
  root->addWidget(divider);
  content_ = new QWidget(this);
  content_->setObjectName("contentView");
  auto* cl = new QVBoxLayout(content_);
  cl->setContentsMargins(0, 0, 0, 0);
  root->addWidget(content_, 1);

  getSystemProperty();
  instanceContentView();
  configureComponent();
  configureTableView();
  controlEnable_ = true;
  addNotification();
  VLRunOnMainAfter<VLMainViewController>(this, 0.2, [](VLMainViewController* p) { p->selectedDefaultIndex(); });
}

VLMainViewController::~VLMainViewController() {
  observers_.clear();
  if (popover_) delete popover_.data();
}

void VLMainViewController::hideEvent(QHideEvent* event) {
  VLViewController::hideEvent(event);
  if (!event->spontaneous()) VLRetirePageWhenReplaced(this);
}

void VLMainViewController::addNotification() {
  QPointer<VLMainViewController> self(this);
  observers_.push_back(VLNotify::observe(kDEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note& note) {
    const bool act = VLNotify::objectIsNoneOrConnectingRemove(note.object);
    platform::mainQueue()->async([self, act] {
      if (self) self->devicePullOut(act);
    });
  }));
  observers_.push_back(VLNotify::observe(VLNotify::kDragDropTableView, [self](const VLNotify::Note& note) {
    auto index = note.info("index").toInt();
    if (!index) return;
    const int row = static_cast<int>(*index);
    platform::mainQueue()->async([self, row] {
      if (self) self->selectTableViewRowIndex(row);
    });
  }));
  observers_.push_back(VLNotify::observe("DEVICE_INFO_UPDATE_NOTIFICATION", [self](const VLNotify::Note&) {
    platform::mainQueue()->async([self] {
      if (self) self->updateComponent();
    });
  }));
  observers_.push_back(VLNotify::observe(VLNotify::kControlStateChanged, [self](const VLNotify::Note& note) {
    const bool enabled = note.object.toBool().value_or(true);
    platform::mainQueue()->async([self, enabled] {
      if (!self) return;
      self->controlEnable_ = enabled;
      self->disconnectButton_->switchTrackingWithState(enabled);
      self->infoButton_->switchTrackingWithState(enabled);
    });
  }));
}

void VLMainViewController::instanceContentView() {
  pictures_ = VLPlaceholderContentPage::makeMediaPage(1, "icon_photo", VLText("IDS_PICTURE_MANAGEMENT"));
  videos_ = VLPlaceholderContentPage::makeMediaPage(2, "icon_video", VLText("IDS_VIDEO_MANAGEMENT"));
  files_ = new VLPlaceholderContentPage("icon_file", VLText("IDS_HOME_FILE_MANAGER_MAC"));
  backup_ = new VLPlaceholderContentPage("icon_public", VLText("IDS_HOME_BACKUP"));
  for (auto* p : {pictures_.data(), videos_.data(), files_.data(), backup_.data()}) {
    p->setParent(content_);
    p->hide();
  }
  if (filePageInstaller()) filePageInstaller()(files_);
  if (backupPageInstaller()) backupPageInstaller()(backup_);
}

void VLMainViewController::configureTableView() {
  navigationList_.clear();
  navigationList_.push_back({VLText("IDS_PICTURE_MANAGEMENT"), "icon_photo"});
  navigationList_.push_back({VLText("IDS_VIDEO_MANAGEMENT"), "icon_video"});
  navigationList_.push_back({VLText("IDS_HOME_FILE_MANAGER_MAC"), "icon_file"});
  auto record = VLConnectionBackend::shared()->deviceInfo();
  if (record && record->manufacturer() == "TAVIK") {
    const auto langs = BundleEx::userPreferredLanguages();
    const bool russian = !langs.empty() && langs.front().find("ru") != std::string::npos;
    const QString title = russian ? VLText("IDS_FEEDBACK_BACKUPRESTORE")
                                  : QString("%1/%2").arg(VLText("IDS_HOME_BACKUP"), VLText("IDS_HOME_RECOVERY"));
    navigationList_.push_back({title, "icon_public"});
  }
  const QSignalBlocker block(table_);
  table_->clear();
  for (size_t i = 0; i < navigationList_.size(); ++i) {
    const Row& row = navigationList_[i];
    auto* item = new QListWidgetItem(table_);
    item->setSizeHint(QSize(0, 48));
    item->setToolTip(row.title);
    item->setData(Qt::AccessibleTextRole, row.title);
    auto* rowView = new VLMainTableRowView();
    auto* rl = new QHBoxLayout(rowView);
    rl->setContentsMargins(0, 0, 0, 0);
    auto* cell = new VLMainTableCellView(rowView);
    cell->configureMainTableCellView(row.title, row.icon, static_cast<int>(i));
    rl->addWidget(cell);
    table_->setItemWidget(item, rowView);
  }
}

VLMainTableRowView* VLMainViewController::rowView(int row) const {
  if (row < 0 || row >= table_->count()) return nullptr;
  return qobject_cast<VLMainTableRowView*>(table_->itemWidget(table_->item(row)));
}

VLMainTableCellView* VLMainViewController::cellView(int row) const {
  VLMainTableRowView* view = rowView(row);
  return view ? view->findChild<VLMainTableCellView*>() : nullptr;
}

void VLMainViewController::showRowSelection() {
  for (int i = 0; i < table_->count(); ++i)
    if (auto* view = rowView(i)) view->setSelected(table_->item(i)->isSelected());
}

void VLMainViewController::selectedDefaultIndex() {
  // Extends the selection: the list holds one row at most, so a row chosen before (through
  // selectTableViewRowIndex) stays.
  if (table_->count() > 0 && table_->selectedItems().isEmpty()) table_->item(0)->setSelected(true);
}

void VLMainViewController::selectTableViewRowIndex(int row) {
  if (row < 0 || row >= table_->count()) return;
  table_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void VLMainViewController::tableViewSelectionDidChange() {
  const auto selected = table_->selectedItems();
  if (selected.isEmpty()) {
    const QSignalBlocker block(table_);
    if (typeSelected_ < table_->count()) table_->item(typeSelected_)->setSelected(true);
    return;
  }
  const int row = table_->row(selected.front());
  contentViewDidChange(row);
  typeSelected_ = row;
}

void VLMainViewController::contentViewDidChange(int row) {
  for (QWidget* w : content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    content_->layout()->removeWidget(w);
    w->hide();
  }
  auto show = [this](VLPlaceholderContentPage* page) {
    if (!page) return;
    content_->layout()->addWidget(page);
    page->show();
  };
  auto notShowing = [](VLPlaceholderContentPage* page) {
    if (page) page->setIsShowing(false);
  };
  switch (row) {
    case 0:
      if (videos_) videos_->hiddenLoadingView();
      notShowing(videos_);
      notShowing(files_);
      if (pictures_) {
        pictures_->setIsShowing(true);
        pictures_->setCurrentMediaType(1);
      }
      show(pictures_);
      bindSelectAll(pictures_);
      VLLOG_INFO(VLLogUI, "照片管理");
      break;
    case 1:
      if (pictures_) pictures_->hiddenLoadingView();
      notShowing(pictures_);
      notShowing(files_);
      if (videos_) {
        videos_->setIsShowing(true);
        videos_->setCurrentMediaType(2);
      }
      show(videos_);
      bindSelectAll(videos_);
      VLLOG_INFO(VLLogUI, "视频管理");
      break;
    case 2:
      if (videos_) videos_->hiddenLoadingView();
      if (pictures_) pictures_->hiddenLoadingView();
      notShowing(videos_);
      notShowing(pictures_);
      if (files_) files_->setIsShowing(true);
      show(files_);
      bindSelectAll(files_);
      VLLOG_INFO(VLLogUI, "文件管理");
      break;
    case 3:
      if (videos_) videos_->hiddenLoadingView();
      if (pictures_) pictures_->hiddenLoadingView();
      notShowing(videos_);
      notShowing(pictures_);
      notShowing(files_);
      show(backup_);
      bindSelectAll(nullptr);
      VLLOG_INFO(VLLogUI, "备份管理");
      break;
    default:
      break;
  }
}

void VLMainViewController::bindSelectAll(VLPlaceholderContentPage* page) {
  if (!page || !page->selectAllAction()) {
    VLMainMenuManager::unbindMenuItemByOperation(kMenuSelectAll);
    return;
  }
  QPointer<VLPlaceholderContentPage> target(page);
  VLMainMenuManager::bindMenuItemWithSelector(
      [target] {
        if (target && target->selectAllAction()) target->selectAllAction()();
      },
      page, kMenuSelectAll);
}

void VLMainViewController::disconnectButtonClick() {
  bool confirmed = false;
  if (disconnectConfirm()) {
    confirmed = disconnectConfirm()();
  } else {
    confirmed = VLRunConfirmAlert(QString("%1?").arg(VLText("IDS_SETTINGREGULAR_EXIT")), VLText("IDS_COMMON_CONFIRM"),
                                  VLText("IDS_COMMON_CANCEL"));
  }
  if (!confirmed) return;
  // Closing the session waits for its sockets: on a worker, before the page changes.
  auto backend = VLConnectionBackend::shared();
  QPointer<VLMainViewController> self(this);
  VLRunInBackground([backend, self] {
    backend->closeConnection();
    platform::mainQueue()->async([self] {
      if (self) self->dellocSubControllers();
      // The pages and the file manager forget this phone on their own.
      platform::NotificationCenter::defaultCenter().post(kDEVICE_DISCONNECT_BY_USER_NOTIFICATION);
      VLPresentPage(new VLDisConnectedViewController());
      platform::ModalSession::shared().stopModal();
    });
  });
}

void VLMainViewController::devicePullOut(bool noDeviceOrConnectingRemove) {
  if (noDeviceOrConnectingRemove) dellocSubControllers();
}

void VLMainViewController::dellocSubControllers() {
  VLMainMenuManager::unbindMenuItemByOperation(kMenuSelectAll);
  for (auto* p : {pictures_.data(), videos_.data(), files_.data()}) {
    if (!p) continue;
    p->dismissAlertWhenDeviceOut();
    p->setIsShowing(false);
  }
  for (auto* p : {pictures_.data(), videos_.data(), files_.data(), backup_.data()}) {
    if (p) p->deleteLater();
  }
  pictures_ = videos_ = files_ = backup_ = nullptr;
}

QString VLMainViewController::storageText(const std::string& total, const std::string& free, double* usedOut,
                                          double* maxOut) {
  const double max = std::atof(total.c_str());
  const double used = max - std::atof(free.c_str());
  if (usedOut) *usedOut = used;
  if (maxOut) *maxOut = max;
  char text[64];
  std::snprintf(text, sizeof text, "%.1fG/%.1fG", used, max);
  return QString::fromLatin1(text);
}

QString VLMainViewController::systemVersionLine(const std::string& v, const std::string& b, bool aboveNebra7) {
  const QString format = VLText("IDS_HOME_SYSTEMVERSION");
  const auto underscore = v.find('_');
  if (underscore == std::string::npos) return fill(format, QString::fromStdString(v));
  if (!b.empty()) {
    std::string build = b;
    if (auto u = build.find('_'); u != std::string::npos) build = build.substr(u + 1);
    const QString name = QString(aboveNebra7 ? "NebraOS %1" : "NebraUI %1").arg(QString::fromStdString(build));
    return fill(format, name);
  }
  return fill(format, QString("VOSK %1").arg(QString::fromStdString(v.substr(underscore + 1))));
}

void VLMainViewController::configureComponent() {
  auto record = VLConnectionBackend::shared()->deviceInfo();
  storageTitle_->setText(VLText("IDS_COMMON_INTERNAL_STORAGE_MAC"));
  storageTitle_->setToolTip(VLText("IDS_COMMON_INTERNAL_STORAGE_MAC"));
  sdTitle_->setText(VLText("IDS_COMMON_SD_CARD_MAC"));
  if (!record) return;
  const QString name = QString::fromStdString(record->modelName());
  phoneName_->setText(fontMetrics().elidedText(name, Qt::ElideRight, 150));
  phoneName_->setToolTip(name);
  // The bars count in hundredths of a unit: the sizes come with two decimals.
  auto fillBar = [](VLSubProgressIndicator* bar, double used, double max) {
    const auto hundredths = [](double v) { return static_cast<int>(std::llround(std::max(0.0, v) * 100)); };
    bar->setRange(0, hundredths(max));
    bar->setValue(std::min(hundredths(used), hundredths(max)));
  };
  double used = 0, max = 0;
  storageLabel_->setText(storageText(record->max_emmc(), record->storageUsed(), &used, &max));
  fillBar(storageBar_, used, max);
  double sdUsed = 0, sdMax = 0;
  sdLabel_->setText(storageText(record->ex_max_emmc(), record->ex_storageUsed(), &sdUsed, &sdMax));
  fillBar(sdBar_, sdUsed, sdMax);
  sdView_->setVisible(std::strtof(record->ex_max_emmc().c_str(), nullptr) > 0);
  phoneSystemInfo_ = fill(VLText("IDS_HOME_ANDROIDVERSION"), QString::fromStdString(record->product_build_version()));
  const bool above =
      platform::UserDefaults::standardUserDefaults().stringForKey("nebra_api_level").value_or("") == "AboveNebraOS7.0";
  phoneNebraSystemInfo_ =
      systemVersionLine(record->product_nebra_version(), record->product_build_version_nebra(), above);
}

void VLMainViewController::updateComponent() {
  VLRunOnMain<VLMainViewController>(this, [](VLMainViewController* p) { p->configureComponent(); });
}

void VLMainViewController::applySystemProperties(const std::vector<std::string>& values,
                                                 const std::shared_ptr<VLDevice>& record,
                                                 const std::shared_ptr<VLDevice>& sessionDevice) {
  std::vector<std::shared_ptr<VLDevice>> targets;
  if (record) targets.push_back(record);
  if (sessionDevice && sessionDevice != record) targets.push_back(sessionDevice);
  auto at = [&](size_t i) -> const std::string* { return i < values.size() ? &values[i] : nullptr; };
  for (auto& d : targets) {
    if (auto* v = at(0)) d->setManufacturer(*v);
    if (auto* v = at(1)) d->setProduct_brand(*v);
    if (auto* v = at(2)) d->setModelName(*v);
    // A marketing name that is missing or empty falls back to the model.
    const std::string marketing = at(3) ? *at(3) : std::string();
    if (!marketing.empty()) {
      d->setMarketing_name(marketing);
    } else if (auto* model = at(2)) {
      d->setMarketing_name(*model);
    }
  }
}

void VLMainViewController::getSystemProperty() {
  const std::vector<std::string> keys = {"ro.product.manufacturer", "ro.product.brand", "ro.product.model",
                                         "ro.config.marketing_name"};
  auto backend = VLConnectionBackend::shared();
  backend->systemProperty(keys, [backend](std::optional<std::vector<std::string>> values, const std::string& other) {
    if (!values) {
      VLLOG_ERROR(VLLogProtocol, "消息类型不对：%s", other.c_str());
      return;
    }
    applySystemProperties(*values, backend->deviceInfo(), backend->authDevice());
  });
}

std::string VLMainViewController::connectPCNameFrom(const std::string& login, const std::string& model) {
  const std::string m = VLAuthCodeConnectWindowController::trimmedModel(model);
  if (m.empty()) return login + "的电脑";
  return login + "的" + m + "\n";
}

std::string VLMainViewController::getPCName() {
  return connectPCNameFrom(VLAuthCodeConnectWindowController::loginName(),
                           VLAuthCodeConnectWindowController::computerModel());
}

void VLMainViewController::connectReuqestWithBlock(
    std::function<void(std::shared_ptr<message::ConnectResponse> answer)> block) {
  auto request = std::make_shared<message::ConnectRequest>();
  request->set_message_type(13);
  request->set_pc_name(getPCName());
  request->set_wifi(false);
  VLConnectionBackend::shared()->connectRequest(std::move(request), std::move(block));
}

void VLMainViewController::connectRequest() {
  // The phone's results 1 to 4; any other result is not logged.
  static const char* const kResultLines[] = {"已成功连接至PC", "错误：授权码错误", "错误：其他电脑已连接",
                                              "错误：其他原因"};
  connectReuqestWithBlock([](std::shared_ptr<message::ConnectResponse> answer) {
    if (!answer || answer->result() < 1 || answer->result() > 4) return;
    VLLOG_INFO(VLLogCommon, "%s", kResultLines[answer->result() - 1]);
  });
}

void VLMainViewController::showHightColor(VLButton* button) {
  if (button == infoButton_) {
    if (!infoButton_->canTrack()) return;
    infoButton_->setImage(VLConnectionImage("icon_details_press"));
    if (popover_) delete popover_.data();
    // The popover's window holds the content; the content puts its white background behind
    // everything in that window when it shows.
    auto* window = new QFrame(this, Qt::ToolTip | Qt::FramelessWindowHint);
    window->setObjectName("popover");
    window->setStyleSheet("#popover{border:1px solid #dfe2e8;}");
    auto* wl = new QVBoxLayout(window);
    wl->setContentsMargins(1, 1, 1, 1);
    auto* pop = new VLEquipmentInfoViewController(window);
    wl->addWidget(pop);
    popover_ = window;
    equipmentInfo_ = pop;
    const QString a = phoneSystemInfo_.isEmpty() ? fill(VLText("IDS_HOME_ANDROIDVERSION"), "") : phoneSystemInfo_;
    const QString s =
        phoneNebraSystemInfo_.isEmpty() ? fill(VLText("IDS_HOME_SYSTEMVERSION"), "") : phoneNebraSystemInfo_;
    pop->setPhoneVersionInfo(a);
    pop->setPhoneSystemInfo(s);
    QFont f = font();
    f.setPointSize(10);
    const QFontMetrics fm(f);
    const int width = std::max(fm.horizontalAdvance(a), fm.horizontalAdvance(s)) + 7 + 24;
    window->resize(width, 42 + 8);
    const QPoint anchor = infoButton_->mapToGlobal(QPoint(infoButton_->width() / 2, infoButton_->height()));
    window->move(anchor.x() - window->width() / 2, anchor.y() + 6);
    window->show();
  } else if (button == disconnectButton_) {
    if (!disconnectButton_->canTrack()) return;
    disconnectButton_->setImage(VLConnectionImage("icon_rollout_press"));
  }
}

void VLMainViewController::hideHightColor(VLButton* button) {
  if (button == infoButton_) {
    if (popover_) {
      popover_->close();
      popover_->deleteLater();
      popover_ = nullptr;
      equipmentInfo_ = nullptr;
    }
    infoButton_->setImage(VLConnectionImage("icon_details_normal"));
  } else if (button == disconnectButton_) {
    disconnectButton_->setImage(VLConnectionImage("icon_rollout"));
  }
}
