#pragma once
// Dispatch queues, groups, semaphores and timers.
//
// - The main queue runs its blocks on the main thread, one after another, whenever the
//   installed pump drains it. The application installs a pump that wakes its event loop
//   (which then calls drainMainQueue()); tests drain it explicitly with drainMainQueue() or
//   runMainQueueUntil().
// - Serial queues run their blocks one at a time, in order, on worker threads.
// - Global queues run blocks concurrently.
// Workers come from one elastic pool: a block that blocks (waiting on a semaphore for the
// user or the phone) never starves the others, because a new thread is started whenever no
// idle one is available. Idle workers exit after a while.
//
// A sync() onto the queue the caller is already running on (or onto the main queue from the
// main thread) runs the block inline instead of deadlocking.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class DispatchQueue;
using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// Priorities of the global queues. All share one pool of workers; the value is kept for the
// callers' intent.
enum QueuePriority : int {
  kQueuePriorityHigh = 2,
  kQueuePriorityDefault = 0,
  kQueuePriorityLow = -1,
  kQueuePriorityBackground = -2,
};

DispatchQueuePtr mainQueue();
DispatchQueuePtr globalQueue(int priority = kQueuePriorityDefault);
DispatchQueuePtr createSerialQueue(std::string label);
void setMainQueuePump(std::function<void()> wake);
std::size_t drainMainQueue();
bool runMainQueueUntil(const std::function<bool()>& done, Duration timeout);

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { Main, Serial, Concurrent };

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  // Queues the block and returns at once. The queue stays alive until its blocks have run.
  void async(Block block);
  // Runs the block on the queue and waits for it. On the queue the caller already runs on
  // (and for concurrent queues) the block runs inline on the calling thread.
  void sync(const Block& block);
  // Serial queues: when the queue has nothing queued or running, runs the block at once on the
  // calling thread as the queue's block (blocks queued meanwhile run after it, in order) and
  // returns true; otherwise returns false and leaves the block to the caller. Saves waking a
  // worker for a short block on an idle queue. False for other kinds of queue.
  bool runIfIdle(Block& block);
  // Queues the block once the delay has passed.
  void after(Duration delay, Block block);
  // True when the calling thread is running a block of this queue (for the main queue: when
  // it is the main thread).
  bool isCurrent() const;

  struct Impl;  // internal

 private:
  friend DispatchQueuePtr mainQueue();
  friend DispatchQueuePtr globalQueue(int);
  friend DispatchQueuePtr createSerialQueue(std::string);
  friend void setMainQueuePump(std::function<void()>);
  friend std::size_t drainMainQueue();
  friend bool runMainQueueUntil(const std::function<bool()>&, Duration);
  DispatchQueue(Kind kind, std::string label);

  Kind kind_;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

// Label of the queue whose block the calling thread runs, or "" when none.
std::string currentQueueLabel();

// --- Main queue and main thread ---------------------------------------------------------------

// The main thread is the thread that started the process.
bool isMainThread();
// Installs the function called (from any thread) each time a block is added to the main
// queue; it should arrange for drainMainQueue() to be called soon on the main thread.
// Passing an empty function removes the pump.
void setMainQueuePump(std::function<void()> wake);
// Runs the blocks queued on the main queue when the call started (blocks they add wait for the
// next drain). Call it on the main thread. Returns how many blocks ran.
std::size_t drainMainQueue();
// Drains the main queue until done() answers true or the timeout passes; waits for new blocks
// in between. Returns done()'s last answer. Call it on the main thread.
bool runMainQueueUntil(const std::function<bool()>& done, Duration timeout);
// Waits until `runners` (the threads running some handler, guarded by `lock`'s mutex) holds
// no thread but the calling one; `cv` is notified each time a runner leaves. `lock` is held on
// entry and on return. On the main thread the main queue is served meanwhile, since a running
// handler may itself wait for the main queue.
void waitForOtherRunners(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::vector<std::thread::id>& runners);

// --- Worker threads ---------------------------------------------------------------------------

// Installs a function that every worker thread (of the dispatch pool and the operation queues)
// runs once when it starts, before any work: the crash reporter uses it to give each thread an
// alternate signal stack. Install it once at start-up, before work is queued.
void setWorkerThreadStartHook(std::function<void()> hook);
// Runs the installed hook; called by the platform's own worker threads.
void runWorkerThreadStartHook();

// --- Semaphores -------------------------------------------------------------------------------

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Answers true when the semaphore was taken, false when the time ran out.
  bool waitFor(Duration timeout);
  bool waitUntil(TimePoint deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// --- Groups -----------------------------------------------------------------------------------

// Copies share one group.
class DispatchGroup {
 public:
  DispatchGroup();

  void enter();
  // Every leave() must match an earlier enter().
  void leave();
  // Runs block on queue once the group is empty (at once when it already is).
  void notify(const DispatchQueuePtr& queue, Block block);
  void wait();
  // Answers true when the group became empty, false when the time ran out.
  bool waitFor(Duration timeout);
  // enter(), then runs the block on the queue and leave()s after it.
  void async(const DispatchQueuePtr& queue, Block block);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// --- Timers -----------------------------------------------------------------------------------

// A repeating timer whose handler runs on a queue. Fires that fall due while the previous one
// still waits to run are merged into it. Destroying the timer cancels it.
class DispatchTimer {
 public:
  DispatchTimer(DispatchQueuePtr queue, Duration interval, Block handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // Starts firing, first after one interval. A second start() does nothing.
  void start();
  // Stops the timer for good: no handler starts after this returns, and a handler running on
  // another thread has returned (on the main thread the main queue is drained while waiting).
  // A handler may cancel its own timer.
  void cancel();
  // Runs the handler once now: inline when called on the timer's queue, otherwise queued
  // there. Does nothing once cancelled.
  void fireNow();
  bool isRunning() const;
  bool isCancelled() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
