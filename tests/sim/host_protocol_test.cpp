// The bridge server's host protocol and the phone shell, as the computer drives them.
#include <gtest/gtest.h>

#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "common/wait.h"
#include "sim/PhoneContext.h"
#include "sim/SampleMedia.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

// Every test gets its own root with one phone, TVK0001, and an ADB bridge server on a port the
// system picks. start returns an error text, so an empty string means success.
class HostProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.addPhone("TVK0001");
    server_ = std::make_unique<sim::BridgeServer>(tmp_.root(), sim::BridgeKind::Adb);
    ASSERT_EQ(server_->start(0), "");
    port_ = server_->port();
  }
  void TearDown() override {
    server_->stop();
    // The handler is global and the tests' lambdas capture locals by reference, so it must not
    // outlive the test that set it.
    sim::setServiceConnectionHandler(nullptr);
  }
  // The result begins with the shell service's own OKAY, followed directly by the command's output
  // without a length.
  std::string shell(const std::string& cmd) { return phoneExchange(port_, "TVK0001", "shell:" + cmd); }

  TempRoot tmp_;
  std::unique_ptr<sim::BridgeServer> server_;
  uint16_t port_ = 0;
};

TEST_F(HostProtocol, VersionAndDeviceListFollowPhoneState) {
  EXPECT_EQ(hostExchange(port_, "host:version"), "OKAY00040029");
  // After OKAY come four hex digits with the length of the text: 7 for the serial, a tab, 6 for
  // the state and a newline make 15, or 000F.
  EXPECT_EQ(hostExchange(port_, "host:devices"), "OKAY000FTVK0001\tdevice\n");

  // Second phone: unauthorized; third: VDB only (not on the ADB server); fourth: debugging off.
  tmp_.addPhone("TVK0002");
  tmp_.root().setBridgeState("TVK0002", "unauthorized");
  tmp_.addPhone("TVK0003", sim::BridgeMode::Vdb);
  tmp_.addPhone("TVK0004");
  tmp_.root().updatePhone("TVK0004", [](sim::PhoneState& p) {
    p.debugging = false;
    return true;
  });
  // The second row is 7 + 1 + 12 + 1 = 21 characters long, and 15 + 21 = 36 is 0024 in hex. An
  // unauthorized phone is listed, while one with debugging off is not.
  EXPECT_EQ(hostExchange(port_, "host:devices"), "OKAY0024TVK0001\tdevice\nTVK0002\tunauthorized\n");

  tmp_.root().unplug("TVK0001");
  tmp_.root().unplug("TVK0002");
  // The VDB phone and the one with debugging off are still there, so this also shows that neither
  // is ever listed here.
  EXPECT_EQ(hostExchange(port_, "host:devices"), "OKAY0000");
}

TEST_F(HostProtocol, LowerCaseLengthDigitsAreAccepted) {
  int fd = sim::connectLoopback(port_);
  ASSERT_GE(fd, 0);
  // host:devices has 12 characters, written 000c here with a small c. Only the status and length
  // of the reply are read, which is enough to show that the request was understood.
  sim::sendAll(fd, "000chost:devices");
  char reply[8];
  ASSERT_TRUE(sim::recvExact(fd, reply, 8));
  ::close(fd);
  EXPECT_EQ(std::string(reply, 8), "OKAY000F");
}

TEST_F(HostProtocol, TransportSwitch) {
  struct Case {
    const char* name;
    std::string serial;
    std::function<void(sim::SimRoot&)> setup;
    std::string expectPrefix;
  };
  std::vector<Case> cases = {
      {"known serial", "TVK0001", [](sim::SimRoot&) {}, "OKAY"},
      {"transport-any", "", [](sim::SimRoot&) {}, "OKAY"},
      {"unknown serial", "NOPE", [](sim::SimRoot&) {}, "FAIL"},
      {"unauthorized", "TVK0001", [](sim::SimRoot& r) { r.setBridgeState("TVK0001", "unauthorized"); }, "FAIL"},
      {"offline", "TVK0001", [](sim::SimRoot& r) { r.setBridgeState("TVK0001", "offline"); }, "FAIL"},
      {"fault FAIL", "TVK0001",
       [](sim::SimRoot& r) {
         sim::Faults f;
         f.transportFail = true;
         r.setFaults("TVK0001", f);
       },
       "FAIL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one phone, so the state and faults left by the previous case are reset
    // before each setup.
    tmp_.root().setBridgeState("TVK0001", "device");
    tmp_.root().setFaults("TVK0001", {});
    c.setup(tmp_.root());
    std::string sw;
    // sw receives the reply to the transport switch, apart from the shell output, which this test
    // ignores. An empty serial stands for any phone.
    phoneExchange(port_, c.serial, "shell:echo hi", &sw);
    EXPECT_EQ(sw.substr(0, 4), c.expectPrefix) << sw;
    if (c.expectPrefix == "OKAY") {
      EXPECT_EQ(sw, "OKAY");  // nothing else in the switch reply
    }
  }
}

TEST_F(HostProtocol, ShellCommandsOfTheConnectRoad) {
  struct Case {
    std::string command;
    std::string expected;
  };
  const std::string pkg = sim::kServicePackage;
  // Answers of a phone without the service app. An unknown property gives an empty line, and a
  // missing package gives no versionCode line at all.
  std::vector<Case> before = {
      {"getprop ro.build.version.release", "OKAY11\n"},
      {"getprop ro.product.manufacturer", "OKAYTAVIK\n"},
      {"getprop ro.product.locale.region", "OKAYCN\n"},
      {"getprop sys.usb.config", "OKAYmtp,adb\n"},
      {"getprop no.such.property", "OKAY\n"},
      {"dumpsys activity | grep mCurrentUser", "OKAY  mCurrentUser=0\n"},
      {"dumpsys package " + pkg + " | grep versionCode=", "OKAY"},
      {"dumpsys activity services " + pkg, "OKAYACTIVITY MANAGER SERVICES (dumpsys activity services)\n  (nothing)\n"},
      {"pm uninstall " + pkg, "OKAYFailure [DELETE_FAILED_INTERNAL_ERROR] Unknown package: " + pkg + "\n"},
      {"frobnicate", "OKAY/system/bin/sh: frobnicate: inaccessible or not found\n"},
  };
  for (auto& c : before) EXPECT_EQ(shell(c.command), c.expected) << c.command;

  std::string start = shell("am start -n " + pkg + "/" + sim::kServiceActivity);
  EXPECT_NE(start.find("Error"), std::string::npos) << "app missing: am start must fail";

  tmp_.root().installPackage("TVK0001", pkg, "1100000721");
  // A second user and an empty region, to show that the shell answers from the phone's current
  // state and not from fixed texts.
  tmp_.root().updatePhone("TVK0001", [](sim::PhoneState& p) {
    p.currentUser = 10;
    p.properties["ro.product.locale.region"] = "";
    return true;
  });
  EXPECT_EQ(shell("dumpsys package " + pkg + " | grep versionCode="),
            "OKAY    versionCode=1100000721 minSdk=24 targetSdk=30\n");
  EXPECT_NE(shell("dumpsys package " + pkg).find("versionCode=1100000721"), std::string::npos);
  EXPECT_EQ(shell("dumpsys activity | grep mCurrentUser"), "OKAY  mCurrentUser=10\n");
  EXPECT_EQ(shell("getprop ro.product.locale.region"), "OKAY\n");
  EXPECT_EQ(shell("pm grant --user 0 " + pkg + " android.permission.READ_PHONE_STATE"), "OKAY");
  // The grant succeeds silently for the installed package; for one that isn't installed the error
  // comes as ordinary shell output.
  EXPECT_NE(shell("pm grant --user 0 com.other android.permission.READ_PHONE_STATE").find("Error"), std::string::npos);

  start = shell("am start -n " + pkg + "/" + sim::kServiceActivity);
  EXPECT_EQ(start, "OKAYStarting: Intent { cmp=" + pkg + "/" + sim::kServiceActivity + " }\n");
  // Starting the activity also marks the service as running in the phone's state, which the
  // service dump below then reflects.
  EXPECT_TRUE(tmp_.root().loadPhone("TVK0001")->serviceRunning);
  EXPECT_EQ(shell("dumpsys activity services " + pkg).find("(nothing)"), std::string::npos);

  sim::Faults f;
  f.amStartError = true;
  tmp_.root().setFaults("TVK0001", f);
  // The app is installed by now, so the error can come only from the fault and not from a missing
  // package as before.
  EXPECT_NE(shell("am start -n " + pkg + "/" + sim::kServiceActivity).find("Error"), std::string::npos);

  EXPECT_EQ(shell("pm uninstall " + pkg), "OKAYSuccess\n");
  // Uninstalling stops the service as well; a phone must not report a running service whose
  // package is gone.
  EXPECT_FALSE(tmp_.root().loadPhone("TVK0001")->serviceRunning);
}

TEST_F(HostProtocol, PackageInstallFromStagingFolder) {
  // The folder in the phone's storage that its shell knows as /data/local/tmp, so pm finds the
  // file written here.
  const auto staging = tmp_.root().storageDir("TVK0001") / "data/local/tmp";
  ASSERT_TRUE(sim::writeFakeApk(staging / "TavikDesk.apk", sim::kServicePackage, "1100000720"));
  struct Case {
    std::string fault;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"INSTALL_FAILED_INSUFFICIENT_STORAGE", "OKAYFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"},
                                         {"INSTALL_VDB_VERIFY_FAILED", "OKAYSuccess\n"},  // only the VDB installer fails so
                                         {"", "OKAYSuccess\n"}}) {
    sim::Faults f;
    f.installFailure = c.fault;
    tmp_.root().setFaults("TVK0001", f);
    EXPECT_EQ(shell("pm install --user 0 -r -d /data/local/tmp/TavikDesk.apk"), c.expected) << c.fault;
  }
  // The version comes from the package file, which shows that the install read it. The last case
  // has to succeed for this check.
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->packages.at(sim::kServicePackage).versionCode, "1100000720");
  EXPECT_NE(shell("pm install -r /data/local/tmp/missing.apk").find("Failure"), std::string::npos);
}

TEST_F(HostProtocol, ForwardRelaysToTheServiceHandlerOnlyWhileTheAppRuns) {
  std::promise<std::pair<std::string, std::string>> seen;
  std::atomic<int> calls{0};
  sim::setServiceConnectionHandler([&](int fd, const sim::PhoneContext& ctx) {
    // A promise can be set only once and a second set_value throws, so only the first connection
    // reports its context.
    if (calls++ == 0) seen.set_value({ctx.serial, ctx.internalRoot.string()});
    sim::sendAll(fd, "hello from 9687");
    ::close(fd);
  });
  // Find a free local port.
  sim::BridgeServer probe(tmp_.root(), sim::BridgeKind::Adb);
  // Borrows a port: the probe server lets the system choose one and is stopped at once, so that
  // the forward can bind it.
  ASSERT_EQ(probe.start(0), "");
  uint16_t local = probe.port();
  probe.stop();

  std::string req = "host-serial:TVK0001:forward:tcp:" + std::to_string(local) + ";tcp:9687";
  EXPECT_EQ(hostExchange(port_, req), "OKAYOKAY");
  EXPECT_EQ(hostExchange(port_, req), "OKAYOKAY") << "forwarding the same port again rebinds";
  EXPECT_NE(hostExchange(port_, "host:list-forward").find("TVK0001 tcp:" + std::to_string(local) + " tcp:9687\n"),
            std::string::npos);

  auto readAll = [&] {
    int fd = sim::connectLoopback(local);
    // Tells a port nobody listens on from one that accepts and closes; the latter gives an empty
    // string.
    if (fd < 0) return std::string("<refused>");
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  // The forward exists whether or not the app runs: the connection is accepted, then closed
  // without reaching the handler.
  EXPECT_EQ(readAll(), "") << "app not running: connection closed at once";
  tmp_.root().installPackage("TVK0001", sim::kServicePackage, "1100000721");
  tmp_.root().setServiceRunning("TVK0001", true);
  EXPECT_EQ(readAll(), "hello from 9687");
  // Doesn't block for long, as the text read above was sent by the handler after it had set the
  // promise.
  auto [serial, internal] = seen.get_future().get();
  EXPECT_EQ(serial, "TVK0001");
  EXPECT_EQ(internal, (tmp_.root().storageDir("TVK0001") / "storage/emulated/0").string());

  sim::Faults f;
  f.forwardFail = true;
  tmp_.root().setFaults("TVK0001", f);
  // The same request worked twice before, so only the fault can make it fail; the unknown serial
  // below fails without one.
  EXPECT_EQ(hostExchange(port_, req).substr(0, 4), "FAIL");
  EXPECT_EQ(hostExchange(port_, "host-serial:NOPE:forward:tcp:1;tcp:9687").substr(0, 4), "FAIL");
}

TEST_F(HostProtocol, UnplugCutsTheConnectionsOfThatPhone) {
  tmp_.addPhone("TVK0002");
  // held is set when the service takes the connection and cut when it loses it. The handler may
  // run only once in this test, because each promise can be set a single time.
  std::promise<void> held, cut;
  sim::setServiceConnectionHandler([&](int fd, const sim::PhoneContext&) {
    held.set_value();
    char c;
    // Nothing is sent on this connection, so the read blocks until the bridge ends it.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
    cut.set_value();
  });
  tmp_.root().installPackage("TVK0001", sim::kServicePackage, "1100000721");
  tmp_.root().setServiceRunning("TVK0001", true);
  const uint16_t local = freePort();
  ASSERT_EQ(hostExchange(port_, "host-serial:TVK0001:forward:tcp:" + std::to_string(local) + ";tcp:9687"), "OKAYOKAY");
  int service = sim::connectLoopback(local);
  ASSERT_GE(service, 0);
  // The phone's service has the connection before the cable goes: a connection the bridge
  // takes up only after the phone left is refused, never handed to the service.
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  SyncClient sync1(port_, "TVK0001");
  SyncClient sync2(port_, "TVK0002");
  uint32_t mode, size, mtime;
  // Shows that the link works before the unplug, so that the failing stat later means it was cut.
  ASSERT_TRUE(sync1.stat("/sdcard", mode, size, mtime));

  tmp_.root().unplug("TVK0001");
  auto future = cut.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "service connection not cut";
  char c;
  // 0 is an orderly close and -1 a reset; either way the computer's end of the forward is gone
  // too.
  EXPECT_LE(::recv(service, &c, 1, 0), 0);
  ::close(service);
  // The bridge's own watcher cuts the sync link on its next pass, which may come a little
  // after the service connection was cut.
  const bool syncCut = testcommon::waitUntil([&] { return !sync1.stat("/sdcard", mode, size, mtime); });
  EXPECT_TRUE(syncCut) << "the unplugged phone's sync link is still up";
  EXPECT_TRUE(sync2.stat("/sdcard", mode, size, mtime)) << "the other phone keeps its link";
}

TEST_F(HostProtocol, AcceptsThatFailPauseTheServerWithoutEndingIt) {
  // Failing as when the process is out of descriptors. The accept already waiting takes the
  // first connection; the three after it fail and the second connection waits meanwhile.
  server_->simulateFailedAccepts(3);
  EXPECT_EQ(hostExchange(port_, "host:version"), "OKAY00040029");
  EXPECT_EQ(hostExchange(port_, "host:version"), "OKAY00040029");
  // Both requests were answered although exactly three accepts failed, so the server tried again
  // after each failure.
  EXPECT_EQ(server_->failedAccepts(), 3u);
}

TEST_F(HostProtocol, KillStopsListening) {
  EXPECT_EQ(hostExchange(port_, "host:kill"), "OKAY");
  // The OKAY may arrive before the listening socket is closed, so connecting without this wait
  // could still succeed.
  server_->waitUntilKilled();
  EXPECT_LT(sim::connectLoopback(port_, 500), 0);
}

}  // namespace
