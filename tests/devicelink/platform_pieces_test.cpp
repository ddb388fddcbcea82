// The platform pieces under the device link: asynchronous socket, process runner, port and
// process queries, simulated USB source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.h"
#include "platform/async_socket.h"
#include "platform/files.h"
#include "platform/port_query.h"
#include "platform/process_runner.h"
#include "platform/usb_monitor.h"

namespace {

using namespace std::chrono_literals;

// A socket wait that only a hang runs out (seconds).
constexpr double kGenerous = static_cast<double>(testcommon::kHangBound.count());

// Keeps a connection open until the client hangs up (or the hang bound passed).
void waitForHangUp(int fd) {
  // Only the peer closing or shutting down its sending side is asked for, so bytes the client
  // still sends do not end the wait and stay unread.
  pollfd p{fd, POLLRDHUP, 0};
  ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testcommon::kHangBound).count()));
}

// A one-connection TCP server on a free loopback port, driven by a script.
class ScriptServer {
 public:
  // The socket is bound and listening before the thread starts, so once the constructor returns
  // port() is final and a client may connect even if accept has not run yet. The script runs on
  // the server's thread, and the connection is closed as soon as it returns: a script that needs
  // the connection open has to block, as with waitForHangUp.
  explicit ScriptServer(std::function<void(int fd)> script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then reads
    // back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The script is captured by copy because the thread outlives the constructor's parameter.
    thread_ = std::thread([this, script] {
      int c = ::accept(fd_, nullptr, nullptr);
      // A negative descriptor is what accept gives when the destructor shuts the listener down
      // before any client came; the script is then skipped.
      if (c >= 0) {
        script(c);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept, which close alone would not do on Linux.
  // The join then waits for a running script to return, so a script in waitForHangUp holds the
  // destructor until the client is gone or the hang bound has passed.
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Each callback stores its result under m and then notifies cv, so a test can block in waitFor
// until the state it wants has been recorded.
struct Recorder : platform::AsyncSocketDelegate {
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  std::vector<std::pair<long, std::string>> reads;
  std::vector<long> writes;
  // Empty until the socket reports its end; the stored error code then tells a timeout from a
  // close by the peer.
  std::optional<platform::SocketErrorInfo> disconnected;

  void socketDidConnect(platform::AsyncSocket&, const std::string&, uint16_t) override {
    std::lock_guard<std::mutex> lk(m);
    connected = true;
    cv.notify_all();
  }
  void socketDidReadData(platform::AsyncSocket&, std::vector<uint8_t> d, long tag) override {
    std::lock_guard<std::mutex> lk(m);
    reads.emplace_back(tag, std::string(d.begin(), d.end()));
    cv.notify_all();
  }
  void socketDidWriteData(platform::AsyncSocket&, long tag) override {
    std::lock_guard<std::mutex> lk(m);
    writes.push_back(tag);
    cv.notify_all();
  }
  void socketDidDisconnect(platform::AsyncSocket&, const platform::SocketErrorInfo& e) override {
    std::lock_guard<std::mutex> lk(m);
    disconnected = e;
    cv.notify_all();
  }
  // The predicate runs with m held, so it reads the fields directly and must not call anything
  // that locks m again. The result is false when the hang bound passes with the predicate still
  // unmet.
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, testcommon::kHangBound, pred);
  }
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(AsyncSocket, TaggedReadsArriveInOrderAndSplitByLength) {
  ScriptServer server([](int fd) {
    // The pause usually lets the client queue its reads before any data comes; the expected split
    // is the same if it does not.
    std::this_thread::sleep_for(50ms);
    ::send(fd, "OKAY0004abcdREST", 16, MSG_NOSIGNAL);
    char buf[16];
    ::recv(fd, buf, 5, MSG_WAITALL);  // "hello"
    ::send(fd, buf, 5, MSG_NOSIGNAL);
    waitForHangUp(fd);
  });
  auto rec = std::make_shared<Recorder>();
  auto sock = platform::AsyncSocket::create(rec);
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", server.port(), kGenerous));
  ASSERT_TRUE(rec->waitFor([&] { return rec->connected; }));
  // The server's 16 bytes go out in one send and are cut by the queued reads: OKAY (4 bytes), 0004
  // (4 bytes), abcd (up to and including the delimiter cd) and REST (whatever is left). Bytes
  // beyond the end of one read must therefore be kept for the next.
  sock->readDataToLength(4, kGenerous, 1);
  sock->readDataToLength(4, kGenerous, 2);
  sock->readDataToData(bytes("cd"), kGenerous, 3);
  sock->readData(kGenerous, 4);
  ASSERT_TRUE(rec->waitFor([&] { return rec->reads.size() == 4; }));
  // The server waits for all five bytes and echoes them, so the fifth read can only complete after
  // this write has gone out.
  sock->writeData(bytes("hello"), kGenerous, 9);
  sock->readDataToLength(5, kGenerous, 5);
  ASSERT_TRUE(rec->waitFor([&] { return rec->reads.size() == 5; }));
  EXPECT_EQ(rec->reads[0], std::make_pair(1L, std::string("OKAY")));
  EXPECT_EQ(rec->reads[1], std::make_pair(2L, std::string("0004")));
  EXPECT_EQ(rec->reads[2], std::make_pair(3L, std::string("abcd")));
  EXPECT_EQ(rec->reads[3], std::make_pair(4L, std::string("REST")));
  EXPECT_EQ(rec->reads[4], std::make_pair(5L, std::string("hello")));
  EXPECT_EQ(rec->writes, std::vector<long>{9});
  // Hanging up releases the script from waitForHangUp, so the server's destructor can join its
  // thread.
  sock->disconnect();
}

TEST(AsyncSocket, ReadTimeoutAndPeerCloseAreReportedAsDisconnects) {
  {
    ScriptServer server([](int fd) { waitForHangUp(fd); });  // silent meanwhile
    auto rec = std::make_shared<Recorder>();
    auto sock = platform::AsyncSocket::create(rec);
    sock->connectToHost("127.0.0.1", server.port(), kGenerous);
    // Queued without waiting for the connect callback. The server stays silent with the connection
    // open, so only this 0.2 second limit can end the read.
    sock->readDataToLength(4, 0.2, 1);
    ASSERT_TRUE(rec->waitFor([&] { return rec->disconnected.has_value(); }));
    EXPECT_EQ(rec->disconnected->code, platform::SocketError::kReadTimeout);
    EXPECT_FALSE(sock->isConnected());
  }
  {
    // The script returns at once and the server closes the connection, so the four bytes never
    // come. The long read limit keeps a timeout from being mistaken for the close.
    ScriptServer server([](int) {});  // accepts and closes at once
    auto rec = std::make_shared<Recorder>();
    auto sock = platform::AsyncSocket::create(rec);
    sock->connectToHost("127.0.0.1", server.port(), kGenerous);
    sock->readDataToLength(4, kGenerous, 1);
    ASSERT_TRUE(rec->waitFor([&] { return rec->disconnected.has_value(); }));
    EXPECT_EQ(rec->disconnected->code, platform::SocketError::kClosed);
  }
}

// Writing to a connection the peer has closed raises SIGPIPE by default, which would end the whole
// test program; reaching the last check shows that the failure came back as an error instead.
TEST(AsyncSocket, WritingToAClosedPeerIsAnErrorNotASignal) {
  std::atomic<bool> shut{false};
  ScriptServer server([&](int fd) {
    ::shutdown(fd, SHUT_RDWR);
    shut = true;
  });
  auto rec = std::make_shared<Recorder>();
  auto sock = platform::AsyncSocket::create(rec);
  sock->connectToHost("127.0.0.1", server.port(), kGenerous);
  ASSERT_TRUE(rec->waitFor([&] { return rec->connected; }));
  // Connecting alone does not prove that the script has run, so the writes wait until the peer has
  // really shut down.
  ASSERT_TRUE(testcommon::waitUntil([&] { return shut.load(); }));
  std::vector<uint8_t> big(1 << 20, 'x');
  // Eight writes of 1 MiB each: a single small one could vanish into the socket's send buffer and
  // appear to succeed before the peer's answer arrives.
  for (int i = 0; i < 8; ++i) sock->writeData(big, 2, i);
  ASSERT_TRUE(rec->waitFor([&] { return rec->disconnected.has_value(); }));
  EXPECT_NE(rec->disconnected->code, platform::SocketError::kNone);
}

TEST(AsyncSocket, ConnectRefusedEndsWithAnError) {
  uint16_t port;
  {
    // The probe only finds a port that is free. Its listener closes at the end of the block, so
    // the connect below meets a port where nobody listens.
    ScriptServer probe([](int) {});
    port = probe.port();
    // A throwaway connection lets the probe's accept return, so its thread can finish by itself.
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
  }
  auto rec = std::make_shared<Recorder>();
  auto sock = platform::AsyncSocket::create(rec);
  sock->connectToHost("127.0.0.1", port, 2);
  // A connection that never came up ends through the same disconnect callback as one that was
  // lost.
  ASSERT_TRUE(rec->waitFor([&] { return rec->disconnected.has_value(); }));
  EXPECT_FALSE(rec->connected);
}

// ----------------------------------------------------------------------------------------------

TEST(ProcessRunner, OnePipeCarriesStdoutAndStderrAndArgumentsAreNotShellParsed) {
  // With one pipe for both streams the lines keep the order in which they were written; two pipes
  // could not tell which came first.
  auto out = platform::runProcess("/bin/sh", {"-c", "echo out; echo err 1>&2; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "out\nerr\n");
  EXPECT_EQ(out->exitStatus, 3);
  // The arguments reach the program as they are. A shell would have split at the semicolon and
  // replaced $(id); here echo prints both texts back, joined by a space.
  auto echo = platform::runProcess("/bin/echo", {"a; rm -rf /tmp/nothing", "$(id)"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->output, "a; rm -rf /tmp/nothing $(id)\n");
}

// A program that cannot be started gives no result at all, with the reason in err, unlike one that
// ran and returned a failing status.
TEST(ProcessRunner, MissingExecutableFailsToStart) {
  std::string err;
  EXPECT_FALSE(platform::runProcess("/nonexistent/tool", {}, &err));
  EXPECT_FALSE(err.empty());
}

// The background sleep has all three standard streams on /dev/null, so it holds no write end of
// the pipe and reading ends when the shell exits. If it had kept the pipe, the read would last the
// full 5 seconds and miss the 3 second bound.
TEST(ProcessRunner, ReadToEndDoesNotWaitForAProperlyDetachedDaemon) {
  auto start = std::chrono::steady_clock::now();
  auto out = platform::runProcess("/bin/sh", {"-c", "sleep 5 </dev/null >/dev/null 2>&1 & echo started"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ProcessRunner, StreamedChunksArriveInOrderAndTerminateStopsTheRun) {
  platform::Process p("/bin/sh", {"-c", "echo 10%; sleep 0.2; echo 55%; sleep 30"});
  ASSERT_TRUE(p.start());
  std::string all;
  std::atomic<bool> bothCame{false};
  // readChunks blocks this thread until the output ends, so the terminate has to come from another
  // one. It waits for both lines, since stopping earlier could lose the second.
  std::thread killer([&] {
    testcommon::waitUntil([&] { return bothCame.load(); });
    p.terminate();
  });
  p.readChunks([&](const std::string& c) {
    all += c;
    // A chunk may end anywhere in the text, so the search runs over everything collected so far
    // and not over the chunk alone.
    if (all.find("55%") != std::string::npos) bothCame = true;
  });
  p.waitUntilExit();
  killer.join();
  EXPECT_EQ(all, "10%\n55%\n");
  EXPECT_FALSE(p.isRunning());
  EXPECT_NE(p.exitStatus(), 0);
}

// ----------------------------------------------------------------------------------------------

TEST(PortQuery, ParsesTheKernelTcpTable) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:13AD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
      "   1: 0100007F:D431 0100007F:13AD 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n";
  auto t = platform::port_query::parseTcpTable(v4, false);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].localAddress, "127.0.0.1");
  EXPECT_EQ(t[0].localPort, 5037);
  EXPECT_EQ(t[0].state, platform::port_query::kListen);
  EXPECT_EQ(t[0].inode, 4242u);
  EXPECT_TRUE(platform::port_query::isPortInUse(t, 5037));
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(t, 5037));
  // Only a TIME_WAIT remnant on 54321: free, and nothing listens there.
  EXPECT_FALSE(platform::port_query::isPortInUse(t, 54321));
  EXPECT_FALSE(platform::port_query::isListeningOnLoopback(t, 54321));
  // Digits inside another number are not the port.
  EXPECT_FALSE(platform::port_query::isPortInUse(t, 503));
}

TEST(PortQuery, SeesALiveListenerAndOurOwnProcess) {
  // The listener is up once the constructor returns, so no client is needed; the destructor
  // releases the waiting accept.
  ScriptServer server([](int) {});
  EXPECT_TRUE(platform::port_query::isPortInUse(server.port()));
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(server.port()));
  std::string me = platform::port_query::processName(::getpid());
  EXPECT_FALSE(me.empty());
  EXPECT_TRUE(platform::port_query::processExists(me));
  auto ports = platform::port_query::listeningPortsOfProcessesNamed(me);
  // Other processes may share this name and add ports of their own, so the port is searched for
  // and the list is not compared as a whole.
  EXPECT_NE(std::find(ports.begin(), ports.end(), server.port()), ports.end());
  EXPECT_FALSE(platform::port_query::processExists("no-such-proc-x"));
}

// A process may end at any moment of a scan of the process table, between the open of one of
// its entries and the read too: its entries then read as nothing, and nothing is thrown.
TEST(PortQuery, AnEntryOfAProcessThatEndedAfterItsOpenReadsAsNothing) {
  pid_t pid = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The start time tells this child apart from a later process that is given the same pid.
  const auto started = platform::port_query::processStartTime(pid);
  ASSERT_TRUE(started);
  // The spawn returns once the child has let go of this process's memory, which is before the
  // new program has laid out its arguments: until then the entry reads empty. Wait for the
  // arguments, which stay once they are there.
  const bool named = testcommon::waitUntil(
      [&] { return platform::port_query::processEntry(pid, "cmdline").value_or("").find("sleep") != std::string::npos; });
  EXPECT_TRUE(named) << "the child's arguments never showed";
  const std::string entry = "/proc/" + std::to_string(pid) + "/cmdline";
  // Opened while the child is alive, so that the read further down meets a process that ended
  // between open and read.
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Until it is reaped, a killed child stays in the process table as a zombie and still has its
  // start time, so the checks below need this wait.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(platform::readWholeDescriptor(fd)) << "the entry of an ended process read as text";
  ::close(fd);
  // Compared with the old value instead of expected to be empty, because the pid may already
  // belong to a new process.
  EXPECT_NE(platform::port_query::processStartTime(pid), started) << "an ended process still has its start time";
  // A scan of the whole table, as the tests' clean-ups run while other processes come and go.
  EXPECT_FALSE(platform::port_query::allProcesses().empty());
  // Inode 0 stands in table rows that no process owns, such as the TIME_WAIT row in the parsing
  // test above, so it must not lead to any process.
  EXPECT_EQ(platform::port_query::processOwningSocket(0), 0);
}

// ----------------------------------------------------------------------------------------------

TEST(SimulatedUsb, AddAndRemoveEventsCarryTheSerialRememberedAtAdd) {
  auto dir = std::filesystem::temp_directory_path() / ("usbmon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "devices.json";
  // The text goes to a second file that is then renamed over the real one. The rename is atomic
  // within a folder, so the monitor never reads a half-written list.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "tmp.json") << text;
    std::filesystem::rename(dir / "tmp.json", file);
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<platform::UsbDeviceInfo>> batches;
  std::vector<platform::UsbDeviceInfo> removals;
  auto mon = platform::createSimulatedUsbMonitor(file.string(), 20);
  ASSERT_TRUE(mon->start(
      [&](const std::vector<platform::UsbDeviceInfo>& b) {
        std::lock_guard<std::mutex> lk(m);
        batches.push_back(b);
        cv.notify_all();
      },
      [&](const platform::UsbDeviceInfo& d) {
        std::lock_guard<std::mutex> lk(m);
        removals.push_back(d);
        cv.notify_all();
      },
      "detector thread"));
  // The predicate is evaluated with m held, the same lock the two callbacks take, so it can read
  // both lists directly.
  auto waitUntil = [&](auto pred) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, testcommon::kHangBound, pred);
  };
  // The missing file is an empty first batch.
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 1; }));
  EXPECT_TRUE(batches[0].empty());
  write(R"({"generation":1,"devices":[{"location":7,"vendor_id":19969,"product_id":1,"serial":"SN1",
            "manufacturer":"TAVIK","product":"X1","interfaces":[{"class":255,"subclass":66,"protocol":1}]}]})");
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 2; }));
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].serial, "SN1");
  // The file gives the vendor in decimal: 19969 is 0x4E01.
  EXPECT_EQ(batches[1][0].vendorId, 0x4E01);
  ASSERT_EQ(batches[1][0].interfaces.size(), 1u);
  EXPECT_EQ(batches[1][0].interfaces[0].interfaceSubClass, 66);
  // Same location, rewritten serial: still the same plugged device, no new event.
  write(R"({"generation":2,"devices":[{"location":7,"vendor_id":19969,"product_id":1,"serial":"CHANGED"}]})");
  // No event is expected, so there is nothing to wait for; the pause gives the monitor time to
  // read the changed serial before the next write replaces it.
  std::this_thread::sleep_for(150ms);
  write(R"({"generation":3,"devices":[]})");
  ASSERT_TRUE(waitUntil([&] { return removals.size() == 1; }));
  // The last list holds no device and the one before it said CHANGED, so SN1 can only come from
  // what was remembered when the device was added.
  EXPECT_EQ(removals[0].serial, "SN1");
  mon->stop();
  // The two batches are the empty first one and the one with SN1; neither the rewritten serial nor
  // the removal made another.
  EXPECT_EQ(batches.size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(SimulatedUsb, MalformedFileReadsAsNoDevices) {
  std::vector<platform::UsbDeviceInfo> out;
  EXPECT_FALSE(platform::parseSimulatedDevices("{not json", &out));
  EXPECT_TRUE(out.empty());
  // An entry with nothing but a location is still a device; the absent serial is flagged in
  // hasSerial and does not cause the entry to be dropped.
  EXPECT_TRUE(platform::parseSimulatedDevices(R"({"devices":[{"location":1}]})", &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].hasSerial);
}

}  // namespace

namespace {

TEST(LibusbSource, StartsReportsTheFirstBatchAndStops) {
  auto mon = platform::createLibusbMonitor();
  std::atomic<int> batches{0};
  // A machine where libusb cannot start skips the test instead of failing it.
  if (!mon->start([&](const std::vector<platform::UsbDeviceInfo>&) { ++batches; }, nullptr, "detector thread")) {
    GTEST_SKIP() << "libusb cannot run here";
  }
  testcommon::waitUntil([&] { return batches > 0; });
  // The count is one however many devices are plugged in, none included.
  EXPECT_EQ(batches, 1);  // the devices present at start, as one batch
  auto t0 = std::chrono::steady_clock::now();
  mon->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Holds trivially on a machine without USB devices; otherwise each one needs a location other
  // than 0.
  for (const auto& d : mon->currentDevices()) EXPECT_NE(d.location, 0u);
}

}  // namespace
