/*
 * Wraps one platform asynchronous TCP connection so that a thread can set it up with blocking
 * calls and then leave it to callback-driven reading. The socketDid... handlers publish flags,
 * chunks and write results under m_mutex and signal m_cv, where connect, readChunk and
 * writeAndWait wait. The order is connect once, then chunk reads and writes for the handshake and
 * the mark, then startReading, which first hands over chunks nobody has read yet. Owner callbacks
 * run with m_mutex released, so they may call into the socket again.
 */
#include "protocol/net/ServiceSocket.h"

#include <chrono>

#include "Utils/VLLog.h"

using platform::SocketErrorInfo;

std::shared_ptr<ServiceSocket> ServiceSocket::create() {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because connect passes weak_from_this() to the platform socket.
  return std::shared_ptr<ServiceSocket>(new ServiceSocket());
}

ServiceSocket::~ServiceSocket() {
  if (m_sock) m_sock->disconnect();
}

bool ServiceSocket::connect(const std::string& host, uint16_t port, double timeoutSeconds) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_sock is never reset, so an object connects at most once: a second call returns false even
    // after a disconnect, and a new attempt needs a new object.
    if (m_sock) return false;
    m_sock = platform::AsyncSocket::create(weak_from_this());
  }
  if (!m_sock->connectToHost(host, port, timeoutSeconds)) return false;
  std::unique_lock<std::mutex> lock(m_mutex);
  // A time-out of zero or less waits 30 s here; 2.5 becomes 2500 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>((timeoutSeconds > 0 ? timeoutSeconds : 30) * 1000));
  m_cv.wait_until(lock, deadline, [&] { return m_connected || m_disconnected; });
  if (!m_connected && !m_disconnected) {
    // close() takes m_mutex itself, and the mutex is not recursive.
    lock.unlock();
    close();
    return false;
  }
  // The connection can come up and drop again before this thread wakes, so both flags count.
  return m_connected && !m_disconnected;
}

void ServiceSocket::recycle(std::vector<uint8_t> buffer) {
  if (m_sock) m_sock->recycleBuffer(std::move(buffer));
}

int ServiceSocket::duplicateDescriptor() {
  std::shared_ptr<platform::AsyncSocket> sock;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bytes already buffered here, or about to be taken by a queued read, would be missing for a
    // reader of the duplicate, so both cases are refused.
    if (m_disconnected || m_readsOut > 0 || !m_chunks.empty()) return -1;
    sock = m_sock;
  }
  return sock ? sock->duplicateDescriptor() : -1;
}

bool ServiceSocket::releaseDescriptor() {
  std::shared_ptr<platform::AsyncSocket> sock;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_disconnected || m_readsOut > 0 || !m_chunks.empty()) return false;
    sock = m_sock;
  }
  return sock && sock->releaseDescriptor();
}

std::optional<std::vector<uint8_t>> ServiceSocket::readChunk(double timeoutSeconds, size_t maxLength, bool readAhead) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto issueRead = [&] {
    // The read is counted before the lock is released, so an answer that arrives at once finds the
    // count already raised. The lock must be open during readData because the read callback takes
    // it.
    ++m_readsOut;
    auto sock = m_sock;
    lock.unlock();
    sock->readData(timeoutSeconds, kTagHandshakeRead, maxLength);
    lock.lock();
  };
  // With read-ahead, one more read stays queued while the caller handles a chunk, so the
  // connection is read meanwhile.
  auto wantMore = [&] { return readAhead && !m_disconnected && m_sock && m_readsOut + m_chunks.size() < 2; };
  if (m_chunks.empty() && m_readsOut == 0) {
    if (m_disconnected || !m_sock) return std::nullopt;
    issueRead();
  }
  if (wantMore()) issueRead();
  // This wait has no deadline of its own: a read that times out closes the socket, and the
  // disconnect callback ends the wait.
  m_cv.wait(lock, [&] { return !m_chunks.empty() || m_disconnected; });
  // Chunks that arrived before a disconnect are still handed out; nullopt comes only once the
  // queue is empty.
  if (m_chunks.empty()) return std::nullopt;
  auto c = std::move(m_chunks.front());
  m_chunks.pop_front();
  // With read-ahead, an idle socket starts with two reads. When one is answered, one read is out
  // and one chunk is queued; taking the chunk leaves a sum of 1, so another read goes out here.
  if (wantMore()) issueRead();
  return c;
}

bool ServiceSocket::writeAndWait(std::vector<uint8_t> data, double timeoutSeconds) {
  // The result is shared with the callback. It is set by the completed write, by a disconnect, or
  // at once by write() when the socket is already closed.
  auto done = std::make_shared<std::optional<bool>>();
  write(std::move(data), timeoutSeconds, [this, done](bool ok) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *done = ok;
    m_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [&] { return done->has_value(); });
  return **done;
}

void ServiceSocket::startReading(DataHandler onData, DisconnectHandler onDisconnect) {
  std::vector<std::vector<uint8_t>> early;
  bool alreadyClosed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Switching the mode and reading m_disconnected under one lock decides who reports the end: a
    // disconnect seen here is reported below, a later one by socketDidDisconnect.
    m_frameMode = true;
    m_onData = std::move(onData);
    m_onDisconnect = std::move(onDisconnect);
    while (!m_chunks.empty()) {
      early.push_back(std::move(m_chunks.front()));
      m_chunks.pop_front();
    }
    alreadyClosed = m_disconnected;
  }
  // Left-over chunks go out on the calling thread before the first frame read is queued, so
  // frame-mode data cannot overtake them.
  for (auto& c : early) m_onData(std::move(c));
  if (alreadyClosed) {
    DisconnectHandler h;
    SocketErrorInfo err;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      h = std::move(m_onDisconnect);
      m_onDisconnect = nullptr;
      err = m_error;
    }
    if (h) h(err);
    return;
  }
  if (m_sock) m_sock->readData(-1, kTagFrameRead);
}

void ServiceSocket::write(std::vector<uint8_t> data, double timeoutSeconds) {
  write(std::move(data), timeoutSeconds, nullptr);
}

void ServiceSocket::write(std::vector<uint8_t> data, double timeoutSeconds, std::function<void(bool)> done) {
  std::function<void(bool)> failNow;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sock || m_disconnected) {
      failNow = std::move(done);
    } else {
      const long serial = ++m_writeSerial;
      // An empty callback is queued too, because socketDidWriteData removes one entry for each
      // completed write. Skipping it would give a later write's callback to this one. The entry is
      // in place before writeData, so a fast completion finds it.
      m_writeCallbacks.emplace_back(serial, std::move(done));
    }
  }
  if (failNow) {
    failNow(false);
    return;
  }
  m_sock->writeData(std::move(data), timeoutSeconds, kTagFrameWrite);
}

void ServiceSocket::close() {
  std::shared_ptr<platform::AsyncSocket> s;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    s = m_sock;
    m_closing = true;  // no longer offered for use, even before the close is reported
  }
  if (s) s->disconnect();
}

bool ServiceSocket::isConnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connected && !m_disconnected && !m_closing;
}

bool ServiceSocket::isDisconnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_disconnected || !m_sock;
}

SocketErrorInfo ServiceSocket::disconnectError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

void ServiceSocket::socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connected = true;
  m_cv.notify_all();
}

void ServiceSocket::socketDidReadData(platform::AsyncSocket& sock, std::vector<uint8_t> data, long tag) {
  DataHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_frameMode || tag != kTagFrameRead) {
      if (m_readsOut > 0) --m_readsOut;
      m_chunks.push_back(std::move(data));
      m_cv.notify_all();
      return;
    }
    handler = m_onData;
  }
  // The next read is queued only after the handler returns, so a slow owner holds back reading and
  // gets one chunk at a time.
  if (handler) handler(std::move(data));
  sock.readData(-1, kTagFrameRead);
}

void ServiceSocket::socketDidWriteData(platform::AsyncSocket&, long) {
  std::function<void(bool)> cb;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_writesDone;
    if (!m_writeCallbacks.empty()) {
      cb = std::move(m_writeCallbacks.front().second);
      m_writeCallbacks.pop_front();
    }
  }
  if (cb) cb(true);
}

void ServiceSocket::socketDidDisconnect(platform::AsyncSocket&, const SocketErrorInfo& error) {
  DisconnectHandler handler;
  std::deque<std::pair<long, std::function<void(bool)>>> pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_disconnected) return;
    m_disconnected = true;
    m_error = error;
    pending.swap(m_writeCallbacks);
    if (m_frameMode) {
      handler = std::move(m_onDisconnect);
      m_onDisconnect = nullptr;
    }
    m_cv.notify_all();
  }
  // These run after m_mutex is released, since the callback of writeAndWait locks it.
  for (auto& p : pending)
    if (p.second) p.second(false);
  if (handler) handler(error);
}

namespace servicesocket {

bool checkSockMarkOk(const std::vector<uint8_t>& answer) {
  static const std::string ok = kMarkOk;
  return answer.size() == ok.size() && std::equal(answer.begin(), answer.end(), ok.begin());
}

int vdbHandshake(ServiceSocket& sock, const std::function<std::string(const std::string&)>& commandKey,
                 double challengeTimeout, double writeTimeout, double replyTimeout,
                 const std::function<void(const std::vector<uint8_t>&)>& onRead) {
  auto challenge = sock.readChunk(challengeTimeout);
  if (challenge && onRead) onRead(*challenge);
  if (!challenge || challenge->empty()) return -1;
  const std::string text(challenge->begin(), challenge->end());
  const std::string key = commandKey ? commandKey(text) : std::string();
  const std::string answer = text + key;
  if (!sock.writeAndWait(std::vector<uint8_t>(answer.begin(), answer.end()), writeTimeout)) return -1;
  auto reply = sock.readChunk(replyTimeout);
  if (reply && onRead) onRead(*reply);
  if (!reply || reply->empty()) return -1;
  const std::string r(reply->begin(), reply->end());
  // Only this text refuses; any other non-empty reply counts as accepted.
  if (r.find("VDB AUTHENTICEXABORT") != std::string::npos) return -1;
  return 0;
}

bool markSocket(ServiceSocket& sock, const std::string& command, double timeoutSeconds,
                std::optional<std::vector<uint8_t>>* answer) {
  // Cleared first, so that after a false return an empty value means no answer came and a filled
  // one means the answer was not the acceptance.
  if (answer) answer->reset();
  if (!sock.writeAndWait(std::vector<uint8_t>(command.begin(), command.end()), timeoutSeconds)) return false;
  auto reply = sock.readChunk(timeoutSeconds);
  if (!reply) return false;
  const bool ok = checkSockMarkOk(*reply);
  if (answer) *answer = std::move(reply);
  return ok;
}

}  // namespace servicesocket
