/*
 * Ties a task to state changes, phone removal and the installed device hooks. State changes go
 * from stateDidChange() through a dispatch on the key to one overridable method. A pull-out
 * cancels the task and then reports the removal. The device hooks are process-wide under one
 * mutex, while each task guards its key and delegate with its own.
 */
#include "Utils/VLBaseOperation.h"

#include "Utils/VLOperationManager.h"

namespace {
std::mutex gHooksMutex;
VLBaseOperationHooks& hooksStorage() {
  static auto* hooks = new VLBaseOperationHooks;
  return *hooks;
}
// Returns a copy, so the callbacks run after the lock is released and may themselves call
// installHooks() without deadlock.
VLBaseOperationHooks currentHooks() {
  std::lock_guard lock(gHooksMutex);
  return hooksStorage();
}
}  // namespace

void VLBaseOperation::installHooks(VLBaseOperationHooks hooks) {
  std::lock_guard lock(gHooksMutex);
  hooksStorage() = std::move(hooks);
}

VLBaseOperation::VLBaseOperation() {
  // The handler holds no reference: it takes one for the call, and skips a task that is
  // already being destroyed.
  pullOutObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      kDEVICE_PULLOUT_NOTIFICATION, [this](const platform::Notification& n) {
        auto self = sharedSelf();
        if (self) self->devicePullOut(n);
      });
}

VLBaseOperation::~VLBaseOperation() {
  // Waits for a pull-out handler running on another thread to return.
  pullOutObserver_.remove();
}

std::shared_ptr<VLDevice> VLBaseOperation::device() const {
  auto hooks = currentHooks();
  return hooks.authDevice ? hooks.authDevice() : nullptr;
}

void VLBaseOperation::devicePullOut(const platform::Notification& notification) {
  const platform::Value& object = notification.object;
  bool removed = object.empty();
  if (!removed) {
    auto hooks = currentHooks();
    removed = hooks.isRemovedDevice && hooks.isRemovedDevice(object);
  }
  if (!removed) return;
  // Cancelling comes first, so an override of taskDeviceRemoved() runs when the cancel has already
  // been requested.
  cancel();
  taskDeviceRemoved();
}

void VLBaseOperation::cancel() { platform::Operation::cancel(); }

void VLBaseOperation::stateDidChange(const char* key, bool value) { observeValueForKeyPath(key, value); }

void VLBaseOperation::observeValueForKeyPath(const std::string& keyPath, bool newValue) {
  // Only a change to true counts: pausing calls taskDidPaused(), while resuming calls nothing.
  if (!newValue) return;
  if (keyPath == "isCancelled") {
    taskDidCancelled();
  } else if (keyPath == "isExecuting") {
    taskDidExecuting();
  } else if (keyPath == "isFinished") {
    taskDidFinished();
  } else if (keyPath == "isPaused") {
    taskDidPaused();
  }
}

void VLBaseOperation::enqueueWithAsync(bool async, std::function<void()> completionBlock) {
  (void)completionBlock;
  auto self = sharedSelf();
  // A task that no shared_ptr owns, or one still in its constructor, has no shared self and is
  // silently not queued.
  if (!self) return;
  if (async) {
    VLOperationManager::manager()->addConcurrentTask(self);
  } else {
    VLOperationManager::manager()->addSerialTask(self);
  }
}

std::string VLBaseOperation::threadKey() const {
  std::lock_guard lock(fieldsMutex_);
  return threadKey_;
}

void VLBaseOperation::setThreadKey(std::string key) {
  std::lock_guard lock(fieldsMutex_);
  threadKey_ = std::move(key);
}

std::shared_ptr<VLOperationDelegate> VLBaseOperation::delegate() const {
  std::lock_guard lock(fieldsMutex_);
  // The task does not keep its delegate alive. The caller gets a strong reference for as long as
  // it needs one, or null once the delegate is gone.
  return delegate_.lock();
}

void VLBaseOperation::setDelegate(const std::shared_ptr<VLOperationDelegate>& delegate) {
  std::lock_guard lock(fieldsMutex_);
  delegate_ = delegate;
}

std::shared_ptr<VLBaseOperation> VLBaseOperation::sharedSelf() {
  // The downcast holds because the pointer refers to this very object; lock() gives null where
  // shared_from_this() would throw.
  return std::static_pointer_cast<VLBaseOperation>(weak_from_this().lock());
}
