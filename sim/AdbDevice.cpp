/*
 * Speaks the device side of the adb transport over TCP, so that a host can open several streams to
 * a simulated phone on one connection. An accept thread gives each connection a Session, whose run
 * loop reads packets and routes them by stream id. Each stream is a socket pair: run writes the
 * host's data into one end, a phone service works on the other, and a pump thread carries the
 * service's output back as packets. Stopping works from the outside in: sockets are shut down to
 * wake blocked threads, the threads are joined, and only then are descriptors closed.
 */
#include "sim/AdbDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "Utils/VLLog.h"
#include "platform/iovec_cursor.h"
#include "sim/BridgeServer.h"
#include "sim/PhoneContext.h"

namespace sim {

namespace {

constexpr uint32_t A_CNXN = 0x4e584e43;
constexpr uint32_t A_OPEN = 0x4e45504f;
constexpr uint32_t A_OKAY = 0x59414b4f;
constexpr uint32_t A_CLSE = 0x45534c43;
constexpr uint32_t A_WRTE = 0x45545257;
constexpr uint32_t A_VERSION = 0x01000001;
constexpr uint32_t kMaxPayload = 256 * 1024;

// Sent and received as raw memory, so the field order and the 24 bytes are the wire format. magic
// is the command with all bits flipped: A_CNXN 0x4e584e43 goes with 0xb1a7b1bc.
struct Header {
  uint32_t command, arg0, arg1, length, check, magic;
};

}  // namespace

struct AdbDeviceServer::Session : std::enable_shared_from_this<AdbDeviceServer::Session> {
  struct Stream {
    uint32_t remoteId = 0;
    int fd = -1;  // our end of the socket pair
    bool awaitingOkay = false;
    bool closedByHost = false;
  };

  Session(int fd, SimRoot root, std::string serial) : fd(fd), server(std::move(root), BridgeKind::Adb), serial(std::move(serial)) {}

  // acceptLoop closes this after joining the session's thread; run only stops using it.
  int fd;
  BridgeServer server;  // never started: only its phone services are used
  std::string serial;
  // Held for a whole packet, since run and the pumps all write to the same socket and a partial
  // write must not let another packet in between.
  std::mutex writeMutex;
  // Guards streams, nextId and dead. cv signals a change in them that a waiting pump must look at.
  std::mutex mutex;
  std::condition_variable cv;
  std::map<uint32_t, Stream> streams;
  uint32_t nextId = 1;
  uint32_t peerMax = kMaxPayload;
  uint32_t peerVersion = 0;  // the host's, from its CNXN
  bool dead = false;
  // Touched only on run's thread (open is called from there), so it needs no lock.
  std::vector<std::thread> threads;

  bool send(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& data = {}) {
    return send(cmd, a0, a1, data.data(), data.size());
  }

  // The message's header and data in one gathered write, straight from `data`. A host of this
  // protocol version or later neither sends nor checks the data checksum (a phone leaves it 0);
  // an older one gets it.
  bool send(uint32_t cmd, uint32_t a0, uint32_t a1, const char* data, size_t size) {
    Header h{cmd, a0, a1, static_cast<uint32_t>(size), 0, cmd ^ 0xffffffffu};  // little-endian host
    if (peerVersion < A_VERSION) {
      for (size_t i = 0; i < size; ++i) h.check += static_cast<unsigned char>(data[i]);
    }
    iovec pieces[2] = {{&h, sizeof h}, {const_cast<char*>(data), size}};
    iovec* at = pieces;
    // An empty packet is the header alone, so the second piece is left out.
    size_t count = size > 0 ? 2 : 1;
    std::lock_guard lock(writeMutex);
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = at;
      msg.msg_iovlen = count;
      const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      // A short write resumes where it stopped: if 30 bytes went out of a 24-byte header and 100
      // bytes of data, the next round starts at data byte 6.
      platform::advanceIovecs(at, count, static_cast<size_t>(w));
    }
    return true;
  }

  void run() {
    for (;;) {
      Header h{};
      // The length is checked before the buffer is allocated. A wrong magic or a length above 1
      // MiB ends the session, because the start of the next packet could no longer be found.
      if (!recvExact(fd, &h, sizeof h) || h.magic != (h.command ^ 0xffffffffu) || h.length > 1024 * 1024) break;
      std::string data(h.length, '\0');
      if (h.length && !recvExact(fd, data.data(), h.length)) break;
      if (h.command == A_CNXN) {
        peerVersion = h.arg0;
        // Keeps the host's limit between 4096 bytes and our own maximum: an offer of 1 MiB becomes
        // 262144, an offer of 0 becomes 4096.
        peerMax = std::min<uint32_t>(std::max<uint32_t>(h.arg1, 4096), kMaxPayload);
        send(A_CNXN, A_VERSION, kMaxPayload,
             "device::ro.product.name=tavik_x1;ro.product.model=TVK-X1;ro.product.device=x1;features=");
      } else if (h.command == A_OPEN) {
        // Going through c_str cuts the name at its first NUL, so "sync:" sent with a terminator
        // still equals the plain text that open compares with.
        open(h.arg0, std::string(data.c_str()));
      } else if (h.command == A_OKAY) {
        std::lock_guard lock(mutex);
        auto it = streams.find(h.arg1);
        if (it != streams.end()) it->second.awaitingOkay = false;
        cv.notify_all();
      } else if (h.command == A_WRTE) {
        // Descriptor and id are copied out under the lock so that the write, which may block, runs
        // without it. OKAY follows only once the service's socket has taken all the data.
        int target = -1;
        uint32_t remote = 0;
        {
          std::lock_guard lock(mutex);
          auto it = streams.find(h.arg1);
          if (it != streams.end()) {
            target = it->second.fd;
            remote = it->second.remoteId;
          }
        }
        if (target >= 0 && sendAll(target, data)) send(A_OKAY, h.arg1, remote);
      } else if (h.command == A_CLSE) {
        std::lock_guard lock(mutex);
        auto it = streams.find(h.arg1);
        if (it != streams.end()) {
          // Shutdown wakes a pump blocked in recv but keeps the descriptor number taken; closing
          // it here could let a new stream reuse the number while the pump still reads from it.
          it->second.closedByHost = true;
          ::shutdown(it->second.fd, SHUT_RDWR);
        }
        cv.notify_all();
      }
    }
    {
      std::lock_guard lock(mutex);
      // A pump can be blocked in two places: the shutdown ends its recv, and dead with the notify
      // below ends its wait for OKAY.
      dead = true;
      for (auto& [id, s] : streams) ::shutdown(s.fd, SHUT_RDWR);
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    for (auto& [id, s] : streams) ::close(s.fd);
  }

  void open(uint32_t remoteId, const std::string& service) {
    // "tcp:<port>": a forwarded connection to a phone port; only the service port answers.
    if (service.rfind("tcp:", 0) == 0) {
      int port = std::atoi(service.c_str() + 4);
      auto handler = serviceConnectionHandler();
      if (!handler || !server.serviceAvailable(serial, port)) {
        send(A_CLSE, 0, remoteId);
        return;
      }
      uint32_t id = 0;
      int serviceFd = openStream(remoteId, id);
      if (serviceFd < 0) return;
      PhoneContext ctx = server.contextFor(serial);
      threads.emplace_back([handler, serviceFd, ctx] { handler(serviceFd, ctx); });
      threads.emplace_back([this, id] { pump(id, false); });
      return;
    }
    if (service.rfind("shell:", 0) != 0 && service != "sync:") {
      send(A_CLSE, 0, remoteId);
      return;
    }
    if (service == "shell:") {  // interactive shell: not offered
      send(A_CLSE, 0, remoteId);
      return;
    }
    uint32_t id = 0;
    int serviceFd = openStream(remoteId, id);
    if (serviceFd < 0) return;
    // Closing the service's end is what finishes the stream: the pump reads what is still
    // buffered, then gets 0 from recv and sends CLSE.
    threads.emplace_back([this, serviceFd, service] {
      server.servePhoneRequest(serviceFd, serial, service);
      ::shutdown(serviceFd, SHUT_RDWR);
      ::close(serviceFd);
    });
    threads.emplace_back([this, id] { pump(id, true); });
  }

  // A socket pair for a new stream: one end is registered as stream `id` and the host is told
  // OKAY; the other end, for the phone side, is returned. -1 (the host told CLSE) when no pair
  // can be made.
  int openStream(uint32_t remoteId, uint32_t& id) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      send(A_CLSE, 0, remoteId);
      return -1;
    }
    id = addStream(remoteId, pair[0]);
    // Goes out before the caller starts the pump, so the host learns our id before any data
    // arrives under it.
    send(A_OKAY, id, remoteId);
    return pair[1];
  }

  uint32_t addStream(uint32_t remoteId, int fd) {
    std::lock_guard lock(mutex);
    // Ids start at 1, which leaves 0 for the CLSE that refuses an open.
    uint32_t id = nextId++;
    streams[id] = Stream{remoteId, fd, false, false};
    return id;
  }

  // Carries what the phone service writes to the host, one acknowledged packet at a time.
  // withStatus: the service answers "OKAY"/"FAIL" first, as on our own bridge server.
  void pump(uint32_t id, bool withStatus) {
    int sfd;
    uint32_t remote;
    {
      std::lock_guard lock(mutex);
      sfd = streams[id].fd;
      remote = streams[id].remoteId;
    }
    char status[4];
    // The four status bytes are consumed here and not forwarded. With any status but OKAY the loop
    // is skipped and the host just gets CLSE.
    bool ok = !withStatus || (recvExact(sfd, status, 4) && std::memcmp(status, "OKAY", 4) == 0);
    // One read fills at most one packet, so the host's limit is kept without splitting.
    std::vector<char> buf(peerMax);
    while (ok) {
      ssize_t n = ::recv(sfd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex);
        if (dead || streams[id].closedByHost) break;
        // Set before sending, because run may handle the host's OKAY before this thread reaches
        // the wait; set afterwards, it would wipe out that OKAY and the pump would wait on.
        streams[id].awaitingOkay = true;
      }
      if (!send(A_WRTE, id, remote, buf.data(), static_cast<size_t>(n))) break;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return dead || !streams[id].awaitingOkay || streams[id].closedByHost; });
      if (dead || streams[id].closedByHost) break;
    }
    bool tellHost;
    {
      std::lock_guard lock(mutex);
      // A host that has already closed the stream gets no CLSE in return.
      tellHost = !dead && !streams[id].closedByHost;
    }
    if (tellHost) send(A_CLSE, id, remote);
  }
};

AdbDeviceServer::AdbDeviceServer(SimRoot root, std::string serial) : root_(std::move(root)), serial_(std::move(serial)) {}

AdbDeviceServer::~AdbDeviceServer() { stop(); }

std::string AdbDeviceServer::start(uint16_t port) {
  int fd = listenLoopback(port, 8);
  if (fd < 0) return std::string("cannot listen: ") + std::strerror(errno);
  // Read back from the socket, since port 0 lets the system choose.
  port_ = boundPort(fd);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void AdbDeviceServer::acceptLoop() {
  std::vector<std::thread> threads;
  while (!stopping_) {
    int fd = acceptConnection(listenFd_, /*noDelay=*/true);
    if (fd < 0) {
      // Out of descriptors, say: pause and go on; a stop shuts the listener down.
      if (stopping_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto session = std::make_shared<Session>(fd, root_, serial_);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      sessions_.push_back(session);
    }
    VLLOG_INFO(VLLogBridge, "debug bridge transport attached to %s", serial_.c_str());
    threads.emplace_back([session] { session->run(); });
  }
  {
    std::lock_guard lock(mutex_);
    // Ends the blocked reads in each session's run, without which the joins below would not
    // return.
    for (auto& s : sessions_) ::shutdown(s->fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) ::close(s->fd);
  sessions_.clear();
}

void AdbDeviceServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop. The flag is
  // set before the shutdown so that the woken acceptLoop leaves instead of pausing and retrying.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  // Closed only after the join, as acceptLoop uses the descriptor until it returns.
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

}  // namespace sim
