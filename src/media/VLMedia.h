#pragma once
// One phone media item (photo, video, audio file or document) as the media store lists it,
// shared by reference between the catalogue, the grids, the tiles and the tasks; the month
// sections and album folders that group records; and the name helpers of the tasks.
//
// Threads: records are made on any thread but once the catalogue holds them, `selected`,
// `thumbPath`, `thumbLoad` and `indexPath` change on the main thread only. The texts that may
// be read from workers while the main thread writes them are guarded by a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/VLCacheManager.h"

struct ProtoMediaInfo;

class VLMedia {
 public:
  using Ptr = std::shared_ptr<VLMedia>;
  using List = std::vector<Ptr>;

  VLMedia() = default;
  VLMedia(const VLMedia&) = delete;
  VLMedia& operator=(const VLMedia&) = delete;

  // The one conversion from the request API's and event channel's record.
  static Ptr fromProto(const ProtoMediaInfo& info);
  // The same, taking the record's texts over.
  static Ptr fromProto(ProtoMediaInfo&& info);
  // A whole list, taking the records' texts over. The records share one block of memory (a
  // record keeps the block alive), so a list of many thousands costs one allocation.
  static List fromProtoList(std::vector<ProtoMediaInfo>&& infos);

  std::string mId;         // the phone's 64-bit id in decimal
  int32_t mediaType = 0;   // 1 image, 2 video, 3 audio, 4 document, 0 unknown
  std::string title;
  std::string mimeType;
  std::string orignPath;   // full path on the phone
  int64_t orignSize = 0;
  double addTime = 0;      // seconds or milliseconds since 1970, as the phone sends it
  double modifyTime = 0;
  double takenTime = 0;
  int64_t duration = 0;    // milliseconds
  int64_t thumbWidth = 0;
  int64_t thumbHeight = 0;
  int64_t thumbSize = 0;

  // The id as a number (0 when the text is not one).
  int64_t idValue() const;

  bool selected() const;
  void setSelected(bool selected);
  // Thumbnail path on the phone: none while the list carried no thumbnails, "" while the
  // phone has none for this item.
  std::optional<std::string> thumbPath() const;
  void setThumbPath(std::optional<std::string> path);
  int64_t thumbLoad() const;
  void raiseThumbLoad();
  // Local copy made last for opening or preview.
  std::optional<std::string> m_pcOrignPath() const;
  void setM_pcOrignPath(std::optional<std::string> path);
  std::pair<int, int> indexPath() const;
  void setIndexPath(std::pair<int, int> indexPath);

  // Observers of "thumbPath" and "thumbLoad" (called on the thread that changed the value).
  using Observer = std::function<void(const VLMedia& media, const char* key)>;
  int addObserver(Observer observer);
  void removeObserver(int token);

  std::string mediaDirName() const;
  // The folder part of orignPath, without a copy.
  std::string_view mediaDirView() const;
  std::optional<std::string> folderName() const;
  std::string folderPath() const;
  std::string fileName() const;
  // addTime in seconds (a millisecond value is cut to its first ten digits).
  double takenDate() const;
  // takenDate in local time with a date pattern (yyyy, MM, dd, HH, mm, ss).
  std::string takenTimeByFormat(const std::string& format) const;
  VLCacheManager::DataPtr thumbData() const;

  static List arrayForLoad(const List& medias);
  static bool isSameMonth(double date1, double date2);
  static std::vector<List> sortedMediaWithMonth(const List& medias);
  static std::vector<List> sortedMediaWithFolder(const List& medias);

 private:
  void takeOver(ProtoMediaInfo&& info);
  void notify(const char* key);
  // The lock of this record's changing values: one of a shared set, picked by the record's
  // address (a catalogue holds tens of thousands of records; none holds its lock while calling
  // out, so two records sharing one never wait on each other for long).
  std::mutex& mutex() const;
  // Kept apart: most records are never opened on the computer nor shown in a tile.
  struct Observers {
    int nextToken = 1;
    std::vector<std::pair<int, Observer>> list;
  };
  bool selected_ = false;
  std::pair<int, int> indexPath_{-1, -1};
  int64_t thumbLoad_ = 0;
  std::optional<std::string> thumbPath_;
  std::unique_ptr<std::string> pcPath_;
  std::unique_ptr<Observers> observers_;
};

// One month section or album folder of a grid.
class VLMediaRoot {
 public:
  VLMediaRoot(VLMedia::List medias, std::string title, bool selected, bool collapsed);
  std::string sectionTitle;
  VLMedia::List medias;
  bool collapsed = false;
  // Every record selected (true for an empty section).
  bool selected() const;
  void setSelected(bool selected);
  bool checkSelected() const { return selected(); }
};

namespace medianames {
// The last path component; "" for a path ending in "/".
std::string lastComponent(const std::string& path);
// The path without its last component ("" without a slash, "/" for a top-level item).
std::string deletingLastComponent(const std::string& path);
// The same as a view into path (no copy).
std::string_view parentView(std::string_view path);
// A name the phone supplied is usable as one local file name: not empty, not "." or "..",
// no "/" and no NUL.
bool isSafeName(const std::string& name);
// The next free candidate of a file path: "dir/name(1).ext", or the number in brackets
// raised by one when the name already ends in "(n)".
std::string renameFileName(const std::string& path);
// The same for a folder (no extension).
std::string renameFolderName(const std::string& path);
// Where a file that replaces the phone's copy is written until it is whole: a hidden name
// beside the target ("dir/.tavik-part-name"), which the phone's media store does not index.
std::string partialPath(const std::string& target);
}  // namespace medianames
