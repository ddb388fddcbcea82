/*
 * Runs units of work on worker threads, with dependencies, cancellation and a limit on how many
 * run at once. Adding an operation puts it in the shared core's waiting list and starts threads if
 * needed; a worker moves the first ready one to the running list, calls start(), then drops it and
 * wakes the others. Finishing, cancelling or removing a dependency goes through wakeQueue() to the
 * core of the queue concerned, which looks for ready work again. The core's mutex may be held
 * while an operation's mutex is taken, so code here releases an operation's mutex before it locks
 * a core.
 */
#include "platform/operation_queue.h"

#include "platform/dispatch.h"

#include <algorithm>
#include <deque>
#include <thread>

namespace platform {

namespace {
// Set by a worker just around start(). The raw pointer stays valid there because the worker's
// lambda holds a shared_ptr to the core.
thread_local OperationQueueCore* tlsCurrentCore = nullptr;

int defaultWidth() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, and the floor covers that: 0 or
  // 1 processors give 4, 8 give 16.
  return static_cast<int>(std::max(4u, n * 2));
}
}  // namespace

// Shared between the queue, its worker threads and (weakly) its operations, so a finishing
// dependency can wake a queue safely even while that queue is being destroyed.
struct OperationQueueCore : std::enable_shared_from_this<OperationQueueCore> {
  // Cleared under the mutex when the queue is destroyed, since the core can outlive it.
  OperationQueue* owner = nullptr;
  mutable std::mutex mutex;
  std::condition_variable workCv;  // workers: something may have become ready
  std::condition_variable doneCv;  // waiters: an operation left the queue
  std::deque<std::shared_ptr<Operation>> waiting;
  std::vector<std::shared_ptr<Operation>> running;
  std::vector<std::thread> workers;
  int width = 1;
  bool stopping = false;

  // Under mutex. Takes the first ready waiting operation, if any.
  std::shared_ptr<Operation> takeReady() {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if ((*it)->isReady()) {
        auto op = std::move(*it);
        waiting.erase(it);
        return op;
      }
    }
    return nullptr;
  }

  // Under mutex. Starts workers so that every ready operation that fits the width has a thread.
  void ensureWorkers() {
    // Lowering the width can make this negative: the operations already running carry on, and no
    // new one is taken until enough have ended.
    const int slots = width - static_cast<int>(running.size());
    if (slots <= 0) return;
    int ready = 0;
    for (const auto& op : waiting) {
      if (ready >= slots) break;
      if (op->isReady()) ++ready;
    }
    // With width 4, 2 workers, 1 running and 3 ready operations, slots is 3 and idle is 1, so two
    // threads are added and the pool stops at 4.
    int idle = static_cast<int>(workers.size()) - static_cast<int>(running.size());
    while (idle < ready && static_cast<int>(workers.size()) < width) {
      workers.emplace_back([self = shared_from_this()] {
        runWorkerThreadStartHook();
        self->work();
      });
      ++idle;
    }
  }

  void wake() {
    {
      // Locking before the notify closes a gap: a worker that has just found nothing ready still
      // holds the mutex until it waits, so it cannot miss this wake-up.
      std::lock_guard lock(mutex);
      ensureWorkers();
    }
    workCv.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      std::shared_ptr<Operation> op;
      if (static_cast<int>(running.size()) < width) op = takeReady();
      if (!op) {
        // Checked only when there is nothing to take, so stopping does not make a worker drop an
        // operation it could run.
        if (stopping) return;
        workCv.wait(lock);
        continue;
      }
      // Taken and listed as running under one hold of the mutex, so operations() and the waiters
      // never see an operation missing from both lists.
      running.push_back(op);
      lock.unlock();
      tlsCurrentCore = this;
      op->start();
      tlsCurrentCore = nullptr;
      {
        std::lock_guard opLock(op->mutex_);
        // Cut before the operation leaves the running list, so a later cancel() no longer wakes
        // this queue.
        op->queue_.reset();
      }
      lock.lock();
      running.erase(std::find(running.begin(), running.end(), op));
      doneCv.notify_all();
      // A finished operation can make others ready and frees a slot.
      workCv.notify_all();
      lock.unlock();
      op.reset();  // the last reference may run a destructor: never under the lock
      lock.lock();
    }
  }
};

// --- Operation ----------------------------------------------------------------------------------

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::stateDidChange(const char*, bool) {}

void Operation::start() {
  bool skipWork;
  {
    std::lock_guard lock(mutex_);
    // Makes a second call do nothing, even while the first is still inside main().
    if (started_ || finished_) return;
    started_ = true;
    // Decided under the same lock that sets started_: a cancel() arriving later only sets the
    // flag, and main() has to poll it.
    skipWork = cancelled_;
    executing_ = !skipWork;
  }
  if (!skipWork) {
    stateDidChange(kOperationIsExecuting, true);
    main();
  }
  std::vector<std::weak_ptr<Operation>> dependents;
  std::function<void()> completion;
  {
    // A cancel reported on another thread is reported before the finish.
    std::unique_lock lock(mutex_);
    finishedCv_.wait(lock, [this] { return !cancelReporting_; });
    executing_ = false;
    finished_ = true;
    // Taken in the same locked step that sets finished_. addDependency() therefore either
    // registers before this swap and gets woken, or sees finished_ and has no need to register.
    dependents.swap(dependents_);
    completion.swap(completion_);
  }
  if (!skipWork) stateDidChange(kOperationIsExecuting, false);
  stateDidChange(kOperationIsFinished, true);
  for (auto& weak : dependents) {
    if (auto dependent = weak.lock()) dependent->wakeQueue();
  }
  if (completion) completion();
  // Frees whatever the block captured before waiters are released by retired_.
  completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    retired_ = true;
  }
  finishedCv_.notify_all();
}

void Operation::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Only the first cancel gets past this, so the change is reported once.
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    // Set together with cancelled_, so that start() holds back the finish until the hook below has
    // returned.
    cancelReporting_ = true;
  }
  stateDidChange(kOperationIsCancelled, true);
  {
    std::lock_guard lock(mutex_);
    cancelReporting_ = false;
  }
  finishedCv_.notify_all();
  wakeQueue();  // a waiting operation is now ready to be retired
}

bool Operation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Operation::isExecuting() const {
  std::lock_guard lock(mutex_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool Operation::isReady() const {
  std::vector<std::shared_ptr<Operation>> deps;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return true;
    // Copied so that no two operations' mutexes are held at once; nested locking could deadlock
    // across a chain of dependencies. With no dependencies, all_of() is true and the operation is
    // ready.
    deps = dependencies_;
  }
  return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& op) {
  // An operation depending on itself could become ready only by being cancelled.
  if (!op || op.get() == this) return;
  {
    std::lock_guard lock(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), op) != dependencies_.end()) return;
    dependencies_.push_back(op);
  }
  std::lock_guard lock(op->mutex_);
  // If op has already finished, nothing needs registering: isReady() will see that by itself. The
  // weak pointer keeps a dependent from being held alive by what it waits for.
  if (!op->finished_) op->dependents_.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation>& op) {
  if (!op) return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(dependencies_.begin(), dependencies_.end(), op);
    if (it == dependencies_.end()) return;
    dependencies_.erase(it);
  }
  // The dependency removed may have been the last unfinished one. The entry in op's dependents_
  // stays, which costs at most one extra wake-up.
  wakeQueue();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(mutex_);
  return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  completion_ = std::move(block);
}

void Operation::waitUntilFinished() const {
  std::unique_lock lock(mutex_);
  // Waits for retired_, not finished_, so it returns only after start() has run to its end.
  // Cancelling alone does not release the caller.
  finishedCv_.wait(lock, [this] { return retired_; });
}

void Operation::wakeQueue() {
  std::shared_ptr<OperationQueueCore> core;
  {
    std::lock_guard lock(mutex_);
    // Empty when the operation is in no queue or has already left it. Locking the weak pointer
    // keeps the core alive through wake().
    core = queue_.lock();
  }
  if (core) core->wake();
}

// --- BlockOperation -----------------------------------------------------------------------------

BlockOperation::BlockOperation(std::function<void()> body) {
  // An empty function leaves body_ empty, so that main() does nothing instead of calling an empty
  // std::function.
  if (body) body_ = [body = std::move(body)](Operation&) { body(); };
}

BlockOperation::BlockOperation(std::function<void(Operation&)> body) : body_(std::move(body)) {}

void BlockOperation::main() {
  // Moved to a local so that the captures are released when main() returns, even if the operation
  // itself is kept longer.
  auto body = std::move(body_);
  body_ = nullptr;
  if (body) body(*this);
}

// --- OperationQueue -----------------------------------------------------------------------------

OperationQueue::OperationQueue(int maxConcurrentOperationCount, std::string name)
    : name_(std::move(name)), core_(std::make_shared<OperationQueueCore>()) {
  core_->owner = this;
  core_->width = maxConcurrentOperationCount > 0 ? maxConcurrentOperationCount : defaultWidth();
}

OperationQueue::~OperationQueue() {
  // Cancelling makes waiting operations ready whatever they depend on, so the wait below does not
  // hang on a dependency that never finishes.
  cancelAllOperations();
  waitUntilAllOperationsAreFinished();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->owner = nullptr;
    // Swapped out so that the joins happen without the mutex, which the workers need in order to
    // see stopping and leave.
    workers.swap(core_->workers);
  }
  core_->workCv.notify_all();
  for (auto& t : workers) {
    // The queue may be destroyed by one of its own operations: that worker ends by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool OperationQueue::addOperation(const std::shared_ptr<Operation>& op) {
  if (!op) return false;
  {
    std::lock_guard lock(op->mutex_);
    if (op->enqueued_ || op->started_ || op->finished_) return false;
    // Never reset, so an operation can be accepted by one queue, once.
    op->enqueued_ = true;
    // Set before the operation is listed. If a dependency finishes in between, its wake-up finds
    // nothing, but ensureWorkers() below then sees the operation as ready.
    op->queue_ = core_;
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->waiting.push_back(op);
    core_->ensureWorkers();
  }
  core_->workCv.notify_all();
  return true;
}

std::shared_ptr<Operation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
  auto op = std::make_shared<BlockOperation>(std::move(block));
  addOperation(op);
  return op;
}

void OperationQueue::cancelAllOperations() {
  // Cancel outside the lock: cancel hooks may add operations to this queue.
  for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  // A caller running inside this queue is itself in the running list and would wait for itself, so
  // one running operation is allowed for.
  const std::size_t own = tlsCurrentCore == core_.get() ? 1 : 0;
  std::unique_lock lock(core_->mutex);
  core_->doneCv.wait(lock, [&] { return core_->waiting.empty() && core_->running.size() <= own; });
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<Operation>> all(core_->waiting.begin(), core_->waiting.end());
  all.insert(all.end(), core_->running.begin(), core_->running.end());
  return all;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size() + core_->running.size();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->width;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(core_->mutex);
    // Zero or a negative count selects the default width.
    core_->width = count > 0 ? count : defaultWidth();
    core_->ensureWorkers();
  }
  core_->workCv.notify_all();
}

OperationQueue* OperationQueue::current() {
  if (!tlsCurrentCore) return nullptr;
  std::lock_guard lock(tlsCurrentCore->mutex);
  // Null too once the queue has been destroyed by the operation that is running.
  return tlsCurrentCore->owner;
}

}  // namespace platform
