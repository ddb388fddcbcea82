#pragma once
// The six shared task queues and the rules for adding to them.
//
//   queue                   width  what runs there
//   concurrentQueue           5    media list loading (asynchronous form)
//   serialQueue               1    media list loading (synchronous form), media delete/import/export
//   fileSerialQueue           1    every file task but listing and search, and the cancel requests
//   fileSearchSerialQueue     1    file search
//   fileGetListSerialQueue    1    folder listing
//   thumbnailTaskQueue        4    media thumbnails (newest requests first, see addGetThumbnailTask)

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/operation_queue.h"

class VLOperationManager {
 public:
  using OperationPtr = std::shared_ptr<platform::Operation>;

  // The shared instance, made on first use and never destroyed.
  static VLOperationManager* manager();

  void addConcurrentTask(const OperationPtr& op);
  void addSerialTask(const OperationPtr& op);
  // Cancels every file search, then adds op to the file queue.
  void addFileSerialTask(const OperationPtr& op);
  // Cancels every file search, then adds op as the new search.
  void addFileSearchSerialTask(const OperationPtr& op);
  // Cancels every file search and every listing queued or running, then adds op.
  void addFileGetListSerialTask(const OperationPtr& op);
  // Adds a thumbnail task so that it runs before the task added four additions earlier, if
  // that one is still waiting.
  void addGetThumbnailTask(const OperationPtr& op);

  // Phone paths of the thumbnails whose task runs.
  void addThumbnailTaskPath(const std::string& path);
  // Removes every entry equal to path.
  void removeThumbnailTaskPath(const std::string& path);
  // True when the path is absent (none or empty) or listed; false otherwise.
  bool isExitedThumbnailTask(const std::optional<std::string>& path);

  // Cancels every task of the concurrent, serial, file and thumbnail queues, in that order.
  void cancelAllOperations();
  void cancelConcurrentOperations();
  void cancelSerialOperations();
  // Cancels each task of the file queue that is a T (or derived from it).
  template <typename T>
  void cancelAllFileTask() {
    cancelFileTasksIf([](const platform::Operation& op) { return dynamic_cast<const T*>(&op) != nullptr; });
  }
  void cancelFileTasksIf(const std::function<bool(const platform::Operation&)>& match);

  platform::OperationQueue& concurrentQueue() { return concurrentQueue_; }
  platform::OperationQueue& serialQueue() { return serialQueue_; }
  platform::OperationQueue& fileSerialQueue() { return fileSerialQueue_; }
  platform::OperationQueue& fileSearchSerialQueue() { return fileSearchSerialQueue_; }
  platform::OperationQueue& fileGetListSerialQueue() { return fileGetListSerialQueue_; }
  platform::OperationQueue& thumbnailTaskQueue() { return thumbnailTaskQueue_; }
  std::vector<std::string> thumbnailTaskList() const;
  std::vector<OperationPtr> lastAddedOperations() const;
  std::int64_t addIndex() const;

  // Separate managers for tests; the system uses manager().
  VLOperationManager();
  VLOperationManager(const VLOperationManager&) = delete;
  VLOperationManager& operator=(const VLOperationManager&) = delete;

 private:
  static constexpr std::size_t kRingSize = 4;

  platform::OperationQueue concurrentQueue_{5};
  platform::OperationQueue serialQueue_{1};
  platform::OperationQueue fileSerialQueue_{1};
  platform::OperationQueue fileSearchSerialQueue_{1};
  platform::OperationQueue fileGetListSerialQueue_{1};
  platform::OperationQueue thumbnailTaskQueue_{4};

  mutable std::mutex thumbnailListMutex_;
  std::vector<std::string> thumbnailTaskList_;

  mutable std::mutex ringMutex_;
  std::vector<OperationPtr> lastAddedOperations_;
  std::int64_t addIndex_ = 0;
};
