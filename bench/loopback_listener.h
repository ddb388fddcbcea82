#pragma once
// A listening TCP socket on 127.0.0.1 at a free port, for benchmarks that time a raw
// loopback copy as their reference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace benchsupport {

// The listening socket (or -1); `address` gets the address to connect to.
inline int listenOnLoopback(sockaddr_in& address) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    return -1;
  }
  return ls;
}

}  // namespace benchsupport
