// Bridge socket, host protocol client, facade queries and the VDB login, against the
// simulated bridge servers (and a few pure rules in tables).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "Utils/VLDeviceNotifications.h"
#include "Utils/VLLog.h"
#include "common/bridge_waits.h"
#include "common/log_count.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLADBSocket.h"
#include "common/wait.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncBatch.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/crypto.h"
#include "platform/notification_center.h"
#include "devicelink/support/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<VLDevice> dev(const std::string& serial) {
  auto d = VLDevice::create();
  d->setSerialno(serial);
  return d;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ------------------------------------------------------------------------------------------
// Pure rules

TEST(HostProtocolRules, WaitsPerRequestText) {
  struct Case {
    const char* request;
    double interval, limit;
    const char* awaited;
  };
  const Case cases[] = {
      {"000Chost:devices", 0.05, 5, nullptr},
      {"host-serial:X:forward:tcp:5999;tcp:9687", 0.05, 5, nullptr},
      {"shell:getprop ro.build.version.release", 1, 5, nullptr},
      {"shell:getprop sys.usb.config", 0.05, 2, nullptr},
      {"shell:dumpsys package p | grep versionCode=", 2, 5, "versionCode"},
      {"shell:dumpsys activity | grep mCurrentUser", 5, 5, "mCurrentUser"},
      {"shell:dumpsys activity services com.tavikco.android.tavikdesk", 1, 5, nullptr},
      {"shell:am start -n a/b", 2, 5, nullptr},
      {"shell:pm grant --user 0 p perm", 5, 5, nullptr},
      {"shell:pm install --user 0 -r -d /data/local/tmp/a.apk", 5, 5, "Success"},
      {"shell:pm uninstall p", 5, 5, "Success"},
      {"shell:am force-stop p", 2, 5, nullptr},  // "shell:am" decides first
  };
  for (const auto& c : cases) {
    VLADBCmd cmd;
    cmd.configCmdTimeout(c.request);
    EXPECT_DOUBLE_EQ(cmd.intervalTime(), c.interval) << c.request;
    EXPECT_DOUBLE_EQ(cmd.timeout(), c.limit) << c.request;
    EXPECT_EQ(cmd.resultStr().has_value(), c.awaited != nullptr) << c.request;
    if (c.awaited) {
      EXPECT_EQ(*cmd.resultStr(), c.awaited);
    }
  }
  // A loaded machine's setting stretches a property read's quiet interval up to its limit,
  // as it does the link probe's waits; the other shell waits keep theirs.
  struct Stretched {
    double scale;
    const char* request;
    double interval, limit;
  };
  const Stretched stretched[] = {
      {3, "shell:getprop ro.build.version.release", 3, 5},
      {40, "shell:getprop ro.product.manufacturer", 5, 5},
      {40, "shell:getprop sys.usb.config", 2, 80},
      {40, "shell:dumpsys activity services com.tavikco.android.tavikdesk", 1, 5},
      {40, "shell:logcat -d", 2, 5},
  };
  for (const auto& c : stretched) {
    VLBridgeSettings::shared().setTransportWaitScale(c.scale);
    VLADBCmd cmd;
    cmd.configCmdTimeout(c.request);
    EXPECT_DOUBLE_EQ(cmd.intervalTime(), c.interval) << c.request << " at scale " << c.scale;
    EXPECT_DOUBLE_EQ(cmd.timeout(), c.limit) << c.request << " at scale " << c.scale;
  }
  VLBridgeSettings::shared().setTransportWaitScale(std::nullopt);
}

TEST(HostProtocolRules, FramingCutsAndRequestKinds) {
  EXPECT_EQ(VLADBCmd::frame("host:devices"), "000Chost:devices");
  EXPECT_EQ(VLADBCmd::frame("shell:echo é"), "000Dshell:echo é");  // UTF-8 byte count
  EXPECT_TRUE(VLADBCmd::isRemoteCmd("shell:getprop x"));
  EXPECT_FALSE(VLADBCmd::isRemoteCmd("host:devices"));
  EXPECT_FALSE(VLADBCmd::isRemoteCmd("host-serial:a:forward:tcp:1;tcp:2"));
  EXPECT_FALSE(VLADBCmd::isRemoteCmd("sync:"));
  EXPECT_EQ(VLADBCmd::cmdResult("host:devices", "OKAY0010List of devices attached\nA\tdevice\n", false), "\nA\tdevice\n");
  EXPECT_EQ(VLADBCmd::cmdResult("host-serial:a:forward:tcp:1;tcp:2", "OKAYOKAY", false), "OKAY");
  EXPECT_EQ(VLADBCmd::cmdResult("shell:true", "OKAY", true), "OKAY");
  EXPECT_EQ(VLADBCmd::cmdResult("shell:getprop a", "OKAY11\n", true), "11\n");
}

TEST(HostProtocolRules, DeviceListParsingAndStates) {
  auto list = VLADBCommunication::parseDevice(
      "SN1\tdevice\nemulator-5554\tdevice\nAndroid Device\toffline\nAndroid Device\tdevice\nnotab\n"
      "SN2\tunauthorized\textra\nSN3\tno permissions (user in plugdev group); see [http://d.android.com/device]\n"
      "SN4\trecovery\nSN5\tsideload\n");
  ASSERT_EQ(list.size(), 6u);
  struct Want {
    const char* serial;
    int status;
  };
  const Want want[] = {{"SN1", 1}, {"Android Device", 1}, {"SN2", 3}, {"SN3", 3}, {"SN4", 5}, {"SN5", 3}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->serialno(), want[i].serial);
    EXPECT_EQ(list[i]->deviceStatus(), want[i].status) << want[i].serial;
  }
  EXPECT_EQ(VLADBCommunication::handleStatus("offline"), 4);
}

TEST(VdbCommandKey, LayoutCounterAndPadding) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::string k0 = VLVDBAuthTool::auth_command_key(0, 'A', key, "shell:getprop sys.usb.config");
  std::string k1 = VLVDBAuthTool::auth_command_key(1, 'A', key, "shell:getprop sys.usb.config");
  ASSERT_EQ(k0.size(), 73u);
  EXPECT_EQ(k0[0], 'A');
  EXPECT_EQ(k0.substr(65), "00000000");
  EXPECT_EQ(k1.substr(65), "00000001");
  // "sync:" is hashed with three zero bytes after it.
  std::vector<uint8_t> input = {'s', 'y', 'n', 'c', ':', 0, 0, 0};
  for (char c : std::string("00000007")) input.push_back(static_cast<uint8_t>(c));
  input.insert(input.end(), key.begin(), key.end());
  auto h = platform::sha256(input);
  std::string hex;
  for (uint8_t b : *h) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  EXPECT_EQ(VLVDBAuthTool::auth_command_key(7, 'A', key, "sync:").substr(1, 64), hex);
  EXPECT_EQ(VLVDBAuthTool::auth_command_key(0, 0, key, "sync:"), "");  // never logged in
}

TEST(VdbCommandKey, SlotLookup) {
  auto& tool = VLVDBAuthTool::sharedInstance();
  tool.resetTable();
  EXPECT_EQ(tool.findAuth("A"), 0);
  EXPECT_EQ(tool.findAuth("B"), 1);
  EXPECT_EQ(tool.findAuth("A"), 0);
  for (int i = 0; i < 30; ++i) tool.findAuth("S" + std::to_string(i));
  EXPECT_EQ(tool.findAuth("THIRTY-THIRD"), 31);  // takes the last slot from its owner
  EXPECT_EQ(*tool.slot(31).serial, "THIRTY-THIRD");
  tool.resetTable();
}

// ------------------------------------------------------------------------------------------
// Bridge socket

TEST(BridgeSocket, RegistryKeepsTheNewerSocketWhenTheOlderDisconnects) {
  std::thread([] {
    auto first = VLADBSocket::create();
    std::string key = first->socketKey();
    EXPECT_EQ(key.rfind("curThread_", 0), 0u);
    auto second = VLADBSocket::create();
    EXPECT_EQ(second->socketKey(), key);  // the thread keeps its name
    first->disconnect();
    EXPECT_EQ(VLSocketRegistry::shared().get(key), second);
    second->disconnect();
    EXPECT_EQ(VLSocketRegistry::shared().get(key), nullptr);
  }).join();
}

TEST(BridgeSocket, ConnectWithoutServerTakesTheFourSecondTimerAndWritesFailAtOnce) {
  VLDevice::sharedInstance()->setDevicePort(dltest::SimFixture::freePort());
  auto sock = VLADBSocket::create();
  auto t0 = Clock::now();
  EXPECT_EQ(sock->sendData({1, 2, 3}), -1000);
  EXPECT_LT(secondsSince(t0), 0.5);
  EXPECT_EQ(sock->connectWithDelegateQueue(), -1000);
  EXPECT_GT(secondsSince(t0), 3.5);
  sock->disconnect();
}

TEST(BridgeSocket, CancelKeyAndPullOutEndAWaitingRead) {
  dltest::SimFixture fx;
  fx.addPhone("SN1");
  fx.startServers();
  fx.useAdb();
  std::string key;
  std::atomic<int> rc{1};
  std::atomic<bool> ready{false};
  std::thread worker([&] {
    key = VLADBCommunication::bindCancelKeyForCurrentThread();
    auto sock = VLADBSocket::create();
    ASSERT_EQ(sock->connectWithDelegateQueue(), 0);
    ready = true;
    std::vector<uint8_t> out;
    rc = sock->recv(out, 4, 10.0);  // the server says nothing until asked
  });
  while (!ready) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find('-'), std::string::npos);
  auto t0 = Clock::now();
  VLADBCommunication::cancelCurrentCmd(key);
  worker.join();
  EXPECT_EQ(rc, -1);
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_EQ(VLSocketRegistry::shared().get(key), nullptr);
  VLADBCommunication::cancelCurrentCmd(key);           // nothing left: no effect
  VLADBCommunication::cancelCurrentCmd(std::nullopt);  // no key: no effect

  // The current phone's removal ends every waiting bridge operation.
  ready = false;
  std::thread waiter([&] {
    auto sock = VLADBSocket::create();
    ASSERT_EQ(sock->connectWithDelegateQueue(), 0);
    ready = true;
    std::vector<uint8_t> out;
    rc = sock->recv(out, 4, 10.0);
  });
  while (!ready) std::this_thread::sleep_for(10ms);
  t0 = Clock::now();
  platform::NotificationCenter::defaultCenter().post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  waiter.join();
  EXPECT_EQ(rc, -1);
  EXPECT_LT(secondsSince(t0), 2.0);
}

// ------------------------------------------------------------------------------------------
// Host protocol and facade against the simulator (ADB server)

TEST(HostProtocol, QueriesAgainstTheAdbServer) {
  dltest::SimFixture fx;
  fx.addPhone("SN1");
  fx.startServers();
  fx.useAdb();
  auto devices = VLADBCommunication::getDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]->serialno(), "SN1");
  EXPECT_EQ((*devices)[0]->deviceStatus(), DEVICE_STATUS_ONLINE);
  EXPECT_EQ(VLADBCommunication::getDeviceAndroidVersion("SN1").value_or(""), "11");
  EXPECT_EQ(VLADBCommunication::getDeviceManufacturer("").value_or(""), "TAVIK");  // transport-any
  EXPECT_EQ(VLADBCommunication::getUserID("SN1"), 0);
  fx.root().updatePhone("SN1", [](sim::PhoneState& p) {
    p.currentUser = 10;
    return true;
  });
  auto t0 = Clock::now();
  EXPECT_EQ(VLADBCommunication::getUserID("SN1"), 10);
  EXPECT_LT(secondsSince(t0), 4.0);  // ends on "mCurrentUser", not after 5 s of silence
  // Not installed: the package dump is empty.
  EXPECT_EQ(VLADBCommunication::getAPKVersion("SN1", kTavikServicePackage).value_or("none"), "");
  fx.installService("SN1", "1100000721");
  EXPECT_NE(VLADBCommunication::getAPKVersion("SN1", kTavikServicePackage).value_or("").find("1100000721"),
            std::string::npos);
  // An unknown serial fails the transport switch.
  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("shell:getprop ro.build.version.release", dev("NOPE"), out), -1);
  // A reply containing "fail" arrives as the error text.
  std::optional<std::string> o, e;
  VLADBCommunication::handleShellCommand("pm uninstall com.not.there", "SN1", o, e);
  EXPECT_FALSE(o);
  ASSERT_TRUE(e);
}

TEST(HostProtocol, RefusedHostRequestIsAFailureInBothBridgeModes) {
  dltest::SimFixture fx;
  fx.addPhone("SN1");
  fx.startServers();
  const std::string forward =
      "host-serial:NOPE:forward:tcp:" + std::to_string(dltest::SimFixture::freePort()) + ";tcp:9687";
  for (bool vdb : {false, true}) {
    SCOPED_TRACE(vdb ? "vdb" : "adb");
    if (vdb) {
      fx.useVdb();
    } else {
      fx.useAdb();
    }
    for (const std::string& request : {std::string("host:no-such-service"), forward}) {
      VLADBCmd cmd;
      std::string out;
      EXPECT_EQ(cmd.runCommondSync(request, nullptr, out), -1) << request;
      EXPECT_EQ(out.rfind("FAIL", 0), 0u) << out;  // the refusal, for the caller's log
    }
    EXPECT_NE(VLADBCommunication::forward("NOPE", dltest::SimFixture::freePort(), 9687), 0);
    // The server's answers that are not refusals still come back as before.
    VLADBCmd cmd;
    std::string out;
    EXPECT_EQ(cmd.runCommondSync("host:devices", nullptr, out), 0);
    EXPECT_NE(out.find("SN1"), std::string::npos);
  }
}

TEST(HostProtocol, ReplyTricklingPastTheLimitFailsWithTheBytesSoFar) {
  dltest::SimFixture fx;
  fx.addPhone("SN1");
  fx.root().setProperty("SN1", "ro.build.version.release", std::string(120, '7'));
  auto f = fx.root().loadPhone("SN1")->faults;
  f.shellTrickleMs = 60;
  fx.root().setFaults("SN1", f);
  fx.startServers();
  fx.useAdb();
  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("shell:getprop ro.build.version.release", dev("SN1"), out), -1);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.rfind("OKAY7", 0), 0u);
}

// ------------------------------------------------------------------------------------------
// The end of a reply: the bridge server closes the connection after each shell and host reply

TEST(ReplyEnd, LinkProbeEndsAtTheServersCloseWithItsReplyWhole) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  fx.startServers();
  fx.useAdb();
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  device->setM_portType(PORT_ADB);
  auto before = VLADBSocket::closeEndings();
  EXPECT_TRUE(device->isAdbShellWork());
  auto after = VLADBSocket::closeEndings();
  // Neither the pause after the request nor the quiet interval ran out: the close ended both.
  EXPECT_EQ(after.pauses - before.pauses, 1u);
  EXPECT_EQ(after.replies - before.replies, 1u);

  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("shell:getprop sys.usb.config", dev("SN1"), out), 0);
  EXPECT_EQ(out, "mtp,adb\n");
}

// A phone that closes a property request without a word: nothing more can come, so the empty
// reply fails at the close rather than at the end of the stretched quiet interval.
TEST(ReplyEnd, ACloseWithoutAWordIsAnEmptyReplyAtOnce) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  auto f = fx.root().loadPhone("SN1")->faults;
  f.silentProperty = "ro.build.version.release";
  fx.root().setFaults("SN1", f);
  fx.startServers();
  fx.useAdb();
  auto before = VLADBSocket::closeEndings();
  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("shell:getprop ro.build.version.release", dev("SN1"), out), -1);
  EXPECT_EQ(out, "");
  auto after = VLADBSocket::closeEndings();
  EXPECT_EQ(after.replies - before.replies, 1u);
}

TEST(ReplyEnd, ReplyInPiecesWithGapsArrivesWhole) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  const std::string value = "0123456789abcdefghij";
  fx.root().setProperty("SN1", "ro.build.version.release", value);
  auto f = fx.root().loadPhone("SN1")->faults;
  f.shellTrickleMs = 40;  // one byte every 40 ms: longer than the pause, gaps within the quiet interval
  fx.root().setFaults("SN1", f);
  fx.startServers();
  fx.useAdb();
  auto before = VLADBSocket::closeEndings();
  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("shell:getprop ro.build.version.release", dev("SN1"), out), 0);
  EXPECT_EQ(out, value + "\n");
  auto after = VLADBSocket::closeEndings();
  EXPECT_EQ(after.pauses - before.pauses, 0u);  // still sending when the pause ended
  EXPECT_EQ(after.replies - before.replies, 1u);
}

TEST(ReplyEnd, ServerThatKeepsTheConnectionOpenEndsByTheQuietInterval) {
  // A host server that answers and then waits for the client to hang up.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  VLDevice::sharedInstance()->setDevicePort(ntohs(addr.sin_port));
  std::string request;
  bool clientHungUp = false;
  std::thread server([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[256];
    for (;;) {  // the request: four hex digits of length, then the text
      p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (request.size() >= 4 && request.size() >= 4 + std::stoul(request.substr(0, 4), nullptr, 16)) break;
    }
    const std::string reply = "OKAY00040029";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    p = {fd, POLLIN, 0};
    clientHungUp = ::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0;
    ::close(fd);
  });
  auto before = VLADBSocket::closeEndings();
  VLADBCmd cmd;
  std::string out;
  EXPECT_EQ(cmd.runCommondSync("host:version", nullptr, out), 0);
  EXPECT_EQ(out, "0029");
  auto after = VLADBSocket::closeEndings();
  EXPECT_EQ(after.pauses, before.pauses);
  EXPECT_EQ(after.replies, before.replies);
  server.join();
  ::close(lfd);
  EXPECT_EQ(request, "000Chost:version");
  EXPECT_TRUE(clientHungUp);
}

// ------------------------------------------------------------------------------------------
// A large transfer read on the calling thread: the connection leaves the I/O threads' watch for
// it and comes back for replies read through them.

// A loopback listener standing in for the bridge server; the bridge sockets connect to it.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    VLDevice::sharedInstance()->setDevicePort(port);
  }
  ~Listener() { ::close(fd); }
  int accept() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
  }
};

// The client's wait for the transport switch's answer (0.2 s, ending after 0.05 s of quiet) is
// sized for a bridge server that answers at once; a test's stand-in phone is a thread sharing the
// machine with the whole suite. Tests whose subject is another wait stretch it while they run.
struct StretchedBridgeWaits {
  StretchedBridgeWaits() { VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale); }
  ~StretchedBridgeWaits() { VLBridgeSettings::shared().setTransportWaitScale(std::nullopt); }
};

// Reads exactly `text` from the connection; false when something else or nothing came.
bool expectText(int fd, const std::string& text) {
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, text.size() - got.size()), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Descriptors of this process connected to the given local port (the client's side).
int descriptorsConnectedTo(uint16_t port) {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  return count;
}

std::string patterned(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads exactly n bytes; empty when the connection ended or stayed quiet first.
std::string readExact(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    char buf[256];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) return {};
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Reads one framed host request (four hex digits of length, then the text); empty on failure.
std::string readRequest(int fd) {
  const std::string length = readExact(fd, 4);
  return length.empty() ? std::string() : readExact(fd, std::stoul(length, nullptr, 16));
}

// The installed app's version from the two package dumps: an empty reply is "FAIL"; no reply
// text (nothing, or a refusal) or a shell without the pipe asks the plain dump, and when that
// brings no text either the version is none; any other text, a bridge's refusal text too, is
// the version line as it came.
TEST(HostProtocol, AppVersionRules) {
  struct Case {
    std::optional<std::string> piped, plain;
    std::optional<std::string> expected;
    bool asksPlain;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"    versionCode=1100000721 minSdk=24\n", none, "    1100000721 minSdk=24", false},
      {"OKAY  versionCode=5\r\n  versionCode=6\r\n", none, "  5  6", false},
      {"", "versionCode=7\n", "FAIL", false},
      {"VDB AUTHENTICEXABORT", none, "VDB AUTHENTICEXABORT", false},
      {none, "Packages:\n    versionCode=1100000721 minSdk=24\n    versionName=1.1\n", "1100000721 minSdk=24", true},
      {none, "Packages:\n", "", true},
      {none, none, none, true},
      {"/system/bin/sh: grep: not found\n", "versionCode=9 minSdk=24", "9 minSdk=24", true},
      {"Permission denied\n", none, none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piped.value_or("(none)"));
    bool asked = false;
    const auto version = VLADBCommunication::apkVersionFromReplies(c.piped, [&] {
      asked = true;
      return c.plain;
    });
    EXPECT_EQ(version, c.expected);
    EXPECT_EQ(asked, c.asksPlain);
  }
}

// Through the bridge: a piped query that goes unanswered or is refused ("FAIL") is asked again
// without the pipe, whose reply decides.
TEST(HostProtocol, AppVersionAsksThePlainQueryWhenThePipedOneBringsNoText) {
  StretchedBridgeWaits stretched;
  struct Case {
    const char* pipedReply;  // null: the server closes without a word
    const char* plainReply;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "OKAY    versionCode=1100000721 minSdk=24 targetSdk=30\n    versionName=1.1\n",
       "1100000721 minSdk=24 targetSdk=30"},
      {nullptr, "OKAYPackages:\n", ""},
      {nullptr, nullptr, "none"},
      {"FAIL000fclosed by phone", "OKAYversionCode=8\n", "8"},
  };
  VLDevice::sharedInstance()->setVdbOn(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::vector<std::string> shellRequests;
    std::thread server([&] {
      for (int i = 0; i < 2; ++i) {
        const int fd = listener.accept();
        if (fd < 0) return;
        if (readRequest(fd) == "host:transport:SN1" && sendAll(fd, "OKAY")) {
          const std::string request = readRequest(fd);
          shellRequests.push_back(request);
          const char* reply = request.find("| grep") == std::string::npos ? c.plainReply : c.pipedReply;
          if (reply) sendAll(fd, reply);
        }
        ::close(fd);
      }
    });
    const auto version = VLADBCommunication::getAPKVersion("SN1", kTavikServicePackage);
    server.join();
    EXPECT_EQ(version.value_or("none"), c.expected);
    const std::string plain = std::string("shell:dumpsys package ") + kTavikServicePackage;
    EXPECT_EQ(shellRequests, (std::vector<std::string>{plain + " | grep versionCode=", plain}));
  }
}

// The current user is the number right after the last "=", on that line: a number on a later
// line is not it (0, as no number). One beyond 32 bits, of either sign, is no owner: it reads as
// the largest id, which the connect refuses.
TEST(HostProtocol, UserIdIsTheNumberOnTheLineOfTheLastEquals) {
  struct Case {
    const char* reply;
    int32_t expected;
  };
  const Case cases[] = {
      {"OKAY  mCurrentUser=10\n", 10},
      {"OKAY  mCurrentUser= -3\r\n", -3},
      {"OKAY  mCurrentUser=0\n  mCurrentUser=+11\n", 11},
      {"OKAY  mCurrentUser=\n10\n", 0},
      {"OKAY  mCurrentUser=4294967306\n", INT32_MAX},
      {"OKAY  mCurrentUser=-2147483648\n", INT32_MIN},
      {"OKAY  mCurrentUser=2147483648\n", INT32_MAX},
      {"OKAY  mCurrentUser=-2147483649\n", INT32_MAX},
      {"OKAY  mCurrentUser=99999999999999999999999\n", INT32_MAX},
  };
  VLDevice::sharedInstance()->setVdbOn(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::thread server([&] {
      const int fd = listener.accept();
      if (fd < 0) return;
      if (readRequest(fd) == "host:transport:SN1" && sendAll(fd, "OKAY") &&
          readRequest(fd) == "shell:dumpsys activity | grep mCurrentUser")
        sendAll(fd, c.reply);
      ::close(fd);
    });
    EXPECT_EQ(VLADBCommunication::getUserID("SN1"), c.expected);
    server.join();
  }
}

// A reply that arrives in pieces, the first ending with the awaited word: the line that word
// is on is read to its end before the reply counts as complete, so the value after the word
// is not lost. The rest is sent only once the client has taken the first piece and looked at
// it on its own (a client that takes the cut reply has its answer by then).
TEST(HostProtocol, AnAwaitedWordCompletesTheReplyOnceItsLineHasEnded) {
  struct Case {
    std::string first, rest;
    std::string request;
    std::function<std::string()> ask;
    std::string expected;
  };
  const std::string dump = std::string("shell:dumpsys package ") + kTavikServicePackage;
  const Case cases[] = {
      {"OKAY  mCurrentUser", "=10\n", "shell:dumpsys activity | grep mCurrentUser",
       [] { return std::to_string(VLADBCommunication::getUserID("SN1")); }, "10"},
      {"OKAY    versionCode", "=1100000721 minSdk=24\n", dump + " | grep versionCode=",
       [] { return VLADBCommunication::getAPKVersion("SN1", kTavikServicePackage).value_or("none"); },
       "    1100000721 minSdk=24"},
  };
  VLDevice::sharedInstance()->setVdbOn(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::thread server([&] {
      const int fd = listener.accept();
      if (fd < 0) return;
      if (readRequest(fd) == "host:transport:SN1" && sendAll(fd, "OKAY") && readRequest(fd) == c.request) {
        // The switch's "OKAY" was taken before the request came: from here on the reply alone.
        const uint64_t before = VLADBSocket::replyBytesTaken();
        if (sendAll(fd, c.first)) {
          testcommon::waitUntil([&] { return VLADBSocket::replyBytesTaken() >= before + c.first.size(); });
          sendAll(fd, c.rest);
        }
      }
      ::close(fd);
    });
    EXPECT_EQ(c.ask(), c.expected);
    server.join();
  }
}

std::string syncPacket(const char* id, uint32_t value) {
  std::string p(id, 4);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>(value >> (8 * i)));
  return p;
}

// A phone that opens the sync service and then falls silent at one point of each transfer,
// keeping the connection open: the transfer gives up after its 5-second wait. The rows run side
// by side, each on its own connection.
TEST(SyncLimits, ASilentPhoneEndsTheTransferAfterItsWait) {
  StretchedBridgeWaits stretched;
  struct Row {
    bool push;
    const char* phonePath;
    std::string sentBeforeSilence;  // after the pull's request
    int64_t code;
    std::string line;
  };
  const std::vector<Row> rows = {
      {true, "/sdcard/up.bin", "", -2, "cmd = push done error"},
      {false, "/sdcard/nohead.bin", "", -1000, "cmd = pull recv error,fail to pull file:/sdcard/nohead.bin"},
      {false, "/sdcard/middata.bin", syncPacket("DATA", 10) + "abcd", -1000,
       "cmd = push send file name error,fail to pull file:/sdcard/middata.bin"},
      {false, "/sdcard/noid.bin", syncPacket("DATA", 4) + "abcd", -1000, "nRecv = -1"},
  };
  VLDevice::sharedInstance()->setVdbOn(false);
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> phones;
  std::thread acceptor([&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      const int fd = listener.accept();
      if (fd < 0) return;
      phones.emplace_back([&, fd] {
        if (readRequest(fd) == "host:transport:SN1" && sendAll(fd, "OKAY") && readRequest(fd) == "sync:" &&
            sendAll(fd, "OKAY")) {
          const std::string head = readExact(fd, 8);
          if (head.compare(0, 4, "STAT") == 0) {
            const std::string path = readExact(fd, static_cast<uint8_t>(head[4]));
            sendAll(fd, syncPacket("STAT", 0100644) + std::string("\x0a\0\0\0", 4) + std::string(4, '\0'));
            readExact(fd, 8 + path.size());  // RECV and the path
            for (const auto& r : rows)
              if (path == r.phonePath) sendAll(fd, r.sentBeforeSilence);
          }
        }
        // Silent until the computer closes.
        while (!done) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) == 1) {
            char buf[4096];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
          }
        }
        ::close(fd);
      });
    }
  });
  char tmpl[] = "/tmp/tavik-sync-limits-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  { std::ofstream(dir + "/up.bin") << "0123456789"; }
  std::vector<size_t> before;
  for (const auto& r : rows) before.push_back(testcommon::logCount(VLLogBridge, r.line));
  std::vector<int64_t> codes(rows.size(), 0);
  std::vector<double> waited(rows.size(), 0);
  std::vector<std::thread> transfers;
  for (size_t i = 0; i < rows.size(); ++i) {
    transfers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      const Row& r = rows[i];
      codes[i] = r.push ? VLADBCommunication::push(dir + "/up.bin", r.phonePath, "SN1")
                        : VLADBCommunication::pull(r.phonePath, dir + "/down" + std::to_string(i), "SN1");
      waited[i] = secondsSince(t0);
    });
  }
  for (auto& t : transfers) t.join();
  done = true;
  acceptor.join();
  for (auto& t : phones) t.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].phonePath);
    EXPECT_EQ(codes[i], rows[i].code);
    EXPECT_EQ(testcommon::logCount(VLLogBridge, rows[i].line), before[i] + 1);
    EXPECT_GE(waited[i], 4.5) << "gave up before its wait ended";
  }
  std::filesystem::remove_all(dir);
}

// A phone that hangs up on the batch at one file, without a word. The next file's request
// finds the connection cut before it goes out: it is asked on the next connection, where the
// phone answers it, instead of going down with the file that broke the connection.
TEST(SyncLimits, AFileWhoseRequestFindsTheConnectionCutIsAskedOnTheNextOne) {
  VLDevice::sharedInstance()->setVdbOn(false);
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::map<std::string, std::string> files = {{"/sdcard/b/one", "first file"}, {"/sdcard/b/two", "second"}};
  std::atomic<bool> done{false};
  std::vector<std::thread> phones;
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept(listener.fd, nullptr, nullptr);
      if (fd < 0) continue;
      phones.emplace_back([&, fd] {
        if (readRequest(fd) == "host:transport:SN1" && sendAll(fd, "OKAY") && readRequest(fd) == "sync:" &&
            sendAll(fd, "OKAY")) {
          for (std::string head; (head = readExact(fd, 8)).compare(0, 4, "RECV") == 0;) {
            const std::string path = readExact(fd, static_cast<uint8_t>(head[4]));
            const auto it = files.find(path);
            if (it == files.end()) {
              ::shutdown(fd, SHUT_WR);  // hangs up without a word
              break;
            }
            sendAll(fd, syncPacket("DATA", static_cast<uint32_t>(it->second.size())) + it->second +
                            syncPacket("DONE", 0));
          }
        }
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
      });
    }
  });
  struct Kept : batchsync::Writer {
    std::string bytes;
    std::string* into;
    explicit Kept(std::string* to) : into(to) {}
    bool write(const uint8_t* data, size_t n) override {
      bytes.append(reinterpret_cast<const char*>(data), n);
      return true;
    }
    bool finish() override {
      *into = bytes;
      return true;
    }
  };
  const std::vector<batchsync::Pair> pulls = {{"/sdcard/b/gone", "gone"}, {"/sdcard/b/one", "one"}, {"/sdcard/b/two", "two"}};
  std::vector<std::string> got(pulls.size());
  std::vector<int> results(pulls.size(), -1);
  bool waited = false;
  batchsync::pullAllInto(
      "SN1", pulls,
      [&](size_t i) {
        if (i == 1 && !waited) {
          // The first file's request went out and the phone hung up: wait until the connection
          // has seen it, so that this file's request finds it cut.
          waited = true;
          const auto sock = VLSocketRegistry::shared().get(VLThreadName::currentOrAssign());
          testcommon::waitUntil([&] { return !(sock && sock->isConnected()); });
          EXPECT_FALSE(sock && sock->isConnected()) << "the connection never saw the phone hang up";
        }
        return std::make_unique<Kept>(&got[i]);
      },
      [&](size_t i, bool ok) { results[i] = ok; }, nullptr);
  done = true;
  acceptor.join();
  for (auto& t : phones) t.join();
  EXPECT_EQ(results, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(got[1], "first file");
  EXPECT_EQ(got[2], "second");
}

TEST(CallerReads, ReleasedConnectionTakesWritesAndServesRepliesAgainAfterwards) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string payload = patterned((3u << 20) + 5, 7);
  std::atomic<bool> serverOk{false};
  std::thread server([&] {
    const int fd = listener.accept();
    if (fd < 0) return;
    bool ok = true;
    for (int round = 0; round < 2 && ok; ++round) {
      const std::string n = std::to_string(round);
      // A large transfer, then a write of the client's while it reads on its own thread, then
      // a reply the client reads through the I/O threads.
      ok = expectText(fd, "GO" + n) && sendAll(fd, payload) && expectText(fd, "NEXT" + n) && sendAll(fd, "reply-" + n);
    }
    serverOk = ok;
    ::close(fd);
  });
  auto sock = VLADBSocket::create();
  ASSERT_EQ(sock->connectWithDelegateQueue(), 0);
  const uint64_t releasesBefore = VLADBSocket::releases();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    ASSERT_EQ(sock->send("GO" + n), 0);
    ASSERT_TRUE(sock->readOnCallingThread());
    std::vector<uint8_t> got;
    ASSERT_EQ(sock->recv(got, payload.size(), 10.0), 0);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == payload);
    EXPECT_EQ(VLADBSocket::releases() - releasesBefore, static_cast<uint64_t>(round + 1));
    ASSERT_EQ(sock->send("NEXT" + n), 0);
    std::vector<uint8_t> reply;
    const std::string awaited = "reply-" + n;
    ASSERT_EQ(sock->waitingRecv(reply, 5.0, 5.0, &awaited), 0);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), awaited);
  }
  // The server's close is seen by the I/O threads again.
  EXPECT_TRUE(sock->waitForClose(10.0));
  server.join();
  EXPECT_TRUE(serverOk);
  sock->disconnect();
}

TEST(CallerReads, DisconnectEndsAWaitOnAReleasedConnectionAndClosesEveryDescriptor) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::atomic<bool> sent{false};
  std::thread server([&] {
    const int fd = listener.accept();
    if (fd < 0) return;
    // Half of what the client waits for, then nothing until the client goes.
    if (expectText(fd, "GO") && sendAll(fd, patterned(2u << 20, 8))) sent = true;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20000);
    ::close(fd);
  });
  auto sock = VLADBSocket::create();
  ASSERT_EQ(sock->connectWithDelegateQueue(), 0);
  const uint64_t releasesBefore = VLADBSocket::releases();
  ASSERT_EQ(sock->send("GO"), 0);
  ASSERT_TRUE(sock->readOnCallingThread());
  std::atomic<int32_t> rc{1};
  std::atomic<double> took{0};
  std::thread reader([&] {
    std::vector<uint8_t> got;
    const auto t0 = Clock::now();
    rc = sock->recv(got, 4u << 20, 60.0);
    took = secondsSince(t0);
  });
  // Cancel once the reader waits on the released connection for bytes that never come.
  testcommon::waitUntil([&] { return sent && VLADBSocket::releases() != releasesBefore; });
  EXPECT_EQ(VLADBSocket::releases() - releasesBefore, 1u);
  EXPECT_GE(descriptorsConnectedTo(listener.port), 1);
  sock->disconnect();
  reader.join();
  EXPECT_EQ(rc, -1);
  EXPECT_LT(took, 30.0) << "the cancel ended the wait, not its 60 s limit";
  sock.reset();
  // The connection and its duplicate are closed, wherever each was held.
  testcommon::waitUntil([&] { return descriptorsConnectedTo(listener.port) == 0; });
  EXPECT_EQ(descriptorsConnectedTo(listener.port), 0);
  server.join();
}

// A packet's data and the next head read together tell how far they got when the server closes
// part way, whether the bytes are read on the calling thread or through the I/O threads.
TEST(CallerReads, DataAndHeadReadTogetherTellHowFarTheyGot) {
  for (const bool callerReads : {false, true}) {
    SCOPED_TRACE(callerReads ? "read on the calling thread" : "read through the I/O threads");
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::thread server([&] {
      const int fd = listener.accept();
      if (fd < 0) return;
      // The data, and 2 of the 4 bytes of the next packet's id.
      if (expectText(fd, "GO")) sendAll(fd, std::string("abcdefghDA"));
      ::shutdown(fd, SHUT_WR);
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10000);  // until the client goes
      ::close(fd);
    });
    auto sock = VLADBSocket::create();
    ASSERT_EQ(sock->connectWithDelegateQueue(), 0);
    // Asked before the server may answer: once its answer and close have come in, the
    // connection is gone and there is nothing left to read on the calling thread.
    if (callerReads) {
      ASSERT_TRUE(sock->readOnCallingThread());
    }
    ASSERT_EQ(sock->send("GO"), 0);
    uint8_t data[8];
    uint8_t head[4];
    size_t got = 99;
    EXPECT_EQ(sock->recvInto(data, sizeof data, head, sizeof head, 10.0, &got), -1);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), sizeof data), "abcdefgh");
    EXPECT_FALSE(sock->isConnected());
    sock->disconnect();
    server.join();
  }
}

// ------------------------------------------------------------------------------------------
// VDB login against the simulated VDB server

struct VdbCase {
  const char* name;
  std::string phoneVersion;
  std::string faultVersion;
  bool shortConfirm;
  int32_t expect;
};

TEST(VdbLogin, HandshakeVersionsAndRefusals) {
  const VdbCase cases[] = {
      {"v2000", "2000", "", false, 0},
      {"v3000", "3000", "", false, 0},
      {"unknown version 2500", "2000", "2500", false, -1},
      {"confirmation of 20 bytes", "2000", "", true, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dltest::SimFixture fx;
    auto p = fx.addPhone("VSN", sim::BridgeMode::Vdb);
    fx.root().updatePhone("VSN", [&](sim::PhoneState& s) {
      s.vdbVersion = c.phoneVersion;
      s.faults.challengeVersion = c.faultVersion;
      s.faults.shortConfirm = c.shortConfirm;
      return true;
    });
    fx.startServers();
    fx.useVdb();
    auto& tool = VLVDBAuthTool::sharedInstance();
    EXPECT_EQ(tool.vdbauth_connect("VSN"), c.expect);
    if (c.expect == 0) {
      auto slot = tool.slot(tool.findAuth("VSN"));
      EXPECT_NE(slot.flag, 0);
      EXPECT_EQ(slot.counter, 0);
      EXPECT_EQ(slot.version, c.phoneVersion);
      // Keyed requests now pass.
      EXPECT_EQ(VLADBCommunication::getDeviceAndroidVersion("VSN").value_or(""), "11");
    }
  }
}

TEST(VdbLogin, RefusedRequestsAreRetriedOnceAfterANewLogin) {
  struct Case {
    int exaborts;
    int32_t expect;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, -1}}) {
    SCOPED_TRACE(c.exaborts);
    dltest::SimFixture fx;
    fx.addPhone("VSN", sim::BridgeMode::Vdb);
    fx.startServers();
    fx.useVdb();
    ASSERT_EQ(VLVDBAuthTool::sharedInstance().vdbauth_connect("VSN"), 0);
    fx.root().updatePhone("VSN", [&](sim::PhoneState& s) {
      s.faults.exabortCount = c.exaborts;
      return true;
    });
    VLADBCmd cmd;
    std::string out;
    int32_t rc = cmd.runCommondSync("shell:getprop ro.build.version.release", dev("VSN"), out);
    EXPECT_EQ(rc, c.expect);
    if (c.expect == 0) {
      EXPECT_EQ(out, "11\n");
    }
    // A refusal that outlives the new login is a failure, never a reply.
    if (c.expect != 0) {
      EXPECT_NE(out.find("VDB AUTHENTICEXABORT"), std::string::npos);
    }
  }
}

TEST(VdbLogin, FailingRandomSourceAbortsTheHandshake) {
  dltest::SimFixture fx;
  fx.addPhone("VSN", sim::BridgeMode::Vdb);
  fx.startServers();
  fx.useVdb();
  // Only this thread's source fails; the in-process phone keeps making its challenges.
  const auto me = std::this_thread::get_id();
  platform::setRandomSourceForTesting([me](uint8_t* buf, size_t n) {
    if (std::this_thread::get_id() == me) return false;
    std::random_device rd;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(rd());
    return true;
  });
  int32_t rc = VLVDBAuthTool::sharedInstance().vdbauth_connect("VSN");
  platform::setRandomSourceForTesting({});
  EXPECT_EQ(rc, -9);
  EXPECT_EQ(VLVDBAuthTool::sharedInstance().slot(0).flag, 0);  // no login
}

TEST(VdbLogin, SecretsNeverReachTheLog) {
  dltest::SimFixture fx;
  fx.addPhone("VSN", sim::BridgeMode::Vdb);
  fx.startServers();
  fx.useVdb();
  ASSERT_EQ(VLVDBAuthTool::sharedInstance().vdbauth_connect("VSN"), 0);
  EXPECT_EQ(VLADBCommunication::getDeviceAndroidVersion("VSN").value_or(""), "11");
  auto slot = VLVDBAuthTool::sharedInstance().slot(VLVDBAuthTool::sharedInstance().findAuth("VSN"));
  std::string usedKey = VLVDBAuthTool::auth_command_key(0, slot.flag, slot.key, "shell:getprop ro.build.version.release");
  std::string bridgeLog;
  for (int c = VLLogCommon; c <= VLLogUI; ++c) bridgeLog += VLLog::cachedText(c);
  EXPECT_NE(bridgeLog.find("getprop ro.build.version.release"), std::string::npos);  // the command is logged
  EXPECT_EQ(bridgeLog.find(usedKey.substr(1, 64)), std::string::npos);             // its key is not
  EXPECT_EQ(bridgeLog.find("VDB AUTHENTICPCIDENT"), std::string::npos);
}

}  // namespace
