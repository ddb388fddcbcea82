#include "backup/ui/VLBackupPresenters.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "Utils/QZUtils.h"
#include "Utils/RQAES.h"
#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "app/VLLocalized.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupModuleNumbers.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/records/VLBackupTempModel.h"
#include "Protocpp/tavikdesk.pb.h"
#include "app/AppNotifications.h"
#include "devicelink/VLDevice.h"
#include "media/VLMediaManager.h"
#include "platform/text.h"
#include "protocol/ProtocolNotifications.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kAbilityDomain = "备份能力状态有误";
constexpr const char* kServiceDomain = "备份服务异常";
}  // namespace

VLMainPoster VLDefaultMainPoster() {
  return [](std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
}

VLBackgroundRunner& VLBackupBackground() {
  // One job at a time: the screens' requests to the phone never compete for the request
  // sockets (a request that finds none free is dropped unanswered).
  static VLBackgroundRunner runner = [](std::function<void()> fn) {
    static QThreadPool* pool = [] {
      auto* p = new QThreadPool;
      p->setMaxThreadCount(1);
      return p;
    }();
    pool->start(std::move(fn));
  };
  return runner;
}

// ---- Engine ----------------------------------------------------------------------------------

namespace {
class RealEngine : public VLBackupEngineApi {
 public:
  bool startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> d) override {
    return VLBackupManager::manager().startBackup(std::move(plan), std::move(d));
  }
  bool startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> d) override {
    return VLBackupManager::manager().startRestore(std::move(plan), std::move(d));
  }
  void cancelBackup() override { VLBackupManager::manager().cancelBackup(); }
  bool transferRunning() override {
    return VLBackupManager::manager().isBacking() || VLBackupManager::manager().isRestoring();
  }
  void cancelRestore() override { VLBackupManager::manager().cancelRestore(); }
  void skipKeyChainVerification() override { VLBackupManager::manager().skipKeyChainVerification(); }
  bool waitIdle(double seconds) override { return VLBackupManager::manager().waitIdle(seconds); }
  VLPhoneBackupModules fetchModules() override { return VLFetchBackupModules(); }
  std::optional<std::vector<uint8_t>> appIcon(const std::string& package) override { return VLPhoneAppIcon(package); }
  std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override {
    auto library = VLMediaManager::manager(5);
    library->getAllTypeMediaInfoSync();
    VLBackupMediaLists lists;
    lists.cameraPictures = library->getCameraPictures();
    lists.screenShots = library->getScreenShotPictures();
    lists.wallPapers = library->getWallPaperPictures();
    lists.otherPictures = library->getOtherDirPictures();
    lists.audio = library->getAudioes();
    lists.cameraVideos = library->getCameraVideos();
    lists.otherVideos = library->getOtherDirVideos();
    lists.documents = library->getDocuments();
    return VLBackupMediaOffer(lists, VLKnownPhoneRoots());
  }
  std::optional<bool> phoneAcceptsHap() override { return VLPhoneAcceptsHapApps(); }
  std::optional<std::vector<std::string>> phoneRestorableModules() override { return VLPhoneRestorableModules(); }
  void mediaThumbnail(const std::string& phonePath, std::function<void(std::vector<uint8_t>)> done) override {
    auto library = VLMediaManager::sharedManager();
    VLMedia::Ptr media;
    for (const auto& list : {library->getAllPictures(), library->getAllVideos(), library->getAudioes(),
                             library->getDocuments()})
      for (const auto& m : list)
        if (!media && m && m->orignPath == phonePath) media = m;
    if (!media) return;
    auto poster = VLDefaultMainPoster();
    if (auto data = media->thumbData(); data && !data->empty()) {
      poster([done, bytes = *data] { done(bytes); });
      return;
    }
    std::weak_ptr<VLMedia> weak = media;
    // Pulls the phone's thumbnail file: once it is in, the record says so and the observer goes.
    auto pull = [library, weak, poster, done] {
      auto m = weak.lock();
      if (!m) return;
      auto token = std::make_shared<int>(0);
      *token = m->addObserver([token, weak, poster, done](const VLMedia& changed, const char* key) {
        if (std::string_view(key) != "thumbLoad") return;
        auto data = changed.thumbData();
        if (auto self = weak.lock()) self->removeObserver(*token);
        if (data && !data->empty()) poster([done, bytes = *data] { done(bytes); });
      });
      library->getThumbnail(m);
    };
    const auto thumb = media->thumbPath();
    if (thumb && !thumb->empty()) {
      pull();
      return;
    }
    // The phone has made no thumbnail of it yet: it is asked to, and its report gives the record
    // its thumbnail path; the file is pulled then. A thumbnail that never comes leaves the icon.
    auto token = std::make_shared<int>(0);
    *token = media->addObserver([token, weak, pull](const VLMedia& changed, const char* key) {
      if (std::string_view(key) != "thumbPath") return;
      const auto path = changed.thumbPath();
      if (!path || path->empty()) return;
      if (auto self = weak.lock()) self->removeObserver(*token);
      pull();
    });
    VLMediaManager::priorLostThumbnails({media});
  }
  bool installBackupApp() override {
    auto phone = VLBackFileManager::sharedManager().connectedPhone();
    const std::string serial = phone ? phone->serialno : std::string();
    auto device = VLDevice::sharedInstance();
    const std::string apk = VLBackupApkPath(device && device->isChineseVersion());
    if (apk.empty()) {
      VLLOG_ERROR(VLLogCommon, "the backup app's package file is missing");
      return false;
    }
    bool installed = false;
    VLBackupManager::manager().installApkWithPath(apk, serial, [&installed](const VLBackupManager::InstallOutcome& o) {
      installed = o.result == 1;
      if (!installed) VLLOG_ERROR(VLLogCommon, "备份apk安装失败 %d %s", o.result, o.problem.c_str());
    });
    return installed;
  }
  void notifyTransferState(bool started) override { VLNotifyBackupRestoreState(started); }
};
}  // namespace

std::shared_ptr<VLBackupEngineApi> VLRealBackupEngine() { return std::make_shared<RealEngine>(); }

std::map<uint64_t, std::vector<VLBackupMediaGroup>> VLBackupMediaOffer(const VLBackupMediaLists& lists,
                                                                       const backupnames::PhoneRoots& roots) {
  std::map<uint64_t, std::vector<VLBackupMediaGroup>> out;
  // Only what a backup takes is offered (backupnames::mediaBackupTakes), so a tile counts what
  // a restore can give back.
  auto group = [&roots](uint64_t category, std::string id, const VLMedia::List& list, bool kept) {
    VLBackupMediaGroup g{std::move(id), {}};
    for (const auto& m : list)
      if (m && (!kept || VLMediaPathBacksUp(m->orignPath)) &&
          backupnames::mediaBackupTakes(static_cast<int>(category), m->orignPath, roots))
        g.files.push_back({m->orignPath, m->orignSize});
    return g;
  };
  auto addWhole = [&](uint64_t category, std::string id, const VLMedia::List& list) {
    auto g = group(category, std::move(id), list, true);
    if (!g.files.empty()) out[category].push_back(std::move(g));
  };
  // One group per folder, in the library's folder order; the id is the folder.
  auto addByFolder = [&](uint64_t category, const VLMedia::List& list, bool kept) {
    VLMedia::List present;
    for (const auto& m : list)
      if (m) present.push_back(m);
    for (const auto& folder : VLMedia::sortedMediaWithFolder(present)) {
      auto g = group(category, folder.front()->mediaDirName(), folder, kept);
      if (!g.files.empty()) out[category].push_back(std::move(g));
    }
  };
  addWhole(6, "camera", lists.cameraPictures);
  addWhole(6, "screenshots", lists.screenShots);
  addWhole(6, "wallpapers", lists.wallPapers);
  // The pictures of the user's own folders go whatever their path.
  addByFolder(6, lists.otherPictures, false);
  addWhole(7, "audio", lists.audio);
  addWhole(8, "camera", lists.cameraVideos);
  addWhole(8, "other", lists.otherVideos);
  addByFolder(9, lists.documents, true);
  return out;
}

bool VLIsMediaCategory(uint64_t category) { return category >= 6 && category <= 9; }

std::string VLMediaFolderName(uint64_t category) {
  switch (category) {
    case 6: return "picture";
    case 7: return "audio";
    case 8: return "video";
    case 9: return "document";
    default: return {};
  }
}

// ---- Texts and formulas ------------------------------------------------------------------------

namespace vlbackup {

QString byteText(uint64_t bytes) {
  const int64_t n = bytes > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
  return QString::fromStdString(platform::byteSizeText(n));
}

bool backupFits(double freeBytes, uint64_t chosenBytes) {
  return freeBytes - (static_cast<double>(chosenBytes) * 1.05 + 314572800.0) > 0;
}

QString appSizeTitle(uint64_t n, bool isApp) {
  const QString label = VLLocalizedText(isApp ? "IDS_BACKUP_APPLICATIONS" : "IDS_BACKUP_APPDATA");
  if (n > 1073741824ULL) {
    const float gib = static_cast<float>(n) / 1048576.0f / 1024.0f;
    return QString("%1\uFF1A%2G").arg(label).arg(static_cast<double>(gib), 0, 'f', 2);
  }
  const uint64_t kib = n / 1024;
  if (kib <= 1024) return QString("%1\uFF1A%2K").arg(label).arg(kib);
  return QString("%1\uFF1A%2M").arg(label).arg(n / 1048576);
}

QString failedAppSizeText(uint64_t bytes) {
  return QString("%1MB").arg(static_cast<double>(bytes) / 1024.0 / 1024.0, 0, 'f', 2);
}

QString tileCountText(uint64_t chosen, uint64_t total) {
  if (chosen != 0 && chosen < total) return QString("%1/%2").arg(chosen).arg(total);
  return QString::number(total);
}

bool tileOffersMore(uint64_t category, uint64_t count) {
  switch (category) {
    case 0: case 6: case 7: case 8: case 11: case 12: return count >= 1;
    default: return false;  // documents among them: chosen whole
  }
}

QString caption(const char* key) { return VLLocalizedText(key).remove("%1").remove("%@").trimmed(); }

double leadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  return end == begin || !std::isfinite(v) ? 0.0 : v;
}

QString categoryIcon(uint64_t category) {
  static const char* icons[] = {"icon_contacts", "icon_shortmsg", "icon_phone",   "icon_notepad", "icon_record",
                                "icon_plan",     "icon_images",   "icon_music",   "icon_video",   "icon_worddoc",
                                "icon_key",      "icon_appanddata", "icon_syssetting"};
  return category <= 12 ? icons[category] : QString();
}

QString categoryNameKey(uint64_t category) {
  static const char* keys[] = {"IDS_BACKUP_CONTACTS",  "IDS_HOME_INFORMATION", "IDS_BACKUP_CALLRECORDS", "",
                               "IDS_HOME_RECORDINGS",  "IDS_BACKUP_SCHEDULE",  "IDS_HOME_PICTURE",       "IDS_HOME_AUDIO",
                               "IDS_HOME_VIDEO",       "IDS_BACKUP_DOCUMENT",  "IDS_BACKUP_KEYCHAIN",
                               "IDS_BACKUP_APPLICATIONSANDDATA", "IDS_HOME_SYSTMES_SETTINGS"};
  if (category == 3) {
    const auto level = platform::UserDefaults::standardUserDefaults().stringForKey("nebra_api_level");
    return level && *level == "AboveNebraOS7.0" ? "IDS_BACKUP_NOTES" : "IDS_BACKUP_MEMO";
  }
  return category <= 12 ? keys[category] : QString();
}

QString categoryName(uint64_t category) { return VLLocalizedText(categoryNameKey(category).toStdString()); }

QString systemModuleName(int64_t type) {
  // Position t - 1 names the module type t.
  static const char* const keys[30] = {
      "IDS_CONTACTS_OTHER",          "IDS_HOME_INFORMATION",           "IDS_BACKUP_CALLRECORDS",
      "IDS_BACKUP_SCHEDULE",         "IDS_BACKUP_MEMO",                "IDS_BACKUP_ALARMCLOCK",
      "IDS_BACKUP_BUTLERSETTING",    "IDS_BACKUP_WLANANDPASSWORD",     "IDS_SETTINGREGULAR_STARTUPSETTINGS",
      "IDS_BACKUP_BROWSERBOOKMARKS", "IDS_BACKUP_WEATHER",             "IDS_CONTACTITEM_MAIL",
      "IDS_BACKUP_DESKTOP",          "IDS_BACKUP_MODULE_INTERCEPT",    "IDS_BACKUP_MODULE_INTERCEPT",
      "IDS_BACKUP_MODULE_BAIDUINPUT", "IDS_PICTURE_WALLPAPERTAB",      "IDS_BACKUP_MODULE_SMSSETTING",
      "IDS_BACKUP_MODULE_SYSTEMUI",  "IDS_VIDEO_CAMERAVIDEO",          "IDS_BACKUP_MODULE_PHONESERVICE",
      "IDS_BACKUP_MODULE_SMARTCARE", "IDS_BACKUP_MODULE_VDRIVER",      "IDS_BACKUP_MODULE_CLOCK",
      "IDS_HOME_SYSTMES_SETTINGS",   "IDS_BACKUP_MODULE_SNS",          "IDS_BACKUP_MODULE_SOUNDRECORDER",
      "IDS_BACKUP_MODULE_CALLRECORD", "IDS_BACKUP_MODULE_CALLRECORD",  "IDS_BACKUP_KEYCHAIN"};
  constexpr int64_t kKeyChainModule = 31;
  if (type == kKeyChainModule) return VLLocalizedText("IDS_BACKUP_KEYCHAIN");
  if (type < 1 || type > 30) return {};
  return VLLocalizedText(keys[type - 1]);
}

QString systemModuleTitle(int64_t type, const std::string& phoneName) {
  const QString name = systemModuleName(type);
  return name.isEmpty() ? QString::fromStdString(phoneName) : name;
}

bool isPhoneContactsAccount(const std::string& accountType) {
  // The phone's own contacts come under two account types; the second is known by its digest.
  static const std::string kSecondOwnTypeDigest = "5f0c6a3e8b1d4c7a9e2f6b0d3a8c1e47";
  return accountType == "com.android.tavikco.phone" || RQAES::getMD5WithString(accountType) == kSecondOwnTypeDigest;
}

QString contactAccountTitle(const std::string& accountType, const std::string& accountName) {
  if (isPhoneContactsAccount(accountType)) return VLLocalizedText("IDS_COMMON_MOBILE_PHONE");
  if (accountType == "com.android.tavikco.sim") return "SIM";
  if (accountType == "com.android.tavikco.secondsim") return "SIM2";
  // Any other account (mail, messengers) by its own name, so that the row says which it is.
  return QString::fromStdString(accountName.empty() ? accountType : accountName);
}

bool passwordMatchesRule(const QString& text) {
  if (text.size() < kMinPasswordLength || text.size() > kMaxPasswordLength) return false;
  bool digit = false, upper = false, lower = false;
  for (QChar c : text) {
    const ushort u = c.unicode();
    digit |= u >= '0' && u <= '9';
    upper |= u >= 'A' && u <= 'Z';
    lower |= u >= 'a' && u <= 'z';
  }
  return digit && upper && lower;
}

QString passwordFieldError(const QString& text) {
  if (text.isEmpty()) return {};
  if (text.size() < kMinPasswordLength) return VLLocalizedText("IDS_BACKUP_PWD_EDIT").replace("6", "8");
  if (!passwordMatchesRule(text)) return VLLocalizedText("IDS_INPUT_PASSWORD_CONTENT_CONTAIN_TIPS");
  return {};
}

QString passwordError(const QString& password, const QString& confirm) {
  if (password.isEmpty()) return VLLocalizedText("IDS_MESSAGEBOX_CANNOTBEEMPTY");
  if (confirm.isEmpty()) return VLLocalizedText("IDS_MESSAGEBOX_ENTERPASSWORD");
  if (password != confirm) return VLLocalizedText("IDS_MESSAGEBOX_DIFFERENTPASSWORD");
  return passwordInputError(password, confirm);
}

QString passwordInputError(const QString& password, const QString& confirm) {
  if (auto e = passwordFieldError(password); !e.isEmpty()) return e;
  if (auto e = passwordFieldError(confirm); !e.isEmpty()) return e;
  if (!password.isEmpty() && !confirm.isEmpty() && password != confirm)
    return VLLocalizedText("IDS_MESSAGEBOX_DIFFERENTPASSWORD");
  return {};
}

}  // namespace vlbackup

// ---- Transfer rows and screen ------------------------------------------------------------------

VLTransportRowLook VLTransportRowLookFor(const VLTransportCellModel& m) {
  VLTransportRowLook look;
  const QString completed = VLLocalizedText("IDS_COMMON_COMPLETED");
  if (m.cancelled) {
    look.detail = VLLocalizedText("IDS_BACKUP_TRANSFER_CANCELLED");
    return look;
  }
  switch (m.moduleState) {
    case 1:
      look.detail = VLLocalizedText("IDS_BACKUP_WAITINGFOR");
      break;
    case 2:
      look.detail = QString("%1 %2/%3")
                        .arg(VLLocalizedText(m.type == 0 ? "IDS_BACKUP_BEINGBACKEDUP" : "IDS_BACKUP_RECOVERINGDATA"))
                        .arg(m.completedCount)
                        .arg(m.totalCount);
      look.spinner = true;
      break;
    case 3:
      if (m.failureCount > 0) {
        look.detail = QString("%1 %2, %3 %4")
                          .arg(completed)
                          .arg(m.completedCount)
                          .arg(VLLocalizedText("IDS_BACKUP_BACKUPFAILURE"))
                          .arg(m.failureCount);
      } else {
        look.detail = QString("%1 %2").arg(completed).arg(m.completedCount);
      }
      look.resultIcon = "icon_ok";
      break;
    case 4:
      look.detail = QString("%1 %2, %3 %4")
                        .arg(completed)
                        .arg(m.completedCount)
                        .arg(VLLocalizedText(m.type == 0 ? "IDS_BACKUP_BACKUPFAILURE" : "IDS_BACKUP_RECOVERYFAILURE"))
                        .arg(m.failureCount);
      look.red = true;
      look.resultIcon = "icon_no";
      break;
    default:
      break;
  }
  return look;
}

VLTransportCellModel* VLTransferPresenter::row(uint64_t category) {
  for (auto& r : rows_)
    if (r.category == category) return &r;
  return nullptr;
}

QString VLTransportCellModel::searchItemForCategory(uint64_t category, uint64_t state) {
  static const char* const suffixes[] = {"", "_normal", "_hover", "_disbale", "_press"};
  name = vlbackup::categoryName(category);
  return vlbackup::categoryIcon(category) + (state <= 4 ? suffixes[state] : "");
}

void VLTransportCellModel::setCategory(uint64_t c, uint64_t state) {
  category = c;
  itemState = state;
  icon = searchItemForCategory(c, state);
}

void VLTransferPresenter::addRow(uint64_t category, uint64_t totalCount) {
  if (auto* r = row(category)) {
    r->totalCount += totalCount;
    return;
  }
  VLTransportCellModel m;
  m.setCategory(category, 0);
  m.name.remove('\n');
  m.moduleState = 1;
  m.type = type_;
  m.totalCount = totalCount;
  rows_.push_back(m);
}

void VLTransferPresenter::removeRow(uint64_t category) {
  std::erase_if(rows_, [category](const VLTransportCellModel& r) { return r.category == category; });
  updatePercent();
}

void VLTransferPresenter::moduleChanged(const VLBackupReportItem& module, int status) {
  if (header_ != Running) return;
  const uint64_t cat = module.category;
  // A category the transfer does not list changes nothing.
  auto* r = row(cat);
  if (!r) return;
  const int before = modules_.count(module) ? modules_[module] : 0;
  // A failed module stays failed; a succeeded one can still fail (an app whose data went but
  // whose own report failed it), never go back to running.
  if (before == status || before == VLEngineFailed) return;
  if (before == VLEngineSucceeded && status != VLEngineFailed) return;
  modules_[module] = status;
  if (mediaCounted_.count(cat)) {
    // The media backup's own reports count this row's files.
    updatePercent();
    return;
  }
  if (before == VLEngineSucceeded) {
    // What the module's success counted moves to the failures.
    const uint64_t moved = std::min(credited_[module], r->completedCount);
    credited_.erase(module);
    r->completedCount -= moved;
    r->failureCount += moved;
  } else if (rowsCountItems_ && cat != 11) {
    const uint64_t open = r->totalCount - std::min(r->totalCount, r->completedCount + r->failureCount);
    if (status == VLEngineSucceeded) {
      r->completedCount += open;
      credited_[module] = open;
    }
    if (status == VLEngineFailed) r->failureCount += open;
  } else {
    if (status == VLEngineSucceeded) {
      r->completedCount += weight(module);
      credited_[module] = weight(module);
    }
    if (status == VLEngineFailed) r->failureCount += weight(module);
    // The row's total grows when the engine reports more modules than the page counted.
    uint64_t known = 0;
    for (const auto& [item, st] : modules_)
      if (item.category == cat) known += weight(item);
    r->totalCount = std::max(r->totalCount, known);
  }
  if (r->completedCount + r->failureCount >= r->totalCount) {
    r->moduleState = r->failureCount > 0 ? 4 : 3;
  } else if (status == VLEngineRunning || r->completedCount + r->failureCount > 0) {
    r->moduleState = 2;
  }
  // A module of the phone's backup service (not a media file) is being restored: the figures
  // make way for the "restoring" line until the next speed report.
  if (type_ == 1 && !VLIsMediaCategory(cat)) busyLine_ = true;
  updatePercent();
}

void VLTransferPresenter::mediaChanged(uint64_t category, int state, uint64_t succeeded, uint64_t failed) {
  if (header_ != Running) return;
  auto* r = row(category);
  if (!r) return;
  mediaCounted_.insert(category);
  if (state >= 1 && state <= 4) r->moduleState = static_cast<uint64_t>(state);
  r->completedCount = succeeded;
  r->failureCount = failed;
  r->totalCount = std::max(r->totalCount, succeeded + failed);
  updatePercent();
}

void VLTransferPresenter::speed(const VLTransferSpeed& s) {
  if (header_ != Running) return;
  speed_ = QString::fromStdString(s.speed);
  timeLeft_ = QString::fromStdString(s.leftTime);
  // Nothing left to move (the phone's service is working): the "backing up" line stands in for
  // the figures. A restore's speed report always shows them.
  busyLine_ = type_ == 0 && vlbackup::leadingNumber(s.leftSize) < 0.001;
}

void VLTransferPresenter::updatePercent() {
  // Finished rows count whole, running rows by their handled share of their items.
  if (rows_.empty()) return;
  const double n = static_cast<double>(rows_.size());
  double done = 0, running = 0, total = 0, handled = 0;
  for (const auto& r : rows_) {
    if (r.moduleState == 3 || r.moduleState == 4) {
      done += 1;
    } else if (r.moduleState == 2) {
      running += 1;
      total += static_cast<double>(r.totalCount);
      handled += static_cast<double>(r.completedCount + r.failureCount);
    }
  }
  double p = done * 100 / n;
  if (total > 0) p += (handled * 100 / total) * running / n;
  // 100 only once the run has ended.
  percent_ = p >= 99.5 ? 99.49 : p;
}

uint64_t VLTransferPresenter::weight(const VLBackupReportItem& module) const {
  auto it = weights_.find(module);
  return it == weights_.end() ? 1 : it->second;
}

void VLTransferPresenter::addFailedApp(const QString& name, uint64_t size) {
  if (std::any_of(failedApps_.begin(), failedApps_.end(), [&](const FailedApp& a) { return a.name == name; })) return;
  failedApps_.push_back({name, size});
}

void VLTransferPresenter::finish(const VLBackupStatistics& stats) {
  if (header_ != Running) return;
  for (const auto& m : stats.succeededItems) moduleChanged(m, VLEngineSucceeded);
  for (const auto& m : stats.failedItems) moduleChanged(m, VLEngineFailed);
  if (stats.cancelled) {
    cancel();
    return;
  }
  bool allGood = true;
  // A row with an item reported failed has failed, whatever its counts say: the item's failure
  // may have moved none of them (a media category whose files all arrived, a module whose row's
  // items another module's success counted).
  std::set<uint64_t> failedRows;
  for (const auto& [item, status] : modules_)
    if (status == VLEngineFailed) failedRows.insert(item.category);
  for (auto& r : rows_) {
    // Items never reported as done did not make it into the record.
    if (r.completedCount + r.failureCount < r.totalCount) r.failureCount = r.totalCount - r.completedCount;
    if (r.failureCount > 0 || failedRows.count(r.category)) {
      r.moduleState = 4;
      allGood = false;
    } else {
      r.moduleState = 3;
    }
  }
  // The apps row counts the apps listed as failed.
  if (auto* apps = row(11); apps && !failedApps_.empty()) apps->failureCount = failedApps_.size();
  if (rows_.empty()) allGood = false;
  percent_ = allGood ? 100.0 : percent_;
  header_ = allGood ? Done : Failed;
}

void VLTransferPresenter::fail() {
  if (header_ != Running) return;
  for (auto& r : rows_) {
    r.moduleState = 4;
    r.completedCount = 0;
    r.failureCount = r.totalCount;
  }
  header_ = Failed;
}

void VLTransferPresenter::failAll(std::optional<QString> message) {
  // A run that has ended keeps its result text unless the failure names one.
  if (!message && header_ != Running && !result_) result_ = resultText();
  for (auto& r : rows_) {
    r.moduleState = 4;
    r.completedCount = 0;
    r.failureCount = r.totalCount;
    r.cancelled = false;
  }
  cancelled_ = false;
  if (message) result_ = std::move(message);
  header_ = Failed;
}

namespace {
// "Completed (c)", or the completed / not completed text once anything failed.
QString countsText(uint64_t completed, uint64_t failed) {
  if (failed > 0) return VLLocalizedText("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(completed).arg(failed);
  return QString("%1 (%2)").arg(VLLocalizedText("IDS_COMMON_COMPLETED")).arg(completed);
}
}  // namespace

void VLTransferPresenter::setResultCounts(uint64_t completed, uint64_t failed) {
  result_ = countsText(completed, failed);
}

void VLTransferPresenter::cancel() {
  if (header_ != Running) return;
  for (auto& r : rows_) {
    // A row whose every item was handled keeps its result.
    if (r.totalCount > 0 && r.completedCount + r.failureCount >= r.totalCount) {
      r.moduleState = r.failureCount > 0 ? 4 : 3;
      continue;
    }
    r.cancelled = true;
  }
  cancelled_ = true;
  header_ = Failed;
}

QString VLTransferPresenter::percentText() const { return QString::asprintf("%.0f%%", percent_); }

QString VLTransferPresenter::resultText() const {
  if (result_) return *result_;
  if (cancelled_) {
    // A stopped run tells how many items were done before it stopped.
    uint64_t items = 0;
    for (const auto& r : rows_) items += r.completedCount;
    return QString("%1 (%2)").arg(VLLocalizedText("IDS_BACKUP_TRANSFER_CANCELLED")).arg(items);
  }
  const auto [done, others] = categoryCounts();
  return countsText(done, others);
}

std::pair<uint64_t, uint64_t> VLTransferPresenter::categoryCounts() const {
  uint64_t done = 0;
  for (const auto& r : rows_)
    if (r.moduleState == 3 && r.failureCount == 0) ++done;
  return {done, rows_.size() - done};
}

// ---- Alerts ---------------------------------------------------------------------------------

VLBackupAlert VLAlertForError(const VLBackupError& e, bool restore) {
  VLBackupAlert a;
  const std::vector<QString> understood{"IDS_COMMON_UNDERSTOOD"};
  auto make = [&](VLBackupAlert::Kind k, const char* key, std::vector<QString> buttons) {
    a.kind = k;
    a.textKey = key;
    a.buttonKeys = std::move(buttons);
    a.failsTransfer = true;
    return a;
  };
  // A request that failed on its own names no report of the phone: the transfer fails, with no
  // alert.
  if (e.domain == kVLRequestErrorDomain) {
    a.failsTransfer = true;
    return a;
  }
  if (e.domain == kAbilityDomain) {
    switch (e.code) {
      case 6: return make(VLBackupAlert::Unsupported, "IDS_HOME_NO_PERMISSION_USE_BACKUP", understood);
      // The backup app lacks its authorisation: the backup page asks for it, the restore page
      // says so.
      case 5:
        if (restore) return make(VLBackupAlert::Message, "IDS_HOME_NOPERMISSION", understood);
        return make(VLBackupAlert::Permission, "IDS_BACKUP_PERMISSION_TIP", {"IDS_COMMON_CONTINUE", "IDS_COMMON_CANCEL_MAC"});
      case 1: case 2: case 4:
        return make(VLBackupAlert::UpdateApp, "IDS_HOME_UPDATEBACKUPAPKFROMMARKET",
                    {"IDS_CONNECTION_UPDATE", "IDS_COMMON_CANCEL_MAC"});
      case 3:
        return make(VLBackupAlert::InstallApp, "IDS_NEED_INSTALL_BACKUP_SERVICE",
                    {"IDS_ROMUPDATE_INSTALLATION", "IDS_COMMON_CANCEL_MAC"});
      case 7: return make(VLBackupAlert::Message, "IDS_BACKUP_APK_NO_ASK", understood);
      // Any other answer (0, 8...) says nothing to the user; the transfer still fails.
      default: return make(VLBackupAlert::None, "", {});
    }
  }
  if (e.domain == kServiceDomain) {
    switch (e.code) {
      case 1: case 5:
        // The restore page's busy alert only tells; the backup page's offers to try again.
        if (restore) return make(VLBackupAlert::Busy, "IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN", understood);
        return make(VLBackupAlert::Busy, "IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN",
                    {"IDS_COMMON_RETRY_MAC", "IDS_COMMON_CANCEL_MAC"});
      case 2: case 3: case 4:
        return make(VLBackupAlert::UpdateApp, "IDS_HOME_UPDATEBACKUPAPKFROMMARKET",
                    {"IDS_CONNECTION_UPDATE", "IDS_COMMON_CANCEL_MAC"});
      case 7:
        return make(VLBackupAlert::Permission, "IDS_BACKUP_PERMISSION_TIP",
                    {"IDS_COMMON_CONTINUE", "IDS_COMMON_CANCEL_MAC"});
      // Any other state (0 ready, 6 a wrong parameter...) says nothing to the user: the
      // transfer screen shows the run failed.
      default: return make(VLBackupAlert::None, "", {});
    }
  }
  if (e.domain == "VLBackupManager") {
    if (e.code == -1 && e.description == "cancelled") {
      a.kind = VLBackupAlert::Cancelled;  // the user asked for it: the run shows as cancelled
      a.failsTransfer = true;
      return a;
    }
    // Refused on the phone: the page has ended the transfer itself, without a word.
    if (e.description == "the keychain verification was refused") {
      a.kind = VLBackupAlert::Cancelled;
      a.failsTransfer = true;
      return a;
    }
    if (e.code == -1 && e.description == "the phone went away")
      return make(VLBackupAlert::PhoneGone, restore ? "IDS_BACKUP_RESTORE_CUT_BY_REMOVAL" : "IDS_BACKUP_CUT_BY_REMOVAL",
                  understood);
    if (e.code == -1) return make(VLBackupAlert::Failed, "IDS_BACKUP_PHONE_DISCONNECTED", understood);
    // The phone's own failures the engine names by their text (the check of its files, no room
    // on the phone during the run, its backup service stopped).
    if (e.description == "IDS_BACKUP_FILEFAILURE" || e.description == "IDS_BACKUP_NOTENOUGHSPACE_TIP" ||
        e.description == "IDS_BACKUP_PROCESSBEENSTOPPED" || e.description == "IDS_BACKUP_RECOVERY_RESULT_FAILURE")
      return make(VLBackupAlert::Failed, e.description.c_str(), understood);
    // A record without its info.xml or its description cannot go back.
    if (restore && (e.description == kRecordInfoXmlMissing || e.description == "the record has no description"))
      return make(VLBackupAlert::Failed, "IDS_BACKUP_FILEDOESNOTEXIST", understood);
    if (restore && e.description == kRecordDamaged) return make(VLBackupAlert::Failed, kRecordDamaged, understood);
    if (e.code == -3) return make(VLBackupAlert::Unsupported, "IDS_HOME_NO_PERMISSION_USE_BACKUP", understood);
    if (e.code == 5 && !restore) return make(VLBackupAlert::NoPhoneSpace, "IDS_BACKUP_CLEANSTORAGE", understood);
    // The phone refused its restore folder for want of room.
    if (e.code == 5 && restore && e.description == "the phone gave no restore folder")
      return make(VLBackupAlert::NoPhoneSpace, "IDS_RESTORE_CLEANSTORAGE", understood);
    if (e.code == 3 && restore) return make(VLBackupAlert::WrongPassword, "IDS_MESSAGEBOX_PASSWORDERROR", understood);
    if (e.code == 6 && !restore) return make(VLBackupAlert::Failed, "IDS_BACKUP_NOTHING_TO_BACKUP", understood);
  }
  // Any other error, and an error that names no source, fails the transfer.
  return make(VLBackupAlert::Failed, restore ? "IDS_BACKUP_RESTORE_FAILED" : "IDS_BACKUP_BACKUP_FAILED", understood);
}

// ---- Lock-out ----------------------------------------------------------------------------------

int64_t VLPasswordLockout::read(const char* key) {
  const auto v = platform::UserDefaults::standardUserDefaults().stringForKey(key);
  if (!v) return 0;
  try {
    return std::stoll(*v);
  } catch (...) {
    return 0;
  }
}

void VLPasswordLockout::write(const char* key, uint64_t value) {
  platform::UserDefaults::standardUserDefaults().setString(std::to_string(value), key);
}

uint64_t VLPasswordLockout::lockSecondsAtOpen() const {
  const int64_t left = read("UNUSE_TIME");
  if (left >= 1) return static_cast<uint64_t>(left);
  // A count left at five or more (a prompt closed in the lock's last second) locks again.
  if (read("ERROR_TIMES") >= kTries) {
    const uint64_t len = read("LOCK_TIMES") < 1 ? 60 : 600;
    write("UNUSE_TIME", len);
    return len;
  }
  return 0;
}

uint64_t VLPasswordLockout::wrongTry() {
  const int64_t e = std::max<int64_t>(0, read("ERROR_TIMES"));
  write("ERROR_TIMES", static_cast<uint64_t>(e + 1));
  if (e + 1 < kTries) return 0;
  const int64_t locks = read("LOCK_TIMES");
  const uint64_t len = locks < 1 ? 60 : 600;
  write("LOCK_TIMES", static_cast<uint64_t>(std::max<int64_t>(0, locks) + 1));
  write("UNUSE_TIME", len);
  return len;
}

void VLPasswordLockout::rightPassword() {
  write("ERROR_TIMES", 0);
  write("LOCK_TIMES", 0);
  write("UNUSE_TIME", 0);
}

uint64_t VLPasswordLockout::tick(uint64_t restTime) {
  // The seconds left are stored when the prompt goes (closed() and the prompt's destructor).
  if (restTime > 1) return restTime - 1;
  write("ERROR_TIMES", 0);
  write("UNUSE_TIME", 0);
  return 0;
}

void VLPasswordLockout::closed(uint64_t restTime) {
  // The count stays: a lock interrupted by closing resumes at the next prompt.
  write("UNUSE_TIME", restTime);
}

// ---- Item selection --------------------------------------------------------------------------

void VLPreloadAppIcons(std::shared_ptr<VLBackupEngineApi> engine, std::vector<std::string> packages,
                       VLMainPoster poster, std::function<void()> done) {
  VLBackupBackground()([engine, packages = std::move(packages), poster, done] {
    for (const auto& p : packages) {
      if (p.empty() || VLCacheManager::dataFromMemoryCacheByKey(p)) continue;
      VLLOG_INFO(VLLogTask, "重新获取%s：icon图片", p.c_str());
      const auto bytes = engine->appIcon(p);
      if (!bytes) {
        // The row keeps the app picture. The phone's request gives no code of its own: -1.
        VLLOG_INFO(VLLogTask, "获取%s:图片出错：%ld", p.c_str(), -1L);
        continue;
      }
      const QImage picture = QImage::fromData(bytes->data(), static_cast<int>(bytes->size()));
      if (picture.isNull()) continue;
      QByteArray png;
      QBuffer out(&png);
      out.open(QIODevice::WriteOnly);
      if (!picture.save(&out, "PNG") || png.isEmpty()) continue;
      VLCacheManager::memoryCacheWithData(VLCacheManager::Data(png.begin(), png.end()), p);
    }
    // One reload once every icon is in.
    if (done) poster(done);
  });
}

std::vector<uint8_t> VLCachedAppIcon(const std::string& package) {
  const auto data = package.empty() ? nullptr : VLCacheManager::dataFromMemoryCacheByKey(package);
  return data ? *data : std::vector<uint8_t>();
}

uint64_t VLChosenBytes(const VLSelectableItem& item) { return item.size + (item.withData ? item.dataSize : 0); }

void VLItemSelection::setSelected(size_t index, bool selected) {
  if (index >= items_.size() || !items_[index].selectable) return;
  items_[index].selected = selected;
  // An app's own box takes the app alone: its data box goes off either way.
  if (apps_) items_[index].withData = false;
}

void VLItemSelection::selectAll(bool selected) {
  for (auto& i : items_)
    if (i.selectable) i.selected = selected;
}

int VLItemSelection::selectAllState() const {
  if (!apps_ && !allBoxEnabled()) return 0;
  size_t n = 0, on = 0;
  for (const auto& i : items_) {
    if (!i.selectable) continue;
    ++n;
    if (i.selected) ++on;
  }
  if (on == 0) return 0;
  return on == n ? 1 : 2;
}

void VLItemSelection::setDataSelected(size_t index, bool selected) {
  if (index >= items_.size() || !items_[index].selectable || items_[index].dataSize == 0) return;
  // Ticking or clearing the data box leaves the app chosen.
  items_[index].withData = selected;
  items_[index].selected = true;
}

void VLItemSelection::selectAllApps(bool selected) {
  if (!selected) {
    for (auto& i : items_) i.selected = false;
    return;
  }
  const bool withData = allAppDataState() == 1;
  for (auto& i : items_) {
    if (!i.selectable) continue;
    i.selected = true;
    if (!withData) i.withData = false;
  }
}

void VLItemSelection::selectAllAppData(bool selected) {
  for (auto& i : items_) {
    if (!i.selectable) continue;
    if (selected) i.selected = true;
    i.withData = selected;
  }
}

bool VLItemSelection::appBoxesEnabled() const {
  // A restore whose apps are all HAP apps leaves both boxes inactive, whether the phone takes
  // such apps or not: their rows are chosen one by one.
  const bool allHap = std::all_of(items_.begin(), items_.end(), [](const VLSelectableItem& i) { return i.hap; });
  return !allHap && std::any_of(items_.begin(), items_.end(), [](const VLSelectableItem& i) { return i.selectable; });
}

bool VLItemSelection::allBoxEnabled() const {
  return std::all_of(items_.begin(), items_.end(), [](const VLSelectableItem& i) { return i.selectable; });
}

int VLItemSelection::allAppsState() const {
  bool any = false;
  for (const auto& i : items_) {
    if (!i.selectable) continue;
    any = true;
    if (!i.selected) return 0;
  }
  return any ? 1 : 0;
}

int VLItemSelection::allAppDataState() const {
  for (const auto& i : items_)
    if (i.dataSize > 0 && i.selectable && !(i.selected && i.withData)) return 0;
  return 1;
}

namespace {
// The sum of one field over the chosen items.
uint64_t chosenSum(const std::vector<VLSelectableItem>& items, uint64_t VLSelectableItem::*field) {
  uint64_t n = 0;
  for (const auto& i : items)
    if (i.selectable && i.selected) n += i.*field;
  return n;
}
uint64_t chosenBytes(const std::vector<VLSelectableItem>& items) {
  uint64_t n = 0;
  for (const auto& i : items)
    if (i.selectable && i.selected) n += VLChosenBytes(i);
  return n;
}
}  // namespace

uint64_t VLItemSelection::selectedCount() const { return chosenSum(items_, &VLSelectableItem::count); }

uint64_t VLItemSelection::selectedSize() const { return chosenBytes(items_); }

QString VLItemSelection::summary() const {
  // A list whose items have no size (a record keeps none of its contacts accounts) gives its
  // count alone: a size the app does not know is not shown as 0 bytes.
  const bool sized = std::any_of(items_.begin(), items_.end(), [](const VLSelectableItem& i) {
    return i.size > 0 || i.dataSize > 0;
  });
  if (!sized) return VLLocalizedText("IDS_COMMON_SELECTED_STRING_MAC", {QString::number(selectedCount())});
  return VLLocalizedText("IDS_BACKUP_SELECTED_SUMMARY").arg(selectedCount()).arg(vlbackup::byteText(selectedSize()));
}

// ---- Backup page -----------------------------------------------------------------------------

uint64_t VLBackupTile::count() const {
  uint64_t n = 0;
  for (const auto& i : items) n += i.count;
  return n;
}

uint64_t VLBackupTile::selectedCount() const { return selected ? chosenSum(items, &VLSelectableItem::count) : 0; }

uint64_t VLBackupTile::selectedSize() const { return selected ? chosenBytes(items) : 0; }

uint64_t VLBackupTile::totalSize() const {
  uint64_t s = 0;
  for (const auto& i : items) s += i.size + i.dataSize;
  return s;
}

class VLTransferPagePresenter::Delegate : public VLBackupDelegate,
                                          public VLRestoreDelegate,
                                          public std::enable_shared_from_this<Delegate> {
 public:
  Delegate(VLMainPoster poster, VLTransferPagePresenter* page, std::weak_ptr<bool> alive)
      : poster_(std::move(poster)), page_(page), alive_(std::move(alive)) {}
  void backupItemChanged(const VLBackupReportItem& i, int s) override { item(i, s); }
  void adbTransferSpeed(const VLTransferSpeed& s) override {
    post([s](VLTransferPagePresenter* p) { p->onSpeed(s); });
  }
  void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed, bool, int64_t) override {
    post([item, succeeded, failed](VLTransferPagePresenter* p) { p->onMediaItem(item, succeeded, failed); });
  }
  void backupFinished(const VLBackupStatistics& st) override { finished(st); }
  void backupError(const VLBackupError& e) override { error(e); }
  void keyChainStateChanged(int state) override {
    post([state](VLTransferPagePresenter* p) { p->onKeyChainState(state); });
  }
  void restoreItemChanged(const VLBackupReportItem& i, int s) override { item(i, s); }
  void restoreMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) override {
    post([item, succeeded, failed](VLTransferPagePresenter* p) { p->onMediaItem(item, succeeded, failed); });
  }
  void restoreFinished(const VLBackupStatistics& st) override { finished(st); }
  void restoreError(const VLBackupError& e) override { error(e); }
  // What the phone can restore: kept at once (the restore sheet's system modules follow it), and
  // the page counts its records again.
  void supportedRestoreModules(const std::vector<std::string>& modules) override {
    VLNoteRestorableModules(modules);
    post([](VLTransferPagePresenter* p) { p->onRestorableModules(); });
  }
  void detach() { detached_ = true; }

 private:
  void item(const VLBackupReportItem& i, int s) {
    post([i, s](VLTransferPagePresenter* p) { p->onItem(i, s); });
  }
  void finished(const VLBackupStatistics& st) {
    post([st](VLTransferPagePresenter* p) { p->onFinished(st); });
  }
  void error(const VLBackupError& e) {
    post([e](VLTransferPagePresenter* p) { p->onError(e); });
  }
  // Runs on the main thread, and only while the page lives and this run is still its own.
  void post(std::function<void(VLTransferPagePresenter*)> fn) {
    auto self = shared_from_this();
    poster_([self, fn] {
      if (self->alive_.expired() || self->detached_) return;
      fn(self->page_);
    });
  }
  VLMainPoster poster_;
  VLTransferPagePresenter* page_;
  std::weak_ptr<bool> alive_;
  bool detached_ = false;  // main thread only
};

VLTransferPagePresenter::VLTransferPagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster,
                                                 VLTransferPageHooks hooks)
    : engine_(std::move(engine)), poster_(std::move(poster)), hooks_(std::move(hooks)) {}

void VLTransferPagePresenter::transferChanged() {
  noteEnded();
  if (hooks_.transferChanged) hooks_.transferChanged();
}

void VLTransferPagePresenter::transferShown(bool shown) {
  if (hooks_.transferShown) hooks_.transferShown(shown);
}

void VLTransferPagePresenter::showAlert(const VLBackupAlert& alert, bool kept) {
  // The hook runs the alert's modal loop, in which the page (and this presenter) may go: the
  // call runs on a copy of the hook and of the alert, and the presenter is only touched after it
  // while it is still there.
  if (!hooks_.alert) return;
  const auto hook = hooks_.alert;
  const VLBackupAlert shown = alert;
  std::weak_ptr<bool> alive = alive_;
  if (kept) ++alertsUp_;
  hook(shown);
  if (kept && !alive.expired()) --alertsUp_;
}

void VLTransferPagePresenter::pageChanged() {
  if (loading_ == 0) overlayDismissed_ = false;
  if (hooks_.changed) hooks_.changed();
}

VLTransferPagePresenter::~VLTransferPagePresenter() = default;

std::shared_ptr<VLTransferPagePresenter::Delegate> VLTransferPagePresenter::newDelegate() {
  dropDelegate();
  delegate_ = std::make_shared<Delegate>(poster_, this, alive_);
  return delegate_;
}

void VLTransferPagePresenter::dropDelegate() {
  if (delegate_) delegate_->detach();
  delegate_.reset();
}

bool VLTransferPagePresenter::began(bool accepted) {
  ++transferSerial_;
  failureWatch_.clear();
  announcedFailure_ = false;
  if (!accepted) {
    // Another run holds the engine.
    transfer_.reset();
    showAlert({VLBackupAlert::Busy, "IDS_BACKUP_CLOSEAPPLICATIONANDTRYAGAIN", {"IDS_COMMON_UNDERSTOOD"}, false});
    return false;
  }
  endTold_ = false;
  watchFailures();
  engine_->notifyTransferState(true);
  transferShown(true);
  transferChanged();
  return true;
}

void VLTransferPagePresenter::watchFailures() {
  const uint64_t serial = transferSerial_;
  std::weak_ptr<bool> alive = alive_;
  auto poster = poster_;
  for (const char* name : {kBACKUP_SERVICEDEAD_NOTIFICATION, kBACKUP_SERVICEBUSY_NOTIFICATION,
                           kBACKUP_FILEFAILURE_NOTIFICATION, kBACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION,
                           kRESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION}) {
    // Posted on the engine's or the event channel's thread: only the notice's own data goes
    // to the main thread, where the page is touched while it lives and shows this transfer.
    failureWatch_.push_back(VLNotify::observe(name, [alive, poster, serial, this](const VLNotify::Note& note) {
      std::optional<int32_t> state;
      if (auto report = note.object.shared<message::BackupServiceStateReport>()) state = report->state();
      poster([alive, serial, name = note.name, state, this] {
        if (alive.expired() || serial != transferSerial_) return;
        onFailureNotice(name, state);
      });
    }));
  }
}

void VLTransferPagePresenter::onFailureNotice(const std::string& name, std::optional<int32_t> serviceState) {
  if (!transfer_) return;
  const bool wasRunning = transfer_->running();
  if (name == kBACKUP_SERVICEBUSY_NOTIFICATION) {
    // A failed transfer stays as it is, and only a real state report other than ready counts:
    // nothing of the run was kept, and every row failed.
    if (transfer_->header() == VLTransferPresenter::Failed || !serviceState || *serviceState == 0) return;
    transfer_->setResultCounts(0, transfer_->rows().size());
    transfer_->failAll(std::nullopt);
  } else {
    const char* key = "IDS_BACKUP_FILEDOESNOTEXIST";
    if (name == kBACKUP_SERVICEDEAD_NOTIFICATION)
      key = transfer_->type() == 0 ? "IDS_BACKUP_PROCESSBEENSTOPPED" : "IDS_BACKUP_RECOVERY_RESULT_FAILURE";
    else if (name == kBACKUP_FILEFAILURE_NOTIFICATION)
      key = "IDS_BACKUP_FILEFAILURE";
    else if (name == kBACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION)
      key = "IDS_BACKUP_NOTENOUGHSPACE_TIP";
    transfer_->failAll(VLLocalizedText(key));
  }
  if (wasRunning) announcedFailure_ = true;
  transferChanged();
}

bool VLTransferPagePresenter::takeAnnouncedFailure() {
  const bool announced = announcedFailure_;
  announcedFailure_ = false;
  return announced;
}

void VLTransferPagePresenter::noteEnded() {
  if (!transfer_ || transfer_->running() || endTold_) return;
  endTold_ = true;
  engine_->notifyTransferState(false);
}

void VLTransferPagePresenter::cancel() {
  if (!busy()) return;
  if (!engine_->transferRunning()) {
    // The run ended as the user chose to stop it: its last report was sent before the engine
    // went idle and comes before this; a run that somehow sent none ends as stopped.
    std::weak_ptr<bool> alive = alive_;
    poster_([alive, this] {
      if (alive.expired() || !busy()) return;
      stopNow();
    });
    return;
  }
  stopNow();
}

void VLTransferPagePresenter::stopNow() {
  if (!busy()) return;
  cancelEngine();
  transfer_->cancel();
  transferChanged();
  // A confirmed stop takes the transfer screen away: a stopped backup keeps nothing, and rows
  // that read "Completed" would tell of items that were not kept.
  closeTransfer();
}

void VLTransferPagePresenter::closeTransfer() {
  if (busy()) return;
  dropDelegate();
  // The phone hears the end again as the screen goes.
  if (transfer_) engine_->notifyTransferState(false);
  failureWatch_.clear();
  ++transferSerial_;
  transfer_.reset();
  transferShown(false);
  // The page shows again as its choices give it: whatever refreshed it during the run (a skipped
  // keychain, a late answer of the phone) did so while the run held its buttons.
  transferClosed();
}

void VLTransferPagePresenter::transferClosed() { pageChanged(); }

void VLTransferPagePresenter::installBackupApp(std::function<void()> installed) {
  ++loading_;
  pageChanged();
  auto engine = engine_;
  auto poster = poster_;
  std::weak_ptr<bool> alive = alive_;
  VLBackupBackground()([engine, poster, alive, installed, this] {
    const bool ok = engine->installBackupApp();
    poster([alive, ok, installed, this] {
      if (alive.expired()) return;
      --loading_;
      pageChanged();
      if (ok) {
        if (installed) installed();
        return;
      }
      showAlert({VLBackupAlert::Message, "IDS_COMMON_INSTALLATION_FAILED_TRY_AGAIN_MAC", {"IDS_COMMON_OK"}, false},
                false);
    });
  });
}

void VLTransferPagePresenter::onItem(const VLBackupReportItem& module, int status) {
  if (!transfer_) return;
  if (status == VLEngineFailed && transfer_->running() && module.category == VLBackupCategoryTypeAppsAndData)
    if (auto app = appOf(module.name)) transfer_->addFailedApp(app->name, app->size);
  transfer_->moduleChanged(module, status);
  transferChanged();
}

void VLTransferPagePresenter::onSpeed(const VLTransferSpeed& speed) {
  if (!transfer_) return;
  transfer_->speed(speed);
  transferChanged();
}

void VLTransferPagePresenter::onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) {
  if (!transfer_) return;
  transfer_->mediaChanged(static_cast<uint64_t>(item.type), item.moduleState,
                          static_cast<uint64_t>(std::max<int64_t>(0, succeeded)),
                          static_cast<uint64_t>(std::max<int64_t>(0, failed)));
  transferChanged();
}

void VLTransferPagePresenter::noteFailures(const VLBackupStatistics& stats) {
  if (!transfer_) return;
  for (const auto& m : stats.failedItems)
    if (m.category == VLBackupCategoryTypeAppsAndData)
      if (auto app = appOf(m.name)) transfer_->addFailedApp(app->name, app->size);
}

void VLTransferPagePresenter::onFinished(const VLBackupStatistics& stats) {
  if (!transfer_) return;
  noteFailures(stats);
  transfer_->finish(stats);
  transferChanged();
}

VLBackupPagePresenter::VLBackupPagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster,
                                             Hooks hooks)
    : VLTransferPagePresenter(std::move(engine), std::move(poster), hooks), freeSpace_(std::move(hooks.freeSpace)) {
  if (!freeSpace_) freeSpace_ = [](const std::string& path) { return VLFreeSpaceReader()(path); };
  std::weak_ptr<bool> alive = alive_;
  // Posted on the engine's thread: logged there, the overlay goes on the main thread.
  auto bindFailed = [alive, main = poster_, this](const VLNotify::Note&) {
    VLLOG_INFO(VLLogCommon, "the phone's backup service could not bind: an unknown error prevents the backup");
    main([alive, this] {
      if (alive.expired() || loading_ == 0) return;
      overlayDismissed_ = true;
      pageChanged();
    });
  };
  bindFailWatch_ = VLNotify::observe(kBACKUP_SERVICEBINDFAIL_NOTIFICATION, bindFailed);
  for (uint64_t c = 0; c <= 12; ++c) {
    VLBackupTile t;
    t.category = c;
    tiles_.push_back(t);
  }
  refreshFreeSpace();
}

VLBackupPagePresenter::~VLBackupPagePresenter() = default;

void VLBackupPagePresenter::load() {
  // During a transfer the tiles stand for the running backup.
  if (busy()) return;
  refreshFreeSpace();
  ++loading_;
  pageChanged();
  auto engine = engine_;
  auto poster = poster_;
  std::weak_ptr<bool> alive = alive_;
  VLBackupBackground()([engine, poster, alive, this] {
    auto modules = std::make_shared<VLPhoneBackupModules>(engine->fetchModules());
    // The media half goes on when the module list failed: its tiles still fill.
    auto media = std::make_shared<std::map<uint64_t, std::vector<VLBackupMediaGroup>>>(engine->fetchMedia());
    poster([alive, modules, media, this] {
      if (alive.expired()) return;
      --loading_;
      for (uint64_t c = 6; c <= 9; ++c) loadMedia(c, (*media)[c]);
      if (modules->error) {
        VLLOG_ERROR(VLLogCommon, "backup module list failed: %s", modules->error->description.c_str());
        pageChanged();
        const auto alert = VLAlertForError(*modules->error, false);
        if (alert.kind != VLBackupAlert::Failed && alert.kind != VLBackupAlert::None &&
            alert.kind != VLBackupAlert::Cancelled && alert.kind != VLBackupAlert::PhoneGone)
          showAlert(alert);
        return;
      }
      loadModules(*modules);
    });
  });
}

namespace {
// What the user chose in a tile that was filled before: the tile's box and each item's boxes.
struct TileChoice {
  bool selected = false;
  std::map<std::string, std::pair<bool, bool>> items;  // id -> selected, withData
};
TileChoice choiceOf(const VLBackupTile& t) {
  TileChoice c;
  c.selected = t.selected;
  for (const auto& i : t.items) c.items[i.id] = {i.selected, i.withData};
  return c;
}
// The phone's lists are read again each time the page shows: an item still on the phone keeps the
// user's choice, a new one keeps the list's own. A tile keeps its box when any of its items was
// there before.
void keepChoice(VLBackupTile& t, const TileChoice& before) {
  bool known = false;
  for (auto& i : t.items) {
    const auto it = before.items.find(i.id);
    if (it == before.items.end()) continue;
    known = true;
    i.selected = it->second.first;
    i.withData = it->second.second;
  }
  if (known) t.selected = before.selected && t.available;
}
}  // namespace

void VLBackupPagePresenter::loadModules(const VLPhoneBackupModules& list) {
  std::map<uint64_t, TileChoice> before;
  for (auto& t : tiles_) {
    if (VLIsMediaCategory(t.category)) continue;
    if (t.available) before[t.category] = choiceOf(t);
    t.items.clear();
    t.available = false;
    t.selected = false;
  }
  auto add = [&](uint64_t category, const VLPhoneModuleEntry& m, bool selected, uint64_t count) {
    auto& t = tiles_[category];
    VLSelectableItem item;
    item.id = m.name;
    item.name = QString::fromStdString(m.label.empty() ? m.name : m.label);
    // An app's package and its data are two sizes: the data counts only while it is chosen.
    item.size = static_cast<uint64_t>(std::max<int64_t>(0, m.size));
    item.dataSize = m.kind == VLPhoneModuleEntry::App ? static_cast<uint64_t>(std::max<int64_t>(0, m.dataSize)) : 0;
    if (m.kind != VLPhoneModuleEntry::App) item.size += static_cast<uint64_t>(std::max<int64_t>(0, m.dataSize));
    item.count = count;
    item.selected = selected;
    t.items.push_back(item);
    t.available = true;
  };
  // Phone module names are compared exactly: "SMS" is not the messages tile.
  static const std::map<std::string, uint64_t> single = {{"sms", 1}, {"calllog", 2}, {"Memo", 3}, {"calendar", 5}};
  for (const auto& m : list.modules) {
    const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(0, m.count));
    if (m.kind == VLPhoneModuleEntry::Contact) {
      // One item per account, by its type: the backup takes the chosen accounts.
      add(0, m, true, count);
      auto& item = tiles_[0].items.back();
      item.id = m.accountType;
      item.name = vlbackup::contactAccountTitle(m.accountType, m.label);
      item.subtitle = QString::number(count);
      continue;
    }
    if (m.kind == VLPhoneModuleEntry::App) {
      add(11, m, m.size > 0, 1);
      continue;
    }
    auto one = single.find(m.name);
    if (one != single.end()) {
      add(one->second, m, count > 0, count);
    } else if (m.name == "qzKeyChain") {
      if (list.backupVersion == 1) {
        VLLOG_DEBUG(VLLogCommon, "the phone's old backup service does not back up the keychain");
        continue;
      }
      add(10, m, count > 0, count);
    } else if (m.name == "soundrecorder" || m.name == "callRecorder") {
      if (count > 0 && m.supportBackup) add(4, m, true, 1);
    } else if ((count > 0 || m.size > 0) && m.supportBackup) {
      add(12, m, count > 0, 1);
      auto& item = tiles_[12].items.back();
      item.name = vlbackup::systemModuleTitle(m.moduleType, m.name);
      if (count > 0) item.subtitle = QString::number(count);
    }
  }
  for (auto& t : tiles_) {
    if (VLIsMediaCategory(t.category)) continue;
    uint64_t n = 0;
    for (const auto& i : t.items) n += i.count;
    t.selected = n > 0 && std::any_of(t.items.begin(), t.items.end(), [](const auto& i) { return i.selected; });
    if (t.category == 11) t.selected = !t.items.empty();
    t.loaded = t.items;
    if (const auto b = before.find(t.category); b != before.end()) keepChoice(t, b->second);
    if (!t.choosable()) t.selected = false;
  }
  pageChanged();
}

void VLBackupPagePresenter::loadMedia(uint64_t category, const std::vector<VLBackupMediaGroup>& groups) {
  if (!VLIsMediaCategory(category)) return;
  auto& t = tiles_[category];
  auto& files = mediaFiles_[category];
  std::optional<TileChoice> before;
  if (t.available) before = choiceOf(t);
  t.items.clear();
  files.clear();
  for (const auto& g : groups) {
    if (g.files.empty() || files.count(g.id)) continue;
    // The row is named by the folder of the group's first file.
    const std::string& first = g.files.front().orignPath;
    const std::string folder = medianames::deletingLastComponent(first);
    VLSelectableItem item;
    item.id = g.id;
    item.name = QString::fromStdString(medianames::lastComponent(folder));
    if (item.name.isEmpty()) item.name = QString::fromStdString(folder);
    item.count = g.files.size();
    item.subtitle = QString::number(item.count);
    for (const auto& f : g.files) item.size += static_cast<uint64_t>(std::max<int64_t>(0, f.orignSize));
    item.thumbnailSource = first;
    t.items.push_back(item);
    files[g.id] = g.files;
  }
  t.available = !t.items.empty();
  t.selected = t.available;
  t.loaded = t.items;
  if (before) keepChoice(t, *before);
  pageChanged();
}

bool VLMediaPathBacksUp(const std::string& p) {
  return p.rfind("/data/", 0) != 0 && p.rfind("/system/", 0) != 0 && p.find("/media/Pre-loaded/") == std::string::npos;
}

void VLBackupPagePresenter::setTileSelected(uint64_t category, bool selected) {
  if (category >= tiles_.size() || !tiles_[category].choosable()) return;
  auto& t = tiles_[category];
  t.selected = selected;
  // Ticking a tile brings back its items as the phone listed them, every one chosen: an earlier
  // narrowed choice ends.
  if (selected) {
    t.items = t.loaded;
    for (auto& i : t.items) i.selected = true;
  }
  // The apps tile's box stands for the apps' data too.
  if (category == 11)
    for (auto& i : t.items) i.withData = selected;
  pageChanged();
}

void VLBackupPagePresenter::applySelection(uint64_t category, const VLItemSelection& selection) {
  if (category >= tiles_.size()) return;
  auto& t = tiles_[category];
  t.items = selection.items();
  t.selected = selection.selectedCount() > 0;
  pageChanged();
}

void VLBackupPagePresenter::selectAll(bool selected) {
  for (auto& t : tiles_) {
    if (!t.choosable()) continue;
    t.selected = selected;
    if (selected)
      for (auto& i : t.items) i.selected = true;
    if (t.category == 11)
      for (auto& i : t.items) i.withData = selected;
  }
  pageChanged();
}

int VLBackupPagePresenter::selectAllState() const {
  int n = 0, on = 0;
  for (const auto& t : tiles_) {
    if (!t.choosable()) continue;
    ++n;
    // An app chosen without its data keeps the box from being whole.
    const bool whole = std::all_of(t.items.begin(), t.items.end(),
                                   [](const auto& i) { return i.selected && (i.dataSize == 0 || i.withData); });
    if (t.selected && whole) ++on;
    else if (t.selected) return 2;
  }
  if (on == 0) return 0;
  return on == n ? 1 : 2;
}

std::string VLBackupFolder() {
  // The folder the user chose is the record store's root, kept under the store's own key.
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  auto saved = defaults.stringForKey(VLBackFileManager::kBackupPathKey);
  std::error_code ec;
  if (saved && !saved->empty() && fs::is_directory(*saved, ec)) return *saved;
  return VLBackFileManager::getDefaultBackupPath();
}

bool VLSetBackupFolder(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  // The folder's bookmark: on this platform a path reaches the folder again by itself.
  if (!defaults.setString(folder, VLBackFileManager::kBackupPathKey) ||
      !defaults.setString(folder, VLBackFileManager::kBookmarkKey))
    return false;
  VLBackFileManager::sharedManager().setBaseBackupFolders(folder);
  return true;
}

std::string VLBackupPagePresenter::folder() const { return VLBackupFolder(); }

bool VLBackupPagePresenter::setFolder(const std::string& folder) {
  if (!VLSetBackupFolder(folder)) return false;
  refreshFreeSpace();
  pageChanged();
  return true;
}

void VLBackupPagePresenter::refreshFreeSpace() { freeBytes_ = freeSpace_(folder()); }

uint64_t VLBackupPagePresenter::selectedCount() const {
  uint64_t n = 0;
  for (const auto& t : tiles_) n += t.selectedCount();
  return n;
}

uint64_t VLBackupPagePresenter::selectedSize() const {
  uint64_t n = 0;
  for (const auto& t : tiles_) n += t.selectedSize();
  return n;
}

QString VLBackupPagePresenter::summary() const {
  return vlbackup::caption("IDS_BACKUP_TOTALSPACE") + " " + vlbackup::byteText(selectedSize()) + "   " +
         vlbackup::caption("IDS_BACKUP_AVILABLESPACE") + " " + vlbackup::byteText(freeBytes_);
}

QString VLBackupPagePresenter::startBlocker() const {
  if (busy()) return "IDS_BACKUP_BACKINGUP";
  if (selectedCount() == 0) return "IDS_BACKUP_SELECT_SOMETHING";
  if (!vlbackup::backupFits(static_cast<double>(freeBytes_), selectedSize())) return "IDS_COMMON_PCNOTENOUGHDISK";
  return {};
}

QString VLBackupPagePresenter::spaceWarning() const {
  const uint64_t chosen = selectedSize();
  if (chosen == 0 || vlbackup::backupFits(static_cast<double>(freeBytes_), chosen)) return {};
  return VLLocalizedText("IDS_COMMON_PCNOTENOUGHDISK");
}

bool VLBackupPagePresenter::start(platform::SecretBytes password, std::string passwordTip) {
  refreshFreeSpace();  // the disk may have filled up since the page showed its figures
  pageChanged();
  const QString blocker = startBlocker();
  if (!blocker.isEmpty()) {
    showAlert({VLBackupAlert::Message, blocker, {"IDS_COMMON_UNDERSTOOD"}, false});
    return false;
  }
  VLBackupPlan plan;
  plan.recordRoot = folder();
  if (auto phone = VLBackFileManager::sharedManager().connectedPhone()) {
    plan.serial = phone->serialno;
    plan.phoneName = !phone->marketing_name.empty() ? phone->marketing_name : phone->modelName;
  }
  plan.password = std::move(password);  // the engine clears it once the record keys are made
  plan.passwordTip = std::move(passwordTip);
  for (const auto& t : tiles_) {
    if (!t.selected || VLIsMediaCategory(t.category)) continue;
    for (const auto& i : t.items) {
      if (!i.selected) continue;
      if (t.category == 0) {
        // The contacts are one module on the phone, narrowed to the chosen accounts.
        plan.chosen.withContacts = true;
        plan.contactAccounts.insert(i.id);
        continue;
      }
      if (t.category == 11) {
        plan.chosen.apps.insert(i.id);
        if (!i.withData) plan.appsWithoutData.insert(i.id);
      } else {
        plan.chosen.systemModules.insert(i.id);
      }
    }
  }
  for (uint64_t c : {6, 7, 8, 9}) {
    if (tiles_[c].selectedCount() == 0) continue;
    VLBackupMediaRow row;
    row.type = static_cast<int>(c);
    for (const auto& i : tiles_[c].items) {
      if (!i.selected) continue;
      const auto& files = mediaFiles_[c][i.id];
      row.files.insert(row.files.end(), files.begin(), files.end());
    }
    plan.media.push_back(std::move(row));
  }
  // No module named: a backup of the media alone.
  plan.mediaOnly = plan.chosen.everything() && !plan.media.empty();
  mediaTiles_ = plan.media.size();
  modulesFirst_ = !plan.chosen.everything();
  mediaStartLogged_ = false;
  // Room on the phone: 10 MiB and the data of the first three chosen apps.
  uint64_t room = 10485760;
  int apps = 0;
  if (tiles_[11].selected)
    for (const auto& i : tiles_[11].items)
      if (i.selected && apps++ < 3) room += i.dataSize;
  plan.requiredSize = static_cast<int64_t>(std::min<uint64_t>(room, INT64_MAX));
  transfer_ = std::make_unique<VLTransferPresenter>(0);
  // Rows in the order the transfer runs: the modules, then the media.
  for (uint64_t c : {0, 1, 2, 3, 4, 5, 10, 12, 11, 6, 7, 8, 9}) {
    const auto& t = tiles_[c];
    if (t.selectedCount() == 0) continue;
    transfer_->addRow(c, t.selectedCount());
    const auto kind = static_cast<VLBackupCategoryType>(c);
    if (VLIsMediaCategory(c) || c == 0) {
      transfer_->setModuleWeight({kind, c == 0 ? std::string("contact") : VLMediaFolderName(c)}, t.selectedCount());
    } else {
      for (const auto& i : t.items)
        if (i.selected) transfer_->setModuleWeight({kind, i.id}, i.count);
    }
  }
  return began(engine_->startBackup(std::move(plan), newDelegate()));
}

void VLBackupPagePresenter::cancelEngine() { engine_->cancelBackup(); }

std::optional<VLTransferPresenter::FailedApp> VLBackupPagePresenter::appOf(const std::string& module) const {
  for (const auto& i : tiles_[11].items)
    if (i.id == module) return VLTransferPresenter::FailedApp{i.name, i.size};
  return std::nullopt;
}

void VLBackupPagePresenter::onKeyChainState(int state) {
  if (!busy()) return;
  if (state == 0) {
    // The last button is hidden: an alert closed without the user does nothing.
    showAlert({VLBackupAlert::Keychain, "IDS_BACKUP_KEYCHAIN_VERIFY_TIP",
                    {"IDS_BACKUP_KEYCHAIN_VERIFY_SKIP_TIP", "IDS_COMMON_RETRY_MAC"}, false});
    return;
  }
  // Confirmed or refused on the phone: the question on screen is answered.
  if (hooks_.closeAlert) hooks_.closeAlert();
  // Refused: the backup is cancelled and its transfer screen goes, without an alert; the page is
  // ready for the next backup.
  if (state == 2) stopNow();
}

void VLBackupPagePresenter::skipKeychain() {
  // The skip changes the running backup only: the keychain tile keeps the user's tick, so the
  // next backup takes the keychain again.
  if (!busy()) return;
  engine_->skipKeyChainVerification();
  const auto& rows = transfer_->rows();
  if (rows.size() == 1 && rows.front().category == 10) {
    // The keychain was all there was to back up: the backup is cancelled and its screen goes.
    stopNow();
    return;
  }
  // Everything else goes on (the media at once when the keychain was the only module), and the
  // transfer no longer lists the keychain.
  transfer_->removeRow(10);
  transferChanged();
  pageChanged();
}

void VLBackupPagePresenter::onItem(const VLBackupReportItem& module, int status) {
  VLTransferPagePresenter::onItem(module, status);
  if (!transfer_) return;
  const uint64_t category = module.category;
  VLLOG_INFO(VLLogCommon, "currentBackupCategory:%s,%ld,%ld", vlbackup::categoryName(category).toUtf8().constData(),
             static_cast<long>(category), static_cast<long>(status));
}

void VLBackupPagePresenter::onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) {
  if (!transfer_) return;
  if (modulesFirst_ && !mediaStartLogged_) {
    // The first media report of a run with modules: the modules are done, the media go now.
    mediaStartLogged_ = true;
    VLLOG_INFO(VLLogCommon, "有系统和多媒体备份！到这里进行多媒体备份，多媒体备份的个数%ld", static_cast<long>(mediaTiles_));
  }
  VLTransferPagePresenter::onMediaItem(item, succeeded, failed);
  if (const auto* row = transfer_->row(static_cast<uint64_t>(item.type)))
    VLLOG_INFO(VLLogCommon, "--model_category:%lu--item_type:%d--moduleState:%lu--completedCount:%lu--failureCount:%lu",
               static_cast<unsigned long>(row->category), static_cast<int>(item.type),
               static_cast<unsigned long>(row->moduleState), static_cast<unsigned long>(row->completedCount),
               static_cast<unsigned long>(row->failureCount));
}

void VLBackupPagePresenter::onFinished(const VLBackupStatistics& stats) {
  if (!transfer_) return;
  VLTransferPagePresenter::onFinished(stats);
  const auto [succeeded, failed] = transfer_->categoryCounts();
  VLLOG_INFO(VLLogCommon, "备份完成后的结果统计:成功项:%ld-失败项:%ld-结果:%ld", static_cast<long>(succeeded),
             static_cast<long>(failed), static_cast<long>(transfer_->header()));
  refreshFreeSpace();  // the new record took its space
  pageChanged();
}

void VLBackupPagePresenter::onError(const VLBackupError& error) {
  VLLOG_INFO(VLLogUI, "备份出错%s", (error.domain + " " + std::to_string(error.code) + " " + error.description).c_str());
  if (!transfer_ || (!transfer_->running() && !takeAnnouncedFailure())) return;
  endWithFailure(VLAlertForError(error, false));
}

void VLBackupPagePresenter::endWithFailure(const VLBackupAlert& alert) {
  // The engine is reset whatever the alert: a failure on screen never leaves a session behind.
  engine_->cancelBackup();
  if (alert.kind == VLBackupAlert::Cancelled) transfer_->cancel();
  else transfer_->fail();
  transferChanged();
  if (alert.kind != VLBackupAlert::None && alert.kind != VLBackupAlert::Cancelled) showAlert(alert);
}

// ---- Restore page ----------------------------------------------------------------------------

VLRestorePagePresenter::VLRestorePagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster,
                                               Hooks hooks)
    : VLTransferPagePresenter(std::move(engine), std::move(poster), std::move(hooks)) {}

VLRestorePagePresenter::~VLRestorePagePresenter() = default;

void VLRestorePagePresenter::reload(const std::string& root) {
  const uint64_t issued = ++listGeneration_;
  ++loading_;
  pageChanged();
  auto poster = poster_;
  std::weak_ptr<bool> alive = alive_;
  VLBackupBackground()([root, poster, alive, issued, this] {
    auto list = std::make_shared<std::vector<VLBackRecordPtr>>();
    auto contents = std::make_shared<std::map<std::string, RecordContents>>();
    // A store over no root of its own: a store over `root` makes the folder when it is missing, and
    // the listing must never bring back a backup folder the user deleted while it ran. A missing
    // folder lists nothing.
    VLBackFileManager store{std::string()};
    if (auto found = store.canRestoreFolderPathsFromFatherFolder(root, false)) *list = *found;
    // A record with nothing it can restore is not listed. What it holds counts, whatever this
    // phone takes: a category the phone cannot restore shows as such.
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](const VLBackRecordPtr& r) {
                                 if (!r) return true;
                                 auto& held = (*contents)[r->folderPath] = readContents(*r);
                                 return countsFor(*r, held, true).empty();
                               }),
                list->end());
    poster([alive, list, contents, issued, this] {
      if (alive.expired()) return;
      --loading_;
      if (issued == listGeneration_) applyRecords(std::move(*list), true, std::move(*contents));
      else pageChanged();
    });
  });
}

void VLRestorePagePresenter::setRecords(std::vector<VLBackRecordPtr> records) {
  ++listGeneration_;
  applyRecords(std::move(records), true);
}

void VLRestorePagePresenter::applyRecords(std::vector<VLBackRecordPtr> records, bool fetched,
                                          std::map<std::string, RecordContents> contents) {
  const std::string keep = currentRecord() ? currentRecord()->folderPath : std::string();
  records_ = std::move(records);
  if (fetched) contents_ = std::move(contents);
  int kept = -1;
  for (size_t i = 0; i < records_.size(); ++i)
    if (records_[i]->folderPath == keep) kept = static_cast<int>(i);
  // A new list picks its first record when that one can be restored; so does a delete that
  // took the picked record away.
  if (!records_.empty() && canRestore(0) && (fetched || kept < 0)) {
    select(0);
    return;
  }
  if (kept >= 0) current_ = kept;
  else dropPick();
  pageChanged();
}

VLBackRecordPtr VLRestorePagePresenter::recordAt(int index) const {
  if (index < 0 || index >= static_cast<int>(records_.size())) return nullptr;
  return records_[static_cast<size_t>(index)];
}

VLRestorePagePresenter::RecordContents VLRestorePagePresenter::readContents(const VLBackRecord& record) {
  return {VLRecordModules(record), VLRecordMediaCounts(record.folderPath)};
}

const VLRestorePagePresenter::RecordContents& VLRestorePagePresenter::contentsOf(const VLBackRecordPtr& record) const {
  auto found = contents_.find(record->folderPath);
  if (found == contents_.end()) found = contents_.emplace(record->folderPath, readContents(*record)).first;
  return found->second;
}

void VLRestorePagePresenter::select(int index) {
  if (index < 0 || index >= static_cast<int>(records_.size())) return;
  current_ = index;
  chosen_.clear();
  narrowed_.clear();
  appsWithoutData_.clear();
  choiceFromTiles_ = false;
  // Every category the phone can take something of, except a keychain made on another phone.
  for (const auto& [cat, count] : categories())
    if (categoryChoosable(cat)) chosen_.insert(cat);
  pageChanged();
}

void VLRestorePagePresenter::dropPick() {
  current_ = -1;
  chosen_.clear();
  narrowed_.clear();
  appsWithoutData_.clear();
  choiceFromTiles_ = false;
}

void VLRestorePagePresenter::unselect() {
  if (current_ < 0 || busy()) return;
  dropPick();
  pageChanged();
}

VLBackRecordPtr VLRestorePagePresenter::currentRecord() const { return recordAt(current_); }

bool VLRestorePagePresenter::canRestore(int index) const {
  const auto cats = countsOf(index);
  if (cats.empty()) return false;
  // A keychain alone, made on another phone, cannot go back to this one.
  return !(cats.size() == 1 && cats[0].category == 10 && keychainFromAnotherPhone(index));
}

namespace {
// A system setting module of a record (one row of its sheet).
bool heldSystemSetting(const VLRecordModule& m) { return m.category == 12; }
}  // namespace

std::vector<VLRestorePagePresenter::CategoryCount> VLRestorePagePresenter::countsFor(const VLBackRecord& record,
                                                                                      const RecordContents& contents,
                                                                                      bool acceptsHap) {
  std::vector<CategoryCount> out;
  uint64_t hapApps = 0, settings = 0, restorableSettings = 0;
  for (const auto& m : contents.modules) {
    if (m.hap && !acceptsHap) ++hapApps;
    if (heldSystemSetting(m)) {
      ++settings;
      if (phoneRestoresModule(m.name)) ++restorableSettings;
    }
  }
  // The system settings follow what the phone says it can restore now, not what it had said
  // when the record was read (the record's overview may have been counted before the phone's
  // answer came).
  bool settingsListed = false;
  auto listSettings = [&] {
    if (!settingsListed && settings > 0) out.push_back({12, settings, restorableSettings});
    settingsListed = true;
  };
  for (const auto& item : record.restoreOverView) {
    if (!item) continue;
    if (item->category == 12) {
      // A record whose description names no setting keeps the count it was listed with.
      if (settings == 0 && !settingsListed) out.push_back({12, item->count, item->count});
      listSettings();
      continue;
    }
    // HAP apps the phone cannot take are left out of what it can restore.
    const uint64_t restorable = item->category == 11 ? item->count - std::min(item->count, hapApps) : item->count;
    out.push_back({item->category, item->count, restorable});
  }
  listSettings();
  // The media the record holds follow its other categories.
  for (const auto& [type, count] : contents.media) {
    const auto category = static_cast<uint64_t>(type);
    if (std::none_of(out.begin(), out.end(), [&](const CategoryCount& c) { return c.category == category; }))
      out.push_back({category, count, count});
  }
  return out;
}

std::vector<VLRestorePagePresenter::CategoryCount> VLRestorePagePresenter::countsOf(int index) const {
  auto r = recordAt(index);
  if (!r) return {};
  return countsFor(*r, contentsOf(r), acceptsHap_);
}

std::vector<std::pair<uint64_t, uint64_t>> VLRestorePagePresenter::categoriesOf(int index) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& c : countsOf(index)) out.emplace_back(c.category, c.restorable);
  return out;
}

bool VLRestorePagePresenter::categoryChoosable(int index, uint64_t category) const {
  if (category == 10 && keychainFromAnotherPhone(index)) return false;
  for (const auto& c : countsOf(index))
    if (c.category == category) return c.restorable > 0;
  return false;
}

bool VLRestorePagePresenter::categoryUnrestorable(int index, uint64_t category) const {
  if (category == 11) {
    // Apps that are all HAP apps (also none listed) on a phone that takes none.
    auto r = recordAt(index);
    if (!r || acceptsHap_) return false;
    const auto& modules = modulesOf(r);
    return std::all_of(modules.begin(), modules.end(),
                       [](const VLRecordModule& m) { return m.hap || m.category != 11; });
  }
  if (category != 12) return false;
  for (const auto& c : countsOf(index))
    if (c.category == category) return c.total > 0 && c.restorable == 0;
  return false;
}

uint64_t VLRestorePagePresenter::recordCount(int index, uint64_t category) const {
  for (const auto& c : countsOf(index))
    if (c.category == category) return c.total;
  return 0;
}

bool VLRestorePagePresenter::categoryNarrowable(int index, uint64_t category) const {
  auto r = recordAt(index);
  if (!r) return false;
  if (category == 11) {
    // The apps' sheet opens also when none of the record's apps can go to this phone: its rows
    // say why.
    return std::any_of(r->restoreOverView.begin(), r->restoreOverView.end(),
                       [](const auto& item) { return item && item->category == 11 && item->count > 0; });
  }
  if (category == 12) {
    // The system modules' sheet opens also when the phone can restore none of them: those rows
    // are off and inactive.
    const auto& modules = modulesOf(r);
    return std::any_of(modules.begin(), modules.end(), heldSystemSetting);
  }
  // Contacts by account, and pictures, audio and videos by folder.
  return (category == 0 || (VLIsMediaCategory(category) && category != 9)) && categoryChoosable(index, category);
}

void VLRestorePagePresenter::recordShown(int index) {
  if (index != current_ || choiceFromTiles_ || busy()) return;
  // The picked record's choice came from picking it: every category chosen again.
  std::set<uint64_t> all;
  for (const auto& [cat, count] : categories())
    if (categoryChoosable(cat)) all.insert(cat);
  if (all != chosen_ || !narrowed_.empty() || !appsWithoutData_.empty()) select(current_);
}

bool VLRestorePagePresenter::phoneRestoresModule(const std::string& module) {
  return VLBackupSupportItems::supportItems().empty() || VLBackupSupportItems::contains(module);
}

std::vector<VLSelectableItem> VLRestorePagePresenter::categoryItems(int index, uint64_t category) const {
  std::vector<VLSelectableItem> out;
  auto r = recordAt(index);
  if (!r || !categoryNarrowable(index, category)) return out;
  // Only the picked record has items chosen.
  const bool picked = index == current_;
  const auto narrowed = narrowed_.find(category);
  auto ticked = [&](const std::string& id, bool selectable) {
    if (!selectable || !picked) return false;
    return narrowed != narrowed_.end() ? narrowed->second.count(id) > 0 : categoryChosen(category);
  };
  if (category == 11) {
    for (const auto& m : modulesOf(r)) {
      if (m.category != 11) continue;
      VLSelectableItem item{m.name, QString::fromStdString(m.label.empty() ? m.name : m.label), m.size};
      item.selectable = acceptsHap_ || !m.hap;
      item.selected = ticked(m.name, item.selectable);
      // A HAP app this phone cannot take says so beside its name.
      if (!item.selectable) item.name = QString("%1(%2)").arg(item.name, VLLocalizedText("app_incompatible_with_system"));
      item.hap = m.hap;
      // The data box: only an app whose data the record holds has one to tick.
      item.dataSize = m.dataSize;
      item.withData = !appsWithoutData_.count(m.name);
      out.push_back(std::move(item));
    }
    return out;
  }
  if (category == 12) {
    // A system module the phone cannot restore stays in the list, off and inactive.
    for (const auto& m : modulesOf(r)) {
      if (!heldSystemSetting(m)) continue;
      VLSelectableItem item{m.name, vlbackup::systemModuleTitle(m.moduleType, m.name), m.size};
      if (m.count > 0) item.subtitle = QString::number(m.count);
      item.selectable = phoneRestoresModule(m.name);
      // Its line says why its box cannot be ticked.
      if (!item.selectable)
        item.subtitle = (item.subtitle.isEmpty() ? QString() : item.subtitle + " · ") +
                        VLLocalizedText("IDS_RESTORE_SETTING_NOT_RESTORABLE");
      item.selected = ticked(m.name, item.selectable);
      out.push_back(std::move(item));
    }
    return out;
  }
  if (category == 0) {
    // One row per account of the record, counting its contacts.
    for (const auto& a : VLRecordAccounts(*r)) {
      VLSelectableItem item{a.type, vlbackup::contactAccountTitle(a.type, a.name), a.size};
      item.count = a.count;
      item.subtitle = QString::number(a.count);
      item.selected = ticked(a.type, true);
      out.push_back(std::move(item));
    }
    return out;
  }
  // One row per media folder of the record, counting its files; the plan takes the chosen
  // folders' files.
  for (auto& g : VLRecordMediaGroups(r->folderPath, category)) {
    uint64_t bytes = 0;
    for (const auto& f : g.files) bytes += f.size;
    VLSelectableItem item{g.key, QString::fromStdString(g.name), bytes};
    item.count = g.files.size();
    item.subtitle = QString::number(item.count);
    item.selected = ticked(g.key, true);
    // An encrypted record's files cannot be shown: its rows keep the category's icon.
    if (!r->isencrypt && (category == 6 || category == 8)) item.restoredFile = g.files.front().path;
    out.push_back(std::move(item));
  }
  return out;
}

void VLRestorePagePresenter::applySelection(int index, uint64_t category, const VLItemSelection& selection) {
  if (!tilesLive(index) || !categoryNarrowable(index, category)) return;
  std::set<std::string> ids;
  std::set<std::string> withoutData;
  bool all = true;
  for (const auto& item : selection.items()) {
    if (!item.selectable) continue;
    if (item.selected) ids.insert(item.id);
    else all = false;
    if (category == 11 && item.selected && item.dataSize > 0 && !item.withData) withoutData.insert(item.id);
  }
  if (current_ < 0) {
    // No record picked: a choice picks the sheet's record with that category alone.
    if (ids.empty()) return;
    dropPick();
    current_ = index;
  }
  choiceFromTiles_ = true;
  if (category == 11) appsWithoutData_ = std::move(withoutData);
  narrowed_.erase(category);
  if (ids.empty()) {
    chosen_.erase(category);
  } else {
    chosen_.insert(category);
    if (!all) narrowed_[category] = std::move(ids);
  }
  if (chosen_.empty()) dropPick();
  pageChanged();
}

uint64_t VLRestorePagePresenter::chosenCount(uint64_t category) const {
  // A narrowed category counts its chosen items: contacts by their accounts' contacts, media by
  // the files of the chosen folders.
  if (narrowed_.count(category)) return chosenSum(categoryItems(category), &VLSelectableItem::count);
  for (const auto& [cat, count] : categories())
    if (cat == category) return count;
  return 0;
}

void VLRestorePagePresenter::checkHapSupport() {
  ++loading_;
  pageChanged();
  auto engine = engine_;
  auto poster = poster_;
  std::weak_ptr<bool> alive = alive_;
  VLBackupBackground()([engine, poster, alive, this] {
    const auto accepts = engine->phoneAcceptsHap();
    if (const auto restorable = engine->phoneRestorableModules()) VLNoteRestorableModules(*restorable);
    poster([alive, accepts, this] {
      if (alive.expired()) return;
      --loading_;
      if (accepts) acceptsHap_ = *accepts;
      // Whatever came, the records' categories are counted again against it.
      phoneAbilitiesChanged();
    });
  });
}

void VLRestorePagePresenter::setPhoneAcceptsHap(bool accepts) {
  if (acceptsHap_ == accepts) return;
  acceptsHap_ = accepts;
  phoneAbilitiesChanged();
}

void VLNoteRestorableModules(const std::vector<std::string>& modules) {
  std::string names;
  for (const auto& m : modules) names += (names.empty() ? "" : ",") + m;
  VLLOG_INFO(VLLogCommon, "supportedRestoreModules:%s", names.c_str());
  VLBackupSupportItems::setSupportItems(modules);
}

void VLRestorePagePresenter::transferClosed() {
  // An answer that came during the run is applied to the choice now.
  phoneAbilitiesChanged();
}

void VLRestorePagePresenter::phoneAbilitiesChanged() {
  if (current_ >= 0 && !busy()) {
    // A choice made by picking the record takes every category the phone can now restore; the
    // user's own choice keeps what can still be restored.
    if (!choiceFromTiles_) {
      select(current_);
      return;
    }
    for (auto it = chosen_.begin(); it != chosen_.end();) {
      if (categoryChoosable(*it)) {
        ++it;
      } else {
        narrowed_.erase(*it);
        it = chosen_.erase(it);
      }
    }
    if (chosen_.empty()) dropPick();
  }
  pageChanged();
}

void VLRestorePagePresenter::setCategoryChosen(int index, uint64_t category, bool chosen) {
  if (index < 0 || !tilesLive(index) || busy()) return;
  if (chosen && !categoryChoosable(index, category)) return;
  if (current_ < 0) {
    // No record picked: a tick picks the tile's record with that category alone.
    if (!chosen) return;
    dropPick();
    current_ = index;
  }
  choiceFromTiles_ = true;
  // The box stands for the whole category: ticking or clearing it ends a narrowed choice, and
  // for apps it stands for their data too.
  narrowed_.erase(category);
  if (category == 11) appsWithoutData_.clear();
  if (chosen) chosen_.insert(category);
  else chosen_.erase(category);
  // None of the picked record's categories left: the record is no longer picked.
  if (chosen_.empty()) dropPick();
  pageChanged();
}

bool VLRestorePagePresenter::needsPassword() const {
  auto r = currentRecord();
  return r && r->isencrypt;
}

void VLRestorePagePresenter::deleteRecords(const std::vector<std::string>& paths) {
  if (paths.empty() || busy() || deleting_) return;
  // The page is loading while the folders go: its records cannot be restored or deleted meanwhile.
  ++loading_;
  deleting_ = true;
  pageChanged();
  std::weak_ptr<bool> alive = alive_;
  auto poster = poster_;
  VLBackFileManager::sharedManager().deleteFileFolders(
      paths, [alive, poster, paths, this](const std::optional<VLBackFileManager::DeleteError>& err) {
        std::vector<std::string> gone = paths;
        size_t failed = 0;
        if (err) {
          gone = err->deletedPaths;
          failed = err->failedPaths.size();
          VLLOG_ERROR(VLLogCommon, "delete restore record error: %zu of %zu not removed", failed, paths.size());
        }
        poster([alive, gone, failed, err = err.has_value(), this] {
          if (alive.expired()) return;
          --loading_;
          deleting_ = false;
          // Rows go by their exact folder path: a record whose name merely starts with a deleted
          // one's stays listed.
          auto list = records_;
          list.erase(std::remove_if(list.begin(), list.end(),
                                    [&](const VLBackRecordPtr& r) {
                                      return std::find(gone.begin(), gone.end(), r->folderPath) != gone.end();
                                    }),
                     list.end());
          ++listGeneration_;
          applyRecords(std::move(list), false);
          if (!err) return;
          // The result: how many records went and how many could not be removed.
          VLBackupAlert result{VLBackupAlert::Message, "IDS_COMMON_DELETEFAILED", {"IDS_COMMON_UNDERSTOOD"}, false};
          result.text = VLLocalizedText("IDS_COMMON_COMPLETED_UNFISHNED_BRACKETS").arg(gone.size()).arg(failed);
          showAlert(result);
        });
      });
}

bool VLRestorePagePresenter::start(platform::SecretBytes password) {
  auto r = currentRecord();
  if (!r || busy() || deleting_ || chosen_.empty()) return false;
  VLRestorePlan plan;
  plan.recordPath = r->folderPath;
  if (auto phone = VLBackFileManager::sharedManager().connectedPhone()) plan.serial = phone->serialno;
  plan.password = std::move(password);
  // Only the chosen categories go back; every one chosen means the whole record.
  const auto cats = categories();
  const bool whole = narrowed_.empty() &&
                     std::all_of(cats.begin(), cats.end(), [&](const auto& c) { return chosen_.count(c.first) > 0; });
  if (!whole || !acceptsHap_) {
    for (const auto& m : modulesOf(r)) {
      const uint64_t cat = m.category;
      if (!chosen_.count(cat) || (!acceptsHap_ && m.hap)) continue;
      if (cat == 12 && !phoneRestoresModule(m.name)) continue;
      // A category narrowed in the sheet (apps, system modules) sends only its chosen modules; the
      // contacts stay one module, narrowed to their accounts below.
      if (const auto n = narrowed_.find(cat); cat != 0 && n != narrowed_.end() && !n->second.count(m.name)) continue;
      if (cat == 0) plan.chosen.withContacts = true;
      else if (cat == 11) plan.chosen.apps.insert(m.name);
      else plan.chosen.systemModules.insert(m.name);
    }
    for (uint64_t c : {6, 7, 8, 9})
      if (chosen_.count(c)) plan.chosen.mediaTypes.insert(static_cast<int>(c));
  }
  if (chosen_.count(11)) plan.appsWithoutData = appsWithoutData_;
  if (const auto n = narrowed_.find(0); n != narrowed_.end() && chosen_.count(0)) plan.contactAccounts = n->second;
  // Media categories narrowed to some of their folders: the files of those folders.
  for (const auto& [cat, ids] : narrowed_) {
    if (!VLIsMediaCategory(cat) || !chosen_.count(cat)) continue;
    auto& files = plan.mediaSelection[static_cast<int>(cat)];
    for (const auto& g : VLRecordMediaGroups(r->folderPath, cat))
      if (ids.count(g.key))
        for (const auto& f : g.files) files.push_back(f.path);
  }
  // Only media categories chosen: the phone's service and its backup folder are not needed.
  plan.mediaOnly = std::all_of(chosen_.begin(), chosen_.end(), [](uint64_t c) { return c >= 6 && c <= 9; });
  transfer_ = std::make_unique<VLTransferPresenter>(1);
  transfer_->setRowsCountItems(true);
  for (const auto& [cat, count] : categories()) {
    if (!chosen_.count(cat)) continue;
    transfer_->addRow(cat, chosenCount(cat));
    VLLOG_INFO(VLLogCommon, "restore row:%s,%llu", vlbackup::categoryName(cat).toUtf8().constData(),
               static_cast<unsigned long long>(chosenCount(cat)));
  }
  return began(engine_->startRestore(std::move(plan), newDelegate()));
}

void VLRestorePagePresenter::cancelEngine() { engine_->cancelRestore(); }

std::optional<VLTransferPresenter::FailedApp> VLRestorePagePresenter::appOf(const std::string& module) const {
  auto r = currentRecord();
  if (!r) return std::nullopt;
  // Named and sized as the apps' sheet shows the app.
  for (const auto& m : modulesOf(r))
    if (m.category == 11 && m.name == module)
      return VLTransferPresenter::FailedApp{QString::fromStdString(m.label.empty() ? module : m.label), m.size};
  return VLTransferPresenter::FailedApp{QString::fromStdString(module), 0};
}

void VLRestorePagePresenter::logMediaRow(uint64_t category) {
  if (!transfer_ || category < 6 || category > 8) return;
  if (const auto* row = transfer_->row(category))
    VLLOG_INFO(VLLogCommon, "restore row %llu: total %llu, completed %llu, failed %llu",
               static_cast<unsigned long long>(category), static_cast<unsigned long long>(row->totalCount),
               static_cast<unsigned long long>(row->completedCount), static_cast<unsigned long long>(row->failureCount));
}

void VLRestorePagePresenter::onItem(const VLBackupReportItem& module, int status) {
  VLTransferPagePresenter::onItem(module, status);
  if (transfer_) logMediaRow(module.category);
}

void VLRestorePagePresenter::onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) {
  VLTransferPagePresenter::onMediaItem(item, succeeded, failed);
  logMediaRow(static_cast<uint64_t>(item.type));
}

void VLRestorePagePresenter::onFinished(const VLBackupStatistics& stats) {
  if (!transfer_) return;
  VLTransferPagePresenter::onFinished(stats);
  // The statistics as the run ended them: the rows' categories, those that ended without a
  // failure and the others, and the modules as the engine counted them.
  nlohmann::json all = nlohmann::json::array(), ok = nlohmann::json::array(), failed = nlohmann::json::array();
  for (const auto& row : transfer_->rows()) {
    all.push_back(row.category);
    (row.moduleState == 3 ? ok : failed).push_back(row.category);
  }
  const nlohmann::json statistics = {{"cateGories", all},         {"cateGoriesSucceed", ok},
                                     {"cateGoriesFailed", failed}, {"succeeded", stats.succeeded},
                                     {"failed", stats.failed},     {"cancelled", stats.cancelled}};
  VLLOG_INFO(VLLogCommon, "%s", QZUtils::dictionaryToJsonString(statistics).c_str());
}

bool VLRestorePagePresenter::keychainFromAnotherPhone(int index) const {
  auto r = recordAt(index);
  if (!r || r->isCurrentDeviceRecord) return false;
  // Only a phone whose serial is known can tell: the record names its phone by a digest of it.
  auto phone = VLBackFileManager::sharedManager().connectedPhone();
  return phone && !phone->serialno.empty();
}

void VLRestorePagePresenter::onError(const VLBackupError& error) {
  if (!transfer_ || (!transfer_->running() && !takeAnnouncedFailure())) return;
  const auto alert = VLAlertForError(error, true);
  engine_->cancelRestore();
  if (alert.kind == VLBackupAlert::Cancelled) transfer_->cancel();
  else transfer_->fail();
  transferChanged();
  if (alert.kind == VLBackupAlert::None || alert.kind == VLBackupAlert::Cancelled) return;
  // One alert at a time: while one is up the run still ends, without a second alert. The word
  // of a pulled-out phone is no alert of this page and is always given.
  if (alertUp() && alert.kind != VLBackupAlert::PhoneGone) {
    VLLOG_INFO(VLLogCommon, "restore error while an alert is up: %s", error.description.c_str());
    return;
  }
  showAlert(alert);
}

namespace {

// A record folder's "backupinfo.ini" through the records library: only what the record can restore.
std::shared_ptr<VLBackupTempModel> descriptionIn(const std::string& recordFolder) {
  return VLBackupTempModel::initWithIniPath((fs::path(recordFolder) / "backupinfo.ini").string());
}

// The description a listed record is shown from: the one its listing read and checked, when the
// listing took the record from its "backupinfo.ini"; else the folder's own, read now.
std::shared_ptr<VLBackupTempModel> descriptionOf(const VLBackRecord& record) {
  if (record.currentBackupTempModel && fs::path(record.profilePath).filename() == "backupinfo.ini")
    return record.currentBackupTempModel;
  return descriptionIn(record.folderPath);
}

std::vector<VLRecordModule> modulesIn(const std::shared_ptr<VLBackupTempModel>& model) {
  std::vector<VLRecordModule> out;
  if (!model) return out;
  if (!model->accounts.empty()) out.push_back({"contact", false});
  for (const auto& s : model->systemItems)
    if (s)
      out.push_back({s->module_name, false, {}, s->file_size(), 0, s->module_type, s->total_count, s->category});
  // An app is an app whatever its package is called ("picture" is no picture).
  for (const auto& a : model->apps)
    if (a) out.push_back({a->app_package, a->is_hap_app, a->app_name, a->apk_size, a->db_size, {}, {}, 11});
  return out;
}

std::vector<VLRecordAccount> accountsIn(const std::shared_ptr<VLBackupTempModel>& model) {
  std::vector<VLRecordAccount> out;
  if (!model) return out;
  for (const auto& a : model->accounts)
    if (a) out.push_back({a->account_type, a->account_name, a->total_count, a->file_size()});
  return out;
}

}  // namespace

std::vector<VLRecordModule> VLRecordModules(const std::string& recordFolder) {
  return modulesIn(descriptionIn(recordFolder));
}

std::vector<VLRecordModule> VLRecordModules(const VLBackRecord& record) { return modulesIn(descriptionOf(record)); }

std::vector<VLRecordAccount> VLRecordAccounts(const std::string& recordFolder) {
  return accountsIn(descriptionIn(recordFolder));
}

std::vector<VLRecordAccount> VLRecordAccounts(const VLBackRecord& record) { return accountsIn(descriptionOf(record)); }

std::vector<VLRecordMediaGroup> VLRecordMediaGroups(const std::string& recordFolder, uint64_t category) {
  std::vector<VLRecordMediaGroup> out;
  const fs::path base = fs::path(recordFolder) / VLMediaFolderName(category);
  std::map<std::string, size_t> at;
  for (auto& f : VLRecordMediaFiles(recordFolder, static_cast<int>(category))) {
    // The folder is the file's own below the category's folder, whatever words the names hold.
    const fs::path folder = fs::path(f.path).lexically_relative(base).parent_path();
    const std::string key = folder.generic_string();
    auto found = at.find(key);
    if (found == at.end()) {
      found = at.emplace(key, out.size()).first;
      const std::string name = folder.empty() ? base.filename().string() : folder.filename().string();
      out.push_back({key, name, {}});
    }
    out[found->second].files.push_back(std::move(f));
  }
  return out;
}

std::function<uint64_t(const std::string&)>& VLFreeSpaceReader() {
  static std::function<uint64_t(const std::string&)> reader = VLFreeSpaceOf;
  return reader;
}

uint64_t VLFreeSpaceOf(const std::string& path) {
  std::error_code ec;
  fs::path p = path;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  if (p.empty()) return 0;
  auto info = fs::space(p, ec);
  return ec ? 0 : static_cast<uint64_t>(info.available);
}
