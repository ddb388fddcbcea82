#include "protocol/request/ProtoBufManager.h"

#include <google/protobuf/message.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <cstring>

#include "platform/io_lanes.h"
#include "platform/notification_center.h"
#include "Protocpp/tavikdesk.pb.h"
#include "Utils/QZCryptUtils.h"
#include "Utils/VLLog.h"
#include "protocol/DeviceAuth.h"
#include "protocol/MessageRegistry.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"

namespace {
// Set while a socket's reader frees its socket: a request block that ends on that thread then
// runs on the request queue, as every block does.
thread_local bool t_blocksToQueue = false;
struct BlocksToQueue {
  bool was = t_blocksToQueue;
  BlocksToQueue() { t_blocksToQueue = true; }
  ~BlocksToQueue() { t_blocksToQueue = was; }
};

constexpr double kConnectTimeout = 10.0;
constexpr double kChallengeTimeout = 5.0;
constexpr double kVdbWriteTimeout = 2.0;
constexpr double kVdbReplyTimeout = 10.0;
constexpr double kMarkTimeout = 5.0;
constexpr double kFrameWriteTimeout = 1000.0;
// Tags under which the set-up reads are written down: the VDB socket handshake and the AT mark.
constexpr long kTagVdbHandshake = 100;
constexpr long kTagMark = 1000;
std::atomic<int64_t> g_sessionAuthWaitMs{60000};

// Answers handed to the block of the pending request: parsed strictly (twin) or partially (schema).
bool isTwinAnswer(int32_t id) {
  switch (id) {
    case 3: case 20: case 37: case 58: case 198: case 201: case 236: case 239: case 258: case 278: case 280:
    case 356: case 579: case 14:
      return true;
    default:
      return false;
  }
}
bool isSchemaAnswer(int32_t id) {
  switch (id) {
    case 47: case 352: case 359: case 552: case 554: case 558: case 575: case 577:
      return true;
    default:
      return false;
  }
}
// One chunk the phone sent while the socket was set up (its challenge, its verdict on our
// answer, its mark answer). None of them holds a secret: the command key only goes the other way.
void logSetUpRead(long tag, const std::vector<uint8_t>& chunk) {
  const std::string text(chunk.begin(), chunk.end());
  VLLOG_INFO(VLLogCommon, "标签:%ld--------认证:%s", tag, text.c_str());
}
}  // namespace

std::chrono::milliseconds sessionAuthWait() { return std::chrono::milliseconds(g_sessionAuthWaitMs.load()); }
void setSessionAuthWait(std::chrono::milliseconds wait) { g_sessionAuthWaitMs = wait.count(); }

std::shared_ptr<ProtoBufManager> ProtoBufManager::create(std::shared_ptr<SessionState> session) {
  return std::shared_ptr<ProtoBufManager>(new ProtoBufManager(std::move(session)));
}

ProtoBufManager::ProtoBufManager(std::shared_ptr<SessionState> session)
    : m_session(std::move(session)), m_queue(requestQueue()) {}

ProtoBufManager::~ProtoBufManager() {
  if (m_socket) m_socket->close();
}

platform::DispatchQueuePtr ProtoBufManager::requestQueue() {
  // Never destroyed: a request still on its way from a worker thread while the process exits
  // (a screen's background check, say) must not find the queue gone.
  static const auto* q =
      new platform::DispatchQueuePtr(platform::createSerialQueue("com.tavikco.Corvane.PBManagerQueue"));
  return *q;
}

platform::DispatchQueuePtr ProtoBufManager::showAuthQueue() {
  static const auto* q =
      new platform::DispatchQueuePtr(platform::createSerialQueue("com.tavikco.Corvane.PBManagerQueue"));
  return *q;
}

std::atomic<int32_t>& ProtoBufManager::commandCounter() {
  static std::atomic<int32_t> counter{0};
  return counter;
}

void ProtoBufManager::setPbConnectBlock(PBConnectBlock block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pbConnectBlock = std::move(block);
}

void ProtoBufManager::setOnGone(std::function<void(const std::shared_ptr<ProtoBufManager>&)> onGone) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onGone = std::move(onGone);
}

bool ProtoBufManager::isConnected() const { return m_socket && m_socket->isConnected(); }

bool ProtoBufManager::connectAndMark(const std::shared_ptr<ProtocolDevice>& device, const char* mark,
                                     bool isShowAuth) {
  closePBSocketConnection();
  m_socket = ServiceSocket::create();
  const int32_t port = device ? device->forwardPort() : 0;
  bool connected = false;
  if (device && port > 0 && port <= 65535) {
    // Request sockets are served by the I/O lanes: an answer is read and handled on the
    // thread that waited for it, with no hand-over of the wait to another thread first.
    // Nothing run there waits for another request socket (a block that needs a socket while
    // it runs on the request queue asks for it from a worker).
    platform::IoLaneScope lane;
    connected = m_socket->connect("127.0.0.1", static_cast<uint16_t>(port), kConnectTimeout);
  }
  if (!connected) {
    VLLOG_ERROR(VLLogProtocol, "socket 连接失败:%s", "connect refused");
    if (!isShowAuth) return false;
  }
  if (device && device->vdbOn()) {
    const int rc = servicesocket::vdbHandshake(
        *m_socket, [device](const std::string& challenge) { return device->vdbCommandKey(challenge); },
        kChallengeTimeout, kVdbWriteTimeout, kVdbReplyTimeout,
        [](const std::vector<uint8_t>& chunk) { logSetUpRead(kTagVdbHandshake, chunk); });
    if (rc != 0) {
      if (isShowAuth) {
        VLLOG_ERROR(VLLogConnect, "vdb 认证失败4");
      } else {
        VLLOG_ERROR(VLLogProtocol, "打通vdb通道失败");
        const int32_t again = device->rerunVdbAuth();
        VLLOG_ERROR(VLLogProtocol, "VDB通道检测结果：%d", again);
        VLLOG_ERROR(VLLogProtocol, "sockect连接的状态：%d", m_socket->isDisconnected() ? 1 : 0);
        return false;
      }
    }
  }
  VLLOG_INFO(VLLogCommon, "标记PB专用send:%s", mark);
  VLLOG_INFO(VLLogCommon, "useMarkState:%lu---isDisconnected:%d", 0ul, m_socket->isDisconnected() ? 1 : 0);
  std::optional<std::vector<uint8_t>> answer;
  const bool marked = servicesocket::markSocket(*m_socket, mark, kMarkTimeout, &answer);
  if (answer) {
    logSetUpRead(kTagMark, *answer);
    // Too short an answer is refused without a word; a whole one is written down either way.
    const std::string text(answer->begin(), answer->end());
    if (marked) {
      VLLOG_INFO(VLLogConnect, "sock:%p PB 标记成功：%s", static_cast<void*>(m_socket.get()), text.c_str());
    } else if (text.size() >= std::strlen(servicesocket::kMarkOk)) {
      VLLOG_ERROR(VLLogConnect, "sock:%p PB 标记失败：%s", static_cast<void*>(m_socket.get()), text.c_str());
    }
  }
  VLLOG_INFO(VLLogCommon, "sock:%d mark state :%lu", m_socket->isDisconnected() ? 1 : 0,
             servicesocket::markState(marked, answer.has_value()));
  if (!marked) {
    VLLOG_ERROR(VLLogProtocol, "标记为pb专用失败");
    if (!isShowAuth) return false;
  }
  std::weak_ptr<ProtoBufManager> weak = weak_from_this();
  auto queue = m_queue;
  m_socket->startReading(
      [weak](std::vector<uint8_t> chunk) {
        // Frames are split and deciphered, and answers parsed, here on the socket's reader
        // (one callback at a time per socket); only what must run on the request queue goes
        // there.
        if (auto self = weak.lock()) self->parseReceivedData(std::move(chunk));
      },
      [weak, queue](const platform::SocketErrorInfo& error) {
        // Keep the manager alive until its disconnect has been handled.
        auto self = weak.lock();
        queue->async([self, error] {
          if (self) self->socketDidDisconnect(error);
        });
      });
  return true;
}

bool ProtoBufManager::makeSocketAvailableWithDevice(const std::shared_ptr<ProtocolDevice>& device, bool needAuth) {
  if (!connectAndMark(device, servicesocket::kMarkRequest, false)) return false;
  if (needAuth) {
    startVerifyCodeVerify();
    std::unique_lock<std::mutex> lock(m_session->mutex);
    m_session->cv.wait_for(lock, m_session->authWait, [&] {
      return m_session->authpass || m_session->refused || m_session->closed || !isConnected();
    });
  }
  bool pass = false;
  {
    std::lock_guard<std::mutex> lock(m_session->mutex);
    pass = m_session->authpass && !m_session->closed;
  }
  authSocket = pass;
  return pass && isConnected();
}

void ProtoBufManager::makeOneSocketAvailabelWithDeviceForLPullCorvaneApk(const std::shared_ptr<ProtocolDevice>& device) {
  // Set before the socket exists: nothing reads the queue yet.
  m_queue = showAuthQueue();
  connectAndMark(device, servicesocket::kMarkRequest, true);
  message::ShowAuthRequest req;
  sendPBCmdRequest(73, req);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

namespace {
using SteadyClock = std::chrono::steady_clock;

// Watches the pending requests of every request socket from one thread: a request's time-out
// costs a deadline in its socket's record, not a timer or a thread of its own. The thread
// sleeps until the earliest deadline it knows of; a new deadline wakes it only when it is
// earlier than that.
class TimeoutSweeper {
 public:
  static TimeoutSweeper& shared() {
    static auto* sweeper = new TimeoutSweeper();  // lives until the process ends
    return *sweeper;
  }
  void watch(const std::weak_ptr<ProtoBufManager>& manager) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_managers.push_back(manager);
  }
  void armed(SteadyClock::time_point deadline) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (deadline >= m_next) return;
      m_next = deadline;
    }
    m_cv.notify_one();
  }

 private:
  TimeoutSweeper() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_next == SteadyClock::time_point::max()) {
        m_cv.wait(lock);
      } else {
        m_cv.wait_until(lock, m_next);
      }
      const auto now = SteadyClock::now();
      if (now < m_next) continue;
      std::vector<std::weak_ptr<ProtoBufManager>> managers = m_managers;
      m_next = SteadyClock::time_point::max();
      lock.unlock();
      auto next = SteadyClock::time_point::max();
      size_t gone = 0;
      for (auto& weak : managers) {
        if (auto m = weak.lock()) {
          next = std::min(next, m->checkTimeout(now));
        } else {
          ++gone;
        }
      }
      lock.lock();
      m_next = std::min(m_next, next);
      if (gone > 0) {
        m_managers.erase(std::remove_if(m_managers.begin(), m_managers.end(),
                                        [](const std::weak_ptr<ProtoBufManager>& w) { return w.expired(); }),
                         m_managers.end());
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::weak_ptr<ProtoBufManager>> m_managers;
  SteadyClock::time_point m_next = SteadyClock::time_point::max();
};
}  // namespace

void ProtoBufManager::installPending(int32_t requestType, ResponseBlock block, double timeoutSeconds,
                                     std::shared_ptr<const AnswerDecoder> decoder) {
  const auto deadline = timeoutSeconds > 0
                            ? SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(timeoutSeconds * 1e6))
                            : SteadyClock::time_point::max();
  bool watch = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending = Pending{++m_nextPendingId, requestType, std::move(block), deadline, std::move(decoder)};
    watch = !m_watched && timeoutSeconds > 0;
    if (watch) m_watched = true;
  }
  if (timeoutSeconds <= 0) return;
  if (watch) TimeoutSweeper::shared().watch(weak_from_this());
  TimeoutSweeper::shared().armed(deadline);
}

SteadyClock::time_point ProtoBufManager::checkTimeout(SteadyClock::time_point now) {
  uint64_t id = 0;
  int32_t requestType = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pending.block) return SteadyClock::time_point::max();
    if (m_pending.deadline > now) return m_pending.deadline;
    id = m_pending.id;
    requestType = m_pending.requestType;
  }
  // Only this request times out: an answer (and a newer request) may come meanwhile. A late
  // answer must not become the answer of the next request: the socket is closed (and so leaves
  // the pool) before it is freed.
  std::weak_ptr<ProtoBufManager> weak = weak_from_this();
  m_queue->async([weak, id, requestType] {
    auto self = weak.lock();
    if (self && self->completePendingIf(id, ProtoError::make(ProtoErrorCode::Timeout, "no answer in time")))
      VLLOG_ERROR(VLLogProtocol, "request %d got no answer in time", requestType);
  });
  return SteadyClock::time_point::max();
}

bool ProtoBufManager::completePendingIf(uint64_t id, const ProtoError& error) {
  ResponseBlock block;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending.id != id || !m_pending.block) return false;
    block = std::move(m_pending.block);
    m_pending = Pending{};
  }
  closePBSocketConnection();
  busySocket = false;
  ProtoBufImpl::sharedInstance().socketBecameFree();
  block(nullptr, 0, error);
  return true;
}

bool ProtoBufManager::sendPBCmdRequest(int32_t msgID, const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    VLLOG_DEBUG(VLLogProtocol, "probufMsg 消息创建失败");
    return false;
  }
  if (msgID != 202) VLLOG_DEBUG(VLLogProtocol, "send##MsgID:%d", msgID);
  ProBufMsg msg = frame::makeComputerMessage(msgID, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The plain request may carry a secret (the backup password of 208 and 228): its text is
  // wiped once the frame has its own copy, which the encryption wipes in turn.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  const std::shared_ptr<ProtoAuth> ctx = m_session->ctx;
  if (!ctx || SecAuth::sharedInstance().getCheckKey(ctx.get(), msg) != 0) {
    VLLOG_ERROR(VLLogProtocol, "frame %d not built", msgID);
    return false;
  }
  if (!m_socket || m_socket->isDisconnected()) return false;
  const int32_t command = commandCounter().fetch_add(1);
  m_socket->write(frame::encodeComputerFrame(msg), kFrameWriteTimeout);
  if (msgID == 202) {
    VLLOG_DEBUG(VLLogProtocol, "client-Heartbeat message without output！");
  } else {
    VLLOG_INFO(VLLogProtocol, "###sendmsgID:%d, seqID:%d", msgID, command);
  }
  return true;
}

void ProtoBufManager::completePending(const std::shared_ptr<google::protobuf::Message>& answer, int32_t typeId,
                                      const ProtoError& error) {
  ResponseBlock block;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    block = std::move(m_pending.block);
    m_pending = Pending{};
  }
  busySocket = false;
  ProtoBufImpl::sharedInstance().socketBecameFree();
  if (!block) return;
  if (t_blocksToQueue && !m_queue->isCurrent()) {
    m_queue->async([block = std::move(block), answer, typeId, error] { block(answer, typeId, error); });
    return;
  }
  block(answer, typeId, error);
}

void ProtoBufManager::runOnQueue(platform::Block work) {
  if (!m_queue->runIfIdle(work)) m_queue->async(std::move(work));
}

void ProtoBufManager::handleAnswer(ProBufMsg& msg) {
  const int32_t id = msg.msgID;
  const uint8_t* data = msg.pdata.data();
  const size_t len = msg.pdata.size();
  uint64_t pendingId = 0;
  std::shared_ptr<const AnswerDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    pendingId = m_pending.id;
    if (m_pending.block) decoder = m_pending.decoder;
  }
  int32_t typeId = id;
  std::shared_ptr<google::protobuf::Message> answer;
  ProtoError error;
  const bool decoded = decoder && (*decoder)(id, data, len, typeId);
  if (!decoded) {
    answer = messageregistry::newMessage(id);
    if (!answer) {
      error = ProtoError::make(ProtoErrorCode::Parse, "unknown answer class");
    } else {
      const bool parsed = answer->ParsePartialFromArray(data, static_cast<int>(len));
      if (id == 356) VLLOG_DEBUG(VLLogProtocol, "收到path响应:%s", messageregistry::describe(*answer).c_str());
      if (!parsed && isTwinAnswer(id)) {
        error = ProtoError::make(ProtoErrorCode::Parse, "cannot parse " + answer->GetDescriptor()->name());
        answer.reset();
      } else {
        typeId = messageregistry::typeIdOf(*answer);
      }
    }
  }
  ResponseBlock block;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Decoded for a request that closing the session has ended meanwhile: nobody's answer.
    if (decoded && (m_pending.id != pendingId || !m_pending.block)) return;
    block = std::move(m_pending.block);
    m_pending = Pending{};
  }
  busySocket = false;
  {
    // The next request in line goes out on this socket now, on this thread; a block that ends
    // meanwhile (a failed send) still runs on the request queue.
    BlocksToQueue toQueue;
    ProtoBufImpl::sharedInstance().socketBecameFree();
  }
  if (block) runOnQueue([block = std::move(block), answer = std::move(answer), typeId, error] {
    block(answer, typeId, error);
  });
}

void ProtoBufManager::failPending(const ProtoError& error) { completePending(nullptr, 0, error); }

void ProtoBufManager::releaseAfterNoReplySend() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending = Pending{};
  }
  busySocket = false;
  ProtoBufImpl::sharedInstance().socketBecameFree();
}

void ProtoBufManager::closePBSocketConnection() {
  if (m_socket && m_socket->isConnected()) {
    VLLOG_INFO(VLLogConnect, "pb ----closePBSocketConnection---");
    m_socket->close();
  }
}

void ProtoBufManager::parseReceivedData(std::vector<uint8_t> chunk) {
  m_splitter.append(std::move(chunk));
  for (;;) {
    const uint8_t* frame = nullptr;
    size_t length = 0;
    const auto st = m_splitter.next(frame, length);
    if (st == frame::SplitStatus::Frame) {
      parseMessageData(frame, length);
      continue;
    }
    if (st == frame::SplitStatus::Bad) {
      VLLOG_ERROR(VLLogProtocol, "unframeable bytes on a request socket; closing it");
      m_splitter.clear();
      closePBSocketConnection();
    }
    break;
  }
}

void ProtoBufManager::parseMessageData(const uint8_t* frame, size_t length) {
  // The socket's frame record is reused, so a large answer's payload goes into room kept from
  // the last one; a frame handled while another is (never expected) gets a record of its own.
  ProBufMsg own;
  const bool reuse = !m_frameInUse;
  ProBufMsg& msg = reuse ? m_frame : own;
  struct InUse {
    bool& flag;
    ProBufMsg& msg;
    bool active;
    ~InUse() {
      if (!active) return;
      flag = false;
      if (msg.pdata.capacity() > frame::FrameSplitter::kRetainedBytes) msg.pdata = std::vector<uint8_t>();
    }
  } inUse{m_frameInUse, msg, reuse};
  if (reuse) m_frameInUse = true;
  if (!frame::decodePhoneFrame(frame, length, msg)) return;
  if (msg.encrypted()) {
    const std::shared_ptr<ProtoAuth> ctx = m_session->ctx;
    if (!ctx || SecAuth::sharedInstance().decryptProtobufData(ctx.get(), msg) != 0) {
      // Undecryptable: the parse below fails on it.
      msg.pdata.assign(1, 0xFF);
      msg.msglength = 1;
    }
  }
  // An answer is parsed here and only its block goes to the request queue, unless frames of
  // this socket still wait there (they keep their order).
  if ((isTwinAnswer(msg.msgID) || isSchemaAnswer(msg.msgID)) && m_queuedFrames.load() == 0) {
    VLLOG_INFO(VLLogProtocol, "---reciveMsgID:%d", msg.msgID);
    handleAnswer(msg);
    return;
  }
  // Handshake steps, reports and other frames are handled on the request queue, in order.
  auto self = shared_from_this();
  auto queued = std::make_shared<ProBufMsg>(msg);
  ++m_queuedFrames;
  runOnQueue([self, queued] {
    self->parseResponse(*queued);
    --self->m_queuedFrames;
  });
}

void ProtoBufManager::parseResponse(ProBufMsg& msg) {
  // Keep this manager alive while the frame is handled (closing the session drops the pool).
  auto self = shared_from_this();
  const int32_t id = msg.msgID;
  if (id != 203) VLLOG_INFO(VLLogProtocol, "---reciveMsgID:%d", id);
  auto& center = platform::NotificationCenter::defaultCenter();
  const uint8_t* data = msg.pdata.data();
  const int len = static_cast<int>(msg.pdata.size());

  switch (id) {
    case 22: {
      message::GetAuthResponse resp;
      resp.ParsePartialFromArray(data, len);
      const uint64_t step = authTimes.load();
      // Settled before the step: the last step makes the socket usable, and a request placed
      // on it from then on is not this frame's to end.
      completePending(nullptr, 0, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "handshake answer"));
      if (step == 1) sendAuthTwo(resp.auth_key());
      else if (step == 2) authResponse2Data(resp.auth_key());
      return;
    }
    case 23:
      VLLOG_INFO(VLLogConnect, "protobufmanager:: MesType_AuthFailed_Response");
      VLLOG_INFO(VLLogConnect, "消息认证失败");
      center.post(kAUTH_CODE_VERIFY_FAILURE);
      completePending(nullptr, 0, ProtoError::make(ProtoErrorCode::SessionClosed, "authentication failed"));
      ProtoBufImpl::sharedInstance().closeConnection();
      return;
    case 72: {
      // The verify-code verdict holds nothing secret (a type and a yes or no).
      VLLOG_INFO(VLLogCommon, "probufMsg->pdata:%s",
                 QZCryptUtils::hexStringWithData(platform::ByteView(data, msg.pdata.size())).value_or("").c_str());
      message::ConnectAuthResponse resp;
      if (!resp.ParsePartialFromArray(data, len)) VLLOG_INFO(VLLogCommon, "ParsePartialFromArray error");
      const bool ok = resp.has_result() && resp.result();
      VLLOG_INFO(VLLogCommon, "验证码验证结果：%d", ok ? 1 : 0);
      completePending(nullptr, 0, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "verify-code answer"));
      if (ok) {
        firstProtobufAuth();
      } else {
        DeviceAuth::sharedInstance().setDevice(nullptr);
        {
          std::lock_guard<std::mutex> lock(m_session->mutex);
          m_session->refused = true;
        }
        m_session->cv.notify_all();
        center.post(kAUTH_CODE_VERIFY_FAILURE, platform::Value(),
                    platform::UserInfo{{"STATUS", platform::Value(std::string("0"))}});
      }
      return;
    }
    case 74:
      center.post(kAUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION);
      completePending(nullptr, 0, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "show-auth answer"));
      return;
    case 450: {
      message::LogReport report;
      report.ParsePartialFromArray(data, len);
      VLLOG_ERROR(VLLogProtocol, "LogReportFromPhone:%s", report.data().c_str());
      completePending(nullptr, 0, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "log report"));
      return;
    }
    default:
      break;
  }
  if (isTwinAnswer(id) || isSchemaAnswer(id)) {
    handleAnswer(msg);
    return;
  }
  // Any other frame ends the outstanding request without an answer.
  completePending(nullptr, id, ProtoError::make(ProtoErrorCode::UnexpectedAnswer, "message " + std::to_string(id)));
}

void ProtoBufManager::reportState(int state) {
  PBConnectBlock block;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    block = m_pbConnectBlock;
  }
  if (block) block(state, shared_from_this());
}

void ProtoBufManager::socketDidDisconnect(const platform::SocketErrorInfo& error) {
  std::function<void(const std::shared_ptr<ProtoBufManager>&)> onGone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return;
    m_gone = true;
    onGone = m_onGone;
  }
  VLLOG_INFO(VLLogCommon, "pb sock 断开 sock：%p, err:%s", static_cast<void*>(this), error.description.c_str());
  if (error.code == platform::SocketError::kClosed) {
    VLLOG_INFO(VLLogConnect, "pb服务器主动断开");
  } else if (!error) {
    VLLOG_INFO(VLLogConnect, "pb正常断开");
  } else {
    VLLOG_INFO(VLLogConnect, "pb服务器其他情况断开");
  }
  m_splitter.clear();
  {
    std::lock_guard<std::mutex> lock(m_session->mutex);
  }
  m_session->cv.notify_all();
  failPending(ProtoError::make(ProtoErrorCode::Disconnected, "the request socket dropped"));
  if (onGone) onGone(shared_from_this());

  bool hasBlock = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    hasBlock = static_cast<bool>(m_pbConnectBlock);
  }
  if (!hasBlock) return;
  auto device = DeviceAuth::sharedInstance().device();
  if (error.code == platform::SocketError::kClosed && device && device->isAdbShellWork()) {
    reportState(PBConnectAdbKill);
    return;
  }
  if (!device) {
    VLLOG_INFO(VLLogConnect, "手动断开 忽略判断");
    return;
  }
  const bool killed = device->bridgePortKilled();
  VLLOG_INFO(VLLogConnect, "portADBPortKilledStatuss=%d", killed ? 1 : 0);
  if (killed) {
    reportState(PBConnectAdbKill);
    return;
  }
  auto self = shared_from_this();
  platform::globalQueue(platform::kQueuePriorityBackground)->async([self, device] {
    if (!device->checkApkServiceStart()) {
      if (DeviceAuth::sharedInstance().device()) self->reportState(PBConnectServiceStopped);
      return;
    }
    if (DeviceAuth::sharedInstance().device() && device->isAdbShellWork()) {
      VLLOG_INFO(VLLogConnect, "pb socket dropped while the link works");
      return;
    }
    self->reportState(PBConnectLost);
  });
}

// ---------------------------------------------------------------- authorization

void ProtoBufManager::startVerifyCodeVerify() {
  VLLOG_INFO(VLLogCommon, "start verify Code connect");
  const VerifyCodeProofTexts texts = DeviceAuth::sharedInstance().proofTexts();
  message::ConnectAuthRequest req;
  req.set_salt(texts.salt);
  req.set_result(texts.result);
  req.set_pc_name(texts.pcName);
  sendPBCmdRequest(71, req);
}

void ProtoBufManager::firstProtobufAuth() {
  VLLOG_INFO(VLLogCommon, "开始第一次ProtobufAuth");
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(m_session->mutex);
    already = m_session->authpass;
  }
  if (already) {
    reportState(PBConnectAuthed);
    return;
  }
  uint8_t buf[260] = {};
  int32_t len = 0;
  SecAuth::sharedInstance().getPCRequest1Data(m_session->ctx.get(), buf, &len, sizeof buf);
  message::GetAuthRequest req;
  req.set_data(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  authTimes = 1;
  sendPBCmdRequest(21, req);
}

void ProtoBufManager::sendAuthTwo(const std::string& authKey) {
  VLLOG_INFO(VLLogCommon, "开始第二次ProtobufAuth");
  uint8_t buf[260] = {};
  int32_t len = 0;
  if (SecAuth::sharedInstance().getPCRequest2Data(m_session->ctx.get(), reinterpret_cast<const uint8_t*>(authKey.data()),
                                                  static_cast<int32_t>(authKey.size()), buf, &len, sizeof buf) != 0)
    len = 0;
  VLLOG_DEBUG(VLLogCommon, "第一次认证成功");
  message::GetAuthRequest req;
  req.set_data(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  OPENSSL_cleanse(buf, sizeof buf);
  authTimes = 2;
  sendPBCmdRequest(21, req);
}

void ProtoBufManager::authResponse2Data(const std::string& authKey) {
  if (SecAuth::sharedInstance().getPCResponse2Data(m_session->ctx.get(), reinterpret_cast<const uint8_t*>(authKey.data()),
                                                   static_cast<int32_t>(authKey.size())) != 0)
    return;
  VLLOG_DEBUG(VLLogProtocol, "第二次认证成功");
  commandCounter() = 1;
  {
    std::lock_guard<std::mutex> lock(m_session->mutex);
    m_session->authpass = true;
  }
  m_session->cv.notify_all();
  reportState(PBConnectAuthed);
}
