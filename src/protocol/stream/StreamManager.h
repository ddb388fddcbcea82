#pragma once
// One file transfer over a stream socket of its own ("AT^SETSTREAM\r\n"): a StreamRequest (17)
// and its StreamResponse (18), then the file's bytes raw in 64 KiB blocks. A pull receives them
// enciphered block by block (AES-256-CFB128 under the session key, each block from the request
// IV); a push sends them plain. Both operations block the calling thread until the transfer
// ends; closeStreamSocket() (from any thread, also from the progress callback) cancels.
//
// Only the computer path the caller named is ever written or read: the phone must echo both
// paths exactly. A pull writes into a temporary file next to the target and renames it over the
// target once every byte has arrived.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/frame/FrameCodec.h"
#include "protocol/net/ServiceSocket.h"

class StreamManager;

class StreamManagerDelegate {
 public:
  virtual ~StreamManagerDelegate() = default;
  // Bytes moved so far (this chunk included), total bytes, bytes of this chunk.
  virtual void streamManager(StreamManager& manager, uint64_t fileHandled, uint64_t totalSize, uint64_t receivedSize) {
    (void)manager;
    (void)fileHandled;
    (void)totalSize;
    (void)receivedSize;
  }
};

class StreamManager : public std::enable_shared_from_this<StreamManager> {
 public:
  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kFailure = -1000;
  static constexpr int32_t kNoRandom = -1;
  static constexpr size_t kBlockSize = 65536;
  // Most bytes one read of pulled data takes from the socket.
  static constexpr size_t kReadSize = 1u << 20;

  static std::shared_ptr<StreamManager> create();
  ~StreamManager();

  int32_t pullFileUseStreamFrom(const std::string& phonePath, const std::string& computerPath,
                                std::shared_ptr<StreamManagerDelegate> delegate);
  int32_t pushFileUseStreamFrom(const std::string& computerPath, const std::string& phonePath,
                                std::shared_ptr<StreamManagerDelegate> delegate);
  void closeStreamSocket();

  // Time-outs in seconds: the response, and each data read or pushed block.
  void setTimeouts(double responseSeconds, double dataSeconds);
  // The task number sent in the request: the leading decimal digits of a random id's first group.
  static int64_t makeTaskNumber(const std::string& firstGroup);

  // Reads the stream socket's bytes up to the StreamResponse frame, passing over frames of
  // other ids: Answer with the response's plain payload and the bytes that followed it (the
  // file's first bytes), NeedMore, or Bad when the bytes can never frame one.
  class ResponseReader {
   public:
    enum class Step { NeedMore, Answer, Bad };
    Step feed(const uint8_t* data, size_t length, std::string& payload, std::vector<uint8_t>& rest);

   private:
    frame::FrameSplitter m_split{frame::Direction::PhoneToComputer, frame::kMaxStreamResponsePayload};
  };
  // The phone's answer to a pull: true, with the file's length and whether its bytes come
  // enciphered, only when it accepts the pull of exactly these two paths.
  static bool acceptPullAnswer(const std::string& payload, const std::string& phonePath,
                               const std::string& computerPath, uint64_t& total, bool& encrypted);
  // The phone's answer to a push: true only when it takes the push of exactly these two paths,
  // plain.
  static bool acceptPushAnswer(const std::string& payload, const std::string& computerPath,
                               const std::string& phonePath);

 private:
  StreamManager() = default;
  // True when the phone session's keys are in place; otherwise logs why the transfer is refused.
  static bool sessionReady(const char* what, const std::string& path);
  bool makeSocketAvailable();
  bool sendRequest(const std::string& payload);
  // Reads until a StreamResponse frame arrives; the bytes after it are returned in rest.
  bool readResponse(std::string& payload, std::vector<uint8_t>& rest);
  void report(uint64_t handled, uint64_t total, uint64_t chunk);

  std::shared_ptr<ServiceSocket> m_socket;
  std::shared_ptr<StreamManagerDelegate> m_delegate;
  std::mutex m_mutex;
  std::atomic<bool> m_cancelled{false};
  double m_responseTimeout = 10.0;
  double m_dataTimeout = 20.0;
};
