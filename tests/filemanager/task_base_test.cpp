// The file task base: start check, semaphores, one end report, questions, cancel and pull-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/wait.h"
#include "devicelink/VLDevice.h"
#include "filemanager/tasks/VLFileBaseTask.h"
#include "filemanager/tasks/VLPhoneDrivenTask.h"
#include "platform/operation_queue.h"

namespace {

using namespace std::chrono_literals;

struct Recorder : VLFileTaskDelegate {
  std::atomic<int> finishes{0};
  VLFileTaskResult last;
  bool answers = true;
  std::function<void(const std::shared_ptr<platform::Semaphore>&)> onQuestion;
  void taskDidFinised(const std::shared_ptr<VLBaseOperation>&, const VLFileTaskResult& r) override {
    last = r;
    ++finishes;
  }
  bool answersConfirm() const override { return answers; }
  void taskConfirm(const std::shared_ptr<platform::Semaphore>& sem, const std::shared_ptr<VLBaseOperation>&,
                   const VLFileQuestion&) override {
    if (onQuestion) onQuestion(sem);
  }
};

// A task whose body runs the start check, then asks one question.
class QuestionTask : public VLFileBaseTask {
 public:
  std::atomic<bool> answered{false};
  std::atomic<bool> asked{false};
  void main() override {
    if (auto err = checkStatus()) {
      callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
      return;
    }
    asked = true;
    answered = askQuestion({1, "a.txt", false});
    if (isCancelled()) return;
    callFinishDelegateWithResult(VLFileTaskResult::success());
  }
};

class TaskBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<VLDevice>();
    device_->setM_portType(2);  // a link whose probe always answers
    device_->setSerialno("SN1");
    VLBaseOperationHooks hooks;
    hooks.authDevice = [this]() -> std::shared_ptr<VLDevice> { return haveDevice_ ? device_ : nullptr; };
    hooks.isRemovedDevice = [](const platform::Value& v) {
      auto d = v.shared<VLDevice>();
      return d && d->connectingRemove();
    };
    VLBaseOperation::installHooks(hooks);
  }
  void TearDown() override { VLBaseOperation::installHooks({}); }
  std::shared_ptr<VLDevice> device_;
  std::atomic<bool> haveDevice_{true};
};

TEST_F(TaskBaseTest, NoDeviceEndsAtOnceWithCodeOneAndCancelled) {
  haveDevice_ = false;
  auto rec = std::make_shared<Recorder>();
  auto task = std::make_shared<QuestionTask>();
  task->setFileDelegate(rec);
  task->start();
  EXPECT_EQ(rec->finishes, 1);
  EXPECT_EQ(rec->last.state, VLFileTaskResult::kFailure);
  ASSERT_TRUE(rec->last.fileError);
  EXPECT_EQ(rec->last.fileError->code(), kVLFileErrorCannotRun);
  EXPECT_EQ(rec->last.fileError->domain(), "kFILE_MANAGER_ERROR_DOMAIN");
  EXPECT_TRUE(task->isCancelled());
  EXPECT_FALSE(task->asked);
}

TEST_F(TaskBaseTest, AnswerBeforeWaitAndOneEndReport) {
  auto rec = std::make_shared<Recorder>();
  rec->onQuestion = [](const auto& sem) { sem->signal(); };  // answered before the wait begins
  auto task = std::make_shared<QuestionTask>();
  task->setFileDelegate(rec);
  task->start();
  EXPECT_TRUE(task->answered);
  EXPECT_EQ(task->serialno(), "SN1");
  task->callFinishDelegateWithResult(VLFileTaskResult::success());  // a second end is swallowed
  EXPECT_EQ(rec->finishes, 1);
  EXPECT_EQ(task->semaphoreCount(), 0u);
}

TEST_F(TaskBaseTest, CancelAndPullOutWakeAWaitingQuestion) {
  for (int way = 0; way < 3; ++way) {
    auto rec = std::make_shared<Recorder>();  // never answers
    auto task = std::make_shared<QuestionTask>();
    task->setFileDelegate(rec);
    platform::OperationQueue q(1);
    q.addOperation(task);
    ASSERT_TRUE(testcommon::waitUntil([&] { return task->asked.load(); }));
    if (way == 0) {
      task->cancel();
    } else if (way == 1) {
      platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION);
    } else {
      auto other = std::make_shared<VLDevice>();
      platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION, other);
      EXPECT_FALSE(task->isCancelled());  // another phone went: nothing happens
      other->setConnectingRemove(true);
      platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION, other);
    }
    task->waitUntilFinished();
    EXPECT_FALSE(task->answered) << way;
    EXPECT_EQ(rec->finishes, 0) << way;  // a cancelled question task ends quietly
  }
}

// A task that waits for its end to come from another thread (the phone's end report).
class WaitingTask : public VLFileBaseTask {
 public:
  std::atomic<bool> waiting{false};
  void main() override {
    auto sem = createNewSem();
    waiting = true;
    waitSem(sem);
  }
};

TEST_F(TaskBaseTest, EndReportFromAnotherThreadIsDeliveredBeforeTheTaskEnds) {
  // The owner takes its time with the report: the task must not count as finished (nor its
  // waiters go on) before the owner has it.
  struct SlowOwner : VLFileTaskDelegate {
    std::atomic<int> finishes{0};
    std::atomic<bool> taskEndedFirst{false};
    void taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const VLFileTaskResult&) override {
      std::this_thread::sleep_for(300ms);
      taskEndedFirst = task->isFinished();
      ++finishes;
    }
  };
  auto owner = std::make_shared<SlowOwner>();
  auto task = std::make_shared<WaitingTask>();
  task->setFileDelegate(owner);
  platform::OperationQueue q(1);
  q.addOperation(task);
  ASSERT_TRUE(testcommon::waitUntil([&] { return task->waiting.load(); }));
  std::thread reporter([&] { task->callFinishDelegateWithResult(VLFileTaskResult::success()); });
  task->waitUntilFinished();
  EXPECT_EQ(owner->finishes, 1) << "the task ended before its end report was delivered";
  reporter.join();
  EXPECT_FALSE(owner->taskEndedFirst);
  EXPECT_EQ(owner->finishes, 1);
}

// A task whose work the phone does (as the copy and search tasks): it waits for the phone's end
// report, which arrives on another thread (the event channel's).
class PhoneWorkTask : public VLPhoneDrivenTask {
 public:
  std::atomic<bool> waiting{false};
  std::atomic<bool> woke{false};
  void phoneReportsEnd(int32_t reportTaskId, int32_t status) { receivedEndReport(reportTaskId, status); }

 protected:
  void main() override {
    auto sem = createNewSem();
    waiting = true;
    waitForPhone(sem);
    woke = true;
  }
  VLFileTaskResult resultForEndStatus(int32_t status) const override {
    return status == 0 ? VLFileTaskResult::success() : VLFileTaskResult::resultWithError(std::nullopt);
  }
};

TEST_F(TaskBaseTest, PhonesEndReportReachesTheOwnerBeforeTheTaskWakes) {
  // What the owner sees while it takes the report: the task still held in its wait (its
  // semaphore not yet let go) and its thread not past it.
  struct Owner : VLFileTaskDelegate {
    std::atomic<int> finishes{0};
    std::atomic<bool> heldWhileDelivered{false};
    VLFileTaskResult last;
    void taskDidFinised(const std::shared_ptr<VLBaseOperation>& op, const VLFileTaskResult& r) override {
      auto& task = static_cast<PhoneWorkTask&>(*op);
      heldWhileDelivered = task.semaphoreCount() == 1 && !task.woke && !task.isFinished();
      last = r;
      ++finishes;
    }
  };
  for (const int32_t status : {0, 3}) {
    SCOPED_TRACE(status);
    auto owner = std::make_shared<Owner>();
    auto task = std::make_shared<PhoneWorkTask>();
    task->taskId = 0x1'0000'0007;  // the phone sends back its low 32 bits
    task->setFileDelegate(owner);
    platform::OperationQueue q(1);
    q.addOperation(task);
    ASSERT_TRUE(testcommon::waitUntil([&] { return task->waiting.load(); }));
    std::thread channel([&] {
      task->phoneReportsEnd(8, 0);  // another task's report: nothing happens
      task->phoneReportsEnd(7, status);
      task->phoneReportsEnd(7, 0);  // a second end report is dropped
    });
    task->waitUntilFinished();
    channel.join();
    EXPECT_TRUE(task->woke);
    EXPECT_EQ(owner->finishes, 1);
    EXPECT_TRUE(owner->heldWhileDelivered) << "the task was let go before its owner had the end report";
    EXPECT_EQ(owner->last.state, status == 0 ? VLFileTaskResult::kSuccess : VLFileTaskResult::kFailure);
  }
}

TEST_F(TaskBaseTest, OwnerWithoutQuestionsKeepsDefaultAndEmptyReleaseIsHarmless) {
  auto rec = std::make_shared<Recorder>();
  rec->answers = false;
  auto task = std::make_shared<QuestionTask>();
  task->releaseAllSemaphore();
  task->setFileDelegate(rec);
  task->start();
  EXPECT_FALSE(task->answered);
  EXPECT_EQ(rec->finishes, 1);
  auto r = VLFileTaskResult::resultWithError(std::nullopt);
  EXPECT_EQ(r.state, 2);
  EXPECT_FALSE(r.fileError);
}

}  // namespace
