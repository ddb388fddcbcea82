/*
 * Runs queued blocks on a pool of detached worker threads, or through drainMainQueue() for the
 * main queue, and offers semaphores, groups and repeating timers beside them. A concurrent queue
 * hands each block straight to the pool; a serial queue stores its blocks and keeps at most one
 * drain job in the pool, which gives order without owning a thread. Delayed blocks and timer ticks
 * wait in a single timer thread that passes them to a queue when due. Blocks, handlers and hooks
 * are called with no internal mutex held, so they may call back into the object that runs them.
 */
#include "platform/dispatch.h"

#include "platform/crypto.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <queue>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The process's first thread runs static initialisation, so this is the main thread.
const std::thread::id kMainThreadId = std::this_thread::get_id();

// Queues whose blocks the calling thread is running, innermost last.
thread_local std::vector<const DispatchQueue*> tlsQueueStack;

// Must stay uncopyable: a copy would pop the stack twice for one push. The destructor also pops
// when a block throws, so the stack keeps matching the blocks really in progress.
struct QueueScope {
  explicit QueueScope(const DispatchQueue* q) { tlsQueueStack.push_back(q); }
  ~QueueScope() { tlsQueueStack.pop_back(); }
  QueueScope(const QueueScope&) = delete;
  QueueScope& operator=(const QueueScope&) = delete;
};

// Jobs use OpenSSL, and a job may still be running while the process exits (its caller
// stopped waiting for it): OpenSSL is set up while the program loads, before anything else
// uses it, so that it is never torn down under such a job.
__attribute__((constructor(101))) void setUpCryptoWhileLoading() { setUpCryptoForProcess(); }

// Elastic pool of worker threads. A job goes to an idle worker, or to a new one when none is
// idle, so jobs that block for a long time never hold back the others.
class WorkerPool {
 public:
  static WorkerPool& pool();

  void submit(Block job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // A notified worker still counts as idle until it gets the mutex back, so idle_ is compared
    // with the unclaimed jobs rather than with zero. With one idle worker, a first job makes 1 < 1
    // false and notifies it; a second job arriving before it wakes makes 1 < 2 true and starts a
    // thread.
    if (idle_ < jobs_.size()) {
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  // Worker loop: the mutex is held at the top of each pass and released only while a job runs or
  // the worker waits. Queued jobs are taken before going idle, so a busy worker needs no
  // notification.
  void run() {
    runWorkerThreadStartHook();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        Block job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release captures outside the lock
        lock.lock();
        continue;
      }
      ++idle_;
      // The predicate is tested once more at the time limit, so a job that arrives just as the
      // wait expires is still taken and not left behind by an exiting worker.
      bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woke) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> jobs_;
  std::size_t idle_ = 0;
};

std::mutex& threadHookMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& threadHook() {
  static auto* h = new std::function<void()>;
  return *h;
}

// Never destroyed: detached workers may still wait on it while the process exits.
WorkerPool& WorkerPool::pool() {
  static auto* p = new WorkerPool;
  return *p;
}

WorkerPool& pool() { return WorkerPool::pool(); }

// One thread that hands due jobs (delayed blocks, timer ticks) on; the jobs only queue work.
class TimerService {
 public:
  TimerService() {
    std::thread([this] { run(); }).detach();
  }

  void schedule(TimePoint when, Block job) {
    std::lock_guard lock(mutex_);
    // The sequence number keeps entries with the same due time in the order they were scheduled.
    entries_.push(Entry{when, nextSeq_++, std::move(job)});
    // The new entry may be due before the one the thread is sleeping for; waking it makes it look
    // at the top again and shorten its wait.
    cv_.notify_one();
  }

 private:
  struct Entry {
    TimePoint when;
    std::uint64_t seq;
    Block job;
  };
  // priority_queue puts its greatest element on top, so ordering by "later" brings the earliest
  // there. Entries due at 50 (seq 0), 30 (seq 1) and 30 (seq 2) come out as seq 1, 2, 0.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint when = entries_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // top() gives only const access. Moving the job out leaves when and seq untouched, so the
      // heap order that pop() relies on still holds.
      Block job = std::move(const_cast<Entry&>(entries_.top()).job);
      entries_.pop();
      // A timer tick schedules its successor through schedule(), which locks this same mutex;
      // running the job with it held would deadlock.
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
  std::uint64_t nextSeq_ = 0;
};

TimerService& timers() {
  static auto* t = new TimerService;
  return *t;
}

}  // namespace

// The mutex guards all the other fields. On a serial queue, scheduled is true whenever items is
// not empty, so stored blocks always have a drain job or a runIfIdle() call that will see to them.
// Concurrent queues do not use this state.
struct DispatchQueue::Impl {
  std::mutex mutex;
  std::condition_variable cv;  // main queue: a block was added
  std::deque<Block> items;
  bool scheduled = false;          // serial queue: a drain job is queued or running
  std::function<void()> pump;      // main queue only
};

namespace {

void drainSerial(const std::shared_ptr<DispatchQueue>& self, DispatchQueue::Impl& impl) {
  QueueScope scope(self.get());
  for (;;) {
    Block block;
    {
      std::lock_guard lock(impl.mutex);
      // Finding the queue empty and clearing scheduled happen under one lock. Otherwise a block
      // added in between would see scheduled still true, submit no drain job and be stranded.
      if (impl.items.empty()) {
        impl.scheduled = false;
        return;
      }
      block = std::move(impl.items.front());
      impl.items.pop_front();
    }
    block();
  }
}

}  // namespace

DispatchQueue::DispatchQueue(Kind kind, std::string label)
    : kind_(kind), label_(std::move(label)), impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl type to delete it.
DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::async(Block block) {
  if (!block) return;
  switch (kind_) {
    case Kind::Concurrent: {
      pool().submit([self = shared_from_this(), block = std::move(block)] {
        QueueScope scope(self.get());
        block();
      });
      return;
    }
    case Kind::Serial: {
      std::lock_guard lock(impl_->mutex);
      impl_->items.push_back(std::move(block));
      if (!impl_->scheduled) {
        impl_->scheduled = true;
        // Submitting with the queue's mutex held fixes the lock order as queue first, then pool.
        // Workers keep to it by releasing the pool's mutex before they run a job. The captured
        // self keeps the queue alive until it is drained.
        pool().submit([self = shared_from_this()] { drainSerial(self, *self->impl_); });
      }
      return;
    }
    case Kind::Main: {
      std::function<void()> pump;
      {
        std::lock_guard lock(impl_->mutex);
        impl_->items.push_back(std::move(block));
        // Copied under the lock and called after it is released, since a pump may drain or add to
        // this queue, and setMainQueuePump() may replace it at the same time.
        pump = impl_->pump;
      }
      impl_->cv.notify_all();
      if (pump) pump();
      return;
    }
  }
}

// Claims the queue by setting scheduled as a drain job would, so async() calls made meanwhile only
// store their blocks. The block is moved from only when the answer is true.
bool DispatchQueue::runIfIdle(Block& block) {
  if (kind_ != Kind::Serial || !block) return false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->scheduled || !impl_->items.empty()) return false;
    impl_->scheduled = true;  // the queue is ours until the block has run
  }
  {
    QueueScope scope(this);
    Block run = std::move(block);
    run();
  }
  std::lock_guard lock(impl_->mutex);
  if (impl_->items.empty()) {
    impl_->scheduled = false;
  } else {
    // Blocks arrived during the run and their async() submitted nothing, so the claim passes to a
    // drain job; scheduled stays true throughout.
    pool().submit([self = shared_from_this()] { drainSerial(self, *self->impl_); });
  }
  return true;
}

void DispatchQueue::sync(const Block& block) {
  if (!block) return;
  if (kind_ == Kind::Concurrent || isCurrent()) {
    QueueScope scope(this);
    block();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    block();
    std::lock_guard lock(m);
    done = true;
    // Notified with the mutex held: m and cv live on the waiting caller's stack, and it cannot
    // return and destroy them before this lock is released.
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void DispatchQueue::after(Duration delay, Block block) {
  if (!block) return;
  timers().schedule(Clock::now() + delay, [self = shared_from_this(), block = std::move(block)]() mutable {
    self->async(std::move(block));
  });
}

bool DispatchQueue::isCurrent() const {
  if (kind_ == Kind::Main) return isMainThread();
  // The whole stack is searched, not just its top. When a block of serial queue A calls sync() on
  // a global queue, the stack is A, global; A is still occupied underneath, so a sync() onto A
  // from there must run inline.
  return std::find(tlsQueueStack.begin(), tlsQueueStack.end(), this) != tlsQueueStack.end();
}

DispatchQueuePtr mainQueue() {
  static auto* q = new DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Main, "main"));
  return *q;
}

// The four queues feed the same pool in the same way and differ only in their label. For example,
// -1 gives "global.low", and -2 or less gives "global.background".
DispatchQueuePtr globalQueue(int priority) {
  static auto* high = new DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Concurrent, "global.high"));
  static auto* normal = new DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Concurrent, "global.default"));
  static auto* low = new DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Concurrent, "global.low"));
  static auto* background =
      new DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Concurrent, "global.background"));
  if (priority >= kQueuePriorityHigh) return *high;
  if (priority == kQueuePriorityDefault) return *normal;
  if (priority > kQueuePriorityBackground) return *low;
  return *background;
}

DispatchQueuePtr createSerialQueue(std::string label) {
  return DispatchQueuePtr(new DispatchQueue(DispatchQueue::Kind::Serial, std::move(label)));
}

// The innermost queue wins when blocks are nested. The main thread answers "main" even outside a
// block.
std::string currentQueueLabel() {
  if (!tlsQueueStack.empty()) return tlsQueueStack.back()->label();
  if (isMainThread()) return mainQueue()->label();
  return {};
}

// --- Main queue ---------------------------------------------------------------------------------

bool isMainThread() { return std::this_thread::get_id() == kMainThreadId; }

void setMainQueuePump(std::function<void()> wake) {
  auto q = mainQueue();
  auto& impl = *q->impl_;
  bool pending;
  {
    std::lock_guard lock(impl.mutex);
    impl.pump = wake;
    pending = !impl.items.empty();
  }
  // Blocks queued before the pump existed woke nobody, so one call is made for them now.
  if (pending && wake) wake();
}

std::size_t drainMainQueue() {
  auto q = mainQueue();
  auto& impl = *q->impl_;
  std::size_t count;
  {
    std::lock_guard lock(impl.mutex);
    count = impl.items.size();
  }
  QueueScope scope(q.get());
  std::size_t ran = 0;
  while (ran < count) {
    Block block;
    {
      std::lock_guard lock(impl.mutex);
      // A block may itself drain the queue. With three blocks queued, if the first drains the
      // other two, this outer call finds nothing left and returns 1.
      if (impl.items.empty()) break;
      block = std::move(impl.items.front());
      impl.items.pop_front();
    }
    block();
    ++ran;
  }
  return ran;
}

// Drains and asks done() at least once, even with a zero timeout. The lock taken for waiting ends
// with each pass, because drainMainQueue() takes the same mutex.
bool runMainQueueUntil(const std::function<bool()>& done, Duration timeout) {
  // done() may depend on other threads, so it is checked again at short intervals too.
  constexpr auto kRecheck = std::chrono::milliseconds(5);
  const TimePoint deadline = Clock::now() + timeout;
  auto q = mainQueue();
  auto& impl = *q->impl_;
  for (;;) {
    drainMainQueue();
    if (done()) return true;
    TimePoint now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl.mutex);
    impl.cv.wait_until(lock, std::min(deadline, now + kRecheck), [&] { return !impl.items.empty(); });
  }
}

// --- Semaphore ----------------------------------------------------------------------------------

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long value;
};

Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) { state_->value = value; }

void Semaphore::signal() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
  }
  state_->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->value > 0; });
  --state_->value;
}

bool Semaphore::waitFor(Duration timeout) { return waitUntil(Clock::now() + timeout); }

bool Semaphore::waitUntil(TimePoint deadline) {
  std::unique_lock lock(state_->mutex);
  // The value is tested before waiting and again at the deadline, so a deadline already past still
  // takes an available unit and otherwise fails at once.
  if (!state_->cv.wait_until(lock, deadline, [this] { return state_->value > 0; })) return false;
  --state_->value;
  return true;
}

// --- Group --------------------------------------------------------------------------------------

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<DispatchQueuePtr, Block>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

// Only the leave() that brings the count to zero goes on: after two enter() calls the first
// leave() returns at 1, the second wakes the waiters and queues the notifications. Where assert is
// compiled out, an unmatched call returns without changing the count.
void DispatchGroup::leave() {
  std::vector<std::pair<DispatchQueuePtr, Block>> ready;
  {
    std::lock_guard lock(state_->mutex);
    assert(state_->count > 0 && "DispatchGroup::leave() without enter()");
    if (state_->count <= 0) return;
    if (--state_->count > 0) return;
    // Swapping empties the stored list, so a later round of enter() and leave() does not run these
    // blocks again.
    ready.swap(state_->notifications);
  }
  state_->cv.notify_all();
  for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void DispatchGroup::notify(const DispatchQueuePtr& queue, Block block) {
  if (!queue || !block) return;
  {
    std::lock_guard lock(state_->mutex);
    // Testing the count and storing the block share one lock, so the last leave() cannot slip in
    // between and miss the block.
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

void DispatchGroup::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->count == 0; });
}

bool DispatchGroup::waitFor(Duration timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->count == 0; });
}

void DispatchGroup::async(const DispatchQueuePtr& queue, Block block) {
  if (!queue) return;
  // Entered before queueing, so a wait() right after this call already counts the block. The
  // captured copy shares the state and keeps it alive; an empty block still enters and leaves.
  enter();
  queue->async([group = *this, block = std::move(block)]() mutable {
    if (block) block();
    group.leave();
  });
}

// --- Timer --------------------------------------------------------------------------------------

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
  DispatchQueuePtr queue;
  Duration interval;
  Block handler;

  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  bool tickPending = false;               // a tick is queued and has not started yet
  std::vector<std::thread::id> runners;   // threads running the handler now
  TimePoint next;

  void scheduleNext(TimePoint when) {
    // The weak pointer lets a waiting tick outlive the timer harmlessly: once the state is gone
    // the job does nothing and no further tick is scheduled.
    timers().schedule(when, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  // Runs on the timer thread and schedules the following tick whether or not it queues the
  // handler, so a slow handler does not stop the series.
  void tick() {
    bool queueIt;
    TimePoint when;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      TimePoint now = Clock::now();
      // Counting from the due time rather than from now keeps lateness from adding up. With a 10
      // ms interval, a tick due at 100 and handled at 103 is followed by 110; handled at 135, it
      // is followed by 145.
      next += interval;
      if (next <= now) next = now + interval;  // fell behind: do not fire in a burst
      when = next;
      queueIt = !tickPending;
      tickPending = true;
    }
    scheduleNext(when);
    if (queueIt) queue->async([self = shared_from_this()] { self->run(true); });
  }

  void run(bool fromTick) {
    {
      std::lock_guard lock(mutex);
      if (fromTick) tickPending = false;
      if (cancelled) return;
      // Registered under the same lock as the cancelled check, so cancel() either stops this run
      // or finds it in runners. A thread can be listed twice when a handler calls fireNow() on its
      // own queue; each run removes one entry.
      runners.push_back(std::this_thread::get_id());
    }
    handler();
    {
      std::lock_guard lock(mutex);
      runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
    }
    cv.notify_all();
  }
};

DispatchTimer::DispatchTimer(DispatchQueuePtr queue, Duration interval, Block handler)
    : state_(std::make_shared<State>()) {
  state_->queue = queue ? std::move(queue) : mainQueue();
  // An interval of zero would make each tick due at once and keep the timer thread spinning.
  state_->interval = std::max(interval, Duration(std::chrono::milliseconds(1)));
  state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start() {
  TimePoint when;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    state_->next = Clock::now() + state_->interval;
    when = state_->next;
  }
  state_->scheduleNext(when);
}

void DispatchTimer::cancel() {
  std::unique_lock lock(state_->mutex);
  // Set before waiting: run() adds no runner once it sees this, so the list can only shrink.
  state_->cancelled = true;
  // Wait for handlers running on other threads; one running on this thread (the handler
  // cancelling its own timer) is left to finish by itself.
  waitForOtherRunners(lock, state_->cv, state_->runners);
}

void waitForOtherRunners(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::vector<std::thread::id>& runners) {
  const auto me = std::this_thread::get_id();
  auto othersDone = [&] {
    return std::all_of(runners.begin(), runners.end(), [&](auto id) { return id == me; });
  };
  while (!othersDone()) {
    if (isMainThread()) {
      // The handler may itself wait for the main queue: keep serving it meanwhile.
      lock.unlock();
      drainMainQueue();
      lock.lock();
      // The cv signals leaving runners, not new main queue blocks, so the wait is kept to 2 ms
      // before the queue is drained again.
      cv.wait_for(lock, std::chrono::milliseconds(2), othersDone);
    } else {
      cv.wait(lock, othersDone);
    }
  }
}

void DispatchTimer::fireNow() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
  }
  // The lock is already released, as run() takes the same mutex; run() checks cancelled again in
  // case cancel() came in between.
  if (state_->queue->isCurrent()) {
    state_->run(false);
  } else {
    state_->queue->async([state = state_] { state->run(false); });
  }
}

// Tells whether the timer is started and not cancelled, not whether its handler is executing.
bool DispatchTimer::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->cancelled;
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void setWorkerThreadStartHook(std::function<void()> hook) {
  std::lock_guard lock(threadHookMutex());
  threadHook() = std::move(hook);
}

void runWorkerThreadStartHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(threadHookMutex());
    // Copied so that the hook runs outside the lock and starting workers do not wait for each
    // other's hooks.
    hook = threadHook();
  }
  if (hook) hook();
}

}  // namespace platform
