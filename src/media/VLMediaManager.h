#pragma once
// The media catalogue: the phone's media records by type and category, kept current from the
// phone's media reports, and the front through which the media pages start list loads,
// thumbnail fetches and the import, export and delete tasks.
//
// Threads: the stores are guarded by one lock; they change on the main thread (list loads,
// reports, deletes and replaced imports are marshalled there) except for the backup screen's
// blocking all-types load, which stores on its own thread under the lock. Update codes,
// questions and progress reach the delegates on the main queue, asynchronously.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Utils/VLBaseOperation.h"
#include "Utils/VLOperationManager.h"
#include "media/VLMedia.h"
#include "platform/notification_center.h"

// Update codes of didMediaTaskFinished.
enum VLMediaUpdateCode : int32_t {
  kMediaListLoaded = 1,
  kMediaExportFinished = 2,
  kMediaImportFinished = 3,
  kMediaDeleteFinished = 4,
  kMediaReportAdded = 5,
  kMediaReportThumbnail = 6,
};

class VLMediaManagerDelegate {
 public:
  virtual ~VLMediaManagerDelegate() = default;
  virtual void didMediaTaskFinished(int32_t code, const platform::Value& object) = 0;
  // A task's question; the receiver stores the answer in the task, then signals semaphore.
  // Answer false from respondsToShowConfirmInfo to opt out (the task is then cancelled).
  virtual bool respondsToShowConfirmInfo() const { return true; }
  virtual void showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore,
                               const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
    (void)semaphore;
    (void)task;
    (void)object;
  }
};

class VLMediaManagerProgresDelegate {
 public:
  virtual ~VLMediaManagerProgresDelegate() = default;
  virtual void updateProgress(float progress, int64_t total) = 0;
};

class VLGetMediaDataTask;
class VLGetMediaThumbnailTask;
class VLAddMediaTask;
class VLExportMediaTask;
class VLDeleteMediaTask;

class VLMediaManager : public VLOperationDelegate, public std::enable_shared_from_this<VLMediaManager> {
 public:
  // The shared catalogue; sets the current media type (1..4, or 5 for the all-types load).
  static std::shared_ptr<VLMediaManager> manager(int32_t mediaType);
  // The shared catalogue, the current type left as it is.
  static std::shared_ptr<VLMediaManager> sharedManager();

  int32_t mediaType() const;
  void setMediaType(int32_t type);

  std::shared_ptr<VLMediaManagerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<VLMediaManagerDelegate>& delegate);
  std::shared_ptr<VLMediaManagerProgresDelegate> progressDelegate() const;
  // Never changes the current media type.
  void setProgressDelegate(const std::shared_ptr<VLMediaManagerProgresDelegate>& delegate);

  // Snapshots of the lists (the records themselves are shared).
  VLMedia::List getCameraPictures() const;
  VLMedia::List getScreenShotPictures() const;
  VLMedia::List getWallPaperPictures() const;
  VLMedia::List getOtherDirPictures() const;
  VLMedia::List getAllPictures() const;
  VLMedia::List getCameraVideos() const;
  VLMedia::List getOtherDirVideos() const;
  VLMedia::List getAllVideos() const;
  VLMedia::List getAudioes() const;
  VLMedia::List getDocuments() const;
  // The list of a category number (1..6); empty for any other number.
  VLMedia::List listForCatalog(int32_t catalog) const;
  size_t cameraPictureCount() const;
  size_t screenShotPictureCount() const;
  size_t wallPaperPictureCount() const;
  size_t otherDirPictureCount() const;
  size_t cameraVideoCount() const;
  size_t otherVideoCount() const;

  // Category of a picture folder (1..4) and of a video folder (5 or 6).
  static int32_t pictureCatalogForDir(std::string_view dir);
  static int32_t videoCatalogForDir(std::string_view dir);

  VLMedia::Ptr getSingleMediaRecord(const std::string& mId, int32_t type) const;
  void addSingleMediaRecord(const VLMedia::Ptr& media);
  void removeSingleMediaRecord(const std::string& mId, int32_t type);
  void saveAllMedia(int32_t type, const VLMedia::List& records);
  // Stores the list a page's load brought (none when it was cut short: the type's store is
  // emptied). The phone makes its list at some moment of the load and reports media added
  // after it, so new-media reports that came while the load ran are kept when the list lacks
  // them, unless their record was removed since.
  void saveLoadedMedia(int32_t type, const std::shared_ptr<VLBaseOperation>& load,
                       const std::optional<VLMedia::List>& records);

  // Report handling (on the main thread; the notification observers marshal there).
  void assembleAddRecord(const VLMedia::Ptr& media);
  void assembleUpdateRecord(const VLMedia::Ptr& media);

  // Tasks; each is queued on the shared serial queue (except an unqueued export) and returned.
  std::shared_ptr<VLAddMediaTask> addMedias(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& toPath, int32_t catalog);
  std::shared_ptr<VLExportMediaTask> exportMedias(const VLMedia::List& medias, const std::string& path, bool folder);
  std::shared_ptr<VLExportMediaTask> exportMedia(const VLMedia::Ptr& media, int32_t action, bool queued = true);
  std::shared_ptr<VLDeleteMediaTask> deleteMedias(const VLMedia::List& medias);
  std::shared_ptr<VLGetMediaDataTask> getAllMediaInfoSync();
  // Blocks until the four lists are loaded and stored; only with the current type 5.
  void getAllTypeMediaInfoSync();
  std::shared_ptr<VLGetMediaThumbnailTask> getThumbnail(const VLMedia::Ptr& media);
  // Asks the phone to make the missing thumbnails of these records first.
  static void priorLostThumbnails(const VLMedia::List& medias);

  // Sends an update code to the delegate on the main queue (looked up again there).
  void sendMessageUpdateUI(int32_t code, const platform::Value& object);

  // VLOperationDelegate
  void taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) override;
  void taskProgres(float progress, std::int64_t total) override;
  void taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore, const std::shared_ptr<VLBaseOperation>& task,
                   const platform::Value& object) override;

  VLMediaManager();
  ~VLMediaManager() override;

 private:
  struct Store;
  void startObserving();
  void resetStoreLocked(int32_t type);
  void addLocked(const VLMedia::Ptr& media);
  VLMedia::Ptr findLocked(const std::string& mId, int32_t type) const;
  // Room for a list of count records of a type, before it is stored.
  void reserveLocked(int32_t type, size_t count);
  void applyPendingThumbnailsLocked(int32_t type);
  void storeListLocked(int32_t type, const VLMedia::List& records);

  mutable std::recursive_mutex mutex_;
  int32_t mediaType_ = 1;
  std::weak_ptr<VLMediaManagerDelegate> delegate_;
  std::weak_ptr<VLMediaManagerProgresDelegate> progressDelegate_;
  VLOperationManager* operationManager_ = nullptr;

  // A type's records by id. The nodes come from one growing buffer that is dropped whole when
  // the type's list is replaced, so a list of tens of thousands of records costs a few
  // allocations rather than one per record (a removed record's node stays until then).
  struct IdIndex {
    IdIndex() = default;
    // Room for `expected` records in the first buffer.
    explicit IdIndex(size_t expected);
    std::pmr::monotonic_buffer_resource nodes;
    std::pmr::unordered_map<std::string, VLMedia::Ptr> map{&nodes};
  };
  std::unique_ptr<IdIndex> m_mapPictureRecord = std::make_unique<IdIndex>();
  VLMedia::List m_vecCamera, m_vecscreenshots, m_vecwallpaper, m_vecotherdir, m_vecAllPics;
  std::unique_ptr<IdIndex> m_mapVideoRecord = std::make_unique<IdIndex>();
  VLMedia::List m_vecCameraVideo, m_vecOtherVideo, m_vecAllVideos;
  std::unique_ptr<IdIndex> m_mapAudioRecord = std::make_unique<IdIndex>();
  VLMedia::List m_vecAudio;
  std::unique_ptr<IdIndex> m_mapDocuments = std::make_unique<IdIndex>();
  VLMedia::List m_vecDocuments;
  // Thumbnail paths reported for records not stored yet, by (type, id); applied when their
  // list arrives.
  std::map<std::pair<int32_t, std::string>, std::string> pendingThumbnails_;
  // By type: the page loads under way, and the records that new-media reports added while one
  // was (dropped once none is).
  struct LoadWatch {
    std::vector<std::weak_ptr<VLBaseOperation>> loads;
    VLMedia::List reported;
  };
  std::map<int32_t, LoadWatch> loadWatch_;

  platform::ObserverToken addObserver_;
  platform::ObserverToken updateObserver_;
};

// Installs what the media tasks need of the device link: thumbnails pulled without a local
// path go to the data cache's memory store. Called by the catalogue on creation.
void installMediaPullCache();
