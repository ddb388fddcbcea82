#pragma once
// The record of one file or folder on the phone, with the texts the views show (kind, size,
// change time), the size sort key and the file type number that picks an entry's icon.
//
// The schema fields keep the message's names letter for letter. The derived texts are
// computed on first read and stored; a later change of the fields does not refresh them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulk_memory.h"
#include "protocol/ProtoRecords.h"

class VLFile {
 public:
  // File type numbers (the icon of an entry).
  enum FileType : int {
    kOther = 0, kWord = 1, kPdf = 2, kExcel = 3, kPpt = 4, kPicture = 5, kZip = 6,
    kVideo = 7, kHtml = 8, kApk = 9, kLog = 10, kTxt = 11, kDmg = 12,
  };

  VLFile() = default;
  // The one conversion from the protocol's record (the listing, report and search answers).
  // The rvalue forms take the record's strings over; a list's records are made in one block
  // that every record of the list shares.
  static VLFile fromProto(const ProtoFileInfo& info);
  static std::shared_ptr<VLFile> makeShared(const ProtoFileInfo& info);
  static std::vector<std::shared_ptr<VLFile>> fromProtoList(const std::vector<ProtoFileInfo>& infos);
  static std::vector<std::shared_ptr<VLFile>> fromProtoList(std::vector<ProtoFileInfo>&& infos);

  // --- fields of FileInfo (550) ---
  int64_t message_type = 0;
  std::string file_name;
  bool directory = false;
  bool hidden = false;
  bool write = false;
  int64_t last_modifiled = 0;  // milliseconds since 1970
  int64_t size = 0;
  std::shared_ptr<VLFile> sub_file_infos;
  std::string path;
  std::string dirPath;
  bool isSearch = false;

  // Stores the path and derives dirPath (path without its last component) when not empty.
  void setPath(const std::string& p);

  // 0 to 12 (4 never occurs), computed on each read.
  int fileType() const;

  // Kind text: the folder text, or the lower-cased part after the last "."; none for a file
  // without ".".
  std::optional<std::string> typeName();
  // The app's size text (platform::byteSizeText: "1 byte", "38 bytes", "1.5 KB", "2.0 MB",
  // "3.1 GB"); none at 2^40 bytes and more.
  std::optional<std::string> sizeStr();
  int64_t sizeNumber();
  // "yyyy-MM-dd HH:mm" in the local time zone.
  std::optional<std::string> lastModifyStr();
  void setTypeName(std::optional<std::string> v) { texts_.get().typeName = std::move(v); }
  void setSizeStr(std::optional<std::string> v) { texts_.get().sizeStr = std::move(v); }
  void setSizeNumber(std::optional<int64_t> v) { sizeNumber_ = v; }
  void setLastModifyStr(std::optional<std::string> v) { texts_.get().lastModifyStr = std::move(v); }

  // Steps of fileType (lower-cased extension).
  static bool isWordType(const std::string& ext);
  static bool isExcelType(const std::string& ext);
  static bool isPictureType(const std::string& ext);
  static bool isZipType(const std::string& ext);
  static bool isVideoType(const std::string& ext);
  static bool isHtmlType(const std::string& ext);
  static int splitFileType(const std::string& ext);

  // Pure text rules, also used by the media library.
  static std::optional<std::string> sizeText(int64_t size);
  static std::string timeText(int64_t milliseconds);

 private:
  friend class VLFileListBuilder;
  void takeOver(ProtoFileInfo&& info);

  // The derived texts, made on first read: most records of a large list are never shown, so a
  // record carries only a pointer until then. A copy of a record copies its texts.
  struct Texts {
    std::optional<std::string> typeName;
    std::optional<std::string> sizeStr;
    std::optional<std::string> lastModifyStr;
  };
  class TextCache {
   public:
    TextCache() = default;
    TextCache(const TextCache& other) : texts_(other.texts_ ? std::make_unique<Texts>(*other.texts_) : nullptr) {}
    TextCache& operator=(const TextCache& other) {
      texts_ = other.texts_ ? std::make_unique<Texts>(*other.texts_) : nullptr;
      return *this;
    }
    TextCache(TextCache&&) noexcept = default;
    TextCache& operator=(TextCache&&) noexcept = default;
    Texts& get() {
      if (!texts_) texts_ = std::make_unique<Texts>();
      return *texts_;
    }

   private:
    std::unique_ptr<Texts> texts_;
  };

  TextCache texts_;
  std::optional<int64_t> sizeNumber_;
};

using VLFilePtr = std::shared_ptr<VLFile>;
using VLFileList = std::vector<VLFilePtr>;

// Builds a list's records from the protocol's records as they come (a folder answer as it is
// read): each record is made in place in one block that the list's records share, its strings
// taken over.
class VLFileListBuilder : public FileRecordSink {
 public:
  void begin(size_t count) override;
  void take(ProtoFileInfo&& record) override;
  // The records taken since the last begin, in order; the builder is left empty.
  VLFileList finish();

 private:
  std::shared_ptr<platform::RecordBlock<VLFile>> block_;
  VLFileList list_;
};

// The one date formatter all records share. Its format and locale are set before each use.
class VLFileUtils {
 public:
  struct DateFormatter {
    std::string dateFormat = "yyyy-MM-dd HH:mm";
    std::string locale;
  };
  static VLFileUtils& shareInstance();
  DateFormatter dateFormatter();
  void setDateFormatter(DateFormatter f);

 private:
  std::mutex mutex_;
  std::optional<DateFormatter> formatter_;
};
