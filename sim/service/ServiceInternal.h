#pragma once
// Internals of the simulated phone service shared by its source files.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/ProtoAuth.h"
#include "sim/PhoneContext.h"
#include "sim/service/PhoneService.h"

namespace google::protobuf {
class MessageLite;
}

namespace sim::service {

// One accepted connection. Writes are serialised (the event channel is written by its own
// reader and by report senders).
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool send(const void* data, size_t size);
  bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
  // Reads what arrives next: byte count, 0 when the peer closed, -1 on error or time-out
  // (timeoutMs < 0 waits without bound).
  long readSome(uint8_t* buf, size_t cap, int timeoutMs);
  // Wakes a blocked reader and ends the connection for both sides.
  void shutdown();

 private:
  int fd_;
  std::mutex writeMutex_;
};

// One phone session: started by a verify-code proof on a request socket, keyed by the
// handshake, shared by every later socket.
struct Session {
  std::shared_ptr<ProtoAuth> auth = std::make_shared<ProtoAuth>();
  std::atomic<bool> authorized{false};  // the verify code was proven
  std::atomic<bool> keyed{false};       // the handshake finished
  std::atomic<bool> closed{false};      // a newer session replaced this one
  std::atomic<bool> heartbeatSeen{false};
  std::atomic<int> heartbeats{0};
  std::atomic<bool> mediaChanges{false};  // the computer asked for media change reports
  std::atomic<int32_t> phoneSeq{0};
  Conn* owner = nullptr;                // the socket that started the session
  int handshakeStep = 0;                // 1 after the first step was answered

  std::mutex mutex;
  std::vector<std::weak_ptr<Conn>> conns;
  std::weak_ptr<Conn> eventChannel;
  std::set<std::string> watchedPaths;   // phone folders with a change listener
};

// Everything the service keeps for one phone serial.
struct PhoneRecord {
  std::mutex mutex;
  std::optional<sim::PhoneContext> phone;  // the phone as the last connection described it
  std::shared_ptr<Session> session;
  std::string verifyCode;
  ServiceFaults faults;
  std::condition_variable faultsChanged;  // wakes answers held by the holdAnswers fault
  int heldAnswers = 0;
  std::atomic<int32_t> cancelledCopy{-1};
  std::atomic<int32_t> cancelledSearch{-1};
};

std::shared_ptr<PhoneRecord> recordFor(const std::string& serial);

// In a simulator root's bridge server process: shows a verify code whenever a phone's service
// app starts. Started once by installPhoneService().
void startRunWatcher();

// Key material of the phone side (public key, labels, verify-code constant) for a simulator
// root; null when none can be found.
std::shared_ptr<const HandshakeKeys> phoneKeys(const std::filesystem::path& simRoot);

// Builds and sends one phone frame; encrypted under the session's AES key when encrypt.
bool sendPhoneFrame(Conn& conn, Session* session, int32_t msgID, const google::protobuf::MessageLite& msg,
                    bool encrypt);

// The same with a payload that is already serialised (or deliberately malformed).
bool sendPhoneBytes(Conn& conn, Session* session, int32_t msgID, const std::string& payload, bool encrypt);

// What a request handler hands back: an answer frame (or none) and work to do after it.
struct Answer {
  bool none = false;  // answer-less request: nothing is sent
  int32_t msgID = 0;
  std::string payload;
  // When set, sent instead of payload: writes exactly payloadSize bytes straight into the
  // frame's block (large answers, serialised once).
  std::function<bool(uint8_t*)> writePayload;
  size_t payloadSize = 0;
  std::vector<std::function<void()>> after;  // reports etc., run after the answer went out
};

// Everything a request handler may use.
struct RequestEnv {
  const sim::PhoneContext& phone;
  std::shared_ptr<PhoneRecord> record;
  std::shared_ptr<Session> session;
  std::shared_ptr<Conn> conn;
};

// The file service's requests (FileService.cpp); none for any other request.
std::optional<Answer> answerFileRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload);
// Ends every watched folder's watcher and waits for its thread.
void stopAllWatches();
// Bytes of the regular files at or under a host path (symbolic links not followed).
int64_t treeSize(const std::filesystem::path& host);
// With a storage quota set: the internal storage's total is the quota and its use the files'.
void applyStorageQuota(const sim::PhoneContext& phone, int64_t& total, int64_t& used);
// Free bytes of the internal storage, as the phone's memory answer (197) reports it.
int64_t internalFreeBytes(const sim::PhoneContext& phone);

// Answers one decrypted, verified request from the phone's storage and state.
Answer answerRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload);

// Sends a report on the session's event channel (after its first heartbeat).
bool sendSessionReport(Session& session, int32_t msgID, const google::protobuf::MessageLite& report);
bool sendSessionReportBytes(Session& session, int32_t msgID, const std::string& payload);

// Stream socket: one framed exchange, then the raw data.
void serveStream(const sim::PhoneContext& phone, const std::shared_ptr<PhoneRecord>& record,
                 const std::shared_ptr<Session>& session, Conn& conn, const std::vector<uint8_t>& requestPlain,
                 std::vector<uint8_t> rest);

// Phone path of a host path inside the internal storage ("/storage/emulated/0/...").
std::string internalPhonePath(const sim::PhoneContext& phone, const std::filesystem::path& host);

// Tells the session's change listeners about a change inside a watched folder.
bool notifyDirChange(const sim::PhoneContext& phone, Session& session, const std::string& phonePath, int changeType);
// SingleMediaStateReport (354) for a media file that appeared.
bool notifyMediaAdded(const sim::PhoneContext& phone, Session& session, const std::string& phonePath);

}  // namespace sim::service
