// libFuzzer target: the folder-list and media-list answers read straight from their bytes must
// agree with the generated parse on every input: both take it or both refuse it, and what they
// take gives the same records and type id.
//
// Input: byte 0 picks the answer (bit 0: folder list or media list); the rest is its bytes.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

void silent(google::protobuf::LogLevel, const char*, int, const std::string&) {}

bool sameFile(const ProtoFileInfo& a, const ProtoFileInfo& b) {
  return a.file_name == b.file_name && a.path == b.path && a.dirPath == b.dirPath && a.directory == b.directory &&
         a.hidden == b.hidden && a.write == b.write && a.size == b.size && a.last_modifiled == b.last_modifiled;
}
bool sameFiles(const std::optional<std::vector<ProtoFileInfo>>& a, const std::optional<std::vector<ProtoFileInfo>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i)
    if (!sameFile((*a)[i], (*b)[i])) return false;
  return true;
}
bool sameMedia(const ProtoMediaInfo& a, const ProtoMediaInfo& b) {
  return a.mId == b.mId && a.mediaType == b.mediaType && a.orignPath == b.orignPath && a.orignSize == b.orignSize &&
         a.duration == b.duration && a.mimeType == b.mimeType && a.title == b.title && a.addTime == b.addTime &&
         a.modifyTime == b.modifyTime && a.takenTime == b.takenTime && a.thumbPath == b.thumbPath &&
         a.thumbSize == b.thumbSize;
}

void folderList(const uint8_t* data, size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);
  message::FileInfoReponse parsed;
  const bool parsedOk = parsed.ParseFromString(wire);
  FileListResult got;
  int32_t type = 0;
  const bool readOk = ProtoBufImpl::fileListFromBytes(data, size, "/sdcard", 31, got, type);
  if (readOk != parsedOk) std::abort();
  if (!readOk) return;
  const FileListResult want = ProtoBufImpl::fileListFromAnswer(parsed, "/sdcard", 31);
  if (type != parsed.message_type() || got.state != want.state || got.allFileSize != want.allFileSize) std::abort();
  if (!sameFiles(got.list, want.list) || !sameFiles(got.fileList, want.fileList) ||
      !sameFiles(got.folderList, want.folderList))
    std::abort();
  if (got.filesDict->size() != want.filesDict->size()) std::abort();
  for (const auto& [key, value] : *want.filesDict) {
    auto it = got.filesDict->find(key);
    if (it == got.filesDict->end() || !sameFile(it->second, value)) std::abort();
  }
}

void mediaList(const uint8_t* data, size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);
  message::MediaDataResponse parsed;
  const bool parsedOk = parsed.ParseFromString(wire);
  std::vector<ProtoMediaInfo> got;
  int32_t type = 0;
  const bool readOk = ProtoBufImpl::mediaRecordsFromBytes(data, size, got, type);
  if (readOk != parsedOk) std::abort();
  if (!readOk) return;
  const std::vector<ProtoMediaInfo> want = ProtoBufImpl::mediaRecords(parsed);
  if (type != parsed.message_type() || got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i)
    if (!sameMedia(got[i], want[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler(&silent), true);
  (void)quiet;
  if (size < 1) return 0;
  if (data[0] & 1) mediaList(data + 1, size - 1);
  else folderList(data + 1, size - 1);
  return 0;
}
