/*
 * Gives the media tasks their blocking waits: for the phone with a time limit, for the user
 * without one, and for a plain pause. The first two install a fresh semaphore, which releaseWait
 * signals when the task is cancelled or its device goes. The semaphore is installed before the
 * cancel flag is read again, so a cancel that came earlier is seen and a later one finds something
 * to signal.
 */
#include "media/VLMediaTask.h"

#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"

namespace {
std::atomic<int64_t> gPhoneWaitMs{120000};
}

void VLMediaTask::setPhoneWaitLimit(std::chrono::milliseconds limit) { gPhoneWaitMs = limit.count(); }
std::chrono::milliseconds VLMediaTask::phoneWaitLimit() { return std::chrono::milliseconds(gPhoneWaitMs.load()); }

std::shared_ptr<platform::Semaphore> VLMediaTask::semaphore() const {
  std::lock_guard lock(semMutex_);
  return semaphore_;
}

void VLMediaTask::setSemaphore(std::shared_ptr<platform::Semaphore> s) {
  std::lock_guard lock(semMutex_);
  semaphore_ = std::move(s);
}

void VLMediaTask::releaseWait() {
  if (auto s = semaphore()) s->signal();
  std::lock_guard lock(pauseMutex_);
  pauseCv_.notify_all();
}

void VLMediaTask::taskDeviceRemoved() { releaseWait(); }

void VLMediaTask::taskDidCancelled() {
  if (!threadKey().empty()) VLADBCommunication::cancelCurrentCmd(threadKey());
  releaseWait();
}

std::string VLMediaTask::deviceSerial() const {
  auto d = device();
  return d ? d->serialno() : std::string();
}

bool VLMediaTask::waitForPhone(const std::function<void(std::function<void()> done)>& send) {
  auto sem = std::make_shared<platform::Semaphore>(0);
  // Tells a real answer from a wait ended by a release or the time limit; both objects are shared
  // with the completion, which may still run after this method has returned.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  setSemaphore(sem);
  if (!isCancelled()) {
    send([sem, answered] {
      answered->store(true);
      sem->signal();
    });
    sem->waitFor(phoneWaitLimit());
  }
  setSemaphore(nullptr);
  return answered->load();
}

void VLMediaTask::ask(const platform::UserInfo& question) {
  auto d = delegate();
  if (!d || isCancelled()) return;
  auto sem = std::make_shared<platform::Semaphore>(0);
  setSemaphore(sem);
  if (!isCancelled()) {
    d->taskConfirm(sem, sharedSelf(), platform::Value(question));
    sem->wait();
  }
  setSemaphore(nullptr);
}

void VLMediaTask::pause(double seconds) {
  std::unique_lock lock(pauseMutex_);
  pauseCv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return isCancelled(); });
}

void VLMediaTask::bindCancelKey() {
  if (threadKey().empty()) setThreadKey(VLADBCommunication::bindCancelKeyForCurrentThread());
}
