/*
 * Runs one blocking listing on the task's thread and turns the phone's state into a file error or
 * a shared record list. Every result, early failures included, passes through finish, which adds
 * the routing entries before the base class reports it.
 */
#include "filemanager/tasks/VLGetFileTask.h"

void VLGetFileTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (path.empty())
    return callFinishDelegateWithResult(
        VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPathMissing)));
  auto reply = listFilesSync(path, recursively, register_change);
  if (isCancelled()) return;
  // -1 stands for no error, since 0 is already a real code (kVLFileErrorPathMissing). A listing
  // without an answer has state -1 and ends in the default case.
  int64_t code = -1;
  switch (reply.state) {
    case 0:
      break;
    case 1:
      code = kVLFileErrorPathMissing;
      break;
    case 2:
      code = kVLFileErrorPermission;
      break;
    default:
      code = kVLFileErrorOther;
      break;
  }
  if (code >= 0) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(VLFileError::errorWithCode(code)));
  VLFileTaskResult result = VLFileTaskResult::success();
  result.resultData = std::make_shared<const VLFileList>(std::move(reply.files));
  result.userInfo["loadPath"] = path;
  finish(std::move(result));  // the records are handed on, not copied
}

void VLGetFileTask::callFinishDelegateWithResult(const VLFileTaskResult& result) { finish(VLFileTaskResult(result)); }

void VLGetFileTask::finish(VLFileTaskResult r) {
  r.userInfo["srcCmd"] = static_cast<int64_t>(srcCmd);
  // The caller's entries may overwrite "srcCmd" and "loadPath"; "pointValue" is written after them
  // and wins.
  if (userInfo)
    for (const auto& [k, v] : *userInfo) r.userInfo[k] = v;
  if (pointValue) r.userInfo["pointValue"] = *pointValue;
  VLFileBaseTask::callFinishDelegateWithResult(r);
}
