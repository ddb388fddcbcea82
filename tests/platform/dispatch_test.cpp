#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {
// Upper bound for waits that only guard against a hang.
constexpr auto kHang = 20s;
}  // namespace

TEST(DispatchQueueTest, SerialQueueRunsBlocksInOrderOneAtATime) {
  auto q = createSerialQueue("test.serial");
  EXPECT_EQ(q->label(), "test.serial");
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      order.push_back(i);
      --inside;
    });
  }
  q->sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxInside.load(), 1);
}

// An idle serial queue runs the block at once on the caller's thread, as its own block; blocks
// queued meanwhile run after it, in order; a busy queue leaves the block to the caller.
TEST(DispatchQueueTest, RunIfIdleRunsInlineOnlyOnAnIdleQueue) {
  auto q = createSerialQueue("test.idle");
  std::vector<int> order;
  const auto caller = std::this_thread::get_id();
  bool onCaller = false, isCurrent = false;
  Block first = [&] {
    onCaller = std::this_thread::get_id() == caller;
    isCurrent = q->isCurrent();
    q->async([&] { order.push_back(2); });
    order.push_back(1);
  };
  EXPECT_TRUE(q->runIfIdle(first));
  EXPECT_TRUE(onCaller);
  EXPECT_TRUE(isCurrent);
  q->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  Semaphore started, release;
  q->async([&] {
    started.signal();
    release.wait();
  });
  ASSERT_TRUE(started.waitFor(kHang));
  bool ran = false;
  Block second = [&] { ran = true; };
  EXPECT_FALSE(q->runIfIdle(second));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(static_cast<bool>(second));  // still the caller's to queue
  release.signal();
  q->sync([] {});
  Block onGlobal = [] {};
  EXPECT_FALSE(globalQueue()->runIfIdle(onGlobal));
}

TEST(DispatchQueueTest, SyncOntoTheCurrentQueueRunsInline) {
  auto q = createSerialQueue("test.reentrant");
  bool inner = false;
  bool wasCurrent = false;
  q->sync([&] {
    wasCurrent = q->isCurrent();
    EXPECT_EQ(currentQueueLabel(), "test.reentrant");
    q->sync([&] { inner = true; });  // would deadlock if queued behind the outer block
  });
  EXPECT_TRUE(inner);
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(q->isCurrent());

  // The main queue from the main thread, likewise.
  ASSERT_TRUE(isMainThread());
  bool ran = false;
  mainQueue()->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, QueueKeepsRunningAfterTheCallerDropsIt) {
  Semaphore done;
  {
    auto q = createSerialQueue("test.dropped");
    q->async([&] { done.signal(); });
  }
  EXPECT_TRUE(done.waitFor(kHang));
}

TEST(DispatchQueueTest, GlobalQueueRunsBlockingBlocksConcurrently) {
  // Every block waits for all the others: this only finishes when each has its own thread.
  constexpr int kBlocks = 16;
  std::atomic<int> arrived{0};
  Semaphore allThere;
  DispatchGroup group;
  for (int i = 0; i < kBlocks; ++i) {
    group.async(globalQueue(), [&] {
      if (++arrived == kBlocks) {
        for (int j = 0; j < kBlocks; ++j) allThere.signal();
      }
      allThere.wait();
    });
  }
  EXPECT_TRUE(group.waitFor(kHang));
}

TEST(DispatchQueueTest, AfterRunsNoSoonerThanTheDelayOnTheQueue) {
  auto q = createSerialQueue("test.after");
  Semaphore done;
  auto start = Clock::now();
  TimePoint ranAt;
  bool onQueue = false;
  q->after(30ms, [&] {
    ranAt = Clock::now();
    onQueue = q->isCurrent();
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(kHang));
  EXPECT_GE(ranAt - start, 30ms);
  EXPECT_TRUE(onQueue);
}

TEST(MainQueueTest, PumpIsCalledAndDrainRunsBlocksOnTheMainThread) {
  drainMainQueue();
  std::atomic<int> wakes{0};
  setMainQueuePump([&] { ++wakes; });
  std::vector<int> ran;
  bool onMain = true;
  std::thread poster([&] {
    mainQueue()->async([&] {
      onMain = onMain && isMainThread();
      ran.push_back(1);
      // Added during a drain: waits for the next one.
      mainQueue()->async([&] { ran.push_back(3); });
    });
    mainQueue()->async([&] { ran.push_back(2); });
  });
  poster.join();
  EXPECT_GE(wakes.load(), 2);
  EXPECT_EQ(drainMainQueue(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(drainMainQueue(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onMain);
  setMainQueuePump({});
}

TEST(MainQueueTest, BackgroundSyncOntoMainIsServedByRunUntil) {
  std::atomic<bool> finished{false};
  int value = 0;
  std::thread worker([&] {
    mainQueue()->sync([&] { value = 42; });
    finished = true;
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return finished.load(); }, kHang));
  worker.join();
  EXPECT_EQ(value, 42);
  // A condition that never comes true ends with the time-out.
  EXPECT_FALSE(runMainQueueUntil([] { return false; }, 10ms));
}

TEST(SemaphoreTest, CountsAndTimesOut) {
  Semaphore s(2);
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_FALSE(s.waitFor(20ms));
  s.signal();
  EXPECT_TRUE(s.waitFor(0ms));

  Semaphore handoff;
  std::thread t([&] { handoff.signal(); });
  EXPECT_TRUE(handoff.waitFor(kHang));
  t.join();
  EXPECT_FALSE(handoff.waitUntil(Clock::now() + 5ms));
}

TEST(DispatchGroupTest, NotifyRunsOnceTheGroupEmpties) {
  DispatchGroup group;
  auto q = createSerialQueue("test.group");
  Semaphore notified;
  std::atomic<bool> notifyOnQueue{false};
  group.enter();
  group.enter();
  group.notify(q, [&] {
    notifyOnQueue = q->isCurrent();
    notified.signal();
  });
  EXPECT_FALSE(group.waitFor(10ms));
  group.leave();
  EXPECT_FALSE(notified.waitFor(10ms));
  group.leave();
  EXPECT_TRUE(notified.waitFor(kHang));
  EXPECT_TRUE(notifyOnQueue);
  EXPECT_TRUE(group.waitFor(0ms));

  // On an empty group the notification runs at once.
  group.notify(q, [&] { notified.signal(); });
  EXPECT_TRUE(notified.waitFor(kHang));
}

TEST(DispatchTimerTest, RepeatsUntilCancelled) {
  std::atomic<int> fires{0};
  DispatchTimer timer(mainQueue(), 2ms, [&] { ++fires; });
  EXPECT_FALSE(timer.isRunning());
  timer.start();
  EXPECT_TRUE(timer.isRunning());
  ASSERT_TRUE(runMainQueueUntil([&] { return fires >= 3; }, kHang));
  timer.cancel();
  EXPECT_TRUE(timer.isCancelled());
  drainMainQueue();  // a tick queued before the cancel must not run the handler
  int after = fires;
  std::this_thread::sleep_for(20ms);
  drainMainQueue();
  EXPECT_EQ(fires.load(), after);
  timer.fireNow();
  drainMainQueue();
  EXPECT_EQ(fires.load(), after);
}

TEST(DispatchTimerTest, FireNowRunsInlineOnItsQueueAndQueuedElsewhere) {
  int fires = 0;
  DispatchTimer timer(mainQueue(), 1h, [&] { ++fires; });
  timer.start();
  timer.fireNow();  // on the main thread: at once
  EXPECT_EQ(fires, 1);

  auto q = createSerialQueue("test.timer");
  Semaphore ran;
  std::atomic<bool> onQueue{false};
  DispatchTimer other(q, 1h, [&] {
    onQueue = q->isCurrent();
    ran.signal();
  });
  other.fireNow();
  EXPECT_TRUE(ran.waitFor(kHang));
  EXPECT_TRUE(onQueue);
}

TEST(DispatchTimerTest, HandlerMayCancelItsOwnTimer) {
  auto q = createSerialQueue("test.timer.self");
  std::atomic<int> fires{0};
  Semaphore first;
  DispatchTimer* self = nullptr;
  DispatchTimer timer(q, 1ms, [&] {
    ++fires;
    self->cancel();  // must not wait for itself
    first.signal();
  });
  self = &timer;
  timer.start();
  ASSERT_TRUE(first.waitFor(kHang));
  q->sync([] {});
  std::this_thread::sleep_for(10ms);
  q->sync([] {});
  EXPECT_EQ(fires.load(), 1);
}

TEST(DispatchTimerTest, CancelOnTheMainThreadServesAHandlerWaitingForMain) {
  auto q = createSerialQueue("test.timer.main");
  Semaphore entered;
  std::atomic<bool> served{false};
  DispatchTimer timer(q, 1h, [&] {
    entered.signal();
    mainQueue()->sync([&] { served = true; });
  });
  timer.fireNow();
  ASSERT_TRUE(entered.waitFor(kHang));
  timer.cancel();  // waits for the handler, which waits for the main queue
  EXPECT_TRUE(served.load());
}
