#include "filemanager/tasks/VLFileBaseTask.h"

#include "Utils/VLLog.h"
#include "devicelink/VLDevice.h"

std::shared_ptr<VLFileTaskDelegate> VLFileBaseTask::fileDelegate() const {
  std::lock_guard lock(semMutex_);
  return fileDelegate_.lock();
}

void VLFileBaseTask::setFileDelegate(const std::shared_ptr<VLFileTaskDelegate>& delegate) {
  std::lock_guard lock(semMutex_);
  fileDelegate_ = delegate;
}

std::optional<VLFileError> VLFileBaseTask::checkStatus() {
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
    copy.swap(semList_);
  }
  for (auto& s : copy) s->signal();
}

size_t VLFileBaseTask::semaphoreCount() const {
  std::lock_guard lock(semMutex_);
  return semList_.size();
}

void VLFileBaseTask::callFinishDelegateWithResult(const VLFileTaskResult& result) {
  releaseAllSemaphore();
  {
    std::lock_guard lock(semMutex_);
    if (finished_) return;
    finished_ = true;
  }
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  if (delegate && self) delegate->taskDidFinised(self, result);
}

bool VLFileBaseTask::didFinishReport() const {
  std::lock_guard lock(semMutex_);
  return finished_;
}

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
