// The request operations of the request API: connection, app, backup and restore requests,
// device information, media and path requests, and file requests.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <optional>
#include <filesystem>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "platform/bulk_memory.h"
#include "platform/file_types.h"
#include "platform/user_defaults.h"
#include "protocol/MessageRegistry.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {
using MessagePtr = std::shared_ptr<google::protobuf::Message>;

// Views the answer as a T, or gives null when there is no answer or it is of another class. The
// pointer looks into the message that m owns, so it may be used only while m is alive.
template <class T>
const T* as(const MessagePtr& m) {
  return m ? dynamic_cast<const T*>(m.get()) : nullptr;
}

// Logs the class that came instead of the expected one and returns the error to hand to the
// caller. A missing answer is reported as "(none)", so callers may pass null.
ProtoError wrongClass(const MessagePtr& answer) {
  const std::string name = answer ? answer->GetDescriptor()->name() : std::string("(none)");
  VLLOG_ERROR(VLLogProtocol, "消息代码不正确:%s", name.c_str());
  return ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer " + name);
}

// Formats a byte count in units of 2^30 bytes with two decimals: 1610612736 / 1073741824 gives
// "1.50". The division is done in float, which is enough for two decimals of ordinary storage
// sizes but is not meant for exact arithmetic.
std::string gib(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(static_cast<float>(bytes) / 1073741824.0f));
  return buf;
}

// Joins with exactly one added slash where one is needed: "/a" and "b" give "/a/b", "/a/" and "b"
// give the same, and an empty folder gives just "b" instead of turning it into an absolute path.
std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Cuts the path at its last slash: "/a/b" gives "/a", "/a" gives "/" (the root keeps its slash),
// and "a" gives "". A trailing slash counts as the last one, so "/a/b/" gives "/a/b".
std::string parentOf(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Copies the item's own fields; the thumbnail fields are left to the caller, which joins them by
// id. With typeKnown false the record keeps the mediaType it had. readMediaInfo fills the same
// fields from raw bytes, so a field added here has to be added there as well.
void fillMediaRecord(ProtoMediaInfo& m, const message::MediaInfo& info, int32_t mediaType, bool typeKnown) {
  m.mId = std::to_string(info.id());
  if (typeKnown) m.mediaType = mediaType;
  m.orignPath = info.path();
  m.orignSize = info.size();
  m.duration = info.duration();
  m.mimeType = info.mime_type();
  m.title = info.title();
  m.addTime = static_cast<double>(info.add_time());
  m.modifyTime = static_cast<double>(info.modify_time());
  m.takenTime = static_cast<double>(info.taken_time());
}
}  // namespace

// Copies the strings, as the message is const, and returns a default record when the message is
// not a FileInfo. dirPath is derived from the entry's own path here, whereas FileListBuilder sets
// it to the folder that was asked for.
ProtoFileInfo ProtoBufImpl::fileRecord(const Message& msg) {
  ProtoFileInfo f;
  const auto* info = dynamic_cast<const message::FileInfo*>(&msg);
  if (!info) return f;
  f.file_name = info->file_name();
  f.directory = info->directory();
  f.hidden = info->hidden();
  f.write = info->write();
  f.last_modifiled = info->last_modifiled();
  f.size = info->size();
  f.path = info->path();
  f.dirPath = parentOf(f.path);
  return f;
}

// ---------------------------------------------------------------- connection, app, backup

void ProtoBufImpl::systemPropertyRequest(std::shared_ptr<message::SystemPropertyRequest> request, ResponseBlock block) {
  // The lines below read the request, so a null one is passed on at once and the send path deals
  // with it.
  if (!request) return sendGPBRequest(nullptr, std::move(block));
  // A type id the caller has already set is kept; 57 fills in only when the field is absent.
  if (!request->has_message_type()) request->set_message_type(57);
  // Every requested position must be answered (one value when no key was asked for).
  const int wanted = std::max(request->keys_size(), 1);
  // The wanted count is captured by value, taken before the request goes out: three keys need at
  // least three values, no keys at least one.
  sendGPBRequest(request, [block, wanted](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(nullptr, t, e);
    const auto* r = as<message::SystemPropertyResponse>(a);
    // Only a SystemPropertyResponse is counted. An answer of another class falls through and
    // reaches the caller unchanged, so the caller has to check the class itself.
    if (r && r->values_size() < wanted) {
      VLLOG_ERROR(VLLogProtocol, "system properties: %d values for %d keys", r->values_size(), wanted);
      return block(nullptr, t, ProtoError::make(ProtoErrorCode::Parse, "fewer values than keys"));
    }
    block(a, t, e);
  });
}

std::optional<std::string> ProtoBufImpl::FileExt2Desc(const std::string& ext) {
  // Returns an optional that holds "", which differs from the empty optional that stands for an
  // unknown extension. The platform lookup is not asked in this case.
  if (ext.empty()) return ext;
  return platform::fileTypeDescription(ext);
}

// Wraps the caller's block so that it sees a message only when it is a ConnectResponse. Each path
// through the wrapper ends in one call of the block, with either a null message and an error or
// the answer and the error it came with.
void ProtoBufImpl::connectRequest(std::shared_ptr<message::ConnectRequest> request, ResponseBlock block) {
  sendGPBRequest(request, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(nullptr, t, e);
    if (!as<message::ConnectResponse>(a)) return block(nullptr, t, wrongClass(a));
    block(a, t, e);
  });
}

// Same filter as connectRequest, for PublicKeyAuthResponse: a block that gets no error may cast
// the message without testing its class again.
void ProtoBufImpl::sendPublicKeyAuthRequest(std::shared_ptr<message::PublicKeyAuthRequest> request, ResponseBlock block) {
  sendGPBRequest(request, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(nullptr, t, e);
    if (!as<message::PublicKeyAuthResponse>(a)) return block(nullptr, t, wrongClass(a));
    block(a, t, e);
  });
}

// The block is passed on unwrapped, so the answer's class is not checked on the way and the caller
// has to test it before casting. The same holds for the other requests here that move their block
// straight into sendGPBRequest.
void ProtoBufImpl::installApkWithInstallApkRequest(std::shared_ptr<message::InstallApkRequest> request,
                                                   ResponseBlock block) {
  sendGPBRequest(request, std::move(block));
}

void ProtoBufImpl::backupAbilityRequestWithBlock(ResponseBlock block) {
  sendGPBRequest(std::make_shared<message::BackupAbilityRequest>(), std::move(block));
}

void ProtoBufImpl::backupAbilityNEBRA90RequestWithRequest(std::shared_ptr<message::LocalBackupAbilityRequest> request,
                                                          ResponseBlock block) {
  sendGPBRequest(request, std::move(block));
}

void ProtoBufImpl::backupInitServiceRequestWithBlock(ResponseBlock block) {
  sendGPBRequest(std::make_shared<message::InitServiceRequest>(), std::move(block));
}

void ProtoBufImpl::backupModuleInfoRequest(ResponseBlock block) {
  sendGPBRequest(std::make_shared<message::BackupModuleInfoRequest>(), std::move(block));
}

// Sends a PathRequest with just the module type and the size, and gives the caller the raw answer;
// PathRequest below sends the media fields too and turns the answer into a PathResult.
void ProtoBufImpl::pathRequestWithType(int32_t moduleType, int64_t requiredSize, ResponseBlock block) {
  auto req = std::make_shared<message::PathRequest>();
  // A value outside the enum leaves the field unset, so the phone sees it as not given rather than
  // as an unknown number.
  if (message::ModuleType_IsValid(moduleType)) req->set_module_type(static_cast<message::ModuleType>(moduleType));
  req->set_required_size(requiredSize);
  sendGPBRequest(req, std::move(block));
}

// Reduces the outcome to one flag: an error gives false, the expected answer gives its own result,
// and an answer of another class gives true. The caller cannot tell an error from a service that
// reported itself as not running.
void ProtoBufImpl::checkBackupServiceIsRunningRequest(std::function<void(bool)> block) {
  sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                 [block](const MessagePtr& a, int32_t, const ProtoError& e) {
                   bool running = false;
                   if (!e) {
                     if (const auto* r = as<message::CheckBackupServiceIsRunningResponse>(a)) {
                       VLLOG_INFO(VLLogProtocol, "backup service running: %d", r->result() ? 1 : 0);
                       running = r->result();
                     } else {
                       // The service answered, if not in kind: it is there.
                       wrongClass(a);
                       running = true;
                     }
                   }
                   if (block) block(running);
                 });
}

void ProtoBufImpl::backupRequestWithRequestModel(std::shared_ptr<message::BackupRequest> request, ResponseBlock block) {
  sendGPBRequest(request, std::move(block));
}

// Passes the hashes in the order the answer lists them. They are copied into a vector of their
// own, so the caller may keep them after the answer is released. On an error or a wrong class the
// vector is empty.
void ProtoBufImpl::fileHash256ValueRequestWithFilePaths(
    const std::vector<std::string>& paths,
    std::function<void(const std::vector<std::string>&, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::FileHash256ValueRequest>();
  for (const auto& p : paths) req->add_file_paths(p);
  sendGPBRequest(req, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block({}, t, e);
    const auto* r = as<message::FileHash256ValueReponse>(a);
    if (!r) return block({}, t, wrongClass(a));
    block(std::vector<std::string>(r->values().begin(), r->values().end()), r->message_type(), ProtoError{});
  });
}

namespace {
// Adapts a block that wants just a type id and an error to the form the send paths take. On
// success the id is read from the MessageOK itself, on failure it is the one the send path
// reported. The result is a non-empty function even when the given block is empty; it then simply
// drops the answer.
ResponseBlock ackBlock(ProtoBufImpl::AckBlock block) {
  return [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(t, e);
    const auto* ok = as<message::MessageOK>(a);
    if (!ok) return block(t, wrongClass(a));
    block(ok->message_type(), ProtoError{});
  };
}
}  // namespace

void ProtoBufImpl::backupPullDataFinishedRequestWithModuleName(const std::string& moduleName, uint64_t dataType,
                                                               AckBlock block) {
  auto req = std::make_shared<message::PullBackupDataFinished>();
  // The field is 32 bits wide, so the low 32 bits of the value are kept bit for bit: 0x100000005
  // becomes 5 and 0xFFFFFFFF becomes -1. Going through uint32_t makes the cut explicit.
  req->set_type(static_cast<int32_t>(static_cast<uint32_t>(dataType)));
  req->set_module_name(moduleName);
  sendGPBRequest(req, ackBlock(std::move(block)));
}

void ProtoBufImpl::restoreAblityRequestWithBlock(AckBlock block) {
  sendGPBRequest(std::make_shared<message::GetNewBackupServiceAbilityRequest>(), ackBlock(std::move(block)));
}

void ProtoBufImpl::restoreRequestWithRestoreModel(std::shared_ptr<message::RestoreRequest> request, AckBlock block) {
  // Uses the synchronous twin path, unlike the other requests here, so the calling thread is held
  // until the request is on a socket or has failed. The acknowledgement still arrives through the
  // block.
  sendRestoreGPBRequest(request, ackBlock(std::move(block)));
}

void ProtoBufImpl::backupSkipKeyChainWithBlock(std::function<void(bool, const std::string&, const ProtoError&)> block) {
  sendGPBRequest(std::make_shared<message::BackupSkipVerifyUserRequest>(),
                 [block](const MessagePtr& a, int32_t, const ProtoError& e) {
                   if (!block) return;
                   if (e) return block(false, "", e);
                   if (!as<message::MessageOK>(a)) return block(false, "", wrongClass(a));
                   block(false, messageregistry::describe(*a), ProtoError{});
                 });
}

// The error is not passed on: the block gets the type id of whatever message came, and 0 when
// there was none. A caller can therefore tell "answered" from "not answered" but not why.
void ProtoBufImpl::backupCancelRequestWithOperation(int32_t operation, std::function<void(int32_t)> block) {
  auto req = std::make_shared<message::BackupCancelRequest>();
  if (message::OperationType_IsValid(operation)) req->set_operation_type(static_cast<message::OperationType>(operation));
  sendGPBRequest(req, [block](const MessagePtr& a, int32_t, const ProtoError&) {
    if (block) block(a ? messageregistry::typeIdOf(*a) : 0);
  });
}

// ---------------------------------------------------------------- device information

void ProtoBufImpl::getDeviceInfoWithBlock(DeviceInfoBlock block) {
  PhoneBasicInfoWithBlock([block](const DeviceInfoDict& info, int32_t t, const ProtoError& e) {
    if (block) block(info, t, e);
  });
}

// Works in two requests: the basic information first, then, from inside its completion block, the
// memory information, whose keys are merged into the same dictionary. The caller's block runs
// once, after the second answer or at the first step that fails.
void ProtoBufImpl::PhoneBasicInfoWithBlock(DeviceInfoBlock block) {
  sendGPBRequest(std::make_shared<message::PhoneBasicInfoRequest>(),
                 [this, block](const MessagePtr& a, int32_t t, const ProtoError& e) {
                   if (e) {
                     if (block) block({}, t, e);
                     return;
                   }
                   const auto* r = as<message::PhoneBasicInfoResponse>(a);
                   if (!r) {
                     if (block) block({}, t, wrongClass(a));
                     return;
                   }
                   DeviceInfoDict info;
                   info["modelName"] = r->product_model();
                   info["cpu_count"] = r->product_cpu_count();
                   info["max_cpufreq"] = r->product_max_cpufreq();
                   info["product_max_ram"] = r->product_max_ram();
                   info["product_auth_area"] = r->product_auth_area();
                   info["product_build_version_nebra"] = r->product_build_version_nebra();
                   // Phones that report no version of their own are shown by their display id
                   // instead, so the entry is blank only when both are.
                   info["product_nebra_version"] =
                       r->product_nebra_version().empty() ? r->product_display_id() : r->product_nebra_version();
                   info["product_build_version"] = r->product_build_version();
                   info["product_brand"] = r->product_brand();
                   VLLOG_ERROR(VLLogProtocol, "nebra_api_level:%d", r->nebra_api_level());
                   // The level is stored as one of two words, split at 35: level 34 gives
                   // "UnderNebraOS7.0" and level 35 gives "AboveNebraOS7.0". Code that reads the
                   // setting depends on these exact strings.
                   platform::UserDefaults::standardUserDefaults().setString(
                       r->nebra_api_level() < 35 ? "UnderNebraOS7.0" : "AboveNebraOS7.0", "nebra_api_level");
                   // Kept apart because the answer r points into is not captured by the second
                   // block; on success the caller gets this id, not that of the memory answer.
                   const int32_t basicType = r->message_type();
                   MemInfoRequestWithBlock([info, basicType, block](const DeviceInfoDict& mem, int32_t mt, const ProtoError& me) {
                     DeviceInfoDict merged = info;
                     if (me) {
                       // A failed second step still hands over the basic entries along with the
                       // error, so a caller that gets an error here may also get a dictionary that
                       // is not empty.
                       if (block) block(merged, mt, me);
                       return;
                     }
                     // An entry of the memory answer replaces one of the same name. The two sets
                     // of names do not overlap now; a new key has to stay distinct or it hides the
                     // basic one.
                     for (const auto& [k, v] : mem) merged[k] = v;
                     if (block) block(merged, basicType, ProtoError{});
                   });
                 });
}

// Fills the external entries from the card list and the internal ones from the single internal
// record. All sizes are text as gib makes it, not numbers, so callers should not do sums with
// them.
void ProtoBufImpl::MemInfoRequestWithBlock(DeviceInfoBlock block) {
  sendGPBRequest(std::make_shared<message::MemInfoRequest>(), [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (e) {
      if (block) block({}, t, e);
      return;
    }
    const auto* r = as<message::MemInfoResponse>(a);
    if (!r) {
      if (block) block({}, t, wrongClass(a));
      return;
    }
    DeviceInfoDict info;
    // The three keys are the same for each card, so with several cards the last one remains, and
    // with none the keys are absent from the dictionary. Readers must look them up rather than
    // assume they exist.
    for (const auto& ex : r->external_sdcard_array()) {
      info["ex_storageUsed"] = gib(ex.bytes_total() - ex.bytes_used());
      info["ex_max_emmc"] = gib(ex.bytes_total());
      info["path_external"] = ex.path();
    }
    // When the phone left this record out, protobuf returns its default instance, so the internal
    // entries are still present, with "0.00" and an empty path.
    const auto& in = r->internal_sdcard_info();
    info["storageUsed"] = gib(in.bytes_total() - in.bytes_used());
    info["max_emmc"] = gib(in.bytes_total());
    info["path_internal"] = in.path();
    if (block) block(info, r->message_type(), ProtoError{});
  });
}

// ---------------------------------------------------------------- media and paths

void ProtoBufImpl::PathRequest(int64_t mediaCatalog, int32_t moduleType, int32_t mediaType, int64_t requiredSize,
                               std::function<void(const PathResult&, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::PathRequest>();
  // MediaCatalog_IsValid takes an int, so a 64-bit value would be narrowed before the test:
  // 4294967297 would be tested as 1. The comparison with the original value refuses such numbers,
  // and the field then stays unset.
  if (message::MediaCatalog_IsValid(static_cast<int>(mediaCatalog)) && mediaCatalog == static_cast<int>(mediaCatalog))
    req->set_media_catalog(static_cast<message::MediaCatalog>(mediaCatalog));
  if (message::ModuleType_IsValid(moduleType)) req->set_module_type(static_cast<message::ModuleType>(moduleType));
  if (message::MediaType_IsValid(mediaType)) req->set_media_type(static_cast<message::MediaType>(mediaType));
  req->set_required_size(requiredSize);
  sendGPBRequest(req, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(PathResult{}, t, e);
    const auto* r = as<message::PathResponse>(a);
    if (!r) {
      VLLOG_ERROR(VLLogProtocol, "消息类型错误：%s", a ? a->GetDescriptor()->name().c_str() : "(none)");
      return block(PathResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    PathResult res;
    res.module_type = r->module_type();
    res.media_type = r->media_type();
    res.media_catalog = r->media_catalog();
    res.path = r->path();
    res.state = r->state();
    // The error code is read only for a state other than 1; for state 1 the result keeps its
    // default error value. A refusal by the phone thus arrives in the PathResult, with no
    // ProtoError set.
    if (res.state != 1) res.error = r->error().error_code();
    block(res, r->message_type(), ProtoError{});
  });
}

// Builds the records from a parsed answer; mediaRecordsFromBytes must give the same result from
// the raw bytes, so a change to one of them has to be made in both. Another class of message gives
// an empty list.
std::vector<ProtoMediaInfo> ProtoBufImpl::mediaRecords(const Message& answer) {
  std::vector<ProtoMediaInfo> medias;
  const auto* r = dynamic_cast<const message::MediaDataResponse*>(&answer);
  if (!r) return medias;
  // An upper bound, as items of size 0 are skipped below.
  medias.reserve(static_cast<size_t>(r->media_info_size()));
  // Thumbnails join their media item on the full 64-bit id; the first record of an id wins.
  const auto& thumbs = r->thumbnail_info();
  std::unordered_map<int64_t, int> byId;
  byId.reserve(static_cast<size_t>(thumbs.size()));
  // emplace leaves an existing key alone, which is what makes the first thumbnail of an id win.
  // The map holds positions in the thumbnail list, not copies of its strings.
  for (int i = 0; i < thumbs.size(); ++i) byId.emplace(thumbs[i].id(), i);
  for (const auto& info : r->media_info()) {
    if (info.size() == 0) continue;
    ProtoMediaInfo& m = medias.emplace_back();
    fillMediaRecord(m, info, r->media_type(), true);
    // Keeps two cases apart: when the answer carries no thumbnails at all, thumbPath stays unset;
    // when it carries some but none for this item, thumbPath is set to "" and thumbSize to 0.
    if (thumbs.empty()) continue;
    auto it = byId.find(info.id());
    m.thumbPath = it != byId.end() ? thumbs[it->second].thumbnail_path() : std::string();
    m.thumbSize = it != byId.end() ? thumbs[it->second].thumbnail_size() : 0;
  }
  return medias;
}

void ProtoBufImpl::MediaDataRequest(int64_t mediaType, bool reportChange,
                                    std::function<void(std::vector<ProtoMediaInfo>&&, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::MediaDataRequest>();
  // Values outside 1 to 4 leave the field unset, and the request still goes out.
  if (mediaType >= 1 && mediaType <= 4) req->set_media_type(static_cast<message::MediaType>(mediaType));
  req->set_report_change(reportChange);
  // The list (which may hold tens of thousands of items) is read straight into the records on
  // the request queue; only bytes the reader cannot take go through the ordinary parse.
  auto decoded = std::make_shared<std::optional<std::vector<ProtoMediaInfo>>>();
  auto decoder = std::make_shared<const AnswerDecoder>(
      [decoded](int32_t frameId, const uint8_t* data, size_t length, int32_t& typeId) {
        // Returning false declines the answer, which then takes the ordinary parse. Answers with
        // another frame id, such as an error message, go that way.
        if (frameId != 352) return false;
        std::vector<ProtoMediaInfo> records;
        // The records are read into a local list first, so the slot stays empty unless the whole
        // answer was read.
        if (!mediaRecordsFromBytes(data, length, records, typeId)) return false;
        decoded->emplace(std::move(records));
        return true;
      });
  auto answered = [block, decoded](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block({}, t, e);
    const auto* r = as<message::MediaDataResponse>(a);
    // Without an error one of two things must hold: a parsed MediaDataResponse, or records in the
    // slot. A message is missing when the decoder took the answer, so a null r alone is not a
    // failure.
    if (t != 352 || (!r && !*decoded)) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确%lu", static_cast<unsigned long>(t));
      return block({}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    // Moves the list out of the slot, which holds for one call because a request completes once.
    if (*decoded) return block(std::move(**decoded), 352, ProtoError{});
    block(mediaRecords(*r), 352, ProtoError{});
  };
  // 353 is the request's id and 352 the answer's, the reverse of the usual order here, where the
  // answer's id is one above the request's.
  getSocketUsableWithMessage(req, 353, std::move(answered), std::move(decoder));
}

void ProtoBufImpl::MediaDeleteRequest(const std::vector<int64_t>& ids, int64_t mediaType,
                                      std::function<void(const MediaDeleteResult&, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::MediaDeleteRequest>();
  // Narrower than MediaDataRequest: only 1 and 2 are passed on, other values leave the field
  // unset.
  if (mediaType == 1 || mediaType == 2) req->set_media_type(static_cast<message::MediaType>(mediaType));
  for (int64_t id : ids) req->add_ids(id);
  getSocketUsableWithMessage(req, 358, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(MediaDeleteResult{}, t, e);
    const auto* r = as<message::MediaDeleteResponse>(a);
    if (t != 359 || !r) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确%lu", static_cast<unsigned long>(t));
      return block(MediaDeleteResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    // The result holds how many items were asked for and how many were deleted, in that order. The
    // two may differ without an error being set, so a caller that cares about a partial deletion
    // has to compare them.
    block(MediaDeleteResult{r->delete_requset_count(), r->deleted_count()}, 359, ProtoError{});
  });
}

// Sends all the paths in one request marked as a batch; one acknowledgement answers for the whole
// list, so the block does not learn about single paths.
void ProtoBufImpl::MediaAddRequest(const std::vector<std::string>& paths, int32_t mediaType, bool report, AckBlock block) {
  auto req = std::make_shared<message::MediaAddRequest>();
  if (message::MediaType_IsValid(mediaType)) req->set_media_type(static_cast<message::MediaType>(mediaType));
  req->set_report(report);
  req->set_batch(true);
  for (const auto& p : paths) req->add_media_path(p);
  sendGPBRequest(req, ackBlock(std::move(block)));
}

void ProtoBufImpl::priorLostThumbnailRequestWithMeidaIdList(const std::vector<int64_t>& ids, int32_t mediaType) {
  auto req = std::make_shared<message::PriorLostThumbnailRequest>();
  if (message::MediaType_IsValid(mediaType)) req->set_media_type(static_cast<message::MediaType>(mediaType));
  req->set_batch(true);
  for (int64_t id : ids) req->add_ids(id);
  // With a null block the outcome is not reported to anyone; ids are sent as a hint and callers
  // must not wait for a result.
  sendGPBRequest(req, nullptr);
}

void ProtoBufImpl::FileSizeRequest(const std::string& path, std::function<void(double, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::FileSizeRequest>();
  req->set_path(path);
  getSocketUsableWithMessage(req, 574, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    const auto* r = as<message::FileSizeResponse>(a);
    // r is also null when the request failed, so the error that came is preferred and "unexpected
    // answer" is made up only when there was none. The size 0 that goes with an error is a filler:
    // an empty folder may give 0 as well, so the error has to be looked at first.
    if (e || !r) return block(0, t, e ? e : ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    // As a double the size is exact up to 2^53 bytes.
    block(static_cast<double>(r->totalsize()), 575, ProtoError{});
  });
}

void ProtoBufImpl::StatFsRequest(const std::string& path,
                                 std::function<void(double, double, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::StatFsRequest>();
  req->set_path(path);
  getSocketUsableWithMessage(req, 576, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    const auto* r = as<message::StatFsResponse>(a);
    // Same choice as in FileSizeRequest: a transport error is passed on as it is, and a wrong
    // class becomes UnexpectedAnswer. Both sizes are 0 then.
    if (e || !r) return block(0, 0, t, e ? e : ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    block(static_cast<double>(r->usedsize()), static_cast<double>(r->totalsize()), 577, ProtoError{});
  });
}

// ---------------------------------------------------------------- files

void ProtoBufImpl::FileInfoRequest(const std::string& path, bool recursively, bool subFileInfo, bool toself,
                                   bool registerChange, FileListBlock block) {
  // The short form asks for the list of all entries and has no sink, so the result carries the
  // records itself.
  FileInfoRequest(path, recursively, subFileInfo, toself, registerChange, kFileListAll, std::move(block));
}

namespace {
// Collects the visible entries of a folder answer into the lists the mask asks for.
class FileListBuilder {
 public:
  // Decides what is collected by creating the optionals: a list that exists was asked for, and
  // add() tests just that. The sink counts only when the mask asks for kFileListAll, and then
  // takes the place of that list. count is a size hint that still includes hidden entries.
  FileListBuilder(const std::string& path, int32_t mask, size_t count, FileRecordSink* sink)
      : m_path(path), m_mask(mask), m_sink(mask & kFileListAll ? sink : nullptr) {
    if (m_sink) m_sink->begin(count);
    else if (mask & kFileListAll) platform::reserveLarge(m_res.list.emplace(), count);
    if (mask & kFileListFiles) platform::reserveLarge(m_res.fileList.emplace(), count);
    if (mask & kFileListFolders) m_res.folderList.emplace();
    if (mask & kFileListDict) m_res.filesDict.emplace();
  }
  // Takes one entry of the answer (its strings are moved); hidden ones are left out.
  void add(ProtoFileInfo&& f, bool hidden) {
    // A hidden entry leaves no trace: it is in no list and its size is not in the total.
    if (hidden) return;
    // Each record gets the folder that was asked for, even when the answer also lists entries
    // further down.
    f.dirPath = m_path;
    if (f.directory) {
      if (m_res.folderList) m_res.folderList->push_back(f);
    } else {
      if (m_res.fileList) m_res.fileList->push_back(f);
      // Summed whether or not the file list was asked for; sizes reported for folders are left
      // out.
      m_total += f.size;
    }
    // The key is built from the asked folder and the entry's name, not from f.path, so a later
    // entry with the same name replaces the earlier one.
    if (m_res.filesDict) (*m_res.filesDict)[joinPath(m_path, f.file_name)] = f;
    // Has to come last, as it moves the record away; the lists above took copies.
    if (m_sink) m_sink->take(std::move(f));
    else if (m_res.list) m_res.list->push_back(std::move(f));
  }
  // Moves the result out, so the builder is spent afterwards and finish() may be called once. The
  // total is handed over only when the mask asks for it.
  FileListResult finish(int32_t state) {
    if (m_mask & kFileListSize) m_res.allFileSize = m_total;
    m_res.state = state;
    return std::move(m_res);
  }

 private:
  // A reference, not a copy: the caller's path must outlive the builder. Both users keep the
  // builder as a local variable inside the call that received the path.
  const std::string& m_path;
  int32_t m_mask;
  // Not owned, and null when records go to the list. The caller keeps the sink alive for as long
  // as the builder is in use.
  FileRecordSink* m_sink;
  FileListResult m_res;
  int64_t m_total = 0;
};

namespace wire = google::protobuf::internal;
using google::protobuf::io::CodedInputStream;

// Builds a tag as it stands on the wire: the field number shifted by three, with the wire type in
// the low three bits. Field 2 with a length-delimited value (type 2) gives 2 << 3 | 2 = 18, field
// 7 as a varint (type 0) gives 56.
constexpr uint32_t fieldTag(int field, wire::WireFormatLite::WireType type) {
  return static_cast<uint32_t>(field) << 3 | static_cast<uint32_t>(type);
}
// constexpr, so that kVarint(n) and kBytes(n) can stand as case labels. A field sent with another
// wire type does not match its label and is skipped like an unknown one.
constexpr uint32_t kVarint(int field) { return fieldTag(field, wire::WireFormatLite::WIRETYPE_VARINT); }
constexpr uint32_t kBytes(int field) { return fieldTag(field, wire::WireFormatLite::WIRETYPE_LENGTH_DELIMITED); }

// The generated parser takes a tag or a length spelled in at most five bytes (the stream alone
// would take up to ten), and no field number 0; these readers refuse what it refuses.
constexpr int kMaxTagBytes = 5;

// Reads the next field tag: false for a malformed one. A tag of 0 is the end of the message,
// or malformed when ConsumedEntireMessage() says so.
bool readTag(CodedInputStream& in, uint32_t& tag) {
  const int before = in.CurrentPosition();
  tag = in.ReadTag();
  if (in.CurrentPosition() - before > kMaxTagBytes) return false;
  // A tag from 1 to 7 has field number 0 and is refused. 0 itself passes, because ReadTag also
  // returns it at the end, and the caller has to tell the two apart.
  return tag == 0 || wire::WireFormatLite::GetTagFieldNumber(tag) != 0;
}

// Reads the length of a length-delimited field, as the parse bounds it.
bool readLength(CodedInputStream& in, int& size) {
  const int before = in.CurrentPosition();
  uint32_t v = 0;
  if (!in.ReadVarint32(&v) || in.CurrentPosition() - before > kMaxTagBytes) return false;
  // The bound keeps the value within int, so the cast below cannot turn a large length into a
  // negative one.
  if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 16)) return false;
  size = static_cast<int>(v);
  return true;
}

// Skips a field this reader does not keep, as the generated parser does: groups to their own
// end marker (counted in the nesting depth), an end-group marker out of place is malformed.
bool skipField(CodedInputStream& in, uint32_t tag) {
  using WFL = wire::WireFormatLite;
  switch (WFL::GetTagWireType(tag)) {
    case WFL::WIRETYPE_VARINT: {
      uint64_t v = 0;
      // Read at full width, since an unknown varint may use all ten bytes.
      return in.ReadVarint64(&v);
    }
    case WFL::WIRETYPE_FIXED64: return in.Skip(8);
    case WFL::WIRETYPE_FIXED32: return in.Skip(4);
    case WFL::WIRETYPE_LENGTH_DELIMITED: {
      int size = 0;
      return readLength(in, size) && in.Skip(size);
    }
    case WFL::WIRETYPE_START_GROUP: {
      // Groups may nest, and each level recurses; the depth limit stops input made of start
      // markers alone. On failure the depth is not restored, as a false return gives up the whole
      // read.
      if (!in.IncrementRecursionDepth()) return false;
      for (;;) {
        uint32_t inner = 0;
        // Tag 0 here means the bytes or the enclosing message ended before the group was closed.
        if (!readTag(in, inner) || inner == 0) return false;
        if (WFL::GetTagWireType(inner) == WFL::WIRETYPE_END_GROUP) {
          // Start markers have wire type 3 and end markers 4, so the two differ by one for the
          // same field: field 5 opens with 43 and closes with 44.
          if (inner != tag + 1) return false;  // the end marker of this group only
          break;
        }
        if (!skipField(in, inner)) return false;
      }
      in.DecrementRecursionDepth();
      return true;
    }
    // Reached by an end marker with no open group and by the wire types 6 and 7, which protobuf
    // does not define.
    default: return false;
  }
}

// How a reader took one field: read into its record, left to be skipped, or malformed.
enum class Field { Read, Other, Bad };

// Reads the fields of a message up to the current limit (or the end of the bytes), handing each
// tag to `field`; the fields it leaves are skipped as the generated parser skips them. Optional
// fields read again overwrite the earlier value, so the last one holds, as in a parse.
template <class OnField>
bool readFields(CodedInputStream& in, OnField&& field) {
  for (;;) {
    uint32_t tag = 0;
    if (!readTag(in, tag)) return false;
    // The stream tells whether the 0 came from reaching the end or the limit (true) or from a zero
    // byte in the middle of the data (false).
    if (tag == 0) return in.ConsumedEntireMessage();
    switch (field(tag)) {
      case Field::Read: break;
      case Field::Bad: return false;
      // The callback must not have read anything of the field when it returns Other, because
      // skipField starts right behind the tag.
      case Field::Other:
        if (!skipField(in, tag)) return false;
    }
  }
}

// ReadString replaces the old content, so a field sent twice leaves its last value. It fails when
// fewer bytes are left than the length says.
Field readText(CodedInputStream& in, std::string& out) {
  int size = 0;
  return readLength(in, size) && in.ReadString(&out, size) ? Field::Read : Field::Bad;
}
Field readInt64(CodedInputStream& in, int64_t& out) {
  uint64_t v = 0;
  if (!in.ReadVarint64(&v)) return Field::Bad;
  // Negative numbers travel as the same 64 bits unsigned, so the cast restores them: ten bytes
  // with all 64 bits set give -1.
  out = static_cast<int64_t>(v);
  return Field::Read;
}
// int32 and enum values: the low 32 bits of the varint, as the parse keeps them.
Field readInt32(CodedInputStream& in, int32_t& out) {
  uint32_t v = 0;
  if (!in.ReadVarint32(&v)) return Field::Bad;
  out = static_cast<int32_t>(v);
  return Field::Read;
}
Field readFlag(CodedInputStream& in, bool& out) {
  uint64_t v = 0;
  if (!in.ReadVarint64(&v)) return Field::Bad;
  // Tested at 64 bits, as any non-zero value means true; 4294967296 would look like 0 in its low
  // 32 bits.
  out = v != 0;
  return Field::Read;
}

// Counts the top-level fields with the given tag, so the lists are sized once.
size_t countEntries(const uint8_t* data, size_t length, uint32_t entryTag) {
  CodedInputStream in(data, static_cast<int>(length));
  size_t count = 0;
  uint32_t tag = 0;
  while (readTag(in, tag) && tag != 0) {
    if (tag == entryTag) ++count;
    if (!skipField(in, tag)) break;
  }
  return count;
}

// Reads one length-delimited nested message with `read`, which reads its fields to the limit.
// The stream would cut a length that runs past the enclosing message at its end (and take the
// end of the bytes for a clean end of the nested one), so such a length is refused here.
template <class Read>
Field readNested(CodedInputStream& in, Read&& read) {
  int size = 0;
  if (!readLength(in, size)) return Field::Bad;
  const int room = in.BytesUntilLimit();
  // A negative room means no limit is known, and the check is left out. Otherwise a nested length
  // of 12 with 10 bytes left is malformed.
  if (room >= 0 && size > room) return Field::Bad;
  // Nested messages and groups share the parse's depth limit.
  if (!in.IncrementRecursionDepth()) return Field::Bad;
  // PushLimit makes readFields see the end of the nested message as the end of its input; PopLimit
  // brings back the outer limit so that reading goes on with the next field. Failure paths skip
  // both this and the depth count, because a Bad result ends the whole read.
  const auto limit = in.PushLimit(size);
  if (!read()) return Field::Bad;
  in.PopLimit(limit);
  in.DecrementRecursionDepth();
  return Field::Read;
}

// Reads one FileInfo into a record; the nested entries are read only to be checked, as the
// records do not keep them.
bool readFileInfo(CodedInputStream& in, ProtoFileInfo& f, bool& hidden) {
  // Absent fields keep the values the caller put in the record. hidden is handed back apart, for
  // FileListBuilder::add to filter on. The numbers in the cases are those of the FileInfo message
  // and must follow its definition.
  return readFields(in, [&](uint32_t tag) {
    switch (tag) {
      // Field 8 recurses into the same reader with records that are then thrown away. A malformed
      // entry deep inside thus makes the whole answer malformed, as it would in a parse, and
      // readNested bounds the depth.
      case kBytes(8): {
        ProtoFileInfo nested;
        bool nestedHidden = false;
        return readNested(in, [&] { return readFileInfo(in, nested, nestedHidden); });
      }
      case kBytes(2): return readText(in, f.file_name);
      case kVarint(3): return readFlag(in, f.directory);
      case kVarint(4): return readFlag(in, hidden);
      case kVarint(5): return readFlag(in, f.write);
      case kVarint(6): return readInt64(in, f.last_modifiled);
      case kVarint(7): return readInt64(in, f.size);
      case kBytes(9): return readText(in, f.path);
      default: return Field::Other;
    }
  });
}

// Reads one MediaInfo into a record; its id is handed back apart for the thumbnail join.
bool readMediaInfo(CodedInputStream& in, ProtoMediaInfo& m, int64_t& id) {
  // The record holds its times as doubles but they are sent as integers, so they are read into
  // these and converted once at the end. A time that was not sent becomes 0.
  int64_t added = 0, modified = 0, taken = 0;
  const bool ok = readFields(in, [&](uint32_t tag) {
    switch (tag) {
      case kVarint(2): return readInt64(in, id);
      case kBytes(3): return readText(in, m.orignPath);
      case kVarint(4): return readInt64(in, m.orignSize);
      case kBytes(5): return readText(in, m.mimeType);
      case kBytes(6): return readText(in, m.title);
      case kVarint(7): return readInt64(in, added);
      case kVarint(8): return readInt64(in, modified);
      case kVarint(9): return readInt64(in, taken);
      case kVarint(10): return readInt64(in, m.duration);
      default: return Field::Other;
    }
  });
  m.addTime = static_cast<double>(added);
  m.modifyTime = static_cast<double>(modified);
  m.takenTime = static_cast<double>(taken);
  return ok;
}

// One thumbnail while the join is pending. takenBy starts at the largest size_t, which is no valid
// position, so comparing it with the number of records tells whether the path has already been
// moved out.
struct ThumbEntry {
  int64_t id = -1;  // the message's default
  std::string path;
  int64_t size = 0;
  size_t takenBy = std::numeric_limits<size_t>::max();  // the record its path was moved into
};

bool readThumbnailInfo(CodedInputStream& in, ThumbEntry& t) {
  return readFields(in, [&](uint32_t tag) {
    switch (tag) {
      case kVarint(2): return readInt64(in, t.id);
      case kBytes(3): return readText(in, t.path);
      case kVarint(4): return readInt64(in, t.size);
      default: return Field::Other;
    }
  });
}
}  // namespace

FileListResult ProtoBufImpl::fileListFromAnswer(message::FileInfoReponse& answer, const std::string& path,
                                                int32_t mask, FileRecordSink* sink) {
  FileListBuilder builder(path, mask, static_cast<size_t>(answer.file_infos_size()), sink);
  // Walks the entries as mutable to move their strings out. The answer is used up by this: a
  // second call on it would find the names and paths gone.
  for (auto& info : *answer.mutable_file_infos()) {
    ProtoFileInfo f;
    f.file_name = std::move(*info.mutable_file_name());
    f.directory = info.directory();
    f.write = info.write();
    f.last_modifiled = info.last_modifiled();
    f.size = info.size();
    f.path = std::move(*info.mutable_path());
    builder.add(std::move(f), info.hidden());
  }
  return builder.finish(answer.state());
}

bool ProtoBufImpl::fileListFromBytes(const uint8_t* data, size_t length, const std::string& path, int32_t mask,
                                     FileListResult& out, int32_t& typeId, FileRecordSink* sink) {
  // CodedInputStream takes its size as an int, so larger input is refused here, before the casts
  // below, and left to the ordinary parse.
  if (length > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  FileListBuilder builder(path, mask, countEntries(data, length, kBytes(2)), sink);
  CodedInputStream in(data, static_cast<int>(length));
  int32_t type = 552;  // the answer's default
  int32_t state = 0;
  const bool ok = readFields(in, [&](uint32_t tag) {
    switch (tag) {
      case kVarint(1): return readInt32(in, type);
      case kBytes(2): {
        ProtoFileInfo f;
        bool hidden = false;
        const Field read = readNested(in, [&] { return readFileInfo(in, f, hidden); });
        // Only an entry that was read to its end reaches the builder. With a sink it is passed on
        // right away, while later entries are still unread, so a false return can come after the
        // sink has taken some records.
        if (read == Field::Read) builder.add(std::move(f), hidden);
        return read;
      }
      case kVarint(3): return readInt32(in, state);
      default: return Field::Other;
    }
  });
  if (!ok) return false;
  // out and typeId are written only once the whole answer has been read, which is what leaves them
  // untouched on false.
  out = builder.finish(state);
  typeId = type;
  return true;
}

bool ProtoBufImpl::mediaRecordsFromBytes(const uint8_t* data, size_t length, std::vector<ProtoMediaInfo>& out,
                                         int32_t& typeId) {
  if (length > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  // records and ids run in parallel: ids[i] belongs to records[i]. The ids stay numbers until the
  // end because the join compares numbers, while the record stores its id as text.
  std::vector<ProtoMediaInfo> records;
  std::vector<int64_t> ids;
  const size_t count = countEntries(data, length, kBytes(3));
  records.reserve(count);
  ids.reserve(count);
  std::vector<ThumbEntry> thumbs;
  CodedInputStream in(data, static_cast<int>(length));
  int32_t type = 352;     // the answer's default
  int32_t mediaType = 1;  // the enum's default; values outside it are left aside, as the parse does
  const bool ok = readFields(in, [&](uint32_t tag) {
    switch (tag) {
      case kVarint(1): return readInt32(in, type);
      case kVarint(2): {
        int32_t v = 0;
        const Field read = readInt32(in, v);
        // An unknown value leaves the earlier one in place: with 1 set, a value outside the enum
        // still gives 1.
        if (read == Field::Read && message::MediaType_IsValid(v)) mediaType = v;
        return read;
      }
      case kBytes(3): {
        // The record is appended first and filled in place, which saves moving its strings. The
        // reference holds during the nested read, as no other record is added until it returns.
        ProtoMediaInfo& m = records.emplace_back();
        int64_t id = 0;
        const Field read = readNested(in, [&] { return readMediaInfo(in, m, id); });
        // Checked after the read, since the size may stand anywhere in the item. Popping the
        // record while pushing no id keeps the two lists in step; m must not be used after this.
        if (m.orignSize == 0) {
          records.pop_back();  // items of size 0 are not listed
        } else {
          ids.push_back(id);
        }
        return read;
      }
      case kBytes(4): {
        // Reserved at the first thumbnail, so an answer without any allocates nothing. The number
        // of media items serves as the estimate.
        if (thumbs.empty()) thumbs.reserve(count);
        return readNested(in, [&] { return readThumbnailInfo(in, thumbs.emplace_back()); });
      }
      default: return Field::Other;
    }
  });
  if (!ok) return false;
  // Done after the loop because the type is a field of the whole answer and may come behind the
  // items; setting it earlier could give some records an outdated value.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].mId = std::to_string(ids[i]);
    records[i].mediaType = mediaType;
  }
  if (!thumbs.empty()) {
    // Joined on the full 64-bit id; the first thumbnail of an id wins. Its path is moved into
    // the first record that takes it and copied from there for any other.
    std::unordered_map<int64_t, size_t> byId;
    byId.reserve(thumbs.size());
    for (size_t i = 0; i < thumbs.size(); ++i) byId.emplace(thumbs[i].id, i);
    for (size_t i = 0; i < records.size(); ++i) {
      auto it = byId.find(ids[i]);
      if (it == byId.end()) {
        // Sets the path to "" rather than leaving it unset, to match what mediaRecords does for an
        // item without a thumbnail in an answer that has some.
        records[i].thumbPath.emplace();
        continue;
      }
      ThumbEntry& t = thumbs[it->second];
      // Example: records 0 and 3 have the same id. Record 0 finds takenBy at its largest value,
      // moves the path in and sets takenBy to 0; record 3 then sees 0 < records.size() and copies
      // the path from record 0. The record list no longer grows here, so the position stays valid.
      if (t.takenBy < records.size()) {
        records[i].thumbPath = records[t.takenBy].thumbPath;
      } else {
        records[i].thumbPath = std::move(t.path);
        t.takenBy = i;
      }
      records[i].thumbSize = t.size;
    }
  }
  out = std::move(records);
  typeId = type;
  return true;
}

void ProtoBufImpl::FileInfoRequest(const std::string& path, bool recursively, bool subFileInfo, bool toself,
                                   bool registerChange, int32_t mask, FileListBlock block,
                                   std::shared_ptr<FileRecordSink> sink) {
  auto req = std::make_shared<message::FileInfoRequest>();
  req->set_path(path);
  req->set_recursively(recursively);
  req->set_sub_file_info(subFileInfo);
  req->set_self(toself);
  req->set_register_change(registerChange);
  // The block and the decoder share one slot, so both have to go with the same request.
  FileListAnswer handlers = fileListAnswer(path, mask, std::move(block), std::move(sink));
  getSocketUsableWithMessage(req, 551, std::move(handlers.block), std::move(handlers.decoder));
}

ProtoBufImpl::FileListAnswer ProtoBufImpl::fileListAnswer(const std::string& path, int32_t mask, FileListBlock block,
                                                          std::shared_ptr<FileRecordSink> sink) {
  // The answer (which may list a whole tree) is read straight into the records on the request
  // queue; only bytes the reader cannot take go through the ordinary parse.
  auto decoded = std::make_shared<std::optional<FileListResult>>();
  FileListAnswer out;
  out.decoder = std::make_shared<const AnswerDecoder>(
      [decoded, path, mask, sink](int32_t frameId, const uint8_t* data, size_t length, int32_t& typeId) {
        if (frameId != 552) return false;
        FileListResult records;
        if (!fileListFromBytes(data, length, path, mask, records, typeId, sink.get())) return false;
        decoded->emplace(std::move(records));
        return true;
      });
  out.block = [block = std::move(block), path, mask, decoded, sink](const MessagePtr& a, int32_t t,
                                                                    const ProtoError& e) {
    if (!block) return;
    if (e) return block(FileListResult{}, t, e);
    // The answer belongs to this request alone: its strings are moved into the records.
    auto* r = const_cast<message::FileInfoReponse*>(as<message::FileInfoReponse>(a));
    // A null r is fine as long as the decoder has filled the slot; with neither, or with another
    // type id, the answer does not belong to this request.
    if (t != 552 || (!r && !*decoded)) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确,%ld", static_cast<long>(t));
      return block(FileListResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    if (*decoded) return block(std::move(**decoded), 552, ProtoError{});
    // The fallback applies the same path, mask and sink to the parsed message, so the caller
    // cannot tell which way its records came.
    block(fileListFromAnswer(*r, path, mask, sink.get()), 552, ProtoError{});
  };
  return out;
}

void ProtoBufImpl::MakeDirectoryRequest(const std::string& path, FileStateBlock block) {
  auto req = std::make_shared<message::MakeDirectoryRequest>();
  req->set_path(path);
  getSocketUsableWithMessage(req, 553, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(FileStateResult{}, t, e);
    const auto* r = as<message::MakeDirectoryResponse>(a);
    if (t != 554 || !r) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确:%ld", static_cast<long>(t));
      return block(FileStateResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    // The phone's state is passed on without being judged, so an operation it refused also arrives
    // with no ProtoError. If the answer has no file_info, the record is built from protobuf's
    // default instance and its strings are empty.
    block(FileStateResult{r->state(), fileRecord(r->file_info())}, 554, ProtoError{});
  });
}

void ProtoBufImpl::RenameFileRequest(const std::string& oldPath, const std::string& newPath, FileStateBlock block) {
  auto req = std::make_shared<message::RenameFileRequest>();
  req->set_old_path(oldPath);
  req->set_new_path(newPath);
  getSocketUsableWithMessage(req, 557, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(FileStateResult{}, t, e);
    const auto* r = as<message::RenameFileResponse>(a);
    if (t != 558 || !r) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确:%ld", static_cast<long>(t));
      return block(FileStateResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    // As in MakeDirectoryRequest, the caller has to look at the state; the record is the one the
    // phone sent back with the answer.
    block(FileStateResult{r->state(), fileRecord(r->file_info())}, 558, ProtoError{});
  });
}

void ProtoBufImpl::DeleteFileRequest(const std::string& path, bool report, int64_t taskId,
                                     std::function<void(const DeleteFileResult&, int32_t, const ProtoError&)> block) {
  auto req = std::make_shared<message::DeleteFileRequest>();
  req->set_path(path);
  req->set_report(report);
  req->set_task_id(taskId);
  getSocketUsableWithMessage(req, 46, [block](const MessagePtr& a, int32_t t, const ProtoError& e) {
    if (!block) return;
    if (e) return block(DeleteFileResult{}, t, e);
    const auto* r = as<message::DeleteFileResponse>(a);
    if (t != 47 || !r) {
      VLLOG_ERROR(VLLogProtocol, "消息代码不正确:%ld", static_cast<long>(t));
      return block(DeleteFileResult{}, t, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "unexpected answer"));
    }
    // fail_paths lists what could not be deleted and is copied out of the answer, so a partly
    // failed deletion is seen in the result and not in the error.
    block(DeleteFileResult{r->state(), std::vector<std::string>(r->fail_paths().begin(), r->fail_paths().end())}, 47,
          ProtoError{});
  });
}

void ProtoBufImpl::CancelDeleteFileRequest(const std::string& taskId) {
  auto req = std::make_shared<message::CancelDeleteFileRequest>();
  // strtoll reads the leading digits: "42" gives 42, and text that does not start with a number
  // gives 0.
  req->set_task_id(std::strtoll(taskId.c_str(), nullptr, 10));
  getSocketUsableWithMessage(req, 556, nullptr);
}

void ProtoBufImpl::FileCopyRequest(int64_t taskId, const std::vector<std::string>& src, const std::string& dest,
                                   const std::vector<std::string>& ignorePaths) {
  auto req = std::make_shared<message::FileCopyRequest>();
  // The message holds a 32-bit task id, so the low 32 bits are sent: 4294967301 becomes 5.
  // CancelFileCopyRequest cuts the id in the same way, which is what lets a cancel name the same
  // task; the two must stay alike.
  req->set_task_id(static_cast<int32_t>(static_cast<uint32_t>(taskId)));
  for (const auto& s : src) req->add_src(s);
  req->set_dest(dest);
  for (const auto& s : ignorePaths) req->add_ignore_paths(s);
  getSocketUsableWithMessage(req, 570, nullptr);
}

void ProtoBufImpl::CancelFileCopyRequest(int64_t taskId) {
  auto req = std::make_shared<message::FileCopyCancel>();
  req->set_task_id(static_cast<int32_t>(static_cast<uint32_t>(taskId)));
  getSocketUsableWithMessage(req, 573, nullptr);
}

void ProtoBufImpl::FileSearchRequest(const std::string& path, const std::string& keyword, int64_t taskId) {
  auto req = std::make_shared<message::FileSearchRequest>();
  req->set_path(path);
  req->set_keyword(keyword);
  // Cut to 32 bits exactly as in CancelFileSearchRequest, so both name the same search. The block
  // is null, so nothing found is reported through this call.
  req->set_task_id(static_cast<int32_t>(static_cast<uint32_t>(taskId)));
  getSocketUsableWithMessage(req, 560, nullptr);
}

void ProtoBufImpl::CancelFileSearchRequest(int64_t taskId) {
  auto req = std::make_shared<message::FileSearchCancelRequest>();
  req->set_task_id(static_cast<int32_t>(static_cast<uint32_t>(taskId)));
  getSocketUsableWithMessage(req, 563, nullptr);
}

void ProtoBufImpl::AddFileChangeListener(const std::string& path) {
  auto req = std::make_shared<message::AddFileChangeListener>();
  // The id is written into the message as well as given to the send path; the two values must
  // agree.
  req->set_message_type(585);
  req->set_path(path);
  getSocketUsableWithMessage(req, 585, nullptr);
}

void ProtoBufImpl::RemoveFileChangeListener() {
  auto req = std::make_shared<message::RemoveFileChangeListener>();
  req->set_message_type(584);
  getSocketUsableWithMessage(req, 584, nullptr);
}

void ProtoBufImpl::ImportFileRequest(const std::string& path) {
  auto req = std::make_shared<message::ImportFileRequest>();
  req->set_path(path);
  getSocketUsableWithMessage(req, 549, nullptr);
}

void ProtoBufImpl::getAPKIconWithAppPackage(const std::string& packageName, ResponseBlock block) {
  auto req = std::make_shared<message::GetApkIconRequest>();
  req->set_package_name(packageName);
  sendGPBRequest(req, std::move(block));
}
