/*
 * Turns the selected entries into a list of files and a list of folders, then deletes them from
 * the phone one request at a time. The files go first and the folders after, both through the same
 * loop with one running count. A failed entry may put a question to the delegate, whose answer
 * arrives through setOption and decides whether the loop goes on.
 */
#include "filemanager/tasks/VLDeleteFileTask.h"

#include "filemanager/model/VLPhonePath.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {
std::string phonePathOf(const VLFile& f) { return vlpath::join(f.dirPath, f.file_name); }
}  // namespace

void VLDeleteFileTask::setOption(int value) {
  option_ = value;
  // Stays set for the rest of the task, whatever option_ becomes later.
  if (value == 1) applyAllPass_ = true;
  if (value == 3) cancel();
}

void VLDeleteFileTask::taskDidCancelled() {
  VLFileBaseTask::taskDidCancelled();
  // A stopped deletion ends at once; the worker then stops at its next entry.
  if (action == 0) callFinishDelegateWithResult(VLFileTaskResult::success());
}

void VLDeleteFileTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (action == 1) {
    ProtoBufImpl::sharedInstance().CancelDeleteFileRequest(std::to_string(taskId));
    return callFinishDelegateWithResult(VLFileTaskResult::success());
  }
  if (files.empty())
    return callFinishDelegateWithResult(
        VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPathMissing)));
  // Listing is finished before the first delete, so a listing error ends the task with nothing
  // removed.
  if (auto err = findSubFiles()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (allFiles_.empty() && allFolders_.empty()) return;
  auto delegate = fileDelegate();
  if (delegate && sharedSelf()) {
    platform::UserInfo start{{"delFilesCount", static_cast<int64_t>(allFiles_.size())}};
    delegate->taskWillExcuting(sharedSelf(), start);
  }
  deleteList(allFiles_);
  // A stop during the files must not carry on into the folders.
  if (isCancelled() || option_ == 3) return;
  deleteList(allFolders_);
  if (isCancelled()) return;
  callFinishDelegateWithResult(VLFileTaskResult::success());
}

std::optional<VLFileError> VLDeleteFileTask::findSubFiles() {
  for (const auto& f : files) {
    if (!f) continue;
    if (!f->directory) {
      allFiles_.push_back(f);
      continue;
    }
    // Stored ahead of its listed subfolders: selecting A that holds B gives A, B, and the backward
    // walk deletes B before A.
    allFolders_.push_back(f);
    auto reply = listSync(phonePathOf(*f), true, false, false, false, kFileListAll | kFileListFiles | kFileListFolders);
    switch (reply.state) {
      case 0:
        break;
      case 1:
        return VLFileError::errorWithCode(kVLFileErrorPathMissing);
      case 2:
        return VLFileError::errorWithCode(kVLFileErrorPermission);
      default:
        return VLFileError::errorWithCode(kVLFileErrorOther);
    }
    if (reply.result.fileList)
      for (auto& x : VLFile::fromProtoList(std::move(*reply.result.fileList))) allFiles_.push_back(x);
    if (reply.result.folderList)
      for (auto& x : VLFile::fromProtoList(std::move(*reply.result.folderList))) allFolders_.push_back(x);
    if (reply.result.list)
      for (auto& x : VLFile::fromProtoList(std::move(*reply.result.list))) allSubFiles_.push_back(x);
  }
  return std::nullopt;
}

void VLDeleteFileTask::deleteList(const VLFileList& list) {
  // The total spans both lists and delCount_ is not reset between them: with 3 files and 1 folder,
  // progress reaches 0.75 after the files and 1.0 after the folder.
  const float all = static_cast<float>(allFiles_.size() + allFolders_.size());
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (isCancelled()) return;
    const VLFilePtr& entry = *it;
    const int32_t state = deleteSync(phonePathOf(*entry), taskId);
    delCount_ += 1;
    auto delegate = fileDelegate();
    auto self = sharedSelf();
    if (state == 1) {
      if (delegate && self) delegate->taskProgress(self, delCount_ / all, static_cast<int64_t>(all), {{"file", entry}});
      continue;
    }
    // The question waits on a task semaphore, so a cancel or pull-out ends it too; ending
    // without an answer counts as "stop".
    if (!applyAllPass_ && !isCancelled() && delegate && delegate->answersConfirm()) {
      VLFileQuestion q{6, vlpath::lastComponent(entry->file_name), files.size() > 1};
      // Cleared first, or an earlier "go on" would pass for an answer to this question.
      option_ = 0;
      if (!askQuestion(q) || option_ == 0) setOption(3);
    }
    if (option_ == 3 || isCancelled()) return;
    // A failure that was passed over still advances progress, but sends the name instead of the
    // entry.
    if (delegate && self)
      delegate->taskProgress(self, delCount_ / all, static_cast<int64_t>(all), {{"name", entry->file_name}});
  }
}
