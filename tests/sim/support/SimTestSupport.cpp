/*
 * Lets tests drive the simulator as a plain socket client and run programs against it. A TempRoot
 * gives a test its own simulator folder and deletes it afterwards. Host requests go straight to
 * the server, while phone requests, the login and the sync client first switch their connection to
 * a phone. vdbLogin leaves a key and a counter in a VdbLogin, which a SyncClient can use to key
 * its opening request. The calls on one SyncClient share a single connection, so each must finish
 * before the next begins.
 */
#include "sim/support/SimTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

// Has to stand at global scope: declared inside simtest it would name a different variable.
extern char** environ;

#include "sim/VdbAuth.h"
#include "common/free_port.h"

namespace simtest {

namespace {

// Lowest byte first, as sync packets carry their numbers: 300 (0x12C) becomes 2C 01 00 00.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get32(const char* p) {
  // Read as unsigned bytes, because a char of 0x80 or more may be negative and would set the
  // higher bits when widened.
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// Returns what arrived before the peer closed or an error came, without telling the two apart. It
// blocks until then, so it suits only requests after which the server closes.
std::string readToEof(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Connects and switches; -1 on failure.
int switched(uint16_t port, const std::string& serial, std::string* switchReply) {
  int fd = sim::connectLoopback(port);
  if (fd < 0) return -1;
  sim::sendAll(fd, sim::hostFrame(serial.empty() ? "host:transport-any" : "host:transport:" + serial));
  char ok[4];
  if (!sim::recvExact(fd, ok, 4)) {
    ::close(fd);
    return -1;
  }
  std::string reply(ok, 4);
  // A refusal is read to its end, so switchReply gets the whole message and not just its first
  // four bytes.
  if (reply != "OKAY") {
    reply += readToEof(fd);
    if (switchReply) *switchReply = reply;
    ::close(fd);
    return -1;
  }
  // From here the socket belongs to the caller, who must close it.
  if (switchReply) *switchReply = reply;
  return fd;
}

}  // namespace

TempRoot::TempRoot() {
  static int counter = 0;
  // The process id keeps test programs running side by side apart, and the counter keeps roots
  // within one program apart.
  path_ = fs::temp_directory_path() /
          ("tavik-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a killed run may have left a folder of this name.
  fs::remove_all(path_);
  root_ = std::make_unique<sim::SimRoot>(path_);
  std::string err = root_->create(sim::builtBridgeTool());
  if (!err.empty()) throw std::runtime_error(err);
}

TempRoot::~TempRoot() {
  // The overload with an error code reports failures instead of throwing, which in a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempRoot::addPhone(const std::string& serial, sim::BridgeMode mode, bool media) {
  auto p = sim::PhoneState::sample(serial);
  p.mode = mode;
  p.plugged = true;
  std::string err = root_->addPhone(p, media);
  if (!err.empty()) throw std::runtime_error(err);
}

// The result still starts with the four status bytes, such as OKAY.
std::string hostExchange(uint16_t port, const std::string& payload) {
  int fd = sim::connectLoopback(port);
  if (fd < 0) return "<no connection>";
  sim::sendAll(fd, sim::hostFrame(payload));
  std::string out = readToEof(fd);
  ::close(fd);
  return out;
}

std::string phoneExchange(uint16_t port, const std::string& serial, const std::string& payload,
                          std::string* switchReply) {
  int fd = switched(port, serial, switchReply);
  if (fd < 0) return "<no transport>";
  // Goes over the switched connection; the switch's own OKAY was already consumed, so the result
  // holds only this request's reply.
  sim::sendAll(fd, sim::hostFrame(payload));
  std::string out = readToEof(fd);
  ::close(fd);
  return out;
}

// Uses two connections: one fetches the challenge, the other sends the signed answer. On failure
// it returns false with the reason in error.
bool vdbLogin(uint16_t port, const std::string& serial, const fs::path& privateKey, VdbLogin& login,
              std::string& error) {
  std::string challenge = phoneExchange(port, serial, sim::kVdbRequest);
  if (challenge.rfind(sim::kVdbChallengePrefix, 0) != 0 || challenge.size() < 20) {
    error = "bad challenge: " + challenge;
    return false;
  }
  // The version stands at 16 to 19 and the token's hex digits follow from 20, which is why shorter
  // challenges were refused above.
  std::string version = challenge.substr(16, 4);
  std::vector<uint8_t> token, raw;
  // Version 2000 sends the token openly, 40 digits for 20 bytes; version 3000 sends 256 encrypted
  // bytes as 512 digits, and the private key recovers the token.
  if (version == "2000") {
    if (!sim::fromHex(challenge.substr(20, 40), token)) return error = "bad digits", false;
  } else if (version == "3000") {
    if (!sim::fromHex(challenge.substr(20, 512), raw) || !sim::decryptChallenge3000(privateKey, raw, token))
      return error = "cannot decrypt challenge", false;
  } else {
    error = "version " + version;
    return false;
  }
  std::vector<uint8_t> nonce(20);
  // A fixed seed gives the same nonce in every run.
  std::mt19937 rng(42);
  for (auto& b : nonce) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> sig;
  bool signedOk = version == "2000" ? sim::signToken2000(privateKey, token, sig) : sim::signToken3000(privateKey, token, sig);
  if (!signedOk || sig.size() != 256) return error = "cannot sign", false;
  // Nonce, space and signature take 40 + 1 + 512 = 553 characters; the prefix brings that to 573,
  // which is 023d.
  std::string ident = std::string(sim::kVdbIdentPrefix) + sim::toHexUpper(nonce) + " " + sim::toHexUpper(sig);
  // The computer writes "023d" in lower case; hostFrame writes upper case: send by hand.
  int fd = switched(port, serial, nullptr);
  if (fd < 0) return error = "no transport", false;
  char len[8];
  std::snprintf(len, sizeof len, "%04zx", ident.size());
  sim::sendAll(fd, std::string(len) + ident);
  std::string reply = readToEof(fd);
  ::close(fd);
  // The flag is read at index 21 below, so the reply needs at least 22 bytes.
  if (reply.size() <= 21 || reply.find(sim::kVdbConfirm) == std::string::npos) {
    error = "not confirmed: " + reply;
    return false;
  }
  login.flag = reply[21];
  // The session key is the hash of nonce then token; the other order would give another key.
  std::vector<uint8_t> nt = nonce;
  nt.insert(nt.end(), token.begin(), token.end());
  login.key = sim::sha256(nt.data(), nt.size());
  login.counter = 0;
  return true;
}

// Failure does not throw but leaves fd_ at -1. Without keyed the request is a plain "sync:".
SyncClient::SyncClient(uint16_t port, const std::string& serial, VdbLogin* keyed) {
  fd_ = switched(port, serial, nullptr);
  if (fd_ < 0) return;
  std::string req = "sync:";
  if (keyed) req += keyed->keyFor("sync:");
  char ok[4];
  if (!sim::sendAll(fd_, sim::hostFrame(req)) || !sim::recvExact(fd_, ok, 4) || std::string(ok, 4) != "OKAY") {
    ::close(fd_);
    fd_ = -1;
  }
}

SyncClient::~SyncClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyncClient::stat(const std::string& path, uint32_t& mode, uint32_t& size, uint32_t& mtime) {
  std::string req = "STAT";
  put32(req, static_cast<uint32_t>(path.size()));
  char reply[16];
  // The reply is four fields of four bytes: id, mode, size and time. The outputs stay untouched on
  // failure.
  if (!sim::sendAll(fd_, req + path) || !sim::recvExact(fd_, reply, 16) || std::string(reply, 4) != "STAT") return false;
  mode = get32(reply + 4);
  size = get32(reply + 8);
  mtime = get32(reply + 12);
  return true;
}

// True means that the phone answered, not that it accepted the file: the caller must look for OKAY
// in answer. The mode follows the path in decimal, so 0644 is sent as ",420".
bool SyncClient::push(const std::string& data, const std::string& remote, std::string& answer, uint32_t mode) {
  std::string target = remote + "," + std::to_string(mode);
  std::string req = "SEND";
  put32(req, static_cast<uint32_t>(target.size()));
  if (!sim::sendAll(fd_, req + target)) return false;
  size_t off = 0;
  // Runs at least once, so empty data still sends one DATA packet of length 0.
  do {
    size_t n = std::min<size_t>(sim::kSyncMaxData, data.size() - off);
    std::string pkt = "DATA";
    put32(pkt, static_cast<uint32_t>(n));
    pkt.append(data, off, n);
    if (!sim::sendAll(fd_, pkt)) return false;
    off += n;
  } while (off < data.size());
  std::string done = "DONE";
  // In DONE this field carries the file's modification time, not a length.
  put32(done, 1700000000);
  if (!sim::sendAll(fd_, done)) return false;
  char head[8];
  if (!sim::recvExact(fd_, head, 8)) return false;
  if (std::string(head, 4) == "OKAY") {
    answer = "OKAY";
    return true;
  }
  // For a refusal the field is the message's length, and answer gets the text without the id.
  uint32_t n = get32(head + 4);
  answer.assign(n, '\0');
  if (n && !sim::recvExact(fd_, answer.data(), n)) return false;
  return true;
}

// failure is written only for a FAIL packet; after a broken connection it keeps its old content.
bool SyncClient::pull(const std::string& remote, std::string& data, std::string& failure) {
  std::string req = "RECV";
  put32(req, static_cast<uint32_t>(remote.size()));
  if (!sim::sendAll(fd_, req + remote)) return false;
  data.clear();
  for (;;) {
    char head[8];
    if (!sim::recvExact(fd_, head, 8)) return false;
    std::string id(head, 4);
    uint32_t n = get32(head + 4);
    if (id == "DONE") return true;
    if (id == "FAIL") {
      failure.assign(n, '\0');
      sim::recvExact(fd_, failure.data(), n);
      return false;
    }
    // Checked before the resize, so a wrong length cannot ask for up to 4 GiB.
    if (id != "DATA" || n > sim::kSyncMaxData) return false;
    size_t at = data.size();
    data.resize(at + n);
    if (!sim::recvExact(fd_, data.data() + at, n)) {
      data.resize(at);  // keep only whole packets
      return false;
    }
  }
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Returns standard output and error mixed in one string. execve does not search PATH, so argv[0]
// must be a path.
std::string runProcess(const std::vector<std::string>& argv, int* status, const std::vector<std::string>& extraEnv) {
  int p[2];
  if (::pipe(p) != 0) return "<pipe>";
  // A variable the caller names replaces this process's own: a second entry of one name would
  // be ignored, since the program reads the first (HOME would stay the real one).
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> env;
  // These pointers lead into envStore's strings, so nothing may be added to it from here on.
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All lists are built before the fork, so the child makes only system calls, which stays valid
  // when other threads held locks.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(p[1]);
  // Reads to the end before waiting: a child blocked on a full pipe would never exit. The end
  // comes only once every process holding the write end has closed it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // An exit code is passed on, 127 if the program could not be run; death by a signal gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

uint16_t freePort() {
  return testcommon::freeLoopbackPort();
}

}  // namespace simtest
