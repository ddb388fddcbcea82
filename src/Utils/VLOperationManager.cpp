/*
 * Routes operations to six shared queues, where each add method decides what is cancelled or
 * reordered before the new operation goes in. The three file methods first cancel the searches,
 * and a new listing also replaces older listings. Thumbnail requests pass through a small ring
 * that makes older waiting work depend on newer work. The ring and the list of thumbnail paths
 * each have their own mutex, and no method takes both.
 */
#include "Utils/VLOperationManager.h"

#include <algorithm>

VLOperationManager* VLOperationManager::manager() {
  static auto* instance = new VLOperationManager;
  return instance;
}

VLOperationManager::VLOperationManager() { lastAddedOperations_.reserve(kRingSize); }

void VLOperationManager::addConcurrentTask(const OperationPtr& op) { concurrentQueue_.addOperation(op); }

void VLOperationManager::addSerialTask(const OperationPtr& op) { serialQueue_.addOperation(op); }

void VLOperationManager::addFileSerialTask(const OperationPtr& op) {
  fileSearchSerialQueue_.cancelAllOperations();
  fileSerialQueue_.addOperation(op);
}

void VLOperationManager::addFileSearchSerialTask(const OperationPtr& op) {
  fileSearchSerialQueue_.cancelAllOperations();
  fileSearchSerialQueue_.addOperation(op);
}

void VLOperationManager::addFileGetListSerialTask(const OperationPtr& op) {
  fileSearchSerialQueue_.cancelAllOperations();
  fileGetListSerialQueue_.cancelAllOperations();
  fileGetListSerialQueue_.addOperation(op);
}

void VLOperationManager::addGetThumbnailTask(const OperationPtr& op) {
  if (!op) return;
  std::lock_guard lock(ringMutex_);
  // While the ring fills, addIndex_ advances with its size and wraps to 0 just as it becomes full,
  // so from then on it points at the oldest entry. With A, B, C and D stored, E finds A in slot 0,
  // makes A wait for E and takes the slot; F then meets B.
  if (lastAddedOperations_.size() >= kRingSize) {
    auto& slot = lastAddedOperations_[static_cast<std::size_t>(addIndex_)];
    if (slot && !slot->isExecuting() && !slot->isCancelled()) {
      slot->addDependency(op);  // the older task waits for the newer one
    }
    slot = op;
  } else {
    lastAddedOperations_.push_back(op);
  }
  if (++addIndex_ > static_cast<std::int64_t>(kRingSize) - 1) addIndex_ = 0;
  // Queued after the dependency is set and still under the lock, so concurrent callers enter the
  // queue in ring order.
  thumbnailTaskQueue_.addOperation(op);
}

void VLOperationManager::addThumbnailTaskPath(const std::string& path) {
  std::lock_guard lock(thumbnailListMutex_);
  thumbnailTaskList_.push_back(path);
}

void VLOperationManager::removeThumbnailTaskPath(const std::string& path) {
  std::lock_guard lock(thumbnailListMutex_);
  auto& v = thumbnailTaskList_;
  v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

bool VLOperationManager::isExitedThumbnailTask(const std::optional<std::string>& path) {
  if (!path || path->empty()) return true;
  std::lock_guard lock(thumbnailListMutex_);
  return std::find(thumbnailTaskList_.begin(), thumbnailTaskList_.end(), *path) != thumbnailTaskList_.end();
}

// Searches and listings go on, as their two queues are not touched here.
void VLOperationManager::cancelAllOperations() {
  concurrentQueue_.cancelAllOperations();
  serialQueue_.cancelAllOperations();
  fileSerialQueue_.cancelAllOperations();
  thumbnailTaskQueue_.cancelAllOperations();
}

void VLOperationManager::cancelConcurrentOperations() { concurrentQueue_.cancelAllOperations(); }

void VLOperationManager::cancelSerialOperations() { serialQueue_.cancelAllOperations(); }

void VLOperationManager::cancelFileTasksIf(const std::function<bool(const platform::Operation&)>& match) {
  for (auto& op : fileSerialQueue_.operations()) {
    if (match(*op)) op->cancel();
  }
}

std::vector<std::string> VLOperationManager::thumbnailTaskList() const {
  // The copy is taken under the lock, so a caller can walk it while tasks add and remove paths.
  std::lock_guard lock(thumbnailListMutex_);
  return thumbnailTaskList_;
}

std::vector<VLOperationManager::OperationPtr> VLOperationManager::lastAddedOperations() const {
  std::lock_guard lock(ringMutex_);
  return lastAddedOperations_;
}

std::int64_t VLOperationManager::addIndex() const {
  std::lock_guard lock(ringMutex_);
  return addIndex_;
}
