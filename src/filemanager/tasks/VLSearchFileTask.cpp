/*
 * Subscribes to the phone's search reports, sends the request and then sleeps on the task's thread
 * while the reports are handled through the notification center. Hits go to the delegate as
 * progress; the end comes from the finish report or from the inactivity time-out, and claimEnd
 * lets one of them through. The delegate is dropped after either end.
 */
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
  // The observers hold a weak pointer, so a subscription does not keep the task alive. They are
  // added before the request is sent, so that an early report is not missed.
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
  // Set before the request goes out, so a cancel from here on also tells the phone to stop.
  sent_ = true;
  ProtoBufImpl::sharedInstance().FileSearchRequest(path, keyword, taskId);
  // claimEnd is tried only after a time-out. If it fails, the finish report got there first and
  // its thread delivers the result.
  if (!waitForPhone(sem) && claimEnd()) {
    // The phone stopped reporting: stop its search and end as a failure.
    searchCancel();
    callFinishDelegateWithResult(VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther)));
    setFileDelegate(nullptr);
  }
}

void VLSearchFileTask::receivedProgressReport(const platform::Notification& n) {
  auto report = n.object.shared<ProtoFileSearchResultReport>();
  // Hits of other searches, and late ones after a cancel or an end, are dropped before touch, so
  // they do not extend the wait.
  if (!report || report->task_id != wireId() || isCancelled() || ended()) return;
  touch();
  auto rec = VLFileSearchResultReport::fromProto(*report);
  if (auto delegate = fileDelegate()) delegate->taskProgress(sharedSelf(), 0.0f, 0, {{"result", rec->result}});
}

void VLSearchFileTask::receivedFinishReport(const platform::Notification& n) {
  if (auto report = n.object.shared<message::FileSearchFinishReport>())
    receivedEndReport(report->task_id(), report->status_code());
}

VLFileTaskResult VLSearchFileTask::resultForEndStatus(int32_t statusCode) const {
  switch (statusCode) {
    case 0:
    case 1: return VLFileTaskResult::success();
    case 2: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPathMissing));
    case 3: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPermission));
    // States 4 and 5 are failures without an error object, so the owner must be ready for an empty
    // fileError.
    case 4:
    case 5: return VLFileTaskResult::resultWithError(std::nullopt);
    default: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther));
  }
}

void VLSearchFileTask::didDeliverEndReport() { setFileDelegate(nullptr); }

void VLSearchFileTask::searchCancel() { ProtoBufImpl::sharedInstance().CancelFileSearchRequest(taskId); }

void VLSearchFileTask::taskDidCancelled() {
  VLFileBaseTask::taskDidCancelled();
  if (sent_) searchCancel();
}
