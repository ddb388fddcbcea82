#pragma once
// The bridge server that hosts the simulated phones: the debug bridge's host protocol on
// 127.0.0.1:<port> (host:version, host:devices, host:transport, forwards, host:kill), the
// phone services behind a transport switch (shell:, sync:) and, for the VDB server, the
// challenge login and the command key on every phone request.
//
// One thread per client connection; one per forward listener; one per forwarded
// connection (handed to the phone service hook, see PhoneContext.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/PhoneContext.h"
#include "sim/SimRoot.h"

namespace sim {

enum class BridgeKind { Adb, Vdb };

inline constexpr size_t kSyncMaxData = 64 * 1024;

// The files a phone received by push through the bridge servers of this process, as the
// phone paths the pushes named, in the order the phone stored them (the latest 4096 per
// phone). Tests read the order in which pieces arrived.
std::vector<std::string> receivedFiles(const std::string& serial);

// Holds back pulls of a phone's files below a folder (a phone path prefix, as the pull names
// the file) in the bridge servers of this process: together they send at most `bytes` bytes
// of such files, then wait mid-file until the limit is raised (holdPulls again) or the hold is
// lifted, or their server stops. A test steers a transfer from stage to stage this way
// instead of racing it.
void holdPulls(const std::string& serial, const std::string& phoneFolder, uint64_t bytes);
void releasePulls(const std::string& serial);
// Bytes of held files sent so far under the current hold.
uint64_t heldPullBytes(const std::string& serial);

// Answers of a phone held by a fault (transport_held, sync_held_push_answer) in the bridge
// servers of this process, waiting now. A test lets a held answer go once it has seen it held,
// instead of giving the machine a time to get there.
int heldAnswers(const std::string& serial);

class BridgeServer {
 public:
  BridgeServer(SimRoot root, BridgeKind kind);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Returns an error text, empty on success.
  std::string start(uint16_t port);
  // Closes the listeners and every connection and waits for their threads.
  void stop();
  // Blocks until a client sent "host:kill" or stop() ran.
  void waitUntilKilled();
  // The same with a limit; true when killed.
  bool waitUntilKilledFor(std::chrono::milliseconds limit);
  // Stops accepting, as "host:kill" does.
  void requestKill() { kill(); }
  bool killed() const { return killed_; }

  uint16_t port() const { return port_; }
  BridgeKind kind() const { return kind_; }
  const SimRoot& root() const { return root_; }

  // Phones this server lists (plugged and offering this server's bridge).
  std::vector<PhoneState> listedPhones() const;

  // Sync streams being served now: at 0 no push is still writing a phone file.
  int syncStreamsOpen() const { return syncStreams_.load(); }
  // Accepts that failed (the process out of descriptors, say) and were tried again.
  uint64_t failedAccepts() const { return failedAccepts_.load(); }
  // The next n accepts of the bridge port fail as they do when the process is out of
  // descriptors (an accept already waiting still takes its connection).
  void simulateFailedAccepts(int n) { simulatedFailures_ = n; }

  // Serves one phone request ("shell:...", "sync:", VDB texts) on fd as if it came after a
  // transport switch to serial; the reply starts with "OKAY" or "FAIL". The server need not
  // be started. Does not close fd.
  void servePhoneRequest(int fd, const std::string& serial, const std::string& payload);

  // Whether a connection to the phone's service port would be taken now (phone listed and
  // online, service app installed and started, no refusal fault, a handler set).
  bool serviceAvailable(const std::string& serial, int remotePort = kServicePort) const;
  // What the phone service gets to know about the phone.
  PhoneContext contextFor(const std::string& serial) const;

 private:
  struct Forward {
    uint16_t localPort = 0;
    std::string serial;
    int remotePort = 0;
    int listenFd = -1;
    std::thread thread;
  };

  void acceptLoop();
  // After a failed accept (the process out of descriptors, say) a server pauses and goes on:
  // the connection waits in the backlog meanwhile. False once the server is killed.
  bool pauseAfterFailedAccept(bool& failing);
  void spawn(int fd, std::function<void()> body, std::string serial = {});
  // Ties a connection to a phone: it is cut when the phone leaves (unplugged, offline...).
  void bindToPhone(int fd, const std::string& serial);
  void watchPhones();
  void handleClient(int fd);
  void handleTransport(int fd, const std::string& request);
  void handlePhoneRequest(int fd, const PhoneState& phone, const std::string& payload);
  void handleShell(int fd, const PhoneState& phone, const std::string& command);
  void handleSync(int fd, const PhoneState& phone);
  void handleForward(int fd, const std::string& request);
  // Holds an answer on fd while the phone's faults, looked at again every few milliseconds,
  // still ask for it (`held`), the computer keeps its end open and the server runs. True once
  // let go; false when the computer gave up (its close reaches the phone only behind what it
  // sent before) or the server stopped: the answer is not sent.
  bool holdAnswer(int fd, const std::string& serial, const std::function<bool(const Faults&)>& held);
  // Counts the phone's sync_held_push_answer down for a push it stored; true for the push
  // whose answer it holds.
  bool takeHeldPush(const std::string& serial);
  void forwardLoop(Forward* fwd);
  void serveForwarded(int fd, const std::string& serial, int remotePort);
  void kill();
  std::optional<PhoneState> findPhone(const std::string& serial, std::string& error) const;

  SimRoot root_;
  BridgeKind kind_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::thread watchThread_;

  std::mutex mutex_;
  std::condition_variable killedCv_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> syncStreams_{0};
  std::atomic<uint64_t> failedAccepts_{0};
  std::atomic<int> simulatedFailures_{0};
  struct Worker {
    std::thread thread;
    int fd = -1;  // socket to shut down on stop (owned by the worker)
    std::string serial;  // phone the connection talks to, once known
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  std::map<uint16_t, std::unique_ptr<Forward>> forwards_;
};

// Socket helpers shared by the server, the tool and the tests.
bool sendAll(int fd, const void* data, size_t size);
inline bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }
bool recvExact(int fd, void* data, size_t size);
// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port, int timeoutMs = 4000);
// A socket listening on 127.0.0.1:port (0: any free port) with SO_REUSEADDR; -1 with errno
// set on failure, and *socketFailed telling whether socket() itself failed.
int listenLoopback(uint16_t port, int backlog, bool* socketFailed = nullptr);
// The local port a socket is bound to.
uint16_t boundPort(int fd);
// The next connection on a listening socket (close-on-exec, TCP_NODELAY when asked),
// retrying interrupted and aborted accepts; -1 with errno when accept fails (out of
// descriptors, or the socket shut down).
int acceptConnection(int listenFd, bool noDelay);
// "%04X" length prefix + payload.
std::string hostFrame(const std::string& payload);

}  // namespace sim
