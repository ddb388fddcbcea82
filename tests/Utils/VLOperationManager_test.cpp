/*
 * Drives the manager's queues with small recording tasks and checks start order, cancellation and
 * state hooks. Most cases build their own manager, block a queue's workers behind a gate, wait
 * until the blockers are inside, and add tasks that must then stay waiting. They assert on
 * dependencies or cancel flags before opening the gate and draining the queue. Tasks write their
 * hooks to a locked list and set a flag in main(), so a task that ran can be told from one that
 * merely finished. Pull-out notifications go through a center shared by the whole process, so
 * those cases reach beyond their own manager.
 */
#include "Utils/VLOperationManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Utils/VLBaseOperation.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/support/Gate.h"

using namespace std::chrono_literals;
using platform::Semaphore;

namespace {

// Upper limit for a semaphore wait: a task that never starts makes the test fail instead of
// blocking it forever.
constexpr auto kHang = 20s;

// A gate that operations wait behind until it opens.
using tavik_test::Gate;

// Records its hooks and the order in which tasks start.
class RecordingTask : public VLBaseOperation {
 public:
  // Both arguments are optional. Without a body, main() just sets ranMain, which is enough where
  // only order or cancellation matters.
  explicit RecordingTask(std::string name = {}, std::function<void(RecordingTask&)> body = {})
      : name_(std::move(name)), body_(std::move(body)) {}

  // Returns a copy taken under the lock, because hooks can be recorded on a worker or a posting
  // thread while the test thread reads.
  std::vector<std::string> hooks() {
    std::lock_guard lock(m_);
    return hooks_;
  }
  const std::string& name() const { return name_; }
  // Stays false for a task cancelled before its start, even though that task still reaches the
  // finished state.
  std::atomic<bool> ranMain{false};

  // Hooks can arrive on different threads. Each appends one word, so the list shows the order in
  // which they got the lock.
  void taskDeviceRemoved() override { record("removed"); }
  void taskDidCancelled() override { record("cancelled"); }
  void taskDidExecuting() override { record("executing"); }
  void taskDidFinished() override { record("finished"); }

 protected:
  void main() override {
    ranMain = true;
    if (body_) body_(*this);
  }

 private:
  void record(const char* hook) {
    std::lock_guard lock(m_);
    hooks_.push_back(hook);
  }
  std::string name_;
  std::function<void(RecordingTask&)> body_;
  std::mutex m_;
  std::vector<std::string> hooks_;
};

// Adds no behaviour, only a distinct type, so that cancelling by class can tell a subclass from
// its base.
class OtherTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
};

// Start order of the thumbnail tasks of one test.
struct StartLog {
  std::mutex m;
  std::vector<std::string> started;
  // The returned body captures this, so the log must outlive every task that uses it: drain the
  // queue before the log goes out of scope. The lock puts starts on several workers into one
  // order.
  std::function<void(RecordingTask&)> body() {
    return [this](RecordingTask& t) {
      std::lock_guard lock(m);
      started.push_back(t.name());
    };
  }
  // Zero-based place in the start order. A name that never started gives the size of the list,
  // which is larger than any real place.
  std::size_t position(const std::string& name) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::find(started.begin(), started.end(), name) - started.begin());
  }
};

// Looks at direct dependencies only and compares pointers, so a chain a -> x -> b doesn't count as
// a depending on b.
bool dependsOn(const std::shared_ptr<platform::Operation>& a, const std::shared_ptr<platform::Operation>& b) {
  auto deps = a->dependencies();
  return std::find(deps.begin(), deps.end(), b) != deps.end();
}

}  // namespace

TEST(VLOperationManagerTest, QueuesHaveTheirWidths) {
  auto* m = VLOperationManager::manager();
  EXPECT_EQ(m, VLOperationManager::manager());
  EXPECT_EQ(m->concurrentQueue().maxConcurrentOperationCount(), 5);
  EXPECT_EQ(m->serialQueue().maxConcurrentOperationCount(), 1);
  EXPECT_EQ(m->fileSerialQueue().maxConcurrentOperationCount(), 1);
  EXPECT_EQ(m->fileSearchSerialQueue().maxConcurrentOperationCount(), 1);
  EXPECT_EQ(m->fileGetListSerialQueue().maxConcurrentOperationCount(), 1);
  EXPECT_EQ(m->thumbnailTaskQueue().maxConcurrentOperationCount(), 4);
  // Holds on the shared manager because the thumbnail cases use managers of their own and leave
  // this ring untouched.
  EXPECT_EQ(m->addIndex(), 0);
  EXPECT_TRUE(m->lastAddedOperations().empty());
}

TEST(VLOperationManagerTest, ThumbnailRingPutsNewerTasksBeforeWaitingOlderOnes) {
  VLOperationManager m;
  // Four blockers fill the thumbnail queue, so every ring task waits.
  Gate gate;
  // Blockers go straight to the queue rather than through addGetThumbnailTask, so they take no
  // place in the ring and don't move addIndex.
  for (int i = 0; i < 4; ++i) m.thumbnailTaskQueue().addOperationWithBlock([&] { gate.pass(); });
  // All four workers must be taken before the first ring task is added. Otherwise that task could
  // start at once and would no longer count as waiting.
  ASSERT_TRUE(gate.waitInside(4));

  StartLog log;
  std::vector<std::shared_ptr<RecordingTask>> t(10);  // t[1]..t[9]
  for (int i = 1; i <= 9; ++i) t[i] = std::make_shared<RecordingTask>("T" + std::to_string(i), log.body());

  // The first round fills slots 0 to 3 and the index wraps back to 0. No slot had an earlier task,
  // so no dependency arises.
  for (int i = 1; i <= 4; ++i) m.addGetThumbnailTask(t[i]);
  EXPECT_EQ(m.addIndex(), 0);
  EXPECT_EQ(m.lastAddedOperations().size(), 4u);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(t[i]->dependencies().empty());

  // Slot 0 still holds the waiting T1. T5 takes the slot and T1 is made to depend on T5, so the
  // newer request runs first.
  m.addGetThumbnailTask(t[5]);
  EXPECT_EQ(m.lastAddedOperations()[0], t[5]);
  EXPECT_TRUE(dependsOn(t[1], t[5]));
  EXPECT_EQ(m.addIndex(), 1);

  m.addGetThumbnailTask(t[6]);
  EXPECT_EQ(m.lastAddedOperations()[1], t[6]);
  EXPECT_TRUE(dependsOn(t[2], t[6]));

  // T7 and T8 take slots 2 and 3 and the index wraps again. T9 therefore lands in slot 0, now held
  // by T5, and the dependencies form a chain: T1 waits for T5, which waits for T9.
  m.addGetThumbnailTask(t[7]);
  m.addGetThumbnailTask(t[8]);
  EXPECT_EQ(m.addIndex(), 0);
  m.addGetThumbnailTask(t[9]);
  EXPECT_EQ(m.lastAddedOperations()[0], t[9]);
  EXPECT_TRUE(dependsOn(t[5], t[9]));
  EXPECT_EQ(m.addIndex(), 1);

  gate.release();
  m.thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
  // Each held-back task started only after the newer task it waits for had run.
  EXPECT_LT(log.position("T9"), log.position("T5"));
  EXPECT_LT(log.position("T5"), log.position("T1"));
  EXPECT_LT(log.position("T6"), log.position("T2"));
  EXPECT_LT(log.position("T7"), log.position("T3"));
  EXPECT_LT(log.position("T8"), log.position("T4"));
  // A task that never started would still satisfy the right-hand side of the comparisons above, so
  // each one is also checked to have run.
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(t[i]->ranMain) << i;
}

TEST(VLOperationManagerTest, ThumbnailRingReplacesRunningOrCancelledTasksWithoutDependency) {
  VLOperationManager m;
  Gate gate;
  std::vector<std::shared_ptr<RecordingTask>> t;
  // T1..T4 run (the queue is 4 wide) and block.
  for (int i = 0; i < 4; ++i) {
    // Here the blocking tasks go through the ring themselves, so slots 0 to 3 hold tasks that are
    // already running when T5 arrives.
    t.push_back(std::make_shared<RecordingTask>("run", [&](RecordingTask&) { gate.pass(); }));
    m.addGetThumbnailTask(t.back());
  }
  ASSERT_TRUE(gate.waitInside(4));
  auto t5 = std::make_shared<RecordingTask>();
  m.addGetThumbnailTask(t5);  // replaces the running T1
  // A dependency can't hold back a task that has already started, so the slot simply passes to T5.
  EXPECT_TRUE(t[0]->dependencies().empty());
  EXPECT_EQ(m.lastAddedOperations()[0], t5);

  gate.release();
  m.thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
}

TEST(VLOperationManagerTest, ThumbnailRingReplacesCancelledWaitingTaskWithoutDependency) {
  VLOperationManager m;
  Gate gate;
  for (int i = 0; i < 4; ++i) m.thumbnailTaskQueue().addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(4));
  std::vector<std::shared_ptr<RecordingTask>> t;
  for (int i = 0; i < 4; ++i) {
    t.push_back(std::make_shared<RecordingTask>());
    m.addGetThumbnailTask(t.back());
  }
  // Cancelled while it waits behind the blockers. It sits in slot 0, which t5 takes next, while t6
  // takes slot 1 from a task that is still waiting normally.
  t[0]->cancel();
  auto t5 = std::make_shared<RecordingTask>();
  auto t6 = std::make_shared<RecordingTask>();
  m.addGetThumbnailTask(t5);
  m.addGetThumbnailTask(t6);
  EXPECT_TRUE(t[0]->dependencies().empty());  // cancelled: replaced all the same
  EXPECT_TRUE(dependsOn(t[1], t6));           // waiting: held back
  EXPECT_EQ(m.lastAddedOperations()[0], t5);
  gate.release();
  // Returns only once the cancelled task has finished too, which it does without entering main().
  m.thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(t[0]->ranMain);
}

TEST(VLOperationManagerTest, ThumbnailPathList) {
  VLOperationManager m;
  // No path and an empty path both answer true although the list is still empty; a real path is
  // looked up.
  EXPECT_TRUE(m.isExitedThumbnailTask(std::nullopt));
  EXPECT_TRUE(m.isExitedThumbnailTask(std::string()));
  EXPECT_FALSE(m.isExitedThumbnailTask("/sdcard/DCIM/a.jpg"));
  m.addThumbnailTaskPath("/sdcard/DCIM/a.jpg");
  m.addThumbnailTaskPath("/sdcard/DCIM/a.jpg");
  m.addThumbnailTaskPath("/sdcard/DCIM/b.jpg");
  EXPECT_TRUE(m.isExitedThumbnailTask("/sdcard/DCIM/a.jpg"));
  m.removeThumbnailTaskPath("/sdcard/DCIM/a.jpg");  // both copies go
  EXPECT_FALSE(m.isExitedThumbnailTask("/sdcard/DCIM/a.jpg"));
  EXPECT_EQ(m.thumbnailTaskList(), (std::vector<std::string>{"/sdcard/DCIM/b.jpg"}));
}

TEST(VLOperationManagerTest, ListingCancelsSearchAndEarlierListingsFileTaskOnlySearch) {
  VLOperationManager m;
  Semaphore searchRunning, listRunning, releaseList1;
  // Makes a body that reports its start and then occupies its worker until it is cancelled. The
  // semaphore is captured by reference and must outlive the task.
  auto spin = [](Semaphore& started) {
    return [&started](RecordingTask& self) {
      // Signalled from inside main(), so a successful wait proves that the task is running and not
      // merely queued.
      started.signal();
      while (!self.isCancelled()) std::this_thread::yield();
    };
  };
  auto search = std::make_shared<RecordingTask>("search", spin(searchRunning));
  // The first listing sees its cancel but is slow to return, so later listings stay queued.
  auto list1 = std::make_shared<RecordingTask>("list1", [&](RecordingTask& self) {
    spin(listRunning)(self);
    releaseList1.wait();
  });
  m.addFileGetListSerialTask(list1);  // (a listing cancels the search: add it first)
  ASSERT_TRUE(listRunning.waitFor(kHang));
  m.addFileSearchSerialTask(search);
  ASSERT_TRUE(searchRunning.waitFor(kHang));
  EXPECT_FALSE(list1->isCancelled());  // a search leaves the listing alone

  // A file task cancels the search but leaves the listing alone.
  auto rename = std::make_shared<RecordingTask>("rename");
  m.addFileSerialTask(rename);
  EXPECT_TRUE(search->isCancelled());
  EXPECT_FALSE(list1->isCancelled());
  // Returns while list1 still occupies the single listing slot, which works because file tasks and
  // listings have separate serial queues.
  rename->waitUntilFinished();
  EXPECT_TRUE(rename->ranMain);

  // A new search cancels the old one only.
  auto search2 = std::make_shared<RecordingTask>("search2", spin(searchRunning));
  m.addFileSearchSerialTask(search2);
  // The search queue is one wide, so search2 can start only after the cancelled first search has
  // left its loop.
  ASSERT_TRUE(searchRunning.waitFor(kHang));

  // A listing cancels the running search, the running listing and a queued listing.
  auto list2 = std::make_shared<RecordingTask>("list2");
  auto list3 = std::make_shared<RecordingTask>("list3");
  m.addFileGetListSerialTask(list2);
  EXPECT_TRUE(search2->isCancelled());
  EXPECT_TRUE(list1->isCancelled());
  // list1 has seen its cancel but still holds the only listing slot until releaseList1 is
  // signalled. list2 is therefore still queued, and adding list3 cancels it before it can run.
  m.addFileGetListSerialTask(list3);
  EXPECT_TRUE(list2->isCancelled());
  // Cancelling earlier listings must not catch the one being added.
  EXPECT_FALSE(list3->isCancelled());
  releaseList1.signal();
  list3->waitUntilFinished();
  // A cancelled operation still becomes finished, so this wait ends although main() is never
  // entered.
  list2->waitUntilFinished();
  EXPECT_FALSE(list2->ranMain);
  EXPECT_TRUE(list3->ranMain);
}

TEST(VLOperationManagerTest, CancelAllFileTaskMatchesTheClass) {
  VLOperationManager m;
  Gate gate;
  // One blocker is enough, since this queue runs one operation at a time. Both tasks stay queued
  // while the cancel flags are checked.
  m.fileSerialQueue().addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(1));
  auto plain = std::make_shared<RecordingTask>();
  auto other = std::make_shared<OtherTask>();
  m.addFileSerialTask(plain);
  m.addFileSerialTask(other);
  // The template argument selects by type: the base-class task doesn't match OtherTask and keeps
  // its place in the queue.
  m.cancelAllFileTask<OtherTask>();
  EXPECT_TRUE(other->isCancelled());
  EXPECT_FALSE(plain->isCancelled());
  m.cancelAllFileTask<RecordingTask>();  // subclasses count
  EXPECT_TRUE(plain->isCancelled());
  gate.release();
  m.fileSerialQueue().waitUntilAllOperationsAreFinished();
}

TEST(VLBaseOperationTest, HooksOfANormalRun) {
  VLOperationManager m;
  auto task = std::make_shared<RecordingTask>();
  m.addSerialTask(task);
  task->waitUntilFinished();
  // The list is read straight after the wait, so the finished hook has to be recorded before
  // waitUntilFinished() returns.
  EXPECT_EQ(task->hooks(), (std::vector<std::string>{"executing", "finished"}));
}

TEST(VLBaseOperationTest, CancelledBeforeStartGetsCancelledThenFinishedNeverExecuting) {
  VLOperationManager m;
  Gate gate;
  m.serialQueue().addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(1));
  auto task = std::make_shared<RecordingTask>();
  m.addSerialTask(task);
  // The gate still holds the only serial worker, so the cancel surely comes before the start. The
  // finished hook follows once the queue reaches the task.
  task->cancel();
  gate.release();
  task->waitUntilFinished();
  EXPECT_FALSE(task->ranMain);
  EXPECT_EQ(task->hooks(), (std::vector<std::string>{"cancelled", "finished"}));
}

TEST(VLBaseOperationTest, StateObserverIgnoresFalseAndUnknownKeys) {
  RecordingTask task;
  // State changes are fed in by hand, without a queue, to test the filter alone: a false value
  // must record nothing, and neither must a key without a recording hook.
  task.observeValueForKeyPath("isExecuting", false);
  task.observeValueForKeyPath("isReady", true);
  task.observeValueForKeyPath("isPaused", true);  // the base hook is empty
  EXPECT_TRUE(task.hooks().empty());
  task.observeValueForKeyPath("isCancelled", true);
  EXPECT_EQ(task.hooks(), (std::vector<std::string>{"cancelled"}));
}

struct FakeDevice {
  bool connectingRemove = false;
};

TEST(VLBaseOperationTest, PullOutCancelsOnlyForAbsentOrRemovedDevice) {
  // The second hook decides from the posted object whether its device is being removed; an object
  // that yields no FakeDevice counts as not removed. The hooks are static and apply to all tasks
  // until they are replaced.
  VLBaseOperation::installHooks({nullptr, [](const platform::Value& object) {
                                   auto d = object.shared<FakeDevice>();
                                   return d && d->connectingRemove;
                                 }});
  VLOperationManager m;
  Gate gate;
  m.serialQueue().addOperationWithBlock([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(1));
  // One task waits in the queue and another runs, because a pull-out has to cancel both kinds.
  auto waiting = std::make_shared<RecordingTask>();
  m.addSerialTask(waiting);
  Semaphore running;
  auto live = std::make_shared<RecordingTask>("live", [&](RecordingTask& self) {
    running.signal();
    while (!self.isCancelled()) std::this_thread::yield();
  });
  m.addConcurrentTask(live);
  ASSERT_TRUE(running.waitFor(kHang));

  auto& center = platform::NotificationCenter::defaultCenter();
  auto device = std::make_shared<FakeDevice>();
  // The flag is still false, so the hook answers no and neither task is touched.
  center.post(kDEVICE_PULLOUT_NOTIFICATION, device);
  EXPECT_FALSE(waiting->isCancelled());
  EXPECT_FALSE(live->isCancelled());

  device->connectingRemove = true;
  // The same device is posted again with its flag set. The cancel flags are read right after
  // post(), so the tasks must be cancelled by the time it returns.
  center.post(kDEVICE_PULLOUT_NOTIFICATION, device);
  EXPECT_TRUE(waiting->isCancelled());
  EXPECT_TRUE(live->isCancelled());
  live->waitUntilFinished();
  // "removed" comes on the posting thread, "finished" on the worker: their order is open.
  auto hooks = live->hooks();
  ASSERT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hooks[0], "executing");
  EXPECT_EQ(hooks[1], "cancelled");
  EXPECT_EQ(std::set<std::string>(hooks.begin() + 2, hooks.end()), (std::set<std::string>{"removed", "finished"}));

  // Without an object every live task is cancelled.
  auto another = std::make_shared<RecordingTask>();
  // The gate still blocks the serial queue, so this task can't start before the notification is
  // posted.
  m.addSerialTask(another);
  center.post(kDEVICE_PULLOUT_NOTIFICATION);
  EXPECT_TRUE(another->isCancelled());
  gate.release();
  m.serialQueue().waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(another->ranMain);
  // Here the order is fixed: the task can't finish until the gate opens, and that happens after
  // post() has returned.
  EXPECT_EQ(another->hooks(), (std::vector<std::string>{"cancelled", "removed", "finished"}));
  // Hooks outlive the manager, so they are cleared to keep later cases from calling the FakeDevice
  // check.
  VLBaseOperation::installHooks({});
}

TEST(VLBaseOperationTest, DestroyedTaskStopsObservingPullOut) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Counted relative to the current number, since other live observers may be registered with the
  // shared center.
  const auto before = center.observerCount();
  {
    auto task = std::make_shared<RecordingTask>();
    // Construction alone registers the observer; the task needs no queue for it. Destruction has
    // to take it away again.
    EXPECT_EQ(center.observerCount(), before + 1);
  }
  EXPECT_EQ(center.observerCount(), before);
  center.post(kDEVICE_PULLOUT_NOTIFICATION);  // nothing left to call
}

TEST(VLBaseOperationTest, FieldsAndDeviceHook) {
  auto task = std::make_shared<RecordingTask>();
  EXPECT_EQ(task->device(), nullptr);
  task->setThreadKey("0a1b2c");
  EXPECT_EQ(task->threadKey(), "0a1b2c");
  {
    auto delegate = std::make_shared<VLOperationDelegate>();
    task->setDelegate(delegate);
    EXPECT_EQ(task->delegate(), delegate);
  }
  EXPECT_EQ(task->delegate(), nullptr);  // held weakly
  EXPECT_EQ(task->sharedSelf(), task);
}

TEST(VLBaseOperationTest, EnqueueWithAsyncUsesTheSharedQueues) {
  auto a = std::make_shared<RecordingTask>();
  auto s = std::make_shared<RecordingTask>();
  // No manager is passed in, so this test doesn't own the queues. Waiting for each task rather
  // than for a queue keeps it independent of other work there.
  a->enqueueWithAsync(true, nullptr);
  s->enqueueWithAsync(false, nullptr);
  a->waitUntilFinished();
  s->waitUntilFinished();
  EXPECT_TRUE(a->ranMain);
  EXPECT_TRUE(s->ranMain);
}
