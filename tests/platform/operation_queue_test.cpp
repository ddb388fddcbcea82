/*
 * Drives operation queues from the test thread and checks width, order, dependencies, cancelling,
 * refused additions and teardown. Most cases first bring the queue to a known state: an operation
 * is held at a Gate, or spins until it is cancelled, while the test adds, links or cancels others.
 * On a queue of width one, such an operation keeps everything behind it waiting. Results kept in
 * plain variables are read after a wait for the operations that write them.
 */
#include "platform/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/support/Gate.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr auto kHang = 20s;

// Records the state changes it reports, in order.
class RecordingOperation : public Operation {
 public:
  // The body is given the operation itself, so that it can poll isCancelled(); without a body,
  // main() just notes that it ran.
  explicit RecordingOperation(std::function<void(Operation&)> body = {}) : body_(std::move(body)) {}

  // Returns a copy made under the lock, since changes can be reported from the worker and from the
  // thread that cancels.
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::atomic<bool> ranMain{false};

 protected:
  void main() override {
    ranMain = true;
    if (body_) body_(*this);
  }
  void stateDidChange(const char* key, bool value) override {
    std::lock_guard lock(m_);
    events_.push_back(std::string(key) + (value ? "=1" : "=0"));
  }

 private:
  std::function<void(Operation&)> body_;
  std::mutex m_;
  std::vector<std::string> events_;
};

// A gate that operations wait behind, and a count of those that arrived there.
using tavik_test::Gate;

}  // namespace

class OperationQueueWidthTest : public ::testing::TestWithParam<int> {};

TEST_P(OperationQueueWidthTest, RunsExactlyWidthBlockingOperationsAtOnce) {
  const int width = GetParam();
  OperationQueue queue(width);
  EXPECT_EQ(queue.maxConcurrentOperationCount(), width);
  Gate gate;
  std::atomic<int> done{0};
  // Two full rounds and one more: with width 4 that is 9 operations, 4 inside the gate and 5
  // waiting.
  for (int i = 0; i < width * 2 + 1; ++i) {
    queue.addOperationWithBlock([&] {
      gate.pass();
      ++done;
    });
  }
  // All `width` operations block at once: each has a thread of its own.
  ASSERT_TRUE(gate.waitInside(width));
  // The count takes in running operations as well as waiting ones.
  EXPECT_EQ(queue.operationCount(), static_cast<std::size_t>(width * 2 + 1));
  gate.release();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done.load(), width * 2 + 1);
  EXPECT_EQ(gate.maxInside, width);
  EXPECT_EQ(queue.operationCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, OperationQueueWidthTest, ::testing::Values(1, 4, 5));

TEST(OperationQueueTest, WidthOneRunsInOrderOfAdding) {
  OperationQueue queue(1);
  std::vector<int> order;
  // `i` is copied because the loop moves on while the operation waits. `order` needs no lock: with
  // width one, a single operation runs at a time.
  for (int i = 0; i < 50; ++i) queue.addOperationWithBlock([&, i] { order.push_back(i); });
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(OperationQueueTest, DependencyAcrossQueuesHoldsTheDependentBack) {
  OperationQueue first(1);
  OperationQueue second(4);
  Gate gate;
  std::vector<std::string> order;
  std::mutex m;
  auto log = [&](const char* s) {
    std::lock_guard lock(m);
    order.push_back(s);
  };
  auto a = std::make_shared<BlockOperation>([&] {
    gate.pass();
    log("a");
  });
  auto b = std::make_shared<BlockOperation>([&] { log("b"); });
  // Set before b is added; otherwise its queue, which has room, could start it at once.
  b->addDependency(a);
  EXPECT_FALSE(b->isReady());
  // b goes in first, to an idle queue of width 4, so nothing but the dependency holds it back.
  ASSERT_TRUE(second.addOperation(b));
  ASSERT_TRUE(first.addOperation(a));
  ASSERT_TRUE(gate.waitInside(1));
  EXPECT_FALSE(b->isExecuting());
  EXPECT_FALSE(b->isFinished());
  gate.release();
  b->waitUntilFinished();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(OperationQueueTest, DependencyAddedWhileWaitingPutsTheNewerOperationFirst) {
  // The older operation waits in the queue; a newer one is made its dependency.
  OperationQueue queue(1);
  Gate gate;
  std::vector<std::string> order;
  // Takes up the only place, so that `older` is still waiting when it gets its dependency.
  queue.addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(1));
  auto older = std::make_shared<BlockOperation>([&] { order.push_back("older"); });
  auto newer = std::make_shared<BlockOperation>([&] { order.push_back("newer"); });
  queue.addOperation(older);
  older->addDependency(newer);
  queue.addOperation(newer);
  gate.release();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(order, (std::vector<std::string>{"newer", "older"}));
}

TEST(OperationQueueTest, CancelledBeforeStartIsRetiredWithoutRunning) {
  OperationQueue queue(1);
  Gate gate;
  queue.addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(1));

  auto op = std::make_shared<RecordingOperation>();
  std::atomic<int> completions{0};
  op->setCompletionBlock([&] { ++completions; });
  queue.addOperation(op);
  // The gate still holds the only place, so the operation cannot have started yet.
  op->cancel();
  op->cancel();  // reported once
  EXPECT_TRUE(op->isCancelled());
  gate.release();
  op->waitUntilFinished();
  // The completion count is read after this wait, by which time the completion block must have
  // run, even for an operation that was cancelled before it started.
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(op->ranMain);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(op->events(), (std::vector<std::string>{"isCancelled=1", "isFinished=1"}));
}

TEST(OperationQueueTest, CancelledOperationIgnoresItsUnfinishedDependencies) {
  OperationQueue queue(2);
  auto never = std::make_shared<BlockOperation>([] {});  // never added anywhere
  auto op = std::make_shared<RecordingOperation>();
  op->addDependency(never);
  queue.addOperation(op);
  EXPECT_FALSE(op->isReady());
  // Cancelling lifts the wait for `never`, which does not finish in this test; without that, the
  // next line would hang.
  op->cancel();
  op->waitUntilFinished();
  EXPECT_FALSE(op->ranMain);
}

TEST(OperationQueueTest, RunningOperationSeesCancelAndStopsByItself) {
  OperationQueue queue(1);
  Semaphore started;
  // Cancelling a running operation just sets a flag, so the body has to poll it and return. That
  // is why isCancelled is reported between the two isExecuting changes.
  auto op = std::make_shared<RecordingOperation>([&](Operation& self) {
    started.signal();
    while (!self.isCancelled()) std::this_thread::yield();
  });
  queue.addOperation(op);
  ASSERT_TRUE(started.waitFor(kHang));
  EXPECT_TRUE(op->isExecuting());
  op->cancel();
  op->waitUntilFinished();
  EXPECT_EQ(op->events(),
            (std::vector<std::string>{"isExecuting=1", "isCancelled=1", "isExecuting=0", "isFinished=1"}));
  op->cancel();  // no effect once finished
  EXPECT_EQ(op->events().size(), 4u);
}

TEST(OperationQueueTest, CancelAllRetiresWaitingAndFlagsRunning) {
  OperationQueue queue(2);
  Semaphore bothRunning;
  std::atomic<int> ranWaiting{0};
  std::atomic<int> completions{0};
  std::vector<std::shared_ptr<Operation>> ops;
  for (int i = 0; i < 2; ++i) {
    ops.push_back(std::make_shared<BlockOperation>([&](Operation& self) {
      bothRunning.signal();
      while (!self.isCancelled()) std::this_thread::yield();
    }));
  }
  for (int i = 0; i < 6; ++i) ops.push_back(std::make_shared<BlockOperation>([&] { ++ranWaiting; }));
  for (auto& op : ops) {
    // Set before adding, since an operation may be finished soon after it is in the queue.
    op->setCompletionBlock([&] { ++completions; });
    queue.addOperation(op);
  }
  // One wait for each spinning operation. Once both run, the width of 2 is used up and the other
  // six cannot start.
  ASSERT_TRUE(bothRunning.waitFor(kHang));
  ASSERT_TRUE(bothRunning.waitFor(kHang));
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ranWaiting.load(), 0);
  // Two running and six waiting operations: the completion block is called for those that did not
  // run, too.
  EXPECT_EQ(completions.load(), 8);
  for (auto& op : ops) EXPECT_TRUE(op->isCancelled() && op->isFinished());
}

TEST(OperationQueueTest, RejectsAnOperationAddedTwiceOrFinished) {
  OperationQueue queue(1);
  auto op = std::make_shared<BlockOperation>([] {});
  EXPECT_TRUE(queue.addOperation(op));
  // Refused whether the first adding has already run or not, so the timing does not matter here.
  EXPECT_FALSE(queue.addOperation(op));
  op->waitUntilFinished();
  OperationQueue other(1);
  EXPECT_FALSE(other.addOperation(op));
  EXPECT_FALSE(queue.addOperation(nullptr));
}

TEST(OperationQueueTest, CurrentQueueAndWaitFromInside) {
  // Room for two, though the operation is alone: a wait that counted its own caller would not
  // return.
  OperationQueue queue(2);
  OperationQueue* seen = nullptr;
  auto op = queue.addOperationWithBlock([&] {
    seen = OperationQueue::current();
    queue.waitUntilAllOperationsAreFinished();  // waits for the others, not for itself
  });
  op->waitUntilFinished();
  EXPECT_EQ(seen, &queue);
  EXPECT_EQ(OperationQueue::current(), nullptr);
}

TEST(OperationQueueTest, DestroyingTheQueueCancelsWhatWaits) {
  std::atomic<int> ran{0};
  // Both operations are held outside the block so that their state can be checked once the queue
  // is gone.
  std::shared_ptr<Operation> waiting;
  std::shared_ptr<Operation> blocker;
  {
    // Declared first and so destroyed last: the blocked operation and the opener still use it
    // while the queue is being destroyed.
    Gate gate;
    std::jthread opener;  // declared before the queue: joined after the queue is gone
    OperationQueue queue(1);
    blocker = queue.addOperationWithBlock([&] { gate.pass(); });
    ASSERT_TRUE(gate.waitInside(1));
    waiting = queue.addOperationWithBlock([&] { ++ran; });
    opener = std::jthread([&] {
      // The running operation ends once the destructor has cancelled everything.
      while (!blocker->isCancelled()) std::this_thread::yield();
      gate.release();
    });
  }
  EXPECT_EQ(ran.load(), 0);
  // The waiting operation counts as finished without having run, so a thread waiting for it would
  // not be left hanging.
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_TRUE(blocker->isFinished());
}
