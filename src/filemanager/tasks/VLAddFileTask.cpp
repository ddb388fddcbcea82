/*
 * Brings computer files and folders into one phone folder, scanning first and writing afterwards.
 * main lists the destination, scan flattens the chosen paths into importFilesAndFolders_ with a
 * folder ahead of its contents, the free space is checked, and doImport passes the items in order
 * to addItemToPhone. Answers to questions arrive through the three option setters, whose flags
 * steer the step that asked. A cancel may come while a call blocks, so isCancelled is tested again
 * afterwards. Counts and written paths gather during the run and go out in taskDidFinished.
 */
#include "filemanager/tasks/VLAddFileTask.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "filemanager/model/VLNameCandidates.h"
#include "filemanager/model/VLPhonePath.h"
#include "protocol/request/ProtoBufImpl.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kPartPrefix = ".tavik-part-";
}

// A known answer overwrites all three flags, so nothing of an earlier one survives. 7 and 9 differ
// from 6 and 8 only in isFolderApplyAll_, which spares later conflicts the question.
void VLAddFileTask::setRepeatFolderOption(int value) {
  repeatFolderOption_ = value;
  switch (value) {
    case 6: isFolderMerge_ = true; isFolderIgnore_ = false; isFolderApplyAll_ = false; break;
    case 7: isFolderMerge_ = true; isFolderIgnore_ = false; isFolderApplyAll_ = true; break;
    case 8: isFolderMerge_ = false; isFolderIgnore_ = true; isFolderApplyAll_ = false; break;
    case 9: isFolderMerge_ = false; isFolderIgnore_ = true; isFolderApplyAll_ = true; break;
    case 5:
      isFolderMerge_ = false; isFolderIgnore_ = false; isFolderApplyAll_ = false;
      isApplyAll_ = false; isReName_ = false; isReplace_ = false;
      cancel();
      break;
    default: break;
  }
}

// Renaming and replacing exclude each other. 1 and 2 outlast the item, while after 3 or 4 doImport
// clears the choice before the next item. 5 stays in repeatOption_, where addItemToPhone reads it
// to stop the batch.
void VLAddFileTask::setRepeatOption(int value) {
  repeatOption_ = value;
  switch (value) {
    case 1: isApplyAll_ = true; isReName_ = true; isReplace_ = false; break;
    case 2: isApplyAll_ = true; isReName_ = false; isReplace_ = true; break;
    case 3: isApplyAll_ = false; isReName_ = true; isReplace_ = false; break;
    case 4: isApplyAll_ = false; isReName_ = false; isReplace_ = true; break;
    case 5:
      isApplyAll_ = false; isReName_ = false; isReplace_ = false;
      cancel();
      break;
    default: break;
  }
}

void VLAddFileTask::setFailOption(int value) {
  failOption_ = value;
  if (value == 1) applyAllFailPass_ = true;
  if (value == 3) cancel();
}

void VLAddFileTask::main() {
  // taskDidFinished and taskDeviceRemoved report counts only once this is set, so a task that
  // never started reports none.
  ran_ = true;
  if (auto err = checkStatus()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  auto dest = listSync(importPath, false, false, false, false, kFileListAll);
  if (dest.state != 0)
    return callFinishDelegateWithResult(
        VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorPathMissing)));
  destListing_.ok = true;
  if (dest.result.list)
    for (const auto& f : *dest.result.list) destListing_.byLowerName[vlpath::lower(f.file_name)] = f.file_name;
  // Seeds the cache that existingPath reads, so a conflict directly in the destination can be
  // found without a second listing.
  deviceFilesDict_[importPath] = destListing_;

  for (const auto& p : pathList) {
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    if (auto err = scan(p, "", ancestors, true)) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
    if (isCancelled()) return;
  }
  if (importFilesAndFolders_.empty()) return;
  if (auto err = checkDeviceStorage()) return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  if (isCancelled()) return;
  if (auto delegate = fileDelegate()) {
    platform::UserInfo start{{"fileSize", importFileSize_}, {"importPath", importPath}, {"files", importFiles_}};
    delegate->taskWillExcuting(sharedSelf(), start);
  }
  doImport();
  // A file sent ahead of its turn that was never taken up (the batch stopped before it) is not
  // left behind: the phone is done with it once the connection is closed.
  const std::string unclaimed = pusher_ ? pusher_->sentAhead() : std::string();
  pusher_.reset();  // closes the sync connection
  if (!unclaimed.empty() && !isDeviceRemoved_) deleteSync(unclaimed, 0, nullptr, true);
}

// Adds a local path, and for a folder what lies under it, to the import lists. No error means
// either added or quietly skipped; an error means a folder could not be read, and it fails the
// whole import before anything is written. ancestors holds device and inode of the folders from
// the chosen path down to the parent. stat follows links, so a link is imported as what it points
// to.
std::optional<VLFileError> VLAddFileTask::scan(const std::string& local, const std::string& parentRel,
                                               std::vector<std::pair<dev_t, ino_t>>& ancestors, bool topLevel) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return std::nullopt;  // gone: dropped silently
  const bool dir = S_ISDIR(st.st_mode);
  // Only regular files and folders; sockets, pipes and devices are not files to send.
  if (!dir && !S_ISREG(st.st_mode)) return std::nullopt;
  VLImportFileModel m;
  m.localPath = local;
  m.dir = dir;
  m.fileName = fs::path(local).filename().string();
  // A path ending in a slash has an empty filename: for /data/Photos/ the parent path is
  // /data/Photos, whose last part gives Photos.
  if (m.fileName.empty()) m.fileName = fs::path(local).parent_path().filename().string();
  if (!vlpath::isValidName(m.fileName)) return std::nullopt;
  m.importPath = parentRel.empty() ? m.fileName : parentRel + "/" + m.fileName;
  if (dir) {
    // A link back to a folder we are already in would repeat it for ever.
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return std::nullopt;
    if (topLevel && !checkFolderRepeat(m)) return std::nullopt;
    if (isCancelled()) return std::nullopt;
    // Stored before its children, because doImport keeps list order and the folder must be
    // requested before files are pushed into it.
    importFilesAndFolders_.push_back(m);
    std::error_code ec;
    std::vector<std::string> children;
    // The names are collected first and the iterator is gone before the recursion, so a deep tree
    // does not hold an open directory per level.
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path().string());
    if (ec) return VLFileError::errorWithCode(kVLFileErrorOther);
    ancestors.push_back(id);
    for (const auto& c : children) {
      if (scan(c, m.importPath, ancestors, false)) {
        ancestors.pop_back();
        return VLFileError::errorWithCode(kVLFileErrorOther);
      }
      if (isCancelled()) break;
    }
    ancestors.pop_back();
    return std::nullopt;
  }
  m.size = static_cast<double>(st.st_size);
  importFileSize_ += m.size;
  importFilesAndFolders_.push_back(m);
  importFiles_.push_back(m);
  return std::nullopt;
}

// Returns whether to import a chosen folder; subfolders are not asked about. With no owner to
// answer, both flags stay cleared and the folder is merged. A question left without an answer
// counts as stop.
bool VLAddFileTask::checkFolderRepeat(const VLImportFileModel& folder) {
  bool failed = false;
  const bool exists = phoneEntryExists(vlpath::join(importPath, folder.fileName), failed);
  if (!exists) return true;  // apply-to-all answers settle only folders that really conflict
  if (!isFolderApplyAll_) {
    isFolderMerge_ = false;
    isFolderIgnore_ = false;
    auto delegate = fileDelegate();
    if (delegate && delegate->answersConfirm()) {
      if (!askQuestion({7, folder.fileName, pathList.size() > 1})) {
        setRepeatFolderOption(5);
        return false;
      }
    }
  }
  return !isFolderIgnore_;
}

// Reckons 102400 bytes per file on top of the contents: 3 files of 1,000,000 bytes together need
// 1,307,200. No device reply, a destination in neither storage root or an empty figure counts as
// too little space. After a cancel no error is returned, and main tests isCancelled next.
std::optional<VLFileError> VLAddFileTask::checkDeviceStorage() {
  const double needed = std::trunc(importFileSize_ + 102400.0 * static_cast<double>(importFiles_.size()));
  if (isCancelled()) return std::nullopt;
  auto info = deviceInfoSync();
  if (isCancelled()) return std::nullopt;
  bool ok = false;
  if (info) {
    auto get = [&](const char* key) {
      auto it = info->find(key);
      return it == info->end() ? std::string() : it->second;
    };
    std::string freeText;
    if (!get("path_internal").empty() && vlpath::isInside(importPath, get("path_internal"))) {
      freeText = get("storageUsed");
    } else if (!get("path_external").empty() && vlpath::isInside(importPath, get("path_external"))) {
      freeText = get("ex_storageUsed");
    }
    // The text is compared as available room in units of 1073741824 bytes, so 12.5 means
    // 13421772800 bytes. Text without a leading number reads as 0, which is enough only when
    // nothing is needed, as with folders alone.
    if (!freeText.empty()) ok = std::strtod(freeText.c_str(), nullptr) * 1073741824.0 >= needed;
  }
  if (!ok) return VLFileError::errorWithCode(kVLFileErrorPhoneSpace);
  return std::nullopt;
}

void VLAddFileTask::doImport() {
  for (size_t i = 0; i < importFilesAndFolders_.size(); ++i) {
    const auto& item = importFilesAndFolders_[i];
    // pushHintAfter reads this index, so it has to be set before the item is handled.
    nextIndex_ = i + 1;
    failOption_ = 0;
    if (isCancelled()) return;
    std::error_code ec;
    if (item.localPath.empty() || !fs::exists(item.localPath, ec)) {
      ++iFail_;
      itemProgress();
      if (askFailure(item.fileName) && failOption_ == 3) return;
      if (isCancelled()) return;
      continue;
    }
    if (!addItemToPhone(item)) return;
    if (!isApplyAll_) {
      isReName_ = false;
      isReplace_ = false;
    }
  }
}

// Returns whether the batch may continue; a file that merely failed still returns true. For a file
// the order is conflict lookup, question, choice of name, push and, for a replace, the swap with
// the original.
bool VLAddFileTask::addItemToPhone(const VLImportFileModel& item) {
  const std::string remote = vlpath::join(importPath, item.importPath);
  if (isCancelled()) return false;
  if (item.dir) {
    refreshFile_ = makeRefreshFile(remote, true, 0);
    std::string path = importPath;
    // Requests every level from the top, A and then A/B, and waits for a parent's reply before
    // asking for its child.
    for (const auto& c : vlpath::components(item.importPath)) {
      if (isCancelled()) return false;
      path = vlpath::join(path, c);
      auto sem = createNewSem();
      ProtoBufImpl::sharedInstance().MakeDirectoryRequest(path, [sem](const FileStateResult&, int32_t, const ProtoError&) {
        sem->signal();
      });
      waitSem(sem);
    }
    if (isCancelled()) return false;
    itemProgress();
    return true;
  }
  refreshFile_ = makeRefreshFile(remote, false, static_cast<int64_t>(item.size));
  bool listFailed = false;
  auto existing = existingPath(remote, listFailed);
  if (listFailed) {
    // Without the folder's listing a conflict cannot be ruled out: nothing is written.
    ++iFail_;
    itemProgress();
    askFailure(item.fileName);
    return !(isCancelled() || failOption_ == 3);
  }
  // File conflicts are asked whatever was answered for folders.
  if (existing && !isApplyAll_) {
    isReName_ = false;
    isReplace_ = false;
    auto delegate = fileDelegate();
    if (delegate && delegate->answersConfirm()) {
      if (!askQuestion({2, item.fileName, importFiles_.size() > 1})) setRepeatOption(5);
    } else {
      isReplace_ = true;
    }
  }
  if (isCancelled() || repeatOption_ == 5) return false;
  std::string target = remote;
  bool replacing = false;
  if (existing) {
    if (isReName_) {
      // Tries names until one is free in the cached folder listing. The cap keeps the loop finite
      // if no free name turns up.
      for (int guard = 0; guard < 100000; ++guard) {
        bool failed = false;
        if (!existingPath(target, failed) || failed) break;
        target = vlnames::renameFileName(target);
      }
    } else {
      target = *existing;  // replace the entry that is there, in its own letter case
      replacing = true;
    }
  }
  // A replaced file is written under a temporary name first, so that a cancel or a failed
  // push never costs the phone its original.
  const std::string sendTo =
      replacing ? vlpath::join(vlpath::deletingLastComponent(target), std::string(kPartPrefix) + vlpath::lastComponent(target))
                : target;
  int64_t result = pushWithRetry(item.localPath, sendTo, pushHintAfter(target, sendTo));
  if (result != 0 && replacing && !isCancelled()) {
    // A phone may keep what arrived of a cut push under the name it was sent to: the hidden
    // copy goes, the original stays. (A cancel's clean-up removes it at the task's end.)
    deleteSync(sendTo, 0);
  }
  if (result == 0 && replacing) {
    deleteSync(target, 0);
    auto sem = createNewSem();
    // Starts at -1 so that an error reply, or a wait that ends without one, is not taken for 1,
    // the only success here. Shared ownership keeps the value alive for a reply that comes late.
    auto state = std::make_shared<int32_t>(-1);
    ProtoBufImpl::sharedInstance().RenameFileRequest(sendTo, target,
                                                     [sem, state](const FileStateResult& r, int32_t, const ProtoError& e) {
                                                       if (!e) *state = r.state;
                                                       sem->signal();
                                                     });
    waitSem(sem);
    if (*state != 1) result = -2;
  }
  if (result == 0) {
    ++iSuccess_;
    written_.push_back(target);
    // The new name joins the cached listing, so a later item differing only in letter case, such
    // as A.TXT after a.txt, meets it as a conflict.
    auto& cache = deviceFilesDict_[vlpath::deletingLastComponent(target)];
    cache.byLowerName[vlpath::lower(vlpath::lastComponent(target))] = vlpath::lastComponent(target);
    itemProgress();
  } else if (!isCancelled()) {
    ++iFail_;
    itemProgress();
    askFailure(item.fileName);
  } else {
    ++iFail_;  // the interrupted file counts as failed
  }
  // A push result of -1 ends the batch, while -2, from exhausted retries or a failed rename, lets
  // the next item go on.
  if (isCancelled() || failOption_ == 3 || result == -1) return false;
  return true;
}

// Returns the taken path in the phone's own letter case, so asking for b.txt can return B.TXT. One
// folder's listing is kept at a time: moving to another folder drops it, and coming back lists
// again. No path with failed set means unknown, not free.
std::optional<std::string> VLAddFileTask::existingPath(const std::string& remote, bool& failed) {
  failed = false;
  const std::string parent = vlpath::deletingLastComponent(remote);
  const std::string name = vlpath::lastComponent(remote);
  auto it = deviceFilesDict_.find(parent);
  if (it == deviceFilesDict_.end()) {
    auto reply = listSync(parent, false, false, false, false, kFileListAll);
    Listing l;
    if (reply.state == 0) {
      l.ok = true;
      if (reply.result.list)
        for (const auto& f : *reply.result.list) l.byLowerName[vlpath::lower(f.file_name)] = f.file_name;
    } else if (reply.state == 1) {
      l.ok = true;  // the folder does not exist yet: nothing in it conflicts
    }
    // A failed listing is cached too, with ok false, so further files for the same folder fail
    // without another request.
    deviceFilesDict_.clear();
    it = deviceFilesDict_.emplace(parent, std::move(l)).first;
  }
  if (!it->second.ok) {
    failed = !isCancelled();
    return std::nullopt;
  }
  auto hit = it->second.byLowerName.find(vlpath::lower(name));
  if (hit != it->second.byLowerName.end()) return vlpath::join(parent, hit->second);
  // Listings leave hidden entries out: ask for the entry itself.
  if (!name.empty() && name[0] == '.') {
    auto self = listSync(remote, false, false, true, false, kFileListAll);
    if (self.state == 0) return remote;
  }
  return std::nullopt;
}

bool VLAddFileTask::phoneEntryExists(const std::string& remote, bool& failed) {
  return existingPath(remote, failed).has_value();
}

VLPushHint VLAddFileTask::pushHintAfter(const std::string& target, const std::string& sendTo) {
  // Only a small new file whose place is already known goes out ahead: one that needs no
  // question, no renaming and no replacing, in the folder whose listing is at hand.
  if (nextIndex_ >= importFilesAndFolders_.size()) return {};
  const auto& next = importFilesAndFolders_[nextIndex_];
  if (next.dir || next.size > 65536.0) return {};
  const std::string remote = vlpath::join(importPath, next.importPath);
  const std::string name = vlpath::lastComponent(remote);
  if (name.empty() || name[0] == '.') return {};
  auto it = deviceFilesDict_.find(vlpath::deletingLastComponent(remote));
  if (it == deviceFilesDict_.end() || !it->second.ok || it->second.byLowerName.count(vlpath::lower(name)) > 0) return {};
  // The file being sent joins the cache only after its push, so the cache cannot yet show a clash
  // with it. For a.txt followed by A.TXT the lowered paths match and no hint is given.
  const std::string lowered = vlpath::lower(remote);
  if (lowered == vlpath::lower(target) || lowered == vlpath::lower(sendTo)) return {};
  return {next.localPath, remote};
}

// Makes up to three attempts, a second apart, and repeats only on -2; any other result is final at
// once.
int64_t VLAddFileTask::pushWithRetry(const std::string& local, const std::string& target, const VLPushHint& hint) {
  // The key lets taskDidCancelled abort a push that is blocking this thread. It is bound at the
  // first push and kept for later ones.
  if (threadKey().empty()) setThreadKey(VLADBCommunication::bindCancelKeyForCurrentThread());
  std::weak_ptr<VLADBCmdProgressDelegate> progress =
      std::dynamic_pointer_cast<VLADBCmdProgressDelegate>(std::static_pointer_cast<VLAddFileTask>(sharedSelf()));
  int64_t result = -2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (isCancelled()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (isCancelled()) break;
    }
    {
      std::lock_guard lock(currentMutex_);
      currentFile_ = target;
    }
    if (!pusher_) {
      pusher_ = std::make_unique<VLADBCmd>();
      pusher_->setKeepSyncOpen(true);
    }
    auto device = VLDevice::create();
    device->setSerialno(serialno());
    result = pusher_->push(local, target, device, progress, hint);
    // A file sent completely is never the half-sent file of a cancel.
    if (result == 0 || !isCancelled()) {
      std::lock_guard lock(currentMutex_);
      currentFile_.clear();
    }
    if (result != 0 && result != -1) VLLOG_INFO(VLLogMedia, "adb push file result:%lu", static_cast<unsigned long>(result));
    if (result != -2) break;
  }
  return result;
}

bool VLAddFileTask::askFailure(const std::string& name) {
  if (applyAllFailPass_ || isCancelled()) return false;
  auto delegate = fileDelegate();
  if (!delegate || !delegate->answersConfirm()) return false;
  failOption_ = 0;
  if (!askQuestion({3, name, importFiles_.size() > 1})) {
    if (!isCancelled()) setFailOption(3);
  }
  return true;
}

// Folders are not in n, so a finished folder reports without raising the share. With 1 of 4 files
// done it sends 0.25 and 3 left. A lone file gets its progress from adbProgress. refreshFile_ is
// handed over once, then cleared.
void VLAddFileTask::itemProgress() {
  const size_t n = importFiles_.size();
  if (n < 2) return;
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  const int64_t done = iSuccess_ + iFail_;
  platform::UserInfo info;
  if (refreshFile_) info["file"] = refreshFile_;
  refreshFile_.reset();
  if (delegate && self)
    delegate->taskProgress(self, static_cast<float>(done) / static_cast<float>(n), static_cast<int64_t>(n) - done, info);
}

// Adds the current file's share to the finished ones: 1 of 4 done and the next half sent gives (1
// + 0.5) / 4 = 0.375.
void VLAddFileTask::adbProgress(uint64_t soFar, uint64_t total) {
  const size_t n = importFiles_.size();
  if (n == 0 || total == 0) return;
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  if (!delegate || !self) return;
  const float part = static_cast<float>(soFar) / static_cast<float>(total);
  if (n == 1) {
    platform::UserInfo info;
    if (refreshFile_) info["file"] = refreshFile_;
    refreshFile_.reset();
    delegate->taskProgress(self, part, 1, info);
    return;
  }
  const int64_t done = iSuccess_ + iFail_;
  delegate->taskProgress(self, (static_cast<float>(done) + part) / static_cast<float>(n), static_cast<int64_t>(n) - done, {});
}

// Builds an entry only for items lying directly in the destination, one component deeper than
// importPath. For A/b.txt it returns null.
VLFilePtr VLAddFileTask::makeRefreshFile(const std::string& remote, bool dir, int64_t size) {
  if (vlpath::components(remote).size() - 1 != vlpath::components(importPath).size()) return nullptr;
  auto f = std::make_shared<VLFile>();
  f->file_name = vlpath::lastComponent(remote);
  f->dirPath = vlpath::deletingLastComponent(remote);
  f->path = remote;
  f->directory = dir;
  f->setLastModifyStr("--");
  if (!dir) f->size = size;
  return f;
}

void VLAddFileTask::taskDidCancelled() {
  const std::string key = threadKey();
  if (!key.empty()) VLADBCommunication::cancelCurrentCmd(key);
  VLFileBaseTask::taskDidCancelled();
}

// The flag is set first so that the clean-up in main and taskDidFinished sends no deletes to a
// removed phone.
void VLAddFileTask::taskDeviceRemoved() {
  isDeviceRemoved_ = true;
  VLFileBaseTask::taskDeviceRemoved();
  if (ran_) reportEnd();
}

// A name left in currentFile_ after a cancel is the half-sent file. Files completed before the
// cancel are still registered through written_.
void VLAddFileTask::taskDidFinished() {
  if (!ran_) return;
  std::string half;
  {
    std::lock_guard lock(currentMutex_);
    half = currentFile_;
  }
  if (isCancelled() && !half.empty() && !isDeviceRemoved_) deleteSync(half, 0, nullptr, true);
  if (!written_.empty()) ProtoBufImpl::sharedInstance().MediaAddRequest(written_, 4, true, nullptr);
  reportEnd();
}

// The result is a success even when files failed; failures show only in the fail count.
void VLAddFileTask::reportEnd() {
  VLFileTaskResult r = VLFileTaskResult::success();
  r.userInfo["success"] = static_cast<int64_t>(iSuccess_);
  r.userInfo["fail"] = static_cast<int64_t>(iFail_);
  callFinishDelegateWithResult(r);
}
