#pragma once
// The one shared model of the file manager: per storage (0 internal, 1 SD card) the listing
// of the current folder and its path, the selection, the sort, the task ids, the history of
// folders and searches, and the pasteboard items to paste. Used on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLPasteItemModel.h"
#include "filemanager/model/VLFile.h"
#include "platform/notification_center.h"

struct VLPoint;

// One step of the history: 1 a folder was opened, 2 a search was run.
class VLFileActionRecord {
 public:
  static std::shared_ptr<VLFileActionRecord> recordWithAction(int32_t action, std::string path,
                                                              std::optional<std::string> keyword);
  int32_t action = 0;
  std::string path;
  std::optional<std::string> keyword;
  std::optional<std::pair<double, double>> pointValue;  // scroll position
};
using VLFileActionRecordPtr = std::shared_ptr<VLFileActionRecord>;

// The general pasteboard as the file manager reads it: one map of type -> text per item.
class VLFilePasteboard {
 public:
  virtual ~VLFilePasteboard() = default;
  virtual std::vector<std::map<std::string, std::string>> items() const = 0;
};

inline constexpr const char* kFileURLPasteboardType = "corvane.file-url";
inline constexpr const char* kFileURLIsDirPasteboardType = "corvane.file-url.isDir";
inline constexpr const char* kPublicFileURLPasteboardType = "public.file-url";

class VLFileDataSource {
 public:
  static VLFileDataSource& shareInstance();

  // Root paths of the storages (path_internal, path_external of the current device); tests
  // and the app may point this elsewhere.
  using RootPathSource = std::function<std::pair<std::string, std::string>()>;
  void setRootPathSource(RootPathSource source);
  void setPasteboard(std::shared_ptr<VLFilePasteboard> pasteboard);

  void initData();
  void devicePullOut(const platform::Notification& n);

  void refreshData(VLFileList list, const std::string& path, int type);
  VLFileList& fileListWithType(int type);
  void setFileListWithType(int type, VLFileList list);
  bool hasFileListWithType(int type) const;
  std::string curPathWithType(int type);
  bool isRootPathWithType(int type);
  std::string interanlRootPath() const;
  std::string exteranlRootPath() const;

  // Selection, by the key "<full path>_<1 folder, 0 file>".
  static std::string selectionKey(const VLFile& f);
  void addSelectedItem(const VLFilePtr& f);
  bool itemIsSelected(const VLFilePtr& f) const;
  int64_t selectedCount() const;
  void clearSelectedItems();
  std::vector<VLFilePtr> selectedFileItems() const;

  // Sort: descriptor 1 name, 2 change time, 3 kind, 4 size.
  void syncSortByFirstKey(const std::string& firstKey, const std::optional<std::string>& secondKey, int storageType,
                          int32_t sortDescriptor, bool ascending);
  int32_t sortDescriptor = 0;
  bool isNameSortAscending = false, isTimeSortAscending = false, isTypeSortAscending = false,
       isSizeSortAscending = false;

  uint64_t generateTaskId();
  uint64_t taskId() const;

  void addActionRecord(const VLFileActionRecordPtr& record);
  VLFileActionRecordPtr previousActionRecord();
  VLFileActionRecordPtr nextActionRecord();
  bool hasPreviousAction() const;
  bool hasNextAction() const;
  VLFileActionRecordPtr currActionRecord() const { return curr_; }
  const std::vector<VLFileActionRecordPtr>& actionRecords() const { return records_; }

  // 0 phone entries to paste, 1 computer files to import, -1 nothing.
  int32_t getPasteItems(std::vector<VLPasteItemModel>& phoneItems, std::vector<std::string>& computerPaths) const;

  VLFileDataSource(const VLFileDataSource&) = delete;
  VLFileDataSource& operator=(const VLFileDataSource&) = delete;

 private:
  VLFileDataSource();
  std::optional<VLFileList> internalList_, externalList_;
  std::optional<std::string> internalPath_, externalPath_;
  std::map<std::string, VLFilePtr> selected_;
  std::vector<std::string> selectedOrder_;
  VLFileActionRecordPtr curr_;
  std::vector<VLFileActionRecordPtr> records_;
  mutable std::mutex idMutex_;
  uint64_t taskId_ = 0;
  RootPathSource rootSource_;
  std::shared_ptr<VLFilePasteboard> pasteboard_;
  platform::ObserverToken pullOut_;
  platform::ObserverToken disconnect_;
};
