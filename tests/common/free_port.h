#pragma once
// Loopback TCP ports for tests: one that nothing listens on and no other test will take (for
// tests that start servers), and a listener of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include <cstdint>

namespace testcommon {

// Claims a loopback port for the rest of this process through a lock on a file named after it
// (released by the kernel when the process ends); true when it was free and is now this
// process's. Callers hold claimMutex().
inline std::mutex& claimMutex() {
  static std::mutex mutex;
  return mutex;
}
inline bool claimLoopbackPort(uint16_t port) {
  const std::string dir = "/tmp/tavik-test-ports";
  ::mkdir(dir.c_str(), 01777);
  const int claim = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (claim < 0) return false;
  if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
    ::close(claim);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  if (!free) ::close(claim);
  return free;  // the claim stays open until the process ends
}

// A loopback port that nothing listens on now and that no other test will be handed before this
// process binds it. A port the kernel picks for a bind to port 0 comes from its ephemeral range,
// where any outgoing connection of the many tests running beside this one may take it as its
// local end before the server meant for it starts. So the port is taken below that range, and
// claimed for the rest of this process through a lock on a file named after it (released by
// the kernel when the process ends), so that two tests started together never share one.
inline uint16_t freeLoopbackPort() {
  constexpr unsigned kLow = 12000, kHigh = 24000;  // below the ephemeral range (32768 up)
  std::lock_guard<std::mutex> lock(claimMutex());
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr));
  for (unsigned tries = 0; tries < kHigh - kLow; ++tries) {
    const uint16_t port = static_cast<uint16_t>(kLow + next++ % (kHigh - kLow));
    if (claimLoopbackPort(port)) return port;
  }
  return 0;
}

// A base port for bridge servers the application starts itself. The application adopts a server
// of the tool's name that listens on its base port or on any of the 19 ports 10, 20, ... 190
// above it, so the whole family is claimed: no other test's server can sit where this test's
// application would take it for its own.
inline uint16_t freeBridgeBasePort() {
  constexpr int kFamily = 20, kStep = 10;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint16_t base = freeLoopbackPort();
    if (base == 0) return 0;
    std::lock_guard<std::mutex> lock(claimMutex());
    bool all = true;
    for (int i = 1; i < kFamily && all; ++i) all = claimLoopbackPort(static_cast<uint16_t>(base + kStep * i));
    if (all) return base;
  }
  return 0;
}

// A loopback listener on a port of the kernel's choosing, accepting through its backlog;
// returns its descriptor (-1 on failure) and sets *port.
inline int listenOnLoopback(uint16_t* port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace testcommon
