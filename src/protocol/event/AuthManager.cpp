/*
 * Keeps one socket to the phone open for its reports and turns them into notifications. The socket
 * goes through the local forward port, passes the VDB handshake when the phone is on VDB, and is
 * marked for events before reading starts. Received chunks move to a serial queue, where they are
 * cut into frames, decrypted and dispatched by message id, while a separate loop sends the
 * heartbeats. Each opening and each close raises a shared generation number, by which heartbeat
 * loops and queued chunks of an earlier socket find out that they are obsolete. Opening, frame
 * handling and multi-item media reports exclude each other through one recursive lock.
 */
#include "protocol/event/AuthManager.h"

#include <google/protobuf/message.h>
#include <pthread.h>

#include <cstring>
#include <optional>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "platform/notification_center.h"
#include "protocol/DeviceAuth.h"
#include "protocol/MessageRegistry.h"
#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/SecAuth.h"

namespace {
constexpr double kConnectTimeout = 10.0;
constexpr double kMarkTimeout = 5.0;
constexpr double kFrameWriteTimeout = 1000.0;

// Gives null and names the type in error on failure; error stays untouched on success, so one
// string serves several calls. Empty bytes are a valid encoding of a message without required
// fields and give a default message, not an error.
template <class T>
std::shared_ptr<T> parseAs(const ProBufMsg& msg, std::string* error) {
  auto m = std::make_shared<T>();
  if (!m->ParseFromArray(msg.pdata.data(), static_cast<int>(msg.pdata.size()))) {
    if (error) *error = "cannot parse " + T::descriptor()->name();
    return nullptr;
  }
  return m;
}

// info is null when a thumbnail comes without its media entry. The id then becomes "0", which
// postMedia reads as an update of a known item.
ProtoMediaInfo mediaItem(const message::MediaInfo* info, const message::ThumbnailInfo& thumb, int32_t mediaType) {
  ProtoMediaInfo m;
  if (info) {
    m.mId = std::to_string(info->id());
    m.orignPath = info->path();
    m.orignSize = info->size();
    m.mimeType = info->mime_type();
    m.title = info->title();
    m.addTime = static_cast<double>(info->add_time());
    m.modifyTime = static_cast<double>(info->modify_time());
    m.takenTime = static_cast<double>(info->taken_time());
    m.duration = info->duration();
  } else {
    m.mId.assign(1, '0');
  }
  m.mediaType = mediaType;
  m.thumbPath = thumb.thumbnail_path();
  m.thumbSize = thumb.thumbnail_size();
  return m;
}

// The id decides between update and add. With no media entry and thumbnail id 57 the record goes
// out as an update with mId "57"; a media entry with id 12 goes out as an add with mId "12". A
// media entry whose own id is 0 also counts as an update.
void postMedia(ProtoMediaInfo m, int64_t thumbnailId) {
  auto& center = platform::NotificationCenter::defaultCenter();
  if (m.mId.empty() || m.mId == "0") {
    m.mId = std::to_string(thumbnailId);
    auto rec = std::make_shared<ProtoMediaInfo>(std::move(m));
    center.post(kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION, platform::Value(rec));
    VLLOG_INFO(VLLogMedia, "Post SingleMediaUpdateReportNotify: thumbnailInfo.id_p = %lld",
               static_cast<long long>(thumbnailId));
  } else {
    auto rec = std::make_shared<ProtoMediaInfo>(std::move(m));
    center.post(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, platform::Value(rec));
    VLLOG_INFO(VLLogMedia, "Post SingleMediaAddReportNotify");
  }
}
}  // namespace

// The constructor is private so that a channel is always owned by a shared_ptr, which
// shared_from_this and weak_from_this need. make_shared could not reach that constructor.
std::shared_ptr<AuthManager> AuthManager::create() { return std::shared_ptr<AuthManager>(new AuthManager()); }

AuthManager::AuthManager()
    : m_queue(platform::createSerialQueue("com.tavikco.Corvane.HeartBeatQueue")),
      m_thumbnailInfoQueue(platform::createSerialQueue("thumbnailInfoQueue")) {}

// The opening thread and the heartbeat loop hold the channel shared, so this runs only after both
// have let go.
AuthManager::~AuthManager() {
  if (auto s = socket()) s->close();
}

// The block is read once, when an opened channel starts its heartbeat, so it has to be set before
// openConnection.
void AuthManager::setHeartBeatStartBlock(std::function<void(bool)> block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_heartBeatStartBlock = std::move(block);
}

// Hands out a shared copy, so the caller's socket stays alive even if a new opening replaces the
// member meanwhile.
std::shared_ptr<ServiceSocket> AuthManager::socket() const {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  return m_socket;
}

void AuthManager::setSocket(std::shared_ptr<ServiceSocket> s) {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  m_socket = std::move(s);
}

bool AuthManager::isConnected() const {
  auto s = socket();
  return s && s->isConnected();
}

void AuthManager::openConnection() {
  VLLOG_INFO(VLLogConnect, "开启心跳服务");
  // Has to be cleared before the thread starts: makeSocketAvailable gives up on a closed channel,
  // and a reopened one would never come up.
  m_closed = false;
  auto self = shared_from_this();
  std::thread([self] {
    pthread_setname_np(pthread_self(), "heart beat open");
    if (self->makeSocketAvailable()) {
      self->startTimerToHandleHeartBeat();
    } else {
      VLLOG_INFO(VLLogConnect, "心跳socket不可用");
    }
  }).detach();
}

// The lock allows one opening at a time and keeps frames from being handled during it. On failure
// the new socket stays stored as the current one, and the next opening closes it.
bool AuthManager::makeSocketAvailable() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (auto old = this->socket()) old->close();
  // The read callback keeps this number. If the old socket had 1 and this one gets 2, a chunk of
  // the old one still waiting in the queue is dropped.
  const uint64_t generation = ++m_generation;
  auto device = DeviceAuth::sharedInstance().device();
  auto socket = ServiceSocket::create();
  // Stored before connecting, so that closeConnection, which does not wait for m_lock, can reach
  // the socket while the handshake or the mark is still running.
  setSocket(socket);
  const int32_t port = device ? device->forwardPort() : 0;
  // The range check comes before the cast, which would otherwise wrap: 65537 would become port 1.
  // A missing device also ends here, so the code below may use device without a check.
  if (!device || port <= 0 || port > 65535 || !socket->connect("127.0.0.1", static_cast<uint16_t>(port), kConnectTimeout)) {
    VLLOG_ERROR(VLLogCommon, "心跳socket 连接失败:%s", "connect refused");
    return false;
  }
  VLLOG_DEBUG(VLLogProtocol, "sock：%p 已连接 host：%s port：%d", static_cast<void*>(socket.get()), "127.0.0.1", port);
  if (device->vdbOn()) {
    const int rc = servicesocket::vdbHandshake(
        *socket, [device](const std::string& c) { return device->vdbCommandKey(c); }, 5.0, 2.0, 10.0);
    if (rc != 0) {
      VLLOG_ERROR(VLLogCommon, "stremaSocket vdb 认证失败1");
      return false;
    }
  }
  // Stays empty when nothing came back, which tells silence from a refusal; marked is false in
  // both cases.
  std::optional<std::vector<uint8_t>> answer;
  const bool marked = servicesocket::markSocket(*socket, servicesocket::kMarkEvent, kMarkTimeout, &answer);
  if (answer) {
    // An answer too short to be one is refused without a word; a whole one is written down.
    const std::string text(answer->begin(), answer->end());
    if (marked) {
      VLLOG_INFO(VLLogConnect, "heart sock:%p 标记成功：%s", static_cast<void*>(socket.get()), text.c_str());
    } else if (text.size() >= std::strlen(servicesocket::kMarkOk)) {
      VLLOG_ERROR(VLLogConnect, "heart sock:%p 标记失败：%s", static_cast<void*>(socket.get()), text.c_str());
    }
  }
  if (!marked) {
    VLLOG_INFO(VLLogCommon, "heart sock:%p mark state :%lu", static_cast<void*>(socket.get()),
               servicesocket::markState(marked, answer.has_value()));
    return false;
  }
  // closeConnection may have run while the steps above were blocking. Without this check reading
  // would start on a channel that was already closed.
  if (m_closed) {
    socket->close();
    return false;
  }
  // The channel owns the socket, so the callbacks hold the channel only weakly; a strong reference
  // kept by the socket would keep its own owner alive.
  std::weak_ptr<AuthManager> weak = weak_from_this();
  auto queue = m_queue;
  socket->startReading(
      [weak, queue, generation](std::vector<uint8_t> chunk) {
        // The serial queue keeps the chunks in the order of arrival. The generation is compared
        // when the block runs, not when it is queued, so a close or a new opening in between still
        // discards the chunk.
        queue->async([weak, generation, chunk = std::move(chunk)] {
          auto self = weak.lock();
          if (self && self->m_generation == generation) self->parseReceivedData(chunk);
        });
      },
      [weak](const platform::SocketErrorInfo& error) {
        if (error.code == platform::SocketError::kClosed) {
          VLLOG_INFO(VLLogCommon, "心跳服务器主动断开");
        } else if (!error) {
          VLLOG_INFO(VLLogCommon, "心跳正常断开");
        } else {
          VLLOG_INFO(VLLogCommon, "心跳服务器其他情况断开");
        }
        VLLOG_INFO(VLLogCommon, "心跳断开sock:%p,error:%s", static_cast<void*>(weak.lock().get()),
                   error.description.c_str());
        // Lets the heartbeat loop look at the connection again at once instead of at the end of
        // its interval.
        if (auto self = weak.lock()) self->m_cv.notify_all();
      });
  return true;
}

// The loop holds one worker of the global queue for as long as the channel is up. It beats first
// and waits afterwards, so with the default interval beats go out at about 0, 2 and 4 seconds.
void AuthManager::startTimerToHandleHeartBeat() {
  auto self = shared_from_this();
  const uint64_t generation = m_generation;
  platform::globalQueue()->async([self, generation] {
    pthread_setname_np(pthread_self(), "heart beat thread");
    while (!self->m_closed && self->m_generation == generation && self->isConnected()) {
      self->startHeartBeat();
      std::unique_lock<std::mutex> lock(self->m_mutex);
      // The predicate makes the wait ignore spurious wake-ups and end early only on a close or a
      // lost connection. It takes m_socketMutex while m_mutex is held, so no code may take the two
      // in the opposite order. The interval is read anew on each turn.
      self->m_cv.wait_for(lock, self->m_interval.load(), [&] { return self->m_closed.load() || !self->isConnected(); });
    }
  });
  if (isConnected()) {
    m_hearBeatRunning = true;
    std::function<void(bool)> block;
    {
      // The block is copied under the lock and called outside it: m_mutex is not recursive, and a
      // block that calls setHeartBeatStartBlock would otherwise deadlock.
      std::lock_guard<std::mutex> lock(m_mutex);
      block = m_heartBeatStartBlock;
    }
    if (block) block(true);
  }
}

void AuthManager::startHeartBeat() {
  auto socket = this->socket();
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (!socket || !ctx) return;
  message::HeartBeatRequest req;
  const std::string bytes = req.SerializeAsString();
  ProBufMsg msg = frame::makeComputerMessage(202, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Comes before the encoding, because encodeComputerFrame copies check key, iv and payload as
  // they stand at that moment. A nonzero result skips this beat only; the loop tries again after
  // the interval.
  if (SecAuth::sharedInstance().getCheckKey(ctx.get(), msg) != 0) return;
  socket->write(frame::encodeComputerFrame(msg), kFrameWriteTimeout);
  VLLOG_DEBUG(VLLogProtocol, "client-Heartbeat message without output！");
}

// Does not take m_lock on the calling thread, so it need not wait for an opening that is still
// connecting. The flag and the generation change first, so queued chunks are already obsolete when
// the socket closes.
void AuthManager::closeConnection() {
  m_closed = true;
  ++m_generation;
  std::shared_ptr<ServiceSocket> socket = this->socket();
  // The receive buffer belongs to the channel's queue; it is emptied there (closing may run on
  // any thread, also inside the handling of a frame).
  std::weak_ptr<AuthManager> weak = weak_from_this();
  // Queued ahead of the chunks of any later opening, so on the serial queue it cannot wipe bytes
  // of the new socket.
  m_queue->async([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::recursive_mutex> guard(self->m_lock);
      self->m_splitter.clear();
    }
  });
  if (socket && socket->isConnected()) socket->close();
  m_hearBeatRunning = false;
  m_cv.notify_all();
}

void AuthManager::postError(const std::string& error) {
  if (error.empty()) return;
  platform::NotificationCenter::defaultCenter().post(kMESSAGE_PARES_ERROR_NOTIFICATION, platform::Value(error));
  VLLOG_ERROR(VLLogProtocol, "消息解析出错：%s", error.c_str());
}

// Chunks do not follow frame borders: one may hold several frames or only part of one. The loop
// handles every complete frame, and an unfinished rest stays in the splitter for the next chunk.
void AuthManager::parseReceivedData(const std::vector<uint8_t>& chunk) {
  auto self = shared_from_this();  // ids 12 and 23 may drop the channel while it handles them
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_splitter.append(chunk.data(), chunk.size());
  std::vector<uint8_t> one;
  for (;;) {
    const auto st = m_splitter.next(one);
    if (st == frame::SplitStatus::Frame) {
      ProBufMsg msg;
      // The splitter has already moved past this frame, so skipping it cannot loop on the same
      // bytes.
      if (!frame::decodePhoneFrame(one.data(), one.size(), msg)) continue;
      if (msg.encrypted()) {
        auto ctx = DeviceAuth::sharedInstance().protoAuth();
        if (!ctx || SecAuth::sharedInstance().decryptProtobufData(ctx.get(), msg) != 0) {
          // A lone 0xFF is a varint whose continuation bit promises another byte, so protobuf
          // refuses it whatever the message type. An empty payload could pass as a message with no
          // fields set.
          msg.pdata.assign(1, 0xFF);  // undecryptable: fails the parse below
          msg.msglength = 1;
        }
      }
      parseResponse(msg);
      // A handler may have closed the channel; the frames still buffered are then left to the
      // clearing that closeConnection queued.
      if (m_closed) return;
      continue;
    }
    // The header has no start marker, so after a bad one the next frame border cannot be found and
    // the stream is given up. Closing the socket also ends the heartbeat loop.
    if (st == frame::SplitStatus::Bad) {
      VLLOG_ERROR(VLLogProtocol, "unframeable bytes on the event channel; closing it");
      m_splitter.clear();
      if (auto s = socket()) s->close();
    }
    break;
  }
}

void AuthManager::parseResponse(ProBufMsg& msg) {
  auto self = shared_from_this();
  const int32_t id = msg.msgID;
  if (id == 203) {
    VLLOG_DEBUG(VLLogProtocol, "Server-Heartbeat message without output！");
  } else {
    VLLOG_INFO(VLLogProtocol, "---reciveMsgID:%d", id);
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  std::string error;
  // The tag carries the message type as an argument, since a generic lambda cannot easily be
  // called with an explicit template argument. The parsed message itself is posted; a failed parse
  // goes to postError instead.
  auto simple = [&](auto tag, const char* name) {
    using T = typename decltype(tag)::type;
    if (auto m = parseAs<T>(msg, &error)) center.post(name, platform::Value(m));
    else postError(error);
  };
  switch (id) {
    case 4: {
      if (auto m = parseAs<message::PublicKeyAuthReport>(msg, &error)) {
        center.post(kPUBLIC_KEY_AUTH_REPORT_NOTIFICATION, platform::Value(m));
      } else {
        // A failure is posted under the same name with an empty value and the text in the user
        // info, so those waiting for this report hear of it too.
        center.post(kPUBLIC_KEY_AUTH_REPORT_NOTIFICATION, platform::Value(), platform::UserInfo{{"error", platform::Value(error)}});
      }
      return;
    }
    case 9: simple(std::type_identity<message::ConnectAgreementReport>{}, kCONNECT_AGREEMENT_REPORT); return;
    // A payload that cannot be parsed leaves the session open here, unlike id 23, where the id
    // alone is enough to close it.
    case 12: {
      if (!parseAs<message::DisconnectReport>(msg, &error)) {
        postError(error);
        return;
      }
      VLLOG_INFO(VLLogConnect, "click android corvane disconnect");
      center.post(kDEVICE_DISCONNECT_BY_USER_NOTIFICATION);
      center.post(kAUTH_CODE_VERIFY_FAILURE);
      ProtoBufImpl::sharedInstance().closeConnection();
      return;
    }
    case 22:
      if (!parseAs<message::GetAuthResponse>(msg, &error)) postError(error);
      return;  // the channel's own handshake is never started
    case 23: {
      auto m = parseAs<message::AuthFailed>(msg, &error);
      VLLOG_INFO(VLLogConnect, "通信鉴权失败：%s", m ? "AuthFailed" : "(unparsable)");
      VLLOG_INFO(VLLogConnect, "心跳重连");
      center.post(kAUTH_CODE_VERIFY_FAILURE);
      ProtoBufImpl::sharedInstance().closeConnection();
      if (!m) postError(error);
      return;
    }
    case 35: simple(std::type_identity<message::InstallApkReport>{}, kBACKUP_INSTALL_APK_REPORT_NOTIFICATION); return;
    case 203:
      if (!parseAs<message::HeartBeatResponse>(msg, &error)) postError(error);
      // Set by any 203, even one that failed to parse; it stays set until closeConnection.
      m_hearBeatRunning = true;
      return;
    case 207: simple(std::type_identity<message::BackupModuleInfoReport>{}, kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION); return;
    case 211: simple(std::type_identity<message::BackupContactModuleState>{}, kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION); return;
    case 212: simple(std::type_identity<message::BackupAppModuleState>{}, kBACKEUP_APP_MODULESTATE_NOTIFICATION); return;
    case 213: simple(std::type_identity<message::BackupSystemModuleState>{}, kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION); return;
    case 214: simple(std::type_identity<message::BackupAllState>{}, kBACKUP_ALL_STATE_NOTIFICATION); return;
    case 238: simple(std::type_identity<message::BackupCancelReport>{}, kBACKUP_CANCEL_NOTIFICATION); return;
    case 241: simple(std::type_identity<message::BackupServiceStateReport>{}, kBACKEUP_SERVICE_STATE_NOTIFICATION); return;
    case 243: simple(std::type_identity<message::GetNewBackupServiceAbilityReport>{}, kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION); return;
    case 256: simple(std::type_identity<message::BackupErrorMessage>{}, kBACKUP_ERROR_MESSAGE_NOTIFICATION); return;
    case 264:
      // The id alone is the news; the payload is not looked at.
      VLLOG_INFO(VLLogProtocol, "备份服务已死");
      center.post(kBACKUP_SERVICEDEAD_NOTIFICATION);
      return;
    case 266: simple(std::type_identity<message::BackupNeedVerifyUserReport>{}, kBACKEUP_NEEDVERIFY_NOTIFICATION); return;
    case 267: simple(std::type_identity<message::BackupVerifyUserResultReport>{}, kBACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION); return;
    case 272: simple(std::type_identity<message::WeChatTarStateReport>{}, kBACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION); return;
    case 274: {
      auto m = parseAs<message::RestoreWeChatStateReport>(msg, &error);
      // A report without a tar path, or one that cannot be parsed, ends here without a
      // notification.
      if (m && m->has_tar_path()) center.post(kRESTORE_ITEM_APPDATA_WECHAT_NOTIFICATION, platform::Value(m));
      return;
    }
    case 354: {
      auto m = parseAs<message::SingleMediaStateReport>(msg, &error);
      if (!m) {
        postError(error);
        return;
      }
      // The presence is asked explicitly because protobuf's accessor returns a default instance,
      // not null, for an unset message field.
      postMedia(mediaItem(m->has_media_info() ? &m->media_info() : nullptr, m->thumbnail_info(), m->media_type()),
                m->thumbnail_info().id());
      return;
    }
    case 375: {
      auto m = parseAs<message::MultiMediaStateReport>(msg, &error);
      if (!m) {
        postError(error);
        return;
      }
      parseMultiMediasState(m);
      return;
    }
    case 555: simple(std::type_identity<message::DeleteFileReport>{}, kDELETE_FILE_REPORT_NOTIFICATION); return;
    case 559:
      if (!parseAs<message::ExternalSdcardUmountedReport>(msg, &error)) postError(error);
      return;
    case 561: {
      auto m = parseAs<message::FileSearchResultReport>(msg, &error);
      if (!m) {
        postError(error);
        return;
      }
      auto rec = std::make_shared<ProtoFileSearchResultReport>();
      rec->task_id = m->task_id();
      for (const auto& f : m->result()) {
        ProtoFileInfo info = ProtoBufImpl::fileRecord(f);
        // Set after the conversion, since fileRecord also serves the directory changes of id 583,
        // which are not search results.
        info.isSearch = true;
        rec->result.push_back(std::move(info));
      }
      center.post(kSEARCH_FILE_RESULT_REPORT_NOTIFICATION, platform::Value(rec));
      return;
    }
    case 562: simple(std::type_identity<message::FileSearchFinishReport>{}, kSEARCH_FILE_FINISH_REPORT_NOTIFICATION); return;
    case 571: simple(std::type_identity<message::FileCopyProgressReport>{}, kCOPY_FILE_PROGRESS_REPORT_NOTIFICATION); return;
    case 572: simple(std::type_identity<message::FileCopyFinishReport>{}, kCOPY_FILE_FINISH_REPORT_NOTIFICATION); return;
    case 583: {
      auto m = parseAs<message::FileDirChangeReport>(msg, &error);
      if (!m) {
        postError(error);
        return;
      }
      auto rec = std::make_shared<ProtoFileDirChangeReport>();
      rec->message_type = m->message_type();
      rec->filechangetype = m->change_type();
      for (const auto& f : m->file_infos()) rec->file_infos.push_back(ProtoBufImpl::fileRecord(f));
      center.post(kFILE_CHANGE_NOTIFICATION, platform::Value(rec));
      return;
    }
    default:
      break;
  }
  // Reached only by ids without a case of their own, as each case returns. Id 240 thus posts the
  // general backup notification, while 243 has already been handled above.
  if (id >= 206 && id <= 300) {
    center.post(kBackupImageAndVedio_Notification);
  } else if ((id >= 301 && id <= 349) || id == 450 || (id >= 601 && id <= 1000)) {
    VLLOG_DEBUG(VLLogProtocol, "有待整理 msgID：%d", id);
  }
}

// The report comes as the base type, so the header needs no generated class; the cast below relies
// on the caller passing a MultiMediaStateReport. Although the work has its own queue, it takes
// m_lock, so frame handling waits until all items are posted.
void AuthManager::parseMultiMediasState(std::shared_ptr<google::protobuf::Message> report) {
  auto self = shared_from_this();
  m_thumbnailInfoQueue->async([self, report] {
    std::lock_guard<std::recursive_mutex> guard(self->m_lock);
    const auto* m = static_cast<const message::MultiMediaStateReport*>(report.get());
    for (int i = 0; i < m->thumbnail_info_size(); ++i) {
      // Entries are paired by index and the thumbnails set the count. With three thumbnails and
      // two media entries, the third item has no info and goes out as an update.
      const message::MediaInfo* info = i < m->media_info_size() ? &m->media_info(i) : nullptr;
      postMedia(mediaItem(info, m->thumbnail_info(i), m->media_type()), m->thumbnail_info(i).id());
    }
  });
}
