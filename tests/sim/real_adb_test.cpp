// Debian's adb server attaches a simulated phone over the debug bridge transport
// ("adb connect") and carries shell and sync to it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/AdbDevice.h"
#include "sim/BridgeServer.h"
#include "sim/PhoneContext.h"
#include "common/system_adb_watch.h"
#include "common/wait.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

constexpr const char* kRealAdb = "/usr/bin/adb";

TEST(RealAdb, AttachesTheSimulatedPhoneAndCarriesShellAndSync) {
  if (!fs::exists(kRealAdb)) GTEST_SKIP() << "Debian's adb package is not installed (" << kRealAdb << " missing)";
  TempRoot tmp;
  tmp.addPhone("TVK0001");
  sim::AdbDeviceServer device(tmp.root(), "TVK0001");
  ASSERT_EQ(device.start(0), "");

  // The real server keeps its key and state under HOME: give it a throw-away one. Its log goes
  // there too, not into the system's temporary folder.
  const std::vector<std::string> env = {"HOME=" + tmp.path().string(),
                                        "ANDROID_ADB_LOG_PATH=" + (tmp.path() / "adb.log").string()};
  const std::string port = std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(device.port());
  auto adb = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {kRealAdb, "-P", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, nullptr, env);
  };

  testcommon::stopSystemAdbServersWhenThisProcessEnds(port);
  adb({"start-server"});
  // However the test ends, the server it started ends with it.
  struct ServerEnd {
    std::function<std::string(std::vector<std::string>)> adb;
    ~ServerEnd() { adb({"kill-server"}); }
  } serverEnd{adb};
  EXPECT_EQ(hostExchange(static_cast<uint16_t>(std::stoi(port)), "host:version").substr(0, 4), "OKAY");
  // Its key was made under the throw-away HOME, not under the user's own.
  EXPECT_TRUE(fs::exists(tmp.path() / ".android" / "adbkey"));
  EXPECT_NE(adb({"connect", target}).find("connected to"), std::string::npos);
  std::string state;
  testcommon::waitUntil([&] { return (state = adb({"-s", target, "get-state"})) == "device\n"; });
  EXPECT_EQ(state, "device\n");

  EXPECT_EQ(adb({"-s", target, "shell", "getprop", "ro.product.manufacturer"}), "TAVIK\n");
  EXPECT_NE(adb({"-s", target, "shell", "dumpsys activity | grep mCurrentUser"}).find("mCurrentUser=0"),
            std::string::npos);

  const std::string data = randomBytes(300000, 11);
  const fs::path local = tmp.path() / "up.bin";
  const fs::path back = tmp.path() / "down.bin";
  {
    std::ofstream(local, std::ios::binary) << data;
  }
  std::string out = adb({"-s", target, "push", local.string(), "/sdcard/up.bin"});
  EXPECT_NE(out.find("1 file pushed"), std::string::npos) << out;
  out = adb({"-s", target, "pull", "/sdcard/up.bin", back.string()});
  EXPECT_NE(out.find("1 file pulled"), std::string::npos) << out;
  std::ifstream in(back, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == data);

  // A forward through the real server reaches the phone service once the app runs.
  sim::setServiceConnectionHandler([](int fd, const sim::PhoneContext& ctx) {
    sim::sendAll(fd, "service of " + ctx.serial);
    ::close(fd);
  });
  tmp.root().installPackage("TVK0001", sim::kServicePackage, "1100000721");
  tmp.root().setServiceRunning("TVK0001", true);
  const uint16_t forwardPort = freePort();
  adb({"-s", target, "forward", "tcp:" + std::to_string(forwardPort), "tcp:9687"});
  std::string greeting;
  int fd = sim::connectLoopback(forwardPort);
  ASSERT_GE(fd, 0);
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) greeting.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(greeting, "service of TVK0001");
  sim::setServiceConnectionHandler(nullptr);

  adb({"disconnect", target});
  device.stop();
}

// Debian's adb client pointed straight at the simulator's bridge server, as a second client
// independent of ours: it asks for the server's version and the features before devices,
// shell, push and pull, and speaks plain shell and version-one sync when none are offered.
TEST(RealAdb, ClientTalksToTheSimulatorsBridgeServer) {
  if (!fs::exists(kRealAdb)) GTEST_SKIP() << "Debian's adb package is not installed (" << kRealAdb << " missing)";
  TempRoot tmp;
  tmp.addPhone("TVK0002");
  sim::BridgeServer server(tmp.root(), sim::BridgeKind::Adb);
  ASSERT_EQ(server.start(0), "");
  const std::vector<std::string> env = {"HOME=" + tmp.path().string()};
  auto adb = [&](std::vector<std::string> args, int* status = nullptr) {
    std::vector<std::string> argv = {kRealAdb, "-P", std::to_string(server.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, status, env);
  };
  int status = -1;
  EXPECT_NE(adb({"devices"}, &status).find("TVK0002\tdevice"), std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(adb({"-s", "TVK0002", "shell", "getprop", "ro.product.manufacturer"}, &status), "TAVIK\n");
  EXPECT_EQ(status, 0);

  const std::string data = randomBytes(200000, 12);
  const fs::path local = tmp.path() / "up.bin";
  const fs::path back = tmp.path() / "down.bin";
  {
    std::ofstream(local, std::ios::binary) << data;
  }
  std::string out = adb({"-s", "TVK0002", "push", local.string(), "/sdcard/up.bin"}, &status);
  EXPECT_EQ(status, 0) << out;
  out = adb({"-s", "TVK0002", "pull", "/sdcard/up.bin", back.string()}, &status);
  EXPECT_EQ(status, 0) << out;
  std::ifstream in(back, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == data);
  // A phone that is not there is refused, not hung on.
  out = adb({"-s", "NOPE", "shell", "true"}, &status);
  EXPECT_NE(status, 0);
  server.stop();
}

}  // namespace
