#pragma once
// A small phone service for the protocol tests: accepts service sockets on a loopback port,
// answers the AT marks, checks the verify-code proof, runs the phone side of the session
// handshake, verifies every computer frame, answers requests through a test-supplied handler,
// answers heartbeats and pushes reports on the event channel, and serves stream pulls and
// pushes. Built on the same frame codec and session security the app uses (phone direction).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ProtocolDevice.h"
#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/ProtoAuth.h"

class FakePhone {
 public:
  struct Reply {
    int32_t id = 0;
    std::string payload;   // serialised message
    bool encrypt = true;   // after the handshake
    bool closeAfter = false;
    std::string raw = {};  // sent as it is instead of a frame (bytes that frame nothing)
  };
  // Returns the answer frame(s) for a request; an empty vector sends nothing. "drop" closes.
  using Handler = std::function<std::vector<Reply>(int32_t id, const std::string& payload)>;

  FakePhone(std::shared_ptr<HandshakeKeys> keys, std::string code);
  ~FakePhone();

  uint16_t port() const { return m_port; }
  void setHandler(Handler h);
  void setVdbChallenge(std::optional<std::string> challenge, std::string expectedKey, bool refuse = false);
  // "" closes the socket without answering the mark.
  void setMarkReply(std::string reply) { m_markReply = std::move(reply); }
  void setConfirmText(std::string text) { m_confirm = std::move(text); }
  void setAuthFailedAfterHandshake(bool v) { m_authFailedAfterHandshake = v; }
  // Stream behaviour.
  struct StreamConfig {
    std::string phoneRoot;   // phone paths are resolved under this folder
    int32_t pullState = 1;   // 2 answers FAILED
    bool truncate = false;   // close after half of the bytes
    bool stall = false;      // send the response, then nothing
    bool sendDataWithResponse = true;  // first bytes in the same write as the frame
    std::string answerSrc, answerDst;  // paths the answer names instead of the request's
  };
  void setStreamConfig(StreamConfig c);

  // Sends a report on the event channel (after the first heartbeat arrived).
  bool pushReport(int32_t id, const std::string& payload, bool encrypt = true);
  // Closes every connection the phone holds.
  void dropAll();

  // Observations.
  int heartbeats() const { return m_heartbeats.load(); }
  // True while the event channel's connection is open on the phone's side.
  bool eventChannelOpen() const;
  int connections() const { return m_connections.load(); }
  // Connections that have ended (closed by either side).
  int endedConnections() const { return m_ended.load(); }
  int verifyFailures() const { return m_verifyFailures.load(); }
  std::vector<int32_t> requestsSeen() const;
  std::string lastPcName() const;
  bool waitFor(const std::function<bool()>& cond) const;

 private:
  void acceptLoop();
  void serve(int fd);
  void serveFrames(int fd, int kind);
  void serveStream(int fd, const std::vector<uint8_t>& frameBytes, std::vector<uint8_t> rest);
  bool sendFrame(int fd, int32_t id, const std::string& payload, bool encrypt);

  std::shared_ptr<HandshakeKeys> m_keys;
  std::string m_code;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::thread m_acceptThread;
  std::atomic<bool> m_stop{false};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::thread> m_threads;
  std::vector<int> m_fds;
  Handler m_handler;
  std::optional<std::string> m_challenge;
  std::string m_expectedKey;
  bool m_refuseVdb = false;
  std::string m_markReply = "\r\nOK\r\n";
  std::string m_confirm = "REQ AUTHENTICCONFIRM";
  bool m_authFailedAfterHandshake = false;
  StreamConfig m_stream;
  std::shared_ptr<ProtoAuth> m_ctx;
  bool m_keyed = false;
  int m_eventFd = -1;
  std::atomic<int> m_heartbeats{0};
  std::atomic<int> m_connections{0};
  std::atomic<int> m_ended{0};
  std::atomic<int> m_verifyFailures{0};
  std::vector<int32_t> m_seen;
  std::string m_pcName;
};

// A device whose forwarded port is the fake phone's.
class TestDevice : public ProtocolDevice {
 public:
  explicit TestDevice(uint16_t port, bool vdb = false) : m_port(port), m_vdb(vdb) {}
  std::string serialNumber() const override { return "TESTSERIAL"; }
  bool vdbOn() const override { return m_vdb; }
  int32_t forwardPort() const override { return m_port; }
  std::string vdbCommandKey(const std::string& challenge) override { return "KEY(" + challenge + ")"; }
  bool isAdbShellWork() override { return true; }
  bool checkApkServiceStart() override { return true; }

 private:
  uint16_t m_port;
  bool m_vdb;
};
