#pragma once
// The base of every task: a cancellable operation that runs on one of the shared queues of
// VLOperationManager. It turns its own state changes into hooks for subclasses and cancels
// itself when the connected phone is pulled out ("DEVICE_PULLOUT_NOTIFICATION").
//
// Tasks are always owned by std::shared_ptr (make them with std::make_shared).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Utils/VLDeviceNotifications.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/operation_queue.h"

class VLDevice;
class VLBaseOperation;

// The delegate of a task. Every callback is optional (the defaults do nothing).
class VLOperationDelegate {
 public:
  virtual ~VLOperationDelegate() = default;
  // The task is done; object is its result.
  virtual void taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
    (void)task;
    (void)object;
  }
  // Progress of the task.
  virtual void taskProgres(float progress, std::int64_t total) {
    (void)progress;
    (void)total;
  }
  // The task needs the user's decision about object. It waits on semaphore on its worker thread
  // until the delegate has asked the user (on the main thread) and signalled it.
  virtual void taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore,
                           const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
    (void)semaphore;
    (void)task;
    (void)object;
  }
};

// What the base needs from the device link and the phone protocol, which sit above this
// library. They install these at start-up; until then there is no authenticated device and a
// pull-out notification only cancels tasks when it carries no device.
struct VLBaseOperationHooks {
  // The device of the current authenticated connection, or null (ProtoBufImpl getAuthDeviceSN).
  std::function<std::shared_ptr<VLDevice>()> authDevice;
  // Whether a pull-out notification's object is a device whose connectingRemove flag is set.
  std::function<bool(const platform::Value& object)> isRemovedDevice;
};

class VLBaseOperation : public platform::Operation {
 public:
  static void installHooks(VLBaseOperationHooks hooks);

  // Starts observing "DEVICE_PULLOUT_NOTIFICATION".
  VLBaseOperation();
  // Stops observing; never fails.
  ~VLBaseOperation() override;

  // The device of the current authenticated connection, read anew each time; null when none.
  virtual std::shared_ptr<VLDevice> device() const;
  // The handler of "DEVICE_PULLOUT_NOTIFICATION": without an object, or with a device whose
  // connectingRemove flag is set, cancels the task and calls taskDeviceRemoved(); otherwise
  // does nothing.
  virtual void devicePullOut(const platform::Notification& notification);

  // Hooks, empty here.
  virtual void taskDeviceRemoved() {}
  virtual void taskDidCancelled() {}
  virtual void taskDidExecuting() {}
  virtual void taskDidFinished() {}
  virtual void taskDidPaused() {}

  // The platform's cancel, nothing more.
  void cancel() override;

  // The state observer: for "isCancelled", "isExecuting", "isFinished" and "isPaused" turning
  // true, calls the matching hook; other keys and changes to false are ignored.
  virtual void observeValueForKeyPath(const std::string& keyPath, bool newValue);

  // Adds the task to the concurrent queue (async) or the serial queue; the block is not used.
  void enqueueWithAsync(bool async, std::function<void()> completionBlock);

  std::string threadKey() const;
  void setThreadKey(std::string key);
  std::shared_ptr<VLOperationDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<VLOperationDelegate>& delegate);

  // This task as a shared pointer (null while it is being made or destroyed).
  std::shared_ptr<VLBaseOperation> sharedSelf();

 protected:
  void stateDidChange(const char* key, bool value) override;

 private:
  mutable std::mutex fieldsMutex_;
  std::string threadKey_;
  std::weak_ptr<VLOperationDelegate> delegate_;
  platform::ObserverToken pullOutObserver_;
};
