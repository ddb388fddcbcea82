#pragma once
// A loopback stand-in for the bridge server, for the targets that drive the device link's own
// client code: a listening socket on 127.0.0.1, the host protocol's framed requests, and how
// a sync pull reads the phone's replies (where it stops, what the file then holds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncReply.h"

namespace standin {

// The listening socket, on a port of the system's choice.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
  }
  // The next connection, its writes sent at once; -1 when none came.
  int accept() const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
  // Ends a wait in accept(): a connection of our own that says nothing.
  void knock() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ::close(c);
  }
};

// The process's stand-in, the device link's bridge port pointed at it (VDB off). The answers
// come from a thread of this process: on a busy machine the transport switch may wait longer
// than for a real server, so that wait is stretched.
inline const Listener& bridge() {
  static const Listener* listener = [] {
    auto* made = new Listener();
    VLDevice::sharedInstance()->setDevicePort(made->port);
    VLDevice::sharedInstance()->setVdbOn(false);
    VLBridgeSettings::shared().setTransportWaitScale(5.0);
    return made;
  }();
  return *listener;
}

// Serves every connection made to the listener, each on a thread of its own, until it goes
// (which waits for the connections served to end).
class Serving {
 public:
  using Serve = std::function<void(int fd)>;  // owns fd: closes it
  Serving(const Listener& listener, Serve serve) : listener_(listener), serve_(std::move(serve)) {
    acceptor_ = std::thread([this] {
      std::vector<std::thread> connections;
      for (;;) {
        const int fd = listener_.accept();
        if (stop_) {
          if (fd >= 0) ::close(fd);
          break;
        }
        if (fd >= 0) connections.emplace_back(serve_, fd);
      }
      for (auto& t : connections) t.join();
    });
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    stop_ = true;
    listener_.knock();
    acceptor_.join();
  }

 private:
  const Listener& listener_;
  Serve serve_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

inline bool readExactly(int fd, size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    char buf[512];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// One request of the host protocol: four hex digits of length, then the text.
inline bool readRequest(int fd, std::string& request) {
  std::string head;
  if (!readExactly(fd, 4, head)) return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(head.c_str(), &end, 16);
  return end == head.c_str() + 4 && readExactly(fd, n, request);
}

inline void writeAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return;
    p += put;
    n -= static_cast<size_t>(put);
  }
}

// Reads what the client still sends until it closes, then closes our side.
inline void drainAndClose(int fd) {
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

inline uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// How a pull reads the phone's replies to one RECV request.
struct PullReading {
  bool ends = false;  // the pull has all it reads (DONE, a whole refusal, a packet it refuses)
  size_t used = 0;    // bytes it reads, up to where it ends
  std::optional<std::string> file;  // the file's bytes: DATA packets of at most 64 KiB, then DONE
};

inline PullReading readPull(const uint8_t* data, size_t size) {
  PullReading r;
  std::string file;
  for (size_t at = 0;;) {
    r.used = at;
    if (size - at < kVLSyncHeaderBytes) return r;  // stopped mid-way
    const uint32_t n = le32(data + at + 4);
    r.used = at + kVLSyncHeaderBytes;
    r.ends = true;
    if (std::memcmp(data + at, "DONE", 4) == 0) {
      r.file = std::move(file);
      return r;
    }
    if (std::memcmp(data + at, "FAIL", 4) == 0) {
      if (n > kVLMaxSyncFailMessage) return r;
      r.ends = size - r.used >= n;
      r.used = std::min<size_t>(size, r.used + n);
      return r;
    }
    if (std::memcmp(data + at, "DATA", 4) != 0 || n > kVLMaxSyncPacket) return r;
    r.ends = false;
    at += kVLSyncHeaderBytes;
    if (size - at < n) {
      r.used = size;
      return r;
    }
    file.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
}

}  // namespace standin
