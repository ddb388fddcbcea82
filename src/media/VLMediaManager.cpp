/*
 * Keeps the catalogue of the phone's media, sorted by type and folder, and starts the tasks that
 * load, import, export and delete items. Lists and indexes are guarded by one mutex; methods
 * ending in "Locked" expect the caller to hold it. Loaded lists and the phone's add and update
 * reports are brought to the main thread, stored there and then announced to the delegate. Because
 * a load replaces a whole type, reports that arrive while it runs are remembered and merged back
 * in afterwards. Thumbnail paths that arrive before their record wait until the next list of that
 * type is stored.
 */
#include "media/VLMediaManager.h"

#include <algorithm>
#include <ctime>

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "media/VLAddMediaTask.h"
#include "media/VLDeleteMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaLoadTasks.h"
#include "platform/bulk_memory.h"
#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {
// Case-sensitive match anywhere in the text, so "/DCIM/Camera" also matches "/DCIM/Camera2".
bool contains(std::string_view s, const char* part) { return s.find(part) != std::string_view::npos; }

// Compares pointers, not ids: only the very record that was stored is removed, and one that is not
// in the list changes nothing. The order of the rest is kept.
void eraseRecord(VLMedia::List& list, const VLMedia::Ptr& media) {
  auto it = std::find(list.begin(), list.end(), media);
  if (it != list.end()) list.erase(it);
}
}  // namespace

void installMediaPullCache() {
  VLPullCache::setSink([](const std::vector<uint8_t>& data, const std::string& key) {
    VLCacheManager::memoryCacheWithData(VLCacheManager::Data(data), key);
  });
}

std::shared_ptr<VLMediaManager> VLMediaManager::sharedManager() {
  // Made once, never destroyed: report observers and queued tasks may outlive static data.
  static auto* shared = [] {
    // Observing starts only after make_shared() has returned, because startObserving() calls
    // shared_from_this(), which needs an owning pointer and would fail inside the constructor.
    auto* p = new std::shared_ptr<VLMediaManager>(std::make_shared<VLMediaManager>());
    (*p)->startObserving();
    return p;
  }();
  return *shared;
}

std::shared_ptr<VLMediaManager> VLMediaManager::manager(int32_t mediaType) {
  // There is one catalogue for all callers, so the type set here is changed for everyone. It
  // decides which add reports are accepted and what getAllMediaInfoSync() loads.
  auto m = sharedManager();
  m->setMediaType(mediaType);
  return m;
}

VLMediaManager::VLMediaManager() : operationManager_(VLOperationManager::manager()) { installMediaPullCache(); }

VLMediaManager::~VLMediaManager() = default;

void VLMediaManager::startObserving() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observers hold the manager weakly, so a registered callback does not keep it alive.
  std::weak_ptr<VLMediaManager> weak = shared_from_this();
  // Reports arrive on the event channel's threads; the catalogue handles them on the main
  // thread, never making the channel wait.
  auto marshal = [weak](bool add) {
    return [weak, add](const platform::Notification& n) {
      auto info = n.object.shared<ProtoMediaInfo>();
      if (!info) return;
      // The record is passed as an lvalue, which picks the copying conversion and leaves the
      // notification's object intact for its other observers.
      auto media = VLMedia::fromProto(*info);
      media->mediaType = info->mediaType;
      platform::mainQueue()->async([weak, add, media] {
        auto self = weak.lock();
        if (!self) return;
        if (add) {
          self->assembleAddRecord(media);
        } else {
          self->assembleUpdateRecord(media);
        }
      });
    };
  };
  addObserver_ = center.addObserver(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, marshal(true));
  updateObserver_ = center.addObserver(kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION, marshal(false));
}

int32_t VLMediaManager::mediaType() const {
  std::lock_guard lock(mutex_);
  return mediaType_;
}

void VLMediaManager::setMediaType(int32_t type) {
  std::lock_guard lock(mutex_);
  mediaType_ = type;
}

std::shared_ptr<VLMediaManagerDelegate> VLMediaManager::delegate() const {
  std::lock_guard lock(mutex_);
  // The delegate is held weakly: callers get a strong pointer for the length of their call, or
  // null once the delegate is gone.
  return delegate_.lock();
}

void VLMediaManager::setDelegate(const std::shared_ptr<VLMediaManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<VLMediaManagerProgresDelegate> VLMediaManager::progressDelegate() const {
  std::lock_guard lock(mutex_);
  return progressDelegate_.lock();
}

void VLMediaManager::setProgressDelegate(const std::shared_ptr<VLMediaManagerProgresDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  progressDelegate_ = delegate;
}

// Each getter returns a copy of the list made under the lock, so a caller can walk it while the
// catalogue changes. The records themselves are shared, not copied.
#define VL_MEDIA_LIST_ACCESSOR(name, member)   \
  VLMedia::List VLMediaManager::name() const { \
    std::lock_guard lock(mutex_);              \
    return member;                             \
  }
VL_MEDIA_LIST_ACCESSOR(getCameraPictures, m_vecCamera)
VL_MEDIA_LIST_ACCESSOR(getScreenShotPictures, m_vecscreenshots)
VL_MEDIA_LIST_ACCESSOR(getWallPaperPictures, m_vecwallpaper)
VL_MEDIA_LIST_ACCESSOR(getOtherDirPictures, m_vecotherdir)
VL_MEDIA_LIST_ACCESSOR(getAllPictures, m_vecAllPics)
VL_MEDIA_LIST_ACCESSOR(getCameraVideos, m_vecCameraVideo)
VL_MEDIA_LIST_ACCESSOR(getOtherDirVideos, m_vecOtherVideo)
VL_MEDIA_LIST_ACCESSOR(getAllVideos, m_vecAllVideos)
VL_MEDIA_LIST_ACCESSOR(getAudioes, m_vecAudio)
VL_MEDIA_LIST_ACCESSOR(getDocuments, m_vecDocuments)
#undef VL_MEDIA_LIST_ACCESSOR

#define VL_MEDIA_COUNT_ACCESSOR(name, member) \
  size_t VLMediaManager::name() const {       \
    std::lock_guard lock(mutex_);             \
    return member.size();                     \
  }
VL_MEDIA_COUNT_ACCESSOR(cameraPictureCount, m_vecCamera)
VL_MEDIA_COUNT_ACCESSOR(screenShotPictureCount, m_vecscreenshots)
VL_MEDIA_COUNT_ACCESSOR(wallPaperPictureCount, m_vecwallpaper)
VL_MEDIA_COUNT_ACCESSOR(otherDirPictureCount, m_vecotherdir)
VL_MEDIA_COUNT_ACCESSOR(cameraVideoCount, m_vecCameraVideo)
VL_MEDIA_COUNT_ACCESSOR(otherVideoCount, m_vecOtherVideo)
#undef VL_MEDIA_COUNT_ACCESSOR

VLMedia::List VLMediaManager::listForCatalog(int32_t catalog) const {
  // Numbers 1 to 4 are the picture groups of pictureCatalogForDir(), 5 and 6 the video groups of
  // videoCatalogForDir(). Any other number gives an empty list.
  switch (catalog) {
    case 1: return getCameraPictures();
    case 2: return getScreenShotPictures();
    case 3: return getWallPaperPictures();
    case 4: return getOtherDirPictures();
    case 5: return getCameraVideos();
    case 6: return getOtherDirVideos();
    default: return {};
  }
}

int32_t VLMediaManager::pictureCatalogForDir(std::string_view dir) {
  // The first match wins, so the order of the tests matters: "/sdcard/DCIM/Camera/wallpaper" gives
  // 1, not 3. A folder that matches nothing, such as "/sdcard/Download", gives 4.
  if (contains(dir, "/DCIM/Camera")) return 1;
  if (contains(dir, "/Pictures/Screenshots")) return 2;
  if (contains(dir, "wallpaper") || contains(dir, "QZWallpapers") || contains(dir, "Magazine unlock") ||
      contains(dir, "MagazineUnlock") || contains(dir, "/media/Pre-loaded/Pictures")) {
    return 3;
  }
  return 4;
}

// Videos know only two groups: "/sdcard/DCIM/Camera" gives 5 and "/sdcard/Movies" gives 6.
int32_t VLMediaManager::videoCatalogForDir(std::string_view dir) { return contains(dir, "/DCIM/Camera") ? 5 : 6; }

VLMedia::Ptr VLMediaManager::findLocked(const std::string& mId, int32_t type) const {
  // Stays null for a type that has no index here and for an index not made yet; both end as "not
  // found".
  const IdIndex* index = nullptr;
  if (type == 1) index = m_mapPictureRecord.get();
  if (type == 2) index = m_mapVideoRecord.get();
  if (type == 3) index = m_mapAudioRecord.get();
  const auto* map = index ? &index->map : nullptr;
  if (!map) return nullptr;
  auto it = map->find(mId);
  return it == map->end() ? nullptr : it->second;
}

VLMedia::Ptr VLMediaManager::getSingleMediaRecord(const std::string& mId, int32_t type) const {
  std::lock_guard lock(mutex_);
  return findLocked(mId, type);
}

// Expects the index of a picture's or video's type to exist. A repeated id replaces the index
// entry but is appended to the lists again, which is why assembleAddRecord() looks the id up
// first.
void VLMediaManager::addLocked(const VLMedia::Ptr& media) {
  if (!media) return;
  switch (media->mediaType) {
    case 1: {
      m_mapPictureRecord->map[media->mId] = media;
      m_vecAllPics.push_back(media);
      // Each picture goes into the list of all pictures and into exactly one folder group. Removal
      // works the group out again from the folder, so both must use the same rule.
      switch (pictureCatalogForDir(media->mediaDirView())) {
        case 1: m_vecCamera.push_back(media); break;
        case 2: m_vecscreenshots.push_back(media); break;
        case 3: m_vecwallpaper.push_back(media); break;
        default: m_vecotherdir.push_back(media); break;
      }
      break;
    }
    case 2:
      m_vecAllVideos.push_back(media);
      m_mapVideoRecord->map[media->mId] = media;
      (videoCatalogForDir(media->mediaDirView()) == 5 ? m_vecCameraVideo : m_vecOtherVideo).push_back(media);
      break;
    case 3: m_vecAudio.push_back(media); break;
    case 4: m_vecDocuments.push_back(media); break;
    default: break;
  }
}

void VLMediaManager::addSingleMediaRecord(const VLMedia::Ptr& media) {
  std::lock_guard lock(mutex_);
  addLocked(media);
}

void VLMediaManager::removeSingleMediaRecord(const std::string& mId, int32_t type) {
  // Declared outside the locked block so that the record outlives its removal from the lists and
  // can still be asked for its thumbnail path below.
  VLMedia::Ptr media;
  {
    std::lock_guard lock(mutex_);
    media = findLocked(mId, type);
    if (!media) return;
    if (type == 1) {
      switch (pictureCatalogForDir(media->mediaDirName())) {
        case 1: eraseRecord(m_vecCamera, media); break;
        case 2: eraseRecord(m_vecscreenshots, media); break;
        case 3: eraseRecord(m_vecwallpaper, media); break;
        default: eraseRecord(m_vecotherdir, media); break;
      }
      eraseRecord(m_vecAllPics, media);
      m_mapPictureRecord->map.erase(mId);
    } else if (type == 2) {
      eraseRecord(videoCatalogForDir(media->mediaDirName()) == 5 ? m_vecCameraVideo : m_vecOtherVideo, media);
      eraseRecord(m_vecAllVideos, media);
      m_mapVideoRecord->map.erase(mId);
    } else {
      m_mapAudioRecord->map.erase(mId);
    }
  }
  // The cached thumbnail is dropped after the lock is released, so cache work does not hold up
  // readers of the catalogue.
  if (auto path = media->thumbPath(); path && !path->empty()) VLCacheManager::removeCacheByRemotePath(*path);
}

// Empties one type and leaves the others alone. Only the catalogue's references go: records still
// held by a grid or a task live on.
void VLMediaManager::resetStoreLocked(int32_t type) {
  switch (type) {
    case 1:
      m_mapPictureRecord = std::make_unique<IdIndex>();
      m_vecCamera = {}, m_vecscreenshots = {}, m_vecwallpaper = {}, m_vecotherdir = {}, m_vecAllPics = {};
      break;
    case 2:
      m_mapVideoRecord = std::make_unique<IdIndex>();
      m_vecCameraVideo = {}, m_vecOtherVideo = {}, m_vecAllVideos = {};
      break;
    case 3:
      m_mapAudioRecord = std::make_unique<IdIndex>();
      m_vecAudio = {};
      break;
    case 4:
      m_mapDocuments = std::make_unique<IdIndex>();
      m_vecDocuments = {};
      break;
    default:
      break;
  }
}

// Sizes the buffer for the expected number of entries plus a fixed reserve: 10000 records give
// 10000 * 96 + 4096 = 964096 bytes.
VLMediaManager::IdIndex::IdIndex(size_t expected)
    // A node holds the id, the record's pointer, the next node and the id's hash; the bucket
    // table comes from the same buffer.
    : nodes(expected * 96 + 4096, platform::BulkResource::shared()) {
  // Sizing the bucket table once avoids rehashing while the expected entries are added.
  map.reserve(expected);
}

// Prepares a type for a list of known length; storeListLocked() calls it right after the reset.
void VLMediaManager::reserveLocked(int32_t type, size_t count) {
  if (type == 1) {
    // An index can be swapped for a presized one only while it is empty; otherwise its entries
    // would be lost.
    if (m_mapPictureRecord->map.empty()) m_mapPictureRecord = std::make_unique<IdIndex>(count);
    m_vecAllPics.reserve(count);
  } else if (type == 2) {
    if (m_mapVideoRecord->map.empty()) m_mapVideoRecord = std::make_unique<IdIndex>(count);
    m_vecAllVideos.reserve(count);
  } else if (type == 3) {
    m_vecAudio.reserve(count);
  } else if (type == 4) {
    m_vecDocuments.reserve(count);
  }
}

void VLMediaManager::applyPendingThumbnailsLocked(int32_t type) {
  // Entries of other types stay for their own list. An entry of this type is removed even when the
  // new list lacks its id, so old paths do not pile up.
  for (auto it = pendingThumbnails_.begin(); it != pendingThumbnails_.end();) {
    if (it->first.first != type) {
      ++it;
      continue;
    }
    if (auto media = findLocked(it->first.second, type)) media->setThumbPath(it->second);
    // erase() returns the next entry; advancing the erased iterator would be invalid.
    it = pendingThumbnails_.erase(it);
  }
}

// The order is fixed: the reset makes the indexes that reserving and adding rely on.
void VLMediaManager::storeListLocked(int32_t type, const VLMedia::List& records) {
  resetStoreLocked(type);
  reserveLocked(type, records.size());
  for (const auto& m : records) addLocked(m);
}

void VLMediaManager::saveAllMedia(int32_t type, const VLMedia::List& records) {
  // Replaces the type outright, without the merge of reported records that saveLoadedMedia() does.
  // Waiting thumbnail paths come last because they need the new records in the index.
  std::lock_guard lock(mutex_);
  storeListLocked(type, records);
  applyPendingThumbnailsLocked(type);
}

void VLMediaManager::saveLoadedMedia(int32_t type, const std::shared_ptr<VLBaseOperation>& load,
                                     const std::optional<VLMedia::List>& records) {
  std::lock_guard lock(mutex_);
  auto& watch = loadWatch_[type];
  // Reported during the load and still stored: a record the user deleted since stays deleted.
  VLMedia::List reported;
  // Must run before storeListLocked() empties the store, since it asks whether a reported record
  // is still there. Comparing pointers rules out another record that has since taken the same id.
  // Without a loaded list nothing is carried over.
  if (records) {
    for (const auto& m : watch.reported)
      if (findLocked(m->mId, type) == m) reported.push_back(m);
  }
  // This load is over (compared by owner: no task is kept alive, or released, under the lock).
  std::erase_if(watch.loads, [&](const std::weak_ptr<VLBaseOperation>& w) {
    // Two pointers have the same owner when neither orders before the other. Expired entries are
    // cleared out in the same pass.
    return w.expired() || (!w.owner_before(load) && !load.owner_before(w));
  });
  // While another load of this type is still running, the entry and its reports stay for that one.
  // After the erase, `watch` refers to nothing and must not be used.
  if (watch.loads.empty()) loadWatch_.erase(type);

  storeListLocked(type, records.value_or(VLMedia::List{}));
  size_t kept = 0;
  for (const auto& m : reported) {
    // For an id in both, the loaded record wins. With 500 loaded items and two reported ones, of
    // which one is in the list, kept becomes 1 and the catalogue holds 501.
    if (findLocked(m->mId, type)) continue;  // the list has it
    addLocked(m);
    ++kept;
  }
  if (kept > 0) {
    VLLOG_INFO(VLLogMedia, "media list of type %d: %ld items reported during the load kept", type,
               static_cast<long>(kept));
  }
  applyPendingThumbnailsLocked(type);
}

void VLMediaManager::assembleAddRecord(const VLMedia::Ptr& media) {
  {
    std::lock_guard lock(mutex_);
    // Only the type currently chosen takes additions; a report of another type is dropped, not
    // queued.
    if (media->mediaType != mediaType_) {
      VLLOG_INFO(VLLogMedia, "SingleMediaAddReportNotify: error mediaType: %s", media->fileName().c_str());
      return;
    }
    if (findLocked(media->mId, media->mediaType)) {
      VLLOG_INFO(VLLogMedia, "SingleMediaAddReportNotify: error exitMedia: %s", media->fileName().c_str());
      return;
    }
    addLocked(media);
    // The record is already stored, but a running load will replace the whole list. Noting it here
    // lets saveLoadedMedia() put it back if the list was gathered before the item existed.
    if (auto it = loadWatch_.find(media->mediaType); it != loadWatch_.end()) it->second.reported.push_back(media);
  }
  // Sent after the locked block, because sendMessageUpdateUI() takes the same mutex through
  // delegate().
  sendMessageUpdateUI(kMediaReportAdded, nullptr);
}

void VLMediaManager::assembleUpdateRecord(const VLMedia::Ptr& media) {
  {
    std::lock_guard lock(mutex_);
    auto stored = findLocked(media->mId, media->mediaType);
    if (stored) {
      // Only the thumbnail path is taken over. The stored record stays the same object, so its
      // selection and the grids' references to it remain valid.
      stored->setThumbPath(media->thumbPath());
    } else if (media->mediaType >= 1 && media->mediaType <= 2) {
      // Its list has not arrived yet: keep the path for it.
      pendingThumbnails_[{media->mediaType, media->mId}] = media->thumbPath().value_or("");
    }
  }
  sendMessageUpdateUI(kMediaReportThumbnail, nullptr);
}

void VLMediaManager::sendMessageUpdateUI(int32_t code, const platform::Value& object) {
  // The first test merely saves a needless block. The delegate is fetched again on the main
  // thread, since it may have been replaced or released in between.
  if (!delegate()) return;
  std::weak_ptr<VLMediaManager> weak = shared_from_this();
  platform::mainQueue()->async([weak, code, object] {
    auto self = weak.lock();
    auto d = self ? self->delegate() : nullptr;
    if (d) d->didMediaTaskFinished(code, object);
  });
}

std::shared_ptr<VLAddMediaTask> VLMediaManager::addMedias(const std::vector<std::string>& paths,
                                                          const std::optional<std::string>& toPath, int32_t catalog) {
  auto task = std::make_shared<VLAddMediaTask>();
  // The task is fully set up before it is queued, because it may start on another thread at once.
  task->lstAddImage = paths;
  task->importPath = toPath;
  task->mediaCatalog = catalog;
  task->setDelegate(shared_from_this());
  operationManager_->addSerialTask(task);
  return task;
}

std::shared_ptr<VLExportMediaTask> VLMediaManager::exportMedias(const VLMedia::List& medias, const std::string& path,
                                                                bool folder) {
  auto task = std::make_shared<VLExportMediaTask>();
  task->medias = medias;
  task->exportDir = path;
  task->isFolder = folder;
  task->setDelegate(shared_from_this());
  operationManager_->addSerialTask(task);
  return task;
}

std::shared_ptr<VLExportMediaTask> VLMediaManager::exportMedia(const VLMedia::Ptr& media, int32_t action, bool queued) {
  auto task = std::make_shared<VLExportMediaTask>();
  task->medias = {media};
  task->action = action;
  task->setDelegate(shared_from_this());
  // With `queued` false the task is only prepared, delegate included, and the caller has to run
  // it.
  if (queued) operationManager_->addSerialTask(task);
  return task;
}

std::shared_ptr<VLDeleteMediaTask> VLMediaManager::deleteMedias(const VLMedia::List& medias) {
  auto task = std::make_shared<VLDeleteMediaTask>();
  task->lstDel = medias;
  task->setDelegate(shared_from_this());
  operationManager_->addSerialTask(task);
  return task;
}

std::shared_ptr<VLGetMediaDataTask> VLMediaManager::getAllMediaInfoSync() {
  auto task = std::make_shared<VLGetMediaDataTask>();
  // The type is fixed in the task here, so a later setMediaType() does not change what this load
  // fetches or where it is stored.
  task->mediaType = mediaType();
  task->setDelegate(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    // Registered before queueing, so that no report slips between the start of the load and the
    // watch. The entry is weak and does not keep the task alive.
    loadWatch_[task->mediaType].loads.push_back(task);
  }
  operationManager_->addSerialTask(task);
  return task;
}

void VLMediaManager::getAllTypeMediaInfoSync() {
  // Runs only when the chosen type is 5; with any other the call does nothing.
  if (mediaType() != 5) return;
  platform::OperationQueue queue(1, "media.alltypes");
  std::vector<std::shared_ptr<VLFetchMediaDataTask>> tasks;
  for (int32_t type = 1; type <= 4; ++type) {
    tasks.push_back(std::make_shared<VLFetchMediaDataTask>(type));
    queue.addOperation(tasks.back());
  }
  // Blocks the caller until the four loads have ended. These tasks have no delegate, so their
  // lists are read directly below instead of arriving through taskDidFinised().
  queue.waitUntilAllOperationsAreFinished();
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto list = tasks[i]->medias();
    if (i == 1) {
      VLLOG_INFO(VLLogCommon, "备份请求数据后获到视频的数据个数：%ld个数", static_cast<long>(list ? list->size() : 0));
    }
    // Tasks were added in type order, so index 0 is type 1 and index 3 is type 4. A load without a
    // list stores an empty one, clearing what the type held.
    saveAllMedia(static_cast<int32_t>(i + 1), list.value_or(VLMedia::List{}));
  }
}

std::shared_ptr<VLGetMediaThumbnailTask> VLMediaManager::getThumbnail(const VLMedia::Ptr& media) {
  if (!media) return nullptr;
  auto path = media->thumbPath();
  // No task is made for a record whose list carried no thumbnails, nor for a path that is already
  // being fetched; callers must expect null.
  if (!path || operationManager_->isExitedThumbnailTask(path)) return nullptr;
  auto task = std::make_shared<VLGetMediaThumbnailTask>();
  task->media = media;
  operationManager_->addGetThumbnailTask(task);
  return task;
}

void VLMediaManager::priorLostThumbnails(const VLMedia::List& medias) {
  if (medias.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(medias.size());
  for (const auto& m : medias) ids.push_back(m->idValue());
  // The request carries a single type, taken from the last record, so the list must not mix types.
  // An id that is not a number goes out as 0.
  ProtoBufImpl::sharedInstance().priorLostThumbnailRequestWithMeidaIdList(ids, medias.back()->mediaType);
}

void VLMediaManager::taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
  if (auto load = std::dynamic_pointer_cast<VLGetMediaDataTask>(task)) {
    const int32_t type = load->mediaType;
    auto list = object.get<VLMedia::List>();
    std::optional<VLMedia::List> records;
    // `records` stays unset when the task delivered no list, which saveLoadedMedia() treats
    // differently from an empty list.
    if (list) records = *list;
    std::weak_ptr<VLMediaManager> weak = shared_from_this();
    platform::mainQueue()->async([weak, type, load, records] {
      auto self = weak.lock();
      if (!self) return;
      // The catalogue is updated before the delegate hears of it, so a delegate that reads the
      // lists in its callback sees the new ones. The task is passed along to take it off the
      // watch.
      self->saveLoadedMedia(type, load, records);
      if (auto d = self->delegate()) d->didMediaTaskFinished(kMediaListLoaded, platform::Value(static_cast<int64_t>(type)));
    });
  } else if (std::dynamic_pointer_cast<VLDeleteMediaTask>(task)) {
    sendMessageUpdateUI(kMediaDeleteFinished, object);
  } else if (std::dynamic_pointer_cast<VLAddMediaTask>(task)) {
    if (auto r = object.get<platform::UserInfo>()) {
      // A counter missing from the result is logged as 0.
      auto at = [&](const char* k) {
        auto it = r->find(k);
        return it == r->end() ? 0 : it->second.toInt().value_or(0);
      };
      VLLOG_INFO(VLLogMedia, "import result: success %lld, fail %lld, error %lld at %lld", static_cast<long long>(at("success")),
                 static_cast<long long>(at("fail")), static_cast<long long>(at("error")),
                 static_cast<long long>(std::time(nullptr)));
    }
    sendMessageUpdateUI(kMediaImportFinished, object);
  } else if (std::dynamic_pointer_cast<VLExportMediaTask>(task)) {
    sendMessageUpdateUI(kMediaExportFinished, object);
  }
}

void VLMediaManager::taskProgres(float progress, std::int64_t total) {
  // Works like sendMessageUpdateUI(): the progress delegate is looked up again on the main thread
  // and may be gone by then.
  if (!progressDelegate()) return;
  std::weak_ptr<VLMediaManager> weak = shared_from_this();
  platform::mainQueue()->async([weak, progress, total] {
    auto self = weak.lock();
    auto d = self ? self->progressDelegate() : nullptr;
    if (d) d->updateProgress(progress, total);
  });
}

void VLMediaManager::taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore,
                                 const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
  std::weak_ptr<VLMediaManager> weak = shared_from_this();
  // Nobody to ask: the task stops rather than guess the answer.
  auto giveUp = [semaphore, task] {
    // Cancelling comes before the signal, so a task woken by the semaphore already finds itself
    // cancelled.
    if (task) task->cancel();
    semaphore->signal();
  };
  auto d = delegate();
  // The delegate is asked here and again on the main thread. Each path must end in a signal or
  // hand the semaphore to the delegate; otherwise a task waiting on it would hang.
  if (!d || !d->respondsToShowConfirmInfo()) return giveUp();
  platform::mainQueue()->async([weak, semaphore, task, object, giveUp] {
    auto self = weak.lock();
    auto d = self ? self->delegate() : nullptr;
    if (!d || !d->respondsToShowConfirmInfo()) return giveUp();
    // From here on the delegate is responsible for signalling the semaphore once the user has
    // answered.
    d->showConfirmInfo(semaphore, task, object);
  });
}
