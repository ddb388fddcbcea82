#include "devicelink/VLADBCmd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "Utils/VLLog.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncReply.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/files.h"

namespace {

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

std::string serialOf(const std::shared_ptr<VLDevice>& d) { return d ? d->serialno() : std::string(); }

void putLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
std::vector<uint8_t> head(const char* id, uint32_t n) {
  std::vector<uint8_t> v(id, id + 4);
  putLe32(v, n);
  return v;
}
// A push's opening request: "SEND" with "<path>,<mode>".
std::vector<uint8_t> sendRequestFor(const std::string& remotePath, mode_t mode) {
  char modeText[16];
  const int modeLength = std::snprintf(modeText, sizeof modeText, ",%hu", static_cast<unsigned short>(mode));
  std::vector<uint8_t> request = head("SEND", static_cast<uint32_t>(remotePath.size() + static_cast<size_t>(modeLength)));
  request.insert(request.end(), remotePath.begin(), remotePath.end());
  request.insert(request.end(), modeText, modeText + modeLength);
  return request;
}

}  // namespace

std::string VLPullTemporaryPath(const std::string& target, const std::string& suffix) {
  constexpr size_t kMaxName = 255;
  const std::filesystem::path p(target);
  std::string name = p.filename().string();
  const size_t room = kMaxName > suffix.size() + 1 ? kMaxName - suffix.size() - 1 : 0;
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // a character's start
    name.resize(cut);
  }
  return (p.has_parent_path() ? p.parent_path().string() + "/" : std::string()) + "." + name + suffix;
}

namespace {

struct DigestWatch {
  std::string prefix;  // the folder, "/"-ended
  std::shared_ptr<const VLPullDigests::Digested> digested;
};
std::mutex gDigestWatchesMutex;
std::map<uint64_t, DigestWatch> gDigestWatches;
uint64_t gNextDigestWatch = 0;

std::string normalPath(const std::string& path) {
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : full).lexically_normal().generic_string();
}

std::string normalFolder(const std::string& path) {
  std::string out = normalPath(path);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace

VLPullDigests::VLPullDigests(const std::string& folder, Digested digested) {
  std::lock_guard lock(gDigestWatchesMutex);
  id_ = ++gNextDigestWatch;
  gDigestWatches[id_] = {normalFolder(folder), std::make_shared<const Digested>(std::move(digested))};
}

VLPullDigests::~VLPullDigests() {
  std::lock_guard lock(gDigestWatchesMutex);
  gDigestWatches.erase(id_);
}

VLPullFile::VLPullFile(std::string target, VLPullPlacement placement)
    : final_(std::move(target)), placement_(placement) {
  std::lock_guard lock(gDigestWatchesMutex);
  if (gDigestWatches.empty()) return;
  const std::string path = normalPath(final_);
  for (const auto& [id, watch] : gDigestWatches)
    if (path.compare(0, watch.prefix.size(), watch.prefix) == 0) digested_ = watch.digested;
}

VLPullFile::~VLPullFile() { discard(); }

bool VLPullFile::create(mode_t mode) {
  discard();
  digest_.reset();
  if (digested_) {
    auto d = platform::Digest::create(platform::DigestAlgorithm::SHA256);
    if (d.ok()) digest_.emplace(std::move(d.value()));
  }
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
  // The target's folder is made only when it is missing: a series of pulls into one folder
  // (thousands of small files) pays no look-up of it per file.
  bool madeFolder = false;
  // A fresh name each time: two pulls to one target never share their temporary file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = final_;
    if (placement_ != VLPullPlacement::New) {
      std::string suffix = ".part-";
      for (int i = 0; i < 6; ++i) suffix += kLetters[letter(pick)];
      tmp = VLPullTemporaryPath(final_, suffix);
    }
    fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      tmp_ = tmp;
      return true;
    }
    if (errno == ENOENT && !madeFolder) {
      madeFolder = true;
      const std::filesystem::path p(final_);
      if (!p.has_parent_path()) return false;
      std::error_code ec;
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) return false;
      continue;
    }
    // Something already at a target that must be new is never replaced.
    if (errno != EEXIST || placement_ == VLPullPlacement::New) return false;
  }
  return false;
}

bool VLPullFile::append(const uint8_t* data, size_t size) {
  if (fd_ < 0 || !platform::writeAll(fd_, data, size)) return false;
  if (digest_ && !digest_->update(platform::ByteView(data, size)).ok()) digest_.reset();
  return true;
}

bool VLPullFile::commit() {
  targetTaken_ = false;
  if (fd_ < 0) return false;
  bool ok = ::close(fd_) == 0;
  fd_ = -1;
  bool placed = false;
  if (placement_ == VLPullPlacement::New) {
    // Written in its place: once closed, it is there.
    placed = ok;
    if (placed) tmp_.clear();
  } else {
    // A new target (the usual case) takes the file in one step.
    placed = ok && ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) == 0;
    const int why = errno;
    if (placed) {
      tmp_.clear();
    } else if (ok && placement_ == VLPullPlacement::Replace) {
      // Only an existing one trades places (or, where the file system cannot, is renamed over).
      placed = replaceInOneStep();
      if (!placed && std::rename(tmp_.c_str(), final_.c_str()) == 0) {
        tmp_.clear();
        placed = true;
      }
    } else if (ok && (why == EINVAL || why == ENOSYS)) {
      // NoReplace on a file system without the one-step check: it looks first.
      struct stat st {};
      targetTaken_ = ::lstat(final_.c_str(), &st) == 0;
      placed = !targetTaken_ && std::rename(tmp_.c_str(), final_.c_str()) == 0;
      if (placed) tmp_.clear();
    } else {
      targetTaken_ = ok && why == EEXIST;
    }
  }
  if (!placed) {
    discard();
    return false;
  }
  if (digested_) {
    std::string hex;
    if (digest_) {
      auto d = digest_->finish();
      if (d.ok()) hex = platform::hexEncode(d.value());
    }
    digest_.reset();
    (*digested_)(final_, hex);
  }
  return true;
}

// An existing file at the target trades places with the finished one in one step (readers
// see the old or the new content, never a mix), then the old content is removed. A plain
// rename over an existing file makes ext4 start writing the new file's data out before it
// returns (its guard for programs that replace files without syncing them): for a large
// file that took longer than receiving it. False when there is nothing to trade places
// with (or the file system cannot), to rename as usual.
bool VLPullFile::replaceInOneStep() {
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE) != 0) return false;
  if (::unlink(tmp_.c_str()) != 0) {
    // Not a file (a folder stands there): trade back and fail as a rename would.
    ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE);
    return false;
  }
  tmp_.clear();
  return true;
}

void VLPullFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

namespace {

constexpr size_t kMaxSyncPacket = kVLMaxSyncPacket;

// Writes a pull's bytes to its file on the receiving thread, one packet's worth (64 KiB) at a
// time; the kernel's receive buffer holds what arrives meanwhile. Two things were measured to
// cost more than they saved, on the route of a real phone through Debian's adb server:
// - a writer thread with a pool of slabs behind the receiver: on a busy machine the writer fell
//   behind, the receiver kept faulting in fresh slabs, and the hand-offs and the extra memory
//   took processor time from the transfer itself;
// - larger writes: the kernel gives each write a page-cache block of its size, and on a machine
//   whose memory is fragmented, finding a 256 KiB block meant compacting memory on every write
//   (a quarter of the pull's processor time); 64 KiB blocks (what `adb pull` writes) come
//   cheaply.
class PullFileWriter {
 public:
  explicit PullFileWriter(VLPullFile& target) : target_(target) {}
  PullFileWriter(const PullFileWriter&) = delete;
  PullFileWriter& operator=(const PullFileWriter&) = delete;

  // Room for n more bytes (n <= kMaxSyncPacket), to be confirmed with filled(); null once a
  // write failed.
  uint8_t* room(size_t n) {
    if (failed_) return nullptr;
    if (!slab_) slab_ = std::make_unique_for_overwrite<uint8_t[]>(kSlabBytes);
    if (used_ + n > kSlabBytes && !flush()) return nullptr;
    return slab_.get() + used_;
  }
  void filled(size_t n) { used_ += n; }

  // Writes what is left; true when every write succeeded.
  bool finish() { return flush() && !failed_; }

 private:
  static constexpr size_t kSlabBytes = kMaxSyncPacket;

  bool flush() {
    if (used_ > 0 && !target_.append(slab_.get(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
  }

  VLPullFile& target_;
  std::unique_ptr<uint8_t[]> slab_;
  size_t used_ = 0;
  bool failed_ = false;
};

// The process-wide data cache of pulls without a local path: a bounded in-memory store
// (oldest entries go first) unless the application installs its own sink.
struct PullCacheState {
  std::mutex mutex;
  std::function<void(const std::vector<uint8_t>&, const std::string&)> sink;
  std::list<std::pair<std::string, std::vector<uint8_t>>> entries;
  size_t cost = 0;
};
PullCacheState& pullCache() {
  static auto* s = new PullCacheState();
  return *s;
}
constexpr size_t kPullCacheLimit = 256u << 20;
// How long a cancelled push waits for the server to close the stream after the cut.
constexpr double kCancelSettleSeconds = 5.0;

}  // namespace

void VLPullCache::memoryCacheWithData(const std::vector<uint8_t>& data, const std::string& key) {
  auto& c = pullCache();
  std::unique_lock<std::mutex> lk(c.mutex);
  if (c.sink) {
    auto sink = c.sink;
    lk.unlock();
    sink(data, key);
    return;
  }
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->first == key) {
      c.cost -= it->second.size();
      c.entries.erase(it);
      break;
    }
  }
  c.entries.emplace_back(key, data);
  c.cost += data.size();
  while (c.cost > kPullCacheLimit && c.entries.size() > 1) {
    c.cost -= c.entries.front().second.size();
    c.entries.pop_front();
  }
}

std::optional<std::vector<uint8_t>> VLPullCache::dataForKey(const std::string& key) {
  auto& c = pullCache();
  std::lock_guard<std::mutex> lk(c.mutex);
  for (auto& e : c.entries) {
    if (e.first == key) return e.second;
  }
  return std::nullopt;
}

void VLPullCache::setSink(std::function<void(const std::vector<uint8_t>&, const std::string&)> sink) {
  auto& c = pullCache();
  std::lock_guard<std::mutex> lk(c.mutex);
  c.sink = std::move(sink);
}

// ---------------------------------------------------------------------------------------------
// Host protocol

std::string VLADBCmd::frame(const std::string& payload) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04lX", static_cast<unsigned long>(payload.size()));
  return digits + payload;
}

bool VLADBCmd::isRemoteCmd(const std::string& cmd) {
  return cmd.size() > 5 && !contains(cmd, "host:") && !contains(cmd, "host-serial:");
}

void VLADBCmd::shellTimeout(const std::string& cmd) {
  const double scale = VLBridgeSettings::shared().transportWaitScale();
  intervalTime_ = 1.0;
  // A property's reply ends by the server's close; the wait for its first byte is a quick one
  // that loaded machines stretch by the setting (the request's limit still bounds it).
  if (contains(cmd, "shell:getprop")) intervalTime_ = 1.0 * scale;
  if (contains(cmd, "shell:logcat")) intervalTime_ = 2.0;
  if (contains(cmd, "getprop sys.usb.config")) {
    // The link probe expects a quick answer; loaded machines stretch the wait by a setting.
    timeout_ = 2.0 * scale;
    intervalTime_ = 0.05 * scale;
  }
  if (contains(cmd, "dumpsys package")) {
    intervalTime_ = 2.0;
    resultStr_ = "versionCode";
  } else if (contains(cmd, "dumpsys activity services")) {
    // The service query has no awaited text: it ends one second after its output.
    intervalTime_ = 1.0;
  } else if (contains(cmd, "dumpsys activity")) {
    intervalTime_ = 5.0;
    resultStr_ = "mCurrentUser";
  }
}

void VLADBCmd::configCmdTimeout(const std::string& cmd) {
  intervalTime_ = 0.05;
  timeout_ = 5.0;
  resultStr_.reset();
  if (contains(cmd, "framebuffer:")) {
    intervalTime_ = 5.0;
  } else if (contains(cmd, "broadcast") || contains(cmd, "shell:am")) {
    intervalTime_ = 2.0;
    if (contains(cmd, "startservice")) timeout_ = 5.0;
  } else if (contains(cmd, "shell:pm")) {
    intervalTime_ = 5.0;
  } else if (contains(cmd, "shell:dumpsys package") || contains(cmd, "shell:getprop") || contains(cmd, "shell:logcat") ||
             contains(cmd, "dumpsys activity")) {
    shellTimeout(cmd);
  } else if (contains(cmd, "am force-stop")) {
    timeout_ = 0.1;
  }
  if (intervalTime_ > timeout_) intervalTime_ = timeout_;
  if (contains(cmd, "install")) {
    resultStr_ = "Success";
    intervalTime_ = 5.0;
    timeout_ = 5.0;
  }
}

std::string VLADBCmd::cmdResult(const std::string& cmd, const std::string& result, bool isRemote) {
  std::string text = result;
  if (text.size() > 4) text = text.substr(4);
  if (!isRemote && text.size() > 4 && !startsWith(text, "OKAY")) text = text.substr(4);
  if (contains(cmd, "devices")) {
    const std::string marker = "List of devices attached";
    for (size_t p; (p = text.find(marker)) != std::string::npos;) text.erase(p, marker.size());
  }
  return text;
}

int32_t VLADBCmd::switchSocketTransport(const std::shared_ptr<VLADBSocket>& sock, const std::string& serialno) {
  std::string req = serialno.empty() ? std::string("host:transport-any") : "host:transport:" + serialno;
  std::string framed = frame(req);
  // The wait for the answer is the one in effect when the request went, not one set while it
  // was on its way.
  const double scale = VLBridgeSettings::shared().transportWaitScale();
  if (sock->send(framed) != 0) {
    VLLOG_ERROR(VLLogBridge, "cmd = push send file name error");
    VLLOG_ERROR(VLLogBridge, "cmd send transportCmd failed:%s", framed.c_str());
    sock->disconnect();
    return -1000;
  }
  std::vector<uint8_t> reply;
  std::string okay = "OKAY";
  sock->waitingRecv(reply, 0.2 * scale, 0.05 * scale, &okay);
  std::string text(reply.begin(), reply.end());
  if (text != "OKAY") {
    VLLOG_ERROR(VLLogBridge, "cmd failed ,result:%s", text.c_str());
    return -1000;
  }
  return 0;
}

int32_t VLADBCmd::sendTransportCommand(const std::shared_ptr<VLADBSocket>& sock, const std::shared_ptr<VLDevice>& device,
                                       double) {
  return switchSocketTransport(sock, serialOf(device));
}

int32_t VLADBCmd::adbCmd(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::vector<uint8_t>& outPut,
                         double) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string serial = serialOf(device);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sock = VLADBSocket::create();
    if (sock->connectWithDelegateQueue() != 0) {
      VLLOG_ERROR(VLLogBridge, "adb/vdb:connect_ip error");
      sock->disconnect();
      return -1000;
    }
    const bool remote = isRemoteCmd(cmd);
    std::string payload = cmd;
    int32_t switched = 0;
    if (remote) {
      switched = switchSocketTransport(sock, serial);
      if (VLDevice::sharedInstance()->vdbOn()) payload += VLVDBAuthTool::sharedInstance().vdbKey(serial, cmd);
    }
    std::string framed = frame(payload);
    configCmdTimeout(framed);
    if (switched != 0) return -1;
    // The log shows the request without its command key.
    std::string logText = frame(cmd);
    if (sock->send(framed, &logText) != 0) return -1;
    // The reply takes a moment to come; the server's close ends the pause early.
    sock->waitForClose(0.5);
    std::vector<uint8_t> reply;
    const std::string awaited = resultStr_.value_or(std::string());
    int32_t rc = sock->waitingRecv(reply, timeout_, intervalTime_, resultStr_ ? &awaited : nullptr);
    std::string text(reply.begin(), reply.end());
    if (rc != 0) {
      VLLOG_ERROR(VLLogBridge, "adb error cmd = %s,result = %s", cmd.c_str(), text.c_str());
      outPut = reply;
      return -1;
    }
    if (contains(text, "VDB AUTHENTICEXABORT") && !serial.empty()) {
      sleepSeconds(0.2);
      int32_t auth = VLVDBAuthTool::sharedInstance().vdbauth_connect(serial);
      sock->disconnect();
      if (auth == 0 && attempt == 0) continue;
      // The refusal outlived the new login (or the login failed): a failure, not a reply.
      VLLOG_ERROR(VLLogBridge, "cmd = %s refused after re-authentication (auth=%d)", firstWord(cmd).c_str(), auth);
      outPut.assign(text.begin(), text.end());
      return -1;
    }
    if (startsWith(text, "FAIL")) {
      // The server refused the request ("FAIL", its length digits and its reason): a failure
      // in either bridge mode, with the refusal as the output for the caller's log.
      VLLOG_ERROR(VLLogBridge, "cmd = %s refused: %s", firstWord(cmd).c_str(), text.c_str());
      outPut.assign(text.begin(), text.end());
      sock->disconnect();
      return -1;
    }
    if (startsWith(text, "OKAY")) text = cmdResult(cmd, text, remote);
    outPut.assign(text.begin(), text.end());
    if (!text.empty() && !contains(text, "device")) VLLOG_INFO(VLLogBridge, "adb/vdb:receive---%s", text.c_str());
    sock->disconnect();
    return 0;
  }
  return -1;
}

int32_t VLADBCmd::runCommondSync(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::string& outPut,
                                 double timeout) {
  VLLOG_INFO(VLLogBridge, "cmd = %s", firstWord(cmd).c_str());
  std::vector<uint8_t> out;
  int32_t rc = adbCmd(cmd, device, out, timeout);
  if (!out.empty()) outPut.assign(out.begin(), out.end());
  if (rc != 0) {
    VLLOG_ERROR(VLLogBridge, "cmd = %s ,result = %d", cmd.c_str(), rc);
  } else {
    VLLOG_INFO(VLLogBridge, "cmd = %s ,result = %d", cmd.c_str(), rc);
  }
  return rc;
}

int32_t VLADBCmd::sendSocketCmd(const std::string& cmd, const std::shared_ptr<VLADBSocket>& sock,
                                const std::shared_ptr<VLDevice>&, std::vector<uint8_t>& outPut, double) {
  const double scale = VLBridgeSettings::shared().transportWaitScale();
  if (sock->send(frame(cmd)) == 0) sock->waitingRecv(outPut, 2.0 * scale, 0.05 * scale, nullptr);
  return 0;
}

int32_t VLADBCmd::sendCommondSync(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::string& outPut,
                                  double timeout) {
  auto sock = VLADBSocket::create();
  int32_t rc = sock->connectWithDelegateQueue();
  if (rc != 0) return rc;
  VLLOG_INFO(VLLogBridge, "cmd = %s", firstWord(cmd).c_str());
  rc = sendTransportCommand(sock, device, timeout);
  if (rc != 0) return rc;
  std::vector<uint8_t> out;
  sendSocketCmd(cmd, sock, device, out, timeout);
  if (!out.empty()) outPut.assign(out.begin(), out.end());
  VLLOG_INFO(VLLogBridge, "cmd = %s ,result = %d", cmd.c_str(), 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sync protocol

void VLADBCmd::postProgress(uint64_t soFar, uint64_t total) {
  if (auto d = delegate.lock()) {
    if (d->respondsToProgressTotal()) d->adbProgress(soFar, total);
  }
}

void VLADBCmd::postProgress(uint64_t soFar, uint64_t total, uint64_t received) {
  if (auto d = delegate.lock()) {
    if (d->respondsToProgressTotalReceived()) d->adbProgress(soFar, total, received);
  }
}

// stage: 1 connect failed, 2 switch failed, 3 sync: not sent / not answered.
int32_t VLADBCmd::openSyncConnection(std::shared_ptr<VLADBSocket>& sock, const std::shared_ptr<VLDevice>& device,
                                     bool isPush, int32_t* stage) {
  sock = VLADBSocket::create();
  if (sock->connectWithDelegateQueue() != 0) {
    sock->disconnect();
    if (isPush) {
      *stage = 1;
      return -1;
    }
    sock = VLADBSocket::create();
    if (sock->connectWithDelegateQueue() != 0) {
      *stage = 1;
      return -1;
    }
  }
  const std::string serial = serialOf(device);
  if (switchSocketTransport(sock, serial) != 0) {
    *stage = 2;
    return -1;
  }
  std::string payload = "sync:";
  if (VLDevice::sharedInstance()->vdbOn()) payload += VLVDBAuthTool::sharedInstance().vdbKey(serial, "sync:");
  std::string logText = frame("sync:");
  if (sock->send(frame(payload), &logText) != 0) {
    *stage = 3;
    return -1;
  }
  std::vector<uint8_t> okay;
  if (sock->recv(okay, 4, 2.0) != 0 || std::string(okay.begin(), okay.end()) != "OKAY") {
    *stage = 3;
    return -1;
  }
  return 0;
}

std::shared_ptr<VLADBSocket> VLADBCmd::openSync(const std::string& serial) {
  auto device = std::make_shared<VLDevice>();
  device->setSerialno(serial);
  std::shared_ptr<VLADBSocket> sock;
  int32_t stage = 0;
  if (openSyncConnection(sock, device, true, &stage) != 0 || !sock->readOnCallingThread()) {
    if (stage == 2) VLLOG_ERROR(VLLogBridge, "sync batch: switchSocketTransport error");
    else VLLOG_ERROR(VLLogBridge, "sync batch: no sync connection (stage %d)", stage);
    if (sock) sock->disconnect();
    return nullptr;
  }
  return sock;
}

std::vector<uint8_t> VLADBCmd::syncRequest(const char* id, uint32_t value) { return head(id, value); }

std::vector<uint8_t> VLADBCmd::syncRequest(const char* id, const std::string& path) {
  std::vector<uint8_t> request = head(id, static_cast<uint32_t>(path.size()));
  request.insert(request.end(), path.begin(), path.end());
  return request;
}

std::vector<uint8_t> VLADBCmd::sendRequest(const std::string& remotePath, uint32_t mode) {
  return sendRequestFor(remotePath, static_cast<mode_t>(mode));
}

VLADBCmd::~VLADBCmd() { closeSync(); }

void VLADBCmd::closeSync() {
  auto sock = std::move(syncSock_);
  askedAhead_.clear();
  if (!sock) {
    aheadUnanswered_ = false;
    return;
  }
  settleAhead(*sock);
  if (sock->isConnected()) sock->sendData(head("QUIT", 0));
  sock->disconnect();
}

std::shared_ptr<VLADBSocket> VLADBCmd::takeKeptSync(const std::string* pulling, bool* askedAhead) {
  if (askedAhead) *askedAhead = false;
  // A file sent ahead still owes its answer: nothing else can use the connection.
  if (syncSock_ && aheadUnanswered_) closeSync();
  if (syncSock_ && !askedAhead_.empty()) {
    // The answer to a pull asked ahead is on its way: only that pull can take the connection.
    if (pulling && *pulling == askedAhead_ && syncSock_->canRead()) {
      if (askedAhead) *askedAhead = true;
    } else {
      closeSync();
    }
  } else if (syncSock_ && !syncSock_->idleAndOpen()) {
    closeSync();
  }
  askedAhead_.clear();
  if (!syncSock_) return nullptr;
  auto sock = std::move(syncSock_);
  VLSocketRegistry::shared().put(sock->socketKey(), sock);
  return sock;
}

void VLADBCmd::endSync(const std::shared_ptr<VLADBSocket>& sock) {
  if (keepSync_) {
    syncSock_ = sock;
  } else {
    sock->disconnect();
  }
}

int64_t VLADBCmd::push(const std::string& localPath, const std::string& remotePath,
                       const std::shared_ptr<VLDevice>& device, std::weak_ptr<VLADBCmdProgressDelegate> d) {
  delegate = std::move(d);
  return push(localPath, remotePath, device);
}

int64_t VLADBCmd::push(const std::string& localPath, const std::string& remotePath,
                       const std::shared_ptr<VLDevice>& device, std::weak_ptr<VLADBCmdProgressDelegate> d,
                       const VLPushHint& hint) {
  delegate = std::move(d);
  pushHint_ = hint;
  return push(localPath, remotePath, device);
}

int64_t VLADBCmd::push(const std::string& localPath, const std::string& remotePath,
                       const std::shared_ptr<VLDevice>& device, std::weak_ptr<VLADBCmdProgressDelegate> d,
                       const VLPushCheck& check) {
  delegate = std::move(d);
  pushCheck_ = check;
  return push(localPath, remotePath, device);
}

int VLADBCmd::sendAhead(VLADBSocket& sock, const std::string& localPath, const std::string& remotePath) {
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSyncPacket)
    return 0;
  const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  std::vector<uint8_t> data(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, data.data() + got, size - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got < size) return 0;
  std::vector<uint8_t> request = sendRequestFor(remotePath, st.st_mode);
  const std::vector<uint8_t> dataHead = head("DATA", static_cast<uint32_t>(size));
  request.insert(request.end(), dataHead.begin(), dataHead.end());
  const std::vector<uint8_t> done = head("DONE", static_cast<uint32_t>(st.st_mtime));
  iovec pieces[3] = {{request.data(), request.size()}, {data.data(), size}, {const_cast<uint8_t*>(done.data()), done.size()}};
  // From the first byte on, the phone may hold the file: it is on record until a push takes it up.
  aheadLocal_ = localPath;
  aheadRemote_ = remotePath;
  aheadSize_ = size;
  if (sock.sendOnCallingThread(pieces, 3, 5.0) != 0) return -1;
  aheadUnanswered_ = true;
  return 1;
}

void VLADBCmd::settleAhead(VLADBSocket& sock) {
  if (!aheadUnanswered_) return;
  aheadUnanswered_ = false;
  if (!sock.canRead()) return;
  sock.readOnCallingThread();
  std::vector<uint8_t> answer;
  if (sock.recv(answer, 8, 5.0) != 0) return;
  const VLSyncReplyHeader reply = VLParseSyncReplyHeader(answer.data(), answer.size());
  // A refusal's message is left unread: the connection carries nothing more after this.
  if (reply.id == VLSyncReplyId::Okay) VLLOG_INFO(VLLogBridge, "cmd = push: the file sent ahead is stored");
}

int64_t VLADBCmd::push(const std::string& localPath, const std::string& remotePath,
                       const std::shared_ptr<VLDevice>& device) {
  VLLOG_INFO(VLLogBridge, "cmd = push start");
  VLLOG_DEBUG(VLLogBridge, "push start localPath = %s", localPath.c_str());
  const VLPushHint hint = std::exchange(pushHint_, {});
  const VLPushCheck check = std::exchange(pushCheck_, {});
  // This file may have gone out already, behind the one before, on the kept connection: only
  // its answer is read then (not for a checked push: those bytes went unchecked).
  bool ahead = false;
  if (syncSock_ && aheadUnanswered_) {
    if (!check && aheadLocal_ == localPath && aheadRemote_ == remotePath && syncSock_->canRead()) {
      ahead = true;
    } else {
      closeSync();  // reads the answer first: the phone is done with that file then
    }
  }
  if (!syncSock_) aheadUnanswered_ = false;
  if (remotePath == aheadRemote_) {
    aheadLocal_.clear();
    aheadRemote_.clear();
  }
  int32_t stage = 0;
  std::shared_ptr<VLADBSocket> sock;
  if (ahead) {
    sock = std::move(syncSock_);
    aheadUnanswered_ = false;
    VLSocketRegistry::shared().put(sock->socketKey(), sock);
  } else {
    sock = takeKeptSync();
  }
  if (!sock && openSyncConnection(sock, device, true, &stage) != 0) {
    if (stage == 1) VLLOG_ERROR(VLLogBridge, "cmd = push connect error");
    if (stage == 2) VLLOG_ERROR(VLLogBridge, "cmd = push switchSocketTransport error");
    if (stage == 3) VLLOG_ERROR(VLLogBridge, "cmd = push error");
    sock->disconnect();
    return -2;
  }
  sock->setSendingFile(true);
  // A cancel closed our sending side: the phone ends the file at the cut and closes the
  // stream, and the caller's clean-up must come after that.
  auto letGo = [&] {
    if (sock->sendingCancelled()) {
      sock->waitForClose(kCancelSettleSeconds);
      aheadUnanswered_ = false;
    } else {
      settleAhead(*sock);
    }
    sock->disconnect();
  };
  auto fail = [&](const char* msg, bool error) -> int64_t {
    if (error) {
      VLLOG_ERROR(VLLogBridge, "%s", msg);
    } else {
      VLLOG_INFO(VLLogBridge, "%s", msg);
    }
    letGo();
    return -2;
  };
  // No status of the phone path is asked first: nothing of its answer would be used, and each
  // request answered before the next is one more round trip through the bridge per file.
  uint64_t size = ahead ? aheadSize_ : 0;
  auto sendFile = [&]() -> int64_t {
    if (!sock->canRead()) return fail("cmd = push stat disconnect error", false);

    struct stat st {};
    if (::stat(localPath.c_str(), &st) != 0) return fail("cmd = push st_size == 0 error", true);
    int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      VLLOG_ERROR(VLLogCommon, "cmd = push fileHandle == nil error");
      sock->disconnect();
      return -1;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    // "SEND" with "<path>,<mode>" goes out with the first batch of the file, and "DONE" with the
    // last: a small file is one write.
    std::vector<uint8_t> sendRequest = sendRequestFor(remotePath, st.st_mode);
    const std::vector<uint8_t> doneRequest = head("DONE", static_cast<uint32_t>(st.st_mtime));
    VLLOG_INFO(VLLogBridge, "----start----");
    size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    // The file goes out in packets of up to 64 KiB, sixteen at a time: one read of the file
    // fills the batch's data, one gathered write on this thread puts the batch and its packet
    // heads on the wire. The kernel's send buffer carries a batch while the next is read; the
    // batch's room is reused, so a transfer of any size faults in one megabyte once.
    constexpr size_t kBatchPackets = 16;
    constexpr size_t kPacketBytes = kVLMaxSyncPacket;
    auto batch = std::make_unique_for_overwrite<uint8_t[]>(
        static_cast<size_t>(std::clamp<uint64_t>(size, 1, kBatchPackets * kPacketBytes)));
    uint8_t heads[kBatchPackets][8];
    iovec pieces[2 * kBatchPackets + 2];
    bool first = true;
    do {
      if (!sock->canRead()) return fail("cmd = push data disconnect error", false);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBatchPackets * kPacketBytes, size - offset));
      size_t got = 0;
      while (got < want) {
        ssize_t r = ::pread(fd, batch.get() + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got < want) return fail("cmd = push read local file error", true);
      const bool last = offset + want >= size;
      // Bytes that are not what they must be never reach the phone as a whole file: nothing of
      // this batch goes, and without its end the phone keeps nothing of the file.
      if ((check.block && !check.block(batch.get(), want)) || (last && check.end && !check.end()))
        return fail("cmd = push: the file's bytes are not the ones checked", true);
      int count = 0;
      if (first) pieces[count++] = {sendRequest.data(), sendRequest.size()};
      first = false;
      size_t packets = 0;
      // An empty file sends one DATA packet with no bytes.
      for (size_t at = 0; at < want || (want == 0 && packets == 0); at += kPacketBytes, ++packets) {
        const size_t n = std::min(kPacketBytes, want - at);
        std::memcpy(heads[packets], "DATA", 4);
        for (int i = 0; i < 4; ++i) heads[packets][4 + i] = static_cast<uint8_t>(n >> (8 * i));
        pieces[count++] = {heads[packets], 8};
        pieces[count++] = {batch.get() + at, n};
      }
      if (last) pieces[count++] = {const_cast<uint8_t*>(doneRequest.data()), doneRequest.size()};
      if (sock->sendOnCallingThread(pieces, count, 5.0) != 0) {
        return fail("cmd = push send file name error", true);
      }
      // Each packet's progress, once its batch is sent (the last one's comes with the phone's
      // answer).
      for (size_t i = 0; i < packets; ++i) {
        const uint64_t n = std::min<uint64_t>(kPacketBytes, want - i * kPacketBytes);
        const uint64_t after = offset + i * kPacketBytes + n;
        if (after >= size) break;
        postProgress(after, size);
        postProgress(after, size, n);
      }
      offset += want;
    } while (offset < size);
    return 0;
  };
  if (!ahead) {
    if (const int64_t rc = sendFile(); rc != 0) return rc;
  }
  // The next file of the batch goes out behind this one while the phone works on this one.
  if (keepSync_ && !hint.nextRemote.empty() && hint.nextRemote != remotePath && !sock->sendingCancelled() &&
      sendAhead(*sock, hint.nextLocal, hint.nextRemote) < 0) {
    return fail("cmd = push send ahead error", true);
  }
  if (!sock->canRead()) return fail("cmd = push done disconnect error", false);
  // The phone's answer is read on this thread: no hand-over through the I/O thread per file.
  sock->readOnCallingThread();
  std::vector<uint8_t> answer;
  if (sock->recv(answer, 8, 5.0) != 0) return fail("cmd = push done error", false);
  const VLSyncReplyHeader done = VLParseSyncReplyHeader(answer.data(), answer.size());
  if (done.id != VLSyncReplyId::Okay) {
    // The phone refused the file after DONE ("FAIL" and its message): a failure.
    std::string message;
    if (done.id == VLSyncReplyId::Fail) {
      const uint32_t len = done.value;
      std::vector<uint8_t> msg;
      if (len > 0 && len <= kVLMaxSyncFailMessage && sock->recv(msg, len, 5.0) == 0) message.assign(msg.begin(), msg.end());
    }
    VLLOG_ERROR(VLLogBridge, "cmd = push failed at done: %s", message.c_str());
    letGo();
    return -2;
  }
  postProgress(size, size);
  sock->setSendingFile(false);
  if (sock->sendingCancelled()) {
    letGo();  // the file is whole, but the connection carries nothing more
  } else {
    endSync(sock);
  }
  VLLOG_INFO(VLLogBridge, "cmd = push OK");
  VLLOG_DEBUG(VLLogBridge, "push OK localPath = %s", localPath.c_str());
  VLLOG_INFO(VLLogBridge, "----end----");
  return 0;
}

int32_t VLADBCmd::pull(const std::string& remotePath, const std::string& localPath,
                       const std::shared_ptr<VLDevice>& device, std::weak_ptr<VLADBCmdProgressDelegate> d) {
  delegate = std::move(d);
  return pullWithHint(remotePath, localPath, device, {});
}

int32_t VLADBCmd::pull(const std::string& remotePath, const std::string& localPath,
                       const std::shared_ptr<VLDevice>& device, std::weak_ptr<VLADBCmdProgressDelegate> d,
                       const VLPullHint& hint) {
  delegate = std::move(d);
  return pullWithHint(remotePath, localPath, device, hint);
}

int32_t VLADBCmd::pull(const std::string& remotePath, const std::string& localPath,
                       const std::shared_ptr<VLDevice>& device) {
  return pullWithHint(remotePath, localPath, device, {});
}

int32_t VLADBCmd::pullWithHint(const std::string& remotePath, const std::string& localPath,
                               const std::shared_ptr<VLDevice>& device, const VLPullHint& hint) {
  const char* rp = remotePath.c_str();
  VLLOG_INFO(VLLogBridge, "cmd = pull start");
  bool asked = false;
  std::shared_ptr<VLADBSocket> sock = takeKeptSync(&remotePath, &asked);
  auto open = [&]() -> int32_t {
    int32_t stage = 0;
    if (openSyncConnection(sock, device, false, &stage) == 0) return 0;
    sock->disconnect();
    if (stage == 1) {
      VLLOG_ERROR(VLLogBridge, "cmd = pull connect error ,fail to pull file:%s", rp);
      return -1000;
    }
    if (stage == 2) VLLOG_ERROR(VLLogBridge, "cmd = pull switchSocketTransport error,fail to pull file:%s", rp);
    if (stage == 3) VLLOG_ERROR(VLLogBridge, "cmd = pull error,fail to pull file:%s", rp);
    return -2;
  };
  if (!sock) {
    if (const int32_t rc = open(); rc != 0) return rc;
  }
  auto fail = [&](const char* msg, bool error) -> int32_t {
    if (error) {
      VLLOG_ERROR(VLLogBridge, msg, rp);
    } else {
      VLLOG_INFO(VLLogBridge, msg, rp);
    }
    sock->disconnect();
    return -1000;
  };
  const std::vector<uint8_t> path(remotePath.begin(), remotePath.end());
  uint64_t total = hint.size.value_or(0);
  if (!hint.size && !asked) {
    // Each request goes out in one write, and its answer is read before the next request:
    // through an adb server every write of ours becomes a packet of its own to the phone.
    std::vector<uint8_t> statRequest = head("STAT", static_cast<uint32_t>(path.size()));
    statRequest.insert(statRequest.end(), path.begin(), path.end());
    if (sock->sendData(statRequest) != 0) return fail("cmd = push send file name error,fail to pull file:%s", true);
    std::vector<uint8_t> stat;
    if (sock->recv(stat, 16, 5.0) != 0 || stat.size() < 16 ||
        VLParseSyncReplyHeader(stat.data(), stat.size()).id != VLSyncReplyId::Stat) {
      return fail("cmd = pull stat error,fail to pull file:%s", true);
    }
    total = getLe32(stat.data() + 8);
  }
  // A pull into the cache holds the whole file in memory: a file above the limit is not asked for.
  if (localPath.empty() && total > VLPullCache::kMaxBytes && !asked) {
    VLLOG_ERROR(VLLogBridge, "cmd = pull into memory refused, %llu bytes is above the limit: %s",
                static_cast<unsigned long long>(total), rp);
    endSync(sock);
    return kVLPullTooLarge;
  }
  // This file's request (unless it went out ahead with the file before) and the next file's
  // go out in one write: the phone takes up the next one as soon as this one is sent.
  const bool askNext = keepSync_ && !hint.next.empty();
  auto request = [&]() -> int32_t {
    std::vector<uint8_t> requests;
    if (!asked) {
      requests = head("RECV", static_cast<uint32_t>(path.size()));
      requests.insert(requests.end(), path.begin(), path.end());
    }
    if (askNext) {
      const std::vector<uint8_t> next = head("RECV", static_cast<uint32_t>(hint.next.size()));
      requests.insert(requests.end(), next.begin(), next.end());
      requests.insert(requests.end(), hint.next.begin(), hint.next.end());
    }
    if (requests.empty()) return 0;
    iovec piece{requests.data(), requests.size()};
    return sock->sendOnCallingThread(&piece, 1, 5.0);
  };
  if (request() != 0) return fail("cmd = push send file name error,fail to pull file:%s", true);
  if (!sock->canRead()) return fail("cmd = pull recv disconnect,fail to pull file:%s", false);
  // The file's packets are read on this thread, as they come.
  sock->readOnCallingThread();
  std::vector<uint8_t> hdr;
  if (sock->recv(hdr, 8, 5.0) != 0) {
    if (!asked) return fail("cmd = pull recv error,fail to pull file:%s", true);
    // The kept connection that carried this file's request ended before its answer: ask again
    // on a new one.
    sock->disconnect();
    asked = false;
    if (const int32_t rc = open(); rc != 0) return rc;
    if (request() != 0) return fail("cmd = push send file name error,fail to pull file:%s", true);
    sock->readOnCallingThread();
    if (sock->recv(hdr, 8, 5.0) != 0) return fail("cmd = pull recv error,fail to pull file:%s", true);
  }
  const VLSyncReplyHeader first = VLParseSyncReplyHeader(hdr.data(), hdr.size());
  const VLSyncPullStep firstStep = VLSyncPullStepFor(first);
  if (firstStep == VLSyncPullStep::Refused) {
    // The phone refused the file (missing, no access): read its message and stop.
    const uint32_t len = first.value;
    std::vector<uint8_t> msg;
    if (len > 0 && len <= kVLMaxSyncFailMessage) sock->recv(msg, len, 5.0);
    VLLOG_ERROR(VLLogBridge, "cmd = pull refused: %s,fail to pull file:%s", std::string(msg.begin(), msg.end()).c_str(),
                rp);
    sock->disconnect();
    return -1000;
  }
  if (firstStep == VLSyncPullStep::Bad) return fail("cmd = pull bad packet,fail to pull file:%s", true);
  uint32_t n = first.value;
  // Kept for the next pull, the connection carries the answer to its request.
  auto endPull = [&] {
    endSync(sock);
    if (askNext && syncSock_ == sock) askedAhead_ = hint.next;
  };

  std::unique_ptr<VLPullFile> target;
  if (!localPath.empty()) {
    target = std::make_unique<VLPullFile>(localPath, hint.placement);
    if (!target->create(0700)) {
      VLLOG_ERROR(VLLogCommon, "generate file handle occured errors by:%s", localPath.c_str());
      sock->disconnect();
      return -1;
    }
  }
  if (firstStep == VLSyncPullStep::Done) {
    postProgress(0, total);
    postProgress(0, total, 0);
    if (target && !target->commit()) {
      const int32_t rc = fail("cmd = pull write local file error,fail to pull file:%s", true);
      return target->targetTaken() ? -1 : rc;
    }
    if (!target) VLPullCache::memoryCacheWithData({}, remotePath);
    endPull();
    VLLOG_INFO(VLLogBridge, "cmd = pull OK");
    return 0;
  }
  // To a file, the bytes are written as they arrive (64 KiB held). To the cache, one buffer of the announced size (it grows past that only when the phone sends
  // more); it is not zero-filled: every byte of it is received before it is used.
  std::optional<PullFileWriter> writer;
  if (target) writer.emplace(*target);
  size_t capacity = target ? 0 : static_cast<size_t>(std::min<uint64_t>(total, VLPullCache::kMaxBytes)) + kMaxSyncPacket;
  std::unique_ptr<uint8_t[]> buffer;
  if (!target) buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  size_t used = 0;
  uint64_t soFar = 0;
  uint8_t packetHead[8];
  for (;;) {
    if (!sock->canRead()) return fail("cmd = pull data disconnect,fail to pull file:%s", false);
    uint8_t* into = nullptr;
    if (writer) {
      into = writer->room(n);
      if (!into) return fail("cmd = pull write local file error,fail to pull file:%s", true);
    } else {
      // A phone that sends more than it announced gets no more memory than the limit.
      if (used + n > VLPullCache::kMaxBytes) {
        sock->disconnect();
        return kVLPullTooLarge;
      }
      if (used + n > capacity) {  // only a cache pull of more than was announced
        capacity = std::max(capacity * 2, used + n);
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        std::memcpy(bigger.get(), buffer.get(), used);
        buffer = std::move(bigger);
      }
      into = buffer.get() + used;
    }
    // The packet's data and the next packet's id and count ("DONE" too carries four more
    // bytes), read together.
    size_t got = 0;
    if (sock->recvInto(into, n, packetHead, 8, 5.0, &got) != 0) {
      // Where the read stopped says what was missing: the data, the next packet's id, or its
      // count; and whether the connection ended there or the phone went quiet.
      if (got < n) return fail("cmd = push send file name error,fail to pull file:%s", true);
      if (got < static_cast<size_t>(n) + 4) {
        if (!sock->isConnected()) return fail("adbSocket Disconnected%s", false);
        VLLOG_INFO(VLLogBridge, "nRecv = %d", -1);
        sock->disconnect();
        return -1000;
      }
      if (!sock->isConnected()) return fail("cmd = pull data disconnect,fail to pull file:%s", false);
      return fail("cmd = pull send file name error,fail to pull file:%s", true);
    }
    if (writer) {
      writer->filled(n);
    } else {
      used += n;
    }
    const uint64_t count = n;
    soFar += count;
    postProgress(soFar, total);
    postProgress(soFar, total, count);
    const VLSyncReplyHeader next = VLParseSyncReplyHeader(packetHead, sizeof packetHead);
    const VLSyncPullStep step = VLSyncPullStepFor(next);
    if (step == VLSyncPullStep::Done) {
      if (target) {
        if (!writer->finish() || !target->commit()) {
          const int32_t rc = fail("cmd = pull write local file error,fail to pull file:%s", true);
          return target->targetTaken() ? -1 : rc;
        }
      } else {
        VLPullCache::memoryCacheWithData(std::vector<uint8_t>(buffer.get(), buffer.get() + used), remotePath);
      }
      break;
    }
    if (step != VLSyncPullStep::Data) return fail("cmd = pull bad packet,fail to pull file:%s", true);
    n = next.value;
  }
  postProgress(soFar, total);
  endPull();
  VLLOG_INFO(VLLogBridge, "cmd = pull OK");
  return 0;
}

bool VLADBCmd::pullFileFromRemotePath(const std::string& remotePath, const std::string& localPath,
                                      const std::function<void(int32_t)>& progress) {
  std::filesystem::path local(localPath);
  std::error_code ec;
  if (local.has_parent_path()) std::filesystem::create_directories(local.parent_path(), ec);
  auto dev = VLProtocolLink::getAuthDevice();
  if (!dev || dev->deviceStatus() != DEVICE_STATUS_ONLINE || dev->vdbOn()) {
    VLLOG_ERROR(VLLogBridge, "adb状态不对");
    return false;
  }
  // The tool writes to a temporary name beside the target; it is renamed on success.
  std::string tmp = VLPullTemporaryPath(localPath, ".part-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(&local)));
  ::unlink(tmp.c_str());
  static const std::regex percent("\\d{1,3}%", std::regex::icase);
  std::optional<bool> result;
  std::mutex m;
  std::vector<std::string> args = {"-s", dev->serialno(), "pull", "-p", remotePath, tmp};
  // The tool finds a server moved off its default port only through the port option.
  uint64_t port = VLDevice::sharedInstance()->devicePort();
  if (port != VLBridgeSettings::kDefaultAdbBasePort && port > 0 && port < 65536) {
    args.insert(args.begin(), {"-P", std::to_string(port)});
  }
  ADBTools::sharedInstance().excuteCmdWithArg(args, [&](const std::string& chunk) {
        std::lock_guard<std::mutex> lk(m);
        if (contains(chunk, "error")) {
          result = false;
          VLLOG_INFO(VLLogBridge, "拉取远端文件到电脑发生错误:%s", chunk.c_str());
        } else if (contains(chunk, "100") || contains(chunk, "pulled")) {
          result = true;
          if (progress) progress(100);
        } else {
          std::smatch mt;
          int value = 0;
          if (std::regex_search(chunk, mt, percent)) {
            std::string s = mt.str();
            s.pop_back();
            value = std::atoi(s.c_str());
          }
          if (progress) progress(value);
        }
      });
  bool ok = result.value_or(false);
  if (ok && std::rename(tmp.c_str(), localPath.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}
