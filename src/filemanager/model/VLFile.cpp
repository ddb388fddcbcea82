/*
 * Turns file records received from the phone into VLFile objects and works out what a listing
 * shows for each: its kind, type name, size and modification time. Records enter through takeOver,
 * either singly or through VLFileListBuilder, which places a whole listing in shared blocks and
 * must be driven as begin, take per record, then finish. Display texts are worked out on first
 * request and kept in the file object. Time texts also pass through the one VLFileUtils instance,
 * whose formatter is guarded by a mutex.
 */
#include "filemanager/model/VLFile.h"

#include <array>
#include <ctime>

#include "Utils/BundleEx.h"
#include "Utils/LanguageUtils.h"
#include "filemanager/model/VLPhonePath.h"
#include "platform/bulk_memory.h"
#include "platform/text.h"
#include "protocol/ProtoRecords.h"

namespace {

// Lowers only the list entries, so ext must already be lower case: "cab" matches the entry "CAB",
// but "CAB" itself matches nothing.
template <size_t N>
bool inList(const std::string& ext, const std::array<const char*, N>& list) {
  for (const char* e : list)
    if (ext == vlpath::lower(e)) return true;
  return false;
}

}  // namespace

// Moves the strings out of info, so the caller must not rely on their contents afterwards. Texts
// already cached in this object are not reset; the callers here pass a newly made VLFile.
void VLFile::takeOver(ProtoFileInfo&& info) {
  message_type = info.message_type;
  file_name = std::move(info.file_name);
  directory = info.directory;
  hidden = info.hidden;
  write = info.write;
  last_modifiled = info.last_modifiled;
  size = info.size;
  path = std::move(info.path);
  dirPath = std::move(info.dirPath);
  isSearch = info.isSearch;
}

VLFile VLFile::fromProto(const ProtoFileInfo& info) {
  VLFile f;
  f.takeOver(ProtoFileInfo(info));
  return f;
}

// Built in place: no record is made first and then moved.
std::shared_ptr<VLFile> VLFile::makeShared(const ProtoFileInfo& info) {
  auto f = std::make_shared<VLFile>();
  f->takeOver(ProtoFileInfo(info));
  return f;
}

std::vector<std::shared_ptr<VLFile>> VLFile::fromProtoList(const std::vector<ProtoFileInfo>& infos) {
  // The temporary copy is an rvalue, which selects the moving overload below and leaves the
  // caller's records intact.
  return fromProtoList(std::vector<ProtoFileInfo>(infos));
}

std::vector<std::shared_ptr<VLFile>> VLFile::fromProtoList(std::vector<ProtoFileInfo>&& infos) {
  VLFileListBuilder builder;
  builder.begin(infos.size());
  for (auto& info : infos) builder.take(std::move(info));
  return builder.finish();
}

void VLFileListBuilder::begin(size_t count) {
  list_.clear();
  // With a count of zero no block is made; the first take then creates one.
  block_ = count ? std::make_shared<platform::RecordBlock<VLFile>>(count) : nullptr;
  platform::reserveLarge(list_, count);
}

void VLFileListBuilder::take(ProtoFileInfo&& record) {
  // More records than announced: the rest go into a further block.
  if (!block_ || block_->size() == block_->capacity())
    block_ = std::make_shared<platform::RecordBlock<VLFile>>(std::max<size_t>(16, list_.size()));
  block_->add().takeOver(std::move(record));
  // The record just added is the block's last, hence size() - 1.
  list_.push_back(platform::RecordBlock<VLFile>::share(block_, block_->size() - 1));
}

VLFileList VLFileListBuilder::finish() {
  block_.reset();
  VLFileList out = std::move(list_);
  // A moved-from vector has an unspecified state, so it is cleared before the builder is used
  // again.
  list_.clear();
  return out;
}

void VLFile::setPath(const std::string& p) {
  path = p;
  // An empty path leaves the previous dirPath in place.
  if (!p.empty()) dirPath = vlpath::deletingLastComponent(p);
}

bool VLFile::isWordType(const std::string& ext) {
  return inList(ext, std::array{"doc", "docx", "dotx", "dot"});
}
bool VLFile::isExcelType(const std::string& ext) {
  return inList(ext, std::array{"xls", "xltx", "xlsx", "xlt", "csv"});
}
bool VLFile::isPictureType(const std::string& ext) {
  return inList(ext, std::array{"tif", "jpg", "jpeg", "gif", "png", "bmp"});
}
bool VLFile::isZipType(const std::string& ext) {
  return inList(ext, std::array{"rar", "zip", "7-zip", "tar", "CAB", "ARJ", "LZH", "ACE", "TAR", "Gzip", "UUE",
                                "BZ2", "JAR", "ISO"});
}
bool VLFile::isVideoType(const std::string& ext) {
  return inList(ext, std::array{"AVI", "flash", "mov", "rmvb", "rm", "mp4", "mid", "3GP", "mp3", "wmv", "wma",
                                "mod", "cd", "ogg", "asf", "mkv"});
}
bool VLFile::isHtmlType(const std::string& ext) { return inList(ext, std::array{"htm", "html", "xhtml"}); }

int VLFile::splitFileType(const std::string& ext) {
  // Lowers ext itself, so unlike the list checks it also accepts "APK".
  const std::string e = vlpath::lower(ext);
  if (isHtmlType(e)) return kHtml;
  if (e == "apk") return kApk;
  if (e == "log") return kLog;
  if (e == "txt") return kTxt;
  if (e == "dmg") return kDmg;
  return kOther;
}

int VLFile::fileType() const {
  if (file_name.empty() || directory) return kOther;
  const std::string last = vlpath::lastComponent(file_name);
  const size_t dot = last.rfind('.');
  // "Report.DOCX" gives "docx" and so kWord. A name without a dot is taken whole as its extension,
  // so a file called "log" gives kLog, although typeName returns nothing for it.
  const std::string ext = vlpath::lower(dot == std::string::npos ? last : last.substr(dot + 1));
  if (ext.empty()) return kOther;
  if (isWordType(ext)) return kWord;
  if (ext == "pdf") return kPdf;
  if (isExcelType(ext)) return kExcel;
  if (isPictureType(ext)) return kPicture;
  if (isZipType(ext)) return kZip;
  if (isVideoType(ext)) return kVideo;
  return splitFileType(ext);
}

std::optional<std::string> VLFile::typeName() {
  auto& cached = texts_.get().typeName;
  if (cached) return cached;
  std::optional<std::string> text;
  if (directory) {
    text = VLLocalizedString("IDS_FILEMANAGER_FOLDER_MAC");
  } else {
    const size_t dot = file_name.rfind('.');
    if (dot != std::string::npos) text = vlpath::lower(file_name.substr(dot + 1));
  }
  // An empty result is not kept, so the next read tries again.
  if (text && !text->empty()) cached = text;
  return text;
}

std::optional<std::string> VLFile::sizeText(int64_t size) {
  // The app's one size text; a listing shows none from 2^40 bytes on.
  if (static_cast<double>(size) >= 1099511627776.0) return std::nullopt;
  return platform::byteSizeText(size);
}

std::optional<std::string> VLFile::sizeStr() {
  auto& cached = texts_.get().sizeStr;
  // From 2^40 bytes on sizeText returns nothing, so the cache stays empty and each call asks
  // again.
  if (!cached) cached = sizeText(size);
  return cached;
}

int64_t VLFile::sizeNumber() {
  // Keeps the size seen at the first call; later changes to size do not show here.
  if (!sizeNumber_) sizeNumber_ = size;
  return *sizeNumber_;
}

std::string VLFile::timeText(int64_t milliseconds) {
  auto formatter = VLFileUtils::shareInstance().dateFormatter();
  // dateFormatter returns a copy, so these settings reach the shared instance only through
  // setDateFormatter. The returned text does not depend on them.
  formatter.dateFormat = "yyyy-MM-dd HH:mm";
  VLPsLocalSet::setPsDateToEnUS(formatter.locale);
  VLFileUtils::shareInstance().setDateFormatter(formatter);
  // Whole seconds toward zero; the format has only numeric fields, so the locale changes nothing.
  return platform::formatLocalTime(static_cast<time_t>(milliseconds / 1000), "%Y-%m-%d %H:%M");
}

std::optional<std::string> VLFile::lastModifyStr() {
  auto& cached = texts_.get().lastModifyStr;
  if (!cached) cached = timeText(last_modifiled);
  return cached;
}

VLFileUtils& VLFileUtils::shareInstance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static VLFileUtils* utils = new VLFileUtils;
  return *utils;
}

VLFileUtils::DateFormatter VLFileUtils::dateFormatter() {
  std::lock_guard lock(mutex_);
  if (!formatter_) formatter_ = DateFormatter{};
  return *formatter_;
}

void VLFileUtils::setDateFormatter(DateFormatter f) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(f);
}
