// The connection manager: device list and mode choice, USB and link events with their
// notifications, and the bridge servers it starts, adopts, restarts and kills.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devicelink/ADBTools.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "common/ended_run.h"
#include "common/free_port.h"
#include "common/sysfs_usb_tree.h"
#include "common/wait.h"
#include "devicelink/support/sim_fixture.h"
#include "platform/notification_center.h"
#include "platform/port_query.h"
#include "platform/process_runner.h"
#include "platform/run_leftovers.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::shared_ptr<VLDevice> rec(const std::string& serial, int status = 1) {
  auto d = VLDevice::create();
  d->setSerialno(serial);
  d->setDeviceStatus(status);
  return d;
}

std::shared_ptr<VLConnectManager> quietManager(dltest::SimFixture& fx, double batchDelay = 0.05,
                                              std::function<std::chrono::steady_clock::time_point()> clock = {}) {
  VLConnectManager::Options opt;
  opt.clock = std::move(clock);
  opt.startMonitor = opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createSimulatedUsbMonitor(fx.root().devicesFile().string(), 30);
  opt.eventQueue = platform::createSerialQueue("test events");
  opt.unionPause = 0.05;
  opt.usbBatchDelay = batchDelay;
  opt.addWaitPass = 0.05;
  return VLConnectManager::create(std::move(opt));
}

struct Notes {
  std::mutex m;
  std::vector<std::pair<std::string, std::shared_ptr<VLDevice>>> seen;
  std::vector<platform::ObserverToken> tokens;
  Notes() {
    for (const char* n : {kCURRENT_DEVICE_PULLOUT_NOTIFICATION, kDEVICE_PULLOUT_NOTIFICATION, kDevicePullinNotification,
                          kTavikPullinNotification}) {
      tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(n, [this](const platform::Notification& x) {
        std::lock_guard<std::mutex> lk(m);
        seen.emplace_back(x.name, x.object.shared<VLDevice>());
      }));
    }
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m);
    return seen.size();
  }
  bool waitFor(size_t n) {
    return testcommon::waitUntil([&] { return count() >= n; });
  }
};

TEST(ChangedDevice, RuleTable) {
  dltest::SimFixture fx;
  auto m = quietManager(fx);
  auto x = rec("X"), y = rec("Y"), z = rec("Z"), x2 = rec("X");
  EXPECT_EQ(m->getChangedDevice({}, {}), nullptr);
  EXPECT_EQ(m->getChangedDevice({x}, {y}), y);
  EXPECT_EQ(m->getChangedDevice({x, z}, {x}), nullptr);
  EXPECT_EQ(m->getChangedDevice({}, {y}), y);
  EXPECT_EQ(m->getChangedDevice({x}, {x2}), x);
  VLProtocolLinkHooks hooks;
  hooks.getAuthDevice = [x] { return x; };
  VLProtocolLink::install(hooks);
  EXPECT_EQ(m->getChangedDevice({x}, {x2}), nullptr);  // already authenticated
  VLProtocolLink::install({});
  m->setDeviceList({rec("A", 0), rec("B", 3), rec("C", 1)});
  EXPECT_EQ(m->getCurrentConnect()->serialno(), "B");
  m->shutdown();
}

TEST(DeviceList, ModeFollowsTheUsbInterfaces) {
  dltest::SimFixture fx;
  fx.addPhone("BOTH", sim::BridgeMode::Both);
  fx.startServers();
  ADBTools::writePortToFile(std::to_string(fx.vdbPort()), 1);
  ADBTools::writePortToFile(std::to_string(fx.adbPort()), 0);
  auto m = quietManager(fx);
  auto list = m->getUnionDevice();
  ASSERT_EQ(list.size(), 1u);
  auto shared = VLDevice::sharedInstance();
  EXPECT_TRUE(shared->vdbOn());
  EXPECT_EQ(shared->devicePort(), fx.vdbPort());
  EXPECT_EQ(shared->serialno(), "BOTH");
  EXPECT_TRUE(list[0]->vdbOn());
  EXPECT_TRUE(m->hasConnectTavikDevice());
  // A VDB verification failure for this phone moves it to ADB.
  shared->setIsInstallApkVdbVerifyFailed(true);
  list = m->getUnionDevice();
  EXPECT_FALSE(shared->vdbOn());
  EXPECT_TRUE(shared->adbOn());
  EXPECT_EQ(shared->devicePort(), fx.adbPort());
  EXPECT_EQ(list.size(), 1u);
  // The forward and the sockets use one port even though the phone still offers VDB.
  EXPECT_EQ(shared->getForwardPort(), VLBridgeSettings::shared().adbForwardPort());
  shared->setIsInstallApkVdbVerifyFailed(false);
  // Debugging off: no list at all.
  fx.root().updatePhone("BOTH", [](sim::PhoneState& p) {
    p.debugging = false;
    return true;
  });
  EXPECT_TRUE(m->getUnionDevice().empty());
  EXPECT_FALSE(shared->vdbOn());
  EXPECT_FALSE(shared->adbOn());
  m->shutdown();
}

TEST(DeviceEvents, AddsAreDebouncedAndReachTheAddBlock) {
  dltest::SimFixture fx;
  fx.startServers();
  ADBTools::writePortToFile(std::to_string(fx.adbPort()), 0);
  // The one-second window between accepted adds runs on a clock that only the test moves.
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  auto m = quietManager(fx, 0.05, [skew, base] { return base + std::chrono::milliseconds(skew->load()); });
  std::mutex mu;
  std::vector<std::shared_ptr<VLDevice>> added;
  m->setAddDeviceBlock([&](std::shared_ptr<VLDevice> d) {
    std::lock_guard<std::mutex> lk(mu);
    added.push_back(d);
  });
  Notes notes;
  m->deviceDetect().startMonitor();  // first batch: nothing plugged, no bridge lists a phone
  ASSERT_TRUE(notes.waitFor(1));
  EXPECT_EQ(notes.seen[0].first, kTavikPullinNotification);
  *skew += 1100;  // out of the window of the first batch's add
  fx.addPhone("SN1", sim::BridgeMode::Adb);  // plugged: one batch, one add
  testcommon::waitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !added.empty();
  });
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->serialno(), "SN1");
  }
  // A second add within a second of the last accepted one is dropped.
  const size_t ignoredBefore = m->ignoredAdds();
  m->deviceChangedWithParam(EVENT_ADD, "");
  EXPECT_EQ(m->ignoredAdds(), ignoredBefore + 1);
  EXPECT_EQ(notes.count(), 1u);
  // Unplugging the current phone: the detector's removal becomes the two pull-outs.
  {
    std::lock_guard<std::mutex> lk(mu);
    m->setCurrentDevice(added[0]);
  }
  fx.root().unplug("SN1");
  ASSERT_TRUE(notes.waitFor(3));
  EXPECT_EQ(notes.seen[1].first, kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  EXPECT_EQ(m->currentDevice(), nullptr);
  m->shutdown();
}

TEST(DeviceEvents, RemovalAndReconnectPostThePullOuts) {
  dltest::SimFixture fx;
  auto m = quietManager(fx);
  int closed = 0;
  VLProtocolLinkHooks hooks;
  hooks.closeConnection = [&] { ++closed; };
  VLProtocolLink::install(hooks);
  auto cur = rec("SN1");
  m->setCurrentDevice(cur);
  Notes notes;
  m->deviceChangedWithParam(EVENT_REMOVE, "OTHER");  // another device: nothing
  EXPECT_EQ(notes.count(), 0u);
  EXPECT_EQ(m->currentDevice(), cur);
  m->deviceChangedWithParam(EVENT_REMOVE, "SN1");
  ASSERT_EQ(notes.count(), 2u);
  EXPECT_EQ(notes.seen[0].first, kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  EXPECT_EQ(notes.seen[1].first, kDEVICE_PULLOUT_NOTIFICATION);
  EXPECT_EQ(notes.seen[1].second, nullptr);
  EXPECT_EQ(m->currentDevice(), nullptr);
  EXPECT_EQ(closed, 1);

  std::shared_ptr<VLDevice> handed;
  m->setAddDeviceBlock([&](std::shared_ptr<VLDevice> d) { handed = d; });
  m->setCurrentDevice(cur);
  m->deviceChangedWithParam(EVENT_RECONNECT, "SN1");
  ASSERT_EQ(notes.count(), 4u);
  EXPECT_EQ(notes.seen[3].first, kDEVICE_PULLOUT_NOTIFICATION);
  EXPECT_EQ(notes.seen[3].second, cur);
  EXPECT_TRUE(cur->connectingRemove());
  EXPECT_EQ(handed, cur);
  m->deviceChangedWithParam(EVENT_RECONNECT, "SN1");  // within a second: dropped
  EXPECT_EQ(notes.count(), 4u);
  VLProtocolLink::install({});
  m->shutdown();
}

// The add-device block's calls, waited for.
struct Offers {
  std::mutex m;
  std::vector<std::shared_ptr<VLDevice>> devices;
  void install(VLConnectManager& manager) {
    manager.setAddDeviceBlock([this](std::shared_ptr<VLDevice> d) {
      std::lock_guard<std::mutex> lk(m);
      devices.push_back(std::move(d));
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m);
    return devices.size();
  }
  bool waitFor(size_t n) {
    return testcommon::waitUntil([&] { return count() >= n; });
  }
};

// A phone this user may not open: its USB attributes come from sysfs, so it is listed with its
// debug interface, the bridge is asked, and the bridge's "no permissions" reaches the record the
// connect sequence uses (the connection screens show their guidance for it).
TEST(DeviceEvents, APhoneThisUserMayNotOpenReachesThePermissionGuidance) {
  dltest::SimFixture fx;
  fx.addPhone("TVK0001", sim::BridgeMode::Adb);
  fx.root().updatePhone("TVK0001", [](sim::PhoneState& p) {
    p.bridgeState = "no permissions";
    return true;
  });
  fx.startServers();
  ADBTools::writePortToFile(std::to_string(fx.adbPort()), 0);
  const fs::path sysfs = fx.dir() / "sysfs-usb";
  testcommon::writeSysfsUsbDevice(sysfs, {"1-4", 1, "4", 9, kTavikVendorIdA, 0x2003, "TVK0001", "TAVIK", "Tavik One",
                                          {{6, 1, 1}, {255, 66, 1}}});

  VLConnectManager::Options opt;
  opt.startMonitor = opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createLibusbMonitor(sysfs.string());
  opt.eventQueue = platform::createSerialQueue("test events");
  opt.unionPause = 0.05;
  opt.addWaitPass = 0.05;
  auto m = VLConnectManager::create(std::move(opt));
  auto usb = m->deviceDetect().getAdbAndVdbSupportDevices(m->deviceDetect().getUsbDevices());
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0]->serialno(), "TVK0001");
  EXPECT_TRUE(usb[0]->adbOn());

  Offers offers;
  offers.install(*m);
  m->handleDeviceChanged(EVENT_ADD);
  ASSERT_TRUE(offers.waitFor(1));
  EXPECT_EQ(offers.devices[0]->serialno(), "TVK0001");
  EXPECT_EQ(offers.devices[0]->deviceStatus(), DEVICE_STATUS_UNAUTHORIZED);
  EXPECT_TRUE(offers.devices[0]->noPermissions());
  // The connect sequence stops at once with the answer the screens turn into the guidance.
  EXPECT_EQ(m->onEventConnect(), CONNECT_ERR_UNAUTHORIZED);
  ASSERT_NE(m->currentDevice(), nullptr);
  EXPECT_TRUE(m->currentDevice()->noPermissions());
  m->shutdown();
}

// The add worker's waiting is bounded; a phone that a bridge lists only after it gave up is
// offered by the next refresh, once.
TEST(DeviceEvents, APhoneListedAfterTheWorkerGaveUpIsOfferedByTheRefresh) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  // A bridge server that has not come up yet: its port takes connections and answers nothing.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ADBTools::writePortToFile(std::to_string(ntohs(a.sin_port)), 0);
  VLConnectManager::Options opt;
  opt.startMonitor = opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createSimulatedUsbMonitor(fx.root().devicesFile().string(), 30);
  opt.eventQueue = platform::createSerialQueue("test events");
  opt.unionPause = 0.01;
  opt.addWaitPass = 0.01;
  opt.addWaitPassLimit = 2;
  auto m = VLConnectManager::create(std::move(opt));
  Offers offers;
  offers.install(*m);
  Notes notes;
  m->handleDeviceChanged(EVENT_ADD);
  ASSERT_TRUE(notes.waitFor(1));  // gave up: no bridge lists a phone
  EXPECT_EQ(notes.seen[0].first, kTavikPullinNotification);
  EXPECT_TRUE(m->awaitingBridgeListing());
  m->getDeviceLatestDevice();  // still nothing listed: still waiting
  EXPECT_TRUE(m->awaitingBridgeListing());
  EXPECT_EQ(offers.count(), 0u);

  fx.startServers();
  ADBTools::writePortToFile(std::to_string(fx.adbPort()), 0);
  m->getDeviceLatestDevice();
  ASSERT_EQ(offers.count(), 1u);
  EXPECT_EQ(offers.devices[0]->serialno(), "SN1");
  EXPECT_FALSE(m->awaitingBridgeListing());
  m->getDeviceLatestDevice();  // offered once
  EXPECT_EQ(offers.count(), 1u);

  // Unplugged while waiting: the wait ends without an offer.
  ADBTools::writePortToFile(std::to_string(ntohs(a.sin_port)), 0);
  m->handleDeviceChanged(EVENT_ADD);
  ASSERT_TRUE(notes.waitFor(2));
  EXPECT_TRUE(m->awaitingBridgeListing());
  fx.root().unplug("SN1");
  m->getDeviceLatestDevice();
  EXPECT_FALSE(m->awaitingBridgeListing());
  EXPECT_EQ(offers.count(), 1u);
  m->shutdown();
  ::close(silent);
}

// The application shuts the manager down on its event queue's thread (the main one). A phone
// plugged or pulled at that moment has its event waiting for that thread on the detector's: the
// shut-down ends that wait instead of joining a thread that waits for it.
TEST(ConnectManagerShutdown, AnEventWaitingForTheEventQueueDoesNotHoldTheShutDown) {
  dltest::SimFixture fx;
  VLConnectManager::Options opt;
  opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createSimulatedUsbMonitor(fx.root().devicesFile().string(), 30);
  auto events = platform::createSerialQueue("test events");
  opt.eventQueue = events;
  opt.unionPause = 0.01;
  opt.usbBatchDelay = 0.01;
  auto m = VLConnectManager::create(std::move(opt));  // its detector watches the USB devices
  std::atomic<bool> shutDown{false}, sawWaiter{false};
  // Holds the event queue until the plugged phone's event waits for it, then shuts down on it.
  events->async([&] {
    sawWaiter = testcommon::waitUntil([&] { return m->eventsWaiting() > 0; });
    m->shutdown();
    shutDown = true;
  });
  fx.addPhone("PLUG1");
  ASSERT_TRUE(testcommon::waitUntil([&] { return shutDown.load(); }))
      << "the shut-down waited for the detector thread, which waited for the event queue";
  EXPECT_TRUE(sawWaiter);
  EXPECT_EQ(m->eventsWaiting(), 0);
}

// ------------------------------------------------------------------------------------------
// Bridge servers through the simulator's bridge tool

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dltest::SimFixture::haveBridgeTool()) GTEST_SKIP() << "the simulator's bridge tool was not built";
    fx_ = std::make_unique<dltest::SimFixture>();
  }
  void TearDown() override {
    if (!fx_) return;
    auto& s = VLBridgeSettings::shared();
    for (int i = 0; i < 3; ++i) {
      ADBTools::sharedInstance().killServerByBundleWithPort(std::to_string(s.adbBasePort() + 10 * i), "adb");
      ADBTools::sharedInstance().killServerByBundleWithPort(std::to_string(s.vdbBasePort() + 10 * i), "vdb");
    }
    fx_.reset();
  }
  static bool waitListening(uint16_t port, bool want) {
    return testcommon::waitUntil([&] { return platform::port_query::isListeningOnLoopback(port) == want; });
  }
  // Another program's server of the tool on the port (running before the application came, or
  // started meanwhile), up and listening.
  void startOthersServer(const char* tool, uint16_t port) {
    platform::Process other((fx_->root().binDir() / tool).string(), {"-P", std::to_string(port), "start-server"});
    ASSERT_TRUE(other.start());
    other.readToEnd();
    other.waitUntilExit();
    ASSERT_TRUE(waitListening(port, true));
  }
  std::unique_ptr<dltest::SimFixture> fx_;
};

TEST_F(Servers, StartMovesOffATakenPortAdoptsAndKillsAtQuit) {
  auto& s = VLBridgeSettings::shared();
  // Keep the ADB base port busy with another program.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.adbBasePort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  auto m = quietManager(*fx_);
  m->startServerByBundle(1);
  m->startServerByBundle(0);
  EXPECT_TRUE(waitListening(s.vdbBasePort(), true));
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), std::to_string(s.vdbBasePort()));
  uint16_t moved = static_cast<uint16_t>(s.adbBasePort() + 10);
  if (!platform::port_query::isPortInUse(moved)) {
    EXPECT_TRUE(waitListening(moved, true));
    EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), std::to_string(moved));
    EXPECT_EQ(VLDevice::sharedInstance()->devicePort(), moved);
  }
  ::close(busy);

  // A second start finds the running "vdb" server and adopts it: no new server, same port.
  ADBTools::writePortToFile("0", 1);
  m->startServerByBundle(1);
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), std::to_string(s.vdbBasePort()));

  // A killed server is noticed and restarted on the current port.
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(true);
  shared->setDevicePort(s.vdbBasePort());
  ADBTools::sharedInstance().setExecCmdPath();
  m->killAdbServerByBundleADB();
  EXPECT_TRUE(waitListening(s.vdbBasePort(), false));
  EXPECT_TRUE(m->portADBPortKilledStatus(std::to_string(s.vdbBasePort())));
  m->startServerByAuth();
  EXPECT_TRUE(waitListening(s.vdbBasePort(), true));
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), std::to_string(s.vdbBasePort()));

  // Killed test: listening means alive; after kill-server nothing listens.
  EXPECT_FALSE(m->portADBPortKilledStatus(std::to_string(s.vdbBasePort())));
  m->killAdbAndVdbPort();
  EXPECT_TRUE(waitListening(s.vdbBasePort(), false));
  EXPECT_TRUE(m->portADBPortKilledStatus(std::to_string(s.vdbBasePort())));
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  m->shutdown();
}

// Another test's server, started beside this one on a port drawn for it, never sits in a window
// from which the manager adopts a server of the tool's name (base port, base + 10, ... base +
// 190), so the start above can never take it for the server it should start, nor this test's
// kills stop it: every port of both windows is this test's, and no other test is given one.
TEST_F(Servers, NoOtherTestIsGivenAPortTheManagerWouldAdoptFrom) {
  auto& s = VLBridgeSettings::shared();
  std::lock_guard<std::mutex> lock(testcommon::claimMutex());
  for (uint16_t base : {s.adbBasePort(), s.vdbBasePort()}) {
    for (int i = 0; i < 20; ++i) {
      const auto port = static_cast<uint16_t>(base + 10 * i);
      EXPECT_FALSE(testcommon::claimLoopbackPort(port)) << "port " << port << " could be handed to another test";
    }
  }
}

TEST_F(Servers, QuitStopsOnlyTheServersThisProcessStarted) {
  auto& s = VLBridgeSettings::shared();
  // Another program's ADB server runs before the application comes (as the system's adb
  // server on its standard port does for an IDE): the application adopts it.
  ASSERT_NO_FATAL_FAILURE(startOthersServer("adb", s.adbBasePort()));

  auto m = quietManager(*fx_);
  m->startServerByBundle(1);  // no VDB server yet: this one is the application's
  m->startServerByBundle(0);  // adopted
  EXPECT_TRUE(waitListening(s.vdbBasePort(), true));
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), std::to_string(s.adbBasePort()));
  ASSERT_EQ(ADBTools::startedServers().size(), 1u);
  EXPECT_EQ(ADBTools::startedServers()[0].port, s.vdbBasePort());

  m->killAdbAndVdbPort();
  EXPECT_TRUE(waitListening(s.vdbBasePort(), false)) << "the server the application started still runs";
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(s.adbBasePort())) << "the adopted server was stopped";
  EXPECT_TRUE(ADBTools::startedServers().empty());
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");

  // A server of this process that was replaced meanwhile by someone else's on the same port is
  // left alone too.
  m->startServerByBundle(1);
  ASSERT_TRUE(waitListening(s.vdbBasePort(), true));
  ADBTools::sharedInstance().killServerByBundleWithPort(std::to_string(s.vdbBasePort()), "vdb");
  ASSERT_TRUE(waitListening(s.vdbBasePort(), false));
  ASSERT_NO_FATAL_FAILURE(startOthersServer("vdb", s.vdbBasePort()));
  m->killAdbAndVdbPort();
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(s.vdbBasePort())) << "someone else's server was stopped";
  m->shutdown();
}

// A run killed before its quit (a crash, kill -9) leaves the servers it started running, marked
// as its own: the next start stops them, and leaves alone a server it did not start.
TEST_F(Servers, TheNextStartStopsTheServersOfAKilledRunAndNoOther) {
  auto& s = VLBridgeSettings::shared();
  ASSERT_NO_FATAL_FAILURE(startOthersServer("adb", s.adbBasePort()));

  auto m = quietManager(*fx_);
  m->startServerByBundle(1);  // the application's own
  m->startServerByBundle(0);  // adopted
  ASSERT_TRUE(waitListening(s.vdbBasePort(), true));

  // The application is killed here: its mark file stays, naming a run that no longer runs.
  const fs::path marks = platform::runMarksFolder();
  auto killRun = [&marks] {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(marks)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const auto killed = testcommon::endedRun();
    fs::rename(files[0], marks / (std::to_string(killed.pid) + "." + std::to_string(killed.startTime)));
  };
  ASSERT_NO_FATAL_FAILURE(killRun());
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks.string()).serversStopped, 1);
  EXPECT_TRUE(waitListening(s.vdbBasePort(), false)) << "the killed run's server still runs";
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(s.adbBasePort())) << "a server the run adopted was stopped";
  EXPECT_TRUE(fs::is_empty(marks));

  // The server a run started ended by itself, and another program's server took its port before
  // the run was killed: the next start leaves that one alone.
  m->startServerByBundle(1);
  ASSERT_TRUE(waitListening(s.vdbBasePort(), true));
  platform::Process end((fx_->root().binDir() / "vdb").string(), {"-P", std::to_string(s.vdbBasePort()), "kill-server"});
  ASSERT_TRUE(end.start());
  end.readToEnd();
  end.waitUntilExit();
  ASSERT_TRUE(waitListening(s.vdbBasePort(), false));
  ASSERT_NO_FATAL_FAILURE(startOthersServer("vdb", s.vdbBasePort()));
  ASSERT_NO_FATAL_FAILURE(killRun());
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks.string()).serversStopped, 0);
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(s.vdbBasePort())) << "another program's server was stopped";
  EXPECT_TRUE(fs::is_empty(marks));
  m->shutdown();
}

// The restart after a bridge kill goes through the same record: a port that is listened on
// when the restart runs (the kill did not take, or another program's server came up there) is
// not taken for a server of this process, so quitting leaves that server running.
TEST_F(Servers, ARestartOnAPortAlreadyListenedOnIsNotRecordedAsStarted) {
  auto& s = VLBridgeSettings::shared();
  auto& tools = ADBTools::sharedInstance();
  tools.killStartedServers();
  ASSERT_NO_FATAL_FAILURE(startOthersServer("adb", s.adbBasePort()));

  auto m = quietManager(*fx_);
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(false);
  shared->setDevicePort(s.adbBasePort());
  tools.setExecCmdPath();
  m->startServerByAuth();
  EXPECT_TRUE(ADBTools::startedServers().empty()) << "a server that was already running was recorded";
  m->killAdbAndVdbPort();
  EXPECT_TRUE(platform::port_query::isListeningOnLoopback(s.adbBasePort())) << "quit stopped a server it did not start";

  // A restart that does bring the server up again is recorded, and quitting stops it.
  tools.killServerByBundleWithPort(std::to_string(s.adbBasePort()), "adb");
  ASSERT_TRUE(waitListening(s.adbBasePort(), false));
  m->startServerByAuth();
  ASSERT_TRUE(waitListening(s.adbBasePort(), true));
  ASSERT_EQ(ADBTools::startedServers().size(), 1u);
  EXPECT_EQ(ADBTools::startedServers()[0].port, s.adbBasePort());
  m->killAdbAndVdbPort();
  EXPECT_TRUE(waitListening(s.adbBasePort(), false));
  m->shutdown();
}

// Two instances share a home, and so the port files. One that quits leaves a port file to the
// other while that one still has a server on the port the file records; once none does, a quit
// marks the file empty ("0") as before.
TEST_F(Servers, QuitLeavesAPortFileToAnotherInstanceWithAServerOnItsPort) {
  auto& s = VLBridgeSettings::shared();
  auto m = quietManager(*fx_);
  m->startServerByBundle(1);  // this instance's VDB server, recorded in the VDB port file
  ASSERT_TRUE(waitListening(s.vdbBasePort(), true));

  // The second instance and its VDB server (processes of the test's own stand in for both),
  // started after this one's on the next port, which it recorded in the shared file.
  const auto start = [](pid_t pid) { return platform::RunIdentity{pid, platform::port_query::processStartTime(pid).value_or(0)}; };
  const pid_t secondPid = testcommon::startSleeper();
  const pid_t itsServerPid = testcommon::startSleeper();
  ASSERT_GT(secondPid, 0);
  ASSERT_GT(itsServerPid, 0);
  const auto itsPort = static_cast<uint16_t>(s.vdbBasePort() + 10);
  {
    platform::RunMarks second(start(secondPid), platform::runMarksFolder());
    second.noteServer(itsServerPid, itsPort);
  }
  ADBTools::writePortToFile(std::to_string(itsPort), 1);

  m->killAdbAndVdbPort();
  EXPECT_TRUE(waitListening(s.vdbBasePort(), false)) << "this instance's own server still runs";
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), std::to_string(itsPort))
      << "the quit took the port file from an instance still running a server on its port";

  // The second instance's server has ended: a quit marks the file empty again.
  testcommon::endSleeper(itsServerPid);
  m->killAdbAndVdbPort();
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "0");
  testcommon::endSleeper(secondPid);
  m->shutdown();
}

TEST_F(Servers, ToolRunsAndPortFiles) {
  auto& tools = ADBTools::sharedInstance();
  ADBTools::writePortToFile("5037", 0);
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "5037");
  ADBTools::writePortToFile("0", 0);
  EXPECT_EQ(ADBTools::readPortFromFile(0).value_or(""), "0");
  std::ofstream(fs::path(std::getenv("HOME")) / "Documents" / "VDBPort.plist") << "1234567";
  EXPECT_EQ(ADBTools::readPortFromFile(1).value_or(""), "12345");
  fs::remove(fs::path(std::getenv("HOME")) / "Documents" / "VDBPort.plist");
  EXPECT_FALSE(ADBTools::readPortFromFile(1));
  // The selected tool: none before any selection of a missing tool.
  VLBridgeSettings::shared().setToolFolder((fx_->dir() / "nowhere").string());
  tools.setExecCmdPath();
  EXPECT_FALSE(tools.execCmd({"version"}));
  tools.cancelTask(nullptr);  // nothing runs: nothing happens
}

}  // namespace
