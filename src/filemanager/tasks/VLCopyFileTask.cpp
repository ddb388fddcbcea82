/*
 * Has the phone copy its own files and folders into another phone folder, settling name conflicts
 * before the copy starts. duplicateCheck sorts the sources into pastePathList_, the paths to copy,
 * and ignorePathList_, the source files to leave out inside merged folders, and one request
 * carries both. The phone then reports back through notifications, which are matched to this task
 * by id while main waits. With action 1 the task only asks the phone to cancel the copy with this
 * taskId.
 */
#include "filemanager/tasks/VLCopyFileTask.h"

#include "Protocpp/tavikdesk.pb.h"
#include "filemanager/model/VLPhonePath.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

// Lower-cased keys: phone storage usually ignores letter case, so "A.txt" meets "a.txt".
bool hasKey(const std::map<std::string, ProtoFileInfo>& dict, const std::string& key) {
  // The dictionary keeps the phone's own letter case, so a direct lookup could miss a match; both
  // sides are lowered and compared entry by entry.
  const std::string k = vlpath::lower(key);
  for (const auto& [p, f] : dict)
    if (vlpath::lower(p) == k) return true;
  return false;
}

}  // namespace

VLCopyFileTask::VLCopyFileTask() = default;

VLCopyFileTask::~VLCopyFileTask() {
  progressObserver_.remove();
  finishObserver_.remove();
}

// The numbers differ from the file question in VLAddFileTask: 1 is replace all and 2 replace once,
// 3 is skip all and 4 skip once. Replacing and skipping exclude each other.
void VLCopyFileTask::setRepeatOption(int value) {
  repeatOption_ = value;
  switch (value) {
    case 1: isApplyAll_ = true; isReplace_ = true; isIgnore_ = false; break;
    case 2: isApplyAll_ = false; isReplace_ = true; isIgnore_ = false; break;
    case 3: isApplyAll_ = true; isReplace_ = false; isIgnore_ = true; break;
    case 4: isApplyAll_ = false; isReplace_ = false; isIgnore_ = true; break;
    case 5:
      isApplyAll_ = false; isReplace_ = false; isIgnore_ = false;
      cancel();
      break;
    default: break;
  }
}

void VLCopyFileTask::setRepeatFolderOption(int value) {
  repeatFolderOption_ = value;
  switch (value) {
    case 5:
      isFolderApplyAll_ = false; isFolderMerge_ = false; isFolderIgnore_ = false;
      cancel();
      break;
    case 6: isFolderApplyAll_ = false; isFolderMerge_ = true; isFolderIgnore_ = false; break;
    case 7: isFolderApplyAll_ = true; isFolderMerge_ = true; isFolderIgnore_ = false; break;
    case 8: isFolderApplyAll_ = false; isFolderMerge_ = false; isFolderIgnore_ = true; break;
    case 9: isFolderApplyAll_ = true; isFolderMerge_ = false; isFolderIgnore_ = true; break;
    default: break;
  }
}

void VLCopyFileTask::observe(bool progress) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // The notification center keeps the callbacks, so they hold the task weakly; a strong pointer
  // would keep it alive as long as it is registered.
  std::weak_ptr<VLCopyFileTask> weak = std::static_pointer_cast<VLCopyFileTask>(sharedSelf());
  if (progress)
    progressObserver_ = center.addObserver(kCOPY_FILE_PROGRESS_REPORT_NOTIFICATION, [weak](const platform::Notification& n) {
      if (auto self = weak.lock()) self->receivedProgressReport(n);
    });
  finishObserver_ = center.addObserver(kCOPY_FILE_FINISH_REPORT_NOTIFICATION, [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->receivedFinishReport(n);
  });
}

void VLCopyFileTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (action == 1) {
    observe(false);
    copyCancel();
    return;
  }
  // Registered before the request goes out, so that an early report from the phone is not missed.
  observe(true);
  if (srcPaths.empty()) return;
  // A lone folder pasted into itself is an error the user sees. Among several sources,
  // duplicateCheck leaves such a folder out and copies the rest.
  if (srcPaths.size() == 1 && srcPaths[0].isDir() && vlpath::isInside(destPath, srcPaths[0].filePath()))
    return callFinishDelegateWithResult(
        VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorDestInsideSource)));
  duplicateCheck();
  if (pastePathList_.empty() || isCancelled()) return;
  auto sem = createNewSem();
  // Set before the request, so a cancel arriving while it is being sent still passes on to the
  // phone through taskDidCancelled.
  sent_ = true;
  ProtoBufImpl::sharedInstance().FileCopyRequest(taskId, pastePathList_, destPath, ignorePathList_);
  // When the wait fails, claimEnd decides whether this path may still end the task; only then is
  // the phone told to stop and the error reported.
  if (!waitForPhone(sem) && claimEnd()) {
    copyCancel();
    callFinishDelegateWithResult(VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther)));
  }
}

void VLCopyFileTask::duplicateCheck() {
  // Helper listings never move the phone's watched folder (register_change false).
  auto destReply = listSync(destPath, false, false, false, false, kFileListDict);
  // A reply without a dictionary is treated as an empty folder, in which nothing conflicts.
  const FilesDict destFiles = destReply.result.filesDict.value_or(FilesDict{});
  for (const auto& item : srcPaths) {
    if (isCancelled()) return;
    const std::string& src = item.filePath();
    // Joining a dummy name and removing it again puts destPath through the same path helpers as
    // the source's parent, so the two compare alike.
    if (vlpath::deletingLastComponent(src) == vlpath::deletingLastComponent(vlpath::join(destPath, "x"))) {
      pastePathList_.push_back(src);  // pasted where it lies: the phone picks a new name
      continue;
    }
    if (item.isDir() && vlpath::isInside(destPath, src)) continue;
    if (item.isDir()) {
      const int r = checkRepeatFolder(src, destFiles);
      if (isCancelled()) return;
      if (r == 2) continue;
      pastePathList_.push_back(src);
      // Without a conflict there is nothing to merge, and with replace-all no file can end up
      // ignored, so both listings are spared.
      if (r == 0 || (isApplyAll_ && isReplace_)) continue;
      // Merged: the files of the source folder against the merged folder's files.
      auto srcReply = listSync(src, true, false, false, false, kFileListFiles);
      const std::string sub = vlpath::join(destPath, vlpath::lastComponent(src));
      auto subReply = listSync(sub, true, false, false, false, kFileListDict);
      VLFileList srcFiles;
      if (srcReply.result.fileList) srcFiles = VLFile::fromProtoList(std::move(*srcReply.result.fileList));
      checkRepeatFiles(srcFiles, subReply.result.filesDict.value_or(FilesDict{}), sub);
      continue;
    }
    auto f = std::make_shared<VLFile>();
    f->file_name = vlpath::lastComponent(src);
    f->dirPath = vlpath::deletingLastComponent(src);
    const size_t before = ignorePathList_.size();
    checkRepeatFiles({f}, destFiles, destPath);
    // Growth of the ignore list shows that the file was skipped: going from 2 to 3 entries means
    // it is not pasted, and the list is cut back to 2. After a stop the file may be added here,
    // but main then sends nothing.
    if (ignorePathList_.size() == before) pastePathList_.push_back(src);
    else ignorePathList_.resize(before);  // a skipped single file is simply not sent
  }
}

// Returns 0 for no conflict, 1 for merge and 2 for leaving the folder out. An unanswered question
// counts as stop and cancels the task.
int VLCopyFileTask::checkRepeatFolder(const std::string& src, const FilesDict& destFiles) {
  const std::string key = vlpath::join(destPath, vlpath::lastComponent(src));
  // An apply-to-all answer settles only folders that really meet a name.
  if (!hasKey(destFiles, key)) return 0;
  if (isFolderApplyAll_ && isFolderMerge_) return 1;
  if (isFolderApplyAll_ && isFolderIgnore_) return 2;
  isFolderMerge_ = false;
  isFolderIgnore_ = false;
  auto delegate = fileDelegate();
  if (!delegate || !delegate->answersConfirm()) return 1;  // no owner to ask: merge (the phone's default)
  if (!askQuestion({8, vlpath::lastComponent(key), true})) {
    if (!isCancelled()) setRepeatFolderOption(5);
    return 2;
  }
  if (isFolderMerge_) return 1;
  if (isFolderIgnore_) return 2;
  return 0;
}

// Conflicts are looked up by destination path, but the ignore list receives the source path. A
// file to be replaced is recorded nowhere, since overwriting is what the phone does with files not
// on the list.
void VLCopyFileTask::checkRepeatFiles(const VLFileList& files, const FilesDict& destFiles, const std::string& parent) {
  for (const auto& f : files) {
    if (isCancelled()) return;
    const std::string key = vlpath::join(parent, f->file_name);
    if (!hasKey(destFiles, key)) continue;
    const std::string phonePath = vlpath::join(f->dirPath, f->file_name);
    // Apply-to-all answers settle only the entries that really conflict.
    if (isApplyAll_) {
      if (isIgnore_) ignorePathList_.push_back(phonePath);
      continue;
    }
    isIgnore_ = false;
    isReplace_ = false;
    auto delegate = fileDelegate();
    if (!delegate || !delegate->answersConfirm()) continue;  // the phone overwrites
    if (!askQuestion({9, f->file_name, true})) {
      if (!isCancelled()) setRepeatOption(5);
      return;
    }
    if (isIgnore_) ignorePathList_.push_back(phonePath);
  }
}

void VLCopyFileTask::receivedProgressReport(const platform::Notification& n) {
  auto report = n.object.shared<message::FileCopyProgressReport>();
  // Reports for other copies, or arriving after this task has ended, are dropped before they
  // change anything.
  if (!report || report->task_id() != wireId() || ended()) return;
  touch();
  const std::string desPath = vlpath::deletingLastComponent(report->file_path());
  platform::UserInfo info{{"fileName", report->file_name()}, {"desPath", desPath}};
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  // The exchange lets the start notice out once, with the first report and ahead of its progress.
  if (!isShow_.exchange(true) && delegate && self) delegate->taskWillExcuting(self, info);
  // 50 of 200 gives 0.25; a total of 0 gives 0 instead of a division by zero.
  const float progress = report->total_size() > 0 ? static_cast<float>(report->current_size()) /
                                                        static_cast<float>(report->total_size())
                                                  : 0.0f;
  if (delegate && self) delegate->taskProgress(self, progress, 1, info);
}

void VLCopyFileTask::receivedFinishReport(const platform::Notification& n) {
  if (auto report = n.object.shared<message::FileCopyFinishReport>())
    receivedEndReport(report->task_id(), report->status_code());
}

// Turns the phone's status code into the task's result. 0 and 1 both count as success, and a code
// not listed becomes a failure without a specific error.
VLFileTaskResult VLCopyFileTask::resultForEndStatus(int32_t statusCode) const {
  switch (statusCode) {
    case 0:
    case 1: return VLFileTaskResult::success();
    case 2: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorSourceMissing));
    case 3: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorDestMissing));
    case 4: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPermission));
    case 5: return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPhoneSpace));
    default: return VLFileTaskResult::resultWithError(std::nullopt);
  }
}

void VLCopyFileTask::copyCancel() { ProtoBufImpl::sharedInstance().CancelFileCopyRequest(taskId); }

// The phone is told only if a copy request was sent; before that it has nothing to stop.
void VLCopyFileTask::taskDidCancelled() {
  VLFileBaseTask::taskDidCancelled();
  if (sent_) copyCancel();
}
