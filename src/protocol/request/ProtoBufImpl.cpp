/*
 * Sends protobuf requests to the phone over a pool of at most five sockets that share one
 * authenticated session, each socket carrying one request at a time. Opening a session
 * authenticates a first socket; others are opened when requests need them. sendGPBRequest tries a
 * free socket, then the waiting line, then a worker that opens or waits for a socket.
 * socketBecameFree and removeFromPool keep the line moving, and closePool ends it together with
 * the session. m_poolMutex guards the pool, the line and m_session; where the session's mutex is
 * needed as well, m_poolMutex is taken first.
 */
#include "protocol/request/ProtoBufImpl.h"

#include <google/protobuf/message.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "Utils/VLLog.h"
#include "platform/dispatch.h"
#include "protocol/DeviceAuth.h"
#include "protocol/MessageRegistry.h"
#include "protocol/security/SecAuth.h"

namespace {
// Sockets still being prepared (m_creating) count towards this limit in waitInLine and
// acquireSocket: with three in the pool and two on the way, a further request waits instead of
// opening a sixth.
constexpr size_t kMaxSockets = 5;

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool isSlowMessageId(int32_t id) {
  switch (id) {
    case 34: case 206: case 208: case 215: case 228: case 353: case 551: case 578:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Because the instance is never destroyed, the queued tasks and socket callbacks in this class may
// capture this without keeping it alive.
ProtoBufImpl& ProtoBufImpl::sharedInstance() {
  static ProtoBufImpl* instance = new ProtoBufImpl();  // lives until the process ends
  return *instance;
}

std::shared_ptr<ProtocolDevice> ProtoBufImpl::getAuthDeviceSN() { return DeviceAuth::sharedInstance().device(); }

void ProtoBufImpl::deviceLeaveDealAuth() { DeviceAuth::sharedInstance().setDevice(nullptr); }

// sendOnSocket completes these ids as soon as the frame is handed over, since no answer will end
// them.
bool ProtoBufImpl::isNoReplyMessageId(int32_t typeId) {
  switch (typeId) {
    case 549: case 556: case 560: case 563: case 570: case 573: case 584: case 585:
      return true;
    default:
      return false;
  }
}

void ProtoBufImpl::setRequestTimeouts(double normalSeconds, double slowSeconds) {
  m_normalTimeout = normalSeconds;
  m_slowTimeout = slowSeconds;
}

// This is the time-out installed with the request for its answer. Waiting for a free socket uses
// m_normalTimeout for every id, slow ones included.
double ProtoBufImpl::timeoutFor(int32_t typeId) const {
  return isSlowMessageId(typeId) ? m_slowTimeout.load() : m_normalTimeout.load();
}

bool ProtoBufImpl::authpass() const {
  std::shared_ptr<SessionState> s;
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    s = m_session;
  }
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->authpass && !s->closed;
}

size_t ProtoBufImpl::poolSize() const {
  std::lock_guard<std::mutex> lock(m_poolMutex);
  return m_pool.size();
}

// Callers copy the block under m_blockMutex and run it after unlocking, so the block may replace
// itself, and a call already under way keeps the old one.
void ProtoBufImpl::setBeginHeartBeatSocket(std::function<void(int)> block) {
  std::lock_guard<std::mutex> lock(m_blockMutex);
  m_beginHeartBeatSocket = std::move(block);
}

void ProtoBufImpl::socketBecameFree() {
  // The first request in line takes the freed socket here, on this thread. Otherwise one freed
  // socket serves one waiting thread: wake just one (a waiter that leaves without taking a
  // socket passes the wake-up on).
  serveWaiting();
  { std::lock_guard<std::mutex> lock(m_poolMutex); }
  // The empty lock above closes a gap: a waiter that has just found no free socket still holds
  // m_poolMutex until it sleeps on m_poolCv. Passing through the mutex first means this wake-up
  // cannot fall between its check and its sleep.
  m_poolCv.notify_one();
}

// Returns false when the caller should look for a socket itself: there is no session, the pool has
// room for another socket, or one is free. Once somebody is in line, a new request joins at the
// back without these checks.
bool ProtoBufImpl::waitInLine(const MessagePtr& message, int32_t typeId, const ResponseBlock& block) {
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (m_waiting.empty()) {
      // Only when every socket the pool may hold is there and none is free.
      if (!m_session || m_pool.size() + static_cast<size_t>(m_creating) < kMaxSockets) return false;
      for (const auto& m : m_pool) {
        if (!m->busySocket && m->isConnected()) return false;
      }
    }
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(m_normalTimeout.load() * 1000));
    m_waiting.push_back({message, typeId, loggedBlock(message, typeId, block), block,
                         std::chrono::steady_clock::now() + wait});
    // One timer serves the whole line. Only a request that finds none armed starts it;
    // expireWaiting re-arms it for the earliest deadline left.
    arm = !m_expiryArmed;
    m_expiryArmed = true;
  }
  if (arm) {
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(m_normalTimeout.load() * 1000));
    platform::globalQueue(platform::kQueuePriorityHigh)->after(wait, [this] { expireWaiting(); });
  }
  // A socket may have freed meanwhile.
  serveWaiting();
  return true;
}

void ProtoBufImpl::serveWaiting() {
  // A send that fails frees its socket again, which comes back here: the outer loop serves on.
  static thread_local bool serving = false;
  if (serving) return;
  serving = true;
  for (;;) {
    std::shared_ptr<ProtoBufManager> manager;
    WaitingRequest next;
    {
      std::lock_guard<std::mutex> lock(m_poolMutex);
      if (m_waiting.empty()) break;
      // The front entry is only looked at until a socket is found. takeFreeSocketLocked moves the
      // logged block out only on success, so a request that stays in line keeps it.
      manager = takeFreeSocketLocked(m_waiting.front().typeId, m_waiting.front().logged, nullptr);
      if (!manager) break;
      next = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    // Sent with m_poolMutex released, because a failed send frees the socket and comes back to
    // serveWaiting, which locks it.
    sendOnSocket(manager, *next.message, next.typeId, next.block);
  }
  serving = false;
}

void ProtoBufImpl::expireWaiting() {
  std::deque<WaitingRequest> expired;
  bool rearm = false;
  auto earliest = std::chrono::steady_clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    const auto now = std::chrono::steady_clock::now();
    // The whole line is scanned because deadlines need not be in order: a request queued at 0 s
    // with a 30 s wait expires at 30 s, but if the time-out is then set to 5 s, one queued at 1 s
    // expires at 6 s.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(*it));
        it = m_waiting.erase(it);
      } else {
        earliest = std::min(earliest, it->deadline);
        ++it;
      }
    }
    rearm = !m_waiting.empty();
    m_expiryArmed = rearm;
  }
  if (rearm) {
    platform::globalQueue(platform::kQueuePriorityHigh)
        ->after(earliest - std::chrono::steady_clock::now(), [this] { expireWaiting(); });
  }
  if (!expired.empty()) VLLOG_ERROR(VLLogProtocol, "no request socket became free in time");
  failWaiting(std::move(expired), ProtoError::make(ProtoErrorCode::NoSocket, "no request socket"));
}

// Blocks run later on the request queue, not on the calling thread, and get type id 0 with a null
// answer.
void ProtoBufImpl::failWaiting(std::deque<WaitingRequest> waiting, const ProtoError& error) {
  for (auto& w : waiting) {
    if (w.block) ProtoBufManager::requestQueue()->async([block = std::move(w.block), error] { block(nullptr, 0, error); });
  }
}

void ProtoBufImpl::removeFromPool(const std::shared_ptr<ProtoBufManager>& manager) {
  std::deque<WaitingRequest> waiting;
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_pool.erase(std::remove(m_pool.begin(), m_pool.end(), manager), m_pool.end());
    // The whole line is taken out, since its requests were waiting for sockets of a full pool.
    // Left there, they could sit until they expire although a new socket may now be opened.
    waiting.swap(m_waiting);
  }
  m_poolCv.notify_all();
  // The pool has room again: the requests in line look for (or open) a socket as any other.
  for (auto& w : waiting) {
    platform::globalQueue(platform::kQueuePriorityHigh)->async(
        [this, message = std::move(w.message), typeId = w.typeId, block = std::move(w.block)] {
          // This starts afresh, with a new deadline in acquireSocket; time already spent in line
          // is not deducted.
          getSocketSendGPBMsg(message, typeId, block);
        });
  }
}

// The pool and the line are emptied under the lock first, so no request can pick up one of these
// sockets while they are being closed. m_session stays set, but its closed flag makes
// takeFreeSocketLocked report the session as gone, which ends threads waiting in acquireSocket.
void ProtoBufImpl::closePool(const ProtoError& reason) {
  std::vector<std::shared_ptr<ProtoBufManager>> pool;
  std::shared_ptr<SessionState> session;
  std::deque<WaitingRequest> waiting;
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    pool.swap(m_pool);
    waiting.swap(m_waiting);
    session = m_session;
  }
  failWaiting(std::move(waiting), reason);
  if (session) {
    {
      std::lock_guard<std::mutex> lock(session->mutex);
      session->closed = true;
      session->authpass = false;
    }
    session->cv.notify_all();
  }
  m_poolCv.notify_all();
  for (auto& m : pool) {
    // The request under way is failed with the reason before the connection is closed, so that the
    // close does not get to report its own error first.
    m->failPending(reason);
    m->closePBSocketConnection();
    m->busySocket = false;
    m->authSocket = false;
  }
}

// Despite the name, one socket is opened here; acquireSocket adds the others up to kMaxSockets as
// requests need them. The work runs on a global queue, so the call returns before authentication
// is finished.
void ProtoBufImpl::openFiveSocketWithDevice(const std::shared_ptr<ProtocolDevice>& device) {
  if (!device) {
    VLLOG_INFO(VLLogConnect, "the connected device does not exist");
    return;
  }
  // A session that still runs is closed first: its sockets and requests end here.
  closePool(ProtoError::make(ProtoErrorCode::SessionClosed, "a new session started"));
  auto session = std::make_shared<SessionState>();
  session->ctx = ProtoAuth::create();
  SecAuth::sharedInstance().authReset(session->ctx.get());
  session->device = device;
  DeviceAuth::sharedInstance().setDevice(device);
  DeviceAuth::sharedInstance().setProtoAuth(session->ctx);
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_session = session;
    m_pool.clear();
  }
  auto first = ProtoBufManager::create(session);
  platform::globalQueue()->async([this, session, first, device] {
    nameThread("socket auth thread");
    // The state handler must be in place before the socket is prepared, because the authenticated
    // state is reported during that step and is what normally puts the socket in the pool.
    handleConnectBlockWithManager(first);
    const bool ok = first->makeSocketAvailableWithDevice(device, true);
    // Normally the socket joined the pool when it reported the session authenticated.
    bool added = false;
    if (ok) {
      joinPool(first);
      // joinPool also returns false for a socket that is already a member, so membership is looked
      // up instead of trusting its result.
      std::lock_guard<std::mutex> lock(m_poolMutex);
      added = std::find(m_pool.begin(), m_pool.end(), first) != m_pool.end();
    }
    if (!added) {
      VLLOG_ERROR(VLLogConnect, "authentication of the first socket failed");
      first->closePBSocketConnection();
    }
  });
}

bool ProtoBufImpl::joinPool(const std::shared_ptr<ProtoBufManager>& manager) {
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    auto session = manager->session();
    // A socket that finishes authenticating after a newer session has started belongs to the old
    // one and is refused.
    if (!session || m_session != session) return false;
    {
      std::lock_guard<std::mutex> sl(session->mutex);
      if (session->closed) return false;
    }
    if (std::find(m_pool.begin(), m_pool.end(), manager) != m_pool.end()) return false;
    if (m_pool.size() >= kMaxSockets || !manager->isConnected()) return false;
    // Set only once the socket is accepted, so that a refused socket does not trigger
    // removeFromPool and scatter the waiting line.
    manager->setOnGone([this](const std::shared_ptr<ProtoBufManager>& m) { removeFromPool(m); });
    m_pool.push_back(manager);
  }
  m_poolCv.notify_all();
  return true;
}

void ProtoBufImpl::closeConnection() {
  if (auto device = DeviceAuth::sharedInstance().device()) device->setConnectIsSuccess(false);
  DeviceAuth::sharedInstance().setDevice(nullptr);
  VLLOG_INFO(VLLogConnect, "closing all request sockets");
  std::shared_ptr<SessionState> closing;
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    closing = m_session;
  }
  closePool(ProtoError::make(ProtoErrorCode::SessionClosed, "the session was closed"));
  // The closed session is let go (unless a new one already took its place): its security
  // context, and with it the session keys, is wiped once its last socket lets go of it.
  {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (m_session == closing) m_session.reset();
  }
  closing.reset();
  DeviceAuth::sharedInstance().setProtoAuth(nullptr);
  std::function<void(int)> block;
  {
    std::lock_guard<std::mutex> lock(m_blockMutex);
    block = m_beginHeartBeatSocket;
  }
  // The observer is told last, with no lock held and the old session already released, so it can
  // start a new session from this call.
  if (block) block(PBConnectLost);
}

void ProtoBufImpl::handleConnectBlockWithManager(const std::shared_ptr<ProtoBufManager>& manager) {
  manager->setPbConnectBlock([this](int state, const std::shared_ptr<ProtoBufManager>& m) {
    VLLOG_INFO(VLLogConnect, "socket authentication state %d", state);
    std::function<void(int)> block;
    {
      std::lock_guard<std::mutex> lock(m_blockMutex);
      block = m_beginHeartBeatSocket;
    }
    switch (state) {
      case PBConnectAdbKill: {
        bool expected = false;
        // The flag lets only the first report through when several arrive; it stays set until the
        // next successful authentication clears it.
        if (!m_adbKilled.compare_exchange_strong(expected, true)) {
          VLLOG_INFO(VLLogConnect, "bridge kill already reported");
          return;
        }
        auto device = DeviceAuth::sharedInstance().device();
        if (device) platform::globalQueue(platform::kQueuePriorityBackground)->async([device] { device->restartBridgeAndReconnect(); });
        return;
      }
      case PBConnectServiceStopped: {
        bool expected = false;
        if (!m_isAlreadyNotifyApkStop.compare_exchange_strong(expected, true)) {
          VLLOG_INFO(VLLogConnect, "phone app stopped (already reported)");
          return;
        }
        // closeConnection reports PBConnectLost to the installed block itself, so an observer
        // hears of the loss first and then of the stopped service.
        closeConnection();
        if (block) block(PBConnectServiceStopped);
        return;
      }
      case PBConnectAuthed:
        VLLOG_INFO(VLLogConnect, "phone app authorization succeeded");
        m->authSocket = true;
        // The session's first socket is usable for requests before anyone hears of it.
        joinPool(m);
        // Both flags are cleared so that a bridge kill or an app stop during the new session is
        // reported again.
        m_adbKilled = false;
        m_isAlreadyNotifyApkStop = false;
        if (block) block(PBConnectAuthed);
        return;
      default:
        VLLOG_INFO(VLLogConnect, "phone app authorization failed");
        m->authSocket = false;
        return;
    }
  });
}

// Opens a single socket outside the request pool: its session is not stored in m_session, so it
// takes no requests from the line and closePool does not touch it. The task holds the session and
// the device until the socket's work is done.
void ProtoBufImpl::openOneSocketForPullCorvaneApk(const std::shared_ptr<ProtocolDevice>& device) {
  if (!device) {
    VLLOG_DEBUG(VLLogConnect, "no device for the verify-code view");
    return;
  }
  DeviceAuth::sharedInstance().setDevice(device);
  auto session = std::make_shared<SessionState>();
  // An existing security context is shared as it is. Only a newly created one is reset, since a
  // reset would disturb a session that is using it.
  session->ctx = DeviceAuth::sharedInstance().protoAuth();
  if (!session->ctx) {
    session->ctx = ProtoAuth::create();
    SecAuth::sharedInstance().authReset(session->ctx.get());
  }
  session->device = device;
  platform::globalQueue()->async([session, device] {
    nameThread("socket pull corvane Apk thread");
    auto m = ProtoBufManager::create(session);
    m->makeOneSocketAvailabelWithDeviceForLPullCorvaneApk(device);
  });
}

// Returns a socket already marked busy with its request installed, or null when the session is
// gone, a new socket could not be prepared, or the wait ran out. It can block for long, so it must
// not run on the request queue, where the answers that free sockets are handled.
std::shared_ptr<ProtoBufManager> ProtoBufImpl::acquireSocket(int32_t typeId, ResponseBlock block,
                                                            std::shared_ptr<const AnswerDecoder> decoder) {
  const double timeout = timeoutFor(typeId);
  // Fixed once for the whole call, so repeated wake-ups that find no free socket do not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(m_normalTimeout.load() * 1000));
  std::unique_lock<std::mutex> lock(m_poolMutex);
  for (;;) {
    bool sessionGone = false;
    if (auto m = takeFreeSocketLocked(typeId, block, &sessionGone, decoder)) return m;
    if (sessionGone) return nullptr;
    auto session = m_session;
    if (m_pool.size() + static_cast<size_t>(m_creating) < kMaxSockets) {
      ++m_creating;
      // Connecting and authenticating take time, so other threads may use the pool meanwhile;
      // m_creating keeps the place reserved against other callers of acquireSocket.
      lock.unlock();
      auto m = ProtoBufManager::create(session);
      const bool ok = m->makeSocketAvailableWithDevice(session->device, false);
      lock.lock();
      --m_creating;
      // The state is checked again because it may have changed while unlocked. joinPool does not
      // count m_creating: with four sockets pooled and this one on the way, it can add the fifth,
      // and this one is then surplus and is closed.
      if (ok && m_session == session && !session->closed && m_pool.size() < kMaxSockets) {
        m->setOnGone([this](const std::shared_ptr<ProtoBufManager>& gone) { removeFromPool(gone); });
        m->busySocket = true;
        m->installPending(typeId, std::move(block), timeout, std::move(decoder));
        m_pool.push_back(m);
        return m;
      }
      m->closePBSocketConnection();
      if (!ok) {
        VLLOG_ERROR(VLLogProtocol, "no usable socket: preparing a new socket failed");
        return nullptr;
      }
      // The socket itself was fine but the session or the pool had changed, so the search starts
      // over with the current state.
      continue;
    }
    // No predicate is needed: after any wake-up, even a spurious one, the loop checks the session,
    // the free sockets and the room again.
    if (m_poolCv.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      m_poolCv.notify_one();  // a wake-up meant for this waiter goes to the next one
      VLLOG_ERROR(VLLogProtocol, "no request socket became free in time");
      return nullptr;
    }
  }
}

// The manager must come from acquireSocket or takeFreeSocketLocked, which installed the block that
// gets the answer. The block passed here serves only ids without a reply.
void ProtoBufImpl::sendOnSocket(const std::shared_ptr<ProtoBufManager>& manager, const Message& message,
                                int32_t typeId, const ResponseBlock& block) {
  if (!manager->sendPBCmdRequest(typeId, message)) {
    if (!manager->isConnected()) {
      manager->failPending(ProtoError::make(ProtoErrorCode::Disconnected, "the request socket dropped"));
    } else {
      manager->failPending(ProtoError::make(ProtoErrorCode::SendFailed, "the frame could not be sent"));
    }
    return;
  }
  if (isNoReplyMessageId(typeId)) {
    // The socket is released straight after sending, and the block gets a null answer with its own
    // type id and a default ProtoError.
    manager->releaseAfterNoReplySend();
    if (block) ProtoBufManager::requestQueue()->async([block, typeId] { block(nullptr, typeId, ProtoError{}); });
  }
}

ResponseBlock ProtoBufImpl::loggedBlock(const MessagePtr& message, int32_t typeId, const ResponseBlock& block) {
  // The twin path logs the request with its answer (without secrets). The full descriptions
  // are debug lines: they are not even built unless debug lines are written.
  return [typeId, message, block](const MessagePtr& answer, int32_t answerType, const ProtoError& error) {
    // Nothing is logged for these two ids, not even an error, but the block is still called. The
    // captured message keeps the request alive until then.
    if (typeId != 202 && typeId != 203) {
      VLLOG_DEBUG(VLLogProtocol, "sendMsgID:%d----sendRequest:%s", typeId, messageregistry::describe(*message).c_str());
      VLLOG_DEBUG(VLLogProtocol, "recivedMsg:%s----error:%s",
                  answer ? messageregistry::describe(*answer).c_str() : "(none)", error.text.c_str());
      if (error) VLLOG_INFO(VLLogProtocol, "sendMsgID:%d----error:%s", typeId, error.text.c_str());
    }
    if (block) block(answer, answerType, error);
  };
}

void ProtoBufImpl::getSocketSendGPBMsg(const MessagePtr& message, int32_t typeId, ResponseBlock block) {
  ResponseBlock logged = loggedBlock(message, typeId, block);
  std::shared_ptr<ProtoBufManager> manager;
  // Each attempt gets a copy of the logged block, because acquireSocket may consume the one it is
  // given. Each also has its own deadline: with a 10 s normal time-out, three attempts can wait
  // about 30 s for a socket.
  for (int attempt = 0; attempt < 3 && !manager; ++attempt) manager = acquireSocket(typeId, logged);
  if (!manager) {
    VLLOG_ERROR(VLLogProtocol, "no socket usable for message %d", typeId);
    if (block) ProtoBufManager::requestQueue()->async([block] { block(nullptr, 0, ProtoError::make(ProtoErrorCode::NoSocket, "no request socket")); });
    return;
  }
  sendOnSocket(manager, *message, typeId, block);
}

// The caller must hold m_poolMutex. Marking the socket busy and installing the request happen
// under that one lock, so two threads cannot take the same socket. block is moved from only when a
// socket is returned; otherwise the caller can still use it.
std::shared_ptr<ProtoBufManager> ProtoBufImpl::takeFreeSocketLocked(
    int32_t typeId, ResponseBlock& block, bool* sessionGone, const std::shared_ptr<const AnswerDecoder>& decoder) {
  auto session = m_session;
  bool gone = !session;
  if (session) {
    std::lock_guard<std::mutex> sl(session->mutex);
    gone = !session->authpass || session->closed;
  }
  if (sessionGone) *sessionGone = gone;
  if (gone) return nullptr;
  for (auto& m : m_pool) {
    if (!m->busySocket && m->isConnected()) {
      m->busySocket = true;
      m->installPending(typeId, std::move(block), timeoutFor(typeId), decoder);
      return m;
    }
  }
  return nullptr;
}

std::shared_ptr<ProtoBufManager> ProtoBufImpl::tryAcquireFreeSocket(int32_t typeId, ResponseBlock& block) {
  std::lock_guard<std::mutex> lock(m_poolMutex);
  return takeFreeSocketLocked(typeId, block, nullptr);
}

namespace {
// A request without a message still ends once: its block gets the error on the request queue.
void failWithoutMessage(const ResponseBlock& block) {
  VLLOG_ERROR(VLLogProtocol, "request without a message");
  if (block) {
    ProtoBufManager::requestQueue()->async(
        [block] { block(nullptr, 0, ProtoError::make(ProtoErrorCode::SendFailed, "no request message")); });
  }
}
}  // namespace

void ProtoBufImpl::sendGPBRequest(MessagePtr message, ResponseBlock block) {
  if (!message) return failWithoutMessage(block);
  const int32_t typeId = messageregistry::typeIdOf(*message);
  // A free socket is taken at once on the caller's thread (the send itself only queues the
  // frame); only a request that has to wait for one, or for a new socket, goes to a worker.
  {
    ResponseBlock logged = loggedBlock(message, typeId, block);
    if (auto manager = tryAcquireFreeSocket(typeId, logged)) {
      sendOnSocket(manager, *message, typeId, block);
      return;
    }
  }
  // All sockets busy: the request waits in line for the next one that frees.
  if (waitInLine(message, typeId, block)) return;
  platform::globalQueue(platform::kQueuePriorityHigh)->async([this, message, typeId, block] {
    getSocketSendGPBMsg(message, typeId, block);
  });
}

// Blocks the caller until a socket is found and the frame handed over, or the attempts fail, but
// not until the answer comes. That spreads out a caller that sends many requests in a row.
void ProtoBufImpl::sendRestoreGPBRequest(MessagePtr message, ResponseBlock block) {
  if (!message) return failWithoutMessage(block);
  const int32_t typeId = messageregistry::typeIdOf(*message);
  // Waiting on the request queue would hold up the answers that free sockets, so there the call
  // takes the path that does not block.
  if (ProtoBufManager::requestQueue()->isCurrent()) {
    sendGPBRequest(std::move(message), std::move(block));
    return;
  }
  auto queue = platform::createSerialQueue("com.corvane.sendRestoreGPBRequest");
  // Capturing by reference is fine because sync returns only after the task has run.
  queue->sync([&] { getSocketSendGPBMsg(message, typeId, block); });
}

// Unlike the other senders, this one installs the caller's block without the logging wrapper and
// passes on a decoder for the answer. True means only that the request was taken on: a failed
// send, or a missing socket after the hand-over to a worker, is reported through the block alone.
bool ProtoBufImpl::getSocketUsableWithMessage(MessagePtr message, int32_t typeId, ResponseBlock block,
                                              std::shared_ptr<const AnswerDecoder> decoder) {
  if (!message) {
    failWithoutMessage(block);
    return false;
  }
  if (ProtoBufManager::requestQueue()->isCurrent()) {
    // Waiting for a socket here would stall the answers that free sockets.
    platform::globalQueue(platform::kQueuePriorityHigh)->async([this, message, typeId, block, decoder] {
      getSocketUsableWithMessage(message, typeId, block, decoder);
    });
    return true;
  }
  // The block is passed as a copy, so it can still be given the error below when no socket is
  // found.
  auto manager = acquireSocket(typeId, block, std::move(decoder));
  if (!manager) {
    if (block) ProtoBufManager::requestQueue()->async([block] { block(nullptr, 0, ProtoError::make(ProtoErrorCode::NoSocket, "no request socket")); });
    return false;
  }
  sendOnSocket(manager, *message, typeId, block);
  return true;
}
