#include "devicelink/VLADBSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "Utils/VLDeviceNotifications.h"
#include "Utils/VLLog.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "platform/iovec_cursor.h"
#include "platform/notification_center.h"

namespace {

using Clock = VLADBSocket::Clock;

Clock::time_point deadlineAfter(double seconds) {
  if (seconds < 0) seconds = 0;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

thread_local std::optional<std::string> tlsThreadName;
std::atomic<long> unnamedCounter{0};

// Bytes kept unread before the reader pauses (flow control for large pulls), and the most one
// read takes from the connection.
constexpr size_t kReadAheadLimit = 2u << 20;
constexpr size_t kReadChunk = 1u << 20;

std::atomic<uint64_t> roundTripCount{0};
std::atomic<uint64_t> connectionCount{0};
std::atomic<uint64_t> pausesEndedByClose{0};
std::atomic<uint64_t> repliesEndedByClose{0};
std::atomic<uint64_t> releaseCount{0};
std::atomic<uint64_t> replyBytesTakenCount{0};

std::mutex liveMutex;
std::map<const VLADBSocket*, std::weak_ptr<VLADBSocket>>& liveSockets() {
  static auto* m = new std::map<const VLADBSocket*, std::weak_ptr<VLADBSocket>>();
  return *m;
}

}  // namespace

namespace VLThreadName {
std::optional<std::string> current() { return tlsThreadName; }
void set(const std::string& name) { tlsThreadName = name; }
std::string currentOrAssign() {
  if (!tlsThreadName) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "curThread_%ld", ++unnamedCounter);
    tlsThreadName = buf;
  }
  return *tlsThreadName;
}
}  // namespace VLThreadName

// ---------------------------------------------------------------------------------------------

VLSocketRegistry& VLSocketRegistry::shared() {
  static auto* r = new VLSocketRegistry();
  return *r;
}

void VLSocketRegistry::put(const std::string& key, const std::shared_ptr<VLADBSocket>& sock) {
  std::shared_ptr<VLADBSocket> old;  // released outside the lock
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    old = std::move(it->second);
    it->second = sock;
  } else {
    map_.emplace(key, sock);
  }
}

void VLSocketRegistry::removeIf(const std::string& key, const VLADBSocket* sock) {
  std::shared_ptr<VLADBSocket> old;
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && it->second.get() == sock) {
    old = std::move(it->second);
    map_.erase(it);
  }
}

std::shared_ptr<VLADBSocket> VLSocketRegistry::take(const std::string& key) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  auto s = std::move(it->second);
  map_.erase(it);
  return s;
}

std::shared_ptr<VLADBSocket> VLSocketRegistry::get(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

size_t VLSocketRegistry::count() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return map_.size();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<VLADBSocket> VLADBSocket::create() {
  // Every live bridge socket disconnects when the current phone is removed.
  static auto* pullOutObserver = new platform::ObserverToken(platform::NotificationCenter::defaultCenter().addObserver(
      kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [](const platform::Notification&) { disconnectAllLiveSockets(); }));
  (void)pullOutObserver;
  std::shared_ptr<VLADBSocket> s(new VLADBSocket());
  s->socketKey_ = VLThreadName::currentOrAssign();
  VLSocketRegistry::shared().put(s->socketKey_, s);
  VLLOG_INFO(VLLogBridge, "init:count=%d", static_cast<int>(VLSocketRegistry::shared().count()));
  {
    std::lock_guard<std::mutex> lk(liveMutex);
    liveSockets()[s.get()] = s;
  }
  return s;
}

VLADBSocket::~VLADBSocket() {
  {
    std::lock_guard<std::mutex> lk(liveMutex);
    liveSockets().erase(this);
  }
  if (sock_) sock_->disconnect();
  if (readFd_ >= 0) ::close(readFd_);
}

uint64_t VLADBSocket::roundTrips() { return roundTripCount.load(); }

uint64_t VLADBSocket::connectionsMade() { return connectionCount.load(); }
uint64_t VLADBSocket::releases() { return releaseCount.load(); }
uint64_t VLADBSocket::replyBytesTaken() { return replyBytesTakenCount.load(); }
VLADBSocket::CloseEndings VLADBSocket::closeEndings() {
  return {pausesEndedByClose.load(), repliesEndedByClose.load()};
}

void VLADBSocket::countRoundTrip() {
  if (!wroteSinceRead_) return;
  wroteSinceRead_ = false;
  ++roundTripCount;
}

void VLADBSocket::disconnectAllLiveSockets() {
  std::vector<std::shared_ptr<VLADBSocket>> all;
  {
    std::lock_guard<std::mutex> lk(liveMutex);
    for (auto& [p, w] : liveSockets()) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->disconnect();
}

bool VLADBSocket::waitLocked(std::unique_lock<std::mutex>& lk, double timeout) {
  auto deadline = deadlineAfter(timeout);
  while (!isCompleted_ && !isTimeout_) {
    if (torn_) {
      isTimeout_ = true;
      break;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !isCompleted_) {
      isTimeout_ = true;
    }
  }
  return isCompleted_ && !isTimeout_;
}

int32_t VLADBSocket::connectWithDelegateQueue(platform::SocketExecutor queue) {
  uint16_t port = static_cast<uint16_t>(VLDevice::sharedInstance()->devicePort());
  const double wait = VLBridgeSettings::shared().connectWait();
  std::unique_lock<std::mutex> lk(mutex_);
  if (torn_ || everConnected_) return -1;
  sock_ = platform::AsyncSocket::create(weak_from_this(), std::move(queue));
  isCompleted_ = false;
  isTimeout_ = false;
  isConnected_ = false;
  sock_->connectToHost("127.0.0.1", port, wait);
  waitLocked(lk, wait);
  if (isConnected_) return 0;
  return isTimeout_ ? -1000 : -1;
}

int32_t VLADBSocket::send(const std::string& text, const std::string* logText) {
  const std::string& shown = logText ? *logText : text;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    cmd_ = shown;
  }
  if (!shown.empty() && shown.find("device") == std::string::npos) {
    VLLOG_INFO(VLLogBridge, "adb/vdb:send---%s", shown.c_str());
  }
  return sendData(std::vector<uint8_t>(text.begin(), text.end()));
}

int32_t VLADBSocket::sendData(const std::vector<uint8_t>& bytes) {
  const uint64_t seq = queueData(bytes);
  if (seq == 0) return -1000;
  return waitWritten(seq, 5.0);
}

uint64_t VLADBSocket::queueData(std::vector<uint8_t> bytes) {
  std::shared_ptr<platform::AsyncSocket> sock;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (isConnected_ && sock_) {
      sock = sock_;
      seq = ++writeSeq_;
      wroteSinceRead_ = true;
    }
  }
  if (!sock) {
    VLLOG_ERROR(VLLogBridge, "failed not connect");
    return 0;
  }
  // Outside the lock: a write that goes out at once reports its completion on this thread.
  // Writes are numbered in the order they are handed to the socket: only this transfer's
  // thread writes.
  sock->writeData(std::move(bytes), 5.0, static_cast<long>(seq));
  return seq;
}

int32_t VLADBSocket::waitWritten(uint64_t seq, double timeout) {
  std::unique_lock<std::mutex> lk(mutex_);
  auto deadline = deadlineAfter(timeout);
  while (writeDone_ < seq && isConnected_ && !torn_) {
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  if (writeDone_ >= seq) return 0;
  bool connected = isConnected_ && !torn_;
  lk.unlock();
  if (connected) {
    VLLOG_ERROR(VLLogBridge, "failed timeout");
  } else {
    VLLOG_ERROR(VLLogBridge, "failed not connect");
  }
  return -1000;
}

void VLADBSocket::consume(size_t n) {
  head_ += n;
  if (head_ == inbuf_.size()) {
    // All read. The buffer keeps its size: it goes back to the socket whole when the next
    // chunk takes its place, and is read into again without being zero-filled first.
    return;
  }
  if (head_ > (1u << 20) && head_ > inbuf_.size() / 2) {
    // Drop the consumed front now and then, not on every read.
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void VLADBSocket::startReading() {
  if (!sock_ || !isConnected_ || readPending_ || callerReads_ || buffered() >= kReadAheadLimit) return;
  if (released_) sock_->reassignDescriptor();  // carried out before the read below
  released_ = false;
  releaseRefused_ = false;
  readPending_ = true;
  sock_->readData(0, 101, kReadChunk);
}

int32_t VLADBSocket::recv(std::vector<uint8_t>& out, size_t n, double timeout) {
  out.resize(n);
  int32_t rc = recvInto(out.data(), n, timeout);
  if (rc != 0) out.clear();
  return rc;
}

int32_t VLADBSocket::recvInto(uint8_t* dst, size_t n, double timeout, size_t* got) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (got) *got = 0;
  countRoundTrip();
  auto deadline = deadlineAfter(timeout);
  bool timedOut = false;
  // The reader is woken only once all n bytes are in (or the read-ahead is full), not by
  // every piece that arrives.
  wantBytes_ = std::min(std::max<size_t>(n, 1), kReadAheadLimit);
  while (buffered() < n) {
    if (torn_ || peerClosed_) {
      // Cut by us, or ended by the server with everything it sent already taken: the bytes
      // will never come.
      timedOut = true;
      break;
    }
    if (callerReads_ && !readPending_) {
      iovec piece{dst, n};
      if (readDirect(lk, &piece, 1, deadline, got)) {
        wantBytes_ = 1;
        return 0;
      }
      wantBytes_ = 1;
      std::string cmd = cmd_;
      lk.unlock();
      VLLOG_ERROR(VLLogBridge, "cmd = %s timeout", cmd.c_str());
      return -1;
    }
    startReading();
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && buffered() < n) {
      timedOut = true;
      break;
    }
  }
  wantBytes_ = 1;
  if (timedOut) {
    // What came stays buffered, unread.
    if (got) *got = std::min(n, buffered());
    std::string cmd = cmd_;
    lk.unlock();
    VLLOG_ERROR(VLLogBridge, "cmd = %s timeout", cmd.c_str());
    return -1;
  }
  if (n > 0) std::memcpy(dst, inbuf_.data() + head_, n);
  consume(n);
  startReading();
  if (got) *got = n;
  return 0;
}

int32_t VLADBSocket::recvInto(uint8_t* dst, size_t n, uint8_t* next, size_t m, double timeout, size_t* got) {
  {
    std::unique_lock<std::mutex> lk(mutex_);
    if (callerReads_ && !readPending_ && !torn_) {
      countRoundTrip();
      iovec pieces[2] = {{dst, n}, {next, m}};
      if (readDirect(lk, pieces, 2, deadlineAfter(timeout), got)) return 0;
      std::string cmd = cmd_;
      lk.unlock();
      VLLOG_ERROR(VLLogBridge, "cmd = %s timeout", cmd.c_str());
      return -1;
    }
  }
  size_t first = 0;
  size_t second = 0;
  const int32_t rc = n > 0 ? recvInto(dst, n, timeout, &first) : 0;
  const int32_t rc2 = rc == 0 ? recvInto(next, m, timeout, &second) : -1;
  if (got) *got = rc == 0 ? n + second : first;
  return rc2;
}

int VLADBSocket::directDescriptor() {
  std::shared_ptr<platform::AsyncSocket> sock;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!isConnected_ || torn_ || !sock_) return -1;
    if (readFd_ >= 0) return readFd_;
    sock = sock_;
  }
  const int fd = sock->duplicateDescriptor();
  if (fd < 0) return -1;
  // A transfer's small requests (the next file's, asked while this one moves) go out at once,
  // not held back until the server acknowledges the one before.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> lk(mutex_);
  if (readFd_ >= 0) {
    ::close(fd);
  } else {
    readFd_ = fd;
  }
  return readFd_;
}

bool VLADBSocket::readOnCallingThread() {
  if (directDescriptor() < 0) return false;
  std::lock_guard<std::mutex> lk(mutex_);
  callerReads_ = true;
  return true;
}

int32_t VLADBSocket::sendOnCallingThread(iovec* pieces, int count, double timeout) {
  {
    // Whatever went the queued way goes out first.
    std::unique_lock<std::mutex> lk(mutex_);
    const uint64_t queued = writeSeq_;
    lk.unlock();
    if (queued > 0 && waitWritten(queued, timeout) != 0) return -1000;
  }
  const int fd = directDescriptor();
  if (fd < 0) {
    VLLOG_ERROR(VLLogBridge, "failed not connect");
    return -1000;
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    wroteSinceRead_ = true;
  }
  while (count > 0 && pieces->iov_len == 0) {
    ++pieces;
    --count;
  }
  auto deadline = deadlineAfter(timeout);
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t w = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      platform::advanceIovecs(pieces, count, static_cast<size_t>(w));
      deadline = deadlineAfter(timeout);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // cut, or shut down by disconnect()
    {
      std::lock_guard<std::mutex> lk(mutex_);
      if (torn_) break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
  }
  if (count == 0) return 0;
  std::unique_lock<std::mutex> lk(mutex_);
  const bool torn = torn_;
  std::string cmd = cmd_;
  lk.unlock();
  VLLOG_ERROR(VLLogBridge, "cmd = %s failed: %s", cmd.c_str(), torn ? "not connect" : "timeout or cut");
  return -1000;
}

// Fills the pieces in order: first from what is buffered, then straight from the connection on
// this thread, all pieces in one read when the bytes are there. Called with the lock held and
// no read under way; the lock is let go while waiting. A disconnect() shuts the connection
// down, which ends the wait.
bool VLADBSocket::readDirect(std::unique_lock<std::mutex>& lk, iovec* pieces, int count, Clock::time_point deadline,
                             size_t* filled) {
  // Skips the filled front of the pieces; false once all are full.
  auto advance = [&](size_t done) { return platform::advanceIovecs(pieces, count, done); };
  size_t have = buffered();
  size_t fromBuffer = 0;
  for (int i = 0; i < count && have > 0; ++i) {
    const size_t take = std::min(have, pieces[i].iov_len);
    std::memcpy(pieces[i].iov_base, inbuf_.data() + head_, take);
    consume(take);
    have -= take;
    fromBuffer += take;
  }
  size_t total = fromBuffer;
  bool more = advance(fromBuffer);
  if (more && !released_ && !releaseRefused_ && sock_) {
    // Only this thread reads the connection now: out of the I/O threads' watch, an arrival
    // wakes this thread alone.
    auto sock = sock_;
    lk.unlock();
    const bool released = sock->releaseDescriptor();
    lk.lock();
    released_ = released;
    releaseRefused_ = !released;
    if (released) ++releaseCount;
  }
  const int fd = readFd_;
  lk.unlock();
  bool closed = false;
  while (more) {
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (r > 0) {
      total += static_cast<size_t>(r);
      // A short read took all there was: wait for more before reading again.
      more = advance(static_cast<size_t>(r));
      if (!more) break;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
  }
  lk.lock();
  if (filled) *filled = total;
  if (closed) {
    isConnected_ = false;
    peerClosed_ = !torn_;
  }
  return !more && !torn_;
}

namespace {

// The awaited text ends a reply early once the line it is on has ended, or when it is all of
// the reply (the transport switch's "OKAY"): a reply taken right after the word would lose what
// its line says after it ("mCurrentUser=10", "versionCode=1100000721").
bool awaitedArrived(const std::vector<uint8_t>& data, const std::string& awaited) {
  if (awaited.empty()) return false;
  const auto at = std::search(data.begin(), data.end(), awaited.begin(), awaited.end());
  if (at == data.end()) return false;
  return data.size() == awaited.size() || std::find(at + static_cast<std::ptrdiff_t>(awaited.size()), data.end(), '\n') != data.end();
}

}  // namespace

int32_t VLADBSocket::waitingRecv(std::vector<uint8_t>& out, double timeout, double interval,
                                 const std::string* resultString) {
  std::string awaited = (resultString && !resultString->empty()) ? *resultString : std::string();
  std::vector<uint8_t> data;
  std::unique_lock<std::mutex> lk(mutex_);
  callerReads_ = false;  // replies are read through the I/O thread
  countRoundTrip();
  auto deadline = deadlineAfter(timeout);
  auto quiet = deadlineAfter(interval);
  bool completed = false;
  bool timedOut = false;
  for (;;) {
    if (buffered() > 0) {
      replyBytesTakenCount += buffered();
      data.insert(data.end(), inbuf_.begin() + static_cast<std::ptrdiff_t>(head_), inbuf_.end());
      consume(buffered());
      if (awaitedArrived(data, awaited)) {
        completed = true;
        break;
      }
      quiet = deadlineAfter(interval);
    }
    if (torn_) {
      timedOut = true;
      break;
    }
    if (peerClosed_) {
      // Everything the server sent before its close is taken: nothing more can come. A close
      // without a word is an empty reply, which no longer wait changes.
      completed = true;
      ++repliesEndedByClose;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    if (now >= quiet) {
      completed = true;
      break;
    }
    startReading();
    cv_.wait_until(lk, std::min(deadline, quiet));
  }
  startReading();
  std::string cmd = cmd_;
  lk.unlock();
  if (timedOut) {
    VLLOG_ERROR(VLLogBridge, "cmd = %s failed: timeout", cmd.c_str());
    out = std::move(data);
    return -1;
  }
  (void)completed;
  if (data.empty()) {
    VLLOG_ERROR(VLLogBridge, "cmd = %s failed: emptydata", cmd.c_str());
    return -1;
  }
  out = std::move(data);
  return 0;
}

bool VLADBSocket::waitForClose(double seconds) {
  std::unique_lock<std::mutex> lk(mutex_);
  const auto deadline = deadlineAfter(seconds);
  // Nobody watches a connection read on the calling thread: the I/O thread takes it back.
  callerReads_ = false;
  startReading();  // the server's close is seen by a read under way
  while (!peerClosed_ && !torn_) {
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  if (peerClosed_) ++pausesEndedByClose;
  return peerClosed_ || torn_;
}

void VLADBSocket::disconnect() {
  std::shared_ptr<platform::AsyncSocket> s;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    s = sock_;
    torn_ = true;
    isTimeout_ = true;
    isConnected_ = false;
  }
  cv_.notify_all();
  if (s) s->disconnect();
  VLSocketRegistry::shared().removeIf(socketKey_, this);
  VLLOG_INFO(VLLogBridge, "dealloc:count=%d", static_cast<int>(VLSocketRegistry::shared().count()));
}

void VLADBSocket::cancelTransfer() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Nothing of a file has gone out before the connection is written directly (readFd_).
    if (sendingFile_ && readFd_ >= 0 && !torn_ && isConnected_) {
      if (!sendShut_) {
        sendShut_ = true;
        ::shutdown(readFd_, SHUT_WR);
      }
      return;
    }
  }
  disconnect();
}

void VLADBSocket::setSendingFile(bool sending) {
  std::lock_guard<std::mutex> lk(mutex_);
  sendingFile_ = sending;
}

bool VLADBSocket::sendingCancelled() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return sendShut_;
}

bool VLADBSocket::isConnected() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return isConnected_;
}

bool VLADBSocket::canRead() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return (isConnected_ || buffered() > 0) && !torn_;
}

bool VLADBSocket::idleAndOpen() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!isConnected_ || torn_ || buffered() > 0) return false;
  // Read through the I/O thread, a close is seen there; read on the calling thread, nobody
  // watches the idle connection, so look at it now.
  if (!callerReads_ || readFd_ < 0) return true;
  uint8_t byte;
  const ssize_t r = ::recv(readFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) isConnected_ = false;
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void VLADBSocket::socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (torn_) return;
    isConnected_ = true;
    everConnected_ = true;
    ++connectionCount;
    isCompleted_ = true;
    startReading();
  }
  cv_.notify_all();
}

void VLADBSocket::socketDidReadData(platform::AsyncSocket&, std::vector<uint8_t> data, long) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    readPending_ = false;
    if (buffered() == 0) {
      // Nothing unread: the chunk becomes the buffer, and the old buffer goes back to the
      // socket to be read into next.
      inbuf_.swap(data);
      head_ = 0;
    } else {
      inbuf_.insert(inbuf_.end(), data.begin(), data.end());
    }
    if (sock_ && data.capacity() >= kReadChunk) sock_->recycleBuffer(std::move(data));
    startReading();
    // The waiting reader needs more than this; one that reads on its own thread goes on with
    // the rest itself (no read is queued for it any more).
    if (buffered() < wantBytes_ && !callerReads_) return;
  }
  cv_.notify_all();
}

void VLADBSocket::socketDidWriteData(platform::AsyncSocket&, long tag) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    writeDone_ = std::max<uint64_t>(writeDone_, static_cast<uint64_t>(tag));
  }
  cv_.notify_all();
}

void VLADBSocket::socketDidDisconnect(platform::AsyncSocket&, const platform::SocketErrorInfo& error) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    isConnected_ = false;
    readPending_ = false;
    // Every read delivered before this one: what the server sent is all in the buffer.
    if (everConnected_ && !torn_) peerClosed_ = true;
    if (error && error.code != platform::SocketError::kClosed) errorData_ = error.description;
  }
  if (error.code != platform::SocketError::kClosed) {
    VLLOG_INFO(VLLogBridge, "ADB Socket disconnect %s", error.description.c_str());
  }
  // Every waiter re-checks its own condition: a reply or a pause waiting for the server's
  // close ends now; a write waiting on a connection that is gone fails now (it can never go
  // out); a connect or a read of a fixed length still ends by its own timer.
  cv_.notify_all();
}
