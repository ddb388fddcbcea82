// libFuzzer target: a pull over the bridge's sync protocol, reading whatever the phone sends
// after the request: a loopback stand-in for the bridge server accepts the connection, answers
// the transport switch and "sync:" with OKAY, then sends the input and hangs up.
//
// - The pull succeeds exactly when the bytes are DATA packets of at most 64 KiB, each whole,
//   then DONE; the file (or the cache entry) then holds exactly the packets' bytes.
// - A pull that fails leaves no file at the target and nothing beside it.
//
// Input: byte 0: bit 0 pulls into the data cache instead of a file; the rest is the phone's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncReply.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

struct Server {
  int fd = -1;
  uint16_t port = 0;
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
  }
};

bool readExactly(int fd, size_t n, std::string& out) {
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
bool readRequest(int fd, std::string& request) {
  std::string head;
  if (!readExactly(fd, 4, head)) return false;
  return readExactly(fd, std::stoul(head, nullptr, 16), request);
}

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return;
    p += put;
    n -= static_cast<size_t>(put);
  }
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Whether the pull has all it reads of the bytes: they reach DONE, a whole refusal, or a
// packet the pull refuses. Otherwise the phone stopped mid-way and hangs up.
bool pullEnds(const uint8_t* data, size_t size) {
  for (size_t at = 0;;) {
    if (size - at < kVLSyncHeaderBytes) return false;
    const uint32_t n = le32(data + at + 4);
    if (std::memcmp(data + at, "DONE", 4) == 0) return true;
    if (std::memcmp(data + at, "FAIL", 4) == 0) return n > kVLMaxSyncFailMessage || size - at - kVLSyncHeaderBytes >= n;
    if (std::memcmp(data + at, "DATA", 4) != 0 || n > kVLMaxSyncPacket) return true;
    at += kVLSyncHeaderBytes;
    if (size - at < n) return false;
    at += n;
  }
}

// Serves one connection as the bridge server does: the two answers, the pull's request, then
// the phone's bytes. A phone that stopped mid-way hangs up; otherwise the connection stays
// until the pull closes it.
void serve(int listener, const uint8_t* data, size_t size) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  if (readRequest(fd, request)) {
    writeAll(fd, reinterpret_cast<const uint8_t*>("OKAY"), 4);
    if (readRequest(fd, request)) {
      writeAll(fd, reinterpret_cast<const uint8_t*>("OKAY"), 4);
      std::string recv, path;
      if (readExactly(fd, 8, recv) && readExactly(fd, le32(reinterpret_cast<const uint8_t*>(recv.data() + 4)), path)) {
        writeAll(fd, data, size);
        if (!pullEnds(data, size)) ::shutdown(fd, SHUT_WR);
      }
    }
  }
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

// What the phone's bytes say: the file's bytes when they are packets ending in DONE.
std::optional<std::string> expectedFile(const uint8_t* data, size_t size) {
  std::string file;
  size_t at = 0;
  for (;;) {
    if (size - at < kVLSyncHeaderBytes) return std::nullopt;
    const uint32_t n = le32(data + at + 4);
    if (std::memcmp(data + at, "DONE", 4) == 0) return file;
    if (std::memcmp(data + at, "DATA", 4) != 0 || n > kVLMaxSyncPacket) return std::nullopt;
    at += kVLSyncHeaderBytes;
    if (size - at < n) return std::nullopt;
    file.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  static const fs::path dir = [] {
    const fs::path d = fuzzScratchFolder("pull");
    VLDevice::sharedInstance()->setDevicePort(server->port);
    // The answers come from a thread of this process: on a busy machine the transport switch
    // may wait longer than for a real server.
    VLBridgeSettings::shared().setTransportWaitScale(5.0);
    return d;
  }();
  if (size < 1) return 0;
  const bool toCache = data[0] & 1;
  const uint8_t* phone = data + 1;
  const size_t len = size - 1;

  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  const fs::path target = dir / "out" / "pulled.bin";
  std::thread phoneSide(serve, server->fd, phone, len);
  auto device = std::make_shared<VLDevice>();
  device->setSerialno("FUZZ0001");
  std::optional<std::vector<uint8_t>> cached;
  VLPullCache::setSink([&](const std::vector<uint8_t>& bytes, const std::string&) { cached = bytes; });
  VLPullHint hint;
  hint.size = len;
  int32_t rc = 0;
  {
    VLADBCmd cmd;
    rc = cmd.pull("/sdcard/file.bin", toCache ? std::string() : target.string(), device, {}, hint);
  }
  phoneSide.join();

  const auto want = expectedFile(phone, len);
  if ((rc == 0) != want.has_value()) std::abort();
  if (toCache) {
    if (rc == 0 && (!cached || std::string(cached->begin(), cached->end()) != *want)) std::abort();
    if (rc != 0 && cached) std::abort();
  } else if (rc == 0) {
    std::ifstream in(target, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != *want) std::abort();
  }
  // A failed pull leaves nothing; a pull into a file leaves that file alone.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    (void)e;
    ++entries;
  }
  if (entries != (rc == 0 && !toCache ? 1u : 0u)) std::abort();
  return 0;
}
