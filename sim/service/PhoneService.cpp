/*
 * Plays the phone's side of the service connection on sockets that the bridge server hands over.
 * handleServiceConnection passes the VDB check where needed, reads the AT mark and then serves the
 * socket on the calling thread as request socket, event channel or stream. The sockets of one
 * phone meet in its PhoneRecord: a verify-code proof puts a new Session there, a two-step
 * handshake gives it keys, and ordinary requests, events and streams need those keys. The code to
 * prove lives in a file shared between processes, and RunWatcher renews it when the service app
 * starts.
 */
#include "sim/service/PhoneService.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include <google/protobuf/message_lite.h>
#include <nlohmann/json.hpp>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "sim/BridgeServer.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneFrames.h"
#include "sim/service/ServiceInternal.h"
#include "sim/service/ServiceFaultsJson.h"

namespace sim {

void installPhoneService() {
  setServiceConnectionHandler(&service::handleServiceConnection);
  service::startRunWatcher();
}

namespace service {

namespace {

constexpr const char* kMarkRequest = "AT^SETPROTO\r\n";
constexpr const char* kMarkStream = "AT^SETSTREAM\r\n";
constexpr const char* kMarkEvent = "AT^SETAPKPUSH\r\n";
constexpr const char* kMarkOk = "\r\nOK\r\n";
// Payload limit given to the frame splitters of the request socket and the event channel; the
// stream socket uses a smaller one of its own.
constexpr uint64_t kMaxRequestPayload = 64ull * 1024 * 1024;
// Applies to each single read during set-up, not to the set-up as a whole.
constexpr int kSetupTimeoutMs = 10000;
constexpr int kStreamRequestTimeoutMs = 10000;

// Guards the map alone; the fields of a record have the record's own mutex. recordFor lets go of
// this one before its caller locks the record, so the two are not held together.
std::mutex g_registryMutex;
std::map<std::string, std::shared_ptr<PhoneRecord>>& registry() {
  static std::map<std::string, std::shared_ptr<PhoneRecord>> r;
  return r;
}

std::mutex g_keysMutex;
std::map<std::string, std::shared_ptr<const HandshakeKeys>>& keysCache() {
  static std::map<std::string, std::shared_ptr<const HandshakeKeys>> c;
  return c;
}

// Returns null when the file is missing or holds no PEM public key. The BIO reads from text
// without copying it, so text has to live until the key is parsed; BIO_free accepts null.
std::shared_ptr<EVP_PKEY> readPublicKey(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text) return nullptr;
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Four random bytes form a 32-bit number that is cut to eight digits and padded with zeros:
// 4200001234 becomes "00001234". Empty when no random bytes are available.
std::string newVerifyCode() {
  uint8_t raw[4];
  if (!secprim::rand_bytes(raw, 4)) return {};
  const uint32_t v = (static_cast<uint32_t>(raw[0]) << 24 | static_cast<uint32_t>(raw[1]) << 16 |
                      static_cast<uint32_t>(raw[2]) << 8 | raw[3]) %
                     100000000u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08u", v);
  return buf;
}

std::filesystem::path phoneDirOf(const PhoneContext& phone) { return phone.statePath.parent_path(); }

// The verify code on the phone's screen. Several bridge server processes (adb and vdb) serve
// one phone, so the code lives in phones/<serial>/service.json, changed under an exclusive lock
// of service.lock: {"verify_code": "12345678", "shown_for_run": true while the service app
// runs and has shown it}.
enum class CodeWish {
  Keep,    // the code on the screen; a new one when none is up
  Fresh,   // a new code (the computer asked for the verify-code view)
  ForRun,  // the service app started: a new code unless this run has shown one
};

struct CodeFile {
  std::string code;
  bool shownForRun = false;
};

// A missing or unreadable file, or a code that is not exactly eight digits, comes back as an empty
// code, which callers treat as no code on the screen. The run flag is kept even when the code is
// rejected.
CodeFile readCodeFile(const std::filesystem::path& phoneDir) {
  CodeFile f;
  auto text = readWholeFile(phoneDir / "service.json");
  if (!text) return f;
  try {
    const auto j = nlohmann::json::parse(*text);
    f.code = j.value("verify_code", std::string());
    f.shownForRun = j.value("shown_for_run", false);
  } catch (const std::exception&) {
  }
  if (f.code.size() != 8 || f.code.find_first_not_of("0123456789") != std::string::npos) f.code.clear();
  return f;
}

class CodeFileLock {
 public:
  // Waits until the lock is free. flock belongs to the open file, and each object opens its own,
  // so threads of one process exclude each other as well as other processes. O_CLOEXEC keeps an
  // executed child program from holding the lock on.
  explicit CodeFileLock(const std::filesystem::path& phoneDir)
      : fd_(::open((phoneDir / "service.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~CodeFileLock() {
    // Closing the descriptor also gives up the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  CodeFileLock(const CodeFileLock&) = delete;
  CodeFileLock& operator=(const CodeFileLock&) = delete;

 private:
  int fd_;
};

std::string verifyCodeFor(const std::filesystem::path& phoneDir, const std::string& serial, CodeWish wish,
                          PhoneRecord* record) {
  std::string code;
  {
    CodeFileLock lock(phoneDir);
    // The file is read under the lock, so of two servers that both want a first code, the second
    // finds the code of the first and keeps it.
    const CodeFile f = readCodeFile(phoneDir);
    const bool keep = !f.code.empty() && (wish == CodeWish::Keep || (wish == CodeWish::ForRun && f.shownForRun));
    if (keep) {
      code = f.code;
    } else {
      code = newVerifyCode();
      if (code.empty()) return {};
      // The run flag is carried over for Keep and Fresh. If a code asked for in the middle of a
      // run cleared it, RunWatcher would replace that code on its next pass.
      nlohmann::json j{{"verify_code", code}, {"shown_for_run", wish == CodeWish::ForRun || f.shownForRun}};
      writeFileAtomically(phoneDir / "service.json", j.dump(2) + "\n");
      // The simulator's standard output stands for the phone's screen.
      std::printf("Verify code shown on the phone: %s (phone %s)\n", code.c_str(), serial.c_str());
      // Standard output is buffered when it goes to a pipe, and a reader there needs the code at
      // once.
      std::fflush(stdout);
    }
  }
  if (record) {
    // The record is locked after the file lock is gone, so waiting for another process does not
    // block users of the record.
    std::lock_guard lock(record->mutex);
    record->verifyCode = code;
  }
  return code;
}

void markServiceStopped(const std::filesystem::path& phoneDir) {
  // A cheap look without the lock, because the watcher comes here on every pass for every stopped
  // phone. The test is repeated under the lock, since another process may have changed the file in
  // between.
  if (!readCodeFile(phoneDir).shownForRun) return;
  CodeFileLock lock(phoneDir);
  CodeFile f = readCodeFile(phoneDir);
  if (!f.shownForRun) return;
  // The code stays in the file and only the run flag falls, so a later Keep still returns it while
  // the next start of the app brings a new one.
  nlohmann::json j{{"verify_code", f.code}, {"shown_for_run", false}};
  writeFileAtomically(phoneDir / "service.json", j.dump(2) + "\n");
}

std::string showVerifyCode(const PhoneContext& phone, PhoneRecord& record) {
  return verifyCodeFor(phoneDirOf(phone), phone.serial, CodeWish::Fresh, &record);
}

std::string currentCode(const PhoneContext& phone, PhoneRecord& record) {
  return verifyCodeFor(phoneDirOf(phone), phone.serial, CodeWish::Keep, &record);
}

// Shows a code whenever a phone's service app starts (the app's verify-code view), in the
// bridge server processes of a simulator root.
class RunWatcher {
 public:
  explicit RunWatcher(SimRoot root) : root_(std::move(root)) {
    // Static objects are destroyed in reverse order of construction. This call builds the registry
    // before the watcher is complete, so the thread can still use it while the watcher is being
    // joined.
    recordFor("");  // the registry outlives this watcher
    thread_ = std::thread([this] { loop(); });
  }
  ~RunWatcher() {
    {
      // The flag changes under the mutex so that the loop cannot check it, miss the notification
      // and then sleep for a full interval.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // The pass over the phones runs unlocked, so the destructor can set stop_ meanwhile; it then
      // waits for the current pass at most.
      lock.unlock();
      for (const auto& serial : root_.serials()) {
        auto state = root_.loadPhone(serial);
        if (!state) continue;
        const auto dir = root_.phoneDir(serial);
        applyServiceFaultsFile(serial, dir);  // knobs set by another process (tavik-sim fault)
        // A running flag counts only while the service package is installed; otherwise the phone
        // is treated as stopped.
        if (state->serviceRunning && state->packages.count(kServicePackage)) {
          // This reading is without the file lock and merely avoids needless work; verifyCodeFor
          // decides again under the lock, so several watchers on one phone show a single code per
          // run.
          const CodeFile f = readCodeFile(dir);
          if (f.code.empty() || !f.shownForRun) verifyCodeFor(dir, serial, CodeWish::ForRun, recordFor(serial).get());
        } else {
          markServiceStopped(dir);
        }
      }
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
    }
  }

  SimRoot root_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Check value of a frame that may come under the all-zero key or the session key, without
// touching any replay record (the show-code socket).
bool checkLenient(const ProBufMsg& msg, const std::shared_ptr<Session>& session) {
  uint8_t zero[32] = {};
  const auto expect = [&](const uint8_t* key) {
    const std::string c = SecAuth::computeCheckKey(key, msg.msgID, msg.seqID, msg.flag, msg.pdata.data(),
                                                   msg.pdata.size(), msg.iv);
    return secprim::constantTimeEqual(c.data(), msg.checkKey, 64);
  };
  if (expect(zero)) return true;
  // The session key is tried only once the handshake has derived it.
  return session && session->keyed && expect(session->auth->m_pc_key);
}

// Reads the AT mark: bytes up to and including the first "\r\n". Anything after it is left
// in rest.
std::optional<std::string> readMark(Conn& conn, std::vector<uint8_t>& rest) {
  // The mark may arrive in pieces, so reads are collected until the line end turns up. Without one
  // in the first 64 bytes, or after a silent or closed socket, there is no mark.
  std::string got;
  uint8_t buf[64];
  while (got.size() < 64) {
    const long n = conn.readSome(buf, sizeof buf, kSetupTimeoutMs);
    if (n <= 0) return std::nullopt;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    const auto end = got.find("\r\n");
    if (end != std::string::npos) {
      // A computer may send its first frame right behind the mark. In "AT^SETPROTO\r\n" the line
      // end is found at 11, so 13 bytes are the mark and the remainder must reach the frame
      // splitter.
      rest.assign(got.begin() + static_cast<std::ptrdiff_t>(end + 2), got.end());
      return got.substr(0, end + 2);
    }
  }
  return std::nullopt;
}

// Atomic because setVdbKeyWait may change it while handshakes are running.
std::atomic<int> g_vdbKeyWaitMs{500};

// VDB mode: the phone speaks first with a challenge; the computer answers challenge + command
// key, which the phone checks with the bridge login of this serial. An answer that is not the
// challenge, or whose key does not follow the challenge within the key wait (a computer
// without a login sends the challenge alone), is refused at once, not at the set-up time-out.
bool vdbSocketHandshake(const PhoneContext& phone, Conn& conn) {
  uint8_t raw[12];
  if (!secprim::rand_bytes(raw, sizeof raw)) return false;
  // The command key covers the challenge's first 8 bytes: make them random.
  const std::string challenge = secprim::toUpperHex(raw, sizeof raw);
  if (!conn.send(challenge.data(), challenge.size())) return false;
  std::string reply;
  uint8_t buf[256];
  // Twelve random bytes give a challenge of 24 hex digits, so the full answer is 24 characters
  // plus the command key.
  const size_t want = challenge.size() + kCommandKeyLength;
  bool refused = false;
  while (reply.size() < want) {
    // Compares as much of the echo as has arrived, so a wrong first byte is refused without
    // waiting for the other 23.
    const size_t echoed = std::min(reply.size(), challenge.size());
    if (reply.compare(0, echoed, challenge, 0, echoed) != 0) {
      refused = true;
      break;
    }
    // The long wait holds until the challenge is back in full; from then on the short key wait
    // applies to each read.
    const int wait = reply.size() >= challenge.size() ? g_vdbKeyWaitMs.load() : kSetupTimeoutMs;
    const long n = conn.readSome(buf, sizeof buf, wait);
    if (n == 0 || (n < 0 && reply.size() < challenge.size())) return false;  // gone, or silent
    if (n < 0) {
      refused = true;  // the challenge came back without its key
      break;
    }
    reply.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  // The length must match exactly, so extra bytes behind the key are refused too, as is any answer
  // when the phone has no verifier.
  const bool ok = !refused && reply.size() == want && reply.compare(0, challenge.size(), challenge) == 0 &&
                  phone.verifier && phone.verifier->verify(challenge, reply.substr(challenge.size()));
  // This spelling goes over the wire as it stands; changing it changes what the computer receives.
  const std::string answer = ok ? "forword ok" : kVdbAbort;
  conn.send(answer.data(), answer.size());
  if (!ok) VLLOG_ERROR(VLLogBridge, "service socket of %s refused: bad command key", phone.serial.c_str());
  return ok;
}

// Ends a session for all its sockets except keep, which may be null to spare none. The flag is set
// first, so that loops woken by the shutdown find the session closed.
void closeSession(const std::shared_ptr<Session>& session, const Conn* keep) {
  if (!session) return;
  session->closed = true;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(session->mutex);
    // The session holds weak references. Turning them into shared ones keeps each socket alive
    // until its shutdown below, which runs outside the lock.
    for (auto& w : session->conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
    session->conns.clear();
  }
  for (auto& c : conns)
    if (c.get() != keep) c->shutdown();
}

// Enters the socket in the list closeSession works through. The session does not keep the socket
// open by this.
void attach(const std::shared_ptr<Session>& session, const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(session->mutex);
  session->conns.push_back(conn);
}

// Decrypts (when flagged) and verifies a computer frame under the session's keys.
bool openKeyedFrame(Session& session, ProBufMsg& msg) {
  // The message id decides whether a frame must be encrypted. A flag that disagrees is refused, so
  // a request that needs encryption cannot be passed in plain.
  if (frame::isEncryptWithProtobufMessageId(msg.msgID) != msg.encrypted()) return false;
  // Decryption comes before the check, which therefore runs over the plain payload; the handlers
  // read that same payload afterwards.
  if (msg.encrypted() && SecAuth::decryptComputerPayload(session.auth.get(), msg) != 0) return false;
  return SecAuth::verifyComputerFrame(session.auth.get(), msg) == 0;
}

class RequestSocket {
 public:
  RequestSocket(const PhoneContext& phone, std::shared_ptr<PhoneRecord> record, std::shared_ptr<Conn> conn)
      : phone_(phone), record_(std::move(record)), conn_(std::move(conn)) {}

  void run(std::vector<uint8_t> rest) {
    frame::FrameSplitter splitter(frame::Direction::ComputerToPhone, kMaxRequestPayload);
    // The bytes that came in together with the mark are the start of the first frame.
    splitter.append(rest.data(), rest.size());
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<uint8_t> bytes;
    for (;;) {
      // One read may bring several frames, so all complete ones are handled before the next read.
      // That read has no time limit, and a frame left in the splitter would wait until more bytes
      // came.
      for (;;) {
        const auto st = splitter.next(bytes);
        if (st == frame::SplitStatus::Bad) {
          VLLOG_ERROR(VLLogBridge, "service of %s: unreadable frame, socket closed", phone_.serial.c_str());
          return;
        }
        if (st == frame::SplitStatus::NeedMore) break;
        if (!handleFrame(bytes)) return;
      }
      // Waits without limit. When closeSession shuts the socket down, this read returns and the
      // loop ends.
      const long n = conn_->readSome(buf.data(), buf.size(), -1);
      if (n <= 0) return;
      splitter.append(buf.data(), static_cast<size_t>(n));
    }
  }

 private:
  bool sendPlain(int32_t id, const google::protobuf::MessageLite& m) {
    return sendPhoneFrame(*conn_, bound_.get(), id, m, false);
  }
  bool authFailed() {
    message::AuthFailed failed;
    return sendPhoneFrame(*conn_, bound_.get(), 23, failed, false);
  }

  // A false result closes the socket, a true one waits for the next frame. Messages 71, 73 and 21
  // work before there are session keys; everything else goes to request.
  bool handleFrame(const std::vector<uint8_t>& bytes) {
    ProBufMsg msg;
    if (!frame::decodeComputerFrame(bytes.data(), bytes.size(), msg)) return false;
    switch (msg.msgID) {
      case 71:
        return connectAuth(msg);
      case 73:
        return showAuth(msg);
      case 21:
        return handshake(msg);
      default:
        return request(msg);
    }
  }

  bool connectAuth(ProBufMsg& msg) {
    auto session = std::make_shared<Session>();
    // The owner is kept to compare addresses: handshake accepts the two key steps from this socket
    // alone.
    session->owner = conn_.get();
    message::ConnectAuthRequest req;
    // The check value is verified before the payload is parsed, so a frame that fails it does not
    // reach the protobuf parser.
    bool ok = !msg.encrypted() && SecAuth::verifyComputerFrame(session->auth.get(), msg) == 0 &&
              req.ParseFromArray(msg.pdata.data(), static_cast<int>(msg.pdata.size()));
    if (!ok) VLLOG_ERROR(VLLogBridge, "service of %s: session start with a bad frame", phone_.serial.c_str());
    auto keys = phoneKeys(phone_.simRoot);
    if (ok && !keys) {
      VLLOG_ERROR(VLLogBridge, "service of %s: no handshake key material", phone_.serial.c_str());
      ok = false;
    }
    if (ok) {
      // The proof is checked against the code now on the screen. If none is up, this shows a new
      // one, which the proof then has to match.
      const std::string code = currentCode(phone_, *record_);
      ok = !code.empty() && verifycode::checkProof(code, req.salt(), req.result(), keys->verifyCodeConstant);
    }
    if (ok) {
      std::shared_ptr<Session> old;
      {
        // The old session is swapped out under the lock and closed after it. Other sockets may see
        // the new session from here on, but cannot use it until it is keyed.
        std::lock_guard lock(record_->mutex);
        old = std::move(record_->session);
        record_->session = session;
      }
      // This socket may belong to the old session as well, when a computer proves the code twice
      // on it, so it is left open.
      closeSession(old, conn_.get());
      session->authorized = true;
      attach(session, conn_);
      bound_ = session;
    }
    VLLOG_INFO(VLLogBridge, "service of %s: verify code %s", phone_.serial.c_str(), ok ? "accepted" : "refused");
    message::ConnectAuthResponse resp;
    resp.set_result(ok);
    // A refused proof is answered too and leaves the socket open for another attempt. Without a
    // session the frame carries sequence number 0.
    return sendPhoneFrame(*conn_, nullptr, 72, resp, false);
  }

  bool showAuth(ProBufMsg& msg) {
    std::shared_ptr<Session> current;
    {
      std::lock_guard lock(record_->mutex);
      current = record_->session;
    }
    if (msg.encrypted() || !checkLenient(msg, current)) {
      VLLOG_ERROR(VLLogBridge, "service of %s: show-code request with a bad check value", phone_.serial.c_str());
      return false;
    }
    // Replaces the code even when one is up. A session already in place is not touched.
    showVerifyCode(phone_, *record_);
    message::ShowAuthResponse resp;
    return sendPhoneFrame(*conn_, nullptr, 74, resp, false);
  }

  bool handshake(ProBufMsg& msg) {
    auto session = bound_;
    // The key steps are for the socket that proved the code, and for a session without keys yet; a
    // keyed session cannot be keyed a second time. A step out of place gets an auth-failed answer
    // and the socket stays open.
    if (!session || session->closed || session->owner != conn_.get() || !session->authorized || session->keyed ||
        msg.encrypted() || SecAuth::verifyComputerFrame(session->auth.get(), msg) != 0) {
      VLLOG_ERROR(VLLogBridge, "service of %s: handshake step out of place", phone_.serial.c_str());
      authFailed();
      return true;
    }
    message::GetAuthRequest req;
    message::GetAuthResponse resp;
    if (!req.ParseFromArray(msg.pdata.data(), static_cast<int>(msg.pdata.size()))) {
      resp.set_auth_key(std::string(sectext::kAbort));
      return sendPlain(22, resp);
    }
    auto keys = phoneKeys(phone_.simRoot);
    const std::string& data = req.data();
    // rfind with position 0 tests whether data starts with the given text.
    if (data.rfind(std::string(sectext::kRequest1), 0) == 0) {
      std::string answer;
      if (!keys || SecAuth::answerRequest1(session->auth.get(), *keys, data, &answer) != 0) {
        resp.set_auth_key(std::string(sectext::kAbort));
      } else {
        // The second step is accepted only after this, so a first step that fails does not open
        // the way to it.
        session->handshakeStep = 1;
        resp.set_auth_key(answer);
      }
      return sendPlain(22, resp);
    }
    if (data.rfind(std::string(sectext::kRequest2), 0) == 0 && session->handshakeStep == 1) {
      const bool refuse = faults(phone_.serial).refuseHandshake;
      if (!refuse && keys && SecAuth::checkRequest2(session->auth.get(), data) == 0 &&
          SecAuth::deriveSessionKeys(session->auth.get(), *keys) == 0) {
        // Set after the keys are derived, because the other sockets take this flag as leave to use
        // them.
        session->keyed = true;
        VLLOG_INFO(VLLogBridge, "service of %s: session keys in place", phone_.serial.c_str());
        resp.set_auth_key(std::string(sectext::kConfirm));
      } else {
        resp.set_auth_key(std::string(sectext::kAbort));
      }
      // Also set after a failure, so another attempt has to begin with the first step again.
      session->handshakeStep = 2;
      return sendPlain(22, resp);
    }
    resp.set_auth_key(std::string(sectext::kAbort));
    return sendPlain(22, resp);
  }

  bool request(ProBufMsg& msg) {
    // A further request socket proves nothing itself: its first request binds it to the phone's
    // current keyed session. The binding stays, even when the record later gets another session.
    if (!bound_) {
      std::shared_ptr<Session> current;
      {
        std::lock_guard lock(record_->mutex);
        current = record_->session;
      }
      if (current && current->keyed && !current->closed) {
        bound_ = current;
        attach(current, conn_);
      }
    }
    auto session = bound_;
    if (!session || !session->keyed || session->closed) {
      VLLOG_ERROR(VLLogBridge, "service of %s: request %d outside a session", phone_.serial.c_str(), msg.msgID);
      authFailed();
      // Without a session, or with one that has no keys yet, the socket stays open so that the
      // computer can still authenticate. A closed session does not come back, so its socket ends.
      return !session || !session->closed;
    }
    if (!openKeyedFrame(*session, msg)) {
      VLLOG_ERROR(VLLogBridge, "service of %s: request %d failed its check", phone_.serial.c_str(), msg.msgID);
      authFailed();
      return false;
    }
    ServiceFaults f;
    {
      // Faults are copied and the two one-time ones cleared under one lock, so each of those hits
      // a single request even when several sockets are busy.
      std::lock_guard lock(record_->mutex);
      f = record_->faults;
      record_->faults.dropNextRequest = false;
      record_->faults.authFailedNextRequest = false;
    }
    // The socket closes without an answer, after the request has passed its check and before any
    // handler has seen it.
    if (f.dropNextRequest) return false;
    if (f.authFailedNextRequest) {
      authFailed();
      return true;
    }
    RequestEnv env{phone_, record_, session, conn_};
    Answer a = answerRequest(env, msg.msgID, msg.pdata);
    if (f.answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.answerDelayMs));
    if (!a.none) holdWhileAsked(*session);
    if (!a.none) {
      // An answer with writePayload produces its bytes directly in the frame's block; others
      // arrive as a finished string.
      const bool sent =
          a.writePayload
              ? sendPhonePayload(*conn_, session.get(), a.msgID, a.payloadSize, a.writePayload, session != nullptr)
              : sendPhoneBytes(*conn_, session.get(), a.msgID, a.payload, session != nullptr);
      if (!sent) return false;
    }
    // Follow-up work starts once the answer is out and is skipped when sending fails. An answer
    // marked none still has its work done.
    for (auto& work : a.after) work();
    return true;
  }

  // The holdAnswers fault: the answer waits until a test lets it go (or the session ends).
  void holdWhileAsked(const Session& session) {
    std::unique_lock lock(record_->mutex);
    if (!record_->faults.holdAnswers) return;
    // The counter lets a test see, through heldAnswers, that an answer has really reached this
    // point before it goes on.
    ++record_->heldAnswers;
    // setFaults wakes the wait, but the end of a session does not, so the loop looks again every
    // 100 ms.
    while (record_->faults.holdAnswers && !session.closed)
      record_->faultsChanged.wait_for(lock, std::chrono::milliseconds(100));
    --record_->heldAnswers;
  }

  // A reference, so the caller's PhoneContext must outlive this object; handleServiceConnection
  // runs it to its end before returning.
  const PhoneContext& phone_;
  std::shared_ptr<PhoneRecord> record_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Session> bound_;
};

void serveEventChannel(const PhoneContext& phone, const std::shared_ptr<PhoneRecord>& record,
                       const std::shared_ptr<Conn>& conn, std::vector<uint8_t> rest) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(record->mutex);
    session = record->session;
  }
  if (!session || !session->keyed || session->closed) {
    VLLOG_ERROR(VLLogBridge, "service of %s: event channel outside a session", phone.serial.c_str());
    return;
  }
  attach(session, conn);
  {
    // The newest channel takes over from an earlier one. The heartbeat flag starts again at false,
    // which holds back reports until the computer has been heard on this socket.
    std::lock_guard lock(session->mutex);
    session->eventChannel = conn;
    session->heartbeatSeen = false;
  }
  frame::FrameSplitter splitter(frame::Direction::ComputerToPhone, kMaxRequestPayload);
  splitter.append(rest.data(), rest.size());
  std::vector<uint8_t> buf(16 * 1024);
  std::vector<uint8_t> bytes;
  for (;;) {
    for (;;) {
      const auto st = splitter.next(bytes);
      if (st == frame::SplitStatus::Bad) return;
      if (st == frame::SplitStatus::NeedMore) break;
      ProBufMsg msg;
      if (!frame::decodeComputerFrame(bytes.data(), bytes.size(), msg) || !openKeyedFrame(*session, msg)) {
        VLLOG_ERROR(VLLogBridge, "service of %s: event channel frame failed its check", phone.serial.c_str());
        return;
      }
      // Other messages must pass the same check but are then ignored.
      if (msg.msgID == 202) {
        session->heartbeatSeen = true;
        ++session->heartbeats;
        message::HeartBeatResponse resp;
        if (!sendPhoneFrame(*conn, session.get(), 203, resp, true)) return;
      }
    }
    const long n = conn->readSome(buf.data(), buf.size(), -1);
    if (n <= 0) break;
    splitter.append(buf.data(), static_cast<size_t>(n));
  }
  std::lock_guard lock(session->mutex);
  // A newer channel may have taken this one's place meanwhile; its entry and heartbeat flag must
  // not be cleared.
  if (session->eventChannel.lock() == conn || session->eventChannel.expired()) {
    session->eventChannel.reset();
    session->heartbeatSeen = false;
  }
}

void serveStreamSocket(const PhoneContext& phone, const std::shared_ptr<PhoneRecord>& record,
                       const std::shared_ptr<Conn>& conn, std::vector<uint8_t> rest) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(record->mutex);
    session = record->session;
  }
  if (!session || !session->keyed || session->closed) return;
  attach(session, conn);
  frame::FrameSplitter splitter(frame::Direction::ComputerToPhone, 1024 * 1024);
  splitter.append(rest.data(), rest.size());
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> bytes;
  // A stream socket carries a single request frame, so reading stops at the first complete one.
  // Each read has a time limit, unlike on the other two kinds of socket.
  for (;;) {
    const auto st = splitter.next(bytes);
    if (st == frame::SplitStatus::Bad) return;
    if (st == frame::SplitStatus::Frame) break;
    const long n = conn->readSome(buf.data(), buf.size(), kStreamRequestTimeoutMs);
    if (n <= 0) return;
    splitter.append(buf.data(), static_cast<size_t>(n));
  }
  ProBufMsg msg;
  if (!frame::decodeComputerFrame(bytes.data(), bytes.size(), msg) || msg.msgID != 17 ||
      !openKeyedFrame(*session, msg)) {
    VLLOG_ERROR(VLLogBridge, "service of %s: bad stream request", phone.serial.c_str());
    return;
  }
  // Bytes that arrived behind the request frame are passed on, because serveStream could not read
  // them from the socket again.
  serveStream(phone, record, session, *conn, msg.pdata, splitter.takeRest());
}

}  // namespace

// ------------------------------------------------------------------------------ Conn

Conn::~Conn() { ::close(fd_); }

// One frame is written whole under the lock, so a heartbeat answer and a report from another
// thread cannot mix their bytes on one socket.
bool Conn::send(const void* data, size_t size) {
  std::lock_guard lock(writeMutex_);
  return sendAll(fd_, data, size);
}

// Returns the byte count, 0 when the other side has closed, and -1 on a time-out or an error. A
// negative time-out waits without limit; a signal starts the wait afresh.
long Conn::readSome(uint8_t* buf, size_t cap, int timeoutMs) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

// Wakes a thread blocked in readSome without giving up the descriptor. Closing is left to the
// destructor, so the number cannot be reused while that thread still holds it.
void Conn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// ------------------------------------------------------------------------------ shared

std::shared_ptr<PhoneRecord> recordFor(const std::string& serial) {
  // Creates the record on first use, for an unknown serial too, so the result is not null. Holders
  // of the pointer keep their record even after resetAll has emptied the registry.
  std::lock_guard lock(g_registryMutex);
  auto& r = registry()[serial];
  if (!r) r = std::make_shared<PhoneRecord>();
  return r;
}

std::shared_ptr<const HandshakeKeys> phoneKeys(const std::filesystem::path& simRoot) {
  const std::string rootKey = simRoot.string();
  {
    // The lock is not held while files are loaded. Two threads may then load the same root at
    // once, and the later result replaces the earlier in the cache.
    std::lock_guard lock(g_keysMutex);
    auto it = keysCache().find(rootKey);
    if (it != keysCache().end()) return it->second;
  }
  // The root's keys folder holds the public half; the labels and the constant come with it
  // when the root carries session_settings.json, else from the build's settings folder.
  const auto keysDir = simRoot / "keys";
  std::string error;
  std::shared_ptr<HandshakeKeys> keys;
  std::error_code ec;
  if (std::filesystem::exists(keysDir / "session_settings.json", ec)) {
    keys = HandshakeKeys::loadFromFolder(keysDir.string(), false, &error);
  } else {
    keys = HandshakeKeys::loadFromFolder(HandshakeKeys::defaultKeysFolder(), false, &error);
    if (keys) {
      auto pub = readPublicKey(keysDir / kHandshakePublicKeyFile);
      // The root's own public key takes the place of the one from the build's folder; when it
      // cannot be read, the build's key stays.
      if (pub) keys->publicKey = pub;
    }
  }
  // A failure is not cached, so a later call tries again once the files are there.
  if (!keys) {
    VLLOG_ERROR(VLLogBridge, "phone service: handshake key material not found: %s", error.c_str());
    return nullptr;
  }
  std::shared_ptr<const HandshakeKeys> phoneSide = keys->publicOnly();
  std::lock_guard lock(g_keysMutex);
  keysCache()[rootKey] = phoneSide;
  return phoneSide;
}

bool sendSessionReport(Session& session, int32_t msgID, const google::protobuf::MessageLite& report) {
  std::string bytes;
  if (!report.SerializeToString(&bytes)) return false;
  return sendSessionReportBytes(session, msgID, bytes);
}

bool sendSessionReportBytes(Session& session, int32_t msgID, const std::string& payload) {
  std::shared_ptr<Conn> channel;
  {
    // The shared copy keeps the channel alive for the send, which happens outside the lock.
    std::lock_guard lock(session.mutex);
    channel = session.eventChannel.lock();
  }
  // Reports need a channel on which a heartbeat has arrived; before that, or after the session has
  // closed, they are refused and not queued.
  if (!channel || !session.heartbeatSeen || session.closed) return false;
  return sendPhoneBytes(*channel, &session, msgID, payload, true);
}

void handleServiceConnection(int fd, const PhoneContext& phone) {
  // Conn takes over the descriptor and closes it when its last holder lets go, so the early
  // returns below need no clean-up.
  auto conn = std::make_shared<Conn>(fd);
  auto record = recordFor(phone.serial);
  {
    std::lock_guard lock(record->mutex);
    // A copy is kept because fileChanged and mediaAdded need the phone later, outside any
    // connection.
    record->phone = phone;
  }
  if (phone.vdbMode && !vdbSocketHandshake(phone, *conn)) return;
  std::vector<uint8_t> rest;
  auto mark = readMark(*conn, rest);
  if (!mark) return;
  if (*mark != kMarkRequest && *mark != kMarkStream && *mark != kMarkEvent) {
    VLLOG_ERROR(VLLogBridge, "service of %s: unknown socket mark", phone.serial.c_str());
    return;
  }
  if (*mark == kMarkRequest) {
    // A computer that is about to start a session needs a code to prove: show one if none is up.
    bool keyed = false;
    {
      std::lock_guard lock(record->mutex);
      keyed = record->session && record->session->keyed;
    }
    // Comes before the OK, so a code is on the screen by the time the computer may go on. With a
    // keyed session there is nothing to prove and no code is brought up.
    if (!keyed) currentCode(phone, *record);
  }
  if (!conn->send(kMarkOk, std::strlen(kMarkOk))) return;
  if (*mark == kMarkRequest) {
    RequestSocket(phone, record, conn).run(std::move(rest));
  } else if (*mark == kMarkEvent) {
    serveEventChannel(phone, record, conn, std::move(rest));
  } else {
    serveStreamSocket(phone, record, conn, std::move(rest));
  }
}

// ------------------------------------------------------------------------------ public API

void startRunWatcher() {
  // Only inside a simulator root's bridge tool (or with TAVIK_SIM_ROOT set).
  static auto root = SimRoot::fromEnvironmentOrExecutable();
  if (!root) return;
  // A static local, so the first call starts the thread and later calls change nothing.
  static RunWatcher watcher(*root);
}

// The code this process last showed or looked up. Another process may have replaced it since;
// readVerifyCode reads the shared file instead.
std::string verifyCode(const std::string& serial) {
  auto r = recordFor(serial);
  std::lock_guard lock(r->mutex);
  return r->verifyCode;
}

std::string readVerifyCode(const std::filesystem::path& phoneDir) { return readCodeFile(phoneDir).code; }

// Replaces the whole set of faults, so one left out of f is switched off. The notification
// releases answers that holdWhileAsked is keeping.
void setFaults(const std::string& serial, const ServiceFaults& f) {
  auto r = recordFor(serial);
  {
    std::lock_guard lock(r->mutex);
    r->faults = f;
  }
  r->faultsChanged.notify_all();
}

int heldAnswers(const std::string& serial) {
  auto r = recordFor(serial);
  std::lock_guard lock(r->mutex);
  return r->heldAnswers;
}

ServiceFaults faults(const std::string& serial) {
  auto r = recordFor(serial);
  std::lock_guard lock(r->mutex);
  return r->faults;
}

namespace {
std::shared_ptr<Session> currentSession(const std::string& serial) {
  auto r = recordFor(serial);
  std::lock_guard lock(r->mutex);
  return r->session;
}
}  // namespace

bool sessionKeyed(const std::string& serial) {
  auto s = currentSession(serial);
  return s && s->keyed && !s->closed;
}

// False again after a new event channel opens, until its first heartbeat arrives.
bool eventChannelReady(const std::string& serial) {
  auto s = currentSession(serial);
  return s && s->heartbeatSeen && !s->closed;
}

int heartbeats(const std::string& serial) {
  auto s = currentSession(serial);
  return s ? s->heartbeats.load() : 0;
}

bool sendReport(const std::string& serial, int32_t msgID, const google::protobuf::MessageLite& report) {
  auto s = currentSession(serial);
  // Reports go out encrypted, so the keys are checked before the session is used.
  return s && s->keyed && sendSessionReport(*s, msgID, report);
}

bool sendReportBytes(const std::string& serial, int32_t msgID, const std::string& payload) {
  auto s = currentSession(serial);
  return s && s->keyed && sendSessionReportBytes(*s, msgID, payload);
}

bool disconnectByUser(const std::string& serial) {
  message::DisconnectReport report;
  return sendReport(serial, 12, report);
}

bool fileChanged(const std::string& serial, const std::string& phonePath, int changeType) {
  auto r = recordFor(serial);
  // Phone and session are copied so that the notification runs without the record's lock. phone is
  // empty until the first service connection, and the call then returns false.
  std::optional<PhoneContext> phone;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(r->mutex);
    phone = r->phone;
    s = r->session;
  }
  return phone && s && s->keyed && notifyDirChange(*phone, *s, phonePath, changeType);
}

bool mediaAdded(const std::string& serial, const std::string& phonePath) {
  auto r = recordFor(serial);
  std::optional<PhoneContext> phone;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(r->mutex);
    phone = r->phone;
    s = r->session;
  }
  return phone && s && s->keyed && notifyMediaAdded(*phone, *s, phonePath);
}

// Takes effect for handshakes already in progress too, from their next read on.
void setVdbKeyWait(std::chrono::milliseconds wait) { g_vdbKeyWaitMs = static_cast<int>(wait.count()); }

// Background work stops first. The registry is then swapped out under its lock, and each session
// is closed outside it; a null keep spares no socket. Threads still serving hold on to their old
// records, while new callers get blank ones.
void resetAll() {
  stopBackupWork();
  std::map<std::string, std::shared_ptr<PhoneRecord>> old;
  {
    std::lock_guard lock(g_registryMutex);
    old.swap(registry());
  }
  for (auto& [serial, r] : old) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(r->mutex);
      s = std::move(r->session);
    }
    closeSession(s, nullptr);
  }
  stopAllWatches();
  std::lock_guard lock(g_keysMutex);
  keysCache().clear();
}

}  // namespace service
}  // namespace sim
