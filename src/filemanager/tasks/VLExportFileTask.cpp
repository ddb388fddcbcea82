#include "filemanager/tasks/VLExportFileTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "filemanager/model/VLNameCandidates.h"
#include "filemanager/model/VLPhonePath.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "protocol/request/ProtoBufImpl.h"

namespace fs = std::filesystem;

namespace {

std::string phonePathOf(const VLFile& f) { return vlpath::join(f.dirPath, f.file_name); }

bool under(const fs::path& p, const fs::path& root) {
  const auto a = p.lexically_normal().string();
  auto b = root.lexically_normal().string();
  if (!b.empty() && b.back() == '/') b.pop_back();
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

// FNV-1a, enough to keep two cache entries apart.
std::string hashText(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string VLExportFileTask::cacheTargetFor(const VLFile& file) {
  const std::string name = vlpath::lastComponent(file.file_name);
  if (!vlpath::isValidName(name)) return {};
  const std::string key = phonePathOf(file) + "\n" + std::to_string(file.size) + "\n" + std::to_string(file.last_modifiled);
  return (fs::path(VLCacheManager::cachePath()) / "files" / hashText(key) / name).string();
}

void VLExportFileTask::setRepeatOption(int value) {
  repeatOption_ = value;
  switch (value) {
    case 1: isApplyAllExp_ = true; isReplaceExp_ = false; isReNameExp_ = true; break;
    case 2: isApplyAllExp_ = true; isReplaceExp_ = true; isReNameExp_ = false; break;
    case 3: isApplyAllExp_ = false; isReplaceExp_ = false; isReNameExp_ = true; break;
    case 4: isApplyAllExp_ = false; isReplaceExp_ = true; isReNameExp_ = false; break;
    case 5: isApplyAllExp_ = false; isReplaceExp_ = false; isReNameExp_ = false; break;
    default: break;
  }
}

void VLExportFileTask::setFolderRepeatOption(int value) {
  folderRepeatOption_ = value;
  switch (value) {
    case 2: isFolderApplyAllExp_ = true; isFolderReplaceExp_ = true; isFolderMergeExp_ = false; break;
    case 4: isFolderApplyAllExp_ = false; isFolderReplaceExp_ = true; isFolderMergeExp_ = false; break;
    case 5:
      isFolderApplyAllExp_ = false; isFolderReplaceExp_ = false; isFolderMergeExp_ = false;
      cancel();
      break;
    case 6: isFolderApplyAllExp_ = false; isFolderReplaceExp_ = false; isFolderMergeExp_ = true; break;
    case 7: isFolderApplyAllExp_ = true; isFolderReplaceExp_ = false; isFolderMergeExp_ = true; break;
    default: break;
  }
}

void VLExportFileTask::setFailOption(int value) {
  failOption_ = value;
  if (value == 1) isApplyAllFailPass_ = true;
}

void VLExportFileTask::main() {
  ran_ = true;
  models_.clear();
  if (files.empty()) return;
  auto fail = [this](int64_t code) {
    reportedError_ = true;
    callFinishDelegateWithResult(VLFileTaskResult::resultWithError(VLFileError::errorWithCode(code)));
  };
  if (auto err = checkStatus()) {
    reportedError_ = true;
    return callFinishDelegateWithResult(VLFileTaskResult::resultWithError(err));
  }
  if (!listFolders()) {
    if (!isCancelled()) fail(kVLFileErrorPathMissing);
    return;
  }
  if (!hasRoom()) return fail(kVLFileErrorComputerSpace);
  if (auto delegate = fileDelegate()) {
    platform::UserInfo start{{"fileSize", allFileSize_}, {"files", exportFiles_}, {"pcOrignPath", exportDir}};
    delegate->taskWillExcuting(sharedSelf(), start);
  }
  if (exportAction == kExport) {
    std::error_code ec;
    if (exportDir.empty() || !fs::is_directory(exportDir, ec)) return fail(kVLFileErrorPathMissing);
    action_ = 1;
    runExport();
  } else {
    getOriginFile();
  }
  puller_.reset();  // closes the sync connection
}

bool VLExportFileTask::listFolders() {
  for (const auto& f : files) {
    if (!f) continue;
    VLExportFileModel m;
    m.file = f;
    if (!f->directory) {
      exportFiles_.push_back(f);
      allFileSize_ += f->size;  // selected files count toward the space needed too
      models_.push_back(std::move(m));
      continue;
    }
    exportFolders_.push_back(f);
    auto reply = listSync(phonePathOf(*f), true, true, false, false,
                          kFileListAll | kFileListFiles | kFileListFolders | kFileListSize);
    if (reply.state != 0) return false;
    if (reply.result.fileList)
      for (auto& x : VLFile::fromProtoList(std::move(*reply.result.fileList))) exportFiles_.push_back(x);
    if (reply.result.folderList)
      for (auto& x : VLFile::fromProtoList(std::move(*reply.result.folderList))) exportFolders_.push_back(x);
    if (reply.result.list) m.subFiles = VLFile::fromProtoList(std::move(*reply.result.list));
    m.allSubFileSize = reply.result.allFileSize.value_or(0);
    allFileSize_ += m.allSubFileSize;
    models_.push_back(std::move(m));
  }
  return true;
}

bool VLExportFileTask::hasRoom() {
  std::string path = exportAction == kExport && !exportDir.empty() ? exportDir : VLCacheManager::cachePath();
  struct statvfs vfs {};
  int64_t freeBytes = 0;
  if (::statvfs(path.c_str(), &vfs) == 0)
    freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  VLLOG_INFO(VLLogTask, "export path is %s , freeSize = %ld M", path.c_str(), static_cast<long>(freeBytes / 1024 / 1024));
  return static_cast<double>(freeBytes) > static_cast<double>(allFileSize_) + 524288.0;
}

std::optional<std::string> VLExportFileTask::targetFor(const VLFilePtr& file, bool selectRoot) const {
  std::string rel;
  if (selectRoot) {
    if (!vlpath::isValidName(file->file_name)) return std::nullopt;
    rel = file->file_name;
  } else {
    // A listed entry: "<selected folder>/<path below it>".
    if (!vlpath::isSafeRelativePath(file->file_name)) return std::nullopt;
    const std::string folder = vlpath::lastComponent(file->dirPath);
    if (!vlpath::isValidName(folder)) return std::nullopt;
    rel = folder + "/" + file->file_name;
  }
  const fs::path target = fs::path(exportDir) / rel;
  if (!under(target, exportDir)) return std::nullopt;
  return target.lexically_normal().string();
}

void VLExportFileTask::runExport() {
  // The order of the pulls: the selected files and the files of the selected folders, as the
  // loop below comes to them (entries it skips for their names left out).
  pullOrder_.clear();
  pullAt_ = 0;
  for (const auto& m : models_) {
    if (!m.file->directory) {
      if (targetFor(m.file, true)) pullOrder_.push_back(m.file);
      continue;
    }
    for (const auto& sub : m.subFiles)
      if (!sub->directory && targetFor(sub, false)) pullOrder_.push_back(sub);
  }
  bool stopped = false;
  for (const auto& m : models_) {
    if (isCancelled() || stopped) break;
    auto target = targetFor(m.file, true);
    if (!target) {
      ++iFail_;
      itemProgress();
      continue;
    }
    if (m.file->directory && !folderConflict(m, *target)) break;
    if (!exportItem(m.file, *target)) break;
    if (!m.file->directory) continue;
    for (const auto& sub : m.subFiles) {
      if (isCancelled()) break;
      auto t = targetFor(sub, false);
      if (!t) {
        // A name from the phone that would land outside the export folder: skipped.
        VLLOG_ERROR(VLLogTask, "export: entry with an unsafe name skipped");
        ++iFail_;
        itemProgress();
        continue;
      }
      if (!exportItem(sub, *t)) {
        stopped = true;
        break;
      }
    }
  }
  const bool whole = iFail_ == 0 && !isCancelled() && !stopped;
  if (!whole) removeEmptyMadeFolders();
  finishAsideFolders(whole);
}

void VLExportFileTask::removeEmptyMadeFolders() {
  // The computer paths files were to be written to.
  std::vector<std::string> fileTargets;
  for (const auto& m : models_)
    for (const auto& sub : m.subFiles)
      if (sub && !sub->directory)
        if (auto t = targetFor(sub, false)) fileTargets.push_back(*t);
  std::error_code ec;
  // Deepest first (made after their parents), so a parent emptied by its child goes too. A
  // folder the phone has empty stays: no file was meant for it.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) {
    const fs::path folder(*it);
    const bool meantForFiles =
        std::any_of(fileTargets.begin(), fileTargets.end(), [&](const std::string& t) { return under(t, folder); });
    if (meantForFiles && fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec)
      fs::remove(folder, ec);
  }
  madeFolders_.clear();
}

const char* VLExportFileTask::pullFailReason(int32_t result) {
  switch (result) {
    case -1: return "IDS_FILEMANAGER_EXPORT_WRITE_FAIL";   // the computer's file could not be made
    case -2: return "IDS_FILEMANAGER_EXPORT_NO_LINK";      // no transfer connection to the phone
    default: return "IDS_FILEMANAGER_EXPORT_PULL_FAIL";    // the phone refused or broke off the file
  }
}

std::string VLExportFileTask::severalFailReason(const std::string& reason) {
  if (reason == "IDS_FILEMANAGER_EXPORT_WRITE_FAIL") return "IDS_FILEMANAGER_EXPORT_WRITE_FAIL_MANY";
  if (reason == "IDS_FILEMANAGER_EXPORT_PULL_FAIL") return "IDS_FILEMANAGER_EXPORT_PULL_FAIL_MANY";
  return reason;  // says nothing of the files
}

bool VLExportFileTask::folderConflict(const VLExportFileModel& model, const std::string& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return true;
  // A folder is replaced only with an answer for this folder, or for all.
  bool replace = false;
  if (isFolderApplyAllExp_) {
    replace = isFolderReplaceExp_;
  } else {
    isFolderReplaceExp_ = false;
    isFolderMergeExp_ = false;
    auto delegate = fileDelegate();
    if (delegate && delegate->answersConfirm()) {
      if (!askQuestion({10, vlpath::lastComponent(model.file->file_name), true})) {
        if (!isCancelled()) setFolderRepeatOption(5);
        return false;
      }
      if (isCancelled() || folderRepeatOption_ == 5) return false;
      replace = isFolderReplaceExp_;
    }
  }
  if (replace) {
    // Set aside; removed only once the export has succeeded. Under a name nothing stands at and
    // no selected entry of this export takes (the phone's names may be anything): the end of
    // the export removes or restores whatever is at that name.
    const auto takenByTheExport = [this](const std::string& path) {
      return std::any_of(models_.begin(), models_.end(), [&](const VLExportFileModel& m) {
        return m.file && targetFor(m.file, true) == path;
      });
    };
    std::string aside;
    for (int n = 1; n < 10000; ++n) {
      aside = target + ".tavik-replaced-" + std::to_string(n);
      if (!fs::exists(fs::symlink_status(aside, ec)) && !takenByTheExport(aside)) break;
    }
    fs::rename(target, aside, ec);
    if (!ec) aside_.emplace_back(aside, target);
  }
  return true;
}

void VLExportFileTask::finishAsideFolders(bool keepNew) {
  std::error_code ec;
  for (const auto& [aside, original] : aside_) {
    if (keepNew) {
      fs::remove_all(aside, ec);
    } else {
      fs::remove_all(original, ec);
      fs::rename(aside, original, ec);
    }
  }
  aside_.clear();
}

bool VLExportFileTask::exportItem(const VLFilePtr& file, std::string target) {
  std::error_code ec;
  // The file that stood at the target when the user was asked is to be replaced.
  bool replacing = false;
  if (!file->directory) {
    const bool repeat = fs::exists(fs::symlink_status(target, ec));
    if (repeat && !isApplyAllExp_) {
      isReNameExp_ = false;
      isReplaceExp_ = false;
      auto delegate = fileDelegate();
      if (delegate && delegate->answersConfirm() && !isCancelled()) {
        repeatOption_ = 0;
        if (!askQuestion({4, vlpath::lastComponent(file->file_name), exportFiles_.size() > 1})) setRepeatOption(5);
      } else {
        isReplaceExp_ = true;
      }
    }
    if (repeat && isReNameExp_) {
      while (fs::exists(fs::symlink_status(target, ec))) target = vlnames::renameFileName(target);
    }
    replacing = repeat && isReplaceExp_ && !isReNameExp_;
    // Replace: the pull writes a temporary file and renames it over the target only once it
    // is complete, so the original stays until then. Otherwise it is put only onto a free
    // target: a file that appeared there meanwhile is never replaced unasked.
  }
  if (isCancelled() || repeatOption_ == 5) return false;
  if (!isApplyAllExp_) {
    isReNameExp_ = false;
    isReplaceExp_ = false;
  }
  // Folders made here are remembered, so that a failed run can take the empty ones away.
  auto makeFolders = [this, &ec](const fs::path& folder) {
    std::vector<std::string> missing;
    for (fs::path p = folder; !p.empty() && p != p.parent_path() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path())
      missing.push_back(p.string());
    fs::create_directories(folder, ec);
    if (!ec) madeFolders_.insert(madeFolders_.end(), missing.rbegin(), missing.rend());
  };
  if (file->directory) {
    if (!fs::exists(fs::symlink_status(target, ec))) makeFolders(target);
    return !ec;
  }
  makeFolders(fs::path(target).parent_path());
  if (ec) {
    ++iFail_;
    lastFailReason_ = "IDS_FILEMANAGER_EXPORT_WRITE_FAIL";
    itemProgress();
    return false;
  }
  const int32_t result = pullFile(file, target, replacing);
  if (result == 0) {
    if (!platform::settleCopiedFile(target, file->last_modifiled))
      VLLOG_ERROR(VLLogTask, "export: the file's mode or change time could not be set (errno %d)", errno);
    ++iSuccess_;
    itemProgress();
  } else {
    ++iFail_;
    lastFailReason_ = pullFailReason(result);
    itemProgress();
    if (!isApplyAllFailPass_ && !isCancelled()) {
      auto dev = device();
      auto delegate = fileDelegate();
      if (dev && dev->isAdbShellWork() && delegate && delegate->answersConfirm()) {
        failOption_ = 0;
        // Skip and stop are offered (with "for all") whenever more files are to come, a
        // single folder's included: each failure would otherwise be one more notice to close.
        const bool more = exportFiles_.size() > 1;
        if (!askQuestion({5, vlpath::lastComponent(file->file_name), more, lastFailReason_})) failOption_ = 3;
        else failureTold_ = true;
      }
    }
  }
  return !(isCancelled() || failOption_ == 3);
}

int32_t VLExportFileTask::pullFile(const VLFilePtr& file, const std::string& target, bool replacing) {
  if (target.empty() || file->file_name.empty()) return -1000;
  {
    std::lock_guard lock(currentMutex_);
    currentFile_ = file;
  }
  if (threadKey().empty()) setThreadKey(VLADBCommunication::bindCancelKeyForCurrentThread());
  std::weak_ptr<VLADBCmdProgressDelegate> progress =
      std::shared_ptr<VLADBCmdProgressDelegate>(std::static_pointer_cast<VLExportFileTask>(sharedSelf()));
  if (!puller_) {
    puller_ = std::make_unique<VLADBCmd>();
    puller_->setKeepSyncOpen(true);
  }
  auto device = VLDevice::create();
  device->setSerialno(serialno());
  // The listing gave the file's size; the next file of the run is asked for while this one moves.
  VLPullHint hint;
  hint.placement = replacing ? VLPullPlacement::Replace : VLPullPlacement::NoReplace;
  if (file->size >= 0) hint.size = static_cast<uint64_t>(file->size);
  size_t at = pullAt_;
  while (at < pullOrder_.size() && pullOrder_[at] != file) ++at;
  if (at < pullOrder_.size()) {
    pullAt_ = at;
    if (at + 1 < pullOrder_.size()) hint.next = phonePathOf(*pullOrder_[at + 1]);
  }
  return puller_->pull(phonePathOf(*file), target, device, progress, hint);
}

void VLExportFileTask::getOriginFile() {
  if (isCancelled()) return;
  const VLFilePtr& item = files.front();
  const std::string target = cacheTargetFor(*item);
  if (target.empty() || item->directory) {
    ++iFail_;
    return;
  }
  exportDir = target;
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    openFilePCPath_ = target;
    return;
  }
  fs::create_directories(fs::path(target).parent_path(), ec);
  // The application's own cache copy: an older one there is replaced.
  const int32_t result = pullFile(item, target, true);
  if (result == 0) {
    ++iSuccess_;
    openFilePCPath_ = target;
  } else {
    ++iFail_;  // the pull leaves no partial file behind
  }
}

void VLExportFileTask::itemProgress() {
  const size_t n = exportFiles_.size();
  if (n <= 1) return;
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  if (!delegate || !self) return;
  const int64_t done = iSuccess_ + iFail_;
  VLFilePtr cur;
  {
    std::lock_guard lock(currentMutex_);
    cur = currentFile_;
  }
  delegate->taskProgress(self, static_cast<float>(done) / static_cast<float>(n), static_cast<int64_t>(n) - done,
                         {{"fileName", cur ? cur->file_name : std::string()}});
}

void VLExportFileTask::adbProgress(uint64_t received, uint64_t total) {
  VLFilePtr cur;
  {
    std::lock_guard lock(currentMutex_);
    cur = currentFile_;
  }
  if (cur) total = static_cast<uint64_t>(std::max<int64_t>(cur->size, 0));
  const size_t n = exportFiles_.size();
  // A pull reports every 64 KiB packet (16,384 a GiB); the screen takes one report in
  // kPacketReportGap, and every file's last one.
  const auto now = std::chrono::steady_clock::now();
  if (received < total && now - lastPacketReport_ < kPacketReportGap) return;
  lastPacketReport_ = now;
  auto delegate = fileDelegate();
  auto self = sharedSelf();
  if (n == 0 || total == 0 || !delegate || !self) return;
  const float part = static_cast<float>(received) / static_cast<float>(total);
  const std::string name = cur ? cur->file_name : std::string();
  if (n == 1) {
    delegate->taskProgress(self, part, 1, {{"path", name}});
    return;
  }
  const int64_t done = iSuccess_ + iFail_;
  delegate->taskProgress(self, (static_cast<float>(done) + part) / static_cast<float>(n), static_cast<int64_t>(n) - done,
                         {{"fileName", name}});
}

void VLExportFileTask::taskDidCancelled() {
  action_ = 4;
  const std::string key = threadKey();
  if (!key.empty()) VLADBCommunication::cancelCurrentCmd(key);
  VLFileBaseTask::taskDidCancelled();
}

void VLExportFileTask::taskDidFinished() {
  if (!ran_ || reportedError_) return;
  VLFileTaskResult r;
  const bool failed = exportAction == kExport ? (iFail_ > 0 && !isCancelled()) : (openFilePCPath_.empty() && !isCancelled());
  // Failures end as failures, so that the owner shows a message: once. Failures the user
  // was asked about one by one (and skipped or stopped at) end without another one (no error
  // object); after "skip" for all, the later failures were never shown, so the end counts them.
  if (!failed) {
    r = VLFileTaskResult::success();
  } else if (exportAction == kExport && failureTold_ && !isApplyAllFailPass_) {
    r = VLFileTaskResult::resultWithError(std::nullopt);
  } else if (exportAction == kExport) {
    // The count and the reason agree in number: one file, or several ("them").
    const bool one = exportFiles_.size() == 1;
    platform::UserInfo why{
        {"messageKey", std::string(one ? "IDS_FILEMANAGER_EXPORT_ONE_FAILED" : "IDS_FILEMANAGER_EXPORT_SOME_FAILED")},
        {"messageArgs", std::vector<std::string>{std::to_string(iFail_.load()), std::to_string(exportFiles_.size())}},
        {"reason", iFail_ > 1 ? severalFailReason(lastFailReason_) : lastFailReason_}};
    r = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther, std::move(why)));
  } else {
    r = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorOther));
  }
  r.userInfo["success"] = static_cast<int64_t>(iSuccess_);
  r.userInfo["fail"] = static_cast<int64_t>(iFail_);
  r.userInfo["action"] = static_cast<int64_t>(action_);
  r.userInfo["openFilePath"] = openFilePCPath_;
  r.userInfo["path"] = exportDir;
  r.resultData = openFilePCPath_;
  callFinishDelegateWithResult(r);
}
