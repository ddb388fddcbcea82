/*
 * Runs the file view of one storage: user actions become queued tasks, and what the tasks report
 * becomes changes to the list, the history, the progress sheet and the view. A starter fills in a
 * task, makes this controller its delegate and, for the kinds that can be stopped, keeps a pointer
 * to it. Task callbacks may come from other threads and move to the main thread before they touch
 * the list or a sheet. List, history and selection live in the shared VLFileDataSource, not here.
 * A successful listing is accepted only for the path requested last, and a task that asks a
 * question waits until its semaphore is signalled.
 */
#include "filemanager/logic/VLFileManagerLogic.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "Utils/BundleEx.h"
#include "Utils/VLLog.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "filemanager/model/VLFileReports.h"
#include "filemanager/model/VLNameCandidates.h"
#include "filemanager/model/VLPhonePath.h"
#include "platform/modal_depth.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

std::mutex gServicesMutex;
VLFileLogicServices& servicesStorage() {
  // Not deleted at exit, so a late callback can still ask for the services.
  static auto* s = new VLFileLogicServices;
  return *s;
}

VLFileDataSource& ds() { return VLFileDataSource::shareInstance(); }

std::string fullPath(const VLFile& f) { return vlpath::join(f.dirPath, f.file_name); }

// The localised format with the title put in.
std::string formatWith(const std::string& key, const std::string& arg1, const std::string& arg2 = {}) {
  // Both arguments are passed even when the text has one place; the second is then empty.
  return VLFormatText(VLLocalizedString(key), {arg1, arg2});
}

constexpr const char* kKeep = "IDS_COMMON_KEEP_MAC";
constexpr const char* kStop = "IDS_REPAIR_STOP";
constexpr const char* kReplace = "IDS_PICTURE_REPLACE";
constexpr const char* kMerge = "IDS_CONTACTMERGE_MERGER";
constexpr const char* kSkip = "IDS_MESSAGEBOX_JUMPOVER";
constexpr const char* kCancel = "IDS_COMMON_CANCEL";
constexpr const char* kIgnore = "IDS_COMMON_IGNORE_MAC";
constexpr const char* kOk = "IDS_COMMON_OK";

}  // namespace

void VLFileManagerLogic::setServices(VLFileLogicServices services) {
  std::lock_guard lock(gServicesMutex);
  servicesStorage() = std::move(services);
}

// Returns a copy, so the lock is not held while a screen's code runs, and the shared pointers in
// the copy keep a service alive through the call even if setServices replaces it.
VLFileLogicServices VLFileManagerLogic::services() {
  std::lock_guard lock(gServicesMutex);
  return servicesStorage();
}

VLFileManagerLogic::VLFileManagerLogic() {
  // The phone went: forget tasks, questions, the sheet and the listing in flight.
  pullOutObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      kDEVICE_PULLOUT_NOTIFICATION, [this](const platform::Notification& n) {
        auto dev = n.object.shared<VLDevice>();
        // A notification that carries a device counts only when that device is marked as being
        // removed; one without a device is acted on.
        if (dev && !dev->connectingRemove()) return;
        // The weak pointer is taken when the notification arrives because none exists yet inside
        // the constructor. The queued block does nothing if the controller has gone by then.
        std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
        platform::mainQueue()->async([weak] {
          if (auto self = weak.lock()) self->devicePullOut();
        });
      });
}

// The pull-out observer holds a plain this, so it has to be removed before the object goes.
VLFileManagerLogic::~VLFileManagerLogic() {
  changeObserver_.remove();
  pullOutObserver_.remove();
}

// The controller has to be owned by a shared_ptr: the starters call shared_from_this to become
// their task's delegate.
std::shared_ptr<VLFileManagerLogic> VLFileManagerLogic::initWithType(int type) {
  auto logic = std::make_shared<VLFileManagerLogic>();
  logic->setType(type);
  return logic;
}

void VLFileManagerLogic::setType(int type) {
  // A switch to another storage type resets the shared data source, which affects whatever else
  // uses it. Setting the same type again keeps everything.
  if (type != type_) ds().initData();
  type_ = type;
}

void VLFileManagerLogic::setIsShowing(bool showing) {
  isShowing_ = showing;
  // The active() check keeps a repeated "showing" call from registering twice, which would apply
  // each phone report twice. While hidden, reports are not received.
  if (showing && !changeObserver_.active()) {
    std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
    changeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kFILE_CHANGE_NOTIFICATION, [weak](const platform::Notification& n) {
          if (auto self = weak.lock()) self->fileChange(n);
        });
  } else if (!showing) {
    changeObserver_.remove();
  }
}

// The history record comes first, so during a search this is the folder that was searched; without
// a record it is the path kept for the storage type.
std::string VLFileManagerLogic::currentPath() const {
  auto rec = ds().currActionRecord();
  if (rec && !rec->path.empty()) return rec->path;
  return ds().curPathWithType(type_);
}

VLFileList& VLFileManagerLogic::fileList() { return ds().fileListWithType(type_); }

// No value means an empty list under the stored path.
void VLFileManagerLogic::setFileList(std::optional<VLFileList> list) {
  if (list) ds().refreshData(std::move(*list), storedPath_, type_);
  else ds().refreshData({}, storedPath_, type_);
}

bool VLFileManagerLogic::isRootPath() { return ds().isRootPathWithType(type_); }

void VLFileManagerLogic::reloadData() {
  if (auto d = delegate()) d->reloadData();
}

// On the main thread the block runs directly, since waiting there for the main queue would wait
// for itself. On either way the block has finished when this returns, which is what lets callers
// capture results by reference.
void VLFileManagerLogic::onMain(const std::function<void()>& block) {
  if (platform::isMainThread()) block();
  else platform::mainQueue()->sync(block);
}

namespace {

// Runs `show` on the main thread now, or once the dialogs no longer hold alerts back (looked at
// again every 50 ms: a hold lasts a couple of seconds at most). `still` says, each time, whether
// the alert is still wanted.
void whenAlertsMayShow(std::function<void()> show, std::function<bool()> still = {}) {
  if (still && !still()) return;
  const auto dialogs = VLFileManagerLogic::services().dialogs;
  // Without a dialog service there is nothing to wait for: the call goes through and
  // showAlertWindowWithButton treats the question as closed, so the asking task is still woken.
  if (!dialogs || !dialogs->holdsAlerts()) return show();
  platform::mainQueue()->after(std::chrono::milliseconds(50),
                               [show = std::move(show), still = std::move(still)] { whenAlertsMayShow(show, still); });
}

}  // namespace

// ---------------------------------------------------------------- navigation

std::shared_ptr<VLGetFileTask> VLFileManagerLogic::loadFiles(const std::string& path, bool registerChange,
                                                             std::optional<VLPoint> point, int srcCmd,
                                                             std::optional<platform::UserInfo> userInfo) {
  // This path and getFileTask together mark the newest request. handleGetFilesFinished drops a
  // success whose path differs from this one, and taskDidFinised drops the failure of a task that
  // is no longer getFileTask.
  excutingPath_ = path;
  auto task = std::make_shared<VLGetFileTask>();
  task->path = path;
  task->setFileDelegate(shared_from_this());
  task->register_change = registerChange;
  task->pointValue = point;
  task->srcCmd = srcCmd;
  task->userInfo = std::move(userInfo);
  getFileTask = task;
  operationManager->addFileGetListSerialTask(task);
  return task;
}

void VLFileManagerLogic::openDir(const std::optional<std::string>& path) {
  const std::string p = path.value_or(currentPath());
  excutingPath_ = p;
  // Action 1 is a folder and action 2 a search. The record is added before the phone has answered,
  // so currentPath() can already name the new folder while the list still shows the old one.
  ds().addActionRecord(VLFileActionRecord::recordWithAction(1, p, std::nullopt));
  loadFiles(p, true, VLPoint{}, kCmdList, std::nullopt);
}

VLFileActionRecordPtr VLFileManagerLogic::goBack() {
  // Read before the step back, so that a failed listing can put this record back into the history.
  auto org = ds().currActionRecord();
  auto prev = ds().previousActionRecord();
  handleActionRecord(prev, org, false, kCmdList);
  return prev;
}

VLFileActionRecordPtr VLFileManagerLogic::goAhead() {
  auto org = ds().currActionRecord();
  auto next = ds().nextActionRecord();
  // Going ahead opens the folder at its start, whereas goBack uses the point kept in the record.
  if (next) next->pointValue = std::make_pair(0.0, 0.0);
  handleActionRecord(next, org, false, kCmdList);
  return next;
}

// Replays a history record: a folder is listed again, a search is sent again without adding a new
// record. Having nowhere to go arrives here as a null record and does nothing.
void VLFileManagerLogic::handleActionRecord(const VLFileActionRecordPtr& record, const VLFileActionRecordPtr& orgRecord,
                                            bool, int cmd) {
  if (!record) return;
  if (record->action == 1) {
    platform::UserInfo info{{"actionRecord", record}};
    if (orgRecord) info["orgRecord"] = orgRecord;
    std::optional<VLPoint> point;
    if (record->pointValue) point = VLPoint{record->pointValue->first, record->pointValue->second};
    loadFiles(record->path, true, point, cmd, info);
  } else if (record->action == 2) {
    serachFilesOnDevice(record->path, record->keyword.value_or(""));
  }
}

void VLFileManagerLogic::reloadCurrentRecordWithCmd(int cmd) {
  // The same record serves as target and as the one to return to, since a reload does not move
  // through the history.
  auto cur = ds().currActionRecord();
  handleActionRecord(cur, cur, true, cmd);
}

// ---------------------------------------------------------------- starters

bool VLFileManagerLogic::renameFile(const VLFilePtr& file, const std::optional<std::string>& newName,
                                    VLRenameCompletion complete) {
  // The return value is true on every path and says nothing about success; the outcome comes
  // through complete or the view's delegate.
  if (!file) return true;
  std::optional<std::string> trimmed = newName;
  if (trimmed) {
    // Only spaces are cut, not tabs or line breaks. "  a b " has its first letter at 2 and its
    // last at 4, so 3 characters remain: "a b". A name of spaces alone becomes empty and is turned
    // down just below.
    const size_t b = trimmed->find_first_not_of(' ');
    const size_t e = trimmed->find_last_not_of(' ');
    *trimmed = b == std::string::npos ? std::string() : trimmed->substr(b, e - b + 1);
  }
  if (!trimmed || trimmed->empty()) {
    if (complete) complete(file->file_name, trimmed, false);
    return true;
  }
  // An unchanged name starts no task, and complete is not called for it.
  if (*trimmed == file->file_name) return true;
  auto task = std::make_shared<VLRenameFileTask>();
  task->srcPath = vlpath::join(file->dirPath, file->file_name);
  // The name is checked by the task (no "/", NUL, "." or ".."), so it never becomes a move.
  task->destPath = vlpath::isValidName(*trimmed) ? vlpath::join(file->dirPath, *trimmed) : file->dirPath + "/" + *trimmed;
  task->orgFile = file;
  task->completeBlock = std::move(complete);
  task->setFileDelegate(shared_from_this());
  operationManager->addFileSerialTask(task);
  return true;
}

std::shared_ptr<VLMakeDirectoryTask> VLFileManagerLogic::makeDirectory(const std::string& path) {
  auto task = std::make_shared<VLMakeDirectoryTask>();
  // The folder gets a localized default name; the made entry later reaches the view as "newFile".
  task->dirName = VLLocalizedString("IDS_FILEMANAGER_MAKDIR_FOLDER_MAC");
  task->destPath = path;
  task->setFileDelegate(shared_from_this());
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLAddFileTask> VLFileManagerLogic::importFiles(const std::vector<std::string>& paths,
                                                               const std::string& destPath) {
  // Stops the phone's change reports for the folder on screen while files pour into it;
  // taskProgress adds the rows meanwhile. The end of the import registers the listener again, so
  // both places have to change together.
  if (vlnames::isEqualToPath(currentPath(), destPath)) removeFileListener();
  auto task = std::make_shared<VLAddFileTask>();
  task->pathList = paths;
  task->importPath = destPath;
  task->setFileDelegate(shared_from_this());
  addFileTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLExportFileTask> VLFileManagerLogic::exportFiles(const VLFileList& files, const std::string& destPath) {
  auto task = std::make_shared<VLExportFileTask>();
  task->files = files;
  task->exportDir = destPath;
  task->exportAction = VLExportFileTask::kExport;
  task->setFileDelegate(shared_from_this());
  // Export, open and preview share this pointer, so cancelling the sheet stops whichever of them
  // was started last.
  exportFileTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLExportFileTask> VLFileManagerLogic::openFile(const VLFilePtr& file) {
  if (!file) return nullptr;
  // A file already in the cache skips the queue: the normal end handling runs before this returns,
  // and the result is null. Null therefore does not mean failure. The error_code form of the check
  // reports a file system error as "not there" instead of throwing.
  const std::string cached = VLExportFileTask::cacheTargetFor(*file);
  std::error_code ec;
  if (!cached.empty() && std::filesystem::is_regular_file(cached, ec)) {
    VLFileTaskResult r = VLFileTaskResult::success();
    r.resultData = cached;
    didFileTaskFinished(kCmdOpen, r);
    return nullptr;
  }
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {file};
  task->exportAction = VLExportFileTask::kOpen;
  task->setFileDelegate(shared_from_this());
  exportFileTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLExportFileTask> VLFileManagerLogic::previewFile(const VLFilePtr& file) {
  // Folders are turned down here, while openFile leaves them to the task.
  if (!file || file->directory) return nullptr;
  const std::string cached = VLExportFileTask::cacheTargetFor(*file);
  std::error_code ec;
  if (!cached.empty() && std::filesystem::is_regular_file(cached, ec)) {
    VLFileTaskResult r = VLFileTaskResult::success();
    r.resultData = cached;
    didFileTaskFinished(kCmdPreview, r);
    return nullptr;
  }
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {file};
  task->exportAction = VLExportFileTask::kPreview;
  task->setFileDelegate(shared_from_this());
  exportFileTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLDeleteFileTask> VLFileManagerLogic::removeFiles(const VLFileList& files) {
  auto task = std::make_shared<VLDeleteFileTask>();
  task->files = files;
  task->action = 0;
  // The id is what cancelDelete later sends to name this deletion, so it has to be set before the
  // task is queued.
  task->taskId = static_cast<int64_t>(generateTaskId());
  task->setFileDelegate(shared_from_this());
  curDelTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLCopyFileTask> VLFileManagerLogic::copyFilesOnDevice(const std::vector<VLPasteItemModel>& items,
                                                                      const std::string& destPath) {
  auto task = std::make_shared<VLCopyFileTask>();
  task->action = 0;
  task->taskId = static_cast<int64_t>(generateTaskId());
  task->srcPaths = items;
  task->destPath = destPath;
  task->setFileDelegate(shared_from_this());
  fileCopyTask = task;
  operationManager->addFileSerialTask(task);
  return task;
}

std::shared_ptr<VLSearchFileTask> VLFileManagerLogic::serachFilesOnDevice(const std::string& path,
                                                                          const std::string& keyword) {
  auto task = std::make_shared<VLSearchFileTask>();
  task->action = 0;
  task->taskId = static_cast<int64_t>(generateTaskId());
  task->path = path;
  task->keyword = keyword;
  task->setFileDelegate(shared_from_this());
  // Hits are appended by taskProgress as they arrive, so the rows of the folder have to go first.
  fileList().clear();
  fileSearchTask = task;
  operationManager->addFileSearchSerialTask(task);
  return task;
}

std::shared_ptr<VLSearchFileTask> VLFileManagerLogic::serachFiles(const std::string& path, const std::string& keyword) {
  auto rec = VLFileActionRecord::recordWithAction(2, path, keyword);
  // The history entry is what tells the two search functions apart: replaying a record goes
  // straight to serachFilesOnDevice, so going back does not add the search again.
  ds().addActionRecord(rec);
  return serachFilesOnDevice(rec->path, rec->keyword.value_or(""));
}

// Stopping takes two steps: the local task is cancelled, and a second task with action 1 carries
// its id in a stop request. The id is read before the pointer is released; with no deletion held
// it stays 0.
std::shared_ptr<VLDeleteFileTask> VLFileManagerLogic::cancelDelete() {
  int64_t id = 0;
  if (curDelTask) {
    if (!curDelTask->isCancelled()) curDelTask->cancel();
    id = curDelTask->taskId;
  }
  curDelTask.reset();
  auto task = std::make_shared<VLDeleteFileTask>();
  task->taskId = id;
  task->action = 1;
  task->setFileDelegate(shared_from_this());
  operationManager->addFileSerialTask(task);
  return task;
}

// Sends the stop request only. The caller cancels fileCopyTask itself and must release it after
// this call, because the id is read from it here.
std::shared_ptr<VLCopyFileTask> VLFileManagerLogic::cancelFilesCopy() {
  auto task = std::make_shared<VLCopyFileTask>();
  task->action = 1;
  // The copy's own id: a search started since then has drawn a newer one.
  task->taskId = fileCopyTask ? fileCopyTask->taskId : static_cast<int64_t>(ds().taskId());
  task->setFileDelegate(shared_from_this());
  operationManager->addFileSerialTask(task);
  return task;
}

uint64_t VLFileManagerLogic::generateTaskId() { return ds().generateTaskId(); }
uint64_t VLFileManagerLogic::taskId() { return ds().taskId(); }

// ---------------------------------------------------------------- phone reports

void VLFileManagerLogic::addFileListener(const std::string& path) {
  if (!path.empty()) ProtoBufImpl::sharedInstance().AddFileChangeListener(path);
}

void VLFileManagerLogic::removeFileListener() { ProtoBufImpl::sharedInstance().RemoveFileChangeListener(); }

void VLFileManagerLogic::fileChange(const platform::Notification& n) {
  auto proto = n.object.shared<ProtoFileDirChangeReport>();
  if (!proto) return;
  auto report = VLFileDirChangeReport::fromProto(*proto);
  // The report was converted on the calling thread; the list is read and changed on the main
  // thread. Capturing this is enough because onMain waits for the block.
  onMain([this, report] {
    // Only changes of the folder on screen, by full path (never a search's hits).
    auto rec = ds().currActionRecord();
    // With no history yet, the storage's own folder is on screen.
    const bool showingFolder = !rec || rec->action == 1;
    const std::string shown = currentPath();
    auto& list = fileList();
    // Comparing sizes is enough to notice a change: within one report, type 1 only appends rows
    // and type 2 only removes them.
    const size_t before = list.size();
    if (showingFolder && report->filechangetype == 1) {
      for (const auto& f : report->file_infos) {
        if (!vlnames::isEqualToPath(f->dirPath, shown)) continue;
        const bool known = std::any_of(list.begin(), list.end(), [&](const VLFilePtr& e) {
          return vlnames::isEqualToPath(fullPath(*e), fullPath(*f));
        });
        if (!known) list.push_back(f);  // the task that made it may have added it already
      }
    } else if (showingFolder && report->filechangetype == 2) {
      for (const auto& f : report->file_infos) {
        if (!vlnames::isEqualToPath(f->dirPath, shown)) continue;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const VLFilePtr& e) { return vlnames::isEqualToPath(fullPath(*e), fullPath(*f)); }),
                   list.end());
      }
    }
    // A report of what the list holds already (a folder this app just made) changes nothing:
    // drawing the list again would close the new folder's name editor.
    const bool addOrRemove = report->filechangetype == 1 || report->filechangetype == 2;
    if (list.size() != before || !addOrRemove) reloadData();
  });
}

// Up to 2500 paths are accepted as they are. A longer list passes only if its first path lies in
// one of four media folders; the other paths are not looked at.
bool VLFileManagerLogic::importCountAllowed(const std::vector<std::string>& paths) {
  if (paths.size() <= 2500) return true;
  const char* env = std::getenv("HOME");
  std::string home = env && *env ? env : "/";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // With HOME as /home/u/ the trailing slash is cut and the user is "u", so both /Users/u/Pictures
  // and /home/u/Pictures are recognised. A HOME that is missing or empty counts as "/".
  const std::string user = home.substr(home.find_last_of('/') + 1);
  for (const char* folder : {"Pictures", "Movies", "Downloads", "Music"}) {
    const std::string a = "/Users/" + user + "/" + folder;
    const std::string b = (home == "/" ? std::string() : home) + "/" + folder;
    if (paths.front().find(a) != std::string::npos || paths.front().find(b) != std::string::npos) return true;
  }
  return false;
}

void VLFileManagerLogic::refreshDeviceInfo() {
  // The answer comes through the callback, which captures nothing of this controller and so may
  // arrive after it has gone. On an error the old figures stay and no notification is posted.
  ProtoBufImpl::sharedInstance().getDeviceInfoWithBlock([](const DeviceInfoDict& info, int32_t, const ProtoError& e) {
    if (e) return;
    auto svc = services();
    // A sink replaces the default update of the manager's devices completely; the notification
    // follows either way.
    if (svc.deviceInfoSink) {
      svc.deviceInfoSink(info);
    } else {
      // A key the phone did not send gives an empty text, which overwrites the device's earlier
      // value.
      auto get = [&](const char* k) {
        auto it = info.find(k);
        return it == info.end() ? std::string() : it->second;
      };
      // Without a connection manager there is no device to update (and none to start).
      auto mgr = VLConnectManager::managerIfCreated();
      for (auto dev : {mgr ? mgr->currentDevice() : nullptr, mgr ? mgr->deviceInfo() : nullptr}) {
        if (!dev) continue;
        dev->setModelName(get("modelName"));
        dev->setMax_emmc(get("max_emmc"));
        dev->setStorageUsed(get("storageUsed"));
        dev->setEx_max_emmc(get("ex_max_emmc"));
        dev->setEx_storageUsed(get("ex_storageUsed"));
        dev->setProduct_build_version(get("product_build_version"));
        dev->setProduct_nebra_version(get("product_nebra_version"));
      }
      if (auto d = mgr ? mgr->deviceInfo() : nullptr) {
        d->setProduct_build_version_nebra(get("product_build_version_nebra"));
        // The serial is replaced only by one that is not empty, so a missing answer keeps the
        // known serial.
        if (auto auth = ProtoBufImpl::getAuthDeviceSN(); auth && !auth->serialNumber().empty())
          d->setSerialno(auth->serialNumber());
      }
    }
    platform::NotificationCenter::defaultCenter().post("DEVICE_INFO_UPDATE_NOTIFICATION");
  });
}

// ---------------------------------------------------------------- selection and sort

void VLFileManagerLogic::setSelectedItems(const std::vector<int64_t>& indexes) {
  ds().clearSelectedItems();
  auto& list = fileList();
  // Indexes refer to the list as it is now. Those outside it are skipped: with 5 rows, -1 and 5
  // select nothing.
  for (int64_t i : indexes)
    if (i >= 0 && i < static_cast<int64_t>(list.size())) ds().addSelectedItem(list[static_cast<size_t>(i)]);
}

void VLFileManagerLogic::setSelectedItem(const VLFilePtr& file) {
  ds().clearSelectedItems();
  ds().addSelectedItem(file);
}

int64_t VLFileManagerLogic::selectedCount() const { return ds().selectedCount(); }
bool VLFileManagerLogic::itemIsSelected(const VLFilePtr& file) const { return ds().itemIsSelected(file); }

void VLFileManagerLogic::syncSortByFirstKey(const std::string& firstKey, const std::optional<std::string>& second,
                                            int32_t descriptor, bool ascending, bool reload) {
  ds().syncSortByFirstKey(firstKey, second, type_, descriptor, ascending);
  if (reload) reloadData();
}

// ---------------------------------------------------------------- task ends

int VLFileManagerLogic::cmdOfFinishedTask(const std::shared_ptr<VLBaseOperation>& task, bool clear) {
  // Tells the command from the task's class. An unknown class gives 0, which taskDidFinised takes
  // as nothing to do.
  if (dynamic_cast<VLMakeDirectoryTask*>(task.get())) return kCmdMakeDir;
  if (dynamic_cast<VLGetFileTask*>(task.get())) return kCmdList;
  if (dynamic_cast<VLRenameFileTask*>(task.get())) return kCmdRename;
  if (dynamic_cast<VLDeleteFileTask*>(task.get())) return kCmdDelete;
  if (auto e = dynamic_cast<VLExportFileTask*>(task.get())) {
    // Released only while it still points at this task, so the end of an old export does not drop
    // a newer one.
    if (clear && exportFileTask.get() == e) exportFileTask.reset();
    return e->exportAction == 0 ? kCmdOpen : e->exportAction == 1 ? kCmdPreview : kCmdExport;
  }
  if (auto a = dynamic_cast<VLAddFileTask*>(task.get())) {
    if (clear && addFileTask.get() == a) addFileTask.reset();
    return kCmdImport;
  }
  if (dynamic_cast<VLCopyFileTask*>(task.get())) return kCmdCopy;
  if (dynamic_cast<VLSearchFileTask*>(task.get())) return kCmdSearch;
  return 0;
}

void VLFileManagerLogic::taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const VLFileTaskResult& result) {
  // Keeps the controller alive until the block has run, even if the screen lets go of it
  // meanwhile.
  auto self = shared_from_this();
  // onMain returns once the block ran: the result is read in place (a listing's records are
  // not copied on the way).
  onMain([self, task, &result] {
    // Passing true releases the export or import pointer before the result is handled;
    // devicePullOut then no longer takes that export for a running one.
    const int cmd = self->cmdOfFinishedTask(task, true);
    if (cmd == 0) return;
    // Import and export pointers are released in cmdOfFinishedTask; the deletion's is released
    // here, and only if no newer deletion has replaced it.
    if (cmd == kCmdDelete && self->curDelTask == task) self->curDelTask.reset();
    // A listing that a newer one replaced (it can still fail its start check after the
    // newer one began): its failure neither ends the newer listing nor touches the history.
    if (cmd == kCmdList && task != self->getFileTask && result.state != VLFileTaskResult::kSuccess) return;
    // A stop request (delete action 1, copy action 1) ends quietly.
    if (auto d = dynamic_cast<VLDeleteFileTask*>(task.get()); d && d->action == 1) return;
    if (auto c = dynamic_cast<VLCopyFileTask*>(task.get()); c && c->action == 1) return;
    if (auto e = std::dynamic_pointer_cast<VLExportFileTask>(task);
        e && e->exportAction == VLExportFileTask::kExport && e->failCount() > 0) {
      // Kept with its time because transfers can fail before the removal of the phone is noticed:
      // devicePullOut reports this export as cut off if it ended less than 10 seconds earlier.
      self->failedExport_ = e;
      self->failedExportAt_ = std::chrono::steady_clock::now();
    }
    self->didFileTaskFinished(cmd, result);
  });
}

// Fills the "%@" places in order: "%@ of %@" with 3 and 10 gives "3 of 10". Surplus arguments are
// ignored and surplus places stay in the text.
std::string VLFileManagerLogic::withArgs(std::string text, const std::vector<std::string>& args) {
  size_t at = 0;
  for (const auto& a : args) {
    at = text.find("%@", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, a);
    // Continues behind the inserted text, so a file name that itself contains "%@" is not filled
    // in.
    at += a.size();
  }
  return text;
}

void VLFileManagerLogic::tellExportCut(const std::shared_ptr<const VLExportFileTask>& task) {
  // Said on the page that follows: after the removal's own closing of alerts and pages, and
  // whether or not this controller's page is still there. The count is read then, once the
  // cut-off task has ended: a file it was finishing at the removal counts if it is whole.
  platform::mainQueue()->after(std::chrono::milliseconds(1500), [task] {
    const std::string text = withArgs(VLLocalizedString("IDS_FILEMANAGER_EXPORT_CUT_MAC"),
                                      {std::to_string(task->successCount()), std::to_string(task->fileCount()),
                                       vlpath::lastComponent(task->exportDir)});
    VLLOG_INFO(VLLogTask, "export cut off by the phone's removal: %lld of %zu files copied",
               static_cast<long long>(task->successCount()), task->fileCount());
    auto dialogs = services().dialogs;
    if (!dialogs) return;
    // The pair around runAlert keeps the modal depth right: work posted through afterOutsideModal
    // waits until it has dropped again. An early exit between the two would leave it raised.
    platform::enterModalSession();
    dialogs->runAlert(alertFor(23, text, false));
    platform::leaveModalSession();
  });
}

void VLFileManagerLogic::didFileTaskFinished(int cmd, const VLFileTaskResult& result) {
  // onMain runs the block before it returns: the result is used in place, not copied.
  auto run = [this, cmd, &result] {
    // A deletion can name the file it removed; its row goes now, ahead of the new listing
    // requested below.
    if (cmd == kCmdDelete) {
      if (auto f = result.resultData.shared<VLFile>()) {
        auto& list = fileList();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const VLFilePtr& e) { return e->file_name == f->file_name && e->dirPath == f->dirPath; });
        if (it != list.end()) list.erase(it);
      }
    }
    handleFileTaskFinished(cmd, result);
  };
  onMain(run);
}

void VLFileManagerLogic::handleFileTaskFinished(int cmd, const VLFileTaskResult& result) {
  // The command that asked for a listing, such as a rename that reloads the folder. It is 0 when
  // the task named none.
  int64_t srcCmd = 0;
  if (auto it = result.userInfo.find("srcCmd"); it != result.userInfo.end()) srcCmd = it->second.toInt().value_or(0);
  // On failure this can run an alert and come back only when the user has closed it, so hiding the
  // sheet and reloading below happen after that.
  parseTaskErrorResult(result, cmd);
  const bool ok = result.state == VLFileTaskResult::kSuccess;
  // The outcome for the view, made only by the commands that report one (a listing reports
  // its own, and its records are not copied twice).
  const auto cb = [&result] { return platform::UserInfo{{"result", result}}; };
  switch (cmd) {
    case kCmdList:
      handleGetFilesFinished(static_cast<int>(srcCmd), result);
      break;
    case kCmdMakeDir:
      if (ok) {
        if (auto f = result.resultData.shared<VLFile>()) {
          // The phone's report of the new folder may have added it already.
          auto& list = fileList();
          auto it = std::find_if(list.begin(), list.end(),
                                 [&](const VLFilePtr& e) { return vlnames::isEqualToPath(fullPath(*e), fullPath(*f)); });
          // An entry for the same path is replaced rather than doubled, so the view gets the same
          // object that the list holds.
          if (it != list.end()) *it = f;
          else list.push_back(f);
          finishedCallBack(cmd, {{"newFile", f}});
        }
      }
      break;
    case kCmdRename:
      handleRenameFinished(result);
      break;
    case kCmdDelete:
      scheduleDismiss();
      // The folder is loaded again after a failure too, because some of the files may be gone by
      // then.
      reloadCurrentRecordWithCmd(kCmdDelete);
      refreshDeviceInfo();
      if (ok) finishedCallBack(cmd, cb());
      break;
    case kCmdExport:
      scheduleDismiss();
      if (ok) finishedCallBack(cmd, cb());
      break;
    case kCmdPreview: {
      const auto path = result.resultData.toString().value_or("");
      if (ok && !path.empty()) {
        if (auto host = services().preview) {
          // An open panel gets the new path and reloads; a closed one is opened by the toggle.
          // With an action other than 0 the panel is left alone, which the page lifts by setting 0
          // when the user asks again.
          if (host->isShowingPreviewPanel() && host->previewAction() == 0) {
            host->setPreviewPanelDelegate(this);
            host->setPreviewPath(path);
            host->reloadPreview();
          } else if (host->previewAction() == 0) {
            host->setPreviewPanelDelegate(this);
            host->togglePreviewPanelAtPath(path);
          }
        }
        finishedCallBack(cmd, cb());
      }
      scheduleDismiss();
      break;
    }
    case kCmdOpen: {
      const auto path = result.resultData.toString().value_or("");
      if (ok && !path.empty()) {  // an empty path is never opened
        finishedCallBack(cmd, cb());
        if (auto opener = services().opener) {
          // The answer about a program can come long after this function returned, so the
          // controller is held weakly.
          std::weak_ptr<VLFileManagerLogic> weak = shared_from_this();
          opener->openFile(path, [weak, path](bool opened) {
            auto self = weak.lock();
            if (opened || !self) return;
            if (auto d = self->delegate()) d->fileHasNoProgram(path);
          });
        }
      }
      scheduleDismiss();
      break;
    }
    case kCmdImport: {
      scheduleDismiss();
      reloadCurrentRecordWithCmd(kCmdImport);
      refreshDeviceInfo();
      auto rec = ds().currActionRecord();
      // Takes up the reports that importFiles may have stopped. A search is left out because its
      // rows are hits, not the content of one folder.
      if (!rec || rec->action != 2) addFileListener(currentPath());
      if (ok) finishedCallBack(cmd, cb());
      break;
    }
    case kCmdCopy:
      scheduleDismiss();
      // Lists the path itself instead of replaying the record, so a search on screen is replaced
      // by the folder and not run again.
      loadFiles(currentPath(), true, std::nullopt, kCmdCopy, std::nullopt);
      refreshDeviceInfo();
      if (ok) finishedCallBack(cmd, cb());
      break;
    case kCmdSearch:
      if (ok) finishedCallBack(cmd, cb());
      break;
    default:
      break;
  }
}

void VLFileManagerLogic::handleGetFilesFinished(int srcCmd, const VLFileTaskResult& result) {
  if (result.state == VLFileTaskResult::kSuccess) {
    const auto loadPath = [&]() -> std::string {
      auto it = result.userInfo.find("loadPath");
      return it == result.userInfo.end() ? std::string() : it->second.toString().value_or("");
    }();
    // When two folders are opened quickly, the first one's answer carries the wrong path and ends
    // here, with excutingPath_ still waiting for the second.
    if (!excutingPath_ || loadPath != *excutingPath_) return;  // a stale listing
    setCurrentPath(*excutingPath_);
    // Clears first, so a success that brings no list shows an empty folder instead of the old
    // rows.
    setFileList(std::nullopt);
    // The data source keeps (and sorts) its own copy; the view's outcome shares the task's list.
    if (auto files = result.resultData.shared<const VLFileList>()) setFileList(*files);
    reloadData();
    // Reported under the command that caused the listing: after a rename, the view hears of a
    // finished rename once more, now with the fresh rows in place.
    finishedCallBack(srcCmd, {{"result", result}});
    excutingPath_.reset();
    return;
  }
  // Only a move through the history is undone on failure. A reload after a deletion, import or
  // rename has another srcCmd and leaves the history as it is.
  if (srcCmd == kCmdList) {
    if (auto it = result.userInfo.find("orgRecord"); it != result.userInfo.end())
      if (auto org = it->second.shared<VLFileActionRecord>()) ds().addActionRecord(org);
  }
  excutingPath_.reset();
}

void VLFileManagerLogic::handleRenameFinished(const VLFileTaskResult& result) {
  VLRenameCompletion block;
  if (auto it = result.userInfo.find("completeBlock"); it != result.userInfo.end())
    if (auto b = it->second.get<VLRenameCompletion>()) block = *b;
  VLFilePtr old;
  if (auto it = result.userInfo.find("orgFile"); it != result.userInfo.end()) old = it->second.shared<VLFile>();
  if (result.state == VLFileTaskResult::kFailure) {
    // A failure goes back through the block, with the old name and no new one. Success does not
    // use it here; the view learns of that through taskDidFinished.
    if (block) block(old ? old->file_name : std::string(), std::nullopt, false);
    return;
  }
  auto newFile = result.resultData.shared<VLFile>();
  bool select = false;
  auto rec = ds().currActionRecord();
  if (rec && rec->action == 2) {
    // Among search hits the renamed file is selected only while it still matches, by an exact,
    // case-sensitive search in the name: with the keyword "cat", renaming "cat.txt" to "dog.txt"
    // leaves nothing selected.
    select = newFile && rec->keyword && newFile->file_name.find(*rec->keyword) != std::string::npos;
  } else if (old && newFile) {
    const std::string oldPath = fullPath(*old);
    auto& list = fileList();
    // The phone's change report may have renamed the row already.
    const std::string newPath = fullPath(*newFile);
    for (auto& e : list) {
      if (vlnames::isEqualToPath(fullPath(*e), oldPath) || vlnames::isEqualToPath(fullPath(*e), newPath)) {
        e = newFile;
        select = true;
        break;
      }
    }
    if (!select) {
      // The phone's removal report came first and its addition is still on the way.
      list.push_back(newFile);
      // The row is in the list now, so it can be selected like one found in the loop.
      select = true;
    }
  }
  // The selection is set before the reload below, and cleared when the new file is not to be
  // shown, so the old entry does not stay selected.
  if (select) setSelectedItem(newFile);
  else ds().clearSelectedItems();
  reloadCurrentRecordWithCmd(kCmdRename);
  finishedCallBack(kCmdRename, {{"result", result}});
}

void VLFileManagerLogic::finishedCallBack(int cmd, const platform::UserInfo& userInfo) {
  if (auto d = delegate()) d->taskDidFinished(cmd, userInfo);
}

// Code 1 and unlisted codes have no text, and parseTaskErrorResult then shows no alert unless the
// task brought its own message.
std::optional<std::string> VLFileManagerLogic::errorMessageKey(int64_t code) {
  switch (code) {
    case 0: return "IDS_FILEMANAGER_PATH_NOT_EXISTENCE_MAC";
    case 2: return "IDS_COMMON_PCNOTENOUGHDISK";
    case 3: return "IDS_COMMON_NOTENOUGHDISK";
    case 4: return "IDS_FILEMANAGER_NAME_EXISTENCE_CHANGEANOTHER_MAC";
    case 5: return "IDS_FILEMANAGER_NOJURISDICTION_MAC";
    case 6: return "IDS_FILEMANAGER_COPYFAIL_MAC";
    case 7: return "IDS_FILEMANAGER_PASTEFAIL_MAC";
    case 8: return "IDS_FILEMANAGE_FILE_COPY_SUB_DIR_PARENT_DIR";
    case 9: return "IDS_FILEMANAGE_RENAME_FAIL";
    case 10: return "IDS_FILEMANAGER_FAILERROR_MAC";
    default: return std::nullopt;
  }
}

// Returns false for a failure, whether or not an alert came of it; true covers success and an
// unset state.
bool VLFileManagerLogic::parseTaskErrorResult(const VLFileTaskResult& result, int) {
  if (result.state == VLFileTaskResult::kSuccess || result.state == VLFileTaskResult::kUnset) return true;
  if (!result.fileError) return false;
  const auto& info = result.fileError->userInfo();
  auto text = [&info](const char* name) -> std::string {
    auto it = info.find(name);
    return it == info.end() ? std::string() : it->second.toString().value_or("");
  };
  // A task that knows why it failed names its text itself (a refused name, a count of files
  // and the reason they failed); otherwise the code's text.
  std::optional<std::string> message;
  // The task's own key wins over the error code. Its arguments fill the "%@" places of the
  // localized text, and a missing argument list leaves them as they are.
  if (const std::string own = text("messageKey"); !own.empty()) {
    std::vector<std::string> args;
    if (auto it = info.find("messageArgs"); it != info.end())
      if (const auto* given = it->second.get<std::vector<std::string>>()) args = *given;
    message = withArgs(VLLocalizedString(own), args);
  } else if (auto key = errorMessageKey(result.fileError->code())) {
    message = VLLocalizedString(*key);
  }
  // The reason is itself a text key; it is localized and added after a space, and applies to both
  // kinds of message.
  if (message && !text("reason").empty()) message->append(" ").append(VLLocalizedString(text("reason")));
  if (message) {
    std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
    // The alert may be put off while the dialogs hold alerts back, so the text is copied into the
    // block. Set 23 is a plain message: no task waits for its answer.
    whenAlertsMayShow([weak, text = *message] {
      if (auto self = weak.lock()) self->showAlertWindowWithButton(23, text, false);
    });
  }
  return false;
}

bool VLFileManagerLogic::previewPanelHandleEvent(bool isKeyDown, int keyCode) {
  auto d = delegate();
  if (!isKeyDown || !d) return false;
  d->previewKeyDown(keyCode);
  return true;
}

// ---------------------------------------------------------------- questions

void VLFileManagerLogic::taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore,
                                     const std::shared_ptr<VLBaseOperation>& task, const VLFileQuestion& question) {
  // Runs on the main thread while the asking task waits on the semaphore. Whatever path is added
  // below has to end in a signal, as the unknown action, writeAnswer and devicePullOut do, or that
  // task stays blocked.
  auto self = shared_from_this();
  onMain([self, semaphore, task, question] { self->showConfirmInfo(semaphore, task, question); });
}

namespace {
// The button set number links alertFor, answerFor and writeAnswer, so a new set needs a case in
// each of them.
struct ConfirmKind {
  int buttonSet;
  const char* messageKey;
};
// Maps a task's question to its alert. A failed export, for example, asks with action 5 and gets
// set 11, whose answer writeAnswer hands to setFailOption of the export.
std::optional<ConfirmKind> confirmKind(int action) {
  switch (action) {
    case 2: return ConfirmKind{12, "IDS_COMMON_FILE_STRING_EXIST_REPLACE_OR_KEEP_MAC"};
    case 3: return ConfirmKind{17, "IDS_COMMON_FAILED_IMPORT_STRING_MAC"};
    case 4: return ConfirmKind{8, "IDS_COMMON_FILE_STRING_EXIST_REPLACE_OR_KEEP_MAC"};
    case 5: return ConfirmKind{11, "IDS_COMMON_FAILED_EXPORT_STRING_MAC"};
    case 6: return ConfirmKind{7, "IDS_COMMON_FAILED_TO_DELETE_FILE_STRING_MAC"};
    case 7: return ConfirmKind{13, "IDS_COMMON_FOLDER_STRING_EXIST_REPLACE_OR_KEEP_MAC"};
    case 8: return ConfirmKind{14, "IDS_COMMON_FOLDER_STRING_EXIST_REPLACE_OR_KEEP_MAC"};
    // A file conflict of a copy: "file exists", with replace, skip and stop.
    case 9: return ConfirmKind{15, "IDS_FILEMANAGER_FILE_STRING_EXIST_REPLACE_OR_SKIP"};
    case 10: return ConfirmKind{9, "IDS_COMMON_FOLDER_STRING_EXIST_REPLACE_OR_REPLACE_MAC"};
    default: return std::nullopt;
  }
}
}  // namespace

void VLFileManagerLogic::showConfirmInfo(const std::shared_ptr<platform::Semaphore>& sem,
                                         const std::shared_ptr<VLBaseOperation>& task, const VLFileQuestion& q) {
  if (auto d = delegate()) d->taskWillStart();
  auto kind = confirmKind(q.action);
  if (!kind) {
    sem->signal();  // nothing to ask: the task goes on with its default
    return;
  }
  // There is room for one open question. writeAnswer finds the waiting task through these two
  // fields and clears them when it is answered.
  confirmSem_ = sem;
  confirmTask_ = task;
  std::string message = formatWith(kind->messageKey, q.title);
  if (!q.reason.empty()) message.append(" ").append(VLLocalizedString(q.reason));
  if (q.action == 5) VLLOG_ERROR(static_cast<VLLogCategory>(6), "%s", message.c_str());
  // The task waits for its answer meanwhile; a cancel answers it and the question is dropped.
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  whenAlertsMayShow(
      [weak, set = kind->buttonSet, message, plural = q.plural] {
        if (auto self = weak.lock()) self->showAlertWindowWithButton(set, message, plural);
      },
      [weak, sem] {
        auto self = weak.lock();
        // Answering or withdrawing the question resets confirmSem_, so a question that was put off
        // is shown only while it is still the open one.
        return self && self->confirmSem_ == sem;
      });
}

// Sets the button texts; an empty title hides its button. In the sets that offer a way out, the
// left button is the one that stops or cancels, which answerFor relies on.
VLAlertRequest VLFileManagerLogic::alertFor(int set, const std::string& message, bool checkBox) {
  VLAlertRequest r;
  r.option = set;
  r.message = message;
  auto tr = [](const char* k) { return VLLocalizedString(k); };
  switch (set) {
    case 8:
    case 12: r.otherTitle = tr(kKeep); r.leftTitle = tr(kStop); r.rightTitle = tr(kReplace); break;
    case 9: r.otherTitle = tr(kMerge); r.leftTitle = tr(kStop); r.rightTitle = tr(kReplace); break;
    case 13:
    case 14: r.otherTitle = tr(kMerge); r.leftTitle = tr(kStop); r.rightTitle = tr(kSkip); break;
    case 15: r.otherTitle = tr(kReplace); r.leftTitle = tr(kStop); r.rightTitle = tr(kSkip); break;
    case 7:
    case 11:
    case 17:
      // These are failure notices. Where more files may follow, the user can cancel or ignore; for
      // a single one there is nothing to go on with, so one OK button is shown.
      if (checkBox) {
        r.leftTitle = tr(kCancel);
        r.rightTitle = tr(kIgnore);
      } else {
        r.rightTitle = tr(kOk);
      }
      break;
    default: r.rightTitle = tr(kOk); break;
  }
  r.showCheckBox = set != 23 && checkBox;
  return r;
}

// Translates a button into the number the task's setter takes; the same number can mean different
// things in different sets. In set 12, keep gives 1 with the check box and 3 without, replace
// gives 2 or 4, and stop gives 5.
std::optional<int> VLFileManagerLogic::answerFor(int set, VLAlertButton button, bool checked) {
  // Closing the window counts as the left button, so a dismissed question stops the task instead
  // of replacing something.
  const bool closeLike = button == VLAlertButton::Left || button == VLAlertButton::Close;
  switch (set) {
    case 12:
    case 8:
      if (closeLike) return 5;
      return button == VLAlertButton::Other ? (checked ? 1 : 3) : (checked ? 2 : 4);
    case 9:
      if (closeLike) return 5;
      return button == VLAlertButton::Other ? (checked ? 7 : 6) : (checked ? 2 : 4);
    case 13:
    case 14:
      if (closeLike) return 5;
      return button == VLAlertButton::Other ? (checked ? 7 : 6) : (checked ? 9 : 8);
    case 15:  // other: replace (1 all / 2 this one), right: skip (3 / 4)
      if (closeLike) return 5;
      return button == VLAlertButton::Other ? (checked ? 1 : 2) : (checked ? 3 : 4);
    case 7:
    case 11:
    case 17:
      if (closeLike) return 3;
      // Covers OK as well as ignore: 1 applies it to the failures that follow, 2 to this one.
      // These sets have no third button, so that case gives no value and the task's option stays
      // untouched.
      if (button == VLAlertButton::Right) return checked ? 1 : 2;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void VLFileManagerLogic::showAlertWindowWithButton(int buttonSet, const std::optional<std::string>& message,
                                                   bool checkBox) {
  if (!message || message->empty()) return;
  auto dialogs = services().dialogs;
  const VLAlertRequest req = alertFor(buttonSet, *message, checkBox);
  VLAlertAnswer answer;  // without a dialog service: closed
  if (dialogs) {
    // Tells devicePullOut that an alert is on screen. It then closes the alert and leaves the
    // signal to writeAnswer, instead of signalling the semaphore itself.
    alertUp_ = true;
    platform::enterModalSession();
    answer = dialogs->runAlert(req);
    platform::leaveModalSession();
    alertUp_ = false;
  }
  if (buttonSet == 23) return;
  // The check mark counts only if the box was shown.
  writeAnswer(buttonSet, answerFor(buttonSet, answer.button, answer.checkBox && req.showCheckBox));
}

void VLFileManagerLogic::writeAnswer(int set, std::optional<int> value) {
  // The cast checks that the waiting task is of the kind the set belongs to. On a mismatch, or
  // without a value, no option is written, but the task is woken all the same.
  auto task = confirmTask_;
  if (value && task) {
    switch (set) {
      case 12:
        if (auto t = std::dynamic_pointer_cast<VLAddFileTask>(task)) t->setRepeatOption(*value);
        break;
      case 13:
        if (auto t = std::dynamic_pointer_cast<VLAddFileTask>(task)) t->setRepeatFolderOption(*value);
        break;
      case 17:
        if (auto t = std::dynamic_pointer_cast<VLAddFileTask>(task)) t->setFailOption(*value);
        break;
      case 8:
        if (auto t = std::dynamic_pointer_cast<VLExportFileTask>(task)) t->setRepeatOption(*value);
        break;
      case 9:
        if (auto t = std::dynamic_pointer_cast<VLExportFileTask>(task)) t->setFolderRepeatOption(*value);
        break;
      case 11:
        if (auto t = std::dynamic_pointer_cast<VLExportFileTask>(task)) t->setFailOption(*value);
        break;
      case 14:
        if (auto t = std::dynamic_pointer_cast<VLCopyFileTask>(task)) t->setRepeatFolderOption(*value);
        break;
      case 15:
        if (auto t = std::dynamic_pointer_cast<VLCopyFileTask>(task)) t->setRepeatOption(*value);
        break;
      case 7:
        if (auto t = std::dynamic_pointer_cast<VLDeleteFileTask>(task)) t->setOption(*value);
        break;
      default:
        break;
    }
  }
  if (sheet_ && platform::modalDepth() == 0 && sheetKind_ != 0) {
    // The sheet is the key window again (nothing to do headless).
  }
  // The signal follows the setter, because the woken task goes on at once and reads its option on
  // another thread.
  if (confirmSem_) confirmSem_->signal();
  confirmSem_.reset();
  confirmTask_.reset();
}

// ---------------------------------------------------------------- task starts and progress

int VLFileManagerLogic::cmdOfRunningTask(const std::shared_ptr<VLBaseOperation>& task) const {
  // Tasks that make a folder, rename or list give 0 here, so they get no sheet and no progress.
  if (auto e = dynamic_cast<VLExportFileTask*>(task.get()))
    return e->exportAction == 2 ? kCmdExport : e->exportAction == 0 ? kCmdOpen : e->exportAction == 1 ? kCmdPreview : kCmdExport;
  if (dynamic_cast<VLDeleteFileTask*>(task.get())) return kCmdDelete;
  if (dynamic_cast<VLAddFileTask*>(task.get())) return kCmdImport;
  if (dynamic_cast<VLCopyFileTask*>(task.get())) return kCmdCopy;
  if (dynamic_cast<VLSearchFileTask*>(task.get())) return kCmdSearch;
  return 0;
}

void VLFileManagerLogic::taskWillExcuting(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
  const int cmd = cmdOfRunningTask(task);
  if (cmd == 0) return;
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  // Posted without waiting, so the task starts its work while the sheet is still being prepared;
  // the object is copied into the block.
  platform::mainQueue()->async([weak, cmd, object] {
    if (auto self = weak.lock()) self->willExcuting(cmd, object);
  });
}

void VLFileManagerLogic::willExcuting(int cmd, const platform::Value& object) {
  // An object of another type leaves this map empty, and the lookups below then fall back to empty
  // names and counts of 0.
  const platform::UserInfo info = object.get<platform::UserInfo>() ? *object.get<platform::UserInfo>() : platform::UserInfo{};
  auto get = [&](const char* k) -> const platform::Value* {
    auto it = info.find(k);
    return it == info.end() ? nullptr : &it->second;
  };
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  // Delays the sheet by 100 ms. The controller is held weakly and handed to the block, so the
  // blocks below must not capture this.
  auto later = [weak](std::function<void(VLFileManagerLogic&)> f) {
    // A plain delayed call: it waits while a modal session runs.
    platform::afterOutsideModal(std::chrono::milliseconds(100), [weak, f] {
      if (auto self = weak.lock()) f(*self);
    });
  };
  const std::string copyTo = "IDS_COMMON_PROMPT_COPY_TO_STRING_MAC";
  switch (cmd) {
    case kCmdPreview:
    case kCmdOpen: {
      std::string name;
      if (auto files = get("files")) {
        if (auto l = files->get<VLFileList>(); l && !l->empty()) name = l->front()->file_name;
      }
      showProgressView(4, formatWith(copyTo, name, ""), 1, std::nullopt);
      break;
    }
    case kCmdDelete: {
      if (auto d = delegate()) d->taskWillStart();
      const int64_t count = get("delFilesCount") ? get("delFilesCount")->toInt().value_or(0) : 0;
      later([count](VLFileManagerLogic& s) {
        // A deletion of no files brings up no sheet.
        if (count > 0) s.showProgressView(3, std::nullopt, count, std::nullopt);
      });
      break;
    }
    case kCmdExport: {
      VLFileList files;
      if (auto f = get("files"); f && f->get<VLFileList>()) files = *f->get<VLFileList>();
      const std::string dest = get("pcOrignPath") ? get("pcOrignPath")->toString().value_or("") : "";
      // The folder's name, also after a "/"; a drop's folder by its full path.
      const auto& isDropFolder = services().isDropFolder;
      std::string destName = vlpath::lastComponent(dest);
      // A slash at the end is cut from the full path: "/a/b/" becomes "/a/b", while "/" stays as
      // it is.
      if (isDropFolder && isDropFolder(dest)) destName = dest.size() > 1 && dest.back() == '/' ? dest.substr(0, dest.size() - 1) : dest;
      std::optional<std::string> message;
      // One file is named in the message. For several the message stays unset and the sheet
      // receives their number.
      if (files.size() == 1) message = formatWith(copyTo, files.front()->file_name, destName);
      const int64_t n = static_cast<int64_t>(files.size());
      later([message, n, destName](VLFileManagerLogic& s) { s.showProgressView(2, message, n, destName); });
      break;
    }
    case kCmdImport: {
      std::vector<VLImportFileModel> files;
      if (auto f = get("files"); f && f->get<std::vector<VLImportFileModel>>()) files = *f->get<std::vector<VLImportFileModel>>();
      const std::string dest = get("importPath") ? get("importPath")->toString().value_or("") : "";
      const std::string destName = vlpath::lastComponent(dest);
      std::optional<std::string> message;
      if (files.size() == 1) message = formatWith(copyTo, files.front().fileName, destName);
      const int64_t n = static_cast<int64_t>(files.size());
      later([message, n, destName](VLFileManagerLogic& s) { s.showProgressView(1, message, n, destName); });
      break;
    }
    case kCmdCopy: {
      if (auto d = delegate()) d->taskWillStart();
      const std::string name = get("fileName") ? get("fileName")->toString().value_or("") : "";
      const std::string dest = get("desPath") ? get("desPath")->toString().value_or("") : "";
      later([name, dest](VLFileManagerLogic& s) { s.showProgressView(5, std::nullopt, 1, name, dest); });
      break;
    }
    case kCmdSearch:
      // The list was cleared when the search was queued, but other rows may have come in while it
      // waited, and hits are appended to what is there.
      fileList().clear();
      reloadData();
      if (auto d = delegate()) d->searchWillExcute();
      break;
    default:
      break;
  }
}

void VLFileManagerLogic::showProgressView(int kind, std::optional<std::string> message, int64_t count,
                                          std::optional<std::string> path, std::optional<std::string> destPath) {
  // The old sheet loses its handler before it is let go; a late cancel from it would otherwise
  // stop the task of the new sheet.
  if (sheet_) {
    sheet_->onCancel = nullptr;
    sheet_.reset();
  }
  auto make = services().makeSheet;
  if (!make) return;
  sheet_ = make();
  if (!sheet_) return;
  // fileProgressCancel picks the task to stop by this kind, so it has to be set before the sheet
  // is shown.
  sheetKind_ = kind;
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  // The sheet belongs to the controller and holds this handler; a shared pointer in it would keep
  // both alive for good.
  sheet_->onCancel = [weak] {
    if (auto self = weak.lock()) self->fileProgressCancel();
  };
  VLProgressSheetInfo info;
  info.kind = kind;
  info.message = std::move(message);
  info.count = count;
  info.path = std::move(path);
  info.destPath = std::move(destPath);
  info.storageType = type_;
  sheet_->show(info);
}

void VLFileManagerLogic::postFigures(float progress, int64_t total, const std::function<void()>& before) {
  // Work in before changes the list or the sheet's texts, so the caller waits until it is done,
  // and the figures are shown after it.
  if (before || platform::isMainThread()) {
    onMain([this, progress, total, before] {
      if (before) before();
      if (sheet_) sheet_->updateProgress(progress, total);
    });
    return;
  }
  // Figures alone: the transfer's thread leaves them for the main thread and goes on (a pull
  // reports every 64 KiB and must not wait on the screen each time). One update at most waits
  // on the main queue and shows the latest figures when it runs; it runs before the task's end,
  // which the same queue carries after it.
  {
    std::lock_guard lock(figures_.mutex);
    figures_.progress = progress;
    figures_.total = total;
    // An update is already on its way and will pick up the values just stored: reports of 0.1, 0.2
    // and 0.3 before the main thread gets to run end in one update showing 0.3.
    if (figures_.posted) return;
    figures_.posted = true;
  }
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  platform::mainQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    Figures& f = self->figures_;
    float p;
    int64_t t;
    {
      std::lock_guard lock(f.mutex);
      // Cleared under the same lock as the read, so a report that comes later posts a new update
      // and its figures are not lost.
      f.posted = false;
      p = f.progress;
      t = f.total;
    }
    // The lock is released before the sheet draws, so the transfer's thread is not held up by it.
    if (self->sheet_) self->sheet_->updateProgress(p, t);
  });
}

void VLFileManagerLogic::taskProgress(const std::shared_ptr<VLBaseOperation>& task, float progress, int64_t total,
                                      const platform::UserInfo& userInfo) {
  const int cmd = cmdOfRunningTask(task);
  if (cmd == 0) return;
  auto self = shared_from_this();
  auto get = [&](const char* k) -> const platform::Value* {
    auto it = userInfo.find(k);
    return it == userInfo.end() ? nullptr : &it->second;
  };
  switch (cmd) {
    case kCmdDelete: {
      // A deletion reports either the file it removed or just a name to display. Both are copied
      // out here, before the block moves to the main thread.
      VLFilePtr file = get("file") ? get("file")->shared<VLFile>() : nullptr;
      std::string name = get("name") ? get("name")->toString().value_or("") : "";
      postFigures(progress, total, [self, file, name] {
        if (file) {
          if (self->sheet_) self->sheet_->setParamPath(vlpath::lastComponent(file->file_name));
          auto& list = self->fileList();
          auto it = std::find_if(list.begin(), list.end(),
                                 [&](const VLFilePtr& e) { return vlnames::isEqualToPath(fullPath(*e), fullPath(*file)); });
          // The list is drawn again only if the row was in it; a file deleted deeper inside a
          // folder changes the sheet's text alone.
          if (it != list.end()) {
            list.erase(it);
            self->reloadData();
          }
        } else if (!name.empty() && self->sheet_) {
          self->sheet_->setParamPath(name);
        }
      });
      break;
    }
    case kCmdImport: {
      VLFilePtr file = get("file") ? get("file")->shared<VLFile>() : nullptr;
      postFigures(progress, total, [self, file] {
        if (!file) return;
        auto& list = self->fileList();
        // Rows appear live only in the folder on screen and while the list is short, since each
        // one redraws the list. At 60 rows one more is added; from 61 on, new files wait for the
        // reload at the end of the import.
        if (list.size() > 60 || !vlnames::isEqualToPath(self->currentPath(), file->dirPath)) return;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const VLFilePtr& e) { return vlnames::isEqualToPath(fullPath(*e), fullPath(*file)); });
        if (it != list.end()) *it = file;
        else list.push_back(file);
        self->reloadData();
      });
      break;
    }
    case kCmdSearch: {
      const VLFileList* hits = get("result") ? get("result")->get<VLFileList>() : nullptr;
      if (!hits) return;
      VLFileList copy = *hits;
      onMain([self, copy] {
        auto& list = self->fileList();
        // The view is given the range just added: 10 hits arriving on a list of 40 are reported as
        // location 40, length 10.
        const size_t start = list.size();
        list.insert(list.end(), copy.begin(), copy.end());
        if (auto d = self->delegate()) d->updateSearchProgressUI(start, copy.size());
      });
      break;
    }
    case kCmdPreview:
    case kCmdOpen: {
      const std::string path = get("path") ? get("path")->toString().value_or("") : "";
      postFigures(progress, total, [self, path] {
        if (self->sheet_) self->sheet_->setParamPath(path);
      });
      break;
    }
    case kCmdCopy: {
      const std::string name = get("fileName") ? get("fileName")->toString().value_or("") : "";
      const std::string dest = get("desPath") ? get("desPath")->toString().value_or("") : "";
      postFigures(progress, total, [self, name, dest] {
        if (!self->sheet_) return;
        self->sheet_->setParamPath(name);
        self->sheet_->setDestPath(dest);
      });
      break;
    }
    default:
      // Exports come here. They report bare figures, so the transfer's thread goes on without
      // waiting for the screen.
      postFigures(progress, total);
      break;
  }
}

// The 200 ms are longer than the 100 ms after which willExcuting brings up a sheet, so a task that
// ends at once normally does not have its dismissal run before its sheet appears.
void VLFileManagerLogic::scheduleDismiss() {
  std::weak_ptr<VLFileManagerLogic> weak = weak_from_this();
  // Runs inside modal sessions too (the sheet's own).
  platform::mainQueue()->after(std::chrono::milliseconds(200), [weak] {
    if (auto self = weak.lock()) self->dismissProgressVC();
  });
}

void VLFileManagerLogic::dismissProgressVC() {
  // The sheet stays referenced after this, so it can be dismissed twice: once when the user
  // cancels and again when the task ends. An implementation has to allow for that.
  if (sheet_) sheet_->dismiss();
}

void VLFileManagerLogic::fileProgressCancel() {
  if (sheet_) sheet_->dismiss();
  // The kind of the sheet shown last decides what is stopped. Deletions and copies also send a
  // stop request with the task's id; imports and exports are cancelled locally.
  switch (sheetKind_) {
    case 3:
      if (curDelTask) curDelTask->cancel();
      cancelDelete();
      curDelTask.reset();
      break;
    case 2:
    case 4:
      // Kind 4 is open or preview, which uses the same task pointer as an export.
      if (exportFileTask) exportFileTask->cancel();
      exportFileTask.reset();
      break;
    case 1:
      if (addFileTask) addFileTask->cancel();
      addFileTask.reset();
      break;
    case 5:
      if (fileCopyTask) fileCopyTask->cancel();
      // Comes before the release below, because the stop request takes its id from fileCopyTask.
      cancelFilesCopy();
      fileCopyTask.reset();
      break;
    default:
      break;
  }
}

void VLFileManagerLogic::devicePullOut() {
  // Still held: its end is yet to be handled (the task may have stopped already); what it
  // copied so far is what it copies (the pull in flight is cut off).
  if (exportFileTask && exportFileTask->exportAction == VLExportFileTask::kExport) {
    exportFileTask->cancel();
    tellExportCut(exportFileTask);
  } else if (failedExport_ && std::chrono::steady_clock::now() - failedExportAt_ < std::chrono::seconds(10)) {
    // The export has ended already, with failures, less than 10 seconds ago.
    tellExportCut(failedExport_);  // its pulls failed as the phone went
  }
  failedExport_.reset();
  for (std::shared_ptr<VLBaseOperation> t :
       std::initializer_list<std::shared_ptr<VLBaseOperation>>{curDelTask, exportFileTask, addFileTask, getFileTask,
                                                               fileCopyTask, fileSearchTask})
    if (t) t->cancel();
  // Once the pointers are gone, the late failure of the cancelled listing no longer matches
  // getFileTask and is dropped in taskDidFinised.
  curDelTask.reset();
  exportFileTask.reset();
  addFileTask.reset();
  getFileTask.reset();
  fileCopyTask.reset();
  fileSearchTask.reset();
  // A question on screen closes as "stop"; its task is already woken by the cancel.
  if (alertUp_) {
    // Closing the alert lets showAlertWindowWithButton return, and writeAnswer then signals the
    // task. A question still being held back has no alert to close, so the other branch signals it
    // directly.
    if (auto dialogs = services().dialogs) dialogs->closeAlert();
  } else if (confirmSem_) {
    confirmSem_->signal();
    confirmSem_.reset();
    confirmTask_.reset();
  }
  dismissProgressVC();
  // With no path awaited, a listing that still arrives is ignored and cannot fill the list that is
  // reset next.
  excutingPath_.reset();
  ds().initData();
}
