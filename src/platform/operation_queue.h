#pragma once
// Operations and operation queues.
//
// An operation moves from ready to executing to finished; it may be cancelled at any point.
// Cancelling only sets a flag: the work polls isCancelled() and stops by itself. An operation
// cancelled before it started is retired by its queue without running its work; its
// "isFinished" change and completion block still happen.
//
// A queue runs up to maxConcurrentOperationCount() operations at once, each on its own thread
// (operations may block for a long time waiting for the user or the phone), starting ready
// operations in the order they were added. An operation is ready when it is cancelled or when
// every operation it depends on has finished; dependencies may cross queues.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Keys of the state changes reported to Operation::stateDidChange().
inline constexpr const char* kOperationIsExecuting = "isExecuting";
inline constexpr const char* kOperationIsFinished = "isFinished";
inline constexpr const char* kOperationIsCancelled = "isCancelled";

class OperationQueue;
struct OperationQueueCore;  // internal

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the operation on the calling thread: main() unless it is cancelled, then the finished
  // state, the completion block and the wake-up of the operations that depend on it. Runs at
  // most once; queues call it.
  void start();
  // Sets the cancelled flag (reported once as "isCancelled", always before "isFinished"). No
  // effect once finished.
  virtual void cancel();

  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  // Cancelled, or every dependency has finished.
  bool isReady() const;

  // This operation will not start before op has finished (unless this one is cancelled).
  void addDependency(const std::shared_ptr<Operation>& op);
  void removeDependency(const std::shared_ptr<Operation>& op);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  // Called once, after the operation has finished (also when it was retired without running),
  // on the thread that finished it. Released after it ran.
  void setCompletionBlock(std::function<void()> block);
  // Blocks until the operation has finished and its finished hooks and completion block have
  // returned. (Not from inside those.)
  void waitUntilFinished() const;

 protected:
  // The work. Long work should poll isCancelled() and return early.
  virtual void main() {}
  // Reports a state change with its new value, on the thread where it happened, with no lock
  // held: "isCancelled" (yes, on the cancelling thread), "isExecuting" (yes, then no, on the
  // running thread) and "isFinished" (yes, on the finishing thread).
  virtual void stateDidChange(const char* key, bool value);

 private:
  friend class OperationQueue;
  friend struct OperationQueueCore;
  void wakeQueue();

  mutable std::mutex mutex_;
  mutable std::condition_variable finishedCv_;
  bool started_ = false;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool cancelReporting_ = false;  // cancel() is reporting "isCancelled" right now
  bool retired_ = false;  // finished, and its hooks and completion block have returned
  bool enqueued_ = false;
  std::vector<std::shared_ptr<Operation>> dependencies_;
  std::vector<std::weak_ptr<Operation>> dependents_;
  std::function<void()> completion_;
  std::weak_ptr<OperationQueueCore> queue_;  // the queue it was added to, while it is there
};

// An operation whose work is a function. The function may take the operation, to poll
// isCancelled().
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(std::function<void()> body);
  explicit BlockOperation(std::function<void(Operation&)> body);

 protected:
  void main() override;

 private:
  std::function<void(Operation&)> body_;
};

class OperationQueue {
 public:
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;  // a few per processor

  explicit OperationQueue(int maxConcurrentOperationCount = kDefaultMaxConcurrentOperationCount,
                          std::string name = {});
  // Cancels every operation and waits until all have finished.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Adds the operation; false (and nothing done) when it is null, already in a queue, started
  // or finished.
  bool addOperation(const std::shared_ptr<Operation>& op);
  std::shared_ptr<Operation> addOperationWithBlock(std::function<void()> block);
  // Cancels every operation in the queue, waiting or running.
  void cancelAllOperations();
  // Blocks until every operation in the queue has finished (from inside one of the queue's own
  // operations: every other one).
  void waitUntilAllOperationsAreFinished();

  // Operations not yet finished, waiting ones in the order they were added, then running ones.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  int maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int count);
  const std::string& name() const { return name_; }

  // The queue whose operation the calling thread is running, or null.
  static OperationQueue* current();

 private:
  std::string name_;
  std::shared_ptr<OperationQueueCore> core_;
};

}  // namespace platform
