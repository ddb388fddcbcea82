#pragma once
// The base of every file task: the start check, the semaphores the task thread waits on,
// the one finish step, and the delegate protocol through which a task reports to its owner.
//
// A task waits on its semaphores without a time-out; a reply, an answer, a cancel or a
// device pull-out wakes it (cancel and pull-out release every semaphore).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLBaseOperation.h"
#include "filemanager/model/VLFile.h"
#include "protocol/ProtoRecords.h"
#include "filemanager/tasks/VLFileTaskResult.h"
#include "platform/dispatch.h"

class VLFileBaseTask;

// A question a task asks its owner: the action number, a title (usually a name) and whether
// more than one item is concerned.
struct VLFileQuestion {
  VLFileQuestion() = default;
  VLFileQuestion(int a, std::string t, bool p, std::string why = {})
      : action(a), title(std::move(t)), plural(p), reason(std::move(why)) {}
  int action = 0;
  std::string title;
  bool plural = false;
  // For a failure: the key of the text that says why, shown after the question's message.
  std::string reason;
};

// The owner's side. Every operation is optional (the defaults do nothing); tasks call them on
// their worker thread, the copy and search tasks also on the event channel's thread.
class VLFileTaskDelegate {
 public:
  virtual ~VLFileTaskDelegate() = default;
  // Once, when the task ends with a result.
  virtual void taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const VLFileTaskResult& result) {
    (void)task;
    (void)result;
  }
  // A task with visible progress begins its work.
  virtual void taskWillExcuting(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
    (void)task;
    (void)object;
  }
  virtual void taskProgress(const std::shared_ptr<VLBaseOperation>& task, float progress, int64_t total,
                            const platform::UserInfo& userInfo) {
    (void)task;
    (void)progress;
    (void)total;
    (void)userInfo;
  }
  // Whether this owner answers questions (a task whose owner does not keeps its default answer).
  virtual bool answersConfirm() const { return false; }
  // The task waits on semaphore after this returns; the owner writes the answer into the task
  // and signals it (maybe before the wait starts).
  virtual void taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore,
                           const std::shared_ptr<VLBaseOperation>& task, const VLFileQuestion& question) {
    (void)task;
    (void)question;
    semaphore->signal();
  }
};

class VLFileBaseTask : public VLBaseOperation {
 public:
  VLFileBaseTask() = default;

  std::shared_ptr<VLFileTaskDelegate> fileDelegate() const;
  void setFileDelegate(const std::shared_ptr<VLFileTaskDelegate>& delegate);

  // The start check: cancelled, no authenticated device, or the bridge probe fails. On failure
  // returns the error (code 1), cancels the task and releases all semaphores.
  std::optional<VLFileError> checkStatus();
  // A new semaphore (count 0), remembered in semList.
  std::shared_ptr<platform::Semaphore> createNewSem();
  // Signals every remembered semaphore once and forgets it.
  void releaseAllSemaphore();
  size_t semaphoreCount() const;
  // The one finish step: tells the delegate, then releases all semaphores (so the task's
  // thread never ends before its end report was delivered). Only the first call of a task
  // reaches the delegate: a task ends exactly once.
  virtual void callFinishDelegateWithResult(const VLFileTaskResult& result);
  bool didFinishReport() const;

  // Asks the owner and waits for the answer (true) or for a cancel or pull-out (false). The
  // caller reads its answer field afterwards. False at once when the task is cancelled or the
  // owner does not answer questions.
  bool askQuestion(const VLFileQuestion& question);

  void taskDeviceRemoved() override;
  void taskDidCancelled() override;

  // The serial number of the device the start check found (for pushes and pulls).
  std::string serialno() const;

 protected:
  // One listing request, waited for. state is the phone's state, -1 when no answer came (the
  // request failed, or a cancel or pull-out ended the wait).
  struct ListReply {
    int32_t state = -1;
    FileListResult result;
  };
  ListReply listSync(const std::string& path, bool recursively, bool subFileInfo, bool toself, bool registerChange,
                     int32_t mask);
  // The same for a folder view: the phone's records become VLFile records as the answer is
  // handed over (one conversion, no copy of the protocol records in between).
  struct FileListReply {
    int32_t state = -1;
    VLFileList files;
  };
  FileListReply listFilesSync(const std::string& path, bool recursively, bool registerChange);

  // The phone's device information, waited for; none without an answer.
  std::optional<DeviceInfoDict> deviceInfoSync();
  // Deletes one phone entry and waits; the phone's state, -1 without an answer. A cancel ends
  // the wait unless afterCancel is set (the clean-up of a cancelled task still waits for it).
  int32_t deleteSync(const std::string& path, int64_t taskId, std::vector<std::string>* failPaths = nullptr,
                     bool afterCancel = false);

  void setSerialno(std::string serial);
  std::shared_ptr<VLFileBaseTask> selfTask() { return std::static_pointer_cast<VLFileBaseTask>(sharedSelf()); }
  // Waits on a semaphore made by createNewSem; true when the task was not cancelled meanwhile.
  bool waitSem(const std::shared_ptr<platform::Semaphore>& sem);

 private:
  // One listing request, waited for; take fills the reply from the answer.
  template <typename Reply, typename Take>
  Reply waitForListing(const std::string& path, bool recursively, bool subFileInfo, bool toself, bool registerChange,
                       int32_t mask, Take take, std::shared_ptr<FileRecordSink> sink = nullptr);

  mutable std::mutex semMutex_;
  std::vector<std::shared_ptr<platform::Semaphore>> semList_;
  std::weak_ptr<VLFileTaskDelegate> fileDelegate_;
  bool finished_ = false;
  std::string serialno_;
};
