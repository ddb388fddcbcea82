#pragma once
// What the file manager's controller needs of the screens, as small interfaces: the file view,
// the alert dialog, the modal progress sheet, the computer's "open file" and the preview panel.
// The screens implement them with Qt; tests answer them from a script, so that every path of
// the controller runs without a display.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notification_center.h"
#include "protocol/ProtoRecords.h"

// The view that shows one storage's list (every operation optional).
class VLFileLogicDelegate {
 public:
  virtual ~VLFileLogicDelegate() = default;
  virtual void reloadData() {}
  virtual void taskWillStart() {}
  // A task ended well: its command number and {"result"} (or {"newFile"} for a new folder).
  virtual void taskDidFinished(int cmd, const platform::UserInfo& userInfo) {
    (void)cmd;
    (void)userInfo;
  }
  virtual void previewKeyDown(int keyCode) { (void)keyCode; }
  // A file fetched to be opened that no program of the computer opens (its computer path).
  virtual void fileHasNoProgram(const std::string& localPath) { (void)localPath; }
  virtual void searchWillExcute() {}
  virtual void updateSearchProgressUI(size_t location, size_t length) {
    (void)location;
    (void)length;
  }
};

// One alert: the button set (option), the message, the three button texts (empty: not shown)
// and whether the apply-to-all check box shows.
struct VLAlertRequest {
  int option = 0;
  std::string message;
  std::string otherTitle, leftTitle, rightTitle;
  bool showCheckBox = false;
};
enum class VLAlertButton { Left, Right, Other, Close };
struct VLAlertAnswer {
  VLAlertButton button = VLAlertButton::Close;
  bool checkBox = false;
};

class VLFileDialogPresenter {
 public:
  virtual ~VLFileDialogPresenter() = default;
  // Runs the alert as the application's modal window and returns how it was closed.
  virtual VLAlertAnswer runAlert(const VLAlertRequest& request) = 0;
  // Closes an alert on screen (as its close button would).
  virtual void closeAlert() {}
  // True while no alert may run: another program is kept waiting on the main thread's answer
  // (a drop asking for the addresses of an export) and gives up if it waits for a user. An
  // alert asked for meanwhile shows once this turns false.
  virtual bool holdsAlerts() const { return false; }
};

struct VLProgressSheetInfo {
  int kind = 0;  // 1 import, 2 export, 3 delete, 4 open/preview, 5 copy
  std::optional<std::string> message;
  int64_t count = 0;
  std::optional<std::string> path;
  std::optional<std::string> destPath;
  int storageType = 0;
};

// The modal progress sheet. show() starts its modal session and returns; dismiss() ends it.
// The sheet calls its cancel handler when the user cancels it.
class VLFileProgressSheet {
 public:
  virtual ~VLFileProgressSheet() = default;
  virtual void show(const VLProgressSheetInfo& info) = 0;
  virtual void updateProgress(float progress, int64_t total) = 0;
  virtual void setParamPath(const std::string& path) { (void)path; }
  virtual void setDestPath(const std::string& path) { (void)path; }
  virtual void dismiss() = 0;
  std::function<void()> onCancel;  // set by the controller
};

class VLFileOpener {
 public:
  virtual ~VLFileOpener() = default;
  // Opens a computer file with its default application. `done` (may be empty) learns on the
  // main thread whether a program took the file: false when none opens its kind.
  virtual void openFile(const std::string& localPath, std::function<void(bool opened)> done) = 0;
};

// The application's preview panel host.
class VLFilePreviewHost {
 public:
  virtual ~VLFilePreviewHost() = default;
  virtual bool isShowingPreviewPanel() const = 0;
  virtual int previewAction() const = 0;
  virtual void setPreviewPanelDelegate(void* controller) = 0;
  virtual void setPreviewPath(const std::string& path) = 0;
  virtual void reloadPreview() = 0;
  virtual void togglePreviewPanelAtPath(const std::string& path) = 0;
  // The page sets 0 when the user asks for a preview again after closing the panel.
  virtual void setPreviewAction(int action) { (void)action; }
};

struct VLFileLogicServices {
  std::shared_ptr<VLFileDialogPresenter> dialogs;
  std::function<std::shared_ptr<VLFileProgressSheet>()> makeSheet;
  std::shared_ptr<VLFileOpener> opener;
  std::shared_ptr<VLFilePreviewHost> preview;
  // Where the refreshed device information goes (the connection manager's devices by default).
  std::function<void(const DeviceInfoDict& info)> deviceInfoSink;
  // Whether an export's destination is a folder a drop out of the application gave: its
  // progress window then names it by its full path (the user is to find it there), any other by
  // its own name.
  std::function<bool(const std::string& folder)> isDropFolder;
};
