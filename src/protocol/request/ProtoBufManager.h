#pragma once
// One request socket: connect, VDB socket handshake and AT mark, the verify-code proof and the
// session handshake (first socket of a session), the send path of frames, the receive path and
// the dispatch of the phone's answers. A manager serves one connection.
//
// Each socket's frames are split and deciphered, and its answers parsed, on the socket's
// reader (one callback at a time per socket). Answer blocks, the handshake steps and every
// other frame run on one serial queue shared by all managers of the pool (the request delegate
// queue), so blocks never run at the same time as each other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/net/ServiceSocket.h"
#include "protocol/request/ProtoError.h"
#include "protocol/security/ProtoAuth.h"

namespace google::protobuf {
class Message;
}

class ProtoBufManager;

// The answer (or the error) of one request. The message is null on error.
using ResponseBlock =
    std::function<void(const std::shared_ptr<google::protobuf::Message>& answer, int32_t typeId, const ProtoError& error)>;

// Turns the deciphered bytes of an answer straight into the request's own records, without a
// message in between. Called on the request queue for a frame that would be handed to the
// pending request as its answer; returns true when it took the bytes (typeId then holds the
// answer's type id) and false to leave the frame to the ordinary parse.
using AnswerDecoder = std::function<bool(int32_t frameId, const uint8_t* data, size_t length, int32_t& typeId)>;

// Connection states reported by the first socket of a session.
enum PBConnectState : int { PBConnectServiceStopped = 0, PBConnectAuthed = 1, PBConnectLost = 2, PBConnectAdbKill = 3 };
using PBConnectBlock = std::function<void(int state, const std::shared_ptr<ProtoBufManager>& manager)>;

// How long a new session's first socket waits for the phone to authorize it (60 s unless set).
// A session takes the value in force when it opens.
std::chrono::milliseconds sessionAuthWait();
void setSessionAuthWait(std::chrono::milliseconds wait);

// Shared by every socket of one session.
struct SessionState {
  std::mutex mutex;
  std::condition_variable cv;
  bool authpass = false;
  bool refused = false;   // the phone refused the verify code
  bool closed = false;    // the session was closed or replaced
  std::chrono::milliseconds authWait = sessionAuthWait();  // bound on the first socket's wait for authorization
  std::shared_ptr<ProtoAuth> ctx;
  std::shared_ptr<ProtocolDevice> device;
  uint64_t generation = 0;
};

class ProtoBufManager : public std::enable_shared_from_this<ProtoBufManager> {
 public:
  static std::shared_ptr<ProtoBufManager> create(std::shared_ptr<SessionState> session);
  ~ProtoBufManager();

  // The request delegate queue shared by all request sockets.
  static platform::DispatchQueuePtr requestQueue();
  // The queue of the show-auth sockets: their answers never wait behind the requests'.
  static platform::DispatchQueuePtr showAuthQueue();
  // Process-wide counter numbering sent frames in the log.
  static std::atomic<int32_t>& commandCounter();

  // Connects, runs the VDB socket handshake in VDB mode and marks the socket; with needAuth it
  // also sends the verify-code proof and waits (bounded) for the session handshake. Returns
  // whether the session is authorized.
  bool makeSocketAvailableWithDevice(const std::shared_ptr<ProtocolDevice>& device, bool needAuth);
  // The short-lived socket that asks the phone to show its verify-code view.
  void makeOneSocketAvailabelWithDeviceForLPullCorvaneApk(const std::shared_ptr<ProtocolDevice>& device);

  // Installs the pending request (the socket must be reserved by the caller), with the decoder
  // of its answer when it has one.
  void installPending(int32_t requestType, ResponseBlock block, double timeoutSeconds,
                      std::shared_ptr<const AnswerDecoder> decoder = nullptr);
  // Serialises, checks, encrypts and writes one message; false when the frame could not be built.
  bool sendPBCmdRequest(int32_t msgID, const google::protobuf::Message& message);
  // Completes the pending request (if any) with an error and frees the socket.
  void failPending(const ProtoError& error);
  // Frees the socket right after a request that gets no answer.
  void releaseAfterNoReplySend();

  void closePBSocketConnection();
  bool isConnected() const;

  void setPbConnectBlock(PBConnectBlock block);
  // Called when the socket leaves (disconnected); the pool removes it.
  void setOnGone(std::function<void(const std::shared_ptr<ProtoBufManager>&)> onGone);

  std::atomic<bool> busySocket{false};
  std::atomic<bool> authSocket{false};
  std::atomic<uint64_t> authTimes{0};
  std::shared_ptr<SessionState> session() const { return m_session; }

  // Receive path (the socket's reader): appends, splits, deciphers and parses answers; hands
  // the answer's block, and any other frame, to the request queue. Exposed for tests.
  void parseReceivedData(std::vector<uint8_t> chunk);
  // Time-out check (sweeper thread): posts the time-out of a pending request whose deadline has
  // passed to the request queue; returns the deadline still to watch (max when none).
  std::chrono::steady_clock::time_point checkTimeout(std::chrono::steady_clock::time_point now);

 private:
  explicit ProtoBufManager(std::shared_ptr<SessionState> session);
  bool connectAndMark(const std::shared_ptr<ProtocolDevice>& device, const char* mark, bool isShowAuth);
  void parseMessageData(const uint8_t* frame, size_t length);
  void parseResponse(ProBufMsg& msg);
  void completePending(const std::shared_ptr<google::protobuf::Message>& answer, int32_t typeId,
                       const ProtoError& error);
  // Parses an answer (through the pending request's decoder when it has one that takes it),
  // takes the pending request, frees the socket (the next request in line goes out at once,
  // on this thread) and runs the request's block on the request queue. Runs on the socket's
  // reader, or on the queue for a frame that waited there behind others.
  void handleAnswer(ProBufMsg& msg);
  // Runs the work at once when the request queue is idle (as its block), else queues it.
  void runOnQueue(platform::Block work);
  // Closes the socket and fails the pending request, only when it is still the one numbered id.
  bool completePendingIf(uint64_t id, const ProtoError& error);
  void socketDidDisconnect(const platform::SocketErrorInfo& error);
  void reportState(int state);

  // Authorization steps.
  void startVerifyCodeVerify();
  void firstProtobufAuth();
  void sendAuthTwo(const std::string& authKey);
  void authResponse2Data(const std::string& authKey);

  std::shared_ptr<SessionState> m_session;
  std::shared_ptr<ServiceSocket> m_socket;
  frame::FrameSplitter m_splitter{frame::Direction::PhoneToComputer};
  ProBufMsg m_frame;           // the record of the frame being handled, its room reused
  bool m_frameInUse = false;
  std::atomic<int> m_queuedFrames{0};  // frames of this socket handed to the request queue, not yet handled
  platform::DispatchQueuePtr m_queue;

  mutable std::mutex m_mutex;
  struct Pending {
    uint64_t id = 0;
    int32_t requestType = 0;
    ResponseBlock block;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<const AnswerDecoder> decoder;
  };
  Pending m_pending;
  bool m_watched = false;  // filed with the time-out sweeper
  uint64_t m_nextPendingId = 0;
  PBConnectBlock m_pbConnectBlock;
  std::function<void(const std::shared_ptr<ProtoBufManager>&)> m_onGone;
  bool m_gone = false;
};
