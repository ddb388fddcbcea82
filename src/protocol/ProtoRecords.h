#pragma once
// Records the request API and the event channel hand to their callers: file and media entries
// as the phone describes them, and the reports built from several messages. The file manager
// and the media library turn them into their own records.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One file or folder on the phone (the fields of FileInfo 550).
struct ProtoFileInfo {
  int32_t message_type = 550;
  std::string file_name;
  bool directory = false;
  bool hidden = false;
  bool write = false;
  int64_t last_modifiled = 0;  // milliseconds, as the phone sends it
  int64_t size = 0;
  std::string path;
  std::string dirPath;         // the folder the entry is listed in
  bool isSearch = false;
};

// One media item (from MediaInfo 350 and ThumbnailInfo 351).
struct ProtoMediaInfo {
  std::string mId;         // decimal text of the 64-bit id
  int32_t mediaType = 1;
  std::string orignPath;
  int64_t orignSize = 0;
  int64_t duration = 0;
  std::string mimeType;
  std::string title;
  double addTime = 0;
  double modifyTime = 0;
  double takenTime = 0;
  std::optional<std::string> thumbPath;  // unset when the answer carried no thumbnails
  int64_t thumbSize = 0;
};

struct ProtoFileSearchResultReport {
  int64_t task_id = 0;
  std::vector<ProtoFileInfo> result;
};

struct ProtoFileDirChangeReport {
  int32_t message_type = 583;
  int32_t filechangetype = 0;  // 1 add, 2 remove, 3 remove self
  std::vector<ProtoFileInfo> file_infos;
};

// Text keys and text values (the device-information dictionary).
using DeviceInfoDict = std::map<std::string, std::string>;

struct PathResult {
  int32_t module_type = 0;
  int32_t media_type = 0;
  int32_t media_catalog = 0;
  std::string path;
  int32_t state = 0;
  std::optional<int32_t> error;
};

struct MediaDeleteResult {
  int32_t delete_requset_count = 0;
  int32_t deleted_count = 0;
};

// Mask bits of the listing answer.
enum FileListMask : int32_t { kFileListAll = 1, kFileListFiles = 2, kFileListFolders = 4, kFileListDict = 8, kFileListSize = 16 };

// Takes a folder answer's visible records one at a time as they are read, in place of
// FileListResult::list, so that the caller builds its own records with no list in between.
class FileRecordSink {
 public:
  virtual ~FileRecordSink() = default;
  // Starts a pass over an answer: at most `count` records follow. Records of an earlier pass
  // are dropped (an answer the reader cannot take is read again by the full parse).
  virtual void begin(size_t count) = 0;
  virtual void take(ProtoFileInfo&& record) = 0;
};

struct FileListResult {
  std::optional<std::vector<ProtoFileInfo>> list;
  std::optional<std::vector<ProtoFileInfo>> fileList;
  std::optional<std::vector<ProtoFileInfo>> folderList;
  std::optional<std::map<std::string, ProtoFileInfo>> filesDict;
  std::optional<int64_t> allFileSize;
  int32_t state = 0;
};

struct FileStateResult {
  int32_t state = 0;
  ProtoFileInfo file_info;
};

struct DeleteFileResult {
  int32_t state = 0;
  std::vector<std::string> fail_paths;
};
