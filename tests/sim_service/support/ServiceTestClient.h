#pragma once
// The computer's side of the phone service protocol, built on the protocol library's codec
// and security code, driving the simulated phone service directly over socket pairs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "tests/common/wait.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/ProtoAuth.h"
#include "sim/PhoneContext.h"
#include "sim/SimRoot.h"

namespace svctest {

namespace fs = std::filesystem;

// A throw-away simulator root with one phone (sample media) and throw-away handshake keys:
// the phone side gets the public half in <root>/keys, the computer side the whole pair.
class PhoneFixture {
 public:
  explicit PhoneFixture(const std::string& serial = "SVC0001");
  ~PhoneFixture();
  const sim::PhoneContext& context() const { return ctx_; }
  sim::SimRoot& root() { return *root_; }
  const std::string& serial() const { return ctx_.serial; }
  const HandshakeKeys& keys() const { return *keys_; }
  // Host path of a phone path (asserts that it resolves).
  fs::path host(const std::string& phonePath) const;

 private:
  fs::path path_;
  std::unique_ptr<sim::SimRoot> root_;
  sim::PhoneContext ctx_;
  std::shared_ptr<HandshakeKeys> keys_;
};

// One connection to the service: a socket pair whose phone end runs the service's handler on
// its own thread (joined at destruction or by finish()).
class Link {
 public:
  explicit Link(const sim::PhoneContext& phone);
  // A connection made elsewhere (e.g. through a bridge server's forward); no thread of its own.
  explicit Link(int connectedFd) : fd_(connectedFd) {}
  ~Link();
  int fd() const { return fd_; }

  bool write(const void* data, size_t size);
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  // Waits end on what the phone writes; a time is named only to show that nothing comes.
  static constexpr int kUntilHang = static_cast<int>(std::chrono::milliseconds(testcommon::kHangBound).count());
  // Reads one chunk (what one recv gives); empty when closed or timed out.
  std::vector<uint8_t> readChunk(int timeoutMs = kUntilHang);
  // Reads exactly n bytes; false on close or time-out.
  bool readExact(std::vector<uint8_t>& out, size_t n, int timeoutMs = kUntilHang);
  // Writes the AT mark and reads the answer chunk; true for exactly "\r\nOK\r\n".
  bool mark(const std::string& atMark);
  // Closes the computer's write side.
  void shutdownWrite();
  // True when the phone closed its end within the time-out.
  bool waitClosed(int timeoutMs = kUntilHang);
  // Waits for the phone's handler to return.
  void finish();

  // Phone frames arriving on this link.
  frame::FrameSplitter splitter{frame::Direction::PhoneToComputer};

 private:
  int fd_ = -1;
  std::thread server_;
};

// The computer's session state and frame reader over links.
class Computer {
 public:
  Computer();
  std::shared_ptr<ProtoAuth> ctx() const { return ctx_; }

  // Builds (check value, encryption) and writes one computer frame.
  bool send(Link& link, int32_t msgID, const google::protobuf::MessageLite& msg);
  bool sendRaw(Link& link, const std::vector<uint8_t>& frameBytes) {
    return link.write(frameBytes.data(), frameBytes.size());
  }
  ProBufMsg build(int32_t msgID, const google::protobuf::MessageLite& msg);
  // Reads the next phone frame on a link and decrypts it when flagged.
  std::optional<ProBufMsg> read(Link& link, int timeoutMs = Link::kUntilHang);
  // Bytes that followed the last frame read on that link (stream data).
  std::vector<uint8_t> takeRest(Link& link);

  // Verify-code proof on a marked request socket; the phone's answer (nullopt: none).
  std::optional<bool> connectAuth(Link& link, const std::string& code, const std::string& constant);
  // Both handshake steps; true when the phone confirmed and the keys are in place.
  bool handshake(Link& link);
  // Mark + proof of the code the phone shows + handshake on a new link.
  bool startSession(Link& link, const PhoneFixture& phone);

 private:
  std::shared_ptr<ProtoAuth> ctx_;
};

template <class M>
bool parseAs(const ProBufMsg& msg, M& out) {
  return out.ParseFromArray(msg.pdata.data(), static_cast<int>(msg.pdata.size()));
}

std::string patternBytes(size_t n, uint32_t seed);

}  // namespace svctest
