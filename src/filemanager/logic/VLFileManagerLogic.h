#pragma once

#include <chrono>
// The controller between a file view and the file tasks: navigation and the history, the
// listing, the starters of every task on its queue, the phone's folder-change reports, task
// starts with the progress sheet, progress, task ends with their messages, and the questions
// a running task asks. Its public operations run on the main thread; the tasks report on their
// threads and the controller moves each report to the main thread (waiting where the task
// must wait), which also works while a dialog or the sheet is up.
//
// Make controllers with std::make_shared; the tasks hold them weakly.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Utils/VLOperationManager.h"
#include "Utils/VLPasteItemModel.h"
#include "filemanager/logic/VLFileLogicServices.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager/tasks/VLAddFileTask.h"
#include "filemanager/tasks/VLCopyFileTask.h"
#include "filemanager/tasks/VLDeleteFileTask.h"
#include "filemanager/tasks/VLExportFileTask.h"
#include "filemanager/tasks/VLGetFileTask.h"
#include "filemanager/tasks/VLRenameTasks.h"
#include "filemanager/tasks/VLSearchFileTask.h"

// Command numbers of the task kinds.
enum VLFileCmd : int {
  kCmdList = 1, kCmdExport = 2, kCmdPreview = 3, kCmdOpen = 4, kCmdImport = 5,
  kCmdSearch = 6, kCmdCopy = 7, kCmdDelete = 8, kCmdMakeDir = 9, kCmdRename = 10,
};

class VLFileManagerLogic : public VLFileTaskDelegate, public std::enable_shared_from_this<VLFileManagerLogic> {
 public:
  // The screens' side, shared by every controller.
  static void setServices(VLFileLogicServices services);
  static VLFileLogicServices services();

  VLFileManagerLogic();
  ~VLFileManagerLogic() override;
  static std::shared_ptr<VLFileManagerLogic> initWithType(int type);

  // --- state ---
  int type() const { return type_; }
  void setType(int type);
  bool isShowing() const { return isShowing_; }
  void setIsShowing(bool showing);
  void setDelegate(const std::shared_ptr<VLFileLogicDelegate>& d) { delegate_ = d; }
  std::string currentPath() const;
  void setCurrentPath(const std::string& p) { storedPath_ = p; }
  VLFileList& fileList();
  void setFileList(std::optional<VLFileList> list);
  const std::optional<std::string>& excutingPath() const { return excutingPath_; }
  void setExcutingPath(std::optional<std::string> p) { excutingPath_ = std::move(p); }
  bool isRootPath();
  void reloadData();

  // --- navigation ---
  std::shared_ptr<VLGetFileTask> loadFiles(const std::string& path, bool registerChange, std::optional<VLPoint> point,
                                           int srcCmd, std::optional<platform::UserInfo> userInfo);
  void openDir(const std::optional<std::string>& path = std::nullopt);
  VLFileActionRecordPtr goBack();
  VLFileActionRecordPtr goAhead();
  void handleActionRecord(const VLFileActionRecordPtr& record, const VLFileActionRecordPtr& orgRecord, bool isReload,
                          int cmd);
  void reloadCurrentRecordWithCmd(int cmd);

  // --- task starters ---
  bool renameFile(const VLFilePtr& file, const std::optional<std::string>& newName, VLRenameCompletion complete);
  std::shared_ptr<VLMakeDirectoryTask> makeDirectory(const std::string& path);
  std::shared_ptr<VLAddFileTask> importFiles(const std::vector<std::string>& paths, const std::string& destPath);
  std::shared_ptr<VLExportFileTask> exportFiles(const VLFileList& files, const std::string& destPath);
  std::shared_ptr<VLExportFileTask> openFile(const VLFilePtr& file);
  std::shared_ptr<VLExportFileTask> previewFile(const VLFilePtr& file);
  std::shared_ptr<VLDeleteFileTask> removeFiles(const VLFileList& files);
  std::shared_ptr<VLCopyFileTask> copyFilesOnDevice(const std::vector<VLPasteItemModel>& items, const std::string& destPath);
  std::shared_ptr<VLSearchFileTask> serachFilesOnDevice(const std::string& path, const std::string& keyword);
  std::shared_ptr<VLSearchFileTask> serachFiles(const std::string& path, const std::string& keyword);
  std::shared_ptr<VLDeleteFileTask> cancelDelete();
  std::shared_ptr<VLCopyFileTask> cancelFilesCopy();
  static uint64_t generateTaskId();
  static uint64_t taskId();

  // --- phone reports and device information ---
  void addFileListener(const std::string& path);
  void removeFileListener();
  void fileChange(const platform::Notification& n);
  // Asks the phone for its device information, stores it in the connection manager's device
  // records and posts "DEVICE_INFO_UPDATE_NOTIFICATION" (after every change of the phone's
  // storage: the file pages and the media pages call it).
  static void refreshDeviceInfo();
  // Whether an import of these computer paths may start: more than 2500 files only when the
  // first one lies in the user's Pictures, Movies, Downloads or Music folder.
  static bool importCountAllowed(const std::vector<std::string>& paths);

  // --- selection and sort ---
  void setSelectedItems(const std::vector<int64_t>& indexes);
  void setSelectedItem(const VLFilePtr& file);
  int64_t selectedCount() const;
  bool itemIsSelected(const VLFilePtr& file) const;
  void syncSortByFirstKey(const std::string& firstKey, const std::optional<std::string>& second, int32_t descriptor,
                          bool ascending, bool reload);

  // --- task reports (VLFileTaskDelegate; any thread) ---
  void taskDidFinised(const std::shared_ptr<VLBaseOperation>& task, const VLFileTaskResult& result) override;
  void taskWillExcuting(const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) override;
  void taskProgress(const std::shared_ptr<VLBaseOperation>& task, float progress, int64_t total,
                    const platform::UserInfo& userInfo) override;
  bool answersConfirm() const override { return true; }
  void taskConfirm(const std::shared_ptr<platform::Semaphore>& semaphore, const std::shared_ptr<VLBaseOperation>& task,
                   const VLFileQuestion& question) override;

  // --- outcomes (main thread) ---
  void didFileTaskFinished(int cmd, const VLFileTaskResult& result);
  bool parseTaskErrorResult(const VLFileTaskResult& result, int cmd);
  static std::optional<std::string> errorMessageKey(int64_t code);
  // The answer value a button of a button set writes (none: nothing is written).
  static std::optional<int> answerFor(int buttonSet, VLAlertButton button, bool checkBox);
  static VLAlertRequest alertFor(int buttonSet, const std::string& message, bool checkBox);
  bool previewPanelHandleEvent(bool isKeyDown, int keyCode);

  // --- progress sheet (main thread) ---
  void dismissProgressVC();
  void fileProgressCancel();
  std::shared_ptr<VLFileProgressSheet> progressSheet() const { return sheet_; }

  // --- the phone went away: tasks, questions, sheet and listing are forgotten ---
  void devicePullOut();

  // Fields of the last task of each kind.
  std::shared_ptr<VLDeleteFileTask> curDelTask;
  std::shared_ptr<VLExportFileTask> exportFileTask;
  std::shared_ptr<VLAddFileTask> addFileTask;
  std::shared_ptr<VLGetFileTask> getFileTask;
  std::shared_ptr<VLCopyFileTask> fileCopyTask;
  std::shared_ptr<VLSearchFileTask> fileSearchTask;
  VLOperationManager* operationManager = VLOperationManager::manager();

 private:
  // The last export that ended with failures, and when: pulls fail at once when the phone
  // goes, so such an export may end before its removal is known.
  std::shared_ptr<VLExportFileTask> failedExport_;
  std::chrono::steady_clock::time_point failedExportAt_;
  // Tells the user how far an export cut off by the phone's removal got.
  static void tellExportCut(const std::shared_ptr<const VLExportFileTask>& task);
  // The text with its "%@" filled by the arguments in order.
  static std::string withArgs(std::string text, const std::vector<std::string>& args);
  int cmdOfFinishedTask(const std::shared_ptr<VLBaseOperation>& task, bool clear);
  int cmdOfRunningTask(const std::shared_ptr<VLBaseOperation>& task) const;
  void handleFileTaskFinished(int cmd, const VLFileTaskResult& result);
  void handleGetFilesFinished(int srcCmd, const VLFileTaskResult& result);
  void handleRenameFinished(const VLFileTaskResult& result);
  void finishedCallBack(int cmd, const platform::UserInfo& userInfo);
  void scheduleDismiss();
  void willExcuting(int cmd, const platform::Value& object);
  void showProgressView(int kind, std::optional<std::string> message, int64_t count, std::optional<std::string> path,
                        std::optional<std::string> destPath = std::nullopt);
  void showConfirmInfo(const std::shared_ptr<platform::Semaphore>& sem, const std::shared_ptr<VLBaseOperation>& task,
                       const VLFileQuestion& q);
  void showAlertWindowWithButton(int buttonSet, const std::optional<std::string>& message, bool checkBox);
  void writeAnswer(int buttonSet, std::optional<int> value);
  void onMain(const std::function<void()>& block);
  void postFigures(float progress, int64_t total, const std::function<void()>& before = {});
  std::shared_ptr<VLFileLogicDelegate> delegate() const { return delegate_.lock(); }

  int type_ = 0;
  bool isShowing_ = false;
  std::weak_ptr<VLFileLogicDelegate> delegate_;
  std::string storedPath_;
  std::optional<std::string> excutingPath_;
  platform::ObserverToken changeObserver_, pullOutObserver_;
  std::shared_ptr<VLFileProgressSheet> sheet_;
  int sheetKind_ = 0;
  std::shared_ptr<platform::Semaphore> confirmSem_;
  std::shared_ptr<VLBaseOperation> confirmTask_;
  int confirmSet_ = 0;
  bool alertUp_ = false;
  // The latest progress figures a transfer's thread left for the main thread.
  struct Figures {
    std::mutex mutex;
    float progress = 0;
    int64_t total = 0;
    bool posted = false;  // an update is on its way to the main thread
  };
  Figures figures_;
};
