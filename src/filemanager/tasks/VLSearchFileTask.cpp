#include "filemanager/tasks/VLSearchFileTask.h"

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"

VLSearchFileTask::VLSearchFileTask() = default;

VLSearchFileTask::~VLSearchFileTask() {
  resultObserver_.remove();
  finishObserver_.remove();
}

void VLSearchFileTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<VLSearchFileTask> weak = std::static_pointer_cast<VLSearchFileTask>(sharedSelf());
  resultObserver_ = center.addObserver(kSEARCH_FILE_RESULT_REPORT_NOTIFICATION, [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->receivedProgressReport(n);
  });
  finishObserver_ = center.addObserver(kSEARCH_FILE_FINISH_REPORT_NOTIFICATION, [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->receivedFinishReport(n);
  });
  if (path.empty() || keyword.empty()) {
    releaseAllSemaphore();
    return;
  }
  if (auto delegate = fileDelegate()) delegate->taskWillExcuting(sharedSelf(), {});
  auto sem = createNewSem();
  sent_ = true;
  ProtoBufImpl::sharedInstance().FileSearchRequest(path, keyword, taskId);
  if (!waitForPhone(sem) && !ended_.exchange(true)) {
    // The phone stopped reporting: stop its search and end as a failure.
    searchCancel();
    callFinishDelegateWithResult(VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther)));
    setFileDelegate(nullptr);
  }
}

void VLSearchFileTask::receivedProgressReport(const platform::Notification& n) {
  auto report = n.object.shared<ProtoFileSearchResultReport>();
  if (!report || report->task_id != wireId() || isCancelled() || ended_) return;
  touch();
  auto rec = VLFileSearchResultReport::fromProto(*report);
  if (auto delegate = fileDelegate()) delegate->taskProgress(sharedSelf(), 0.0f, 0, {{"result", rec->result}});
}

void VLSearchFileTask::receivedFinishReport(const platform::Notification& n) {
  auto report = n.object.shared<message::FileSearchFinishReport>();
  if (!report || report->task_id() != wireId()) return;
  if (ended_.exchange(true)) return;
  releaseAllSemaphore();
  VLFileTaskResult r;
  switch (report->status_code()) {
    case 0:
    case 1:
      r = VLFileTaskResult::success();
      break;
    case 2:
      r = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPathMissing));
      break;
    case 3:
      r = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPermission));
      break;
    case 4:
    case 5:
      r = VLFileTaskResult::resultWithError(std::nullopt);
      break;
    default:
      r = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther));
      break;
  }
  callFinishDelegateWithResult(r);
  setFileDelegate(nullptr);
}

void VLSearchFileTask::searchCancel() { ProtoBufImpl::sharedInstance().CancelFileSearchRequest(taskId); }

void VLSearchFileTask::taskDidCancelled() {
  VLFileBaseTask::taskDidCancelled();
  if (sent_) searchCancel();
}
