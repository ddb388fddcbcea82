/*
 * Copies local photos and videos to a phone over ADB, one file after another, and asks the phone
 * to register them as media. main() settles the target folder and the free space first, then takes
 * each file through the type check, the duplicate check and the push, asking a question where the
 * options hold no standing answer. Finished paths wait in batchlist_ until they are registered,
 * while addedlist_ keeps them for the duplicate check; listMutex_ guards both, along with
 * currentFile_. taskDidFinished() cleans up after a cancelled push, registers what is left and
 * reports the counts.
 */
#include "media/VLAddMediaTask.h"

#include <algorithm>
#include <filesystem>

#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaManager.h"
#include "protocol/request/ProtoBufImpl.h"

namespace fs = std::filesystem;

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Matches whole folder names only: root "/sdcard" covers "/sdcard/DCIM" but not "/sdcard2". An
// empty root covers nothing, so a storage the phone did not report cannot match.
bool underRoot(const std::string& path, const std::string& root) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

platform::Value num(int64_t v) { return platform::Value(v); }
}  // namespace

// Option 1 silences later type questions; option 3 makes addItemToPhone stop the import.
void VLAddMediaTask::setTypeOption(int32_t value) {
  typeOption = value;
  if (value == 1) applyAllTypePass = true;
}

// Options 1 and 2 hold for later duplicates too, 3 and 4 for the current file only, because main()
// clears their flags after it. Option 5 ends the import in addItemToPhone. Another value is stored
// but leaves the flags as they were.
void VLAddMediaTask::setRepeatOption(int32_t value) {
  repeatOption = value;
  switch (value) {
    case 1: applyAll = true, reName = true, replace = false; break;
    case 2: applyAll = true, reName = false, replace = true; break;
    case 3: applyAll = false, reName = true, replace = false; break;
    case 4: applyAll = false, reName = false, replace = true; break;
    case 5: applyAll = false, reName = false, replace = false; break;
    default: break;
  }
}

// Option 1 silences later failure questions; option 3 stops the import after the failed file.
void VLAddMediaTask::setFailOption(int32_t value) {
  failOption = value;
  if (value == 1) applyAllFailPass = true;
}

int32_t VLAddMediaTask::currentMediaType() const {
  if (mediaCatalog >= 1 && mediaCatalog <= 4) return 1;
  if (mediaCatalog == 5 || mediaCatalog == 6) return 2;
  return 3;
}

// Judges by the extension alone, in any letter case: "a.JPG" passes for catalogs 1 to 4 and
// "a.mp4" for 5 and 6. A name with no extension or ending in a dot fails, as does any file when
// the catalog is outside 1 to 6.
bool VLAddMediaTask::checkFileType(const std::string& path, int32_t catalog) {
  const std::string name = medianames::lastComponent(path);
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string ext = lower(name.substr(dot + 1));
  static const std::vector<std::string> photos = {"jpg", "gif", "png", "jpeg", "wbmp", "bmp", "heic"};
  static const std::vector<std::string> videos = {"ndv", "divx", "xvid", "wmv", "flv", "ts",  "rmvb", "mkv",
                                                  "mov", "m4v",  "avi",  "mp4", "3gp", "rm", "as",   "asf"};
  const auto& list = catalog >= 1 && catalog <= 4 ? photos : videos;
  if (catalog < 1 || catalog > 6) return false;
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Adds 102400 bytes of headroom per supported file: two files of 1000000 bytes need 2204800. A
// file whose size cannot be read still counts its headroom; unsupported files count nothing, since
// they are not sent.
int64_t VLAddMediaTask::importFileStorage() const {
  int64_t total = 0;
  for (const auto& p : lstAddImage) {
    if (!checkFileType(p, mediaCatalog)) continue;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    total += (ec ? 0 : static_cast<int64_t>(size)) + 102400;
  }
  return total;
}

std::vector<std::string> VLAddMediaTask::addedlist() const {
  std::lock_guard lock(listMutex_);
  return addedlist_;
}

std::optional<std::string> VLAddMediaTask::currentFile() const {
  std::lock_guard lock(listMutex_);
  return currentFile_;
}

platform::UserInfo VLAddMediaTask::result() const {
  return {{"success", num(iSuccess)}, {"fail", num(iFail)}, {"error", num(errorCode)}};
}

bool VLAddMediaTask::checkStatus() {
  if (isCancelled()) return false;
  auto d = device();
  return d && d->isAdbShellWork();
}

void VLAddMediaTask::main() {
  errorCode = 0;
  // Drops the pusher on every way out of main(), as it is told to keep its sync open between
  // files.
  struct CloseSync {
    std::unique_ptr<VLADBCmd>& pusher;
    ~CloseSync() { pusher.reset(); }
  } closeSync{pusher_};
  if (!checkStatus()) return;
  {
    std::lock_guard lock(listMutex_);
    addedlist_.clear();
    batchlist_.clear();
  }
  // Taken once for the whole run: files copied from here on are not in it, which is why
  // isRepeatMedia also looks through addedlist_.
  catalogSnapshot_ = VLMediaManager::sharedManager()->listForCatalog(mediaCatalog);
  const auto folder = getMediaStoragePath();
  if (!folder) return;
  for (const auto& local : lstAddImage) {
    if (isCancelled()) break;
    if (addItemToPhone(local, *folder) == Outcome::Stop) break;
    // A one-file answer ends here: after option 3 applyAll is false, so reName drops back to
    // false, while option 1 keeps it true. This has to follow addItemToPhone, whose steps still
    // read both flags.
    reName = applyAll && reName;
    replace = applyAll && replace;
    size_t pending;
    {
      std::lock_guard lock(listMutex_);
      pending = batchlist_.size();
    }
    // Catalogs 5 and 6 register after each file, the others in fives. With 7 photos copied, one
    // request carries 5 and taskDidFinished sends the last 2.
    if (mediaCatalog == 5 || mediaCatalog == 6 || pending == 5) sendAddMediaRequest();
  }
}

// Finds the folder to write to, or returns nothing to end the import. A given importPath must be
// answered with state 0 and pass the space check; without one, the phone is asked for a folder for
// the catalog. errorCode becomes 3 for a refused path, 1 when the space check fails or the phone
// answers error 5, and 4 when it names no folder otherwise. A cancel sets no code.
std::optional<std::string> VLAddMediaTask::getMediaStoragePath() {
  const int64_t required = importFileStorage();
  if (importPath) {
    // Shared ownership lets an answer that comes after the wait has ended still write to live
    // memory. The starting -1 means no answer and fails the test for 0 below.
    auto state = std::make_shared<std::atomic<int32_t>>(-1);
    const std::string path = *importPath;
    waitForPhone([&](std::function<void()> done) {
      ProtoBufImpl::sharedInstance().FileInfoRequest(path, false, false, true, false,
                                                     [state, done](const FileListResult& r, int32_t, const ProtoError& e) {
                                                       if (!e) state->store(r.state);
                                                       done();
                                                     });
    });
    if (isCancelled()) return std::nullopt;
    if (state->load() != 0) {
      errorCode = 3;
      return std::nullopt;
    }
    if (!sendDeviceInfoRequest(required)) {
      if (!isCancelled()) errorCode = 1;
      return std::nullopt;
    }
    return importPath;
  }
  if (mediaCatalog < 1 || mediaCatalog > 6) return std::nullopt;
  auto answer = std::make_shared<std::optional<PathResult>>();
  auto answerMutex = std::make_shared<std::mutex>();
  const int32_t catalog = mediaCatalog;
  const int32_t type = currentMediaType();
  waitForPhone([&](std::function<void()> done) {
    ProtoBufImpl::sharedInstance().PathRequest(catalog, 3, type, required,
                                               [answer, answerMutex, done](const PathResult& r, int32_t, const ProtoError& e) {
                                                 if (!e) {
                                                   std::lock_guard lock(*answerMutex);
                                                   *answer = r;
                                                 }
                                                 done();
                                               });
  });
  if (isCancelled()) return std::nullopt;
  std::lock_guard lock(*answerMutex);
  if (*answer && (*answer)->state == 1 && !(*answer)->path.empty()) return (*answer)->path;
  errorCode = *answer && (*answer)->error == 5 ? 1 : 4;
  return std::nullopt;
}

// Needs importPath to be set, as it picks the internal or external figure by the root that path
// lies under. No answer, or a path under neither root, counts as no room.
bool VLAddMediaTask::sendDeviceInfoRequest(int64_t requiredSize) {
  auto info = std::make_shared<std::optional<DeviceInfoDict>>();
  auto infoMutex = std::make_shared<std::mutex>();
  waitForPhone([&](std::function<void()> done) {
    ProtoBufImpl::sharedInstance().getDeviceInfoWithBlock(
        [info, infoMutex, done](const DeviceInfoDict& d, int32_t, const ProtoError& e) {
          if (!e) {
            std::lock_guard lock(*infoMutex);
            *info = d;
          }
          done();
        });
  });
  if (isCancelled()) return false;
  std::lock_guard lock(*infoMutex);
  if (!*info) return false;
  auto get = [&](const char* key) {
    auto it = (*info)->find(key);
    return it == (*info)->end() ? std::string() : it->second;
  };
  // "storageUsed" and "ex_storageUsed" already hold the free gigabytes.
  double freeGiB = -1;
  if (underRoot(*importPath, get("path_internal"))) {
    freeGiB = std::atof(get("storageUsed").c_str());
  } else if (underRoot(*importPath, get("path_external"))) {
    freeGiB = std::atof(get("ex_storageUsed").c_str());
  }
  if (freeGiB < 0) return false;
  // A gigabyte is taken as 2^30 bytes: "1.5" gives 1610612736. A missing or unreadable figure
  // becomes 0 through atof and fails for any size above zero.
  return freeGiB * 1073741824.0 >= static_cast<double>(requiredSize);
}

// Action 1 asks about an unsupported type, 2 about a duplicate, 3 about a failed copy. Callers
// test the options straight after this call, so the answer has to be in place by the time it
// returns.
void VLAddMediaTask::postQuestion(int action, const std::string& name) {
  ask({{"action", num(action)}, {"title", platform::Value(name)},
       {"plural", num(lstAddImage.size() > 1 ? 1 : 0)}});
}

// Stop ends the whole import; GoOn moves to the next file even when this one failed. Cancel is
// tested again after each question because it can come while the question is open.
VLAddMediaTask::Outcome VLAddMediaTask::addItemToPhone(const std::string& local, const std::string& folder) {
  const std::string name = medianames::lastComponent(local);
  if (name.empty()) {
    countFailed();
    return Outcome::GoOn;
  }
  const bool supported = checkFileType(local, mediaCatalog);
  if (!supported && !applyAllTypePass) postQuestion(1, name);
  if (isCancelled() || typeOption == 3) return Outcome::Stop;
  if (!supported) {
    countFailed();
    return Outcome::GoOn;
  }
  std::string target = (folder.empty() || folder.back() != '/' ? folder + "/" : folder) + name;
  const bool duplicate = isRepeatMedia(target);
  if (duplicate && !applyAll) postQuestion(2, name);
  if (isCancelled() || repeatOption == 5) return Outcome::Stop;
  // Tries new names until one is free both in the snapshot and among this run's copies. A
  // duplicate that is not renamed goes on as a replacement.
  if (duplicate && reName) {
    while (isRepeatMedia(target)) target = medianames::renameFileName(target);
  }
  return copyWithRetries(local, target, name, duplicate && !reName);
}

// Ignores letter case, so "IMG_1.JPG" repeats "img_1.jpg". Searching addedlist_ also catches two
// local files of the same name from different folders.
bool VLAddMediaTask::isRepeatMedia(const std::string& target) const {
  const std::string t = lower(target);
  for (const auto& m : catalogSnapshot_) {
    if (lower(m->orignPath) == t) return true;
  }
  std::lock_guard lock(listMutex_);
  return std::any_of(addedlist_.begin(), addedlist_.end(), [&](const std::string& p) { return lower(p) == t; });
}

VLAddMediaTask::Outcome VLAddMediaTask::copyWithRetries(const std::string& local, const std::string& target,
                                                        const std::string& name, bool replacing) {
  // A file that replaces the phone's copy is written under a hidden name beside it and takes
  // the original's place only once it is whole: a failed or cut-off push never costs the phone
  // its original (a phone may keep what arrived of a cut push under the name it was sent to).
  const std::string sendTo = replacing ? medianames::partialPath(target) : target;
  int64_t rc = sendADBPush(local, sendTo);
  // Only -2 is tried again, with at most two retries a second apart, so three pushes in all. The
  // swap below can also set -2, but after the loop, so it causes no further push.
  for (int attempt = 1; rc == -2 && attempt < 3 && !isCancelled(); ++attempt) {
    pause(1.0);
    if (isCancelled()) break;
    rc = sendADBPush(local, sendTo);
  }
  if (rc == 0 && replacing) rc = takeOriginalsPlace(sendTo, target) ? 0 : -2;
  if (rc == 0) recordCopied(target);
  if (rc != 0 && replacing && !isCancelled()) {
    // A phone may keep what arrived of a cut push: the hidden copy goes, the original stays.
    auto sem = std::make_shared<platform::Semaphore>(0);
    ProtoBufImpl::sharedInstance().DeleteFileRequest(sendTo, false, 0,
                                                     [sem](const DeleteFileResult&, int32_t, const ProtoError&) { sem->signal(); });
    sem->waitFor(phoneWaitLimit());
  }
  if (isCancelled()) return Outcome::Stop;
  if (rc == 0) return Outcome::GoOn;
  // -1 (the local file cannot be read) was counted and asked about by the push itself.
  if (rc != -1) {
    countFailed();
    if (!applyAllFailPass) postQuestion(3, name);
  }
  if (isCancelled() || failOption == 3) return Outcome::Stop;
  return Outcome::GoOn;
}

bool VLAddMediaTask::takeOriginalsPlace(const std::string& partial, const std::string& target) {
  // The whole file is on the phone: the swap runs to its end even when a cancel comes now
  // (its waits are its own), so the phone never holds neither file. A cut-off swap leaves
  // the new file under its hidden name for the end of the task to remove.
  {
    std::lock_guard lock(listMutex_);
    currentFile_ = partial;
  }
  auto sem = std::make_shared<platform::Semaphore>(0);
  ProtoBufImpl::sharedInstance().DeleteFileRequest(target, false, 0,
                                                   [sem](const DeleteFileResult&, int32_t, const ProtoError&) { sem->signal(); });
  sem->waitFor(phoneWaitLimit());
  auto renamed = std::make_shared<std::atomic<int32_t>>(-1);
  auto done = std::make_shared<platform::Semaphore>(0);
  ProtoBufImpl::sharedInstance().RenameFileRequest(partial, target,
                                                   [renamed, done](const FileStateResult& r, int32_t, const ProtoError& e) {
                                                     if (!e) renamed->store(r.state);
                                                     done->signal();
                                                   });
  done->waitFor(phoneWaitLimit());
  if (renamed->load() != 1) {
    VLLOG_ERROR(VLLogMedia, "replacing %s failed: the new copy stays under %s", target.c_str(), partial.c_str());
    return false;
  }
  std::lock_guard lock(listMutex_);
  currentFile_.reset();
  return true;
}

int64_t VLAddMediaTask::sendADBPush(const std::string& local, const std::string& target) {
  bindCancelKey();
  {
    std::lock_guard lock(listMutex_);
    currentFile_ = target;
  }
  auto progress = std::make_shared<VLMediaTransferProgress>([this](uint64_t b, uint64_t t) { adbProgress(b, t); });
  if (!pusher_) {
    pusher_ = std::make_unique<VLADBCmd>();
    pusher_->setKeepSyncOpen(true);
  }
  auto device = VLDevice::create();
  device->setSerialno(deviceSerial());
  const int64_t rc = pusher_->push(local, target, device, progress);
  // After a cancel the name stays set: taskDidFinished uses it to delete the half-copied file.
  if (!isCancelled()) {
    std::lock_guard lock(listMutex_);
    currentFile_.reset();
  }
  if (rc == -1) {
    countFailed();
    if (!applyAllFailPass) postQuestion(3, medianames::lastComponent(local));
  } else if (rc != 0) {
    VLLOG_ERROR(VLLogMedia, "push failed (%lld): %s", static_cast<long long>(rc), target.c_str());
  }
  return rc;
}

// The counter goes up first so that the progress message includes this file. batchlist_ is emptied
// at each registration, while addedlist_ grows for the whole run.
void VLAddMediaTask::recordCopied(const std::string& target) {
  ++iSuccess;
  sendProgressUpdateMessage();
  {
    std::lock_guard lock(listMutex_);
    batchlist_.push_back(target);
    addedlist_.push_back(target);
  }
  replaceRepeatRecord(target);
}

void VLAddMediaTask::replaceRepeatRecord(const std::string& target) {
  if (!replace) return;
  for (const auto& m : catalogSnapshot_) {
    if (m->orignPath != target) continue;
    // The phone's copy was overwritten: retire the old record, and the copy the application
    // pulled into its cache to open it. A copy exported into a folder the user chose is the
    // user's and stays (it may even be the file that just replaced the photo).
    const std::string mId = m->mId;
    const int32_t type = m->mediaType;
    if (auto pc = m->m_pcOrignPath(); pc && *pc == VLExportMediaTask::cacheFileFor(m->orignPath)) {
      std::error_code ec;
      if (fs::is_regular_file(*pc, ec)) fs::remove(*pc, ec);
    }
    // The record is removed on the main queue, possibly after this task has moved on, so the
    // lambda holds its own copies of the id and type.
    platform::mainQueue()->async([mId, type] { VLMediaManager::sharedManager()->removeSingleMediaRecord(mId, type); });
    break;
  }
}

// Swaps the batch out under the lock and waits for the phone without it, so readers of the lists
// are not held up. An error answer also ends the wait, and the import goes on.
void VLAddMediaTask::sendAddMediaRequest() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(listMutex_);
    paths.swap(batchlist_);
  }
  if (paths.empty()) return;
  const int32_t type = mediaCatalog == 5 || mediaCatalog == 6 ? 2 : 1;
  waitForPhone([&](std::function<void()> done) {
    ProtoBufImpl::sharedInstance().MediaAddRequest(paths, type, true, [done](int32_t, const ProtoError&) { done(); });
  });
}

void VLAddMediaTask::countFailed() {
  ++iFail;
  sendProgressUpdateMessage();
}

void VLAddMediaTask::sendProgressUpdateMessage() {
  auto d = delegate();
  const int64_t n = static_cast<int64_t>(lstAddImage.size());
  if (!d || n < 2) return;
  const int64_t done = iSuccess + iFail;
  d->taskProgres(static_cast<float>(done) / static_cast<float>(n), n - done);
}

// Adds the current file's share to the finished ones: with 4 files, 1 done and the next half sent,
// (1 + 0.5) / 4 = 0.375 with 3 left. A zero total is skipped, as it would divide by zero.
void VLAddMediaTask::adbProgress(uint64_t soFar, uint64_t total) {
  auto d = delegate();
  const int64_t n = static_cast<int64_t>(lstAddImage.size());
  if (!d || n < 1 || total == 0) return;
  const float part = static_cast<float>(soFar) / static_cast<float>(total);
  if (n == 1) {
    d->taskProgres(part, 1);
    return;
  }
  const int64_t done = iSuccess + iFail;
  d->taskProgres((static_cast<float>(done) + part) / static_cast<float>(n), n - done);
}

// The delegate is told last, after the cleanup and the final registration, so the result reaches
// it when the phone work is over. Each wait is bounded by phoneWaitLimit(), so a silent phone
// cannot hold the task forever.
void VLAddMediaTask::taskDidFinished() {
  const auto cut = currentFile();
  if (isCancelled() && cut) {
    // The push was cut off: remove the half-copied file (the cancel released every wait, so
    // this request gets its own).
    auto sem = std::make_shared<platform::Semaphore>(0);
    ProtoBufImpl::sharedInstance().DeleteFileRequest(*cut, false, 0,
                                                     [sem](const DeleteFileResult&, int32_t, const ProtoError&) { sem->signal(); });
    sem->waitFor(phoneWaitLimit());
  }
  // Register what was copied completely (also after a cancel).
  std::vector<std::string> paths;
  {
    std::lock_guard lock(listMutex_);
    paths.swap(batchlist_);
  }
  if (!paths.empty()) {
    auto sem = std::make_shared<platform::Semaphore>(0);
    ProtoBufImpl::sharedInstance().MediaAddRequest(paths, mediaCatalog == 5 || mediaCatalog == 6 ? 2 : 1, true,
                                                   [sem](int32_t, const ProtoError&) { sem->signal(); });
    sem->waitFor(phoneWaitLimit());
  }
  VLLOG_INFO(VLLogMedia, "import finished: %lld copied, %lld failed, error %d", static_cast<long long>(iSuccess.load()),
             static_cast<long long>(iFail.load()), errorCode.load());
  if (auto d = delegate()) d->taskDidFinised(sharedSelf(), platform::Value(result()));
}
