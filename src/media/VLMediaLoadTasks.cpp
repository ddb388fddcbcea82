/*
 * Fetches media lists and single thumbnails from the phone as tasks. The list request answers
 * through a callback, so main() waits for it and stores the list under a lock, from where
 * taskDidFinished() hands it to the delegate. A thumbnail task notes its path with the operation
 * manager while it runs, pulls only what the cache lacks and then signals the record.
 */
#include "media/VLMediaLoadTasks.h"

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "Utils/VLOperationManager.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "protocol/request/ProtoBufImpl.h"

std::optional<VLMedia::List> VLGetMediaDataTask::medias() const {
  std::lock_guard lock(mutex_);
  return medias_;
}

void VLGetMediaDataTask::main() {
  // Held by shared pointers because the answer may come after the wait has ended; the callback
  // then still writes to live memory.
  auto result = std::make_shared<std::optional<VLMedia::List>>();
  auto resultMutex = std::make_shared<std::mutex>();
  const int32_t type = mediaType;
  waitForPhone([&](std::function<void()> done) {
    ProtoBufImpl::sharedInstance().MediaDataRequest(
        type, true, [result, resultMutex, done](std::vector<ProtoMediaInfo>&& infos, int32_t, const ProtoError& e) {
          if (!e) {
            VLMedia::List list = VLMedia::fromProtoList(std::move(infos));
            std::lock_guard lock(*resultMutex);
            *result = std::move(list);
          }
          done();
        });
  });
  std::lock_guard lock(*resultMutex);
  if (isCancelled()) return;  // a cut-short load stores no list
  std::lock_guard mine(mutex_);
  medias_ = std::move(*result);
  VLLOG_INFO(VLLogMedia, "media list of type %d: %ld items", type,
             static_cast<long>(medias_ ? medias_->size() : 0));
}

void VLGetMediaDataTask::taskDidFinished() {
  auto d = delegate();
  if (!d) return;
  auto list = medias();
  // An empty value means that no list came, which differs from a list with no items.
  d->taskDidFinised(sharedSelf(), list ? platform::Value(*list) : platform::Value());
}

bool VLGetMediaThumbnailTask::checkThumbnailTask() const {
  if (isCancelled() || !media) return false;
  auto path = media->thumbPath();
  if (!path || path->empty()) return false;
  return !VLCacheManager::isExistCacheByRemotePath(*path);
}

void VLGetMediaThumbnailTask::taskDidExecuting() {
  auto path = media ? media->thumbPath() : std::nullopt;
  // Kept in the task so that taskDidFinished() removes the same path that was added, even if the
  // record's path changes meanwhile.
  path_ = path.value_or("");
  if (!path_.empty()) VLOperationManager::manager()->addThumbnailTaskPath(path_);
}

void VLGetMediaThumbnailTask::taskDidFinished() {
  if (!path_.empty()) VLOperationManager::manager()->removeThumbnailTaskPath(path_);
}

void VLGetMediaThumbnailTask::main() {
  if (!checkThumbnailTask()) return;
  bindCancelKey();
  const std::string path = *media->thumbPath();
  const std::string serial = deviceSerial();
  int32_t rc = VLADBCommunication::pull(path, "", serial);
  // A thumbnail above the size limit is skipped for good: the tile keeps its placeholder.
  if (rc != 0 && rc != kVLPullTooLarge && !isCancelled()) rc = VLADBCommunication::pull(path, "", serial);
  if (rc != 0) {
    VLLOG_ERROR(VLLogMedia, "thumbnail pull failed: %s", path.c_str());
    return;
  }
  auto record = media;
  // The block holds the record itself, so the task may be gone before it runs.
  platform::mainQueue()->async([record] { record->raiseThumbLoad(); });
}
