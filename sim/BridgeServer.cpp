/*
 * Runs a simulated adb or vdb server on a loopback TCP port, answering host, shell and file sync
 * requests from the phones' state and storage under a SimRoot. An accept thread hands each
 * connection to a worker thread, which reads a length-prefixed request and may then switch to a
 * phone for a shell command or a sync stream. A watch thread joins finished workers and cuts the
 * connections of phones that went offline. Forwarded ports have accept threads of their own and
 * end in a process-wide service handler. mutex_ guards the workers and forwards. kill() just wakes
 * the threads; stop() then joins them and closes their descriptors.
 */
#include "sim/BridgeServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "Utils/VLLog.h"
#include "sim/PhoneShell.h"

namespace sim {

namespace {

// Paths kept per phone. The oldest one is dropped first, so a long run cannot grow the list
// without bound.
constexpr size_t kReceivedKept = 4096;

// Phone paths of completed pushes, oldest first, shared by the servers of this process and keyed
// by serial.
struct Received {
  std::mutex mutex;
  std::map<std::string, std::deque<std::string>> bySerial;
};

Received& received() {
  static Received r;
  return r;
}

// Called once a push has been renamed into place, so a failed or cut-off push does not show up in
// receivedFiles(). The same path pushed twice is listed twice.
void noteReceived(const std::string& serial, const std::string& phonePath) {
  auto& r = received();
  std::lock_guard lock(r.mutex);
  auto& files = r.bySerial[serial];
  files.push_back(phonePath);
  if (files.size() > kReceivedKept) files.pop_front();
}

// Takes nothing more from the connection until its other end closes it (or the server stops,
// which shuts the connection down).
void waitForHangUp(int fd) {
  for (;;) {
    // No POLLIN is asked for, so data still waiting unread does not wake the poll; a half-closed
    // or broken connection does.
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
  }
}

// Pulls held back by a test (holdPulls): per phone, the folder whose files are held, how many
// of their bytes may go and how many went.
struct PullHold {
  // Compared as a plain text prefix of the path the client asked for, before that path is resolved
  // to a host file.
  std::string folder;
  uint64_t limit = 0;
  uint64_t sent = 0;
};

struct PullHolds {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, PullHold> bySerial;
};

// Allocated once and not deleted, so a thread that still waits here while the process exits does
// not find a destroyed mutex or condition variable.
PullHolds& pullHolds() {
  static auto* h = new PullHolds();
  return *h;
}

// Waits until n more bytes of the pulled file may go; false when the server stopped meanwhile.
bool passHeldPull(const std::string& serial, const std::string& phonePath, size_t n, const std::atomic<bool>& killed) {
  auto& h = pullHolds();
  std::unique_lock lock(h.mutex);
  // Looked up afresh on each wake-up, because the hold can be erased or changed to another folder
  // while the lock is released in the wait.
  auto held = [&]() -> PullHold* {
    const auto it = h.bySerial.find(serial);
    if (it == h.bySerial.end() || !phonePath.starts_with(it->second.folder)) return nullptr;
    return &it->second;
  };
  h.changed.wait(lock, [&] {
    const PullHold* p = held();
    return killed.load() || !p || p->sent < p->limit;
  });
  if (killed.load()) return false;
  // Counted under the same lock as the check, so parallel pulls from one phone share one budget.
  // Files outside the held folder are not counted.
  if (PullHold* p = held()) p->sent += n;
  return true;
}

// Answers held by a fault, per phone (heldAnswers()).
struct AnswerHolds {
  std::mutex mutex;
  std::map<std::string, int> bySerial;
};

AnswerHolds& answerHolds() {
  static auto* h = new AnswerHolds();
  return *h;
}

// killed_ is set without holding this mutex. Taking and releasing it here makes sure that a puller
// which saw the old value is already waiting when the notification comes; otherwise it could miss
// it and sleep on.
void wakeHeldPulls() {
  auto& h = pullHolds();
  { std::lock_guard lock(h.mutex); }
  h.changed.notify_all();
}

}  // namespace

// Calling this again for the same phone keeps the count of bytes already sent. After 128 bytes
// went under a limit of 100, a new limit of 200 lets pulls go on until 200 is reached.
void holdPulls(const std::string& serial, const std::string& phoneFolder, uint64_t bytes) {
  auto& h = pullHolds();
  {
    std::lock_guard lock(h.mutex);
    PullHold& p = h.bySerial[serial];
    p.folder = phoneFolder;
    p.limit = bytes;
  }
  h.changed.notify_all();
}

// Erases the count together with the hold, so heldPullBytes() is back at 0 afterwards and waiting
// pulls find no hold and go on.
void releasePulls(const std::string& serial) {
  auto& h = pullHolds();
  {
    std::lock_guard lock(h.mutex);
    h.bySerial.erase(serial);
  }
  h.changed.notify_all();
}

uint64_t heldPullBytes(const std::string& serial) {
  auto& h = pullHolds();
  std::lock_guard lock(h.mutex);
  const auto it = h.bySerial.find(serial);
  return it == h.bySerial.end() ? 0 : it->second.sent;
}

// The number of answers waiting in holdAnswer() right now, which lets a test see that the server
// has reached the held point before it acts.
int heldAnswers(const std::string& serial) {
  auto& h = answerHolds();
  std::lock_guard lock(h.mutex);
  const auto it = h.bySerial.find(serial);
  return it == h.bySerial.end() ? 0 : it->second;
}

std::vector<std::string> receivedFiles(const std::string& serial) {
  auto& r = received();
  std::lock_guard lock(r.mutex);
  const auto it = r.bySerial.find(serial);
  return it == r.bySerial.end() ? std::vector<std::string>() : std::vector<std::string>(it->second.begin(), it->second.end());
}

namespace {

std::mutex g_handlerMutex;
// The reference must be used under g_handlerMutex; the public getter therefore returns a copy.
ServiceConnectionHandler& handlerSlot() {
  static auto* h = new ServiceConnectionHandler();
  return *h;
}

// Sync packets carry their numbers low byte first: 0x0102 becomes the bytes 02 01 00 00. Host
// requests use hex text instead.
void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// For host and service requests, where the length is four hex digits. Inside a sync stream
// syncFail() must be used, whose length is four binary bytes.
std::string failReply(const std::string& message) { return "FAIL" + hostFrame(message); }

// Waits up to ms while the computer keeps its end of the connection open; false once it has
// closed it (or the server shut the connection down to stop).
bool waitWhileOpen(int fd, int ms) {
  // A fixed deadline, so polls restarted after a signal do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond counts as over
    // and poll() is not called with 0 in a loop.
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // An event here means a closed or failed connection, or a poll error. On a plain timeout n is
    // 0, and the next round finds the deadline reached.
    if (n != 0) return false;
  }
}

std::string okayFrame(const std::string& payload) { return "OKAY" + hostFrame(payload); }

// Reads "XXXX" + payload. Accepts upper- and lower-case hex digits.
bool readHostRequest(int fd, std::string& payload) {
  char hex[5] = {0};
  if (!recvExact(fd, hex, 4)) return false;
  unsigned len = 0;
  for (int i = 0; i < 4; ++i) {
    char c = hex[i];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    len = len * 16 + static_cast<unsigned>(v);
  }
  payload.assign(len, '\0');
  return len == 0 || recvExact(fd, payload.data(), len);
}

std::string syncFail(const std::string& message) {
  std::string s = "FAIL";
  put32le(s, static_cast<uint32_t>(message.size()));
  return s + message;
}

const char* kindName(BridgeKind k) { return k == BridgeKind::Vdb ? "vdb" : "adb"; }

// Counts a counted fault down under the phone's state lock; true when it fired.
bool takeCountedFault(SimRoot& root, const std::string& serial, int Faults::*counter) {
  bool fired = false;
  root.updatePhone(serial, [&](PhoneState& p) {
    if (p.faults.*counter <= 0) return false;
    --(p.faults.*counter);
    fired = true;
    return true;
  });
  return fired;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void setServiceConnectionHandler(ServiceConnectionHandler handler) {
  std::lock_guard lock(g_handlerMutex);
  handlerSlot() = std::move(handler);
}

// Returns a copy, so a connection keeps its handler even if another one is set while it runs, and
// the lock is not held during the call.
ServiceConnectionHandler serviceConnectionHandler() {
  std::lock_guard lock(g_handlerMutex);
  return handlerSlot();
}

bool sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A peer that has already gone gives an error here; without MSG_NOSIGNAL it would raise
    // SIGPIPE, which by default ends the process. A short send is normal and the loop goes on with
    // the rest.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the peer closes part way, in which case the buffer is partly filled. A size of 0
// succeeds without touching the socket.
bool recvExact(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns a blocking socket, or -1 on refusal or timeout. The socket is non-blocking during the
// connect alone, because a blocking connect would ignore timeoutMs.
int connectLoopback(uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, timeoutMs) == 1) {
      // A writable socket means just that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

// On failure returns -1 with errno still telling the reason, and socketFailed separates a failed
// socket() from a failed bind or listen. Port 0 lets the system choose a free port, which
// boundPort() then reads.
int listenLoopback(uint16_t port, int backlog, bool* socketFailed) {
  if (socketFailed) *socketFailed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (socketFailed) *socketFailed = true;
    return -1;
  }
  // Lets a restarted server take its port again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    // close() may overwrite errno, and callers build their message from it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int acceptConnection(int listenFd, bool noDelay) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An aborted connection concerns a client that left before it was accepted, not the
      // listening socket, so the next one is awaited.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    // Small replies then go out at once and are not held back until earlier data is acknowledged.
    if (noDelay) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
  }
}

// The length comes first as four upper-case hex digits, so okayFrame("0029") yields OKAY00040029.
std::string hostFrame(const std::string& payload) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04zX", payload.size() & 0xffff);
  return hex + payload;
}

// ---------------------------------------------------------------------------------------

BridgeServer::BridgeServer(SimRoot root, BridgeKind kind) : root_(std::move(root)), kind_(kind) {}

BridgeServer::~BridgeServer() { stop(); }

// Returns an empty string on success and an error text otherwise; no thread has been started after
// an error.
std::string BridgeServer::start(uint16_t port) {
  bool socketFailed = false;
  int fd = listenLoopback(port, 64, &socketFailed);
  if (fd < 0) {
    if (socketFailed) return std::string("socket: ") + std::strerror(errno);
    return std::string("cannot listen on tcp:") + std::to_string(port) + ": " + std::strerror(errno);
  }
  // The real port, which differs from the argument when that was 0. It and listenFd_ are set
  // before the threads start, since acceptLoop() reads the descriptor without a lock.
  port_ = boundPort(fd);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  watchThread_ = std::thread([this] { watchPhones(); });
  VLLOG_INFO(VLLogBridge, "%s server listening on 127.0.0.1:%u", kindName(kind_), port_);
  return {};
}

// Does not join or close anything, so the worker that serves host:kill can call it; joining there
// would make the worker wait for itself. Open client connections stay up until stop().
void BridgeServer::kill() {
  {
    std::lock_guard lock(mutex_);
    if (killed_) return;
    // Set under mutex_, so spawn() and handleForward(), which test it under the same lock, cannot
    // add a worker or a listener after this point.
    killed_ = true;
    // Shutting down a listening socket makes a blocked accept return. Closing it here would free
    // its number for reuse while the accept thread still uses it.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& [p, f] : forwards_) {
      if (f->listenFd >= 0) ::shutdown(f->listenFd, SHUT_RDWR);
    }
  }
  killedCv_.notify_all();
  wakeHeldPulls();
}

void BridgeServer::waitUntilKilled() {
  std::unique_lock lock(mutex_);
  killedCv_.wait(lock, [this] { return killed_.load(); });
}

// True when the server was killed within the limit, false when the time ran out.
bool BridgeServer::waitUntilKilledFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return killedCv_.wait_for(lock, limit, [this] { return killed_.load(); });
}

// Joins threads, so it must not run on one of the server's own. The order matters: first the
// threads that add or reap workers, then the forward threads, which spawn workers too, and the
// workers last.
void BridgeServer::stop() {
  if (stopping_.exchange(true)) return;
  kill();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  // Moved out of the shared map so the joins below run without mutex_, which forwardLoop() needs
  // before it can end.
  std::map<uint16_t, std::unique_ptr<Forward>> forwards;
  {
    std::lock_guard lock(mutex_);
    forwards.swap(forwards_);
  }
  for (auto& [p, f] : forwards) {
    if (f->thread.joinable()) f->thread.join();
    // Closed after its thread has ended, so no accept can run on a reused descriptor number.
    if (f->listenFd >= 0) ::close(f->listenFd);
  }
  // Workers: wake every blocked read, then wait for them.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) {
      // Finished workers still hold their open descriptor here, so this cannot hit a number that
      // belongs to something else by now.
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
    // The joins again need the lock free, because a worker may be waiting for it, for example in
    // bindToPhone().
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
    if (w.fd >= 0) ::close(w.fd);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Called by the worker itself once its phone is known; from then on watchPhones() cuts the
// connection when that phone leaves. A descriptor number is unique among the workers, since it
// stays open until its worker is reaped.
void BridgeServer::bindToPhone(int fd, const std::string& serial) {
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) {
    if (w.fd == fd && !w.done->load()) w.serial = serial;
  }
}

// A phone that leaves (pulled out, no longer online) takes its connections with it, as a
// cable pulled during a transfer or a service session would.
void BridgeServer::watchPhones() {
  std::unique_lock lock(mutex_);
  while (!killed_) {
    // Gives up mutex_ while it waits. The period limits how long a finished worker keeps its
    // descriptor and how late an unplugged phone is noticed.
    killedCv_.wait_for(lock, std::chrono::milliseconds(150), [this] { return killed_.load(); });
    if (killed_) break;
    // Reap finished workers, their threads joined outside the lock.
    std::list<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, which moves the node into the other list; stepping on from it
      // afterwards would walk through finished.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    if (!finished.empty()) {
      lock.unlock();
      for (auto& w : finished) {
        // The done flag is the last thing a worker sets, so this join takes hardly any time.
        w.thread.join();
        if (w.fd >= 0) ::close(w.fd);
      }
      finished.clear();
      lock.lock();
      if (killed_) break;
    }
    // Without a connection tied to a phone there is nothing to cut, and loading the state of every
    // phone is spared.
    bool anyBound = false;
    for (const auto& w : workers_) anyBound = anyBound || (!w.serial.empty() && !w.done->load());
    if (!anyBound) continue;
    // Phone states are loaded without the lock, so new connections and workers are not held up
    // meanwhile.
    lock.unlock();
    std::set<std::string> online;
    for (const auto& p : listedPhones()) {
      if (p.bridgeState == "device") online.insert(p.serial);
    }
    lock.lock();
    for (auto& w : workers_) {
      // done is tested again, because a worker may have finished while the lock was released.
      if (!w.serial.empty() && !w.done->load() && !online.count(w.serial)) {
        VLLOG_INFO(VLLogBridge, "%s left: its connection is cut", w.serial.c_str());
        ::shutdown(w.fd, SHUT_RDWR);
        // Cut and logged once; the worker ends by itself when its next read or write fails, and a
        // later round reaps it.
        w.serial.clear();
      }
    }
  }
}

// Takes over fd, which is closed right away when the server is stopping and by the reaper
// otherwise. body must not close it. A serial given here ties the connection to that phone from
// its first moment.
void BridgeServer::spawn(int fd, std::function<void()> body, std::string serial) {
  // Finished workers are reaped by the watch thread: waiting here for their threads to end
  // would hold up every new connection behind them on a busy machine.
  std::lock_guard lock(mutex_);
  if (stopping_ || killed_) {
    ::close(fd);
    return;
  }
  Worker w;
  w.fd = fd;
  w.serial = std::move(serial);
  // Shared, because the thread keeps its own reference while the Worker record is moved into the
  // list.
  w.done = std::make_shared<std::atomic<bool>>(false);
  auto done = w.done;
  w.thread = std::thread([body = std::move(body), done, fd] {
    body();
    // Tell the peer we are done; the descriptor itself is closed when the worker is reaped.
    ::shutdown(fd, SHUT_RDWR);
    done->store(true);
  });
  // The lock is held from before the thread starts until this point, so a quick worker that calls
  // bindToPhone() waits and then finds its own entry.
  workers_.push_back(std::move(w));
}

// Returns false when the loop should end. Otherwise it waits a little, so a lasting error such as
// too few free descriptors does not keep the thread spinning.
bool BridgeServer::pauseAfterFailedAccept(bool& failing) {
  if (killed_) return false;
  ++failedAccepts_;
  // Logged for the first failure of a row; the accept loops clear the flag after a success. errno
  // has to be read before the calls below can change it.
  if (!failing) VLLOG_ERROR(VLLogBridge, "accept failed (%s); going on shortly", std::strerror(errno));
  failing = true;
  std::unique_lock lock(mutex_);
  return !killedCv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return killed_.load(); });
}

void BridgeServer::acceptLoop() {
  bool failing = false;
  while (!killed_) {
    int fd = -1;
    // A simulated failure leaves errno as a real one would, so the same pause and log follow. The
    // waiting client stays in the backlog and is accepted later.
    if (simulatedFailures_ > 0) {
      --simulatedFailures_;
      errno = EMFILE;
    } else {
      fd = acceptConnection(listenFd_, /*noDelay=*/true);
    }
    if (fd < 0) {
      if (!pauseAfterFailedAccept(failing)) break;
      continue;
    }
    failing = false;
    spawn(fd, [this, fd] { handleClient(fd); });
  }
}

// Includes phones that are plugged in but not in the device state, such as unauthorized ones;
// callers check bridgeState themselves.
std::vector<PhoneState> BridgeServer::listedPhones() const {
  std::vector<PhoneState> out;
  for (const auto& serial : root_.serials()) {
    auto p = root_.loadPhone(serial);
    if (!p || !p->plugged) continue;
    if (kind_ == BridgeKind::Adb ? p->offersAdb() : p->offersVdb()) out.push_back(*p);
  }
  return out;
}

// An empty serial means the sole listed phone, and none or several is an error. A phone that is
// unplugged, or does not offer this kind of bridge, is reported like an unknown one. The result is
// a copy of the state at this moment.
std::optional<PhoneState> BridgeServer::findPhone(const std::string& serial, std::string& error) const {
  if (!serial.empty()) {
    // Only this phone's state: the transport switch must answer quickly.
    auto p = root_.loadPhone(serial);
    if (p && p->plugged && (kind_ == BridgeKind::Adb ? p->offersAdb() : p->offersVdb())) return p;
    error = "device '" + serial + "' not found";
    return std::nullopt;
  }
  auto phones = listedPhones();
  {
    if (phones.empty()) {
      error = "no devices/emulators found";
      return std::nullopt;
    }
    if (phones.size() > 1) {
      error = "more than one device/emulator";
      return std::nullopt;
    }
    return phones.front();
  }
}

PhoneContext BridgeServer::contextFor(const std::string& serial) const {
  PhoneContext ctx;
  ctx.serial = serial;
  ctx.simRoot = root_.path();
  ctx.storageRoot = root_.storageDir(serial);
  ctx.internalRoot = ctx.storageRoot / "storage/emulated/0";
  ctx.statePath = root_.stateFile(serial);
  ctx.vdbMode = kind_ == BridgeKind::Vdb;
  // Made from the same serial and key path as in handlePhoneRequest(), and left unset for an adb
  // server.
  if (ctx.vdbMode) ctx.verifier = verifierFor(serial, root_.vdbPublicKeyPath().string());
  return ctx;
}

// Runs on a worker thread. A connection carries one host request; after a transport request it
// goes on to one phone request.
void BridgeServer::handleClient(int fd) {
  std::string request;
  if (!readHostRequest(fd, request)) return;
  if (request == "host:version") {
    sendAll(fd, okayFrame("0029"));
  } else if (request == "host:devices" || request == "host:devices-l") {
    std::string list;
    for (const auto& p : listedPhones()) list += p.serial + "\t" + p.bridgeState + "\n";
    sendAll(fd, okayFrame(list));
  } else if (request == "host:kill") {
    VLLOG_INFO(VLLogBridge, "%s server on port %u asked to quit", kindName(kind_), port_);
    // Answered before the kill, since a program waiting in waitUntilKilled() may call stop()
    // straight after it, and that cuts this connection.
    sendAll(fd, "OKAY");
    kill();
  } else if (request.rfind("host:transport", 0) == 0 || request.rfind("host:tport:", 0) == 0) {
    handleTransport(fd, request);
  } else if (request.find(":forward:") != std::string::npos) {
    handleForward(fd, request);
  } else if (request == "host:list-forward") {
    std::string list;
    {
      // Taken because handleForward() on another worker may add or redirect an entry; the reply is
      // sent after the lock is released.
      std::lock_guard lock(mutex_);
      for (const auto& [port, f] : forwards_) {
        list += f->serial + " tcp:" + std::to_string(port) + " tcp:" + std::to_string(f->remotePort) + "\n";
      }
    }
    sendAll(fd, okayFrame(list));
  } else if (request == "host:features" || request == "host:host-features") {
    // Debian's adb client asks which optional protocol features the phone and server offer
    // before shell, push and pull: none (plain shell, version-one sync).
    sendAll(fd, okayFrame(""));
  } else if (request.rfind("host-serial:", 0) == 0 && request.size() > 21 &&
             request.compare(request.size() - 9, 9, ":features") == 0) {
    // 12 and 9 are the lengths of the prefix and the suffix: host-serial:X1:features has 23
    // characters, which leaves 2 for the serial X1.
    std::string serial = request.substr(12, request.size() - 12 - 9), error;
    auto phone = findPhone(serial, error);
    sendAll(fd, phone ? okayFrame("") : failReply(error));
  } else if (request.rfind("host-serial:", 0) == 0 && request.size() > 10 &&
             request.compare(request.size() - 10, 10, ":get-state") == 0) {
    std::string serial = request.substr(12, request.size() - 12 - 10), error;
    auto phone = findPhone(serial, error);
    sendAll(fd, phone ? okayFrame(phone->bridgeState) : failReply(error));
  } else {
    sendAll(fd, failReply("unknown host service"));
  }
}

// Returns true when the fault was switched off or the phone's state is gone, and the caller then
// answers. False means the client hung up or the server stops, and the caller ends the connection
// without an answer.
bool BridgeServer::holdAnswer(int fd, const std::string& serial, const std::function<bool(const Faults&)>& held) {
  auto& h = answerHolds();
  {
    std::lock_guard lock(h.mutex);
    // Raised before the first check and lowered on every way out of the loop, so heldAnswers()
    // counts exactly the answers in here.
    ++h.bySerial[serial];
  }
  bool released = false;
  for (;;) {
    if (killed_) break;
    // The switch lives in the phone's state file, which another process may change.
    const auto phone = root_.loadPhone(serial);
    if (!phone || !held(phone->faults)) {
      released = true;
      break;
    }
    // Doubles as the polling interval: the stored switch is read again every 20 ms, and a client
    // that hangs up ends the hold early.
    if (!waitWhileOpen(fd, 20)) break;
  }
  {
    std::lock_guard lock(h.mutex);
    --h.bySerial[serial];
  }
  return released;
}

// The counter tells which push is held. At 2, the first push lowers it to 1 and is answered; the
// second reaches 0, sets it to -1 and is held. The -1 marks a hold in progress, and handleSync()
// waits until the stored value is no longer negative.
bool BridgeServer::takeHeldPush(const std::string& serial) {
  bool held = false;
  root_.updatePhone(serial, [&held](PhoneState& p) {
    int& n = p.faults.syncHeldPushAnswer;
    if (n <= 0) return false;
    if (--n == 0) {
      n = -1;
      held = true;
    }
    return true;
  });
  return held;
}

void BridgeServer::handleTransport(int fd, const std::string& request) {
  std::string serial;
  // Newer clients (Debian's adb among them) ask with "host:tport:..." and are told the
  // transport's id (8 bytes) after the OKAY.
  const bool withId = request.rfind("host:tport:", 0) == 0;
  // The numbers are the prefix lengths. For the forms without a serial it stays empty, so
  // findPhone() picks the sole phone.
  if (request.rfind("host:transport:", 0) == 0) serial = request.substr(15);
  else if (request.rfind("host:tport:serial:", 0) == 0) serial = request.substr(18);
  else if (request != "host:transport-any" && request != "host:transport-usb" && request != "host:tport:any" &&
           request != "host:tport:usb") {
    sendAll(fd, failReply("unknown host service"));
    return;
  }
  std::string error;
  auto phone = findPhone(serial, error);
  if (!phone) {
    sendAll(fd, failReply(error));
    return;
  }
  if (phone->bridgeState != "device") {
    std::string why = phone->bridgeState == "unauthorized"
                          ? "device unauthorized.\nThis server's key is not set; accept the prompt on the phone."
                          : "device " + phone->bridgeState;
    sendAll(fd, failReply(why));
    return;
  }
  // A late answer waits its time, or until the computer gave up (closed its end) or the
  // server stops: one the computer no longer waits for is never sent.
  if (phone->faults.transportDelayMs > 0 && !waitWhileOpen(fd, phone->faults.transportDelayMs)) return;
  if (phone->faults.transportHeld &&
      !holdAnswer(fd, phone->serial, [](const Faults& f) { return f.transportHeld; }))
    return;
  if (phone->faults.transportFail) {
    sendAll(fd, failReply("transport failed"));
    return;
  }
  // The length is given explicitly because the id contains zero bytes, at which a plain literal
  // would end: 4 bytes of OKAY and 8 of the id, which is 1 with its low byte first.
  if (!sendAll(fd, withId ? std::string("OKAY\x01\0\0\0\0\0\0\0", 12) : std::string("OKAY"))) return;
  // Done before the next read, so a client that has switched but sends nothing is cut as well when
  // the phone leaves.
  bindToPhone(fd, phone->serial);
  std::string payload;
  if (!readHostRequest(fd, payload)) return;
  // The state loaded above serves the rest of the connection. Faults changed later take effect
  // just where the stored state is read again, as in holdAnswer() and the counted faults.
  handlePhoneRequest(fd, *phone, payload);
}

// For a connection whose phone request is already in hand: it goes straight to the service without
// the transport exchange and its faults.
void BridgeServer::servePhoneRequest(int fd, const std::string& serial, const std::string& payload) {
  std::string error;
  auto phone = findPhone(serial, error);
  if (!phone) {
    sendAll(fd, failReply(error));
    return;
  }
  handlePhoneRequest(fd, *phone, payload);
}

void BridgeServer::handlePhoneRequest(int fd, const PhoneState& phone, const std::string& payload) {
  // For vdb, verifyKeyed() below puts the request without its key here, so the dispatch at the end
  // is the same for both kinds.
  std::string command = payload;
  if (kind_ == BridgeKind::Vdb) {
    auto verifier = verifierFor(phone.serial, root_.vdbPublicKeyPath().string());
    // A vdb client connects separately for each step: one connection gets the challenge, another
    // sends the identification, and later ones carry a command with a key at its end.
    if (payload == kVdbRequest) {
      std::string version = phone.faults.challengeVersion.empty() ? phone.vdbVersion : phone.faults.challengeVersion;
      std::string reply = verifier->challenge(version);
      if (reply.empty()) reply = failReply("VDB AUTHENTICFAILED");
      sendAll(fd, reply);
      return;
    }
    if (payload.rfind(kVdbIdentPrefix, 0) == 0) {
      // An empty confirmation stands for refusal, so the fault and a failed check take the same
      // path. The verifier is not asked when the fault is on.
      std::string confirm = phone.faults.rejectIdentification ? std::string() : verifier->identify(payload);
      if (confirm.empty()) {
        VLLOG_ERROR(VLLogBridge, "vdb identification of %s refused", phone.serial.c_str());
        sendAll(fd, failReply("VDB AUTHENTICFAILED"));
        return;
      }
      VLLOG_INFO(VLLogBridge, "vdb login of %s confirmed", phone.serial.c_str());
      if (phone.faults.shortConfirm) confirm = kVdbConfirm;  // exactly 20 bytes
      sendAll(fd, confirm);
      return;
    }
    bool refuse = false;
    if (phone.faults.exabortCount > 0) {
      refuse = true;
      // Tested again inside the update, because another connection may have used up the count
      // since this copy of the state was loaded.
      root_.updatePhone(phone.serial, [](PhoneState& p) {
        if (p.faults.exabortCount > 0) --p.faults.exabortCount;
        return true;
      });
    } else if (!verifier->verifyKeyed(payload, command)) {
      refuse = true;
    }
    if (refuse) {
      // Log the request without its key.
      std::string shown = payload.size() > kCommandKeyLength ? payload.substr(0, payload.size() - kCommandKeyLength)
                                                             : std::string("(short request)");
      VLLOG_ERROR(VLLogBridge, "vdb request refused for %s: %s", phone.serial.c_str(), shown.c_str());
      sendAll(fd, failReply(kVdbAbort));
      return;
    }
  }
  if (command.rfind("shell:", 0) == 0) {
    handleShell(fd, phone, command.substr(6));
  } else if (command == "sync:") {
    handleSync(fd, phone);
  } else {
    sendAll(fd, failReply("unknown service"));
  }
}

// The output has no length in front; the client knows it is complete when the worker ends and the
// connection is shut down.
void BridgeServer::handleShell(int fd, const PhoneState& phone, const std::string& command) {
  const std::string& silent = phone.faults.silentProperty;
  if (!silent.empty() && command == "getprop " + silent) return;  // closed without a word
  const std::string& held = phone.faults.heldProperty;
  if (!held.empty() && command == "getprop " + held) {
    bool answered = false;
    // Counts the reads that are still answered: with 2, two reads of the property work as usual
    // and the third is held.
    root_.updatePhone(phone.serial, [&answered](PhoneState& p) {
      if (p.faults.heldPropertyAnsweredReads <= 0) return false;
      --p.faults.heldPropertyAnsweredReads;
      answered = true;
      return true;
    });
    if (!answered) {
      // Held while the computer waits (or until the server stops), then dropped unanswered.
      while (!killed_ && waitWhileOpen(fd, 1000)) {
      }
      return;
    }
  }
  std::string output = runPhoneShell(root_, phone.serial, command, kind_ == BridgeKind::Vdb);
  if (phone.faults.shellTrickleMs > 0) {
    if (!sendAll(fd, "OKAY")) return;
    // Sent byte by byte with a pause before each, so at 10 ms an output of 100 bytes takes about a
    // second. killed_ is tested for every byte, so a long output does not delay stopping.
    for (char c : output) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phone.faults.shellTrickleMs));
      if (killed_ || !sendAll(fd, &c, 1)) return;
    }
    return;
  }
  sendAll(fd, "OKAY" + output);
}

// Serves requests on one connection until QUIT, a broken connection or a protocol error. Each
// starts with a 4-byte name and a 4-byte length, low byte first. Failures that leave the stream in
// step are answered with FAIL, and the stream goes on.
void BridgeServer::handleSync(int fd, const PhoneState& phone) {
  ++syncStreams_;
  // Lowers the count of open streams on each of the many returns below.
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  } count{syncStreams_};
  if (!sendAll(fd, "OKAY")) return;
  const fs::path storage = root_.storageDir(phone.serial);
  const int64_t dropAfter = phone.faults.syncDropAfterBytes;
  // Counts file bytes over the whole stream, pushes and pulls together, so the drop and stall
  // limits can be reached in a later file. Negative limits switch those faults off.
  int64_t moved = 0;
  std::vector<char> buf(kSyncMaxData);
  for (;;) {
    uint8_t head[8];
    if (!recvExact(fd, head, 8)) return;
    std::string id(reinterpret_cast<char*>(head), 4);
    uint32_t len = get32le(head + 4);
    if (id == "QUIT") return;
    if (id != "STAT" && id != "SEND" && id != "RECV" && id != "LIST") {
      sendAll(fd, syncFail("unknown sync request"));
      return;
    }
    // Checked before the path is allocated and read, as the length comes straight from the client.
    if (len > 1024) {
      sendAll(fd, syncFail("path too long"));
      return;
    }
    std::string arg(len, '\0');
    if (len && !recvExact(fd, arg.data(), len)) return;

    if (id == "STAT") {
      std::string reply = "STAT";
      struct stat st{};
      auto host = resolvePhonePath(storage, arg);
      if (host && ::stat(host->c_str(), &st) == 0) {
        put32le(reply, st.st_mode);
        put32le(reply, static_cast<uint32_t>(st.st_size));
        put32le(reply, static_cast<uint32_t>(st.st_mtime));
      } else {
        // A missing file is no error in this protocol: all three fields are zero, and a mode of 0
        // tells the client that nothing is there.
        put32le(reply, 0);
        put32le(reply, 0);
        put32le(reply, 0);
      }
      if (!sendAll(fd, reply)) return;
    } else if (id == "LIST") {
      auto host = resolvePhonePath(storage, arg);
      std::error_code ec;
      if (host) {
        // With the error code given, a folder that cannot be opened yields no entries, so the
        // client gets just the closing DONE, as it does for a path that does not resolve.
        for (const auto& e : fs::directory_iterator(*host, ec)) {
          struct stat st{};
          if (::lstat(e.path().c_str(), &st) != 0) continue;
          std::string name = e.path().filename().string();
          std::string d = "DENT";
          put32le(d, st.st_mode);
          put32le(d, static_cast<uint32_t>(st.st_size));
          put32le(d, static_cast<uint32_t>(st.st_mtime));
          put32le(d, static_cast<uint32_t>(name.size()));
          if (!sendAll(fd, d + name)) return;
        }
      }
      std::string done = "DONE";
      // Four zero words make DONE as long as the fixed part of an entry, 4 + 16 = 20 bytes, so the
      // client can read either with one call.
      for (int i = 0; i < 4; ++i) put32le(done, 0);
      if (!sendAll(fd, done)) return;
    } else if (id == "SEND") {
      // "<path>,<mode>"
      auto comma = arg.rfind(',');
      // Cut at the last comma, so names may contain commas: /sdcard/a,b.txt,33188 gives
      // /sdcard/a,b.txt, and 33188 masked with 0777 is mode 0644. A mode that is no number leaves
      // 0644.
      std::string path = comma == std::string::npos ? arg : arg.substr(0, comma);
      mode_t mode = 0644;
      if (comma != std::string::npos) {
        try {
          mode = static_cast<mode_t>(std::stoul(arg.substr(comma + 1))) & 0777;
        } catch (...) {
        }
      }
      if (phone.faults.syncSendDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(phone.faults.syncSendDelayMs));
      const int64_t stallAfter = phone.faults.syncPushStallAfterBytes;
      std::string error;
      auto host = resolvePhonePath(storage, path);
      fs::path tmp;
      int out = -1;
      if (!host || path.back() == '/') {
        // The push is not refused yet: its packets are still read and thrown away below, so the
        // stream stays in step and FAIL is sent after DONE, where the client expects the answer.
        error = "invalid path: " + path;
      } else {
        std::error_code ec;
        fs::create_directories(host->parent_path(), ec);
        // A phone that keeps cut-off pushes writes into the target as the data arrives (so a
        // client that deletes the half-sent file after its cancel deletes it for good); others
        // write a temporary file and rename it on DONE.
        // The temporary name has a short fixed length of its own, so a target whose name
        // already takes the file system's 255 bytes still has room for it.
        if (phone.faults.syncKeepPartial) {
          // The temporary name is the target itself here, so the rename after DONE changes
          // nothing, while a removal after an error deletes the target.
          tmp = *host;
          out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
          // Made in the target's own folder, so the rename stays within one file system and
          // replaces an older file in one step.
          std::string pattern = (host->parent_path() / (std::string(kSyncTemporaryPrefix) + "XXXXXX")).string();
          out = ::mkostemp(pattern.data(), O_CLOEXEC);
          // mkostemp() has written the real name into pattern. tmp stays empty on failure, so the
          // clean-up has nothing to remove.
          if (out >= 0) tmp = pattern;
        }
        if (out < 0) error = "cannot create " + path + ": " + std::strerror(errno);
      }
      uint32_t mtime = 0;
      bool ok = false;
      for (;;) {
        if (!recvExact(fd, head, 8)) break;
        std::string pid(reinterpret_cast<char*>(head), 4);
        uint32_t n = get32le(head + 4);
        if (pid == "DONE") {
          // In DONE the length field holds the modification time in seconds, and no data follows.
          mtime = n;
          ok = true;
          break;
        }
        // Keeps the read below within buf, which has room for kSyncMaxData bytes.
        if (pid != "DATA" || n > kSyncMaxData) {
          error = "bad sync packet";
          break;
        }
        if (!recvExact(fd, buf.data(), n)) break;
        moved += n;
        // Tested before the write, so the packet that crosses the limit is not stored: with a
        // limit of 100 and packets of 64 bytes, the second one brings the total to 128 and 64
        // bytes remain in the file.
        if (dropAfter >= 0 && moved > dropAfter) {
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
        if (stallAfter >= 0 && moved > stallAfter) {
          // Leaves ok false, so after the client gives up this counts as a cut-off push and gets
          // no answer.
          waitForHangUp(fd);
          break;
        }
        if (out >= 0 && error.empty()) {
          size_t off = 0;
          while (off < n) {
            ssize_t w = ::write(out, buf.data() + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              // Ends the writing but not the push: the set error makes the remaining packets be
              // read and dropped until DONE.
              error = std::string("write failed: ") + std::strerror(errno);
              break;
            }
            off += static_cast<size_t>(w);
          }
        }
      }
      // Also reached by cut-off pushes, so a partial file that is kept has its final mode too.
      // Both ways of opening create the file as 0600, and a mode of 0 is replaced by 0644.
      if (out >= 0) {
        ::fchmod(out, mode ? mode : 0644);
        if (::close(out) != 0 && error.empty()) error = "close failed";
      }
      // The order of the tests matters: the counter is used up just by a push that would otherwise
      // have succeeded.
      if (ok && error.empty() && (phone.faults.syncFailAtDone || (phone.faults.syncPushFailCount > 0 && takeCountedFault(root_, phone.serial, &Faults::syncPushFailCount))))
        error = "simulated failure at DONE";
      if (ok && error.empty()) {
        // Set before the rename, so a file pushed through a temporary name appears at the target
        // with its content, mode and time complete.
        struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
        std::error_code ec;
        fs::rename(tmp, *host, ec);
        if (ec) error = "cannot store " + path + ": " + ec.message();
        else noteReceived(phone.serial, path);
      }
      // The worst case of a phone: what arrived of a cut-off push stays as the file.
      const bool keepCutOff = !ok && phone.faults.syncKeepPartial;
      // Removes the file after a cut-off push, unless partial files are kept, and after each error
      // at or before DONE, a failed rename included.
      if (!keepCutOff && (!ok || !error.empty())) {
        std::error_code ec;
        if (!tmp.empty()) fs::remove(tmp, ec);
      }
      if (!ok) return;  // connection gone or protocol error
      // The file is already in place at this point; just the answer is held. If the hold ends
      // without release, the client has to cope with a stored file it got no reply for.
      if (phone.faults.syncHeldPushAnswer > 0 && takeHeldPush(phone.serial) &&
          !holdAnswer(fd, phone.serial, [](const Faults& f) { return f.syncHeldPushAnswer < 0; }))
        return;
      std::string reply;
      if (error.empty()) {
        reply = "OKAY";
        put32le(reply, 0);
      } else {
        reply = syncFail(error);
      }
      if (!sendAll(fd, reply)) return;
    } else {  // RECV
      if (phone.faults.syncPullFailCount > 0 && takeCountedFault(root_, phone.serial, &Faults::syncPullFailCount)) {
        sendAll(fd, syncFail("simulated pull failure"));
        continue;
      }
      auto host = resolvePhonePath(storage, arg);
      int in = host ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC) : -1;
      struct stat st{};
      // Opening a folder for reading succeeds on Linux, so the type is checked as well; the client
      // then sees the same answer as for a missing file.
      if (in >= 0 && (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(in);
        in = -1;
      }
      if (in < 0) {
        sendAll(fd, syncFail("No such file or directory"));
        continue;
      }
      // Each packet is sent once the next piece of the file is read, so that the last one
      // carries DONE in the same write: a client behind a server that forwards each write on
      // its own (a real adb server attached to this phone) otherwise gets DONE in a separate,
      // small packet that can wait on a delayed acknowledgement.
      auto readPiece = [&](std::vector<char>& p) -> ssize_t {
        for (;;) {
          const ssize_t k = ::read(in, p.data() + 8, kSyncMaxData);
          if (k < 0 && errno == EINTR) continue;
          return k;
        }
      };
      // Room for the head, a full piece and a closing DONE of 8 bytes. Two buffers are needed
      // because the next piece is read before the current one is sent.
      std::vector<char> packet(8 + kSyncMaxData + 8), ahead(8 + kSyncMaxData + 8);
      bool alive = true;
      bool doneSent = false;
      ssize_t n = readPiece(packet);
      while (n > 0) {
        const ssize_t next = readPiece(ahead);
        std::memcpy(packet.data(), "DATA", 4);
        uint32_t un = static_cast<uint32_t>(n);
        for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<char>((un >> (8 * i)) & 0xff);
        size_t send = 8 + static_cast<size_t>(n);
        if (dropAfter >= 0 && moved + n > dropAfter) {
          // The head still announces the full piece. With a limit of 100, 64 bytes moved and a
          // piece of 64, the client gets the head and 36 bytes, and then the connection ends.
          send = 8 + static_cast<size_t>(std::max<int64_t>(0, dropAfter - moved));
          sendAll(fd, packet.data(), send);
          ::shutdown(fd, SHUT_RDWR);
          alive = false;
          break;
        }
        if (phone.faults.syncPullCutHeadBytes >= 0) {
          // The first packet whole, then part of the head after it (the next packet's or DONE).
          std::string after = next > 0 ? "DATA" : "DONE";
          put32le(after, next > 0 ? static_cast<uint32_t>(next) : 0u);
          std::string cut(packet.data(), send);
          // A value of 3 sends DAT or DON after the first packet; 8 or more sends the whole head,
          // but nothing after it.
          cut += after.substr(0, std::min<size_t>(after.size(), static_cast<size_t>(phone.faults.syncPullCutHeadBytes)));
          sendAll(fd, cut);
          ::shutdown(fd, SHUT_RDWR);
          alive = false;
          break;
        }
        moved += n;
        // Waits before the send, so held bytes do not reach the client. The wait also ends when
        // the server is killed, and the connection is then given up.
        if (!passHeldPull(phone.serial, arg, static_cast<size_t>(n), killed_)) {
          alive = false;
          break;
        }
        if (next <= 0) {
          std::memcpy(packet.data() + send, "DONE\0\0\0\0", 8);
          send += 8;
          doneSent = true;
        }
        if (!sendAll(fd, packet.data(), send)) {
          alive = false;
          break;
        }
        // The piece read ahead becomes the current packet, and its old buffer is reused for the
        // next read.
        packet.swap(ahead);
        n = next;
      }
      ::close(in);
      if (!alive) return;
      if (doneSent) continue;
      // Reached when the first read gave no data, as for an empty file: no packet was there to
      // carry DONE, so it goes out alone.
      std::string done = "DONE";
      put32le(done, 0);
      if (!sendAll(fd, done)) return;
    }
  }
}

void BridgeServer::handleForward(int fd, const std::string& request) {
  // host-serial:<serial>:forward[:norebind]:tcp:<L>;tcp:<R>  or  host:forward:...
  std::string serial;
  std::string rest;
  if (request.rfind("host-serial:", 0) == 0) {
    auto pos = request.find(":forward:");
    // In host-serial:X1:forward:tcp:5000;tcp:6000 the marker is at 14, so the serial is the 2
    // characters from 12, and the rest starts at 14 + 9 = 23.
    serial = request.substr(12, pos - 12);
    rest = request.substr(pos + 9);
  } else {
    rest = request.substr(request.find(":forward:") + 9);
  }
  if (rest.rfind("norebind:", 0) == 0) rest = rest.substr(9);
  unsigned local = 0, remote = 0;
  char tail = 0;
  // The extra %c catches text after the second port: tcp:5000;tcp:6000x converts three fields and
  // is refused. The local port is checked before it is narrowed to 16 bits.
  if (std::sscanf(rest.c_str(), "tcp:%u;tcp:%u%c", &local, &remote, &tail) != 2 || local == 0 || local > 65535) {
    sendAll(fd, failReply("cannot parse forward specification"));
    return;
  }
  std::string error;
  auto phone = findPhone(serial, error);
  if (!phone) {
    sendAll(fd, failReply(error));
    return;
  }
  if (phone->bridgeState != "device") {
    sendAll(fd, failReply("device " + phone->bridgeState));
    return;
  }
  if (phone->faults.forwardFail) {
    sendAll(fd, failReply("cannot bind listener: simulated failure"));
    return;
  }
  // Held from the test of killed_ until the new entry is in the map. kill() shuts down the
  // listeners it finds there under this lock, so one added later would keep its accept thread
  // blocked and stop() waiting.
  std::unique_lock lock(mutex_);
  if (killed_) {
    lock.unlock();
    sendAll(fd, failReply("server is stopping"));
    return;
  }
  auto it = forwards_.find(static_cast<uint16_t>(local));
  if (it != forwards_.end()) {
    // An existing forward is redirected and keeps its listening socket. New connections go to the
    // new phone and port, while those already running keep the values they were started with.
    it->second->serial = phone->serial;
    it->second->remotePort = static_cast<int>(remote);
    lock.unlock();
    sendAll(fd, "OKAYOKAY");
    return;
  }
  int lfd = listenLoopback(static_cast<uint16_t>(local), 32);
  if (lfd < 0) {
    // Copied at once, as later calls may change errno.
    std::string why = std::strerror(errno);
    lock.unlock();
    sendAll(fd, failReply("cannot bind listener: " + why));
    return;
  }
  auto f = std::make_unique<Forward>();
  f->localPort = static_cast<uint16_t>(local);
  f->serial = phone->serial;
  f->remotePort = static_cast<int>(remote);
  f->listenFd = lfd;
  // The thread can keep this pointer, because moving the unique_ptr into the map does not move the
  // Forward itself, and stop() joins the thread before the entry is destroyed.
  Forward* raw = f.get();
  f->thread = std::thread([this, raw] { forwardLoop(raw); });
  forwards_[f->localPort] = std::move(f);
  lock.unlock();
  VLLOG_INFO(VLLogBridge, "forward tcp:%u -> %s tcp:%u", local, phone->serial.c_str(), remote);
  sendAll(fd, "OKAYOKAY");
}

void BridgeServer::forwardLoop(Forward* fwd) {
  bool failing = false;
  while (!killed_) {
    int fd = acceptConnection(fwd->listenFd, /*noDelay=*/false);
    if (fd < 0) {
      if (!pauseAfterFailedAccept(failing)) break;
      continue;
    }
    failing = false;
    std::string serial;
    int remote = 0;
    {
      // handleForward() may redirect the entry at any time; copying both fields under one lock
      // keeps the phone and the port of a connection from the same request.
      std::lock_guard lock(mutex_);
      serial = fwd->serial;
      remote = fwd->remotePort;
    }
    // The phone is known from the start here, so watchPhones() can cut the connection without a
    // call to bindToPhone().
    spawn(fd, [this, fd, serial, remote] { serveForwarded(fd, serial, remote); }, serial);
  }
}

// Looks at the phone's state at the moment of the call: it has to be online, with the service
// package installed and the service running, and a handler must be set. The check is made anew for
// each forwarded connection, so a forward can exist before the service does.
bool BridgeServer::serviceAvailable(const std::string& serial, int remotePort) const {
  std::string error;
  auto phone = findPhone(serial, error);
  return phone && phone->bridgeState == "device" && remotePort == kServicePort && phone->serviceRunning &&
         phone->packages.count(kServicePackage) && !phone->faults.serviceRefuse && serviceConnectionHandler();
}

void BridgeServer::serveForwarded(int fd, const std::string& serial, int remotePort) {
  // One copy is taken for test and call, so a handler that is replaced in between cannot turn into
  // an empty one.
  auto handler = serviceConnectionHandler();
  if (!handler || !serviceAvailable(serial, remotePort)) {
    ::shutdown(fd, SHUT_RDWR);  // refused: the worker's descriptor is closed when reaped
    return;
  }
  // The handler owns its own descriptor; ours stays open so stop() can wake it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  // Runs on the worker's thread until the handler returns; spawn() then shuts the connection down,
  // also for the handler's duplicate, since both refer to the same socket.
  handler(own, contextFor(serial));
}

}  // namespace sim
