/*
 * Pulls phone files to the computer in one of two ways, chosen by whether an export folder is set.
 * Both begin with a free-space check and go through one pull routine that keeps a single bridge
 * client for the run. The folder path settles name clashes before each pull, by asking the user or
 * by applying an answer that holds for all. Answers arrive as atomic flags, and the result path
 * and current record are shared with progress and result calls under a mutex.
 */
#include "media/VLExportMediaTask.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {
platform::Value num(int64_t v) { return platform::Value(v); }

bool exists(const std::string& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link also counts as a name already
  // taken.
  return fs::exists(fs::symlink_status(p, ec));
}

// True when `path` lies inside `dir` once both are made absolute and normal.
bool inside(const std::string& path, const std::string& dir) {
  // The comparison works on path text, so the target need not exist yet. With "/a/out" as the
  // folder, "/a/out/../x" becomes "/a/x", whose relative form starts with ".." and is rejected;
  // the folder itself gives "." and is rejected as well.
  const fs::path d = fs::absolute(dir).lexically_normal();
  const fs::path p = fs::absolute(path).lexically_normal();
  auto rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}
}  // namespace

void VLExportMediaTask::setRepeatOption(int32_t value) {
  repeatOption = value;
  // Answers 1 and 2 hold for all later clashes, 3 and 4 for the current one only, since the export
  // code clears both action flags after use unless applyAllExp is set. Answer 5 sets no action;
  // the loops stop when they see it in repeatOption.
  switch (value) {
    case 1: applyAllExp = true, reNameExp = true, replaceExp = false; break;
    case 2: applyAllExp = true, reNameExp = false, replaceExp = true; break;
    case 3: applyAllExp = false, reNameExp = true, replaceExp = false; break;
    case 4: applyAllExp = false, reNameExp = false, replaceExp = true; break;
    case 5: applyAllExp = false, reNameExp = false, replaceExp = false; break;
    default: break;
  }
}

void VLExportMediaTask::setFailOption(int32_t value) {
  failOption = value;
  if (value == 1) applyAllFailPass = true;
}

std::string VLExportMediaTask::cacheFileFor(const std::string& phonePath) {
  // Hashing the whole phone path keeps files of the same name from different albums apart. Twelve
  // digest bytes make a 24-digit folder name, and the file inside keeps its own name.
  const auto digest = platform::sha256(platform::asBytes(phonePath));
  std::string name = medianames::lastComponent(phonePath);
  if (!medianames::isSafeName(name)) name = "media";
  const std::string key = digest ? platform::hexEncode(platform::ByteView(digest.value().data(), 12)) : "unnamed";
  return VLCacheManager::cachePath() + "media/" + key + "/" + name;
}

int64_t VLExportMediaTask::freeBytes(const std::string& path) {
  fs::path p = path.empty() ? fs::path("/") : fs::path(path);
  // The file system can only be queried through a path that exists, so a destination not yet
  // created is judged by its nearest existing ancestor.
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const auto info = fs::space(p, ec);
  // A failed query counts as no space, which makes checkFileStorage() refuse the run.
  return ec ? 0 : static_cast<int64_t>(info.available);
}

platform::UserInfo VLExportMediaTask::result() const {
  platform::UserInfo r{{"success", num(i_success)}, {"fail", num(i_fail)}, {"action", num(action)},
                       {"error", num(errorCode)}};
  std::lock_guard lock(pathMutex_);
  if (path_) r["path"] = platform::Value(*path_);
  return r;
}

bool VLExportMediaTask::checkFileStorage() {
  int64_t needed = 0;
  for (const auto& m : medias) needed += m->orignSize;
  const int64_t free = freeBytes(exportDir ? *exportDir : VLCacheManager::cachePath());
  // Leaves a margin of 512 KiB beyond the summed record sizes. Files already in the cache are
  // included in the sum.
  return free > needed + 524288;
}

void VLExportMediaTask::main() {
  // Resets the bridge client on every way out of main(), early returns included, so its connection
  // does not outlive the run.
  struct CloseSync {
    std::unique_ptr<VLADBCmd>& puller;
    ~CloseSync() { puller.reset(); }
  } closeSync{puller_};
  errorCode = 0;
  applyAllExp = false;
  replaceExp = false;
  reNameExp = false;
  if (medias.empty()) return;
  if (!checkFileStorage()) {
    errorCode = 2;
    return;
  }
  if (exportDir) {
    action = 1;
    {
      std::lock_guard lock(pathMutex_);
      path_ = exportDir;
    }
    exportMediaToLocal();
  } else {
    getOriginMediaFile();
  }
}

void VLExportMediaTask::postQuestion(int questionAction, const std::string& title) {
  ask({{"action", num(questionAction)}, {"title", platform::Value(title)},
       {"plural", num(medias.size() > 1 ? 1 : 0)}});
}

void VLExportMediaTask::exportMediaToLocal() {
  std::string dir = *exportDir;
  if (dir.empty() || dir.back() != '/') dir += "/";
  // A folder is settled once for each stretch of consecutive records with the same folder name. If
  // that name comes back after another folder, it is checked again, so records should arrive
  // grouped by folder.
  std::optional<std::string> lastFolder;
  std::string groupPath;
  for (const auto& media : medias) {
    if (isCancelled()) return;
    const std::string name = media->fileName();
    std::string local;
    if (!isFolder) {
      local = dir + name;
    } else {
      const std::string folder = medianames::lastComponent(medianames::deletingLastComponent(media->orignPath));
      if (!medianames::isSafeName(folder)) {
        VLLOG_ERROR(VLLogMedia, "refused album folder name of %s", media->orignPath.c_str());
        countResult(false, true);
        if (!applyAllFailPass) postQuestion(5, name);
        if (isCancelled() || failOption == 3) return;
        continue;
      }
      if (!lastFolder || *lastFolder != folder) {
        groupPath = dir + folder;
        if (exists(groupPath) && !applyAllExp) postQuestion(4, folder);
        if (isCancelled() || repeatOption == 5) return;
        // Renaming counts up until a name is free: "Camera" becomes "Camera(1)", then "Camera(2)".
        // With replace, the existing folder is kept and the files go into it.
        if (exists(groupPath) && reNameExp) {
          while (exists(groupPath)) groupPath = medianames::renameFolderName(groupPath);
        }
        // An answer given for the folder alone must not decide the fate of the first file inside
        // it, so it is cleared here.
        if (!applyAllExp) {
          reNameExp = false;
          replaceExp = false;
        }
        lastFolder = folder;
      }
      local = groupPath + "/" + name;
    }
    if (exportMediaItem(media, local) == Outcome::Stop) return;
  }
}

VLExportMediaTask::Outcome VLExportMediaTask::exportMediaItem(const VLMedia::Ptr& media, std::string local) {
  const std::string name = media->fileName();
  if (!medianames::isSafeName(name) || !inside(local, *exportDir)) {
    VLLOG_ERROR(VLLogMedia, "refused phone file name of %s", media->orignPath.c_str());
    countResult(false, true);
    if (!applyAllFailPass) postQuestion(5, name);
    return isCancelled() || failOption == 3 ? Outcome::Stop : Outcome::GoOn;
  }
  // Photos of one name from two albums exported side by side: the later one takes a new name
  // beside the earlier, which no answer about files already there can have meant to replace.
  if (exported_.count(local))
    while (exists(local)) local = medianames::renameFileName(local);
  // Tested after the renaming above, so a clash with a file of this same run raises no question.
  const bool duplicate = exists(local);
  if (duplicate && !applyAllExp) postQuestion(4, name);
  if (isCancelled() || repeatOption == 5) return Outcome::Stop;
  bool replacing = false;
  if (duplicate) {
    std::error_code ec;
    // A folder in the way is never replaced: the copy is kept beside it under a new name.
    if (reNameExp || (replaceExp && fs::is_directory(fs::symlink_status(local, ec)))) {
      while (exists(local)) local = medianames::renameFileName(local);
    }
    // With replace the pull's rename puts the new file over the old one once it is complete.
    // Onto a new name, as onto a free target, a file that appeared there meanwhile is never
    // replaced.
    replacing = exists(local);
  }
  // A one-time answer is used up by now. The local variable "replacing" already carries its effect
  // into the pull.
  if (!applyAllExp) {
    reNameExp = false;
    replaceExp = false;
  }
  const int32_t rc = sendCmdGetFile(media, local, replacing);
  if (rc == 0) {
    // The media store tells the change time in seconds.
    const double modifiedMillis = media->modifyTime * 1000.0;
    // The range is tested before the cast because converting a double outside int64_t is
    // undefined; NaN fails both comparisons and gives 0. A time of 1700000000 seconds becomes
    // 1700000000000.
    const int64_t millis = modifiedMillis > 0 && modifiedMillis < 9.2e18 ? static_cast<int64_t>(modifiedMillis) : 0;
    if (!platform::settleCopiedFile(local, millis))
      VLLOG_ERROR(VLLogMedia, "export: the file's mode or change time could not be set (errno %d)", errno);
    media->setM_pcOrignPath(local);
    // Recorded only after a successful pull, so a later record with the same target is renamed
    // instead of replacing this file.
    exported_.insert(local);
    countResult(true, true);
  } else {
    countResult(false, true);
    if (!applyAllFailPass && !isCancelled()) postQuestion(5, name);
  }
  return isCancelled() || failOption == 3 ? Outcome::Stop : Outcome::GoOn;
}

int32_t VLExportMediaTask::sendCmdGetFile(const VLMedia::Ptr& media, const std::string& local, bool replacing) {
  {
    std::lock_guard lock(pathMutex_);
    // Set before the pull starts, because adbProgress() takes the file's size from this record.
    currentMedia_ = media;
  }
  if (media->orignPath.empty() || local.empty()) return -1000;
  bindCancelKey();
  auto progress = std::make_shared<VLMediaTransferProgress>([this](uint64_t b, uint64_t t) { adbProgress(b, t); });
  if (!puller_) {
    puller_ = std::make_unique<VLADBCmd>();
    puller_->setKeepSyncOpen(true);
  }
  auto device = VLDevice::create();
  device->setSerialno(deviceSerial());
  VLPullHint hint;
  hint.placement = replacing ? VLPullPlacement::Replace : VLPullPlacement::NoReplace;
  int32_t rc = puller_->pull(media->orignPath, local, device, progress, hint);
  // A failed pull is tried once more after a second. Cancellation is checked on both sides of the
  // pause, so a cancelled task does not start the second attempt.
  if (rc != 0 && !isCancelled()) {
    pause(1.0);
    if (!isCancelled()) rc = puller_->pull(media->orignPath, local, device, progress, hint);
  }
  // Cancellation overrides the pull's own code, so a 0 tells the caller that the file arrived and
  // the task was still running.
  return isCancelled() ? -3 : rc;
}

void VLExportMediaTask::getOriginMediaFile() {
  for (const auto& media : medias) {
    if (isCancelled()) return;
    const std::string local = cacheFileFor(media->orignPath);
    {
      std::lock_guard lock(pathMutex_);
      // Stored before the pull, so the result names the cache file even when fetching it fails.
      path_ = local;
    }
    std::error_code ec;
    // The error code is tested last because file_size() may set it. A size that differs from the
    // record's leads to a new pull over the old copy.
    if (fs::is_regular_file(local, ec) && static_cast<int64_t>(fs::file_size(local, ec)) == media->orignSize && !ec) {
      media->setM_pcOrignPath(local);  // a complete earlier copy
      return;
    }
    const int32_t rc = sendCmdGetFile(media, local, true);  // the cache copy: an older one goes
    if (rc == 0) media->setM_pcOrignPath(local);
    countResult(rc == 0, false);
  }
}

void VLExportMediaTask::countResult(bool ok, bool progress) {
  if (ok) {
    ++i_success;
  } else {
    ++i_fail;
  }
  auto d = delegate();
  const int64_t n = static_cast<int64_t>(medias.size());
  // With a single file there is no step to report here; adbProgress() supplies its progress.
  if (!progress || !d || n < 2) return;
  const int64_t done = i_success + i_fail;
  d->taskProgres(static_cast<float>(done) / static_cast<float>(n), n - done);
}

void VLExportMediaTask::adbProgress(uint64_t soFar, uint64_t total) {
  auto d = delegate();
  VLMedia::Ptr current;
  {
    std::lock_guard lock(pathMutex_);
    current = currentMedia_;
  }
  // The record's size replaces the total passed in. A size of zero or less ends in the return
  // below, before the division.
  if (current) total = static_cast<uint64_t>(std::max<int64_t>(current->orignSize, 0));
  const int64_t n = static_cast<int64_t>(medias.size());
  if (!d || n < 1 || total == 0) return;
  const float part = static_cast<float>(soFar) / static_cast<float>(total);
  if (n == 1) {
    d->taskProgres(part, 1);
    return;
  }
  const int64_t done = i_success + i_fail;
  // The current file adds its fraction to the finished ones: with 1 of 4 done and the second half
  // copied, (1 + 0.5) / 4 gives 0.375, and 3 are reported as left because the current one still
  // counts.
  d->taskProgres((static_cast<float>(done) + part) / static_cast<float>(n), n - done);
}

void VLExportMediaTask::taskDidCancelled() {
  // Set before the base class handles the cancellation, so a result built from then on already
  // carries action 4.
  action = 4;
  VLMediaTask::taskDidCancelled();
}

void VLExportMediaTask::taskDidFinished() {
  if (auto d = delegate()) d->taskDidFinised(sharedSelf(), platform::Value(result()));
}
