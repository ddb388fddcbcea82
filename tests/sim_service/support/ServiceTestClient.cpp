/*
 * Plays the computer's side of a phone service session against the simulated service, so tests can
 * check single frames and raw bytes. The fixture lays out a temporary simulator root and installs
 * its handshake keys in the process-wide SecAuth, so it has to exist before a link or a handshake
 * is used. A link carries raw bytes to a service handler on its own thread, and the computer turns
 * protobuf messages into frames over it, keeping session state in one ProtoAuth context. A session
 * runs in fixed order: AT mark, verify-code proof, then the two handshake rounds.
 */
#include "ServiceTestClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/VerifyCode.h"
#include "sim/BridgeServer.h"
#include "sim/service/PhoneService.h"

namespace svctest {

PhoneFixture::PhoneFixture(const std::string& serial) {
  static int counter = 0;
  // The process id separates test processes running at once, the counter separates fixtures within
  // one process.
  path_ = fs::temp_directory_path() /
          ("tavik-simservice-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A dead process with the same id may have left a folder of this name.
  fs::remove_all(path_);
  root_ = std::make_unique<sim::SimRoot>(path_);
  // Key pairs copied from this build's folders: no key generation per test.
  std::string err = root_->create({}, sim::builtKeyFolders());
  if (!err.empty()) throw std::runtime_error(err);
  // Generated once per process; every fixture installs this same pair, so a later fixture does not
  // swap the keys under an earlier one.
  static std::shared_ptr<HandshakeKeys> shared = HandshakeKeys::generateThrowAway();
  keys_ = shared;
  if (!keys_ || !keys_->writeToFolder(root_->keysDir().string(), false, &err)) throw std::runtime_error(err);
  SecAuth::sharedInstance().setHandshakeKeys(keys_);
  auto p = sim::PhoneState::sample(serial);
  p.plugged = true;
  err = root_->addPhone(p, true);
  if (!err.empty()) throw std::runtime_error(err);
  sim::service::resetAll();
  ctx_.serial = serial;
  ctx_.simRoot = path_;
  ctx_.storageRoot = root_->storageDir(serial);
  ctx_.internalRoot = ctx_.storageRoot / "storage/emulated/0";
  ctx_.statePath = root_->stateFile(serial);
}

PhoneFixture::~PhoneFixture() {
  sim::service::resetAll();
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path PhoneFixture::host(const std::string& phonePath) const {
  auto h = ctx_.resolve(phonePath);
  if (!h) throw std::runtime_error("path does not resolve: " + phonePath);
  return *h;
}

// ---------------------------------------------------------------- Link

Link::Link(const sim::PhoneContext& phone) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  fd_ = sv[0];
  const int phoneFd = sv[1];
  // The lambda holds its own copy of the context, so the thread does not depend on the caller's
  // object. The phone's descriptor is left to the handler; this class closes only fd_.
  server_ = std::thread([phoneFd, phone] { sim::service::handleServiceConnection(phoneFd, phone); });
}

Link::~Link() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown comes first because a handler still waiting for input would otherwise keep this
  // join from returning.
  finish();
  ::close(fd_);
}

void Link::finish() {
  // Not joinable after an earlier call or for a link made from a connected descriptor, so repeated
  // calls do nothing.
  if (server_.joinable()) server_.join();
}

bool Link::write(const void* data, size_t size) { return sim::sendAll(fd_, data, size); }

std::vector<uint8_t> Link::readChunk(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // Time-out, poll error and close all give an empty result; callers cannot tell them apart.
  if (::poll(&p, 1, timeoutMs) <= 0) return {};
  std::vector<uint8_t> buf(256 * 1024);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Bytes already in out count towards n: with 10 there and n = 16, only 6 more are read. The
// time-out applies to each wait, not to the whole read, and on failure out keeps what arrived.
bool Link::readExact(std::vector<uint8_t>& out, size_t n, int timeoutMs) {
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    // Never asks for more than is missing, so bytes after the n-th stay in the socket for the next
    // read.
    std::vector<uint8_t> buf(std::min<size_t>(n - out.size(), 256 * 1024));
    const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0) return false;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return true;
}

bool Link::mark(const std::string& atMark) {
  if (!write(atMark)) return false;
  auto answer = readChunk();
  return std::string(answer.begin(), answer.end()) == "\r\nOK\r\n";
}

void Link::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Discards whatever still arrives before the close, and each chunk starts the time-out afresh. A
// receive error also counts as closed.
bool Link::waitClosed(int timeoutMs) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// ---------------------------------------------------------------- Computer

Computer::Computer() : ctx_(std::make_shared<ProtoAuth>()) {}

ProBufMsg Computer::build(int32_t msgID, const google::protobuf::MessageLite& msg) {
  std::string bytes;
  msg.SerializeToString(&bytes);
  ProBufMsg m = frame::makeComputerMessage(msgID, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Works on the session's context and must precede encoding. A failure throws, so send() returns
  // false only for a failed write.
  if (SecAuth::sharedInstance().getCheckKey(ctx_.get(), m) != 0) throw std::runtime_error("frame not built");
  return m;
}

bool Computer::send(Link& link, int32_t msgID, const google::protobuf::MessageLite& msg) {
  return sendRaw(link, frame::encodeComputerFrame(build(msgID, msg)));
}

std::optional<ProBufMsg> Computer::read(Link& link, int timeoutMs) {
  std::vector<uint8_t> bytes;
  for (;;) {
    // The splitter is asked before the socket because one chunk may hold several frames; a frame
    // already buffered is returned without waiting.
    const auto st = link.splitter.next(bytes);
    if (st == frame::SplitStatus::Bad) return std::nullopt;
    if (st == frame::SplitStatus::Frame) break;
    auto chunk = link.readChunk(timeoutMs);
    if (chunk.empty()) return std::nullopt;
    link.splitter.append(chunk.data(), chunk.size());
  }
  ProBufMsg msg;
  if (!frame::decodePhoneFrame(bytes.data(), bytes.size(), msg)) return std::nullopt;
  if (msg.encrypted() && SecAuth::sharedInstance().decryptProtobufData(ctx_.get(), msg) != 0) return std::nullopt;
  return msg;
}

// Reading a frame may pull later bytes off the socket too; fetch them here before reading the link
// directly, or they are missed.
std::vector<uint8_t> Computer::takeRest(Link& link) { return link.splitter.takeRest(); }

// The code itself is not put in the request, only the salt and the proof computed from it. A
// refusal gives false, whereas a missing, encrypted or unexpected answer gives nullopt.
std::optional<bool> Computer::connectAuth(Link& link, const std::string& code, const std::string& constant) {
  message::ConnectAuthRequest req;
  const std::string salt = verifycode::makeSalt(constant);
  req.set_salt(salt);
  req.set_result(verifycode::computeProof(code, salt, constant));
  req.set_pc_name("tester TVK-X1\n");
  if (!send(link, 71, req)) return std::nullopt;
  auto answer = read(link);
  message::ConnectAuthResponse resp;
  if (!answer || answer->msgID != 72 || answer->encrypted() || !parseAs(*answer, resp)) return std::nullopt;
  return resp.result();
}

// Two rounds of message 21 answered by 22: the first answer's key data feeds the second request,
// and the second answer completes the exchange in the same context. Both answers must arrive
// unencrypted.
bool Computer::handshake(Link& link) {
  auto& sec = SecAuth::sharedInstance();
  uint8_t buf[256];
  int32_t len = 0;
  if (sec.getPCRequest1Data(ctx_.get(), buf, &len, sizeof buf) != 0) return false;
  message::GetAuthRequest step1;
  step1.set_data(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  if (!send(link, 21, step1)) return false;
  auto a1 = read(link);
  message::GetAuthResponse r1;
  if (!a1 || a1->msgID != 22 || a1->encrypted() || !parseAs(*a1, r1)) return false;
  const std::string& key1 = r1.auth_key();
  if (sec.getPCRequest2Data(ctx_.get(), reinterpret_cast<const uint8_t*>(key1.data()), static_cast<int32_t>(key1.size()),
                            buf, &len, sizeof buf) != 0)
    return false;
  message::GetAuthRequest step2;
  step2.set_data(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
  if (!send(link, 21, step2)) return false;
  auto a2 = read(link);
  message::GetAuthResponse r2;
  if (!a2 || a2->msgID != 22 || a2->encrypted() || !parseAs(*a2, r2)) return false;
  const std::string& key2 = r2.auth_key();
  return sec.getPCResponse2Data(ctx_.get(), reinterpret_cast<const uint8_t*>(key2.data()),
                                static_cast<int32_t>(key2.size())) == 0;
}

bool Computer::startSession(Link& link, const PhoneFixture& phone) {
  if (!link.mark("AT^SETPROTO\r\n")) return false;
  // Marking a request socket puts a verify code on the phone's screen.
  const std::string code = sim::service::verifyCode(phone.serial());
  auto ok = connectAuth(link, code, phone.keys().verifyCodeConstant);
  // A missing answer and a refused proof both end here, before any handshake message is sent.
  return ok && *ok && handshake(link);
}

// The standard fixes mt19937's output, so the same seed gives the same bytes on every run, and a
// shorter result is a prefix of a longer one.
std::string patternBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace svctest
