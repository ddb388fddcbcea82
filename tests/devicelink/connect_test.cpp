// The connect road (region, user, phone app version, start, forward; VDB login) against the
// simulated phone, in ADB and VDB mode, and the small link probes.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/bridge_waits.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sim_fixture.h"
#include "platform/port_query.h"

namespace {

struct Road {
  const char* name;
  bool vdb;
  std::function<void(dltest::SimFixture&, const std::string&)> setup;
  int32_t expect;
  bool chinese = true;  // the version the region gives a phone that connects
};

void PrintTo(const Road& r, std::ostream* os) { *os << (r.vdb ? "Vdb " : "Adb ") << r.name; }

void installed(dltest::SimFixture& fx, const std::string& sn) { fx.installService(sn, "1100000721"); }

std::vector<Road> roads() {
  auto faults = [](std::function<void(sim::Faults&)> f) {
    return [f](dltest::SimFixture& fx, const std::string& sn) {
      installed(fx, sn);
      fx.root().updatePhone(sn, [&](sim::PhoneState& p) {
        f(p.faults);
        return true;
      });
    };
  };
  std::vector<Road> r;
  for (bool vdb : {false, true}) {
    r.push_back({"happy", vdb, installed, 0});
    r.push_back({"unauthorized", vdb,
                 [](dltest::SimFixture& fx, const std::string& sn) {
                   installed(fx, sn);
                   fx.root().setBridgeState(sn, "unauthorized");
                 },
                 CONNECT_ERR_UNAUTHORIZED});
    r.push_back({"user10", vdb,
                 [](dltest::SimFixture& fx, const std::string& sn) {
                   installed(fx, sn);
                   fx.root().updatePhone(sn, [](sim::PhoneState& p) {
                     p.currentUser = 10;
                     return true;
                   });
                 },
                 CONNECT_ERR_USER});
    r.push_back({"app_missing", vdb, [](dltest::SimFixture&, const std::string&) {}, CONNECT_ERR_APK_MISSING});
    r.push_back({"wrong_version", vdb,
                 [](dltest::SimFixture& fx, const std::string& sn) { fx.installService(sn, "1100000720"); },
                 CONNECT_ERR_APK_UPDATE});
    r.push_back({"start_failing", vdb, faults([](sim::Faults& f) { f.amStartError = true; }), CONNECT_ERR_APK_MISSING});
    r.push_back({"forward_failing", vdb, faults([](sim::Faults& f) { f.forwardFail = true; }), CONNECT_ERR_FORWARD});
  }
  // A phone without a region answers a bare line break: a reply, so the road goes on, for a
  // phone of the maker's sold abroad.
  for (bool vdb : {false, true}) {
    r.push_back({"unset_region", vdb,
                 [](dltest::SimFixture& fx, const std::string& sn) {
                   fx.installService(sn, "1100000720");  // the app for a phone sold abroad
                   fx.root().unsetProperty(sn, "ro.product.locale.region");
                 },
                 0, /*chinese=*/false});
  }
  // Only a phone whose shell answers nothing at all has no region.
  r.push_back({"silent_region", false, faults([](sim::Faults& f) { f.silentProperty = "ro.product.locale.region"; }),
               CONNECT_ERR_REGION});
  r.push_back({"exabort_once", true, faults([](sim::Faults& f) { f.exabortCount = 1; }), 0});
  r.push_back({"exabort_twice", true, faults([](sim::Faults& f) { f.exabortCount = 2; }), 0});
  r.push_back({"challenge_3000", true,
               [](dltest::SimFixture& fx, const std::string& sn) {
                 installed(fx, sn);
                 fx.root().updatePhone(sn, [](sim::PhoneState& p) {
                   p.vdbVersion = "3000";
                   return true;
                 });
               },
               0});
  return r;
}

class ConnectRoad : public ::testing::TestWithParam<Road> {};

TEST_P(ConnectRoad, AnswersItsCode) {
  const Road& road = GetParam();
  dltest::SimFixture fx;
  VLDevice::setWaitScaleForTesting(0.2);  // the 30-second start loop and install pauses
  const std::string sn = "SN1";
  fx.addPhone(sn, road.vdb ? sim::BridgeMode::Vdb : sim::BridgeMode::Adb);
  road.setup(fx, sn);
  fx.startServers();
  if (road.vdb) {
    fx.useVdb();
    VLDevice::sharedInstance()->setSerialno(sn);
  } else {
    fx.useAdb();
  }
  VLConnectManager::Options opt;
  opt.startMonitor = opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createSimulatedUsbMonitor(fx.root().devicesFile().string());
  auto manager = VLConnectManager::create(std::move(opt));
  auto list = VLADBCommunication::getDevices();
  ASSERT_TRUE(list && !list->empty());
  auto device = list->front();
  device->setVdbOn(road.vdb);
  device->setAdbOn(!road.vdb);
  manager->setDeviceList(*list);
  EXPECT_EQ(manager->onEventConnect(), road.expect);
  EXPECT_EQ(manager->currentDevice(), device);
  EXPECT_EQ(device->m_portType(), road.vdb ? PORT_VDB : PORT_ADB);
  if (road.expect == 0) {
    // The service port is forwarded on the port the protocol sockets will use.
    uint16_t fwd = static_cast<uint16_t>(VLDevice::sharedInstance()->getForwardPort());
    EXPECT_EQ(fwd, road.vdb ? VLBridgeSettings::shared().vdbForwardPort() : VLBridgeSettings::shared().adbForwardPort());
    EXPECT_TRUE(platform::port_query::isListeningOnLoopback(fwd));
    EXPECT_EQ(VLDevice::sharedInstance()->isChineseVersion(), road.chinese);
  }
  VLDevice::setWaitScaleForTesting(1.0);
  manager->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectRoad, ::testing::ValuesIn(roads()), [](const auto& info) {
  return std::string(info.param.vdb ? "Vdb_" : "Adb_") + info.param.name;
});

TEST(ConnectSteps, MissingAppIsInstalledThenTheRoadIsOpen) {
  dltest::SimFixture fx;
  VLDevice::setWaitScaleForTesting(0.2);
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  fx.startServers();
  fx.useAdb();
  fx.writeApk(kTavikApkChinese, "1100000721");
  fx.writeApk(kTavikApkOversea, "1100000720");
  VLConnectManager::Options opt;
  opt.startMonitor = opt.startTimer = opt.startServers = false;
  opt.usbMonitor = platform::createSimulatedUsbMonitor(fx.root().devicesFile().string());
  auto manager = VLConnectManager::create(std::move(opt));
  auto device = VLADBCommunication::getDevices()->front();
  device->setAdbOn(true);
  manager->setDeviceList({device});
  ASSERT_EQ(manager->onEventConnect(), CONNECT_ERR_APK_MISSING);
  EXPECT_EQ(device->installConnectAPK(false), 0u);
  EXPECT_EQ(manager->onEventConnect(), 0);
  // An overseas maker phone gets the overseas app and code.
  // The region comes as the phone answered it, line break and all; the maker is cleaned. The
  // query and the shell command under it each mark their start and end in the bridge log.
  auto marks = [](const char* mark) {
    const std::string log = VLLog::cachedText(VLLogBridge);
    size_t n = 0;
    for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) ++n;
    return n;
  };
  const size_t starts = marks("----start----"), ends = marks("----end----");
  EXPECT_EQ(VLADBCommunication::getPhoneLocalRegion(), "CN\n&&TAVIK");
  EXPECT_EQ(marks("----start----"), starts + 2);
  EXPECT_EQ(marks("----end----"), ends + 2);
  fx.root().unsetProperty("SN1", "ro.product.locale.region");
  EXPECT_EQ(VLADBCommunication::getPhoneLocalRegion(), "\n&&TAVIK");
  fx.root().setProperty("SN1", "ro.product.locale.region", "DE");
  device->judgePhoneRegion(VLADBCommunication::getPhoneLocalRegion());
  EXPECT_FALSE(VLDevice::sharedInstance()->isChineseVersion());
  EXPECT_EQ(device->installAPK(0), CONNECT_ERR_APK_UPDATE);
  EXPECT_EQ(device->installConnectAPK(true), 0u);
  EXPECT_EQ(device->installAPK(0), 0);
  VLDevice::setWaitScaleForTesting(1.0);
  manager->shutdown();
}

TEST(ConnectSteps, RegionRuleAndVersionCheck) {
  auto shared = VLDevice::sharedInstance();
  VLDevice d;
  struct Case {
    const char* text;
    bool chinese;
  };
  for (Case c : {Case{"CN\n&&TAVIK", true}, Case{"DE\n&&TAVIK", false}, Case{"DE&&OTHER", true}, Case{"", true}}) {
    d.judgePhoneRegion(c.text);
    EXPECT_EQ(shared->isChineseVersion(), c.chinese) << c.text;
  }
}

TEST(ConnectSteps, ProbesAndTheProtocolStart) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  fx.installService("SN1", "1100000721");
  fx.startServers();
  fx.useAdb();
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  device->setM_portType(2);
  EXPECT_TRUE(device->isAdbShellWork());
  device->setM_portType(7);
  EXPECT_FALSE(device->isAdbShellWork());
  device->setM_portType(PORT_ADB);
  EXPECT_TRUE(device->isAdbShellWork());
  EXPECT_FALSE(device->checkApkServiceStart());  // no authenticated phone: no command at all

  std::function<void(int)> stateBlock;
  VLProtocolLinkHooks hooks;
  hooks.getAuthDevice = [device] { return device; };
  hooks.setBeginHeartBeatSocket = [&](std::function<void(int)> b) { stateBlock = std::move(b); };
  VLProtocolLink::install(hooks);
  // A stopped app answers "(nothing)": not running, whatever the command's result.
  EXPECT_FALSE(device->checkApkServiceStart());
  fx.root().setServiceRunning("SN1", true);
  EXPECT_TRUE(device->checkApkServiceStart());
  EXPECT_EQ(device->connect(0), CONNECT_ERR_BUSY);  // a phone is authenticated already

  std::vector<int> outcomes;
  EXPECT_EQ(device->protobufAuthWithResultBlock([&](int v) { outcomes.push_back(v); }), 0);
  ASSERT_TRUE(stateBlock);
  stateBlock(0);  // the service stopped before any event channel existed
  EXPECT_EQ(outcomes, std::vector<int>{0});
  VLProtocolLink::install({});
}

// The probe's reply waits are short and count from the start of the read: a bridge that
// answers the transport switch late reads as not working until the wait setting is lengthened.
TEST(ConnectSteps, ProbeOfALateBridgeFailsWithinItsWaitAndALongerWaitRecoversIt) {
  dltest::SimFixture fx;
  fx.addPhone("SN1", sim::BridgeMode::Adb);
  fx.startServers();
  fx.useAdb();
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  device->setM_portType(PORT_ADB);
  auto holdTransport = [&](bool on) {
    auto f = fx.root().loadPhone("SN1")->faults;
    f.transportHeld = on;
    ASSERT_TRUE(fx.root().setFaults("SN1", f));
  };
  // Two probes whose answers are held: the first with a longer wait (quiet interval 2 s), the
  // second, started once the first is seen waiting, with the product's own waits (0.05 s). The
  // second fails while its answer is still held; the first, whose answer is now later than the
  // whole of the second's wait, takes it once it is let go.
  auto& settings = VLBridgeSettings::shared();
  settings.setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
  holdTransport(true);
  bool longerWorks = false;
  std::thread longer([&] { longerWorks = device->isAdbShellWork(); });
  const bool seenHeld = testcommon::waitUntil([&] { return sim::heldAnswers("SN1") == 1; });
  if (seenHeld) {
    settings.setTransportWaitScale(testcommon::kUnstretchedBridgeWaitScale);
    EXPECT_FALSE(device->isAdbShellWork());
    EXPECT_EQ(sim::heldAnswers("SN1"), 2) << "the probe failed without waiting for its answer";
    settings.setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
  }
  holdTransport(false);
  longer.join();
  ASSERT_TRUE(seenHeld);
  EXPECT_TRUE(longerWorks);
  EXPECT_TRUE(testcommon::waitUntil([&] { return sim::heldAnswers("SN1") == 0; }));

  // Unset in code, the environment decides; a value that is not a positive number is ignored.
  settings.setTransportWaitScale(std::nullopt);
  ::setenv("TAVIK_BRIDGE_WAIT_SCALE", "40", 1);
  EXPECT_DOUBLE_EQ(settings.transportWaitScale(), 40.0);
  ::setenv("TAVIK_BRIDGE_WAIT_SCALE", "-3", 1);
  EXPECT_DOUBLE_EQ(settings.transportWaitScale(), 1.0);
  ::unsetenv("TAVIK_BRIDGE_WAIT_SCALE");

  settings.setTransportWaitScale(6.0);
  EXPECT_TRUE(device->isAdbShellWork());
}

}  // namespace
