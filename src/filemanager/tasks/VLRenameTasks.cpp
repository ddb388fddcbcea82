/*
 * Both tasks check the name on the computer, send the change, wait for the phone's state and then
 * list the resulting path before they report success. The success state differs by request: 1 for
 * a rename, 0 for a new folder and for a listing. Failures go through the same finish step as
 * successes.
 */
#include "filemanager/tasks/VLRenameTasks.h"

#include "filemanager/model/VLPhonePath.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

// UTF-16 units of a UTF-8 text (4-byte sequences count two).
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing; the lead byte counts for the whole character. A
    // lead byte from 0xF0 up starts a 4-byte sequence, a surrogate pair in UTF-16, so "a", "é" and
    // one emoji together give 1 + 1 + 2 = 4.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

struct StateReply {
  int32_t state = -1;
  FileStateResult result;
};

VLFileTaskResult failure(int64_t code) { return VLFileTaskResult::resultWithError(VLFileError::errorWithCode(code)); }

// A name the phone must not get: refused with the reason the user reads.
VLFileTaskResult refusedName(std::string_view name) {
  const char* reason = vlpath::refusedUserNameReason(name);
  return VLFileTaskResult::resultWithError(
      VLFileError::errorWithCode(kVLFileErrorOther, {{"messageKey", std::string(reason ? reason : "")}}));
}

// Sends one request answered with a state and a record, and waits for it (or for a cancel).
using StateRequest = std::function<void(ProtoBufImpl::FileStateBlock)>;
// Returns as soon as send does. The caller must wait on sem, and check for a cancel, before it
// reads the reply; the callback shares ownership of both, so a late answer still has somewhere to
// go.
std::shared_ptr<StateReply> waitForState(const std::shared_ptr<platform::Semaphore>& sem, const StateRequest& send) {
  auto reply = std::make_shared<StateReply>();
  send([reply, sem](const FileStateResult& r, int32_t, const ProtoError& e) {
    if (!e) {
      reply->state = r.state;
      reply->result = r;
    }
    sem->signal();
  });
  return reply;
}

}  // namespace

void VLRenameFileTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  const std::string newName = vlpath::lastComponent(destPath);
  if (utf16Length(newName) > 255) return callFinishDelegateWithResult(failure(kVLFileErrorNameTooLong));
  if (srcPath.empty() || destPath.empty()) return callFinishDelegateWithResult(failure(kVLFileErrorPathMissing));
  // One name, in the same folder: a rename never becomes a move. The name typed is what
  // follows the entry's folder in destPath.
  const std::string folder = vlpath::deletingLastComponent(srcPath);
  // With srcPath "/a/x" and destPath "/a/b/c" the typed name is "b/c", not "c", so the name check
  // sees the slash. If destPath does not continue the source folder, its last component is used
  // and the folder comparison below decides.
  const std::string typed = destPath.size() > folder.size() + 1 && destPath.compare(0, folder.size(), folder) == 0 &&
                                    destPath[folder.size()] == '/'
                                ? destPath.substr(folder.size() + 1)
                                : newName;
  if (vlpath::refusedUserNameReason(typed)) return callFinishDelegateWithResult(refusedName(typed));
  if (!vlpath::isValidName(newName) || folder != vlpath::deletingLastComponent(destPath))
    return callFinishDelegateWithResult(failure(kVLFileErrorOther));

  auto sem = createNewSem();
  auto reply = waitForState(sem, [this](auto block) {
    ProtoBufImpl::sharedInstance().RenameFileRequest(srcPath, destPath, std::move(block));
  });
  waitSem(sem);
  // After a cancel the callback may still be writing, so the reply is left unread and -1 leads to
  // the general failure.
  const int32_t state = isCancelled() ? -1 : reply->state;
  if (state == 5) return callFinishDelegateWithResult(failure(kVLFileErrorNameExists));
  if (state != 1) return callFinishDelegateWithResult(failure(kVLFileErrorOther));

  auto check = listSync(destPath, false, false, true, false, kFileListAll);
  if (check.state != 0) return callFinishDelegateWithResult(failure(kVLFileErrorOther));
  auto file = VLFile::makeShared(reply->result.file_info);
  file->dirPath = vlpath::deletingLastComponent(srcPath);
  // The phone's record may leave name or path empty; the values that were requested fill the gap.
  if (file->file_name.empty()) file->file_name = newName;
  if (file->path.empty()) file->path = destPath;
  VLFileTaskResult ok = VLFileTaskResult::success();
  ok.resultData = file;
  callFinishDelegateWithResult(ok);
}

void VLRenameFileTask::callFinishDelegateWithResult(const VLFileTaskResult& result) {
  VLFileTaskResult r = result;
  // A failure carries the original file only when a view waits with a completeBlock; a success
  // carries it in any case.
  if (result.state == VLFileTaskResult::kSuccess || completeBlock) {
    r.userInfo["orgFile"] = orgFile;
    if (completeBlock) r.userInfo["completeBlock"] = completeBlock;
  }
  VLFileBaseTask::callFinishDelegateWithResult(r);
}

void VLMakeDirectoryTask::main() {
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (dirName.empty() || destPath.empty()) return callFinishDelegateWithResult(failure(kVLFileErrorPathMissing));
  if (vlpath::refusedUserNameReason(dirName)) return callFinishDelegateWithResult(refusedName(dirName));
  std::string tryPath = vlpath::join(destPath, dirName);
  VLFilePtr made;
  int32_t state = -1;
  // State 2 moves on to the next name; any other state ends the loop. For "New" the tries are
  // "New", "New 1", "New 2" and so on, up to "New 999" as the 1000th. If that one also gets 2, the
  // state stays 2 and the task fails below.
  for (int n = 1; n <= kMaxTries; ++n) {
    // Each try needs its own semaphore, as the previous one has used up its signal.
    auto sem = createNewSem();
    auto reply = waitForState(sem, [&tryPath](auto block) {
      ProtoBufImpl::sharedInstance().MakeDirectoryRequest(tryPath, std::move(block));
    });
    waitSem(sem);
    if (isCancelled()) return;
    state = reply->state;
    if (state == 0) {
      made = VLFile::makeShared(reply->result.file_info);
      made->dirPath = destPath;
      if (made->file_name.empty()) made->file_name = vlpath::lastComponent(tryPath);
      if (made->path.empty()) made->path = tryPath;
      made->directory = true;
    }
    if (state != 2) break;
    tryPath = vlpath::join(destPath, dirName + " " + std::to_string(n));
  }
  if (state != 0) return callFinishDelegateWithResult(failure(kVLFileErrorOther));
  // The loop left before building another name, so tryPath is still the folder that was made.
  auto check = listSync(tryPath, false, false, false, false, kFileListAll);
  if (isCancelled()) return;
  if (check.state != 0) return callFinishDelegateWithResult(failure(kVLFileErrorOther));
  VLFileTaskResult ok = VLFileTaskResult::success();
  ok.resultData = made;
  callFinishDelegateWithResult(ok);
}
