#pragma once
// The event channel of one phone session: a service socket marked "AT^SETAPKPUSH\r\n" that
// carries a heartbeat every 2 seconds and the reports the phone sends on its own, which become
// notifications on the process-wide centre.
//
// openConnection() returns at once: the channel is opened on a worker of its own, and the
// heartbeat start block reports when it is up. Reports are handled on the channel's serial
// queue ("com.tavikco.Corvane.HeartBeatQueue").

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicelink/VLProtocolLink.h"
#include "platform/dispatch.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/net/ServiceSocket.h"

namespace google::protobuf {
class Message;
}

class AuthManager : public VLEventChannel, public std::enable_shared_from_this<AuthManager> {
 public:
  static std::shared_ptr<AuthManager> create();
  ~AuthManager() override;

  void openConnection() override;
  void closeConnection() override;
  void setHeartBeatStartBlock(std::function<void(bool)> block) override;

  // Opens, authenticates (VDB) and marks the channel on the calling thread.
  bool makeSocketAvailable();
  void startHeartBeat();
  bool hearBeatRunning() const { return m_hearBeatRunning.load(); }
  bool isConnected() const;
  // Heartbeat period (tests shorten it).
  void setHeartBeatInterval(std::chrono::milliseconds interval) { m_interval = interval; }

  // Receive path and report dispatch (on the channel's queue); exposed for tests.
  void parseReceivedData(const std::vector<uint8_t>& chunk);
  void parseResponse(ProBufMsg& msg);

 private:
  AuthManager();
  void startTimerToHandleHeartBeat();
  void postError(const std::string& error);
  void parseMultiMediasState(std::shared_ptr<google::protobuf::Message> report);

  std::shared_ptr<ServiceSocket> socket() const;
  void setSocket(std::shared_ptr<ServiceSocket> s);

  mutable std::mutex m_socketMutex;
  std::shared_ptr<ServiceSocket> m_socket;
  platform::DispatchQueuePtr m_queue;
  platform::DispatchQueuePtr m_thumbnailInfoQueue;
  // Reports come one at a time among small frames: a large one's room is not kept.
  frame::FrameSplitter m_splitter{frame::Direction::PhoneToComputer, frame::kDefaultMaxPayload,
                                  frame::FrameSplitter::kSmallRetainedBytes};
  std::recursive_mutex m_lock;  // the channel's lock: frame handling and multi-item media reports

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::function<void(bool)> m_heartBeatStartBlock;
  std::atomic<bool> m_hearBeatRunning{false};
  std::atomic<bool> m_closed{false};
  std::atomic<uint64_t> m_generation{0};
  std::atomic<std::chrono::milliseconds> m_interval{std::chrono::milliseconds(2000)};
};
