#pragma once
// One TCP connection to the phone service through the forwarded port, on top of the platform's
// asynchronous socket. The set-up steps (connect, VDB socket handshake, AT mark) block the
// calling thread with bounded waits; afterwards the socket runs in frame mode, where it keeps
// a read outstanding and hands every chunk to its owner.
//
// Callbacks of frame mode run on the socket library's I/O threads; owners hop to their own
// serial queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_socket.h"

class ServiceSocket : public platform::AsyncSocketDelegate, public std::enable_shared_from_this<ServiceSocket> {
 public:
  using DataHandler = std::function<void(std::vector<uint8_t>)>;
  using DisconnectHandler = std::function<void(const platform::SocketErrorInfo&)>;

  static std::shared_ptr<ServiceSocket> create();
  ~ServiceSocket() override;

  // Connects and waits until connected, refused or timed out.
  bool connect(const std::string& host, uint16_t port, double timeoutSeconds);
  // Reads whatever arrives next; nullopt when the socket closed or the time-out passed (the
  // socket is then closed).
  // readAhead keeps one more read queued while the caller handles the chunk (bulk data only:
  // that read's time-out runs while nobody waits for it).
  std::optional<std::vector<uint8_t>> readChunk(double timeoutSeconds, size_t maxLength = 65536,
                                                bool readAhead = false);
  // Hands a chunk's buffer back to be read into again.
  void recycle(std::vector<uint8_t> buffer);
  // A duplicate of the connection's descriptor for an owner that reads bulk data on its own
  // thread while no read is queued here (the caller closes it); -1 when not connected. close()
  // shuts the connection down, which ends a wait on the duplicate.
  int duplicateDescriptor();
  // Takes the connection out of the I/O threads' watch while the owner reads it through its
  // duplicate, so that arrivals wake the reading thread alone; false when refused (a read is
  // queued, or not connected), the duplicate then still reads the same bytes. A read queued
  // here later puts the connection back under watch by itself.
  bool releaseDescriptor();
  // Writes and waits for the write to complete.
  bool writeAndWait(std::vector<uint8_t> data, double timeoutSeconds);

  // Frame mode: keeps one read outstanding (no time-out) and hands each chunk to onData; the
  // disconnect handler runs once when the connection ends.
  void startReading(DataHandler onData, DisconnectHandler onDisconnect);
  // Queues a write; a write that does not complete within the time-out closes the socket.
  void write(std::vector<uint8_t> data, double timeoutSeconds);
  // Queues a write and a completion callback (true when the bytes were written).
  void write(std::vector<uint8_t> data, double timeoutSeconds, std::function<void(bool)> done);
  // Closes at once; pending operations are dropped.
  void close();

  bool isConnected() const;
  bool isDisconnected() const;
  platform::SocketErrorInfo disconnectError() const;

  // AsyncSocketDelegate
  void socketDidConnect(platform::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidReadData(platform::AsyncSocket& sock, std::vector<uint8_t> data, long tag) override;
  void socketDidWriteData(platform::AsyncSocket& sock, long tag) override;
  void socketDidDisconnect(platform::AsyncSocket& sock, const platform::SocketErrorInfo& error) override;

 private:
  ServiceSocket() = default;
  enum Tag : long { kTagHandshakeRead = 1, kTagHandshakeWrite = 2, kTagFrameRead = 3, kTagFrameWrite = 1000 };

  std::shared_ptr<platform::AsyncSocket> m_sock;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_connected = false;
  bool m_disconnected = false;
  bool m_closing = false;
  platform::SocketErrorInfo m_error;
  std::deque<std::vector<uint8_t>> m_chunks;
  size_t m_readsOut = 0;  // reads queued and not yet answered
  long m_writesDone = 0;
  long m_writeSerial = 0;
  std::deque<std::pair<long, std::function<void(bool)>>> m_writeCallbacks;
  bool m_frameMode = false;
  DataHandler m_onData;
  DisconnectHandler m_onDisconnect;
};

namespace servicesocket {
inline constexpr const char* kMarkRequest = "AT^SETPROTO\r\n";
inline constexpr const char* kMarkStream = "AT^SETSTREAM\r\n";
inline constexpr const char* kMarkEvent = "AT^SETAPKPUSH\r\n";
inline constexpr const char* kMarkOk = "\r\nOK\r\n";

// True only for exactly the six bytes "\r\nOK\r\n".
bool checkSockMarkOk(const std::vector<uint8_t>& answer);

// The VDB socket handshake (the phone speaks first): read the challenge, write challenge +
// command key, read the reply. 0 accepted, -1 refused ("VDB AUTHENTICEXABORT"), no challenge,
// no reply or time-out. onRead, when given, sees each chunk the phone sent (the challenge, then
// the reply); what is written back, with its key, is never shown to it.
int vdbHandshake(ServiceSocket& sock, const std::function<std::string(const std::string& challenge)>& commandKey,
                 double challengeTimeout, double writeTimeout, double replyTimeout,
                 const std::function<void(const std::vector<uint8_t>& chunk)>& onRead = {});

// Writes the AT mark and judges the one chunk that answers it; `answer`, when given, receives
// that chunk (none when nothing came).
bool markSocket(ServiceSocket& sock, const std::string& command, double timeoutSeconds,
                std::optional<std::vector<uint8_t>>* answer = nullptr);

// The mark's state as the sockets log it: 1 accepted, 2 refused (an answer came and was not
// the acceptance), 0 still waiting (the socket closed or went quiet before any answer).
inline unsigned long markState(bool marked, bool answered) { return marked ? 1ul : answered ? 2ul : 0ul; }
}  // namespace servicesocket
