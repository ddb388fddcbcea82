// A bridge server killed under a running session, against the simulated phone: the app starts
// the server again on its port, the screens hear of the lost phone once, and the phone comes
// back on the main page after its code is typed again.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include "Utils/VLBaseOperation.h"
#include "app/AppDelegate.h"
#include "connection_ui/VLMainViewController.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/notification_center.h"
#include "platform/port_query.h"
#include "sim/SimRoot.h"
#include "app_on_sim/simulated_phone_app.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

pid_t pidIn(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

using apponsim::SimulatedPhoneApp;

TEST(BridgeRestartTest, AKilledBridgeServerComesBackAndThePhoneReconnectsAfterTheCode) {
  SimulatedPhoneApp run;
  const auto phone = sim::PhoneState::sample("TVK0011");
  ASSERT_NO_FATAL_FAILURE(run.startWithPluggedPhone(phone));
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  VLViewController* firstMain = run.page();

  // The server of the bridge in use, on the port the session's forward goes through.
  auto shared = VLDevice::sharedInstance();
  const auto port = static_cast<uint16_t>(shared->devicePort());
  const fs::path pidFile =
      run.root().runDir() / ((shared->vdbOn() ? "vdb-" : "adb-") + std::to_string(port) + ".pid");
  const pid_t killed = pidIn(pidFile);
  ASSERT_GT(killed, 0) << pidFile;

  // The pull-out notices, and whether the kill was on record when the screens heard of it.
  std::atomic<int> pullOuts{0};
  std::atomic<bool> killOnRecord{false};
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      "DEVICE_PULLOUT_NOTIFICATION", [&](const platform::Notification&) {
        ++pullOuts;
        auto manager = VLConnectManager::managerIfCreated();
        killOnRecord = manager && manager->adbKilled();
      });
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  // A new server comes up on the same port.
  EXPECT_TRUE(uitest::spinUntil(
      [&] {
        const pid_t now = pidIn(pidFile);
        return now > 0 && now != killed && ::kill(now, 0) == 0 && platform::port_query::isListeningOnLoopback(port);
      }))
      << "no bridge server on port " << port << " after the kill";
  // The main page leaves for the connection road, and the phone is back after its code.
  ASSERT_TRUE(uitest::spinUntil([&] { return run.page() != firstMain; })) << "the lost phone went unnoticed";
  ASSERT_NO_FATAL_FAILURE(run.typeCodesUntilTheMainPage(false));
  EXPECT_EQ(pullOuts.load(), 1);
  EXPECT_TRUE(killOnRecord.load());
  {
    VLBaseOperation task;
    auto device = task.device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serialno(), phone.serial);
  }
  // The new session's authentication cleared the kill report: a later kill is handled again.
  EXPECT_FALSE(VLConnectManager::manager()->adbKilled());

  run.app().applicationWillTerminate();
  EXPECT_TRUE(uitest::spinUntil([&] { return !platform::port_query::isListeningOnLoopback(port); }))
      << "the restarted server still runs after quitting";
  EXPECT_EQ(run.terminations(), 0) << "the app asked to terminate";
}

}  // namespace
