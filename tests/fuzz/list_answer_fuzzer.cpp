// libFuzzer target: the folder-list and media-list answers read straight from their bytes must
// agree with the generated parse on every input: both take it or both refuse it, and what they
// take gives the same records and type id.
//
// A folder answer also goes the way the file manager's listing takes it: the request's answer
// decoder with the file manager's record sink (the VLFile records made as the answer is read),
// and, where the decoder leaves the bytes, the request socket's ordinary partial parse handed
// to the request's block. The sink then holds the visible records of the answer as the
// generated parse lists them, in order, whichever way went, even when the decoder gave up after
// taking some; an answer of another type is an error.
//
// Input: byte 0 picks the answer (bit 0: folder list or media list; bit 1: the folder list read
// with the file manager's sink instead); the rest is its bytes.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Protocpp/tavikdesk.pb.h"
#include "filemanager/model/VLFile.h"
#include "protocol/MessageRegistry.h"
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

bool sameRecord(const VLFile& a, const ProtoFileInfo& b) {
  return a.file_name == b.file_name && a.path == b.path && a.dirPath == b.dirPath && a.directory == b.directory &&
         a.hidden == b.hidden && a.write == b.write && a.size == b.size && a.last_modifiled == b.last_modifiled &&
         a.message_type == b.message_type;
}

// The answer as the file manager's listing takes it from the request socket.
void folderListIntoRecords(const uint8_t* data, size_t size) {
  const std::string path = "/sdcard/DCIM";
  auto records = std::make_shared<VLFileListBuilder>();
  bool answered = false;
  bool failed = false;
  auto handlers = ProtoBufImpl::fileListAnswer(
      path, kFileListAll,
      [&](FileListResult&&, int32_t, const ProtoError& e) {
        answered = true;
        failed = static_cast<bool>(e);
      },
      records);
  int32_t typeId = 552;
  std::shared_ptr<google::protobuf::Message> answer;
  if (!(*handlers.decoder)(552, data, size, typeId)) {
    answer = messageregistry::newMessage(552);
    (void)answer->ParsePartialFromArray(data, static_cast<int>(size));
    typeId = messageregistry::typeIdOf(*answer);
  }
  handlers.block(answer, typeId, ProtoError{});
  if (!answered) std::abort();
  const VLFileList got = records->finish();

  message::FileInfoReponse parsed;
  (void)parsed.ParsePartialFromArray(data, static_cast<int>(size));
  if (parsed.message_type() != 552) {
    if (!failed) std::abort();  // the listing then takes none of the records
    return;
  }
  if (failed) std::abort();
  const FileListResult want = ProtoBufImpl::fileListFromAnswer(parsed, path, kFileListAll);
  if (!want.list || want.list->size() != got.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i)
    if (!got[i] || !sameRecord(*got[i], (*want.list)[i])) std::abort();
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
  else if (data[0] & 2) folderListIntoRecords(data + 1, size - 1);
  else folderList(data + 1, size - 1);
  return 0;
}
