#pragma once
// Asynchronous TCP client socket with tagged reads and writes, per-operation time-outs and
// delegate callbacks delivered on a queue the owner chooses.
//
// Reads and writes are queued and carried out in the order they were asked for; each one
// reports its completion to the delegate with the tag it was given. A read or write that
// runs out of time closes the connection with kReadTimeout / kWriteTimeout. When the peer
// closes the connection the delegate sees kClosed. Writes never raise SIGPIPE: a broken
// pipe is an ordinary error that closes the connection.
//
// Built on standalone Asio; all sockets share a small process-wide pool of I/O threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class AsyncSocket;

// Error codes passed to socketDidDisconnect (numbers follow the classic socket library).
enum class SocketError : int {
  kNone = 0,
  kBadParam = 2,
  kConnectTimeout = 3,
  kReadTimeout = 4,
  kWriteTimeout = 5,
  kClosed = 7,  // closed by the remote peer
  kOther = 8,   // any other system error (refused, reset, broken pipe, ...)
};

struct SocketErrorInfo {
  SocketError code = SocketError::kNone;
  std::string description;  // empty when code == kNone
  explicit operator bool() const { return code != SocketError::kNone; }
};

class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  virtual void socketDidConnect(AsyncSocket& /*sock*/, const std::string& /*host*/, uint16_t /*port*/) {}
  virtual void socketDidReadData(AsyncSocket& /*sock*/, std::vector<uint8_t> /*data*/, long /*tag*/) {}
  virtual void socketDidWriteData(AsyncSocket& /*sock*/, long /*tag*/) {}
  // Called once per connection attempt that ends: failed connect, peer close, error,
  // time-out or disconnect() by the owner (then with kNone).
  virtual void socketDidDisconnect(AsyncSocket& /*sock*/, const SocketErrorInfo& /*error*/) {}
};

// Runs a callback on the chosen queue. An empty executor runs callbacks on the I/O thread.
using SocketExecutor = std::function<void(std::function<void()>)>;

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
 public:
  // The delegate is held weakly: callbacks to a delegate that is gone are dropped.
  static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                             SocketExecutor delegateQueue = {});
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Starts connecting; timeout <= 0 means none. Returns false (and reports nothing) when the
  // socket is already connected or connecting.
  bool connectToHost(const std::string& host, uint16_t port, double timeoutSeconds);

  // Queues a write of all bytes.
  void writeData(std::vector<uint8_t> data, double timeoutSeconds, long tag);
  // Queues a read of exactly `length` bytes.
  void readDataToLength(size_t length, double timeoutSeconds, long tag);
  // Queues a read of whatever is available (at least one byte, at most maxLength).
  void readData(double timeoutSeconds, long tag, size_t maxLength = 65536);
  // Hands back a buffer a read delivered, to be reused (its contents are dropped): a reader
  // that keeps up then allocates no memory per read.
  void recycleBuffer(std::vector<uint8_t> buffer);
  // A duplicate of the connected descriptor (the caller closes it), or -1 when not connected.
  // For an owner that reads on its own thread while it has no read queued here: the duplicate
  // stays valid until the owner closes it, and a disconnect() shuts the connection down, which
  // ends a wait on it.
  int duplicateDescriptor();
  // Takes the connection out of the I/O threads' watch, for an owner that reads it on its own
  // thread (through duplicateDescriptor): arrivals then wake no I/O thread. True once done (or
  // when it already was). Refused (false) when not connected or while a read or a write is
  // queued or under way. Waits for the I/O thread; never call it from this socket's callbacks.
  // Meanwhile writes still go out at once while nothing is queued; the first read or write
  // that has to be queued, or reassignDescriptor(), puts the connection back under watch.
  // disconnect() still shuts the connection down, which ends a wait on the duplicate.
  bool releaseDescriptor();
  // Puts a released connection back under the I/O threads' watch (queued reads and writes go
  // on); nothing when it is not released. Does not wait: a read or write asked for after this
  // call is carried out after it.
  void reassignDescriptor();
  // Queues a read up to and including `delimiter`.
  void readDataToData(std::vector<uint8_t> delimiter, double timeoutSeconds, long tag);

  // Closes at once; pending reads and writes are dropped. The delegate gets
  // socketDidDisconnect with kNone unless the connection had already ended.
  void disconnect();
  // Closes after every queued write has been sent.
  void disconnectAfterWriting();

  bool isConnected() const;
  bool isDisconnected() const;
  std::string connectedHost() const;
  uint16_t connectedPort() const;
  uint16_t localPort() const;

  void* userData = nullptr;  // free for the owner

  struct Impl;

 private:
  AsyncSocket() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
