#pragma once
// One TCP connection to the local bridge server (127.0.0.1 at the shared device's
// devicePort), with blocking operations built on the asynchronous socket.
//
// Every socket files itself in the process-wide socket registry under the name of the
// thread that created it, so that another thread can cancel a running transfer by that
// name (VLADBCommunication::cancelCurrentCmd). All live sockets are disconnected when the
// current phone is removed (disconnectAllLiveSockets, called with the
// "CURRENT_DEVICE_PULLOUT_NOTIFICATION").

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_socket.h"

// Logical thread names (the registry key and the cancel key of a transfer thread).
namespace VLThreadName {
// The calling thread's name; a thread without one is first named "curThread_%ld".
std::string currentOrAssign();
// The name, or none.
std::optional<std::string> current();
void set(const std::string& name);
}  // namespace VLThreadName

class VLADBSocket;

// Process-wide map from a thread name to the bridge socket most recently opened on it.
class VLSocketRegistry {
 public:
  static VLSocketRegistry& shared();
  void put(const std::string& key, const std::shared_ptr<VLADBSocket>& sock);
  // Removes the entry only while it still points at `sock`.
  void removeIf(const std::string& key, const VLADBSocket* sock);
  std::shared_ptr<VLADBSocket> take(const std::string& key);
  std::shared_ptr<VLADBSocket> get(const std::string& key) const;
  size_t count() const;
  bool empty() const { return count() == 0; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VLADBSocket>> map_;
};

class VLADBSocket : public platform::AsyncSocketDelegate, public std::enable_shared_from_this<VLADBSocket> {
 public:
  using Clock = std::chrono::steady_clock;
  // init: a new socket, already filed in the registry.
  static std::shared_ptr<VLADBSocket> create();
  ~VLADBSocket() override;

  // 0 connected; -1000 not connected when the 4-second timer fired; -1 otherwise.
  int32_t connectWithDelegateQueue(platform::SocketExecutor queue = {});
  // 0 written; -1000 not connected or not written in 5 s.
  // logText replaces the text in the log line (requests that carry a command key).
  int32_t send(const std::string& text, const std::string* logText = nullptr);
  int32_t sendData(const std::vector<uint8_t>& bytes);
  // Queues a write without waiting for it: its number for waitWritten, 0 when not connected.
  uint64_t queueData(std::vector<uint8_t> bytes);
  // 0 once write number seq (and all before it) went out; -1000 not connected or not in time.
  int32_t waitWritten(uint64_t seq, double timeout);
  // Writes the pieces in order on the calling thread, straight to the connection (no I/O
  // thread hop, no copy of its own), once every write queued before has gone out. For a large
  // transfer written by one thread; a disconnect() from another thread ends the wait. The
  // pieces are advanced as they go out. 0 all written; -1000 not connected, cut, or nothing
  // went out for `timeout` seconds.
  int32_t sendOnCallingThread(iovec* pieces, int count, double timeout);
  // 0 with exactly n bytes in out; -1 otherwise.
  int32_t recv(std::vector<uint8_t>& out, size_t n, double timeout);
  // The same, straight into dst (n bytes of room): no buffer of its own. got, when given,
  // receives how many of the n bytes came (all of them on success).
  int32_t recvInto(uint8_t* dst, size_t n, double timeout, size_t* got = nullptr);
  // n bytes into dst, then m more into next: a packet's data with the next packet's header,
  // read together (one system call for both when the bytes are there). got, when given,
  // receives how many of the n + m bytes came, so a failure can tell where the read stopped.
  int32_t recvInto(uint8_t* dst, size_t n, uint8_t* next, size_t m, double timeout, size_t* got = nullptr);
  // From now on recv/recvInto read the connection on the calling thread (no I/O thread hop and
  // no read-ahead copy per piece) once the read already under way has come in. For a large
  // transfer read by one thread; waitingRecv goes back to reading through the I/O thread.
  // Writes then go out at once (no Nagle delay), so a transfer can keep several small requests
  // in flight. False when not connected.
  bool readOnCallingThread();
  // 0 with the received bytes in out; -1 otherwise (on time-out out holds the bytes so far).
  // The reply is complete once the server has closed the connection and every byte it sent
  // is taken (the bridge server closes after each shell and host reply); a server that keeps
  // the connection open ends the reply by the quiet interval. An empty reply is a failure.
  // resultString, when given, ends the reply early once it has arrived and the line it is on
  // has ended (or it is the whole reply, as the transport switch's "OKAY").
  int32_t waitingRecv(std::vector<uint8_t>& out, double timeout, double interval, const std::string* resultString);
  // Waits up to `seconds`, or less once the connection has ended (closed by the server, or
  // cut): no more bytes can come then. True when it ended.
  bool waitForClose(double seconds);
  void disconnect();
  // Cancels the transfer the connection carries, from another thread
  // (VLADBCommunication::cancelCurrentCmd). While a file is being sent (setSendingFile), only
  // our sending side is closed: the server takes what went out up to the cut, lets the file go
  // and closes the stream. The sender sees its next write fail, waits for that close
  // (waitForClose) and only then disconnects, so that what follows a cancel (removing the
  // cut-off file) never races the far side still writing it. Any other transfer disconnects.
  void cancelTransfer();
  void setSendingFile(bool sending);
  // cancelTransfer closed the sending side of a file being sent.
  bool sendingCancelled() const;
  bool isConnected() const;
  // Connected, or bytes the server sent before it closed are still unread.
  bool canRead() const;
  // Connected with nothing unread and not closed by the other side: a connection kept idle
  // between transfers that may carry the next one.
  bool idleAndOpen();
  const std::string& socketKey() const { return socketKey_; }

  // Disconnects every live bridge socket (the current phone was removed).
  static void disconnectAllLiveSockets();
  // Round trips over all bridge sockets of the process so far: each read that follows a write
  // on the same socket counts one (benchmarks read it).
  static uint64_t roundTrips();
  // Connections made to the bridge server by this process so far (tests and benchmarks read it).
  static uint64_t connectionsMade();
  // Waits that ended early because the server had closed the connection, over all bridge
  // sockets of the process: pauses (waitForClose) and replies (waitingRecv).
  struct CloseEndings {
    uint64_t pauses = 0;
    uint64_t replies = 0;
  };
  static CloseEndings closeEndings();
  // Times a connection was taken out of the I/O threads' watch for reads on the calling thread,
  // over all bridge sockets of the process (tests and benchmarks read it).
  static uint64_t releases();
  // Bytes the waits for a reply (waitingRecv) have taken and looked at so far, over all bridge
  // sockets of the process (a test sends the rest of a reply only once its first part was
  // looked at on its own).
  static uint64_t replyBytesTaken();

  // AsyncSocketDelegate
  void socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) override;
  void socketDidReadData(platform::AsyncSocket&, std::vector<uint8_t> data, long tag) override;
  void socketDidWriteData(platform::AsyncSocket&, long tag) override;
  void socketDidDisconnect(platform::AsyncSocket&, const platform::SocketErrorInfo& error) override;

 private:
  VLADBSocket() = default;
  void startReading();  // call with mutex_ held
  bool waitLocked(std::unique_lock<std::mutex>& lk, double timeout);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool isConnected_ = false;
  bool isCompleted_ = false;
  bool isTimeout_ = false;
  bool torn_ = false;  // disconnect() ran: every wait ends as timed out
  bool sendingFile_ = false;
  bool sendShut_ = false;  // cancelTransfer() closed the sending side
  bool readPending_ = false;
  bool everConnected_ = false;
  bool peerClosed_ = false;  // the connection ended without disconnect(): nothing more comes
  // Fills the pieces (at most two) straight from the connection; see readOnCallingThread.
  // *filled, when given, receives how many bytes went into the pieces.
  bool readDirect(std::unique_lock<std::mutex>& lk, iovec* pieces, int count, Clock::time_point deadline,
                  size_t* filled = nullptr);
  bool callerReads_ = false;  // readOnCallingThread() was asked for
  int readFd_ = -1;           // the connection's duplicate the calling thread reads and writes
  // The duplicate, made on first use; -1 when not connected.
  int directDescriptor();
  // The connection is out of the I/O threads' watch while the calling thread reads it (asked
  // once per stretch of such reads; a refusal is not asked again until then).
  bool released_ = false;
  bool releaseRefused_ = false;
  size_t wantBytes_ = 1;  // what the waiting reader needs before it is woken
  std::vector<uint8_t> inbuf_;  // received bytes; those before head_ are consumed
  size_t head_ = 0;
  size_t buffered() const { return inbuf_.size() - head_; }
  void consume(size_t n);
  std::shared_ptr<platform::AsyncSocket> sock_;
  std::string socketKey_;
  std::string cmd_;
  std::string errorData_;
  uint64_t writeSeq_ = 0, writeDone_ = 0;
  bool wroteSinceRead_ = false;
  void countRoundTrip();  // call with mutex_ held
};
