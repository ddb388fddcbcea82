/*
 * Turns asynchronous phone requests into calls that block the task's thread. A helper such as
 * listSync makes a semaphore, sends the request with a callback that fills a shared reply and
 * signals, then waits and looks at isCancelled before it uses the reply. One mutex guards the
 * semaphore list, the finish flag, the weak delegate and the serial number. It is not recursive,
 * so it is let go before the delegate is called or another locking method is entered.
 */
#include "filemanager/tasks/VLFileBaseTask.h"

#include "Utils/VLLog.h"
#include "devicelink/VLDevice.h"
#include "protocol/request/ProtoBufImpl.h"

// Null once the owner is gone; otherwise the strong reference keeps the owner alive while the
// caller uses it.
std::shared_ptr<VLFileTaskDelegate> VLFileBaseTask::fileDelegate() const {
  std::lock_guard lock(semMutex_);
  return fileDelegate_.lock();
}

void VLFileBaseTask::setFileDelegate(const std::shared_ptr<VLFileTaskDelegate>& delegate) {
  std::lock_guard lock(semMutex_);
  fileDelegate_ = delegate;
}

std::optional<VLFileError> VLFileBaseTask::checkStatus() {
  // Cancellation is looked at first, so a cancelled task does not probe the bridge, and the serial
  // number is stored only after the probe has passed.
  bool ok = !isCancelled();
  if (ok) {
    auto dev = device();
    ok = dev != nullptr && dev->isAdbShellWork();
    if (ok) setSerialno(dev->serialno());
  }
  if (ok) return std::nullopt;
  VLLOG_INFO(VLLogCommon, "checkStatus :连接不正常时,结束进程，返回");
  cancel();
  releaseAllSemaphore();
  return VLFileError::errorWithCode(kVLFileErrorCannotRun);
}

std::shared_ptr<platform::Semaphore> VLFileBaseTask::createNewSem() {
  auto sem = std::make_shared<platform::Semaphore>(0);
  {
    std::lock_guard lock(semMutex_);
    semList_.push_back(sem);
  }
  // A cancel that came before the semaphore was listed released nothing for it.
  if (isCancelled()) sem->signal();
  return sem;
}

void VLFileBaseTask::releaseAllSemaphore() {
  std::vector<std::shared_ptr<platform::Semaphore>> copy;
  {
    std::lock_guard lock(semMutex_);
    // Swapping under the lock means two releases at once cannot both signal the same entry, and
    // woken threads find the mutex free.
    copy.swap(semList_);
  }
  for (auto& s : copy) s->signal();
}

size_t VLFileBaseTask::semaphoreCount() const {
  std::lock_guard lock(semMutex_);
  return semList_.size();
}

void VLFileBaseTask::callFinishDelegateWithResult(const VLFileTaskResult& result) {
  bool first = false;
  {
    std::lock_guard lock(semMutex_);
    // Test and set happen under one lock, so of two threads that finish together one sees first as
    // true. The other skips the delegate but still releases the semaphores.
    first = !finished_;
    finished_ = true;
  }
  if (first) {
    auto delegate = fileDelegate();
    auto self = sharedSelf();
    if (delegate && self) delegate->taskDidFinised(self, result);
  }
  // Only now may the task's thread go on: an end report delivered from another thread (the
  // phone's report of a copy or a search) has reached the owner before the task counts as done.
  releaseAllSemaphore();
}

bool VLFileBaseTask::didFinishReport() const {
  std::lock_guard lock(semMutex_);
  return finished_;
}

// The result says whether the task is still wanted, not whether the request succeeded. A cancel
// that lands between the check and the wait still wakes it, because the release signals the listed
// semaphore.
bool VLFileBaseTask::waitSem(const std::shared_ptr<platform::Semaphore>& sem) {
  if (!isCancelled()) sem->wait();
  return !isCancelled();
}

bool VLFileBaseTask::askQuestion(const VLFileQuestion& question) {
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  if (!delegate || !self || !delegate->answersConfirm() || isCancelled()) return false;
  auto sem = createNewSem();
  delegate->taskConfirm(sem, self, question);
  return waitSem(sem);
}

void VLFileBaseTask::taskDeviceRemoved() {
  // Cancel comes before the release: a thread woken by the release must find isCancelled true, or
  // it would take the wake-up for an answer.
  cancel();
  releaseAllSemaphore();
}

void VLFileBaseTask::taskDidCancelled() { releaseAllSemaphore(); }

std::string VLFileBaseTask::serialno() const {
  std::lock_guard lock(semMutex_);
  return serialno_;
}

void VLFileBaseTask::setSerialno(std::string serial) {
  std::lock_guard lock(semMutex_);
  serialno_ = std::move(serial);
}

// One listing request, waited for; take(answer, reply) fills the reply from the answer while
// it is handed over.
template <typename Reply, typename Take>
Reply VLFileBaseTask::waitForListing(const std::string& path, bool recursively, bool subFileInfo, bool toself,
                                     bool registerChange, int32_t mask, Take take,
                                     std::shared_ptr<FileRecordSink> sink) {
  // Shared with the callback, which may still run after a cancel has ended the wait and this call
  // has returned.
  auto reply = std::make_shared<Reply>();
  auto sem = createNewSem();
  ProtoBufImpl::sharedInstance().FileInfoRequest(
      path, recursively, subFileInfo, toself, registerChange, mask,
      [reply, sem, take](FileListResult&& r, int32_t, const ProtoError& e) {
        if (!e) {
          // The state is read before take moves the answer away. On an error both are skipped and
          // the state stays -1.
          reply->state = r.state;
          take(std::move(r), *reply);
        }
        sem->signal();
      },
      std::move(sink));
  waitSem(sem);
  // After a cancel the callback may still be writing to the reply, so an empty one is returned
  // instead of reading it.
  if (isCancelled()) return Reply{};
  return std::move(*reply);  // the reply block has signalled: nothing writes it any more
}

VLFileBaseTask::ListReply VLFileBaseTask::listSync(const std::string& path, bool recursively, bool subFileInfo,
                                                   bool toself, bool registerChange, int32_t mask) {
  return waitForListing<ListReply>(path, recursively, subFileInfo, toself, registerChange, mask,
                                   [](FileListResult&& r, ListReply& out) { out.result = std::move(r); });
}

VLFileBaseTask::FileListReply VLFileBaseTask::listFilesSync(const std::string& path, bool recursively,
                                                            bool registerChange) {
  // The answer's records become VLFile records as the answer is read.
  auto records = std::make_shared<VLFileListBuilder>();
  // The same builder is passed twice: as the sink that receives the records, and inside the lambda
  // that collects the finished list.
  return waitForListing<FileListReply>(
      path, recursively, false, false, registerChange, kFileListAll,
      [records](FileListResult&&, FileListReply& out) { out.files = records->finish(); }, records);
}

std::optional<DeviceInfoDict> VLFileBaseTask::deviceInfoSync() {
  auto info = std::make_shared<std::optional<DeviceInfoDict>>();
  auto sem = createNewSem();
  ProtoBufImpl::sharedInstance().getDeviceInfoWithBlock(
      [info, sem](const DeviceInfoDict& d, int32_t, const ProtoError& e) {
        if (!e) *info = d;
        sem->signal();
      });
  waitSem(sem);
  if (isCancelled()) return std::nullopt;
  return *info;
}

int32_t VLFileBaseTask::deleteSync(const std::string& path, int64_t taskId, std::vector<std::string>* failPaths,
                                   bool afterCancel) {
  struct Reply {
    int32_t state = -1;
    std::vector<std::string> fail;
  };
  auto reply = std::make_shared<Reply>();
  // The request API completes every request (answer, drop or time-out), so a private wait ends.
  auto sem = afterCancel ? std::make_shared<platform::Semaphore>(0) : createNewSem();
  ProtoBufImpl::sharedInstance().DeleteFileRequest(path, false, taskId,
                                                   [reply, sem](const DeleteFileResult& r, int32_t, const ProtoError& e) {
                                                     if (!e) {
                                                       reply->state = r.state;
                                                       reply->fail = r.fail_paths;
                                                     }
                                                     sem->signal();
                                                   });
  // A plain wait, because waitSem would return at once on a cancelled task and cut the clean-up
  // short. Without afterCancel a cancel still ends it, as the semaphore is then a listed one.
  sem->wait();
  if (!afterCancel && isCancelled()) return -1;
  // Appended, not replaced, so a caller can gather the failures of several deletes in one list.
  if (failPaths) failPaths->insert(failPaths->end(), reply->fail.begin(), reply->fail.end());
  return reply->state;
}
