// At exit the sockets' I/O threads (the shared ones and the lanes) are stopped before static objects are destroyed, and a
// handler already running on one of them is waited for: no socket work is cut off half-way
// or runs on while the process tears its statics down.
//
// The case runs in a child process, so the I/O threads are the child's own and its exit can be
// watched from outside.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/forked_child.h"
#include "common/free_port.h"
#include "platform/async_socket.h"
#include "platform/dispatch.h"
#include "platform/io_lanes.h"

namespace {

class SlowConnectDelegate : public platform::AsyncSocketDelegate {
 public:
  SlowConnectDelegate(int reportFd, platform::Semaphore& entered) : reportFd_(reportFd), entered_(entered) {}
  void socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) override {
    entered_.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    [[maybe_unused]] ssize_t n = ::write(reportFd_, "done", 4);
  }

 private:
  int reportFd_;
  platform::Semaphore& entered_;
};

[[noreturn]] void childExitsWhileAHandlerRuns(int reportFd, bool onLane) {
  uint16_t port = 0;
  if (testcommon::listenOnLoopback(&port, 4) < 0) std::_Exit(3);
  // Kept where the leak checker finds them: exit() leaves the stack as it is.
  static auto* entered = new platform::Semaphore(0);
  static auto* delegate = new std::shared_ptr<SlowConnectDelegate>(std::make_shared<SlowConnectDelegate>(reportFd, *entered));
  std::shared_ptr<platform::AsyncSocket> created;
  if (onLane) {
    platform::IoLaneScope lane;
    created = platform::AsyncSocket::create(*delegate);
  } else {
    created = platform::AsyncSocket::create(*delegate);
  }
  static auto* sock = new std::shared_ptr<platform::AsyncSocket>(created);
  created.reset();
  (*sock)->connectToHost("127.0.0.1", port, 5.0);
  if (!entered->waitFor(std::chrono::seconds(10))) std::_Exit(4);
  std::exit(0);  // the delegate is still inside socketDidConnect on an I/O thread
}

// Both the shared I/O threads and the single-thread lanes of the request sockets.
TEST(AsyncSocketExit, ExitWaitsForAHandlerRunningOnAnIoThread) {
  for (const bool onLane : {false, true}) {
    SCOPED_TRACE(onLane ? "lane" : "shared pool");
    const auto end = testcommon::runInForkedChild([&](int reportFd) { childExitsWhileAHandlerRuns(reportFd, onLane); });
    ASSERT_TRUE(end.exited) << end.report;
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.report, "done");
  }
}

}  // namespace
