// Sockets created in an IoLaneScope are spread over the lanes: each new one takes the lane that
// serves the fewest live sockets, and a socket that goes gives its lane back. Five request
// sockets so get a thread each, also after some of them were replaced.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "common/wait.h"
#include "platform/async_socket.h"
#include "platform/io_lanes.h"

namespace {

// Notes the thread that reported the socket's connection (an I/O thread: no delegate queue).
class ThreadOfConnect : public platform::AsyncSocketDelegate {
 public:
  void socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) override {
    std::lock_guard<std::mutex> lock(m_);
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  std::thread::id wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, testcommon::kHangBound, [&] { return thread_ != std::thread::id(); });
    return thread_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id thread_;
};

struct LaneSocket {
  std::shared_ptr<ThreadOfConnect> delegate = std::make_shared<ThreadOfConnect>();
  std::shared_ptr<platform::AsyncSocket> socket;
  std::thread::id thread;
};

LaneSocket openOnLane(uint16_t port) {
  LaneSocket s;
  {
    platform::IoLaneScope lane;
    s.socket = platform::AsyncSocket::create(s.delegate);
  }
  EXPECT_TRUE(s.socket->connectToHost("127.0.0.1", port, static_cast<double>(testcommon::kHangBound.count())));
  s.thread = s.delegate->wait();
  return s;
}

std::set<std::thread::id> threadsOf(const std::vector<LaneSocket>& sockets) {
  std::set<std::thread::id> ids;
  for (const auto& s : sockets) ids.insert(s.thread);
  return ids;
}

TEST(IoLanes, FiveSocketsGetALaneEachAlsoAfterSomeWereReplaced) {
  uint16_t port = 0;
  const int listener = testcommon::listenOnLoopback(&port, 16);
  ASSERT_GE(listener, 0);

  std::vector<LaneSocket> sockets;
  for (int i = 0; i < 5; ++i) sockets.push_back(openOnLane(port));
  EXPECT_EQ(threadsOf(sockets).size(), 5u);
  EXPECT_EQ(threadsOf(sockets).count(std::thread::id()), 0u);

  // The last two go (as dropped request sockets do); their lanes are free again, so the two
  // that replace them do not share a thread with the three that stayed.
  const int seated = platform::ioLaneSeatsTaken();
  for (size_t i = 3; i < 5; ++i) {
    sockets[i].socket->disconnect();
    sockets[i].socket.reset();
  }
  sockets.resize(3);
  // A socket's state goes once its last handler is done, and with it its seat.
  ASSERT_TRUE(testcommon::waitUntil([&] { return platform::ioLaneSeatsTaken() == seated - 2; }));
  for (int i = 0; i < 2; ++i) sockets.push_back(openOnLane(port));
  EXPECT_EQ(threadsOf(sockets).size(), 5u);

  for (auto& s : sockets) s.socket->disconnect();
  ::close(listener);
}

}  // namespace
